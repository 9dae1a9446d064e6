#include "memindex/phrase_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace grav {
namespace {

int Sign(int value) { return (value > 0) - (value < 0); }

// Every length a phrase can have, a first difference at every byte (including those covered twice
// by the overlapping last word), in both directions, with a later difference that must not decide.
// Keys sit in heap blocks of exactly their length, so a read past the key trips the sanitizer.
TEST(PhraseKey, OrderEqualsByteWiseComparisonAtEveryPosition) {
    for (uint32_t length = 12; length <= 31; ++length) {
        std::string phrase(length, 'm');
        for (uint32_t at = 0; at < length; ++at)
            phrase[at] = static_cast<char>('a' + (at * 7) % 26);
        const PhraseKey key(phrase.c_str(), length);
        std::unique_ptr<uint8_t[]> stored(new uint8_t[length]);

        std::memcpy(stored.get(), phrase.data(), length);
        ASSERT_EQ(key.compareWith(stored.get()), 0) << length;

        for (uint32_t at = 0; at < length; ++at) {
            for (const int delta : {-1, +1}) {
                std::memcpy(stored.get(), phrase.data(), length);
                stored[at] = static_cast<uint8_t>(stored[at] + delta);
                if (at + 1 < length)
                    stored[length - 1] = static_cast<uint8_t>(stored[length - 1] - delta);
                const int expected = Sign(std::memcmp(phrase.data(), stored.get(), length));
                ASSERT_EQ(Sign(key.compareWith(stored.get())), expected)
                    << "length " << length << " byte " << at << " delta " << delta;
            }
        }
    }
}

TEST(PhraseKey, CopiesExactlyItsLength) {
    const char phrase[] = "abcdefghijklmnopq";
    uint8_t field[20];
    std::memset(field, 0x5A, sizeof field);
    PhraseKey(phrase, 17).copyTo(field);
    EXPECT_EQ(std::memcmp(field, phrase, 17), 0);
    EXPECT_EQ(field[17], 0x5A);
}

}  // namespace
}  // namespace grav
