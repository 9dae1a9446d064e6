#include "output/word_list_sorter.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "output/out_file.h"
#include "output/sorted_runs.h"
#include "util/available_memory.h"
#include "util/fatal.h"
#include "util/file64.h"
#include "util/number_text.h"
#include "util/word_list_file.h"  // FailWordListWrite
#include "util/zeroed_block.h"

namespace grav {

namespace {

// Ranges of at least this many entries are partitioned; smaller ones go to insertion sort.
constexpr int32_t kPartitionMinEntries = 20;
// Ranges of more than this many entries take their pivot as a pseudo-median of nine.
constexpr int32_t kMedianOfNineAbove = 30;
constexpr uint32_t kLetterPasses = 26;
// Bytes of an entry that one key holds.
constexpr uint32_t kKeyBytes = 8;
// Entries whose text is requested this many entries before it is read, where the table is walked
// in order and every entry's text lies somewhere else in the block.
constexpr int32_t kPrefetchAhead = 16;

// The rewrite gathers lines here and hands them to the file in large writes.
constexpr uint32_t kGatherBytes = 1u << 20;
// One SIMD copy takes this many bytes of an entry: a phrase and its NUL fit.
constexpr uint32_t kCopyBytes = 32;
static_assert(kCopyBytes <= kBlockSlackBytes, "a copy may reach past the last entry's NUL");
static_assert(kKeyBytes <= kBlockSlackBytes, "a key may reach past the last entry's NUL");
alignas(64) char gGather[kGatherBytes];

MemoryProbe gMemoryProbe = nullptr;  // nullptr: AvailableMemoryBytes

// `shown` is the name the message gives, `path` the file the reason is about.
[[noreturn]] void FailOpenBack(const char* shown, const char* path) {
    FailBecause(kExitReadBack, path, ReasonOf(errno), "Gravlinder: Can't open file %s \n", shown);
}
// `reason` is null when the file just ended before its measured size.
[[noreturn]] void FailReadBack(const char* shown, const char* path, const char* reason) {
    FailBecause(kExitReadBack, path, reason, "Gravlinder: Can't read file %s \n", shown);
}

// The LF bytes among the 16 at `bytes`, one bit each.
inline uint32_t LineFeedMask(const unsigned char* bytes) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n'))));
}

// Number of lines in the `size` bytes at `block`: one per LF, and one for a last line without
// its LF. The LFs of up to 255 chunks of 16 bytes are counted in byte lanes, then summed.
// The LF bytes in [from, to) of `block`.
uint64_t CountLineFeeds(const unsigned char* block, uint64_t from, uint64_t to) {
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    uint64_t lineFeeds = 0;
    uint64_t at = from;
    const uint64_t size = to;
    while (size - at >= 16) {
        uint64_t chunks = (size - at) / 16;
        if (chunks > 255) chunks = 255;
        __m128i lanes = zero;
        for (; chunks > 0; --chunks, at += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, lineFeed));
        }
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        lineFeeds += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
                     static_cast<uint64_t>(_mm_extract_epi16(sums, 4));
    }
    for (; at < size; ++at) lineFeeds += block[at] == '\n' ? 1 : 0;
    return lineFeeds;
}

int64_t CountLines(const unsigned char* block, uint64_t size) {
    const bool openLast = size > 0 && block[size - 1] != '\n';
    return static_cast<int64_t>(CountLineFeeds(block, 0, size) + (openLast ? 1 : 0));
}

// Fills `offsets` with the start of every line, in file order, and turns the byte before each
// line's end (its LF, or the end of the block) into a NUL. The LFs are the ones the file holds: a
// NUL written over an LF (an empty line after another line) does not merge lines.
template <typename Offset>
void PlaceEntries(unsigned char* block, uint64_t size, Offset* offsets) {
    int64_t i = 0;
    uint64_t start = 0;
    for (uint64_t at = 0; at < size; at += 16) {
        uint32_t mask = LineFeedMask(block + at);
        if (size - at < 16) mask &= (1u << (size - at)) - 1;
        while (mask != 0) {
            const uint64_t end = at + static_cast<uint64_t>(__builtin_ctz(mask));
            mask &= mask - 1;
            offsets[i++] = static_cast<Offset>(start);
            if (end > 0) block[end - 1] = 0;
            start = end + 1;
        }
    }
    if (start < size) {
        offsets[i] = static_cast<Offset>(start);
        block[size - 1] = 0;
    }
}

