// Live catch-up: playback speed changes and the skip of a buffered stretch.
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/utils/AVJson.h"
#include "core/utils/AVLogger.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMessageIds.h"
#include "player/AVBasePlayer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVBasePlayerSpeed.cpp";

// SP_LOG passes "this" and so belongs in player methods, while SK_LOG needs a variable called
// player in scope, which lets the skip manager's methods log against the player they serve.
#define SP_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
#define SK_LOG(level, ...) av_logger_cprintf(level, kTag, player, kFile, __func__, __LINE__, __VA_ARGS__)

constexpr int kPlayerModule = 800;

// Speeds are compared as whole thousandths, with the rest cut off, so tiny float differences do
// not count as a speed change: 1.25 gives 1250.
int milli(float speed) { return static_cast<int>(speed * 1000.0f); }

} // namespace

// Returns -1 without building a payload when there is no handler, otherwise the result of
// postMessage. The payload length is text.size(), so no terminating zero is included.
int AVBasePlayer::postTextMessage(int code, const std::string& text) {
    const yqbkit::RefPtr<AVHandler>& h = handler();
    if (!h) return -1;
    AVBuffer* payload = new AVBuffer();
    payload->fill(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), 1);
    AVMessage msg(kMsgIsNotify, sourceId(), kPlayerModule, code, 0, payload);
    msg.lifeId = mLifeId.load(std::memory_order_relaxed);
    msg.sendType = kAVMsgPost;
    const int r = h->postMessage(msg, 0);
    msg.release();
    return r;
}

// ---------------------------------------------------------------------------
// Speed check

