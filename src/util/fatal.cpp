/*
 * Ends the process through one door: the failure functions print their message on stdout and then
 * call Finish, which flushes, runs the ending hook at most once and exits.
 */
#include "util/fatal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace grav {

void Fail(ExitCode code, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    Finish(code);
}

void FailBecause(ExitCode code, const char* path, const char* reason, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);  // the message first, then its reason
    PrintReason(path, reason);
    Finish(code);
}

void PrintReason(const char* path, const char* reason) {
    if (reason != nullptr) std::fprintf(stderr, "gravlinder: %s: %s\n", path, reason);
}

// strerror may reuse its buffer, so the text should be used before the next call that asks for
// one.
const char* ReasonOf(int error) { return error != 0 ? std::strerror(error) : nullptr; }

// errno must still be that of the failed call, so nothing that may change it belongs in between.
const char* LastReason() { return std::strerror(errno != 0 ? errno : EIO); }

const char* NotRegularReason(unsigned mode) {
    return S_ISDIR(mode) ? std::strerror(EISDIR) : "Not a regular file";
}

namespace {
EndingHook gEndingHook = nullptr;
}  // namespace

void SetEndingHook(EndingHook hook) { gEndingHook = hook; }

void Finish(ExitCode code) {
    std::fflush(stdout);
    if (gEndingHook != nullptr) {
        // The copy keeps the hook callable after the global is cleared; a Finish inside the hook
        // then finds null and goes straight to exit.
        const EndingHook hook = gEndingHook;
        gEndingHook = nullptr;
        hook(code);
        std::fflush(stdout);
    }
    std::exit(code);
}

}  // namespace grav
