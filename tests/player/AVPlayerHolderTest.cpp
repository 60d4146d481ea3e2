/*
 * Checks how a holder serves an outside module on top of a player. Depending on the key and the
 * kind of access, it answers from its own record, passes the key through unchanged, or translates
 * it through ToInnerKey before calling the player. A strict mock stands in for the player, so a
 * call no test expected is a failure; that is what proves an answer came from the record. Setters
 * fill the record, getters read it back, and sendEvent derives a playback state as well as
 * notifying the listener. The concurrency tests share a holder or the process-wide context between
 * threads.
 */
#include "player/AVPlayerHolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "player/AVPlayerOperations.h"
#include "player/PlayerGlobalContext.h"
#include "core/zvm/AVClock.h"
#include "tests/core/LogCapture.h"
#include "tests/player/ClockFakes.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::player::AVClock;
using com::xq::zvm::player::AVPlayerHolder;
using com::xq::zvm::player::AVPlayerOperations;
using com::xq::zvm::player::getPlayerGlobalContext;
using com::xq::zvm::player::getSCContext;
using com::xq::zvm::player::ToInnerKey;
using ondrix::zvplayer::IPlayer;
using ondrix::zvplayer::IPlayerEvent;
using ondrix::zvplayer::ISCContext;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;

class MockPlayer : public AVPlayerOperations {
public:
    MOCK_METHOD(int, setValue, (int, const void*, unsigned long), (override));
    MOCK_METHOD(int, setIntValue, (int, int), (override));
    MOCK_METHOD(int, setInt64Value, (int, unsigned long long), (override));
    MOCK_METHOD(int, getValue, (int, void*, unsigned long), (const, override));
    MOCK_METHOD(int, getIntValue, (int, int), (const, override));
    MOCK_METHOD(unsigned long long, getInt64Value, (int, unsigned long long), (const, override));
    // Pointers cross this interface as long, so the tests cast them with reinterpret_cast, which
    // needs a long as wide as a pointer.
    MOCK_METHOD(long, getPtrValue, (int), (const, override));
    MOCK_METHOD(int, getIntValue_l, (int, int), (override));
    MOCK_METHOD(int, setIntValue_l, (int, int), (override));
    // The returned array passes to the caller of the holder, who frees it with delete[].
    MOCK_METHOD(char*, getStringValue_l, (int), (override));
    MOCK_METHOD(int, getMetricInt, (int, int), (override));
};

// A clock whose play duration the test sets; the rest is never called here.
class FakeClock : public zvtest::NullClock {
public:
    explicit FakeClock(long long playDuration) : mPlayDuration(playDuration) {}
    long long getPlayDuration() const override { return mPlayDuration; }

private:
    long long mPlayDuration;
};

// Holds the raw pointers as delivered, without copying the text, so a test can check identity and
// not just equal content.
struct RecordedEvent {
    IPlayer* player;
    int type;
    int64_t a;
    int64_t b;
    void* p;
    const char* text;
};

class RecordingListener : public IPlayerEvent {
public:
    void onPlayerEvent(IPlayer* player, int type, int64_t a, int64_t b, void* p, const char* text) override {
        events.push_back({player, type, a, b, p, text});
    }
    std::vector<RecordedEvent> events;
};

// A text that stays the holder's.
std::string heldText(const char* text) { return text ? std::string(text) : std::string("<null>"); }

// Lines ending in the given text (the logger prefixes "didi:<...>").
int countLines(const std::vector<std::string>& lines, const std::string& text) {
    // The text must be the whole message after the prefix. For "max cache: 1, 12", 16 characters
    // long, the last 18 characters of the line must be ">", the text and a newline, so a longer
    // message that merely ends the same way is not counted.
    int count = 0;
    for (const std::string& line : lines) {
        // Calling rfind with position 0 only tests the start of the line. The size check must come
        // before the compare, because the subtraction there is unsigned and would wrap on a line
        // shorter than the text.
        if (line.rfind("didi:<", 0) == 0 && line.size() > text.size() + 2 &&
            line.compare(line.size() - text.size() - 2, std::string::npos, ">" + text + "\n") == 0) {
            ++count;
        }
    }
    return count;
}

