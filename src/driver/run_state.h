// driver/run_state.h: the one run-wide record, plain data that every folder may include.
// It is created once by the driver, zero-initialised, and lives until the process ends. Each
// module documents the fields it raises; nobody else writes them.
// Invariants:
//   * counters only grow; scanEnd > scanStart once the scan is over;
//   * `log` is the open "Gravlinder.LOG" stream from start until the report closes it;
//   * `pathStack` is scratch memory: every descent or walk rebuilds it from empty.
#pragma once

#include <cstdint>
#include <cstdio>

namespace grav {

enum class TreeMethod : uint8_t { X = 0, Y = 1, Z = 2 };

// Path stack of the tree methods: 24,576 cells of 64 bits. Each user says how it fills them.
inline constexpr uint32_t kPathStackCells = 24576;
inline constexpr uint32_t kPathPairLimit = kPathStackCells / 2;      // B-tree descents: 12,288
inline constexpr uint32_t kBstWalkEntryLimit = kPathStackCells / 4;  // X walk: 6,144 entries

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

// What the flush of methods X and Y gathers. The field a record maximises starts at 0.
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
// beside each phrase and shows them while the index works on it (ShownHandOverCounts), so that
// anything the index reports then reads as it would have without the queue.
struct HandOverCounts {
    uint64_t phraseCount = 0;
    uint64_t lineCount = 0;
};

struct RunState;

// While it lives, RunState::phraseCount and lineCount read as `counts`; then the scanner's own
// counts are back.
class ShownHandOverCounts {
  public:
    inline ShownHandOverCounts(RunState& run, const HandOverCounts& counts);
    inline ~ShownHandOverCounts();
    ShownHandOverCounts(const ShownHandOverCounts&) = delete;
    ShownHandOverCounts& operator=(const ShownHandOverCounts&) = delete;

  private:
    RunState& run_;
    HandOverCounts scanner_;
};

struct RunState {
    // Command line.
    const char* inFilePath = nullptr;
    const char* outFilePath = nullptr;
    int32_t bufferSizeKb = 1023;
    TreeMethod treeMethod = TreeMethod::X;
    char sortLetter = '\0';  // '\0' when no argument names a sort method
    std::FILE* fileList = nullptr;
    uint32_t fileListSize = 0;

    // Wall-clock seconds.
    int64_t scanStart = 0;
    int64_t scanEnd = 0;
    int64_t flushEnd = 0;

    std::FILE* log = nullptr;

    // Index counters. distinctCount is 64-bit so that it cannot wrap at the scale of method Z.
    uint64_t distinctCount = 0;
    uint64_t attemptCount = 0;

    // Text scanning.
    uint32_t fileCount = 0;
    uint64_t lineCount = 0;
    uint64_t totalBytes = 0;
    uint64_t phraseCount = 0;

    ForestStats forest;

    uint64_t pathStack[kPathStackCells] = {};

    HandOverCounts handOverCounts() const { return {phraseCount, lineCount}; }
};

ShownHandOverCounts::ShownHandOverCounts(RunState& run, const HandOverCounts& counts)
    : run_(run), scanner_(run.handOverCounts()) {
    run.phraseCount = counts.phraseCount;
    run.lineCount = counts.lineCount;
}

ShownHandOverCounts::~ShownHandOverCounts() {
    run_.phraseCount = scanner_.phraseCount;
    run_.lineCount = scanner_.lineCount;
}

}  // namespace grav
