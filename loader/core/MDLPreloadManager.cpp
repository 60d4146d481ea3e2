/*
 * Takes media preload requests, holds them in waiting lists, runs a limited number and tells the
 * host the outcome. A request becomes a task in mPending or, at idle level, mIdlePending;
 * startNext() and startIdle() move tasks into the running maps, and finishTask() or a cancel takes
 * them out. The running maps have no mutex: they are touched in events of mQueue, or in close()
 * once the queue is gone. The waiting lists are guarded by mMutexE because callers may edit them
 * directly. Other threads reach the maps through post(), which works between open() and close().
 * Strategy center tasks bypass the waiting lists.
 */
#include "loader/core/MDLPreloadManager.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLFFDemuxerHolder.h"
#include "loader/core/MDLIdentifier.h"
#include "loader/core/MDLInterfaceLog.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLPrecisePreloadTask.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTimedEventQueue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// Serves two purposes: the kind argument of each host notification, and the requestPriority by
// which notify() recognises preload traffic.
constexpr int kKindPreload = 2;
// Sent with a negative code and the url when a request is turned down, and with code 0 and the
// file key when finishTask() ends a failed task.
constexpr int kWhatRefused = 8;
constexpr int kWhatCached = 3;
constexpr int kWhatCompleted = 4;
constexpr int kWhatCancelled = 7;
// Used for bad arguments and also when the event queue is not there to take the request.
constexpr int kRefuseInvalid = -4000;
constexpr int kRefuseDuplicate = -1001;
constexpr int kRefuseQueueFull = -1002;

// The steady clock does not jump when the wall clock is set, so differences between two readings
// are real elapsed time. A single reading means nothing by itself.
int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

MDLSingletonsHolder* holder() { return MDLSingletonsHolder::getInstance(); }

// The result belongs to the caller, who releases it with free(). The extra byte carries the
// terminator; a failed allocation gives null.
char* mallocCopy(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

} // namespace

MDLPreloadManager::MDLPreloadManager(MDLConfigCenter* config) : mConfig(config), mCreateTimeMs(monotonicMs()) {}

// close() returns at once unless the manager is open, so destroying one that was closed by hand or
// never opened does nothing more.
MDLPreloadManager::~MDLPreloadManager() { close(); }

// In list mode the public calls edit the waiting lists on the caller's own thread under mMutexE;
// otherwise that edit is posted to the queue as well. The running maps are left to queue events in
// both modes.
bool MDLPreloadManager::listMode() const { return mConfig->tmp_cancel_preload_opti.get() != 0; }

// ---------------------------------------------------------------- lifecycle

void MDLPreloadManager::open() {
    // A second open() finds 1 and returns. After close() the old value is 2, so the manager can be
    // opened again. Between this line and the move below, post() still finds no queue and returns
    // false.
    if (mState.exchange(1, std::memory_order_acq_rel) == 1) return;
    {
        // Built before taking the lock, so that mQueueMutex is held just for the pointer move.
        std::unique_ptr<MDLTimedEventQueue> queue(new MDLTimedEventQueue(true, nullptr));
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mQueue = std::move(queue);
    }
    if (IMDLTaskFactory* factory = holder()->getTaskFactory()) factory->startListen(this);
    MDLFFDemuxerHolder::getInstance()->parseConfig(mConfig->getStrValue(MDLConfigKey::cfg_demuxer_holder_config));
}

void MDLPreloadManager::close() {
    int32_t expected = 1;
    // The 1 to 2 exchange succeeds for one caller, so the teardown below runs once even if close()
    // is called from two threads.
    if (!mState.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) return;
    if (IMDLTaskFactory* factory = holder()->getTaskFactory()) factory->stopListen(this);
    std::unique_ptr<MDLTimedEventQueue> queue;
    {
        // The pointer is moved out under the lock and destroyed after it. From here post() returns
        // false, and an event still running may call post() itself: waiting for that event with
        // mQueueMutex held would deadlock.
        std::lock_guard<std::mutex> lock(mQueueMutex);
        queue = std::move(mQueue);
    }
    queue.reset();
    // The queue is gone: nothing else touches the task maps now. Their download
    // tasks must be given back before the task factory closes.
    std::vector<TaskPtr> held;
    // The tasks are collected as shared pointers first, so they outlive the cleared maps and can
    // be stopped together at the end.
    for (auto* map : {&mRunning, &mStrategyCenter, &mIdleRunning}) {
        for (auto& entry : *map) held.push_back(entry.second);
        map->clear();
    }
    {
        std::lock_guard<std::mutex> lock(mMutexE);
        held.insert(held.end(), mPending.begin(), mPending.end());
        held.insert(held.end(), mIdlePending.begin(), mIdlePending.end());
        mPending.clear();
        mIdlePending.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mMutexA);
        mRunningFileKeys.clear();
    }
    refreshRunningCount();
    // Stopping comes last, with no mutex held and the maps empty. An event that a task raises now
    // ends in post(), which returns false. No cancel notes are sent to the host for these tasks.
    for (const TaskPtr& task : held) task->stop(kPreloadFinishCancelled, kPreloadCancelByHost);
}

// Runs the work later as a queue event and returns false when there is no queue. Whatever the work
// needs must be captured by value, since the caller has usually returned by then.
bool MDLPreloadManager::post(std::function<void()> work) {
    MDLEvent event;
    event.func = [work](void*) {
        work();
        return 0;
    };
    // Held across postEvent() too, so close() cannot take the queue away in the middle of the
    // call.
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (!mQueue) return false;
    mQueue->postEvent(event);
    return true;
}

bool MDLPreloadManager::syncForTesting() {
    MDLTimedEventQueue* queue;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        queue = mQueue.get();
    }
    if (!queue) return false;
    MDLEvent event;
    // sendEvent() hands back the event's own result, so getting 1 shows that the event ran. A
    // missing queue gives false.
    event.func = [](void*) { return 1; };
    return queue->sendEvent(event) == 1;
}

size_t MDLPreloadManager::pendingCountForTesting() {
    std::lock_guard<std::mutex> lock(mMutexE);
    return mPending.size();
}

