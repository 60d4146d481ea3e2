/*
 * Downloads resources into the cache on an event queue, with one working task per file key. The
 * public requests only check their input, record an entry under the mutex and post an event; that
 * event takes one entry and starts or stops the task with the mutex released. When a download
 * ends, its task reports its own address, and a further event removes it from the working map and
 * stops it. An entry must be in its list before its event is posted, or the event may find nothing
 * to do.
 */
#include "loader/core/MDLCacheTaskManager.h"

#include <vector>

#include "loader/core/MDLLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLStrategyConfig.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTimedEventQueue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

constexpr int kCacheDownloadKind = 3;
constexpr int kWhatCacheTaskEnded = 8;
constexpr int kHostCacheFailed = 20;
constexpr int kHostCacheCompleted = 21;

MDLSingletonsHolder* holder() { return MDLSingletonsHolder::getInstance(); }

// The address travels as a plain number that the manager compares with its working tasks and does
// not turn back into a pointer, so a late event cannot reach into a destroyed task.
MDLValue addressOf(const void* object) {
    return MDLValue(static_cast<long long>(reinterpret_cast<intptr_t>(object)));
}

} // namespace

// ---------------------------------------------------------------- the task

MDLCacheTask::MDLCacheTask(std::shared_ptr<MDLTaskConfig> config) : mConfig(std::move(config)) {}

MDLCacheTask::~MDLCacheTask() { stop(); }

const std::string& MDLCacheTask::fileKey() const { return mConfig->fileKey; }

int32_t MDLCacheTask::start() {
    IMDLTaskFactory* factory = holder()->getTaskFactory();
    MDLTask* task = factory ? factory->obtainTask(mConfig->fileKey, mConfig,
                                                  std::make_shared<MDLStrategyConfig>(false), 0)
                            : nullptr;
    // Covers both an empty factory slot and a factory that gave no task; mTask stays null, so a
    // later stop returns -1.
    if (!task) return -1;
    mTask = task;
    // The listener is set before open, so events raised while opening already reach notify.
    task->setListener(this);
    task->open(0);
    return 0;
}

int32_t MDLCacheTask::stop() {
    MDLTask* task = mTask;
    if (!task) return -1;
    // Cleared first, so a second stop, such as the destructor's after a withdrawal, returns -1 and
    // the task is not given back twice.
    mTask = nullptr;
    task->setListener(nullptr);
    task->close();
    if (IMDLTaskFactory* factory = holder()->getTaskFactory()) factory->givebackTask(task);
    return 0;
}

void MDLCacheTask::notify(int what, int code, const MDLValue& value) {
    if (what != 0 || !mListener) return;
    MDLLogManager* host = holder()->getLogManager();
    if (code == 2) {
        if (mConfig->fileKey.empty()) return;
        if (host) host->onNotifyInfo(kHostCacheFailed, value.getI32(), kCacheDownloadKind, mConfig->fileKey.c_str());
        mListener->notify(kWhatCacheTaskEnded, 1, addressOf(this));
    } else if (code == 4) {
        // The value is read as text only when it holds text; otherwise the host gets null.
        const char* text = value.type() == MDLValue::kText ? value.getCStr() : nullptr;
        if (host) host->onNotifyInfo(kHostCacheCompleted, 0, kCacheDownloadKind, text);
        mListener->notify(kWhatCacheTaskEnded, 0, addressOf(this));
    }
}

// ---------------------------------------------------------------- the manager

MDLCacheTaskManager::MDLCacheTaskManager(MDLTimedEventQueue* eventQueue)
    : mQueue(eventQueue), mGuard(std::make_shared<Guard>()) {
    mGuard->self = this;
}

MDLCacheTaskManager::~MDLCacheTaskManager() {
    {
        // Waits for a running event; later ones find no manager.
        std::lock_guard<std::mutex> lock(mGuard->mutex);
        mGuard->self = nullptr;
    }
    std::map<std::string, std::shared_ptr<MDLCacheTask>> working;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Swapped out under the lock and stopped after it, since stopping calls into the download
        // task and the factory.
        working.swap(mWorking);
        mPending.clear();
        mWithdrawals.clear();
    }
    for (auto& entry : working) entry.second->stop();
}

void MDLCacheTaskManager::post(std::function<void(MDLCacheTaskManager*)> work) {
    // The event shares ownership of the guard instead of capturing this object, so the mutex and
    // the cleared pointer outlive the manager.
    std::shared_ptr<Guard> guard = mGuard;
    MDLEvent event;
    event.func = [guard, work](void*) {
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (guard->self) work(guard->self);
        return 0;
    };
    mQueue->postEvent(event);
}

