#include "sort/sorted_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sort/sort_test_support.h"
#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"

namespace grav {
namespace {

using testing::TestBlock;
using testsupport::ChildResult;
using testsupport::CrLfLines;
using testsupport::RunInChild;
using testsupport::ScratchDir;

TEST(WriteSorted, WritesEntriesInTableOrderWithCrLf) {
    ScratchDir dir;
    // Entries shorter and longer than one copy, and one longer than the gather buffer.
    const std::string huge(3u << 19, 'h');
    const std::vector<std::string> lines = {
        "bb_x", "aa_y", "", std::string(31, 'c'), std::string(32, 'd'), std::string(33, 'e'), huge};
    TestBlock block(lines);
    std::reverse(block.offsets().begin(), block.offsets().end());
    const EntryTable table = block.table();
    const std::string expected = CrLfLines(std::vector<std::string>(lines.rbegin(), lines.rend()));
    // A new file, and files that held more or fewer bytes before: each ends up as the list.
    // On one thread and in pieces side by side.
    WorkTeam team(4);
    for (WorkTeam* writers : {static_cast<WorkTeam*>(nullptr), &team}) {
        for (const size_t oldBytes : {size_t{0}, expected.size() + 4097, expected.size() / 2}) {
            SCOPED_TRACE(oldBytes);
            if (oldBytes > 0) dir.write("out.txt", std::string(oldBytes, 'o'));
            WriteSorted(dir.pathOf("out.txt").c_str(), table, nullptr, writers);
            EXPECT_EQ(dir.read("out.txt"), expected);
        }
    }

    ChildResult result = RunInChild([&table] { WriteSorted("/dev/full", table); });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "Gravlinder: Can't write file /dev/full \n");

    const std::string missing = dir.pathOf("missing/out.txt");
    result = RunInChild([&] { WriteSorted(missing.c_str(), table); });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "Gravlinder: Can't create file " + missing + " \n");
}

}  // namespace
}  // namespace grav