size_t MDLPreloadManager::idlePendingCountForTesting() {
    std::lock_guard<std::mutex> lock(mMutexE);
    return mIdlePending.size();
}

size_t MDLPreloadManager::idleRunningCountForTesting() {
    size_t count = 0;
    MDLEvent event;
    // mIdleRunning has no mutex, so its size is read inside a queue event. Without a queue the
    // count stays 0.
    event.func = [this, &count](void*) {
        count = mIdleRunning.size();
        return 0;
    };
    MDLTimedEventQueue* queue;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        queue = mQueue.get();
    }
    if (queue) queue->sendEvent(event);
    return count;
}

// ---------------------------------------------------------------- host notifications

void MDLPreloadManager::send(const Notes& notes) {
    for (const Note& n : notes) onNotifyInfo(n.what, n.code, kKindPreload, n.hasText ? n.text.c_str() : nullptr);
}

void MDLPreloadManager::refuse(int code, const char* url) { onNotifyInfo(kWhatRefused, code, kKindPreload, url); }

// Sends the completed message, preceded by the cached message when the data was there already,
// both with the cache description of the file. That text may be null if the module that supplies
// it is absent.
void MDLPreloadManager::sendEndNotification(const std::string& fileKey, bool cached) {
    char* text = nullptr;
    IMDLStorageModule* storage = holder()->getStorageModule();
    // Both settings must be above 0 for the storage module to be asked. If they are and the module
    // is missing, the text stays null; the file manager is not tried instead.
    if (mConfig->sto_save_disk_st_mode.get() > 0 && mConfig->cfg_enable_storage_manager.get() > 0) {
        if (storage) text = storage->stoGetCacheInfo(fileKey.c_str(), nullptr, true);
    } else if (IMDLFileManager* files = holder()->getFileManager()) {
        text = files->getCacheFileInfo(fileKey.c_str());
    }
    if (cached) onNotifyInfo(kWhatCached, 2, kKindPreload, text);
    onNotifyInfo(kWhatCompleted, 0, kKindPreload, text);
    // Freed after both messages, so the text is valid just for the duration of the onNotifyInfo()
    // calls.
    std::free(text);
}

// A cancelled task is reported as 7 with its file key, or with the end
// notification when "tmp_preload_end_msg" is set.
void MDLPreloadManager::noteCancel(const TaskPtr& task, Notes& notes, std::vector<std::string>& endKeys) {
    // Each task goes into one of the two lists, never both. Nothing is sent here, so callers can
    // gather notes first and send them once the tasks are stopped and no lock is held.
    if (mConfig->tmp_preload_end_msg.get() != 0) {
        endKeys.push_back(task->fileHash());
    } else {
        notes.push_back(Note{kWhatCancelled, 0, task->fileHash(), true});
    }
}

void MDLPreloadManager::sendCancelNotes(const Notes& notes, const std::vector<std::string>& endKeys) {
    send(notes);
    // False because a cancelled task is not a cache hit: the host gets the completed message
    // without the cached one.
    for (const std::string& key : endKeys) sendEndNotification(key, false);
}

// ---------------------------------------------------------------- requests

MDLPreloadManager::TaskPtr MDLPreloadManager::makeTask(std::unique_ptr<MDLTaskConfig> config, bool allowPrecise) {
    MDLFFDemuxerHolder* demuxer = MDLFFDemuxerHolder::getInstance();
    // A precise task needs three things: a caller that allows it, the demuxer holder's switch, and
    // a known header size. If one is missing, a plain task covers the whole range.
    if (allowPrecise && demuxer->isPrecisePreloadEnable() && config->headerSize > 0) {
        // Widens the header part by the margin set for this request type: a header of 1000 with a
        // margin of 200 becomes 1200. A margin of 0 or less changes nothing.
        const int32_t redundancy = demuxer->getRedundancySize(config->requestType);
        if (redundancy > 0) config->headerSize += redundancy;
        return std::make_shared<MDLPrecisePreloadTask>(std::move(config), this);
    }
    return std::make_shared<MDLPreloadTask>(std::move(config), this);
}

// Turns a url and a byte range into a task, unless the cache already covers the range. Refusals
// reach the host as notifications, since there is no return value. May be called from any thread:
// the running maps are not read here.
void MDLPreloadManager::preloadResourceWithOffset(const char* url, int64_t off, int64_t size) {
    if (!url || off < 0 || !isOpen()) {
        refuse(kRefuseInvalid, url);
        return;
    }
    std::unique_ptr<MDLTaskConfig> config(new MDLTaskConfig());
    config->taskId = getGlobalTid();
    config->off = off;
    // A size of 0 or less means the default amount. Offset 100 with size 50 ends at 150; offset
    // 100 with size 0 ends at 100 plus kDefaultPreloadSize.
    config->endOff = off + (size <= 0 ? kDefaultPreloadSize : size);
    // Has to come before the cache check, the trace id and the idle test, which read the keys and
    // the priority level from the config.
    config->parseQuery(url, mConfig);
    // Set after parsing, so this value stands whatever the url contained.
    config->requestPriority = kKindPreload;
    // Keeps the size as the caller gave it, even 0 or less; the default went into endOff alone.
    config->preloadSize = size;

    IMDLFileManager* files = holder()->getFileManager();
    if (mConfig->tmp_disable_all_cache_preload.get() != 0 && files && !config->fileKey.empty()) {
        int64_t fullSize;
        int64_t cacheEnd;
        IMDLStorageModule* storage = holder()->getStorageModule();
        if (mConfig->isStoSaveDiskScMode() && storage) {
            fullSize = storage->stoGetFileOriginalSize(config->fileKey.c_str(), config->filePath.c_str(), false);
            cacheEnd = storage->stoGetCacheEndOff(config->fileKey.c_str(), config->filePath.c_str(), off, false);
        } else {
            fullSize = files->getCacheContentLength(config->fileKey.c_str());
            cacheEnd = files->getCacheEndOff(config->fileKey.c_str(), off);
        }
        // Two ways to be done already: the whole file is cached, or the cache reaches the end of
        // the request. With a file of 800 cached up to 800, a request ending at 1000 is covered;
        // so is one ending at 500 when the cache reaches 600.
        if ((fullSize > 0 && cacheEnd >= fullSize) ||
            static_cast<uint64_t>(cacheEnd) >= static_cast<uint64_t>(config->endOff)) {
            // Answered without creating a task. startNext() is still posted, so that this call
            // also gives waiting tasks a chance to start.
            sendEndNotification(config->fileKey, true);
            post([this] { startNext(); });
            return;
        }
    }

    // An id already in the config is kept. Otherwise one is looked up or made from the key, so
    // repeated requests for the same key share an id.
    if (config->traceId.empty() && !config->rawKey.empty()) {
        config->traceId = generatePreloadTraceIdByKey(traceKey(*config));
    }
    // A header that is already present wins over the config's trace id.
    if (!config->requestHeaderMap.count("X-Zv-Traceid")) config->requestHeaderMap["X-Zv-Traceid"] = config->traceId;

    // Both flags are read now because makeTask() takes the config over; it is null after the move.
    const bool precise = config->timestamp > 0 || config->preloadDurationMilli > 0;
    const bool idle = config->priorityLevel == kIdleLevel;
    TaskPtr task = makeTask(std::move(config), precise);

    if (listMode()) {
        Notes notes;
        // eventMode is false because this is the caller's thread, where mIdleRunning must not be
        // read.
        enqueue(task, false, url, notes);
        send(notes);
        // enqueue() adds a note just when it refuses the task, so a note here means nothing was
        // queued and nothing needs starting.
        if (!notes.empty()) return;
        if (!post([this, idle] { idle ? startIdle() : startNext(); })) refuse(kRefuseInvalid, url);
        return;
    }
    // Copied because the event runs later, when the caller's buffer may be gone.
    const std::string text(url);
    const bool posted = post([this, task, idle, text] {
        Notes notes;
        enqueue(task, true, text, notes);
        send(notes);
        if (idle) {
            startIdle();
        } else {
            startNext();
        }
    });
    if (!posted) refuse(kRefuseInvalid, url);
}

