/*
 * Checks the buffers that carry control codes, messages and counted objects through key-based
 * getters and setters, and the wrappers that put one buffer inside another. Shared case tables
 * build one pack of each listed kind, and the same loops then read, write and clone them. The rule
 * tested most is key matching: gets compare the low sixteen bits of a key, while control pack sets
 * want the whole key. The later tests follow ownership, counting references and destructor runs to
 * show when a pack, its inner buffer or its object is released.
 */
#include "core/zvm/AVControlBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/Light.h"
#include "core/zvm/Strong.h"

using namespace com::xq::zvm;
namespace yqbkit = com::xq::yqbkit;

namespace {

// Buffers end in giveBack(), never in delete.
struct GiveBack {
    // A pack made with new is handed to BufferPtr so that giveBack() also runs when an ASSERT
    // leaves the test early.
    void operator()(AVBuffer* b) const {
        if (b) b->giveBack();
    }
};
using BufferPtr = std::unique_ptr<AVBuffer, GiveBack>;

// The flag bits sit above the low sixteen, so adding them leaves the part that gets compare
// unchanged: 113 + 3 * kHop + kStop is 0xB00071, whose low sixteen bits are 0x71, again 113.
constexpr int kHop = 0x100000;    // one forwarding hop
constexpr int kStop = 0x800000;   // forwarding stopped
// Must stay a key that no pack in the case tables holds, since the tests expect gets on it to miss
// and sets on it to be refused.
constexpr int kUnused = 999;
// Must differ from each int value the packs store; otherwise a missed key would look like a hit.
constexpr int kDefault = -77;

// A pool that records what is returned to it instead of reusing it. It counts calls and keeps the
// pointers, so a test can still inspect a buffer after it was given back.
class CountingPool : public AVRecycle {
public:
    // The kept buffers belong to the pool from recycle() on, so they are deleted here and a test
    // must not delete them as well. The delete is direct because giveBack() has already run for
    // them.
    ~CountingPool() override {
        for (AVBuffer* b : mKept) delete b;
    }
    int recycle(AVBuffer* buffer) override {
        ++mRecycled;
        mKept.push_back(buffer);
        return 0;
    }
    int mRecycled = 0;
    std::vector<AVBuffer*> mKept;
};

// Adds one to an outside counter when destroyed. The counter has to outlive the buffer, because
// the destructor writes through the pointer.
class CountingBuffer : public AVBuffer {
public:
    CountingBuffer(int type, int* destroyed) : AVBuffer(type), mDestroyed(destroyed) {}
    ~CountingBuffer() override { ++*mDestroyed; }

private:
    int* mDestroyed;
};

// The wrapper's own counter, separate from that of its inner buffer, lets a test tell which of the
// two was destroyed.
class CountingWrapper : public AVBufferEx {
public:
    CountingWrapper(AVBuffer* inner, int* destroyed) : AVBufferEx(inner), mDestroyed(destroyed) {}
    ~CountingWrapper() override { ++*mDestroyed; }

private:
    int* mDestroyed;
};

} // namespace

// ---- the control-code list ----

TEST(AVControlCodeTest, CodesHaveTheirNumbers) {
    // Rows hold the constant first and its number second, so the check below swaps them to put the
    // expected value first. The numbers are written out by hand: renumbering a constant has to
    // fail here, even if the code that uses it still agrees with itself.
    const std::vector<std::pair<int, int>> table = {
        {kCtlEndOfInput, 0},         {kCtlSeek, 1},
        {kCtlSwitchStream, 2},       {kCtlPause, 3},
        {kCtlResume, 4},             {kCtlSourceChoice, 5},
        {kCtlFrameInfoChanged, 7},   {kCtlSeekCompleted, 8},
        {kCtlBufferEndSeconds, 9},   {kCtlBlank, 11},
        {kCtlFlushCodec, 12},        {kCtlNewStreamParameters, 14},
        {kCtlBufferingEnded, 16},    {kCtlSei, 17},
        {kCtlSpeed, 18},             {kCtlRenderSpeed, 20},
        {kCtlWindowChange, 21},      {kCtlEndOfStreamCheck, 23},
        {kCtlStartTime, 24},         {kCtlMotionEvent, 25},
        {kCtlBufferingStarted, 26},  {kCtlBufferingEndTime, 27},
        {kCtlSeekAttempt, 28},       {kCtlNewVideoWindow, 29},
        {kCtlRadioMode, 31},         {kCtlAudioDeviceOpen, 32},
        {kCtlSignalStop, 33},        {kCtlContinue, 36},
        {kCtlParameterSets, 43},     {kCtlStreamChange, 45},
        {kCtlAudioOutletControl, 47}, {kCtlPacketTiming, 49},
        {kCtlWrapperMessage, 50},    {kCtlWrapperMessage2, 51},
        {kCtlThreadPriority, 53},    {kCtlAudioDeviceChange, 54},
        {kCtlAudioDeviceChange2, 55}, {kCtlAudioPausing, 57},
        {kCtlWindowSet, 58},         {kCtlPlay, 59},
        {kCtlFormaterStop, 62},      {kCtlClose, 64},
        {kCtlFirstSyncDone, 66},     {kCtlAudioOutletControl2, 67},
        {kCtlModuleEnded, 69},       {kCtlModuleStarted, 70},
        {kCtlLoudnessResult, 71},    {kCtlAudioEffectType, 72},
    };
    // A failure prints the row index, not the code. Index 6, for example, is kCtlFrameInfoChanged
    // with number 7, as the numbering has gaps.
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].second, table[i].first) << i;
}

// Covers the keys that select a value inside a pack and the type numbers that bufType() returns.
// They are separate number ranges that overlap: 2 is both kCtlKeyStreamType and kBufferAudio.
TEST(AVControlCodeTest, KeysHaveTheirNumbers) {
    const std::vector<std::pair<int, int>> table = {
        {kCtlKeyStreamType, 2},  {kCtlKeyStreamIndex, 3}, {kCtlKeyTime, 67},       {kCtlKeyDuration, 76},
        {kCtlKeySerial, 96},     {kCtlKeyCode, 98},       {kCtlKeySeekTarget, 113}, {kCtlKeyReason, 191},
        {kCtlKeyObject, 194},    {kCtlKeyWindow, 212},    {kCtlKeySpeed, 262},      {kCtlKeyFast, 410},
        {kCtlKeyFrameTag, 452},  {kCtlKeyStartTime, 25001}, {kMsgKeyWhat, 100},     {kMsgKeyTarget, 101},
        {kMsgKeySource, 102},    {kMsgKeyCode, 103},      {kMsgKeyParameter, 104},
    };
    for (const auto& row : table) EXPECT_EQ(row.second, row.first);
    const std::vector<std::pair<int, int>> types = {
        {kBufferUntyped, -1}, {kBufferControl, 0}, {kBufferVideo, 1},           {kBufferAudio, 2},
        {kBufferPacket, 3},   {kBufferMessage, 4}, {kBufferMouse, 7},           {kBufferCameraRotation, 8},
        {kBufferMediaInfo, 14}, {kBufferVoice, 16},
    };
    for (const auto& row : types) EXPECT_EQ(row.second, row.first);
}

// ---- int packs ----

