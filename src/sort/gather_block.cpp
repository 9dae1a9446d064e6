/*
 * Hands every caller the same static buffer, whose bytes persist between calls.
 */
#include "sort/gather_block.h"

namespace grav {

namespace {
alignas(64) char gGather[kGatherBytes];
}  // namespace

char* GatherBlock() { return gGather; }

}  // namespace grav