// Reads mPending, so the caller must hold mMutexE. First-feed downloads pass regardless of the
// load when their setting is on.
bool MDLPreloadManager::admitted(const TaskPtr& task) const {
    if (mConfig->tmp_enable_opt_first_feed_download.get() != 0 && task->isFirstFeedDownload()) return true;
    const int max = mConfig->cfg_max_preload_tasks.get();
    // Either condition is enough. With a maximum of 4, a full waiting list still accepts a task
    // while 3 are running and refuses it at 4. The atomic count is used because in list mode this
    // runs outside the queue.
    return mPending.size() < kMaxPending || mRunningCount.load(std::memory_order_acquire) < max;
}

// Puts the task into the list for its level, or leaves it out and adds one note with the reason.
// The notes are sent by the caller after mMutexE is released, so the host callback is free to call
// back into the manager.
void MDLPreloadManager::enqueue(const TaskPtr& task, bool eventMode, const std::string& url, Notes& notes) {
    MDLTaskConfig* config = task->config();
    std::lock_guard<std::mutex> lock(mMutexE);
    if (config && config->priorityLevel == kIdleLevel) {
        bool duplicate = false;
        // Tasks that are not disjoint count as duplicates, so two separate ranges of one file can
        // wait side by side.
        for (const TaskPtr& queued : mIdlePending) duplicate = duplicate || !queued->isDisjoint(task);
        if (eventMode) {
            // Allowed in event mode alone, because mIdleRunning belongs to the queue's events.
            for (auto& entry : mIdleRunning) duplicate = duplicate || !entry.second->isDisjoint(task);
        }
        if (duplicate) {
            notes.push_back(Note{kWhatRefused, kRefuseDuplicate, url, true});
            return;
        }
        mIdlePending.push_back(task);
        return;
    }
    // Idle tasks have returned above, so this limit does not apply to them.
    if (!admitted(task)) {
        notes.push_back(Note{kWhatRefused, kRefuseQueueFull, url, true});
        return;
    }
    for (const TaskPtr& queued : mPending) {
        if (!queued->isDisjoint(task)) {
            notes.push_back(Note{kWhatRefused, kRefuseDuplicate, url, true});
            return;
        }
    }
    // With fifo at 1 the front is taken next, so pushing there lets the first feed jump the line.
    // With fifo at 0 startNext() takes the back, and the normal push_back already makes it next.
    // Other values are served from the front too, but there the task waits its turn.
    if (mConfig->tmp_enable_opt_first_feed_download.get() != 0 && task->isFirstFeedDownload() &&
        mConfig->cfg_preload_queue_fifo.get() == 1) {
        mPending.push_front(task);
    } else {
        mPending.push_back(task);
    }
}

// ---------------------------------------------------------------- starting

bool MDLPreloadManager::isAllowPreload() {
    // Counts mRunning alone: idle and strategy center tasks do not use up these slots.
    if (static_cast<int>(mRunning.size()) >= mConfig->cfg_max_preload_tasks.get()) return false;
    const int policy = mConfig->cfg_preload_play_policy.get();
    // Under these three policies a free slot is enough. Under the others a preload also has to
    // wait until getDownloadState(0) reports 0; with no factory there is nothing to wait for.
    if (policy == 0 || policy == 1 || policy == 100) return true;
    IMDLTaskFactory* factory = holder()->getTaskFactory();
    return !factory || factory->getDownloadState(0) == 0;
}

// Starts at most one task per call. The lists keep moving because new requests, finished tasks and
// factory notifications call it again. Must run in a queue event, since it reads mRunning.
void MDLPreloadManager::startNext() {
    const bool allowed = isAllowPreload();
    TaskPtr next;
    {
        std::lock_guard<std::mutex> lock(mMutexE);
        if (allowed && !mPending.empty()) {
            // Any nonzero value serves the oldest entry first; 0 serves the newest.
            if (mConfig->cfg_preload_queue_fifo.get() != 0) {
                next = mPending.front();
                mPending.pop_front();
            } else {
                next = mPending.back();
                mPending.pop_back();
            }
        }
    }
    // Done after the lock is released: startTask() and startIdle() lock mMutexE themselves, and a
    // std::mutex cannot be locked twice by one thread.
    if (next) {
        startTask(next);
    } else if (allowed) {
        // Idle work gets its turn when a slot is free and no normal task is waiting.
        startIdle();
    }
}