namespace {

// One row for the shared int tests. The make function returns a new buffer on each call, which the
// caller must give back, so a test that changes values can't disturb the next one.
struct IntPackCase {
    const char* name;
    std::function<AVBuffer*()> make;
    int code;
    // Lists just the pairs that int gets can answer. A pack whose other values are 64-bit or float
    // leaves those out, so AVFloat1Pack has an empty list and AVBlankBuffer names only {3, 1}.
    std::vector<std::pair<int, int>> pairs; // in argument order
};

// The values are picked so that a mix-up shows: within a row, no two pairs share a key or a value.
std::vector<IntPackCase> intPackCases() {
    return {
        {"AVCtlPack0", [] { return new AVCtlPack0(kCtlPause); }, kCtlPause, {}},
        {"AVCtlPack1", [] { return new AVCtlPack1(kCtlFlushCodec, 322, 1); }, kCtlFlushCodec, {{322, 1}}},
        {"AVCtlPack2", [] { return new AVCtlPack2(kCtlFrameInfoChanged, 2, 1, 53, 9); }, kCtlFrameInfoChanged,
         {{2, 1}, {53, 9}}},
        {"AVCtlPack3", [] { return new AVCtlPack3(kCtlSeekCompleted, 113, 10, 2, 1, 117, 5); }, kCtlSeekCompleted,
         {{113, 10}, {2, 1}, {117, 5}}},
        {"AVCtlPack4", [] { return new AVCtlPack4(kCtlEndOfInput, 3, 1, 191, 2, 96, 7, 202, -8); }, kCtlEndOfInput,
         {{3, 1}, {191, 2}, {96, 7}, {202, -8}}},
        {"AVCtlPack5", [] { return new AVCtlPack5(kCtlSeek, 113, 11, 115, 12, 96, 13, 217, 14, 218, 15); },
         kCtlSeek, {{113, 11}, {115, 12}, {96, 13}, {217, 14}, {218, 15}}},
        {"AVBlankBuffer", [] { return new AVBlankBuffer(kCtlBlank, 67, 1000, 76, 40, 3, 1); }, kCtlBlank, {{3, 1}}},
        {"AVCtl64Pack1", [] { return new AVCtl64Pack1(kCtlStartTime, 25001, 5); }, kCtlStartTime, {}},
        {"AVFloat1Pack", [] { return new AVFloat1Pack(kCtlSpeed, 262, 1.5f); }, kCtlSpeed, {}},
    };
}

} // namespace

// For each pack the code and each pair are read with the plain key and with flag bits added, and
// the answers must agree. A control pack carries no data of its own until it is filled, hence size
// 0 and a null data pointer.
TEST(AVCtlPackTest, IntGetsMatchTheLowSixteenBits) {
    for (const IntPackCase& c : intPackCases()) {
        SCOPED_TRACE(c.name);
        BufferPtr pack(c.make());
        EXPECT_EQ(kBufferControl, pack->bufType());
        EXPECT_EQ(0u, pack->getSize());
        EXPECT_EQ(nullptr, pack->getData());
        EXPECT_EQ(c.code, pack->getIntValue(kCtlKeyCode, kDefault));
        EXPECT_EQ(c.code, pack->getIntValue(kCtlKeyCode + kHop, kDefault));
        EXPECT_EQ(c.code, pack->getIntValue(kCtlKeyCode + kStop, kDefault));
        EXPECT_EQ(kDefault, pack->getIntValue(kUnused, kDefault));
        for (const auto& pair : c.pairs) {
            EXPECT_EQ(pair.second, pack->getIntValue(pair.first, kDefault)) << pair.first;
            EXPECT_EQ(pair.second, pack->getIntValue(pair.first + kHop, kDefault)) << pair.first;
            EXPECT_EQ(pair.second, pack->getIntValue(pair.first + 3 * kHop + kStop, kDefault)) << pair.first;
        }
    }
}

// Sets are stricter than gets: with kHop added to the key they return -1 and change nothing,
// though a get with that same key would succeed.
TEST(AVCtlPackTest, IntSetsMatchTheWholeKey) {
    for (const IntPackCase& c : intPackCases()) {
        SCOPED_TRACE(c.name);
        BufferPtr pack(c.make());
        int n = 0;
        for (const auto& pair : c.pairs) {
            // The refused set comes first, and the get after it must still show the original
            // value. In the other order the new value would already be stored and a wrongly
            // accepted set would go unseen.
            EXPECT_EQ(-1, pack->setIntValue(pair.first + kHop, 500 + n)) << pair.first;
            EXPECT_EQ(pair.second, pack->getIntValue(pair.first, kDefault));
            // Each pair gets its own number, 500, 501 and so on, so a write that lands in the
            // wrong pair is caught by the last loop.
            EXPECT_EQ(0, pack->setIntValue(pair.first, 500 + n)) << pair.first;
            EXPECT_EQ(500 + n, pack->getIntValue(pair.first, kDefault));
            ++n;
        }
        EXPECT_EQ(-1, pack->setIntValue(kUnused, 1));
        EXPECT_EQ(-1, pack->setIntValue(kCtlKeyCode + kHop, 1));
        EXPECT_EQ(c.code, pack->getIntValue(kCtlKeyCode, kDefault));
        // No pack in the table has code 61, so reading it back proves that the set took effect.
        EXPECT_EQ(0, pack->setIntValue(kCtlKeyCode, 61));
        EXPECT_EQ(61, pack->getIntValue(kCtlKeyCode, kDefault));
        // Setting the code left every pair alone.
        n = 0;
        // Replays the numbers in the same order after n went back to 0. The n++ inside the macro
        // is fine because EXPECT_EQ evaluates its arguments once.
        for (const auto& pair : c.pairs) EXPECT_EQ(500 + n++, pack->getIntValue(pair.first, kDefault));
    }
}

// Uses bare numbers on purpose of comparison: 98 is the code key and 0x100000 + 53 has 53 in its
// low sixteen bits. The get therefore finds 9, while the set with that key is refused.
TEST(AVCtlPackTest, FrameInfoPackAnswersAsDescribed) {
    AVCtlPack2 pack(7, 2, 1, 53, 9);
    EXPECT_EQ(7, pack.getIntValue(98, -1));
    EXPECT_EQ(9, pack.getIntValue(53, -1));
    EXPECT_EQ(9, pack.getIntValue(0x100000 + 53, -1));
    EXPECT_EQ(-1, pack.setIntValue(0x100000 + 53, 1));
    EXPECT_EQ(9, pack.getIntValue(53, -1));
}

namespace {

// Shows the code field, which a pair keyed 98 hides from the key interface.
class ShownPack1 : public AVCtlPack1 {
public:
    using AVCtlPack1::AVCtlPack1;
    // Reads the field directly, as getIntValue(98) would return the pair's value instead.
    int code() const { return mCode; }
};

} // namespace

// Key 98 names both the code and the pair here. The pair is matched first, so the set to 5 lands
// in it and the code stays kCtlWindowChange; reading the code by key is no longer possible for
// such a pack.
TEST(AVCtlPackTest, APairKeyedLikeTheCodeWinsForGetsAndSets) {
    ShownPack1 pack(kCtlWindowChange, kCtlKeyCode, 42);
    EXPECT_EQ(42, pack.getIntValue(kCtlKeyCode, kDefault));
    EXPECT_EQ(0, pack.setIntValue(kCtlKeyCode, 5));
    EXPECT_EQ(5, pack.getIntValue(kCtlKeyCode, kDefault));
    EXPECT_EQ(kCtlWindowChange, pack.code());
}

// Gets and sets must pick the same pair when a key repeats. Key 2 holds 1 and then 2, and the get
// answers 2. If the set changed the first pair instead, the next get would still say 2 and not 20.
TEST(AVCtlPackTest, TheLastOfTwoEqualKeysAnswers) {
    AVCtlPack3 pack(kCtlSeekCompleted, 2, 1, 2, 2, 3, 3);
    EXPECT_EQ(2, pack.getIntValue(2, kDefault));
    EXPECT_EQ(0, pack.setIntValue(2, 20));
    EXPECT_EQ(20, pack.getIntValue(2, kDefault));
    AVCtlPack5 five(kCtlSeek, 7, 1, 7, 2, 7, 3, 7, 4, 7, 5);
    EXPECT_EQ(5, five.getIntValue(7, kDefault));
}

