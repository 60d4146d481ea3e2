/*
 * Creates download tasks, shares a task between users of the same file key when asked to, and
 * resets and deletes tasks once they are given back. obtainTask makes or shares a task and records
 * it; the task's own reports then move its record in and out of the working count; givebackTask
 * leads to resetTask, and taskHasQuit deletes the task at the end. While the factory is open, the
 * listener set and the quitting list are touched on its event queue alone and so have no lock.
 * open() must come first, since it makes that queue.
 */
#include "loader/download/task/MDLTaskFactory.h"

#include <utility>
#include <vector>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/download/task/MDLDownloadTask.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

MDLConfigCenter* center() { return MDLSingletonsHolder::getInstance()->getConfigCenter(); }

IMDLTaskFactory* createTaskFactory() { return new MDLTaskFactory(); }

MDLMessage taskMessage(const std::string& fileKey, int requestPriority, unsigned long long taskId) {
    MDLMessage m;
    m.setString("fileKey", fileKey.c_str());
    m.setInt32("requestPriority", requestPriority);
    m.setUInt64("task_id", taskId);
    return m;
}

// The message travels as its address in an integer, so a listener has to read it during the notify
// call: it is a local of the queued work and is gone afterwards.
MDLValue addressValue(const MDLMessage& message) {
    return MDLValue(static_cast<long long>(reinterpret_cast<intptr_t>(&message)));
}

} // namespace

bool installTaskFactory() {
    MDLComponentCreators creators;
    creators.createTaskFactory = createTaskFactory;
    return MDLSingletonsHolder::setComponentCreators(creators);
}

MDLTaskFactory::MDLTaskFactory() = default;

MDLTaskFactory::~MDLTaskFactory() {
    close();
    for (MDLDownloadTask* task : mQuitting) delete task;
}

MDLTaskFactory* MDLTaskFactory::instance() {
    return dynamic_cast<MDLTaskFactory*>(MDLSingletonsHolder::getInstance()->getTaskFactory());
}

// A second open keeps the queue and changes just the mode. With syncNew set, obtainTask records a
// new task before it returns; otherwise the record is added later, on the queue.
void MDLTaskFactory::open(bool syncNew) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (!mQueue) mQueue = new MDLTimedEventQueue(true, nullptr);
    mSyncNew = syncNew;
}

void MDLTaskFactory::close() {
    MDLTimedEventQueue* queue;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        // The pointer is copied out and the lock dropped before the event is sent, because post()
        // takes mQueueMutex too and other threads may call it meanwhile.
        queue = mQueue;
    }
    if (!queue) return;
    MDLEvent e;
    e.func = [this](void*) {
        // Given-back cached tasks waiting for their delayed reset are reset now.
        std::vector<std::pair<MDLDownloadTask*, bool>> idle;
        {
            // Collected first and reset after the lock is released: resetTask locks mCacheMutex
            // itself, which is not recursive, and erases from the map walked here.
            std::lock_guard<std::mutex> lock(mCacheMutex);
            for (auto& entry : mCacheEntries)
                if (entry.second.users <= 0) idle.emplace_back(entry.first, entry.second.reusable);
        }
        for (auto& task : idle) resetTask(task.first, task.second);
        // The tasks left are held by users who have not given them back
        // yet: they end their downloads and give their storage back now, so
        // that storage may close; none is handed out again, and each is
        // reset and freed at its give-back.
        {
            std::lock_guard<std::mutex> lock(mCacheMutex);
            for (auto& entry : mCacheEntries) entry.second.reusable = false;
            mCacheByKey.clear();
        }
        std::vector<MDLDownloadTask*> held;
        {
            std::lock_guard<std::mutex> lock(mInfoMutex);
            for (auto& info : mInfos) held.push_back(info.task);
        }
        for (MDLDownloadTask* task : held) task->releaseStorage();
        release();
        return 0;
    };
    queue->sendEvent(e);
    // Give-backs queued so far still run as the queue ends; later ones find
    // the factory closed and reset their tasks themselves.
    {
        // The pointer is cleared before the delete so that post() refuses new work instead of
        // queueing it on a dying queue.
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mQueue = nullptr;
    }
    delete queue;
    // Nothing runs on the factory's queue any more. The closes and resets
    // handed to the quitting tasks still run on their own queues and read
    // their cache files: let them finish, so that storage may be closed next.
    std::list<MDLDownloadTask*> quitting;
    // Taken out of the member first, so the destructor's loop finds none of these tasks to delete
    // a second time.
    quitting.swap(mQuitting);
    for (MDLDownloadTask* task : quitting) {
        task->waitQueued();
        delete task;
    }
}

