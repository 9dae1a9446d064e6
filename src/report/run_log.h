// report/run_log.h: the log "Gravlinder.LOG" and the records runs append to it.
// Opened with mode "a+" in the working directory: created when missing, earlier contents never
// read or changed. Every run that acquires its index appends one record starting with
// "Gravlinder report:". This module is the one writer of log lines: the heading, the run report of
// methods X and Y with its per-length table and the drawing of the tallest tree, method Z's closing
// lines, the sort time, and the reports of a full pool or swap file. The layers below hand it their
// figures; nothing here changes the index or the word list.
// RunLog is declared here and nowhere else, and defined over three files: run_log.cpp (the log
// file, its records, the heading, the per-length table, the sort time), run_report.cpp (the run
// reports and the failure reports) and tallest_tree.cpp (the drawing of the tallest tree).
// Invariants:
//   * every record is flushed when it ends; a write that fails prints
//     "gravlinder: Gravlinder.LOG: REASON" on stderr (once per run) and sets run.logWriteFailed,
//     and the run goes on;
//   * a failure report writes its log lines first, then prints its console message and ends the
//     run with exit code 1.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/run_state.h"
#include "memindex/bst_forest.h"
#include "memindex/pool_arena.h"

namespace grav {

// The three figures of the per-length table that the run report needs.
struct LengthTableSums {
    uint64_t usedKb = 0;
    uint64_t givenKb = 0;
    uint64_t advice = 0;
};

// The counts a failure report shows: the scanner's (for a phrase held in a look-ahead queue, the
// counts of the moment it was handed over) and the index's.
struct ScanFigures {
    const char* inFilePath = nullptr;
    uint64_t totalBytes = 0;
    uint64_t phraseCount = 0;
    uint32_t fileCount = 0;
    uint64_t lineCount = 0;
    uint32_t compressedFiles = 0;
    uint64_t textBytes = 0;
    IndexCounters index;
};

// The seconds the run report of methods X and Y shows, as the driver's clock measured them (each
// at least 1): the scan's, for the throughput, and the making time (scan, flush and dump).
struct ReportSeconds {
    uint64_t scan = 1;
    uint64_t making = 1;
};

// The figures of `run` as they stand, with `shown` in place of the scanner's phrase and line
// counts when it is not null.
ScanFigures FiguresOf(const RunState& run, const HandOverCounts* shown);

class RunLog {
  public:
    // Opens the log at `path` (RunState::logPath) for appending and holds its lock for the rest of
    // the process (report/log_lock.h); on failure, or when another run holds the lock, prints
    // "Gravlinder: Can't open file Gravlinder.LOG.\n" and ends the run with exit code 1.
    static std::FILE* open(const char* path = "Gravlinder.LOG");

    // Hands `log`'s buffered lines to the file in one write under the log's exclusive lock.
    // Returns false when the write failed (errno says why).
    static bool flushRecord(std::FILE* log);

    // Ends a record: hands what run.log buffers to the file, then closes run.log when `close`
    // (run.log is null afterwards). A failed write is reported as the invariants say.
    static void endRecord(RunState& run, bool close);

    // "Gravlinder report:", once the index has its memory.
    static void writeHeading(std::FILE* log);

    // The 31 per-length lines; returns the sums of used and given KB and the advice, the
    // BufferSize to pass next time (always at least 1,024).
    static LengthTableSums writeLengthTable(std::FILE* log, const PoolArena& arena);

    // Method X only: draws the first tallest tree of `stats` into `log`, then its summary and the
    // legend. Walks the tree with the forest's walk, which leaves it unchanged; ends the run (13)
    // if the walk stack overflows.
    static void writeTallestTree(std::FILE* log, const ForestStats& stats, const PoolArena& arena,
                                 BstForest& forest);

    // Methods X and Y: appends the statistics block of `run` and `arena`, with `seconds`, to
    // run.log and ends the record, closing the log (run.log is null afterwards).
    static void writeRunReport(RunState& run, TreeMethod method, const PoolArena& arena,
                               const ReportSeconds& seconds);

    // Method Z: the number of trees, the BufferSize used and the one advised.
    static void writeExternalReport(std::FILE* log, uint32_t trees, int32_t bufferSizeKb,
                                    uint64_t swapNextFree);

    // Methods X and Y, after the sorted rewrite: reopens the log into run.log (ending the run as
    // open() does when it cannot), appends the sort time and closes the log.
    static void appendSortTime(RunState& run, int sortSeconds);

    // A pool of the arena is full (methods X and Y): the log block, the console line, `why` on
    // stderr as "gravlinder: WHY" (nothing when null), exit 1.
    [[noreturn]] static void writePoolFull(std::FILE* log, TreeMethod method,
                                           const ScanFigures& figures, const PoolArena& arena,
                                           const char* why = nullptr);

    // The swap file is full (method Z): five log lines, the console line, `why`, exit 1.
    [[noreturn]] static void writeSwapFull(std::FILE* log, const ScanFigures& figures,
                                           uint64_t swapBytes, int32_t bufferSizeKb,
                                           const char* why = nullptr);
};

}  // namespace grav
