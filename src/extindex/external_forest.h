// extindex/external_forest.h: index method Z, 2^27 B-trees of order 3 whose nodes live in the swap
// file (extindex/swap_file.h) and are addressed by 64-bit file offsets. Only the root table
// (134,217,728 slots) is in RAM; Hash27 of a phrase picks its slot.
// Root block: 1,073,741,889 bytes (2^30 + 65); the table starts at the next 64-byte boundary
// strictly above the block's start, so it always lies 1..64 bytes in and ends inside the block.
// A slot holds its tree's root in one of two forms, chosen at set-up from the file's size:
//   * narrow, for files of up to 14 + 88 x (2^32 - 1) bytes (BufferSize up to 369,098,751, about
//     378 GB), whose nodes all have numbers below 2^32: 32 bits, the number k + 1 of the node at
//     offset 14 + 88k; the table takes the first 512 MiB of the block and the rest is never
//     touched, so the lookups' random reads span half the memory and half the pages;
//   * wide, for larger files: the node's 64-bit offset, the whole 1 GiB.
// Either way 0 is an empty tree. The block is an anonymous mapping (zero-filled, huge pages asked
// for), so only the pages of the table that slots reach are ever given memory. Slots are reached at
// random, so a long run touches the whole table: open() asks for room for it (512 MiB or 1 GiB,
// util/available_memory.h) before anything is reserved or created, and a run short of it ends
// there, like a refused mapping, with the memory-limit line on stderr, rather than being killed
// later by a memory cgroup's limit.
// Key order: byte-wise unsigned up to the first difference or NUL; a prefix sorts first, '_'
// before every letter. The search, the insertion and the walk are those of core/btree3.h, which
// method Y shares.
// Invariants:
//   * a root slot of 0 is an empty tree (offset 0 is the file header, never a node);
//   * after each completed findOrPut every tree is a B-tree of order 3 (one or two keys per node,
//     key1 < key2, all leaves at one depth) holding each of its phrases once; a node whose key2 is
//     empty may keep a stale child2 that no lookup follows;
//   * nodes of one insertion are allocated bottom-up: the leaf's new sibling, one per split
//     parent, then the new root;
//   * distinctCount counts a phrase before any node of its split is allocated, a new tree's phrase
//     only after its node was allocated;
//   * the forest owns its path stack, which the descents and the final walk share;
//   * walks of disjoint ranges of root slots touch disjoint nodes (no node of a tree is linked
//     from another tree), so threads may walk them side by side, each with a stack of its own,
//     while the swap file is reached through memory (SwapFile::reachedThroughMemory).
#pragma once

#include <cassert>
#include <cstdint>
#include <cstdio>

#include "core/path_stack.h"
#include "core/phrase_hash.h"
#include "core/run_state.h"
#include "extindex/swap_file.h"
#include "util/available_memory.h"
#include "util/gathered_writer.h"

namespace grav {

inline constexpr uint64_t kRootSlotCount = uint64_t{1} << 27;
inline constexpr uint64_t kRootBlockBytes = (uint64_t{1} << 30) + 65;  // 1,073,741,889

// Where the root table starts in a root block at `blockStart`: 64 - (start mod 64) bytes in.
inline uintptr_t RootTableStart(uintptr_t blockStart) { return blockStart + 64 - blockStart % 64; }

// Node numbers of the narrow root table: k + 1 for the node at 14 + 88k.
inline constexpr uint64_t kNarrowRootLimit = 0xFFFFFFFFu;  // node numbers 1..2^32 - 1
inline uint32_t NodeNumber(uint64_t offset) {
    return static_cast<uint32_t>((offset - kSwapHeaderBytes) / kSwapNodeBytes + 1);
}
inline uint64_t NodeOffset(uint32_t number) {
    return number == 0 ? 0 : kSwapNodeBytes * number - (kSwapNodeBytes - kSwapHeaderBytes);
}
// Whether a swap file of `sizeBytes` numbers all its nodes in 32 bits.
inline bool FitsNarrowRoots(uint64_t sizeBytes) {
    return sizeBytes - kSwapHeaderBytes <= kSwapNodeBytes * kNarrowRootLimit;
}

class WordListOutput;

class ExternalForest {
  public:
    // The forest raises `counters`, which must outlive it. `access` and `claim` choose how the
    // swap file is reached and set up; the program uses the defaults, tests and benchmarks the
    // others. `wideRoots` forces the 64-bit root table whatever the file's size.
    explicit ExternalForest(IndexCounters& counters, SwapAccess access = SwapAccess::kMemory,
                            SpaceClaim claim = SpaceClaim::kAllocate, bool wideRoots = false);
    ~ExternalForest();
    ExternalForest(const ExternalForest&) = delete;
    ExternalForest& operator=(const ExternalForest&) = delete;

    // Allocates the root table, creates and zeroes the swap file of bufferSizeKb x 1024 + 14
    // bytes and writes its header. Ends the process on failure; when the room is short of the
    // table's bytes, before the swap file is touched.
    void open(int32_t bufferSizeKb);

    // Where open() reads the room for the root table: AvailableMemoryBytes by default; tests stand
    // in their own figure. The swap file has its own probe (swapFile().setMemoryProbe).
    void setMemoryProbe(MemoryProbe probe) { memoryProbe_ = probe; }

