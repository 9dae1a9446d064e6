/*
 * Runs the program under test in a scratch directory and helps to examine what it leaves behind.
 * CliDir::run has the child enter the directory, call the optional hook and replace itself with
 * the program. After a failed test the destructor lists the directory and keeps it.
 */
#include "cli_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace grav::cli {

const char* GravlinderBinary() { return GRAVLINDER_BIN; }

CliDir::CliDir() : ScratchDir("grav_cli", testsupport::TempRootFromEnvironment()) {}

CliDir::~CliDir() {
    if (!kept() && !::testing::Test::HasFailure()) return;
    std::string listing;
    for (const std::string& name : list())
        listing += "  " + name + " (" + std::to_string(sizeOf(name)) + " bytes)\n";
    std::fprintf(stderr, "kept test directory %s\n%s", path().c_str(), listing.c_str());
    keep();
}

RunResult CliDir::run(const std::vector<std::string>& args,
                      const std::function<void()>& beforeExec) const {
    // The capture files lie beside the directory, so that the run's listing shows only what the
    // tool made.
    const testsupport::ChildStreams streams{
        .captureDir = parent(), .captureErrors = true, .inputFromNull = true};
    return testsupport::RunInChild(
        [&] {
            // _exit leaves the child without running the exit handlers or flushing the stdio
            // buffers copied from the test process.
            if (chdir(path().c_str()) != 0) _exit(127);
            if (beforeExec) beforeExec();
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(GravlinderBinary()));
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(GravlinderBinary(), argv.data());
            // Reached only when execv fails, since on success it does not return.
            _exit(127);
        },
        streams);
}

std::vector<std::string> LastLogRecord(const std::string& log) {
    const std::vector<std::string> lines = SplitLines(log);
    size_t start = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "Gravlinder report:") start = i + 1;
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                    lines.end());
}

void LimitResource(int resource, rlim_t bytes) {
    struct rlimit limit;
    limit.rlim_cur = bytes;
    // Lowering the hard limit too keeps an unprivileged process from raising the soft one again.
    limit.rlim_max = bytes;
    setrlimit(resource, &limit);
}

}  // namespace grav::cli
