/*
 * Stands between a downloader and its task: callbacks from the downloader advance the write
 * position and are passed on to the task. Pushed bytes arrive through onData or through
 * reserveData and fillData, pulled ones through transferData, readBy and writeData, and these
 * paths meet in rangeEndTest, which retires finished contexts. A downloader must be obtained with
 * init before start, and bytes are taken only once a task is set. mMutex covers the running and
 * waiting state, mQueueMutex the context queue; where both are needed mMutex is locked first, and
 * the task is called with neither held.
 */
#include "loader/download/task/MDLDownloaderHolder.h"

#include <chrono>
#include <cstdarg>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/download/task/MDLDownloadTask.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
// A writer that waits for room asks the storage again after this long
// without a wake-up: a wake-up that never comes costs no more.
constexpr auto kRoomRecheck = std::chrono::milliseconds(100);
} // namespace

MDLDownloaderHolder::MDLDownloaderHolder(unsigned long long taskId, MDLDownloaderFactory* factory)
    : mTaskId(taskId), mFactory(factory ? factory : MDLDownloaderFactory::getInstance()) {
    MDLConfigCenter* c = MDLSingletonsHolder::getInstance()->getConfigCenter();
    // A ratio of 0 keeps the default of 20 percent, which onInfo uses for its two progress marks.
    if (c && c->speedRatio.get() != 0) mPercent = c->speedRatio.get();
}

MDLDownloaderHolder::~MDLDownloaderHolder() {
    // The same id that obtained the downloader selects the matching delete function.
    if (mDownloader) mFactory->givebackDownloader(mDownloaderId, mDownloader);
}

int MDLDownloaderHolder::init(int downloaderId, int cdnType) {
    mDownloader = mFactory->obtainDownloader(downloaderId, cdnType, mTaskId);
    mDownloaderId = downloaderId;
    return mDownloader ? 0 : -1;
}

void MDLDownloaderHolder::config(int key, const MDLValue& value) {
    if (key == 18) {
        if (mDownloader) {
            long long v = value.type() == MDLValue::kInt32 ? value.getI32() : value.getI64();
            mDownloader->config(18, v);
        }
        return;
    }
    // A later value for the same key replaces the earlier one and reaches the downloader at the
    // next start.
    mSettings[key] = value;
}

void MDLDownloaderHolder::configDownloader(const std::shared_ptr<MDLDownloadContext>& context) {
    if (!mDownloader) return;
    mDownloader->setListener(this);
    if (context) {
        const MDLDownloadContext& c = *context;
        mDownloader->config(1, static_cast<long long>(c.downloaderId));
        mDownloader->config(3, static_cast<long long>(c.int3));
        mDownloader->config(4, static_cast<long long>(c.openTimeout));
        mDownloader->config(5, static_cast<long long>(c.readTimeout));
        mDownloader->config(0, c.url);
        mDownloader->config(2, c.text2);
        mDownloader->config(6, c.headers);
        mDownloader->config(20, static_cast<long long>(c.dnsType));
        for (MDLObject* object : c.objects) {
            if (object) mDownloader->config(15, object);
        }
    }
    // These follow the context's values, so a kept setting with a key such as 4 is handed over
    // after the context's open timeout. Empty texts and values of other types are skipped.
    for (auto& entry : mSettings) {
        const MDLValue& v = entry.second;
        switch (v.type()) {
        case MDLValue::kText:
            if (v.getCStr()[0] != '\0') mDownloader->config(entry.first, v.getCStr());
            break;
        case MDLValue::kInt64: mDownloader->config(entry.first, v.getI64()); break;
        case MDLValue::kInt32: mDownloader->config(entry.first, static_cast<long long>(v.getI32())); break;
        default: break;
        }
    }
}

void MDLDownloaderHolder::setResponseValidator(int code, const std::string& value) {
    std::lock_guard<std::mutex> lock(mMutex);
    (code == 200 ? mResponseEtag : mResponseLastModified) = value;
}

void MDLDownloaderHolder::responseValidators(std::string& etag, std::string& lastModified) const {
    std::lock_guard<std::mutex> lock(mMutex);
    etag = mResponseEtag;
    lastModified = mResponseLastModified;
}

