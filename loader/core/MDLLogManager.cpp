/*
 * Creates the loader's logs, hears their flushes and turns them into host notifications, speed
 * samples and a play log. A log from getLog has the manager as its consumer; flush sends its
 * record or ends its download in the samplers, and releaseLog detaches it, keeping some task logs
 * for getPlayLog. The helper objects appear in start and are published through atomic pointers, so
 * calls made earlier find null and skip them. Samplers, task logs, feature logs and extra infos
 * each have their own mutex.
 */
#include "loader/core/MDLLogManager.h"

#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLDownloaderLog.h"
#include "loader/core/MDLInterfaceLog.h"
#include "loader/core/MDLSpeedSampler.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTaskLog.h"
#include "loader/core/MDLTimedEventQueue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

IMDLPreloadLogSource::~IMDLPreloadLogSource() = default;

// start and flush read the configuration through this pointer, so it must be non-null and outlive
// their last call.
MDLLogManager::MDLLogManager(MDLConfigCenter* config) : mConfig(config) {}

MDLLogManager::~MDLLogManager() {
    std::map<int, std::unique_ptr<MDLGlobalSpeedSampler>> samplers;
    {
        // The map is emptied under the lock but its samplers are destroyed after it, so the wait
        // for a running report does not hold the mutex.
        std::lock_guard<std::mutex> lock(mSamplerMutex);
        samplers.swap(mGlobalSamplers);
    }
    samplers.clear(); // each waits for a report in flight
    // Task logs release their downloader logs here as they go: outside the locks.
    std::list<std::shared_ptr<MDLTaskLog>> active, kept;
    {
        std::lock_guard<std::mutex> lock(mTaskLogMutex);
        active.swap(mActiveTaskLogs);
        kept.swap(mKeptTaskLogs);
    }
    active.clear();
    kept.clear();
    {
        std::lock_guard<std::mutex> lock(mFeatureMutex);
        mFeatureLogs.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mExtraInfoMutex);
        mExtraInfos.clear();
    }
    delete mCDNLog.exchange(nullptr);
    delete mSampleLog.exchange(nullptr);
    delete mMultiDim.exchange(nullptr);
    delete mCountRecord.exchange(nullptr);
    // The queue goes last because the global samplers and the multi-dimension sampler were all
    // given its plain pointer.
    mSamplerQueue.reset();
}

// The caller holds mSamplerMutex, which makes the check and the creation one step. All samplers
// share this one queue.
MDLTimedEventQueue* MDLLogManager::samplerQueue_l() {
    if (!mSamplerQueue) mSamplerQueue.reset(new MDLTimedEventQueue(false, "mdl.logsampler"));
    return mSamplerQueue.get();
}

// May be called again: the mutex keeps two calls from creating the same helper twice, and each
// call adds only what is still absent. The release stores pair with the acquire loads elsewhere,
// so a thread that sees a pointer also sees the finished object.
void MDLLogManager::start() {
    std::lock_guard<std::mutex> lock(mStartMutex);
    const int timerInterval = mConfig->cfg_log_timer_interval.get();
    // With an interval of 0 or less there is no such sampler, though a later start with a positive
    // one creates it. Once created, it keeps its first interval.
    if (timerInterval > 0 && !mMultiDim.load(std::memory_order_acquire)) {
        MDLTimedEventQueue* queue;
        {
            std::lock_guard<std::mutex> samplerLock(mSamplerMutex);
            queue = samplerQueue_l();
        }
        mMultiDim.store(new MDLMultiDimSpeedSampler(timerInterval, queue, this), std::memory_order_release);
    }
    if (!mCDNLog.load(std::memory_order_acquire)) mCDNLog.store(new MDLCDNLog(this), std::memory_order_release);
    if (!mSampleLog.load(std::memory_order_acquire) && mConfig->cfg_enable_sample_log.get() != 0) {
        mSampleLog.store(new MDLSampleLog(this), std::memory_order_release);
    }
    if (!mCountRecord.load(std::memory_order_acquire)) {
        mCountRecord.store(new MDLDownloaderCountRecord(), std::memory_order_release);
    }
    // Unlike the helpers, the cap is read anew at each start; keepTaskLog applies the new value
    // the next time it stores a log.
    mKeepCap.store(mConfig->tmp_log_cache_size.get(), std::memory_order_release);
    mStarted.exchange(true, std::memory_order_acq_rel);
}

void MDLLogManager::setGlobalSpeedInterval(int ms) {
    if (ms <= 0 || !isStarted()) return;
    std::lock_guard<std::mutex> lock(mSamplerMutex);
    // One sampler per distinct interval: asking for 500 twice leaves a single entry.
    if (mGlobalSamplers.count(ms)) return;
    mGlobalSamplers.emplace(ms, std::unique_ptr<MDLGlobalSpeedSampler>(
                                    new MDLGlobalSpeedSampler(ms, samplerQueue_l(), this)));
}

