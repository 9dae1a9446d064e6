// gravlinder --merge OutFile LIST...: sorted word lists merged into their sorted union, byte for
// byte what `LC_ALL=C sort -m -u` prints for the same lists, on any number of threads and however
// many key ranges the inputs are cut into. It prints nothing and logs nothing when it succeeds. A
// faulty input, or an OutFile that is one of the inputs, ends it with exit code 1 before OutFile
// changes; OutFile may be a regular file, a symlink, a FIFO or stdout.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli_harness.h"
#include "fault_support.h"

namespace grav::cli {
namespace {

// A word list file of a case: its name in the scratch directory and its bytes.
struct ListFile {
    std::string name;
    std::string bytes;
};
using ListFiles = std::vector<ListFile>;

std::vector<std::string> NamesOf(const ListFiles& files) {
    std::vector<std::string> names;
    for (const ListFile& file : files) names.push_back(file.name);
    return names;
}

void WriteAll(const CliDir& dir, const ListFiles& files) {
    for (const ListFile& file : files) dir.write(file.name, file.bytes);
}

// The mode of `path` itself (of a symlink, not of its target); 0 when there is no such entry.
mode_t ModeOfLink(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// Runs `gravlinder --merge ARGS` with GRAVLINDER_THREADS set to `threads` (nullptr: unset, so all
// CPUs); `setUp` runs in the child just before the binary starts.
RunResult Merge(const CliDir& dir, std::vector<std::string> args, const char* threads,
                const std::function<void()>& setUp = {}) {
    args.insert(args.begin(), "--merge");
    return dir.run(args, [&] {
        if (threads != nullptr)
            setenv("GRAVLINDER_THREADS", threads, 1);
        else
            unsetenv("GRAVLINDER_THREADS");
        if (setUp) setUp();
    });
}

// What `LC_ALL=C sort -m -u` prints for the lists `names` of `dir`: the merge the binary must give.
std::string SortMerged(const CliDir& dir, const std::vector<std::string>& names) {
    std::string command = "cd '" + dir.path() + "' && LC_ALL=C sort -m -u --";
    for (const std::string& name : names) command += " '" + name + "'";
    std::string merged;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return merged;
    }
    char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) merged.append(block, got);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return merged;
}

// How many key ranges the merge cuts the lists `names` into, as `--merge --count 1/1` prints it in
// "gravlinder-merge-counts DIGEST RANGES ..."; 0 when it prints no such line.
unsigned RangesOf(const CliDir& dir, const std::vector<std::string>& names) {
    std::vector<std::string> args{"--count", "1/1"};
    args.insert(args.end(), names.begin(), names.end());
    const RunResult result = Merge(dir, args, "1");
    unsigned ranges = 0;
    if (std::sscanf(result.output.c_str(), "gravlinder-merge-counts %*s %u", &ranges) != 1)
        return 0;
    return ranges;
}

// A line of `minBytes` to `maxBytes` bytes drawn from `alphabet`.
std::string RandomLine(std::mt19937& rng, std::string_view alphabet, size_t minBytes,
                       size_t maxBytes) {
    std::uniform_int_distribution<size_t> length(minBytes, maxBytes);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string line(length(rng), '\0');
    for (char& c : line) c = alphabet[pick(rng)];
    return line;
}

std::vector<std::string> RandomLines(std::mt19937& rng, size_t count, std::string_view alphabet,
                                     size_t minBytes, size_t maxBytes) {
    std::vector<std::string> lines(count);
    for (std::string& line : lines) line = RandomLine(rng, alphabet, minBytes, maxBytes);
    return lines;
}

// The word list of `lines`: each line followed by CR LF, in the unsigned byte order of the line
// with its CR (so "a\t" comes before "a", the tab being below the CR), equal lines kept when
// `keepRepeats` and written once otherwise.
std::string ListOf(std::vector<std::string> lines, bool keepRepeats = false) {
    for (std::string& line : lines) line += '\r';
    std::sort(lines.begin(), lines.end());
    if (!keepRepeats) lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    std::string bytes;
    for (const std::string& line : lines) {
        bytes += line;
        bytes += '\n';
    }
    return bytes;
}

std::string Repeated(const std::string& piece, size_t times) {
    std::string bytes;
    bytes.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) bytes += piece;
    return bytes;
}

