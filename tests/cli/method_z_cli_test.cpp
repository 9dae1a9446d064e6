// Whole runs of TreeMethod Z: the swap file's bytes after set-up and after the flush, a swap file
// filled to its last node and one node beyond, the word list against a model of the input's
// phrases, the three report lines, and the failures of set-up and of the word list. Every run
// maps a 1 GiB root table, so the cases are few and each checks much.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "method_z_support.h"

namespace grav::cli {
namespace {

const std::string kSetUpLines =
    "Allocating HASH memory 1,073,741,889 bytes ... OK\n"
    "Allocating/ZEROing 1,047,566 bytes swap file ... OK\n";
const std::string kSwapFull =
    "\nGravlinder: Failure! Increment 'Memory for each Letter' parameter(third one)!\n";

uint64_t Offset(const std::string& bytes, uint64_t at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<uint64_t>(i)]);
    return value;
}

// The phrases of a text made of lower-case words, spaces, line breaks and full stops: every run of
// four consecutive words inside a sentence, joined by '_', kept when 12 to 31 bytes long.
std::vector<std::string> ModelPhrases(const std::string& text) {
    std::vector<std::string> phrases;
    std::vector<std::string> window;
    std::string word;
    for (const char c : text + " ") {
        if (c >= 'a' && c <= 'z') {
            word += c;
            continue;
        }
        if (!word.empty()) {
            window.push_back(word);
            word.clear();
            if (window.size() > 4) window.erase(window.begin());
            if (window.size() == 4) {
                const std::string phrase =
                    window[0] + "_" + window[1] + "_" + window[2] + "_" + window[3];
                if (phrase.size() >= 12 && phrase.size() <= 31) phrases.push_back(phrase);
            }
        }
        if (c == '.') window.clear();
    }
    return phrases;
}

// A swap file in which the k-th node holds the k-th phrase as a tree of its own: three zero
// children, the phrase, its NUL, zeros.
std::string SwapFileOfSingleTrees(const std::vector<std::string>& phrases, uint64_t size) {
    std::string bytes = kHeader;
    for (const std::string& phrase : phrases) {
        bytes += std::string(24, '\0') + phrase;
        bytes += std::string(64 - phrase.size(), '\0');
    }
    bytes.resize(size, '\0');
    return bytes;
}

void WriteInput(CliDir& dir, const std::string& text) {
    dir.write("text.txt", text);
    dir.write("in.lst", "text.txt\n");
}

