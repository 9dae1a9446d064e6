// Runs inside a real memory cgroup: a run that would outgrow the cgroup's limit ends with the
// message of a refused allocation, the memory-limit line on stderr and exit code 1, instead of
// being killed by the kernel without a word (exit 137, empty log); a run that fits goes on, even
// when the cgroup's usage is mostly page cache, which the kernel gives back on demand.
// The cgroup is made below the one the test runs in (cgroup_support.h); where none can be made the
// cases are skipped, saying why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cgroup_support.h"
#include "cli_harness.h"
#include "fault_support.h"

namespace grav::cli {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
const char kDenied[] = "\nGravlinder: Needed memory allocation denied!\n\n";

// A text of `words` words of 2 to 7 random letters, twelve to a line: about as many distinct
// phrases as words, over every first letter and phrase length, so every pool of the arena grows.
std::string RandomWords(uint64_t words) {
    uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {  // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Du;
    };
    std::string text;
    text.reserve(words * 6);
    for (uint64_t word = 1; word <= words; ++word) {
        const uint64_t letters = 2 + (next() >> 33) % 6;
        for (uint64_t i = 0; i < letters; ++i) text += static_cast<char>('a' + (next() >> 33) % 26);
        text += word % 12 == 0 ? '\n' : ' ';
    }
    return text;
}

// The figures of the memory-limit line, or -1s when stderr is not that one line.
struct LimitLine {
    long leftMb = -1;
    long neededMb = -1;
};
LimitLine ReadLimitLine(const std::string& errors) {
    static const std::regex kLine(
        "gravlinder: memory limit: ([0-9]+) MB left, ([0-9]+) MB more "
        "needed\n");
    std::smatch match;
    if (!std::regex_match(errors, match, kLine)) return {};
    return {std::stol(match[1]), std::stol(match[2])};
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Method X with a BufferSize that reserves 59 times the limit: the reservation costs nothing, but
// the nodes of 4,000,000 distinct phrases need more than the 128 MiB hold (a run that does not
// look at the room is killed at the limit). The run stops while it scans, when the stretches reach
// into a chunk there is no room for: the log keeps its heading and nothing more, and the word list
// of an earlier run stays as it was.
TEST(MemoryLimitCli, MethodXStopsWhenTheArenaOutgrowsTheLimit) {
    const MemoryCgroup cgroup(128 * kMiB);
    if (!cgroup.made()) GTEST_SKIP() << cgroup.whyNot();
    CliDir dir;
    dir.write("in.lst", "words.txt\n");
    dir.write("words.txt", RandomWords(4000000));
    const std::string earlier = "an_earlier_run_list\r\n";
    dir.write("out.txt", earlier);
    const RunResult result = dir.run({"in.lst", "out.txt", "16384"}, [&] { cgroup.join(); });
    EXPECT_EQ(result.signal, 0) << "killed instead of ending cleanly";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("Allocating memory 7596MB ... OK\n"), std::string::npos);
    EXPECT_TRUE(EndsWith(result.output, kDenied)) << result.output;
    // The limit's line, then the advice: a larger BufferSize would not help here.
    const size_t firstEnd = result.errors.find('\n') + 1;
    const LimitLine line = ReadLimitLine(result.errors.substr(0, firstEnd));
    EXPECT_EQ(line.neededMb, 64) << result.errors;
    EXPECT_GE(line.leftMb, 0) << result.errors;
    EXPECT_LT(line.leftMb, 64) << result.errors;
    EXPECT_TRUE(std::regex_match(
        result.errors.substr(firstEnd),
        std::regex("gravlinder: the memory is full after [0-9]{1,3}% of the text; BufferSize "
                   "[0-9]+ needs about [0-9.]+ GB, more than the [0-9.]+ GB here: use method Z "
                   "or gravlinder-parallel -n [0-9]+\n")))
        << result.errors;
    EXPECT_EQ(dir.log(), "Gravlinder report:\n");
    EXPECT_EQ(dir.read("out.txt"), earlier);
    EXPECT_EQ(dir.list(),
              (std::vector<std::string>{"Gravlinder.LOG", "in.lst", "out.txt", "words.txt"}));
}

// The bytes of /proc/meminfo's field `name` ("MemTotal:"), 0 when it is missing.
uint64_t MeminfoBytes(const std::string& name) {
    std::istringstream lines(ReadText("/proc/meminfo"));
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, name.size(), name) == 0)
            return std::strtoull(line.c_str() + name.size(), nullptr, 10) * 1024;
    return 0;
}

