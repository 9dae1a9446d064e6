#include "driver/run_sequence.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "driver/command_line.h"
#include "driver/merge_command.h"
#include "driver/parallel_scan.h"
#include "driver/preflight.h"
#include "driver/run_clock.h"
#include "driver/run_summary.h"
#include "driver/shard_plan.h"
#include "driver/sort_phase.h"
#include "driver/thread_room.h"
#include "driver/threaded_index.h"
#include "driver/usage_text.h"
#include "extindex/external_forest.h"
#include "extindex/external_prefetch.h"
#include "memindex/bst_forest.h"
#include "memindex/btree3_forest.h"
#include "memindex/pool_arena.h"
#include "memindex/prefetch_pipeline.h"
#include "output/out_file.h"
#include "output/word_list_writer.h"
#include "report/buffer_advice.h"
#include "report/run_log.h"
#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
#include "util/console.h"
#include "util/fatal.h"
#include "util/file64.h"
#include "util/gathered_writer.h"
#include "util/number_text.h"
#include "util/page_prefaulter.h"
#include "util/path_parts.h"
#include "util/thread_count.h"
#include "util/work_team.h"

namespace grav {

namespace {

constexpr int32_t kMinBufferSizeKb = 1023;

// One letter of the command line and what it chooses; a letter counts in either case.
template <typename Choice>
struct LetterChoice {
    char upper;
    Choice choice;
};

template <typename Choice, size_t kCount>
Choice DecodeLetter(char letter, const LetterChoice<Choice> (&choices)[kCount], Choice otherwise) {
    for (const LetterChoice<Choice>& c : choices) {
        if (letter == c.upper || letter == c.upper - 'A' + 'a') return c.choice;
    }
    return otherwise;
}

[[noreturn]] void FailOpen(const char* path, const char* reason) {
    FailBecause(kExitFailure, path, reason, "Gravlinder: Can't open file %s \n", path);
}

// `announce`: print the list's size line, as a run does. `planned`, when known, is the list the
// plan of a shard was made for: any other list is refused before anything is printed or written.
void OpenFileList(RunState& run, bool announce, const ListIdentity& planned = {}) {
    // Only a regular file is a file list; anything else (a directory, a FIFO) cannot be read as
    // one.
    struct stat info;
    if (stat(run.inFilePath, &info) != 0) FailOpen(run.inFilePath, ReasonOf(errno));
    if (!S_ISREG(info.st_mode)) FailOpen(run.inFilePath, NotRegularReason(info.st_mode));
    run.fileList = std::fopen(run.inFilePath, "rb");
    if (run.fileList == nullptr) FailOpen(run.inFilePath, ReasonOf(errno));
    uint64_t size = 0;
    if (!MeasureSize(run.fileList, size)) FailOpen(run.inFilePath, LastReason());
    run.fileListSize = size;
    if (planned.known &&
        (size != planned.sizeBytes || IdentifyFileList(run).digest != planned.digest))
        FailOpen(run.inFilePath, "changed since the plan");
    if (!announce) return;
    std::printf("Size of input file with files for Gravlindering: %lu\n",
                static_cast<unsigned long>(run.fileListSize));
}

void PrintThroughput(const RunState& run, uint64_t seconds) {
    NumberText text;
    std::printf("Bytes per second performance: %sB/s\n",
                FormatGrouped(run.totalBytes / seconds, text, 10));
    std::printf("Words per second performance: %sW/s\n",
                FormatGrouped(run.phraseCount / seconds, text, 10));
}

// The text the check before the run measured for this run (a shard's files, or all of them), and
// their number: the whole of what the progress line and the advice count the scan against.
struct RunText {
    uint64_t bytes = 0;
    uint64_t files = 0;
};
RunText gRunText;

void FillProgress(void* context, ProgressFigures& figures) {
    const RunState& run = *static_cast<const RunState*>(context);
    figures.bytes = ScannedBytes(run.phraseCount);
    figures.totalBytes = gRunText.bytes;
    figures.files = run.fileCount;
    figures.totalFiles = gRunText.files;
    figures.phrases = run.phraseCount;
    figures.distinct = run.index.distinctCount;
}

void BeginScan(RunState& run) {
    if (RunSummary::active()) RunSummary::enter(RunPhase::kScan);
    StartProgress(&FillProgress, &run);
}

void EndScan() {
    StopProgress();
    if (RunSummary::active()) RunSummary::enter(RunPhase::kFlush);
}

// The summary keeps the BufferSize to try, when there is one.
void NoteAdvice(const BufferAdvice& advice, bool external) {
    if (!advice.known || !RunSummary::active()) return;
    char tail[512];
    FormatAdviceTail(advice, external, tail, sizeof tail);
    RunSummary::setAdvice(tail, advice.tryKb);
}

// A full pool or swap file: the summary takes the advice and the counts its report shows.
void NoteFullForSummary(const ScanFigures& figures, const BufferAdvice& advice, bool external) {
    NoteAdvice(advice, external);
    if (!RunSummary::active()) return;
    RunSummary::setScanCounts(HandOverCounts{figures.phraseCount, figures.lineCount,
                                             figures.totalBytes, figures.fileCount},
                              figures.index.distinctCount);
}

// The memory the arena holds now: its root tables and the stretches handed out.
uint64_t ArenaHeldBytes(const PoolArena& arena) {
    if (arena.allocation == nullptr) return 0;
    return kRootTablesBytes + static_cast<uint64_t>(arena.nextStretch - arena.allocation);
}

// The room the index of methods X and Y could fill in all: what the arena holds and what is left.
uint64_t InMemoryRoom(const PoolArena& arena, uint64_t leftBytes) {
    return leftBytes == kUnknownMemory ? kUnknownMemory : leftBytes + ArenaHeldBytes(arena);
}

// The memory ran short while the arena filled: the advice for the next run, from the share of
// the text the console has shown as read.
struct MemoryLimitAdvice {
    const RunState& run;
    const PoolArena& arena;

