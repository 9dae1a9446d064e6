// The word list replaces OutFile only when it is complete. A run stopped by a signal while the
// list is written, sorted or rewritten leaves the old OutFile (and, unless the signal was SIGKILL,
// no staging file); OutFile keeps its permission bits, symlinks are followed to the file they
// name, a hard link keeps the old content, and a FIFO is written once instead of read back.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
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

// A corpus of `words` new words, four to a line: every phrase is new, and their first letters
// spread them over all the pools.
std::string NewWordsText(uint64_t words) {
    std::string t;
    for (uint64_t i = 0; i < words; i += 4) {
        t += LetterCode(i) + " " + LetterCode(i + 1) + " " + LetterCode(i + 2) + " " +
             LetterCode(i + 3) + "\n";
    }
    return t;
}

// A corpus whose flush, sort and rewrite each take a while: 400,000 distinct phrases in one file,
// and a BufferSize that holds them (method Z: a swap file of 40 MB).
const std::string& LargeText() {
    static const std::string text = NewWordsText(400000);
    return text;
}

const char* BufferFor(const char* method) { return method[0] == 'z' ? "40000" : "2000"; }

// What a run that is left alone leaves for LargeText() with `method`: its word list and its log.
struct Reference {
    std::string list;
    std::string log;
};
const Reference& CompleteRun(const char* method) {
    static Reference runs[2];
    Reference& run = runs[method[0] == 'z' ? 1 : 0];
    if (run.list.empty()) {
        CliDir dir;
        dir.write("a.txt", LargeText());
        dir.write("in.lst", "a.txt\n");
        const RunResult result = dir.run({"in.lst", "out.txt", BufferFor(method), method});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        run = Reference{dir.read("out.txt"), dir.log()};
    }
    return run;
}
const std::string& CompleteList(const char* method) { return CompleteRun(method).list; }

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

// For a helper process: `bytes` written to `path` whole, under another name first, so that
// ReadWhenThere never sees part of them.
void WriteThenRename(const std::string& path, const std::string& bytes) {
    const std::string part = path + ".part";
    if (std::FILE* f = std::fopen(part.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        std::rename(part.c_str(), path.c_str());
    }
}

// The bytes of `path` once a helper process has put them there (it ends when the run's end of its
// pipe or FIFO closes, which may be after the run itself); "" after a minute without them.
std::string ReadWhenThere(const std::string& path) {
    for (int round = 0; round < 6000 && access(path.c_str(), F_OK) != 0; ++round) usleep(10000);
    std::string bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char block[65536];
        size_t got;
        while ((got = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, got);
        std::fclose(f);
    }
    return bytes;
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
        // Every other signal whose default action ends the process.
        {"x", "Flushing unsorted words ...\n", SIGQUIT},
        {"y", "Sorting(", SIGUSR1},
        {"x", "Flushing sorted words ...\n", SIGUSR2},
        {"x", "Flushing unsorted words ...\n", SIGALRM},
        {"x", "Sorting(", SIGXCPU},
        {"y", "Flushing unsorted words ...\n", SIGVTALRM},
        {"x", "Flushing sorted words ...\n", SIGPROF},
        {"x", "Flushing unsorted words ...\n", SIGPOLL},
        {"y", "Sorting(", SIGPWR},
        {"x", "Flushing unsorted words ...\n", SIGSTKFLT},
        {"x", "Sorting(", SIGRTMIN},
        {"z", "Flushing UNsorted words ...\n", SIGRTMAX},
    };
    const std::string old = "an_old_word_list\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " at " + c.marker + " by signal " +
                     std::to_string(c.signal));
        // On a loaded machine the watcher may be scheduled too late for a short phase and find
        // the list already in place: such a round shows nothing of the case (OutFile must then be
        // the old list or the complete one) and is run again, three times at most.
        bool caught = false;
        for (int round = 0; round < 3 && !caught; ++round) {
            CliDir dir;
            dir.write("a.txt", LargeText());
            dir.write("in.lst", "a.txt\n");
            dir.write("out.txt", old);
            const std::string note = dir.path() + ".note";  // beside the directory, not in it
            const char* marker = c.marker;
            const int signal = c.signal;
            const RunResult result =
                dir.run({"in.lst", "out.txt", BufferFor(c.method), c.method}, [&] {
                    LimitResource(RLIMIT_CORE, 0);  // SIGQUIT and SIGXCPU dump a core by default
                    SignalWhenShown(marker, signal, note);
                });
            const std::string seen = TakeNote(note);
            const std::string now = dir.read("out.txt");
            if (seen != "staged") {
                EXPECT_TRUE(now == old || now == CompleteList(c.method));
                continue;
            }
            caught = true;
            // The run stood still with its staging file present when the signal came: the list
            // was unfinished, so OutFile must be the old one.
            EXPECT_EQ(result.signal, c.signal) << result.output;
            EXPECT_EQ(now, old);
            const bool staging = HasStagingFile(dir.path().c_str(), "out.txt");
            // SIGKILL cannot be caught: its staging file stays, but OutFile is intact all the same.
            EXPECT_EQ(staging, c.signal == SIGKILL);
        }
        EXPECT_TRUE(caught) << "the watcher never caught the run in its phase";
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

