// sort/read_back.h: the word list read from its file into one block and its entry table
// (sort/entry_table.h), with 8-byte offsets from a block of 4 GiB on.
// The block and the table are each looked at against the room before they are mapped (they are
// filled whole, or nearly so), and refused like a failed mapping when the room is short of them,
// rather than left to the kernel's memory limit.
// Console lines: "Allocated memory for words in MB: %lu\n" once the block is had, "Allocated
// memory for pointers-to-words in MB: %lu\n" once the table is (the figure a table of 4-byte
// references would take).
// Failures: the file cannot be opened ("Gravlinder: Can't open file %s \n") or read in full
// ("Gravlinder: Can't read file %s \n") end the process with exit status -1, the reason on stderr.
#pragma once

#include <cstdint>

#include "sort/entry_table.h"
#include "util/available_memory.h"
#include "util/work_team.h"

namespace grav {

// Reads the word list at `path` into `table`. Returns the number of entries, or -1 when the block
// or the entry table cannot be obtained, or the room the process may still fill is short of one
// of them (the stderr line of util/available_memory.h says so). Messages name `shownAs` (the
// file's own name when null); stderr reasons name `path`.
// With a team of several threads the block is read and the table made in pieces side by side:
// the same block and table.
int64_t ReadBack(const char* path, EntryTable& table, const char* shownAs = nullptr,
                 WorkTeam* team = nullptr);

// The result of ReadBackWithin for a list that the memory cannot hold, when the caller sorts it
// in pieces instead.
inline constexpr int64_t kListExceedsMemory = -2;

// What a read-back short of room asked for and had: the caller says why the list stays unsorted.
struct RoomShortfall {
    bool known = false;
    uint64_t neededBytes = 0;
    uint64_t leftBytes = 0;
};

// ReadBack for the sort step, against the room `probe` reports (null: the system's figure). With
// `piecesLater` a list that the memory cannot hold gives kListExceedsMemory, with nothing printed
// for it (the words line aside, when the block was had: `wordsLineShown` says so) and nothing
// kept. Without it, a refusal on the room figure gives -1 with `shortfall` filled in, and nothing
// on stderr.
int64_t ReadBackWithin(const char* path, EntryTable& table, const char* shown, WorkTeam* team,
                       MemoryProbe probe, bool piecesLater, bool& wordsLineShown,
                       RoomShortfall& shortfall);

// Gives back the memory of a table that ReadBack filled.
void ReleaseTable(EntryTable& table);

// The read-back failures, for the other readers of the sort step: the message names `shown`, the
// stderr reason (none when `reason` is null: a file that ended early) names `path`; exit -1.
[[noreturn]] void FailOpenBack(const char* shown, const char* path);  // the reason of errno
[[noreturn]] void FailReadBack(const char* shown, const char* path, const char* reason);

// Reads `bytes` at `at` of `fd` in full, or ends the run with the read-back failure.
void ReadBackAt(int fd, void* into, uint64_t bytes, uint64_t at, const char* shown,
                const char* path);

}  // namespace grav
