/*
 * Wraps POSIX file and disk queries, recursive directory creation, in-place and copying text
 * splitters, a checksum-range parser and a locked counter. Apart from that counter the functions
 * share no state; failures come back as return values, and outputs passed by reference are written
 * only on success. Larger functions rest on smaller ones: tryCreateParentDir falls back to
 * makeDir, and parseChecksumInfo chains split and stringToInt. Arrays returned from here come from
 * new[], and their ownership passes to the caller.
 */
#include "loader/core/MDLUtils.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

int64_t getFileSize(const char* path) {
    if (!path || !*path) return 0;
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size <= 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

int64_t getFileAccessTime(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_atime);
}

int64_t getFileModifiyTime(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtime);
}

int64_t getDiskFreeSpace(const char* path) {
    if (!path) return -1;
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) return 0;
    // f_bavail counts blocks open to unprivileged processes in units of f_frsize: 4096 × 1000
    // blocks gives 4096000 bytes. Both factors are widened first so the product is computed in 64
    // bits.
    const int64_t bytes = static_cast<int64_t>(fs.f_frsize) * static_cast<int64_t>(fs.f_bavail);
    return bytes > 0 ? bytes : 0;
}

int64_t getDirSize(const char* path, int flag) {
    DIR* dir = path ? opendir(path) : nullptr;
    if (!dir) {
        fprintf(stderr, "Cannot open dir: %s\n", path ? path : "(null)");
        return -1;
    }
    int64_t total = 0;
    char entryPath[4096];
    while (struct dirent* entry = readdir(dir)) {
        // Skipping names that begin with "." also drops "." and "..", without which the recursion
        // would re-enter the same directory and its parent.
        if (entry->d_name[0] == '.') continue;
        snprintf(entryPath, sizeof(entryPath), "%s/%s", path, entry->d_name);
        struct stat st;
        // lstat describes a link itself, so a link to a directory adds only its own size and
        // cannot lead the walk into a cycle. An entry that vanished after readdir is passed over.
        if (lstat(entryPath, &st) != 0) continue;
        if (S_ISDIR(st.st_mode) && flag == 0) {
            total += getDirSize(entryPath, 0);
        } else {
            total += static_cast<int64_t>(st.st_size);
        }
    }
    closedir(dir);
    return total > 0 ? total : 0;
}

namespace {

// Creates one directory; an existing directory counts as made.
bool makeOneDir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    // EEXIST is also reported for a plain file, so the type has to be checked. stat follows links,
    // so a link to a directory counts as one.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool makeDir(const char* path) {
    if (!path || !*path) return false;
    const std::string copy(path);
    // Starts at 1 so that a leading "/" does not ask for an empty name. "/a/b" makes "/a" in the
    // loop and "/a/b" in the final call; the first failure stops the walk and leaves the
    // directories already made.
    for (size_t i = 1; i < copy.size(); ++i) {
        if (copy[i] == '/' && !makeOneDir(copy.substr(0, i))) return false;
    }
    return makeOneDir(copy);
}

bool tryCreateParentDir(const char* path) {
    if (!path || !*path) return false;
    const char* last = std::strrchr(path, '/');
    if (!last || last == path) return false;
    const std::string parent(path, static_cast<size_t>(last - path));
    struct stat st;
    // An existing parent is accepted at once; only a missing one goes through makeDir. For
    // "/a/b/f" the parent is "/a/b".
    if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return makeDir(parent.c_str());
}

std::string getDirPath(const std::string& path) {
    const size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return std::string();
    return path.substr(0, last);
}

int64_t getCurrentProcessMaxFileHandles() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return static_cast<int64_t>(limit.rlim_cur);
}

// Works by writing a zero over the delimiter that ends each piece and parking the cursor behind
// it. "a,,b" with "," yields "a", then "b", then null: runs of delimiters give no empty pieces.
// The cursor becomes null at the end, so further calls keep returning null. Without a cursor only
// the first piece can be reached.
char* avStrtok(char* text, const char* delimiters, char** cursor) {
    if (!text) {
        if (!cursor || !*cursor) return nullptr;
        text = *cursor;
    }
    text += std::strspn(text, delimiters);
    if (!*text) {
        if (cursor) *cursor = nullptr;
        return nullptr;
    }
    char* end = text + std::strcspn(text, delimiters);
    if (*end) {
        *end = '\0';
        if (cursor) *cursor = end + 1;
    } else if (cursor) {
        *cursor = nullptr;
    }
    return text;
}