// The first of `count` entries that piece `piece` of `pieces` takes (pieces of about equal size).
// A list has fewer lines than bytes, so count * pieces stays far below 2^64.
inline int64_t PieceStart(int64_t count, uint32_t piece, uint32_t pieces) {
    return static_cast<int64_t>(static_cast<uint64_t>(count) * piece / pieces);
}

// Reading back on a team of threads: the same block and table, in passes that split the block
// (reading, counting LFs, placing the line starts) or the entries (the NULs, the keys). The NULs
// go in after every line start is placed, and are found from the line starts, not from the block,
// so no pass reads a byte another one writes.
class SideBySideReadBack {
  public:
    SideBySideReadBack(WorkTeam& team, unsigned char* block, uint64_t size)
        : team_(team), block_(block), size_(size), pieces_(team.threads() * 4) {
        feeds_.assign(pieces_ + 1, 0);
    }

    // Reads the file into the block; false (errno set, 0 for an early end) when it cannot.
    bool read(int fd) {
        std::vector<int> errors(pieces_, 0);
        auto part = [&](uint32_t piece, uint32_t) {
            const uint64_t at = pieceStart(piece);
            errors[piece] = ReadAt(fd, block_ + at, pieceStart(piece + 1) - at, at);
        };
        team_.forEach(pieces_, part);
        for (const int error : errors) {
            if (error != 0) {
                errno = error < 0 ? 0 : error;
                return false;
            }
        }
        return true;
    }

    int64_t countLines() {
        auto part = [&](uint32_t piece, uint32_t) {
            feeds_[piece + 1] = CountLineFeeds(block_, pieceStart(piece), pieceStart(piece + 1));
        };
        team_.forEach(pieces_, part);
        for (uint32_t piece = 0; piece < pieces_; ++piece) feeds_[piece + 1] += feeds_[piece];
        const bool openLast = size_ > 0 && block_[size_ - 1] != '\n';
        return static_cast<int64_t>(feeds_[pieces_] + (openLast ? 1 : 0));
    }

    // PlaceEntries' result, and SortKey of every entry.
    template <typename Offset>
    void place(Offset* offsets, uint64_t* keys, int64_t count) {
        if (count == 0) return;
        offsets[0] = 0;
        auto starts = [&](uint32_t piece, uint32_t) {
            uint64_t line = feeds_[piece];  // the line the piece's first LF ends
            const uint64_t end = pieceStart(piece + 1);
            for (uint64_t at = pieceStart(piece); at < end; ++at) {
                if (block_[at] != '\n') continue;
                if (at + 1 < size_) offsets[line + 1] = static_cast<Offset>(at + 1);
                ++line;
            }
        };
        team_.forEach(pieces_, starts);
        const bool closedLast = block_[size_ - 1] == '\n';
        const uint32_t entryPieces = pieces_;
        auto nuls = [&](uint32_t piece, uint32_t) {
            const int64_t first = PieceStart(count, piece, entryPieces);
            const int64_t end = PieceStart(count, piece + 1, entryPieces);
            for (int64_t i = first; i < end; ++i) {
                // Where line i ends: its LF, or the end of the block for a last line without one.
                const uint64_t lineEnd = i + 1 < count ? offsets[i + 1] - uint64_t{1}
                                         : closedLast  ? size_ - 1
                                                       : size_;
                if (lineEnd > 0) block_[lineEnd - 1] = 0;
            }
        };
        team_.forEach(entryPieces, nuls);
        auto keysOf = [&](uint32_t piece, uint32_t) {
            const int64_t first = PieceStart(count, piece, entryPieces);
            const int64_t end = PieceStart(count, piece + 1, entryPieces);
            for (int64_t i = first; i < end; ++i) keys[i] = SortKey(block_ + offsets[i]);
        };
        team_.forEach(entryPieces, keysOf);
    }

  private:
    uint64_t pieceStart(uint32_t piece) const { return size_ * piece / pieces_; }

    WorkTeam& team_;
    unsigned char* block_;
    uint64_t size_;
    uint32_t pieces_;
    std::vector<uint64_t> feeds_;  // LFs before each piece
};

