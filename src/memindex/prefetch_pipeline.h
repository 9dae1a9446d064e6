// memindex/prefetch_pipeline.h: a short queue between the scanner and an in-memory forest that
// hides the memory latency of the tree descents.
// Every phrase lands in a tree far from the previous one, so a lookup made on arrival would wait
// for its root slot and then for every node on its path, one miss after the other. The queue holds
// the last kDepth phrases and walks each one's path ahead of time, one level per stage, while the
// others are in flight: on entry its root slot is prefetched; kStageGap phrases later the root link
// is read and the root node prefetched; at each later stage the look-ahead compares the phrase with
// the node fetched last time and prefetches the child it would follow. When the phrase leaves, the
// forest stores or finds it with the path already in cache. The look-ahead only reads: the trees
// may change under it (a phrase ahead of it in the queue may add or split nodes on its path), which
// at worst makes a prefetch useless, since the forest's own lookup decides everything.
// Invariants:
//   * phrases reach the forest in the order the scanner emits them, each with the 32 bytes the
//     scanner handed over;
//   * while the forest works on a phrase, storing() gives the scanner's phraseCount and lineCount
//     of the moment it was handed over, so a pool-full report can show the same figures as
//     without the queue; fileCount and totalBytes cannot differ, since the scanner drains the
//     queue at every file's end;
//   * the scanner drains the queue before every progress line and before a read failure ends the
//     run, so every figure shown counts exactly the phrases handed over.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/run_state.h"
#include "memindex/phrase_key.h"
#include "memindex/pool_arena.h"

namespace grav {

// What a pipeline tells its owner as each phrase is about to be stored: nothing, by default. A
// watcher with kActive set has beforeStore(sequence) called with the number its phrase was handed
// over with.
struct NoStoreWatch {
    static constexpr bool kActive = false;
    void beforeStore(uint64_t) {}
};

template <class Forest, class Watch = NoStoreWatch>
class PrefetchPipeline {
  public:
    // `run` gives the scanner's counts as each phrase is handed over.
    PrefetchPipeline(const RunState& run, PoolArena& arena, Forest& forest, Watch* watch = nullptr)
        : run_(run), arena_(arena), forest_(forest), watch_(watch) {}
    PrefetchPipeline(const PrefetchPipeline&) = delete;
    PrefetchPipeline& operator=(const PrefetchPipeline&) = delete;

    // PhraseSink
    static void put(void* context, const char* phrase, uint32_t length) {
        static_cast<PrefetchPipeline*>(context)->enqueue(phrase, length);
    }
    // PhraseDrain
    static void drain(void* context) { static_cast<PrefetchPipeline*>(context)->drainAll(); }

    void enqueue(const char* phrase, uint32_t length) {
        enqueueWith(phrase, length, run_.handOverCounts(), 0);
    }

    // A phrase handed over earlier, with the scanner's counts of that moment and its sequence
    // number (for the watcher).
    void enqueueWith(const char* phrase, uint32_t length, const HandOverCounts& counts,
                     uint64_t sequence) {
        if (count_ == kDepth) storeOldest();
        const uint32_t tail = (head_ + count_) & kMask;
        Entry& entry = ring_[tail];
        std::memcpy(entry.phrase, phrase, sizeof entry.phrase);
        entry.length = length;
        entry.counts = counts;
        if constexpr (Watch::kActive) entry.sequence = sequence;
        entry.where = arena_.locate(phrase, length);
        entry.next = kRootUnread;
        __builtin_prefetch(entry.where.root, 1);
        ++count_;
        // Places that hold no phrase, or one whose look-ahead has stopped, have next 0: the steps
        // need not know how full the queue is. Only places whose look-ahead goes on (a bit in
        // descending_) are visited at the later steps.
        readRoot((tail - kStageGap) & kMask);
        uint64_t steps = descending_ & std::rotl(kStagePlaces, static_cast<int>(tail));
        while (steps != 0) {
            stepDown(static_cast<uint32_t>(std::countr_zero(steps)));
            steps &= steps - 1;
        }
    }

    void drainAll() {
        while (count_ != 0) storeOldest();
    }

    // The scanner's counts when it handed over the phrase the forest is storing now; nullptr
    // while the forest is not at work.
    const HandOverCounts* storing() const { return storing_; }

  private:
    // Seven look-ahead steps cover the root and six levels below it, deeper than most paths; eight
    // phrases between two steps give every prefetch ample time to arrive.
    static constexpr uint32_t kDepth = 64;    // phrases held back; a power of two
    static constexpr uint32_t kStageGap = 8;  // queue places between two look-ahead steps
    static constexpr uint32_t kMask = kDepth - 1;
    static_assert(kDepth == 64 && kDepth % kStageGap == 0, "one bit per queue place");

    // Queue places (relative to the newest, place 0) that take a step below the root.
    static constexpr uint64_t stagePlaces() {
        uint64_t places = 0;
        for (uint32_t age = 2 * kStageGap; age < kDepth; age += kStageGap)
            places |= uint64_t{1} << ((kDepth - age) & kMask);
        return places;
    }
    static constexpr uint64_t kStagePlaces = stagePlaces();

    // Entry::next before the root slot has been read; no node has this link.
    static constexpr uint32_t kRootUnread = 1;

    struct Entry {
        char phrase[32];
        uint32_t length;
        uint32_t next = 0;  // link of the node the look-ahead fetched last; 0 when it stopped
        HandOverCounts counts;
        PoolLocation where;
        uint64_t sequence = 0;  // kept for an active watcher only
    };

    void readRoot(uint32_t place) {
        Entry& entry = ring_[place];
        if (entry.next != kRootUnread) return;
        entry.next = PoolArena::loadLink(entry.where.root);
        if (entry.next == 0) return;
        __builtin_prefetch(PoolArena::nodeAt(entry.where.start, entry.next));
        descending_ |= uint64_t{1} << place;
    }

    void stepDown(uint32_t place) {
        Entry& entry = ring_[place];
        const PhraseKey key(entry.phrase, entry.length);
        entry.next = Forest::nextOnPath(PoolArena::nodeAt(entry.where.start, entry.next), key);
        if (entry.next != 0)
            __builtin_prefetch(PoolArena::nodeAt(entry.where.start, entry.next));
        else
            descending_ &= ~(uint64_t{1} << place);
    }

    void storeOldest() {
        Entry& entry = ring_[head_];
        if constexpr (Watch::kActive) watch_->beforeStore(entry.sequence);
        storing_ = &entry.counts;
        forest_.findOrPutAt(entry.where, entry.phrase, entry.length);
        storing_ = nullptr;
        entry.next = 0;
        descending_ &= ~(uint64_t{1} << head_);
        head_ = (head_ + 1) & kMask;
        --count_;
    }

    const RunState& run_;
    PoolArena& arena_;
    Forest& forest_;
    Watch* watch_;
    const HandOverCounts* storing_ = nullptr;
    Entry ring_[kDepth];
    uint32_t head_ = 0;
    uint32_t count_ = 0;
    uint64_t descending_ = 0;  // places whose look-ahead is below the root and goes on
};

}  // namespace grav
