/*
 * Plays PCM through an AudioToolbox output unit that pulls its data, and can keep idle units in a
 * shared pool for reuse. write() and writeBlock() copy buffers into free blocks; the unit comes
 * through renderCallback() and render() to fetch the queued audio, so the two sides share the
 * block lists and a few atomics. open() must succeed before start(), and releaseUnit() gives the
 * unit up for close() and for a repeated open. mUnitMutex guards the unit pointer. A lazy pause or
 * resume only leaves a mark that the next audio write carries out.
 */
#include "player/audio/AUVoice.h"

#include <algorithm>
#include <utility>

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/zvm/ZVAVPlayerLifeCycle.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace at = zvplatform::audiotoolbox;

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AUVoice.cpp";

#define AU_LOG(level, ...) av_logger_cprintf((level), kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// Keys read from the parent at open.
constexpr int kKeyCodec = 6;
constexpr int kKeyProfile = 38;
constexpr int kKeyPreferBlocks = 58;
constexpr int kKeyBufferDuration = 61;  // ms of blocks to keep
constexpr int kKeyRequiredDuration = 62; // ms queued before the queue counts as filled
constexpr int kKeyBluetoothOpt = 397;
constexpr int kKeyOnlyOnPause = 399;
constexpr int kKeyEffectiveTime = 400;
constexpr int kKeyAddConsumingTime = 401;
constexpr int kKeyTimeoutMultiple = 402;
constexpr int kKeyDropHeader = 404;
constexpr int kKeyUnitPool = 770;
constexpr int kKeyUseOwnEndPts = 1060;
constexpr int kKeyReturnStartError = 1062;
constexpr int kKeyEndPts = 960; // int64
// Keys answered or set.
constexpr int kKeySerial = 96;
constexpr int kKeyDrained = 129;
constexpr int kKeyLazy = 385;
constexpr int kKeyBlockDuration = 392;
constexpr int kKeyLazyPaused = 386; // to the parent
constexpr int kKeyEndReached = 961; // to the parent
constexpr int kKeyCode = 98;
constexpr int kKeyPts = 67;
// Configuration keys.
constexpr int kCfgVoiceOperation = 49009;
constexpr int kCfgSessionGrabbing = 43000;

constexpr int kCodecAac = 2;
constexpr int kProfileHeAacV2 = 28;
constexpr int kResultTunedTimeout = 6;

enum : int { kLazyNone = 0, kLazyPause = 1, kLazyResume = 2 };

// Returns null exactly when *status is an error: a missing component becomes kAudio_ParamError,
// and a failed instance is reset to null.
at::AudioUnit newDefaultOutputUnit(at::OSStatus* status) {
    const at::AudioComponentDescription desc{at::kAudioUnitType_Output, at::kAudioUnitSubType_DefaultOutput,
                                             at::kAudioUnitManufacturer_System, 0, 0};
    at::AudioUnit unit = nullptr;
    at::AudioComponent component = at::AudioComponentFindNext(nullptr, &desc);
    *status = component != nullptr ? at::AudioComponentInstanceNew(component, &unit) : at::kAudio_ParamError;
    if (*status != at::noErr) unit = nullptr;
    return unit;
}

} // namespace

// -------------------------------------------------------------- AudioUnitPool

AudioUnitPool& AudioUnitPool::sharedPool() {
    // Held by pointer and never deleted, so no destructor runs at exit and the pool stays usable
    // while other statics are torn down.
    static AudioUnitPool* pool = new AudioUnitPool();
    return *pool;
}

AudioUnitPool::AudioUnitPool() = default;

AudioUnitPool::~AudioUnitPool() { clearPool(); }

// Hands the unit over to the caller. One that came back through releaseUnit() is uninitialized and
// has no callback, so format, callback and initialization must be set anew. Null when the pool is
// empty and no new unit can be made.
at::AudioUnit AudioUnitPool::getAudioUnit() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mUnits.empty()) {
        at::OSStatus status = at::noErr;
        return newDefaultOutputUnit(&status);
    }
    at::AudioUnit unit = mUnits.front();
    mUnits.pop_front();
    return unit;
}