int AVBasePlayer::checkSpeedBuffer(AV_PLAY_INFO& info, long long cachedEnd, long long playPos) {
    // An option value of 0 is read as normal speed, because the step limits near the end scale
    // from the current speed and would hold it at 0.
    float s = optionFloat(262, 1.0f);
    if (s == 0.0f) s = 1.0f;
    long long b = cachedEnd - playPos;
    // Any buffering start in the last 15 s (each one adds a sample of 1).
    const bool buffered = mPassEstimater && mPassEstimater->DataAvgSize() > 0;
    // Without an estimator the variance counts as 0, so the checks below treat the buffer as
    // steady.
    const double v = mBufferEstimater ? mBufferEstimater->variance(1000) : 0.0;
    const long long c = mSpeedCheckThreshold1.load(std::memory_order_relaxed);
    const long long d = mSpeedCheckThreshold2.load(std::memory_order_relaxed);
    const float h = mSpeedCheckFactorUp.load(std::memory_order_relaxed);
    const float l = mSpeedCheckFactorDown.load(std::memory_order_relaxed);
    // r is never below c, so a skip or a speed-up that requires b to reach r also has at least c
    // buffered.
    const long long r = mSpeedCheckParam[2] > 0 && mSpeedCheckParam[2] > c ? mSpeedCheckParam[2] : c;
    const long long m = mSpeedCheckParam[1] > 0 ? mSpeedCheckParam[1] : 5000;
    const int64_t now = nowMs();

    // In this mode catch-up is done by dropping a stretch; every path returns 0 and the playback
    // speed is left alone.
    if (mFrameSkipMode == 1) {
        mLastSpeedCheck = now;
        if (mQueueAwareSkip == 1) {
            const long long delta1 = formaterInt64(485, 65535);
            long long delta2 = 0;
            if (isInSourceExisted(1)) {
                delta2 = static_cast<long long>(mAudioInPad->queryInt64Value(490, 0)) +
                         static_cast<long long>(mStreamQueues[1].count()) *
                             static_cast<long long>(mAudioInPad->queryInt64Value(76, 0));
            }
            SP_LOG(AV_LOG_LEVEL_INFO, "[hurry_time_debug] delta1: %lld, delta2: %lld", delta1, delta2);
            // The estimate can only lower b. With b = 8000, delta1 = 2000 and delta2 = 1500, b
            // becomes 3500; without source 1, delta2 stays 0.
            b = std::min(b, delta1 + delta2);
        }
        // A skip needs no recent buffering start, a variance under 0.6 and at least r buffered.
        // One that is already active is left to finish, since Start would overwrite its range.
        if (buffered || v >= 0.6 || b < r || (mSkip && mSkip->isActive())) return 0;
        // Skips only what exceeds c, and at most m. With b = 9000, c = 3000 and m = 5000 the span
        // is 5000; with b equal to c it is 0 and no skip starts.
        const long long span = std::min(b - c, m);
        // Moves the check stamp ahead of now by the length of the span.
        mLastSpeedCheck += span;
        long long start;
        {
            // The lock covers only the read of lastPts; logging and Start run after it is
            // released.
            yqbkit::ScopedLock lock(mPlayerLock);
            start = info.lastPts[1];
        }
        SP_LOG(AV_LOG_LEVEL_INFO, "[hurry_time_debug] start:%lld end:%lld bufferMs:%lld maxSkipTimeCost:%lld", start,
               start + span, static_cast<long long>(optionInt(25012, 0)), static_cast<long long>(optionInt(25013, 0)));
        if (start > 0 && span > 0 && mSkip) mSkip->Start(start, start + span, optionInt(25012, 0), optionInt(25013, 0), 0);
        return 0;
    }

    const long long seiDelayInc =
        isEndSourceExisted(1) ? static_cast<long long>(mAudioEndPad->queryInt64Value(439, static_cast<unsigned long long>(-1LL))) : -1;
    const long long hasSei = isEndSourceExisted(1) ? static_cast<long long>(mAudioEndPad->queryInt64Value(440, 0)) : 0;
    SP_LOG(AV_LOG_LEVEL_INFO, "seiDelayInc:%lld hasSeiTSInfo:%lld curSpeed:%lf", seiDelayInc, hasSei,
           static_cast<double>(s));
    const long long threshold = mHurryDelayIncThreshold;
    // Used once the buffer has fallen below c: the slow speed l at or under d, normal speed above
    // it.
    auto slowRule = [&]() { return b <= d ? l : 1.0f; };
    // Snapshot of the clock, cache end and play position when a speed-up begins. Later checks
    // measure against it whether the cache keeps up with playback.
    auto recordHurry = [&]() {
        mHurryStartTime = now;
        mHurryStartCachedEnd = cachedEnd;
        mHurryStartPlayPos = playPos;
        mHurryRecorded = true;
    };
    float t = s;
    bool change = true;
    const int variant = mSpeedCheckParam[3];
    // Unsteady case. The speed-up branch can only be reached with a variance between 0.5 and 0.6,
    // and asks for more buffer than the steady case: with c = 3000 and h = 1.5, b must exceed
    // 4500.
    if (buffered || v > 0.5) {
        if (b < d) {
            t = l;
        } else if (b > c * h && !buffered && v < 0.6 && b > r) {
            // Keeps the first snapshot when playback is already at the fast speed, so progress is
            // measured from the real start.
            if (milli(s) != milli(h)) recordHurry();
            t = h;
        } else {
            t = 1.0f;
        }
    } else if (milli(s) == milli(h)) {
        // Already at the fast speed. Variant 1 leaves it as soon as b drops below c or the SEI
        // delay has stopped growing; other values start to consider leaving 500 earlier and look
        // at cache growth first.
        if (variant == 1) {
            if ((b < c || (hasSei != 0 && threshold > 0 && seiDelayInc <= 0)) && mHurryRecorded) {
                t = b < d ? l : 1.0f;
            } else {
                t = b < c ? slowRule() : s;
            }
        } else if ((b < c + 500 || (hasSei != 0 && threshold > 0 && seiDelayInc < 1)) && mHurryRecorded) {
            // For the first second after the snapshot nothing is changed. After that, play
            // progress divided by h gives the real time spent, which is compared with cache
            // growth. With h = 1.5, 3000 played means 2000 elapsed; if the cache grew by only
            // 1800, the fast speed ends.
            if (now - mHurryStartTime < 1000) {
                change = false;
            } else if (cachedEnd == mHurryStartCachedEnd ||
                       static_cast<double>(playPos - mHurryStartPlayPos) / h >
                           static_cast<double>(cachedEnd - mHurryStartCachedEnd)) {
                // Only this exit stamps the leave time, which holds off the next steady-state
                // speed-up for a second.
                mHurryLeaveTime = now;
                t = slowRule();
            } else if (b < c) {
                t = 1.0f;
            } else if (hasSei != 0 && seiDelayInc < 1 && threshold > 0) {
                t = 1.0f;
            } else {
                // Between c and c + 500, with the cache still keeping up, playback stays fast.
                t = h;
            }
        } else {
            t = b < c ? slowRule() : s;
        }
    } else if (b > c && b > r && !buffered && v < 0.4) {
        // Starting needs a variance under 0.4, while the unsteady rules begin above 0.5; the gap
        // keeps the speed from flipping back and forth. The one-second wait after leaving serves
        // the same end.
        if (now - mHurryLeaveTime < 1000) {
            change = false;
        } else {
            SP_LOG(AV_LOG_LEVEL_INFO, "[hurry_time_debug] speed play");
            t = h;
            recordHurry();
        }
    } else {
        // With d = 1000 and c = 3000: b = 900 gives l, b = 2000 gives 1.0, and b = 3500 keeps the
        // current speed.
        t = b < c ? slowRule() : s;
    }
    // Also bypasses the slow start below, so a held decision cannot be overridden by it.
    if (!change) return 0;

    // Slow start.
    const int mode = mPcdn[3];
    const long long w = mPcdn[1];
    const long long k = mPcdn[2];
    if (mPcdn[0] == 1 && w > 0 && k > 0 && mode >= 1 && mode <= 3) {
        const long long e = timeOfDayMs() - mStartTime.load(std::memory_order_acquire);
        SP_LOG(AV_LOG_LEVEL_INFO,
               "[slow_time_debug] watch threshold: %d, h2p cache: %d, current time: %lld, current buffer cache: "
               "%lld, target speed: %f",
               static_cast<int>(w), static_cast<int>(k), e, b, static_cast<double>(t));
        // Mode 1 acts while the elapsed time is under w, mode 2 at any time, and mode 3 like mode
        // 1 but only until its status reaches 2.
        const bool acting = (mode == 1 && e < w) || mode == 2 || (mode == 3 && e < w && mSlowStartStatus != 2);
        if (acting && b < k) {
            // An unsteady buffer never triggers the slow speed here. In mode 3 it also ends the
            // slow start, as status 2 stops it from acting again.
            if (v >= 0.5) {
                if (mode == 3) mSlowStartStatus = 2;
            } else if (!(mode == 3 && mSlowStartStatus != 0)) {
                // With a slow speed of 1.0 the change time is not finite: no change.
                const double change = static_cast<double>(w) -
                                      static_cast<double>(k - b) / ((1.0 - static_cast<double>(l)) * 1000.0) * 1000.0;
                // Playing at l gains 1 - l of cache per unit of time, so the change time is the
                // latest start that still fills the gap by w. With w = 20000, k = 5000, b = 4000
                // and l = 0.75, the missing 1000 takes 4000, so slowing begins at 16000.
                if (std::isfinite(change)) {
                    const auto changeTime = static_cast<long long>(change);
                    SP_LOG(AV_LOG_LEVEL_INFO, "[slow_time_debug] calculate change speed time: %lld", changeTime);
                    // A change time of 0 or less means the gap is too large to fill within w, and
                    // the speed picked above stands.
                    if (changeTime > 0 && e >= changeTime) {
                        t = l;
                        mSlowStartStatus = 1;
                        SP_LOG(AV_LOG_LEVEL_INFO, "[slow_time_debug] change speed to slow: %f, update status to: %d",
                               static_cast<double>(t), mSlowStartStatus);
                    }
                    SP_LOG(AV_LOG_LEVEL_INFO,
                           "[slow_time_debug] calculate start change speed time: %lld, set target speed: %f",
                           changeTime, static_cast<double>(t));
                }
            }
        } else if (mode == 3 && mSlowStartStatus == 1 && b >= k && e < w) {
            // Mode 3 has reached its cache goal inside the window, so it will not slow playback
            // again.
            mSlowStartStatus = 2;
            SP_LOG(AV_LOG_LEVEL_INFO, "[slow_time_debug] update Status to: %d", mSlowStartStatus);
        }
    }

    if (milli(t) == milli(s)) return 0;
    // A speed-up is dropped while SEI data is present and its delay increase is still under the
    // threshold.
    if (milli(t) == milli(h) && hasSei != 0 && threshold > 0 && seiDelayInc < threshold) {
        SP_LOG(AV_LOG_LEVEL_INFO, "can not hurry, seiDelayInc:%lld mHurryDelayIncThreshold:%lld", seiDelayInc,
               threshold);
        return 0;
    }
    int target = milli(t);
    const int current = milli(s);
    // One check moves the speed by at most a fifth. From 1.0 towards 1.5 the first step is 1200;
    // if the option then reads 1.2, the next is 1440 and the third reaches 1500.
    target = std::max(target, current * 8 / 10);
    target = std::min(target, current * 12 / 10);
    const float speed = static_cast<float>(target) / 1000.0f;
    notifySpeedChange(target);
    if (linked(mInteractionPad)) mInteractionPad->sendValue(262, &speed, sizeof(speed));
    AVBuffer* control = new AVFloat1Pack(kCtlSpeed, 262, speed);
    // Goes to the front so that the new speed comes ahead of the buffers already queued.
    mStreamQueues[1].addFront_l(control);
    if (control != nullptr) delete control;
    mLastSpeedCheck = nowMs();
    return 0;
}

