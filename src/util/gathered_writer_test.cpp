#include "util/gathered_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace grav {
namespace {

// A scratch file, removed at the end; its bytes read back whole.
class ScratchFile {
  public:
    ScratchFile() {
        fd_ = mkstemp(path_);
        EXPECT_GE(fd_, 0);
    }
    ~ScratchFile() {
        close(fd_);
        unlink(path_);
    }
    int fd() const { return fd_; }
    const char* path() const { return path_; }
    std::string bytes() const {
        std::string all;
        char chunk[256];
        for (off_t at = 0;;) {
            const ssize_t got = pread(fd_, chunk, sizeof chunk, at);
            if (got <= 0) return all;
            all.append(chunk, static_cast<size_t>(got));
            at += got;
        }
    }

  private:
    char path_[32] = "/tmp/grav_gathered_XXXXXX";
    int fd_ = -1;
};

// Lines shorter than the buffer, one that fills it exactly, and ones longer than it, written by
// writers of different parts of one file: each part lands at its offset, back to back.
TEST(GatheredWriter, PartsLandAtTheirOffsetsAcrossBufferBoundaries) {
    ScratchFile file;
    char buffer[8];
    const std::string parts[] = {"ab", "cdef", "", "012345", "a line longer than the buffer"};
    std::string expected;
    for (const std::string& part : parts) expected += part + "\r\n";
    // The second part of the file first, from where the first part will end.
    GatheredWriter second(file.fd(), 4 + 6, buffer, sizeof buffer);
    for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(second.putLine(parts[i].data(), parts[i].size()));
    EXPECT_EQ(second.end(), expected.size());
    EXPECT_EQ(second.flush(), 0);
    EXPECT_EQ(second.writtenEnd(), expected.size());
    GatheredWriter first(file.fd(), 0, buffer, sizeof buffer);
    EXPECT_TRUE(first.put("ab\r\n", 4));
    // Written in place once the buffer has room for the line.
    EXPECT_EQ(first.roomLeft(), 4u);
    EXPECT_EQ(first.flush(), 0);
    ASSERT_EQ(first.roomLeft(), 8u);
    std::memcpy(first.gathered(), "cdef\r\n", 6);
    first.advance(first.gathered() + 6);
    EXPECT_EQ(first.flush(), 0);
    EXPECT_EQ(first.end(), 10u);
    EXPECT_EQ(file.bytes(), expected);
}

// A file that takes no writes: the first failure's errno stays, every later call reports it, and
// the written end stays where the last whole write ended.
TEST(GatheredWriter, FirstFailedWriteIsKeptAndNothingFollowsIt) {
    ScratchFile file;
    char buffer[4];
    GatheredWriter good(file.fd(), 0, buffer, sizeof buffer);
    EXPECT_TRUE(good.put("12345678", 8));  // two whole buffers, the second still gathered
    EXPECT_EQ(good.writtenEnd(), 4u);
    EXPECT_EQ(good.flush(), 0);
    EXPECT_EQ(good.writtenEnd(), 8u);

    const int readOnly = open(file.path(), O_RDONLY);
    ASSERT_GE(readOnly, 0);
    GatheredWriter refused(readOnly, 8, buffer, sizeof buffer);
    EXPECT_TRUE(refused.putLine("ab", 2));  // fits: nothing written yet
    EXPECT_FALSE(refused.putLine("cd", 2));
    EXPECT_EQ(refused.error(), EBADF);
    EXPECT_FALSE(refused.put("x", 1));
    EXPECT_EQ(refused.flush(), EBADF);
    EXPECT_EQ(refused.writtenEnd(), 8u);
    EXPECT_EQ(refused.end(), 8u + 9u);  // where the bytes would have ended
    close(readOnly);
    EXPECT_EQ(file.bytes(), "12345678");
}

}  // namespace
}  // namespace grav
