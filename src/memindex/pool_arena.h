// memindex/pool_arena.h: the RAM of index methods X and Y.
// The budget is cut into 26 letter blocks (first letter a..z) of 31 pools each (phrase length
// 1..31). A pool is a root table of 8,193 four-byte links followed by a node area filled back to
// back by bumping nextFree. A phrase lives in the pool of its first letter and length; its tree is
// the root slot Hash13 chooses, so the arena holds 26 x 31 x 8,192 independent trees.
// Every size, used-byte figure and pool-full point is that of pools laid out one after another
// in one block, but the memory behind them is arranged for speed and for the memory actually
// used:
//   * the 806 root tables lie together in one block of their own (26 MB, huge pages): every
//     lookup starts at a root slot anywhere in the forest, and spread over the arena each slot
//     would cost a TLB miss;
//   * a pool's node area is made of 64 KiB stretches, each placed where the next free stretch of
//     one shared, densely filled block is at the moment the pool's first node in it is allocated.
//     That block lives on huge pages, which makes first touch cheap and keeps the random
//     descents within the TLB's reach, while resident memory stays what the nodes use plus at
//     most one stretch per pool (bump allocation fills each pool's stretches in order).
// A pool's links are offsets in its own node space (from its virtual start, so the first node has
// link 32,772); NodeMap, the pool's stretch table, turns a link into the node's bytes.
// The blocks are reserved whole but cost memory only where they are touched, so a BufferSize far
// beyond the memory there is works until the nodes fill it; what the kernel does then, under a
// memory cgroup's limit, is kill the process without a word. So the run looks at the room
// (util/available_memory.h) before it touches memory: at build() for the root tables and the
// shared block's first chunk of kRoomCheckBytes, then each time a stretch handed out reaches into
// the next chunk. Short of room the run ends with the message of a refused allocation and the
// memory-limit line on stderr (exit code 1), before any page of the chunk is touched. Chunks are
// counted from the block's start, which lies on a huge-page boundary, so a chunk holds whole huge
// pages and a stretch handed out inside it touches no page beyond it. Before the index threads
// take the stretches of a batch of phrases, the part of the block those stretches can take (its
// room confirmed) goes to the fill handler, which the driver points at a thread that faults its
// pages in ahead of them (util/page_prefaulter.h): only pages the batch may fill, so resident
// memory stays what the nodes use, plus what one batch could have added.
// Sizes are computed in 64 bits. Up to BufferSize 8,835 KB every figure equals the 32-bit sizing;
// above it they are the exact values. A BufferSize whose pools could not be addressed by 32-bit
// links is refused like a failed allocation.
// Invariants:
//   * a link is a byte offset from its pool's start; 0 is the null link (the root table is there);
//   * a node lies whole in its stretch: each stretch has kStretchSpill bytes beyond its 64 KiB for
//     a node that begins near its end;
//   * nodes are never freed or moved, so nextFree[p] and highWater[L] only grow;
//   * used bytes of a pool stay below poolSize[L]: the last byte of a pool is never used;
//   * root slot 8,192 of every pool stays zero after build();
//   * nodes arrive zero-filled: stretches are handed out once and never reused;
//   * every stretch handed out ends at or below roomCheckedEnd, and the room was confirmed for
//     each chunk below it before its first stretch was handed out;
//   * the fill handler is told only of bytes below roomCheckedEnd, each byte once, in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/phrase_hash.h"
#include "util/available_memory.h"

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
inline constexpr uint32_t kStretchShift = 16;
inline constexpr uint64_t kStretchBytes = uint64_t{1} << kStretchShift;  // node space per stretch
inline constexpr uint64_t kStretchSpill = 128;  // more than the largest node (12 + 2 x 31 bytes)
inline constexpr uint64_t kStretchStride = kStretchBytes + kStretchSpill;
// The shared block is touched in chunks of this size, each after a look at the room. Large enough
// that the look (a few reads of /proc and /sys) is rare, 1,022 stretches apart; small enough that
// a run stops with a useful share of its limit still in reach, and that the room asked for at
// build() (root tables and first chunk, 90 MiB) stays small next to the 475 MiB the smallest
// BufferSize reserves. A multiple of the 2 MiB huge page.
inline constexpr uint64_t kRoomCheckBytes = uint64_t{64} << 20;
static_assert(kRoomCheckBytes % (uint64_t{2} << 20) == 0 && kRoomCheckBytes >= kStretchStride);

