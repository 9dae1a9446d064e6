// output/sorted_runs.h: the quick sorts (C and D) of a word list larger than the memory the
// process may fill. The list is read from its staging file in pieces that fit; each piece is
// sorted in memory and appended to one temporary file as a sorted run; the runs are then merged
// over the staging file. The result is the in-memory sort's, byte for byte, and so are the console
// lines (the two memory lines with the whole list's figures, the method's line, the pass lines,
// "Flushing sorted words ..."):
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
// Failures: the temporary file cannot be made or written: "Gravlinder: Can't write file %s \n"
// naming OutFile, the reason on stderr naming the temporary file, exit 1, and the unsorted list
// becomes OutFile (it is still whole then). The staging file or the temporary file cannot be
// read: the read-back failure (-1); the sorted list cannot be written over the staging file: the
// write failure (1). OutFile stays as it was in these two cases.
// Single-threaded: this is the path of a machine short of memory, bound by the disk.
#pragma once

#include <cstdint>

#include "output/out_file.h"
#include "output/word_list_sorter.h"
#include "util/available_memory.h"

namespace grav {

// Sorts the unsorted list in `list`'s staging file with `method` (MultiKey or MultiKeyX26) in
// pieces, and writes the sorted list over it; prints the console lines from the memory lines to
// "\nFlushing sorted words ...\n" (the words line only when `wordsLineShown` is false). The
// pieces fit the room that `probe` reports (null: the system's figure).
void SortInPieces(OutFile& list, SortMethod method, bool wordsLineShown, MemoryProbe probe);

// Test seam: pieces of at most this many bytes whatever the room (0: what the room allows). A
// piece still takes at least one whole line that is not empty.
void SetSortPieceBytes(uint64_t bytes);

}  // namespace grav
