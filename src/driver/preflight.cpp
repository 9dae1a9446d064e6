#include "driver/preflight.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "output/word_list_writer.h"
#include "scan/file_list_reader.h"
#include "util/fatal.h"
#include "util/file64.h"

namespace grav {

namespace {

// Names looked at together: enough to keep the threads busy, few enough that a list of millions
// of names needs no more memory than one batch (at most 16 MiB of names).
constexpr size_t kBatchNames = size_t{1} << 16;
constexpr unsigned kMaxThreads = 8;
// A thread is started only for this many names or more; a short list is looked at on this thread.
constexpr size_t kNamesPerThread = 4096;

// Names of one batch, each NUL-terminated, back to back.
struct Batch {
    std::vector<char> bytes;
    std::vector<size_t> starts;

    void add(const char* name) {
        starts.push_back(bytes.size());
        for (const char* c = name; *c != '\0'; ++c) bytes.push_back(*c);
        bytes.push_back('\0');
    }
    const char* name(size_t i) const { return bytes.data() + starts[i]; }
    size_t size() const { return starts.size(); }
    void clear() {
        bytes.clear();
        starts.clear();
    }
};

// The first name of [first, end) that the scan could not read, if any.
struct Finding {
    size_t index = SIZE_MAX;
    int reason = 0;
    unsigned mode = 0;
};

// One thread's share of a batch.
struct Range {
    const Batch* batch;
    size_t first;
    size_t end;
    Finding finding;
};

void CheckRange(Range& range) {
    for (size_t i = range.first; i < range.end; ++i) {
        unsigned mode = 0;
        const int reason = UnreadableReason(range.batch->name(i), mode);
        if (reason != 0) {
            range.finding = Finding{i, reason, mode};
            return;
        }
    }
}

void* CheckRangeThread(void* range) {
    CheckRange(*static_cast<Range*>(range));
    return nullptr;
}

// Ends the run at the batch's first unreadable name, in list order.
void CheckBatch(const Batch& batch) {
    const size_t count = batch.size();
    if (count == 0) return;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t threads =
        std::max<size_t>(1, std::min<size_t>({kMaxThreads, cores, count / kNamesPerThread}));
    std::vector<Range> ranges(threads);
    for (size_t t = 0; t < threads; ++t)
        ranges[t] = Range{&batch, count * t / threads, count * (t + 1) / threads, Finding{}};
    // A range whose thread cannot be started is looked at here afterwards: same answer.
    std::vector<pthread_t> workers(threads);
    std::vector<bool> started(threads, false);
    for (size_t t = 1; t < threads; ++t)
        started[t] = pthread_create(&workers[t], nullptr, &CheckRangeThread, &ranges[t]) == 0;
    CheckRange(ranges[0]);
    for (size_t t = 1; t < threads; ++t) {
        if (started[t]) {
            pthread_join(workers[t], nullptr);
        } else {
            CheckRange(ranges[t]);
        }
    }
    // Ranges follow each other in list order, so the first range with a finding has the first.
    for (const Range& range : ranges) {
        const Finding& finding = range.finding;
        if (finding.index != SIZE_MAX)
            FailListedName(batch.name(finding.index), finding.reason, finding.mode);
    }
}

}  // namespace

void CheckBeforeTheRun(const RunState& run) {
    FileListNames names(run.fileList, run.fileListSize);
    Batch batch;
    while (const char* name = names.next()) {
        if (names.tooLong()) {
            CheckBatch(batch);  // the names before the long line come first
            FailListedName(name, ENAMETOOLONG, 0);
        }
        batch.add(name);
        if (batch.size() == kBatchNames) {
            CheckBatch(batch);
            batch.clear();
        }
    }
    CheckBatch(batch);
    std::clearerr(run.fileList);
    if (!SeekTo(run.fileList, 0))
        FailBecause(kExitFailure, run.inFilePath, LastReason(), "Gravlinder: Can't open file %s \n",
                    run.inFilePath);
    WordListWriter::checkPath(run.outFilePath);
}

}  // namespace grav
