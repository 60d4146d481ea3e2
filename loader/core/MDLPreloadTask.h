#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "loader/core/MDLTask.h"
#include "loader/core/MDLValue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLPreloadLog;
class MDLTaskConfig;

// How a preload task ended, given to stop; the destructor stops with -1.
enum MDLPreloadTaskFinishType : int32_t {
    kPreloadFinishCompleted = 0,
    kPreloadFinishFailed = 1,
    kPreloadFinishCancelled = 2,
    kPreloadFinishDestroyed = -1,
};

// Why the manager cancelled a preload.
enum MDLPreloadCancelReason : int32_t {
    kPreloadCancelByPlay = 0,
    kPreloadCancelByHost = 1,
};

// Events of a preload task to its listener.
enum MDLPreloadTaskEvent : int {
    kPreloadEventCompleted = 0,    // value: the resource information text (may be empty)
    kPreloadEventFailed = 1,       // value: the error code (int32)
    kPreloadEventNotStarted = 2,   // value: int32 0
    kPreloadEventHeaderReady = 4,  // a precise task's header download completed
};

// Hears preload tasks. Called on download-task threads while the task holds
// its mutex: an implementation only posts work elsewhere.
class MDLPreloadTaskListener {
public:
    virtual ~MDLPreloadTaskListener();
    virtual void onPreloadTaskEvent(const std::string& taskId, int event, const MDLValue& value) = 0;
};

using MDLPreloadParameters = std::map<std::string, MDLValue>;

// A preload of one byte range, as the preload manager holds and compares it.
//
// Ownership: tasks are always owned through std::shared_ptr made with
// std::make_shared of the concrete class. The interface has no virtual
// destructor (its destructor is protected), so a task can never be deleted
// through it.
class IMDLPreloadTask {
public:
    IMDLPreloadTask(const IMDLPreloadTask&) = delete;
    IMDLPreloadTask& operator=(const IMDLPreloadTask&) = delete;

    // 0 started, -1 not started (the listener then hears event 2).
    virtual int32_t start(MDLPreloadParameters& parameters) = 0;
    virtual int32_t stop(MDLPreloadTaskFinishType type, int code) = 0;
    // False when both tasks want overlapping bytes of one file key; `other`
    // is the new request.
    virtual bool isDisjoint(const std::shared_ptr<IMDLPreloadTask>& other);
    virtual const std::string& taskID();
    // Not owned by the caller.
    virtual MDLTaskConfig* config();
    virtual int64_t cacheEndOffset();
    virtual std::string fileHash();
    virtual bool isFirstFeedDownload();

    static bool parseFirstFeed(const std::string& tag);
    // Sets srcType from the first URL and requestType from mediaFmt and srcType.
    static void setupTaskConfigSourceType(MDLTaskConfig* config);
    // 0 "media-video", 1 "media-audio" in the URL before its query; else -1.
    static int32_t parseSourceType(const std::string& url);

protected:
    IMDLPreloadTask(std::shared_ptr<MDLTaskConfig> config, MDLPreloadTaskListener* listener);
    ~IMDLPreloadTask();

    // Sends an event to the listener under the mutex.
    void sendEvent(int event, const MDLValue& value);
    // Fills the preload log for a start; `precise` logs only the raw key of the texts.
    void logStart(const MDLPreloadParameters& parameters, bool precise);
    // Fills the preload log for a stop.
    void logStop(MDLPreloadTaskFinishType type, int code);
    // Combines the headers for the download and stores the log id.
    void prepareDownloadConfig();
    // A download task for the configuration, listening to `listener` and
    // opened asynchronously; null when the factory gives none.
    static MDLTask* obtainDownload(const std::shared_ptr<MDLTaskConfig>& config, MDLListener* listener);
    // Detaches, closes and gives back a download task.
    static void releaseDownload(MDLTask* task);
    // Detaches the listener and hands the preload log to the host; called
    // first by each concrete destructor.
    void detach();

    uint64_t mTaskId = 0;
    std::shared_ptr<MDLTaskConfig> mConfig;
    std::string mTaskIdText;
    MDLPreloadTaskListener* mListener = nullptr; // guarded by mMutex
    std::mutex mMutex;
    std::shared_ptr<MDLPreloadLog> mPreloadLog;
    int64_t mResourceSize = -1; // guarded by mMutex
    bool mFirstFeed = false;
    MDLTask* mDownloadTask = nullptr; // the manager's queue thread only
};

// The plain preload task: one download task for the configured range.
class MDLPreloadTask : public IMDLPreloadTask,
                       public MDLListener,
                       public std::enable_shared_from_this<MDLPreloadTask> {
public:
    MDLPreloadTask(std::unique_ptr<MDLTaskConfig> config, MDLPreloadTaskListener* listener);
    // Stops with -1 and clears the listener under the mutex, so that no event
    // reaches the listener after the task is gone.
    virtual ~MDLPreloadTask();

    int32_t start(MDLPreloadParameters& parameters) override;
    int32_t stop(MDLPreloadTaskFinishType type, int code) override;
    // The download task's events: 4 completed, 2 fatal error, 0 size.
    void notify(int what, int code, const MDLValue& value) override;

    // The resource size the download reported; -1 before.
    int64_t resourceSize();
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
