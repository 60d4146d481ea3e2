/*
 * Keeps session blobs in entries indexed by key in mMap and ordered by use in mList, both guarded
 * by mMutex. open() reads the flags and, with persistence on, creates a queue whose first event
 * loads stored files and then arms a flush that keeps rearming itself. sessionCallBack() passes
 * requests to getSession() and setSession(), which borrow an entry through getFilleReadWrite() and
 * must return it through freeFileReadWrite(). Borrowed entries are not evicted. close() ends the
 * queue but keeps the entries, which live until eviction or destruction.
 */
#include "loader/download/net/MDLSessionCacheManager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLUtils.h"
#include "loader/download/net/MDLNetConfig.h"
#include "loader/storage/file/MDLFileReadWrite.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
constexpr const char* kSuffix = ".sdata";
// Length of kSuffix without its terminating null; the two must change together.
constexpr size_t kSuffixLength = 6;
} // namespace

MDLSessionCacheManager::MDLSessionCacheManager(const std::string& dir, MDLConfigCenter* config)
    : mDir(dir), mConfig(config) {}

// The queue goes first and outside the lock, because its events take mMutex and use the entries.
// Entries are then deleted whatever their reference count, so every borrower must have finished.
MDLSessionCacheManager::~MDLSessionCacheManager() {
    MDLTimedEventQueue* queue;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mState = 0;
        queue = mQueue;
        mQueue = nullptr;
    }
    delete queue;
    for (MDLFileReadWrite* entry : mList) {
        entry->close_l();
        delete entry;
    }
    mList.clear();
    mMap.clear();
}

// Affects paths built from now on; existing entries keep theirs. The directory itself is created
// only in open().
void MDLSessionCacheManager::setStringValue(int key, const char* value) {
    if (key != 1 || !value || !*value) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mDir = value;
}

void MDLSessionCacheManager::setIntValue(int key, int flags) {
    if (key != 0) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mEnabled = flags & 1;
    // Bit 1 turns the disk on, so the field is its inverse: flags 3 means enabled with files,
    // flags 1 means enabled in memory only. open() overwrites both fields from the configuration.
    mMemoryOnly = (flags & 2) ? 0 : 1;
}

std::string MDLSessionCacheManager::directory_l() { return mDir; }

int MDLSessionCacheManager::open() {
    MDLTimedEventQueue* queue = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A second open() changes nothing and does not read the flags again.
        if (mState == 1) return 0;
        mState = 1;
        const int flags = netConfig(mConfig).cfg_session_reuse.get();
        mEnabled = flags & 1;
        mMemoryOnly = (flags & 2) ? 0 : 1;
        if (!mMemoryOnly) {
            // The directory holds session secrets: private to the user.
            if (!mDir.empty()) makeDir(mDir.c_str());
            mQueue = new MDLTimedEventQueue(false, "mdl.sessCache");
            queue = mQueue;
        }
    }
    if (queue) {
        MDLEvent event;
        event.func = [this](void*) {
            initFileList();
            std::lock_guard<std::mutex> lock(mMutex);
            // close() may have run while the files were loading; in that case no flush is armed.
            if (mState == 1 && mQueue) {
                MDLEvent flush;
                flush.func = [this](void*) {
                    saveFile();
                    return 0;
                };
                mQueue->postEventDelay(flush, kFlushIntervalMs);
            }
            return 0;
        };
        queue->postEvent(event);
    }
    return 0;
}

// Does not flush. flushDirty() finds nothing once mState is 0, so a caller that wants the latest
// blobs on disk must call it before this.
int MDLSessionCacheManager::close() {
    MDLTimedEventQueue* queue;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mState = 0;
        queue = mQueue;
        mQueue = nullptr;
    }
    // Outside the mutex: a queued event may be waiting for it.
    delete queue;
    return 0;
}

// The key becomes a file name, so "/" must not act as a directory separator: "a/b:443" becomes
// "a-b_443". Null gives an empty string.
std::string MDLSessionCacheManager::normalizeKey(const char* key) {
    std::string k(key ? key : "");
    std::replace(k.begin(), k.end(), '/', '-');
    std::replace(k.begin(), k.end(), ':', '_');
    return k;
}

