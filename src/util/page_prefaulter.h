// util/page_prefaulter.h: a thread that faults in the pages of memory a run is about to fill.
// A page of a reserved block costs a fault when it is first written: the kernel finds and zeroes a
// page (2 MiB where huge pages are granted) while the writing thread waits. The index threads
// fill their arena a stretch at a time, each fault on the way of the phrases they store; handed
// the range that the room was just confirmed for, this thread faults it in first
// (MADV_POPULATE_WRITE: present and writable, its bytes untouched), so that most faults are taken
// off the index threads. It only makes present what its caller says may be filled: a range is
// given to it after the room for it was looked at, never before.
// Where the kernel lacks MADV_POPULATE_WRITE (before Linux 5.14) the ranges are dropped: the pages
// are then faulted in by the first write, as without this thread.
// Invariants:
//   * the thread takes no signals (HoldSignalsOnThisThread): they are the run's thread's;
//   * stop() returns only when no range is being faulted in, so that the memory may then be given
//     back and its addresses reused without this thread reaching into the new mapping;
//   * ranges are faulted in, in the order given; a range that finds the queue full is dropped;
//   * a thread that cannot be started (no memory or address space for it) is no failure: every
//     range is then ignored.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace grav {

class PagePrefaulter {
  public:
    PagePrefaulter();
    ~PagePrefaulter();  // stop()
    PagePrefaulter(const PagePrefaulter&) = delete;
    PagePrefaulter& operator=(const PagePrefaulter&) = delete;

    // Queues [begin, begin + bytes) to be faulted in; returns at once. A range that continues the
    // last one queued joins it.
    void populate(uint8_t* begin, uint64_t bytes);

    // For callers that take a function pointer: populate() of the PagePrefaulter `context`.
    static void Populate(void* context, uint8_t* begin, uint64_t bytes) {
        static_cast<PagePrefaulter*>(context)->populate(begin, bytes);
    }

    // Drops what is still queued, waits for the piece in progress and ends the thread. Later
    // populate() calls are ignored.
    void stop();

    // Bytes of the ranges faulted in so far (for tests and benchmarks).
    uint64_t populatedBytes() const;

  private:
    struct Range {
        uint8_t* begin;
        uint8_t* end;
    };
    static constexpr uint32_t kQueueRanges = 16;

    static void* Work(void* prefaulter);
    void work();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Range queue_[kQueueRanges] = {};
    uint32_t head_ = 0;   // next range to take
    uint32_t count_ = 0;  // ranges queued
    bool stopping_ = false;
    uint64_t populated_ = 0;
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace grav
