/*
 * Moves data between the player's buffers and FFmpeg's send and receive calls for both audio and
 * video. write turns a packet buffer into an AVPacket, following the serial to track seeks, and
 * sends it; read receives a frame, lets the subclass treat it and puts it into a pooled buffer
 * with its serial, size and format change. The seek record links the two: write sets the target
 * pts, and read hides frames below it and clears it once reached. The base open has to run before
 * a subclass creates the context, codecOpened after that, and start opens the pool that read takes
 * its buffers from.
 */
#include "player/codec/FFCodecer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVParameter.h"
#include "core/zvm/MediaTransportInterface.h"
#include "player/codec/AudioDecoderMonitor.h"
#include "player/codec/DecoderInputBuffer.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "FFCodecer.cpp";

// Keys of the parent (the decoder module, then the player's option store).
enum : int {
    kKeyLogHandle = 177,
    kKeyConfig = 179,
    kKeyStreamParameter = 240,
    kKeyHurryUp = 259,
    kKeyDroppedFrames = 316,
    kKeyObserver = 375,
    kKeyLastError = 602,
    kKeyErrorState = 945,
    kKeyFirstAudioPacketTime = 1131,
    kKeyFirstAudioFrameTime = 1132,
    kKeyReportSendErrors = 25156,
    kKeyMultiple = 25087,
    kKeyPeriod = 25088,
    kKeyCheckCount = 25089,
    kKeyUseControlTarget = 25201,
    kKeySkipChangeBeforeTarget = 25241,
    kKeyDropOnDecoderSwitch = 25306,
};

// Keys of packets and frame buffers.
enum : int {
    kKeyStreamIndex = 3,
    kKeyCodecId = 5,
    kKeyPts = 67,
    kKeyDts = 68,
    kKeyFrameSize = 74,
    kKeyFlags = 75,
    kKeyDuration = 76,
    kKeyPacket = 79,
    kKeySerial = 96,
    kKeyDrop = 260,
    kKeyFormatChange = 284,
    kKeyPtsFromDts = 669,
};

// Configuration keys of the audio decoder monitor.
enum : int {
    kCfgMonitorQueueThresh = 42862,
    kCfgMonitorWaitMs = 42867,
    kCfgMonitorWaitOnWrite = 42876,
};

// Stored at the parent under key 945 to tell a failed send from a failed receive; the next
// successful call of the same kind writes 0 there.
constexpr int kErrorSend = 1010;
constexpr int kErrorReceive = 1011;
constexpr int kParameterPadding = 64;
constexpr int kAccurateSerial = -2;

int64_t monotonicMs() { return utils::AVTime::getSystemTime(); }

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// An AVBuffer holding a copy of bytes, with zeroed padding behind them.
AVBuffer* makeParameterBuffer(const uint8_t* data, size_t size) {
    auto* buffer = new AVBuffer(kBufferControl);
    const size_t capacity = size + kParameterPadding;
    unsigned char* block = buffer->allocData(capacity);
    if (block) {
        std::memset(block, 0, capacity);
        if (data && size > 0) std::memcpy(block, data, size);
        buffer->setSize(static_cast<int>(size));
    }
    return buffer;
}

}  // namespace

#define FF_INFO(...) av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
// Error lines also go to the player's log handle (key 177), kind 0 with the
// FFmpeg error code.
#define FF_ERROR(code, ...) \
    av_logger_printf(AV_LOG_LEVEL_ERROR, kTag, logSlot(), 0, (code), this, kFile, __func__, __LINE__, __VA_ARGS__)


// The tag goes along with each frame that read hands out, and tells type 2 from the other types.
FFCodecer::FFCodecer(int type, int id, int flags)
    : AVCodecer(type, id, flags), mMediaTag(type == 2 ? 0x1ffffff2 : 0x1ffffff3), mClock(&monotonicMs) {}

FFCodecer::~FFCodecer() {
    releaseCodec();
    delete mMonitor;
    mMonitor = nullptr;
    mConfig = nullptr;
    // The pools free what they still hold when they die.
}

// ------------------------------------------------------------------ values

int FFCodecer::parentInt(int key, int defaultValue) const {
    AVSource* p = parent();
    return p ? p->getIntValue(key, defaultValue) : defaultValue;
}

