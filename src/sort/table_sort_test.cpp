#include "sort/table_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sort/sort_test_support.h"

namespace grav {
namespace {

using testing::kAllMethods;
using testing::SortWith;
using testing::TestBlock;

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

TEST(TableSort, AllFourMethodsGiveTheSameUnsignedByteOrder) {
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
TEST(TableSort, PrefixesAndUnderscoreSortFirst) {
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
TEST(TableSort, MultiKeyQuicksortHandlesRepeatedEntries) {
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
TEST(TableSort, InsertionSortsKeepIdenticalEntriesInTheirOrder) {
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
TEST(TableSort, LetterPassesSortOnlyTheLeadingRunGroupedByLetter) {
    const std::vector<std::string> lines = {"bb_2", "bb_1", "aa_2", "aa_1", "cc_2", "cc_1"};
    const std::vector<std::string> expected = {"bb_1", "bb_2", "aa_2", "aa_1", "cc_2", "cc_1"};
    EXPECT_EQ(SortWith(SortMethod::InsertionX26, lines), expected);
    EXPECT_EQ(SortWith(SortMethod::MultiKeyX26, lines), expected);
    // A first byte that is no letter stops the passes where it stands.
    EXPECT_EQ(SortWith(SortMethod::MultiKeyX26, {"a_2", "a_1", "_x", "b_2", "b_1"}),
              (std::vector<std::string>{"a_1", "a_2", "_x", "b_2", "b_1"}));
}

// Which letter chooses which method is the driver's to read; each method has its own lines.
TEST(TableSort, EachMethodPrintsItsConsoleLines) {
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

}  // namespace
}  // namespace grav
