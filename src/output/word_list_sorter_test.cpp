#include "output/word_list_sorter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "output/forest_fixture.h"
#include "output/sorted_runs.h"
#include "report/run_log.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"

namespace grav {
namespace {

using testsupport::ChildResult;
using testsupport::CrLfLines;
using testsupport::RunInChild;
using testsupport::ScratchDir;

constexpr SortMethod kAllMethods[] = {SortMethod::Insertion, SortMethod::InsertionX26,
                                      SortMethod::MultiKey, SortMethod::MultiKeyX26};

// A text block as the sorter keeps it: the lines as NUL-terminated entries, then the slack, and
// a table over them in line order.
class TestBlock {
  public:
    explicit TestBlock(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
            bytes_ += line + '\0';
        }
        bytes_.append(kBlockSlackBytes, '\0');
        for (const uint32_t offset : offsets_) keys_.push_back(SortKey(block() + offset));
    }
    const unsigned char* block() const {
        return reinterpret_cast<const unsigned char*>(bytes_.data());
    }
    EntryTable table() {
        EntryTable table;
        table.block = reinterpret_cast<unsigned char*>(bytes_.data());
        table.keys = keys_.data();
        table.offsets = offsets_.data();
        table.count = static_cast<int32_t>(offsets_.size());
        return table;
    }
    // The entries' lines in table order.
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        for (const uint32_t offset : offsets_)
            lines.emplace_back(reinterpret_cast<const char*>(block() + offset));
        return lines;
    }
    std::vector<uint32_t>& offsets() { return offsets_; }

  private:
    std::string bytes_;
    std::vector<uint64_t> keys_;
    std::vector<uint32_t> offsets_;
};

// Sorts `lines` with `method` through the entry table, the way the sorter sees a word list, and
// returns them in the order the sort left them.
std::vector<std::string> SortWith(SortMethod method, const std::vector<std::string>& lines) {
    TestBlock block(lines);
    ::testing::internal::CaptureStdout();
    SortEntries(method, block.table());
    ::testing::internal::GetCapturedStdout();
    return block.lines();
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

// Identical entries, ending inside the first window and beyond it, keep their table order under
// the insertion sorts.
TEST(WordListSorter, InsertionSortsKeepIdenticalEntriesInTheirOrder) {
    const std::string longer = "b_longer_than_a_window";
    const std::vector<std::string> lines = {"a_short", "a",   "a_short", "a",   "a_short",
                                            longer,    "b_a", longer,    "b_a", longer};
    for (const SortMethod method : {SortMethod::Insertion, SortMethod::InsertionX26}) {
        SCOPED_TRACE(static_cast<int>(method));
        TestBlock block(lines);
        const std::vector<uint32_t> before = block.offsets();
        ::testing::internal::CaptureStdout();
        SortEntries(method, block.table());
        ::testing::internal::GetCapturedStdout();
        // Line i of the block starts at before[i]: the sorted table names the lines in this order.
        std::vector<size_t> order;
        for (const uint32_t offset : block.offsets())
            order.push_back(static_cast<size_t>(std::find(before.begin(), before.end(), offset) -
                                                before.begin()));
        EXPECT_EQ(order, (std::vector<size_t>{1, 3, 0, 2, 4, 6, 8, 5, 7, 9}));
    }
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

// Which letter chooses which method is the driver's to read; each method has its own lines.
TEST(WordListSorter, EachMethodPrintsItsConsoleLines) {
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
        ::testing::internal::CaptureStdout();
        SortEntries(c.method, EntryTable{});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.text);
    }
}

// For distinct keys the median is returned; on ties x wins over y, z over the odd one out.
TEST(MedianOfThree, ReturnsTheMedianKeyAndResolvesTiesAsDocumented) {
    struct Case {
        const char* keys;  // the keys of x, y, z, one digit each
        int chosen;        // 0 = x, 1 = y, 2 = z
    };
    const Case cases[] = {
        {"123", 1}, {"132", 2}, {"213", 0}, {"231", 0}, {"312", 2}, {"321", 1},  // distinct
        {"112", 0}, {"110", 0}, {"111", 0},                                      // x equals y
        {"121", 2}, {"122", 2}, {"211", 2}, {"212", 2},  // z equals one of them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // Keys that differ only in their lowest byte, or only in their highest.
        for (const int shift : {0, 56}) {
            uint64_t keys[3];
            for (int i = 0; i < 3; ++i) keys[i] = static_cast<uint64_t>(c.keys[i] - '0') << shift;
            EXPECT_EQ(medianOfThree(keys, keys + 1, keys + 2), keys + c.chosen);
        }
    }
}

