#include "output/out_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/fatal.h"
#include "util/file64.h"
#include "util/gathered_writer.h"  // kGatherBytes
#include "util/path_parts.h"
#include "util/word_list_file.h"

namespace grav {

namespace {

constexpr const char kStagingSuffix[] = ".gravlinder.XXXXXX";
constexpr int kMaxSymlinkHops = 40;  // as many as the system itself follows
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The copy into OutFile goes through this block.
alignas(64) char gCopyBuffer[kGatherBytes];

// What the signal handler removes: a copy of the staging path, valid while gStagingLive is set.
char gStagingPath[PATH_MAX + sizeof kStagingSuffix + 2];
volatile sig_atomic_t gStagingLive = 0;
OutFile* gActive = nullptr;

extern "C" void RemoveStagingAndStop(int signal) {
    if (gStagingLive != 0) unlink(gStagingPath);
    // The handler was installed with SA_RESETHAND: the default action is back, and the signal,
    // blocked until the handler returns, then ends the process as it would have.
    raise(signal);
}

// Installed once, when the first staging file is made; a signal that the caller left ignored
// (nohup) stays ignored.
void CatchStopSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int signal : kStopSignals) {
        struct sigaction old;
        if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = &RemoveStagingAndStop;
        sigfillset(&action.sa_mask);
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        sigaction(signal, &action, nullptr);
    }
}

// Holds the stop signals back while the staging file is made or renamed, so that the handler
// never sees a file that exists but is not recorded, or one recorded after it was renamed.
class StopSignalsHeld {
  public:
    StopSignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : kStopSignals) sigaddset(&held, signal);
        sigprocmask(SIG_BLOCK, &held, &saved_);
    }
    ~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

  private:
    sigset_t saved_;
};

// ".NAME.gravlinder.XXXXXX" after `prefix`, NAME cut so that the name stays within NAME_MAX.
std::string StagingPattern(const std::string& prefix, const char* name) {
    constexpr size_t kRoom = NAME_MAX - 1 - (sizeof kStagingSuffix - 1);
    const size_t length = std::strlen(name);
    return prefix + "." + std::string(name, length < kRoom ? length : kRoom) + kStagingSuffix;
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
    struct stat info;
    for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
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

std::FILE* OutFile::create() {
    discard();
    choose();
    std::string pattern;
    if (way_ == Way::kRename) {
        pattern = StagingPattern(FolderPrefixOf(target_), LastComponentOf(target_.c_str()));
    } else {
        const char* folder = std::getenv("TMPDIR");
        std::string prefix = folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
        if (prefix.back() != '/') prefix += '/';
        pattern = StagingPattern(prefix, LastComponentOf(name_));
    }
    const std::string shown = pattern;  // mkostemp leaves no promise about a failed template
    CatchStopSignals();
    int fd;
    {
        const StopSignalsHeld held;
        fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) {
            staging_ = pattern;
            gActive = this;
            SetEndingHook(&OutFile::onEnding);
            if (staging_.size() < sizeof gStagingPath) {
                std::memcpy(gStagingPath, staging_.c_str(), staging_.size() + 1);
                gStagingLive = 1;
            }
        }
    }
    if (fd < 0)
        FailBecause(kExitFailure, shown.c_str(), ReasonOf(errno),
                    "Gravlinder: Can't create file %s \n", name_);

    // The replacing file looks like the one it replaces: its permission bits (and, where this
    // process may set them, its owner and group); a new one gets what creating it would give.
    // Failing to set them changes nothing about the list, so it does not end the run.
    // A staging file in $TMPDIR keeps the private bits mkostemp gave it.
    if (way_ == Way::kRename) {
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
    stream_ = fdopen(fd, "w+b");
    if (stream_ == nullptr) {
        const int error = errno;
        close(fd);
        discard();
        FailBecause(kExitFailure, shown.c_str(), ReasonOf(error),
                    "Gravlinder: Can't create file %s \n", name_);
    }
    return stream_;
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
    if (way_ == Way::kRename) {
        const StopSignalsHeld held;
        if (rename(staging_.c_str(), target_.c_str()) == 0) {
            forget();
            return;
        }
        // Refused (a sticky directory, a file that is a mount point): written over in place.
    }
    const char* failedFile = nullptr;
    bool opened = true;
    if (!copyInto(failedFile, opened)) {
        const char* reason = ReasonOf(errno != 0 ? errno : EIO);
        const std::string file = failedFile;
        discard();
        if (!opened)
            FailBecause(kExitFailure, file.c_str(), reason, "Gravlinder: Can't create file %s \n",
                        name_);
        FailBecause(kExitFailure, file.c_str(), reason, "Gravlinder: Can't write file %s \n",
                    name_);
    }
    discard();
}

// The staging file's bytes written to OutFile from its start, in one pass. On failure
// `failedFile` is the file whose call failed and `opened` false when OutFile could not be opened.
bool OutFile::copyInto(const char*& failedFile, bool& opened) {
    failedFile = staging_.c_str();
    const int in = open(staging_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    failedFile = name_;
    const int out = open(name_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (out < 0) {
        opened = false;
        const int error = errno;
        close(in);
        errno = error;
        return false;
    }
    bool copied = true;
    for (;;) {
        const ssize_t got = read(in, gCopyBuffer, kGatherBytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failedFile = staging_.c_str();
            copied = false;
            break;
        }
        if (got == 0) break;
        const int error = WriteInOrder(out, gCopyBuffer, static_cast<uint64_t>(got));
        if (error != 0) {
            errno = error;
            copied = false;
            break;
        }
    }
    const int error = errno;
    close(in);
    const bool closed = close(out) == 0;
    if (!copied) {
        errno = error;
        return false;
    }
    return closed;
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
    if (gActive == this) gActive = nullptr;
}

// Called once as the run ends with a failure: a stack at its limit leaves the lines written so
// far as OutFile; every other failure leaves OutFile as it was.
void OutFile::onEnding(int code) {
    OutFile* active = gActive;
    if (active == nullptr) return;
    if (code != kExitStackLimit) {
        active->discard();
        return;
    }
    HandOverActiveWordList();
    if (active->stream_ != nullptr) {
        // The handler of failures has been used up: a failure here removes the file itself.
        std::FILE* stream = active->stream_;
        active->stream_ = nullptr;
        const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
        int error = errno;
        const bool closed = std::fclose(stream) == 0;
        if (flushed && !closed) error = errno;
        if (!flushed || !closed) {
            const std::string staging = active->staging_;
            active->discard();
            errno = error;
            FailWordListWrite(active->name_, staging.c_str());
        }
    }
    active->commit();
}

}  // namespace grav
