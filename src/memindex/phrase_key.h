// memindex/phrase_key.h: a phrase held in registers while it descends a tree of methods X and Y.
// The phrase is loaded once as two to four 8-byte words; each stored key is then compared word by
// word with fixed-width loads. Equality is decided first; only at the first word that differs is
// the order worked out, by reading both words big-endian, which gives the order of a byte-wise
// unsigned comparison of the whole key.
// Invariants:
//   * 8 <= length <= 31; word i covers bytes offset[i] .. offset[i] + 7, all inside the key. The
//     last word overlaps its predecessor when the length is not a multiple of 8; the overlapping
//     bytes were found equal already, so the first difference still decides;
//   * a comparison reads exactly `length` bytes' worth of the key's words and nothing outside it.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace grav {

static_assert(std::endian::native == std::endian::little, "keys are read as little-endian words");

class PhraseKey {
  public:
    // REQUIRES: 8 <= length <= 31; `phrase` holds at least `length` bytes.
    PhraseKey(const char* phrase, uint32_t length) : bytes_(phrase), length_(length) {
        assert(length >= 8 && length <= 31);
        words_ = (length + 7) / 8;
        for (uint32_t i = 0; i < words_; ++i) {
            offset_[i] = (i + 1 == words_) ? length - 8 : 8 * i;
            std::memcpy(&word_[i], phrase + offset_[i], 8);
        }
    }

    // Negative when the phrase sorts before `key`, 0 when equal, positive when after.
    int compareWith(const uint8_t* key) const {
        for (uint32_t i = 0; i < words_; ++i) {
            uint64_t stored;
            std::memcpy(&stored, key + offset_[i], 8);
            if (stored != word_[i])
                return __builtin_bswap64(word_[i]) < __builtin_bswap64(stored) ? -1 : 1;
        }
        return 0;
    }

    // Writes the phrase's bytes into a key field of `length` bytes.
    void copyTo(uint8_t* key) const { std::memcpy(key, bytes_, length_); }

    const char* bytes() const { return bytes_; }
    uint32_t length() const { return length_; }

  private:
    const char* bytes_;
    uint32_t length_;
    uint32_t words_;
    uint32_t offset_[4];
    uint64_t word_[4];
};

}  // namespace grav