// Every pair of the key table, copied from its written form.
const std::pair<int, int> kInnerKeys[] = {
    {10, 10000}, {11, 396},    {12, 25003},  {13, 160},    {14, 25002},  {16, 374},    {17, 571},    {18, 554},
    {19, 422},   {20, 25003},  {21, 25004},  {22, 25139},  {23, 25155},  {24, 25157},  {25, 25018},  {26, 444},
    {27, 558},   {28, 25188},  {29, 25137},  {30, 294},    {31, 25267},  {32, 397},    {33, 966},    {34, 967},
    {35, 25274}, {36, 25145},  {37, 915},    {49, 411},    {50, 412},    {52, 413},    {53, 414},    {54, 416},
    {55, 25022}, {56, 923},    {57, 817},    {58, 25023},  {59, 125},    {60, 232},    {61, 291},    {62, 25257},
    {63, 327},   {64, 498},    {65, 25187},  {66, 25142},  {67, 25237},  {68, 295},    {69, 446},    {70, 832},
    {71, 804},   {72, 25035},  {73, 25252},  {74, 25253},  {75, 25254},  {76, 25265},  {77, 25275},  {78, 25032},
    {79, 25086}, {80, 25136},  {81, 810},    {82, 960},    {83, 25246},  {84, 25250},  {85, 25256},  {86, 970},
    {87, 971},   {88, 25327},  {89, 980},    {90, 981},    {91, 25278},  {92, 326},    {94, 808},    {95, 25143},
    {97, 1060},  {98, 62},     {99, 25088},  {100, 25087}, {101, 25089}, {103, 1062},  {104, 419},   {105, 415},
    {107, 25195}, {108, 378},  {109, 1120},  {110, 25238}, {111, 25268}, {112, 25325}, {113, 243},   {114, 1148},
    {115, 1150}, {116, 1151},  {117, 1152},  {118, 1153},  {119, 25308}, {120, 1161},  {121, 25294}, {122, 25297},
    {123, 25284}, {124, 25311}, {125, 931},  {126, 927},   {127, 1141},  {128, 358},   {129, 1078},  {130, 1079},
    {131, 1080}, {132, 1200},  {133, 25258}, {134, 1201},  {135, 25241}, {136, 1202},  {137, 25186}, {4003, 581},
    {4004, 580},
};

TEST(ToInnerKey, EveryListedKeyMapsAsWritten) {
    // Pins the size of the table, so adding or losing a row has to be a deliberate change here
    // too.
    EXPECT_EQ(std::size(kInnerKeys), 113u);
    for (const auto& pair : kInnerKeys) EXPECT_EQ(ToInnerKey(pair.first), pair.second) << pair.first;
}

// The sweep also covers keys that the holder routes itself, such as 4001, 4002 and the range from
// 40095 to 49998. ToInnerKey answers -1 for those, so their handling has to happen in the holder
// before translation.
TEST(ToInnerKey, UnlistedKeysGiveMinusOne) {
    std::set<int> listed;
    for (const auto& pair : kInnerKeys) listed.insert(pair.first);
    for (int key = -100; key <= 50000; ++key) {
        if (listed.count(key) == 0) {
            // ASSERT stops at the first wrong key; otherwise a broken fallback would print tens of
            // thousands of failures.
            ASSERT_EQ(ToInnerKey(key), -1) << key;
        }
    }
    EXPECT_EQ(ToInnerKey(15), -1);
    EXPECT_EQ(ToInnerKey(0), -1);
    EXPECT_EQ(ToInnerKey(0x7fffffff), -1);
    // Spells the smallest int without overflow, since 0x80000000 does not fit a 32-bit int.
    EXPECT_EQ(ToInnerKey(-0x7fffffff - 1), -1);
    // Keys 12 and 20 share a player key.
    EXPECT_EQ(ToInnerKey(12), ToInnerKey(20));
}

class AVPlayerHolderTest : public ::testing::Test {
protected:
    // Strict, so any call without an expectation fails the test. Declared before the holder, which
    // takes its address: members are destroyed in reverse order, so the player outlives the
    // holder.
    StrictMock<MockPlayer> mPlayer;
    AVPlayerHolder mHolder{&mPlayer};
};

// Three routes are covered: config keys go to getIntValue_l as they are, the others are translated
// for getIntValue, and key 114 goes to getMetricInt. The default 7 has to arrive at the player
// unchanged.
TEST_F(AVPlayerHolderTest, IntReadsRouteByKey) {
    struct Case {
        int key;
        bool config; // reaches getIntValue_l untranslated
        int playerKey;
    };
    // The config range includes both ends, 40095 and 49998. One step outside, 40094 and 49999 are
    // translated like any other key and reach the player as -1, because an unlisted key is still
    // forwarded.
    const Case cases[] = {
        {40095, true, 40095}, {45000, true, 45000}, {49998, true, 49998}, {40094, false, -1},
        {49999, false, -1},   {39999, false, -1},   {15, false, -1},      {0, false, -1},
        {11, false, 396},     {12, false, 25003},   {20, false, 25003},   {4003, false, 581},
        {10, false, 10000},
    };
    for (const Case& c : cases) {
        if (c.config) {
            // Returning key + 1 gives each row its own answer, so a result left from another row
            // cannot pass.
            EXPECT_CALL(mPlayer, getIntValue_l(c.playerKey, 7)).WillOnce(Return(c.key + 1));
        } else {
            EXPECT_CALL(mPlayer, getIntValue(c.playerKey, 7)).WillOnce(Return(c.key + 1));
        }
        // The expectations are verified and cleared in every round, so a call that never came is
        // reported with its own row and not at the end of the test.
        EXPECT_EQ(mHolder.getIntValue(c.key, 7), c.key + 1) << c.key;
        ::testing::Mock::VerifyAndClearExpectations(&mPlayer);
    }

    // Key 114 translates to 1148 like a table key but is read through a different player method; a
    // call to getIntValue here would fail the strict mock.
    EXPECT_CALL(mPlayer, getMetricInt(1148, 3)).WillOnce(Return(55));
    EXPECT_EQ(mHolder.getIntValue(114, 3), 55);
}

