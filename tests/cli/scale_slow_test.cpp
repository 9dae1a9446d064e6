// Runs at scale: a text file past 4 GiB (sparse: zeros with words at both ends and beyond 2^32),
// a gigabyte of separators, and one line of 100 MB. Sizes, positions and totals must keep all 64
// bits, and the phrases and counts must be those of the model. Method Z past 4 GiB of swap file
// is covered by method_z_slow_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "../../fuzz/phrase_model.h"
#include "cli_harness.h"
#include "fault_support.h"
#include "slow_support.h"

namespace grav::cli {
namespace {

bool WriteAt(int fd, const std::string& bytes, uint64_t offset) {
    return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
           static_cast<ssize_t>(bytes.size());
}

TEST(Scale, TextFileBeyondFourGibibytesKeepsItsSizePositionsAndPhrases) {
    constexpr uint64_t kSize = uint64_t{5} << 30;  // 5,368,709,120 bytes, almost all zero
    constexpr uint64_t kBeyond = (uint64_t{1} << 32) + 100;
    const std::string head = "one two three";
    const std::string middle = "four five six seven\n";
    const std::string tail = "eight nine ten eleven";  // its last word ends with the file
    // The file is sparse: the file system holds only the blocks of the three pieces.
    if (const std::string why = RoomShortfall(0, "a sparse 5 GiB text file"); !why.empty())
        GTEST_SKIP() << why;
    BigFilesDir dir;
    {
        const int fd = open(dir.pathOf("huge.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
        ASSERT_TRUE(WriteAt(fd, head, 0));
        ASSERT_TRUE(WriteAt(fd, middle, kBeyond));
        ASSERT_TRUE(WriteAt(fd, tail, kSize - tail.size()));
        ASSERT_EQ(close(fd), 0);
    }
    dir.write("in.lst", "huge.txt\n");
    const RunResult result = dir.run({"in.lst", "out.txt"});
    ASSERT_EQ(result.exitCode, 0) << result.output;

    // Zero bytes separate words without emptying the window, so the runs of zeros act as one.
    const std::vector<std::string> phrases =
        model::Phrases({head + std::string(1, '\0') + middle + std::string(1, '\0') + tail});
    ASSERT_EQ(phrases.size(), 8u);
    EXPECT_EQ(dir.read("out.txt"), model::SortedWordList(phrases));
    // Until the first phrase every word prints a progress line with the part of the file passed:
    // "four" ends at 2^32 + 104, and (2^32 + 104) x 64 div 5 GiB = 51.
    EXPECT_TRUE(LogHas(result.output,
                       "Size of Input TEXTual file: 5,368,709,120\n"
                       "|; Word count: 0 of them 0 distinct; Done: 0/64\r"
                       "/; Word count: 0 of them 0 distinct; Done: 0/64\r"
                       "-; Word count: 0 of them 0 distinct; Done: 0/64\r"
                       "\\; Word count: 0 of them 0 distinct; Done: 51/64\r"
                       "|; Word count: 8 of them 8 distinct; Done: 64/64\n"))
        << result.output;
    const std::string log = dir.log();
    EXPECT_TRUE(LogHas(log, "Size of all TEXTual Files: 5,368,709,120\n")) << log;
    EXPECT_TRUE(LogHas(log, "Word count: 8 of them 8 distinct\n")) << log;
    EXPECT_TRUE(LogHas(log, "Number Of Lines: 1\n")) << log;
}

TEST(Scale, GigabyteOfSeparatorsGivesOnlyThePhrasesAroundIt) {
    constexpr uint64_t kSize = 1000000000;
    const std::string head = "first words here now ";
    const std::string tail = " last words come here";
    // Every kind of non-letter: white space, break characters, digits, punctuation, control and
    // high bytes.
    static const char kPattern[] = " \n\r\t.,;:!?-'0\"()[]\x00\x01\x7f\x80\xc3\xff@`{";
    const std::string pattern(kPattern, sizeof kPattern - 1);
    uint64_t lines = 0;
    if (const std::string why = RoomShortfall(kSize, "a 1 GB text file"); !why.empty())
        GTEST_SKIP() << why;
    BigFilesDir dir;
    {
        std::FILE* text = std::fopen(dir.pathOf("seps.txt").c_str(), "wb");
        ASSERT_NE(text, nullptr);
        std::string block;
        while (block.size() < (1u << 20)) block += pattern;
        block.resize((1u << 20) / pattern.size() * pattern.size());
        const uint64_t linesPerBlock = block.size() / pattern.size();  // one LF per pattern
        ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), text), head.size());
        uint64_t left = kSize - head.size() - tail.size();
        while (left != 0) {
            const uint64_t n = left < block.size() ? left : block.size();
            ASSERT_EQ(std::fwrite(block.data(), 1, n, text), n);
            lines +=
                n == block.size() ? linesPerBlock : n / pattern.size() + (n % pattern.size() > 1);
            left -= n;
        }
        ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), text), tail.size());
        ASSERT_EQ(std::fclose(text), 0);
    }
    ASSERT_EQ(dir.sizeOf("seps.txt"), kSize);
    dir.write("in.lst", "seps.txt\n");
    const RunResult result = dir.run({"in.lst", "out.txt"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(dir.read("out.txt"), CrLfLines({"first_words_here_now", "last_words_come_here"}));
    const std::string log = dir.log();
    EXPECT_TRUE(LogHas(log, "Size of all TEXTual Files: 1,000,000,000\n")) << log;
    EXPECT_TRUE(LogHas(log, "Word count: 2 of them 2 distinct\n")) << log;
    EXPECT_TRUE(LogHas(log, "Number Of Lines: " + std::to_string(lines) + "\n")) << log;
}

TEST(Scale, OneLineOf100MegabytesIsOneLongRunOfPhrases) {
    // 4,347,826 times four words, without a line end: 17,391,304 words and 17,391,301 phrases,
    // four of them distinct. The last word ends with the file.
    constexpr uint64_t kRepeats = 4347826;
    if (const std::string why = RoomShortfall(99999997, "a 100 MB text file"); !why.empty())
        GTEST_SKIP() << why;
    BigFilesDir dir;
    {
        std::FILE* text = std::fopen(dir.pathOf("line.txt").c_str(), "wb");
        ASSERT_NE(text, nullptr);
        std::string block;
        for (int i = 0; i < 10000; ++i) block += "alpha beta gamma delta ";
        for (uint64_t done = 0; done < kRepeats; done += 10000) {
            const uint64_t count = kRepeats - done < 10000 ? kRepeats - done : 10000;
            const size_t bytes = count * 23 - (done + count == kRepeats ? 1 : 0);  // no final space
            ASSERT_EQ(std::fwrite(block.data(), 1, bytes, text), bytes);
        }
        ASSERT_EQ(std::fclose(text), 0);
    }
    ASSERT_EQ(dir.sizeOf("line.txt"), 99999997u);
    dir.write("in.lst", "line.txt\n");
    const RunResult result = dir.run({"in.lst", "out.txt", "1023", "y"});
    ASSERT_EQ(result.exitCode, 0) << result.output.substr(0, 2000);
    EXPECT_EQ(dir.read("out.txt"), CrLfLines({"alpha_beta_gamma_delta", "beta_gamma_delta_alpha",
                                              "delta_alpha_beta_gamma", "gamma_delta_alpha_beta"}));
    const std::string log = dir.log();
    EXPECT_TRUE(LogHas(log, "Word count: 17,391,301 of them 4 distinct\n")) << log;
    EXPECT_TRUE(LogHas(log, "Number Of Lines: 0\n")) << log;
    EXPECT_TRUE(LogHas(log, "Size of all TEXTual Files: 99,999,997\n")) << log;
}

// A file list of 4 GiB and more is measured and read whole, not modulo 2^32: a sparse list of
// 4 GiB + 72 bytes whose hole (zeros, no LF) is one line far beyond 255 bytes. Read modulo 2^32
// the list would be 72 bytes, whose zeros make a short line of an empty name.
TEST(Scale, FileListBeyondFourGibibytesIsReadWhole) {
    constexpr uint64_t kSize = (uint64_t{1} << 32) + 72;
    CliDir dir;
    dir.write("a.txt", "one two three four five six ");
    const int fd = open(dir.pathOf("in.lst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAt(fd, "a.txt\n", 0));
    ASSERT_TRUE(WriteAt(fd, "\na.txt\n", kSize - 7));
    close(fd);
    const RunResult result = dir.run({"in.lst", "out.txt"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output,
                         "Size of input file with files for Gravlindering: 4294967368\n"
                         "Gravlinder: Can't open file  \n"))
        << result.output;
    EXPECT_EQ(result.errors, "gravlinder: : File name too long\n");
    EXPECT_EQ(dir.log(), "");
}

}  // namespace
}  // namespace grav::cli
