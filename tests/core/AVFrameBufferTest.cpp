/*
 * Checks the numbered-key values, the cloning and the giving back of PCMBuffer and YUVBuffer. Key
 * lists drive the table tests: values are set and read with and without an extra high bit, and
 * both spellings must reach the same value. Reads pass a default that no test stores, so an
 * unanswered key can be told from a stored 0 or -1. The cloning tests fill one frame, call
 * cloneFrom on another and compare values and bytes, with KeyedBuffer as a source that answers
 * chosen keys. The last test follows two frames through giveBack, one into a pool and one to
 * deletion.
 */
#include "core/zvm/AVFrameBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "core/zvm/Light.h"

using namespace com::xq::zvm;

namespace {

// Bit 20 lies above the bits of the keys used here (the largest is 1179), so OR-ing it in changes
// the number passed but never the key that has to be found.
constexpr int kHop = 0x100000;
// Reading this back means the frame returned the caller's default, which is how an unanswered key
// is recognised; no test stores -777.
constexpr int kMissing = -777;
constexpr unsigned long long kMissing64 = 0xABCDULL;
constexpr unsigned long long kAllOnes = ~0ULL; // -1 read as a 64-bit value

struct IntCase {
    int key;
    int value;
};
struct Int64Case {
    int key;
    unsigned long long value;
};

// Keys that can be both set and read as ints. Key 67 is left out because audio frames let it be
// read as an int but refuse to set it that way.
const std::vector<int> kPcmIntKeys = {284, 2, 3, 65, 54, 53, 52, 96, 251, 74};
const std::vector<int> kPcmInt64Keys = {67, 76};
const std::vector<int> kYuvIntKeys = {70, 71, 72, 73, 790, 15, 16, 35, 2, 34, 96, 3, 251, 346, 934};
const std::vector<int> kYuvInt64Keys = {67, 900, 76};

// Passing kMissing as the default makes an unanswered key fail with -777 instead of matching an
// expected 0 or -1 by chance.
void expectInts(const AVValue& v, const std::vector<IntCase>& cases) {
    for (const IntCase& c : cases) EXPECT_EQ(v.getIntValue(c.key, kMissing), c.value) << "key " << c.key;
}
void expectInt64s(const AVValue& v, const std::vector<Int64Case>& cases) {
    for (const Int64Case& c : cases) EXPECT_EQ(v.getInt64Value(c.key, kMissing64), c.value) << "key " << c.key;
}

// The counter runs on through both lists, so each key gets its own number. With the ten audio int
// keys, the first one stores 501 and the last 510, and key 67 then stores 3 * 2^33 + 11.
void expectRoundTrip(AVValue& v, const std::vector<int>& ints, const std::vector<int>& int64s) {
    int n = 0;
    for (int key : ints) {
        const int value = 500 + (++n);
        // Ints are set with the high bit and read without it; the 64-bit loop does the reverse.
        // Between them, setters and getters are both shown to ignore the bit.
        EXPECT_EQ(v.setIntValue(key | kHop, value), 0) << "key " << key;
        EXPECT_EQ(v.getIntValue(key, kMissing), value) << "key " << key;
    }
    for (int key : int64s) {
        // The value needs more than 32 bits: its low half holds just the counter, so a frame that
        // squeezed it through an int would give back 11 instead of 25769803787.
        const unsigned long long value = (3ULL << 33) + static_cast<unsigned long long>(++n);
        EXPECT_EQ(v.setInt64Value(key, value), 0) << "key " << key;
        EXPECT_EQ(v.getInt64Value(key | kHop, kMissing64), value) << "key " << key;
    }
}

// A buffer that answers the given keys and nothing else.
class KeyedBuffer : public AVBuffer {
public:
    KeyedBuffer(int type, std::vector<IntCase> ints, std::vector<Int64Case> int64s)
        : AVBuffer(type), mInts(std::move(ints)), mInt64s(std::move(int64s)) {}
    // Compares against valueKey(key), so a lookup still matches when the caller adds high bits, as
    // the real frames do. The caller's own default comes back for a key not listed, which lets a
    // test see the default cloneFrom asks with.
    int getIntValue(int key, int defaultValue) const override {
        for (const IntCase& c : mInts)
            if (c.key == valueKey(key)) return c.value;
        return defaultValue;
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        for (const Int64Case& c : mInt64s)
            if (c.key == valueKey(key)) return c.value;
        return defaultValue;
    }

private:
    std::vector<IntCase> mInts;
    std::vector<Int64Case> mInt64s;
};

// Takes over the buffers given back to it and deletes them when it dies itself, so a pooled frame
// lives exactly as long as the pool in these tests.
class TestPool : public AVRecycle {
public:
    ~TestPool() override {
        for (AVBuffer* b : mTaken) delete b;
    }
    int recycle(AVBuffer* buffer) override {
        // giveBack must have reset the offset and the pool link before it hands the buffer over.
        // The ownership test sets offset 2 and this pool beforehand, so neither check holds by
        // default.
        EXPECT_EQ(buffer->getOffset(), 0u);
        EXPECT_EQ(buffer->getRecycle(), nullptr);
        mTaken.push_back(buffer);
        return 0;
    }
    std::vector<AVBuffer*> mTaken;
};

// Adds one to an outside counter on destruction, which shows when a frame really dies. The counter
// is held by pointer and must outlive the frame.
template <class Frame>
class Tracked : public Frame {
public:
    explicit Tracked(int* deaths) : mDeaths(deaths) {}
    ~Tracked() override { ++*mDeaths; }

private:
    int* mDeaths;
};

// Returns a copy, so a comparison doesn't depend on the buffer's later state. A buffer without
// data gives an empty vector and no arithmetic is done on its null pointer.
std::vector<unsigned char> bytesOf(const AVBuffer& b) {
    if (!b.getData()) return {};
    return std::vector<unsigned char>(b.getData(), b.getData() + b.getSize());
}

} // namespace

