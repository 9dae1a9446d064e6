#include "sort/letter_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace grav {
namespace {

// Keys at depth 0 of entries with these first bytes ('.' stands for an empty entry).
std::vector<uint64_t> KeysOf(const std::string& firstBytes) {
    std::vector<uint64_t> keys;
    for (const char c : firstBytes)
        keys.push_back(c == '.' ? 0 : uint64_t{static_cast<unsigned char>(c)} << 56 | 0x5F00);
    return keys;
}

// The grouping the passes find, whole and piece by piece: every split of the list into pieces of
// one size gives the same leading run, and each pass holds only entries of its letter.
TEST(LetterRuns, PiecesFindThePassesOfTheWholeList) {
    struct Case {
        const char* firstBytes;
        int64_t grouped;  // entries in the leading run grouped by first letter
    };
    const Case cases[] = {
        {"", 0},
        {"aabbcc", 6},  // grouped throughout
        {"bbaacc", 2},  // an earlier letter after a later one ends the passes
        {"aa_bb", 2},   // a first byte that is no letter
        {"aa.bb", 2},   // an empty entry
        {"acb", 2},     // a skipped letter is no break, going back is
        {"zz{a", 2},    // the byte after 'z'
        {"a\xe9", 1},   // a byte of 0x80 and more
        {"abcdefghijklmnopqrstuvwxyz", 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstBytes);
        const std::vector<uint64_t> keys = KeysOf(c.firstBytes);
        const int64_t count = static_cast<int64_t>(keys.size());
        for (int64_t pieceSize = 1; pieceSize <= (count > 0 ? count : 1); ++pieceSize) {
            SCOPED_TRACE(pieceSize);
            LetterRuns runs;
            int64_t grouped = 0;
            bool broken = false;
            for (int64_t first = 0; first < count || first == 0; first += pieceSize) {
                const int64_t entries = count - first < pieceSize ? count - first : pieceSize;
                const int64_t end = runs.find(keys.data() + first, entries);
                EXPECT_EQ(runs.begin(0), 0);
                for (uint32_t pass = 0; pass < kLetterPasses; ++pass) {
                    for (int64_t i = runs.begin(pass); i < runs.begin(pass) + runs.entries(pass);
                         ++i)
                        EXPECT_EQ(keys[static_cast<size_t>(first + i)] >> 56, 'a' + pass);
                }
                if (broken) {
                    EXPECT_EQ(end, 0);
                }
                grouped += end;
                if (end < entries) broken = true;
                if (count == 0) break;
            }
            EXPECT_EQ(grouped, c.grouped);
        }
    }
}

}  // namespace
}  // namespace grav
