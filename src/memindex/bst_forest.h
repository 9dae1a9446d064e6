// memindex/bst_forest.h: index method X, one unbalanced binary search tree per root slot.
// Every phrase is looked up in the tree PoolArena::locate chooses; a new one is hung in as a leaf.
// Nothing is deleted or rebalanced, so each tree keeps the shape its arrival order gives it.
// Node (8 + L bytes, L = the pool's phrase length):
//   | offset | bytes | field                                        |
//   | 0      | 4     | left:  link to keys smaller than key; 0 none |
//   | 4      | 4     | right: link to keys greater than key; 0 none |
//   | 8      | L     | key:   the phrase, no length, no terminator  |
// Invariants: keys below left < key < keys below right (unsigned byte order, memcmp); every key is
// stored once. attemptCount grows by the number of nodes compared; an empty slot adds none.
// The forest owns its walk stack: the flush and the tallest tree dump walk its trees through
// walkTree, with one stack rule and one limit (6,144 entries).
#pragma once

#include <cstdint>

#include "core/path_stack.h"
#include "core/run_state.h"
#include "memindex/phrase_key.h"
#include "memindex/pool_arena.h"

namespace grav {

inline constexpr uint32_t kBstLeft = 0;
inline constexpr uint32_t kBstRight = 4;
inline constexpr uint32_t kBstKey = 8;
inline constexpr uint32_t BstNodeBytes(uint32_t length) { return kBstKey + length; }

// One method X tree as the walk measures it.
struct BstTreeMeasures {
    uint64_t nodes = 0;
    uint64_t height = 0;  // levels: a root alone has height 1
    uint64_t leaves = 0;  // nodes without any child
};

// Prints the method X walk's stack overflow and ends the run with exit code 13.
[[noreturn]] void FailBstWalkTooHigh();

class BstForest {
  public:
    // The forest raises `counters`; both must outlive it.
    BstForest(IndexCounters& counters, PoolArena& arena) : counters_(counters), arena_(arena) {}
    BstForest(const BstForest&) = delete;
    BstForest& operator=(const BstForest&) = delete;

    // Finds `phrase` (12..31 bytes, first byte a letter) or stores it. Returns true when it was
    // stored. Ends the run through PoolArena::reportPoolFull when its pool has no room.
    bool findOrPut(const char* phrase, uint32_t length) {
        return findOrPutAt(arena_.locate(phrase, length), phrase, length);
    }
    // The same with the phrase's place already found by PoolArena::locate.
    bool findOrPutAt(const PoolLocation& where, const char* phrase, uint32_t length);

    // One step of a look-ahead descent that only reads: the link `key` would follow below the node
    // at `node`, or 0 when the node holds the key or has no child on that side.
    static uint32_t nextOnPath(const uint8_t* node, const PhraseKey& key) {
        const int order = key.compareWith(node + kBstKey);
        if (order == 0) return 0;
        return PoolArena::loadLink(node + (order < 0 ? kBstLeft : kBstRight));
    }

    // Walks the tree whose root is `root` in the pool at `start`: right subtree, node, left
    // subtree, so `visit(key, left, right, depth)` sees the keys in descending order (the root has
    // depth 1). The stack holds four cells per entry (node link, right link, left link, depth); a
    // push onto 6,144 entries ends the run. The tree is not changed.
    template <typename Visit>
    BstTreeMeasures walkTree(NodeMap start, uint32_t root, Visit&& visit);

  private:
    IndexCounters& counters_;
    PoolArena& arena_;
    PathStack stack_;
};

template <typename Visit>
inline BstTreeMeasures BstForest::walkTree(NodeMap start, uint32_t root, Visit&& visit) {
    uint64_t* const stack = stack_.cells;
    BstTreeMeasures measures;
    uint32_t entries = 0;
    uint64_t depth = 0;
    uint32_t node = root;
    for (;;) {
        while (node != 0) {
            if (entries == kBstWalkEntryLimit) [[unlikely]]
                FailBstWalkTooHigh();
            const uint8_t* bytes = PoolArena::nodeAt(start, node);
            const uint32_t left = PoolArena::loadLink(bytes + kBstLeft);
            const uint32_t right = PoolArena::loadLink(bytes + kBstRight);
            uint64_t* entry = stack + 4 * entries++;
            entry[0] = node;
            entry[1] = right;
            entry[2] = left;
            entry[3] = ++depth;
            if ((left | right) == 0) ++measures.leaves;
            if (depth > measures.height) measures.height = depth;
            node = right;
        }
        if (entries == 0) return measures;
        const uint64_t* entry = stack + 4 * --entries;
        const uint32_t left = static_cast<uint32_t>(entry[2]);
        visit(PoolArena::nodeAt(start, static_cast<uint32_t>(entry[0])) + kBstKey, left,
              static_cast<uint32_t>(entry[1]), entry[3]);
        ++measures.nodes;
        node = left;
        depth = entry[3];
    }
}

}  // namespace grav
