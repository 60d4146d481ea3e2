/*
 * Takes decoded frames from the upstream pad, times them against the main clock and hands them to
 * the render of the current window. The loop in process() runs playing(), which pulls a buffer,
 * lets beforeProcessing store and time it, and passes it to dataProcessing for the render. Callers
 * on other threads change the window, stop or close by setting atomic flags and waking the loop's
 * sleep. The held frame and its pixel buffer belong to the frame mutex, the render's opening and
 * closing to the device mutex. A device is opened from the loop, through updateDevice, once a
 * parameter or window has arrived.
 */
#include "player/video/VideoOutlet.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVFactory.h"
#include "core/zvm/AVFrameBuffer.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/TraitObject.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVStreamPad.h"
#include "player/video/PixelBufferUtils.h"
#include "player/video/ShellWindow.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace cv = zvplatform::corevideo;
using ondrix::zvplayer::AVWindow;
using ffmpeg::FFDeinterlanceFilter;

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "VideoOutlet.cpp";
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr int kScopeLevel = 0x28f0000;

#define VO_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
#define VO_SCOPE(name, ...)                                                                                   \
    utils::ScopeTrackLog name(3, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__, \
                              __LINE__, __VA_ARGS__)

// Buffer keys.
constexpr int kKeyCode = 98;
constexpr int kKeySerial = 96;
constexpr int kKeyPts = 67;
constexpr int kKeyPixelBuffer = 221;
constexpr int kKeyFirstFrame = 452;
constexpr int kKeyLateMark = 827;
constexpr int kKeyMessageId = 100;
constexpr int kKeyMessageArg = 104;
constexpr int kKeyBackgroundAction = 389;
constexpr int kKeyHardware = 234;
constexpr int kKeyInterlaced = 25270;
constexpr int kKeyFrameRate = 39;
constexpr int kKeyTimeBase = 41;
constexpr int kKeyPixelAspect = 241;
constexpr int kKeyFrameRecord = 506;
constexpr int kObjTraits = 181;
constexpr int kObjCapturer = 1;
constexpr int kMsgVsync = 45;
// Options.
constexpr int kOptDeinterlace = 25270;
constexpr int kOptVsync = 25185;
constexpr int kOptVsyncRate = 787;
// Objects.
constexpr int kObjMainClock = 93;
constexpr int kObjVideoClock = 95;
constexpr int kObjWindow = 212;
constexpr int kObjFactory = 224;
// Configuration.
constexpr int kCfgOptimizeInteraction = 49059;
constexpr int kCfgSubmoduleInteraction = 49060;
constexpr int kCfgRecordStalls = 42064;
constexpr int kCfgDisableKeep = 49030;
constexpr int kCfgThreadOptions = 49006;
constexpr int kCfgNoJoin = 49029;
constexpr int kCfgWaitSlice = 42155;
constexpr int kCfgKeepFirstMark = 42034;
constexpr int kCfgNoWaitBeforeFirst = 42035;
constexpr int kCfgPreRender = 42095;
constexpr int kCfgDispatch = 42027;
constexpr int kCfgRenderCost = 42130;
constexpr int kCfgSecondFrame = 42864;
constexpr int kCfgAlreadyStart = 49001;
constexpr int kCfgNoStopWait = 49020;
constexpr int kCfgWindowWait = 42001;
constexpr int kCfgSizeTest = 42882;
constexpr int kCfgInitEffect = 42855;
// Messages.
constexpr int kMsgRenderStart = 7;
constexpr int kMsgOpenDeviceFail = 13;
constexpr int kMsgSizeChange = 10;
constexpr int kMsgReady = 32;
constexpr int kMsgOutSyncStart = 41;
constexpr int kMsgOutSyncEnd = 42;
constexpr int kMsgPrecisePause = 43;
constexpr int kMsgFirstAVSync = 48;
constexpr int kMsgIsError = 18;
constexpr int kMsgRenderSwitch = 50;

constexpr int64_t kNoPts = INT64_MIN;

int64_t absDiff(int64_t v) { return v < 0 ? -v : v; }

// No window at all, or the host's empty one (no view, user data or
// callback): nothing to show pictures in yet, which is no failure.
bool windowless(const AVWindow* w) {
    // A window of another kind yields no sink and therefore never counts as empty; openDevice and
    // dataProcessing use this to tell waiting for a window from a real failure.
    const FrameOutputSink* sink = frameOutputSinkOf(w);
    return !w || (sink && !sink->view && !sink->userData && !sink->callback);
}

} // namespace

// Before C++17 a constexpr static array that is indexed at run time, as in droping, needs this
// definition outside its class.
constexpr int VideoOutlet::kDropTable[11];

// ---- construction ----

VideoOutlet::VideoOutlet(int index, AVSource* upstream, const yqbkit::RefPtr<AVOptionStore>& panel,
                         AVStreamResponder* target)
    : AVOutlet(kSourceId, 6, index, upstream, panel), mInfo(new VideoOutletInfo()) {
    mJoinOnClose = true;
    mRenderedEstimator.reset(new utils::AVEstimater<int>(1000, 120));
    mDiffEstimator.reset(new utils::AVEstimater<int>(1000, 600));
    mStallCounters[0].reset(new utils::AVStallCounter(200));
    mStallCounters[1].reset(new utils::AVStallCounter(300));
    mStallCounters[2].reset(new utils::AVStallCounter(400));
    mStallCounters[3].reset(new utils::AVStallCounter(500));
    mEnableOptimizeInteraction = configInt(kCfgOptimizeInteraction, 0) == 2 ? 1 : 0;
    mSubmoduleInterctOptimization = configInt(kCfgSubmoduleInteraction, 0) == 2 ? 1 : 0;
    loadStaticPads();
    if (target != nullptr) linkTargetResponder(target);
    initCommonOptions();
    // Publishes this outlet's clock in the shared store as the video clock. The destructor
    // withdraws it again, provided the entry is still this clock.
    if (mPanel && mClock) mPanel->setRefDyn(kObjVideoClock, yqbkit::RefDyn<AVClock>(mClock.get()));

    mFramesDrop = option(25039, 2);
    mMaxAVDiff = option(25107, 10000);
    mCorrectAnyDiff = option(25108, 0);
    mExtraLateFor827 = option(25049, 0);
    mShowAll = option(25239, 0);
    mOutSyncThreshold = option(25199, 200);
    mUseMainPts = option(25057, 0);
    mNewOutlet = option(924, 0);
    mRenderSwitching = option(1101, 0);
    mSwitchFailLimit = option(1102, 8);
    mRecordStalls = configInt(kCfgRecordStalls, 0);
    mDisableKeep = configInt(kCfgDisableKeep, 0) == 4 ? 1 : 0;
    // Without the kept loop a stop ends process() instead of idling it, and close no longer joins
    // the thread.
    if (mDisableKeep) mJoinOnClose = false;
    mNotifyFirstAVSync = option(25298, 0);
    mThread2NoJoin = ((configInt(kCfgThreadOptions, 0) & 4) != 0 || configInt(kCfgNoJoin, 0) == 4) ? 1 : 0;
    const int slice = configInt(kCfgWaitSlice, -1);
    // An unset, zero or negative setting falls back to slices of 10 ms, so the waiting loop in
    // videoRefresh always sleeps for a positive time.
    mWaitSlice = slice > 0 ? slice : 10;
    mKeepFirstMark = configInt(kCfgKeepFirstMark, 0);
    mNoWaitBeforeFirst = configInt(kCfgNoWaitBeforeFirst, 0);
    mPreRender = configInt(kCfgPreRender, 0);
    mTapChanged.store(true, kRelaxed); // the frame tap is fetched with the first frame
    VO_LOG(AV_LOG_LEVEL_INFO,
           "enable preRender opt :%d, mDisableKeep: %d, faststop: %d, iosNewOutlet:%d, framesDrop:%d, "
           "renderSwitching:%d, SBDLFailedTimesLimited:%d, mDisableKeep:%d, VideoOutlet "
           "mEnableOptimizeInteraction: %d, mSubmoduleInterctOptimization: %d",
           mPreRender, mDisableKeep, mFastStop ? 1 : 0, mNewOutlet, mFramesDrop, mRenderSwitching, mSwitchFailLimit,
           mDisableKeep, mEnableOptimizeInteraction, mSubmoduleInterctOptimization);
}

VideoOutlet::~VideoOutlet() {
    // The vsync source goes first, because its messages lead to handleVsyncComing, which uses the
    // frame and the render that are torn down below.
    if (Light<AVVsync> v = vsyncSource()) {
        v->close();
        v->addSource(nullptr);
    }
    ondrix::zvplayer::VideoFrameCallbackRecord* record = nullptr;
    {
        std::lock_guard<std::mutex> lock(mFrameMutex);
        if (mInfo && mInfo->frame != nullptr) {
            // The lent pixel buffer must be taken off the frame before the frame goes back, or the
            // frame would carry a pointer whose reference is dropped here.
            detachBorrowed(mInfo->frame);
            mInfo->frame->giveBack();
            mInfo->frame = nullptr;
        }
        mCachedFrame = nullptr;
        for (auto& borrow : mBorrows) cv::PixelBufferRelease(borrow.second);
        mBorrows.clear();
        if (mLastPixelBuffer) cv::PixelBufferRelease(mLastPixelBuffer);
        mLastPixelBuffer = nullptr;
        if (mPool) cv::PixelBufferPoolRelease(mPool);
        mPool = nullptr;
        record = mFrameRecord;
        mFrameRecord = nullptr;
        mFrameTap = yqbkit::RefPtr<ondrix::zvplayer::TraitObject>();
    }
    // The record is taken out under the frame mutex but its release function runs after the
    // unlock, so this call into host code does not hold the mutex.
    if (record != nullptr && record->release != nullptr) record->release(record->userData);
    if (Light<FFDeinterlanceFilter> d = deinterlacer()) removeDeinterlacer(d);
    utils::releaseRenderContextData();
    if (mPanel && mClock) {
        yqbkit::RefDyn<AVClock> held;
        // Another outlet may have put its own clock into the store in the meantime; comparing the
        // pointers keeps that entry alive.
        if (mPanel->getRefDyn(kObjVideoClock, held) == 0 && held.get() == mClock.get()) {
            mPanel->setRefDyn(kObjVideoClock, yqbkit::RefDyn<AVClock>());
        }
    }
    Light<AVRender> render = takeRender();
    if (render) {
        render->close();
        render->addSource(nullptr);
    }
    unlinkPadsOnce();
}

int VideoOutlet::loadStaticPads() {
    yqbkit::RefPtr<AVStreamPad> input = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(this, 0, -1);
    yqbkit::RefPtr<AVStreamPad> output = yqbkit::RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, 0, -1);
    addInputPad(input);
    addOutputPad(output);
    // One input pad serves both as the video source and as the relay for upstream traffic.
    mVideoInputPad = input;
    mUpstreamRelayPad = input;
    mDownstreamRelayPad = output;
    return 0;
}

// ---- small helpers ----

void VideoOutlet::setTimeSource(TimeSource source) { mTimeSource.store(source, kRelaxed); }

void VideoOutlet::setSleepHook(SleepHook hook) { mSleepHook = std::move(hook); }

void VideoOutlet::setVsyncFactory(VsyncFactory factory) { mVsyncFactory = std::move(factory); }

int64_t VideoOutlet::now() const {
    TimeSource source = mTimeSource.load(kRelaxed);
    return source ? source() : utils::AVTime::getSystemTimeV1();
}

// Gives out a copy of the reference, so callers use the render without holding mRenderMutex. The
// slot may change meanwhile; updateBuffer therefore reads it again once it has the device mutex.
Light<AVRender> VideoOutlet::render() const {
    std::lock_guard<std::mutex> lock(mRenderMutex);
    return mRender;
}

// Copying and clearing happen under one lock, so when two threads want to close the render, just
// one of them receives it and the other gets an empty reference.
Light<AVRender> VideoOutlet::takeRender() {
    std::lock_guard<std::mutex> lock(mRenderMutex);
    Light<AVRender> out = mRender;
    mRender.reset();
    return out;
}

void VideoOutlet::putRender(AVRender* render) {
    std::lock_guard<std::mutex> lock(mRenderMutex);
    mRender.reset(render);
}

yqbkit::RefPtr<AVWindow> VideoOutlet::window() const {
    std::lock_guard<std::mutex> lock(mWindowMutex);
    return mWindow;
}

yqbkit::RefPtr<AVClock> VideoOutlet::mainClock() const {
    std::lock_guard<std::mutex> lock(mClockMutex);
    return mMainClock;
}

void VideoOutlet::takeMainClock() {
    yqbkit::RefDyn<AVClock> clock;
    // The lookup is done before the clock mutex is taken, so the mutex is not held across a call
    // into the store. If no clock is found the old one is dropped, and timeFrame then shows frames
    // untimed.
    const int found = mPanel ? mPanel->getRefDyn(kObjMainClock, clock) : getRefDyn(kObjMainClock, clock);
    std::lock_guard<std::mutex> lock(mClockMutex);
    mMainClock = found == 0 ? clock.toRefPtr() : yqbkit::RefPtr<AVClock>();
}

int VideoOutlet::inputInt(int key, int def) const {
    yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad;
    return pad ? pad->queryIntValue(key, def) : def;
}

// Limits a log that could repeat with each frame: it is true for update calls 1, 151, 301 and so
// on.
bool VideoOutlet::thinned() { return mUpdateCalls.load(kRelaxed) % 150 == 1; }

// Codes have a precedence. The listed codes are the ones a new code must not replace: 4004, 4007
// and 4008 stand in every list, so none of these five cases overwrites them, while a read failure
// does replace 4003. Codes without a case, such as kStateNoWindow, overwrite whatever is there.
void VideoOutlet::setStateCode(int code) {
    std::atomic<int32_t>& slot = mOptionValues[951 - 949];
    const int current = slot.load(kRelaxed);
    auto keeps = [current](std::initializer_list<int> codes) {
        for (int c : codes) {
            if (c == current) return true;
        }
        return false;
    };
    switch (code) {
    case kStateRadioDrop:
        if (keeps({4000, 4004, 4007, 4008})) return;
        break;
    case kStateReadFail:
        if (keeps({4001, 4004, 4007, 4008})) return;
        break;
    case kStateAVDrop:
        if (keeps({4003, 4004, 4007, 4008})) return;
        break;
    case kStateBackground:
        if (keeps({4004, 4005, 4007, 4008})) return;
        break;
    case kStateRefused:
        if (keeps({4004, 4006, 4007, 4008})) return;
        break;
    default:
        break;
    }
    slot.store(code, kRelaxed);
}

void VideoOutlet::clearStateCode(int code) {
    int expected = code;
    // Clears the slot just when it still holds this very code, so a step that has recovered does
    // not wipe out a state reported by another.
    mOptionValues[951 - 949].compare_exchange_strong(expected, 0, kRelaxed);
}

void VideoOutlet::sendWindowEvent() {
    yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad;
    if (!pad) return;
    // The player queues the control for this outlet's next read, which gives
    // it back: it cannot live on this stack.
    AVBuffer* control = new AVCtlPack1(kCtlWindowChange, kCtlKeyStreamIndex, 0);
    // A negative result means the control was not taken over, so it is given back here.
    if (pad->sendEvent(control) < 0) control->giveBack();
}

