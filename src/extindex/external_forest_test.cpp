#include "extindex/external_forest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "extindex/swap_test_support.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"
#include "util/fatal.h"
#include "util/gathered_writer.h"
#include "util/word_list_file.h"

namespace grav {
namespace {

using testing::Key;
using testing::LoadOffset;
using testing::MakePhrase;
using testing::Phrase;
using testing::ReadFileRange;
using testing::ReadWholeFile;
using testsupport::SplitCrLfLines;
using testsupport::WorkingScratchDir;

constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// A node decoded from the bytes on disk.
struct Node {
    uint64_t child[3];
    std::string key1;
    std::string key2;  // empty when absent
};

Node ReadNode(const std::string& file, uint64_t at) {
    Node node;
    for (int i = 0; i < 3; ++i) node.child[i] = LoadOffset(file, at + 8 * static_cast<uint64_t>(i));
    node.key1 = std::string(file.c_str() + at + 24);
    node.key2 = std::string(file.c_str() + at + 56);
    return node;
}

std::string Label(const std::string& key) { return key.substr(key.size() - 2); }

// "(k1 k2 child0 child1 child2)" with labels for keys; a one-key node shows child0 and child1
// only, since its child2 carries no meaning.
std::string Shape(const std::string& file, uint64_t at) {
    const Node node = ReadNode(file, at);
    std::string text = "(" + Label(node.key1);
    if (!node.key2.empty()) text += " " + Label(node.key2);
    const int children = node.key2.empty() ? 2 : 3;
    for (int i = 0; i < children; ++i)
        if (node.child[i] != 0) text += " " + Shape(file, node.child[i]);
    return text + ")";
}

// Keys in the order the flush writes them: child2's subtree, child1's, child0's, key1, key2.
void PostOrder(const std::string& file, uint64_t at, std::vector<std::string>& out) {
    const Node node = ReadNode(file, at);
    for (int i = node.key2.empty() ? 1 : 2; i >= 0; --i)
        if (node.child[i] != 0) PostOrder(file, node.child[i], out);
    out.push_back(node.key1);
    if (!node.key2.empty()) out.push_back(node.key2);
}

// Checks the B-tree rules below `at`: keys within (low, high), key1 < key2, children exactly as
// the key count asks, every leaf at one depth. Returns the number of keys.
size_t CheckBtree(const std::string& file, uint64_t at, const std::string* low,
                  const std::string* high, int depth, int& leafDepth) {
    const Node node = ReadNode(file, at);
    EXPECT_GE(node.key1.size(), 12u);
    if (low != nullptr) {
        EXPECT_LT(*low, node.key1);
    }
    const std::string& last = node.key2.empty() ? node.key1 : node.key2;
    if (high != nullptr) {
        EXPECT_LT(last, *high);
    }
    if (!node.key2.empty()) {
        EXPECT_LT(node.key1, node.key2);
    }
    size_t keys = node.key2.empty() ? 1 : 2;
    const int children = node.key2.empty() ? 2 : 3;
    if (node.child[0] == 0) {
        for (int i = 1; i < children; ++i) EXPECT_EQ(node.child[i], 0u);
        if (leafDepth < 0) leafDepth = depth;
        EXPECT_EQ(depth, leafDepth);
        return keys;
    }
    const std::string* bounds[4] = {low, &node.key1, node.key2.empty() ? high : &node.key2, high};
    for (int i = 0; i < children; ++i) {
        EXPECT_NE(node.child[i], 0u);
        if (node.child[i] != 0)
            keys += CheckBtree(file, node.child[i], bounds[i], bounds[i + 1], depth + 1, leafDepth);
    }
    return keys;
}

// A forest opened in a scratch directory with its own log, and what the tests do with it.
class Forest : public testing::OpenForest {
  public:
    using OpenForest::OpenForest;

    ExternalForest& operator*() { return *forest_; }
    ExternalForest* operator->() { return forest_.get(); }

    bool put(uint32_t slot, const std::string& text, char filler = '#') {
        const Phrase phrase = MakePhrase(text, filler);
        return forest_->findOrPutInSlot(slot, phrase.bytes, phrase.length);
    }

