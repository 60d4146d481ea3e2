/*
 * Serves a player's open, read, seek and close calls from a download task, through a C table of
 * functions on opaque handles. open builds the task's configuration from the URL and context,
 * obtains the task and normally waits until the file size or an error is known. read polls the
 * task and sleeps until notify reports news from the task's side, and seek waits for a
 * confirmation carrying the handler's seek id. Both sides meet in the state mutex, the seek mutex
 * and some atomics; where both mutexes are needed, the seek mutex is taken first. Released
 * handlers go onto the manager's list and are deleted on its event queue, or at once when it has
 * none.
 */
#include "loader/core/MDLProtocolHandler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLErrorConvert.h"
#include "loader/core/MDLIdentifier.h"
#include "loader/core/MDLInterfaceLog.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLStrategyConfig.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTimedEventQueue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {
namespace {

constexpr int kEIO = AVERROR(EIO);
// Longest single sleep on a condition. The interrupt callback cannot signal the condition, so it
// is polled between slices and an abort is noticed within about 100 ms.
constexpr int kSliceMs = 100;
// Time one read call may spend collecting bytes before it returns with what it has.
constexpr int kReadBudgetMs = 500;
constexpr int kAfterReadTraceMs = 2000;
// A reader that has waited this many read timeouts (the request's, else
// kDefaultRwTimeoutMs) without getting a byte fails with AVERROR(ETIMEDOUT):
// longer than a few of the download's own retries of a silent connection.
constexpr int kStarvedTimeouts = 4;
// With this default, 4 timeouts of 5000 ms allow 20 seconds without a byte.
constexpr int64_t kDefaultRwTimeoutMs = 5000;
// Empty reads that start further apart than this: the reader did not wait
// in between (its player paused), and its wait counts afresh.
constexpr int64_t kStarvedGapMs = 2000;
constexpr int kNotifyTaskCompleted = 51;

// Shared by the handlers of the process, so the after-read trace is limited for them together and
// not per reader. 0 means that no read has got that far yet.
std::atomic<int64_t> gLastAfterReadTrace{0};

int64_t nowMs() { return getCurrentTime(); }

// The steady clock does not jump when the system time is set, so read budgets and starvation are
// measured with it, while nowMs stamps the logs.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

MDLConfigCenter* configCenter() { return MDLSingletonsHolder::getInstance()->getConfigCenter(); }

MDLLogManager* logManager() { return MDLSingletonsHolder::getInstance()->getLogManager(); }

// The bytes a task has received from the network (query 12); -1 without one.
int64_t networkBytesOf(MDLTask* task) {
    MDLValue bytes;
    return task && task->query(12, bytes) == 0 ? bytes.getI64() : -1;
}

// The entries are positional and must follow the order in which MDLProtocolTable declares its
// members.
MDLProtocolTable gMdl2ProtocolHandle = {
    kMDLProtocolTableVersion, &mdl_createHandle,   &mdl_setInterrupt,   &mdl_open,
    &mdl_read,                &mdl_seek,           &mdl_close,          &mdl_releaseHandle,
    &mdl_setInt64Value,       &mdl_setStringValue, &mdl_getInt64Value, &mdl_getStringValue,
};

// Covers creating and deleting the manager; the pointer is atomic so that getInstance can skip the
// lock once a manager exists.
std::mutex gManagerMutex;
std::atomic<MDLProtocolManager*> gManager{nullptr};

} // namespace

// Shifts the two known values down by one, so 2 becomes 1; another value, such as 3, gives -100
// and stays distinct from both.
int convertToReadSource(int value) {
    if (value == 1) return 0;
    if (value == 2) return 1;
    return -100;
}

// The context is kept as a plain pointer that open reads and writes, so the caller keeps it alive
// until open has returned. The configuration centre must already exist.
MDLProtocolHandler::MDLProtocolHandler(const char* url, ZVMdlContextInfo* context)
    : mId(getGlobalTid()), mContext(context), mUrl(url ? url : "") {
    if (MDLLogManager* logs = logManager()) {
        mProtocolLog = std::dynamic_pointer_cast<MDLProtocolLog>(logs->getLog(1));
    }
    // A missing log, or one of another type, is replaced by a private one, so the other methods
    // write to the log without testing it.
    if (!mProtocolLog) mProtocolLog = std::make_shared<MDLProtocolLog>();
    MDLConfigCenter* config = configCenter();
    mNoWaitData = config->tmp_no_wait_data.get();
    mCloseScEnabled = config->tmp_enable_close_sc_st.get();
}

