#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/utils/AVEstimater.h"
#include "core/utils/AVStallCounter.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVOutlet.h"
#include "core/zvm/AVRender.h"
#include "core/zvm/Light.h"
#include "platform/corevideo/PixelBuffer.h"
#include "player/formats/FFDeinterlanceFilter.h"
#include "player/video/AVVsync.h"
#include "player/video/VideoFrameTap.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// What the loop keeps about the frame in hand and the drop rule. Touched by
// the outlet thread only, except the dropped count (read by getIntValue).
struct VideoOutletInfo {
    std::atomic<int32_t> dropped{0};  // frames dropped since the last reset (key 316)
    int32_t dropLevel = 0;            // 0..10, index into the drop table
    int32_t consecutive = 0;          // drops counted at the current level
    int64_t prevPts = -1;             // pts of the previous kept frame, -1 none
    int64_t reopenTime = 0;           // monotonic ms of the last reopen after a refusal
    bool renderStartNotified = false;
    bool readyNotified = false;
    bool clockStartedWithoutWindow = false; // the main clock started by a frame dropped for want of a window
    bool dropDecision = false;
    int32_t minFrameInterval = 0;     // option 253
    AVBuffer* frame = nullptr;        // owned; given back when replaced or dropped
    int32_t serial = 0;
    int64_t pts = 0;
    int32_t lastWidth = 0;
    int32_t lastHeight = 0;
    bool firstAVSyncNotified = false;
};

// The player's video output module (source id 101, kind 6): on its thread
// "VOutle2" it pulls decoded frames from upstream, times each against the
// player's main clock (option-store object 93), drops late ones, and writes
// the rest to a render that the player's factory (object 224) makes for the
// host's window. It reports the first frame, display-size changes, A/V drift
// and render stalls as player messages.
//
// Timing: option 924 selects the clock-timed path (videoRefresh waits until
// a frame is due, then shows or drops it); otherwise the legacy path drops
// late frames before rendering and paces after it (renderSleeping). Without
// a main clock frames are shown untimed (a thinned warning).
//
// Device: opened lazily by the outlet thread when the window changed or a
// new stream parameter arrived; rebinding happens under the device mutex,
// which setVideoWindow holds while it swaps the window and then waits (at
// most 2 s) on the device condition. The frame hand-over only tries that
// mutex, so a window change never blocks the outlet thread.
//
// Pixel buffers: a frame for a render of type 10 or 100 that carries no
// pixel buffer at key 221 is converted into an 8-bit bi-planar buffer
// ("420v" or "420f" by the picture's range) from a pool the outlet keeps
// while the frame size and label stay. A frame that cannot be converted
// posts the player error kErrFrameConversion (once per open), which ends the
// play. The outlet owns that buffer (as
// its last pixel buffer); the frame's key 221 only borrows it and is cleared
// before the frame goes back to its pool.
//
// Threads: open/start/stop/close, setVideoWindow, write and the value calls
// run on the caller's thread; everything else on the outlet thread. Flags
// and counters shared between them are atomics. Lock order: device mutex,
// then window mutex; the window, render and cached-frame mutexes are held
// only to copy or swap a reference. No lock is held across a render call
// that reaches the host except the device mutex of the hand-over, which
// other threads only ever wait on with a time limit.
//
// Side paths (outlet thread): capture of frames for the capturer the player's
// notification bridge hands out (key 236); the frame taps, which see the
// pixel buffer of every frame that enters beforeProcessing (the record at
// panel pointer key 506, or the trait-2 tap, see VideoFrameTap.h) and run
// under the cached-frame mutex; copyPixelBuffer, which hands the host the
// last pixel buffer; the deinterlacer, built by a stream parameter (control
// 14) when option 25270 and the parameter's keys 25270 (set) and 234 (0)
// ask for it, and dropped at its first error; the vertical-sync mode
// (options 25185 and 787), in which frames are only cached and a vertical-
// sync source renders the cached frame on each message 45. The inert AVVsync
// posts no such message: with it the mode stays off (a warning) and frames
// are rendered directly. The vertical-sync render runs on the source's thread
// without the cached-frame mutex: a frame it is rendering is given back by it
// once the outlet let go of the frame meanwhile.
//
// Ownership: as AVOutlet. The render and the window are counted references.
class VideoOutlet : public AVOutlet {
public:
    static constexpr int kSourceId = 101;
    using TimeSource = int64_t (*)();
    using SleepHook = std::function<void(long long ms)>;
    using VsyncFactory = std::function<Light<AVVsync>(AVSource* outlet)>;

