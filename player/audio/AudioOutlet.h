#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVFactory.h"
#include "core/zvm/AVOutlet.h"
#include "player/audio/AVVoice.h"
#include "player/audio/AVVoicePool.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// What the loop keeps between buffers.
struct AudioOutletInfo {
    bool mRenderStarted = false;
    int32_t mTryOpenCount = 0;
};

// The calibrated clock's running values (µs and bytes).
struct AudioPtsParam {
    int64_t bytesWritten = 0;
    int64_t deviceBufferBytes = -1;
    int64_t lastTimeUs = 0;
    int64_t clockUs = 0;
    float speed = 1.0f;
};

// The player's audio output module (source id 301, kind 6): on its thread
// "AOutle2" it pulls PCM from upstream (the audio graph or the audio
// decoder), writes it into an output voice and moves its clock to the media
// time being heard; without a real-time main clock this clock is the
// player's main clock (published as option-store object 94).
//
// Device: a voice from the process-wide voice pool (option 1060 or AVConfig
// 49021 bit 2) or made by the player's factory (object 224), of option 214's
// type; a voice that fails to open is followed by one AudioUnit attempt in
// low-latency mode. A failed device is counted towards MsgIsOpenDeviceFail
// and, with AVConfig 49061 == 2, reopened while the outlet runs.
//
// Clock rule: after each write of the current serial the clock takes the
// written time minus the device latency (smoothed over the first ms of
// media, held back by the start coefficient), or the calibrated clock, or the
// voice's play position in precise-pause mode.
//
// Threads: the outlet thread runs the loop, device opening, pausing and
// clock updates. The setters and write() of controls run on the player's
// looper; they never touch a voice before the device is open: they store the
// value and raise an atomic pending flag that the thread applies before its
// next write. The voice sits in a guarded slot; every user works on a counted
// copy. The outlet's mutex (mMutex) serialises opening the device, starting
// and shutting down the voice, its stop from the looper and the forwarding
// of controls to it, so a control never reaches a voice that the outlet
// thread is closing. It is never held across a call of the host's sink
// (the external voice, type 312), whose operations call the host: that
// voice guards itself.
//
// Ownership: as AVOutlet. The destructor withdraws the clock from the option
// store (when it is still this outlet's).
class AudioOutlet : public AVOutlet {
public:
    static constexpr int kSourceId = 301;
    // Results of beforeProcessing.
    enum : int { kProcess = 0, kSkip = 11, kLeave = 15 };
    // The silence threshold of 16-bit samples.
    static constexpr int kSilenceThreshold = 327;

    // The global mute feature (process-wide int 7), set by every constructor.
    static std::atomic<int32_t> sEnableGlobalMuteFeature;

    // Links to target (the upstream module) when it is given.
    AudioOutlet(int index, AVSource* upstream, const yqbkit::RefPtr<AVOptionStore>& panel, AVStreamResponder* target);
    ~AudioOutlet() override;

    // ---- the player's operations ----
    // Applied at once with the device open and AVConfig 42183 == 0, otherwise
    // at the next write.
    virtual void setVolume(float left, float right);
    void getVolume(float& left, float& right) const;
    float getMaxVolume() override;
    // The next clock update asks the device latency again.
    virtual void headsetStateChanged();
    int setIsMute(int mute);
    int setIsMuteAndAsyncPause(int value);
    // On: asks the capture receiver (the bridge's object 2) and hands it the
    // stream's format; 0 when capturing, -1 otherwise.
    int setCapturing(int on);
    int setSessionId(int id);
    int resetQueue(int value);
    int setStreamType(int type);
    void devicePaused();
    void deviceInterrupted(int value);
    void precisePause(int value);
    void setVolumeFadeMode(int mode);
    // Writes one buffer to the capture receiver while capturing. 0.
    int capture(AVBuffer* buffer);
    int getUnderRunCount(int value) const;
    int getAudioRenderEOSDelayMs(int value) const;
    int getIsQueueEmpty(int value) const;
    // dB of the output-level ring relative to full scale (<= 0); 0 without a
    // ring, -91 for silence or no data, -1 above full scale.
    int getVoiceDB(int value) const;
    // The last RMS level; the read resets it to -1.
    int getAudioRMS(int value) const;
    // > 0: report silence every that many buffers; -99: no check; else no report.
    void setCheckSilenceInterval(int value);
    void notifyStartRendered();
    void cancelStartPlaySync() {}
    void waitForStartPlaySync() {}
    void checkIfNeededPauseBeforeClose() {}
    // Controls 70 / 69 upstream.
    void streamProcessStart();
    void streamProcessEnd();

