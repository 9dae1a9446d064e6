// util/cgroup_files.h: the small files of /proc and /sys that tell what the process may use (its
// cgroups, their limits), read whole; shared by the memory figure and the thread count.
// Invariants:
//   * a file that cannot be read reads as empty text, never as an error: callers treat an empty
//     figure as "not set".
#pragma once

#include <string>

namespace grav {

// The whole of a small file of /proc or /sys; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path);

// The path field of the /proc/self/cgroup text `cgroups` for the unified hierarchy ("0::PATH")
// when `controller` is null, else for the v1 hierarchy whose controller list holds `controller`
// as a whole entry ("4:cpu,cpuacct:PATH" for "cpu"); empty when there is no such line.
std::string CgroupPathOf(const std::string& cgroups, const char* controller);

}  // namespace grav
