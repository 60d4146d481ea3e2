#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <string>
#include <memory>
#include <mutex>

#include "loader/core/MDLValue.h"
#include "loader/download/task/MDLDownloader.h"

// One downloader working for one download task: obtained from the registry,
// configured and started for a download context under a session number. A
// pushing downloader's bytes are written into the task on the downloader's
// thread, which waits here while the task's storage is full (woken when the
// task made room, and asking the storage again every 100 ms regardless); a
// pulled downloader is read when the task asks (transferData).

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLDownloadTask;
class MDLDownloaderFactory;

class MDLDownloaderHolder : public MDLDownloaderListener, public MDLDataWriter {
public:
    // Null factory: the process-wide registry.
    explicit MDLDownloaderHolder(unsigned long long taskId, MDLDownloaderFactory* factory = nullptr);
    // Gives the downloader back to the registry (which ends its work).
    ~MDLDownloaderHolder() override;
    MDLDownloaderHolder(const MDLDownloaderHolder&) = delete;
    MDLDownloaderHolder& operator=(const MDLDownloaderHolder&) = delete;

    // MDLDownloaderListener (downloader threads).
    void onData() override;
    int onData(unsigned char* data, int size, long long offset) override;
    void onInfo(int code, int kind, ...) override;
    void onError(int code, long long offset) override;
    void onDownloadEnd() override;
    void onStopped() override;
    // Waits like onData while the storage has no room now.
    MDLWriteSpan reserveData(long long offset, int maxLen) override;
    int fillData(const MDLWriteSpan& span, int len, long long offset) override;

    // Pulled bytes arriving through the downloader's readBy.
    int writeData(unsigned char* data, int size, long long offset) override;
    virtual const char* queryString(int key);
    virtual int queryInt(int key);
    virtual int prepare();
    // The downloader's start result; -1 without context or downloader.
    virtual int start(long long session, std::shared_ptr<MDLDownloadContext> context);
    virtual int stop();
    virtual int pause();
    virtual int resume();
    virtual int seek(long long offset);
    // Wakes a blocked pushing writer, or reads pulled data.
    virtual int transferData();
    virtual int isSeekable();
    virtual bool shouldReuse();

    void setMainTaskPtr(MDLDownloadTask* task) { mTask = task; }
    // 0, or -1 when the registry made no downloader.
    int init(int downloaderId, int cdnType);
    // Key 18 goes to the downloader at once; the others wait for configDownloader.
    void config(int key, const MDLValue& value);
    void configDownloader(const std::shared_ptr<MDLDownloadContext>& context);
    void eraseFromWorkingList();
    // Wakes a pushing writer that waits for room (the task stored bytes).
    void wakeWriter();
    bool almostReach(long long offset);

    // Marks kept by the task (its queue thread).
    bool mEndReported = false;
    bool mStopped = false;
    bool mDownloadEnded = false;
    bool mReadComplete = false;
    std::atomic<bool> mOpenFailed{false};
    std::atomic<bool> mReachedNoServer{false}; // its open reached no server (kInfoReachedNoServer)

    int downloaderId() const { return mDownloaderId; }
    long long session() const { return mSession; }
    long long rangeStart() const { return mRangeStart; }
    long long rangeEnd() const { return mRangeEnd; }
    long long downloadPos() const { return mDownloadPos.load(); }
    // Where the next received byte is stored.
    long long writePos() const { return mWritePos.load(); }
    bool ignoresData() const { return mIgnoreData.load(); }
    int transferMode() const { return mTransferMode.load(); }
    void setIgnoreData(bool ignore) { mIgnoreData = ignore; }
    void setServerFileSize(long long size) { mServerFileSize = size; }
    // What the current answer says of its resource, for the task's test
    // that the cached bytes are of the same resource.
    void setIfRangeSent(bool sent) { mIfRangeSent = sent; }
    bool ifRangeSent() const { return mIfRangeSent.load(); }
    void setResponseStatus(int status) { mResponseStatus = status; }
    int responseStatus() const { return mResponseStatus.load(); }
    // code 200: the ETag, 201: the Last-Modified.
    void setResponseValidator(int code, const std::string& value);
    void responseValidators(std::string& etag, std::string& lastModified) const;

private:
    // Drops a completed context; the last one tells the task that the range was read.
    void rangeEndTest(long long offset);

    MDLDownloadTask* mTask = nullptr;
    const unsigned long long mTaskId;
    MDLDownloaderFactory* mFactory;
    int mDownloaderId = -2;
    std::atomic<int> mDataEventId{-1};
    std::atomic<int> mError{0};
    bool mRunning = false;
    std::atomic<int> mPushMode{-1};
    bool mInWorking = false;
    int mPercent = 20;
    bool mWaiting = false;
    // Counts the task's "room was made" calls, so that one that comes while
    // the pushing thread is between a refused write and its wait is not lost.
    unsigned long long mRoomMade = 0;
    std::atomic<bool> mIgnoreData{false};
    std::atomic<int> mTransferMode{1};
    mutable std::mutex mMutex;
    std::condition_variable mCond;
    std::atomic<long long> mWritePos{-1};
    std::atomic<long long> mServerFileSize{-1};
    std::atomic<bool> mIfRangeSent{false};
    std::atomic<int> mResponseStatus{0};
    std::string mResponseEtag;         // under mMutex
    std::string mResponseLastModified; // under mMutex
    std::atomic<long long> mDownloadPos{-1};
    long long mRangeStart = -1;
    long long mRangeEnd = -1;
    long long mSession = -1;
    MDLDownloader* mDownloader = nullptr;
    std::mutex mQueueMutex;
    std::list<std::shared_ptr<MDLDownloadContext>> mContexts;
    std::shared_ptr<MDLDownloadContext> mCurrent;
    std::map<int, MDLValue> mSettings;
    bool mFirstMark = false;
    bool mSecondMark = false;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
