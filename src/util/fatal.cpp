/*
 * Ends the run on a failure and remembers why for the summary. Fail and FailBecause print the
 * console message, keep a copy through KeepMessage and pass to Finish, which runs the ending hook,
 * then the last-words hook, then exit. The reason lives in static buffers: once gHasWhy is set,
 * EndingReason prefers gWhy to gMessage. A hook has to be set before the failure to take part in
 * the ending.
 */
#include "util/fatal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace grav {

namespace {

// The summary's reason: the last why line, and the console message of the failure.
char gWhy[1024];
bool gHasWhy = false;
char gMessage[1024];
char gReason[1024];

// Keeps the console message `format` makes, without "Gravlinder: " and without its line breaks.
void KeepMessage(const char* format, std::va_list args) {
    char text[sizeof gMessage];
    std::vsnprintf(text, sizeof text, format, args);
    const char* at = text;
    while (*at == '\n' || *at == '\r') ++at;
    if (std::strncmp(at, "Gravlinder: ", 12) == 0) at += 12;
    size_t length = std::strlen(at);
    while (length > 0 &&
           (at[length - 1] == '\n' || at[length - 1] == '\r' || at[length - 1] == ' '))
        --length;
    std::snprintf(gMessage, sizeof gMessage, "%.*s", static_cast<int>(length), at);
}

}  // namespace

void Fail(ExitCode code, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list kept;
    // vfprintf uses up its argument list, so KeepMessage needs a copy taken beforehand.
    va_copy(kept, args);
    std::vfprintf(stdout, format, args);
    KeepMessage(format, kept);
    va_end(kept);
    va_end(args);
    Finish(code);
}

void FailBecause(ExitCode code, const char* path, const char* reason, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list kept;
    va_copy(kept, args);
    std::vfprintf(stdout, format, args);
    KeepMessage(format, kept);
    va_end(kept);
    va_end(args);
    std::fflush(stdout);  // the message first, then its reason
    PrintReason(path, reason);
    // Without a reason gWhy stays as it was, and EndingReason falls back on the kept message
    // unless an earlier PrintWhy set one.
    if (reason != nullptr) {
        std::snprintf(gWhy, sizeof gWhy, "%s: %s", path, reason);
        gHasWhy = true;
    }
    Finish(code);
}

void PrintWhy(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(gWhy, sizeof gWhy, format, args);
    va_end(args);
    gHasWhy = true;
    std::fflush(stdout);  // the console message first, then why
    std::fprintf(stderr, "gravlinder: %s\n", gWhy);
}

bool HasEndingWhy() { return gHasWhy; }

const char* EndingReason() {
    if (gHasWhy) return gWhy;
    std::memcpy(gReason, gMessage, sizeof gReason);
    return gReason;
}

void PrintReason(const char* path, const char* reason) {
    if (reason != nullptr) std::fprintf(stderr, "gravlinder: %s: %s\n", path, reason);
}

const char* ReasonOf(int error) { return error != 0 ? std::strerror(error) : nullptr; }

const char* LastReason() { return std::strerror(errno != 0 ? errno : EIO); }

const char* NotRegularReason(unsigned mode) {
    return S_ISDIR(mode) ? std::strerror(EISDIR) : "Not a regular file";
}

namespace {
EndingHook gEndingHook = nullptr;
LastWordsHook gLastWords = nullptr;
}  // namespace

void SetEndingHook(EndingHook hook) { gEndingHook = hook; }

void SetLastWordsHook(LastWordsHook hook) { gLastWords = hook; }

bool RunLastWords(int code, int signal) {
    // Taken out before the call, so an ending that is entered again while the hook runs finds none
    // and gets true.
    const LastWordsHook hook = gLastWords;
    gLastWords = nullptr;
    return hook == nullptr || hook(code, signal);
}

void Finish(ExitCode code) {
    // Puts the failure's message out ahead of anything the hook writes.
    std::fflush(stdout);
    if (gEndingHook != nullptr) {
        const EndingHook hook = gEndingHook;
        gEndingHook = nullptr;
        hook(code);
        std::fflush(stdout);
    }
    // Judged after the ending hook, which may have given its own why; a second PrintWhy would
    // overwrite it in gWhy.
    if (code == kExitStackLimit && !gHasWhy)
        PrintWhy("a tree reached the stack limit; no word list was written");
    RunLastWords(code, 0);
    std::fflush(stdout);
    std::exit(code);
}

}  // namespace grav