    static void print(void* context, uint64_t leftBytes, uint64_t neededBytes) {
        const MemoryLimitAdvice& m = *static_cast<const MemoryLimitAdvice*>(context);
        BufferAdvice advice = AdviseInMemory(m.arena, ScannedBytes(m.run.phraseCount),
                                             gRunText.bytes, InMemoryRoom(m.arena, leftBytes));
        MarkMemoryShort(advice, neededBytes);
        char line[512];
        FormatMemoryFullAdvice(advice, line, sizeof line);
        NoteAdvice(advice, false);
        PrintWhy("%s", line);
    }
};

// When the scan began by the run's clock, and how many seconds it took (at least 1).
struct ScanTime {
    int64_t start;
    uint64_t seconds;
};

// The timed scan of every listed file, or of a shard's files, on the run's thread into the queue
// in front of the index, and its throughput on the console.
template <class Queue>
ScanTime Scan(RunState& run, Queue& queue, const ShardScan* shard) {
    PhraseScanner scanner(run, &Queue::put, &queue);
    scanner.setDrain(&Queue::drain, &queue);
    FileListReader reader(run, scanner);
    const int64_t start = ReadClock();
    BeginScan(run);
    if (shard != nullptr) {
        reader.runShard(*shard);
    } else {
        reader.run();
    }
    scanner.drainSink();
    EndScan();
    const ScanTime scan{start, static_cast<uint64_t>(EndAfter(start) - start)};
    PrintThroughput(run, scan.seconds);
    return scan;
}

// The timed scan on the team: the helpers scan pieces side by side and `consumer` stores them
// (driver/parallel_scan.h); the same console lines and throughput as Scan.
template <class Consumer>
ScanTime ScanOnTeam(RunState& run, Consumer& consumer, WorkTeam& team, const ShardScan* shard) {
    const int64_t start = ReadClock();
    BeginScan(run);
    {
        ParallelScan scan(run, team, shard);
        scan.run(consumer);
    }
    consumer.drain();
    EndScan();
    const ScanTime time{start, static_cast<uint64_t>(EndAfter(start) - start)};
    PrintThroughput(run, time.seconds);
    return time;
}

// Method Z with the scan on the team: the run's thread stores each joined batch in scan order
// while the helpers scan the next one.
struct ExternalStore {
    RunState& run;
    ExternalPrefetch& queue;
    bool flushConsole = ConsoleIsTerminal();

