// A method Z run whose nodes reach past 4 GiB of swap file: 64 million distinct phrases, a swap
// file of 5 GB (about 7.4 GB of disk with the text and the word list). Checks that every phrase
// comes out once, that the trees and the advice are reported from what is on disk, and that the
// file is left with every child field 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "method_z_support.h"
#include "slow_support.h"

namespace grav::cli {
namespace {

constexpr uint64_t kWords = 64000000;
constexpr uint64_t kPhrases = kWords - 3;
constexpr int32_t kBufferSizeKb = 5000000;
constexpr uint64_t kWordLetters = 6;  // 26^6 > kWords: every word is distinct

// Word i: its base-26 digits as letters, least significant first, always six of them.
void WordOf(uint64_t index, char* out) {
    for (uint64_t i = 0; i < kWordLetters; ++i, index /= 26)
        out[i] = static_cast<char>('a' + index % 26);
}

bool IndexOf(const char* word, uint64_t& index) {
    index = 0;
    for (uint64_t i = kWordLetters; i-- != 0;) {
        if (word[i] < 'a' || word[i] > 'z') return false;
        index = index * 26 + static_cast<uint64_t>(word[i] - 'a');
    }
    return true;
}

// The disk the run takes: the text (a word and its separator per word), the swap file of the
// whole BufferSize (its space is claimed at set-up) and the word list (a phrase and CR LF each).
constexpr uint64_t kDiskBytes =
    kWords * (kWordLetters + 1) + uint64_t{kBufferSizeKb} * 1024 + 14 + kPhrases * 29;

TEST(MethodZSlow, NodesBeyondFourGiB) {
    if (const std::string why = RoomShortfall(kDiskBytes,
                                              "the text, a 5 GB swap file and the "
                                              "word list");
        !why.empty())
        GTEST_SKIP() << why;
    BigFilesDir dir;
    // The text: the words in order, so that the phrases are the 63,999,997 windows (i .. i+3).
    {
        std::FILE* text = std::fopen(dir.pathOf("text.txt").c_str(), "wb");
        ASSERT_NE(text, nullptr);
        std::vector<char> block;
        char word[kWordLetters];
        for (uint64_t i = 0; i < kWords; ++i) {
            WordOf(i, word);
            block.insert(block.end(), word, word + kWordLetters);
            block.push_back(i % 16 == 15 ? '\n' : ' ');
            if (block.size() >= (1u << 20)) {
                ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), text), block.size());
                block.clear();
            }
        }
        ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), text), block.size());
        ASSERT_EQ(std::fclose(text), 0);
    }
    dir.write("in.lst", "text.txt\n");
    std::vector<bool> slotUsed(uint64_t{1} << 27);
    uint64_t trees = 0;
    {
        char phrase[32];
        for (uint64_t i = 0; i < kPhrases; ++i) {
            for (uint64_t w = 0; w < 4; ++w) {
                WordOf(i + w, phrase + 7 * w);
                if (w != 3) phrase[7 * w + 6] = '_';
            }
            const uint32_t slot = Slot27(phrase, 27);
            if (!slotUsed[slot]) ++trees;
            slotUsed[slot] = true;
        }
    }

    const RunResult result = dir.run({"in.lst", "out.txt", std::to_string(kBufferSizeKb), "Z"});
    ASSERT_EQ(result.exitCode, 0) << result.output.substr(
        result.output.size() > 2000 ? result.output.size() - 2000 : 0);

    // Every window exactly once.
    {
        std::FILE* list = std::fopen(dir.pathOf("out.txt").c_str(), "rb");
        ASSERT_NE(list, nullptr);
        std::vector<bool> seen(kPhrases);
        uint64_t lines = 0;
        uint64_t bad = 0;
        char line[64];
        while (std::fgets(line, sizeof line, list) != nullptr) {
            ++lines;
            uint64_t first = 0;
            uint64_t next = 0;
            bool ok = std::string(line).size() == 29 && line[27] == '\r' && line[28] == '\n' &&
                      IndexOf(line, first) && first < kPhrases && !seen[first];
            for (uint64_t w = 1; ok && w < 4; ++w)
                ok = line[7 * w - 1] == '_' && IndexOf(line + 7 * w, next) && next == first + w;
            if (ok) {
                seen[first] = true;
            } else if (++bad <= 5) {
                ADD_FAILURE() << "unexpected line " << lines << ": " << line;
            }
        }
        std::fclose(list);
        EXPECT_EQ(lines, kPhrases);
        EXPECT_EQ(bad, 0u);
    }

    // The swap file: nodes back to back from offset 14, every child field 0, zeros after them.
    uint64_t nodes = 0;
    {
        std::FILE* swap = std::fopen(dir.pathOf("Gravlinder_64bit.swp").c_str(), "rb");
        ASSERT_NE(swap, nullptr);
        char header[14];
        ASSERT_EQ(std::fread(header, 1, 14, swap), 14u);
        EXPECT_EQ(std::string(header, 14), std::string("GRAVLINDERISH\x1A", 14));
        char node[88];
        uint64_t nonZeroChildren = 0;
        uint64_t nonZeroTail = 0;
        bool inNodes = true;
        while (std::fread(node, 1, 88, swap) == 88) {
            if (inNodes && node[24] == '\0') inNodes = false;
            if (inNodes) {
                ++nodes;
                for (int i = 0; i < 24; ++i) nonZeroChildren += node[i] != '\0';
            } else {
                for (int i = 0; i < 88; ++i) nonZeroTail += node[i] != '\0';
            }
        }
        std::fclose(swap);
        EXPECT_EQ(nonZeroChildren, 0u);
        EXPECT_EQ(nonZeroTail, 0u);
    }
    EXPECT_EQ(dir.sizeOf("Gravlinder_64bit.swp"), uint64_t{kBufferSizeKb} * 1024 + 14);
    const uint64_t nextFree = 14 + 88 * nodes;
    EXPECT_GT(nextFree, uint64_t{1} << 32);

    auto grouped = [](uint64_t value) {
        const std::string digits = std::to_string(value);
        std::string text;
        for (size_t i = 0; i < digits.size(); ++i) {
            if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
            text += digits[i];
        }
        return text;
    };
    EXPECT_EQ(LastLogRecord(dir.log()),
              (std::vector<std::string>{
                  "Number Of Trees(GREATER THE BETTER): " + grouped(trees),
                  "Used value for third parameter in KB: 5,000,000",
                  "Use next time as third parameter: " + grouped((nextFree + 1) / 1024 + 1)}));
}

}  // namespace
}  // namespace grav::cli
