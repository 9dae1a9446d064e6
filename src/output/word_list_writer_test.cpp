#include "output/word_list_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "extindex/swap_test_support.h"
#include "output/forest_fixture.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"
#include "util/word_list_file.h"
#include "util/work_team.h"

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

// ---- Method Z: one thread and a team ------------------------------------------------------

// What a method Z flush left behind: how it ended, its console and stderr (the scratch names cut
// out), the word list (OutFile, or the list kept in $TMPDIR), the swap file.
struct ExternalFlush {
    int exitCode = -1;
    std::string output;
    std::string errors;
    std::string list;
    std::string swap;
};

using BuildTrees = std::function<void(ExternalForest&)>;

// `text` with the scratch directory's path and the staging file's random name cut out.
std::string WithoutScratchNames(std::string text, const std::string& dir) {
    for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at))
        text.replace(at, dir.size(), "DIR");
    const std::string mark = ".gravlinder.";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
        text.replace(at + mark.size(), 6, "XXXXXX");
    return text;
}

// Opens a forest in a fresh working directory, lets `build` shape its trees and flushes them in a
// child process as the run does: on `threads` threads (1: no team), the list put in place as
// `outFile`, the forest closed, and "trees N" printed after that. `access` kMapped lets the swap
// file's bytes reach it under a file size limit (`fileSizeLimit`, 0 for none), which stands in
// for a full disk.
ExternalFlush FlushExternalOnce(const BuildTrees& build, uint32_t threads, int32_t bufferSizeKb,
                                const char* outFile = "out.txt",
                                SwapAccess access = SwapAccess::kMemory, rlim_t fileSizeLimit = 0) {
    testsupport::WorkingScratchDir dir;
    RunState run;
    ExternalForest forest(run.index, access);
    forest.open(bufferSizeKb);
    build(forest);
    testsupport::ChildStreams streams;
    streams.captureErrors = true;
    const ChildResult child = RunInChild(
        [&] {
            setenv("TMPDIR", dir.path().c_str(), 1);
            if (fileSizeLimit != 0) testing::LimitFileSize(fileSizeLimit);
            std::unique_ptr<WorkTeam> team;
            if (threads > 1) team = std::make_unique<WorkTeam>(threads);
            OutFile list(outFile);
            WordListWriter::flushExternal(list, forest, run.forest, team.get());
            list.commit();
            forest.close();
            std::printf("trees %u\n", run.forest.trees);
        },
        streams);
    ExternalFlush flush;
    flush.exitCode = child.exitCode;
    flush.output = child.output;
    flush.errors = WithoutScratchNames(child.errors, dir.path());
    const std::string kept = testsupport::KeptListPath(child.errors);
    flush.list = kept.empty() ? dir.read("out.txt") : testing::ReadWholeFile(kept.c_str());
    flush.swap = dir.read(kSwapFileName);
    return flush;
}

// The flush on a team of `threads` leaves what it leaves on one thread, byte for byte.
void ExpectOneThreadFlush(const ExternalFlush& one, const ExternalFlush& many) {
    EXPECT_EQ(many.exitCode, one.exitCode);
    EXPECT_EQ(many.output, one.output);
    EXPECT_EQ(many.errors, one.errors);
    EXPECT_TRUE(many.list == one.list) << many.list.size() << " vs " << one.list.size();
    EXPECT_TRUE(many.swap == one.swap);
}

std::string ZPhrase(uint32_t i) { return "phrase_number_" + std::to_string(i); }

void Put(ExternalForest& forest, uint64_t slot, const std::string& text) {
    const testing::Phrase phrase = testing::MakePhrase(text);
    forest.findOrPutInSlot(static_cast<uint32_t>(slot), phrase.bytes, phrase.length);
}

// Forests whose trees lie in few pieces of slots or in most, at the pieces' ends, and in one tree
// whose lines fill a gather block more than once: the list, the dismantled swap file and the
// count of trees are the one thread's on teams of several sizes. The dense forest's list holds
// each stored phrase once.
TEST(ExternalFlushSideBySide, TeamsLeaveTheOneThreadListSwapFileAndTrees) {
    struct Case {
        const char* name;
        int32_t bufferSizeKb;
        BuildTrees build;
        uint64_t phrases;
    };
    auto sparse = [](ExternalForest& forest) {
        const uint64_t slots[] = {0, kPieceSlots - 1, kPieceSlots, 5 * kPieceSlots + 17,
                                  kRootSlotCount - 1};
        uint32_t i = 0;
        for (const uint64_t slot : slots) {
            for (uint32_t k = 0; k < 1 + slot % 40; ++k) Put(forest, slot, ZPhrase(i++));
        }
    };
    auto dense = [](ExternalForest& forest) {
        std::mt19937 random(99);
        for (uint32_t i = 0; i < 20000; ++i) Put(forest, random() % kRootSlotCount, ZPhrase(i));
        for (uint32_t i = 20000; i < 80000; ++i) Put(forest, 77 * kPieceSlots + 3, ZPhrase(i));
    };
    const Case cases[] = {
        {"no tree", 1023, [](ExternalForest&) {}, 0},
        {"trees in a few pieces", 1023, sparse, 0},
        {"trees in most pieces, one of 60,000 phrases", 8000, dense, 80000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExternalFlush one = FlushExternalOnce(c.build, 1, c.bufferSizeKb);
        EXPECT_EQ(one.exitCode, testsupport::kCallReturned);
        EXPECT_EQ(one.output.rfind("Flushing UNsorted words ...\ntrees ", 0), 0u) << one.output;
        if (c.phrases != 0) {
            const std::vector<std::string> lines = testsupport::SplitCrLfLines(one.list);
            EXPECT_EQ(lines.size(), c.phrases);
            EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), c.phrases);
        }
        for (const uint32_t threads : {3u, 8u}) {
            SCOPED_TRACE(threads);
            ExpectOneThreadFlush(one, FlushExternalOnce(c.build, threads, c.bufferSizeKb));
        }
    }
}

