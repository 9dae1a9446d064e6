// report/run_report.cpp: RunLog's reports of a run (declared in report/run_log.h, their one home):
// the statistics block of methods X and Y appended to the log after the flush, method Z's closing
// lines, and the reports of a full pool or swap file.
#include <bit>
#include <cerrno>

#include "report/log_figures.h"
#include "report/run_log.h"
#include "util/fatal.h"
#include "util/number_text.h"

namespace grav {

namespace {

// Describes three trees picked out by the flush, those with the most nodes, the most levels and
// the most leaves. Each value is given to NoteLogFigure and then formatted again for the log text,
// so a change to one expression has to be made in both places. Four buffers are needed because one
// fprintf prints up to four numbers, and two numbers sharing a buffer would show the same text;
// the next statement can reuse them.
void WriteBstLines(std::FILE* log, const RunState& run) {
    const IndexCounters& index = run.index;
    const ForestStats& stats = run.forest;
    const TreeRecord& largest = stats.largest;
    const TreeRecord& tallest = stats.tallest;
    const TreeRecord& leafiest = stats.leafiest;
    NumberText a;
    NumberText b;
    NumberText c;
    NumberText d;
    // A lookup goes down one level per comparison, so the height of the tallest tree is also the
    // longest search possible in the forest.
    NoteLogFigure("maximum_attempts", tallest.height);
    std::fprintf(log, "Maximum Attempts to Find/Put a WORD into a Binary-Search-Tree: '%s'\n",
                 FormatGrouped(tallest.height, a, 10));
    NoteLogFigure("total_attempts", index.attemptCount);
    std::fprintf(log, "Total Attempts to Find/Put WORDs into Binary-Search-Trees: %s\n",
                 FormatGrouped(index.attemptCount, a, 10));
    NoteLogFigure("total_leaves", stats.totalLeaves);
    std::fprintf(log, "Total Number of LEAFs in Binary-Search-Trees(GREATER THE BETTER): %s\n",
                 FormatGrouped(stats.totalLeaves, a, 10));
    // A perfectly balanced tree of n nodes has as many levels as n has binary digits.
    NoteLogFigure("balanced_tree_nodes", largest.nodes);
    // For example, 1,000 nodes give 10, because 512 <= 1,000 < 1,024, while 7 give 3 and 8 give 4.
    // With no nodes at all the result is 0, although the logarithm in the printed formula has no
    // value there.
    NoteLogFigure("balanced_tree_peak", static_cast<uint64_t>(std::bit_width(largest.nodes)));
    std::fprintf(
        log,
        "Perfectly-Balanced-Binary-Search-Tree for MaxNODEs = %s must have PEAK = %s = rounding down of integer (1+lb(%s))\n",
        FormatGrouped(largest.nodes, a, 10),
        FormatGrouped(static_cast<uint64_t>(std::bit_width(largest.nodes)), b, 10),
        FormatGrouped(largest.nodes, c, 10));
    // The ties figure is printed as the "1st out of" count, so the line describes one tree and
    // tells how many share its maximum.
    NoteLogFigure("largest_tree_ties", largest.ties);
    NoteLogFigure("largest_tree_nodes", largest.nodes);
    NoteLogFigure("largest_tree_peak", largest.height);
    NoteLogFigure("largest_tree_leaves", largest.leaves);
    std::fprintf(
        log, "Binary-Search-Tree(1st out of %s) with MaxNODEs = %s has PEAK = %s and LEAFs = %s\n",
        FormatGrouped(largest.ties, a, 10), FormatGrouped(largest.nodes, b, 10),
        FormatGrouped(largest.height, c, 10), FormatGrouped(largest.leaves, d, 10));
    NoteLogFigure("tallest_tree_ties", tallest.ties);
    NoteLogFigure("tallest_tree_peak", tallest.height);
    NoteLogFigure("tallest_tree_nodes", tallest.nodes);
    NoteLogFigure("tallest_tree_leaves", tallest.leaves);
    std::fprintf(
        log,
        "Binary-Search-Tree(1st out of %s) with MaxPEAK = '%s' has NODEs = %s and LEAFs = %s\n",
        FormatGrouped(tallest.ties, a, 10), FormatGrouped(tallest.height, b, 10),
        FormatGrouped(tallest.nodes, c, 10), FormatGrouped(tallest.leaves, d, 10));
    NoteLogFigure("leafiest_tree_ties", leafiest.ties);
    NoteLogFigure("leafiest_tree_leaves", leafiest.leaves);
    NoteLogFigure("leafiest_tree_nodes", leafiest.nodes);
    NoteLogFigure("leafiest_tree_peak", leafiest.height);
    std::fprintf(
        log, "Binary-Search-Tree(1st out of %s) with MaxLEAFs = %s has NODEs = %s and PEAK = %s\n",
        FormatGrouped(leafiest.ties, a, 10), FormatGrouped(leafiest.leaves, b, 10),
        FormatGrouped(leafiest.nodes, c, 10), FormatGrouped(leafiest.height, d, 10));
}

// The lines that open every exhaustion report of methods X and Y.
void WriteScanLines(std::FILE* log, const ScanFigures& figures) {
    NumberText a;
    NumberText b;
    std::fprintf(log, "Input File with a list of TEXTual Files: %s\n", figures.inFilePath);
    NoteLogFigure("size_of_all_textual_files", figures.totalBytes);
    std::fprintf(log, "Size of all TEXTual Files: %s\n", FormatGrouped(figures.totalBytes, a, 10));
    // The decompressed size is logged only if at least one compressed file was counted, so the
    // number of lines in this block varies from run to run.
    if (figures.compressedFiles > 0) {
        NoteLogFigure("size_of_all_textual_files_decompressed", figures.textBytes);
        std::fprintf(log, "Size of all TEXTual Files decompressed: %s\n",
                     FormatGrouped(figures.textBytes, a, 10));
    }
    NoteLogFigure("word_count", figures.phraseCount);
    NoteLogFigure("distinct_words", figures.index.distinctCount);
    std::fprintf(log, "Word count: %s of them %s distinct\n",
                 FormatGrouped(figures.phraseCount, a, 10),
                 FormatGrouped(figures.index.distinctCount, b, 10));
    NoteLogFigure("number_of_files", figures.fileCount);
    // The cast gives the variadic call the exact type that %lu reads, whatever integer type the
    // counter has.
    std::fprintf(log, "Number Of Files: %lu\n", static_cast<unsigned long>(figures.fileCount));
    NoteLogFigure("number_of_lines", figures.lineCount);
    std::fprintf(log, "Number Of Lines: %lu\n", static_cast<unsigned long>(figures.lineCount));
}

// Any method other than X gets the B-tree wording. The X wording repeats the one in WriteBstLines,
// which a finished X run uses instead, so the two texts must be changed together to stay alike.
void WriteAttemptsLine(std::FILE* log, TreeMethod method, uint64_t attempts) {
    NumberText a;
    NoteLogFigure("total_attempts", attempts);
    if (method == TreeMethod::X) {
        std::fprintf(log, "Total Attempts to Find/Put WORDs into Binary-Search-Trees: %s\n",
                     FormatGrouped(attempts, a, 10));
    } else {
        std::fprintf(log, "Total Attempts to Find/Put WORDs into B-trees order 3: %s\n",
                     FormatGrouped(attempts, a, 10));
    }
}

// The last log line and the console line of a full pool or swap file, then `why` on stderr (the
// BufferSize to try) and the end of the run.
[[noreturn]] void FailMemoryFull(std::FILE* log, const char* why) {
    std::fputs("Gravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n\n",
               log);
    // The log is flushed and the reason for a failure fetched before the console is written to,
    // because later library calls may overwrite errno. The reason stays null when the flush
    // succeeded.
    const bool written = RunLog::flushRecord(log);
    const char* reason = written ? nullptr : LastReason();
    std::fputs("\nGravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n",
               stdout);
    // Standard output may be buffered, so it is flushed here to put the failure line ahead of what
    // follows on stderr when both go to one terminal.
    std::fflush(stdout);
    PrintReason("Gravlinder.LOG", reason);
    // A null or empty text prints nothing. It is passed as an argument to "%s", so a percent sign
    // inside it is printed and not read as a format.
    if (why != nullptr && why[0] != '\0') PrintWhy("%s", why);
    Finish(kExitFailure);
}

}  // namespace

// Chooses between the live counters of the run (shown is null) and those saved when a phrase was
// handed over. With a look-ahead queue the scanner runs ahead of the forest, so the live counts
// would be too high for the phrase that found no room: if that is phrase 11,904, the report must
// say 11,904 even though more have been scanned.
ScanFigures FiguresOf(const RunState& run, const HandOverCounts* shown) {
    ScanFigures figures;
    figures.inFilePath = run.inFilePath;
    figures.totalBytes = shown != nullptr ? shown->totalBytes : run.totalBytes;
    figures.phraseCount = shown != nullptr ? shown->phraseCount : run.phraseCount;
    figures.fileCount = shown != nullptr ? shown->fileCount : run.fileCount;
    figures.lineCount = shown != nullptr ? shown->lineCount : run.lineCount;
    figures.compressedFiles = shown != nullptr ? shown->compressedFiles : run.compressedFiles;
    figures.textBytes = shown != nullptr ? shown->textBytes : run.textBytes;
    // The index counters come from the run in both cases, because they advance with the forest's
    // lookups and not with the scanner.
    figures.index = run.index;
    return figures;
}

// Needs the forest statistics already filled in, and nonzero values for seconds.scan,
// arena.arenaBytes and the givenKb sum, since all three are divisors.
void RunLog::writeRunReport(RunState& run, TreeMethod method, const PoolArena& arena,
                            const ReportSeconds& seconds) {
    const uint64_t scanSeconds = seconds.scan;
    const ForestStats& stats = run.forest;
    std::FILE* log = run.log;
    NumberText a;
    // Integer division drops the remainder, so 1,000 bytes in 3 seconds are reported as 333. The
    // dividend is totalBytes and not the decompressed textBytes.
    NoteLogFigure("bytes_per_second", run.totalBytes / scanSeconds);
    std::fprintf(log, "Bytes per second performance: %sB/s\n",
                 FormatGrouped(run.totalBytes / scanSeconds, a, 10));
    NoteLogFigure("words_per_second", run.phraseCount / scanSeconds);
    std::fprintf(log, "Words per second performance: %sW/s\n",
                 FormatGrouped(run.phraseCount / scanSeconds, a, 10));
    // Null selects the live counters, which are final by the time this report is written.
    WriteScanLines(log, FiguresOf(run, nullptr));
    const uint64_t allocatedMb = arena.allocatedMb();
    NoteLogFigure("allocated_memory_mb", allocatedMb);
    std::fprintf(log, "Allocated memory in MB: %lu\n", static_cast<unsigned long>(allocatedMb));
    NoteLogFigure("number_of_trees", stats.trees);
    std::fprintf(log, "Number Of Trees(GREATER THE BETTER): %lu\n",
                 static_cast<unsigned long>(stats.trees));
    // Every root slot the flush visits counts, the always empty pools of lengths 1..11 included.
    NoteLogFigure("forest_population_percent", uint64_t{stats.trees} * 100 / kForestSlots);
    // The tree count is widened before it is multiplied, as a 32-bit product would wrap above
    // 42,949,672 trees. The percent sign is passed as an argument, which keeps it out of the
    // format string.
    std::fprintf(
        log,
        "Forest population(Hash Function Quality regarding Collisions i.e. Hash Table Utilization): %lu%s\n",
        static_cast<unsigned long>(uint64_t{stats.trees} * 100 / kForestSlots), "%");
    // The first phrase in a slot starts its tree and every further distinct one collides, so 10
    // distinct phrases in 7 trees make 3 collisions. A tree holds at least one distinct phrase,
    // which keeps the unsigned subtraction from wrapping.
    NoteLogFigure("hash_collisions", run.index.distinctCount - stats.trees);
    std::fprintf(log, "Number Of Hash Collisions(Distinct WORDs - Number Of Trees): %lu\n",
                 static_cast<unsigned long>(run.index.distinctCount - stats.trees));
    if (method == TreeMethod::X) {
        WriteBstLines(log, run);
    } else {
        WriteAttemptsLine(log, method, run.index.attemptCount);
    }
    // The call writes the table and also returns the sums that the utilization and advice lines
    // below depend on, so it has to come before them.
    const LengthTableSums sums = writeLengthTable(log, arena);
    NoteLogFigure("total_pseudo_memory_utilization_percent", sums.usedKb * 100 / sums.givenKb);
    std::fprintf(log, "Total pseudo(including hash table) memory utilization: %s%s\n",
                 Last2(FormatGroupedFixed(sums.usedKb * 100 / sums.givenKb, a, 10)), "%");
    // Thousandths of the arena that the stored phrase bytes fill.
    const uint64_t realShare = stats.phraseBytes * 1000 / arena.arenaBytes;
    // With 250,000 phrase bytes in an arena of 1,000,000 this is 250, printed as 250/1000.
    NoteLogFigure("total_real_memory_utilization_permille", realShare);
    std::fprintf(log,
                 "Total real(wordlist's words VS allocated block) memory utilization: %s/1000\n",
                 UIntToText(realShare, a, 10, static_cast<int64_t>(realShare) < 0));
    NoteLogFigure("used_buffer_size_kb", static_cast<uint64_t>(arena.bufferSizeKb));
    std::fprintf(log, "Used value for third parameter in KB: %lu\n",
                 static_cast<unsigned long>(arena.bufferSizeKb));
    NoteLogFigure("advised_buffer_size_kb", sums.advice);
    std::fprintf(log, "Use next time as third parameter: %lu-\n",
                 static_cast<unsigned long>(sums.advice));
    NoteLogFigure("making_seconds", seconds.making);
    std::fprintf(log, "Time for making unsorted wordlist: %d second(s)\n",
                 static_cast<int>(seconds.making));
    endRecord(run, true);
}

void RunLog::writeExternalReport(std::FILE* log, uint32_t trees, int32_t bufferSizeKb,
                                 uint64_t swapNextFree) {
    NumberText text;
    // The count is printed with digit grouping here, while writeRunReport prints the same line
    // without it; anything that reads the log text has to accept both forms.
    NoteLogFigure("number_of_trees", trees);
    std::fprintf(log, "Number Of Trees(GREATER THE BETTER): %s\n", FormatGrouped(trees, text, 10));
    NoteLogFigure("used_buffer_size_kb", static_cast<uint64_t>(bufferSizeKb));
    std::fprintf(
        log, "Used value for third parameter in KB: %s\n",
        FormatGrouped(static_cast<uint64_t>(static_cast<int64_t>(bufferSizeKb)), text, 10));
    // The division rounds down and the last + 1 makes up for it: for 100,000 the result is 100,001
    // / 1024 + 1 = 98 KB, which is 100,352 bytes. An exact multiple still gets one KB more, so
    // 1,023 gives 2.
    NoteLogFigure("advised_buffer_size_kb", (swapNextFree + 1) / 1024 + 1);
    std::fprintf(log, "Use next time as third parameter: %s\n",
                 FormatGrouped((swapNextFree + 1) / 1024 + 1, text, 10));
}

// Does not return, since FailMemoryFull ends the run. The counts come from the caller's figures
// and not from the run, so they can be those of the hand-over.
void RunLog::writePoolFull(std::FILE* log, TreeMethod method, const ScanFigures& figures,
                           const PoolArena& arena, const char* why) {
    WriteScanLines(log, figures);
    NoteLogFigure("allocated_memory_mb", arena.allocatedMb());
    std::fprintf(log, "Allocated memory in MB: %lu\n",
                 static_cast<unsigned long>(arena.allocatedMb()));
    WriteAttemptsLine(log, method, figures.index.attemptCount);
    // The returned sums are not used here; the size to try next reaches the user through why.
    writeLengthTable(log, arena);
    NoteLogFigure("used_buffer_size_kb", static_cast<uint64_t>(arena.bufferSizeKb));
    std::fprintf(log, "Used value for third parameter in KB: %lu\n",
                 static_cast<unsigned long>(arena.bufferSizeKb));
    FailMemoryFull(log, why);
}

// Logs a shorter block than writePoolFull, without file and line counts, and does not return. The
// SwapFullReport tests compare the log text exactly, so a change in wording, order or number
// format has to be made there too.
void RunLog::writeSwapFull(std::FILE* log, const ScanFigures& figures, uint64_t swapBytes,
                           int32_t bufferSizeKb, const char* why) {
    NumberText a;
    NumberText b;
    NoteLogFigure("word_count", figures.phraseCount);
    // These are the counters as the failing lookup left them. A phrase that needed a split is
    // already counted as distinct: with two stored and the third failing, the line says 3. A
    // phrase that would have opened a new tree is not.
    NoteLogFigure("distinct_words", figures.index.distinctCount);
    std::fprintf(log, "Word count: %s of them %s distinct\n",
                 FormatGrouped(figures.phraseCount, a, 10),
                 FormatGrouped(figures.index.distinctCount, b, 10));
    // The size is given in bytes and is slightly more than the parameter implies: 1023 KB is
    // 1,047,552 bytes, while the tests expect 1,047,566.
    NoteLogFigure("allocated_memory_bytes", swapBytes);
    std::fprintf(log, "Allocated memory: %s bytes\n", FormatGrouped(swapBytes, a, 10));
    NoteLogFigure("total_attempts", figures.index.attemptCount);
    std::fprintf(log, "Total Attempts to Find/Put WORDs into B-trees order 3: %s\n",
                 FormatGrouped(figures.index.attemptCount, a, 10));
    NoteLogFigure("used_buffer_size_kb", static_cast<uint64_t>(bufferSizeKb));
    // Printed without grouping, so 1023 appears as 1023 here but as 1,023 in writeExternalReport.
    std::fprintf(log, "Used value for third parameter in KB: %lu\n",
                 static_cast<unsigned long>(bufferSizeKb));
    FailMemoryFull(log, why);
}

}  // namespace grav
