// The table of log figures against the log itself: each record is written in a child, as a run
// writes it, and every figure its lines show must be in the table, whole where the line cuts it.
#include "report/log_figures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "output/forest_fixture.h"
#include "report/run_log.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"

namespace grav {
namespace {

using testing::ForestFixture;
using testsupport::RunInChild;
using testsupport::ScratchDir;
using testsupport::SplitLines;

constexpr uint64_t k2To32 = uint64_t{1} << 32;

// What a record written in a child left: its exit code, the log, and the table of figures as it
// stood when the child ended.
struct Record {
    int exitCode = -1;
    std::string log;
    bool dumped = false;
    std::vector<std::pair<std::string, uint64_t>> figures;
    bool hasLengths = false;
    uint64_t usedKb[32] = {}, givenKb[32] = {}, percent[32] = {};
};

char gDumpPath[4096];

// Runs at the child's exit, so that reports which end the process are seen as well.
void DumpFigures() {
    std::FILE* out = std::fopen(gDumpPath, "w");
    if (out == nullptr) return;
    const LogFigureTable& table = LogFiguresOfRun();
    for (size_t i = 0; i < table.count; ++i)
        std::fprintf(out, "%s %llu\n", table.figures[i].key,
                     static_cast<unsigned long long>(table.figures[i].value));
    for (uint32_t length = 1; table.hasLengths && length <= 31; ++length)
        std::fprintf(out, "length %u %llu %llu %llu\n", length,
                     static_cast<unsigned long long>(table.usedKb[length]),
                     static_cast<unsigned long long>(table.givenKb[length]),
                     static_cast<unsigned long long>(table.percent[length]));
    std::fclose(out);
}

// Opens the log of `run` as the run does, writes the heading and then `write`'s lines, all in a
// child that starts with an empty table.
Record WriteInChild(RunState& run, const std::function<void()>& write) {
    ScratchDir dir;
    const std::string logPath = dir.pathOf("Gravlinder.LOG");
    const std::string dumpPath = dir.pathOf("figures.txt");
    Record record;
    record.exitCode = RunInChild([&] {
                          ClearLogFiguresForTest();
                          std::snprintf(gDumpPath, sizeof gDumpPath, "%s", dumpPath.c_str());
                          if (std::atexit(DumpFigures) != 0) std::_Exit(99);
                          run.logPath = logPath.c_str();
                          run.log = RunLog::open(run.logPath);
                          RunLog::writeHeading(run.log);
                          write();
                          std::exit(0);
                      }).exitCode;
    record.log = dir.read("Gravlinder.LOG");
    record.dumped = dir.exists("figures.txt");
    std::istringstream dump(dir.read("figures.txt"));
    std::string key;
    while (dump >> key) {
        if (key == "length") {
            uint32_t length = 0;
            dump >> length;
            if (length < 1 || length > 31) break;
            record.hasLengths = true;
            dump >> record.usedKb[length] >> record.givenKb[length] >> record.percent[length];
        } else {
            uint64_t value = 0;
            dump >> value;
            record.figures.emplace_back(key, value);
        }
    }
    return record;
}

// A figure as a line shows it: a run of digits and commas, whole or cut to its last digits.
struct Field {
    std::string text;
    bool cut;
};

// The fields of `line` at each '#' (a figure shown whole) and '~' (a figure cut short) of
// `pattern`, when everything else matches literally.
bool MatchFields(const std::string& line, const char* pattern, std::vector<Field>& fields) {
    fields.clear();
    size_t at = 0;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == '#' || *p == '~') {
            const size_t start = at;
            while (at < line.size() &&
                   (std::isdigit(static_cast<unsigned char>(line[at])) != 0 || line[at] == ','))
                ++at;
            if (at == start) return false;
            fields.push_back(Field{line.substr(start, at - start), *p == '~'});
        } else {
            if (at == line.size() || line[at] != *p) return false;
            ++at;
        }
    }
    return at == line.size();
}

std::string DigitsOf(const std::string& field) {
    std::string digits;
    for (const char c : field)
        if (c != ',') digits.push_back(c);
    return digits;
}

uint64_t ValueOf(const std::string& field) { return std::stoull(DigitsOf(field)); }

// Whether `shown` is what a field cut to its last digits shows of `full`.
bool ShowsLastDigitsOf(const std::string& shown, uint64_t full) {
    uint64_t modulus = 1;
    for (size_t i = 0; i < DigitsOf(shown).size(); ++i) modulus *= 10;
    return full % modulus == ValueOf(shown);
}

