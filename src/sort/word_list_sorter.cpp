#include "sort/word_list_sorter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "sort/read_back.h"
#include "sort/run_merge.h"
#include "sort/sorted_runs.h"
#include "sort/sorted_write.h"
#include "util/fatal.h"
#include "util/word_list_file.h"  // FailWordListWrite

namespace grav {

namespace {

MemoryProbe gMemoryProbe = nullptr;  // nullptr: AvailableMemoryBytes

// Even a piece's memory cannot be had: the list stays unsorted, as OutFile.
[[noreturn]] void FailTooLarge(OutFile& list) {
    list.commit();
    Fail(kExitFailure, "Gravlinder: Input file too large, wordlist remains unsorted!\n");
}

// Sorts the unsorted list in `list`'s staging file with `method` (MultiKey or MultiKeyX26) in
// pieces, and writes the sorted list over it; prints the console lines from the memory lines to
// "\nFlushing sorted words ...\n" (the words line only when `wordsLineShown` is false).
void SortInPieces(OutFile& list, SortMethod method, bool wordsLineShown) {
    const char* staging = list.stagingPath();
    const char* shown = list.name();
    const int stagingFd = open(staging, O_RDWR | O_CLOEXEC);
    if (stagingFd < 0) FailOpenBack(shown, staging);
    struct stat info;
    if (fstat(stagingFd, &info) != 0) FailReadBack(shown, staging, ReasonOf(errno));
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    if (!wordsLineShown) {
        std::printf("Allocated memory for words in MB: %lu\n",
                    static_cast<unsigned long>(size / 1048576 + 1));
    }
    const uint64_t room = gMemoryProbe != nullptr ? gMemoryProbe() : AvailableMemoryBytes();
    SortedRuns runs;
    switch (MakeSortedRuns(stagingFd, size, staging, shown, method, room, runs)) {
        case RunsMade::kMade:
            break;
        case RunsMade::kTooLarge:
            FailTooLarge(list);
        case RunsMade::kUnwritable:
            // The staging file still holds the whole unsorted list.
            list.commit();
            errno = runs.error;
            FailWordListWrite(shown, runs.path.c_str());
    }
    std::printf("Allocated memory for pointers-to-words in MB: %lu\n",
                static_cast<unsigned long>(runs.lines * 4 / 1048576 + 1));
    PrintSortLines(method);
    std::printf("\nFlushing sorted words ...\n");
    std::fflush(stdout);
    if (!MergeRuns(runs, room, stagingFd, size, staging, shown)) FailTooLarge(list);
}

}  // namespace

void WordListSorter::setMemoryProbe(MemoryProbe probe) { gMemoryProbe = probe; }

int WordListSorter::run(OutFile& list, int64_t flushEnd, SortMethod method, WorkTeam* team) {
    EntryTable table;
    // The quick sorts take a list that the memory cannot hold in sorted pieces on disk; the
    // insertion sorts keep to the one table.
    const bool inPieces = method == SortMethod::MultiKey || method == SortMethod::MultiKeyX26;
    bool wordsLineShown = false;
    const int64_t count =
        inPieces ? ReadBackIfItFits(list.stagingPath(), table, list.name(), team, gMemoryProbe,
                                    wordsLineShown)
                 : ReadBack(list.stagingPath(), table, list.name(), team, gMemoryProbe);
    if (count == kListExceedsMemory) {
        SortInPieces(list, method, wordsLineShown);
    } else if (count < 0) {
        // The unsorted list is complete: it becomes OutFile, as the message says.
        FailTooLarge(list);
    } else {
        SortEntries(method, table, team);
        std::printf("\nFlushing sorted words ...\n");
        std::fflush(stdout);
        // Over the unsorted list in its staging file: OutFile changes only with the finished
        // list.
        WriteSorted(list.stagingPath(), table, list.name(), team);
        ReleaseTable(table);
    }
    list.commit();

    int64_t sortEnd = static_cast<int64_t>(std::time(nullptr));
    if (sortEnd <= flushEnd) sortEnd = flushEnd + 1;
    const int sortSeconds = static_cast<int>(sortEnd - flushEnd);
    std::printf("Time for sorting unsorted wordlist: %d second(s)\n", sortSeconds);
    std::fflush(stdout);
    return sortSeconds;
}

}  // namespace grav