// Key 53 exists, but just as an int, so each other accessor reports a miss: the 64-bit get returns
// its default 11 and the rest return -1 or 0. The out array has room for eight bytes, so the
// refusal is not about space.
TEST(AVCtlPackTest, PacksAnswerNoOtherKindOfValue) {
    AVCtlPack2 pack(kCtlFrameInfoChanged, 2, 1, 53, 9);
    unsigned char out[8] = {};
    EXPECT_EQ(11u, pack.getInt64Value(53, 11));
    EXPECT_EQ(-1, pack.setInt64Value(53, 1));
    EXPECT_EQ(-1, pack.getValue(53, out, sizeof(out)));
    EXPECT_EQ(0, pack.getPtrValue(53));
    Strong<RefStr> name(new RefStr("x"));
    // The holder goes in with an object and comes out empty although the call fails. A caller that
    // wants to keep its object must not reuse that holder for the attempt.
    EXPECT_EQ(-1, pack.getStrong(53, name));
    EXPECT_FALSE(name); // the AVValue default drops the holder
}

// Without a pool, giveBack() deletes the buffer, so it suits heap packs alone. A pack on the stack
// is ended by its scope, and calling giveBack() on it would delete memory that did not come from
// new.
TEST(AVCtlPackTest, HeapPacksEndInGiveBackAndStackPacksInScope) {
    int destroyed = 0;
    struct Counted : AVCtlPack1 {
        Counted(int* d) : AVCtlPack1(kCtlSignalStop, kCtlKeyFast, 1), destroyed(d) {}
        ~Counted() override { ++*destroyed; }
        int* destroyed;
    };
    AVBuffer* heap = new Counted(&destroyed);
    EXPECT_EQ(0, heap->giveBack());
    EXPECT_EQ(1, destroyed);
    { Counted onStack(&destroyed); }
    EXPECT_EQ(2, destroyed);
}


// ---- 64-bit packs ----

namespace {

// The 64-bit counterpart of the int table. AVBlankBuffer is in both, here with its time and
// duration and there with its int pair.
struct Int64PackCase {
    const char* name;
    std::function<AVBuffer*()> make;
    int code;
    std::vector<std::pair<int, unsigned long long>> pairs;
};

// Larger than 4294967295, so a value cut to 32 bits would come back as 705032704 and fail the
// comparison.
constexpr unsigned long long kBig = 5000000000ULL;

// Includes 0 and a value with all bits set, so neither may be mistaken for a missing key. No
// stored value is 7, which the tests pass as the default.
std::vector<Int64PackCase> int64PackCases() {
    return {
        {"AVCtl64Pack1", [] { return new AVCtl64Pack1(kCtlStartTime, 25001, kBig); }, kCtlStartTime,
         {{25001, kBig}}},
        {"AVCtl64Pack2", [] { return new AVCtl64Pack2(kCtlSei, 67, kBig + 1, 1139, 6); }, kCtlSei,
         {{67, kBig + 1}, {1139, 6}}},
        {"AVCtl64Pack3", [] { return new AVCtl64Pack3(kCtlSeek, 113, kBig + 2, 115, 0, 96, ~0ULL); }, kCtlSeek,
         {{113, kBig + 2}, {115, 0}, {96, ~0ULL}}},
        {"AVCtl64Pack4", [] { return new AVCtl64Pack4(kCtlSwitchStream, 108, 1, 109, 2, 933, 3, 67, kBig); },
         kCtlSwitchStream, {{108, 1}, {109, 2}, {933, 3}, {67, kBig}}},
        {"AVBlankBuffer", [] { return new AVBlankBuffer(kCtlBlank, 67, kBig, 76, 40, 3, 1); }, kCtlBlank,
         {{67, kBig}, {76, 40}}},
    };
}

} // namespace

// The same key rule as for ints, now with 64-bit values. The refused set uses 1 and the accepted
// ones start at 10000000000, so each step's result can be told from the one before it.
TEST(AVCtl64PackTest, GetsMatchTheLowSixteenBitsAndSetsTheWholeKey) {
    for (const Int64PackCase& c : int64PackCases()) {
        SCOPED_TRACE(c.name);
        BufferPtr pack(c.make());
        EXPECT_EQ(kBufferControl, pack->bufType());
        EXPECT_EQ(7u, pack->getInt64Value(kUnused, 7));
        EXPECT_EQ(-1, pack->setInt64Value(kUnused, 7));
        unsigned long long n = 0;
        for (const auto& pair : c.pairs) {
            EXPECT_EQ(pair.second, pack->getInt64Value(pair.first, 7)) << pair.first;
            EXPECT_EQ(pair.second, pack->getInt64Value(pair.first + kHop + kStop, 7)) << pair.first;
            EXPECT_EQ(-1, pack->setInt64Value(pair.first + kHop, 1)) << pair.first;
            EXPECT_EQ(0, pack->setInt64Value(pair.first, kBig * 2 + n)) << pair.first;
            EXPECT_EQ(kBig * 2 + n, pack->getInt64Value(pair.first, 7));
            ++n;
        }
    }
}

// Width matters: a key stored as 64-bit is a miss for getIntValue and setIntValue, even when its
// value would fit an int. A reader that doesn't know the width should use controlValue().
TEST(AVCtl64PackTest, IntOperationsAnswerTheCodeOnly) {
    for (const Int64PackCase& c : int64PackCases()) {
        SCOPED_TRACE(c.name);
        BufferPtr pack(c.make());
        EXPECT_EQ(c.code, pack->getIntValue(kCtlKeyCode, kDefault));
        for (const auto& pair : c.pairs) {
            EXPECT_EQ(kDefault, pack->getIntValue(pair.first, kDefault)) << pair.first;
            EXPECT_EQ(-1, pack->setIntValue(pair.first, 1)) << pair.first;
        }
    }
}

// With four equal keys the fourth pair answers 4. The set to 40 has to reach that same pair, or
// the last get would still return 4.
TEST(AVCtl64PackTest, TheLastOfTwoEqualKeysAnswers) {
    AVCtl64Pack4 pack(kCtlSeek, 67, 1, 67, 2, 67, 3, 67, 4);
    EXPECT_EQ(4u, pack.getInt64Value(67, 0));
    EXPECT_EQ(0, pack.setInt64Value(67, 40));
    EXPECT_EQ(40u, pack.getInt64Value(67, 0));
}