// Writes use the same config range as reads. The player's result is returned as it is, also for a
// key translated to -1, so refusing an unknown key is left to the player.
TEST_F(AVPlayerHolderTest, IntWritesRouteByKey) {
    EXPECT_CALL(mPlayer, setIntValue_l(45000, 3)).WillOnce(Return(0));
    EXPECT_EQ(mHolder.setIntValue(45000, 3), 0);
    EXPECT_CALL(mPlayer, setIntValue_l(40095, 4)).WillOnce(Return(-1));
    EXPECT_EQ(mHolder.setIntValue(40095, 4), -1);
    EXPECT_CALL(mPlayer, setIntValue(422, 5)).WillOnce(Return(0));
    EXPECT_EQ(mHolder.setIntValue(19, 5), 0);
    EXPECT_CALL(mPlayer, setIntValue(-1, 6)).WillOnce(Return(-1));
    EXPECT_EQ(mHolder.setIntValue(39999, 6), -1);
    // Keys the holder answers itself for reads are translated for writes.
    EXPECT_CALL(mPlayer, setIntValue(-1, 8)).WillOnce(Return(-1));
    EXPECT_EQ(mHolder.setIntValue(4, 8), -1);
}

// No expectations are set, so reaching the player at all would fail. The defaults passed in differ
// from the expected values, which shows that the record answers and not the caller's default;
// speed is the one field that starts at 1 and not at 0.
TEST_F(AVPlayerHolderTest, FreshRecordAnswersWithoutThePlayer) {
    EXPECT_EQ(mHolder.getIntValue(2, -1), 0);
    EXPECT_EQ(mHolder.getIntValue(4, -1), 0);
    EXPECT_EQ(mHolder.getIntValue(5, -1), 0);
    EXPECT_EQ(mHolder.getIntValue(6, -1), 0);
    EXPECT_EQ(mHolder.getIntValue(9, -1), 0);
    EXPECT_EQ(mHolder.getFloatValue(1001, 0.0f), 1.0f);
    EXPECT_EQ(mHolder.getFloatValue(3, 5.0f), 0.0f);
    for (int key : {7, 8, 2003, 2004, 2005, 2006}) EXPECT_EQ(mHolder.getInt64Value(key, -1), 0) << key;
    EXPECT_EQ(heldText(mHolder.getCStringValue(3001, nullptr, 0)), "");
    EXPECT_EQ(heldText(mHolder.getCStringValue(3002, nullptr, 0)), "");
}

TEST_F(AVPlayerHolderTest, FloatReadsOtherKeysThroughFourBytes) {
    // The player writes into a four-byte buffer that already contains the default. Key 26 becomes
    // 444, the player sees 2.5, overwrites it with 0.75, and 0.75 is returned.
    EXPECT_CALL(mPlayer, getValue(444, _, 4u)).WillOnce([](int, void* out, unsigned long) {
        float current;
        // The buffer arrives as an untyped pointer, and memcpy reads the float without assuming
        // its type or alignment.
        std::memcpy(&current, out, sizeof(current));
        EXPECT_EQ(current, 2.5f); // starts as the caller's default
        const float value = 0.75f;
        std::memcpy(out, &value, sizeof(value));
        return 0;
    });
    EXPECT_EQ(mHolder.getFloatValue(26, 2.5f), 0.75f);

    // When the player refuses the key and writes nothing, the caller gets its default of 2.5 back.
    EXPECT_CALL(mPlayer, getValue(-1, _, 4u)).WillOnce(Return(-1));
    EXPECT_EQ(mHolder.getFloatValue(15, 2.5f), 2.5f);
}

TEST_F(AVPlayerHolderTest, Int64RoutesByKey) {
    // Keys 2001 and 2002 have fixed player keys, 483 and 485, outside the translation table. The
    // default crosses as unsigned: -9 travels as 2^64 - 9, and results are turned back into signed
    // values the same way.
    EXPECT_CALL(mPlayer, getInt64Value(483, static_cast<unsigned long long>(-9))).WillOnce(Return(1000ull));
    EXPECT_EQ(mHolder.getInt64Value(2001, -9), 1000);
    EXPECT_CALL(mPlayer, getInt64Value(485, 4ull)).WillOnce(Return(static_cast<unsigned long long>(-2)));
    EXPECT_EQ(mHolder.getInt64Value(2002, 4), -2);
    // A value above 32 bits shows that nothing on the way narrows it.
    EXPECT_CALL(mPlayer, getInt64Value(966, 4ull)).WillOnce(Return(1ull << 40));
    EXPECT_EQ(mHolder.getInt64Value(33, 4), int64_t(1) << 40);
    EXPECT_CALL(mPlayer, getInt64Value(-1, 4ull)).WillOnce(Return(4ull));
    EXPECT_EQ(mHolder.getInt64Value(45000, 4), 4); // no config routing for 64-bit reads

    EXPECT_CALL(mPlayer, setInt64Value(832, 1ull << 33)).WillOnce(Return(0));
    EXPECT_EQ(mHolder.setInt64Value(70, int64_t(1) << 33), 0);
    // Key 7 is read from the record but cannot be written here: the write is translated to -1 and
    // the player refuses it. That field is filled through setMaxCacheDurationSecs.
    EXPECT_CALL(mPlayer, setInt64Value(-1, 5ull)).WillOnce(Return(-1));
    EXPECT_EQ(mHolder.setInt64Value(7, 5), -1);
}