// Takes ownership either way: the unit is kept, or disposed when the pool is full or terminal.
// Disposal happens after the lock is released, so it does not hold up other users of the pool.
void AudioUnitPool::pushbackAudioUnit(at::AudioUnit unit) {
    if (unit == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mTerminal && mUnits.size() < kMaxUnits) {
            mUnits.push_back(unit);
            return;
        }
    }
    at::AudioComponentInstanceDispose(unit);
}

// Empties the pool in one step under the lock, so the caller can dispose the units without it and
// no two callers get the same unit.
std::deque<at::AudioUnit> AudioUnitPool::takeAll() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mUnits, {});
}

void AudioUnitPool::clearPool() {
    for (at::AudioUnit unit : takeAll()) at::AudioComponentInstanceDispose(unit);
}

void AudioUnitPool::willTerminal() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set before clearing: a unit returned in between is disposed by pushbackAudioUnit()
        // instead of staying behind in an emptied pool.
        mTerminal = true;
    }
    clearPool();
}

void AudioUnitPool::close() { clearPool(); }

size_t AudioUnitPool::size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUnits.size();
}

// -------------------------------------------------------------------- AUVoice

AUVoice::AUVoice(AVSource* parent) : AVBlockVoice(kVoiceAudioUnit, parent) {}

AUVoice::~AUVoice() {
    // Read in its own scope, because close() reaches releaseUnit(), which locks the same
    // non-recursive mutex.
    bool held;
    {
        std::lock_guard<std::mutex> lock(mUnitMutex);
        held = mAudioUnit != nullptr;
    }
    if (held) close();
}

void AUVoice::logError(const char* what, int status) {
    av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, logContext(), kFile, "open", __LINE__, "%s, status:%d", what, status);
}

int AUVoice::setIntValue(int key, int value) {
    if (valueKey(key) == kKeySerial) {
        mSerial.store(value, std::memory_order_relaxed);
        return 0;
    }
    return AVBlockVoice::setIntValue(key, value);
}

int AUVoice::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case kKeyDrained:
        return getQueueIsEmpty(defaultValue);
    case kKeyLazy:
        return mLazyEnabled ? 1 : 0;
    case kKeyBlockDuration:
        return mBlockDurationMs.load(std::memory_order_relaxed);
    default:
        return AVBlockVoice::getIntValue(key, defaultValue);
    }
}

// 0 means fewer blocks than required are queued, -1 that enough are: with 3 required, 2 queued
// give 0 and 3 give -1. The default passed in is ignored.
int AUVoice::getQueueIsEmpty(int) const {
    const int queued = mBlockQueue.count();
    AU_LOG(AV_LOG_LEVEL_INFO, "check voice queue is empty, queue size: %d, required: %d", queued, mRequiredBlocks);
    return queued < mRequiredBlocks ? 0 : -1;
}

int AUVoice::statusReset() {
    mLazyState.store(kLazyNone, std::memory_order_release);
    mLazyPaused.store(false, std::memory_order_release);
    updateVolumeFadeMode(kVoiceFadeNone);
    return AVBlockVoice::statusReset();
}