// A copy (e.g. the end of stream a radio-mode play copies into the video
// queue) answers the code and every pair of the original, holds its data
// and lives on its own.
TEST(AVCtlPackTest, ClonesCarryTheCodePairsAndData) {
    // Joins both case tables and adds the float and message packs, so a single loop covers the
    // cloning of all of them. A new kind of pack needs a row here, and its keys in the list below.
    std::vector<std::pair<std::string, std::function<AVBuffer*()>>> makers;
    for (const IntPackCase& c : intPackCases()) makers.emplace_back(c.name, c.make);
    for (const Int64PackCase& c : int64PackCases()) makers.emplace_back(c.name, c.make);
    makers.emplace_back("AVCtlPack4 eof", [] { return new AVCtlPack4(kCtlEndOfInput, 3, 1, 191, 0xfffffff, 96, 4, 202, 0); });
    makers.emplace_back("AVFloat2Pack", [] { return new AVFloat2Pack(kCtlSpeed, 262, 1.5f, 263, 2.5f); });
    makers.emplace_back("AVFloat2Ctl64Pack1",
                        [] { return new AVFloat2Ctl64Pack1(kCtlPacketTiming, 37002, 0.5f, 37003, 0.25f, 67, kBig); });
    makers.emplace_back("AVMsgPack", [] { return new AVMsgPack(14, 402, 800, 3, 55); });
    // Must contain each key that the makers use, or a pair lost in cloning would go unnoticed.
    // Keys a pack lacks are useful too: original and copy must then miss alike.
    const int keys[] = {2, 3, 53, 67, 76, 96, 98, 100, 101, 102, 103, 104, 108, 109, 113, 115, 117,
                        191, 202, 217, 218, 322, 933, 1139, 25001, 262, 263, 37002, 37003};
    for (const auto& maker : makers) {
        SCOPED_TRACE(maker.first);
        BufferPtr original(maker.second());
        const unsigned char payload[] = {1, 2, 3, 4, 5};
        // Filled before cloning, so the copy has data to carry. The pointers must differ while the
        // bytes match, which shows that the copy owns a block of its own.
        original->fill(payload, sizeof(payload), 0);
        BufferPtr copy(original->clone());
        ASSERT_NE(original.get(), copy.get());
        EXPECT_EQ(original->bufType(), copy->bufType());
        ASSERT_EQ(sizeof(payload), copy->getSize());
        EXPECT_NE(original->getData(), copy->getData());
        EXPECT_EQ(0, std::memcmp(payload, copy->getData(), sizeof(payload)));
        for (int key : keys) {
            EXPECT_EQ(original->getIntValue(key, kDefault), copy->getIntValue(key, kDefault)) << key;
            EXPECT_EQ(original->getInt64Value(key, 7), copy->getInt64Value(key, 7)) << key;
            // Both arrays start as zeros because a miss writes nothing and a float fills four of
            // the eight bytes. The full eight can then be compared whatever the pack answered.
            unsigned char a[8] = {}, b[8] = {};
            EXPECT_EQ(original->getValue(key, a, sizeof(a)), copy->getValue(key, b, sizeof(b))) << key;
            EXPECT_EQ(0, std::memcmp(a, b, sizeof(a))) << key;
        }
        // Changing the copy leaves the original alone.
        const int code = original->getIntValue(kCtlKeyCode, kDefault);
        // Both sets are tried on each copy. A control pack takes the first and refuses the second,
        // and a message pack does the reverse, so either way one value of the copy really changes.
        copy->setIntValue(kCtlKeyCode, code + 1);
        copy->setIntValue(kMsgKeyWhat, 99);
        EXPECT_EQ(code, original->getIntValue(kCtlKeyCode, kDefault));
        // 14 is the first argument given to the AVMsgPack maker above. The control packs don't
        // hold this key and return the default.
        EXPECT_EQ(original->bufType() == kBufferMessage ? 14 : kDefault, original->getIntValue(kMsgKeyWhat, kDefault));
    }
}

// Cloning a pack copies the reference and not the object behind it. The object must therefore
// outlive both packs, and each of them has to let go of its own reference.
TEST(AVCtlPackTest, CloneOfAnObjectPackSharesTheObject) {
    int destroyed = 0;
    struct Object : public virtual BaseRef {
        explicit Object(int* d) : destroyed(d) {}
        ~Object() override { ++*destroyed; }
        int* destroyed;
    };
    Strong<Object> object(new Object(&destroyed));
    BufferPtr pack(new AVStrongPack1<Object>(kCtlClose, kCtlKeyObject, object));
    BufferPtr copy(pack->clone());
    EXPECT_EQ(kCtlClose, copy->getIntValue(kCtlKeyCode, kDefault));
    // Three references: the local holder, the pack and its copy.
    EXPECT_EQ(3, object->refCount());
    Strong<Object> out;
    EXPECT_EQ(0, copy->getStrong(kCtlKeyObject, out));
    EXPECT_EQ(object.get(), out.get());
    // The extra holder must let go first, or the count after both packs are gone would be 2 and
    // not 1.
    out.drop();
    pack.reset();
    copy.reset();
    EXPECT_EQ(1, object->refCount());
    object.drop();
    EXPECT_EQ(1, destroyed);
}

// Seek controls come as int packs from the player and as 64-bit packs from
// the reader: the width-blind read answers both.
TEST(AVCtlPackTest, ControlValueReadsEitherWidth) {
    AVCtlPack3 narrow(kCtlSeekCompleted, 113, 6000, 2, 0, 96, 3);
    AVCtl64Pack3 wide(kCtlSeek, 113, kBig, 117, 1, 96, 3);
    AVCtlPack0 none(kCtlSeekCompleted);
    EXPECT_EQ(6000, controlValue(narrow, 113, -1));
    EXPECT_EQ(static_cast<int64_t>(kBig), controlValue(wide, 113, -1));
    EXPECT_EQ(-1, controlValue(none, 113, -1));
    EXPECT_EQ(0, controlValue(AVCtlPack1(kCtlSeek, 113, 0), 113, -1));
    EXPECT_EQ(-1, controlValue(AVCtlPack1(kCtlSeek, 113, -1), 113, 5));
    EXPECT_EQ(kCtlSeekCompleted, controlValue(narrow, kCtlKeyCode, -1));
}

// One pack with both widths: time and duration answer 64-bit calls and the stream index answers
// int calls. Asking for the time as an int gives the default, so a reader must know which call
// fits which key.
TEST(AVBlankBufferTest, CarriesTimeDurationAndAnIntPair) {
    AVBlankBuffer blank(kCtlBlank, kCtlKeyTime, 1234, kCtlKeyDuration, 40, kCtlKeyStreamIndex, 1);
    EXPECT_EQ(kBufferControl, blank.bufType());
    EXPECT_EQ(kCtlBlank, blank.getIntValue(kCtlKeyCode, kDefault));
    EXPECT_EQ(1234u, blank.getInt64Value(kCtlKeyTime, 0));
    EXPECT_EQ(40u, blank.getInt64Value(kCtlKeyDuration, 0));
    EXPECT_EQ(1, blank.getIntValue(kCtlKeyStreamIndex, kDefault));
    EXPECT_EQ(0, blank.setIntValue(kCtlKeyStreamIndex, 2));
    EXPECT_EQ(2, blank.getIntValue(kCtlKeyStreamIndex + kHop, kDefault));
    EXPECT_EQ(-1, blank.setIntValue(kCtlKeyStreamIndex + kHop, 3));
    EXPECT_EQ(kDefault, blank.getIntValue(kCtlKeyTime, kDefault));
}

// When the int pair is itself keyed 98, its 77 hides the code kCtlBlank, the same precedence as in
// the int packs.
TEST(AVBlankBufferTest, ItsIntPairComesBeforeTheCode) {
    AVBlankBuffer blank(kCtlBlank, kCtlKeyTime, 1, kCtlKeyDuration, 2, kCtlKeyCode, 77);
    EXPECT_EQ(77, blank.getIntValue(kCtlKeyCode, kDefault));
}

// ---- float packs ----

TEST(AVCtlFloatPackTest, OneFloatThroughGetValueAndSetValue) {
    // Floats travel as raw bytes with a size, so the caller passes the address and sizeof of its
    // variable. The key rule is unchanged: flag bits are accepted when reading and refused when
    // writing.
    AVFloat1Pack pack(kCtlSpeed, kCtlKeySpeed, 1.5f);
    EXPECT_EQ(kBufferControl, pack.bufType());
    EXPECT_EQ(kCtlSpeed, pack.getIntValue(kCtlKeyCode, kDefault));
    float f = 0;
    EXPECT_EQ(0, pack.getValue(kCtlKeySpeed, &f, sizeof(f)));
    EXPECT_FLOAT_EQ(1.5f, f);
    // Cleared so that the next check can't pass on the value left by the first read.
    f = 0;
    EXPECT_EQ(0, pack.getValue(kCtlKeySpeed + kHop, &f, sizeof(f)));
    EXPECT_FLOAT_EQ(1.5f, f);
    EXPECT_EQ(-1, pack.getValue(kUnused, &f, sizeof(f)));

    const float two = 2.0f;
    EXPECT_EQ(0, pack.setValue(kCtlKeySpeed, &two, sizeof(two)));
    EXPECT_EQ(0, pack.getValue(kCtlKeySpeed, &f, sizeof(f)));
    EXPECT_FLOAT_EQ(2.0f, f);
    EXPECT_EQ(-1, pack.setValue(kCtlKeySpeed + kHop, &two, sizeof(two)));
    EXPECT_EQ(-1, pack.setValue(kUnused, &two, sizeof(two)));
    // The int operations answer the code only.
    EXPECT_EQ(kDefault, pack.getIntValue(kCtlKeySpeed, kDefault));
}