int MDLDownloaderHolder::start(long long session, std::shared_ptr<MDLDownloadContext> context) {
    mSession = session;
    if (!context || !mDownloader) return -1;
    {
        // The validators and the status belong to the previous answer and must be gone before the
        // new one arrives. Both flags must be true before the downloader starts, or the first
        // pushed bytes would be refused.
        std::lock_guard<std::mutex> lock(mMutex);
        mResponseEtag.clear();
        mResponseLastModified.clear();
        mResponseStatus = 0;
        mInWorking = true;
        mRunning = true;
    }
    const long long off = context->off;
    const long long size = context->size;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        // Only a range that finds the queue empty becomes current at once. Otherwise the write
        // position stays with the range in progress, and rangeEndTest moves it when that one is
        // done.
        if (mContexts.empty()) {
            mWritePos = off;
            mCurrent = context;
        }
        mDownloadPos = off;
        mContexts.push_back(context);
        mRangeStart = off;
        // The end is exclusive, so offset 100 with size 50 gives 150; 0 stands for a range without
        // a known end.
        mRangeEnd = size > 0 ? off + size : 0;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFirstMark = false;
        mSecondMark = false;
    }
    mOpenFailed = false;
    mReachedNoServer = false;
    // Comes after the queue and flags are set, because callbacks may run on downloader threads
    // before start returns.
    configDownloader(context);
    return mDownloader->start(off, size);
}

int MDLDownloaderHolder::stop() {
    if (!mDownloader) return -1;
    {
        // The flag is cleared before the downloader is told to stop, so that a pushing thread
        // waiting in onData or reserveData leaves its loop instead of staying blocked here.
        std::lock_guard<std::mutex> lock(mMutex);
        mRunning = false;
        if (mPushMode.load() == 1) mCond.notify_all();
    }
    return mDownloader->stop();
}

int MDLDownloaderHolder::pause() { return mDownloader ? mDownloader->pause() : -1; }
int MDLDownloaderHolder::resume() { return mDownloader ? mDownloader->resume() : -1; }
int MDLDownloaderHolder::prepare() { return mDownloader ? mDownloader->prepare() : 0; }
int MDLDownloaderHolder::isSeekable() { return mDownloader ? mDownloader->isSeekable() : 0; }
const char* MDLDownloaderHolder::queryString(int key) { return mDownloader ? mDownloader->queryString(key) : nullptr; }
int MDLDownloaderHolder::queryInt(int key) { return mDownloader ? mDownloader->queryInt(key) : -1; }

int MDLDownloaderHolder::seek(long long offset) {
    if (!mDownloader) return -1;
    mWritePos = offset;
    return mDownloader->seek(offset);
}

bool MDLDownloaderHolder::shouldReuse() {
    // The error is not cleared by start, so a holder that has failed once is not offered for reuse
    // again.
    if (!mDownloader || mError.load() != 0) return false;
    return mDownloader->shouldReuse() != 0;
}

// Ends the push loops as stop does, but leaves the downloader itself running; later progress
// reports are dropped in onInfo.
void MDLDownloaderHolder::eraseFromWorkingList() {
    std::lock_guard<std::mutex> lock(mMutex);
    mInWorking = false;
    if (mPushMode.load() == 1 && mWaiting) mCond.notify_all();
}

bool MDLDownloaderHolder::almostReach(long long offset) { return offset == mWritePos.load(); }

int MDLDownloaderHolder::transferData() {
    if (!mDownloader) return -1;
    // In push mode the bytes move on the downloader's own thread, so all that is needed here is to
    // count the room and wake that thread.
    if (mPushMode.load() == 1) {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mRoomMade;
        mCond.notify_all();
        return 0;
    }
    // Only a local copy goes to readBy; mWritePos itself advances in writeData as the task accepts
    // bytes.
    long long pos = mWritePos.load();
    int ret = mDownloader->readBy(this, pos);
    const int error = mError.load();
    if (error != 0 && mTask) {
        bool report = false;
        {
            std::lock_guard<std::mutex> lock(mQueueMutex);
            // An error is held back while downloaded bytes are still unread: with 500 downloaded
            // and 300 stored nothing is reported, and at 500 it is. Emptying the queue keeps the
            // next transferData from reporting it again.
            if (mContexts.size() == 1 && mWritePos.load() >= mDownloadPos.load()) {
                mContexts.clear();
                report = true;
            }
        }
        if (report) mTask->onError(this, error, mWritePos.load());
    }
    return ret;
}