constexpr std::string_view kPhraseBytes = "abcdefghijklmnopqrstuvwxyz_";
// Bytes below the CR, a space, the top of ASCII and bytes above 0x7f: their order is that of
// unsigned bytes, not of signed chars or of a locale.
constexpr std::string_view kOddBytes = "\x01\t a_\x7f\x80\xc3\xfe\xff";

// What every successful merge shows: exit 0, a silent console, no log, no staging file, and
// OutFile holding exactly `expected`.
void ExpectMerged(const CliDir& dir, const RunResult& result, const std::string& outFile,
                  const std::string& expected, std::vector<std::string> names) {
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "");
    // The whole list, but compared without printing megabytes when it differs.
    const std::string got = dir.read(outFile);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "OutFile is not the merged list";
    names.push_back(outFile);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(dir.list(), names);
}

// ---- The merged list ----------------------------------------------------------------------------

// Lists small enough to be merged as one range.
TEST(MergeCli, SmallListsGiveWhatSortMergeUniqueGives) {
    std::mt19937 rng(20240611);
    ListFiles twenty;
    for (int i = 0; i < 20; ++i) {
        const size_t lines = i % 7 == 3 ? 0 : 40 + static_cast<size_t>(i) * 9;
        twenty.push_back({"list" + std::to_string(100 + i).substr(1) + ".txt",
                          ListOf(RandomLines(rng, lines, "abc_", 1, 6), i % 2 == 0)});
    }
    struct Case {
        const char* what;
        ListFiles files;
        std::vector<std::string> inputs;  // empty: every file, in order
    };
    const Case cases[] = {
        {"one list", {{"a.txt", "and_the_dog_sat\r\ncat_sat_on_the\r\nthe_cat_sat_on\r\n"}}, {}},
        {"one line", {{"a.txt", "the_cat_sat_on\r\n"}}, {}},
        {"twenty lists, some empty", twenty, {}},
        {"empty lists among others",
         {{"e1.txt", ""}, {"a.txt", "b\r\nd\r\n"}, {"e2.txt", ""}, {"b.txt", "a\r\nc\r\n"}},
         {}},
        {"empty lists only", {{"e1.txt", ""}, {"e2.txt", ""}}, {}},
        {"every input the same",
         {{"a.txt", "x_y\r\ny_z\r\nz\r\n"},
          {"b.txt", "x_y\r\ny_z\r\nz\r\n"},
          {"c.txt", "x_y\r\ny_z\r\nz\r\n"}},
         {}},
        {"one list named twice", {{"a.txt", "p\r\nq\r\n"}}, {"a.txt", "a.txt"}},
        {"no overlap", {{"a.txt", "ant\r\nbee\r\n"}, {"z.txt", "yak\r\nzebu\r\n"}}, {}},
        {"interleaved", {{"a.txt", "a\r\nc\r\ne\r\n"}, {"b.txt", "b\r\nd\r\nf\r\n"}}, {}},
        {"equal lines inside one input",
         {{"a.txt", "a\r\na\r\na\r\nb\r\nb\r\n"}, {"b.txt", "b\r\nb\r\nc\r\nc\r\n"}},
         {}},
        {"prefixes before their extensions",
         {{"a.txt", ListOf({"a", "a_b_c", "ab"})}, {"b.txt", ListOf({"a_b", "a_b_c_d", "abc"})}},
         {}},
        {"bytes above 0x7f after ASCII",
         {{"a.txt", ListOf({"caf\xc3\xa9", "z", "\x7f"})},
          {"b.txt", ListOf({"cafe", "\x80", "\xff\xff", "caf\xc3"})}},
         {}},
        {"bytes below the CR, and an empty line",
         {{"a.txt", ListOf({"", "a", "a\t", "a b"})}, {"b.txt", ListOf({"\t", "a\x01", "a"})}},
         {}},
        {"lines of 31 bytes",
         {{"a.txt", ListOf({std::string(31, 'a'), std::string(30, 'a') + "b"})},
          {"b.txt", ListOf({std::string(31, 'a'), std::string(31, 'z')})}},
         {}},
    };
    const std::string old = "an_old_list\r\n";
    for (const Case& c : cases) {
        const std::vector<std::string> inputs = c.inputs.empty() ? NamesOf(c.files) : c.inputs;
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + threads + " thread(s)");
            CliDir dir;
            WriteAll(dir, c.files);
            dir.write("out.txt", old);
            const std::string expected = SortMerged(dir, inputs);
            std::vector<std::string> args{"out.txt"};
            args.insert(args.end(), inputs.begin(), inputs.end());
            const RunResult result = Merge(dir, args, threads);
            ExpectMerged(dir, result, "out.txt", expected, NamesOf(c.files));
            EXPECT_EQ(SplitCrLfLines(dir.read("out.txt")), SplitCrLfLines(expected));
        }
    }
}

