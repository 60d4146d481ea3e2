/*
 * Lets decoded sound and pictures travel as ordinary buffers while the data stays in an FFmpeg
 * frame. Key lookups start in the audio or video class and fall through to the frame class and
 * then to AVBuffer, with values coming from stored fields or from the frame. A producer swaps
 * frames by taking the held one with getMutData() before setRefData() replaces it. Giving a buffer
 * back empties the frame but keeps it for the next use; sound frees its own sample block first.
 */
#include "player/formats/FFFrameBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "core/utils/AVLogger.h"
#include "core/zvm/AVValue.h"
#include "player/formats/FFmpegConvert.h"

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

namespace {
constexpr const char* kTag = "didi";
constexpr const char* kAudioFile = "ff_audio_buffer";
} // namespace

// ---------------------------------------------------------------- FFFrameBuffer

FFFrameBuffer::FFFrameBuffer(int type) : AVBuffer(type), mFrame(av_frame_alloc()) {}

// Frees the frame held at this moment, which after a swap is not the one allocated in the
// constructor. A frame taken for keeps with getMutData() must therefore be replaced through
// setRefData(), or it would be freed twice.
FFFrameBuffer::~FFFrameBuffer() {
    if (mFrame && mFrame->data[0]) av_frame_unref(mFrame);
    av_frame_free(&mFrame);
}

// One table of the stored ints for setter and getter, so a key added here works in both
// directions. Null means the key is not stored at this level.
int32_t* FFFrameBuffer::intField(int key) {
    switch (valueKey(key)) {
    case 2: return &mValue2;
    case 3: return &mValue3;
    case 74: return &mValue74;
    case 96: return &mValue96;
    case 279: return &mValue279;
    case 284: return &mValue284;
    case 827: return &mValue827;
    case 934: return &mValue934;
    default: return nullptr;
    }
}

int FFFrameBuffer::setIntValue(int key, int value) {
    if (int32_t* field = intField(key)) {
        *field = value;
        return 0;
    }
    return AVBuffer::setIntValue(key, value);
}

int FFFrameBuffer::getIntValue(int key, int defaultValue) const {
    if (const int32_t* field = intField(key)) return *field;
    switch (valueKey(key)) {
    case 205: return mFrame ? static_cast<int>(mFrame->colorspace) : defaultValue;
    case 206: return mFrame ? static_cast<int>(mFrame->color_primaries) : defaultValue;
    case 207: return mFrame ? static_cast<int>(mFrame->color_trc) : defaultValue;
    case 304: return mFrame ? static_cast<int>(mFrame->pict_type) : defaultValue;
    default: return AVBuffer::getIntValue(key, defaultValue);
    }
}

int FFFrameBuffer::setInt64Value(int key, unsigned long long value) {
    switch (valueKey(key)) {
    // The time stamp lives in the frame itself, so it leaves with the frame at a swap and must be
    // set after setRefData(), not before.
    case 67:
        if (!mFrame) return -1;
        mFrame->pts = static_cast<int64_t>(value);
        return 0;
    case 790: mValue790 = static_cast<int64_t>(value); return 0;
    case 900: mValue900 = static_cast<int64_t>(value); return 0;
    default: return AVBuffer::setInt64Value(key, value);
    }
}

unsigned long long FFFrameBuffer::getInt64Value(int key, unsigned long long defaultValue) const {
    switch (valueKey(key)) {
    case 67: return mFrame ? static_cast<unsigned long long>(mFrame->pts) : defaultValue;
    case 68: return mFrame ? static_cast<unsigned long long>(mFrame->pkt_dts) : defaultValue;
    case 790: return static_cast<unsigned long long>(mValue790);
    case 900: return static_cast<unsigned long long>(mValue900);
    default: return AVBuffer::getInt64Value(key, defaultValue);
    }
}

long FFFrameBuffer::getPtrValue(int key) const {
    const int k = valueKey(key);
    if (k >= 266 && k <= 273) return mFrame ? reinterpret_cast<long>(mFrame->data[k - 266]) : 0;
    return AVBuffer::getPtrValue(key);
}

