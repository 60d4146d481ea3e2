/*
 * Decodes AAC packets to interleaved PCM with an AudioToolbox converter and pushes each decoded
 * frame straight into the parent. open() builds the converter from the parent's stream parameter,
 * then stocks a frame pool. write() clones a packet into mPendingPacket and calls the converter,
 * which pulls that packet back through InputDataProc() during the call. Finished frames return
 * through recycle() and keep their memory for reuse. start() must come before write(), since it
 * opens the pool and drops a leftover packet or frame.
 */
#include "player/codec/AtbCodec.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/samplefmt.h>
}

#include "core/utils/AVLogger.h"
#include "core/zvm/AVParameter.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace at = zvplatform::audiotoolbox;

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AtbCodec.cpp";

// Parent keys.
enum : int {
    kKeyCacheCount = 171,
    kKeyStreamParameter = 240,
    kKeyHeFlag = 25105,
};

// Stream parameter and frame keys.
enum : int {
    kKeySampleFormat = 52,
    kKeySamples = 53,
    kKeyChannels = 54,
    kKeyRate = 65,
    kKeyPts = 67,
    // On the stream parameter this key is read as samples per packet, while on output frames it is
    // written as a size in bytes.
    kKeyFrameBytes = 74,
    kKeyDuration = 76,
    kKeySerial = 96,
    kKeyProfile = 36,
    kKeyBufferList = 278,
    kKeyFormatChange = 284,
};

// The input callback's answer when it has no packet left.
constexpr at::OSStatus kNoMoreInput = 7;
// write() returns this when frame memory can't be had or the converter fails; a missing converter
// or a missing free frame gives -1 instead.
constexpr int kSoftware = 104;
constexpr int kAgain = 4;
constexpr int kEndOfStream = 0x0FFFFFFF;
constexpr int kPrimingPackets = 4;

} // namespace

// These macros use `this`, so the static InputDataProc() has to call the logger directly with its
// own `self`.
#define ATB_INFO(...) av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)
#define ATB_ERROR(...) av_logger_cprintf(AV_LOG_LEVEL_ERROR, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// ------------------------------------------------------------ frame buffer

AtbFRameBuffer::AtbFRameBuffer() { mList.mNumberBuffers = 1; }

// Only mBlock is owned; mView merely points at memory and is not freed.
AtbFRameBuffer::~AtbFRameBuffer() { std::free(mBlock); }

int AtbFRameBuffer::getIntValue(int key, int defaultValue) const {
    if (valueKey(key) == 2) return 1;
    return PCMBuffer::getIntValue(key, defaultValue);
}

// The pointer refers to a member, so it is valid only as long as this frame lives.
long AtbFRameBuffer::getPtrValue(int key) const {
    if (valueKey(key) == kKeyBufferList) return reinterpret_cast<long>(&mList);
    return PCMBuffer::getPtrValue(key);
}

// Points the frame at memory without taking ownership. A null block gives size and capacity 0, and
// the offset is pulled back so that it does not pass the new end.
int AtbFRameBuffer::setRefData(unsigned char* block, unsigned long n) {
    mView = block;
    mSize = block ? n : 0;
    mCapacity = mSize;
    mOffset = std::min(mOffset, mSize);
    return 0;
}

unsigned char* AtbFRameBuffer::getMutData() { return mView; }

const unsigned char* AtbFRameBuffer::getData() const { return mView; }

// Makes mBlock hold at least `bytes`, growing it only when needed, so a recycled frame of the same
// size costs no allocation. On failure the old block stays valid and owned.
bool AtbFRameBuffer::reserve(size_t bytes) {
    if (bytes <= mBlockCapacity && mBlock) return true;
    // realloc may move the block, so whether the view points at it must be noted before the call;
    // afterwards the view would dangle unless moved along.
    const bool viewed = mView == mBlock;
    auto* grown = static_cast<unsigned char*>(std::realloc(mBlock, bytes > 0 ? bytes : 1));
    if (!grown) return false;
    mBlock = grown;
    mBlockCapacity = bytes;
    if (viewed && mView) mView = mBlock;
    mList.mBuffers[0].mData = mBlock;
    return true;
}

