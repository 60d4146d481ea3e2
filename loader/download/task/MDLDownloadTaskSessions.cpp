// The download task's downloads: download checks, starting and stopping
// downloader holders, the data path into storage, session ends and the
// information downloaders report.

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTaskLog.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLUtils.h"
#include "loader/download/net/MDLSpeedTest.h"
#include "loader/download/strategy/MDLStrategy.h"
#include "loader/download/task/MDLBaseTaskState.h"
#include "loader/download/task/MDLDataFilter.h"
#include "loader/download/task/MDLDownloadTask.h"
#include "loader/download/task/MDLDownloaderHolder.h"

// Plans and runs the network downloads that fill a task's storage. checkDownload asks the
// strategies for a range and startDownload hands it to a holder, whose callbacks bring back data,
// response facts, errors and ends. Those callbacks record what must be known at once and post the
// rest to mQueue, where the holder is looked up again by its session number. A holder moves from
// mWorking to mStopping or mReusable, and the end of one download leads to the next check.
// Response status and validators must be reported before the file size, because the size report
// triggers the comparison with the cached resource.
#define TASK_TRACE(fmt, ...) mdl_tracer_v2(this, "avmdl", "task", "[task-%llu] " fmt, mTaskId, ##__VA_ARGS__)

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

MDLConfigCenter* center() { return MDLSingletonsHolder::getInstance()->getConfigCenter(); }

// Retries of a failing resource: the first after 100 ms, each later one
// after twice the pause before, at most 2 s; the task ends at the seventh
// failed download in a row. A failed download that still delivered at least
// kProgressBytes of its range made progress and starts the count again; one
// that delivered less (a server cutting every answer after a few bytes) adds
// up to the end like one that delivered nothing.
constexpr int kRetryFirstDelayMs = 100;
constexpr int kRetryMaxDelayMs = 2000;
constexpr int kMaxFailedDownloads = 6;
constexpr long long kProgressBytes = 64 * 1024;

// The raw setting, or 0 without a config center. Callers read it differently: runningCount relaxes
// its count at exactly 1, while stopHolder and completedSessionTest act on any value but 0.
int dlReuse() {
    MDLConfigCenter* c = center();
    return c ? c->tmp_dl_reuse.get() : 0;
}

// A value of another type reads as -1, so a caller sees it as a negative number and not as 0.
long long toI64(const MDLValue& v) {
    switch (v.type()) {
    case MDLValue::kInt32: return v.getI32();
    case MDLValue::kInt64: return v.getI64();
    case MDLValue::kUInt64: return static_cast<long long>(v.getI64());
    default: return -1;
    }
}

// A linear search by ==. For holder pointers this means the same object, so a holder that is added
// twice still has one entry to remove.
template <typename List>
void addOnce(List& list, const typename List::value_type& item) {
    for (auto& existing : list)
        if (existing == item) return;
    list.push_back(item);
}

} // namespace

// ---------------------------------------------------------------- download check

int MDLDownloadTask::runningCount() const {
    // Unless the setting is 1, a holder counts as running for as long as it is listed, even when
    // its download has ended and just the reading is left.
    if (dlReuse() != 1) return static_cast<int>(mWorking.size());
    int n = 0;
    for (auto& h : mWorking) {
        // An ended download stops counting once it is read to the end, or earlier if its holder
        // can be reused. That lets the next range start while the reader is still behind.
        if (!h->mDownloadEnded || (!h->mReadComplete && !h->shouldReuse())) ++n;
    }
    return n;
}

// Queued events carry a session number and come here for the holder, because it may have left
// mWorking before they run. Null then means the event is stale.
MDLDownloadTask::HolderPtr MDLDownloadTask::workingBySession(long long session) const {
    for (auto& h : mWorking)
        if (h->session() == session) return h;
    return nullptr;
}

// Starts the next download if one is due. Returns -1 when the task may not start one or the start
// is refused, and 0 when a download was started, is not needed now or is left to a pending retry.
// A start that fails inside the holder also gives 0, since it is reported through onError.
int MDLDownloadTask::checkDownload(bool first) {
    if (!mStrategies || !mConfig) return -1;
    if (mFatal.load()) return -1;
    const int prio = mConfig->requestPriority;
    // Tested before the running count, so a preload that timed out fails even while its download
    // is still open. The timer sets the flag and then calls this method.
    if ((prio == 2 || prio == 3) && mPreloadTimedOut) {
        doFatal(kErrPreloadTimeout);
        return -1;
    }
    // At most one counted download at a time. The ends of sessions call this method again, so a
    // refused check is made up for later.
    if (runningCount() > 0) {
        TASK_TRACE("already has download task, cannot add new task");
        return -1;
    }
    if (mRetryEventId != -1) return 0; // the pending retry starts the next one
    MDLConfigCenter* c = center();
    if (c && c->tmp_lazy_init_strategy.get() != 0 && mLog->finish.get() != 0) return 0;

    auto context = std::make_shared<MDLDownloadContext>();
    // The number is drawn before the strategies run because they receive it with the context. A
    // check that finds no range leaves it unused.
    const long long session = MDLSessionMaker::newSession();
    int reasonA = 0;
    int reasonB = 0;
    const bool haveRange = mStrategies->updateDownloadContext(session, context.get(), reasonA, reasonB) >= 0;
    if (!haveRange) {
        // The two reasons are recorded just when no range was found.
        mTaskState->updateTaskState(33, MDLValue(reasonA));
        mTaskState->updateTaskState(38, MDLValue(reasonB));
        // Counts changes, not checks: three checks in a row without a range add one to
        // mRangeNoneCount, and the next check with a range adds one to mRangeResumeCount.
        if (!mRangeNone.exchange(true)) ++mRangeNoneCount;
    } else if (mRangeNone.exchange(false)) {
        ++mRangeResumeCount;
    }
    if (auto ctrl = mStrategies->getStoSaveDiskCtrl()) {
        if (mStorage) mStorage->setStoSaveDiskCtrl(ctrl);
    }
    // Runs before the download starts and also when there is no range, so the first open is
    // handled even if nothing has to be fetched.
    if (first) firstOpen(haveRange);
    return haveRange ? startDownload(context, session) : 0;
}

// ---------------------------------------------------------------- starting a download