TEST_F(AVPlayerHolderTest, BlobsAndPointersRouteByKey) {
    char out[8] = {};
    // The mock expects the caller's own buffer address, so the holder has to pass it on without an
    // intermediate copy.
    EXPECT_CALL(mPlayer, getValue(444, out, sizeof(out))).WillOnce(Return(0));
    EXPECT_EQ(mHolder.getValue(26, out, sizeof(out)), 0);

    int data = 0;
    // Key 4001 maps to 368 for both setValue and getPtrValue, although ToInnerKey does not list
    // it.
    EXPECT_CALL(mPlayer, setValue(368, &data, 4u)).WillOnce(Return(0));
    EXPECT_EQ(mHolder.setValue(4001, &data, 4), 0);
    EXPECT_CALL(mPlayer, setValue(160, &data, 4u)).WillOnce(Return(0));
    EXPECT_EQ(mHolder.setValue(13, &data, 4), 0);
    EXPECT_CALL(mPlayer, setValue(-1, &data, 4u)).WillOnce(Return(-1));
    EXPECT_EQ(mHolder.setValue(15, &data, 4), -1);

    EXPECT_CALL(mPlayer, getPtrValue(368)).WillOnce(Return(reinterpret_cast<long>(&data)));
    EXPECT_EQ(mHolder.getPtrValue(4001), &data);
    EXPECT_CALL(mPlayer, getPtrValue(817)).WillOnce(Return(reinterpret_cast<long>(out)));
    EXPECT_EQ(mHolder.getPtrValue(57), out);
    EXPECT_CALL(mPlayer, getPtrValue(-1)).WillOnce(Return(0));
    EXPECT_EQ(mHolder.getPtrValue(3), nullptr);

    // The holder answers this key without the player. The cast back must name the interface type
    // the pointer was stored as, because a cast from void* applies no base class offset.
    void* global = mHolder.getPtrValue(4005);
    EXPECT_EQ(static_cast<ondrix::zvplayer::IPlayerGlobalContext*>(global), getPlayerGlobalContext());
}

TEST_F(AVPlayerHolderTest, StringsOfOtherKeysComeFromThePlayer) {
    // Allocated with new[] because ownership moves through the holder to the caller, which
    // releases it with delete[] below. Texts for keys 3001 and 3002 are different: they stay with
    // the holder and must not be freed.
    char* text = new char[6];
    std::strcpy(text, "hello");
    EXPECT_CALL(mPlayer, getStringValue_l(243)).WillOnce(Return(text));
    char* got = mHolder.getCStringValue(113, nullptr, 0);
    EXPECT_EQ(got, text); // handed over as it is
    delete[] got;
    EXPECT_CALL(mPlayer, getStringValue_l(-1)).WillOnce(Return(nullptr));
    EXPECT_EQ(mHolder.getCStringValue(15, nullptr, 0), nullptr);
}

TEST_F(AVPlayerHolderTest, RecordKeepsReportedFacts) {
    // Stream 0 is read through 2003 and 2005, stream 1 through 2004 and 2006: the third argument
    // goes to the first pair of keys and the fourth to the second. No read here returns the 999.
    mHolder.setCurCache(0, 999, 11, 21);
    mHolder.setCurCache(1, 999, int64_t(1) << 35, -22);
    mHolder.setMaxCacheDurationSecs(0, 30);
    mHolder.setMaxCacheDurationSecs(1, 0x100000005LL); // kept as 32 bits
    mHolder.setBitrate(0, 800000);
    mHolder.setBitrate(1, 128000);
    mHolder.setSpeed(1.5f);
    mHolder.setVideoFrameRate(29.97f);
    mHolder.setProtocolType(1);
    mHolder.updatePlaybackState(5);

    EXPECT_EQ(mHolder.getInt64Value(2003, -1), 11);
    EXPECT_EQ(mHolder.getInt64Value(2004, -1), int64_t(1) << 35);
    EXPECT_EQ(mHolder.getInt64Value(2005, -1), 21);
    EXPECT_EQ(mHolder.getInt64Value(2006, -1), -22);
    EXPECT_EQ(mHolder.getInt64Value(7, -1), 30);
    // Of 0x100000005 only the low 32 bits survive, which leaves 5.
    EXPECT_EQ(mHolder.getInt64Value(8, -1), 5);
    EXPECT_EQ(mHolder.getIntValue(5, -1), 800000);
    EXPECT_EQ(mHolder.getIntValue(6, -1), 128000);
    EXPECT_EQ(mHolder.getFloatValue(1001, 0), 1.5f);
    EXPECT_EQ(mHolder.getFloatValue(3, 0), 29.97f);
    EXPECT_EQ(mHolder.getIntValue(9, -1), 1);
    EXPECT_EQ(mHolder.getIntValue(4, -1), 5);

    // The third stream is kept but not readable through IPlayer; it changes nothing else.
    mHolder.setBitrate(2, 7);
    mHolder.setCurCache(2, 0, 7, 7);
    mHolder.setMaxCacheDurationSecs(2, 7);
    EXPECT_EQ(mHolder.getIntValue(5, -1), 800000);
    EXPECT_EQ(mHolder.getIntValue(6, -1), 128000);
    EXPECT_EQ(mHolder.getInt64Value(2004, -1), int64_t(1) << 35);
}

