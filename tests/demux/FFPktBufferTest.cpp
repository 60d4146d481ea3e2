/*
 * Checks how FFPktBuffer wraps one AVPacket and answers for it through integer keys: its starting
 * values, its flag bits, its hand-over to a pool and its cloning. Tests typically build a filled
 * packet, exchange it for the buffer's own, then read the packet's facts back by key. Ownership
 * moves with that exchange: the buffer keeps the filled packet, and the caller must free the one
 * it gets in return. Where a pool is involved it only records the pointer, so the test can inspect
 * a returned buffer and must delete it afterwards.
 */
#include "player/demux/FFPktBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
}

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::AVRecycle;
using com::xq::zvm::player::FFPktBuffer;

// A packet with `size` bytes of payload and, optionally, new-extradata side data.
AVPacket* makePacket(int size, int sideDataSize) {
    AVPacket* packet = av_packet_alloc();
    // The payload sits behind a reference-counted AVBufferRef, so tests can tell sharing from
    // copying by the count on packet->buf.
    EXPECT_EQ(av_new_packet(packet, size), 0);
    std::memset(packet->data, 0x5a, static_cast<size_t>(size));
    // Each fact gets a different value, so a key that answers from the wrong field is noticed when
    // they are read back.
    packet->stream_index = 2;
    packet->pts = 4000;
    packet->dts = 3960;
    packet->duration = 40;
    packet->pos = 1234;
    packet->flags = AV_PKT_FLAG_KEY;
    if (sideDataSize > 0) {
        uint8_t* side = av_packet_new_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, static_cast<size_t>(sideDataSize));
        EXPECT_NE(side, nullptr);
    }
    return packet;
}

// Hands the buffer's own packet back to the caller and gives it `filled`,
// the way the demuxer swaps packets.
AVPacket* swapIn(FFPktBuffer& buffer, AVPacket* filled) {
    // Key 79 carries the AVPacket's address as an integer. It must be read before setRefData,
    // because afterwards it answers with the filled packet and the old one could no longer be
    // reached to free it.
    auto* own = reinterpret_cast<AVPacket*>(buffer.getPtrValue(79));
    buffer.setRefData(reinterpret_cast<unsigned char*>(filled), 0x1ffffff4);
    return own;
}

// A pool that keeps what is given back to it.
class KeepingPool : public AVRecycle {
public:
    int recycle(AVBuffer* buffer) override {
        // Stores the pointer without deleting or resetting anything, so whatever a test finds
        // changed in the buffer was done by giveBack itself.
        kept.push_back(buffer);
        return 0;
    }
    std::vector<AVBuffer*> kept;
};

TEST(FFPktBufferTest, NewBufferAnswersItsInitialValues) {
    FFPktBuffer buffer;
    EXPECT_EQ(buffer.bufType(), 3);
    struct Case {
        int key;
        int expected;
    };
    const Case cases[] = {{34, -1}, {205, -1}, {206, -1}, {207, -1}, {2, 0}, {3, 0},   {5, 0},
                          {96, 0},  {260, 0},  {344, 0},  {81, 0},   {33, 0}, {907, 0}, {668, 0}, {669, 0}};
    // The fallback 77 differs from each expected value, so a key the buffer doesn't know would
    // fail here instead of passing by accident.
    for (const Case& c : cases) EXPECT_EQ(buffer.getIntValue(c.key, 77), c.expected) << "key " << c.key;
    EXPECT_EQ(static_cast<long long>(buffer.getInt64Value(900, 0)), -1);
    // The packet exists from construction, while key 80, the side data address, stays 0 until a
    // packet brings some.
    EXPECT_NE(buffer.getPtrValue(79), 0);
    EXPECT_EQ(buffer.getPtrValue(80), 0);
    EXPECT_EQ(buffer.getData(), nullptr);
    EXPECT_EQ(buffer.getSize(), 0u);
}

TEST(FFPktBufferTest, KeysAreMatchedOnTheirLowSixteenBits) {
    FFPktBuffer buffer;
    // 0x10002 & 0xffff is 2, so this write lands on key 2 and both spellings read it back.
    EXPECT_EQ(buffer.setIntValue(0x10002, 1), 0);
    EXPECT_EQ(buffer.getIntValue(2, -1), 1);
    EXPECT_EQ(buffer.getIntValue(0x10002, -1), 1);
    // Key 3 started at 0 and follows the write to key 2, though it can't be set itself.
    EXPECT_EQ(buffer.getIntValue(3, -1), 1);
    // Read-only and unknown keys are refused.
    EXPECT_EQ(buffer.setIntValue(3, 2), -1);
    EXPECT_EQ(buffer.setIntValue(33, 2), -1);
    EXPECT_EQ(buffer.setIntValue(81, 2), -1);
    EXPECT_EQ(buffer.setInt64Value(67, 2), -1);
    // An unknown key returns the caller's fallback.
    EXPECT_EQ(buffer.getIntValue(1234, 55), 55);
}