    // The word list the walk writes, one entry per line.
    std::vector<std::string> walk() {
        std::FILE* out = std::fopen("walk.txt", "wb+");
        {
            WordListOutput lines(out);
            run().forest.trees += forest_->writeWordList(lines);
        }
        std::fclose(out);
        return SplitCrLfLines(ReadWholeFile("walk.txt"));
    }
};

std::string SwapBytes() { return ReadWholeFile(kSwapFileName); }

void AgreeWithSetModel(Forest& forest);

TEST(Hash27, SlotsOfKnownPhrases) {
    struct Case {
        const char* phrase;
        uint32_t slot;
    };
    const Case cases[] = {
        {"the_cat_sat_on", 7211983},                    // one group of 8, tail of 4 and 2
        {"in_the_end_of_the", 19106498},                // two groups, tail of 1
        {"of_the_united_states", 89846364},             // two groups, tail of 4
        {"exploration_of_the_northwestern", 49464361},  // longest: three groups, tail of 4, 2, 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phrase);
        EXPECT_EQ(Hash27(c.phrase, static_cast<uint32_t>(std::strlen(c.phrase))), c.slot);
    }
}

TEST(RootTableStart, NextBoundaryStrictlyAboveAndInsideTheBlock) {
    const uintptr_t starts[] = {0x10000, 0x10001, 0x1003F, 0x10040 - 1};
    for (const uintptr_t start : starts) {
        const uintptr_t table = RootTableStart(start);
        EXPECT_EQ(table % 64, 0u);
        EXPECT_GT(table, start);
        EXPECT_LE(table - start, 64u);
        EXPECT_LE(table + kRootSlotCount * 8, start + kRootBlockBytes);
    }
    EXPECT_EQ(RootTableStart(0x10000), 0x10040u);  // already aligned: 64 bytes in
}

// The log's heading is the report's to write; the forest leaves the log alone.
TEST(ExternalForest, OpenBuildsEmptyForestAndLeavesTheLogAlone) {
    WorkingScratchDir dir;
    Forest forest;
    EXPECT_EQ(forest.log(), "");
    const std::string bytes = SwapBytes();
    ASSERT_EQ(bytes.size(), 1047566u);
    EXPECT_EQ(bytes.substr(0, 14), std::string("GRAVLINDERISH\x1A", 14));
    EXPECT_EQ(bytes.find_first_not_of('\0', 14), std::string::npos);
    EXPECT_EQ(forest->swapFile().nextFree(), 14u);
    EXPECT_EQ(forest->root(0), 0u);
    EXPECT_EQ(forest->root(kRootSlotCount - 1), 0u);
}

// The root table cannot be had: the run ends before the swap file exists.
TEST(ExternalForest, RootTableDeniedEndsTheRun) {
    WorkingScratchDir dir;
    EXPECT_EXIT(
        {
            // Room for what the process holds now and a little more, not for 1 GiB more.
            uint64_t pages = 0;
            std::FILE* statm = std::fopen("/proc/self/statm", "r");
            if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::exit(3);
            struct rlimit limit;
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = pages * 4096 + (uint64_t{256} << 20);
            setrlimit(RLIMIT_AS, &limit);
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the message, on stdout, is matched below
            IndexCounters counters;
            ExternalForest forest(counters);
            forest.open(1023);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "\nGravlinder: Needed memory allocation denied!\n\n");
    EXPECT_NE(access(kSwapFileName, F_OK), 0);
}

// The first phrase of a tree writes its bytes and one NUL only; a repeat, even with other bytes
// behind its NUL, changes nothing and costs no attempt when alone in its tree.
TEST(ExternalForest, FirstPhraseOpensTreeAndRepeatChangesNothing) {
    WorkingScratchDir dir;
    Forest forest;
    const Phrase phrase = MakePhrase("the_cat_sat_on", 'q');
    EXPECT_TRUE(forest->findOrPut(phrase.bytes, phrase.length));
    EXPECT_EQ(forest->root(7211983), 14u);
    EXPECT_EQ(forest.run().index.distinctCount, 1u);
    EXPECT_EQ(forest.run().index.attemptCount, 0u);
    const std::string before = SwapBytes();
    EXPECT_EQ(before.substr(14, 88),
              std::string(24, '\0') + "the_cat_sat_on" + std::string(50, '\0'));

    const Phrase again = MakePhrase("the_cat_sat_on", 'z');
    EXPECT_FALSE(forest->findOrPut(again.bytes, again.length));
    EXPECT_EQ(forest.run().index.distinctCount, 1u);
    EXPECT_EQ(forest.run().index.attemptCount, 0u);
    EXPECT_EQ(SwapBytes(), before);
    EXPECT_EQ(forest->swapFile().nextFree(), 102u);
}

// Three phrases of one tree stored as P2, P3, P1: the full root splits at position 0, the right
// node is allocated before the new root, and key fields are 32-byte copies of their buffers.
// The walk writes P3, P1, P2 and leaves every child field 0 with the keys untouched.
TEST(ExternalForest, ThreePhraseTreeBytesAndWalkOrder) {
    WorkingScratchDir dir;
    Forest forest;
    const Phrase p1 = MakePhrase("alpha_beta_gamma_delta", 'x');
    const Phrase p2 = MakePhrase("beta_gamma_delta_epsilon", 'y');
    const Phrase p3 = MakePhrase("gamma_delta_epsilon", 'z');
    const uint32_t slot = 77;
    EXPECT_TRUE(forest->findOrPutInSlot(slot, p2.bytes, p2.length));
    EXPECT_TRUE(forest->findOrPutInSlot(slot, p3.bytes, p3.length));
    EXPECT_TRUE(forest->findOrPutInSlot(slot, p1.bytes, p1.length));
    EXPECT_EQ(forest.run().index.distinctCount, 3u);
    EXPECT_EQ(forest.run().index.attemptCount, 0u);
    EXPECT_EQ(forest->root(slot), 190u);

    auto offset = [](uint64_t value) {
        return std::string(reinterpret_cast<const char*>(&value), 8);
    };
    const std::string buffer1(p1.bytes, 32);
    const std::string buffer3(p3.bytes, 32);
    const std::string firstKey = std::string("beta_gamma_delta_epsilon") + std::string(8, '\0');
    // Old node: P1 in key1, key2 emptied (its first byte only), the rest of P3's copy behind it.
    const std::string oldNode = std::string(24, '\0') + buffer1 + '\0' + buffer3.substr(1);
    const std::string rightNode = std::string(24, '\0') + buffer3 + std::string(32, '\0');
    const std::string rootNode =
        offset(14) + offset(102) + offset(0) + firstKey + std::string(32, '\0');
    const std::string before = SwapBytes();
    EXPECT_EQ(before.substr(14, 88), oldNode);
    EXPECT_EQ(before.substr(102, 88), rightNode);
    EXPECT_EQ(before.substr(190, 88), rootNode);
    EXPECT_EQ(before.find_first_not_of('\0', 278), std::string::npos);

    EXPECT_EQ(forest.walk(),
              (std::vector<std::string>{"gamma_delta_epsilon", "alpha_beta_gamma_delta",
                                        "beta_gamma_delta_epsilon"}));
    EXPECT_EQ(forest.run().forest.trees, 1u);
    std::string after = before;
    after.replace(190, 24, std::string(24, '\0'));
    EXPECT_EQ(SwapBytes(), after);
}

// Every split row, each in a tree of its own slot. `newNodes` is how many nodes the last
// insertion allocated, bottom-up, the new root last.
TEST(ExternalForest, SplitRows) {
    struct Case {
        const char* name;
        std::vector<int> labels;  // inserted in this order; the last one is the row under test
        const char* shape;
        uint32_t newNodes;
    };
    const std::vector<int> twoKeyRoot = {20, 40, 10, 30,
                                         50, 5,  35, 55};  // (20 40 (05 10) (30 35) (50 55))
    auto then = [&](int label) {
        std::vector<int> labels = twoKeyRoot;
        labels.push_back(label);
        return labels;
    };
    const Case cases[] = {
        {"leaf pos 0", {20, 40, 10}, "(20 (10) (40))", 2},
        {"leaf pos 1", {10, 40, 20}, "(20 (10) (40))", 2},
        {"leaf pos 2", {10, 20, 40}, "(20 (10) (40))", 2},
        {"one-key leaf pos 0", {20, 10}, "(10 20)", 0},
        {"one-key leaf pos 1", {10, 20}, "(10 20)", 0},
        {"one-key parent pos 0", {20, 40, 10, 5, 7}, "(07 20 (05) (10) (40))", 1},
        {"one-key parent pos 1", {20, 40, 10, 30, 50}, "(20 40 (10) (30) (50))", 1},
        {"parent pos 0", then(7), "(20 (07 (05) (10)) (40 (30 35) (50 55)))", 3},
        {"parent pos 1", then(32), "(32 (20 (05 10) (30)) (40 (35) (50 55)))", 3},
        {"parent pos 2", then(57), "(40 (20 (05 10) (30 35)) (55 (50) (57)))", 3},
    };
    WorkingScratchDir dir;
    Forest forest;
    uint32_t slot = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++slot;
        for (size_t i = 0; i + 1 < c.labels.size(); ++i)
            ASSERT_TRUE(forest.put(slot, Key(c.labels[i])));
        const uint64_t oldRoot = forest->root(slot);
        const uint64_t staleChild2 = LoadOffset(SwapBytes(), oldRoot + 16);
        const uint64_t before = forest->swapFile().nextFree();
        ASSERT_TRUE(forest.put(slot, Key(c.labels.back())));
        EXPECT_EQ(forest->swapFile().nextFree(), before + 88 * c.newNodes);
        const std::string bytes = SwapBytes();
        EXPECT_EQ(Shape(bytes, forest->root(slot)), c.shape);
        if (c.newNodes >= 2) {
            EXPECT_EQ(forest->root(slot),
                      before + 88 * (c.newNodes - 1));  // the new root comes last
            EXPECT_EQ(LoadOffset(bytes, forest->root(slot)),
                      oldRoot);  // the old root is its child0
        }
        if (c.newNodes == 3) {
            EXPECT_EQ(LoadOffset(bytes, oldRoot + 16), staleChild2);  // kept, meaningless
        }
    }
    // The stale child2 fields are not followed: each tree writes each of its phrases once.
    const std::vector<std::string> lines = forest.walk();
    ASSERT_EQ(lines.size(), forest.run().index.distinctCount);
    size_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::multiset<std::string> expected;
        for (const int label : c.labels) expected.insert(Key(label));
        const std::multiset<std::string> written(
            lines.begin() + static_cast<std::ptrdiff_t>(next),
            lines.begin() + static_cast<std::ptrdiff_t>(next + c.labels.size()));
        EXPECT_EQ(written, expected);
        next += c.labels.size();
    }
}

// A lookup adds the key comparisons it made less one.
TEST(ExternalForest, AttemptCounts) {
    WorkingScratchDir dir;
    Forest forest;
    const uint32_t slot = 5;
    for (const int label : {20, 40, 10, 30, 50})
        forest.put(slot, Key(label));  // (20 40 (10) (30) (50))
    struct Case {
        int label;
        uint64_t attempts;
        bool stored;
    };
    const Case cases[] = {
        {20, 0, false},  // key1 of the root
        {40, 1, false},  // key2 of the root
        {10, 1, false},  // root key1, then the leaf's key1
        {30, 2, false},  // root key1 and key2, leaf key1
        {50, 2, false},
        {45, 2, true},  // not found: root key1 and key2, leaf key1 (50); stored beside 50
        {55, 3, true},  // root key1 and key2, leaf key1 (45) and key2 (50)
        {5, 2, true},   // 55 split the root: three levels of key1 comparisons
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const uint64_t before = forest.run().index.attemptCount;
        const uint64_t distinct = forest.run().index.distinctCount;
        EXPECT_EQ(forest.put(slot, Key(c.label)), c.stored);
        EXPECT_EQ(forest.run().index.attemptCount - before, c.attempts);
        EXPECT_EQ(forest.run().index.distinctCount - distinct, c.stored ? 1u : 0u);
    }
}

// Key order is NUL-terminated byte order: a prefix first, '_' before every letter, bytes after
// the NUL ignored. Three keys stored as k2, k3, k1 come out of the walk as k3, k1, k2.
TEST(ExternalForest, KeyOrder) {
    struct Case {
        const char* name;
        const char* keys[3];  // ascending
    };
    const Case cases[] = {
        {"prefix sorts first", {"abcd_efgh_ij_k", "abcd_efgh_ij_ka", "abcd_efgh_ij_kb"}},
        {"underscore before letters", {"abcd_efgh_i_jk", "abcd_efgh_ia_jk", "abcd_efgh_z_jk"}},
        {"last byte differs", {"abcd_efgh_ij_a", "abcd_efgh_ij_b", "abcd_efgh_ij_z"}},
        {"first byte differs", {"zbcd_efgh_ij_k", "zzcd_efgh_ij_k", "zzzd_efgh_ij_k"}},
        {"longest keys",
         {"abcdefgh_abcdefgh_abcdefgh_abc", "abcdefgh_abcdefgh_abcdefgh_abcd",
          "abcdefgh_abcdefgh_abcdefgh_abd"}},
    };
    WorkingScratchDir dir;
    Forest forest;
    uint32_t slot = 0;
    for (const Case& c : cases) {
        forest.put(slot, c.keys[1], 'z');
        forest.put(slot, c.keys[2], '\x7f');
        forest.put(slot, c.keys[0], 'a');
        EXPECT_FALSE(forest.put(slot, c.keys[0], '_'));
        slot += 1000;
    }
    const std::vector<std::string> lines = forest.walk();
    ASSERT_EQ(lines.size(), 3 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(lines[3 * i], cases[i].keys[2]);
        EXPECT_EQ(lines[3 * i + 1], cases[i].keys[0]);
        EXPECT_EQ(lines[3 * i + 2], cases[i].keys[1]);
    }
}

// Random phrases, many repeats, forced into a few deep trees, against a std::set: the same
// stored/found answers and counts, valid B-trees, and a walk that writes each phrase once in
// post-order and dismantles every link while leaving the keys. Both forms of the root table
// build the same file byte for byte and write the same word list.
TEST(ExternalForest, AgreesWithSetModel) {
    std::string swapOf[2];
    std::string wordListOf[2];
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide roots" : "narrow roots");
        WorkingScratchDir dir;
        Forest forest(1023, SwapAccess::kMapped, SpaceClaim::kAllocate, wide);
        EXPECT_EQ(forest->narrowRoots(), !wide);
        AgreeWithSetModel(forest);
        swapOf[wide] = SwapBytes();
        wordListOf[wide] = ReadWholeFile("walk.txt");
    }
    EXPECT_EQ(swapOf[0], swapOf[1]);
    EXPECT_EQ(wordListOf[0], wordListOf[1]);
    EXPECT_GT(wordListOf[0].size(), 65536u);  // more than one buffer of lines
}

