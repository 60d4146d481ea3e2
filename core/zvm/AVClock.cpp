/*
 * Computes playback positions in milliseconds from a stored media time plus the system time passed
 * since an anchor. NormalClock and NoBackClock are fed through updateTimestamp and add the time
 * since that update while running; RealClock runs by itself and scales time by the speed. pause
 * acts only on a running clock and resume only on a paused one. The fields are separate atomics,
 * so a method that needs the current position must read it before changing the anchor or state it
 * is computed from.
 */
#include "core/zvm/AVClock.h"

#include <cmath>
#include <cstring>

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVClock.cpp";
constexpr auto kRelaxed = std::memory_order_relaxed;

constexpr int kOptionSpeedWorkaround = 42853;
constexpr int64_t kMaxNormalFrameDuration = 100;
constexpr int64_t kClampedFrameDuration = 60;

// Uses "this" as the logged object, so it works only inside non-static member functions.
#define CLOCK_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// value * speed in single precision, truncated toward zero.
int64_t scaled(int64_t value, float speed) {
    // For example, 33 at speed 1.5 is 49.5 and gives 49.
    return static_cast<int64_t>(static_cast<float>(value) * speed);
}

} // namespace

// ---- AVClock ----

AVClock::AVClock() : mTimeSource(&utils::AVTime::getSystemTimeV1) {}

AVClock::~AVClock() = default;

void AVClock::setTimeSource(TimeSource source) {
    // Null falls back to the system clock, so now() has a function to call at all times.
    mTimeSource.store(source != nullptr ? source : &utils::AVTime::getSystemTimeV1, kRelaxed);
}

int64_t AVClock::now() const { return mTimeSource.load(kRelaxed)(); }

void AVClock::setSpeed(float speed) { mSpeed.store(speed, kRelaxed); }

// With a pending target of 5000, a timestamp of 4980 leaves it pending and 5000 clears it to -1,
// the value for none.
void AVClock::updateTimestamp(long long ts) {
    int64_t target = mPendingSeekTarget.load(std::memory_order_acquire);
    // Only the target seen here is cleared: a newer one set meanwhile stays.
    if (target != -1 && target <= ts) mPendingSeekTarget.compare_exchange_strong(target, -1);
}

long long AVClock::getPts() { return mPts.load(kRelaxed); }

void AVClock::start() { mState.store(kRunning, kRelaxed); }
void AVClock::pause() { mState.store(kPaused, kRelaxed); }
void AVClock::resume() { mState.store(kRunning, kRelaxed); }
void AVClock::stop() { mState.store(kStopped, kRelaxed); }

void AVClock::eof() {}

void AVClock::setIntOption(int, int) {}

// Returns the value just given, not the target it replaced. A value with all bits set converts to
// -1 and so clears the target.
long long AVClock::setInt64Value(int key, unsigned long long value) {
    if (key != kKeyPendingSeek) return -1;
    mPendingSeekTarget.exchange(static_cast<int64_t>(value), std::memory_order_acq_rel);
    return static_cast<long long>(value);
}

long long AVClock::getInt64Value(int key, long long defaultValue) {
    if (key != kKeyPendingSeek) return defaultValue;
    return mPendingSeekTarget.load(std::memory_order_acquire);
}

// ---- NormalClock ----

NormalClock::NormalClock(bool resumeSetsUpdateTime, bool resumeClearsEof, bool seekWithoutTimestamp)
    : mResumeSetsUpdateTime(resumeSetsUpdateTime),
      mResumeClearsEof(resumeClearsEof ? 1 : 0),
      mSeekWithoutTimestamp(seekWithoutTimestamp) {}

NormalClock::~NormalClock() = default;

// An mUpdateTime of 0 means the position is frozen at mPts. With mPts 1000 set at system time
// 5000, a running clock reads 1040 at 5040.
int64_t NormalClock::interpolated() const {
    const int64_t pts = mPts.load(kRelaxed);
    const int64_t updated = mUpdateTime.load(kRelaxed);
    if (updated > 0 && mState.load(kRelaxed) == kRunning) return pts + (now() - updated);
    return pts;
}

long long NormalClock::getTimestamp() const {
    // After eof the position no longer comes from mPts: it is mPlayDuration, the end position,
    // plus the time since mResumeTime. An end at 5000 reads 5200 after 200 ms of running.
    if (mEof.load(kRelaxed)) {
        const int64_t played = mPlayDuration.load(kRelaxed);
        const int64_t resumed = mResumeTime.load(kRelaxed);
        if (resumed > 0 && mState.load(kRelaxed) == kRunning) return played + (now() - resumed);
        return played;
    }
    return interpolated();
}

