#include "util/available_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/child_run.h"

namespace grav {
namespace {

using testsupport::ChildResult;
using testsupport::ChildStreams;
using testsupport::RunInChild;

constexpr uint64_t kMiB = uint64_t{1} << 20;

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

// The page cache of the cgroup: v1 reports it for the cgroup alone and, as total_*, with the
// cgroups below it; v2 once, hierarchically. Fields that only contain the wanted name must not
// be taken for it.
TEST(AvailableMemory, ReclaimableFilePagesOfBothHierarchies) {
    struct Case {
        const char* name;
        const char* stat;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"v1: the total fields win over the cgroup's own",
         "cache 9000\nrss 100\ninactive_anon 50\nactive_anon 50\ninactive_file 3000\n"
         "active_file 4000\nhierarchical_memory_limit 9223372036854771712\n"
         "total_cache 9000\ntotal_inactive_file 5000\ntotal_active_file 4096\n",
         9096},
        {"v1 without total fields", "cache 7000\ninactive_file 3000\nactive_file 4000\n", 7000},
        {"v2", "anon 1200\nfile 8192\nshmem 1000\nactive_file 2048\ninactive_file 5144\n", 7192},
        {"one of the two missing", "inactive_file 512\nactive_anon 99\n", 512},
        {"neither", "anon 1200\nfile 8192\n", 0},
        {"no text", "", 0},
        {"last line without LF", "active_file 10\ninactive_file 20", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReclaimableFileBytes(c.stat), c.bytes);
    }
}

// A cgroup that has read much text shows a usage close to its limit, most of it page cache: that
// cache is room. Figures in MiB.
TEST(AvailableMemory, CgroupRoomCountsPageCacheAsRoom) {
    const std::string v2Stat =
        "anon 104857600\nfile 838860800\nactive_file 209715200\n"
        "inactive_file 629145600\nshmem 0\n";
    // 1 GiB limit, 900 MiB used of which 800 MiB reclaimable file pages: 924 MiB room, not 124.
    EXPECT_EQ(CgroupRoom("1073741824\n", "943718400\n", v2Stat), 924 * kMiB);

    struct Case {
        const char* name;
        const char* limit;
        const char* usage;
        const char* stat;
        uint64_t room;
    };
    const Case cases[] = {
        {"no page cache", "1073741824\n", "943718400\n", "anon 943718400\n", 124 * kMiB},
        {"usage above the limit", "1048576\n", "2097152\n", "", 0},
        {"anonymous memory fills the limit", "1048576\n", "1048576\n", "active_file 0\n", 0},
        {"cache reported above usage", "1048576\n", "1000\n", "inactive_file 5000\n", kMiB},
        {"v2 without a limit", "max\n", "943718400\n", v2Stat.c_str(), kUnknownMemory},
        {"usage unreadable", "1048576\n", "", "", kUnknownMemory},
        {"limit unreadable", "", "1000\n", "", kUnknownMemory},
        // v1, no limit of its own, 300 MiB above; 250 MiB used, 100 MiB of it cache.
        {"v1 limit of a cgroup above", "9223372036854771712\n", "262144000\n",
         "hierarchical_memory_limit 314572800\ntotal_inactive_file 104857600\n", 150 * kMiB},
        // The cgroup's own limit is the tighter one: 200 MiB less 150 MiB of anonymous use.
        {"v1 own limit tighter", "209715200\n", "262144000\n",
         "hierarchical_memory_limit 314572800\ntotal_active_file 104857600\n", 50 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CgroupRoom(c.limit, c.usage, c.stat), c.room);
    }
}

uint64_t gProbeFigure = 0;
uint64_t ProbeFigure() { return gProbeFigure; }

// Room is a figure of at least the bytes asked for, or no figure at all; the figure comes back
// as the probe gave it.
TEST(AvailableMemory, HasMemoryRoomComparesWithTheProbesFigure) {
    struct Case {
        uint64_t figure;
        uint64_t needed;
        bool room;
    };
    const Case cases[] = {
        {64 * kMiB, 64 * kMiB, true},       // exactly enough
        {64 * kMiB - 1, 64 * kMiB, false},  // one byte short
        {0, 1, false},
        {0, 0, true},
        {kUnknownMemory, UINT64_MAX - 1, true},  // unknown: room, whatever is asked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.figure);
        gProbeFigure = c.figure;
        uint64_t left = 12345;
        EXPECT_EQ(HasMemoryRoom(c.needed, &ProbeFigure, &left), c.room);
        EXPECT_EQ(left, c.figure);
        EXPECT_EQ(HasMemoryRoom(c.needed, &ProbeFigure), c.room);
    }
    // Without a probe the machine's own figure decides: a real one, so not room for everything.
    uint64_t left = kUnknownMemory;
    EXPECT_FALSE(HasMemoryRoom(UINT64_MAX - 1, nullptr, &left));
    EXPECT_NE(left, kUnknownMemory);
    EXPECT_TRUE(HasMemoryRoom(1));
}

// What is left rounds down, what is needed rounds up, in whole MiB.
TEST(AvailableMemory, MemoryLimitLineRoundsLeftDownAndNeededUp) {
    struct Case {
        uint64_t left;
        uint64_t needed;
        const char* line;
    };
    const Case cases[] = {
        {0, 1, "gravlinder: memory limit: 0 MB left, 1 MB more needed\n"},
        {kMiB - 1, kMiB, "gravlinder: memory limit: 0 MB left, 1 MB more needed\n"},
        {5 * kMiB, 64 * kMiB, "gravlinder: memory limit: 5 MB left, 64 MB more needed\n"},
        {5 * kMiB + kMiB - 1, 64 * kMiB + 1,
         "gravlinder: memory limit: 5 MB left, 65 MB more needed\n"},
        {uint64_t{24} << 30, uint64_t{3} << 40,
         "gravlinder: memory limit: 24576 MB left, 3145728 MB more needed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ChildResult child = RunInChild([&] { PrintMemoryLimit(c.left, c.needed); },
                                             ChildStreams{.captureErrors = true});
        EXPECT_EQ(child.exitCode, testsupport::kCallReturned);
        EXPECT_EQ(child.output, "");
        EXPECT_EQ(child.errors, c.line);
    }
}

// The console message, then its reason: with both streams in one file, the order shows, and the
// buffered stdout must have been flushed before the stderr line.
TEST(AvailableMemory, FailMemoryLimitPrintsTheMessageThenTheReasonAndExitsWith1) {
    const ChildResult child = RunInChild([] {
        dup2(STDOUT_FILENO, STDERR_FILENO);
        std::printf("Allocating ... ");
        FailMemoryLimit("\nrefused\n\n", 3 * kMiB + 7, 512 * kMiB);
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(
        child.output,
        "Allocating ... \nrefused\n\ngravlinder: memory limit: 3 MB left, 512 MB more needed\n");
}

}  // namespace
}  // namespace grav
