// sort/sorted_write.h: an entry table (sort/entry_table.h) written out as a word list, entries in
// table order, each followed by CR LF.
// The file is written over where it stands, not truncated first: throwing away the old list's
// pages (and the file system's flush that follows a rewrite after truncation) would cost more than
// the writing itself. Only what the old file has beyond the new list is cut off at the end.
// Failures end the run with exit code 1: "Gravlinder: Can't create file %s \n" when the file
// cannot be opened, "Gravlinder: Can't write file %s \n" when it cannot be written, the reason on
// stderr.
#pragma once

#include "sort/entry_table.h"
#include "util/work_team.h"

namespace grav {

// Creates `path`, or writes over it from its start; the file ends where the last line ends, and
// after a failed write where the written bytes end. Messages name `shownAs` (the file's own name
// when null); stderr reasons name `path`. REQUIRES: kBlockSlackBytes readable bytes after every
// entry's NUL.
// With a team of several threads the entries are written in pieces side by side, with pwrite: the
// same file, but after a failed write its bytes are not defined.
void WriteSorted(const char* path, const EntryTable& table, const char* shownAs = nullptr,
                 WorkTeam* team = nullptr);

}  // namespace grav