bool VideoOutlet::isRunning() const {
    // In the kept mode mRunning stays true across a stop, so a stopped outlet still counts as
    // running and its loop idles. With mDisableKeep set, the answer follows the started state
    // instead.
    if (mDisableKeep) return getState() == utils::AVState::kStarted;
    return mRunning.load(std::memory_order_acquire);
}

// ---- pixel buffers ----

int VideoOutlet::ownedPixelBuffers() const {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(mFrameMutex));
    return mLastPixelBuffer != nullptr ? 1 : 0;
}

cv::PixelBuffer* VideoOutlet::copyPixelBuffer() {
    // Reading and retaining must happen under one lock; otherwise the loop could release the
    // buffer between the two. The caller owns the returned reference and must release it.
    std::lock_guard<std::mutex> lock(mFrameMutex);
    return mLastPixelBuffer != nullptr ? cv::PixelBufferRetain(mLastPixelBuffer) : nullptr;
}

void VideoOutlet::releaseLastPixelBuffer() {
    if (mLastPixelBuffer) cv::PixelBufferRelease(mLastPixelBuffer);
    mLastPixelBuffer = nullptr;
}

// mBorrows lists the frames that were lent a pooled copy by attachPixelBuffer. A frame that
// arrived with its own pixel buffer is not in the list and keeps its pointer. The frame mutex must
// be held.
void VideoOutlet::detachBorrowed(AVBuffer* frame) {
    if (frame == nullptr) return;
    for (auto it = mBorrows.begin(); it != mBorrows.end(); ++it) {
        if (it->first != frame) continue;
        frame->setPtrValue(kKeyPixelBuffer, 0);
        cv::PixelBufferRelease(it->second);
        mBorrows.erase(it);
        return;
    }
}

// Call with the frame mutex held. A frame that handleVsyncComing is drawing at this moment cannot
// be given back yet; it is marked as orphaned, and that method gives it back when the drawing
// ends. One flag is enough, as at most one frame is busy at a time.
void VideoOutlet::releaseFrame_l(AVBuffer* frame) {
    if (frame == nullptr) return;
    if (frame == mCachedFrame) mCachedFrame = nullptr;
    if (frame == mVsyncBusy) {
        mVsyncOrphan = true;
        return;
    }
    detachBorrowed(frame);
    frame->giveBack();
}

// With the frame mutex held: the frame's pixel buffer becomes the last one;
// a frame for a hand-off render without one gets a pooled copy, and one that
// cannot be converted ends the play with kErrFrameConversion.
void VideoOutlet::attachPixelBuffer(AVBuffer* frame) {
    releaseLastPixelBuffer();
    auto* pb = reinterpret_cast<cv::PixelBuffer*>(frame->getPtrValue(kKeyPixelBuffer));
    if (pb != nullptr) {
        // The extra reference keeps the picture available to copyPixelBuffer after the frame
        // itself has gone back.
        mLastPixelBuffer = cv::PixelBufferRetain(pb);
        return;
    }
    yqbkit::RefPtr<AVWindow> w = window();
    const int type = w ? w->renderType() : -1;
    if (type != 10 && type != 100) return;
    pb = utils::convertAVFrameToCVPixelBufferWithPool(frame, mPool);
    if (pb == nullptr) {
        // The error is posted once for each open, not with each frame that fails.
        if (!mConversionFailed) {
            mConversionFailed = true;
            VO_LOG(AV_LOG_LEVEL_ERROR, "frame of pixel format %d (%dx%d) not converted", frame->getIntValue(34, -1),
                   frame->getIntValue(15, 0), frame->getIntValue(16, 0));
            postMessage(kMsgIsError, kAVMsgTargetWrapper, kErrFrameConversion, 6);
        }
        return;
    }
    // The copy has two holders with a reference each: mLastPixelBuffer, released when the next
    // frame is attached, and the mBorrows entry, released when this frame goes back. The retain in
    // the last line pays for the second.
    mLastPixelBuffer = pb;
    frame->setPtrValue(kKeyPixelBuffer, reinterpret_cast<long>(pb));
    mBorrows.emplace_back(frame, cv::PixelBufferRetain(pb));
}

void VideoOutlet::giveBackRecordFrame() {
    std::lock_guard<std::mutex> lock(mFrameMutex);
    mCachedFrame = nullptr;
    if (mInfo->frame != nullptr) {
        releaseFrame_l(mInfo->frame);
        mInfo->frame = nullptr;
    }
}

void VideoOutlet::storeFrame(AVBuffer* frame) {
    std::lock_guard<std::mutex> lock(mFrameMutex);
    // The order counts. The cached pointer is cleared before the frame behind it may be given
    // back, and the new frame's pixel buffer is attached before processVideo, which hands
    // mLastPixelBuffer to the taps. A frame that is already in the record is not given back.
    mCachedFrame = nullptr;
    if (mInfo->frame != nullptr && mInfo->frame != frame) releaseFrame_l(mInfo->frame);
    mInfo->frame = frame;
    attachPixelBuffer(frame);
    processVideo(frame);
}

// ---- frame taps ----

// With the frame mutex held.
void VideoOutlet::settingVideoWrapper() {
    // The record's address is read again with each frame, so a host can exchange it during play.
    // The old record's release function then runs once, after the new one is in place.
    auto* record = reinterpret_cast<ondrix::zvplayer::VideoFrameCallbackRecord*>(
        mPanel ? mPanel->getPtrValue(kKeyFrameRecord) : sourceGetPtrValueOptimized(kKeyFrameRecord));
    if (record != mFrameRecord) {
        ondrix::zvplayer::VideoFrameCallbackRecord* old = mFrameRecord;
        mFrameRecord = record;
        if (old != nullptr && old->release != nullptr) old->release(old->userData);
    }
    // Testing and clearing in one step means that a change made while the traits are being fetched
    // sets the flag again and is picked up with the next frame.
    if (mTapChanged.exchange(false)) {
        yqbkit::RefDyn<ondrix::zvplayer::TraitContainer> traits;
        const int found = mPanel ? mPanel->getRefDyn(kObjTraits, traits) : getRefDyn(kObjTraits, traits);
        mFrameTap = found == 0 && traits.get() != nullptr
                        ? traits.get()->getTrait(ondrix::zvplayer::VideoFrameTapTrait::kTraitType)
                        : yqbkit::RefPtr<ondrix::zvplayer::TraitObject>();
    }
}

// With the frame mutex held, after the last pixel buffer became the frame's.
void VideoOutlet::processVideo(AVBuffer* frame) {
    settingVideoWrapper();
    ondrix::zvplayer::VideoFrameCallbackRecord* record = mFrameRecord;
    const bool hasRecord = record != nullptr && record->frame != nullptr;
    // Without a listener the method stops here, which saves a conversion that nobody would see.
    if (!hasRecord && !mFrameTap) return;
    if (mLastPixelBuffer == nullptr) mLastPixelBuffer = utils::convertAVFrameToCVPixelBufferWithPool(frame, mPool);
    utils::handleCVPixelBuffer(frame, mLastPixelBuffer, this);
    const auto pts = static_cast<int64_t>(frame->getInt64Value(kKeyPts, static_cast<unsigned long long>(-1)));
    if (mFrameTap) {
        if (auto* tap = dynamic_cast<ondrix::zvplayer::VideoFrameTapTrait*>(mFrameTap.get())) {
            tap->onVideoFrame(mLastPixelBuffer, pts);
        }
    } else {
        // A tap takes precedence over the record. Without one, the early return above has made
        // sure that the record and its frame function exist.
        record->frame(record->userData, mLastPixelBuffer, pts);
    }
}

// ---- values ----

void VideoOutlet::setRadioMode(int mode) {
    // Entering radio mode forgets the last render times, so the gap without pictures is not taken
    // for a stall. Leaving it sets the hurry state to 1, which makes radioHurryDrop discard frames
    // until the video has caught up with the main clock.
    if (mode == 1 && mRadioMode.load(kRelaxed) == 0) {
        mLastRenderTime.store(-1, kRelaxed);
        mLastRenderMono.store(-1, kRelaxed);
        mRadioMode.store(1, kRelaxed);
        return;
    }
    mRadioMode.store(mode, kRelaxed);
    if (mode == 0) mRadioHurry.store(1, kRelaxed);
}

int VideoOutlet::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    case 14:
        // The value is the id of the window being replaced, or a negative number; onWindowChanged
        // explains its use.
        return onWindowChanged(value);
    case 185:
    case 203:
    case 237:
    case 509: {
        Light<AVRender> r = render();
        return r ? r->setIntValue(key, value) : -1;
    }
    case 236:
        return setCapturing(value);
    case 508:
        // Just marks the tap as changed. The loop thread fetches the new one in
        // settingVideoWrapper, so the trait is not touched from the caller's thread.
        mTapChanged.store(true);
        return 0;
    case 360:
        setRadioMode(value);
        return 0;
    case 1023: {
        yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad;
        return pad ? pad->sendIntValue(key, value) : -1;
    }
    case 1187:
    case 1188:
    case 1189:
    case 1190:
    case 1191:
        // Keys 1187 to 1191 map to slots 0 to 4. Key 1192 uses slot 5 and is reduced to 0 or 1.
        mStored[valueKey(key) - 1187].store(value, kRelaxed);
        return 0;
    case 1192:
        mStored[5].store(value != 0 ? 1 : 0, kRelaxed);
        return 0;
    case 25076:
        mRenderStallCheck.store(value, kRelaxed);
        return 0;
    case 25078:
        mStallThreshold.store(value, kRelaxed);
        return 0;
    case 42305:
        mStored42305.store(value, kRelaxed);
        return 0;
    default:
        return AVOutlet::setIntValue(key, value);
    }
}

int VideoOutlet::setInt64Value(int key, unsigned long long value) {
    if (valueKey(key) == 784) {
        mRenderTimeValue.store(static_cast<int64_t>(value), kRelaxed);
        return 0;
    }
    return AVOutlet::setInt64Value(key, value);
}

int VideoOutlet::getIntValue(int key, int defaultValue) const {
    const int k = valueKey(key);
    switch (k) {
    case 15:
    case 16:
    case 34:
    case 35:
    case 70:
    case 71:
    case 72:
    case 73:
    case 175:
    case 176: {
        // Picture properties come from the current stream parameter; before one has arrived the
        // caller's default is returned.
        Strong<RefParameter> p = parameter();
        return p ? p->getIntValue(k, defaultValue) : defaultValue;
    }
    case 126:
        return mRenderKey126.load(kRelaxed);
    case 819:
        return mRenderKey819.load(kRelaxed);
    case 296:
        return mFirstFrameRendered.load(kRelaxed) ? 1 : 0;
    case 316:
        return mInfo->dropped.load(kRelaxed);
    case 321:
        return mDiffExceeded.load(kRelaxed) ? 1 : 0;
    case 360:
        return mRadioMode.load(kRelaxed);
    case 362:
        return mRadioHurry.load(kRelaxed);
    case 390:
        return mReopenOnForeground != 0 ? 1 : 0;
    case 541:
        return mStallCount.load(kRelaxed);
    case 542:
        return mOutSyncDrops.load(kRelaxed);
    case 605:
        return -1;
    case 617:
        return mDiffEstimator->DataAvgSize();
    case 618:
        return mDiffEstimator->DataMax();
    case 964:
        return mVideoLate.load(kRelaxed) ? 1 : 0;
    case 965:
        return mOutSync.load(kRelaxed) ? 1 : 0;
    case 1187:
    case 1188:
    case 1189:
    case 1190:
    case 1191:
    case 1192:
        return mStored[k - 1187].load(kRelaxed);
    case 42305:
        return mStored42305.load(kRelaxed);
    case 25076:
        return mRenderStallCheck.load(kRelaxed);
    default:
        return AVOutlet::getIntValue(key, defaultValue);
    }
}

unsigned long long VideoOutlet::getInt64Value(int key, unsigned long long defaultValue) const {
    // Signed values are passed through the unsigned return type bit for bit, so -1 reads as the
    // largest unsigned number until the caller casts it back.
    auto u = [](int64_t v) { return static_cast<unsigned long long>(v); };
    switch (valueKey(key)) {
    case 315:
        return u(mMinDiff.load(kRelaxed));
    case 432:
        return u(mDeviceStartTime.load(kRelaxed));
    case 433:
        return u(mDeviceOpenedTime2.load(kRelaxed));
    case 436:
    case 469:
        return u(mFirstRenderedTime.load(kRelaxed));
    case 437:
        return u(mLastPts.load(kRelaxed));
    case 781:
        return u(mLastRenderTime.load(kRelaxed));
    case 784:
        return u(mRenderTimeValue.load(kRelaxed));
    case 801:
        return u(mFirstOpenTime.load(kRelaxed));
    case 802:
        return u(mFirstOpenWithWindowTime.load(kRelaxed));
    case 838:
        return u(mStallCounters[0]->getStats());
    case 839:
        return u(mStallCounters[1]->getStats());
    case 840:
        return u(mStallCounters[2]->getStats());
    case 841:
        return u(mStallCounters[3]->getStats());
    case 935:
        return u(mOutSyncMax.load(kRelaxed));
    default:
        return AVOutlet::getInt64Value(key, defaultValue);
    }
}

long VideoOutlet::getPtrValue(int key) const {
    const int k = valueKey(key);
    if (k >= 515 && k <= 519) {
        yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad;
        return pad ? pad->queryPtrValue(key) : 0;
    }
    if (k == 539 || k == 540) {
        // One copy per thread and key: another caller's read never rewrites
        // the text a caller is still reading.
        thread_local std::string outSyncCopy;
        thread_local std::string stallCopy;
        std::string& copy = k == 539 ? outSyncCopy : stallCopy;
        {
            std::lock_guard<std::mutex> lock(mTextMutex);
            copy = k == 539 ? mOutSyncList : mStallRecords;
        }
        // The pointer belongs to the calling thread's copy and stays valid until that thread asks
        // for the same key again. An empty text is reported as 0, not as a pointer to an empty
        // string.
        return copy.empty() ? 0 : reinterpret_cast<long>(copy.c_str());
    }
    return AVOutlet::getPtrValue(key);
}

int VideoOutlet::getStrong(int key, Strong<BaseRef>& out) const {
    if (valueKey(key) == 341) {
        Strong<RefParameter> p = parameter();
        if (!p) {
            out.drop();
            return -1;
        }
        out.reset(static_cast<const Strong<BaseRef>&>(p));
        return 0;
    }
    return AVOutlet::getStrong(key, out);
}

float VideoOutlet::getEstimateFps() {
    // A rate needs two samples, and during a pause the samples would run out of the window, so in
    // both cases the stored rate is returned. Otherwise expired samples are removed first.
    if (paused() || mRenderedEstimator->size() < 2) return mLastRenderRate.load(kRelaxed);
    mRenderedEstimator->checkAndErase_l(now());
    return static_cast<float>(mRenderedEstimator->rate());
}

