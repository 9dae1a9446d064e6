#include "memindex/btree3_forest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "memindex/memindex_test_support.h"
#include "support/text_lines.h"
#include "util/fatal.h"

namespace grav {
namespace {

using memtest::ArenaFixture;
using memtest::At;
using memtest::ExpectExitCapturing;
using memtest::FailureOutput;
using memtest::LoadLink;
using memtest::PhrasesInSlot;
using memtest::PhrasesOfOneTree;
using memtest::SlotOf;
using testsupport::SplitLines;

// Documented node layout: child0, child1, child2 at 0, 4, 8; key1 at 12; key2 at 12 + L.
uint32_t ChildOf(const uint8_t* node, int branch) { return LoadLink(node + 4 * branch); }
std::string Key1Of(const uint8_t* node, uint32_t length) {
    return std::string(reinterpret_cast<const char*>(node + 12), length);
}
bool HasKey2(const uint8_t* node, uint32_t length) { return node[12 + length] != 0; }
std::string Key2Of(const uint8_t* node, uint32_t length) {
    return std::string(reinterpret_cast<const char*>(node + 12 + length), length);
}

// The tree as text: "(k1 [k2] children...)", each key shown as its 1-based rank in `sorted`.
std::string Shape(NodeMap start, uint32_t link, uint32_t length,
                  const std::vector<std::string>& sorted) {
    const uint8_t* node = At(start, link);
    auto rank = [&](const std::string& key) {
        return std::to_string(std::lower_bound(sorted.begin(), sorted.end(), key) - sorted.begin() +
                              1);
    };
    const bool full = HasKey2(node, length);
    std::string text = "(" + rank(Key1Of(node, length));
    if (full) text += " " + rank(Key2Of(node, length));
    if (ChildOf(node, 0) != 0) {
        for (int branch = 0; branch <= (full ? 2 : 1); ++branch)
            text += " " + Shape(start, ChildOf(node, branch), length, sorted);
    }
    return text + ")";
}

// Walks a tree in order (child0, key1, child1, key2, child2, the last two only with key2),
// appending its keys and checking the node rules; all leaves must lie at one depth.
struct TreeCheck {
    std::vector<std::string> keys;
    int leafDepth = -1;
    std::string problem;
};
void CheckTree(NodeMap start, uint32_t link, uint32_t length, int depth, TreeCheck& check) {
    const uint8_t* node = At(start, link);
    const bool full = HasKey2(node, length);
    if (node[12] == 0) check.problem = "empty key1";
    if (full && Key1Of(node, length) >= Key2Of(node, length)) check.problem = "key1 >= key2";
    if (ChildOf(node, 0) == 0) {
        if (ChildOf(node, 1) != 0 || ChildOf(node, 2) != 0) check.problem = "leaf with links";
        if (check.leafDepth == -1) check.leafDepth = depth;
        if (check.leafDepth != depth) check.problem = "leaves at different depths";
        check.keys.push_back(Key1Of(node, length));
        if (full) check.keys.push_back(Key2Of(node, length));
        return;
    }
    if (ChildOf(node, 1) == 0 || (full && ChildOf(node, 2) == 0)) check.problem = "missing child";
    CheckTree(start, ChildOf(node, 0), length, depth + 1, check);
    check.keys.push_back(Key1Of(node, length));
    CheckTree(start, ChildOf(node, 1), length, depth + 1, check);
    if (full) {
        check.keys.push_back(Key2Of(node, length));
        CheckTree(start, ChildOf(node, 2), length, depth + 1, check);
    }
}

// Attempts a lookup must add: the key comparisons of the search, minus one; none for an empty slot.
uint64_t ExpectedAttempts(ArenaFixture& fixture, const std::string& phrase) {
    NodeMap start = fixture.startOf(phrase);
    const uint32_t length = ArenaFixture::length(phrase);
    uint64_t compared = 0;
    for (uint32_t link = fixture.rootOf(phrase); link != 0;) {
        const uint8_t* node = At(start, link);
        ++compared;
        const int first = std::memcmp(phrase.data(), node + 12, length);
        if (first == 0) break;
        int branch = 0;
        if (first > 0) {
            branch = 1;
            if (HasKey2(node, length)) {
                ++compared;
                const int second = std::memcmp(phrase.data(), node + 12 + length, length);
                if (second == 0) break;
                if (second > 0) branch = 2;
            }
        }
        link = ChildOf(node, branch);
    }
    return compared == 0 ? 0 : compared - 1;
}

using Btree3ForestTest = memtest::ForestTest<Btree3Forest>;

// Insertion sequences (ranks of ascending keys of one tree) with the tree they must build, the
// nodes they allocate and the attempts they add; the attempts were counted by hand.
TEST(Btree3Forest, InsertionSequencesBuildTheExpectedTrees) {
    struct Case {
        const char* name;
        std::vector<int> ranks;
        const char* shape;
        uint32_t nodes;
        uint64_t attempts;
        int staleRank;  // key1 of the node that the root's child0 keeps as a stale child2; 0 none
    };
    const Case cases[] = {
        {"one phrase makes a one-key root", {1}, "(1)", 1, 0, 0},
        {"a greater second phrase fills key2", {1, 2}, "(1 2)", 1, 0, 0},
        {"a smaller second phrase moves key1 to key2", {2, 1}, "(1 2)", 1, 0, 0},
        {"leaf split, phrase below both keys", {2, 3, 1}, "(2 (1) (3))", 3, 0, 0},
        {"leaf split, phrase between the keys", {1, 3, 2}, "(2 (1) (3))", 3, 1, 0},
        {"leaf split, phrase above both keys", {1, 2, 3}, "(2 (1) (3))", 3, 1, 0},
        {"parent takes the key from child1", {1, 2, 3, 4, 5}, "(2 4 (1) (3) (5))", 4, 4, 0},
        {"parent takes the key from child0", {7, 6, 5, 4, 3}, "(4 6 (3) (5) (7))", 4, 2, 0},
        {"parent split from child2", {1, 2, 3, 4, 5, 6, 7}, "(4 (2 (1) (3)) (6 (5) (7)))", 7, 9, 5},
        {"parent split from child0", {7, 6, 5, 4, 3, 2, 1}, "(4 (2 (1) (3)) (6 (5) (7)))", 7, 4, 7},
        {"parent split from child1", {1, 2, 6, 7, 8, 4, 5}, "(5 (2 (1) (4)) (7 (6) (8)))", 7, 9, 8},
    };
    const std::vector<std::string> keys = PhrasesOfOneTree('b', 14, 8);
    const uint32_t pool = ArenaFixture::poolOf('b', 14);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArenaFixture fixture(1023);
        Btree3Forest forest(fixture.run().index, fixture.arena());
        for (const int rank : c.ranks)
            EXPECT_TRUE(forest.findOrPut(keys[static_cast<size_t>(rank - 1)].c_str(), 14));
        NodeMap start = fixture.startOf(keys[0]);
        const uint32_t root = fixture.rootOf(keys[0]);
        ASSERT_NE(root, 0u);
        EXPECT_EQ(Shape(start, root, 14, keys), c.shape);
        EXPECT_EQ(fixture.usedBytes(pool), 32772u + c.nodes * 40);  // nodes of 12 + 2 x 14 bytes
        EXPECT_EQ(fixture.run().index.attemptCount, c.attempts);
        EXPECT_EQ(fixture.run().index.distinctCount, c.ranks.size());
        if (c.staleRank != 0) {
            const uint8_t* left = At(start, ChildOf(At(start, root), 0));
            EXPECT_FALSE(HasKey2(left, 14));
            ASSERT_NE(ChildOf(left, 2), 0u);
            EXPECT_EQ(Key1Of(At(start, ChildOf(left, 2)), 14),
                      keys[static_cast<size_t>(c.staleRank - 1)]);
        }
        for (const int rank : c.ranks)
            EXPECT_FALSE(forest.findOrPut(keys[static_cast<size_t>(rank - 1)].c_str(), 14));
        EXPECT_EQ(fixture.usedBytes(pool), 32772u + c.nodes * 40);  // lookups allocate nothing
    }
}

// The root splits into the old node (smallest key), then the sibling, then the new root.
TEST_F(Btree3ForestTest, RootSplitAllocatesTheSiblingBeforeTheNewRoot) {
    const std::vector<std::string> keys = PhrasesOfOneTree('c', 12, 3);
    for (const std::string& key : keys) put(key);
    NodeMap start = fixture.startOf(keys[0]);
    const uint32_t root = fixture.rootOf(keys[0]);
    EXPECT_EQ(root, 32772u + 2 * 36);
    EXPECT_EQ(ChildOf(At(start, root), 0), 32772u);
    EXPECT_EQ(ChildOf(At(start, root), 1), 32772u + 36);
    EXPECT_EQ(ChildOf(At(start, root), 2), 0u);
}

TEST_F(Btree3ForestTest, FindingTheRootKeysCostsZeroAndOneAttempts) {
    const std::vector<std::string> keys = PhrasesOfOneTree('d', 18, 2);
    put(keys[0]);
    put(keys[1]);
    ASSERT_EQ(attempts(), 0u);
    EXPECT_FALSE(put(keys[0]));
    EXPECT_EQ(attempts(), 0u);
    EXPECT_FALSE(put(keys[1]));
    EXPECT_EQ(attempts(), 1u);
    EXPECT_EQ(distinct(), 2u);
}

// After a parent split from child2, the left half {4} keeps child2 -> {10}. A phrase between 4 and
// 8 must go to child1 {6}, not to the stale link.
TEST_F(Btree3ForestTest, StaleChild2IsNeverFollowed) {
    const std::vector<std::string> keys = PhrasesOfOneTree('e', 15, 14);
    for (int rank = 2; rank <= 14; rank += 2) put(keys[static_cast<size_t>(rank - 1)]);
    NodeMap start = fixture.startOf(keys[0]);
    ASSERT_EQ(Shape(start, fixture.rootOf(keys[0]), 15, keys), "(8 (4 (2) (6)) (12 (10) (14)))");
    const uint64_t before = attempts();
    EXPECT_TRUE(put(keys[4]));
    EXPECT_EQ(attempts() - before, 2u);  // root, {4}, {6}: three comparisons
    EXPECT_EQ(Shape(start, fixture.rootOf(keys[0]), 15, keys), "(8 (4 (2) (5 6)) (12 (10) (14)))");
}

// A chain of one-key nodes linked through child0, each greater than the phrase, makes the
// recording descent push one pair per node: 12,288 pairs fit, the 12,289th ends the run.
TEST(Btree3ForestPathStack, HoldsTwelveThousandTwoHundredEightyEightPairs) {
    const std::string phrase = "aaaaaaaaaaaa";
    const char* greater = "azzzzzzzzzzz";
    for (const uint32_t chainNodes : {12288u, 12289u}) {
        SCOPED_TRACE(chainNodes);
        ArenaFixture fixture(1023);
        PoolArena& arena = fixture.arena();
        const uint32_t pool = ArenaFixture::poolOf('a', 12);
        NodeMap start = fixture.startOf(phrase);
        uint32_t below = 0;
        uint32_t deepest = 0;
        for (uint32_t k = 0; k < chainNodes; ++k) {
            const uint32_t link = arena.allocateNode(pool, 12, 36);
            if (k == 0) deepest = link;
            std::memcpy(At(start, link) + 12, greater, 12);
            std::memcpy(At(start, link), &below, 4);
            below = link;
        }
        arena.setRootLink(pool, SlotOf(phrase), below);
        Btree3Forest forest(fixture.run().index, arena);
        if (chainNodes == 12288) {
            EXPECT_TRUE(forest.findOrPut(phrase.c_str(), 12));
            EXPECT_EQ(fixture.run().index.attemptCount, 12287u);
            EXPECT_EQ(Key1Of(At(start, deepest), 12), phrase);
            EXPECT_EQ(Key2Of(At(start, deepest), 12), greater);
        } else {
            const FailureOutput out = ExpectExitCapturing(
                fixture.run(), kExitStackLimit, [&] { forest.findOrPut(phrase.c_str(), 12); });
            EXPECT_EQ(out.console,
                      "\nGravlinder: Failure! 'B-tree order 3' simulated stack overflow!\n");
            EXPECT_EQ(out.log, "");
        }
    }
}

// The path is noted while the search descends, but only a new phrase needs it: a phrase found
// below more nodes than the stack holds pairs for is found as before, without ending the run.
TEST(Btree3ForestPathStack, AFoundPhraseNeedsNoRoomOnTheStack) {
    const std::string phrase = "aaaaaaaaaaaa";
    const char* greater = "azzzzzzzzzzz";
    ArenaFixture fixture(1023);
    PoolArena& arena = fixture.arena();
    const uint32_t pool = ArenaFixture::poolOf('a', 12);
    NodeMap start = fixture.startOf(phrase);
    uint32_t below = 0;
    constexpr uint32_t kChainNodes = kPathPairLimit + 2;  // the last one holds the phrase
    for (uint32_t k = 0; k < kChainNodes; ++k) {
        const uint32_t link = arena.allocateNode(pool, 12, 36);
        std::memcpy(At(start, link) + 12, k == 0 ? phrase.c_str() : greater, 12);
        std::memcpy(At(start, link), &below, 4);
        below = link;
    }
    arena.setRootLink(pool, SlotOf(phrase), below);
    Btree3Forest forest(fixture.run().index, arena);
    EXPECT_FALSE(forest.findOrPut(phrase.c_str(), 12));
    EXPECT_EQ(fixture.run().index.attemptCount, kChainNodes - 1);
    EXPECT_EQ(fixture.run().index.distinctCount, 0u);
}

// Random phrases crowded into a few trees per pool, with repeats: every answer, every attempt
// count, the memory used and the final contents agree with a set, and every tree keeps the
// order-3 rules with all leaves at one depth.
TEST_F(Btree3ForestTest, AgreesWithASetModelOnRandomPhrases) {
    const std::vector<std::string> vocabulary = memtest::CrowdedVocabulary(5, 300, 2);
    std::mt19937_64 random(3);
    std::set<std::string> model;
    for (int step = 0; step < 6000; ++step) {
        const std::string& phrase = vocabulary[random() % vocabulary.size()];
        const uint32_t pool = ArenaFixture::poolOf(phrase[0], ArenaFixture::length(phrase));
        const uint64_t usedBefore = fixture.usedBytes(pool);
        const uint64_t expectedAttempts = ExpectedAttempts(fixture, phrase);
        const uint64_t before = attempts();
        const bool stored = put(phrase);
        ASSERT_EQ(stored, model.insert(phrase).second) << step << " " << phrase;
        ASSERT_EQ(attempts() - before, expectedAttempts) << step << " " << phrase;
        if (!stored) {
            ASSERT_EQ(fixture.usedBytes(pool), usedBefore) << step;
        }
    }
    EXPECT_EQ(distinct(), model.size());

    std::set<std::string> found;
    int deepestLeaf = 0;
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint32_t length = pool % 31 + 1;
        const NodeMap start = fixture.arena().nodeMap(pool);
        for (uint32_t slot = 0; slot < 8192; ++slot) {
            const uint32_t root = fixture.arena().rootLink(pool, slot);
            if (root == 0) continue;
            TreeCheck check;
            CheckTree(start, root, length, 1, check);
            ASSERT_EQ(check.problem, "") << pool << " " << slot;
            ASSERT_TRUE(std::is_sorted(check.keys.begin(), check.keys.end()))
                << pool << " " << slot;
            deepestLeaf = std::max(deepestLeaf, check.leafDepth);
            for (const std::string& key : check.keys) {
                ASSERT_EQ(ArenaFixture::poolOf(key[0], length), pool) << key;
                ASSERT_EQ(SlotOf(key), slot) << key;
                ASSERT_TRUE(found.insert(key).second) << "stored twice: " << key;
            }
        }
        ASSERT_EQ(fixture.arena().rootLink(pool, 8192), 0u) << pool;
    }
    EXPECT_EQ(found, model);
    EXPECT_GE(deepestLeaf, 4);  // the trees were deep enough for splits of inner nodes
}

}  // namespace
}  // namespace grav
