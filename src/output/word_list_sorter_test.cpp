#include "output/word_list_sorter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "output/forest_fixture.h"

namespace grav {
namespace {

using testing::ChildResult;
using testing::CrLf;
using testing::RunInChild;
using testing::TempDir;

constexpr SortMethod kAllMethods[] = {SortMethod::Insertion, SortMethod::InsertionX26,
                                      SortMethod::MultiKey, SortMethod::MultiKeyX26};

// Sorts `lines` with `method` through the entry table, the way the sorter sees a word list, and
// returns them in the order the sort left them.
std::vector<std::string> SortWith(SortMethod method, const std::vector<std::string>& lines) {
    std::string block;
    for (const std::string& line : lines) block += line + '\0';
    std::vector<SortEntry> entries;
    for (size_t at = 0; at < block.size(); at = block.find('\0', at) + 1)
        entries.push_back(reinterpret_cast<SortEntry>(block.data() + at));
    const int32_t count = static_cast<int32_t>(entries.size());
    ::testing::internal::CaptureStdout();
    SortEntries(method, entries.data(), count);
    ::testing::internal::GetCapturedStdout();
    std::vector<std::string> sorted;
    for (SortEntry entry : entries) sorted.emplace_back(reinterpret_cast<const char*>(entry));
    return sorted;
}

std::string RandomPhrase(std::mt19937& random, char first, const char* alphabet,
                         uint32_t alphabetSize) {
    std::string phrase(1, first);
    const size_t length = 12 + random() % 20;
    while (phrase.size() < length) phrase += alphabet[random() % alphabetSize];
    return phrase;
}

// A list grouped by first letter a..z, in random order within each letter, as the flush leaves it.
std::vector<std::string> GroupedList(std::vector<std::string> phrases, uint32_t seed) {
    std::sort(phrases.begin(), phrases.end());
    phrases.erase(std::unique(phrases.begin(), phrases.end()), phrases.end());
    std::mt19937 random(seed);
    for (auto begin = phrases.begin(); begin != phrases.end();) {
        auto end = std::find_if(begin, phrases.end(),
                                [&](const std::string& p) { return p[0] != (*begin)[0]; });
        std::shuffle(begin, end, random);
        begin = end;
    }
    return phrases;
}

TEST(WordListSorter, AllFourMethodsGiveTheSameUnsignedByteOrder) {
    std::mt19937 random(7);
    struct Case {
        const char* name;
        std::vector<std::string> phrases;
    };
    std::vector<Case> cases = {
        {"prefixes and underscore against letters",
         {"then_the_dogs_ran", "the_cats_and_dogs", "the_cat_sat_on", "the_cat_sat_onto",
          "the_cat_sat_on_a", "thea_cat_sat_on", "the__cat_sat_on"}},
        {"too short to partition", {"b_c_d_e_f_g_h", "a_b_c_d_e_f_g", "z_y_x_w_v_u_t"}},
        {"one line", {"only_one_line_here"}},
        {"empty", {}},
    };
    // Share only their first letter, with many byte values at depth 1.
    Case sharing{"sharing first letters only", {}};
    for (int i = 0; i < 400; ++i)
        sharing.phrases.push_back(RandomPhrase(random, static_cast<char>('a' + i % 3),
                                               "abcdefghijklmnopqrstuvwxyz_", 27));
    cases.push_back(sharing);
    // Long common prefixes over a small alphabet: deep equal groups, the median of nine, and
    // ranges of every size around 20 and 30.
    Case deep{"long shared prefixes", {}};
    for (int i = 0; i < 3000; ++i) {
        const char first = static_cast<char>('a' + i % 26);
        deep.phrases.push_back(
            std::string(1, first) + "_the_same_" +
            RandomPhrase(random, 'q', "ab_", 3).substr(0, 1 + static_cast<size_t>(i % 15)));
    }
    cases.push_back(deep);
    for (const uint32_t size : {19u, 20u, 21u, 30u, 31u, 32u}) {
        Case around{"sizes around the insertion and median-of-nine limits", {}};
        for (uint32_t i = 0; i < size; ++i)
            around.phrases.push_back(RandomPhrase(random, 'm', "mn_", 3));
        cases.push_back(around);
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected = c.phrases;
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        const std::vector<std::string> grouped = GroupedList(c.phrases, 99);
        for (const SortMethod method : kAllMethods) {
            SCOPED_TRACE(static_cast<int>(method));
            EXPECT_EQ(SortWith(method, grouped), expected);
        }
    }
}

// 'the_cat_sat_on' before 'the_cats_and_dogs' and 'then_the_dogs_ran': a prefix first, "_" before
// letters; and bytes compare unsigned.
TEST(WordListSorter, PrefixesAndUnderscoreSortFirst) {
    const std::vector<std::string> expected = {"the_cat_sat_on", "the_cats_and_dogs",
                                               "then_the_dogs_ran"};
    for (const SortMethod method : kAllMethods) {
        EXPECT_EQ(SortWith(method, {"then_the_dogs_ran", "the_cats_and_dogs", "the_cat_sat_on"}),
                  expected);
    }
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(i % 2 ? "a\xe9" + std::to_string(i) : "az" + std::to_string(i));
    std::vector<std::string> sorted = many;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& x, const std::string& y) {
        return std::lexicographical_compare(
            x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
                return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
            });
    });
    EXPECT_EQ(SortWith(SortMethod::MultiKey, many), sorted);
    EXPECT_EQ(SortWith(SortMethod::Insertion, many), sorted);
}

