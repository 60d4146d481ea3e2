/*
 * Checks parameter records that store their values under integer keys: how each record class
 * starts out, which keys it answers or refuses, and how values move between records. The helpers
 * in the unnamed namespace run key tables against a record, so the construction, round-trip and
 * refusal tests share the same lists. Later tests follow clone, which makes a new buffer, and
 * cloneFrom, which refreshes an existing record from any buffer that answers keys. The last groups
 * cover the extra data bytes and the lifetime rules, where holders, giveBack and a recycling pool
 * decide when a record is deleted. Lifetimes are observed through reference counts and a
 * destruction counter.
 */
#include "core/zvm/AVParameter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/Light.h"

using namespace com::xq::zvm;

namespace {

// The keys in the tables lie below this bit, the largest being 25270 against 1048576, so OR-ing it
// in leaves the low part intact. A record has to give the same answer for 65 and for 65 | kHop.
constexpr int kHop = 0x100000; // a forwarding hop in the high bits of a key
// Passed as the default of int reads, so getting it back means the key was not answered. It must
// stay different from every value a test stores or expects, or a refused key would look like an
// answered one.
constexpr int kMissing = -777;

struct IntCase {
    int key;
    int value;
};
struct Int64Case {
    int key;
    unsigned long long value;
};

AVIntPair pairOf(const AVValue& v, int key) {
    // The preset -9 values make a read that left the pair untouched visible to the caller's
    // checks. A failed read is reported with EXPECT because the ASSERT macros of GoogleTest only
    // work in functions returning void.
    AVIntPair p{-9, -9};
    EXPECT_EQ(v.getValue(key, &p, sizeof(p)), 0) << "key " << key;
    return p;
}

void expectInts(const AVValue& v, const std::vector<IntCase>& cases) {
    for (const IntCase& c : cases) EXPECT_EQ(v.getIntValue(c.key, kMissing), c.value) << "key " << c.key;
}

void expectInt64s(const AVValue& v, const std::vector<Int64Case>& cases) {
    // The default 12345 plays the part of kMissing here: the tables expect many zeros, and a
    // default of 0 would let an unanswered key pass as a stored zero.
    for (const Int64Case& c : cases)
        EXPECT_EQ(v.getInt64Value(c.key, 12345ULL), c.value) << "key " << c.key;
}

// Every int key: set through the plain key, read through a key with high
// bits set, and the other way round.
void expectIntRoundTrip(AVValue& v, const std::vector<int>& keys) {
    // Each key gets its own number, so a value left over from the key before cannot pass for this
    // one. The first key stores 1001 and then -1001, the second 1002 and then -1002. The negated
    // second write also proves that the write through the high-bit key really happened.
    int n = 0;
    for (int key : keys) {
        const int value = 1000 + (++n);
        EXPECT_EQ(v.setIntValue(key, value), 0) << "key " << key;
        EXPECT_EQ(v.getIntValue(key | kHop, kMissing), value) << "key " << key;
        EXPECT_EQ(v.setIntValue(key | kHop, -value), 0) << "key " << key;
        EXPECT_EQ(v.getIntValue(key, kMissing), -value) << "key " << key;
    }
}

void expectInt64RoundTrip(AVValue& v, const std::vector<int>& keys) {
    unsigned long long n = 0;
    for (int key : keys) {
        // The numbers start above 2^40 so that a field or a path only 32 bits wide would show:
        // 2^40 + 1 cut to 32 bits would read back as 1.
        const unsigned long long value = (1ULL << 40) + (++n);
        EXPECT_EQ(v.setInt64Value(key, value), 0) << "key " << key;
        EXPECT_EQ(v.getInt64Value(key | kHop, 0), value) << "key " << key;
    }
}

void expectIntsNotAnswered(AVValue& v, const std::vector<int>& keys) {
    for (int key : keys) {
        // A refused key must hand the caller's default back unchanged on reading and return -1 on
        // writing. Both are checked, since a key can be readable without being settable, as 251,
        // 37 and 38 are.
        EXPECT_EQ(v.getIntValue(key, kMissing), kMissing) << "key " << key;
        EXPECT_EQ(v.setIntValue(key, 5), -1) << "key " << key;
    }
}

void expectInt64sNotAnswered(AVValue& v, const std::vector<int>& keys) {
    for (int key : keys) {
        EXPECT_EQ(v.getInt64Value(key, 4242ULL), 4242ULL) << "key " << key;
        EXPECT_EQ(v.setInt64Value(key, 5), -1) << "key " << key;
    }
}

// Only keys that can be both set and read belong in these lists, because the round-trip helper
// writes each of them. That is why 37 and 38 are absent here and 251 is absent from the audio
// list, although the construction tests read all three.
const std::vector<int> kStreamIntKeys = {2, 3, 98, 5, 139, 140, 36, 43, 74, 141, 265, 1179};
const std::vector<int> kStreamInt64Keys = {76, 51, 48, 44};
const std::vector<int> kAudioIntKeys = {52, 65, 54, 55, 53, 234};
// 234 is in both the audio and the video list but not in the stream list, since a plain stream
// refuses it. 176 and 175 are the two halves of the pair under key 241.
const std::vector<int> kVideoIntKeys = {176, 175, 21, 22, 35, 125, 144, 15, 16, 34, 70, 71,
                                        72, 73, 205, 206, 207, 1142, 234, 27, 28, 905, 25270};
const std::vector<int> kPlayerIntKeys = {21, 22, 125, 144, 52, 65, 54, 53};

// Key 2 is the only default that depends on the constructor, hence the argument. 98 starts at 14
// and 5 at -1; a zero-filled record would therefore not pass.
const std::vector<IntCase> kStreamIntDefaults(int streamType) {
    return {{2, streamType}, {3, 0},   {98, 14},  {5, -1},  {139, 0}, {140, 0},  {36, 0},
            {37, 0},         {38, 0},  {43, 0},   {74, 0},  {141, 0}, {265, 0},  {1179, 0}};
}
const std::vector<Int64Case> kStreamInt64Defaults = {{76, 0}, {51, 0}, {48, 0}, {44, 0}};

// A plain buffer that answers a few int keys, like a packet.
class KeyedBuffer : public AVBuffer {
public:
    // The list is taken by value and moved in, so the buffer owns its cases and a test can pass a
    // braced list. An empty list gives a source that adds no int keys to those of AVBuffer.
    KeyedBuffer(int type, std::vector<IntCase> ints) : AVBuffer(type), mInts(std::move(ints)) {}
    int getIntValue(int key, int defaultValue) const override {
        // The incoming key goes through valueKey before the comparison, so the listed keys must be
        // written without high bits. The first match wins if a key is listed twice, and keys not
        // listed fall through to the base class.
        for (const IntCase& c : mInts)
            if (c.key == valueKey(key)) return c.value;
        return AVBuffer::getIntValue(key, defaultValue);
    }

private:
    std::vector<IntCase> mInts;
};

// Counts the destructions of the records a test makes.
template <class Record>
class Tracked : public Record {
public:
    // The counter is borrowed, not owned: it has to outlive the record, so the tests declare it
    // before any holder or pool that may delete the record.
    explicit Tracked(int* deaths) : mDeaths(deaths) {}
    ~Tracked() override { ++*mDeaths; }

private:
    int* mDeaths;
};

// Keeps the buffers handed to it and owns them from then on. Deleting them in the destructor lets
// a test watch a record survive giveBack and die only with the pool.
class TestPool : public AVRecycle {
public:
    ~TestPool() override {
        for (AVBuffer* b : mTaken) delete b;
    }
    int recycle(AVBuffer* buffer) override {
        mTaken.push_back(buffer);
        // giveBack on a pooled record is expected to return 0 in the tests below, the same result
        // as when it deletes the record or leaves it to its holders.
        return 0;
    }
    std::vector<AVBuffer*> mTaken;
};

void fillBytes(AVBuffer& b, const std::vector<unsigned char>& bytes) {
    b.fill(bytes.data(), static_cast<int>(bytes.size()), 0);
}

std::vector<unsigned char> bytesOf(const AVBuffer& b) {
    // A buffer without a block and one with a block of size 0 both give an empty vector, so tests
    // that need to tell them apart look at getData or getCapacity instead.
    if (!b.getData()) return {};
    return std::vector<unsigned char>(b.getData(), b.getData() + b.getSize());
}

} // namespace

