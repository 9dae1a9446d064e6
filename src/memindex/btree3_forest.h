// memindex/btree3_forest.h: index method Y, one B-tree of order 3 per root slot.
// Same arena, pools, slots and Hash13 as method X. A node holds one or two keys; inner nodes have
// two or three children; all leaves lie at one depth. A lookup descends once, counts attempts and
// notes its path (at most 12,288 pairs in RunState::pathStack); only a new phrase pays for the
// splits that run up that path, with a new root when the root splits.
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

#include "driver/run_state.h"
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
    Btree3Forest(RunState& run, PoolArena& arena) : run_(run), arena_(arena) {}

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

    // Adapter for the scanner's PhraseSink; `context` is a Btree3Forest.
    static void put(void* context, const char* phrase, uint32_t length) {
        static_cast<Btree3Forest*>(context)->findOrPut(phrase, length);
    }

  private:
    // Stores a phrase that the search did not find, along the `depth` pairs it left in the path
    // stack: leaf, splits, new root.
    void insert(const PoolLocation& where, const PhraseKey& key, uint32_t depth);

    RunState& run_;
    PoolArena& arena_;
};

}  // namespace grav
