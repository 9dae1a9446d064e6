#include "support/scratch_dir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace grav::testsupport {

std::string TempRootFromEnvironment() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

ScratchDir::ScratchDir(const std::string& prefix, const std::string& parent)
    : parent_(parent), path_(parent) {
    std::string pattern = parent + "/" + prefix + "_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << " failed: " << std::strerror(errno);
        return;
    }
    path_ = pattern;
    made_ = true;
}

ScratchDir::~ScratchDir() {
    if (!made_ || keep_) return;
    const std::string command =
        "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
}

std::string ScratchDir::write(const std::string& name, const std::string& bytes) const {
    const std::string path = pathOf(name);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
        return path;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) ADD_FAILURE() << "cannot write " << path;
    return path;
}

std::string ScratchDir::read(const std::string& name) const {
    std::string bytes;
    std::FILE* file = std::fopen(pathOf(name).c_str(), "rb");
    if (file == nullptr) return bytes;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    std::fclose(file);
    return bytes;
}

bool ScratchDir::exists(const std::string& name) const {
    struct stat info;
    return lstat(pathOf(name).c_str(), &info) == 0;
}

uint64_t ScratchDir::sizeOf(const std::string& name) const {
    struct stat info;
    if (lstat(pathOf(name).c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

std::vector<std::string> ScratchDir::list() const {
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

WorkingScratchDir::WorkingScratchDir(const std::string& prefix, const std::string& parent)
    : ScratchDir(prefix, parent) {
    char previous[PATH_MAX];
    if (getcwd(previous, sizeof previous) == nullptr) {
        ADD_FAILURE() << "getcwd failed: " << std::strerror(errno);
        return;
    }
    previous_ = previous;
    if (chdir(path().c_str()) != 0)
        ADD_FAILURE() << "cannot change into " << path() << ": " << std::strerror(errno);
}

WorkingScratchDir::~WorkingScratchDir() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0)
        ADD_FAILURE() << "cannot change back into " << previous_ << ": " << std::strerror(errno);
}

}  // namespace grav::testsupport
