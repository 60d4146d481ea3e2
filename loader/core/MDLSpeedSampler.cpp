/*
 * Turns the progress of running downloads into two periodic JSON reports for a notifyer. Logs
 * enter a sampler's list through downStart and leave it through downEnd; a one-shot timer on the
 * queue calls the report method, which reads the logs, arms the next timer while the list is not
 * empty, and notifies once the lock is released. One mutex per sampler guards list, timer id and
 * counters. The lists hold raw pointers that are read at report time, so a log has to stay alive
 * until it has been removed.
 */
#include "loader/core/MDLSpeedSampler.h"

#include <json/json.h>

#include <algorithm>

#include "loader/core/MDLDownloaderLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLTaskLog.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLUrlUtils.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

MDLDownloaderLog* asDownloaderLog(MDLLogBase* log) {
    return log && log->getType() == kMDLLogTypeDownloader ? static_cast<MDLDownloaderLog*>(log) : nullptr;
}

int64_t positionOf(MDLLogBase* log) {
    MDLDownloaderLog* downloader = asDownloaderLog(log);
    return downloader ? downloader->down_pos.get() : -1;
}

int64_t offsetOf(MDLLogBase* log) {
    MDLDownloaderLog* downloader = asDownloaderLog(log);
    return downloader ? downloader->off.get() : -1;
}

// Bytes a download moved since `last` (its start offset while last is -1);
// nothing before its first byte.
int64_t movedBytes(MDLLogBase* log, int64_t last) {
    // With a start offset of 1000 and a position of 5000, the first call (last is -1) gives 4000;
    // once 5000 is stored as last, a position of 9000 gives another 4000.
    const int64_t position = positionOf(log);
    if (position < 0) return 0;
    return position - (last == -1 ? offsetOf(log) : last);
}

// Runs `work` on the queue's thread, so that it cannot overlap a timer
// closure; directly when the queue no longer runs closures.
template <class Work>
void onQueueThread(MDLTimedEventQueue* queue, Work work) {
    // The closure captures locals by reference, so this relies on sendEvent not returning while
    // the closure can still run. If the queue did not run it, ran stays false and the work is done
    // on the calling thread.
    bool ran = false;
    if (queue && queue->isRunning()) {
        MDLEvent event;
        event.func = [&](void*) {
            work();
            ran = true;
            return 0;
        };
        queue->sendEvent(event);
    }
    if (!ran) work();
}

} // namespace

MDLGlobalSpeedSampler::MDLGlobalSpeedSampler(int interval, MDLTimedEventQueue* queue, MDLNotifyer* notifyer)
    : mInterval(interval), mQueue(queue), mNotifyer(notifyer) {}

MDLGlobalSpeedSampler::~MDLGlobalSpeedSampler() {
    onQueueThread(mQueue, [this] {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mTimerId != -1 && mQueue) mQueue->eraseEvent(mTimerId);
        mTimerId = -1;
        mLogs.clear();
    });
}

// Called with mMutex held. The timer fires once, so each report has to arm the next; without a
// queue the id stays -1 and no report is timed.
int MDLGlobalSpeedSampler::armTimer_l() {
    if (!mQueue) return -1;
    MDLEvent event;
    event.func = [this](void*) {
        tryReportGlobalSpeed();
        return 0;
    };
    return mQueue->postEventDelay(event, mInterval);
}

void MDLGlobalSpeedSampler::downStart(MDLLogBase* log) {
    if (!log) return;
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& entry : mLogs) {
        if (entry.first == log) return;
    }
    const bool wasEmpty = mLogs.empty();
    mLogs.emplace_back(log, -1);
    if (!wasEmpty) return;
    // No timer is pending, so leftovers of an earlier period are dropped and a new one begins.
    if (mTimerId == -1) {
        mPeriodBytes = 0;
        mPeriodTime = 0;
        mActiveStart = getCurrentTime();
        mTimerId = armTimer_l();
    } else if (mActiveStart == 0) {
        // A report is still pending: the new stretch counts from now.
        mActiveStart = getCurrentTime();
    }
}

void MDLGlobalSpeedSampler::downEnd(MDLLogBase* log) {
    if (!log) return;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = std::find_if(mLogs.begin(), mLogs.end(), [log](const auto& entry) { return entry.first == log; });
    if (it == mLogs.end()) return;
    // The bytes since the last report are added before the entry goes, because the next report no
    // longer sees this log.
    mPeriodBytes += movedBytes(log, it->second);
    mLogs.erase(it);
    // Time counts only while at least one download runs: with one running from 0 to 300 and
    // another from 600 on, a report at 1000 shows 300 + 400 = 700.
    if (mLogs.empty() && mActiveStart != 0) {
        mPeriodTime += getCurrentTime() - mActiveStart;
        mActiveStart = 0;
    }
}