// ------------------------------------------------------------------ codecer

AtbCodec::AtbCodec(int ownerId) : AVCodecer(203, 3, ownerId), mFramePool("atb codec pool") {}

// The pending frame goes back before the pool is cleared, because its recycler is this object and
// recycle() puts it into the pool.
AtbCodec::~AtbCodec() {
    closeConvert();
    if (mPendingPacket) mPendingPacket->giveBack();
    if (mPendingFrame) mPendingFrame->giveBack();
    mFramePool.clear();
}

int AtbCodec::parentInt(int key, int defaultValue) const {
    AVSource* p = parent();
    return p ? p->getIntValue(key, defaultValue) : defaultValue;
}

int AtbCodec::getIntValue(int key, int defaultValue) const {
    const int free = mFramePool.count();
    const int capacity = mFramePool.maximum();
    switch (valueKey(key)) {
    case 52:
        return mSampleFormat;
    case 53:
        return mSamplesPerFrame;
    case 54:
        return mChannels;
    case 65:
        return mSampleRate;
    case 74:
        return mFrameBytes;
    case 155:
        return -1;
    case 156:
        return free;
    case 157:
        // Gives -1 when the free count is more than one below the larger of capacity and free
        // count. With capacity 4, 2 free frames give 4 - 2 = 2 and so -1, while 3 free give 1 and
        // so 0.
        return std::max(capacity, free) - free > 1 ? -1 : 0;
    case 174:
        return capacity >= free ? capacity : free;
    case 234:
    case 323:
    case 442:
        return 1;
    default:
        return AVCodecer::getIntValue(key, defaultValue);
    }
}

int AtbCodec::open() {
    if (!parent()) return -1;
    const int base = AVSource::open();
    if (base != 0) return base;
    // The converter comes before the pool, so an unsupported stream fails before any frame is
    // created.
    const int status = openConvert();
    if (status != 0) {
        ATB_ERROR("open convert fail! ret:%d", status);
        return status;
    }
    // Without a parent value the count is -1 and the loop below creates no frames.
    const int count = parentInt(kKeyCacheCount, -1);
    mFramePool.clear();
    mFramePool.setMaximum(count);
    if (count > 0) mFramePool.allocCaches(count);
    for (int i = 0; i < count; ++i) {
        AVBuffer* buffer = new AtbFRameBuffer();
        mFramePool.push_l(buffer, true);
    }
    mDecoderKind = 1;
    mEndOfStream = 0;
    mHeFlag = parentInt(kKeyHeFlag, 0);
    return 0;
}

