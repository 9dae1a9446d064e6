// The prefaulter makes present exactly the ranges it is given, and nothing once stopped.
#include "util/page_prefaulter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_run.h"
#include "util/zeroed_block.h"

namespace grav {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kPage = 4096;

// True when the kernel has MADV_POPULATE_WRITE: a page of a fresh mapping can be faulted in.
bool KernelPopulates() {
    void* page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    const bool populates = madvise(page, kPage, MADV_POPULATE_WRITE) == 0;
    munmap(page, kPage);
    return populates;
}

// For each 4 KiB page of [begin, begin + bytes): whether it is resident.
std::vector<bool> Resident(const uint8_t* begin, uint64_t bytes) {
    std::vector<unsigned char> pages(bytes / kPage);
    EXPECT_EQ(mincore(const_cast<uint8_t*>(begin), bytes, pages.data()), 0);
    std::vector<bool> resident;
    for (unsigned char page : pages) resident.push_back((page & 1) != 0);
    return resident;
}

// Waits, a second at most, until `bytes` have been faulted in.
void AwaitPopulated(const PagePrefaulter& prefaulter, uint64_t bytes) {
    for (int wait = 0; wait < 1000 && prefaulter.populatedBytes() < bytes; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The process's address space now (VmSize of /proc/self/status), in bytes.
uint64_t AddressSpaceBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// A thread that cannot start (here: no address space left for its stack) is no failure: the
// prefaulter takes its ranges, ignores them and stops like one that ran. (Given the time, a thread
// that ran would have faulted the range in.) First in this file: a child forked after another test
// of the binary has ended threads finds their stacks kept for reuse, and starts one after all.
TEST(PagePrefaulter, AThreadThatCannotStartIgnoresItsRanges) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs address space beyond any tight limit";
#endif
    if (!KernelPopulates()) GTEST_SKIP() << "the kernel has no MADV_POPULATE_WRITE";
    const testsupport::ChildResult child = testsupport::RunInChild([] {
        uint8_t* block = static_cast<uint8_t*>(MapZeroed(4 * kMiB, false));
        if (block == nullptr) std::exit(3);
        const rlimit limit{AddressSpaceBytes() + 16 * kPage, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(4);
        PagePrefaulter prefaulter;
        prefaulter.populate(block, 4 * kMiB);
        AwaitPopulated(prefaulter, 4 * kMiB);
        prefaulter.stop();
        std::printf("populated %lu\n", static_cast<unsigned long>(prefaulter.populatedBytes()));
    });
    EXPECT_EQ(child.exitCode, testsupport::kCallReturned);
    EXPECT_EQ(child.output, "populated 0\n");
}

// Two ranges given one after the other (the second continuing the first) and one further on are
// faulted in; the pages between and after them stay absent, and the block still reads zero.
TEST(PagePrefaulter, FaultsInTheRangesGivenAndNothingElse) {
    if (!KernelPopulates()) GTEST_SKIP() << "the kernel has no MADV_POPULATE_WRITE";
    const uint64_t blockBytes = 64 * kMiB;
    uint8_t* block = static_cast<uint8_t*>(MapZeroed(blockBytes, false));
    ASSERT_NE(block, nullptr);
    PagePrefaulter prefaulter;
    prefaulter.populate(block, 3 * kMiB);
    prefaulter.populate(block + 3 * kMiB, 9 * kMiB);  // joins the first range
    prefaulter.populate(block + 40 * kMiB, 8 * kMiB + 100);
    AwaitPopulated(prefaulter, 12 * kMiB + 8 * kMiB + 100);
    prefaulter.stop();
    EXPECT_EQ(prefaulter.populatedBytes(), 12 * kMiB + 8 * kMiB + 100);

    const std::vector<bool> resident = Resident(block, blockBytes);
    for (uint64_t page = 0; page < resident.size(); ++page) {
        const uint64_t at = page * kPage;
        const bool given = at < 12 * kMiB || (at >= 40 * kMiB && at < 48 * kMiB + kPage);
        ASSERT_EQ(resident[page], given) << "page at " << at;
    }
    for (uint64_t at = 0; at < blockBytes; at += kPage) ASSERT_EQ(block[at], 0) << at;
    UnmapZeroed(block, blockBytes);
}

// After stop() a range is ignored: the block may be given back and its addresses reused.
TEST(PagePrefaulter, NothingIsFaultedInAfterStop) {
    const uint64_t blockBytes = 16 * kMiB;
    uint8_t* block = static_cast<uint8_t*>(MapZeroed(blockBytes, false));
    ASSERT_NE(block, nullptr);
    PagePrefaulter prefaulter;
    prefaulter.stop();
    prefaulter.populate(block, blockBytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(prefaulter.populatedBytes(), 0u);
    for (bool page : Resident(block, blockBytes)) ASSERT_FALSE(page);
    UnmapZeroed(block, blockBytes);
}

}  // namespace
}  // namespace grav