MDLProtocolHandler::~MDLProtocolHandler() {
    if (MDLLogManager* logs = logManager()) logs->releaseLog(mProtocolLog, true);
}

// An end of 0 or less means that no end was given. Otherwise the range must hold at least one
// byte: off 100 with endOff 100 is refused, with 101 it passes.
bool MDLProtocolHandler::validContext() const {
    return mContext && (mContext->endOff <= 0 || mContext->endOff > mContext->off);
}

// Without a callback the answer is 0, and waits then end by an event, an error or their time
// budget.
int MDLProtocolHandler::checkInterrupt() const {
    return mInterrupt.callback ? mInterrupt.callback(mInterrupt.opaque) : 0;
}

void MDLProtocolHandler::setInterrupt(MDLInterruptCB cb) { mInterrupt = cb; }

int MDLProtocolHandler::failOpen(int code) {
    mProtocolLog->error_code = code;
    mProtocolLog->open_end_t = nowMs();
    return code;
}

int MDLProtocolHandler::open(int) {
    // Tested before the log is touched, so an open refused here records no request time.
    if (!G_MDL_START_FINISH.load(std::memory_order_acquire)) return kEIO;
    mProtocolLog->req_t = nowMs();
    mProtocolLog->task_type = 1;
    std::unique_lock<std::mutex> lock(mStateMutex);
    if (mUrl.empty()) {
        mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] input error, ulr is empty", mId);
        return failOpen(kEIO);
    }
    if (!validContext()) {
        mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] invalid context", mId);
        return failOpen(kEIO);
    }
    MDLConfigCenter* center = configCenter();
    auto config = std::make_shared<MDLTaskConfig>();
    config->ifType = 2;
    config->taskId = mId;
    config->requestPriority = 1;
    config->off = mContext->off;
    config->endOff = mContext->endOff;
    if (mContext->requestHeaders) config->parseHeader(mContext->requestHeaders);
    config->parseQuery(mUrl, center);
    // Reads the header fields of the configuration, so it has to follow both parse calls.
    config->customHeaders = combineHeaders(config->customHeaders, config->customHeaderMap, config->requestHeaderMap,
                                           "play", center->cfg_skip_cookie_header.get());
    config->readSource = mReadSource;
    config->centerPlayOption = center->cfg_play_task_option.get();
    // The request's wish to skip counts only while the option is on. This is settled before the
    // strategy configuration is built, which takes the final value.
    if (config->skipSC && mCloseScEnabled == 0) config->skipSC = 0;
    auto strategyConfig = std::make_shared<MDLStrategyConfig>(config->skipSC != 0);

    mReadPos = config->off;
    mStarved = false;
    mRwTimeoutSec = mContext->rwTimeout;
    // Two copies of the end: mEndOff may be cut to the file size below, while mRequestEndOff keeps
    // the requested end for the progress reported at completion.
    mEndOff = config->endOff;
    mRequestEndOff = config->endOff;
    // Without a mediaFmt, srcType -1 gives requestType 2, and 0 or 1 gives 0. A mediaFmt above 1
    // leaves requestType as it was.
    if (config->mediaFmt <= 0) {
        config->requestType = config->srcType < 0 ? 2 : 0;
    } else if (config->mediaFmt == 1) {
        config->requestType = 0;
    }
    config->handlerValue = mReportTaskType;
    config->notifyEngine = mNotifyEngineFlag ? 1 : 0;
    config->infoCallback = mInfoCallbackSet ? 1 : 0;
    mConfig = config;

    mProgress = mContext->off;
    mProtocolLog->off = config->off;
    mProtocolLog->end_off = config->endOff;
    mProtocolLog->updateStrValue(1, config->traceId);
    mProtocolLog->updateStrValue(3, config->rawKey);
    mProtocolLog->updateStrValue(4, config->fileKey);
    mProtocolLog->updateStrValue(5, config->tag);
    mProtocolLog->updateStrValue(6, config->stag);
    mProtocolLog->updateStrValue(0, config->taskKey);
    mProtocolLog->updateStrValue(46, config->gid);
    mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] open start: task config is %s, %s, %lld, %lld", mId,
                  config->rawKey.c_str(), config->fileKey.c_str(), static_cast<long long>(config->off),
                  static_cast<long long>(config->endOff));
    // Tested after the log's texts are filled, so that a refused request can still be identified
    // there.
    if (!config->isValid()) return failOpen(kEIO);
    config->logId = static_cast<int64_t>(mProtocolLog->logId());

    IMDLTaskFactory* factory = MDLSingletonsHolder::getInstance()->getTaskFactory();
    // A live configuration is given no task here and therefore fails just below.
    if (!config->isLive && factory) mTask = factory->obtainTask(config->fileKey, config, strategyConfig, mCacheTaskFlag);
    if (!mTask) {
        mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] obtain task failed, key: %s", mId,
                      config->fileKey.c_str());
        return failOpen(kEIO);
    }
    mOpened = true;
    // The task may already have received bytes before this reader came; the count at this point is
    // later subtracted. A missing count of -1 becomes 0.
    mNetworkBytesBase = std::max<int64_t>(0, networkBytesOf(mTask));
    // The task calls notify under its listener lock: never take that lock
    // while holding stateMutex.
    lock.unlock();
    mTask->setListener(this);
    const int result = mTask->open(1);
    // Without waiting, the reply headers, the loader type and the file size checks below are
    // skipped, and the task's own result is returned.
    if (mOpenNoWait == 1) return result;
    lock.lock();
    // Events that arrived while the lock was free have left their mark in the state, which is
    // tested before the first sleep. notify clears mWaitingOpen for a positive file size, or for
    // event 13 when the flags allow it.
    while (mWaitingOpen != 0) {
        if (mError != 0 || checkInterrupt()) break;
        mStateCond.wait_for(lock, std::chrono::milliseconds(kSliceMs));
    }
    lock.unlock();

    if (config->mediaFmt == 2 || config->srcType != 1) {
        MDLValue type;
        if (mTask->query(5, type) == 0) mContext->loaderType = type.getI32();
    }
    buildReplyHeaders();
    mProtocolLog->open_end_t = nowMs();
    // Asked again after the loop, so an interrupt takes precedence over a size or an error that
    // arrived meanwhile.
    if (checkInterrupt()) {
        mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] open interrupt", mId);
        mProtocolLog->error_code = AVERROR_EXIT;
        return AVERROR_EXIT;
    }
    lock.lock();
    const int64_t fileSize = mFileSize.load();
    mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] open end: %d, fileSize: %lld", mId, mError,
                  static_cast<long long>(fileSize));
    if (fileSize > 0) {
        // An offset at or past the end leaves nothing to read: off 1000 in a file of 1000 bytes
        // becomes a 4xx error, replacing an earlier one.
        if (static_cast<uint64_t>(fileSize) <= static_cast<uint64_t>(config->off)) mError = AVERROR_HTTP_OTHER_4XX;
        // A requested end of 5000 is cut to 1000 for a file of 1000 bytes. An end of 0 stays 0 and
        // still means no limit.
        if (static_cast<uint64_t>(mEndOff) > static_cast<uint64_t>(fileSize)) mEndOff = fileSize;
    } else if ((mTaskFlags.load() & 1) && mError == 0 && !config->isLive) {
        mError = kEIO;
    }
    mProtocolLog->error_code = mError;
    return mError;
}