// The old pointer is overwritten without being freed, so the caller must already have taken it
// with getMutData(). Passing the held frame back in just sets the size, as FFSampleFilter does
// when it fills its pool.
int FFFrameBuffer::setRefData(unsigned char* block, unsigned long n) {
    mFrame = reinterpret_cast<AVFrame*>(block);
    mSize = n;
    mOffset = std::min(mOffset, mSize);
    return 0;
}

int FFFrameBuffer::giveBack() {
    // Must come before the base call, which returns the buffer to its pool, where another thread
    // may take it at once.
    if (mFrame) av_frame_unref(mFrame);
    return AVBuffer::giveBack();
}

unsigned char* FFFrameBuffer::getMutData() { return reinterpret_cast<unsigned char*>(mFrame); }

const unsigned char* FFFrameBuffer::getData() const { return reinterpret_cast<const unsigned char*>(mFrame); }

// ---------------------------------------------------------------- FFAudioBuffer

FFAudioBuffer::FFAudioBuffer() : FFFrameBuffer(kBufferAudio) {}

// Has to run before the base destructor, which releases the frame through FFmpeg and knows nothing
// of a block made with array new.
FFAudioBuffer::~FFAudioBuffer() { freeOwnedBlock(); }

void FFAudioBuffer::freeOwnedBlock() {
    if (mValue916 <= 0 || !mFrame) return;
    // A recorded block counts only for the frame it was recorded for; with another frame in place,
    // the block to free is that frame's own data[0].
    uint8_t* block = mOwnedBlock && mOwnedFor == mFrame ? mOwnedBlock : mFrame->data[0];
    mOwnedBlock = nullptr;
    mOwnedFor = nullptr;
    if (!block) return;
    delete[] block;
    // Clears the pointer so that neither FFmpeg nor a second call finds the deleted block.
    mFrame->data[0] = nullptr;
}

int FFAudioBuffer::setValue(int key, const void* data, unsigned long size) {
    if (valueKey(key) != 262) return FFFrameBuffer::setValue(key, data, size);
    if (!data || size != sizeof(mSpeed)) return -1;
    std::memcpy(&mSpeed, data, sizeof(mSpeed));
    return 0;
}

int FFAudioBuffer::getValue(int key, void* out, unsigned long size) const {
    if (valueKey(key) != 262) return FFFrameBuffer::getValue(key, out, size);
    if (!out || size != sizeof(mSpeed)) return -1;
    std::memcpy(out, &mSpeed, sizeof(mSpeed));
    return 0;
}

int FFAudioBuffer::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    case 56: return handleAudioChannel(value);
    case 66: mValue66 = value; return 0;
    case 255: mValue255 = value; return 0;
    case 916: mValue916 = value; return 0;
    case 1032: mValue1032 = value; return 0;
    case 1033: mValue1033 = value; return 0;
    default: return FFFrameBuffer::setIntValue(key, value);
    }
}

int FFAudioBuffer::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 2: return 1;
    case 52: return mFrame ? mFrame->format : defaultValue;
    case 53: return mFrame ? mFrame->nb_samples : defaultValue;
    case 54: return mFrame ? mFrame->ch_layout.nb_channels : defaultValue;
    case 65: return mFrame ? mFrame->sample_rate : defaultValue;
    case 1032: return mValue1032;
    case 1033: return mValue1033;
    default: return FFFrameBuffer::getIntValue(key, defaultValue);
    }
}

int FFAudioBuffer::giveBack() {
    // Comes first because av_frame_unref() resets the frame's pointers, and data[0] would be lost
    // before the block was freed.
    freeOwnedBlock();
    return FFFrameBuffer::giveBack();
}

// Packed and planar variants share a width because this is the size of one channel's sample: S16
// gives 2, although a packed stereo pair takes 4 bytes.
int FFAudioBuffer::getSampleFmtByteWidth(int fmt) {
    switch (fmt) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P: return 1;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: return 2;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: return 4;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P: return 8;
    default: return 0;
    }
}

