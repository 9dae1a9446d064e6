/*
 * Reads time() and clamps interval ends.
 */
#include "driver/run_clock.h"

#include <ctime>

namespace grav {

int64_t ReadClock() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t EndAfter(int64_t start) {
    const int64_t now = ReadClock();
    // PrintThroughput divides by the difference, so it must not be zero.
    return now <= start ? start + 1 : now;
}

}  // namespace grav