    // ---- values ----
    int setIntValue(int key, int value) override;
    int setInt64Value(int key, unsigned long long value) override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;

    // ---- lifecycle ----
    int open() override;
    // Unlinks every pad, then the base close.
    void close() override;
    int start() override;
    void stop() override;
    // Controls: the base's handling, then forwarded to the voice; PCM: written
    // into the voice (-1 without one); others: the base's.
    int write(AVBuffer* buffer) override;

    // ---- device and stream steps ----
    int openDevice() override;
    int closeDevice() override;
    int startDevice() override;
    int checkBuffer(AVBuffer* buffer) override;
    void updateParameters() override;
    virtual bool needReTestDevice();
    virtual int getNextFrame(AVBuffer*& out);
    int prepareModule() override;
    // kProcess, kSkip (the buffer was handled or given back) or kLeave.
    int beforeProcessing(AVBuffer*& buffer, int arg) override;
    // Writes the buffer (gives it back); 0, or 11 when it was dropped.
    int dataProcessing(AVBuffer*& buffer) override;
    int stopModule() override;
    int loadStaticPads() override;

    int procureVoice(Strong<AVVoice>& out, bool fill);
    int giveVoiceBack(const Strong<AVVoice>& voice, bool save);
    void shutdownVoice(bool disablePool, bool save);
    int startVoice(bool force);
    void testDevice(AudioOutletInfo* info);
    void pausing(AudioOutletInfo* info, int serial);
    bool isSilenceAudio(AVBuffer* buffer) const;
    // 0xfffffff when the loop end has been reached, else -1.
    int testLoopEnd(AVBuffer* buffer);

    // ---- state for the player and tests ----
    Strong<AVVoice> voice() const { return mVoice.strong(); }
    int latency() const { return mLatency.load(std::memory_order_relaxed); }
    int bytesPerSecond() const { return mBytesPerSecond.load(std::memory_order_relaxed); }
    int tryOpenCount() const { return mInfo.mTryOpenCount; }
    int droppedFrames() const { return mDroppedFrames.load(std::memory_order_relaxed); }
    bool dropPhase() const { return mDropPhase.load(std::memory_order_relaxed); }
    const yqbkit::RefPtr<AVVoicePool>& voicePool() const { return mVoicePool; }

protected:
    int process() override;

    void updatePlayerMainClock(AVBuffer* buffer);
    // True when the clock is to be set to param->clockUs / 1000.
    bool calibAudioClockUs(int serial, int64_t pts, AVBuffer* buffer, AudioPtsParam* param);
    void precisePauseIfNeeded();
    // The clock update with the start-coefficient test.
    void applyClock(int64_t t);
    // 11 when the buffer was dropped (given back), else 0.
    int dropAudioFrameIfNeeded(AVBuffer* buffer);
    // -1 device failure, 11 dropped (given back).
    int checkWriteFailedDroppingMode(AVBuffer* buffer);
    void updateDeviceChange();
    void updateGlobalMuteStatus();
    void calculateAudioRMSAndCheckAudioRMS(AVBuffer* buffer);
    void cacheAudioFrame(AVBuffer* buffer);

private:
    struct LevelRing {
        int32_t slots = 10;
        int32_t next = 0;
        int32_t perSlot = 0;
        int32_t format = 0;
        std::vector<float> floats;
        std::vector<int16_t> shorts;
    };

    int writePcm(AVBuffer* buffer);
    // A voice of this type calls the host: no lock of ours around it.
    static bool voiceCallsHost(int type);
    void writeControlToVoice(int code);
    void putVoice(const Strong<AVVoice>& voice);
    Strong<AVVoice> takeVoice();
    // The mute value a voice gets: 1 muted, 0 not (the unset -1 is not muted).
    int requestedMute() const;
    bool globalMuted() const;
    // Option 214 names a voice type other than the voice's.
    bool voiceTypeChanged(AVVoice* voice, int* wanted) const;
    int voiceInt(int key, int defaultValue) const;
    // After the end-of-stream delay: waits while the voice still drains.
    void waitForPlayOut(bool steps);
    // The buffer's duration in ms (-1 without a byte rate).
    // The buffer's PCM bytes: key 74 when set (frame buffers, whose size is
    // a tag), else its size.
    static int64_t pcmSize(const AVBuffer* buffer);
    int64_t bufferDurationMs(AVBuffer* buffer) const;
    void restartDropPhase();
    void endCapture();
    template <class T>
    yqbkit::RefPtr<T> storeObject(int key) const;