// Needs mTask and mConfig, and open calls it with the state mutex released because it queries the
// task.
void MDLProtocolHandler::buildReplyHeaders() {
    std::string block;
    auto line = [&block](const char* name, const std::string& value) {
        block += name;
        block += ": ";
        block += value;
        block += "\r\n";
    };
    std::string connInfo;
    MDLValue info;
    if (mTask->query(6, info) == 0 && info.getCStr() && *info.getCStr()) connInfo = info.getCStr();
    // Without connection information the current time is written four times, so the header has a
    // value in either case.
    if (connInfo.empty()) {
        const std::string now = std::to_string(nowMs());
        connInfo = now + "," + now + "," + now + "," + now;
    }
    line("X-Conn-Info", connInfo);
    line("X_File_Size", std::to_string(mFileSize.load()));
    line("X-Loader-MDLInfoStreamType", std::to_string(mConfig->isLive));
    line("X-Loader-FKey", mConfig->fileKey);
    line("X-Loader-MDLInfoTraceId", mConfig->traceId);
    line("X-Loader-MDLFormatType", std::to_string(mConfig->srcType < 0 ? 0 : mConfig->srcType));
    // The address is written as a plain number and does not keep the task alive.
    line("X-Loader-MDLInfoLoadHandle", std::to_string(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mTask))));
    line("X-Loader-MDLInfoHandle", std::to_string(static_cast<unsigned long long>(configCenter()->cfg_mdl_info_handle.get())));
    // The block comes from strdup, so the previous one must be null or come from malloc as well.
    // Whoever owns the context frees the last one.
    free(mContext->replyHeaders);
    mContext->replyHeaders = strdup(block.c_str());
}

// A clock that has been set drives the read budget and the starvation count, but the condition
// waits still sleep in real time.
int64_t MDLProtocolHandler::readClockMs() const { return mReadClock ? mReadClock() : steadyMs(); }

