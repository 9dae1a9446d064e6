// util/zeroed_block.h: the large zero-filled blocks of the indexes and the sorter.
// A block is an anonymous mapping: zero on arrival, so nothing in it is cleared by hand, and a
// page costs memory only once it is touched. Blocks start on a 2 MiB boundary, so that huge
// pages, where they are asked for, can cover a block from its first byte.
#pragma once

#include <cstdint>

namespace grav {

// At least `bytes` of zeroed memory, advised for huge pages when `hugePages`; nullptr when the
// system refuses it.
void* MapZeroed(uint64_t bytes, bool hugePages);

// Gives back a block that MapZeroed(bytes, ...) returned; `bytes` must be the same.
void UnmapZeroed(void* block, uint64_t bytes);

}  // namespace grav
