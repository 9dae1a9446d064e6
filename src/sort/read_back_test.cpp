/*
 * Writes small word lists to a scratch directory, reads them back through ReadBack and compares
 * the count, the entries and the exact console lines. The tests of lists that can be read share
 * one helper, which copies what it needs out of the table before releasing it. The failure cases
 * end the process, so they run in a child whose exit code and output are checked instead.
 */
#include "sort/read_back.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"

namespace grav {
namespace {

using testsupport::ChildResult;
using testsupport::CrLfLines;
using testsupport::RunInChild;
using testsupport::ScratchDir;

// Holds copies only, so a view stays valid after the table it came from is released.
struct ReadBackView {
    int64_t count;
    std::vector<std::string> entries;
    std::string output;
};

// Runs ReadBack with its default arguments, so messages would name the file's own name and no team
// takes part.
ReadBackView ReadBackFile(const std::string& path) {
    EntryTable table;
    ::testing::internal::CaptureStdout();
    ReadBackView view;
    view.count = ReadBack(path.c_str(), table);
    view.output = ::testing::internal::GetCapturedStdout();
    // Each entry is read up to its NUL, so a CR left in place would show up in the compared
    // string.
    for (int32_t i = 0; i < table.count; ++i) {
        const unsigned char* text = table.block + table.offsets[i];
        view.entries.emplace_back(reinterpret_cast<const char*>(text));
        // The key readBack leaves is the one of the entry's first window.
        EXPECT_EQ(table.keys[i], SortKey(text));
    }
    // The entries point into the table's block, so this has to come after the loop that copies
    // them.
    ReleaseTable(table);
    return view;
}

TEST(ReadBack, EveryLineBecomesOneEntryWithItsCrReplaced) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"empty list", "", {}},
        {"one line", "the_cat_sat_on\r\n", {"the_cat_sat_on"}},
        {"three lines",
         "bbb_ccc_ddd_eee\r\naaa_bbb_ccc_ddd\r\nzzz_yyy_xxx_www\r\n",
         {"bbb_ccc_ddd_eee", "aaa_bbb_ccc_ddd", "zzz_yyy_xxx_www"}},
        {"last line without a line end: its last byte counts as the CR",
         "aaa_bbb_ccc_ddd\r\nbbb_ccc_ddd_eeeX",
         {"aaa_bbb_ccc_ddd", "bbb_ccc_ddd_eee"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("list.txt", c.bytes);
        const ReadBackView view = ReadBackFile(dir.pathOf("list.txt"));
        EXPECT_EQ(view.count, static_cast<int32_t>(c.entries.size()));
        EXPECT_EQ(view.entries, c.entries);
        // The figures are the same for every case, the empty list included: 0 bytes div 1 MiB is
        // 0, plus one gives 1.
        EXPECT_EQ(
            view.output,
            "Allocated memory for words in MB: 1\nAllocated memory for pointers-to-words in MB: 1\n");
    }
}

// The memory lines: size div 1 MiB plus one, and 4 bytes per entry div 1 MiB plus one.
TEST(ReadBack, MemoryLinesCountWholeMebibytesPlusOne) {
    ScratchDir dir;
    // 262,144 lines of 2 bytes: 524,288 bytes (1 MB) and 1,048,576 bytes of entries (2 MB).
    std::string emptyLines;
    for (int i = 0; i < 262144; ++i) emptyLines += "\r\n";
    dir.write("short.txt", emptyLines);
    ReadBackView view = ReadBackFile(dir.pathOf("short.txt"));
    EXPECT_EQ(view.count, 262144);
    EXPECT_EQ(
        view.output,
        "Allocated memory for words in MB: 1\nAllocated memory for pointers-to-words in MB: 2\n");
    // 1,048,576 bytes in 65,536 lines: 2 MB of words, 1 MB of entries.
    std::vector<std::string> phrases(65536, "abcdefghijklmn");
    // Each line is 14 letters plus CR LF, 16 bytes; the 65,536 entries take 262,144 bytes at 4
    // each, which is 0 whole MiB plus one.
    dir.write("mib.txt", CrLfLines(phrases));
    view = ReadBackFile(dir.pathOf("mib.txt"));
    EXPECT_EQ(view.count, 65536);
    EXPECT_EQ(
        view.output,
        "Allocated memory for words in MB: 2\nAllocated memory for pointers-to-words in MB: 1\n");
}

TEST(ReadBack, ListThatCannotBeOpenedOrReadEndsWithStatusMinusOne) {
    ScratchDir dir;
    const std::string missing = dir.pathOf("missing.txt");
    ChildResult result = RunInChild([&missing] {
        EntryTable table;
        ReadBack(missing.c_str(), table);
    });
    // An exit status keeps only its low 8 bits, so -1 arrives as 255.
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.output, "Gravlinder: Can't open file " + missing + " \n");

    // A sysfs attribute claims 4,096 bytes and delivers a few.
    const char* shortFile = "/sys/devices/system/cpu/online";
    // The skip leaves the test here, after the missing-file checks have already run.
    if (access(shortFile, R_OK) != 0) GTEST_SKIP() << shortFile << " is not readable here";
    result = RunInChild([shortFile] {
        EntryTable table;
        ReadBack(shortFile, table);
    });
    EXPECT_EQ(result.exitCode, 255);
    // The words line comes first because the block is obtained before the read falls short.
    EXPECT_EQ(result.output,
              std::string("Allocated memory for words in MB: 1\nGravlinder: Can't read file ") +
                  shortFile + " \n");
}

}  // namespace
}  // namespace grav
