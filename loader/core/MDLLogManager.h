#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "loader/core/MDLComponents.h"
#include "loader/core/MDLLogBase.h"
#include "loader/core/MDLNotifyer.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLCDNLog;
class MDLConfigCenter;
class MDLDownloaderCountRecord;
class MDLFeatureLog;
class MDLGlobalSpeedSampler;
class MDLMultiDimSpeedSampler;
class MDLSampleLog;
class MDLTaskLog;
class MDLTimedEventQueue;

// Gives the play log the preloads noted for a trace id (the preload manager).
class IMDLPreloadLogSource {
public:
    virtual ~IMDLPreloadLogSource();
    // The formatted record of the trace id; empty when there is none.
    virtual std::string getPreloadLog(const std::string& traceId) = 0;
};

// Host notification codes.
enum MDLNotifyCode : int {
    kMDLNotifyCDNLog = 6,
    kMDLNotifySpeedLine = 700,
    kMDLNotifyMultiDimSpeed = 702,
    kMDLNotifyGlobalSpeed = 703,
    kMDLNotifyProxyLog = 1000,
    kMDLNotifyProtocolLog = 1001,
    kMDLNotifyPreloadLog = 1002,
    kMDLNotifyTaskLog = 1003,
    kMDLNotifySampleLog = 1004,
};

// The loader's one exit to its host: the host callback holder (MDLNotifyer)
// and the consumer of every log. Loader parts take logs by type with getLog,
// fill them and give them back with releaseLog; a release with flush turns a
// log into its JSON record for the host. It also owns the speed samplers, the
// CDN and sample logs and the download counts, keeps recently released task
// logs of plays for the play log, and keeps per-key feature logs and extra
// infos.
//
// Every operation may be called from any loader thread. Locks, in the order
// they may nest: the task-log lock, a task log's data lock, the sampler lock
// (and the samplers' and CDN log's own), a downloader log's data lock. The
// feature and extra-info locks are taken alone.
class MDLLogManager : public MDLNotifyer, public MDLLogConsumer {
public:
    static constexpr int kListCap = 5;

    // The configuration centre is read for the switches and limits; it must
    // outlive the manager.
    explicit MDLLogManager(MDLConfigCenter* config);
    ~MDLLogManager() override;

    // Creates the samplers, CDN log, sample log and count record the
    // configuration asks for (parts that exist stay) and takes the keep cap.
    void start();
    bool isStarted() const { return mStarted.load(std::memory_order_acquire); }
    // A global speed sampler for the interval; ignored for ms <= 0, before
    // start, or when one exists for it.
    void setGlobalSpeedInterval(int ms);

    // A new log of the type (0 to 4) with this manager as consumer; null for
    // another type.
    std::shared_ptr<MDLLogBase> getLog(int type);
    // Ends a log's life here: with flush its record is built and sent; a task
    // log leaves the active list and may be kept for the play log.
    void releaseLog(std::shared_ptr<MDLLogBase> log, bool flush);
    void flush(MDLLogBase* log, int type) override;
    // Tells every global sampler that a download started or ended.
    void updateGlobalSpeed(MDLLogBase* log, bool start);

    void updateActiveVid(const std::string& vid);
    void newDownload();
    // -1 before start.
    int getDownloadCount(const std::string& vid);

    // The play log of a trace id as styled JSON in a malloc'd text (the caller
    // frees it); null for an empty trace id. Never call it from inside a host
    // notification.
    char* getPlayLog(const std::string& traceId);
    // The feature log of a key, made when missing; null for a null or empty key.
    std::shared_ptr<MDLFeatureLog> getFeatureLog(const char* key);
    void updateExtraInfo(const std::string& key, const std::string& value);

    MDLConfigCenter* getConfigCenter() const { return mConfig; }
    void setTaskFactory(IMDLTaskFactory* factory) { mTaskFactory.store(factory, std::memory_order_release); }
    void setNetWorkManager(IMDLNetWorkManager* manager) { mNetWorkManager.store(manager, std::memory_order_release); }
    IMDLNetWorkManager* getNetWorkManager() const { return mNetWorkManager.load(std::memory_order_acquire); }
    void setPreloadLogSource(IMDLPreloadLogSource* source) { mPreloadSource.store(source, std::memory_order_release); }
    // Null before start.
    MDLCDNLog* getCDNLog() const { return mCDNLog.load(std::memory_order_acquire); }

    // Test seams.
    size_t globalSamplerCountForTesting();
    bool hasMultiDimSamplerForTesting() const { return mMultiDim.load(std::memory_order_acquire) != nullptr; }
    bool hasSampleLogForTesting() const { return mSampleLog.load(std::memory_order_acquire) != nullptr; }
    size_t activeTaskLogCountForTesting();
    size_t keptTaskLogCountForTesting();
    MDLTimedEventQueue* samplerQueueForTesting();

private:
    MDLTimedEventQueue* samplerQueue_l();
    void sendRecord(int code, const std::string& text);
    // Removes a downloader log from everything that tracks it.
    void forgetDownload(MDLLogBase* log);
    void keepTaskLog(const std::shared_ptr<MDLTaskLog>& log);

    MDLConfigCenter* const mConfig;
    std::atomic<IMDLTaskFactory*> mTaskFactory{nullptr};
    std::atomic<IMDLNetWorkManager*> mNetWorkManager{nullptr};
    std::atomic<IMDLPreloadLogSource*> mPreloadSource{nullptr};

    // Start and the parts it makes; the parts are published once and live
    // until the manager goes.
    std::mutex mStartMutex;
    std::atomic<bool> mStarted{false};
    std::unique_ptr<MDLTimedEventQueue> mSamplerQueue; // guarded by mStartMutex and mSamplerMutex
    std::atomic<MDLMultiDimSpeedSampler*> mMultiDim{nullptr};
    std::atomic<MDLCDNLog*> mCDNLog{nullptr};
    std::atomic<MDLSampleLog*> mSampleLog{nullptr};
    std::atomic<MDLDownloaderCountRecord*> mCountRecord{nullptr};

    std::mutex mSamplerMutex;
    std::map<int, std::unique_ptr<MDLGlobalSpeedSampler>> mGlobalSamplers;

    std::mutex mTaskLogMutex;
    std::list<std::shared_ptr<MDLTaskLog>> mActiveTaskLogs; // creation order
    std::list<std::shared_ptr<MDLTaskLog>> mKeptTaskLogs;   // newest first
    std::atomic<int> mKeepCap{0};

    std::mutex mFeatureMutex;
    std::list<std::shared_ptr<MDLFeatureLog>> mFeatureLogs; // newest first

    std::mutex mExtraInfoMutex;
    std::list<std::pair<std::string, std::string>> mExtraInfos; // newest first
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