// ---------------------------------------------------------------------------
// Skip manager

bool AVBasePlayer::LiveSkipManager::Start(int64_t start, int64_t end, int64_t bufferMs, int64_t maxSkipTimeCost,
                                          int64_t needDrop) {
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                      "[hurry_time_debug] start:%lld end:%lld bufferMs:%lld maxSkipTimeCost:%lld",
                      static_cast<long long>(start), static_cast<long long>(end), static_cast<long long>(bufferMs),
                      static_cast<long long>(maxSkipTimeCost));
    // An empty, reversed or non-positive range is refused with the state untouched. On success the
    // drop start and end stamps are not cleared here; that is left to the Reset of the previous
    // skip.
    if (!(start > 0 && start < end)) return false;
    mAudioStartPts = start;
    mInitialEndPts = mAudioEndPts = end;
    mActive = true;
    mBufferMs = static_cast<int32_t>(bufferMs);
    mMaxSkipTimeCost = maxSkipTimeCost;
    mStartTime = utils::AVTime::getSystemTime();
    mNeedDropDuration = needDrop;
    // Both positions begin at the start of the range, so Update can take their minimum before
    // either stream has dropped anything.
    mCurDropAudioPts = mCurDropVideoPts = start;
    return true;
}

// The first call per stream wins. A non-zero end stamp marks that stream as finished, and later
// calls must not move it or the position saved with it.
void AVBasePlayer::LiveSkipManager::recordEnd(AVBasePlayer* player, bool video) {
    if (video) {
        if (mVideoDropEnd != 0) return;
        mVideoDropEnd = player->dayTimeMs();
        mVideoPtsAtEnd = mCurDropVideoPts;
    } else {
        if (mAudioDropEnd != 0) return;
        mAudioDropEnd = player->dayTimeMs();
        mAudioPtsAtEnd = mCurDropAudioPts;
    }
}