float VideoOutlet::getOriginalFps() {
    const int num = mRateNum.load(kRelaxed);
    const int den = mRateDen.load(kRelaxed);
    // Without a parameter, outside a run or with a denominator of zero or less there is no rate,
    // and the division below is not reached.
    if (!haveParameter() || !isRunning() || den <= 0) return 0.0f;
    return static_cast<float>(num / den);
}

void VideoOutlet::streamProcessStart() {
    AVCtlPack0 control(kCtlModuleStarted);
    if (yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad) pad->sendEvent(&control);
}

void VideoOutlet::streamProcessEnd() {
    AVCtlPack0 control(kCtlModuleEnded);
    if (yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad) pad->sendEvent(&control);
}

// ---- lifecycle ----

int VideoOutlet::open() {
    mIgnoreStallInvalid = option(25129, 0) == 1 ? 1 : 0;
    mRadioMode.store(inputInt(360, 0), kRelaxed);
    mReopenOnForeground = option(390, 0);
    mDispatchInterval = configInt(kCfgDispatch, 0);
    mMeasureRenderCost = configInt(kCfgRenderCost, 0);
    mEnableSecondFrameRender = configInt(kCfgSecondFrame, 0);
    mFirstRenderedTime.store(0, kRelaxed);
    mLastPts.store(-1, kRelaxed);
    {
        std::lock_guard<std::mutex> lock(mFrameMutex);
        // A new open may report a failed conversion again.
        mConversionFailed = false;
    }
    VO_LOG(AV_LOG_LEVEL_INFO,
           "video outlet cancel wait: %d, fastStop:%d, iosNewOutlet: %d, framesDrop:%d, renderSwitching: %d, "
           "SBDLFailedTimesLimited: %d mEnableSecondFrameRender:%d",
           mCancelWait, mFastStop ? 1 : 0, mNewOutlet, mFramesDrop, mRenderSwitching, mSwitchFailLimit,
           mEnableSecondFrameRender);
    char name[16] = "VOutlet";
    if (handler()) handler()->getIdentityThreadName(name, "VOutlet");
    setName(name);
    return AVOutlet::open();
}

int VideoOutlet::start() {
    if (configInt(kCfgAlreadyStart, 0) == 2 && getState() == utils::AVState::kStarted) {
        VO_LOG(AV_LOG_LEVEL_INFO, "already start");
        return 0;
    }
    // Set before the base class starts, because process() leaves its loop as soon as it finds this
    // false. A failed start takes it back.
    mRunning.store(true, std::memory_order_release);
    mOutSync.store(false, kRelaxed);
    mOutSyncDrops.store(0, kRelaxed);
    {
        std::lock_guard<std::mutex> lock(mTextMutex);
        mStallRecords.clear();
    }
    mStallCount.store(0, kRelaxed);
    const int result = AVOutlet::start();
    if (result != 0) {
        mRunning.store(false, std::memory_order_release);
        return result;
    }
    // A stop stopped them; the stream goes on, so do they.
    if (Light<AVVsync> v = vsyncSource()) {
        if (v->getState() == utils::AVState::kStopped) v->start();
    }
    if (Light<FFDeinterlanceFilter> d = deinterlacer()) {
        if (d->getState() == utils::AVState::kStopped) d->start();
    }
    if (render()) {
        VO_LOG(AV_LOG_LEVEL_INFO, "restart player");
        {
            std::lock_guard<std::mutex> lock(mIdleMutex);
            // The loop sets and clears mIdle under the same mutex. If it is idling, it is told to
            // forget the previous run's counters and first-frame marks, which it does in resetInfo
            // on its own thread.
            if (mIdle) mResetPending.store(true, kRelaxed);
        }
        // The render survived the stop and is not opened anew, so both the start and the opened
        // time are set to the moment of the restart.
        const int64_t t = wallMs();
        mDeviceStartTime.store(t, kRelaxed);
        mDeviceOpenedTime2.store(t, kRelaxed);
        VO_LOG(AV_LOG_LEVEL_INFO, "restart video_device_start_t:%lld,video_device_opened_t:%lld",
               static_cast<long long>(t), static_cast<long long>(t));
    }
    // Ends the sleep of up to 3000 ms that idle() may be in.
    wakeup2();
    return 0;
}

void VideoOutlet::stop() {
    if (getState() == utils::AVState::kStopped) return;
    if (mDisableKeep) mRunning.store(false, std::memory_order_release);
    // The flag makes updateBuffer and the wait in videoRefresh give up early, and the wake-up cuts
    // a running sleep short, so the loop gets round to testStop without waiting out a frame.
    mInterrupt.store(true, std::memory_order_release);
    wakeup2();
    if (Light<AVVsync> v = vsyncSource()) v->stop();
    if (Light<FFDeinterlanceFilter> d = deinterlacer()) d->stop();
    AVOutlet::stop();
    mFirstRenderedTime.store(0, kRelaxed);
    if (Light<AVRender> r = render()) r->handleSignal();
    if (configInt(kCfgNoStopWait, 0) != 2) {
        std::unique_lock<std::mutex> lock(mStopMutex);
        // The request is set under mStopMutex, which testStop also takes, so its answer cannot
        // fall between setting and waiting. The second wake-up covers a loop that fell asleep
        // after the first. If the loop is not running or not prepared, nobody would answer and the
        // wait is left out.
        mStopWaitPending.store(true, std::memory_order_release);
        wakeup2();
        VO_LOG(AV_LOG_LEVEL_INFO, "before stop");
        if (isRunning() && mPrepared.load(std::memory_order_acquire) && !fastSignal()) {
            mStopCond.wait(lock, [this] {
                return !mStopWaitPending.load(std::memory_order_acquire) || !mPrepared.load(std::memory_order_acquire);
            });
        }
        VO_LOG(AV_LOG_LEVEL_INFO, "after stop");
    }
    // Cleared last: from here on a restarted loop may render again.
    mInterrupt.store(false, std::memory_order_release);
}

