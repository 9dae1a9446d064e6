/*
 * Keeps one process-wide record of a run and turns it into a JSON object when the process ends.
 * begin() fixes the destination and installs the last-words hook; enter() and the setters then
 * fill the record, and write() closes the current phase, has Render() format the record into a
 * static buffer and delivers the bytes by one of three routes. begin() must come first, since
 * write() does nothing until then. The record only points to the path, the arguments and the
 * RunState, so these must stay alive until write() has finished.
 */
#include "driver/run_summary.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "output/out_file.h"
#include "report/log_figures.h"
#include "util/console.h"
#include "util/fatal.h"
#include "util/file64.h"
#include "util/json_text.h"
#include "util/path_parts.h"

namespace grav {

namespace {

// Bounds the arrays that a RunPhase value indexes directly, so a phase added to the enum has to
// fit below it.
constexpr int kPhases = 6;

struct Summary {
    bool active = false;
    // Also raised by refuse() with nothing written; while it is set, write() returns true at once.
    bool written = false;
    const char* path = nullptr;
    int argc = 0;
    char** argv = nullptr;
    const RunState* run = nullptr;
    // How the bytes get there, decided at begin(): through a descriptor, by a staging file renamed
    // over `target`, or written into the existing file.
    int descriptor = -1;
    bool renamed = false;
    std::string target;
    std::string staging;
    mode_t mode = 0666;
    // The phases' times: when each was entered, and how long it lasted (ms); -1 never entered.
    int64_t startMs = 0;
    RunPhase phase = RunPhase::kSetUp;
    int64_t phaseStartMs = 0;
    int64_t phaseMs[kPhases] = {};
    bool entered[kPhases] = {};
    char advice[512] = {};
    uint64_t tryKb = 0;
    bool merged = false;
    bool counted = false;  // `counts` and `distinct` stand in for the run's
    HandOverCounts counts;
    uint64_t distinct = 0;
    uint64_t mergedLines = 0;
    uint64_t mergedBytes = 0;
};
Summary gSummary;

// The rendered summary: room for every argument at the longest path, and the log's figures.
alignas(64) char gText[1 << 18];

// The monotonic clock cannot jump when the system time is set, so differences never come out
// negative. 12 s and 345,678,901 ns give 12345.
int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void Seconds(JsonText& json, const char* key, RunPhase phase) {
    json.key(key);
    const int p = static_cast<int>(phase);
    // A phase never entered reads as null, which keeps it apart from one that took less than a
    // millisecond and reads as zero.
    if (!gSummary.entered[p]) {
        json.null();
        return;
    }
    json.fixed(static_cast<uint64_t>(gSummary.phaseMs[p]));
}

// A nonzero `signal` takes precedence over `code`: "exit" is then null and "reason" names the
// signal.
void Render(JsonText& json, int code, int signal) {
    const Summary& s = gSummary;
    const RunState& run = *s.run;
    json.beginObject();
    json.key("version");
    json.string(GRAV_VERSION);
    json.key("arguments");
    json.beginArray();
    for (int i = 1; i < s.argc; ++i) json.string(s.argv[i]);
    json.endArray();
    json.key("exit");
    if (signal != 0) {
        json.null();
    } else {
        // The parent process sees only the low eight bits of an exit code, so -1 is reported as
        // 255.
        json.number(static_cast<uint64_t>(code & 0xFF));
    }
    json.key("reason");
    const char* reason = EndingReason();
    if (signal != 0) {
        // The reason of a stop is the signal itself (its name from the system's table).
        const char* name = sigabbrev_np(signal);
        char text[64] = "stopped by SIG";
        // strncat adds its terminator beyond the count, hence the -1: after the 14 characters of
        // the prefix, 49 more fit in the 64 bytes. The abbreviation comes without "SIG", so
        // SIGTERM gives "stopped by SIGTERM", and a number without a name gives "stopped by SIG?".
        std::strncat(text, name != nullptr ? name : "?", sizeof text - std::strlen(text) - 1);
        json.string(text);
    } else if (code == 0) {
        json.null();
    } else {
        json.string(reason);
    }
    json.key("signal");
    if (signal != 0) {
        json.number(static_cast<uint64_t>(signal));
    } else {
        json.null();
    }
    // Counts handed in by setScanCounts() replace the live ones. A merge overrides bytes, lines
    // and distinct further down, but files and phrases still come from here.
    const HandOverCounts counts = s.counted ? s.counts : run.handOverCounts();
    json.key("files");
    json.number(uint64_t{counts.fileCount});
    json.key("bytes");
    json.number(s.merged ? s.mergedBytes : counts.totalBytes);
    json.key("lines");
    json.number(s.merged ? s.mergedLines : counts.lineCount);
    json.key("phrases");
    json.number(counts.phraseCount);
    json.key("distinct");
    json.number(s.merged ? s.mergedLines : s.counted ? s.distinct : run.index.distinctCount);
    json.key("log");
    json.beginObject();
    const LogFigureTable& figures = LogFiguresOfRun();
    for (size_t i = 0; i < figures.count; ++i) {
        json.key(figures.figures[i].key);
        json.number(figures.figures[i].value);
    }
    if (figures.hasLengths) {
        const uint64_t* columns[] = {figures.usedKb, figures.givenKb, figures.percent};
        const char* names[] = {"length_used_kb", "length_given_kb", "length_utilization_percent"};
        for (int c = 0; c < 3; ++c) {
            json.key(names[c]);
            json.beginArray();
            // The columns are indexed by the length itself, so entry 0 is skipped and the first
            // array element belongs to length 1.
            for (int length = 1; length <= 31; ++length) json.number(columns[c][length]);
            json.endArray();
        }
    }
    json.endObject();
    json.key("seconds");
    json.beginObject();
    Seconds(json, "scan", RunPhase::kScan);
    Seconds(json, "index", RunPhase::kIndex);
    Seconds(json, "flush", RunPhase::kFlush);
    Seconds(json, "sort", RunPhase::kSort);
    json.key("total");
    json.fixed(static_cast<uint64_t>(NowMs() - s.startMs));
    json.endObject();
    json.key("peak_rss_bytes");
    struct rusage usage;
    // Linux gives ru_maxrss in units of 1024 bytes; a failed call is reported as 0.
    json.number(getrusage(RUSAGE_SELF, &usage) == 0 ? static_cast<uint64_t>(usage.ru_maxrss) * 1024
                                                    : uint64_t{0});
    json.key("advice");
    if (s.advice[0] != '\0') {
        json.string(s.advice);
    } else {
        json.null();
    }
    json.key("try_buffer_size");
    if (s.tryKb != 0) {
        json.number(s.tryKb);
    } else {
        json.null();
    }
    json.endObject();
}

// The name the summary replaces: `path` with its symlinks followed, or `path` when it does not
// exist yet (a dangling link is written through).
std::string TargetOf(const char* path) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != nullptr) return resolved;
    return path;
}

