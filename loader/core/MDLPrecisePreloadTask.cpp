/*
 * Preloads a span of play time in two downloads. start fetches the header, whose completion
 * reaches the listener through notify; startOffsetTask then turns the times into byte offsets with
 * the demuxer and downloads that range. The phase links the steps: notify reads it to tell which
 * download has completed, and stop records it in the preload log. The header download stays held
 * during the search, because the demuxer may read the header through it.
 */
#include "loader/core/MDLPrecisePreloadTask.h"

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cstring>

#include "loader/core/MDLFFDemuxerHolder.h"
#include "loader/core/MDLInterfaceLog.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTimedEventQueue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
constexpr int kEncryptionStateKey = 2;
// The size of a preload that names none.
constexpr int64_t kDefaultPreloadSize = 524288;
} // namespace

int MDLCallbackFun(void* user, int64_t offset, uint8_t* buffer, int size) {
    if (!user) return AVERROR_EXIT;
    return static_cast<MDLPrecisePreloadTask*>(user)->demuxerReadDataCallback(offset, buffer, size);
}

MDLPrecisePreloadTask::MDLPrecisePreloadTask(std::unique_ptr<MDLTaskConfig> config, MDLPreloadTaskListener* listener)
    : IMDLPreloadTask(std::shared_ptr<MDLTaskConfig>(std::move(config)), listener) {}

MDLPrecisePreloadTask::~MDLPrecisePreloadTask() {
    // Called here while this class's members still exist. After an earlier stop both task pointers
    // are null, so this one logs and releases nothing.
    stop(kPreloadFinishDestroyed, 0);
    detach();
}

int32_t MDLPrecisePreloadTask::start(MDLPreloadParameters& parameters) {
    if (!beginStart(parameters, true)) return -1;
    startHeaderTask();
    return 0;
}

void MDLPrecisePreloadTask::startHeaderTask() {
    mHeaderConfig = std::make_shared<MDLTaskConfig>(*mConfig);
    mHeaderConfig->off = 0;
    mHeaderConfig->endOff = mConfig->headerSize;
    mHeaderConfig->headerTask = 1;
    // Set before the download is requested, so that a completion arriving early finds the header
    // phase and is not overwritten by this store.
    mPhase.store(kHeaderStarted, std::memory_order_release);
    MDLTask* task = obtainDownload(mHeaderConfig, this);
    if (!task) {
        // start still returns 0 in this case; the listener learns of the failure from this event.
        sendEvent(kPreloadEventNotStarted, MDLValue(0));
        mPhase.store(kNoHeaderTask, std::memory_order_release);
        return;
    }
    mDownloadTask = task;
    mdl_tracer_v2(this, "avmdl", "preload", "[task-%llu]<precise preload> start header %s mDownloadTask:%p",
                  static_cast<unsigned long long>(mTaskId), mTaskIdText.c_str(), static_cast<void*>(task));
}

bool MDLPrecisePreloadTask::findOffset(const std::string& path, int streamType, int64_t timeMs, bool isStart,
                                       int64_t& offset) {
    MDLFFDemuxerHolder* demuxer = MDLFFDemuxerHolder::getInstance();
    // With type 1 the demuxer reads through MDLCallbackFun, which ends in demuxerReadDataCallback
    // and needs mDownloadTask to be set. With other types it opens the cache file by path.
    if (demuxer->getReadDataType() == 1) {
        return demuxer->getOffsetFromMemoryData(this, &MDLCallbackFun, mConfig->headerSize, streamType, timeMs,
                                                isStart, offset);
    }
    return demuxer->getOffsetFromLocalFile(path, streamType, timeMs, isStart, offset);
}

bool MDLPrecisePreloadTask::startOffsetTask() {
    IMDLFileManager* files = MDLSingletonsHolder::getInstance()->getFileManager();
    std::unique_ptr<IMDLCacheFileAccess> file = files ? files->borrowCacheFile(mConfig->fileKey.c_str()) : nullptr;
    if (!file) {
        mPhase.store(kCacheFileMissing, std::memory_order_release);
        return false;
    }
    file->getCacheFileSize();
    const std::string path = file->getFilePath();
    // The head relocation is undone while the demuxer reads the file by its path.
    const int encryption = file->getIntValue_l(kEncryptionStateKey);
    if (encryption != 0) file->decryptFile();

    const int streamType = mConfig->srcType == 1 ? 1 : 0;
    int64_t start = 0;
    bool startFound = true;
    // A timestamp of 0 or less needs no search: the range then starts at byte 0.
    if (mConfig->timestamp > 0) startFound = findOffset(path, streamType, mConfig->timestamp, true, start);
    int64_t end = 0;
    bool endFound = false;
    if (startFound) {
        if (mConfig->preloadDurationMilli < 1) {
            // Without a duration the end is a plain byte count from the start: start 0 and no
            // preload size give an end of 524288.
            end = start + (mConfig->preloadSize > 0 ? mConfig->preloadSize : kDefaultPreloadSize);
            endFound = true;
        } else {
            // The end is searched at an absolute time: timestamp 10000 with a duration of 5000
            // looks up 15000.
            endFound = findOffset(path, streamType, mConfig->timestamp + mConfig->preloadDurationMilli, false, end);
        }
    }
    // Restores the state read before decryption. It comes before the failure return below, so a
    // failed search also leaves the file as it was found.
    if (encryption != 0) file->encryptFile(encryption);
    file.reset();
    // Like the missing file, a failed search sends no event; the caller sees only the false
    // result.
    if (!endFound) return false;

    mPhase.store(kRangeFound, std::memory_order_release);
    const int64_t forward = MDLFFDemuxerHolder::getInstance()->getForwardSize(mConfig->requestType);
    // Moves the start back to take in some data before the found offset, while the end stays put.
    // With a forward size of 200000, a start of 1000000 becomes 800000, but a start of 100000 is
    // left alone, which keeps it from going negative.
    if (forward < start) start -= forward;
    mConfig->runtimeValue64 = start;
    mConfig->off = start;
    mConfig->endOff = end;
    mConfig->headerTask = 0;
    // Must precede the request: notify takes a completion in a phase above kNoHeaderTask as the
    // range's, and one in a lower phase as the header's.
    mPhase.store(kOffsetStarting, std::memory_order_release);
    MDLTask* task = obtainDownload(mConfig, this);
    if (!task) {
        sendEvent(kPreloadEventNotStarted, MDLValue(0));
        mPhase.store(kNoOffsetTask, std::memory_order_release);
        return false;
    }
    mOffsetTask = task;
    mdl_tracer_v2(this, "avmdl", "preload", "[task-%llu]<precise preload> start range %lld-%lld mDownloadTask:%p",
                  static_cast<unsigned long long>(mTaskId), static_cast<long long>(start),
                  static_cast<long long>(end), static_cast<void*>(task));
    return true;
}