long long NormalClock::getPlayDuration() const {
    return mState.load(kRelaxed) == kStopped ? mPlayDuration.load(kRelaxed) : getTimestamp();
}

long long NormalClock::getDefaultFrameDuration() const { return mDefaultFrameDuration.load(kRelaxed); }

void NormalClock::updateTimestamp(long long ts) {
    mPts.store(ts, kRelaxed);
    // While not running only the position is stored; the time spent paused must not be counted as
    // playback later.
    if (mState.load(kRelaxed) == kRunning) mUpdateTime.store(now(), kRelaxed);
    mHasTimestamp.store(true, kRelaxed);
    AVClock::updateTimestamp(ts);
}

// A negative duration selects the default frame duration, which setFrameRate relies on to make its
// new default current.
void NormalClock::updateDuration(long long duration) {
    mDuration.store(duration < 0 ? mDefaultFrameDuration.load(kRelaxed) : duration, kRelaxed);
}

void NormalClock::setFrameRate(int num, int den) {
    if (num == 0 || den == 0) return;
    int64_t d = static_cast<int64_t>(den) * 1000 / num;
    // 25/1 gives 40 ms and 10/1 gives 100 ms, both kept; 5/1 gives 200 ms and is replaced by 60.
    if (d > kMaxNormalFrameDuration) d = kClampedFrameDuration;
    mDefaultFrameDuration.store(d, kRelaxed);
    updateDuration(-1);
}

long long NormalClock::getUpdateTime() const { return mUpdateTime.load(kRelaxed); }

long long NormalClock::getDuration() const { return mDuration.load(kRelaxed); }

void NormalClock::start() {
    // A second start while running must not reset the position to 0.
    if (mState.load(kRelaxed) == kRunning) return;
    mPts.store(0, kRelaxed);
    mPlayDuration.store(0, kRelaxed);
    mEof.store(false, kRelaxed);
    mHasTimestamp.store(false, kRelaxed);
    AVClock::start();
}

void NormalClock::pause() {
    if (mState.load(kRelaxed) != kRunning) return;
    // Drops the interpolated part: a clock at mPts 1000 that had run on to 1040 reads 1000 once
    // paused.
    mUpdateTime.store(0, kRelaxed);
    AVClock::pause();
    const int64_t t = now();
    const int64_t resumed = mResumeTime.load(kRelaxed);
    if (resumed > 0) {
        // Banks the time run since mResumeTime, so that a clock paused after eof keeps its
        // position: 5000 plus 200 ms is held as 5200. The anchor is then zeroed so the same span
        // is not added twice.
        mPlayDuration.fetch_add(t - resumed, kRelaxed);
        mResumeTime.store(0, kRelaxed);
    }
    CLOCK_LOG(AV_LOG_LEVEL_INFO, "aclock test: clock pause: %ld", static_cast<long>(t));
}

void NormalClock::resume() {
    if (mState.load(kRelaxed) != kPaused) return;
    const int64_t t = now();
    // With the flag set, the position runs on from mPts at once; otherwise it stays frozen until
    // the next updateTimestamp sets the anchor.
    mUpdateTime.store(mResumeSetsUpdateTime ? t : 0, kRelaxed);
    // Clearing the flag makes getTimestamp return to mPts; if it stays set, time continues from
    // the banked end position.
    if (mResumeClearsEof == 1) mEof.store(false, kRelaxed);
    mResumeTime.store(t, kRelaxed);
    AVClock::resume();
    CLOCK_LOG(AV_LOG_LEVEL_INFO, "aclock test: resume, update time: %ld", static_cast<long>(getTimestamp()));
}

void NormalClock::stop() {
    AVClock::stop();
    int64_t played = mPts.load(kRelaxed);
    mUpdateTime.store(0, kRelaxed);
    const int64_t resumed = mResumeTime.load(kRelaxed);
    if (resumed > 0) played += now() - resumed;
    mPlayDuration.store(played, kRelaxed);
}

void NormalClock::seek(long long pts) {
    mPts.store(pts, kRelaxed);
    mEof.store(false, kRelaxed);
    // The position holds at the target until the next updateTimestamp restarts interpolation.
    mUpdateTime.store(0, kRelaxed);
    if (!mSeekWithoutTimestamp) mHasTimestamp.store(true, kRelaxed);
}