// The table of the block: the line starts, their NULs and keys, on the team or on this thread.
template <typename Offset>
void PlaceTable(unsigned char* block, uint64_t size, uint64_t* keys, Offset* offsets, int64_t count,
                SideBySideReadBack* sideBySide) {
    if (sideBySide != nullptr) {
        sideBySide->place(offsets, keys, count);
        return;
    }
    PlaceEntries(block, size, offsets);
    for (int64_t i = 0; i < count; ++i) keys[i] = SortKey(block + offsets[i]);
}

// The sorted list on its way to its file: lines are gathered in gGather and written in large
// pieces from the file's start on. The file is overwritten where it stands, not truncated first:
// throwing away the unsorted list's pages (and the file system's flush that follows a rewrite
// after truncation) would cost more than the writing itself. Only what the old list has beyond
// the new one is cut off at the end, and after a failed write the file ends where the writing
// stopped, so in either case the file holds exactly the sorted lines that were written.
class SortedFile {
  public:
    SortedFile(const char* path, const char* shown) : path_(path), shown_(shown) {
        fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0)
            FailBecause(kExitFailure, path, ReasonOf(errno), "Gravlinder: Can't create file %s \n",
                        shown);
        struct stat info;
        if (fstat(fd_, &info) == 0 && S_ISREG(info.st_mode))
            oldBytes_ = static_cast<uint64_t>(info.st_size);
    }
    SortedFile(const SortedFile&) = delete;
    SortedFile& operator=(const SortedFile&) = delete;

    // Where the next `bytes` (at most kGatherBytes) go; handed on with advance().
    char* room(uint32_t bytes) {
        if (static_cast<uint64_t>(gGather + kGatherBytes - end_) < bytes) writeGathered();
        return end_;
    }
    void advance(char* end) { end_ = end; }

    // Appends `length` bytes at `bytes`, however many; returns where the gathering goes on, with
    // room for CR LF there.
    char* putLong(const unsigned char* bytes, uint64_t length) {
        while (length > 0) {
            if (end_ == gGather + kGatherBytes) writeGathered();
            const uint64_t room = static_cast<uint64_t>(gGather + kGatherBytes - end_);
            const uint64_t part = length < room ? length : room;
            std::memcpy(end_, bytes, part);
            end_ += part;
            bytes += part;
            length -= part;
        }
        return room(2);
    }

    // Writes what is gathered, cuts off the rest of the old list and closes the file; a failure
    // on the way ends the run.
    void finish() {
        writeGathered();
        if (oldBytes_ > written_ && ftruncate(fd_, static_cast<off_t>(written_)) != 0) fail();
        if (close(fd_) != 0) FailWordListWrite(shown_, path_);
    }

  private:
    void writeGathered() {
        const char* from = gGather;
        while (from < end_) {
            const ssize_t done = write(fd_, from, static_cast<size_t>(end_ - from));
            if (done < 0 && errno == EINTR) continue;
            if (done == 0) errno = ENOSPC;  // a write that takes nothing: no room left
            if (done <= 0) fail();
            from += done;
            written_ += static_cast<uint64_t>(done);
        }
        end_ = gGather;
    }

    // Ends the file where the written lines end, then the run.
    [[noreturn]] void fail() {
        const int error = errno;  // the failed write's reason, before the clean-up calls
        if (oldBytes_ > written_ && ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
            // Nothing more to do: the write failure ends the run whatever the file holds.
        }
        close(fd_);
        errno = error;
        FailWordListWrite(shown_, path_);
    }

    const char* path_;
    const char* shown_;
    int fd_ = -1;
    uint64_t oldBytes_ = 0;  // the size of the file before the rewrite (0 unless regular)
    uint64_t written_ = 0;
    char* end_ = gGather;
};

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
namespace {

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

void PrintSortHeader(SortMethod method) {
    switch (method) {
        case SortMethod::Insertion:
            std::printf("Sorting(with 'InsertionSort') ...");
            break;
        case SortMethod::MultiKey:
            std::printf("Sorting(with 'MultiKeyQuickSortSort' by J. Bentley and R. Sedgewick) ...");
            break;
        case SortMethod::InsertionX26:
            std::printf("Sorting(with 'InsertionX26Sort') ...\n");
            break;
        case SortMethod::MultiKeyX26:
            std::printf(
                "Sorting(with 'MultiKeyQuickSortX26Sort' by J. Bentley and R. Sedgewick) ...\n");
            break;
    }
    std::fflush(stdout);
}

void PrintSortPass(uint32_t pass, NumberText& text) {
    std::printf("Sort pass %s/26 ...\r", Last2(FormatGroupedFixed(pass + 1, text, 10)));
    std::fflush(stdout);
}

int64_t CountEntries(const unsigned char* block, uint64_t size) { return CountLines(block, size); }

void PlaceEntryTable(unsigned char* block, uint64_t size, uint64_t* keys, uint32_t* offsets,
                     int64_t count) {
    PlaceTable(block, size, keys, offsets, count, nullptr);
}

namespace {

template <typename Offset>
void SortEntriesWith(SortMethod method, const EntryTable& table, WorkTeam* team) {
    using Sorter = EntrySorterOf<Offset>;
    const Sorter sorter(table);
    const int64_t count = table.count;
    PrintSortHeader(method);
    void (Sorter::*sort)(int64_t, int64_t, uint32_t) const = nullptr;
    switch (method) {
        case SortMethod::Insertion:
            sorter.sortByInsertion(0, count, 0);
            return;
        case SortMethod::MultiKey:
            sorter.sortMultiKey(0, count, 0);
            return;
        case SortMethod::InsertionX26:
            sort = &Sorter::sortByInsertion;
            break;
        case SortMethod::MultiKeyX26:
            sort = &Sorter::sortMultiKey;
            break;
    }
    // One pass per first letter over the run of entries that begin with it. The passes only move
    // forward, so an entry out of letter order ends the sorting of everything after it.
    int64_t first[kLetterPasses + 1];
    int64_t p = 0;
    for (uint32_t pass = 0; pass < kLetterPasses; ++pass) {
        first[pass] = p;
        const uint64_t letter = 'a' + pass;
        while (p < count && (table.keys[p] >> 56) == letter) ++p;
    }
    first[kLetterPasses] = p;
    struct Passes {
        const Sorter& sorter;
        void (Sorter::*sort)(int64_t, int64_t, uint32_t) const;
        const int64_t* first;
        NumberText text;
    } passes{sorter, sort, first, {}};
    auto sortPass = [](void* context, uint32_t pass, uint32_t) {
        const Passes& c = *static_cast<const Passes*>(context);
        const int64_t entries = c.first[pass + 1] - c.first[pass];
        if (entries > 0) (c.sorter.*c.sort)(c.first[pass], entries, 0);
    };
    // Each pass's line, in pass order: printed as it begins on one thread, and as the passes
    // before it are done on several (the same bytes either way).
    auto showPass = [](void* context, uint32_t pass) {
        PrintSortPass(pass, static_cast<Passes*>(context)->text);
    };
    if (team == nullptr || team->threads() == 1) {
        for (uint32_t pass = 0; pass < kLetterPasses; ++pass) {
            showPass(&passes, pass);
            sortPass(&passes, pass, 0);
        }
        return;
    }
    team->forEachInOrder(kLetterPasses, sortPass, &passes, showPass, &passes);
}

}  // namespace

void SortEntries(SortMethod method, const EntryTable& table, WorkTeam* team) {
    if (table.wideOffsets != nullptr) {
        SortEntriesWith<uint64_t>(method, table, team);
    } else {
        SortEntriesWith<uint32_t>(method, table, team);
    }
}

template class EntrySorterOf<uint32_t>;
template class EntrySorterOf<uint64_t>;

namespace {

// ReadBackInto's result when the memory is short of the whole list and the caller sorts it in
// pieces instead.
constexpr int64_t kListExceedsMemory = -2;

// readBack, and for the sort step: with `piecesLater` set, a list that the memory cannot hold is
// no failure but kListExceedsMemory, with nothing printed for it (the words line aside, when the
// block was had: *wordsLineShown says so) and nothing kept.
int64_t ReadBackInto(const char* path, EntryTable& table, const char* shown, WorkTeam* team,
                     bool piecesLater, bool* wordsLineShown) {
    std::FILE* file = std::fopen(path, "rbe");
    if (file == nullptr) FailOpenBack(shown, path);
    uint64_t size = 0;
    if (!MeasureSize(file, size)) FailReadBack(shown, path, LastReason());
    // One byte more than the file: a terminator after the last line whatever the file holds.
    const uint64_t blockMapBytes = size + 1 + kBlockSlackBytes;
    // The block is filled whole and the table nearly so: each is refused like a failed mapping
    // when the room is short of it, rather than left to the kernel's memory limit.
    uint64_t leftBytes = 0;
    if (!HasMemoryRoom(blockMapBytes, gMemoryProbe, &leftBytes)) {
        std::fclose(file);
        if (piecesLater) return kListExceedsMemory;
        std::fflush(stdout);
        PrintMemoryLimit(leftBytes, blockMapBytes);
        return -1;
    }
    unsigned char* block = static_cast<unsigned char*>(MapZeroed(blockMapBytes, true));
    if (block == nullptr) {
        std::fclose(file);
        return piecesLater ? kListExceedsMemory : -1;
    }
    std::printf("Allocated memory for words in MB: %lu\n",
                static_cast<unsigned long>(size / 1048576 + 1));
    if (wordsLineShown != nullptr) *wordsLineShown = true;
    std::unique_ptr<SideBySideReadBack> sideBySide;
    if (team != nullptr && team->threads() > 1)
        sideBySide = std::make_unique<SideBySideReadBack>(*team, block, size);
    if (sideBySide != nullptr) {
        if (!sideBySide->read(fileno(file))) FailReadBack(shown, path, ReasonOf(errno));
    } else if (std::fread(block, 1, size, file) != size) {
        FailReadBack(shown, path, std::ferror(file) != 0 ? LastReason() : nullptr);
    }
    std::fclose(file);
    block[size] = 0;

    const int64_t count =
        sideBySide != nullptr ? sideBySide->countLines() : CountLines(block, size);
    // One mapping for both arrays, keys first (8-byte aligned), with room for at least one entry
    // so that an empty list has a table too.
    const bool wide = NeedsWideOffsets(blockMapBytes);
    const uint64_t slots = static_cast<uint64_t>(count) + 1;
    const uint64_t tableMapBytes =
        slots * (sizeof(uint64_t) + (wide ? sizeof(uint64_t) : sizeof(uint32_t)));
    const bool room = HasMemoryRoom(tableMapBytes, gMemoryProbe, &leftBytes);
    uint64_t* keys = room ? static_cast<uint64_t*>(MapZeroed(tableMapBytes, true)) : nullptr;
    if (keys == nullptr) {
        if (piecesLater) {
            UnmapZeroed(block, blockMapBytes);
            return kListExceedsMemory;
        }
        std::printf("Gravlinder: Needed memory allocation denied!\n\n");
        if (!room) {
            std::fflush(stdout);
            PrintMemoryLimit(leftBytes, tableMapBytes);
        }
        return -1;
    }
    // The figure a table of 4-byte references would take, whatever an entry really occupies.
    std::printf("Allocated memory for pointers-to-words in MB: %lu\n",
                static_cast<unsigned long>(static_cast<uint64_t>(count) * 4 / 1048576 + 1));
    table = EntryTable{};
    if (wide) {
        table.wideOffsets = keys + slots;
        PlaceTable(block, size, keys, table.wideOffsets, count, sideBySide.get());
    } else {
        table.offsets = reinterpret_cast<uint32_t*>(keys + slots);
        PlaceTable(block, size, keys, table.offsets, count, sideBySide.get());
    }
    table.block = block;
    table.blockBytes = size;
    table.keys = keys;
    table.count = count;
    table.blockMapBytes = blockMapBytes;
    table.tableMapBytes = tableMapBytes;
    return count;
}

}  // namespace

int64_t WordListSorter::readBack(const char* path, EntryTable& table, const char* shownAs,
                                 WorkTeam* team) {
    return ReadBackInto(path, table, shownAs != nullptr ? shownAs : path, team, false, nullptr);
}

void WordListSorter::setMemoryProbe(MemoryProbe probe) { gMemoryProbe = probe; }

void WordListSorter::release(EntryTable& table) {
    UnmapZeroed(table.block, table.blockMapBytes);
    UnmapZeroed(table.keys, table.tableMapBytes);
    table = EntryTable{};
}

namespace {

// The NUL bytes among the 32 at `text` (loaded into *low and *high), one bit each.
inline uint32_t NulMask32(const unsigned char* text, __m128i* low, __m128i* high) {
    const __m128i zero = _mm_setzero_si128();
    *low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    *high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(*low, zero))) |
           static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(*high, zero))) << 16;
}

