// placeholder until method Y lands
#include "memindex/btree3_forest.h"
namespace grav {
bool Btree3Forest::findOrPut(const char*, uint32_t) { return false; }
}  // namespace grav
