#include "util/page_prefaulter.h"

#include <sys/mman.h>

#include <cerrno>

#include "util/work_team.h"

namespace grav {

namespace {

// A range is faulted in a piece at a time, so that stop() waits for one piece at most (a few
// milliseconds) and the index threads, which may reach the same pages, are kept waiting on a page
// this thread is zeroing for no longer than that. A multiple of the 2 MiB huge page.
constexpr uint64_t kPieceBytes = uint64_t{8} << 20;
constexpr uintptr_t kPageBytes = 4096;
// The thread's stack: a loop around one system call needs little, and a run near its
// address-space limit should not lose 8 MiB of it to this thread.
constexpr size_t kStackBytes = size_t{256} << 10;

}  // namespace

PagePrefaulter::PagePrefaulter() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        stopping_ = true;
        return;
    }
    pthread_attr_setstacksize(&attributes, kStackBytes);  // the default stays if refused
    started_ = pthread_create(&thread_, &attributes, &PagePrefaulter::Work, this) == 0;
    pthread_attr_destroy(&attributes);
    if (!started_) stopping_ = true;  // populate() then ignores every range
}

void* PagePrefaulter::Work(void* prefaulter) {
    static_cast<PagePrefaulter*>(prefaulter)->work();
    return nullptr;
}

PagePrefaulter::~PagePrefaulter() { stop(); }

void PagePrefaulter::populate(uint8_t* begin, uint64_t bytes) {
    if (bytes == 0) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        if (count_ > 0) {
            Range& last = queue_[(head_ + count_ - 1) % kQueueRanges];
            if (last.end == begin) {
                last.end = begin + bytes;
                return;
            }
        }
        if (count_ == kQueueRanges) return;
        queue_[(head_ + count_) % kQueueRanges] = Range{begin, begin + bytes};
        ++count_;
    }
    wake_.notify_one();
}

void PagePrefaulter::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        count_ = 0;
    }
    wake_.notify_one();
    if (started_) pthread_join(thread_, nullptr);
    started_ = false;
}

uint64_t PagePrefaulter::populatedBytes() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return populated_;
}

void PagePrefaulter::work() {
    HoldSignalsOnThisThread();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || count_ > 0; });
        if (stopping_) return;
        Range& front = queue_[head_];
        // madvise takes whole pages: the page the range begins in is one the range writes to.
        uint8_t* const begin = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(front.begin) &
                                                          ~(kPageBytes - 1));
        const uint64_t left = static_cast<uint64_t>(front.end - begin);
        const uint64_t piece = left < kPieceBytes ? left : kPieceBytes;
        front.begin = begin + piece;
        if (front.begin == front.end) {
            head_ = (head_ + 1) % kQueueRanges;
            --count_;
        }
        lock.unlock();
        const bool faulted = madvise(begin, piece, MADV_POPULATE_WRITE) == 0;
        const int error = errno;
        lock.lock();
        if (faulted) {
            populated_ += piece;
        } else if (error == EINVAL) {
            // A kernel without MADV_POPULATE_WRITE: nothing this thread can do, now or later.
            stopping_ = true;
            count_ = 0;
            return;
        }
    }
}

}  // namespace grav