// Clears the records and the count under one lock so that they keep agreeing; the tasks themselves
// are not touched.
void MDLTaskFactory::release() {
    std::lock_guard<std::mutex> lock(mInfoMutex);
    mInfos.clear();
    mWorkingCount = 0;
}

// Null while the factory is closed. The pointer is borrowed: close() deletes the queue behind it.
MDLTimedEventQueue* MDLTaskFactory::getEventQueue() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    return mQueue;
}

// The lock is held across the queueing, which keeps close() from deleting the queue between the
// test and the use. givebackTask relies on the false to reset its task itself.
bool MDLTaskFactory::post(std::function<void()> work, int delayMs) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (!mQueue) return false;
    MDLEvent e;
    e.func = [work](void*) {
        work();
        return 0;
    };
    if (delayMs > 0) mQueue->postEventDelay(e, delayMs);
    else mQueue->postEvent(e);
    return true;
}

// Codes 0 (obtained) and 6 (started) carry the address of a message, 1 (reset) the record's kind,
// and 2 to 5 (complete, failed, paused, resumed) the number of tasks still working.
void MDLTaskFactory::notifyListeners(int code, const MDLValue& value) {
    for (MDLListener* l : mListeners) l->notify(7, code, value);
}

// ---------------------------------------------------------------- obtaining and giving back

MDLTask* MDLTaskFactory::obtainTask(const std::string& fileKey, std::shared_ptr<MDLTaskConfig> config,
                                    std::shared_ptr<MDLStrategyConfig> strategyConfig, int reuse) {
    if (!config) return nullptr;
    // A cached task comes back as it is: no init, no second record and no announcement, so its
    // record keeps the kind and trace id of the first obtain.
    if (config->ru != 0) {
        if (MDLDownloadTask* cached = cachedTask(fileKey, reuse)) return cached;
    }
    auto* task = new MDLDownloadTask(config->taskId, this);
    task->setTaskEventListener(mEventListener.load());
    if (task->init(fileKey, config, std::move(strategyConfig)) != 0) {
        delete task;
        return nullptr;
    }
    // If another task already holds this key in the cache, the new one stays uncached and belongs
    // to this caller alone.
    if (reuse != 0) cacheTask(task, fileKey);
    // Without mSyncNew the listeners hear of the task before it is recorded, and isTaskExist
    // answers false until the queue has run this work.
    if (mSyncNew) {
        addRecord(task, config);
    } else {
        const int prio = config->requestPriority;
        const unsigned long long id = config->taskId;
        post([this, task, config, fileKey, prio, id] {
            MDLMessage m = taskMessage(fileKey, prio, id);
            notifyListeners(0, addressValue(m));
            addRecord(task, config);
        });
    }
    return task;
}

// Also revives a task nobody holds but whose delayed reset is still pending: users goes from 0 to
// 1 and resetTask then leaves it alone. An obtain with reuse 0 still shares the task but closes it
// to others: with one user, users becomes 2 and reusable false, and the next obtain gets null here
// and makes a new task.
MDLDownloadTask* MDLTaskFactory::cachedTask(const std::string& fileKey, int reuse) {
    std::lock_guard<std::mutex> lock(mCacheMutex);
    auto it = mCacheByKey.find(fileKey);
    if (it == mCacheByKey.end()) return nullptr;
    // A task found by key has an entry too: cacheTask adds both under one lock, and the resets
    // remove both.
    CacheEntry& entry = mCacheEntries[it->second];
    if (!entry.reusable) return nullptr;
    ++entry.users;
    if (reuse == 0) entry.reusable = false;
    return it->second;
}

void MDLTaskFactory::cacheTask(MDLDownloadTask* task, const std::string& fileKey) {
    if (!task || fileKey.empty()) return;
    std::lock_guard<std::mutex> lock(mCacheMutex);
    if (mCacheByKey.count(fileKey)) return;
    mCacheByKey[fileKey] = task;
    mCacheEntries[task] = CacheEntry{1, true};
}

