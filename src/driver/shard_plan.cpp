#include "driver/shard_plan.h"

#include <cerrno>
#include <cstdio>

#include "scan/phrase_scanner.h"
#include "scan/window_tail.h"
#include "util/fatal.h"
#include "util/file64.h"

namespace grav {

namespace {

// Byte totals times a shard count: beyond 64 bits for a corpus of exabytes.
__extension__ using Wide = unsigned __int128;

// A digest is written as this many hex digits; the list is read for it in blocks of this size.
constexpr int kDigestDigits = 16;
constexpr size_t kDigestBlockBytes = size_t{1} << 16;

// The words before a file boundary that can still join a phrase with the next word.
constexpr uint32_t kWindowWordsThatMatter = kWindowWords - 1;

// Digits only, at least one, without overflow past 2^63.
bool ReadNumber(const char*& at, uint64_t& value) {
    const char* start = at;
    value = 0;
    while (*at >= '0' && *at <= '9') {
        if (value > (uint64_t{1} << 59)) return false;
        value = value * 10 + static_cast<uint64_t>(*at - '0');
        ++at;
    }
    return at != start;
}

[[noreturn]] void FailListRead(const RunState& run) {
    FailBecause(kExitFailure, run.inFilePath, LastReason(), "Gravlinder: Can't open file %s \n",
                run.inFilePath);
}

}  // namespace

std::vector<ShardRange> PlanShards(const std::vector<uint64_t>& fileSizes, uint64_t shards) {
    const uint64_t count = fileSizes.size();
    const uint64_t n = shards < count ? shards : count;
    std::vector<ShardRange> plan(n);
    if (n == 0) return plan;
    Wide total = 0;
    for (const uint64_t size : fileSizes) total += size;
    Wide before = 0;  // bytes of the files before file i
    uint64_t shard = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t size = fileSizes[i];
        if (i > 0) {
            // The shard of the file's middle byte: (before + size / 2) * n / total, exactly.
            uint64_t wanted = total > 0
                                  ? static_cast<uint64_t>((2 * before + size) * n / (2 * total))
                                  : i * n / count;
            if (wanted > n - 1) wanted = n - 1;
            if (count - i <= n - 1 - shard || wanted > shard) {
                plan[shard].end = i;
                ++shard;
                plan[shard].first = i;
            }
        }
        plan[shard].bytes += size;
        before += size;
    }
    plan[shard].end = count;
    return plan;
}

ShardScan PlanPriming(const RunState& run, uint64_t first, uint64_t end) {
    ShardScan scan{first, 0, first, end};
    if (first == 0) return scan;
    // Where each name before `first` starts in the list, to read them again backwards.
    std::vector<uint64_t> starts;
    starts.reserve(first);
    {
        FileListNames names(run.fileList, run.fileListSize);
        while (starts.size() < first) {
            const uint64_t start = names.consumedBytes();
            if (names.next() == nullptr) break;
            starts.push_back(start);
        }
    }
    uint32_t wanted = kWindowWordsThatMatter;
    for (uint64_t number = starts.size(); number-- > 0;) {
        std::clearerr(run.fileList);
        if (!SeekTo(run.fileList, starts[number])) FailListRead(run);
        FileListNames names(run.fileList, run.fileListSize, starts[number]);
        const char* name = names.next();
        if (name == nullptr) FailListRead(run);
        const TailStart tail = FindTailStart(name, wanted);
        scan.primeFirst = number;
        scan.primeFrom = tail.offset;
        if (tail.hasBreak || tail.words >= wanted) break;
        wanted -= tail.words;
    }
    std::clearerr(run.fileList);
    if (!SeekTo(run.fileList, 0)) FailListRead(run);
    return scan;
}

bool ReadShardCount(const char* text, uint64_t& shards) {
    const char* at = text;
    return ReadNumber(at, shards) && *at == '\0' && shards >= 1 && shards <= kMaxShards;
}

bool ReadShardRange(const char* text, uint64_t& first, uint64_t& end, ListIdentity& list) {
    list = ListIdentity{};
    const char* at = text;
    if (!ReadNumber(at, first) || *at != ':') return false;
    ++at;
    if (!ReadNumber(at, end) || first >= end) return false;
    if (*at == '\0') return true;
    if (*at != ':') return false;
    ++at;
    if (!ReadNumber(at, list.sizeBytes) || *at != ':') return false;
    ++at;
    list.digest = 0;
    for (int digit = 0; digit < kDigestDigits; ++digit, ++at) {
        const char c = *at;
        const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0) return false;
        list.digest = list.digest << 4 | static_cast<uint64_t>(value);
    }
    list.known = *at == '\0';
    return list.known;
}

uint64_t DigestBytes(uint64_t digest, const void* bytes, size_t count) {
    const auto* byte = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        digest ^= byte[i];
        digest *= 0x100000001b3u;  // wraps modulo 2^64 on purpose
    }
    return digest;
}

ListIdentity IdentifyFileList(const RunState& run) {
    ListIdentity list{true, run.fileListSize, kDigestStart};
    char block[kDigestBlockBytes];
    std::clearerr(run.fileList);
    if (!SeekTo(run.fileList, 0)) FailListRead(run);
    for (uint64_t left = run.fileListSize; left > 0;) {
        const size_t count =
            left < kDigestBlockBytes ? static_cast<size_t>(left) : kDigestBlockBytes;
        if (std::fread(block, 1, count, run.fileList) != count) {
            if (std::ferror(run.fileList) == 0) errno = 0;  // a list shorter than measured: EIO
            FailListRead(run);
        }
        list.digest = DigestBytes(list.digest, block, count);
        left -= count;
    }
    if (!SeekTo(run.fileList, 0)) FailListRead(run);
    return list;
}

}  // namespace grav
