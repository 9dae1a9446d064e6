// tests/cli/method_z_support.h: what the black-box tests of TreeMethod Z share: the swap file's
// name, header and smallest size, and the tree slot of a phrase worked out from the hash's formula
// on its own (FNV-style over 8-byte groups, then 4-, 2- and 1-byte tails, 27 bits kept), so that
// the tests do not lean on the code under test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fault_support.h"

namespace grav::cli {

inline constexpr uint64_t kMinSwapBytes = 1047566;  // BufferSize 1023: 1023 x 1024 + 14
inline const std::string kSwapName = "Gravlinder_64bit.swp";
inline const std::string kHeader("GRAVLINDERISH\x1A", 14);

inline uint32_t Slot27(const char* text, size_t length) {
    auto word = [&](size_t at, size_t bytes) {
        uint32_t value = 0;
        for (size_t i = 0; i < bytes; ++i)
            value |= uint32_t{static_cast<uint8_t>(text[at + i])} << (8 * i);
        return value;
    };
    const uint32_t prime = 709607;
    uint32_t h = 2166136261u;
    size_t at = 0;
    for (size_t group = 0; group < length / 8; ++group, at += 8) {
        const uint32_t a = word(at, 4);
        h = (h ^ (((a << 5) | (a >> 27)) ^ word(at + 4, 4))) * prime;
    }
    if (length & 4) h = (h ^ word(at, 4)) * prime, at += 4;
    if (length & 2) h = (h ^ word(at, 2)) * prime, at += 2;
    if (length & 1) h = (h ^ word(at, 1)) * prime;
    return (h ^ (h >> 16)) & 0x7FFFFFF;
}

inline uint32_t Slot27(const std::string& text) { return Slot27(text.data(), text.size()); }

// The log record of a run whose 11,904th distinct phrase finds the swap file of BufferSize 1023
// full, every phrase in a tree of its own.
inline const std::vector<std::string> kSwapFullRecordAt1023 = {
    "Word count: 11,904 of them 11,903 distinct",
    "Allocated memory: 1,047,566 bytes",
    "Total Attempts to Find/Put WORDs into B-trees order 3: 0",
    "Used value for third parameter in KB: 1023",
    "Gravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!",
    ""};

// `count` distinct phrases "<prefix><code>_end" of which no two share a tree.
inline std::vector<std::string> PhrasesInDistinctTrees(size_t count, const std::string& prefix) {
    std::vector<std::string> phrases;
    std::set<uint32_t> slots;
    for (uint64_t i = 0; phrases.size() < count; ++i) {
        std::string code;
        for (uint64_t v = i; code.empty() || v != 0; v /= 26)
            code += static_cast<char>('a' + v % 26);
        const std::string phrase = prefix + code + "_end";
        if (slots.insert(Slot27(phrase)).second) phrases.push_back(phrase);
    }
    return phrases;
}

// One sentence per line and phrase, so that each line yields exactly that phrase.
inline std::string Sentences(const std::vector<std::string>& phrases) {
    std::string text;
    for (std::string phrase : phrases) {
        std::replace(phrase.begin(), phrase.end(), '_', ' ');
        text += phrase + ".\n";
    }
    return text;
}

}  // namespace grav::cli