// The initializers follow the field order of TaskInfo, so the record's kind is the config's
// requestPriority. A record starts as working, hence the count goes up with it.
void MDLTaskFactory::addRecord(MDLDownloadTask* task, const std::shared_ptr<MDLTaskConfig>& config) {
    std::lock_guard<std::mutex> lock(mInfoMutex);
    mInfos.push_back(TaskInfo{config->requestPriority, config->srcType, config->traceId, true, task->fileKey(), task});
    ++mWorkingCount;
}

void MDLTaskFactory::givebackTask(MDLTask* task) {
    if (!task) return;
    auto* download = dynamic_cast<MDLDownloadTask*>(task);
    // Tasks of another class have no record or cache entry here, so they are reset and deleted on
    // the spot.
    if (!download) {
        task->reset(0);
        delete task;
        return;
    }
    download->setListener(nullptr);
    bool cached = false;
    bool reusable = false;
    {
        std::lock_guard<std::mutex> lock(mCacheMutex);
        auto it = mCacheEntries.find(download);
        if (it != mCacheEntries.end()) {
            cached = true;
            // With two users the first give-back leaves 1 and ends here; the second reaches 0 and
            // goes on to the reset.
            if (--it->second.users > 0) return;
            reusable = it->second.reusable;
        }
    }
    // The delay gives the next user of the same key time to take the task over; a task that can't
    // be handed out again is reset without it.
    const int delay = cached && reusable ? mCachedResetDelayMs : 0;
    if (post([this, download, reusable] { resetTask(download, reusable); }, delay)) return;
    // Closed: the loader stopped, and the close already gave the task's
    // storage back; nothing else refers to it any more.
    resetClosed(download);
}

