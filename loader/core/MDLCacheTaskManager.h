#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "loader/core/MDLTask.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLTaskConfig;
class MDLTimedEventQueue;

// One whole-resource download into the cache: configures, starts, watches
// and releases one download task. It tells its listener notify(8, 0) when the
// download completed and notify(8, 1) when it failed, with its own address
// (int64) as the value; the host hears 21 and 20 (kind 3).
class MDLCacheTask : public MDLListener {
public:
    explicit MDLCacheTask(std::shared_ptr<MDLTaskConfig> config);
    // Stops the download task when it still runs.
    ~MDLCacheTask() override;
    MDLCacheTask(const MDLCacheTask&) = delete;
    MDLCacheTask& operator=(const MDLCacheTask&) = delete;

    void setListener(MDLListener* listener) { mListener = listener; }
    // 0 when the download task was obtained and opened, -1 otherwise.
    int32_t start();
    // -1 without a download task; otherwise closes it, gives it back and returns 0.
    int32_t stop();
    // The download task's events (what 0): 4 completed, 2 fatal error.
    void notify(int what, int code, const MDLValue& value) override;

    const std::string& fileKey() const;

private:
    std::shared_ptr<MDLTaskConfig> mConfig;
    MDLTask* mTask = nullptr;         // the event queue's thread only
    MDLListener* mListener = nullptr; // set before start
};

// Runs the host's cache downloads (downloadResource) and withdrawals
// (suspendedDownload) on the loader manager's event queue: one task per file
// key, no limit and no priorities. A finished key may be asked for again.
//
// The mutex guards the pending list, the withdrawal list and the working map;
// it is never held while a task starts or stops. Events posted to the queue
// hold a guard that the destructor clears, so none runs on a gone manager.
class MDLCacheTaskManager : public MDLListener {
public:
    // The queue is the loader manager's and outlives this object.
    explicit MDLCacheTaskManager(MDLTimedEventQueue* eventQueue);
    // Stops every working task and empties the containers.
    ~MDLCacheTaskManager() override;
    MDLCacheTaskManager(const MDLCacheTaskManager&) = delete;
    MDLCacheTaskManager& operator=(const MDLCacheTaskManager&) = delete;

    void downloadResource(const char* url);
    void suspendedDownload(const char* fileKey);
    // From its cache tasks: what 8, code 0 or 1, the task's address.
    void notify(int what, int code, const MDLValue& value) override;
    void cancelWorkingTask(int64_t taskAddress);

    // Test seams.
    size_t pendingCountForTesting();
    size_t workingCountForTesting();
    bool isWorkingForTesting(const std::string& fileKey);

private:
    struct Guard {
        std::mutex mutex; // held while an event runs
        MDLCacheTaskManager* self = nullptr;
    };

    void post(std::function<void(MDLCacheTaskManager*)> work);
    void startNext();
    void withdrawNext();

    MDLTimedEventQueue* const mQueue;
    std::shared_ptr<Guard> mGuard;
    std::mutex mMutex;
    std::list<std::shared_ptr<MDLTaskConfig>> mPending;
    std::list<std::string> mWithdrawals;
    std::map<std::string, std::shared_ptr<MDLCacheTask>> mWorking;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
