// The options that split a run over shards of the file list: --plan prints the shards, --shard
// runs one; together the shards give the word list of one run over the whole list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "fault_support.h"

namespace grav::cli {
namespace {

// The run's five arguments spelled out, as the shard options take them.
const std::vector<std::string> kDefaults = {"", "", ""};

std::vector<std::string> Args(std::initializer_list<std::string> head,
                              const std::vector<std::string>& tail = kDefaults) {
    std::vector<std::string> args(head);
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

// "FIRST END FILES BYTES LISTBYTES DIGEST" lines of a plan.
struct PlanLine {
    uint64_t first, end, files, bytes, listBytes;
    std::string digest;

    // The argument of --shard that runs this shard of the planned list.
    std::string shardArgument() const {
        return std::to_string(first) + ":" + std::to_string(end) + ":" + std::to_string(listBytes) +
               ":" + digest;
    }
};

std::vector<PlanLine> ReadPlan(const std::string& output) {
    std::vector<PlanLine> plan;
    std::istringstream in(output);
    PlanLine line{};
    while (in >> line.first >> line.end >> line.files >> line.bytes >> line.listBytes >>
           line.digest)
        plan.push_back(line);
    return plan;
}

// The "Word count: N of them" figure of the last record of a log.
uint64_t WordCountOf(const std::string& log) {
    const std::string key = "Word count: ";
    const size_t at = log.rfind(key);
    if (at == std::string::npos) return UINT64_MAX;
    std::string digits;
    for (size_t i = at + key.size(); i < log.size() && log[i] != ' '; ++i)
        if (log[i] != ',') digits += log[i];
    return std::stoull(digits);
}

TEST(PlanOption, PrintsOneLineForEachShardAndWritesNothing) {
    CliDir dir;
    dir.write("a.txt", std::string(100, 'a') + "\n");  // 101 bytes
    dir.write("b.txt", "one two\n");                   // 8
    dir.write("c.txt", "three four five six\n");       // 20
    dir.write("in.lst", "a.txt\r\n\nb.txt\nc.txt");    // CR LF, an empty line, no last LF
    struct Case {
        const char* shards;
        const char* output;
    };
    // 129 bytes: the middle byte of b.txt (105) lies in the second half, so is c.txt's. Every
    // line ends with the list's 19 bytes and their 64-bit FNV-1a digest (from a short script).
    const Case cases[] = {
        {"1", "0 3 3 129 19 7716fbcb8948062e\n"},
        {"2", "0 1 1 101 19 7716fbcb8948062e\n1 3 2 28 19 7716fbcb8948062e\n"},
        {"3",
         "0 1 1 101 19 7716fbcb8948062e\n1 2 1 8 19 7716fbcb8948062e\n"
         "2 3 1 20 19 7716fbcb8948062e\n"},
        {"9",  // no more shards than files
         "0 1 1 101 19 7716fbcb8948062e\n1 2 1 8 19 7716fbcb8948062e\n"
         "2 3 1 20 19 7716fbcb8948062e\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shards);
        const RunResult result = dir.run(Args({"--plan", c.shards, "in.lst", "out.txt"}));
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.errors, "");
    }
    dir.write("empty.lst", "\n\r\n");
    const RunResult empty = dir.run(Args({"--plan", "4", "empty.lst", "out.txt"}));
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(empty.output, "");
    // No log, no word list: the plan only reads.
    EXPECT_EQ(dir.list(),
              (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "empty.lst", "in.lst"}));
}

TEST(PlanOption, RefusesWhatARunRefusesWithTheRunsMessageAndExitCode) {
    struct Case {
        const char* name;
        std::string list;
        const char* outFile;
    };
    const Case cases[] = {
        {"a missing file", "ok.txt\nnothere.txt\n", "out.txt"},
        {"a line of 256 bytes", "ok.txt\n" + std::string(256, 'n') + "\n", "out.txt"},
        {"a directory", "ok.txt\nsub\n", "out.txt"},
        {"the word list is a listed file", "ok.txt\n", "ok.txt"},
        {"the word list is the log, not made yet", "ok.txt\n", "Gravlinder.LOG"},
        {"the word list is the swap file", "ok.txt\n", "Gravlinder_64bit.swp"},
        {"the word list's directory is missing", "ok.txt\n", "no/such/out.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliDir dir;
        dir.write("ok.txt", "alpha beta gamma delta\n");
        mkdir(dir.pathOf("sub").c_str(), 0777);
        dir.write("in.lst", c.list);
        const RunResult plan = dir.run(Args({"--plan", "2", "in.lst", c.outFile}));
        EXPECT_FALSE(dir.exists("Gravlinder.LOG"));
        const RunResult run = dir.run({"in.lst", c.outFile});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_EQ(plan.exitCode, run.exitCode);
        // The run prints its banner and the list's size first; the message is its last line.
        ASSERT_FALSE(plan.output.empty());
        ASSERT_GE(run.output.size(), plan.output.size());
        EXPECT_EQ(run.output.substr(run.output.size() - plan.output.size()), plan.output);
        EXPECT_EQ(plan.output.find("Size of input file"), std::string::npos);
        EXPECT_EQ(plan.errors, run.errors);
    }
    CliDir dir;
    const RunResult missing = dir.run(Args({"--plan", "2", "nothere.lst", "out.txt"}));
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.output, "Gravlinder: Can't open file nothere.lst \n");
}

TEST(ShardOption, ShardsTogetherGiveTheWordListAndCountOfOneRun) {
    // Files of fewer than four words, so the window runs through several files and across every
    // seam; a break at a seam, words that end their file, a word of 32 letters, an empty file.
    const std::vector<std::string> texts = {"Alpha beta",
                                            "gamma",
                                            "delta epsilon\n",
                                            "",
                                            "zeta eta;",
                                            "theta iota",
                                            "kappa\n",
                                            std::string(32, 'q') + " lambda",
                                            "mu nu xi",
                                            "omicron pi.",
                                            "rho sigma tau upsilon phi\n",
                                            "chi psi omega"};
    CliDir dir;
    std::string list;
    for (size_t f = 0; f < texts.size(); ++f) {
        const std::string name = "t" + std::to_string(f) + " é.txt";  // a space and UTF-8
        dir.write(name, texts[f]);
        list += name + "\r\n";
    }
    dir.write("in.lst", list);
    for (const std::vector<std::string>& tail :
         {kDefaults, std::vector<std::string>{"2000", "a", "y"}}) {
        SCOPED_TRACE(tail[2]);
        const RunResult whole = dir.run(Args({"in.lst", "whole.txt"}, {tail[0], tail[1], tail[2]}));
        ASSERT_EQ(whole.exitCode, 0) << whole.output;
        const std::string expected = dir.read("whole.txt");
        const uint64_t wholeCount = WordCountOf(dir.log());
        ASSERT_GT(wholeCount, 0u);
        for (const char* shards : {"2", "3", "5", "12"}) {
            SCOPED_TRACE(shards);
            const RunResult planned = dir.run(Args({"--plan", shards, "in.lst", "out.txt"}, tail));
            ASSERT_EQ(planned.exitCode, 0);
            std::set<std::string> phrases;
            uint64_t count = 0;
            for (const PlanLine& line : ReadPlan(planned.output)) {
                const std::string sub = "s" + std::to_string(line.first);
                mkdir(dir.pathOf(sub).c_str(), 0777);
                const RunResult shard = dir.run(
                    Args({"--shard", line.shardArgument(), "in.lst", sub + "/w.txt"}, tail));
                ASSERT_EQ(shard.exitCode, 0) << shard.output;
                for (const std::string& p : SplitCrLfLines(dir.read(sub + "/w.txt")))
                    phrases.insert(p);
                count += WordCountOf(dir.read(sub + "/Gravlinder.LOG"));
                std::remove(dir.pathOf(sub + "/Gravlinder.LOG").c_str());
            }
            EXPECT_EQ(CrLfLines(std::vector<std::string>(phrases.begin(), phrases.end())),
                      expected);
            EXPECT_EQ(count, wholeCount);
        }
    }
}

// A shard given the plan's size and digest of the list runs only over that list: a list that
// changed since (other bytes of the same size, fewer or more bytes) would be cut otherwise, and
// its shards would miss or repeat files. It is refused like a list that cannot be opened, before
// its size line, with nothing written. (The shards of the unchanged list run in the test above.)
TEST(ShardOption, ListChangedSinceThePlanIsRefused) {
    struct Case {
        const char* name;
        const char* list;  // the list when the shard runs
    };
    const Case cases[] = {
        {"the same size, a name changed", "a.txt\nc.txt\nb.txt\n"},
        {"a name added", "a.txt\nb.txt\nc.txt\nc.txt\n"},
        {"a name removed", "a.txt\nc.txt\n"},
        {"only a line end changed", "a.txt\r\nb.txt\nc.txt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliDir dir;
        dir.write("a.txt", "one two three\n");
        dir.write("b.txt", "four five six seven\n");
        dir.write("c.txt", "eight nine ten eleven\n");
        dir.write("in.lst", "a.txt\nb.txt\nc.txt\n");
        const RunResult planned = dir.run(Args({"--plan", "2", "in.lst", "out.txt"}));
        ASSERT_EQ(planned.exitCode, 0);
        const std::vector<PlanLine> plan = ReadPlan(planned.output);
        ASSERT_EQ(plan.size(), 2u);
        dir.write("in.lst", c.list);
        mkdir(dir.pathOf("sub").c_str(), 0777);
        const RunResult shard =
            dir.run(Args({"--shard", plan[1].shardArgument(), "in.lst", "sub/w.txt"}));
        EXPECT_EQ(shard.exitCode, 1);
        EXPECT_TRUE(EndsWith(shard.output, "of order 3.\nGravlinder: Can't open file in.lst \n"))
            << shard.output;
        EXPECT_EQ(shard.output.find("Size of input file"), std::string::npos);
        EXPECT_EQ(shard.errors, "gravlinder: in.lst: changed since the plan\n");
        EXPECT_EQ(dir.list(),
                  (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "in.lst", "sub"}));
        EXPECT_FALSE(dir.exists("sub/w.txt"));
        EXPECT_FALSE(dir.exists("sub/Gravlinder.LOG"));
    }
}

TEST(ShardOption, ScansOnlyItsFilesAndKeepsItsLogAndSwapFileBesideItsWordList) {
    CliDir dir;
    dir.write("a.txt", "one two three\n");
    dir.write("b.txt", "four five six seven\n");
    dir.write("in.lst", "a.txt\nb.txt\n");
    mkdir(dir.pathOf("sub").c_str(), 0777);
    const RunResult shard =
        dir.run(Args({"--shard", "1:2", "in.lst", "sub/w.txt"}, {"z", "z", "z"}));
    ASSERT_EQ(shard.exitCode, 0) << shard.output;
    // Only b.txt's size line; its first word's progress line starts the spinner.
    EXPECT_EQ(shard.output.find("Size of Input TEXTual file: 14\n"), std::string::npos);
    EXPECT_NE(shard.output.find("Size of Input TEXTual file: 20\n|; Word count: 0 of them"),
              std::string::npos);
    // Primed with "one two three", its four words make four phrases.
    EXPECT_EQ(SplitCrLfLines(dir.read("sub/w.txt")).size(), 4u);
    EXPECT_TRUE(dir.exists("sub/Gravlinder.LOG"));
    EXPECT_TRUE(dir.exists("sub/Gravlinder_64bit.swp"));
    EXPECT_FALSE(dir.exists("Gravlinder.LOG"));
    EXPECT_FALSE(dir.exists("Gravlinder_64bit.swp"));
}

TEST(ShardOption, RefusedOptionsAndCommandLinesThatStayRuns) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* output;  // exact stdout, or the part to find when `find`
        bool find;
        const char* errors;
    };
    const Case cases[] = {
        {"an empty range", Args({"--shard", "1:1", "in.lst", "w.txt"}), 1, "", false,
         "gravlinder: --shard needs FIRST:END, two file numbers with FIRST below END, or "
         "FIRST:END:LISTBYTES:DIGEST as --plan prints them, not '1:1'\n"},
        {"no range", Args({"--shard", "x", "in.lst", "w.txt"}), 1, "", false,
         "gravlinder: --shard needs FIRST:END, two file numbers with FIRST below END, or "
         "FIRST:END:LISTBYTES:DIGEST as --plan prints them, not 'x'\n"},
        {"no shards", Args({"--plan", "0", "in.lst", "w.txt"}), 1, "", false,
         "gravlinder: --plan needs a number of shards from 1 to 1000000, not '0'\n"},
        {"a range past the list's end", Args({"--shard", "1:3", "in.lst", "w.txt"}), 1,
         "Gravlinder: Shard 1:3 lies beyond the 2 files of in.lst \n", true, ""},
        // The options take their own count of arguments: any other count is a usage error.
        {"--plan with two arguments",
         {"--plan", "2", "in.lst"},
         1,
         "Usage: Gravlinder InFile OutFile",
         true,
         "gravlinder: --plan expects N and 5 arguments, InFile OutFile BufferSize SortMethod "
         "TreeMethod, got 2 arguments; see --help\n"},
        {"--shard with four arguments",
         {"--shard", "0:1", "in.lst", "w.txt", "y"},
         1,
         "Usage: Gravlinder InFile OutFile",
         true,
         "gravlinder: --shard expects FIRST:END and 5 arguments, InFile OutFile BufferSize "
         "SortMethod TreeMethod, got 4 arguments; see --help\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliDir dir;
        dir.write("a.txt", "one two three four\n");
        dir.write("in.lst", "a.txt\na.txt\n");
        const RunResult result = dir.run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        if (c.find) {
            EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
        } else {
            EXPECT_EQ(result.output, c.output);
        }
        EXPECT_EQ(result.errors, c.errors);
        EXPECT_FALSE(dir.exists("w.txt"));
    }
    // A file list named "--plan" is read as one after "--".
    CliDir dir;
    dir.write("a.txt", "one two three four\n");
    dir.write("--plan", "a.txt\n");
    const RunResult run = dir.run({"--", "--plan", "out.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(dir.read("out.txt"), CrLfLines({"one_two_three_four"}));
}

}  // namespace
}  // namespace grav::cli
