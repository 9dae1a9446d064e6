/*
 * Checks which texts pass as a thread count and how CPU quotas become whole CPUs. The quota cases
 * pass the file text directly and so do not depend on the machine; the default count does, so it
 * is only compared with itself and held to its range.
 */
#include "util/thread_count.h"

#include <gtest/gtest.h>

namespace grav {
namespace {

TEST(ThreadCount, OnlyWholeNumbersFromOneTo1024AreAccepted) {
    // A count of 0 marks a text that must be refused.
    const struct {
        const char* text;
        uint32_t count;
    } cases[] = {{"1", 1},
                 {"8", 8},
                 {"0008", 8},
                 {"1024", 1024},
                 {"01024", 1024},
                 {"0", 0},
                 {"00", 0},
                 {"1025", 0},
                 {"99999", 0},
                 {"-3", 0},
                 {"+4", 0},
                 {" 4", 0},
                 {"4 ", 0},
                 {"1,024", 0},
                 {"abc", 0},
                 {"4x", 0},
                 {"0x10", 0},
                 {"4.0", 0},
                 {"99999999999999999999999", 0}};
    for (const auto& c : cases) EXPECT_EQ(ThreadCountOf(c.text), c.count) << c.text;
    // Unset or empty: the machine's count.
    EXPECT_EQ(ThreadCountOf(nullptr), DefaultThreadCount());
    // Equality assumes that the affinity mask and quota stay the same between the two calls.
    EXPECT_EQ(ThreadCountOf(""), DefaultThreadCount());
    EXPECT_GE(DefaultThreadCount(), 1u);
    EXPECT_LE(DefaultThreadCount(), kMaxThreads);
}

TEST(ThreadCount, CpuQuotasRoundUp) {
    EXPECT_EQ(CpusOfCpuMax("max 100000\n"), 0u);
    EXPECT_EQ(CpusOfCpuMax("200000 100000\n"), 2u);
    EXPECT_EQ(CpusOfCpuMax("150000 100000\n"), 2u);
    // Half a CPU must become 1, because 0 would read as no quota.
    EXPECT_EQ(CpusOfCpuMax("50000 100000\n"), 1u);
    EXPECT_EQ(CpusOfCpuMax(""), 0u);
    EXPECT_EQ(CpusOfCfsQuota("-1\n", "100000\n"), 0u);
    EXPECT_EQ(CpusOfCfsQuota("300000\n", "100000\n"), 3u);
    EXPECT_EQ(CpusOfCfsQuota("250000\n", "100000\n"), 3u);
    EXPECT_EQ(CpusOfCfsQuota("", ""), 0u);
}

}  // namespace
}  // namespace grav
