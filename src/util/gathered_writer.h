// util/gathered_writer.h: the one way word-list bytes are gathered and written at their place in a
// file: lines are copied into a buffer the caller owns and handed to the file with WriteAt
// (util/file64.h) whenever the buffer is full, so that a line costs a copy and no system call.
// Writers of different parts of one file (threads writing their pieces side by side) each have a
// writer and a buffer of their own, starting at their part's offset.
// Invariants:
//   * bytes reach the file in order, from the starting offset on, back to back;
//   * the first failed write's errno is kept, and nothing is written after it (the gathering goes
//     on, so that end() still tells where the bytes would have ended);
//   * writtenEnd() is the end of the bytes that reached the file, whole writes only.
#pragma once

#include <cstdint>
#include <cstring>

namespace grav {

// The size of the gather buffers of the word-list writers: large writes, few system calls.
inline constexpr uint64_t kGatherBytes = uint64_t{1} << 20;

class GatheredWriter {
  public:
    // Writes to `fd` from `offset` on through the `bufferBytes` at `buffer`, which stay the
    // caller's and must outlive the writer.
    GatheredWriter(int fd, uint64_t offset, char* buffer, uint64_t bufferBytes)
        : fd_(fd), offset_(offset), written_(offset), buffer_(buffer), bufferBytes_(bufferBytes) {}
    GatheredWriter(const GatheredWriter&) = delete;
    GatheredWriter& operator=(const GatheredWriter&) = delete;

    // Appends `length` bytes and CR LF. Returns false once a write has failed.
    bool putLine(const void* bytes, uint64_t length) {
        if (used_ + length + 2 > bufferBytes_) [[unlikely]]
            return putSlowly(bytes, length, "\r\n", 2);
        std::memcpy(buffer_ + used_, bytes, length);
        buffer_[used_ + length] = '\r';
        buffer_[used_ + length + 1] = '\n';
        used_ += length + 2;
        return error_ == 0;
    }

    // Appends `length` bytes, however many. Returns false once a write has failed.
    bool put(const void* bytes, uint64_t length) {
        if (used_ + length > bufferBytes_) [[unlikely]]
            return putSlowly(bytes, length, nullptr, 0);
        std::memcpy(buffer_ + used_, bytes, length);
        used_ += length;
        return error_ == 0;
    }

    // Where the caller may write up to roomLeft() bytes in place; advance() hands them over.
    char* gathered() const { return buffer_ + used_; }
    uint64_t roomLeft() const { return bufferBytes_ - used_; }
    void advance(const char* end) { used_ = static_cast<uint64_t>(end - buffer_); }

    // Writes what is gathered. Returns the errno of the first failed write, or 0.
    int flush();

    // Where the next byte goes in the file.
    uint64_t end() const { return offset_ + used_; }
    uint64_t writtenEnd() const { return written_; }
    int error() const { return error_; }

  private:
    bool putSlowly(const void* bytes, uint64_t length, const char* tail, uint64_t tailLength);

    int fd_;
    uint64_t offset_;   // of the buffer's first byte in the file
    uint64_t written_;  // end of the bytes written
    char* buffer_;
    uint64_t bufferBytes_;
    uint64_t used_ = 0;
    int error_ = 0;
};

}  // namespace grav