void MDLDownloaderHolder::onData() {
    mPushMode = 0;
    if (mIgnoreData.load() || !mTask) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The task refused the last pulled write, so further notices are pointless until a new
        // read clears the flag in writeData.
        if (mWaiting) return;
    }
    mDataEventId = mTask->onData(this, mDataEventId.load());
}

// Returns only when the task took everything or the holder was stopped or erased. For 1000 bytes
// of which the task takes 600 and then none, the thread waits and later offers the other 400 at
// offset + 600; if stopped while waiting, it returns 600.
int MDLDownloaderHolder::onData(unsigned char* data, int size, long long offset) {
    mPushMode = 1;
    if (mIgnoreData.load() || !mTask || size <= 0) return 0;
    int taken = 0;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        long long at = offset;
        while (mInWorking && mRunning && taken < size) {
            mWaiting = false;
            // Remembered before the lock is released: room made during the write changes the
            // counter, so the wait below ends at once instead of missing that wake-up.
            const unsigned long long roomMade = mRoomMade;
            // transferData, wakeWriter and stop need mMutex, so it must not be held during a write
            // into the task.
            lock.unlock();
            int n = mTask->onData(this, data + taken, size - taken, at);
            lock.lock();
            if (n < 1) {
                if (!mInWorking || !mRunning) break;
                mWaiting = true;
                // Woken by transferData (room was made, perhaps already while
                // the write was refused), stop or eraseFromWorkingList; asks
                // again after a while in any case.
                mCond.wait_for(lock, kRoomRecheck, [&] { return mRoomMade != roomMade || !mInWorking || !mRunning; });
                continue;
            }
            taken += n;
            at += n;
        }
        mWaiting = false;
    }
    if (taken > 0) {
        // The position moves before the range test, because that test may set it to the start of
        // the next range. In the other order, 100 taken bytes would turn a next start of 5000 into
        // 5100.
        mWritePos += taken;
        rangeEndTest(offset + taken);
    }
    return taken;
}

// Uses the same counter and wait as onData, but stores nothing and so leaves the write position to
// fillData.
MDLWriteSpan MDLDownloaderHolder::reserveData(long long offset, int maxLen) {
    mPushMode = 1;
    if (mIgnoreData.load() || !mTask || maxLen <= 0) return MDLWriteSpan();
    std::unique_lock<std::mutex> lock(mMutex);
    while (mInWorking && mRunning) {
        mWaiting = false;
        const unsigned long long roomMade = mRoomMade;
        lock.unlock();
        MDLWriteSpan span = mTask->reserveData(this, offset, maxLen);
        lock.lock();
        // A span without data that does not ask for a wait is returned too; the downloader then
        // pushes through onData.
        if (span.data || !span.wait) return span;
        if (!mInWorking || !mRunning) break;
        mWaiting = true;
        mCond.wait_for(lock, kRoomRecheck, [&] { return mRoomMade != roomMade || !mInWorking || !mRunning; });
    }
    mWaiting = false;
    return MDLWriteSpan();
}

int MDLDownloaderHolder::fillData(const MDLWriteSpan& span, int len, long long offset) {
    if (!mTask || len <= 0 || mIgnoreData.load()) {
        // The reserved room is handed back with a length of 0 even when the bytes are dropped, so
        // the task is not left with an open reservation.
        if (mTask) mTask->fillData(this, span, 0);
        return 0;
    }
    const int taken = mTask->fillData(this, span, len);
    if (taken > 0) {
        mWritePos += taken;
        rangeEndTest(offset + taken);
    }
    return taken;
}

void MDLDownloaderHolder::wakeWriter() {
    if (mPushMode.load() != 1) return;
    std::lock_guard<std::mutex> lock(mMutex);
    ++mRoomMade;
    mCond.notify_all();
}

// Called from within readBy, so unlike the push path it does not wait: a refusal sets mWaiting,
// which silences onData, and returns to the downloader.
int MDLDownloaderHolder::writeData(unsigned char* data, int size, long long offset) {
    if (!mTask) return 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mWaiting = false;
    }
    int n = mTask->onData(this, data, size, offset);
    if (n < 1) {
        std::lock_guard<std::mutex> lock(mMutex);
        mWaiting = true;
        return n;
    }
    mWritePos += n;
    rangeEndTest(offset + n);
    return n;
}

