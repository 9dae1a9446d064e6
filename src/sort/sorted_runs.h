// sort/sorted_runs.h: the first half of the quick sorts (C and D) of a word list larger than the
// memory the process may fill: the list is read from its staging file in pieces that fit, each
// piece is sorted in memory and appended to one temporary file as a sorted run
// (sort/run_merge.h merges them). The merged result is the in-memory sort's, byte for byte:
//   * a piece ends after a line that is not empty, so every entry (its line up to the byte before
//     the LF, or to an earlier NUL) holds the bytes it holds in one block: only an empty line's
//     entry reaches into the line after it, and that line is then in the same piece;
//   * for D, the entries from the first one that breaks the grouping by first letter on keep their
//     order and follow the sorted ones, as the 26 passes leave them; C sorts them all;
//   * identical entries are identical bytes, so which sort orders a piece does not show.
// The temporary file is `.gravlinder-sort.XXXXXX` in the staging file's directory, unlinked as
// soon as it is made: no ending, a killed process included, leaves it behind. A run holds entries
// each ended by a NUL (an entry holds no NUL, but may hold CR and LF); the entries that keep their
// order follow the runs as finished CR LF lines.
// Single-threaded: this is the path of a machine short of memory, bound by the disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sort/table_sort.h"

namespace grav {

// What the pieces left in the temporary file.
struct SortedRuns {
    struct Run {
        uint64_t begin;
        uint64_t end;
    };
    int fd = -1;       // the temporary file, nameless already
    std::string path;  // the name it was made with, for messages
    std::vector<Run> runs;
    uint64_t restBegin = 0;  // the entries that keep their order: finished lines from here on
    uint64_t bytes = 0;      // the temporary file's size
    uint64_t longestEntry = 0;
    uint64_t lines = 0;  // entries of the whole list
    int error = 0;       // when the runs could not be written: the errno of the failed call
};

enum class RunsMade : uint8_t {
    kMade,
    kTooLarge,    // even a piece's memory cannot be had
    kUnwritable,  // the temporary file cannot be made or written (SortedRuns::error says why)
};

// Sorts the `stagingBytes` of the unsorted list at `stagingFd` with `method` (MultiKey or
// MultiKeyX26) into runs, in pieces that fit `roomBytes` (kUnknownMemory when not known), or of at
// most `pieceBytes` when that is not 0 (a test's figure: a piece still takes at least one whole
// line that is not empty).
// Messages name `shown`; a staging file that cannot be read ends the run with the read-back
// failure (-1). The staging file is left as it was, whatever the result.
RunsMade MakeSortedRuns(int stagingFd, uint64_t stagingBytes, const char* stagingPath,
                        const char* shown, SortMethod method, uint64_t roomBytes,
                        uint64_t pieceBytes, SortedRuns& out);

}  // namespace grav
