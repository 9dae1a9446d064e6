#include "cli_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace grav::cli {

const char* GravlinderBinary() { return GRAVLINDER_BIN; }

CliDir::CliDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/grav_cli_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    }
    path_ = buffer.data();
}

CliDir::~CliDir() {
    if (keep_ || ::testing::Test::HasFailure()) {
        std::string listing;
        for (const std::string& name : list())
            listing += "  " + name + " (" + std::to_string(sizeOf(name)) + " bytes)\n";
        std::fprintf(stderr, "kept test directory %s\n%s", path_.c_str(), listing.c_str());
        return;
    }
    const std::string command =
        "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

void CliDir::write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(pathOf(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << pathOf(name);
}

std::string CliDir::read(const std::string& name) const {
    std::ifstream in(pathOf(name), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool CliDir::exists(const std::string& name) const {
    struct stat info;
    return lstat(pathOf(name).c_str(), &info) == 0;
}

uint64_t CliDir::sizeOf(const std::string& name) const {
    struct stat info;
    if (lstat(pathOf(name).c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

std::vector<std::string> CliDir::list() const {
    std::vector<std::string> names;
    DIR* dir = opendir(path_.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

std::string ReadAll(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return bytes;
}

}  // namespace

RunResult CliDir::run(const std::vector<std::string>& args,
                      const std::function<void()>& beforeExec) const {
    // stdout and stderr go to files, so that a large output cannot block the child.
    const std::string outPath = path_ + "/../" + path_.substr(path_.rfind('/') + 1) + ".stdout";
    const std::string errPath = outPath + ".stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(path_.c_str()) != 0) _exit(127);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (beforeExec) beforeExec();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(GravlinderBinary()));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(GravlinderBinary(), argv.data());
        _exit(127);
    }
    RunResult result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    const int out = open(outPath.c_str(), O_RDONLY);
    if (out >= 0) {
        result.output = ReadAll(out);
        close(out);
    }
    const int err = open(errPath.c_str(), O_RDONLY);
    if (err >= 0) {
        result.errors = ReadAll(err);
        close(err);
    }
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string CrLfLines(const std::vector<std::string>& phrases) {
    std::string bytes;
    for (const std::string& phrase : phrases) bytes += phrase + "\r\n";
    return bytes;
}

std::vector<std::string> LastLogRecord(const std::string& log) {
    const std::vector<std::string> lines = SplitLines(log);
    size_t start = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "Gravlinder report:") start = i + 1;
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                    lines.end());
}

void LimitResource(int resource, rlim_t bytes) {
    struct rlimit limit;
    limit.rlim_cur = bytes;
    limit.rlim_max = bytes;
    setrlimit(resource, &limit);
}

}  // namespace grav::cli
