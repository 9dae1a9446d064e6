#include "driver/threaded_index.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "memindex/bst_forest.h"
#include "memindex/btree3_forest.h"
#include "util/console.h"

namespace grav {

namespace {

// The most nodes one phrase can add to its pool: method X one; method Y one more for every level
// that splits, up to the root (a B-tree of order 3 below 2^32 keys is at most 32 levels high).
constexpr uint64_t kMostBtree3NodesPerPhrase = 34;

// Piece records fit 16-bit indices and counts.
static_assert(kPiecePhraseCapacity <= 65535);

// Phrase records of a slice lie scattered over their piece: each is asked for this many ahead.
constexpr uint32_t kRecordsAhead = 16;

const HandOverCounts kNoCounts{};

}  // namespace

// What the index keeps of a batch while it stores it.
template <class Forest>
struct ThreadedIndex<Forest>::Grouping {
    std::vector<PieceSlices> pieces;
    std::unique_ptr<uint16_t[]> orders;
    uint64_t poolItems[kPoolCount] = {};
    uint64_t sliceItems[kSlices] = {};
    uint32_t schedule[kSlices] = {};  // slices, the largest first
    std::vector<uint64_t> places;     // the distinct places of the batch's lines, in order
    std::vector<uint32_t> placeOfLine;
    std::vector<uint64_t> distinctAt;  // slice x place: distinct phrases the slice added
    uint64_t baseDistinct = 0;
    bool onHelpers = false;

    explicit Grouping(uint32_t pieceCount)
        : pieces(pieceCount), orders(new uint16_t[size_t{pieceCount} * kPiecePhraseCapacity]) {
        for (uint32_t p = 0; p < pieceCount; ++p)
            pieces[p].order = orders.get() + size_t{p} * kPiecePhraseCapacity;
    }
};

template <class Forest>
ThreadedIndex<Forest>::ThreadedIndex(RunState& run, TreeMethod method, PoolArena& arena,
                                     PrefetchPipeline<Forest>& mainQueue, WorkTeam& team)
    : run_(run),
      method_(method),
      arena_(arena),
      mainQueue_(mainQueue),
      flushConsole_(ConsoleIsTerminal()),
      team_(team) {
    for (uint32_t i = 1; i < team.threads(); ++i) {
        auto worker = std::make_unique<Worker>();
        worker->forest = std::make_unique<Forest>(worker->counters, arena_);
        worker->watch.counters = &worker->counters;
        worker->queue = std::make_unique<PrefetchPipeline<Forest, SliceWatch>>(
            run_, arena_, *worker->forest, &worker->watch);
        workers_.push_back(std::move(worker));
    }
    const uint32_t pieces = ParallelScan::PiecesFor(team.threads() - 1);
    for (auto& grouping : groupings_) grouping = std::make_unique<Grouping>(pieces);
}

template <class Forest>
ThreadedIndex<Forest>::~ThreadedIndex() = default;

template <class Forest>
uint64_t ThreadedIndex<Forest>::helperBytes() {
    return sizeof(Worker) + sizeof(Forest) + sizeof(PrefetchPipeline<Forest, SliceWatch>) +
           ParallelScan::HelperBytes();
}

template <class Forest>
uint64_t ThreadedIndex<Forest>::sharedBytes() {
    const uint64_t pieces = ParallelScan::PiecesFor(UINT32_MAX / 2);
    // The slice orders count with the scan's arrays, per helper.
    const uint64_t grouping = sizeof(Grouping) + pieces * sizeof(PieceSlices);
    return ParallelScan::SharedBytes(UINT32_MAX / 2) + 2 * grouping;
}

template <class Forest>
void ThreadedIndex<Forest>::grouped(ScanBatch& batch, uint32_t piece) {
    PieceSlices& slices = groupings_[batch.slot]->pieces[piece];
    const PieceRecord& record = batch.results[piece].record;
    std::memset(slices.poolItems, 0, sizeof slices.poolItems);
    for (uint32_t r = 0; r < record.phraseCount; ++r) {
        const PiecePhrase& phrase = record.phrases[r];
        ++slices.poolItems[PoolArena::poolOfPhrase(phrase.bytes, phrase.length)];
    }
    uint32_t fill[kSlices] = {};
    for (uint32_t pool = 0; pool < kPoolCount; ++pool)
        fill[pool / kPoolsPerSlice] += slices.poolItems[pool];
    uint32_t at = 0;
    for (uint32_t slice = 0; slice < kSlices; ++slice) {
        slices.sliceBegin[slice] = at;
        at += fill[slice];
        fill[slice] = slices.sliceBegin[slice];
    }
    slices.sliceBegin[kSlices] = at;
    for (uint32_t r = 0; r < record.phraseCount; ++r) {
        const PiecePhrase& phrase = record.phrases[r];
        const uint32_t slice =
            PoolArena::poolOfPhrase(phrase.bytes, phrase.length) / kPoolsPerSlice;
        slices.order[fill[slice]++] = static_cast<uint16_t>(r);
    }
}

template <class Forest>
bool ThreadedIndex<Forest>::fitsEverywhere(const uint64_t* poolItems) const {
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint64_t items = poolItems[pool];
        if (items == 0) continue;
        const uint32_t length = PoolArena::lengthOf(pool);
        const uint64_t mostPerPhrase = method_ == TreeMethod::X
                                           ? BstNodeBytes(length)
                                           : kMostBtree3NodesPerPhrase * Btree3NodeBytes(length);
        if (!arena_.canTake(pool, items, mostPerPhrase)) return false;
    }
    return true;
}