// The only place that normalises keys; direct callers of getSession() and setSession() must pass
// the normalised form themselves.
int MDLSessionCacheManager::sessionCallBack(int op, void* opaque, const char* key, uint8_t** data, size_t* len) {
    if (!opaque || !key || !*key) return -1;
    MDLSessionCacheManager* cache = static_cast<MDLSessionCacheManager*>(opaque);
    const std::string k = normalizeKey(key);
    if (op == 1) return cache->setSession(k.c_str(), data, len);
    if (op == 0) return cache->getSession(k.c_str(), data, len);
    return -1;
}

// Returns the blob size, or -1 with *data and *len untouched. Looking up an unknown key also
// creates an empty entry for it, which can evict an older one.
int MDLSessionCacheManager::getSession(const char* key, unsigned char** data, size_t* len) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mEnabled) return -1;
    }
    if (!key || !*key || !data || !len) return -1;
    MDLFileReadWrite* entry = getFilleReadWrite(key);
    if (!entry) return -1;
    const int64_t size = entry->getOriginalFileSize();
    if (size >= 1 && size <= MDLFileReadWrite::kMaxMemoryBytes) {
        uint8_t* buffer = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(size)));
        if (buffer) {
            const long got = entry->readWithMemCache_l(buffer, 0, static_cast<long>(size));
            // A short read counts as a miss, so a partial session is never handed out.
            if (got == size) {
                *data = buffer;
                *len = static_cast<size_t>(size);
                freeFileReadWrite(entry);
                return static_cast<int>(size);
            }
            av_free(buffer);
        }
    }
    freeFileReadWrite(entry);
    return -1;
}

int MDLSessionCacheManager::setSession(const char* key, unsigned char** data, size_t* len) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mEnabled) return -1;
    }
    if (!key || !data || !len || !*key || *len == 0 || !*data) return -1;
    MDLFileReadWrite* entry = getFilleReadWrite(key);
    // A cache that is not open drops the session but still reports 0; -1 is kept for a disabled
    // cache or bad arguments.
    if (!entry) return 0;
    entry->rewrite(*data, static_cast<int64_t>(*len));
    freeFileReadWrite(entry);
    return 0;
}

MDLFileReadWrite* MDLSessionCacheManager::createEntry_l(const char* key, const char* path, int memoryOnly) {
    MDLFileReadWrite* entry = new MDLFileReadWrite(path, key, 0, 1, false, 0, memoryOnly);
    // Keyed by the entry's own string, because the map stores only the pointer and the caller's
    // key may be a temporary, as in sessionCallBack().
    mMap[entry->fileKey()] = entry;
    mList.push_front(entry);
    return entry;
}

// Returns the entry with a reference added, or null when the cache is not open or the key is
// empty. Every entry returned needs one freeFileReadWrite().
MDLFileReadWrite* MDLSessionCacheManager::getFilleReadWrite(const char* key) {
    MDLFileReadWrite* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mState != 1 || !key || !*key) return nullptr;
        auto it = mMap.find(key);
        if (it != mMap.end()) {
            entry = it->second;
            mList.remove(entry);
            mList.push_front(entry);
        } else {
            // Makes room before the insertion, so the new entry cannot be the one evicted.
            checkFileList_l();
            char* path = mMemoryOnly ? nullptr : generateFilePath(key, kSuffix);
            entry = createEntry_l(key, path, mMemoryOnly);
            free(path);
        }
        // Taken before the mutex is released; otherwise another thread could evict and delete the
        // entry before open_l().
        entry->retain();
    }
    entry->open_l();
    return entry;
}

void MDLSessionCacheManager::freeFileReadWrite(MDLFileReadWrite* entry) {
    if (!entry) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // Under mMutex because checkFileList_l() reads the count under it. The entry stays cached at a
    // count of zero and merely becomes evictable.
    entry->release();
}

void MDLSessionCacheManager::checkFileList_l() {
    // With a limit of 20, 19 entries leave room for one more, while 20 cause one eviction first.
    if (static_cast<int>(mList.size()) < mMaxEntries) return;
    for (auto it = mList.rbegin(); it != mList.rend(); ++it) {
        MDLFileReadWrite* entry = *it;
        if (entry->getRefCount() != 0) continue;
        // A reverse iterator's base() points one element past the one it refers to, so stepping
        // once more gives the forward iterator of this entry.
        mList.erase(std::next(it).base());
        // Must come before the delete, as both the lookup and the map's comparisons read the
        // entry's key.
        mMap.erase(entry->fileKey());
        entry->close_l();
        delete entry; // its files stay on disk
        return;
    }
    // Every entry is in use: the new one is added anyway.
}