// -------------------------------------------------------------------- PCMBuffer

TEST(PCMBufferTable, Construction) {
    PCMBuffer b;
    EXPECT_EQ(b.bufType(), kBufferAudio);
    // Key 67 appears here as well as among the 64-bit keys, since an audio frame also answers it
    // as an int.
    expectInts(b, {{284, 0}, {2, -1}, {3, -1}, {65, 0}, {54, 0}, {53, 0}, {52, AV_SAMPLE_FMT_NONE},
                   {96, -1}, {251, 0}, {74, -1}, {67, 0}});
    expectInt64s(b, {{67, 0}, {76, 0}});
    EXPECT_EQ(b.getData(), nullptr);
    EXPECT_EQ(b.getSize(), 0u);
}

TEST(PCMBufferTable, SettersRoundTrip) {
    PCMBuffer b;
    expectRoundTrip(b, kPcmIntKeys, kPcmInt64Keys);
}

TEST(PCMBufferTable, KeysItDoesNotAnswer) {
    PCMBuffer b;
    // Keys 15, 16, 34, 35, 790, 900 and 934 are answered by a video frame, so this also shows that
    // the two frame types don't share one key table.
    for (int key : {15, 16, 34, 35, 98, 790, 900, 934, 1179}) {
        EXPECT_EQ(b.getIntValue(key, kMissing), kMissing) << key;
        EXPECT_EQ(b.setIntValue(key, 1), -1) << key;
    }
    // 64-bit values only through the 64-bit calls, ints only through the int calls.
    EXPECT_EQ(b.setIntValue(67, 1), -1);
    EXPECT_EQ(b.setIntValue(76, 1), -1);
    // Unlike key 67, key 76 has no int view at all: the read gives the default back.
    EXPECT_EQ(b.getIntValue(76, kMissing), kMissing);
    for (int key : {2, 3, 65, 52, 74, 900}) {
        EXPECT_EQ(b.getInt64Value(key, kMissing64), kMissing64) << key;
        EXPECT_EQ(b.setInt64Value(key, 1), -1) << key;
    }
    // 266 is read only.
    int x = 0;
    // Key 266 reports the address of the frame's own data, so it can't be pointed elsewhere from
    // outside.
    EXPECT_EQ(b.setPtrValue(266, reinterpret_cast<long>(&x)), -1);
    EXPECT_EQ(b.getPtrValue(267), 0);
}

