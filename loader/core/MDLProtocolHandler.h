#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/ZVExport.h"
#include "core/zvm/MDLProtocolTable.h"
#include "loader/core/MDLTask.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLProtocolLog;
class MDLTaskConfig;
class MDLTimedEventQueue;

// The record key 1006 points at: the task's download information goes to
// callback(userData, 0, text).
struct MDLInfoCallbackRecord {
    int32_t version;
    void* userData;
    void (*callback)(void* userData, int code, const char* text);
};

// 1 -> 0 ("cache"), 2 -> 1 ("cache_net"), anything else -100.
int convertToReadSource(int value);

// One reader of an mdl:// URL: the player's reader thread opens, reads, seeks
// and closes it; its download task notifies it on the task's threads.
//
// stateMutex/stateCond guard the open and read state between them,
// seekMutex/seekCond the pending seek. Neither is held while the task is
// called back into, except the task's own read and seek calls.
class MDLProtocolHandler : public MDLListener {
public:
    MDLProtocolHandler(const char* url, ZVMdlContextInfo* context);
    ~MDLProtocolHandler() override;
    MDLProtocolHandler(const MDLProtocolHandler&) = delete;
    MDLProtocolHandler& operator=(const MDLProtocolHandler&) = delete;

    int open(int flags);
    // Bytes read; AVERROR(EAGAIN) when none came within 500 ms; the task's
    // error or AVERROR_EOF; AVERROR(ETIMEDOUT) once the reader has waited
    // four read timeouts (the request's rwTimeout, else 5 s) without a byte.
    int read(uint8_t* buffer, int size);
    int64_t seek(int64_t pos, int whence);
    int close();
    void setInterrupt(MDLInterruptCB cb);
    void setInt64Value(int key, int64_t value);
    void setStringValue(int, const char*) {}
    // 100: the download progress; 101, 102: 1; 103: the bytes the network
    // has brought for this reader since it opened; other keys: -1.
    int64_t getInt64Value(int key);
    // A malloc'd text for kMDLKeyFailureCause; null for other keys or none.
    char* getStringValue(int key);
    void notify(int what, int code, const MDLValue& value) override;

    bool validContext() const;
    int checkInterrupt() const;
    uint64_t id() const { return mId; }
    // The monotonic clock (ms) that times a read's wait for data; empty: the
    // steady clock. Set before the reads.
    void setReadClock(std::function<int64_t()> clock) { mReadClock = std::move(clock); }

private:
    void buildReplyHeaders();
    int failOpen(int code);
    int64_t readClockMs() const;
    // Counts a read (begun at readStart on the read clock) that got nothing;
    // true once the reader has waited too long without a byte.
    bool starvedTooLong(int64_t readStart);

    const uint64_t mId;
    std::mutex mStateMutex;
    std::condition_variable mStateCond;
    int32_t mError = 0;
    int32_t mWaitingOpen = 1;
    std::atomic<bool> mWaitingData{false};
    // Reads sleeping on stateCond for data (changed under stateMutex).
    std::atomic<int> mDataWaiters{0};
    MDLTask* mTask = nullptr;
    ZVMdlContextInfo* const mContext;
    int64_t mReadPos = -1;
    std::atomic<int64_t> mFileSize{-2};
    MDLInterruptCB mInterrupt;
    const std::string mUrl;
    bool mSeeking = false;
    long long mSeekId = 0;
    std::mutex mSeekMutex;
    std::condition_variable mSeekCond;
    std::shared_ptr<MDLTaskConfig> mConfig;
    // The end of the range this reader serves, capped at the file size once
    // known. A copy: the task reads its configuration on its own threads.
    int64_t mEndOff = 0;
    // The request's end as opened: the caller reuses its request record for
    // the next handler while this one's task still reports completion.
    std::atomic<int64_t> mRequestEndOff{0};
    std::shared_ptr<MDLProtocolLog> mProtocolLog;
    bool mOpened = false;
    std::atomic<int64_t> mLastDataTime{0};
    int32_t mReadSource = -100;
    std::atomic<int64_t> mProgress{-1};
    // The task's network byte count when this reader opened it: a task
    // taken over from another reader brings the bytes it had received.
    int64_t mNetworkBytesBase = 0;
    int32_t mNoWaitData = 1;
    std::atomic<int32_t> mTaskFlags{1};
    int32_t mComplete = 0;
    int32_t mEnded = 0;
    int32_t mCacheTaskFlag = 0;
    int32_t mOpenNoWait = 0;
    int32_t mReportTaskType = 0;
    int32_t mCloseScEnabled = 0;
    bool mNotifyEngineFlag = false;
    bool mInfoCallbackSet = false;
    MDLInfoCallbackRecord mInfoCallback{1, nullptr, nullptr};
    std::function<int64_t()> mReadClock;
    // The reader's wait for bytes (read clock): since when its reads come
    // back empty, and the start of the last such read. Reset by a byte, a
    // seek or an open.
    bool mStarved = false;
    int64_t mStarvedSince = 0;
    int64_t mLastEmptyRead = 0;
    // The request's read timeout (seconds; 0 or less: the default).
    int32_t mRwTimeoutSec = 0;
};

// The process-wide keeper of released handlers: each release queues one and
// destroys the oldest, on the loader manager's event queue when one is set.
class MDLProtocolManager {
public:
    static MDLProtocolManager* getInstance();
    // Destroys the instance and every queued handler.
    static void releaseInstanse();

    virtual ~MDLProtocolManager();

    MDLProtocolHandler* obtainHandler(const char* url, ZVMdlContextInfo* context);
    void giveBackHandler(MDLProtocolHandler* handler);
    void pushBack(MDLProtocolHandler* handler);
    MDLProtocolHandler* popFront();
    void doReleaseOneHandler();
    void clear();
    // The queue that destroys released handlers; null destroys them at once.
    void setHandler(MDLTimedEventQueue* queue);
    MDLTimedEventQueue* getHandler() const { return mQueue.load(std::memory_order_acquire); }
    static MDLProtocolTable* getProtocolHandler();
    size_t queuedForTesting();

private:
    MDLProtocolManager() = default;

    std::atomic<MDLTimedEventQueue*> mQueue{nullptr};
    std::mutex mMutex;
    std::list<MDLProtocolHandler*> mHandlers;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com

// The reader functions of the loader protocol table.
extern "C" {
ZV_EXPORT void* mdl_createHandle(const char* url, com::xq::zvm::mdlv2::ZVMdlContextInfo* context);
ZV_EXPORT void mdl_setInterrupt(void* handle, com::xq::zvm::mdlv2::MDLInterruptCB cb);
ZV_EXPORT int mdl_open(void* handle, int flags);
ZV_EXPORT int mdl_read(void* handle, unsigned char* buffer, int size);
ZV_EXPORT int64_t mdl_seek(void* handle, int64_t pos, int whence);
ZV_EXPORT int mdl_close(void* handle);
ZV_EXPORT void mdl_releaseHandle(void* handle);
ZV_EXPORT void mdl_setInt64Value(void* handle, int key, int64_t value);
ZV_EXPORT void mdl_setStringValue(void* handle, int key, const char* value);
ZV_EXPORT int64_t mdl_getInt64Value(void* handle, int key);
ZV_EXPORT char* mdl_getStringValue(void* handle, int key);
ZV_EXPORT com::xq::zvm::mdlv2::MDLProtocolTable* mdl_getProtocolHandle(void);
}
