#include "output/out_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>  // FS_IOC_GETFLAGS, FS_NOCOW_FL
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/console.h"
#include "util/fatal.h"
#include "util/file64.h"
#include "util/gathered_writer.h"  // kGatherBytes
#include "util/path_parts.h"
#include "util/word_list_file.h"

namespace grav {

namespace {

constexpr const char kStagingSuffix[] = ".gravlinder.XXXXXX";
constexpr int kMaxSymlinkHops = 40;  // as many as the system itself follows

// Every signal whose default action ends the process, and the real-time ones (SIGRTMIN is not a
// constant: they are added where the handler is installed). Left at their default: the signals
// of a fault in the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS),
// whose dump shows where it happened, and SIGXFSZ, which the driver ignores so that a file at the
// size limit fails its write and is reported.
constexpr int kStopSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
    SIGUSR2,   SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The copy into OutFile goes through this block.
alignas(64) char gCopyBuffer[kGatherBytes];

// What the signal handler removes: a copy of the staging path, valid while gStagingLive is set.
char gStagingPath[PATH_MAX + sizeof kStagingSuffix + 2];
volatile sig_atomic_t gStagingLive = 0;
OutFile* gActive = nullptr;

// The handler may run on any thread that does not block the signal, at any moment, so these are
// lock-free atomics: a holder sets gHolding, the handler notes the first signal in gHeldSignal and
// returns, and the holder acts on it when it lets go. Each side writes its own flag before it
// reads the other's, so that a signal is never lost between them (at worst both act on it, and
// acting twice removes a file that is gone and ends a process that is ending).
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> gHolding{0};
std::atomic<int> gHeldSignal{0};
// During the copy into OutFile: the first held signal prints gCopyNotice, once.
std::atomic<int> gCopying{0};
std::atomic<int> gNoticeShown{0};
char gCopyNotice[PATH_MAX + 64];
size_t gCopyNoticeBytes = 0;

// Removes the staging file, if any, and ends the process by `signal`'s default action: at once
// outside the handler; inside it, as soon as it returns (the signal is blocked while it runs).
void RemoveStagingAndStop(int signal) {
    if (gStagingLive != 0) unlink(gStagingPath);
    // The progress line goes, and the run's summary is written, before the process ends.
    ClearProgressForSignal();
    RunLastWords(-1, signal);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
}

void ShowCopyNotice(int signal) {
    // A SIGPIPE during the copy is the copy's own failure (a pipe without a reader), which the
    // copy reports; no stop to announce.
    if (signal == SIGPIPE || gCopying.load() == 0 || gNoticeShown.exchange(1) != 0) return;
    if (write(STDERR_FILENO, gCopyNotice, gCopyNoticeBytes) < 0) return;  // nowhere to say it
}

extern "C" void OnStopSignal(int signal) {
    if (gHolding.load() != 0) {
        int none = 0;
        if (gHeldSignal.compare_exchange_strong(none, signal)) ShowCopyNotice(signal);
        if (gHolding.load() != 0) return;  // the holder acts on it when it lets go
    }
    RemoveStagingAndStop(signal);
}

void CatchStopSignal(int signal) {
    struct sigaction old;
    // A signal the caller left ignored (nohup) stays ignored, and one an embedding program
    // handles stays its own.
    if (sigaction(signal, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
        old.sa_handler != SIG_DFL)
        return;
    struct sigaction action = {};
    action.sa_handler = &OnStopSignal;
    sigfillset(&action.sa_mask);
    // A held signal returns from the handler: calls it interrupted go on.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

// Installed once, when the first staging file is made.
void CatchStopSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int signal : kStopSignals) CatchStopSignal(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) CatchStopSignal(signal);
}

// Lets go of a hold: a signal that came meanwhile acts now.
void ReleaseStopSignals() {
    gHolding.store(0);
    const int signal = gHeldSignal.exchange(0);
    if (signal != 0) RemoveStagingAndStop(signal);
}

// Holds the stop signals back while the staging file is made, renamed or removed, so that the
// handler never sees a file that exists but is not recorded, or one recorded after it was
// renamed. Inside a longer hold (the list being put in place) it leaves that hold as it was.
class StopSignalsHeld {
  public:
    StopSignalsHeld() : wasHolding_(gHolding.exchange(1) != 0) {}
    ~StopSignalsHeld() {
        if (!wasHolding_) ReleaseStopSignals();
    }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

