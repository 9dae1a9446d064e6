// output/word_list_sorter.h: reads the word list back, sorts it and rewrites it (methods X and Y).
// The file is read into one block; the CR before every LF becomes a NUL, so each line is a
// NUL-terminated entry in place, and the entry table holds one reference per line: the line's
// offset in the block. Sorting permutes the table only; no text is moved. Entry order: unsigned
// bytes, a prefix first ("_" sorts before every letter).
// Beside its offset each entry has a key, a window of eight of its bytes as one big-endian number,
// so that partitions and comparisons read the table sequentially instead of chasing each offset
// into the block; the window moves eight bytes on when a sort goes past it. Keys and offsets are
// two arrays moved in step: 12 bytes an entry, each access aligned, the partitions scan keys only.
// Invariants:
//   * the block ends with one NUL beyond the file's bytes and kBlockSlackBytes more zero bytes, so
//     every entry is terminated and any entry may be read a whole window or SIMD load past its NUL;
//   * the sorts work on ranges whose entries share their first `depth` bytes and whose keys hold
//     bytes depth..depth+7 (zeros past the entry's end); readBack leaves every key at depth 0;
//   * the X26 variants sort only the leading run of entries grouped by first letter a..z, which
//     the flush's walk order guarantees; entries after the first break in that grouping keep their
//     order.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "output/out_file.h"
#include "util/available_memory.h"
#include "util/number_text.h"
#include "util/work_team.h"

namespace grav {

// Zero bytes that follow the terminating NUL of every text block the sorter reads.
inline constexpr uint64_t kBlockSlackBytes = 32;

// Bytes depth..depth+7 of an entry as a big-endian number: bytes from its terminating NUL on read
// as 0, so keys compare like the bytes they hold. REQUIRES: `bytes` lies within the entry or at its
// NUL, and 8 bytes can be read there (the block's slack guarantees it).
inline uint64_t SortKey(const unsigned char* bytes) {
    static_assert(std::endian::native == std::endian::little, "the first byte must load lowest");
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    // The lowest flagged byte is the first zero byte (flags above it may be false ones); keep the
    // bytes below it, drop it and everything after it.
    const uint64_t zeros = (word - 0x0101010101010101u) & ~word & 0x8080808080808080u;
    const uint64_t keep = (zeros & (0 - zeros)) - 1;  // all ones when there is no zero byte
    return __builtin_bswap64(word & keep);
}

// True when the key's window holds the entry's terminator: entries with equal such keys are
// identical.
inline bool KeyEndsEntry(uint64_t key) { return (key & 0xFF) == 0; }

// The word list in memory, as readBack leaves it. Entry i is offsets[i] (or wideOffsets[i]) with
// keys[i]. Offsets are 4 bytes while the block is addressable by them, 8 bytes beyond: exactly one
// of the two arrays is set.
struct EntryTable {
    unsigned char* block = nullptr;  // the file's bytes, one NUL, kBlockSlackBytes of zeros
    uint64_t blockBytes = 0;         // the file's size
    uint64_t* keys = nullptr;
    uint32_t* offsets = nullptr;      // of each line's first byte from the start of the block
    uint64_t* wideOffsets = nullptr;  // the same, for a block of 4 GiB or more
    int64_t count = 0;
    uint64_t blockMapBytes = 0;  // the sizes the block and the table (keys, then offsets, in one
    uint64_t tableMapBytes = 0;  // block) were obtained with, for release
};

// True when a block of `blockBytes` (the file, its NUL and slack) needs 8-byte offsets.
inline bool NeedsWideOffsets(uint64_t blockBytes) { return blockBytes > UINT32_MAX; }

enum class SortMethod : uint8_t {
    Insertion,     // A: one insertion sort over the whole table
    InsertionX26,  // B: 26 passes, one per first letter, insertion sort
    MultiKey,      // C: one multikey quicksort over the whole table
    MultiKeyX26,   // D, the default: 26 passes with multikey quicksort
};

class WordListSorter {
  public:
    // The sort step of methods X and Y: reads the unsorted list back from the staging file of
    // `list`, sorts it with `method`, rewrites it there, puts it in place as OutFile and prints
    // the sort time (from `flushEnd`, the end of the report, at least 1 second), which it returns
    // for the log. C and D sort a list that the memory cannot hold in pieces on disk
    // (output/sorted_runs.h); A and B keep to one table. Ends the run when the list is too large
    // to sort (1, the unsorted list becomes OutFile), cannot be read back (-1) or cannot be
    // rewritten (1); OutFile stays as it was then.
    // `team`, when given, shares out the work that can be split without changing a byte.
    static int run(OutFile& list, int64_t flushEnd, SortMethod method, WorkTeam* team = nullptr);

    // Reads the word list at `path` into `table` (8-byte offsets from a block of 4 GiB on).
    // Returns the number of entries, or -1 when the block or the entry table cannot be obtained,
    // or the memory the process may still fill is short of one of them (the stderr line of
    // util/available_memory.h says so). Ends
    // the process with exit status -1 when the file cannot be opened or read in full. Messages
    // name `shownAs` (the file's own name when null); stderr reasons name `path`.
    // With a team of several threads the block is read and the table made in pieces side by
    // side: the same block and table.
    static int64_t readBack(const char* path, EntryTable& table, const char* shownAs = nullptr,
                            WorkTeam* team = nullptr);

    // Test seam: where readBack reads the room for its block and table (null: the system's
    // figure).
    static void setMemoryProbe(MemoryProbe probe);

    // Gives back the memory of a table that readBack filled.
    static void release(EntryTable& table);

    // Creates `path`, or writes over it from its start, with the entries in table order, each
    // followed by CR LF; the file ends where the last line ends, and after a failed write where
    // the written bytes end. Ends the run (1) when the file cannot be created or written; messages
    // name `shownAs` as readBack's do. REQUIRES: kBlockSlackBytes readable bytes after every
    // entry's NUL.
    // With a team of several threads the entries are written in pieces side by side, with
    // pwrite: the same file, but after a failed write its bytes are not defined.
    static void writeSorted(const char* path, const EntryTable& table,
                            const char* shownAs = nullptr, WorkTeam* team = nullptr);
};

// Prints the method's console line (and for the X26 variants the 26 pass lines) and sorts the
// table. With a team of several threads the X26 passes run side by side (each pass's range is
// its own), and the pass lines still come in pass order. REQUIRES: keys at depth 0.
void SortEntries(SortMethod method, const EntryTable& table, WorkTeam* team = nullptr);

// The sorts of one table's entries, for either width of offsets. A range is `count` entries from
// entry `first` on.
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

// The console line of `method` before it sorts (A and C without a line break of their own), and
// the line of X26 pass `pass` (0 to 25), "Sort pass 01/26 ...\r" to "26".
void PrintSortHeader(SortMethod method);
void PrintSortPass(uint32_t pass, NumberText& text);

// The pieces of readBack, for a block read by other means. REQUIRES: the `size` bytes at `block`
// are followed by one NUL and kBlockSlackBytes zeros. CountEntries gives the number of lines (one
// per LF, and one for a last line without its LF); PlaceEntryTable turns the byte before each
// line's end into a NUL and fills `count` offsets and keys at depth 0, as readBack does.
int64_t CountEntries(const unsigned char* block, uint64_t size);
void PlaceEntryTable(unsigned char* block, uint64_t size, uint64_t* keys, uint32_t* offsets,
                     int64_t count);

// The one among the keys at x, y and z that is their median (ties favour x, then z).
const uint64_t* medianOfThree(const uint64_t* x, const uint64_t* y, const uint64_t* z);

}  // namespace grav