int AtbCodec::openConvert() {
    // Disposing of an earlier converter first lets openConvert() run again without leaking it.
    closeConvert();
    Strong<StreamParameter> parameter;
    if (AVSource* p = parent()) p->getStrong(kKeyStreamParameter, parameter);
    if (!parameter) return -1;
    const int format = parameter->getIntValue(kKeySampleFormat, -1);
    mSampleRate = parameter->getIntValue(kKeyRate, 0);
    mSamplesPerFrame = parameter->getIntValue(kKeyFrameBytes, 0);
    mChannels = parameter->getIntValue(kKeyChannels, 0);
    mProfile = parameter->getIntValue(kKeyProfile, -1);
    if (mSamplesPerFrame < 1) {
        ATB_ERROR("frame sample nb %d, rate:%d", mSamplesPerFrame, mSampleRate);
        return -1;
    }

    mInputFormat = at::AudioStreamBasicDescription{};
    mInputFormat.mSampleRate = mSampleRate;
    mInputFormat.mFramesPerPacket = static_cast<at::UInt32>(mSamplesPerFrame);
    mInputFormat.mChannelsPerFrame = static_cast<at::UInt32>(std::max(mChannels, 0));
    // Any profile other than these two, including a missing one (-1), makes open() fail.
    if (mProfile == FF_PROFILE_AAC_LOW) {
        mInputFormat.mFormatID = at::kAudioFormatMPEG4AAC;
    } else if (mProfile == FF_PROFILE_AAC_HE_V2) {
        mInputFormat.mFormatID = at::kAudioFormatMPEG4AAC_HE;
    } else {
        ATB_ERROR("unsupported profile:%d", mProfile);
        return -1;
    }

    mOutputFormat = at::AudioStreamBasicDescription{};
    // Planar inputs map to the packed type of the same sample width, because the output is always
    // interleaved. Formats other than float fall back to signed 16 bit.
    if (format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP) {
        mOutputFormat.mFormatFlags = at::kAudioFormatFlagIsFloat | at::kAudioFormatFlagIsPacked;
        mOutputFormat.mBitsPerChannel = 32;
        mSampleFormat = AV_SAMPLE_FMT_FLT;
        mBytesPerSample = 4;
    } else {
        if (format != AV_SAMPLE_FMT_S16 && format != AV_SAMPLE_FMT_S16P) ATB_INFO("fmt:%d", format);
        mOutputFormat.mFormatFlags = at::kAudioFormatFlagIsSignedInteger | at::kAudioFormatFlagIsPacked;
        mOutputFormat.mBitsPerChannel = 16;
        mSampleFormat = AV_SAMPLE_FMT_S16;
        mBytesPerSample = 2;
    }
    mOutputFormat.mFormatID = at::kAudioFormatLinearPCM;
    mOutputFormat.mSampleRate = mSampleRate;
    // Linear PCM has one frame per packet, so both byte sizes are equal: 16-bit stereo gives 2 * 2
    // = 4 bytes.
    mOutputFormat.mFramesPerPacket = 1;
    mOutputFormat.mChannelsPerFrame = mInputFormat.mChannelsPerFrame;
    mOutputFormat.mBytesPerFrame = static_cast<at::UInt32>(mBytesPerSample) * mOutputFormat.mChannelsPerFrame;
    mOutputFormat.mBytesPerPacket = mOutputFormat.mBytesPerFrame;

    const at::OSStatus status = at::AudioConverterNew(&mInputFormat, &mOutputFormat, &mConverter);
    if (status != at::noErr) {
        closeConvert();
        return status;
    }
    return 0;
}

void AtbCodec::closeConvert() {
    if (mConverter) at::AudioConverterDispose(mConverter);
    mConverter = nullptr;
}

// A pending packet or frame is not released here; it stays until the next start() or the
// destructor.
void AtbCodec::close() {
    AVSource::close();
    closeConvert();
    mFramePool.clear();
}

int AtbCodec::start() {
    const int result = AVCodecer::start();
    mFramePool.open();
    if (mPendingPacket) mPendingPacket->giveBack();
    mPendingPacket = nullptr;
    mPendingConsumed = true;
    if (mPendingFrame) mPendingFrame->giveBack();
    mPendingFrame = nullptr;
    return result;
}

void AtbCodec::stop() {
    if (getState() == utils::AVState::kStopped) return;
    AVCodecer::stop();
    mFramePool.close();
}

// Takes over the buffer. Audio and video frames lose their view but keep their block and rejoin
// the pool; other types are deleted. write() casts pool entries to AtbFRameBuffer, so only frames
// of that class may come back here.
int AtbCodec::recycle(AVBuffer* buffer) {
    if (!buffer) return -1;
    const int type = buffer->bufType();
    if (type == kBufferVideo || type == kBufferAudio) {
        if (buffer->getData()) buffer->setRefData(nullptr, 0);
        mFramePool.push_l(buffer, true);
        return 0;
    }
    delete buffer;
    return 0;
}

// Never hands out a frame, since write() pushes them to the parent. Kind 1 only reports the state:
// 4 until a null write marks the end, then 0x0FFFFFFF until flush() or open() clears it.
int AtbCodec::read(AVBuffer*& out, int kind) {
    out = nullptr;
    if (kind == 1) return mEndOfStream ? kEndOfStream : kAgain;
    return -1;
}