// A set wants exactly four bytes. Eight would not fit the float and two would replace half of it,
// so both return -1, as does a null source, and the stored 1.5 survives.
TEST(AVCtlFloatPackTest, SetValueWithAnotherSizeKeepsTheFloat) {
    AVFloat1Pack pack(kCtlRenderSpeed, kCtlKeySpeed, 1.5f);
    const double wide = 3.0;
    EXPECT_EQ(-1, pack.setValue(kCtlKeySpeed, &wide, 8));
    EXPECT_EQ(-1, pack.setValue(kCtlKeySpeed, &wide, 2));
    EXPECT_EQ(-1, pack.setValue(kCtlKeySpeed, nullptr, 4));
    float f = 0;
    EXPECT_EQ(0, pack.getValue(kCtlKeySpeed, &f, sizeof(f)));
    EXPECT_FLOAT_EQ(1.5f, f);
}

// A get is looser about size than a set: space for at least four bytes is enough. Two bytes or a
// null pointer give -1, and the 0xAA filler shows what was left untouched.
TEST(AVCtlFloatPackTest, GetValueNeverWritesPastTheCallersSpace) {
    AVFloat1Pack pack(kCtlSpeed, kCtlKeySpeed, 1.5f);
    unsigned char small[2] = {0xAA, 0xAA};
    EXPECT_EQ(-1, pack.getValue(kCtlKeySpeed, small, sizeof(small)));
    EXPECT_EQ(0xAA, small[0]);
    EXPECT_EQ(-1, pack.getValue(kCtlKeySpeed, nullptr, 4));
    unsigned char wide[8];
    std::memset(wide, 0xAA, sizeof(wide));
    EXPECT_EQ(0, pack.getValue(kCtlKeySpeed, wide, sizeof(wide)));
    float f = 0;
    std::memcpy(&f, wide, sizeof(f));
    EXPECT_FLOAT_EQ(1.5f, f);
    EXPECT_EQ(0xAA, wide[4]); // only 4 bytes written
}

// Writing 9.5 under 147 must leave the 0.75 under 148 alone. With equal keys the second pair wins,
// so the last read gives 2.0 and not 1.0.
TEST(AVCtlFloatPackTest, TwoFloatsLastPairFirst) {
    AVFloat2Pack pack(kCtlSpeed, 147, 0.25f, 148, 0.75f);
    float f = 0;
    EXPECT_EQ(0, pack.getValue(147, &f, 4));
    EXPECT_FLOAT_EQ(0.25f, f);
    EXPECT_EQ(0, pack.getValue(148, &f, 4));
    EXPECT_FLOAT_EQ(0.75f, f);
    const float v = 9.5f;
    EXPECT_EQ(0, pack.setValue(147, &v, 4));
    EXPECT_EQ(0, pack.getValue(147, &f, 4));
    EXPECT_FLOAT_EQ(9.5f, f);
    EXPECT_EQ(0, pack.getValue(148, &f, 4));
    EXPECT_FLOAT_EQ(0.75f, f);

    AVFloat2Pack same(kCtlSpeed, 147, 1.0f, 147, 2.0f);
    EXPECT_EQ(0, same.getValue(147, &f, 4));
    EXPECT_FLOAT_EQ(2.0f, f);
}

// This pack answers its 64-bit value through getValue and not through getInt64Value, unlike the
// 64-bit packs. Each key has a size of its own: eight bytes for the time and four for the floats.
TEST(AVCtlFloatPackTest, PacketTimingAnswersItsSixtyFourBitValueAsEightBytes) {
    const int64_t time = 123456789012LL;
    AVFloat2Ctl64Pack1 pack(kCtlPacketTiming, 37002, 0.5f, 37003, 2.0f, kCtlKeyTime, time);
    EXPECT_EQ(kCtlPacketTiming, pack.getIntValue(kCtlKeyCode, kDefault));
    int64_t out = 0;
    EXPECT_EQ(0, pack.getValue(kCtlKeyTime, &out, sizeof(out)));
    EXPECT_EQ(time, out);
    EXPECT_EQ(0, pack.getValue(kCtlKeyTime + kHop, &out, sizeof(out)));
    EXPECT_EQ(time, out);
    float f = 0;
    EXPECT_EQ(-1, pack.getValue(kCtlKeyTime, &f, sizeof(f))); // 4 bytes cannot hold it
    EXPECT_EQ(0, pack.getValue(37003, &f, sizeof(f)));
    EXPECT_FLOAT_EQ(2.0f, f);
    EXPECT_EQ(0, pack.getValue(37002, &f, sizeof(f)));
    EXPECT_FLOAT_EQ(0.5f, f);

    // Each wrong size is tried on a key that does exist, so the -1 comes from the size check. The
    // time read afterwards is still the accepted one, 40 above the first.
    const int64_t later = time + 40;
    EXPECT_EQ(0, pack.setValue(kCtlKeyTime, &later, sizeof(later)));
    const float four = 4.0f;
    EXPECT_EQ(-1, pack.setValue(kCtlKeyTime, &four, sizeof(four)));
    EXPECT_EQ(-1, pack.setValue(37002, &later, sizeof(later)));
    EXPECT_EQ(0, pack.getValue(kCtlKeyTime, &out, sizeof(out)));
    EXPECT_EQ(later, out);
    // Not a 64-bit key value.
    EXPECT_EQ(7u, pack.getInt64Value(kCtlKeyTime, 7));
    EXPECT_EQ(-1, pack.setInt64Value(kCtlKeyTime, 7));
}

// ---- message ----

TEST(AVMsgPackTest, AnswersItsFiveIntegers) {
    // The constructor's order is not the key order: the second argument, 800, answers key 102 and
    // the third, 700, answers key 101. Swapping them would send a message with source and target
    // exchanged.
    AVMsgPack msg(500, 800, 700, 4, 0);
    EXPECT_EQ(kBufferMessage, msg.bufType());
    const std::vector<std::pair<int, int>> table = {
        {100, 500}, {101, 700}, {102, 800}, {103, 4}, {104, 0},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.second, msg.getIntValue(row.first, kDefault)) << row.first;
        EXPECT_EQ(row.second, msg.getIntValue(row.first + kHop + kStop, kDefault)) << row.first;
    }
    // A message has no control code. Its own code is under 103, so key 98 misses, and 99 and 105
    // check the keys on either side of the range 100 to 104.
    EXPECT_EQ(kDefault, msg.getIntValue(kCtlKeyCode, kDefault));
    EXPECT_EQ(kDefault, msg.getIntValue(99, kDefault));
    EXPECT_EQ(kDefault, msg.getIntValue(105, kDefault));
}

// Messages differ from control packs in that sets also ignore the flag bits: 104 + kHop still
// changes the parameter from 5 to 9. The last three reads check that the fields not written kept
// 1, 2 and 4.
TEST(AVMsgPackTest, SetsMatchTheLowSixteenBits) {
    AVMsgPack msg(1, 2, 3, 4, 5);
    EXPECT_EQ(0, msg.setIntValue(kMsgKeyParameter + kHop, 9));
    EXPECT_EQ(9, msg.getIntValue(kMsgKeyParameter, kDefault));
    EXPECT_EQ(0, msg.setIntValue(kMsgKeyTarget, 0x0FFFFFFF));
    EXPECT_EQ(0x0FFFFFFF, msg.getIntValue(kMsgKeyTarget, kDefault));
    EXPECT_EQ(-1, msg.setIntValue(kCtlKeyCode, 1));
    EXPECT_EQ(-1, msg.setIntValue(105, 1));
    EXPECT_EQ(1, msg.getIntValue(kMsgKeyWhat, kDefault));
    EXPECT_EQ(2, msg.getIntValue(kMsgKeySource, kDefault));
    EXPECT_EQ(4, msg.getIntValue(kMsgKeyCode, kDefault));
}

// ---- wrappers ----

