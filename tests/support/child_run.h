// tests/support/child_run.h: runs part of a test in a forked child process, for calls that end the
// process (exit codes, fatal messages) and for runs of the built binary. The child's stdout, and on
// request its stderr, goes to a file of its own outside any scratch directory; the parent waits for
// the child, reads the file back and removes it, so a large output can never block the child. The
// exit code is the one a shell would see.
#pragma once

#include <functional>
#include <string>

namespace grav::testsupport {

// How a child ended and what it printed.
struct ChildResult {
    int exitCode = -1;   // 0..255 as the shell sees it (exit(-1) arrives as 255); -1: a signal
    int signal = 0;      // the signal that ended the child; 0 when it exited
    std::string output;  // what the child wrote on stdout
    std::string errors;  // what it wrote on stderr, when ChildStreams::captureErrors is set
};

// Where the child's standard streams come from and go to.
struct ChildStreams {
    std::string captureDir = "/tmp";  // where the files that take stdout (and stderr) are made
    bool captureErrors = false;       // stderr to a file too; otherwise it is the test's stderr
    bool inputFromNull = false;       // stdin from /dev/null; otherwise the test's stdin
};

// The exit code of a child whose call returned instead of ending the process.
inline constexpr int kCallReturned = 200;

// Flushes every stdio stream (nothing buffered before the fork may be written twice), forks, sets
// up the child's streams as `streams` says and runs `call` in the child. A call that returns has
// its stdout flushed and ends the child with kCallReturned. The capture files are close-on-exec, so
// a program the call executes holds only its standard streams.
ChildResult RunInChild(const std::function<void()>& call, const ChildStreams& streams = {});

}  // namespace grav::testsupport
