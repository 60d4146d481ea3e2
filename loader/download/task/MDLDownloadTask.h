#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "loader/core/MDLTask.h"
#include "loader/core/MDLValue.h"
#include "loader/download/task/MDLTaskState.h"
#include "loader/storage/holder/MDLRingBuffer.h"
#include "loader/storage/holder/MDLStorageHolder.h"

// The loader's per-resource actor: one task serves one request of the loader
// core (a play read, a preload or a download of a resource). It owns the
// storage holder that caches the resource's bytes, asks its strategies for
// the next range, runs downloads through downloader holders, passes the bytes
// through its data filters into the storage and serves reads from it.
//
// Every piece of work runs on the task's own event queue: the public
// operations check and switch the state under mStateMutex and post; holder,
// storage and strategy callbacks post too. Reads run on the caller's thread
// and never block. Listener calls are made under mListenerMutex.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLBaseNetworkState;
class MDLBaseTaskState;
class MDLDataFilterHolder;
class MDLDownloaderHolder;
class MDLSpeedTest;
class MDLStrategyHolder;
class MDLTaskFactory;
class MDLTaskLog;
class MDLTaskLogHolder;
class MDLTimedEventQueue;
struct MDLDownloadContext;

class MDLDownloadTask : public MDLTask,
                        public MDLEventHandler,
                        public MDLStorageListener,
                        public MDLDataWriter {
public:
    // Error codes of the download side.
    enum Error : int {
        kErrStart = -5,
        kErrConfig = -10002,
        kErrFileKey = -10003,
        kErrState = -10004,
        kErrContext = -10005,
        kErrShortWrite = -10006,
        kErrNoDownloader = -10007,
        kErrFileSizeChanged = -10008,
        kErrPreloadTimeout = -10010,
        kErrContent = -31000,
        kErrStorage = -50001,
    };

    // Null factory: the task factory of the singletons holder (when it is one).
    explicit MDLDownloadTask(unsigned long long taskId, MDLTaskFactory* factory = nullptr);
    ~MDLDownloadTask() override;
    MDLDownloadTask(const MDLDownloadTask&) = delete;
    MDLDownloadTask& operator=(const MDLDownloadTask&) = delete;

    // MDLTask
    void setListener(MDLListener* listener) override;
    void setTaskEventListener(MDLTaskEventListener* listener) override;
    int open(int async) override;
    int read(unsigned char* buf, int size, long long offset) override;
    int seek(long long offset, int whence, long long& stamp) override;
    int close() override;
    int init(const std::string& fileKey, std::shared_ptr<MDLTaskConfig> config,
             std::shared_ptr<MDLStrategyConfig> strategyConfig) override;
    int reset(int async) override;
    int query(int key, MDLValue& out) override;
    int pause() override;
    int resume() override;

    // MDLEventHandler
    int postEvent(int what, const MDLValue& value) override;
    int postEventDelay(int what, int delayMs, const MDLValue& value) override;
    int postEventDelayIfNotExist(int eventId, int what, int delayMs, const MDLValue& value) override;
    int postEvent(EventFn fn, void* user, const MDLValue& value) override;
    int postEventDelay(int delayMs, EventFn fn, void* user, const MDLValue& value) override;
    int sendEvent(int what, const MDLValue& value) override;
    int eraseEvent(int eventId) override;

    // MDLStorageListener
    void bufferUpdate(long long kb, long long bytes, long long writeOff) override;
    void bufferExhausted() override;
    void cacheError(int kind, long long code, long long offset) override;

    // MDLDataWriter: the end of the data-filter chain.
    int writeData(unsigned char* data, int size, long long offset) override;

    // Downloader holder callbacks (downloader threads).
    int onData(MDLDownloaderHolder* holder, int eventId);
    int onData(MDLDownloaderHolder* holder, unsigned char* data, int size, long long offset);
    // Bytes received in place: room in the storage for the bytes at
    // `offset` (none while data filters are set: they see every byte
    // through writeData), and the bytes received into it (taken, 0 when the
    // room was withdrawn), which count as written as with writeData; the
    // task's queue then stores them in the cache file.
    MDLWriteSpan reserveData(MDLDownloaderHolder* holder, long long offset, int maxLen);
    int fillData(MDLDownloaderHolder* holder, const MDLWriteSpan& span, int len);
    void onInfo(MDLDownloaderHolder* holder, int code, const MDLValue& value);
    void onError(MDLDownloaderHolder* holder, int code, long long offset);
    void onReadComplete(MDLDownloaderHolder* holder, long long session);
    void onDownloadComplete(MDLDownloaderHolder* holder);
    void onStopped(MDLDownloaderHolder* holder);

    unsigned long long taskId() const { return mTaskId; }
    const std::string& fileKey() const { return mFileKey; }
    std::shared_ptr<MDLTaskConfig> taskConfig() const { return mConfig; }
    // The task log of the current open or seek.
    std::shared_ptr<MDLTaskLog> taskLog() const { return std::atomic_load(&mLog); }
    int state() const { return mState.load(); }
    // Returns once the work queued on the task so far has run, or at once
    // when its queue has ended (the reset has released its storage).
    void waitQueued();
    // For a loader stop while a user still holds the task: its close work
    // runs (when it was open), its downloads end and its storage is given
    // back, so that storage may close next. The task then counts as closed:
    // reads, seeks and closes are refused (-1), and its give-back resets and
    // frees it as usual. Returns once that work has run.
    void releaseStorage();

    // Test seam: the preload timer's delay in ms (default: from configuration key 2).
    void setPreloadTimeoutMsForTesting(int ms) { mPreloadTimeoutOverrideMs = ms; }

private:
    using HolderPtr = std::shared_ptr<MDLDownloaderHolder>;
    using HolderList = std::list<HolderPtr>;

    // Queues work carrying the stamp current at posting time.
    int post(int (MDLDownloadTask::*fn)(const MDLValue&, long long), const MDLValue& value, int delayMs = 0);
    int runEvent(int what, const MDLValue& value, long long stamp);

    // Task work (queue thread).
    void buildTask(const std::string& fileKey, std::shared_ptr<MDLStrategyConfig> strategyConfig);
    void doOpen();
    void doSeek(long long offset, long long stamp);
    void doClose();
    void doReset();
    // Ends the downloads, drops strategies and filters and gives the storage back.
    void endDownloadsAndStorage();
    void doPause();
    void doResume();
    void doComplete(long long stamp);
    void doUseCacheComplete(MDLMessage& message, long long stamp);
    void doFatal(int code);
    // Keeps the words of a failure for query 14.
    void noteFailure(int code);
    void doCacheError(int kind, long long code, long long offset);
    void firstOpen(bool needDownload);
    void checkResourceEndOffset();
    // True when [off, end) is cached; size receives the cached bytes from off.
    bool cacheTest(long long& cachedSize);
    void reopenNotify();

    // Downloads and sessions (queue thread).
    int checkDownload(bool first);
    int startDownload(const std::shared_ptr<MDLDownloadContext>& context, long long session);
    HolderPtr obtainHolder(const MDLDownloadContext& context);
    void configHolder(MDLDownloaderHolder& holder);
    void stopHolder(const HolderPtr& holder, bool reuse);
    void stopAllWorking(bool endSpeedSample);
    void sessionDownloadEnd(long long session);
    void sessionReadEnd(long long session);
    void completedSessionTest(long long session, bool fromDownloadEnd);
    void reportSessionEnd(MDLDownloaderHolder& holder);
    void handleSessionError(long long session, int code, long long offset, bool openFailed,
                            bool reachedNoServer = false);
    // A download that ended cleanly with every received byte stored, short of
    // its range's end (or of the resource's end for an open range).
    bool endedShort(const MDLDownloaderHolder& holder);
    long long eventStamp() const;
    // Ends such a download; a new one goes on from where it ended.
    void continueAfterShortDownload(const HolderPtr& holder, long long session);
    void handleInfo(MDLDownloaderHolder* holder, long long session, int code, const MDLValue& value);
    bool fileSizeTest(MDLDownloaderHolder* holder, long long session, long long size);
    // False when the answer shows that the server holds another resource
    // than the cached one: the cached one is then dropped and the task fails.
    bool validatorTest(MDLDownloaderHolder* holder, long long session, long long size);
    void failChangedResource();
    // The server holds another resource than the cached one, which is
    // dropped. A reader that took no cached byte of it meanwhile goes on
    // with the new one from where it reads; otherwise the task fails.
    void changedResource(MDLDownloaderHolder* holder, long long session);
    void restartOnNewResource(long long session);
    // Adds an If-Range with the cached resource's validator to a range that
    // resumes it; true when one was added.
    bool addIfRange(MDLDownloadContext& context);
    bool contentCheck();
    void progressWork(bool direct);
    // Task state, log, progress and notification 1 for bytes written.
    void written(long long offset, int n);
    // Stores the bytes received in place in the cache file.
    void commitWork();
    void transferAll();
    int runningCount() const;
    HolderPtr workingBySession(long long session) const;
    void startPreloadTimer();
    void erasePreloadTimer();
    // Failed downloads of one open (or seek) are retried after a growing
    // pause, and a few of them in a row end the task.
    void retryAfterFailure(int code, long long delivered, bool reachedNoServer = false);
    void cancelRetry();
    // Whether every byte of the task's range of the resource is cached.
    bool wholeResourceCached();

    // Strategy events and notifications.
    void strategyEvent(int id, const MDLMessage& message);
    MDLMessage configMessage() const;
    MDLMessage closeMessage();
    void notify(int code, const MDLValue& value);
    void notifyFatal(int code);
    void taskEvent(int event);
    bool speedTestNotified() const;
    bool tracksReadPos() const;
    long long currentStamp() const { return mStamp.load(); }

    const unsigned long long mTaskId;
    std::mutex mStateMutex;
    std::mutex mReadMutex; // held by a read while it is in the storage; taken before mStateMutex
    std::mutex mListenerMutex;
    std::atomic<int> mState{0};
    HolderList mWorking;
    HolderList mReusable;
    HolderList mStopping;
    MDLBaseTaskState* mTaskState = nullptr;
    MDLBaseNetworkState* mNetState = nullptr;
    MDLStorageHolder* mStorageState = nullptr;
    MDLTimedEventQueue* mQueue = nullptr;
    MDLStrategyHolder* mStrategies = nullptr;
    MDLStorageHolder* mStorage = nullptr;
    MDLDataFilterHolder* mFilters = nullptr;
    MDLListener* mListener = nullptr;
    std::atomic<long long> mStamp{0};
    MDLTaskLogHolder* mLogHolder = nullptr;
    std::shared_ptr<MDLTaskLog> mLog;
    std::atomic<bool> mSeeking{false};
    std::string mContentType;
    std::atomic<MDLTaskEventListener*> mEventListener{nullptr};
    std::shared_ptr<MDLTaskConfig> mConfig;
    long long mReadPos = -1;
    long long mProgressTime = 0;
    long long mProgressPos = -1;
    int mStartedCount = 0;
    int mNoDataCount = 0;
    std::atomic<int> mProgressEventId{-1};
    std::atomic<int> mUnblockEventId{-1};
    std::atomic<bool> mRangeNone{false};
    std::thread::id mQueueThread;
    std::atomic<int> mWriteEventId{-1};
    std::atomic<bool> mCommitPosted{false};
    std::atomic<bool> mCacheFailureTraced{false}; // said once per task
    std::shared_ptr<MDLSpeedTest> mSpeedTest;
    std::atomic<bool> mFatal{false};
    // The resource is partly cached and no answer of its server has shown
    // yet that the cached bytes are of the resource it holds: reads wait.
    std::atomic<bool> mCacheUnconfirmed{false};
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mExhaustPosted{false};
    // Bytes the downloaders delivered and the storage took (query 12). Each
    // piece is counted before the storage makes it readable or writes it to
    // the cache file, so that whoever sees the bytes finds them counted (a
    // reader's close reports them); a piece the storage refuses is taken off
    // again.
    std::atomic<long long> mNetworkBytes{0};
    int mPreloadTimedOut = 0;
    int mPreloadTimerId = -1;
    int mContentChecked = 0;
    std::atomic<int> mTransferMode{1};
    int mPreloadHeader = 0;
    int mClosedPolicy = 0;

    std::string mFileKey;
    MDLTaskFactory* mFactory;
    std::atomic<int> mLastFatal{0};
    // For the words of a fatal error: the last HTTP status and certificate
    // check result the downloads met, and the words (query 14).
    std::atomic<int> mLastHttpStatus{0};
    std::atomic<int> mLastVerifyResult{0};
    std::mutex mCauseMutex;
    std::string mFailureCause; // the last failure's, fatal or retried
    std::atomic<long long> mServerFileSize{-1};
    int mPreloadTimeoutOverrideMs = -1;
    int mRangeNoneCount = 0;
    int mRangeResumeCount = 0;
    int mFailedDownloads = 0; // in a row, since the open, a seek or a download that delivered kProgressBytes
    bool mServerAnswered = false; // a server answered a request of this task (any status)
    int mNoServerInARow = 0;      // opens in a row that reached no server, before any answer
    int mRetryEventId = -1;   // the pending retry; no download starts before it
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