TEST_F(AVPlayerHolderTest, StreamIndexesOutsideTheRecordAreIgnored) {
    // Valid streams are 0 to 2, so -1 and 3 are the nearest values outside. The checks below
    // include speed, frame rate, state and protocol, since a write past the end of a per-stream
    // array could land in a neighbouring field.
    for (int stream : {-1, 3, 1000}) {
        mHolder.setBitrate(stream, 9);
        mHolder.setCurCache(stream, 9, 9, 9);
        mHolder.setMaxCacheDurationSecs(stream, 9);
    }
    EXPECT_EQ(mHolder.getIntValue(5, -1), 0);
    EXPECT_EQ(mHolder.getIntValue(6, -1), 0);
    EXPECT_EQ(mHolder.getFloatValue(1001, 0), 1.0f);
    EXPECT_EQ(mHolder.getFloatValue(3, 0), 0.0f);
    EXPECT_EQ(mHolder.getIntValue(4, -1), 0);
    EXPECT_EQ(mHolder.getIntValue(9, -1), 0);
    for (int key : {7, 8, 2003, 2004, 2005, 2006}) EXPECT_EQ(mHolder.getInt64Value(key, -1), 0) << key;
}

TEST_F(AVPlayerHolderTest, MainClockGivesPlayDuration) {
    RefPtr<AVClock> clock = RefPtr<AVClock>::makeNew<FakeClock>(12345);
    mHolder.setMainClock(clock);
    // One reference is the test's and one the holder's. Setting another clock has to release the
    // old one, which the count of 1 below confirms.
    EXPECT_EQ(clock->refCount(), 2);
    EXPECT_EQ(mHolder.getIntValue(2, -1), 12345);

    RefPtr<AVClock> other = RefPtr<AVClock>::makeNew<FakeClock>(7);
    mHolder.setMainClock(other);
    EXPECT_EQ(clock->refCount(), 1);
    EXPECT_EQ(mHolder.getIntValue(2, -1), 7);

    // An empty reference is a valid argument: it drops the clock, and the play duration reads as 0
    // again.
    mHolder.setMainClock(RefPtr<AVClock>());
    EXPECT_EQ(other->refCount(), 1);
    EXPECT_EQ(mHolder.getIntValue(2, -1), 0);
}

TEST_F(AVPlayerHolderTest, NewMediaIdResetsTheRecordButNotFormatOrListener) {
    RecordingListener listener;
    mHolder.setPlayerEventListener(&listener);
    RefPtr<AVClock> clock = RefPtr<AVClock>::makeNew<FakeClock>(500);
    mHolder.setMainClock(clock);
    mHolder.setFormat("flv");
    // Every field gets a value different from its initial one first, so a field the reset forgets
    // shows up below.
    mHolder.setBitrate(0, 1);
    mHolder.setBitrate(1, 800);
    mHolder.setCurCache(0, 0, 3, 4);
    mHolder.setCurCache(1, 0, 5, 6);
    mHolder.setMaxCacheDurationSecs(0, 8);
    mHolder.setMaxCacheDurationSecs(1, 9);
    mHolder.setSpeed(2.0f);
    mHolder.setVideoFrameRate(25.0f);
    mHolder.updatePlaybackState(6);
    mHolder.setProtocolType(1);

    mHolder.setMediaId("media-2");

    EXPECT_EQ(mHolder.getIntValue(6, -1), 0);
    EXPECT_EQ(mHolder.getIntValue(5, -1), 0);
    EXPECT_EQ(mHolder.getIntValue(2, -1), 0);
    EXPECT_EQ(clock->refCount(), 1); // the main clock is dropped
    EXPECT_EQ(mHolder.getIntValue(4, -1), 0);
    EXPECT_EQ(mHolder.getIntValue(9, -1), 0);
    EXPECT_EQ(mHolder.getFloatValue(1001, 0), 1.0f);
    EXPECT_EQ(mHolder.getFloatValue(3, 9), 0.0f);
    for (int key : {7, 8, 2003, 2004, 2005, 2006}) EXPECT_EQ(mHolder.getInt64Value(key, -1), 0) << key;
    EXPECT_EQ(heldText(mHolder.getCStringValue(3002, nullptr, 0)), "media-2");
    EXPECT_EQ(heldText(mHolder.getCStringValue(3001, nullptr, 0)), "flv");

    // Type 11 leaves the playback state alone; it is sent only to show that the listener is still
    // attached.
    mHolder.sendEvent(11, 1, 2, nullptr, nullptr);
    ASSERT_EQ(listener.events.size(), 1u);
    EXPECT_EQ(listener.events[0].type, 11);
}

TEST_F(AVPlayerHolderTest, FormatKeepsAtMostFifteenCharacters) {
    struct Case {
        const char* name;
        const char* stored;
    };
    const Case cases[] = {
        {"mp4", "mp4"},
        {"abcdefghijklmno", "abcdefghijklmno"},          // 15: whole
        {"abcdefghijklmnop", "abcdefghijklmno"},         // 16
        {"abcdefghijklmnopqrst", "abcdefghijklmno"},     // 20
        {"hls", "hls"},                                  // shorter after longer: nothing left over
    };
    // One holder takes all names in turn, so the order of the rows matters. If "hls" were copied
    // over the 15 characters before it without ending the text anew, the result would read
    // "hlsdefghijklmno".
    for (const Case& c : cases) {
        mHolder.setFormat(c.name);
        EXPECT_EQ(heldText(mHolder.getCStringValue(3001, nullptr, 0)), c.stored) << c.name;
    }
}