int MDLDownloadTask::startDownload(const std::shared_ptr<MDLDownloadContext>& context, long long session) {
    // State 3 counts as closed. Policy 3 then refuses all downloads, policy 2 those of request
    // type 0 and policy 1 those of request type 2; with other policies a closed task may still
    // download.
    const int state = mState.load();
    const bool closed = state == 3;
    switch (mClosedPolicy) {
    case 3:
        if (closed) return -1;
        break;
    case 2:
        if (closed && mConfig->requestType == 0) return -1;
        break;
    case 1:
        if (closed && mConfig->requestType == 2) return -1;
        break;
    default: break;
    }
    // Finds the exclusive end of what may be fetched: the size known to the log holder, else the
    // one in the task state, else the configured end. A configured end also caps a larger size: a
    // file of 1000 bytes with endOff 600 gives 600.
    long long limit = mLogHolder->fileSize();
    if (limit <= 0) limit = mTaskState->queryTaskValueI(24, nullptr);
    if (limit <= 0) limit = mConfig->endOff;
    if (mConfig->endOff != 0 && (limit <= 0 || limit > mConfig->endOff)) limit = mConfig->endOff;
    if (limit > 0) {
        // A range that begins at or past the limit has nothing left to fetch, so the task
        // completes without a request.
        if (context->off >= limit) {
            doComplete(mStamp.load());
            return 0;
        }
        // A size of 0 or less means up to the limit. With limit 600 and off 200 it becomes 400,
        // and a size of 500 is cut to 400 as well. Without a known limit the size stays as the
        // strategies gave it.
        if (context->size <= 0 || context->off + context->size > limit) context->size = limit - context->off;
    }
    if (!context->url || strlen(context->url) <= 2 || context->off < 0) {
        TASK_TRACE("download contex is invalid");
        mLog->err_code = kErrContext;
        return -1;
    }
    // Taken after the checks above, because this may remove a holder from its list; an early
    // return past this point would lose it.
    HolderPtr holder = obtainHolder(*context);
    if (!holder) {
        TASK_TRACE("init downloader failed");
        mLog->err_code = kErrNoDownloader;
        return -1;
    }
    const long long off = context->off;
    const long long size = context->size;
    TASK_TRACE("start download, downloaderId: %d, off: %lld, size: %lld, session: %lld, dh:%p", context->downloaderId,
               off, size, session, static_cast<void*>(holder.get()));
    // Task state, storage and speed test learn of the range before the holder starts, because its
    // callbacks may arrive from another thread as soon as it runs.
    mTaskState->startDownload(session, off, size, context->downloaderId);
    mTaskState->updateSessionState(session, 17, MDLValue(context->url));
    // The storage gets an exclusive end: off 200 with size 400 gives 600, and an open range gives
    // -1.
    if (mStorage) mStorage->startDownload(off, size < 1 ? -1 : off + size);
    mExhaustPosted = false;
    mSpeedTest->startDownload(off, size);
    // Must come before the start, as it changes the headers in the context. The flag is what later
    // lets validatorTest read a status of 200 as a mismatch.
    holder->setIfRangeSent(addIfRange(*context));
    // Undoes the storage and session records made above. The holder is listed in mWorking before
    // its onError is called, since handleSessionError counts a failure just for a session it finds
    // there. The result is 0 because the error takes that path.
    if (holder->start(session, context) < 0) {
        TASK_TRACE("start download failed");
        if (mStorage) mStorage->stopDownload();
        mTaskState->updateSessionState(session, 2, MDLValue(kErrStart));
        mTaskState->updateSessionState(session, 4, MDLValue(static_cast<long long>(getCurrentTime())));
        mTaskState->stopDownload(session);
        mTaskState->clearDownload(session);
        addOnce(mWorking, holder);
        holder->onError(kErrStart, off);
        return 0;
    }
    // obtainHolder took a reused holder out of its list, so it is entered again here under its new
    // session.
    addOnce(mWorking, holder);
    MDLMessage m = configMessage();
    m.setInt64("session", session);
    m.setInt64("off", off);
    strategyEvent(3, m);
    strategyEvent(10, m);
    // For the first download of the task. If it begins past the configured start and the storage
    // knows the size, the size is reported now, without waiting for a response. The starting
    // offset is logged as the end of the cache hit.
    if (mStartedCount == 0) {
        if (off > mConfig->off && mStorage && mStorage->getResourceSize() > 0)
            notify(0, MDLValue(static_cast<long long>(mStorage->getResourceSize())));
        mLog->cache_hit_off = off;
    }
    ++mStartedCount;
    taskEvent(0);
    startPreloadTimer();
    return 0;
}

// Finds a holder for the context's downloader id: first one in mWorking whose download has ended,
// then one parked in mReusable, and a new one last. The returned holder is in neither list, so the
// caller has to list it.
MDLDownloadTask::HolderPtr MDLDownloadTask::obtainHolder(const MDLDownloadContext& context) {
    for (auto it = mWorking.begin(); it != mWorking.end(); ++it) {
        HolderPtr h = *it;
        if (h->mDownloadEnded && h->downloaderId() == context.downloaderId && h->shouldReuse()) {
            // Cleared so that the holder counts as running again; a holder from mReusable had its
            // flags cleared when it was parked.
            h->mDownloadEnded = false;
            h->eraseFromWorkingList();
            mWorking.erase(it);
            return h;
        }
    }
    for (auto it = mReusable.begin(); it != mReusable.end(); ++it) {
        if ((*it)->downloaderId() == context.downloaderId) {
            HolderPtr h = *it;
            mReusable.erase(it);
            return h;
        }
    }
    auto h = std::make_shared<MDLDownloaderHolder>(mTaskId);
    if (h->init(context.downloaderId, context.cdnType) != 0) {
        TASK_TRACE("init downloader failed, downId = %d, cdn type = %d", context.downloaderId, context.cdnType);
        return nullptr;
    }
    TASK_TRACE("init downloader success, downId = %d, cdn type = %d", context.downloaderId, context.cdnType);
    // Just a new holder is configured here. A reused one keeps what it was given when it was
    // created.
    configHolder(*h);
    return h;
}