size_t avMdlStrlen(const char* text) { return text ? std::strlen(text) : 0; }

namespace {

template <class Out>
void splitInto(const std::string& text, Out& out, const std::string& delimiter) {
    // An empty delimiter is found at every position without advancing, so the loop below would
    // never end; the whole text is delivered as one piece instead.
    if (text.empty() || delimiter.empty()) {
        if (!text.empty()) out.push_back(text);
        return;
    }
    // "a::b:" with ":" gives "a", "" and "b"; nothing follows the last delimiter, so no empty
    // piece is added for it. Pieces are appended, and whatever the container already held stays.
    size_t start = 0;
    for (size_t at = text.find(delimiter); at != std::string::npos; at = text.find(delimiter, start)) {
        out.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
    if (start < text.size()) out.push_back(text.substr(start));
}

} // namespace

void split(const std::string& text, std::vector<std::string>& out, const std::string& delimiter) {
    splitInto(text, out, delimiter);
}

void split(const std::string& text, std::list<std::string>& out, const std::string& delimiter) {
    splitInto(text, out, delimiter);
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> out;
    splitInto(text, out, delimiter);
    return out;
}

bool stringToInt(const std::string& text, int64_t& out) {
    if (text.empty()) return false;
    // strtoull sets errno only on failure, so an older ERANGE has to be cleared first to avoid a
    // false refusal.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        errno = 0;
        return false;
    }
    // The cast keeps the bit pattern: "-5" comes out as -5, and numbers above 2^63-1 come out
    // negative. Text after the digits is ignored, so "12ab" gives 12.
    out = static_cast<int64_t>(value);
    return true;
}

bool mdlStrStart(const char* text, const char* prefix, const char** rest) {
    if (!text || !prefix) return false;
    const size_t length = std::strlen(prefix);
    if (std::strncmp(text, prefix, length) != 0) return false;
    if (rest) *rest = text + length;
    return true;
}

// The result may point past the start of the array, so the owner of a heap text must keep the
// original pointer to release it.
char* stringTrim(char* text) {
    if (!text) return nullptr;
    size_t length = std::strlen(text);
    while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1]))) text[--length] = '\0';
    while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
    return text;
}

char* makeRandomStr(int length) {
    if (length <= 0) return nullptr;
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(time(nullptr)));
    std::uniform_int_distribution<int> letter(0, 25);
    char* text = new char[static_cast<size_t>(length) + 1];
    for (int i = 0; i < length; ++i) text[i] = static_cast<char>('A' + letter(generator));
    text[length] = '\0';
    return text;
}

// "c:0-99-abc" splits at ":" into "c" and "0-99-abc", then at "-" into "0", "99" and "abc". The
// piece counts are exact, so a checksum that itself contains ":" or "-" followed by more text is
// refused.
bool parseChecksumInfo(const char* text, int& /*kind*/, int64_t& start, int64_t& end, char*& checksum) {
    if (!text || (text[0] != 'c' && text[0] != 'd')) return false;
    const std::vector<std::string> parts = split(text, ":");
    if (parts.size() != 2 || parts[0].size() != 1) return false;
    const std::vector<std::string> range = split(parts[1], "-");
    if (range.size() != 3) return false;
    int64_t first = 0;
    int64_t last = 0;
    if (!stringToInt(range[0], first) || !stringToInt(range[1], last)) return false;
    // A minus sign would already have changed the piece count; a negative number here stems from
    // one above 2^63-1. The outputs are written only past this check.
    if (first < 0 || last <= 0 || last <= first || range[2].empty()) return false;
    start = first;
    end = last;
    checksum = new char[range[2].size() + 1];
    std::memcpy(checksum, range[2].c_str(), range[2].size() + 1);
    return true;
}

std::mutex MDLSessionMaker::sMutex;
int64_t MDLSessionMaker::sNext = 0;

int64_t MDLSessionMaker::newSession() {
    // Reading and advancing the counter under one lock keeps two threads from receiving the same
    // number.
    std::lock_guard<std::mutex> lock(sMutex);
    return sNext++;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