// ------------------------------------------------------------ construction tables

TEST(AVParameterTable, StreamParameterConstruction) {
    // The first argument is the buffer type and the second the stream type read under key 2.
    // Values 3 and 1 differ from each other, so swapping the two arguments would be noticed.
    StreamParameter p(3, 1);
    EXPECT_EQ(p.bufType(), 3);
    expectInts(p, kStreamIntDefaults(1));
    expectInt64s(p, kStreamInt64Defaults);
    for (int key : {41, 42, 39}) {
        const AVIntPair v = pairOf(p, key);
        EXPECT_EQ(v.num, 0) << key;
        EXPECT_EQ(v.den, 0) << key;
    }
    // The holder starts with a string so that an empty result proves getStrong overwrote it. The
    // call still returns 0: a record without a name answers the key with an empty holder.
    Strong<RefStr> name(new RefStr("x"));
    EXPECT_EQ(p.getStrong(1085, name), 0);
    EXPECT_FALSE(name);
    EXPECT_EQ(p.getSize(), 0u);
    EXPECT_EQ(p.getData(), nullptr);
}

TEST(AVParameterTable, AudioParameterConstruction) {
    AudioParameter p;
    EXPECT_EQ(p.bufType(), kBufferControl);
    expectInts(p, kStreamIntDefaults(1));
    expectInt64s(p, kStreamInt64Defaults);
    // AV_SAMPLE_FMT_U8 is 0 in FFmpeg, so a new audio record names a real sample format. The
    // player record starts at AV_SAMPLE_FMT_NONE, which is -1, and the two must not be mixed up.
    expectInts(p, {{52, AV_SAMPLE_FMT_U8}, {65, 0}, {54, 0}, {55, 0}, {53, 0}, {251, 0}, {234, 1}});
    const AVIntPair rate = pairOf(p, 39);
    EXPECT_EQ(rate.num, 44100);
    EXPECT_EQ(rate.den, 1);
    EXPECT_EQ(pairOf(p, 41).den, 0);
    EXPECT_EQ(pairOf(p, 42).num, 0);
}

TEST(AVParameterTable, VideoParameterConstruction) {
    VideoParameter p;
    EXPECT_EQ(p.bufType(), kBufferControl);
    expectInts(p, kStreamIntDefaults(0));
    expectInt64s(p, kStreamInt64Defaults);
    expectInts(p, {{176, 0}, {175, 0},   {21, 0},   {22, 0},  {35, 0},  {125, 0},  {144, 0},   {15, 0},
                   {16, 0},  {34, 0},    {70, 0},   {71, 0},  {72, 0},  {73, 0},   {1142, 0},  {234, 1},
                   {27, 0},  {28, 0},    {905, 0},  {25270, 0}});
    // These three constants are all 0 in FFmpeg, where the "unspecified" entries are 2. Code
    // reading a fresh video record therefore sees RGB as the colour space, not an unknown one.
    expectInts(p, {{205, AVCOL_SPC_RGB}, {206, AVCOL_PRI_RESERVED0}, {207, AVCOL_TRC_RESERVED0}});
    const AVIntPair rate = pairOf(p, 39);
    EXPECT_EQ(rate.num, 25);
    EXPECT_EQ(rate.den, 1);
    const AVIntPair aspect = pairOf(p, 241);
    EXPECT_EQ(aspect.num, 0);
    EXPECT_EQ(aspect.den, 0);
    EXPECT_EQ(p.getPtrValue(799), 0);
    EXPECT_EQ(p.getPtrValue(223), 0);
}

