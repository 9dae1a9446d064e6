// report/run_report.cpp: RunLog's reports of a run (declared in report/run_log.h, their one home):
// the statistics block of methods X and Y appended to the log after the flush, method Z's closing
// lines, and the reports of a full pool or swap file.
#include <bit>
#include <cerrno>

#include "report/run_log.h"
#include "util/fatal.h"
#include "util/number_text.h"

namespace grav {

namespace {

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
    std::fprintf(log, "Maximum Attempts to Find/Put a WORD into a Binary-Search-Tree: '%s'\n",
                 FormatGrouped(tallest.height, a, 10));
    std::fprintf(log, "Total Attempts to Find/Put WORDs into Binary-Search-Trees: %s\n",
                 FormatGrouped(index.attemptCount, a, 10));
    std::fprintf(log, "Total Number of LEAFs in Binary-Search-Trees(GREATER THE BETTER): %s\n",
                 FormatGrouped(stats.totalLeaves, a, 10));
    // A perfectly balanced tree of n nodes has as many levels as n has binary digits.
    std::fprintf(
        log,
        "Perfectly-Balanced-Binary-Search-Tree for MaxNODEs = %s must have PEAK = %s = rounding down of integer (1+lb(%s))\n",
        FormatGrouped(largest.nodes, a, 10),
        FormatGrouped(static_cast<uint64_t>(std::bit_width(largest.nodes)), b, 10),
        FormatGrouped(largest.nodes, c, 10));
    std::fprintf(
        log, "Binary-Search-Tree(1st out of %s) with MaxNODEs = %s has PEAK = %s and LEAFs = %s\n",
        FormatGrouped(largest.ties, a, 10), FormatGrouped(largest.nodes, b, 10),
        FormatGrouped(largest.height, c, 10), FormatGrouped(largest.leaves, d, 10));
    std::fprintf(
        log,
        "Binary-Search-Tree(1st out of %s) with MaxPEAK = '%s' has NODEs = %s and LEAFs = %s\n",
        FormatGrouped(tallest.ties, a, 10), FormatGrouped(tallest.height, b, 10),
        FormatGrouped(tallest.nodes, c, 10), FormatGrouped(tallest.leaves, d, 10));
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
    std::fprintf(log, "Size of all TEXTual Files: %s\n", FormatGrouped(figures.totalBytes, a, 10));
    std::fprintf(log, "Word count: %s of them %s distinct\n",
                 FormatGrouped(figures.phraseCount, a, 10),
                 FormatGrouped(figures.index.distinctCount, b, 10));
    std::fprintf(log, "Number Of Files: %lu\n", static_cast<unsigned long>(figures.fileCount));
    std::fprintf(log, "Number Of Lines: %lu\n", static_cast<unsigned long>(figures.lineCount));
}

void WriteAttemptsLine(std::FILE* log, TreeMethod method, uint64_t attempts) {
    NumberText a;
    if (method == TreeMethod::X) {
        std::fprintf(log, "Total Attempts to Find/Put WORDs into Binary-Search-Trees: %s\n",
                     FormatGrouped(attempts, a, 10));
    } else {
        std::fprintf(log, "Total Attempts to Find/Put WORDs into B-trees order 3: %s\n",
                     FormatGrouped(attempts, a, 10));
    }
}

// The last log line and the console line of a full pool or swap file, then the end of the run.
[[noreturn]] void FailMemoryFull(std::FILE* log) {
    std::fputs("Gravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n\n",
               log);
    const bool written = RunLog::flushRecord(log);
    FailBecause(
        kExitFailure, "Gravlinder.LOG", written ? nullptr : LastReason(),
        "\nGravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n");
}

}  // namespace

ScanFigures FiguresOf(const RunState& run, const HandOverCounts* shown) {
    ScanFigures figures;
    figures.inFilePath = run.inFilePath;
    figures.totalBytes = shown != nullptr ? shown->totalBytes : run.totalBytes;
    figures.phraseCount = shown != nullptr ? shown->phraseCount : run.phraseCount;
    figures.fileCount = shown != nullptr ? shown->fileCount : run.fileCount;
    figures.lineCount = shown != nullptr ? shown->lineCount : run.lineCount;
    figures.index = run.index;
    return figures;
}