TEST(FFPktBufferTest, FlagBitsMakeTheFlagWord) {
    FFPktBuffer buffer;
    // Keys 907, 668 and 669 are bits 0, 1 and 2 of the word under key 33, worth 1, 2 and 4.
    buffer.setIntValue(907, 1);
    EXPECT_EQ(buffer.getIntValue(33, -1), 1);
    // Any non-zero value just sets the bit: 5 reads back as 1, and the word becomes 1 + 2 = 3.
    buffer.setIntValue(668, 5);
    EXPECT_EQ(buffer.getIntValue(33, -1), 3);
    EXPECT_EQ(buffer.getIntValue(668, -1), 1);
    buffer.setIntValue(907, 0);
    EXPECT_EQ(buffer.getIntValue(33, -1), 2);
    EXPECT_EQ(buffer.getIntValue(907, -1), 0);
    // Bit 0 was cleared above, so the word is 2 + 4 = 6.
    buffer.setIntValue(669, 1);
    EXPECT_EQ(buffer.getIntValue(33, -1), 6);
    EXPECT_EQ(buffer.getIntValue(669, -1), 1);
}

TEST(FFPktBufferTest, SwapHandsPacketsOverWithoutCopying) {
    FFPktBuffer buffer;
    AVPacket* filled = makePacket(100, 12);
    const uint8_t* payload = filled->data;
    AVPacket* own = swapIn(buffer, filled);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, filled);

    EXPECT_EQ(buffer.getData(), payload);
    EXPECT_EQ(buffer.getSize(), 100u);
    // The very same AVPacket is now inside the buffer, not a duplicate of it.
    EXPECT_EQ(buffer.getPtrValue(79), reinterpret_cast<long>(filled));
    EXPECT_EQ(buffer.getIntValue(81, -1), 12);
    EXPECT_NE(buffer.getPtrValue(80), 0);
    EXPECT_EQ(buffer.getIntValue(4, -1), 2);
    EXPECT_EQ(buffer.getIntValue(75, -1), AV_PKT_FLAG_KEY);
    EXPECT_EQ(static_cast<long long>(buffer.getInt64Value(67, 0)), 4000);
    EXPECT_EQ(static_cast<long long>(buffer.getInt64Value(68, 0)), 3960);
    EXPECT_EQ(static_cast<long long>(buffer.getInt64Value(76, 0)), 40);
    EXPECT_EQ(static_cast<long long>(buffer.getInt64Value(77, 0)), 1234);
    av_packet_free(&own);
}

TEST(FFPktBufferTest, GiveBackDropsTheDataButKeepsThePacketAndTheStreamFacts) {
    auto* pool = new KeepingPool();
    pool->incRef(true);
    auto* buffer = new FFPktBuffer();
    AVPacket* filled = makePacket(64, 8);
    // This extra reference keeps the payload alive past giveBack, so its count can still be read:
    // 2 before, 1 after.
    AVBufferRef* payload = av_buffer_ref(filled->buf);
    AVPacket* own = swapIn(*buffer, filled);
    av_packet_free(&own);
    buffer->setIntValue(5, 7);
    buffer->setIntValue(907, 1);
    buffer->setIntValue(668, 1);
    buffer->setIntValue(669, 1);
    buffer->setRecycle(pool);

    EXPECT_EQ(av_buffer_get_ref_count(payload), 2);
    buffer->giveBack();
    ASSERT_EQ(pool->kept.size(), 1u);
    EXPECT_EQ(pool->kept[0], buffer);
    EXPECT_EQ(av_buffer_get_ref_count(payload), 1); // the packet let go of its data
    // The AVPacket structure stays at the same address for reuse; only its contents are released.
    EXPECT_EQ(buffer->getPtrValue(79), reinterpret_cast<long>(filled));
    EXPECT_EQ(buffer->getData(), nullptr);
    EXPECT_EQ(buffer->getIntValue(907, -1), 0);
    EXPECT_EQ(buffer->getIntValue(668, -1), 0);
    EXPECT_EQ(buffer->getIntValue(669, -1), 0);
    EXPECT_EQ(buffer->getIntValue(81, -1), 0);
    EXPECT_EQ(buffer->getPtrValue(80), 0);
    // Key 5 survives the return, unlike the flag bits and the side data.
    EXPECT_EQ(buffer->getIntValue(5, -1), 7);

    av_buffer_unref(&payload);
    delete buffer;
    pool->decRef(true, false);
}

