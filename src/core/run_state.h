// core/run_state.h: the run record, plain data at the bottom of the tree that every layer may
// include, and the small records the layers hand each other.
// The driver creates one RunState, zero-initialised, which lives until the process ends. Each
// module documents the fields it raises; nobody else writes them. The options of the command line
// (BufferSize, the sort and tree methods) are not here: the driver reads them once and hands each
// layer the value it needs.
// Invariants:
//   * counters only grow;
//   * `log` is the open "Gravlinder.LOG" stream from start until the driver closes it; only the
//     report module (src/report/) writes to it.
#pragma once

#include <cstdint>
#include <cstdio>

namespace grav {

// The index method. The driver reads it from the command line; the layers that format or lay out
// something per method are handed the value.
enum class TreeMethod : uint8_t { X = 0, Y = 1, Z = 2 };

// What a forest counts: the phrases it stored, and its attempts to find or put them (each method
// documents what one attempt is). Each forest raises the record it was given and nothing else.
struct IndexCounters {
    uint64_t distinctCount = 0;  // 64-bit so that it cannot wrap at the scale of method Z
    uint64_t attemptCount = 0;
    uint64_t deepestNode = 0;  // method X: the depth of the deepest node stored (a root is 1)
};

// One tree's measures kept by the flush of method X for the report and the tallest tree dump.
struct TreeRecord {
    uint64_t nodes = 1;
    uint64_t height = 1;
    uint64_t leaves = 1;
    uint64_t ties = 0;
    // Only `tallest` uses these: the tree's pool (0..805) and root slot (0..8,191).
    bool hasTree = false;
    uint32_t pool = 0;
    uint32_t slot = 0;
};

// What the flush of the word list gathers. The field a record maximises starts at 0.
struct ForestStats {
    uint32_t trees = 0;
    uint64_t phraseBytes = 0;
    uint64_t totalLeaves = 0;
    TreeRecord largest{.nodes = 0};
    TreeRecord tallest{.height = 0};
    TreeRecord leafiest{.leaves = 0};
};

// Called for every accepted phrase: `phrase` is NUL-terminated in a 32-byte buffer, `length` is
// 12..31. The index copies what it keeps.
using PhraseSink = void (*)(void* context, const char* phrase, uint32_t length);

// Called before anything shows or reports the index counters: a sink that holds phrases back must
// have stored every phrase handed to it when this returns.
using PhraseDrain = void (*)(void* context);

// The scanner's counts when it handed a phrase over. A queue that stores phrases later keeps them
// beside each phrase, so that a failure while the phrase is stored reports the figures it would
// have reported without the queue.
struct HandOverCounts {
    uint64_t phraseCount = 0;
    uint64_t lineCount = 0;
    uint64_t totalBytes = 0;
    uint32_t fileCount = 0;
    // The compressed files opened so far, and the bytes of text scanned: a plain file's size when
    // it opens, a compressed file's decoded bytes once it has ended.
    uint32_t compressedFiles = 0;
    uint64_t textBytes = 0;
};

// Where the scanner's progress lines go instead of the console (their spinner step, the phrases
// handed over before them, the 64ths of the file passed, and whether they end the file): a
// scanner that shows none, while it primes a window or replays a piece's first words, takes them
// here. Unset, the scanner prints them at once.
struct ScanConsoleHooks {
    void (*progressLine)(void* context, uint32_t spinnerStep, uint64_t phraseCount,
                         uint64_t passed64ths, bool endsFile) = nullptr;
    void* context = nullptr;
};

struct RunState {
    // Command line.
    const char* inFilePath = nullptr;
    const char* outFilePath = nullptr;
    std::FILE* fileList = nullptr;
    uint64_t fileListSize = 0;  // bytes; a list of 4 GiB or more is read whole

    std::FILE* log = nullptr;
    // Where the log is: "Gravlinder.LOG" in the working directory, except for a shard of the file
    // list, whose log lies beside its word list.
    const char* logPath = "Gravlinder.LOG";
    // The JSON summary's path (--summary), or null.
    const char* summaryPath = nullptr;
    // What the check before the run measured: the listed names and their sizes added up.
    uint64_t listedFiles = 0;
    uint64_t listedBytes = 0;

    // Set by the report when a write to the log failed: the run finishes its word list, then
    // ends with exit code 1 instead of 0.
    bool logWriteFailed = false;

    // Raised by the forest of the run.
    IndexCounters index;

    // Text scanning.
    uint32_t fileCount = 0;
    uint64_t lineCount = 0;
    uint64_t totalBytes = 0;
    uint64_t phraseCount = 0;
    uint32_t compressedFiles = 0;
    uint64_t textBytes = 0;

    // Raised by the flush of the word list.
    ForestStats forest;

    HandOverCounts handOverCounts() const {
        return {phraseCount, lineCount, totalBytes, fileCount, compressedFiles, textBytes};
    }
    void takeCounts(const HandOverCounts& counts) {
        phraseCount = counts.phraseCount;
        lineCount = counts.lineCount;
        totalBytes = counts.totalBytes;
        fileCount = counts.fileCount;
        compressedFiles = counts.compressedFiles;
        textBytes = counts.textBytes;
    }
};

}  // namespace grav