// The end marks must match the needed ones exactly: a stream that is not needed must have no mark.
// The report is posted before Reset because Reset clears the stamps it is built from.
bool AVBasePlayer::LiveSkipManager::finishIfDone(AVBasePlayer* player, bool needVideoEnd, bool needAudioEnd) {
    if ((mVideoDropEnd != 0) == needVideoEnd && (mAudioDropEnd != 0) == needAudioEnd) {
        PostEndMsg(player);
        Reset();
        return true;
    }
    return false;
}

// Returns true when the buffer belongs to the stretch being dropped, and false when it is to be
// kept, which includes an inactive manager and a null buffer.
bool AVBasePlayer::LiveSkipManager::Update(AVBasePlayer* player, AVBuffer* buffer, int mode, int extend,
                                           int64_t newPts, bool needVideoEnd, bool needAudioEnd) {
    if (!mActive || buffer == nullptr) return false;
    if (mode == 1) {
        // Measured from the stream that lags behind, so the remaining length is not understated
        // when audio and video drop at different rates.
        const int64_t length = newPts - std::min(mCurDropAudioPts, mCurDropVideoPts);
        const int64_t cost = player->systemTimeMs() - mStartTime;
        // Computed from the initial end each time, so elapsed time is not added twice: from 10000,
        // costs of 300 and then 500 give 10300 and then 10500.
        if (extend == 1) mAudioEndPts = mInitialEndPts + cost;
        SK_LOG(AV_LOG_LEVEL_INFO,
               "[hurry_time_debug] curBufferLength:%lld curNewPts:%lld curDropAudioPts:%lld curDropVideoPts:%lld "
               "hasDropTimeCost:%lld mAudioEndPts:%lld mMaxSkipTimeCost:%lld",
               static_cast<long long>(length), static_cast<long long>(newPts),
               static_cast<long long>(mCurDropAudioPts), static_cast<long long>(mCurDropVideoPts),
               static_cast<long long>(cost), static_cast<long long>(mAudioEndPts),
               static_cast<long long>(mMaxSkipTimeCost));
        // Ends both streams early, when little enough is left or the time allowance is used up.
        // The current buffer is kept.
        if (length <= mBufferMs || cost >= mMaxSkipTimeCost) {
            SK_LOG(AV_LOG_LEVEL_INFO, "[hurry_time_debug] buffer is less, ending drop");
            recordEnd(player, true);
            recordEnd(player, false);
            finishIfDone(player, needVideoEnd, needAudioEnd);
            return false;
        }
    }
    const bool video = buffer->bufType() == kBufferVideo;
    const auto t = static_cast<int64_t>(buffer->getInt64Value(kCtlKeyTime, 0));
    // The end is exclusive: a buffer exactly at mAudioEndPts is kept and closes its own stream
    // only, while the other may go on dropping.
    if (t >= mAudioEndPts) {
        recordEnd(player, video);
        finishIfDone(player, needVideoEnd, needAudioEnd);
        return false;
    }
    // Mode 1 also drops buffers that lie before the start; other modes let them through.
    if (mode == 1 || t >= mAudioStartPts) {
        if (video) {
            // A finished stream stays finished, even if the end has since moved past this buffer's
            // time.
            if (mVideoDropEnd != 0) return false;
            if (mVideoDropStart == 0) {
                mVideoDropStart = player->dayTimeMs();
                mFirstVideoDts = t;
            }
            // Remembers the last dropped time, which feeds the remaining length above and the end
            // position saved by recordEnd.
            mCurDropVideoPts = t;
        } else {
            if (mAudioDropEnd != 0) return false;
            if (mAudioDropStart == 0) {
                mAudioDropStart = player->dayTimeMs();
                mFirstAudioDts = t;
            }
            mCurDropAudioPts = t;
        }
        SK_LOG(AV_LOG_LEVEL_INFO,
               "[hurry_time_debug] %s is droping, mAudioStartPts:%lld currentDts:%lld, mAudioEndPts:%lld ",
               video ? "video" : "audio", static_cast<long long>(mAudioStartPts), static_cast<long long>(t),
               static_cast<long long>(mAudioEndPts));
        return true;
    }
    return false;
}

