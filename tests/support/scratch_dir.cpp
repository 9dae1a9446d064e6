/*
 * Makes, fills, inspects and removes temporary directories for tests through POSIX calls. The
 * constructor sets made_ only once mkdtemp has succeeded; until then path_ is the parent itself,
 * so the destructor and removeFilesLargerThan do nothing without that flag. WorkingScratchDir adds
 * a change of working directory, undone in its own destructor, which runs before the base one
 * deletes. Failures to make, write, enter or remove something go through ADD_FAILURE, which marks
 * the test failed but lets it run on, while failures to read come back as empty or zero values.
 */
#include "support/scratch_dir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

uint64_t FreeBytesIn(const std::string& dir) {
    struct statvfs info;
    if (statvfs(dir.c_str(), &info) != 0) return 0;
    // f_bavail counts units of f_frsize, so 1000 blocks of 4096 give 4,096,000 bytes; widening it
    // first keeps the product in 64 bits.
    return uint64_t{info.f_bavail} * info.f_frsize;
}

namespace {

// removeFilesLargerThan's walk: `relative` is the path below the scratch directory ("" for the
// directory itself), `device` the file system the walk stays on.
void RemoveLargeFiles(const std::string& root, const std::string& relative, dev_t device,
                      uint64_t limit, std::vector<std::string>& removed) {
    const std::string dirPath = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) return;
    // The names are gathered and the directory closed before anything is removed or entered, so
    // the walk holds one directory handle at a time however deep it goes, and no entry vanishes
    // during readdir. Sorting makes the order of the report repeatable.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string child = relative.empty() ? name : relative + "/" + name;
        const std::string path = root + "/" + child;
        struct stat info;
        // lstat does not follow symbolic links, so a link to a directory is not entered and a link
        // to a file is not removed: neither passes the two type tests below.
        if (lstat(path.c_str(), &info) != 0 || info.st_dev != device) continue;
        if (S_ISDIR(info.st_mode)) {
            RemoveLargeFiles(root, child, device, limit, removed);
            continue;
        }
        if (!S_ISREG(info.st_mode)) continue;
        const uint64_t size = static_cast<uint64_t>(info.st_size);
        // st_blocks counts 512-byte units whatever the file system's block size. A 1-byte file
        // that occupies 8 of them counts as 4096 and goes when the limit is 1000; a sparse file is
        // caught by its size instead.
        const uint64_t onDisk = static_cast<uint64_t>(info.st_blocks) * 512;
        if (std::max(size, onDisk) <= limit) continue;
        if (unlink(path.c_str()) == 0)
            removed.push_back(child + " (" + std::to_string(size) + " bytes)");
        else
            ADD_FAILURE() << "cannot remove " << path << ": " << std::strerror(errno);
    }
}

}  // namespace

ScratchDir::ScratchDir(const std::string& prefix, const std::string& parent)
    : parent_(parent), path_(parent) {
    // mkdtemp overwrites the six X's in this buffer, so on success `pattern` holds the path of the
    // new directory.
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
    // The chmod comes first because rm cannot empty a folder that lacks write permission. Its
    // result is ignored: after the ";" rm runs regardless, and the status tested below is rm's.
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
    // fclose writes out what is still buffered, so a full disk may show only here. It stands first
    // in the condition so that the file is closed after a short write too.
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
    // For a symbolic link this is the length of the target path it stores, not the size of the
    // target.
    if (lstat(pathOf(name).c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

std::vector<std::string> EntriesOf(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> ScratchDir::list() const { return EntriesOf(path_); }

std::vector<std::string> ScratchDir::removeFilesLargerThan(uint64_t bytes) const {
    std::vector<std::string> removed;
    struct stat info;
    if (!made_ || lstat(path_.c_str(), &info) != 0) return removed;
    RemoveLargeFiles(path_, "", info.st_dev, bytes, removed);
    return removed;
}

WorkingScratchDir::WorkingScratchDir(const std::string& prefix, const std::string& parent)
    : ScratchDir(prefix, parent) {
    char previous[PATH_MAX];
    if (getcwd(previous, sizeof previous) == nullptr) {
        ADD_FAILURE() << "getcwd failed: " << std::strerror(errno);
        return;
    }
    // Set only when getcwd succeeded; left empty, it tells the destructor that the working
    // directory was never changed.
    previous_ = previous;
    if (chdir(path().c_str()) != 0)
        ADD_FAILURE() << "cannot change into " << path() << ": " << std::strerror(errno);
}

WorkingScratchDir::~WorkingScratchDir() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0)
        ADD_FAILURE() << "cannot change back into " << previous_ << ": " << std::strerror(errno);
}

}  // namespace grav::testsupport