std::shared_ptr<MDLLogBase> MDLLogManager::getLog(int type) {
    std::shared_ptr<MDLLogBase> log;
    switch (type) {
    case kMDLLogTypeProxy:
        log = std::make_shared<MDLProxyLog>();
        break;
    case kMDLLogTypeProtocol:
        log = std::make_shared<MDLProtocolLog>();
        break;
    case kMDLLogTypePreload:
        log = std::make_shared<MDLPreloadLog>();
        break;
    case kMDLLogTypeTask: {
        std::shared_ptr<MDLTaskLog> task = std::make_shared<MDLTaskLog>(this);
        {
            std::lock_guard<std::mutex> lock(mTaskLogMutex);
            // The active list shares ownership, so getPlayLog can read the task while it runs, and
            // the log lives on until releaseLog takes it off.
            mActiveTaskLogs.push_back(task);
        }
        log = task;
        break;
    }
    case kMDLLogTypeDownloader:
        log = std::make_shared<MDLDownloaderLog>();
        if (MDLMultiDimSpeedSampler* multiDim = mMultiDim.load(std::memory_order_acquire)) {
            // The samplers and the CDN log get a plain pointer and no ownership, so the log has to
            // pass through releaseLog before its last reference goes.
            multiDim->downStart(log.get());
        }
        updateGlobalSpeed(log.get(), true);
        if (MDLCDNLog* cdn = mCDNLog.load(std::memory_order_acquire)) cdn->downStart(log.get());
        break;
    default:
        return nullptr;
    }
    log->addConsumer(this);
    return log;
}

void MDLLogManager::updateGlobalSpeed(MDLLogBase* log, bool start) {
    // Held over the whole walk, so setGlobalSpeedInterval cannot change the map and the destructor
    // cannot take the samplers away midway.
    std::lock_guard<std::mutex> lock(mSamplerMutex);
    for (auto& entry : mGlobalSamplers) {
        if (start) {
            entry.second->downStart(log);
        } else {
            entry.second->downEnd(log);
        }
    }
}

void MDLLogManager::sendRecord(int code, const std::string& text) {
    if (!text.empty()) onNotifyInfo(code, 0, 0, text.c_str());
}

// The casts rely on the type matching the log's class, which holds for logs made by getLog.
// Interface logs are sent only if their switch is on, task logs whatever the configuration says. A
// downloader log sends no record from here; its download is ended in the samplers instead.
void MDLLogManager::flush(MDLLogBase* log, int type) {
    if (!log) return;
    switch (type) {
    case kMDLLogTypeProxy:
        if (mConfig->tmp_en_proxy_log.get() != 0) {
            sendRecord(kMDLNotifyProxyLog, static_cast<MDLInterfaceLog*>(log)->generateLog());
        }
        break;
    case kMDLLogTypeProtocol:
        if (mConfig->tmp_en_proto_log.get() != 0) {
            sendRecord(kMDLNotifyProtocolLog, static_cast<MDLInterfaceLog*>(log)->generateLog());
        }
        break;
    case kMDLLogTypePreload:
        if (mConfig->tmp_en_preload_log.get() != 0) {
            sendRecord(kMDLNotifyPreloadLog, static_cast<MDLInterfaceLog*>(log)->generateLog());
        }
        break;
    case kMDLLogTypeTask:
        sendRecord(kMDLNotifyTaskLog, static_cast<MDLTaskLog*>(log)->generateLog());
        break;
    case kMDLLogTypeDownloader: {
        if (MDLMultiDimSpeedSampler* multiDim = mMultiDim.load(std::memory_order_acquire)) multiDim->downEnd(log);
        updateGlobalSpeed(log, false);
        if (MDLCDNLog* cdn = mCDNLog.load(std::memory_order_acquire)) cdn->downEnd(log);
        MDLSampleLog* sample = mSampleLog.load(std::memory_order_acquire);
        // The switch is read again here, so a sample log created earlier gets nothing while the
        // option is off.
        if (sample && mConfig->cfg_enable_sample_log.get() != 0) sample->downEnd(log);
        break;
    }
    default:
        break;
    }
}

// Differs from the downloader branch of flush in that the CDN log is told to forget the download,
// not that it ended, and the sample log is left out. When releaseLog also flushes, the samplers
// get downEnd twice for one log, so downEnd must accept a log it has already dropped.
void MDLLogManager::forgetDownload(MDLLogBase* log) {
    if (MDLMultiDimSpeedSampler* multiDim = mMultiDim.load(std::memory_order_acquire)) multiDim->downEnd(log);
    updateGlobalSpeed(log, false);
    if (MDLCDNLog* cdn = mCDNLog.load(std::memory_order_acquire)) cdn->forget(log);
}