// Lists of some megabytes in all, so cut into several ranges that are merged side by side: the
// result is the same at one thread, at seven, and at all CPUs.
TEST(MergeCli, ListsCutIntoRangesGiveWhatSortMergeUniqueGivesOnAnyThreadCount) {
    struct Case {
        const char* what;
        std::function<ListFiles(std::mt19937&)> make;
    };
    const Case cases[] = {
        {"three overlapping lists with equal lines inside each",
         [](std::mt19937& rng) {
             const std::vector<std::string> pool = RandomLines(rng, 500000, kPhraseBytes, 4, 31);
             std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
             ListFiles files;
             for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
                 std::vector<std::string> drawn(300000);
                 for (std::string& line : drawn) line = pool[pick(rng)];
                 files.push_back({name, ListOf(drawn, true)});
             }
             return files;
         }},
        {"twenty lists, two of them empty",
         [](std::mt19937& rng) {
             ListFiles files;
             for (int i = 0; i < 20; ++i) {
                 const size_t lines = i == 0 || i == 11 ? 0 : 50000;
                 files.push_back({"list" + std::to_string(100 + i).substr(1) + ".txt",
                                  ListOf(RandomLines(rng, lines, kPhraseBytes, 4, 31))});
             }
             return files;
         }},
        {"no overlap: each input holds keys of its own",
         [](std::mt19937& rng) {
             ListFiles files;
             for (const char* first : {"abcdefghijklm", "nopqrstuvwxyz", "\x80\xa0\xc3\xff"}) {
                 std::vector<std::string> lines = RandomLines(rng, 300000, kPhraseBytes, 3, 30);
                 const std::string_view starts = first;
                 std::uniform_int_distribution<size_t> pick(0, starts.size() - 1);
                 for (std::string& line : lines) line.insert(line.begin(), starts[pick(rng)]);
                 files.push_back({"from_" + std::to_string(files.size()) + ".txt", ListOf(lines)});
             }
             return files;
         }},
        {"split keys on duplicates: one line over megabytes in two inputs",
         [](std::mt19937& rng) {
             const std::string same = "m_the_same_line";
             std::vector<std::string> ordinary = RandomLines(rng, 450000, kPhraseBytes, 4, 31);
             ordinary.push_back(same);
             const std::string around = ListOf({"a_before", "m_the_same", "zz_after"});
             return ListFiles{
                 {"ordinary.txt", ListOf(ordinary)},
                 {"mostly_same.txt", ListOf({"a_first", "b_second"}) +
                                         Repeated(same + "\r\n", 350000) +
                                         ListOf({"m_the_same_line_", "y_last"})},
                 {"all_same.txt", Repeated(same + "\r\n", 300000)},
                 {"few.txt", around},
             };
         }},
        {"every input the same, beside an empty one",
         [](std::mt19937& rng) {
             const std::string list = ListOf(RandomLines(rng, 350000, kPhraseBytes, 4, 31), true);
             return ListFiles{{"a.txt", list}, {"b.txt", list}, {"empty.txt", ""}, {"c.txt", list}};
         }},
        {"bytes above 0x7f, bytes below the CR and prefixes",
         [](std::mt19937& rng) {
             ListFiles files;
             for (const char* name : {"odd1.txt", "odd2.txt"}) {
                 std::vector<std::string> lines;
                 for (int i = 0; i < 250000; ++i) {
                     lines.push_back(RandomLine(rng, kOddBytes, 1, 31));
                     // A prefix of the line (the empty line among them): it must come first.
                     lines.push_back(lines.back().substr(0, rng() % lines.back().size()));
                 }
                 files.push_back({name, ListOf(lines)});
             }
             return files;
         }},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir dir;
        const ListFiles files = c.make(rng);
        WriteAll(dir, files);
        const std::vector<std::string> inputs = NamesOf(files);
        const std::string expected = SortMerged(dir, inputs);
        ASSERT_FALSE(expected.empty());
        ASSERT_GE(RangesOf(dir, inputs), 3u) << "the lists are too small to be cut into ranges";
        std::vector<std::string> args{"out.txt"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        for (const char* threads : {"1", "7", static_cast<const char*>(nullptr)}) {
            SCOPED_TRACE(threads == nullptr ? "GRAVLINDER_THREADS unset" : threads);
            const RunResult result = Merge(dir, args, threads);
            ExpectMerged(dir, result, "out.txt", expected, inputs);
            std::remove(dir.pathOf("out.txt").c_str());
        }
    }
}