TEST(PCMBuffer, NewBufferValues) {
    PCMBuffer b;
    for (int key : {2, 3, 52, 96, 74}) EXPECT_EQ(b.getIntValue(key, kMissing), -1) << key;
    EXPECT_EQ(b.getIntValue(65, kMissing), 0);
}

TEST(PCMBuffer, PresentationTimeLow32BitsAsInt) {
    PCMBuffer b;
    const unsigned long long pts = 4294967301ULL; // 2^32 + 5
    ASSERT_EQ(b.setInt64Value(67, pts), 0);
    // The int view keeps the low 32 bits: 4294967301 - 4294967296 = 5. The 64-bit read below still
    // returns the whole number.
    EXPECT_EQ(b.getIntValue(67, kMissing), 5);
    EXPECT_EQ(b.getInt64Value(67, 0), pts);
    ASSERT_EQ(b.setInt64Value(67, 0xFFFFFFFFULL), 0);
    // 0xFFFFFFFF has its low 32 bits all set, which reads as -1 in a signed int. A valid time can
    // therefore look like an unset one through the int call.
    EXPECT_EQ(b.getIntValue(67 | kHop, kMissing), -1);
}

TEST(PCMBuffer, DataPointerKey) {
    PCMBuffer b;
    EXPECT_EQ(b.getPtrValue(266), 0);
    const unsigned char samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    b.fill(samples, 8, 0);
    ASSERT_NE(b.getData(), nullptr);
    // The key gives the live address of the frame's bytes, not of a copy, and gives 0 as long as
    // nothing has been filled in.
    EXPECT_EQ(b.getPtrValue(266), reinterpret_cast<long>(b.getData()));
    EXPECT_EQ(b.getPtrValue(266 | kHop), reinterpret_cast<long>(b.getData()));
}

TEST(PCMBuffer, CloneFromAudioFrameCopiesDataAndValues) {
    PCMBuffer src;
    const unsigned char samples[6] = {10, 20, 30, 40, 50, 60};
    src.fill(samples, 6, 10);
    std::vector<IntCase> ints;
    int n = 0;
    // Gives the ten keys the values 41 to 50, so a value copied to the wrong key shows up.
    for (int key : kPcmIntKeys) ints.push_back({key, 40 + (++n)});
    for (const IntCase& c : ints) ASSERT_EQ(src.setIntValue(c.key, c.value), 0);
    ASSERT_EQ(src.setInt64Value(67, 1ULL << 35), 0);
    ASSERT_EQ(src.setInt64Value(76, 21), 0);

    PCMBuffer dst;
    dst.cloneFrom(&src);
    EXPECT_EQ(bytesOf(dst), (std::vector<unsigned char>{10, 20, 30, 40, 50, 60}));
    // The bytes are copied into memory of their own: the two frames must not share a data pointer,
    // or the second one destroyed would free it again.
    EXPECT_NE(dst.getData(), src.getData());
    expectInts(dst, ints);
    expectInt64s(dst, {{67, 1ULL << 35}, {76, 21}});
}

