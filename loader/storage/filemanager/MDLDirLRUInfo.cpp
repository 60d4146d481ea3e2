/*
 * Tracks the files of one cache directory and picks which to give up first. Access records are
 * found through a key map and owned by fileList; separately, unlinked, small closed and big closed
 * files each form a segment. A segment is a list in order of arrival, a key map and a byte total,
 * which change together under mSegmentMutex. Pushes and pops move the oldest nodes to the caller's
 * out list, and SLRU_TryToGetFile_l takes one out by key. Nodes that have left a segment are the
 * caller's to deal with, since the reset destroys only those still inside.
 */
#include "loader/storage/filemanager/MDLDirLRUInfo.h"

#include <cstring>

#include "loader/storage/file/MDLFileReadWrite.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// Made with new[], so the copy must be freed with delete[]. Null stays null.
char* dupKey(const char* text) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

void destroyNode(MDLDirLRUInfo::SmoothLRUFileNode* node) {
    if (!node) return;
    // A node may have no file, since the closed-file pushes accept a null one.
    if (node->file) {
        node->file->close_l();
        delete node->file;
    }
    delete node;
}

} // namespace

MDLFileAccessInfo::MDLFileAccessInfo(const char* key, int64_t accessTime, int64_t size)
    : accessTime(accessTime), fileKey(dupKey(key)), size(size) {}

MDLFileAccessInfo::~MDLFileAccessInfo() { delete[] fileKey; }

bool MDLFileAccessInfo::compare(const MDLFileAccessInfo* a, const MDLFileAccessInfo* b) {
    // Least recently accessed first, with null records after all others; two nulls compare false,
    // as a sort's ordering requires.
    if (!a) return false;
    if (!b) return true;
    return a->accessTime.load(std::memory_order_relaxed) < b->accessTime.load(std::memory_order_relaxed);
}

MDLDirLRUInfo::MDLDirLRUInfo(const char* path) { setPath(path); }

MDLDirLRUInfo::~MDLDirLRUInfo() {
    clearFileKeys();
    SLRU_Reset_l();
    // No lock is taken: nothing else may use the object once its destructor runs.
    delete[] mPath.load(std::memory_order_relaxed);
    for (char* old : mRetiredPaths) delete[] old;
}

void MDLDirLRUInfo::setPath(const char* path) {
    char* copy = path && *path ? dupKey(path) : nullptr;
    std::lock_guard<std::mutex> lock(mPathMutex);
    // The exchange publishes the pointer only after its text has been copied; an empty path is
    // published as null.
    const char* old = mPath.exchange(copy, std::memory_order_acq_rel);
    // The old text is kept until the destructor, so a pointer read from mPath before the change
    // stays valid.
    if (old) mRetiredPaths.push_back(const_cast<char*>(old));
}

// --- key map

void MDLDirLRUInfo::setFileKeyWithInfo(const char* key, MDLFileAccessInfo* info) {
    if (!key || !info) return;
    std::lock_guard<std::mutex> lock(mKeyMapMutex);
    // The map does not own the record. An existing key is pointed at the new one and the old
    // record is not deleted.
    mKeyMap[key] = info;
}

MDLFileAccessInfo* MDLDirLRUInfo::getInfoByKey(const char* key) {
    if (!key) return nullptr;
    std::lock_guard<std::mutex> lock(mKeyMapMutex);
    auto it = mKeyMap.find(key);
    // The pointer is used after the lock is released, so it is good only until the record is
    // deleted, as clearFileKeys does.
    return it == mKeyMap.end() ? nullptr : it->second;
}

void MDLDirLRUInfo::removeInfoByFileKey(const char* key) {
    if (!key) return;
    std::lock_guard<std::mutex> lock(mKeyMapMutex);
    auto it = mKeyMap.find(key);
    // Only the map entry goes; the record itself stays in fileList.
    if (it != mKeyMap.end()) mKeyMap.erase(it);
}

int MDLDirLRUInfo::countFileKeyListMap(const char* key) {
    if (!key) return 0;
    std::lock_guard<std::mutex> lock(mKeyMapMutex);
    return mKeyMap.find(key) == mKeyMap.end() ? 0 : 1;
}

