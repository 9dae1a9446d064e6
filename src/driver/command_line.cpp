/*
 * Turns argv into a CommandLine in one pass over the options, and hands a usage error back as text
 * in the result instead of printing it. Options are taken from the left until one that ends them
 * or the first argument that is none; what is left becomes `arguments`, which points into argv, so
 * nothing is copied. A scan that stored an error returns at once; otherwise the console options
 * are checked against the mode, then the count of arguments.
 */
#include "driver/command_line.h"

#include <cstring>

namespace grav {

namespace {

bool Is(const char* argument, const char* a, const char* b = nullptr) {
    return std::strcmp(argument, a) == 0 || (b != nullptr && std::strcmp(argument, b) == 0);
}

const char* ModeName(CommandMode mode) {
    switch (mode) {
        case CommandMode::kPlan:
            return "--plan";
        case CommandMode::kShard:
            return "--shard";
        case CommandMode::kMerge:
            return "--merge";
        case CommandMode::kRun:
            break;
    }
    // The plain run has no option of its own to name in an error.
    return "";
}

// The count of arguments each form takes, and the usage error of another count.
void CheckCount(CommandLine& line) {
    const int count = line.count;
    switch (line.mode) {
        case CommandMode::kRun:
            if (count >= 2 && count <= 5) return;
            // What looks like an option and is none is named as one; with the right count it
            // would have been the file list.
            if (count > 0 && !line.endedOptions && line.arguments[0][0] == '-' &&
                line.arguments[0][1] != '\0') {
                line.error = std::string("unknown option ") + line.arguments[0] + "; see --help";
            } else {
                // Reached with no arguments at all, for a lone "-" and after "--": `-- -x` gets
                // this message, `-x` alone the one above.
                line.error =
                    "expected 2 to 5 arguments, got " + std::to_string(count) + "; see --help";
            }
            return;
        case CommandMode::kPlan:
        case CommandMode::kShard:
            // N or FIRST:END plus the five run arguments; unlike in a plain run, none of the five
            // may be left out.
            if (count == 6) return;
            line.error = std::string(ModeName(line.mode)) +
                         (line.mode == CommandMode::kPlan ? " expects N" : " expects FIRST:END") +
                         " and 5 arguments, InFile OutFile BufferSize SortMethod TreeMethod, got " +
                         std::to_string(count) + " arguments; see --help";
            return;
        case CommandMode::kMerge:
            return;  // the merge reads its own forms
    }
}

}  // namespace

CommandLine ReadCommandLine(int argc, char** argv) {
    CommandLine line;
    bool consoleOption = false;  // -q, --progress or --no-progress given
    const char* consoleName = nullptr;
    int at = 1;
    for (; at < argc; ++at) {
        const char* argument = argv[at];
        if (Is(argument, "--")) {
            line.endedOptions = true;
            ++at;
            break;
        }
        if (Is(argument, "-h", "--help")) {
            // With `-V -h` help stays false. The scan goes on, so the result can hold help and an
            // error together.
            if (!line.version) line.help = true;
            continue;
        }
        if (Is(argument, "-V", "--version")) {
            if (!line.help) line.version = true;
            continue;
        }
        if (Is(argument, "-q", "--quiet")) {
            line.quiet = true;
            consoleOption = true;
            // The last console option given is the one a later error names.
            consoleName = argument;
            continue;
        }
        if (Is(argument, "--progress") || Is(argument, "--no-progress")) {
            line.progress = Is(argument, "--progress") ? ProgressChoice::kOn : ProgressChoice::kOff;
            consoleOption = true;
            consoleName = argument;
            continue;
        }
        if (Is(argument, "--summary")) {
            if (at + 1 >= argc || argv[at + 1][0] == '\0') {
                // The first error is kept and the scan continues, so that a later -h is still
                // seen. An empty name is not consumed: it becomes the next argument and ends the
                // options.
                if (line.error.empty()) line.error = "--summary needs a FILE; see --help";
                continue;
            }
            line.summaryPath = argv[++at];
            continue;
        }
        if (std::strncmp(argument, "--summary=", 10) == 0) {
            if (argument[10] == '\0') {
                if (line.error.empty()) line.error = "--summary needs a FILE; see --help";
                continue;
            }
            line.summaryPath = argument + 10;
            continue;
        }
        if (Is(argument, "--plan") || Is(argument, "--shard") || Is(argument, "--merge")) {
            line.mode = Is(argument, "--plan")    ? CommandMode::kPlan
                        : Is(argument, "--shard") ? CommandMode::kShard
                                                  : CommandMode::kMerge;
            ++at;
            break;
        }
        break;  // the first of the run's arguments
    }
    // When options fill the whole line, `at` equals argc and the count is 0, so `arguments` must
    // not be read before the count is checked.
    line.arguments = argv + at;
    line.count = argc - at;
    if (!line.error.empty()) {
        return line;
    }
    // --shard is left out of this test, so it accepts the console options as a plain run does.
    if (consoleOption && (line.mode == CommandMode::kPlan || line.mode == CommandMode::kMerge)) {
        line.error = std::string(ModeName(line.mode)) + " takes no " + consoleName +
                     ", only --summary; see --help";
        return line;
    }
    CheckCount(line);
    return line;
}

}  // namespace grav
