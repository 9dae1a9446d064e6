// output/out_file.h: how the word list reaches OutFile without ever leaving it half written.
// Every list a run writes (the unsorted one, its sorted rewrite, method Z's) goes to a staging
// file first, and OutFile changes only when that file is complete:
//   * OutFile a regular file or a new name, in a directory that takes new entries (a symlink is
//     followed to its target, and the target is what gets replaced): the staging file is
//     `.NAME.gravlinder.XXXXXX` in the same directory, renamed over OutFile at the end. Until then
//     OutFile keeps its old content; the new file has the old one's permission bits, or 0666 less
//     the umask when it is new. A hard link to the old file keeps the old content.
//   * anything else (/dev/stdout, a device, a FIFO, a writable file in a directory that takes no
//     new entries): the staging file lies in $TMPDIR (else /tmp) and OutFile receives its bytes in
//     one pass at the end, so that a FIFO is only ever written, never read back.
// The staging file goes away with every ending that fails, and with SIGINT, SIGTERM, SIGHUP and
// SIGPIPE (which then end the process by their default action, as they would have). The one
// failure that puts a list in place is a path or walk stack at its limit (exit code 13): the lines
// written so far become OutFile, as a finished list would. A list too large to sort is put in
// place unsorted by the driver, which calls commit() before ending the run.
// Messages name OutFile as given; the stderr reason of a failed call names the file it failed on
// (the staging file while the list is being written).
// Invariants:
//   * at most one OutFile is active (created and not yet committed or discarded) at a time: the
//     failure and signal handlers look at that one;
//   * OutFile is never opened for writing before commit(): until then a failure leaves it as it
//   was.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace grav {

class OutFile {
  public:
    // `name` as typed on the command line. Reads the umask; touches no file.
    explicit OutFile(const char* name);
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    const char* name() const { return name_; }
    // The staging file (empty before create()).
    const char* stagingPath() const { return staging_.c_str(); }

    // Creates an empty staging file and returns a stream open on it for reading and writing (the
    // word list stream: util/word_list_file.h gives it its buffer). Ends the run with
    // "Gravlinder: Can't create file %s \n" naming OutFile (exit 1) when it cannot be made.
    std::FILE* create();

    // Closes the stream that create() returned; a failure ends the run with the write message.
    void closeStream();

    // Puts the complete staging file in place of OutFile (rename, else the one-pass copy) and
    // forgets it. Ends the run with "Gravlinder: Can't write file %s \n" (exit 1) when OutFile
    // cannot be written, "Gravlinder: Can't create file %s \n" when it cannot be opened for the
    // copy; the staging file is removed then too.
    void commit();

    // Removes the staging file, if there is one, and closes its stream without writing it.
    void discard();

  private:
    enum class Way { kRename, kCopy };

    void choose();
    bool copyInto(const char*& failedFile, bool& opened);
    void forget();
    static void onEnding(int code);

    const char* name_;
    std::string target_;  // the file that the rename replaces: `name_` with symlinks followed
    std::string staging_;
    Way way_ = Way::kRename;
    mode_t umask_ = 022;
    std::FILE* stream_ = nullptr;
};

}  // namespace grav
