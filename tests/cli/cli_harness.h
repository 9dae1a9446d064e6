// tests/cli/cli_harness.h: runs the built gravlinder binary in a fresh temporary directory.
// The tool writes its log and swap file into its working directory, so every case gets its own.
// A case writes its file list and texts with write(), runs the binary with run(), and reads back
// what the run left: exit code, stdout bytes, "Gravlinder.LOG", the word list, any file. On a
// failed expectation the directory is kept and its path and listing are printed.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace grav::cli {

struct RunResult {
    int exitCode = -1;   // 0..255 as the shell sees it; -1 means killed by a signal
    int signal = 0;      // the signal that ended the process, if any
    std::string output;  // everything the binary printed on stdout
    std::string errors;  // stderr (the tool prints nothing there on purpose)
};

class CliDir {
  public:
    CliDir();
    ~CliDir();
    CliDir(const CliDir&) = delete;
    CliDir& operator=(const CliDir&) = delete;

    const std::string& path() const { return path_; }
    std::string pathOf(const std::string& name) const { return path_ + "/" + name; }

    // Creates (or replaces) `name`, relative to the directory, with exactly `bytes`.
    void write(const std::string& name, const std::string& bytes) const;
    // The bytes of `name`; empty when it does not exist (check exists() where that matters).
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    uint64_t sizeOf(const std::string& name) const;
    std::vector<std::string> list() const;

    // Runs gravlinder with `args` in this directory. `beforeExec` runs in the child just before
    // exec (set rlimits, signal dispositions). stdin is /dev/null.
    RunResult run(const std::vector<std::string>& args,
                  const std::function<void()>& beforeExec = {}) const;

    // Shorthand: the log and the word list.
    std::string log() const { return read("Gravlinder.LOG"); }

    // Keeps the directory (printed at the end) instead of removing it.
    void keep() { keep_ = true; }

  private:
    std::string path_;
    bool keep_ = false;
};

// Path of the binary under test.
const char* GravlinderBinary();

// Splits `text` into lines at "\n" (the separators are removed; a trailing piece without "\n" is
// kept as a last line).
std::vector<std::string> SplitLines(const std::string& text);

// A word list file's bytes for `phrases`, each followed by CR LF.
std::string CrLfLines(const std::vector<std::string>& phrases);

// The lines of a log record after the line "Gravlinder report:" that starts the last record.
std::vector<std::string> LastLogRecord(const std::string& log);

// Sets RLIMIT_<resource> in the child (for use in beforeExec).
void LimitResource(int resource, rlim_t bytes);

}  // namespace grav::cli
