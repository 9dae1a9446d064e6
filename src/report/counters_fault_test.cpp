// The 64-bit counters past 2^32 in every report that prints them: the run report of method X, the
// pool-full report and the swap-full report. A counter kept or printed in 32 bits would show its
// value modulo 2^32 here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "extindex/external_forest.h"
#include "output/forest_fixture.h"
#include "report/report_test_support.h"
#include "report/run_log.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"

namespace grav {
namespace {

using testing::ForestFixture;
using testsupport::ChildResult;
using testsupport::RunInChild;
using testsupport::SplitLines;

// Counters below are a multiple of this plus a small remainder, so a value cut to 32 bits shows as
// that remainder: 2 * 2^32 + 5 would print as 5.
constexpr uint64_t k2To32 = uint64_t{1} << 32;

// Matches whole lines only, so a number with a digit missing or extra text around it fails. Order
// and repeats go unchecked.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// Counters of a run far beyond 2^32 phrases; expected texts below come from a short script of the
// documented formulas (grouping, divisions, bit length).
void FillHugeCounters(RunState& run) {
    run.totalBytes = 2 * k2To32 + 5;       // 8,589,934,597
    run.phraseCount = 8 * k2To32 + 9;      // 34,359,738,377
    run.index.distinctCount = k2To32 + 7;  // 4,294,967,303
    // An exact multiple of 2^32: cut to 32 bits it would print as 0.
    run.index.attemptCount = 16 * k2To32;  // 68,719,476,736
    run.fileCount = 3;
    run.lineCount = k2To32 + 1;  // 4,294,967,297
}

TEST(CountersPast2To32, RunReportPrintsEveryWideCounterWhole) {
    ForestFixture f(TreeMethod::X);
    RunState& run = f.run();
    FillHugeCounters(run);
    ForestStats& stats = run.forest;
    // Subtracted from the distinct count for the collision line: 4,294,967,303 - 4,259,840 =
    // 4,290,707,463.
    stats.trees = 4259840;
    stats.phraseBytes = 32 * k2To32 + 3;  // 137,438,953,475
    stats.totalLeaves = 2 * k2To32 + 11;  // 8,589,934,603
    // The three records carry different offsets from 2^32, so a figure taken from the wrong record
    // shows up as well. The node count here also gives the balanced peak: 1 + floor(lb(2^32 + 3))
    // = 1 + 32 = 33. Its leaves, 2^31 + 2, fit 32 unsigned bits but not 32 signed ones.
    stats.largest =
        TreeRecord{.nodes = k2To32 + 3, .height = 40, .leaves = k2To32 / 2 + 2, .ties = k2To32 + 1};
    // The height is expected twice, as MaxPEAK and as the maximum number of attempts.
    stats.tallest =
        TreeRecord{.nodes = k2To32 + 4, .height = 6144, .leaves = k2To32 + 5, .ties = k2To32 + 6};
    stats.leafiest = TreeRecord{.nodes = k2To32 + 7, .height = 44, .leaves = k2To32 + 8, .ties = 2};

    // With a scan of 2 seconds even the quotients stay above 2^32: 8,589,934,597 / 2 is printed as
    // 4,294,967,298, the half dropped.
    const ChildResult result = RunInChild([&f] {
        // A scan of 2 seconds, a making time of 1.
        RunLog::writeRunReport(f.run(), f.method(), f.arena(), ReportSeconds{2, 1});
        // Ending through std::exit flushes the child's stdio streams before the parent reads the
        // log.
        std::exit(0);
    });
    // Stops the test here, since the log of a failed child would only add misleading misses.
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::vector<std::string> lines = SplitLines(f.log());
    const char* const expected[] = {
        "Bytes per second performance: 4,294,967,298B/s",
        "Words per second performance: 17,179,869,188W/s",
        "Size of all TEXTual Files: 8,589,934,597",
        "Word count: 34,359,738,377 of them 4,294,967,303 distinct",
        "Number Of Lines: 4294967297",
        "Number Of Hash Collisions(Distinct WORDs - Number Of Trees): 4290707463",
        "Maximum Attempts to Find/Put a WORD into a Binary-Search-Tree: '6,144'",
        "Total Attempts to Find/Put WORDs into Binary-Search-Trees: 68,719,476,736",
        "Total Number of LEAFs in Binary-Search-Trees(GREATER THE BETTER): 8,589,934,603",
        "Perfectly-Balanced-Binary-Search-Tree for MaxNODEs = 4,294,967,299 must have PEAK = 33 = rounding down of integer (1+lb(4,294,967,299))",
        "Binary-Search-Tree(1st out of 4,294,967,297) with MaxNODEs = 4,294,967,299 has PEAK = 40 and LEAFs = 2,147,483,650",
        "Binary-Search-Tree(1st out of 4,294,967,302) with MaxPEAK = '6,144' has NODEs = 4,294,967,300 and LEAFs = 4,294,967,301",
        "Binary-Search-Tree(1st out of 2) with MaxLEAFs = 4,294,967,304 has NODEs = 4,294,967,303 and PEAK = 44",
        // 137,438,953,475,000 thousandths over 497,283,137 arena bytes: the product needs 64 bits.
        "Total real(wordlist's words VS allocated block) memory utilization: 276379/1000",
    };
    for (const char* line : expected) EXPECT_TRUE(Contains(lines, line)) << line << "\n" << f.log();
}

TEST(CountersPast2To32, PoolFullReportPrintsEveryWideCounterWhole) {
    for (const TreeMethod method : {TreeMethod::X, TreeMethod::Y}) {
        SCOPED_TRACE(method == TreeMethod::X ? "X" : "Y");
        ForestFixture f(method);
        FillHugeCounters(f.run());
        // A named object, so that it lives until the child is done: the call below passes only a
        // pool number, not the run or the method.
        const reporttest::PoolFullReporter reporter(f.run(), f.arena(), method);
        // The body has no exit of its own; status 1 has to come from the report, which is why it
        // runs in a child.
        const ChildResult result = RunInChild([&f] { f.arena().reportPoolFull(0); });
        EXPECT_EQ(result.exitCode, 1);
        const std::vector<std::string> lines = SplitLines(f.log());
        const std::string attempts =
            method == TreeMethod::X
                ? "Total Attempts to Find/Put WORDs into Binary-Search-Trees: 68,719,476,736"
                : "Total Attempts to Find/Put WORDs into B-trees order 3: 68,719,476,736";
        for (const std::string& line :
             {std::string("Size of all TEXTual Files: 8,589,934,597"),
              std::string("Word count: 34,359,738,377 of them 4,294,967,303 distinct"),
              std::string("Number Of Lines: 4294967297"), attempts})
            EXPECT_TRUE(Contains(lines, line)) << line << "\n" << f.log();
    }
}

TEST(CountersPast2To32, SwapFullReportPrintsEveryWideCounterWhole) {
    testsupport::ScratchDir dir;
    // The directory change stays in the child, and the relative log name below resolves inside the
    // scratch directory. Status 101 tells a failed chdir from the report's own 1.
    const ChildResult result = RunInChild([&dir] {
        // The swap file and the log go to the temporary directory; the swap file is sparse.
        if (chdir(dir.pathOf("").c_str()) != 0) std::exit(101);
        // Statics are destroyed by std::exit in reverse order of construction, so the run, made
        // first, outlasts the forest that is given its index.
        static RunState run;
        run.log = std::fopen("Gravlinder.LOG", "a+");
        // 5,000,000 * 1024 + 14 is itself past 2^32, so the allocated size is tested too: in 32
        // bits it would print as 825,032,718.
        constexpr int32_t kBufferSizeKb = 5000000;  // a swap file of 5,120,000,014 bytes
        // Filled before the forest is built and opened; the expected log requires that neither
        // step resets the index counters.
        FillHugeCounters(run);
        static ExternalForest forest(run.index, SwapAccess::kMapped, SpaceClaim::kSparse);
        forest.open(kBufferSizeKb);
        RunLog::writeHeading(run.log);
        RunLog::writeSwapFull(run.log, FiguresOf(run, nullptr), forest.swapFile().sizeBytes(),
                              kBufferSizeKb);
    });
    EXPECT_EQ(result.exitCode, 1) << result.output;
    // Compares the whole log in order, so an extra, missing or moved line fails, unlike the
    // searches in the tests above.
    EXPECT_EQ(SplitLines(dir.read("Gravlinder.LOG")),
              (std::vector<std::string>{
                  "Gravlinder report:",
                  "Word count: 34,359,738,377 of them 4,294,967,303 distinct",
                  "Allocated memory: 5,120,000,014 bytes",
                  "Total Attempts to Find/Put WORDs into B-trees order 3: 68,719,476,736",
                  "Used value for third parameter in KB: 5000000",
                  "Gravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!",
                  "",
              }));
}

}  // namespace
}  // namespace grav
