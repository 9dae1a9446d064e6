#include "output/word_list_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "output/forest_fixture.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"
#include "util/word_list_file.h"

namespace grav {
namespace {

using testing::ForestFixture;
using testing::PoolOf;
using testsupport::ChildResult;
using testsupport::CrLfLines;
using testsupport::RunInChild;

// 31-byte keys of the last pool (z, length 31) that ascend with i.
std::string ChainKey(uint32_t i) {
    std::string key = "z" + std::string(25, 'a');
    for (int digit = 4; digit >= 0; --digit) {
        uint32_t value = i;
        for (int k = 0; k < digit; ++k) value /= 26;
        key += static_cast<char>('a' + value % 26);
    }
    return key;
}

std::string FlushToList(ForestFixture& f) {
    f.flush();
    return f.wordList();
}

void ExpectRecord(const TreeRecord& record, uint64_t nodes, uint64_t height, uint64_t leaves,
                  uint64_t ties) {
    EXPECT_EQ(record.nodes, nodes);
    EXPECT_EQ(record.height, height);
    EXPECT_EQ(record.leaves, leaves);
    EXPECT_EQ(record.ties, ties);
}

TEST(WordListWriterX, EmptyForestGivesAnEmptyListAndKeepsTheStartValues) {
    ForestFixture f(TreeMethod::X);
    EXPECT_EQ(FlushToList(f), "");
    const ForestStats& stats = f.run().forest;
    EXPECT_EQ(stats.trees, 0u);
    EXPECT_EQ(stats.phraseBytes, 0u);
    EXPECT_EQ(stats.totalLeaves, 0u);
    ExpectRecord(stats.largest, 0, 1, 1, 0);
    ExpectRecord(stats.tallest, 1, 0, 1, 0);
    ExpectRecord(stats.leafiest, 1, 1, 0, 0);
    EXPECT_FALSE(stats.tallest.hasTree);
}

// Root P2 with left P1 and right P3, P3 with right P4.
TEST(WordListWriterX, TreeIsWrittenInDescendingOrderAndMeasured) {
    ForestFixture f(TreeMethod::X);
    const char* p1 = "dog_ran_to_aaa";
    const char* p2 = "dog_ran_to_bbb";
    const char* p3 = "dog_ran_to_ccc";
    const char* p4 = "dog_ran_to_ddd";
    for (const char* key : {p2, p1, p3, p4}) f.insertBst(77, key);

    EXPECT_EQ(FlushToList(f), CrLfLines({p4, p3, p2, p1}));
    const ForestStats& stats = f.run().forest;
    EXPECT_EQ(stats.trees, 1u);
    EXPECT_EQ(stats.phraseBytes, 4u * 14);
    EXPECT_EQ(stats.totalLeaves, 2u);
    ExpectRecord(stats.largest, 4, 3, 2, 1);
    ExpectRecord(stats.tallest, 4, 3, 2, 1);
    ExpectRecord(stats.leafiest, 4, 3, 2, 1);
    EXPECT_TRUE(stats.tallest.hasTree);
    EXPECT_EQ(stats.tallest.pool, PoolOf(p1));
    EXPECT_EQ(stats.tallest.slot, 77u);
}

// Five trees in three pools: the walk goes by letter, then length, then slot, and each record
// keeps the first tree that reached its maximum while counting the trees that share it.
TEST(WordListWriterX, WalkOrderAndRecordsKeepTheFirstTreeAndCountTies) {
    ForestFixture f(TreeMethod::X);
    // T1: a, length 14, slot 8,000: ascending chain, 3 nodes, height 3, 1 leaf.
    for (const char* key : {"aaa_bbb_ccc_01", "aaa_bbb_ccc_02", "aaa_bbb_ccc_03"})
        f.insertBst(8000, key);
    // T2: a, length 20, slot 5: balanced, 3 nodes, height 2, 2 leaves.
    for (const char* key : {"aaa_bbb_ccc_ddd_0002", "aaa_bbb_ccc_ddd_0001", "aaa_bbb_ccc_ddd_0003"})
        f.insertBst(5, key);
    // T3: b, length 14, slot 0: descending chain, 3 nodes, height 3, 1 leaf.
    for (const char* key : {"bbb_ccc_ddd_03", "bbb_ccc_ddd_02", "bbb_ccc_ddd_01"})
        f.insertBst(0, key);
    // T4: b, length 14, slot 1: one node.
    f.insertBst(1, "bbb_ccc_ddd_99");
    // T5: z, length 31, slot 8,191 (the last slot of the last pool): balanced, 3 nodes.
    const std::string z1 = std::string(30, 'z') + "a";
    const std::string z2 = std::string(30, 'z') + "b";
    const std::string z3 = std::string(30, 'z') + "c";
    for (const std::string& key : {z2, z1, z3}) f.insertBst(8191, key.c_str());

    EXPECT_EQ(FlushToList(f), CrLfLines({"aaa_bbb_ccc_03", "aaa_bbb_ccc_02", "aaa_bbb_ccc_01",
                                         "aaa_bbb_ccc_ddd_0003", "aaa_bbb_ccc_ddd_0002",
                                         "aaa_bbb_ccc_ddd_0001", "bbb_ccc_ddd_03", "bbb_ccc_ddd_02",
                                         "bbb_ccc_ddd_01", "bbb_ccc_ddd_99", z3, z2, z1}));
    const ForestStats& stats = f.run().forest;
    EXPECT_EQ(stats.trees, 5u);
    EXPECT_EQ(stats.phraseBytes, 3u * 14 + 3 * 20 + 3 * 14 + 14 + 3 * 31);
    EXPECT_EQ(stats.totalLeaves, 1u + 2 + 1 + 1 + 2);
    ExpectRecord(stats.largest, 3, 3, 1, 4);   // T1; T1, T2, T3, T5 have 3 nodes
    ExpectRecord(stats.tallest, 3, 3, 1, 2);   // T1; T1 and T3 have height 3
    ExpectRecord(stats.leafiest, 3, 2, 2, 2);  // T2; T2 and T5 have 2 leaves
    EXPECT_EQ(stats.tallest.pool, PoolOf("aaa_bbb_ccc_01"));
    EXPECT_EQ(stats.tallest.slot, 8000u);
}

// A right chain takes one stack entry per node: 6,144 fit, the 6,145th push ends the run.
TEST(WordListWriterX, RightChainOf6144IsWrittenAndOf6145EndsTheRun) {
    for (const uint32_t nodes : {6144u, 6145u}) {
        SCOPED_TRACE(nodes);
        ForestFixture f(TreeMethod::X);
        f.insertBst(0, "aaa_bbb_ccc_dd");  // a tree walked before the chain
        std::vector<std::string> keys;
        uint32_t previous = 0;
        for (uint32_t i = 0; i < nodes; ++i) {
            keys.push_back(ChainKey(i));
            const uint32_t node = f.bstNode(keys.back().c_str());
            if (previous == 0) {
                f.setRoot(keys.back().c_str(), 3, node);
            } else {
                f.setRight(keys.back().c_str(), previous, node);
            }
            previous = node;
        }
        if (nodes == 6144) {
            std::vector<std::string> expected = {"aaa_bbb_ccc_dd"};
            expected.insert(expected.end(), keys.rbegin(), keys.rend());
            EXPECT_EQ(FlushToList(f), CrLfLines(expected));
            EXPECT_EQ(f.run().forest.tallest.height, 6144u);
            EXPECT_EQ(f.run().forest.tallest.leaves, 1u);
        } else {
            const ChildResult result = RunInChild([&f] { f.flush(); });
            EXPECT_EQ(result.exitCode, 13);
            EXPECT_EQ(
                result.output,
                "Flushing unsorted words ...\n\nGravlinder: Failure! BST simulated stack overflow, too high BST!\n");
            EXPECT_EQ(f.wordList(),
                      CrLfLines({"aaa_bbb_ccc_dd"}));  // the lines written so far stay
        }
    }
}

TEST(WordListWriterX, LeftChainLongerThanTheStackLimitIsWritten) {
    ForestFixture f(TreeMethod::X);
    constexpr uint32_t kNodes = 7000;
    std::vector<std::string> descending;
    uint32_t previous = 0;
    for (uint32_t i = kNodes; i-- > 0;) {
        descending.push_back(ChainKey(i));
        const uint32_t node = f.bstNode(descending.back().c_str());
        if (previous == 0) {
            f.setRoot(descending.back().c_str(), 0, node);
        } else {
            f.setLeft(descending.back().c_str(), previous, node);
        }
        previous = node;
    }
    EXPECT_EQ(FlushToList(f), CrLfLines(descending));
    ExpectRecord(f.run().forest.tallest, kNodes, kNodes, 1, 1);
}

// Root [k3, k6] over the leaves [k1, k2], [k4, k5], [k7]; a second tree whose one-key root keeps a
// stale child2 pointing at a node outside the tree.
TEST(WordListWriterY, ChildrenFromChild2DownComeBeforeTheNodeAndLinksEndCleared) {
    ForestFixture f(TreeMethod::Y);
    const char* k[8] = {nullptr,          "cat_and_dog_01", "cat_and_dog_02", "cat_and_dog_03",
                        "cat_and_dog_04", "cat_and_dog_05", "cat_and_dog_06", "cat_and_dog_07"};
    const uint32_t left = f.btreeNode(k[1], k[2]);
    const uint32_t middle = f.btreeNode(k[4], k[5]);
    const uint32_t right = f.btreeNode(k[7], nullptr);
    const uint32_t root = f.btreeNode(k[3], k[6], left, middle, right);
    f.setRoot(k[1], 40, root);

    const char* m1 = "cat_and_dog_11";
    const char* m2 = "cat_and_dog_12";
    const char* m3 = "cat_and_dog_13";
    const uint32_t stale = f.btreeNode("cat_and_dog_99", nullptr);
    const uint32_t staleRoot =
        f.btreeNode(m2, nullptr, f.btreeNode(m1, nullptr), f.btreeNode(m3, nullptr), stale);
    f.setRoot(m1, 41, staleRoot);

    EXPECT_EQ(FlushToList(f), CrLfLines({k[7], k[4], k[5], k[1], k[2], k[3], k[6], m3, m1, m2}));
    const ForestStats& stats = f.run().forest;
    EXPECT_EQ(stats.trees, 2u);
    EXPECT_EQ(stats.phraseBytes, 10u * 14);
    EXPECT_EQ(stats.totalLeaves, 0u);
    ExpectRecord(stats.tallest, 1, 0, 1, 0);
    const uint32_t pool = PoolOf(k[1]);
    for (const uint32_t node : {left, middle, right, root, staleRoot}) {
        for (const uint32_t field : {kBtChild0, kBtChild1, kBtChild2})
            EXPECT_EQ(PoolArena::loadLink(f.at(pool, node) + field), 0u);
    }
}

// A chain of child0 links takes one stack cell per node: 24,576 fit, the next push ends the run.
TEST(WordListWriterY, ChainAtTheStackLimitIsWrittenAndOneDeeperEndsTheRun) {
    for (const uint32_t depth : {24576u, 24577u}) {
        SCOPED_TRACE(depth);
        ForestFixture f(TreeMethod::Y);
        f.setRoot("aaa_bbb_ccc_dd", 0, f.btreeNode("aaa_bbb_ccc_dd", nullptr));  // walked first
        const char* key = "aaaa_bbbb_cccc_dddd";  // pool a, length 19: room for 33,000 nodes
        uint32_t below = 0;
        for (uint32_t i = 0; i < depth; ++i) below = f.btreeNode(key, nullptr, below);
        f.setRoot(key, 0, below);
        if (depth == 24576) {
            EXPECT_EQ(FlushToList(f).size(), 16 + uint64_t{depth} * 21);
        } else {
            const ChildResult result = RunInChild([&f] { f.flush(); });
            EXPECT_EQ(result.exitCode, 13);
            EXPECT_EQ(
                result.output,
                "Flushing unsorted words ...\n\nGravlinder: Failure! B-tree simulated stack overflow, too high B-tree!\n");
            EXPECT_EQ(f.wordList(), CrLfLines({"aaa_bbb_ccc_dd"}));
        }
    }
}

// OutFile cannot be opened or written when the list is put in place: the run ends with the message
// for OutFile, and the finished list is kept in its staging file in $TMPDIR, named on stderr.
TEST(WordListWriter, FileThatCannotBeCreatedOrWrittenEndsTheRunAndKeepsTheList) {
    for (const TreeMethod method : {TreeMethod::X, TreeMethod::Y}) {
        ForestFixture f(method);
        if (method == TreeMethod::X) {
            f.insertBst(9, "the_cat_sat_on");
        } else {
            f.setRoot("the_cat_sat_on", 9, f.btreeNode("the_cat_sat_on", nullptr));
        }
        const std::string missingDir = f.dir().pathOf("missing/out.txt");
        struct Case {
            std::string outFile;
            std::string message;
            std::string reason;
        };
        const Case cases[] = {
            {missingDir, "Can't create file " + missingDir,
             missingDir + ": No such file or directory"},
            {"/dev/full", "Can't write file /dev/full", "/dev/full: No space left on device"},
        };
        testsupport::ChildStreams streams;
        streams.captureErrors = true;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.outFile);
            f.run().outFilePath = c.outFile.c_str();
            const ChildResult result = RunInChild(
                [&f] {
                    setenv("TMPDIR", f.dir().path().c_str(), 1);
                    f.flush();
                },
                streams);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.output,
                      "Flushing unsorted words ...\nGravlinder: " + c.message + " \n");
            const std::string kept = testsupport::KeptListPath(result.errors);
            EXPECT_EQ(result.errors, "gravlinder: " + c.reason +
                                         "\ngravlinder: the word list is kept in " + kept + "\n");
            EXPECT_EQ(kept.rfind(f.dir().pathOf("."), 0), 0u) << kept;
            EXPECT_EQ(f.dir().read(kept.substr(f.dir().path().size() + 1)),
                      CrLfLines({"the_cat_sat_on"}));
            std::remove(kept.c_str());
        }
    }
}

// Lines that fill the buffer many times over, and one longer than the whole buffer.
TEST(WordListOutput, LinesAcrossBufferBoundariesAndLongerThanTheBufferArriveWhole) {
    testsupport::ScratchDir dir;
    const std::string path = dir.pathOf("lines.txt");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::string expected;
    {
        WordListOutput out(file);
        for (uint32_t i = 0; i < 300000; ++i) {
            const std::string line = ChainKey(i % 11881376).substr(0, 12 + i % 20);
            out.writeLine(line.data(), static_cast<uint32_t>(line.size()));
            expected += line + "\r\n";
            if (i == 150000) {
                const std::string huge(WordListOutput::kBufferBytes + 7, 'q');
                out.writeLine(huge.data(), static_cast<uint32_t>(huge.size()));
                expected += huge + "\r\n";
            }
        }
        EXPECT_TRUE(out.finish());
    }
    std::fclose(file);
    EXPECT_EQ(dir.read("lines.txt"), expected);
}

}  // namespace
}  // namespace grav