void VideoOutlet::close() {
    if (getState() == utils::AVState::kClosed) return;
    VO_LOG(AV_LOG_LEVEL_INFO, "start");
    // The loop is told to leave and is woken before the base class closes, so a close that waits
    // for the thread is not held up by a sleep.
    mRunning.store(false, std::memory_order_release);
    mInterrupt.store(true, std::memory_order_release);
    wakeup2();
    AVOutlet::close();
    Light<AVVsync> vsync;
    {
        std::lock_guard<std::mutex> lock(mSideMutex);
        // Moved out under the mutex and closed after it, because vsyncSource() takes the same
        // mutex and would block on any call made during the closing.
        vsync = std::move(mVsync);
    }
    if (vsync) {
        vsync->close();
        vsync->addSource(nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(mWindowMutex);
        mWindow = yqbkit::RefPtr<AVWindow>();
    }
    mDeviceState.store(0, std::memory_order_release);
    unlinkPadsOnce();
    mPrepared.store(false, std::memory_order_release);
    mInterrupt.store(false, std::memory_order_release);
    VO_LOG(AV_LOG_LEVEL_INFO, " close");
}

// ---- the sleeper ----

int VideoOutlet::sleep(long long ms, utils::AVState*) {
    if (ms <= 0) return 0;
    // Remembered for checkThreadDispatch, which adds a short sleep in passes that had none. Sleeps
    // of zero or less do not count.
    mSleptThisPass.store(true, kRelaxed);
    // These requests need the loop at once. They are tested under the sleep mutex just before
    // waiting, so the loop does not go to sleep with one of them already pending.
    auto stays = [this] {
        return isRunning() && !mStopWaitPending.load(kRelaxed) && !mResetPending.load(kRelaxed) &&
               !mWindowChanged.load(kRelaxed);
    };
    if (mSleepHook) {
        mSleepHook(ms);
        return 0;
    }
    std::unique_lock<std::mutex> lock(mSleepMx);
    // A wake-up that came before the sleep is used up here and the method returns at once; without
    // the flag it would be lost. Callers must accept an early return, and the timing loops read
    // their clocks again after each sleep.
    if (mWakePending) {
        mWakePending = false;
        return 0;
    }
    if (stays()) mSleepCv.wait_for(lock, std::chrono::milliseconds(ms));
    mWakePending = false;
    return 0;
}

void VideoOutlet::wakeup2() {
    {
        std::lock_guard<std::mutex> lock(mSleepMx);
        // Set under the mutex so that a sleeper sees it either in its test before waiting or
        // through the notification.
        mWakePending = true;
    }
    mSleepCv.notify_all();
    AVOutlet::wakeup2();
}

// ---- the loop ----

int VideoOutlet::process() {
    if (getState() != utils::AVState::kStarted) {
        testStop();
        return 0;
    }
    // Runs once before the loop and has its counterpart in stopModule after it. Within the loop
    // one pass means playing until something interrupts it and then handling the cause: a pause, a
    // changed window, a request to reopen the device, or a stop. The device is updated here,
    // between frames, on the thread that also renders them.
    prepareModule();
    auto alive = [this] { return mDisableKeep ? getState() == utils::AVState::kStarted : mRunning.load(); };
    while (alive()) {
        const int r = playing();
        if (r == kPause) pausing();
        if (mWindowChanged.load(std::memory_order_acquire) || r == kReopen) updateDevice(true, nullptr);
        testStop();
        // Reached after a stop in the kept mode: the thread and the render stay, and the loop
        // waits for a start or a close.
        if (alive() && getState() != utils::AVState::kStarted) idle();
        // Pairs with start(), which tests mIdle under this mutex. The reset and the end of the
        // idle state happen in one locked step, so a restart finds either a loop that will still
        // reset or one that is no longer idle.
        std::lock_guard<std::mutex> lock(mIdleMutex);
        if (mResetPending.load(kRelaxed)) resetInfo();
        mIdle = false;
    }
    stopModule();
    // Answers a stop that arrived while the loop was ending, since no further pass will do it.
    testStop();
    return 0;
}

void VideoOutlet::testStop() {
    // Must follow the same setting as stop(): with value 2 stop does not wait, so there is nobody
    // to answer. Otherwise clearing the flag and notifying releases the waiting thread.
    if (configInt(kCfgNoStopWait, 0) == 2) return;
    std::lock_guard<std::mutex> lock(mStopMutex);
    if (mStopWaitPending.load(std::memory_order_acquire)) {
        mStopWaitPending.store(false, std::memory_order_release);
        mStopCond.notify_all();
    }
}

void VideoOutlet::idle() {
    VO_LOG(AV_LOG_LEVEL_INFO, "start to sleep.");
    {
        std::lock_guard<std::mutex> lock(mIdleMutex);
        mIdle = true;
    }
    // The limit makes the loop look at its state again after 3 seconds even if no wake-up comes.
    sleep(3000, nullptr);
    VO_LOG(AV_LOG_LEVEL_INFO, "end to sleep.");
}

void VideoOutlet::resetRecord() {
    VideoOutletInfo& info = *mInfo;
    info.dropped.store(0, kRelaxed);
    info.dropLevel = 0;
    info.consecutive = 0;
    info.serial = serial();
    info.prevPts = -1;
    info.reopenTime = 0;
    info.renderStartNotified = false;
    info.readyNotified = false;
    info.clockStartedWithoutWindow = false;
    info.dropDecision = false;
    info.minFrameInterval = 0;
    // This only forgets the pointer. Callers must have run giveBackRecordFrame before, as
    // prepareModule and stopModule do, or the frame would never be returned.
    info.frame = nullptr;
    info.pts = 0;
    info.lastWidth = 0;
    info.lastHeight = 0;
    info.firstAVSyncNotified = false;
}

int VideoOutlet::prepareModule() {
    mRenderRemainder.store(0, kRelaxed);
    mFrameDuration.store(0, kRelaxed);
    mPrepared.store(true, std::memory_order_release);
    mDeviceFailReported.store(false, kRelaxed);
    giveBackRecordFrame();
    resetRecord();
    takeMainClock();
    // Read after resetRecord, which sets the interval to 0.
    mInfo->minFrameInterval = option(253, 0);
    VO_LOG(AV_LOG_LEVEL_INFO, "------------->video outlet prepareModule start.<-----------------");
    mLastRenderTime.store(-1, kRelaxed);
    mLastRenderMono.store(-1, kRelaxed);
    createVsyncHelper();
    return 0;
}

int VideoOutlet::stopModule() {
    VO_LOG(AV_LOG_LEVEL_INFO, "running end");
    giveBackRecordFrame();
    VO_LOG(AV_LOG_LEVEL_INFO, "running start close device");
    closeDevice();
    resetRecord();
    mRenderRemainder.store(0, kRelaxed);
    mFrameDuration.store(0, kRelaxed);
    VO_LOG(AV_LOG_LEVEL_INFO, "-------------->video outlet stopModule end.<----------------");
    return 0;
}

// Used for a restart that keeps the loop. Unlike resetRecord it gives the frame back itself and
// leaves the serial and the minimum frame interval alone. With the first-frame marks cleared, the
// ready and render-start messages are sent again for the new run.
void VideoOutlet::resetInfo() {
    VO_LOG(AV_LOG_LEVEL_INFO, "---------->reset videooutlet info");
    giveBackRecordFrame();
    VideoOutletInfo& info = *mInfo;
    info.prevPts = -1;
    info.consecutive = 0;
    info.dropped.store(0, kRelaxed);
    info.dropLevel = 0;
    info.lastWidth = 0;
    info.lastHeight = 0;
    info.renderStartNotified = false;
    info.readyNotified = false;
    info.clockStartedWithoutWindow = false;
    info.dropDecision = false;
    info.firstAVSyncNotified = false;
    mResetPending.store(false, kRelaxed);
    mFirstFrameRendered.store(false, kRelaxed);
    mDroppedTotal.store(0, kRelaxed);
    mAVSyncStarted.store(false, kRelaxed);
    mFirstStallCheckDone.store(false, kRelaxed);
    mLastRenderTime.store(-1, kRelaxed);
    mLastRenderMono.store(-1, kRelaxed);
    mFirstOpenTime.store(0, kRelaxed);
    mFirstOpenWithWindowTime.store(0, kRelaxed);
}

int VideoOutlet::streamRead(AVBuffer*& out) {
    out = nullptr;
    yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad;
    if (!pad) {
        VO_LOG(AV_LOG_LEVEL_ERROR, "stream error: found no stream pad here!");
        return -1;
    }
    return pad->pull(out, 0);
}

// Handles buffers until something needs the caller. kPause leads process() into pausing(), kReopen
// into updateDevice, and 0 makes it look at its flags again; kExit means the outlet is no longer
// started or the stream has ended.
int VideoOutlet::playing() {
    if (getState() != utils::AVState::kStarted) {
        VO_LOG(AV_LOG_LEVEL_INFO, "return");
        return kExit;
    }
    // A pause without a frame in hand goes on reading, so that there is a picture to show while
    // paused. beforeProcessing returns kPause once it has stored one.
    if (mInfo->frame != nullptr && paused()) {
        VO_LOG(AV_LOG_LEVEL_INFO, "pause");
        return kPause;
    }
    while (getState() == utils::AVState::kStarted) {
        if (mInterrupt.load(std::memory_order_acquire) ||
            (mReopenOnForeground != 0 && mWindowChanged.load(std::memory_order_acquire))) {
            return 0;
        }
        mSleptThisPass.store(false, kRelaxed);
        const int key554 = getIntValue(554, 0);
        AVBuffer* buffer = nullptr;
        // While key 554 is set and the start of rendering has not been reported, the held frame is
        // presented again instead of reading a new one.
        bool pull = mInfo->frame == nullptr || mInfo->renderStartNotified || key554 == 0;
        if (!pull) {
            if (mPreRender != 0 && mPreRenderShown.load(kRelaxed)) {
                pull = true;
            } else {
                std::lock_guard<std::mutex> lock(mFrameMutex);
                buffer = mInfo->frame;
                // Taken out of the record because storeFrame will put it back; a frame left there
                // would have two holders during this pass.
                mInfo->frame = nullptr;
            }
            // In the pre-render mode the repeats are spaced by 10 ms. That sleep is then taken out
            // of the count, so checkThreadDispatch still sees a pass without a sleep.
            if (!pull && mPreRender != 0) {
                sleep(10, nullptr);
                mSleptThisPass.store(false, kRelaxed);
            }
        }
        if (pull) {
            if (streamRead(buffer) != 0 || buffer == nullptr) {
                // A failed read may still have delivered a buffer, which must go back.
                if (buffer != nullptr) buffer->giveBack();
                setStateCode(kStateReadFail);
                // Nothing to read: wait a little instead of spinning.
                sleep(5, nullptr);
                continue;
            }
            clearStateCode(kStateReadFail);
        }
        int r = beforeProcessing(buffer, -1);
        switch (r) {
        case kRender:
            r = dataProcessing(buffer);
            // A result other than 0, such as kReopen, leaves the loop with the frame still held in
            // the record. Result 0 goes on to the pacing below.
            if (r != 0) return r;
            [[fallthrough]]; // paced as a frame that is not rendered
        case kPace:
            if (renderSleeping() == kSkip) continue;
            [[fallthrough]];
        case kSkipNoPace:
            checkThreadDispatch();
            // Publishes how far the main clock is ahead of the video: a frame 30 ms early gives
            // -30. The new outlet writes the same key in videoRefresh.
            if (!mNewOutlet && mPanel) mPanel->setIntValue(259, static_cast<int>(-mRenderRemainder.load(kRelaxed)));
            processPrecisePause();
            continue;
        case kSkip:
            continue;
        case kLeave:
            VO_LOG(AV_LOG_LEVEL_INFO, "exit playing");
            return kExit;
        default:
            return r;
        }
    }
    VO_LOG(AV_LOG_LEVEL_INFO, "exit playing");
    return kExit;
}

void VideoOutlet::pausing() {
    // The serial of the held frame, or -1 without one. When the outlet's serial moves away from
    // it, a seek has taken place and the frame is out of date.
    const int s = mInfo->frame != nullptr ? mInfo->frame->getIntValue(kKeySerial, -1) : -1;
    VO_LOG(AV_LOG_LEVEL_INFO, "start pause playing.info.buffer:%p", static_cast<void*>(mInfo->frame));
    Light<AVRender> held = render();
    if (mDeviceState.load() == 2 && held && !mInterrupt.load() && mInfo->frame != nullptr) {
        // The timer and both timestamps are moved to the held frame, so that after the pause the
        // next frame is timed from this picture and not from the moment before it.
        if (mNewOutlet) {
            const int64_t pts = static_cast<int64_t>(mInfo->frame->getInt64Value(kKeyPts, 0));
            mFrameTimer.store(now(), kRelaxed);
            mInfo->pts = pts;
            mInfo->prevPts = pts;
            if (mClock) mClock->updateTimestamp(pts);
        }
        write(mInfo->frame);
        // A play that begins paused shows its first picture here and not in dataProcessing, so the
        // start is reported here as well.
        if (!mInfo->renderStartNotified) notifyStartRendered();
    }
    const int v = testSize();
    // Each change tested here needs the loop: a stop, an interrupt, another render, a seek, the
    // end of the pause or a view whose size state differs. The wait ends after 400 ms at the
    // latest, which is how a resized view is noticed without a wake-up.
    while (getState() == utils::AVState::kStarted && !mInterrupt.load() && render().get() == held.get() &&
           serial() == s && paused() && testSize() == v) {
        if (mSleepHook) {
            mSleepHook(400);
            continue;
        }
        std::unique_lock<std::mutex> lock(mSleepMx);
        if (!mWakePending) mSleepCv.wait_for(lock, std::chrono::milliseconds(400));
        mWakePending = false;
    }
    if (serial() != s) giveBackRecordFrame();
    if (mRecordStalls) {
        // The time spent paused must not be measured as a render stall.
        mLastRenderTime.store(-1, kRelaxed);
        mLastRenderMono.store(-1, kRelaxed);
    }
    VO_LOG(AV_LOG_LEVEL_INFO, "end pause playing.");
}

int VideoOutlet::checkBuffer(AVBuffer* buffer) {
    // Control 14 carries the new stream's properties, so the deinterlacer is rebuilt from it
    // before the base class handles the buffer.
    if (buffer != nullptr && buffer->bufType() == kBufferControl && buffer->getIntValue(kKeyCode, -1) == 14) {
        settingDeinterlaceFilter(buffer);
    }
    const int r = AVOutlet::checkBuffer(buffer);
    switch (r) {
    case kCheckParameterReplaced:
    case kCheckFirstParameter: {
        maybeNotifyDisplayChange();
        // A render that is still open would make updateDevice take its branch for a mere window
        // change. Closing first makes the kReopen below build a new one for the new parameter.
        if (r == kCheckParameterReplaced) closeDevice();
        Strong<RefParameter> p = parameter();
        if (!p) return kSkip;
        AVIntPair rate{0, 0};
        if (p->getValue(39, &rate, sizeof(rate)) == 0) {
            mRateNum.store(rate.num, kRelaxed);
            mRateDen.store(rate.den, kRelaxed);
        }
        VO_LOG(AV_LOG_LEVEL_INFO, "to open device");
        return kReopen;
    }
    case kCheckConsumed:
        // -1 makes the next frame count as a first one: it is not compared with the pts of the
        // frame before.
        mInfo->prevPts = -1;
        return kSkip;
    case kCheckSeekToZero:
        mInfo->dropLevel = 0;
        mInfo->consecutive = 0;
        return kSkip;
    case kCheckEndOfStream:
        VO_LOG(AV_LOG_LEVEL_INFO, "check buffer break");
        return kLeave;
    default:
        return kSkip;
    }
}

int VideoOutlet::beforeProcessing(AVBuffer*& buffer, int) {
    if (buffer == nullptr) return kSkip;
    if (buffer->bufType() != kBufferVideo) return checkBuffer(buffer);
    AVBuffer* frame = buffer;
    VideoOutletInfo& info = *mInfo;
    if (option(936, 0) > 0 && option(25139, 0) > 0 && mFirstFrameRendered.load() && !info.renderStartNotified) {
        notifyStartRendered();
        // Undoes the pause that dataProcessing put on the video clock after showing the first
        // picture under key 554.
        if (option(150, -1) == 1 && inputInt(65800, 0) == 0) {
            if (yqbkit::RefPtr<AVClock> m = mainClock()) m->resume();
            if (mClock) mClock->resume();
        }
    }
    // The filter may replace the buffer, so the local pointer is read again afterwards. The frame
    // is stored before any test below, which lets the frame taps see frames that are then dropped.
    deinterlacingIfNeeded(buffer);
    frame = buffer;
    storeFrame(frame);
    info.dropDecision = false;
    info.serial = frame->getIntValue(kKeySerial, 0);
    // The frame was made before the latest seek and is discarded.
    if (info.serial != serial()) {
        seekDrop();
        return kSkip;
    }
    if (mRadioHurry.load(kRelaxed) > 0 && radioHurryDrop(frame)) return kSkip;
    if (seekInCachePending()) {
        VO_LOG(AV_LOG_LEVEL_INFO, "send seek complete from video");
        // The first frame carrying the current serial proves that the seek has arrived in the
        // video.
        seekComplete();
        mIsSeekInCachePending.store(false, kRelaxed);
    }
    if (paused()) {
        if (mPanel) mPanel->setIntValue(259, 0);
        // The frame is already in the record, so pausing() can draw it.
        return kPause;
    }
    return timeFrame(frame);
}

void VideoOutlet::seekDrop() {
    // The time base starts afresh with the first frame after the seek, and the last render times
    // are dropped so that the seek is not counted as a stall.
    mFrameTimer.store(now(), kRelaxed);
    giveBackRecordFrame();
    if (mInfo->prevPts != 0) mInfo->prevPts = -1;
    if (mOutSync.load()) outSyncEnd(mInfo->pts);
    if (mRecordStalls) {
        mLastRenderTime.store(-1, kRelaxed);
        mLastRenderMono.store(-1, kRelaxed);
    }
}

bool VideoOutlet::radioHurryDrop(AVBuffer* frame) {
    yqbkit::RefPtr<AVClock> m = mainClock();
    if (!m) return false;
    const auto main = static_cast<unsigned long long>(m->getTimestamp());
    const auto pts = frame->getInt64Value(kKeyPts, 0);
    // After radio mode the video lies behind. With the main clock at 5000 a frame of 4000 is
    // dropped; one of 5000 ends the hurry. The state then goes from 1 to -1, and dataProcessing
    // turns -1 into 0 and posts the render-start message. When option 150 is 2 nothing is dropped.
    if (main > pts && option(150, -1) != 2) {
        giveBackRecordFrame();
        setStateCode(kStateRadioDrop);
        return true;
    }
    VO_LOG(AV_LOG_LEVEL_INFO, "set mRadioModeHurryVideo -1");
    mRadioHurry.store(-1, kRelaxed);
    clearStateCode(kStateRadioDrop);
    return false;
}

// Rule 1: pts and duration, then one of the two paths.
int VideoOutlet::timeFrame(AVBuffer* frame) {
    VideoOutletInfo& info = *mInfo;
    int64_t pts = static_cast<int64_t>(frame->getInt64Value(kKeyPts, 0));
    mLastPts.store(pts, kRelaxed);
    info.pts = pts;
    const int64_t clockDuration = mClock ? mClock->getDuration() : 0;
    // A frame without a pts is placed one frame after the previous one: after 1000 with a duration
    // of 40 it gets 1040. If the clock knows no duration either, the frame cannot be placed and is
    // dropped.
    if (pts == kNoPts) {
        if (clockDuration <= 0) {
            giveBackRecordFrame();
            return kSkip;
        }
        pts = info.prevPts + clockDuration;
        info.pts = pts;
        mLastPts.store(pts, kRelaxed);
    }
    const int64_t d = pts - info.prevPts;
    mFrameDuration.store(d, kRelaxed);
    // A gap of 1 to 99 ms is accepted as the frame duration and teaches it to the video clock.
    // Anything else, such as the jump after a seek or a step backwards, keeps the duration the
    // clock already has.
    if (d >= 1 && d <= 99) {
        if (mClock) mClock->updateDuration(d);
    } else {
        mFrameDuration.store(clockDuration, kRelaxed);
    }
    if (!mainClock()) {
        // Nothing to time against: shown as it comes.
        if (mNoMainClockWarnings.fetch_add(1, kRelaxed) % 150 == 0) {
            VO_LOG(AV_LOG_LEVEL_WARN, "no main clock, frames shown untimed");
        }
        info.prevPts = pts;
        if (mClock) mClock->updateTimestamp(pts);
        mFramesProcessed.fetch_add(1, kRelaxed);
        return kRender;
    }
    // The new outlet waits before a frame is rendered, in videoRefresh. The legacy path renders
    // first and waits afterwards, in renderSleeping.
    return mNewOutlet ? clockTimedPath(pts) : legacyPath(pts, d);
}

int VideoOutlet::clockTimedPath(int64_t pts) {
    VideoOutletInfo& info = *mInfo;
    int shown = 1;
    if (info.prevPts == -1) {
        // The first frame after a start or seek is shown at once, and its time becomes the base
        // for the following ones.
        mFrameTimer.store(now(), kRelaxed);
    } else if (mShowAll == 0) {
        shown = videoRefresh(info);
    }
    // Recorded for dropped frames as well, so the next gap is measured from the neighbouring frame
    // and not from the last one shown.
    info.prevPts = pts;
    if (mClock) mClock->updateTimestamp(pts);
    if (shown) {
        mFramesProcessed.fetch_add(1, kRelaxed);
        return kRender;
    }
    VO_LOG(AV_LOG_LEVEL_INFO, "videoRefresh ret:%d, goto", shown);
    return kSkipNoPace;
}

// Waits until the frame is due and decides whether to show it: 1 means show, 0 means drop. Clock
// values are read anew after each slice of sleep, so a change of the main clock during the wait
// takes effect. mFrameTimer holds the time at which the previous frame was due, and the next one
// is due that time plus the wait.
int VideoOutlet::videoRefresh(VideoOutletInfo& info) {
    yqbkit::RefPtr<AVClock> main = mainClock();
    if (!main || !mClock) return 1;
    int64_t d = info.pts - info.prevPts;
    // A gap outside 1 to 10000 ms is not believed and is replaced by the clock's default duration.
    if (d < 1 || d > 10000) d = mClock->getDefaultFrameDuration();
    const int enableDropLimit = option(25035, -1);
    int64_t diff = 0;
    int64_t a = 0;
    for (;;) {
        float speed = 1.0f;
        const float baseSpeed = mSpeed.load(kRelaxed);
        if (mSpeedWorkaround == 1 && baseSpeed > 0.0f) speed = baseSpeed;
        const int64_t delay = static_cast<int64_t>(static_cast<float>(d) / speed);
        if (mUseMainPts != 0 && main->isEof()) return 1;
        // The tolerated difference follows the frame delay within 40 to 100 ms: a delay of 33
        // gives 40, 60 gives 60 and 200 gives 100.
        int64_t threshold = std::min<int64_t>(delay, 100);
        if (threshold < 41) threshold = 40;
        const int64_t v = main->hasTimestamp() ? mClock->getTimestamp() : mClock->getPts();
        a = mUseMainPts != 0 ? main->getPts() : main->getTimestamp();
        // Positive when the video is ahead of the main clock, negative when it is behind.
        diff = static_cast<int64_t>(static_cast<float>(v - a) / speed);
        if (mEnableSecondFrameRender && !mSecondFrameRendered.load()) diff = 0;
        if (absDiff(diff) >= mMaxAVDiff) {
            VO_LOG(AV_LOG_LEVEL_INFO, "av diff %lld (a %lld, v %lld) is larger than %d", static_cast<long long>(diff),
                   static_cast<long long>(a), static_cast<long long>(v), mMaxAVDiff);
            mDiffExceeded.store(true, kRelaxed);
        }
        int64_t wait = delay;
        // A difference at or beyond mMaxAVDiff is not corrected, unless mCorrectAnyDiff is set.
        // Within it, with a delay of 40, a video 50 ms behind waits 0, one 60 ms ahead waits 80
        // and one 150 ms ahead waits 190.
        if (mCorrectAnyDiff != 0 || absDiff(diff) < mMaxAVDiff) {
            if (diff <= -threshold) {
                wait = std::max<int64_t>(0, delay + diff);
            } else if (diff >= threshold) {
                wait = diff < 101 ? 2 * delay : delay + diff;
            }
        }
        // While the main clock has no timestamp the timer is moved to the present on each pass. A
        // frame with a wait above 0 thus never becomes due and is held until the clock starts or
        // reaches its end. With the second-frame setting on, the second frame is let through
        // first.
        if (!main->hasTimestamp() && !main->isEof() && (!mEnableSecondFrameRender || mSecondFrameRendered.load())) {
            mClock->updateTimestamp(mClock->getPts());
            mFrameTimer.store(now(), kRelaxed);
        }
        if (!mAVSyncStarted.load() && main->hasTimestamp() && diff != 0) mAVSyncStarted.store(true, kRelaxed);
        if (diff < mMinDiff.load(kRelaxed)) mMinDiff.store(diff, kRelaxed);

        const int64_t t = now();
        const int64_t due = mFrameTimer.load(kRelaxed) + wait;
        if (t < due) {
            // With option 906 on, a frame from the first second of the play that is more than 100
            // ms early waits 100 ms and is then shown.
            if (option(906, 0) > 0 && due - t >= 101 && info.pts <= 999) {
                sleep(100, nullptr);
                return 1;
            }
            // Sleeping in short slices lets the loop follow a moving main clock and notice a stop,
            // seek or pause soon. After such a change the frame is let through, and the later
            // steps decide about it.
            const int64_t slice = std::min<int64_t>(due - t, mWaitSlice);
            sleep(slice, nullptr);
            if (getState() != utils::AVState::kStarted || serial() != info.serial || paused() ||
                mInterrupt.load(std::memory_order_acquire)) {
                return 1;
            }
            continue;
        }
        // Due.
        const int64_t timer = mFrameTimer.load(kRelaxed);
        // The timer normally advances by the wait and not to the present, so small delays do not
        // add up. With timer 1000 and wait 40, a pass at 1045 sets 1040; a pass at 1200 is over
        // 100 ms late and sets 1200, which gives up catching up.
        mFrameTimer.store(wait > 0 && t - (timer + wait) >= 101 ? t : timer + wait, kRelaxed);
        if (mPanel) mPanel->setIntValue(259, static_cast<int>(main->getTimestamp() - mClock->getPts()));
        const int64_t fd = std::max(mClock->getDuration(), mClock->getDefaultFrameDuration());
        const int opt1067 = option(1067, 0);
        // A frame counts as late when it had nothing left to wait and lies further behind than
        // this. A duration of 40 tolerates 40 ms; with option 1067 at 100 it tolerates 100.
        const int64_t tolerance = opt1067 > 0 ? std::max<int64_t>(fd, opt1067) : std::min<int64_t>(fd, 40);
        if (wait == 0 && t > mFrameTimer.load(kRelaxed) + tolerance) {
            VO_LOG(AV_LOG_LEVEL_INFO,
                   "delay: %lld, diff: %lld, pts: %lld, tart: %lld, timer: %lld, duration: %lld, framesDrop:%d, "
                   "avOutSync:%d, enable_drop_limit:%d",
                   0LL, static_cast<long long>(diff), static_cast<long long>(info.pts), static_cast<long long>(a),
                   static_cast<long long>(mFrameTimer.load(kRelaxed)), static_cast<long long>(fd), mFramesDrop,
                   mOutSync.load() ? 1 : 0, enableDropLimit);
            mVideoLate.store(true, kRelaxed);
            if (!mOutSync.load() && absDiff(diff) > mOutSyncThreshold) outSyncStart(a);
            updateAVOutSyncPtsList(diff);
            const int lateMark = info.frame != nullptr ? info.frame->getIntValue(kKeyLateMark, 0) : 0;
            // Frames carrying the late mark are given mExtraLateFor827 ms more before they may be
            // dropped.
            if (mFramesDrop > 0 && (lateMark == 0 || t > mFrameTimer.load(kRelaxed) + mExtraLateFor827)) {
                if (droping(info, mClock.get(), info.pts, enableDropLimit != 1) == 0) {
                    VO_LOG(AV_LOG_LEVEL_INFO, "drop frame pts: %lld", static_cast<long long>(info.pts));
                    mDroppedTotal.fetch_add(1, kRelaxed);
                    mOutSyncDrops.fetch_add(1, kRelaxed);
                    setStateCode(kStateAVDrop);
                    return 0;
                }
            }
        } else {
            mVideoLate.store(false, kRelaxed);
            if (mOutSync.load()) outSyncEnd(a);
        }
        // Reached by punctual frames and by late ones that droping refused to drop. Restarting the
        // counters here is what lets a series of drops begin again after each shown frame.
        info.dropDecision = false;
        info.dropLevel = 0;
        info.consecutive = 0;
        clearStateCode(kStateAVDrop);
        return 1;
    }
}

// Returns 0 when the frame is to be dropped and -1 when it is to be shown. With minDrop, up to
// mFramesDrop frames in a row are dropped: with 2, two go and the third is shown. Otherwise the
// share depends on the drop level.
int VideoOutlet::droping(VideoOutletInfo& info, AVClock* clock, int64_t pts, bool minDrop) {
    info.dropDecision = true;
    // Nothing is dropped before the first picture has been reported, so a late start still shows
    // something.
    if (!info.renderStartNotified) return -1;
    if (!minDrop) {
        const int n = kDropTable[std::max(0, std::min(10, info.dropLevel))];
        const int64_t k = mFramesProcessed.load(kRelaxed) % n;
        // If the table gives 4, a level up to 4 drops while the count of processed frames is at 4,
        // 8 or 12; a higher level drops while it is at 5, 6 or 7. The level rises when a frame is
        // kept after at least that many drops.
        const bool drop = info.dropLevel <= 4 ? k == 0 : k != 0;
        if (!drop) {
            if (info.consecutive >= n && info.dropLevel <= 9) {
                ++info.dropLevel;
                info.consecutive = 0;
            }
            return -1;
        }
    }
    // A dropped frame still moves the clock on; otherwise the next difference would be measured
    // from a pts already passed.
    if (clock != nullptr) clock->updateTimestamp(pts);
    info.dropped.fetch_add(1, kRelaxed);
    const int c = info.consecutive++;
    if (minDrop && c >= mFramesDrop) return -1;
    yqbkit::RefPtr<AVClock> main = mainClock();
    VO_LOG(AV_LOG_LEVEL_INFO,
           "drop frame.prev pts:%lld,cur pts:%lld,min ts:%d,level:%d,frame:%lld,main time:%lld,mindrop:%s",
           static_cast<long long>(info.prevPts), static_cast<long long>(pts), info.minFrameInterval, info.dropLevel,
           static_cast<long long>(mFramesProcessed.load(kRelaxed)),
           static_cast<long long>(main ? main->getTimestamp() : 0), minDrop ? "true" : "false");
    return 0;
}

int VideoOutlet::legacyPath(int64_t pts, int64_t d) {
    VideoOutletInfo& info = *mInfo;
    yqbkit::RefPtr<AVClock> main = mainClock();
    mFramesProcessed.fetch_add(1, kRelaxed);
    // Thins out streams whose frames come faster than the interval. With an interval of 20 and a
    // gap of 16 the frame is dropped, and since prevPts stays at the last kept frame the next gap
    // is 32 and passes. The result kPace still waits as for a shown frame.
    if (info.prevPts != -1 && d > 0 && d < info.minFrameInterval) {
        if (droping(info, mClock.get(), pts, true) == 0) return kPace;
    }
    info.prevPts = pts;
    const int64_t a = main->getTimestamp();
    const int64_t remainder = pts - a;
    mRenderRemainder.store(remainder, kRelaxed);
    if (remainder < mMinDiff.load(kRelaxed)) mMinDiff.store(remainder, kRelaxed);
    const int opt150 = option(150, -1);
    if (option(906, 0) > 0) {
        if (opt150 == 0 && main->isEof() && droping(info, mClock.get(), pts, false) == 0) return kSkipNoPace;
        // At the start of a play a frame well ahead of the clock waits here, before it is
        // rendered: 150 ms ahead with a duration of 40 sleeps 90 ms.
        if (info.pts <= 1000 && remainder >= 100) sleep(remainder + mFrameDuration.load(kRelaxed) - 100, nullptr);
    }
    const int opt1067 = option(1067, 0);
    if (opt1067 > 0) mFrameDuration.store(std::max<int64_t>(mFrameDuration.load(kRelaxed), opt1067), kRelaxed);
    const int dropLimit = option(25035, -1);
    // Late means that the frame's whole display time has passed. With a duration of 40, 30 ms
    // behind is accepted and 50 ms behind is late.
    if (mFrameDuration.load(kRelaxed) + remainder < 0) {
        VO_LOG(AV_LOG_LEVEL_INFO, "avsync pts:%lld, main pts:%lld, diff:%lld, duration:%lld, enable_drop_limit:%d",
               static_cast<long long>(pts), static_cast<long long>(a), static_cast<long long>(remainder),
               static_cast<long long>(mFrameDuration.load(kRelaxed)), dropLimit);
        if (opt150 == 0) mVideoLate.store(true, kRelaxed);
        if (!mOutSync.load() && absDiff(remainder) > mOutSyncThreshold) outSyncStart(a);
        updateAVOutSyncPtsList(remainder);
        if (opt150 == 0 && droping(info, mClock.get(), pts, dropLimit == 0) == 0) {
            mOutSyncDrops.fetch_add(1, kRelaxed);
            mDroppedTotal.fetch_add(1, kRelaxed);
            setStateCode(kStateAVDrop);
            return kSkipNoPace;
        }
    } else {
        mVideoLate.store(false, kRelaxed);
        if (mOutSync.load()) outSyncEnd(a);
    }
    clearStateCode(kStateAVDrop);
    // With another limit setting the level and the drop count carry over to later frames, since
    // droping raises the level from them.
    if (dropLimit == 0) {
        info.dropDecision = false;
        info.dropLevel = 0;
        info.consecutive = 0;
    }
    // A shown frame sets the video clock here; for a dropped one droping has already done so.
    if (mClock) mClock->updateTimestamp(pts);
    return kRender;
}

// The legacy path's wait after a frame: it sleeps until the main clock reaches the frame's pts.
// kSkip makes playing() present the same frame again in the pre-render mode.
int VideoOutlet::renderSleeping() {
    if (mNewOutlet) return 0;
    VideoOutletInfo& info = *mInfo;
    if (mPreRender != 0 && getIntValue(554, 0) != 0 && !info.renderStartNotified) return kSkip;
    yqbkit::RefPtr<AVClock> main = mainClock();
    if (!main || !mClock) return 0;
    int64_t frameDuration = mFrameDuration.load(kRelaxed);
    int64_t m = main->getTimestamp();
    // A main clock that has not begun is taken as one frame before zero, so even a frame of pts 0
    // is paced by a full duration.
    if (m == 0 && !main->hasTimestamp()) m = -frameDuration;
    int64_t remainder = info.pts - m;
    mRenderRemainder.store(remainder, kRelaxed);
    if (remainder <= 0 || info.dropDecision || option(846, 0) != 0) {
        info.dropDecision = true;
        return 0;
    }
    // The shorter of the two durations bounds a single sleep; if it is 0, the video clock's own is
    // used.
    frameDuration = std::min(mClock->getDuration(), main->getDuration());
    if (frameDuration == 0) frameDuration = mClock->getDuration();
    mFrameDuration.store(frameDuration, kRelaxed);
    int64_t plan = remainder;
    do {
        // A frame 100 ms ahead with a duration of 40 sleeps 40, 40 and 20, comparing with the
        // clock after each part. plan is what is left of the first estimate: if the main clock
        // stands still, the sleeping ends when plan is used up.
        remainder = std::min(remainder, frameDuration);
        sleep(remainder, nullptr);
        plan -= remainder;
        int64_t m2 = main->getTimestamp();
        if (m2 == 0 && !main->hasTimestamp()) {
            m2 = -frameDuration;
            plan = frameDuration;
        }
        remainder = info.pts - m2;
        // Also ends when the clock has gone back, as after a seek, since the remainder then no
        // longer tells anything about this frame.
        if (remainder <= 0 || m > m2 || plan <= 0) break;
        if (remainder > plan) {
            remainder = plan;
        } else {
            plan = remainder;
        }
        m = m2;
    } while (getState() == utils::AVState::kStarted && main->state() == AVClock::kRunning &&
             info.serial == serial() && !mWindowChanged.load() && !mInterrupt.load());
    info.dropDecision = false;
    info.dropLevel = 0;
    info.consecutive = 0;
    return 0;
}

int VideoOutlet::dataProcessing(AVBuffer*& buffer) {
    if (buffer == nullptr || buffer->bufType() != kBufferVideo) return 0;
    VideoOutletInfo& info = *mInfo;
    const int key554 = getIntValue(554, 0);
    const int opt150 = option(150, -1);
    if (mCapturing.load(kRelaxed)) capture(buffer);
    testLoopEnd(buffer);
    AVBuffer* frame = buffer;
    // The first frame is wrapped in a buffer that answers key 452 with 1. The wrapper takes the
    // frame's place in the record and in the caller's pointer.
    if ((!info.renderStartNotified && key554 == 0 && mFirstRenderedTime.load() == 0) ||
        (mKeepFirstMark != 0 && mFirstMarkPending.load())) {
        std::lock_guard<std::mutex> lock(mFrameMutex);
        if (info.frame == frame) {
            AVBuffer* wrapper = new AVBufferExPack1(frame, kKeyFirstFrame, 1);
            // detachBorrowed finds entries by pointer, so they must follow the wrapper, or the
            // lent pixel buffer would stay on the frame when it goes back.
            for (auto& borrow : mBorrows) {
                if (borrow.first == frame) borrow.first = wrapper;
            }
            info.frame = wrapper;
            frame = wrapper;
            buffer = wrapper;
            mFirstMarkPending.store(true, kRelaxed);
        }
    }
    // With vertical sync on, this thread only puts the frame up for drawing; handleVsyncComing
    // renders it. The pointer is cached while the frame is still the record's, so it cannot point
    // to one already given back.
    if (mVsyncMode.load(kRelaxed)) {
        // Shown by the next vertical-sync message.
        std::lock_guard<std::mutex> lock(mFrameMutex);
        if (info.frame == frame) mCachedFrame = frame;
    }
    const int r = mVsyncMode.load(kRelaxed) ? 0 : updateBuffer(frame);
    const int64_t t = now();
    if (mVsyncMode.load(kRelaxed)) {
        // Not rendered here: no refusal and no rendered-frame sample.
    } else if (r != 0) {
        setStateCode(kStateRefused);
        // The exchange makes sure the failure is reported once in a run; prepareModule clears the
        // mark.
        if (mDeviceState.load(std::memory_order_acquire) != 2 && mDeviceOpenFailed.load(kRelaxed) &&
            !mDeviceFailReported.exchange(true)) {
            // Nothing can show this play's pictures (a window set later
            // would have opened the device by now): the player ends it.
            openDeviceFail(kMsgOpenDeviceFail, 0);
        }
        yqbkit::RefPtr<AVWindow> w = window();
        // Under key 554 this applies only after the start of rendering has been reported, so a
        // held first frame is not counted as dropped while it is being repeated.
        if (mDeviceState.load(std::memory_order_acquire) != 2 && windowless(w.get()) &&
            (key554 == 0 || info.renderStartNotified)) {
            // No window to show it in (the host plays only the sound, or
            // gives its window later, which reopens the device): the frame
            // is dropped and paced as a shown one, so the play keeps its
            // pace to the end.
            info.dropped.fetch_add(1, kRelaxed);
            mDroppedTotal.fetch_add(1, kRelaxed);
            yqbkit::RefPtr<AVClock> main = mainClock();
            if (!info.clockStartedWithoutWindow) {
                // As a first shown frame does: the real clock starts.
                info.clockStartedWithoutWindow = true;
                yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad;
                // Done once in a run, since without a picture notifyStartRendered will not start
                // the clock.
                if (main && pad && pad->isLinked() && opt150 == 1) main->start();
            }
            mRenderRemainder.store(info.pts - (main ? main->getTimestamp() : info.pts), kRelaxed);
            return 0;
        }
        bool due;
        // Decides when a refused frame is worth reopening the device. In the pre-render mode it is
        // tried at most once in 1000 ms, as a held frame comes back quickly; otherwise frames of
        // the first second do not trigger it.
        if (mPreRender != 0) {
            due = t - info.reopenTime > 1000 &&
                  (key554 == 0 || info.renderStartNotified || frame->getSize() > 0);
        } else {
            due = info.pts > 1000;
        }
        if (due && w && w->renderType() != 100 && !mSwitchRunning.load()) {
            if (mPreRender != 0) info.reopenTime = t;
            VO_LOG(AV_LOG_LEVEL_INFO, "out open fule to");
            return kReopen;
        }
    } else {
        // The new outlet takes rate samples only after the clocks have begun to run together, so
        // frames shown during the start do not distort the rate.
        if (mAVSyncStarted.load() || !mNewOutlet) {
            mRenderedEstimator->update(t, 1);
            mLastFrameTime.store(t, kRelaxed);
        }
        clearStateCode(kStateRefused);
    }
    yqbkit::RefPtr<AVClock> main = mainClock();
    // Without a main clock the difference is 0, and the frame counts as punctual.
    const int64_t remainder = info.pts - (main ? main->getTimestamp() : info.pts);
    mRenderRemainder.store(remainder, kRelaxed);
    mDiffEstimator->update(t, static_cast<int>(absDiff(remainder)));
    if (mFirstFrameRendered.load() && !mSecondFrameRendered.load() && mEnableSecondFrameRender) {
        VO_LOG(AV_LOG_LEVEL_INFO, "rendered sencond frame");
        mSecondFrameRendered.store(true, kRelaxed);
    }
    if (mAVSyncStarted.load() && !info.firstAVSyncNotified && mNotifyFirstAVSync != 0) notifyFirstAVSyncFrame();
    // Tried again with each frame until the render confirms a picture.
    if (!info.readyNotified) {
        if (mPreRender != 0) mPreRenderShown.store(true, kRelaxed);
        notifyReadyForDisplay();
    }
    if (!info.renderStartNotified) {
        // Under key 554 the first picture is shown but playback does not begin: the video clock is
        // paused and beforeProcessing resumes it later. In the other branch the start is reported
        // at once and the main clock goes on.
        if (key554 != 0 && opt150 == 1) {
            if (inputInt(65800, 0) == 0 && mClock) mClock->pause();
            mFirstFrameRendered.store(true, kRelaxed);
        } else {
            mFirstFrameRendered.store(true, kRelaxed);
            if (key554 == 0) {
                notifyStartRendered();
                if (opt150 == 1 && inputInt(65800, 0) == 0 && main) main->resume();
            }
        }
    }
    if (mRadioHurry.load(kRelaxed) == -1) {
        mRadioHurry.store(0, kRelaxed);
        postMessage(kMsgRenderStart, kAVMsgTargetAll, 0, 0);
    }
    return 0;
}

void VideoOutlet::testLoopEnd(AVBuffer* frame) {
    const int end = option(325, 0);
    if (end == 0) return;
    const int64_t pts = static_cast<int64_t>(frame->getInt64Value(kKeyPts, 0));
    if (pts <= end) return;
    const int loops = option(343, 0);
    const int looped = inputInt(344, 0);
    VO_LOG(AV_LOG_LEVEL_INFO, "loopCount:%d loopedCount:%d", loops, looped);
    // A count below 1 means no limit. With a count of 3 the end is reported after 0, 1 or 2
    // finished loops, but not after 3.
    if (loops < 1 || looped < loops) notifyLoopEnd();
}

void VideoOutlet::checkThreadDispatch() {
    if (mDispatchInterval <= 0 || !mInfo->renderStartNotified) return;
    const int64_t last = mLastFrameTime.load(kRelaxed);
    // Gives other threads a turn. A pass that has not slept sleeps 1 ms, and one that has slept
    // does so too if the last rendered frame came less than the interval after the one noted
    // before.
    if (!mSleptThisPass.load(kRelaxed)) {
        sleep(1, nullptr);
    } else if (last > 0) {
        const int64_t prev = mDispatchTime.load(kRelaxed);
        if (prev > 0 && last - prev < mDispatchInterval) sleep(1, nullptr);
    }
    if (last > 0) mDispatchTime.store(last, kRelaxed);
}

void VideoOutlet::processPrecisePause() {
    const long long position = storeInt64(960, 0);
    if (position <= 0 || !mClock || mInfo->frame == nullptr) return;
    // The pause is asked for one frame early: with position 5000 and a duration of 40 it is posted
    // from pts 4960 on. A position of 0 or less means that none is wanted.
    if (mInfo->pts >= position - mClock->getDuration()) {
        VO_LOG(AV_LOG_LEVEL_INFO, "precise pause, cur pts: %lld, precise pause pts: %lld",
               static_cast<long long>(mInfo->pts), position);
        postMessage(kMsgPrecisePause, kAVMsgTargetAll, 0, 0, nullptr, 1);
    }
}

// ---- out-of-sync episodes and stalls ----

void VideoOutlet::outSyncStart(int64_t pos) {
    VO_LOG(AV_LOG_LEVEL_INFO, "avOutSyncStart pos:%lld", static_cast<long long>(pos));
    // Opens an episode: the drop count, the maximum and the list of differences start from zero
    // and describe this episode until the next one begins. Ending it keeps them readable.
    mOutSync.store(true, kRelaxed);
    postMessage(kMsgOutSyncStart, kAVMsgTargetAll, 51, static_cast<int>(pos));
    mOutSyncDrops.store(0, kRelaxed);
    mOutSyncMax.store(0, kRelaxed);
    std::lock_guard<std::mutex> lock(mTextMutex);
    mOutSyncEntries = 0;
    mOutSyncList.clear();
}

void VideoOutlet::outSyncEnd(int64_t pos) {
    VO_LOG(AV_LOG_LEVEL_INFO, "avOutSyncEnd pos:%lld", static_cast<long long>(pos));
    mOutSync.store(false, kRelaxed);
    postMessage(kMsgOutSyncEnd, kAVMsgTargetAll, 52, static_cast<int>(pos));
}

void VideoOutlet::updateAVOutSyncPtsList(int64_t diff) {
    if (!mOutSync.load()) return;
    {
        std::lock_guard<std::mutex> lock(mTextMutex);
        // The list stops growing at its limit, while the maximum below goes on taking in later
        // differences.
        if (mOutSyncEntries < kMaxOutSyncEntries) {
            mOutSyncList += std::to_string(diff);
            mOutSyncList += ",";
            ++mOutSyncEntries;
        }
    }
    if (absDiff(diff) > mOutSyncMax.load(kRelaxed)) mOutSyncMax.store(absDiff(diff), kRelaxed);
}

void VideoOutlet::handleVideoRenderStall(int interval, int64_t pts) {
    const int count = mStallCount.load(kRelaxed);
    // Stalls beyond the limit are still counted and added to the metrics, but no text is kept. An
    // entry reads pts, interval, -1 and a mark, as in 12000:650:-1:0, where the mark is 1 until
    // the first stall check is done.
    if (count < kMaxStallEntries) {
        std::lock_guard<std::mutex> lock(mTextMutex);
        mStallRecords += std::to_string(pts) + ":" + std::to_string(interval) + ":-1:" +
                         (mFirstStallCheckDone.load() ? "0" : "1") + ",";
    }
    mStallCount.fetch_add(1, kRelaxed);
    if (mMetrics) mMetrics->renderStallTimeMs.fetch_add(interval, kRelaxed);
    VO_LOG(AV_LOG_LEVEL_INFO,
           "handle video render stall: diff = %d, count = %d, threshold = %d, pts_time = %lld, reason:%d, "
           "firstRenderStallCheckDone:%d",
           interval, count + 1, mStallThreshold.load(kRelaxed), static_cast<long long>(pts), -1,
           mFirstStallCheckDone.load() ? 1 : 0);
}

// Runs just before a frame is written and measures the time since the previous one. A last time of
// -1 means there is no base, after a pause, seek or background phase, and then the time is merely
// stored. With a threshold of 500, an interval of 650 is a stall and one of 500 is not.
void VideoOutlet::renderStallRule() {
    if (mRenderStallCheck.load(kRelaxed) == 0 && mRecordStalls == 0) return;
    const int64_t mono = now();
    const int64_t last = mLastRenderMono.load(kRelaxed);
    yqbkit::RefPtr<AVClock> main = mainClock();
    if (last != -1) {
        const int interval = static_cast<int>(mono - last);
        bool stall = interval > mStallThreshold.load(kRelaxed);
        // With this option a gap is forgiven when nothing could be shown anyway, in the background
        // or without a usable view.
        if (stall && mIgnoreStallInvalid && (mBackground.load() || testSize() == 1)) stall = false;
        if (stall) {
            // Recording needs a running main clock for the position. In any other case the stall
            // is sent out as a notification.
            if (mRecordStalls && main && main->hasTimestamp()) {
                handleVideoRenderStall(interval, main->getTimestamp());
            } else {
                VO_LOG(AV_LOG_LEVEL_INFO, "video render stall, interval larger than %d ms",
                       mStallThreshold.load(kRelaxed));
                notifyRenderStall(0, interval);
            }
        }
        if (!mFirstStallCheckDone.load() && main && main->hasTimestamp()) mFirstStallCheckDone.store(true);
    }
    mLastRenderMono.store(mono, kRelaxed);
    mLastRenderTime.store(wallMs(), kRelaxed);
}

// ---- device ----

int VideoOutlet::openDevice() {
    mStallThreshold.store(option(25078, 500), kRelaxed);
    VO_SCOPE(track, "openDevice");
    // Held for the whole opening. setVideoWindow waits on this mutex's condition, and updateBuffer
    // skips its frame when it cannot get the mutex.
    std::unique_lock<std::mutex> lock(mDeviceMutex);
    if (mFirstOpenTime.load() == 0) mFirstOpenTime.store(wallMs());
    int result = -1;
    yqbkit::RefPtr<AVWindow> w = window();
    do {
        if (!w) {
            track.addMessage("null window");
            yqbkit::RefDyn<AVWindow> found;
            yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad;
            // Without a window of its own the outlet asks upstream and keeps what it finds, so
            // later tests of the window see it as well.
            if (pad && pad->queryRefDyn(kObjWindow, found) == 0) w = found.toRefPtr();
            std::lock_guard<std::mutex> wl(mWindowMutex);
            mWindow = w;
        }
        if (!w || !w->isValid()) {
            setStateCode(kStateNoWindow);
            break;
        }
        clearStateCode(kStateNoWindow);
        if (mFirstOpenWithWindowTime.load() == 0) mFirstOpenWithWindowTime.store(wallMs());
        // The old render is closed before a new one is made for the window. Its key 819 is saved,
        // because getIntValue answers from that copy when there is no render to ask.
        if (Light<AVRender> old = takeRender()) {
            track.addMessage("before render is not null");
            old->close();
            mRenderKey819.store(old->getIntValue(819, 0) != 0 ? 1 : 0, kRelaxed);
            old->addSource(nullptr);
        }
        track.addMessage("AVWindow:%p", static_cast<void*>(w.get()));
        result = AVOutlet::openDevice();
        if (result != 0) {
            VO_LOG(AV_LOG_LEVEL_ERROR, "open video device error");
            break;
        }
        yqbkit::RefDyn<AVFactory> factory;
        const int found = mPanel ? mPanel->getRefDyn(kObjFactory, factory) : getRefDyn(kObjFactory, factory);
        Strong<RefParameter> p = parameter();
        const int mediaType = p ? p->getIntValue(144, -1) : -1;
        Light<AVRender> made;
        if (found == 0 && factory.get()) factory.get()->createRender(mediaType, w->renderType(), this, made);
        track.addMessage("AVRender:%p,mediaType:%d,renderType:%d", static_cast<void*>(made.get()), mediaType,
                         w->renderType());
        putRender(made.get());
        if (!made) {
            result = -1;
            break;
        }
        made->addSource(this);
        int r = made->setVideoWindow(w);
        made->setHandler(handler());
        track.addMessage("running:%d,setVideoWindowRet:%d", isRunning() ? 1 : 0, r);
        if (mFirstRenderedTime.load() > 0) made->setNeedNNSRSetInputProperty(true);
        if (r == 0) {
            mBackground.store(false);
            r = made->open();
            mRenderKey819.store(made->getIntValue(819, 0) != 0 ? 1 : 0, kRelaxed);
        } else if (r == -3) {
            mBackground.store(true);
            result = -3;
            break;
        }
        if (r == 0) {
            clearStateCode(kStateOpenFail);
            mDeviceState.store(2, std::memory_order_release);
            mRenderKey126.store(made->getIntValue(126, 0), kRelaxed);
            track.addMessage("open render success");
            result = 0;
        } else if (r == -1) {
            setStateCode(kStateOpenFail);
            made->addSource(nullptr);
            takeRender();
            VO_LOG(AV_LOG_LEVEL_WARN, "open render failed");
            result = -1;
        } else {
            result = r;
        }
    } while (false);
    // Without a window the outlet waits for one: the host may give it later,
    // or play only the sound. A window that cannot be shown on fails for good.
    mDeviceOpenFailed.store(result == -1 && !windowless(w.get()), kRelaxed);
    // Done on every way out of the block above, also after a failure: the change has been dealt
    // with, and the raised count releases a thread waiting in setVideoWindow.
    mWindowChanged.store(false, std::memory_order_release);
    ++mDeviceSignals;
    mDeviceCond.notify_all();
    return result;
}

int VideoOutlet::closeDevice() {
    Light<AVRender> current = render();
    VO_SCOPE(track, "AVRender:%p", static_cast<void*>(current.get()));
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    // The render is taken out of its slot before it is closed, so users that ask for it during the
    // closing get none.
    if (Light<AVRender> r = takeRender()) {
        r->close();
        mRenderKey819.store(r->getIntValue(819, 0) != 0 ? 1 : 0, kRelaxed);
        r->addSource(nullptr);
    }
    mDeviceState.store(3, std::memory_order_release);
    AVOutlet::closeDevice();
    return 0;
}

int VideoOutlet::startDevice() {
    Light<AVRender> r = render();
    return r ? r->start() : -1;
}

int VideoOutlet::updateDevice(bool force, AVBuffer*) {
    // A switch needs a full close and open, as the new render is of another kind. Marking it as
    // done keeps checkIfRenderSwitchingNeeded from asking for a second one.
    if (mSwitchRunning.load() && window()) {
        closeDevice();
        int result = 0;
        if (openDevice() == 0) {
            if (startDevice() != 0) {
                closeDevice();
                VO_LOG(AV_LOG_LEVEL_INFO, "render switch: reopen device failed");
                result = -1;
            } else {
                VO_LOG(AV_LOG_LEVEL_INFO, "render switch: reopen device successed");
            }
        }
        mSwitchRunning.store(false);
        mSwitchedBack.store(true);
        return result;
    }
    if (mDeviceState.load() == 2 && render()) {
        int ret = 0;
        {
            // The device is open, so a changed window is handed to the existing render. The mutex
            // keeps updateBuffer from writing meanwhile. Rendering a null frame afterwards fills
            // the new window without waiting for the next frame.
            std::lock_guard<std::mutex> lock(mDeviceMutex);
            if (mWindowChanged.load()) {
                Light<AVRender> r = render();
                if (r && getState() != utils::AVState::kClosed) {
                    yqbkit::RefPtr<AVWindow> w = window();
                    AVRender::WindowRef bound = w;
                    ret = r->update(bound, false);
                    if (w && force && ret == 0 && getState() != utils::AVState::kStopped) r->render(nullptr);
                }
                mWindowChanged.store(false);
            }
            // Signalled even if nothing had to change, so that setVideoWindow does not wait for
            // its timeout.
            ++mDeviceSignals;
            mDeviceCond.notify_all();
        }
        return ret < 0 ? 2 : 0;
    }
    Light<AVRender> current = render();
    VO_LOG(AV_LOG_LEVEL_INFO, "mDeviceState:%d,mRender:%p", mDeviceState.load(), static_cast<void*>(current.get()));
    if (mDeviceStartTime.load() == 0) {
        mDeviceStartTime.store(wallMs());
        VO_LOG(AV_LOG_LEVEL_INFO, "video_device_start_t:%lld", static_cast<long long>(mDeviceStartTime.load()));
    }
    if (openDevice() != 0) return 0;
    VO_LOG(AV_LOG_LEVEL_INFO, "start test:%d", force ? 1 : 0);
    int result = 0;
    // A render that opens but does not start is closed again, so the next update begins from
    // nothing.
    if (startDevice() != 0) {
        closeDevice();
        result = -1;
    } else if (mDeviceOpenedTime2.load() == 0) {
        mDeviceOpenedTime2.store(wallMs());
        VO_LOG(AV_LOG_LEVEL_INFO, "video_device_opened_t:%lld", static_cast<long long>(mDeviceOpenedTime2.load()));
    }
    VO_LOG(AV_LOG_LEVEL_INFO, "end test:%d", force ? 1 : 0);
    return result;
}

// Compares the view with what the render works with. 1 means there is no usable view, 2 that
// nothing needs to change, and 0 that the size differs and the render must be updated before the
// next frame. pausing() also watches this value for changes.
int VideoOutlet::testSize() {
    yqbkit::RefPtr<AVWindow> w = window();
    if (!w || !w->isValid()) {
        VO_LOG(AV_LOG_LEVEL_INFO, "warring .-------------->view is invalild");
        return 1;
    }
    if (w->renderType() == 100) return 2;
    const int width = w->getViewWidth(false);
    if (width < 0) {
        VO_LOG(AV_LOG_LEVEL_INFO, "warrring.-------------->view size is invalild");
        return 1;
    }
    Light<AVRender> r = render();
    if (!r) {
        VO_LOG(AV_LOG_LEVEL_INFO, "warrring.-------------->render is invalild");
        return 2;
    }
    const int height = w->getViewHeight(false);
    // Keys 19 and 20 of the render are the size it was last set up for.
    if (r->getIntValue(19, 0) == width && r->getIntValue(20, 0) == height) return 2;
    VO_LOG(AV_LOG_LEVEL_INFO, "width:%d.height:%d.", width, height);
    return configInt(kCfgSizeTest, 0) != 0 ? 2 : 0;
}

int VideoOutlet::updateBuffer(AVBuffer* frame) {
    auto dropTimes = [this] {
        mLastRenderTime.store(-1, kRelaxed);
        mLastRenderMono.store(-1, kRelaxed);
    };
    if (mBackground.load()) {
        setStateCode(kStateBackground);
        dropTimes();
        // 0 on purpose: a frame that is not drawn in the background is no refusal and must not
        // lead to reopening the device. Radio mode and a running render switch below are treated
        // alike.
        return 0;
    }
    if (mRadioMode.load(kRelaxed) != 0 || mSwitchRunning.load()) {
        dropTimes();
        return 0;
    }
    clearStateCode(kStateBackground);
    mUpdateCalls.fetch_add(1, kRelaxed);
    Light<AVRender> r = render();
    if (mDeviceState.load() != 2 || !r) {
        if (thinned()) {
            VO_LOG(AV_LOG_LEVEL_WARN, "render null:%d, device state:%d", r ? 1 : 0, mDeviceState.load());
        }
        // -1 makes dataProcessing look into the cause: no window yet, a failed device or one that
        // should be reopened.
        return -1;
    }
    if (mLastRenderTime.load(kRelaxed) != -1 && (mInterrupt.load() || testSize() == 1)) dropTimes();
    if (mInterrupt.load()) return 0;
    int result = -1;
    // The loop does not wait for another thread that is busy with the device; it gives up this
    // frame instead, and the result stays -1 unless an interrupt turns it into 0 below.
    std::unique_lock<std::mutex> lock(mDeviceMutex, std::try_to_lock);
    if (lock.owns_lock()) {
        // Read again, because the render may have been replaced before the mutex was obtained.
        r = render();
        if (!r || mInterrupt.load() || frame == nullptr || frame->getSize() == 0) {
            if (thinned()) {
                VO_LOG(AV_LOG_LEVEL_WARN, "render null:%d, interrupt:%d, size>0:%d", r ? 1 : 0,
                       mInterrupt.load() ? 1 : 0, frame != nullptr && frame->getSize() > 0 ? 1 : 0);
            }
        } else {
            const int st = testSize();
            int ret = 0;
            // The view has another size than the render: the render is adapted first, so this
            // frame is already drawn at the new size.
            if (st == 0 && !mInterrupt.load()) {
                AVRender::WindowRef w = window();
                ret = r->update(w, true);
            }
            if (st == 1 || ret != 0 || mInterrupt.load()) {
                if (thinned()) {
                    VO_LOG(AV_LOG_LEVEL_WARN, "states:%d, interrupt:%d, ret:%d", st, mInterrupt.load() ? 1 : 0, ret);
                }
                result = ret;
            } else {
                if (mOption25106.load(kRelaxed) != 0) {
                    for (auto& counter : mStallCounters) counter->onFrame();
                }
                renderStallRule();
                notifyRenderInfo(frame);
                bool skip = false;
                if (configInt(kCfgInitEffect, 0) != 0) {
                    // Polls every millisecond until the render's initial effect is ready. A stop,
                    // interrupt, radio mode, the background or a render switch ends the wait, and
                    // the frame is then passed over with result 0.
                    while (getState() == utils::AVState::kStarted) {
                        if (!render() || mInterrupt.load()) break;
                        if (mRadioMode.load() != 0 || mBackground.load()) return 0;
                        if (mSwitchRunning.load() || r->getVPInitEffectFinish()) break;
                        VO_LOG(AV_LOG_LEVEL_INFO, "vpInitEffect no finish");
                        sleep(1, nullptr);
                    }
                    skip = mRadioMode.load() != 0 || mBackground.load() || mSwitchRunning.load() || mInterrupt.load();
                }
                if (skip) return 0;
                const int64_t t0 = wallMs();
                result = r->write(frame);
                if (mMeasureRenderCost != 0 && mMetrics) {
                    mMetrics->renderCount.fetch_add(1, kRelaxed);
                    mMetrics->renderTimeSumMs.fetch_add(static_cast<int32_t>(wallMs() - t0), kRelaxed);
                }
                // The marked first frame has reached the render, so dataProcessing need not mark
                // another.
                mFirstMarkPending.store(false, kRelaxed);
                checkIfRenderSwitchingNeeded(result);
            }
        }
    }
    // A write that was cut off by an interrupt or the background says nothing about the render and
    // is not reported as a refusal.
    if (mInterrupt.load() || mBackground.load()) return 0;
    return result;
}

void VideoOutlet::checkIfRenderSwitchingNeeded(int ret) {
    if (mSwitchedBack.load() || mRenderSwitching == 0) return;
    if (ret == 0) {
        mFailures.store(0, kRelaxed);
        return;
    }
    yqbkit::RefPtr<AVWindow> w = window();
    if (!w || w->renderType() != 5) return;
    // Counts failures in a row, as a success sets the counter to 0. With a limit of 8 the tenth
    // failure starts the switch. From then on updateBuffer passes over frames until updateDevice
    // has reopened the device.
    if (mFailures.load(kRelaxed) > mSwitchFailLimit) {
        mSwitchRunning.store(true);
        postMessage(kMsgRenderSwitch, kAVMsgTargetAll, 0, 3);
        mFailures.store(0, kRelaxed);
        VO_LOG(AV_LOG_LEVEL_INFO, "render switch: SBDL render failed, turn back metal");
    } else {
        mFailures.fetch_add(1, kRelaxed);
    }
}

void VideoOutlet::setVideoWindow(const yqbkit::RefPtr<AVWindow>& newWindow) {
    VO_SCOPE(track, "AVWindow:%p,mState:%d", static_cast<void*>(newWindow.get()), getState());
    const int v = configInt(kCfgWindowWait, 0);
    if (v <= 2) {
        yqbkit::RefPtr<AVWindow> held = window();
        // The same object with an unchanged size needs no work, and returning here spares the
        // interrupt and the wait below.
        if (held && held.get() == newWindow.get() && held->getViewWidth(false) == newWindow->getViewWidth(false) &&
            held->getViewHeight(false) == newWindow->getViewHeight(false)) {
            track.addMessage("same window");
            return;
        }
    }
    // With this setting a valid window is just stored and the loop told about it, so the caller
    // does not wait until it is in use. An empty or invalid one still takes the waiting way below.
    if (v > 2 && newWindow && newWindow->isValid()) {
        {
            std::lock_guard<std::mutex> lock(mWindowMutex);
            mWindow = newWindow;
        }
        mWindowChanged.store(true);
        if (isRunning()) wakeup2();
        track.addMessage("tgt no wait");
        return;
    }
    // Makes updateBuffer on the loop thread finish early and let go of the device mutex that is
    // taken next.
    mInterrupt.store(true);
    {
        std::unique_lock<std::mutex> lock(mDeviceMutex);
        {
            std::lock_guard<std::mutex> wl(mWindowMutex);
            mWindow = newWindow;
        }
        if (isRunning()) {
            mWindowChanged.store(true);
            // With this setting on and no picture shown yet, the caller does not wait, and the
            // loop finds the changed window by itself.
            if (!(mNoWaitBeforeFirst != 0 && !mFirstFrameRendered.load())) {
                if (!mSwitchRunning.load()) sendWindowEvent();
                wakeup2();
                VO_LOG(AV_LOG_LEVEL_INFO, "start wait");
                // The count is read under the mutex, so a signal cannot slip in before the wait.
                // Waiting releases the mutex, which the loop needs in updateDevice or openDevice
                // to raise the count. After 2 seconds the caller goes on without an answer.
                const uint64_t seen = mDeviceSignals;
                if (!mDeviceCond.wait_for(lock, std::chrono::seconds(2), [&] { return mDeviceSignals != seen; })) {
                    VO_LOG(AV_LOG_LEVEL_INFO, "set widow time out.");
                }
                VO_LOG(AV_LOG_LEVEL_INFO, "wait complete");
            }
        }
    }
    mInterrupt.store(false);
}

int VideoOutlet::onWindowChanged(int oldId) {
    yqbkit::RefDyn<AVWindow> found;
    yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad;
    yqbkit::RefPtr<AVWindow> w;
    if (pad && pad->queryRefDyn(kObjWindow, found) == 0) w = found.toRefPtr();
    // With an old id of 0 or more, a window that still carries this id is the one being removed,
    // and it is treated as no window. A negative id accepts whatever upstream has.
    if (oldId >= 0 && (!w || w->windowId() == oldId)) w = yqbkit::RefPtr<AVWindow>();
    {
        std::lock_guard<std::mutex> lock(mWindowMutex);
        mWindow = w;
    }
    VO_LOG(AV_LOG_LEVEL_INFO, "newWindow:%p, oldid:%d, serial:%d", static_cast<void*>(w.get()), oldId,
           w ? w->windowId() : -1);
    mWindowChanged.store(true);
    if (isRunning()) {
        // The control wakes a read that is waiting upstream, the second call a sleep in this
        // outlet, so the change is seen in either place.
        sendWindowEvent();
        wakeup2();
    }
    return 0;
}

int VideoOutlet::write(AVBuffer* buffer) {
    if (buffer == nullptr) return 0;
    const int type = buffer->bufType();
    if (type == kBufferVideo || type == kBufferMouse || type == kBufferCameraRotation || type == 11) {
        return updateBuffer(buffer);
    }
    // A message that recvMessage has handled ends here; others go on to the base class. Controls
    // do both: they act here and are then passed on.
    if (type == kBufferMessage && recvMessage(buffer) == 0) return 0;
    if (type == kBufferControl) {
        const int code = buffer->getIntValue(kKeyCode, -1);
        if (code == kCtlFlushCodec) {
            if (Light<AVRender> r = render()) r->write(buffer);
        } else if (code == 48) {
            const int action = buffer->getIntValue(kKeyBackgroundAction, -1);
            yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad;
            if (action == 1) {
                mBackground.store(false);
                if (pad) pad->sendEvent(buffer);
                VO_LOG(AV_LOG_LEVEL_INFO, "active");
                if (pad) pad->sendIntValue(196, 1);
                if (mReopenOnForeground != 0) {
                    std::unique_lock<std::mutex> lock(mDeviceMutex, std::try_to_lock);
                    // Coming back with the device not open, the loop is made to open it by
                    // pretending a window change. If the mutex is taken, another thread is at work
                    // on the device and this is left out.
                    if (lock.owns_lock() && mDeviceState.load() != 2) mWindowChanged.store(true);
                }
                wakeup2();
            } else if (action == 0) {
                // With the reopen option on, a second background control is ignored, so upstream
                // is told once.
                if (!(mReopenOnForeground != 0 && mBackground.load())) {
                    mBackground.store(true);
                    if (pad) pad->sendEvent(buffer);
                }
            }
            VO_LOG(AV_LOG_LEVEL_INFO, "background ctl action:%d, status:%d", action, mBackground.load() ? 1 : 0);
        }
    }
    return AVOutlet::write(buffer);
}

int VideoOutlet::recvMessage(AVBuffer* buffer) {
    switch (buffer->getIntValue(kKeyMessageId, -1)) {
    case 13:
        if (buffer->getIntValue(kKeyMessageArg, 0) != 1) return -1;
        VO_LOG(AV_LOG_LEVEL_INFO, "change new real clock");
        // The player has exchanged its real clock; timing goes on against the new one from the
        // next frame.
        takeMainClock();
        return 0;
    case 21:
        if (Light<AVRender> r = render()) r->write(buffer);
        return 0;
    case kMsgVsync:
        handleVsyncComing(buffer);
        return 0;
    default:
        return -1;
    }
}

// ---- capture ----

int VideoOutlet::setCapturing(int mode) {
    if (mode == 0) {
        mCapturing.store(false, kRelaxed);
        return 0;
    }
    mCaptureMode.store(mode, kRelaxed);
    // The capture target is asked for once and remembered. If it is no longer there, it is fetched
    // again from the wrapper.
    Strong<AVSource> capturer = mCaptureSink.strong();
    if (!capturer) {
        if (yqbkit::RefPtr<AVOsWrapper> wrapper = osWrapper()) {
            Strong<AVSource> got;
            if (wrapper->getStrong(kObjCapturer, got) == 0 && got) {
                mCaptureSink.reset(got.get());
                capturer = got;
            }
        }
    }
    Strong<RefParameter> p = parameter();
    if (capturer && p) {
        // The target is told size, format and frame rate before the first frame. Without a target
        // or a stream parameter, capturing stays off.
        for (int key : {15, 16, 34, 70, 71, 72, 73}) capturer->setIntValue(key, p->getIntValue(key, 0));
        AVIntPair rate{0, 0};
        if (yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad) pad->queryValue(kKeyFrameRate, &rate, sizeof(rate));
        capturer->setValue(kKeyFrameRate, &rate, sizeof(rate));
        mCapturing.store(true, kRelaxed);
    } else {
        mCapturing.store(false, kRelaxed);
    }
    return 0;
}

void VideoOutlet::capture(AVBuffer* frame) {
    Strong<AVSource> capturer = mCaptureSink.strong();
    if (!capturer) return;
    AVBuffer* made = nullptr;
    AVBuffer* target = frame;
    // Mode 1 captures the picture as the render has it, by reading it into a fresh buffer; other
    // modes pass the decoded frame on.
    if (mCaptureMode.load(kRelaxed) == 1) {
        target = nullptr;
        if (Light<AVRender> r = render()) {
            made = new YUVBuffer();
            AVBuffer* out = made;
            r->read(out, -1);
            target = out != nullptr ? out : made;
        }
    }
    const int r = capturer->write(target);
    if (made != nullptr) {
        // The render may have put its own buffer in place of the offered one. That one is given
        // back, and the buffer made here is deleted in either case.
        if (target != made) target->giveBack();
        delete made;
    }
    // A result other than 0 ends the capture: the target is forgotten and the end is announced.
    if (r != 0) {
        mCapturing.store(false, kRelaxed);
        mCaptureMode.store(0, kRelaxed);
        mCaptureSink.reset(static_cast<AVSource*>(nullptr));
        notifyCaptured();
    }
}

// ---- deinterlacing ----

Light<FFDeinterlanceFilter> VideoOutlet::deinterlacer() const {
    std::lock_guard<std::mutex> lock(mSideMutex);
    return mDeinterlacer;
}

bool VideoOutlet::hasDeinterlacer() const { return static_cast<bool>(deinterlacer()); }

void VideoOutlet::removeDeinterlacer(const Light<FFDeinterlanceFilter>& filter) {
    {
        std::lock_guard<std::mutex> lock(mSideMutex);
        // The comparison keeps a filter that was installed in the meantime. Closing happens after
        // the unlock, so other threads asking for the filter are not held up.
        if (mDeinterlacer.get() == filter.get()) mDeinterlacer.reset();
    }
    filter->close();
}

void VideoOutlet::settingDeinterlaceFilter(AVBuffer* control) {
    if (Light<FFDeinterlanceFilter> old = deinterlacer()) {
        if (old->ownerId() == ownerId()) removeDeinterlacer(old);
    }
    Light<FFDeinterlanceFilter> made;
    // An absent key 234 counts as -1: no deinterlacer.
    if (option(kOptDeinterlace, 0) != 0 && control->getIntValue(kKeyInterlaced, 0) != 0 &&
        control->getIntValue(kKeyHardware, -1) == 0) {
        made = Light<FFDeinterlanceFilter>::makeNew(this, ownerId());
        for (int key : {15, 16, 34}) made->setIntValue(key, control->getIntValue(key, 0));
        for (int key : {kKeyTimeBase, kKeyPixelAspect}) {
            AVIntPair pair{0, 0};
            control->getValue(key, &pair, sizeof(pair));
            made->setValue(key, &pair, sizeof(pair));
        }
        // A filter that does not open or start is discarded and frames go on unfiltered.
        if (made->open() != 0 || made->start() != 0) {
            made->close();
            made.reset();
        }
    }
    VO_LOG(AV_LOG_LEVEL_INFO, "FFDeinterlanceFilter:%p", static_cast<void*>(made.get()));
    std::lock_guard<std::mutex> lock(mSideMutex);
    mDeinterlacer = made;
}

void VideoOutlet::deinterlacingIfNeeded(AVBuffer*& frame) {
    Light<FFDeinterlanceFilter> filter = deinterlacer();
    if (!filter || filter->getState() != utils::AVState::kStarted) return;
    int r = filter->write(frame);
    if (r != 0) {
        VO_LOG(AV_LOG_LEVEL_ERROR, "deinterlace filter buffer write error,ret:%d", r);
        // A failing filter is removed for good and the original frame is played, so an error costs
        // the filtering but not the picture.
        removeDeinterlacer(filter);
        return;
    }
    AVBuffer* out = nullptr;
    r = filter->read(out, -1);
    if (r == -1) {
        VO_LOG(AV_LOG_LEVEL_ERROR, "deinterlace filter buffer read error,ret:%d", r);
        removeDeinterlacer(filter);
        return;
    }
    // The original frame goes back only when a replacement has arrived. If the filter has nothing
    // to deliver yet, the original is shown.
    if (r == 0 && out != nullptr) {
        frame->giveBack();
        frame = out;
    }
}

// ---- vertical sync ----

Light<AVVsync> VideoOutlet::vsyncSource() const {
    std::lock_guard<std::mutex> lock(mSideMutex);
    return mVsync;
}

int VideoOutlet::createVsyncHelper() {
    if (vsyncSource()) return 0;
    // Both options are needed: the mode itself and a rate above 0.
    if (!(option(kOptVsync, 0) != 0 && option(kOptVsyncRate, 0) > 0)) {
        mVsyncMode.store(false, kRelaxed);
        return 0;
    }
    VO_LOG(AV_LOG_LEVEL_INFO, "start");
    Light<AVVsync> source = mVsyncFactory ? mVsyncFactory(this) : Light<AVVsync>::makeNew(this);
    if (!source || !source->postsVsyncMessages()) {
        // Cached frames would never be shown.
        if (!mVsyncWarned.exchange(true)) {
            VO_LOG(AV_LOG_LEVEL_WARN, "vsync mode requested without a vsync source, rendering directly");
        }
        mVsyncMode.store(false, kRelaxed);
        return 0;
    }
    mVsyncMode.store(true, kRelaxed);
    // The outlet registers as the target before the source is opened, so the first message already
    // finds it.
    source->addSource(this);
    {
        std::lock_guard<std::mutex> lock(mSideMutex);
        mVsync = source;
    }
    int r = source->open();
    if (r != 0) {
        VO_LOG(AV_LOG_LEVEL_ERROR, "open vsync helper error");
        return r;
    }
    r = source->start();
    if (r != 0) {
        VO_LOG(AV_LOG_LEVEL_ERROR, "start vsync helper error");
        return r;
    }
    VO_LOG(AV_LOG_LEVEL_INFO, "end");
    return 0;
}

void VideoOutlet::handleVsyncComing(AVBuffer*) {
    if (getState() != utils::AVState::kStarted || mInterrupt.load(std::memory_order_acquire)) return;
    if (mReopenOnForeground != 0 && mWindowChanged.load(std::memory_order_acquire)) return;
    AVBuffer* cached = nullptr;
    {
        std::lock_guard<std::mutex> lock(mFrameMutex);
        // Skips the message when there is no frame, when one is still being drawn or when the
        // frame has no pixel buffer. The frame stays cached after drawing, so the next message
        // draws it again until storeFrame brings a new one.
        if (mCachedFrame == nullptr || mVsyncBusy != nullptr || mCachedFrame->getPtrValue(kKeyPixelBuffer) == 0) return;
        // A frame whose pts is no longer the latest is about to be replaced and is not drawn.
        if (static_cast<int64_t>(mCachedFrame->getInt64Value(kKeyPts, 0)) != mLastPts.load(kRelaxed)) return;
        cached = mCachedFrame;
        // Marks the frame as in use, so releaseFrame_l on the loop thread leaves it alone while
        // the mutex is open.
        mVsyncBusy = cached;
    }
    // Rendered without the mutex: the render may reach the host.
    const int r = updateBuffer(cached);
    {
        std::lock_guard<std::mutex> lock(mFrameMutex);
        // The loop wanted to give the frame back during the drawing; this is made up for here,
        // with the lent pixel buffer taken off first.
        if (mVsyncOrphan) {
            detachBorrowed(cached);
            cached->giveBack();
        }
        mVsyncBusy = nullptr;
        mVsyncOrphan = false;
    }
    if (r != 0) {
        setStateCode(kStateRefused);
    } else {
        clearStateCode(kStateRefused);
    }
}

// ---- notifications ----

void VideoOutlet::maybeNotifyDisplayChange() {
    Strong<RefParameter> p = parameter();
    if (!p) return;
    const int width = p->getIntValue(15, 0);
    const int height = p->getIntValue(16, 0);
    const int rotation = p->getIntValue(35, 0);
    const int k175 = p->getIntValue(175, 0);
    const int k176 = p->getIntValue(176, 0);
    const int k125 = p->getIntValue(125, 0);
    VO_LOG(AV_LOG_LEVEL_INFO, "video info:(%d,%d,%d,%d,%d,(%d,%d))", width, height, rotation, k176, k175, k125,
           option(237, 0));
    const float x = (k175 != 0 && k176 != 0) ? static_cast<float>(k176) / static_cast<float>(k175) : 1.0f;
    int w = width;
    int h = height;
    // The renders hand frames over upright only while auto rotation is on.
    if ((rotation == 90 || rotation == 270) && option(203, 1) != 0) std::swap(w, h);
    if (x != 1.0f && w > 0 && h > 0) {
        // Works out as the height divided by x: 720x480 with key 176 at 2 and key 175 at 1 gives
        // 720x240. The swap for rotation comes first, so the correction applies to the upright
        // picture.
        h = static_cast<int>(static_cast<float>(w) / ((static_cast<float>(w) / static_cast<float>(h)) * x));
    }
    if (w <= 0 || h <= 0) {
        VO_LOG(AV_LOG_LEVEL_INFO, "skip invalid video size (w: %d, h: %d) update", w, h);
        return;
    }
    VideoOutletInfo& info = *mInfo;
    if (w == info.lastWidth && h == info.lastHeight) return;
    // The first size is only noted. A message goes out when a later size differs from the noted
    // one.
    const bool first = info.lastWidth <= 0 || info.lastHeight <= 0;
    info.lastWidth = w;
    info.lastHeight = h;
    if (!first) notifySizeChange(w, h);
}

void VideoOutlet::notifySizeChange(int w, int h) {
    VO_LOG(AV_LOG_LEVEL_INFO, "w:%d, h:%d", w, h);
    // Both sizes share one integer, the width in the lower 16 bits: 1280x720 is sent as 47187200.
    // The width must therefore stay below 65536.
    postMessage(kMsgSizeChange, kAVMsgTargetAll, 6, w | (h << 16));
}

void VideoOutlet::notifyStartRendered() {
    VideoOutletInfo& info = *mInfo;
    if (mRadioMode.load(kRelaxed) != 0) return;
    if (!window()) {
        VO_LOG(AV_LOG_LEVEL_INFO, "window is null");
        return;
    }
    // Key 127 of the render tells whether a picture was really drawn. If not, the mark stays false
    // and a later call tries again, so the message goes out after a real picture.
    if (Light<AVRender> r = render()) info.renderStartNotified = r->getIntValue(127, 0) != 0;
    if (!info.renderStartNotified) {
        VO_LOG(AV_LOG_LEVEL_WARN, "render not success");
        return;
    }
    yqbkit::RefPtr<AVStreamPad> pad = mVideoInputPad;
    if (pad && pad->isLinked() && option(150, -1) == 1) {
        // Under option 150 the main clock starts with the first picture, so the time before it is
        // not counted as play.
        if (yqbkit::RefPtr<AVClock> m = mainClock()) m->start();
    }
    VO_LOG(AV_LOG_LEVEL_WARN, "send render start message");
    // Kept from the first report on; open() and stop() set it back to 0.
    if (mFirstRenderedTime.load() == 0) mFirstRenderedTime.store(wallMs());
    VO_LOG(AV_LOG_LEVEL_INFO, "v_render_f_t:%lld", static_cast<long long>(mFirstRenderedTime.load()));
    if (mMetrics) mMetrics->playbackStage.store(9, kRelaxed);
    postMessage(kMsgRenderStart, kAVMsgTargetAll, 0, 0);
}

void VideoOutlet::notifyReadyForDisplay() {
    VideoOutletInfo& info = *mInfo;
    if (mRadioMode.load(kRelaxed) != 0) return;
    if (!window()) {
        VO_LOG(AV_LOG_LEVEL_INFO, "window is null");
        return;
    }
    // Same test as for the start of rendering, but with a mark of its own, since under key 554 a
    // picture can be ready long before the play starts.
    if (Light<AVRender> r = render()) info.readyNotified = r->getIntValue(127, 0) != 0;
    if (!info.readyNotified) {
        VO_LOG(AV_LOG_LEVEL_WARN, "render not success");
        return;
    }
    VO_LOG(AV_LOG_LEVEL_WARN, "send ready for display message");
    postMessage(kMsgReady, kAVMsgTargetAll, 0, 0);
}

void VideoOutlet::notifyFirstAVSyncFrame() {
    VideoOutletInfo& info = *mInfo;
    if (!window()) {
        VO_LOG(AV_LOG_LEVEL_INFO, "window is null");
        return;
    }
    // The mark is set by the render's answer, so dataProcessing asks again with each frame until
    // one has been drawn.
    if (Light<AVRender> r = render()) info.firstAVSyncNotified = r->getIntValue(127, 0) != 0;
    if (!info.firstAVSyncNotified) {
        VO_LOG(AV_LOG_LEVEL_WARN, "render not success");
        return;
    }
    VO_LOG(AV_LOG_LEVEL_INFO, "notify first av sync done");
    postMessage(kMsgFirstAVSync, kAVMsgTargetAll, 0, 0);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