// Identical entries end in one equal group at their terminator and are left alone there.
TEST(WordListSorter, MultiKeyQuicksortHandlesRepeatedEntries) {
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i)
        lines.push_back(i % 3 == 0
                            ? "same_same_same"
                            : "same_same_sam" + std::string(1, static_cast<char>('a' + i % 7)));
    std::vector<std::string> expected = lines;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortWith(SortMethod::MultiKey, lines), expected);
}

// The passes move forward only: an entry of an earlier letter after a later one ends the sorting.
TEST(WordListSorter, LetterPassesSortOnlyTheLeadingRunGroupedByLetter) {
    const std::vector<std::string> lines = {"bb_2", "bb_1", "aa_2", "aa_1", "cc_2", "cc_1"};
    const std::vector<std::string> expected = {"bb_1", "bb_2", "aa_2", "aa_1", "cc_2", "cc_1"};
    EXPECT_EQ(SortWith(SortMethod::InsertionX26, lines), expected);
    EXPECT_EQ(SortWith(SortMethod::MultiKeyX26, lines), expected);
    // A first byte that is no letter stops the passes where it stands.
    EXPECT_EQ(SortWith(SortMethod::MultiKeyX26, {"a_2", "a_1", "_x", "b_2", "b_1"}),
              (std::vector<std::string>{"a_1", "a_2", "_x", "b_2", "b_1"}));
}

TEST(WordListSorter, SortLetterChoosesTheMethodAndItsConsoleLines) {
    struct Case {
        char letter;
        SortMethod method;
    };
    const Case cases[] = {{'A', SortMethod::Insertion},    {'a', SortMethod::Insertion},
                          {'B', SortMethod::InsertionX26}, {'b', SortMethod::InsertionX26},
                          {'C', SortMethod::MultiKey},     {'c', SortMethod::MultiKey},
                          {'D', SortMethod::MultiKeyX26},  {'d', SortMethod::MultiKeyX26},
                          {'x', SortMethod::MultiKeyX26},  {'\0', SortMethod::MultiKeyX26},
                          {'5', SortMethod::MultiKeyX26},  {'Y', SortMethod::MultiKeyX26}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        EXPECT_EQ(ChooseSortMethod(c.letter), c.method);
    }

    std::string passes;
    for (int k = 1; k <= 26; ++k)
        passes += "Sort pass " + std::string(k < 10 ? "0" : "") + std::to_string(k) + "/26 ...\r";
    struct Console {
        SortMethod method;
        std::string text;
    };
    const Console consoles[] = {
        {SortMethod::Insertion, "Sorting(with 'InsertionSort') ..."},
        {SortMethod::InsertionX26, "Sorting(with 'InsertionX26Sort') ...\n" + passes},
        {SortMethod::MultiKey,
         "Sorting(with 'MultiKeyQuickSortSort' by J. Bentley and R. Sedgewick) ..."},
        {SortMethod::MultiKeyX26,
         "Sorting(with 'MultiKeyQuickSortX26Sort' by J. Bentley and R. Sedgewick) ...\n" + passes},
    };
    for (const Console& c : consoles) {
        SortEntry none[1] = {nullptr};
        ::testing::internal::CaptureStdout();
        SortEntries(c.method, none, 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.text);
    }
}

