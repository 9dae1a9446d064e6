// driver/merge_command.h: `gravlinder --merge`, the sorted word lists of shards merged into one
// (sort/list_merge.h) on the run's threads, and its three steps for a merge shared out among
// machines. Prints no banner and writes no log record; on success the whole merge and --place
// print nothing, --count prints its counts.
//   --merge OutFile LIST1 [LIST2 ...]: the merged list reaches OutFile by the word list's rules
//     (output/out_file.h): staged, then renamed into place or copied into a FIFO, a device or a
//     descriptor; OutFile changes only when the list is complete.
//   --merge --count K/M LIST1 [...]: counts share K (1..M) of the ranges and prints
//     "gravlinder-merge-counts DIGEST RANGES FIRST END BYTES LINES INPUTBYTES", then one line
//     "BYTES LINES" for each range FIRST..END-1.
//   --merge --write K/M COUNTS STAGED OFFSET LIST1 [...]: writes share K into the existing file
//     STAGED from OFFSET on, each range where the counts (the output of --count, in the file
//     COUNTS) place it; refuses counts made for other lists. With COUNTS "-" it counts the
//     share itself first, and prints the counts as --count does once the share is written.
//   --merge --place STAGED BYTES OutFile LIST1 [...]: puts the complete merged list STAGED (of
//     BYTES bytes) in place of OutFile, as the merge itself does.
// Failures (exit code 1, OutFile untouched): an input that cannot be opened or read, is not a
// regular file, or is not a sorted word list: "Gravlinder: Can't read file %s \n" naming it, and on
// stderr "gravlinder: PATH: line N is out of order" (or "is longer than 31 bytes", "does not end
// in CR LF", "Changed while it was read", or the system's reason). An OutFile that cannot be
// written, or that is one of the inputs: "Gravlinder: Can't create file %s \n", with the reason or
// "gravlinder: OUTFILE: is also the input NAME". A failed write: "Gravlinder: Can't write file %s
// \n" and the write's reason. A command line without OutFile or without a list prints the usage.
#pragma once

#include <cstdint>

namespace grav {

// `arguments` are the `count` arguments after "--merge".
int RunMerge(int count, char* const* arguments, uint32_t threads);

}  // namespace grav
