#pragma once

// Serialised TLS client sessions by peer ("host:port"), so that the loader's
// HTTPS connections resume earlier sessions. Each session is one cache file
// object holding the blob in memory; with persistence on (flag bit 1) the blob
// also lives in "<key>.sdata" of the session directory, written by a flush
// every 60 s on the cache's own queue (so up to 60 s of sessions may be lost).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLConfigCenter;
class MDLFileReadWrite;
class MDLTimedEventQueue;

class MDLSessionCacheManager {
public:
    static constexpr int kMaxEntries = 20;
    static constexpr int kFlushIntervalMs = 60000;

    explicit MDLSessionCacheManager(const std::string& dir, MDLConfigCenter* config = nullptr);
    virtual ~MDLSessionCacheManager();

    void setStringValue(int key, const char* value);
    void setIntValue(int key, int flags);
    int open();
    int close();
    // The transport's session store: op 0 fetches (buffer from av_malloc, the
    // caller frees it), op 1 stores (the bytes are copied).
    static int sessionCallBack(int op, void* opaque, const char* key, uint8_t** data, size_t* len);
    int getSession(const char* key, unsigned char** data, size_t* len);
    int setSession(const char* key, unsigned char** data, size_t* len);
    MDLFileReadWrite* getFilleReadWrite(const char* key);
    void freeFileReadWrite(MDLFileReadWrite* entry);

    static std::string normalizeKey(const char* key);
    // New malloc text "dir/key+suffix", or null when the directory is empty.
    char* generateFilePath(const char* key, const char* suffix);
    int getFilePathFromName(char* buf, int size, const char* name, const char* suffix);
    // Writes every dirty blob now (the periodic flush does the same).
    void flushDirty();
    // Loads the sessions stored in the directory (the first work after open):
    // only its own files, "<key>.sdata" beside its node file; no other file
    // of the directory is opened.
    void initFileList();
    size_t entryCount();
    bool hasEntry(const std::string& key);

private:
    struct KeyLess {
        bool operator()(const char* a, const char* b) const { return strcmp(a, b) < 0; }
    };
    void checkFileList_l();
    void saveFile();
    MDLFileReadWrite* getNeedFlusIOFilleReadWrite();
    MDLFileReadWrite* createEntry_l(const char* key, const char* path, int memoryOnly);
    std::string directory_l();

    int mEnabled = 0;
    int mMemoryOnly = 1;
    std::string mDir;
    std::list<MDLFileReadWrite*> mList; // most recently used first
    std::map<const char*, MDLFileReadWrite*, KeyLess> mMap;
    std::mutex mMutex;
    int mMaxEntries = kMaxEntries;
    int mState = 0; // 1 open
    MDLTimedEventQueue* mQueue = nullptr;
    MDLConfigCenter* mConfig;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
