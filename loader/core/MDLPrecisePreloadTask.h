#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "loader/core/MDLPreloadTask.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// The read function handed to the demuxer: AVERROR_EXIT without a task,
// else the task's demuxerReadDataCallback.
int MDLCallbackFun(void* user, int64_t offset, uint8_t* buffer, int size);

// A preload sized by play time. It downloads the resource's header, asks the
// host's demuxer (MDLFFDemuxerHolder) for the byte range that the requested
// start time and duration cover, then downloads that range. The manager runs
// startOffsetTask when the header is in (event 4).
//
// The header download works on a copy of the configuration, so the range
// step may rewrite the task's own configuration before the range download
// shares it. Owned like every preload task (MDLPreloadTask.h).
class MDLPrecisePreloadTask : public IMDLPreloadTask,
                              public MDLListener,
                              public std::enable_shared_from_this<MDLPrecisePreloadTask> {
public:
    enum Phase : int32_t {
        kBuilt = 0,
        kHeaderStarted = 1,
        kHeaderCompleted = 2,
        kNoHeaderTask = 3,
        kRangeFound = 4,
        kCacheFileMissing = 5,
        kOffsetStarting = 6,
        kOffsetCompleted = 7,
        kNoOffsetTask = 8,
    };

    MDLPrecisePreloadTask(std::unique_ptr<MDLTaskConfig> config, MDLPreloadTaskListener* listener);
    virtual ~MDLPrecisePreloadTask();

    // Starts the header download; 0 once it was tried.
    int32_t start(MDLPreloadParameters& parameters) override;
    int32_t stop(MDLPreloadTaskFinishType type, int code) override;
    void notify(int what, int code, const MDLValue& value) override;

    void startHeaderTask();
    // Finds the range and starts its download; true when it started.
    bool startOffsetTask();
    void stopHeaderTask();
    void stopOffsetTask();
    int32_t demuxerReadDataCallback(int64_t offset, uint8_t* buffer, int size);

    int32_t phase() const { return mPhase.load(std::memory_order_acquire); }

private:
    // Finds one offset through memory or the local file, as the holder's read data type says.
    bool findOffset(const std::string& path, int streamType, int64_t timeMs, bool isStart, int64_t& offset);

    std::shared_ptr<MDLTaskConfig> mHeaderConfig;
    std::string mHeaderBytes; // the header as read so far, for repeated demuxer reads
    MDLTask* mOffsetTask = nullptr; // the manager's queue thread only; mDownloadTask holds the header download
    std::atomic<int32_t> mPhase{kBuilt};
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
