#include "util/zeroed_block.h"

#include <sys/mman.h>

namespace grav {

namespace {

constexpr uint64_t kHugePageBytes = uint64_t{2} << 20;

uint64_t MappedBytes(uint64_t bytes) {
    return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

}  // namespace

// One huge page more is reserved than the block needs; what lies before the first boundary and
// after the block's end is given back at once. A size whose rounding would wrap is refused like
// any block the address space cannot hold.
void* MapZeroed(uint64_t bytes, bool hugePages) {
    if (bytes > UINT64_MAX - 2 * kHugePageBytes) return nullptr;
    const uint64_t mapped = MappedBytes(bytes);
    const uint64_t reserve = mapped + kHugePageBytes;
    void* map = mmap(nullptr, reserve, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(map);
    const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    if (aligned > start) munmap(map, aligned - start);
    const uintptr_t end = aligned + mapped;
    if (start + reserve > end) munmap(reinterpret_cast<void*>(end), start + reserve - end);
    void* block = reinterpret_cast<void*>(aligned);
    if (hugePages) madvise(block, mapped, MADV_HUGEPAGE);
    return block;
}

void UnmapZeroed(void* block, uint64_t bytes) {
    if (block != nullptr) munmap(block, MappedBytes(bytes));
}

}  // namespace grav
