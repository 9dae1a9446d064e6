// placeholder until the sorter lands
#include "output/word_list_sorter.h"
#include "util/fatal.h"
namespace grav {
void WordListSorter::run(RunState&) { Finish(kExitOk); }
}  // namespace grav
