// core/phrase_hash.h: the hash that spreads phrases over the trees of every index method.
// One mixing function over the phrase bytes; method X and Y keep 13 bits of it (a root slot of a
// pool), method Z keeps 27 bits (a slot of its root table). All arithmetic is unsigned 32-bit and
// wraps on purpose.
#pragma once

#include <cstdint>
#include <cstring>

namespace grav {

inline constexpr uint32_t kHashOffsetBasis = 2166136261u;  // 0x811C9DC5
inline constexpr uint32_t kHashPrime = 709607u;

// Mixes `length` bytes: 8-byte groups, then a 4-, 2- and 1-byte tail as the length's bits say.
// Returns h ^ (h >> 16), which the callers mask.
inline uint32_t MixPhraseBytes(const char* bytes, uint32_t length) {
    uint32_t h = kHashOffsetBasis;
    const char* p = bytes;
    for (uint32_t groups = length / 8; groups != 0; --groups, p += 8) {
        uint32_t a;
        uint32_t d;
        std::memcpy(&a, p, 4);
        std::memcpy(&d, p + 4, 4);
        h = (h ^ (((a << 5) | (a >> 27)) ^ d)) * kHashPrime;
    }
    if (length & 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        h = (h ^ w) * kHashPrime;
        p += 4;
    }
    if (length & 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        h = (h ^ w) * kHashPrime;
        p += 2;
    }
    if (length & 1) {
        // The byte is read as signed and widened with its sign; phrase bytes are below 0x80.
        h = (h ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)))) * kHashPrime;
    }
    return h ^ (h >> 16);
}

// Root slot of a phrase in its pool: 0..8,191.
inline uint32_t Hash13(const char* bytes, uint32_t length) {
    return MixPhraseBytes(bytes, length) & 0x1FFFu;
}

// Root slot of a phrase in method Z's root table: 0..134,217,727.
inline uint32_t Hash27(const char* bytes, uint32_t length) {
    return MixPhraseBytes(bytes, length) & 0x7FFFFFFu;
}

}  // namespace grav
