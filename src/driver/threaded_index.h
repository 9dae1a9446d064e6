// driver/threaded_index.h: methods X and Y indexed on several threads, with the one-thread result.
// A tree's shape depends only on the order in which its phrases arrive, and trees never cross
// pools. The scan (driver/parallel_scan.h) hands the index batches of pieces, each phrase with its
// number in the one-thread order; the pools are grouped in kSlices slices of neighbouring pools,
// and each helper that scanned a piece also sorts the piece's phrases by slice, keeping their
// order. A batch is then stored by kSlices parts of the team's next job, one slice each, which
// walks the batch's pieces in order and stores the slice's phrases of each: every tree gets
// exactly the phrases, in exactly the order, it gets on one thread.
// What the console shows during the scan depends on the moment: a progress line carries the
// distinct count after the phrases handed over before it. The batch's lines come with their
// places in the phrase stream; each slice notes its distinct count at every place, and the run's
// thread prints the lines with the sums once the batch is stored.
// A run that is close to a limit must end exactly as on one thread. Before a batch goes to the
// helpers, every pool is checked for the room its phrases of the batch could take at most (method
// X: one node a phrase; method Y: a split of every level as well); a batch that could fill a pool
// is stored on the run's thread instead, in phrase order, through the one-thread queue, printing
// its lines as the scanner would have. A full pool then ends the run at the same phrase, with the
// same figures. The memory the helpers may touch is confirmed by the run's thread before and
// after each batch.
// Invariants:
//   * only the run's thread prints, ends the run, or changes run.index; the helpers' counters are
//     added to it once their batch is stored;
//   * the arena is in shared mode exactly while a batch is stored by the helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/run_state.h"
#include "driver/parallel_scan.h"
#include "memindex/pool_arena.h"
#include "memindex/prefetch_pipeline.h"
#include "util/work_team.h"

namespace grav {

template <class Forest>
class ThreadedIndex {
  public:
    // A slice is a run of eight pools: their nextFree words share one cache line, which no other
    // thread writes meanwhile.
    static constexpr uint32_t kPoolsPerSlice = 8;
    static constexpr uint32_t kSlices = (kPoolCount + kPoolsPerSlice - 1) / kPoolsPerSlice;

    // `mainQueue` stores the batches that stay on the run's thread (into `run.index`); the helpers
    // of `team` (REQUIRES: at least one) store the others.
    ThreadedIndex(RunState& run, TreeMethod method, PoolArena& arena,
                  PrefetchPipeline<Forest>& mainQueue, WorkTeam& team);
    ~ThreadedIndex();
    ThreadedIndex(const ThreadedIndex&) = delete;
    ThreadedIndex& operator=(const ThreadedIndex&) = delete;

    // Memory each helper of the team holds for its share of the index (its forest with the walk
    // stack, its look-ahead queue, its counters), and what the index holds whatever the number
    // of helpers (the batches' slice orders and tables): for fitting the team to the room.
    static uint64_t helperBytes();
    static uint64_t sharedBytes();

    // The calls of driver/parallel_scan.h.
    void grouped(ScanBatch& batch, uint32_t piece);
    uint32_t storeParts(ScanBatch& batch);
    void storePart(ScanBatch& batch, uint32_t part, uint32_t thread);
    void storeHere(ScanBatch& batch);
    void stored(ScanBatch& batch);
    void drain() {}  // every batch is stored once stored() returns

  private:
    // A piece's phrases by slice: order[sliceBegin[s] .. sliceBegin[s + 1]) are the indices of
    // slice s's phrase records, in scan order.
    struct PieceSlices {
        uint32_t sliceBegin[kSlices + 1];
        uint16_t poolItems[kPoolCount];
        uint16_t* order;
    };
    struct Grouping;
    // Notes a slice's distinct count at every place of the batch's lines its phrases pass.
    struct SliceWatch {
        static constexpr bool kActive = true;
        const uint64_t* places = nullptr;
        uint32_t placeCount = 0;
        uint32_t next = 0;
        uint64_t* row = nullptr;
        const IndexCounters* counters = nullptr;
        uint64_t startDistinct = 0;
        void beforeStore(uint64_t sequence) {
            while (next < placeCount && places[next] <= sequence)
                row[next++] = counters->distinctCount - startDistinct;
        }
        void finish() {
            while (next < placeCount) row[next++] = counters->distinctCount - startDistinct;
        }
    };
    // Each on cache lines of its own: its counters change with every phrase.
    struct alignas(64) Worker {
        IndexCounters counters;
        std::unique_ptr<Forest> forest;
        SliceWatch watch;
        std::unique_ptr<PrefetchPipeline<Forest, SliceWatch>> queue;
    };

    bool fitsEverywhere(const uint64_t* poolItems) const;
    void printLine(const ScanLine& line, uint64_t distinct) const;

    RunState& run_;
    TreeMethod method_;
    PoolArena& arena_;
    PrefetchPipeline<Forest>& mainQueue_;
    bool flushConsole_;
    WorkTeam& team_;
    std::vector<std::unique_ptr<Worker>> workers_;  // one for each helper of the team
    std::unique_ptr<Grouping> groupings_[2];        // one for each batch slot
};

}  // namespace grav
