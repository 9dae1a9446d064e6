/*
 * Checks the text that the log code writes: the per-length table with its sums and advice, the
 * statistics block of methods X and Y, and the opening of the log for appending. The table tests
 * feed an arena with hand-set figures to the table writer and read the lines back from a temporary
 * file. The report tests set counters in a fixture's run, let the report write and close the log,
 * then compare the log line by line. Expected lines are shared constants, so a changed wording or
 * order in the report must be followed there.
 */
#include "report/run_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "output/forest_fixture.h"
#include "report/report_test_support.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"

namespace grav {
namespace {

using reporttest::BareLengthLines1023;

// A run whose log holds the record's heading, as it does once the index has its memory.
class ReportFixture : public testing::ForestFixture {
  public:
    // The base must be constructed first because it provides run().log. The heading takes index 0
    // of the log, so each report line sits one place after its index in the head lists.
    explicit ReportFixture(TreeMethod method) : ForestFixture(method) {
        RunLog::writeHeading(run().log);
    }
};

using testing::ForestFixture;
using testsupport::ChildResult;
using testsupport::RunInChild;
using testsupport::ScratchDir;
using testsupport::SplitLines;

// The sums come back through `sums`, the table text as the result. The file position after writing
// gives the number of bytes to read. The rewind is needed besides: a stream open for update must
// be repositioned between writing and reading.
std::string WriteLengthTableText(const PoolArena& arena, LengthTableSums& sums) {
    std::FILE* log = std::tmpfile();
    sums = RunLog::writeLengthTable(log, arena);
    std::string text(static_cast<size_t>(std::ftell(log)), '\0');
    std::rewind(log);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), log), text.size());
    std::fclose(log);
    return text;
}

// Sizes the pools for `kb` and sets the high-water marks by hand. That is enough for the table,
// which reads nothing of the arena but poolSize and highWater.
std::unique_ptr<PoolArena> SizedArena(int32_t kb) {
    auto arena = std::make_unique<PoolArena>();
    EXPECT_TRUE(arena->computeSizes(kb));
    // Starts at 1 as the table does: a phrase length indexes both arrays directly, and no row is
    // written for length 0.
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length)
        arena->highWater[length] = kRootTableBytes;
    return arena;
}

TEST(RunLogLengthTable, BareArenaAt1023ShowsTheRootTablesAndAdvises1024) {
    const auto arena = SizedArena(1023);
    LengthTableSums sums;
    EXPECT_EQ(SplitLines(WriteLengthTableText(*arena, sums)), BareLengthLines1023());
    // Each bare pool counts as 33 KB, because used KB is the whole quotient by 1024 plus one.
    EXPECT_EQ(sums.usedKb, 31u * 33);
    // Also a sum of rounded rows: the 31 added ones are part of it, so it lies above the KB really
    // given.
    EXPECT_EQ(sums.givenKb, 18709u);
    // Length 1 has weight 1, so its figure is 33 * 31 / 1 = 1,023. The advice starts at 0, is
    // below that and becomes 1,024. The other bare lengths give 1,023 or less and leave it there.
    EXPECT_EQ(sums.advice, 1024u);
}

// At 8,000 KB a pool of length 18 holds 13,212,903 bytes, 12,904 KB, of which 2,904 show.
TEST(RunLogLengthTable, GivenSizeShowsOnlyItsLastFourDigits) {
    const auto arena = SizedArena(8000);
    EXPECT_EQ(arena->poolSize[18], 13212903u);
    LengthTableSums sums;
    const std::vector<std::string> lines = SplitLines(WriteLengthTableText(*arena, sums));
    ASSERT_EQ(lines.size(), 31u);
    // The row of length L is at index L - 1. The percentage is a whole-number quotient: 33 KB of
    // 12,904 KB is below 1 percent and shows as 00.
    EXPECT_EQ(lines[17],
              "Words with length 18 occupy 0,033KB of 2,904KB given i.e. 00% utilization");
}

