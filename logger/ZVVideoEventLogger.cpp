/*
 * Turns player callbacks into two kinds of event: one for a whole play and one for a type 0 stall
 * that has ended. Callbacks fill mPlay and mCommon, raise counters and move mState. stop,
 * movieFinish and movieFinishWithError close the play through endPlayAndUpload, which reads the
 * last figures from the data source and gives the record to the thread pool; a new record and
 * cleared counters then serve the next play. While the logger is disabled the callbacks change
 * nothing. No lock is taken here, so calls must come one at a time.
 */
#include "logger/ZVVideoEventLogger.h"

#include "base/BaseLog.h"
#include "logger/ZVVideoEngineThreadPool.h"
#include "logger/ZVVideoEventLoggerDataSource.h"
#include "logger/ZVVideoEventUploadManager.h"

namespace ondrix {
namespace zvvideoengine {

namespace {

constexpr const char* kPlayEventName = "videoplayerpc_oneplay";
constexpr const char* kStallEventName = "videoplayer_oneevent";

enum : int {
    kStateIdle = 0,
    kStateBegun = 1,
    kStatePlaying = 2,
    kStateStalled = 3,
    kStateSeeking = 4,
    kStateError = 5,
};

// Zero and negative values both count as not recorded yet.
bool isSet(long long t) { return t > 0; }

long long now() { return ZVVideoEventUtil::nowMs(); }

} // namespace

ZVVideoEventLogger::ZVVideoEventLogger(ZVVideoEventLoggerDataSource* dataSource)
    : mDataSource(dataSource),
      mCommon(std::make_shared<ZVVideoEventBase>()),
      mPlay(std::make_shared<ZVVideoEventOnePlay>()),
      mStall(std::make_shared<ZVVideoEventOneEvent>()),
      mSeek(std::make_shared<ZVVideoEventOneOpera>()),
      mOutSync(std::make_unique<ZVVideoEventOneOutSync>()),
      mNoRender(std::make_unique<ZVVideoEventOneNoRender>(dataSource)) {
    ZVVideoEventUploadManager::getInstance()->setUploadByEngine(mEnabled);
}

ZVVideoEventLogger::~ZVVideoEventLogger() { mDataSource = nullptr; }

// Without a data source, numbers read as -1 and strings as empty; sourceInt64 and sourceString
// follow the same rule.
int ZVVideoEventLogger::sourceInt32(int key) { return mDataSource != nullptr ? mDataSource->getInt32(key) : -1; }

long long ZVVideoEventLogger::sourceInt64(int key) {
    return mDataSource != nullptr ? static_cast<long long>(mDataSource->getInt64(key)) : -1;
}

std::string ZVVideoEventLogger::sourceString(int key) {
    return mDataSource != nullptr ? mDataSource->getString(key) : std::string();
}

// Turning this off in the middle of a play also blocks its end: stop and movieFinish then return
// before anything is uploaded.
void ZVVideoEventLogger::setEnableEventLogger(bool enable) {
    mEnabled = enable;
    ZVVideoEventUploadManager::getInstance()->setUploadByEngine(enable);
}

void ZVVideoEventLogger::beginToPlay(const char* deviceId) {
    if (!mEnabled) return;
    mState = kStateBegun;
    mCommon->beginToPlay(deviceId);
    // A second begin within the same play keeps the first start time.
    if (!isSet(mPlay->psT)) mPlay->psT = now();
    mAwaitingFirstFrame = true;
}

// Each time is taken once per play, so repeated calls keep the earliest. Kinds other than 0 and 1
// are ignored. upload later needs pt or psT to be set, or it sends nothing.
void ZVVideoEventLogger::setLoggerTimes(int kind) {
    if (!mEnabled) return;
    if (kind == 0) {
        if (!isSet(mPlay->prepareBeforePlayT)) mPlay->prepareBeforePlayT = now();
    } else if (kind == 1) {
        if (!isSet(mPlay->pt)) mPlay->pt = now();
    }
}

// Only the first URL of a play is kept; a later one is ignored until upload, reset or clear raises
// the pending flag again.
void ZVVideoEventLogger::setInitialURL(const std::string& url) {
    if (!mEnabled || !mInitialURLPending) return;
    mCommon->initialUrl = url;
    mInitialURLPending = false;
}

void ZVVideoEventLogger::showedFirstFrame() {
    if (!mEnabled) return;
    // A frame drawn during a seek, after the first frame was already shown, is not a start of
    // playback and must not end the seeking state here.
    if (mState != kStateSeeking || mAwaitingFirstFrame) {
        mState = kStatePlaying;
        mAwaitingFirstFrame = false;
        if (!isSet(mPlay->vt)) mPlay->vt = now();
        mCommon->videoCodecNameId = sourceInt32(18);
        mCommon->audioCodecNameId = sourceInt32(19);
    }
    captureLogTimes();
    mLogTimesFrozen = true;
}

void ZVVideoEventLogger::showedFirstAVSyncFrame() {
    if (!mEnabled) return;
    // Counts only after showedFirstFrame has set vt, and only once per play.
    if (isSet(mPlay->vt) && !isSet(mPlay->vFirstSyncT)) mPlay->vFirstSyncT = now();
}

void ZVVideoEventLogger::setInt32Value(int key, int value) {
    if (!mEnabled) return;
    switch (key) {
    case 2: mPlay->watchDur = value; break;
    // Only the value 1 means looping; updateEventData uses it to choose the source of vds.
    case 3: mLooping = value == 1; break;
    case 4: mPlay->width = value; break;
    case 5: mPlay->height = value; break;
    case 8: mPlay->finish = value; break;
    case 9: mCommon->hwUser = value; break;
    default: break;
    }
}

void ZVVideoEventLogger::setInt64Value(int, long long) {}

void ZVVideoEventLogger::setStringValue(int key, const std::string& value) {
    if (!mEnabled) return;
    if (key == 6) mCommon->tag = value;
    else if (key == 7) mCommon->subtag = value;
}

void ZVVideoEventLogger::stop(int code) {
    // Idle means that no play is open. An upload sets this state too, so a stop that follows
    // movieFinish does not send a second record.
    if (!mEnabled || mState == kStateIdle) return;
    mState = kStateIdle;
    // Exactly one branch applies. Example: pt is 1000, vt is unset and stop comes at 4000, so lt
    // becomes 4000 and et is left alone; with vt set, et becomes 4000 instead.
    if (mAwaitingFirstFrame && isSet(mPlay->pt) && !isSet(mPlay->vt)) {
        if (!isSet(mPlay->lt)) mPlay->lt = now();
    } else {
        mPlay->et = now();
    }
    endPlayAndUpload(code);
}

void ZVVideoEventLogger::movieFinish(int code) {
    if (!mEnabled) return;
    if (mAwaitingFirstFrame && !isSet(mPlay->vt)) {
        mPlay->lt = now();
    } else {
        mPlay->et = now();
    }
    endPlayAndUpload(code);
}

void ZVVideoEventLogger::movieFinishWithError(Error& error) {
    if (!mEnabled) return;
    mState = kStateError;
    if (mAwaitingFirstFrame && !isSet(mPlay->vt)) {
        mPlay->lt = now();
    } else {
        // Player errors are counted only once a frame was shown; movieShouldRetry counts them at
        // any time.
        if (error.isPlayerErrorDomain()) mErrorCount += 1;
        mPlay->et = now();
    }
    // Takes effect only when no retry recorded an error before. Example: a retry with code 10 and
    // then a final error with code 20 leave firErrc at 10 and errc at 20.
    logFirstError(error);
    mPlay->errc = error.getCode();
    mPlay->errt = error.getType();
    mPlay->vscMessage = error.getDescription();
    endPlayAndUpload(4);
}

void ZVVideoEventLogger::endPlayAndUpload(int code) {
    mPlay->lvMethod = code;
    // An open out-of-sync span is closed before upload, because upload copies the counter of
    // mOutSync into the record.
    if (mOutSyncActive) {
        mOutSync->AVOutSyncEnd(sourceInt32(0));
        mOutSyncActive = false;
    }
    upload();
}

void ZVVideoEventLogger::logFirstError(Error& error) {
    if (!mEnabled) return;
    // Both fields still holding the unset marker means that this play has had no error yet.
    if (mPlay->firErrc == kEventUnsetInt32 && mPlay->firErrt == kEventUnsetInt32) {
        mPlay->firErrt = error.getType();
        mPlay->firErrc = error.getCode();
    }
}

void ZVVideoEventLogger::movieShouldRetry(Error& error, int) {
    if (!mEnabled) return;
    if (error.isPlayerErrorDomain()) mErrorCount += 1;
    logFirstError(error);
    accumulateVps();
}

// Adds the current readings to totals that updateEventData later adds to the final ones. Example:
// key 1 reads 300 at a retry and 200 at the end, so vps becomes 500.
void ZVVideoEventLogger::accumulateVps() {
    if (!mEnabled) return;
    const long long a = sourceInt64(1);
    const long long b = sourceInt64(2);
    mAccumulatedPlayed += a;
    mAccumulatedDownloaded += b;
    ZVE_LOGI(this, "accuVPS:%lld, accuVDS:%lld, vps:%lld, vds:%lld", mAccumulatedPlayed, mAccumulatedDownloaded, a,
             b);
}

// Type 1 stalls are only counted and timed and leave the state alone. Type 0 stalls change the
// state and are ignored during a seek or while one is already open, so waiting caused by a seek is
// not counted as a stall.
void ZVVideoEventLogger::movieStalled(int type, int pos) {
    if (!mEnabled) return;
    ZVE_LOGI(this, "movie stalled, type:%d", type);
    if (type == 1) {
        mShortStallCount += 1;
        mShortStallStart = now();
    } else if (type == 0 && mState != kStateStalled && mState != kStateSeeking) {
        mState = kStateStalled;
        mStallCount += 1;
        mStall->movieStalled(pos);
    }
}

void ZVVideoEventLogger::movieStallEnd(int type) {
    if (!mEnabled) return;
    if (type == 1) {
        const long long t = now();
        // Needs an open type 1 stall, and a clock reading that went backwards must not lower the
        // total. Example: start 5000 and end 5120 add 120.
        if (mShortStallStart > 0 && t >= mShortStallStart) {
            mShortStallTime += t - mShortStallStart;
            mShortStallStart = 0;
        }
    } else if (type == 0 && mState == kStateStalled) {
        mState = kStatePlaying;
        const Json::Value json = mStall->movieStallEnd(END_TYPE_WAIT);
        uploadOneEvent(json);
    }
}

void ZVVideoEventLogger::uploadOneEvent(const Json::Value& json) {
    // A stall of no known type ends with a null value: nothing to send.
    if (!mEnabled || mCommon == nullptr || mStall == nullptr || json.isNull()) return;
    // Copied, because later callbacks go on changing mCommon while the task waits in the queue.
    auto common = std::make_shared<const ZVVideoEventBase>(*mCommon);
    std::shared_ptr<const ZVVideoEventOneEvent> stall = mStall;
    ZVVideoEngineThreadPool::getInstance()->addTask([common, stall, json] {
        Json::Value event = stall->toLogSDKObjectNode(*common, json);
        ZVVideoEventUploadManager::getInstance()->addEvent(kStallEventName, event);
    });
}

void ZVVideoEventLogger::seekTo(int from, int to, bool) {
    // A seek before the first frame is neither counted nor allowed to change the state, so that
    // frame is still handled as the start of playback.
    if (!mEnabled || mAwaitingFirstFrame) return;
    mSeekCount += 1;
    mState = kStateSeeking;
    mSeek->beginSeek(from, to, mSeekCount);
    if (mOutSyncActive) {
        // The jump ends any open out-of-sync span at the position being left.
        mOutSync->AVOutSyncEnd(from);
        mOutSyncActive = false;
    }
}

void ZVVideoEventLogger::seekComplete(bool) {}

void ZVVideoEventLogger::renderSeekComplete(int) {
    if (!mEnabled) return;
    // Leaving the seeking state lets type 0 stalls count again.
    mState = kStatePlaying;
}

void ZVVideoEventLogger::AVOutSyncStart(int position) {
    if (!mEnabled) return;
    // The flag marks an open span, so that a seek or the end of the play knows it has to close it.
    mOutSyncActive = true;
    mOutSync->AVOutSyncStart(position);
}

void ZVVideoEventLogger::AVOutSyncEnd(int position) {
    if (!mEnabled) return;
    mOutSync->AVOutSyncEnd(position);
    mOutSyncActive = false;
}

void ZVVideoEventLogger::AVNoRenderStart(int kind, int position) {
    if (!mEnabled) return;
    mNoRender->start(kind, position);
    // An entry with nothing parsed leaves the earlier rStageErrcs in place.
    if (!mNoRender->entry.parsed.empty()) mPlay->rStageErrcs = mNoRender->entry.parsed;
}

void ZVVideoEventLogger::AVNoRenderEnd(int) {
    if (!mEnabled) return;
    mNoRender->end(0);
}

void ZVVideoEventLogger::upload() {
    // A play with neither pt nor psT never started: nothing is sent and the counters are not
    // cleared.
    if (!mEnabled || mCommon == nullptr || !(isSet(mPlay->pt) || isSet(mPlay->psT))) return;
    // Must run before the record is handed over, since it writes into mPlay and mCommon and reads
    // the counters cleared below.
    updateEventData();
    std::shared_ptr<const ZVVideoEventOnePlay> play = mPlay;
    auto common = std::make_shared<const ZVVideoEventBase>(*mCommon);
    ZVVideoEngineThreadPool::getInstance()->addTask([play, common] {
        Json::Value event = play->toJson(common.get());
        ZVVideoEventUploadManager::getInstance()->addEvent(kPlayEventName, event);
    });
    // The task now owns the finished record, so later callbacks must write to a new one. This is
    // why the play, unlike mCommon, needs no copy.
    mPlay = std::make_shared<ZVVideoEventOnePlay>();
    resetForNextPlay();
}

// mCommon is kept, so tag and subtag carry over to the next play, while the initial URL may be set
// anew.
void ZVVideoEventLogger::resetForNextPlay() {
    mInitialURLPending = true;
    mAwaitingFirstFrame = true;
    mState = kStateIdle;
    mErrorCount = 0;
    mStallCount = 0;
    mShortStallCount = 0;
    mSeekCount = 0;
    mLooping = false;
    mAccumulatedPlayed = 0;
    mAccumulatedDownloaded = 0;
    mOutSyncActive = false;
}

void ZVVideoEventLogger::updateEventData() {
    const long long a = sourceInt64(1);
    const long long b = sourceInt64(2);
    const long long c = sourceInt64(3);
    const long long d = sourceInt64(4);
    mPlay->vps = a + mAccumulatedPlayed;
    // A looping play takes key 3 in place of key 2. Example: with key 2 at 900, key 3 at 400 and
    // 100 accumulated, vds is 500 when looping and 1000 otherwise.
    mPlay->vds = (mLooping ? c : b) + mAccumulatedDownloaded;
    mPlay->accumulateVds = d + mAccumulatedDownloaded;
    ZVE_LOGI(this, "sendEvent accumVDS:%lld, vds:%lld, single_vds:%lld, mEvent.vds:%lld, accu_vds:%lld",
             mAccumulatedDownloaded, b, c, mPlay->vds, d);
    mPlay->br = mErrorCount;
    mPlay->bc = mStallCount;
    mCommon->vd = sourceInt32(6);
    mCommon->vs = sourceInt64(5);
    mPlay->bitRate = sourceInt64(7);
    mPlay->audioBitrate = sourceInt64(8);
    mPlay->videoLength = sourceInt64(9);
    mPlay->audioLength = sourceInt64(10);
    mPlay->dropCount = sourceInt32(13);
    // The reading is inverted: 0 gives 1, and anything else, including the -1 of an absent data
    // source, gives 0.
    mPlay->vDisabled = sourceInt32(14) == 0 ? 1 : 0;
    mPlay->aDisabled = sourceInt32(15) == 0 ? 1 : 0;
    mCommon->codec = sourceString(11);
    mCommon->aCodec = sourceString(12);
    mPlay->avOutsyncCount = mOutSync->count;
    mPlay->sc = mSeekCount;
    mPlay->buAcuT = mStall->totalStallTime;
    mPlay->sat = mSeek->totalSeekTime;
    captureLogTimes();
}

void ZVVideoEventLogger::captureLogTimes() {
    if (mLogTimesFrozen) return;
    ZVVideoEventOnePlay& p = *mPlay;
    p.videoDeviceStartT = sourceInt64(20);
    p.audioDeviceStartT = sourceInt64(21);
    p.videoDeviceOpenedT = sourceInt64(22);
    p.audioDeviceOpenedT = sourceInt64(23);
    p.avformatOpenT = sourceInt64(24);
    p.demuxerBeginT = sourceInt64(26);
    p.demuxerCreateT = sourceInt64(27);
    p.outletCreateT = sourceInt64(28);
    p.vDecStartT = sourceInt64(29);
    p.aDecStartT = sourceInt64(22);
    p.vDecOpenedT = sourceInt64(30);
    p.aDecOpenedT = sourceInt64(31);
    p.vRenderFT = sourceInt64(33);
    p.aRenderFT = sourceInt64(34);
    p.decCreateT = sourceInt64(35);
}

void ZVVideoEventLogger::reset() {
    if (!mEnabled) return;
    // Replaced as a whole, which also drops tag, subtag, initial URL and hwUser. Queued tasks hold
    // their own copies and are not affected.
    mCommon = std::make_shared<ZVVideoEventBase>();
    mInitialURLPending = true;
    mAwaitingFirstFrame = true;
    mState = kStateIdle;
    mErrorCount = 0;
    mStallCount = 0;
    mAccumulatedPlayed = 0;
    mAccumulatedDownloaded = 0;
}

// Unlike reset, this keeps mCommon and its tags, and it also clears the looping and out-of-sync
// flags.
void ZVVideoEventLogger::clear() {
    if (!mEnabled) return;
    mInitialURLPending = true;
    mAwaitingFirstFrame = true;
    mState = kStateIdle;
    mErrorCount = 0;
    mStallCount = 0;
    mLooping = false;
    mAccumulatedPlayed = 0;
    mAccumulatedDownloaded = 0;
    mOutSyncActive = false;
}

} // namespace zvvideoengine
} // namespace ondrix
