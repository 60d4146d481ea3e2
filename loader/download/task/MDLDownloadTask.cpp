/*
 * Runs one download task. Public calls test the task state under a mutex and hand the work to the
 * task's own event queue, where the do... methods drive strategies, downloaders and storage. The
 * state goes from 0 to 1 in init, to 2 in open, to 3 in close and back to 0 in reset, and each of
 * these calls refuses other starting states. Reads go straight to the storage on the caller's
 * thread. Each open or seek sets a new stamp, which many events carry so that work of an earlier
 * position can be told from current work.
 */
#include "loader/download/task/MDLDownloadTask.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLErrorConvert.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTaskLog.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLUrlUtils.h"
#include "loader/download/net/MDLNetWorkManager.h"
#include "loader/download/net/MDLSpeedTest.h"
#include "loader/download/strategy/MDLStrategy.h"
#include "loader/download/task/MDLBaseTaskState.h"
#include "loader/download/task/MDLDataFilter.h"
#include "loader/download/task/MDLDownloaderHolder.h"
#include "loader/download/task/MDLTaskFactory.h"
#include "platform/certverify/CertVerify.h"

// Uses this and mTaskId, so it works only in the task's member functions and in lambdas that
// capture this.
#define TASK_TRACE(fmt, ...) mdl_tracer_v2(this, "avmdl", "task", "[task-%llu] " fmt, mTaskId, ##__VA_ARGS__)

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

MDLConfigCenter* center() { return MDLSingletonsHolder::getInstance()->getConfigCenter(); }

// The fallback counts only when there is no config centre; a slot that holds 0 still gives 0.
int setting(MDLIntSlot MDLConfigCenter::*slot, int fallback) {
    MDLConfigCenter* c = center();
    return c ? (c->*slot).get() : fallback;
}

MDLNetWorkManager* netManager() {
    return dynamic_cast<MDLNetWorkManager*>(MDLSingletonsHolder::getInstance()->getNetWorkManager());
}

long long nowMs() { return getCurrentTime(); }

// Meant for measuring intervals: the steady clock does not jump when the system time is changed.
long long steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Anything but an integer, a text for example, gives -1, which callers cannot tell from a real -1.
long long toI64(const MDLValue& v) {
    switch (v.type()) {
    case MDLValue::kInt32: return v.getI32();
    case MDLValue::kInt64: return v.getI64();
    case MDLValue::kUInt64: return static_cast<long long>(v.getI64());
    default: return -1;
    }
}

// Takes a malloc'd text into a value (null gives an empty text).
MDLValue textValue(char* text) {
    MDLValue v(text ? text : "");
    free(text);
    return v;
}

} // namespace

MDLDownloadTask::MDLDownloadTask(unsigned long long taskId, MDLTaskFactory* factory)
    : mTaskId(taskId), mFactory(factory ? factory : MDLTaskFactory::instance()) {
    mLogHolder = new MDLTaskLogHolder();
    mSpeedTest = std::make_shared<MDLSpeedTest>();
    MDLConfigCenter* c = center();
    // Read once here, so a later change of the setting does not reach this task through the
    // constructor.
    mClosedPolicy = c ? c->tmp_disable_download_when_closed.get() : 0;
}

MDLDownloadTask::~MDLDownloadTask() {
    // Normally emptied by the reset work; a task deleted without it still
    // ends its downloads before its parts go.
    mWorking.clear();
    mReusable.clear();
    mStopping.clear();
    // Queued work holds a raw pointer to the task and uses its strategies, filters, states and
    // storage, so the queue goes before them.
    delete mQueue;
    mQueue = nullptr;
    if (mStrategies) {
        mStrategies->clear();
        delete mStrategies;
    }
    if (mFilters) {
        mFilters->reset();
        delete mFilters;
    }
    delete mTaskState;
    delete mNetState;
    if (mStorage) {
        mStorage->release();
        storageReleaseStoHandler(mStorage);
    }
    if (mLog) mLogHolder->giveBackLog(mLog);
    delete mLogHolder;
}

// ---------------------------------------------------------------- public operations

int MDLDownloadTask::init(const std::string& fileKey, std::shared_ptr<MDLTaskConfig> config,
                          std::shared_ptr<MDLStrategyConfig> strategyConfig) {
    if (config) {
        TASK_TRACE("enter task::init, fileid: %s, vid: %s, range: [%llu, %llu), type: %d, sourceType: %d, "
                   "readSource:%d, requestType:%d",
                   fileKey.c_str(), config->rawKey.c_str(), static_cast<unsigned long long>(config->off),
                   static_cast<unsigned long long>(config->endOff), config->requestPriority, config->srcType,
                   config->readSource, config->requestType);
    }
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (mState.load() == 0 && config) {
        // With a config the log is fetched before the checks, so that a refused init can still
        // record its error code. Without a config there may be no log, and the caller gets only
        // the -1.
        mLogHolder->setTaskConfig(config);
        if (!mLog) mLog = mLogHolder->getTaskLog();
    }
    auto record = [this](int code) {
        if (mLog) mLog->err_code = code;
        return -1;
    };
    // The order decides which code is recorded: an empty key is reported as kErrFileKey even if
    // the config or the state is unfit too.
    if (fileKey.empty()) return record(kErrFileKey);
    if (!config || !config->isValid()) return record(kErrConfig);
    if (mState.load() != 0) return record(kErrState);
    // The state change and the whole build happen under mStateMutex. open tests the state under
    // the same lock, so it cannot meet a half-built task.
    mState = 1;
    mConfig = config;
    mFileKey = fileKey;
    buildTask(fileKey, strategyConfig ? strategyConfig : std::make_shared<MDLStrategyConfig>());
    return 0;
}

