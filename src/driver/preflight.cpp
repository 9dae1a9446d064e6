#include "driver/preflight.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/run_summary.h"
#include "extindex/swap_file.h"
#include "output/out_file.h"
#include "report/log_lock.h"
#include "scan/file_list_reader.h"
#include "scan/text_decoder.h"
#include "util/fatal.h"
#include "util/file64.h"
#include "util/path_parts.h"

namespace grav {

namespace {

// Names looked at together: enough to keep the threads busy, few enough that a list of millions
// of names needs no more memory than one batch (at most 16 MiB of names).
constexpr size_t kBatchNames = size_t{1} << 16;
constexpr size_t kMaxThreads = 8;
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
    Compression missing = Compression::kNone;  // a format this build does not decode
};

// In a build that lacks a decoder, the format of a regular file's first bytes when it is one of
// those this build cannot read; kNone otherwise.
Compression MissingFormatOf(const char* name, uint64_t size) {
    const Compression format = FormatOfFile(name, size, nullptr);
    return CompressionBuilt(format) ? Compression::kNone : format;
}

// A file by its identity, whatever name or link reaches it.
struct FileId {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool is(const struct stat& info) const {
        return exists && info.st_dev == device && info.st_ino == inode;
    }
};

FileId IdOf(const struct stat& info) { return FileId{true, info.st_dev, info.st_ino}; }

// One thread's share of a batch. `wordList` is the existing word list, which no listed file may
// be; `alias` is the first name of the range that is it.
struct Range {
    const Batch* batch;
    size_t first;
    size_t end;
    FileId wordList;
    Finding finding;
    size_t alias;
    uint64_t* sizes;  // one for each name of the batch, or null
    FileId summary;   // the existing summary, which no listed file may be either
    size_t summaryAlias = SIZE_MAX;
    uint64_t bytes = 0;         // the sizes of the range's names, added up
    bool lacksFormats = false;  // this build does not decode every compressed format
};

void CheckRange(Range& range) {
    for (size_t i = range.first; i < range.end; ++i) {
        struct stat info;
        const int reason = UnreadableReason(range.batch->name(i), info);
        if (reason != 0) {
            range.finding = Finding{i, reason, static_cast<unsigned>(info.st_mode)};
            return;
        }
        if (range.lacksFormats) {
            const Compression missing =
                MissingFormatOf(range.batch->name(i), static_cast<uint64_t>(info.st_size));
            if (missing != Compression::kNone) {
                range.finding = Finding{i, 0, 0, missing};
                return;
            }
        }
        if (range.alias == SIZE_MAX && range.wordList.is(info)) range.alias = i;
        if (range.summaryAlias == SIZE_MAX && range.summary.is(info)) range.summaryAlias = i;
        if (range.sizes != nullptr) range.sizes[i] = static_cast<uint64_t>(info.st_size);
        range.bytes += static_cast<uint64_t>(info.st_size);
    }
}

void* CheckRangeThread(void* range) {
    CheckRange(*static_cast<Range*>(range));
    return nullptr;
}

// What a batch's check found beside an unreadable name, which ends the run: the first names that
// are the word list and the summary, and the sizes of all names added up.
struct BatchFindings {
    size_t alias = SIZE_MAX;
    size_t summaryAlias = SIZE_MAX;
    uint64_t bytes = 0;
};

// Ends the run at the batch's first unreadable name, in list order. Returns the first names that
// are the word list `wordList` and the summary `summary`. `sizes`, when given, gets the sizes of
// the names.
BatchFindings CheckBatch(const Batch& batch, const FileId& wordList, const FileId& summary,
                         uint64_t* sizes) {
    BatchFindings found;
    const size_t count = batch.size();
    if (count == 0) return found;
    // As many threads as the processors this process may run on, up to eight: a check of a
    // million names takes half a second with eight of them, four times as long with one.
    cpu_set_t allowed;
    const size_t cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? static_cast<size_t>(CPU_COUNT(&allowed))
                             : 1;
    const size_t threads =
        std::max<size_t>(1, std::min<size_t>({kMaxThreads, cores, count / kNamesPerThread}));
    std::vector<Range> ranges(threads);
    for (size_t t = 0; t < threads; ++t)
        ranges[t] = Range{&batch,
                          count * t / threads,
                          count * (t + 1) / threads,
                          wordList,
                          Finding{},
                          SIZE_MAX,
                          sizes,
                          summary,
                          SIZE_MAX,
                          0,
                          MissingFormats()[0] != '\0'};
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
        if (finding.index == SIZE_MAX) continue;
        if (finding.missing != Compression::kNone) {
            FailDecoding(batch.name(finding.index), MissingEnding(finding.missing));
        }
        FailListedName(batch.name(finding.index), finding.reason, finding.mode);
    }
    for (const Range& range : ranges) {
        if (found.alias == SIZE_MAX) found.alias = range.alias;
        if (found.summaryAlias == SIZE_MAX) found.summaryAlias = range.summaryAlias;
        found.bytes += range.bytes;
    }
    return found;
}

[[noreturn]] void FailAlias(const char* outFile, const std::string& what) {
    const std::string reason = "is also " + what;
    FailBecause(kExitFailure, outFile, reason.c_str(), "Gravlinder: Can't create file %s \n",
                outFile);
}

// Whether the open stream `file` is the file `id`.
bool IsOpenFile(const FileId& id, std::FILE* file) {
    struct stat info;
    return fstat(fileno(file), &info) == 0 && id.is(info);
}