// A stop signal that comes while the finished list is copied into OutFile (here a FIFO, whose
// reader sends it) is held: the copy goes on to the end, the run finishes its log record, and only
// then does it end by that signal, without "Gravlinder: Done.", leaving no staging file.
TEST(OutFileSignals, SignalDuringTheCopyEndsTheRunOnceTheListIsInPlace) {
    for (const char* method : {"x", "z"}) {
        SCOPED_TRACE(method);
        CliDir dir;
        dir.write("a.txt", LargeText());
        dir.write("in.lst", "a.txt\n");
        ASSERT_TRUE(MakeFifo(dir, "fifo"));
        const std::string tmp = StagingFolderIn(dir);
        const std::string got = dir.pathOf("got.txt");
        const RunResult result =
            dir.run({"in.lst", "fifo", BufferFor(method), method}, [&tmp, &got] {
                setenv("TMPDIR", tmp.c_str(), 1);
                const pid_t run = getpid();
                if (fork() != 0) return;
                // The reader: the first block of the list, the signal, then the rest.
                const int fifo = open("fifo", O_RDONLY);
                std::string bytes;
                char block[65536];
                ssize_t n;
                while ((n = read(fifo, block, sizeof block)) > 0) {
                    if (bytes.empty()) kill(run, SIGTERM);
                    bytes.append(block, static_cast<size_t>(n));
                }
                WriteThenRename(got, bytes);
                _exit(0);
            });
        EXPECT_EQ(result.signal, SIGTERM) << result.output;
        EXPECT_EQ(result.errors, "gravlinder: finishing the copy to fifo, then stopping\n");
        EXPECT_TRUE(ReadWhenThere(got) == CompleteList(method)) << "not the whole list";
        EXPECT_EQ(Count(result.output, "Gravlinder: Done."), 0u) << result.output;
        // The record is the one a run left alone writes.
        EXPECT_EQ(Timeless(dir.log()), Timeless(CompleteRun(method).log));
        EXPECT_EQ(NamesIn(tmp), std::vector<std::string>{});
    }
}

