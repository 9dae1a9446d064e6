// util/word_list_file.h: how every writer of a word list reaches its file.
// A word list is one phrase per line, the phrase's bytes followed by CR LF. Its stream gets one
// large buffer, so lines reach the disk in large writes and no line costs a system call; what is
// still buffered when a failure ends the process reaches the file through exit(), so a word list
// always keeps the lines written so far.
// Invariants: only one word list stream is open at a time (they share the buffer); a write error
// shows in the stream's error state, which FinishWordList reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace grav {

inline constexpr uint32_t kWordListBufferBytes = 4u << 20;

// Gives a freshly opened word list stream the shared buffer. REQUIRES: no I/O on `file` yet.
void BufferWordList(std::FILE* file);

// Appends `bytes` and CR LF: for a phrase-sized line in one call into the stream.
inline void WriteWordListLine(std::FILE* file, const void* bytes, size_t length) {
    constexpr size_t kShortLine = 64;
    if (length <= kShortLine) {
        char line[kShortLine + 2];
        std::memcpy(line, bytes, length);
        line[length] = '\r';
        line[length + 1] = '\n';
        fwrite_unlocked(line, 1, length + 2, file);
        return;
    }
    fwrite_unlocked(bytes, 1, length, file);
    fwrite_unlocked("\r\n", 1, 2, file);
}

// Hands the buffered lines to the file. Returns false when the stream has met a write error at
// any time.
bool FinishWordList(std::FILE* file);

// Prints "Gravlinder: Can't write file %s \n" for `path` and ends the run with exit code 1.
[[noreturn]] void FailWordListWrite(const char* path);

}  // namespace grav
