// sort/entry_sorter.h: the two sorts of a range of an entry table (sort/entry_table.h), for either
// width of offsets: a stable insertion sort and a multikey quicksort. Both compare keys first and
// go into the texts only where keys are equal.
// Invariants:
//   * a sort works on a range whose entries share their first `depth` bytes and whose keys hold
//     bytes depth..depth+7 (zeros past the entry's end);
//   * sorting moves keys and offsets only, never a byte of the block.
#pragma once

#include <cstdint>

#include "sort/entry_table.h"

namespace grav {

// A range is `count` entries from entry `first` on.
template <typename Offset>
class EntrySorterOf {
  public:
    explicit EntrySorterOf(const EntryTable& table);

    // Stable insertion sort of a range from byte `depth` on; keys at `depth`.
    void sortByInsertion(int64_t first, int64_t count, uint32_t depth) const;

    // Multikey quicksort of a range from byte `depth` on (keys at `depth`): ternary partitions on
    // the key, pseudo-median of nine above 30 entries, insertion sort below 20. Leaves the keys of
    // the range at arbitrary depths.
    void sortMultiKey(int64_t first, int64_t count, uint32_t depth) const;

  private:
    void moveKeysOn(int64_t first, int64_t count, uint32_t depth) const;
    bool tailGreater(uint64_t key, Offset a, Offset b, uint32_t depth) const;
    template <typename GoesFirst>
    int64_t partitionFront(int64_t first, int64_t count, GoesFirst goesFirst) const;
    template <typename GoesFirst>
    int64_t moveToFront(int64_t first, int64_t count, GoesFirst goesFirst) const;

    const unsigned char* block_;
    uint64_t* keys_;
    Offset* offsets_;
};

using EntrySorter = EntrySorterOf<uint32_t>;
using WideEntrySorter = EntrySorterOf<uint64_t>;

// The one among the keys at x, y and z that is their median (ties favour x, then z).
const uint64_t* medianOfThree(const uint64_t* x, const uint64_t* y, const uint64_t* z);

}  // namespace grav