int64_t FFCodecer::parentInt64(int key, int64_t defaultValue) const {
    AVSource* p = parent();
    // The default passes through an unsigned type and back, so -1 comes out as -1 again.
    return p ? static_cast<int64_t>(p->getInt64Value(key, static_cast<unsigned long long>(defaultValue)))
             : defaultValue;
}

long FFCodecer::parentPtr(int key) const {
    AVSource* p = parent();
    return p ? p->getPtrValue(key) : 0;
}

void FFCodecer::setParentInt(int key, int value) {
    if (AVSource* p = parent()) p->setIntValue(key, value);
}

void FFCodecer::setParentInt64(int key, int64_t value) {
    if (AVSource* p = parent()) p->setInt64Value(key, static_cast<unsigned long long>(value));
}

int FFCodecer::configInt(int key, int defaultValue) const {
    return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue;
}

Strong<StreamParameter> FFCodecer::streamParameter() const {
    Strong<StreamParameter> parameter;
    if (AVSource* p = parent()) p->getStrong(kKeyStreamParameter, parameter);
    return parameter;
}

AVOsWrapper* const* FFCodecer::logSlot() const {
    return reinterpret_cast<AVOsWrapper* const*>(parentPtr(kKeyLogHandle));
}

int FFCodecer::buffersOut() const {
    // Capacity 8 with 5 free gives 3 out. Taking the larger of the two first keeps the result from
    // going negative when the capacity is -1 or below the free count.
    return std::max(poolCapacity(), freeBuffers()) - freeBuffers();
}

int FFCodecer::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 155:
        return -1;
    case 156:
        return freeBuffers();
    case 157:
        return buffersOut() > 1 ? -1 : 0;
    case 174:
        return poolCapacity() >= freeBuffers() ? poolCapacity() : freeBuffers();
    case 234:
        return 0;
    case 323:
        return 3;
    case 74:
        return mFrameSize;
    case 441:
        return mCodecKind;
    case 442:
        return mDecoderKind;
    case 1039:
        return freeBuffers() == 0 ? 1 : 0;
    case 1081:
        // One less than the buffers out, so -1 when none is out.
        return buffersOut() - 1;
    default:
        return AVCodecer::getIntValue(key, defaultValue);
    }
}

// --------------------------------------------------------------- lifecycle

int FFCodecer::open() {
    const int result = AVSource::open();

    // The set-up goes on whatever AVSource::open returned; its result is handed back at the end.
    yqbkit::RefDyn<AVConfig> config;
    if (AVSource* p = parent()) p->getRefDyn(kKeyConfig, config);
    mConfig = config.toRefPtr();

    // close leaves this copy in place, so a reopened codecer gives the new context the latest
    // extradata, including any that arrived inside a packet.
    if (!mParameter) {
        Strong<StreamParameter> parameter = streamParameter();
        if (parameter) {
            const size_t size = parameter->getSize();
            mParameter = makeParameterBuffer(parameter->getData(), size);
            FF_INFO("parameterSize: %zu, %zu", size, size + kParameterPadding);
        }
    }

    if (!mScratchPacket) mScratchPacket = av_packet_alloc();
    initCache();
    // Clears target, serial and packet count, so that a reopened codecer does not hide frames
    // because of an earlier seek.
    mSeek = SeekRecord();

    mReportSendErrors = parentInt(kKeyReportSendErrors, 0);
    mPeriod = parentInt(kKeyPeriod, -1);
    mMultiple = parentInt(kKeyMultiple, -1);
    mCheckCount = parentInt(kKeyCheckCount, -1);
    mDropOnDecoderSwitch = parentInt(kKeyDropOnDecoderSwitch, 0);
    // A stored 0 selects the built-in values 300 and 10, while an absent key stays at -1.
    if (mPeriod == 0) mPeriod = 300;
    if (mMultiple == 0) mMultiple = 10;
    FF_INFO("dynamic df: period: %d, multiple: %d, check count: %d, HWDec2SWDec: %d", mPeriod, mMultiple,
            mCheckCount, mDropOnDecoderSwitch);
    return result;
}