// Runs inside init with mStateMutex held and needs mConfig and mLog already set. The order
// matters: the storage and the two states must exist before their pointers are copied into the
// state holder, and the strategies and filters get that holder before they are set up.
void MDLDownloadTask::buildTask(const std::string& fileKey, std::shared_ptr<MDLStrategyConfig> strategyConfig) {
    MDLTaskConfig& config = *mConfig;
    MDLConfigCenter* c = center();
    mPreloadHeader = config.headerTask;
    mLog->updateStrValue(46, config.gid);
    mLog->kind = config.requestPriority;
    mQueue = new MDLTimedEventQueue(false, nullptr);
    // A play saves to disk only when a save-to-disk decision asks for it.
    if (c && c->isStoSaveDiskScMode() && config.requestPriority == 1) config.saveDisk = 0;
    // The handler may be null, hence the tests for it throughout; an open task without storage
    // answers each read with 0.
    mStorage = storageGetStoHandler(fileKey.c_str(), config.requestPriority, mTaskId);
    if (mStorage) {
        mStorage->setListener(this);
        mStorage->setLog(mLog);
        mStorage->init(config);
    }
    mTaskState = new MDLBaseTaskState();
    mNetState = new MDLBaseNetworkState();
    mStorageState = mStorage;
    if (mStorage) mLog->cache_content_length = mStorage->getResourceSize();
    mTaskState->setLog(mLogHolder);
    mTaskState->updateTaskConfig(mConfig);
    MDLStateHolder states;
    states.taskState = mTaskState;
    states.networkState = mNetState;
    states.storageState = mStorageState;
    mStrategies = new MDLStrategyHolder(mTaskId);
    mStrategies->setStateQuery(states);
    mStrategies->setEventHandler(this);
    mStrategies->allocStrategies(*strategyConfig);
    mStrategies->setSpeedTest(mSpeedTest);
    // With the lazy setting on, or without a config centre, this step waits for doOpen or doSeek,
    // which skip it when the cache already covers the wanted range.
    if ((c ? c->tmp_lazy_init_strategy.get() : 1) == 0) mStrategies->initStrategies();
    mFilters = new MDLDataFilterHolder();
    mFilters->setEventHandler(this);
    mFilters->setStateHolder(states);
    // The task itself is the end of the filter chain, so filtered bytes come back to its own
    // writeData.
    mFilters->setOutputWriter(this);
    // The holder's init takes a non-const vector, so it works on a copy and the configuration's
    // list stays untouched.
    std::vector<int> filters(config.dataFilter.begin(), config.dataFilter.end());
    mFilters->init(filters);
    if (c && c->cfg_post_task_config_event.get() > 0) strategyEvent(12, configMessage());
    mFatal = false;
    mRunning = true;
}

int MDLDownloadTask::open(int async) {
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        const int state = mState.load();
        if (state != 1) {
            TASK_TRACE("state error: %d", state);
            // Opening an open task starts nothing and still returns -1, but the queued
            // reopenNotify repeats to the listener what it may have missed.
            if (state == 2) {
                MDLEvent e;
                e.func = [this](void*) {
                    reopenNotify();
                    return 0;
                };
                mQueue->postEvent(e);
            }
            return -1;
        }
        mState = 2;
        mStamp = nowMs();
        mLog->start_t = nowMs();
        // A cache that holds part of the resource is read only once the
        // server's first answer shows the same resource: bytes of two
        // versions never meet in one read.
        long long cachedSize = 0;
        // Set before the open event is queued, so that a read right after open already sees it.
        // With a resource of 1000 bytes, a range from 0 to the end and the first hole at 400, the
        // flag is true and reads return 0; with the first hole at 1000 it is false.
        mCacheUnconfirmed = mStorage && mStorage->getResourceSize() > 0 && !cacheTest(cachedSize);
    }
    // The lock has ended by now because doOpen takes mStateMutex itself; a send that waits for
    // doOpen would otherwise never return.
    MDLEvent e;
    e.func = [this](void*) {
        doOpen();
        return 0;
    };
    if (async) mQueue->postEvent(e);
    else mQueue->sendEvent(e);
    return 0;
}

// Returns the bytes read, 0 when there is nothing to give at the moment, and -1 when the task is
// not open. A null buffer, a size of 0 or less, missing storage, an unconfirmed cache and a
// negative answer from the storage all count as 0.
int MDLDownloadTask::read(unsigned char* buf, int size, long long offset) {
    // The state is tested under mStateMutex and the storage read without it,
    // so that a host's seek, close or query never waits on the disk. The
    // read mutex keeps the storage from being given back while a read is in it.
    std::lock_guard<std::mutex> reading(mReadMutex);
    long long stamp = 0;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mState.load() != 2) {
            // doSeek replaces mLog with atomic_store on the queue thread. The reader therefore
            // loads its own shared pointer, which keeps the log it writes to alive.
            if (std::shared_ptr<MDLTaskLog> log = std::atomic_load(&mLog)) log->err_code = kErrState;
            return -1;
        }
        if (!buf || size <= 0 || !mStorage || mCacheUnconfirmed.load()) return 0;
        if (mReadPos < 0) mReadPos = mProgressPos = offset;
        stamp = mStamp.load();
    }
    int n = mStorage->readAt(buf, static_cast<unsigned long>(size), offset);
    std::shared_ptr<MDLTaskLog> log = std::atomic_load(&mLog);
    log->upperlayer_last_read_off = offset;
    log->upperlayer_last_read_time = nowMs();
    log->upperlayer_last_read_size = n;
    std::lock_guard<std::mutex> lock(mStateMutex);
    // A seek or a close meanwhile owns the positions now.
    if (mState.load() != 2 || mStamp.load() != stamp) return n > 0 ? n : 0;
    if (n > 0) {
        mReadPos = offset + n;
        mNoDataCount = 0;
        mTaskState->updateTaskState(4, MDLValue(mReadPos));
        MDLConfigCenter* c = center();
        const bool complete = log->finish.get() != 0;
        if (c && c->cfg_read_check_71.get() != 0 && !(c->tmp_lazy_init_strategy.get() != 0 && complete)) {
            const long long now = steadyMs();
            // Limits how often reading triggers a download check. With mProgressPos at 0, a read
            // up to 16384 posts nothing by size and one up to 16385 does; slower readers get a
            // check once more than 100 ms have passed. A time of 0, as after a seek, switches the
            // time test off until the size test has passed once.
            if (mReadPos - mProgressPos > 16384 || (mProgressTime != 0 && now - mProgressTime > 100)) {
                mProgressPos = mReadPos;
                mProgressTime = now;
                if (!complete) {
                    MDLEvent e;
                    e.func = [this](void*) {
                        // Forgotten before the check starts, so that a read during the check can
                        // post a new event instead of being matched with this one.
                        mProgressEventId = -1;
                        return checkDownload(false);
                    };
                    mProgressEventId = mQueue->postEventIfNotExist(e, mProgressEventId.load());
                }
            }
        }
        return n;
    }
    MDLConfigCenter* c = center();
    const int times = c ? c->no_data_ignore_blockflag_times.get() : 0;
    // Counts empty reads in a row, since a read with data sets the counter back to 0. With a
    // setting of 3, the third empty read posts the event and counting starts again; with 0 nothing
    // is counted.
    if (times > 0 && ++mNoDataCount >= times) {
        mNoDataCount = 0;
        MDLEvent e;
        e.func = [this](void*) {
            mUnblockEventId = -1;
            // Key 42 is 1 for this one check only and goes back to 0 right after it, so later
            // checks on the queue run without it.
            mTaskState->updateTaskState(42, MDLValue(1));
            checkDownload(false);
            mTaskState->updateTaskState(42, MDLValue(0));
            return 0;
        };
        mUnblockEventId = mQueue->postEventIfNotExist(e, mUnblockEventId.load());
    }
    return 0;
}

