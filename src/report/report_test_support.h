// report/report_test_support.h: fixtures shared by the report tests (never linked into the tool).
// The pool-full report installed in an arena the way the run installs it, so that a test which
// fills a pool meets the report the tool writes; and the per-length table of a bare arena.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "extindex/external_forest.h"
#include "extindex/external_prefetch.h"
#include "memindex/memindex_test_support.h"
#include "memindex/pool_arena.h"
#include "report/run_log.h"

namespace grav::reporttest {

// While it lives, a full pool of `arena` is reported with the run record `run` as it stands at that
// moment (its log included), for `method`.
class PoolFullReporter {
  public:
    PoolFullReporter(const RunState& run, PoolArena& arena, TreeMethod method)
        : run_(run), arena_(arena), method_(method) {
        arena.setFullHandler(&PoolFullReporter::write, this);
    }
    PoolFullReporter(memtest::ArenaFixture& fixture, TreeMethod method)
        : PoolFullReporter(fixture.run(), fixture.arena(), method) {}
    ~PoolFullReporter() { arena_.setFullHandler(nullptr, nullptr); }
    PoolFullReporter(const PoolFullReporter&) = delete;
    PoolFullReporter& operator=(const PoolFullReporter&) = delete;

  private:
    static void write(void* context, uint32_t) {
        const PoolFullReporter& r = *static_cast<const PoolFullReporter*>(context);
        RunLog::writePoolFull(r.run_.log, r.method_, FiguresOf(r.run_, nullptr), r.arena_);
    }

    const RunState& run_;
    PoolArena& arena_;
    TreeMethod method_;
};

// The per-length lines at BufferSize 1023 with every pool at its bare root table.
// While it lives, a full swap file of `forest` is reported with the run record `run` as it stands
// at that moment, or with the hand-over counts of the phrase `queue` is storing, when there is
// a queue.
class SwapFullReporter {
  public:
    SwapFullReporter(const RunState& run, ExternalForest& forest, int32_t bufferSizeKb,
                     const ExternalPrefetch* queue = nullptr)
        : run_(run), forest_(forest), bufferSizeKb_(bufferSizeKb), queue_(queue) {
        forest.swapFile().setFullHandler(&SwapFullReporter::write, this);
    }
    ~SwapFullReporter() { forest_.swapFile().setFullHandler(nullptr, nullptr); }
    SwapFullReporter(const SwapFullReporter&) = delete;
    SwapFullReporter& operator=(const SwapFullReporter&) = delete;

  private:
    static void write(void* context) {
        const SwapFullReporter& r = *static_cast<const SwapFullReporter*>(context);
        const HandOverCounts* shown = r.queue_ != nullptr ? r.queue_->storing() : nullptr;
        RunLog::writeSwapFull(r.run_.log, FiguresOf(r.run_, shown),
                              r.forest_.swapFile().sizeBytes(), r.bufferSizeKb_);
    }

    const RunState& run_;
    ExternalForest& forest_;
    int32_t bufferSizeKb_;
    const ExternalPrefetch* queue_;
};

inline std::vector<std::string> BareLengthLines1023() {
    std::vector<std::string> lines;
    const char* given[32] = {nullptr, "0,034", "0,034", "0,034", "0,034", "0,034", "0,034",
                             "0,034", "0,034", "0,034", "0,034", "0,034", "0,496", "0,496",
                             "0,496", "0,661", "0,991", "1,321", "1,651", "1,651", "1,651",
                             "1,321", "1,321", "1,321", "0,991", "0,661", "0,661", "0,661",
                             "0,661", "0,661", "0,331", "0,331"};
    const char* percent[32] = {nullptr, "96", "96", "96", "96", "96", "96", "96", "96", "96", "96",
                               "96",    "06", "06", "06", "04", "03", "02", "01", "01", "01", "02",
                               "02",    "02", "03", "04", "04", "04", "04", "04", "09", "09"};
    for (int length = 1; length <= 31; ++length) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "Words with length %02d occupy 0,033KB of %sKB given i.e. %s%% utilization",
                      length, given[length], percent[length]);
        lines.emplace_back(line);
    }
    return lines;
}

}  // namespace grav::reporttest