TEST(AVParameterTable, PlayerParameterConstruction) {
    PlayerParameter p;
    EXPECT_EQ(p.bufType(), kBufferControl);
    // 21 and 22 start at -1 here but at 0 in a video record, so a player record that has not been
    // refreshed yet can be told from one refreshed from an empty video record.
    expectInts(p, {{21, -1}, {22, -1}, {125, 0}, {144, 0}, {52, AV_SAMPLE_FMT_NONE}, {65, 0}, {54, 0}, {53, 0}});
    // No control code, no stream keys.
    expectIntsNotAnswered(p, {98, 2, 3, 5, 15, 16, 34, 36, 234, 1179});
}

// ---------------------------------------------------------- getters and setters

TEST(AVParameterTable, StreamParameterSettersRoundTrip) {
    StreamParameter p(0, 0);
    expectIntRoundTrip(p, kStreamIntKeys);
    expectInt64RoundTrip(p, kStreamInt64Keys);
    for (int key : {41, 42, 39}) {
        // Both halves depend on the key, for instance 41 and 82 for key 41, so swapped halves or a
        // pair stored under the wrong key would fail.
        const AVIntPair in{key, key * 2};
        ASSERT_EQ(p.setValue(key | kHop, &in, sizeof(in)), 0);
        const AVIntPair out = pairOf(p, key);
        EXPECT_EQ(out.num, key);
        EXPECT_EQ(out.den, key * 2);
        // For a pair key getPtrValue returns the address of the field inside the record, not a
        // copy. Such a pointer is good only while the record lives.
        const auto* field = reinterpret_cast<const AVIntPair*>(p.getPtrValue(key));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->num, key);
        EXPECT_EQ(field->den, key * 2);
    }
}

TEST(AVParameterTable, AudioParameterSettersRoundTrip) {
    AudioParameter p;
    expectIntRoundTrip(p, kStreamIntKeys);
    expectIntRoundTrip(p, kAudioIntKeys);
    expectInt64RoundTrip(p, kStreamInt64Keys);
}

TEST(AVParameterTable, VideoParameterSettersRoundTrip) {
    VideoParameter p;
    expectIntRoundTrip(p, kStreamIntKeys);
    expectIntRoundTrip(p, kVideoIntKeys);
    expectInt64RoundTrip(p, kStreamInt64Keys);
    int a = 0, b = 0;
    // The high bit is put on the write for one key and on the read for the other, so both
    // directions are checked for ignoring it.
    EXPECT_EQ(p.setPtrValue(799, reinterpret_cast<long>(&a)), 0);
    EXPECT_EQ(p.setPtrValue(223 | kHop, reinterpret_cast<long>(&b)), 0);
    EXPECT_EQ(p.getPtrValue(799 | kHop), reinterpret_cast<long>(&a));
    EXPECT_EQ(p.getPtrValue(223), reinterpret_cast<long>(&b));
}

TEST(AVParameterTable, PlayerParameterSettersRoundTrip) {
    PlayerParameter p;
    expectIntRoundTrip(p, kPlayerIntKeys);
}

TEST(AVParameterTable, KeysEachRecordAnswers) {
    // The stream type is 1, the same as an audio record's, yet the audio keys are still refused:
    // the class of the record decides which keys exist, not the value under key 2.
    StreamParameter s(0, 1);
    AudioParameter a;
    VideoParameter v;
    // Audio keys are not a plain stream's nor a video stream's.
    expectIntsNotAnswered(s, {52, 65, 54, 55, 53, 251, 234, 15, 16, 34, 205, 25270});
    expectIntsNotAnswered(v, {52, 65, 54, 55, 53, 251});
    // Video keys are not an audio stream's.
    expectIntsNotAnswered(a, {176, 175, 21, 22, 35, 125, 144, 15, 16, 34, 70, 205, 1142, 27, 905, 25270});
    // Widths are kept apart: 64-bit keys do not answer int calls and back.
    expectIntsNotAnswered(s, {76, 51, 48, 44});
    expectInt64sNotAnswered(s, {2, 3, 98, 5, 36, 265});
    // 251 is read and cloned, never set.
    EXPECT_EQ(a.setIntValue(251, 3), -1);
    EXPECT_EQ(a.getIntValue(251, kMissing), 0);
    // Only 36 sets the profile.
    EXPECT_EQ(a.setIntValue(37, 3), -1);
    EXPECT_EQ(a.setIntValue(38, 3), -1);
    // Pointers: only video's 223 and 799.
    int x = 0;
    EXPECT_EQ(s.setPtrValue(799, reinterpret_cast<long>(&x)), -1);
    EXPECT_EQ(a.setPtrValue(223, reinterpret_cast<long>(&x)), -1);
    // An unanswered pointer key reads as 0, the same as a pointer that was never set. Unlike the
    // int reads there is no default to tell the two apart.
    EXPECT_EQ(s.getPtrValue(799), 0);
    EXPECT_EQ(s.getPtrValue(241), 0);
    AVIntPair pair{1, 2};
    EXPECT_EQ(s.setValue(241, &pair, sizeof(pair)), -1);
    EXPECT_EQ(a.getValue(241, &pair, sizeof(pair)), -1);
    // Strong values: only the codec name.
    Strong<RefStr> name(new RefStr("n"));
    EXPECT_EQ(s.setStrong(1086, name), -1);
    EXPECT_EQ(s.getStrong(1086, name), -1);
}

// ------------------------------------------------------------------ edge cases

TEST(AVParameter, NewAudioAndVideoValues) {
    AudioParameter a;
    EXPECT_EQ(a.getIntValue(2, kMissing), 1);
    EXPECT_EQ(a.getIntValue(98, kMissing), 14);
    EXPECT_EQ(a.getIntValue(5, kMissing), -1);
    EXPECT_EQ(a.getIntValue(234, kMissing), 1);
    // The pair is read into raw bytes and copied out as two int32_t values, which pins its layout:
    // 8 bytes, numerator first. Using memcpy avoids reading the byte array through an int pointer.
    unsigned char raw[8];
    ASSERT_EQ(a.getValue(39, raw, 8), 0);
    int32_t ints[2];
    std::memcpy(ints, raw, 8);
    EXPECT_EQ(ints[0], 44100);
    EXPECT_EQ(ints[1], 1);

    VideoParameter v;
    EXPECT_EQ(v.getIntValue(2, kMissing), 0);
    ASSERT_EQ(v.getValue(39, raw, 8), 0);
    std::memcpy(ints, raw, 8);
    EXPECT_EQ(ints[0], 25);
    EXPECT_EQ(ints[1], 1);
}

