// memindex/btree3_forest.h: index method Y, one B-tree of order 3 per root slot.
// Same arena, pools, slots and Hash13 as method X. A node holds one or two keys; inner nodes have
// two or three children; all leaves lie at one depth. A lookup descends once, counts attempts and
// notes its path (at most 12,288 pairs in the forest's own stack); only a new phrase pays for the
// splits that run up that path, with a new root when the root splits. The flush walks the trees
// through walkTree, which takes them apart as it goes.
// Node (12 + 2L bytes, L = the pool's phrase length):
//   | offset  | bytes | field                                                       |
//   | 0       | 4     | child0: keys smaller than key1                              |
//   | 4       | 4     | child1: keys between key1 and key2 (greater than key1 if    |
//   |         |       |         key2 is empty)                                      |
//   | 8       | 4     | child2: keys greater than key2; only meaningful with key2   |
//   | 12      | L     | key1: always present                                        |
//   | 12 + L  | L     | key2: empty when its first byte is 0                        |
// Invariants: key1 < key2; a leaf has three null links; a node whose key2 is empty may keep a stale
// child2 from a split, which every reader ignores. attemptCount grows by the comparisons of the
// search minus one; an empty slot adds none.
#pragma once

#include <cstdint>

#include "core/path_stack.h"
#include "core/run_state.h"
#include "memindex/phrase_key.h"
#include "memindex/pool_arena.h"

namespace grav {

inline constexpr uint32_t kBtChild0 = 0;
inline constexpr uint32_t kBtChild1 = 4;
inline constexpr uint32_t kBtChild2 = 8;
inline constexpr uint32_t kBtKey1 = 12;
inline constexpr uint32_t Btree3Key2(uint32_t length) { return kBtKey1 + length; }
inline constexpr uint32_t Btree3NodeBytes(uint32_t length) { return kBtKey1 + 2 * length; }

class Btree3Forest {
  public:
    // The forest raises `counters`; both must outlive it.
    Btree3Forest(IndexCounters& counters, PoolArena& arena) : counters_(counters), arena_(arena) {}
    Btree3Forest(const Btree3Forest&) = delete;
    Btree3Forest& operator=(const Btree3Forest&) = delete;

    // Finds `phrase` (12..31 bytes, first byte a letter) or stores it. Returns true when it was
    // stored. Ends the run when its pool has no room (exit code 1) or the path stack is full (13).
    bool findOrPut(const char* phrase, uint32_t length) {
        return findOrPutAt(arena_.locate(phrase, length), phrase, length);
    }
    // The same with the phrase's place already found by PoolArena::locate.
    bool findOrPutAt(const PoolLocation& where, const char* phrase, uint32_t length);

    // One step of a look-ahead descent that only reads: the child link `key` would follow below
    // the node at `node`, or 0 when the node holds the key or is a leaf. Never follows a stale
    // child2.
    static uint32_t nextOnPath(const uint8_t* node, const PhraseKey& key) {
        const int first = key.compareWith(node + kBtKey1);
        if (first == 0) return 0;
        uint32_t field = kBtChild0;
        if (first > 0) {
            const uint8_t* key2 = node + Btree3Key2(key.length());
            field = kBtChild1;
            if (key2[0] != 0) {
                const int second = key.compareWith(key2);
                if (second == 0) return 0;
                if (second > 0) field = kBtChild2;
            }
        }
        return PoolArena::loadLink(node + field);
    }

    // Walks the tree whose root is `root` in the pool at `start` (phrases of `length` bytes) and
    // hands every key to `visit(key)`: the subtrees of child2, child1 and child0, then key1, then
    // key2. Clears every link it follows, so afterwards the tree's links are all null. A stack of
    // 24,576 entries ends the run (exit code 13).
    template <typename Visit>
    void walkTree(NodeMap start, uint32_t root, uint32_t length, Visit&& visit);

  private:
    // Stores a phrase that the search did not find, along the `depth` pairs it left in the path
    // stack: leaf, splits, new root.
    void insert(const PoolLocation& where, const PhraseKey& key, uint32_t depth);

    IndexCounters& counters_;
    PoolArena& arena_;
    PathStack stack_;
};

// Prints the method Y walk's stack overflow and ends the run with exit code 13.
[[noreturn]] void FailBtree3WalkTooHigh();

// The stack keeps no note of which children of a node are done: every link is cleared as the walk
// follows it, so a node popped with all links null has had all its subtrees visited and its keys
// come next; one with a link left is pushed again and descends into it. The child2 of a one-key
// node may be stale from a split and is cleared before anything reads it. Every descent clears one
// link, so the walk ends once the tree's links are used up.
template <typename Visit>
inline void Btree3Forest::walkTree(NodeMap start, uint32_t root, uint32_t length, Visit&& visit) {
    uint64_t* const stack = stack_.cells;
    const uint32_t key2 = Btree3Key2(length);
    uint32_t entries = 0;
    uint32_t node = root;
    for (;;) {
        while (node != 0) {
            if (entries == kPathStackCells) [[unlikely]]
                FailBtree3WalkTooHigh();
            stack[entries++] = node;
            uint8_t* bytes = PoolArena::nodeAt(start, node);
            if (bytes[key2] == 0) PoolArena::storeLink(bytes + kBtChild2, 0);
            uint32_t field = kBtChild2;
            node = PoolArena::loadLink(bytes + kBtChild2);
            if (node == 0) {
                field = kBtChild1;
                node = PoolArena::loadLink(bytes + kBtChild1);
            }
            if (node == 0) {
                field = kBtChild0;
                node = PoolArena::loadLink(bytes + kBtChild0);
            }
            if (node != 0) PoolArena::storeLink(bytes + field, 0);
        }
        if (entries == 0) return;
        const uint32_t top = static_cast<uint32_t>(stack[--entries]);
        const uint8_t* bytes = PoolArena::nodeAt(start, top);
        if ((PoolArena::loadLink(bytes + kBtChild0) | PoolArena::loadLink(bytes + kBtChild1) |
             PoolArena::loadLink(bytes + kBtChild2)) != 0) {
            node = top;
            continue;
        }
        visit(bytes + kBtKey1);
        if (bytes[key2] != 0) visit(bytes + key2);
    }
}

}  // namespace grav
