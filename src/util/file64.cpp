#include "util/file64.h"

#include <sys/types.h>

#include <limits>

namespace grav {

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

bool SeekTo(std::FILE* file, uint64_t offset) {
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

}  // namespace grav