std::string AVBasePlayer::LiveSkipManager::endReport() const {
    Json::Value root(Json::objectValue);
    // A zero start stamp means the stream dropped nothing, so its figures are reported as 0 and
    // the differences between the streams are left out.
    const bool audio = mAudioDropStart != 0;
    const bool video = mVideoDropStart != 0;
    root["need_drop_duation"] = static_cast<Json::Int64>(mNeedDropDuration);
    // Media time between the first and last dropped audio buffers, e.g. 1000 and 5000 give 4000;
    // the two fields after it are clock time spent dropping.
    root["skip_duraion"] = static_cast<Json::Int64>(audio ? mAudioPtsAtEnd - mFirstAudioDts : 0);
    root["skip_audio_time"] = static_cast<Json::Int64>(audio ? mAudioDropEnd - mAudioDropStart : 0);
    root["skip_video_time"] = static_cast<Json::Int64>(video ? mVideoDropEnd - mVideoDropStart : 0);
    if (audio && video) {
        // Audio minus video, so a negative value means audio began first.
        root["av_skip_start_diff"] = static_cast<Json::Int64>(mAudioDropStart - mVideoDropStart);
        root["av_skip_end_diff"] = static_cast<Json::Int64>(mAudioDropEnd - mVideoDropEnd);
        root["av_skip_start_pts_diff"] = static_cast<Json::Int64>(mFirstAudioDts - mFirstVideoDts);
        root["av_skip_end_pts_diff"] = static_cast<Json::Int64>(mAudioPtsAtEnd - mVideoPtsAtEnd);
    }
    return utils::compactJsonText(root);
}

void AVBasePlayer::LiveSkipManager::PostEndMsg(AVBasePlayer* player) {
    const std::string text = endReport();
    SK_LOG(AV_LOG_LEVEL_INFO, "%s", text.c_str());
    // The result is ignored; without a handler the report appears only in the log.
    if (player != nullptr) player->postTextMessage(68, text);
}

void AVBasePlayer::LiveSkipManager::Reset() {
    // Everything not saved here returns to its default when the object is replaced, so a new field
    // that must outlive a skip has to be saved and restored as well.
    const int64_t curAudio = mCurDropAudioPts;
    const int64_t curVideo = mCurDropVideoPts;
    const int64_t firstVideo = mFirstVideoDts;
    const int64_t needDrop = mNeedDropDuration;
    const bool flag65800 = formaterFlag65800();
    const bool flag264 = formaterFlag264();
    *this = LiveSkipManager();
    setFormaterFlags(flag65800, flag264);
    mCurDropAudioPts = curAudio;
    mCurDropVideoPts = curVideo;
    mFirstVideoDts = firstVideo;
    mNeedDropDuration = needDrop;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
