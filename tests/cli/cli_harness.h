// tests/cli/cli_harness.h: runs the built gravlinder binary in a fresh temporary directory.
// The tool writes its log and swap file into its working directory, so every case gets its own.
// A case writes its file list and texts with write(), runs the binary with run(), and reads back
// what the run left: exit code, stdout bytes, "Gravlinder.LOG", the word list, any file. On a
// failed expectation (or after keep()) the directory is kept and its path and listing are printed.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/scratch_dir.h"
#include "support/text_lines.h"

namespace grav::cli {

// The line helpers every case of this folder uses.
using testsupport::CrLfLines;
using testsupport::KeptListPath;
using testsupport::PoolFillingLine;
using testsupport::SplitCrLfLines;
using testsupport::SplitLines;

// How a run of the binary ended: its exit code as the shell sees it (-1 when a signal ended it),
// the signal, and its stdout and stderr (where the tool prints only the reasons of failures).
using RunResult = testsupport::ChildResult;

// A scratch directory under $TMPDIR (or /tmp) in which the binary runs.
class CliDir : public testsupport::ScratchDir {
  public:
    CliDir();
    ~CliDir();

    // Runs gravlinder with `args` in this directory. `beforeExec` runs in the child just before
    // exec (set rlimits, signal dispositions). stdin is /dev/null; stdout and stderr go to files
    // beside the directory, not in it.
    RunResult run(const std::vector<std::string>& args,
                  const std::function<void()>& beforeExec = {}) const;

    // Shorthand: the log.
    std::string log() const { return read("Gravlinder.LOG"); }
};

// Path of the binary under test.
const char* GravlinderBinary();

// The lines of a log record after the line "Gravlinder report:" that starts the last record.
std::vector<std::string> LastLogRecord(const std::string& log);

// Sets RLIMIT_<resource> in the child (for use in beforeExec).
void LimitResource(int resource, rlim_t bytes);

}  // namespace grav::cli
