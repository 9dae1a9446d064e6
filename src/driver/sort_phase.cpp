#include "driver/sort_phase.h"

#include <cerrno>
#include <cstdio>

#include "driver/run_clock.h"
#include "sort/word_list_sorter.h"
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
    Fail(kExitFailure, "Gravlinder: Input file too large, wordlist remains unsorted!\n");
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
