// driver/preflight.h: the check before the run.
// It runs once the file list and the log are open and the arguments read, and before any index
// memory is taken or the swap file made: every listed name, in list order, must be a regular file
// that this process may read, and then the word list must be writable and must not be one of the
// run's own files: the file list, a listed text file or the log (the same file, through any name
// or link), or the swap file of the working directory (by its name, whether it exists or not,
// through a link, or through a link that points at its name before it exists). The first failure
// ends the run with the message the scan or the flush would have printed hours later ("Can't
// open file" for a name, "Can't create file" for the word list; exit code 1), with its reason on
// stderr ("gravlinder: OUTFILE: is also the file list", "... is also the listed file NAME", "... is
// also the log", "... is also the swap file"), and before anything else is printed or written: the
// log gets no line.
// The names come from the scan's own reader of the list (scan/file_list_reader.h), a batch at a
// time; a batch is looked at by several threads, each over its own range, and the failure reported
// is the first in list order whatever thread found it. The scan keeps its own checks (a file can
// vanish in between). Nothing on disk changes; afterwards the list stands at its start again.
// The log is the open run.log or, when that is null (the plan of shards opens no log), the file
// run.logPath would open, by its name, whether it exists or not, or through a link; that file,
// when another run holds its lock (report/log_lock.h), ends the check first, as the run's open of
// the log would. The swap file is `swapPath` (a shard's lies beside its word list).
#pragma once

#include <cstdint>
#include <vector>

#include "core/run_state.h"
#include "extindex/swap_file.h"

namespace grav {

// The summary (run.summaryPath, when set) is checked as the word list is, after it: writable,
// none of the run's files, and not the word list ("OUTFILE: is also the summary").
// Returns the number of listed names, which run.listedFiles also gets, and run.listedBytes their
// sizes added up; `fileSizes`, when given, gets their sizes in list order.
uint64_t CheckBeforeTheRun(RunState& run, const char* swapPath = kSwapFileName,
                           std::vector<uint64_t>* fileSizes = nullptr);

}  // namespace grav
