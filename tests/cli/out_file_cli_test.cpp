// The word list replaces OutFile only when it is complete. A run stopped by a signal while the
// list is written, sorted or rewritten leaves the old OutFile (and, unless the signal was SIGKILL,
// no staging file); OutFile keeps its permission bits, symlinks are followed to the file they
// name, a hard link keeps the old content, and a FIFO is written once instead of read back.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli_harness.h"
#include "fault_support.h"

namespace grav::cli {
namespace {

// A corpus whose flush, sort and rewrite each take a while: 400,000 distinct phrases in one file,
// and a BufferSize that holds them (method Z: a swap file of 40 MB).
const std::string& LargeText() {
    static const std::string text = [] {
        std::string t;
        // Every word is new, so every phrase is, and their first letters spread them over all
        // the pools.
        for (uint64_t i = 0; i < 400000; i += 4) {
            t += LetterCode(i) + " " + LetterCode(i + 1) + " " + LetterCode(i + 2) + " " +
                 LetterCode(i + 3) + "\n";
        }
        return t;
    }();
    return text;
}

const char* BufferFor(const char* method) { return method[0] == 'z' ? "40000" : "2000"; }

// The word list a run that is left alone writes for LargeText() with `method`.
const std::string& CompleteList(const char* method) {
    static std::string lists[2];
    std::string& list = lists[method[0] == 'z' ? 1 : 0];
    if (list.empty()) {
        CliDir dir;
        dir.write("a.txt", LargeText());
        dir.write("in.lst", "a.txt\n");
        const RunResult result = dir.run({"in.lst", "out.txt", BufferFor(method), method});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        list = dir.read("out.txt");
    }
    return list;
}

bool HasStagingFile(const char* folder, const char* outName) {
    const std::string start = std::string(".") + outName + ".gravlinder.";
    bool found = false;
    if (DIR* d = opendir(folder)) {
        while (dirent* entry = readdir(d))
            if (std::strncmp(entry->d_name, start.c_str(), start.size()) == 0) found = true;
        closedir(d);
    }
    return found;
}

// For beforeExec: a watcher process that reads the run's console (its stdout file) until it shows
// `marker` while a staging file of out.txt exists; then it stops the run, notes in `note` whether
// the staging file was still there while the run stood still, sends `signal` and lets it go on.
void SignalWhenShown(const char* marker, int signal, const std::string& note) {
    const pid_t run = getpid();  // the binary, once this process has executed it
    if (fork() != 0) return;
    const int console = open("/proc/self/fd/1", O_RDONLY);
    char text[8192];
    for (int round = 0; round < 600000 && kill(run, 0) == 0; ++round) {
        struct stat info;
        const off_t size = fstat(console, &info) == 0 ? info.st_size : 0;
        const off_t from = size > off_t{4096} ? size - 4096 : 0;  // the markers are recent lines
        const ssize_t got = pread(console, text, sizeof text - 1, from);
        text[got > 0 ? got : 0] = '\0';
        if (std::strstr(text, marker) != nullptr && HasStagingFile(".", "out.txt")) {
            kill(run, SIGSTOP);
            const bool staged = HasStagingFile(".", "out.txt");
            const int fd = open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (write(fd, staged ? "staged" : "passed", 6) != 6) _exit(2);
            close(fd);
            kill(run, signal);
            kill(run, SIGCONT);
            _exit(0);
        }
        usleep(100);
    }
    _exit(1);
}

// What the watcher noted ("staged", "passed", or "" when it never fired); removes the note.
std::string TakeNote(const std::string& note) {
    std::string seen;
    if (std::FILE* f = std::fopen(note.c_str(), "rb")) {
        char buffer[16] = {};
        seen.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
        std::fclose(f);
        std::remove(note.c_str());
    }
    return seen;
}

TEST(OutFileSignals, StoppedRunLeavesTheOldListAndNoStagingFile) {
    struct Case {
        const char* method;
        const char* marker;  // the phase: the console line that starts it
        int signal;
    };
    const Case cases[] = {
        {"x", "Flushing unsorted words ...\n", SIGINT},
        {"x", "Flushing unsorted words ...\n", SIGKILL},
        {"y", "Flushing unsorted words ...\n", SIGHUP},
        {"x", "Sorting(", SIGTERM},
        {"y", "Sorting(", SIGINT},
        {"x", "Flushing sorted words ...\n", SIGTERM},
        {"x", "Flushing sorted words ...\n", SIGKILL},
        {"y", "Flushing sorted words ...\n", SIGHUP},
        {"z", "Flushing UNsorted words ...\n", SIGTERM},
    };
    const std::string old = "an_old_word_list\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " at " + c.marker + " by signal " +
                     std::to_string(c.signal));
        CliDir dir;
        dir.write("a.txt", LargeText());
        dir.write("in.lst", "a.txt\n");
        dir.write("out.txt", old);
        const std::string note = dir.path() + ".note";  // beside the directory, not in it
        const char* marker = c.marker;
        const int signal = c.signal;
        const RunResult result = dir.run({"in.lst", "out.txt", BufferFor(c.method), c.method},
                                         [&] { SignalWhenShown(marker, signal, note); });
        EXPECT_EQ(result.signal, c.signal) << result.output;
        const std::string seen = TakeNote(note);
        // The run stood still with its staging file present when the signal came: the list was
        // unfinished, so OutFile must be the old one.
        EXPECT_EQ(seen, "staged");
        const std::string now = dir.read("out.txt");
        if (seen == "staged") {
            EXPECT_EQ(now, old);
        } else {
            EXPECT_TRUE(now == old || now == CompleteList(c.method));
        }
        const bool staging = HasStagingFile(dir.path().c_str(), "out.txt");
        // SIGKILL cannot be caught: its staging file stays, but OutFile is intact all the same.
        EXPECT_EQ(staging, c.signal == SIGKILL);
    }
}