TEST_F(AVPlayerHolderTest, EmptyOrNullFormatKeepsThePreviousOne) {
    zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
    mHolder.setFormat("dash");
    // Taking the lines also empties the capture, so the counts below see only what the next call
    // logs.
    log.take();

    mHolder.setFormat("");
    std::vector<std::string> lines = log.take();
    EXPECT_EQ(countLines(lines, "name len is zore."), 1);
    // An empty name must return before the normal log line, which would otherwise appear here with
    // nothing after the colon.
    EXPECT_EQ(countLines(lines, "format name : "), 0);

    mHolder.setFormat(nullptr);
    // Null is ignored without any log line, unlike the empty name.
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(heldText(mHolder.getCStringValue(3001, nullptr, 0)), "dash");

    // The mutex was not left held: the next guarded call completes.
    mHolder.setMediaId("x");
    EXPECT_EQ(heldText(mHolder.getCStringValue(3002, nullptr, 0)), "x");
}

TEST_F(AVPlayerHolderTest, ReportsAreLogged) {
    zvtest::LogCapture log(zvtest::LogCapture::kOutputOn);
    mHolder.setMediaId("vid42");
    mHolder.setMaxCacheDurationSecs(1, 12);
    mHolder.setVideoFrameRate(30.0f);
    mHolder.setBitrate(0, 640);
    mHolder.setSpeed(2.0f);
    mHolder.setFormat("mp4");
    mHolder.updatePlaybackState(3);
    mHolder.setProtocolType(1);
    // Type 3 also sets state 6, so this one call accounts for two of the lines below: the event
    // itself and "state change: 6".
    mHolder.sendEvent(3, 4, -5, nullptr, nullptr);

    char player[64];
    // Formats the address with %p as the log does, so the expected text follows the platform's way
    // of writing pointers.
    std::snprintf(player, sizeof(player), "%p", static_cast<void*>(&mPlayer));
    const std::vector<std::string> lines = log.take();
    EXPECT_EQ(countLines(lines, std::string("media id : vid42, player: ") + player), 1);
    EXPECT_EQ(countLines(lines, "max cache: 1, 12"), 1);
    EXPECT_EQ(countLines(lines, "frame rate : 30.000000"), 1);
    EXPECT_EQ(countLines(lines, "bitrate: 0, 640"), 1);
    EXPECT_EQ(countLines(lines, "speed change: 2.000000"), 1);
    EXPECT_EQ(countLines(lines, "format name : mp4"), 1);
    EXPECT_EQ(countLines(lines, "state change: 3"), 1);
    EXPECT_EQ(countLines(lines, "isFileProtocol : 1"), 1);
    EXPECT_EQ(countLines(lines, "event is: 3, 4, -5"), 1);
    EXPECT_EQ(countLines(lines, "state change: 6"), 1);
}

TEST_F(AVPlayerHolderTest, HeldTextsStayReadableAfterTheyChange) {
    mHolder.setMediaId("first-media");
    mHolder.setFormat("flv");
    // Callers may keep these pointers across a change of value. Returning the buffer of a string
    // that is later reassigned would break this, so an old text has to be kept when a new one
    // replaces it.
    const char* id = mHolder.getCStringValue(3002, nullptr, 0);
    const char* format = mHolder.getCStringValue(3001, nullptr, 0);
    EXPECT_EQ(mHolder.getCStringValue(3002, nullptr, 0), id); // unchanged: the same text
    mHolder.setMediaId("second-media-with-a-longer-id");
    mHolder.setFormat("hls");
    EXPECT_STREQ(id, "first-media"); // still valid after the value changed
    EXPECT_STREQ(format, "flv");
    EXPECT_STREQ(mHolder.getCStringValue(3002, nullptr, 0), "second-media-with-a-longer-id");
    EXPECT_STREQ(mHolder.getCStringValue(3001, nullptr, 0), "hls");
}

TEST_F(AVPlayerHolderTest, EventsSetPlaybackState) {
    // Pairs of event type and resulting state. Types 2 and 7 both lead to state 4, so the state
    // does not tell which event came last.
    const std::pair<int, int> stateOf[] = {{1, 1}, {2, 4}, {3, 6}, {4, 5}, {5, 9}, {6, 3}, {7, 4}};
    for (const auto& entry : stateOf) {
        // No event sets -7, so a state left from the previous round cannot be mistaken for the
        // expected one.
        mHolder.updatePlaybackState(-7);
        mHolder.sendEvent(entry.first, 0, 0, nullptr, nullptr);
        EXPECT_EQ(mHolder.getIntValue(4, -1), entry.second) << entry.first;
    }
    for (int type : {0, 8, 11, 13, 14, 15, 17, 18, 1001, 2001}) {
        mHolder.updatePlaybackState(-7);
        mHolder.sendEvent(type, 1, 1, nullptr, nullptr);
        EXPECT_EQ(mHolder.getIntValue(4, -1), -7) << type;
    }
}