void NormalClock::eof() {
    // Read first, because clearing mUpdateTime below would lose the time run since the last
    // update.
    const int64_t position = interpolated();
    mEof.store(true, kRelaxed);
    mPlayDuration.store(position, kRelaxed);
    mResumeTime.store(now(), kRelaxed);
    mUpdateTime.store(0, kRelaxed);
}

void NormalClock::setIntOption(int key, int value) {
    if (key == kOptionSpeedWorkaround) mSpeedWorkaround.store(value > 0, kRelaxed);
}

// ---- NoBackClock ----

NoBackClock::NoBackClock(bool resumeSetsUpdateTime, bool resumeClearsEof, bool seekWithoutTimestamp)
    : NormalClock(resumeSetsUpdateTime, resumeClearsEof, seekWithoutTimestamp) {}

NoBackClock::~NoBackClock() = default;

// Unlike the normal clock, eof does not switch to another base: the position stays mPts plus the
// time since the last update.
long long NoBackClock::getTimestamp() const {
    const int64_t pts = mPts.load(kRelaxed);
    const int64_t updated = mUpdateTime.load(kRelaxed);
    if (updated > 0 && (mEof.load(kRelaxed) || mState.load(kRelaxed) == kRunning)) return pts + (now() - updated);
    return pts;
}

long long NoBackClock::getPlayDuration() const { return getTimestamp(); }

void NoBackClock::pause() {
    if (mState.load(kRelaxed) != kRunning) return;
    // The current position must be stored before NormalClock::pause clears mUpdateTime. A clock at
    // mPts 1000, updated 40 ms ago, is thus frozen at 1040 and not set back to 1000.
    mPts.store(getTimestamp(), kRelaxed);
    NormalClock::pause();
}

void NoBackClock::resume() {
    if (mState.load(kRelaxed) != kPaused) return;
    const int64_t t = now();
    mUpdateTime.store(mResumeSetsUpdateTime ? t : 0, kRelaxed);
    if (mResumeClearsEof == 1) mEof.store(false, kRelaxed);
    mResumeTime.store(t, kRelaxed);
    AVClock::resume();
    CLOCK_LOG(AV_LOG_LEVEL_WARN, "aclock test: resume, update time: %ld", static_cast<long>(getTimestamp()));
}

void NoBackClock::stop() {
    // Taken while the state is still running, since a stopped clock without eof reads plain mPts.
    mPlayDuration.store(getTimestamp(), kRelaxed);
    AVClock::stop();
}

void NoBackClock::eof() { mEof.store(true, kRelaxed); }

void NoBackClock::setIntOption(int, int) {}

// ---- RealClock ----

RealClock::RealClock(int scaleElapsedOnly) : mScaleElapsedOnly(scaleElapsedOnly) {
    mDuration.store(1000, kRelaxed);
    // This clock needs no outside time, so it reports having one from construction on.
    mHasTimestamp.store(true, kRelaxed);
}

RealClock::~RealClock() = default;

long long RealClock::getTimestamp() const {
    const float speed = mSpeed.load(kRelaxed);
    const int64_t pts = mPts.load(kRelaxed);
    switch (mState.load(kRelaxed)) {
    case kRunning: {
        const int64_t elapsed = now() - mResumeTime.load(kRelaxed);
        // With mPts 1000, 500 ms elapsed and speed 2, elapsed-only mode gives 1000 + 1000 = 2000,
        // and whole-time mode gives 1500 * 2 = 3000.
        return mScaleElapsedOnly ? pts + scaled(elapsed, speed) : scaled(pts + elapsed, speed);
    }
    case kPaused:
        return mScaleElapsedOnly ? pts : scaled(pts, speed);
    default:
        return 0;
    }
}

void RealClock::setSpeed(float speed) {
    // Written as a negated comparison so that NaN is rejected along with zero and negative speeds.
    // A change from 1.0 to 1.005 is too small and is ignored.
    if (!(speed > 0.0f) || std::fabs(speed - mSpeed.load(kRelaxed)) <= 0.01f) return;
    // The position must be taken at the old speed, before mPts, the anchor or mSpeed change. In
    // whole-time mode, 3000 at a new speed of 1.5 stores 2000, which reads back as 3000.
    const int64_t current = getTimestamp();
    if (mScaleElapsedOnly) {
        updateTimestamp(current);
    } else {
        // mPts holds unscaled time here: keep mPts * speed at the current position.
        mPts.store(static_cast<int64_t>(std::llround(static_cast<double>(current) / speed)), kRelaxed);
    }
    // mPts now includes the time up to here, so the anchor must move too, or that span would be
    // counted twice.
    mResumeTime.store(now(), kRelaxed);
    mSpeed.store(speed, kRelaxed);
}

