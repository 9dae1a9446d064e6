// Fuzz target: the merge of sorted word lists, against a slow model. The input's first byte gives
// the thread count and the rest is cut at 0xFE bytes into the lists (any bytes: most inputs are
// not word lists, and many are). The model reads each list line by line with the rules of a word
// list (at most 31 bytes before CR LF, none sorting before the line before it) and names the
// first faulty list at its first faulty line; for sound lists it takes their sorted union.
//   * Sound lists: the merge must plan, count and write exactly the union.
//   * A faulty list: the count must fail, naming the model's list, kind and line.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "sort/list_merge.h"
#include "util/work_team.h"

namespace {

using grav::ListFault;

// The model's reading of one list: its first fault, or its lines (each with its CR).
struct ModelList {
    ListFault fault;
    std::vector<std::string> lines;
};

ModelList ReadModel(const std::string& bytes) {
    ModelList model;
    size_t at = 0;
    uint64_t number = 0;
    while (at < bytes.size()) {
        ++number;
        const size_t lf = bytes.find('\n', at);
        const std::string line =
            bytes.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        const bool cr = !line.empty() && line.back() == '\r';
        const size_t content = cr ? line.size() - 1 : line.size();
        auto fail = [&](ListFault::Kind kind) {
            model.fault.kind = kind;
            model.fault.line = number;
        };
        if (content > grav::kMaxListLineBytes) {
            fail(ListFault::Kind::kTooLong);
            return model;
        }
        if (lf == std::string::npos || !cr) {
            fail(ListFault::Kind::kNoCrLf);
            return model;
        }
        if (!model.lines.empty() && line < model.lines.back()) {
            fail(ListFault::Kind::kOutOfOrder);
            return model;
        }
        model.lines.push_back(line);
        at = lf + 1;
    }
    return model;
}

int MemoryFile(const std::string& bytes) {
    const int fd = memfd_create("list", MFD_CLOEXEC);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t threads = 1 + data[0] % 4;
    std::vector<std::string> lists(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0xFE) {
            if (lists.size() == 24) break;
            lists.emplace_back();
        } else {
            lists.back() += static_cast<char>(data[i]);
        }
    }

    int faulty = -1;
    ListFault expected;
    std::set<std::string> lines;  // std::string orders bytes as unsigned, as memcmp does
    for (size_t i = 0; i < lists.size() && faulty < 0; ++i) {
        const ModelList model = ReadModel(lists[i]);
        if (model.fault.kind != ListFault::Kind::kNone) {
            faulty = static_cast<int>(i);
            expected = model.fault;
        }
        lines.insert(model.lines.begin(), model.lines.end());
    }

    std::vector<grav::ListInput> inputs(lists.size());
    std::vector<std::string> names(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
        names[i] = "list" + std::to_string(i);
        inputs[i].path = names[i].c_str();
        inputs[i].fd = MemoryFile(lists[i]);
        inputs[i].sizeBytes = lists[i].size();
    }
    grav::WorkTeam team(threads);
    grav::ListMerge merge(inputs.data(), static_cast<uint32_t>(inputs.size()));
    if (!merge.plan(team)) std::abort();  // memory files never fail a read
    std::vector<grav::RangeCount> counts(merge.ranges());
    const bool counted = merge.count(team, 0, merge.ranges(), counts.data());
    if (faulty >= 0) {
        if (counted || merge.faultyInput() != faulty || merge.fault().kind != expected.kind ||
            merge.fault().line != expected.line) {
            std::fprintf(stderr,
                         "fault: expected list %d kind %d line %llu, got %s list %d kind %d "
                         "line %llu\n",
                         faulty, static_cast<int>(expected.kind),
                         static_cast<unsigned long long>(expected.line),
                         counted ? "no fault" : "fault", merge.faultyInput(),
                         static_cast<int>(merge.fault().kind),
                         static_cast<unsigned long long>(merge.fault().line));
            std::abort();
        }
    } else {
        if (!counted) std::abort();
        std::string union_;
        for (const std::string& line : lines) union_ += line + "\n";
        const int out = memfd_create("merged", MFD_CLOEXEC);
        if (out < 0 || !merge.write(team, 0, merge.ranges(), counts.data(), out, 0)) std::abort();
        std::string got(static_cast<size_t>(lseek(out, 0, SEEK_END)), '\0');
        if (pread(out, got.data(), got.size(), 0) != static_cast<ssize_t>(got.size())) std::abort();
        close(out);
        if (got != union_) {
            std::fprintf(stderr, "the merged list differs from the union\n");
            std::abort();
        }
    }
    for (const grav::ListInput& input : inputs) close(input.fd);
    return 0;
}