// Every log line with figures, and the key of each field in the order the line shows them.
struct FigureLine {
    const char* pattern;
    std::vector<const char*> keys;
};
const FigureLine kFigureLines[] = {
    {"Bytes per second performance: #B/s", {"bytes_per_second"}},
    {"Words per second performance: #W/s", {"words_per_second"}},
    {"Size of all TEXTual Files: #", {"size_of_all_textual_files"}},
    {"Word count: # of them # distinct", {"word_count", "distinct_words"}},
    {"Number Of Files: #", {"number_of_files"}},
    {"Number Of Lines: #", {"number_of_lines"}},
    {"Allocated memory in MB: #", {"allocated_memory_mb"}},
    {"Allocated memory: # bytes", {"allocated_memory_bytes"}},
    {"Number Of Trees(GREATER THE BETTER): #", {"number_of_trees"}},
    {"Forest population(Hash Function Quality regarding Collisions i.e. Hash Table Utilization): #%",
     {"forest_population_percent"}},
    {"Number Of Hash Collisions(Distinct WORDs - Number Of Trees): #", {"hash_collisions"}},
    {"Maximum Attempts to Find/Put a WORD into a Binary-Search-Tree: '#'", {"maximum_attempts"}},
    {"Total Attempts to Find/Put WORDs into Binary-Search-Trees: #", {"total_attempts"}},
    {"Total Attempts to Find/Put WORDs into B-trees order 3: #", {"total_attempts"}},
    {"Total Number of LEAFs in Binary-Search-Trees(GREATER THE BETTER): #", {"total_leaves"}},
    {"Perfectly-Balanced-Binary-Search-Tree for MaxNODEs = # must have PEAK = # = rounding down of integer (1+lb(#))",
     {"balanced_tree_nodes", "balanced_tree_peak", "balanced_tree_nodes"}},
    {"Binary-Search-Tree(1st out of #) with MaxNODEs = # has PEAK = # and LEAFs = #",
     {"largest_tree_ties", "largest_tree_nodes", "largest_tree_peak", "largest_tree_leaves"}},
    {"Binary-Search-Tree(1st out of #) with MaxPEAK = '#' has NODEs = # and LEAFs = #",
     {"tallest_tree_ties", "tallest_tree_peak", "tallest_tree_nodes", "tallest_tree_leaves"}},
    {"Binary-Search-Tree(1st out of #) with MaxLEAFs = # has NODEs = # and PEAK = #",
     {"leafiest_tree_ties", "leafiest_tree_leaves", "leafiest_tree_nodes", "leafiest_tree_peak"}},
    {"Above Binary-Search-Tree with MaxPEAK = # has NODEs = # and LEAFs = #",
     {"drawn_tree_peak", "drawn_tree_nodes", "drawn_tree_leaves"}},
    {"Total pseudo(including hash table) memory utilization: ~%",
     {"total_pseudo_memory_utilization_percent"}},
    {"Total real(wordlist's words VS allocated block) memory utilization: #/1000",
     {"total_real_memory_utilization_permille"}},
    {"Used value for third parameter in KB: #", {"used_buffer_size_kb"}},
    {"Use next time as third parameter: #-", {"advised_buffer_size_kb"}},
    {"Use next time as third parameter: #", {"advised_buffer_size_kb"}},
    {"Time for making unsorted wordlist: # second(s)", {"making_seconds"}},
    {"Time for sorting unsorted wordlist: # second(s)", {"sorting_seconds"}},
};
const char kLengthLine[] = "Words with length ~ occupy ~KB of ~KB given i.e. ~% utilization";

uint64_t UsedKbOf(const PoolArena& arena, uint32_t length) {
    return arena.highWater[length] / 1024 + 1;
}
uint64_t GivenKbOf(const PoolArena& arena, uint32_t length) {
    return arena.poolSize[length] / 1024 + 1;
}