void MDLCacheTaskManager::downloadResource(const char* url) {
    if (!mQueue) {
        mdl_tracer_v2(this, "avmdl", "notag", "handler is nullptr, failed");
        return;
    }
    if (!url || !*url) {
        mdl_tracer_v2(this, "avmdl", "notag", "invalid input, failed");
        return;
    }
    auto config = std::make_shared<MDLTaskConfig>();
    config->off = 0;
    config->endOff = 0;
    config->parseQuery(url);
    if (!config->isValid()) {
        mdl_tracer_v2(this, "avmdl", "notag", "download task is invalid: %s", mdlLogUrl(url).c_str());
        return;
    }
    config->requestPriority = kCacheDownloadKind;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A request for a key already working or pending is dropped silently: asking for the same
        // key twice in a row leaves one pending entry and one event.
        if (mWorking.count(config->fileKey)) return;
        for (const auto& pending : mPending) {
            if (pending->fileKey == config->fileKey) return;
        }
        mPending.push_back(config);
    }
    post([](MDLCacheTaskManager* self) { self->startNext(); });
}

void MDLCacheTaskManager::startNext() {
    std::shared_ptr<MDLCacheTask> task;
    {
        // The key moves from the pending list into the working map in one
        // step, so a request arriving while the task starts finds it working
        // and no second task for the key is ever started.
        std::lock_guard<std::mutex> lock(mMutex);
        // A withdrawal may have emptied the list since the request was recorded.
        if (mPending.empty()) return;
        std::shared_ptr<MDLTaskConfig> config = mPending.front();
        mPending.pop_front();
        task = std::make_shared<MDLCacheTask>(config);
        task->setListener(this);
        // emplace refuses a key that is already in the map; the new request is then dropped and
        // the present task kept.
        if (!mWorking.emplace(config->fileKey, task).second) return;
    }
    if (task->start() == 0) return;
    mdl_tracer_v2(this, "avmdl", "notag", "start cache task failed");
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mWorking.find(task->fileKey());
    // The task is compared as well as the key, so an entry that holds another task by now is left
    // in place.
    if (it != mWorking.end() && it->second == task) mWorking.erase(it);
}

void MDLCacheTaskManager::suspendedDownload(const char* fileKey) {
    if (!mQueue) {
        mdl_tracer_v2(this, "avmdl", "notag", "handler is nullptr, failed");
        return;
    }
    if (!fileKey || !*fileKey) {
        mdl_tracer_v2(this, "avmdl", "notag", "invalid input, failed");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mWithdrawals.push_back(fileKey);
    }
    post([](MDLCacheTaskManager* self) { self->withdrawNext(); });
}

void MDLCacheTaskManager::withdrawNext() {
    std::shared_ptr<MDLCacheTask> task;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mWithdrawals.empty()) return;
        const std::string key = mWithdrawals.front();
        mWithdrawals.pop_front();
        mPending.remove_if([&key](const std::shared_ptr<MDLTaskConfig>& c) { return c->fileKey == key; });
        auto it = mWorking.find(key);
        if (it != mWorking.end()) {
            task = it->second;
            mWorking.erase(it);
        }
    }
    // Runs without mMutex because stop calls out; the local shared_ptr keeps the task alive after
    // its map entry is gone.
    if (task) task->stop();
}

void MDLCacheTaskManager::notify(int what, int code, const MDLValue& value) {
    if (what != kWhatCacheTaskEnded || (code != 0 && code != 1) || !mQueue) return;
    const int64_t address = value.getI64();
    // This runs inside the ended task's own notify, so the removal is left to an event; erasing
    // the entry here could destroy the task while its method still runs.
    post([address](MDLCacheTaskManager* self) { self->cancelWorkingTask(address); });
}

void MDLCacheTaskManager::cancelWorkingTask(int64_t taskAddress) {
    if (taskAddress == 0 || taskAddress == -1) return;
    std::shared_ptr<MDLCacheTask> task;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mWorking.begin(); it != mWorking.end(); ++it) {
            // When no entry matches, for example because the task was withdrawn first, nothing is
            // stopped. A match frees the key for a new request.
            if (reinterpret_cast<intptr_t>(it->second.get()) == taskAddress) {
                task = it->second;
                mWorking.erase(it);
                break;
            }
        }
    }
    if (task) task->stop();
}

size_t MDLCacheTaskManager::pendingCountForTesting() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPending.size();
}

size_t MDLCacheTaskManager::workingCountForTesting() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWorking.size();
}

bool MDLCacheTaskManager::isWorkingForTesting(const std::string& fileKey) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWorking.count(fileKey) != 0;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
