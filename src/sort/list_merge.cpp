#include "sort/list_merge.h"

#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "util/file64.h"
#include "util/work_team.h"

namespace grav {

namespace {

// A line with its CR, without its LF: at most 32 bytes. Everything that reads lines keeps at least
// kSlackBytes readable after its last byte, so a line is always compared with whole 32-byte loads.
constexpr uint32_t kMaxKeyBytes = kMaxListLineBytes + 1;
constexpr uint32_t kLookBytes = kMaxKeyBytes + 1;  // a whole line with its LF
constexpr uint32_t kSlackBytes = 64;

// The key of a cursor that is done: longer than any line, and its bytes above every line's.
constexpr uint32_t kEndKeyBytes = kMaxKeyBytes + 1;
alignas(64) constexpr char kEndKey[64] = {
    '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff',
    '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff',
    '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff'};

// About this many input bytes a range; the ranges' count depends on the inputs alone.
constexpr uint64_t kRangeBytes = uint64_t{4} << 20;
// Lines sampled in each input for every range, to place the split keys.
constexpr uint32_t kSamplesPerRange = 2;

// The read buffers of one thread share this much, split among the inputs.
constexpr uint64_t kThreadReadBytes = uint64_t{8} << 20;
constexpr uint64_t kMinReadBytes = uint64_t{16} << 10;
constexpr uint64_t kMaxReadBytes = uint64_t{1} << 20;
constexpr uint32_t kOutBytes = 1u << 20;
// The window a binary search probe reads: the next line start and the whole line after it.
constexpr uint32_t kProbeBytes = 128;

// Bit i set where the 32 bytes at `a` and `b` differ.
inline uint32_t DifferingBytes(const char* a, const char* b) {
#ifdef __SSE2__
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16));
    const uint32_t same = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0))) |
                          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1))) << 16;
    return ~same;
#else
    uint32_t differ = 0;
    for (uint32_t i = 0; i < 32; ++i) differ |= static_cast<uint32_t>(a[i] != b[i]) << i;
    return differ;
#endif
}

// memcmp over the shorter line, then the shorter first: the C locale's order of two lines of at
// most 32 bytes. Both must be readable for 32 bytes.
inline int CompareLines(const char* a, uint32_t aBytes, const char* b, uint32_t bBytes) {
    const uint32_t shorter = aBytes < bBytes ? aBytes : bBytes;
    // The first differing byte, or the shorter line's end when they agree up to it.
    const uint64_t differ = DifferingBytes(a, b) | uint64_t{1} << shorter;
    const uint32_t at = static_cast<uint32_t>(__builtin_ctzll(differ));
    if (at < shorter) {
        return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]) ? -1 : 1;
    }
    return aBytes < bBytes ? -1 : aBytes > bBytes ? 1 : 0;
}

// Where the first LF lies in the `readable` bytes at `at` (at most kLookBytes looked at), or -1.
// `at` must be readable for 32 bytes whatever `readable` says.
inline int FindLineEnd(const char* at, uint64_t readable) {
#ifdef __SSE2__
    const __m128i lf = _mm_set1_epi8('\n');
    const uint32_t found = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), lf))) |
                           static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16)), lf)))
                               << 16;
    const uint64_t within = readable >= 32 ? found : found & ((uint32_t{1} << readable) - 1);
    if (within != 0) return __builtin_ctz(static_cast<uint32_t>(within));
    return readable > 32 && at[32] == '\n' ? 32 : -1;
#else
    const uint64_t look = readable < kLookBytes ? readable : kLookBytes;
    const char* lf = static_cast<const char*>(std::memchr(at, '\n', look));
    return lf != nullptr ? static_cast<int>(lf - at) : -1;
#endif
}

// What is wrong with the `bytes` bytes of a line before its LF (or before the list's end, when no
// LF follows them): the content before a final CR is too long, or there is no CR LF.
ListFault::Kind KindOfBadLine(const char* at, uint64_t bytes) {
    const uint64_t content = bytes > 0 && at[bytes - 1] == '\r' ? bytes - 1 : bytes;
    return content > kMaxListLineBytes ? ListFault::Kind::kTooLong : ListFault::Kind::kNoCrLf;
}

