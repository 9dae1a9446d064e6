// extindex/external_forest.h: index method Z, 2^27 B-trees of order 3 whose nodes live in the swap
// file (extindex/swap_file.h) and are addressed by 64-bit file offsets. Only the root table
// (134,217,728 offsets, 1 GiB) is in RAM; Hash27 of a phrase picks its slot.
// Root block: 1,073,741,889 bytes (2^30 + 65); the table starts at the next 64-byte boundary
// strictly above the block's start, so it always lies 1..64 bytes in and ends inside the block.
// Key order: byte-wise unsigned up to the first difference or NUL; a prefix sorts first, '_'
// before every letter.
// Invariants:
//   * a root slot of 0 is an empty tree (offset 0 is the file header, never a node);
//   * after each completed findOrPut every tree is a B-tree of order 3 (one or two keys per node,
//     key1 < key2, all leaves at one depth) holding each of its phrases once; a node whose key2 is
//     empty may keep a stale child2 that no lookup follows;
//   * nodes of one insertion are allocated bottom-up: the leaf's new sibling, one per split
//     parent, then the new root;
//   * distinctCount counts a phrase before any node of its split is allocated, a new tree's phrase
//     only after its node was allocated.
#pragma once

#include <cstdint>
#include <cstdio>

#include "driver/run_state.h"
#include "extindex/swap_file.h"
#include "memindex/phrase_hash.h"

namespace grav {

inline constexpr uint64_t kRootSlotCount = uint64_t{1} << 27;
inline constexpr uint64_t kRootBlockBytes = (uint64_t{1} << 30) + 65;  // 1,073,741,889

// Root slot of a phrase: 0..134,217,727.
inline uint32_t Hash27(const char* bytes, uint32_t length) {
    return MixPhraseBytes(bytes, length) & 0x7FFFFFFu;
}

// Where the root table starts in a root block at `blockStart`: 64 - (start mod 64) bytes in.
inline uintptr_t RootTableStart(uintptr_t blockStart) { return blockStart + 64 - blockStart % 64; }

class ExternalForest {
  public:
    // `access` and `claim` choose how the swap file is reached and set up; the program uses the
    // defaults, tests and benchmarks the others.
    explicit ExternalForest(RunState& run, SwapAccess access = SwapAccess::kMapped,
                            SpaceClaim claim = SpaceClaim::kAllocate);
    ~ExternalForest();
    ExternalForest(const ExternalForest&) = delete;
    ExternalForest& operator=(const ExternalForest&) = delete;

    // Allocates the root table, creates and zeroes the swap file of run.bufferSizeKb x 1024 + 14
    // bytes, writes its header and the report heading. Ends the process on failure.
    void open();

    // Finds `phrase` (NUL-terminated in a buffer of at least 32 bytes, length 12..31) or stores
    // it. Returns true when it was stored. Ends the run when the swap file is full (exit code 1)
    // or the path stack would overflow (13).
    bool findOrPut(const char* phrase, uint32_t length) {
        return findOrPutInSlot(Hash27(phrase, length), phrase, length);
    }

    // findOrPut in the tree of root slot `slot` (< 2^27) whatever the phrase's hash: lets tests
    // build trees of many phrases without searching for equal hashes.
    bool findOrPutInSlot(uint32_t slot, const char* phrase, uint32_t length);

    // Adapter for the scanner's PhraseSink; `context` is an ExternalForest.
    static void put(void* context, const char* phrase, uint32_t length) {
        static_cast<ExternalForest*>(context)->findOrPut(phrase, length);
    }

    // Walks the trees in slot order and writes every phrase to `out` as one CR LF line, counting
    // the trees in run.forest.trees. Dismantles the trees: afterwards every child field in the
    // swap file is 0. Ends the run if the walk stack would overflow (exit code 13).
    void writeWordList(std::FILE* out);

    // Writes the unsorted word list, the report lines, releases everything and ends the run.
    [[noreturn]] void flush();

    // The swap-space failure: console line, five log lines, exit code 1.
    [[noreturn]] void reportSwapFull();

    // The root offset of tree `slot`; 0 for an empty tree.
    uint64_t root(uint32_t slot) const { return rootTable_[slot]; }
    SwapFile& swapFile() { return swapFile_; }

  private:
    // Hangs a new tree of one node into `slot`.
    void openTree(uint32_t slot, const char* phrase, uint32_t length);
    // Stores a phrase that the descent did not find; the path holds `depth` (node, branch) pairs.
    void insert(uint32_t slot, const char* phrase, uint32_t depth);
    // Post-order walk of one tree, writing its phrases to `out`.
    void walkTree(uint64_t root, std::FILE* out);
    void release();

    RunState& run_;
    SwapAccess access_;
    SpaceClaim claim_;
    uint8_t* rootBlock_ = nullptr;
    uint64_t* rootTable_ = nullptr;
    SwapFile swapFile_;
};

}  // namespace grav
