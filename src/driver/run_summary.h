// driver/run_summary.h: the JSON summary of a run for the scripts that drive it (--summary FILE).
// One object, written once as the process ends, on every ending but SIGKILL: a run that completes,
// a failure (after the word list's own ending), a usage error, a stop signal. Its keys:
//   version, arguments (every argument after the program's name), exit (the status the parent
//   sees, 0..255; null for a signal), reason (why the run failed, as its stderr line says it, else
//   its console message; null on success), signal (the number of the stop signal, else null),
//   files, bytes, lines, phrases, distinct (the scan's counts, the index's distinct phrases; for a
//   merge: lines and bytes of the merged list), log (every figure of the log record this run
//   wrote, in full, report/log_figures.h; the per-length table as three arrays of 31),
//   seconds {scan, index, flush, sort, total} (wall clock, milliseconds as decimals; null for a
//   phase the run never reached), peak_rss_bytes, advice (the BufferSize advice of a failed run,
//   e.g. "try BufferSize 4100", else null), try_buffer_size (its number, else null).
// Written with the word list's rules: a regular file or a new name gets a staging file
// ".NAME.gravlinder.PID" beside it (its target, for a symlink), renamed over it when complete; a
// descriptor name (/dev/stdout, /dev/fd/N) gets the bytes through that descriptor; any other
// existing file (a FIFO, a device) is opened and written. A write that fails says why on stderr
// ("gravlinder: SUMMARY: REASON"); a run that completed then ends with exit code 1.
// Invariants: everything the ending does (render and write) uses a fixed block, plain system calls
// and nothing that allocates or locks, so that it may run inside a signal handler; the summary is
// written at most once.
#pragma once

#include <cstdint>

#include "core/run_state.h"

namespace grav {

enum class RunPhase : uint8_t { kSetUp, kIndex, kScan, kFlush, kSort, kAfter };

class RunSummary {
  public:
    // Starts the summary of this process: `path` the file, `argv` the command line, `run` the
    // record whose counts it reports. Sets the last-words hook (util/fatal.h).
    static void begin(const char* path, int argc, char** argv, const RunState* run);

    // Whether begin() was called.
    static bool active();

    // The summary's path is refused (it is one of the run's files): nothing is written to it.
    static void refuse();
    // It passed the checks that may refuse it: the ending writes it again.
    static void accept();

    // The run enters `phase`: the one before it ends now.
    static void enter(RunPhase phase);

    // The BufferSize advice of a failing run: its text after the stderr line's head, and M.
    static void setAdvice(const char* text, uint64_t tryKb);

    // A merge's figures, in place of a run's.
    static void setMerged(uint64_t lines, uint64_t bytes);

    // The counts a failure's report shows (those of the phrase being stored), in place of the
    // scanner's, which may have run ahead of it.
    static void setScanCounts(const HandOverCounts& counts, uint64_t distinct);

    // The run ends with `code` (a signal: code -1 and `signal`): writes the summary. Returns false
    // when it could not be written (the reason is on stderr).
    static bool write(int code, int signal);
};

}  // namespace grav