// The arena of methods X and Y for a BufferSize, by the documented sizing: each of the 26 letter
// blocks holds 31 pools of weight x budget / 31 bytes, and 65 bytes cover the base's shift.
uint64_t ArenaBytes(uint64_t kb) {
    static const uint64_t kWeight[32] = {0,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
                                         1,  15, 15, 15, 20, 30, 40, 50, 50, 50, 40,
                                         40, 40, 30, 20, 20, 20, 20, 20, 10, 10};
    uint64_t letterBlock = 0;
    for (int length = 1; length <= 31; ++length) letterBlock += kWeight[length] * kb * 1024 / 31;
    return 26 * letterBlock + 65;
}

// An arena twice the memory and swap of the machine is only reserved: the phrases of a small
// corpus touch a few pages of it, so the run completes with the very word list of the smallest
// BufferSize. (Reserved with the overcommit check counting it, such a block is refused at once
// with "Needed memory allocation denied!".) The kernel's heuristic overcommit is what lets the
// reservation pass; strict accounting refuses it by design, and a low address-space limit too.
TEST(MemoryLimitCli, ArenaTwiceTheMemoryAndSwapCompletes) {
    const std::string overcommit = ReadText("/proc/sys/vm/overcommit_memory");
    if (overcommit != "0\n")
        GTEST_SKIP() << "vm.overcommit_memory is " << overcommit << ", not 0 (heuristic)";
    const uint64_t machine = MeminfoBytes("MemTotal:") + MeminfoBytes("SwapTotal:");
    ASSERT_GT(machine, 0u) << "no MemTotal in /proc/meminfo";
    uint64_t kb = 2 * machine / ArenaBytes(1) + 1;
    while (ArenaBytes(kb) < 2 * machine) ++kb;
    // Beyond 2,600,468 KB a pool passes what a 32-bit link reaches, and that is refused.
    if (kb > 2600468) GTEST_SKIP() << "the machine's memory needs a BufferSize of " << kb;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 2 * ArenaBytes(kb))
        GTEST_SKIP() << "the address space is limited to " << limit.rlim_cur << " bytes";

    CliDir dir;
    dir.write("a.txt", "The cat sat on the mat, and the dog sat on the cat.\n");
    dir.write("b.txt", RandomWords(20000));
    dir.write("in.lst", "a.txt\nb.txt\n");
    for (const char* method : {"x", "y"}) {
        SCOPED_TRACE(method);
        const RunResult smallest = dir.run({"in.lst", "small.txt", "1023", method});
        ASSERT_EQ(smallest.exitCode, 0) << smallest.output;
        const RunResult large = dir.run({"in.lst", "large.txt", std::to_string(kb), method});
        EXPECT_EQ(large.signal, 0);
        EXPECT_EQ(large.exitCode, 0) << large.output << large.errors;
        const std::string allocating =
            "Allocating memory " + std::to_string((ArenaBytes(kb) >> 20) + 1) + "MB ... OK\n";
        EXPECT_NE(large.output.find(allocating), std::string::npos) << large.output;
        EXPECT_TRUE(EndsWith(large.output, "Gravlinder: Done.\n")) << large.output;
        EXPECT_EQ(large.errors, "");
        EXPECT_EQ(dir.read("large.txt"), dir.read("small.txt"));
        EXPECT_GT(dir.read("large.txt").size(), 100000u);
    }
}

// Threads whose scratch memory the room does not hold are not used. 1,024 threads want about
// 230 MB for the index's helpers and 1.2 GB of gather blocks and walking forests for the flush,
// far beyond a 200 MiB limit that one thread's run fits in (the old binary was killed as its
// helpers set up, without a word): the run goes on with the threads the room holds and gives
// the bytes of one thread.
TEST(MemoryLimitCli, ThreadsTheRoomCannotHoldAreLeftOut) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "built with AddressSanitizer, whose shadow memory takes much of the limit";
    CliDir dir;
    dir.write("in.lst", "words.txt\n");
    dir.write("words.txt", RandomWords(500000));
    const RunResult one =
        dir.run({"in.lst", "one.txt", "4000"}, [] { setenv("GRAVLINDER_THREADS", "1", 1); });
    ASSERT_EQ(one.exitCode, 0) << one.output;
    const MemoryCgroup cgroup(200 * kMiB);
    if (!cgroup.made()) GTEST_SKIP() << cgroup.whyNot();
    for (const char* method : {"x", "y"}) {
        SCOPED_TRACE(method);
        const RunResult many = dir.run({"in.lst", "many.txt", "4000", method}, [&] {
            setenv("GRAVLINDER_THREADS", "1024", 1);
            cgroup.join();
        });
        EXPECT_EQ(many.signal, 0) << "killed instead of going on with fewer threads";
        EXPECT_EQ(many.exitCode, 0) << many.errors;
        EXPECT_EQ(many.errors, "");
        EXPECT_TRUE(dir.read("many.txt") == dir.read("one.txt"));
    }
}

