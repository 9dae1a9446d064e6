/*
 * Exercises ListMerge and its split into shares on real files, against results worked out by
 * simpler means. Text built in memory goes to disk through Lists, whose open descriptors feed a
 * merge that must plan, then count, then write, since the write takes its offsets from the counts.
 * The merged bytes are compared with a std::set union of the same text. Faults are provoked by
 * damaging one sorted list at a known line, so the expected input, kind and line number follow
 * from the construction. Random lists come from fixed seeds, so a failure repeats.
 */
#include "sort/list_merge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "util/work_team.h"

namespace grav {
namespace {

using testsupport::ScratchDir;

// Lists as files of the scratch directory, opened for a merge.
class Lists {
  public:
    explicit Lists(const std::vector<std::string>& contents) {
        for (size_t i = 0; i < contents.size(); ++i) {
            paths_.push_back(dir_.write("list" + std::to_string(i) + ".txt", contents[i]));
        }
        // A second loop, because `input.path` points into the strings of paths_. Adding another
        // path could reallocate the vector and move its strings, leaving earlier pointers
        // dangling, so no path is added once the first pointer is taken.
        for (const std::string& path : paths_) {
            ListInput input;
            input.path = path.c_str();
            input.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            input.sizeBytes = static_cast<uint64_t>(lseek(input.fd, 0, SEEK_END));
            inputs_.push_back(input);
        }
    }
    // The body runs before the members are destroyed, so the descriptors are closed before dir_
    // goes. A ListMerge keeps the pointer from data(), so the Lists must outlive it.
    ~Lists() {
        for (const ListInput& input : inputs_) close(input.fd);
    }
    const ListInput* data() const { return inputs_.data(); }
    uint32_t count() const { return static_cast<uint32_t>(inputs_.size()); }
    const ScratchDir& dir() const { return dir_; }

