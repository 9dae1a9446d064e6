// One thread and several give the same run, byte for byte (lines of times and throughput aside):
// the console, the log, the word list, method Z's swap file and the exit code, on corpora of
// several batches, through endings where pools fill at many different points, with empty and tiny
// files (the window runs through several of them), large files cut into pieces at borders of
// every kind, files that cannot be read after many pieces, and every method and sort.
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
    std::string errors;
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

// Large files whose 128 KiB blocks begin inside words, on break characters, after fewer than four
// words since a break, inside overlong runs, and one block of letters only (no border in it), with
// few breaks in the second file so that pieces start with three words of the one before.
void WriteLargeFilesCorpus(const CliDir& dir) {
    std::string names;
    uint64_t state = 3;
    auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return state >> 33;
    };
    for (uint32_t f = 0; f < 3; ++f) {
        std::string text;
        const uint64_t size = 300000 + 90001 * f;
        while (text.size() < size) {
            const uint64_t r = next();
            if (r % 97 == 0) {
                text.append(32 + r % 40, 'x');  // overlong: no word
            } else {
                text += LetterCode(r % (f == 1 ? 40000 : 400000));
            }
            text += f != 1 && r % 7 == 0 ? ". " : r % 11 == 0 ? "\n" : " ";
        }
        // Breaks and short words right at the block borders.
        text[131071] = '.';
        text[262144] = ',';
        text.replace(262145, 6, "ab cd ");
        if (f == 2) text.replace(131072 * 2, 131072, std::string(131072, 'q'));
        const std::string name = "big" + std::to_string(f) + ".txt";
        dir.write(name, text);
        names += name + "\n";
    }
    dir.write("in.lst", names);
}

// Many pieces of tiny files, then a file that is missing (refused by the check before the run), or
// one of /proc that holds more bytes than it measures (0), or one of /sys that holds fewer (it
// measures a page): the last two fail while the pieces are scanned.
void WriteFailingCorpus(const CliDir& dir, const std::string& failing) {
    std::string names;
    for (uint32_t f = 0; f < 3000; ++f) {
        const std::string name = "s" + std::to_string(f) + ".txt";
        dir.write(name, LetterCode(f * 7 + 3) + "ab " + LetterCode(f * 13 + 5) + "cd ef gh. ");
        names += name + "\n";
    }
    dir.write("in.lst", names + failing + "\nafter.txt\n");
    dir.write("after.txt", "never seen by the scan at all");
}

Outcome RunOnce(const CliDir& corpus, const std::vector<std::string>& args, const char* threads) {
    CliDir dir;
    for (const std::string& name : corpus.list()) dir.write(name, corpus.read(name));
    const RunResult result = dir.run(args, [threads] { setenv("GRAVLINDER_THREADS", threads, 1); });
    return {result.exitCode,     Timeless(result.output), result.errors,
            Timeless(dir.log()), dir.read("out.txt"),     dir.read("Gravlinder_64bit.swp")};
}

TEST(ThreadsDifferential, SeveralThreadsGiveTheOneThreadRun) {
    CliDir corpus;
    WriteCorpus(corpus, 120, 5);  // about 290,000 phrases: several epochs
    CliDir onePool;
    WriteOnePoolCorpus(onePool);
    CliDir manyFiles;
    WriteManyFilesCorpus(manyFiles);
    CliDir largeFiles;
    WriteLargeFilesCorpus(largeFiles);
    CliDir missing;
    WriteFailingCorpus(missing, "no_such_file.txt");
    CliDir longer;
    WriteFailingCorpus(longer, "/proc/self/status");
    CliDir shorter;
    WriteFailingCorpus(shorter, "/sys/kernel/mm/transparent_hugepage/enabled");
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
        // One pool takes every phrase of one large file: it fills in a later batch the larger the
        // BufferSize.
        {onePool, {"out.txt", "1023", "d", "x"}, 1},
        {onePool, {"out.txt", "3000", "d", "x"}, 1},
        {onePool, {"out.txt", "4500", "d", "x"}, 1},
        {onePool, {"out.txt", "7000", "d", "x"}, 0},
        {onePool, {"out.txt", "2000", "d", "y"}, 1},
        {onePool, {"out.txt", "6000", "d", "y"}, 1},
        {onePool, {"out.txt", "20000", "d", "y"}, 0},
        {manyFiles, {"out.txt", "1023", "d", "x"}, 0},  // epochs that end at their line count
        {manyFiles, {"out.txt", "1023", "d", "y"}, 0},
        {manyFiles, {"out.txt", "60000", "d", "z"}, 0},
        {largeFiles, {"out.txt", "4000", "d", "x"}, 0},
        {largeFiles, {"out.txt", "4000", "c", "y"}, 0},
        {largeFiles, {"out.txt", "60000", "d", "z"}, 0},
        {missing, {"out.txt", "4000", "d", "x"}, 1},
        {missing, {"out.txt", "60000", "d", "z"}, 1},
        {longer, {"out.txt", "4000", "d", "y"}, 1},
        {shorter, {"out.txt", "4000", "d", "x"}, 1},
    };
    // A shard's scan starts with the window its priming leaves.
    const Case shards[] = {
        {corpus, {"37:90", "in.lst", "out.txt", "4000", "d", "x"}, 0},
        {corpus, {"37:90", "in.lst", "out.txt", "60000", "d", "z"}, 0},
    };
    std::vector<std::pair<const Case*, std::vector<std::string>>> runs;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"in.lst"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        runs.emplace_back(&c, args);
    }
    for (const Case& c : shards) {
        std::vector<std::string> args = {"--shard"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        runs.emplace_back(&c, args);
    }
    for (const auto& [casePointer, args] : runs) {
        const Case& c = *casePointer;
        std::string trace;
        for (const std::string& arg : args) trace += arg + " ";
        SCOPED_TRACE(trace);
        const Outcome one = RunOnce(c.corpus, args, "1");
        EXPECT_EQ(one.exitCode, c.exitCode);
        for (const char* threads : {"3", "16"}) {
            SCOPED_TRACE(threads);
            const Outcome many = RunOnce(c.corpus, args, threads);
            EXPECT_EQ(many.exitCode, one.exitCode);
            EXPECT_TRUE(many.console == one.console)
                << many.console.size() << " vs " << one.console.size();
            EXPECT_EQ(many.errors, one.errors);
            EXPECT_TRUE(many.log == one.log);
            EXPECT_TRUE(many.list == one.list);
            EXPECT_TRUE(many.swap == one.swap) << many.swap.size() << " vs " << one.swap.size();
        }
    }
}

}  // namespace
}  // namespace grav::cli
