// sort/letter_runs.h: the 26 letter passes of the X26 sorts (B and D): which entries each pass
// sorts. The flush writes a list grouped by first letter a..z, so pass p sorts the run of entries
// that begin with letter 'a' + p. The passes only move forward: the first entry that breaks the
// grouping (a first byte outside a..z, or a letter below the one before it) ends the sorting of
// it and of every entry after it, which keep their order.
// A list sorted in pieces is found piece by piece: each piece goes on from the letter and the
// grouping the pieces before it left, so the passes are those of the whole list.
// Invariants: begin(0) == 0, the passes are back to back, and end() is where the grouping broke
// (or the count of entries, when it held).
#pragma once

#include <cstdint>

namespace grav {

inline constexpr uint32_t kLetterPasses = 26;

class LetterRuns {
  public:
    // Finds the passes among the `count` entries whose keys (at depth 0) are `keys`, going on from
    // where the entries before them (in earlier calls) left the grouping. Returns end().
    int64_t find(const uint64_t* keys, int64_t count);

    // Pass `pass` sorts entries [begin(pass), begin(pass + 1)) of the last find.
    int64_t begin(uint32_t pass) const { return first_[pass]; }
    int64_t entries(uint32_t pass) const { return first_[pass + 1] - first_[pass]; }
    int64_t end() const { return first_[kLetterPasses]; }

  private:
    int64_t first_[kLetterPasses + 1] = {};
    uint32_t pass_ = 0;    // the letter the grouping has reached
    bool broken_ = false;  // an entry has broken the grouping
};

}  // namespace grav