void AgreeWithSetModel(Forest& forest) {
    std::mt19937 random(12345);
    const uint32_t slots[] = {0, 3, 1 << 20, (1 << 27) - 1};
    std::set<std::string> model[4];
    auto randomPhrase = [&]() {
        std::string text;
        for (int word = 0; word < 4; ++word) {
            if (word != 0) text += '_';
            const int letters = 1 + static_cast<int>(random() % 5);
            for (int i = 0; i < letters; ++i) text += static_cast<char>('a' + random() % 4);
        }
        while (text.size() < 12) text += 'a';
        return text;
    };
    std::vector<std::string> seen;
    for (int i = 0; i < 6000; ++i) {
        const size_t tree = random() % 4;
        const bool repeat = !seen.empty() && random() % 3 == 0;
        const std::string text = repeat ? seen[random() % seen.size()] : randomPhrase();
        seen.push_back(text);
        const bool isNew = model[tree].insert(text).second;
        ASSERT_EQ(forest.put(slots[tree], text, static_cast<char>('a' + random() % 26)), isNew)
            << text;
        if (::testing::Test::HasFatalFailure()) return;
    }
    size_t total = 0;
    std::vector<std::string> expected;
    const std::string bytes = SwapBytes();
    for (size_t tree = 0; tree < 4; ++tree) {
        SCOPED_TRACE(tree);
        int leafDepth = -1;
        EXPECT_EQ(CheckBtree(bytes, forest->root(slots[tree]), nullptr, nullptr, 0, leafDepth),
                  model[tree].size());
        EXPECT_GE(leafDepth, 4);
        PostOrder(bytes, forest->root(slots[tree]), expected);
        total += model[tree].size();
    }
    EXPECT_EQ(forest.run().index.distinctCount, total);

    EXPECT_EQ(forest.walk(), expected);
    EXPECT_EQ(forest.run().forest.trees, 4u);
    const std::string after = SwapBytes();
    ASSERT_EQ(after.size(), bytes.size());
    for (uint64_t node = 14; node < forest->swapFile().nextFree(); node += 88) {
        EXPECT_EQ(after.substr(node, 24), std::string(24, '\0')) << node;
        EXPECT_EQ(after.substr(node + 24, 64), bytes.substr(node + 24, 64)) << node;
    }
}

