// Fuzz target: FileListReader on any file list. A model reads the list (LF ends a line, CR is
// ignored anywhere, a last line without LF counts, a line of 1..255 bytes is a name) and says
// which files the reader must open, in which order. Every such file is created in a scratch
// directory with a one-phrase text that names it, so the phrases the reader delivers show which
// files it opened. Lists the reader must reject (a line over 255 bytes, a name that is not a
// plain file of the scratch directory) end the process by design and are left to the black-box
// tests.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "scan/file_list_reader.h"
#include "scan/phrase_scanner.h"

namespace {

constexpr size_t kMaxName = 255;

// The names the reader opens, or false when the list must end the run.
bool ModelNames(const std::vector<uint8_t>& list, std::vector<std::string>& names) {
    std::string line;
    size_t length = 0;  // bytes of the line, CR excluded; counts past 255
    auto endLine = [&]() {
        if (length > kMaxName) return false;
        if (length > 0) names.push_back(line);
        line.clear();
        length = 0;
        return true;
    };
    for (const uint8_t c : list) {
        if (c == '\n') {
            if (!endLine()) return false;
        } else if (c != '\r') {
            if (length < kMaxName) line += static_cast<char>(c);
            ++length;
        }
    }
    return endLine();
}

// What the operating system sees of a name: the bytes before the first NUL.
std::string PathOf(const std::string& name) { return name.substr(0, name.find('\0')); }

bool IsPlainName(const std::string& path) {
    return !path.empty() && path != "." && path != ".." && path.find('/') == std::string::npos;
}

// Each created file holds "zq<id> ab cd efgh.\n": one phrase, one line.
std::string IdWord(uint32_t id) {
    std::string word = "zq";
    do {
        word += static_cast<char>('a' + id % 26);
        id /= 26;
    } while (id != 0);
    return word;
}

std::map<std::string, uint32_t>& CreatedFiles() {
    static std::map<std::string, uint32_t> created;
    return created;
}

uint32_t EnsureFile(const std::string& path) {
    std::map<std::string, uint32_t>& created = CreatedFiles();
    const auto found = created.find(path);
    if (found != created.end()) return found->second;
    const uint32_t id = static_cast<uint32_t>(created.size());
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror("cannot create a listed file");
        std::abort();
    }
    const std::string text = IdWord(id) + " ab cd efgh.\n";
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    created.emplace(path, id);
    return id;
}

std::string PhraseOf(uint32_t id) { return IdWord(id) + "_ab_cd_efgh"; }

void Collect(void* context, const char* phrase, uint32_t length) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(phrase, length);
}

[[noreturn]] void Fault(const char* what, size_t got, size_t want) {
    std::fprintf(stderr, "%s: got %zu, want %zu\n", what, got, want);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/grav_fuzz_list_XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr || chdir(dir.data()) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> list(data, data + size);
    std::vector<std::string> names;
    if (!ModelNames(list, names)) return 0;
    std::vector<std::string> want;
    for (const std::string& name : names) {
        const std::string path = PathOf(name);
        if (!IsPlainName(path)) return 0;
        want.push_back(PhraseOf(EnsureFile(path)));
    }

    static grav::RunState run;
    run = grav::RunState{};
    // An empty list is never read; the stream is then a stand-in over one byte.
    uint8_t none = 0;
    run.fileList = size == 0 ? fmemopen(&none, 1, "rb") : fmemopen(list.data(), size, "rb");
    if (run.fileList == nullptr) std::abort();
    run.fileListSize = static_cast<uint32_t>(size);

    std::vector<std::string> got;
    grav::PhraseScanner scanner(run, &Collect, &got);
    grav::FileListReader reader(run, scanner);
    reader.run();
    std::fclose(run.fileList);

    if (got != want) Fault("files opened (phrases seen)", got.size(), want.size());
    if (run.fileCount != names.size()) Fault("fileCount", run.fileCount, names.size());
    if (run.lineCount != names.size()) Fault("lineCount", run.lineCount, names.size());
    uint64_t bytes = 0;
    for (const std::string& phrase : want)
        bytes += phrase.size() + 2;  // the text adds "." and LF to the phrase
    if (run.totalBytes != bytes) Fault("totalBytes", run.totalBytes, bytes);
    return 0;
}