  private:
    bool wasHolding_;
};

// The copy into OutFile begins: from now on the first held signal is announced, and one that
// came before (while the rename was tried, say) is announced at once.
void BeginCopy(const char* name) {
    const int length = std::snprintf(gCopyNotice, sizeof gCopyNotice,
                                     "gravlinder: finishing the copy to %s, then stopping\n", name);
    gCopyNoticeBytes =
        length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof gCopyNotice - 1);
    gCopying.store(1);
    const int held = gHeldSignal.load();
    if (held != 0) ShowCopyNotice(held);
}

void EndCopy() { gCopying.store(0); }

// ".NAME.gravlinder.XXXXXX" after `prefix`, NAME cut so that the name stays within NAME_MAX.
std::string StagingPattern(const std::string& prefix, const char* name) {
    constexpr size_t kRoom = NAME_MAX - 1 - (sizeof kStagingSuffix - 1);
    const size_t length = std::strlen(name);
    return prefix + "." + std::string(name, length < kRoom ? length : kRoom) + kStagingSuffix;
}

// Where a staging file that cannot lie beside OutFile is made: $TMPDIR, else /tmp, with a '/'.
std::string StagingFolder() {
    const char* folder = std::getenv("TMPDIR");
    std::string prefix = folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
    if (prefix.back() != '/') prefix += '/';
    return prefix;
}

// The descriptor that `path` names when it is an entry of this process's folder of descriptors
// (/proc/self/fd, however it is reached: /dev/fd is a link to it); -1 otherwise. The name is
// read as the system reads it there: digits, no leading zero.
int DescriptorNamed(const std::string& path) {
    const char* last = LastComponentOf(path.c_str());
    const size_t length = std::strlen(last);
    if (length == 0 || length > 9 || (last[0] == '0' && length > 1)) return -1;
    int descriptor = 0;
    for (const char* c = last; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return -1;
        descriptor = descriptor * 10 + (*c - '0');
    }
    struct stat folder;
    if (stat(DirectoryOf(path.c_str()).c_str(), &folder) != 0) return -1;
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat info;
        if (stat(own, &info) == 0 && info.st_dev == folder.st_dev && info.st_ino == folder.st_ino)
            return descriptor;
    }
    return -1;
}

// Whether overwriting the regular file `fd` in place takes new blocks (a copy-on-write file
// system), so that no room reserved beforehand would hold.
bool CopiesOnWrite(int fd) {
    struct statfs system;
    if (fstatfs(fd, &system) != 0) return false;
    constexpr unsigned long kBtrfs = 0x9123683E, kZfs = 0x2FC12FC1, kBcachefs = 0xCA451A4E;
    const unsigned long type = static_cast<unsigned long>(system.f_type);
    if (type == kZfs || type == kBcachefs) return true;
    if (type != kBtrfs) return false;
    int flags = 0;  // btrfs overwrites a file in place when it is marked No_COW
    return ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) == 0;
}

// Reserves room for `bytes` in the regular file `fd` (`old` is its stat) before any of its bytes
// change, so that writing the list over it from offset 0 cannot run out of room halfway. The
// size is kept: the file still reads as the old one. Returns null, or why no room can be had;
// blocks a failed reservation took past the old end are given back, with the old times.
const char* ReserveRoom(int fd, const struct stat& old, uint64_t bytes) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        bytes > limit.rlim_cur)
        return ReasonOf(EFBIG);  // a reservation is not held against the limit; the writes are
    if (CopiesOnWrite(fd)) return "Copy-on-write file system: room cannot be reserved";
    if (bytes == 0) return nullptr;
    int done;
    do {
        done = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
    } while (done != 0 && errno == EINTR);
    if (done == 0) return nullptr;
    const char* reason = ReasonOf(errno);
    if (ftruncate(fd, old.st_size) == 0) {
        const struct timespec times[2] = {old.st_atim, old.st_mtim};
        if (futimens(fd, times) != 0) return reason;  // the bytes are the old ones all the same
    }
    return reason;
}

}  // namespace

OutFile::OutFile(const char* name) : name_(name) {
    umask_ = umask(0);
    umask(umask_);
}

OutFile::~OutFile() { discard(); }

