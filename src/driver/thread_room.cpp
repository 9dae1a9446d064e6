#include "driver/thread_room.h"

namespace grav {

uint32_t ThreadsTheRoomHolds(uint32_t threads, uint64_t perThreadBytes, uint64_t otherBytes,
                             uint64_t roomBytes) {
    if (threads <= 1 || roomBytes == kUnknownMemory || perThreadBytes == 0)
        return threads < 1 ? 1 : threads;
    if (roomBytes <= otherBytes) return 1;
    const uint64_t held = (roomBytes - otherBytes) / perThreadBytes;
    if (held <= 1) return 1;
    return held < threads ? static_cast<uint32_t>(held) : threads;
}

uint32_t FitTeamToRoom(WorkTeam& team, uint64_t perThreadBytes, uint64_t otherBytes,
                       uint64_t shareOfRoom, MemoryProbe probe) {
    const uint32_t started = team.startedThreads();
    uint32_t threads = started;
    if (started > 1) {
        const uint64_t room = MemoryRoomOf(probe);
        const uint64_t share =
            room == kUnknownMemory || shareOfRoom <= 1 ? room : room / shareOfRoom;
        threads = ThreadsTheRoomHolds(started, perThreadBytes, otherBytes, share);
    }
    team.useThreads(threads);
    return threads;
}

}  // namespace grav