void MDLDownloadTask::configHolder(MDLDownloaderHolder& holder) {
    holder.setMainTaskPtr(this);
    const MDLTaskConfig& c = *mConfig;
    // Empty texts are not passed on, so the holder sees no key for them.
    auto text = [&holder](int key, const std::string& value) {
        if (!value.empty()) holder.config(key, MDLValue(value.c_str()));
    };
    text(7, c.traceId);
    holder.config(8, MDLValue(c.requestType));
    holder.config(9, MDLValue(c.requestPriority));
    holder.config(21, MDLValue(static_cast<long long>(mTaskState->queryTaskValueI(35, nullptr))));
    text(10, c.rawKey);
    text(11, c.fileKey);
    text(12, c.extraInfo);
    text(13, c.tag);
    MDLConfigCenter* center_ = center();
    if (center_ && center_->tmp_transmit_feedid_for_quiche.get() == 1) holder.config(22, MDLValue(c.feedId));
}

// Gives a task of priority 2 or 3 a time limit for its open. It is called after each successful
// start, but a timer that is already running is kept, so later downloads do not extend the limit.
void MDLDownloadTask::startPreloadTimer() {
    const int prio = mConfig->requestPriority;
    if (prio != 2 && prio != 3) return;
    MDLConfigCenter* c = center();
    // Without a config center the timeout is on; a setting of 0 turns it off.
    if ((c ? c->tmp_pre_timeout.get() : 1) == 0 || mPreloadTimerId != -1) return;
    int delayMs = mPreloadTimeoutOverrideMs;
    if (delayMs < 0) {
        const int v = c ? c->cfg_open_timeout_sec.get() : 5;
        // Ten seconds is the least the setting can give: 5 leads to 10000 ms and 15 to 15000 ms.
        // An override of 0 or more is used as it stands, in milliseconds.
        delayMs = (v >= 11 ? v : 10) * 1000;
    }
    MDLEvent e;
    e.func = [this](void*) {
        // The flag has to be set before the check below, which reads it to fail the task.
        mPreloadTimedOut = 1;
        mPreloadTimerId = -1;
        // The next download check fails the task; make sure one comes.
        checkDownload(false);
        return 0;
    };
    mPreloadTimerId = mQueue->postEventDelay(e, delayMs);
}

// Called when a file size was accepted. Clearing the flag too keeps an earlier timeout from
// failing a later check.
void MDLDownloadTask::erasePreloadTimer() {
    if (mPreloadTimerId != -1) mQueue->eraseEvent(mPreloadTimerId);
    mPreloadTimerId = -1;
    mPreloadTimedOut = 0;
}

// ---------------------------------------------------------------- stopping and session ends

void MDLDownloadTask::stopHolder(const HolderPtr& holder, bool reuse) {
    // The session is closed in the records and reported first, whether the holder is then parked
    // or stopped.
    mTaskState->stopDownload(holder->session());
    reportSessionEnd(*holder);
    // Parking needs three things: reuse switched on, a caller that allows it and a holder that
    // agrees. Callers pass false after an error or a short download.
    if (dlReuse() != 0 && reuse && holder->shouldReuse()) {
        // Both flags describe the session that just ended; left set, they would make the holder's
        // next session look finished.
        holder->mDownloadEnded = false;
        holder->mReadComplete = false;
        addOnce(mReusable, holder);
        return;
    }
    if (!holder->mStopped) {
        // Listed before stop() is called, so the list holds a reference until the event from
        // onStopped removes it, even if that answer comes during the call.
        addOnce(mStopping, holder);
        holder->stop();
    }
}

// The list is swapped out first, so mWorking is already empty while the holders are being stopped
// and changes to it cannot disturb the loop. None of these holders is kept for reuse.
void MDLDownloadTask::stopAllWorking(bool endSpeedSample) {
    HolderList working;
    working.swap(mWorking);
    for (auto& h : working) {
        if (endSpeedSample) mSpeedTest->stopDownload(h->downloadPos(), getCurrentTime(), true);
        h->eraseFromWorkingList();
        stopHolder(h, false);
    }
}

// Several paths reach this for the same session, such as the end of the download and then
// stopHolder; the flag lets the first one report and makes the others return.
void MDLDownloadTask::reportSessionEnd(MDLDownloaderHolder& holder) {
    if (holder.mEndReported) return;
    holder.mEndReported = true;
    MDLMessage m = configMessage();
    char* info = mStorage ? mStorage->queryResourceInfo(0) : nullptr;
    m.setString("file_info", info ? info : "");
    // The storage's text is released here after the message took it; free accepts the null of a
    // missing storage.
    free(info);
    m.setInt64("down_pos", mLogHolder->querySessionValueI(holder.session(), 0, nullptr));
    m.setInt32("err_code", 0);
    m.setInt64("session", holder.session());
    m.setInt64("endoff", holder.rangeEnd());
    strategyEvent(11, m);
}

void MDLDownloadTask::sessionDownloadEnd(long long session) {
    TASK_TRACE("session download complete: %lld", session);
    // A download that came to its end breaks the row of failures, so the next failure starts again
    // with the shortest delay.
    mFailedDownloads = 0;
    if (HolderPtr h = workingBySession(session)) {
        reportSessionEnd(*h);
        // Must be set before completedSessionTest, which finishes a session just when both of its
        // flags are set.
        h->mDownloadEnded = true;
    }
    completedSessionTest(session, true);
}

void MDLDownloadTask::sessionReadEnd(long long session) {
    TASK_TRACE("session read complete: %lld", session);
    completedSessionTest(session, false);
    // After the finished holder has left the list, the others get a chance to hand over the data
    // they hold.
    transferAll();
}

// A session is over when its download has ended and its data has been read, in either order. Both
// events call this, and the later one finds both flags set, retires the holder and looks for the
// next range.
void MDLDownloadTask::completedSessionTest(long long session, bool fromDownloadEnd) {
    HolderPtr h = workingBySession(session);
    // The holder is already gone, so there is nothing to finish, but the next range may still be
    // due.
    if (!h) {
        checkDownload(false);
        return;
    }
    if (h->mDownloadEnded && h->mReadComplete) {
        h->eraseFromWorkingList();
        // The local pointer keeps the holder alive between leaving mWorking and being listed again
        // by stopHolder.
        mWorking.remove(h);
        stopHolder(h, true);
        checkDownload(false);
        return;
    }
    // With reuse on, the next range is tried as soon as the download ends, before the reader has
    // caught up. runningCount decides whether the holder still in the list blocks it.
    if (dlReuse() != 0 && fromDownloadEnd) checkDownload(false);
}

