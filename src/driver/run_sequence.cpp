#include "driver/run_sequence.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "driver/prefetch_pipeline.h"
#include "driver/usage_text.h"
#include "extindex/external_forest.h"
#include "extindex/external_prefetch.h"
#include "memindex/bst_forest.h"
#include "memindex/btree3_forest.h"
#include "memindex/pool_arena.h"
#include "output/word_list_sorter.h"
#include "output/word_list_writer.h"
#include "report/run_log.h"
#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"
#include "util/fatal.h"
#include "util/file64.h"
#include "util/number_text.h"

namespace grav {

namespace {

constexpr int32_t kMinBufferSizeKb = 1023;

// Large records live for the whole process; none of them belongs on the stack.
RunState gRun;
PoolArena gArena;

TreeMethod ReadTreeMethod(const char* text) {
    switch (text[0]) {
        case 'Y':
        case 'y':
            return TreeMethod::Y;
        case 'Z':
        case 'z':
            return TreeMethod::Z;
        default:
            return TreeMethod::X;
    }
}

int64_t WallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

[[noreturn]] void FailOpen(const char* path) {
    Fail(kExitFailure, "Gravlinder: Can't open file %s \n", path);
}

void OpenFileList(RunState& run) {
    // Only a regular file is a file list; anything else (a directory, a FIFO) cannot be read as
    // one.
    struct stat info;
    if (stat(run.inFilePath, &info) != 0 || !S_ISREG(info.st_mode)) FailOpen(run.inFilePath);
    run.fileList = std::fopen(run.inFilePath, "rb");
    if (run.fileList == nullptr) FailOpen(run.inFilePath);
    uint64_t size = 0;
    if (!MeasureSize(run.fileList, size)) FailOpen(run.inFilePath);
    run.fileListSize = static_cast<uint32_t>(size);
    std::printf("Size of input file with files for Gravlindering: %lu\n",
                static_cast<unsigned long>(run.fileListSize));
}

void PrintThroughput(const RunState& run) {
    const uint64_t seconds = static_cast<uint64_t>(run.scanEnd - run.scanStart);
    NumberText text;
    std::printf("Bytes per second performance: %sB/s\n",
                FormatGrouped(run.totalBytes / seconds, text, 10));
    std::printf("Words per second performance: %sW/s\n",
                FormatGrouped(run.phraseCount / seconds, text, 10));
}

void Scan(RunState& run, PhraseSink sink, void* context, PhraseDrain drain = nullptr) {
    PhraseScanner scanner(run, sink, context);
    scanner.setDrain(drain, context);
    FileListReader reader(run, scanner);
    run.scanStart = WallClockSeconds();
    reader.run();
    scanner.drainSink();
    run.scanEnd = WallClockSeconds();
    if (run.scanEnd <= run.scanStart) run.scanEnd = run.scanStart + 1;
    PrintThroughput(run);
}

[[noreturn]] void RunInMemory(RunState& run) {
    gArena.build(run, &RunLog::writeLengthTable);
    if (run.treeMethod == TreeMethod::X) {
        BstForest forest(run, gArena);
        PrefetchPipeline<BstForest> pipeline(run, gArena, forest);
        Scan(run, &PrefetchPipeline<BstForest>::put, &pipeline,
             &PrefetchPipeline<BstForest>::drain);
    } else {
        Btree3Forest forest(run, gArena);
        PrefetchPipeline<Btree3Forest> pipeline(run, gArena, forest);
        Scan(run, &PrefetchPipeline<Btree3Forest>::put, &pipeline,
             &PrefetchPipeline<Btree3Forest>::drain);
    }
    std::FILE* wordList = WordListWriter::flush(run, gArena);
    if (run.treeMethod == TreeMethod::X) RunLog::writeTallestTree(run, gArena);
    RunLog::writeRunReport(run, gArena, wordList);
    WordListSorter::run(run, &RunLog::open);
}

[[noreturn]] void RunExternal(RunState& run) {
    static ExternalForest forest(run);
    forest.open();
    static ExternalPrefetch queue(run, forest);
    Scan(run, &ExternalPrefetch::put, &queue, &ExternalPrefetch::drain);
    forest.flush();
}

}  // namespace

int32_t ReadBufferSizeKb(const char* text) {
    // strtol reads like the standard conversion (leading white space, a sign, digits); values
    // beyond 32 bits are clamped so that a huge request is refused by the allocation, not wrapped.
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < kMinBufferSizeKb) return kMinBufferSizeKb;
    return static_cast<int32_t>(value);
}

Options ReadOptions(int count, char* const* arguments) {
    Options options;
    if (count >= 3) options.bufferSizeKb = ReadBufferSizeKb(arguments[2]);
    if (count == 3) {
        options.sortLetter = arguments[2][0];
        options.treeMethod = ReadTreeMethod(arguments[2]);
    } else if (count == 4) {
        options.sortLetter = arguments[3][0];
        options.treeMethod = ReadTreeMethod(arguments[3]);
    } else if (count == 5) {
        options.sortLetter = arguments[3][0];
        options.treeMethod = ReadTreeMethod(arguments[4]);
    }
    return options;
}

int RunGravlinder(int argc, char** argv) {
    RunState& run = gRun;
    PrintBanner();
    const int count = argc - 1;
    if (count < 2 || count > 5) {
        PrintNotesAndUsage();
        std::fflush(stdout);
        return kExitFailure;
    }
    char* const* arguments = argv + 1;
    run.inFilePath = arguments[0];
    run.outFilePath = arguments[1];
    OpenFileList(run);
    run.log = RunLog::open();
    const Options options = ReadOptions(count, arguments);
    run.bufferSizeKb = options.bufferSizeKb;
    run.treeMethod = options.treeMethod;
    run.sortLetter = options.sortLetter;
    if (run.treeMethod == TreeMethod::Z) RunExternal(run);
    RunInMemory(run);
}

}  // namespace grav
