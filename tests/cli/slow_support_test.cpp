// The slow tests' guards, checked quickly: a kept test directory loses its large files and keeps
// the small ones, and a test that lacks room gets a reason to skip.
#include "slow_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace grav::cli {
namespace {

// A sparse file of `bytes` (its size, not its blocks, makes it large).
void MakeSparse(const std::string& path, uint64_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    // Extending the empty file with ftruncate sets its length without writing data, so even a 5
    // GiB file costs next to no disk room.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ASSERT_EQ(close(fd), 0);
}

TEST(BigFilesDir, AKeptDirectoryLosesItsLargeFilesInSubdirectoriesTooAndKeepsTheSmallOnes) {
    std::string path;
    {
        BigFilesDir dir;
        path = dir.path();
        dir.write("Gravlinder.LOG", "Gravlinder report:\n");
        ASSERT_EQ(mkdir(dir.pathOf("sub").c_str(), 0700), 0);
        // The limit itself still counts as small: 16,777,216 bytes stay, and one byte more, as in
        // words.txt, is removed.
        MakeSparse(dir.pathOf("at_limit.bin"), kLargestKeptFile);
        MakeSparse(dir.pathOf("words.txt"), kLargestKeptFile + 1);
        MakeSparse(dir.pathOf("sub/Gravlinder_64bit.swp"), uint64_t{5} << 30);
        dir.write("sub/in.lst", "text.txt\n");
        // Takes the destructor down the path of a failed test without failing this one; the
        // cleanup runs when the block closes, so the checks must come after it.
        dir.keep();
    }
    const struct {
        const char* name;
        bool left;
    } kCases[] = {{"Gravlinder.LOG", true},
                  {"at_limit.bin", true},
                  {"words.txt", false},
                  {"sub/in.lst", true},
                  {"sub/Gravlinder_64bit.swp", false}};
    for (const auto& c : kCases) {
        struct stat info;
        EXPECT_EQ(lstat((path + "/" + c.name).c_str(), &info) == 0, c.left) << c.name;
    }
    // A kept directory outlives its object, so the test has to delete it itself.
    ASSERT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
}

TEST(BigFilesDir, ADirectoryOfAPassedTestGoesWhole) {
    std::string path;
    {
        BigFilesDir dir;
        path = dir.path();
        MakeSparse(dir.pathOf("words.txt"), kLargestKeptFile + 1);
    }
    struct stat info;
    // Holds only while nothing in this test has failed before the block closes, since a failure
    // makes the destructor keep the directory.
    EXPECT_NE(lstat(path.c_str(), &info), 0) << path << " is still there";
}

TEST(RoomShortfall, NamesWhatNeedsTheRoomAndWhereWhenItIsShort) {
    EXPECT_EQ(RoomShortfall(0, "nothing"), "")
        << "the temporary directory has less than " << (kRoomSlack >> 20) << " MiB free";
    // 2^60 plus the 64 MiB slack still fits in 64 bits, so the sum cannot wrap round to a small
    // request.
    const std::string why = RoomShortfall(uint64_t{1} << 60, "an exbibyte swap file");
    EXPECT_NE(why.find("needs "), std::string::npos) << why;
    EXPECT_NE(why.find(" free in " + testsupport::TempRootFromEnvironment() +
                       " for an exbibyte swap file, has "),
              std::string::npos)
        << why;
    // Zero is below kRoomSlack, so an unusable directory gives a reason to skip even for a request
    // of 0 bytes.
    EXPECT_EQ(testsupport::FreeBytesIn("/nonexistent/grav_no_such_dir"), 0u);
}

}  // namespace
}  // namespace grav::cli