int64_t MDLDirLRUInfo::getSizeByKey(const char* key) {
    if (!key) return -1;
    std::lock_guard<std::mutex> lock(mKeyMapMutex);
    auto it = mKeyMap.find(key);
    // An unknown key gives -1, which sets it apart from a file of size 0.
    return it == mKeyMap.end() ? -1 : it->second->size.load(std::memory_order_relaxed);
}

void MDLDirLRUInfo::updateSizeByKey(const char* key, int64_t size) {
    if (!key) return;
    std::lock_guard<std::mutex> lock(mKeyMapMutex);
    auto it = mKeyMap.find(key);
    // Uses find and not [], which would insert a null record for an unknown key.
    if (it != mKeyMap.end()) it->second->size.store(size, std::memory_order_relaxed);
}

void MDLDirLRUInfo::clearFileKeys() {
    {
        // The map is emptied before the records are deleted, so a lookup cannot return one that is
        // already gone.
        std::lock_guard<std::mutex> lock(mKeyMapMutex);
        mKeyMap.clear();
    }
    for (MDLFileAccessInfo* info : fileList) delete info;
    fileList.clear();
}

// --- segments

void MDLDirLRUInfo::SLRU_SetConfig_l(int unlinkCountLimit, int64_t unlinkByteLimit, int bigInterval, int64_t bigSize,
                                     int bigCountLimit) {
    // New limits count from the next push; lowering them moves nothing out here.
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    mUnlinkCountLimit = unlinkCountLimit;
    mUnlinkByteLimit = unlinkByteLimit;
    mBigInterval = bigInterval;
    mBigSize = bigSize;
    mBigCountLimit = bigCountLimit;
}

void MDLDirLRUInfo::SLRU_Reset_l() {
    NodeList doomed;
    {
        std::lock_guard<std::mutex> lock(mSegmentMutex);
        // splice relinks the nodes without copying, leaving the segment empty. The files are
        // closed after the lock is released, so slow closes do not block other threads.
        doomed.splice(doomed.end(), mUnlinked);
        doomed.splice(doomed.end(), mSmallClosed);
        doomed.splice(doomed.end(), mBigClosed);
        mUnlinkedMap.clear();
        mSmallClosedMap.clear();
        mBigClosedMap.clear();
        // mRecentBytes is kept, because recent files are not held in the segments.
        mSmallBytes = mBigBytes = mUnlinkedBytes = 0;
        // Ids may start again because no node with an old id is left in a segment.
        mNextId = 0;
    }
    for (SmoothLRUFileNode* node : doomed) destroyNode(node);
}

MDLDirLRUInfo::SmoothLRUFileNode* MDLDirLRUInfo::makeNode(const char* key, MDLFileReadWrite* file, int64_t size) {
    SmoothLRUFileNode* node = new SmoothLRUFileNode();
    // Ids rise in order of arrival across all segments, which makes their fronts comparable by
    // age. The caller must hold mSegmentMutex.
    node->id = static_cast<int64_t>(mNextId++);
    node->size = size;
    node->key = key;
    node->file = file;
    return node;
}

void MDLDirLRUInfo::moveFront(NodeList& list, NodeMap& map, int64_t& bytes, NodeList& out) {
    // The list must not be empty and mSegmentMutex must be held. List, map and total change
    // together; leaving one out would break later lookups or limits.
    SmoothLRUFileNode* node = list.front();
    list.pop_front();
    map.erase(node->key);
    bytes -= node->size;
    out.push_back(node);
}

void MDLDirLRUInfo::checkBigFileToDel(NodeList& out) {
    if (mBigClosed.empty()) return;
    const SmoothLRUFileNode* front = mBigClosed.front();
    // Only the front is tested, so at most one big file leaves per call. With an interval of 10, a
    // front with id 5 leaves once mNextId is 15, that is, after id 14 has been given out.
    if (static_cast<uint64_t>(front->id + mBigInterval) <= mNextId) moveFront(mBigClosed, mBigClosedMap, mBigBytes, out);
}

