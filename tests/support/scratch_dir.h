// tests/support/scratch_dir.h: a fresh directory of its own for each test, made with mkdtemp and
// removed with everything in it when the object goes away, so that tests never share or leave
// files. Names are relative to the directory; files are written and read as raw bytes (no line-end
// translation). A directory that could not be made, or could not be removed, fails the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace grav::testsupport {

// The directory named by $TMPDIR, or /tmp when that is unset or empty.
std::string TempRootFromEnvironment();

// The bytes an unprivileged process may still write to the file system that holds `dir`; 0 when
// that cannot be read (no such directory).
uint64_t FreeBytesIn(const std::string& dir);

// The names in `folder`, sorted, without "." and ".."; none when it cannot be read.
std::vector<std::string> EntriesOf(const std::string& folder);

class ScratchDir {
  public:
    // Makes "<parent>/<prefix>_XXXXXX". The unit tests use /tmp whatever $TMPDIR says; the
    // black-box tests pass TempRootFromEnvironment(). When mkdtemp fails, the test fails, path()
    // is `parent` and nothing is removed at the end.
    explicit ScratchDir(const std::string& prefix = "grav_unit",
                        const std::string& parent = "/tmp");
    // Removes the directory and its contents (write permission is restored first, so a test may
    // leave read-only files or folders behind), unless keep() was called.
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // The directory the scratch directory was made in.
    const std::string& parent() const { return parent_; }
    std::string pathOf(const std::string& name) const { return path_ + "/" + name; }

    // Creates (or replaces) `name` with exactly `bytes` and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;
    // The bytes of `name`; empty when it does not exist (check exists() where that matters).
    std::string read(const std::string& name) const;
    // Whether `name` exists (a dangling symbolic link counts), and its size (0 when missing).
    bool exists(const std::string& name) const;
    uint64_t sizeOf(const std::string& name) const;
    // The names in the directory itself, sorted, without "." and "..".
    std::vector<std::string> list() const;
    // Removes the regular files in the directory and its subdirectories (not past a mount point)
    // whose size, or the space they take on disk, exceeds `bytes`; returns their names relative to
    // the directory, with the size each had.
    std::vector<std::string> removeFilesLargerThan(uint64_t bytes) const;

    // Leaves the directory in place when the object goes away.
    void keep() { keep_ = true; }
    bool kept() const { return keep_; }

  private:
    std::string parent_;
    std::string path_;
    bool made_ = false;
    bool keep_ = false;
};

// A scratch directory that is also the working directory while it lives, for code that makes its
// files in the working directory. The previous working directory is restored before the scratch
// directory is removed.
class WorkingScratchDir : public ScratchDir {
  public:
    explicit WorkingScratchDir(const std::string& prefix = "grav_unit",
                               const std::string& parent = "/tmp");
    ~WorkingScratchDir();

  private:
    std::string previous_;
};

}  // namespace grav::testsupport
