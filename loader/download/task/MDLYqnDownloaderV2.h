#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "loader/core/MDLValue.h"
#include "loader/download/task/MDLDownloader.h"
#include "network/libyqn/libnetwork/YQNHttpParser.h"

// The built-in downloader (registry id 0): fetches one byte range of an HTTP
// or HTTPS URL through the transport's HTTP client on a queue of its own and
// pushes every chunk to its listener. Every listener call is made under
// mMutex; all open, read, pause, resume and stop work runs on mQueue.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLTimedEventQueue;

class MDLYqnDownloaderV2 : public MDLDownloader,
                           public mediakit::yqn::YQNHttpParserNotifyer,
                           public mediakit::yqn::YQNHttpParserHelper {
public:
    enum State : int { kIdle = 0, kReading = 2, kPaused = 3, kFinished = 4, kStopped = 5 };

    explicit MDLYqnDownloaderV2(unsigned long long taskId);
    ~MDLYqnDownloaderV2() override;

    static MDLDownloader* Create(unsigned long long taskId);
    static void Delete(MDLDownloader* downloader);

    int config(int key, const char* text) override;
    int config(int key, long long value) override;
    int config(int, MDLObject*) override { return 0; }
    int setListener(MDLDownloaderListener* listener) override;
    const char* queryString(int key) override;
    int queryInt(int) override { return 0; }
    int prepare() override { return 0; }
    int start(long long offset, long long size) override;
    int stop() override;
    int pause() override;
    int resume() override;
    int seek(long long) override { return -1; }
    int readBy(MDLDataWriter*, long long&) override { return 0; }
    int isSeekable() override { return 0; }
    int shouldReuse() override { return 0; }

    void onResponseHeader(const char* name, const char* value) override;
    void notify(mediakit::yqn::YQNHttpParserNotifyKey key, int64_t value, const char* text, int64_t extra) override;
    char* getStringValue(mediakit::yqn::YQNHttpParserHelperKey key, int64_t value, const char* text) override;

    static int interruptCb(void* opaque);
    static void onNetInfoCallBack(void* opaque, int code, long long value, const char* text);
    int onNetInfo(int code, long long value, const char* text);
    // The loader error of a failed open.
    int openError(int r) const;
    // Whether the failed open (its transport error r) reached no server.
    bool reachedNoServer(int r) const;
    bool interrupted() const { return mStopRequested.load() || mState.load() == kStopped; }
    int state() const { return mState.load(); }

private:
    void initIoContext();
    AVDictionary* generateOptions();
    void httpOpen();
    void httpRead();
    void doAfterStop();
    void queueRead(int delayMs);
    // The bytes to ask for next: what is left of `capacity` after `filled`,
    // within the range.
    int readSize(bool chunked, int filled, int capacity) const;
    void info(int code, int value);
    void info64(int code, long long value);
    void infoText(int code, const char* text);
    int checkGetCustomHttpHeader(const char* url, const char* header);

    const unsigned long long mTaskId;
    MDLDownloadContext mContext;
    MDLTimedEventQueue* mQueue = nullptr;
    mediakit::yqn::YQNHttpContext* mHttp = nullptr;
    MDLDownloaderListener* mListener = nullptr;
    AVNetIOInterruptCB mInterrupt;
    std::recursive_mutex mMutex;
    std::atomic<int> mState{kIdle};
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mStopRequested{false};
    // Reads of at most 32 KiB each; reads whose bytes were already waiting
    // fill it further and go to the listener as one block.
    std::unique_ptr<unsigned char[]> mBuffer;
    long long mTotal = 0;
    long long mPosition = 0;
    std::string mConnText;
    long long mConnectStart = 0, mConnectEnd = 0, mRequestSent = 0;
    // The current open's name lookup began, ended.
    std::atomic<bool> mDnsStarted{false}, mDnsEnded{false};
    long long mReadStart = 0;
    bool mOpened = false;
    bool mNetPointLog = false;
    bool mDynRecvBuf = false;
    int mRecvBufSize = 0;
    long long mRateStart = 0;
    bool mFirstBytes = true;
    bool mClosed = false; // httpParserClose ran (on the queue thread)
    MDLDownloaderHelper mHelper;
};

// The transport's callbacks: they find the owning downloader through the
// handle's interrupt record.
void mdlNetErrCallBack(YQNURLContext* handle, int code, int64_t value, const char* text);
void mdlErrorInfoCallBack(uint64_t handle, int code, int64_t value, const char* text, int64_t extra1, int64_t extra2);

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
