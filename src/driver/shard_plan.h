// driver/shard_plan.h: a file list cut into shards, and what one shard must scan.
// A shard is a run of consecutive files of the list, numbered from 0 in list order (the names the
// list's reader gives, scan/file_list_reader.h). PlanShards cuts a list into shards of about equal
// bytes; PlanPriming finds, for a shard that starts at file `first`, the files before it whose
// ends decide the window there (scan/window_tail.h), so that the shard scans with the window a run
// over the whole list has at its first file. Then every phrase is counted by exactly one shard,
// the one in which its last word lies, and the shards' distinct phrases together are the run's.
// Invariants of a plan of n = min(shards, files) shards:
//   * the shards follow each other without gaps from file 0 to the last file; none is empty;
//   * a file goes to the shard in which its middle byte falls, except that the shard number rises
//     by at most one from one file to the next, and rises early when exactly one file is left for
//     each shard still to come (a list whose bytes are all 0 is cut by file counts instead).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/run_state.h"
#include "scan/file_list_reader.h"

namespace grav {

struct ShardRange {
    uint64_t first = 0;  // files [first, end)
    uint64_t end = 0;
    uint64_t bytes = 0;
};

std::vector<ShardRange> PlanShards(const std::vector<uint64_t>& fileSizes, uint64_t shards);

// Reads run.fileList from its start up to file `first`, and the ends of the files before it
// backwards until one has a break character or three words lie after the last break (or the list's
// start is reached). Leaves the list at its start. REQUIRES: first <= end <= the number of names.
ShardScan PlanPriming(const RunState& run, uint64_t first, uint64_t end);

// "N": a number of shards, 1 to kMaxShards, in ASCII digits.
inline constexpr uint64_t kMaxShards = 1000000;
bool ReadShardCount(const char* text, uint64_t& shards);

// The list a plan was made for: its measured size and a 64-bit digest of those bytes, so that a
// shard can tell that it reads the same list (a list changed in between is cut differently, and
// its shards would miss or repeat files). The digest is FNV-1a (offset basis
// 0xcbf29ce484222325, prime 0x100000001b3, arithmetic modulo 2^64): well defined, byte order
// free, and written here so that every machine of a run computes the same figure.
struct ListIdentity {
    bool known = false;  // false: a shard given without them checks nothing
    uint64_t sizeBytes = 0;
    uint64_t digest = 0;
};

inline constexpr uint64_t kDigestStart = 0xcbf29ce484222325u;

// `digest` carried on over `count` bytes: DigestBytes(DigestBytes(kDigestStart, a), b) is the
// digest of a followed by b.
uint64_t DigestBytes(uint64_t digest, const void* bytes, size_t count);

// The identity of run.fileList as it was measured (run.fileListSize bytes from its start). A list
// that cannot be read, or holds fewer bytes than measured, ends the run with "Gravlinder: Can't
// open file %s \n" and the reason on stderr, exit code 1. Leaves the list at its start.
ListIdentity IdentifyFileList(const RunState& run);

// "FIRST:END", file numbers in ASCII digits with FIRST < END, optionally followed by
// ":SIZE:DIGEST" as --plan prints them (SIZE in ASCII digits, DIGEST in 16 lowercase hex digits),
// which `list` then gets (otherwise list.known is false).
bool ReadShardRange(const char* text, uint64_t& first, uint64_t& end, ListIdentity& list);

}  // namespace grav