void AUVoice::setupVoiceSampleParameters() {
    const int codec = AVSource::getIntValue(kKeyCodec, -1);
    const int profile = AVSource::getIntValue(kKeyProfile, -1);
    const bool split = codec == kCodecAac && profile == kProfileHeAacV2;
    AU_LOG(AV_LOG_LEVEL_INFO, "heaacv2 split:%d, profile:%d codec:%d", split ? 1 : 0, profile, codec);

    const int bufferMs = AVSource::getIntValue(kKeyBufferDuration, -1);
    if (bufferMs >= 1) {
        // Blocks times 1000, so the fraction survives the division: 200 ms at 48000 Hz with
        // 1024-sample frames gives 9375, hence 9 blocks. Anything under 3000 becomes 3; there is
        // no upper limit here.
        const int64_t b = static_cast<int64_t>(bufferMs) * mSampleRate / mFrameSampleNB;
        mBlockNumber = b < 3000 ? 3 : static_cast<int>(b / 1000);
    } else if (AVSource::getIntValue(kKeyPreferBlocks, 0) == 0 || split) {
        mBlockNumber = 10;
    } else {
        // Blocks for 240 ms, times 1000.
        const int64_t b = static_cast<int64_t>(mSampleRate) * 240 / mFrameSampleNB;
        // Kept within 3 to 10: at 48000 Hz, 1024-sample frames give 11250 and so 10 blocks,
        // 2048-sample frames give 5625 and so 5.
        mBlockNumber = b >= 11000 ? 10 : std::max(static_cast<int>(b / 1000), 3);
    }
    applyResamplingMargin();
    mBufferSize = mFrameSampleNB * mBytesPerSample * mChannels;
    mKeepDuration = split;
    if (split) mBufferSize /= 2;
    // Taken from the final block size, halved or not, and truncated to whole milliseconds: 4096
    // bytes of 4-byte frames are 1024 samples, at 48000 Hz 21 ms. onBlockUsedUp() and key 392 use
    // it.
    mBlockDurationMs.store(mBufferSize / mBytesPerSample / mChannels * 1000 / mSampleRate, std::memory_order_relaxed);
}