void MDLPreloadManager::startTask(const TaskPtr& task) {
    const std::string fileKey = task->fileHash();
    // Disjoint ranges of one file may both be waiting. With this check on, the second is given up
    // while the first runs; it has left mPending already and is not put back.
    if (mConfig->preload_check_filehash.get() != 0 && hasRunningFileKey(fileKey)) {
        mdl_tracer_v2(this, "avmdl", "preload", "<preload>preload task already running %s", fileKey.c_str());
        return;
    }
    if (mRunning.count(task->taskID())) return;
    MDLPreloadParameters parameters;
    parameters["concurrent_num"] = MDLValue(mConfig->cfg_max_preload_tasks.get());
    // The new task is not in the map yet, so with two others running this is 2.
    parameters["running_num"] = MDLValue(static_cast<int>(mRunning.size()));
    recordTrace(kRecorderStart, task);
    task->start(parameters);
    recordMissReason(task);
    // Registering after start() is fine even if the task reports an event at once:
    // onPreloadTaskEvent() only posts, and finishTask() runs as a later event, when the entry
    // exists.
    mRunning[task->taskID()] = task;
    refreshRunningCount();
    addRunningFileKey(fileKey);
    size_t pending;
    {
        std::lock_guard<std::mutex> lock(mMutexE);
        pending = mPending.size();
    }
    mdl_tracer_v2(this, "avmdl", "preload", "<preload>preload task start %s , cur task num:%zu max:%d pending task num:%zu",
                  task->taskID().c_str(), mRunning.size(), mConfig->cfg_max_preload_tasks.get(), pending);
}

void MDLPreloadManager::startIdle() {
    // Idle tasks have a limit of their own and give way to normal ones: a single entry in mRunning
    // keeps them waiting.
    if (static_cast<int>(mIdleRunning.size()) >= mConfig->cfg_max_idle_preloads.get() || !mRunning.empty()) return;
    IMDLTaskFactory* factory = holder()->getTaskFactory();
    if (factory && factory->getDownloadState(0) != 0) return;
    TaskPtr next;
    {
        std::lock_guard<std::mutex> lock(mMutexE);
        // mPending is checked under the same lock that takes the idle task, so a normal request
        // queued in the meantime still goes first.
        if (mIdlePending.empty() || !mPending.empty()) return;
        next = mIdlePending.front();
        mIdlePending.pop_front();
    }
    if (mIdleRunning.count(next->taskID())) return;
    recordTrace(kRecorderStart, next);
    MDLPreloadParameters parameters;
    next->start(parameters);
    recordMissReason(next);
    // Neither the running count nor the running file keys are updated, so an idle task takes no
    // normal slot and does not block a normal preload of the same file.
    mIdleRunning[next->taskID()] = next;
}

// Stops the running idle tasks and queues a fresh task for each, so the work is put off rather
// than lost. The host hears of it just when tmp_preload_end_msg is set, as notes stays empty here.
void MDLPreloadManager::suspendIdle() {
    if (mIdleRunning.empty()) return;
    Notes notes;
    std::vector<std::string> endKeys;
    std::vector<TaskPtr> restarted;
    TaskMap suspended;
    // Empties the member in one step; the loop then works on a local map that nothing else can
    // change.
    suspended.swap(mIdleRunning);
    for (auto& entry : suspended) {
        const TaskPtr& task = entry.second;
        recordTrace(kRecorderCancel, task);
        if (mConfig->tmp_preload_end_msg.get() != 0) endKeys.push_back(task->fileHash());
        task->stop(kPreloadFinishCancelled, kPreloadCancelByPlay);
        if (MDLTaskConfig* config = task->config()) {
            // The new task gets its own copy of the config, because the stopped task still owns
            // the original.
            restarted.push_back(
                std::make_shared<MDLPreloadTask>(std::unique_ptr<MDLTaskConfig>(new MDLTaskConfig(*config)), this));
        }
    }
    {
        std::lock_guard<std::mutex> lock(mMutexE);
        mIdlePending.insert(mIdlePending.end(), restarted.begin(), restarted.end());
    }
    sendCancelNotes(notes, endKeys);
}

// ---------------------------------------------------------------- task events

void MDLPreloadManager::onPreloadTaskEvent(const std::string& taskId, int event, const MDLValue& value) {
    // Can be called from any thread: it touches no map, copies what it needs out of the value and
    // leaves the lookup by id to finishTask() in a queue event.
    if (taskId.empty()) return;
    std::string text;
    int code = 0;
    if (event == kPreloadEventCompleted || event == kPreloadEventHeaderReady) {
        if (value.type() == MDLValue::kText) text = value.getCStr();
    } else if (event == kPreloadEventFailed || event == kPreloadEventNotStarted) {
        const int v = value.getI32();
        // Makes error codes negative whichever sign the task used: 5 becomes -5 and -5 stays as it
        // is.
        code = v <= 0 ? v : -v;
    }
    post([this, taskId, code, text, event] { finishTask(taskId, code, text, event); });
}

