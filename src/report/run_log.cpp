// placeholder until the log lands
#include "report/run_log.h"
#include "util/fatal.h"
namespace grav {
std::FILE* RunLog::open() {
    std::FILE* log = std::fopen("Gravlinder.LOG", "a+");
    if (log == nullptr) Fail(kExitFailure, "Gravlinder: Can't open file Gravlinder.LOG.\n");
    return log;
}
void RunLog::close(std::FILE* log) { std::fclose(log); }
LengthTableSums RunLog::writeLengthTable(std::FILE*, const PoolArena&) { return {}; }
void RunLog::writeTallestTree(RunState&, PoolArena&) {}
void RunLog::writeRunReport(RunState&, PoolArena&, std::FILE*) {}
}  // namespace grav