TEST(PCMBuffer, CloneFromVideoFrameCopiesValuesButNoData) {
    YUVBuffer video;
    const unsigned char plane[4] = {1, 2, 3, 4};
    video.fill(plane, 4, 0);
    ASSERT_EQ(video.setIntValue(3, 2), 0);
    ASSERT_EQ(video.setInt64Value(67, 9000), 0);
    ASSERT_EQ(video.setIntValue(96, 4), 0);

    PCMBuffer dst;
    const unsigned char old[2] = {7, 7};
    // Old content is put in first to show that cloning from the other frame type also drops what
    // the target held: size and capacity both end at 0.
    dst.fill(old, 2, 0);
    ASSERT_EQ(dst.setIntValue(65, 48000), 0);
    dst.cloneFrom(&video);
    EXPECT_EQ(dst.getSize(), 0u);
    EXPECT_EQ(dst.getCapacity(), 0u);
    EXPECT_EQ(dst.bufType(), kBufferAudio);
    // Keys 2 and 251 were never set on the video frame, so its starting value 0 is copied. For key
    // 2 this replaces the audio frame's own starting value of -1.
    expectInts(dst, {{3, 2}, {96, 4}, {2, 0}, {251, 0}});
    EXPECT_EQ(dst.getInt64Value(67, kMissing64), 9000u);
    // Keys a video frame does not answer become -1.
    expectInts(dst, {{65, -1}, {54, -1}, {53, -1}, {52, -1}, {284, -1}, {74, -1}});
    EXPECT_EQ(dst.getInt64Value(76, kMissing64), 0u); // a video frame answers 76
}

TEST(PCMBuffer, CloneFromMissingKeysBecomeMinusOne) {
    PCMBuffer dst;
    for (int key : kPcmIntKeys) ASSERT_EQ(dst.setIntValue(key, 9), 0);
    ASSERT_EQ(dst.setInt64Value(67, 9), 0);
    ASSERT_EQ(dst.setInt64Value(76, 9), 0);
    // The type matches the target's, so the result comes from the missing keys alone. The source
    // returns whatever default it is asked with, hence the -1 below is the default that cloneFrom
    // passes.
    KeyedBuffer empty(kBufferAudio, {}, {});
    dst.cloneFrom(&empty);
    for (int key : kPcmIntKeys) EXPECT_EQ(dst.getIntValue(key, kMissing), -1) << key;
    EXPECT_EQ(dst.getInt64Value(67, 0), kAllOnes);
    EXPECT_EQ(dst.getInt64Value(76, 0), kAllOnes);
}

TEST(PCMBuffer, CloneFromNullOrSelfChangesNothing) {
    PCMBuffer b;
    const unsigned char samples[3] = {1, 2, 3};
    b.fill(samples, 3, 0);
    ASSERT_EQ(b.setIntValue(65, 44100), 0);
    b.cloneFrom(nullptr);
    // Cloning from itself must return early: emptying the target before copying would destroy the
    // source's bytes too.
    b.cloneFrom(&b);
    EXPECT_EQ(b.getIntValue(65, kMissing), 44100);
    EXPECT_EQ(b.getIntValue(2, kMissing), -1);
    EXPECT_EQ(bytesOf(b), (std::vector<unsigned char>{1, 2, 3}));
}

TEST(PCMBuffer, CloneIsPlainBufferWithDataOnly) {
    PCMBuffer b;
    const unsigned char samples[4] = {9, 8, 7, 6};
    b.fill(samples, 4, 12);
    ASSERT_EQ(b.setIntValue(65, 44100), 0);
    std::unique_ptr<AVBuffer> copy(b.clone());
    // clone() makes a bare AVBuffer of the same type code, owned by the caller. The frame's keyed
    // values are lost; a full copy needs cloneFrom on a second frame.
    EXPECT_EQ(dynamic_cast<PCMBuffer*>(copy.get()), nullptr);
    EXPECT_EQ(copy->bufType(), kBufferAudio);
    EXPECT_EQ(bytesOf(*copy), (std::vector<unsigned char>{9, 8, 7, 6}));
    // The clone is sized to the four bytes held, whatever third argument fill was given.
    EXPECT_EQ(copy->getCapacity(), 4u);
    EXPECT_EQ(copy->getIntValue(65, kMissing), kMissing);
}

// -------------------------------------------------------------------- YUVBuffer