// The key of a window is its bytes up to the entry's NUL as a big-endian number, zeros after:
// bytes past the NUL (the LF and the next line in a block) never count, whatever they are.
TEST(SortKey, HoldsTheWindowUpToTheTerminatorBigEndian) {
    struct Case {
        std::string bytes;  // at least 8 bytes
        uint64_t key;
    };
    const Case cases[] = {
        {"abcdefgh", 0x6162636465666768u},
        {"abcdefghij", 0x6162636465666768u},
        {std::string("abc\0\nxyz", 8), 0x6162630000000000u},
        {std::string("\0\x01\x01\x01\x01\x01\x01\x01", 8), 0},
        {std::string("a\0\x01\xff\x80\x01\x00\x01", 8), 0x6100000000000000u},
        {std::string("\x80\xff\x01\x7f\x01\x01\x01\0", 8), 0x80ff017f01010100u},
        {std::string("abcdefg\0", 8), 0x6162636465666700u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const uint64_t key = SortKey(reinterpret_cast<const unsigned char*>(c.bytes.data()));
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(KeyEndsEntry(key), c.bytes.substr(0, 8).find('\0') != std::string::npos);
    }
}

struct ReadBackView {
    int64_t count;
    std::vector<std::string> entries;
    std::string output;
};

ReadBackView ReadBackFile(const std::string& path) {
    EntryTable table;
    ::testing::internal::CaptureStdout();
    ReadBackView view;
    view.count = WordListSorter::readBack(path.c_str(), table);
    view.output = ::testing::internal::GetCapturedStdout();
    for (int32_t i = 0; i < table.count; ++i) {
        const unsigned char* text = table.block + table.offsets[i];
        view.entries.emplace_back(reinterpret_cast<const char*>(text));
        // The key readBack leaves is the one of the entry's first window.
        EXPECT_EQ(table.keys[i], SortKey(text));
    }
    WordListSorter::release(table);
    return view;
}

TEST(WordListSorterReadBack, EveryLineBecomesOneEntryWithItsCrReplaced) {
    ScratchDir dir;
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
    ScratchDir dir;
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
    dir.write("mib.txt", CrLfLines(phrases));
    view = ReadBackFile(dir.pathOf("mib.txt"));
    EXPECT_EQ(view.count, 65536);
    EXPECT_EQ(
        view.output,
        "Allocated memory for words in MB: 2\nAllocated memory for pointers-to-words in MB: 1\n");
}

TEST(WordListSorterReadBack, ListThatCannotBeOpenedOrReadEndsWithStatusMinusOne) {
    ScratchDir dir;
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
    ScratchDir dir;
    // Entries shorter and longer than one copy, and one longer than the gather buffer.
    const std::string huge(3u << 19, 'h');
    const std::vector<std::string> lines = {
        "bb_x", "aa_y", "", std::string(31, 'c'), std::string(32, 'd'), std::string(33, 'e'), huge};
    TestBlock block(lines);
    std::reverse(block.offsets().begin(), block.offsets().end());
    const EntryTable table = block.table();
    const std::string expected = CrLfLines(std::vector<std::string>(lines.rbegin(), lines.rend()));
    // A new file, and files that held more or fewer bytes before: each ends up as the list.
    // On one thread and in pieces side by side.
    WorkTeam team(4);
    for (WorkTeam* writers : {static_cast<WorkTeam*>(nullptr), &team}) {
        for (const size_t oldBytes : {size_t{0}, expected.size() + 4097, expected.size() / 2}) {
            SCOPED_TRACE(oldBytes);
            if (oldBytes > 0) dir.write("out.txt", std::string(oldBytes, 'o'));
            WordListSorter::writeSorted(dir.pathOf("out.txt").c_str(), table, nullptr, writers);
            EXPECT_EQ(dir.read("out.txt"), expected);
        }
    }

    ChildResult result = RunInChild([&table] { WordListSorter::writeSorted("/dev/full", table); });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "Gravlinder: Can't write file /dev/full \n");

    const std::string missing = dir.pathOf("missing/out.txt");
    result = RunInChild([&] { WordListSorter::writeSorted(missing.c_str(), table); });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "Gravlinder: Can't create file " + missing + " \n");
}