int AUVoice::open() {
    mBluetoothOpt = AVSource::getIntValue(kKeyBluetoothOpt, 0) != 0;
    mTimeoutMultiple = AVSource::getIntValue(kKeyTimeoutMultiple, 0);
    mOnlyOnPause = AVSource::getIntValue(kKeyOnlyOnPause, -1) != 0;
    mEffectiveTime = AVSource::getIntValue(kKeyEffectiveTime, -1);
    mEnableDropHeader = AVSource::getIntValue(kKeyDropHeader, -1);
    mAddConsumingTime = AVSource::getIntValue(kKeyAddConsumingTime, 0);
    mFromPool = AVSource::getIntValue(kKeyUnitPool, 0) != 0;
    mReturnStartError = AVSource::getIntValue(kKeyReturnStartError, 0);
    mUseOwnEndPts.store(AVSource::getIntValue(kKeyUseOwnEndPts, 0), std::memory_order_relaxed);
    AU_LOG(AV_LOG_LEVEL_INFO,
           "enable bluetooth opt: %d, timeout multiple: %d, only works on pause: %d, effective time: %d, enable drop "
           "header: %d, add consuming time: %d",
           mBluetoothOpt ? 1 : 0, mTimeoutMultiple, mOnlyOnPause ? 1 : 0, mEffectiveTime, mEnableDropHeader,
           mAddConsumingTime);
    // Checked here so that nothing is built after the terminal state, and again further down
    // because that state can set in while the unit is being configured.
    if (ZVAVPlayerLifeCycle::isTerminal()) return -1;

    const int ret = AVVoice::open();
    mVoiceOperationOpt = mConfig && mConfig->getIntValue(kCfgVoiceOperation, 0) == 2 ? 1 : 0;
    AU_LOG(AV_LOG_LEVEL_INFO, "mVoiceOperationOpt: %d, disableAudioSessionGrabbing: %d", mVoiceOperationOpt,
           mConfig ? mConfig->getIntValue(kCfgSessionGrabbing, 0) : 0);
    if (ret != 0 || mFrameSampleNB <= 0 || mFormatIndex == -1) return -1;
    AU_LOG(AV_LOG_LEVEL_INFO, "will open audio device.");

    // Blocks are interleaved: the flags of the interleaved member of the format's pair.
    const AVSupportFormat* table = getSupportFmts();
    at::AudioStreamBasicDescription format{};
    format.mSampleRate = mSampleRate;
    format.mFormatID = at::kAudioFormatLinearPCM;
    // Clearing the lowest bit picks the even entry of the pair: index 5 becomes 4, index 4 stays.
    format.mFormatFlags = static_cast<at::UInt32>(table[mFormatIndex & ~1].formatFlags);
    format.mBytesPerPacket = static_cast<at::UInt32>(mBytesPerSample * mChannels);
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = static_cast<at::UInt32>(mBytesPerSample * mChannels);
    format.mChannelsPerFrame = static_cast<at::UInt32>(mChannels);
    format.mBitsPerChannel = static_cast<at::UInt32>(mBytesPerSample * 8);

    const int requiredMs = AVSource::getIntValue(kKeyRequiredDuration, -1);
    const int64_t b = static_cast<int64_t>(requiredMs) * mSampleRate / mFrameSampleNB;
    mRequiredBlocks = b < 1000 ? 1 : static_cast<int>(b / 1000);
    AU_LOG(AV_LOG_LEVEL_INFO, "required duration: %d, required block number: %d", requiredMs, mRequiredBlocks);

    // Comes first because it settles mBlockNumber, which sizes the lists made next.
    setupVoiceSampleParameters();
    clearBlocks();
    mQueuedSamples.store(0, std::memory_order_relaxed);
    mBlockQueue.allocCaches(mBlockNumber);
    mFreeBlocks.allocCaches(mBlockNumber);
    mFreeBlocks.setMaximum(mBlockNumber);
    prepareBlocks();
    AU_LOG(AV_LOG_LEVEL_INFO,
           "will open audio device.mFrameSampleNB:%d,perFrame:%d.mChannels:%d, keepDuration:%d, bufferSize:%d block "
           "num:%d",
           mFrameSampleNB, mBytesPerSample, mChannels, mKeepDuration ? 1 : 0, mBufferSize, mBlockNumber);

    releaseUnit();
    at::AudioUnit unit = nullptr;
    at::OSStatus status = at::noErr;
    if (mFromPool) {
        unit = AudioUnitPool::sharedPool().getAudioUnit();
        if (unit == nullptr) {
            av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, logContext(), kFile, __func__, __LINE__, "no audio unit got");
            return -1;
        }
    } else {
        unit = newDefaultOutputUnit(&status);
        if (unit == nullptr) {
            logError("open audio unit error", status);
            return -1;
        }
    }
    // Format and callback go in before AudioUnitInitialize(). Until mAudioUnit is set, the unit
    // belongs to this function alone, so each failure below must dispose it itself; close() would
    // not find it.
    status = at::AudioUnitSetProperty(unit, at::kAudioUnitProperty_StreamFormat, at::kAudioUnitScope_Input, 0, &format,
                                      sizeof(format));
    if (status != at::noErr) {
        at::AudioComponentInstanceDispose(unit);
        logError("set stream format error", status);
        return -1;
    }
    const at::AURenderCallbackStruct callback{&AUVoice::renderCallback, this};
    status = at::AudioUnitSetProperty(unit, at::kAudioUnitProperty_SetRenderCallback, at::kAudioUnitScope_Input, 0,
                                      &callback, sizeof(callback));
    if (status != at::noErr) {
        at::AudioComponentInstanceDispose(unit);
        logError("set render callback error", status);
        return -1;
    }
    if (ZVAVPlayerLifeCycle::isTerminal()) {
        at::AudioComponentInstanceDispose(unit);
        return -1;
    }
    status = at::AudioUnitInitialize(unit);
    if (status != at::noErr) {
        at::AudioComponentInstanceDispose(unit);
        logError("initialize audio unit error", status);
        return -1;
    }
    // Published only when fully set up, so start() and setVolume() see either no unit or a usable
    // one.
    std::lock_guard<std::mutex> lock(mUnitMutex);
    mAudioUnit = unit;
    return 0;
}