void MDLLogManager::releaseLog(std::shared_ptr<MDLLogBase> log, bool flush) {
    if (!log) return;
    // Has to come before removeConsumer at the end; in the other order this manager would not hear
    // the flush and the record would be lost. The by-value parameter keeps the log alive through
    // both.
    if (flush) log->flush();
    switch (log->getType()) {
    case kMDLLogTypeDownloader:
        // The samplers and the CDN log keep plain pointers: a log released
        // before its session's end must leave them before it can go.
        forgetDownload(log.get());
        break;
    case kMDLLogTypeTask:
        keepTaskLog(std::static_pointer_cast<MDLTaskLog>(log));
        break;
    default:
        break;
    }
    log->removeConsumer(this);
}

// Moves a finished task log from the active list to the front of the kept list. With a cap of 2
// and kept logs [B, A], adding C gives [C, B] and drops A; if C has the trace id and source type
// of B, it replaces B and the result is [C, A].
void MDLLogManager::keepTaskLog(const std::shared_ptr<MDLTaskLog>& log) {
    const bool keep = log->needCache();
    const std::string traceId = log->getTraceId();
    const int sourceType = log->getSourceType();
    // Logs that fall off the lists are destroyed after the lock is released.
    std::vector<std::shared_ptr<MDLTaskLog>> dropped;
    {
        std::lock_guard<std::mutex> lock(mTaskLogMutex);
        for (auto it = mActiveTaskLogs.begin(); it != mActiveTaskLogs.end(); ++it) {
            if (*it == log) {
                mActiveTaskLogs.erase(it);
                break;
            }
        }
        const int cap = mKeepCap.load(std::memory_order_acquire);
        // The log has left the active list by now, even when it is not kept.
        if (cap <= 0 || !keep) return;
        // Logs without a trace id replace nothing and leave only through the cap.
        if (!traceId.empty()) {
            for (auto it = mKeptTaskLogs.begin(); it != mKeptTaskLogs.end(); ++it) {
                if ((*it)->getTraceId() == traceId && (*it)->getSourceType() == sourceType) {
                    dropped.push_back(*it);
                    mKeptTaskLogs.erase(it);
                    break;
                }
            }
        }
        mKeptTaskLogs.push_front(log);
        while (mKeptTaskLogs.size() > static_cast<size_t>(cap)) {
            dropped.push_back(mKeptTaskLogs.back());
            mKeptTaskLogs.pop_back();
        }
    }
}

void MDLLogManager::updateActiveVid(const std::string& vid) {
    if (MDLDownloaderCountRecord* record = mCountRecord.load(std::memory_order_acquire)) record->updateActiveVid(vid);
}

void MDLLogManager::newDownload() {
    if (MDLDownloaderCountRecord* record = mCountRecord.load(std::memory_order_acquire)) record->newDownload();
}

int MDLLogManager::getDownloadCount(const std::string& vid) {
    MDLDownloaderCountRecord* record = mCountRecord.load(std::memory_order_acquire);
    // -1 tells a caller that start has not created the counter yet, as distinct from a count of
    // zero.
    return record ? record->getDownloadCount(vid) : -1;
}