// A stop signal that the caller left ignored (nohup) stays ignored: the run finishes.
TEST(OutFileSignals, IgnoredHangUpLetsTheRunFinish) {
    CliDir dir;
    dir.write("a.txt", LargeText());
    dir.write("in.lst", "a.txt\n");
    const std::string note = dir.path() + ".note";
    const RunResult result = dir.run({"in.lst", "out.txt", BufferFor("x"), "x"}, [&] {
        signal(SIGHUP, SIG_IGN);
        SignalWhenShown("Flushing unsorted words ...\n", SIGHUP, note);
    });
    EXPECT_EQ(TakeNote(note), "staged");  // the signal came while the list was being written
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(dir.read("out.txt"), CompleteList("x"));
    EXPECT_EQ(dir.list(),
              (std::vector<std::string>{"Gravlinder.LOG", "a.txt", "in.lst", "out.txt"}));
}

std::string SmallText() { return "the cat sat on the mat and the dog sat on the cat\n"; }

// The word list of SmallText() as a run left alone writes it to a new file (method Z does not
// sort).
std::string SmallList(const char* method) {
    if (method[0] != 'z')
        return "and_the_dog_sat\r\ncat_sat_on_the\r\ndog_sat_on_the\r\nmat_and_the_dog\r\n"
               "on_the_mat_and\r\nsat_on_the_cat\r\nsat_on_the_mat\r\nthe_cat_sat_on\r\n"
               "the_dog_sat_on\r\nthe_mat_and_the\r\n";
    CliDir dir;
    dir.write("a.txt", SmallText());
    dir.write("in.lst", "a.txt\n");
    const RunResult result = dir.run({"in.lst", "out.txt", "1023", method});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return dir.read("out.txt");
}

std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

mode_t ModeOf(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// What the finished list replaces, and what the replacement keeps of it.
TEST(OutFileKinds, TheFinishedListReplacesTheFileOutFileNames) {
    for (const char* method : {"x", "z"}) {
        SCOPED_TRACE(method);
        const std::string list = SmallList(method);
        CliDir dir;
        dir.write("a.txt", SmallText());
        dir.write("in.lst", "a.txt\n");

        // An existing file keeps its permission bits; a hard link to it keeps the old content.
        dir.write("kept.txt", "old\r\n");
        ASSERT_EQ(chmod(dir.pathOf("kept.txt").c_str(), 0604), 0);
        ASSERT_EQ(link(dir.pathOf("kept.txt").c_str(), dir.pathOf("hard.txt").c_str()), 0);
        RunResult result = dir.run({"in.lst", "kept.txt", "1023", method});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(dir.read("kept.txt"), list);
        EXPECT_EQ(ModeOf(dir.pathOf("kept.txt")) & 07777, 0604u);
        EXPECT_EQ(dir.read("hard.txt"), "old\r\n");

        // A new file gets 0666 less the umask.
        result = dir.run({"in.lst", "new.txt", "1023", method}, [] { umask(027); });
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(ModeOf(dir.pathOf("new.txt")) & 07777, 0640u);

        // A symlink, and a dangling one, lead to the file that is replaced or made; the links
        // stay links.
        ASSERT_EQ(mkdir(dir.pathOf("sub").c_str(), 0700), 0);
        dir.write("sub/target.txt", "old\r\n");
        ASSERT_EQ(symlink("sub/target.txt", dir.pathOf("link.txt").c_str()), 0);
        ASSERT_EQ(symlink("target2.txt", dir.pathOf("sub/dangling.txt").c_str()), 0);
        for (const char* name : {"link.txt", "sub/dangling.txt"}) {
            result = dir.run({"in.lst", name, "1023", method});
            EXPECT_EQ(result.exitCode, 0) << result.output;
            EXPECT_TRUE(S_ISLNK(ModeOf(dir.pathOf(name))));
        }
        EXPECT_EQ(dir.read("sub/target.txt"), list);
        EXPECT_EQ(dir.read("sub/target2.txt"), list);

        // A name as long as a name can be: its staging name is cut to fit.
        const std::string longName(255, 'n');
        result = dir.run({"in.lst", longName, "1023", method});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(dir.read(longName), list);

        for (const std::string& name : dir.list())
            EXPECT_EQ(name.find(".gravlinder."), std::string::npos) << name;
    }
}

// A FIFO is written once, when the list is complete, and the run ends (it used to read the list
// back from the FIFO and hang). The staging file lies in $TMPDIR and is gone afterwards.
TEST(OutFileKinds, NonRegularOutFileGetsTheListInOnePass) {
    for (const char* method : {"x", "y", "z"}) {
        SCOPED_TRACE(method);
        const std::string list = SmallList(method);
        CliDir dir;
        dir.write("a.txt", SmallText());
        dir.write("in.lst", "a.txt\n");
        ASSERT_EQ(mkdir(dir.pathOf("tmp").c_str(), 0700), 0);
        ASSERT_TRUE(MakeFifo(dir, "fifo"));
        std::string received;
        std::thread reader([&] {
            std::FILE* fifo = std::fopen(dir.pathOf("fifo").c_str(), "rb");
            if (fifo == nullptr) return;
            char buffer[4096];
            size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, fifo)) > 0)
                received.append(buffer, got);
            std::fclose(fifo);
        });
        const std::string tmp = dir.pathOf("tmp");
        RunResult result = dir.run({"in.lst", "fifo", "1023", method}, [&] {
            setenv("TMPDIR", tmp.c_str(), 1);
            alarm(kHangSeconds);
        });
        reader.join();
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(received, list);

        EXPECT_EQ(NamesIn(tmp), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace grav::cli