void MDLDownloadTask::transferAll() {
    // Works on a copy, so a transfer that changes mWorking does not invalidate the loop.
    HolderList working = mWorking;
    for (auto& h : working) h->transferData();
}

// ---------------------------------------------------------------- holder callbacks

int MDLDownloadTask::onData(MDLDownloaderHolder* holder, int eventId) {
    // During a seek no transfer is queued and the caller gets its event id back unchanged.
    if (mSeeking.load() || !mQueue) return eventId;
    const long long session = holder->session();
    MDLEvent e;
    e.func = [this, session](void*) {
        if (HolderPtr h = workingBySession(session)) h->transferData();
        return 0;
    };
    // Passing the earlier id lets an event that is still waiting serve for several data signals;
    // the id returned is for the next call.
    return mQueue->postEventIfNotExist(e, eventId);
}

// Offers the data to the filter chain and returns how many bytes it took. An error becomes 0, so
// the caller sees nothing taken and not a negative count.
int MDLDownloadTask::onData(MDLDownloaderHolder*, unsigned char* data, int size, long long offset) {
    if (!mFilters) return 0;
    int n = mFilters->writeData(data, size, offset);
    return n < 0 ? 0 : n;
}

// Stores the bytes and returns how many the storage accepted, which may be fewer than offered; a
// negative result is an error.
int MDLDownloadTask::writeData(unsigned char* data, int size, long long offset) {
    if (size < 1) return -1;
    if (!mStorage) return -1;
    // Counted before the storage makes them readable or writes them to the
    // cache file (see mNetworkBytes); what it refuses comes again.
    mNetworkBytes.fetch_add(size, std::memory_order_relaxed);
    int n = mStorage->writeAt(data, static_cast<unsigned long>(size), offset);
    // Takes back what was counted but not stored: of 1000 bytes offered with 600 accepted, 400 are
    // subtracted; on an error the whole 1000 are.
    if (n < size) mNetworkBytes.fetch_sub(size - std::max(n, 0), std::memory_order_relaxed);
    if (n < 0) {
        TASK_TRACE("write data failed: %d", n);
        return n;
    }
    if (n < size) TASK_TRACE("buffer full, ret: %d, size: %d, writePos: %lld", n, size, offset + n);
    written(offset, n);
    return n;
}

// Common end of both write paths. The position is recorded first, because progressWork reads it
// back from the task state and not from an argument.
void MDLDownloadTask::written(long long offset, int n) {
    mTaskState->updateTaskState(5, MDLValue(static_cast<long long>(offset + n)));
    std::atomic_load(&mLog)->down_size += n;
    if (mQueue->isCurrentThread()) {
        progressWork(true);
    } else {
        MDLEvent e;
        e.func = [this](void*) {
            // Cleared before the work, so that a write arriving meanwhile can post a new event.
            mWriteEventId = -1;
            progressWork(false);
            return 0;
        };
        // Writes from another thread share one waiting event. Since it reads the position when it
        // runs, it reports the latest one even if it stands for many writes.
        mWriteEventId = mQueue->postEventIfNotExist(e, mWriteEventId.load());
    }
    notify(1, MDLValue(static_cast<long long>(offset + n)));
}

// Hands out room inside the storage, so the downloader can fill it without a copy through
// writeData. With filters present the span is empty, as bytes placed there directly would bypass
// them.
MDLWriteSpan MDLDownloadTask::reserveData(MDLDownloaderHolder*, long long offset, int maxLen) {
    if (!mStorage || !mQueue || !mFilters || mFilters->filterCount() > 0) return MDLWriteSpan();
    return mStorage->reserveWrite(offset, maxLen);
}

int MDLDownloadTask::fillData(MDLDownloaderHolder*, const MDLWriteSpan& span, int len) {
    if (!mStorage || !mQueue) return 0;
    // Counted before the ring makes them readable and a commit writes them
    // to the cache file (see mNetworkBytes).
    const int expected = std::max(0, std::min(len, span.len));
    // Counts the smaller of the two lengths, not less than 0: with len 5000 and a span of 4096 it
    // adds 4096. If the storage then fills just 4000, the next correction takes 96 back.
    mNetworkBytes.fetch_add(expected, std::memory_order_relaxed);
    const int n = mStorage->fillWrite(span, len);
    if (n != expected) mNetworkBytes.fetch_sub(expected - std::max(n, 0), std::memory_order_relaxed);
    if (n <= 0) return 0;
    // One queued commit stores every byte filled before it runs.
    if (!mCommitPosted.exchange(true)) {
        MDLEvent e;
        e.func = [this](void*) {
            // Cleared before the commit, so bytes filled while it runs get an event of their own
            // and are not left uncommitted.
            mCommitPosted = false;
            commitWork();
            return 0;
        };
        mQueue->postEvent(e);
    }
    written(span.off, n);
    return n;
}

void MDLDownloadTask::commitWork() {
    if (!mStorage) return;
    // Repeats until a commit stores nothing more, because one call need not take everything that
    // was filled.
    while (mStorage->commitWrites(nullptr) > 0) {
    }
    // A pushing writer may wait for the room these bytes held.
    for (auto& h : mWorking) h->wakeWriter();
}

// Reports the write position to the strategies, the log and the listener. direct means it runs
// inside the write itself; the time the strategies took is then measured and given to the log and
// the speed test as inner cost.
void MDLDownloadTask::progressWork(bool direct) {
    if (!mTaskState) return;
    const long long start = direct ? getCurrentTimeMicroSec() : 0;
    const long long p = mTaskState->queryTaskValueI(5, nullptr);
    MDLMessage m = configMessage();
    m.setInt64("file_progress", p);
    strategyEvent(6, m);
    if (direct) {
        const long long cost = getCurrentTimeMicroSec() - start;
        mLog->innerCostTime += cost;
        mSpeedTest->innerCostTime(cost);
    }
    mLog->tryNotifySpeedInfo(-1, true);
    notify(10, MDLValue(p));
}