    // Results of the loop steps.
    enum : int {
        kRender = 0,
        kSkip = 11,
        kLeave = 15,
        kPace = 16,
        kSkipNoPace = 17,
        kPause = 2000,
        kExit = 3000,
        kReopen = 30000,
    };
    // The player error posted (once per open) when a frame for a render of
    // type 10 or 100 cannot be converted into a pixel buffer.
    static constexpr int kErrFrameConversion = -499959;
    // State codes (int key 951).
    enum : int {
        kStateRadioDrop = 4000,
        kStateReadFail = 4001,
        kStateAVDrop = 4003,
        kStateNoWindow = 4004,
        kStateBackground = 4005,
        kStateRefused = 4006,
        kStateOpenFail = 4007,
        kStateExternal = 4008,
    };
    static constexpr int kDropTable[11] = {7, 6, 5, 4, 3, 2, 3, 4, 5, 6, 7};
    static constexpr int kMaxOutSyncEntries = 121;
    static constexpr int kMaxStallEntries = 51;

    VideoOutlet(int index, AVSource* upstream, const yqbkit::RefPtr<AVOptionStore>& panel,
                AVStreamResponder* target);
    ~VideoOutlet() override;

    // ---- the player's view ----
    void setVideoWindow(const yqbkit::RefPtr<ondrix::zvplayer::AVWindow>& window) override;
    float getEstimateFps() override;
    float getOriginalFps() override;
    bool isRunning() const;
    void setRadioMode(int mode);
    void streamProcessStart();
    void streamProcessEnd();
    // The last pixel buffer with one reference for the caller (who releases
    // it), or null. Never call it from a frame tap.
    zvplatform::corevideo::PixelBuffer* copyPixelBuffer();

    // ---- values ----
    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    // Keys 539 (the out-of-sync list) and 540 (the render-stall records):
    // a copy of the text, null when it is empty. The copy belongs to the
    // calling thread and that key: it stays valid until the same thread asks
    // for the same key again (of any video outlet) or ends; calls of other
    // threads or of the other key leave it alone.
    long getPtrValue(int key) const override;
    int getStrong(int key, Strong<BaseRef>& out) const override;

    // ---- lifecycle ----
    int open() override;
    void close() override;
    int start() override;
    void stop() override;
    int write(AVBuffer* buffer) override;

    // ---- device ----
    int openDevice() override;
    int closeDevice() override;
    int startDevice() override;
    int updateDevice(bool force, AVBuffer* buffer) override;
    int testSize();
    int updateBuffer(AVBuffer* frame);
    int onWindowChanged(int oldId);

    // ---- side paths ----
    // Mode 0 ends capturing; any other mode starts it when a capturer and a
    // stream parameter are there. 0.
    int setCapturing(int mode);
    void capture(AVBuffer* frame);
    void settingDeinterlaceFilter(AVBuffer* control);
    // May replace the frame by its deinterlaced one (the input goes back).
    void deinterlacingIfNeeded(AVBuffer*& frame);
    // 0, or the vertical-sync source's open or start error.
    int createVsyncHelper();
    void handleVsyncComing(AVBuffer* message);
    bool vsyncMode() const { return mVsyncMode.load(std::memory_order_relaxed); }
    bool hasDeinterlacer() const;
    int capturing() const { return mCapturing.load(std::memory_order_relaxed) ? mCaptureMode.load() : 0; }

