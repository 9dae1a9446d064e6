#include "driver/thread_room.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace grav {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The threads the room holds: what is left beside the step's other needs, shared in whole
// threads, never fewer than one nor more than the team has.
TEST(ThreadRoom, TheRoomLeftBesideTheStepHoldsWholeThreads) {
    struct Case {
        const char* what;
        uint32_t threads;
        uint64_t perThread, other, room;
        uint32_t held;
    };
    const Case cases[] = {
        {"room for all", 8, kMiB, 0, 100 * kMiB, 8},
        {"room for three", 8, kMiB, 0, 3 * kMiB + kMiB / 2, 3},
        {"exactly three", 8, kMiB, 0, 3 * kMiB, 3},
        {"the other needs come first", 8, kMiB, 10 * kMiB, 13 * kMiB, 3},
        {"room for one only", 8, kMiB, 0, kMiB + 1, 1},
        {"no room at all", 8, kMiB, 0, 0, 1},
        {"other needs beyond the room", 8, kMiB, 20 * kMiB, 10 * kMiB, 1},
        {"unknown room", 8, kMiB, 20 * kMiB, kUnknownMemory, 8},
        {"a team of one", 1, kMiB, 0, 0, 1},
        {"nothing per thread", 8, 0, 0, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ThreadsTheRoomHolds(c.threads, c.perThread, c.other, c.room), c.held);
    }
}

uint64_t gRoom = 0;
uint64_t Room() { return gRoom; }

// A team fitted to a room runs its jobs on that many threads (parts see only their numbers), and
// is fitted again for the next step; a share of the room gives the threads that part of it.
TEST(ThreadRoom, FittingTheTeamSetsTheThreadsItsJobsRunOn) {
    WorkTeam team(8);
    ASSERT_EQ(team.startedThreads(), 8u);
    struct Case {
        uint64_t room;
        uint64_t share;
        uint32_t threads;
    };
    const Case cases[] = {{3 * kMiB, 1, 3}, {100 * kMiB, 1, 8}, {12 * kMiB, 4, 3}, {0, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        gRoom = c.room;
        EXPECT_EQ(FitTeamToRoom(team, kMiB, 0, c.share, &Room), c.threads);
        EXPECT_EQ(team.threads(), c.threads);
        std::vector<std::atomic<uint32_t>> runs(100);
        std::atomic<uint32_t> highestThread{0};
        auto body = [&](uint32_t part, uint32_t thread) {
            runs[part].fetch_add(1);
            uint32_t seen = highestThread.load();
            while (thread > seen && !highestThread.compare_exchange_weak(seen, thread)) {
            }
        };
        team.forEach(100, body);
        for (const auto& run : runs) EXPECT_EQ(run.load(), 1u);
        EXPECT_LT(highestThread.load(), c.threads);
    }
}

}  // namespace
}  // namespace grav
