// extindex/external_forest.h: index method Z, 2^27 B-trees of order 3 whose nodes live in the swap
// file "Gravlinder_64bit.swp" and are addressed by 64-bit file offsets. Only the root table
// (134,217,728 offsets, 1 GiB) is in RAM.
// Swap file: "GRAVLINDERISH", 0x1A, then 88-byte nodes from offset 14, bump-allocated, never moved.
// Node (unaligned, little-endian):
//   | offset | bytes | field                                                      |
//   | 0      | 8     | child0: subtree of keys before key1; 0 none                |
//   | 8      | 8     | child1: keys between key1 and key2 (after key1 if no key2) |
//   | 16     | 8     | child2: keys after key2; meaningless when key2 is empty    |
//   | 24     | 32    | key1: phrase + NUL                                         |
//   | 56     | 32    | key2: phrase + NUL, or empty (first byte 0)                |
// Invariants: offset 0 is the header, so 0 is the empty root slot and the null child; everything
// from nextFree to the end of the file reads as zero; after each completed findOrPut every tree is
// a valid B-tree holding each of its phrases once.
#pragma once

#include <cstdint>

#include "driver/run_state.h"

namespace grav {

inline constexpr uint64_t kChild0 = 0, kChild1 = 8, kChild2 = 16;  // 8 bytes each
inline constexpr uint64_t kKey1 = 24, kKey2 = 56, kKeyBytes = 32, kSwapNodeBytes = 88;
static_assert(kKey2 + kKeyBytes == kSwapNodeBytes);

// Root slot of a phrase: 0..134,217,727.
uint32_t Hash27(const char* bytes, uint32_t length);

class ExternalForest {
public:
    explicit ExternalForest(RunState& run);

    // Allocates and clears the root table, creates and zeroes the swap file, writes its header and
    // the report heading. Ends the process on failure.
    void open();

    // Finds `phrase` (NUL-terminated in a buffer of at least 32 bytes, length 12..31) or stores it.
    // Returns true when it was stored.
    bool findOrPut(const char* phrase, uint32_t length);

    // Adapter for the scanner's PhraseSink; `context` is an ExternalForest.
    static void put(void* context, const char* phrase, uint32_t length) {
        static_cast<ExternalForest*>(context)->findOrPut(phrase, length);
    }

    // Writes the unsorted word list, the report lines, releases everything and ends the run.
    [[noreturn]] void flush();

    // The swap-space failure: console line, five log lines, exit code 1.
    [[noreturn]] void reportSwapFull();

    // (The helper that implements this module adds its members here.)
private:
    RunState& run_;
};

}  // namespace grav
