// The in-memory index seen from outside: the arena's allocation line, the refused allocation, and
// the pool-full report of methods X and Y.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace grav::cli {
namespace {

const char kPoolFull[] =
    "\nGravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n";

// Line i holds the words of j = i x 16807 mod 26^8 in base 26: "a" + two letters, then three
// words of two letters, and a full stop. Every line gives one distinct 12-byte phrase of the pool
// of letter a and length 12, and the phrases reach the trees in a scattered order.
std::string PoolFillingText(uint32_t lines) {
    std::string text;
    for (uint64_t i = 0; i < lines; ++i) text += PoolFillingLine(i, 16807);
    return text;
}

// The per-length lines at BufferSize 1023 when only the pools of length 12 hold nodes.
std::vector<std::string> LengthLines(uint64_t usedOfLength12) {
    const uint64_t weight[32] = {0,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  15, 15, 15, 20,
                                 30, 40, 50, 50, 50, 40, 40, 40, 30, 20, 20, 20, 20, 20, 10, 10};
    std::vector<std::string> lines;
    for (uint64_t length = 1; length <= 31; ++length) {
        const uint64_t given = weight[length] * 1023 * 1024 / 31;
        const uint64_t used = length == 12 ? usedOfLength12 : 32772;
        const uint64_t usedKb = used / 1024 + 1;
        const uint64_t givenKb = given / 1024 + 1;
        char line[160];
        std::snprintf(
            line, sizeof line,
            "Words with length %02lu occupy %lu,%03luKB of %lu,%03luKB given i.e. %02lu%% utilization",
            static_cast<unsigned long>(length), static_cast<unsigned long>(usedKb / 1000 % 10),
            static_cast<unsigned long>(usedKb % 1000),
            static_cast<unsigned long>(givenKb / 1000 % 10),
            static_cast<unsigned long>(givenKb % 1000),
            static_cast<unsigned long>(used * 100 / given % 100));
        lines.emplace_back(line);
    }
    return lines;
}

// The figures come from tests/cli/memindex_model.py, which replays the documented hash, node sizes,
// pool bound and attempt rules over the same 40,000 lines (560,000 bytes).
TEST(PoolFull, ReportOfAFullPoolForEachTreeMethod) {
    struct Case {
        const char* method;
        std::vector<std::string> args;
        const char* wordCount;
        const char* lines;
        const char* attempts;
        uint64_t usedOfLength12;
    };
    const Case cases[] = {
        {"X",
         {"corpus.lst", "out.txt"},
         "Word count: 23,706 of them 23,705 distinct",
         "Number Of Lines: 23705",
         "Total Attempts to Find/Put WORDs into Binary-Search-Trees: 34,022",
         506872},
        // The last phrase is refused at a split, after it was counted as distinct.
        {"Y",
         {"corpus.lst", "out.txt", "1023", "Y"},
         "Word count: 16,605 of them 16,605 distinct",
         "Number Of Lines: 16604",
         "Total Attempts to Find/Put WORDs into B-trees order 3: 5,206",
         506856},
    };
    const std::string text = PoolFillingText(40000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        CliDir dir;
        dir.write("text.txt", text);
        dir.write("corpus.lst", "text.txt\n");
        const RunResult result = dir.run(c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.output.find("Allocating memory 475MB ... OK\n"), std::string::npos);
        const std::string& out = result.output;
        ASSERT_GE(out.size(), sizeof kPoolFull - 1);
        EXPECT_EQ(out.substr(out.size() - (sizeof kPoolFull - 1)), kPoolFull);

        std::vector<std::string> expected = {
            "Input File with a list of TEXTual Files: corpus.lst",
            "Size of all TEXTual Files: 560,000",
            c.wordCount,
            "Number Of Files: 1",
            c.lines,
            "Allocated memory in MB: 475",
            c.attempts,
        };
        for (const std::string& line : LengthLines(c.usedOfLength12)) expected.push_back(line);
        expected.push_back("Used value for third parameter in KB: 1023");
        expected.push_back(
            "Gravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!");
        expected.push_back("");
        EXPECT_EQ(LastLogRecord(dir.log()), expected);
        EXPECT_FALSE(dir.exists("out.txt"));  // the word list is not written
        if (HasFailure()) dir.keep();
    }
}

// Sizes are computed in 64 bits: past 8,835 KB the arena exceeds 4 GiB and the figure shows it
// whole (a 32-bit size would have wrapped to a few hundred KB).
TEST(Allocation, LargeBufferSizesPrintTheirFullSize) {
    struct Case {
        const char* bufferSize;
        const char* line;
    };
    const Case cases[] = {
        {"8835", "Allocating memory 4096MB ... OK\n"},   // 4,294,717,505 bytes
        {"8836", "Allocating memory 4097MB ... OK\n"},   // 4,295,203,315 bytes
        {"20000", "Allocating memory 9272MB ... OK\n"},  // 9,722,054,017 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bufferSize);
        CliDir dir;
        dir.write("text.txt", "one two three four.\n");
        dir.write("corpus.lst", "text.txt\n");
        const RunResult result = dir.run({"corpus.lst", "out.txt", c.bufferSize});
        EXPECT_EQ(result.signal, 0);
        EXPECT_NE(result.output.find(c.line), std::string::npos) << result.output;
    }
}

// A BufferSize whose pools could not be addressed by 4-byte links is refused like a failed
// allocation: the size line, the denial, exit code 1, nothing in the log.
TEST(Allocation, BufferSizeBeyondTheLinkRangeIsDenied) {
    CliDir dir;
    dir.write("corpus.lst", "");
    const RunResult result = dir.run({"corpus.lst", "out.txt", "2147483647"});
    EXPECT_EQ(result.exitCode, 1);
    const std::string tail =
        "Allocating memory 995538349MB ... \nGravlinder: Needed memory allocation denied!\n\n";
    const std::string& out = result.output;
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(dir.log(), "");
}

}  // namespace
}  // namespace grav::cli
