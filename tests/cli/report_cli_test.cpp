// Whole runs of methods X and Y checked for their log record: the tallest tree block, the report
// block with its counters, records and per-length table, the sort time line, and the console
// lines of the flush, the report and the sort. Trees of a known shape are made from phrases that
// share a root slot, found with the slot hash written out here from its formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace grav::cli {
namespace {

uint32_t LoadLittle32(const char* bytes) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
    return value;
}

// The root slot of a phrase: FNV-style mixing of 8-byte groups, then 4-, 2- and 1-byte tails.
uint32_t SlotOf(const char* bytes, size_t length) {
    constexpr uint32_t kPrime = 709607;
    uint32_t h = 2166136261u;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        const uint32_t a = LoadLittle32(bytes + at);
        const uint32_t d = LoadLittle32(bytes + at + 4);
        h = (h ^ (((a << 5) | (a >> 27)) ^ d)) * kPrime;
    }
    const size_t rest = length % 8;
    if ((rest & 4) != 0) {
        h = (h ^ LoadLittle32(bytes + at)) * kPrime;
        at += 4;
    }
    if ((rest & 2) != 0) {
        h = (h ^ (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
                  static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8)) *
            kPrime;
        at += 2;
    }
    if ((rest & 1) != 0)
        h = (h ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bytes[at])))) *
            kPrime;
    return (h ^ (h >> 16)) & 0x1FFF;
}

// `count` distinct phrases "<first>_xxxx_yyyy_zzzz" (same first letter and length, so the same
// pool) that all fall into root slot `slot`, in ascending order.
std::vector<std::string> PhrasesOfOneSlot(const std::string& first, uint32_t slot, size_t count) {
    std::vector<std::string> phrases;
    char phrase[32];
    std::snprintf(phrase, sizeof phrase, "%s_aaaa_aaaa_aaaa", first.c_str());
    const size_t length = std::strlen(phrase);
    const size_t tail = first.size() + 1;  // the three counted words start here
    while (phrases.size() < count) {
        if (SlotOf(phrase, length) == slot) phrases.emplace_back(phrase, length);
        // Next candidate: count up in letters from the last byte, skipping the underscores.
        for (size_t i = length; i-- > tail;) {
            if (phrase[i] == '_') continue;
            if (phrase[i] != 'z') {
                ++phrase[i];
                break;
            }
            phrase[i] = 'a';
        }
    }
    std::sort(phrases.begin(), phrases.end());
    return phrases;
}

// One sentence per phrase: the full stop empties the window, so each gives exactly its phrase.
std::string Sentences(const std::vector<std::string>& phrases) {
    std::string text;
    for (std::string phrase : phrases) {
        for (char& c : phrase)
            if (c == '_') c = ' ';
        text += phrase + ". ";
    }
    return text + "\n";
}

// Times vary with the clock; they are checked to be whole seconds and then masked.
std::string MaskSeconds(const std::string& text) {
    static const std::regex kTime(
        "(Time for (making|sorting) unsorted wordlist: )[1-9][0-9]* second");
    return std::regex_replace(text, kTime, "$1N second");
}

std::string Legend() {
    return "Legend:\n"
           "At left side of the word - '[' means no left successor\n"
           "At left side of the word - ']' means left successor exists\n"
           "At right side of the word - ']' means no right successor\n"
           "At right side of the word - '[' means right successor exists\n";
}

std::string BareLengthTable1023() {
    std::string lines;
    const char* given[] = {"0,496", "0,496", "0,496", "0,661", "0,991", "1,321", "1,651",
                           "1,651", "1,651", "1,321", "1,321", "1,321", "0,991", "0,661",
                           "0,661", "0,661", "0,661", "0,661", "0,331", "0,331"};
    const char* percent[] = {"06", "06", "06", "04", "03", "02", "01", "01", "01", "02",
                             "02", "02", "03", "04", "04", "04", "04", "04", "09", "09"};
    char line[128];
    for (int length = 1; length <= 31; ++length) {
        std::snprintf(line, sizeof line,
                      "Words with length %02d occupy 0,033KB of %sKB given i.e. %s%% utilization\n",
                      length, length <= 11 ? "0,034" : given[length - 12],
                      length <= 11 ? "96" : percent[length - 12]);
        lines += line;
    }
    return lines;
}

