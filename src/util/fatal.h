// util/fatal.h: how the run ends when something fails.
// Every failure prints one console message (on stdout, like all the program's console text) and
// ends the process at once with one of these codes. Nothing is rolled back: log lines and files
// already written stay; exit() flushes every open stdio stream, so buffered log lines still reach
// their file.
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

// Ends the process with `code` after flushing the console.
[[noreturn]] void Finish(ExitCode code);

}  // namespace grav
