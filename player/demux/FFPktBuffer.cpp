/*
 * Wraps one FFmpeg AVPacket as a buffer whose facts are read and written by number. Each access is
 * dispatched on the reduced key: some answers come from members, others straight from the packet,
 * and unlisted keys go on to AVBuffer. The cached side-data pointer leads into the packet, so code
 * that swaps, shares or empties the packet also refreshes or clears that pointer. Data and size
 * are read from the packet at the moment of the call, so they follow such a change at once.
 */
#include "player/demux/FFPktBuffer.h"

#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
}

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr int kFlagBit907 = 1 << 0;
constexpr int kFlagBit668 = 1 << 1;
constexpr int kFlagBit669 = 1 << 2;

// Any non-zero value sets the bit and the other bits keep their state: with mFlags at 5, setting
// key 669 to 0 leaves 1, which key 33 then reports.
void setBit(int32_t& word, int bit, int value) {
    if (value) {
        word |= bit;
    } else {
        word &= ~bit;
    }
}

} // namespace

FFPktBuffer::FFPktBuffer() : AVBuffer(kBufferPacket), mPacket(av_packet_alloc()) {}

FFPktBuffer::~FFPktBuffer() {
    mSideData = nullptr;
    // Drops the data reference and frees the packet itself; av_packet_free accepts a null packet.
    av_packet_free(&mPacket);
}

int FFPktBuffer::setIntValue(int key, int value) {
    switch (valueKey(key)) {
    case 2: mSlot = value; return 0;
    case 5: mCodec = value; return 0;
    case 34: mPixelFormat = value; return 0;
    case 96: mSerial = value; return 0;
    case 205: mColorSpace = value; return 0;
    case 206: mColorPrimaries = value; return 0;
    case 207: mColorTransfer = value; return 0;
    case 260: mDropLevel = value; return 0;
    case 344: mLoopedCount = value; return 0;
    case 668: setBit(mFlags, kFlagBit668, value); return 0;
    case 669: setBit(mFlags, kFlagBit669, value); return 0;
    case 907: setBit(mFlags, kFlagBit907, value); return 0;
    default: return AVBuffer::setIntValue(key, value);
    }
}

int FFPktBuffer::setInt64Value(int key, unsigned long long value) {
    if (valueKey(key) == 900) {
        mValue900 = static_cast<int64_t>(value);
        return 0;
    }
    return AVBuffer::setInt64Value(key, value);
}

int FFPktBuffer::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 2:
    case 3: return mSlot;
    // The caller's default applies here when there is no packet. The member keys ignore it and
    // report their initial value if never set.
    case 4: return mPacket ? mPacket->stream_index : defaultValue;
    case 5: return mCodec;
    case 33: return mFlags;
    case 34: return mPixelFormat;
    case 75: return mPacket ? mPacket->flags : defaultValue;
    case 81: return mSideDataSize;
    case 96: return mSerial;
    case 205: return mColorSpace;
    case 206: return mColorPrimaries;
    case 207: return mColorTransfer;
    case 260: return mDropLevel;
    case 344: return mLoopedCount;
    case 668: return (mFlags & kFlagBit668) ? 1 : 0;
    case 669: return (mFlags & kFlagBit669) ? 1 : 0;
    case 907: return (mFlags & kFlagBit907) ? 1 : 0;
    default: return AVBuffer::getIntValue(key, defaultValue);
    }
}

unsigned long long FFPktBuffer::getInt64Value(int key, unsigned long long defaultValue) const {
    const int k = valueKey(key);
    if (k == 900) return static_cast<unsigned long long>(mValue900);
    if (mPacket) {
        switch (k) {
        // FFmpeg marks an unknown pts or dts with AV_NOPTS_VALUE, and that mark is returned as it
        // stands, not replaced by defaultValue.
        case 67: return static_cast<unsigned long long>(mPacket->pts);
        case 68: return static_cast<unsigned long long>(mPacket->dts);
        case 76: return static_cast<unsigned long long>(mPacket->duration);
        case 77: return static_cast<unsigned long long>(mPacket->pos);
        default: break;
        }
    }
    return AVBuffer::getInt64Value(key, defaultValue);
}

long FFPktBuffer::getPtrValue(int key) const {
    switch (valueKey(key)) {
    // Lends the pointer without giving up ownership: until setRefData() puts another packet in
    // place, this buffer still unrefs and frees it.
    case 79: return reinterpret_cast<long>(mPacket);
    case 80: return reinterpret_cast<long>(mSideData);
    default: return AVBuffer::getPtrValue(key);
    }
}

