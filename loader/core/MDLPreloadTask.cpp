/*
 * Fetches one byte range ahead of playback and reports how that ended. Construction takes the
 * configuration and opens a preload log; start completes the configuration, fills the log and
 * borrows a download task from the factory. The download's notifications become listener events
 * sent under the task's mutex, and stop logs the outcome and gives the download back. The mutex
 * guards the listener and the resource size, while the download pointer relies on start and stop
 * running on one thread.
 */
#include "loader/core/MDLPreloadTask.h"

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLInterfaceLog.h"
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

constexpr const char* kFirstFeedTag = "first_feed_cache";
// These numbers choose the text field in the log's updateStrValue, so changing one files its value
// under another field.
constexpr int kSlotRawKey = 3;
constexpr int kSlotTraceId = 1;
constexpr int kSlotTag = 5;
constexpr int kSlotStag = 6;
constexpr int kSlotCancelReason = 29;
constexpr int kSlotGroupId = 46;
constexpr int kSlotSceneId = 60;

MDLSingletonsHolder* holder() { return MDLSingletonsHolder::getInstance(); }

} // namespace

MDLPreloadTaskListener::~MDLPreloadTaskListener() = default;

// The id text is the configuration's own key when it has one, else TaskID builds it. start_t is
// stamped here and req_t in logStart, so their difference is the time the request waited before it
// ran.
IMDLPreloadTask::IMDLPreloadTask(std::shared_ptr<MDLTaskConfig> config, MDLPreloadTaskListener* listener)
    : mConfig(std::move(config)), mListener(listener) {
    if (mConfig) {
        mTaskId = mConfig->taskId;
        mTaskIdText = mConfig->taskKey.empty() ? TaskID(*mConfig) : mConfig->taskKey;
        mFirstFeed = parseFirstFeed(mConfig->tag);
    }
    if (MDLLogManager* logs = holder()->getLogManager()) {
        mPreloadLog = std::static_pointer_cast<MDLPreloadLog>(logs->getLog(kMDLLogTypePreload));
        if (mPreloadLog) mPreloadLog->start_t = getCurrentTime();
    }
}

IMDLPreloadTask::~IMDLPreloadTask() = default;

// sendEvent and notify hold this mutex while they call the listener, so once the pointer is
// cleared no event is in progress and none can follow. The reset keeps a second call from
// releasing the log twice.
void IMDLPreloadTask::detach() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mListener = nullptr;
    }
    if (mPreloadLog) {
        if (MDLLogManager* logs = holder()->getLogManager()) logs->releaseLog(mPreloadLog, true);
        mPreloadLog.reset();
    }
}

// Tasks without a configuration or a file key count as disjoint, as do tasks for different keys.
bool IMDLPreloadTask::isDisjoint(const std::shared_ptr<IMDLPreloadTask>& other) {
    MDLTaskConfig* a = config();
    MDLTaskConfig* b = other ? other->config() : nullptr;
    if (!a || !b || a->fileKey.empty() || b->fileKey.empty() || a->fileKey != b->fileKey) return true;
    MDLConfigCenter* center = holder()->getConfigCenter();
    // With the option set, equal starts are decided by the ends alone: 0 to 100 requested twice is
    // a conflict.
    if (center && center->tmp_enable_same_preload_check.get() != 0 && a->off == b->off) {
        return a->endOff != b->endOff;
    }
    // Read as unsigned, a negative end becomes a huge one. The end is exclusive: against 0 to 100,
    // a range starting at 50 overlaps and one starting at 100 does not.
    const uint64_t aOff = static_cast<uint64_t>(a->off), aEnd = static_cast<uint64_t>(a->endOff);
    const uint64_t bOff = static_cast<uint64_t>(b->off), bEnd = static_cast<uint64_t>(b->endOff);
    if (aOff < bOff && bOff < aEnd) return false;
    if (bOff < aOff && aOff < bEnd) return false;
    return true;
}

const std::string& IMDLPreloadTask::taskID() { return mTaskIdText; }

MDLTaskConfig* IMDLPreloadTask::config() { return mConfig.get(); }

int64_t IMDLPreloadTask::cacheEndOffset() { return mConfig ? mConfig->endOff : 0; }

