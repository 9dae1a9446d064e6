#include "util/available_memory.h"

#include <cstdio>
#include <cstdlib>

namespace grav {

namespace {

// The whole of a small file of /proc or /sys; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

// A decimal count at the start of `text`; kUnknownMemory for "max" or anything else.
uint64_t ReadCount(const std::string& text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return kUnknownMemory;
    return std::strtoull(text.c_str(), nullptr, 10);
}

uint64_t Room(uint64_t limit, uint64_t used) {
    if (limit == kUnknownMemory || used == kUnknownMemory) return kUnknownMemory;
    return used >= limit ? 0 : limit - used;
}

uint64_t Smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

// The path field of the /proc/self/cgroup line whose controller list satisfies `wanted`.
template <typename Wanted>
std::string CgroupPath(const std::string& cgroups, Wanted wanted) {
    size_t start = 0;
    while (start < cgroups.size()) {
        size_t end = cgroups.find('\n', start);
        if (end == std::string::npos) end = cgroups.size();
        const std::string line = cgroups.substr(start, end - start);
        start = end + 1;
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        if (wanted(line.substr(0, first), line.substr(first + 1, second - first - 1)))
            return line.substr(second + 1);
    }
    return "";
}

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

std::string UnifiedCgroupPath(const std::string& cgroups) {
    return CgroupPath(cgroups, [](const std::string& id, const std::string& controllers) {
        return id == "0" && controllers.empty();
    });
}

std::string MemoryCgroupV1Path(const std::string& cgroups) {
    return CgroupPath(cgroups, [](const std::string&, const std::string& controllers) {
        const std::string list = "," + controllers + ",";
        return list.find(",memory,") != std::string::npos;
    });
}

uint64_t AvailableMemoryBytes() {
    uint64_t room = MemAvailableFromMeminfo(ReadSmallFile("/proc/meminfo"));
    const std::string cgroups = ReadSmallFile("/proc/self/cgroup");
    const std::string v1 = MemoryCgroupV1Path(cgroups);
    if (!v1.empty()) {
        const std::string dir = "/sys/fs/cgroup/memory" + (v1 == "/" ? std::string() : v1);
        const uint64_t used = ReadCount(ReadSmallFile(dir + "/memory.usage_in_bytes"));
        room = Smaller(room, Room(ReadCount(ReadSmallFile(dir + "/memory.limit_in_bytes")), used));
        // The tightest limit of the cgroups above, as the kernel sums it up.
        const std::string stat = ReadSmallFile(dir + "/memory.stat");
        const std::string key = "hierarchical_memory_limit ";
        const size_t at = stat.find(key);
        if (at != std::string::npos)
            room = Smaller(room, Room(ReadCount(stat.substr(at + key.size())), used));
    }
    std::string v2 = UnifiedCgroupPath(cgroups);
    if (!v2.empty() && v2 != "/") {
        // Every level up to the root may set its own limit.
        for (;;) {
            const std::string dir = "/sys/fs/cgroup" + v2;
            room = Smaller(room, Room(ReadCount(ReadSmallFile(dir + "/memory.max")),
                                      ReadCount(ReadSmallFile(dir + "/memory.current"))));
            const size_t slash = v2.rfind('/');
            if (slash == 0 || slash == std::string::npos) break;
            v2.erase(slash);
        }
    }
    return room;
}

}  // namespace grav