TEST(AVBufferExTest, CopiesTheInnerTypeOffsetAndSizeAndForwardsData) {
    // The wrapper takes over this buffer and gives it back when it is destroyed, so the test never
    // deletes it. The raw pointer is valid as long as the wrapper lives.
    AVBuffer* inner = new AVBuffer(kBufferVideo);
    const unsigned char src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    inner->fill(src, 10, 0);
    // Set before wrapping, because the wrapper takes type, offset and size from the inner buffer
    // when it is built.
    inner->setOffset(4);
    AVBufferEx wrapper(inner);
    EXPECT_EQ(inner, wrapper.inner());
    EXPECT_EQ(kBufferVideo, wrapper.bufType());
    EXPECT_EQ(10u, wrapper.getSize());
    EXPECT_EQ(4u, wrapper.getOffset());
    EXPECT_EQ(inner->getData(), wrapper.getData());
    EXPECT_EQ(inner->getMutData(), wrapper.getMutData());

    // Changes made through the wrapper must reach the inner buffer and keep the two in step;
    // otherwise code holding the inner buffer would see a stale offset or size.
    wrapper.setOffset(6);
    EXPECT_EQ(6u, inner->getOffset());
    wrapper.setSize(3);
    EXPECT_EQ(3u, inner->getSize());
    unsigned char* block = wrapper.allocData(64);
    EXPECT_EQ(inner->getData(), block);
    EXPECT_EQ(64u, inner->getCapacity());
    wrapper.fill(src, 5, 1);
    EXPECT_EQ(5u, inner->getSize());
    EXPECT_EQ(5u, wrapper.getSize());
    // setRefData swaps in the new block without freeing the old one. The old pointer has to be
    // fetched before the swap, as it can't be reached afterwards, and is then freed here.
    unsigned char* old = inner->getMutData();
    EXPECT_EQ(0, wrapper.setRefData(new unsigned char[2], 2));
    delete[] old;
    EXPECT_EQ(2u, inner->getSize());
}

// Int, 64-bit and float calls pass through to the inner pack, key rules included. Counted objects
// don't, so a receiver of a wrapped close control has to go through inner() to get at the object.
TEST(AVBufferExTest, ForwardsValuesButNotObjectsOrTexts) {
    AVBufferEx wrapper(new AVCtlPack1(kCtlFlushCodec, 322, 1));
    EXPECT_EQ(kBufferControl, wrapper.bufType());
    EXPECT_EQ(kCtlFlushCodec, wrapper.getIntValue(kCtlKeyCode, kDefault));
    EXPECT_EQ(1, wrapper.getIntValue(322, kDefault));
    EXPECT_EQ(0, wrapper.setIntValue(322, 2));
    EXPECT_EQ(2, wrapper.getIntValue(322 + kHop, kDefault));
    EXPECT_EQ(-1, wrapper.setIntValue(kUnused, 2));

    AVBufferEx timed(new AVCtl64Pack1(kCtlStartTime, kCtlKeyStartTime, 9));
    EXPECT_EQ(9u, timed.getInt64Value(kCtlKeyStartTime, 0));
    EXPECT_EQ(0, timed.setInt64Value(kCtlKeyStartTime, 10));
    EXPECT_EQ(10u, timed.getInt64Value(kCtlKeyStartTime, 0));

    AVBufferEx speed(new AVFloat1Pack(kCtlSpeed, kCtlKeySpeed, 1.5f));
    float f = 0;
    const float two = 2.0f;
    EXPECT_EQ(0, speed.setValue(kCtlKeySpeed, &two, 4));
    EXPECT_EQ(0, speed.getValue(kCtlKeySpeed, &f, 4));
    EXPECT_FLOAT_EQ(2.0f, f);
    EXPECT_EQ(-1, speed.setPtrValue(266, 1));
    EXPECT_EQ(0, speed.getPtrValue(266));

    Light<AVSource> module(new AVSource(1, 0, 0, nullptr));
    AVBufferEx closing(new AVStrongPack1<AVSource>(kCtlClose, kCtlKeyObject, Strong<AVSource>(module.get())));
    // Starts out holding the module, so the check for an empty holder shows that the failed
    // getStrong cleared it, and didn't just leave it empty.
    Strong<AVSource> out(module.get());
    EXPECT_EQ(-1, closing.getStrong(kCtlKeyObject, out));
    EXPECT_FALSE(out);
    EXPECT_EQ(-1, closing.setStrong(kCtlKeyObject, Strong<AVSource>(module.get())));
    EXPECT_EQ(0u, closing.getString(1).size());
    // The temporary holders are gone and out was emptied, so neither adds to the count of 2.
    EXPECT_EQ(2, module->refCount()); // the light and the inner pack
}

// The wrapper ends its inner buffer with giveBack() and not delete, so a pooled buffer returns to
// its pool. The pool keeps it alive, which is why its fields can be read after the wrapper is
// gone.
TEST(AVBufferExTest, DestroyingAWrapperGivesItsInnerBufferBackToItsPool) {
    Light<CountingPool> pool(new CountingPool);
    AVBuffer* inner = new AVBuffer(kBufferAudio);
    inner->setRecycle(pool.get());
    inner->allocData(8);
    inner->setSize(8);
    inner->setOffset(5);
    {
        AVBufferEx wrapper(inner);
        EXPECT_EQ(0, pool->mRecycled);
    }
    EXPECT_EQ(1, pool->mRecycled);
    ASSERT_EQ(1u, pool->mKept.size());
    EXPECT_EQ(inner, pool->mKept[0]);
    // The buffer comes back ready for reuse: the offset of 5 is cleared and its link to the pool
    // is dropped.
    EXPECT_EQ(0u, inner->getOffset());
    EXPECT_EQ(nullptr, inner->getRecycle());
}

// A wrapper is deleted even if a pool was set on it; its inner buffer is given back as part of
// that. The counters live outside both objects because the wrapper pointer is invalid after
// giveBack().
TEST(AVBufferExTest, GiveBackGivesTheInnerBackAndDeletesTheWrapperEvenWithAPool) {
    Light<CountingPool> pool(new CountingPool);
    int innerGone = 0;
    int wrapperGone = 0;
    AVBuffer* wrapper = new CountingWrapper(new CountingBuffer(kBufferAudio, &innerGone), &wrapperGone);
    wrapper->setRecycle(pool.get());
    EXPECT_EQ(0, wrapper->giveBack());
    EXPECT_EQ(1, innerGone);
    EXPECT_EQ(1, wrapperGone);
    EXPECT_EQ(0, pool->mRecycled);
    // Back to the test's own reference: the wrapper let go of the one it took in setRecycle.
    EXPECT_EQ(1, pool->refCount());
}

// A null inner buffer is a legal state. Reads give the default, zero or null, sets return -1,
// allocData returns null, and a clone is again a wrapper without an inner buffer.
TEST(AVBufferExTest, AWrapperWithoutInnerIsHarmless) {
    BufferPtr wrapper(new AVBufferEx(nullptr));
    EXPECT_EQ(kBufferUntyped, wrapper->bufType());
    EXPECT_EQ(0u, wrapper->getSize());
    EXPECT_EQ(nullptr, wrapper->getData());
    EXPECT_EQ(nullptr, wrapper->allocData(8));
    EXPECT_EQ(kDefault, wrapper->getIntValue(3, kDefault));
    EXPECT_EQ(-1, wrapper->setIntValue(3, 1));
    BufferPtr copy(wrapper->clone());
    EXPECT_EQ(nullptr, static_cast<AVBufferEx*>(copy.get())->inner());
}

// A clone has two layers as well: a new wrapper around a new inner buffer with its own data.
// Sharing the inner buffer would have both wrappers give it back.
TEST(AVBufferExTest, CloneWrapsACloneOfTheInnerBuffer) {
    AVBuffer* inner = new AVBuffer(kBufferVideo);
    const unsigned char src[6] = {6, 5, 4, 3, 2, 1};
    inner->fill(src, 6, 0);
    AVBufferEx wrapper(inner);
    BufferPtr copy(wrapper.clone());
    auto* copyEx = dynamic_cast<AVBufferEx*>(copy.get());
    ASSERT_NE(nullptr, copyEx);
    ASSERT_NE(nullptr, copyEx->inner());
    EXPECT_NE(inner, copyEx->inner());
    EXPECT_EQ(kBufferVideo, copy->bufType());
    EXPECT_EQ(6u, copy->getSize());
    EXPECT_NE(inner->getData(), copy->getData());
    EXPECT_EQ(0, std::memcmp(src, copy->getData(), 6));
}

