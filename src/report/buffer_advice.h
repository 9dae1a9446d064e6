// report/buffer_advice.h: the BufferSize to try after a run whose index filled up part-way, and
// the one stderr line (after "gravlinder: ") that says so.
// At the failure the index holds what the text scanned so far produced. The distinct phrases of a
// text grow at most linearly with the text read, so every fill scaled by totalBytes / scannedBytes,
// plus a quarter for margin, is a generous estimate of what the whole text needs. The BufferSize
// that holds it is rounded up to two significant digits and set against the machine's room:
// resident memory for methods X and Y, disk for method Z. When it does not fit, the line names the
// shards that would.
// Methods X and Y: for each length L the fullest of its 26 pools decides; its node bytes scale, its
// root table does not. The memory a run touches is the node bytes of all pools, scaled the same
// way, plus the 806 root tables. Method Z: the swap file's node bytes scale; the file is claimed
// whole, so the disk it takes is BufferSize * 1024 + 14.
// Invariants:
//   * nothing is read but the arguments, nothing is allocated and nothing is printed (the lines are
//     made while the process ends); all arithmetic is 128-bit or saturating, for text up to 2^64
//     bytes and BufferSize up to 2^31 KB;
//   * known implies 1,024 <= tryKb <= INT32_MAX and tryKb at least the advice the log prints for
//     the same fill; tryKb beyond INT32_MAX is clamped and never fits, and needBytes stays that
//     of the estimate, so that the shards cover the whole run;
//   * fits implies shards == 0; !fits implies shards >= 2;
//   * !known implies fits, tryKb == 0 and a line that is its head alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memindex/pool_arena.h"

namespace grav {

struct BufferAdvice {
    uint32_t percent = 0;    // floor(100 * scanned / total); 0 when total is 0
    bool known = false;      // false when nothing can be estimated (nothing scanned yet)
    uint64_t tryKb = 0;      // M: the BufferSize, in KB, estimated to hold the whole run
    bool fits = true;        // M fits what this machine has (X/Y: memory; Z: disk)
    uint64_t needBytes = 0;  // what the whole run would need of it (X/Y: resident memory; Z: disk)
    uint64_t haveBytes = 0;  // what there is
    uint32_t shards = 0;     // K, when !fits: shards for gravlinder-parallel -n K
};

// Methods X and Y, from the arena as it stands at the failure (highWater or nextFree, whichever
// is further: a shared arena leaves highWater behind). `roomBytes` is the memory the index could
// have used in all: the room left (MemAvailable / cgroup) plus what the arena already holds.
// A scannedBytes above totalBytes (a file that grew) counts as totalBytes.
BufferAdvice AdviseInMemory(const PoolArena& arena, uint64_t scannedBytes, uint64_t totalBytes,
                            uint64_t roomBytes);

// Method Z, from the swap file's next free offset and size, and the disk room (free bytes of the
// swap file's file system plus the swap file's own size, which the next run rebuilds).
// `swapBytes` is not needed by the estimate (nextFree says what the nodes took); it is accepted so
// that the caller hands over the swap file's figures as they are.
BufferAdvice AdviseExternal(uint64_t swapNextFree, uint64_t swapBytes, uint64_t scannedBytes,
                            uint64_t totalBytes, uint64_t diskBytes);

// The text after "gravlinder: ", without a newline, into `out` of `capacity` bytes: cut to fit and
// always NUL-terminated (nothing is written when capacity is 0). Returns the length stored.
//   full pool:   "the index is full after N% of the text (pool 'c', length L); try BufferSize M"
//   swap file:   "the swap file is full after N% of the text; try BufferSize M"
//   memory:      "the memory is full after N% of the text; try BufferSize M"
// When the advice does not fit, the tail is "; BufferSize M needs about G GB, more than the H GB
// here: use method Z or gravlinder-parallel -n K" (the swap file: "...: use gravlinder-parallel
// -n K"). G and H are GiB (2^30 bytes), one decimal below 10 and whole from 10 on; G is rounded
// up, H down. When the advice is not known, the line is its head alone.
// REQUIRES: letter is 'a'..'z'; 1 <= length <= 31.
// The memory itself ran short (short of `shortBytes` more): no BufferSize helps, so the advice
// is the other ways. The need is at least the room and what was refused beyond it.
void MarkMemoryShort(BufferAdvice& advice, uint64_t shortBytes);

size_t FormatPoolFullAdvice(const BufferAdvice& advice, char letter, uint32_t length, char* out,
                            size_t capacity);
size_t FormatSwapFullAdvice(const BufferAdvice& advice, char* out, size_t capacity);
size_t FormatMemoryFullAdvice(const BufferAdvice& advice, char* out, size_t capacity);

// The tail alone, without its "; ": "try BufferSize M" or "BufferSize M needs about ..." (the run
// summary's "advice"); `external` for method Z. Empty when the advice is not known.
size_t FormatAdviceTail(const BufferAdvice& advice, bool external, char* out, size_t capacity);

}  // namespace grav