// The advice rises to q + 1 only when it is below q = usedKb * 31 / weight.
TEST(RunLogLengthTable, AdviceRisesAboveTheFigureOfTheFullestLengthOnly) {
    struct Case {
        const char* name;
        uint32_t length;
        uint64_t highWater;
        uint64_t advice;
        const char* line;
    };
    // Pool sizes behind the cases at 2,000 KB: length 16 gets 1,981,935 bytes and length 18 gets
    // 3,303,225. The second high-water mark is one byte short of its pool, so the share truncates
    // to 99; a full pool would give 100, of which two digits show.
    const Case cases[] = {
        // 991 KB used at weight 30: q = 1,024 equals the advice, which stays.
        {"equal figure leaves it", 16, 1013760, 1024,
         "Words with length 16 occupy 0,991KB of 1,936KB given i.e. 51% utilization"},
        // 3,226 KB used at weight 50: q = 2,000.
        {"greater figure raises it", 18, 3303224, 2001,
         "Words with length 18 occupy 3,226KB of 3,226KB given i.e. 99% utilization"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto arena = SizedArena(2000);
        // Only this length differs from the bare arena. Length 1 has already brought the advice to
        // 1,024 when its row is reached, so that is the value its figure is compared with.
        arena->highWater[c.length] = c.highWater;
        LengthTableSums sums;
        const std::vector<std::string> lines = SplitLines(WriteLengthTableText(*arena, sums));
        ASSERT_EQ(lines.size(), 31u);
        EXPECT_EQ(lines[c.length - 1], c.line);
        EXPECT_EQ(sums.advice, c.advice);
    }
}

// Everything the report writes before the length table, for an empty method X forest.
const std::vector<std::string> kEmptyXHead = {
    "Bytes per second performance: 0B/s",
    "Words per second performance: 0W/s",
    "Input File with a list of TEXTual Files: in.lst",
    "Size of all TEXTual Files: 0",
    "Word count: 0 of them 0 distinct",
    "Number Of Files: 0",
    "Number Of Lines: 0",
    "Allocated memory in MB: 475",
    "Number Of Trees(GREATER THE BETTER): 0",
    "Forest population(Hash Function Quality regarding Collisions i.e. Hash Table Utilization): 0%",
    "Number Of Hash Collisions(Distinct WORDs - Number Of Trees): 0",
    "Maximum Attempts to Find/Put a WORD into a Binary-Search-Tree: '0'",
    "Total Attempts to Find/Put WORDs into Binary-Search-Trees: 0",
    "Total Number of LEAFs in Binary-Search-Trees(GREATER THE BETTER): 0",
    "Perfectly-Balanced-Binary-Search-Tree for MaxNODEs = 0 must have PEAK = 0 = rounding down of integer (1+lb(0))",
    "Binary-Search-Tree(1st out of 0) with MaxNODEs = 0 has PEAK = 1 and LEAFs = 1",
    "Binary-Search-Tree(1st out of 0) with MaxPEAK = '0' has NODEs = 1 and LEAFs = 1",
    "Binary-Search-Tree(1st out of 0) with MaxLEAFs = 0 has NODEs = 1 and PEAK = 1",
};

// The lines after the table for an arena with bare pools. The first agrees with the table's sums:
// 1,023 KB used of 18,709 KB given is 5 percent, cut to a whole number.
const std::vector<std::string> kBareTail1023 = {
    "Total pseudo(including hash table) memory utilization: 05%",
    "Total real(wordlist's words VS allocated block) memory utilization: 0/1000",
    "Used value for third parameter in KB: 1023",
    "Use next time as third parameter: 1024-",
    "Time for making unsorted wordlist: 1 second(s)",
};

// The report of `f` with `seconds` (a scan and a making time of 1 second unless given), in a
// child that ends with 0 once the report has closed the log.
std::string ReportInChild(ForestFixture& f, ChildResult& result,
                          const ReportSeconds& seconds = ReportSeconds{}) {
    result = RunInChild([&f, &seconds] {
        RunLog::writeRunReport(f.run(), f.method(), f.arena(), seconds);
        // The exit code carries the state of run.log out of the child: 0 when the report has set
        // it to null, 100 when it is still set.
        std::exit(f.run().log == nullptr ? 0 : 100);
    });
    return f.log();
}

TEST(RunReport, EmptyMethodXRunGivesTheStartValuesAndClosesEverything) {
    ReportFixture f(TreeMethod::X);
    ChildResult result;
    std::vector<std::string> expected = {"Gravlinder report:"};
    expected.insert(expected.end(), kEmptyXHead.begin(), kEmptyXHead.end());
    for (const std::string& line : BareLengthLines1023()) expected.push_back(line);
    expected.insert(expected.end(), kBareTail1023.begin(), kBareTail1023.end());
    EXPECT_EQ(SplitLines(ReportInChild(f, result)), expected);
    EXPECT_EQ(result.exitCode, 0);  // the log was closed
    EXPECT_EQ(result.output, "");   // the making time and the deallocation are the driver's lines
}

// Large figures: grouping, 64-bit counters, the quotients and the records of each line, over a
// scan of 7 seconds.
constexpr ReportSeconds kBusySeconds{7, 1};
// The three tree records hold different figures on purpose: if the report took a height, a leaf
// count or a tie count from the wrong record, the line would differ.
void FillBusyRun(RunState& run) {
    run.totalBytes = 1234567890123;
    run.phraseCount = 98765432101;
    run.fileCount = 4321;
    run.lineCount = 5000000000;
    run.index.distinctCount = 5000000;
    run.index.attemptCount = 123456789012;
    ForestStats& stats = run.forest;
    stats.trees = 4259840;  // every slot of the lengths 12..31
    stats.phraseBytes = 100000000;
    stats.totalLeaves = 1700000;
    stats.largest = TreeRecord{.nodes = 1000, .height = 30, .leaves = 400, .ties = 1};
    stats.tallest = TreeRecord{.nodes = 20, .height = 17, .leaves = 5, .ties = 3};
    stats.leafiest = TreeRecord{.nodes = 999, .height = 25, .leaves = 500, .ties = 2};
}

// Both rates are divided by the 7 seconds and cut: 98,765,432,101 / 7 gives 14,109,347,443. The
// trees fill 20 of the 31 lengths, which is 64 percent. The collisions are 5,000,000 - 4,259,840 =
// 740,160.
const std::vector<std::string> kBusyHead = {
    "Bytes per second performance: 176,366,841,446B/s",
    "Words per second performance: 14,109,347,443W/s",
    "Input File with a list of TEXTual Files: in.lst",
    "Size of all TEXTual Files: 1,234,567,890,123",
    "Word count: 98,765,432,101 of them 5,000,000 distinct",
    "Number Of Files: 4321",
    "Number Of Lines: 5000000000",
    "Allocated memory in MB: 475",
    "Number Of Trees(GREATER THE BETTER): 4259840",
    "Forest population(Hash Function Quality regarding Collisions i.e. Hash Table Utilization): 64%",
    "Number Of Hash Collisions(Distinct WORDs - Number Of Trees): 740160",
};

TEST(RunReport, MethodXLinesCarryTheCountersAndRecords) {
    ReportFixture f(TreeMethod::X);
    FillBusyRun(f.run());
    ChildResult result;
    const std::vector<std::string> lines = SplitLines(ReportInChild(f, result, kBusySeconds));
    std::vector<std::string> expected = {"Gravlinder report:"};
    expected.insert(expected.end(), kBusyHead.begin(), kBusyHead.end());
    for (
        const char* line : {
            "Maximum Attempts to Find/Put a WORD into a Binary-Search-Tree: '17'",
            "Total Attempts to Find/Put WORDs into Binary-Search-Trees: 123,456,789,012",
            "Total Number of LEAFs in Binary-Search-Trees(GREATER THE BETTER): 1,700,000",
            "Perfectly-Balanced-Binary-Search-Tree for MaxNODEs = 1,000 must have PEAK = 10 = rounding down of integer (1+lb(1,000))",
            "Binary-Search-Tree(1st out of 1) with MaxNODEs = 1,000 has PEAK = 30 and LEAFs = 400",
            "Binary-Search-Tree(1st out of 3) with MaxPEAK = '17' has NODEs = 20 and LEAFs = 5",
            "Binary-Search-Tree(1st out of 2) with MaxLEAFs = 500 has NODEs = 999 and PEAK = 25",
        })
        expected.emplace_back(line);
    // Heading, 11 common lines and 7 tree lines make up `expected`; 31 length lines and 5 closing
    // lines follow.
    ASSERT_EQ(lines.size(), expected.size() + 31 + 5);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())),
        expected);
    // Offsets 0 to 30 past `expected` are the length lines and 31 is the pseudo utilization, so 32
    // is this line. It sets the 100,000,000 phrase bytes against a block of about 497 million
    // bytes.
    EXPECT_EQ(lines[expected.size() + 32],
              "Total real(wordlist's words VS allocated block) memory utilization: 201/1000");
}