// Three cases: a destination with an inner buffer has it overwritten in place, one without gets a
// new one, and a source without an inner buffer changes nothing.
TEST(AVBufferExTest, CloneToClonesIntoTheDestinationsInnerOrGivesItOne) {
    const unsigned char src[4] = {9, 8, 7, 6};
    AVBuffer* inner = new AVBuffer(kBufferAudio);
    inner->fill(src, 4, 0);
    AVBufferEx wrapper(inner);

    AVBuffer* dstInner = new AVBuffer(kBufferVideo);
    dstInner->allocData(100);
    AVBufferEx withInner(dstInner);
    wrapper.cloneTo(&withInner);
    EXPECT_EQ(dstInner, withInner.inner()); // cloned into, not replaced
    EXPECT_EQ(kBufferAudio, dstInner->bufType());
    EXPECT_EQ(4u, dstInner->getSize());
    // The capacity drops from 100 to 4, so the destination takes on the source's size and doesn't
    // hold on to its larger block.
    EXPECT_EQ(4u, dstInner->getCapacity());
    EXPECT_EQ(0, std::memcmp(src, dstInner->getData(), 4));

    AVBufferEx empty(nullptr);
    wrapper.cloneTo(&empty);
    ASSERT_NE(nullptr, empty.inner());
    EXPECT_EQ(kBufferAudio, empty.bufType());
    EXPECT_EQ(4u, empty.getSize());
    EXPECT_EQ(0, std::memcmp(src, empty.getData(), 4));

    AVBufferEx none(nullptr);
    AVBuffer* keep = new AVBuffer(kBufferVideo);
    AVBufferEx target(keep);
    none.cloneTo(&target); // nothing to clone: the destination keeps its inner buffer
    EXPECT_EQ(keep, target.inner());
}

#ifndef NDEBUG
// The destination has to be a wrapper itself. This is enforced by a debug check whose text must
// contain "wrapper", and the test is compiled only when NDEBUG is not defined.
TEST(AVBufferExTest, CloneToAPlainBufferIsCaughtInDebugBuilds) {
    // The threadsafe style runs the test binary anew for the dying statement, rather than going on
    // from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AVBufferEx wrapper(new AVBuffer(kBufferAudio));
    AVBuffer plain(kBufferAudio);
    EXPECT_DEATH(wrapper.cloneTo(&plain), "wrapper");
}
#endif

// The wrapper looks at its own pair first and passes other keys inward. A get for the tag with
// flag bits is still answered by the wrapper, but a set with them is not an exact match and goes
// to the inner pack, which doesn't hold that key.
TEST(AVBufferExTest, PackOneAnswersItsPairAndForwardsTheRest) {
    AVBufferExPack1 tagged(new AVCtlPack1(kCtlWindowChange, kCtlKeyStreamIndex, 2), kCtlKeyFrameTag, 5);
    EXPECT_EQ(5, tagged.getIntValue(kCtlKeyFrameTag, kDefault));
    EXPECT_EQ(5, tagged.getIntValue(kCtlKeyFrameTag + kHop, kDefault));
    EXPECT_EQ(2, tagged.getIntValue(kCtlKeyStreamIndex, kDefault));
    EXPECT_EQ(kCtlWindowChange, tagged.getIntValue(kCtlKeyCode, kDefault));

    EXPECT_EQ(0, tagged.setIntValue(kCtlKeyFrameTag, 6));
    EXPECT_EQ(6, tagged.getIntValue(kCtlKeyFrameTag, kDefault));
    // Not exactly its key: the inner buffer decides (and refuses).
    EXPECT_EQ(-1, tagged.setIntValue(kCtlKeyFrameTag + kHop, 7));
    EXPECT_EQ(6, tagged.getIntValue(kCtlKeyFrameTag, kDefault));
    EXPECT_EQ(0, tagged.setIntValue(kCtlKeyStreamIndex, 3));
    EXPECT_EQ(3, tagged.inner()->getIntValue(kCtlKeyStreamIndex, kDefault));
}

// Cloning copies the inner buffer and also sets the pair on the destination. The first destination
// starts with tag 0 and no inner buffer, and ends with tag 5 and three bytes of video data.
TEST(AVBufferExTest, PackOneCloneToSetsItsPairOnTheDestination) {
    const unsigned char src[3] = {1, 2, 3};
    AVBuffer* inner = new AVBuffer(kBufferVideo);
    inner->fill(src, 3, 0);
    AVBufferExPack1 tagged(inner, kCtlKeyFrameTag, 5);

    AVBufferExPack1 dst(nullptr, kCtlKeyFrameTag, 0);
    tagged.cloneTo(&dst);
    EXPECT_EQ(5, dst.getIntValue(kCtlKeyFrameTag, kDefault));
    EXPECT_EQ(3u, dst.getSize());
    EXPECT_EQ(kBufferVideo, dst.bufType());

    // A plain wrapper takes the pair into its inner buffer, when that holds the key.
    AVBufferEx plain(new AVCtlPack1(kCtlFlushCodec, kCtlKeyFrameTag, 0));
    // The inner pack here has no pairs, so the 8 read from the plain wrapper can only have come
    // from this wrapper's own pair.
    AVBufferExPack1 fromPack(new AVCtlPack0(kCtlFlushCodec), kCtlKeyFrameTag, 8);
    fromPack.cloneTo(&plain);
    EXPECT_EQ(8, plain.getIntValue(kCtlKeyFrameTag, kDefault));
}

// ---- packs that carry one counted object ----

namespace {

// A counted object for the Strong holders. It reports its destruction through an outside counter,
// so a test can tell that the last reference went.
class Module : public virtual BaseRef {
public:
    explicit Module(int* destroyed) : mDestroyed(destroyed) {}
    ~Module() override { ++*mDestroyed; }

private:
    int* mDestroyed;
};

// The same for yqbkit's RefPtr and RefDyn, which need that library's own BaseRef. Its destructor
// can also call a hook, letting a test look at the pack at the moment its object dies.
class Window : public yqbkit::BaseRef {
public:
    explicit Window(int* destroyed) : mDestroyed(destroyed) {}
    ~Window() override {
        ++*mDestroyed;
        if (watchedPack) objectSeenWhileDying = watchedPack();
    }
    // Static, so shared by all windows: a test that sets the hook must clear it before another
    // window is destroyed.
    static std::function<const void*()> watchedPack;
    static const void* objectSeenWhileDying;

private:
    int* mDestroyed;
};
std::function<const void*()> Window::watchedPack;
const void* Window::objectSeenWhileDying = nullptr;

} // namespace

// The key passed to getStrong is not checked: the object key, an unused key and 0 all return the
// object. The receiver has to tell from the control code, or from objectKey(), what it was given.
TEST(AVStrongPack1Test, HoldsAReferenceAndHandsTheObjectOutForAnyKey) {
    int destroyed = 0;
    Module* module = new Module(&destroyed);
    Strong<Module> sender(module);
    AVBuffer* pack = new AVStrongPack1<Module>(kCtlClose, kCtlKeyObject, sender);
    EXPECT_EQ(2, module->refCount());
    EXPECT_EQ(kBufferControl, pack->bufType());
    EXPECT_EQ(kCtlClose, pack->getIntValue(kCtlKeyCode, kDefault));
    EXPECT_EQ(kCtlKeyObject, static_cast<AVStrongPack1<Module>*>(pack)->objectKey());

    // Each turn has a fresh holder that ends with the turn, so the count is 3 inside and back to 2
    // after the loop. Writing int{...} gives the list a single element type.
    for (int key : {int{kCtlKeyObject}, kUnused, 0}) {
        Strong<Module> out;
        EXPECT_EQ(0, pack->getStrong(key, out));
        EXPECT_EQ(module, out.get());
        EXPECT_EQ(3, module->refCount());
    }
    EXPECT_EQ(2, module->refCount());

    // The sender may let go as soon as the pack is built, since the pack's reference keeps the
    // module alive on its own.
    sender.drop();
    EXPECT_EQ(1, module->refCount());
    EXPECT_EQ(0, destroyed);
    pack->giveBack(); // the pack's reference was the last
    EXPECT_EQ(1, destroyed);
}