TEST(FFPktBufferTest, CloneSharesThePacketDataAndCopiesTheFacts) {
    FFPktBuffer source;
    AVPacket* filled = makePacket(32, 6);
    AVPacket* own = swapIn(source, filled);
    av_packet_free(&own);
    source.setIntValue(2, 1);
    source.setIntValue(5, 9);
    source.setIntValue(96, 4);
    source.setIntValue(260, 3);
    source.setIntValue(34, 11);
    source.setIntValue(205, 1);
    source.setIntValue(206, 2);
    source.setIntValue(207, 3);
    // Set here but not carried over: the clone answers 0 for key 344.
    source.setIntValue(344, 6);
    source.setIntValue(907, 1);
    source.setIntValue(669, 1);
    source.setInt64Value(900, 123456789012LL);

    AVBuffer* copy = source.clone();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->bufType(), 3);
    EXPECT_NE(copy->getPtrValue(79), source.getPtrValue(79)); // its own AVPacket
    EXPECT_EQ(copy->getData(), source.getData());              // the same bytes
    // One reference for each of the two packets, so the payload wasn't duplicated.
    EXPECT_EQ(av_buffer_get_ref_count(filled->buf), 2);
    EXPECT_EQ(copy->getIntValue(81, -1), 6);
    EXPECT_NE(copy->getPtrValue(80), 0);
    struct Case {
        int key;
        int expected;
    };
    // The flag word 5 is bit 0 (907) plus bit 2 (669), copied as a whole.
    const Case cases[] = {{2, 1},   {5, 9},   {96, 4}, {260, 3}, {34, 11}, {205, 1},
                          {206, 2}, {207, 3}, {33, 5}, {669, 1}, {344, 0}};
    for (const Case& c : cases) EXPECT_EQ(copy->getIntValue(c.key, -7), c.expected) << "key " << c.key;
    EXPECT_EQ(static_cast<long long>(copy->getInt64Value(900, 0)), 123456789012LL);

    // Raises the clone's word to 7; the source must stay at 5, since flags aren't shared.
    copy->setIntValue(668, 1);
    EXPECT_EQ(source.getIntValue(33, -1), 5);
    copy->giveBack(); // no pool: deleted, dropping its share of the data
    EXPECT_EQ(av_buffer_get_ref_count(filled->buf), 1);
}

TEST(FFPktBufferTest, CloneFromABufferWithoutPacketTakesTheDefaults) {
    // A bare AVBuffer of the same type 3 holds none of these facts, so each key read from it falls
    // back to -1.
    AVBuffer plain(3);
    FFPktBuffer target;
    target.setIntValue(5, 4);
    target.cloneFrom(&plain);
    EXPECT_EQ(target.getIntValue(2, 0), -1);
    EXPECT_EQ(target.getIntValue(5, 0), -1);
    // The whole word becomes -1 here, not 0 as in a new buffer.
    EXPECT_EQ(target.getIntValue(33, 0), -1);
    EXPECT_EQ(static_cast<long long>(target.getInt64Value(900, 0)), -1);
    // Null and the buffer itself are accepted as sources and leave key 5 as it was.
    target.cloneFrom(nullptr);
    target.cloneFrom(&target);
    EXPECT_EQ(target.getIntValue(5, 0), -1);
}

// A packet that brings loudness figures carries them as 4-byte floats, its
// clone too; given back, the buffer carries none.
TEST(FFPktBufferTest, LoudnessFiguresTravelWithThePacket) {
    auto* pool = new KeepingPool();
    pool->incRef(true);
    auto* owned = new FFPktBuffer();
    owned->setRecycle(pool);
    FFPktBuffer& buffer = *owned;
    float value = 1.0f;
    // Until a figure is set the read fails with -1, which tells "none" apart from a real value.
    EXPECT_EQ(buffer.getValue(37002, &value, sizeof(value)), -1);
    const float loudness = -14.5f;
    const float peak = 0.75f;
    ASSERT_EQ(buffer.setValue(37002, &loudness, sizeof(loudness)), 0);
    ASSERT_EQ(buffer.setValue(37003, &peak, sizeof(peak)), 0);
    // Two bytes can't hold a 4-byte float, so the write is refused and the earlier 0.75 remains.
    EXPECT_EQ(buffer.setValue(37003, &peak, 2), -1);
    EXPECT_EQ(buffer.getValue(37002, &value, sizeof(value)), 0);
    EXPECT_FLOAT_EQ(value, -14.5f);
    EXPECT_EQ(buffer.getValue(0x10000 | 37003, &value, sizeof(value)), 0);
    EXPECT_FLOAT_EQ(value, 0.75f);
    AVBuffer* copy = buffer.clone();
    EXPECT_EQ(copy->getValue(37002, &value, sizeof(value)), 0);
    EXPECT_FLOAT_EQ(value, -14.5f);
    delete copy;
    // Returning the buffer clears both figures, so a later packet in it can't inherit them.
    buffer.giveBack();
    EXPECT_EQ(buffer.getValue(37002, &value, sizeof(value)), -1);
    EXPECT_EQ(buffer.getValue(37003, &value, sizeof(value)), -1);
    delete owned;
    pool->decRef(true, false);
}

} // namespace
