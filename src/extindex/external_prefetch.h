// extindex/external_prefetch.h: a short queue between the scanner and method Z's forest that
// hides the memory latency of each lookup.
// Phrases are spread over 2^27 trees, so nearly every lookup waits first for its root slot (a
// random slot of the root table) and then for its root node (a random 88 bytes of the
// swap file's mapping); most trees hold a single node, so those two waits are nearly the whole
// lookup. The queue holds the last kDepth phrases: when a phrase enters, its slot is computed and
// prefetched; kRootStage places later its root offset is read and the root node prefetched; when
// it leaves, the forest stores it with both in cache. The hints only warm caches: the forest reads
// the slot again when it stores the phrase, so a root that changed meanwhile changes nothing.
// Invariants:
//   * phrases reach the forest in the order the scanner emits them, each with the 32 bytes the
//     scanner handed over;
//   * while the forest works on a phrase, storing() gives the scanner's phraseCount and lineCount
//     of the moment it was handed over, so the swap-full report can show the same figures as
//     without the queue; fileCount and totalBytes cannot differ, since the scanner drains the
//     queue at every file's end;
//   * the scanner drains the queue before every progress line and before a read failure ends the
//     run, so every figure shown counts exactly the phrases handed over.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/run_state.h"
#include "extindex/external_forest.h"

namespace grav {

class ExternalPrefetch {
  public:
    // `run` gives the scanner's counts as each phrase is handed over.
    ExternalPrefetch(const RunState& run, ExternalForest& forest) : run_(run), forest_(forest) {}
    ExternalPrefetch(const ExternalPrefetch&) = delete;
    ExternalPrefetch& operator=(const ExternalPrefetch&) = delete;

    // PhraseSink
    static void put(void* context, const char* phrase, uint32_t length) {
        static_cast<ExternalPrefetch*>(context)->enqueue(phrase, length);
    }
    // PhraseDrain
    static void drain(void* context) { static_cast<ExternalPrefetch*>(context)->drainAll(); }

    void enqueue(const char* phrase, uint32_t length) {
        if (count_ == kDepth) storeOldest();
        Entry& entry = ring_[(head_ + count_) & kMask];
        std::memcpy(entry.phrase, phrase, sizeof entry.phrase);
        entry.length = length;
        entry.slot = Hash27(phrase, length);
        entry.counts = run_.handOverCounts();
        forest_.prefetchSlot(entry.slot);
        ++count_;
        if (count_ > kRootStage)
            forest_.prefetchRoot(ring_[(head_ + count_ - 1 - kRootStage) & kMask].slot);
    }

    void drainAll() {
        while (count_ != 0) storeOldest();
    }

    // Phrases handed over but not stored yet: at most kDepth, 0 after a drain.
    uint32_t held() const { return count_; }

    // The scanner's counts when it handed over the phrase the forest is storing now; nullptr
    // while the forest is not at work.
    const HandOverCounts* storing() const { return storing_; }

    static constexpr uint32_t kDepth = 32;      // phrases held back; a power of two
    static constexpr uint32_t kRootStage = 16;  // queue places between the two prefetches

  private:
    static constexpr uint32_t kMask = kDepth - 1;
    static_assert((kDepth & kMask) == 0 && kRootStage < kDepth);

    struct Entry {
        char phrase[32];
        uint32_t length;
        uint32_t slot;
        HandOverCounts counts;
    };

    void storeOldest() {
        const Entry& entry = ring_[head_];
        storing_ = &entry.counts;
        forest_.findOrPutInSlot(entry.slot, entry.phrase, entry.length);
        storing_ = nullptr;
        head_ = (head_ + 1) & kMask;
        --count_;
    }

    const RunState& run_;
    ExternalForest& forest_;
    const HandOverCounts* storing_ = nullptr;
    alignas(64) Entry ring_[kDepth];
    uint32_t head_ = 0;
    uint32_t count_ = 0;
};

}  // namespace grav
