#include "report/run_log.h"

#include <sys/file.h>

#include <cerrno>
#include <cstddef>

#include "report/log_figures.h"
#include "report/log_lock.h"
#include "util/fatal.h"
#include "util/number_text.h"

namespace grav {

namespace {

// A record of the log is gathered in the stream's buffer and handed to the file in one write()
// (the log is opened for appending, so it lands at the end whoever else appends). A record is
// far smaller than this; the tallest tree of 6,144 levels takes about 250 KB.
constexpr size_t kLogBufferBytes = size_t{1} << 20;

}  // namespace

// Under the lock, so that records of two runs in one directory never mix: the run's own
// (report/log_lock.h), or, for a stream whose file this process does not hold, one taken here.
bool RunLog::flushRecord(std::FILE* log) {
    const int fd = fileno(log);
    const bool locked =
        !IsLogLockHeld(log) &&
        flock(fd, LOCK_EX) == 0;  // without the lock the record is written all the same
    errno = 0;
    const bool written = std::fflush(log) == 0 && std::ferror(log) == 0;
    const int error = errno;
    if (locked) flock(fd, LOCK_UN);
    errno = error;
    return written;
}

std::FILE* RunLog::open(const char* path) {
    std::FILE* log = std::fopen(path, "a+");
    if (log == nullptr)
        FailBecause(kExitFailure, path, ReasonOf(errno),
                    "Gravlinder: Can't open file Gravlinder.LOG.\n");
    HoldLogLock(log, path);
    std::setvbuf(log, nullptr, _IOFBF, kLogBufferBytes);
    return log;
}

void RunLog::writeHeading(std::FILE* log) { std::fputs("Gravlinder report:\n", log); }

void RunLog::endRecord(RunState& run, bool closeLog) {
    std::FILE* log = run.log;
    bool written = flushRecord(log);
    const char* reason = written ? nullptr : LastReason();
    std::clearerr(log);  // a later record tries again, and reports nothing a second time
    if (closeLog) {
        errno = 0;
        const bool closed = std::fclose(log) == 0;
        if (written && !closed) reason = LastReason();
        written = written && closed;
        run.log = nullptr;
    }
    if (written) return;
    if (!run.logWriteFailed) PrintReason("Gravlinder.LOG", reason);
    run.logWriteFailed = true;
}

void RunLog::appendSortTime(RunState& run, int sortSeconds) {
    run.log = open(run.logPath);
    NoteLogFigure("sorting_seconds", static_cast<uint64_t>(sortSeconds));
    std::fprintf(run.log, "Time for sorting unsorted wordlist: %d second(s)\n\n", sortSeconds);
    endRecord(run, true);
}

// For each length: used and given KB (bytes div 1024 plus one), the share used in percent, and
// the BufferSize at which a pool of this length would have been given its used KB. The advice is
// raised to one above that figure whenever it is below it (an advice equal to it stays).
LengthTableSums RunLog::writeLengthTable(std::FILE* log, const PoolArena& arena) {
    LengthTableSums sums;
    NumberText lengthText;
    NumberText usedText;
    NumberText givenText;
    NumberText percentText;
    for (uint32_t length = 1; length <= kMaxPhraseLength; ++length) {
        const uint64_t given = arena.poolSize[length];
        const uint64_t used = arena.highWater[length];
        const uint64_t usedKb = used / 1024 + 1;
        const uint64_t givenKb = given / 1024 + 1;
        const uint64_t percent = used * 100 / given;
        NoteLengthFigures(length, usedKb, givenKb, percent);
        std::fprintf(log, "Words with length %s occupy %sKB of %sKB given i.e. %s%s utilization\n",
                     Last2(FormatGroupedFixed(length, lengthText, 10)),
                     Last5(FormatGroupedFixed(usedKb, usedText, 10)),
                     Last5(FormatGroupedFixed(givenKb, givenText, 10)),
                     Last2(FormatGroupedFixed(percent, percentText, 10)), "%");
        const uint64_t nextKb = usedKb * kMaxPhraseLength / kLengthWeight[length];
        if (sums.advice < nextKb) sums.advice = nextKb + 1;
        sums.usedKb += usedKb;
        sums.givenKb += givenKb;
    }
    return sums;
}

}  // namespace grav