// Every figure of every line of `record.log` is in the table with the value the line shows; a
// figure cut short has its full value there, worked out here from `arena` (the per-length lines
// and the pseudo utilization). A line matching no pattern must show no digit at all. The table
// holds no key the log does not show, in the order the log first shows them.
void ExpectEveryFigureInTable(const Record& record, const PoolArena* arena) {
    ASSERT_TRUE(record.dumped);
    std::vector<std::string> firstShown;
    uint32_t lengthLines = 0;
    std::vector<Field> fields;
    for (const std::string& line : SplitLines(record.log)) {
        SCOPED_TRACE(line);
        if (MatchFields(line, kLengthLine, fields)) {
            ASSERT_NE(arena, nullptr);
            ASSERT_TRUE(record.hasLengths);
            const uint32_t length = static_cast<uint32_t>(ValueOf(fields[0].text));
            ASSERT_EQ(length, ++lengthLines);
            const uint64_t used = UsedKbOf(*arena, length);
            const uint64_t given = GivenKbOf(*arena, length);
            EXPECT_EQ(record.usedKb[length], used);
            EXPECT_EQ(record.givenKb[length], given);
            EXPECT_EQ(record.percent[length],
                      arena->highWater[length] * 100 / arena->poolSize[length]);
            EXPECT_TRUE(ShowsLastDigitsOf(fields[1].text, record.usedKb[length]));
            EXPECT_TRUE(ShowsLastDigitsOf(fields[2].text, record.givenKb[length]));
            EXPECT_TRUE(ShowsLastDigitsOf(fields[3].text, record.percent[length]));
            continue;
        }
        const FigureLine* matched = nullptr;
        for (const FigureLine& figureLine : kFigureLines) {
            if (MatchFields(line, figureLine.pattern, fields)) {
                matched = &figureLine;
                break;
            }
        }
        if (matched == nullptr) {
            EXPECT_EQ(line.find_first_of("0123456789"), std::string::npos) << "a figure unkeyed";
            continue;
        }
        ASSERT_EQ(fields.size(), matched->keys.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            const std::string key = matched->keys[i];
            SCOPED_TRACE(key);
            const std::pair<std::string, uint64_t>* noted = nullptr;
            for (const auto& figure : record.figures)
                if (figure.first == key) noted = &figure;
            ASSERT_NE(noted, nullptr) << "not in the table";
            bool seen = false;
            for (const std::string& k : firstShown) seen = seen || k == key;
            if (!seen) firstShown.push_back(key);
            if (!fields[i].cut) {
                EXPECT_EQ(noted->second, ValueOf(fields[i].text));
                continue;
            }
            // The one cut field outside the per-length lines: the pseudo utilization.
            ASSERT_NE(arena, nullptr);
            uint64_t usedSum = 0;
            uint64_t givenSum = 0;
            for (uint32_t length = 1; length <= 31; ++length) {
                usedSum += UsedKbOf(*arena, length);
                givenSum += GivenKbOf(*arena, length);
            }
            EXPECT_EQ(noted->second, usedSum * 100 / givenSum);
            EXPECT_TRUE(ShowsLastDigitsOf(fields[i].text, noted->second));
        }
    }
    EXPECT_EQ(lengthLines, record.hasLengths ? 31u : 0u);
    std::vector<std::string> tableKeys;
    for (const auto& figure : record.figures) tableKeys.push_back(figure.first);
    EXPECT_EQ(tableKeys, firstShown);
}

// Counters past 2^32 and a seconds pair other than 1, so that no figure is a start value.
void FillLargeCounters(RunState& run) {
    run.totalBytes = 5 * k2To32 + 3;
    run.phraseCount = 3 * k2To32 + 1;
    run.fileCount = 4321;
    run.lineCount = 2 * k2To32 + 9;
    run.index.attemptCount = 16 * k2To32 + 5;
}
constexpr ReportSeconds kSeconds{7, 12};

// The whole record of a method X run: the drawing of the tallest tree, the run report and the
// sort time appended after it.
TEST(LogFigures, MethodXRecordHasEveryFigureOfItsLines) {
    ForestFixture f(TreeMethod::X);
    for (const char* key : {"dog_ran_to_bbb", "dog_ran_to_aaa", "dog_ran_to_ccc", "dog_ran_to_ddd"})
        f.insertBst(4321, key);
    for (const char* key : {"the_cat_sat_on", "the_cat_sat_in"}) f.insertBst(17, key);
    f.insertBst(8000, "a_bird_in_the_hand");
    ::testing::internal::CaptureStdout();
    f.flush();
    ::testing::internal::GetCapturedStdout();
    RunState& run = f.run();
    FillLargeCounters(run);
    run.index.distinctCount = 7;
    const Record record = WriteInChild(run, [&] {
        RunLog::writeTallestTree(run.log, run.forest, f.arena(), f.bstForest());
        RunLog::writeRunReport(run, TreeMethod::X, f.arena(), kSeconds);
        RunLog::appendSortTime(run, 3);
    });
    EXPECT_EQ(record.exitCode, 0);
    ExpectEveryFigureInTable(record, &f.arena());
    ASSERT_GE(record.figures.size(), 3u);
    EXPECT_EQ(record.figures[0].first, "drawn_tree_peak");  // the drawing comes first
    EXPECT_EQ(record.figures[0].second, 3u);
    EXPECT_EQ(record.figures.back().first, "sorting_seconds");
}

