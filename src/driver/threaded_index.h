// driver/threaded_index.h: methods X and Y indexed on several threads, with the one-thread result.
// A tree's shape depends only on the order in which its phrases arrive, and trees never cross
// pools. So the scanner (on the run's own thread) hands its phrases over in epochs of kEpochItems,
// each phrase with its number and the scanner's counts of its moment; the pools are grouped in
// kSlices slices of neighbouring pools, and worker threads take whole slices of an epoch, storing
// each slice's phrases in their order. Every tree then gets exactly the phrases, in exactly the
// order, it gets on one thread. While the workers store an epoch the scanner fills the next.
// What the console shows during the scan depends on the moment: a progress line carries the
// distinct count after the phrases handed over before it. The scanner's lines (size and progress)
// are therefore recorded with their place in the phrase stream; each slice notes its distinct
// count at every place of its epoch, and the run's thread prints the lines of an epoch, with the
// sums, once the epoch is stored.
// A run that is close to a limit must end exactly as on one thread. Before an epoch goes to the
// workers, every pool is checked for the room its phrases of the epoch could take at most (method
// X: one node a phrase; method Y: a split of every level as well); an epoch that could fill a pool
// is stored on the run's thread instead, in phrase order, through the one-thread queue, printing
// its lines as the scanner would have. A full pool then ends the run at the same phrase, with the
// same figures. The memory the workers may touch is confirmed by the run's thread before and
// after each epoch.
// Invariants:
//   * only the run's thread prints, ends the run, or changes run.index; the workers' counters are
//     added to it once their epoch is done;
//   * at most one epoch is with the workers; the run's thread waits for it before it stores,
//     checks or prints anything that depends on the index;
//   * the arena is in shared mode exactly while an epoch is with the workers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/run_state.h"
#include "memindex/pool_arena.h"
#include "memindex/prefetch_pipeline.h"
#include "util/work_team.h"

namespace grav {

template <class Forest>
class ThreadedIndex {
  public:
    static constexpr uint32_t kEpochItems = 1u << 16;
    // An epoch also ends at this many console lines, so that a corpus of many files with few
    // phrases keeps the table of slices' counts small (slices x lines).
    static constexpr uint32_t kEpochLines = 1u << 12;
    // A slice is a run of eight pools: their nextFree words share one cache line, which no other
    // thread writes meanwhile.
    static constexpr uint32_t kPoolsPerSlice = 8;
    static constexpr uint32_t kSlices = (kPoolCount + kPoolsPerSlice - 1) / kPoolsPerSlice;

    // `mainQueue` stores the epochs that stay on the run's thread (into `run.index`); the helpers
    // of `team` (REQUIRES: at least one) store the others.
    ThreadedIndex(RunState& run, TreeMethod method, PoolArena& arena,
                  PrefetchPipeline<Forest>& mainQueue, WorkTeam& team);
    ThreadedIndex(const ThreadedIndex&) = delete;
    ThreadedIndex& operator=(const ThreadedIndex&) = delete;

    const ScanConsoleHooks* hooks() const { return &hooks_; }

    // Memory each helper of the team holds for its share of the index (its forest with the walk
    // stack, its look-ahead queue, its counters), and what the index holds whatever the number
    // of helpers (the two epochs and their tables): for fitting the team to the room.
    static uint64_t helperBytes();
    static uint64_t sharedBytes();

    // PhraseSink
    static void put(void* context, const char* phrase, uint32_t length) {
        static_cast<ThreadedIndex*>(context)->add(phrase, length);
    }
    // PhraseDrain: every phrase handed over is stored and every line shown.
    static void drain(void* context) { static_cast<ThreadedIndex*>(context)->drainAll(); }

  private:
    struct Item {
        char phrase[32];
        uint32_t length;
        uint32_t pool;
        HandOverCounts counts;
    };
    enum class LineKind : uint8_t { kSize, kProgress, kFileEnd };
    struct Line {
        uint64_t place;  // phrases handed over before the line
        uint64_t value;  // the file size, or the phrase count shown
        uint64_t passed64ths;
        uint32_t spinnerStep;
        LineKind kind;
    };
    struct Epoch {
        std::unique_ptr<Item[]> items;
        uint32_t count = 0;
        uint64_t start = 0;  // number of its first phrase
        std::vector<Line> lines;
        uint32_t poolItems[kPoolCount] = {};
        std::vector<uint32_t> order;  // item indices, slice after slice, phrase order within
        uint32_t sliceBegin[kSlices + 1] = {};
        std::vector<uint32_t> schedule;    // slices, the largest first
        std::vector<uint64_t> distinctAt;  // slice x line: distinct phrases the slice added
        uint64_t baseDistinct = 0;
    };
    // Notes a slice's distinct count at every line place its phrases pass.
    struct SliceWatch {
        static constexpr bool kActive = true;
        const Line* lines = nullptr;
        uint32_t lineCount = 0;
        uint32_t next = 0;
        uint64_t* row = nullptr;
        const IndexCounters* counters = nullptr;
        uint64_t startDistinct = 0;
        void beforeStore(uint64_t sequence) {
            while (next < lineCount && lines[next].place <= sequence)
                row[next++] = counters->distinctCount - startDistinct;
        }
        void finish() {
            while (next < lineCount) row[next++] = counters->distinctCount - startDistinct;
        }
    };
    // Each on cache lines of its own: its counters change with every phrase.
    struct alignas(64) Worker {
        IndexCounters counters;
        std::unique_ptr<Forest> forest;
        SliceWatch watch;
        std::unique_ptr<PrefetchPipeline<Forest, SliceWatch>> queue;
    };

    void add(const char* phrase, uint32_t length);
    // The filling epoch goes to the workers (once the one before is stored); the other fills.
    void rotate();
    void drainAll();
    void dispatch(Epoch& epoch);
    void finishInFlight();
    void storeOnThisThread(Epoch& epoch);
    bool fitsEverywhere(const Epoch& epoch) const;
    void printLine(const Line& line, uint64_t distinct) const;
    void printLines(const Epoch& epoch) const;
    static void StoreScheduled(void* context, uint32_t k, uint32_t thread);
    void storeSlice(Worker& worker, Epoch& epoch, uint32_t slice);
    void startFilling(Epoch& epoch, uint64_t start);

    static void OnSizeLine(void* context, uint64_t fileSize);
    static void OnProgressLine(void* context, uint32_t spinnerStep, uint64_t phraseCount,
                               uint64_t passed64ths, bool endsFile);

    RunState& run_;
    TreeMethod method_;
    PoolArena& arena_;
    PrefetchPipeline<Forest>& mainQueue_;
    ScanConsoleHooks hooks_;
    bool flushConsole_;

    Epoch epochs_[2];
    Epoch* filling_;
    Epoch* inFlight_ = nullptr;

    WorkTeam& team_;
    std::vector<std::unique_ptr<Worker>> workers_;  // one for each helper of the team
};

template <class Forest>
uint64_t ThreadedIndex<Forest>::helperBytes() {
    return sizeof(Worker) + sizeof(Forest) + sizeof(PrefetchPipeline<Forest, SliceWatch>);
}

template <class Forest>
uint64_t ThreadedIndex<Forest>::sharedBytes() {
    const uint64_t epoch =
        sizeof(Epoch) + uint64_t{kEpochItems} * (sizeof(Item) + sizeof(uint32_t)) +
        uint64_t{kEpochLines} * (sizeof(Line) + uint64_t{kSlices} * sizeof(uint64_t));
    return 2 * epoch;
}

}  // namespace grav