// Called for reads that got nothing, and measures from start to start. With a timeout of 3 seconds
// the limit is 12000 ms: empty reads starting at 0, 500, 1000 and so on return false until one
// starts at 12000 or later. If two starts lie 2500 ms apart, counting begins again at the second.
bool MDLProtocolHandler::starvedTooLong(int64_t readStart) {
    if (!mStarved || readStart - mLastEmptyRead > kStarvedGapMs) {
        mStarved = true;
        mStarvedSince = readStart;
    }
    mLastEmptyRead = readStart;
    const int64_t timeoutMs = mRwTimeoutSec > 0 ? mRwTimeoutSec * int64_t{1000} : kDefaultRwTimeoutMs;
    return readStart - mStarvedSince >= kStarvedTimeouts * timeoutMs;
}

int MDLProtocolHandler::read(uint8_t* buffer, int size) {
    if (mCacheTaskFlag) return 0;
    const int64_t fileSize = mFileSize.load();
    const int64_t endOff = mEndOff;
    // An end offset of 0 means no limit. Tested before the task pointer, so a reader at the end
    // gets end of file even after close.
    if ((fileSize > 0 && mReadPos >= fileSize) ||
        (endOff != 0 && static_cast<uint64_t>(mReadPos) >= static_cast<uint64_t>(endOff))) {
        mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] touch eof", mId);
        return AVERROR_EOF;
    }
    if (mEnded) return AVERROR_EOF;
    if (!mTask) {
        mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] state error", mId);
        mProtocolLog->error_code = kEIO;
        return kEIO;
    }
    if (size <= 0) return 0;
    // At position 900 of 1000 bytes a request for 200 becomes 100. The end tests above guarantee
    // that at least one byte remains after both cuts.
    if (fileSize > 0 && mReadPos + size > fileSize) size = static_cast<int>(fileSize - mReadPos);
    if (endOff > 0 && mReadPos + size > endOff) size = static_cast<int>(endOff - mReadPos);

    const int64_t start = readClockMs();
    int got = 0;
    int n = 0;
    int error = 0;
    // Goes round until the buffer is full, the budget is spent, or an end, error or interrupt is
    // seen. An n of 0 means that the task has no byte at this position yet.
    for (;;) {
        // Set before the task is asked: data arriving just after an empty answer clears it again
        // and the wait below ends at once. Set after the answer, it would wipe out that notice.
        mWaitingData.store(true);
        n = mTask->read(buffer + got, size - got, mReadPos);
        if (n > 0) {
            mReadPos += n;
            got += n;
            // With this option the first piece is returned at once, even if the buffer has room
            // left.
            if (mNoWaitData) break;
        } else if (n == 0) {
            std::unique_lock<std::mutex> lock(mStateMutex);
            if (mEnded) break;
            // Completion counts as the end only after an empty read, so stored bytes are delivered
            // first. The loop then normally asks the task once more, which picks up bytes that
            // arrived between the empty answer and the completion.
            if ((mTaskFlags.load() & 2) && mComplete == 1) {
                mEnded = 1;
            } else {
                // Counted before waitingData is looked at: a data notification
                // clears waitingData before it looks at the count, so one of
                // the two sees the other and no wake is lost.
                mDataWaiters.fetch_add(1);
                while (!checkInterrupt() && mWaitingData.load() && mError == 0) {
                    // Makes the last wait end at the budget: after 450 ms left is 49 and the wait
                    // is 50 ms, after 499 ms it is 1 ms, and after 500 ms left is -1 and the loop
                    // stops.
                    const int64_t left = kReadBudgetMs - 1 - (readClockMs() - start);
                    if (left < 0) break;
                    mStateCond.wait_for(lock, std::chrono::milliseconds(left < kSliceMs ? left + 1 : kSliceMs));
                }
                mDataWaiters.fetch_sub(1);
            }
            // Copied under the lock for use after the loop. Bytes already collected are still
            // returned first, and a later read that finds none reports the error.
            error = mError;
            if (error < 0) break;
        }
        if (checkInterrupt() || n < 0 || got >= size || readClockMs() - start >= kReadBudgetMs) break;
    }

    const int64_t now = steadyMs();
    int64_t last = gLastAfterReadTrace.load();
    // The first read only sets the mark and is not traced. Later the exchange succeeds for one of
    // several competing threads, and that one writes the trace.
    if (last == 0) gLastAfterReadTrace.compare_exchange_strong(last, now);
    else if (now - last > kAfterReadTraceMs && gLastAfterReadTrace.compare_exchange_strong(last, now)) {
        mdl_tracer_v2(this, "avmdl", "proto",
                      "[task-%" PRIu64 "] after read: got: %d, ret: %d, error: %d, pos: %lld, filesize: %lld, lastD: %lld",
                      mId, got, n, error, static_cast<long long>(mReadPos), static_cast<long long>(mFileSize.load()),
                      static_cast<long long>(mLastDataTime.load()));
    }
    // Bytes in hand come before an end, an error or an interrupt, which are left for a later call
    // to report. Getting a byte also ends the starvation count.
    if (got > 0) {
        mStarved = false;
        if (mProtocolLog->first_data_t == 0) mProtocolLog->first_data_t = nowMs();
        mProtocolLog->reply_data_size = mProtocolLog->reply_data_size + got;
        return got;
    }
    if (mEnded) return AVERROR_EOF;
    if (n < 0) {
        mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] read error 1: %d, curretn read pos: %lld", mId, n,
                      static_cast<long long>(mReadPos));
        return n;
    }
    if (error < 0) {
        mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] read error 2: %d, current read pos: %lld", mId,
                      error, static_cast<long long>(mReadPos));
        return error;
    }
    if (!checkInterrupt()) {
        // EAGAIN asks the player to call again; the handler's state is still good for another
        // read.
        if (!starvedTooLong(start)) return AVERROR(EAGAIN);
        mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] [warn] no byte for %lld ms, read pos: %lld", mId,
                      static_cast<long long>(mLastEmptyRead - mStarvedSince), static_cast<long long>(mReadPos));
        // Cleared so that a player which carries on after the timeout gets the full waiting time
        // again.
        mStarved = false;
        mProtocolLog->error_code = AVERROR(ETIMEDOUT);
        return AVERROR(ETIMEDOUT);
    }
    mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] read interrupted, current read pos: %lld", mId,
                  static_cast<long long>(mReadPos));
    mProtocolLog->error_code = AVERROR_EXIT;
    return AVERROR_EXIT;
}