TEST_F(AVPlayerHolderTest, EventsReachTheListener) {
    mHolder.sendEvent(6, 1, 2, nullptr, "none yet"); // no listener: nothing to call

    RecordingListener listener;
    mHolder.setPlayerEventListener(&listener);
    int payload = 0;
    const char* text = "info";
    struct Case {
        int type;
        int64_t a;
        int64_t b;
        int64_t delivered;
    };
    // For type 14 the second number is replaced by one derived from the first: 0 gives 1, 1 gives
    // 2, 33 gives 3 and the rest give 0, so the 7 passed in never arrives. Other types deliver it
    // unchanged, and the first number is untouched in every row.
    const Case cases[] = {
        {14, 0, 7, 1},   {14, 1, 7, 2},     {14, 33, 7, 3},     {14, 2, 7, 0},  {14, -1, 7, 0},
        {11, 5, -3, -3}, {2001, 9, 0, 0},   {6, 2, 1, 1},       {7, 0, 0, 0},   {13, int64_t(1) << 40, 77, 77},
    };
    for (const Case& c : cases) {
        listener.events.clear();
        mHolder.sendEvent(c.type, c.a, c.b, &payload, text);
        ASSERT_EQ(listener.events.size(), 1u) << c.type;
        const RecordedEvent& e = listener.events[0];
        // The listener is told about the holder, not the inner player, so it can call back through
        // the same interface the outside module uses.
        EXPECT_EQ(e.player, static_cast<IPlayer*>(&mHolder));
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.a, c.a);
        EXPECT_EQ(e.b, c.delivered) << c.type << " " << c.a;
        EXPECT_EQ(e.p, &payload);
        // Compares addresses, not characters: the text is passed on without a copy.
        EXPECT_EQ(e.text, text);
    }

    // A null listener detaches the current one, and later events are dropped.
    mHolder.setPlayerEventListener(nullptr);
    listener.events.clear();
    mHolder.sendEvent(1, 0, 0, nullptr, nullptr);
    EXPECT_TRUE(listener.events.empty());
}

// Records the context queries it answers.
class FakeContext : public ISCContext {
public:
    int64_t queryValue(const char*, int, int64_t value) override { return value; }
    void* queryContext(IPlayer* player, int key, void* p) override {
        lastPlayer = player;
        lastKey = key;
        lastPointer = p;
        return &answer;
    }
    IPlayer* lastPlayer = nullptr;
    int lastKey = 0;
    void* lastPointer = nullptr;
    // Only its address matters: it differs for each context, so a returned pointer tells which
    // context answered.
    int answer = 0;
};

// The context is process-wide and set once; this is the only test that
// registers one, so it also checks the state before registration.
TEST(AVPlayerHolderConcurrency, ContextIsRegisteredOnceAcrossThreads) {
    // Registration is once per process and never undone.
    if (getSCContext() != nullptr) GTEST_SKIP() << "the context was registered by an earlier run";
    StrictMock<MockPlayer> player;
    AVPlayerHolder holder(&player);
    int query = 0;
    EXPECT_EQ(holder.getContextValue(8001, &query), nullptr);
    EXPECT_EQ(holder.getPtrValue(4002), nullptr);
    // Registering null is refused and does not use up the single registration, since one of the
    // threads below still succeeds.
    EXPECT_EQ(holder.setValue(4002, nullptr, 0), -1);
    EXPECT_EQ(getSCContext(), nullptr);

    constexpr int kThreads = 4;
    // The registered context stays reachable for the rest of the process.
    static FakeContext contexts[kThreads];
    std::atomic<int> results[kThreads];
    // Holds the threads back until all of them have been started, so that their registrations
    // really compete.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Each thread uses its own holder, so the rule of one registration must hold for the
            // whole process; a flag or lock inside a single holder would let several through.
            AVPlayerHolder own(&player);
            while (!go.load()) std::this_thread::yield();
            results[i] = own.setValue(4002, &contexts[i], sizeof(contexts[i]));
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();

    int winner = -1;
    for (int i = 0; i < kThreads; ++i) {
        if (results[i] == 0) {
            EXPECT_EQ(winner, -1) << "two registrations";
            winner = i;
        } else {
            EXPECT_EQ(results[i], -1);
        }
    }
    // Stops here if nobody won, because -1 would index outside the array.
    ASSERT_NE(winner, -1);
    FakeContext* registered = &contexts[winner];
    EXPECT_EQ(getSCContext(), registered);
    EXPECT_EQ(holder.getPtrValue(4002), registered);

    // Lives on the stack, so accepting it would leave the process with a dangling context after
    // this test.
    FakeContext late;
    EXPECT_EQ(holder.setValue(4002, &late, sizeof(late)), -1);
    EXPECT_EQ(holder.setValue(4002, nullptr, 0), -1);
    EXPECT_EQ(holder.getPtrValue(4002), registered);

    EXPECT_EQ(holder.getContextValue(8001, &query), &registered->answer);
    EXPECT_EQ(registered->lastPlayer, static_cast<IPlayer*>(&holder));
    EXPECT_EQ(registered->lastKey, 8001);
    EXPECT_EQ(registered->lastPointer, &query);
    EXPECT_EQ(getSCContext()->queryValue("file", 4001, 99), 99);
}

