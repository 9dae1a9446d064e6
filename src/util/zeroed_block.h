// util/zeroed_block.h: the large zero-filled blocks of the indexes and the sorter.
// A block is an anonymous mapping: zero on arrival, so nothing in it is cleared by hand, and a
// page costs memory only once it is touched. Blocks are reserved, not committed: the kernel's
// overcommit check does not count them (MAP_NORESERVE), so a block may be far larger than the
// memory and swap there are, and only what a run fills is memory. The callers therefore look at
// the room (util/available_memory.h) before they touch a block's pages, in steps of their own;
// the mapping itself is refused only for want of address space (RLIMIT_AS, the address space's
// size) or where the system keeps strict accounting (vm.overcommit_memory 2, which ignores the
// flag and refuses a block the commit limit cannot hold).
// Blocks start on a 2 MiB boundary, so that huge pages, where they are asked for, can cover a
// block from its first byte.
#pragma once

#include <cstdint>

namespace grav {

// At least `bytes` of zeroed memory, reserved without being committed, advised for huge pages
// when `hugePages`; nullptr when the system refuses it.
void* MapZeroed(uint64_t bytes, bool hugePages);

// Gives back a block that MapZeroed(bytes, ...) returned; `bytes` must be the same.
void UnmapZeroed(void* block, uint64_t bytes);

}  // namespace grav