// Can run twice, from close and then from the destructor: the FFmpeg free functions accept null
// and reset the pointer they are given.
void FFCodecer::releaseCodec() {
    if (mContext) {
        if (mContext->opaque) av_freep(&mContext->opaque);
        // The context owns its extradata copy: freed with it.
        avcodec_free_context(&mContext);
    }
    av_frame_free(&mReceiveFrame);
    av_packet_free(&mScratchPacket);
}

void FFCodecer::close() {
    AVSource::close();
    if (mMonitor) mMonitor->stop();
    mFramePool.clear();
    // Resets the maximum along with the contents. initCache skips filling when the wanted count
    // equals the current one, so an old maximum would leave a reopened codecer with an empty pool.
    mFramePool.setMaximum(-1);
    mPacketQueue.clear();
    releaseCodec();
    // The monitor stays until the destructor: buffers still out with
    // consumers signal it when they come back.
}

int FFCodecer::start() {
    if (mMonitor) mMonitor->start();
    const int result = AVCodecer::start();
    mFramePool.open();
    mPacketQueue.open();
    return result;
}

void FFCodecer::stop() {
    AVCodecer::stop();
    mFramePool.close();
    mPacketQueue.close();
    if (mMonitor) mMonitor->stop();
}

// Closes the frame pool and stops the monitor, the two places where read and write can wait. The
// packet queue is left open, as read takes from it without waiting.
void FFCodecer::handleSignalCtl(AVBuffer* buffer) {
    AVCodecer::handleSignalCtl(buffer);
    mFramePool.close();
    if (mMonitor) mMonitor->stop();
}

// Needed after a seek, and also before a drained decoder accepts packets again. The last serial is
// kept, so the next packet with a different one still counts as a change.
void FFCodecer::flush() {
    if (mContext) avcodec_flush_buffers(mContext);
    mSeek.targetPts = 0;
    mSeek.packetsSent = 0;
    if (mMonitor) mMonitor->reset();
    FF_INFO("flush codec.");
}

void FFCodecer::codecOpened() {
    // Taken right after opening, before any packet is decoded, because the decoder may overwrite
    // the context's profile later.
    if (mContext) mProfile = mContext->profile;
    // Null selects the stream parameter itself as the configuration record.
    transportParameterPacket(nullptr);
}

void FFCodecer::copyExtradataToContext() {
    if (!mContext) return;
    const size_t size = mParameter ? mParameter->getSize() : 0;
    if (size == 0 || size > static_cast<size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return;
    // Must come from FFmpeg's allocator, since avcodec_free_context frees it. The zeroed tail is
    // there for bitstream readers that read past the end of the data.
    auto* copy = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!copy) return;
    std::memcpy(copy, mParameter->getData(), size);
    mContext->extradata = copy;
    mContext->extradata_size = static_cast<int>(size);
}