// Follows `name_` through its symlinks and decides how the finished list gets there.
void OutFile::choose() {
    target_ = name_;
    way_ = Way::kCopy;
    descriptor_ = -1;
    struct stat info;
    for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
        // The entries of the descriptor folder look like links to the files behind them, but
        // the file is only reached as it should be (a pipe, an appending file) through the
        // descriptor itself.
        descriptor_ = DescriptorNamed(target_);
        if (descriptor_ >= 0) {
            way_ = Way::kDescriptor;
            return;
        }
        if (lstat(target_.c_str(), &info) != 0) {
            if (errno != ENOENT) return;
            break;  // a new file (possibly at the end of a dangling link)
        }
        if (!S_ISLNK(info.st_mode)) {
            if (!S_ISREG(info.st_mode)) return;
            break;
        }
        if (hop == kMaxSymlinkHops) return;
        char link[PATH_MAX];
        const ssize_t length = readlink(target_.c_str(), link, sizeof link - 1);
        if (length < 0) return;
        link[length] = '\0';
        target_ = link[0] == '/' ? std::string(link) : FolderPrefixOf(target_) + link;
    }
    const std::string folder = DirectoryOf(target_.c_str());
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) way_ = Way::kRename;
}

void OutFile::checkPath(const char* name) {
    auto fail = [name](const char* reason) {
        FailBecause(kExitFailure, name, reason, "Gravlinder: Can't create file %s \n", name);
    };
    OutFile probe(name);
    probe.choose();
    if (probe.way_ == Way::kDescriptor) return;
    struct stat info;
    if (stat(name, &info) == 0) {
        if (S_ISDIR(info.st_mode)) fail(ReasonOf(EISDIR));
        if (S_ISREG(info.st_mode)) {
            // Opened without O_TRUNC or O_CREAT: the file keeps its bytes and its times.
            const int fd = open(name, O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) fail(ReasonOf(errno));
            close(fd);
        } else if (faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) {
            // A device or a FIFO is not opened here: opening could block or have effects.
            fail(ReasonOf(errno));
        }
        return;
    }
    if (errno != ENOENT || name[0] == '\0') fail(ReasonOf(errno != 0 ? errno : ENOENT));
    // A new file, at the end of any dangling links: its directory must exist and take new
    // entries.
    const std::string directory = DirectoryOf(probe.target_.c_str());
    struct stat folder;
    if (stat(directory.c_str(), &folder) != 0) fail(ReasonOf(errno));
    if (!S_ISDIR(folder.st_mode)) fail(ReasonOf(ENOTDIR));
    if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) fail(ReasonOf(errno));
}

void OutFile::checkPlacement(const char* name) {
    OutFile probe(name);
    probe.choose();
    if (probe.way_ == Way::kRename) return;
    if (probe.way_ == Way::kDescriptor) {
        // O_PATH and read-only descriptors cannot take the list: a write would fail with EBADF.
        const int flags = fcntl(probe.descriptor_, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
            FailBecause(kExitFailure, name, ReasonOf(EBADF), "Gravlinder: Can't create file %s \n",
                        name);
    }
    const std::string folder = StagingFolder();
    struct stat info;
    int error = 0;
    if (stat(folder.c_str(), &info) != 0) {
        error = errno;
    } else if (!S_ISDIR(info.st_mode)) {
        error = ENOTDIR;
    } else if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        error = errno;
    }
    if (error != 0)
        FailBecause(kExitFailure, StagingPattern(folder, LastComponentOf(name)).c_str(),
                    ReasonOf(error), "Gravlinder: Can't create file %s \n", name);
}

void OutFile::stopIfSignalled() { ReleaseStopSignals(); }

void OutFile::catchStopSignals() { CatchStopSignals(); }

int OutFile::descriptorOf(const char* name) {
    OutFile probe(name);
    probe.choose();
    return probe.way_ == Way::kDescriptor ? probe.descriptor_ : -1;
}

// Notes `staging` as the active staging file, for the ending and the signal handlers.
// REQUIRES: stop signals held.
void OutFile::record(const std::string& staging) {
    staging_ = staging;
    gActive = this;
    SetEndingHook(&OutFile::onEnding);
    if (staging_.size() < sizeof gStagingPath) {
        std::memcpy(gStagingPath, staging_.c_str(), staging_.size() + 1);
        gStagingLive = 1;
    }
}