// Ends a task in whichever running map holds it: unregisters its file key, stops it, tells the
// host and starts the next one.
void MDLPreloadManager::finishTask(const std::string& taskId, int code, const std::string& text, int event) {
    TaskMap* owner = nullptr;
    for (TaskMap* map : {&mRunning, &mStrategyCenter, &mIdleRunning}) {
        if (map->count(taskId)) {
            owner = map;
            break;
        }
    }
    // An event may arrive after a cancel has removed the task. The id is then unknown and nothing
    // is sent, so the host does not hear of the same task twice.
    if (!owner) return;
    // This copy keeps the task alive until the end of the method, past the erase below.
    TaskPtr task = (*owner)[taskId];
    // Not an end for a precise task whose second part starts: the header part is stopped and the
    // task stays in its map until a later event. If there is no second part, the code turns into a
    // failure.
    if (event == kPreloadEventHeaderReady) {
        auto* precise = dynamic_cast<MDLPrecisePreloadTask*>(task.get());
        const bool started = precise && precise->startOffsetTask();
        if (precise) precise->stopHeaderTask();
        if (started) return;
        code = -1;
    }
    const std::string fileKey = task->fileHash();
    removeRunningFileKey(fileKey);
    recordTrace(kRecorderStop, task);
    if (code != 0) {
        // The code just tells failure from success here; the host receives 0 and the file key, not
        // the value.
        task->stop(kPreloadFinishFailed, 0);
        onNotifyInfo(kWhatRefused, 0, kKindPreload, fileKey.c_str());
    } else {
        task->stop(kPreloadFinishCompleted, 0);
        onNotifyInfo(kWhatCompleted, 0, kKindPreload, text.empty() ? nullptr : text.c_str());
    }
    owner->erase(taskId);
    // Strategy center tasks hold no slot in mRunning, so their end frees nothing for a waiting
    // task.
    if (owner == &mStrategyCenter) return;
    refreshRunningCount();
    // Also right after an idle task: startNext() falls back to startIdle() when no normal task is
    // waiting.
    startNext();
}

// Reacts to message 7 alone. Codes 1 to 4 just prompt another start; code 6 carries a message
// about a task, which may push preloads aside.
void MDLPreloadManager::notify(int what, int code, const MDLValue& value) {
    if (what != 7) return;
    if (code >= 1 && code <= 4) {
        post([this] { startNext(); });
        return;
    }
    if (code != 6) return;
    // The 64-bit value holds a pointer to the message. Its fields are copied into locals before
    // anything is posted, so the events do not depend on the message after this call.
    const auto* message = reinterpret_cast<const MDLMessage*>(static_cast<intptr_t>(value.getI64()));
    if (!message) return;
    int priority = 0;
    message->findIntValue("requestPriority", priority);
    const char* fileKeyText = nullptr;
    std::string fileKey;
    if (message->findCStringValueRef("fileKey", fileKeyText) && fileKeyText) fileKey = fileKeyText;
    // Stays -1 if the field is absent, and since the tests below compare with 0, a missing field
    // counts as needing a download.
    int needDownload = -1;
    message->findIntValue("need_download", needDownload);
    if (priority == 1 && !fileKey.empty()) {
        unsigned long long taskId = 0;
        message->findUInt64Value("task_id", taskId);
        // The negative default makes a missing field pass the readSource < 0 test in
        // playTaskStarted().
        int readSource = -100;
        message->findIntValue("readSource", readSource);
        post([this, needDownload, taskId, readSource, fileKey] {
            playTaskStarted(needDownload, taskId, readSource, fileKey);
        });
    } else if (priority == kKindPreload) {
        int level = 0;
        message->findIntValue("priorityLevel", level);
        // A normal preload that has to download pushes running idle ones back into their list.
        // Idle preloads must not do this, or they would suspend themselves.
        if (level != kIdleLevel && needDownload != 0) post([this] { suspendIdle(); });
    }
}

void MDLPreloadManager::playTaskStarted(int needDownload, unsigned long long taskId, int readSource,
                                        const std::string& fileKey) {
    // Nothing to download means no competition, so preloads carry on instead of being cancelled.
    if (needDownload == 0) {
        IMDLTaskFactory* factory = holder()->getTaskFactory();
        if (!factory || factory->getDownloadState(0) == 0) startNext();
        return;
    }
    Notes notes;
    if (taskId != 0 && readSource < 0) {
        // Drops waiting tasks whose id is not above that of the play task.
        if (mConfig->tmp_c_pending_list.get() != 0) dropPendingUpTo(taskId, notes);
        if (mConfig->tmp_clear_overdue_preload.get() != 0) {
            // Finds the newest waiting task for the file now being played and drops it with
            // everything older. With ids 5, 7, 9 and 11 waiting and 7 belonging to this file, 5
            // and 7 go and 9 and 11 stay.
            unsigned long long newest = 0;
            bool found = false;
            {
                std::lock_guard<std::mutex> lock(mMutexE);
                for (const TaskPtr& task : mPending) {
                    MDLTaskConfig* config = task->config();
                    if (config && config->fileKey == fileKey && (!found || config->taskId > newest)) {
                        newest = config->taskId;
                        found = true;
                    }
                }
            }
            // Called after the scan's lock has ended, because dropPendingUpTo() takes mMutexE
            // again.
            if (found) dropPendingUpTo(newest, notes);
        }
    }
    send(notes);
    const int policy = mConfig->cfg_preload_play_policy.get();
    // Policy 1 cancels preloads of the same file; 2 and 3 cancel normal preloads below kKeepLevel.
    // Other values leave them running, but idle tasks are suspended in each case.
    if (policy == 1) {
        cancelKey(fileKey, kPreloadCancelByPlay);
    } else if (policy == 2 || policy == 3) {
        cancelAll(kPreloadCancelByPlay, false);
    }
    suspendIdle();
}

