// report/run_log.h: the log "Gravlinder.LOG" and the records runs append to it.
// Opened with mode "a+" in the working directory: created when missing, earlier contents never
// read or changed. Every run that acquires its index appends one record starting with
// "Gravlinder report:". This module writes the run report of methods X and Y, the per-length
// table (shared with the pool-full report) and the drawing of the tallest tree.
// Invariants:
//   * log write errors are not detected; exit() flushes what was appended on every path;
//   * after writeRunReport the arena is released and the word list and the log are closed
//     (run.log is null); run.forest and the counters stay readable.
#pragma once

#include <cstdio>

#include "driver/run_state.h"
#include "memindex/pool_arena.h"

namespace grav {

class RunLog {
  public:
    // Opens "Gravlinder.LOG" for appending; on failure prints
    // "Gravlinder: Can't open file Gravlinder.LOG.\n" and ends the run with exit code 1.
    static std::FILE* open();

    static void close(std::FILE* log);

    // The 31 per-length lines; returns the sums of used and given KB and the advice, the
    // BufferSize to pass next time (always at least 1,024).
    static LengthTableSums writeLengthTable(std::FILE* log, const PoolArena& arena);

    // Method X only: draws the first tallest tree of run.forest into run.log, then its summary and
    // the legend. Ends the run (13) if the walk stack overflows; the tree is left unchanged.
    static void writeTallestTree(RunState& run, PoolArena& arena);

    // Methods X and Y: making time, statistics block, deallocation line; releases the arena and
    // closes the word list and the log. Sets run.flushEnd. Ends the run (1) when closing the word
    // list reports a write error.
    static void writeRunReport(RunState& run, PoolArena& arena, std::FILE* wordList);
};

}  // namespace grav
