// tests/cli/fault_support.h: small helpers shared by the fault-injection tests of the binary.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "cli_harness.h"

namespace grav::cli {

// The binary under test is built with the same flags as the test; AddressSanitizer reserves
// terabytes of shadow address space, so address-space limits cannot be tested under it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A run that blocks (on a FIFO, say) is killed by SIGALRM after this long instead of hanging.
inline constexpr unsigned kHangSeconds = 60;

inline bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Occurrences of `piece` in `text`.
inline size_t Count(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

// The text without its lines of times and throughput, which differ from run to run.
inline std::string Timeless(const std::string& text) {
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (line.find("second(s)") == std::string::npos &&
            line.find("per second performance") == std::string::npos)
            kept += line;
        start = end;
    }
    return kept;
}

inline bool LogHas(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// `value` as letters a..z (base 26, least significant first): distinct words for distinct values.
inline std::string LetterCode(uint64_t value) {
    std::string code;
    do {
        code += static_cast<char>('a' + value % 26);
        value /= 26;
    } while (value != 0);
    return code;
}

// Decimal with a comma between groups of three digits, as the tool prints counts.
inline std::string Grouped(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// A staging file that cannot lie beside OutFile is made in `folder` of `dir`, made here, so that a
// list kept after a failure lands where the test looks for it; returns its path for beforeExec.
inline std::string StagingFolderIn(const CliDir& dir, const std::string& folder = "tmp") {
    mkdir(dir.pathOf(folder).c_str(), 0700);
    return dir.pathOf(folder);
}

// A tmpfs of `kb` KiB mounted on a directory of the test directory, unmounted at the end.
class SmallDisk {
  public:
    SmallDisk(const CliDir& dir, const char* name, unsigned kb) : path_(dir.pathOf(name)) {
        if (mkdir(path_.c_str(), 0700) != 0) return;
        const std::string options = "size=" + std::to_string(kb) + "k";
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string path_;
    bool mounted_ = false;
};

inline bool MakeFifo(const CliDir& dir, const std::string& name) {
    return mkfifo(dir.pathOf(name).c_str(), 0600) == 0;
}

// For beforeExec: files may not grow past `bytes`. The signal such a write raises keeps its
// default action (ending the process), so the binary itself must ignore it for the write to fail
// (EFBIG) and be reported, as on a full disk.
inline void LimitFileSize(rlim_t bytes) {
    signal(SIGXFSZ, SIG_DFL);
    LimitResource(RLIMIT_FSIZE, bytes);
}

// The slot of a phrase in method Z's root table, computed here from the documented formula:
// FNV offset basis, 8-byte groups (first word rotated left by 5, XOR the second), a 4-, 2- and
// 1-byte tail by the bits of the length, each step multiplied by 709,607; then h ^ (h >> 16),
// masked to 27 bits.
inline uint32_t ModelHash27(const std::string& phrase) {
    auto word = [&phrase](size_t at, size_t bytes) {
        uint32_t value = 0;
        for (size_t k = 0; k < bytes; ++k)
            value |= uint32_t{static_cast<unsigned char>(phrase[at + k])} << (8 * k);
        return value;
    };
    uint32_t h = 2166136261u;
    size_t at = 0;
    for (; at + 8 <= phrase.size(); at += 8) {
        const uint32_t a = word(at, 4);
        h = (h ^ (((a << 5) | (a >> 27)) ^ word(at + 4, 4))) * 709607u;
    }
    if (phrase.size() & 4) {
        h = (h ^ word(at, 4)) * 709607u;
        at += 4;
    }
    if (phrase.size() & 2) {
        h = (h ^ word(at, 2)) * 709607u;
        at += 2;
    }
    if (phrase.size() & 1) h = (h ^ word(at, 1)) * 709607u;  // phrase bytes are below 0x80
    return (h ^ (h >> 16)) & 0x7FFFFFFu;
}

}  // namespace grav::cli
