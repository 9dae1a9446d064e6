// sort/sort_test_support.h: what the tests of the sort step share (never linked into the tool):
// a text block as the sort step keeps it, the four methods, and the plain reading of what reading
// back, sorting and rewriting make of any word list, over lists that cover every path.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sort/entry_table.h"
#include "sort/table_sort.h"
#include "support/text_lines.h"

namespace grav::testing {

inline constexpr SortMethod kAllMethods[] = {SortMethod::Insertion, SortMethod::InsertionX26,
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

// Sorts `lines` with `method` through the entry table, the way the sort step sees a word list,
// and returns them in the order the sort left them.
inline std::vector<std::string> SortWith(SortMethod method, const std::vector<std::string>& lines) {
    TestBlock block(lines);
    ::testing::internal::CaptureStdout();
    SortEntries(method, block.table());
    ::testing::internal::GetCapturedStdout();
    return block.lines();
}

// What reading back, sorting and rewriting make of a word list, written the plain way: a line
// ends at each LF of the file (or at the file's end), the byte before that end is the line's
// terminator, an entry runs from its line's start to the first NUL after it, and entries order as
// unsigned bytes; the letter passes sort the runs of a, b, ... z in turn and stop at the first
// entry that breaks that grouping.
inline std::string ReferenceRewrite(const std::string& file, SortMethod method) {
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
    return testsupport::CrLfLines(entries);
}

struct ListCase {
    std::string name;
    std::string file;
};

// Lines this system never writes (no CR, empty, unterminated, bytes of 0x80 and more, NULs),
// windows that tie, and lists as the flush writes them.
inline std::vector<ListCase> AnyLists() {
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
    cases.push_back({"grouped by first letter", testsupport::CrLfLines(grouped)});
    return cases;
}

}  // namespace grav::testing
