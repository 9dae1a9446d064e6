// core/path_stack.h: the fixed-size explicit stacks of the tree methods.
// Trees are descended and walked with explicit stacks, never by recursion. Every forest owns one
// stack of 24,576 cells of 64 bits; each user says how it fills the cells and ends the run with
// exit code 13 at its limit, so that the limits are the same for every method and every caller.
#pragma once

#include <cstdint>

namespace grav {

inline constexpr uint32_t kPathStackCells = 24576;
inline constexpr uint32_t kPathPairLimit = kPathStackCells / 2;      // B-tree descents: 12,288
inline constexpr uint32_t kBstWalkEntryLimit = kPathStackCells / 4;  // X walk: 6,144 entries

// One forest's stack. The descents of lookups and the walks of the flush and the report never
// overlap in time, so one stack serves them all.
struct PathStack {
    uint64_t cells[kPathStackCells] = {};
};

}  // namespace grav