TEST(LogFigures, MethodYRecordHasEveryFigureOfItsLines) {
    ForestFixture f(TreeMethod::Y);
    RunState& run = f.run();
    FillLargeCounters(run);
    run.index.distinctCount = 5000000;
    run.forest.trees = 4259840;
    run.forest.phraseBytes = 100000000;
    f.arena().highWater[20] = 1000000;  // of 1,689,600 bytes
    const Record record =
        WriteInChild(run, [&] { RunLog::writeRunReport(run, TreeMethod::Y, f.arena(), kSeconds); });
    EXPECT_EQ(record.exitCode, 0);
    ExpectEveryFigureInTable(record, &f.arena());
}

TEST(LogFigures, MethodZRecordHasEveryFigureOfItsLines) {
    RunState run;
    const Record record = WriteInChild(run, [&] {
        RunLog::writeExternalReport(run.log, 4259840, 2000, 123456789012);
        RunLog::endRecord(run, true);
    });
    EXPECT_EQ(record.exitCode, 0);
    ExpectEveryFigureInTable(record, nullptr);
    EXPECT_FALSE(record.hasLengths);
}

TEST(LogFigures, SwapFullRecordHasEveryFigureOfItsLines) {
    RunState run;
    FillLargeCounters(run);
    run.index.distinctCount = k2To32 + 7;
    const Record record = WriteInChild(run, [&] {
        RunLog::writeSwapFull(run.log, FiguresOf(run, nullptr), 7 * k2To32 + 11, 1023);
    });
    EXPECT_EQ(record.exitCode, 1);
    ExpectEveryFigureInTable(record, nullptr);
}

// At BufferSize 100,000 a pool of length 18 is 165,161,290 bytes, 161,291 KB; 150,000,000 bytes
// used are 146,485 KB and 90%. The log keeps "1,291" and "6,485"; the table keeps them whole.
TEST(LogFigures, PoolFullRecordKeepsLengthFiguresPast99999KbWhole) {
    PoolArena arena;
    ASSERT_TRUE(arena.computeSizes(100000));
    for (uint32_t length = 1; length <= 31; ++length) arena.highWater[length] = 32772;
    arena.highWater[18] = 150000000;
    RunState run;
    run.inFilePath = "corpus.lst";
    FillLargeCounters(run);
    run.index.distinctCount = 2 * k2To32;
    const Record record = WriteInChild(run, [&] {
        RunLog::writePoolFull(run.log, TreeMethod::Y, FiguresOf(run, nullptr), arena);
    });
    EXPECT_EQ(record.exitCode, 1);
    ExpectEveryFigureInTable(record, &arena);
    EXPECT_EQ(record.usedKb[18], 146485u);
    EXPECT_EQ(record.givenKb[18], 161291u);
    EXPECT_EQ(record.percent[18], 90u);
    EXPECT_NE(record.log.find(
                  "Words with length 18 occupy 6,485KB of 1,291KB given i.e. 90% utilization\n"),
              std::string::npos)
        << record.log;
}

TEST(LogFigureTable, KeyNotedAgainKeepsItsPlaceAndAFullTableDropsNewKeys) {
    ClearLogFiguresForTest();
    NoteLogFigure("first", 1);
    NoteLogFigure("second", 2);
    const std::string again = "first";  // same text, another address
    NoteLogFigure(again.c_str(), 10);
    const LogFigureTable& table = LogFiguresOfRun();
    ASSERT_EQ(table.count, 2u);
    EXPECT_STREQ(table.figures[0].key, "first");
    EXPECT_EQ(table.figures[0].value, 10u);
    EXPECT_EQ(table.figures[1].value, 2u);

    std::vector<std::string> keys;
    for (size_t i = 0; i < kMostLogFigures; ++i) keys.push_back("key_" + std::to_string(i));
    for (const std::string& key : keys) NoteLogFigure(key.c_str(), 7);
    EXPECT_EQ(table.count, kMostLogFigures);
    EXPECT_STREQ(table.figures[kMostLogFigures - 1].key, "key_125");
    NoteLogFigure("second", 20);  // a key already there is still updated
    EXPECT_EQ(table.figures[1].value, 20u);

    EXPECT_FALSE(table.hasLengths);
    NoteLengthFigures(0, 1, 2, 3);
    NoteLengthFigures(32, 1, 2, 3);
    EXPECT_FALSE(table.hasLengths);
    NoteLengthFigures(31, 100000, 200000, 50);
    EXPECT_TRUE(table.hasLengths);
    EXPECT_EQ(table.usedKb[31], 100000u);
    EXPECT_EQ(table.givenKb[31], 200000u);
    EXPECT_EQ(table.percent[31], 50u);
    ClearLogFiguresForTest();
    EXPECT_EQ(table.count, 0u);
    EXPECT_FALSE(table.hasLengths);
}

}  // namespace
}  // namespace grav
