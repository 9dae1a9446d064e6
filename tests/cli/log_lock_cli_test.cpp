// One run per log: a run holds the lock of Gravlinder.LOG from the moment it opens the log to its
// end, and a run or plan that finds it held by another process is refused before it creates or
// writes any file, so that the records of two runs in one directory never mix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli_harness.h"
#include "fault_support.h"

namespace grav::cli {
namespace {

const char kInUse[] = "Gravlinder: Can't open file Gravlinder.LOG.\n";

std::string InUseBy(pid_t holder, const std::string& log = "Gravlinder.LOG") {
    return "gravlinder: " + log + ": in use by another run (process " + std::to_string(holder) +
           ")\n";
}

// Every kind of start meets a log whose lock the test process holds (as a run takes it): each is
// refused with the holder named, and leaves every file as it was (no word list, no swap file, the
// log's bytes). Once the lock is let go, the same run goes ahead.
TEST(LogLock, RunsAndPlansAreRefusedWhileAnotherProcessHoldsTheLog) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* outputEnd;  // the end of stdout
        const char* logName;    // as the run names it
    };
    const Case cases[] = {
        {"method X", {"in.lst", "out.txt"}, "Gravlindering: 12\n", "Gravlinder.LOG"},
        // Refused before its root table and swap file.
        {"method Z", {"in.lst", "out.txt", "z"}, "Gravlindering: 12\n", "Gravlinder.LOG"},
        // A shard's log lies beside its word list.
        {"a shard",
         {"--shard", "0:1", "in.lst", "out.txt", "", "", ""},
         "Gravlindering: 12\n",
         "./Gravlinder.LOG"},
        // The plan opens no log: its check before the run looks at the lock.
        {"a plan", {"--plan", "2", "in.lst", "out.txt", "", "", ""}, "", "Gravlinder.LOG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliDir dir;
        dir.write("a.txt", "one two three four five\n");
        dir.write("in.lst", "a.txt\na.txt\n");
        dir.write("Gravlinder.LOG", "another run's record\n");
        const int fd = open(dir.pathOf("Gravlinder.LOG").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        const std::vector<std::string> before = dir.list();
        // A run that waited for the lock instead would hang: the alarm ends it.
        const RunResult refused = dir.run(c.args, [] { alarm(kHangSeconds); });
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_TRUE(EndsWith(refused.output, std::string(c.outputEnd) + kInUse)) << refused.output;
        EXPECT_EQ(refused.errors, InUseBy(getpid(), c.logName));
        EXPECT_EQ(dir.list(), before);
        EXPECT_EQ(dir.log(), "another run's record\n");
        close(fd);  // the lock goes with it
        const RunResult after = dir.run(c.args);
        EXPECT_EQ(after.exitCode, 0) << after.output << after.errors;
    }
}

// Two real runs in one directory: the second starts while the first holds the log (stopped there
// by the test) and is refused with the first one's process named; the first then finishes with
// the one record of a lone run.
TEST(LogLock, SecondRunInTheSameDirectoryIsRefusedWhileTheFirstRuns) {
    struct Case {
        const char* name;
        const char* method;
        const char* marker;  // a console line printed while the first run holds the log
    };
    const Case cases[] = {
        {"during the scan of method X", "x", "Allocating memory"},
        {"during the sort", "y", "Sorting("},
        {"during method Z's flush", "z", "Flushing UNsorted words"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliDir dir;
        std::string text;
        for (uint64_t i = 0; i < 40000; ++i) text += LetterCode(i) + (i % 7 == 6 ? ".\n" : " ");
        dir.write("a.txt", text);
        dir.write("in.lst", "a.txt\n");
        CliDir lone;
        lone.write("a.txt", text);
        lone.write("in.lst", "a.txt\n");
        const std::vector<std::string> args = {"in.lst", "out.txt", "40000", c.method};
        ASSERT_EQ(lone.run(args).exitCode, 0);

        // The first run stops itself at its marker (a watcher process sends SIGSTOP) and notes
        // its process number beside the directory; the test lets it go on after the second run.
        const std::string note = dir.path() + ".pid";
        const std::string marker = c.marker;
        RunResult first;
        std::thread firstRun([&] {
            first = dir.run(args, [&] {
                const pid_t run = getpid();
                if (fork() != 0) return;
                const int console = open("/proc/self/fd/1", O_RDONLY);
                char seen[1 << 16];
                for (int round = 0; round < 600000 && kill(run, 0) == 0; ++round) {
                    const ssize_t got = pread(console, seen, sizeof seen - 1, 0);
                    seen[got > 0 ? got : 0] = '\0';
                    if (std::strstr(seen, marker.c_str()) != nullptr) {
                        kill(run, SIGSTOP);
                        if (std::FILE* f = std::fopen(note.c_str(), "w")) {
                            std::fprintf(f, "%ld\n", static_cast<long>(run));
                            std::fclose(f);
                        }
                        _exit(0);
                    }
                    usleep(200);
                }
                _exit(1);
            });
        });
        long firstPid = 0;
        for (int wait = 0; wait < 60000 && firstPid == 0; ++wait) {
            if (std::FILE* f = std::fopen(note.c_str(), "r")) {
                if (std::fscanf(f, "%ld", &firstPid) != 1) firstPid = 0;
                std::fclose(f);
            }
            if (firstPid == 0) usleep(1000);
        }
        ASSERT_NE(firstPid, 0) << "the first run never reached its marker";
        const RunResult second = dir.run({"in.lst", "second.txt", "40000", c.method});
        kill(static_cast<pid_t>(firstPid), SIGCONT);
        firstRun.join();
        std::remove(note.c_str());

        EXPECT_EQ(second.exitCode, 1);
        EXPECT_TRUE(EndsWith(second.output, std::string("Gravlindering: 6\n") + kInUse))
            << second.output;
        EXPECT_EQ(second.errors, InUseBy(static_cast<pid_t>(firstPid)));
        EXPECT_FALSE(dir.exists("second.txt"));
        EXPECT_EQ(first.exitCode, 0) << first.output;
        EXPECT_EQ(dir.read("out.txt"), lone.read("out.txt"));
        EXPECT_EQ(Timeless(dir.log()), Timeless(lone.log()));
    }
}

}  // namespace
}  // namespace grav::cli
