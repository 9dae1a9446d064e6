/*
 * Reads small system files whole and picks one cgroup's path out of the text by scanning it line
 * by line.
 */
#include "util/cgroup_files.h"

#include <cstdio>

namespace grav {

std::string ReadSmallFile(const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

std::string CgroupPathOf(const std::string& cgroups, const char* controller) {
    // Commas around both the name and the list make only whole entries match: ",memory," is in
    // ",blkio,memory," but not in ",memory_pressure,".
    const std::string wanted = controller != nullptr ? "," + std::string(controller) + "," : "";
    size_t start = 0;
    while (start < cgroups.size()) {
        size_t end = cgroups.find('\n', start);
        if (end == std::string::npos) end = cgroups.size();
        const std::string line = cgroups.substr(start, end - start);
        // Moved on before the line is parsed, so that the continue for a line with fewer than two
        // colons cannot loop on it forever.
        start = end + 1;
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool match = controller == nullptr
                               ? line.compare(0, first, "0") == 0 && controllers.empty()
                               : ("," + controllers + ",").find(wanted) != std::string::npos;
        // Only the first two colons separate fields; later ones stay part of the path.
        if (match) return line.substr(second + 1);
    }
    return "";
}

}  // namespace grav