// A tree too high for the walk's stack (a child0 chain of 24,577 nodes, which no insertion makes)
// in a middle piece, with trees before it in its piece and earlier ones, and after it: the run
// ends there with exit code 13 and the one thread's message, the lines of the trees before it
// become OutFile, and the trees after it keep their links, as on one thread.
TEST(ExternalFlushSideBySide, TreeTooHighEndsTheRunAsOnOneThread) {
    const uint64_t tall = 3 * kPieceSlots + 5;
    const uint64_t later = 9 * kPieceSlots;
    uint64_t laterRoot = 0;
    const BuildTrees build = [&](ExternalForest& forest) {
        Put(forest, 2, "first_tree_phrase");
        Put(forest, tall - 4, "same_piece_before");
        Put(forest, tall, "zzzz_zzzz_zzzz");
        SwapFile& file = forest.swapFile();
        uint64_t last = forest.root(static_cast<uint32_t>(tall));
        for (uint32_t i = 1; i < 24577; ++i) {
            const uint64_t node = file.allocateNode();
            file.writeAt(node + kKey1, "zzzz_zzzz_zzzz", 15);
            file.writeOffset(last + kChild0, node);
            last = node;
        }
        Put(forest, tall + 4, "same_piece_after");
        for (const char* text : {"later_tree_bbbb", "later_tree_aaaa", "later_tree_cccc"})
            Put(forest, later, text);
        laterRoot = forest.root(static_cast<uint32_t>(later));
    };
    const ExternalFlush one = FlushExternalOnce(build, 1, 5600);
    EXPECT_EQ(one.exitCode, 13);
    EXPECT_EQ(one.output,
              "Flushing UNsorted words ...\n\nGravlinder: Failure! B-tree simulated stack "
              "overflow, too high B-tree!\n");
    EXPECT_EQ(one.list, CrLfLines({"first_tree_phrase", "same_piece_before"}));
    ASSERT_GT(one.swap.size(), laterRoot + 16);
    EXPECT_NE(testing::LoadOffset(one.swap, laterRoot + kChild0), 0u);
    ExpectOneThreadFlush(one, FlushExternalOnce(build, 4, 5600));
}

// Writes that fail while the list is staged (a file size limit stands in for a full disk) end
// the run with the message for OutFile, exit code 1 and no list, after the walk has dismantled
// every tree; an OutFile that refuses the finished list (/dev/full) keeps it in $TMPDIR. Both as
// on one thread.
TEST(ExternalFlushSideBySide, FailedWritesEndTheRunAsOnOneThread) {
    const BuildTrees build = [](ExternalForest& forest) {
        std::mt19937 random(5);
        for (uint32_t i = 0; i < 4000; ++i) Put(forest, random() % kRootSlotCount, ZPhrase(i));
        for (uint32_t i = 4000; i < 4300; ++i) Put(forest, 12345, ZPhrase(i));
    };
    struct Case {
        const char* outFile;
        SwapAccess access;
        rlim_t fileSizeLimit;
        const char* output;
    };
    const Case cases[] = {
        {"out.txt", SwapAccess::kMapped, 16384,
         "Flushing UNsorted words ...\nGravlinder: Can't write file out.txt \n"},
        {"/dev/full", SwapAccess::kMemory, 0,
         "Flushing UNsorted words ...\nGravlinder: Can't write file /dev/full \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outFile);
        const ExternalFlush one =
            FlushExternalOnce(build, 1, 1023, c.outFile, c.access, c.fileSizeLimit);
        EXPECT_EQ(one.exitCode, 1);
        EXPECT_EQ(one.output, c.output);
        if (c.fileSizeLimit != 0) {
            EXPECT_TRUE(one.list.empty());
            EXPECT_NE(one.errors.find(": File too large\n"), std::string::npos) << one.errors;
        } else {
            EXPECT_EQ(testsupport::SplitCrLfLines(one.list).size(), 4300u);
        }
        uint64_t nodes = 0;
        for (uint64_t node = 14; node + 88 <= one.swap.size() && one.swap[node + kKey1] != '\0';
             node += 88, ++nodes) {
            for (const uint64_t child : {kChild0, kChild1, kChild2})
                ASSERT_EQ(testing::LoadOffset(one.swap, node + child), 0u) << node;
        }
        EXPECT_GT(nodes, 4000u);
        ExpectOneThreadFlush(
            one, FlushExternalOnce(build, 5, 1023, c.outFile, c.access, c.fileSizeLimit));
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