TEST(MethodZCli, RunWithoutPhrasesLeavesSetUpFileAndReports) {
    CliDir dir;
    dir.write("in.lst", "");
    dir.write(kSwapName, std::string(3 * kMinSwapBytes, '\xFF'));  // an earlier file is rebuilt
    const RunResult result = dir.run({"in.lst", "out.txt", "Z"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find(kSetUpLines), std::string::npos) << result.output;
    EXPECT_TRUE(EndsWith(result.output, "Flushing UNsorted words ...\nGravlinder: Done.\n"))
        << result.output;
    EXPECT_TRUE(dir.exists("out.txt"));
    EXPECT_EQ(dir.read("out.txt"), "");
    EXPECT_EQ(dir.read(kSwapName), kHeader + std::string(kMinSwapBytes - 14, '\0'));
    EXPECT_EQ(dir.log(),
              "Gravlinder report:\n"
              "Number Of Trees(GREATER THE BETTER): 0\n"
              "Used value for third parameter in KB: 1,023\n"
              "Use next time as third parameter: 1\n");
}

// BufferSize 1023 holds 11,903 nodes. Phrases that each open a tree of their own use one node
// apiece: 11,903 fill the file and the run succeeds; the 11,904th finds no room.
TEST(MethodZCli, SwapFileFilledToTheLastNodeAndOneBeyond) {
    const std::vector<std::string> phrases = PhrasesInDistinctTrees(11904, "phrase_number_");
    const std::vector<std::string> fitting(phrases.begin(), phrases.end() - 1);
    const std::string expectedSwap = SwapFileOfSingleTrees(fitting, kMinSwapBytes);
    {
        SCOPED_TRACE("11,903 nodes");
        CliDir dir;
        WriteInput(dir, Sentences(fitting));
        const RunResult result = dir.run({"in.lst", "out.txt", "Z"});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        std::vector<std::string> bySlot = fitting;
        std::sort(bySlot.begin(), bySlot.end(),
                  [](const std::string& a, const std::string& b) { return Slot27(a) < Slot27(b); });
        EXPECT_EQ(dir.read("out.txt"), CrLfLines(bySlot));
        EXPECT_EQ(dir.read(kSwapName), expectedSwap);
        EXPECT_EQ(LastLogRecord(dir.log()),
                  (std::vector<std::string>{"Number Of Trees(GREATER THE BETTER): 11,903",
                                            "Used value for third parameter in KB: 1,023",
                                            "Use next time as third parameter: 1,023"}));
    }
    {
        SCOPED_TRACE("11,904 nodes");
        CliDir dir;
        WriteInput(dir, Sentences(phrases));
        const RunResult result = dir.run({"in.lst", "out.txt", "Z"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(EndsWith(result.output, kSwapFull))
            << result.output.substr(result.output.size() - 300);
        EXPECT_FALSE(dir.exists("out.txt"));
        EXPECT_EQ(dir.read(kSwapName), expectedSwap);
        EXPECT_EQ(LastLogRecord(dir.log()), kSwapFullRecordAt1023);
    }
}

// Prose with repeats and phrases that share trees: the word list holds every distinct phrase once
// (the tree of three, stored P2, P3, P1, as P3, P1, P2), the report counts the trees and advises
// from the nodes used, and the swap file keeps exactly the phrases as keys with every child 0.
TEST(MethodZCli, WordListAndSwapFileAfterARun) {
    // Phrases with equal slots, found by a search over combinations of common words.
    const std::vector<std::string> triple = {"of_with_of_there", "of_with_on_these",
                                             "the_for_will_or"};
    const std::vector<std::string> five = {"as_there_like_from", "as_first_other_more",
                                           "not_there_on_who", "are_may_or_have",
                                           "have_than_some_are"};
    ASSERT_EQ(Slot27(triple[0]), 116389079u);
    for (const std::string& p : triple) ASSERT_EQ(Slot27(p), 116389079u) << p;
    for (const std::string& p : five) ASSERT_EQ(Slot27(p), 8505917u) << p;

    const char* vocabulary[] = {"time",    "river",   "stone", "a",      "light",
                                "over",    "quietly", "north", "garden", "of",
                                "the",     "windows", "and",   "bright", "cold",
                                "morning", "between", "hills", "we",     "remember"};
    std::mt19937 random(2024);
    std::string prose;
    for (int sentence = 0; sentence < 900; ++sentence) {
        const uint64_t words = 3 + random() % 12;
        for (uint64_t w = 0; w < words; ++w) {
            prose += vocabulary[random() % std::size(vocabulary)];
            prose += (random() % 7 == 0) ? "\n" : " ";
        }
        prose += ".\n";
    }
    const std::string text = Sentences({triple[1], triple[2], triple[0]}) + prose +
                             Sentences(five) + prose.substr(0, prose.size() / 3) +
                             Sentences({triple[0], five[2]});
    const std::vector<std::string> all = ModelPhrases(text);
    const std::set<std::string> distinct(all.begin(), all.end());
    std::set<uint32_t> slots;
    for (const std::string& p : distinct) slots.insert(Slot27(p));
    ASSERT_GT(all.size(), distinct.size() + 1000);  // many repeats
    size_t sharingTriple = 0;
    for (const std::string& p : distinct) sharingTriple += Slot27(p) == 116389079u;
    ASSERT_EQ(sharingTriple, 3u);

    CliDir dir;
    WriteInput(dir, text);
    const RunResult result = dir.run({"in.lst", "out.txt", "4000", "Z"});
    ASSERT_EQ(result.exitCode, 0) << result.output;

    const std::vector<std::string> lines = SplitCrLfLines(dir.read("out.txt"));
    EXPECT_EQ(lines.size(), distinct.size());
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), distinct);
    const auto at = std::find(lines.begin(), lines.end(), triple[2]);
    ASSERT_LE(at + 3, lines.end());
    EXPECT_EQ(std::vector<std::string>(at, at + 3),
              (std::vector<std::string>{triple[2], triple[0], triple[1]}));

    const std::string swap = dir.read(kSwapName);
    ASSERT_EQ(swap.size(), 4000u * 1024 + 14);
    EXPECT_EQ(swap.substr(0, 14), kHeader);
    uint64_t nodes = 0;
    std::multiset<std::string> keys;
    for (uint64_t node = 14; node + 88 <= swap.size() && swap[node + 24] != '\0';
         node += 88, ++nodes) {
        for (uint64_t child = 0; child < 3; ++child)
            EXPECT_EQ(Offset(swap, node + 8 * child), 0u) << node;
        keys.insert(std::string(swap.c_str() + node + 24));
        if (swap[node + 56] != '\0') keys.insert(std::string(swap.c_str() + node + 56));
    }
    EXPECT_EQ(keys, std::multiset<std::string>(distinct.begin(), distinct.end()));
    EXPECT_EQ(swap.find_first_not_of('\0', 14 + 88 * nodes), std::string::npos);
    EXPECT_GT(nodes, slots.size());  // some trees split

    const uint64_t nextFree = 14 + 88 * nodes;
    EXPECT_EQ(LastLogRecord(dir.log()),
              (std::vector<std::string>{
                  "Number Of Trees(GREATER THE BETTER): " + Grouped(slots.size()),
                  "Used value for third parameter in KB: 4,000",
                  "Use next time as third parameter: " + Grouped((nextFree + 1) / 1024 + 1)}));
}

// The word list cannot be created, or its writes fail: message, exit code 1, and a log record of
// the heading alone.
// A word list that fails while it is written (a word list in a missing directory is refused
// before the run: see CheckBeforeTheRun).
TEST(MethodZCli, WordListFailures) {
    CliDir dir;
    WriteInput(dir, Sentences({"the_cat_sat_on", "in_the_end_of_the"}));
    const std::string tmp = StagingFolderIn(dir);
    const RunResult result =
        dir.run({"in.lst", "/dev/full", "Z"}, [&tmp] { setenv("TMPDIR", tmp.c_str(), 1); });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output,
                         "Flushing UNsorted words ...\nGravlinder: Can't write file /dev/full \n"))
        << result.output;
    // The finished list could not be put in place: it is kept in $TMPDIR.
    const std::string kept = KeptListPath(result.errors);
    EXPECT_EQ(result.errors,
              "gravlinder: /dev/full: No space left on device\n"
              "gravlinder: the word list is kept in " +
                  kept + "\n");
    EXPECT_EQ(dir.log(), "Gravlinder report:\n");
    const std::string list = dir.read(kept.substr(dir.path().size() + 1));
    ASSERT_EQ(dir.run({"in.lst", "out.txt", "Z"}).exitCode, 0);
    EXPECT_EQ(list, dir.read("out.txt"));
}