ListFault ReadFault(int error) {
    ListFault fault;
    fault.kind = error < 0 ? ListFault::Kind::kChanged : ListFault::Kind::kRead;
    fault.error = error < 0 ? 0 : error;
    return fault;
}

// The lines of bytes [begin, end) of one input, read through a buffer of the caller's, each
// checked as it is reached: its length, its CR LF, and its order after the line before it (for a
// segment that begins inside the input, the line that ends where it begins).
class LineCursor {
  public:
    // `buffer` has `bytes` + kSlackBytes bytes.
    void setBuffer(char* buffer, uint64_t bytes) {
        buffer_ = buffer;
        bufferBytes_ = bytes;
    }

    // False when the read of the line before failed (fault()).
    bool begin(const ListInput& input, uint64_t begin, uint64_t end) {
        fd_ = input.fd;
        end_ = end;
        fileEnd_ = end == input.sizeBytes;
        fault_ = ListFault();
        lines_ = 0;
        line_ = nullptr;
        length_ = 0;
        next_ = filled_ = buffer_;
        readAt_ = begin;
        if (begin == 0) return true;
        // The line before `begin`: what the first line must not sort before. A segment of a
        // sound list begins after an LF; anything else is found by the segment before.
        const uint64_t back = begin < kLookBytes + 1 ? begin : kLookBytes + 1;
        const int error = ReadAt(fd_, buffer_, back, begin - back);
        if (error != 0) return fail(ReadFault(error));
        const uint64_t lf = back - 1;
        next_ = filled_ = buffer_ + back;
        if (buffer_[lf] != '\n') return true;
        uint64_t start = lf;
        while (start > 0 && buffer_[start - 1] != '\n') --start;
        if (start == 0 && back != begin && buffer_[0] != '\n') return true;  // longer than a line
        const uint64_t bytes = lf - start;
        if (bytes == 0 || buffer_[lf - 1] != '\r' || bytes > kMaxKeyBytes) return true;
        line_ = buffer_ + start;
        length_ = static_cast<uint32_t>(bytes);
        return true;
    }

    // Steps to the next line (line(), length(): its bytes with its CR). False at the end, or at a
    // fault (fault().kind is not kNone).
    bool next() {
        for (;;) {
            char* at = next_;
            const uint64_t readable = static_cast<uint64_t>(filled_ - at);
            const int lf = FindLineEnd(at, readable);
            if (lf >= 0) [[likely]] {
                const uint32_t bytes = static_cast<uint32_t>(lf);
                if (bytes == 0 || at[bytes - 1] != '\r') [[unlikely]]
                    return fail(KindOfBadLine(at, bytes));
                if (line_ != nullptr && CompareLines(at, bytes, line_, length_) < 0) [[unlikely]]
                    return fail(ListFault::Kind::kOutOfOrder);
                line_ = at;
                length_ = bytes;
                next_ = at + bytes + 1;
                ++lines_;
                return true;
            }
            if (readable >= kLookBytes) return fail(ListFault::Kind::kTooLong);
            if (readAt_ < end_) {
                if (!refill()) return false;
                continue;
            }
            if (readable == 0) return false;
            // Bytes without an LF end the segment: a list cut short at its end, or a segment that
            // a list with no line starts there was cut inside of.
            return fail(fileEnd_ ? KindOfBadLine(at, readable) : ListFault::Kind::kNoCrLf);
        }
    }

    const char* line() const { return line_; }
    uint32_t length() const { return length_; }
    uint64_t lines() const { return lines_; }
    const ListFault& fault() const { return fault_; }

  private:
    bool fail(ListFault::Kind kind) {
        fault_.kind = kind;
        fault_.line = lines_ + 1;
        return false;
    }
    bool fail(const ListFault& fault) {
        fault_ = fault;
        return false;
    }

