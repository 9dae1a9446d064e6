#include "util/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace grav {

void Fail(ExitCode code, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    Finish(code);
}

void Finish(ExitCode code) {
    std::fflush(stdout);
    std::exit(code);
}

}  // namespace grav
