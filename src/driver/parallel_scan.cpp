#include "driver/parallel_scan.h"

#include <cstring>

#include "util/console.h"
#include "util/fatal.h"
#include "util/file64.h"
#include "util/zeroed_block.h"

namespace grav {

namespace {

constexpr uint32_t kMostBatchPieces = 16;

constexpr uint64_t kPhraseBytesPerPiece = uint64_t{kPiecePhraseCapacity} * sizeof(PiecePhrase);
constexpr uint64_t kBytesPerPiece = kPhraseBytesPerPiece + kPieceTapeCapacity;

// The compressed files decoded at once: one for each helper, as many as there are pieces in a
// batch at most.
uint32_t DecodersFor(uint32_t helpers) {
    return helpers < 1 ? 1 : helpers > kMostBatchPieces ? kMostBatchPieces : helpers;
}

}  // namespace

// The record arrays of one batch's pieces: reserved for the densest text, filled as far as the
// text goes (pages that are never touched cost no memory).
struct ParallelScan::ResultSet {
    uint64_t bytes = 0;
    uint8_t* block = nullptr;
    std::vector<PieceResult> results;
    std::vector<PieceJoin> joins;
    // The most phrase records and tape bytes each piece's arrays have held: their pages are in use.
    std::vector<uint32_t> usedPhrases;
    std::vector<uint32_t> usedTape;