TEST(AVParameter, ProfileAnswersThreeKeys) {
    AudioParameter a;
    ASSERT_EQ(a.setIntValue(36, 77), 0);
    EXPECT_EQ(a.getIntValue(36, kMissing), 77);
    EXPECT_EQ(a.getIntValue(37, kMissing), 77);
    EXPECT_EQ(a.getIntValue(38, kMissing), 77);
    // 37 and 38 only read the value stored under 36. The refused write must leave it alone, which
    // the repeated read of 77 checks.
    EXPECT_EQ(a.setIntValue(37, 5), -1);
    EXPECT_EQ(a.getIntValue(36, kMissing), 77);
}

TEST(AVParameter, EightByteValuesRefuseWrongSizeAndNull) {
    StreamParameter p(0, 0);
    const AVIntPair tb{1, 90000};
    ASSERT_EQ(p.setValue(41, &tb, 8), 0);
    const AVIntPair other{7, 7};
    // The size must be exactly 8: smaller, larger and null inputs are all refused with -1. The
    // stored 1/90000 is read again afterwards to show that a refused write changes no half of the
    // pair.
    EXPECT_EQ(p.setValue(41, &other, 4), -1);
    EXPECT_EQ(p.setValue(41, &other, 16), -1);
    EXPECT_EQ(p.setValue(41, nullptr, 8), -1);
    const AVIntPair now = pairOf(p, 41);
    EXPECT_EQ(now.num, 1);
    EXPECT_EQ(now.den, 90000);

    AVIntPair out{-3, -3};
    EXPECT_EQ(p.getValue(41, &out, 4), -1);
    // A refused read must not touch the caller's memory, so the preset -3 is still there.
    EXPECT_EQ(out.num, -3);
    EXPECT_EQ(p.getValue(41, nullptr, 8), -1);

    VideoParameter v;
    EXPECT_EQ(v.setValue(241, &other, 4), -1);
    EXPECT_EQ(v.getValue(241, &out, 9), -1);
    EXPECT_EQ(v.getIntValue(176, kMissing), 0);
}

TEST(AVParameter, AspectRatioThroughItsThreeKeys) {
    VideoParameter v;
    const AVIntPair sar{4, 3};
    ASSERT_EQ(v.setValue(241, &sar, sizeof(sar)), 0);
    // 176 and 175 are views of the numerator and denominator of 241, not separate fields. Setting
    // 4/3 through the pair reads back as 4 and 3, and writing 16 and 9 through the single keys
    // turns the pair into 16/9.
    EXPECT_EQ(v.getIntValue(176, kMissing), 4);
    EXPECT_EQ(v.getIntValue(175, kMissing), 3);
    ASSERT_EQ(v.setIntValue(176, 16), 0);
    ASSERT_EQ(v.setIntValue(175, 9), 0);
    const AVIntPair now = pairOf(v, 241);
    EXPECT_EQ(now.num, 16);
    EXPECT_EQ(now.den, 9);
    const auto* field = reinterpret_cast<const AVIntPair*>(v.getPtrValue(241));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->num, 16);
    EXPECT_EQ(field->den, 9);
}

TEST(AVParameter, SetPtrValueOfAnotherKeyIsRefused) {
    VideoParameter v;
    ASSERT_EQ(v.setInt64Value(76, 40), 0);
    int x = 0;
    // 76 holds a 64-bit number, so a pointer write to it must be refused. Were it accepted, the
    // address would replace the stored 40.
    EXPECT_EQ(v.setPtrValue(76, reinterpret_cast<long>(&x)), -1);
    EXPECT_EQ(v.getInt64Value(76, 0), 40u);
}

// A pack that carries an object answers every key with it: copying a record
// from one must clear the name, not take the object for a name.
TEST(AVParameter, CloneFromAnObjectPackClearsTheName) {
    AudioParameter p;
    // The name is set first so that the clearing can be seen; starting from an empty record, the
    // test would pass even if cloneFrom ignored the name.
    ASSERT_EQ(p.setStrong(1085, Strong<RefStr>(new RefStr("aac"))), 0);
    Strong<AVSource> module(new AVSource(402, 1, 800, nullptr));
    AVStrongPack1<AVSource> pack(kCtlClose, kCtlKeyObject, module);
    p.cloneFrom(&pack);
    Strong<RefStr> name;
    EXPECT_EQ(p.getStrong(1085, name), 0);
    EXPECT_FALSE(name);
    // A count of 3 would mean the record had kept the object as its name.
    EXPECT_EQ(module->refCount(), 2); // held by the pack only, besides ours
}

TEST(AVParameter, CodecNameHolder) {
    AudioParameter p;
    Strong<RefStr> aac(new RefStr("aac"));
    ASSERT_EQ(p.setStrong(1085, aac), 0);
    EXPECT_EQ(aac->refCount(), 2);

    Strong<RefStr> out;
    ASSERT_EQ(p.getStrong(1085 | kHop, out), 0);
    ASSERT_TRUE(out);
    EXPECT_STREQ(out->text(), "aac");
    // Three references: the local holder, the record and the holder just filled. getStrong shares
    // the string and adds a reference of its own, so the caller must drop it before the count
    // returns to 2.
    EXPECT_EQ(aac->refCount(), 3);
    out.drop();

    // The same name again: one reference for the record, still.
    ASSERT_EQ(p.setStrong(1085, aac), 0);
    EXPECT_EQ(aac->refCount(), 2);

    // Another name replaces it and releases the old one.
    Strong<RefStr> mp3(new RefStr("mp3"));
    ASSERT_EQ(p.setStrong(1085, mp3), 0);
    EXPECT_EQ(aac->refCount(), 1);
    EXPECT_EQ(mp3->refCount(), 2);

    // An empty holder clears it.
    ASSERT_EQ(p.setStrong(1085, Strong<RefStr>()), 0);
    EXPECT_EQ(mp3->refCount(), 1);
    // Success is reported for an empty name too, so callers have to test the holder and not just
    // the return value.
    ASSERT_EQ(p.getStrong(1085, out), 0);
    EXPECT_FALSE(out);
}

