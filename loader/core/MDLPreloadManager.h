#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLNotifyer.h"
#include "loader/core/MDLPreloadTask.h"
#include "loader/core/MDLTask.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLConfigCenter;
class MDLTaskConfig;
class MDLTimedEventQueue;
class MDLTraceIDPreloadRecord;

// What was preloaded under one raw key (or group id).
struct PreloadVidInfo {
    struct FileRecord {
        std::string fileKey;
        std::list<std::pair<int64_t, int64_t>> ranges;
        int32_t value = 0;
    };
    std::string rawKey;
    std::map<std::string, FileRecord> files;
};

enum RecorderType : int32_t { kRecorderStart = 0, kRecorderStop = 1, kRecorderCancel = 2 };

// Decides which media ranges are fetched ahead of playback. Requests queue as
// preload tasks (MDLPreloadTask, or MDLPrecisePreloadTask when the demuxer
// holder enables precise preloads); at most cfg_max_preload_tasks run at
// once, idle-level requests (query "l" 10) run one at a time when nothing
// else does, and playback takes precedence as cfg_preload_play_policy says.
// The host hears refusals, completions, failures and cancellations through
// this object's own notifier (kind 2).
//
// One per process, owned by the singletons holder; the loader manager opens
// it at start and closes it at stop. Requests outside open..close are refused
// with (8, -4000).
//
// Threads: host calls on the host's threads, task events on download threads,
// factory events on the factory's queue. Every decision about tasks runs on
// the manager's own event queue; the pending lists are guarded by mutex E,
// the diagnostic records by their own mutexes. No mutex is held while a task
// starts or stops or while the host is notified.
class MDLPreloadManager : public MDLPreloadTaskListener,
                          public MDLListener,
                          public MDLNotifyer,
                          public IMDLPreloadLogSource {
public:
    static constexpr int64_t kDefaultPreloadSize = 524288;
    static constexpr size_t kMaxPending = 21;
    static constexpr int kIdleLevel = 10;
    static constexpr int kKeepLevel = 10000;
    static constexpr size_t kMaxTraceRecords = 5;

    explicit MDLPreloadManager(MDLConfigCenter* config);
    ~MDLPreloadManager() override;

    void open();
    // Stops listening, deletes the queue, then stops and drops every task
    // still held (without notifications), before the task factory closes.
    void close();
    bool isOpen() const { return mState.load(std::memory_order_acquire) == 1; }

    void preloadResource(const char* url, int64_t size) { preloadResourceWithOffset(url, 0, size); }
    void preloadResourceWithOffset(const char* url, int64_t off, int64_t size);
    void cancel(const char* fileKey);
    void cancelAllPreloadTask();
    void cancelAllPreloadWaitTasks();
    void cancelAllIdlePreload();

    // A malloc'd copy (the caller frees it); null when none is recorded.
    char* getPreloadTraceId(const char* rawKey);
    void resetPreloadTraceId(const char* rawKey);
    void setCurrentTraceId(const std::string& traceId);
    std::string getPreloadLog(const std::string& traceId) override;
    // 0 off, 1 key never preloaded, 2 preloaded but not this file key, 3 both.
    int32_t getMissReason(const std::string& key, const std::string& fileKey);

    // Starts at once, outside the queue and its limits; the task key, or ""
    // when refused.
    std::string preloadFromStrategyCenter(std::unique_ptr<MDLTaskConfig> config);
    void cancelStrategyCenterPreload(const std::string& taskId);

    void setSlideLabel(bool label) { mSlideLabel.store(label, std::memory_order_relaxed); }
    void updateDiffInfoForPCDN() {}
    bool isColdStart();

    void onPreloadTaskEvent(const std::string& taskId, int event, const MDLValue& value) override;
    // Task-factory events (what 7).
    void notify(int what, int code, const MDLValue& value) override;

    // Test seams: the number of running normal preloads, pending requests,
    // running and pending idle preloads; a barrier through the queue.
    int runningCountForTesting() const { return mRunningCount.load(std::memory_order_acquire); }
    size_t pendingCountForTesting();
    size_t idlePendingCountForTesting();
    size_t idleRunningCountForTesting();
    // Runs an empty event on the queue and waits for it; false without a queue.
    bool syncForTesting();

private:
    using TaskPtr = std::shared_ptr<IMDLPreloadTask>;
    using TaskList = std::list<TaskPtr>;
    using TaskMap = std::map<std::string, TaskPtr>;
    // A host notification to send once no lock is held.
    struct Note {
        int what;
        int code;
        std::string text;
        bool hasText;
    };
    using Notes = std::vector<Note>;

    bool listMode() const;
    bool post(std::function<void()> work);
    void send(const Notes& notes);
    void refuse(int code, const char* url);
    // The end notification for a file key: optionally (3, 2), then (4, 0), with the cache text.
    void sendEndNotification(const std::string& fileKey, bool cached);
    void noteCancel(const TaskPtr& task, Notes& notes, std::vector<std::string>& endKeys);
    void sendCancelNotes(const Notes& notes, const std::vector<std::string>& endKeys);

    TaskPtr makeTask(std::unique_ptr<MDLTaskConfig> config, bool allowPrecise);
    // Adds the request to its pending list or refuses it; notes refusals. Takes mutex E.
    void enqueue(const TaskPtr& task, bool eventMode, const std::string& url, Notes& notes);
    bool admitted(const TaskPtr& task) const; // under mutex E
    bool isAllowPreload();
    void startNext();
    void startTask(const TaskPtr& task);
    void startIdle();
    void suspendIdle();
    void finishTask(const std::string& taskId, int code, const std::string& text, int event);
    void playTaskStarted(int needDownload, unsigned long long taskId, int readSource, const std::string& fileKey);
    // Removes pending requests below an id; returns their notes.
    void dropPendingUpTo(unsigned long long maxId, Notes& notes);
    void cancelKey(const std::string& fileKey, int reason);
    void cancelAll(int reason, bool pendingDone);
    // Removes the pending normal requests below the keep level; notes 7 each.
    void emptyPending(Notes& notes);
    void cancelIdle(bool pendingDone);
    void refreshRunningCount();

    std::string traceKey(const MDLTaskConfig& config) const;
    std::string generatePreloadTraceIdByKey(const std::string& key);
    void recordTraceId(const std::string& key, const std::string& traceId);
    void recordTrace(RecorderType type, const TaskPtr& task);
    void recordMissReason(const TaskPtr& task);
    void addRunningFileKey(const std::string& fileKey);
    void removeRunningFileKey(const std::string& fileKey);
    bool hasRunningFileKey(const std::string& fileKey);

    MDLConfigCenter* const mConfig;

    std::mutex mQueueMutex; // guards the queue pointer; held only to post
    std::unique_ptr<MDLTimedEventQueue> mQueue;

    // The queue thread only.
    TaskMap mRunning;
    TaskMap mStrategyCenter;
    TaskMap mIdleRunning;

    std::mutex mMutexA;
    std::set<std::string> mRunningFileKeys;

    std::atomic<int32_t> mState{0};

    std::mutex mMutexB;
    std::map<std::string, std::string> mTraceIds;
    std::list<std::string> mTraceIdOrder;

    std::mutex mMutexC;
    std::map<std::string, PreloadVidInfo> mMissReasons;
    std::list<std::string> mMissReasonOrder;

    std::mutex mMutexD;
    std::map<std::string, std::unique_ptr<MDLTraceIDPreloadRecord>> mTraceRecords;
    std::list<std::string> mTraceRecordOrder;
    std::string mCurrentTraceId;

    std::atomic<bool> mSlideLabel{false};

    std::mutex mMutexE;
    TaskList mPending;
    TaskList mIdlePending;

    std::atomic<int32_t> mRunningCount{0};
    const int64_t mCreateTimeMs;          // monotonic, for the cold start
    std::atomic<bool> mColdStart{true};
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
