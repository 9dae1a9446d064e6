/*
 * Forks, points the child's standard streams at temporary files, runs a callable there and turns
 * the wait status and the files' bytes into a ChildResult. The parent creates the files before the
 * fork so that both processes share them, and reads them only after the wait. When the call
 * returns, the child leaves through _exit, so the CaptureFile destructors, which delete the files,
 * run in the parent alone.
 */
#include "support/child_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace grav::testsupport {
namespace {

// A file that takes one stream of the child: made before the fork, read back and removed after.
class CaptureFile {
  public:
    explicit CaptureFile(const std::string& dir) : path_(dir + "/grav_child_XXXXXX") {
        // mkostemp overwrites the X's in path_ itself, so the destructor later unlinks the real
        // name. On failure fd_ stays negative and the other methods do nothing.
        fd_ = mkostemp(path_.data(), O_CLOEXEC);
        if (fd_ < 0) ADD_FAILURE() << "mkostemp " << path_ << " failed: " << std::strerror(errno);
    }
    ~CaptureFile() {
        if (fd_ < 0) return;
        close(fd_);
        unlink(path_.c_str());
    }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // In the child: makes the file the stream `target` (dup2 clears close-on-exec on the copy).
    void redirect(int target) const {
        if (fd_ >= 0) dup2(fd_, target);
    }

    // Everything written to the file, from its first byte.
    std::string bytes() const {
        std::string bytes;
        if (fd_ < 0) return bytes;
        char buffer[65536];
        for (;;) {
            // The child's stream shares this descriptor's file offset, which its writes have moved
            // to the end; pread with an explicit offset still starts at byte 0.
            const ssize_t got = pread(fd_, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
            if (got > 0) {
                bytes.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
        return bytes;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace

ChildResult RunInChild(const std::function<void()>& call, const ChildStreams& streams) {
    const CaptureFile output(streams.captureDir);
    const std::unique_ptr<CaptureFile> errors =
        streams.captureErrors ? std::make_unique<CaptureFile>(streams.captureDir) : nullptr;
    ChildResult result;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        if (streams.inputFromNull) {
            const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (in < 0) _exit(127);
            dup2(in, STDIN_FILENO);
        }
        output.redirect(STDOUT_FILENO);
        if (errors != nullptr) errors->redirect(STDERR_FILENO);
        call();
        // _exit does not flush stdio, so text still buffered by the call would be lost without
        // this.
        std::fflush(stdout);
        _exit(kCallReturned);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.output = output.bytes();
    if (errors != nullptr) result.errors = errors->bytes();
    return result;
}

}  // namespace grav::testsupport
