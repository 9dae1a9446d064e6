#include "sort/entry_sorter.h"

namespace grav {

namespace {

// Ranges of at least this many entries are partitioned; smaller ones go to insertion sort.
constexpr int32_t kPartitionMinEntries = 20;
// Ranges of more than this many entries take their pivot as a pseudo-median of nine.
constexpr int32_t kMedianOfNineAbove = 30;
// Bytes of an entry that one key holds.
constexpr uint32_t kKeyBytes = 8;
static_assert(kKeyBytes <= kBlockSlackBytes, "a key may reach past the last entry's NUL");
// Entries whose text is requested this many entries before it is read.
constexpr int32_t kPrefetchAhead = 16;

// Exchanges entries x and y of the arrays, key and offset alike.
template <typename Offset>
inline void SwapEntries(uint64_t* keys, Offset* offsets, int64_t x, int64_t y) {
    const uint64_t key = keys[x];
    const Offset offset = offsets[x];
    keys[x] = keys[y];
    offsets[x] = offsets[y];
    keys[y] = key;
    offsets[y] = offset;
}

}  // namespace

template <typename Offset>
EntrySorterOf<Offset>::EntrySorterOf(const EntryTable& table)
    : block_(table.block), keys_(table.keys) {
    if constexpr (sizeof(Offset) == sizeof(uint32_t)) {
        offsets_ = table.offsets;
    } else {
        offsets_ = table.wideOffsets;
    }
}

// Moves the keys of a range on to bytes depth..depth+7. REQUIRES: the entries share their first
// `depth` bytes, none of them NUL.
template <typename Offset>
void EntrySorterOf<Offset>::moveKeysOn(int64_t first, int64_t count, uint32_t depth) const {
    uint64_t* keys = keys_ + first;
    const Offset* offsets = offsets_ + first;
    for (int64_t i = 0; i < count; ++i) {
        if (i + kPrefetchAhead < count)
            __builtin_prefetch(block_ + offsets[i + kPrefetchAhead] + depth);
        keys[i] = SortKey(block_ + offsets[i] + depth);
    }
}

// Moves the entries of a range whose key `goesFirst` accepts to its front, in no particular order,
// and returns their number. Every step writes both places whatever the key, so keys that are hard
// to predict cost no mispredicted branches.
template <typename Offset>
template <typename GoesFirst>
int64_t EntrySorterOf<Offset>::moveToFront(int64_t first, int64_t count,
                                           GoesFirst goesFirst) const {
    uint64_t* keys = keys_ + first;
    Offset* offsets = offsets_ + first;
    int64_t front = 0;
    for (int64_t i = 0; i < count; ++i) {
        const uint64_t key = keys[i];
        SwapEntries(keys, offsets, i, front);
        front += goesFirst(key) ? 1 : 0;
    }
    return front;
}

// The same split for large ranges, with fewer moves: blocks of keys at both ends are scanned
// without branches for the entries on the wrong side, whose places are noted, and only those are
// swapped, pair by pair. A block whose misplaced entries are all swapped away is done. The last
// two blocks or fewer go through moveToFront.
template <typename Offset>
template <typename GoesFirst>
int64_t EntrySorterOf<Offset>::partitionFront(int64_t first, int64_t count,
                                              GoesFirst goesFirst) const {
    constexpr int32_t kBlock = 64;
    uint64_t* keys = keys_ + first;
    Offset* offsets = offsets_ + first;
    int32_t wrongLeft[kBlock];   // offsets into the left block of rejected entries
    int32_t wrongRight[kBlock];  // offsets back from the right end of accepted entries
    int64_t left = 0;            // entries before are accepted
    int64_t right = count;       // entries from here on are rejected
    int32_t leftCount = 0;
    int32_t rightCount = 0;
    int32_t leftFirst = 0;
    int32_t rightFirst = 0;
    while (right - left > 2 * kBlock) {
        if (leftCount == 0) {
            leftFirst = 0;
            for (int32_t i = 0; i < kBlock; ++i) {
                wrongLeft[leftCount] = i;
                leftCount += goesFirst(keys[left + i]) ? 0 : 1;
            }
        }
        if (rightCount == 0) {
            rightFirst = 0;
            for (int32_t i = 0; i < kBlock; ++i) {
                wrongRight[rightCount] = i;
                rightCount += goesFirst(keys[right - 1 - i]) ? 1 : 0;
            }
        }
        const int32_t pairs = leftCount < rightCount ? leftCount : rightCount;
        for (int32_t j = 0; j < pairs; ++j) {
            SwapEntries(keys, offsets, left + wrongLeft[leftFirst + j],
                        right - 1 - wrongRight[rightFirst + j]);
        }
        leftCount -= pairs;
        rightCount -= pairs;
        leftFirst += pairs;
        rightFirst += pairs;
        if (leftCount == 0) left += kBlock;
        if (rightCount == 0) right -= kBlock;
    }
    return left + moveToFront(first + left, right - left, goesFirst);
}

// True when the entry at offset `a` sorts after the one at offset `b`, both with `key` at `depth`.
template <typename Offset>
bool EntrySorterOf<Offset>::tailGreater(uint64_t key, Offset a, Offset b, uint32_t depth) const {
    uint64_t x = key;
    uint64_t y = key;
    while (x == y) {
        if (KeyEndsEntry(x)) return false;
        depth += kKeyBytes;
        x = SortKey(block_ + a + depth);
        y = SortKey(block_ + b + depth);
    }
    return x > y;
}

// Moves each entry down past the greater ones before it: the same order as swapping neighbours,
// with one store per step. Keys decide; only equal keys send the comparison on into the texts.
template <typename Offset>
void EntrySorterOf<Offset>::sortByInsertion(int64_t first, int64_t count, uint32_t depth) const {
    uint64_t* keys = keys_ + first;
    Offset* offsets = offsets_ + first;
    // Entries with equal keys compare on in their texts: have those on their way.
    for (int64_t i = 0; i < count; ++i) __builtin_prefetch(block_ + offsets[i] + depth + kKeyBytes);
    for (int64_t i = 1; i < count; ++i) {
        const uint64_t key = keys[i];
        const Offset offset = offsets[i];
        int64_t j = i;
        for (; j > 0; --j) {
            const uint64_t before = keys[j - 1];
            if (before < key) break;
            if (before == key && !tailGreater(key, offsets[j - 1], offset, depth)) break;
            keys[j] = before;
            offsets[j] = offsets[j - 1];
        }
        keys[j] = key;
        offsets[j] = offset;
    }
}

const uint64_t* medianOfThree(const uint64_t* x, const uint64_t* y, const uint64_t* z) {
    const uint64_t vx = *x;
    const uint64_t vy = *y;
    if (vx == vy) return x;
    const uint64_t vz = *z;
    if (vz == vx || vz == vy) return z;
    if (vx < vy) return vy < vz ? y : (vx < vz ? z : x);
    return vy > vz ? y : (vx < vz ? x : z);
}

// Each round splits the range on its key (bytes depth..depth+7) into entries below, equal to and
// above the pivot's key, in two passes without data-dependent branches. The equal part goes one
// window deeper, unless its key holds the terminator (those entries are identical). The two smaller
// parts recurse and the loop takes the largest, so no call recurses on more than half its entries
// and the recursion stays within log2(count) levels.
template <typename Offset>
void EntrySorterOf<Offset>::sortMultiKey(int64_t first, int64_t count, uint32_t depth) const {
    for (;;) {
        if (count < kPartitionMinEntries) {
            sortByInsertion(first, count, depth);
            return;
        }
        const uint64_t* keys = keys_ + first;
        const uint64_t* a = keys;
        const uint64_t* m = keys + count / 2;
        const uint64_t* z = keys + count - 1;
        if (count > kMedianOfNineAbove) {
            const int64_t d = count / 8;
            a = medianOfThree(a, a + d, a + 2 * d);
            m = medianOfThree(m - d, m, m + d);
            z = medianOfThree(z - 2 * d, z - d, z);
        }
        const uint64_t v = *medianOfThree(a, m, z);

        const int64_t below = partitionFront(first, count, [v](uint64_t key) { return key < v; });
        const int64_t equal =
            partitionFront(first + below, count - below, [v](uint64_t key) { return key == v; });
        const int64_t above = count - below - equal;
        const int64_t middle = first + below;
        const int64_t upper = middle + equal;
        const bool deeper = equal > 1 && !KeyEndsEntry(v);
        if (deeper && equal >= below && equal >= above) {
            if (below > 1) sortMultiKey(first, below, depth);
            if (above > 1) sortMultiKey(upper, above, depth);
            depth += kKeyBytes;
            moveKeysOn(middle, equal, depth);
            first = middle;
            count = equal;
        } else if (below >= above) {
            if (deeper) {
                moveKeysOn(middle, equal, depth + kKeyBytes);
                sortMultiKey(middle, equal, depth + kKeyBytes);
            }
            if (above > 1) sortMultiKey(upper, above, depth);
            if (below <= 1) return;
            count = below;
        } else {
            if (below > 1) sortMultiKey(first, below, depth);
            if (deeper) {
                moveKeysOn(middle, equal, depth + kKeyBytes);
                sortMultiKey(middle, equal, depth + kKeyBytes);
            }
            if (above <= 1) return;
            first = upper;
            count = above;
        }
    }
}

template class EntrySorterOf<uint32_t>;
template class EntrySorterOf<uint64_t>;

}  // namespace grav
