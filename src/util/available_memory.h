// util/available_memory.h: how much more memory the process may fill before the machine, or the
// memory cgroup it runs in, runs short; and the check that lets a run end cleanly, with a message,
// where filling more would have it killed without one.
// The figure is the smaller of the kernel's MemAvailable (free memory plus what it can reclaim
// without swapping) and, for every cgroup above the process that sets a memory limit, the limit
// less what the cgroup uses. A cgroup's usage counts the page cache of the files its processes
// read or wrote, which the kernel reclaims as soon as the room is wanted; so the cgroup's
// reclaimable file pages (active and inactive file LRU) count as room, not as use. Without that, a
// run that reads gigabytes of text would see its room shrink to nothing while none is taken.
// It is an estimate for deciding where to keep data and whether the next block of memory may be
// touched, read fresh from /proc and /sys at every call (a few small reads, tens of microseconds:
// callers look once per large block, never per node).
// Invariants:
//   * kUnknownMemory when no figure can be read; never an error;
//   * an unknown figure is room: HasMemoryRoom refuses only on a figure it has read.
#pragma once

#include <cstdint>
#include <string>

namespace grav {

inline constexpr uint64_t kUnknownMemory = UINT64_MAX;

uint64_t AvailableMemoryBytes();

// Where a check reads the memory the process may still fill: AvailableMemoryBytes, or a figure a
// test stands in. A null probe means AvailableMemoryBytes.
// The one shape of the seam: a module that looks at the room keeps a MemoryProbe, null unless a
// test sets it with the module's setMemoryProbe, and reads the room only through MemoryRoomOf or
// HasMemoryRoom.
using MemoryProbe = uint64_t (*)();

// The figure `probe` reports: AvailableMemoryBytes for a null probe.
uint64_t MemoryRoomOf(MemoryProbe probe);

// True when `neededBytes` more memory may be filled: the probe's figure is at least neededBytes,
// or unknown. The figure itself goes to *leftBytes when leftBytes is not null, so that a refusal
// can report the very figure it was made on. The probe is called once.
// Callers check before they touch the pages (a mapping costs nothing until then), asking for the
// bytes the next step really touches, never for a reservation it will mostly leave alone.
bool HasMemoryRoom(uint64_t neededBytes, MemoryProbe probe = nullptr,
                   uint64_t* leftBytes = nullptr);

// Prints on stderr the one line that says why the run ends for want of memory:
//   "gravlinder: memory limit: N MB left, M MB more needed\n"
// N is leftBytes in whole MiB rounded down, M is neededBytes in whole MiB rounded up (so a run is
// never told it needs less than it does, nor that it has more than it has).
// REQUIRES: leftBytes is a figure, not kUnknownMemory.
void PrintMemoryLimit(uint64_t leftBytes, uint64_t neededBytes);

// How a run ends when HasMemoryRoom says no: `message` on stdout (the console text the caller's
// refused allocation prints), stdout flushed, then PrintMemoryLimit's line on stderr, and exit
// code 1. Nothing is written to the log here; the caller writes its lines first, if any.
// While a hook is set (the driver sets one during the scan), it runs after that line with the
// room figure: it prints the advice for the next run.
[[noreturn]] void FailMemoryLimit(const char* message, uint64_t leftBytes, uint64_t neededBytes);
using MemoryLimitHook = void (*)(void* context, uint64_t leftBytes, uint64_t neededBytes);
void SetMemoryLimitHook(MemoryLimitHook hook, void* context);

// The parts, taken apart for the tests: MemAvailable of /proc/meminfo text, in bytes
// (kUnknownMemory when missing); and the cgroup paths of /proc/self/cgroup text: the unified
// (v2) path, or the path of the v1 memory controller; empty when there is none.
uint64_t MemAvailableFromMeminfo(const std::string& meminfo);
std::string UnifiedCgroupPath(const std::string& cgroups);
std::string MemoryCgroupV1Path(const std::string& cgroups);

// The page cache a cgroup's memory.stat text shows, which the kernel reclaims on demand, in bytes:
// total_active_file + total_inactive_file (v1: the cgroup and every cgroup below it, as v1 usage
// counts them), or active_file + inactive_file where the total ones are missing (v2, whose
// figures are hierarchical already). A missing field counts 0. Pages of tmpfs and shared memory
// are not among them: the kernel keeps those on its anonymous lists, since it cannot drop them.
uint64_t ReclaimableFileBytes(const std::string& memoryStat);

// The room one cgroup leaves, from the texts of its files: `limit` (v2 memory.max or v1
// memory.limit_in_bytes), `usage` (memory.current or memory.usage_in_bytes) and `memoryStat`
// (memory.stat). Room is the limit less the usage, the reclaimable file pages not counted as
// usage; and for v1 the same against the stat's hierarchical_memory_limit, the tightest limit of
// the cgroups above. kUnknownMemory when the limit is "max" (v2: none set) or a figure cannot be
// read; 0 when the usage is at or above the limit. (v1 shows no limit as a figure near 2^63, whose
// room is never the smaller.)
uint64_t CgroupRoom(const std::string& limit, const std::string& usage,
                    const std::string& memoryStat);

}  // namespace grav
