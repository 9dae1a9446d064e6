// tests/cli/slow_support.h: what the slow tests (gigabyte files) share: the room each one checks
// for before it writes anything, and a test directory that never keeps gigabytes behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace grav::cli {

// Room on top of a test's own files: the log, the console capture, the file system's own blocks.
inline constexpr uint64_t kRoomSlack = uint64_t{64} << 20;

// Files up to this size stay in the directory of a failed test (the log, the file list, small
// swap files); larger ones are removed even then.
inline constexpr uint64_t kLargestKeptFile = uint64_t{16} << 20;

// Empty when the directory the tests write to ($TMPDIR, else /tmp) has `bytes` and kRoomSlack
// free; else the reason to skip the test, naming `what` needs the room.
inline std::string RoomShortfall(uint64_t bytes, const std::string& what) {
    const std::string dir = testsupport::TempRootFromEnvironment();
    const uint64_t available = testsupport::FreeBytesIn(dir);
    const uint64_t wanted = bytes + kRoomSlack;
    if (available >= wanted) return "";
    auto mib = [](uint64_t value) { return std::to_string(value >> 20) + " MiB"; };
    return "needs " + mib(wanted) + " free in " + dir + " for " + what + ", has " + mib(available);
}

// A CliDir for tests that write files of gigabytes. When the test fails, the directory stays to
// be looked at, as CliDir leaves it, but only with its small files: anything larger than
// kLargestKeptFile is removed first, so that a failing assertion leaves no gigabytes behind.
class BigFilesDir : public CliDir {
  public:
    BigFilesDir() = default;
    ~BigFilesDir() {
        if (!kept() && !::testing::Test::HasFailure()) return;  // removed whole by ScratchDir
        const std::vector<std::string> removed = removeFilesLargerThan(kLargestKeptFile);
        for (const std::string& name : removed)
            std::fprintf(stderr, "removed large file %s/%s\n", path().c_str(), name.c_str());
    }
    BigFilesDir(const BigFilesDir&) = delete;
    BigFilesDir& operator=(const BigFilesDir&) = delete;
};

}  // namespace grav::cli