// A chain of nodes linked through child0 stands for a tree taller than any real one: a descent
// may hold 12,288 path entries and a walk 24,576; one more ends the run with exit code 13.
TEST(ExternalForest, StackLimits) {
    WorkingScratchDir dir;
    Forest forest(5600);
    SwapFile& file = forest->swapFile();
    const std::string high = "zzzz_zzzz_zzzz";
    // Hangs `nodes` more nodes below `last`; returns the lowest.
    auto extend = [&](uint64_t last, uint32_t nodes) {
        for (uint32_t i = 0; i < nodes; ++i) {
            const uint64_t node = file.allocateNode();
            file.writeAt(node + kKey1, high.c_str(), static_cast<uint32_t>(high.size() + 1));
            file.writeOffset(last + kChild0, node);
            last = node;
        }
        return last;
    };
    auto chain = [&](uint32_t slot, uint32_t nodes) {
        forest.put(slot, high);
        return extend(forest->root(slot), nodes - 1);
    };
    const uint64_t bottom = chain(0, 12288);
    chain(1, 12289);
    EXPECT_EXIT(forest.put(1, "aaaa_aaaa_aaaa"), ::testing::ExitedWithCode(13), "");
    EXPECT_TRUE(forest.put(0, "aaaa_aaaa_aaaa"));  // 12,288 entries: stored in the bottom node

    extend(bottom, 12288);  // slot 0 is now a path of 24,576 nodes
    chain(3, 24577);
    EXPECT_EXIT(
        {
            std::FILE* out = std::fopen("walk.txt", "wb");
            WordListOutput lines(out);
            // As the run's word list does on this ending: the staged lines reach the stream,
            // which exit() flushes.
            SetEndingHook([](int) { HandOverActiveWordList(); });
            forest->writeWordList(lines);
        },
        ::testing::ExitedWithCode(13), "");
    // Slots 0 and 1 were written in full before slot 3 overflowed.
    EXPECT_EQ(SplitCrLfLines(ReadWholeFile("walk.txt")).size(), (12288u + 1 + 12288) + 12289);
}