// What reading back, sorting and rewriting make of a word list, written the plain way: a line
// ends at each LF of the file (or at the file's end), the byte before that end is the line's
// terminator, an entry runs from its line's start to the first NUL after it, and entries order as
// unsigned bytes; the letter passes sort the runs of a, b, ... z in turn and stop at the first
// entry that breaks that grouping.
std::string ReferenceRewrite(const std::string& file, SortMethod method) {
    std::string block = file + '\0';
    std::vector<size_t> starts;
    size_t start = 0;
    for (size_t at = 0; at < file.size(); ++at) {
        if (file[at] != '\n') continue;
        starts.push_back(start);
        if (at > 0) block[at - 1] = '\0';
        start = at + 1;
    }
    if (start < file.size()) {
        starts.push_back(start);
        block[file.size() - 1] = '\0';
    }
    // std::string orders its chars as unsigned bytes.
    std::vector<std::string> entries;
    for (const size_t at : starts) entries.emplace_back(block.c_str() + at);
    if (method == SortMethod::Insertion || method == SortMethod::MultiKey) {
        std::sort(entries.begin(), entries.end());
    } else {
        size_t p = 0;
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            size_t q = p;
            while (q < entries.size() && entries[q][0] == letter) ++q;
            std::sort(entries.begin() + static_cast<ptrdiff_t>(p),
                      entries.begin() + static_cast<ptrdiff_t>(q));
            p = q;
        }
    }
    return CrLfLines(entries);
}

struct ListCase {
    std::string name;
    std::string file;
};

// Lines this system never writes (no CR, empty, unterminated, bytes of 0x80 and more, NULs),
// windows that tie, and lists as the flush writes them.
std::vector<ListCase> AnyLists() {
    std::mt19937 random(11);
    std::vector<ListCase> cases = {
        {"lines without CR", "the_cat\nab_cd\nzz\nq\n"},
        {"empty lines at the start, inside, in a row and at the end",
         "\nbb_x\r\n\r\n\naa_y\r\n\n\ncc_z\r\n\n"},
        {"only line feeds", "\n\n\n"},
        {"one CR LF", "\r\n"},
        {"one byte", "x"},
        {"last line without LF", "bb_x\r\naa_y"},
        {"bytes of 0x80 and more", "a\xe9z\r\na\x80\r\naz\r\n\xff\xfe\r\na\xe9\r\n"},
        {"NULs inside lines", std::string("ab\0zz\r\naa\r\nab\0aa\r\n\0\r\nab\r\n", 22)},
        {"out of letter order", "bb\r\nba\r\naa\r\ncc\r\nab\r\n"},
        {"first byte no letter", "ab\r\naa\r\n_x\r\nbb\r\nba\r\n"},
    };
    // Entries tying over one, two and three windows, ending on and next to window edges, and
    // lines longer than one SIMD copy.
    std::string windows;
    const std::string shared = "abcdefgh_bcdefghi_cdefghij_defghijk_";
    for (size_t length = 0; length <= shared.size(); ++length)
        for (const char tail : {'a', '_', 'z'})
            windows += "q" + shared.substr(0, length) + tail + "\r\n" + "q" +
                       shared.substr(0, length) + "\r\n";
    cases.push_back({"ties over whole windows", windows});
    // Many duplicates: equal groups that end inside a window.
    std::string duplicates;
    for (int i = 0; i < 60; ++i) duplicates += i % 3 ? "m_same\r\n" : "m_same_but_longer\r\n";
    cases.push_back({"duplicates", duplicates});
    // Random bytes from a small alphabet with NULs, CRs, LFs and high bytes: every path at once.
    const char alphabet[] = {'a', 'b', '_', '\xe9', '\0', '\r', '\n', 'a', 'b', 'z'};
    std::string noise;
    for (int i = 0; i < 30000; ++i) noise += alphabet[random() % sizeof alphabet];
    cases.push_back({"random bytes", noise});
    // Lines grouped by first letter with long shared starts, as the passes expect them.
    std::vector<std::string> grouped;
    for (int i = 0; i < 10000; ++i) {
        std::string line(1, static_cast<char>('a' + i % 26));
        line += std::string(static_cast<size_t>(random() % 20), 'x');
        for (size_t n = random() % 24; n > 0; --n) line += "ab_\xe9"[random() % 4];
        grouped.push_back(line);
    }
    std::stable_sort(grouped.begin(), grouped.end(),
                     [](const std::string& x, const std::string& y) { return x[0] < y[0]; });
    cases.push_back({"grouped by first letter", CrLfLines(grouped)});
    return cases;
}

