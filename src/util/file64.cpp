/*
 * Positions and measures stdio streams with 64-bit offsets, and moves whole blocks to or from a
 * descriptor. ReadAt and WriteWhole repeat the system call until the block is done or a result
 * ends the loop; WriteAt and WriteInOrder differ only in whether WriteWhole gets an offset. ReadAt
 * and WriteAt leave the descriptor's own position alone, while WriteInOrder moves it on.
 */
#include "util/file64.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace grav {

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

bool SeekTo(std::FILE* file, uint64_t offset) {
    // off_t is signed, so a larger offset would turn negative in the cast.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool MeasureSize(std::FILE* file, uint64_t& size) {
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file);
    if (end < 0) return false;
    size = static_cast<uint64_t>(end);
    return fseeko(file, 0, SEEK_SET) == 0;
}

int ReadAt(int fd, void* into, uint64_t bytes, uint64_t offset) {
    char* to = static_cast<char*>(into);
    while (bytes > 0) {
        const ssize_t got = pread(fd, to, static_cast<size_t>(bytes), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        // End of file; errno values are positive, so -1 cannot be mistaken for one.
        if (got == 0) return -1;
        // After 4 of 10 bytes at offset 100, the next round asks for 6 at 104.
        to += got;
        bytes -= static_cast<uint64_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return 0;
}

namespace {

// The loop of WriteAt and WriteInOrder: pwrite at *offset, or write when `offset` is null.
int WriteWhole(int fd, const void* from, uint64_t bytes, const uint64_t* offset) {
    const char* at = static_cast<const char*>(from);
    uint64_t position = offset != nullptr ? *offset : 0;
    while (bytes > 0) {
        const size_t count = static_cast<size_t>(bytes);
        const ssize_t done = offset != nullptr ? pwrite(fd, at, count, static_cast<off_t>(position))
                                               : write(fd, at, count);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return errno;
        if (done == 0) return ENOSPC;
        at += done;
        bytes -= static_cast<uint64_t>(done);
        position += static_cast<uint64_t>(done);
    }
    return 0;
}

}  // namespace

int WriteAt(int fd, const void* from, uint64_t bytes, uint64_t offset) {
    return WriteWhole(fd, from, bytes, &offset);
}

int WriteInOrder(int fd, const void* from, uint64_t bytes) {
    return WriteWhole(fd, from, bytes, nullptr);
}

}  // namespace grav