TEST(AVParameter, DestructionReleasesCodecName) {
    Strong<RefStr> name(new RefStr("h264"));
    {
        VideoParameter v;
        ASSERT_EQ(v.setStrong(1085, name), 0);
        EXPECT_EQ(name->refCount(), 2);
    }
    EXPECT_EQ(name->refCount(), 1);
}

// ------------------------------------------------------------------------ clone

TEST(AVParameterClone, AudioKeepsClassNameAndValues) {
    AudioParameter a;
    {
        // The local holder ends with this block, leaving the record as the only owner of the
        // string. The counts further down rely on that.
        Strong<RefStr> aac(new RefStr("aac"));
        ASSERT_EQ(a.setStrong(1085, aac), 0);
    }
    ASSERT_EQ(a.setIntValue(65, 48000), 0);
    ASSERT_EQ(a.setIntValue(54, 2), 0);
    ASSERT_EQ(a.setIntValue(52, AV_SAMPLE_FMT_FLTP), 0);
    ASSERT_EQ(a.setInt64Value(51, 90000), 0);
    const AVIntPair tb{1, 48000};
    ASSERT_EQ(a.setValue(41, &tb, 8), 0);
    fillBytes(a, {0x11, 0x90});

    AVBuffer* copy = a.clone();
    auto* audio = dynamic_cast<AudioParameter*>(copy);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->bufType(), kBufferControl);
    EXPECT_EQ(audio->getIntValue(65, kMissing), 48000);
    EXPECT_EQ(audio->getIntValue(54, kMissing), 2);
    EXPECT_EQ(audio->getIntValue(52, kMissing), AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(audio->getIntValue(2, kMissing), 1);
    EXPECT_EQ(audio->getInt64Value(51, 0), 90000u);
    EXPECT_EQ(pairOf(*audio, 41).den, 48000);
    EXPECT_EQ(bytesOf(*audio), (std::vector<unsigned char>{0x11, 0x90}));
    // The extra data is copied into a block of its own, while the name is shared: both records
    // point to the same RefStr, as the comparison of the two holders below shows.
    EXPECT_NE(audio->getData(), a.getData());

    Strong<RefStr> mine, theirs;
    ASSERT_EQ(a.getStrong(1085, mine), 0);
    ASSERT_EQ(audio->getStrong(1085, theirs), 0);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(mine.get(), theirs.get());
    EXPECT_STREQ(theirs->text(), "aac");
    EXPECT_EQ(mine->refCount(), 4); // two records and the two holders here
    // Both copy and audio dangle after this call, since they point to the deleted record. Its name
    // reference goes with it, which takes the count from 4 to 3.
    EXPECT_EQ(copy->giveBack(), 0); // never held: deleted
    EXPECT_EQ(mine->refCount(), 3);
}

TEST(AVParameterClone, VideoKeepsClassAndValues) {
    VideoParameter v;
    ASSERT_EQ(v.setIntValue(15, 1920), 0);
    ASSERT_EQ(v.setIntValue(16, 1080), 0);
    ASSERT_EQ(v.setIntValue(205, AVCOL_SPC_BT709), 0);
    ASSERT_EQ(v.setIntValue(207, AVCOL_TRC_SMPTE2084), 0);
    ASSERT_EQ(v.setIntValue(25270, 1), 0);
    const AVIntPair sar{4, 3};
    ASSERT_EQ(v.setValue(241, &sar, 8), 0);
    int side = 0;
    ASSERT_EQ(v.setPtrValue(799, reinterpret_cast<long>(&side)), 0);

    std::unique_ptr<AVBuffer> copy(v.clone());
    auto* video = dynamic_cast<VideoParameter*>(copy.get());
    ASSERT_NE(video, nullptr);
    expectInts(*video, {{15, 1920}, {16, 1080}, {205, AVCOL_SPC_BT709}, {207, AVCOL_TRC_SMPTE2084},
                        {25270, 1}, {176, 4}, {175, 3}, {2, 0}, {234, 1}});
    // Only the address is copied, so the clone and the source point to the same object, and
    // whoever owns that object must keep it alive for both.
    EXPECT_EQ(video->getPtrValue(799), reinterpret_cast<long>(&side));
    EXPECT_EQ(video->getPtrValue(223), 0);
}

TEST(AVParameterClone, StreamKeepsBufferAndStreamType) {
    // The packet type is chosen because audio and video records use kBufferControl; a clone that
    // fell back to that type would be caught.
    StreamParameter s(kBufferPacket, 1);
    ASSERT_EQ(s.setIntValue(5, 12), 0);
    std::unique_ptr<AVBuffer> copy(s.clone());
    auto* stream = dynamic_cast<StreamParameter*>(copy.get());
    ASSERT_NE(stream, nullptr);
    // The stream type 1 must not turn the clone into an audio record: clone follows the class of
    // the source.
    EXPECT_EQ(dynamic_cast<AudioParameter*>(copy.get()), nullptr);
    EXPECT_EQ(stream->bufType(), kBufferPacket);
    EXPECT_EQ(stream->getIntValue(2, kMissing), 1);
    EXPECT_EQ(stream->getIntValue(5, kMissing), 12);
}

