// sort/run_merge.h: the second half of a sort in pieces (sort/sorted_runs.h): the sorted runs of
// the temporary file merged over the staging file from its start, then the entries that keep their
// order, each entry followed by CR LF. The staging file ends where the merged list ends.
// Each run is read through a buffer of its own, a share of a quarter of the room (64 KiB to
// 4 MiB, and at least the longest entry and its NUL); the buffers are halved while the system
// refuses them.
// Failures: a run that cannot be read ends the run with the read-back failure (-1), a staging file
// that cannot be written with the word list's write failure (1); the staging file then holds
// neither list.
#pragma once

#include <cstdint>

#include "sort/sorted_runs.h"

namespace grav {

// Merges `runs` over the staging file at `stagingFd` (of `stagingBytes`) and closes both files.
// Returns false, with the staging file untouched, when even the least buffers cannot be had.
// Messages name `shown`.
bool MergeRuns(const SortedRuns& runs, uint64_t roomBytes, int stagingFd, uint64_t stagingBytes,
               const char* stagingPath, const char* shown);

}  // namespace grav
