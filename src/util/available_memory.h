// util/available_memory.h: how much more memory the process may fill before the machine, or the
// memory cgroup it runs in, runs short.
// The figure is the smaller of the kernel's MemAvailable (free memory plus what it can reclaim
// without swapping) and, for every cgroup above the process that sets a memory limit, the limit
// less what the cgroup uses. It is an estimate for deciding where to keep data, read fresh from
// /proc and /sys at every call (a few small reads).
// Invariant: kUnknownMemory when no figure can be read; never an error.
#pragma once

#include <cstdint>
#include <string>

namespace grav {

inline constexpr uint64_t kUnknownMemory = UINT64_MAX;

uint64_t AvailableMemoryBytes();

// The parts, taken apart for the tests: MemAvailable of /proc/meminfo text, in bytes
// (kUnknownMemory when missing); and the cgroup paths of /proc/self/cgroup text: the unified
// (v2) path, or the path of the v1 memory controller; empty when there is none.
uint64_t MemAvailableFromMeminfo(const std::string& meminfo);
std::string UnifiedCgroupPath(const std::string& cgroups);
std::string MemoryCgroupV1Path(const std::string& cgroups);

}  // namespace grav