int64_t MDLProtocolHandler::seek(int64_t pos, int whence) {
    if (!mConfig || mConfig->isLive) {
        mProtocolLog->error_code = kEIO;
        return kEIO;
    }
    mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] enter seek, pos: %lld, whence: %d", mId,
                  static_cast<long long>(pos), whence);
    const int64_t fileSize = mFileSize.load();
    int64_t target;
    // Offsets count from the start, the read position or the file size: with whence 2, pos -100 in
    // a file of 1000 bytes gives 900.
    switch (whence) {
    case 0: target = pos; break;
    case 1: target = mReadPos + pos; break;
    case 2: target = fileSize + pos; break;
    // This is FFmpeg's AVSEEK_SIZE: the size is returned and the position stays where it is.
    case 0x10000: mProtocolLog->file_size = fileSize; return fileSize;
    default:
        mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] seek failed, unsupported whence: %d", mId, whence);
        return -1;
    }
    mProtocolLog->startSeek(target);
    // Nothing is reset when the position does not change, so an end or error already reported
    // stays in force.
    if (target == mReadPos) {
        mProtocolLog->endSeek(0);
        return mReadPos;
    }
    const int64_t endOff = mEndOff;
    // A target equal to the size is allowed, and the next read then reports end of file. An
    // unknown size sets no upper limit.
    const bool valid = target >= 0 && (fileSize <= 0 || target <= fileSize) &&
                       (endOff == 0 || static_cast<uint64_t>(target) <= static_cast<uint64_t>(endOff));
    if (!valid || !mTask) {
        mdl_tracer_v2(this, "avmdl", "proto",
                      "[task-%" PRIu64 "] seek failed, offset is not valid, filesize: %lld, current pos : %lld, seek "
                      "pos: %lld, whence: %d, task range:[%lld, %lld]",
                      mId, static_cast<long long>(fileSize), static_cast<long long>(mReadPos),
                      static_cast<long long>(pos), whence, static_cast<long long>(mConfig->off),
                      static_cast<long long>(endOff));
        mProtocolLog->error_code = kEIO;
        mProtocolLog->endSeek(kEIO);
        return kEIO;
    }
    mReadPos = target;
    mStarved = false;
    std::unique_lock<std::mutex> lock(mSeekMutex);
    mSeeking = true;
    {
        // A completion reported for the old position says nothing of the
        // new one: reads wait for its data again. Cleared once the seek is
        // marked, under both locks: a completion either came before (and is
        // cleared here) or finds the seek pending (and is dropped).
        std::lock_guard<std::mutex> state(mStateMutex);
        mError = 0;
        mComplete = 0;
        mEnded = 0;
    }
    // The seek mutex is held here and notify needs it to confirm, so the confirmation cannot slip
    // in before the wait begins. For the same reason the task must not confirm on this thread from
    // within the call.
    const int r = mTask->seek(target, 0, mSeekId);
    if (r < 0) {
        mSeeking = false;
        mProtocolLog->error_code = r;
        mProtocolLog->endSeek(r);
        return r;
    }
    while (mSeeking) {
        if (checkInterrupt()) break;
        mSeekCond.wait_for(lock, std::chrono::milliseconds(kSliceMs));
    }
    const bool interrupted = checkInterrupt() != 0;
    mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] seek end... mSeeking: %d", mId, interrupted ? 1 : 0);
    // Also ends the mark after an interrupt; while it is set, notify drops completions as
    // belonging to the old position.
    mSeeking = false;
    if (interrupted) {
        mProtocolLog->error_code = AVERROR_EXIT;
        mProtocolLog->endSeek(AVERROR_EXIT);
        return AVERROR_EXIT;
    }
    mProtocolLog->endSeek(0);
    return target;
}