    void grouped(ScanBatch&, uint32_t) {}
    uint32_t storeParts(ScanBatch&) { return 0; }
    void storePart(ScanBatch&, uint32_t, uint32_t) {}
    void storeHere(ScanBatch& batch) {
        size_t next = 0;
        ForEachPhrase(
            *batch.plan, batch.results, batch.joins, batch.count, batch.lines, next,
            [&](const char* bytes, uint32_t length, const HandOverCounts& counts, uint64_t) {
                run.takeCounts(counts);
                queue.enqueue(bytes, length);
            },
            [&](const ScanLine& line) {
                queue.drainAll();
                PrintScanLine(line, run.index.distinctCount, flushConsole);
            });
    }
    void stored(ScanBatch& batch) {
        // What a failure ends the run with: every phrase before it stored.
        if (batch.failure.failed) queue.drainAll();
    }
    void drain() { queue.drainAll(); }
};

// A full pool of methods X and Y: the report shows the counts of the phrase being stored.
template <class Queue>
struct PoolFullReport {
    const RunState& run;
    TreeMethod method;
    const PoolArena& arena;
    const Queue& queue;

    static void write(void* context, uint32_t pool) {
        const PoolFullReport& r = *static_cast<const PoolFullReport*>(context);
        const ScanFigures figures = FiguresOf(r.run, r.queue.storing());
        const BufferAdvice advice =
            AdviseInMemory(r.arena, ScannedBytes(figures.phraseCount), gRunText.bytes,
                           InMemoryRoom(r.arena, MemoryRoomOf(r.arena.memoryProbe)));
        char line[512];
        FormatPoolFullAdvice(advice, static_cast<char>('a' + pool / kMaxPhraseLength),
                             PoolArena::lengthOf(pool), line, sizeof line);
        NoteFullForSummary(figures, advice, false);
        RunLog::writePoolFull(r.run.log, r.method, figures, r.arena, line);
    }
};

// A full swap file of method Z, likewise.
struct SwapFullReport {
    const RunState& run;
    int32_t bufferSizeKb;
    const char* swapPath;
    const ExternalForest& forest;
    const ExternalPrefetch& queue;