TEST(YUVBufferTable, Construction) {
    YUVBuffer b;
    EXPECT_EQ(b.bufType(), kBufferVideo);
    // Most video values start at 0, where audio starts several at -1. The exceptions are the int
    // key 934 and the 64-bit key 900, which start at -1.
    expectInts(b, {{70, 0}, {71, 0}, {72, 0}, {73, 0}, {790, 0}, {15, 0}, {16, 0}, {35, 0}, {2, 0},
                   {34, 0}, {96, 0}, {3, 0}, {251, 0}, {346, 0}, {934, -1}});
    expectInt64s(b, {{67, 0}, {900, kAllOnes}, {76, 0}});
    EXPECT_EQ(b.getData(), nullptr);
}

TEST(YUVBufferTable, SettersRoundTrip) {
    YUVBuffer b;
    expectRoundTrip(b, kYuvIntKeys, kYuvInt64Keys);
}

TEST(YUVBufferTable, KeysItDoesNotAnswer) {
    YUVBuffer b;
    // Keys 67, 76 and 900 are answered through the 64-bit calls alone, so a video frame, unlike an
    // audio one, gives no int view of key 67.
    for (int key : {65, 54, 53, 52, 74, 284, 98, 205, 67, 76, 900}) {
        EXPECT_EQ(b.getIntValue(key, kMissing), kMissing) << key;
        EXPECT_EQ(b.setIntValue(key, 1), -1) << key;
    }
    for (int key : {15, 34, 934, 2}) {
        EXPECT_EQ(b.getInt64Value(key, kMissing64), kMissing64) << key;
        EXPECT_EQ(b.setInt64Value(key, 1), -1) << key;
    }
    EXPECT_EQ(b.getPtrValue(266), 0);
}

TEST(YUVBuffer, NewBufferValues) {
    YUVBuffer b;
    EXPECT_EQ(b.getIntValue(2, kMissing), 0);
    EXPECT_EQ(b.getIntValue(15, kMissing), 0);
    EXPECT_EQ(b.getIntValue(934, kMissing), -1);
    EXPECT_EQ(b.getInt64Value(900, 0), kAllOnes);
}

TEST(YUVBuffer, CloneFromWithoutPixelFormatKeepsOwn) {
    YUVBuffer dst;
    ASSERT_EQ(dst.setIntValue(34, 18), 0); // the player's code, not FFmpeg's
    for (int key : kYuvIntKeys) {
        // Key 34 is the one value cloneFrom leaves as it was when the source doesn't answer it;
        // the other keys are overwritten with -1.
        if (key == 34) continue;
        ASSERT_EQ(dst.setIntValue(key, 3), 0);
    }
    for (int key : kYuvInt64Keys) ASSERT_EQ(dst.setInt64Value(key, 3), 0);

    KeyedBuffer src(kBufferVideo, {}, {});
    dst.cloneFrom(&src);
    EXPECT_EQ(dst.getIntValue(34, kMissing), 18);
    for (int key : kYuvIntKeys) {
        if (key == 34) continue;
        EXPECT_EQ(dst.getIntValue(key, kMissing), -1) << key;
    }
    for (int key : kYuvInt64Keys) EXPECT_EQ(dst.getInt64Value(key, 0), kAllOnes) << key;
}

TEST(YUVBuffer, CloneFromCopiesEveryValue) {
    YUVBuffer src;
    std::vector<IntCase> ints;
    int n = 0;
    for (int key : kYuvIntKeys) ints.push_back({key, 70 + (++n)});
    for (const IntCase& c : ints) ASSERT_EQ(src.setIntValue(c.key, c.value), 0);
    // Larger than 2^32, so a copy that went through an int would lose the upper part.
    ASSERT_EQ(src.setInt64Value(900, 5000000000ULL), 0);
    ASSERT_EQ(src.setInt64Value(67, 40), 0);
    ASSERT_EQ(src.setInt64Value(76, 33), 0);
    const unsigned char planes[6] = {16, 16, 16, 16, 128, 128};
    src.fill(planes, 6, 0);

    YUVBuffer dst;
    dst.cloneFrom(&src);
    expectInts(dst, ints);
    expectInt64s(dst, {{900, 5000000000ULL}, {67, 40}, {76, 33}});
    EXPECT_EQ(bytesOf(dst), (std::vector<unsigned char>{16, 16, 16, 16, 128, 128}));
}

