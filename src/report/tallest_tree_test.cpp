/*
 * Builds small method X trees in a fixture, flushes them and compares the drawing appended to the
 * log with the expected text, character by character. Dump joins these steps: the flush must come
 * first because it fills the statistics from which the drawing takes its tree. The cases cover an
 * empty forest, four tree shapes, and the choice between two trees of equal height.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "output/forest_fixture.h"
#include "output/word_list_writer.h"
#include "report/run_log.h"

namespace grav {
namespace {

using testing::ForestFixture;

// Has to match the text in writeTallestTree exactly, since whole blocks are compared.
const std::string kLegend =
    "Legend:\n"
    "At left side of the word - '[' means no left successor\n"
    "At left side of the word - ']' means left successor exists\n"
    "At right side of the word - ']' means no right successor\n"
    "At right side of the word - '[' means right successor exists\n";

const std::string kHeading =
    "A(not always THE) Binary-Search-Tree with the longest path(height, PEAK, number of levels):\n";

// Flushes the forest (which finds the tallest tree), draws it, and returns what the drawing
// appended to the log.
std::string Dump(ForestFixture& f) {
    f.flush();
    // Measured after the flush, so that anything logged up to then stays out of the returned
    // block.
    const size_t before = f.log().size();
    RunLog::writeTallestTree(f.run().log, f.run().forest, f.arena(), f.bstForest());
    return f.log().substr(before);
}

TEST(TallestTree, EmptyForestWritesOnlyTheSummaryOfTheStartValues) {
    ForestFixture f(TreeMethod::X);
    ::testing::internal::CaptureStdout();
    const std::string block = Dump(f);
    ::testing::internal::GetCapturedStdout();
    // No tree exists, so the heading and the node lines are skipped. The summary still prints the
    // record's start values, which are height 0 but one node and one leaf.
    EXPECT_EQ(block,
              "Above Binary-Search-Tree with MaxPEAK = 0 has NODEs = 1 and LEAFs = 1\n" + kLegend);
}

TEST(TallestTree, NodesAreIndentedByDepthWithRightSubtreesAboveAndMarks) {
    struct Case {
        const char* name;
        std::vector<const char*> inserted;  // in this order, into one tree
        std::string nodeLines;
        const char* summary;
    };
    // In the first case ddd goes right of ccc, which is right of the root bbb. It is at depth 3,
    // so it gets three spaces and the top line; aaa and ddd have no successors and make the 2
    // leaves.
    const Case cases[] = {
        {"four nodes: P2 over P1 and P3, P3 over P4",
         {"dog_ran_to_bbb", "dog_ran_to_aaa", "dog_ran_to_ccc", "dog_ran_to_ddd"},
         "   [dog_ran_to_ddd]\n"
         "  [dog_ran_to_ccc[\n"
         " ]dog_ran_to_bbb[ ROOT\n"
         "  [dog_ran_to_aaa]\n",
         "MaxPEAK = 3 has NODEs = 4 and LEAFs = 2"},
        {"one node",
         {"the_cat_sat_on"},
         " [the_cat_sat_on] ROOT\n",
         "MaxPEAK = 1 has NODEs = 1 and LEAFs = 1"},
        {"right chain: deepest first, root last",
         {"the_cat_sat_o1", "the_cat_sat_o2", "the_cat_sat_o3"},
         "   [the_cat_sat_o3]\n"
         "  [the_cat_sat_o2[\n"
         " [the_cat_sat_o1[ ROOT\n",
         "MaxPEAK = 3 has NODEs = 3 and LEAFs = 1"},
        {"left chain: root first, one space deeper each",
         {"the_cat_sat_o3", "the_cat_sat_o2", "the_cat_sat_o1"},
         " ]the_cat_sat_o3] ROOT\n"
         "  ]the_cat_sat_o2]\n"
         "   [the_cat_sat_o1]\n",
         "MaxPEAK = 3 has NODEs = 3 and LEAFs = 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh forest for each case keeps an earlier, taller tree from being drawn again.
        ForestFixture f(TreeMethod::X);
        // One slot for all keys puts them into a single tree, whose shape depends only on the
        // insertion order.
        for (const char* key : c.inserted) f.insertBst(4321, key);
        ::testing::internal::CaptureStdout();
        const std::string block = Dump(f);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(block, kHeading + c.nodeLines + "Above Binary-Search-Tree with " + c.summary +
                             "\n" + kLegend);
    }
}

// Two trees of height 2: the one in the lower pool is drawn, though it sits in a higher slot and
// the other one was built first.
TEST(TallestTree, FirstTreeOfTheGreatestHeightInWalkOrderIsDrawn) {
    // All keys have 14 characters, so the pools differ by the first letter and not by the length.
    // The tree in slot 0 has three nodes and the expected one has two, so the summary also shows
    // which was chosen.
    ForestFixture f(TreeMethod::X);
    for (const char* key : {"bbb_ccc_ddd_02", "bbb_ccc_ddd_01", "bbb_ccc_ddd_03"})
        f.insertBst(0, key);
    for (const char* key : {"aaa_bbb_ccc_02", "aaa_bbb_ccc_01"}) f.insertBst(8000, key);
    f.insertBst(8001, "aaa_bbb_ccc_09");
    ::testing::internal::CaptureStdout();
    const std::string block = Dump(f);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(block, kHeading +
                         " ]aaa_bbb_ccc_02] ROOT\n"
                         "  [aaa_bbb_ccc_01]\n"
                         "Above Binary-Search-Tree with MaxPEAK = 2 has NODEs = 2 and LEAFs = 1\n" +
                         kLegend);
    // The single node in slot 8001 has height 1 and must not count as a tie.
    EXPECT_EQ(f.run().forest.tallest.ties, 2u);
}

}  // namespace
}  // namespace grav
