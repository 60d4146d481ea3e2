/*
 * Works out the default cache directory and offers small path, hash and text helpers on top of
 * POSIX calls. The directory is built from the user's data folder, an application folder name kept
 * in a mutex-guarded global, and a hashed last component. A new application folder name affects
 * only paths computed after it is set, so it has to be set before the default directory is first
 * asked for. The removal helper works depth first and carries on after a failure.
 */
#include "loader/AVMDLFileUtils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "loader/core/MDLIdentifier.h"

namespace com {
namespace xq {
namespace zvm {
namespace dizozevaver {
namespace {

// Checked before the slash and the hashed component are added, so the returned path can be longer
// than this.
constexpr size_t kMaxFolderPath = 1024;

std::mutex gAppFolderMutex;
std::string gAppFolder = "zvvideoengine";

// Returns a copy made under the lock, so the caller can go on using the name while another thread
// replaces it.
std::string appFolder() {
    std::lock_guard<std::mutex> lock(gAppFolderMutex);
    return gAppFolder;
}

// Creates every missing component of path with mode 0700.
bool makeDirs(const std::string& path) {
    // Starting at 1 skips the leading slash. For "/a/b" the cuts fall at 2 and 4, which makes "/a"
    // and then "/a/b", parents before children.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        // EEXIST is the normal case for the upper components and must not end the walk.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

} // namespace

void setApplicationFolderName(const std::string& name) {
    // The name has to be exactly one path component, otherwise the folder could land outside the
    // data folder. A rejected name is dropped silently and the previous one stays.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return;
    std::lock_guard<std::mutex> lock(gAppFolderMutex);
    gAppFolder = name;
}

std::string temp_directory_path() {
    std::string base;
    const char* xdg = getenv("XDG_DATA_HOME");
    // Only an absolute path is accepted; an unset, empty or relative value falls back to HOME,
    // which must be absolute too.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = getenv("HOME");
        if (!home || home[0] != '/') return std::string();
        base = std::string(home) + "/.local/share";
    }
    std::string folder = base + "/" + appFolder();
    if (folder.size() > kMaxFolderPath) return std::string();
    // Creates the application folder only. The hashed component returned below is not created
    // here.
    makeDirs(folder);
    return folder + "/" + md5("avmdl_default_file_dir");
}

std::string md5(const std::string& text) {
    if (text.empty()) return std::string();
    mdlv2::CMD5 digest;
    digest.add(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    uint8_t out[16];
    digest.getHash(out);
    std::string result;
    // Room for two hexadecimal digits and the terminator. Bytes 0x0a and 0xff add "a" and "ff";
    // padding them would change every derived directory name.
    char buffer[4];
    for (uint8_t byte : out) {
        snprintf(buffer, sizeof(buffer), "%x", byte);
        result += buffer;
    }
    return result;
}

bool exists(const std::string& path) {
    // stat follows symbolic links, so a link whose target is gone counts as not existing.
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool create_directories(const std::string& path) {
    if (path.empty()) return false;
    // mkdir also fails when the path is already there, so callers test is_directory first, as
    // setCachDirectory does.
    if (mkdir(path.c_str(), 0700) != 0) {
        std::cerr << "Error creating directory: " << strerror(errno) << "\n";
        return false;
    }
    return true;
}

bool remove_all(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return true;
    // lstat describes the link itself, so a link to a directory takes this branch and its target
    // keeps its content.
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path.c_str()) != 0) {
            std::cerr << "Error deleting file: " << strerror(errno) << "\n";
            return false;
        }
        return true;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        std::cerr << "Error opening directory: " << strerror(errno) << "\n";
        return false;
    }
    // One failed entry does not stop the loop: the siblings are still removed, and the failure is
    // reported once the directory is closed.
    bool ok = true;
    while (struct dirent* entry = readdir(dir)) {
        // Without this skip the recursion would enter the directory itself and its parent.
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const std::string child = path + "/" + entry->d_name;
        struct stat cst;
        if (lstat(child.c_str(), &cst) != 0) continue;
        if (S_ISDIR(cst.st_mode)) {
            if (!remove_all(child)) ok = false;
        } else if (unlink(child.c_str()) != 0) {
            std::cerr << "Error deleting file: " << strerror(errno) << "\n";
            ok = false;
        }
    }
    closedir(dir);
    // rmdir works only on an empty directory, so it is not tried when a child is left.
    if (!ok) return false;
    if (rmdir(path.c_str()) != 0) {
        std::cerr << "Error deleting directory: " << strerror(errno) << "\n";
        return false;
    }
    return true;
}

std::string lowercaseString(const std::string& text) {
    std::string out = text;
    // tolower is defined only for unsigned char values and EOF, so a negative char has to be cast
    // first.
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

bool validString(const std::string& text) { return !text.empty(); }

} // namespace dizozevaver
} // namespace zvm
} // namespace xq
} // namespace com