MDLFileReadWrite* MDLSessionCacheManager::getNeedFlusIOFilleReadWrite() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState != 1) return nullptr;
    for (MDLFileReadWrite* entry : mList) {
        if (entry->isNeedFlushIO()) {
            // The reference keeps the entry alive while flushDirty() writes it without holding
            // mMutex.
            entry->retain();
            return entry;
        }
    }
    return nullptr;
}

// Ends when no entry reports pending data or the cache is closed, so it relies on flushMemcache()
// clearing that state.
void MDLSessionCacheManager::flushDirty() {
    for (;;) {
        MDLFileReadWrite* entry = getNeedFlusIOFilleReadWrite();
        if (!entry) break;
        entry->flushMemcache();
        freeFileReadWrite(entry);
    }
}

void MDLSessionCacheManager::saveFile() {
    flushDirty();
    std::lock_guard<std::mutex> lock(mMutex);
    // Checked after the flush, so close() breaks the chain. The next interval starts when this
    // flush has ended, so flushes do not overlap.
    if (mState != 1 || !mQueue) return;
    MDLEvent flush;
    flush.func = [this](void*) {
        saveFile();
        return 0;
    };
    mQueue->postEventDelay(flush, kFlushIntervalMs);
}

void MDLSessionCacheManager::initFileList() {
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        dir = mDir;
    }
    if (dir.empty()) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    auto regularFile = [](const std::string& path) {
        struct stat st;
        // lstat() does not follow links, so a symbolic link is not taken for a regular file.
        return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.find(".sdatanodeconf") != std::string::npos) continue;
        // Only the cache's own files: a session file ends in ".sdata" and has
        // its node file beside it. Anything else in the directory (the media
        // cache's files, for one) is never opened, so never truncated.
        if (name.size() <= kSuffixLength || name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) != 0) {
            continue;
        }
        const std::string full = dir + (dir.back() == '/' ? "" : "/") + name;
        // For "host_443.sdata" the node file is "host_443.sdatanodeconf", and the key below is
        // "host_443".
        if (!regularFile(full) || !regularFile(full + "nodeconf")) continue;
        const std::string key = name.substr(0, name.size() - kSuffixLength);
        MDLFileReadWrite* entry = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mState != 1) break;
            // Stops at the limit instead of evicting, so stored files never push out sessions
            // already in use.
            if (static_cast<int>(mList.size()) >= mMaxEntries) break;
            // A session created since open() wins over the stored file.
            if (mMap.count(key.c_str())) continue;
            entry = createEntry_l(key.c_str(), full.c_str(), 0);
            entry->retain();
        }
        entry->open_l();
        freeFileReadWrite(entry);
    }
    closedir(d);
}

// Size must be the real capacity of buf. A longer path is cut to fit, still terminated, and the
// result is still 0.
int MDLSessionCacheManager::getFilePathFromName(char* buf, int size, const char* name, const char* suffix) {
    if (size == 0 || !name || !*name) return -1;
    memset(buf, 0, static_cast<size_t>(size));
    std::lock_guard<std::mutex> lock(mMutex);
    const std::string& dir = mDir;
    const char* sep = !dir.empty() && dir.back() == '/' ? "" : "/";
    snprintf(buf, static_cast<size_t>(size), "%s%s%s%s", dir.c_str(), sep, name, suffix ? suffix : "");
    return 0;
}

// Takes no lock, because getFilleReadWrite() calls it with mMutex held and locking again would
// deadlock. Both "/c" and "/c/" with key "k" and ".sdata" give "/c/k.sdata". The caller frees the
// result.
char* MDLSessionCacheManager::generateFilePath(const char* key, const char* suffix) {
    if (mDir.empty()) return nullptr;
    const char* sep = mDir.back() == '/' ? "" : "/";
    const std::string path = mDir + sep + (key ? key : "") + (suffix ? suffix : "");
    return strdup(path.c_str());
}

size_t MDLSessionCacheManager::entryCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mList.size();
}

// Compares with the stored form, so a session saved through sessionCallBack() as "host:443" is
// found as "host_443".
bool MDLSessionCacheManager::hasEntry(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMap.count(key.c_str()) != 0;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
