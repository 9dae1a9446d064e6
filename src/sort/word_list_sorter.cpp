#include "sort/word_list_sorter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sort/read_back.h"
#include "sort/run_merge.h"
#include "sort/sorted_runs.h"
#include "sort/sorted_write.h"
#include "util/fatal.h"

namespace grav {

namespace {

// The least a sort in pieces takes: the smallest piece and its table of entries (every line at
// least 14 bytes: a 12-letter phrase and its CR LF).
constexpr uint64_t kLeastPieceSortBytes = (uint64_t{1} << 20) + ((uint64_t{1} << 20) / 14 + 1) * 12;

// What a sort of the whole list in memory takes: the list and a table of 8-byte keys and 8-byte
// references for lines of at least 14 bytes.
uint64_t WholeSortBytes(uint64_t listBytes) { return listBytes + 1 + (listBytes / 14 + 1) * 16; }

// A sort in pieces that stops before the merge: the staging file, untouched, and the temporary
// file are closed.
SortOutcome KeepUnsorted(int stagingFd, const SortedRuns& runs, const SortOutcome& outcome) {
    close(stagingFd);
    if (runs.fd >= 0) close(runs.fd);
    return outcome;
}

}  // namespace

// Sorts the unsorted list in `staging` with `method` (MultiKey or MultiKeyX26) in pieces, and
// writes the sorted list over it; prints the console lines from the memory lines to
// "\nFlushing sorted words ...\n" (the words line only when `wordsLineShown` is false).
SortOutcome WordListSorter::sortInPieces(const char* staging, const char* shown, SortMethod method,
                                         bool wordsLineShown) const {
    const int stagingFd = open(staging, O_RDWR | O_CLOEXEC);
    if (stagingFd < 0) FailOpenBack(shown, staging);
    struct stat info;
    if (fstat(stagingFd, &info) != 0) FailReadBack(shown, staging, ReasonOf(errno));
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    if (!wordsLineShown) {
        std::printf("Allocated memory for words in MB: %lu\n",
                    static_cast<unsigned long>(size / 1048576 + 1));
    }
    const uint64_t room = MemoryRoomOf(memoryProbe_);
    SortedRuns runs;
    SortOutcome outcome;
    switch (MakeSortedRuns(stagingFd, size, staging, shown, method, room, pieceBytes_, runs)) {
        case RunsMade::kMade:
            break;
        case RunsMade::kTooLarge:
            outcome.kind = SortOutcome::kTooLarge;
            outcome.neededBytes = kLeastPieceSortBytes;
            outcome.roomBytes = MemoryRoomOf(memoryProbe_);
            break;
        case RunsMade::kUnwritable:
            outcome.kind = SortOutcome::kTemporaryUnwritable;
            outcome.error = runs.error;
            outcome.failedPath = runs.path;
            break;
    }
    if (outcome.kind != SortOutcome::kSorted) return KeepUnsorted(stagingFd, runs, outcome);
    std::printf("Allocated memory for pointers-to-words in MB: %lu\n",
                static_cast<unsigned long>(runs.lines * 4 / 1048576 + 1));
    PrintSortLines(method);
    std::printf("\nFlushing sorted words ...\n");
    std::fflush(stdout);
    if (!MergeRuns(runs, room, stagingFd, size, staging, shown)) {
        outcome.kind = SortOutcome::kTooLarge;
        outcome.neededBytes = kLeastPieceSortBytes;
        outcome.roomBytes = MemoryRoomOf(memoryProbe_);
        return KeepUnsorted(stagingFd, runs, outcome);
    }
    return outcome;
}

SortOutcome WordListSorter::run(const char* staging, const char* shown, SortMethod method,
                                WorkTeam* team) const {
    EntryTable table;
    // The quick sorts take a list that the memory cannot hold in sorted pieces on disk; the
    // insertion sorts keep to the one table.
    const bool inPieces = method == SortMethod::MultiKey || method == SortMethod::MultiKeyX26;
    bool wordsLineShown = false;
    RoomShortfall shortfall;
    const int64_t count = ReadBackWithin(staging, table, shown, team, memoryProbe_, inPieces,
                                         wordsLineShown, shortfall);
    if (count == kListExceedsMemory) return sortInPieces(staging, shown, method, wordsLineShown);
    SortOutcome outcome;
    if (count < 0) {
        outcome.kind = SortOutcome::kTooLarge;
        // The step that the room refused, or, refused by the system, what the whole sort takes.
        struct stat info;
        outcome.neededBytes =
            shortfall.known
                ? shortfall.neededBytes
                : WholeSortBytes(stat(staging, &info) == 0 ? static_cast<uint64_t>(info.st_size)
                                                           : 0);
        outcome.roomBytes = shortfall.known ? shortfall.leftBytes : MemoryRoomOf(memoryProbe_);
        return outcome;
    }
    SortEntries(method, table, team);
    std::printf("\nFlushing sorted words ...\n");
    std::fflush(stdout);
    // Over the unsorted list in its staging file: OutFile changes only with the finished list.
    WriteSorted(staging, table, shown, team);
    ReleaseTable(table);
    return outcome;
}

}  // namespace grav
