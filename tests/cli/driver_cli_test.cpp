// Command line, banner, usage text, opening the file list and the log, option reading.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "fault_support.h"

namespace grav::cli {
namespace {

// A count with a comma between groups of three digits, written independently of the tool.
struct NumberTextOf {
    explicit NumberTextOf(uint64_t value) {
        const std::string digits = std::to_string(value);
        for (size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
            text += digits[i];
        }
    }
    std::string text;
};

const char kBanner[] =
    "Mirv: Let's see what a 3-way hash + 6,602,752 Binary-Search-Trees can give us,\n"
    "      also the performance of a 3-way hash + 6,602,752 B-Trees of order 3,\n"
    "      also the performance of a 1-way hash + 134,217,728 external B-Trees of order 3.\n";

const char kUsage[] =
    "\n"
    "Usage: Gravlinder InFile OutFile [BufferSize] [SortMethod] [TreeMethod]\n"
    "      <InFile>: Input file with files for Gravlindering, in WINDOWS console\n"
    "                you can create it by 'E:\\DOVIZUVU>dir *.txt/s/b>Gravlinder.lst'\n"
    "      <OutFile>: Output WORDLIST(sorted since r.9, CRLF) file\n"
    "      <BufferSize>: Optional Dynamic RAM buffer in KB, default(and minimum\n"
    "                    in the same time) is 1023, i.e. omit or specify greater one\n"
    "      <SortMethod>: Optional Sort Method, default is 'D',\n"
    "                    A - InsertionSort\n"
    "                    B - InsertionX26Sort\n"
    "                    C - MultiKeyQuickSortSort by J. Bentley, R. Sedgewick\n"
    "                    D - MultiKeyQuickSortX26Sort' by J. Bentley, R. Sedgewick\n"
    "      <TreeMethod>: Optional Tree Method, default is 'X',\n"
    "                    X - Binary-Search-Trees\n"
    "                    Y - B-Trees of order 3, INTERNAL/fast memory\n"
    "                    Z - B-Trees of order 3, EXTERNAL/slow memory, 64bit addressing!\n"
    "\n"
    "Have a nice Gravlindering.\n";

TEST(CommandLine, WrongArgumentCountPrintsNotesAndUsageAndCreatesNothing) {
    const std::vector<std::vector<std::string>> counts = {
        {}, {"in.lst"}, {"a", "b", "c", "d", "e", "f"}, {"a", "b", "c", "d", "e", "f", "g"}};
    for (const std::vector<std::string>& args : counts) {
        SCOPED_TRACE(args.size());
        CliDir dir;
        const RunResult result = dir.run(args);
        EXPECT_EQ(result.exitCode, 1);
        const std::vector<std::string> lines = SplitLines(result.output);
        // Banner, empty line, heading, notes, usage block (18 lines), two closing lines.
        ASSERT_EQ(lines.size(), 5u + 1 + 1 + 171 + 18 + 3);
        // Banner: a title and a motto, then the three fixed lines.
        EXPECT_NE(lines[0].find("Gravlinder"), std::string::npos);
        EXPECT_EQ(lines[1].rfind("Gravlinder: ", 0), 0u);
        EXPECT_EQ(result.output.find(kBanner), lines[0].size() + lines[1].size() + 2);
        // Then an empty line, the notes heading and 171 lines of notes, the usage block.
        EXPECT_EQ(lines[5], "");
        const size_t usage = result.output.find(kUsage);
        ASSERT_NE(usage, std::string::npos);
        size_t usageLine = 0;
        for (size_t at = 0; at < usage; ++at) usageLine += result.output[at] == '\n';
        // Banner (5), empty line, heading, 171 notes: the empty line before "Usage:" is line 178.
        EXPECT_EQ(usageLine, 5u + 1 + 1 + 171);
        // Three closing lines follow "Have a nice Gravlindering." and end the output, the last
        // naming the compressed formats.
        const size_t end = usage + sizeof kUsage - 1;
        const std::vector<std::string> closing = SplitLines(result.output.substr(end));
        ASSERT_EQ(closing.size(), 3u);
        EXPECT_EQ(closing[2].rfind("Reads gzip, zstd, xz and bzip2 files as the text they hold", 0),
                  0u);
        EXPECT_EQ(result.output.back(), '\n');
        EXPECT_TRUE(dir.list().empty());
    }
}

TEST(CommandLine, UnopenableFileListIsNamedAsTypedAndLeavesNoLog) {
    struct Case {
        const char* what;
        const char* name;
        bool makeDirectory;
    };
    const Case cases[] = {
        {"missing", "nothere.lst", false},
        {"missing in a subdirectory", "./sub/../nothere.lst", false},
        {"a directory", "adir", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir dir;
        if (c.makeDirectory) {
            ASSERT_EQ(std::system(("mkdir '" + dir.pathOf(c.name) + "'").c_str()), 0);
        }
        const RunResult result = dir.run({c.name, "out.txt"});
        EXPECT_EQ(result.exitCode, 1);
        const std::string message = std::string("Gravlinder: Can't open file ") + c.name + " \n";
        ASSERT_GE(result.output.size(), message.size());
        EXPECT_EQ(result.output.substr(result.output.size() - message.size()), message);
        EXPECT_FALSE(dir.exists("Gravlinder.LOG"));
        EXPECT_FALSE(dir.exists("out.txt"));
    }
}

TEST(CommandLine, LogThatCannotBeOpenedEndsTheRunBeforeTheIndex) {
    CliDir dir;
    dir.write("in.lst", "");
    ASSERT_EQ(std::system(("mkdir '" + dir.pathOf("Gravlinder.LOG") + "'").c_str()), 0);
    const RunResult result = dir.run({"in.lst", "out.txt"});
    EXPECT_EQ(result.exitCode, 1);
    const std::string expected =
        "Size of input file with files for Gravlindering: 0\n"
        "Gravlinder: Can't open file Gravlinder.LOG.\n";
    ASSERT_GE(result.output.size(), expected.size());
    EXPECT_EQ(result.output.substr(result.output.size() - expected.size()), expected);
    EXPECT_EQ(result.output.find("Allocating"), std::string::npos);
    EXPECT_FALSE(dir.exists("out.txt"));
}

TEST(CommandLine, FileListSizeLineAndEmptyScan) {
    CliDir dir;
    dir.write("in.lst", "");
    const RunResult result = dir.run({"in.lst", "out.txt"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find(std::string(kBanner) +
                                 "Size of input file with files for Gravlindering: 0\n"
                                 "Allocating memory 475MB ... OK\n"
                                 "Bytes per second performance: 0B/s\n"
                                 "Words per second performance: 0W/s\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(dir.log().rfind("Gravlinder report:\n", 0), 0u);
}

// "--help" prints what a wrong argument count prints, but ends with exit code 0; "--version"
// prints one line. Neither opens or creates anything, whatever follows them; after "--" they are a
// file list's name like any other.
TEST(CommandLine, HelpAndVersion) {
    CliDir dir;
    const RunResult wrongCount = dir.run({"in.lst"});
    const RunResult help = dir.run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output, wrongCount.output);
    EXPECT_NE(help.output.find(kUsage), std::string::npos);
    const RunResult version = dir.run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, "gravlinder " GRAVLINDER_VERSION "\n");
    EXPECT_EQ(version.errors, "");
    EXPECT_TRUE(dir.list().empty());
    EXPECT_EQ(dir.run({"--version", "out.txt"}).output, version.output);
    const RunResult asList = dir.run({"--", "--version", "out.txt"});
    EXPECT_EQ(asList.exitCode, 1);
    EXPECT_TRUE(EndsWith(asList.output, "Gravlinder: Can't open file --version \n"));
}

// BufferSize reads digits grouped by commas, so that the advice method Z prints grouped can be
// pasted back; a comma counts only between two digits. The budget shows in the allocation line
// (BufferSize x 1024 + 14 bytes of swap file) and in the log.
TEST(CommandLine, GroupedBufferSizeIsReadWhole) {
    struct Case {
        const char* argument;
        const char* swapBytes;  // BufferSize x 1024 + 14, grouped
        const char* used;       // the log's "Used value" line
    };
    const Case cases[] = {
        {"1,100", "1,126,414", "1,100"},
        {"1,1000", "11,264,014", "11,000"},  // not groups of three: still digits either side
        {"1,100x", "1,126,414", "1,100"},
        {"1100,", "1,126,414", "1,100"},
        {",1100", "1,047,566", "1,023"},   // not a number: the minimum
        {"1,,100", "1,047,566", "1,023"},  // 1: the second comma has no digit before it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        CliDir dir;
        dir.write("in.lst", "");
        const RunResult result = dir.run({"in.lst", "out.txt", c.argument, "d", "z"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find("Allocating/ZEROing " + std::string(c.swapBytes) +
                                     " bytes swap file ... OK\n"),
                  std::string::npos)
            << result.output;
        EXPECT_TRUE(LogHas(dir.log(),
                           "Used value for third parameter in KB: " + std::string(c.used) + "\n"))
            << dir.log();
    }
}

TEST(CommandLine, ThirdArgumentSetsTheBudget) {
    // 5000 KB: pools of weight w get w * 5,120,000 / 31 bytes; 26 letter blocks of 93,481,274
    // bytes plus 65 make 2,430,513,189 bytes, shown as 2,318 MB.
    CliDir dir;
    dir.write("in.lst", "");
    const RunResult result = dir.run({"in.lst", "out.txt", "5000", "a"});
    EXPECT_NE(result.output.find("Allocating memory 2318MB ... OK\n"), std::string::npos)
        << result.output;
}

TEST(CommandLine, ScanSecondsNeverZero) {
    // A scan that ends within its first second divides by 1: bytes per second equals the total
    // size.
    CliDir dir;
    const std::string text(1000, 'x');
    dir.write("a.txt", text);
    dir.write("in.lst", "a.txt\n");
    const RunResult result = dir.run({"in.lst", "out.txt"});
    const bool oneSecond =
        result.output.find("Bytes per second performance: 1,000B/s\n") != std::string::npos;
    const bool slowMachine =
        result.output.find("Bytes per second performance: 500B/s\n") != std::string::npos;
    EXPECT_TRUE(oneSecond || slowMachine) << result.output;
}

TEST(CommandLine, ProgressLineAfter262144PhrasesCountsEveryOneOfThem) {
    // Words of 3..7 letters separated by spaces only: every run of four words is a phrase when
    // its length is 12..31. The line printed when the phrase count reaches 2^18 must show the
    // distinct phrases among exactly those 262,144, whatever the index holds back to prefetch.
    std::vector<std::string> words;
    uint64_t seed = 12345;
    std::string text;
    for (int i = 0; i < 300000; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        std::string word;
        const int length = 3 + static_cast<int>((seed >> 33) % 5);
        for (int k = 0; k < length; ++k)
            word += static_cast<char>('a' + (seed >> (20 + 3 * k)) % 4);  // few letters: repeats
        words.push_back(word);
        text += word + ' ';
    }
    std::set<std::string> distinct;
    uint64_t phrases = 0;
    for (size_t i = 3; i < words.size() && phrases < 262144; ++i) {
        const std::string phrase =
            words[i - 3] + "_" + words[i - 2] + "_" + words[i - 1] + "_" + words[i];
        if (phrase.size() < 12 || phrase.size() > 31) continue;
        ++phrases;
        distinct.insert(phrase);
    }
    ASSERT_EQ(phrases, 262144u);
    // Each method's index holds phrases back in its own look-ahead queue.
    const std::vector<std::vector<std::string>> methodArguments = {{"x"}, {"y"}, {"40000", "Z"}};
    for (const std::vector<std::string>& arguments : methodArguments) {
        SCOPED_TRACE(arguments.back());
        CliDir dir;
        dir.write("a.txt", text);
        dir.write("in.lst", "a.txt\n");
        std::vector<std::string> command = {"in.lst", "out.txt"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const RunResult result = dir.run(command);
        EXPECT_EQ(result.exitCode, 0);
        NumberTextOf expected(distinct.size());
        const std::string line =
            "; Word count: 262,144 of them " + expected.text + " distinct; Done: ";
        EXPECT_NE(result.output.find(line), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace grav::cli
