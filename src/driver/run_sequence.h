// driver/run_sequence.h: the program's entry point and the order in which everything happens.
// Banner; argument count; file list and log; options; the chosen index acquires its memory; the
// timed scan; throughput; the word list; the report; for methods X and Y the sort; then
// "Gravlinder: Done." and exit code 0, printed here and nowhere else. A failure ends the process
// where it happens, with its message and exit code.
// The driver is the only folder that includes every other one. It reads the command line once:
// the layers below are handed the values they need (a BufferSize, a tree or sort method) and never
// look at the arguments or the method letters themselves.
#pragma once

#include <cstdint>

#include "core/run_state.h"
#include "sort/word_list_sorter.h"

namespace grav {

// What the command line asks for (arguments after the program name).
struct Options {
    int32_t bufferSizeKb = 1023;
    TreeMethod treeMethod = TreeMethod::X;
    SortMethod sortMethod = SortMethod::MultiKeyX26;
};

// Reads BufferSize, SortMethod and TreeMethod from `count` (2..5) arguments.
Options ReadOptions(int count, char* const* arguments);

// BufferSize as the standard text-to-integer conversion reads it, with commas between two digits
// passed over ("500,410" is 500410), clamped to 32 bits; values below 1023 become 1023.
int32_t ReadBufferSizeKb(const char* text);

// "Y"/"y" choose Y, "Z"/"z" choose Z; every other letter, and none ('\0'), chooses X.
TreeMethod ReadTreeMethod(char letter);

// "A"/"a", "B"/"b", "C"/"c" choose the sorts A, B, C; every other letter, and none, chooses D.
SortMethod ReadSortMethod(char letter);

// Runs the whole program and returns its exit code; a failure ends the process before. The
// options come first (driver/command_line.h): -h/--help prints the banner, notes and usage and
// -V/--version "gravlinder X.Y.Z", both with exit code 0; -q, --progress and --no-progress set up
// the console (util/console.h); --summary FILE writes the run's JSON summary however it ends
// (driver/run_summary.h). A wrong command line prints the usage and one stderr line, exit code 1.
// When OutFile is the process's stdout the console goes to stderr. Three options choose what the
// rest of the line is; --plan and --shard take their own argument and then all five arguments of
// a run (a shorter command line is written out in five arguments as a run reads it: "in out" as
// "in out '' '' ''", "in out a" as "in out a a a", "in out a b" as "in out a b b"), --merge its
// own forms (driver/merge_command.h).
//   --plan N InFile OutFile BufferSize SortMethod TreeMethod: no banner; the check before the run
//     (driver/preflight.h) with the log as "Gravlinder.LOG" here, by name; then N lines, fewer
//     when the list has fewer files: "FIRST END FILES BYTES LISTBYTES DIGEST", the shard's files
//     FIRST..END-1 (numbered from 0 in list order), their number and their bytes
//     (driver/shard_plan.h), then the list's size and digest (the same on every line, 16 hex
//     digits). Exit code 0; a refused list or word list ends it with a run's message and exit code.
//   --shard FIRST:END[:LISTBYTES:DIGEST] InFile OutFile BufferSize SortMethod TreeMethod: a run
//     that reads the whole list, checks it as a run does, and scans files FIRST..END-1 only,
//     starting with the window a run over the whole list has at file FIRST; its log and swap file
//     lie beside OutFile. With the plan's LISTBYTES and DIGEST, a list of other bytes ends it
//     before the size line of the list ("Can't open file", "INFILE: changed since the plan" on
//     stderr, exit code 1). An END past the list's last file ends it after the check, exit code 1.
int RunGravlinder(int argc, char** argv);

}  // namespace grav
