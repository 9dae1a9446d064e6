// sort/table_sort.h: the four sorts of the sort step over an entry table (sort/entry_table.h) and
// their console lines. A and C sort the whole table; the X26 variants B and D sort the 26 letter
// passes of sort/letter_runs.h, and entries after the first break in the grouping by first
// letter keep their order.
// Console: the method's line before it sorts (A and C without a line break of their own), and for
// B and D the pass lines "Sort pass 01/26 ...\r" to "26", in pass order.
#pragma once

#include <cstdint>

#include "sort/entry_table.h"
#include "sort/letter_runs.h"
#include "util/work_team.h"

namespace grav {

enum class SortMethod : uint8_t {
    Insertion,     // A: one insertion sort over the whole table
    InsertionX26,  // B: 26 passes, one per first letter, insertion sort
    MultiKey,      // C: one multikey quicksort over the whole table
    MultiKeyX26,   // D, the default: 26 passes with multikey quicksort
};

// Prints the method's console lines and sorts the table. With a team of several threads the X26
// passes run side by side (each pass's range is its own), and the pass lines still come in pass
// order. REQUIRES: keys at depth 0.
void SortEntries(SortMethod method, const EntryTable& table, WorkTeam* team = nullptr);

// The method's console lines alone, all of them: for a list sorted in pieces, whose passes are
// not sorted one after another.
void PrintSortLines(SortMethod method);

// A quick sort (C or D) of one piece of a list, without console lines: C sorts the whole piece, D
// the passes that `runs` finds in it, going on from the pieces before it. Returns the number of
// entries sorted, from the first on; the rest keep their order. REQUIRES: 4-byte offsets, keys at
// depth 0.
int64_t SortPiece(SortMethod method, const EntryTable& piece, LetterRuns& runs);

}  // namespace grav