TEST(YUVBuffer, CloneFromAudioFrameCopiesNoData) {
    PCMBuffer audio;
    const unsigned char samples[4] = {1, 2, 3, 4};
    audio.fill(samples, 4, 0);
    ASSERT_EQ(audio.setIntValue(3, 1), 0);
    ASSERT_EQ(audio.setInt64Value(67, 700), 0);

    YUVBuffer dst;
    const unsigned char plane[2] = {5, 5};
    dst.fill(plane, 2, 0);
    dst.cloneFrom(&audio);
    EXPECT_EQ(dst.getSize(), 0u);
    EXPECT_EQ(dst.getIntValue(3, kMissing), 1);
    EXPECT_EQ(dst.getInt64Value(67, 0), 700u);
    EXPECT_EQ(dst.getIntValue(15, kMissing), -1);
    EXPECT_EQ(dst.getIntValue(2, kMissing), -1); // an audio frame's stream type is -1 at construction
    // Audio frames don't answer key 34, so the target keeps the 0 it was built with, while key 15,
    // just as unanswered, turns into -1.
    EXPECT_EQ(dst.getIntValue(34, kMissing), 0);
}

TEST(YUVBuffer, CloneFromNullOrSelfChangesNothing) {
    YUVBuffer b;
    ASSERT_EQ(b.setIntValue(15, 320), 0);
    b.cloneFrom(nullptr);
    b.cloneFrom(&b);
    EXPECT_EQ(b.getIntValue(15, kMissing), 320);
    // The starting values -1 for key 934 and 0 for key 16 must both survive: copying defaults from
    // a null source would have turned the 0 into -1.
    EXPECT_EQ(b.getIntValue(934, kMissing), -1);
    EXPECT_EQ(b.getIntValue(16, kMissing), 0);
}

TEST(YUVBuffer, CloneIsPlainBufferWithDataOnly) {
    YUVBuffer b;
    const unsigned char planes[3] = {1, 2, 3};
    b.fill(planes, 3, 0);
    ASSERT_EQ(b.setIntValue(15, 2), 0);
    std::unique_ptr<AVBuffer> copy(b.clone());
    EXPECT_EQ(dynamic_cast<YUVBuffer*>(copy.get()), nullptr);
    EXPECT_EQ(copy->bufType(), kBufferVideo);
    EXPECT_EQ(bytesOf(*copy), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(copy->getIntValue(15, kMissing), kMissing);

    YUVBuffer full;
    // A bare AVBuffer carrying the video type code still passes its bytes on, so the source
    // needn't be a YUVBuffer object.
    full.cloneFrom(copy.get());
    EXPECT_EQ(bytesOf(full), (std::vector<unsigned char>{1, 2, 3}));
}

// -------------------------------------------------------------------- ownership

TEST(PCMBufferOwnership, GiveBackGoesToPoolOrDeletes) {
    int deaths = 0;
    Light<TestPool> pool(new TestPool);
    auto* pooled = new Tracked<PCMBuffer>(&deaths);
    auto* loose = new Tracked<YUVBuffer>(&deaths);
    const unsigned char samples[4] = {1, 2, 3, 4};
    pooled->fill(samples, 4, 0);
    pooled->setOffset(2);
    pooled->setRecycle(pool.get());
    // With a pool set, giveBack hands the frame to recycle() and deletes nothing. Without one, as
    // for the loose frame below, it deletes the frame, whose pointer is dead afterwards.
    EXPECT_EQ(pooled->giveBack(), 0);
    ASSERT_EQ(pool->mTaken.size(), 1u);
    EXPECT_EQ(pool->mTaken[0], pooled);
    EXPECT_EQ(deaths, 0);

    EXPECT_EQ(loose->giveBack(), 0);
    EXPECT_EQ(deaths, 1);
    // Destroying the pool deletes the frame it took, which raises the count from 1 to 2.
    pool.reset();
    EXPECT_EQ(deaths, 2);
}