// Trees in the first and last slots, on both sides of range ends, deep ones with split nodes
// (stale child2 fields) and a few thousand scattered ones: the same forest every time.
void FillForRanges(Forest& forest) {
    std::mt19937 random(777);
    auto phrase = [&](uint32_t i) {
        return "range_phrase_" + std::to_string(i) + "_" + std::to_string(random() % 100000);
    };
    const uint32_t edges[] = {0, 1, 63, 64, 127, (1u << 20) - 1, 1u << 20, (1u << 27) - 1};
    uint32_t i = 0;
    for (const uint32_t slot : edges) {
        for (uint32_t k = 0; k < 1 + slot % 300; ++k) forest.put(slot, phrase(i++));
    }
    for (uint32_t k = 0; k < 3000; ++k) {
        const uint32_t slot = 256 + static_cast<uint32_t>(random() % ((1u << 27) - 512));
        forest.put(slot, phrase(i++));
    }
}

// The walk cut into ranges is the whole walk: each range's measure is the bytes its walk writes
// (changing no byte of the swap file), and the ranges' lines, gathered through a small buffer and
// written one after the other, are writeWordList's list, with the same swap file and the same
// count of trees, in both forms of the root table. Ranges of 64 slots, an empty one among them,
// and long ones.
TEST(ExternalForest, RangeWalksAddUpToTheWholeWalk) {
    const uint64_t ends[] = {
        64, 128, 192, 1u << 20, (1u << 20) + 64, 1u << 26, kRootSlotCount - 64, kRootSlotCount};
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide roots" : "narrow roots");
        std::string wholeList;
        std::string wholeSwap;
        uint32_t wholeTrees = 0;
        {
            WorkingScratchDir dir;
            Forest forest(1023, SwapAccess::kMapped, SpaceClaim::kAllocate, wide);
            FillForRanges(forest);
            forest.walk();
            wholeList = ReadWholeFile("walk.txt");
            wholeSwap = SwapBytes();
            wholeTrees = forest.run().forest.trees;
        }
        WorkingScratchDir dir;
        Forest forest(1023, SwapAccess::kMapped, SpaceClaim::kAllocate, wide);
        FillForRanges(forest);
        for (uint32_t slot = 128; slot < 192; ++slot) ASSERT_EQ(forest->root(slot), 0u);
        const int fd = open("ranges.txt", O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        auto scratch = std::make_unique<ExternalForest::WalkScratch>();
        std::vector<char> buffer(100);  // a few lines: many writes within a range
        uint64_t first = 0;
        uint64_t offset = 0;
        uint32_t trees = 0;
        for (const uint64_t end : ends) {
            SCOPED_TRACE(end);
            const std::string before = SwapBytes();
            const ExternalForest::RangeMeasure measure = forest->measureRange(first, end, *scratch);
            EXPECT_FALSE(measure.tooHigh);
            EXPECT_TRUE(SwapBytes() == before);
            GatheredWriter lines(fd, offset, buffer.data(), buffer.size());
            trees += forest->writeRange(first, end, lines, scratch->stack);
            EXPECT_EQ(lines.flush(), 0);
            EXPECT_EQ(lines.writtenEnd() - offset, measure.lineBytes);
            if (end == 192) {
                EXPECT_EQ(measure.lineBytes, 0u);
            }
            offset = lines.writtenEnd();
            first = end;
        }
        close(fd);
        EXPECT_TRUE(ReadWholeFile("ranges.txt") == wholeList);
        EXPECT_TRUE(SwapBytes() == wholeSwap);
        EXPECT_EQ(trees, wholeTrees);
        EXPECT_GT(wholeTrees, 3000u);
    }
}