void MDLPrecisePreloadTask::stopHeaderTask() {
    MDLTask* task = mDownloadTask;
    // The member is cleared before the release, so a second stop cannot release the same task
    // again.
    mDownloadTask = nullptr;
    releaseDownload(task);
}

void MDLPrecisePreloadTask::stopOffsetTask() {
    MDLTask* task = mOffsetTask;
    mOffsetTask = nullptr;
    releaseDownload(task);
}

int32_t MDLPrecisePreloadTask::stop(MDLPreloadTaskFinishType type, int code) {
    if (!mDownloadTask && !mOffsetTask) return 0;
    logStop(type, code);
    // Taken before the downloads are released, so the log shows how far the task had come, such as
    // 6 while the range was downloading.
    if (mPreloadLog) mPreloadLog->state = mPhase.load(std::memory_order_acquire);
    stopHeaderTask();
    stopOffsetTask();
    return 0;
}

void MDLPrecisePreloadTask::notify(int what, int code, const MDLValue& value) {
    if (what != 0) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mListener) return;
    switch (code) {
    case 4:
        // Relies on the numeric order of Phase: values from kRangeFound (4) up belong to the range
        // step. A new phase must be placed on the correct side of kNoHeaderTask.
        if (mPhase.load(std::memory_order_acquire) > kNoHeaderTask) {
            mPhase.store(kOffsetCompleted, std::memory_order_release);
            mListener->onPreloadTaskEvent(mTaskIdText, kPreloadEventCompleted, value);
        } else {
            mPhase.store(kHeaderCompleted, std::memory_order_release);
            mListener->onPreloadTaskEvent(mTaskIdText, kPreloadEventHeaderReady, value);
        }
        break;
    case 2:
        mListener->onPreloadTaskEvent(mTaskIdText, kPreloadEventFailed, value);
        break;
    case 0:
        mResourceSize = value.getI64();
        break;
    default:
        break;
    }
}

int32_t MDLPrecisePreloadTask::demuxerReadDataCallback(int64_t offset, uint8_t* buffer, int size) {
    const int64_t headerSize = mConfig->headerSize;
    // Tested before the task, so a read at or past the header's end gives 0 even when no download
    // is held.
    if (offset >= headerSize) return 0;
    MDLTask* task = mDownloadTask;
    if (!task) {
        av_logger_nprintf_v2(7, "pexaio", 0, "MDLPrecisePreloadTask", "demuxerReadDataCallback", __LINE__,
                             "[task-%llu]<precise preload> mDownloadTask is null.",
                             static_cast<unsigned long long>(mTaskId));
        return AVERROR_EXIT;
    }
    if (offset < 0 || !buffer || size <= 0) return 0;
    // The download task hands out its bytes in order only, and the demuxer
    // opens the header once per search: what was read is kept for the next reads.
    const int64_t wanted = std::min<int64_t>(headerSize, offset + size);
    uint8_t chunk[16384];
    // Reads only what is missing. With a header size of 100000, a request for 32768 bytes at 30000
    // wants 62768 bytes; if 16384 are held, full reads of 16384, 16384 and 13616 complete it.
    while (static_cast<int64_t>(mHeaderBytes.size()) < wanted) {
        const int64_t have = static_cast<int64_t>(mHeaderBytes.size());
        const int want = static_cast<int>(std::min<int64_t>(wanted - have, sizeof(chunk)));
        const int ret = task->read(chunk, want, have);
        if (ret < 0) {
            av_logger_nprintf_v2(7, "pexaio", 0, "MDLPrecisePreloadTask", "demuxerReadDataCallback", __LINE__,
                                 "[task-%llu]<precise preload> mDownloadTask read error, ret:%d.",
                                 static_cast<unsigned long long>(mTaskId), ret);
            return AVERROR_EXIT;
        }
        // No more bytes for now: the request is answered from what is held, possibly with fewer
        // bytes than asked.
        if (ret == 0) break;
        mHeaderBytes.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(ret));
    }
    const int64_t have = static_cast<int64_t>(mHeaderBytes.size());
    if (offset >= have) return 0;
    // Bounded by both values: earlier reads may have kept more than this request wants, and a
    // short download may hold less. The check above makes the count positive.
    const int n = static_cast<int>(std::min<int64_t>(have, wanted) - offset);
    std::memcpy(buffer, mHeaderBytes.data() + offset, static_cast<size_t>(n));
    return n;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