TEST(AVParameterClone, RefAndPlayerParameterCloneAsPlainBuffers) {
    RefParameter r(kBufferControl);
    fillBytes(r, {1, 2, 3});
    std::unique_ptr<AVBuffer> rc(r.clone());
    // These two classes keep only the buffer type and the bytes when cloned. For a player record
    // that means its values are lost: 65 held 44100, and the clone does not answer the key at all.
    EXPECT_EQ(dynamic_cast<RefParameter*>(rc.get()), nullptr);
    EXPECT_EQ(rc->bufType(), kBufferControl);
    EXPECT_EQ(bytesOf(*rc), (std::vector<unsigned char>{1, 2, 3}));

    PlayerParameter p;
    ASSERT_EQ(p.setIntValue(65, 44100), 0);
    std::unique_ptr<AVBuffer> pc(p.clone());
    EXPECT_EQ(dynamic_cast<PlayerParameter*>(pc.get()), nullptr);
    EXPECT_EQ(pc->getIntValue(65, kMissing), kMissing);
}

// -------------------------------------------------------------------- cloneFrom

TEST(AVParameterCloneFrom, PacketWithTwoKeysChangesOnlyThose) {
    AudioParameter p;
    {
        Strong<RefStr> aac(new RefStr("aac"));
        ASSERT_EQ(p.setStrong(1085, aac), 0);
    }
    ASSERT_EQ(p.setIntValue(65, 48000), 0);
    ASSERT_EQ(p.setIntValue(36, 2), 0);
    ASSERT_EQ(p.setInt64Value(44, 128000), 0);
    const AVIntPair tb{1, 1000};
    ASSERT_EQ(p.setValue(41, &tb, 8), 0);

    // The source answers only 3 and 5, so int values, 64-bit values and pairs it does not know
    // must keep what the record had. The name is the exception: it was "aac" before and is empty
    // afterwards, because cloneFrom clears it when the source offers none.
    KeyedBuffer packet(kBufferPacket, {{3, 4}, {5, 86}});
    p.cloneFrom(&packet);

    EXPECT_EQ(p.getIntValue(3, kMissing), 4);
    EXPECT_EQ(p.getIntValue(5, kMissing), 86);
    Strong<RefStr> name(new RefStr("x"));
    ASSERT_EQ(p.getStrong(1085, name), 0);
    EXPECT_FALSE(name);
    expectInts(p, {{65, 48000}, {36, 2}, {2, 1}, {98, 14}, {234, 1}, {52, AV_SAMPLE_FMT_U8}});
    EXPECT_EQ(p.getInt64Value(44, 0), 128000u);
    EXPECT_EQ(pairOf(p, 41).den, 1000);
    EXPECT_EQ(pairOf(p, 39).num, 44100);
}

TEST(AVParameterCloneFrom, StreamValuesAllCopied) {
    VideoParameter src;
    const std::vector<IntCase> ints = {{2, 0},   {3, 7},   {98, 7},  {5, 27},  {139, 10}, {140, 24}, {36, 100},
                                       {43, 51}, {74, 33}, {141, 9}, {265, 1234}};
    for (const IntCase& c : ints) ASSERT_EQ(src.setIntValue(c.key, c.value), 0);
    const std::vector<Int64Case> int64s = {{76, 40}, {51, 3600000}, {48, 1500}, {44, 8000000}};
    for (const Int64Case& c : int64s) ASSERT_EQ(src.setInt64Value(c.key, c.value), 0);
    const AVIntPair tb{1, 90000}, pt{1, 1000000}, fr{30000, 1001};
    ASSERT_EQ(src.setValue(41, &tb, 8), 0);
    ASSERT_EQ(src.setValue(42, &pt, 8), 0);
    ASSERT_EQ(src.setValue(39, &fr, 8), 0);
    ASSERT_EQ(src.setIntValue(1179, 1), 0);

    // The destination starts with stream type 1 and the video source has 0, so the table entry for
    // key 2 shows that the stream type is overwritten as well. The class of the destination stays
    // what it was.
    StreamParameter dst(0, 1);
    dst.cloneFrom(&src);
    expectInts(dst, ints);
    expectInt64s(dst, int64s);
    EXPECT_EQ(pairOf(dst, 41).den, 90000);
    EXPECT_EQ(pairOf(dst, 42).den, 1000000);
    EXPECT_EQ(pairOf(dst, 39).num, 30000);
    EXPECT_EQ(pairOf(dst, 39).den, 1001);
    // The force flag is not among the copied values.
    EXPECT_EQ(dst.getIntValue(1179, kMissing), 0);
}

TEST(AVParameterCloneFrom, AudioValuesCopied) {
    AudioParameter src;
    const std::vector<IntCase> ints = {{52, AV_SAMPLE_FMT_S16}, {65, 22050}, {54, 6}, {55, 63}, {53, 1024}, {234, 0}};
    for (const IntCase& c : ints) ASSERT_EQ(src.setIntValue(c.key, c.value), 0);
    // 251 has no setter; a source that answers it is copied too.
    KeyedBuffer with251(kBufferControl, {{251, 8}});
    AudioParameter dst;
    dst.cloneFrom(&src);
    expectInts(dst, ints);
    // The second copy comes from a source without key 65, so the 22050 taken from the first one
    // must remain. Copies add up rather than reset the record.
    dst.cloneFrom(&with251);
    EXPECT_EQ(dst.getIntValue(251, kMissing), 8);
    EXPECT_EQ(dst.getIntValue(65, kMissing), 22050);
}

