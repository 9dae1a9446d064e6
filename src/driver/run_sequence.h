// driver/run_sequence.h: the program's entry point and the order in which everything happens.
// Banner; argument count; file list and log; options; the chosen index acquires its memory; the
// timed scan; throughput; then the finishing steps of the method, the last of which ends the
// process. Control never returns from a run that got past the argument count.
#pragma once

#include <cstdint>

#include "driver/run_state.h"

namespace grav {

// What the command line asks for (arguments after the program name).
struct Options {
    int32_t bufferSizeKb = 1023;
    TreeMethod treeMethod = TreeMethod::X;
    char sortLetter = '\0';
};

// Reads BufferSize, SortMethod and TreeMethod from `count` (2..5) arguments.
Options ReadOptions(int count, char* const* arguments);

// BufferSize as the standard text-to-integer conversion reads it, clamped to 32 bits; values
// below 1023 become 1023.
int32_t ReadBufferSizeKb(const char* text);

// Runs the whole program; returns the exit code only for the usage path.
int RunGravlinder(int argc, char** argv);

}  // namespace grav
