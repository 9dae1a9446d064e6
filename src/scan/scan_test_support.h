// scan/scan_test_support.h: what the scanner and reader tests share.
//   * PhraseLog: a sink that records every phrase handed over, the 32 bytes of its buffer and the
//     counters at that moment, and keeps distinctCount the way an index would;
//   * ModelPhrases: an independent, deliberately plain model of word and phrase cutting, used as
//     the oracle for long or generated texts;
//   * ConsoleCapture: a temporary FILE* that progress and size lines can be sent to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/run_state.h"

namespace grav::test {

struct PhraseLog {
    RunState* run = nullptr;
    std::vector<std::string> phrases;
    std::vector<std::string> buffers;  // the 32 bytes the sink saw
    std::vector<uint64_t> lineCounts;  // run->lineCount at each hand-over
    std::set<std::string> seen;

    static void put(void* context, const char* phrase, uint32_t length) {
        PhraseLog& log = *static_cast<PhraseLog*>(context);
        log.phrases.emplace_back(phrase, length);
        log.buffers.emplace_back(phrase, 32);
        log.lineCounts.push_back(log.run->lineCount);
        if (log.seen.insert(log.phrases.back()).second) ++log.run->index.distinctCount;
    }
};

// The cutting of words and phrases written out plainly, byte by byte, as the oracle for long or
// generated texts: letters are stored into a 32-byte word buffer as they come, a word of 1..31
// letters gets its NUL and enters a four-slot window that shifts, a break empties the window, and
// a phrase of at most 31 bytes is written over the word buffer, which is what the sink sees.
// `texts` are consecutive files: the window runs on, and a word ends with its file.
struct ModelScan {
    std::vector<std::string> phrases;
    std::vector<std::string> buffers;  // the 32 bytes of the word buffer at each hand-over
};

inline ModelScan ModelPhrases(const std::vector<std::string>& texts) {
    ModelScan result;
    char wordBuffer[32] = {};
    char window[4][32] = {};
    uint32_t wordLength = 0;
    uint32_t windowCount = 0;
    auto completeWord = [&]() {
        wordBuffer[wordLength] = '\0';
        if (++windowCount == 5) {
            windowCount = 4;
            std::memcpy(window[0], window[1], 32);
            std::memcpy(window[1], window[2], 32);
            std::memcpy(window[2], window[3], 32);
        }
        std::memcpy(window[windowCount - 1], wordBuffer, wordLength + 1);
        if (windowCount < 4) return;
        const size_t length = std::strlen(window[0]) + std::strlen(window[1]) +
                              std::strlen(window[2]) + std::strlen(window[3]) + 3;
        if (length > 31) return;
        size_t at = 0;
        for (int slot = 0; slot < 4; ++slot) {
            if (slot > 0) wordBuffer[at++] = '_';
            for (const char* p = window[slot]; *p != '\0'; ++p) wordBuffer[at++] = *p;
        }
        wordBuffer[at] = '\0';
        if (length < 12) return;
        result.phrases.emplace_back(wordBuffer, length);
        result.buffers.emplace_back(wordBuffer, 32);
    };
    for (const std::string& text : texts) {
        wordLength = 0;
        for (const char ch : text) {
            const unsigned char c = static_cast<unsigned char>(ch);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
                if (wordLength < 31) wordBuffer[wordLength] = static_cast<char>(c | 0x20);
                ++wordLength;
                continue;
            }
            if (wordLength >= 1 && wordLength <= 31) completeWord();
            if (c != '\0' && std::strchr(".!?:;,\t", c) != nullptr) windowCount = 0;
            wordLength = 0;
        }
        if (wordLength >= 1 && wordLength <= 31) completeWord();
    }
    return result;
}

class ConsoleCapture {
  public:
    ConsoleCapture() : file_(std::tmpfile()) {}
    ~ConsoleCapture() {
        if (file_ != nullptr) std::fclose(file_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::FILE* file() const { return file_; }

    // Everything written so far.
    std::string text() const {
        std::fflush(file_);
        std::string bytes;
        std::rewind(file_);
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) bytes.append(buffer, n);
        return bytes;
    }

  private:
    std::FILE* file_;
};

}  // namespace grav::test
