#include "driver/shard_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
#include "scan/scan_test_support.h"
#include "support/scratch_dir.h"

namespace grav {
namespace {

using test::ConsoleCapture;
using testsupport::ScratchDir;

TEST(PlanShards, ConsecutiveFilesOfAboutEqualBytesAndNoShardEmpty) {
    struct Case {
        const char* name;
        std::vector<uint64_t> sizes;
        uint64_t shards;
        std::vector<ShardRange> plan;  // first, end, bytes
    };
    // Worked out by hand from the rule: file i > 0 moves the shard on when its middle byte,
    // (before + size / 2) * n / total, lies in a later shard, or when the files left are no more
    // than the shards to come.
    const Case cases[] = {
        {"even halves", {10, 10, 10, 10}, 2, {{0, 2, 20}, {2, 4, 20}}},
        {"a large first file", {100, 1, 1, 1}, 2, {{0, 1, 100}, {1, 4, 3}}},
        {"more shards than files", {5, 6, 7}, 5, {{0, 1, 5}, {1, 2, 6}, {2, 3, 7}}},
        {"empty files are cut by count", {0, 0, 0, 0}, 2, {{0, 2, 0}, {2, 4, 0}}},
        {"the shard rises by one a file",
         {1000, 1, 1, 1, 1},
         3,
         {{0, 1, 1000}, {1, 2, 1}, {2, 5, 3}}},
        {"one file left for each shard", {1, 1, 1, 100}, 3, {{0, 2, 2}, {2, 3, 1}, {3, 4, 100}}},
        {"one shard", {3, 4}, 1, {{0, 2, 7}}},
        {"an empty list", {}, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ShardRange> plan = PlanShards(c.sizes, c.shards);
        ASSERT_EQ(plan.size(), c.plan.size());
        for (size_t k = 0; k < plan.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(plan[k].first, c.plan[k].first);
            EXPECT_EQ(plan[k].end, c.plan[k].end);
            EXPECT_EQ(plan[k].bytes, c.plan[k].bytes);
        }
    }
}

TEST(PlanShards, SizesBeyond64BitsOfProductStillSplitEvenly) {
    // (before + size / 2) * n overflows 64 bits here; the plan must still be the even one.
    const uint64_t big = uint64_t{1} << 62;
    const std::vector<ShardRange> plan = PlanShards({big, big, big, big}, 4);
    ASSERT_EQ(plan.size(), 4u);
    for (uint64_t k = 0; k < 4; ++k) EXPECT_EQ(plan[k].first, k);
}

TEST(ReadShardOptions, AcceptOnlyDigitsInRange) {
    struct CountCase {
        const char* text;
        bool ok;
        uint64_t shards;
    };
    const CountCase counts[] = {{"1", true, 1},
                                {"16", true, 16},
                                {"1000000", true, 1000000},
                                {"1000001", false, 0},
                                {"0", false, 0},
                                {"", false, 0},
                                {"-2", false, 0},
                                {"2x", false, 0},
                                {" 2", false, 0},
                                {"99999999999999999999999", false, 0}};
    for (const CountCase& c : counts) {
        SCOPED_TRACE(c.text);
        uint64_t shards = 0;
        EXPECT_EQ(ReadShardCount(c.text, shards), c.ok);
        if (c.ok) {
            EXPECT_EQ(shards, c.shards);
        }
    }
    struct RangeCase {
        const char* text;
        bool ok;
        uint64_t first, end;
        bool known;
        uint64_t sizeBytes, digest;
    };
    const RangeCase ranges[] = {
        {"0:1", true, 0, 1, false, 0, 0},
        {"7:12", true, 7, 12, false, 0, 0},
        {"3:3", false, 0, 0, false, 0, 0},
        {"4:3", false, 0, 0, false, 0, 0},
        {"1", false, 0, 0, false, 0, 0},
        {":4", false, 0, 0, false, 0, 0},
        {"1:", false, 0, 0, false, 0, 0},
        {"1:2:3", false, 0, 0, false, 0, 0},  // a size without its digest
        {"a:b", false, 0, 0, false, 0, 0},
        {"1-2", false, 0, 0, false, 0, 0},
        // The list's size and digest as --plan prints them: 16 lowercase hex digits, no more.
        {"0:2:12:129ccf1ba32cc02e", true, 0, 2, true, 12, 0x129ccf1ba32cc02eu},
        {"3:4:0:ffffffffffffffff", true, 3, 4, true, 0, UINT64_MAX},
        {"0:2:12:129ccf1ba32cc02", false, 0, 0, false, 0, 0},    // 15 digits
        {"0:2:12:129ccf1ba32cc02e0", false, 0, 0, false, 0, 0},  // 17 digits
        {"0:2:12:129CCF1BA32CC02E", false, 0, 0, false, 0, 0},   // upper case
        {"0:2::129ccf1ba32cc02e", false, 0, 0, false, 0, 0},     // no size
        {"2:2:12:129ccf1ba32cc02e", false, 0, 0, false, 0, 0},   // an empty range
    };
    for (const RangeCase& c : ranges) {
        SCOPED_TRACE(c.text);
        uint64_t first = 0, end = 0;
        ListIdentity list;
        EXPECT_EQ(ReadShardRange(c.text, first, end, list), c.ok);
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(end, c.end);
            EXPECT_EQ(list.known, c.known);
            EXPECT_EQ(list.sizeBytes, c.sizeBytes);
            EXPECT_EQ(list.digest, c.digest);
        }
    }
}

// Known answers of 64-bit FNV-1a: the first three are the algorithm's published test values, the
// others came from a short script of the formula. A digest carried on over two pieces is the
// digest of the whole.
TEST(DigestBytes, KnownAnswersAndPiecesGiveTheWhole) {
    struct Case {
        const char* bytes;
        uint64_t digest;
    };
    const Case cases[] = {
        {"", 0xcbf29ce484222325u},
        {"a", 0xaf63dc4c8601ec8cu},
        {"foobar", 0x85944171f73967e8u},
        {"a.txt\nb.txt\n", 0x129ccf1ba32cc02eu},
        {"\xff\xff\xff", 0xf998341be47bae14u},  // bytes above 127 are not sign-extended
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const size_t length = std::strlen(c.bytes);
        EXPECT_EQ(DigestBytes(kDigestStart, c.bytes, length), c.digest);
        const uint64_t head = DigestBytes(kDigestStart, c.bytes, length / 2);
        EXPECT_EQ(DigestBytes(head, c.bytes + length / 2, length - length / 2), c.digest);
    }
}

// Every phrase handed over, with the number of the file it ended in.
struct PhraseAndFile {
    RunState* run = nullptr;
    std::vector<std::pair<std::string, uint64_t>> seen;
    uint64_t fileOffset = 0;  // the shard's first file: run.fileCount counts from there

