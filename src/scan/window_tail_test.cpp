/*
 * Writes small texts to a scratch directory and checks the offset, word count and break flag that
 * FindTailStart returns for them. The table covers how a tail can end: enough words, a break, or
 * the start of the file. It also pins down what counts as a word. A second test expects a missing
 * file to end the process.
 */
#include "scan/window_tail.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scratch_dir.h"

namespace grav {
namespace {

using testsupport::ScratchDir;

TEST(FindTailStart, StopsAtTheLastBreakOrTheWantedWordsOrTheFileStart) {
    struct Case {
        const char* name;
        std::string text;
        uint32_t wanted;
        TailStart expected;  // offset, words, hasBreak
    };
    // Twenty letters stay below the 32 at which a run no longer counts as a word, so the block
    // boundary is the only difficulty here. It splits the run into 10 and 10 letters; taking the
    // second half for a word would give offset 13, not 3.
    const std::string run20 = std::string(20, 'a');
    // The last block read is the file's last 16,384 bytes: 3 + 20 + 16,374 - 16,384 = 13, so the
    // run of 20 letters at 3..22 is cut by the block boundary at 13.
    const std::string acrossBlocks = "zz " + run20 + std::string(16374, '0');
    // An expected offset is where the earliest counted word starts, or the byte after the break:
    // in "alpha, beta gamma" the comma is byte 5, so the tail starts at 6 with two words.
    const Case cases[] = {
        {"three words wanted, four there", "one two three four", 3, {4, 3, false}},
        {"the break comes first", "alpha, beta gamma", 3, {6, 2, true}},
        {"a break right at the end", "the end.", 3, {8, 0, true}},
        {"TAB is a break", "a\tb c", 3, {2, 2, true}},
        {"LF and CR are no breaks", "a\nb\r\nc", 3, {0, 3, false}},
        {"the file's start is reached", "alpha beta", 3, {0, 2, false}},
        {"an empty file", "", 3, {0, 0, false}},
        {"leading non-letters are passed", "  x", 1, {2, 1, false}},
        {"a word of 32 letters is none", std::string(32, 'a') + " b c", 3, {0, 2, false}},
        {"a word of 31 letters is one", std::string(31, 'a') + " b c", 3, {0, 3, false}},
        {"a word that ends the file counts", "x yz", 1, {2, 1, false}},
        {"bytes above 0x7F split words", "x caf\xc3\xa9 au", 2, {2, 2, false}},
        {"digits and apostrophes split words", "don't 42go", 2, {4, 2, false}},
        {"a word cut by the block boundary", acrossBlocks, 1, {3, 1, false}},
        {"words before the block boundary", acrossBlocks, 3, {0, 2, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir.write("t.txt", c.text);
        const TailStart found = FindTailStart(path.c_str(), c.wanted);
        EXPECT_EQ(found.offset, c.expected.offset);
        EXPECT_EQ(found.words, c.expected.words);
        EXPECT_EQ(found.hasBreak, c.expected.hasBreak);
    }
}

TEST(FindTailStart, AFileThatCannotBeOpenedEndsTheRunLikeTheScan) {
    ScratchDir dir;
    const std::string path = dir.pathOf("missing.txt");
    // The call ends its process, so EXPECT_EXIT runs it in a child and the test program survives.
    EXPECT_EXIT(FindTailStart(path.c_str(), 3), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace grav