int MDLDownloadTask::seek(long long offset, int /*whence*/, long long& stamp) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (mState.load() != 2) return -1;
    // Strictly increasing, so that two seeks within one millisecond differ.
    long long now = nowMs();
    // With a previous stamp of 5000 and a clock at 5000, or set back to 4990, the new stamp is
    // 5001.
    long long previous = mStamp.load();
    if (now <= previous) now = previous + 1;
    // Seeking is set before the new stamp: an event posted with the new
    // stamp while the seek waits for its turn is seen as posted in a seek.
    mSeeking = true;
    mStamp = now;
    stamp = now;
    mReadPos = offset;
    mProgressPos = offset;
    mProgressTime = 0;
    // Both events were posted for the old position. The exchange takes the id and forgets it in
    // one step, so an id posted later is not lost.
    mQueue->eraseEvent(mProgressEventId.exchange(-1));
    mQueue->eraseEvent(mUnblockEventId.exchange(-1));
    MDLEvent e;
    e.func = [this, offset, now](void*) {
        doSeek(offset, now);
        return 0;
    };
    mQueue->postEvent(e);
    return 0;
}

int MDLDownloadTask::close() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (mState.load() != 2) return -1;
    // Reads are refused from here on, although doClose runs later on the queue.
    mState = 3;
    MDLEvent e;
    e.func = [this](void*) {
        doClose();
        return 0;
    };
    mQueue->postEvent(e);
    return 0;
}

int MDLDownloadTask::reset(int async) {
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mState.load() != 3) return -1;
        mState = 0;
    }
    // Called on the caller's thread and not through the queue, because a strategy step still
    // running there would hold up doReset.
    if (mStrategies) mStrategies->interrupt();
    MDLEvent e;
    e.func = [this](void*) {
        doReset();
        return 0;
    };
    if (async) mQueue->postEvent(e);
    else mQueue->sendEvent(e);
    return 0;
}

int MDLDownloadTask::pause() {
    if (mState.load() == 3 || !mQueue) return -1;
    MDLEvent e;
    e.func = [this](void*) {
        doPause();
        return 0;
    };
    mQueue->postEvent(e);
    return 0;
}

int MDLDownloadTask::resume() {
    if (mState.load() == 3 || !mQueue) return -1;
    MDLEvent e;
    e.func = [this](void*) {
        doResume();
        return 0;
    };
    mQueue->postEvent(e);
    return 0;
}

// Keys 6, 11, 12 and 14 are answered in any state and without mStateMutex; the others need an open
// task. 0 means handled and -1 no answer. Key 11 leaves out unchanged when the task is not
// running, so the caller has to set it beforehand.
int MDLDownloadTask::query(int key, MDLValue& out) {
    if (key == 11) {
        if (mRunning.load()) out = 1;
        return 0;
    }
    if (key == 12) {
        out = mNetworkBytes.load(std::memory_order_relaxed);
        return 0;
    }
    if (key == 14) {
        std::lock_guard<std::mutex> lock(mCauseMutex);
        if (mFailureCause.empty()) return -1;
        out = mFailureCause.c_str();
        return 0;
    }
    if (key == 6) {
        std::string text = mLogHolder->generateLastConnInfo();
        if (text.empty()) return -1;
        out = text.c_str();
        return 0;
    }
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (mState.load() != 2) return -1;
    switch (key) {
    case 5: out = static_cast<int>(mTaskState->queryTaskValueI(12, nullptr)); return 0;
    case 7: out = mTaskState->queryTaskValueStr(18, nullptr).c_str(); return 0;
    case 8: out = static_cast<long long>(mStorage ? mStorage->queryStorageStateI(kStoStateBufferedSize, nullptr) : -1); return 0;
    case 9: out = static_cast<long long>(mStorage ? mStorage->queryStorageStateI(kStoStateCapacity, nullptr) : -1); return 0;
    case 13: {
        if (!mStorage) return -1;
        const bool failed = mStorage->queryStorageStateI(kStoStateNotCached, nullptr) > 0;
        // The exchange lets the warning be traced once per task, however often a host asks.
        if (failed && !mCacheFailureTraced.exchange(true)) {
            TASK_TRACE("[warn] cache file not written, key: %s", mConfig ? mConfig->fileKey.c_str() : "");
        }
        out = static_cast<long long>(failed ? 1 : 0);
        return 0;
    }
    default: return -1;
    }
}

