// util/word_list_file.h: how every writer of a word list reaches its file.
// A word list is one phrase per line, the phrase's bytes followed by CR LF. Its stream gets one
// large buffer, so lines reach the disk in large writes and no line costs a system call. What is
// still staged or buffered when a failure ends the process is the business of whoever owns the
// file (output/out_file.h), which hands the staged lines over with HandOverActiveWordList.
// Invariants: only one word list stream is open at a time (they share the buffer); a write error
// shows in the stream's error state, which FinishWordList reports; only one WordListOutput is in
// use at a time (they share the staging block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace grav {

inline constexpr uint32_t kWordListBufferBytes = 4u << 20;

// Gives a freshly opened word list stream the shared buffer. REQUIRES: no I/O on `file` yet.
void BufferWordList(std::FILE* file);

// Word list lines, gathered in a staging block and handed to the stream (which has the large buffer
// above) a block at a time, so that a line costs a few register moves and
// no library call.
class WordListOutput {
  public:
    static constexpr uint32_t kBufferBytes = kWordListBufferBytes;
    static constexpr uint32_t kStageBytes = 256u << 10;
    static constexpr uint32_t kShortLine = 64;  // longer lines go to the stream directly

    explicit WordListOutput(std::FILE* file);
    ~WordListOutput();
    WordListOutput(const WordListOutput&) = delete;
    WordListOutput& operator=(const WordListOutput&) = delete;

    // Appends `bytes` and CR LF.
    void writeLine(const void* bytes, uint32_t length) {
        if (length > kShortLine || used_ > kStageBytes - kShortLine - 2) [[unlikely]] {
            writeSlowly(bytes, length);
            return;
        }
        char* at = stage_ + used_;
        CopyShort(at, static_cast<const char*>(bytes), length);
        at[length] = '\r';
        at[length + 1] = '\n';
        used_ += length + 2;
    }

    // Room for a line of at most `length` bytes (at most kShortLine) written in place; endLine
    // then appends CR LF to the `length` bytes actually written there.
    char* lineRoom(uint32_t length) {
        if (used_ > kStageBytes - length - 2) handOver();
        return stage_ + used_;
    }
    void endLine(uint32_t length) {
        stage_[used_ + length] = '\r';
        stage_[used_ + length + 1] = '\n';
        used_ += length + 2;
    }

    // Hands the staged lines to the stream and flushes it. Returns false when the stream has met
    // a write error at any time.
    bool finish();

  private:
    // Copies 0..64 bytes with loads and stores of 8 or 16 bytes that stay within the source.
    static void CopyShort(char* to, const char* from, uint32_t length) {
        if (length >= 16) {
            for (uint32_t i = 0; i + 16 < length; i += 16) std::memcpy(to + i, from + i, 16);
            std::memcpy(to + length - 16, from + length - 16, 16);
        } else if (length >= 8) {
            std::memcpy(to, from, 8);
            std::memcpy(to + length - 8, from + length - 8, 8);
        } else {
            std::memcpy(to, from, length);
        }
    }

    friend void HandOverActiveWordList();
    void writeSlowly(const void* bytes, uint32_t length);
    void handOver();

    std::FILE* file_;
    char* stage_;
    uint32_t used_ = 0;
};

// Hands the buffered lines to the file. Returns false when the stream has met a write error at
// any time.
bool FinishWordList(std::FILE* file);

// Hands the lines staged by the WordListOutput in use, if any, to its stream: for an ending that
// keeps the lines written so far.
void HandOverActiveWordList();

// Prints "Gravlinder: Can't write file %s \n" for `name` (OutFile as given), the reason of the
// write that failed (the errno it left) on stderr for `failedFile`, the file actually written, and
// ends the run with exit code 1. REQUIRES: called right after the failed call.
[[noreturn]] void FailWordListWrite(const char* name, const char* failedFile);

}  // namespace grav
