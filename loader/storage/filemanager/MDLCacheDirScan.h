#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Directory walks of the file manager. A qualifying entry is a regular file
// whose name does not begin with "." and does not contain ".mdlnode" (node
// files); symbolic links are never followed.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {
namespace cachedir {

inline bool endsWith(const char* name, const char* suffix) {
    const size_t n = std::strlen(name), m = std::strlen(suffix);
    return n >= m && std::memcmp(name + n - m, suffix, m) == 0;
}

// A data file's name: "KEY.mdl" with a key of at least one character.
inline bool isDataFileName(const char* name) { return std::strlen(name) > 4 && endsWith(name, ".mdl"); }

// Calls fn(name) for every qualifying entry until fn returns false (node
// files included when skipNodeFiles is false). False when the directory
// cannot be opened.
template <class Fn>
bool forEachEntry(const char* path, Fn fn, bool skipNodeFiles = true) {
    if (!path || !*path) return false;
    DIR* dir = opendir(path);
    if (!dir) return false;
    const int fd = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' || (skipNodeFiles && std::strstr(name, ".mdlnode"))) continue;
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            regular = fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (!regular) continue;
        if (!fn(name)) break;
    }
    closedir(dir);
    return true;
}

// A malloc'd copy; null for an empty text.
inline char* mallocText(const std::string& text) {
    if (text.empty()) return nullptr;
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

inline bool pathExists(const std::string& path) {
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

} // namespace cachedir
} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