// The limit is inclusive, and a task without a config is left in the list. The caller sends the
// notes and must not hold mMutexE.
void MDLPreloadManager::dropPendingUpTo(unsigned long long maxId, Notes& notes) {
    std::vector<TaskPtr> dropped;
    {
        std::lock_guard<std::mutex> lock(mMutexE);
        for (auto it = mPending.begin(); it != mPending.end();) {
            MDLTaskConfig* config = (*it)->config();
            if (config && config->taskId <= maxId) {
                notes.push_back(Note{kWhatCancelled, 0, (*it)->fileHash(), true});
                dropped.push_back(*it);
                it = mPending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Stopped after the lock is released, so a task's shutdown cannot block threads that need the
    // list.
    for (const TaskPtr& task : dropped) task->stop(kPreloadFinishCancelled, kPreloadCancelByPlay);
}

// ---------------------------------------------------------------- cancelling

bool MDLPreloadManager::isColdStart() {
    // Once the window has passed the flag is cleared for good, and later calls return here without
    // reading the clock. With a setting of 5, 4999 ms after construction still counts as cold and
    // 5000 ms does not.
    if (!mColdStart.load(std::memory_order_acquire)) return false;
    const int64_t window = static_cast<int64_t>(mConfig->tmp_cold_cancel_preload_sec.get()) * 1000;
    if (monotonicMs() - mCreateTimeMs < window) return true;
    mColdStart.store(false, std::memory_order_release);
    return false;
}

void MDLPreloadManager::cancel(const char* fileKey) {
    if (!fileKey || !*fileKey) return;
    // With cancelling disabled, a request to cancel is still honoured during the cold-start
    // window.
    if (mConfig->tmp_disable_cancel_preload.get() >= 1 && !isColdStart()) return;
    const std::string key(fileKey);
    post([this, key] { cancelKey(key, kPreloadCancelByHost); });
}

// Cancels the tasks of one file, running and waiting. Must run in a queue event. Tasks are first
// taken out of the maps and lists, then stopped, and the host is told last, with no lock held.
void MDLPreloadManager::cancelKey(const std::string& fileKey, int reason) {
    removeRunningFileKey(fileKey);
    Notes notes;
    std::vector<std::string> endKeys;
    std::vector<TaskPtr> stopped;
    // Idle tasks are touched just when this setting is on, whether they are running or waiting.
    const bool withIdle = mConfig->tmp_cancel_preload_idle.get() != 0;
    auto cancelRunning = [&](TaskMap& map) {
        for (auto it = map.begin(); it != map.end();) {
            if (it->second->fileHash() == fileKey) {
                noteCancel(it->second, notes, endKeys);
                recordTrace(kRecorderCancel, it->second);
                stopped.push_back(it->second);
                // erase() returns the next valid iterator; advancing the old one after the erase
                // would be undefined behaviour.
                it = map.erase(it);
            } else {
                ++it;
            }
        }
    };
    cancelRunning(mRunning);
    refreshRunningCount();
    if (withIdle) cancelRunning(mIdleRunning);

    std::vector<TaskPtr> removed;
    {
        std::lock_guard<std::mutex> lock(mMutexE);
        // The two modes differ for several waiting ranges of one file. With three of them in
        // mPending, list mode takes out the first and adds one note for the whole call; the other
        // mode takes out all three with a note each.
        if (listMode()) {
            for (auto it = mPending.begin(); it != mPending.end(); ++it) {
                if ((*it)->fileHash() == fileKey) {
                    removed.push_back(*it);
                    mPending.erase(it);
                    // Needed after the erase, which leaves the iterator invalid.
                    break;
                }
            }
            if (withIdle) {
                for (auto it = mIdlePending.begin(); it != mIdlePending.end();) {
                    if ((*it)->fileHash() == fileKey) {
                        recordTrace(kRecorderCancel, *it);
                        removed.push_back(*it);
                        it = mIdlePending.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        } else {
            auto take = [&](TaskList& list, bool record) {
                for (auto it = list.begin(); it != list.end();) {
                    if ((*it)->fileHash() == fileKey) {
                        notes.push_back(Note{kWhatCancelled, 0, fileKey, true});
                        // recordTrace() takes mMutexD while mMutexE is held here. New code must
                        // not lock the two in the opposite order, or two threads could deadlock.
                        if (record) recordTrace(kRecorderCancel, *it);
                        removed.push_back(*it);
                        it = list.erase(it);
                    } else {
                        ++it;
                    }
                }
            };
            take(mPending, false);
            if (withIdle) take(mIdlePending, true);
        }
    }
    if (listMode() && !removed.empty()) notes.push_back(Note{kWhatCancelled, 0, fileKey, true});
    for (const TaskPtr& task : stopped) task->stop(kPreloadFinishCancelled, reason);
    for (const TaskPtr& task : removed) task->stop(kPreloadFinishCancelled, reason);
    sendCancelNotes(notes, endKeys);
}

// Removes waiting normal tasks below kKeepLevel and leaves one note for each. The idle list is not
// touched. A task without a config has no level to protect it and is removed too.
void MDLPreloadManager::emptyPending(Notes& notes) {
    std::vector<TaskPtr> removed;
    {
        std::lock_guard<std::mutex> lock(mMutexE);
        for (auto it = mPending.begin(); it != mPending.end();) {
            MDLTaskConfig* config = (*it)->config();
            if (config && config->priorityLevel >= kKeepLevel) {
                ++it;
                continue;
            }
            notes.push_back(Note{kWhatCancelled, 0, (*it)->fileHash(), true});
            removed.push_back(*it);
            it = mPending.erase(it);
        }
    }
    removed.clear(); // never started: released here, outside the mutex
}

void MDLPreloadManager::cancelAllPreloadTask() {
    if (!isOpen()) return;
    bool pendingDone = false;
    if (listMode()) {
        Notes notes;
        emptyPending(notes);
        send(notes);
        pendingDone = true;
    }
    // The flag tells the event that the list was emptied above. Without it, cancelAll() would also
    // sweep away requests queued between this call and the event.
    post([this, pendingDone] { cancelAll(kPreloadCancelByHost, pendingDone); });
}

// Cancels running normal tasks, and waiting ones unless the caller did that already. Tasks at
// kKeepLevel or above survive; idle and strategy center tasks are not affected.
void MDLPreloadManager::cancelAll(int reason, bool pendingDone) {
    Notes notes;
    std::vector<std::string> endKeys;
    if (!pendingDone) emptyPending(notes);
    std::vector<TaskPtr> stopped;
    for (auto it = mRunning.begin(); it != mRunning.end();) {
        MDLTaskConfig* config = it->second->config();
        if (config && config->priorityLevel >= kKeepLevel) {
            ++it;
            continue;
        }
        noteCancel(it->second, notes, endKeys);
        recordTrace(kRecorderCancel, it->second);
        removeRunningFileKey(it->second->fileHash());
        stopped.push_back(it->second);
        it = mRunning.erase(it);
    }
    refreshRunningCount();
    for (const TaskPtr& task : stopped) task->stop(kPreloadFinishCancelled, reason);
    sendCancelNotes(notes, endKeys);
}

// Affects waiting tasks only; the ones already running go on.
void MDLPreloadManager::cancelAllPreloadWaitTasks() {
    if (listMode()) {
        Notes notes;
        emptyPending(notes);
        send(notes);
        return;
    }
    post([this] {
        Notes notes;
        emptyPending(notes);
        send(notes);
    });
}

void MDLPreloadManager::cancelAllIdlePreload() {
    auto emptyIdle = [this]() {
        Notes notes;
        std::vector<TaskPtr> removed;
        {
            std::lock_guard<std::mutex> lock(mMutexE);
            // Waiting tasks are reported as 7 whatever tmp_preload_end_msg says; that setting
            // matters for the running ones in cancelIdle().
            for (const TaskPtr& task : mIdlePending) notes.push_back(Note{kWhatCancelled, 0, task->fileHash(), true});
            removed.assign(mIdlePending.begin(), mIdlePending.end());
            mIdlePending.clear();
        }
        // Drops the references after the lock is released, so that task destructors do not run
        // under mMutexE.
        removed.clear();
        send(notes);
    };
    const bool pendingDone = listMode();
    if (pendingDone) emptyIdle();
    // The waiting part was handled at once in list mode; the running part has to go through the
    // queue in both modes because mIdleRunning has no mutex.
    post([this, pendingDone, emptyIdle] {
        if (!pendingDone) emptyIdle();
        cancelIdle(true);
    });
}

void MDLPreloadManager::cancelIdle(bool) {
    Notes notes;
    std::vector<std::string> endKeys;
    TaskMap stopped;
    stopped.swap(mIdleRunning);
    for (auto& entry : stopped) {
        noteCancel(entry.second, notes, endKeys);
        recordTrace(kRecorderCancel, entry.second);
        entry.second->stop(kPreloadFinishCancelled, kPreloadCancelByHost);
    }
    sendCancelNotes(notes, endKeys);
}

// Call this in the same event after each change to the size of mRunning. admitted() may run on
// another thread, where it can read this copy but not the map.
void MDLPreloadManager::refreshRunningCount() {
    mRunningCount.store(static_cast<int32_t>(mRunning.size()), std::memory_order_release);
}

// ---------------------------------------------------------------- strategy center

std::string MDLPreloadManager::preloadFromStrategyCenter(std::unique_ptr<MDLTaskConfig> config) {
    // Starts a task without the waiting lists or the limit on running tasks. Returns the config's
    // task key once the start is posted, and empty text if the request was turned down.
    if (!isOpen() || !config || !config->isValid()) return std::string();
    mdl_tracer_v2(this, "avmdl", "preload", "[task-%llu]<preload> preload post add task %s frome strategy center, task id:%s",
                  static_cast<unsigned long long>(config->taskId), config->rawKey.c_str(), config->taskKey.c_str());
    if (hasRunningFileKey(config->fileKey)) return std::string();
    // Copied before the config is moved into the task, as it is the return value.
    const std::string taskKey = config->taskKey;
    if (config->traceId.empty() && !config->rawKey.empty()) {
        config->traceId = generatePreloadTraceIdByKey(traceKey(*config));
    }
    if (!config->requestHeaderMap.count("X-Zv-Traceid")) config->requestHeaderMap["X-Zv-Traceid"] = config->traceId;
    // Stricter than for host requests: the range must start at 0, and preloadDurationMilli is not
    // considered.
    const bool precise = config->timestamp > 0 && config->off == 0;
    TaskPtr task = makeTask(std::move(config), precise);
    const bool posted = post([this, task] {
        MDLPreloadParameters parameters;
        // Counts both maps, without the new task: two here and three in mRunning give 5.
        parameters["running_num"] = MDLValue(static_cast<int>(mStrategyCenter.size() + mRunning.size()));
        parameters["strategy_center"] = MDLValue(1);
        recordTrace(kRecorderStart, task);
        task->start(parameters);
        recordMissReason(task);
        mStrategyCenter[task->taskID()] = task;
        addRunningFileKey(task->fileHash());
    });
    return posted ? taskKey : std::string();
}

void MDLPreloadManager::cancelStrategyCenterPreload(const std::string& taskId) {
    post([this, taskId] {
        auto it = mStrategyCenter.find(taskId);
        if (it == mStrategyCenter.end()) {
            mdl_tracer_v2(this, "avmdl", "preload", "strategy center preload task:%s not found", taskId.c_str());
            return;
        }
        mdl_tracer_v2(this, "avmdl", "preload", "cancel strategy center preload task:%s", taskId.c_str());
        // Keeps the task alive past the erase, since it still has to be stopped. The host gets no
        // cancel note from here; an unknown id just leaves a trace line.
        TaskPtr task = it->second;
        mStrategyCenter.erase(it);
        removeRunningFileKey(task->fileHash());
        recordTrace(kRecorderCancel, task);
        task->stop(kPreloadFinishCancelled, kPreloadCancelByHost);
    });
}

// ---------------------------------------------------------------- records

std::string MDLPreloadManager::traceKey(const MDLTaskConfig& config) const {
    // With this setting on, files with the same gid share one trace id and one miss record. An
    // empty gid falls back to the raw key.
    if (mConfig->cfg_preload_key_by_gid.get() != 0 && !config.gid.empty()) return config.gid;
    return config.rawKey;
}

std::string MDLPreloadManager::generatePreloadTraceIdByKey(const std::string& key) {
    {
        std::lock_guard<std::mutex> lock(mMutexB);
        auto it = mTraceIds.find(key);
        if (it != mTraceIds.end()) return it->second;
    }
    const std::string traceId = BuildTrackId(mConfig->getDeviceId());
    // Called outside the block above because it locks mMutexB itself.
    recordTraceId(key, traceId);
    return traceId;
}

void MDLPreloadManager::recordTraceId(const std::string& key, const std::string& traceId) {
    if (key.empty() || traceId.empty()) return;
    std::lock_guard<std::mutex> lock(mMutexB);
    if (mTraceIds.count(key)) {
        mdl_tracer_v2(this, "avmdl", "preload", "preload traceid generate multi traceId for same rawKey:%s", key.c_str());
        return;
    }
    mTraceIds[key] = traceId;
    mTraceIdOrder.push_back(key);
    const int max = mConfig->cfg_preload_trace_record_max.get();
    // The oldest key goes as soon as the count reaches the maximum: with a maximum of 3, adding a
    // third key removes the first and leaves two.
    if (static_cast<int>(mTraceIdOrder.size()) >= max && !mTraceIdOrder.empty()) {
        mTraceIds.erase(mTraceIdOrder.front());
        mTraceIdOrder.pop_front();
    }
}

// Returns a malloc'ed copy that the caller must free, or null for an empty or unknown key. A copy
// is needed because the stored text may be evicted once the lock is released.
char* MDLPreloadManager::getPreloadTraceId(const char* rawKey) {
    if (!rawKey || !*rawKey) return nullptr;
    std::lock_guard<std::mutex> lock(mMutexB);
    auto it = mTraceIds.find(rawKey);
    return it == mTraceIds.end() ? nullptr : mallocCopy(it->second);
}

// Forgets the id, so the next request for this key gets a new one.
void MDLPreloadManager::resetPreloadTraceId(const char* rawKey) {
    if (!rawKey || !*rawKey) return;
    std::lock_guard<std::mutex> lock(mMutexB);
    mTraceIds.erase(rawKey);
}

void MDLPreloadManager::setCurrentTraceId(const std::string& traceId) {
    if (mConfig->cfg_preload_trace_id.get() == 0) return;
    std::lock_guard<std::mutex> lock(mMutexD);
    mCurrentTraceId = traceId;
    // Setting an id again starts an empty record for it; what was logged under it before is gone.
    mTraceRecords[traceId].reset(new MDLTraceIDPreloadRecord(traceId));
    // Removing the id first keeps it in the order list once and makes it the newest, so it is not
    // evicted by its old position.
    mTraceRecordOrder.remove(traceId);
    mTraceRecordOrder.push_back(traceId);
    while (mTraceRecordOrder.size() > kMaxTraceRecords) {
        mTraceRecords.erase(mTraceRecordOrder.front());
        mTraceRecordOrder.pop_front();
    }
}

std::string MDLPreloadManager::getPreloadLog(const std::string& traceId) {
    if (mConfig->cfg_preload_trace_id.get() == 0) return std::string();
    std::lock_guard<std::mutex> lock(mMutexD);
    auto it = mTraceRecords.find(traceId);
    return it == mTraceRecords.end() ? std::string() : it->second->formatLog();
}

// Writes to the record of the current trace id. A task that started under one id and stops after
// the id has changed is therefore logged as stopped in the newer record. With no record for the
// current id, nothing is written.
void MDLPreloadManager::recordTrace(RecorderType type, const TaskPtr& task) {
    if (mConfig->cfg_preload_trace_id.get() == 0) return;
    std::lock_guard<std::mutex> lock(mMutexD);
    auto it = mTraceRecords.find(mCurrentTraceId);
    if (it == mTraceRecords.end()) return;
    switch (type) {
    case kRecorderStart: {
        MDLTaskConfig* config = task->config();
        it->second->start(task->taskID(), task->fileHash(), config ? config->off : 0, config ? config->endOff : 0);
        break;
    }
    case kRecorderStop:
        it->second->stop(task->taskID());
        break;
    case kRecorderCancel:
        it->second->cancel(task->taskID());
        break;
    }
}

void MDLPreloadManager::recordMissReason(const TaskPtr& task) {
    if (mConfig->cfg_preload_miss_reason.get() == 0) return;
    MDLTaskConfig* config = task->config();
    if (!config) return;
    const std::string key = traceKey(*config);
    if (key.empty()) return;
    std::lock_guard<std::mutex> lock(mMutexC);
    auto it = mMissReasons.find(key);
    if (it == mMissReasons.end()) {
        PreloadVidInfo& info = mMissReasons[key];
        info.rawKey = key;
        mMissReasonOrder.push_back(key);
        // Looked up again because the iterator still points to the end after the insertion.
        it = mMissReasons.find(key);
    }
    // The first range started for a file is the one kept; later starts of the same file add
    // nothing.
    if (!it->second.files.count(config->fileKey)) {
        PreloadVidInfo::FileRecord& record = it->second.files[config->fileKey];
        record.fileKey = config->fileKey;
        record.ranges.emplace_back(config->off, config->endOff);
    }
    const int max = mConfig->cfg_preload_miss_reason_max.get();
    // Same limit as for trace ids: the oldest key is removed when the count reaches the maximum.
    if (static_cast<int>(mMissReasonOrder.size()) >= max && !mMissReasonOrder.empty()) {
        mMissReasons.erase(mMissReasonOrder.front());
        mMissReasonOrder.pop_front();
    }
}

// Tells how far the records match: 0 when recording is off, 1 when the key is unknown or was
// evicted, 2 when the key is known but not with this file, 3 when both are known.
int32_t MDLPreloadManager::getMissReason(const std::string& key, const std::string& fileKey) {
    if (mConfig->cfg_preload_miss_reason.get() == 0) return 0;
    std::lock_guard<std::mutex> lock(mMutexC);
    auto it = mMissReasons.find(key);
    if (it == mMissReasons.end()) return 1;
    return it->second.files.count(fileKey) ? 3 : 2;
}

void MDLPreloadManager::addRunningFileKey(const std::string& fileKey) {
    // Keys are collected just while the check is on. removeRunningFileKey() has no such test, so
    // keys added before the setting was turned off still get removed.
    if (mConfig->preload_check_filehash.get() == 0 || fileKey.empty()) return;
    std::lock_guard<std::mutex> lock(mMutexA);
    mRunningFileKeys.insert(fileKey);
}

void MDLPreloadManager::removeRunningFileKey(const std::string& fileKey) {
    std::lock_guard<std::mutex> lock(mMutexA);
    mRunningFileKeys.erase(fileKey);
}

// The mutex is needed because preloadFromStrategyCenter() asks on the caller's thread while queue
// events change the set.
bool MDLPreloadManager::hasRunningFileKey(const std::string& fileKey) {
    std::lock_guard<std::mutex> lock(mMutexA);
    return mRunningFileKeys.count(fileKey) != 0;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