// The replacing file looks like the one it replaces: its permission bits (and, where this process
// may set them, its owner and group); a new one gets what creating it would give. Failing to set
// them changes nothing about the list, so it does not end the run. A staging file in $TMPDIR
// keeps the private bits it was made with.
void OutFile::settleMode(int fd) const {
    if (way_ != Way::kRename) return;
    struct stat old;
    int settled;
    if (stat(target_.c_str(), &old) == 0) {
        settled = fchmod(fd, old.st_mode & 0777);
        if (old.st_uid != geteuid() || old.st_gid != getegid())
            settled |= fchown(fd, old.st_uid, old.st_gid);
    } else {
        settled = fchmod(fd, 0666 & ~umask_);
    }
    (void)settled;
}

std::FILE* OutFile::create() {
    discard();
    choose();
    const std::string pattern =
        way_ == Way::kRename
            ? StagingPattern(FolderPrefixOf(target_), LastComponentOf(target_.c_str()))
            : StagingPattern(StagingFolder(), LastComponentOf(name_));
    std::string made = pattern;  // mkostemp leaves no promise about a failed template
    CatchStopSignals();
    int fd;
    {
        const StopSignalsHeld held;
        fd = mkostemp(made.data(), O_CLOEXEC);
        if (fd >= 0) record(made);
    }
    if (fd < 0)
        FailBecause(kExitFailure, pattern.c_str(), ReasonOf(errno),
                    "Gravlinder: Can't create file %s \n", name_);
    settleMode(fd);
    stream_ = fdopen(fd, "w+b");
    if (stream_ == nullptr) {
        const int error = errno;
        close(fd);
        discard();
        FailBecause(kExitFailure, pattern.c_str(), ReasonOf(error),
                    "Gravlinder: Can't create file %s \n", name_);
    }
    return stream_;
}

void OutFile::adopt(const char* path) {
    discard();
    choose();
    const int in = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0)
        FailBecause(kExitFailure, path, ReasonOf(errno), "Gravlinder: Can't read file %s \n", path);
    struct stat staged, folder;
    const bool elsewhere = way_ == Way::kRename && fstat(in, &staged) == 0 &&
                           stat(DirectoryOf(target_.c_str()).c_str(), &folder) == 0 &&
                           staged.st_dev != folder.st_dev;
    if (elsewhere) {
        // A rename cannot cross file systems: the bytes go to a staging file beside OutFile.
        const int out = fileno(create());
        for (;;) {
            const ssize_t got = read(in, gCopyBuffer, kGatherBytes);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                const int error = errno;
                close(in);
                FailBecause(kExitFailure, path, ReasonOf(error),
                            "Gravlinder: Can't read file %s \n", path);
            }
            if (got == 0) break;
            const int error = WriteInOrder(out, gCopyBuffer, static_cast<uint64_t>(got));
            if (error != 0) {
                close(in);
                errno = error;
                FailWordListWrite(name_, staging_.c_str());
            }
        }
        close(in);
        return;
    }
    CatchStopSignals();
    {
        const StopSignalsHeld held;
        record(path);
    }
    settleMode(in);
    close(in);
}

void OutFile::closeStream() {
    if (stream_ == nullptr) return;
    std::FILE* stream = stream_;
    stream_ = nullptr;
    if (std::fclose(stream) != 0) FailWordListWrite(name_, staging_.c_str());
}

void OutFile::commit() {
    if (staging_.empty()) return;
    closeStream();
    // The list is complete: a stop signal from here on waits until it is in place and the run has
    // finished its record (stopIfSignalled).
    gHolding.store(1);
    if (way_ == Way::kRename) {
        if (rename(staging_.c_str(), target_.c_str()) == 0) {
            forget();
            return;
        }
        // Refused (a sticky directory, a file that is a mount point): written over in place.
    }
    CopyFailure failure;
    if (!copyInto(failure)) {
        // Only putting the list in place failed: the finished list stays where it is.
        const std::string file = failure.file;
        keep(false);
        if (!failure.opened)
            FailBecause(kExitFailure, file.c_str(), failure.reason,
                        "Gravlinder: Can't create file %s \n", name_);
        FailBecause(kExitFailure, file.c_str(), failure.reason,
                    "Gravlinder: Can't write file %s \n", name_);
    }
    discard();
}