int MDLProtocolHandler::close() {
    mdl_tracer_v2(this, "avmdl", "proto", "[task-%" PRIu64 "] enter close, last read off: %lld", mId,
                  static_cast<long long>(mReadPos));
    mProtocolLog->req_end_t = nowMs();
    MDLTask* task;
    {
        // The task is taken and the handler marked closed in one step, so a second close returns 0
        // and does not give the task back twice.
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (!mOpened) return 0;
        mOpened = false;
        task = mTask;
        mTask = nullptr;
    }
    if (!task) return 0;
    // Done with the state mutex released: the task calls notify under its listener lock, and
    // notify takes the state mutex, so holding it here could deadlock.
    task->setListener(nullptr);
    // With the cache flag set, the task goes back to the factory without being closed.
    if (mCacheTaskFlag == 0) task->close();
    if (IMDLTaskFactory* factory = MDLSingletonsHolder::getInstance()->getTaskFactory()) factory->givebackTask(task);
    return 0;
}

// open uses the settings 1001 to 1006 when it builds the configuration and obtains the task, so
// they have to be made before it.
void MDLProtocolHandler::setInt64Value(int key, int64_t value) {
    switch (key) {
    case 1001: mReadSource = convertToReadSource(static_cast<int>(value)); break;
    case 1002: mCacheTaskFlag = static_cast<int32_t>(value); break;
    case 1003: mOpenNoWait = static_cast<int32_t>(value); break;
    case 1004:
        // A value outside 1 to 4 is ignored and the earlier one stays.
        if (value >= 1 && value <= 4) mReportTaskType = static_cast<int32_t>(value);
        break;
    case 1005: mNotifyEngineFlag = value > 0; break;
    case 1006:
        if (value != 0) {
            // An in-process record the player hands over by address.
            const auto* record = reinterpret_cast<const MDLInfoCallbackRecord*>(static_cast<uintptr_t>(value));
            // The record is copied, so it need not outlive this call, but the user data it points
            // to must stay valid as long as the task can report.
            mInfoCallback = *record;
            mInfoCallbackSet = true;
        }
        break;
    default: break;
    }
}

int64_t MDLProtocolHandler::getInt64Value(int key) {
    if (key == kMDLKeyProgress) return mProgress.load();
    if (key == kMDLKeyNetworkBytes) {
        // What the network brought for this reader: the player measures its
        // download speed with it.
        const int64_t bytes = networkBytesOf(mTask);
        // With 300 bytes counted at open and 1000 now, the reader is told 700. -1 stays reserved
        // for no task or no count.
        return bytes < 0 ? -1 : std::max<int64_t>(0, bytes - mNetworkBytesBase);
    }
    if (key == kMDLKeyCacheNotWritten) {
        MDLValue failed;
        return mTask && mTask->query(13, failed) == 0 ? failed.getI64() : -1;
    }
    if (key == 101 || key == 102) return 1;
    return -1;
}

// The caller owns the copy and frees it. Another key, a closed handler or an empty cause gives
// null.
char* MDLProtocolHandler::getStringValue(int key) {
    if (key != kMDLKeyFailureCause || !mTask) return nullptr;
    MDLValue cause;
    if (mTask->query(14, cause) != 0 || cause.getCStr()[0] == '\0') return nullptr;
    return strdup(cause.getCStr());
}