// ---- Faulty inputs ------------------------------------------------------------------------------

// A faulty input case: the files, the inputs in argument order, and the input the failure must
// name with its reason.
struct FaultCase {
    std::string what;
    ListFiles files;
    std::vector<std::string> inputs;
    std::string named;
    std::string reason;
    const char* folder = nullptr;  // a directory made in the scratch directory
    const char* locked = nullptr;  // a file of `files` that the run may not read
};

// Runs `c` at `threads` with an existing OutFile and with a new one: each run fails naming the
// input and its reason, and leaves the directory as it was.
void ExpectRefused(const FaultCase& c, const char* threads) {
    SCOPED_TRACE(c.what + ", " + threads + " thread(s)");
    CliDir dir;
    WriteAll(dir, c.files);
    if (c.folder != nullptr) {
        ASSERT_EQ(mkdir(dir.pathOf(c.folder).c_str(), 0700), 0);
    }
    const std::string old = "an_old_list\r\nwith_two_lines\r\n";
    dir.write("out.txt", old);
    std::function<void()> setUp;
    if (c.locked != nullptr) {
        ASSERT_EQ(chmod(dir.pathOf(c.locked).c_str(), 0), 0);
        if (geteuid() == 0) {
            // Root reads any file: the run goes on as nobody, who may enter the directory and
            // read the other lists.
            ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
            setUp = [] {
                if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                    setresuid(65534, 65534, 65534) != 0)
                    _exit(124);
            };
        }
    }
    const std::vector<std::string> before = dir.list();
    for (const char* outFile : {"out.txt", "new.txt"}) {
        SCOPED_TRACE(outFile);
        std::vector<std::string> args{outFile};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        const RunResult result = Merge(dir, args, threads, setUp);
        EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
        EXPECT_EQ(result.output, "Gravlinder: Can't read file " + c.named + " \n");
        EXPECT_EQ(result.errors, "gravlinder: " + c.named + ": " + c.reason + "\n");
        EXPECT_EQ(dir.read("out.txt"), old);
        EXPECT_EQ(dir.list(), before);
    }
}