std::string IMDLPreloadTask::fileHash() { return mConfig ? mConfig->fileKey : std::string(); }

bool IMDLPreloadTask::isFirstFeedDownload() { return mFirstFeed; }

bool IMDLPreloadTask::parseFirstFeed(const std::string& tag) { return tag == kFirstFeedTag; }

int32_t IMDLPreloadTask::parseSourceType(const std::string& url) {
    if (url.empty()) return -1;
    // Without a '?' find returns npos and substr copies the whole URL. The video marker is tested
    // first, so it wins if both occur.
    const std::string path = url.substr(0, url.find('?'));
    if (path.find("media-video") != std::string::npos) return 0;
    if (path.find("media-audio") != std::string::npos) return 1;
    return -1;
}

// An empty URL list leaves srcType as it was, and so does a mediaFmt above 1 with requestType. In
// the last branch srcType -1 is 0xFFFFFFFF, which shifted by 30 gives 3 and with bit 0 cleared
// gives 2.
void IMDLPreloadTask::setupTaskConfigSourceType(MDLTaskConfig* config) {
    if (!config) return;
    const std::vector<std::string> urls = config->getUrls();
    if (!urls.empty()) config->srcType = parseSourceType(urls.front());
    if (config->mediaFmt > 0) {
        if (config->mediaFmt == 1) config->requestType = 0;
    } else {
        // The top two bits of srcType read unsigned, bit 0 cleared: 0 for 0 and 1, 2 when negative.
        config->requestType = static_cast<int32_t>((static_cast<uint32_t>(config->srcType) >> 30) & ~1u);
    }
}

// The mutex is not recursive and stays locked during the call, so a listener must not drop the
// task's last reference from inside it: the destructor would lock it again.
void IMDLPreloadTask::sendEvent(int event, const MDLValue& value) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mListener) mListener->onPreloadTaskEvent(mTaskIdText, event, value);
}

// Reads mConfig untested, so the caller checks it first, as start does.
void IMDLPreloadTask::logStart(const MDLPreloadParameters& parameters, bool precise) {
    MDLPreloadLog* log = mPreloadLog.get();
    if (!log) return;
    auto concurrent = parameters.find("concurrent_num");
    if (concurrent != parameters.end()) log->concurrent_num = concurrent->second.getI32();
    auto running = parameters.find("running_num");
    if (running != parameters.end()) log->running_num = running->second.getI32();
    // The key's presence decides; its value is not read.
    log->preload_type = parameters.count("strategy_center") ? 2 : 1;
    log->req_t = getCurrentTime();
    log->off = mConfig->off;
    log->end_off = mConfig->endOff;
    log->updateStrValue(kSlotRawKey, mConfig->rawKey);
    if (precise) return;
    log->play_indexg_gap = mConfig->playIndexGap;
    log->preload_task_priority = mConfig->preloadTaskPriority;
    log->preload_task_importance = mConfig->preloadTaskImportance;
    log->updateStrValue(kSlotTraceId, mConfig->traceId);
    log->updateStrValue(kSlotGroupId, mConfig->gid);
    log->updateStrValue(kSlotTag, mConfig->tag);
    log->updateStrValue(kSlotStag, mConfig->stag);
    log->updateStrValue(kSlotSceneId, mConfig->runtimeText);
}

void IMDLPreloadTask::logStop(MDLPreloadTaskFinishType type, int code) {
    MDLPreloadLog* log = mPreloadLog.get();
    if (!log) return;
    log->ret = static_cast<int32_t>(type);
    if (type == kPreloadFinishCancelled) log->updateStrValue(kSlotCancelReason, std::string());
    log->req_end_t = getCurrentTime();
    log->error_code = code;
}

// Runs before the download is obtained, so that the download carries the id of this preload's log.
// Without a configuration centre the cookie option counts as 0.
void IMDLPreloadTask::prepareDownloadConfig() {
    MDLConfigCenter* center = holder()->getConfigCenter();
    const int32_t skipCookie = center ? center->cfg_skip_cookie_header.get() : 0;
    mConfig->customHeaders = combineHeaders(mConfig->customHeaders, mConfig->customHeaderMap,
                                            mConfig->requestHeaderMap, "preload", skipCookie);
    if (mPreloadLog) mConfig->logId = static_cast<int64_t>(mPreloadLog->logId());
}

