// output/word_list_sorter.h: reads the word list back, sorts it and rewrites it (methods X and Y).
// The file is read into one block; the CR before every LF becomes a NUL, so each line is a
// NUL-terminated entry in place, and the entry table holds one reference per line. Sorting permutes
// references only. Entry order: unsigned bytes, a prefix first ("_" sorts before every letter).
// Invariants:
//   * the block ends with one NUL beyond the file's bytes, so every entry is terminated;
//   * the sorts work on ranges whose entries share their first `depth` bytes and compare from byte
//     number `depth` on;
//   * the X26 variants sort only the leading run of entries grouped by first letter a..z, which
//     the flush's walk order guarantees; entries after the first break in that grouping keep their
//     order.
#pragma once

#include <cstdint>
#include <cstdio>

#include "driver/run_state.h"

namespace grav {

// An entry: the first byte of one line in the text block.
using SortEntry = const unsigned char*;

// The word list in memory, as readBack leaves it.
struct EntryTable {
    unsigned char* block = nullptr;  // the file's bytes plus one NUL
    uint64_t blockBytes = 0;         // the file's size
    SortEntry* entries = nullptr;
    int32_t count = 0;
};

enum class SortMethod : uint8_t {
    Insertion,     // A: one insertion sort over the whole table
    InsertionX26,  // B: 26 passes, one per first letter, insertion sort
    MultiKey,      // C: one multikey quicksort over the whole table
    MultiKeyX26,   // D, the default: 26 passes with multikey quicksort
};

// Reopens the log after sorting (the report closed it); the driver passes RunLog::open, which
// ends the run itself when the log cannot be opened.
using LogOpener = std::FILE* (*)();

class WordListSorter {
  public:
    // Reads back, sorts with the method run.sortLetter chooses, rewrites run.outFilePath, logs the
    // sort time through `openLog`, prints "Gravlinder: Done." and ends the process.
    [[noreturn]] static void run(RunState& run, LogOpener openLog);

    // Reads the word list at `path` into `table`. Returns the number of entries, or -1 when the
    // block or the entry table cannot be obtained (a file of 2^31 bytes or more included). Ends
    // the process with exit status -1 when the file cannot be opened or read in full.
    static int32_t readBack(const char* path, EntryTable& table);

    // Creates `path` and writes the entries in table order, each followed by CR LF. Ends the run
    // (1) when the file cannot be created or written.
    static void writeSorted(const char* path, const EntryTable& table);
};

// 'A'/'a', 'B'/'b', 'C'/'c' choose A, B, C; every other letter, and none ('\0'), chooses D.
SortMethod ChooseSortMethod(char sortLetter);

// Prints the method's console line (and for the X26 variants the 26 pass lines) and sorts.
void SortEntries(SortMethod method, SortEntry* entries, int32_t count);

// Stable insertion sort of `count` entries from byte `depth` on.
void sortByInsertion(SortEntry* range, int32_t count, uint32_t depth);

// Multikey quicksort of `count` entries from byte `depth` on: ternary partitions on one byte,
// pseudo-median of nine above 30 entries, insertion sort below 20.
void sortMultiKey(SortEntry* range, int32_t count, uint32_t depth);

// The entry among the three whose byte `depth` is the median (ties favour x, then z).
SortEntry* medianOfThree(SortEntry* x, SortEntry* y, SortEntry* z, uint32_t depth);

}  // namespace grav