// A pool's stretch table: entry k holds the address of node-space bytes 32,772 + k x 64 KiB.
using NodeMap = uint8_t* const*;

// Share of the budget that each pool of a phrase length receives (index = length; 0 unused).
// The weights of lengths 1..31 add up to 566.
inline constexpr uint32_t kLengthWeight[kMaxPhraseLength + 1] = {
    0,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  15, 15, 15, 20,
    30, 40, 50, 50, 50, 40, 40, 40, 30, 20, 20, 20, 20, 20, 10, 10};

// Called when a node does not fit into pool `pool`: the report of the run, which ends the process.
// If it returns, the run ends with exit code 1 all the same.
using PoolFullHandler = void (*)(void* context, uint32_t pool);

// Told of the part of the shared block that stretches about to be handed out will take, its room
// confirmed: [begin, begin + bytes) may now be filled. Called on the thread that hands the work
// out; it must return at once (the driver passes the range to a thread that faults it in).
using FillHandler = void (*)(void* context, uint8_t* begin, uint64_t bytes);

// Where a phrase belongs.
struct PoolLocation {
    uint32_t pool;  // letter * 31 + length - 1
    NodeMap start;  // the pool's stretch table, which resolves its links
    uint32_t slot;  // Hash13 of the phrase
    uint8_t* root;  // the root slot: the tree's root link
};

struct PoolArena {
    int32_t bufferSizeKb = 0;
    uint64_t budgetBytes = 0;                      // bufferSizeKb * 1024
    uint64_t poolSize[kMaxPhraseLength + 1] = {};  // bytes of each pool of a length
    uint64_t poolOffset[kMaxPhraseLength + 1] = {};
    uint64_t letterBlockSize = 0;
    uint64_t arenaBytes = 0;       // the size of the pools together, as reported
    uint64_t stretchCount = 0;     // stretches all node areas need
    uint64_t allocationBytes = 0;  // the shared block that holds the stretches
    uint8_t* allocation = nullptr;
    uint8_t* base = nullptr;                 // allocation rounded down to 64 bytes, plus 64
    uint8_t* nextStretch = nullptr;          // where the next stretch handed out begins
    uint8_t* roomCheckedEnd = nullptr;       // end of the chunks whose room has been confirmed
    uint8_t** stretches = nullptr;           // every pool's stretch table, pool after pool
    uint64_t firstStretch[kPoolCount] = {};  // a pool's table begins at stretches + firstStretch
    uint8_t* roots = nullptr;                // the 806 root tables, pool after pool
    // Used bytes of each pool, root table included. Cache-line aligned, so that threads owning
    // runs of eight pools (driver/threaded_index.h) never share a line of it.
    alignas(64) uint64_t nextFree[kPoolCount] = {};
    // Distinct phrases stored in each pool (raised by the forests; laid out as nextFree is).
    alignas(64) uint64_t phrases[kPoolCount] = {};
    uint64_t highWater[kMaxPhraseLength + 1] = {};  // fullest pool of each length

    PoolFullHandler fullHandler = nullptr;  // nullptr: a full pool ends the run with exit code 1
    void* fullContext = nullptr;
    MemoryProbe memoryProbe = nullptr;  // nullptr: AvailableMemoryBytes
    // Memory that others may still fill while the arena fills the room it confirmed (the scan's
    // buffers on other threads): every look at the room keeps it aside, and a refusal reports
    // the room left beside it.
    uint64_t roomReserve = 0;
    FillHandler fillHandler = nullptr;  // nullptr: nobody is told
    void* fillContext = nullptr;
    uint8_t* announcedEnd = nullptr;  // end of what the fill handler has been told of