int AUVoice::start() {
    // With this option the voice counts as started and its lists are open before the unit runs, so
    // the first render already finds them. Without it, render() answers kPullNotStarted until the
    // state changes at the end of this method.
    if (mBluetoothOpt) {
        AVVoice::start();
        openContainers();
    }
    at::OSStatus status = at::kAudioUnitErr_Uninitialized;
    {
        std::lock_guard<std::mutex> lock(mUnitMutex);
        if (mAudioUnit != nullptr) {
            status = at::AudioOutputUnitStart(mAudioUnit);
            if (status == at::noErr) mRunning.store(1, std::memory_order_release);
        }
    }
    if (status != at::noErr) {
        av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, logContext(), kFile, __func__, __LINE__,
                          "start audio unit error, status:%d", static_cast<int>(status));
        if (mBluetoothOpt) {
            // Undoes the early start; otherwise writers would wait for blocks that no running unit
            // uses up.
            AVVoice::stop();
            closeContainers();
        }
        return -1;
    }
    // Done after the lock is released, since setVolume() takes mUnitMutex itself.
    if (mMute.load(std::memory_order_relaxed) == 0) setVolume(mLeftVolume, mRightVolume);
    if (!mBluetoothOpt) {
        openContainers();
        AVVoice::start();
    }
    return 0;
}

void AUVoice::stop() {
    if (getState() == kStopped) return;
    // State and lists change first, so a writer in takeFreeBlock() gives up and new render() calls
    // pull nothing while the unit is being stopped.
    AVVoice::stop();
    closeContainers();
    {
        std::lock_guard<std::mutex> lock(mUnitMutex);
        if (mAudioUnit != nullptr && mRunning.load(std::memory_order_acquire) != 0) {
            at::AudioOutputUnitStop(mAudioUnit);
            mRunning.store(0, std::memory_order_release);
        }
    }
    updateVolumeFadeMode(kVoiceFadeNone);
}

void AUVoice::releaseUnit() {
    at::AudioUnit unit;
    bool running;
    {
        std::lock_guard<std::mutex> lock(mUnitMutex);
        // Taking the pointer out under the lock makes one caller the owner; the teardown then runs
        // without the lock.
        unit = mAudioUnit;
        running = mRunning.load(std::memory_order_acquire) != 0;
        mAudioUnit = nullptr;
        mRunning.store(0, std::memory_order_release);
    }
    if (unit == nullptr) return;
    if (running) at::AudioOutputUnitStop(unit);
    // Cleared so that a unit going back to the pool no longer points at this voice, which may be
    // destroyed before the unit is reused.
    const at::AURenderCallbackStruct none{nullptr, nullptr};
    at::AudioUnitSetProperty(unit, at::kAudioUnitProperty_SetRenderCallback, at::kAudioUnitScope_Input, 0, &none,
                             sizeof(none));
    at::AudioUnitUninitialize(unit);
    if (mFromPool) {
        AudioUnitPool::sharedPool().pushbackAudioUnit(unit);
    } else {
        at::AudioComponentInstanceDispose(unit);
    }
}

void AUVoice::close() {
    AVVoice::close();
    // Comes before the lists are cleared, because the unit must stop pulling before its blocks go.
    releaseUnit();
    updateVolumeFadeMode(kVoiceFadeNone);
    closeContainers();
    mBlockQueue.clear();
    mFreeBlocks.clear();
    mQueuedSamples.store(0, std::memory_order_relaxed);
}

// The unit receives only the left value. Without a unit the volume goes to the base alone, and
// start() applies mLeftVolume later.
void AUVoice::setVolume(float left, float right) {
    AVVoice::setVolume(left, right);
    // -1 means never set: the unit keeps its own volume.
    if (left < 0.0f) return;
    std::lock_guard<std::mutex> lock(mUnitMutex);
    if (mAudioUnit != nullptr) {
        at::AudioUnitSetParameter(mAudioUnit, at::kHALOutputParam_Volume, at::kAudioUnitScope_Input, 0, left, 0);
    }
}