// A tree with a path of 24,576 nodes is measured whole; one of 24,577 is too high for the walk,
// and its range's measure counts the trees before it only. Measuring changes nothing.
TEST(ExternalForest, MeasureFindsTheTreeTooHighForTheWalk) {
    WorkingScratchDir dir;
    Forest forest(5600);
    SwapFile& file = forest->swapFile();
    const std::string high = "zzzz_zzzz_zzzz";  // 16 bytes a line
    auto chain = [&](uint32_t slot, uint32_t nodes) {
        forest.put(slot, high);
        uint64_t last = forest->root(slot);
        for (uint32_t i = 1; i < nodes; ++i) {
            const uint64_t node = file.allocateNode();
            file.writeAt(node + kKey1, high.c_str(), static_cast<uint32_t>(high.size() + 1));
            file.writeOffset(last + kChild0, node);
            last = node;
        }
    };
    forest.put(0, "aaaa_bbbb_cccc");
    chain(64, 24576);
    forest.put(128, "qqqq_rrrr_ssss");
    chain(130, 24577);
    forest.put(140, "yyyy_yyyy_yyyy");
    const std::string built = SwapBytes();
    struct Case {
        uint64_t first;
        uint64_t lineBytes;
        bool tooHigh;
    };
    const Case cases[] = {{0, 16, false}, {64, 24576 * 16, false}, {128, 16, true}};
    auto scratch = std::make_unique<ExternalForest::WalkScratch>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        const ExternalForest::RangeMeasure measure =
            forest->measureRange(c.first, c.first + 64, *scratch);
        EXPECT_EQ(measure.lineBytes, c.lineBytes);
        EXPECT_EQ(measure.tooHigh, c.tooHigh);
    }
    EXPECT_TRUE(SwapBytes() == built);
}

