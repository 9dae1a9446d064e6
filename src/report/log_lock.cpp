#include "report/log_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "util/fatal.h"

namespace grav {

namespace {

// A log this process holds: the file, and the descriptor that keeps its lock.
struct HeldLog {
    dev_t device;
    ino_t inode;
    int fd;
};

// Locks last as long as the process; a run holds one (a test process may hold several).
std::vector<HeldLog>& HeldLogs() {
    static std::vector<HeldLog> held;
    return held;
}

bool IsHeld(const struct stat& info) {
    for (const HeldLog& log : HeldLogs()) {
        if (log.device == info.st_dev && log.inode == info.st_ino) return true;
    }
    return false;
}

// The process that holds the flock of the file `info`, as /proc/locks shows it
// ("1: FLOCK  ADVISORY  WRITE 3978 fe:00:10952931 0 EOF"; a waiter's line has "->" after the
// number), or 0 when it shows none.
long HolderOf(const struct stat& info) {
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return 0;
    long holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16];
        char mode[16];
        long pid = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, "%*d: %15s %*s %15s %ld %x:%x:%lu", kind, mode, &pid, &major, &minor,
                        &inode) != 6)
            continue;  // a waiter, or a line of another form
        if (std::strcmp(kind, "FLOCK") == 0 && pid > 0 && makedev(major, minor) == info.st_dev &&
            inode == info.st_ino)
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

[[noreturn]] void FailInUse(const char* path, const struct stat& info) {
    char reason[64];
    const long holder = HolderOf(info);
    if (holder > 0) {
        std::snprintf(reason, sizeof reason, "in use by another run (process %ld)", holder);
    } else {
        std::snprintf(reason, sizeof reason, "in use by another run");
    }
    FailBecause(kExitFailure, path, reason, "Gravlinder: Can't open file Gravlinder.LOG.\n");
}

[[noreturn]] void FailLock(const char* path) {
    FailBecause(kExitFailure, path, LastReason(), "Gravlinder: Can't open file Gravlinder.LOG.\n");
}

}  // namespace

void HoldLogLock(std::FILE* log, const char* path) {
    struct stat info;
    if (fstat(fileno(log), &info) != 0) FailLock(path);
    if (IsHeld(info)) return;
    // A descriptor of the stream's own open file description: the lock stays with it when the
    // stream is closed.
    const int fd = fcntl(fileno(log), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) FailLock(path);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) FailInUse(path, info);
        FailLock(path);
    }
    HeldLogs().push_back(HeldLog{info.st_dev, info.st_ino, fd});
}

bool IsLogLockHeld(std::FILE* log) {
    struct stat info;
    return fstat(fileno(log), &info) == 0 && IsHeld(info);
}

void CheckLogLockFree(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;  // no log yet, or one that the run's own open will refuse
    struct stat info;
    // A shared lock is refused only while some process holds the exclusive one; taken, it is
    // let go at once.
    if (fstat(fd, &info) == 0 && !IsHeld(info) && flock(fd, LOCK_SH | LOCK_NB) != 0 &&
        errno == EWOULDBLOCK) {
        close(fd);
        FailInUse(path, info);
    }
    close(fd);  // also lets go of the shared lock
}

}  // namespace grav
