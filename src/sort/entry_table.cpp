#include "sort/entry_table.h"

#include <emmintrin.h>

namespace grav {

namespace {

// The LF bytes among the 16 at `bytes`, one bit each.
inline uint32_t LineFeedMask(const unsigned char* bytes) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n'))));
}

// Fills `offsets` with the start of every line, in file order, and turns the byte before each
// line's end (its LF, or the end of the block) into a NUL. The LFs are the ones the file holds: a
// NUL written over an LF (an empty line after another line) does not merge lines.
template <typename Offset>
void PlaceEntries(unsigned char* block, uint64_t size, Offset* offsets) {
    int64_t i = 0;
    uint64_t start = 0;
    for (uint64_t at = 0; at < size; at += 16) {
        uint32_t mask = LineFeedMask(block + at);
        if (size - at < 16) mask &= (1u << (size - at)) - 1;
        while (mask != 0) {
            const uint64_t end = at + static_cast<uint64_t>(__builtin_ctz(mask));
            mask &= mask - 1;
            offsets[i++] = static_cast<Offset>(start);
            if (end > 0) block[end - 1] = 0;
            start = end + 1;
        }
    }
    if (start < size) {
        offsets[i] = static_cast<Offset>(start);
        block[size - 1] = 0;
    }
}

template <typename Offset>
void PlaceKeys(const unsigned char* block, uint64_t* keys, const Offset* offsets, int64_t count) {
    for (int64_t i = 0; i < count; ++i) keys[i] = SortKey(block + offsets[i]);
}

}  // namespace

// The LFs of up to 255 chunks of 16 bytes are counted in byte lanes, then summed.
uint64_t CountLineFeeds(const unsigned char* block, uint64_t from, uint64_t to) {
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    uint64_t lineFeeds = 0;
    uint64_t at = from;
    const uint64_t size = to;
    while (size - at >= 16) {
        uint64_t chunks = (size - at) / 16;
        if (chunks > 255) chunks = 255;
        __m128i lanes = zero;
        for (; chunks > 0; --chunks, at += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, lineFeed));
        }
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        lineFeeds += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
                     static_cast<uint64_t>(_mm_extract_epi16(sums, 4));
    }
    for (; at < size; ++at) lineFeeds += block[at] == '\n' ? 1 : 0;
    return lineFeeds;
}

int64_t CountLines(const unsigned char* block, uint64_t size) {
    const bool openLast = size > 0 && block[size - 1] != '\n';
    return static_cast<int64_t>(CountLineFeeds(block, 0, size) + (openLast ? 1 : 0));
}

void PlaceTable(unsigned char* block, uint64_t size, uint64_t* keys, uint32_t* offsets,
                int64_t count) {
    PlaceEntries(block, size, offsets);
    PlaceKeys(block, keys, offsets, count);
}

void PlaceTable(unsigned char* block, uint64_t size, uint64_t* keys, uint64_t* offsets,
                int64_t count) {
    PlaceEntries(block, size, offsets);
    PlaceKeys(block, keys, offsets, count);
}

}  // namespace grav