    // Computes the sizes for `bufferSizeKb` (no allocation). Returns false when the pools could not
    // be addressed by 32-bit links.
    bool computeSizes(int32_t bufferSizeKb);

    // Sizes and allocates the arena for `bufferSizeKb`; prints "Allocating memory ..." and "OK".
    // Ends the process when the memory cannot be obtained, or when there is no room for the root
    // tables and the first chunk (then the memory-limit line follows on stderr).
    void build(int32_t bufferSizeKb);

    // Where the room is read from: AvailableMemoryBytes by default; tests stand in their own
    // figure. Set it before build().
    void setMemoryProbe(MemoryProbe probe) { memoryProbe = probe; }

    // Who is told of the block's parts that announceFill names; nullptr for nobody.
    void setFillHandler(FillHandler handler, void* context) {
        fillHandler = handler;
        fillContext = context;
    }

    // Who reports a full pool; the driver installs the run report.
    void setFullHandler(PoolFullHandler handler, void* context) {
        fullHandler = handler;
        fullContext = context;
    }

    // Frees the blocks.
    void release();

    // Allocation figure shown on the console and in the log: whole MiB, plus one.
    uint64_t allocatedMb() const { return (arenaBytes >> 20) + 1; }

    // The phrase length of pool `pool` (1..31), and the pool of a letter (0 for 'a' .. 25) and
    // length: pools lie letter after letter, lengths 1..31 within a letter.
    static uint32_t lengthOf(uint32_t pool) { return pool % kMaxPhraseLength + 1; }
    static uint32_t poolOf(uint32_t letter, uint32_t length) {
        return letter * kMaxPhraseLength + length - 1;
    }
    // The pool of a phrase. REQUIRES: phrase[0] is 'a'..'z', 1 <= length <= 31.
    static uint32_t poolOfPhrase(const char* phrase, uint32_t length) {
        return poolOf(static_cast<uint32_t>(static_cast<uint8_t>(phrase[0]) - 'a'), length);
    }

    // Where pool `pool` would begin if the pools lay one after another: its offset in the budget.
    uint64_t poolBegin(uint32_t pool) const {
        return pool / kMaxPhraseLength * letterBlockSize + poolOffset[lengthOf(pool)];
    }

    // Stretches the node area of a pool of `length` needs.
    uint64_t stretchesOf(uint32_t length) const {
        return (poolSize[length] - kRootTableBytes + kStretchBytes - 1) >> kStretchShift;
    }

    NodeMap nodeMap(uint32_t pool) const { return stretches + firstStretch[pool]; }

    // REQUIRES: phrase[0] is 'a'..'z', 1 <= length <= 31.
    PoolLocation locate(const char* phrase, uint32_t length) const {
        const uint32_t pool = poolOfPhrase(phrase, length);
        const uint32_t slot = Hash13(phrase, length);
        return PoolLocation{pool, nodeMap(pool), slot, rootSlot(pool, slot)};
    }

    // Root slot access: a link at byte 4 * slot of the pool's root table.
    uint8_t* rootSlot(uint32_t pool, uint32_t slot) const {
        return roots + pool * kRootTableBytes + kLinkBytes * slot;
    }
    uint32_t rootLink(uint32_t pool, uint32_t slot) const { return loadLink(rootSlot(pool, slot)); }
    void setRootLink(uint32_t pool, uint32_t slot, uint32_t link) const {
        storeLink(rootSlot(pool, slot), link);
    }

    // The bytes of the node that `link` (not null) designates in the pool whose map is `nodes`.
    static uint8_t* nodeAt(NodeMap nodes, uint32_t link) {
        const uint32_t space = link - static_cast<uint32_t>(kRootTableBytes);
        return nodes[space >> kStretchShift] + (space & (kStretchBytes - 1));
    }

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