    static void write(void* context) {
        const SwapFullReport& r = *static_cast<const SwapFullReport*>(context);
        const ScanFigures figures = FiguresOf(r.run, r.queue.storing());
        const SwapFile& swap = r.forest.swapFile();
        // The disk the next run may fill: what is free where the swap file lies, and the file
        // itself, which the next run makes anew.
        uint64_t disk = kUnknownMemory;
        struct statvfs system;
        if (statvfs(DirectoryOf(r.swapPath).c_str(), &system) == 0)
            disk = static_cast<uint64_t>(system.f_bavail) * system.f_frsize + swap.sizeBytes();
        const BufferAdvice advice =
            AdviseExternal(swap.nextFree(), swap.sizeBytes(), ScannedBytes(figures.phraseCount),
                           gRunText.bytes, disk);
        char line[512];
        FormatSwapFullAdvice(advice, line, sizeof line);
        NoteFullForSummary(figures, advice, true);
        RunLog::writeSwapFull(r.run.log, figures, swap.sizeBytes(), r.bufferSizeKb, line);
    }
};

// Methods X and Y: arena, scan, unsorted word list, tallest tree, making time, report, sort.
template <class Forest>
void RunInMemory(RunState& run, const Options& options, OutFile& list, WorkTeam& team,
                 const ShardScan* shard) {
    PoolArena arena;
    // The index's helpers may take a quarter of the room at most: the rest is the arena's to fill.
    FitTeamToRoom(team, ThreadedIndex<Forest>::helperBytes() + kThreadStackBytes,
                  ThreadedIndex<Forest>::sharedBytes(), 4);
    // With threads to spare, the pages each epoch of phrases may fill are faulted in ahead of the
    // index threads that fill them; on one thread the run stays on one thread.
    std::optional<PagePrefaulter> prefaulter;
    if (team.threads() > 1) {
        prefaulter.emplace();
        arena.setFillHandler(&PagePrefaulter::Populate, &*prefaulter);
        // The scan's arrays fill beside the arena: its looks at the room leave them theirs.
        arena.roomReserve = ParallelScan::WorstBytes(team.threads() - 1);
    }
    if (RunSummary::active()) RunSummary::enter(RunPhase::kIndex);
    arena.build(options.bufferSizeKb);
    RunLog::writeHeading(run.log);
    RunLog::endRecord(run, false);
    Forest forest(run.index, arena);
    PrefetchPipeline<Forest> queue(run, arena, forest);
    MemoryLimitAdvice limitAdvice{run, arena};
    SetMemoryLimitHook(&MemoryLimitAdvice::print, &limitAdvice);
    PoolFullReport<PrefetchPipeline<Forest>> full{run, options.treeMethod, arena, queue};
    arena.setFullHandler(&PoolFullReport<PrefetchPipeline<Forest>>::write, &full);
    ScanTime scan{};
    if (team.threads() > 1) {
        // The helpers scan and store; the run's thread plans, joins and prints.
        ThreadedIndex<Forest> threaded(run, options.treeMethod, arena, queue, team);
        scan = ScanOnTeam(run, threaded, team, shard);
    } else {
        scan = Scan(run, queue, shard);
    }
    SetMemoryLimitHook(nullptr, nullptr);
    // Nothing is filled after the scan; the prefaulter must be done before the arena's block is
    // given back and its addresses are mapped again.
    arena.setFillHandler(nullptr, nullptr);
    prefaulter.reset();
    arena.roomReserve = 0;

    // The walks of pools side by side, when none of them can reach its stack's limit (a B-tree
    // made by insertions is at most 33 levels high; a binary tree as deep as its deepest node),
    // on as many threads as the room holds a gather block and a walking forest for.
    FitTeamToRoom(team, kGatherBytes + sizeof(Forest) + kThreadStackBytes, 0);
    WorkTeam* walkers = team.threads() > 1 ? &team : nullptr;
    if constexpr (std::is_same_v<Forest, BstForest>) {
        if (run.index.deepestNode > kBstWalkEntryLimit) walkers = nullptr;
        WordListWriter::flushBst(list, arena, forest, run.forest, walkers);
        RunLog::writeTallestTree(run.log, run.forest, arena, forest);
    } else {
        WordListWriter::flushBtree3(list, arena, forest, run.forest, walkers);
    }
    // The making time covers the scan, the flush and the dump.
    const int64_t flushEnd = EndAfter(scan.start);
    const uint64_t makingSeconds = static_cast<uint64_t>(flushEnd - scan.start);
    std::printf("Time for making unsorted wordlist: %d second(s)\n",
                static_cast<int>(makingSeconds));
    std::fflush(stdout);
    RunLog::writeRunReport(run, options.treeMethod, arena,
                           ReportSeconds{scan.seconds, makingSeconds});
    std::printf("Deallocated memory in MB: %lu\n", static_cast<unsigned long>(arena.allocatedMb()));
    std::fflush(stdout);
    arena.release();

    // The sort's threads each gather their lines in a block of their own, beside the list's
    // block and its table of entries (8-byte keys and at most 8-byte offsets).
    const uint64_t lines = run.index.distinctCount;
    const uint64_t listBytes = run.forest.phraseBytes + 2 * lines;
    FitTeamToRoom(team, kGatherBytes + kThreadStackBytes, listBytes + 1 + (lines + 1) * 16);
    const WordListSorter sorter;
    if (RunSummary::active()) RunSummary::enter(RunPhase::kSort);
    const int sortSeconds = SortAndPlaceList(list, sorter, options.sortMethod, &team, flushEnd);
    if (RunSummary::active()) RunSummary::enter(RunPhase::kAfter);
    RunLog::appendSortTime(run, sortSeconds);
}

// Method Z: root table and swap file, scan, unsorted word list put in place, closing lines.
void RunExternal(RunState& run, const Options& options, OutFile& list, WorkTeam& team,
                 const ShardScan* shard, const char* swapPath) {
    ExternalForest forest(run.index);
    forest.swapFile().setPath(swapPath);
    if (RunSummary::active()) RunSummary::enter(RunPhase::kIndex);
    forest.open(options.bufferSizeKb);
    RunLog::writeHeading(run.log);
    RunLog::endRecord(run, false);
    ExternalPrefetch queue(run, forest);
    SwapFullReport full{run, options.bufferSizeKb, swapPath, forest, queue};
    forest.swapFile().setFullHandler(&SwapFullReport::write, &full);
    FitTeamToRoom(team, ParallelScan::HelperBytes() + kThreadStackBytes,
                  ParallelScan::SharedBytes(team.startedThreads()), 4);
    if (team.threads() > 1) {
        ExternalStore store{run, queue};
        ScanOnTeam(run, store, team, shard);
    } else {
        Scan(run, queue, shard);
    }

    // The walks of root slots side by side, on as many threads as the room holds their blocks for.
    FitTeamToRoom(team, WordListWriter::kExternalWalkerBytes + kThreadStackBytes,
                  WordListWriter::kExternalSharedBytes);
    WordListWriter::flushExternal(list, forest, run.forest, &team);
    list.commit();
    RunLog::writeExternalReport(run.log, run.forest.trees, options.bufferSizeKb,
                                forest.swapFile().nextFree());
    RunLog::endRecord(run, false);
    forest.close();
    RunLog::endRecord(run, true);
}

// gravlinder --plan N InFile OutFile BufferSize SortMethod TreeMethod: checks the list and the
// word list as a run would before its scan, then prints one line for each shard,
// "FIRST END FILES BYTES LISTBYTES DIGEST". Opens no log and writes nothing.
int RunPlan(char* const* arguments, RunState& run) {
    uint64_t shards = 0;
    if (!ReadShardCount(arguments[0], shards)) {
        PrintWhy("--plan needs a number of shards from 1 to %lu, not '%s'",
                 static_cast<unsigned long>(kMaxShards), arguments[0]);
        return kExitFailure;
    }
    run.inFilePath = arguments[1];
    run.outFilePath = arguments[2];
    OpenFileList(run, false);
    std::vector<uint64_t> sizes;
    CheckBeforeTheRun(run, kSwapFileName, &sizes);
    const ListIdentity list = IdentifyFileList(run);
    for (const ShardRange& range : PlanShards(sizes, shards)) {
        std::printf("%lu %lu %lu %lu %lu %016llx\n", static_cast<unsigned long>(range.first),
                    static_cast<unsigned long>(range.end),
                    static_cast<unsigned long>(range.end - range.first),
                    static_cast<unsigned long>(range.bytes),
                    static_cast<unsigned long>(list.sizeBytes),
                    static_cast<unsigned long long>(list.digest));
    }
    std::fflush(stdout);
    return std::ferror(stdout) != 0 ? kExitFailure : kExitOk;
}

// Whether the open descriptor `fd` and the file `name` are the same file; `onlyDataFiles` limits
// it to regular files and FIFOs (a terminal or /dev/null shared with the console is no word list).
bool SameFileAs(int fd, const char* name, bool onlyDataFiles) {
    struct stat open;
    struct stat named;
    if (fstat(fd, &open) != 0 || stat(name, &named) != 0) return false;
    if (onlyDataFiles && !S_ISREG(named.st_mode) && !S_ISFIFO(named.st_mode)) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Whether both names reach the same existing file.
bool SameFiles(const char* a, const char* b) {
    struct stat first;
    struct stat second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Whether both names lead to the same entry of the same directory, whether it exists or not.
bool SameNames(const char* a, const char* b) {
    if (std::strcmp(LastComponentOf(a), LastComponentOf(b)) != 0) return false;
    return SameFiles(DirectoryOf(a).c_str(), DirectoryOf(b).c_str());
}

// Where the console goes for a run that writes `outFile`, and whether the progress line is drawn.
ConsoleSetup ConsoleFor(const CommandLine& line, const char* outFile) {
    ConsoleSetup setup;
    setup.quiet = line.quiet;
    const int descriptor = OutFile::descriptorOf(outFile);
    // The word list is the process's stdout: the console makes way for it.
    setup.toStderr = descriptor == STDOUT_FILENO || SameFileAs(STDOUT_FILENO, outFile, true);
    const bool listOnStderr =
        descriptor == STDERR_FILENO || SameFileAs(STDERR_FILENO, outFile, false);
    const bool stderrTerminal = isatty(STDERR_FILENO) != 0;
    bool on = false;
    switch (line.progress) {
        case ProgressChoice::kAuto: {
            // A console on the same terminal shows the run already, line by line.
            struct stat out;
            struct stat err;
            const bool sameTerminal = isatty(STDOUT_FILENO) != 0 &&
                                      fstat(STDOUT_FILENO, &out) == 0 &&
                                      fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
            on = stderrTerminal && (!sameTerminal || line.quiet);
            break;
        }
        case ProgressChoice::kOn:
            on = true;
            break;
        case ProgressChoice::kOff:
            break;
    }
    if (on && !listOnStderr)
        setup.progress = stderrTerminal ? ProgressStyle::kTerminal : ProgressStyle::kLines;
    return setup;
}

// A usage error: the notes and usage (after the banner, for a run's forms), then its stderr line.
int UsageError(const CommandLine& line) {
    if (line.mode == CommandMode::kRun || line.mode == CommandMode::kShard) PrintBanner();
    PrintNotesAndUsage();
    PrintWhy("%s", line.error.c_str());
    RunLastWords(kExitFailure, 0);
    return kExitFailure;
}

// The code a run returns, once its summary is written: a summary that could not be written makes
// a run that went well a failure.
int Ending(int code) {
    const bool written = RunLastWords(code, 0);
    return code == kExitOk && !written ? kExitFailure : code;
}

}  // namespace

int32_t ReadBufferSizeKb(const char* text) {
    // Read like the standard text-to-integer conversion (leading white space, a sign, then digits
    // up to the first other character), except that a comma between two digits is passed over,
    // so that an advice printed grouped ("500,410") can be pasted back. Values beyond 32 bits are
    // clamped so that a huge request is refused by the allocation, not wrapped.
    const char* at = text;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
    const bool negative = *at == '-';
    if (*at == '-' || *at == '+') ++at;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    constexpr int64_t kCeiling = int64_t{INT32_MAX} + 1;  // any value above INT32_MAX reads so
    int64_t value = 0;
    for (; isDigit(*at) || (*at == ',' && at != text && isDigit(at[-1]) && isDigit(at[1])); ++at) {
        if (*at == ',') continue;
        value = value * 10 + (*at - '0');
        if (value > kCeiling) value = kCeiling;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < kMinBufferSizeKb) return kMinBufferSizeKb;
    return static_cast<int32_t>(value);
}

TreeMethod ReadTreeMethod(char letter) {
    static constexpr LetterChoice<TreeMethod> kChoices[] = {{'Y', TreeMethod::Y},
                                                            {'Z', TreeMethod::Z}};
    return DecodeLetter(letter, kChoices, TreeMethod::X);
}

SortMethod ReadSortMethod(char letter) {
    static constexpr LetterChoice<SortMethod> kChoices[] = {
        {'A', SortMethod::Insertion}, {'B', SortMethod::InsertionX26}, {'C', SortMethod::MultiKey}};
    return DecodeLetter(letter, kChoices, SortMethod::MultiKeyX26);
}

Options ReadOptions(int count, char* const* arguments) {
    Options options;
    if (count >= 3) options.bufferSizeKb = ReadBufferSizeKb(arguments[2]);
    // With three arguments the third is read three ways; with four the fourth names both methods.
    const char* sortArgument = count == 3 ? arguments[2] : count >= 4 ? arguments[3] : "";
    const char* treeArgument = count == 5 ? arguments[4] : sortArgument;
    options.sortMethod = ReadSortMethod(sortArgument[0]);
    options.treeMethod = ReadTreeMethod(treeArgument[0]);
    return options;
}

int RunGravlinder(int argc, char** argv) {
    // A file that reaches the file size limit must fail its write and be reported like a full
    // disk, not end the process without a word (the signal's default action).
    signal(SIGXFSZ, SIG_IGN);
    const CommandLine line = ReadCommandLine(argc, argv);
    RunState run;
    if (line.summaryPath != nullptr) {
        run.summaryPath = line.summaryPath;
        RunSummary::begin(line.summaryPath, argc, argv, &run);
        OutFile::catchStopSignals();
    }
    if (line.help) {
        PrintBanner();
        PrintNotesAndUsage();
        std::fflush(stdout);
        return Ending(kExitOk);
    }
    if (line.version) {
        std::printf("gravlinder %s\n", GRAV_VERSION);
        std::fflush(stdout);
        return Ending(kExitOk);
    }
    // The one setting of the environment, read before anything else is done.
    const char* threadSetting = std::getenv("GRAVLINDER_THREADS");
    const uint32_t threads = ThreadCountOf(threadSetting);
    if (threads == 0) {
        PrintWhy("GRAVLINDER_THREADS must be a whole number from 1 to 1024, not '%s'",
                 threadSetting);
        return Ending(kExitFailure);
    }
    if (!line.error.empty()) return UsageError(line);
    // A summary that is one of the files named on the command line, or the log, is never written
    // over it, whatever ends the run: a run's check before the run refuses it by name, and lets
    // through only a summary that is none of its files.
    if (line.summaryPath != nullptr) {
        const char* named = SameFiles(line.summaryPath, run.logPath) ? "the log" : nullptr;
        for (int i = 0; i < line.count && named == nullptr; ++i) {
            if (SameFiles(line.summaryPath, line.arguments[i])) named = line.arguments[i];
        }
        if (named != nullptr) RunSummary::refuse();
        // The merge has no check of its own for it.
        for (int i = 0; i < line.count && named == nullptr && line.mode == CommandMode::kMerge;
             ++i) {
            if (line.arguments[i][0] != '-' && SameNames(line.summaryPath, line.arguments[i]))
                named = line.arguments[i];
        }
        if (named != nullptr && line.mode == CommandMode::kMerge) {
            RunSummary::refuse();
            const std::string reason = std::string("is also the merge's file ") + named;
            FailBecause(kExitFailure, line.summaryPath, reason.c_str(),
                        "Gravlinder: Can't create file %s \n", line.summaryPath);
        }
    }
    if (line.mode == CommandMode::kMerge)
        return Ending(RunMerge(line.count, line.arguments, threads));
    if (line.mode == CommandMode::kPlan) return Ending(RunPlan(line.arguments, run));
    const bool isShard = line.mode == CommandMode::kShard;
    ShardScan shard;
    ListIdentity planned;
    if (isShard && !ReadShardRange(line.arguments[0], shard.first, shard.end, planned)) {
        PrintWhy(
            "--shard needs FIRST:END, two file numbers with FIRST below END, or "
            "FIRST:END:LISTBYTES:DIGEST as --plan prints them, not '%s'",
            line.arguments[0]);
        return Ending(kExitFailure);
    }
    char* const* arguments = isShard ? line.arguments + 1 : line.arguments;
    const int runArguments = isShard ? 5 : line.count;
    const ConsoleSetup console = ConsoleFor(line, arguments[1]);
    SetUpConsole(console);
    // A stop while the line is drawn must clear it.
    if (console.progress == ProgressStyle::kTerminal) OutFile::catchStopSignals();
    if (!console.quiet) PrintBanner();
    run.inFilePath = arguments[0];
    run.outFilePath = arguments[1];
    // A shard keeps its log and swap file beside its word list, so that shards sharing a working
    // directory (where the list's relative names are resolved) never share them.
    const std::string ownDirectory = DirectoryOf(run.outFilePath) + "/";
    const std::string shardLog = ownDirectory + run.logPath;
    const std::string shardSwap = ownDirectory + kSwapFileName;
    if (isShard) run.logPath = shardLog.c_str();
    const char* swapPath = isShard ? shardSwap.c_str() : kSwapFileName;
    OpenFileList(run, true, planned);
    run.log = RunLog::open(run.logPath);
    const Options options = ReadOptions(runArguments, arguments);
    std::vector<uint64_t> sizes;
    const uint64_t fileCount = CheckBeforeTheRun(run, swapPath, isShard ? &sizes : nullptr);
    gRunText = RunText{run.listedBytes, run.listedFiles};
    if (isShard) {
        if (shard.end > fileCount)
            Fail(kExitFailure, "Gravlinder: Shard %lu:%lu lies beyond the %lu files of %s \n",
                 static_cast<unsigned long>(shard.first), static_cast<unsigned long>(shard.end),
                 static_cast<unsigned long>(fileCount), run.inFilePath);
        gRunText = RunText{0, shard.end - shard.first};
        for (uint64_t file = shard.first; file < shard.end; ++file) gRunText.bytes += sizes[file];
        shard = PlanPriming(run, shard.first, shard.end);
    }
    const ShardScan* const shardScan = isShard ? &shard : nullptr;
    OutFile list(run.outFilePath);
    WorkTeam team(threads);
    if (team.threads() < team.wantedThreads())
        std::fprintf(
            stderr, "gravlinder: could start only %u of %u threads (%s); going on with %u\n",
            team.threads(), team.wantedThreads(), std::strerror(team.startError()), team.threads());
    switch (options.treeMethod) {
        case TreeMethod::X:
            RunInMemory<BstForest>(run, options, list, team, shardScan);
            break;
        case TreeMethod::Y:
            RunInMemory<Btree3Forest>(run, options, list, team, shardScan);
            break;
        case TreeMethod::Z:
            RunExternal(run, options, list, team, shardScan, swapPath);
            break;
    }
    // A stop signal that came while the list was put in place ends the run here, by that signal.
    OutFile::stopIfSignalled();
    std::printf("Gravlinder: Done.\n");
    std::fflush(stdout);
    // The word list is complete; a log that could not be written still makes the run a failure.
    return Ending(run.logWriteFailed ? kExitFailure : kExitOk);
}

}  // namespace grav
