// util/path_parts.h: the directory and the last component of a path, as the system reads them
// for a file to create: "a/b" lies in "a", "/b" in "/", "b" in ".". Text only: nothing is looked
// up, so the parts of a path that does not exist are given too.
#pragma once

#include <cstring>
#include <string>

namespace grav {

// The directory a new file at `path` would be made in.
inline std::string DirectoryOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, slash);
}

// `path` up to and including its last '/': where a file beside it is named ("" for a name in the
// working directory).
inline std::string FolderPrefixOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// What follows the last '/' of `path` (all of it when there is none).
inline const char* LastComponentOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

}  // namespace grav