// Has to run after each change of packet, because the old pointer would dangle once the old side
// data is freed. Both fields are cleared first, so a packet without new extradata reads as null
// and 0.
void FFPktBuffer::lookUpSideData() {
    mSideData = nullptr;
    mSideDataSize = 0;
    if (!mPacket) return;
    size_t size = 0;
    mSideData = av_packet_get_side_data(mPacket, AV_PKT_DATA_NEW_EXTRADATA, &size);
    if (mSideData) mSideDataSize = static_cast<int32_t>(size);
}

int FFPktBuffer::setRefData(unsigned char* data, unsigned long size) {
    // The packet held so far is the caller's now (taken out through key 79).
    mPacket = reinterpret_cast<AVPacket*>(data);
    mSize = size;
    mOffset = 0;
    lookUpSideData();
    return 0;
}

namespace {
// The index of a loudness key (37002 loudness, 37003 peak), -1 for others.
int loudnessIndex(int key) {
    // Only the low 16 bits count, so 102539 (65536 + 37003) gives index 1 just as 37003 does.
    const int k = key & 0xffff;
    return k == 37002 ? 0 : k == 37003 ? 1 : -1;
}
} // namespace

int FFPktBuffer::setValue(int key, const void* data, unsigned long size) {
    const int i = loudnessIndex(key);
    if (i < 0) return AVBuffer::setValue(key, data, size);
    // A larger size is accepted, but just the first four bytes are used. A refused call leaves the
    // earlier figure and its flag as they were.
    if (!data || size < sizeof(float)) return -1;
    std::memcpy(&mLoudness[i], data, sizeof(float));
    mHasLoudness[i] = true;
    return 0;
}

int FFPktBuffer::getValue(int key, void* out, unsigned long size) const {
    const int i = loudnessIndex(key);
    if (i < 0) return AVBuffer::getValue(key, out, size);
    if (!out || size < sizeof(float) || !mHasLoudness[i]) return -1;
    std::memcpy(out, &mLoudness[i], sizeof(float));
    return 0;
}

int FFPktBuffer::giveBack() {
    // The unref frees the side data along with the payload, so the cached pointer must be cleared
    // in the same step. Slot, codec, serial and colour fields keep their values until they are set
    // again.
    if (mPacket) av_packet_unref(mPacket);
    mSideData = nullptr;
    mSideDataSize = 0;
    mFlags = 0;
    mHasLoudness[0] = mHasLoudness[1] = false;
    return AVBuffer::giveBack();
}

AVBuffer* FFPktBuffer::clone() {
    auto* copy = new FFPktBuffer();
    cloneTo(copy);
    return copy;
}

void FFPktBuffer::cloneTo(AVBuffer* target) {
    if (target) target->cloneFrom(this);
}

void FFPktBuffer::cloneFrom(AVBuffer* source) {
    // Cloning from itself would unref the packet below before its data could be shared, and so
    // lose it.
    if (!source || source == this) return;
    // The base fields; packet data is shared below, never copied into a block.
    mSize = source->getSize();
    mOffset = 0;
    const auto* sourcePacket = reinterpret_cast<const AVPacket*>(source->getPtrValue(79));
    if (sourcePacket && mPacket) {
        // av_packet_ref overwrites its target without releasing it, so the old reference goes
        // first. If sharing fails, the packet is left blank and getSize() answers 0.
        av_packet_unref(mPacket);
        if (av_packet_ref(mPacket, sourcePacket) < 0) av_packet_unref(mPacket);
        lookUpSideData();
    }
    mSlot = source->getIntValue(2, -1);
    mSerial = source->getIntValue(96, -1);
    mDropLevel = source->getIntValue(260, -1);
    mPixelFormat = source->getIntValue(34, -1);
    mColorSpace = source->getIntValue(205, -1);
    mColorPrimaries = source->getIntValue(206, -1);
    mColorTransfer = source->getIntValue(207, -1);
    mCodec = source->getIntValue(5, -1);
    mFlags = source->getIntValue(33, -1);
    mValue900 = static_cast<int64_t>(source->getInt64Value(900, static_cast<unsigned long long>(-1LL)));
    for (int i = 0; i < 2; ++i) {
        mHasLoudness[i] = source->getValue(37002 + i, &mLoudness[i], sizeof(float)) == 0;
    }
}

unsigned char* FFPktBuffer::getMutData() { return mPacket ? mPacket->data : nullptr; }

const unsigned char* FFPktBuffer::getData() const { return mPacket ? mPacket->data : nullptr; }

// The size comes from the packet, not from mSize, so the value kept by setRefData() does not show
// here.
unsigned long FFPktBuffer::getSize() const {
    return mPacket && mPacket->size > 0 ? static_cast<unsigned long>(mPacket->size) : 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