template <class Forest>
uint32_t ThreadedIndex<Forest>::storeParts(ScanBatch& batch) {
    Grouping& g = *groupings_[batch.slot];
    g.onHelpers = false;
    std::memset(g.poolItems, 0, sizeof g.poolItems);
    for (uint32_t p = 0; p < batch.count; ++p) {
        const PieceJoin& join = batch.joins[p];
        if (join.skipped) continue;
        const PieceSlices& slices = g.pieces[p];
        for (uint32_t pool = 0; pool < kPoolCount; ++pool)
            g.poolItems[pool] += slices.poolItems[pool];
        for (uint32_t h = 0; h < join.heads; ++h)
            ++g.poolItems[PoolArena::poolOfPhrase(join.head[h].bytes, join.head[h].length)];
    }
    arena_.roomReserve = batch.reserveBytes;
    if (!fitsEverywhere(g.poolItems)) return 0;

    // The stretches the batch can begin: method X places at most one node a phrase, so for it
    // the figure is a bound. Method Y places about one node for every phrase or fewer (a node
    // holds two), but a split can add more: its room is looked at with a stretch more for every
    // pool, and again after the batch. Only the figure without that margin is faulted in ahead.
    uint64_t newStretchBytes = 0;
    uint64_t marginBytes = 0;
    std::memset(g.sliceItems, 0, sizeof g.sliceItems);
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint64_t items = g.poolItems[pool];
        if (items == 0) continue;
        g.sliceItems[pool / kPoolsPerSlice] += items;
        const uint32_t length = PoolArena::lengthOf(pool);
        const uint64_t nodeBytes =
            method_ == TreeMethod::X ? BstNodeBytes(length) : Btree3NodeBytes(length);
        newStretchBytes += arena_.newStretchesFor(pool, items * nodeBytes) * kStretchStride;
        if (method_ != TreeMethod::X) marginBytes += kStretchStride;
    }
    for (uint32_t slice = 0; slice < kSlices; ++slice) g.schedule[slice] = slice;
    std::stable_sort(g.schedule, g.schedule + kSlices,
                     [&](uint32_t a, uint32_t b) { return g.sliceItems[a] > g.sliceItems[b]; });
    g.places.clear();
    g.placeOfLine.clear();
    for (const ScanLine& line : batch.lines) {
        if (g.places.empty() || g.places.back() != line.place) g.places.push_back(line.place);
        g.placeOfLine.push_back(static_cast<uint32_t>(g.places.size() - 1));
    }
    g.distinctAt.assign(size_t{kSlices} * g.places.size(), 0);
    g.baseDistinct = run_.index.distinctCount;

    arena_.confirmRoomFor(newStretchBytes + marginBytes);
    arena_.announceFill(newStretchBytes);
    arena_.shared = true;
    g.onHelpers = true;
    return kSlices;
}

