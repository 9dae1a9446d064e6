#include "driver/threaded_index.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "memindex/bst_forest.h"
#include "memindex/btree3_forest.h"
#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"

namespace grav {

namespace {

// The most nodes one phrase can add to its pool: method X one; method Y one more for every level
// that splits, up to the root (a B-tree of order 3 below 2^32 keys is at most 32 levels high).
constexpr uint64_t kMostBtree3NodesPerPhrase = 34;

}  // namespace

template <class Forest>
ThreadedIndex<Forest>::ThreadedIndex(RunState& run, TreeMethod method, PoolArena& arena,
                                     PrefetchPipeline<Forest>& mainQueue, WorkTeam& team)
    : run_(run),
      method_(method),
      arena_(arena),
      mainQueue_(mainQueue),
      flushConsole_(isatty(fileno(stdout)) != 0),
      filling_(&epochs_[0]),
      team_(team) {
    hooks_.sizeLine = &OnSizeLine;
    hooks_.progressLine = &OnProgressLine;
    hooks_.context = this;
    for (Epoch& epoch : epochs_) {
        epoch.items.reset(new Item[kEpochItems]);
        epoch.order.resize(kEpochItems);
        epoch.schedule.resize(kSlices);
        epoch.lines.reserve(kEpochLines);
    }
    for (uint32_t i = 1; i < team.threads(); ++i) {
        auto worker = std::make_unique<Worker>();
        worker->forest = std::make_unique<Forest>(worker->counters, arena_);
        worker->watch.counters = &worker->counters;
        worker->queue = std::make_unique<PrefetchPipeline<Forest, SliceWatch>>(
            run_, arena_, *worker->forest, &worker->watch);
        workers_.push_back(std::move(worker));
    }
}

template <class Forest>
void ThreadedIndex<Forest>::add(const char* phrase, uint32_t length) {
    Epoch& epoch = *filling_;
    Item& item = epoch.items[epoch.count];
    std::memcpy(item.phrase, phrase, sizeof item.phrase);
    item.length = length;
    item.pool = PoolArena::poolOfPhrase(phrase, length);
    item.counts = run_.handOverCounts();
    ++epoch.poolItems[item.pool];
    if (++epoch.count == kEpochItems) rotate();
}

template <class Forest>
void ThreadedIndex<Forest>::rotate() {
    // A full epoch goes to the workers once the one before it is stored; the scan goes on in the
    // other buffer meanwhile.
    finishInFlight();
    Epoch& epoch = *filling_;
    Epoch& next = filling_ == &epochs_[0] ? epochs_[1] : epochs_[0];
    dispatch(epoch);
    filling_ = &next;
    startFilling(next, epoch.start + epoch.count);
}

template <class Forest>
void ThreadedIndex<Forest>::startFilling(Epoch& epoch, uint64_t start) {
    epoch.count = 0;
    epoch.start = start;
    epoch.lines.clear();
    std::memset(epoch.poolItems, 0, sizeof epoch.poolItems);
}

template <class Forest>
void ThreadedIndex<Forest>::drainAll() {
    finishInFlight();
    Epoch& epoch = *filling_;
    if (epoch.count > 0 || !epoch.lines.empty()) {
        dispatch(epoch);
        finishInFlight();
    }
    startFilling(epoch, epoch.start + epoch.count);
}

template <class Forest>
bool ThreadedIndex<Forest>::fitsEverywhere(const Epoch& epoch) const {
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint64_t items = epoch.poolItems[pool];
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
void ThreadedIndex<Forest>::dispatch(Epoch& epoch) {
    if (!fitsEverywhere(epoch)) {
        storeOnThisThread(epoch);
        return;
    }
    // The slices' phrases, each slice in phrase order: a counting sort by slice.
    uint32_t sliceItems[kSlices] = {};
    // The stretches the epoch can begin: method X places at most one node a phrase, so for it the
    // figure is a bound. Method Y places about one node for every phrase or fewer (a node holds
    // two), but a split can add more: its room is looked at with a stretch more for every pool,
    // and again after the epoch. Only the figure without that margin is faulted in ahead.
    uint64_t newStretchBytes = 0;
    uint64_t marginBytes = 0;
    for (uint32_t pool = 0; pool < kPoolCount; ++pool) {
        const uint32_t items = epoch.poolItems[pool];
        if (items == 0) continue;
        sliceItems[pool / kPoolsPerSlice] += items;
        const uint32_t length = PoolArena::lengthOf(pool);
        const uint64_t nodeBytes =
            method_ == TreeMethod::X ? BstNodeBytes(length) : Btree3NodeBytes(length);
        newStretchBytes +=
            arena_.newStretchesFor(pool, uint64_t{items} * nodeBytes) * kStretchStride;
        if (method_ != TreeMethod::X) marginBytes += kStretchStride;
    }
    uint32_t at = 0;
    for (uint32_t slice = 0; slice < kSlices; ++slice) {
        epoch.sliceBegin[slice] = at;
        at += sliceItems[slice];
    }
    epoch.sliceBegin[kSlices] = at;
    uint32_t fill[kSlices];
    std::memcpy(fill, epoch.sliceBegin, sizeof fill);
    for (uint32_t i = 0; i < epoch.count; ++i)
        epoch.order[fill[epoch.items[i].pool / kPoolsPerSlice]++] = i;
    for (uint32_t slice = 0; slice < kSlices; ++slice) epoch.schedule[slice] = slice;
    std::stable_sort(epoch.schedule.begin(), epoch.schedule.end(),
                     [&](uint32_t a, uint32_t b) { return sliceItems[a] > sliceItems[b]; });
    epoch.distinctAt.assign(size_t{kSlices} * epoch.lines.size(), 0);
    epoch.baseDistinct = run_.index.distinctCount;

    arena_.confirmRoomFor(newStretchBytes + marginBytes);
    arena_.announceFill(newStretchBytes);
    arena_.shared = true;
    inFlight_ = &epoch;
    team_.start(kSlices, &StoreScheduled, this);
}

template <class Forest>
void ThreadedIndex<Forest>::finishInFlight() {
    if (inFlight_ == nullptr) return;
    team_.wait();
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
    printLines(*inFlight_);
    inFlight_ = nullptr;
}

template <class Forest>
void ThreadedIndex<Forest>::storeOnThisThread(Epoch& epoch) {
    // As on one thread: each line once every phrase before it is stored.
    size_t next = 0;
    for (uint32_t i = 0; i < epoch.count; ++i) {
        const uint64_t sequence = epoch.start + i;
        while (next < epoch.lines.size() && epoch.lines[next].place <= sequence) {
            mainQueue_.drainAll();
            printLine(epoch.lines[next++], run_.index.distinctCount);
        }
        const Item& item = epoch.items[i];
        mainQueue_.enqueueWith(item.phrase, item.length, item.counts, sequence);
    }
    mainQueue_.drainAll();
    while (next < epoch.lines.size()) printLine(epoch.lines[next++], run_.index.distinctCount);
}

template <class Forest>
void ThreadedIndex<Forest>::printLine(const Line& line, uint64_t distinct) const {
    if (line.kind == LineKind::kSize) {
        FileListReader::PrintSizeLine(stdout, line.value);
        return;
    }
    PhraseScanner::PrintProgressLine(stdout, line.spinnerStep, line.value, distinct,
                                     line.passed64ths, line.kind == LineKind::kFileEnd);
    if (flushConsole_) std::fflush(stdout);
}

template <class Forest>
void ThreadedIndex<Forest>::printLines(const Epoch& epoch) const {
    const size_t lines = epoch.lines.size();
    for (size_t k = 0; k < lines; ++k) {
        uint64_t distinct = epoch.baseDistinct;
        for (uint32_t slice = 0; slice < kSlices; ++slice)
            distinct += epoch.distinctAt[slice * lines + k];
        printLine(epoch.lines[k], distinct);
    }
}

// The k-th slice of the schedule, on helper `thread` of the team (1 and up).
template <class Forest>
void ThreadedIndex<Forest>::StoreScheduled(void* context, uint32_t k, uint32_t thread) {
    auto* self = static_cast<ThreadedIndex*>(context);
    self->storeSlice(*self->workers_[thread - 1], *self->inFlight_, self->inFlight_->schedule[k]);
}

template <class Forest>
void ThreadedIndex<Forest>::storeSlice(Worker& worker, Epoch& epoch, uint32_t slice) {
    const uint32_t begin = epoch.sliceBegin[slice];
    const uint32_t end = epoch.sliceBegin[slice + 1];
    if (begin == end) return;  // its row of distinct counts stays 0
    SliceWatch& watch = worker.watch;
    watch.lines = epoch.lines.data();
    watch.lineCount = static_cast<uint32_t>(epoch.lines.size());
    watch.next = 0;
    // The slice's row of distinctAt is written only here, by the one worker that took the slice.
    watch.row = epoch.distinctAt.data() + size_t{slice} * watch.lineCount;
    watch.startDistinct = worker.counters.distinctCount;
    // The slice's items lie scattered over the epoch, written by the scanning thread: each is
    // asked for well before it is read.
    constexpr uint32_t kItemsAhead = 16;
    for (uint32_t k = begin; k < end; ++k) {
        if (k + kItemsAhead < end) {
            const char* ahead =
                reinterpret_cast<const char*>(&epoch.items[epoch.order[k + kItemsAhead]]);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + sizeof(Item) - 1);
        }
        const uint32_t i = epoch.order[k];
        const Item& item = epoch.items[i];
        worker.queue->enqueueWith(item.phrase, item.length, item.counts, epoch.start + i);
    }
    worker.queue->drainAll();
    watch.finish();
}

template <class Forest>
void ThreadedIndex<Forest>::OnSizeLine(void* context, uint64_t fileSize) {
    auto* self = static_cast<ThreadedIndex*>(context);
    Epoch& epoch = *self->filling_;
    epoch.lines.push_back(Line{epoch.start + epoch.count, fileSize, 0, 0, LineKind::kSize});
    if (epoch.lines.size() == kEpochLines) self->rotate();
}

template <class Forest>
void ThreadedIndex<Forest>::OnProgressLine(void* context, uint32_t spinnerStep,
                                           uint64_t phraseCount, uint64_t passed64ths,
                                           bool endsFile) {
    auto* self = static_cast<ThreadedIndex*>(context);
    Epoch& epoch = *self->filling_;
    epoch.lines.push_back(Line{epoch.start + epoch.count, phraseCount, passed64ths, spinnerStep,
                               endsFile ? LineKind::kFileEnd : LineKind::kProgress});
    if (epoch.lines.size() == kEpochLines) self->rotate();
}

template class ThreadedIndex<BstForest>;
template class ThreadedIndex<Btree3Forest>;

}  // namespace grav
