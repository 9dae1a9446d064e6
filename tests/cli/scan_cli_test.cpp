// The scan seen from outside: the size line of every listed file, the progress lines (ended by
// CR) and each file's final line (ended by LF), the throughput lines, and the phrases that reach
// the word list across file ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_harness.h"

namespace grav::cli {
namespace {

// What the run printed between the allocation line and the first throughput line: the lines of
// the scan alone.
std::string ScanLines(const std::string& output) {
    const std::string opened = "Allocating memory 475MB ... OK\n";
    const size_t from = output.find(opened);
    const size_t to = output.find("Bytes per second performance: ");
    if (from == std::string::npos || to == std::string::npos || to < from) return "(not found)";
    return output.substr(from + opened.size(), to - from - opened.size());
}

std::string ThroughputLines(const std::string& output) {
    const size_t from = output.find("Bytes per second performance: ");
    if (from == std::string::npos) return "(not found)";
    const size_t second = output.find('\n', output.find('\n', from) + 1);
    return output.substr(from, second + 1 - from);
}

TEST(ScanConsole, WorkedExampleThenAnEmptyFile) {
    CliDir dir;
    dir.write("cat.txt", "The cat sat on the mat. Then \n");  // 30 bytes
    dir.write("empty.txt", "");
    dir.write("in.lst", "cat.txt\r\nempty.txt\r\n");
    const RunResult result = dir.run({"in.lst", "out.txt"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // The first four words end at positions 3, 7, 11 and 14 of 30 while no phrase is counted yet:
    // 3*64/30 = 6, 7*64/30 = 14, 11*64/30 = 23, 14*64/30 = 29.
    EXPECT_EQ(ScanLines(result.output),
              "Size of Input TEXTual file: 30\n"
              "|; Word count: 0 of them 0 distinct; Done: 6/64\r"
              "/; Word count: 0 of them 0 distinct; Done: 14/64\r"
              "-; Word count: 0 of them 0 distinct; Done: 23/64\r"
              "\\; Word count: 0 of them 0 distinct; Done: 29/64\r"
              "|; Word count: 3 of them 3 distinct; Done: 64/64\n"
              "Size of Input TEXTual file: 0\n"
              "/; Word count: 3 of them 3 distinct; Done: 64/64\n");
    // Well under a second of scanning counts as one second.
    EXPECT_EQ(ThroughputLines(result.output),
              "Bytes per second performance: 30B/s\n"
              "Words per second performance: 3W/s\n");
    EXPECT_EQ(dir.read("out.txt"),
              CrLfLines({"cat_sat_on_the", "sat_on_the_mat", "the_cat_sat_on"}));
}

TEST(ScanConsole, SizeLinesAroundTheBlockSizeAndAWordThatEndsWithItsFile) {
    // Runs of one letter are overlong words and give nothing; the lone "x" is completed by the end
    // of its file and, at the start of the run, prints a progress line at 64/64 before the final
    // line of its file.
    CliDir dir;
    const std::vector<std::string> texts = {"", "x", std::string(131072, 'x'),
                                            std::string(131073, 'y'),
                                            std::string(262144, 'z') + "\n"};
    std::string list;
    for (size_t i = 0; i < texts.size(); ++i) {
        dir.write("t" + std::to_string(i) + ".txt", texts[i]);
        list += "t" + std::to_string(i) + ".txt\n";
    }
    dir.write("in.lst", list);
    const RunResult result = dir.run({"in.lst", "out.txt"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(ScanLines(result.output),
              "Size of Input TEXTual file: 0\n"
              "|; Word count: 0 of them 0 distinct; Done: 64/64\n"
              "Size of Input TEXTual file: 1\n"
              "/; Word count: 0 of them 0 distinct; Done: 64/64\r"
              "-; Word count: 0 of them 0 distinct; Done: 64/64\n"
              "Size of Input TEXTual file: 131,072\n"
              "\\; Word count: 0 of them 0 distinct; Done: 64/64\n"
              "Size of Input TEXTual file: 131,073\n"
              "|; Word count: 0 of them 0 distinct; Done: 64/64\n"
              "Size of Input TEXTual file: 262,145\n"
              "/; Word count: 0 of them 0 distinct; Done: 64/64\n");
    EXPECT_NE(result.output.find("Words per second performance: 0W/s\n"), std::string::npos);
}

TEST(ScanWordList, PhrasesRunAcrossFileEnds) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        std::vector<std::string> phrases;  // sorted
    };
    const Case cases[] = {
        {"last line with LF", {"alpha beta\n", "gamma delta "}, {"alpha_beta_gamma_delta"}},
        {"last byte a letter", {"alpha beta", "gamma delta"}, {"alpha_beta_gamma_delta"}},
        {"a break at the end of the first file",
         {"alpha beta;", "gamma delta epsilon zeta"},
         {"gamma_delta_epsilon_zeta"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliDir dir;
        dir.write("one.txt", c.texts[0]);
        dir.write("two.txt", c.texts[1]);
        dir.write("in.lst", "one.txt\ntwo.txt");  // the last name has no LF
        const RunResult result = dir.run({"in.lst", "out.txt"});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(dir.read("out.txt"), CrLfLines(c.phrases));
    }
}

}  // namespace
}  // namespace grav::cli
