/*
 * Exercises the codec base class and the filter base class through small subclasses that expose
 * protected state. Control buffers go in through checkBuffer, and the tests then read the fields,
 * state and flush count that should have changed. Key queries are put to a codec attached to a
 * fake parent source, whose planted answers show whether the codec replied itself or passed the
 * key on. Ownership is checked with objects that set a caller's flag when they are destroyed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVFilter.h"
#include "tests/core/FakeParentSource.h"

namespace {

using namespace com::xq::zvm;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using zvtest::FakeParentSource;

// A codec over the base: counts flushes and exposes the base's state.
class TestCodec : public AVCodecer {
public:
    // The base arguments come back as source id 101, features 3 and owner id 7, which
    // ConstructionState checks.
    TestCodec() : AVCodecer(101, 3, 7) {}

    // checkBuffer reaches this override through the virtual call, so the count shows how many
    // flushes a control code caused.
    void flush() override { ++flushes; }

    using AVCodecer::mArea;
    using AVCodecer::mCodecKind;
    using AVCodecer::mDecoderKind;
    using AVCodecer::mFormatKnown;
    using AVCodecer::mControl65Value;
    using AVCodecer::mDecodeFailed;
    using AVCodecer::mFirstPacketValue;
    using AVCodecer::mHdr;
    using AVCodecer::mOutputPixelFormat;
    using AVCodecer::mPacketCount;
    using AVCodecer::mParameter;
    using AVCodecer::mProfile;
    using AVCodecer::mRunning;
    using AVCodecer::mSeekCompleted;
    using AVCodecer::mSeekPosition;
    using AVCodecer::mWrapperFlag;

    int flushes = 0;
};

// A plain buffer that reports its deletion.
class TrackedBuffer : public AVBuffer {
public:
    explicit TrackedBuffer(bool* deleted) : mDeleted(deleted) {}
    // The flag is written through a raw pointer during destruction, so the bool must outlive the
    // buffer.
    ~TrackedBuffer() override { *mDeleted = true; }

private:
    bool* mDeleted;
};

// Returns a heap buffer that the caller must release with giveBack.
AVBuffer* bytesBuffer(const std::vector<uint8_t>& bytes) {
    auto* buffer = new AVBuffer(kBufferControl);
    buffer->fill(bytes.data(), static_cast<int>(bytes.size()), 0);
    return buffer;
}

TEST(AVCodecer, NameByIdTable) {
    // Several ids without a name sit right beside named ones (15 and 17 around 16, 32 and 34
    // around 33), so a range check that is off by one would show.
    const struct {
        int id;
        const char* name;
    } kCases[] = {
        {0, "h264"},        {1, "pexavc1"},     {2, "aac"},        {3, "mp3"},       {4, "pcm_s16_le"},
        {5, "pcm_s24_le"},  {6, "pcm_f32_le"},  {16, "opus"},      {33, "pexavc2"},  {49, "vvc"},
        {7, nullptr},       {50, nullptr},      {-1, nullptr},     {15, nullptr},    {17, nullptr},
        {32, nullptr},      {34, nullptr},      {48, nullptr},     {INT32_MIN, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id);
        const char* name = AVCodecer::getNameByID(c.id);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            // A null name ends the whole test here, and the later ids then go unchecked.
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.name);
        }
    }
}

TEST(AVCodecer, CheckParameterComparesSizeAndBytes) {
    std::vector<uint8_t> data = {1, 2, 3, 4};
    std::vector<uint8_t> lastDiffers = {1, 2, 3, 5};
    AVBuffer* same = bytesBuffer(data);
    AVBuffer* differs = bytesBuffer(lastDiffers);
    AVBuffer* longer = bytesBuffer({1, 2, 3, 4, 5});
    AVBuffer empty(kBufferControl);

    // With no parameter, size 0 or null data still counts as a match, while real data does not.
    // With a parameter, the sizes must agree as well as the bytes: {1, 2, 3, 4} against size 3 is
    // false although the first three bytes are equal.
    const struct {
        const char* name;
        AVBuffer* parameter;
        uint8_t* data;
        int size;
        bool expected;
    } kCases[] = {
        {"size 0, no parameter", nullptr, data.data(), 0, true},
        {"no data, no parameter", nullptr, nullptr, 4, true},
        {"no parameter", nullptr, data.data(), 4, false},
        {"equal bytes", same, data.data(), 4, true},
        {"last byte differs", differs, data.data(), 4, false},
        {"parameter longer", longer, data.data(), 4, false},
        {"parameter shorter", same, data.data(), 3, false},
        {"empty parameter", &empty, data.data(), 4, false},
        {"negative size", same, data.data(), -4, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AVCodecer::checkParameter(c.parameter, c.data, c.size), c.expected);
    }
    // The heap buffers need an explicit giveBack, while empty is a local that ends with its scope.
    same->giveBack();
    differs->giveBack();
    longer->giveBack();
}

TEST(AVCodecer, ConstructionState) {
    TestCodec codec;
    EXPECT_EQ(codec.sourceId(), 101);
    EXPECT_EQ(codec.features(), 3);
    EXPECT_EQ(codec.ownerId(), 7);
    EXPECT_EQ(codec.parent(), nullptr);
    EXPECT_EQ(codec.mParameter, nullptr);
    EXPECT_EQ(codec.mRunning.load(), 0);
    EXPECT_EQ(codec.mOutputPixelFormat, 8);
    // Key 1084 reports mOutputPixelFormat, so the answer is 8 and not the passed default -5.
    EXPECT_EQ(codec.getIntValue(1084, -5), 8);
    for (uint8_t byte : codec.mArea) EXPECT_EQ(byte, 0);
    EXPECT_EQ(codec.getState(), utils::AVState::kClosed);
}

TEST(AVCodecer, CheckBufferControlCodes) {
    // Every row states the full set of checked fields, so a code that also changes a field
    // belonging to another code fails.
    struct Expect {
        int64_t seekPosition;
        bool seekCompleted;
        int flushes;
        int state;
        bool wrapper;
        int control65;
    };
    const Expect kUntouched = {0, false, 0, utils::AVState::kClosed, false, 0};
    struct Case {
        const char* name;
        // Key 98 is only a marker in this table: the loop takes its value out and hands it to the
        // pack's constructor as the code. Keys 113 and 260 are passed on as real pairs.
        std::vector<std::pair<int, int>> keys; // control code first, then pairs
        Expect expected;
    };
    // Code 8 completes a seek and takes the position from key 113, or -1 when that key is absent.
    // Code 65 takes its value from key 260, or 0 without it. The rows for codes 14 and 9 carry
    // such keys under a different code and expect no change, so the keys alone must have no
    // effect.
    const std::vector<Case> kCases = {
        {"seek completed, no position", {{98, 8}}, {-1, true, 0, 0, false, 0}},
        {"seek completed at -1", {{98, 8}, {113, -1}}, {-1, true, 0, 0, false, 0}},
        {"seek completed at 90000", {{98, 8}, {113, 90000}}, {90000, true, 0, 0, false, 0}},
        {"flush", {{98, 12}}, {0, false, 1, 0, false, 0}},
        {"signal", {{98, 33}}, {0, false, 0, utils::AVState::kLeaving, false, 0}},
        {"wrapper on", {{98, 50}}, {0, false, 0, 0, true, 0}},
        {"code 65 with value", {{98, 65}, {260, 42}}, {0, false, 0, 0, false, 42}},
        {"code 65 without value", {{98, 65}}, {0, false, 0, 0, false, 0}},
        {"other code", {{98, 14}, {113, 5}, {260, 9}}, kUntouched},
        {"code 9 with a seek key", {{98, 9}, {113, 5}}, kUntouched},
        {"no code", {{113, 5}}, kUntouched},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new codec per row keeps the flush count and flags of one row out of the next.
        TestCodec codec;
        // The control code (absent: -1) and the pairs that follow it.
        const bool hasCode = c.keys[0].first == 98;
        // {{113, 5}} has no code, so code is -1, first is 0 and pairs is 1, which builds
        // AVCtlPack1(-1, 113, 5). For {{98, 65}, {260, 42}} first is 1 and the result is
        // AVCtlPack1(65, 260, 42). Reading keys[0] requires a row that is not empty.
        const int code = hasCode ? c.keys[0].second : -1;
        const size_t first = hasCode ? 1 : 0;
        const size_t pairs = c.keys.size() - first;
        AVCtlPack0* built;
        if (pairs == 0) {
            built = new AVCtlPack0(code);
        } else if (pairs == 1) {
            built = new AVCtlPack1(code, c.keys[first].first, c.keys[first].second);
        } else {
            // This branch passes on exactly two pairs, so a row may hold no more than two besides
            // the code.
            built = new AVCtlPack2(code, c.keys[first].first, c.keys[first].second, c.keys[first + 1].first,
                                   c.keys[first + 1].second);
        }

        EXPECT_EQ(codec.checkBuffer(built), 0);
        EXPECT_EQ(codec.mSeekPosition, c.expected.seekPosition);
        EXPECT_EQ(codec.mSeekCompleted, c.expected.seekCompleted);
        EXPECT_EQ(codec.flushes, c.expected.flushes);
        EXPECT_EQ(codec.getState(), c.expected.state);
        EXPECT_EQ(codec.mWrapperFlag, c.expected.wrapper);
        EXPECT_EQ(codec.mControl65Value, c.expected.control65);
        // The test still holds the pack after checkBuffer and has to release it itself.
        built->giveBack();
    }
}

TEST(AVCodecer, WrapperFlagFollowsCodes50And51) {
    TestCodec codec;
    AVCtlPack0 on(50);
    AVCtlPack0 off(51);
    codec.checkBuffer(&on);
    EXPECT_TRUE(codec.mWrapperFlag);
    codec.checkBuffer(&off);
    EXPECT_FALSE(codec.mWrapperFlag);
    // A second 51 keeps the flag clear, so the code assigns a value and does not toggle it.
    codec.checkBuffer(&off);
    EXPECT_FALSE(codec.mWrapperFlag);
}

TEST(AVCodecer, CheckBufferIgnoresNullBuffer) {
    TestCodec codec;
    // Null yields the same 0 as a handled buffer, so the fields below are what show that nothing
    // was processed.
    EXPECT_EQ(codec.checkBuffer(nullptr), 0);
    EXPECT_EQ(codec.flushes, 0);
    EXPECT_FALSE(codec.mSeekCompleted);
}

TEST(AVCodecer, IntKeysOwnAndForwarded) {
    FakeParentSource parent;
    const int kParentAnswer = 777;
    TestCodec codec;
    codec.addSource(&parent);
    codec.mProfile = 100;
    codec.mHdr = true;
    codec.mDecodeFailed = true;
    codec.mPacketCount = 3;
    codec.mOutputPixelFormat = 10;
    codec.mCodecKind = 3;
    codec.mDecoderKind = 4096;
    const struct {
        int key;
        int expected;
    } kOwn[] = {{37, 100}, {38, 100}, {382, 1}, {544, 1},  {1065, 3},   {1084, 10},  {441, 3},
                {442, 4096}, {384, 0},  {1025, 0}, {1026, 0}, {1149, 0}, {1093, -1}, {1096, -1}};
    for (const auto& c : kOwn) {
        SCOPED_TRACE(c.key);
        // The parent gets 777 for the key before the codec is asked. An answer of 777 would mean
        // the key was forwarded, and -9 that nobody answered, so the rows expecting 0 or -1 also
        // prove a reply by the codec itself.
        parent.ints[c.key] = kParentAnswer;
        EXPECT_EQ(codec.getIntValue(c.key, -9), c.expected);
        // Matched on the low 16 bits: a forwarded key with hop bits too.
        EXPECT_EQ(codec.getIntValue(c.key + kForwardHop, -9), c.expected);
    }
    // Other keys come from the parent chain, then the default.
    parent.ints[36] = kParentAnswer;
    EXPECT_EQ(codec.getIntValue(36, -9), kParentAnswer);
    EXPECT_EQ(codec.getIntValue(39, -9), -9);
    // The parent still holds 777 for key 36, but the stop bit keeps the query from getting there,
    // so the default comes back.
    EXPECT_EQ(codec.getIntValue(36 | kForwardStop, -9), -9);

    // With both flags cleared the two keys answer 0 and not -9: a false flag is still an answer.
    codec.mHdr = false;
    codec.mDecodeFailed = false;
    EXPECT_EQ(codec.getIntValue(382, -9), 0);
    EXPECT_EQ(codec.getIntValue(544, -9), 0);
}

TEST(AVCodecer, Int64AndPointerKeys) {
    FakeParentSource parent;
    TestCodec codec;
    codec.addSource(&parent);
    codec.mFirstPacketValue = -123456789012LL;
    // The 5 planted for 1094, 1095 and 1064 must not appear, because the codec answers those keys.
    // Key 1200 is left to the parent, and 1201 is held by neither, so it falls back to the default
    // 9.
    parent.int64s[1094] = 5;
    parent.int64s[1095] = 5;
    parent.int64s[1064] = 5;
    parent.int64s[1200] = 66;
    EXPECT_EQ(codec.getInt64Value(1094, 9), 0u);
    EXPECT_EQ(codec.getInt64Value(1095, 9), 0u);
    // The cast back to int64_t lets the negative value be compared with its sign.
    EXPECT_EQ(static_cast<int64_t>(codec.getInt64Value(1064, 9)), -123456789012LL);
    EXPECT_EQ(codec.getInt64Value(1200, 9), 66u);
    EXPECT_EQ(codec.getInt64Value(1201, 9), 9u);

    parent.ptrs[546] = 0x1234;
    parent.ptrs[543] = 0x1234;
    parent.ptrs[177] = 0x5678;
    EXPECT_EQ(codec.getPtrValue(546), 0);
    // Key 543 hands out the address of the codec's own mArea, so the result is usable only while
    // the codec lives.
    EXPECT_EQ(codec.getPtrValue(543), reinterpret_cast<long>(codec.mArea));
    EXPECT_EQ(codec.getPtrValue(177), 0x5678);
}

TEST(AVCodecer, WindowObjectKeyEmptiesTheHolder) {
    FakeParentSource parent;
    parent.config = RefPtr<AVConfig>::makeNew();
    TestCodec codec;
    codec.addSource(&parent);

    RefDyn<AVConfig> holder(parent.config.get());
    EXPECT_EQ(parent.config->refCount(), 2);
    // The call reports success with 0 yet clears the holder, which drops its reference and brings
    // the count from 2 back to 1. A caller therefore has to test the holder and not just the
    // result.
    EXPECT_EQ(codec.getRefDyn(212, holder), 0);
    EXPECT_FALSE(holder);
    EXPECT_EQ(parent.config->refCount(), 1);

    // Other keys go up the chain.
    EXPECT_EQ(codec.getRefDyn(179, holder), 0);
    EXPECT_EQ(holder.get(), parent.config.get());
    RefDyn<AVConfig> none;
    // No source up the chain supplies key 229, and that is reported as -1.
    EXPECT_EQ(codec.getRefDyn(229, none), -1);
}

TEST(AVCodecer, StartStopAndBaseOperations) {
    TestCodec codec;
    EXPECT_EQ(codec.start(), 0);
    EXPECT_EQ(codec.getState(), utils::AVState::kStarted);
    // Both fields are set by hand so that stop has something to clear.
    codec.mRunning = 1;
    codec.mFormatKnown = true;
    codec.stop();
    EXPECT_EQ(codec.getState(), utils::AVState::kStopped);
    EXPECT_EQ(codec.mRunning.load(), 0);
    EXPECT_FALSE(codec.mFormatKnown) << "a restarted codec reports its next format";

    AVBuffer frame(kBufferVideo);
    codec.render(&frame);
    codec.setSurfaceNeedReconfigure(1);
    EXPECT_EQ(codec.getState(), utils::AVState::kStopped);
    // Null is accepted here, and the state becomes kLeaving just as it does for control code 33.
    codec.handleSignalCtl(nullptr);
    EXPECT_EQ(codec.getState(), utils::AVState::kLeaving);
}

TEST(AVCodecer, DestructorGivesTheParameterBack) {
    // The flag lives outside the inner block because the buffer's destructor writes to it when the
    // codec goes out of scope.
    bool deleted = false;
    {
        TestCodec codec;
        // The codec takes over this reference, so the test must not give the buffer back as well.
        codec.mParameter = new TrackedBuffer(&deleted);
    }
    EXPECT_TRUE(deleted);
}

class TestFilter : public AVFilter {
public:
    TestFilter() : AVFilter(401, 2, 9) {}
    using AVFilter::mFilter;
    using AVFilter::mType;
};

class TrackedFilterObject : public AVFilter::FilterObject {
public:
    explicit TrackedFilterObject(bool* deleted) : mDeleted(deleted) {}
    // The filter holds this object through a base pointer, so the flag is set only if deletion
    // goes through a virtual destructor.
    ~TrackedFilterObject() override { *mDeleted = true; }

private:
    bool* mDeleted;
};

TEST(AVFilter, TypeAndLifecycle) {
    TestFilter filter;
    EXPECT_EQ(filter.sourceId(), 401);
    EXPECT_EQ(filter.features(), 2);
    EXPECT_EQ(filter.ownerId(), 9);
    EXPECT_EQ(filter.parent(), nullptr);
    // The type field, not the source-id based type (401 would be "other").
    EXPECT_EQ(filter.getType(), 0);
    filter.mType = 5;
    EXPECT_EQ(filter.getType(), 5);

    EXPECT_EQ(filter.open(), 0);
    EXPECT_EQ(filter.getState(), utils::AVState::kOpened);
    filter.close();
    EXPECT_EQ(filter.getState(), utils::AVState::kClosed);
}

TEST(AVFilter, DestructorDeletesTheFilterObject) {
    bool deleted = false;
    {
        TestFilter filter;
        // The filter owns the object from here on, and its destructor is what deletes it.
        filter.mFilter = new TrackedFilterObject(&deleted);
    }
    EXPECT_TRUE(deleted);
}

} // namespace
