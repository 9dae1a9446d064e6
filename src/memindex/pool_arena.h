// memindex/pool_arena.h: the RAM of index methods X and Y.
// One zero-filled block cut into 26 letter blocks (first letter a..z) of 31 pools each (phrase
// length 1..31). A pool is a root table of 8,193 four-byte links followed by a node area filled
// back to back by bumping nextFree. A phrase lives in the pool of its first letter and length; its
// tree is the root slot Hash13 chooses, so the arena holds 26 x 31 x 8,192 independent trees.
// The 806 root tables are kept together in one block of their own (26 MB on huge pages) rather
// than at the head of their pools: every lookup starts with a root slot anywhere in the forest,
// and spread over the arena each slot would cost a TLB miss. Each pool still reserves the root
// table's 32,772 bytes at its head, untouched, so every size, used-byte figure and pool-full point
// is that of a pool that holds its own table.
// Sizes are computed in 64 bits. Up to BufferSize 8,835 KB every figure equals the 32-bit sizing;
// above it they are the exact values. A BufferSize whose pools could not be addressed by 32-bit
// links is refused like a failed allocation.
// Invariants:
//   * a link is a byte offset from its pool's start; 0 is the null link (the root table is there);
//   * nodes are never freed or moved, so nextFree[p] and highWater[L] only grow;
//   * used bytes of a pool stay below poolSize[L]: the last byte of a pool is never used;
//   * root slot 8,192 of every pool stays zero after build();
//   * huge pages are only asked for where memory is used densely: the root tables and the
//     2 MiB-aligned interior of each node area, which bump allocation fills from its start.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/run_state.h"
#include "memindex/phrase_hash.h"

namespace grav {

inline constexpr uint32_t kLetters = 26;
inline constexpr uint32_t kMaxPhraseLength = 31;
inline constexpr uint32_t kPoolCount = kLetters * kMaxPhraseLength;  // 806
inline constexpr uint32_t kTreesPerPool = 8192;                      // Hash13 slots 0..8,191
inline constexpr uint32_t kRootSlots = kTreesPerPool + 1;            // slot 8,192 stays zero
inline constexpr uint32_t kLinkBytes = 4;
inline constexpr uint64_t kRootTableBytes = uint64_t{kRootSlots} * kLinkBytes;  // 32,772
inline constexpr uint64_t kForestSlots = uint64_t{kPoolCount} * kTreesPerPool;  // 6,602,752
inline constexpr uint64_t kArenaSlackBytes = 65;  // covers the 1..64-byte shift of the base
inline constexpr uint64_t kRootTablesBytes = kPoolCount * kRootTableBytes;  // 26,414,232
inline constexpr uintptr_t kHugePageBytes = uintptr_t{1} << 21;

// Share of the budget that each pool of a phrase length receives (index = length; 0 unused).
// The weights of lengths 1..31 add up to 566.
inline constexpr uint32_t kLengthWeight[kMaxPhraseLength + 1] = {
    0,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  15, 15, 15, 20,
    30, 40, 50, 50, 50, 40, 40, 40, 30, 20, 20, 20, 20, 20, 10, 10};

struct PoolArena;

// The three figures of the per-length table that the run report needs.
struct LengthTableSums {
    uint64_t usedKb = 0;
    uint64_t givenKb = 0;
    uint64_t advice = 0;
};
// Writes the 31 per-length lines to `log`; the report module provides it.
using LengthTableWriter = LengthTableSums (*)(std::FILE* log, const PoolArena& arena);

// Where a phrase belongs.
struct PoolLocation {
    uint32_t pool;   // letter * 31 + length - 1
    uint8_t* start;  // first byte of the pool, to which its links are offsets
    uint32_t slot;   // Hash13 of the phrase
    uint8_t* root;   // the root slot: the tree's root link
};

struct PoolArena {
    int32_t bufferSizeKb = 0;
    uint64_t budgetBytes = 0;                      // bufferSizeKb * 1024
    uint64_t poolSize[kMaxPhraseLength + 1] = {};  // bytes of each pool of a length
    uint64_t poolOffset[kMaxPhraseLength + 1] = {};
    uint64_t letterBlockSize = 0;
    uint64_t arenaBytes = 0;  // requested from the system
    uint8_t* allocation = nullptr;
    uint8_t* base = nullptr;                        // allocation rounded down to 64 bytes, plus 64
    uint8_t* roots = nullptr;                       // the 806 root tables, pool after pool
    uint64_t nextFree[kPoolCount] = {};             // used bytes of each pool, root table included
    uint64_t highWater[kMaxPhraseLength + 1] = {};  // fullest pool of each length