void FFCodecer::logUnusedOptions(void* dictionary, const char* decoderName) {
    auto* options = static_cast<AVDictionary*>(dictionary);
    if (!options || av_dict_count(options) == 0) return;
    std::string keys;
    const AVDictionaryEntry* entry = nullptr;
    // An empty key together with AV_DICT_IGNORE_SUFFIX matches every entry, which makes this a
    // walk over the whole dictionary.
    while ((entry = av_dict_get(options, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        if (!keys.empty()) keys += ",";
        keys += entry->key;
    }
    FF_INFO("options not taken by %s: %s", decoderName ? decoderName : "", keys.c_str());
}

// ------------------------------------------------------------------- write

int FFCodecer::write(AVBuffer* buffer) {
    if (buffer && buffer->bufType() != kBufferPacket) return checkBuffer(buffer);
    if (!mContext || !mScratchPacket) return kCodecerStopped;
    if (isVideoCodecer() && mDynamicDropping) updateFrameDroppingMode();

    int drop = 0;
    AVPacket* packet = initPacket(buffer, drop);
    // An empty packet buffer is not the end of input: sending it would drain
    // the decoder.
    if (buffer && !packet->data && packet->side_data_elems == 0) return 0;
    // Before the send, because it may remove the side data that the decoder would otherwise read.
    if (buffer) handleNewExtradata(packet);

    // A video packet whose container gave no pts carries its dts in that
    // place. The decoder is told it has none: it would hand that time to the
    // picture the packet holds, which is shown later than it is decoded with
    // B-frames. Such frames take FFmpeg's best-effort time instead.
    const int64_t pts = packet->pts;
    if (buffer && isVideoCodecer() && buffer->getIntValue(kKeyPtsFromDts, 0) == 1) packet->pts = AV_NOPTS_VALUE;
    const int ret = avcodec_send_packet(mContext, packet);
    // A carried packet belongs to the buffer, so the change must not outlast the call. The monitor
    // below also needs the real value.
    packet->pts = pts;
    if (ret < 0) {
        if (ret == AVERROR(EAGAIN)) return kCodecerAgain;
        // While draining, any error other than EAGAIN counts as the end, as does a send to a
        // decoder that is already drained.
        if (!buffer || ret == AVERROR_EOF) return kCodecerEndOfStream;
        FF_ERROR(ret, "%s decoder send pkt  error.code:%d msg:%s", isVideoCodecer() ? "v" : "a", ret,
                 errorText(ret).c_str());
        setParentInt(kKeyLastError, 1);
        setParentInt(kKeyErrorState, kErrorSend);
        mSendErrorRaised = 1;
        // Reported as success unless key 25156 is 1, so a damaged packet is passed over and the
        // caller goes on with the next one. The failure still shows in the parent's keys.
        return mReportSendErrors == 1 ? ret : 0;
    }

    if (mSendErrorRaised) {
        mSendErrorRaised = 0;
        setParentInt(kKeyErrorState, 0);
    }
    // Follows a successful send, so a packet refused with EAGAIN and offered again reaches the
    // observer once.
    if (buffer) notifyDecoderInput(buffer, packet);
    ++mSeek.packetsSent;
    if (mMonitor && mMonitorOn && buffer) {
        mMonitor->checkAndInsertPts(packet->pts);
        // The same key decides which side waits: 1 makes write wait here, 0 makes read wait.
        if (configInt(kCfgMonitorWaitOnWrite, 0) == 1) {
            mMonitor->checkAndWait(configInt(kCfgMonitorQueueThresh, 8), configInt(kCfgMonitorWaitMs, -1));
        }
    }
    return 0;
}

AVPacket* FFCodecer::initPacket(AVBuffer* buffer, int& drop) {
    AVPacket* scratch = mScratchPacket;
    if (!buffer) {
        av_packet_unref(scratch);
        scratch->data = nullptr;
        scratch->size = 0;
        drop = 0;
        return scratch;
    }

    const int serial = buffer->getIntValue(kKeySerial, 0);
    const int64_t pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, static_cast<unsigned long long>(AV_NOPTS_VALUE)));
    // If the buffer carries an AVPacket, that packet is sent as it is, with its side data;
    // otherwise the scratch packet is filled from the buffer's fields.
    auto* carried = reinterpret_cast<AVPacket*>(buffer->getPtrValue(kKeyPacket));

    if (isVideoCodecer()) {
        if (carried && !mFirstPacketTaken) {
            // Byte position just behind the first packet: pos 48 and size 1000 give 1048. It has
            // to be read before pos is overwritten with the serial further down.
            mFirstPacketValue.store(carried->pos + carried->size, std::memory_order_relaxed);
            mFirstPacketTaken = true;
        }
        if (mDropOnDecoderSwitch) {
            if (mControl65Value || mDroppingOn) {
                // The larger value wins, so a stricter discard level already set is kept. The
                // branch below leaves negative levels, such as AVDISCARD_NONE, untouched.
                mContext->skip_frame = std::max(mContext->skip_frame, AVDISCARD_NONREF);
            } else if (mContext->skip_frame >= 0) {
                mContext->skip_frame = AVDISCARD_DEFAULT;
            }
        }
    }

    // Runs once per change of serial. A packet offered again after kCodecerAgain passes it by, as
    // its serial is already recorded.
    if (serial != mSeek.serial) {
        if (!isVideoCodecer() && mSeekCompleted && mSeekPosition >= 0) {
            mSeekCompleted = false;
            setParentInt64(kKeyFirstAudioPacketTime, utils::AVTime::getCurrentTimeOfDay());
        }
        // A hidden run after shown packets of the same seek (B-frames of a
        // GOP whose P frame was shown) keeps the pending target: taking the
        // next shown packet's pts would hide pictures at the seek target.
        const bool sameSeek = serial == mSeek.anchorSerial && mSeek.targetPts != 0;
        // Going from serial -2 to a shown one ends the hidden run of an accurate seek, and the pts
        // of the first shown packet becomes the target for read.
        if (mSeek.serial == kAccurateSerial && serial >= 0 && !sameSeek) {
            mSeek.targetPts = pts;
            mSeek.anchorSerial = serial;
            if (mSeekPosition > 0 && parentInt(kKeyUseControlTarget, 0) == 1) {
                mSeek.targetPts = mSeekPosition;
                // No shown serial equals -255, so a target taken from the seek position is not
                // moved earlier by the check below.
                mSeek.anchorSerial = -255;
            }
            FF_INFO("accurate seekTime : %lld", static_cast<long long>(mSeek.targetPts));
        }
        if (isVideoCodecer()) {
            // Hidden pictures are decoded only so that others can refer to them, so non-reference
            // ones can be skipped. A shown serial returns to the default level unless mHighFps is
            // set.
            mContext->skip_frame =
                (serial < 0 || mHighFps) ? std::max(mContext->skip_frame, AVDISCARD_NONREF) : AVDISCARD_DEFAULT;
        }
        mSeek.serial = serial;
    }

    // Packets come in decode order: a shown packet presented before the
    // target (a B-frame after the first shown P frame) moves it earlier, so
    // the first picture after a seek is the earliest one shown.
    if (serial >= 0 && serial == mSeek.anchorSerial && mSeek.targetPts != 0 && pts != AV_NOPTS_VALUE &&
        pts < mSeek.targetPts) {
        // With a first shown P frame at 2120 and a B frame following at 2040, the target becomes
        // 2040 and the B frame is shown.
        mSeek.targetPts = pts;
    }

    if (carried) {
        carried->pos = serial;
        drop = buffer->getIntValue(kKeyDrop, 0);
        return carried;
    }

    av_packet_unref(scratch);
    // Borrowed from the buffer, with no reference count. avcodec_send_packet therefore makes its
    // own copy, and the next av_packet_unref does not free these bytes.
    scratch->data = const_cast<uint8_t*>(buffer->getData());
    scratch->size = static_cast<int>(std::min<unsigned long>(buffer->getSize(), INT_MAX));
    if (!scratch->data) scratch->size = 0;
    scratch->pts = pts;
    scratch->dts = static_cast<int64_t>(buffer->getInt64Value(kKeyDts, static_cast<unsigned long long>(AV_NOPTS_VALUE)));
    scratch->stream_index = buffer->getIntValue(kKeyStreamIndex, 0);
    scratch->flags = buffer->getIntValue(kKeyFlags, 0);
    scratch->duration = static_cast<int64_t>(buffer->getInt64Value(kKeyDuration, 0));
    scratch->pos = serial;
    drop = buffer->getIntValue(kKeyDrop, 0);
    FF_INFO("drop:%d", drop);
    return scratch;
}

