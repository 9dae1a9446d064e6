// memindex/btree3_forest.h: index method Y, one B-tree of order 3 per root slot.
// Same arena, pools, slots and Hash13 as method X. A node holds one or two keys; inner nodes have
// two or three children; all leaves lie at one depth. A lookup descends once, counts attempts and
// notes its path (at most 12,288 pairs in the forest's own stack); only a new phrase pays for the
// splits that run up that path, with a new root when the root splits. The flush walks the trees
// through walkTree, which takes them apart as it goes. The search, the insertion and the walk are
// those of core/btree3.h, which method Z shares.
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
#include <cstring>

#include "core/btree3.h"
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
    void walkTree(NodeMap start, uint32_t root, uint32_t length, Visit&& visit) {
        PoolNodes nodes(start, length);
        Btree3<PoolNodes>::walk(nodes, root, stack_, visit);
    }

  private:
    // The nodes of one pool as core/btree3.h reaches them: a link is resolved through the pool's
    // stretch table and a key is its L bytes in place. Nothing in memory can fail between two
    // steps, so a key that moves is copied at once.
    class PoolNodes {
      public:
        using Node = uint32_t;
        using View = uint8_t*;
        using KeyRef = uint8_t*;
        static constexpr bool kPathLimitOnDescent = false;

        PoolNodes(NodeMap start, uint32_t length) : start_(start), length_(length) {}

        View at(Node link) const { return PoolArena::nodeAt(start_, link); }
        static KeyRef key1(View node) { return node + kBtKey1; }
        KeyRef key2(View node) const { return node + Btree3Key2(length_); }
        static Node child(View node, uint32_t branch) {
            return PoolArena::loadLink(node + kLinkBytes * branch);
        }
        static void setChild(View node, uint32_t branch, Node link) {
            PoolArena::storeLink(node + kLinkBytes * branch, link);
        }
        static void readLinks(View node, Node links[3]) {
            for (uint32_t branch = 0; branch < 3; ++branch) links[branch] = child(node, branch);
        }
        static bool isEmpty(KeyRef key) { return key[0] == 0; }
        static void clearKey(KeyRef key) { key[0] = 0; }
        void readKey(KeyRef key, uint8_t* held) const { std::memcpy(held, key, length_); }
        void writeKey(KeyRef key, const uint8_t* held) const { std::memcpy(key, held, length_); }
        void beginKeyMove(KeyRef from, KeyRef to, uint8_t*) const {
            std::memcpy(to, from, length_);
        }
        static void endKeyMove(KeyRef, const uint8_t*) {}
        [[noreturn]] static void failWalkTooHigh();

      protected:
        NodeMap start_;
        uint32_t length_;
    };
    // PoolNodes with the phrase of one lookup and the pool it may grow.
    class Lookup;

    IndexCounters& counters_;
    PoolArena& arena_;
    PathStack stack_;
};

}  // namespace grav
