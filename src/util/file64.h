// util/file64.h: 64-bit positions on stdio streams.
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

}  // namespace grav
