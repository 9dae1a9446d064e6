/*
 * Settles a thread count from a given text or, without one, from the CPUs that the affinity mask
 * and a cgroup quota allow. DefaultThreadCount starts from the mask, looks for a v2 quota and
 * turns to the v1 files only when that gives none. Among the quota helpers 0 means "no quota";
 * from ThreadCountOf it means the text was refused.
 */
#include "util/thread_count.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include "util/cgroup_files.h"

namespace grav {

namespace {

// A positive decimal at the start of `text`, or 0.
uint64_t LeadingCount(const std::string& text, size_t from = 0) {
    uint64_t value = 0;
    size_t at = from;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + static_cast<uint64_t>(text[at] - '0');
        // Checked after each digit, so the value cannot wrap however long the text is; a number
        // above 2^40 counts as unreadable.
        if (value > (uint64_t{1} << 40)) return 0;
    }
    return at == from ? 0 : value;
}

uint32_t CpusOf(uint64_t quota, uint64_t period) {
    if (quota == 0 || period == 0) return 0;
    // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2. Both operands are at most 2^40, so
    // the sum cannot overflow.
    const uint64_t cpus = (quota + period - 1) / period;
    return static_cast<uint32_t>(cpus < kMaxThreads ? cpus : kMaxThreads);
}

}  // namespace

uint32_t ThreadCountOf(const char* text) {
    if (text == nullptr || text[0] == '\0') return DefaultThreadCount();
    uint64_t value = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') return 0;
        value = value * 10 + static_cast<uint64_t>(*at - '0');
        // Stops at the first digit that passes the limit, before a long text could overflow;
        // leading zeros keep the value at 0 and pass.
        if (value > kMaxThreads) return 0;
    }
    return static_cast<uint32_t>(value);  // 0 for "0", "00"
}

uint32_t CpusOfCpuMax(const std::string& cpuMax) {
    const size_t space = cpuMax.find(' ');
    if (space == std::string::npos) return 0;
    return CpusOf(LeadingCount(cpuMax), LeadingCount(cpuMax, space + 1));
}

uint32_t CpusOfCfsQuota(const std::string& quota, const std::string& period) {
    // A quota of -1 means none; LeadingCount reads it as 0.
    return CpusOf(LeadingCount(quota), LeadingCount(period));
}

uint32_t DefaultThreadCount() {
    uint32_t cpus = 1;
    cpu_set_t mask;
    // If the call fails, the count stays at 1.
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) cpus = static_cast<uint32_t>(count);
    }
    const std::string cgroups = ReadSmallFile("/proc/self/cgroup");
    uint32_t quota = 0;
    const std::string unified = CgroupPathOf(cgroups, nullptr);
    if (!unified.empty())
        quota = CpusOfCpuMax(ReadSmallFile("/sys/fs/cgroup" + unified + "/cpu.max"));
    const std::string v1 = CgroupPathOf(cgroups, "cpu");
    if (quota == 0 && !v1.empty()) {
        for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            // A v1 path of "/" is the mount itself, so nothing is appended.
            const std::string dir = std::string(mount) + (v1 == "/" ? "" : v1);
            quota = CpusOfCfsQuota(ReadSmallFile(dir + "/cpu.cfs_quota_us"),
                                   ReadSmallFile(dir + "/cpu.cfs_period_us"));
            if (quota != 0) break;
        }
    }
    // A quota only lowers the count: with 8 CPUs in the mask, a quota of 2 gives 2 and one of 16
    // leaves 8.
    if (quota != 0 && quota < cpus) cpus = quota;
    return cpus < kMaxThreads ? cpus : kMaxThreads;
}

}  // namespace grav
