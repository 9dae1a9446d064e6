// output/forest_fixture.h: test support for the walks over the arena (never linked into the tool).
// A real PoolArena, built at BufferSize 1023, whose trees the tests shape by hand: nodes come from
// PoolArena::allocateNode and their fields are written through the node layout constants, so the
// walks meet exactly the bytes the forests would leave. The fixture holds the forest of its method,
// whose walk the flush uses. The log and the word list lie in a scratch directory of the fixture's
// own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/run_state.h"
#include "memindex/bst_forest.h"
#include "memindex/btree3_forest.h"
#include "memindex/pool_arena.h"
#include "output/out_file.h"
#include "output/word_list_writer.h"
#include "support/scratch_dir.h"

namespace grav::testing {

inline uint32_t Length(const char* key) { return static_cast<uint32_t>(std::strlen(key)); }

// The pool of a phrase: its first letter and its length.
inline uint32_t PoolOf(const char* key) { return PoolArena::poolOfPhrase(key, Length(key)); }

// Writes `bytes` to the staging file of `list`, as the flush leaves an unsorted list there for the
// sort step, and closes its stream.
inline void StageList(OutFile& list, const std::string& bytes) {
    std::FILE* stream = list.create();
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), stream), bytes.size());
    list.closeStream();
}

// A run and its arena for method X or Y, with the log and the word list in a temporary directory.
class ForestFixture {
  public:
    explicit ForestFixture(TreeMethod method, int32_t bufferSizeKb = 1023)
        : method_(method),
          run_(std::make_unique<RunState>()),
          arena_(std::make_unique<PoolArena>()),
          bst_(std::make_unique<BstForest>(run_->index, *arena_)),
          btree3_(std::make_unique<Btree3Forest>(run_->index, *arena_)) {
        logPath_ = dir_.pathOf("Gravlinder.LOG");
        wordListPath_ = dir_.pathOf("out.txt");
        run_->inFilePath = "in.lst";
        run_->outFilePath = wordListPath_.c_str();
        run_->log = std::fopen(logPath_.c_str(), "a+");
        EXPECT_NE(run_->log, nullptr);
        arena_->build(bufferSizeKb);
    }
    ~ForestFixture() {
        arena_->release();
        if (run_->log != nullptr) std::fclose(run_->log);
    }
    ForestFixture(const ForestFixture&) = delete;
    ForestFixture& operator=(const ForestFixture&) = delete;

    TreeMethod method() const { return method_; }
    RunState& run() { return *run_; }
    PoolArena& arena() { return *arena_; }
    BstForest& bstForest() { return *bst_; }

    // The flush of the fixture's method to run().outFilePath, as the run makes it, and the
    // unsorted list put in place there.
    void flush() {
        OutFile list(run_->outFilePath);
        if (method_ == TreeMethod::X) {
            WordListWriter::flushBst(list, *arena_, *bst_, run_->forest);
        } else {
            WordListWriter::flushBtree3(list, *arena_, *btree3_, run_->forest);
        }
        list.commit();
    }
    const testsupport::ScratchDir& dir() const { return dir_; }

    // The log as written so far (flushed first) and the word list file.
    std::string log() {
        if (run_->log != nullptr) std::fflush(run_->log);
        return dir_.read("Gravlinder.LOG");
    }
    std::string wordList() const { return dir_.read("out.txt"); }

    // A method X node holding `key`, linked to nothing yet.
    uint32_t bstNode(const char* key) {
        const uint32_t length = Length(key);
        const uint32_t pool = PoolOf(key);
        const uint32_t link = arena_->allocateNode(pool, length, BstNodeBytes(length));
        std::memcpy(at(pool, link) + kBstKey, key, length);
        return link;
    }
    void setLeft(const char* poolKey, uint32_t node, uint32_t left) {
        PoolArena::storeLink(at(PoolOf(poolKey), node) + kBstLeft, left);
    }
    void setRight(const char* poolKey, uint32_t node, uint32_t right) {
        PoolArena::storeLink(at(PoolOf(poolKey), node) + kBstRight, right);
    }

    // Hangs `key` into the method X tree of `slot` in its pool, as an unbalanced search tree grows.
    uint32_t insertBst(uint32_t slot, const char* key) {
        const uint32_t pool = PoolOf(key);
        const uint32_t length = Length(key);
        NodeMap start = arena_->nodeMap(pool);
        uint8_t* link = arena_->rootSlot(pool, slot);
        while (PoolArena::loadLink(link) != 0) {
            uint8_t* node = PoolArena::nodeAt(start, PoolArena::loadLink(link));
            link = node + (std::memcmp(key, node + kBstKey, length) < 0 ? kBstLeft : kBstRight);
        }
        const uint32_t made = bstNode(key);
        PoolArena::storeLink(link, made);
        return made;
    }

    // A method Y node; `key2` may be null (empty). Children are links of the same pool.
    uint32_t btreeNode(const char* key1, const char* key2, uint32_t child0 = 0, uint32_t child1 = 0,
                       uint32_t child2 = 0) {
        const uint32_t length = Length(key1);
        const uint32_t pool = PoolOf(key1);
        const uint32_t link = arena_->allocateNode(pool, length, Btree3NodeBytes(length));
        uint8_t* node = at(pool, link);
        PoolArena::storeLink(node + kBtChild0, child0);
        PoolArena::storeLink(node + kBtChild1, child1);
        PoolArena::storeLink(node + kBtChild2, child2);
        std::memcpy(node + kBtKey1, key1, length);
        if (key2 != nullptr) std::memcpy(node + Btree3Key2(length), key2, length);
        return link;
    }

    // Makes `node` of the pool of `poolKey` the root of `slot`.
    void setRoot(const char* poolKey, uint32_t slot, uint32_t node) {
        arena_->setRootLink(PoolOf(poolKey), slot, node);
    }

    uint8_t* at(uint32_t pool, uint32_t link) {
        return PoolArena::nodeAt(arena_->nodeMap(pool), link);
    }

  private:
    testsupport::ScratchDir dir_;
    std::string logPath_;
    std::string wordListPath_;
    TreeMethod method_;
    std::unique_ptr<RunState> run_;
    std::unique_ptr<PoolArena> arena_;
    std::unique_ptr<BstForest> bst_;
    std::unique_ptr<Btree3Forest> btree3_;
};

}  // namespace grav::testing
