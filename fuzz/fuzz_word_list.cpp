// Fuzz target: the word list's way from the flush to OutFile, with write faults injected. The
// input gives a sort method (for C and D, in memory or in pieces of a size it gives), a fault
// point and the phrases of an unsorted list. The list is written
// through WordListOutput into OutFile's staging file, then sorted and put in place by the sort
// phase, as a run of methods X and Y does.
//   * Without a fault (in this process, so that coverage guides the fuzzer): OutFile must be the
//     sorted list, byte for byte, and no staging file may be left.
//   * With a fault (in a child, since a failed write ends the process): files may not grow past
//     the fault point, so one write of the flush or the rewrite fails. The child must end the
//     run and leave OutFile as it was, with no staging file (in pieces, a failed write of their
//     temporary file keeps the staging file with the whole unsorted list); or, when the point
//     lies beyond every write, succeed with the sorted list.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/sort_phase.h"
#include "output/out_file.h"
#include "sort/word_list_sorter.h"
#include "util/fatal.h"
#include "util/word_list_file.h"

namespace {

constexpr const char* kOld = "an_old_word_list\r\n";
// How the child ends when the code under test ends the process through exit(); a sanitizer report
// ends it with another code.
constexpr int kEndedByFailure = 42;

std::string ReadFile(const char* path) {
    std::string text;
    if (std::FILE* file = std::fopen(path, "rb")) {
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

void WriteFile(const char* path, const std::string& bytes) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        std::abort();
    std::fclose(file);
}

// The name of a staging or sort file left in the working directory; "" when there is none.
std::string LeftStagingFile() {
    std::string found;
    if (DIR* d = opendir(".")) {
        while (dirent* entry = readdir(d))
            if (std::strncmp(entry->d_name, ".out.txt.gravlinder.", 20) == 0 ||
                std::strncmp(entry->d_name, ".gravlinder-sort.", 17) == 0)
                found = entry->d_name;
        closedir(d);
    }
    return found;
}

// Phrases of letters and '_' (never first) from the input bytes (a byte below 8 ends a phrase), 1
// to 40 bytes each, grouped by first letter as the flush leaves them (a stable sort keeps the order
// within a letter).
std::vector<std::string> PhrasesOf(const uint8_t* data, size_t size) {
    std::vector<std::string> phrases;
    std::string phrase;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] < 8 || phrase.size() == 40) {
            if (!phrase.empty()) phrases.push_back(phrase);
            phrase.clear();
            if (data[i] < 8) continue;
        }
        // A phrase begins with a letter, as a flushed one always does.
        const uint8_t c = data[i] % (phrase.empty() ? 26 : 27);
        phrase += c == 26 ? '_' : static_cast<char>('a' + c);
    }
    if (!phrase.empty()) phrases.push_back(phrase);
    std::stable_sort(phrases.begin(), phrases.end(),
                     [](const std::string& a, const std::string& b) { return a[0] < b[0]; });
    return phrases;
}

// The flush's part: every phrase as a CR LF line into the staging file of `list`.
void WriteUnsorted(grav::OutFile& list, const std::vector<std::string>& phrases) {
    grav::WordListOutput out(list.create());
    for (const std::string& phrase : phrases)
        out.writeLine(phrase.data(), static_cast<uint32_t>(phrase.size()));
    if (!out.finish()) grav::FailWordListWrite(list.name(), list.stagingPath());
    list.closeStream();
}

void RunToOutFile(const std::vector<std::string>& phrases, grav::SortMethod method,
                  const grav::WordListSorter& sorter) {
    grav::OutFile list("out.txt");
    WriteUnsorted(list, phrases);
    grav::SortAndPlaceList(list, sorter, method, nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                      "/grav_fuzz_word_list_XXXXXX";
    if (mkdtemp(dir.data()) == nullptr || chdir(dir.data()) != 0) std::abort();
    // The sorter's console lines go nowhere.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const grav::SortMethod method = static_cast<grav::SortMethod>(data[0] % 4);
    // Bit 2 sends the quick sorts to pieces (a room of a few bytes), of 1 to 94 bytes.
    const bool inPieces = (data[0] & 4) != 0 && (method == grav::SortMethod::MultiKey ||
                                                 method == grav::SortMethod::MultiKeyX26);
    grav::WordListSorter sorter;
    sorter.setMemoryProbe(inPieces ? [] { return uint64_t{8}; } : nullptr);
    sorter.setPieceBytes(inPieces ? static_cast<uint64_t>(data[0] >> 3) * 3 + 1 : 0);
    const std::vector<std::string> phrases = PhrasesOf(data + 3, size - 3);
    std::vector<std::string> ordered = phrases;
    std::sort(ordered.begin(), ordered.end());
    std::string sorted;
    for (const std::string& phrase : ordered) sorted += phrase + "\r\n";

    WriteFile("out.txt", kOld);
    RunToOutFile(phrases, method, sorter);
    if (ReadFile("out.txt") != sorted || !LeftStagingFile().empty()) std::abort();

    // Fault point: 0 (at the first byte) up to a little past the list's size.
    const uint64_t limit = (uint64_t{data[1]} << 8 | data[2]) % (sorted.size() + 64);
    WriteFile("out.txt", kOld);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) std::abort();
    if (child == 0) {
        if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(99);  // the reasons
        // libFuzzer's own handlers would report the signal of a write past the limit, and any
        // exit() as a finding: the write must fail instead, and a failure that ends the run
        // through exit() leaves with kEndedByFailure (a handler registered later runs first).
        signal(SIGXFSZ, SIG_IGN);
        std::atexit([] { _exit(kEndedByFailure); });
        const struct rlimit fileSize = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &fileSize);
        RunToOutFile(phrases, method, sorter);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);  // libFuzzer's timer interrupts the wait
    } while (waited < 0 && errno == EINTR);
    if (waited != child || !WIFEXITED(status)) std::abort();
    const int code = WEXITSTATUS(status);
    if (ReadFile("out.txt") != (code == 0 ? sorted : std::string(kOld))) std::abort();
    if (code == 0) {
        if (sorted.size() > limit || !LeftStagingFile().empty()) std::abort();
    } else if (code != kEndedByFailure || sorted.size() <= limit) {
        std::abort();
    } else if (const std::string kept = LeftStagingFile(); !kept.empty()) {
        // In pieces, a failed write of the temporary file keeps the whole unsorted list.
        std::string unsorted;
        for (const std::string& phrase : phrases) unsorted += phrase + "\r\n";
        if (!inPieces || kept.rfind(".out.txt.gravlinder.", 0) != 0 ||
            ReadFile(kept.c_str()) != unsorted)
            std::abort();
        std::remove(kept.c_str());
    }
    return 0;
}
