// util/thread_count.h: how many threads a run uses.
// GRAVLINDER_THREADS in the environment sets the number: unset or empty means the CPUs the process
// may run on (its affinity mask, and a cgroup CPU quota where one is set, rounded up); otherwise it
// must be ASCII digits only (leading zeros allowed) with a value from 1 to 1024.
// Invariant: a count returned is always within 1..kMaxThreads.
#pragma once

#include <cstdint>
#include <string>

namespace grav {

inline constexpr uint32_t kMaxThreads = 1024;

// The count GRAVLINDER_THREADS's `text` asks for (null or empty: DefaultThreadCount()); 0 when
// the text is not a whole number from 1 to kMaxThreads.
uint32_t ThreadCountOf(const char* text);

// The CPUs this process may run on: its affinity mask, lowered to a cgroup CPU quota (v2 cpu.max,
// v1 cpu.cfs_quota_us over cpu.cfs_period_us) where one is set; at least 1, at most kMaxThreads.
uint32_t DefaultThreadCount();

// The CPUs a quota allows, rounded up, from the text of v2's cpu.max ("max 100000", "150000
// 100000") or v1's two files; 0 when there is no quota or it cannot be read.
uint32_t CpusOfCpuMax(const std::string& cpuMax);
uint32_t CpusOfCfsQuota(const std::string& quota, const std::string& period);

}  // namespace grav