// Each method rewrites any list exactly as the plain reading above does.
TEST(WordListSorterRewrite, EveryMethodMatchesThePlainReadingOfAnyList) {
    ScratchDir dir;
    for (const ListCase& c : AnyLists()) {
        SCOPED_TRACE(c.name);
        dir.write("list.txt", c.file);
        for (const SortMethod method : kAllMethods) {
            SCOPED_TRACE(static_cast<int>(method));
            EntryTable table;
            ::testing::internal::CaptureStdout();
            ASSERT_GE(WordListSorter::readBack(dir.pathOf("list.txt").c_str(), table), 0);
            SortEntries(method, table);
            ::testing::internal::GetCapturedStdout();
            WordListSorter::writeSorted(dir.pathOf("sorted.txt").c_str(), table);
            WordListSorter::release(table);
            EXPECT_EQ(dir.read("sorted.txt"), ReferenceRewrite(c.file, method));
        }
    }
}

// The whole sort step in a child working in `dir`: read back, sort, rewrite, time, log, exit.
// The staging file gets the bytes of "out.txt" unless `stage` fills it (given its stream).
ChildResult RunSorter(const ScratchDir& dir, SortMethod method, int64_t flushEnd,
                      const std::function<void(std::FILE*)>& stage = {},
                      MemoryProbe probe = nullptr, uint64_t pieceBytes = 0) {
    testsupport::ChildStreams streams;
    streams.captureErrors = true;
    return RunInChild(
        [&] {
            if (chdir(dir.pathOf("").c_str()) != 0) std::exit(99);
            static RunState run;
            static OutFile list("out.txt");
            if (stage) {
                stage(list.create());
                list.closeStream();
            } else {
                testing::StageList(list, dir.read("out.txt"));
            }
            WordListSorter::setMemoryProbe(probe);
            SetSortPieceBytes(pieceBytes);
            RunLog::appendSortTime(run, WordListSorter::run(list, flushEnd, method));
            std::exit(0);
        },
        streams);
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
        ScratchDir dir;
        dir.write("out.txt",
                  CrLfLines({"then_the_dogs_ran", "the_cats_and_dogs", "the_cat_sat_on"}));
        const ChildResult result = RunSorter(dir, SortMethod::MultiKey, c.flushEnd);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(dir.read("out.txt"),
                  CrLfLines({"the_cat_sat_on", "the_cats_and_dogs", "then_the_dogs_ran"}));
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
                      line);
    }
}

// Short of room for the text block or the entry table, the insertion sorts leave the list
// unsorted as when the memory is refused, and stderr tells how much was missing.
TEST(WordListSorterRun, ListBeyondTheMemoryLeftStaysUnsorted) {
    // Short lines, so that the table outgrows the block: the block takes the list's 50 bytes, one
    // NUL and the slack; the table 11 slots of 12 bytes.
    const std::string unsorted =
        CrLfLines({"q_a", "p_b", "o_c", "n_d", "m_e", "l_f", "k_g", "j_h", "i_i", "h_j"});
    static constexpr uint64_t kBlockBytes = 50 + 1 + kBlockSlackBytes;
    struct Case {
        const char* what;
        MemoryProbe probe;
        const char* output;
    };
    const Case cases[] = {
        {"no room for the block", [] { return uint64_t{kBlockBytes - 1}; },
         "Gravlinder: Input file too large, wordlist remains unsorted!\n"},
        {"no room for the table", [] { return uint64_t{kBlockBytes}; },
         "Allocated memory for words in MB: 1\n"
         "Gravlinder: Needed memory allocation denied!\n\n"
         "Gravlinder: Input file too large, wordlist remains unsorted!\n"},
    };
    for (const Case& c : cases) {
        for (const SortMethod method : {SortMethod::Insertion, SortMethod::InsertionX26}) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(static_cast<int>(method));
            ScratchDir dir;
            dir.write("out.txt", unsorted);
            const ChildResult result = RunSorter(dir, method, 0, {}, c.probe);
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_EQ(result.output, c.output);
            EXPECT_EQ(result.errors, "gravlinder: memory limit: 0 MB left, 1 MB more needed\n");
            EXPECT_EQ(dir.read("out.txt"), unsorted);
            EXPECT_EQ(dir.list(), std::vector<std::string>{"out.txt"});
        }
    }
}