long long RealClock::getPlayDuration() const {
    return mState.load(kRelaxed) == kStopped ? mPlayDuration.load(kRelaxed) : getTimestamp();
}

long long RealClock::getDefaultFrameDuration() const { return mDuration.load(kRelaxed); }

// In the whole-time mode the stored time is unscaled, so a position given in
// media time is divided by the speed; otherwise a seek or update at a speed
// other than 1 would read back multiplied by it.
void RealClock::updateTimestamp(long long ts) {
    if (mScaleElapsedOnly) {
        mPts.store(ts, kRelaxed);
    } else {
        mPts.store(static_cast<int64_t>(std::llround(static_cast<double>(ts) / mSpeed.load(kRelaxed))), kRelaxed);
    }
    AVClock::updateTimestamp(ts);
}

void RealClock::updateDuration(long long duration) { mDuration.store(duration, kRelaxed); }

void RealClock::setFrameRate(int num, int den) {
    if (num == 0 || den == 0) return;
    mDuration.store(static_cast<int64_t>(den) * 1000 / num, kRelaxed);
}

long long RealClock::getUpdateTime() const { return now(); }

// Frame time scales with the speed as well: 40 ms at speed 1.5 is reported as 60.
long long RealClock::getDuration() const { return scaled(mDuration.load(kRelaxed), mSpeed.load(kRelaxed)); }

long long RealClock::getPts() { return getTimestamp(); }

void RealClock::start() {
    switch (mState.load(kRelaxed)) {
    case kRunning:
        return;
    case kPaused:
        // Starting a paused clock continues from its position; only a stopped one begins again at
        // 0.
        resume();
        return;
    default:
        mPts.store(0, kRelaxed);
        mResumeTime.store(now(), kRelaxed);
        AVClock::start();
    }
}

void RealClock::pause() {
    if (mState.load(kRelaxed) != kRunning) return;
    const int64_t elapsed = now() - mResumeTime.load(kRelaxed);
    const int64_t pts = mPts.load(kRelaxed);
    // Folds the elapsed time into mPts, because a paused clock ignores the anchor. Whole-time mode
    // stores it unscaled, as getTimestamp applies the speed on each read.
    mPts.store(mScaleElapsedOnly ? pts + scaled(elapsed, mSpeed.load(kRelaxed)) : pts + elapsed, kRelaxed);
    AVClock::pause();
}

void RealClock::resume() {
    if (mState.load(kRelaxed) != kPaused) return;
    // Moving the anchor to now leaves the paused span out of the elapsed time.
    mResumeTime.store(now(), kRelaxed);
    AVClock::resume();
}

void RealClock::stop() {
    // Must come before the state change: a stopped clock reads 0, and getPlayDuration then answers
    // from this stored value.
    mPlayDuration.store(getTimestamp(), kRelaxed);
    AVClock::stop();
}

void RealClock::seek(long long pts) {
    if (mScaleElapsedOnly) {
        mPts.store(pts, kRelaxed);
    } else {
        mPts.store(static_cast<int64_t>(std::llround(static_cast<double>(pts) / mSpeed.load(kRelaxed))), kRelaxed);
    }
    // Restarting the anchor makes a running clock read the target right after the seek, without
    // the time elapsed before it.
    mResumeTime.store(now(), kRelaxed);
}

void RealClock::eof() {}

// ---- CamRotationBuffer ----

CamRotationBuffer::CamRotationBuffer(float first, float second)
    : AVBuffer(kBufferCameraRotation), mFirst(first), mSecond(second) {}

CamRotationBuffer::~CamRotationBuffer() = default;

int CamRotationBuffer::getValue(int key, void* out, unsigned long size) const {
    const int k = valueKey(key);
    // Other keys go to the base with the caller's original key, not the converted one.
    if (k != 208 && k != 209) return AVBuffer::getValue(key, out, size);
    if (out == nullptr || size < sizeof(float)) return -1;
    const float v = k == 208 ? mFirst : mSecond;
    // Copied bytewise, so out needs no float alignment; exactly four bytes are written even when
    // size is larger.
    std::memcpy(out, &v, sizeof(v));
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
