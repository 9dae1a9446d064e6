// output/out_file.h: how the word list reaches OutFile without ever leaving it half written.
// Every list a run writes (the unsorted one, its sorted rewrite, method Z's) goes to a staging
// file first, and OutFile changes only when that file is complete:
//   * OutFile a regular file or a new name, in a directory that takes new entries (a symlink is
//     followed to its target, and the target is what gets replaced): the staging file is
//     `.NAME.gravlinder.XXXXXX` in the same directory, renamed over OutFile at the end. Until then
//     OutFile keeps its old content; the new file has the old one's permission bits, or 0666 less
//     the umask when it is new. A hard link to the old file keeps the old content.
//   * OutFile a descriptor the process had when it started (/dev/stdout, /dev/stderr, /dev/fd/N,
//     /proc/self/fd/N, or a link to one of them): the staging file lies in $TMPDIR (else /tmp), and
//     its bytes are written through that descriptor in one pass at the end, after the console
//     lines printed so far (stdout is flushed first), at the descriptor's own offset: a pipe gets
//     the list, an appending file gets it at its end, and nothing is ever renamed over the file
//     behind the descriptor.
//   * anything else (a device, a FIFO, a writable file in a directory that takes no new entries,
//     a file the rename may not replace): the staging file lies in $TMPDIR (else /tmp) and OutFile
//     receives its bytes in one pass at the end, so that a FIFO is only ever written, never read
//     back. A regular file is written over in place without being truncated first: the room for
//     the whole list is reserved before its first byte changes, and only then is the list written
//     from offset 0 and the file cut to the list's size. Where the room cannot be reserved (a full
//     disk, the file size limit, a file system that cannot reserve or copies on write) the old
//     file keeps every byte.
// Failures: an ending that fails while the list is unfinished removes the staging file. Once the
// list is complete, a failure to put it in place (the rename, the copy, its room) keeps it and
// says where on stderr, "gravlinder: the word list is kept in PATH", as does keep() for a list
// the sort could not finish. The one failure that puts a list in place is a path or walk stack at
// its limit (exit code 13): the lines written so far become OutFile, as a finished list would. A
// list too large to sort is put in place unsorted by the driver, which calls commit() before
// ending the run.
// Signals: every signal whose default action ends the process (and that was not ignored when the
// run started) removes the staging file and then ends the process by that signal. While the list
// is being put in place, and from then until the run's end, they are held instead: the run ends
// after the list is in place and the log record is complete, by the first signal that came, when
// the driver calls stopIfSignalled(); during a copy the first one also prints "gravlinder:
// finishing the copy to OUTFILE, then stopping" on stderr. A run that fails after the list was
// put in place ends with its failure's exit code.
// Messages name OutFile as given; the stderr reason of a failed call names the file it failed on
// (the staging file while the list is being written).
// Invariants:
//   * at most one OutFile is active (created and not yet committed, kept or discarded) at a time:
//     the failure and signal handlers look at that one;
//   * OutFile is never opened for writing before commit(): until then a failure leaves it as it
//     was.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace grav {

class OutFile {
  public:
    // The check before the run, in two steps that end it with "Gravlinder: Can't create file %s \n"
    // and the reason on stderr (exit 1), as the end would have ended it hours later, and create,
    // truncate and change nothing:
    // checkPath refuses a name that cannot be written: a directory; an existing file that cannot
    // be opened for writing; a new file whose directory (that of a dangling link's target) is
    // missing or takes no new entries. Any other existing file that can be written passes
    // (/dev/null, /dev/full, a FIFO); a descriptor's name is left to checkPlacement.
    static void checkPath(const char* name);
    // checkPlacement refuses what the way chosen for the end cannot do: a descriptor that is not
    // open for writing, and a staging folder ($TMPDIR) that is missing or takes no new entries
    // when the list is to be staged there. REQUIRES: after the checks that refuse OutFile as one
    // of the run's own files, which a descriptor opened by this process can only be.
    static void checkPlacement(const char* name);

    // Installs the stop signals' handler now rather than with the first staging file, so that a
    // stop at any moment of the run clears the progress line and writes the summary.
    static void catchStopSignals();

    // The descriptor of this process that `name` reaches the way the end would write the list
    // (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a link to one of them); -1 for any other name.
    static int descriptorOf(const char* name);

    // Called where the run ends well, before "Gravlinder: Done.": a stop signal held since the
    // list was being put in place ends the process now, by that signal.
    static void stopIfSignalled();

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

    // Takes the complete file `path`, which another process wrote, as the staging file, in place
    // of create(): commit() then puts it in place, and an ending before that removes it. It gets
    // the permission bits create() would give its file. When OutFile is to be renamed over but
    // `path` lies on another file system, its bytes are first copied into a staging file of
    // create()'s beside OutFile, and `path` is left as it is; a failed copy ends the run with the
    // write message.
    void adopt(const char* path);

    // Closes the stream that create() returned; a failure ends the run with the write message.
    void closeStream();

    // Puts the complete staging file in place of OutFile (rename, else the one-pass copy) and
    // forgets it; stop signals are held from here on (see above). Ends the run with "Gravlinder:
    // Can't write file %s \n" (exit 1) when OutFile cannot be written or its room reserved,
    // "Gravlinder: Can't create file %s \n" when it cannot be opened for the copy; the staging
    // file is kept then, and named on stderr.
    void commit();

    // The complete staging file is to outlive the failure that is about to end the run: the
    // ending names it on stderr, "gravlinder: the word list is kept in PATH", or with `unsorted`
    // "gravlinder: the unsorted word list is kept in PATH", and leaves it. REQUIRES: the stream
    // closed.
    void keep(bool unsorted);

    // Removes the staging file, if there is one, and closes its stream without writing it.
    void discard();

  private:
    enum class Way { kRename, kCopy, kDescriptor };
    enum class Kept { kNo, kList, kUnsortedList };

    // Why the one-pass copy failed: the file whose call failed, the reason, and whether OutFile
    // could be opened at all.
    struct CopyFailure {
        const char* file = nullptr;
        const char* reason = nullptr;
        bool opened = true;
    };

    void choose();
    void record(const std::string& staging);
    void settleMode(int fd) const;
    bool copyInto(CopyFailure& failure);
    void forget();
    static void onEnding(int code);

    const char* name_;
    std::string target_;  // the file that the rename replaces: `name_` with symlinks followed
    std::string staging_;
    Way way_ = Way::kRename;
    int descriptor_ = -1;  // Way::kDescriptor: the descriptor written through
    Kept kept_ = Kept::kNo;
    mode_t umask_ = 022;
    std::FILE* stream_ = nullptr;
};

}  // namespace grav