    explicit ResultSet(uint32_t pieces)
        : results(pieces), joins(pieces), usedPhrases(pieces, 0), usedTape(pieces, 0) {
        bytes = uint64_t{pieces} * kBytesPerPiece;
        block = static_cast<uint8_t*>(MapZeroed(bytes, false));
        if (block == nullptr) {
            std::fputs("Gravlinder: Needed memory allocation denied!\n", stdout);
            PrintWhy("the system refused %lu MB for the scan",
                     static_cast<unsigned long>((bytes + (uint64_t{1} << 20) - 1) >> 20));
            Finish(kExitFailure);
        }
        for (uint32_t i = 0; i < pieces; ++i) {
            uint8_t* at = block + uint64_t{i} * kBytesPerPiece;
            PieceRecord& record = results[i].record;
            record.phrases = reinterpret_cast<PiecePhrase*>(at);
            record.phraseCapacity = kPiecePhraseCapacity;
            record.tape = at + kPhraseBytesPerPiece;
            record.tapeCapacity = kPieceTapeCapacity;
            results[i].marks.reserve(2 * kMostPieceFiles + 2);
        }
    }
    ~ResultSet() { UnmapZeroed(block, bytes); }
};

void PrintScanLine(const ScanLine& line, uint64_t distinct, bool flushConsole) {
    if (line.kind == ScanLineKind::kSize) {
        FileListReader::PrintSizeLine(stdout, line.value);
        return;
    }
    PhraseScanner::PrintProgressLine(stdout, line.spinnerStep, line.value, distinct,
                                     line.passed64ths, line.kind == ScanLineKind::kFileEnd);
    if (flushConsole) std::fflush(stdout);
    ProgressTick();
}

uint32_t ParallelScan::PiecesFor(uint32_t helpers) {
    const uint32_t pieces = 2 * helpers;
    return pieces < 2 ? 2 : pieces > kMostBatchPieces ? kMostBatchPieces : pieces;
}

uint64_t ParallelScan::SharedBytes(uint32_t helpers) {
    // The pieces' records, the plans' names and decoded text; the arrays count per helper. The
    // planner's decoder asks the room for its window or dictionary when a stream declares it.
    const uint64_t pieces = PiecesFor(helpers);
    return 2 * pieces * (sizeof(PieceResult) + sizeof(PieceJoin)) +
           3 * pieces * kMostPieceFiles * (kMaxNameBytes + 1 + sizeof(PlannedFile)) +
           3 * PiecePlanner::TextBytes(static_cast<uint32_t>(pieces)) +
           PiecePlanner::DecoderBytes(DecodersFor(helpers));
}

uint64_t ParallelScan::HelperBytes() {
    // Its read block, and the most its two pieces of each batch can fill (with the index's slice
    // order of 2 bytes a phrase).
    return kReadBlockBytes + 2 * 2 * (kBytesPerPiece + 2 * uint64_t{kPiecePhraseCapacity});
}

uint64_t ParallelScan::WorstBytes(uint32_t helpers) {
    return 2 * uint64_t{PiecesFor(helpers)} * (kBytesPerPiece + 2 * uint64_t{kPiecePhraseCapacity});
}

ParallelScan::ParallelScan(RunState& run, WorkTeam& team, const ShardScan* shard)
    : run_(run), team_(team), pieces_(PiecesFor(team.threads() - 1)) {
    if (shard != nullptr) {
        prime(*shard);
        planner_.emplace(run, shard->first, shard->end, DecodersFor(team.threads() - 1));
    } else {
        planner_.emplace(run, 0, UINT64_MAX, DecodersFor(team.threads() - 1));
    }
    for (uint32_t s = 0; s < 2; ++s) {
        sets_[s] = std::make_unique<ResultSet>(pieces_);
        batches_[s].slot = s;
        batches_[s].results = sets_[s]->results.data();
        batches_[s].joins = sets_[s]->joins.data();
        batches_[s].lines.reserve(4 * pieces_ * kMostPieceFiles);
    }
    for (PieceBatch& plan : plans_) {
        plan.names.reserve(size_t{pieces_} * kMostPieceFiles * 64);
        plan.files.reserve(size_t{pieces_} * kMostPieceFiles);
        plan.pieces.reserve(pieces_);
    }
    for (uint32_t t = 0; t < team.threads(); ++t)
        blocks_.emplace_back(new uint8_t[kReadBlockBytes]);
}

ParallelScan::~ParallelScan() = default;

void ParallelScan::prime(const ShardScan& shard) {
    // The files before the shard's first one set its window and buffer, as one thread primes.
    RunState primeRun;
    primeRun.fileList = run_.fileList;
    primeRun.fileListSize = run_.fileListSize;
    PhraseScanner scanner(primeRun, nullptr, nullptr);
    FileListReader reader(primeRun, scanner);
    reader.runShard(ShardScan{shard.primeFirst, shard.primeFrom, shard.first, shard.first});
    joiner_.startWith(scanner.windowWords(), scanner.buffer());
    // The planner reads the list again from its start.
    std::clearerr(run_.fileList);
    if (!SeekTo(run_.fileList, 0))
        FailBecause(kExitFailure, run_.inFilePath, LastReason(),
                    "Gravlinder: Can't open file %s \n", run_.inFilePath);
}

bool ParallelScan::planNext() {
    if (!planner_->plan(plans_[planned_ % 3], pieces_)) return false;
    ++planned_;
    return true;
}

void ParallelScan::joinBatch(ScanBatch& batch) {
    // What the two sets' arrays may still fill beyond the pages already in use.
    ResultSet& set = *sets_[batch.slot];
    for (uint32_t p = 0; p < batch.plan->pieces.size(); ++p) {
        const PieceRecord& record = batch.results[p].record;
        if (record.phraseCount > set.usedPhrases[p]) set.usedPhrases[p] = record.phraseCount;
        if (record.words > set.usedTape[p]) set.usedTape[p] = record.words;
    }
    uint64_t unused = 0;
    for (const auto& other : sets_) {
        for (uint32_t p = 0; p < pieces_; ++p) {
            unused +=
                uint64_t{kPiecePhraseCapacity - other->usedPhrases[p]} * (sizeof(PiecePhrase) + 2);
            unused += kPieceTapeCapacity - other->usedTape[p];
        }
    }
    batch.reserveBytes = unused;
    batch.lines.clear();
    batch.count = joiner_.join(*batch.plan, batch.results, batch.joins, batch.lines, batch.failure);
    batch.after = joiner_.counts();
}

}  // namespace grav