    // Finds `phrase` (NUL-terminated in a buffer of at least 32 bytes, length 12..31) or stores
    // it. Returns true when it was stored. Ends the run when the swap file is full (exit code 1)
    // or the path stack would overflow (13).
    bool findOrPut(const char* phrase, uint32_t length) {
        return findOrPutInSlot(Hash27(phrase, length), phrase, length);
    }

    // findOrPut in the tree of root slot `slot` (< 2^27) whatever the phrase's hash: lets tests
    // build trees of many phrases without searching for equal hashes.
    bool findOrPutInSlot(uint32_t slot, const char* phrase, uint32_t length);

    // Walks the trees in slot order and writes every phrase to `lines` as one CR LF line; returns
    // the number of trees. Dismantles the trees: afterwards every child field in the swap file is
    // 0. Ends the run if the walk stack would overflow (exit code 13).
    uint32_t writeWordList(WordListOutput& lines);

    // ---- Walks of ranges of root slots, for threads that walk them side by side ----
    // A range [first, end) has both ends multiples of kRangeSlotMultiple (at most kRootSlotCount).
    static constexpr uint64_t kRangeSlotMultiple = 64;

    // A thread's stacks for the range walks: the walk's own, and the branches still to take of
    // the nodes on a measured path.
    struct WalkScratch {
        PathStack stack;
        uint8_t branchesLeft[kPathStackCells];
    };

    // What the walk of the range would write, found without writing a byte: the bytes of its
    // lines, and whether one of its trees has a path longer than the walk's stack (the walk would
    // end the run in that tree; `lineBytes` then counts only the trees before it). Exact for trees
    // that findOrPut made, where each node is linked from one place only.
    struct RangeMeasure {
        uint64_t lineBytes = 0;
        bool tooHigh = false;
    };
    RangeMeasure measureRange(uint64_t first, uint64_t end, WalkScratch& scratch);

    // writeWordList over the range only, its lines gathered into `lines`; returns the number of
    // trees. REQUIRES: no tree of the range is too high (measureRange), so that it never ends the
    // run and may run on any thread.
    uint32_t writeRange(uint64_t first, uint64_t end, GatheredWriter& lines, PathStack& stack);
    // writeWordList over the slots from `first` on, on the run's thread, with the forest's stack;
    // ends the run as writeWordList does.
    uint32_t writeWordListFrom(uint64_t first, WordListOutput& lines);

    // Releases the root table and closes the swap file, which stays on disk. Ends the run when
    // the swap file cannot be written out.
    void close();

    // Hints for a lookup to come (they change nothing): the root slot of tree `slot`, then the
    // root node that the slot names, if any.
    void prefetchSlot(uint32_t slot) const {
        if (narrowRoots_ != nullptr) [[likely]] {
            PrefetchLine(narrowRoots_ + slot);
        } else {
            PrefetchLine(wideRoots_ + slot);
        }
    }
    void prefetchRoot(uint32_t slot) const {
        const uint64_t root = this->root(slot);
        if (root != 0) swapFile_.prefetchNode(root);
    }

    // The root offset of tree `slot`; 0 for an empty tree.
    uint64_t root(uint32_t slot) const {
        if (narrowRoots_ != nullptr) [[likely]]
            return NodeOffset(narrowRoots_[slot]);
        return wideRoots_[slot];
    }
    // Whether the root table holds 32-bit node numbers (after open()).
    bool narrowRoots() const { return narrowRoots_ != nullptr; }
    SwapFile& swapFile() { return swapFile_; }
    const SwapFile& swapFile() const { return swapFile_; }

  private:
    // The swap file's nodes as core/btree3.h reaches them (offsets, 32-byte key fields).
    class FileNodes;
    // FileNodes with the phrase of one lookup and the root slot it may change.
    class Lookup;

    // Hangs a new tree of one node into `slot`.
    void openTree(uint32_t slot, const char* phrase, uint32_t length);
    void setRoot(uint32_t slot, uint64_t node) {
        if (narrowRoots_ != nullptr) [[likely]] {
            assert(NodeOffset(NodeNumber(node)) == node);  // on the grid, numbered below 2^32
            narrowRoots_[slot] = NodeNumber(node);
        } else {
            wideRoots_[slot] = node;
        }
    }
    // Slot order walk over the roots [first, end) of one table form.
    template <class Slot, class Lines>
    uint32_t walkRoots(const Slot* table, uint64_t first, uint64_t end, Lines& lines,
                       PathStack& stack);
    // Post-order walk of one tree, writing its phrases to `lines`.
    template <class Lines>
    void walkTree(uint64_t root, Lines& lines, PathStack& stack);
    template <class Slot>
    RangeMeasure measureRoots(const Slot* table, uint64_t first, uint64_t end,
                              WalkScratch& scratch);
    void release();

    IndexCounters& counters_;
    SwapAccess access_;
    SpaceClaim claim_;
    bool forceWideRoots_;
    MemoryProbe memoryProbe_ = nullptr;  // nullptr: AvailableMemoryBytes
    uint8_t* rootBlock_ = nullptr;
    uint32_t* narrowRoots_ = nullptr;  // one of the two is set while the table exists
    uint64_t* wideRoots_ = nullptr;
    SwapFile swapFile_;
    PathStack stack_;
};

}  // namespace grav