bool MDLDirLRUInfo::SLRU_PushUnlinkedFile_l(const char* key, MDLFileReadWrite* file, int64_t size, NodeList& out) {
    if (!file || !key || !*key) return false;
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    // A file larger than the whole byte limit is refused at once, before others are pushed out for
    // it.
    if (mUnlinkCountLimit <= 0 || mUnlinkByteLimit < size || !file->canUseUnlinkStrategy()) return false;
    const bool room = static_cast<int>(mUnlinked.size()) < mUnlinkCountLimit && size + mUnlinkedBytes <= mUnlinkByteLimit;
    // True when the oldest unlinked file arrived before the oldest small closed one, so giving up
    // the unlinked one loses the older file.
    const bool olderThanClosed =
        !mUnlinked.empty() && !mSmallClosed.empty() && mUnlinked.front()->id < mSmallClosed.front()->id;
    // A file still linked needs free room or an older unlinked file to displace; one already
    // unlinked may displace files regardless.
    if (!file->isUnlinked() && !room && !olderThanClosed) return false;
    // Checked before the loop, so a duplicate key costs no other file its place.
    if (mUnlinkedMap.find(key) != mUnlinkedMap.end()) return false;
    // Drops the oldest until both limits hold. With a byte limit of 100, files of 50 and 40 and a
    // new one of 30, the total would be 120; the 50 leaves and 70 fits.
    for (;;) {
        if (static_cast<int>(mUnlinked.size()) < mUnlinkCountLimit) {
            if (size + mUnlinkedBytes <= mUnlinkByteLimit || mUnlinked.empty()) break;
        } else if (mUnlinked.empty()) {
            return false;
        }
        moveFront(mUnlinked, mUnlinkedMap, mUnlinkedBytes, out);
    }
    if (size + mUnlinkedBytes > mUnlinkByteLimit) return false;
    SmoothLRUFileNode* node = makeNode(key, file, size);
    file->remove_l(true, false, false);
    mUnlinked.push_back(node);
    mUnlinkedMap[node->key] = node;
    mUnlinkedBytes += size;
    // The new node has just used up an id, which may make the oldest big file due.
    checkBigFileToDel(out);
    setCurrentSizeRecentSmall();
    return true;
}

bool MDLDirLRUInfo::SLRU_PushClosedBigFile_l(const char* key, MDLFileReadWrite* file, int64_t size, NodeList& out) {
    if (!key || !*key) return false;
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    if (mBigCountLimit == 0) return false;
    // One file makes way for one, so a full segment keeps its count. After the limit is lowered,
    // pushes do not shrink the segment to it.
    if (static_cast<int>(mBigClosed.size()) >= mBigCountLimit && !mBigClosed.empty()) {
        moveFront(mBigClosed, mBigClosedMap, mBigBytes, out);
    }
    SmoothLRUFileNode* node = makeNode(key, file, size);
    mBigClosed.push_back(node);
    mBigClosedMap[node->key] = node;
    mBigBytes += size;
    setCurrentSizeRecentSmall();
    return true;
}

bool MDLDirLRUInfo::SLRU_PushClosedSmallFile_l(const char* key, MDLFileReadWrite* file, int64_t size, NodeList& out) {
    if (!key || !*key) return false;
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    const int64_t limit = sizeLimit.load(std::memory_order_relaxed);
    // Big files do not count here. With a limit of 100, 40 recent, small files of 20 and 30 and a
    // new one of 25, the sum is 115; the 20 leaves and 95 fits.
    while (limit < size + mRecentBytes + mSmallBytes && !mSmallClosed.empty()) {
        moveFront(mSmallClosed, mSmallClosedMap, mSmallBytes, out);
    }
    // Reached with the segment empty: recent files leave no room. Nodes already moved to out stay
    // there, and the new file gets no node.
    if (limit < size + mRecentBytes + mSmallBytes) return false;
    SmoothLRUFileNode* node = makeNode(key, file, size);
    mSmallClosed.push_back(node);
    mSmallClosedMap[node->key] = node;
    mSmallBytes += size;
    checkBigFileToDel(out);
    setCurrentSizeRecentSmall();
    return true;
}

int64_t MDLDirLRUInfo::SLRU_PopSmallClosedFilesUntilBelowSize_l(int64_t limit, NodeList& out) {
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    int64_t popped = 0;
    // Recent bytes cannot be freed here, so the loop may end above the limit once no small closed
    // file is left.
    while (limit < mRecentBytes + mSmallBytes && !mSmallClosed.empty()) {
        popped += mSmallClosed.front()->size;
        moveFront(mSmallClosed, mSmallClosedMap, mSmallBytes, out);
    }
    setCurrentSizeRecentSmall();
    return popped;
}