void MDLGlobalSpeedSampler::tryReportGlobalSpeed() {
    std::string report;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        int64_t elapsed = mPeriodTime;
        if (mActiveStart != 0) {
            const int64_t now = getCurrentTime();
            elapsed += now - mActiveStart;
            mActiveStart = now;
        }
        mPeriodTime = 0;
        // mPeriodBytes is left alone here, so bytes already added go into a later report unless
        // downStart resets them first.
        if (elapsed == 0) {
            // Nothing to report; the timer stays armed only while downloads run.
            mTimerId = mLogs.empty() ? -1 : armTimer_l();
            return;
        }
        int64_t bytes = mPeriodBytes;
        mPeriodBytes = 0;
        for (auto& entry : mLogs) {
            bytes += movedBytes(entry.first, entry.second);
            const int64_t position = positionOf(entry.first);
            // Moving the stored position forward makes the next report count only newer bytes; a
            // log without a position yet keeps -1 and so its start offset.
            if (position >= 0) entry.second = position;
        }
        Json::Value data(Json::objectValue);
        data["costTime"] = Json::Int64(elapsed);
        data["size"] = Json::Int64(bytes);
        data["interval"] = mInterval;
        data["taskNum"] = Json::Int64(static_cast<int64_t>(mLogs.size()));
        Json::Value root(Json::objectValue);
        root["data"] = data;
        report = mdlStyledJson(root);
        // After the last download ends, the pending timer still brings one closing report; the id
        // then returns to -1 and the next downStart arms a new timer.
        mTimerId = mLogs.empty() ? -1 : armTimer_l();
    }
    // mMutex is not recursive and is free by now, so the notifyer may call back into downStart or
    // downEnd.
    if (mNotifyer) mNotifyer->onNotifyInfo(kMDLNotifyGlobalSpeed, 0, 0, report.c_str());
}

MDLMultiDimSpeedSampler::MDLMultiDimSpeedSampler(int interval, MDLTimedEventQueue* queue, MDLNotifyer* notifyer)
    : mInterval(interval), mQueue(queue), mNotifyer(notifyer) {}

MDLMultiDimSpeedSampler::~MDLMultiDimSpeedSampler() {
    onQueueThread(mQueue, [this] {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mTimerId != -1 && mQueue) mQueue->eraseEvent(mTimerId);
        mTimerId = -1;
        mLogs.clear();
    });
}

int MDLMultiDimSpeedSampler::armTimer_l() {
    if (!mQueue) return -1;
    MDLEvent event;
    event.func = [this](void*) {
        tryReportSpeedInfo();
        return 0;
    };
    return mQueue->postEventDelay(event, mInterval);
}

void MDLMultiDimSpeedSampler::downStart(MDLLogBase* log) {
    if (!log) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (std::find(mLogs.begin(), mLogs.end(), log) != mLogs.end()) return;
    const bool wasEmpty = mLogs.empty();
    mLogs.push_back(log);
    // When downEnd or clear empties the list, the timer stays pending; a download started before
    // it fires uses it instead of arming a second one.
    if (wasEmpty && mTimerId == -1) mTimerId = armTimer_l();
}

void MDLMultiDimSpeedSampler::downEnd(MDLLogBase* log) {
    if (!log) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mLogs.remove(log);
}

void MDLMultiDimSpeedSampler::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mLogs.clear();
}

void MDLMultiDimSpeedSampler::tryReportSpeedInfo() {
    std::string report;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        report = getLog_l();
        mTimerId = mLogs.empty() ? -1 : armTimer_l();
    }
    if (!report.empty() && mNotifyer) mNotifyer->onNotifyInfo(kMDLNotifyMultiDimSpeed, 0, 0, report.c_str());
}

std::string MDLMultiDimSpeedSampler::getLog() {
    std::lock_guard<std::mutex> lock(mMutex);
    return getLog_l();
}

// Called with mMutex held. A log gives an entry only if it is a downloader log with a non-empty
// string 4 and a non-empty downinfo; the others are left out.
std::string MDLMultiDimSpeedSampler::getLog_l() {
    Json::Value entries(Json::arrayValue);
    for (MDLLogBase* base : mLogs) {
        MDLDownloaderLog* log = asDownloaderLog(base);
        if (!log) continue;
        const std::string fileKey = log->getStrValue(4);
        if (fileKey.empty()) continue;
        Json::Value entry(Json::objectValue);
        entry["stream_id"] = fileKey;
        Json::Value downinfo;
        // A non-zero type brings its own JSON text, of which only the downinfo member is used.
        // Text that does not parse skips the log; a missing member leaves downinfo null, which is
        // filtered out below.
        if (log->type.get() != 0) {
            const std::string info = log->getP2PDownInfo();
            if (!info.empty()) {
                Json::Value parsed;
                if (!mdlParseJson(info, parsed)) continue;
                if (parsed.isObject()) downinfo = parsed["downinfo"];
            }
        } else {
            Json::Value item(Json::objectValue);
            const int32_t track = log->trackType.get();
            item["trackType"] = track > 0 ? track : 0;
            item["loadType"] = "cdn";
            item["protocol"] = "http";
            item["s_off"] = Json::Int64(log->off.get());
            item["e_off"] = Json::Int64(log->end_off.get());
            log->lock();
            MDLLogBase* father = log->getFatherLog();
            if (father && father->getType() == kMDLLogTypeTask) {
                const MDLTaskLog* task = static_cast<const MDLTaskLog*>(father);
                item["cbs"] = task->memBufFill.get();
                item["fbs"] = task->memBufCapacity.get();
            }
            log->unlock();
            const std::string url = log->slot(13);
            if (!url.empty()) item["host"] = urlHost(url);
            downinfo = Json::Value(Json::arrayValue);
            downinfo.append(item);
        }
        if (downinfo.isNull() || downinfo.empty()) continue;
        entry["downinfo"] = downinfo;
        entries.append(entry);
    }
    if (entries.empty()) return std::string();
    Json::Value root(Json::objectValue);
    root["data"] = entries;
    return mdlStyledJson(root);
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
