#include "driver/sort_phase.h"

#include <cerrno>
#include <cstdio>

#include "driver/run_clock.h"
#include "sort/word_list_sorter.h"
#include "util/available_memory.h"
#include "util/fatal.h"
#include "util/word_list_file.h"  // FailWordListWrite

namespace grav {

namespace {

// The sort stopped short, with the whole unsorted list still in the staging file. Short of
// memory, it becomes OutFile; short of disk for the pieces, OutFile stays as it was and the
// unsorted list is kept where it is. Then the run ends as the message says.
[[noreturn]] void EndUnsorted(OutFile& list, const SortOutcome& outcome) {
    if (outcome.kind == SortOutcome::kTemporaryUnwritable) {
        list.keep(true);
        errno = outcome.error;
        FailWordListWrite(list.name(), outcome.failedPath.c_str());
    }
    list.commit();
    std::fputs("Gravlinder: Input file too large, wordlist remains unsorted!\n", stdout);
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    if (outcome.roomBytes == kUnknownMemory) {
        PrintWhy(
            "sorting needs %lu MB and the free memory is not known; the word list is left "
            "unsorted",
            static_cast<unsigned long>((outcome.neededBytes + kMiB - 1) / kMiB));
    } else {
        PrintWhy("sorting needs %lu MB and %lu MB are free; the word list is left unsorted",
                 static_cast<unsigned long>((outcome.neededBytes + kMiB - 1) / kMiB),
                 static_cast<unsigned long>(outcome.roomBytes / kMiB));
    }
    Finish(kExitFailure);
}

}  // namespace

int SortAndPlaceList(OutFile& list, const WordListSorter& sorter, SortMethod method, WorkTeam* team,
                     int64_t flushEnd) {
    const SortOutcome outcome = sorter.run(list.stagingPath(), list.name(), method, team);
    if (outcome.kind != SortOutcome::kSorted) EndUnsorted(list, outcome);
    list.commit();
    const int sortSeconds = static_cast<int>(EndAfter(flushEnd) - flushEnd);
    std::printf("Time for sorting unsorted wordlist: %d second(s)\n", sortSeconds);
    std::fflush(stdout);
    return sortSeconds;
}

}  // namespace grav
