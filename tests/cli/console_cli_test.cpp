// The console seen from outside: the options before InFile, the quiet console, the progress line on
// a terminal and on a file, a word list sent to stdout, the JSON summary, and the BufferSize that a
// full pool or swap file advises, retried once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "fault_support.h"

namespace grav::cli {
namespace {

// Two files of 61 and 44 bytes, three lines, eleven distinct phrases; the full stops keep the
// window from running over into the second file.
const char kTextA[] = "one two three four five six.\nalpha beta gamma delta epsilon.\n";
const char kTextB[] = "the quick brown fox jumps over the lazy dog\n";

const std::vector<std::string> kSmallPhrases = {
    "alpha_beta_gamma_delta", "beta_gamma_delta_epsilon", "brown_fox_jumps_over",
    "fox_jumps_over_the",     "jumps_over_the_lazy",      "one_two_three_four",
    "over_the_lazy_dog",      "quick_brown_fox_jumps",    "the_quick_brown_fox",
    "three_four_five_six",    "two_three_four_five"};

const char kSmallStart[] =
    "0 of 105 bytes, 0 of 2 files, 0 phrases, 0 distinct, 0 MB/s, -:--:-- left";

const char kPoolFullMessage[] =
    "Gravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n";

void WriteSmallCorpus(const CliDir& dir, const std::string& list = "in.lst") {
    dir.write("a.txt", kTextA);
    dir.write("b.txt", kTextB);
    dir.write(list, "a.txt\nb.txt\n");
}

// What a run counted, as the summary gives it at the top level.
struct Figures {
    uint64_t files, bytes, lines, phrases, distinct;
};

const Figures kSmallFigures = {2, 105, 3, 11, 11};

// 40,000 lines of 14 bytes; line i spells i x 48271 mod 26^8 in base 26 as "a" and two letters,
// then three words of two letters, and a full stop. Every line gives one distinct phrase of
// length 12 starting with 'a', so they all land in one pool (of X and Y), which BufferSize 1023
// cannot hold, and 40,000 swap-file nodes that 1023 KB cannot hold either (Z).
constexpr uint64_t kFillingLines = 40000;
constexpr uint64_t kFillingLineBytes = 14;

// How far the bytes a run counts as scanned may stand from the phrase it is storing: one block of
// a file's reading.
constexpr uint64_t kReadBlockBytes = 128 * 1024;

// Writes the lines to `files` files of equal size, listed in "f.lst".
void WriteFillingCorpus(const CliDir& dir, uint64_t files) {
    std::string list;
    std::string text;
    const uint64_t perFile = kFillingLines / files;
    for (uint64_t i = 0; i < kFillingLines; ++i) {
        text += PoolFillingLine(i, 48271);
        if ((i + 1) % perFile == 0) {
            char name[32];
            std::snprintf(name, sizeof name, "part%02lu.txt",
                          static_cast<unsigned long>(i / perFile));
            dir.write(name, text);
            list += std::string(name) + "\n";
            text.clear();
        }
    }
    dir.write("f.lst", list);
}

std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The binary and its arguments as one shell command.
std::string CommandOf(const std::vector<std::string>& args) {
    std::string command = ShellQuoted(GravlinderBinary());
    for (const std::string& arg : args) command += " " + ShellQuoted(arg);
    return command;
}

// Runs `command` with /bin/sh in the directory; stdin is /dev/null, stdout and stderr are captured.
RunResult RunShell(const CliDir& dir, const std::string& command) {
    const testsupport::ChildStreams streams{
        .captureDir = dir.parent(), .captureErrors = true, .inputFromNull = true};
    return testsupport::RunInChild(
        [&] {
            if (chdir(dir.path().c_str()) != 0) _exit(127);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        },
        streams);
}

bool HaveScript() {
    const CliDir dir;
    return RunShell(dir, "command -v script >/dev/null").exitCode == 0;
}

// The binary under a pseudo-terminal: stdout and stderr are the terminal, whose line discipline
// turns every LF into CR LF.
RunResult RunUnderTerminal(const CliDir& dir, const std::vector<std::string>& args) {
    return RunShell(dir, "script -qec " + ShellQuoted(CommandOf(args)) + " /dev/null");
}

// The leaves of a JSON file, read by Python's json module (so that a file that is no single valid
// JSON object fails): "key.subkey" -> the value in compact JSON ("null", "12", "\"text\"",
// "[1,2]").
std::map<std::string, std::string> JsonLeaves(const CliDir& dir, const std::string& name) {
    static const char kFlatten[] =
        "import json, sys\n"
        "def walk(path, value):\n"
        "    if isinstance(value, dict):\n"
        "        for key, item in value.items(): walk(path + [key], item)\n"
        "    else:\n"
        "        print('.'.join(path) + '=' + json.dumps(value, separators=(',', ':')))\n"
        "top = json.load(open(sys.argv[1]))\n"
        "if not isinstance(top, dict): sys.exit('not an object')\n"
        "walk([], top)\n";
    const std::string path = dir.pathOf(name);
    const testsupport::ChildStreams streams{
        .captureDir = dir.parent(), .captureErrors = true, .inputFromNull = true};
    const RunResult parsed = testsupport::RunInChild(
        [&] {
            execlp("python3", "python3", "-c", kFlatten, path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        },
        streams);
    std::map<std::string, std::string> leaves;
    if (parsed.exitCode != 0) {
        ADD_FAILURE() << name << " is no JSON object (python3 exit " << parsed.exitCode
                      << "): " << parsed.errors << "\n"
                      << dir.read(name);
        return leaves;
    }
    for (const std::string& line : SplitLines(parsed.output)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) leaves[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return leaves;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string JsonArguments(const std::vector<std::string>& args) {
    std::string array = "[";
    for (size_t i = 0; i < args.size(); ++i) array += (i > 0 ? "," : "") + Quoted(args[i]);
    return array + "]";
}

bool IsJsonNumber(const std::string& value) {
    static const std::regex kNumber("[0-9]+(\\.[0-9]+)?(e-?[0-9]+)?");
    return std::regex_match(value, kNumber);
}

std::string WithoutCommas(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    return text;
}

// The figures of the last log record that the summary repeats: the line's start, then the keys
// under "log" that its numbers (commas dropped) go to, in order.
struct LogFigure {
    const char* start;
    std::vector<std::string> keys;
};

const LogFigure kLogFigures[] = {
    {"Size of all TEXTual Files: ", {"size_of_all_textual_files"}},
    {"Word count: ", {"word_count", "distinct_words"}},
    {"Number Of Files: ", {"number_of_files"}},
    {"Number Of Lines: ", {"number_of_lines"}},
    {"Used value for third parameter in KB: ", {"used_buffer_size_kb"}},
    {"Use next time as third parameter: ", {"advised_buffer_size_kb"}},
};

// The numbers of a log line in order, commas dropped: "Word count: 1,234 of them 99 distinct"
// gives {"1234", "99"}.
std::vector<std::string> NumbersOf(const std::string& line) {
    static const std::regex kGroupedNumber("[0-9][0-9,]*");
    std::vector<std::string> numbers;
    for (std::sregex_iterator at(line.begin(), line.end(), kGroupedNumber), end; at != end; ++at)
        numbers.push_back(WithoutCommas(at->str()));
    return numbers;
}

// Every figure of kLogFigures that the last record has is in the summary's "log" object with the
// same value, and none that the record lacks. Returns the record's figures by key.
std::map<std::string, std::string> ExpectLogFiguresInSummary(
    const std::string& log, const std::map<std::string, std::string>& leaves) {
    std::map<std::string, std::string> figures;
    const std::vector<std::string> record = LastLogRecord(log);
    for (const LogFigure& figure : kLogFigures) {
        for (const std::string& line : record) {
            if (line.rfind(figure.start, 0) != 0) continue;
            const std::vector<std::string> numbers = NumbersOf(line);
            EXPECT_EQ(numbers.size(), figure.keys.size()) << line;
            for (size_t i = 0; i < figure.keys.size() && i < numbers.size(); ++i)
                figures[figure.keys[i]] = numbers[i];
        }
        for (const std::string& key : figure.keys) {
            const auto in = leaves.find("log." + key);
            const auto want = figures.find(key);
            if (want == figures.end()) {
                EXPECT_TRUE(in == leaves.end()) << "log." << key << " without its log line";
            } else {
                EXPECT_TRUE(in != leaves.end() && in->second == want->second)
                    << "log." << key << " is " << (in == leaves.end() ? "absent" : in->second)
                    << ", the log says " << want->second;
            }
        }
    }
    return figures;
}

std::string Leaf(const std::map<std::string, std::string>& leaves, const std::string& key) {
    const auto at = leaves.find(key);
    return at == leaves.end() ? "<absent>" : at->second;
}

void ExpectSecondsKeys(const std::map<std::string, std::string>& leaves) {
    for (const char* phase : {"scan", "index", "flush", "sort", "total"}) {
        const std::string value = Leaf(leaves, std::string("seconds.") + phase);
        EXPECT_TRUE(value == "null" || IsJsonNumber(value)) << phase << ": " << value;
    }
    EXPECT_TRUE(IsJsonNumber(Leaf(leaves, "seconds.total")));
}

// The summary of a run that completed: `known` are the corpus's own figures; where the log record
// has the same figures (X and Y), they agree with it too. Z never sorts.
void ExpectSuccessSummary(const CliDir& dir, const std::string& name,
                          const std::vector<std::string>& args, const Figures& known, bool sorts) {
    const std::map<std::string, std::string> leaves = JsonLeaves(dir, name);
    EXPECT_EQ(Leaf(leaves, "version"), Quoted(GRAVLINDER_VERSION));
    EXPECT_EQ(Leaf(leaves, "arguments"), JsonArguments(args));
    EXPECT_EQ(Leaf(leaves, "exit"), "0");
    EXPECT_EQ(Leaf(leaves, "reason"), "null");
    EXPECT_EQ(Leaf(leaves, "signal"), "null");
    EXPECT_EQ(Leaf(leaves, "files"), std::to_string(known.files));
    EXPECT_EQ(Leaf(leaves, "bytes"), std::to_string(known.bytes));
    EXPECT_EQ(Leaf(leaves, "lines"), std::to_string(known.lines));
    EXPECT_EQ(Leaf(leaves, "phrases"), std::to_string(known.phrases));
    EXPECT_EQ(Leaf(leaves, "distinct"), std::to_string(known.distinct));
    const std::map<std::string, std::string> logged = ExpectLogFiguresInSummary(dir.log(), leaves);
    if (sorts) {
        // X and Y: the record has the counts, and the top level repeats them.
        EXPECT_EQ(Leaf(leaves, "files"), Leaf(logged, "number_of_files"));
        EXPECT_EQ(Leaf(leaves, "bytes"), Leaf(logged, "size_of_all_textual_files"));
        EXPECT_EQ(Leaf(leaves, "lines"), Leaf(logged, "number_of_lines"));
        EXPECT_EQ(Leaf(leaves, "phrases"), Leaf(logged, "word_count"));
        EXPECT_EQ(Leaf(leaves, "distinct"), Leaf(logged, "distinct_words"));
    }
    ExpectSecondsKeys(leaves);
    for (const char* phase : {"scan", "index", "flush"})
        EXPECT_TRUE(IsJsonNumber(Leaf(leaves, std::string("seconds.") + phase))) << phase;
    if (sorts) {
        EXPECT_TRUE(IsJsonNumber(Leaf(leaves, "seconds.sort")));
    } else {
        EXPECT_EQ(Leaf(leaves, "seconds.sort"), "null");
    }
    EXPECT_TRUE(IsJsonNumber(Leaf(leaves, "peak_rss_bytes")));
    EXPECT_EQ(Leaf(leaves, "advice"), "null");
    EXPECT_EQ(Leaf(leaves, "try_buffer_size"), "null");
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The bytes of --help: banner, release notes and usage.
std::string HelpText() {
    const CliDir dir;
    return dir.run({"--help"}).output;
}

TEST(ConsoleOptions, HelpAndVersionWinWhereverTheyStandAmongTheOptions) {
    const std::string help = HelpText();
    ASSERT_NE(help.find("\nUsage: Gravlinder InFile OutFile"), std::string::npos) << help;
    const std::string version = "gravlinder " GRAVLINDER_VERSION "\n";
    struct Case {
        std::vector<std::string> args;
        bool isHelp;
    };
    const Case cases[] = {
        {{"-h"}, true},
        {{"-q", "-h"}, true},
        {{"--no-progress", "--progress", "-h", "in.lst", "out.txt"}, true},
        {{"--summary", "s.json", "--quiet", "-h"}, true},
        {{"-h", "-x"}, true},  // -x is InFile: the options ended at -h's right
        {{"-V"}, false},
        {{"-q", "-V", "in.lst", "out.txt"}, false},
        {{"--summary=s.json", "--progress", "-V", "in.lst", "out.txt", "Z"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(JsonArguments(c.args));
        CliDir dir;
        WriteSmallCorpus(dir);
        const RunResult result = dir.run(c.args);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, c.isHelp ? help : version);
        EXPECT_EQ(result.errors, "");
        EXPECT_FALSE(dir.exists("Gravlinder.LOG"));
        EXPECT_FALSE(dir.exists("out.txt"));
    }
}

// A wrong command line prints the notes and the usage (after the banner, but for --plan and
// --merge), one stderr line and exits with 1, before anything is opened.
TEST(ConsoleOptions, WrongCommandLinesPrintTheUsageAndOneReason) {
    const std::string help = HelpText();
    const size_t notes = help.find("\nRelease notes of Gravlinder:\n");
    ASSERT_NE(notes, std::string::npos) << help;
    const std::string withoutBanner = help.substr(notes);
    const std::vector<std::string> plan = {"4", "in.lst", "out.txt", "1023", "D", "X"};
    struct Case {
        std::vector<std::string> args;
        const char* reason;
        bool banner;
    };
    const auto planWith = [&plan](std::vector<std::string> options) {
        options.push_back("--plan");
        options.insert(options.end(), plan.begin(), plan.end());
        return options;
    };
    const Case cases[] = {
        {{}, "expected 2 to 5 arguments, got 0", true},
        {{"in.lst"}, "expected 2 to 5 arguments, got 1", true},
        {{"-q", "in.lst"}, "expected 2 to 5 arguments, got 1", true},
        {{"--quiet", "--no-progress", "--"}, "expected 2 to 5 arguments, got 0", true},
        {{"-q", "--", "in.lst"}, "expected 2 to 5 arguments, got 1", true},
        {{"--progress", "in.lst", "out.txt", "1023", "d", "x", "extra"},
         "expected 2 to 5 arguments, got 6",
         true},
        {{"-x"}, "unknown option -x", true},
        {{"--bogus"}, "unknown option --bogus", true},
        {{"-x", "a", "b", "c", "d", "e"}, "unknown option -x", true},
        {{"-q", "-x"}, "unknown option -x", true},
        {planWith({"-q"}), "--plan takes no -q, only --summary", false},
        {planWith({"--summary", "s.json", "--progress"}),
         "--plan takes no --progress, only --summary", false},
        {planWith({"--no-progress"}), "--plan takes no --no-progress, only --summary", false},
        {{"--quiet", "--merge", "out.txt", "a.txt"},
         "--merge takes no --quiet, only --summary",
         false},
        {{"--progress", "--merge", "out.txt", "a.txt"},
         "--merge takes no --progress, only --summary",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(JsonArguments(c.args));
        CliDir dir;
        WriteSmallCorpus(dir);
        const RunResult result = dir.run(c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, c.banner ? help : withoutBanner);
        EXPECT_EQ(result.errors, std::string("gravlinder: ") + c.reason + "; see --help\n");
        EXPECT_FALSE(dir.exists("Gravlinder.LOG"));
        EXPECT_FALSE(dir.exists("out.txt"));
    }
}

// Any first argument that is none of the options is InFile, one that begins with '-' included;
// after "--" even an option's name is.
TEST(ConsoleOptions, FirstArgumentThatIsNoOptionIsTheFileList) {
    struct Case {
        const char* listName;  // the file list the case writes
        std::vector<std::string> args;
        bool quiet;
    };
    const Case cases[] = {
        {"-x", {"-x", "out.txt"}, false},
        {"-x", {"-x", "out.txt", "1100", "c", "y"}, false},
        {"-qq", {"-qq", "out.txt"}, false},
        {"--progress=1", {"--progress=1", "out.txt", "b"}, false},
        {"-q", {"--", "-q", "out.txt"}, false},
        {"--help", {"-q", "--", "--help", "out.txt", "1023"}, true},
        {"-x", {"--quiet", "-x", "out.txt"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(JsonArguments(c.args));
        CliDir dir;
        WriteSmallCorpus(dir, c.listName);
        const RunResult result = dir.run(c.args);
        EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
        EXPECT_EQ(result.errors, "");
        if (c.quiet) {
            EXPECT_EQ(result.output, "Gravlinder: Done.\n");
        } else {
            EXPECT_TRUE(EndsWith(result.output, "\nGravlinder: Done.\n")) << result.output;
        }
        EXPECT_EQ(SplitCrLfLines(dir.read("out.txt")), kSmallPhrases);
        EXPECT_NE(dir.log().find(
                      "Input File with a list of TEXTual Files: " + std::string(c.listName) + "\n"),
                  std::string::npos)
            << dir.log();
    }
    // A list named like an option that is not there is a list that cannot be opened.
    CliDir dir;
    const RunResult missing = dir.run({"-x", "out.txt"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(EndsWith(missing.output, "Gravlinder: Can't open file -x \n")) << missing.output;
    EXPECT_EQ(missing.errors, "gravlinder: -x: No such file or directory\n");
}

// -q changes stdout only: every argument form gives the word list and the log of the same run
// without it (times and rates aside).
TEST(ConsoleQuiet, EveryArgumentFormGivesTheFilesOfTheRunWithoutIt) {
    struct Case {
        std::vector<std::string> args;
        const char* option;
        bool sorted;
    };
    const Case cases[] = {
        {{"in.lst", "out.txt"}, "-q", true},
        {{"in.lst", "out.txt", "2000"}, "--quiet", true},
        {{"in.lst", "out.txt", "y"}, "-q", true},
        {{"in.lst", "out.txt", "Z"}, "-q", false},
        {{"in.lst", "out.txt", "1100", "a"}, "--quiet", true},
        {{"in.lst", "out.txt", "1100", "y"}, "-q", true},
        {{"in.lst", "out.txt", "1100", "b", "x"}, "-q", true},
        {{"in.lst", "out.txt", "1100", "c", "y"}, "--quiet", true},
        {{"in.lst", "out.txt", "1100", "d", "z"}, "-q", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> quietArgs = {c.option};
        quietArgs.insert(quietArgs.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(JsonArguments(quietArgs));
        CliDir loudDir;
        CliDir quietDir;
        WriteSmallCorpus(loudDir);
        WriteSmallCorpus(quietDir);
        const RunResult loud = loudDir.run(c.args);
        const RunResult quiet = quietDir.run(quietArgs);
        ASSERT_EQ(loud.exitCode, 0) << loud.output;
        EXPECT_EQ(quiet.exitCode, 0);
        EXPECT_EQ(quiet.output, "Gravlinder: Done.\n");
        EXPECT_EQ(quiet.errors, "");
        EXPECT_EQ(loud.errors, "");
        const std::string list = loudDir.read("out.txt");
        EXPECT_TRUE(quietDir.read("out.txt") == list);
        const std::vector<std::string> lines = SplitCrLfLines(list);
        EXPECT_EQ(c.sorted ? lines : Sorted(lines), kSmallPhrases);
        EXPECT_FALSE(loudDir.log().empty());
        EXPECT_EQ(Timeless(quietDir.log()), Timeless(loudDir.log()));
        EXPECT_EQ(quietDir.list(), loudDir.list());
    }
}

// A failing run with -q prints only its "Gravlinder: " line(s), without the empty lines; stderr,
// the exit code, the log and the files are those of the run without it.
TEST(ConsoleQuiet, FailingRunPrintsOnlyItsFailureLines) {
    struct Case {
        const char* what;
        std::function<void(const CliDir&)> setUp;
        std::vector<std::string> args;
        std::string quietOutput;
    };
    const Case cases[] = {
        {"a listed file is missing",
         [](const CliDir& dir) {
             WriteSmallCorpus(dir);
             dir.write("m.lst", "a.txt\nmissing.txt\nb.txt\n");
         },
         {"m.lst", "out.txt"},
         "Gravlinder: Can't open file missing.txt \n"},
        {"the file list is missing",
         [](const CliDir&) {},
         {"none.lst", "out.txt"},
         "Gravlinder: Can't open file none.lst \n"},
        {"the word list cannot be created",
         [](const CliDir& dir) { WriteSmallCorpus(dir); },
         {"in.lst", "nodir/out.txt"},
         "Gravlinder: Can't create file nodir/out.txt \n"},
        {"the log is a directory",
         [](const CliDir& dir) {
             WriteSmallCorpus(dir);
             ASSERT_EQ(mkdir(dir.pathOf("Gravlinder.LOG").c_str(), 0700), 0);
         },
         {"in.lst", "out.txt"},
         "Gravlinder: Can't open file Gravlinder.LOG.\n"},
        {"a full pool",
         [](const CliDir& dir) { WriteFillingCorpus(dir, 1); },
         {"f.lst", "out.txt"},
         kPoolFullMessage},
        {"a full swap file",
         [](const CliDir& dir) { WriteFillingCorpus(dir, 1); },
         {"f.lst", "out.txt", "Z"},
         kPoolFullMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir loudDir;
        CliDir quietDir;
        c.setUp(loudDir);
        c.setUp(quietDir);
        std::vector<std::string> quietArgs = {"-q"};
        quietArgs.insert(quietArgs.end(), c.args.begin(), c.args.end());
        const RunResult loud = loudDir.run(c.args);
        const RunResult quiet = quietDir.run(quietArgs);
        EXPECT_EQ(loud.exitCode, 1);
        EXPECT_EQ(quiet.exitCode, 1);
        EXPECT_EQ(quiet.output, c.quietOutput);
        EXPECT_TRUE(EndsWith(loud.output, c.quietOutput)) << loud.output;
        EXPECT_EQ(quiet.errors, loud.errors);
        EXPECT_EQ(Timeless(quietDir.log()), Timeless(loudDir.log()));
        EXPECT_EQ(quietDir.list(), loudDir.list());
        EXPECT_FALSE(quietDir.exists("out.txt"));
    }
}

// On a terminal the progress line is drawn in place with -q, cleared before "Gravlinder: Done.";
// it is off without -q (stdout is that terminal), with --no-progress, and when OutFile is stderr.
TEST(ConsoleProgress, DrawnInPlaceOnATerminal) {
    if (!HaveScript()) GTEST_SKIP() << "no script(1) to run the binary on a pseudo-terminal";
    const std::string start = std::string("\r") + kSmallStart + "\033[K";
    struct Case {
        std::vector<std::string> args;
        bool drawn;
    };
    const Case cases[] = {
        {{"-q", "in.lst", "out.txt"}, true},
        {{"--quiet", "in.lst", "out.txt", "z"}, true},
        {{"--progress", "in.lst", "out.txt"}, true},
        {{"in.lst", "out.txt"}, false},
        {{"-q", "--no-progress", "in.lst", "out.txt"}, false},
        {{"--progress", "--no-progress", "in.lst", "out.txt"}, false},
        {{"-q", "--progress", "in.lst", "/dev/stderr"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(JsonArguments(c.args));
        CliDir dir;
        WriteSmallCorpus(dir);
        const RunResult result = RunUnderTerminal(dir, c.args);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        const std::string& out = result.output;
        const bool quiet = c.args[0] == "-q" || c.args[0] == "--quiet";
        const size_t at = out.find(start);
        if (c.drawn) {
            ASSERT_NE(at, std::string::npos) << out;
            const size_t cleared = out.find("\r\033[K", at + start.size());
            ASSERT_NE(cleared, std::string::npos) << out;
            EXPECT_LT(cleared, out.find("Gravlinder: Done."));
            if (quiet) {
                EXPECT_EQ(out.substr(0, start.size()), start);
                EXPECT_TRUE(EndsWith(out, "\r\033[KGravlinder: Done.\r\n")) << out;
            }
        } else {
            EXPECT_EQ(out.find(" of 105 bytes, "), std::string::npos) << out;
            EXPECT_EQ(out.find("\033[K"), std::string::npos) << out;
            if (quiet && c.args[1] == "--no-progress") {
                EXPECT_EQ(out, "Gravlinder: Done.\r\n");
            }
            EXPECT_TRUE(EndsWith(out, "Gravlinder: Done.\r\n")) << out;
        }
    }
}

// --progress where stderr is a file: whole LF-ended lines, the first at the start of the scan, the
// last at its end; OutFile stderr's file takes only the word list.
TEST(ConsoleProgress, ForcedOnAFileWritesWholeLines) {
    for (const char* quiet : {"-q", ""}) {
        SCOPED_TRACE(quiet);
        CliDir dir;
        WriteSmallCorpus(dir);
        std::vector<std::string> args = {"--progress", "in.lst", "out.txt"};
        if (*quiet != '\0') args.insert(args.begin(), quiet);
        const RunResult result = dir.run(args);
        EXPECT_EQ(result.exitCode, 0);
        if (*quiet != '\0') {
            EXPECT_EQ(result.output, "Gravlinder: Done.\n");
        }
        const std::string& errors = result.errors;
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), '\n');
        EXPECT_EQ(errors.find_first_of("\r\033"), std::string::npos) << errors;
        const std::vector<std::string> lines = SplitLines(errors);
        ASSERT_GE(lines.size(), 2u) << errors;
        EXPECT_EQ(lines.front(), kSmallStart);
        EXPECT_EQ(
            lines.back().rfind("105 of 105 bytes, 2 of 2 files, 11 phrases, 11 distinct, ", 0), 0u)
            << lines.back();
        EXPECT_EQ(SplitCrLfLines(dir.read("out.txt")), kSmallPhrases);
    }
    CliDir dir;
    WriteSmallCorpus(dir);
    const RunResult toStderr = dir.run({"-q", "--progress", "in.lst", "/dev/stderr"});
    EXPECT_EQ(toStderr.exitCode, 0);
    EXPECT_EQ(toStderr.output, "Gravlinder: Done.\n");
    EXPECT_EQ(toStderr.errors, CrLfLines(kSmallPhrases));
}

// OutFile /dev/stdout: stdout carries exactly the word list, through a pipe or into a file, and
// the console goes to stderr, "Gravlinder: Done." last.
TEST(ConsoleStdout, WordListOnStdoutAndTheConsoleOnStderr) {
    CliDir reference;
    WriteSmallCorpus(reference);
    const RunResult toFile = reference.run({"in.lst", "out.txt"});
    ASSERT_EQ(toFile.exitCode, 0);
    const std::string list = reference.read("out.txt");
    ASSERT_EQ(SplitCrLfLines(list), kSmallPhrases);
    struct Case {
        bool quiet;
        bool pipe;
    };
    for (const Case c :
         {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(std::string(c.quiet ? "-q" : "loud") + (c.pipe ? ", pipe" : ", file"));
        CliDir dir;
        WriteSmallCorpus(dir);
        std::vector<std::string> args = {"in.lst", "/dev/stdout"};
        if (c.quiet) args.insert(args.begin(), "-q");
        RunResult result;
        if (c.pipe) {
            // The exit code of the run, not of cat, is kept in a file.
            result = RunShell(dir, "{ " + CommandOf(args) + "; echo $? > rc.txt; } | cat");
            EXPECT_EQ(dir.read("rc.txt"), "0\n");
        } else {
            result = dir.run(args);
            EXPECT_EQ(result.exitCode, 0);
        }
        EXPECT_TRUE(result.output == list) << result.output;
        if (c.quiet) {
            EXPECT_EQ(result.errors, "Gravlinder: Done.\n");
        } else {
            EXPECT_EQ(Timeless(result.errors), Timeless(toFile.output));
            EXPECT_TRUE(EndsWith(result.errors, "\nGravlinder: Done.\n")) << result.errors;
        }
        EXPECT_EQ(Timeless(dir.log()), Timeless(reference.log()));
    }
}

TEST(ConsoleSummary, CompletedRunAgreesWithTheLog) {
    struct Case {
        std::vector<std::string> args;
        bool sorts;
    };
    const Case cases[] = {
        {{"--summary", "s.json", "in.lst", "out.txt"}, true},
        {{"-q", "--summary=s.json", "in.lst", "out.txt", "1100", "c"}, true},
        {{"--summary", "s.json", "-q", "in.lst", "out.txt", "y"}, true},
        {{"--no-progress", "--summary=s.json", "in.lst", "out.txt", "z"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(JsonArguments(c.args));
        CliDir dir;
        WriteSmallCorpus(dir);
        const RunResult result = dir.run(c.args);
        ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
        EXPECT_EQ(result.errors, "");
        ExpectSuccessSummary(dir, "s.json", c.args, kSmallFigures, c.sorts);
        // Only what the run makes is left: the staging file of the summary is gone.
        std::vector<std::string> made = {"Gravlinder.LOG", "a.txt",   "b.txt",
                                         "in.lst",         "out.txt", "s.json"};
        if (!c.sorts) made.insert(made.begin() + 1, "Gravlinder_64bit.swp");
        EXPECT_EQ(dir.list(), made);
    }
}

// A full pool (X, Y) or swap file (Z) names how far the run got and the BufferSize to retry with,
// on stderr and in the summary; one retry with it completes. The same corpus is given as forty
// files and as one.
TEST(ConsoleSummary, FullIndexAdvisesABufferSizeThatCompletes) {
    const std::regex kInMemory(
        "the index is full after ([0-9]+)% of the text \\(pool 'a', length 12\\); "
        "try BufferSize ([0-9]+)");
    const std::regex kExternal(
        "the swap file is full after ([0-9]+)% of the text; try BufferSize ([0-9]+)");
    for (const uint64_t files : {40u, 1u}) {
        for (const char* method : {"x", "y", "z"}) {
            SCOPED_TRACE(std::string(method) + " over " + std::to_string(files) + " file(s)");
            const bool external = *method == 'z';
            CliDir dir;
            WriteFillingCorpus(dir, files);
            const std::vector<std::string> args = {"--summary", "s.json", "f.lst", "out.txt",
                                                   "1023",      "d",      method};
            const RunResult full = dir.run(args);
            EXPECT_EQ(full.exitCode, 1);
            EXPECT_TRUE(EndsWith(full.output, "\n" + std::string(kPoolFullMessage))) << full.output;
            ASSERT_TRUE(EndsWith(full.errors, "\n")) << full.errors;
            ASSERT_EQ(full.errors.rfind("gravlinder: ", 0), 0u) << full.errors;
            const std::string reason = full.errors.substr(12, full.errors.size() - 13);
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(reason, parts, external ? kExternal : kInMemory))
                << reason;
            const int percent = std::stoi(parts[1].str());
            const std::string tryKb = parts[2].str();
            EXPECT_GE(percent, 0);
            EXPECT_LE(percent, 99) << "the run stopped before the end of the text";
            EXPECT_GT(std::stoul(tryKb), 1023u);

            const std::map<std::string, std::string> leaves = JsonLeaves(dir, "s.json");
            EXPECT_EQ(Leaf(leaves, "arguments"), JsonArguments(args));
            EXPECT_EQ(Leaf(leaves, "exit"), "1");
            EXPECT_EQ(Leaf(leaves, "reason"), Quoted(reason));
            EXPECT_EQ(Leaf(leaves, "signal"), "null");
            EXPECT_EQ(Leaf(leaves, "advice"), Quoted("try BufferSize " + tryKb));
            EXPECT_EQ(Leaf(leaves, "try_buffer_size"), tryKb);
            ExpectSecondsKeys(leaves);
            const std::map<std::string, std::string> logged =
                ExpectLogFiguresInSummary(dir.log(), leaves);
            EXPECT_EQ(Leaf(logged, "used_buffer_size_kb"), "1023");
            EXPECT_FALSE(dir.exists("out.txt"));

            // Every line gives one phrase, so the record's phrase count (the phrase being stored
            // included) says where the scan stood: at its line's full stop. N may fall short of
            // that share (the scan counts the text by its console lines, one every 2^18 phrases,
            // and the phrases since at the fewest bytes a phrase can take), but never runs ahead
            // of it by more than one read block: an N too large would advise too little.
            const uint64_t stored = std::stoull(Leaf(logged, "word_count"));
            ASSERT_GT(stored, 0u);
            const uint64_t total = kFillingLines * kFillingLineBytes;
            const uint64_t at = (stored - 1) * kFillingLineBytes + kFillingLineBytes - 1;
            const uint64_t high = std::min(total, at + kReadBlockBytes);
            EXPECT_LE(static_cast<uint64_t>(percent), 100 * high / total)
                << "the scan stood at byte " << at << " of " << total;

            const std::vector<std::string> retry = {"--summary", "r.json", "-q", "f.lst",
                                                    "out.txt",   tryKb,    "d",  method};
            const RunResult again = dir.run(retry);
            EXPECT_EQ(again.exitCode, 0) << again.output << again.errors;
            EXPECT_EQ(again.output, "Gravlinder: Done.\n");
            EXPECT_EQ(again.errors, "");
            if (again.exitCode != 0) continue;
            EXPECT_EQ(dir.sizeOf("out.txt"), kFillingLines * kFillingLineBytes);
            ExpectSuccessSummary(dir, "r.json", retry,
                                 {files, kFillingLines * kFillingLineBytes, kFillingLines,
                                  kFillingLines, kFillingLines},
                                 !external);
        }
    }
}

TEST(ConsoleSummary, UsageErrorIsSummarised) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const Case cases[] = {
        {{"--summary", "s.json", "in.lst"}, "expected 2 to 5 arguments, got 1; see --help"},
        {{"-q", "--summary=s.json", "a", "b", "c", "d", "e", "f"},
         "expected 2 to 5 arguments, got 6; see --help"},
        {{"--summary", "s.json", "-x"}, "unknown option -x; see --help"},
        {{"--summary=s.json", "-q", "--plan"}, "--plan takes no -q, only --summary; see --help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(JsonArguments(c.args));
        CliDir dir;
        WriteSmallCorpus(dir);
        const RunResult result = dir.run(c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.errors, std::string("gravlinder: ") + c.reason + "\n");
        const std::map<std::string, std::string> leaves = JsonLeaves(dir, "s.json");
        EXPECT_EQ(Leaf(leaves, "version"), Quoted(GRAVLINDER_VERSION));
        EXPECT_EQ(Leaf(leaves, "arguments"), JsonArguments(c.args));
        EXPECT_EQ(Leaf(leaves, "exit"), "1");
        EXPECT_EQ(Leaf(leaves, "reason"), Quoted(c.reason));
        EXPECT_EQ(Leaf(leaves, "signal"), "null");
        for (const char* count : {"files", "bytes", "lines", "phrases", "distinct"})
            EXPECT_EQ(Leaf(leaves, count), "0") << count;
        ExpectSecondsKeys(leaves);
        EXPECT_EQ(Leaf(leaves, "seconds.scan"), "null");
        EXPECT_EQ(Leaf(leaves, "advice"), "null");
        EXPECT_EQ(Leaf(leaves, "try_buffer_size"), "null");
        EXPECT_FALSE(dir.exists("Gravlinder.LOG"));
    }
}

// A summary that would overwrite one of the run's own files is refused before the run; that file
// stays as it was.
TEST(ConsoleSummary, SummaryThatIsOneOfTheRunsFilesIsRefused) {
    const std::string earlierLog = "Gravlinder report:\nan earlier record\n\n";
    struct Case {
        std::string summary;
        std::vector<std::string> run;  // InFile, OutFile and the rest
        std::string shownName;         // the name in "Can't create file"
        std::string reason;
    };
    const Case cases[] = {
        {"in.lst", {"in.lst", "out.txt"}, "in.lst", "in.lst: is also the file list"},
        {"./in.lst", {"in.lst", "out.txt"}, "./in.lst", "./in.lst: is also the file list"},
        {"in.lst", {"./in.lst", "out.txt", "z"}, "in.lst", "in.lst: is also the file list"},
        {"out.txt", {"in.lst", "out.txt"}, "out.txt", "out.txt: is also the summary"},
        {"./out.txt", {"in.lst", "out.txt", "y"}, "out.txt", "out.txt: is also the summary"},
        {"Gravlinder.LOG",
         {"in.lst", "out.txt"},
         "Gravlinder.LOG",
         "Gravlinder.LOG: is also the log"},
        {"Gravlinder_64bit.swp",
         {"in.lst", "out.txt", "Z"},
         "Gravlinder_64bit.swp",
         "Gravlinder_64bit.swp: is also the swap file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-q", "--summary", c.summary};
        args.insert(args.end(), c.run.begin(), c.run.end());
        SCOPED_TRACE(JsonArguments(args));
        CliDir dir;
        WriteSmallCorpus(dir);
        dir.write("out.txt", "an earlier word list\r\n");
        dir.write("Gravlinder.LOG", earlierLog);
        const RunResult result = dir.run(args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, "Gravlinder: Can't create file " + c.shownName + " \n");
        EXPECT_EQ(result.errors, "gravlinder: " + c.reason + "\n");
        EXPECT_EQ(dir.read("in.lst"), "a.txt\nb.txt\n");
        EXPECT_EQ(dir.read("out.txt"), "an earlier word list\r\n");
        EXPECT_EQ(dir.log(), earlierLog);
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"Gravlinder.LOG", "a.txt", "b.txt",
                                                        "in.lst", "out.txt"}));
    }
}

}  // namespace
}  // namespace grav::cli