void MDLDownloadTask::setListener(MDLListener* listener) {
    // notify calls the listener under this same mutex. Once setListener returns, no call into the
    // old listener is under way; in turn, a listener must not call setListener from inside notify,
    // which would lock the mutex twice on one thread.
    std::lock_guard<std::mutex> lock(mListenerMutex);
    mListener = listener;
}

void MDLDownloadTask::setTaskEventListener(MDLTaskEventListener* listener) {
    if (setting(&MDLConfigCenter::tmp_en_post_task_ev, 1) != 0) mEventListener = listener;
}

// ---------------------------------------------------------------- events

int MDLDownloadTask::post(int (MDLDownloadTask::*fn)(const MDLValue&, long long), const MDLValue& value,
                          int delayMs) {
    if (!mQueue) return -1;
    // The plain stamp is taken here, not eventStamp, so an event posted while a seek waits in the
    // queue already counts for the new position.
    const long long stamp = mStamp.load();
    MDLEvent e;
    e.func = [this, fn, value, stamp](void*) { return (this->*fn)(value, stamp); };
    return delayMs > 0 ? mQueue->postEventDelay(e, delayMs) : mQueue->postEvent(e);
}

int MDLDownloadTask::postEvent(int what, const MDLValue& value) {
    return postEventDelay(what, 0, value);
}

// The stamp an event posted now carries. One posted between a seek and its
// handling comes from work of the old position (a completion, say): it gets
// no stamp of a position, so that it ends nothing at the new one.
long long MDLDownloadTask::eventStamp() const {
    // The stamp is read before the flag, the reverse of the order in seek. Whoever sees the new
    // stamp therefore also sees the flag, unless doSeek has already cleared it. The -1 does not
    // match the millisecond times that mStamp holds.
    const long long stamp = mStamp.load();
    return mSeeking.load() ? -1 : stamp;
}

int MDLDownloadTask::postEventDelay(int what, int delayMs, const MDLValue& value) {
    if (!mQueue) return -1;
    const long long stamp = eventStamp();
    MDLEvent e;
    e.func = [this, what, value, stamp](void*) { return runEvent(what, value, stamp); };
    return delayMs > 0 ? mQueue->postEventDelay(e, delayMs) : mQueue->postEvent(e);
}

int MDLDownloadTask::postEventDelayIfNotExist(int eventId, int what, int delayMs, const MDLValue& value) {
    if (!mQueue) return -1;
    const long long stamp = eventStamp();
    MDLEvent e;
    e.func = [this, what, value, stamp](void*) { return runEvent(what, value, stamp); };
    return mQueue->postEventDelayIfNotExist(e, delayMs, eventId);
}

int MDLDownloadTask::postEvent(EventFn fn, void* user, const MDLValue& value) {
    return postEventDelay(0, fn, user, value);
}

// The user pointer is kept as it is until the event runs, so its target has to live that long.
// These events carry no stamp and run even after a seek.
int MDLDownloadTask::postEventDelay(int delayMs, EventFn fn, void* user, const MDLValue& value) {
    if (!fn || !mQueue) return -1;
    MDLEvent e;
    e.func = [fn, user, value](void*) { return fn(user, value); };
    return delayMs > 0 ? mQueue->postEventDelay(e, delayMs) : mQueue->postEvent(e);
}

int MDLDownloadTask::sendEvent(int what, const MDLValue& value) {
    if (!mQueue) return -1;
    const long long stamp = mStamp.load();
    MDLEvent e;
    e.func = [this, what, value, stamp](void*) { return runEvent(what, value, stamp); };
    return mQueue->sendEvent(e);
}

// The empty event is sent, not posted, so the call returns once the queue has come to it, after
// the work that was due before it.
void MDLDownloadTask::waitQueued() {
    if (!mQueue) return;
    MDLEvent e;
    e.func = [](void*) { return 0; };
    mQueue->sendEvent(e);
}

void MDLDownloadTask::releaseStorage() {
    bool wasOpen;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        const int state = mState.load();
        if (state == 0 || !mQueue) return; // reset: nothing left to give back
        // State 3 stops reads at once and leaves the task ready for reset. doClose is run below
        // only if the task was still open, since after a close it has been queued already.
        wasOpen = state == 2;
        mState = 3;
    }
    TASK_TRACE("release storage, open: %d", wasOpen ? 1 : 0);
    if (mStrategies) mStrategies->interrupt();
    MDLEvent e;
    e.func = [this, wasOpen](void*) {
        if (wasOpen) doClose();
        mFatal = true; // no download starts any more
        mRunning = false;
        endDownloadsAndStorage();
        return 0;
    };
    mQueue->sendEvent(e);
}

int MDLDownloadTask::eraseEvent(int eventId) { return mQueue ? mQueue->eraseEvent(eventId) : -1; }