    // ---- loop steps (public for the tests that drive them without the thread) ----
    int checkBuffer(AVBuffer* buffer) override;
    int prepareModule() override;
    int beforeProcessing(AVBuffer*& buffer, int arg) override;
    int dataProcessing(AVBuffer*& buffer) override;
    int stopModule() override;
    int loadStaticPads() override;
    int videoRefresh(VideoOutletInfo& info);
    int droping(VideoOutletInfo& info, AVClock* clock, int64_t pts, bool minDrop);
    int renderSleeping();
    int sleep(long long ms, utils::AVState* state) override;
    void wakeup2() override;

    // ---- test seams: set before start ----
    // The monotonic "now" of the timing rules (null: the system's).
    void setTimeSource(TimeSource source);
    // Replaces the timed waits of the outlet thread (null: real waits).
    void setSleepHook(SleepHook hook);
    // Makes the vertical-sync source (null: the inert AVVsync).
    void setVsyncFactory(VsyncFactory factory);

    // ---- state for the player and tests ----
    int stateCode() const { return mOptionValues[951 - 949].load(std::memory_order_relaxed); }
    // A stop waits for the thread to take note (its timed waits end).
    bool stopWaitPending() const { return mStopWaitPending.load(std::memory_order_acquire); }
    int64_t frameTimer() const { return mFrameTimer.load(std::memory_order_relaxed); }
    Light<AVRender> render() const;
    yqbkit::RefPtr<ondrix::zvplayer::AVWindow> window() const;
    bool background() const { return mBackground.load(std::memory_order_relaxed); }
    VideoOutletInfo& info() { return *mInfo; }
    // The pixel buffers the outlet currently owns (its last one): 0 or 1.
    int ownedPixelBuffers() const;
    // Writes a state code unless a stronger one is kept; clears a code only
    // when it is the current one.
    void setStateCode(int code);
    void clearStateCode(int code);

protected:
    int process() override;

private:
    int playing();
    void pausing();
    void idle();
    void testStop();
    void resetInfo();
    void resetRecord();
    int streamRead(AVBuffer*& out);
    int timeFrame(AVBuffer* frame);
    int clockTimedPath(int64_t pts);
    int legacyPath(int64_t pts, int64_t d);
    void seekDrop();
    bool radioHurryDrop(AVBuffer* frame);
    void giveBackRecordFrame();
    void storeFrame(AVBuffer* frame);
    void checkThreadDispatch();
    void processPrecisePause();
    void testLoopEnd(AVBuffer* frame);
    void renderStallRule();
    void checkIfRenderSwitchingNeeded(int ret);
    int recvMessage(AVBuffer* buffer);
    void maybeNotifyDisplayChange();
    void notifySizeChange(int w, int h);
    void notifyStartRendered();
    void notifyReadyForDisplay();
    void notifyFirstAVSyncFrame();
    void outSyncStart(int64_t pos);
    void outSyncEnd(int64_t pos);
    void updateAVOutSyncPtsList(int64_t diff);
    void handleVideoRenderStall(int interval, int64_t pts);
    void takeMainClock();
    void sendWindowEvent();
    bool thinned();
    int64_t now() const;
    void releaseLastPixelBuffer();
    void attachPixelBuffer(AVBuffer* frame);
    void detachBorrowed(AVBuffer* frame);
    // With the frame mutex held: gives the record's frame back (or leaves it
    // to the vertical-sync render that holds it).
    void releaseFrame_l(AVBuffer* frame);
    void processVideo(AVBuffer* frame);
    void settingVideoWrapper();
    void removeDeinterlacer(const Light<ffmpeg::FFDeinterlanceFilter>& filter);
    Light<ffmpeg::FFDeinterlanceFilter> deinterlacer() const;
    Light<AVVsync> vsyncSource() const;
    Light<AVRender> takeRender();
    void putRender(AVRender* render);
    yqbkit::RefPtr<AVClock> mainClock() const;
    int option(int key, int def) const { return sourceGetIntValueOptimized(key, def); }
    int inputInt(int key, int def) const;

