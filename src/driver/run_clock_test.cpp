// The seconds a run reports, over a clock the test sets: the scan's (through the two throughput
// figures), the making time and the sort time, for each method. The clock is the C library's
// time(), stood in for by this binary's own definition, which hands out the readings of the case
// in the order the run asks for them; whole runs go through RunGravlinder in a child process.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "driver/run_sequence.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"

namespace {

// The readings of the case; while none are set, time() tells the real time.
constexpr int kMostReadings = 8;
int64_t gReadings[kMostReadings];
int gReadingCount = 0;
int gReadingsTaken = 0;

}  // namespace

extern "C" time_t time(time_t* out) noexcept {
    time_t now;
    if (gReadingCount == 0) {
        timespec real;
        clock_gettime(CLOCK_REALTIME, &real);
        now = real.tv_sec;
    } else {
        // Past the case's readings the clock stands still at the last one; the count of readings
        // taken shows such a call all the same.
        const int at = gReadingsTaken < gReadingCount ? gReadingsTaken : gReadingCount - 1;
        now = static_cast<time_t>(gReadings[at]);
        ++gReadingsTaken;
    }
    if (out != nullptr) *out = now;
    return now;
}

namespace grav {
namespace {

using testsupport::ChildResult;
using testsupport::kCallReturned;
using testsupport::RunInChild;
using testsupport::WorkingScratchDir;

// 2,000 words of five letters on one line, single spaces: 12,000 bytes with the line's LF, and
// every window of four words is a phrase of 23 bytes, so 1,997 phrases.
constexpr uint64_t kTextBytes = 12000;
constexpr uint64_t kPhrases = 1997;

std::string FixtureText() {
    const char* const words[] = {"alpha", "bravo", "delta", "gamma", "kappa", "omega",
                                 "sigma", "theta", "lemon", "mango", "peach", "grape"};
    std::mt19937 random(5);
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        if (i > 0) text += ' ';
        text += words[random() % 12];
    }
    return text + "\n";
}

// 12345 as "12,345", as the run groups its figures.
std::string Grouped(uint64_t value) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

struct ClockCase {
    const char* name;
    int64_t readings[4];  // scan start, scan end, end of the report, end of the sort
    uint64_t scanSeconds;
    uint64_t makingSeconds;
    uint64_t sortSeconds;
};

constexpr int64_t kT = 1700000000;
const ClockCase kClockCases[] = {
    // Every reading in the same second: each interval still counts one second.
    {"same second", {kT, kT, kT, kT}, 1, 1, 1},
    // Each phase ends one second after the one before; the making time runs from the scan's start.
    {"one second later", {kT, kT + 1, kT + 2, kT + 3}, 1, 2, 1},
    // The clock goes back at every reading: one second each, the sort counted from the corrected
    // end of the report.
    {"clock went back", {kT, kT - 5, kT - 10, kT - 20}, 1, 1, 1},
    // Several seconds: the throughput is bytes and phrases over the scan's 4 seconds, rounded down.
    {"several seconds", {kT, kT + 4, kT + 10, kT + 13}, 4, 10, 3},
    // Only the sort's end goes back: it still counts one second after the report's end.
    {"sort end went back", {kT, kT + 3, kT + 5, kT + 2}, 3, 5, 1},
};

struct RunOutput {
    ChildResult child;
    std::string log;
};

// One run of `treeMethod` ("x", "y" or "z") in a fresh working directory, with the readings of
// `clock`; the child prints the number of readings it took after the run.
RunOutput RunWithClock(const ClockCase& clock, const char* treeMethod) {
    WorkingScratchDir dir("grav_clock");
    dir.write("text.txt", FixtureText());
    dir.write("list.lst", "text.txt\n");
    std::string args[] = {"gravlinder", "list.lst", "out.txt", "1023", "d", treeMethod};
    char* argv[6];
    for (int i = 0; i < 6; ++i) argv[i] = args[i].data();
    RunOutput out;
    out.child = RunInChild([&] {
        for (int i = 0; i < 4; ++i) gReadings[i] = clock.readings[i];
        gReadingCount = 4;
        gReadingsTaken = 0;
        const int code = RunGravlinder(6, argv);
        const int taken = gReadingsTaken;
        gReadingCount = 0;
        std::printf("exit %d, clock readings %d\n", code, taken);
    });
    out.log = dir.read("Gravlinder.LOG");
    return out;
}

std::string ThroughputLines(uint64_t scanSeconds) {
    return "Bytes per second performance: " + Grouped(kTextBytes / scanSeconds) +
           "B/s\nWords per second performance: " + Grouped(kPhrases / scanSeconds) + "W/s\n";
}

TEST(RunClock, InMemoryMethodsReportTheScanMakingAndSortSeconds) {
    ASSERT_EQ(FixtureText().size(), kTextBytes);
    for (const char* method : {"x", "y"}) {
        for (const ClockCase& c : kClockCases) {
            SCOPED_TRACE(std::string(method) + ": " + c.name);
            const RunOutput run = RunWithClock(c, method);
            ASSERT_EQ(run.child.exitCode, kCallReturned) << run.child.output;
            const std::string& console = run.child.output;
            EXPECT_NE(console.find("exit 0, clock readings 4\n"), std::string::npos) << console;
            const std::string throughput = ThroughputLines(c.scanSeconds);
            const std::string making =
                "Time for making unsorted wordlist: " + std::to_string(c.makingSeconds) +
                " second(s)\n";
            const std::string sort =
                "Time for sorting unsorted wordlist: " + std::to_string(c.sortSeconds) +
                " second(s)\n";
            EXPECT_NE(console.find(throughput), std::string::npos) << console;
            EXPECT_NE(console.find(making), std::string::npos) << console;
            EXPECT_NE(console.find(sort), std::string::npos) << console;
            // The log: the figures of the statistics block, the making time as its last line, the
            // sort time as the record's end.
            EXPECT_NE(run.log.find(throughput + "Input File"), std::string::npos) << run.log;
            EXPECT_NE(run.log.find("Word count: " + Grouped(kPhrases) + " of them"),
                      std::string::npos)
                << run.log;
            EXPECT_NE(run.log.find(making + sort + "\n"), std::string::npos) << run.log;
        }
    }
}

TEST(RunClock, MethodZReportsTheScanSecondsThroughItsThroughput) {
    for (const ClockCase& c : kClockCases) {
        SCOPED_TRACE(c.name);
        const RunOutput run = RunWithClock(c, "z");
        ASSERT_EQ(run.child.exitCode, kCallReturned) << run.child.output;
        const std::string& console = run.child.output;
        // Method Z reads the clock at the scan's start and end only, and logs no time.
        EXPECT_NE(console.find("exit 0, clock readings 2\n"), std::string::npos) << console;
        EXPECT_NE(console.find(ThroughputLines(c.scanSeconds) + "Flushing UNsorted words ...\n"),
                  std::string::npos)
            << console;
        EXPECT_EQ(run.log.find("second"), std::string::npos) << run.log;
        EXPECT_NE(run.log.find("Gravlinder report:\n"), std::string::npos) << run.log;
    }
}

}  // namespace
}  // namespace grav