void AtbCodec::flush() {
    mEndOfStream = 0;
    // Restarting the count makes the rule for the first packets in write() apply again after a
    // flush.
    mPacketsWritten = 0;
    if (mConverter) at::AudioConverterReset(mConverter);
    ATB_INFO("reset audio convert");
}

// Runs inside AudioConverterFillComplexBuffer() and supplies at most one packet per write(). The
// converter may use the data and the description after this returns, so both live in members and
// not on the stack.
at::OSStatus AtbCodec::InputDataProc(at::AudioConverterRef, at::UInt32* ioNumberDataPackets,
                                     at::AudioBufferList* ioData,
                                     at::AudioStreamPacketDescription** outDataPacketDescription, void* userData) {
    auto* self = static_cast<AtbCodec*>(userData);
    if (self->mPendingPacket && !self->mPendingConsumed) {
        const unsigned long size = self->mPendingPacket->getSize();
        // Set before the size check, so a rejected packet is not offered a second time.
        self->mPendingConsumed = true;
        if (size == 0 || size > static_cast<unsigned long>(UINT32_MAX)) {
            *ioNumberDataPackets = 0;
            return -1;
        }
        *ioNumberDataPackets = 1;
        ioData->mNumberBuffers = 1;
        ioData->mBuffers[0].mNumberChannels = self->mInputFormat.mChannelsPerFrame;
        ioData->mBuffers[0].mDataByteSize = static_cast<at::UInt32>(size);
        ioData->mBuffers[0].mData = const_cast<unsigned char*>(self->mPendingPacket->getData());
        self->mPacketDescription = at::AudioStreamPacketDescription{0, 0, static_cast<at::UInt32>(size)};
        if (outDataPacketDescription) *outDataPacketDescription = &self->mPacketDescription;
        return 0;
    }
    *ioNumberDataPackets = 0;
    av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, self, kFile, __func__, __LINE__, "atbcodec fill null packet");
    // Zero packets with a non-zero status means "nothing for now"; zero packets with noErr would
    // tell the converter that the input has ended.
    return kNoMoreInput;
}