// Runs on the task's side while the player may be inside open, read or seek, so what those wait
// for is changed under the mutex they sleep with, or through an atomic.
void MDLProtocolHandler::notify(int what, int code, const MDLValue& value) {
    if (what != 0) return;
    switch (code) {
    case 0: {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mFileSize = value.getI64();
        // A size of 0 or less is stored but does not end the wait in open.
        if (mFileSize.load() > 0) {
            mWaitingOpen = 0;
            mStateCond.notify_all();
        }
        break;
    }
    case 1: {
        // Once per block received: the lock and the signal only when a read
        // sleeps for data, the signal after the lock so that the woken read
        // does not block on it again.
        mLastDataTime = nowMs();
        mWaitingData.store(false);
        if (mDataWaiters.load() == 0) break;
        { std::lock_guard<std::mutex> lock(mStateMutex); }
        // A read that tested the flag before it was cleared holds the mutex until it sleeps.
        // Passing through the mutex first ensures it is asleep by now; otherwise the signal could
        // fall between its test and its sleep and be lost.
        mStateCond.notify_all();
        break;
    }
    case 2: {
        const int code = value.getI32();
        // Final errors share one code and the others are converted one by one. The sign is then
        // forced, so a converted 5 is stored as -5, because read takes only negative values for
        // errors.
        const int converted = ff_mdlErrIsFinal(code) ? kFFErrOpenNotRetried : ff_convertMdlErrToFFErr(code);
        std::lock_guard<std::mutex> lock(mStateMutex);
        mError = converted < 0 ? converted : -converted;
        if (mError < 0) {
            mProtocolLog->error_code = mError;
            mStateCond.notify_all();
        }
        break;
    }
    case 3: {
        std::lock_guard<std::mutex> lock(mSeekMutex);
        // A confirmation with another id does not end the wait.
        if (value.getI64() == mSeekId) {
            mSeeking = false;
            mSeekCond.notify_all();
        }
        break;
    }
    case 4: {
        {
            // Reported before the pending seek reached the task: stale. The
            // test and the mark are one step under the seek's lock, so no
            // seek starts between them.
            std::lock_guard<std::mutex> seekLock(mSeekMutex);
            if (mSeeking) break;
            std::lock_guard<std::mutex> lock(mStateMutex);
            mComplete = 1;
            // Lets a read that waits for data stop waiting and find the completion on its next
            // pass.
            mWaitingData.store(false);
        }
        const int64_t requestEnd = mRequestEndOff.load();
        // Progress jumps to the requested end, or to the file size when no end was requested.
        mProgress = requestEnd > 0 ? requestEnd : mFileSize.load();
        // Both locks are released by now, so the host is not called with either held.
        if (MDLLogManager* logs = logManager()) logs->onNotifyInfo(kNotifyTaskCompleted, 0, 1, value.getCStr());
        break;
    }
    case 10: mProgress = value.getI64(); break;
    case 12: mTaskFlags = value.getI32(); break;
    case 13: {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // Bit 1 of the flags lets open finish without a known size. The flags arrive with event
        // 12, so that one has to come before this event.
        if (mTaskFlags.load() & 2) {
            mWaitingOpen = 0;
            mStateCond.notify_all();
        }
        break;
    }
    case 14:
        // Runs on the notifying thread with neither of the handler's mutexes held.
        if (mInfoCallback.callback) mInfoCallback.callback(mInfoCallback.userData, 0, value.getCStr());
        break;
    default: break;
    }
}

// The acquire load pairs with the release store, so a thread that skips the lock sees a fully
// built manager. The second look under the lock keeps two threads from creating one each.
MDLProtocolManager* MDLProtocolManager::getInstance() {
    MDLProtocolManager* manager = gManager.load(std::memory_order_acquire);
    if (manager) return manager;
    std::lock_guard<std::mutex> lock(gManagerMutex);
    manager = gManager.load(std::memory_order_relaxed);
    if (!manager) {
        manager = new MDLProtocolManager();
        gManager.store(manager, std::memory_order_release);
    }
    return manager;
}

// Pointers obtained earlier are invalid afterwards, and a later getInstance builds a new manager.
// Without a manager the delete gets null and does nothing.
void MDLProtocolManager::releaseInstanse() {
    std::lock_guard<std::mutex> lock(gManagerMutex);
    delete gManager.exchange(nullptr, std::memory_order_acq_rel);
}

MDLProtocolManager::~MDLProtocolManager() { clear(); }

// The caller owns the handler until it passes it to giveBackHandler.
MDLProtocolHandler* MDLProtocolManager::obtainHandler(const char* url, ZVMdlContextInfo* context) {
    return new MDLProtocolHandler(url, context);
}