int MDLDownloadTask::runEvent(int what, const MDLValue& value, long long stamp) {
    const bool emptyText = value.type() == MDLValue::kText && value.getCStr()[0] == '\0';
    // An empty text is dropped for these three events, so that no empty URL is appended and no log
    // text is overwritten with nothing.
    if (emptyText && (what == 5 || what == 31 || what == 38)) return 0;
    MDLConfigCenter* c = center();
    switch (what) {
    case 0: doFatal(static_cast<int>(toI64(value))); break;
    case 1: mLog->is_call_f_api = static_cast<int>(toI64(value)); break;
    case 2: doComplete(stamp); break;
    case 3: doPause(); break;
    case 4: doResume(); break;
    case 5:
        if (value.type() == MDLValue::kText) mConfig->appendUrl(value.getCStr());
        mTaskState->updateTaskState(21, value);
        break;
    case 6: {
        const long long size = toI64(value);
        const int nb = c ? c->cfg_non_block_range_size.get() : 4096;
        // toI64 gives -1 for a text, so a value of the wrong type fails the size test and sets no
        // range.
        if (c && c->cfg_post_task_config_event.get() >= 1 && size >= 1 && nb >= 0 && mStorage) {
            mStorage->setNonBlockRange(static_cast<int>(size), nb);
            mLog->nb_range_size = nb;
        }
        break;
    }
    case 30: mLog->taskEvent30 = static_cast<int>(toI64(value)); break;
    case 31:
        mLog->updateStrValue(40, value.getCStr());
        if (!mConfig->traceId.empty()) {
            if (MDLLogManager* logs = MDLSingletonsHolder::getInstance()->getLogManager())
                logs->updateExtraInfo(mConfig->traceId, value.getCStr());
        }
        break;
    case 32: mTaskState->updateTaskState(28, value); break;
    case 35: mTaskState->updateTaskState(34, value); break;
    case 36:
        if (mStorage) mStorage->configFileExtBuffer(toI64(value));
        break;
    case 37: checkDownload(false); break;
    case 38: mLog->updateStrValue(56, value.getCStr()); break;
    case 60:
        // With no downloader at work, the strategies first hear the code as event 21 and the check
        // is queued behind it, so they can take it into account. Otherwise the working downloaders
        // get the code themselves as config key 18.
        if (mWorking.empty()) {
            MDLMessage m;
            m.setInt32("err_code", static_cast<int>(toI64(value)));
            m.setString("err_msg", "n80 exit");
            strategyEvent(21, m);
            MDLEvent e;
            e.func = [this](void*) { return checkDownload(false); };
            mQueue->postEvent(e);
        } else {
            for (auto& h : mWorking) h->config(18, value);
        }
        break;
    default: break;
    }
    return 0;
}

// Only posts, so that transferAll runs on the task's queue and not on the caller's thread. The
// reported range is not used.
void MDLDownloadTask::bufferUpdate(long long, long long, long long) {
    if (!mQueue) return;
    MDLEvent e;
    e.func = [this](void*) {
        transferAll();
        return 0;
    };
    mQueue->postEvent(e);
}

void MDLDownloadTask::bufferExhausted() {
    // While the flag is set, further calls post nothing, so a reader that keeps running dry does
    // not fill the queue with checks.
    if (!mQueue || mExhaustPosted.exchange(true)) return;
    MDLEvent e;
    e.func = [this](void*) {
        checkDownload(false);
        transferAll();
        return 0;
    };
    mQueue->postEvent(e);
}

void MDLDownloadTask::cacheError(int kind, long long code, long long offset) {
    if (!mQueue) return;
    MDLEvent e;
    e.func = [this, kind, code, offset](void*) {
        doCacheError(kind, code, offset);
        return 0;
    };
    mQueue->postEvent(e);
}

// ---------------------------------------------------------------- notifications

void MDLDownloadTask::notify(int code, const MDLValue& value) {
    std::lock_guard<std::mutex> lock(mListenerMutex);
    if (mListener) mListener->notify(0, code, value);
}

// With tmp_preload_end_msg on, a failed task of priority 2 sends message 4 with the resource info,
// the message doComplete also sends; otherwise a failure is message 2 with its code.
void MDLDownloadTask::notifyFatal(int code) {
    if (mConfig && mConfig->requestPriority == 2 && setting(&MDLConfigCenter::tmp_preload_end_msg, 0) != 0) {
        notify(4, textValue(mStorage ? mStorage->queryResourceInfo(0) : nullptr));
    } else {
        notify(2, MDLValue(code));
    }
}

void MDLDownloadTask::reopenNotify() {
    if (mStorage && mStorage->getResourceSize() > 0) notify(0, MDLValue(static_cast<long long>(mStorage->getResourceSize())));
    notify(12, MDLValue(mTransferMode.load()));
    if (mContentChecked) notify(13, MDLValue(1));
    if (mFatal.load()) notifyFatal(mLastFatal.load());
}

void MDLDownloadTask::strategyEvent(int id, const MDLMessage& message) {
    if (mStrategies) mStrategies->updateTaskEvent(id, message);
}

// The config travels as a plain address without a reference, so a receiver may use it only as long
// as the task keeps mConfig.
MDLMessage MDLDownloadTask::configMessage() const {
    MDLMessage m;
    m.setInt64("task_config_ptr", static_cast<long long>(reinterpret_cast<intptr_t>(mConfig.get())));
    return m;
}

MDLMessage MDLDownloadTask::closeMessage() {
    MDLMessage m = configMessage();
    char* info = mStorage ? mStorage->queryResourceInfo(0) : nullptr;
    m.setString("file_info", info ? info : "");
    free(info);
    long long down = 0;
    long long written = 0;
    if (mStorage) mStorage->getDownAdnWriteStat(down, written);
    m.setInt64("down_size", down);
    m.setInt64("write_disk_size", written);
    int code = mLog->err_code;
    // A storage write error replaces the logged code only when that is not negative: 0 becomes
    // kErrStorage, while an earlier error such as -5 is kept as the first cause.
    if (code >= 0 && mStorage && mStorage->queryStorageStateI(kStoStateWriteError, nullptr) > 0) code = kErrStorage;
    m.setInt32("err_code", code);
    m.setInt32("preload_header", mPreloadHeader);
    return m;
}

void MDLDownloadTask::taskEvent(int event) {
    if (MDLTaskEventListener* l = mEventListener.load())
        l->onTaskEvent(-1, mFileKey, mConfig ? mConfig->requestPriority : 0, event, std::string());
}

// With the setting at 1, text answers are left out: "text/html" gives false, "video/mp4" and an
// empty type give true. With other settings the result is true.
bool MDLDownloadTask::speedTestNotified() const {
    MDLConfigCenter* c = center();
    return !(c && c->cfg_speed_test_notify.get() == 1 && mContentType.compare(0, 5, "text/") == 0);
}

bool MDLDownloadTask::tracksReadPos() const {
    // 0 tracks the position for every task, 1 only for tasks of priority 1, and any other value
    // for none.
    const int v = setting(&MDLConfigCenter::tmp_only_pt_update_rdoff, 1);
    return v == 0 || (v == 1 && mConfig->requestPriority == 1);
}

// ---------------------------------------------------------------- task work

