#include "memindex/bst_forest.h"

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

// Documented node layout: left link at 0, right link at 4, key at 8.
uint32_t LeftOf(const uint8_t* node) { return LoadLink(node); }
uint32_t RightOf(const uint8_t* node) { return LoadLink(node + 4); }
std::string KeyOf(const uint8_t* node, uint32_t length) {
    return std::string(reinterpret_cast<const char*>(node + 8), length);
}

// Appends the tree's keys in order and returns its height (0 for an empty tree).
uint32_t WalkTree(NodeMap start, uint32_t link, uint32_t length, std::vector<std::string>& keys) {
    if (link == 0) return 0;
    const uint8_t* node = At(start, link);
    const uint32_t leftHeight = WalkTree(start, LeftOf(node), length, keys);
    keys.push_back(KeyOf(node, length));
    const uint32_t rightHeight = WalkTree(start, RightOf(node), length, keys);
    return 1 + std::max(leftHeight, rightHeight);
}

// Attempts a lookup of `phrase` must add: the number of nodes whose key it compares.
uint64_t ExpectedAttempts(ArenaFixture& fixture, const std::string& phrase) {
    NodeMap start = fixture.startOf(phrase);
    uint64_t compared = 0;
    for (uint32_t link = fixture.rootOf(phrase); link != 0;) {
        const uint8_t* node = At(start, link);
        ++compared;
        const int order = std::memcmp(phrase.data(), node + 8, phrase.size());
        if (order == 0) break;
        link = order < 0 ? LeftOf(node) : RightOf(node);
    }
    return compared;
}

using BstForestTest = memtest::ForestTest<BstForest>;

TEST_F(BstForestTest, FirstPhraseBecomesTheRootAndARepeatIsFoundThere) {
    const std::string phrase = "the_cat_sat_on";
    const uint32_t pool = ArenaFixture::poolOf('t', 14);
    EXPECT_TRUE(put(phrase));
    EXPECT_EQ(distinct(), 1u);
    EXPECT_EQ(attempts(), 0u);
    EXPECT_EQ(fixture.usedBytes(pool), 32772u + 22);  // one node of 8 + 14 bytes
    const uint32_t root = fixture.rootOf(phrase);
    ASSERT_EQ(root, 32772u);
    const uint8_t* node = At(fixture.startOf(phrase), root);
    EXPECT_EQ(KeyOf(node, 14), phrase);
    EXPECT_EQ(LeftOf(node), 0u);
    EXPECT_EQ(RightOf(node), 0u);

    EXPECT_FALSE(put(phrase));
    EXPECT_EQ(distinct(), 1u);
    EXPECT_EQ(attempts(), 1u);
    EXPECT_EQ(fixture.usedBytes(pool), 32772u + 22);
}

// Arrivals in key order build a chain: the k-th stored phrase compares with the k - 1 before it.
TEST_F(BstForestTest, OrderedArrivalsBuildAChainAndCostOneAttemptPerLevel) {
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "ascending" : "descending");
        std::vector<std::string> phrases = PhrasesOfOneTree(ascending ? 'c' : 'd', 13, 8);
        if (!ascending) std::reverse(phrases.begin(), phrases.end());
        for (size_t k = 1; k <= phrases.size(); ++k) {
            const uint64_t before = attempts();
            EXPECT_TRUE(put(phrases[k - 1]));
            EXPECT_EQ(attempts() - before, k - 1) << k;
        }
        NodeMap start = fixture.startOf(phrases[0]);
        uint32_t link = fixture.rootOf(phrases[0]);
        for (const std::string& phrase : phrases) {
            ASSERT_NE(link, 0u);
            const uint8_t* node = At(start, link);
            EXPECT_EQ(KeyOf(node, 13), phrase);
            EXPECT_EQ(ascending ? LeftOf(node) : RightOf(node), 0u);
            link = ascending ? RightOf(node) : LeftOf(node);
        }
        EXPECT_EQ(link, 0u);
        const uint64_t before = attempts();
        EXPECT_FALSE(put(phrases.back()));  // the deepest node: found after 8 comparisons
        EXPECT_EQ(attempts() - before, 8u);
    }
}

