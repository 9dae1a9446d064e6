#include "sort/run_merge.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sort/gather_block.h"
#include "sort/read_back.h"
#include "util/available_memory.h"
#include "util/gathered_writer.h"
#include "util/word_list_file.h"  // FailWordListWrite
#include "util/zeroed_block.h"

namespace grav {

namespace {

constexpr uint64_t kMinMergeBufferBytes = uint64_t{64} << 10;
constexpr uint64_t kMaxMergeBufferBytes = uint64_t{4} << 20;

// Ends the run with the write failure of the staging file; `error` is the errno of the failed call.
[[noreturn]] void FailMergedWrite(int error, const char* shown, const char* staging) {
    errno = error;
    FailWordListWrite(shown, staging);
}

// One sorted run in the temporary file, read through its own buffer during the merge. The entry
// at `current` is always whole: the buffer is refilled before the reading passes its last NUL.
class RunReader {
  public:
    RunReader(uint64_t begin, uint64_t end) : at_(begin), end_(end) {}

    // Reads the first entries into the `bufferBytes` at `buffer`; false when the run is empty.
    bool start(char* buffer, uint64_t bufferBytes, int fd, const char* shown, const char* path) {
        buffer_ = buffer;
        bufferBytes_ = bufferBytes;
        current_ = filled_ = buffer;
        return refill(fd, shown, path);
    }

    const char* current() const { return current_; }

    // Steps past the current entry; false when the run is done.
    bool advance(uint64_t length, int fd, const char* shown, const char* path) {
        current_ += length + 1;
        if (current_ < wholeEnd_) return true;
        return refill(fd, shown, path);
    }

  private:
    bool refill(int fd, const char* shown, const char* path) {
        char* base = buffer_;
        const uint64_t kept = static_cast<uint64_t>(filled_ - current_);
        if (kept > 0) std::memmove(base, current_, kept);
        uint64_t want = bufferBytes_ - kept;
        if (want > end_ - at_) want = end_ - at_;
        if (want > 0) ReadBackAt(fd, base + kept, want, at_, shown, path);
        at_ += want;
        current_ = base;
        filled_ = base + kept + want;
        // Whole entries end at the last NUL; what follows it waits for the next refill.
        wholeEnd_ = base;
        for (char* p = filled_; p > base; --p) {
            if (p[-1] == 0) {
                wholeEnd_ = p;
                break;
            }
        }
        return wholeEnd_ > base;
    }

    uint64_t at_;
    uint64_t end_;
    char* buffer_ = nullptr;
    uint64_t bufferBytes_ = 0;
    char* current_ = nullptr;
    char* filled_ = nullptr;
    char* wholeEnd_ = nullptr;  // one past the last NUL in the buffer
};

// The readers' buffers, one of `bytes` for each run, in one block.
struct ReaderBuffers {
    char* block = nullptr;
    uint64_t bytes = 0;  // of each reader's buffer
    uint64_t blockBytes = 0;
};

// Each run's buffer takes a share of a quarter of the room, within the bounds and at least the
// longest entry and its NUL; the block is halved while the system refuses it. False when even
// the least size is refused.
bool MapReaderBuffers(const SortedRuns& made, uint64_t room, ReaderBuffers& buffers) {
    const uint64_t runs = made.runs.size();
    uint64_t bufferBytes = kMaxMergeBufferBytes;
    if (room != kUnknownMemory && runs > 0) bufferBytes = room / 4 / runs;
    if (bufferBytes > kMaxMergeBufferBytes) bufferBytes = kMaxMergeBufferBytes;
    if (bufferBytes < kMinMergeBufferBytes) bufferBytes = kMinMergeBufferBytes;
    if (bufferBytes < made.longestEntry + 1) bufferBytes = made.longestEntry + 1;
    const uint64_t least =
        made.longestEntry + 1 > kMinMergeBufferBytes ? made.longestEntry + 1 : kMinMergeBufferBytes;
    for (;;) {
        buffers.bytes = bufferBytes;
        buffers.blockBytes = bufferBytes * (runs > 0 ? runs : 1);
        buffers.block = static_cast<char*>(MapZeroed(buffers.blockBytes, false));
        if (buffers.block != nullptr) return true;
        if (bufferBytes == least) return false;
        bufferBytes = bufferBytes / 2 > least ? bufferBytes / 2 : least;
    }
}

}  // namespace

// The runs merged over the staging file, then the entries that keep their order.
bool MergeRuns(const SortedRuns& made, uint64_t room, int stagingFd, uint64_t stagingBytes,
               const char* staging, const char* shown) {
    ReaderBuffers buffers;
    if (!MapReaderBuffers(made, room, buffers)) return false;
    const uint64_t runs = made.runs.size();
    const char* temp = made.path.c_str();
    const int tempFd = made.fd;
    std::vector<RunReader> readers;
    readers.reserve(runs);
    std::vector<uint32_t> heap;  // a min-heap of the readers with entries left
    heap.reserve(runs);
    for (const SortedRuns::Run& run : made.runs) {
        readers.emplace_back(run.begin, run.end);
        char* buffer = buffers.block + buffers.bytes * (readers.size() - 1);
        if (readers.back().start(buffer, buffers.bytes, tempFd, shown, temp))
            heap.push_back(static_cast<uint32_t>(readers.size() - 1));
    }
    auto before = [&](uint32_t a, uint32_t b) {
        return std::strcmp(readers[a].current(), readers[b].current()) < 0;
    };
    auto siftDown = [&](size_t at) {
        const size_t size = heap.size();
        for (;;) {
            size_t least = at;
            const size_t left = 2 * at + 1;
            if (left < size && before(heap[left], heap[least])) least = left;
            if (left + 1 < size && before(heap[left + 1], heap[least])) least = left + 1;
            if (least == at) return;
            std::swap(heap[at], heap[least]);
            at = least;
        }
    };
    for (size_t i = heap.size() / 2; i-- > 0;) siftDown(i);

    // Over the unsorted list, which the runs now hold: a failure leaves a staging file that
    // is neither list, and the ending removes it.
    GatheredWriter out(stagingFd, 0, GatherBlock(), kGatherBytes);
    while (!heap.empty()) {
        RunReader& reader = readers[heap[0]];
        const char* entry = reader.current();
        const uint64_t length = std::strlen(entry);
        if (!out.putLine(entry, length)) FailMergedWrite(out.error(), shown, staging);
        if (!reader.advance(length, tempFd, shown, temp)) {
            heap[0] = heap.back();
            heap.pop_back();
        }
        if (!heap.empty()) siftDown(0);
    }
    readers.clear();
    UnmapZeroed(buffers.block, buffers.blockBytes);
    // The entries that keep their order are read straight into the gathering.
    for (uint64_t at = made.restBegin; at < made.bytes;) {
        if (out.roomLeft() == 0 && out.flush() != 0) FailMergedWrite(out.error(), shown, staging);
        uint64_t part = made.bytes - at;
        if (part > out.roomLeft()) part = out.roomLeft();
        ReadBackAt(tempFd, out.gathered(), part, at, shown, temp);
        out.advance(out.gathered() + part);
        at += part;
    }
    if (out.flush() != 0) FailMergedWrite(out.error(), shown, staging);
    close(tempFd);
    if (out.end() < stagingBytes && ftruncate(stagingFd, static_cast<off_t>(out.end())) != 0)
        FailMergedWrite(errno, shown, staging);
    if (close(stagingFd) != 0) FailMergedWrite(errno, shown, staging);
    return true;
}

}  // namespace grav
