// report/log_lock.h: one run per log.
// A run holds an exclusive flock(2) of its log from the moment it opens the log to its end, so
// the records of two runs in one directory never mix: a second run that opens a log another
// process holds is refused there, before it writes anything, with
// "Gravlinder: Can't open file Gravlinder.LOG.\n", "gravlinder: LOG: in use by another run
// (process PID)" on stderr (the PID is left out when the system does not show the holder) and
// exit code 1. scripts/gravlinder-parallel takes the same lock with flock(1).
// Invariants:
//   * the lock lives on a descriptor of its own (close-on-exec) that shares the log stream's open
//     file description and stays open until the process ends, so closing and reopening the log
//     stream within a run never lets go of it;
//   * a file is locked once per process, whatever name or stream reaches it; a stream on a file
//     this process holds is written without locking it again (RunLog::flushRecord asks
//     IsLogLockHeld).
#pragma once

#include <cstdio>

namespace grav {

// Takes the lock of the log open as `log` (named `path` in the messages) for the rest of the
// process, or ends the run as the header says. Nothing when this process holds it already.
void HoldLogLock(std::FILE* log, const char* path);

// Whether this process holds the lock of the file open as `log`.
bool IsLogLockHeld(std::FILE* log);

// Only looks: ends the run as the header says when another process holds the lock of the file
// `path` (a missing file is held by nobody). Takes no lock that outlives the call and changes
// nothing on disk.
void CheckLogLockFree(const char* path);

}  // namespace grav