    Box<AVVoice> mVoice;
    std::atomic<int32_t> mLatency{0};
    int32_t mCheckSilenceInterval = 200;
    bool mReportSilence = false;
    std::atomic<int32_t> mBytesPerSecond{0};
    std::atomic<bool> mLatencyDirty{false};
    bool mLatencyOnDemand = false;
    std::atomic<int32_t> mPendingVolume{0};
    std::atomic<int32_t> mPendingMute{0};
    std::atomic<int32_t> mPendingQueueReset{0};
    std::atomic<int32_t> mMute{-1};
    std::atomic<int32_t> mPendingStreamType{0};
    std::atomic<int32_t> mStreamType{3};
    std::atomic<int32_t> mPendingSessionId{0};
    std::atomic<int32_t> mPendingSerial{0};
    std::atomic<int32_t> mPendingDeviceCheck{0};
    std::atomic<int32_t> mSessionId{-1};
    std::atomic<float> mVolumeLeft{0.0f};
    std::atomic<float> mVolumeRight{0.0f};
    int32_t mDeviceSampleRate = 0;
    int32_t mDeviceChannels = 0;
    std::atomic<int32_t> mVoiceWantsPauseFeed{0};
    std::atomic<int32_t> mVoiceId{-1};
    int32_t mPrecisePauseMode = 0;
    int32_t mMaxWriteFailures = 30;
    int32_t mMaxSkipExpired = 0;
    mutable std::mutex mLevelMutex;
    std::unique_ptr<LevelRing> mLevelRing;          // guarded by mLevelMutex
    mutable std::vector<uint64_t> mHistogram;       // guarded by mLevelMutex
    std::atomic<int32_t> mDroppedFrames{0};
    int32_t mEnableCalibAudioPts = 0;
    int32_t mCalibAudioPtsType = 0;
    int64_t mCalibBaseUs = -1;
    int64_t mCalibSpeedAccumUs = 0;
    int64_t mCalibWrittenBytes = 0;
    bool mNeedCalib = true;
    yqbkit::RefPtr<AVVoicePool> mVoicePool;
    AVBlockQueue mBlockCache;
    int32_t mFormat = 0;
    int32_t mSampleRate = 0;
    int32_t mChannels = 0;
    int32_t mSamplesPerFrame = 0;
    int64_t mChannelLayout = 0;
    bool mTestDeviceAfterPause = false;
    std::atomic<int32_t> mFromPoolBeforeOpened{0};
    std::atomic<int32_t> mWriteFailCount{0};
    int32_t mGlobalMuteState = 0;
    int32_t mGlobalMuteFadeIn = 0;
    int32_t mDeviceChangeFadeIn = 0;
    std::atomic<int64_t> mFirstPts{-1};
    int32_t mVoiceOperationOpt = 0;
    int32_t mVoiceLatencyFreq = 0;
    int64_t mLastLatencyQuery = -1;
    int32_t mEnableAGVoiceReuse = 0;
    int32_t mOptimizePausing = 0;
    int32_t mEnableAudioLatencySmooth = 0;
    int32_t mAudioLatencySmoothTime = 500;
    // Loudness monitor.
    float mRmsSum = 0.0f;
    int32_t mRmsCount = 0;
    int64_t mRmsLastTime = -1;
    mutable std::atomic<int32_t> mLastRmsLevel{-1};
    bool mAudioRMSMonitorEnabled = false;
    // Dropping.
    int32_t mEnableAudioDropFrame = 0;
    std::atomic<bool> mDropPhase{true};
    int32_t mDropCount = 0;
    int32_t mMaxDropFrameNum = 0x7fff;
    int32_t mEnableAudioDropAfterSeek = 0;
    int32_t mEnableAudioDropAfterLoop = 0;
    int32_t mDropWithoutLateness = 0;
    int32_t mSkipExpiredMode = 0;
    int32_t mSkipCount = 0;
    int32_t mConsecutiveWriteFailures = 0;
    int32_t mConfigClockStartUpdateCoefficientNumerator = 0;
    bool mStartCoefficientApplied = false;
    AudioOutletInfo mInfo;
    AudioPtsParam mPtsParam;
    int32_t mLastSerial = 0;
    int32_t mPcmCount = 0;
    std::atomic<int64_t> mCurrentPts{0};
};

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