MDLTask* IMDLPreloadTask::obtainDownload(const std::shared_ptr<MDLTaskConfig>& config, MDLListener* listener) {
    IMDLTaskFactory* factory = holder()->getTaskFactory();
    if (!factory) return nullptr;
    MDLTask* task = factory->obtainTask(config->fileKey, config, std::make_shared<MDLStrategyConfig>(false), 0);
    if (!task) return nullptr;
    // The listener is set before the open, because events of an asynchronous open could otherwise
    // arrive with nobody listening.
    task->setListener(listener);
    task->open(1);
    return task;
}

// The listener goes first, so that closing reports nothing to a task being stopped. After the
// factory has the download back, the pointer must not be used.
void IMDLPreloadTask::releaseDownload(MDLTask* task) {
    if (!task) return;
    task->setListener(nullptr);
    task->close();
    if (IMDLTaskFactory* factory = holder()->getTaskFactory()) factory->givebackTask(task);
}

// ---------------------------------------------------------------- the plain task

MDLPreloadTask::MDLPreloadTask(std::unique_ptr<MDLTaskConfig> config, MDLPreloadTaskListener* listener)
    : IMDLPreloadTask(std::shared_ptr<MDLTaskConfig>(std::move(config)), listener) {}

// stop comes before detach because it writes to the log that detach gives away. Both run here,
// while this class's notify still exists for a late download event.
MDLPreloadTask::~MDLPreloadTask() {
    stop(kPreloadFinishDestroyed, 0);
    detach();
}

// Both refusals send their event on the caller's thread before returning -1, so the listener hears
// of the failure before the caller does.
int32_t MDLPreloadTask::start(MDLPreloadParameters& parameters) {
    if (!mConfig || mConfig->fileKey.empty()) {
        sendEvent(kPreloadEventNotStarted, MDLValue(0));
        return -1;
    }
    setupTaskConfigSourceType(mConfig.get());
    logStart(parameters, false);
    prepareDownloadConfig();
    MDLTask* task = obtainDownload(mConfig, this);
    if (!task) {
        sendEvent(kPreloadEventNotStarted, MDLValue(0));
        return -1;
    }
    mDownloadTask = task;
    mdl_tracer_v2(this, "avmdl", "preload", "[task-%llu]<preload> start preload %s mDownloadTask:%p",
                  static_cast<unsigned long long>(mTaskId), mTaskIdText.c_str(), static_cast<void*>(task));
    return 0;
}

// A repeated stop finds no download and returns, so the first outcome stays in the log: a task
// stopped as completed keeps 0 when its destructor later stops it with -1.
int32_t MDLPreloadTask::stop(MDLPreloadTaskFinishType type, int code) {
    MDLTask* task = mDownloadTask;
    if (!task) return 0;
    logStop(type, code);
    mdl_tracer_v2(this, "avmdl", "preload", "[task-%llu]<preload> preload %s mDownloadTask:%p stop, ret:%d",
                  static_cast<unsigned long long>(mTaskId), mTaskIdText.c_str(), static_cast<void*>(task),
                  static_cast<int>(type));
    mDownloadTask = nullptr;
    releaseDownload(task);
    return 0;
}

void MDLPreloadTask::notify(int what, int code, const MDLValue& value) {
    if (what != 0) return;
    bool notifyHost = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // After detach this also suppresses the notice to the host.
        if (!mListener) return;
        switch (code) {
        case 4:
            mListener->onPreloadTaskEvent(mTaskIdText, kPreloadEventCompleted, value);
            break;
        case 2:
            mListener->onPreloadTaskEvent(mTaskIdText, kPreloadEventFailed, value);
            notifyHost = mConfig->notifyEngine != 0;
            break;
        case 0:
            mResourceSize = value.getI64();
            break;
        default:
            break;
        }
    }
    // The host hears it outside the task's lock.
    if (notifyHost) {
        if (MDLLogManager* logs = holder()->getLogManager()) logs->onNotifyInfo(8, 2, 2, mConfig->fileKey.c_str());
    }
}

int64_t MDLPreloadTask::resourceSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mResourceSize;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
