// Swap-file accesses that fail during the run, on the ways that reach the file through system
// calls: the console line names the swap file and the run ends with exit code 1. (A mapped file
// has its blocks claimed at set-up, so its accesses cannot fail later.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "extindex/swap_file.h"
#include "extindex/swap_test_support.h"
#include "support/scratch_dir.h"

namespace grav {
namespace {

using testing::LimitFileSize;
using testsupport::WorkingScratchDir;

constexpr uint64_t kSwapBytes = 1023 * 1024 + 14;

TEST(SwapFileFaults, AccessThatFailsDuringTheRunNamesTheSwapFile) {
    for (const SwapAccess access : {SwapAccess::kPositioned, SwapAccess::kStream}) {
        SCOPED_TRACE(access == SwapAccess::kStream ? "stream" : "positioned");
        WorkingScratchDir dir;
        SwapFile file;
        ASSERT_TRUE(file.create(access));
        file.format(kSwapBytes, SpaceClaim::kAllocate);
        // The messages go to stdout; the death test reads stderr.
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                // The file shrank under the run: the bytes asked for are gone.
                if (truncate("Gravlinder_64bit.swp", 4096) != 0) std::exit(3);
                char buffer[32];
                file.readAt(500000, buffer, 32);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1),
            "^\nGravlinder: Can't read file 'Gravlinder_64bit.swp'.\n"
            "gravlinder: Gravlinder_64bit.swp: Input/output error\n$");
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);
                LimitFileSize(4096);  // the disk is full from 4 KiB on
                file.writeOffset(500000, 1);
                file.close();  // a stream reports the write when it is flushed
                std::exit(0);
            },
            ::testing::ExitedWithCode(1),
            "^\nGravlinder: Can't write file 'Gravlinder_64bit.swp'.\n"
            "gravlinder: Gravlinder_64bit.swp: File too large\n$");
    }
}

}  // namespace
}  // namespace grav