// For distinct bytes the median is returned; on ties x wins over y, z over the odd one out.
TEST(MedianOfThree, ReturnsTheMedianByteAndResolvesTiesAsDocumented) {
    struct Case {
        const char* bytes;  // the key bytes of x, y, z at depth 1
        int chosen;         // 0 = x, 1 = y, 2 = z
    };
    const Case cases[] = {
        {"123", 1}, {"132", 2}, {"213", 0}, {"231", 0}, {"312", 2}, {"321", 1},  // distinct
        {"112", 0}, {"110", 0}, {"111", 0},                                      // x equals y
        {"121", 2}, {"122", 2}, {"211", 2}, {"212", 2},  // z equals one of them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string x = std::string("_") + c.bytes[0];
        std::string y = std::string("_") + c.bytes[1];
        std::string z = std::string("_") + c.bytes[2];
        SortEntry entries[3] = {reinterpret_cast<SortEntry>(x.c_str()),
                                reinterpret_cast<SortEntry>(y.c_str()),
                                reinterpret_cast<SortEntry>(z.c_str())};
        EXPECT_EQ(medianOfThree(entries, entries + 1, entries + 2, 1), entries + c.chosen);
    }
}

struct ReadBackView {
    int32_t count;
    std::vector<std::string> entries;
    std::string output;
};

ReadBackView ReadBackFile(const std::string& path) {
    EntryTable table;
    ::testing::internal::CaptureStdout();
    ReadBackView view;
    view.count = WordListSorter::readBack(path.c_str(), table);
    view.output = ::testing::internal::GetCapturedStdout();
    for (int32_t i = 0; i < table.count; ++i)
        view.entries.emplace_back(reinterpret_cast<const char*>(table.entries[i]));
    std::free(table.block);
    std::free(table.entries);
    return view;
}

TEST(WordListSorterReadBack, EveryLineBecomesOneEntryWithItsCrReplaced) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"empty list", "", {}},
        {"one line", "the_cat_sat_on\r\n", {"the_cat_sat_on"}},
        {"three lines",
         "bbb_ccc_ddd_eee\r\naaa_bbb_ccc_ddd\r\nzzz_yyy_xxx_www\r\n",
         {"bbb_ccc_ddd_eee", "aaa_bbb_ccc_ddd", "zzz_yyy_xxx_www"}},
        {"last line without a line end: its last byte counts as the CR",
         "aaa_bbb_ccc_ddd\r\nbbb_ccc_ddd_eeeX",
         {"aaa_bbb_ccc_ddd", "bbb_ccc_ddd_eee"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("list.txt", c.bytes);
        const ReadBackView view = ReadBackFile(dir.pathOf("list.txt"));
        EXPECT_EQ(view.count, static_cast<int32_t>(c.entries.size()));
        EXPECT_EQ(view.entries, c.entries);
        EXPECT_EQ(
            view.output,
            "Allocated memory for words in MB: 1\nAllocated memory for pointers-to-words in MB: 1\n");
    }
}

// The memory lines: size div 1 MiB plus one, and 4 bytes per entry div 1 MiB plus one.
TEST(WordListSorterReadBack, MemoryLinesCountWholeMebibytesPlusOne) {
    TempDir dir;
    // 262,144 lines of 2 bytes: 524,288 bytes (1 MB) and 1,048,576 bytes of entries (2 MB).
    std::string emptyLines;
    for (int i = 0; i < 262144; ++i) emptyLines += "\r\n";
    dir.write("short.txt", emptyLines);
    ReadBackView view = ReadBackFile(dir.pathOf("short.txt"));
    EXPECT_EQ(view.count, 262144);
    EXPECT_EQ(
        view.output,
        "Allocated memory for words in MB: 1\nAllocated memory for pointers-to-words in MB: 2\n");
    // 1,048,576 bytes in 65,536 lines: 2 MB of words, 1 MB of entries.
    std::vector<std::string> phrases(65536, "abcdefghijklmn");
    dir.write("mib.txt", CrLf(phrases));
    view = ReadBackFile(dir.pathOf("mib.txt"));
    EXPECT_EQ(view.count, 65536);
    EXPECT_EQ(
        view.output,
        "Allocated memory for words in MB: 2\nAllocated memory for pointers-to-words in MB: 1\n");
}

// Sparse files: 2^31 bytes and more are refused without a word, whatever their low 32 bits say.
TEST(WordListSorterReadBack, ListOf2To31BytesOrMoreIsRefusedQuietly) {
    TempDir dir;
    for (const uint64_t size : {uint64_t{1} << 31, (uint64_t{1} << 32) + 10}) {
        SCOPED_TRACE(size);
        const std::string path = dir.pathOf("sparse.txt");
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
        const ReadBackView view = ReadBackFile(path);
        EXPECT_EQ(view.count, -1);
        EXPECT_EQ(view.output, "");
    }
}