// Keys of one tree that differ only in their last four bytes are ordered by those bytes, for
// tails that end a load or overlap another. (Two keys differing only in the last letter never
// share a tree: the hash keeps enough of that byte to tell all letters apart.)
TEST_F(BstForestTest, KeysThatDifferOnlyAtTheEndAreOrderedThere) {
    for (const uint32_t length : {12u, 16u, 17u, 24u, 25u, 31u}) {
        SCOPED_TRACE(length);
        auto variant = [length](uint32_t end) {
            std::string phrase = memtest::MakePhrase('f', length, 0);
            for (uint32_t at = length - 1; at >= length - 4; --at, end /= 26)
                phrase[at] = static_cast<char>('a' + end % 26);
            return phrase;
        };
        std::vector<int64_t> endInSlot(8192, -1);
        std::string low;
        std::string high;
        for (uint32_t end = 0; low.empty(); ++end) {
            const std::string phrase = variant(end);
            int64_t& seen = endInSlot[SlotOf(phrase)];
            if (seen < 0) {
                seen = end;
            } else {
                low = variant(static_cast<uint32_t>(seen));
                high = phrase;
            }
        }
        ASSERT_LT(low, high);
        EXPECT_TRUE(put(high));
        EXPECT_TRUE(put(low));
        const uint8_t* root = At(fixture.startOf(high), fixture.rootOf(high));
        EXPECT_EQ(KeyOf(root, length), high);
        ASSERT_NE(LeftOf(root), 0u);
        EXPECT_EQ(RightOf(root), 0u);
        EXPECT_EQ(KeyOf(At(fixture.startOf(low), LeftOf(root)), length), low);
        EXPECT_FALSE(put(low));
        EXPECT_FALSE(put(high));
    }
}

// Phrases that hash alike but differ in length or first letter each start a tree of their own.
TEST_F(BstForestTest, OtherLengthsAndLettersNeverShareATree) {
    const std::string first = memtest::MakePhrase('g', 20, 0);
    const uint32_t slot = SlotOf(first);
    const std::string longer = PhrasesInSlot('g', 21, slot, 1)[0];
    const std::string otherLetter = PhrasesInSlot('h', 20, slot, 1)[0];
    for (const std::string& phrase : {first, longer, otherLetter}) {
        SCOPED_TRACE(phrase);
        EXPECT_TRUE(put(phrase));
        EXPECT_EQ(attempts(), 0u);
        EXPECT_EQ(fixture.rootOf(phrase), 32772u);  // the first node of its own pool
    }
    EXPECT_EQ(distinct(), 3u);
}

// Random phrases crowded into a few trees per pool, with repeats: every answer, every attempt
// count and the final contents agree with a set, and every tree is a search tree whose keys belong
// to its pool and slot.
TEST_F(BstForestTest, AgreesWithASetModelOnRandomPhrases) {
    const std::vector<std::string> vocabulary = memtest::CrowdedVocabulary(7, 300, 2);
    std::mt19937_64 random(11);
    std::set<std::string> model;
    for (int step = 0; step < 6000; ++step) {
        const std::string& phrase = vocabulary[random() % vocabulary.size()];
        const uint64_t expectedAttempts = ExpectedAttempts(fixture, phrase);
        const uint32_t pool = ArenaFixture::poolOf(phrase[0], ArenaFixture::length(phrase));
        const uint64_t usedBefore = fixture.usedBytes(pool);
        const uint64_t before = attempts();
        const bool stored = put(phrase);
        ASSERT_EQ(stored, model.insert(phrase).second) << step << " " << phrase;
        ASSERT_EQ(attempts() - before, expectedAttempts) << step << " " << phrase;
        ASSERT_EQ(fixture.usedBytes(pool) - usedBefore, stored ? 8 + phrase.size() : 0) << step;
    }
    EXPECT_EQ(distinct(), model.size());

    std::set<std::string> found;
    uint32_t tallest = 0;
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint32_t length = pool % 31 + 1;
        const NodeMap start = fixture.arena().nodeMap(pool);
        for (uint32_t slot = 0; slot < 8192; ++slot) {
            std::vector<std::string> keys;
            tallest = std::max(tallest,
                               WalkTree(start, fixture.arena().rootLink(pool, slot), length, keys));
            ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end())) << pool << " " << slot;
            for (const std::string& key : keys) {
                ASSERT_EQ(ArenaFixture::poolOf(key[0], length), pool) << key;
                ASSERT_EQ(SlotOf(key), slot) << key;
                ASSERT_TRUE(found.insert(key).second) << "stored twice: " << key;
            }
        }
        ASSERT_EQ(fixture.arena().rootLink(pool, 8192), 0u) << pool;
    }
    EXPECT_EQ(found, model);
    EXPECT_GE(tallest, 8u);  // the trees were deep enough to exercise the descent
}

}  // namespace
}  // namespace grav