    // True when pool `pool` has room for `items` more nodes of at most `itemBytes` each, by the
    // same strict test.
    bool canTake(uint32_t pool, uint64_t items, uint64_t itemBytes) const {
        return nextFree[pool] + items * itemBytes < poolSize[lengthOf(pool)];
    }

    // Places a zero-filled node of `nodeBytes` and returns its link; when the pool is full, hands
    // the pool to the full handler and ends the run (exit code 1).
    uint32_t allocateNode(uint32_t pool, uint32_t length, uint32_t nodeBytes) {
        if (!hasRoom(pool, length, nodeBytes)) [[unlikely]]
            reportPoolFull(pool);
        const uint64_t link = nextFree[pool];
        const uint64_t used = link + nodeBytes;
        nextFree[pool] = used;
        if (!shared && used > highWater[length]) highWater[length] = used;
        uint8_t*& stretch =
            stretches[firstStretch[pool] + ((link - kRootTableBytes) >> kStretchShift)];
        if (stretch == nullptr) [[unlikely]] {
            if (shared) {
                stretch = std::atomic_ref<uint8_t*>(nextStretch)
                              .fetch_add(kStretchStride, std::memory_order_relaxed);
            } else {
                stretch = nextStretch;
                nextStretch += kStretchStride;
                // The caller fills the node next: the chunk it reaches into must have room
                // first.
                if (nextStretch > roomCheckedEnd) [[unlikely]]
                    confirmNextChunk();
            }
        }
        return static_cast<uint32_t>(link);
    }

    // Looks at the room for the chunk after roomCheckedEnd (the block's rest if less) and moves
    // roomCheckedEnd past it; ends the run with exit code 1 when there is no room for it.
    void confirmNextChunk();

    // Sharing the arena among threads that own different pools. While `shared` is set, stretches
    // are handed out by an atomic step, highWater is left alone (refreshHighWater brings it up to
    // date afterwards) and the room is not looked at: the thread that sets `shared` confirms the
    // room first (confirmRoomFor) and checks again after (confirmRoomUpTo the stretches handed
    // out), and is the only one to end the run.
    bool shared = false;
    // Confirms the room for `bytes` more of the shared block beyond the stretches handed out.
    void confirmRoomFor(uint64_t bytes);
    // Whether the room holds `bytes` beside roomReserve; `leftBytes` gets the room left beside
    // the reserve.
    bool hasRoomFor(uint64_t bytes, uint64_t& leftBytes) const;
    // Confirms the room of every chunk that a stretch handed out reaches into.
    void confirmRoomOfStretches() { confirmRoomFor(0); }
    // Tells the fill handler of the `bytes` of the block after the stretches handed out, less what
    // it was told of before and never beyond roomCheckedEnd (call confirmRoomFor first).
    void announceFill(uint64_t bytes);
    // The most stretches pool `pool` can begin while `bytes` more of its nodes are placed: those
    // the new nodes can start in, less the current one where it is handed out already.
    uint64_t newStretchesFor(uint32_t pool, uint64_t bytes) const {
        const uint64_t used = nextFree[pool] - kRootTableBytes;
        if (bytes == 0) return 0;
        const uint64_t first = used >> kStretchShift;
        const uint64_t last = (used + bytes - 1) >> kStretchShift;
        const bool begun =
            first < stretchesOf(lengthOf(pool)) && stretches[firstStretch[pool] + first] != nullptr;
        return last - first + (begun ? 0 : 1);
    }
    // highWater of every length as the pools' nextFree make it.
    void refreshHighWater();

    // The full handler's report, then the end of the run (exit code 1).
    [[noreturn]] void reportPoolFull(uint32_t pool) const;

    // ---- Test seam: for benchmarks and tests that reuse one arena, never called by the tool ----
    // Back to the state after build() for the pools in [firstPool, endPool): their root tables
    // and stretches zeroed (a pool keeps its stretches), nextFree reset; every highWater mark
    // reset.
    void empty(uint32_t firstPool = 0, uint32_t endPool = kPoolCount);
};

}  // namespace grav