// Method Y writes the one B-tree attempts line where method X writes its seven lines.
TEST(RunReport, MethodYHasItsAttemptsLineInPlaceOfTheSevenTreeLines) {
    ReportFixture x(TreeMethod::X);
    FillBusyRun(x.run());
    ReportFixture y(TreeMethod::Y);
    FillBusyRun(y.run());
    ChildResult result;
    std::vector<std::string> expected = SplitLines(ReportInChild(x, result, kBusySeconds));
    ASSERT_GT(expected.size(), 19u);
    // Method Y's text is derived from method X's report of the same figures. Index 0 is the
    // heading and 1 to 11 are common lines, so the seven tree lines are 12 to 18; the size check
    // above keeps this range inside the vector.
    expected.erase(expected.begin() + 12, expected.begin() + 19);
    expected.insert(expected.begin() + 12,
                    "Total Attempts to Find/Put WORDs into B-trees order 3: 123,456,789,012");
    EXPECT_EQ(SplitLines(ReportInChild(y, result, kBusySeconds)), expected);
}

// Bit length of the largest tree's nodes: 1 -> 1; 2, 3 -> 2; 4 -> 3.
TEST(RunReport, BalancedPeakIsTheBitLengthOfTheLargestTree) {
    const struct {
        uint64_t nodes;
        const char* peak;
    } cases[] = {{1, "1"}, {2, "2"}, {3, "2"}, {4, "3"}, {1023, "10"}, {1024, "11"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodes);
        ReportFixture f(TreeMethod::X);
        // Only the node count is set, since the peak in this line follows from it alone: 1,023
        // needs 10 bits, 1,024 needs 11.
        f.run().forest.largest.nodes = c.nodes;
        ChildResult result;
        const std::vector<std::string> lines = SplitLines(ReportInChild(f, result));
        ASSERT_GT(lines.size(), 15u);
        const std::string n = std::to_string(c.nodes);
        // Puts the comma after the first digit, which is right for four-digit numbers only; a case
        // of 10,000 or more would need another grouping.
        const std::string grouped = c.nodes < 1000 ? n : n.substr(0, 1) + "," + n.substr(1);
        EXPECT_EQ(lines[15], "Perfectly-Balanced-Binary-Search-Tree for MaxNODEs = " + grouped +
                                 " must have PEAK = " + c.peak +
                                 " = rounding down of integer (1+lb(" + grouped + "))");
    }
}