// An OutFile that is one of the descriptors the run started with is written through that
// descriptor, at its own offset, after every console line printed before it and before
// "Gravlinder: Done.": stdout redirected, appending, piped, through a link; stderr; a descriptor
// of an appending file. Nothing is renamed over the file behind it.
TEST(OutFileKinds, DescriptorsTakeTheListThroughThemselves) {
    struct Case {
        const char* what;
        const char* outFile;
        const char* setUp;    // "append" (stdout), "pipe" (stdout), "fd3" or ""
        const char* reading;  // where the list shows: "stdout", "stderr", "r.txt", "piped", "3.txt"
    };
    const Case cases[] = {
        {"stdout redirected to a file", "/dev/stdout", "", "stdout"},
        {"stdout appending to a file", "/dev/stdout", "append", "r.txt"},
        {"stdout piped", "/proc/self/fd/1", "pipe", "piped"},
        {"a link to stdout", "so", "", "stdout"},
        {"stderr", "/dev/stderr", "", "stderr"},
        {"descriptor 3, appending to a file", "/dev/fd/3", "fd3", "3.txt"},
    };
    const std::string earlier = "earlier lines\n";
    for (const char* method : {"x", "z"}) {
        const std::string list = SmallList(method);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", method " + method);
            CliDir dir;
            dir.write("a.txt", SmallText());
            dir.write("in.lst", "a.txt\n");
            dir.write("r.txt", earlier);
            dir.write("3.txt", earlier);
            ASSERT_EQ(symlink("/dev/stdout", dir.pathOf("so").c_str()), 0);
            const std::string setUp = c.setUp;
            const std::string piped = dir.pathOf("piped.txt");
            const RunResult result = dir.run({"in.lst", c.outFile, "1023", method}, [&] {
                if (setUp == "append" || setUp == "fd3") {
                    const int fd = open(setUp == "fd3" ? "3.txt" : "r.txt", O_WRONLY | O_APPEND);
                    dup2(fd, setUp == "fd3" ? 3 : 1);
                    close(fd);
                } else if (setUp == "pipe") {
                    int ends[2];
                    if (pipe(ends) != 0) _exit(125);
                    if (fork() == 0) {
                        close(ends[1]);
                        std::string bytes;
                        char block[4096];
                        ssize_t n;
                        while ((n = read(ends[0], block, sizeof block)) > 0)
                            bytes.append(block, static_cast<size_t>(n));
                        WriteThenRename(piped, bytes);
                        _exit(0);
                    }
                    dup2(ends[1], 1);
                    close(ends[0]);
                    close(ends[1]);
                }
            });
            EXPECT_EQ(result.exitCode, 0) << result.output;
            const std::string reading = c.reading;
            if (reading == "stderr") {
                EXPECT_EQ(result.errors, list);
                continue;
            }
            if (reading == "3.txt") {
                EXPECT_EQ(dir.read("3.txt"), earlier + list);
                EXPECT_FALSE(LogHas(result.output, list));
                continue;
            }
            // The process's stdout carries the list alone (after what an appending file held);
            // the console makes way for it on stderr.
            const std::string out = reading == "stdout"  ? result.output
                                    : reading == "r.txt" ? dir.read("r.txt")
                                                         : ReadWhenThere(piped);
            EXPECT_TRUE(out == (reading == "r.txt" ? earlier + list : list)) << out;
            EXPECT_TRUE(result.errors.starts_with("Gravlinder r.")) << result.errors;
            EXPECT_TRUE(EndsWith(result.errors, "Gravlinder: Done.\n")) << result.errors;
        }
    }
}

// A finished list that cannot be put in place is kept: a FIFO whose reader goes away takes only
// part of it (the run is not ended by SIGPIPE), and the whole list stays in $TMPDIR, named on
// stderr.
TEST(OutFileKept, ListThatAFifoStopsTakingIsKept) {
    CliDir dir;
    dir.write("a.txt", LargeText());
    dir.write("in.lst", "a.txt\n");
    ASSERT_TRUE(MakeFifo(dir, "fifo"));
    const std::string tmp = StagingFolderIn(dir);
    const RunResult result = dir.run({"in.lst", "fifo", BufferFor("x"), "x"}, [&tmp] {
        setenv("TMPDIR", tmp.c_str(), 1);
        alarm(kHangSeconds);
        if (fork() != 0) return;
        close(open("fifo", O_RDONLY));  // the reader leaves before the list, larger than a
        _exit(0);                       // pipe holds, is through
    });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output, "Gravlinder: Can't write file fifo \n")) << result.output;
    const std::string kept = KeptListPath(result.errors);
    EXPECT_EQ(result.errors,
              "gravlinder: fifo: Broken pipe\ngravlinder: the word list is kept in " + kept + "\n");
    EXPECT_EQ(kept.rfind(tmp + "/.fifo.gravlinder.", 0), 0u) << kept;
    EXPECT_TRUE(dir.read(kept.substr(dir.path().size() + 1)) == CompleteList("x"));
}