void OutFile::keep(bool unsorted) {
    closeStream();
    if (staging_.empty()) return;
    const StopSignalsHeld held;
    gStagingLive = 0;  // no signal removes it now
    kept_ = unsorted ? Kept::kUnsortedList : Kept::kList;
}

// The staging file's bytes written to OutFile (or through its descriptor) in one pass. A regular
// OutFile is written over from its start once the room for the list is reserved, and then cut to
// the list's size.
bool OutFile::copyInto(CopyFailure& failure) {
    failure.file = staging_.c_str();
    const int in = open(staging_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat staged;
    if (in < 0 || fstat(in, &staged) != 0) {
        failure.reason = LastReason();
        if (in >= 0) close(in);
        return false;
    }
    const uint64_t listBytes = static_cast<uint64_t>(staged.st_size);
    BeginCopy(name_);
    failure.file = name_;
    int out = descriptor_;
    const bool through = way_ == Way::kDescriptor;
    if (through) {
        // The list follows every console line printed so far, on whatever descriptor.
        std::fflush(stdout);
        std::fflush(stderr);
    } else {
        // Never O_CREAT: the file exists (a new one is renamed into place), and a sticky folder may
        // refuse O_CREAT on another owner's file (fs.protected_regular).
        out = open(name_, O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (out < 0) {
            failure.reason = LastReason();
            failure.opened = false;
            EndCopy();
            close(in);
            return false;
        }
    }
    struct stat old;
    const bool inPlace = !through && fstat(out, &old) == 0 && S_ISREG(old.st_mode);
    if (inPlace) failure.reason = ReserveRoom(out, old, listBytes);
    for (bool copying = failure.reason == nullptr; copying;) {
        const ssize_t got = read(in, gCopyBuffer, kGatherBytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failure.file = staging_.c_str();
            failure.reason = LastReason();
            break;
        }
        if (got == 0) break;
        const int error = WriteInOrder(out, gCopyBuffer, static_cast<uint64_t>(got));
        if (error != 0) {
            failure.reason = ReasonOf(error);
            break;
        }
    }
    if (failure.reason == nullptr && inPlace && static_cast<uint64_t>(old.st_size) > listBytes &&
        ftruncate(out, static_cast<off_t>(listBytes)) != 0)
        failure.reason = LastReason();
    EndCopy();
    close(in);
    if (!through && close(out) != 0 && failure.reason == nullptr) failure.reason = LastReason();
    return failure.reason == nullptr;
}

void OutFile::discard() {
    if (staging_.empty()) return;
    {
        const StopSignalsHeld held;
        unlink(staging_.c_str());
        forget();
    }
    if (stream_ != nullptr) {
        // Whatever it still buffers went to a file that is gone.
        std::fclose(stream_);
        stream_ = nullptr;
    }
}

void OutFile::forget() {
    gStagingLive = 0;
    staging_.clear();
    kept_ = Kept::kNo;
    if (gActive == this) gActive = nullptr;
}

// Called once as the run ends with a failure: a kept list is named and left; a stack at its limit
// leaves the lines written so far as OutFile; every other failure leaves OutFile as it was.
void OutFile::onEnding(int code) {
    OutFile* active = gActive;
    if (active == nullptr) return;
    if (active->kept_ != Kept::kNo) {
        if (active->kept_ == Kept::kUnsortedList) {
            std::fprintf(stderr, "gravlinder: the unsorted word list is kept in %s\n",
                         active->staging_.c_str());
        } else {
            std::fprintf(stderr, "gravlinder: the word list is kept in %s\n",
                         active->staging_.c_str());
        }
        active->forget();
        return;
    }
    if (code != kExitStackLimit) {
        active->discard();
        return;
    }
    HandOverActiveWordList();
    // A failure while these lines are put in place ends here again: kept, or removed.
    SetEndingHook(&OutFile::onEnding);
    if (active->stream_ != nullptr) {
        std::FILE* stream = active->stream_;
        active->stream_ = nullptr;
        const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
        int error = errno;
        const bool closed = std::fclose(stream) == 0;
        if (flushed && !closed) error = errno;
        if (!flushed || !closed) {
            errno = error;
            FailWordListWrite(active->name_, active->staging_.c_str());
        }
    }
    active->commit();
    PrintWhy("a tree reached the stack limit; %s holds the phrases written before it",
             active->name_);
}

}  // namespace grav
