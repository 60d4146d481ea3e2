/*
 * Gives the harnesses a scratch directory and whole-file reads and writes. The directory is made
 * by the first tempDir() call and lives in a function-local static, whose destructor deletes the
 * tree at normal exit. The file helpers keep no state and take any path.
 */
#include "fuzz/FuzzSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace zvfuzz {

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

struct TempDirHolder {
    std::string path;
    TempDirHolder() {
        // Memory-backed when there is one: harnesses write files per input.
        const char* base = getenv("TMPDIR");
        std::string root = base && *base ? base : "";
        if (root.empty()) root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = root + "/zvfuzz.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        // mkdtemp fills in the X's in place, hence the writable, NUL-terminated copy. On failure
        // path stays empty, and the destructor then removes nothing.
        if (mkdtemp(buf.data())) path = buf.data();
    }
    ~TempDirHolder() {
        // FTW_DEPTH visits a directory's entries before the directory, which remove() can delete
        // only once empty; FTW_PHYS keeps the walk from following symbolic links out of the tree.
        if (!path.empty()) nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

} // namespace

const std::string& tempDir() {
    static TempDirHolder holder;
    return holder.path;
}

bool writeFile(const std::string& path, const void* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (left) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

bool writeFile(const std::string& path, const std::string& data) { return writeFile(path, data.data(), data.size()); }

std::string readFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

} // namespace zvfuzz