// Builds the JSON for one trace id and returns a malloc copy that the caller must free; null means
// an empty id or a failed allocation. The manager's own mutexes are taken one after another, not
// nested, so the parts are not a snapshot of a single moment.
char* MDLLogManager::getPlayLog(const std::string& traceId) {
    if (traceId.empty()) return nullptr;
    std::shared_ptr<MDLFeatureLog> feature;
    {
        std::lock_guard<std::mutex> lock(mFeatureMutex);
        for (const auto& log : mFeatureLogs) {
            if (log->isMatched(traceId.c_str())) {
                // The shared copy keeps the feature log alive after the lock, even if
                // getFeatureLog pushes it off the list meanwhile.
                feature = log;
                break;
            }
        }
    }
    std::string audio, video;
    {
        std::lock_guard<std::mutex> lock(mTaskLogMutex);
        std::shared_ptr<MDLTaskLog> audioLog, videoLog;
        // Source type 1 counts as audio and every other value as video. New logs are appended, so
        // the last match, the newest, wins.
        for (const auto& log : mActiveTaskLogs) {
            if (!log->isMatchTraceId(traceId)) continue;
            (log->getSourceType() == 1 ? audioLog : videoLog) = log;
        }
        if (audioLog) audio = audioLog->snapshot();
        if (videoLog) video = videoLog->snapshot();
        // A missing snapshot comes from the newest kept log of its source type.
        bool needAudio = audio.empty();
        bool needVideo = video.empty();
        // Newest first, so the first match of each kind decides. Its flag is cleared even if the
        // snapshot is empty; older logs of that kind are then not tried.
        for (const auto& log : mKeptTaskLogs) {
            if (!needAudio && !needVideo) break;
            if (!log->isMatchTraceId(traceId)) continue;
            if (log->getSourceType() == 1) {
                if (needAudio) audio = log->snapshot();
                needAudio = false;
            } else {
                if (needVideo) video = log->snapshot();
                needVideo = false;
            }
        }
    }

    Json::Value root(Json::objectValue);
    IMDLTaskFactory* factory = mTaskFactory.load(std::memory_order_acquire);
    root["conc_count"] = factory ? factory->getWorkingTaskNum(-1, std::string()) : 0;
    if (IMDLPreloadLogSource* source = mPreloadSource.load(std::memory_order_acquire)) {
        const std::string preload = source->getPreloadLog(traceId);
        // The preload log is stored as one string value, whereas the audio and video texts are
        // parsed and nest as objects.
        if (!preload.empty()) root["mdl_preload_info"] = preload;
    }
    Json::Value parsed;
    if (mdlParseJson(audio, parsed)) root["audio"] = parsed;
    parsed = Json::Value();
    if (mdlParseJson(video, parsed)) root["video"] = parsed;
    if (feature) {
        Json::Value features(Json::objectValue);
        feature->syncFeatureLog(features);
        if (!features.empty()) root["mdl_features"] = features;
    }
    {
        std::lock_guard<std::mutex> lock(mExtraInfoMutex);
        for (const auto& entry : mExtraInfos) {
            if (entry.first == traceId) {
                root["extra_info"] = entry.second;
                break;
            }
        }
    }
    const std::string text = mdlStyledJson(root);
    if (text.empty()) return nullptr;
    // The extra byte holds the terminating zero, which the memcpy below takes along from c_str().
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

std::shared_ptr<MDLFeatureLog> MDLLogManager::getFeatureLog(const char* key) {
    if (!key || !*key) return nullptr;
    // Declared before the lock, so it is destroyed after the unlock: if this was the last
    // reference, the old log dies outside the mutex.
    std::shared_ptr<MDLFeatureLog> dropped;
    std::lock_guard<std::mutex> lock(mFeatureMutex);
    for (const auto& log : mFeatureLogs) {
        if (log->isMatched(key)) return log;
    }
    // A hit above does not move its entry, so the one dropped is the earliest created, not the
    // least used. Holders of it can still write to it, but getPlayLog no longer finds it.
    if (mFeatureLogs.size() >= static_cast<size_t>(kListCap)) {
        dropped = mFeatureLogs.back();
        mFeatureLogs.pop_back();
    }
    std::shared_ptr<MDLFeatureLog> log = std::make_shared<MDLFeatureLog>(key);
    mFeatureLogs.push_front(log);
    return log;
}

void MDLLogManager::updateExtraInfo(const std::string& key, const std::string& value) {
    // An empty value is ignored, so it does not clear an entry stored earlier.
    if (key.empty() || value.empty()) return;
    std::lock_guard<std::mutex> lock(mExtraInfoMutex);
    // Removing first keeps one entry per key and makes an updated key the newest: updating a in
    // [b, a] gives [a, b], so b is now the first to fall off at the cap.
    mExtraInfos.remove_if([&key](const std::pair<std::string, std::string>& entry) { return entry.first == key; });
    mExtraInfos.emplace_front(key, value);
    while (mExtraInfos.size() > static_cast<size_t>(kListCap)) mExtraInfos.pop_back();
}

size_t MDLLogManager::globalSamplerCountForTesting() {
    std::lock_guard<std::mutex> lock(mSamplerMutex);
    return mGlobalSamplers.size();
}

size_t MDLLogManager::activeTaskLogCountForTesting() {
    std::lock_guard<std::mutex> lock(mTaskLogMutex);
    return mActiveTaskLogs.size();
}

// Null until start with a positive timer interval, or setGlobalSpeedInterval, has first needed the
// queue.
MDLTimedEventQueue* MDLLogManager::samplerQueueForTesting() {
    std::lock_guard<std::mutex> lock(mSamplerMutex);
    return mSamplerQueue.get();
}

size_t MDLLogManager::keptTaskLogCountForTesting() {
    std::lock_guard<std::mutex> lock(mTaskLogMutex);
    return mKeptTaskLogs.size();
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
