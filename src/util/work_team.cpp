#include "util/work_team.h"

#include <signal.h>

namespace grav {

void HoldSignalsOnThisThread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

WorkTeam::WorkTeam(uint32_t threads) : wanted_(threads < 1 ? 1 : threads) {
    // Reserved whole first: a started helper holds the address of its entry.
    helpers_.reserve(wanted_ - 1);
    for (uint32_t i = 1; i < wanted_; ++i) {
        helpers_.push_back(Helper{this, i, pthread_t{}});
        const int error = pthread_create(&helpers_.back().handle, nullptr, &WorkTeam::RunHelper,
                                         &helpers_.back());
        if (error != 0) {
            // Later ones would meet the same limit; the team goes on with those it has.
            helpers_.pop_back();
            startError_ = error;
            break;
        }
    }
    active_ = startedThreads();
}

void WorkTeam::useThreads(uint32_t threads) {
    const uint32_t started = startedThreads();
    const std::lock_guard<std::mutex> lock(mutex_);
    active_ = threads < 1 ? 1 : threads > started ? started : threads;
}

void* WorkTeam::RunHelper(void* helper) {
    const Helper& self = *static_cast<const Helper*>(helper);
    self.team->helperLoop(self.thread);
    return nullptr;
}

WorkTeam::~WorkTeam() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (Helper& helper : helpers_) pthread_join(helper.handle, nullptr);
}

void WorkTeam::helperLoop(uint32_t thread) {
    HoldSignalsOnThisThread();
    uint64_t seen = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (thread >= jobThreads_) continue;  // this job runs on fewer threads
        lock.unlock();
        runParts(thread);
        lock.lock();
        if (--busy_ == 0) finished_.notify_all();
    }
}

void WorkTeam::runParts(uint32_t thread) {
    for (;;) {
        // Relaxed order is enough, as the counter only has to give each number out once. With 3
        // threads and 5 parts, 0 to 4 are run, and each thread stops on drawing 5, 6 or 7.
        const uint32_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) return;
        part_(context_, i, thread);
        if (track_) {
            {
                // Without the lock, the waiter in forEachInOrder could test the flag, miss the
                // notification and then sleep.
                const std::lock_guard<std::mutex> lock(mutex_);
                ended_[i].store(1, std::memory_order_release);
            }
            finished_.notify_all();
        }
    }
}

void WorkTeam::startJob(uint32_t count, Part part, void* context, bool track) {
    part_ = part;
    context_ = context;
    count_ = count;
    track_ = track;
    next_.store(0, std::memory_order_relaxed);
    if (track) {
        if (ended_.size() < count) {
            ended_ = std::vector<std::atomic<uint8_t>>(count);
        } else {
            for (uint32_t i = 0; i < count; ++i) ended_[i].store(0, std::memory_order_relaxed);
        }
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        jobThreads_ = active_;
        busy_ = active_ - 1;
    }
    wake_.notify_all();
}

void WorkTeam::forEach(uint32_t count, Part part, void* context) {
    if (active_ == 1) {
        for (uint32_t i = 0; i < count; ++i) part(context, i, 0);
        return;
    }
    startJob(count, part, context, false);
    runParts(0);
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return busy_ == 0; });
}

void WorkTeam::start(uint32_t count, Part part, void* context) {
    startJob(count, part, context, false);
}

void WorkTeam::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return busy_ == 0; });
}

void WorkTeam::forEachInOrder(uint32_t count, Part part, void* context, Done done,
                              void* doneContext) {
    if (active_ == 1) {
        for (uint32_t i = 0; i < count; ++i) {
            part(context, i, 0);
            done(doneContext, i);
        }
        return;
    }
    startJob(count, part, context, true);
    for (uint32_t k = 0; k < count; ++k) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            finished_.wait(lock, [&] { return ended_[k].load(std::memory_order_acquire) != 0; });
        }
        done(doneContext, k);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return busy_ == 0; });
}

}  // namespace grav
