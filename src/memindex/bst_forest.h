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
#pragma once

#include <cstdint>

#include "driver/run_state.h"
#include "memindex/phrase_key.h"
#include "memindex/pool_arena.h"

namespace grav {

inline constexpr uint32_t kBstLeft = 0;
inline constexpr uint32_t kBstRight = 4;
inline constexpr uint32_t kBstKey = 8;
inline constexpr uint32_t BstNodeBytes(uint32_t length) { return kBstKey + length; }

class BstForest {
  public:
    BstForest(RunState& run, PoolArena& arena) : run_(run), arena_(arena) {}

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

    // Adapter for the scanner's PhraseSink; `context` is a BstForest.
    static void put(void* context, const char* phrase, uint32_t length) {
        static_cast<BstForest*>(context)->findOrPut(phrase, length);
    }

  private:
    RunState& run_;
    PoolArena& arena_;
};

}  // namespace grav
