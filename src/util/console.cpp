/*
 * Swaps stdio's `stdout` and `stderr` for cookie streams when asked, draws the progress line, and
 * keeps count of the text the scan has read. Text printed to a swapped stream goes from its stdio
 * buffer to WriteSink, which may filter it and then writes it with WriteInOrder. The progress line
 * bypasses stdio: DrawLocked asks the caller's source for figures and writes to descriptor 2
 * itself. Both paths meet at gProgress and its lock. SetUpConsole has to run before StartProgress,
 * which does nothing while the style is kOff. The scan counters are separate atomics without a
 * lock.
 */
#include "util/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "util/file64.h"
#include "util/number_text.h"

namespace grav {

namespace console_detail {
std::atomic<bool> gTicking{false};
}  // namespace console_detail

namespace {

constexpr char kKeptPrefix[] = "Gravlinder: ";
constexpr size_t kKeptPrefixBytes = sizeof kKeptPrefix - 1;
constexpr char kClearLine[] = "\r\033[K";

// The progress line's state. `shown` is also read by the signal handler.
struct Progress {
    std::mutex lock;
    ProgressStyle style = ProgressStyle::kOff;
    ProgressSource source = nullptr;
    void* context = nullptr;
    // Atomic because ClearProgressForSignal cannot wait for a mutex that the interrupted thread
    // may hold.
    std::atomic<bool> shown{false};
    timespec start{};
    int64_t lastDrawMs = 0;
};
Progress gProgress;

int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// REQUIRES: gProgress.lock held.
void ClearShownLocked() {
    if (!gProgress.shown.load()) return;
    (void)WriteInOrder(STDERR_FILENO, kClearLine, sizeof kClearLine - 1);
    gProgress.shown.store(false);
}

// REQUIRES: gProgress.lock held.
void DrawLocked(int64_t nowMs) {
    ProgressFigures f;
    gProgress.source(gProgress.context, f);
    const int64_t startMs =
        int64_t{gProgress.start.tv_sec} * 1000 + gProgress.start.tv_nsec / 1000000;
    const uint64_t elapsedMs = nowMs > startMs ? static_cast<uint64_t>(nowMs - startMs) : 0;
    // MB as the console counts them everywhere: 2^20 bytes.
    const uint64_t rate = elapsedMs > 0 ? f.bytes * 1000 / elapsedMs : 0;  // bytes per second
    char left[24];
    // With 50,000,000 of 200,000,000 bytes read in 10,000 ms the rate is 5,000,000 a second, and
    // 150,000,000 / 5,000,000 gives 30 seconds, "0:00:30". The second test keeps the unsigned
    // subtraction from wrapping when the source reports more bytes than its total.
    if (rate > 0 && f.totalBytes >= f.bytes) {
        FormatDuration((f.totalBytes - f.bytes) / rate, left);
    } else {
        std::strcpy(left, "-:--:--");
    }
    NumberText bytes, total, phrases, distinct, mbs;
    char line[512];
    const bool terminal = gProgress.style == ProgressStyle::kTerminal;
    const int length = std::snprintf(
        line, sizeof line,
        "%s%s of %s bytes, %lu of %lu files, %s phrases, %s distinct, %s MB/s, %s left%s",
        terminal ? "\r" : "", FormatGrouped(f.bytes, bytes, 10),
        FormatGrouped(f.totalBytes, total, 10), static_cast<unsigned long>(f.files),
        static_cast<unsigned long>(f.totalFiles), FormatGrouped(f.phrases, phrases, 10),
        FormatGrouped(f.distinct, distinct, 10), FormatGrouped(rate >> 20, mbs, 10), left,
        terminal ? "\033[K" : "\n");
    if (length <= 0) return;
    const size_t size =
        static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
    // Only a terminal line stays open with the cursor on it; a line of the lines style ends in a
    // line break and needs no clearing.
    if (WriteInOrder(STDERR_FILENO, line, size) == 0 && terminal) gProgress.shown.store(true);
    gProgress.lastDrawMs = nowMs;
}

// A stream of our own over a descriptor, with the quiet filter when asked for.
struct ConsoleSink {
    int fd = STDOUT_FILENO;
    bool quiet = false;
    bool clearsProgress = false;  // the descriptor is stderr's: clear the progress line first
    // The quiet filter's place in the current line.
    enum class Line : uint8_t { kPrefix, kKept, kDropped } line = Line::kPrefix;
    // Prefix bytes matched so far, kept between calls because stdio may hand over one line in
    // several parts.
    size_t prefixSeen = 0;
};

ConsoleSink gConsoleSink;
ConsoleSink gErrorSink;
bool gConsoleSetUp = false;
bool gConsoleTerminal = false;

// Writes `bytes` through the quiet filter of `sink` into `out`; returns the bytes kept.
size_t FilterQuiet(ConsoleSink& sink, const char* bytes, size_t size, char* out) {
    // Prefix bytes are held back until all 12 have matched, then put out from the constant. So a
    // call can return more than it was given: after "Gravlin" (7 matched, nothing kept), "der: x"
    // turns 6 bytes into 13. `out` therefore needs room for `size` + 11 bytes.
    size_t kept = 0;
    for (size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        const bool ends = c == '\n' || c == '\r';
        switch (sink.line) {
            case ConsoleSink::Line::kPrefix:
                if (ends) {
                    sink.prefixSeen = 0;  // a line shorter than the prefix, or an empty one
                    break;
                }
                if (c != kKeptPrefix[sink.prefixSeen]) {
                    sink.line = ConsoleSink::Line::kDropped;
                    break;
                }
                if (++sink.prefixSeen == kKeptPrefixBytes) {
                    std::memcpy(out + kept, kKeptPrefix, kKeptPrefixBytes);
                    kept += kKeptPrefixBytes;
                    sink.line = ConsoleSink::Line::kKept;
                }
                break;
            case ConsoleSink::Line::kKept:
                out[kept++] = c;
                break;
            case ConsoleSink::Line::kDropped:
                break;
        }
        if (ends) {
            sink.line = ConsoleSink::Line::kPrefix;
            sink.prefixSeen = 0;
        }
    }
    return kept;
}

ssize_t WriteSink(void* cookie, const char* bytes, size_t size) {
    ConsoleSink& sink = *static_cast<ConsoleSink*>(cookie);
    char filtered[4096 + kKeptPrefixBytes];
    const char* out = bytes;
    size_t outSize = size;
    size_t done = 0;
    do {
        // Quiet text is filtered in slices that fit the local block.
        size_t slice = size - done;
        if (sink.quiet) {
            if (slice > 4096) slice = 4096;
            outSize = FilterQuiet(sink, bytes + done, slice, filtered);
            out = filtered;
        } else {
            out = bytes + done;
            outSize = slice;
        }
        if (outSize > 0) {
            if (sink.clearsProgress) {
                // One hold covers the clearing and the text, so no redraw can slip between them.
                // The mutex is not recursive: whoever flushes a stream that clears the line must
                // not hold it already.
                const std::lock_guard<std::mutex> hold(gProgress.lock);
                ClearShownLocked();
                if (WriteInOrder(sink.fd, out, outSize) != 0) return -1;
            } else if (WriteInOrder(sink.fd, out, outSize) != 0) {
                return -1;
            }
        }
        done += slice;
    } while (done < size);
    // Reports the full size even when the filter dropped bytes; stdio would take a smaller count
    // for a failed write.
    return static_cast<ssize_t>(size);
}

std::FILE* OpenSink(ConsoleSink& sink, int bufferMode) {
    cookie_io_functions_t functions = {};
    functions.write = &WriteSink;
    std::FILE* stream = fopencookie(&sink, "w", functions);
    if (stream != nullptr) setvbuf(stream, nullptr, bufferMode, bufferMode == _IONBF ? 0 : 8192);
    return stream;
}

bool SameFile(int a, int b) {
    struct stat first, second;
    // With `2>&1` both descriptors name one file or terminal, and the device and inode numbers
    // match. A descriptor that fstat refuses counts as different.
    if (fstat(a, &first) != 0 || fstat(b, &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
           first.st_rdev == second.st_rdev;
}

}  // namespace

void SetUpConsole(const ConsoleSetup& setup) {
    gProgress.style = setup.progress;
    const int consoleFd = setup.toStderr ? STDERR_FILENO : STDOUT_FILENO;
    gConsoleSetUp = true;
    gConsoleTerminal = isatty(consoleFd) != 0;
    const bool progress = setup.progress != ProgressStyle::kOff;
    if (setup.quiet || setup.toStderr || progress) {
        gConsoleSink.fd = consoleFd;
        gConsoleSink.quiet = setup.quiet;
        // Console text that reaches stderr's file (the terminal the line is drawn on) clears it.
        gConsoleSink.clearsProgress =
            setup.toStderr || (progress && SameFile(consoleFd, STDERR_FILENO));
        // Text still buffered in the old stream goes out before the swap, ahead of what is printed
        // to the new one. If OpenSink fails, the old stream stays in use.
        std::fflush(stdout);
        std::FILE* console = OpenSink(gConsoleSink, gConsoleTerminal ? _IOLBF : _IOFBF);
        if (console != nullptr) stdout = console;
    }
    if (progress) {
        gErrorSink.fd = STDERR_FILENO;
        gErrorSink.clearsProgress = true;
        std::fflush(stderr);
        std::FILE* errors = OpenSink(gErrorSink, _IONBF);
        if (errors != nullptr) stderr = errors;
    }
}

// A cookie stream has no descriptor for fileno to return, so after the set-up the answer taken
// from the real descriptor is used.
bool ConsoleIsTerminal() { return gConsoleSetUp ? gConsoleTerminal : isatty(fileno(stdout)) != 0; }

void StartProgress(ProgressSource source, void* context) {
    if (gProgress.style == ProgressStyle::kOff || source == nullptr) return;
    // Flushed before the lock is taken: the flush can reach WriteSink, which takes the same lock
    // and would deadlock if it were already held here. Tick and StopProgress keep this order too.
    std::fflush(stdout);
    const std::lock_guard<std::mutex> hold(gProgress.lock);
    gProgress.source = source;
    gProgress.context = context;
    clock_gettime(CLOCK_MONOTONIC, &gProgress.start);
    DrawLocked(NowMs());
    console_detail::gTicking.store(true, std::memory_order_relaxed);
}

void console_detail::Tick() {
    const int64_t now = NowMs();
    const int64_t gap = gProgress.style == ProgressStyle::kTerminal ? 250 : 10000;
    if (now - gProgress.lastDrawMs < gap) return;
    // Console text printed so far goes first, so that the line is drawn below it.
    std::fflush(stdout);
    const std::lock_guard<std::mutex> hold(gProgress.lock);
    DrawLocked(now);
}

void StopProgress() {
    // The exchange lets only the first call after a StartProgress go on, so the closing line of
    // the lines style is written once.
    if (!console_detail::gTicking.exchange(false)) return;
    std::fflush(stdout);
    const std::lock_guard<std::mutex> hold(gProgress.lock);
    if (gProgress.style == ProgressStyle::kLines) {
        DrawLocked(NowMs());
    } else {
        ClearShownLocked();
    }
}

// Written on the run's thread as the console lines are printed; read by a failure's report, which
// may run on a thread of the index: relaxed atomics, each figure whole.
namespace {
std::atomic<uint64_t> gBytesBefore{0};  // the files before the current one
std::atomic<uint64_t> gFileSize{0};
std::atomic<uint64_t> gPassedBytes{0};   // of the current file
std::atomic<uint64_t> gPhrasesShown{0};  // when gPassedBytes was noted
// The piece of the current file being handed over, if one was noted.
std::atomic<bool> gInPiece{false};
std::atomic<uint64_t> gPieceFrom{0};
std::atomic<uint64_t> gPieceTo{0};
std::atomic<uint64_t> gPieceFirst{0};
std::atomic<uint64_t> gPiecePhrases{0};
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;
}  // namespace

void NoteScanFile(uint64_t size) {
    // The previous file now counts whole, however far its marks had come: after a file of 100
    // bytes, opening the next gives 100 before and 0 passed.
    gBytesBefore.store(gBytesBefore.load(kRelaxed) + gFileSize.load(kRelaxed), kRelaxed);
    gFileSize.store(size, kRelaxed);
    gPassedBytes.store(0, kRelaxed);
    gInPiece.store(false, kRelaxed);
}

void NoteScanPiece(uint64_t from, uint64_t to, uint64_t firstPhrase, uint64_t phrases) {
    if (from > to || to > gFileSize.load(kRelaxed)) return;
    NoteScanOffset(from, firstPhrase);
    gPieceFrom.store(from, kRelaxed);
    gPieceTo.store(to, kRelaxed);
    gPieceFirst.store(firstPhrase, kRelaxed);
    gPiecePhrases.store(phrases, kRelaxed);
    gInPiece.store(true, kRelaxed);
}

void NoteScanOffset(uint64_t offset, uint64_t phraseCount) {
    // Marks only move forward within a file: a coarse 64th that lies behind a finer offset already
    // noted is dropped along with its phrase count.
    if (offset < gPassedBytes.load(kRelaxed) || offset > gFileSize.load(kRelaxed)) return;
    gPassedBytes.store(offset, kRelaxed);
    gPhrasesShown.store(phraseCount, kRelaxed);
}

void NoteScanPassed(uint64_t passed64ths, uint64_t phraseCount) {
    const uint64_t passed = passed64ths < 64 ? passed64ths : 64;
    const uint64_t size = gFileSize.load(kRelaxed);
    // 64ths of a size below 2^58 cannot overflow; beyond it the whole 64ths are taken first.
    NoteScanOffset(size < (uint64_t{1} << 58) ? size * passed / 64 : size / 64 * passed,
                   phraseCount);
}

uint64_t ScannedBytes(uint64_t phraseCount) {
    const uint64_t before = gBytesBefore.load(kRelaxed);
    const uint64_t size = gFileSize.load(kRelaxed);
    const uint64_t first = gPieceFirst.load(kRelaxed);
    const uint64_t inPiece = gPiecePhrases.load(kRelaxed);
    // For a piece of bytes 1,000 to 3,000 holding 100 phrases from phrase 50 on, a count of 75
    // gives 25 * 2,000 / 100 = 500, so 1,500 bytes of this file are counted.
    if (gInPiece.load(kRelaxed) && inPiece > 0 && phraseCount >= first &&
        phraseCount - first <= inPiece) {
        const uint64_t from = gPieceFrom.load(kRelaxed);
        const uint64_t to = gPieceTo.load(kRelaxed);
        // Each atomic is loaded by itself, so a thread that reads during an update may see figures
        // of two pieces or files. A mix that does not fit is passed over for the estimate below.
        if (from <= to && to <= size)
            return before + from + (phraseCount - first) * (to - from) / inPiece;
    }
    const uint64_t passed = gPassedBytes.load(kRelaxed);
    const uint64_t shownPhrases = gPhrasesShown.load(kRelaxed);
    const uint64_t shown = before + passed;
    if (phraseCount <= shownPhrases || passed > size) return shown;
    // The average runs over all files so far and is rounded down: 1,000 bytes shown at 100 phrases
    // make 10 each, so 130 phrases give 1,300.
    const uint64_t average = shownPhrases > 0 ? shown / shownPhrases : 0;
    const uint64_t perPhrase = average >= 2 ? average : 2;
    const uint64_t since = phraseCount - shownPhrases;
    const uint64_t left = size - passed;
    // Compared by division so that the product cannot overflow. With 200 bytes left at 10 each, 30
    // further phrases exceed 20 and the result stops at the end of the file.
    return shown + (since < left / perPhrase ? since * perPhrase : left);
}

void ClearProgressForSignal() {
    if (gProgress.shown.exchange(false))
        (void)WriteInOrder(STDERR_FILENO, kClearLine, sizeof kClearLine - 1);
}

const char* FormatDuration(uint64_t seconds, char* out) {
    // 3,725 seconds read "1:02:05". Even the largest uint64_t has only 16 digits of hours, so with
    // the closing NUL 23 of the 24 bytes are used.
    std::snprintf(out, 24, "%lu:%02lu:%02lu", static_cast<unsigned long>(seconds / 3600),
                  static_cast<unsigned long>(seconds / 60 % 60),
                  static_cast<unsigned long>(seconds % 60));
    return out;
}

}  // namespace grav