// Filling a holder first releases what it had, so the second module is destroyed by the call. The
// count of 3 is made up of first, the pack and out.
TEST(AVStrongPack1Test, GetStrongReplacesWhatTheHolderHad) {
    int destroyed = 0;
    Strong<Module> first(new Module(&destroyed));
    Strong<Module> out(new Module(&destroyed));
    {
        AVStrongPack1<Module> pack(kCtlClose, kCtlKeyObject, first);
        EXPECT_EQ(0, pack.getStrong(kCtlKeyObject, out));
        EXPECT_EQ(1, destroyed); // out's previous object went
        EXPECT_EQ(first.get(), out.get());
        EXPECT_EQ(3, first->refCount());
    }
    EXPECT_EQ(2, first->refCount());

    // A pack built with an empty holder still returns 0 and clears out. A result of 0 therefore
    // doesn't promise an object, and the receiver has to test the holder.
    AVStrongPack1<Module> empty(kCtlClose, kCtlKeyObject, Strong<Module>());
    EXPECT_EQ(0, empty.getStrong(kCtlKeyObject, out));
    EXPECT_FALSE(out);
    EXPECT_EQ(1, first->refCount());
}

TEST(AVStrongPack1Test, CarriesAModuleToClose) {
    // The light holder counts as one reference, so 2 means this holder and the pack. The third
    // argument, 7, is what ownerId() returns below.
    Light<AVSource> module(new AVSource(3, 0, 7, nullptr));
    BufferPtr pack(new AVStrongPack1<AVSource>(kCtlClose, kCtlKeyObject, Strong<AVSource>(module.get())));
    EXPECT_EQ(2, module->refCount());
    Strong<AVSource> out;
    EXPECT_EQ(0, pack->getStrong(kCtlKeyObject, out));
    ASSERT_EQ(module.get(), out.get());
    EXPECT_EQ(7, out->ownerId());
    out.drop();
    pack.reset();
    EXPECT_EQ(1, module->refCount());
}

// The yqbkit counterpart of the Strong pack: the same counts and the same disregard for the key,
// but read through getRefDyn into a RefDyn.
TEST(AVRefPtrPack1Test, HoldsAReferenceAndHandsItOutThroughRefDyn) {
    int destroyed = 0;
    auto window = yqbkit::RefPtr<Window>::makeNew(&destroyed);
    AVBuffer* pack = new AVRefPtrPack1<Window>(kCtlNewVideoWindow, kCtlKeyWindow, window);
    EXPECT_EQ(2, window->refCount());
    EXPECT_EQ(kCtlNewVideoWindow, pack->getIntValue(kCtlKeyCode, kDefault));
    EXPECT_EQ(kCtlKeyWindow, static_cast<AVRefPtrPack1<Window>*>(pack)->objectKey());

    for (int key : {int{kCtlKeyWindow}, kUnused}) {
        yqbkit::RefDyn<Window> out;
        EXPECT_EQ(0, pack->getRefDyn(key, out));
        EXPECT_EQ(window.get(), out.get());
        EXPECT_EQ(3, window->refCount());
    }
    EXPECT_EQ(2, window->refCount());

    // A holder's previous object is released.
    int otherGone = 0;
    // Built from a temporary, so out has the sole reference and replacing it must destroy that
    // window.
    yqbkit::RefDyn<Window> out(yqbkit::RefPtr<Window>::makeNew(&otherGone));
    EXPECT_EQ(0, otherGone); // held by out alone now
    EXPECT_EQ(0, pack->getRefDyn(kCtlKeyWindow, out));
    EXPECT_EQ(1, otherGone);
    EXPECT_EQ(window.get(), out.get());
    // Needed before the final count: if out still held the window, giving the pack back would not
    // destroy it.
    out.drop();

    window = nullptr;
    EXPECT_EQ(0, destroyed);
    pack->giveBack();
    EXPECT_EQ(1, destroyed);
}

// The pack empties its own field before it releases the object. Code that runs in the object's
// destructor and looks at the pack then finds null and not a pointer to something half destroyed.
TEST(AVRefPtrPack1Test, TheHolderIsClearedBeforeTheObjectIsReleased) {
    int destroyed = 0;
    // The temporary RefPtr leaves the pack with the sole reference, so giveBack() is what runs the
    // window's destructor.
    auto* pack = new AVRefPtrPack1<Window>(kCtlNewVideoWindow, kCtlKeyWindow,
                                           yqbkit::RefPtr<Window>::makeNew(&destroyed));
    // A non-null marker that is only compared and never followed. If the hook did not run, the
    // marker would remain and the last check would fail.
    Window::objectSeenWhileDying = reinterpret_cast<const void*>(1);
    Window::watchedPack = [pack] { return static_cast<const void*>(pack->object()); };
    pack->giveBack();
    // The hook captured a pack that no longer exists, so it must be removed before a later test
    // destroys a window.
    Window::watchedPack = nullptr;
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(nullptr, Window::objectSeenWhileDying);
}

// Combines an int pair with an object. The arguments are the code, the int key and its value, then
// the object key and the object. Setting the int pair leaves the object reference alone.
TEST(AVRefPtrCtlPack2Test, CarriesItsIntPairAndTheObject) {
    int destroyed = 0;
    auto window = yqbkit::RefPtr<Window>::makeNew(&destroyed);
    {
        AVRefPtrCtlPack2<Window> pack(kCtlNewVideoWindow, 1155, 1, kCtlKeyWindow, window);
        EXPECT_EQ(kBufferControl, pack.bufType());
        EXPECT_EQ(2, window->refCount());
        EXPECT_EQ(kCtlNewVideoWindow, pack.getIntValue(kCtlKeyCode, kDefault));
        EXPECT_EQ(1, pack.getIntValue(1155, kDefault));
        EXPECT_EQ(1, pack.getIntValue(1155 + kHop, kDefault));
        EXPECT_EQ(0, pack.setIntValue(1155, 0));
        EXPECT_EQ(0, pack.getIntValue(1155, kDefault));
        EXPECT_EQ(kCtlKeyWindow, pack.objectKey());
        EXPECT_EQ(window.get(), pack.object());

        yqbkit::RefDyn<Window> out;
        EXPECT_EQ(0, pack.getRefDyn(kUnused, out));
        EXPECT_EQ(window.get(), out.get());
        EXPECT_EQ(3, window->refCount());
    }
    // Leaving the scope dropped both the pack's reference and that of out, so 3 goes back to 1.
    EXPECT_EQ(1, window->refCount());
    window = nullptr;
    EXPECT_EQ(1, destroyed);
}

// As with the Strong pack, an empty pack reports 0 and still releases what the holder had before,
// so the window made here is destroyed by the call.
TEST(AVRefPtrCtlPack2Test, AnEmptyPackHandsOutNothing) {
    AVRefPtrCtlPack2<Window> pack(kCtlNewVideoWindow, 1155, 1, kCtlKeyWindow, yqbkit::RefPtr<Window>());
    int destroyed = 0;
    yqbkit::RefDyn<Window> out(yqbkit::RefPtr<Window>::makeNew(&destroyed));
    EXPECT_EQ(0, pack.getRefDyn(kCtlKeyWindow, out));
    EXPECT_FALSE(out);
    EXPECT_EQ(1, destroyed);
}
