// GRAVLINDER_THREADS: a value that is not a whole number from 1 to 1024 ends the run before
// anything else, with one line on stderr; any allowed value gives the same run, byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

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
    // 0 and 1025 lie just outside the range. "+4", " 4", "4 " and "4x" hold an allowed 4 plus one
    // extra character, so a parser that skips blanks or stops at the first odd character would
    // wrongly accept them.
    for (const char* value :
         {"0", "00", "-3", "+4", " 4", "4 ", "1,024", "abc", "4x", "99999", "1025", "0x4"}) {
        SCOPED_TRACE(value);
        CliDir dir;
        dir.write("in.lst", "");
        // A normal run, --version and no arguments at all must fail alike, which shows that the
        // setting is checked before the arguments matter.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"in.lst", "out.txt"}, {"--version"}, {}}) {
            const RunResult result = RunWithThreads(dir, args, value);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.output, "");
            EXPECT_EQ(result.errors,
                      std::string("gravlinder: GRAVLINDER_THREADS must be a whole number from 1 "
                                  "to 1024, not '") +
                          value + "'\n");
        }
        // After all three runs the input is still alone, so not even out.txt was created.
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

}  // namespace
}  // namespace grav::cli
