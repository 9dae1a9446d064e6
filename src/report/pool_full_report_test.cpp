// The report of a full pool (methods X and Y), reached the way a run reaches it: a forest asks its
// arena for a node that does not fit, and the arena hands the pool to the report, which shows the
// counts of that moment and ends the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "memindex/bst_forest.h"
#include "memindex/btree3_forest.h"
#include "memindex/memindex_test_support.h"
#include "memindex/pool_arena.h"
#include "report/report_test_support.h"
#include "report/run_log.h"
#include "support/text_lines.h"
#include "util/fatal.h"

namespace grav {
namespace {

using memtest::ArenaFixture;
using memtest::ExpectExitCapturing;
using memtest::FailureOutput;
using memtest::PhrasesInSlot;
using memtest::PhrasesOfOneTree;
using memtest::SlotOf;
using reporttest::BareLengthLines1023;
using reporttest::PoolFullReporter;
using testsupport::SplitLines;

// A full pool ends the run with the report. The refused phrase is not among the distinct ones,
// and the attempt for the last node compared is missing.
TEST(BstForestPoolFull, ReportCountsExcludeThePhraseThatFoundNoRoom) {
    struct Case {
        const char* name;
        uint64_t roomBytes;          // left in the pool after the three-node chain
        size_t storedBeforeFailure;  // further chain phrases stored before the refused one
        bool refusedStartsATree;     // the refused phrase goes to an empty slot
        const char* wordCountLine;
        const char* attemptsLine;
    };
    const Case cases[] = {
        {"leaf ending at the pool end", 20, 0, false, "Word count: 4 of them 3 distinct",
         "Total Attempts to Find/Put WORDs into Binary-Search-Trees: 5"},
        {"root ending at the pool end", 20, 0, true, "Word count: 4 of them 3 distinct",
         "Total Attempts to Find/Put WORDs into Binary-Search-Trees: 3"},
        {"leaf ending one byte before, then one more", 21, 1, false,
         "Word count: 5 of them 4 distinct",
         "Total Attempts to Find/Put WORDs into Binary-Search-Trees: 9"},
    };
    const std::vector<std::string> chain = PhrasesOfOneTree('a', 12, 5);
    const uint32_t pool = ArenaFixture::poolOf('a', 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArenaFixture fixture(1023);
        BstForest forest(fixture.run().index, fixture.arena());
        RunState& run = fixture.run();
        PoolFullReporter reporter(fixture, TreeMethod::X);
        auto put = [&](const std::string& phrase) {
            ++run.phraseCount;
            return forest.findOrPut(phrase.c_str(), 12);
        };
        for (size_t k = 0; k < 3; ++k) ASSERT_TRUE(put(chain[k]));  // attempts 0 + 1 + 2
        fixture.leaveRoom(pool, c.roomBytes);
        size_t next = 3;
        for (size_t k = 0; k < c.storedBeforeFailure; ++k) ASSERT_TRUE(put(chain[next++]));
        if (c.storedBeforeFailure != 0) {
            EXPECT_EQ(fixture.usedBytes(pool), fixture.poolBytes(pool) - 1);
        }
        const std::string refused =
            c.refusedStartsATree ? PhrasesInSlot('a', 12, (SlotOf(chain[0]) + 1) % 8192, 1)[0]
                                 : chain[next];
        const FailureOutput out = ExpectExitCapturing(run, kExitFailure, [&] { put(refused); });
        EXPECT_EQ(
            out.console,
            "\nGravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n");
        const std::vector<std::string> lines = SplitLines(out.log);
        ASSERT_GE(lines.size(), 7u) << out.log;
        EXPECT_EQ(lines[2], c.wordCountLine);
        EXPECT_EQ(lines[6], c.attemptsLine);
    }
}

// A full pool ends the run with the report. At an empty slot the refused phrase is not yet counted
// as distinct; at any split it is. Ranks name ascending keys of one tree; 0 names a phrase that
// starts a tree of its own.
TEST(Btree3ForestPoolFull, ReportCountsDependOnWhereThePoolRanOut) {
    struct Case {
        const char* name;
        std::vector<int> before;  // stored before the pool is narrowed
        uint64_t roomBytes;       // what is left of the pool then
        std::vector<int> after;   // still stored
        int refused;
        const char* wordCountLine;
        const char* attemptsLine;
    };
    const Case cases[] = {
        {"root of a new tree ending at the pool end",
         {1, 2},
         36,
         {},
         0,
         "Word count: 3 of them 2 distinct",
         "Total Attempts to Find/Put WORDs into B-trees order 3: 0"},
        {"root ending one byte before, then another",
         {1, 2},
         37,
         {0},
         0,
         "Word count: 4 of them 3 distinct",
         "Total Attempts to Find/Put WORDs into B-trees order 3: 0"},
        {"sibling of a leaf split",
         {1, 2},
         36,
         {},
         3,
         "Word count: 3 of them 3 distinct",
         "Total Attempts to Find/Put WORDs into B-trees order 3: 1"},
        {"new root after a leaf split",
         {1, 2},
         72,
         {},
         3,
         "Word count: 3 of them 3 distinct",
         "Total Attempts to Find/Put WORDs into B-trees order 3: 1"},
        {"sibling of a parent split",
         {1, 2, 3, 4, 5, 6},
         72,
         {},
         7,
         "Word count: 7 of them 7 distinct",
         "Total Attempts to Find/Put WORDs into B-trees order 3: 9"},
        {"new root after a parent split",
         {1, 2, 3, 4, 5, 6},
         108,
         {},
         7,
         "Word count: 7 of them 7 distinct",
         "Total Attempts to Find/Put WORDs into B-trees order 3: 9"},
    };
    const std::vector<std::string> keys = PhrasesOfOneTree('a', 12, 7);
    const uint32_t pool = ArenaFixture::poolOf('a', 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArenaFixture fixture(1023);
        Btree3Forest forest(fixture.run().index, fixture.arena());
        RunState& run = fixture.run();
        PoolFullReporter reporter(fixture, TreeMethod::Y);
        uint32_t otherSlot = SlotOf(keys[0]);
        auto phraseOf = [&](int rank) {
            if (rank != 0) return keys[static_cast<size_t>(rank - 1)];
            otherSlot = (otherSlot + 1) % 8192;
            return PhrasesInSlot('a', 12, otherSlot, 1)[0];
        };
        auto put = [&](const std::string& phrase) {
            ++run.phraseCount;
            return forest.findOrPut(phrase.c_str(), 12);
        };
        for (const int rank : c.before) ASSERT_TRUE(put(phraseOf(rank)));
        fixture.leaveRoom(pool, c.roomBytes);
        for (const int rank : c.after) ASSERT_TRUE(put(phraseOf(rank)));
        if (!c.after.empty()) {
            EXPECT_EQ(fixture.usedBytes(pool), fixture.poolBytes(pool) - 1);
        }
        const std::string refused = phraseOf(c.refused);
        const FailureOutput out = ExpectExitCapturing(run, kExitFailure, [&] { put(refused); });
        EXPECT_EQ(
            out.console,
            "\nGravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n");
        const std::vector<std::string> lines = SplitLines(out.log);
        ASSERT_GE(lines.size(), 7u) << out.log;
        EXPECT_EQ(lines[2], c.wordCountLine);
        EXPECT_EQ(lines[6], c.attemptsLine);
    }
}

TEST(PoolArenaReport, PoolFullWritesTheBlockForEachMethod) {
    struct Case {
        TreeMethod method;
        const char* attemptsLine;
    };
    const Case cases[] = {
        {TreeMethod::X,
         "Total Attempts to Find/Put WORDs into Binary-Search-Trees: 98,765,432,101"},
        {TreeMethod::Y, "Total Attempts to Find/Put WORDs into B-trees order 3: 98,765,432,101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attemptsLine);
        ArenaFixture fixture(1023);
        PoolFullReporter reporter(fixture, c.method);
        RunState& run = fixture.run();
        run.inFilePath = "lists/my corpus.lst";
        run.totalBytes = 1234567890123;
        run.phraseCount = 9876543210;
        run.index.distinctCount = 1234567;
        run.fileCount = 42;
        run.lineCount = 5000000000;
        run.index.attemptCount = 98765432101;
        const FailureOutput out =
            ExpectExitCapturing(run, kExitFailure, [&] { fixture.arena().reportPoolFull(0); });
        EXPECT_EQ(
            out.console,
            "\nGravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n");
        std::vector<std::string> expected = {
            "Input File with a list of TEXTual Files: lists/my corpus.lst",
            "Size of all TEXTual Files: 1,234,567,890,123",
            "Word count: 9,876,543,210 of them 1,234,567 distinct",
            "Number Of Files: 42",
            "Number Of Lines: 5000000000",
            "Allocated memory in MB: 475",
            c.attemptsLine,
        };
        for (const std::string& line : BareLengthLines1023()) expected.push_back(line);
        for (const char* line :
             {"Used value for third parameter in KB: 1023",
              "Gravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!", ""})
            expected.emplace_back(line);
        EXPECT_EQ(SplitLines(out.log), expected);
    }
}

// The set-up of methods X and Y as the run makes it: the arena's lines, then the record's heading.
TEST(RunLogHeading, FollowsTheArenasOkLine) {
    RunState run;
    PoolArena arena;
    const FailureOutput out = ExpectExitCapturing(run, kExitOk, [&] {
        arena.build(1023);
        RunLog::writeHeading(run.log);
        Finish(kExitOk);
    });
    EXPECT_EQ(out.console, "Allocating memory 475MB ... OK\n");
    EXPECT_EQ(out.log, "Gravlinder report:\n");
}

}  // namespace
}  // namespace grav
