// util/fatal.h: how the run ends when something fails.
// Every failure prints one console message (on stdout, like all the program's console text) and
// ends the process at once with one of these codes. A failure that comes from a system call also
// prints its reason on stderr, one line "gravlinder: PATH: REASON" (the system's text for the error
// number), so that stdout stays what it always was. Nothing is rolled back: log lines and files
// already written stay; exit() flushes every open stdio stream, so buffered log lines still reach
// their file. The one exception is the word list: the ending hook below puts a finished list in
// place or removes the unfinished one.
#pragma once

namespace grav {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,      // argument count, open/create/read/write, memory, full pool or swap file
    kExitStackLimit = 13,  // an explicit path or walk stack is at its fixed limit
    kExitReadBack = -1,    // word list cannot be read back for sorting; shells see 255
};

// Prints the message made from `format` on stdout and ends the process with `code`.
[[noreturn]] void Fail(ExitCode code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Fail, with the reason of the failure on `path`: after the message, stderr gets
// "gravlinder: PATH: REASON"; nothing when `reason` is null.
[[noreturn]] void FailBecause(ExitCode code, const char* path, const char* reason,
                              const char* format, ...) __attribute__((format(printf, 4, 5)));

// The stderr line alone: "gravlinder: PATH: REASON"; nothing when `reason` is null.
void PrintReason(const char* path, const char* reason);

// The system's text for an errno value; null for 0.
const char* ReasonOf(int error);

// The reason of the errno a failed call left, or of EIO when it left none (a stream that met its
// error earlier, or a short read at an unexpected end of file).
const char* LastReason();

// Why a name that exists is refused as a file to read or write: "Is a directory" for a directory,
// "Not a regular file" for any other kind. `mode` is a stat st_mode.
const char* NotRegularReason(unsigned mode);

// Prints "gravlinder: TEXT" on stderr: the one line that says why the run ends where no failed
// call gives a reason (a full index and the BufferSize to try, a stack at its limit, a list too
// large to sort). The run's summary keeps the last such line as its reason.
void PrintWhy(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Why the run ended, for its summary: the last line PrintWhy printed or the reason FailBecause
// printed ("PATH: REASON"), without "gravlinder: "; else the console message of the failure
// without "Gravlinder: " and its line breaks; "" when the run has not failed.
const char* EndingReason();

// Ends the process with `code` after flushing the console, and after the ending hook, if one is
// set, has seen `code`. A stack at its limit that no one explained (the ending hook names what
// became of the word list) gets "gravlinder: a tree reached the stack limit; no word list was
// written". Then the last-words hook, if set, sees `code`.
[[noreturn]] void Finish(ExitCode code);

// Called last before the process ends by Finish (with its code and signal 0), by the driver's
// own endings, and by a stop signal's ending (code -1 and the signal): the run's summary. It
// must not end the process itself; one hook, set once, run once. RunLastWords returns what the
// hook returned (false: what it had to write could not be written), true without a hook.
using LastWordsHook = bool (*)(int code, int signal);
void SetLastWordsHook(LastWordsHook hook);
bool RunLastWords(int code, int signal);

// Whether PrintWhy or FailBecause has given a reason yet.
bool HasEndingWhy();

// Called once by the first Finish (the hook is cleared before it runs, so a failure inside it ends
// the process without calling it again): what a failing run must still do to its files. One hook
// at a time; nullptr clears it.
using EndingHook = void (*)(int code);
void SetEndingHook(EndingHook hook);

}  // namespace grav