// The rename is refused (a file that is a mount point; a sticky folder and another owner's file),
// so the list is copied over OutFile in place: the room for it is reserved first, and where the
// file system has none the old OutFile keeps every byte and the list is kept beside it. Where it
// has room, the old file is written over and cut to the list's size. Needs root (mounts; a run as
// another user).
TEST(OutFileInPlace, CopyReservesTheListsRoomBeforeTouchingTheOldFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a small tmpfs, a bind mount, another user";
    struct Case {
        const char* what;
        bool sticky;     // OutFile in the tmpfs root (sticky, world-writable), run as nobody;
                         // otherwise a file of the tmpfs bind-mounted on OutFile
        bool full;       // no room for the list
        bool oldLonger;  // the old OutFile is three times the list's size
    };
    const Case cases[] = {
        {"bind-mounted file, no room", false, true, false},
        {"bind-mounted file longer than the list, room", false, false, true},
        {"sticky folder, another owner's file, no room", true, true, false},
    };
    const std::string text = NewWordsText(8000);  // a list of 2,000 lines, some 40 KB
    std::string list;
    {
        CliDir reference;
        reference.write("a.txt", text);
        reference.write("in.lst", "a.txt\n");
        ASSERT_EQ(reference.run({"in.lst", "out.txt"}).exitCode, 0);
        list = reference.read("out.txt");
    }
    ASSERT_GT(list.size(), 8u * 4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CliDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // for nobody
        dir.write("a.txt", text);
        dir.write("in.lst", c.sticky ? "../a.txt\n" : "a.txt\n");
        SmallDisk disk(dir, "disk", 1024);
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here";
        const std::string old = c.oldLonger ? std::string(3 * list.size(), 'o') : "an_old_list\r\n";
        const std::string outPath = c.sticky ? "disk/out.txt" : "out.txt";
        dir.write("disk/old.txt", old);
        ASSERT_EQ(chmod(dir.pathOf("disk/old.txt").c_str(), 0666), 0);
        if (c.sticky) {
            ASSERT_EQ(rename(dir.pathOf("disk/old.txt").c_str(), dir.pathOf(outPath).c_str()), 0);
        } else {
            dir.write("out.txt", "");
            ASSERT_EQ(mount(dir.pathOf("disk/old.txt").c_str(), dir.pathOf("out.txt").c_str(),
                            nullptr, MS_BIND, nullptr),
                      0);
        }
        if (c.full) {
            // The disk is filled, then given back room for the staging file (when it lies
            // there) and the log, but not for the list a second time.
            const std::string filler = dir.pathOf("disk/filler");
            const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(4096, 'f');
            off_t size = 0;
            while (write(fd, block.data(), block.size()) == 4096) size += 4096;
            const off_t spare = c.sticky ? static_cast<off_t>(list.size() / 4096 + 3) * 4096 : 0;
            ASSERT_EQ(ftruncate(fd, size > spare ? size - spare : 0), 0);
            close(fd);
        }
        const bool sticky = c.sticky;
        const RunResult result = dir.run({sticky ? "../in.lst" : "in.lst", "out.txt"}, [sticky] {
            if (!sticky) return;
            if (chdir("disk") != 0 || setgroups(0, nullptr) != 0 ||
                setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(124);
        });
        const std::string now = dir.read(outPath);
        if (!c.sticky) umount2(dir.pathOf("out.txt").c_str(), MNT_DETACH);
        if (!c.full) {
            EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
            EXPECT_TRUE(now == list) << "not the list";
            EXPECT_EQ(KeptListPath(result.errors), "");
            continue;
        }
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(EndsWith(result.output, "Gravlinder: Can't write file out.txt \n"))
            << result.output;
        const std::string kept = KeptListPath(result.errors);
        EXPECT_EQ(result.errors,
                  "gravlinder: out.txt: No space left on device\n"
                  "gravlinder: the word list is kept in " +
                      kept + "\n");
        EXPECT_EQ(kept.rfind(".out.txt.gravlinder.", 0), 0u) << kept;
        EXPECT_EQ(now, old);
        EXPECT_TRUE(dir.read((c.sticky ? "disk/" : "") + kept) == list) << "not the list";
    }
}

}  // namespace
}  // namespace grav::cli
