// driver/prefetch_pipeline.h: a short queue between the scanner and an in-memory forest that
// hides the memory latency of the tree descents.
// Every phrase lands in a tree far from the previous one, so each lookup waits for its root slot
// and then for its root node. The queue holds the last kDepth phrases: when a phrase enters, its
// root slot is prefetched; halfway through the queue its root link is read and the root node
// prefetched; when it leaves, the forest stores it with both already in cache.
// Invariants:
//   * phrases reach the forest in the order the scanner emits them, each with the 32 bytes the
//     scanner handed over;
//   * while the forest works on a phrase, RunState::phraseCount and lineCount read as they did
//     when the scanner handed it over, so a pool-full report shows the same figures as without
//     the queue; fileCount and totalBytes cannot differ, since the scanner drains the queue at
//     every file's end;
//   * the scanner drains the queue before every progress line and before a read failure ends the
//     run, so every figure shown counts exactly the phrases handed over.
#pragma once

#include <cstdint>
#include <cstring>

#include "driver/run_state.h"
#include "memindex/pool_arena.h"

namespace grav {

template <class Forest>
class PrefetchPipeline {
  public:
    PrefetchPipeline(RunState& run, PoolArena& arena, Forest& forest)
        : run_(run), arena_(arena), forest_(forest) {}

    // PhraseSink
    static void put(void* context, const char* phrase, uint32_t length) {
        static_cast<PrefetchPipeline*>(context)->enqueue(phrase, length);
    }
    // PhraseDrain
    static void drain(void* context) { static_cast<PrefetchPipeline*>(context)->drainAll(); }

    void enqueue(const char* phrase, uint32_t length) {
        if (count_ == kDepth) storeOldest();
        Entry& entry = ring_[(head_ + count_) & kMask];
        std::memcpy(entry.phrase, phrase, sizeof entry.phrase);
        entry.length = length;
        entry.phraseCount = run_.phraseCount;
        entry.lineCount = run_.lineCount;
        const PoolLocation where = arena_.locate(phrase, length);
        entry.poolStart = where.start;
        entry.rootSlot = where.start + kLinkBytes * where.slot;
        __builtin_prefetch(entry.rootSlot, 1);
        ++count_;
        if (count_ > kRootStage) {
            const Entry& ahead = ring_[(head_ + count_ - 1 - kRootStage) & kMask];
            const uint32_t root = PoolArena::loadLink(ahead.rootSlot);
            if (root != 0) __builtin_prefetch(PoolArena::nodeAt(ahead.poolStart, root));
        }
    }

    void drainAll() {
        while (count_ != 0) storeOldest();
    }

  private:
    static constexpr uint32_t kDepth = 16;     // phrases held back; a power of two
    static constexpr uint32_t kRootStage = 8;  // queue places between the two prefetches
    static constexpr uint32_t kMask = kDepth - 1;
    static_assert((kDepth & kMask) == 0 && kRootStage < kDepth);

    struct Entry {
        char phrase[32];
        uint32_t length;
        uint64_t phraseCount;
        uint64_t lineCount;
        uint8_t* poolStart;
        const uint8_t* rootSlot;
    };

    void storeOldest() {
        const Entry& entry = ring_[head_];
        const uint64_t phraseCount = run_.phraseCount;
        const uint64_t lineCount = run_.lineCount;
        run_.phraseCount = entry.phraseCount;
        run_.lineCount = entry.lineCount;
        forest_.findOrPut(entry.phrase, entry.length);
        run_.phraseCount = phraseCount;
        run_.lineCount = lineCount;
        head_ = (head_ + 1) & kMask;
        --count_;
    }

    RunState& run_;
    PoolArena& arena_;
    Forest& forest_;
    Entry ring_[kDepth];
    uint32_t head_ = 0;
    uint32_t count_ = 0;
};

}  // namespace grav
