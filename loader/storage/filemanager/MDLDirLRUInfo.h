#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// One cache directory of the file manager: its path and limits, the list of
// its files sorted by last access (rebuilt by scans on the manager's worker),
// and the smooth-LRU segments used for the main directory.
//
// Locks: the key-map mutex guards the key map (and the entry sizes written
// through it); the segment mutex guards the segments. Each is taken alone or
// after the file manager's main mutex, never the reverse. The file list
// itself is changed only by the manager's worker (and clearFileKeys).

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLFileReadWrite;

// One file of a directory listing.
struct MDLFileAccessInfo {
    MDLFileAccessInfo(const char* key, int64_t accessTime, int64_t size);
    ~MDLFileAccessInfo();
    MDLFileAccessInfo(const MDLFileAccessInfo&) = delete;
    MDLFileAccessInfo& operator=(const MDLFileAccessInfo&) = delete;

    // Oldest access first; a null entry sorts last.
    static bool compare(const MDLFileAccessInfo* a, const MDLFileAccessInfo* b);

    std::atomic<int64_t> accessTime; // seconds
    char* fileKey;                   // new[]
    std::atomic<int64_t> size;       // bytes of the data file
};

class MDLDirLRUInfo {
public:
    static constexpr int64_t kDefaultLimit = 314572800;

    // One segment entry. An unlinked entry owns its (still open) file object.
    struct SmoothLRUFileNode {
        int64_t id = 0;
        int64_t size = 0;
        std::string key;
        MDLFileReadWrite* file = nullptr;
    };
    using NodeList = std::list<SmoothLRUFileNode*>;

    explicit MDLDirLRUInfo(const char* path = nullptr);
    // Destroys the listed entries and the segment nodes (closing unlinked objects).
    ~MDLDirLRUInfo();
    MDLDirLRUInfo(const MDLDirLRUInfo&) = delete;
    MDLDirLRUInfo& operator=(const MDLDirLRUInfo&) = delete;

    // The path, or null. Readers need no lock: a replaced path stays allocated
    // until the record is destroyed.
    const char* path() const { return mPath.load(std::memory_order_acquire); }
    // A copy of `path` (null or empty: no path).
    void setPath(const char* path);

    // --- the key map of the file list
    void setFileKeyWithInfo(const char* key, MDLFileAccessInfo* info);
    MDLFileAccessInfo* getInfoByKey(const char* key);
    void removeInfoByFileKey(const char* key);
    int countFileKeyListMap(const char* key);
    // The listed size of the key, -1 when it is not listed.
    int64_t getSizeByKey(const char* key);
    // Sets the listed size of the key when it is listed.
    void updateSizeByKey(const char* key, int64_t size);
    // Empties the key map, then destroys every listed entry.
    void clearFileKeys();

    // --- smooth-LRU segments (each takes the segment mutex; evicted nodes go
    // to `out`, owned by the caller)
    void SLRU_SetConfig_l(int unlinkCountLimit, int64_t unlinkByteLimit, int bigInterval, int64_t bigSize,
                          int bigCountLimit);
    void SLRU_Reset_l();
    bool SLRU_PushUnlinkedFile_l(const char* key, MDLFileReadWrite* file, int64_t size, NodeList& out);
    bool SLRU_PushClosedSmallFile_l(const char* key, MDLFileReadWrite* file, int64_t size, NodeList& out);
    bool SLRU_PushClosedBigFile_l(const char* key, MDLFileReadWrite* file, int64_t size, NodeList& out);
    int64_t SLRU_PopSmallClosedFilesUntilBelowSize_l(int64_t limit, NodeList& out);
    int64_t SLRU_PopClosedFilesUntilBelowSize_l(int64_t limit, NodeList& out);
    // Takes the key's node out of its segment; null when there is none.
    SmoothLRUFileNode* SLRU_TryToGetFile_l(const char* key);
    // Recent + small + big bytes; also becomes the current size.
    int64_t SLRU_GetRecentAndClosedFileSize_l();
    int64_t SLRU_GetFileSizeByKey_l(const char* key);
    void SLRU_SetRecentSize(int64_t size);
    void SLRU_AddRecentSize(int64_t delta);

    // Segment figures, for reports and tests.
    int64_t SLRU_RecentSize();
    int64_t SLRU_SmallClosedSize();
    int64_t SLRU_BigClosedSize();
    int64_t SLRU_UnlinkedSize();
    int64_t SLRU_NextId();
    // Keys of a segment, oldest first: 0 unlinked, 1 small closed, 2 big closed.
    std::vector<std::string> SLRU_Keys(int segment);

    // --- what the scans and the eviction keep
    std::atomic<int64_t> lastScanTime{0};   // ms of the last full scan; 0 before the first
    std::atomic<int64_t> lastExpiryTime{0}; // ms of the last expiry or delete-by-time pass
    std::atomic<int64_t> currentSize{-1};   // bytes as last counted
    std::list<MDLFileAccessInfo*> fileList; // oldest access first after each scan; worker only
    std::atomic<int64_t> sizeLimit{kDefaultLimit};
    std::atomic<bool> empty{false};

private:
    using NodeMap = std::map<std::string, SmoothLRUFileNode*, std::less<>>;

    SmoothLRUFileNode* makeNode(const char* key, MDLFileReadWrite* file, int64_t size);
    void moveFront(NodeList& list, NodeMap& map, int64_t& bytes, NodeList& out);
    void checkBigFileToDel(NodeList& out);
    void setCurrentSizeRecentSmall() { currentSize.store(mRecentBytes + mSmallBytes, std::memory_order_release); }

    std::atomic<const char*> mPath{nullptr};
    std::vector<char*> mRetiredPaths; // guarded by mPathMutex
    std::mutex mPathMutex;

    std::map<std::string, MDLFileAccessInfo*, std::less<>> mKeyMap;
    std::mutex mKeyMapMutex;

    std::mutex mSegmentMutex;
    NodeList mUnlinked;
    NodeList mSmallClosed;
    NodeList mBigClosed;
    NodeMap mUnlinkedMap;
    NodeMap mSmallClosedMap;
    NodeMap mBigClosedMap;
    uint64_t mNextId = 0;
    int64_t mSmallBytes = 0;
    int64_t mBigBytes = 0;
    int64_t mUnlinkedBytes = 0;
    int64_t mUnlinkByteLimit = 0;
    int mUnlinkCountLimit = 0;
    int mBigInterval = 20;
    int64_t mBigSize = 10485760;
    int mBigCountLimit = 5;
    int64_t mRecentBytes = 0;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