// The making time is the driver's figure (driver/run_clock.h rounds it): the report writes it as
// the block's last line, and nothing on the console.
TEST(RunReport, MakingTimeIsTheBlocksLastLine) {
    for (const uint64_t making : {uint64_t{1}, uint64_t{100}}) {
        SCOPED_TRACE(making);
        ReportFixture f(TreeMethod::Y);
        ::testing::internal::CaptureStdout();
        // Called in this process and not in a child, so that the captured stdout and the fixture's
        // own run.log can be checked afterwards.
        RunLog::writeRunReport(f.run(), f.method(), f.arena(), ReportSeconds{1, making});
        const std::string console = ::testing::internal::GetCapturedStdout();
        const std::string line =
            "Time for making unsorted wordlist: " + std::to_string(making) + " second(s)";
        EXPECT_EQ(console, "");
        EXPECT_EQ(SplitLines(f.log()).back(), line);
        EXPECT_EQ(f.run().log, nullptr);
    }
}

TEST(RunLog, OpenAppendsAndFailsWithItsMessage) {
    ScratchDir dir;
    // A child is used because the working directory changes, and because open() keeps the log's
    // lock until the process ends. Exit code 99 means the directory change failed, 98 that a log
    // write failed.
    const ChildResult opened = RunInChild([&dir] {
        if (chdir(dir.pathOf("").c_str()) != 0) std::exit(99);
        RunState run;
        run.log = RunLog::open();
        std::fputs("first\n", run.log);
        RunLog::endRecord(run, true);
        // Opening again in the process that already holds the lock must succeed: appendSortTime
        // reopens the log in this way after the run report has closed it.
        run.log = RunLog::open();
        std::fputs("second\n", run.log);
        RunLog::endRecord(run, true);
        std::exit(run.logWriteFailed ? 98 : 0);
    });
    EXPECT_EQ(opened.exitCode, 0);
    EXPECT_EQ(dir.read("Gravlinder.LOG"), "first\nsecond\n");

    // A directory in the log's place cannot be opened for appending.
    ASSERT_EQ(mkdir(dir.pathOf("sub").c_str(), 0700), 0);
    // A directory of that name makes fopen fail whatever the user's rights are, which permission
    // bits would not do for root.
    ASSERT_EQ(mkdir(dir.pathOf("sub/Gravlinder.LOG").c_str(), 0700), 0);
    const ChildResult refused = RunInChild([&dir] {
        if (chdir(dir.pathOf("sub").c_str()) != 0) std::exit(99);
        RunLog::open();
    });
    // The child sets no exit code of its own after open(), so the 1 comes from open() ending the
    // run.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.output, "Gravlinder: Can't open file Gravlinder.LOG.\n");
}

}  // namespace
}  // namespace grav