    static void put(void* context, const char* phrase, uint32_t length) {
        PhraseAndFile& self = *static_cast<PhraseAndFile*>(context);
        self.seen.emplace_back(std::string(phrase, length),
                               self.fileOffset + self.run->fileCount - 1);
    }
};

struct ScanOutcome {
    std::vector<std::pair<std::string, uint64_t>> phrases;
    uint64_t phraseCount = 0;
    uint64_t lineCount = 0;
    uint32_t fileCount = 0;
};

// Scans `listPath` whole (shard null) or the files [first, end) after priming.
ScanOutcome ScanList(const std::string& listPath, const ShardRange* shard) {
    auto run = std::make_unique<RunState>();
    struct stat info;
    stat(listPath.c_str(), &info);
    run->fileList = std::fopen(listPath.c_str(), "rb");
    run->fileListSize = static_cast<uint64_t>(info.st_size);
    run->inFilePath = listPath.c_str();
    PhraseAndFile sink;
    sink.run = run.get();
    ConsoleCapture console;
    PhraseScanner scanner(*run, &PhraseAndFile::put, &sink);
    scanner.setConsole(console.file());
    FileListReader reader(*run, scanner);
    reader.setConsole(console.file());
    if (shard == nullptr) {
        reader.run();
    } else {
        sink.fileOffset = shard->first;
        reader.runShard(PlanPriming(*run, shard->first, shard->end));
    }
    std::fclose(run->fileList);
    return {sink.seen, run->phraseCount, run->lineCount, run->fileCount};
}

// Files of 0 to 5 words, so that the window runs through several of them; breaks, overlong
// words, line ends and files that end in a letter, from a seeded generator.
std::vector<std::string> TinyTexts(std::mt19937& random, size_t count) {
    const char* const words[] = {"ab", "cde",   "fgh", "ijkl",  "mnopq",
                                 "rs", "tuvwx", "yz",  "Stone", "river"};
    const std::string overlong(32, 'q');
    std::vector<std::string> texts;
    for (size_t f = 0; f < count; ++f) {
        std::string text;
        const uint64_t wordCount = random() % 6;
        for (uint64_t w = 0; w < wordCount; ++w) {
            const uint64_t pick = random() % 11;
            text += pick == 10 ? overlong : words[pick];
            const uint64_t roll = random() % 12;
            text += roll == 0 ? ". " : roll == 1 ? "\t" : roll == 2 ? "\n" : roll == 3 ? "'" : " ";
        }
        if (random() % 3 == 0 && !text.empty()) text.pop_back();  // ends in a letter
        texts.push_back(text);
    }
    return texts;
}

TEST(PlanPriming, EveryShardCountsExactlyThePhrasesThatEndInItsFiles) {
    std::mt19937 random(20240611);
    for (int corpus = 0; corpus < 12; ++corpus) {
        SCOPED_TRACE(corpus);
        ScratchDir dir;
        const std::vector<std::string> texts = TinyTexts(random, 9);
        std::string list;
        for (size_t f = 0; f < texts.size(); ++f) {
            const std::string name = "t" + std::to_string(f) + ".txt";
            dir.write(name, texts[f]);
            list += dir.pathOf(name) + (f % 3 == 0 ? "\r\n" : "\n") + (f == 4 ? "\n" : "");
        }
        list.pop_back();  // the last name without its LF
        const std::string listPath = dir.write("in.lst", list);
        const ScanOutcome whole = ScanList(listPath, nullptr);
        for (uint64_t first = 0; first < texts.size(); ++first) {
            for (uint64_t end = first + 1; end <= texts.size(); ++end) {
                SCOPED_TRACE(std::to_string(first) + ":" + std::to_string(end));
                const ShardRange shard{first, end, 0};
                const ScanOutcome part = ScanList(listPath, &shard);
                std::vector<std::pair<std::string, uint64_t>> expected;
                for (const auto& p : whole.phrases)
                    if (p.second >= first && p.second < end) expected.push_back(p);
                EXPECT_EQ(part.phrases, expected);
                EXPECT_EQ(part.phraseCount, expected.size());
                EXPECT_EQ(part.fileCount, end - first);
                uint64_t lineFeeds = 0;
                for (uint64_t f = first; f < end; ++f)
                    for (const char c : texts[f]) lineFeeds += c == '\n';
                EXPECT_EQ(part.lineCount, lineFeeds);
            }
        }
    }
}

TEST(PlanPriming, ReadsBackOnlyAsFarAsTheWindowNeeds) {
    // A break in the file before the shard stops the walk there; files before it are never
    // opened, so a name that does not exist there is no failure.
    ScratchDir dir;
    dir.write("b.txt", "one two three.\nfour five");
    dir.write("c.txt", "six");
    dir.write("d.txt", "seven eight nine ten");
    const std::string listPath =
        dir.write("in.lst", dir.pathOf("missing.txt") + "\n" + dir.pathOf("b.txt") + "\n" +
                                dir.pathOf("c.txt") + "\n" + dir.pathOf("d.txt") + "\n");
    auto run = std::make_unique<RunState>();
    run->fileList = std::fopen(listPath.c_str(), "rb");
    struct stat info;
    stat(listPath.c_str(), &info);
    run->fileListSize = static_cast<uint64_t>(info.st_size);
    const ShardScan scan = PlanPriming(*run, 3, 4);
    // c.txt has one word, so two more are wanted: "four five" at the end of b.txt, from the
    // first letter of "four" on.
    EXPECT_EQ(scan.primeFirst, 1u);
    EXPECT_EQ(scan.primeFrom, 15u);
    EXPECT_EQ(scan.first, 3u);
    EXPECT_EQ(scan.end, 4u);
    EXPECT_EQ(std::ftell(run->fileList), 0);  // the list stands at its start again
    std::fclose(run->fileList);

    struct Case {
        const char* name;
        uint64_t first;
        uint64_t primeFirst;
        uint64_t primeFrom;
    };
    const Case cases[] = {
        {"the list's first file needs no priming", 0, 0, 0},
        {"a break before three words", 2, 1, 14},  // b.txt: "four five" after the full stop
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* list = std::fopen(listPath.c_str(), "rb");
        RunState other;
        other.fileList = list;
        other.fileListSize = static_cast<uint64_t>(info.st_size);
        const ShardScan s = PlanPriming(other, c.first, 4);
        EXPECT_EQ(s.primeFirst, c.primeFirst);
        EXPECT_EQ(s.primeFrom, c.primeFrom);
        std::fclose(list);
    }
}

}  // namespace
}  // namespace grav