  private:
    ScratchDir dir_{"grav_list_merge"};
    std::vector<std::string> paths_;
    std::vector<ListInput> inputs_;
};

std::string ListOf(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\r\n";
    return bytes;
}

// What `LC_ALL=C sort -m -u` gives: every line once, in byte order of the line with its CR.
std::string UnionOf(const std::vector<std::string>& contents) {
    std::set<std::string> lines;  // std::string orders its bytes as unsigned, as memcmp does
    for (const std::string& list : contents) {
        size_t at = 0;
        while (at < list.size()) {
            const size_t lf = list.find('\n', at);
            // The CR stays in the key and only the LF is cut off: for "a\r\n" at 0, lf is 2, "a\r"
            // is inserted and the next line starts at 3. Every non-empty list passed in must end
            // in LF, because npos + 1 wraps to 0 and the scan would start over.
            lines.insert(list.substr(at, lf - at));
            at = lf + 1;
        }
    }
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\n";
    return bytes;
}

// The merged list made in `shares` shares (each counted, then written after the ones before it),
// on `threads` threads.
std::string Merged(const Lists& lists, uint32_t threads, uint32_t shares = 1) {
    WorkTeam team(threads);
    // Calls on the same Lists share this file name, and the open below does not truncate, so the
    // file is emptied first; otherwise the tail of a longer earlier result could remain.
    const std::string out = lists.dir().write("merged.txt", "");
    const int fd = open(out.c_str(), O_WRONLY | O_CLOEXEC);
    uint64_t offset = 0;
    for (uint32_t share = 0; share < shares; ++share) {
        // Each share plans for itself, as a process on another machine does.
        ListMerge merge(lists.data(), lists.count());
        EXPECT_TRUE(merge.plan(team));
        uint32_t first = 0, end = 0;
        ListMerge::ShareRanges(merge.ranges(), share, shares, first, end);
        // Indexed from the share's own first range: counts[0] belongs to range `first`. A share
        // may be empty (first == end), and then count and write get an empty span.
        std::vector<RangeCount> counts(end - first);
        EXPECT_TRUE(merge.count(team, first, end, counts.data()));
        EXPECT_TRUE(merge.write(team, first, end, counts.data(), fd, offset));
        // Carries the end of this share's output to the next one, which is why the shares run in
        // ascending order here.
        for (const RangeCount& c : counts) offset += c.bytes;
    }
    close(fd);
    return lists.dir().read("merged.txt");
}

// The fault a merge reports: the input it names and the fault.
struct Reported {
    int input;
    ListFault fault;
};

// Stops at the first pass that fails, plan or count, and never writes. An input of -1 with a kNone
// fault means that both passes succeeded.
Reported FaultOf(const std::vector<std::string>& contents, uint32_t threads) {
    Lists lists(contents);
    WorkTeam team(threads);
    ListMerge merge(lists.data(), lists.count());
    if (!merge.plan(team)) return {merge.faultyInput(), merge.fault()};
    std::vector<RangeCount> counts(merge.ranges());
    if (merge.count(team, 0, merge.ranges(), counts.data())) return {-1, ListFault()};
    return {merge.faultyInput(), merge.fault()};
}

// Phrase-like lines of 1..31 bytes from a small alphabet, so that lists share many lines.
std::string RandomLine(std::mt19937& rng, int minBytes = 1) {
    static const char kBytes[] = "abcz_\x7f\xe9";
    // `pick` gives an index into kBytes: 7 bytes and the closing NUL make sizeof 8, so the last
    // index is 6 and the NUL is never picked. The byte 0xe9 is there for the order: compared as
    // signed it would sort before 'a', as unsigned after 'z'.
    std::uniform_int_distribution<int> length(minBytes, 31), pick(0, sizeof kBytes - 2);
    std::string line;
    for (int n = length(rng); n > 0; --n) line += kBytes[pick(rng)];
    return line;
}

std::vector<std::string> SortedLines(std::mt19937& rng, size_t count) {
    std::vector<std::string> lines;
    // The CR is added before sorting, so that the order is that of the line with its CR, and taken
    // off again afterwards because ListOf appends it. Equal lines are kept.
    for (size_t i = 0; i < count; ++i) lines.push_back(RandomLine(rng) + "\r");
    std::sort(lines.begin(), lines.end());
    for (std::string& line : lines) line.pop_back();
    return lines;
}

// A list big enough to be cut into several ranges (a few MiB each).
constexpr size_t kManyRangesLines = 600000;

TEST(ListMerge, GivesTheSortedUnionOfItsInputs) {
    std::mt19937 rng(11);
    const std::vector<std::string> big = SortedLines(rng, kManyRangesLines);
    std::vector<std::string> half, other;
    // Splits by index, not by value, so equal neighbours in `big` can land in both lists. Each
    // part stays sorted because the indexes ascend.
    for (size_t i = 0; i < big.size(); ++i) (i % 3 == 0 ? half : other).push_back(big[i]);
    std::vector<std::string> doubled;  // equal lines inside one input
    for (size_t i = 0; i < big.size(); i += 2) {
        doubled.push_back(big[i]);
        // Index i goes up in steps of 2, so every fifth line kept (i = 0, 10, 20) appears twice in
        // a row.
        if (i % 10 == 0) doubled.push_back(big[i]);
    }
    // One line repeated across several MiB: split keys fall on it.
    std::vector<std::string> repeated(400000, std::string(20, 'c'));
    std::vector<std::string> twenty[20];
    // Each line goes to a random list, but in ascending order of index, so all twenty stay sorted.
    // The highest index is 19999 * 7 = 139993, well inside `big`.
    for (size_t i = 0; i < 20000; ++i) twenty[rng() % 20].push_back(big[i * 7]);

    struct Case {
        const char* label;
        std::vector<std::string> contents;
    };
    std::vector<Case> cases = {
        {"one list", {ListOf(big)}},
        {"a list and its parts", {ListOf(half), ListOf(big), ListOf(other)}},
        {"no overlap", {ListOf(half), ListOf(other)}},
        {"all duplicates", {ListOf(half), ListOf(half), ListOf(half)}},
        {"equal lines inside one input", {ListOf(doubled), ListOf(other)}},
        {"split keys on one repeated line", {ListOf(repeated), ListOf(half), ListOf(repeated)}},
        {"empty lists", {"", ListOf(other), "", ""}},
        {"only empty lists", {"", ""}},
        {"empty lines and prefixes", {"\r\na\r\nab\r\n", "\r\na\r\na_\r\nb\r\n"}},
    };
    Case many{"twenty lists", {}};
    for (const std::vector<std::string>& list : twenty) many.contents.push_back(ListOf(list));
    cases.push_back(many);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Lists lists(c.contents);
        const std::string expected = UnionOf(c.contents);
        for (const uint32_t threads : {1u, 4u}) {
            EXPECT_EQ(Merged(lists, threads), expected) << threads << " threads";
        }
        EXPECT_EQ(Merged(lists, 3, 3), expected) << "in 3 shares";
        // Where a case has fewer ranges than shares, some shares are empty and must add nothing to
        // the output.
        EXPECT_EQ(Merged(lists, 2, 5), expected) << "in 5 shares";
    }
}

TEST(ListMerge, PlansTheSameRangesWhateverTheThreads) {
    std::mt19937 rng(5);
    const std::string list = ListOf(SortedLines(rng, kManyRangesLines));
    Lists lists({list, list});
    uint64_t digest = 0;
    for (const uint32_t threads : {1u, 2u, 7u}) {
        WorkTeam team(threads);
        ListMerge merge(lists.data(), lists.count());
        ASSERT_TRUE(merge.plan(team));
        // More than two ranges means at least two split keys, so equal digests say something about
        // the cuts.
        EXPECT_GT(merge.ranges(), 2u);
        // The first thread count sets the reference digest, with 0 standing for not yet set; the
        // later ones must match it.
        if (digest == 0) digest = merge.digest();
        EXPECT_EQ(merge.digest(), digest) << threads << " threads";
    }
}

// Every fault is named at its first line, in the first faulty input, whichever range met it.
TEST(ListMerge, NamesTheFirstFaultyLineOfTheFirstFaultyInput) {
    std::mt19937 rng(3);
    std::vector<std::string> lines = SortedLines(rng, kManyRangesLines);
    // Without equal lines the order is strict, so swapping two neighbours is sure to put one out
    // of order.
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    const std::string good = ListOf(lines);
    const size_t late = lines.size() * 3 / 4;  // in a later range than the first
    auto with = [&](size_t at, const std::string& line) {
        std::vector<std::string> changed = lines;
        changed[at] = line;
        return ListOf(changed);
    };
    std::vector<std::string> swapped = lines;
    std::swap(swapped[late], swapped[late + 1]);
    using Kind = ListFault::Kind;
    struct Case {
        const char* label;
        std::vector<std::string> contents;
        int input;
        Kind kind;
        uint64_t line;
    };
    // Lines count from 1, so a change at index `late` is expected at late + 1. The short cases pin
    // the limits: 31 bytes pass the length check and fail only for the missing CR, 32 are too long
    // even with CR LF, and a line that is both too long and without CR is reported as too long. In
    // the last case inputs 1 and 2 are both faulty and input 1 must be named.
    const Case cases[] = {
        {"out of order in a late range", {good, ListOf(swapped)}, 1, Kind::kOutOfOrder, late + 2},
        {"out of order at the second line", {"b\r\na\r\n"}, 0, Kind::kOutOfOrder, 2},
        {"a line of 32 bytes",
         {good, with(late, lines[late] + std::string(32, 'z'))},
         1,
         Kind::kTooLong,
         late + 1},
        {"a long line without CR", {"a\r\n" + std::string(40, 'b') + "\n"}, 0, Kind::kTooLong, 2},
        {"32 bytes and CR LF", {std::string(32, 'b') + "\r\n"}, 0, Kind::kTooLong, 1},
        {"31 bytes without CR", {std::string(31, 'b') + "\n"}, 0, Kind::kNoCrLf, 1},
        {"LF without CR inside",
         {good, with(late, lines[late] + "\n" + lines[late])},
         1,
         Kind::kNoCrLf,
         late + 1},
        {"a last line without CR LF",
         {good, good.substr(0, good.size() - 2)},
         1,
         Kind::kNoCrLf,
         lines.size()},
        {"a last line with CR only", {"a\r\nb\r"}, 0, Kind::kNoCrLf, 2},
        {"a last line cut after 32 bytes", {"a\r\n" + std::string(33, 'b')}, 0, Kind::kTooLong, 2},
        {"the first of two faulty inputs", {good, "b\r\na\r\n", "x\n"}, 1, Kind::kOutOfOrder, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const uint32_t threads : {1u, 4u}) {
            const Reported got = FaultOf(c.contents, threads);
            EXPECT_EQ(got.input, c.input) << threads << " threads";
            EXPECT_EQ(got.fault.kind, c.kind) << threads << " threads";
            EXPECT_EQ(got.fault.line, c.line) << threads << " threads";
        }
    }
}

// A list that changed between its count and its write is not written as if it had not.
TEST(ListMerge, AListChangedAfterItWasCountedFailsTheWrite) {
    std::mt19937 rng(8);
    const std::vector<std::string> lines = SortedLines(rng, 1000);
    Lists lists({ListOf(lines)});
    WorkTeam team(2);
    ListMerge merge(lists.data(), lists.count());
    ASSERT_TRUE(merge.plan(team));
    std::vector<RangeCount> counts(merge.ranges());
    ASSERT_TRUE(merge.count(team, 0, merge.ranges(), counts.data()));
    // The same size, other lines: the first line gone, one of as many bytes after the last.
    std::vector<std::string> changed(lines.begin() + 1, lines.end());
    // The byte 0xff sorts above everything RandomLine uses, so the new list is still in order and
    // well formed, and the expected fault is kChanged rather than a fault of a line.
    changed.push_back(std::string(lines.front().size(), '\xff'));
    const std::string bytes = ListOf(changed);
    // Equal sizes ensure that the change cannot be noticed from the file's length alone.
    ASSERT_EQ(bytes.size(), ListOf(lines).size());
    lists.dir().write("list0.txt", bytes);
    const std::string out = lists.dir().write("out.txt", "");
    const int fd = open(out.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_FALSE(merge.write(team, 0, merge.ranges(), counts.data(), fd, 0));
    close(fd);
    EXPECT_EQ(merge.faultyInput(), 0);
    EXPECT_EQ(merge.fault().kind, ListFault::Kind::kChanged);
}

TEST(ListMerge, ShareRangesCoverEveryRangeOnce) {
    for (const uint32_t ranges : {1u, 7u, 4096u}) {
        // 9000 shares exceed even the 4096 ranges, so the case of empty shares is covered for each
        // range count.
        for (const uint32_t shares : {1u, 3u, 8u, 9000u}) {
            uint32_t next = 0;
            for (uint32_t share = 0; share < shares; ++share) {
                uint32_t first = 0, end = 0;
                ListMerge::ShareRanges(ranges, share, shares, first, end);
                // Each share must begin where the one before ended, and the last must end at
                // `ranges`; together these rule out gaps and overlaps. An empty share has first ==
                // end and leaves `next` as it was.
                ASSERT_EQ(first, next);
                ASSERT_LE(first, end);
                next = end;
            }
            EXPECT_EQ(next, ranges);
        }
    }
}

}  // namespace
}  // namespace grav