    RunState* run = nullptr;  // for the pool-full report
    LengthTableWriter writeLengthTable = nullptr;

    // Computes the sizes for `bufferSizeKb` (no allocation). Returns false when the pools could not
    // be addressed by 32-bit links.
    bool computeSizes(int32_t bufferSizeKb);

    // Sizes, allocates and clears the arena; prints "Allocating memory ..." and "OK", writes the
    // report heading to run.log. Ends the process when the memory cannot be obtained.
    void build(RunState& runState, LengthTableWriter lengthTableWriter);

    // Asks for huge pages on the 2 MiB-aligned interior of every node area (a hint only).
    void adviseHugePages() const;

    // Back to the state after build() for the pools in [firstPool, endPool): their root tables
    // and used node bytes zeroed, nextFree reset; every highWater mark reset. For benchmarks and
    // tests that reuse one arena.
    void empty(uint32_t firstPool = 0, uint32_t endPool = kPoolCount);

    // Frees both blocks.
    void release();

    // Allocation figure shown on the console and in the log: whole MiB, plus one.
    uint64_t allocatedMb() const { return (arenaBytes >> 20) + 1; }

    uint8_t* poolStart(uint32_t pool) const {
        const uint32_t letter = pool / kMaxPhraseLength;
        const uint32_t length = pool % kMaxPhraseLength + 1;
        return base + letter * letterBlockSize + poolOffset[length];
    }

    // REQUIRES: phrase[0] is 'a'..'z', 1 <= length <= 31.
    PoolLocation locate(const char* phrase, uint32_t length) const {
        const uint32_t letter = static_cast<uint32_t>(static_cast<uint8_t>(phrase[0]) - 'a');
        const uint32_t pool = letter * kMaxPhraseLength + length - 1;
        const uint32_t slot = Hash13(phrase, length);
        return PoolLocation{pool, base + letter * letterBlockSize + poolOffset[length], slot,
                            rootSlot(pool, slot)};
    }

    // Root slot access: a link at byte 4 * slot of the pool's root table.
    uint8_t* rootSlot(uint32_t pool, uint32_t slot) const {
        return roots + pool * kRootTableBytes + kLinkBytes * slot;
    }
    uint32_t rootLink(uint32_t pool, uint32_t slot) const { return loadLink(rootSlot(pool, slot)); }
    void setRootLink(uint32_t pool, uint32_t slot, uint32_t link) const {
        storeLink(rootSlot(pool, slot), link);
    }

    // The bytes of the node that `link` designates in the pool at `start`.
    static uint8_t* nodeAt(uint8_t* start, uint32_t link) { return start + link; }

    // 4-byte links stored at any byte offset.
    static uint32_t loadLink(const uint8_t* at) {
        uint32_t link;
        std::memcpy(&link, at, 4);
        return link;
    }
    static void storeLink(uint8_t* at, uint32_t link) { std::memcpy(at, &link, 4); }

    // True when a node of `nodeBytes` still fits in pool `pool` of length `length`. The test is
    // strict: a node that would end exactly at the pool's end does not fit.
    bool hasRoom(uint32_t pool, uint32_t length, uint32_t nodeBytes) const {
        return nextFree[pool] + nodeBytes < poolSize[length];
    }

    // Places a zero-filled node of `nodeBytes` and returns its link; when the pool is full, writes
    // the exhaustion report and ends the run (exit code 1).
    uint32_t allocateNode(uint32_t pool, uint32_t length, uint32_t nodeBytes) {
        if (!hasRoom(pool, length, nodeBytes)) [[unlikely]]
            reportPoolFull();
        const uint64_t link = nextFree[pool];
        const uint64_t used = link + nodeBytes;
        nextFree[pool] = used;
        if (used > highWater[length]) highWater[length] = used;
        return static_cast<uint32_t>(link);
    }

    // The pool-full report for the method in run->treeMethod: console line, log block, exit 1.
    [[noreturn]] void reportPoolFull() const;
};

}  // namespace grav
