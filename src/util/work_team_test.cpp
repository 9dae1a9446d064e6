/*
 * Puts teams of several sizes through forEach, start with wait, and forEachInOrder, counting how
 * often each part runs. The counters carry over between the steps: forEach leaves them at 1, the
 * started job counts again from 0, and the ordered job raises them from 1 to 2. One team serves
 * all the part counts, so going from one job to the next is tested too.
 */
#include "util/work_team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace grav {
namespace {

TEST(WorkTeam, EveryPartRunsOnceAndProgressComesInOrder) {
    // A size of 1 takes the path without helpers, while 32 exceeds some of the part counts, so
    // that some threads find nothing to do.
    for (const uint32_t threads : {1u, 2u, 7u, 32u}) {
        SCOPED_TRACE(threads);
        WorkTeam team(threads);
        EXPECT_EQ(team.threads(), threads);
        for (const uint32_t count : {0u, 1u, 5u, 1000u}) {
            std::vector<std::atomic<uint32_t>> runs(count);
            std::atomic<bool> threadsInRange{true};
            auto body = [&](uint32_t i, uint32_t thread) {
                runs[i].fetch_add(1);
                if (thread >= threads) threadsInRange = false;
            };
            team.forEach(count, body);
            for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1u) << i;
            EXPECT_TRUE(threadsInRange);

            // Started and waited for: every part once, on the helpers alone.
            if (threads > 1) {
                // Cleared so that a count of 1 can only come from the started job.
                for (auto& r : runs) r.store(0);
                struct Started {
                    std::vector<std::atomic<uint32_t>>* runs;
                    std::atomic<bool> onHelpers{true};
                } started{&runs};
                team.start(
                    count,
                    [](void* c, uint32_t i, uint32_t thread) {
                        auto& s = *static_cast<Started*>(c);
                        (*s.runs)[i].fetch_add(1);
                        // Number 0 is the calling thread, which must take no part here.
                        if (thread == 0) s.onHelpers = false;
                    },
                    &started);
                team.wait();
                for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1u) << i;
                EXPECT_TRUE(started.onHelpers);
                // Sets the value the ordered job builds on, even if an expectation above has
                // failed.
                for (auto& r : runs) r.store(1);
            }

            // In order: when part k is reported, parts 0..k have all run.
            struct Job {
                // The parts read only this pointer; the other two members are used by the done
                // callback on the calling thread, so they need no lock.
                std::vector<std::atomic<uint32_t>>* runs;
                std::vector<uint32_t> reported;
                bool ordered = true;
            } job{&runs, {}, true};
            team.forEachInOrder(
                count,
                [](void* c, uint32_t i, uint32_t) {
                    (*static_cast<Job*>(c)->runs)[i].fetch_add(1);
                },
                &job,
                [](void* c, uint32_t k) {
                    Job& j = *static_cast<Job*>(c);
                    // 2 is the 1 left from before plus this job's run; a part still at 1 had not
                    // run when k was reported.
                    for (uint32_t i = 0; i <= k; ++i) j.ordered &= (*j.runs)[i].load() == 2;
                    j.reported.push_back(k);
                },
                &job);
            EXPECT_TRUE(job.ordered);
            // Stops the test here on a mismatch, as the loop below would index past the end of a
            // shorter list.
            ASSERT_EQ(job.reported.size(), count);
            for (uint32_t k = 0; k < count; ++k) EXPECT_EQ(job.reported[k], k);
        }
    }
}

}  // namespace
}  // namespace grav