TEST(AVParameterCloneFrom, VideoValuesCopiedAndPointersReplaced) {
    VideoParameter src;
    std::vector<IntCase> ints;
    int n = 0;
    // The keys get 301 to 323 in order, so any two fields mixed up by the copy would differ.
    // Colour key 205 receives 315, which is no FFmpeg enumerator: the record stores the int as
    // given and does not check its range.
    for (int key : kVideoIntKeys) ints.push_back({key, 300 + (++n)});
    for (const IntCase& c : ints) ASSERT_EQ(src.setIntValue(c.key, c.value), 0);
    int a = 0;
    ASSERT_EQ(src.setPtrValue(223, reinterpret_cast<long>(&a)), 0);

    VideoParameter dst;
    int old = 0;
    // The destination holds a pointer the source lacks. Pointers are replaced even by 0, unlike
    // int keys, which keep their value when the source does not answer; a stale address would
    // otherwise stay behind in a refreshed record.
    ASSERT_EQ(dst.setPtrValue(799, reinterpret_cast<long>(&old)), 0);
    dst.cloneFrom(&src);
    expectInts(dst, ints);
    EXPECT_EQ(dst.getPtrValue(223), reinterpret_cast<long>(&a));
    EXPECT_EQ(dst.getPtrValue(799), 0); // the source has none

    // A source without video keys leaves them as they were.
    KeyedBuffer plain(kBufferControl, {});
    dst.cloneFrom(&plain);
    expectInts(dst, ints);
}

TEST(AVParameterCloneFrom, NullAndSelfChangeNothing) {
    AudioParameter p;
    fillBytes(p, {5, 6});
    ASSERT_EQ(p.setIntValue(65, 8000), 0);
    {
        Strong<RefStr> n(new RefStr("opus"));
        ASSERT_EQ(p.setStrong(1085, n), 0);
    }
    p.cloneFrom(nullptr);
    // Copying a record onto itself must stop before anything is cleared or reallocated, or the
    // bytes and the name would be gone before they could be read.
    p.cloneFrom(&p);
    EXPECT_EQ(p.getIntValue(65, kMissing), 8000);
    EXPECT_EQ(bytesOf(p), (std::vector<unsigned char>{5, 6}));
    Strong<RefStr> name;
    ASSERT_EQ(p.getStrong(1085, name), 0);
    ASSERT_TRUE(name);
    EXPECT_STREQ(name->text(), "opus");

    PlayerParameter pp;
    pp.cloneFrom(nullptr);
    pp.cloneFrom(&pp);
    EXPECT_EQ(pp.getIntValue(21, kMissing), -1);
}

TEST(AVParameterCloneFrom, PlayerParameterRefreshedFromStreams) {
    VideoParameter v;
    ASSERT_EQ(v.setIntValue(21, 640), 0);
    ASSERT_EQ(v.setIntValue(22, 360), 0);
    ASSERT_EQ(v.setIntValue(144, 1), 0);
    AudioParameter a;
    ASSERT_EQ(a.setIntValue(52, AV_SAMPLE_FMT_S16P), 0);
    ASSERT_EQ(a.setIntValue(65, 48000), 0);
    ASSERT_EQ(a.setIntValue(54, 2), 0);
    ASSERT_EQ(a.setIntValue(53, 1024), 0);

    PlayerParameter p;
    // A player record gathers its values from several streams. The video record does not answer 52
    // or 65, so these keep their starting values, and the audio copy that follows fills them
    // without disturbing the 640 and 360 under 21 and 22.
    p.cloneFrom(&v);
    expectInts(p, {{21, 640}, {22, 360}, {125, 0}, {144, 1}, {52, AV_SAMPLE_FMT_NONE}, {65, 0}});
    p.cloneFrom(&a);
    expectInts(p, {{21, 640}, {22, 360}, {144, 1}, {52, AV_SAMPLE_FMT_S16P}, {65, 48000}, {54, 2}, {53, 1024}});
}

// ------------------------------------------------------------------- extra data

TEST(AVParameterExtraData, CopiedOnlyFromSameBufferType) {
    AudioParameter src;
    fillBytes(src, {0x12, 0x10, 0x56, 0xE5});
    // The check is on the buffer type, not the class: audio and video records are both
    // kBufferControl, so the bytes pass from one to the other.
    VideoParameter sameType;
    sameType.cloneFrom(&src);
    EXPECT_EQ(bytesOf(sameType), bytesOf(src));
    EXPECT_NE(sameType.getData(), src.getData());

    // A different buffer type empties size and capacity.
    StreamParameter other(kBufferPacket, 1);
    fillBytes(other, {9, 9, 9});
    other.cloneFrom(&src);
    EXPECT_EQ(other.getSize(), 0u);
    EXPECT_EQ(other.getCapacity(), 0u);

    // A source without data empties them too.
    AudioParameter empty;
    AudioParameter dst;
    fillBytes(dst, {1, 2});
    dst.cloneFrom(&empty);
    EXPECT_EQ(dst.getSize(), 0u);
}

TEST(AVParameterExtraData, IsEqualComparesExtraDataOnly) {
    std::vector<unsigned char> bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);

    VideoParameter a, b;
    fillBytes(a, bytes);
    fillBytes(b, bytes);
    // The values under key 15 differ on purpose. The records still compare equal, so isEqual
    // cannot be used to detect a change in the stream values.
    ASSERT_EQ(a.setIntValue(15, 1280), 0);
    ASSERT_EQ(b.setIntValue(15, 1920), 0);
    EXPECT_TRUE(a.isEqual(&b));
    EXPECT_TRUE(b.isEqual(&a));

    std::vector<unsigned char> longer = bytes;
    // The extra byte is 0 and the first 20 bytes match, so only the size tells the two apart.
    longer.push_back(0);
    VideoParameter c;
    fillBytes(c, longer);
    EXPECT_FALSE(a.isEqual(&c));
    EXPECT_FALSE(c.isEqual(&a));

    std::vector<unsigned char> changed = bytes;
    // Only the last byte changes, from 133 to 132. With 20 bytes, a comparison that worked in
    // steps of 8 or 16 and skipped the remainder would miss it.
    changed[19] ^= 1;
    VideoParameter d;
    fillBytes(d, changed);
    EXPECT_FALSE(a.isEqual(&d));

    VideoParameter none;
    EXPECT_FALSE(none.isEqual(&a));
    // A record without a block is not even equal to itself, so a false result does not prove that
    // two records hold different data.
    EXPECT_FALSE(none.isEqual(&none));
    EXPECT_FALSE(a.isEqual(nullptr));
    EXPECT_FALSE(a.isEqual(&none));
}

