// output/word_list_sorter.h: reads the word list back, sorts it and rewrites it (methods X and Y).
// The file is read into one block; the CR before every LF becomes a NUL, so each line is a
// NUL-terminated entry in place, and the entry table holds one reference per line. Sorting permutes
// references only. Entry order: unsigned bytes, a prefix first.
#pragma once

#include <cstdint>

#include "driver/run_state.h"

namespace grav {

class WordListSorter {
public:
    // Reads back, sorts with the method run.sortLetter chooses, rewrites run.outFilePath, logs the
    // sort time, prints "Gravlinder: Done." and ends the process.
    [[noreturn]] static void run(RunState& run);
};

// (The helper that implements this module declares readBack, sortByInsertion, sortMultiKey and
// medianOfThree here.)

}  // namespace grav