    // Options.
    int32_t mFramesDrop = 2;
    int32_t mMaxAVDiff = 10000;
    int32_t mCorrectAnyDiff = 0;
    int32_t mExtraLateFor827 = 0;
    int32_t mShowAll = 0;
    int32_t mOutSyncThreshold = 200;
    int32_t mUseMainPts = 0;
    int32_t mNewOutlet = 0;
    int32_t mRenderSwitching = 0;
    int32_t mSwitchFailLimit = 8;
    int32_t mRecordStalls = 0;
    int32_t mNotifyFirstAVSync = 0;
    int32_t mDisableKeep = 0;
    int32_t mWaitSlice = 10;
    int32_t mKeepFirstMark = 0;
    int32_t mNoWaitBeforeFirst = 0;
    int32_t mPreRender = 0;
    int32_t mIgnoreStallInvalid = 0;
    int32_t mReopenOnForeground = 0;
    int32_t mDispatchInterval = 0;
    int32_t mMeasureRenderCost = 0;
    int32_t mEnableSecondFrameRender = 0;
    std::atomic<int32_t> mStallThreshold{500};

    // Flags shared with control threads.
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mPrepared{false};
    std::atomic<bool> mInterrupt{false};
    std::atomic<bool> mBackground{false};
    std::atomic<bool> mResetPending{false};
    std::atomic<bool> mStopWaitPending{false};
    std::atomic<bool> mWindowChanged{false};
    // The last openDevice failed for good (a window that is not valid, no
    // render for it, or the render did not open; no window, or the host's
    // empty one, is not such a failure), and whether this play has reported
    // it: a frame that cannot be shown then ends the play with the video
    // device's error instead of running on without pictures.
    std::atomic<bool> mDeviceOpenFailed{false};
    std::atomic<bool> mDeviceFailReported{false};
    std::atomic<int32_t> mRadioMode{0};
    std::atomic<int32_t> mRadioHurry{0};
    std::atomic<bool> mFirstFrameRendered{false};
    std::atomic<bool> mSecondFrameRendered{false};
    std::atomic<bool> mSleptThisPass{false};
    std::atomic<bool> mSwitchRunning{false};
    std::atomic<bool> mSwitchedBack{false};
    std::atomic<bool> mFirstMarkPending{false};
    std::atomic<bool> mPreRenderShown{false};
    std::atomic<bool> mAVSyncStarted{false};
    std::atomic<bool> mVideoLate{false};
    std::atomic<bool> mDiffExceeded{false};
    std::atomic<bool> mOutSync{false};
    std::atomic<bool> mFirstStallCheckDone{false};
    std::atomic<bool> mVsyncWarned{false};
    std::atomic<int32_t> mOutSyncDrops{0};
    std::atomic<int64_t> mOutSyncMax{0};
    std::atomic<int32_t> mStallCount{0};
    std::atomic<int64_t> mFramesProcessed{0};
    std::atomic<int64_t> mDroppedTotal{0};
    std::atomic<int64_t> mLastPts{-1};
    std::atomic<int64_t> mFrameTimer{0};
    std::atomic<int64_t> mRenderRemainder{0};
    std::atomic<int64_t> mFrameDuration{0};
    std::atomic<int64_t> mMinDiff{0};
    std::atomic<int64_t> mLastRenderMono{-1};
    std::atomic<int64_t> mLastFrameTime{0};
    std::atomic<int64_t> mDispatchTime{0};
    std::atomic<int64_t> mRenderTimeValue{0}; // int64 key 784
    std::atomic<int32_t> mRenderKey126{0};
    std::atomic<int32_t> mRenderKey819{0};
    std::atomic<int32_t> mFailures{0};
    std::atomic<uint32_t> mUpdateCalls{0};
    std::atomic<int32_t> mRateNum{0};
    std::atomic<int32_t> mRateDen{0};
    std::atomic<int64_t> mDeviceStartTime{0};
    std::atomic<int64_t> mDeviceOpenedTime2{0};
    std::atomic<int64_t> mFirstOpenTime{0};
    std::atomic<int64_t> mFirstOpenWithWindowTime{0};
    std::atomic<int64_t> mFirstRenderedTime{0}; // v_render_f_t, wall ms
    std::atomic<int32_t> mStored[6] = {{-1}, {0}, {0}, {0}, {0}, {0}}; // keys 1187..1192
    std::atomic<int32_t> mStored42305{0};
    std::atomic<int32_t> mNoMainClockWarnings{0};
    std::atomic<TimeSource> mTimeSource{nullptr};
    SleepHook mSleepHook;