TEST(MergeCliFaults, FaultyInputIsNamedAtItsFirstFaultAndOutFileStaysAsItWas) {
    const std::string good = "a_good_list\r\nof_three\r\nsorted_lines\r\n";
    const std::string tooLong(32, 'b');
    const FaultCase cases[] = {
        {"a missing input",
         {{"good.txt", good}},
         {"good.txt", "missing.txt"},
         "missing.txt",
         "No such file or directory"},
        {"a directory",
         {{"good.txt", good}},
         {"good.txt", "folder"},
         "folder",
         "Is a directory",
         "folder"},
        {"an input that may not be read",
         {{"locked.txt", good}, {"good.txt", good}},
         {"good.txt", "locked.txt"},
         "locked.txt",
         "Permission denied",
         nullptr,
         "locked.txt"},
        {"a device",
         {{"good.txt", good}},
         {"good.txt", "/dev/null"},
         "/dev/null",
         "Not a regular file"},
        {"a line before the line before it",
         {{"good.txt", good}, {"bad.txt", "a\r\nc\r\nb\r\n"}},
         {"good.txt", "bad.txt"},
         "bad.txt",
         "line 3 is out of order"},
        {"an extension before its prefix",
         {{"bad.txt", "a\r\na_b\r\na\r\n"}},
         {"bad.txt"},
         "bad.txt",
         "line 3 is out of order"},
        {"a byte above 0x7f before one below",
         {{"bad.txt", "\x80\r\n\x7f\r\n"}},
         {"bad.txt"},
         "bad.txt",
         "line 2 is out of order"},
        {"a tab after the end of a line",
         {{"bad.txt", "a\r\na\t\r\n"}},
         {"bad.txt"},
         "bad.txt",
         "line 2 is out of order"},
        {"a line of 32 bytes",
         {{"bad.txt", "a\r\n" + tooLong + "\r\n"}},
         {"bad.txt"},
         "bad.txt",
         "line 2 is longer than 31 bytes"},
        {"a long line without CR LF",
         {{"bad.txt", "a\r\n" + std::string(40, 'b')}},
         {"bad.txt"},
         "bad.txt",
         "line 2 is longer than 31 bytes"},
        {"a last line without CR LF",
         {{"good.txt", good}, {"bad.txt", "a\r\nb"}},
         {"bad.txt", "good.txt"},
         "bad.txt",
         "line 2 does not end in CR LF"},
        {"a last line ending in CR alone",
         {{"bad.txt", "a\r\nb\r"}},
         {"bad.txt"},
         "bad.txt",
         "line 2 does not end in CR LF"},
        {"an LF without CR",
         {{"bad.txt", "a\r\nb\nc\r\n"}},
         {"bad.txt"},
         "bad.txt",
         "line 2 does not end in CR LF"},
        {"a lone LF", {{"bad.txt", "\n"}}, {"bad.txt"}, "bad.txt", "line 1 does not end in CR LF"},
        {"the first of two faults in one input: too long",
         {{"bad.txt", "b\r\n" + tooLong + "\r\na\r\n"}},
         {"bad.txt"},
         "bad.txt",
         "line 2 is longer than 31 bytes"},
        {"the first of two faults in one input: out of order",
         {{"bad.txt", "b\r\na\r\n" + tooLong + "\r\n"}},
         {"bad.txt"},
         "bad.txt",
         "line 2 is out of order"},
        {"the first of several faulty inputs in argument order",
         {{"good.txt", good}, {"late.txt", "a\r\nb\r\nc\r\nb\r\n"}, {"early.txt", "a"}},
         {"good.txt", "late.txt", "early.txt"},
         "late.txt",
         "line 4 is out of order"},
        {"a missing input before a faulty one",
         {{"late.txt", "a\r\nb\r\nc\r\nb\r\n"}},
         {"missing.txt", "late.txt"},
         "missing.txt",
         "No such file or directory"},
    };
    for (const FaultCase& c : cases)
        for (const char* threads : {"1", "4"}) ExpectRefused(c, threads);
}

// The bytes of line `number` (from 1) of `list`, without its CR LF.
std::string LineOf(const std::string& list, size_t number) {
    size_t start = 0;
    for (size_t n = 1; n < number; ++n) start = list.find('\n', start) + 1;
    return list.substr(start, list.find("\r\n", start) - start);
}

// `list` with line `number` (from 1) and its CR LF replaced by `bytes`.
std::string WithLine(const std::string& list, size_t number, const std::string& bytes) {
    size_t start = 0;
    for (size_t n = 1; n < number; ++n) start = list.find('\n', start) + 1;
    const size_t end = list.find('\n', start) + 1;
    return list.substr(0, start) + bytes + list.substr(end);
}

// A list of some 11 MB: about 600,000 distinct lines of 4 to 31 bytes, none empty.
const std::string& BigList() {
    static const std::string list = [] {
        std::mt19937 rng(99);
        return ListOf(RandomLines(rng, 620000, kPhraseBytes, 4, 31));
    }();
    return list;
}