// The 32-byte copy of an entry that holds a phrase and its NUL: the 32 bytes are stored at
// `out` (which has room for them and 2 more) and CR LF over the NUL; returns where the line ends.
// Null, with nothing stored, when the 32 bytes hold no NUL (an entry of 32 bytes or more).
inline char* PutShortEntry(char* out, const unsigned char* text) {
    __m128i low, high;
    const uint32_t nuls = NulMask32(text, &low, &high);
    if (nuls == 0) [[unlikely]]
        return nullptr;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), high);
    out += __builtin_ctz(nuls);
    out[0] = '\r';
    out[1] = '\n';
    return out + 2;
}

// The bytes of an entry up to its NUL.
inline uint64_t EntryLength(const unsigned char* text) {
    __m128i low, high;
    const uint32_t nuls = NulMask32(text, &low, &high);
    if (nuls != 0) [[likely]]
        return static_cast<uint64_t>(__builtin_ctz(nuls));
    return std::strlen(reinterpret_cast<const char*>(text));
}

// writeSorted on a team of threads: the entries in pieces, each piece's bytes measured first so
// that every piece knows where its lines go, then gathered and written with pwrite by the piece
// itself. The same file; after a failed write its bytes are not defined (the run's staging file
// is removed then).
template <typename Offset>
void WriteSortedSideBySide(const char* path, const char* shown, const EntryTable& table,
                           const Offset* offsets, WorkTeam& team) {
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        FailBecause(kExitFailure, path, ReasonOf(errno), "Gravlinder: Can't create file %s \n",
                    shown);
    struct stat info;
    const uint64_t oldBytes =
        fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
    const unsigned char* block = table.block;
    const int64_t count = table.count;
    const uint32_t pieces = team.threads() * 8;
    auto firstOf = [&](uint32_t piece) { return PieceStart(count, piece, pieces); };
    std::vector<uint64_t> starts(pieces + 1, 0);
    auto measure = [&](uint32_t piece, uint32_t) {
        uint64_t bytes = 0;
        const int64_t end = firstOf(piece + 1);
        for (int64_t i = firstOf(piece); i < end; ++i) {
            if (i + kPrefetchAhead < end) __builtin_prefetch(block + offsets[i + kPrefetchAhead]);
            bytes += EntryLength(block + offsets[i]) + 2;
        }
        starts[piece + 1] = bytes;
    };
    team.forEach(pieces, measure);
    for (uint32_t piece = 0; piece < pieces; ++piece) starts[piece + 1] += starts[piece];

    constexpr uint64_t kPieceGather = uint64_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> gathers(team.threads());
    for (auto& gather : gathers) gather.reset(new char[kPieceGather]);
    std::vector<int> errors(pieces, 0);
    auto write = [&](uint32_t piece, uint32_t thread) {
        char* const gather = gathers[thread].get();
        char* out = gather;
        uint64_t at = starts[piece];
        auto hand = [&]() {
            const uint64_t bytes = static_cast<uint64_t>(out - gather);
            errors[piece] = WriteAt(fd, gather, bytes, at);
            at += bytes;
            out = gather;
            return errors[piece] == 0;
        };
        const int64_t end = firstOf(piece + 1);
        for (int64_t i = firstOf(piece); i < end; ++i) {
            if (i + kPrefetchAhead < end) __builtin_prefetch(block + offsets[i + kPrefetchAhead]);
            const unsigned char* text = block + offsets[i];
            if (static_cast<uint64_t>(gather + kPieceGather - out) < kCopyBytes + 2) {
                if (!hand()) return;
            }
            char* const lineEnd = PutShortEntry(out, text);
            if (lineEnd != nullptr) [[likely]] {
                out = lineEnd;
                continue;
            }
            // An entry of 32 bytes or more (no list of this system's holds one): handed over
            // after what is gathered, in pieces of the gather block.
            const uint64_t length = std::strlen(reinterpret_cast<const char*>(text));
            if (!hand()) return;
            const char* from = reinterpret_cast<const char*>(text);
            for (uint64_t left = length; left > 0;) {
                const uint64_t part = left < kPieceGather ? left : kPieceGather;
                std::memcpy(gather, from, part);
                out = gather + part;
                if (!hand()) return;
                from += part;
                left -= part;
            }
            std::memcpy(out, "\r\n", 2);
            out += 2;
        }
        hand();
    };
    team.forEach(pieces, write);
    for (const int error : errors) {
        if (error != 0) {
            close(fd);
            errno = error;
            FailWordListWrite(shown, path);
        }
    }
    const uint64_t total = starts[pieces];
    if (oldBytes > total && ftruncate(fd, static_cast<off_t>(total)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        FailWordListWrite(shown, path);
    }
    if (close(fd) != 0) FailWordListWrite(shown, path);
}

template <typename Offset>
void WriteSortedInOrder(const char* path, const char* shown, const EntryTable& table,
                        const Offset* offsets) {
    SortedFile file(path, shown);
    const unsigned char* block = table.block;
    const int64_t count = table.count;
    for (int64_t i = 0; i < count; ++i) {
        if (i + kPrefetchAhead < count) __builtin_prefetch(block + offsets[i + kPrefetchAhead]);
        char* out = file.room(kCopyBytes + 2);
        const unsigned char* text = block + offsets[i];
        char* end = PutShortEntry(out, text);
        if (end == nullptr) [[unlikely]] {
            end = file.putLong(text, std::strlen(reinterpret_cast<const char*>(text)));
            end[0] = '\r';
            end[1] = '\n';
            end += 2;
        }
        file.advance(end);
    }
    file.finish();
}

}  // namespace