    // Keeps the current line (what the next one is checked against) and the bytes after it, and
    // reads on.
    bool refill() {
        char* keep = line_ != nullptr ? line_ : next_;
        const uint64_t kept = static_cast<uint64_t>(filled_ - keep);
        std::memmove(buffer_, keep, kept);
        const int64_t shift = keep - buffer_;
        if (line_ != nullptr) line_ -= shift;
        next_ -= shift;
        filled_ = buffer_ + kept;
        uint64_t want = bufferBytes_ - kept;
        if (want > end_ - readAt_) want = end_ - readAt_;
        const int error = ReadAt(fd_, filled_, want, readAt_);
        if (error != 0) return fail(ReadFault(error));
        readAt_ += want;
        filled_ += want;
        return true;
    }

    int fd_ = -1;
    char* buffer_ = nullptr;
    uint64_t bufferBytes_ = 0;
    char* line_ = nullptr;  // the current line, or the line before the segment; null if none
    uint32_t length_ = 0;
    char* next_ = nullptr;  // where the next line begins
    char* filled_ = nullptr;
    uint64_t readAt_ = 0;  // the file offset of filled_
    uint64_t end_ = 0;
    bool fileEnd_ = false;
    uint64_t lines_ = 0;
    ListFault fault_;
};

// A line read by a probe: `bytes` with its CR (0: none whole here).
struct ProbeLine {
    const char* at = nullptr;
    uint32_t bytes = 0;
};

// The whole line at `window[start]` of the `filled` bytes read, if its CR LF lies within them.
ProbeLine LineIn(const char* window, uint64_t filled, uint64_t start) {
    ProbeLine found;
    if (start >= filled) return found;
    const uint64_t readable = filled - start;
    const char* lf = static_cast<const char*>(
        std::memchr(window + start, '\n', readable < kLookBytes ? readable : kLookBytes));
    if (lf == nullptr) return found;
    const uint32_t bytes = static_cast<uint32_t>(lf - (window + start));
    if (bytes == 0 || window[start + bytes - 1] != '\r') return found;
    found.at = window + start;
    found.bytes = bytes;
    return found;
}

// Reads up to kProbeBytes at `offset` (within `size`) into `window`. Returns the bytes read, or
// sets `error` (the errno, -1 for a file that ended first).
uint64_t ReadProbe(int fd, uint64_t size, uint64_t offset, char* window, int& error) {
    const uint64_t bytes = size - offset < kProbeBytes ? size - offset : kProbeBytes;
    error = ReadAt(fd, window, bytes, offset);
    return error == 0 ? bytes : 0;
}

// The first line start in [lo, hi) whose line does not sort before `key` (hi when none), for a
// sound list; for any other bytes, some position in [lo, hi]. `lo` is a line start.
bool LowerBound(const ListInput& input, uint64_t lo, uint64_t hi, const char* key,
                uint32_t keyBytes, uint64_t& found, int& error) {
    alignas(8) char window[kProbeBytes + kSlackBytes] = {};
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        uint64_t start = lo;
        uint64_t windowAt = lo;
        uint64_t filled = 0;
        if (mid > lo) {
            // The first line that begins at or after mid: after the first LF at or after mid - 1.
            windowAt = mid - 1;
            filled = ReadProbe(input.fd, input.sizeBytes, windowAt, window, error);
            if (error != 0) return false;
            const char* lf = static_cast<const char*>(
                std::memchr(window, '\n', filled < kLookBytes ? filled : kLookBytes));
            start = lf != nullptr ? windowAt + static_cast<uint64_t>(lf - window) + 1 : mid;
            if (start >= hi) start = lo;  // no line begins in [mid, hi): step on from lo
        }
        if (start == lo && windowAt != lo) {
            windowAt = lo;
            filled = ReadProbe(input.fd, input.sizeBytes, windowAt, window, error);
            if (error != 0) return false;
        } else if (filled == 0) {
            filled = ReadProbe(input.fd, input.sizeBytes, windowAt, window, error);
            if (error != 0) return false;
        }
        const ProbeLine line = LineIn(window, filled, start - windowAt);
        if (line.at == nullptr) {
            // Not a list here: any cut that shrinks the interval will do, a pass finds the fault.
            if (start == lo) {
                lo = start + 1;
            } else {
                hi = start;
            }
            continue;
        }
        if (CompareLines(line.at, line.bytes, key, keyBytes) < 0) {
            const uint64_t after = start + line.bytes + 1;
            lo = after < hi ? after : hi;
        } else {
            hi = start;
        }
    }
    found = lo;
    return true;
}