TEST(AVParameterExtraData, IsEqualOfEmptyBlocks) {
    AudioParameter a, b;
    // A block that holds no valid bytes yet.
    ASSERT_NE(a.allocData(16), nullptr);
    ASSERT_EQ(a.getSize(), 0u);
    // The record being asked has a block and both sizes are 0, which is enough: the other one
    // needs no block of its own. Compare the case above, where a record without a block returns
    // false.
    EXPECT_TRUE(a.isEqual(&b));
    ASSERT_NE(b.allocData(8), nullptr);
    EXPECT_TRUE(a.isEqual(&b));
}

TEST(AVParameterExtraData, IsEqualWithForeignBlocks) {
    // Blocks adopted through setRefData are compared within their sizes.
    AudioParameter a, b;
    // The blocks come from new[] and pass to the records through setRefData, so the test must not
    // delete them itself.
    auto* one = new unsigned char[6]{1, 2, 3, 4, 5, 6};
    auto* two = new unsigned char[6]{1, 2, 3, 4, 5, 6};
    ASSERT_EQ(a.setRefData(one, 6), 0);
    ASSERT_EQ(b.setRefData(two, 6), 0);
    EXPECT_TRUE(a.isEqual(&b));
    b.setSize(5);
    EXPECT_FALSE(a.isEqual(&b));
    a.setSize(5);
    EXPECT_TRUE(a.isEqual(&b));
    // A size set past the block is never honoured beyond it.
    a.setSize(1000);
    b.setSize(1000);
    // The blocks have 6 bytes, and a size of 1000 must not stick, or the comparison would read
    // past their end.
    EXPECT_LE(a.getSize(), a.getCapacity());
    EXPECT_TRUE(a.isEqual(&b));
}

// -------------------------------------------------------------------- ownership

TEST(AVParameterOwnership, UnheldRecordIsDeletedByGiveBack) {
    int deaths = 0;
    auto* p = new Tracked<AudioParameter>(&deaths);
    fillBytes(*p, {1, 2, 3});
    // With no holder the record is deleted at once, so p must not be used after this line.
    EXPECT_EQ(p->giveBack(), 0);
    EXPECT_EQ(deaths, 1);
}

TEST(AVParameterOwnership, HeldRecordBelongsToItsHolders) {
    int deaths = 0;
    auto* p = new Tracked<VideoParameter>(&deaths);
    fillBytes(*p, {1, 2, 3});
    {
        Strong<RefParameter> holder(p);
        Strong<RefParameter> second = holder;
        EXPECT_EQ(p->refCount(), 2);
        // The receiver gives the buffer back; the holders keep it.
        EXPECT_EQ(p->giveBack(), 0);
        EXPECT_EQ(deaths, 0);
        EXPECT_EQ(second->getSize(), 3u);
        holder.drop();
        EXPECT_EQ(deaths, 0);
    }
    // Exactly one destruction: the earlier giveBack must not lead to a second delete when the last
    // holder goes.
    EXPECT_EQ(deaths, 1);
}

TEST(AVParameterOwnership, ErasedHolderTakesRecord) {
    int deaths = 0;
    auto* p = new Tracked<AudioParameter>(&deaths);
    {
        Strong<RefParameter> typed(p);
        Strong<StreamParameter> stream;
        // The record is handed over through a holder of BaseRef, and the typed holder must end up
        // with the same object and a reference of its own, giving 2.
        stream.reset(static_cast<const Strong<BaseRef>&>(typed));
        ASSERT_EQ(stream.get(), p);
        EXPECT_EQ(p->refCount(), 2);
        p->giveBack();
    }
    EXPECT_EQ(deaths, 1);
}

TEST(AVParameterOwnership, PoolOnlyTakesUnheldRecords) {
    int deaths = 0;
    Light<TestPool> pool(new TestPool);
    auto* held = new Tracked<AudioParameter>(&deaths);
    auto* loose = new Tracked<AudioParameter>(&deaths);
    held->setRecycle(pool.get());
    loose->setRecycle(pool.get());
    // One reference for the local holder and one for each record the pool was set on. A record
    // thus keeps its pool alive until it is deleted or returned to it.
    EXPECT_EQ(pool->refCount(), 3);
    {
        Strong<RefParameter> holder(held);
        EXPECT_EQ(held->giveBack(), 0);
        EXPECT_TRUE(pool->mTaken.empty());
        EXPECT_EQ(held->getRecycle(), pool.get());
    }
    // The last holder deleted it; its pool reference went with it.
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(pool->refCount(), 2);

    EXPECT_EQ(loose->giveBack(), 0);
    ASSERT_EQ(pool->mTaken.size(), 1u);
    EXPECT_EQ(pool->mTaken[0], loose);
    // The record lets go of the pool when it goes into it. If it kept its reference, pool and
    // record would hold each other and the reset below could not bring the count to 0.
    EXPECT_EQ(loose->getRecycle(), nullptr);
    EXPECT_EQ(pool->refCount(), 1);
    EXPECT_EQ(deaths, 1);
    pool.reset(); // deletes the pooled record
    EXPECT_EQ(deaths, 2);
}

TEST(AVParameterOwnership, ClonesAreIndependentRecords) {
    int deaths = 0;
    auto* original = new Tracked<AudioParameter>(&deaths);
    Strong<RefParameter> holder(original);
    fillBytes(*original, {4, 5});
    // The clone starts with no holders, whatever the count of the original, so this holder brings
    // it to 1. The cast is valid because the clone is an audio record, which derives from
    // RefParameter.
    Strong<RefParameter> copy(static_cast<RefParameter*>(original->clone()));
    EXPECT_EQ(copy->refCount(), 1);
    EXPECT_EQ(original->refCount(), 1);
    holder.drop();
    EXPECT_EQ(deaths, 1);
    // Read after the original has been deleted, so the bytes must be the clone's own; a shared
    // block would already be gone.
    EXPECT_EQ(bytesOf(*copy), (std::vector<unsigned char>{4, 5}));
}
