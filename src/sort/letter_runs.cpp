#include "sort/letter_runs.h"

namespace grav {

int64_t LetterRuns::find(const uint64_t* keys, int64_t count) {
    int64_t p = 0;
    for (uint32_t pass = 0; pass < kLetterPasses; ++pass) {
        first_[pass] = p;
        // Letters the grouping has passed take no entries: one of them would break it.
        if (broken_ || pass < pass_) continue;
        const uint64_t letter = 'a' + pass;
        while (p < count && (keys[p] >> 56) == letter) ++p;
        if (p > first_[pass]) pass_ = pass;
    }
    first_[kLetterPasses] = p;
    if (p < count) broken_ = true;
    return p;
}

}  // namespace grav
