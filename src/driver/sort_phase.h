// driver/sort_phase.h: the last phase of methods X and Y: the sort step (sort/word_list_sorter.h)
// over the unsorted list in OutFile's staging file, then the list's fate and the sort time.
// A sorted list is put in place as OutFile. A list the memory cannot hold even in pieces is put in
// place unsorted (the staging file still holds it whole) and the run ends with exit code 1,
// "Gravlinder: Input file too large, wordlist remains unsorted!\n". A list whose temporary file of
// pieces cannot be made or written leaves OutFile as it was: the run ends with exit code 1,
// "Gravlinder: Can't write file %s \n" naming OutFile, the reason on stderr naming the temporary
// file, and the staging file kept with the whole unsorted list, named on stderr ("gravlinder: the
// unsorted word list is kept in PATH"). A list that cannot be read back (-1) or rewritten (1) ends
// the run inside the step, OutFile as it was.
#pragma once

#include <cstdint>

#include "output/out_file.h"
#include "sort/table_sort.h"
#include "sort/word_list_sorter.h"
#include "util/work_team.h"

namespace grav {

// Sorts `list` with `method` by `sorter`, puts it in place and prints
// "Time for sorting unsorted wordlist: %d second(s)\n", counted from `flushEnd` (the end of the
// making time) by the run's clock; returns those seconds for the log.
int SortAndPlaceList(OutFile& list, const WordListSorter& sorter, SortMethod method, WorkTeam* team,
                     int64_t flushEnd);

}  // namespace grav
