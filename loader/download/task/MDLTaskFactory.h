#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "loader/core/MDLComponents.h"
#include "loader/core/MDLTask.h"

// The loader's one creator and destroyer of download tasks. It keeps a
// record (kind, source type, trace id, file key, working) per task obtained
// and not yet reset, from which it counts working tasks and reports task
// events to its listeners; it keeps tasks several users may share (cached
// tasks) and resets and deletes tasks that are no longer held, a cached one
// 3000 ms after its last user gave it back.
//
// Records are guarded by mInfoMutex, the cache by mCacheMutex (never held
// together). Listener calls, announcements, resets and deletions run on the
// factory's queue.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLDownloadTask;
class MDLTimedEventQueue;

class MDLTaskFactory : public IMDLTaskFactory {
public:
    MDLTaskFactory();
    ~MDLTaskFactory() override;
    MDLTaskFactory(const MDLTaskFactory&) = delete;
    MDLTaskFactory& operator=(const MDLTaskFactory&) = delete;

    // The factory of the singletons holder when it is this kind, else null.
    static MDLTaskFactory* instance();

    void open(bool syncNew) override;
    void close() override;
    void release();
    MDLTask* obtainTask(const std::string& fileKey, std::shared_ptr<MDLTaskConfig> config,
                        std::shared_ptr<MDLStrategyConfig> strategyConfig, int reuse) override;
    void givebackTask(MDLTask* task) override;

    void taskStart(MDLTask* task, const std::shared_ptr<MDLTaskConfig>& config, bool needDownload);
    void taskComplete(MDLTask* task);
    void taskFailed(MDLTask* task);
    void taskPaused(MDLTask* task);
    void taskResumed(MDLTask* task);
    void taskHasQuit(MDLTask* task);

    void startListen(MDLListener* listener) override;
    void stopListen(MDLListener* listener) override;
    void setTaskEventListener(MDLTaskEventListener* listener) override;
    MDLTimedEventQueue* getEventQueue() override;

    // kind 0 play, 1 preload, 2 download, any other value every kind; "" any key.
    int getWorkingTaskNum(int kind, const std::string& fileKey) override;
    int getDownloadState(int kind) override;
    bool isTaskExist(MDLTask* task);
    void pauseTask(const std::string& traceId, MDLTask* task);
    void resumeTask(const std::string& traceId, MDLTask* task);
    // Resumes the task of the file key when one exists.
    void resumeTask(const char* key, long long off) override;
    int getTaskCacheSize() override;

    // Test seam: the delay before a given-back cached task is reset (3000 ms).
    void setCachedResetDelayMsForTesting(int ms) { mCachedResetDelayMs = ms; }

private:
    struct TaskInfo {
        int kind;
        int srcType;
        std::string traceId;
        bool working;
        std::string fileKey;
        MDLDownloadTask* task;
    };
    struct CacheEntry {
        int users;
        bool reusable;
    };

    MDLDownloadTask* cachedTask(const std::string& fileKey, int reuse);
    void cacheTask(MDLDownloadTask* task, const std::string& fileKey);
    void addRecord(MDLDownloadTask* task, const std::shared_ptr<MDLTaskConfig>& config);
    void resetTask(MDLDownloadTask* task, bool reusable);
    // Under mInfoMutex.
    void checkDownloadState_l();
    static bool kindMatches(int recordKind, int kind);
    // False when the factory is closed (nothing is queued).
    bool post(std::function<void()> work, int delayMs = 0);
    // A give-back while the factory is closed: the task is reset and freed at once.
    void resetClosed(MDLDownloadTask* task);
    void notifyListeners(int code, const MDLValue& value);
    void taskEnded(MDLTask* task, int code, bool recheck);

    std::mutex mInfoMutex;
    int mWorkingCount = 0;
    std::set<MDLListener*> mListeners;
    std::list<TaskInfo> mInfos;
    std::list<MDLDownloadTask*> mQuitting;
    std::mutex mQueueMutex; // guards the mQueue pointer against close()
    MDLTimedEventQueue* mQueue = nullptr;
    std::atomic<MDLTaskEventListener*> mEventListener{nullptr};
    bool mDownloadState = false;
    bool mSyncNew = false;
    std::mutex mCacheMutex;
    std::map<std::string, MDLDownloadTask*> mCacheByKey;
    std::map<MDLDownloadTask*, CacheEntry> mCacheEntries;
    int mCachedResetDelayMs = 3000;
};

// Hands the task factory's creator to the singletons holder; call it before
// the holder exists. False once it exists.
bool installTaskFactory();

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
