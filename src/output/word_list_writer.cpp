// placeholder until the flush lands
#include "output/word_list_writer.h"
#include "util/fatal.h"
namespace grav {
std::FILE* WordListWriter::flush(RunState&, PoolArena&) { Finish(kExitOk); }
}  // namespace grav