void MDLProtocolManager::giveBackHandler(MDLProtocolHandler* handler) {
    if (!handler) return;
    // Listed before the event is posted, so the event finds a handler to delete. The event names
    // none and takes the front one, which balances out because one event is posted per handler.
    pushBack(handler);
    if (MDLTimedEventQueue* queue = mQueue.load(std::memory_order_acquire)) {
        MDLEvent event;
        // The event holds a plain pointer to the manager, which therefore has to outlive the
        // events still queued.
        event.func = [this](void*) {
            doReleaseOneHandler();
            return 0;
        };
        queue->postEvent(event);
    } else {
        doReleaseOneHandler();
    }
}

void MDLProtocolManager::pushBack(MDLProtocolHandler* handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandlers.push_back(handler);
}

MDLProtocolHandler* MDLProtocolManager::popFront() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mHandlers.empty()) return nullptr;
    MDLProtocolHandler* handler = mHandlers.front();
    mHandlers.pop_front();
    return handler;
}

// popFront gives null for an empty list, so an event that runs after clear deletes nothing.
void MDLProtocolManager::doReleaseOneHandler() { delete popFront(); }

void MDLProtocolManager::clear() {
    std::list<MDLProtocolHandler*> handlers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The list is emptied under the lock and the handlers are deleted outside it, since their
        // destructors call into the log manager.
        handlers.swap(mHandlers);
    }
    for (MDLProtocolHandler* handler : handlers) delete handler;
}

// The queue is not owned. It has to be replaced by null before it is destroyed; handlers given
// back after that are deleted at once.
void MDLProtocolManager::setHandler(MDLTimedEventQueue* queue) { mQueue.store(queue, std::memory_order_release); }

MDLProtocolTable* MDLProtocolManager::getProtocolHandler() { return &gMdl2ProtocolHandle; }

size_t MDLProtocolManager::queuedForTesting() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHandlers.size();
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com

using com::xq::zvm::mdlv2::MDLInterruptCB;
using com::xq::zvm::mdlv2::MDLProtocolHandler;
using com::xq::zvm::mdlv2::MDLProtocolManager;
using com::xq::zvm::mdlv2::MDLProtocolTable;
using com::xq::zvm::mdlv2::ZVMdlContextInfo;

namespace {
// The handle must have been made from an MDLProtocolHandler pointer, as mdl_createHandle does; one
// made from a pointer to a base class could give a wrong address.
MDLProtocolHandler* asHandler(void* handle) { return static_cast<MDLProtocolHandler*>(handle); }
} // namespace

extern "C" {

// A null URL becomes an empty one, so a handle is still created and mdl_open then refuses it.
void* mdl_createHandle(const char* url, ZVMdlContextInfo* context) {
    return MDLProtocolManager::getInstance()->obtainHandler(url ? url : "", context);
}

void mdl_setInterrupt(void* handle, MDLInterruptCB cb) {
    if (handle) asHandler(handle)->setInterrupt(cb);
}

// A null handle gives -1 here and in the other calls that return a number, null from the text
// getter, and is ignored by those that return nothing.
int mdl_open(void* handle, int flags) { return handle ? asHandler(handle)->open(flags) : -1; }

int mdl_read(void* handle, unsigned char* buffer, int size) {
    return handle ? asHandler(handle)->read(buffer, size) : -1;
}

int64_t mdl_seek(void* handle, int64_t pos, int whence) { return handle ? asHandler(handle)->seek(pos, whence) : -1; }

int mdl_close(void* handle) { return handle ? asHandler(handle)->close() : -1; }

// mdl_close has to come first, because deleting the handler hands over its log but does not give
// back a task that is still open. The handle must not be used afterwards.
void mdl_releaseHandle(void* handle) {
    if (handle) MDLProtocolManager::getInstance()->giveBackHandler(asHandler(handle));
}

void mdl_setInt64Value(void* handle, int key, int64_t value) {
    if (handle) asHandler(handle)->setInt64Value(key, value);
}

// Fills its place in the table; text settings have no effect.
void mdl_setStringValue(void*, int, const char*) {}

int64_t mdl_getInt64Value(void* handle, int key) { return handle ? asHandler(handle)->getInt64Value(key) : -1; }

char* mdl_getStringValue(void* handle, int key) { return handle ? asHandler(handle)->getStringValue(key) : nullptr; }

// The table is static, so the caller does not free it, and asking for it creates no manager.
MDLProtocolTable* mdl_getProtocolHandle(void) { return MDLProtocolManager::getProtocolHandler(); }

} // extern "C"