TEST(WordListSorterReadBack, ListThatCannotBeOpenedOrReadEndsWithStatusMinusOne) {
    TempDir dir;
    const std::string missing = dir.pathOf("missing.txt");
    ChildResult result = RunInChild([&missing] {
        EntryTable table;
        WordListSorter::readBack(missing.c_str(), table);
    });
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.output, "Gravlinder: Can't open file " + missing + " \n");

    // A sysfs attribute claims 4,096 bytes and delivers a few.
    const char* shortFile = "/sys/devices/system/cpu/online";
    if (access(shortFile, R_OK) != 0) GTEST_SKIP() << shortFile << " is not readable here";
    result = RunInChild([shortFile] {
        EntryTable table;
        WordListSorter::readBack(shortFile, table);
    });
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.output,
              std::string("Allocated memory for words in MB: 1\nGravlinder: Can't read file ") +
                  shortFile + " \n");
}

TEST(WordListSorterWriteSorted, WritesEntriesInTableOrderWithCrLf) {
    TempDir dir;
    std::string block = std::string("bb_x") + '\0' + "aa_y" + '\0';
    SortEntry entries[2] = {reinterpret_cast<SortEntry>(block.data() + 5),
                            reinterpret_cast<SortEntry>(block.data())};
    EntryTable table;
    table.entries = entries;
    table.count = 2;
    WordListSorter::writeSorted(dir.pathOf("out.txt").c_str(), table);
    EXPECT_EQ(dir.read("out.txt"), "aa_y\r\nbb_x\r\n");

    ChildResult result = RunInChild([&table] { WordListSorter::writeSorted("/dev/full", table); });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "Gravlinder: Can't write file /dev/full \n");

    const std::string missing = dir.pathOf("missing/out.txt");
    result = RunInChild([&] { WordListSorter::writeSorted(missing.c_str(), table); });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "Gravlinder: Can't create file " + missing + " \n");
}

std::FILE* OpenTestLog() { return std::fopen("Gravlinder.LOG", "a+"); }

// The whole sort step in a child working in `dir`: read back, sort, rewrite, time, log, exit.
ChildResult RunSorter(const TempDir& dir, char sortLetter, int64_t flushEnd) {
    return RunInChild([&dir, sortLetter, flushEnd] {
        if (chdir(dir.pathOf("").c_str()) != 0) std::exit(99);
        static RunState run;
        run.outFilePath = "out.txt";
        run.sortLetter = sortLetter;
        run.flushEnd = flushEnd;
        WordListSorter::run(run, &OpenTestLog);
    });
}

TEST(WordListSorterRun, SortsRewritesAndLogsATimeOfAtLeastOneSecond) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const struct {
        const char* name;
        int64_t flushEnd;
        int least;
        int most;
    } cases[] = {
        {"report began after the clock", now + 5000, 1, 1},
        {"fifty seconds", now - 50, 50, 80},  // generous: a loaded machine may be slow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("out.txt", CrLf({"then_the_dogs_ran", "the_cats_and_dogs", "the_cat_sat_on"}));
        const ChildResult result = RunSorter(dir, 'c', c.flushEnd);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(dir.read("out.txt"),
                  CrLf({"the_cat_sat_on", "the_cats_and_dogs", "then_the_dogs_ran"}));
        int seconds = -1;
        const std::string log = dir.read("Gravlinder.LOG");
        ASSERT_EQ(
            std::sscanf(log.c_str(), "Time for sorting unsorted wordlist: %d second(s)", &seconds),
            1)
            << log;
        EXPECT_GE(seconds, c.least);
        EXPECT_LE(seconds, c.most);
        const std::string line =
            "Time for sorting unsorted wordlist: " + std::to_string(seconds) + " second(s)\n";
        EXPECT_EQ(log, line + "\n");
        EXPECT_EQ(result.output,
                  "Allocated memory for words in MB: 1\n"
                  "Allocated memory for pointers-to-words in MB: 1\n"
                  "Sorting(with 'MultiKeyQuickSortSort' by J. Bentley and R. Sedgewick) ...\n"
                  "Flushing sorted words ...\n" +
                      line + "Gravlinder: Done.\n");
    }
}

TEST(WordListSorterRun, ListTooLargeStaysUnsortedWithExitCode1) {
    TempDir dir;
    const int fd = open(dir.pathOf("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 31), 0);
    close(fd);
    const ChildResult result = RunSorter(dir, 'd', 0);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "Gravlinder: Input file too large, wordlist remains unsorted!\n");
    struct stat info;
    ASSERT_EQ(stat(dir.pathOf("out.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, off_t{1} << 31);
    EXPECT_EQ(dir.read("Gravlinder.LOG"), "");
}

}  // namespace
}  // namespace grav
