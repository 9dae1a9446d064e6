// The room open() asks for before the root table is used: the table actually in use (narrow 512
// MiB, wide 1 GiB), not the block that holds it; short of it, the run ends like a refused mapping,
// before the swap file is created or changed. A probe stands in the figure; each case runs in a
// child, whose exit code, console and stderr are read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/run_state.h"
#include "extindex/external_forest.h"
#include "extindex/swap_test_support.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"

namespace grav {
namespace {

using testing::ReadWholeFile;
using testsupport::ChildResult;
using testsupport::ChildStreams;
using testsupport::RunInChild;
using testsupport::WorkingScratchDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;

uint64_t gFigure = 0;
uint64_t Figure() { return gFigure; }

TEST(ExternalForestRoom, OpenAsksForTheRootTableInUse) {
    const std::string kRefused =
        "Allocating HASH memory 1,073,741,889 bytes ... \n"
        "Gravlinder: Needed memory allocation denied!\n\n";
    const std::string kOpened =
        "Allocating HASH memory 1,073,741,889 bytes ... OK\n"
        "Allocating/ZEROing 1,047,566 bytes swap file ... OK\n";
    struct Case {
        const char* name;
        bool wide;
        uint64_t figure;
        bool swapFileBefore;  // a swap file of an earlier run lies in the directory
        bool opens;
        const char* errors;
    };
    const Case cases[] = {
        {"narrow, a byte short", false, 512 * kMiB - 1, false, false,
         "gravlinder: memory limit: 511 MB left, 512 MB more needed\n"},
        {"narrow, no room, earlier swap file", false, 0, true, false,
         "gravlinder: memory limit: 0 MB left, 512 MB more needed\n"},
        {"narrow, exactly enough", false, 512 * kMiB, true, true, ""},
        {"wide, room for the narrow table only", true, 1024 * kMiB - 1, false, false,
         "gravlinder: memory limit: 1023 MB left, 1024 MB more needed\n"},
        {"wide, exactly enough", true, 1024 * kMiB, false, true, ""},
    };
    const std::string earlier = "an earlier run's swap file";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingScratchDir dir;
        if (c.swapFileBefore) dir.write(kSwapFileName, earlier);
        const ChildResult child = RunInChild(
            [&] {
                gFigure = c.figure;
                IndexCounters counters;
                ExternalForest forest(counters, SwapAccess::kMapped, SpaceClaim::kAllocate, c.wide);
                forest.setMemoryProbe(&Figure);
                forest.open(1023);
                std::printf("%s roots\n", forest.narrowRoots() ? "narrow" : "wide");
                forest.close();
            },
            ChildStreams{.captureErrors = true});
        EXPECT_EQ(child.errors, c.errors);
        if (c.opens) {
            EXPECT_EQ(child.exitCode, testsupport::kCallReturned);
            EXPECT_EQ(child.output, kOpened + (c.wide ? "wide roots\n" : "narrow roots\n"));
            EXPECT_EQ(dir.sizeOf(kSwapFileName), 1047566u);
        } else {
            EXPECT_EQ(child.exitCode, 1);
            EXPECT_EQ(child.output, kRefused);
            EXPECT_EQ(dir.exists(kSwapFileName), c.swapFileBefore);
            EXPECT_EQ(ReadWholeFile(kSwapFileName), c.swapFileBefore ? earlier : "");
        }
    }
}

}  // namespace
}  // namespace grav
