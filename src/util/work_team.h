// util/work_team.h: a fixed team of threads that share out the parts of one job at a time.
// The driver makes the team once, with the run's thread count, and hands it to the steps that
// split their work (sorting, reading back, rewriting); a team of one thread runs every part on the
// calling thread, in part order, exactly as a plain loop would.
// Parts are taken in increasing order from a shared counter, each by one thread; a job returns
// when every part has run. Parts must not print or end the process: they leave what they found in
// their own slots, and the calling thread reports after the job.
// Invariants:
//   * one job at a time, always started from the thread that made the team; a job runs on the
//     first threads() threads (parts see thread numbers below threads()), the rest sleep;
//   * every part of a job has finished (and its writes are visible) when forEach returns, and
//     before the calling thread is told that it and every part before it are done;
//   * the helper threads sleep between jobs and are joined when the team goes away;
//   * the helper threads take no signals (HoldSignalsOnThisThread): a signal sent to the process
//     is handled on the thread that runs the run, which alone makes and removes files;
//   * a helper that the system will not start (a process or pids limit, no memory for its stack)
//     is no failure: the team is made of the threads that did start, down to the calling one
//     alone, and says how many it was asked for and why it has fewer. Parts do not depend on the
//     number of threads, so the work's result is the same.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace grav {

// Blocks every signal that can be blocked on the calling thread: for a thread that helps with the
// work and must leave the process's signals to the run's own thread.
void HoldSignalsOnThisThread();

class WorkTeam {
  public:
    // A part, and the thread that runs it: 0 for the calling thread, 1..threads()-1 for the
    // helpers (so that a part may use scratch space of its thread's own).
    using Part = void (*)(void* context, uint32_t part, uint32_t thread);
    using Done = void (*)(void* context, uint32_t part);

    // A team of `threads` threads in all (the calling one included); at least 1. Fewer when the
    // system refuses to start some: see wantedThreads() and startError().
    explicit WorkTeam(uint32_t threads);
    ~WorkTeam();
    WorkTeam(const WorkTeam&) = delete;
    WorkTeam& operator=(const WorkTeam&) = delete;

    // The threads the team's jobs run on, the calling one included: all it started, or fewer
    // after useThreads.
    uint32_t threads() const { return active_; }
    // The threads it started, the calling one included.
    uint32_t startedThreads() const { return static_cast<uint32_t>(helpers_.size()) + 1; }
    // The threads it was asked for; more than startedThreads() when a helper could not be started.
    uint32_t wantedThreads() const { return wanted_; }
    // Runs the following jobs on `threads` threads (1 to startedThreads(); the others sleep), for
    // a step whose scratch memory per thread the room holds for no more. Between jobs only.
    void useThreads(uint32_t threads);
    // The error pthread_create gave for the first helper that could not be started; 0 if none.
    int startError() const { return startError_; }

    // Runs part(context, i) for every i in [0, count); the calling thread takes parts too.
    void forEach(uint32_t count, Part part, void* context);

    // The same, but the calling thread takes no parts: it calls done(context, k) for k = 0, 1, ...
    // in order, each as soon as parts 0..k have all finished (to show progress in order). With a
    // team of one thread it runs part k, then done k, in turn.
    void forEachInOrder(uint32_t count, Part part, void* context, Done done, void* doneContext);

    // Starts part(context, i) for every i in [0, count) on the helpers alone and returns at once,
    // so that the calling thread can go on with other work; wait() returns when every part has
    // run. No other job may start in between. REQUIRES: threads() > 1.
    void start(uint32_t count, Part part, void* context);
    void wait();

    // body(part, thread) for every part.
    template <typename Body>
    void forEach(uint32_t count, Body& body) {
        forEach(
            count, [](void* c, uint32_t i, uint32_t t) { (*static_cast<Body*>(c))(i, t); }, &body);
    }

  private:
    struct Helper {
        WorkTeam* team;
        uint32_t thread;
        pthread_t handle;
    };
    static void* RunHelper(void* helper);
    void helperLoop(uint32_t thread);
    void runParts(uint32_t thread);
    void startJob(uint32_t count, Part part, void* context, bool track);

    uint32_t wanted_;
    uint32_t active_ = 1;  // under mutex_ while helpers may read it
    int startError_ = 0;
    std::vector<Helper> helpers_;  // the started ones; never resized once made
    std::mutex mutex_;
    std::condition_variable wake_;      // helpers: a new job, or the end
    std::condition_variable finished_;  // the caller: parts done
    uint64_t generation_ = 0;           // under mutex_: one more for every job
    bool stopping_ = false;
    uint32_t busy_ = 0;  // under mutex_: helpers still in the current job
    // Under mutex_: the threads of the current job, fixed when it starts. A helper that wakes late
    // for a job must judge by that job's count, not by a useThreads() made since, or it would run
    // a job that was not counted on it and end one that was.
    uint32_t jobThreads_ = 1;

    Part part_ = nullptr;
    void* context_ = nullptr;
    uint32_t count_ = 0;
    std::atomic<uint32_t> next_{0};
    bool track_ = false;                       // forEachInOrder: record each part's end
    std::vector<std::atomic<uint8_t>> ended_;  // per part, when tracked
};

}  // namespace grav