// Set-up that cannot create the swap file, or cannot claim all of it (a file size limit stands in
// for a full disk): message, exit code 1, and no log record.
TEST(MethodZCli, SwapFileSetUpFailures) {
    {
        SCOPED_TRACE("cannot create");
        CliDir dir;
        dir.write("in.lst", "");
        ASSERT_EQ(mkdir(dir.pathOf(kSwapName).c_str(), 0700), 0);
        const RunResult result = dir.run({"in.lst", "out.txt", "Z"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(EndsWith(result.output,
                             "Allocating HASH memory 1,073,741,889 bytes ... OK\n"
                             "Gravlinder: Can't create file 'Gravlinder_64bit.swp'.\n"))
            << result.output;
        EXPECT_EQ(result.errors, "gravlinder: Gravlinder_64bit.swp: Is a directory\n");
        EXPECT_EQ(dir.log(), "");
    }
    // Another file in the swap file's place would be truncated and filled: it is refused and
    // keeps its bytes.
    struct PlaceCase {
        const char* name;
        int (*make)(const char* existing, const char* name);
        const char* reason;
    };
    const PlaceCase places[] = {
        {"a symbolic link in the swap file's place", &symlink, "Too many levels of symbolic links"},
        {"a hard link in the swap file's place", &link, "has 2 hard links"},
    };
    for (const PlaceCase& c : places) {
        SCOPED_TRACE(c.name);
        CliDir dir;
        dir.write("in.lst", "");
        dir.write("precious.txt", "not to be overwritten\n");
        ASSERT_EQ(c.make(dir.pathOf("precious.txt").c_str(), dir.pathOf(kSwapName).c_str()), 0);
        const RunResult result = dir.run({"in.lst", "out.txt", "Z"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(EndsWith(result.output,
                             "Allocating HASH memory 1,073,741,889 bytes ... OK\n"
                             "Gravlinder: Can't create file 'Gravlinder_64bit.swp'.\n"))
            << result.output;
        EXPECT_EQ(result.errors,
                  std::string("gravlinder: Gravlinder_64bit.swp: ") + c.reason + "\n");
        EXPECT_EQ(dir.read("precious.txt"), "not to be overwritten\n");
        EXPECT_EQ(dir.log(), "");
    }
    {
        SCOPED_TRACE("disk full");
        CliDir dir;
        dir.write("in.lst", "");
        const RunResult result =
            dir.run({"in.lst", "out.txt", "Z"}, [] { LimitFileSize(512 * 1024); });
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(EndsWith(result.output,
                             "Allocating/ZEROing 1,047,566 bytes swap file ... \n"
                             "Gravlinder: Can't write file 'Gravlinder_64bit.swp'.\n"))
            << result.output;
        EXPECT_EQ(result.errors, "gravlinder: Gravlinder_64bit.swp: File too large\n");
        EXPECT_EQ(dir.log(), "");
        EXPECT_FALSE(dir.exists("out.txt"));
    }
}

// A run holds the swap file's lock for its whole life: a second run in the same directory (here
// the test process, which takes the lock as a run does) is refused before it changes the file,
// and names the process that holds it. Once the lock is gone, the run goes ahead.
TEST(MethodZCli, SwapFileInUseByAnotherRunIsLeftAlone) {
    CliDir dir;
    dir.write("in.lst", "");
    dir.write(kSwapName, "another run's nodes");
    const int fd = open(dir.pathOf(kSwapName).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &whole), 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const RunResult refused = dir.run({"in.lst", "out.txt", "Z"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(EndsWith(refused.output,
                         "Allocating HASH memory 1,073,741,889 bytes ... OK\n"
                         "Gravlinder: Can't create file 'Gravlinder_64bit.swp'.\n"))
        << refused.output;
    EXPECT_EQ(refused.errors, "gravlinder: Gravlinder_64bit.swp: in use by another run (process " +
                                  std::to_string(getpid()) + ")\n");
    EXPECT_EQ(dir.read(kSwapName), "another run's nodes");
    EXPECT_EQ(dir.log(), "");
    close(fd);  // the lock goes with it
    const RunResult after = dir.run({"in.lst", "out.txt", "Z"});
    EXPECT_EQ(after.exitCode, 0) << after.output;
    EXPECT_EQ(dir.sizeOf(kSwapName), 1047566u);
}

// A small ext4 file system in an image file of the test, mounted through a loop device while the
// object lives (root only). Unlike a tmpfs, ext4 keeps the blocks a failed fallocate did reserve.
class LoopExt4 {
  public:
    LoopExt4(const CliDir& dir, unsigned megabytes)
        : image_(dir.pathOf("disk.img")), mountPoint_(dir.pathOf("disk")) {
        if (geteuid() != 0 || mkdir(mountPoint_.c_str(), 0700) != 0) return;
        const std::string make = "truncate -s " + std::to_string(megabytes) + "M '" + image_ +
                                 "' && mkfs.ext4 -q -F '" + image_ + "' >/dev/null 2>&1 && " +
                                 "mount -o loop '" + image_ + "' '" + mountPoint_ + "' 2>/dev/null";
        mounted_ = std::system(make.c_str()) == 0;
    }
    ~LoopExt4() {
        if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    LoopExt4(const LoopExt4&) = delete;
    LoopExt4& operator=(const LoopExt4&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return mountPoint_; }

  private:
    std::string image_;
    std::string mountPoint_;
    bool mounted_ = false;
};

// A swap file reservation that fails on a full disk gives back what it did reserve: the file is
// cut to its 14-byte header, and the file system has its room again.
TEST(MethodZCli, FailedReservationGivesItsSpaceBack) {
    CliDir dir;
    const LoopExt4 disk(dir, 32);
    if (!disk.mounted())
        GTEST_SKIP() << "needs root and a loop-mounted ext4 image (mkfs.ext4, mount -o loop)";
    const std::string inDisk = disk.path() + "/";
    std::FILE* list = std::fopen((inDisk + "in.lst").c_str(), "wb");
    ASSERT_NE(list, nullptr);
    std::fclose(list);
    struct statvfs before;
    ASSERT_EQ(statvfs(disk.path().c_str(), &before), 0);
    // 100,000 KB: a swap file of 102,400,014 bytes on a file system of 32 MB.
    const std::string where = disk.path();
    const RunResult result = dir.run({"in.lst", "out.txt", "100000", "d", "z"}, [where] {
        if (chdir(where.c_str()) != 0) std::_Exit(98);
    });
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(EndsWith(result.output,
                         "Allocating/ZEROing 102,400,014 bytes swap file ... \n"
                         "Gravlinder: Can't write file 'Gravlinder_64bit.swp'.\n"))
        << result.output;
    EXPECT_EQ(result.errors, "gravlinder: Gravlinder_64bit.swp: No space left on device\n");
    struct stat swap;
    ASSERT_EQ(stat((inDisk + kSwapName).c_str(), &swap), 0);
    EXPECT_EQ(swap.st_size, 14);
    EXPECT_LE(swap.st_blocks * 512, 64 * 1024);  // a block or so, not megabytes
    struct statvfs after;
    ASSERT_EQ(statvfs(disk.path().c_str(), &after), 0);
    EXPECT_GE(after.f_bavail + 64, before.f_bavail);  // the room is back, up to a few blocks
}

}  // namespace
}  // namespace grav::cli
