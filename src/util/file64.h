// util/file64.h: 64-bit positions on stdio streams, and whole reads and writes at a position (or,
// for a file that has none, in order).
// Text files beyond 4 GiB and large swap files are positioned and measured only through these,
// so that no caller depends on the width of long. The build sets _FILE_OFFSET_BITS=64.
#pragma once

#include <cstdint>
#include <cstdio>

namespace grav {

// Positions `file` at byte `offset` from its start. Returns false when the stream refuses.
bool SeekTo(std::FILE* file, uint64_t offset);

// Measures the size of `file` by positioning at its end, then returns to its start.
// Returns false when the stream cannot be positioned.
bool MeasureSize(std::FILE* file, uint64_t& size);

// Reads exactly `bytes` at `offset` of `fd` with pread, taking short reads and EINTR in its stride.
// Returns 0, the errno of the read that failed, or -1 when the file ended first.
int ReadAt(int fd, void* into, uint64_t bytes, uint64_t offset);

// Writes all `bytes` at `offset` of `fd` with pwrite, likewise. Returns 0 or the errno of the write
// that failed (ENOSPC for a write that takes nothing: no room left).
int WriteAt(int fd, const void* from, uint64_t bytes, uint64_t offset);

// Writes all `bytes` where `fd` stands, with write, likewise: for a file that cannot be
// positioned (a FIFO, a device).
int WriteInOrder(int fd, const void* from, uint64_t bytes);

}  // namespace grav