// A line sampled in an input, to place the split keys.
struct Sample {
    char key[kMaxKeyBytes + 8];  // zero after the key: compared with whole loads
    uint32_t bytes;
    uint32_t input;
    uint64_t position;  // where the line begins in its input
};

bool SampleBefore(const Sample& a, const Sample& b) {
    const int order = CompareLines(a.key, a.bytes, b.key, b.bytes);
    if (order != 0) return order < 0;
    if (a.input != b.input) return a.input < b.input;
    return a.position < b.position;
}

// The split digest: FNV-1a over 64-bit words and key bytes (it wraps on purpose).
struct Digest {
    uint64_t value = 0xcbf29ce484222325ULL;
    void add(const void* bytes, uint64_t count) {
        const unsigned char* at = static_cast<const unsigned char*>(bytes);
        for (uint64_t i = 0; i < count; ++i) value = (value ^ at[i]) * 0x100000001b3ULL;
    }
    void add(uint64_t word) { add(&word, sizeof word); }
};

// A first fault of a pass, per input: a read error wins over a line fault, which the reading
// from the start names exactly.
struct InputFlags {
    std::atomic<int> flagged{0};
    std::atomic<int> readError{0};  // the errno + 1 of the first failed read
    std::atomic<int> shortRead{0};  // a read found the file shorter than it was

    // A read that failed with `error` (an errno, or -1 for a file that ended first).
    void noteRead(int error) {
        int none = 0;
        if (error > 0) readError.compare_exchange_strong(none, error + 1);
        if (error < 0) shortRead.store(1);
        flagged.store(1);
    }
};

}  // namespace

// Every part of a pass: the ranges, each thread's buffers, and what went wrong.
struct ListMerge::Pass {
    ListMerge* merge;
    uint32_t first;
    RangeCount* counts;  // the count pass fills them; the write pass checks against them
    bool writing;
    int fd;
    std::vector<uint64_t> offsets;  // the write pass: where each range begins in the file
    uint64_t readBytes;             // each input's buffer
    std::vector<char*> threadBlocks;
    std::unique_ptr<InputFlags[]> flags;
    std::atomic<bool> stop{false};
    std::atomic<int> writeError{0};
    std::atomic<bool> changed{false};

    void flag(uint32_t input, const ListFault& fault) {
        if (fault.kind == ListFault::Kind::kRead) {
            flags[input].noteRead(fault.error);
        } else if (fault.kind == ListFault::Kind::kChanged) {
            flags[input].noteRead(-1);
        } else {
            flags[input].flagged.store(1);
        }
        stop.store(true, std::memory_order_relaxed);
    }

    // Writes `bytes` of merged lines at `at`; a failure is noted and stops the pass.
    bool writeOut(const char* out, uint32_t bytes, uint64_t at) {
        const int error = WriteAt(fd, out, bytes, at);
        if (error == 0) return true;
        int none = 0;
        writeError.compare_exchange_strong(none, error);
        stop.store(true, std::memory_order_relaxed);
        return false;
    }

    template <bool kWrite>
    void mergeRange(uint32_t range, uint32_t thread);
};

