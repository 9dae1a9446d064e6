// placeholder until method Z lands
#include "extindex/external_forest.h"
#include "util/fatal.h"
namespace grav {
uint32_t Hash27(const char*, uint32_t) { return 0; }
ExternalForest::ExternalForest(RunState& run) : run_(run) {}
void ExternalForest::open() { Fail(kExitFailure, "method Z is not built yet\n"); }
bool ExternalForest::findOrPut(const char*, uint32_t) { return false; }
void ExternalForest::flush() { Fail(kExitFailure, "method Z is not built yet\n"); }
void ExternalForest::reportSwapFull() { Fail(kExitFailure, "method Z is not built yet\n"); }
}  // namespace grav