bool MDLDownloadTask::cacheTest(long long& cachedSize) {
    if (!mStorage) return false;
    const long long size = mStorage->getResourceSize();
    if (size <= 0) return false;
    const long long off = mConfig->off;
    // The cache is enough when its first hole from off lies at or behind the end of the resource
    // or of the wanted range. With off 100, endOff 500 and size 1000, a hole at 1000 gives a
    // cachedSize of 900, a hole at 600 gives 500, and a hole at 300 fails and leaves cachedSize as
    // it was.
    const long long hole = mStorage->findNextHoleFrom(off).first;
    if (hole >= size) {
        cachedSize = size - off;
        return true;
    }
    if (mConfig->endOff != 0 && hole >= mConfig->endOff) {
        cachedSize = hole - off;
        return true;
    }
    return false;
}

// Tells the listener the resource size before any server answer, provided the cache reaches a
// limit. With off 0 and a setting of 65536, a first hole at 70000 is enough; an endOff of 50000
// lowers the limit to 50000.
void MDLDownloadTask::checkResourceEndOffset() {
    long long limit;
    if (mConfig->requestType == 0 && mConfig->checkResourceEndOffset != 0) {
        limit = mConfig->checkResourceEndOffset;
    } else {
        const int extra = setting(&MDLConfigCenter::tmp_check_resource_cache_size, 0);
        if (extra < 1) return;
        limit = mConfig->off + extra;
    }
    if (mConfig->endOff != 0 && limit >= mConfig->endOff) limit = mConfig->endOff;
    if (!mStorage) return;
    const long long size = mStorage->getResourceSize();
    if (size > 0 && mStorage->findNextHoleFrom(mConfig->off).first >= limit) notify(0, MDLValue(size));
}

void MDLDownloadTask::firstOpen(bool needDownload) {
    // Served from the cache alone: the task stops counting as running, and the listener gets the
    // size here because no server answer will bring it.
    if (!needDownload) {
        mRunning = false;
        if (mStorage && mStorage->getResourceSize() > 0)
            notify(0, MDLValue(static_cast<long long>(mStorage->getResourceSize())));
        mTaskState->updateTaskState(12, MDLValue(-1));
        mLog->cache_hit_off = mLog->cache_content_length.get();
        if (mStorage) mStorage->tryNotifyCacheEnd();
    }
    if (mFactory) mFactory->taskStart(this, mConfig, needDownload);
    if (needDownload) {
        if (MDLNetWorkManager* net = netManager()) {
            // preConnectByUrls takes modifiable strings, so the URLs are duplicated for the call
            // and freed right after it.
            std::vector<char*> urls;
            for (const std::string& u : mConfig->getUrls()) urls.push_back(strdup(u.c_str()));
            net->preConnectByUrls(urls);
            for (char* u : urls) free(u);
        }
    }
}

void MDLDownloadTask::doOpen() {
    mQueueThread = std::this_thread::get_id();
    cancelRetry();
    mFailedDownloads = 0;
    mNoServerInARow = 0;
    {
        std::lock_guard<std::mutex> lock(mStateMutex); // the reader's positions
        mReadPos = mProgressPos = mConfig->off;
    }
    if (tracksReadPos()) mTaskState->updateTaskState(4, MDLValue(static_cast<long long>(mConfig->off)));
    MDLConfigCenter* c = center();
    const bool lazy = (c ? c->tmp_lazy_init_strategy.get() : 1) != 0;
    long long cachedSize = 0;
    // Only the lazy mode takes the short way through the cache; without it, even a fully cached
    // range goes through the strategies and checkDownload.
    const bool cached = lazy && cacheTest(cachedSize);
    if (!cached) {
        checkResourceEndOffset();
        mStrategies->initStrategies();
        strategyEvent(0, configMessage());
        checkDownload(true);
        // Nothing asks the server now (the strategy waits for the reader):
        // the cached bytes are read, and a change met later fails the task.
        if (runningCount() == 0) mCacheUnconfirmed = false;
    } else {
        mCacheUnconfirmed = false;
        const int prio = mConfig->requestPriority;
        // Priority 1 needs only its setting, while priority 2 needs its own setting and
        // preloadUseCache at 1 in the task's config. Either way the task ends from the cache; the
        // choice decides which events the strategies get.
        const bool useCache = (c && c->tmp_sc_ev_use_cache.get() != 0 && prio == 1) ||
                              (c && c->tmp_sc_ev_preload_use_cache.get() != 0 && prio == 2 &&
                               mConfig->preloadUseCache == 1);
        if (useCache) {
            firstOpen(false);
            MDLMessage m = configMessage();
            m.setInt64("file_size", mStorage->getResourceSize());
            m.setInt64("cache_size", cachedSize);
            m.setInt32("preload_header", mPreloadHeader);
            doUseCacheComplete(m, mStamp.load());
        } else {
            strategyEvent(0, configMessage());
            firstOpen(false);
            doComplete(mStamp.load());
        }
    }
    if (mConfig->notifyEngine && !mFileKey.empty() && !mConfig->urls.empty()) {
        std::vector<std::string> urls = mConfig->getUrls();
        const int taskType = mConfig->handlerValue > 0 ? mConfig->handlerValue : mConfig->requestPriority;
        std::string text = mFileKey + ",0," + urlEncode(urls.front()) + ",null";
        if (MDLLogManager* logs = MDLSingletonsHolder::getInstance()->getLogManager())
            logs->onNotifyInfo(24, 0, taskType, text.c_str());
        TASK_TRACE("notify task open, tasktype: %d", taskType);
    }
}

