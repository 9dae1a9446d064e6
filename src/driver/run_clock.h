// driver/run_clock.h: the run's clock. Every timestamp of a run is taken here, with one rule for
// the intervals it reports: an interval ends now, but at least one second after it began, so that
// a clock that stood still or went back still counts one second. Seconds are whole wall-clock
// seconds.
#pragma once

#include <cstdint>

namespace grav {

// The wall clock now.
int64_t ReadClock();

// The end of an interval that began at `start`: now, but at least start + 1.
int64_t EndAfter(int64_t start);

}  // namespace grav
