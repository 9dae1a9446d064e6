// driver/command_line.h: the options in front of a command line's arguments.
// Options are read only before the first argument that is none of them, and only from this set:
// -h --help, -V --version, -q --quiet, --progress, --no-progress, --summary FILE (also
// --summary=FILE), and the three that choose what the rest of the line is: --plan, --shard and
// --merge, each the last option (what follows belongs to it). "--" ends the options. Any other
// argument, one that begins with "-" included, is the first of the run's arguments, as it always
// was: a file list called "-x" is read as one when the count of arguments is right, and is named
// as an unknown option when it is not.
// Invariants: reading touches nothing and prints nothing; the first -h or -V among the options
// wins over everything after it, a usage error included.
#pragma once

#include <string>

namespace grav {

enum class CommandMode : unsigned char { kRun, kPlan, kShard, kMerge };
enum class ProgressChoice : unsigned char { kAuto, kOn, kOff };

struct CommandLine {
    bool help = false;
    bool version = false;
    bool quiet = false;
    ProgressChoice progress = ProgressChoice::kAuto;
    const char* summaryPath = nullptr;
    CommandMode mode = CommandMode::kRun;
    // The arguments after the options (and after --plan, --shard or --merge).
    char** arguments = nullptr;
    int count = 0;
    // A usage error: the text of its stderr line after "gravlinder: "; empty when none.
    std::string error;
    // Whether "--" ended the options: what follows is never named as an option.
    bool endedOptions = false;
};

// Reads argv[1..argc-1].
CommandLine ReadCommandLine(int argc, char** argv);

}  // namespace grav