void MDLDownloadTask::doSeek(long long offset, long long stamp) {
    // After two quick seeks the first finds the stamp of the second here and returns, so only the
    // last one moves the task and sends message 3.
    if (stamp != mStamp.load()) return;
    // Bytes received before the seek are stored before the storage moves.
    commitWork();
    // The old log gets its closing values first and is given back only at the end, when the new
    // one is in use by the task and the storage.
    std::shared_ptr<MDLTaskLog> old = mLog;
    old->updateStrValue(8, mConfig->encodeConfig(std::max<int64_t>(old->cache_content_length, old->net_content_length)));
    old->kind = mConfig->requestPriority;
    old->end_t = nowMs();
    mTaskState->updateTaskState(23, MDLValue(offset));
    std::shared_ptr<MDLTaskLog> fresh = mLogHolder->getTaskLog();
    fresh->start_t = nowMs();
    fresh->kind = mConfig->requestPriority;
    fresh->taskEvent30 = old->taskEvent30.get();
    std::atomic_store(&mLog, fresh);

    mStartedCount = 0;
    // Events posted from here on carry the current stamp again, so a completion at the new
    // position counts.
    mSeeking = false;
    mFatal = false;
    cancelRetry();
    mFailedDownloads = 0;
    mNoServerInARow = 0;
    strategyEvent(1, MDLMessage());
    mRunning = true;
    TASK_TRACE("doSeek to: %lld", offset);

    const bool hadWorking = !mWorking.empty();
    // The member list is emptied before the holders are stopped, so that code run by a stop finds
    // no downloader of the old position in it.
    HolderList working;
    working.swap(mWorking);
    for (auto& h : working) {
        h->eraseFromWorkingList();
        stopHolder(h, false);
    }
    if (hadWorking) strategyEvent(3, MDLMessage());

    {
        std::lock_guard<std::mutex> lock(mStateMutex); // the reader's positions
        mReadPos = mProgressPos = offset;
    }
    if (tracksReadPos()) mTaskState->updateTaskState(4, MDLValue(offset));
    mConfig->off = offset;
    if (mStorage) {
        mStorage->stopDownload();
        mStorage->seek(offset, 1);
        mStorage->setLog(fresh);
    }
    // -1 stands for no download position yet; doCacheError skips its comparison for negative
    // values.
    mTaskState->updateTaskState(5, MDLValue(-1LL));
    mTaskState->updateTaskState(30, MDLValue(-1LL));
    mStrategies->reset(true);

    MDLConfigCenter* c = center();
    long long cachedSize = 0;
    const bool lazy = (c ? c->tmp_lazy_init_strategy.get() : 1) != 0;
    if (lazy && cacheTest(cachedSize)) {
        firstOpen(false);
        if (c && c->tmp_sc_ev_seek_use_cache.get() != 0) {
            MDLMessage m;
            m.setInt64("file_size", mStorage->getResourceSize());
            m.setInt64("cache_size", cachedSize);
            m.setInt32("preload_header", mPreloadHeader);
            doUseCacheComplete(m, stamp);
        } else {
            doComplete(stamp);
        }
    } else {
        mStrategies->initStrategies();
        checkDownload(true);
    }
    if (mStorage) fresh->cache_content_length = mStorage->getResourceSize();
    mQueue->eraseEvent(mWriteEventId.exchange(-1));
    mLogHolder->giveBackLog(old);
    // The same stamp that seek gave its caller, so the listener can match this notice with its
    // request.
    notify(3, MDLValue(stamp));
}

void MDLDownloadTask::doClose() {
    TASK_TRACE("doClose, error code:%d", mLog->err_code.get());
    mLog->updateStrValue(8, mConfig->encodeConfig(std::max<int64_t>(mLog->cache_content_length, mLog->net_content_length)));
    mLog->kind = mConfig->requestPriority;
    mLog->end_t = nowMs();
    // Only the first closing task takes a real start-up value; later ones record -1.
    MDLGlobalInfo& global = MDLGlobalInfo::Instance();
    int64_t startup = global.pending.load();
    // A failed exchange reloads startup. With 800 pending and two tasks closing at once, one
    // stores -1 and keeps 800, and the other then reads -1 and leaves the loop. A pending 0 is
    // recorded as 0 and stays.
    while (startup > 0 && !global.pending.compare_exchange_weak(startup, int64_t{-1})) {
    }
    mLog->startUpValue = startup;
    if (setting(&MDLConfigCenter::tmp_enable_net_point_log, 0) > 0) {
        if (MDLNetWorkManager* net = netManager()) {
            mLog->total_tcpconn_cnt = net->getTotalSockNum();
            mLog->dns_cache_size = net->getDnsCacheSize();
        }
    }
    cancelRetry();
    // The downloaders are stopped before closeMessage collects the byte counts and the error code
    // for the strategies.
    stopAllWorking(true);
    strategyEvent(2, closeMessage());
}

void MDLDownloadTask::doReset() {
    TASK_TRACE("start doReset");
    cancelRetry();
    // Comes before the states are deleted, because it still calls stopDownload on mTaskState. The
    // factory is told last, when the task has put its parts away.
    endDownloadsAndStorage();
    delete mTaskState;
    mTaskState = nullptr;
    delete mNetState;
    mNetState = nullptr;
    mQueue->endQueue();
    TASK_TRACE("end doReset");
    mLogHolder->giveBackLog(mLog);
    if (mFactory) mFactory->taskHasQuit(this);
}

// Runs from releaseStorage and again from a later doReset. Emptied lists and nulled pointers let
// the second run pass without doing anything twice.
void MDLDownloadTask::endDownloadsAndStorage() {
    for (auto* list : {&mWorking, &mReusable}) {
        for (auto& h : *list) {
            mTaskState->stopDownload(h->session());
            h->eraseFromWorkingList();
            h->stop();
        }
    }
    // Dropping the holders ends their downloaders: no downloader thread
    // enters the task after this point.
    mWorking.clear();
    mReusable.clear();
    mStopping.clear();
    if (mStrategies) {
        mStrategies->clear();
        // The strategies lose their access to the states and to the task before they are deleted.
        mStrategies->setStateQuery(MDLStateHolder());
        mStrategies->setEventHandler(nullptr);
        delete mStrategies;
        mStrategies = nullptr;
    }
    if (mFilters) {
        mFilters->reset();
        delete mFilters;
        mFilters = nullptr;
    }
    mStorageState = nullptr;
    // A reader that passed its state test before the state changed leaves the storage first.
    { std::lock_guard<std::mutex> reading(mReadMutex); }
    if (mStorage) {
        // Repeats until nothing more is reported as written, so that pending bytes are stored
        // before the release; a negative result ends the loop too.
        while (mStorage->commitWrites(nullptr) > 0) {
        }
        mStorage->release();
        storageReleaseStoHandler(mStorage);
        mStorage = nullptr;
    }
}