template <bool kWrite>
void ListMerge::Pass::mergeRange(uint32_t range, uint32_t thread) {
    const uint32_t inputs = merge->count_;
    char* block = threadBlocks[thread];
    // The cursors and the tree live at the block's start, then each input's buffer, then the
    // written lines.
    uint32_t leaves = 1;
    while (leaves < inputs) leaves <<= 1;
    LineCursor* cursors = reinterpret_cast<LineCursor*>(block);
    const char** keys = reinterpret_cast<const char**>(cursors + inputs);  // each leaf's line
    uint32_t* keyBytes = reinterpret_cast<uint32_t*>(keys + leaves);       // and its bytes
    uint32_t* source = keyBytes + leaves;  // the input of each cursor
    uint32_t* losers = source + inputs;    // [1, leaves)
    uint32_t* winners = losers + leaves;   // [1, 2 * leaves)
    char* buffers = reinterpret_cast<char*>(
        (reinterpret_cast<uintptr_t>(winners + 2 * leaves) + 63) & ~uintptr_t{63});
    char* out = buffers + inputs * (readBytes + kSlackBytes);

    const uint64_t* positions = merge->positions_.data();
    const uint32_t stride = merge->ranges_ + 1;
    uint32_t live = 0;
    for (uint32_t input = 0; input < inputs; ++input) {
        const uint64_t begin = positions[input * stride + range];
        const uint64_t end = positions[input * stride + range + 1];
        if (begin >= end) continue;
        LineCursor& cursor = cursors[live];
        new (&cursor) LineCursor();
        cursor.setBuffer(buffers + live * (readBytes + kSlackBytes), readBytes);
        if (!cursor.begin(merge->inputs_[input], begin, end) || !cursor.next()) {
            if (cursor.fault().kind != ListFault::Kind::kNone) {
                flag(input, cursor.fault());
                return;
            }
            continue;
        }
        source[live++] = input;
    }

    // A tree of losers over the cursors: losers[node] lost the match at node; `winner` is the
    // cursor whose line comes next. A cursor that is done (and every leaf past the cursors) shows
    // the end key, which sorts after every line; ties go to the lower index, which keeps the
    // merge stable.
    uint32_t width = 1;
    while (width < live) width <<= 1;
    for (uint32_t leaf = 0; leaf < width; ++leaf) {
        keys[leaf] = leaf < live ? cursors[leaf].line() : kEndKey;
        keyBytes[leaf] = leaf < live ? cursors[leaf].length() : kEndKeyBytes;
    }
    auto beforeAt = [&](uint32_t a, uint32_t b) {
        const int order = CompareLines(keys[a], keyBytes[a], keys[b], keyBytes[b]);
        return order != 0 ? order < 0 : a < b;
    };
    uint32_t winner = 0;
    if (live > 1) {
        // Winners of the subtrees, bottom up; the losers stay in the tree.
        for (uint32_t leaf = 0; leaf < width; ++leaf) winners[width + leaf] = leaf;
        for (uint32_t node = width - 1; node >= 1; --node) {
            const uint32_t a = winners[2 * node], b = winners[2 * node + 1];
            if (beforeAt(b, a)) {
                winners[node] = b;
                losers[node] = a;
            } else {
                winners[node] = a;
                losers[node] = b;
            }
        }
        winner = winners[1];
    }

    alignas(8) char last[kMaxKeyBytes + kSlackBytes] = {};
    uint32_t lastBytes = UINT32_MAX;
    uint64_t bytes = 0, lines = 0;
    uint64_t writeAt = kWrite ? offsets[range - first] : 0;
    uint32_t used = 0;
    uint32_t sinceLook = 0;
    bool faulted = false;
    while (live > 0 && keyBytes[winner] <= kMaxKeyBytes) {
        LineCursor& cursor = cursors[winner];
        const char* line = keys[winner];
        const uint32_t length = keyBytes[winner];
        if (length != lastBytes || CompareLines(line, length, last, lastBytes) != 0) {
            std::memcpy(last, line, kMaxKeyBytes);
            lastBytes = length;
            bytes += length + 1;
            ++lines;
            if constexpr (kWrite) {
                std::memcpy(out + used, line, kMaxKeyBytes);
                out[used + length] = '\n';
                used += length + 1;
                if (used >= kOutBytes) {
                    if (!writeOut(out, used, writeAt)) return;
                    writeAt += used;
                    used = 0;
                }
            }
        }
        if (cursor.next()) [[likely]] {
            keys[winner] = cursor.line();
            keyBytes[winner] = cursor.length();
        } else {
            if (cursor.fault().kind != ListFault::Kind::kNone) {
                flag(source[winner], cursor.fault());
                faulted = true;
                break;
            }
            keys[winner] = kEndKey;
            keyBytes[winner] = kEndKeyBytes;
        }
        if (++sinceLook == 4096) {
            sinceLook = 0;
            if (stop.load(std::memory_order_relaxed)) return;
        }
        if (live == 1) continue;
        uint32_t climbing = winner;
        for (uint32_t node = (width + winner) >> 1; node >= 1; node >>= 1) {
            if (beforeAt(losers[node], climbing)) std::swap(losers[node], climbing);
        }
        winner = climbing;
    }
    if (faulted) return;
    if constexpr (kWrite) {
        if (used > 0 && !writeOut(out, used, writeAt)) return;
        const RangeCount& counted = counts[range - first];
        if (counted.bytes != bytes || counted.lines != lines) {
            changed.store(true);
            stop.store(true, std::memory_order_relaxed);
        }
    } else {
        counts[range - first] = RangeCount{bytes, lines};
    }
}