// Whether `path` names the file `file`, whether that exists or not: their last components are the
// same and so are their directories.
bool NamesTheFile(const char* path, const char* file) {
    if (std::strcmp(LastComponentOf(path), LastComponentOf(file)) != 0) return false;
    struct stat here;
    struct stat there;
    return stat(DirectoryOf(file).c_str(), &here) == 0 &&
           stat(DirectoryOf(path).c_str(), &there) == 0 && here.st_dev == there.st_dev &&
           here.st_ino == there.st_ino;
}

// The name `path` leads to through its symbolic links, the last of them possibly dangling: the name
// at which writing the word list would create or replace a file. `path` itself when it is no link.
std::string LinkTargetOf(const char* path) {
    constexpr int kMaxHops = 40;  // as many as the system itself follows
    std::string target = path;
    for (int hop = 0; hop < kMaxHops; ++hop) {
        char link[PATH_MAX];
        const ssize_t length = readlink(target.c_str(), link, sizeof link - 1);
        if (length < 0) break;  // no link (or none that can be read): the name itself
        link[length] = '\0';
        const size_t slash = target.rfind('/');
        target = link[0] == '/' || slash == std::string::npos ? std::string(link)
                                                              : target.substr(0, slash + 1) + link;
    }
    return target;
}

// Whether `path` is the file `file`: by its name, through links to the existing file, or through
// a link that points at its name while it does not exist yet.
bool IsTheFile(const char* path, const char* file, const FileId& wordList) {
    struct stat info;
    return NamesTheFile(path, file) || NamesTheFile(LinkTargetOf(path).c_str(), file) ||
           (stat(file, &info) == 0 && wordList.is(info));
}

}  // namespace

uint64_t CheckBeforeTheRun(RunState& run, const char* swapPath, std::vector<uint64_t>* fileSizes) {
    // A run that opened its log holds its lock already; one that did not (the plan of shards) is
    // refused here as that open would refuse it.
    if (run.log == nullptr) CheckLogLockFree(run.logPath);
    // The word list as it stands now, if it exists: no input may be it.
    struct stat outInfo;
    const FileId wordList = stat(run.outFilePath, &outInfo) == 0 ? IdOf(outInfo) : FileId{};
    struct stat summaryInfo;
    const char* summaryPath = run.summaryPath;
    const FileId summary = summaryPath != nullptr && stat(summaryPath, &summaryInfo) == 0
                               ? IdOf(summaryInfo)
                               : FileId{};

    FileListNames names(run.fileList, run.fileListSize);
    Batch batch;
    std::string listedAlias;   // the first listed name that is the word list
    std::string summaryAlias;  // the first listed name that is the summary
    uint64_t nameCount = 0;
    uint64_t listedBytes = 0;
    auto check = [&] {
        uint64_t* sizes = nullptr;
        if (fileSizes != nullptr) {
            fileSizes->resize(nameCount + batch.size());
            sizes = fileSizes->data() + nameCount;
        }
        const BatchFindings found = CheckBatch(batch, wordList, summary, sizes);
        if (found.alias != SIZE_MAX && listedAlias.empty()) listedAlias = batch.name(found.alias);
        if (found.summaryAlias != SIZE_MAX && summaryAlias.empty())
            summaryAlias = batch.name(found.summaryAlias);
        nameCount += batch.size();
        listedBytes += found.bytes;
    };
    while (const char* name = names.next()) {
        if (names.tooLong()) {
            check();  // the names before the long line come first
            FailListedName(name, ENAMETOOLONG, 0);
        }
        batch.add(name);
        if (batch.size() == kBatchNames) {
            check();
            batch.clear();
        }
    }
    check();
    std::clearerr(run.fileList);
    if (!SeekTo(run.fileList, 0))
        FailBecause(kExitFailure, run.inFilePath, LastReason(), "Gravlinder: Can't open file %s \n",
                    run.inFilePath);

    OutFile::checkPath(run.outFilePath);
    // Writing the word list over one of the run's inputs or files would destroy it: the list,
    // a listed text file, the log, or the swap file (by its name, or a link to it).
    const char* out = run.outFilePath;
    if (IsOpenFile(wordList, run.fileList)) FailAlias(out, "the file list");
    if (!listedAlias.empty()) FailAlias(out, "the listed file " + listedAlias);
    if (run.log != nullptr ? IsOpenFile(wordList, run.log) : IsTheFile(out, run.logPath, wordList))
        FailAlias(out, "the log");
    if (IsTheFile(out, swapPath, wordList)) FailAlias(out, "the swap file");
    OutFile::checkPlacement(out);
    if (summaryPath != nullptr) {
        // The summary, written at the end, must not destroy any of them either, nor be the list;
        // a summary refused here is not written at all.
        const bool isList = IsTheFile(out, summaryPath, wordList) ||
                            (summary.exists && wordList.exists &&
                             summary.device == wordList.device && summary.inode == wordList.inode);
        const char* problem = nullptr;
        std::string listed;
        if (IsOpenFile(summary, run.fileList)) {
            problem = "the file list";
        } else if (!summaryAlias.empty()) {
            listed = "the listed file " + summaryAlias;
            problem = listed.c_str();
        } else if (run.log != nullptr ? IsOpenFile(summary, run.log)
                                      : IsTheFile(summaryPath, run.logPath, summary)) {
            problem = "the log";
        } else if (IsTheFile(summaryPath, swapPath, summary)) {
            problem = "the swap file";
        }
        RunSummary::refuse();
        if (isList) FailAlias(out, "the summary");
        if (problem != nullptr) FailAlias(summaryPath, problem);
        OutFile::checkPath(summaryPath);
        OutFile::checkPlacement(summaryPath);
        RunSummary::accept();
    }
    run.listedFiles = nameCount;
    run.listedBytes = listedBytes;
    return nameCount;
}

}  // namespace grav