// Counts events; may be called from several threads at once.
class CountingListener : public IPlayerEvent {
public:
    // Atomics are needed because listeners are swapped and called on different threads while the
    // test runs.
    void onPlayerEvent(IPlayer*, int, int64_t, int64_t b, void*, const char*) override {
        count.fetch_add(1);
        lastB.store(b);
    }
    std::atomic<int> count{0};
    std::atomic<int64_t> lastB{0};
};

// Each writer uses only values from a known range or set, so the reader can recognise a torn or
// mixed value without knowing how far the writers have got.
TEST(AVPlayerHolderConcurrency, PipelineReportsWhileTheOutsideModuleReads) {
    StrictMock<MockPlayer> player;
    AVPlayerHolder holder(&player);
    CountingListener listenerA;
    CountingListener listenerB;
    holder.setPlayerEventListener(&listenerA);

    constexpr int kRounds = 2000;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // Reader thread of the demuxer: cache figures and bitrates.
    writers.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i) {
            // Even rounds write stream 0, which is the one the reader looks at. Its third argument
            // stays positive, so a negative cache figure could only come from the wrong field.
            holder.setCurCache(i % 2, 0, i, -i);
            holder.setBitrate(i % 2, 1000 + i);
            holder.setMaxCacheDurationSecs(i % 2, i);
        }
    });
    // Player thread: speed, state, clock and events.
    writers.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i) {
            holder.setSpeed(i % 2 ? 1.5f : 2.0f);
            holder.setVideoFrameRate(i % 2 ? 25.0f : 30.0f);
            // Cycles through types 1 to 7, each of which sets a state between 1 and 9.
            holder.sendEvent(1 + i % 7, i, 1, nullptr, nullptr);
            holder.sendEvent(14, 33, 0, nullptr, nullptr);
            // The holder soon has the only reference, so replacing the clock destroys the old one,
            // possibly while the reader is asking for its duration. The holder has to keep the
            // clock alive during that call.
            if (i % 100 == 0) holder.setMainClock(RefPtr<AVClock>::makeNew<FakeClock>(i));
        }
    });
    // Format and media id changes.
    writers.emplace_back([&] {
        for (int i = 1; i <= kRounds / 10; ++i) {
            holder.setFormat(i % 2 ? "mp4" : "a-long-format-name-over-15");
            // Each new media id resets the record, which is why the reader must also accept
            // initial values such as bitrate 0, speed 1 and duration 0.
            holder.setMediaId(i % 2 ? "one" : "two-with-a-longer-text-than-small-buffer");
            holder.setProtocolType(i % 2);
        }
    });
    // Listener swaps by the outside module.
    writers.emplace_back([&] {
        // Swaps between two real listeners and never sets null, so every event has a receiver and
        // the total can be checked exactly.
        for (int i = 0; i < kRounds; ++i) holder.setPlayerEventListener(i % 2 ? &listenerA : &listenerB);
    });

    // The outside module reads meanwhile.
    std::atomic<int> badReads{0};
    std::thread reader([&] {
        // The long format name is cut to its first 15 characters, "a-long-format-n"; the media id
        // is stored whole.
        const std::set<std::string> formats = {"", "mp4", "a-long-format-n"};
        const std::set<std::string> ids = {"", "one", "two-with-a-longer-text-than-small-buffer"};
        while (!stop.load()) {
            const int bitrate = holder.getIntValue(5, -1);
            if (bitrate != 0 && (bitrate < 1001 || bitrate > 1000 + kRounds)) ++badReads;
            const float speed = holder.getFloatValue(1001, 0);
            if (speed != 1.0f && speed != 1.5f && speed != 2.0f) ++badReads;
            const int64_t cache = holder.getInt64Value(2003, -1);
            if (cache < 0 || cache > kRounds) ++badReads;
            const int duration = holder.getIntValue(2, -1);
            if (duration < 0 || duration > kRounds) ++badReads;
            const int state = holder.getIntValue(4, -1);
            if (state < 0 || state > 9) ++badReads;
            std::string format = heldText(holder.getCStringValue(3001, nullptr, 0));
            std::string id = heldText(holder.getCStringValue(3002, nullptr, 0));
            if (!formats.count(format) || !ids.count(id)) ++badReads;
        }
    });

    // The writers finish before the reader is told to stop, so reads overlap the whole period of
    // writing.
    for (std::thread& writer : writers) writer.join();
    stop = true;
    reader.join();

    EXPECT_EQ(badReads.load(), 0);
    // Two events in each of 2000 rounds make 4000 deliveries. Fewer would mean an event lost
    // during a swap, more that one was delivered twice.
    EXPECT_EQ(listenerA.count.load() + listenerB.count.load(), 2 * kRounds);
    // The last event is of type 14 with 33, delivered as 3. All events come from one thread, so
    // whichever listener received it still holds 3.
    EXPECT_TRUE(listenerA.lastB.load() == 3 || listenerB.lastB.load() == 3);
    // The reset clears the duration whichever writer finished last, and shows that the holder
    // still takes calls after the load.
    holder.setMediaId("end");
    EXPECT_EQ(holder.getIntValue(2, -1), 0);
}

} // namespace