// Takes what a downloader learned. Session records and the resource checks are done within the
// call; what concerns the whole task goes through the queue to handleInfo.
void MDLDownloadTask::onInfo(MDLDownloaderHolder* holder, int code, const MDLValue& value) {
    if (!mTaskState) return;
    const long long session = holder->session();
    if (code == 16) {
        mTaskState->updateTaskState(30, value);
        mTaskState->updateSessionState(session, 16, value);
        return;
    }
    std::shared_ptr<MDLTaskLog> log = std::atomic_load(&mLog);
    if (code == 81) {
        // Keeps the highest speed seen by the task, while the session record gets the latest
        // value.
        if (toI64(value) > log->real_speed) log->real_speed = toI64(value);
        mTaskState->updateSessionState(session, 81, value);
        return;
    }
    mTaskState->updateSessionState(session, code, value);
    auto queue = [this, holder, session, code](const MDLValue& v) {
        if (!mQueue) return;
        MDLEvent e;
        e.func = [this, holder, session, code, v](void*) {
            handleInfo(holder, session, code, v);
            return 0;
        };
        mQueue->postEvent(e);
    };
    switch (code) {
    case 0: {
        const long long size = toI64(value);
        holder->setServerFileSize(size);
        // Tested before any byte of the response is stored.
        if (!validatorTest(holder, session, size)) {
            // The body belongs to another version of the resource, so its data is ignored, and the
            // size is not queued, so neither strategies nor listener hear of it.
            holder->setIgnoreData(true);
        } else if (fileSizeTest(holder, session, size)) {
            // The server's answer agrees with what is cached. From now on a detected change counts
            // as one the reader may have been affected by.
            mCacheUnconfirmed = false;
            queue(value);
        } else {
            holder->setIgnoreData(true);
        }
        break;
    }
    case 200: case 201:
        // Kept in the holder at once and not queued, because validatorTest reads them when the
        // size is reported.
        holder->setResponseValidator(code, value.getCStr() ? value.getCStr() : "");
        break;
    case 1:
        // Stored directly for validatorTest as well as queued for the task's own log and status.
        holder->setResponseStatus(static_cast<int>(toI64(value)));
        queue(value);
        break;
    case 5: case 15: case 18: case 38: case 39: case 48: case 79: case 80: queue(value); break;
    case 3:
        queue(value);
        break;
    case 59: {
        // The text is fetched from the holder now, since the queued event may run after the holder
        // has moved on.
        const char* text = holder->queryString(1);
        queue(MDLValue(text ? text : ""));
        break;
    }
    case 83: log->sock_rcvbuff_size = static_cast<int>(toI64(value)); break;
    case 84: log->sock_sendbuf_size = static_cast<int>(toI64(value)); break;
    case 85: log->tcp_nodelay = static_cast<int>(toI64(value)); break;
    case 86: log->sock_service_type = static_cast<int>(toI64(value)); break;
    default: break;
    }
}

// Queue side of onInfo. Reports that arrive after the task went back to state 0 are dropped.
void MDLDownloadTask::handleInfo(MDLDownloaderHolder*, long long session, int code, const MDLValue& value) {
    if (mState.load() == 0) return;
    HolderPtr h = workingBySession(session);
    // Remembered in the holder until an error comes; onError copies it and the strategies receive
    // it as http_open_f.
    if (code == 39 && toI64(value) == 0 && h) h->mOpenFailed = true;
    switch (code) {
    case 0: {
        const long long size = toI64(value);
        mSpeedTest->updateFileSize(size);
        MDLMessage m = configMessage();
        m.setInt64("session", session);
        m.setInt64("file_size", size);
        strategyEvent(5, m);
        notify(0, MDLValue(size));
        // An accepted size means the open succeeded, so the preload time limit no longer applies.
        erasePreloadTimer();
        break;
    }
    case 1:
        mLog->net_status_code = static_cast<int>(toI64(value));
        // From now on retryAfterFailure treats a connection that reaches no server like other
        // failures, with retries, and no longer gives up after one try per URL.
        if (toI64(value) > 0) mServerAnswered = true;
        mLastHttpStatus = static_cast<int>(toI64(value));
        break;
    case 3: mSpeedTest->updateStartTime(toI64(value)); break;
    case 18:
        if (mConfig->notifyEngine) notify(14, value);
        break;
    case 38:
        // contentCheck reads this when code 39 arrives, so the content type has to be reported
        // before it.
        mContentType = value.getCStr();
        mLog->updateStrValue(38, mContentType);
        break;
    case 39:
        // A body that looks wrong ends the task at once, without a retry. The strategies are told
        // first.
        if (!contentCheck()) {
            strategyEvent(7, MDLMessage());
            doFatal(kErrContent);
        } else if (toI64(value) == 1) {
            mContentChecked = 1;
            notify(13, MDLValue(1));
        }
        break;
    case 48: {
        mLastVerifyResult = static_cast<int>(toI64(value));
        MDLMessage m;
        m.setInt64("session", session);
        m.setInt32("verify_ret", static_cast<int>(toI64(value)));
        strategyEvent(8, m);
        break;
    }
    case 79:
        mTransferMode = static_cast<int>(toI64(value));
        notify(12, MDLValue(mTransferMode.load()));
        break;
    default: break;
    }
}

bool MDLDownloadTask::fileSizeTest(MDLDownloaderHolder* holder, long long session, long long size) {
    if (!mStorage) return false;
    const long long current = mStorage->getResourceSize();
    // Both records take the server's size before it is compared, so they show it even when the
    // answer is refused.
    std::atomic_load(&mLog)->net_content_length = size;
    mServerFileSize = size;
    if (current < 1 || current == size) {
        mStorage->setResourceSize(size);
        const long long recorded = mStorage->queryStorageStateI(kStoStateFileSize, nullptr);
        // The recorded file size is filled in when it is missing, but a different recorded value
        // is left alone.
        if (recorded < 1 || recorded == size) mStorage->setFileSize(size);
        return true;
    }
    TASK_TRACE("file size changed, from: %lld, to: %lld, session: %lld", current, size, session);
    // A holder without validators: the size tells the change, and the stale
    // bytes go, or every later play would meet them again.
    changedResource(holder, session);
    return false;
}

