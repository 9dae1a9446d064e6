#include "util/available_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/cgroup_files.h"
#include "util/fatal.h"

namespace grav {

namespace {

// A decimal count at the start of `text`; kUnknownMemory for "max" or anything else.
uint64_t ReadCount(const std::string& text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return kUnknownMemory;
    return std::strtoull(text.c_str(), nullptr, 10);
}

uint64_t Room(uint64_t limit, uint64_t used) {
    if (limit == kUnknownMemory || used == kUnknownMemory) return kUnknownMemory;
    return used >= limit ? 0 : limit - used;
}

// The value of the memory.stat line "KEY VALUE"; kUnknownMemory when there is no such line. The
// key must be a whole one at a line's start: "active_file" is part of "inactive_file" and of
// "total_active_file".
uint64_t StatValue(const std::string& stat, const char* key) {
    const size_t keyLength = std::strlen(key);
    size_t start = 0;
    while (start < stat.size()) {
        size_t end = stat.find('\n', start);
        if (end == std::string::npos) end = stat.size();
        if (end - start > keyLength && stat.compare(start, keyLength, key) == 0 &&
            stat[start + keyLength] == ' ')
            return ReadCount(stat.substr(start + keyLength + 1, end - start - keyLength - 1));
        start = end + 1;
    }
    return kUnknownMemory;
}

uint64_t ZeroIfMissing(uint64_t value) { return value == kUnknownMemory ? 0 : value; }

uint64_t Smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

uint64_t MemAvailableFromMeminfo(const std::string& meminfo) {
    const std::string key = "MemAvailable:";
    size_t at = meminfo.find(key);
    if (at == std::string::npos) return kUnknownMemory;
    at += key.size();
    while (at < meminfo.size() && meminfo[at] == ' ') ++at;
    const uint64_t kb = ReadCount(meminfo.substr(at));
    return kb == kUnknownMemory ? kb : kb * 1024;
}

std::string UnifiedCgroupPath(const std::string& cgroups) { return CgroupPathOf(cgroups, nullptr); }

std::string MemoryCgroupV1Path(const std::string& cgroups) {
    return CgroupPathOf(cgroups, "memory");
}

uint64_t ReclaimableFileBytes(const std::string& memoryStat) {
    uint64_t active = StatValue(memoryStat, "total_active_file");
    uint64_t inactive = StatValue(memoryStat, "total_inactive_file");
    if (active == kUnknownMemory && inactive == kUnknownMemory) {
        active = StatValue(memoryStat, "active_file");
        inactive = StatValue(memoryStat, "inactive_file");
    }
    return ZeroIfMissing(active) + ZeroIfMissing(inactive);
}

uint64_t CgroupRoom(const std::string& limit, const std::string& usage,
                    const std::string& memoryStat) {
    uint64_t used = ReadCount(usage);
    if (used != kUnknownMemory) {
        // The figures are read one after another while pages come and go, so the cache may
        // briefly exceed the usage it is part of.
        const uint64_t reclaimable = ReclaimableFileBytes(memoryStat);
        used = reclaimable >= used ? 0 : used - reclaimable;
    }
    uint64_t room = Room(ReadCount(limit), used);
    // v1: the tightest limit of the cgroups above, as the kernel sums it up.
    const uint64_t above = StatValue(memoryStat, "hierarchical_memory_limit");
    if (above != kUnknownMemory) room = Smaller(room, Room(above, used));
    return room;
}

uint64_t AvailableMemoryBytes() {
    uint64_t room = MemAvailableFromMeminfo(ReadSmallFile("/proc/meminfo"));
    const std::string cgroups = ReadSmallFile("/proc/self/cgroup");
    const std::string v1 = MemoryCgroupV1Path(cgroups);
    if (!v1.empty()) {
        const std::string dir = "/sys/fs/cgroup/memory" + (v1 == "/" ? std::string() : v1);
        room = Smaller(room, CgroupRoom(ReadSmallFile(dir + "/memory.limit_in_bytes"),
                                        ReadSmallFile(dir + "/memory.usage_in_bytes"),
                                        ReadSmallFile(dir + "/memory.stat")));
    }
    std::string v2 = UnifiedCgroupPath(cgroups);
    if (!v2.empty() && v2 != "/") {
        // Every level up to the root may set its own limit.
        for (;;) {
            const std::string dir = "/sys/fs/cgroup" + v2;
            room = Smaller(room, CgroupRoom(ReadSmallFile(dir + "/memory.max"),
                                            ReadSmallFile(dir + "/memory.current"),
                                            ReadSmallFile(dir + "/memory.stat")));
            const size_t slash = v2.rfind('/');
            if (slash == 0 || slash == std::string::npos) break;
            v2.erase(slash);
        }
    }
    return room;
}

uint64_t MemoryRoomOf(MemoryProbe probe) {
    return probe != nullptr ? probe() : AvailableMemoryBytes();
}

bool HasMemoryRoom(uint64_t neededBytes, MemoryProbe probe, uint64_t* leftBytes) {
    const uint64_t left = MemoryRoomOf(probe);
    if (leftBytes != nullptr) *leftBytes = left;
    return left == kUnknownMemory || left >= neededBytes;
}

void PrintMemoryLimit(uint64_t leftBytes, uint64_t neededBytes) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    const uint64_t leftMb = leftBytes / kMiB;
    const uint64_t neededMb = neededBytes / kMiB + (neededBytes % kMiB != 0 ? 1 : 0);
    std::fprintf(stderr, "gravlinder: memory limit: %lu MB left, %lu MB more needed\n",
                 static_cast<unsigned long>(leftMb), static_cast<unsigned long>(neededMb));
}

namespace {
MemoryLimitHook gLimitHook = nullptr;
void* gLimitContext = nullptr;
}  // namespace

void SetMemoryLimitHook(MemoryLimitHook hook, void* context) {
    gLimitHook = hook;
    gLimitContext = context;
}

void FailMemoryLimit(const char* message, uint64_t leftBytes, uint64_t neededBytes) {
    std::fputs(message, stdout);
    std::fflush(stdout);  // the console message first, then its reason
    PrintMemoryLimit(leftBytes, neededBytes);
    if (gLimitHook != nullptr) {
        const MemoryLimitHook hook = gLimitHook;
        gLimitHook = nullptr;
        hook(gLimitContext, leftBytes, neededBytes);
    }
    Finish(kExitFailure);
}

}  // namespace grav
