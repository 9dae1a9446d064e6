// tests/cli/cgroup_support.h: a cgroup of a test's own with one limit, for runs of the binary that
// must meet a real memory or process limit. The cgroup is made below the one the test runs in
// (cgroup v1's controller hierarchy, or cgroup v2), which takes root or a delegated cgroup; where
// none can be made, made() is false and whyNot() says why, so that the case can skip saying so.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace grav::cli {

// A whole small file's text ("" when it cannot be read).
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `text` to a cgroup control file; false (errno set) when the kernel refuses it.
inline bool WriteControl(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    close(fd);
    errno = error;
    return written;
}

// The test's own cgroup: the path field of the /proc/self/cgroup line of cgroup v1's controller
// `controller`, or of cgroup v2 when `controller` is empty; empty when there is none.
inline std::string OwnCgroup(const std::string& controller) {
    std::istringstream lines(ReadText("/proc/self/cgroup"));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const bool matches = !controller.empty()
                                 ? controllers.find("," + controller + ",") != std::string::npos
                                 : line.compare(0, second + 1, "0::") == 0;
        if (matches) return line.substr(second + 1);
    }
    return "";
}

// A cgroup of its own with a limit on one controller ("memory": bytes, "pids": tasks, threads
// included), removed when the object goes away.
class LimitedCgroup {
  public:
    LimitedCgroup(const std::string& controller, uint64_t limit) {
        static int serial = 0;
        const std::string name = "/grav_" + controller + "_limit_" + std::to_string(getpid()) +
                                 "_" + std::to_string(++serial);
        const bool memory = controller == "memory";
        std::string parent;
        std::string limitFile;
        const std::string v1 = OwnCgroup(controller);
        const std::string v1Root = "/sys/fs/cgroup/" + controller;
        const std::string v1LimitFile = memory ? "memory.limit_in_bytes" : "pids.max";
        if (!v1.empty() && access((v1Root + "/cgroup.procs").c_str(), F_OK) == 0) {
            parent = v1Root + (v1 == "/" ? std::string() : v1);
            limitFile = v1LimitFile;
        } else if (access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0) {
            const std::string v2 = OwnCgroup("");
            parent = "/sys/fs/cgroup" + (v2 == "/" ? std::string() : v2);
            limitFile = memory ? "memory.max" : "pids.max";
            // Children get the controller only where the parent hands it down; a cgroup that
            // holds processes itself cannot (the kernel's rule against internal processes).
            const std::string handed = ReadText(parent + "/cgroup.subtree_control");
            if (handed.find(controller) == std::string::npos &&
                !WriteControl(parent + "/cgroup.subtree_control", "+" + controller)) {
                whyNot_ = "cgroup v2: the " + controller + " controller is not handed down to " +
                          parent + "'s children (" + std::strerror(errno) + ")";
                return;
            }
        } else {
            whyNot_ = "no " + controller + " cgroup: neither cgroup v1's " + controller +
                      " controller nor cgroup v2";
            return;
        }
        dir_ = parent + name;
        if (mkdir(dir_.c_str(), 0755) != 0) {
            whyNot_ = "cannot make " + dir_ + ": " + std::strerror(errno) + " (needs root)";
            dir_.clear();
            return;
        }
        if (!WriteControl(dir_ + "/" + limitFile, std::to_string(limit))) {
            whyNot_ = "cannot set " + limitFile + " of " + dir_ + ": " + std::strerror(errno);
            return;
        }
        made_ = true;
    }
    ~LimitedCgroup() {
        if (dir_.empty()) return;
        // The processes in it have been waited for; the kernel may take a moment to let go.
        for (int attempt = 0; attempt < 100 && rmdir(dir_.c_str()) != 0 && errno == EBUSY;
             ++attempt)
            usleep(10000);
        if (access(dir_.c_str(), F_OK) == 0) ADD_FAILURE() << "cgroup " << dir_ << " left behind";
    }
    LimitedCgroup(const LimitedCgroup&) = delete;
    LimitedCgroup& operator=(const LimitedCgroup&) = delete;

    bool made() const { return made_; }
    const std::string& whyNot() const { return whyNot_; }

    // In a child process: moves it into the cgroup, or ends it with 126.
    void join() const {
        if (!WriteControl(dir_ + "/cgroup.procs", std::to_string(getpid()))) _exit(126);
    }
    // Bytes a memory cgroup is charged with now (v1 memory.usage_in_bytes, v2 memory.current).
    uint64_t usageBytes() const {
        std::string text = ReadText(dir_ + "/memory.usage_in_bytes");
        if (text.empty()) text = ReadText(dir_ + "/memory.current");
        return std::strtoull(text.c_str(), nullptr, 10);
    }

  private:
    std::string dir_;
    std::string whyNot_;
    bool made_ = false;
};

// A memory cgroup with a limit of `limitBytes`.
class MemoryCgroup : public LimitedCgroup {
  public:
    explicit MemoryCgroup(uint64_t limitBytes) : LimitedCgroup("memory", limitBytes) {}
};

}  // namespace grav::cli