bool LastWords(int code, int signal) { return RunSummary::write(code, signal); }

}  // namespace

void RunSummary::begin(const char* path, int argc, char** argv, const RunState* run) {
    Summary& s = gSummary;
    s.active = true;
    s.path = path;
    s.argc = argc;
    s.argv = argv;
    s.run = run;
    s.startMs = NowMs();
    s.phaseStartMs = s.startMs;
    s.descriptor = OutFile::descriptorOf(path);
    if (s.descriptor < 0) {
        s.target = TargetOf(path);
        struct stat info;
        const bool exists = stat(s.target.c_str(), &info) == 0;
        // Only a regular file or a new name may be replaced by rename. Renaming over a device or a
        // pipe would put a plain file in its place, so those are opened and written directly.
        s.renamed = !exists || S_ISREG(info.st_mode);
        // The mask can only be read by setting it, so it is put back at once. With mask 022 a new
        // file gets mode 0644; an existing one keeps its permission bits.
        const mode_t mask = umask(0);
        umask(mask);
        s.mode = exists ? (info.st_mode & 0777) : (0666 & ~mask);
        if (s.renamed) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".gravlinder.%06x",
                          static_cast<unsigned>(getpid()) & 0xFFFFFFu);
            // The staging file shares the target's folder because rename cannot cross file
            // systems. Process 4660 and target name "a.json" give ".a.json.gravlinder.001234".
            s.staging = FolderPrefixOf(s.target) + "." + LastComponentOf(s.target.c_str()) + suffix;
        }
    }
    // Installed last, so that an ending that comes through the hook finds the route, names and
    // mode already settled.
    SetLastWordsHook(&LastWords);
}