// The offset is the position just past the last stored byte. A range at 100 with size 50 is
// complete at 150, or already at 120 if the server's file is 120 bytes long; a range without a
// size depends on the server size alone.
void MDLDownloaderHolder::rangeEndTest(long long offset) {
    bool readComplete = false;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (!mCurrent) return;
        const long long serverSize = mServerFileSize.load();
        const bool complete = (serverSize > 0 && offset >= serverSize) ||
                              (mCurrent->size > 0 && offset >= mCurrent->off + mCurrent->size);
        if (!complete) return;
        if (!mContexts.empty() && mContexts.front() == mCurrent) mContexts.pop_front();
        if (!mContexts.empty()) {
            // The next queued range takes over, and the write position jumps to its start.
            mCurrent = mContexts.front();
            mWritePos = mCurrent->off;
        } else {
            mCurrent.reset();
            readComplete = true;
        }
    }
    // Reported after the lock is released, since a task that answers by starting another range
    // needs mQueueMutex in start.
    if (readComplete && mTask) mTask->onReadComplete(this, mSession);
}

void MDLDownloaderHolder::onInfo(int code, int kind, ...) {
    MDLValue value;
    va_list ap;
    va_start(ap, kind);
    // The kind must match the type actually passed, because va_arg reads the argument by it; a
    // plain int sent with kind 1 is undefined behaviour.
    if (kind == 0) value = va_arg(ap, int);
    else if (kind == 1) value = va_arg(ap, long long);
    else value = va_arg(ap, const char*);
    va_end(ap);
    if (!mTask) return;
    // Only remembered here and not forwarded; the flag is meant to be read when the error that
    // follows is handled.
    if (code == kInfoReachedNoServer) {
        mReachedNoServer = true;
        return;
    }
    if (code == 79) {
        mTransferMode = value.getI32();
        mTask->onInfo(this, code, value);
        return;
    }
    if (code != 16) {
        mTask->onInfo(this, code, value);
        return;
    }
    const long long pos = value.type() == MDLValue::kInt64 ? value.getI64() : value.getI32();
    bool first = false;
    bool second = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Progress that arrives after the holder left the working list must not move the download
        // position.
        if (!mInWorking || mIgnoreData.load()) return;
        mDownloadPos = pos;
        std::shared_ptr<MDLDownloadContext> current;
        {
            std::lock_guard<std::mutex> queueLock(mQueueMutex);
            // The shared pointer is copied so that the context stays alive even if rangeEndTest
            // drops it meanwhile.
            current = mCurrent;
        }
        if (current && current->size > 0) {
            // With size 1000 from offset 0 and 20 percent, t is 200: the first mark is set once
            // the position exceeds 200, the second once fewer than 200 bytes remain, so past 800.
            // Each is set once per start.
            const double t = static_cast<double>(current->size) * mPercent / 100.0;
            const long long start = current->off;
            const long long end = start + current->size;
            if (static_cast<double>(pos - start) > t && pos < end && !mFirstMark) mFirstMark = first = true;
            if (t > static_cast<double>(end - pos) && start < pos && !mSecondMark) mSecondMark = second = true;
        }
    }
    // The marks go out after the locks are released and before the progress itself, the time first
    // and then the position.
    if (first) {
        mTask->onInfo(this, 55, MDLValue(static_cast<long long>(getCurrentTime())));
        mTask->onInfo(this, 57, MDLValue(pos));
    }
    if (second) {
        mTask->onInfo(this, 56, MDLValue(static_cast<long long>(getCurrentTime())));
        mTask->onInfo(this, 58, MDLValue(pos));
    }
    mTask->onInfo(this, 16, value);
}

void MDLDownloaderHolder::onError(int code, long long offset) {
    // A code of 0 would look like no error to shouldReuse and transferData, so -5 is stored in its
    // place.
    mError = code == 0 ? -5 : code;
    if (!mTask) return;
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        // Reported at once only if no further range is queued and the downloaded bytes are all
        // stored; otherwise transferData finds mError later.
        report = mContexts.size() < 2 && mWritePos.load() >= mDownloadPos.load();
    }
    if (report) mTask->onError(this, code, offset);
}

// The end of the transfer is separate from the end of storing: pulled bytes may still be unread
// now, and onReadComplete comes from rangeEndTest.
void MDLDownloaderHolder::onDownloadEnd() {
    if (mTask) mTask->onDownloadComplete(this);
}

void MDLDownloaderHolder::onStopped() {
    if (mTask) mTask->onStopped(this);
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