// Method Z below its 512 MiB root table: refused before the table is reserved or the swap file
// created; the log, opened before the index, stays empty. The 150,000 phrases reach more of the
// table's pages than 256 MiB hold (a run that does not look at the room is killed at the limit).
TEST(MemoryLimitCli, MethodZIsRefusedBelowItsRootTable) {
    const MemoryCgroup cgroup(256 * kMiB);
    if (!cgroup.made()) GTEST_SKIP() << cgroup.whyNot();
    CliDir dir;
    dir.write("in.lst", "words.txt\n");
    dir.write("words.txt", RandomWords(150000));
    const RunResult result = dir.run({"in.lst", "out.txt", "16384", "Z"}, [&] { cgroup.join(); });
    EXPECT_EQ(result.signal, 0) << "killed instead of ending cleanly";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output,
                         "Allocating HASH memory 1,073,741,889 bytes ... " + std::string(kDenied)))
        << result.output;
    const LimitLine line = ReadLimitLine(result.errors);
    EXPECT_EQ(line.neededMb, 512) << result.errors;
    EXPECT_GE(line.leftMb, 0) << result.errors;
    EXPECT_LT(line.leftMb, 256) << result.errors;
    EXPECT_EQ(dir.log(), "");  // opened before the index, nothing written
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"Gravlinder.LOG", "in.lst", "words.txt"}));
}

// Runs that fit go on. Method X in 128 MiB of which the cgroup has filled 64 MiB with the page
// cache of a file it wrote: counted as used, that would leave less than the 90 MiB the arena asks
// for at build; it is room, so the run completes. Method Z in 768 MiB: room for its 512 MiB table
// in use, though not for the whole 1 GiB block that holds it.
TEST(MemoryLimitCli, RunsThatFitCompleteAndPageCacheCountsAsRoom) {
    CliDir dir;
    struct statfs fileSystem;
    ASSERT_EQ(statfs(dir.path().c_str(), &fileSystem), 0);
    if (fileSystem.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << dir.path() << " is on tmpfs, whose pages the kernel cannot drop: set "
                     << "TMPDIR to a directory on disk";
    dir.write("in.lst", "words.txt\n");
    dir.write("words.txt", "the quick brown fox jumps over the lazy dog.\n");
    {
        const MemoryCgroup cgroup(128 * kMiB);
        if (!cgroup.made()) GTEST_SKIP() << cgroup.whyNot();
        const std::string fill = dir.pathOf("fill.bin");
        const testsupport::ChildResult filled = testsupport::RunInChild([&] {
            cgroup.join();
            const int fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            static char block[kMiB];
            for (int i = 0; i < 64; ++i)
                if (fd < 0 || write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block))
                    _exit(3);
            if (fsync(fd) != 0) _exit(4);  // clean pages: the kernel may drop them at once
        });
        ASSERT_EQ(filled.exitCode, testsupport::kCallReturned);
        ASSERT_GT(cgroup.usageBytes(), 128 * kMiB - 90 * kMiB)
            << "the page cache of the file was not charged to the cgroup";
        const RunResult x = dir.run({"in.lst", "out.txt", "16384"}, [&] { cgroup.join(); });
        EXPECT_EQ(x.signal, 0);
        EXPECT_EQ(x.exitCode, 0) << x.output << x.errors;
        EXPECT_TRUE(EndsWith(x.output, "Gravlinder: Done.\n")) << x.output;
        EXPECT_EQ(x.errors, "");
        EXPECT_EQ(dir.read("out.txt"),
                  "brown_fox_jumps_over\r\nfox_jumps_over_the\r\njumps_over_the_lazy\r\n"
                  "over_the_lazy_dog\r\nquick_brown_fox_jumps\r\nthe_quick_brown_fox\r\n");
        dir.removeFilesLargerThan(kMiB);
    }
    const MemoryCgroup cgroup(768 * kMiB);
    if (!cgroup.made()) GTEST_SKIP() << cgroup.whyNot();
    const RunResult z = dir.run({"in.lst", "out.txt", "Z"}, [&] { cgroup.join(); });
    EXPECT_EQ(z.signal, 0);
    EXPECT_EQ(z.exitCode, 0) << z.output << z.errors;
    EXPECT_NE(z.output.find("Allocating HASH memory 1,073,741,889 bytes ... OK\n"),
              std::string::npos)
        << z.output;
    EXPECT_TRUE(EndsWith(z.output, "Gravlinder: Done.\n")) << z.output;
    EXPECT_EQ(z.errors, "");
}

}  // namespace
}  // namespace grav::cli
