#include "util/available_memory.h"

#include <gtest/gtest.h>

namespace grav {
namespace {

TEST(AvailableMemory, MemAvailableIsReadInBytes) {
    const std::string meminfo =
        "MemTotal:       24568212 kB\nMemFree:        19023456 kB\n"
        "MemAvailable:   22514816 kB\nBuffers:          123456 kB\n";
    EXPECT_EQ(MemAvailableFromMeminfo(meminfo), uint64_t{22514816} * 1024);
    EXPECT_EQ(MemAvailableFromMeminfo("MemTotal: 1 kB\nMemFree: 1 kB\n"), kUnknownMemory);
    EXPECT_EQ(MemAvailableFromMeminfo(""), kUnknownMemory);
}

// Hybrid hosts list both hierarchies; the memory controller may share a v1 line with others.
TEST(AvailableMemory, CgroupPathsOfBothHierarchies) {
    const std::string hybrid =
        "9:name=systemd:/\n8:pids:/\n4:memory:/jobs/42\n2:cpu,cpuacct:/\n0::/user.slice/run-7\n";
    EXPECT_EQ(MemoryCgroupV1Path(hybrid), "/jobs/42");
    EXPECT_EQ(UnifiedCgroupPath(hybrid), "/user.slice/run-7");
    const std::string shared = "5:cpuset:/\n3:blkio,memory:/batch\n";
    EXPECT_EQ(MemoryCgroupV1Path(shared), "/batch");
    EXPECT_EQ(UnifiedCgroupPath(shared), "");
    const std::string unified = "0::/system.slice/build.service\n";
    EXPECT_EQ(UnifiedCgroupPath(unified), "/system.slice/build.service");
    EXPECT_EQ(MemoryCgroupV1Path(unified), "");
    // A controller whose name only contains "memory" is not the memory controller.
    EXPECT_EQ(MemoryCgroupV1Path("6:memory_pressure:/x\n"), "");
}

// On a Linux machine the figure is a real one, not the unknown mark.
TEST(AvailableMemory, TheProcessSeesAPlausibleFigure) {
    const uint64_t available = AvailableMemoryBytes();
    ASSERT_NE(available, kUnknownMemory);
    EXPECT_GT(available, uint64_t{16} << 20);
}

}  // namespace
}  // namespace grav