// Faults deep inside lists that are cut into ranges: the checks of every range, and of the lines
// across range borders, find the same first fault as a reading from the start.
TEST(MergeCliFaults, FaultsInListsCutIntoRangesAreNamedAtTheirFirstLine) {
    const std::string& big = BigList();
    const size_t lines = SplitCrLfLines(big).size();
    ASSERT_GT(lines, 590000u);
    {
        CliDir dir;
        dir.write("big.txt", big);
        ASSERT_GE(RangesOf(dir, {"big.txt"}), 2u) << "the list is too small to be cut into ranges";
    }
    // Line 550,000 turned into the empty line, which sorts before every other.
    const std::string unordered = WithLine(big, 550000, "\r\n");
    // Line 500,000 turned into the line before it with bytes added up to 32: in order, too long.
    const std::string tooLong =
        WithLine(big, 500000, (LineOf(big, 499999) + std::string(32, '~')).substr(0, 32) + "\r\n");
    // Line 300,000 ending in LF alone; and line 2.
    const std::string bareLf = WithLine(big, 300000, LineOf(big, 300000) + "\n");
    const std::string earlyBareLf = WithLine(big, 2, LineOf(big, 2) + "\n");
    const std::string same = Repeated("m_the_same_line\r\n", 400000);
    const FaultCase cases[] = {
        {"out of order near the end",
         {{"good.txt", big}, {"bad.txt", unordered}},
         {"good.txt", "bad.txt"},
         "bad.txt",
         "line 550000 is out of order"},
        {"a sorted list twice over",
         {{"good.txt", big}, {"twice.txt", big + big}},
         {"twice.txt", "good.txt"},
         "twice.txt",
         "line " + std::to_string(lines + 1) + " is out of order"},
        {"too long in the middle",
         {{"bad.txt", tooLong}},
         {"bad.txt"},
         "bad.txt",
         "line 500000 is longer than 31 bytes"},
        {"an LF without CR",
         {{"bad.txt", bareLf}},
         {"bad.txt"},
         "bad.txt",
         "line 300000 does not end in CR LF"},
        {"after a long run of one line, a line that sorts before it",
         {{"bad.txt", same + "a_before_them\r\n"}},
         {"bad.txt"},
         "bad.txt",
         "line 400001 is out of order"},
        {"a late fault in the first faulty input, an early one in the next",
         {{"late.txt", tooLong}, {"early.txt", earlyBareLf}},
         {"late.txt", "early.txt"},
         "late.txt",
         "line 500000 is longer than 31 bytes"},
        {"an early fault in the first faulty input, a late one in the next",
         {{"late.txt", tooLong}, {"early.txt", earlyBareLf}},
         {"early.txt", "late.txt"},
         "early.txt",
         "line 2 does not end in CR LF"},
    };
    for (const FaultCase& c : cases)
        for (const char* threads : {"1", "7"}) ExpectRefused(c, threads);
}

// An input that is a FIFO is not a regular file: it is refused like /dev/null, without waiting
// for a writer to open the FIFO's other end.
TEST(MergeCliFaults, InputThatIsAFifoIsRefusedWithoutWaitingForAWriter) {
    CliDir dir;
    dir.write("good.txt", "a\r\nb\r\n");
    dir.write("out.txt", "old\r\n");
    ASSERT_TRUE(MakeFifo(dir, "in.fifo"));
    const RunResult result = Merge(dir, {"out.txt", "good.txt", "in.fifo"}, "1", [] { alarm(10); });
    EXPECT_EQ(result.signal, 0) << "the run waited on the FIFO";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "Gravlinder: Can't read file in.fifo \n");
    EXPECT_EQ(result.errors, "gravlinder: in.fifo: Not a regular file\n");
    EXPECT_EQ(dir.read("out.txt"), "old\r\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"good.txt", "in.fifo", "out.txt"}));
}