int AtbCodec::write(AVBuffer* buffer) {
    if (!buffer) {
        mEndOfStream = 1;
        ATB_INFO("eof");
        return 0;
    }
    if (buffer->bufType() != kBufferPacket || !buffer->getData() || buffer->getSize() == 0) {
        return checkBuffer(buffer);
    }
    if (!mConverter) return -1;

    if (mPendingPacket) mPendingPacket->giveBack();
    // The converter reads from this clone, which is held until the next write() or start(). If
    // cloning fails, the packet counts as consumed and the callback reports no input.
    mPendingPacket = buffer->clone();
    mPendingConsumed = mPendingPacket == nullptr;
    if (mPendingPacket) mPendingPacket->setOffset(0);

    // A frame left from a write() that produced nothing is used first, so packets that yield no
    // output do not drain the pool.
    AVBuffer* taken = mPendingFrame;
    mPendingFrame = nullptr;
    if (!taken) taken = mFramePool.pop_l(utils::kAVListWaitItem);
    if (!taken) return -1;
    auto* frame = static_cast<AtbFRameBuffer*>(taken);
    frame->setRecycle(this);

    // For 16-bit stereo with 1024 samples this is 2 * 2 = 4 bytes per frame and 1024 * 4 = 4096
    // bytes in all.
    const int bytesPerFrame = mBytesPerSample * static_cast<int>(mOutputFormat.mChannelsPerFrame);
    const size_t bytes = static_cast<size_t>(mSamplesPerFrame) * static_cast<size_t>(bytesPerFrame);
    if (!frame->reserve(bytes)) {
        frame->giveBack();
        return kSoftware;
    }
    at::AudioBufferList* list = frame->bufferList();
    list->mNumberBuffers = 1;
    list->mBuffers[0].mNumberChannels = mOutputFormat.mChannelsPerFrame;
    // The converter overwrites this size with what it produced, so the full capacity must be set
    // again before each call.
    list->mBuffers[0].mDataByteSize = static_cast<at::UInt32>(bytes);

    ++mPacketsWritten;
    at::UInt32 frames = static_cast<at::UInt32>(mSamplesPerFrame);
    const at::OSStatus status =
        at::AudioConverterFillComplexBuffer(mConverter, &AtbCodec::InputDataProc, this, &frames, list, nullptr);
    // The converter wanted more than the single packet on hand. The frame is kept for the next
    // packet and nothing is delivered.
    if (status == kNoMoreInput) {
        mPendingFrame = frame;
        return checkBuffer(buffer);
    }
    if (status != at::noErr) {
        ATB_ERROR("convert fill failed! ret:%d", status);
        frame->giveBack();
        return kSoftware;
    }

    mFrameBytes = static_cast<int32_t>(list->mBuffers[0].mDataByteSize);
    frame->setRefData(static_cast<unsigned char*>(list->mBuffers[0].mData), static_cast<unsigned long>(mFrameBytes));
    frame->setSize(mFrameBytes);

    // INT64_MIN stands for a packet without a pts.
    const int64_t pts = static_cast<int64_t>(buffer->getInt64Value(kKeyPts, static_cast<unsigned long long>(INT64_MIN)));
    // Frame length in milliseconds: 1024 samples at 44100 Hz give about 23.22.
    const double step = mSampleRate > 0 ? mSamplesPerFrame * 1000.0 / mSampleRate : 0.0;
    int64_t framePts;
    // Applies to the first four packets since the last flush, counting those that gave no frame. A
    // missing pts also passes the `pts <= 0` test, and mNextPts is left alone.
    if (mPacketsWritten <= kPrimingPackets && pts <= 0 && mProfile == FF_PROFILE_AAC_HE_V2 && mHeFlag) {
        framePts = -1;
    } else if (pts == INT64_MIN && mHeFlag) {
        // Continues from the last known time, dropping fractions: after a packet with pts 1000,
        // packets without one get 1023 and then 1046.
        framePts = mNextPts;
        mNextPts = static_cast<int64_t>(mNextPts + step);
    } else {
        framePts = pts;
        mNextPts = static_cast<int64_t>(pts + step);
    }
    frame->setInt64Value(kKeyPts, static_cast<unsigned long long>(framePts));
    frame->setInt64Value(kKeyDuration, buffer->getInt64Value(kKeyDuration, 0));
    frame->setIntValue(kKeySerial, buffer->getIntValue(kKeySerial, 0));
    frame->setIntValue(kKeyRate, static_cast<int>(mOutputFormat.mSampleRate));
    frame->setIntValue(kKeyChannels, static_cast<int>(mOutputFormat.mChannelsPerFrame));
    frame->setIntValue(kKeyFrameBytes, mFrameBytes);
    frame->setIntValue(kKeySampleFormat, mSampleFormat);
    const int produced = bytesPerFrame > 0 ? mFrameBytes / bytesPerFrame : 0;
    if (produced <= 0) {
        frame->giveBack();
        return checkBuffer(buffer);
    }
    // The converter's real output overrides the announced count and becomes the size requested by
    // the next write(). The first delivered frame is marked 3 even when the counts agree.
    if (produced != mSamplesPerFrame || !mFormatKnown) {
        mSamplesPerFrame = produced;
        mFormatKnown = true;
        frame->setIntValue(kKeyFormatChange, 3);
    } else {
        // Written explicitly because frames are reused and could still carry an earlier 3.
        frame->setIntValue(kKeyFormatChange, 0);
    }
    frame->setIntValue(kKeySamples, mSamplesPerFrame);
    if (AVSource* target = parent()) {
        target->write(frame);
    } else {
        frame->giveBack();
    }
    return checkBuffer(buffer);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
