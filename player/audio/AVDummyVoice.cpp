/*
 * Consumes audio without a device. write() turns control buffers into start() and stop() and hands
 * audio to writeBlock(), which marks the bytes as used, reports the write time and then holds the
 * calling thread for roughly the buffer's duration. That wait is either a plain sleep or one
 * corrected by a debt in microseconds carried from buffer to buffer.
 */
#include "player/audio/AVDummyVoice.h"

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVDummyVoice.cpp";

constexpr int kKeyConfig = 179;
constexpr int kKeyPacing = 25075;
constexpr int kKeyCode = 98;
constexpr int kKeyFrameSamples = 53;
constexpr int kKeyBytes = 74;
constexpr int kCfgAccurateSleep = 42007;
// An accurate sleep aims this much short of the buffer's duration.
constexpr int64_t kSleepLeadUs = 400;

} // namespace

AVDummyVoice::AVDummyVoice(AVSource* parent) : AVVoice(kVoiceDummy, parent) {
    yqbkit::RefDyn<AVConfig> config;
    AVSource::getRefDyn(kKeyConfig, config);
    mConfig = config.toRefPtr();
    // Without a configuration the value is 0, and any value other than 1 selects the plain
    // millisecond sleep in writeBlock().
    mAccurateSleep = mConfig ? mConfig->getIntValue(kCfgAccurateSleep, 0) : 0;
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "accurate sleep %d", mAccurateSleep);
}

AVDummyVoice::~AVDummyVoice() = default;

void AVDummyVoice::stop() {
    AVVoice::stop();
    // Wakes the writer only after the base has stopped, because writeBlock() reads the state right
    // after its sleep to decide whether the debt may change.
    mSleeper.wakeup();
}

void AVDummyVoice::close() {
    AVVoice::close();
    mSleeper.wakeup();
}

int AVDummyVoice::write(AVBuffer* buffer) {
    if (buffer == nullptr) return -1;
    const int type = buffer->bufType();
    if (type == kBufferControl) {
        const int code = buffer->getIntValue(kKeyCode, -1);
        if (code == 4) {
            start();
        } else if (code == 3 && getState() == kStarted) {
            stop();
        }
    } else if (type == kBufferAudio && getState() == kStarted) {
        writeBlock(buffer);
    }
    // An audio buffer gets here only after its sleep, and also when the voice is not started and
    // nothing was consumed.
    return AVVoice::write(buffer);
}

// For 20 ms the target is 19600 µs: a debt of 500 gives a sleep of 19100, while a debt of 20000 is
// reset to 0 and gives the full 19600.
int64_t AVDummyVoice::accurateSleepUs(int64_t durationMs, int64_t& debtUs) {
    const int64_t target = durationMs * 1000 - kSleepLeadUs;
    if (target < debtUs) debtUs = 0;
    return target - debtUs;
}

int AVDummyVoice::writeBlock(AVBuffer* buffer) {
    ++mWriteCount;
    buffer->setOffset(buffer->getIntValue(kKeyBytes, 0));
    reportWriteTime();
    if (mSampleRate <= 0) return 0;
    // Widened before the multiplication so that it cannot overflow 32 bits. The division drops the
    // fraction: 1024 samples at 44100 Hz give 23 ms.
    const int64_t durationMs = static_cast<int64_t>(buffer->getIntValue(kKeyFrameSamples, 0)) * 1000 / mSampleRate;
    if (AVSource::getIntValue(kKeyPacing, -1) <= 0) return 0;
    if (mAccurateSleep == 1) {
        const int64_t target = durationMs * 1000 - kSleepLeadUs;
        const int64_t sleepUs = accurateSleepUs(durationMs, mSleepDebtUs);
        const int64_t before = utils::AVTime::getSystemNanoTime();
        mSleeper.sleep_us(sleepUs, this);
        // Compared with the full target, not the shortened sleep, so that repaid debt cancels out:
        // with a debt of 500 and a target of 19600, sleeping 19300 instead of 19100 leaves 500 -
        // 300 = 200, the new oversleep alone.
        const int64_t elapsedUs = (utils::AVTime::getSystemNanoTime() - before) / 1000;
        // A sleep cut short by a stop owes nothing to the next one.
        if (getState() == kStarted) mSleepDebtUs += elapsedUs - target;
    } else {
        mSleeper.sleep(durationMs, this);
    }
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