uint32_t ListMerge::RangesFor(uint64_t totalBytes) {
    const uint64_t ranges = (totalBytes + kRangeBytes - 1) / kRangeBytes;
    if (ranges < 1) return 1;
    return ranges > kMaxRanges ? kMaxRanges : static_cast<uint32_t>(ranges);
}

void ListMerge::ShareRanges(uint32_t ranges, uint32_t share, uint32_t shares, uint32_t& first,
                            uint32_t& end) {
    first = static_cast<uint32_t>(uint64_t{ranges} * share / shares);
    end = static_cast<uint32_t>(uint64_t{ranges} * (share + 1) / shares);
}

ListMerge::ListMerge(const ListInput* inputs, uint32_t count) : inputs_(inputs), count_(count) {
    for (uint32_t i = 0; i < count; ++i) totalBytes_ += inputs[i].sizeBytes;
}

uint64_t ListMerge::rangeInputBytes(uint32_t first, uint32_t end) const {
    uint64_t bytes = 0;
    const uint32_t stride = ranges_ + 1;
    for (uint32_t i = 0; i < count_; ++i)
        bytes += positions_[i * stride + end] - positions_[i * stride + first];
    return bytes;
}

bool ListMerge::plan(WorkTeam& team) {
    ranges_ = RangesFor(totalBytes_);
    const uint32_t stride = ranges_ + 1;
    positions_.assign(uint64_t{count_} * stride, 0);
    for (uint32_t i = 0; i < count_; ++i) positions_[i * stride + ranges_] = inputs_[i].sizeBytes;
    std::unique_ptr<InputFlags[]> flags(new InputFlags[count_]);

    // Lines at even offsets of every input; each stands for its share of its input's bytes.
    const uint32_t perInput = ranges_ > 1 ? kSamplesPerRange * ranges_ : 0;
    std::vector<Sample> samples(uint64_t{count_} * perInput);
    std::vector<uint32_t> taken(count_, 0);
    auto sampleInput = [&](uint32_t input, uint32_t) {
        const ListInput& in = inputs_[input];
        alignas(8) char window[kProbeBytes + kSlackBytes];
        Sample* into = samples.data() + uint64_t{input} * perInput;
        uint32_t got = 0;
        for (uint32_t j = 1; j < perInput && in.sizeBytes > 0; ++j) {
            const uint64_t offset = in.sizeBytes * j / perInput;
            if (offset == 0) continue;
            int error = 0;
            const uint64_t filled = ReadProbe(in.fd, in.sizeBytes, offset - 1, window, error);
            if (error != 0) {
                flags[input].noteRead(error);
                return;
            }
            const char* lf = static_cast<const char*>(
                std::memchr(window, '\n', filled < kLookBytes ? filled : kLookBytes));
            if (lf == nullptr) continue;
            const uint64_t start = static_cast<uint64_t>(lf - window) + 1;
            const ProbeLine line = LineIn(window, filled, start);
            if (line.at == nullptr) continue;
            Sample& sample = into[got];
            if (got > 0 && into[got - 1].position == offset - 1 + start) continue;
            std::memset(sample.key, 0, sizeof sample.key);
            std::memcpy(sample.key, line.at, line.bytes);
            sample.bytes = line.bytes;
            sample.input = input;
            sample.position = offset - 1 + start;
            ++got;
        }
        taken[input] = got;
    };
    // The first input a read failed on, if any, as the fault of the plan.
    auto readFailed = [&] {
        for (uint32_t i = 0; i < count_; ++i) {
            if (flags[i].flagged.load() == 0) continue;
            faultyInput_ = static_cast<int>(i);
            const int error = flags[i].readError.load();
            fault_ = ReadFault(error > 0 ? error - 1 : -1);
            return true;
        }
        return false;
    };
    if (perInput > 0) team.forEach(count_, sampleInput);
    if (readFailed()) return false;

    // The split keys: where the samples, in key order, pass each range's share of the bytes.
    std::vector<Sample> sorted;
    for (uint32_t i = 0; i < count_; ++i)
        sorted.insert(sorted.end(), samples.begin() + uint64_t{i} * perInput,
                      samples.begin() + uint64_t{i} * perInput + taken[i]);
    std::sort(sorted.begin(), sorted.end(), SampleBefore);
    std::vector<const Sample*> splits(ranges_, nullptr);  // splits[r]: where range r begins
    {
        // Sample bytes are counted times perInput, range bytes times ranges_: both products
        // then stand for the same bytes, in 128 bits.
        __extension__ typedef unsigned __int128 Wide;
        Wide passed = 0;  // the bytes the samples so far stand for, times perInput
        size_t at = 0;
        for (uint32_t r = 1; r < ranges_ && !sorted.empty(); ++r) {
            const Wide target = Wide{totalBytes_} * r * perInput;  // times ranges_
            while (at + 1 < sorted.size() && passed * ranges_ < target) {
                passed += inputs_[sorted[at].input].sizeBytes;
                ++at;
            }
            splits[r] = &sorted[at];
        }
    }

    // Each split key found in every input, by binary search between that input's samples.
    auto findSplit = [&](uint32_t split, uint32_t) {
        const uint32_t r = split + 1;
        const Sample* key = splits[r];
        if (key == nullptr) return;
        for (uint32_t input = 0; input < count_; ++input) {
            const Sample* own = samples.data() + uint64_t{input} * perInput;
            const uint32_t n = taken[input];
            uint32_t lo = 0, hi = n;
            while (lo < hi) {
                const uint32_t mid = (lo + hi) / 2;
                if (CompareLines(own[mid].key, own[mid].bytes, key->key, key->bytes) < 0) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            const uint64_t from = lo > 0 ? own[lo - 1].position + own[lo - 1].bytes + 1 : 0;
            uint64_t to = lo < n ? own[lo].position : inputs_[input].sizeBytes;
            if (to < from) to = from;
            uint64_t found = from;
            int error = 0;
            if (!LowerBound(inputs_[input], from, to, key->key, key->bytes, found, error)) {
                flags[input].noteRead(error);
                return;
            }
            positions_[input * stride + r] = found;
        }
    };
    if (ranges_ > 1) team.forEach(ranges_ - 1, findSplit);
    if (readFailed()) return false;
    // Whatever an input holds, its ranges follow each other and cover it.
    for (uint32_t i = 0; i < count_; ++i) {
        uint64_t* row = positions_.data() + uint64_t{i} * stride;
        for (uint32_t r = 1; r <= ranges_; ++r) {
            if (row[r] < row[r - 1]) row[r] = row[r - 1];
            if (row[r] > inputs_[i].sizeBytes) row[r] = inputs_[i].sizeBytes;
        }
    }

    Digest digest;
    digest.add(count_);
    digest.add(ranges_);
    for (uint32_t i = 0; i < count_; ++i) digest.add(inputs_[i].sizeBytes);
    for (uint32_t r = 1; r < ranges_; ++r) {
        if (splits[r] != nullptr) digest.add(splits[r]->key, splits[r]->bytes);
        digest.add(uint64_t{0});
    }
    digest.add(positions_.data(), positions_.size() * sizeof(uint64_t));
    digest_ = digest.value;
    return true;
}

bool ListMerge::count(WorkTeam& team, uint32_t first, uint32_t end, RangeCount* counts) {
    return runPass(team, first, end, counts, -1, 0);
}

bool ListMerge::write(WorkTeam& team, uint32_t first, uint32_t end, const RangeCount* counts,
                      int fd, uint64_t offset) {
    return runPass(team, first, end, const_cast<RangeCount*>(counts), fd, offset);
}

bool ListMerge::runPass(WorkTeam& team, uint32_t first, uint32_t end, RangeCount* counts, int fd,
                        uint64_t offset) {
    faultyInput_ = -1;
    fault_ = ListFault();
    writeError_ = 0;
    if (first >= end) return true;
    Pass pass;
    pass.merge = this;
    pass.first = first;
    pass.counts = counts;
    pass.writing = fd >= 0;
    pass.fd = fd;
    pass.flags.reset(new InputFlags[count_]);
    if (pass.writing) {
        pass.offsets.resize(end - first);
        uint64_t at = offset;
        for (uint32_t r = first; r < end; ++r) {
            pass.offsets[r - first] = at;
            at += counts[r - first].bytes;
        }
    }
    uint64_t readBytes = kThreadReadBytes / (count_ > 0 ? count_ : 1);
    readBytes = std::clamp(readBytes, kMinReadBytes, kMaxReadBytes);
    pass.readBytes = readBytes;
    uint32_t leaves = 1;
    while (leaves < count_) leaves <<= 1;
    const uint64_t headBytes = sizeof(LineCursor) * count_ + sizeof(const char*) * leaves +
                               sizeof(uint32_t) * (count_ + 4 * leaves) + 128;
    const uint64_t blockBytes = headBytes + count_ * (readBytes + kSlackBytes) +
                                (pass.writing ? kOutBytes + kSlackBytes : 0);
    const uint32_t threads = team.threads();
    std::vector<std::unique_ptr<char[]>> blocks(threads);
    pass.threadBlocks.resize(threads);
    for (uint32_t t = 0; t < threads; ++t) {
        blocks[t].reset(new (std::nothrow) char[blockBytes]);
        if (blocks[t] == nullptr) {
            writeError_ = ENOMEM;
            return false;
        }
        pass.threadBlocks[t] = blocks[t].get();
    }
    auto part = [&](uint32_t index, uint32_t thread) {
        if (pass.stop.load(std::memory_order_relaxed)) return;
        if (pass.writing) {
            pass.mergeRange<true>(first + index, thread);
        } else {
            pass.mergeRange<false>(first + index, thread);
        }
    };
    team.forEach(end - first, part);

    for (uint32_t i = 0; i < count_; ++i) {
        if (pass.flags[i].flagged.load() == 0) continue;
        // The pass stopped at the first fault it met: the inputs before this one are read
        // from their starts, so that the first faulty one is named.
        for (uint32_t before = 0; before < i; ++before) {
            const ListFault fault = FirstFaultOf(inputs_[before]);
            if (fault.kind != ListFault::Kind::kNone) {
                faultyInput_ = static_cast<int>(before);
                fault_ = fault;
                return false;
            }
        }
        faultyInput_ = static_cast<int>(i);
        const int error = pass.flags[i].readError.load();
        if (error > 0) {
            fault_ = ReadFault(error - 1);
        } else if (pass.flags[i].shortRead.load() != 0) {
            fault_ = ReadFault(-1);
        } else {
            findFault(i);
        }
        return false;
    }
    if (pass.writeError.load() != 0) {
        writeError_ = pass.writeError.load();
        return false;
    }
    if (pass.changed.load()) {
        // Counted and written differently: name the first input that is not as it was opened.
        faultyInput_ = 0;
        for (uint32_t i = 0; i < count_; ++i) {
            struct stat info;
            if (fstat(inputs_[i].fd, &info) != 0 ||
                static_cast<uint64_t>(info.st_size) != inputs_[i].sizeBytes) {
                faultyInput_ = static_cast<int>(i);
                break;
            }
        }
        fault_ = ReadFault(-1);
        return false;
    }
    return true;
}

void ListMerge::findFault(uint32_t input) {
    fault_ = FirstFaultOf(inputs_[input]);
    // Found in a pass but not from the start: the input changed in between.
    if (fault_.kind == ListFault::Kind::kNone) fault_ = ReadFault(-1);
}

ListFault FirstFaultOf(const ListInput& input) {
    constexpr uint64_t kBytes = uint64_t{1} << 20;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBytes + kSlackBytes]);
    if (buffer == nullptr) return ReadFault(ENOMEM);
    LineCursor cursor;
    cursor.setBuffer(buffer.get(), kBytes);
    if (!cursor.begin(input, 0, input.sizeBytes)) return cursor.fault();
    while (cursor.next()) {
    }
    return cursor.fault();
}

}  // namespace grav