// Entries are copied 32 bytes at a time, which holds a phrase and its NUL; the NUL's place gives
// the length, and CR LF goes over it. Longer entries, which only a list this system did not write
// can hold, are copied up to their NUL. The texts lie scattered over the block, so each is
// requested well before it is copied.
void WordListSorter::writeSorted(const char* path, const EntryTable& table, const char* shownAs,
                                 WorkTeam* team) {
    const char* shown = shownAs != nullptr ? shownAs : path;
    const bool sideBySide = team != nullptr && team->threads() > 1;
    if (table.wideOffsets != nullptr) {
        if (sideBySide) {
            WriteSortedSideBySide(path, shown, table, table.wideOffsets, *team);
        } else {
            WriteSortedInOrder(path, shown, table, table.wideOffsets);
        }
    } else if (sideBySide) {
        WriteSortedSideBySide(path, shown, table, table.offsets, *team);
    } else {
        WriteSortedInOrder(path, shown, table, table.offsets);
    }
}

int WordListSorter::run(OutFile& list, int64_t flushEnd, SortMethod method, WorkTeam* team) {
    EntryTable table;
    // The quick sorts take a list that the memory cannot hold in sorted pieces on disk; the
    // insertion sorts keep to the one table.
    const bool inPieces = method == SortMethod::MultiKey || method == SortMethod::MultiKeyX26;
    bool wordsLineShown = false;
    const int64_t count =
        ReadBackInto(list.stagingPath(), table, list.name(), team, inPieces, &wordsLineShown);
    if (count == kListExceedsMemory) {
        SortInPieces(list, method, wordsLineShown, gMemoryProbe);
    } else if (count < 0) {
        // The unsorted list is complete: it becomes OutFile, as the message says.
        list.commit();
        Fail(kExitFailure, "Gravlinder: Input file too large, wordlist remains unsorted!\n");
    } else {
        SortEntries(method, table, team);
        std::printf("\nFlushing sorted words ...\n");
        std::fflush(stdout);
        // Over the unsorted list in its staging file: OutFile changes only with the finished
        // list.
        writeSorted(list.stagingPath(), table, list.name(), team);
        release(table);
    }
    list.commit();

    int64_t sortEnd = static_cast<int64_t>(std::time(nullptr));
    if (sortEnd <= flushEnd) sortEnd = flushEnd + 1;
    const int sortSeconds = static_cast<int>(sortEnd - flushEnd);
    std::printf("Time for sorting unsorted wordlist: %d second(s)\n", sortSeconds);
    std::fflush(stdout);
    return sortSeconds;
}

}  // namespace grav