int64_t MDLDirLRUInfo::SLRU_PopClosedFilesUntilBelowSize_l(int64_t limit, NodeList& out) {
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    int64_t popped = 0;
    while (limit < mRecentBytes + mSmallBytes + mBigBytes) {
        bool fromBig;
        if (mSmallClosed.empty() && mBigClosed.empty()) break;
        if (mSmallClosed.empty()) {
            fromBig = true;
        } else if (mBigClosed.empty()) {
            fromBig = false;
        } else {
            // The lower id is the older file. With a limit of 100, 50 recent, a small file of 40
            // with id 7 and a big one of 60 with id 4, the big one leaves and 90 remain.
            fromBig = mBigClosed.front()->id <= mSmallClosed.front()->id;
        }
        if (fromBig) {
            popped += mBigClosed.front()->size;
            moveFront(mBigClosed, mBigClosedMap, mBigBytes, out);
        } else {
            popped += mSmallClosed.front()->size;
            moveFront(mSmallClosed, mSmallClosedMap, mSmallBytes, out);
        }
    }
    setCurrentSizeRecentSmall();
    return popped;
}

MDLDirLRUInfo::SmoothLRUFileNode* MDLDirLRUInfo::SLRU_TryToGetFile_l(const char* key) {
    if (!key) return nullptr;
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    // The members are references, so the loop below changes the real segments.
    struct Segment {
        NodeList& list;
        NodeMap& map;
        int64_t& bytes;
    } segments[] = {{mUnlinked, mUnlinkedMap, mUnlinkedBytes},
                    {mSmallClosed, mSmallClosedMap, mSmallBytes},
                    {mBigClosed, mBigClosedMap, mBigBytes}};
    SmoothLRUFileNode* found = nullptr;
    for (Segment& segment : segments) {
        auto it = segment.map.find(key);
        if (it == segment.map.end()) continue;
        found = it->second;
        segment.map.erase(it);
        // Searches the list from its start, so the cost grows with the segment's length.
        segment.list.remove(found);
        segment.bytes -= found->size;
        break;
    }
    setCurrentSizeRecentSmall();
    return found;
}

int64_t MDLDirLRUInfo::SLRU_GetRecentAndClosedFileSize_l() {
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    // Unlinked files are left out of this total.
    const int64_t total = mRecentBytes + mSmallBytes + mBigBytes;
    currentSize.store(total, std::memory_order_release);
    return total;
}

int64_t MDLDirLRUInfo::SLRU_GetFileSizeByKey_l(const char* key) {
    if (!key) return -1;
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    // Only looks the size up; the node stays in its segment.
    for (const NodeMap* map : {&mUnlinkedMap, &mSmallClosedMap, &mBigClosedMap}) {
        auto it = map->find(key);
        if (it != map->end()) return it->second->size;
    }
    return -1;
}

void MDLDirLRUInfo::SLRU_SetRecentSize(int64_t size) {
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    // The segments do not change this number, so the caller must report it. currentSize is not
    // refreshed here.
    mRecentBytes = size;
}

void MDLDirLRUInfo::SLRU_AddRecentSize(int64_t delta) {
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    // A negative delta takes bytes away.
    mRecentBytes += delta;
}

int64_t MDLDirLRUInfo::SLRU_RecentSize() {
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    return mRecentBytes;
}

int64_t MDLDirLRUInfo::SLRU_SmallClosedSize() {
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    return mSmallBytes;
}

int64_t MDLDirLRUInfo::SLRU_BigClosedSize() {
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    return mBigBytes;
}

int64_t MDLDirLRUInfo::SLRU_UnlinkedSize() {
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    return mUnlinkedBytes;
}

int64_t MDLDirLRUInfo::SLRU_NextId() {
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    // The id the next node will get.
    return static_cast<int64_t>(mNextId);
}

std::vector<std::string> MDLDirLRUInfo::SLRU_Keys(int segment) {
    std::lock_guard<std::mutex> lock(mSegmentMutex);
    // 0 is unlinked, 1 is small closed, and any other number is big closed. Keys come out oldest
    // first, as copies that stay valid after the lock is released.
    const NodeList& list = segment == 0 ? mUnlinked : segment == 1 ? mSmallClosed : mBigClosed;
    std::vector<std::string> keys;
    for (const SmoothLRUFileNode* node : list) keys.push_back(node->key);
    return keys;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
