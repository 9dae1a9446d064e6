// sort/entry_table.h: the word list in memory, as every sort of the sort step sees it.
// The list's bytes lie in one block; the CR before every LF becomes a NUL, so each line is a
// NUL-terminated entry in place, and the entry table holds one reference per line: the line's
// offset in the block. Sorting permutes the table only; no text is moved. Entry order: unsigned
// bytes, a prefix first ("_" sorts before every letter).
// Beside its offset each entry has a key, a window of eight of its bytes as one big-endian number,
// so that partitions and comparisons read the table sequentially instead of chasing each offset
// into the block; the window moves eight bytes on when a sort goes past it. Keys and offsets are
// two arrays moved in step: 12 bytes an entry, each access aligned, the partitions scan keys only.
// Invariants:
//   * the block ends with one NUL beyond the list's bytes and kBlockSlackBytes more zero bytes, so
//     every entry is terminated and any entry may be read a whole window or SIMD load past its NUL;
//   * a table that PlaceTable filled has every key at depth 0.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace grav {

// Zero bytes that follow the terminating NUL of every text block the sort step reads.
inline constexpr uint64_t kBlockSlackBytes = 32;

// Bytes depth..depth+7 of an entry as a big-endian number: bytes from its terminating NUL on read
// as 0, so keys compare like the bytes they hold. REQUIRES: `bytes` lies within the entry or at its
// NUL, and 8 bytes can be read there (the block's slack guarantees it).
inline uint64_t SortKey(const unsigned char* bytes) {
    static_assert(std::endian::native == std::endian::little, "the first byte must load lowest");
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    // The lowest flagged byte is the first zero byte (flags above it may be false ones); keep the
    // bytes below it, drop it and everything after it.
    const uint64_t zeros = (word - 0x0101010101010101u) & ~word & 0x8080808080808080u;
    const uint64_t keep = (zeros & (0 - zeros)) - 1;  // all ones when there is no zero byte
    return __builtin_bswap64(word & keep);
}

// True when the key's window holds the entry's terminator: entries with equal such keys are
// identical.
inline bool KeyEndsEntry(uint64_t key) { return (key & 0xFF) == 0; }

// Entry i is offsets[i] (or wideOffsets[i]) with keys[i]. Offsets are 4 bytes while the block is
// addressable by them, 8 bytes beyond: exactly one of the two arrays is set.
struct EntryTable {
    unsigned char* block = nullptr;  // the list's bytes, one NUL, kBlockSlackBytes of zeros
    uint64_t blockBytes = 0;         // the list's size
    uint64_t* keys = nullptr;
    uint32_t* offsets = nullptr;      // of each line's first byte from the start of the block
    uint64_t* wideOffsets = nullptr;  // the same, for a block of 4 GiB or more
    int64_t count = 0;
    uint64_t blockMapBytes = 0;  // the sizes the block and the table (keys, then offsets, in one
    uint64_t tableMapBytes = 0;  // block) were obtained with, for release
};

// True when a block of `blockBytes` (the list, its NUL and slack) needs 8-byte offsets.
inline bool NeedsWideOffsets(uint64_t blockBytes) { return blockBytes > UINT32_MAX; }

// The LF bytes in [from, to) of `block`.
uint64_t CountLineFeeds(const unsigned char* block, uint64_t from, uint64_t to);

// Number of lines in the `size` bytes at `block`: one per LF, and one for a last line without its
// LF.
int64_t CountLines(const unsigned char* block, uint64_t size);

// Fills `count` (CountLines) offsets with the start of every line, in order, turns the byte before
// each line's end (its LF, or the end of the block) into a NUL and sets every key at depth 0.
// REQUIRES: the `size` bytes at `block` are followed by one NUL and kBlockSlackBytes zeros.
void PlaceTable(unsigned char* block, uint64_t size, uint64_t* keys, uint32_t* offsets,
                int64_t count);
void PlaceTable(unsigned char* block, uint64_t size, uint64_t* keys, uint64_t* offsets,
                int64_t count);

// The first of `count` entries that piece `piece` of `pieces` takes (pieces of about equal size),
// for work shared out over a team. A list has fewer lines than bytes, so count * pieces stays far
// below 2^64.
inline int64_t FirstEntryOfPiece(int64_t count, uint32_t piece, uint32_t pieces) {
    return static_cast<int64_t>(static_cast<uint64_t>(count) * piece / pieces);
}

}  // namespace grav
