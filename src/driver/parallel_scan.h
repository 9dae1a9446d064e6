// driver/parallel_scan.h: the scan of a run on every thread of the team, with the one-thread
// result. The run's thread plans batches of pieces (scan/piece_scan.h), the helpers scan them side
// by side, and the run's thread joins each batch in list order (scan/piece_join.h) and hands it to
// the index, which stores it while the helpers scan the next batch: one job of the team holds both,
// the parts that store the joined batch (when the index stores on the helpers) and the parts that
// scan the next one. Meanwhile the run's thread plans the batch after that, and stores the joined
// batch itself when the index stores on one thread (method Z, or a pool close to full).
// The index is a Consumer with these calls (run's thread unless said otherwise):
//   * grouped(batch, piece): on the helper that scanned it, right after the scan;
//   * storeParts(batch) -> parts: the joined batch is stored by that many parts of the next job,
//     or, with 0, by storeHere(batch) on the run's thread while the job runs;
//   * storePart(batch, part, thread): one of those parts, on helper `thread`;
//   * stored(batch): after the job; every phrase of the batch is stored and its lines are shown.
// A batch that ends in a failure (a file that cannot be opened or read) is stored up to it, and
// then the run ends with the failure's message, exactly where one thread ends it; nothing after
// the failure is ever shown.
// Invariants:
//   * at most two batches are scanned or stored at a time; a batch is planned, scanned, joined,
//     stored in that order, and stored only after every batch before it;
//   * the run's counters (fileCount, lineCount, totalBytes, phraseCount) are those of the
//     one-thread scan after each stored batch;
//   * only the run's thread plans, joins, prints, ends the run or changes the run record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/run_state.h"
#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
#include "scan/piece_join.h"
#include "scan/piece_scan.h"
#include "util/work_team.h"

namespace grav {

// One batch's pieces, as scanned and joined.
struct ScanBatch {
    uint32_t slot = 0;  // 0 or 1: which of the two result sets
    const PieceBatch* plan = nullptr;
    PieceResult* results = nullptr;
    PieceJoin* joins = nullptr;
    std::vector<ScanLine> lines;
    uint32_t count = 0;  // pieces joined (up to and including a failed one)
    ScanFailure failure;
    HandOverCounts after;  // the run's counters once the batch is stored
    // What the scan's arrays (and an index's slice order beside them) may still fill while this
    // batch is stored and the next one scanned: room that a look at the memory must leave them.
    uint64_t reserveBytes = 0;
};

// A line of the scan as the console shows it, with the distinct count of its moment; stdout is
// flushed after a progress line when it is a terminal.
void PrintScanLine(const ScanLine& line, uint64_t distinct, bool flushConsole);

class ParallelScan {
  public:
    // The most pieces a batch holds with `helpers` helper threads.
    static uint32_t PiecesFor(uint32_t helpers);
    // Memory the scan may fill whatever the number of helpers (its two batches of results and the
    // names), and per helper (its read block): for fitting the team to the room.
    static uint64_t SharedBytes(uint32_t helpers);
    static uint64_t HelperBytes();
    // The most the scan's arrays (and an index's slice order beside them) can fill in all.
    static uint64_t WorstBytes(uint32_t helpers);

    // The scan of run.fileList, or of a shard's files after priming the window with the files
    // before them. REQUIRES: team.threads() > 1.
    ParallelScan(RunState& run, WorkTeam& team, const ShardScan* shard);
    ~ParallelScan();
    ParallelScan(const ParallelScan&) = delete;
    ParallelScan& operator=(const ParallelScan&) = delete;

    template <class Consumer>
    void run(Consumer& consumer);

  private:
    struct ResultSet;
    template <class Consumer>
    struct Job;

    void prime(const ShardScan& shard);
    bool planNext();
    void joinBatch(ScanBatch& batch);

    RunState& run_;
    WorkTeam& team_;
    uint32_t pieces_;
    std::optional<PiecePlanner> planner_;  // made once the shard's priming has read the list
    PieceJoiner joiner_;
    // Three plans: the batch being stored, the one being scanned, the one being planned.
    PieceBatch plans_[3];
    uint64_t planned_ = 0;  // plans made
    std::unique_ptr<ResultSet> sets_[2];
    ScanBatch batches_[2];
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;  // a read block for each thread
};

template <class Consumer>
struct ParallelScan::Job {
    ParallelScan& scan;
    Consumer& consumer;
    ScanBatch* storing;  // nullptr: none
    uint32_t storeParts;
    ScanBatch* scanning;  // nullptr: none
    static void Part(void* context, uint32_t part, uint32_t thread) {
        auto& job = *static_cast<Job*>(context);
        if (part < job.storeParts) {
            job.consumer.storePart(*job.storing, part, thread);
            return;
        }
        const uint32_t piece = part - job.storeParts;
        ScanBatch& batch = *job.scanning;
        ScanPiece(*batch.plan, piece, batch.results[piece], job.scan.blocks_[thread].get());
        job.consumer.grouped(batch, piece);
    }
};

template <class Consumer>
void ParallelScan::run(Consumer& consumer) {
    // The first batch is scanned alone; then each job stores one batch and scans the next.
    uint64_t scanned = 0;  // batches scanned
    if (!planNext()) return;
    {
        ScanBatch& first = batches_[0];
        first.plan = &plans_[0];
        Job<Consumer> job{*this, consumer, nullptr, 0, &first};
        planNext();
        team_.forEach(static_cast<uint32_t>(first.plan->pieces.size()), &Job<Consumer>::Part, &job);
        scanned = 1;
        joinBatch(first);
    }
    for (uint64_t b = 0;; ++b) {
        ScanBatch& current = batches_[b % 2];
        ScanBatch* next = nullptr;
        if (!current.failure.failed && scanned < planned_) {
            next = &batches_[(b + 1) % 2];
            next->plan = &plans_[scanned % 3];
        }
        const uint32_t storeParts = consumer.storeParts(current);
        const uint32_t scanParts =
            next != nullptr ? static_cast<uint32_t>(next->plan->pieces.size()) : 0;
        Job<Consumer> job{*this, consumer, &current, storeParts, next};
        const bool helpers = storeParts + scanParts > 0;
        if (helpers) team_.start(storeParts + scanParts, &Job<Consumer>::Part, &job);
        // The run's thread plans ahead and, for an index on one thread, stores meanwhile.
        if (next != nullptr && !current.failure.failed) planNext();
        if (storeParts == 0) consumer.storeHere(current);
        if (helpers) team_.wait();
        consumer.stored(current);
        run_.takeCounts(current.after);
        if (current.failure.failed) FailScan(current.failure);
        if (next == nullptr) return;
        ++scanned;
        joinBatch(*next);
    }
}

}  // namespace grav
