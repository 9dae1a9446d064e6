// sort/word_list_sorter.h: the sort step of methods X and Y. The unsorted list that the flush left
// in the staging file is read back (sort/read_back.h), sorted (sort/table_sort.h) and written
// over itself (sort/sorted_write.h); the quick sorts C and D sort a list that the memory cannot
// hold in pieces on disk instead (sort/sorted_runs.h, sort/run_merge.h), with the same result and
// the same console lines. The insertion sorts A and B keep to one table.
// Console, in order: the two memory lines, the method's line and pass lines,
// "\nFlushing sorted words ...\n", and the sort time.
#pragma once

#include <cstdint>

#include "output/out_file.h"
#include "sort/table_sort.h"
#include "util/available_memory.h"
#include "util/work_team.h"

namespace grav {

class WordListSorter {
  public:
    // Reads the unsorted list back from the staging file of `list`, sorts it with `method`,
    // rewrites it there, puts it in place as OutFile and prints the sort time (from `flushEnd`,
    // the end of the report, at least 1 second), which it returns for the log. Ends the run when
    // the list is too large to sort (1, the unsorted list becomes OutFile), cannot be read back
    // (-1) or cannot be rewritten (1); OutFile stays as it was then. A temporary file of the
    // pieces that cannot be made or written ends the run with "Gravlinder: Can't write file %s \n"
    // naming OutFile, the reason on stderr naming the temporary file, exit 1, and the unsorted
    // list becomes OutFile (it is still whole then).
    // `team`, when given, shares out the work that can be split without changing a byte.
    static int run(OutFile& list, int64_t flushEnd, SortMethod method, WorkTeam* team = nullptr);

    // Test seam: where the step reads the room for its block, table and pieces (null: the
    // system's figure).
    static void setMemoryProbe(MemoryProbe probe);
};

}  // namespace grav