// Adds an If-Range header, so that a server whose resource changed answers with the whole new one
// and not with a part that does not fit the cache. A strong ETag is preferred: with W/"a1" stored,
// the Last-Modified is sent instead. Returns whether the header was added.
bool MDLDownloadTask::addIfRange(MDLDownloadContext& context) {
    std::string etag, lastModified;
    if (!mStorage || mStorage->getResourceSize() < 1 || !mStorage->getValidators(etag, lastModified)) return false;
    // A weak ETag may not be used in an If-Range.
    const std::string& validator = !etag.empty() && etag.compare(0, 2, "W/") != 0 ? etag : lastModified;
    // A line break inside the value would end the header early and spoil the request, so the
    // request goes out without the condition.
    if (validator.empty() || validator.find_first_of("\r\n") != std::string::npos) return false;
    std::string headers = context.headers ? context.headers : "";
    // Headers that do not end in a line break get one, or the new header would run into the last.
    // The min keeps the start position valid for a text of a single character.
    if (!headers.empty() && headers.compare(headers.size() - std::min<size_t>(2, headers.size()), 2, "\r\n") != 0)
        headers += "\r\n";
    headers += "If-Range: " + validator + "\r\n";
    MDLDownloadContext::setText(context.headers, headers.c_str());
    return true;
}

// Ends the play over a changed resource. The strategies are told on the queue, as the caller may
// be on a downloader's thread, and the error is posted as event 0.
void MDLDownloadTask::failChangedResource() {
    MDLEvent e;
    e.func = [this](void*) {
        strategyEvent(7, MDLMessage());
        return 0;
    };
    if (mQueue) mQueue->postEvent(e);
    postEvent(0, MDLValue(static_cast<int>(kErrFileSizeChanged)));
}

// Drops the cached version and then takes one of two ways: if the reader had taken nothing from
// it, the download restarts on the new version; otherwise the play fails, because old and new
// bytes would be mixed.
void MDLDownloadTask::changedResource(MDLDownloaderHolder* holder, long long session) {
    // Read before the drop: a reader let through by the drop is not counted.
    const bool unread = mCacheUnconfirmed.load();
    mStorage->dropCachedResource();
    if (!unread) {
        // Bytes of the cached version may have been read already: this play
        // cannot go on with the new one. The next one fetches it whole.
        failChangedResource();
        return;
    }
    // The current answer was asked for with the old version's range in mind. Its data is skipped,
    // and the queued restart plans a new range.
    holder->setIgnoreData(true);
    MDLEvent e;
    e.func = [this, session](void*) {
        restartOnNewResource(session);
        return 0;
    };
    if (mQueue) mQueue->postEvent(e);
}

// Stops the current downloads and begins again on the new resource from the place the reader waits
// for. It runs on the queue, where the holder lists are handled.
void MDLDownloadTask::restartOnNewResource(long long session) {
    if (mState.load() == 0 || !mStrategies) return; // reset, or its storage given back at a stop
    long long from;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // A negative read position means no read has set one, so the configured start is used.
        from = mReadPos >= 0 ? mReadPos : mConfig->off;
    }
    TASK_TRACE("the reader took none of the dropped resource: the new one is fetched from %lld, session: %lld", from,
               session);
    // The holders are stopped and filled bytes committed before the storage is moved to the new
    // position.
    stopAllWorking(false);
    commitWork();
    if (mStorage) {
        mStorage->stopDownload();
        mStorage->seek(from, 1);
    }
    mTaskState->updateTaskState(5, MDLValue(from));
    mTaskState->updateTaskState(30, MDLValue(from));
    // The strategies are reset and set up after this, so they plan from the reader's position and
    // not from the old start.
    mConfig->off = from;
    mStrategies->reset(true);
    // With lazy strategy setup, a finish mark left from before would make checkDownload return
    // without starting anything.
    mLog->finish = 0;
    mStrategies->initStrategies();
    // Cleared before the new download, so if a further change is met while it stays false, the
    // play fails and does not restart again.
    mCacheUnconfirmed = false;
    checkDownload(false);
}

// Compares the answer with the cached resource and returns false if it changed, after dropping the
// cache. Without cached bytes there is nothing to compare and the answer passes.
bool MDLDownloadTask::validatorTest(MDLDownloaderHolder* holder, long long session, long long size) {
    if (!mStorage) return true;
    std::string etag, lastModified;
    if (!mStorage->getValidators(etag, lastModified)) return true;
    std::string newEtag, newLastModified;
    holder->responseValidators(newEtag, newLastModified);
    const long long cached = mStorage->getResourceSize();
    bool changed = false;
    if (cached > 0) {
        // The ETag decides when both sides have one, else the Last-Modified.
        const bool byEtag = !etag.empty() && !newEtag.empty();
        // Exact text comparison: "a1" against "a2" is a change even if the dates agree. The dates
        // are used just when one side has no ETag.
        if (byEtag) changed = etag != newEtag;
        else if (!lastModified.empty() && !newLastModified.empty()) changed = lastModified != newLastModified;
        // A known size overrides matching validators: 900 bytes reported against 1000 cached is a
        // change. A size of 0 or less says nothing here.
        if (size > 0 && size != cached) changed = true;
        // A whole answer to an If-Range: the validator sent did not match,
        // unless the answer shows the same one (a server that ignores ranges).
        if (holder->ifRangeSent() && holder->responseStatus() == 200) {
            // Sameness has to be shown: if the server answers 200 and sends no validator that can
            // be compared, the resource counts as changed even with an equal size.
            const bool same = byEtag ? etag == newEtag
                                     : !lastModified.empty() && lastModified == newLastModified;
            if (!same) changed = true;
        }
    }
    if (!changed) {
        // A resource cached before validators were kept takes the first ones seen.
        if (etag.empty() && lastModified.empty() && !(newEtag.empty() && newLastModified.empty()))
            mStorage->setValidators(newEtag, newLastModified);
        return true;
    }
    TASK_TRACE("the server's resource changed (size %lld, was %lld, status %d), session: %lld: cache dropped", size,
               cached, holder->responseStatus(), session);
    changedResource(holder, session);
    return false;
}

