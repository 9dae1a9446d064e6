// placeholder until the reader lands
#include "scan/file_list_reader.h"
namespace grav {
void FileListReader::run() {}
}  // namespace grav
