// sort/gather_block.h: the one block in which the sort step gathers the lines it writes, so that
// they reach their file in large writes: the sorted list written in order, the sorted runs on
// their way to the temporary file, and the merged list. Static, so that no allocation can fail on
// the way. Invariant: one writer uses it at a time (the step writes one file at a time, from one
// thread).
#pragma once

#include "util/gathered_writer.h"  // kGatherBytes

namespace grav {

// The block: kGatherBytes, 64-byte aligned.
char* GatherBlock();

}  // namespace grav