// Judges whether the answer is plausible media, by content type and length. A setting below 1
// turns it off, 1 to 100 limits it to priority 2, and above 100 it covers all priorities with 100
// taken off: 103 works as level 3 for everyone.
bool MDLDownloadTask::contentCheck() {
    MDLConfigCenter* c = center();
    int m = c ? c->cfg_content_type_check.get() : 0;
    if (m < 1) return true;
    if (m > 100) {
        m -= 100;
    } else if (mConfig->requestPriority != 2) {
        return true;
    }
    if (mContentType.find("text/html") != std::string::npos) {
        TASK_TRACE("[warn] content type is html:%s", mContentType.c_str());
        return false;
    }
    const long long length = mLog->net_content_length;
    TASK_TRACE("[info] contentlength :%lld checkType: %d", length, m);
    // Unknown (-1: a chunked answer that tells no size) passes as 0 does.
    if (length <= 0) return true;
    // The least length grows with the level up to a cap: level 3 asks for 1500 bytes, level 10 and
    // above for 5000.
    const int limit = std::min(m * 500, 5000);
    TASK_TRACE("[info] contentlength :%lld min limit: %d", length, limit);
    if (length < limit) {
        TASK_TRACE("[warn] contentlength :%lld less than min limit: %d", length, limit);
        return false;
    }
    // From level 11 on, a request of type 2 must also match the file size from its configuration,
    // if one is set.
    if (m >= 11 && mConfig->requestType == 2 && mConfig->vmFileSize != 0 &&
        static_cast<long long>(mConfig->vmFileSize) != length) {
        TASK_TRACE("[warn] contentlength :%lld videomodel filesize: %lld", length,
                   static_cast<long long>(mConfig->vmFileSize));
        return false;
    }
    return true;
}

// Closes the session's records at once and leaves the decision about a retry to the queue.
void MDLDownloadTask::onError(MDLDownloaderHolder* holder, int code, long long offset) {
    if (!mTaskState || !mQueue) return;
    const long long session = holder->session();
    TASK_TRACE("onError, %lld, %d", session, code);
    mTaskState->updateSessionState(session, 2, MDLValue(code));
    mTaskState->updateSessionState(session, 4, MDLValue(static_cast<long long>(getCurrentTime())));
    mTaskState->stopDownload(session);
    // Both flags are copied now, because the holder may be gone or in use for another session when
    // the event runs.
    const bool openFailed = holder->mOpenFailed;
    const bool reachedNoServer = holder->mReachedNoServer;
    MDLEvent e;
    e.func = [this, session, code, offset, openFailed, reachedNoServer](void*) {
        handleSessionError(session, code, offset, openFailed, reachedNoServer);
        return 0;
    };
    mQueue->postEvent(e);
}

// Retires the failed holder and decides between a plain new check and a counted retry. Besides
// onError, downloads that ended without a byte come here with an I/O error.
void MDLDownloadTask::handleSessionError(long long session, int code, long long offset, bool openFailed,
                                         bool reachedNoServer) {
    TASK_TRACE("handler error: session: %lld, error: %d", session, code);
    (void)offset;
    if (mState.load() == 0 || !mStrategies) return; // reset, or its storage given back at a stop
    MDLMessage m;
    m.setInt64("session", session);
    m.setInt32("err_code", code);
    m.setInt32("http_open_f", openFailed ? 1 : 0);
    strategyEvent(4, m);
    long long delivered = 0;
    const HolderPtr h = workingBySession(session);
    if (h) {
        // Read before the holder is stopped. A range that began at 1000 and reached 71000
        // delivered 70000 bytes, enough to count as progress.
        delivered = h->downloadPos() - h->rangeStart();
        // Done just for a session still listed; for one stopped earlier the storage may already be
        // serving a newer download.
        if (mStorage) mStorage->stopDownload();
        h->mDownloadEnded = true;
        h->mReadComplete = true;
        h->eraseFromWorkingList();
        mWorking.remove(h);
        stopHolder(h, false);
    }
    mStrategies->reset(false);
    // The error of a download stopped before (by a seek) or interrupted is
    // no failure of the server.
    if (!h || code == AVERROR_EXIT) {
        checkDownload(false);
        return;
    }
    retryAfterFailure(code, delivered, reachedNoServer);
}

// Counts the failure and either ends the task or posts the next check after a pause.
void MDLDownloadTask::retryAfterFailure(int code, long long delivered, bool reachedNoServer) {
    noteFailure(code); // a reader that gives up meanwhile says why
    // Before any server answered, an open that reached none (a refused
    // connection, a name that does not resolve) is tried once per URL: a
    // retry at once meets the same, and the reader that waits for this open
    // retries its own opens. Once a server answered, such a failure is
    // retried as any other (a server restarting during a play).
    if (reachedNoServer && !mServerAnswered) {
        const size_t urls = mConfig ? mConfig->getUrls().size() : 0;
        // With two URLs the first such failure goes on to the normal retry and the second ends the
        // task. An empty URL list counts as one, so the first failure ends it.
        if (++mNoServerInARow >= static_cast<int>(std::max<size_t>(urls, 1))) {
            TASK_TRACE("[warn] no server reached at any of %zu URLs, last error: %d", urls, code);
            doFatal(code);
            return;
        }
    }
    // Reset before the count goes up, so a failure after real progress becomes number one and not
    // number zero.
    if (delivered >= kProgressBytes) mFailedDownloads = 0;
    if (++mFailedDownloads > kMaxFailedDownloads) {
        TASK_TRACE("[warn] %d downloads failed in a row, last error: %d", mFailedDownloads, code);
        doFatal(code);
        return;
    }
    cancelRetry();
    // Failures one to six wait 100, 200, 400, 800, 1600 and 2000 ms; the sixth would be 3200
    // without the cap. The count is between 1 and 6 here, so the shift stays between 0 and 5.
    const int delayMs = std::min(kRetryFirstDelayMs << (mFailedDownloads - 1), kRetryMaxDelayMs);
    TASK_TRACE("download failed (%d), retry %d in %d ms", code, mFailedDownloads, delayMs);
    MDLEvent e;
    e.func = [this](void*) {
        // Has to be cleared first, as checkDownload does nothing while a retry is pending.
        mRetryEventId = -1;
        checkDownload(false);
        return 0;
    };
    mRetryEventId = mQueue->postEventDelay(e, delayMs);
}

