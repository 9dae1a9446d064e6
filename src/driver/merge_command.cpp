/*
 * Merges word lists into one, either in a single run or in shares that separate runs count, write
 * and finally put in place. The whole merge and the share forms open the lists, plan the merge
 * into ranges, count the bytes and lines of the ranges they handle, and write from those counts;
 * placing a finished file needs no plan. The digest of the plan ties a file of counts to the lists
 * it was made from. Usage errors come back as an exit code, while failures of files or passes end
 * the process inside the Fail helpers.
 */
#include "driver/merge_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/run_summary.h"
#include "driver/usage_text.h"
#include "output/out_file.h"
#include "sort/list_merge.h"
#include "util/fatal.h"
#include "util/word_list_file.h"
#include "util/work_team.h"

namespace grav {

namespace {

// First word of the line PrintCounts writes and ReadCounts checks. Its 23 characters must fit the
// 31 that ReadCounts scans into its tag buffer.
constexpr char kCountsTag[] = "gravlinder-merge-counts";

// Does not return, so callers go straight on to use the descriptor or value they have just tested.
[[noreturn]] void FailRead(const char* path, const char* reason) {
    FailBecause(kExitFailure, path, reason, "Gravlinder: Can't read file %s \n", path);
}

[[noreturn]] void FailCreate(const char* path, const char* reason) {
    FailBecause(kExitFailure, path, reason, "Gravlinder: Can't create file %s \n", path);
}

// Returns the exit code instead of ending the process, so callers write `return Usage(...)`.
int Usage(const char* problem) {
    PrintBanner();
    PrintNotesAndUsage();
    PrintWhy("%s; see --help", problem);
    return kExitFailure;
}

// The lists, opened: each must be a regular file that can be read.
std::vector<ListInput> OpenInputs(int count, char* const* paths) {
    // Input i keeps the place of paths[i], which is how FailPass gets from the number of a faulty
    // input back to its path. The descriptors stay open for the passes and for the comparison with
    // OutFile.
    std::vector<ListInput> inputs(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        ListInput& input = inputs[static_cast<size_t>(i)];
        input.path = paths[i];
        // Opened without waiting: a FIFO with no writer is refused, not waited on.
        input.fd = open(paths[i], O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (input.fd < 0) FailRead(paths[i], ReasonOf(errno));
        struct stat info;
        // Asks the open descriptor, not the path, so the type and size belong to the file that
        // will be read even if the name is given to another one meanwhile.
        if (fstat(input.fd, &info) != 0) FailRead(paths[i], ReasonOf(errno));
        if (!S_ISREG(info.st_mode)) FailRead(paths[i], NotRegularReason(info.st_mode));
        (void)fcntl(input.fd, F_SETFL, fcntl(input.fd, F_GETFL) & ~O_NONBLOCK);
        input.sizeBytes = static_cast<uint64_t>(info.st_size);
        // Read from end to end, in large steps: the kernel may read ahead as far as it likes.
        (void)posix_fadvise(input.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return inputs;
}

// OutFile must not be one of the lists it is made of: it would be replaced while it is read.
void RefuseOutFileAmongInputs(const char* outFile, const std::vector<ListInput>& inputs) {
    struct stat out;
    if (stat(outFile, &out) != 0) return;  // a new file is none of them
    for (const ListInput& input : inputs) {
        struct stat info;
        // Device and inode are compared, not names, so another spelling of the path, a symbolic
        // link or a hard link to an input is refused too.
        if (fstat(input.fd, &info) == 0 && info.st_dev == out.st_dev && info.st_ino == out.st_ino) {
            const std::string reason = std::string("is also the input ") + input.path;
            FailCreate(outFile, reason.c_str());
        }
    }
}

// The checks before any list is read: OutFile can be written, is none of the lists, and the way
// to put the list in place is open.
void CheckOutFile(const char* outFile, const std::vector<ListInput>& inputs) {
    OutFile::checkPath(outFile);
    RefuseOutFileAmongInputs(outFile, inputs);
    OutFile::checkPlacement(outFile);
}

// Ends the merge with what a pass found wrong: the faulty input and its first fault, or a
// refused allocation.
[[noreturn]] void FailPass(const ListMerge& merge, const std::vector<ListInput>& inputs) {
    // A negative number means that no list is to blame; the cause is then in writeError().
    // inputs[0] exists because RunMerge refuses each form without a word list.
    if (merge.faultyInput() < 0) {
        if (merge.writeError() == ENOMEM) {
            std::fputs("\nGravlinder: Needed memory allocation denied!\n\n", stdout);
            PrintWhy("the system refused the memory of the merge's buffers");
            Finish(kExitFailure);
        }
        FailRead(inputs[0].path, ReasonOf(merge.writeError()));
    }
    const char* path = inputs[static_cast<size_t>(merge.faultyInput())].path;
    const ListFault& fault = merge.fault();
    char reason[96];
    // The kRead case needs no break, since FailRead does not return. The other kinds fill `reason`
    // and share the call below the switch.
    switch (fault.kind) {
        case ListFault::Kind::kRead:
            FailRead(path, ReasonOf(fault.error));
        case ListFault::Kind::kOutOfOrder:
            std::snprintf(reason, sizeof reason, "line %" PRIu64 " is out of order", fault.line);
            break;
        case ListFault::Kind::kTooLong:
            std::snprintf(reason, sizeof reason, "line %" PRIu64 " is longer than %u bytes",
                          fault.line, kMaxListLineBytes);
            break;
        case ListFault::Kind::kNoCrLf:
            std::snprintf(reason, sizeof reason, "line %" PRIu64 " does not end in CR LF",
                          fault.line);
            break;
        case ListFault::Kind::kChanged:
        case ListFault::Kind::kNone:
        default:
            std::snprintf(reason, sizeof reason, "Changed while it was read");
            break;
    }
    FailRead(path, reason);
}

// "K/M": share K of M, 1 <= K <= M <= kMaxRanges.
bool ReadShare(const char* text, uint32_t& share, uint32_t& shares) {
    char* end = nullptr;
    errno = 0;
    const unsigned long k = std::strtoul(text, &end, 10);
    // strtoul would accept leading blanks and a sign, so the first character must itself be a
    // digit; the same holds for M below.
    if (errno != 0 || end == text || *end != '/' || text[0] < '0' || text[0] > '9') return false;
    const char* rest = end + 1;
    const unsigned long m = std::strtoul(rest, &end, 10);
    if (errno != 0 || end == rest || *end != '\0' || rest[0] < '0' || rest[0] > '9') return false;
    // With k at least 1, `k > m` also refuses M = 0. The limits are tested before the casts, so
    // neither value can be cut to 32 bits.
    if (k < 1 || k > m || m > ListMerge::kMaxRanges) return false;
    // Shares are numbered from 0 inside: "3/8" gives share 2 of 8, and "1/1" gives share 0 of 1,
    // the whole merge.
    share = static_cast<uint32_t>(k - 1);
    shares = static_cast<uint32_t>(m);
    return true;
}

bool ReadNumber(const char* text, uint64_t& value) {
    // Refuses an empty text as well as blanks and signs, so the conversion below always has a
    // digit to read.
    if (text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long read = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = read;
    return true;
}

// The merge planned over the inputs, on `team`; a read failure ends it.
void Plan(ListMerge& merge, WorkTeam& team, const std::vector<ListInput>& inputs) {
    if (!merge.plan(team)) FailPass(merge, inputs);
}

// The room for `bytes` at `offset` of the file being written, where the file system can promise
// it: a full disk shows now, not after most of the list is written, and the writes then fill
// blocks that are already the file's.
void ReserveRoom(int fd, uint64_t offset, uint64_t bytes, const char* shown, const char* path) {
    // fallocate rejects a length of 0 as invalid, which would end a merge of empty lists or a
    // share without bytes as a failed write.
    if (bytes == 0) return;
    if (fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(bytes)) == 0) return;
    // The reservation is only a help: where it is unsupported or interrupted, the merge goes on
    // and the writes themselves find out about the room. Other errors, such as a full disk, end
    // the run here.
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINTR) return;
    FailWordListWrite(shown, path);
}

int MergeWhole(const char* outFile, int lists, char* const* paths, WorkTeam& team) {
    const std::vector<ListInput> inputs = OpenInputs(lists, paths);
    CheckOutFile(outFile, inputs);
    ListMerge merge(inputs.data(), static_cast<uint32_t>(inputs.size()));
    Plan(merge, team, inputs);
    std::vector<RangeCount> counts(merge.ranges());
    // Counting comes before the output file is created: a fault found in a list by this pass or
    // the plan leaves no staging file to deal with, and the total is known for ReserveRoom.
    if (!merge.count(team, 0, merge.ranges(), counts.data())) FailPass(merge, inputs);
    uint64_t total = 0;
    uint64_t lines = 0;
    for (const RangeCount& c : counts) {
        total += c.bytes;
        lines += c.lines;
    }
    if (RunSummary::active()) RunSummary::setMerged(lines, total);

    OutFile list(outFile);
    std::FILE* stream = list.create();
    const int fd = fileno(stream);
    ReserveRoom(fd, 0, total, outFile, list.stagingPath());
    if (!merge.write(team, 0, merge.ranges(), counts.data(), fd, 0)) {
        // A failed write pass can be the fault of a list or of the output. A faulty input, or no
        // write error at all, is reported against the lists; the rest against the file being
        // written.
        if (merge.faultyInput() >= 0 || merge.writeError() == 0) FailPass(merge, inputs);
        // FailWordListWrite is handed no error code, so the one the merge kept is put back into
        // errno right before the call.
        errno = merge.writeError();
        FailWordListWrite(outFile, list.stagingPath());
    }
    list.commit();
    OutFile::stopIfSignalled();
    return kExitOk;
}

// The counts line of a share, then each range's bytes and lines.
bool PrintCounts(const ListMerge& merge, uint32_t first, uint32_t end,
                 const std::vector<RangeCount>& counts) {
    // The totals are for the share only. Two ranges of 100 bytes in 5 lines and 40 bytes in 2
    // lines give 140 and 7 in the first line, followed by the lines "100 5" and "40 2".
    uint64_t bytes = 0, lines = 0;
    for (const RangeCount& c : counts) {
        bytes += c.bytes;
        lines += c.lines;
    }
    // ReadCounts scans these eight fields in this order, the digest in hexadecimal; a change here
    // must be made there too.
    std::printf("%s %016" PRIx64 " %u %u %u %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", kCountsTag,
                merge.digest(), merge.ranges(), first, end, bytes, lines,
                merge.rangeInputBytes(first, end));
    for (const RangeCount& c : counts) std::printf("%" PRIu64 " %" PRIu64 "\n", c.bytes, c.lines);
    // Output to a file is buffered, so a full disk may show only at the flush; the error flag is
    // read after it.
    std::fflush(stdout);
    return std::ferror(stdout) == 0;
}

int CountShare(const char* shareText, int lists, char* const* paths, WorkTeam& team) {
    uint32_t share = 0, shares = 0;
    if (!ReadShare(shareText, share, shares)) return Usage("--count needs a share K/M");
    const std::vector<ListInput> inputs = OpenInputs(lists, paths);
    ListMerge merge(inputs.data(), static_cast<uint32_t>(inputs.size()));
    // The plan covers the whole merge even though one share is counted, so that range numbers mean
    // the same in each run over the same lists.
    Plan(merge, team, inputs);
    uint32_t first = 0, end = 0;
    ListMerge::ShareRanges(merge.ranges(), share, shares, first, end);
    // The share is the half-open run of ranges from `first` to `end`, and counts[0] belongs to
    // range `first`, not to range 0.
    std::vector<RangeCount> counts(end - first);
    if (!merge.count(team, first, end, counts.data())) FailPass(merge, inputs);
    return PrintCounts(merge, first, end, counts) ? kExitOk : kExitFailure;
}

// The counts that --count printed into `countsPath`, for this plan and share.
std::vector<RangeCount> ReadCounts(const char* countsPath, const ListMerge& merge, uint32_t first,
                                   uint32_t end) {
    std::FILE* file = std::fopen(countsPath, "rb");
    if (file == nullptr) FailRead(countsPath, ReasonOf(errno));
    char tag[32] = {};
    uint64_t digest = 0, bytes = 0, lines = 0, inputBytes = 0;
    unsigned ranges = 0, countedFirst = 0, countedEnd = 0;
    // All eight fields must convert. The width in %31s leaves room for the terminating NUL in
    // `tag`.
    const bool headed =
        std::fscanf(file, "%31s %" SCNx64 " %u %u %u %" SCNu64 " %" SCNu64 " %" SCNu64, tag,
                    &digest, &ranges, &countedFirst, &countedEnd, &bytes, &lines,
                    &inputBytes) == 8 &&
        std::strcmp(tag, kCountsTag) == 0;
    if (!headed) FailRead(countsPath, "not the counts of a share");
    // Counts from another plan or share would put the ranges at wrong places in the output, so the
    // digest, the number of ranges and both ends of the share must match.
    if (digest != merge.digest() || ranges != merge.ranges() || countedFirst != first ||
        countedEnd != end)
        FailRead(countsPath, "counted for other lists or another share");
    std::vector<RangeCount> counts(end - first);
    for (RangeCount& c : counts) {
        // One pair is needed for each range of the share; a file cut short fails here instead of
        // leaving zero counts.
        if (std::fscanf(file, "%" SCNu64 " %" SCNu64, &c.bytes, &c.lines) != 2)
            FailRead(countsPath, "not the counts of a share");
    }
    std::fclose(file);
    return counts;
}

// With COUNTS "-" the share is counted here first, and its counts printed once it is written.
int WriteShare(char* const* arguments, int lists, char* const* paths, WorkTeam& team) {
    // RunMerge has already skipped "--write", so `arguments` holds K/M, COUNTS, STAGED and OFFSET
    // at 0 to 3.
    uint32_t share = 0, shares = 0;
    uint64_t offset = 0;
    if (!ReadShare(arguments[0], share, shares)) return Usage("--write needs a share K/M");
    if (!ReadNumber(arguments[3], offset)) return Usage("--write needs an OFFSET in bytes");
    const char* countsPath = arguments[1];
    const char* staged = arguments[2];
    const bool countHere = std::strcmp(countsPath, "-") == 0;
    const std::vector<ListInput> inputs = OpenInputs(lists, paths);
    ListMerge merge(inputs.data(), static_cast<uint32_t>(inputs.size()));
    Plan(merge, team, inputs);
    uint32_t first = 0, end = 0;
    ListMerge::ShareRanges(merge.ranges(), share, shares, first, end);
    std::vector<RangeCount> counts;
    if (countHere) {
        counts.resize(end - first);
        if (!merge.count(team, first, end, counts.data())) FailPass(merge, inputs);
    } else {
        counts = ReadCounts(countsPath, merge, first, end);
    }

    // Neither created nor truncated: the staged file must exist already, and what other shares
    // have written to it stays.
    const int fd = open(staged, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) FailCreate(staged, ReasonOf(errno));
    uint64_t shareBytes = 0;
    for (const RangeCount& c : counts) shareBytes += c.bytes;
    // OFFSET is where this share begins in the merged list, the sum of the bytes of the shares
    // before it: after shares of 140 and 60 bytes, the third is written at 200.
    ReserveRoom(fd, offset, shareBytes, staged, staged);
    if (!merge.write(team, first, end, counts.data(), fd, offset)) {
        if (merge.faultyInput() >= 0 || merge.writeError() == 0) FailPass(merge, inputs);
        errno = merge.writeError();
        FailWordListWrite(staged, staged);
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    if (close(fd) != 0) FailWordListWrite(staged, staged);
    // Printed last, so that counts on stdout mean the share has been written and its file closed.
    if (countHere && !PrintCounts(merge, first, end, counts)) return kExitFailure;
    return kExitOk;
}

int PlaceMerged(const char* staged, const char* bytesText, const char* outFile, int lists,
                char* const* paths) {
    uint64_t bytes = 0;
    if (!ReadNumber(bytesText, bytes)) return Usage("--place needs the merged list's BYTES");
    // The lists are not merged again; they are opened so that CheckOutFile can refuse an OutFile
    // that is one of them.
    const std::vector<ListInput> inputs = OpenInputs(lists, paths);
    CheckOutFile(outFile, inputs);
    struct stat info;
    if (stat(staged, &info) != 0) FailRead(staged, ReasonOf(errno));
    if (!S_ISREG(info.st_mode)) FailRead(staged, NotRegularReason(info.st_mode));
    // BYTES is the size of the whole merged list, not of one share; a staged file of another size
    // is refused before OutFile is touched.
    if (static_cast<uint64_t>(info.st_size) != bytes) FailRead(staged, "Changed while it was read");
    OutFile list(outFile);
    // Takes the place of create() in MergeWhole: the file already written becomes the staging file
    // that commit() puts in place.
    list.adopt(staged);
    list.commit();
    OutFile::stopIfSignalled();
    return kExitOk;
}

}  // namespace

int RunMerge(int count, char* const* arguments, uint32_t threads) {
    // Without arguments the empty form matches none of the three, and the count test of the plain
    // merge reports the usage error.
    const char* form = count > 0 ? arguments[0] : "";
    if (std::strcmp(form, "--count") == 0) {
        if (count < 3) return Usage("--merge --count needs K/M and at least one word list");
        WorkTeam team(threads);
        return CountShare(arguments[1], count - 2, arguments + 2, team);
    }
    if (std::strcmp(form, "--write") == 0) {
        // Five words come before the lists: the form, K/M, COUNTS, STAGED and OFFSET. The lists
        // therefore start at 5, and six arguments are the least.
        if (count < 6)
            return Usage("--merge --write needs K/M, COUNTS, STAGED, OFFSET and a word list");
        // The team is built only after the count of arguments is accepted, and --place, which runs
        // no pass over the lists, builds none.
        WorkTeam team(threads);
        return WriteShare(arguments + 1, count - 5, arguments + 5, team);
    }
    if (std::strcmp(form, "--place") == 0) {
        if (count < 5) return Usage("--merge --place needs STAGED, BYTES, OutFile and a word list");
        return PlaceMerged(arguments[1], arguments[2], arguments[3], count - 4, arguments + 4);
    }
    // A first argument that is none of the three forms is taken as OutFile, so a misspelt form is
    // read as a file name.
    if (count < 2) return Usage("--merge needs OutFile and at least one word list");
    WorkTeam team(threads);
    return MergeWhole(arguments[0], count - 1, arguments + 1, team);
}

}  // namespace grav