// Nodes beyond 4 GiB (a sparse file, nextFree placed past 2^32 where node 48,806,447 starts):
// root slots, child fields and accesses carry the full 64-bit offsets, through every way of
// access and both root tables.
TEST(ExternalForest, OffsetsBeyondFourGiB) {
    const SwapAccess ways[] = {SwapAccess::kMapped, SwapAccess::kPositioned, SwapAccess::kStream};
    for (const SwapAccess access : ways) {
        for (const bool wide : {false, true}) {
            SCOPED_TRACE(static_cast<int>(access) * 10 + wide);
            WorkingScratchDir dir;
            const int32_t kb = static_cast<int32_t>(kFourGiB / 1024 + 1024);
            Forest forest(kb, access, SpaceClaim::kSparse, wide);
            const uint64_t far = 14 + 88 * uint64_t{48806447};
            ASSERT_GT(far, kFourGiB);
            forest->swapFile().advanceNextFree(far);
            for (const int label : {20, 40, 10}) forest.put(123, Key(label));
            forest->swapFile().flush();
            EXPECT_EQ(forest->root(123), far + 176);
            std::string root = ReadFileRange(kSwapFileName, far + 176, 88);
            EXPECT_EQ(LoadOffset(root, 0), far);
            EXPECT_EQ(LoadOffset(root, 8), far + 88);
            EXPECT_EQ(std::string(root.c_str() + 24), Key(20));
            EXPECT_EQ(std::string(ReadFileRange(kSwapFileName, far + 24, 32).c_str()), Key(10));
            EXPECT_FALSE(forest.put(123, Key(40)));
            EXPECT_EQ(forest.walk(), (std::vector<std::string>{Key(40), Key(10), Key(20)}));
            forest->swapFile().flush();
            root = ReadFileRange(kSwapFileName, far + 176, 88);
            EXPECT_EQ(LoadOffset(root, 0), 0u);
            EXPECT_EQ(LoadOffset(root, 8), 0u);
            EXPECT_EQ(testing::FileSize(kSwapFileName), kFourGiB + 1024 * 1024 + 14);
        }
    }
}