// Tells whether the range from the configured start to the end has no gap. The end is the resource
// size, cut to a configured end; if neither is known the answer is false.
bool MDLDownloadTask::wholeResourceCached() {
    if (!mStorage) return false;
    long long end = mStorage->getResourceSize();
    if (mConfig->endOff > 0 && (end <= 0 || end > mConfig->endOff)) end = mConfig->endOff;
    if (end <= 0) return false;
    const long long from = std::max<long long>(mConfig->off, 0);
    const MDLPairValue hole = mStorage->findNextHoleFrom(from);
    // The first hole must lie at or past the end: with an end of 1000, a hole at 700 means
    // incomplete and one at 1000 means complete.
    if (hole.first >= 0) return hole.first >= end;
    // The storage's hole list is not built yet: the file tells.
    return mStorage->findNextEmptyPosition(from) >= end;
}

// Tells whether a download stopped before the end of its range although what it received is
// already written. For a range of 0 to 1000 with 400 received, it is true once 400 are written,
// but false at 300.
bool MDLDownloadTask::endedShort(const MDLDownloaderHolder& holder) {
    if (holder.mReadComplete || holder.ignoresData()) return false;
    const long long written = holder.writePos();
    // Received bytes are still waiting in the holder; it must stay listed so they can be
    // transferred.
    if (written < holder.rangeStart() || written < holder.downloadPos()) return false;
    long long end = holder.rangeEnd();
    // An open range is measured against the resource size. If that is unknown too, the download is
    // not called short.
    if (end <= 0 && mStorage) end = mStorage->getResourceSize();
    return end > 0 && written < end;
}

// Retires a holder whose answer ended early and asks for the rest at once, without the pause of a
// retry.
void MDLDownloadTask::continueAfterShortDownload(const HolderPtr& holder, long long session) {
    const long long written = holder->writePos();
    const long long delivered = written - holder->rangeStart();
    if (delivered <= 0) {
        // An answer without a byte fails as a broken one does: a server that
        // answers nothing again and again meets the failure limit.
        handleSessionError(session, AVERROR(EIO), written, false);
        return;
    }
    // A server may cap each answer below the range asked for: the bytes it
    // sent are progress, and the rest is asked for from where they end.
    TASK_TRACE("download ended at %lld, short of %lld, session: %lld", written, holder->rangeEnd(), session);
    mFailedDownloads = 0;
    reportSessionEnd(*holder);
    if (mStorage) mStorage->stopDownload();
    holder->mReadComplete = true;
    holder->eraseFromWorkingList();
    mWorking.remove(holder);
    // Its context was never read to the end: the holder is not reused.
    stopHolder(holder, false);
    checkDownload(false);
}

// Clearing the id matters as much as erasing the event, because checkDownload takes a set id as a
// retry to come.
void MDLDownloadTask::cancelRetry() {
    if (mRetryEventId != -1) mQueue->eraseEvent(mRetryEventId);
    mRetryEventId = -1;
}

void MDLDownloadTask::onReadComplete(MDLDownloaderHolder* holder, long long session) {
    if (!mQueue) return;
    MDLEvent e;
    e.func = [this, holder, session](void*) {
        HolderPtr h = workingBySession(session);
        // Both session and object must match; a holder started again since then has a new session,
        // and the old read end must not finish it.
        if (h && h.get() == holder) {
            h->mReadComplete = true;
            sessionReadEnd(session);
        } else {
            TASK_TRACE("sid(%lld) maybe reused, discard read complete msg", session);
        }
        return 0;
    };
    mQueue->postEvent(e);
}

// The end time and transfer mode are taken here and not in the event, which may run late or after
// the holder was reused.
void MDLDownloadTask::onDownloadComplete(MDLDownloaderHolder* holder) {
    if (!mTaskState || !mQueue) return;
    const long long session = holder->session();
    const long long when = getCurrentTime();
    mTaskState->updateSessionState(session, 4, MDLValue(when));
    mTaskState->stopDownload(session);
    const int mode = holder->transferMode();
    MDLEvent e;
    e.func = [this, holder, session, when, mode](void*) {
        HolderPtr h = workingBySession(session);
        // The session may have been stopped, failed or already ended while the event waited; it
        // must not be ended twice.
        if (!h || h.get() != holder || h->mDownloadEnded) return 0;
        if ((mode & 2) && h->downloadPos() <= h->rangeStart() && !wholeResourceCached()) {
            // A chunked body without a byte ends nothing: no read of it would
            // ever complete the session. It fails as any broken answer does.
            handleSessionError(session, AVERROR(EIO), h->downloadPos(), false);
            return 0;
        }
        // Uses the recorded time, so waiting in the queue does not make the measured speed look
        // lower.
        if (speedTestNotified()) mSpeedTest->stopDownload(h->downloadPos(), when, false);
        // Set before both paths below, as the session test relies on it.
        h->mDownloadEnded = true;
        // Tested before the normal end: an unfinished range would otherwise wait for a read end
        // that its missing bytes keep from coming.
        if (endedShort(*h)) {
            continueAfterShortDownload(h, session);
            return 0;
        }
        sessionDownloadEnd(session);
        // The end of a body of unknown length completes the task when the
        // resource is then wholly cached; otherwise (a range after a seek, a
        // bounded range) the missing bytes are fetched as for any other.
        if (mode & 2) {
            if (wholeResourceCached()) doComplete(mStamp.load());
            else checkDownload(false);
        }
        return 0;
    };
    mQueue->postEvent(e);
}

// Last callback of a stopped holder. The session record is cleared at once and the holder is
// released through the queue.
void MDLDownloadTask::onStopped(MDLDownloaderHolder* holder) {
    const long long session = holder->session();
    TASK_TRACE("session stopped: %lld", session);
    if (mTaskState) mTaskState->clearDownload(session);
    taskEvent(1);
    if (!mQueue) return;
    MDLEvent e;
    // Releasing on the queue means the list's reference is not dropped inside the holder's own
    // callback. The pointer is just compared with the list entries.
    e.func = [this, holder, session](void*) {
        for (auto it = mStopping.begin(); it != mStopping.end(); ++it) {
            if (it->get() == holder) {
                (*it)->mStopped = true;
                mStopping.erase(it);
                return 0;
            }
        }
        TASK_TRACE("not found from stopping list, %lld", session);
        return 0;
    };
    mQueue->postEvent(e);
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