void FFCodecer::handleNewExtradata(AVPacket* packet) {
    size_t size = 0;
    uint8_t* data = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
    if (!data || size == 0 || size > static_cast<size_t>(INT_MAX)) return;
    // A positive answer from checkParameter means there is nothing new to pass on, so the decoder
    // is spared a reconfiguration.
    if (checkParameter(mParameter, data, static_cast<int>(size))) {
        av_packet_free_side_data(packet);
        return;
    }
    // The context keeps the copy it was opened with; the decoder reads the
    // new bytes from the side data, which stays on the packet.
    AVBuffer* replaced = mParameter;
    // Copied because the side data goes away with the packet. The old buffer is given back after
    // the new one is in place.
    mParameter = makeParameterBuffer(data, size);
    if (replaced) replaced->giveBack();
    transportParameterPacket(mParameter);
}

// -------------------------------------------------------- frame dropping

void FFCodecer::updateFrameDroppingMode() {
    const bool dropping = mContext->skip_frame >= AVDISCARD_NONREF;
    const int64_t now = mClock();
    // While frames are being dropped, both the gap between checks and the threshold below double:
    // a period of 300 becomes 600.
    const int64_t period = dropping ? 2 * static_cast<int64_t>(mPeriod) : mPeriod;
    if (now - mLastCheckTime <= period) return;

    const int hurry = parentInt(kKeyHurryUp, 0);
    int64_t threshold = 0;
    // Duration times multiple: 40 with 10 gives 400, or 800 while dropping. On overflow the
    // largest value is used, which no hurry-up time can exceed.
    if (__builtin_mul_overflow(parentInt64(kKeyDuration, -1), static_cast<int64_t>(mMultiple), &threshold)) {
        threshold = INT64_MAX;
    }
    if (dropping && __builtin_mul_overflow(threshold, static_cast<int64_t>(2), &threshold)) threshold = INT64_MAX;
    const int dropped = parentInt(kKeyDroppedFrames, -1);
    const int count = dropped > 0 ? dropped : 0;
    const int64_t delta = static_cast<int64_t>(count) - mLastDropCount;

    // Either sign of lag is enough to start: a hurry-up time of 450 against 400, or enough frames
    // dropped since the last check. Stopping requires both to be absent.
    if ((threshold < hurry || delta >= mCheckCount) && mContext->skip_frame <= AVDISCARD_NONREF - 1) {
        mContext->skip_frame = AVDISCARD_NONREF;
        mDroppingOn = 1;
        FF_INFO("dynamic df: discard all non ref, hurryup time: %d, threshold: %lld, drop count: %d, last count: %d",
                hurry, static_cast<long long>(threshold), count, mLastDropCount);
    } else if (threshold >= hurry && mContext->skip_frame >= AVDISCARD_NONREF && delta < mCheckCount) {
        mContext->skip_frame = AVDISCARD_DEFAULT;
        mDroppingOn = 0;
        FF_INFO("dynamic df: turn off frame dropping, hurryup time: %d, threshold: %lld, drop count: %d, "
                "last count: %d",
                hurry, static_cast<long long>(threshold), count, mLastDropCount);
    }
    mLastCheckTime = now;
    // Updated with each completed check, so the next difference covers only the frames dropped in
    // between.
    mLastDropCount = count;
}

