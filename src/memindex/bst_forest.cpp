// placeholder until method X lands
#include "memindex/bst_forest.h"
namespace grav {
bool BstForest::findOrPut(const char*, uint32_t) { return false; }
}  // namespace grav