int FFAudioBuffer::handleAudioChannel(int mode) {
    if (!mFrame || mFrame->ch_layout.nb_channels <= 1) return -1;
    if (mode == 0) return 0;
    if (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(mFrame->format))) return handlePlanarAudio(mode);
    return handlePackedAudio(mode);
}

int FFAudioBuffer::handlePlanarAudio(int mode) {
    uint8_t* first = mFrame->data[0];
    uint8_t* second = mFrame->data[1];
    if (!first || !second) {
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kAudioFile, "handlePlanarAudio", __LINE__,
                          "data0:%p or data1:%p addr is null, type:%d", first, second, mode);
        return -1;
    }
    const size_t bytes = mFrame->linesize[0] > 0 ? static_cast<size_t>(mFrame->linesize[0]) : 0;
    switch (mode) {
    case 1: std::memset(second, 0, bytes); break;
    case 2: std::memset(first, 0, bytes); break;
    // Only the pointer moves and no sample is copied. data[0] still points at the start of an
    // owned block, so nothing needs recording.
    case 3: mFrame->data[1] = first; break;
    case 4:
        // After the switch data[0] no longer points at the start of the owned block, so the first
        // plane's address is kept for freeOwnedBlock(). A second mode 4 call on the same frame
        // must not record again: first is then already the second plane, and that address cannot
        // be deleted.
        if (mValue916 > 0 && !(mOwnedBlock && mOwnedFor == mFrame)) {
            mOwnedBlock = first; // still ours to free
            mOwnedFor = mFrame;
        }
        mFrame->data[0] = second;
        break;
    default: break;
    }
    return 0;
}

int FFAudioBuffer::handlePackedAudio(int mode) {
    uint8_t* samples = mFrame->data[0];
    if (mode < 1 || mode > 4 || !samples) {
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kAudioFile, "handlePackedAudio", __LINE__,
                          "dst:%p or src:%p addr is null, type:%d", samples, samples, mode);
        return -1;
    }
    const size_t width = static_cast<size_t>(getSampleFmtByteWidth(mFrame->format));
    // Steps over all channels of one sample. Stereo S16 gives width 2 and stride 4, so sample 3
    // starts at byte 12 and mode 4 copies bytes 14-15 over 12-13. Channels past the second are
    // left as they are.
    const size_t stride = static_cast<size_t>(mFrame->ch_layout.nb_channels) * width;
    for (int i = 0; i < mFrame->nb_samples; ++i) {
        uint8_t* at = samples + static_cast<size_t>(i) * stride;
        switch (mode) {
        case 1: std::memset(at + width, 0, width); break;
        case 2: std::memset(at, 0, width); break;
        case 3: std::memcpy(at + width, at, width); break;
        case 4: std::memcpy(at, at + width, width); break;
        default: break;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- FFVideoBuffer

FFVideoBuffer::FFVideoBuffer() : FFFrameBuffer(kBufferVideo) {}

FFVideoBuffer::~FFVideoBuffer() = default;

int FFVideoBuffer::setPtrValue(int key, long value) {
    if (valueKey(key) != 221) return FFFrameBuffer::setPtrValue(key, value);
    mValue221 = value;
    return 0;
}

long FFVideoBuffer::getPtrValue(int key) const {
    return valueKey(key) == 221 ? mValue221 : FFFrameBuffer::getPtrValue(key);
}

int FFVideoBuffer::getIntValue(int key, int defaultValue) const {
    const int k = valueKey(key);
    switch (k) {
    case 2: return 0;
    case 15: return mFrame ? mFrame->width : defaultValue;
    case 16: return mFrame ? mFrame->height : defaultValue;
    case 34: return mFrame ? FFmpegConvert::convertFFPixToZV(mFrame->format, -1) : defaultValue;
    // The four keys sit in a row, so the key minus 70 picks the plane: 72 reads linesize[2].
    case 70:
    case 71:
    case 72:
    case 73: return mFrame ? mFrame->linesize[k - 70] : defaultValue;
    default: return FFFrameBuffer::getIntValue(key, defaultValue);
    }
}

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