void RunLog::writeRunReport(RunState& run, TreeMethod method, const PoolArena& arena,
                            const ReportSeconds& seconds) {
    const uint64_t scanSeconds = seconds.scan;
    const ForestStats& stats = run.forest;
    std::FILE* log = run.log;
    NumberText a;
    std::fprintf(log, "Bytes per second performance: %sB/s\n",
                 FormatGrouped(run.totalBytes / scanSeconds, a, 10));
    std::fprintf(log, "Words per second performance: %sW/s\n",
                 FormatGrouped(run.phraseCount / scanSeconds, a, 10));
    WriteScanLines(log, FiguresOf(run, nullptr));
    const uint64_t allocatedMb = arena.allocatedMb();
    std::fprintf(log, "Allocated memory in MB: %lu\n", static_cast<unsigned long>(allocatedMb));
    std::fprintf(log, "Number Of Trees(GREATER THE BETTER): %lu\n",
                 static_cast<unsigned long>(stats.trees));
    // Every root slot the flush visits counts, the always empty pools of lengths 1..11 included.
    std::fprintf(
        log,
        "Forest population(Hash Function Quality regarding Collisions i.e. Hash Table Utilization): %lu%s\n",
        static_cast<unsigned long>(uint64_t{stats.trees} * 100 / kForestSlots), "%");
    std::fprintf(log, "Number Of Hash Collisions(Distinct WORDs - Number Of Trees): %lu\n",
                 static_cast<unsigned long>(run.index.distinctCount - stats.trees));
    if (method == TreeMethod::X) {
        WriteBstLines(log, run);
    } else {
        WriteAttemptsLine(log, method, run.index.attemptCount);
    }
    const LengthTableSums sums = writeLengthTable(log, arena);
    std::fprintf(log, "Total pseudo(including hash table) memory utilization: %s%s\n",
                 Last2(FormatGroupedFixed(sums.usedKb * 100 / sums.givenKb, a, 10)), "%");
    // Thousandths of the arena that the stored phrase bytes fill.
    const uint64_t realShare = stats.phraseBytes * 1000 / arena.arenaBytes;
    std::fprintf(log,
                 "Total real(wordlist's words VS allocated block) memory utilization: %s/1000\n",
                 UIntToText(realShare, a, 10, static_cast<int64_t>(realShare) < 0));
    std::fprintf(log, "Used value for third parameter in KB: %lu\n",
                 static_cast<unsigned long>(arena.bufferSizeKb));
    std::fprintf(log, "Use next time as third parameter: %lu-\n",
                 static_cast<unsigned long>(sums.advice));
    std::fprintf(log, "Time for making unsorted wordlist: %d second(s)\n",
                 static_cast<int>(seconds.making));
    endRecord(run, true);
}

void RunLog::writeExternalReport(std::FILE* log, uint32_t trees, int32_t bufferSizeKb,
                                 uint64_t swapNextFree) {
    NumberText text;
    std::fprintf(log, "Number Of Trees(GREATER THE BETTER): %s\n", FormatGrouped(trees, text, 10));
    std::fprintf(
        log, "Used value for third parameter in KB: %s\n",
        FormatGrouped(static_cast<uint64_t>(static_cast<int64_t>(bufferSizeKb)), text, 10));
    std::fprintf(log, "Use next time as third parameter: %s\n",
                 FormatGrouped((swapNextFree + 1) / 1024 + 1, text, 10));
}

void RunLog::writePoolFull(std::FILE* log, TreeMethod method, const ScanFigures& figures,
                           const PoolArena& arena) {
    WriteScanLines(log, figures);
    std::fprintf(log, "Allocated memory in MB: %lu\n",
                 static_cast<unsigned long>(arena.allocatedMb()));
    WriteAttemptsLine(log, method, figures.index.attemptCount);
    writeLengthTable(log, arena);
    std::fprintf(log, "Used value for third parameter in KB: %lu\n",
                 static_cast<unsigned long>(arena.bufferSizeKb));
    FailMemoryFull(log);
}

void RunLog::writeSwapFull(std::FILE* log, const ScanFigures& figures, uint64_t swapBytes,
                           int32_t bufferSizeKb) {
    NumberText a;
    NumberText b;
    std::fprintf(log, "Word count: %s of them %s distinct\n",
                 FormatGrouped(figures.phraseCount, a, 10),
                 FormatGrouped(figures.index.distinctCount, b, 10));
    std::fprintf(log, "Allocated memory: %s bytes\n", FormatGrouped(swapBytes, a, 10));
    std::fprintf(log, "Total Attempts to Find/Put WORDs into B-trees order 3: %s\n",
                 FormatGrouped(figures.index.attemptCount, a, 10));
    std::fprintf(log, "Used value for third parameter in KB: %lu\n",
                 static_cast<unsigned long>(bufferSizeKb));
    FailMemoryFull(log);
}

}  // namespace grav
