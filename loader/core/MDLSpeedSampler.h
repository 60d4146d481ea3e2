#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <utility>

#include "loader/core/MDLNotifyer.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLLogBase;
class MDLTimedEventQueue;

// Reports, every interval while downloads run, the bytes and active time of
// all downloads (host code 703). Its timer runs on the log manager's sampler
// queue and is armed only while downloads are tracked: whenever the list
// becomes non-empty with no timer pending, the active stretch starts and the
// timer is armed, so a sampler never stops reporting for good.
class MDLGlobalSpeedSampler {
public:
    MDLGlobalSpeedSampler(int interval, MDLTimedEventQueue* queue, MDLNotifyer* notifyer);
    // Waits for a report in flight and erases the pending timer.
    ~MDLGlobalSpeedSampler();
    MDLGlobalSpeedSampler(const MDLGlobalSpeedSampler&) = delete;
    MDLGlobalSpeedSampler& operator=(const MDLGlobalSpeedSampler&) = delete;

    void downStart(MDLLogBase* downloaderLog);
    void downEnd(MDLLogBase* downloaderLog);
    // One report; run by the timer.
    void tryReportGlobalSpeed();

    int interval() const { return mInterval; }

private:
    int armTimer_l();

    const int mInterval;
    MDLTimedEventQueue* const mQueue;
    MDLNotifyer* const mNotifyer;
    std::mutex mMutex;
    int mTimerId = -1;
    int64_t mPeriodBytes = 0;
    int64_t mActiveStart = 0;
    int64_t mPeriodTime = 0;
    std::list<std::pair<MDLLogBase*, int64_t>> mLogs; // with the last position, -1 at first
};

// Reports, every interval while downloads run, the running downloads with
// their ranges and hosts or their PCDN information (host code 702). The report
// is sent after its lock is released.
class MDLMultiDimSpeedSampler {
public:
    MDLMultiDimSpeedSampler(int interval, MDLTimedEventQueue* queue, MDLNotifyer* notifyer);
    ~MDLMultiDimSpeedSampler();
    MDLMultiDimSpeedSampler(const MDLMultiDimSpeedSampler&) = delete;
    MDLMultiDimSpeedSampler& operator=(const MDLMultiDimSpeedSampler&) = delete;

    void downStart(MDLLogBase* downloaderLog);
    void downEnd(MDLLogBase* downloaderLog);
    void tryReportSpeedInfo();
    // The report text; "" when no download has anything to show.
    std::string getLog();
    void clear();

private:
    int armTimer_l();
    std::string getLog_l();

    const int mInterval;
    MDLTimedEventQueue* const mQueue;
    MDLNotifyer* const mNotifyer;
    std::mutex mMutex;
    int mTimerId = -1;
    std::list<MDLLogBase*> mLogs; // start order
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