// -------------------------------------------------------------------- read

int FFCodecer::read(AVBuffer*& out, int kind) {
    // Cleared first, so that the paths returning an error leave the caller with null.
    out = nullptr;
    if (kind == 3 && mPacketQueueOn > 0) {
        AVBuffer* packet = mPacketQueue.dequeue_l(utils::kAVListNoWait);
        if (!packet) {
            FF_INFO("Fail to read video pkt from queue.");
            return kCodecerStopped;
        }
        FF_INFO("read pkt from sw queue, pts\xEF\xBC\x9A%llu", packet->getInt64Value(kKeyPts, 0));
        out = packet;
        return 0;
    }
    if (!mContext || !mReceiveFrame) return kCodecerStopped;

    const int ret = avcodec_receive_frame(mContext, mReceiveFrame);
    if (ret < 0) {
        // The decoder needs another packet before it can give a frame; AVERROR_EOF below means
        // that draining has finished.
        if (ret == AVERROR(EAGAIN)) return kCodecerAgain;
        if (ret == AVERROR_EOF) return kCodecerEndOfStream;
        FF_ERROR(ret, "%s decoder receive frame error.code:%d msg:%s", isVideoCodecer() ? "v" : "a", ret,
                 errorText(ret).c_str());
        setParentInt(kKeyLastError, 1);
        setParentInt(kKeyErrorState, kErrorReceive);
        mReceiveErrorRaised = 1;
        return ret;
    }
    if (mReceiveErrorRaised) {
        mReceiveErrorRaised = 0;
        setParentInt(kKeyErrorState, 0);
    }
    // Before processBuffer, which may change the pts: the monitor has to see the value that came
    // out of the decoder.
    if (mMonitor && mMonitorOn) mMonitor->checkAndRemovePts(mReceiveFrame->pts);

    if (processBuffer(mReceiveFrame) != 0) return kCodecerStopped;

    if (mMonitor && mMonitorOn && configInt(kCfgMonitorWaitOnWrite, 0) == 0) {
        mMonitor->checkAndWait(configInt(kCfgMonitorQueueThresh, 8), configInt(kCfgMonitorWaitMs, -1));
    }

    AVBuffer* buffer = mFramePool.pop_l(utils::kAVListWaitItem);
    if (!buffer) return kCodecerStopped;
    // Frames are exchanged, not copied: the decoded one goes into the buffer, and the one the
    // buffer held becomes the target of the next receive. A buffer without a frame gets a new one.
    auto* spare = reinterpret_cast<AVFrame*>(buffer->getMutData());
    if (!spare) spare = av_frame_alloc();
    if (!spare) {
        // Returned to the pool, which would otherwise shrink by one buffer with each failure.
        mFramePool.push_l(buffer, true);
        return kCodecerStopped;
    }
    buffer->setRecycle(this);
    AVFrame* frame = mReceiveFrame;
    // The second argument is the media tag, not a length; the byte size is stored under key 74
    // below.
    buffer->setRefData(reinterpret_cast<unsigned char*>(frame), static_cast<unsigned long>(mMediaTag));
    mReceiveFrame = spare;

    // A frame without a pts is never taken for one before the target.
    int serial = mSeek.serial;
    const bool hasPts = frame->pts != AV_NOPTS_VALUE;
    const bool beforeTarget =
        serial == kAccurateSerial || (serial >= 0 && hasPts && frame->pts < mSeek.targetPts);
    if (beforeTarget) {
        serial = kAccurateSerial;
        if (parentInt(kKeySkipChangeBeforeTarget, 0) != 0) {
            // checkChange is left out on purpose here: it would take the new format over, and the
            // first shown frame would no longer report the change.
            buffer->setIntValue(kKeyFormatChange, 0);
        } else {
            buffer->setIntValue(kKeyFormatChange, checkChange(frame));
        }
    } else {
        buffer->setIntValue(kKeyFormatChange, checkChange(frame));
    }
    // After checkChange, which is what updates mFrameSize for a new format.
    buffer->setIntValue(kKeyFrameSize, mFrameSize);
    buffer->setIntValue(kKeySerial, serial);

    // Ends the seek. With a target of 2040, a frame at 2000 leaves with serial -2, and the one at
    // 2040 keeps its serial and sets the target to 0, meaning none.
    if (mSeek.targetPts != 0 && hasPts && frame->pts >= mSeek.targetPts) {
        mSeek.targetPts = 0;
        if (!isVideoCodecer()) setParentInt64(kKeyFirstAudioFrameTime, utils::AVTime::getCurrentTimeOfDay());
    }
    out = buffer;
    return 0;
}