TEST(MergeCliFaults, OutFileThatIsOneOfTheInputsIsRefused) {
    struct Case {
        const char* what;
        const char* outFile;
        std::vector<std::string> inputs;
        const char* named;  // the input that OutFile is
    };
    const Case cases[] = {
        {"OutFile among the inputs", "b.txt", {"a.txt", "b.txt"}, "b.txt"},
        {"OutFile the only input", "a.txt", {"a.txt"}, "a.txt"},
        {"OutFile spelled another way", "./b.txt", {"a.txt", "b.txt"}, "b.txt"},
        {"OutFile a symlink to an input", "link.txt", {"a.txt", "b.txt"}, "b.txt"},
        {"an input a symlink to OutFile", "b.txt", {"a.txt", "link.txt"}, "link.txt"},
        {"OutFile a hard link of an input", "hard.txt", {"b.txt", "a.txt"}, "b.txt"},
    };
    const std::string a = "a\r\nc\r\n", b = "b\r\nd\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir dir;
        dir.write("a.txt", a);
        dir.write("b.txt", b);
        ASSERT_EQ(symlink("b.txt", dir.pathOf("link.txt").c_str()), 0);
        ASSERT_EQ(link(dir.pathOf("b.txt").c_str(), dir.pathOf("hard.txt").c_str()), 0);
        const std::vector<std::string> before = dir.list();
        std::vector<std::string> args{c.outFile};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        const RunResult result = Merge(dir, args, "1");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, std::string("Gravlinder: Can't create file ") + c.outFile + " \n");
        EXPECT_EQ(result.errors, std::string("gravlinder: ") + c.outFile + ": is also the input " +
                                     c.named + "\n");
        EXPECT_EQ(dir.read("a.txt"), a);
        EXPECT_EQ(dir.read("b.txt"), b);
        EXPECT_TRUE(S_ISLNK(ModeOfLink(dir.pathOf("link.txt"))));
        EXPECT_EQ(dir.list(), before);
    }
}

TEST(MergeCliUsage, MergeWithoutOutFileOrWithoutAListPrintsTheUsage) {
    CliDir dir;
    dir.write("out.txt", "old\r\n");
    const RunResult help = dir.run({"--help"});
    ASSERT_EQ(help.exitCode, 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"out.txt"}}) {
        SCOPED_TRACE(args.empty() ? "--merge alone" : "--merge out.txt");
        const RunResult result = Merge(dir, args, "1");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(
            result.output.starts_with("Gravlinder r.1, collector of distinct four-word phrases\n"))
            << result.output;
        EXPECT_EQ(result.output, help.output);
        EXPECT_TRUE(result.errors.starts_with(
            "gravlinder: --merge needs OutFile and at least one word list"))
            << result.errors;
        EXPECT_EQ(Count(result.errors, "\n"), 1u) << result.errors;
        EXPECT_EQ(dir.read("out.txt"), "old\r\n");
        EXPECT_EQ(dir.list(), std::vector<std::string>{"out.txt"});
    }
}

// ---- Where the merged list goes ----------------------------------------------------------------

// Two lists of some 12 MB in all, cut into ranges: the list that reaches OutFile is written by
// several ranges, and is larger than a pipe holds.
const ListFiles& TwoLists() {
    static const ListFiles files = [] {
        std::mt19937 rng(5);
        return ListFiles{{"a.txt", ListOf(RandomLines(rng, 330000, kPhraseBytes, 4, 31))},
                         {"b.txt", ListOf(RandomLines(rng, 330000, kPhraseBytes, 4, 31))}};
    }();
    return files;
}

TEST(MergeCliOutFile, FilesAndSymlinksAreReplacedByTheCompleteList) {
    CliDir dir;
    WriteAll(dir, TwoLists());
    const std::vector<std::string> inputs = NamesOf(TwoLists());
    const std::string expected = SortMerged(dir, inputs);
    ASSERT_GE(RangesOf(dir, inputs), 2u);
    auto merge = [&](const std::string& outFile, const std::function<void()>& setUp = {}) {
        std::vector<std::string> args{outFile};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const RunResult result = Merge(dir, args, "4", setUp);
        EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, "");
    };

    // A new file gets 0666 less the umask.
    merge("new.txt", [] { umask(027); });
    EXPECT_TRUE(dir.read("new.txt") == expected);
    EXPECT_EQ(ModeOfLink(dir.pathOf("new.txt")) & 07777, 0640u);

    // An existing file is replaced and keeps its permission bits; a hard link to it keeps the old
    // list.
    dir.write("kept.txt", "old\r\n");
    ASSERT_EQ(chmod(dir.pathOf("kept.txt").c_str(), 0604), 0);
    ASSERT_EQ(link(dir.pathOf("kept.txt").c_str(), dir.pathOf("hard.txt").c_str()), 0);
    merge("kept.txt");
    EXPECT_TRUE(dir.read("kept.txt") == expected);
    EXPECT_EQ(ModeOfLink(dir.pathOf("kept.txt")) & 07777, 0604u);
    EXPECT_EQ(dir.read("hard.txt"), "old\r\n");

    // A symlink's target is replaced, a dangling link's target is made; the links stay links.
    ASSERT_EQ(mkdir(dir.pathOf("sub").c_str(), 0700), 0);
    dir.write("sub/target.txt", "old\r\n");
    ASSERT_EQ(symlink("sub/target.txt", dir.pathOf("link.txt").c_str()), 0);
    ASSERT_EQ(symlink("sub/made.txt", dir.pathOf("dangling.txt").c_str()), 0);
    for (const char* name : {"link.txt", "dangling.txt"}) {
        SCOPED_TRACE(name);
        merge(name);
        EXPECT_TRUE(S_ISLNK(ModeOfLink(dir.pathOf(name))));
    }
    EXPECT_TRUE(dir.read("sub/target.txt") == expected);
    EXPECT_TRUE(dir.read("sub/made.txt") == expected);

    // No log and no staging file anywhere.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.txt", "b.txt", "dangling.txt", "hard.txt",
                                                    "kept.txt", "link.txt", "new.txt", "sub"}));
    EXPECT_EQ(testsupport::EntriesOf(dir.pathOf("sub")),
              (std::vector<std::string>{"made.txt", "target.txt"}));
}