void MDLDownloadTask::doPause() {
    MDLConfigCenter* c = center();
    const int pauseDl = c ? c->tmp_pause_dl.get() : 0;
    if (pauseDl != 0) {
        for (auto& h : mWorking) h->pause();
    }
    // With both settings at 0 a pause has no effect. With only tmp_enable_notify_tf_pause on, the
    // downloads go on and just the factory learns of the pause. The exchange below keeps a second
    // pause from being reported again.
    if (pauseDl == 0 && (c ? c->tmp_enable_notify_tf_pause.get() : 0) == 0) return;
    if (!mWorking.empty()) mLog->paause_c += 1;
    if (mRunning.exchange(false) && mFactory) mFactory->taskPaused(this);
}

void MDLDownloadTask::doResume() {
    // A finished, failed or running task is not reported as resumed. Downloaders paused by doPause
    // then go on where they are; with none at work, checkDownload decides whether to start one.
    if (!(mLog->finish.get() != 0 || mFatal.load() || mRunning.load())) {
        mRunning = true;
        if (mFactory) mFactory->taskResumed(this);
    }
    if (setting(&MDLConfigCenter::tmp_pause_dl, 0) != 0 && !mWorking.empty()) {
        for (auto& h : mWorking) h->resume();
    } else {
        checkDownload(false);
    }
}

void MDLDownloadTask::doComplete(long long stamp) {
    // A completion from before a seek has another stamp and must not mark the new position as
    // finished. The messages below go out in either case.
    if (stamp == mStamp.load()) {
        if (mLog->finish.get() == 0 && mStorage) mStorage->tryNotifyCacheEnd();
        mLog->finish = 1;
        mRunning = false;
    }
    strategyEvent(9, closeMessage());
    notify(4, textValue(mStorage ? mStorage->queryResourceInfo(0) : nullptr));
    if (mFactory) mFactory->taskComplete(this);
}

void MDLDownloadTask::doUseCacheComplete(MDLMessage& message, long long stamp) {
    if (stamp == mStamp.load()) {
        mLog->finish = 1;
        mRunning = false;
    }
    notify(4, textValue(mStorage ? mStorage->queryResourceInfo(0) : nullptr));
    if (mFactory) mFactory->taskComplete(this);
    // The strategies hear of the end last here, after the listener and the factory, whereas
    // doComplete tells them first.
    strategyEvent(19, message);
}

void MDLDownloadTask::noteFailure(int code) {
    std::string cause = ff_mdlErrText(code, mLastHttpStatus.load());
    const int verify = mLastVerifyResult.load();
    // The check result is added only for a rejected certificate, so a value left from another
    // connection does not end up in an unrelated error text.
    if (code == kMdlErrCertRejected && verify != 0) cause += ": " + zvplatform::certverify::resultText(verify);
    std::lock_guard<std::mutex> lock(mCauseMutex);
    mFailureCause = cause;
}

void MDLDownloadTask::doFatal(int code) {
    TASK_TRACE("[warn] fatal error: %d", code);
    mFatal = true;
    mRunning = false;
    // Kept so that reopenNotify can repeat the error on a second open. doSeek clears mFatal, which
    // gives the task a fresh start at the new position.
    mLastFatal = code;
    noteFailure(code); // before the listener hears the error: its reader asks for the words
    stopAllWorking(true);
    if (mFactory) mFactory->taskFailed(this);
    notifyFatal(code);
    mLog->err_code = code;
}

void MDLDownloadTask::doCacheError(int kind, long long code, long long offset) {
    if (!mStrategies) return; // storage given back at a stop
    if (kind == 0) {
        mLog->cache_error = static_cast<int>(code);
        if (!mWorking.empty()) {
            const long long p = mTaskState->queryTaskValueI(5, nullptr);
            TASK_TRACE("last down pos: %lld. read from: %lld", p, offset);
            // The download already stands at the offset the reader needs, so a restart would begin
            // at the same byte. With key 5 at 4096, an error at 4096 returns here and one at 8192
            // goes on.
            if (p >= 0 && p == offset) return;
        } else {
            TASK_TRACE("sub task is empty, handle cache corrupt");
        }
        HolderList working;
        working.swap(mWorking);
        for (auto& h : working) {
            h->eraseFromWorkingList();
            stopHolder(h, false);
        }
        TASK_TRACE("handle cache corruption from: %lld", offset);
        // Received bytes are stored first, because the storage moves to the new offset just below.
        commitWork();
        if (mStorage) {
            // A file whose index was corrected stays in use: the bytes fetched are stored again.
            if (code != kCacheIndexCorrected) mStorage->cacheCorrupted();
            mStorage->stopDownload();
            mStorage->seek(offset, 1);
        }
        mTaskState->updateTaskState(5, MDLValue(offset));
        mTaskState->updateTaskState(30, MDLValue(offset));
        mConfig->off = offset;
        mStrategies->reset(true);
        // The range has to be fetched again, so the task no longer counts as finished; this also
        // lets the next doComplete report the end of the cache once more.
        mLog->finish = 0;
        mStrategies->initStrategies();
        checkDownload(false);
        return;
    }
    // A task of priority 1 carries on after this kind of error; for the others it is fatal and is
    // reported as kErrStorage, while the log keeps the original code in cache_error.
    if (kind == 1 && mConfig->requestPriority != 1) {
        TASK_TRACE("handle cache error, code: %lld", code);
        stopAllWorking(setting(&MDLConfigCenter::tmp_enable_fix_preload_speed, 0) != 0);
        mLog->cache_error = static_cast<int>(code);
        doFatal(kErrStorage);
    }
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