    // The record and the frames.
    std::unique_ptr<VideoOutletInfo> mInfo;
    // The cached-frame mutex: the record's frame, the cached frame, the last
    // pixel buffer, the borrowed ones, the frame-callback record and tap.
    std::mutex mFrameMutex;
    zvplatform::corevideo::PixelBuffer* mLastPixelBuffer = nullptr; // owned
    // Frames whose key 221 points at a converted buffer, each with one
    // reference of its own to it, dropped when the frame goes back.
    std::vector<std::pair<AVBuffer*, zvplatform::corevideo::PixelBuffer*>> mBorrows;
    zvplatform::corevideo::PixelBufferPool* mPool = nullptr; // owned; outlet thread
    bool mConversionFailed = false; // kErrFrameConversion posted since open; under the frame mutex
    AVBuffer* mCachedFrame = nullptr; // the record's frame, kept for the vertical-sync render
    AVBuffer* mVsyncBusy = nullptr;   // the frame the vertical-sync render is writing
    bool mVsyncOrphan = false;        // the outlet let go of mVsyncBusy meanwhile

    // Side paths.
    std::atomic<int32_t> mCaptureMode{0};
    ondrix::zvplayer::VideoFrameCallbackRecord* mFrameRecord = nullptr; // the host's; mFrameMutex
    std::atomic<bool> mTapChanged{false};
    yqbkit::RefPtr<ondrix::zvplayer::TraitObject> mFrameTap; // mFrameMutex
    mutable std::mutex mSideMutex; // the deinterlacer and the vertical-sync source
    Light<ffmpeg::FFDeinterlanceFilter> mDeinterlacer;
    Light<AVVsync> mVsync;
    std::atomic<bool> mVsyncMode{false};
    VsyncFactory mVsyncFactory;

    // Device, window and render.
    std::mutex mDeviceMutex;
    std::condition_variable mDeviceCond;
    uint64_t mDeviceSignals = 0; // guarded by mDeviceMutex; counts the condition's signals
    mutable std::mutex mWindowMutex;
    yqbkit::RefPtr<ondrix::zvplayer::AVWindow> mWindow;
    mutable std::mutex mRenderMutex;
    Light<AVRender> mRender;
    yqbkit::RefPtr<AVClock> mMainClock; // guarded by mClockMutex
    mutable std::mutex mClockMutex;

    // Stop handshake, idle and sleeper.
    std::mutex mStopMutex;
    std::condition_variable mStopCond;
    std::mutex mIdleMutex;
    bool mIdle = false;
    std::mutex mSleepMx;
    std::condition_variable mSleepCv;
    bool mWakePending = false;

    // Statistics.
    std::unique_ptr<utils::AVEstimater<int>> mRenderedEstimator;
    std::unique_ptr<utils::AVEstimater<int>> mDiffEstimator;
    std::unique_ptr<utils::AVStallCounter> mStallCounters[4];
    mutable std::mutex mTextMutex;
    std::string mOutSyncList;
    int32_t mOutSyncEntries = 0;
    std::string mStallRecords;
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
