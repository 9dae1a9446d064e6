// GRAVLINDER_THREADS: a value that is not a whole number from 1 to 1024 ends the run before
// anything else, with one line on stderr; any allowed value gives the same run, byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "cgroup_support.h"
#include "cli_harness.h"
#include "fault_support.h"

namespace grav::cli {
namespace {

// Nothing changes until dir.run calls the callback; the final 1 lets setenv replace a value the
// environment already holds.
RunResult RunWithThreads(const CliDir& dir, const std::vector<std::string>& args,
                         const char* threads) {
    return dir.run(args, [threads] { setenv("GRAVLINDER_THREADS", threads, 1); });
}

TEST(ThreadSetting, ValueOutsideOneTo1024EndsTheRunBeforeAnythingElse) {
    for (const char* value :
         {"0", "00", "-3", "+4", " 4", "4 ", "1,024", "abc", "4x", "99999", "1025", "0x4"}) {
        SCOPED_TRACE(value);
        CliDir dir;
        dir.write("in.lst", "");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"in.lst", "out.txt"}, {"-q", "in.lst", "out.txt"}, {}}) {
            const RunResult result = RunWithThreads(dir, args, value);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.output, "");
            EXPECT_EQ(result.errors,
                      std::string("gravlinder: GRAVLINDER_THREADS must be a whole number from 1 "
                                  "to 1024, not '") +
                          value + "'\n");
        }
        EXPECT_EQ(dir.list(), std::vector<std::string>{"in.lst"});
    }
}

TEST(ThreadSetting, EveryAllowedValueGivesTheSameRun) {
    std::string text;
    for (uint64_t i = 0; i < 3000; ++i)
        text += "the " + LetterCode(i) + " of the " + LetterCode(i * 7) + ".\n";
    std::string list, console, log;  // of the first run
    for (const char* value : {"1", "", "0002", "7", "1024"}) {
        SCOPED_TRACE(value);
        CliDir dir;
        dir.write("a.txt", text);
        dir.write("in.lst", "a.txt\n");
        const RunResult result = RunWithThreads(dir, {"in.lst", "out.txt"}, value);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.errors, "");
        // The list is empty until a run has been stored, so the first pass sets the reference and
        // later passes compare with it.
        if (list.empty()) {
            list = dir.read("out.txt");
            console = Timeless(result.output);
            log = Timeless(dir.log());
            EXPECT_FALSE(list.empty());
        } else {
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole texts.
            EXPECT_TRUE(dir.read("out.txt") == list);
            EXPECT_TRUE(Timeless(result.output) == console);
            EXPECT_TRUE(Timeless(dir.log()) == log);
        }
    }
}

// Threads the system will not start are no failure. In a pids cgroup of four tasks (the run's
// own thread and three more, while the check before the run has given its threads back), a run
// asked for eight threads goes on with those it could start, says so once on stderr, and gives the
// bytes of a one-thread run. The old binary was ended by SIGABRT there, its console lost.
TEST(ThreadLimitCli, ThreadsThatCannotStartLeaveTheRunToThoseThatDid) {
    const LimitedCgroup pids("pids", 4);
    if (!pids.made()) GTEST_SKIP() << pids.whyNot();
    std::string text;
    for (uint64_t i = 0; i < 3000; ++i)
        text += "the " + LetterCode(i) + " of the " + LetterCode(i * 7) + ".\n";
    for (const char* method : {"x", "y", "z"}) {
        SCOPED_TRACE(method);
        CliDir dir;
        dir.write("a.txt", text);
        dir.write("in.lst", "a.txt\n");
        const RunResult one = RunWithThreads(dir, {"in.lst", "one.txt", method}, "1");
        ASSERT_EQ(one.exitCode, 0) << one.output;
        const std::string log = Timeless(dir.log());
        const RunResult limited = dir.run({"in.lst", "limited.txt", method}, [&] {
            setenv("GRAVLINDER_THREADS", "8", 1);
            pids.join();
        });
        EXPECT_EQ(limited.signal, 0);
        EXPECT_EQ(limited.exitCode, 0) << limited.output << limited.errors;
        static const std::regex kLine(
            "gravlinder: could start only ([1-4]) of 8 threads \\(Resource temporarily "
            "unavailable\\); going on with \\1\n");
        EXPECT_TRUE(std::regex_match(limited.errors, kLine)) << limited.errors;
        EXPECT_TRUE(dir.read("limited.txt") == dir.read("one.txt"));
        EXPECT_EQ(Timeless(limited.output), Timeless(one.output));
        EXPECT_EQ(Timeless(dir.log()), log + log);  // each run appended the same record
    }
}

}  // namespace
}  // namespace grav::cli
