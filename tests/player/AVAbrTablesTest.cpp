/*
 * Exercises the adaptive-bitrate callbacks for on-demand, live and dummy live playback through the
 * function tables and by direct calls. A test builds the `Abr` fixture, seeds numbered keys on its
 * player, passes a callback an integer handle and then checks the answer and the keys that the
 * callback wrote. The handle is the address of a record whose first member is the wrapper, and the
 * wrapper's player box leads to the player, so emptying that box cuts the callbacks off. The
 * switcher is a singleton shared by the tests, which is why the fixture resets it on entry and
 * exit. Helpers reached through plain function pointers keep their results in globals, which tests
 * clear around their use.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "../core/TestUtil.h"
#include "DADuvudaFakes.h"
#include "player/AVAbrTables.h"
#include "player/AVSwitcher.h"
#include "player/PlayerTraits.h"

namespace {

using namespace zvtest;
using namespace com::xq::zvm::player;
using com::xq::zvm::AVBaseClass;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVLooper;
using com::xq::zvm::AVRecycle;
using com::xq::zvm::utils::AVState;

// The player with the value-accessor code replaced by maps: module-chain int
// keys, 64-bit keys, 4-byte reals, pointers and texts set by the test.
class AbrPlayer : public FakePlayer {
public:
    using FakePlayer::FakePlayer;

    void putInt(int key, int v) { std::lock_guard<std::mutex> l(mMutex); mInts[key] = v; }
    void put64(int key, int64_t v) { std::lock_guard<std::mutex> l(mMutex); m64[key] = v; }
    void putReal(int key, float v) { std::lock_guard<std::mutex> l(mMutex); mReals[key] = v; }
    // Only the address is kept, as a `long` that must be as wide as a pointer. The object stays
    // the test's own and has to outlive the callbacks that may read the key.
    void putPtr(int key, const void* v) { std::lock_guard<std::mutex> l(mMutex); mPtrs[key] = reinterpret_cast<long>(v); }
    void putText(int key, std::string v) { std::lock_guard<std::mutex> l(mMutex); mTexts[key] = std::move(v); }
    // Tells a key that was never written from one that holds 0. Tests use it to prove that a
    // callback left no buffer snapshot behind.
    bool has64(int key) const { std::lock_guard<std::mutex> l(mMutex); return m64.count(key) != 0; }
    // An unset key reads as -999, a value no test expects, so a missing write shows up as a failed
    // comparison.
    float real(int key) const { std::lock_guard<std::mutex> l(mMutex); auto it = mReals.find(key); return it == mReals.end() ? -999.0f : it->second; }

    // The inner block ends the lock before the base class is asked. The mutex is not recursive, so
    // a base path that came back into one of these accessors would otherwise deadlock.
    int getIntValue(int key, int defaultValue) const override {
        {
            std::lock_guard<std::mutex> l(mMutex);
            auto it = mInts.find(key);
            if (it != mInts.end()) return it->second;
        }
        return DADuvuda::getIntValue(key, defaultValue);
    }
    // Values are stored signed and handed out unsigned. A stored -1 leaves here as the largest
    // 64-bit number, and `Abr::i64` casts it back to -1.
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        {
            std::lock_guard<std::mutex> l(mMutex);
            auto it = m64.find(key);
            if (it != m64.end()) return static_cast<unsigned long long>(it->second);
        }
        return DADuvuda::getInt64Value(key, defaultValue);
    }
    // The write lands in the map and is not passed to the base class, which is what lets `has64`
    // see whether a callback wrote the key.
    int setInt64Value(int key, unsigned long long value) override {
        put64(key, static_cast<int64_t>(value));
        return 0;
    }
    // Answers only 4-byte reads. Another size or an unset key gives -1 and leaves `out` untouched,
    // so the caller's own default survives.
    int getValue(int key, void* out, unsigned long size) const override {
        std::lock_guard<std::mutex> l(mMutex);
        auto it = mReals.find(key);
        if (size != sizeof(float) || it == mReals.end()) return -1;
        std::memcpy(out, &it->second, sizeof(float));
        return 0;
    }
    // Refuses data that is not exactly 4 bytes before copying, since the copy reads a whole float.
    // `memcpy` also spares the caller any alignment rule.
    int setValue(int key, const void* data, unsigned long size) override {
        if (size != sizeof(float)) return -1;
        float f;
        std::memcpy(&f, data, sizeof(f));
        putReal(key, f);
        return 0;
    }
    // Keys the test has not set are looked up in the panel. That is how the context record stored
    // by the `Abr` constructor comes back under key 177.
    long getPtrValue(int key) const override {
        {
            std::lock_guard<std::mutex> l(mMutex);
            auto it = mPtrs.find(key);
            if (it != mPtrs.end()) return it->second;
        }
        return panel()->getPtrValue(key);
    }
    // The texts of the notify messages the looper handles, as "<code>:<text>".
    CallLog reports;
    // Notes the text first and then lets `FakePlayer` handle the message as usual. The length
    // comes from the buffer's size, so the text needs no terminator; a notify message without an
    // object is not noted.
    int handleMessage(const AVMessage& msg) override {
        if (msg.what == com::xq::zvm::kMsgIsNotify && msg.object != nullptr) {
            const char* data = reinterpret_cast<const char*>(msg.object->getData());
            reports.add(std::to_string(msg.code) + ":" + std::string(data, msg.object->getSize()));
        }
        return FakePlayer::handleMessage(msg);
    }
    // Writes the connection start straight into the metrics array, because this value does not
    // pass through the key maps above.
    void setConnectStart(int64_t v) { mMetrics->perStream458[0].store(v); }

    // Hands out a fresh `new[]` copy including the terminating zero, which the caller owns, so a
    // later `putText` cannot change a text already returned. An unset key gives null, not an empty
    // text.
    char* getStringValue_l(int key) override {
        std::lock_guard<std::mutex> l(mMutex);
        auto it = mTexts.find(key);
        if (it == mTexts.end()) return nullptr;
        char* copy = new char[it->second.size() + 1];
        std::memcpy(copy, it->second.c_str(), it->second.size() + 1);
        return copy;
    }

private:
    // Guards the five maps below, as test threads and callback threads reach them at once. It is
    // mutable because the const getters lock it too.
    mutable std::mutex mMutex;
    std::map<int, int> mInts;
    std::map<int, int64_t> m64;
    std::map<int, float> mReals;
    std::map<int, long> mPtrs;
    std::map<int, std::string> mTexts;
};

// What the handle points at when the client keeps it: the wrapper first.
struct ClientRecord {
    // A plain pointer that holds no reference. It has to stay the first member, as the callbacks
    // read the wrapper from the start of the record; null is a valid content and means that there
    // is no player.
    com::xq::zvm::AVOsWrapper* wrapper;
    long other;
};

// Builds an opened player behind a wrapper and takes it down again in a fixed order. It offers two
// handles to the same wrapper: one record belongs to the player's option store, the other to the
// fixture.
struct Abr {
    Abr() {
        // Done before anything else, so that ladders, parameters and decisions left by an earlier
        // test cannot steer this one.
        AVSwitcher::getInstance().resetForTesting();
        cfg = RefPtr<AVConfig>::makeNew();
        wrapper = RefPtr<TestOsWrapper>::makeNew();
        player = new AbrPlayer(RefPtr<com::xq::zvm::AVOsWrapper>(wrapper), cfg);
        // The callbacks leave a closed player alone, so without this state the tests below would
        // get only the refusal answers.
        player->setState(AVState::kOpened);
        wrapper->playerBox().reset(static_cast<AVBaseClass*>(player));
        // The context record under pointer key 177 (freed by the option store).
        void* record = std::calloc(1, sizeof(ClientRecord));
        // The record comes from `calloc` because the option store frees it, so it must not be a
        // member or a `new` object. The wrapper pointer in it is borrowed from the fixture's
        // reference.
        static_cast<ClientRecord*>(record)->wrapper = wrapper.get();
        player->panel()->container().setLogContext(record);
        // This second record lives in the fixture and still names the wrapper after the player and
        // its option store are gone, which the tests with released players need.
        clientRecord.wrapper = wrapper.get();
    }
    ~Abr() {
        // A test may have released the player itself; the null pointer left by `release` keeps
        // this from happening twice.
        if (player != nullptr) release();
        AVSwitcher::getInstance().resetForTesting();
    }
    // What closing and dropping the player does; the wrapper and the client's
    // record stay.
    void release() {
        // Emptied first, so that callbacks arriving from now on find no player while the steps
        // below wind it down.
        wrapper->playerBox().reset(static_cast<AVBaseClass*>(nullptr));
        player->setState(AVState::kClosed);
        AVMessage quit = AVMessage::quit();
        player->playerHandler()->postMessage(quit, AVLooper::kPostExit);
        // Gives up the local message after posting, so that it does not hold on to anything during
        // the wait below.
        quit.release();
        // Callbacks and the looper may still hold references for a moment. Once the count is 1,
        // only the fixture's own is left, and the `decRef` that follows drops the last one.
        EXPECT_TRUE(waitUntil([&] { return player->refCount() == 1; }));
        player->decRef();
        player = nullptr;
    }
    // Needs a living player, since the address is read from its key 177. After `release` only
    // `clientHandle` can be used.
    uint64_t handle() const { return static_cast<uint64_t>(player->getPtrValue(177)); }
    uint64_t clientHandle() { return reinterpret_cast<uint64_t>(&clientRecord); }
    // The odd default makes a failed or unset read stand out, where 0 or -1 could pass for a real
    // value.
    int i(int key) { return player->getIntValue_l(key, -12345); }
    int64_t i64(int key) { return static_cast<int64_t>(player->getInt64Value_l(key, 0)); }
    // The assertion ends only this helper, not the calling test, which goes on after a refused
    // key; the message names that key.
    void set(int key, int v) { ASSERT_GE(player->setIntValue_l(key, v), 0) << key; }

    RefPtr<AVConfig> cfg;
    RefPtr<TestOsWrapper> wrapper;
    AbrPlayer* player = nullptr;
    ClientRecord clientRecord{};
};

// ---- tables ----

TEST(AbrTables, EntriesInOrder) {
    const AbrTable* vod = get_abr();
    EXPECT_EQ(vod->probeBitrate, &probeBitrate);
    EXPECT_EQ(vod->updateInfo, &updateInfo);
    EXPECT_EQ(vod->bitratePredicted, &bitratePredicted);
    EXPECT_EQ(vod->probeBitrateByJsonParams, &probeBitrateByJsonParams);

    const LiveAbrTable* live = get_live_abr();
    EXPECT_EQ(live->probeBitrate, &liveProbeBitrate);
    EXPECT_EQ(live->probeStartupBitrate, &liveProbeStartupBitrate);
    EXPECT_EQ(live->updateInfo, &liveUpdateInfo);
    EXPECT_EQ(live->getPredictedBitrate, &liveGetPredictedBitrate);
    EXPECT_EQ(live->switchDidPerform, &liveSwitchDidPerformCallback);
    // The live table leaves this entry null, so a caller has to check it before calling through
    // it.
    EXPECT_EQ(live->notifyAlgoSei, nullptr);

    const LiveAbrTable* dummy = get_live_abr_dummy();
    EXPECT_EQ(dummy->probeBitrate, &dummyProbeBitrate);
    EXPECT_EQ(dummy->probeStartupBitrate, &dummyProbeStartupBitrate);
    EXPECT_EQ(dummy->updateInfo, &dummyUpdateInfo);
    EXPECT_EQ(dummy->getPredictedBitrate, &dummyGetPredictedBitrate);
    // The dummy table shares this callback with the live table, so the switch report below is
    // tested once for both.
    EXPECT_EQ(dummy->switchDidPerform, &liveSwitchDidPerformCallback);
    EXPECT_EQ(dummy->notifyAlgoSei, &dummyTryNotifyAlgoSei);

    // Repeated calls must give the same address, since that address is what travels as option
    // text.
    EXPECT_EQ(get_abr(), vod);
    EXPECT_EQ(get_live_abr_dummy(), dummy);
    EXPECT_STREQ(PROBE_BANDWIDTH, "live_strategy_probe_bandwidth");
    EXPECT_STREQ(PREDICT_BITRATE, "live_strategy_predict_bitrate");
}

TEST(AbrTables, OptionTextIsTheDecimalAddress) {
    const void* tables[] = {get_abr(), get_live_abr(), get_live_abr_dummy()};
    for (const void* t : tables) {
        const std::string text = abrOptionText(t);
        ASSERT_FALSE(text.empty());
        // Digits only, with no sign and no `0x`, because the reader parses the text in base 10 and
        // would stop at the first other character.
        EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
        EXPECT_EQ(std::strtoull(text.c_str(), nullptr, 10), reinterpret_cast<uintptr_t>(t));
    }
    // What a demuxer does with the option: parse it and call through it.
    AVDictionary* options = nullptr;
    // With flags 0 the dictionary copies the value, so the temporary string may end with this
    // statement.
    av_dict_set(&options, "abr", abrOptionText(get_live_abr_dummy()).c_str(), 0);
    const AVDictionaryEntry* e = av_dict_get(options, "abr", nullptr, 0);
    ASSERT_NE(e, nullptr);
    const auto* table =
        reinterpret_cast<const LiveAbrTable*>(static_cast<uintptr_t>(std::strtoull(e->value, nullptr, 10)));
    // Handle 0 names no player, yet the call through the parsed address answers its argument. That
    // proves the table was found and that this entry needs no player.
    EXPECT_EQ(table->probeStartupBitrate(0, 777), 777);
    av_dict_free(&options);

    // The current bitrate sits in the low 32 bits and the prediction in the high 32. A prediction
    // of -1 must fill just the high half: shifted down it reads 0xFFFFFFFF, while the low half
    // still gives 1000.
    const AbrInfo info = makeAbrInfo(1000, -1);
    EXPECT_EQ(abrInfoCurrent(info), 1000);
    EXPECT_EQ(abrInfoPredicted(info), -1);
    EXPECT_EQ(info >> 32, 0xFFFFFFFFu);
}

// ---- on demand ----

class FakeStrategy : public AbrStrategy {
public:
    // Tests change this between calls. Its members are copied into the output one by one, so a
    // member left out here stays absent there, and one that the caller had already set survives.
    Json::Value answer;
    // Keeps a copy of each input without a lock, so one strategy must not be used from several
    // threads. An empty list proves that the strategy was not reached.
    std::vector<Json::Value> inputs;
    void probeBitrateByJsonParams(const Json::Value& in, Json::Value& out) override {
        inputs.push_back(in);
        for (const auto& name : answer.getMemberNames()) out[name] = answer[name];
    }
};

// Neither key 327 nor key 329 is set here, and that is what disables the callback. Even the sample
// counter, key 330, must stay at 0.
TEST(AbrTablesOnDemand, DisabledAnswersMinusOneAndStateOne) {
    Abr abr;
    Json::Value in;
    in["bitrate"] = 1000;
    Json::Value out(Json::objectValue);
    probeBitrateByJsonParams(abr.handle(), in, out);
    Json::Value expected;
    expected["bitrate"] = -1;
    expected["state"] = 1;
    EXPECT_EQ(out, expected);
    EXPECT_EQ(probeBitrate(abr.handle(), 1000), -1);
    EXPECT_EQ(abr.i(330), 0);
}

TEST(AbrTablesOnDemand, NoStrategyCountsASample) {
    Abr abr;
    abr.set(327, 1);
    Json::Value in;
    in["bitrate"] = 1000;
    Json::Value out(Json::objectValue);
    probeBitrateByJsonParams(abr.handle(), in, out);
    // The output has no "bitrate" member at all, as opposed to the -1 of the disabled case. The
    // plain `probeBitrate` turns that absence into -1.
    EXPECT_EQ(out.getMemberNames(), std::vector<std::string>{"state"});
    EXPECT_EQ(out["state"].asInt(), 2);
    EXPECT_EQ(abr.i(330), 1);
    // Without a decision, key 337 takes the bitrate that was passed in.
    EXPECT_EQ(abr.i(337), 1000);
    EXPECT_EQ(probeBitrate(abr.handle(), 1000), -1);
    EXPECT_EQ(abr.i(330), 2);
}

TEST(AbrTablesOnDemand, StrategyDecidesAndMeansRun) {
    Abr abr;
    // Key 329 enables the callback here just as key 327 does in the test before.
    abr.set(329, 1);
    FakeStrategy strategy;
    abr.player->putPtr(507, &strategy);
    abr.player->putInt(339, 5000);
    abr.player->put64(483, 3000);
    abr.player->putReal(262, 2.0f);

    strategy.answer["bitrate"] = 800;
    // Going from 1000 to 800 counts as the first switch, with a step of 200. The size of the step
    // is kept without its sign.
    EXPECT_EQ(probeBitrate(abr.handle(), 1000), 800);
    ASSERT_EQ(strategy.inputs.size(), 1u);
    EXPECT_EQ(strategy.inputs[0]["media_type"].asInt(), 0);
    EXPECT_EQ(strategy.inputs[0]["bitrate"].asInt(), 1000);
    EXPECT_EQ(abr.i(330), 1);
    EXPECT_EQ(abr.i(332), 1);
    EXPECT_EQ(abr.i(333), 200);
    EXPECT_EQ(abr.i(334), 800); // seeded with 1000, then the mean of one sample
    EXPECT_EQ(abr.i(337), 800);
    EXPECT_EQ(abr.i(338), 1000);
    EXPECT_EQ(abr.i(340), 5000);
    EXPECT_FLOAT_EQ(abr.player->real(335), 2.0f);
    // Key 342 averages key 483 divided by 1000, so 3000 gives 3.0.
    EXPECT_FLOAT_EQ(abr.player->real(342), 3.0f);

    strategy.answer["bitrate"] = 1200;
    // A speed this close to zero is replaced by 1 before averaging: 2.0 + (1.0 - 2.0) / 2 gives
    // the 1.5 checked below.
    abr.player->putReal(262, 0.00001f); // counts as 1
    abr.player->put64(483, 1000);
    abr.player->putInt(339, 7000);
    EXPECT_EQ(probeBitrate(abr.handle(), 800), 1200);
    // From the second sample on, a mean moves by (new - old) / count. Key 332 is the count for the
    // step size in key 333; key 330 is the count for the other means.
    EXPECT_EQ(abr.i(330), 2);
    EXPECT_EQ(abr.i(332), 2);
    EXPECT_EQ(abr.i(333), 300);  // 200 + (400 - 200) / 2
    EXPECT_EQ(abr.i(334), 1000); // 800 + (1200 - 800) / 2
    EXPECT_EQ(abr.i(338), 900);  // 1000 + (800 - 1000) / 2
    // Samples 5000 and 7000: 5000 + (7000 - 5000) / 2 = 6000.
    EXPECT_EQ(abr.i(340), 6000);
    EXPECT_FLOAT_EQ(abr.player->real(335), 1.5f);
    // Samples 3.0 and 1.0 average to 2.0.
    EXPECT_FLOAT_EQ(abr.player->real(342), 2.0f);

    // The strategy's own state stays; a bitrate that is not an int is none.
    strategy.answer = Json::Value();
    strategy.answer["bitrate"] = "fast";
    strategy.answer["state"] = 7;
    Json::Value in;
    in["bitrate"] = 900;
    Json::Value out(Json::objectValue);
    probeBitrateByJsonParams(abr.handle(), in, out);
    EXPECT_EQ(out["state"].asInt(), 7);
    // With no usable answer the current bitrate, 900, is recorded, and the call still counts as a
    // sample but not as a switch.
    EXPECT_EQ(abr.i(337), 900);
    EXPECT_EQ(abr.i(332), 2); // no switch counted
    EXPECT_EQ(abr.i(330), 3);
}

// The counters are host-writable: negative ones start the means over.
TEST(AbrTablesOnDemand, NegativeCountersStartOver) {
    Abr abr;
    abr.set(327, 1);
    FakeStrategy strategy;
    strategy.answer["bitrate"] = 800;
    abr.player->putPtr(507, &strategy);
    // Raising -1 by one would give 0, which a running mean cannot divide by. Both counters must
    // therefore restart and read 1 after one decision.
    abr.set(330, -1);
    abr.set(332, -1);
    // A stale mean that has to be dropped: the result must be the new step alone, 1000 - 800 =
    // 200, with no trace of 5000.
    abr.set(333, 5000);
    EXPECT_EQ(probeBitrate(abr.handle(), 1000), 800);
    EXPECT_EQ(abr.i(330), 1);
    EXPECT_EQ(abr.i(332), 1);
    EXPECT_EQ(abr.i(333), 200);

    // The live decision uses the same counter and means. Key 334 still holds 800 from above, so it
    // equals the new decision only if the restart discards the old mean.
    abr.set(330, -1);
    const int decided = liveDetectNetworks(abr.handle(), 1000, 0);
    EXPECT_EQ(abr.i(330), 1);
    EXPECT_EQ(abr.i(334), decided); // the mean of one sample
}

TEST(AbrTablesOnDemand, BitratePredictedNotifies66) {
    Abr abr;
    abr.set(153, 66);
    bitratePredicted(abr.handle(), 1500);
    // The note does not have to be there when the call returns, so the test polls for it. Only the
    // code and the first value are compared; whatever follows the second comma is left open.
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& c : abr.wrapper->notes.calls()) {
            if (c.rfind("n66,1500,", 0) == 0) return true;
        }
        return false;
    }));
    int values[2] = {1, 2};
    // This entry takes no handle and must leave the caller's array as it was.
    updateInfo(values, 2);
    EXPECT_EQ(values[0], 1);
}

// ---- live ----

struct Records {
    // Key 987 holds a plain function address with no room for a context pointer, so the recorder
    // has to keep its results in static members.
    static std::mutex mutex;
    static std::vector<std::string> texts;
    static void record(RefPtr<com::xq::zvm::AVOsWrapper>& w, int64_t, const char* text) {
        ASSERT_TRUE(w);
        std::lock_guard<std::mutex> l(mutex);
        texts.emplace_back(text);
    }
    // Swapping empties the list, so a call returns only what came in since the last one. Tests
    // call it once beforehand to throw away leftovers.
    static std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(mutex);
        std::vector<std::string> t;
        t.swap(texts);
        return t;
    }
};
std::mutex Records::mutex;
std::vector<std::string> Records::texts;

// Read anew at each strategy call, so a test can change the answer between probes. It outlives the
// test, which is why its users clear it at the end.
std::string gStrategyText;
std::string strategyJson(RefPtr<com::xq::zvm::AVOsWrapper>&, const char*) { return gStrategyText; }

TEST(AbrTablesLive, OutsideDecisions) {
    Abr abr;
    // With key 914 set, the request in key 913 is kept after use. Without it the request is used
    // up, as the next test shows.
    abr.set(914, 1);
    abr.set(913, 2000);
    abr.player->put64(34009, 5000);
    abr.player->put64(485, 3000);
    abr.player->put64(483, 4000);
    // Key 34009 asks for 5000 of buffered audio and key 485 has 3000, so the request for 2000 is
    // turned down and the current bitrate comes back.
    EXPECT_EQ(liveProbeBitrate(abr.handle(), nullptr, nullptr, 1000, nullptr, nullptr), 1000); // refused
    // The buffer snapshots are taken although the request was refused: key 483 is copied to key
    // 990 and key 485 to key 991.
    EXPECT_EQ(abr.i64(990), 4000);
    EXPECT_EQ(abr.i64(991), 3000);
    EXPECT_EQ(abr.i(337), 1000);
    // 6000 meets the limit of 5000, so the same request now goes through.
    abr.player->put64(485, 6000);
    EXPECT_EQ(liveProbeBitrate(abr.handle(), nullptr, nullptr, 1000, nullptr, nullptr), 2000);
    EXPECT_EQ(abr.i(913), 2000); // kept for outside decisions

    // Starts with values the callback cannot mean, so that both members are seen to be written.
    // The prediction follows the waiting request, and the current bitrate once the request is -1.
    liveAbrResult_t r{-5, 9};
    liveGetPredictedBitrate(abr.handle(), nullptr, nullptr, 1000, 0, 0, &r);
    EXPECT_EQ(r.bitrate, 2000);
    EXPECT_EQ(r.flag, 0);
    abr.set(913, -1);
    liveGetPredictedBitrate(abr.handle(), nullptr, nullptr, 1000, 0, 0, &r);
    EXPECT_EQ(r.bitrate, 1000);

    // The live strategy's decision.
    abr.set(1090, 1);
    abr.player->putPtr(1052, reinterpret_cast<const void*>(&strategyJson));
    gStrategyText = R"({"live_strategy_predict_bitrate": 1800})";
    EXPECT_EQ(liveProbeBitrate(abr.handle(), nullptr, nullptr, 1000, nullptr, nullptr), 1800);
    // A prediction that is not a number, or a text that does not parse, gives -1 and does not fall
    // back to the current bitrate.
    gStrategyText = R"({"live_strategy_predict_bitrate": "high"})";
    EXPECT_EQ(liveProbeBitrate(abr.handle(), nullptr, nullptr, 1000, nullptr, nullptr), -1);
    gStrategyText = "not json";
    EXPECT_EQ(liveProbeBitrate(abr.handle(), nullptr, nullptr, 1000, nullptr, nullptr), -1);
    // Not a switch probe: the request rule.
    EXPECT_EQ(liveDetectNetworks(abr.handle(), 1000, 0), 1000);
    gStrategyText.clear();
}

TEST(AbrTablesLive, AcceptedRequestIsTakenAtOnce) {
    Abr abr;
    abr.set(913, 1000);
    EXPECT_EQ(liveProbeBitrate(abr.handle(), nullptr, nullptr, 1000, nullptr, nullptr), 1000);
    // Key 914 is not set here, so taking the request resets it to -1 and a later probe will not
    // apply it again.
    EXPECT_EQ(abr.i(913), -1);
    EXPECT_EQ(AVSwitcher::getInstance().getLiveABRResult(1000, 0, 0).bitrate, 1000);
    // Requested and current bitrate are both 1000, and no buffer snapshot is written.
    EXPECT_FALSE(abr.player->has64(990));
    EXPECT_EQ(abr.i(330), 0); // no statistics for a taken request
}

TEST(AbrTablesLive, MethodSelection) {
    struct Case {
        // Goes into key 25061. The method the switcher then reports is not the same number: 2
        // gives 1, 4 gives 3, and a negative value gives 0.
        int m;
        int switchMode;
        int startup;
        int request25064;
        int method; // -2: the switcher does not run
        // What key 25064 must hold afterwards: a 1 is used up when the switcher runs, while a 2
        // stays in place.
        int after25064;
    };
    // Read {3, 1, 0, 1, 2, 0} as key 25061 set to 3, a switch probe, no startup, and key 25064 at
    // 1; the switcher then runs method 2 and the key drops to 0. The row {3, 0, 0, 1, -2, 1} has
    // the same keys but no switch probe, so the switcher stays idle and the 1 remains.
    const Case cases[] = {
        {0, 1, 0, 0, 0, 0},   {1, 1, 0, 0, 1, 0},   {2, 1, 0, 0, 1, 0},   {3, 1, 0, 1, 2, 0},
        {3, 1, 0, 2, 2, 2},   {3, 0, 0, 1, -2, 1},  {4, 1, 0, 0, 3, 0},   {5, 1, 0, 0, 4, 0},
        {6, 1, 0, 2, 5, 2},   {7, 1, 0, 0, 6, 0},   {8, 1, 0, 0, 8, 0},   {-3, 1, 0, 0, 0, 0},
        {4, 1, 1, 0, -1, 0},  {7, 1, 1, 0, 6, 0},   {3, 1, 1, 1, -1, 0},
    };
    for (const Case& c : cases) {
        // Packs the case into one number for the failure message: m 3, switch mode 1 and startup 0
        // give 310. The two rows that differ only in key 25064 share it.
        SCOPED_TRACE(c.m * 100 + c.switchMode * 10 + c.startup);
        Abr abr;
        int ladder[] = {500, 1000, 2000};
        liveUpdateInfo(abr.handle(), ladder, 3, 2000);
        abr.set(25061, c.m);
        abr.set(25065, 1);
        abr.set(25064, c.request25064);
        AVSwitcher& sw = AVSwitcher::getInstance();
        // Read before the call, because the rows in which the switcher stays idle must show the
        // very same method afterwards.
        const int methodBefore = sw.getLiveABRResult(1000, 0, 0).method;
        int result;
        // Startup is looked at first, so the switch mode of 1 in the startup rows has no effect.
        if (c.startup != 0) {
            result = liveProbeStartupBitrate(abr.handle(), 1000);
        } else if (c.switchMode == 1) {
            result = liveProbeBitrate(abr.handle(), nullptr, nullptr, 1000, nullptr, nullptr);
        } else {
            result = liveDetectNetworks(abr.handle(), 1000, 0);
        }
        liveAbrResult_t r{-5, -5};
        // Asked before the checks, so the sample count of 1 below also proves that asking for a
        // prediction adds no sample.
        liveGetPredictedBitrate(abr.handle(), nullptr, nullptr, 1000, 0, 0, &r);
        if (c.method == -2) {
            EXPECT_EQ(result, 1000);
            EXPECT_EQ(sw.getLiveABRResult(1000, 0, 0).method, methodBefore);
        } else {
            EXPECT_EQ(sw.getLiveABRResult(1000, 0, 0).method, c.method);
        }
        EXPECT_EQ(abr.i(25064), c.after25064);
        EXPECT_EQ(abr.i(330), 1); // one live sample either way
    }
}

TEST(AbrTablesLive, DecisionMatchesTheSwitcherFedByHand) {
    AVSwitcher& sw = AVSwitcher::getInstance();
    // The clock lambdas hold a reference to this local, so the clock has to be taken off the
    // switcher before the test ends.
    int64_t now = 1010000;
    int ladder[] = {500, 1000, 2000, 4000};
    // Most values differ from one another, so that a parameter filled from the wrong key would
    // change what the switcher is given.
    auto feed = [](Abr& abr) {
        abr.set(25061, 1);
        abr.set(25067, 2);
        abr.set(25069, 2);
        abr.set(25070, 5000);
        abr.set(25062, 1500);
        abr.set(25063, 3000);
        abr.set(25066, 4);
        abr.set(25068, 3);
        // Buffers are derived by subtraction: 10000 - 6000 leaves 4000 of video and 10000 - 7000
        // leaves 3000 of audio, the numbers fed by hand further down.
        abr.player->put64(526, 10000);
        abr.player->put64(437, 6000);
        abr.player->put64(438, 7000);
        abr.player->put64(534, 999000);
        abr.player->putInt(158, 25);
        abr.player->putInt(65694, 40);
        abr.player->putInt(535, 8000);
        abr.player->putReal(262, 1.0f);
        abr.player->putReal(37026, 6.0f);
        abr.player->putReal(37027, 2.0f);
        abr.player->putReal(37028, 1.0f);
        abr.player->putReal(37012, 0.5f);
        abr.player->put64(483, 2500);
        abr.player->put64(485, 3500);
    };

    int glued;
    double bufferLen;
    std::vector<std::string> texts;
    {
        Abr abr;
        // Has to come after the fixture, whose constructor resets the switcher.
        sw.setClock([&now] { return now; });
        feed(abr);
        abr.player->putPtr(987, reinterpret_cast<const void*>(&Records::record));
        Records::take();
        liveUpdateInfo(abr.handle(), ladder, 4, 2000);
        // The last argument, 1, is the buffering state, which the switcher and the decision record
        // must both show.
        glued = liveDetectNetworks(abr.handle(), 1000, 1);
        bufferLen = sw.getInputBufferLen();
        EXPECT_EQ(sw.getBufferingState(), 1);
        // Taken once the decision is back, and kept outside this block so that the text can be
        // compared with the second run.
        texts = Records::take();
        EXPECT_EQ(abr.i(330), 1);
        EXPECT_EQ(abr.i(334), glued);
        EXPECT_NE(glued, 1000); // past the settling time the switcher decides
        EXPECT_EQ(abr.i(332), 1);
        EXPECT_FLOAT_EQ(abr.player->real(335), 1.0f);
        EXPECT_EQ(abr.i64(1055), glued);
        EXPECT_EQ(abr.i64(990), 2500);
        EXPECT_EQ(abr.i64(991), 3500);
    }
    // The same decision with the inputs the glue is expected to derive.
    sw.resetForTesting();
    // The same instant as in the first run. Rules that depend on elapsed time would otherwise be
    // free to decide differently.
    sw.setClock([&now] { return now; });
    AVSwitcher::MediaInfo media;
    media.count = 4;
    media.segmentDurationMs = 2000;
    media.bitrates = {500, 1000, 2000, 4000};
    sw.updateMediaInfo(media);
    AVSwitcher::BufferInfo b;
    b.audioBuffer = 3000;
    b.videoBuffer = 4000;
    b.audioRate = 40;
    b.videoRate = 25;
    // The keys set above provide no bandwidth, and the expected inputs for that case are a speed
    // of 0 and a probe result of -1.
    b.downloadSpeed = 0;
    b.probeBandwidth = -1;
    b.playSpeed = 1.0f;
    b.bufferingState = 1;
    b.audioReferenceTime = 7000;
    b.videoReferenceTime = 6000;
    sw.updateBufferInfo(b);
    AVSwitcher::SwitchParameter p;
    // Key 534 supplies the opening time and the first-frame time alike, hence the same 999000 in
    // both.
    p.openTime = 999000;
    p.maxCacheTime = 8000;
    p.firstFrameTime = 999000;
    p.highBuffer = 6.0f;
    p.lowBuffer = 2.0f;
    p.hurryBuffer = 1.0f;
    p.kp = 0.5f;
    p.counterThreshold = 4;
    p.bigJumpThreshold = 3000;
    p.urgentBufferThresholdMs = 1500;
    p.switchNumberThreshold = 3;
    p.penalizedCounter = 2;
    p.switchDownThreshold = 2;
    p.upgradeTimeThreshold = 5000;
    sw.updateParameters(p);
    const int direct = sw.switchAlgorithm(1000, 1, 0, 0, 0, 0).bitrate;
    EXPECT_EQ(glued, direct);
    // Compares an internal result too, since two different inputs could still lead to the same
    // bitrate.
    EXPECT_DOUBLE_EQ(bufferLen, sw.getInputBufferLen());

    // The decision record: compact, these members.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].find('\n'), std::string::npos);
    EXPECT_EQ(texts[0].find(' '), std::string::npos);
    Json::Value rec;
    ASSERT_TRUE(Json::Reader().parse(texts[0], rec));
    // Member names come back sorted, so this fixes the exact set of members and not the order in
    // which they were written.
    EXPECT_EQ(rec.getMemberNames(), (std::vector<std::string>{"buffer_len", "current_bitrate", "current_download_speed",
                                                               "is_buffering", "predict_bitrate", "probe_bandwidth"}));
    EXPECT_EQ(rec["current_bitrate"].asInt(), 1000);
    EXPECT_EQ(rec["predict_bitrate"].asInt(), glued);
    EXPECT_EQ(rec["current_download_speed"].asInt64(), 0);
    EXPECT_EQ(rec["is_buffering"].asInt(), 1);
    EXPECT_DOUBLE_EQ(rec["buffer_len"].asDouble(), bufferLen);
    // Only the type is fixed here; the value is left open.
    EXPECT_TRUE(rec["probe_bandwidth"].isInt64());
    sw.setClock(nullptr);
}

TEST(AbrTablesLive, StartupProbeBandwidthAndRecordLimit) {
    Abr abr;
    AVSwitcher& sw = AVSwitcher::getInstance();
    int ladder[] = {500, 1000};
    liveUpdateInfo(abr.handle(), ladder, 2, 2000);
    abr.set(25061, 0);
    abr.set(25065, 1);
    // The speed passes through whole bytes: 800000 >> 3 is 100000, and times 8 it is 800000 again.
    // A value that is no multiple of 8 would lose its remainder.
    abr.set(25071, 800000);
    abr.set(1053, 1);
    abr.set(25165, 2);
    abr.player->putPtr(1052, reinterpret_cast<const void*>(&strategyJson));
    abr.player->putPtr(987, reinterpret_cast<const void*>(&Records::record));
    gStrategyText = R"({"live_strategy_probe_bandwidth": 123456})";
    // Drops records of earlier tests, so that the count below starts from nothing.
    Records::take();
    liveProbeStartupBitrate(abr.handle(), 1000);
    std::vector<std::string> texts = Records::take();
    ASSERT_EQ(texts.size(), 1u);
    Json::Value rec;
    ASSERT_TRUE(Json::Reader().parse(texts[0], rec));
    EXPECT_EQ(rec["current_download_speed"].asInt64(), 800000); // (800000 >> 3) * 8
    EXPECT_EQ(sw.getLiveABRResult(1000, 0, 0).method, -1);
    // One record has been written already. Of these two further calls only the first may add
    // another, which makes two in all.
    liveProbeStartupBitrate(abr.handle(), 1000);
    liveProbeStartupBitrate(abr.handle(), 1000);
    EXPECT_EQ(Records::take().size(), 1u); // the limit of key 25165 is 2
    gStrategyText.clear();
}

TEST(AbrTablesLive, SwitchReportIsPostedAsNotification85) {
    Abr abr;
    // Zeroed, so that members left unset below have a known value.
    DREVOSwitchInfo_t info{};
    info.identifier = 7;
    info.switch_count = 2;
    std::strcpy(info.source_resolution, "1280x720");
    info.source_bitrate = 1500;
    std::strcpy(info.target_resolution, "1920x1080");
    info.target_bitrate = 3000;
    info.result = 1;
    info.switch_cost = 120;
    info.close_io_cost = 15;
    info.find_stream_info_cost = 40;
    info.video_pts_gap = -33;
    // Costs are differences of time marks: key 459 at 1100 minus this start of 1000 gives the
    // connect cost of 100 in the report.
    abr.player->setConnectStart(1000);
    abr.player->put64(459, 1100);
    abr.player->put64(460, 1050); // before the connection: no first-packet cost
    abr.player->put64(991, 2100);
    abr.player->put64(990, 2200);
    abr.player->put64(486, 900);
    abr.player->put64(484, 800);
    abr.player->put64(992, 3000);
    // The current timestamp-based buffer is key 526 minus key 438: 9000 - 4000 = 5000. The
    // previous one is read from key 992.
    abr.player->put64(526, 9000);
    abr.player->put64(438, 4000);
    abr.player->putInt(646, 1);
    abr.player->putInt(648, 25);
    abr.player->putInt(650, 30);

    // Without switch information nothing may be posted. A report from this call would come first
    // and make the count below 3.
    liveSwitchDidPerformCallback(abr.handle(), nullptr);
    liveSwitchDidPerformCallback(abr.handle(), &info);
    // Resolutions that fill their 16 bytes are cut to 15 characters; no connection start.
    std::memset(info.source_resolution, 'x', sizeof(info.source_resolution));
    // A start of 0 means unknown, so the connect cost becomes -1. The first-packet cost does not
    // need it: 1300 - 1100 = 200.
    abr.player->setConnectStart(0);
    abr.player->put64(460, 1300);
    get_live_abr_dummy()->switchDidPerform(abr.handle(), &info);
    // The reports pass through the player's message queue, so they arrive some time after the
    // callbacks return.
    ASSERT_TRUE(waitUntil([&] { return abr.player->reports.calls().size() >= 2; }));
    const std::vector<std::string> reports = abr.player->reports.calls();
    ASSERT_EQ(reports.size(), 2u);
    // Compared as a whole text, which fixes the order of the members and the absence of spaces,
    // something a parsed comparison would miss.
    EXPECT_EQ(reports[0],
              "85:{\"identifier\":7,\"result\":1,\"switch_count\":2,\"source_resolution\":\"1280x720\","
              "\"target_resolution\":\"1920x1080\",\"source_bitrate\":1500,\"target_bitrate\":3000,"
              "\"switch_cost\":120,\"close_io_cost\":15,\"tran_connect_cost\":100,\"tran_first_packet_cost\":-1,"
              "\"find_stream_info_cost\":40,\"prev_audio_buffer_time\":2100,\"prev_video_buffer_time\":2200,"
              "\"cur_audio_buffer_time\":900,\"cur_video_buffer_time\":800,\"request_cdn_cached\":1,"
              "\"request_time_to_source\":25,\"request_time_for_cdn\":30,\"cur_download_speed\":0,"
              "\"video_pts_gap\":-33,\"prev_pts_based_buffer\":3000,\"cur_pts_based_buffer\":5000}");
    Json::Value second;
    // The first three characters are the "85:" that `handleMessage` puts in front; the rest is the
    // JSON.
    ASSERT_TRUE(Json::Reader().parse(reports[1].substr(3), second)) << reports[1];
    EXPECT_EQ(second["source_resolution"].asString(), std::string(15, 'x'));
    EXPECT_EQ(second["tran_connect_cost"].asInt64(), -1);
    EXPECT_EQ(second["tran_first_packet_cost"].asInt64(), 200);

    // The demuxer's texts cannot break the JSON: quotes, backslashes and
    // control characters are escaped.
    std::strcpy(info.source_resolution, "a\"b\\c\n");
    // Sixteen quotes with no terminator are cut to 15 and then escaped to two characters each, so
    // the text needs 30 characters in the report. Cutting after escaping would leave fewer than 15
    // once parsed.
    std::memset(info.target_resolution, '"', sizeof(info.target_resolution));
    liveSwitchDidPerformCallback(abr.handle(), &info);
    ASSERT_TRUE(waitUntil([&] { return abr.player->reports.calls().size() >= 3; }));
    const std::string third = abr.player->reports.calls()[2];
    Json::Value escaped;
    ASSERT_TRUE(Json::Reader().parse(third.substr(3), escaped)) << third;
    EXPECT_EQ(escaped["source_resolution"].asString(), "a\"b\\c\n");
    EXPECT_EQ(escaped["target_resolution"].asString(), std::string(15, '"'));
    EXPECT_EQ(escaped["cur_pts_based_buffer"].asInt64(), 5000);
}

// The switcher's clock runs under the switcher's mutex: it sees whether the
// player's ABR mutex is held at that moment (a held one refuses tryLock).
TEST(AbrTablesConcurrency, AbrMutexIsTakenBeforeTheSwitcher) {
    AVSwitcher& sw = AVSwitcher::getInstance();
    // Key 25059 decides whether the decision takes the ABR mutex, so both settings are tried, each
    // with a fresh player and mutex.
    for (int enhanced : {1, 0}) {
        SCOPED_TRACE(enhanced);
        Abr abr;
        com::xq::yqbkit::Mutex abrMutex;
        abr.player->putPtr(682, &abrMutex);
        abr.set(25059, enhanced);
        abr.set(25061, 1);
        int held = 0;
        int free = 0;
        // Runs on whichever thread reads the clock and counts in plain ints, so it may be
        // installed only while this one thread uses the switcher.
        sw.setClock([&] {
            if (abrMutex.tryLock()) {
                // Given back at once, or the probe itself would make the next clock reading look
                // as if the mutex were held.
                abrMutex.unlock();
                ++free;
            } else {
                ++held;
            }
            return int64_t{5000000};
        });
        int ladder[] = {500, 1000, 2000};
        liveUpdateInfo(abr.handle(), ladder, 3, 2000);
        // Clock readings made by the ladder update are set apart, so that those of the decision
        // can be judged on their own.
        const int atUpdate = held;
        liveDetectNetworks(abr.handle(), 1000, 0);
        EXPECT_GE(held + free, atUpdate + 1); // the decision read the clock
        if (enhanced != 0) {
            // Includes the ladder update: with the key on, no reading of the clock may have
            // happened outside the ABR mutex.
            EXPECT_EQ(free, 0);
        } else {
            EXPECT_EQ(held, atUpdate); // the plain decision runs without the ABR mutex
            EXPECT_GE(free, 1);
        }
        // Removed before a second thread comes in, since the lambda changes unguarded counters
        // that belong to this round of the loop.
        sw.setClock(nullptr);
        // Held by someone else: the ladder waits for it.
        abrMutex.lock();
        std::atomic<bool> done{false};
        // The kernel's thread id lets the test watch that thread from outside. It is 0 until the
        // thread has started, hence the wait before it is used.
        std::atomic<int64_t> otherTid{0};
        std::thread other([&] {
            otherTid.store(gettid());
            liveUpdateInfo(abr.handle(), ladder, 2, 1000);
            done.store(true);
        });
        EXPECT_TRUE(waitUntil([&] { return otherTid.load() != 0; }));
        EXPECT_TRUE(waitUntilBlocked(otherTid.load())); // on the ABR mutex
        // Checked after the thread was seen blocked, so it shows that the update is waiting and
        // not merely slow to start.
        EXPECT_FALSE(done.load());
        // Must come before the join, which would otherwise wait forever for a thread that needs
        // this mutex.
        abrMutex.unlock();
        other.join();
        EXPECT_TRUE(done.load());
    }
}

// ---- dummy live ----

TEST(AbrTablesDummy, ProbePassesOutsideRequests) {
    Abr abr;
    abr.player->putText(30036, "a=1&b=2");
    // Two numbers in one key: the high 32 bits carry the requested bitrate, 2500, and the low 32
    // bits the value handed out through the fifth argument, 77.
    abr.player->put64(34005, (static_cast<int64_t>(2500) << 32) | 77);
    abr.player->put64(526, 9000);
    abr.player->put64(438, 5000);
    abr.player->put64(483, 1100);
    abr.player->put64(485, 1200);
    int value = 0;
    char* params = nullptr;
    EXPECT_EQ(dummyProbeBitrate(abr.handle(), nullptr, nullptr, 1000, &value, &params), 2500);
    ASSERT_NE(params, nullptr);
    EXPECT_STREQ(params, "a=1&b=2");
    // The text belongs to the caller and comes from the FFmpeg allocator, so it is released with
    // `av_free`.
    av_free(params);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(abr.i(337), 1000);
    // Key 526 minus key 438, 9000 - 5000, is stored as the timestamp-based buffer that a later
    // switch report reads back.
    EXPECT_EQ(abr.i64(992), 4000);
    EXPECT_EQ(abr.i64(990), 1100);
    EXPECT_EQ(abr.i64(991), 1200);

    abr.player->put64(34009, 5000); // too little audio buffered
    // Key 485 still holds 1200, below the 5000 asked for, so the request for 2500 is ignored. Null
    // output pointers are allowed.
    EXPECT_EQ(dummyProbeBitrate(abr.handle(), nullptr, nullptr, 1000, nullptr, nullptr), 1000);
    abr.player->put64(34009, 0);
    // The high half is now 0, which means no bitrate is requested there. The probe falls back to
    // key 913 but still hands out the low half, 5.
    abr.player->put64(34005, 5);
    abr.set(913, 1800);
    EXPECT_EQ(dummyProbeBitrate(abr.handle(), nullptr, nullptr, 1000, &value, nullptr), 1800);
    EXPECT_EQ(value, 5);
    // A marker that any snapshot would overwrite.
    abr.player->put64(992, -1);
    EXPECT_EQ(dummyProbeBitrate(abr.handle(), nullptr, nullptr, 1800, nullptr, nullptr), 1800);
    EXPECT_EQ(abr.i64(992), -1); // same bitrate: no snapshots

    EXPECT_EQ(dummyProbeStartupBitrate(abr.handle(), 4321), 4321);
    int ladder[] = {1, 2};
    dummyUpdateInfo(abr.handle(), ladder, 2, 1000);
    // Values no real result would have: the dummy prediction must leave the structure alone, and
    // the caller keeps what it put there.
    liveAbrResult_t r{-7, -8};
    dummyGetPredictedBitrate(abr.handle(), nullptr, nullptr, 1000, 0, 0, &r);
    EXPECT_EQ(r.bitrate, -7);
    EXPECT_EQ(r.flag, -8);
    EXPECT_EQ(abr.i(330), 0);
}

// ---- SEI ----

class CountingPool : public AVRecycle {
public:
    std::atomic<int> returned{0};
    // Takes ownership of the buffer and deletes it, so the count stands for buffers that really
    // came back and a second return would be an error.
    int recycle(com::xq::zvm::AVBuffer* buffer) override {
        returned.fetch_add(1);
        delete buffer;
        return 0;
    }
};

// The parser is a plain function without context, so it finds the pool here. The pointer is
// borrowed; the test holds the pool and sets this before a parse.
CountingPool* gPool = nullptr;
std::atomic<int> gParses{0};
bool fakeSeiParse(const unsigned char*, unsigned long, int64_t, bool, bool, bool, bool,
                  std::list<com::xq::zvm::AVBuffer*>** out) {
    gParses.fetch_add(1);
    // The list is handed to the caller through `out` together with the buffers in it, so both are
    // allocated on the heap.
    auto* list = new std::list<com::xq::zvm::AVBuffer*>();
    // Two payloads carry the wanted prefix, one has another, and "AL" is shorter than the prefix,
    // so a comparison must look at the length first.
    for (const char* text : {"ALGO:one", "USER:two", "AL", "ALGO:three"}) {
        auto* b = new com::xq::zvm::AVBuffer(com::xq::zvm::kBufferControl);
        b->fill(reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)), 0);
        if (std::strcmp(text, "AL") != 0) b->setRecycle(gPool); // one without a pool: deleted
        list->push_back(b);
    }
    *out = list;
    return true;
}

class SeiSink : public AlgoSeiTrait {
public:
    std::vector<std::string> got;
    void onAlgoSei(com::xq::zvm::AVBuffer* b) override {
        // Copies the bytes, as the buffer goes back to its pool after the call.
        got.emplace_back(reinterpret_cast<const char*>(b->getData()), b->getSize());
    }
};

std::vector<std::string> gHostSei;
void hostSei(RefPtr<com::xq::zvm::AVOsWrapper>& w, com::xq::zvm::AVBuffer* b) {
    // A null wrapper records nothing, so a missing wrapper shows up as missing texts.
    if (w) gHostSei.emplace_back(reinterpret_cast<const char*>(b->getData()), b->getSize());
}

struct SeiInput {
    SeiInput() {
        codecpar = avcodec_parameters_alloc();
        codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        codecpar->codec_id = AV_CODEC_ID_HEVC;
        // The stream only borrows the parameters. The destructor frees them through `codecpar`,
        // and the stream must not be used after that.
        stream.codecpar = codecpar;
        packet = av_packet_alloc();
        av_new_packet(packet, 16);
        // Marks a key frame, the kind of packet on which the SEI callback updates key 337.
        packet->flags = AV_PKT_FLAG_KEY;
    }
    ~SeiInput() {
        av_packet_free(&packet);
        avcodec_parameters_free(&codecpar);
    }
    AVCodecParameters* codecpar;
    AVStream stream{};
    AVPacket* packet;
};

TEST(AbrTablesSei, AlgoBuffersReachTheReceiverAndAllGoBack) {
    // Keeps the pool alive for the whole test, as the global below holds no reference.
    com::xq::zvm::Strong<CountingPool> pool(new CountingPool());
    gPool = pool.get();
    Abr abr; // its player's factory installs the real parser: replaced below
    setAbrSeiParser(&fakeSeiParse);
    SeiInput input;

    // No receiver: nothing parsed, but a key frame sets key 337.
    gParses = 0;
    dummyTryNotifyAlgoSei(abr.handle(), &input.stream, input.packet, 1500);
    EXPECT_EQ(gParses.load(), 0);
    EXPECT_EQ(abr.i(337), 1500);

    // The host function.
    gHostSei.clear();
    abr.player->putPtr(957, reinterpret_cast<const void*>(&hostSei));
    dummyTryNotifyAlgoSei(abr.handle(), &input.stream, input.packet, 1600);
    EXPECT_EQ(gHostSei, (std::vector<std::string>{"ALGO:one", "ALGO:three"}));
    // Three of the four buffers have the pool. That includes "USER:two", which was not handed on
    // but still has to go back.
    EXPECT_EQ(pool->returned.load(), 3);

    // The trait of type 4 wins over the host function.
    RefPtr<SeiSink> sink = RefPtr<SeiSink>::makeNew();
    com::xq::yqbkit::RefDyn<ondrix::zvplayer::TraitContainer> traits;
    ASSERT_EQ(abr.player->getRefDyn(181, traits), 0);
    traits->setTrait(4, RefPtr<ondrix::zvplayer::TraitObject>(sink.get()));
    gHostSei.clear();
    // Takes away the key-frame mark, so key 337 must keep the 1600 of the call before although
    // 1700 is passed.
    input.packet->flags = 0;
    dummyTryNotifyAlgoSei(abr.handle(), &input.stream, input.packet, 1700);
    EXPECT_EQ(sink->got, (std::vector<std::string>{"ALGO:one", "ALGO:three"}));
    EXPECT_TRUE(gHostSei.empty());
    EXPECT_EQ(abr.i(337), 1600); // not a key frame
    EXPECT_EQ(pool->returned.load(), 6);

    // A type-4 trait of another class is still the receiver: the host
    // function gets nothing.
    class OtherTrait : public ondrix::zvplayer::TraitObject {};
    RefPtr<OtherTrait> other = RefPtr<OtherTrait>::makeNew();
    traits->setTrait(4, RefPtr<ondrix::zvplayer::TraitObject>(other.get()));
    gParses = 0;
    dummyTryNotifyAlgoSei(abr.handle(), &input.stream, input.packet, 1700);
    EXPECT_TRUE(gHostSei.empty());
    // With no receiver that can take the payload, the packet is not even parsed.
    EXPECT_EQ(gParses.load(), 0);
    traits->setTrait(4, RefPtr<ondrix::zvplayer::TraitObject>(sink.get()));

    // Held back by key 42510: nothing handed on, everything given back.
    abr.cfg->setIntValue(42510, 1);
    sink->got.clear();
    dummyTryNotifyAlgoSei(abr.handle(), &input.stream, input.packet, 1700);
    EXPECT_TRUE(sink->got.empty());
    // The packet is parsed this time, unlike in the case without a receiver, so its three pooled
    // buffers raise the total from 6 to 9.
    EXPECT_EQ(pool->returned.load(), 9);

    // Not video: nothing at all.
    gParses = 0;
    input.codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    dummyTryNotifyAlgoSei(abr.handle(), &input.stream, input.packet, 1900);
    EXPECT_EQ(gParses.load(), 0);
    dummyTryNotifyAlgoSei(abr.handle(), &input.stream, nullptr, 1900);
    EXPECT_EQ(gParses.load(), 0);

    traits->setTrait(4, RefPtr<ondrix::zvplayer::TraitObject>());
    // The parser is set for the whole process, so the fake has to be taken out before its pool
    // goes away.
    setAbrSeiParser(nullptr);
    gPool = nullptr;
}

// The real parser, installed by the player's factory: "ALGO" payloads reach
// the receiver without their emulation-prevention bytes and with their
// terminating zero; the others are parsed and given back unseen.
TEST(AbrTablesSei, RealParserFromTheFactory) {
    Abr abr;
    SeiInput input;
    input.codecpar->codec_id = AV_CODEC_ID_H264;
    RefPtr<SeiSink> sink = RefPtr<SeiSink>::makeNew();
    com::xq::yqbkit::RefDyn<ondrix::zvplayer::TraitContainer> traits;
    ASSERT_EQ(abr.player->getRefDyn(181, traits), 0);
    traits->setTrait(4, RefPtr<ondrix::zvplayer::TraitObject>(sink.get()));

    // Two SEI units (user data: "ALGO" with an escaped 00 00 01, then
    // "USER") and a slice.
    const std::vector<uint8_t> algo{0x06, 0x05, 0x08, 'A', 'L', 'G', 'O', 0x00, 0x00, 0x03, 0x01, 0x7F, 0x80};
    const std::vector<uint8_t> user{0x06, 0x05, 0x04, 'U', 'S', 'E', 'R', 0x80};
    const std::vector<uint8_t> slice{0x65, 0x88, 0x84, 0x00};
    // Runs the same units in both framings: each unit follows either a four-byte length, highest
    // byte first, or the start code 0, 0, 0, 1. The 13 bytes of the first unit get the length 0,
    // 0, 0, 13.
    for (bool annexB : {false, true}) {
        std::vector<uint8_t> bytes;
        for (const auto* unit : {&algo, &user, &slice}) {
            const uint32_t n = static_cast<uint32_t>(unit->size());
            const std::vector<uint8_t> head = annexB ? std::vector<uint8_t>{0, 0, 0, 1}
                                                     : std::vector<uint8_t>{static_cast<uint8_t>(n >> 24),
                                                                            static_cast<uint8_t>(n >> 16),
                                                                            static_cast<uint8_t>(n >> 8),
                                                                            static_cast<uint8_t>(n)};
            bytes.insert(bytes.end(), head.begin(), head.end());
            bytes.insert(bytes.end(), unit->begin(), unit->end());
        }
        // Tells the parser which framing to expect, so it must match the bytes built above.
        abr.player->putInt(905, annexB ? 1 : 0);
        // Frees the previous payload first, since `av_new_packet` sets up the packet anew without
        // releasing what it held.
        av_packet_unref(input.packet);
        ASSERT_EQ(av_new_packet(input.packet, static_cast<int>(bytes.size())), 0);
        std::memcpy(input.packet->data, bytes.data(), bytes.size());
        sink->got.clear();
        dummyTryNotifyAlgoSei(abr.handle(), &input.stream, input.packet, 1500);
        // The explicit length of 9 is needed because the payload contains zeros: four letters, the
        // four bytes 00 00 01 7F and the terminating zero. Built from the literal alone, the
        // string would end after "ALGO".
        EXPECT_EQ(sink->got, (std::vector<std::string>{std::string("ALGO\x00\x00\x01\x7F\x00", 9)})) << annexB;
    }
    traits->setTrait(4, RefPtr<ondrix::zvplayer::TraitObject>());
}

// ---- closed players ----

// Calls every entry; answers the sum of the bitrate results.
int callEverything(uint64_t handle, SeiInput& input, FakeStrategy& strategy) {
    (void)strategy;
    // For an unreachable player the sum is -5: five calls that return a bitrate give -1 each and
    // the rest adds 0. A callback that does reach a player disturbs the sum or leaves traces in
    // its keys.
    int sum = 0;
    Json::Value in;
    in["bitrate"] = 1000;
    Json::Value out(Json::objectValue);
    probeBitrateByJsonParams(handle, in, out);
    // A large amount, so that an unexpected member cannot be cancelled out by the small negative
    // answers.
    sum += out.isMember("bitrate") ? 1000000 : 0;
    sum += probeBitrate(handle, 1000);
    bitratePredicted(handle, 1000);
    sum += liveProbeBitrate(handle, nullptr, nullptr, 1000, nullptr, nullptr);
    sum += liveProbeStartupBitrate(handle, 1000);
    sum += liveDetectNetworks(handle, 1000, 0);
    int ladder[] = {500, 1000};
    liveUpdateInfo(handle, ladder, 2, 2000);
    liveAbrResult_t r{-3, -3};
    liveGetPredictedBitrate(handle, nullptr, nullptr, 1000, 0, 0, &r);
    // Both members start at -3, so adding 3 to each gives 0 as long as the callback leaves the
    // structure untouched. The same trick serves `value` below.
    sum += r.bitrate + 3 + r.flag + 3;
    liveSwitchDidPerformCallback(handle, nullptr);
    int value = -3;
    char* params = nullptr;
    sum += dummyProbeBitrate(handle, nullptr, nullptr, 1000, &value, &params);
    sum += value + 3;
    sum += params != nullptr ? 1000000 : 0;
    // Freeing null does nothing, so this is correct whether or not a text was handed out.
    av_free(params);
    dummyTryNotifyAlgoSei(handle, &input.stream, input.packet, 2000);
    updateAbrInfo(handle, makeAbrInfo(1000, 2000), 1.0f);
    liveUpdateAbrInfo(handle, makeAbrInfo(1000, 2000), 1.0f);
    return sum;
}

TEST(AbrTablesClosed, ClosedOrClosingPlayersAreNotTouched) {
    SeiInput input;
    FakeStrategy strategy;
    strategy.answer["bitrate"] = 2000;
    // First a player whose state is closed, then one that is merely closing. Both must be refused,
    // and the wrapper still leads to the player in either case.
    for (int variant = 0; variant < 2; ++variant) {
        Abr abr;
        abr.set(327, 1);
        abr.set(913, 1500);
        abr.player->putPtr(507, &strategy);
        abr.player->putText(30036, "x");
        if (variant == 0) {
            abr.player->setState(AVState::kClosed);
        } else {
            EXPECT_EQ(abr.player->close_l(false), 0); // sets the closing flag
        }
        EXPECT_EQ(callEverything(abr.handle(), input, strategy), -5) << variant;
        EXPECT_TRUE(strategy.inputs.empty());
        EXPECT_EQ(abr.i(330), 0);
        // The waiting request must not be used up by a call that was refused.
        EXPECT_EQ(abr.i(913), 1500);
        EXPECT_FALSE(abr.player->has64(990));
    }
    EXPECT_EQ(callEverything(0, input, strategy), -5);
    // A valid record without a wrapper, as opposed to the handle of 0 above, which names no record
    // at all.
    ClientRecord empty{};
    EXPECT_EQ(callEverything(reinterpret_cast<uint64_t>(&empty), input, strategy), -5);
}

TEST(AbrTablesClosed, ReleasedPlayerIsNotTouched) {
    SeiInput input;
    FakeStrategy strategy;
    Abr abr;
    // The record behind `handle` belongs to the player's option store and would be gone after the
    // release.
    const uint64_t handle = abr.clientHandle();
    abr.set(327, 1);
    // The answer alone proves little, since -1 also stands for a missing strategy. The counter on
    // the next line shows that the player was reached.
    EXPECT_EQ(probeBitrate(handle, 1000), -1);
    EXPECT_EQ(abr.i(330), 1); // reachable while open
    abr.release();
    EXPECT_EQ(callEverything(handle, input, strategy), -5);
}

TEST(AbrTablesConcurrency, CallbacksWhilePlayerGoes) {
    SeiInput input;
    FakeStrategy strategy; // not installed: shared across threads otherwise
    Abr abr;
    com::xq::yqbkit::Mutex abrMutex;
    abr.player->putPtr(682, &abrMutex);
    abr.set(25059, 1);
    abr.set(327, 1);
    abr.set(25061, 1);
    // The threads go on using the handle after the player is gone, so it must name the record held
    // by the fixture.
    const uint64_t handle = abr.clientHandle();
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            // A packet and strategy for each thread, as neither is guarded against use from
            // several threads.
            SeiInput own;
            FakeStrategy unused;
            while (!stop.load()) {
                callEverything(handle, own, unused);
                rounds.fetch_add(1);
            }
        });
    }
    // Waits for real traffic, so that the release below happens amid running callbacks.
    EXPECT_TRUE(waitUntil([&] { return rounds.load() > 20; }));
    EXPECT_GE(abr.i(330), 1);
    // Running callbacks may hold references for a short while; `release` waits for them before it
    // drops the last one.
    abr.release(); // the threads keep calling
    const int at = rounds.load();
    // Over 20 more rounds prove that the calls still return once the player is gone, and are
    // neither stuck nor waiting for it.
    EXPECT_TRUE(waitUntil([&] { return rounds.load() > at + 20; }));
    stop.store(true);
    for (auto& th : threads) th.join();
    EXPECT_EQ(callEverything(handle, input, strategy), -5);
}

// Two players decide at the same time on the shared switcher, each with its
// own ABR mutex (enhanced check on), while their ladders are renewed.
TEST(AbrTablesConcurrency, TwoPlayersShareTheSwitcher) {
    Abr a;
    Abr b;
    Abr* players[2] = {&a, &b};
    com::xq::yqbkit::Mutex mutexes[2];
    for (int i = 0; i < 2; ++i) {
        players[i]->player->putPtr(682, &mutexes[i]);
        players[i]->set(25059, 1);
        // Gives the two players different algorithms: key 25061 is 1 for the first and 4 for the
        // second.
        players[i]->set(25061, 1 + 3 * i);
        players[i]->player->put64(526, 10000);
        // The buffers differ as well: 10000 - 8000 leaves 2000 for the first player and 10000 -
        // 6000 leaves 4000 for the second.
        players[i]->player->put64(437, 8000 - 2000 * i);
        players[i]->player->put64(438, 8000 - 2000 * i);
    }
    std::vector<int> ladders[2] = {{500, 1000, 2000}, {300, 900, 2700, 5400}};
    // Both ladders count as valid for either player. The switcher is shared, so a decision may be
    // taken from the ladder that the other one has just set.
    std::set<int> allowed{-1, 0};
    for (const auto& l : ladders) allowed.insert(l.begin(), l.end());
    constexpr int kRounds = 300;
    std::atomic<int> bad{0};
    auto run = [&](int id) {
        Abr& abr = *players[id];
        std::vector<int> ladder = ladders[id];
        for (int i = 0; i < kRounds; ++i) {
            // Renews the ladder in rounds 0, 50, 100 and so on, six times in 300 rounds, so that
            // updates fall between the other player's decisions.
            if (i % 50 == 0) liveUpdateInfo(abr.handle(), ladder.data(), static_cast<int>(ladder.size()), 2000);
            const int current = ladder[static_cast<size_t>(i) % ladder.size()];
            // Odd rounds ask as a switch probe and even rounds as a plain detection, so both ways
            // into the switcher run side by side.
            const int r = (i % 2) != 0 ? liveProbeBitrate(abr.handle(), nullptr, nullptr, current, nullptr, nullptr)
                                       : liveDetectNetworks(abr.handle(), current, i % 3 == 0 ? 1 : 0);
            if (allowed.count(r) == 0) bad.fetch_add(1);
            liveAbrResult_t res{-5, -5};
            liveGetPredictedBitrate(abr.handle(), nullptr, nullptr, current, 0, i, &res);
            // A prediction may also be the current bitrate, the answer given when there is no
            // decision to report.
            if (allowed.count(res.bitrate) == 0 && res.bitrate != current) bad.fetch_add(1);
        }
    };
    std::thread t0(run, 0);
    std::thread t1(run, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(bad.load(), 0);
    // Each player's statistics count its own decisions only.
    EXPECT_EQ(a.i(330), kRounds);
    // One sample a round makes 300 for each player. The prediction calls add none, and a sample
    // booked on the wrong player would upset both counts.
    EXPECT_EQ(b.i(330), kRounds);
}

} // namespace
