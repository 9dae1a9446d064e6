// driver/thread_room.h: how many of the team's threads a step may use, given the memory each of
// them needs for the step and the room the memory leaves (util/available_memory.h).
// A step whose scratch memory per thread the room cannot hold for every thread runs on fewer:
// every step shares its work out so that its bytes are the same on any number of threads, so a
// run short of memory for its threads is slower, never different, and never killed for them.
// Invariants:
//   * the count is at least 1 and at most the threads the team started;
//   * an unknown room holds every thread.
#pragma once

#include <cstdint>

#include "util/available_memory.h"
#include "util/work_team.h"

namespace grav {

// What a thread is assumed to touch of its stack and its thread-local memory in a step, beyond its
// step's own blocks. The steps keep their large scratch in blocks of their own; their frames are
// small and their walks use explicit stacks.
inline constexpr uint64_t kThreadStackBytes = uint64_t{64} << 10;

// The most threads, up to `threads`, whose `perThreadBytes` each fit in `roomBytes` together with
// `otherBytes` the step needs besides them; at least 1. kUnknownMemory as room holds them all.
uint32_t ThreadsTheRoomHolds(uint32_t threads, uint64_t perThreadBytes, uint64_t otherBytes,
                             uint64_t roomBytes);

// Sets the team to the threads the room holds for a step (team.useThreads) and returns their
// count. `shareOfRoom` is the part of the room the threads may take (1 for all of it; 4 for a
// quarter, leaving the rest to what the step itself will fill).
uint32_t FitTeamToRoom(WorkTeam& team, uint64_t perThreadBytes, uint64_t otherBytes,
                       uint64_t shareOfRoom = 1, MemoryProbe probe = nullptr);

}  // namespace grav