int AUVoice::write(AVBuffer* buffer) {
    if (buffer != nullptr && buffer->bufType() == kBufferControl) {
        const int code = buffer->getIntValue(kKeyCode, -1);
        if (code == 4) {
            // Lazy mode only leaves a mark and wakes a waiting writer; the next audio or null
            // write starts the unit, on the writer's thread.
            if (lazy()) {
                AU_LOG(AV_LOG_LEVEL_INFO, "set lazy resume voice");
                mLazyState.store(kLazyResume, std::memory_order_release);
                mFreeBlocks.notify(true);
            } else {
                const int ret = start();
                if (ret != 0 && mReturnStartError != 0) return ret;
            }
            if (mOnlyOnPause) mResumeTime = utils::AVTime::getSystemTime();
        } else if (code == 3) {
            if (lazy()) {
                AU_LOG(AV_LOG_LEVEL_INFO, "set lazy pause voice");
                // Set before the transition so that render() turns silent at once, while the unit
                // itself runs on until the next write stops it.
                mLazyPaused.store(true, std::memory_order_release);
                mLazyState.store(kLazyPause, std::memory_order_release);
                mFreeBlocks.notify(true);
            } else if (getState() == kStarted) {
                stop();
            }
            updateVolumeFadeMode(kVoiceFadeNone);
        }
        return AVBlockVoice::write(buffer);
    }
    // A null buffer is accepted: it carries no data but lets a pending lazy transition happen.
    if (buffer == nullptr || buffer->bufType() == kBufferAudio) {
        if (mLazyEnabled) {
            // The exchange takes each mark once and cannot lose one stored meanwhile. A pause
            // followed by a resume before the next write leaves just the resume.
            const int transition = mLazyState.exchange(kLazyNone, std::memory_order_acq_rel);
            if (transition == kLazyPause) {
                AU_LOG(AV_LOG_LEVEL_INFO, "lazy pause voice");
                stop();
                if (AVSource* p = parent()) p->setIntValue(kKeyLazyPaused, 1);
            } else if (transition == kLazyResume) {
                AU_LOG(AV_LOG_LEVEL_INFO, "lazy resume voice");
                const int ret = start();
                mLazyPaused.store(false, std::memory_order_release);
                if (ret != 0 && mReturnStartError != 0) return ret;
            }
        }
        if (buffer != nullptr && getState() == kStarted) return writeBlock(buffer);
        return 0;
    }
    return AVBlockVoice::write(buffer);
}

// Tries without waiting, then waits for the rest of the time, at least 1 ms in total. With 40000
// ms left, one wait is capped at 0x7ffe = 32766 ms and the loop covers the remaining 7234.
AVBLOCK* AUVoice::takeFreeBlock(int64_t waitMs) {
    const int64_t deadline = utils::AVTime::getSystemTime() + std::max<int64_t>(waitMs, 1);
    for (;;) {
        if (AVBLOCK* block = mFreeBlocks.pop_l(utils::kAVListNoWait)) return block;
        // Stop, hold and lazy transitions end the wait, as does the time.
        if (mFreeBlocks.isClosed() || mLazyState.load(std::memory_order_acquire) != kLazyNone ||
            mLazyHold.load(std::memory_order_acquire) != 0 || getState() != kStarted) {
            return nullptr;
        }
        const int64_t left = deadline - utils::AVTime::getSystemTime();
        if (left <= 0) return nullptr;
        // One wait (0 would mean without limit, 0x7fff not at all); a wake-up
        // without a block goes round again.
        const int wait = static_cast<int>(std::min<int64_t>(left, utils::kAVListNoWait - 1));
        if (AVBLOCK* block = mFreeBlocks.pop_l(wait)) return block;
    }
}

