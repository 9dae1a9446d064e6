// report/log_figures.h: every figure of the log lines this process wrote, in full, for the run's
// JSON summary. The log prints several figures cut short (the per-length table keeps the last five
// characters of its KB figures, the pseudo utilization its last two digits); the writer of each
// line notes here the value the line shows before any cutting, so a script never has to parse the
// log or guess the lost digits.
// Invariants:
//   * one fixed table for the process, filled in the order the figures are first written; a key
//     noted again keeps its place and takes the new value (a record's last word wins);
//   * keys are string literals in snake_case, named after their line; noting never allocates,
//     locks or fails (only the run's thread writes the log); a key beyond kMostLogFigures is
//     dropped;
//   * the per-length lines go to the per-length arrays, not to `figures`; hasLengths says the
//     record has them.
//
// The keys, by the line that shows them:
//   bytes_per_second                    "Bytes per second performance: NB/s"
//   words_per_second                    "Words per second performance: NW/s"
//   size_of_all_textual_files           "Size of all TEXTual Files: N" (bytes)
//   size_of_all_textual_files_decompressed
//                                       "Size of all TEXTual Files decompressed: N" (bytes)
//   word_count, distinct_words          "Word count: N of them N distinct"
//   number_of_files                     "Number Of Files: N"
//   number_of_lines                     "Number Of Lines: N"
//   allocated_memory_mb                 "Allocated memory in MB: N"
//   allocated_memory_bytes              "Allocated memory: N bytes" (a full swap file)
//   number_of_trees                     "Number Of Trees(GREATER THE BETTER): N"
//   forest_population_percent           "Forest population(...): N%"
//   hash_collisions                     "Number Of Hash Collisions(...): N"
//   maximum_attempts                    "Maximum Attempts to Find/Put a WORD into a ...: 'N'"
//   total_attempts                      "Total Attempts to Find/Put WORDs into ...: N" (X, Y, Z)
//   total_leaves                        "Total Number of LEAFs in Binary-Search-Trees(...): N"
//   balanced_tree_nodes, balanced_tree_peak
//                                       "Perfectly-Balanced-... MaxNODEs = N must have PEAK = N
//                                       ..."
//   largest_tree_ties, largest_tree_nodes, largest_tree_peak, largest_tree_leaves
//                                       "Binary-Search-Tree(1st out of N) with MaxNODEs = N ..."
//   tallest_tree_ties, tallest_tree_peak, tallest_tree_nodes, tallest_tree_leaves
//                                       "Binary-Search-Tree(1st out of N) with MaxPEAK = 'N' ..."
//   leafiest_tree_ties, leafiest_tree_leaves, leafiest_tree_nodes, leafiest_tree_peak
//                                       "Binary-Search-Tree(1st out of N) with MaxLEAFs = N ..."
//   drawn_tree_peak, drawn_tree_nodes, drawn_tree_leaves
//                                       "Above Binary-Search-Tree with MaxPEAK = N has NODEs = N
//                                       ..."
//   total_pseudo_memory_utilization_percent  "Total pseudo(...) memory utilization: NN%"
//   total_real_memory_utilization_permille   "Total real(...) memory utilization: N/1000"
//   used_buffer_size_kb                 "Used value for third parameter in KB: N"
//   advised_buffer_size_kb              "Use next time as third parameter: N-" (method Z: no "-")
//   making_seconds                      "Time for making unsorted wordlist: N second(s)"
//   sorting_seconds                     "Time for sorting unsorted wordlist: N second(s)"
// and, per length L of "Words with length L occupy NKB of NKB given i.e. N% utilization",
// usedKb[L], givenKb[L] and percent[L].
#pragma once

#include <cstddef>
#include <cstdint>

namespace grav {

inline constexpr size_t kMostLogFigures = 128;

struct LogFigure {
    const char* key;  // a string literal, snake_case
    uint64_t value;
};

struct LogFigureTable {
    LogFigure figures[kMostLogFigures];
    size_t count = 0;
    // The per-length table (lengths 1..31; index 0 unused), when the record has one.
    bool hasLengths = false;
    uint64_t usedKb[32] = {}, givenKb[32] = {}, percent[32] = {};
};

// The figures of the log lines written so far by this process, in the order first written.
const LogFigureTable& LogFiguresOfRun();

// Notes a figure; a key noted again gets the new value in its old place. A full table drops
// further keys.
void NoteLogFigure(const char* key, uint64_t value);

// Notes the figures of one per-length line; a length outside 1..31 is ignored.
void NoteLengthFigures(uint32_t length, uint64_t usedKb, uint64_t givenKb, uint64_t percent);

// Empties the table, for tests that write several records in one process.
void ClearLogFiguresForTest();

}  // namespace grav
