// sort/word_list_sorter.h: the sort step of methods X and Y. The unsorted list that the flush left
// in the staging file is read back (sort/read_back.h), sorted (sort/table_sort.h) and written
// over itself (sort/sorted_write.h); the quick sorts C and D sort a list that the memory cannot
// hold in pieces on disk instead (sort/sorted_runs.h, sort/run_merge.h), with the same result and
// the same console lines. The insertion sorts A and B keep to one table.
// Console, in order: the two memory lines, the method's line and pass lines, and
// "\nFlushing sorted words ...\n". The step leaves the staging file where it is: what becomes of
// OutFile, and the sort time, are the caller's.
#pragma once

#include <cstdint>
#include <string>

#include "sort/table_sort.h"
#include "util/available_memory.h"
#include "util/work_team.h"

namespace grav {

// How the sort step ended when it returned.
struct SortOutcome {
    enum Kind : uint8_t {
        kSorted,    // the staging file holds the sorted list
        kTooLarge,  // the memory cannot hold even a piece: the staging file holds the unsorted
                    // list, whole
        kTemporaryUnwritable,  // the temporary file of the pieces cannot be made or written: the
                               // staging file holds the unsorted list, whole
    };
    Kind kind = kSorted;
    // kTooLarge: about what the sort needed at least, and the room there was (kUnknownMemory when
    // no figure could be read), for the line that says why the list stays unsorted.
    uint64_t neededBytes = 0;
    uint64_t roomBytes = 0;
    int error = 0;           // kTemporaryUnwritable: the errno of the failed call
    std::string failedPath;  // kTemporaryUnwritable: the temporary file
};

class WordListSorter {
  public:
    // Reads the unsorted list back from `stagingPath`, sorts it with `method` and rewrites it
    // there. Messages name `shown` (OutFile as given); stderr reasons name the file they are
    // about. Ends the run when the list cannot be read back (-1) or cannot be rewritten (1).
    // `team`, when given, shares out the work that can be split without changing a byte.
    SortOutcome run(const char* stagingPath, const char* shown, SortMethod method,
                    WorkTeam* team = nullptr) const;

    // Test seams: where the step reads the room for its block, table and pieces (null: the
    // system's figure); pieces of at most `bytes` whatever the room (0: what the room allows).
    void setMemoryProbe(MemoryProbe probe) { memoryProbe_ = probe; }
    void setPieceBytes(uint64_t bytes) { pieceBytes_ = bytes; }

  private:
    SortOutcome sortInPieces(const char* staging, const char* shown, SortMethod method,
                             bool wordsLineShown) const;

    MemoryProbe memoryProbe_ = nullptr;
    uint64_t pieceBytes_ = 0;
};

}  // namespace grav