bool RunSummary::active() { return gSummary.active; }

void RunSummary::refuse() { gSummary.written = true; }

// Undoes refuse(). After a real write it would also let a second one happen.
void RunSummary::accept() { gSummary.written = false; }

void RunSummary::enter(RunPhase phase) {
    Summary& s = gSummary;
    const int64_t now = NowMs();
    const int current = static_cast<int>(s.phase);
    // Time is added, not assigned, so a phase entered twice, for 200 ms and then 50 ms, counts 250
    // ms.
    s.phaseMs[current] += now - s.phaseStartMs;
    s.entered[current] = true;
    s.phase = phase;
    s.phaseStartMs = now;
    s.entered[static_cast<int>(phase)] = true;
}

// Text beyond 511 characters is cut. Empty text and a `tryKb` of 0 each appear as null in the
// summary.
void RunSummary::setAdvice(const char* text, uint64_t tryKb) {
    std::snprintf(gSummary.advice, sizeof gSummary.advice, "%s", text);
    gSummary.tryKb = tryKb;
}

void RunSummary::setScanCounts(const HandOverCounts& counts, uint64_t distinct) {
    gSummary.counted = true;
    gSummary.counts = counts;
    gSummary.distinct = distinct;
}

void RunSummary::setMerged(uint64_t lines, uint64_t bytes) {
    gSummary.merged = true;
    gSummary.mergedLines = lines;
    gSummary.mergedBytes = bytes;
}

bool RunSummary::write(int code, int signal) {
    Summary& s = gSummary;
    if (!s.active || s.written) return true;
    // Set before any work, so that an ending raised during the write, which comes back here
    // through the hook, returns at once instead of starting over.
    s.written = true;
    // The phase the run ends in ends now.
    const int current = static_cast<int>(s.phase);
    s.phaseMs[current] += NowMs() - s.phaseStartMs;
    s.phaseStartMs = NowMs();
    JsonText json(gText, sizeof gText);
    Render(json, code, signal);
    const char* failedFile = s.path;
    int error = 0;
    if (s.descriptor >= 0) {
        error = WriteInOrder(s.descriptor, json.data(), json.size());
    } else if (s.renamed) {
        failedFile = s.staging.c_str();
        unlink(s.staging.c_str());  // one a stopped run with this number left behind
        const int fd =
            open(s.staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, s.mode);
        if (fd < 0) {
            error = errno;
        } else {
            // open() applies the umask to the mode, so fchmod sets it exactly; otherwise replacing
            // a 0666 file under mask 022 would leave it 0644.
            error = fchmod(fd, s.mode) != 0 ? errno : WriteInOrder(fd, json.data(), json.size());
            if (close(fd) != 0 && error == 0) error = errno;
            // The rename comes only after a successful write and close, so a failure up to here
            // leaves the old summary untouched, and readers see either the old file or the new
            // one, not a part. On failure the staging file is removed.
            if (error == 0 && rename(s.staging.c_str(), s.target.c_str()) != 0) error = errno;
            if (error != 0) unlink(s.staging.c_str());
        }
    } else {
        // No O_CREAT: this route is taken only for a target that existed at begin() and was not a
        // regular file.
        const int fd = open(s.target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_TRUNC);
        if (fd < 0) {
            error = errno;
        } else {
            error = WriteInOrder(fd, json.data(), json.size());
            if (close(fd) != 0 && error == 0) error = errno;
        }
    }
    if (error == 0 && json.overflowed()) error = ENOBUFS;
    if (error == 0) return true;
    // The reason, as every failed call's: "gravlinder: FILE: REASON" (write(2) alone, for a
    // signal's ending).
    const char* reason = strerrordesc_np(error);
    // strerrordesc_np returns null for a number it does not know.
    if (reason == nullptr) reason = "Input/output error";
    ClearProgressForSignal();
    static const char kHead[] = "gravlinder: ";
    (void)WriteInOrder(STDERR_FILENO, kHead, sizeof kHead - 1);
    (void)WriteInOrder(STDERR_FILENO, failedFile, std::strlen(failedFile));
    (void)WriteInOrder(STDERR_FILENO, ": ", 2);
    (void)WriteInOrder(STDERR_FILENO, reason, std::strlen(reason));
    (void)WriteInOrder(STDERR_FILENO, "\n", 1);
    return false;
}

}  // namespace grav