// Short of room, the quick sorts sort in pieces on disk: the same list, console and log as in
// memory, for any list and pieces from one byte (each then takes one line that is not empty) up,
// and nothing left beside OutFile.
TEST(WordListSorterRun, QuickSortsShortOfRoomSortInPiecesLikeInMemory) {
    // Room for neither the block nor the table of any of the lists.
    const MemoryProbe tight = [] { return uint64_t{40}; };
    // The report ended in the future: the sort time is 1 second in every run.
    const int64_t flushEnd = static_cast<int64_t>(std::time(nullptr)) + 100000;
    for (const ListCase& c : AnyLists()) {
        SCOPED_TRACE(c.name);
        for (const SortMethod method : {SortMethod::MultiKey, SortMethod::MultiKeyX26}) {
            SCOPED_TRACE(static_cast<int>(method));
            ScratchDir whole;
            whole.write("out.txt", c.file);
            const ChildResult inMemory = RunSorter(whole, method, flushEnd);
            ASSERT_EQ(inMemory.exitCode, 0);
            ASSERT_EQ(whole.read("out.txt"), ReferenceRewrite(c.file, method));
            for (const uint64_t pieceBytes :
                 {uint64_t{1}, uint64_t{7}, uint64_t{100}, uint64_t{4096}, uint64_t{0}}) {
                SCOPED_TRACE(pieceBytes);
                ScratchDir dir;
                dir.write("out.txt", c.file);
                const ChildResult pieces = RunSorter(dir, method, flushEnd, {}, tight, pieceBytes);
                EXPECT_EQ(pieces.exitCode, 0);
                EXPECT_EQ(pieces.output, inMemory.output);
                EXPECT_EQ(pieces.errors, "");
                EXPECT_EQ(dir.read("out.txt"), whole.read("out.txt"));
                EXPECT_EQ(dir.read("Gravlinder.LOG"), whole.read("Gravlinder.LOG"));
                EXPECT_EQ(dir.list(), (std::vector<std::string>{"Gravlinder.LOG", "out.txt"}));
            }
        }
    }
}

// The temporary file of the pieces cannot be written (the file size limit is below the list's
// size): the write message for OutFile, the reason for the temporary file, exit code 1, and the
// unsorted list becomes OutFile, with nothing left beside it.
TEST(WordListSorterRun, PiecesThatCannotBeWrittenLeaveTheUnsortedList) {
    std::vector<std::string> phrases;
    for (int i = 0; i < 2000; ++i)
        phrases.push_back(std::string(1, "zyx"[i % 3]) + "_phrase_" +
                          std::to_string(7919 * i % 2000));
    const std::string unsorted = CrLfLines(phrases);
    ScratchDir dir;
    dir.write("out.txt", unsorted);
    const ChildResult result = RunSorter(
        dir, SortMethod::MultiKey, 0,
        [&unsorted](std::FILE* staged) {
            // Staged in full first, then the limit: writes of the temporary file pass it.
            if (std::fwrite(unsorted.data(), 1, unsorted.size(), staged) != unsorted.size() ||
                std::fflush(staged) != 0)
                std::exit(97);
            const struct rlimit limit = {unsorted.size() / 2, unsorted.size() / 2};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::exit(98);
            signal(SIGXFSZ, SIG_IGN);
        },
        [] { return uint64_t{40}; }, 4096);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output,
              "Allocated memory for words in MB: 1\nGravlinder: Can't write file out.txt \n");
    EXPECT_TRUE(result.errors.starts_with("gravlinder: " + dir.pathOf("") + ".gravlinder-sort.") ||
                result.errors.starts_with("gravlinder: .gravlinder-sort."))
        << result.errors;
    EXPECT_TRUE(result.errors.ends_with(": File too large\n")) << result.errors;
    EXPECT_EQ(dir.read("out.txt"), unsorted);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"out.txt"});
}

}  // namespace
}  // namespace grav