// --------------------------------------------------- decoder-input observer

void FFCodecer::transportParameterPacket(AVBuffer* buffer) {
    auto* observer = reinterpret_cast<MediaTransportInterface*>(parentPtr(kKeyObserver));
    if (!observer || (observer->transportMask() & mediaMask()) == 0) return;
    // Held in a local until the callback returns, because the record may point straight into its
    // data.
    Strong<StreamParameter> parameter = streamParameter();
    const AVBuffer* source = buffer ? buffer : static_cast<const AVBuffer*>(parameter.get());
    const int codecId = parameter ? parameter->getIntValue(kKeyCodecId, -1) : -1;
    const uint8_t* data = source ? source->getData() : nullptr;
    const int size = source ? static_cast<int>(std::min<unsigned long>(source->getSize(), INT_MAX)) : 0;
    DecoderInputBuffer record(data, size, 1, codecId, isVideoCodecer(), false);
    observer->onDecoderInput(record);
}

void FFCodecer::notifyDecoderInput(AVBuffer* buffer, AVPacket* packet) {
    auto* observer = reinterpret_cast<MediaTransportInterface*>(parentPtr(kKeyObserver));
    if (!observer || (observer->transportMask() & mediaMask()) == 0) return;
    Strong<StreamParameter> parameter = streamParameter();
    const int codecId = parameter ? parameter->getIntValue(kKeyCodecId, -1) : -1;
    int flags = 0;
    // A negative serial outranks the key flag, so a key frame decoded just to reach a seek target
    // is reported as 3.
    if (buffer->getIntValue(kKeySerial, 0) < 0) {
        flags = 3;
    } else if (buffer->getIntValue(kKeyFlags, 0) & AV_PKT_FLAG_KEY) {
        flags = 2;
    }
    DecoderInputBuffer record(packet->data, packet->size, flags, codecId, isVideoCodecer(), false);
    // Read from the buffer, so the observer gets the player's value, or -1 if the buffer has none.
    record.pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, static_cast<unsigned long long>(-1)));
    observer->onDecoderInput(record);
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