template <class Forest>
void ThreadedIndex<Forest>::storePart(ScanBatch& batch, uint32_t part, uint32_t thread) {
    Grouping& g = *groupings_[batch.slot];
    const uint32_t slice = g.schedule[part];
    if (g.sliceItems[slice] == 0) return;  // its row of distinct counts stays 0
    Worker& worker = *workers_[thread - 1];
    SliceWatch& watch = worker.watch;
    watch.places = g.places.data();
    watch.placeCount = static_cast<uint32_t>(g.places.size());
    watch.next = 0;
    // The slice's row of distinctAt is written only here, by the one helper that took the slice.
    watch.row = g.distinctAt.data() + size_t{slice} * watch.placeCount;
    watch.startDistinct = worker.counters.distinctCount;
    PrefetchPipeline<Forest, SliceWatch>& queue = *worker.queue;
    for (uint32_t p = 0; p < batch.count; ++p) {
        const PieceJoin& join = batch.joins[p];
        if (join.skipped) continue;
        for (uint32_t h = 0; h < join.heads; ++h) {
            const HeadPhrase& head = join.head[h];
            if (PoolArena::poolOfPhrase(head.bytes, head.length) / kPoolsPerSlice == slice)
                queue.enqueueWith(head.bytes, head.length, kNoCounts, join.firstPhrase + h);
        }
        const PieceSlices& slices = g.pieces[p];
        const PiecePhrase* phrases = batch.results[p].record.phrases;
        const uint64_t first = join.firstPhrase + join.heads;
        const uint32_t begin = slices.sliceBegin[slice];
        const uint32_t end = slices.sliceBegin[slice + 1];
        for (uint32_t k = begin; k < end; ++k) {
            if (k + kRecordsAhead < end)
                __builtin_prefetch(&phrases[slices.order[k + kRecordsAhead]]);
            const uint32_t r = slices.order[k];
            queue.enqueueWith(phrases[r].bytes, phrases[r].length, kNoCounts, first + r);
        }
    }
    queue.drainAll();
    watch.finish();
}

template <class Forest>
void ThreadedIndex<Forest>::storeHere(ScanBatch& batch) {
    // As on one thread: each line once every phrase before it is stored.
    arena_.roomReserve = batch.reserveBytes;
    size_t next = 0;
    ForEachPhrase(
        *batch.plan, batch.results, batch.joins, batch.count, batch.lines, next,
        [&](const char* bytes, uint32_t length, const HandOverCounts& counts, uint64_t number) {
            run_.takeCounts(counts);
            mainQueue_.enqueueWith(bytes, length, counts, number);
        },
        [&](const ScanLine& line) {
            mainQueue_.drainAll();
            printLine(line, run_.index.distinctCount);
        });
    mainQueue_.drainAll();
}

template <class Forest>
void ThreadedIndex<Forest>::stored(ScanBatch& batch) {
    Grouping& g = *groupings_[batch.slot];
    if (!g.onHelpers) return;
    g.onHelpers = false;
    arena_.shared = false;
    arena_.refreshHighWater();
    arena_.confirmRoomOfStretches();
    for (auto& worker : workers_) {
        run_.index.distinctCount += worker->counters.distinctCount;
        run_.index.attemptCount += worker->counters.attemptCount;
        if (worker->counters.deepestNode > run_.index.deepestNode)
            run_.index.deepestNode = worker->counters.deepestNode;
        worker->counters = IndexCounters{};
    }
    const size_t places = g.places.size();
    for (size_t k = 0; k < batch.lines.size(); ++k) {
        const uint32_t place = g.placeOfLine[k];
        uint64_t distinct = g.baseDistinct;
        for (uint32_t slice = 0; slice < kSlices; ++slice)
            distinct += g.distinctAt[slice * places + place];
        printLine(batch.lines[k], distinct);
    }
}

template <class Forest>
void ThreadedIndex<Forest>::printLine(const ScanLine& line, uint64_t distinct) const {
    PrintScanLine(line, distinct, flushConsole_);
}

// The member templates are defined in this file, so a further forest type needs its own
// instantiation here to link.
template class ThreadedIndex<BstForest>;
template class ThreadedIndex<Btree3Forest>;

}  // namespace grav