// A FIFO and a piped stdout receive the list while the merge runs (the list is larger than a pipe
// holds, so the run ends only if someone reads); the staging file lies in $TMPDIR and is gone
// afterwards.
TEST(MergeCliOutFile, FifoAndStdoutReceiveExactlyTheList) {
    struct Case {
        const char* what;
        const char* outFile;
        const char* stdoutTo;  // "fifo" (OutFile a FIFO), "pipe" or "file" (the capture file)
    };
    const Case cases[] = {
        {"a FIFO", "fifo", "fifo"},
        {"/dev/stdout piped", "/dev/stdout", "pipe"},
        {"/dev/stdout a file", "/dev/stdout", "file"},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"1", "7"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + threads + " thread(s)");
            CliDir dir;
            WriteAll(dir, TwoLists());
            const std::vector<std::string> inputs = NamesOf(TwoLists());
            const std::string expected = SortMerged(dir, inputs);
            const std::string tmp = StagingFolderIn(dir);
            const std::string how = c.stdoutTo;

            // The reader: of the FIFO, or of the pipe that becomes the run's stdout.
            int ends[2] = {-1, -1};
            if (how == "fifo") {
                ASSERT_TRUE(MakeFifo(dir, "fifo"));
            } else if (how == "pipe") {
                ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            }
            std::string received;
            std::thread reader;
            if (how != "file") {
                const std::string fifo = dir.pathOf("fifo");
                reader = std::thread([&received, &how, fifo, from = ends[0]] {
                    const int fd = how == "fifo" ? open(fifo.c_str(), O_RDONLY) : from;
                    if (fd < 0) return;
                    char block[65536];
                    ssize_t got;
                    while ((got = read(fd, block, sizeof block)) > 0)
                        received.append(block, static_cast<size_t>(got));
                    close(fd);
                });
            }
            std::vector<std::string> args{c.outFile};
            args.insert(args.end(), inputs.begin(), inputs.end());
            const int writeEnd = ends[1];
            const RunResult result = Merge(dir, args, threads, [&] {
                setenv("TMPDIR", tmp.c_str(), 1);
                alarm(kHangSeconds);
                if (writeEnd >= 0) dup2(writeEnd, 1);
            });
            if (writeEnd >= 0) close(writeEnd);
            if (how == "fifo") {
                // Lets a reader still waiting for a writer go (when the run never opened the FIFO).
                const int fd = open(dir.pathOf("fifo").c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) close(fd);
            }
            if (reader.joinable()) reader.join();

            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.exitCode, 0) << result.errors;
            EXPECT_EQ(result.errors, "");
            const std::string& got = how == "file" ? result.output : received;
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected) << "not the merged list";
            if (how != "file") {
                EXPECT_EQ(result.output, "");
            }
            std::vector<std::string> names{"a.txt", "b.txt", "tmp"};
            if (how == "fifo") names.insert(names.begin() + 2, "fifo");
            EXPECT_EQ(dir.list(), names);
            EXPECT_EQ(testsupport::EntriesOf(tmp), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace grav::cli