std::string SortPasses() {
    std::string passes;
    char line[32];
    for (int k = 1; k <= 26; ++k) {
        std::snprintf(line, sizeof line, "Sort pass %02d/26 ...\r", k);
        passes += line;
    }
    return passes;
}

TEST(RunReportCli, EmptyMethodXRunWritesTheWholeRecord) {
    CliDir dir;
    dir.write("in.lst", "");
    const RunResult result = dir.run({"in.lst", "out.txt"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(dir.read("out.txt"), "");
    const std::string expectedLog =
        "Gravlinder report:\n"
        "Above Binary-Search-Tree with MaxPEAK = 0 has NODEs = 1 and LEAFs = 1\n" +
        Legend() +
        "Bytes per second performance: 0B/s\n"
        "Words per second performance: 0W/s\n"
        "Input File with a list of TEXTual Files: in.lst\n"
        "Size of all TEXTual Files: 0\n"
        "Word count: 0 of them 0 distinct\n"
        "Number Of Files: 0\n"
        "Number Of Lines: 0\n"
        "Allocated memory in MB: 475\n"
        "Number Of Trees(GREATER THE BETTER): 0\n"
        "Forest population(Hash Function Quality regarding Collisions i.e. Hash Table Utilization): 0%\n"
        "Number Of Hash Collisions(Distinct WORDs - Number Of Trees): 0\n"
        "Maximum Attempts to Find/Put a WORD into a Binary-Search-Tree: '0'\n"
        "Total Attempts to Find/Put WORDs into Binary-Search-Trees: 0\n"
        "Total Number of LEAFs in Binary-Search-Trees(GREATER THE BETTER): 0\n"
        "Perfectly-Balanced-Binary-Search-Tree for MaxNODEs = 0 must have PEAK = 0 = rounding down of integer (1+lb(0))\n"
        "Binary-Search-Tree(1st out of 0) with MaxNODEs = 0 has PEAK = 1 and LEAFs = 1\n"
        "Binary-Search-Tree(1st out of 0) with MaxPEAK = '0' has NODEs = 1 and LEAFs = 1\n"
        "Binary-Search-Tree(1st out of 0) with MaxLEAFs = 0 has NODEs = 1 and PEAK = 1\n" +
        BareLengthTable1023() +
        "Total pseudo(including hash table) memory utilization: 05%\n"
        "Total real(wordlist's words VS allocated block) memory utilization: 0/1000\n"
        "Used value for third parameter in KB: 1023\n"
        "Use next time as third parameter: 1024-\n"
        "Time for making unsorted wordlist: N second(s)\n"
        "Time for sorting unsorted wordlist: N second(s)\n\n";
    EXPECT_EQ(MaskSeconds(dir.log()), expectedLog);

    const std::string tail =
        "Flushing unsorted words ...\n"
        "Time for making unsorted wordlist: N second(s)\n"
        "Deallocated memory in MB: 475\n"
        "Allocated memory for words in MB: 1\n"
        "Allocated memory for pointers-to-words in MB: 1\n"
        "Sorting(with 'MultiKeyQuickSortX26Sort' by J. Bentley and R. Sedgewick) ...\n" +
        SortPasses() +
        "\nFlushing sorted words ...\n"
        "Time for sorting unsorted wordlist: N second(s)\n"
        "Gravlinder: Done.\n";
    const std::string console = MaskSeconds(result.output);
    ASSERT_GE(console.size(), tail.size());
    EXPECT_EQ(console.substr(console.size() - tail.size()), tail);
}

// Four phrases of one slot arriving as P2, P1, P3, P4 build root P2 over P1 and P3, and P3 over P4;
// a fifth phrase in another pool makes a second tree of one node.
class KnownTrees : public ::testing::Test {
  protected:
    void SetUp() override {
        // Known answers of the slot hash: no group and tails of 2 and 1; one group and 4, 2, 1.
        ASSERT_EQ(SlotOf("abc", 3), 4823u);
        ASSERT_EQ(SlotOf("abcdefghijklmno", 15), 7332u);
        one_ = PhrasesOfOneSlot("dogs", 1234, 4);
        other_ = "zulu_yankee_xray_w";
        text_ = Sentences({one_[1], one_[0], one_[2], one_[3], other_});
    }

    RunResult runWith(CliDir& dir, const char* method) {
        dir.write("a.txt", text_);
        dir.write("in.lst", "a.txt\n");
        return dir.run({"in.lst", "out.txt", "1023", method});
    }

    // The lines every X and Y record shares before the method's own lines.
    std::string commonHead() const {
        return "Bytes per second performance: " + std::to_string(text_.size()) +
               "B/s\n"
               "Words per second performance: 5W/s\n"
               "Input File with a list of TEXTual Files: in.lst\n"
               "Size of all TEXTual Files: " +
               std::to_string(text_.size()) +
               "\n"
               "Word count: 5 of them 5 distinct\n"
               "Number Of Files: 1\n"
               "Number Of Lines: 1\n"
               "Allocated memory in MB: 475\n"
               "Number Of Trees(GREATER THE BETTER): 2\n"
               "Forest population(Hash Function Quality regarding Collisions i.e. Hash Table Utilization): 0%\n"
               "Number Of Hash Collisions(Distinct WORDs - Number Of Trees): 3\n";
    }

    std::string commonTail() const {
        return BareLengthTable1023() +
               "Total pseudo(including hash table) memory utilization: 05%\n"
               "Total real(wordlist's words VS allocated block) memory utilization: 0/1000\n"
               "Used value for third parameter in KB: 1023\n"
               "Use next time as third parameter: 1024-\n"
               "Time for making unsorted wordlist: N second(s)\n"
               "Time for sorting unsorted wordlist: N second(s)\n\n";
    }

    std::string sortedList() const {
        return CrLfLines({one_[0], one_[1], one_[2], one_[3], other_});
    }

    std::vector<std::string> one_;
    std::string other_;
    std::string text_;
};

TEST_F(KnownTrees, MethodXDrawsTheTallestTreeAndReportsItsShape) {
    CliDir dir;
    const RunResult result = runWith(dir, "x");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(dir.read("out.txt"), sortedList());
    const std::string expected =
        "Gravlinder report:\n"
        "A(not always THE) Binary-Search-Tree with the longest path(height, PEAK, number of levels):\n"
        "   [" +
        one_[3] +
        "]\n"
        "  [" +
        one_[2] +
        "[\n"
        " ]" +
        one_[1] +
        "[ ROOT\n"
        "  [" +
        one_[0] +
        "]\n"
        "Above Binary-Search-Tree with MaxPEAK = 3 has NODEs = 4 and LEAFs = 2\n" +
        Legend() + commonHead() +
        // Attempts: P2 takes the empty slot (0), P1 and P3 meet the root (1 each), P4 the root and
        // P3 (2); the fifth phrase takes an empty slot.
        "Maximum Attempts to Find/Put a WORD into a Binary-Search-Tree: '3'\n"
        "Total Attempts to Find/Put WORDs into Binary-Search-Trees: 4\n"
        "Total Number of LEAFs in Binary-Search-Trees(GREATER THE BETTER): 3\n"
        "Perfectly-Balanced-Binary-Search-Tree for MaxNODEs = 4 must have PEAK = 3 = rounding down of integer (1+lb(4))\n"
        "Binary-Search-Tree(1st out of 1) with MaxNODEs = 4 has PEAK = 3 and LEAFs = 2\n"
        "Binary-Search-Tree(1st out of 1) with MaxPEAK = '3' has NODEs = 4 and LEAFs = 2\n"
        "Binary-Search-Tree(1st out of 1) with MaxLEAFs = 2 has NODEs = 4 and PEAK = 3\n" +
        commonTail();
    EXPECT_EQ(MaskSeconds(dir.log()), expected);
}

TEST_F(KnownTrees, MethodYReportsItsAttemptsInPlaceOfTheTreeLines) {
    CliDir dir;
    const RunResult result = runWith(dir, "y");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(dir.read("out.txt"), sortedList());
    // Attempts: P2 takes the slot (0); P1 compares with key1 only (0); P3 with both keys of the
    // root (1) and splits it; P4 with the new root and then P3's leaf (1).
    EXPECT_EQ(MaskSeconds(dir.log()),
              "Gravlinder report:\n" + commonHead() +
                  "Total Attempts to Find/Put WORDs into B-trees order 3: 2\n" + commonTail());
}

// At 8,000 KB: 3,709 MB, and the pools of length 18 show 2,904 of their 12,904 KB.
TEST(RunReportCli, LargeBudgetShowsTheLastDigitsOfItsPoolSizes) {
    CliDir dir;
    dir.write("in.lst", "");
    const RunResult result = dir.run({"in.lst", "out.txt", "8000", "y"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string log = dir.log();
    for (const char* line :
         {"Allocated memory in MB: 3709\n",
          "Words with length 18 occupy 0,033KB of 2,904KB given i.e. 00% utilization\n",
          "Used value for third parameter in KB: 8000\n",
          "Use next time as third parameter: 1024-\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_NE(result.output.find("Deallocated memory in MB: 3709\n"), std::string::npos);
}

// 6,145 phrases of one slot in ascending order make a right chain one entry taller than the walk
// stack: the flush ends the run after writing the tree met before it, and no report follows.
TEST(RunReportCli, RightChainTallerThanTheWalkStackEndsTheRunWith13) {
    const std::vector<std::string> chain = PhrasesOfOneSlot("bats", 77, 6145);
    CliDir dir;
    std::vector<std::string> phrases = {"ants_and_bees_fly"};  // pool a: walked first
    phrases.insert(phrases.end(), chain.begin(), chain.end());
    dir.write("a.txt", Sentences(phrases));
    dir.write("in.lst", "a.txt\n");
    const RunResult result = dir.run({"in.lst", "out.txt"});
    EXPECT_EQ(result.exitCode, 13) << result.errors;
    const std::string message =
        "Flushing unsorted words ...\n\nGravlinder: Failure! BST simulated stack overflow, too high BST!\n";
    ASSERT_GE(result.output.size(), message.size());
    EXPECT_EQ(result.output.substr(result.output.size() - message.size()), message);
    EXPECT_EQ(dir.log(), "Gravlinder report:\n");
    EXPECT_EQ(dir.read("out.txt"), CrLfLines({"ants_and_bees_fly"}));
    EXPECT_EQ(result.errors,
              "gravlinder: a tree reached the stack limit; out.txt holds the phrases written "
              "before it\n");
}

// Only the walk stack's depth counts, not the tree's height: the walk keeps a node on its stack
// only while it walks the node's right subtree, so the same slot's phrases in descending order,
// a left chain of 8,000 levels, are written, drawn and reported like any other tree.
TEST(RunReportCli, LeftChainTallerThanTheWalkStackFinishes) {
    const std::vector<std::string> chain = PhrasesOfOneSlot("bats", 77, 8000);
    CliDir dir;
    dir.write("a.txt", Sentences(std::vector<std::string>(chain.rbegin(), chain.rend())));
    dir.write("in.lst", "a.txt\n");
    const RunResult result = dir.run({"in.lst", "out.txt"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(dir.read("out.txt"), CrLfLines(chain));
    EXPECT_NE(dir.log().find("with MaxPEAK = '8,000' has NODEs = 8,000 and LEAFs = 1\n"),
              std::string::npos)
        << dir.log();
}

}  // namespace
}  // namespace grav::cli