int AUVoice::writeBlock(AVBuffer* buffer) {
    const int64_t now = utils::AVTime::getSystemTime();
    bool active = mBluetoothOpt;
    // With the pause-only setting the short wait applies for mEffectiveTime ms after a resume. Its
    // default of -1 makes the comparison fail, so the full second is then used.
    if (mOnlyOnPause) active = active && mResumeTime > 0 && now - mResumeTime < mEffectiveTime;
    int64_t waitMs = 1000;
    if (active) {
        const int m = mTimeoutMultiple >= 2 ? mTimeoutMultiple : 3;
        // Whole milliseconds per frame times the multiple: 1024 samples at 48000 Hz are 21 ms,
        // times the fallback 3 gives 63 ms. A multiple below 2 is replaced by 3.
        waitMs = static_cast<int64_t>(mFrameSampleNB) * 1000 / mSampleRate * m;
        if (mAddConsumingTime != 0) waitMs += mPendingMs.load(std::memory_order_relaxed);
    }
    AVBLOCK* block = takeFreeBlock(waitMs);
    ++mWriteCount;
    if (block != nullptr) {
        if (!fillBlock(block, buffer, false, false)) freeBlock(block);
        return 0;
    }
    if (mLazyState.load(std::memory_order_acquire) != kLazyNone || mLazyHold.load(std::memory_order_acquire) != 0 ||
        getState() != kStarted) {
        return 0;
    }
    if (active) return kResultTunedTimeout;
    AU_LOG(AV_LOG_LEVEL_WARN, "au[bc%lld,pts:%lld]", static_cast<long long>(mWriteCount),
           static_cast<long long>(buffer->getInt64Value(kKeyPts, 0)));
    return -1;
}

void AUVoice::onBlockUsedUp(const AVBLOCK& block, bool lastOfPull) {
    int64_t end;
    if (mUseOwnEndPts.load(std::memory_order_relaxed) != 0) {
        end = mEndPts.load(std::memory_order_relaxed);
    } else {
        AVSource* p = parent();
        end = p != nullptr ? static_cast<int64_t>(p->getInt64Value(kKeyEndPts, 0)) : 0;
    }
    if (end <= 0) return;
    // Within a pull the mark lies one block earlier: with an end of 10000 and 21 ms blocks, pts
    // 9979 reports the end, while the last block of a pull needs 10000. An end of 0 or less means
    // none.
    const int64_t limit = lastOfPull ? end : end - mBlockDurationMs.load(std::memory_order_relaxed);
    if (block.pts >= limit) {
        if (AVSource* p = parent()) p->setIntValue(kKeyEndReached, 1);
    }
}

int AUVoice::render(at::AudioBufferList* list, at::UInt32 frames) {
    if (getState() != kStarted) return kPullNotStarted;
    // Silence with a success status keeps the unit running during a lazy pause, and queued blocks
    // stay where they are.
    if (mLazyPaused.load(std::memory_order_acquire)) {
        zeroBufferList(list);
        return at::noErr;
    }
    if (mAddConsumingTime == 0) return pullBlocks(list, frames, nullptr);
    int copiedMs = 0;
    const int status = pullBlocks(list, frames, &copiedMs);
    if (status != at::noErr) return status;
    const int64_t now = utils::AVTime::getSystemTime();
    const int64_t last = mLastCallbackTime.load(std::memory_order_relaxed);
    // Estimates the audio still to be played: the earlier amount less the time since the last
    // callback, never below 0. With 40 ms pending at 1000 and a callback at 1030 that copies 20
    // ms, 10 + 20 = 30 is stored. writeBlock() adds it to its short wait.
    const int64_t left =
        last > 0 ? std::max<int64_t>(last + mPendingMs.load(std::memory_order_relaxed) - now, 0) : 0;
    mPendingMs.store(static_cast<int32_t>(copiedMs + left), std::memory_order_relaxed);
    mLastCallbackTime.store(now, std::memory_order_relaxed);
    return status;
}

at::OSStatus AUVoice::renderCallback(void* refCon, at::AudioUnitRenderActionFlags*, const at::AudioTimeStamp*,
                                     at::UInt32, at::UInt32 frames, at::AudioBufferList* list) {
    return static_cast<AUVoice*>(refCon)->render(list, frames);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