// The root table keeps 32-bit node numbers while every node of the file has one below 2^32: up to
// 14 + 88 x (2^32 - 1) bytes, that is BufferSize 369,098,751; from one KB more the slots hold
// 64-bit offsets. On sparse files of such sizes the last node that fits comes back from its slot
// exactly and is walked: number 4,294,967,284 in the largest narrow table, and beyond 2^32 in a
// wide one. Asking for one node more ends the run as a full file.
TEST(ExternalForest, RootTableFormFollowsTheFileSize) {
    struct Case {
        int32_t kb;
        bool narrow;
        uint64_t nodesThatFit;  // k >= 0 with 88 x (k + 1) < kb x 1024
    };
    const Case cases[] = {{1023, true, 11903},
                          {369098751, true, 4294967284},
                          {369098752, false, 4294967295},
                          {400000000, false, 4654545454}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kb);
        WorkingScratchDir dir;
        Forest forest(c.kb, SwapAccess::kMapped, SpaceClaim::kSparse);
        EXPECT_EQ(forest->narrowRoots(), c.narrow);
        SwapFile& file = forest->swapFile();
        const uint64_t lastNode = 14 + 88 * (c.nodesThatFit - 1);
        file.advanceNextFree(lastNode);
        EXPECT_TRUE(forest.put(kRootSlotCount - 1, Key(1)));
        EXPECT_EQ(forest->root(kRootSlotCount - 1), lastNode);
        EXPECT_FALSE(forest.put(kRootSlotCount - 1, Key(1)));
        EXPECT_EXIT(forest.put(0, Key(2)), ::testing::ExitedWithCode(1), "");
        EXPECT_EQ(forest.walk(), std::vector<std::string>{Key(1)});
    }
}

// The walk writes each key up to its NUL, whatever follows the NUL in the field, at every length
// a phrase can have; a field with no NUL in its first 31 bytes gives those 31 bytes.
TEST(ExternalForest, WalkWritesKeysUpToTheirNul) {
    WorkingScratchDir dir;
    Forest forest;
    std::vector<std::string> expected;
    for (uint32_t length = 12; length <= 31; ++length) {
        std::string text;
        for (uint32_t i = 0; i < length; ++i)
            text += static_cast<char>('a' + (i * 7 + length) % 26);
        forest.put(100 + length, text, static_cast<char>(0x80 + length));  // junk after the NUL
        expected.push_back(text);
    }
    SwapFile& file = forest->swapFile();
    const uint64_t node = file.allocateNode();
    const std::string noNul(32, 'q');
    file.writeAt(node + kKey1, noNul.data(), 32);
    file.writeAt(node + kKey2, noNul.data(), 32);
    // Hang the node in as the root of slot 200 through an ordinary store, then restore its keys.
    forest.put(200, Key(0));
    ASSERT_EQ(forest->root(200), node + 88);
    file.writeOffset(node + 88 + kChild0, node);
    expected.push_back(std::string(31, 'q'));
    expected.push_back(std::string(31, 'q'));
    expected.push_back(Key(0));
    EXPECT_EQ(forest.walk(), expected);
}

}  // namespace
}  // namespace grav
