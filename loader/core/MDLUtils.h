#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

// Small building blocks shared by the loader's subsystems: file and disk
// queries, directory creation, text splitting and trimming, the file
// manager's worker message, the session counter, random texts and the reader
// of a checksum description.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// File and disk queries. Paths are zero-terminated texts.
// Size in bytes; 0 for no path, a file that cannot be examined, or no size.
int64_t getFileSize(const char* path);
// Seconds since 1970; -1 when the file cannot be examined.
int64_t getFileAccessTime(const char* path);
int64_t getFileModifiyTime(const char* path);
// Bytes available to the process on the path's file system; -1 for no path,
// 0 when it cannot be examined.
int64_t getDiskFreeSpace(const char* path);
// Total size of the entries below `path` whose names do not begin with "."
// (links are not followed); descends into directories when flag is 0, else
// counts their own size. -1 when the directory cannot be opened, 0 when the
// total is not positive.
int64_t getDirSize(const char* path, int flag);
// Creates every directory along the path, owner-only (0700); true when all
// of them exist afterwards.
bool makeDir(const char* path);
// True when the directory that holds the path exists or could be created;
// false for a bare name or a file in "/".
bool tryCreateParentDir(const char* path);
// The part before the last "/"; "" when there is none or it is the first character.
std::string getDirPath(const std::string& path);
// The soft limit of open file descriptors; 0 when it cannot be read.
int64_t getCurrentProcessMaxFileHandles();

// Splits a writable text in place: a null text continues from the cursor.
// Leading delimiters are skipped; null when nothing is left.
char* avStrtok(char* text, const char* delimiters, char** cursor);
size_t avMdlStrlen(const char* text);
// The pieces before every occurrence of the delimiter (empty ones included)
// and the rest after the last one when it is not empty; "" gives none.
void split(const std::string& text, std::vector<std::string>& out, const std::string& delimiter);
void split(const std::string& text, std::list<std::string>& out, const std::string& delimiter);
std::vector<std::string> split(const std::string& text, const std::string& delimiter);
// The leading decimal number (an unsigned 64-bit conversion, 0 without
// digits); false for an empty text or a number out of range.
bool stringToInt(const std::string& text, int64_t& out);
// True when the text starts with the prefix; `rest` then points after it.
bool mdlStrStart(const char* text, const char* prefix, const char** rest);
// Cuts trailing white space in place; returns the first character that is not white space.
char* stringTrim(char* text);

// A new array of `length` upper-case letters (the caller deletes it with
// delete[]); null for a length below 1. The letters come from a generator of
// its own seeded with the current second, so calls within one second repeat
// the text; the process-wide C generator is left alone.
char* makeRandomStr(int length);

// Reads "c:start-end-checksum" or "d:...": start 0 or more, end above start,
// a checksum that is not empty (a new array, deleted with delete[]). `kind`
// is not written.
bool parseChecksumInfo(const char* text, int& kind, int64_t& start, int64_t& end, char*& checksum);

// The file manager worker's message: seven 64-bit words.
struct MDLPipeMessage {
    int64_t valid = 1;
    int64_t kind = -1;
    int64_t what = -1;
    int64_t a = -1;
    int64_t b = 0x0FFFFFFF;
    int64_t c = -1;
    int64_t d = 0;

    MDLPipeMessage() = default;
    MDLPipeMessage(int kind, int what, int a, int b, int c, int64_t d)
        : kind(kind), what(what), a(a), b(b), c(c), d(d) {}
    // A copy is always valid.
    MDLPipeMessage(const MDLPipeMessage& other)
        : kind(other.kind), what(other.what), a(other.a), b(other.b), c(other.c), d(other.d) {}
    MDLPipeMessage& operator=(const MDLPipeMessage& other) = default;
};

// The process-wide download-session counter.
class MDLSessionMaker {
public:
    // 0 for the first call, then 1, 2, ...
    static int64_t newSession();

private:
    static std::mutex sMutex;
    static int64_t sNext;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
