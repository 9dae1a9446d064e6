#include "driver/run_sequence.h"

#include <signal.h>
#include <sys/stat.h>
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

#include "driver/merge_command.h"
#include "driver/parallel_scan.h"
#include "driver/preflight.h"
#include "driver/run_clock.h"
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
#include "report/run_log.h"
#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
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
    if (shard != nullptr) {
        reader.runShard(*shard);
    } else {
        reader.run();
    }
    scanner.drainSink();
    const ScanTime scan{start, static_cast<uint64_t>(EndAfter(start) - start)};
    PrintThroughput(run, scan.seconds);
    return scan;
}

// The timed scan on the team: the helpers scan pieces side by side and `consumer` stores them
// (driver/parallel_scan.h); the same console lines and throughput as Scan.
template <class Consumer>
ScanTime ScanOnTeam(RunState& run, Consumer& consumer, WorkTeam& team, const ShardScan* shard) {
    const int64_t start = ReadClock();
    {
        ParallelScan scan(run, team, shard);
        scan.run(consumer);
    }
    consumer.drain();
    const ScanTime time{start, static_cast<uint64_t>(EndAfter(start) - start)};
    PrintThroughput(run, time.seconds);
    return time;
}

// Method Z with the scan on the team: the run's thread stores each joined batch in scan order
// while the helpers scan the next one.
struct ExternalStore {
    RunState& run;
    ExternalPrefetch& queue;
    bool flushConsole = isatty(fileno(stdout)) != 0;

    void grouped(ScanBatch&, uint32_t) {}
    uint32_t storeParts(ScanBatch&) { return 0; }
    void storePart(ScanBatch&, uint32_t, uint32_t) {}
    void storeHere(ScanBatch& batch) {
        size_t next = 0;
        ForEachPhrase(
            *batch.plan, batch.results, batch.joins, batch.count, batch.lines, next,
            [&](const char* bytes, uint32_t length, const HandOverCounts& counts, uint64_t) {
                run.phraseCount = counts.phraseCount;
                run.lineCount = counts.lineCount;
                run.totalBytes = counts.totalBytes;
                run.fileCount = counts.fileCount;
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

    static void write(void* context, uint32_t) {
        const PoolFullReport& r = *static_cast<const PoolFullReport*>(context);
        RunLog::writePoolFull(r.run.log, r.method, FiguresOf(r.run, r.queue.storing()), r.arena);
    }
};

// A full swap file of method Z, likewise.
struct SwapFullReport {
    const RunState& run;
    int32_t bufferSizeKb;
    const ExternalForest& forest;
    const ExternalPrefetch& queue;

    static void write(void* context) {
        const SwapFullReport& r = *static_cast<const SwapFullReport*>(context);
        RunLog::writeSwapFull(r.run.log, FiguresOf(r.run, r.queue.storing()),
                              r.forest.swapFile().sizeBytes(), r.bufferSizeKb);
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
    arena.build(options.bufferSizeKb);
    RunLog::writeHeading(run.log);
    RunLog::endRecord(run, false);
    Forest forest(run.index, arena);
    PrefetchPipeline<Forest> queue(run, arena, forest);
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
    const int sortSeconds = SortAndPlaceList(list, sorter, options.sortMethod, &team, flushEnd);
    RunLog::appendSortTime(run, sortSeconds);
}

// Method Z: root table and swap file, scan, unsorted word list put in place, closing lines.
void RunExternal(RunState& run, const Options& options, OutFile& list, WorkTeam& team,
                 const ShardScan* shard, const char* swapPath) {
    ExternalForest forest(run.index);
    forest.swapFile().setPath(swapPath);
    forest.open(options.bufferSizeKb);
    RunLog::writeHeading(run.log);
    RunLog::endRecord(run, false);
    ExternalPrefetch queue(run, forest);
    SwapFullReport full{run, options.bufferSizeKb, forest, queue};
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

// The options of a run over part of the list: they take a run's five arguments after their own
// two, seven arguments in all, which no run takes.
constexpr int kOptionArguments = 7;

// gravlinder --plan N InFile OutFile BufferSize SortMethod TreeMethod: checks the list and the
// word list as a run would before its scan, then prints one line for each shard,
// "FIRST END FILES BYTES LISTBYTES DIGEST". Opens no log and writes nothing.
int RunPlan(char* const* arguments) {
    uint64_t shards = 0;
    if (!ReadShardCount(arguments[0], shards)) {
        std::fprintf(stderr,
                     "gravlinder: --plan needs a number of shards from 1 to %lu, not '%s'\n",
                     static_cast<unsigned long>(kMaxShards), arguments[0]);
        return kExitFailure;
    }
    RunState run;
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
    // The one setting of the environment, read before anything else is done.
    const char* threadSetting = std::getenv("GRAVLINDER_THREADS");
    const uint32_t threads = ThreadCountOf(threadSetting);
    if (threads == 0) {
        std::fprintf(stderr,
                     "gravlinder: GRAVLINDER_THREADS must be a whole number from 1 to 1024, not "
                     "'%s'\n",
                     threadSetting);
        return kExitFailure;
    }
    // A file that reaches the file size limit must fail its write and be reported like a full
    // disk, not end the process without a word (the signal's default action).
    signal(SIGXFSZ, SIG_IGN);
    const int count = argc - 1;
    if (count == 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("gravlinder %s\n", GRAV_VERSION);
        std::fflush(stdout);
        return kExitOk;
    }
    // A first argument "--merge" always starts a merge, whatever follows it (a file list of that
    // name is given as "./--merge").
    if (count >= 1 && std::strcmp(argv[1], "--merge") == 0)
        return RunMerge(count - 1, argv + 2, threads);
    if (count == kOptionArguments && std::strcmp(argv[1], "--plan") == 0) return RunPlan(argv + 2);
    const bool isShard = count == kOptionArguments && std::strcmp(argv[1], "--shard") == 0;
    ShardScan shard;
    ListIdentity planned;
    if (isShard && !ReadShardRange(argv[2], shard.first, shard.end, planned)) {
        std::fprintf(stderr,
                     "gravlinder: --shard needs FIRST:END, two file numbers with FIRST below END, "
                     "or FIRST:END:LISTBYTES:DIGEST as --plan prints them, not '%s'\n",
                     argv[2]);
        return kExitFailure;
    }
    PrintBanner();
    if (count == 1 && std::strcmp(argv[1], "--help") == 0) {
        PrintNotesAndUsage();
        std::fflush(stdout);
        return kExitOk;
    }
    if (!isShard && (count < 2 || count > 5)) {
        PrintNotesAndUsage();
        std::fflush(stdout);
        return kExitFailure;
    }
    char* const* arguments = isShard ? argv + 3 : argv + 1;
    const int runArguments = isShard ? 5 : count;
    RunState run;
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
    const uint64_t fileCount = CheckBeforeTheRun(run, swapPath);
    if (isShard) {
        if (shard.end > fileCount)
            Fail(kExitFailure, "Gravlinder: Shard %lu:%lu lies beyond the %lu files of %s \n",
                 static_cast<unsigned long>(shard.first), static_cast<unsigned long>(shard.end),
                 static_cast<unsigned long>(fileCount), run.inFilePath);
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
    return run.logWriteFailed ? kExitFailure : kExitOk;
}

}  // namespace grav