// Does on the caller's thread what resetTask and taskHasQuit otherwise do through the queue,
// without telling the listeners. A task in state 1 was never opened and skips the reset.
void MDLTaskFactory::resetClosed(MDLDownloadTask* task) {
    {
        std::lock_guard<std::mutex> lock(mCacheMutex);
        mCacheEntries.erase(task);
        for (auto k = mCacheByKey.begin(); k != mCacheByKey.end(); ++k) {
            if (k->second == task) {
                mCacheByKey.erase(k);
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        for (auto it = mInfos.begin(); it != mInfos.end(); ++it) {
            if (it->task == task) {
                if (it->working) --mWorkingCount;
                mInfos.erase(it);
                break;
            }
        }
    }
    const int state = task->state();
    if (state == 2) task->close();
    // Its reset work runs now and ends its queue.
    if (state != 1) task->reset(0);
    delete task;
}

// Runs on the factory's queue. The task leaves the cache first, so that no obtain can pick it up,
// then the records, and is then deleted at once or parked on mQuitting until its own queue has
// ended.
void MDLTaskFactory::resetTask(MDLDownloadTask* task, bool reusable) {
    {
        std::lock_guard<std::mutex> lock(mCacheMutex);
        auto it = mCacheEntries.find(task);
        if (it != mCacheEntries.end()) {
            if (it->second.users >= 1) return; // obtained again meanwhile
            mCacheEntries.erase(it);
            for (auto k = mCacheByKey.begin(); k != mCacheByKey.end(); ++k) {
                if (k->second == task) {
                    mCacheByKey.erase(k);
                    break;
                }
            }
            // A kept task stayed open for its next user.
            if (reusable) task->close();
        } else if (reusable) {
            // An earlier delayed reset has dealt with the task, and the pointer may be dangling.
            // Given back at 0 ms, obtained at 1000 and given back at 2000, a task has resets due
            // at 3000 and 5000: the first finds no users and resets it, the second ends here.
            return;
        }
    }
    // Stays -1, and is announced so, when the task has no record.
    int kind = -1;
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        for (auto it = mInfos.begin(); it != mInfos.end(); ++it) {
            if (it->task == task) {
                kind = it->kind;
                if (it->working) --mWorkingCount;
                mInfos.erase(it);
                break;
            }
        }
        checkDownloadState_l();
    }
    // Called without mInfoMutex, since a listener that asks for getWorkingTaskNum would lock it
    // again.
    notifyListeners(1, MDLValue(kind));
    // A task already on the list has been asked to reset; a second entry would have it deleted
    // twice.
    for (MDLDownloadTask* q : mQuitting)
        if (q == task) return;
    if (task->state() == 1) { // never opened: nothing runs on its queue
        delete task;
        return;
    }
    mQuitting.push_back(task);
    if (task->state() == 2) task->close();
    task->reset(1);
}

// The delete is queued because mQuitting has no lock of its own. Once the factory is closing and
// refuses the work, close() deletes the listed tasks instead.
void MDLTaskFactory::taskHasQuit(MDLTask* task) {
    auto* download = dynamic_cast<MDLDownloadTask*>(task);
    if (!download) return;
    post([this, download] {
        for (auto it = mQuitting.begin(); it != mQuitting.end(); ++it) {
            if (*it == download) {
                mQuitting.erase(it);
                delete download;
                return;
            }
        }
    });
}

// ---------------------------------------------------------------- task events

bool MDLTaskFactory::kindMatches(int recordKind, int kind) {
    // Queries number the kinds from 0 but records from 1, so kind 0 matches records of kind 1.
    switch (kind) {
    case 0: return recordKind == 1;
    case 1: return recordKind == 2;
    case 2: return recordKind == 3;
    default: return true;
    }
}

// The caller holds mInfoMutex, also during the call to the log manager. Reports just the changes:
// in mode 2 with no working record of kind 1, one of kind 2 makes the state true and sends 1, and
// its end sends 0. Mode 1 looks at kind 1 alone.
void MDLTaskFactory::checkDownloadState_l() {
    MDLConfigCenter* c = center();
    const int mode = c ? c->tmp_rpt_dl_status_mode.get() : 0;
    if (mode == 0) return;
    auto count = [this](int recordKind) {
        int n = 0;
        for (auto& info : mInfos)
            if (info.working && info.kind == recordKind) ++n;
        return n;
    };
    int n = count(1);
    if (mode == 2 && n == 0) n = count(2);
    const bool state = n > 0;
    if (state == mDownloadState) return;
    mDownloadState = state;
    if (MDLLogManager* logs = MDLSingletonsHolder::getInstance()->getLogManager())
        logs->onNotifyInfo(25, state ? 1 : 0, 0, nullptr);
}

void MDLTaskFactory::taskStart(MDLTask* task, const std::shared_ptr<MDLTaskConfig>& config, bool needDownload) {
    auto* download = dynamic_cast<MDLDownloadTask*>(task);
    if (!download || !config) return;
    {
        std::lock_guard<std::mutex> lock(mInfoMutex);
        if (!needDownload) {
            for (auto& info : mInfos) {
                if (info.task == download && info.working) {
                    info.working = false;
                    --mWorkingCount;
                }
            }
        }
        checkDownloadState_l();
    }
    // The task and config are read here and copied, so the queued work holds no pointer to a task
    // that may be deleted before it runs.
    const std::string fileKey = download->fileKey();
    const int prio = config->requestPriority;
    const unsigned long long id = download->taskId();
    const int readSource = config->readSource;
    const int level = config->priorityLevel;
    post([this, fileKey, prio, id, needDownload, readSource, level] {
        MDLMessage m = taskMessage(fileKey, prio, id);
        m.setInt32("need_download", needDownload ? 1 : 0);
        m.setInt32("readSource", readSource);
        m.setInt32("priorityLevel", level);
        notifyListeners(6, addressValue(m));
    });
}

void MDLTaskFactory::taskEnded(MDLTask* task, int code, bool recheck) {
    auto* download = dynamic_cast<MDLDownloadTask*>(task);
    if (!download) return;
    post([this, download, code, recheck] {
        // The task pointer is compared, not followed, so it may outlive the task. Just the change
        // from working to not working is announced: with 3 working, a completion sends code 2 with
        // value 2, and a failure reported after it finds no working record, leaves -1 and stays
        // silent.
        int count = -1;
        {
            std::lock_guard<std::mutex> lock(mInfoMutex);
            for (auto& info : mInfos) {
                if (info.task == download && info.working) {
                    info.working = false;
                    --mWorkingCount;
                    if (recheck) checkDownloadState_l();
                    count = mWorkingCount;
                    break;
                }
            }
        }
        if (count >= 0) notifyListeners(code, MDLValue(count));
    });
}

void MDLTaskFactory::taskComplete(MDLTask* task) { taskEnded(task, 2, true); }
void MDLTaskFactory::taskFailed(MDLTask* task) { taskEnded(task, 3, true); }
// A pause passes recheck false, so the download state last sent to the log manager stands until
// another event recomputes it.
void MDLTaskFactory::taskPaused(MDLTask* task) { taskEnded(task, 4, false); }

void MDLTaskFactory::taskResumed(MDLTask* task) {
    auto* download = dynamic_cast<MDLDownloadTask*>(task);
    if (!download) return;
    post([this, download] {
        int count = -1;
        {
            std::lock_guard<std::mutex> lock(mInfoMutex);
            for (auto& info : mInfos) {
                if (info.task == download && !info.working) {
                    info.working = true;
                    count = ++mWorkingCount;
                    break;
                }
            }
        }
        if (count >= 0) notifyListeners(5, MDLValue(count));
    });
}

// ---------------------------------------------------------------- listeners and queries

void MDLTaskFactory::startListen(MDLListener* listener) {
    if (!listener) return;
    // Takes effect when the queue gets to it, so events queued earlier don't reach this listener.
    // Adding it twice keeps one entry.
    post([this, listener] { mListeners.insert(listener); });
}

void MDLTaskFactory::stopListen(MDLListener* listener) {
    if (!listener) return;
    std::unique_lock<std::mutex> lock(mQueueMutex);
    if (!mQueue) {
        mListeners.erase(listener);
        return;
    }
    MDLEvent e;
    // Erased on the queue so that the set doesn't change while notifyListeners walks it.
    e.func = [this, listener](void*) {
        mListeners.erase(listener);
        return 0;
    };
    MDLTimedEventQueue* queue = mQueue;
    lock.unlock();
    queue->sendEvent(e);
}

void MDLTaskFactory::setTaskEventListener(MDLTaskEventListener* listener) { mEventListener = listener; }

int MDLTaskFactory::getWorkingTaskNum(int kind, const std::string& fileKey) {
    std::lock_guard<std::mutex> lock(mInfoMutex);
    int n = 0;
    for (auto& info : mInfos) {
        if (info.working && kindMatches(info.kind, kind) && (fileKey.empty() || info.fileKey == fileKey)) ++n;
    }
    return n;
}

// Returns the first positive answer among matching tasks in the order they were recorded. Unlike
// getWorkingTaskNum, it also asks tasks whose record is not working.
int MDLTaskFactory::getDownloadState(int kind) {
    std::lock_guard<std::mutex> lock(mInfoMutex);
    for (auto& info : mInfos) {
        if (!kindMatches(info.kind, kind)) continue;
        MDLValue v(0);
        info.task->query(11, v);
        if (v.getI32() > 0) return v.getI32();
    }
    return 0;
}

// Compares pointers only, so the argument may be a task that is already deleted.
bool MDLTaskFactory::isTaskExist(MDLTask* task) {
    std::lock_guard<std::mutex> lock(mInfoMutex);
    for (auto& info : mInfos)
        if (info.task == task) return true;
    return false;
}

void MDLTaskFactory::pauseTask(const std::string& traceId, MDLTask* task) {
    if (traceId.empty() || !task || !isTaskExist(task)) return;
    MDLValue v;
    if (task->query(7, v) == 0 && traceId == v.getCStr()) task->pause();
}

void MDLTaskFactory::resumeTask(const std::string& traceId, MDLTask* task) {
    if (traceId.empty() || !task || !isTaskExist(task)) return;
    MDLValue v;
    if (task->query(7, v) == 0 && traceId == v.getCStr()) task->resume();
}

void MDLTaskFactory::resumeTask(const char* key, long long) {
    if (!key || !*key) return;
    std::lock_guard<std::mutex> lock(mInfoMutex);
    for (auto& info : mInfos) {
        if (info.fileKey == key) {
            // Runs with mInfoMutex held. taskResumed takes that mutex in queued work, not in its
            // caller, so a report from inside resume() doesn't lock it twice.
            info.task->resume();
            return;
        }
    }
}

// Counts tasks that may still be handed out, including those with no user that await their delayed
// reset.
int MDLTaskFactory::getTaskCacheSize() {
    std::lock_guard<std::mutex> lock(mCacheMutex);
    int n = 0;
    for (auto& entry : mCacheEntries)
        if (entry.second.reusable) ++n;
    return n;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
