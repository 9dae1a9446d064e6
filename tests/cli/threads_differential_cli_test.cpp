// One thread and several give the same run, byte for byte (lines of times and throughput aside):
// the console, the log, the word list, method Z's swap file and the exit code, on corpora of
// several epochs, through
// endings where pools fill at many different points, with empty and tiny files (the window runs
// through several of them), and with every method and sort.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cli_harness.h"
#include "fault_support.h"

namespace grav::cli {
namespace {

struct Outcome {
    int exitCode;
    std::string console;
    std::string log;
    std::string list;
    std::string swap;
};

// A corpus of `files` files: most hold a few thousand new phrases, every seventh is empty and
// every fifth holds two words only, so that phrases run on through several files.
void WriteCorpus(const CliDir& dir, uint32_t files, uint64_t seed) {
    std::string names;
    uint64_t word = seed;
    for (uint32_t f = 0; f < files; ++f) {
        const std::string name = "t" + std::to_string(f) + ".txt";
        std::string text;
        if (f % 7 == 3) {
            // empty
        } else if (f % 5 == 1) {
            text = LetterCode(word) + " " + LetterCode(word * 31 + 1);
            word += 2;
        } else {
            for (uint32_t i = 0; i < 3000; ++i) {
                text += LetterCode(word * 2654435761u % 9000000) + (i % 9 == 8 ? ".\n" : " ");
                ++word;
            }
        }
        dir.write(name, text);
        names += name + "\n";
    }
    dir.write("in.lst", names);
}

// About 300,000 distinct phrases of 19 bytes that all begin with q: one pool holds them all.
void WriteOnePoolCorpus(const CliDir& dir) {
    std::string text;
    uint64_t state = 7;
    for (uint32_t i = 0; i < 300003; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        std::string word = "q" + LetterCode((state >> 33) % 17576);
        word.resize(4, 'a');
        text += word + (i % 10 == 9 ? "\n" : " ");
    }
    dir.write("q.txt", text);
    dir.write("in.lst", "q.txt\n");
}

// 5,000 files of two words: two console lines each and few phrases, all of which span files.
void WriteManyFilesCorpus(const CliDir& dir) {
    std::string names;
    for (uint32_t f = 0; f < 5000; ++f) {
        const std::string name = "m" + std::to_string(f) + ".txt";
        dir.write(name, LetterCode(f * 7 + 3) + "ab " + LetterCode(f * 13 + 5) + "cd");
        names += name + "\n";
    }
    dir.write("in.lst", names);
}

Outcome RunOnce(const CliDir& corpus, const std::vector<std::string>& args, const char* threads) {
    CliDir dir;
    for (const std::string& name : corpus.list()) dir.write(name, corpus.read(name));
    const RunResult result = dir.run(args, [threads] { setenv("GRAVLINDER_THREADS", threads, 1); });
    return {result.exitCode, Timeless(result.output), Timeless(dir.log()), dir.read("out.txt"),
            dir.read("Gravlinder_64bit.swp")};
}

TEST(ThreadsDifferential, SeveralThreadsGiveTheOneThreadRun) {
    CliDir corpus;
    WriteCorpus(corpus, 120, 5);  // about 290,000 phrases: several epochs
    CliDir onePool;
    WriteOnePoolCorpus(onePool);
    CliDir manyFiles;
    WriteManyFilesCorpus(manyFiles);
    struct Case {
        const CliDir& corpus;
        std::vector<std::string> args;  // after the file list
        int exitCode;
    };
    const Case cases[] = {
        {corpus, {"out.txt", "4000", "d", "x"}, 0},
        {corpus, {"out.txt", "4000", "c", "y"}, 0},
        {corpus, {"out.txt", "1023", "b", "x"}, 0},
        {corpus, {"out.txt", "1023", "a", "y"}, 0},
        {corpus, {"out.txt", "60000", "d", "z"}, 0},
        {corpus, {"out.txt", "5000", "d", "z"}, 1},  // the swap file fills
        // One pool takes every phrase: it fills in a later epoch the larger the BufferSize.
        {onePool, {"out.txt", "1023", "d", "x"}, 1},
        {onePool, {"out.txt", "3000", "d", "x"}, 1},
        {onePool, {"out.txt", "4500", "d", "x"}, 1},
        {onePool, {"out.txt", "7000", "d", "x"}, 0},
        {onePool, {"out.txt", "2000", "d", "y"}, 1},
        {onePool, {"out.txt", "6000", "d", "y"}, 1},
        {onePool, {"out.txt", "20000", "d", "y"}, 0},
        {manyFiles, {"out.txt", "1023", "d", "x"}, 0},  // epochs that end at their line count
        {manyFiles, {"out.txt", "1023", "d", "y"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"in.lst"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
        const Outcome one = RunOnce(c.corpus, args, "1");
        EXPECT_EQ(one.exitCode, c.exitCode);
        for (const char* threads : {"3", "16"}) {
            SCOPED_TRACE(threads);
            const Outcome many = RunOnce(c.corpus, args, threads);
            EXPECT_EQ(many.exitCode, one.exitCode);
            EXPECT_TRUE(many.console == one.console)
                << many.console.size() << " vs " << one.console.size();
            EXPECT_TRUE(many.log == one.log);
            EXPECT_TRUE(many.list == one.list);
            EXPECT_TRUE(many.swap == one.swap);
        }
    }
}

}  // namespace
}  // namespace grav::cli
