// extindex/swap_test_support.h: helpers shared by the tests of this folder.
// The swap file is always "Gravlinder_64bit.swp" in the working directory, so every test runs in
// a fresh scratch directory that is its working directory (testsupport::WorkingScratchDir). Files
// are read back with plain POSIX calls, independently of SwapFile, so that the tests see what is on
// disk.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/run_state.h"
#include "extindex/external_forest.h"

namespace grav::testing {

inline uint64_t FileSize(const char* name) {
    struct stat info;
    if (stat(name, &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

// Bytes of the file that are backed by allocated blocks.
inline uint64_t AllocatedBytes(const char* name) {
    struct stat info;
    if (stat(name, &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_blocks) * 512;
}

// `count` bytes of `name` from `offset` (fewer when the file ends).
inline std::string ReadFileRange(const char* name, uint64_t offset, uint64_t count) {
    std::string bytes(count, '\0');
    const int fd = open(name, O_RDONLY);
    if (fd < 0) return std::string();
    uint64_t done = 0;
    while (done < count) {
        const ssize_t got =
            pread(fd, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
        if (got <= 0) break;
        done += static_cast<uint64_t>(got);
    }
    close(fd);
    bytes.resize(done);
    return bytes;
}

inline std::string ReadWholeFile(const char* name) {
    return ReadFileRange(name, 0, FileSize(name));
}

inline uint64_t LoadOffset(const std::string& bytes, uint64_t at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<uint64_t>(i)]);
    return value;
}

// Limits the size of files this process may write and turns the signal into an error return.
inline void LimitFileSize(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

// A forest opened in the working directory (one per scratch directory) with its own log.
class OpenForest {
  public:
    explicit OpenForest(int32_t bufferSizeKb = 1023, SwapAccess access = SwapAccess::kMapped,
                        SpaceClaim claim = SpaceClaim::kAllocate, bool wideRoots = false)
        : run_(std::make_unique<RunState>()) {
        run_->log = std::fopen("Gravlinder.LOG", "a+");
        forest_ = std::make_unique<ExternalForest>(run_->index, access, claim, wideRoots);
        forest_->open(bufferSizeKb);
    }
    ~OpenForest() {
        forest_.reset();
        if (run_->log != nullptr) std::fclose(run_->log);
    }
    OpenForest(const OpenForest&) = delete;
    OpenForest& operator=(const OpenForest&) = delete;

    ExternalForest& forest() { return *forest_; }
    RunState& run() { return *run_; }
    std::string log() {
        std::fflush(run_->log);
        return ReadWholeFile("Gravlinder.LOG");
    }

  protected:
    std::unique_ptr<RunState> run_;
    std::unique_ptr<ExternalForest> forest_;
};

// A phrase as the scanner hands it over: NUL-terminated in a 32-byte buffer whose bytes after the
// NUL hold leftovers (here `filler`), which must never take part in a comparison.
struct Phrase {
    char bytes[32];
    uint32_t length;
};

inline Phrase MakePhrase(const std::string& text, char filler = '#') {
    Phrase phrase;
    std::memset(phrase.bytes, filler, sizeof phrase.bytes);
    std::memcpy(phrase.bytes, text.c_str(), text.size() + 1);
    phrase.length = static_cast<uint32_t>(text.size());
    return phrase;
}

// Keys whose order is the order of their two-digit label.
inline std::string Key(int label) {
    char text[32];
    std::snprintf(text, sizeof text, "key_number_%02d", label);
    return text;
}

}  // namespace grav::testing
