/*
 * Tests that drive a DADuvudaClient from both ends: calls on the client must turn into player
 * keys, calls and states, and player notifications must come back as listener codes. A maker
 * function passed to the client's constructor builds the player and leaves the pointers in
 * globals, which ClientRig copies at once into its own members. A test then sends notifications
 * through ClientOpaque, or calls the client, and compares the player's log, its stored values or
 * the RecordingListener's two logs. Seeks run on the player's looper thread, so a test has to call
 * sync() before it reads their effect.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PlaybackFakes.h"
#include "core/utils/AVLogger.h"
#include "core/zvm/ZVGlobalConfig.h"
#include "player/AVAbrTables.h"
#include "player/DADuvudaClient.h"
#include "player/ShellWrapper.h"
#include "player/video/ShellWindow.h"

namespace {

using namespace zvtest;
using com::xq::zvm::APPWRAPPER;
using com::xq::zvm::RefStr;
using com::xq::zvm::ZVGlobalConfig;
using com::xq::zvm::player::DADuvuda;
using com::xq::zvm::player::ShellWrapper;
using ondrix::player::ClientOpaque;
using ondrix::player::DADuvudaClient;
using ondrix::player::DADuvudaListener;

// The client's player: a playback player that can record the option keys
// it is given and answer every key with a value made from the key.
class ClientPlayer : public PlaybackPlayer {
public:
    using PlaybackPlayer::PlaybackPlayer;

    // Off by default, so that option writes don't mix with entries such as "prepare" and "start"
    // in the log that other tests compare as a whole.
    std::atomic<bool> recordSets{false};
    // While set, the value returned shows which key was asked, so a test can check an id map
    // without storing a value under each key.
    std::atomic<bool> echoKeys{false};

    // The value still goes to the base class after it is logged, so a recorded write takes effect
    // as usual.
    int setIntValue(int key, int value) override {
        if (recordSets.load()) log.add(fmt("set %d=%d", key, value));
        return PlaybackPlayer::setIntValue(key, value);
    }
    // The 32-bit answers start at 100000 and the 64-bit ones at 1000000, so the result shows the
    // getter as well as the key: key 316 gives 100316 here, and key 163 gives 1000163 from
    // getInt64Value.
    int getIntValue(int key, int defaultValue) const override {
        return echoKeys.load() ? 100000 + key : PlaybackPlayer::getIntValue(key, defaultValue);
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        return echoKeys.load() ? 1000000ULL + static_cast<unsigned long long>(key)
                               : PlaybackPlayer::getInt64Value(key, defaultValue);
    }
};

// What the makers below made last (the tests run one at a time).
ClientPlayer* gMade = nullptr;
// A plain pointer that owns nothing. It must be copied into a RefPtr while the client still
// exists, as ClientRig does.
com::xq::zvm::AVOsWrapper* gWrapper = nullptr;
void* gApp = nullptr;

// Runs inside the client's constructor, so the globals are filled by the time the new expression
// for the client returns. The new player's first reference goes to the caller; a test that wants
// to look at the player after the client is gone must take a reference of its own.
DADuvuda* makeClientPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper, com::xq::zvm::AVConfig* config) {
    gWrapper = wrapper;
    gApp = app;
    gMade = new ClientPlayer(app, RefPtr<com::xq::zvm::AVOsWrapper>(wrapper), RefPtr<com::xq::zvm::AVConfig>(config));
    return gMade;
}

// Stands for a player that could not be made. gMade is cleared so that a rig doesn't pick up the
// player of an earlier test, while the wrapper is still recorded because notifications can arrive
// without a player.
DADuvuda* makeNoPlayer(void*, com::xq::zvm::AVOsWrapper* wrapper, com::xq::zvm::AVConfig*) {
    gWrapper = wrapper;
    gMade = nullptr;
    return nullptr;
}

// Turns each callback into one line of text, for example "info 9 1 22 text", so that tests can
// compare whole sequences. A null text is written as "null".
class RecordingListener : public DADuvudaListener {
public:
    void onInfo(int code, int value1, int value2, const char* info) override {
        infos.add(fmt("info %d %d %d ", code, value1, value2) + (info != nullptr ? info : "null"));
    }
    void onLog(int kind, int value, const char* text) override {
        logs.add(fmt("log %d %d ", kind, value) + (text != nullptr ? text : "null"));
    }
    CallLog infos;
    CallLog logs;
};

// A client over a ClientPlayer. The destructor destroys the client and waits
// until the player's looper has let the player go.
struct ClientRig {
    // The initializers rely on the member order below: client comes first because its construction
    // runs the maker, and only then do gMade and gWrapper hold this rig's objects.
    explicit ClientRig(DADuvudaClient::PlayerMaker maker = &makeClientPlayer)
        : client(new DADuvudaClient(maker)), player(gMade), wrapper(gWrapper) {
        client->setListener(&listener);
        if (player != nullptr) player->incRef(); // kept to see the loop end
    }
    // With the client gone, the rig's reference should be the last one, hence the count of 1. The
    // looper gives up its hold on its own thread, so the count has to be waited for and can't be
    // checked at once.
    ~ClientRig() {
        client.reset();
        if (player != nullptr) {
            EXPECT_TRUE(waitUntil([&] { return player->refCount() == 1; }));
            player->decRef();
        }
    }
    // A player notification as the wrapper delivers it.
    void notify(int code, int value1 = 11, int value2 = 22, const char* info = "text") {
        // Runs on the calling thread, so the listener's log and the client's state can be checked
        // as soon as this returns.
        ClientOpaque::onNotifier(wrapper, code, value1, value2, info);
    }
    // Posts a marker behind the work already queued on the looper and waits until the marker count
    // rises, at which point the earlier operations have run. It needs a player, so it can't be
    // used with makeNoPlayer.
    void sync() {
        // Read before posting; if it were read afterwards, the looper might already have counted
        // the marker and the wait would never see a rise.
        const int before = player->markers.load();
        com::xq::zvm::AVMessage msg(com::xq::zvm::kMsgIsLoopBack, 800, 800, PlaybackPlayer::kOpMarker, 0);
        player->playerHandler()->postMessage(msg, 0);
        msg.release();
        waitUntil([&] { return player->markers.load() > before; });
    }

    // Declared before the client so that it is destroyed after it: the client keeps only the
    // listener's address.
    RecordingListener listener;
    std::unique_ptr<DADuvudaClient> client;
    ClientPlayer* player;
    RefPtr<com::xq::zvm::AVOsWrapper> wrapper;
};

// ---- construction ----

TEST(DADuvudaClientTest, ConstructionWiresTheWrapperAndSetsThreeOptions) {
    ClientRig rig;
    ASSERT_NE(rig.player, nullptr);
    EXPECT_EQ(rig.wrapper->clientContext(), static_cast<void*>(rig.client.get()));
    EXPECT_EQ(rig.player->osWrapper().get(), rig.wrapper.get());
    auto* app = static_cast<APPWRAPPER*>(gApp);
    EXPECT_EQ(rig.player->panel()->container().logContext(), gApp);
    EXPECT_EQ(app->wrapper, rig.wrapper.get());
    EXPECT_EQ(app->reserved, nullptr);
    // The default of -1 differs from the expected values, so an option that was never set would
    // fail the check.
    EXPECT_EQ(rig.player->getIntValue_l(25265, -1), 1);
    EXPECT_EQ(rig.player->getIntValue_l(42001, -1), 3);
    EXPECT_EQ(rig.player->getIntValue(555, -1), 1);
    EXPECT_EQ(rig.client->state(), DADuvudaClient::kIdle);
}

// The default constructor builds a player of its own that answers calls.
TEST(DADuvudaClientTest, DefaultClientHasAPlayer) {
    DADuvudaClient client;
    client.setLoop(true);
    EXPECT_TRUE(client.isLoop());
    EXPECT_TRUE(client.setIntValue(4, 1));
    EXPECT_EQ(client.getCurrentPosition(), 0);
}

// ---- notifications ----

TEST(DADuvudaClientTest, NotificationCodesToListenerCodesAndStates) {
    // The player code -> (listener code, state set; -1 none).
    const std::map<int, std::pair<int, int>> table = {
        {0, {0, 4}},    {2, {1, -1}},   {3, {2, -1}},   {4, {3, -1}},   {5, {4, -1}},   {6, {20, -1}},
        {7, {5, 2}},    {9, {6, -1}},   {11, {11, 3}},  {12, {8, -1}},  {13, {9, 1}},   {24, {15, -1}},
        {28, {12, -1}}, {29, {13, -1}}, {34, {19, -1}}, {38, {14, -1}}, {51, {24, -1}}, {52, {25, -1}},
        {57, {26, -1}}, {58, {27, -1}}, {64, {21, -1}}, {65, {-1, 3}},  {72, {18, -1}}, {74, {16, -1}},
        {75, {7, -1}},  {76, {10, -1}}, {77, {17, -1}}, {79, {22, -1}}, {80, {23, -1}},
    };
    ClientRig rig;
    // Codes outside the table are tried too, including ones far out of range: they must reach
    // neither the listener nor the state.
    std::vector<int> codes = {-1, 255, 1000};
    for (int c = 0; c <= 90; ++c) codes.push_back(c);
    for (int code : codes) {
        // Starting from kPlaying shows whether a code leaves the state alone. Code 2 gives "info 1
        // 11 22 text" and the state stays 2; code 65 gives no line at all but moves the state to
        // 3.
        rig.notify(7); // state 2 before each code
        // The notification just sent has itself logged "info 5 11 22 text", which must not count
        // for the code under test.
        rig.listener.infos.clear();
        rig.notify(code, 11, 22, "text");
        auto it = table.find(code);
        std::vector<std::string> expected;
        int state = DADuvudaClient::kPlaying;
        if (it != table.end()) {
            if (it->second.first >= 0) expected.push_back(fmt("info %d 11 22 text", it->second.first));
            if (it->second.second >= 0) state = it->second.second;
        }
        EXPECT_EQ(rig.listener.infos.calls(), expected) << code;
        EXPECT_EQ(rig.client->state(), state) << code;
    }
}

// Code 13 normally moves the client to kStopped. If the player loops, the state stays kPlaying,
// though the listener is still told with code 9. Without a player there is no loop flag to ask,
// and the client stops.
TEST(DADuvudaClientTest, PlaybackEndKeepsTheStateOfALoopingPlayer) {
    {
        ClientRig rig;
        rig.client->setLoop(true);
        rig.notify(7);
        rig.notify(13, 1);
        EXPECT_EQ(rig.client->state(), DADuvudaClient::kPlaying);
        EXPECT_EQ(rig.listener.infos.count("info 9 1 22 text"), 1u);
    }
    {
        ClientRig rig(&makeNoPlayer);
        rig.notify(13, 0);
        EXPECT_EQ(rig.client->state(), DADuvudaClient::kStopped);
    }
}

// Both ways in, the direct call on ClientOpaque and the wrapper's reportLog, end in the listener's
// onLog with kind, value and text unchanged.
TEST(DADuvudaClientTest, LogReportsReachTheListener) {
    ClientRig rig;
    RefPtr<com::xq::zvm::AVOsWrapper> wrapper = rig.wrapper;
    ClientOpaque::onLoggerInfo(wrapper, 0, -499988, "no url");
    rig.wrapper->reportLog(1, 5, "report");
    EXPECT_EQ(rig.listener.logs.calls(), (std::vector<std::string>{"log 0 -499988 no url", "log 1 5 report"}));
    // Without a listener, reports are dropped: the log stays at two lines, and code 2, which would
    // otherwise give an info line, leaves none.
    rig.client->setListener(nullptr);
    rig.notify(2);
    ClientOpaque::onLoggerInfo(wrapper, 0, 1, "nobody");
    EXPECT_EQ(rig.listener.logs.calls().size(), 2u);
    EXPECT_TRUE(rig.listener.infos.calls().empty());
}

// ---- id maps ----

TEST(DADuvudaClientTest, OptionIdsMapToPlayerKeys) {
    ClientRig rig;
    ClientPlayer* p = rig.player;
    const std::map<int, int> keys = {
        {1, 444},    {2, 25237},  {3, 25002}, {4, 25298}, {5, 981},   {6, 25139}, {7, 558},
        {8, 972},    {9, 25164},  {12, 231},  {13, 25326}, {14, 324}, {15, 325},  {16, 25001},
        {17, 25300}, {18, 88},    {19, 377},  {20, 410},  {21, 61},   {22, 554},  {24, 25003},
        {25, 25004}, {26, 25155}, {27, 598},  {28, 25202}, {29, 327},
    };
    // Id 18 writes the process-wide rate count (key 88): restored below.
    const int rateCount = p->getIntValue(88, 0);
    // Switched on only now, so that the options set by the client's constructor are not recorded.
    p->recordSets.store(true);
    // The range runs past both ends of the map. An id with no integer option, such as -1, 10, 23
    // or 30, still returns true but writes nothing to the player.
    for (int id = -1; id <= 30; ++id) {
        p->log.clear();
        EXPECT_TRUE(rig.client->setIntValue(id, 300)) << id;
        auto it = keys.find(id);
        std::vector<std::string> expected;
        if (it != keys.end()) expected.push_back(fmt("set %d=300", it->second));
        // Id 0 doesn't pass its value on: 300 is not a known audio kind, so key 214 gets the
        // fallback 309.
        if (id == 0) expected.push_back("set 214=309");
        // This value is found in the player, yet the expected log stays empty: it doesn't pass
        // through the recorded setIntValue.
        if (id == 11) {
            EXPECT_EQ(p->getIntValue_l(40099, -1), 300); // a configuration key
        }
        EXPECT_EQ(p->log.calls(), expected) << id;
    }
    // The audio kind goes through the device map.
    const std::pair<int, int> devices[] = {{2, 306}, {1, 310}, {7, 309}, {0, 309}};
    // Kinds 2 and 1 have devices of their own; 7 and 0 show that the rest fall back to 309.
    for (const auto& d : devices) {
        p->log.clear();
        rig.client->setIntValue(0, d.first);
        EXPECT_EQ(p->log.calls(), std::vector<std::string>{fmt("set 214=%d", d.second)}) << d.first;
    }
    p->recordSets.store(false);
    p->setIntValue(88, rateCount);
}

// The host's bitrate strategy lands in the player's strategy slot (key 507),
// and null empties it.
TEST(DADuvudaClientTest, AbrStrategyReachesThePlayersSlot) {
    // Declared ahead of the rig so that it outlives the player, whose slot holds just the address.
    struct Strategy : com::xq::zvm::player::AbrStrategy {
        void probeBitrateByJsonParams(const Json::Value&, Json::Value& out) override { out["bitrate"] = 1; }
    } strategy;
    ClientRig rig;
    EXPECT_TRUE(rig.client->setAbrStrategy(&strategy));
    EXPECT_EQ(rig.player->getPtrValue_l(507), reinterpret_cast<long>(&strategy));
    EXPECT_TRUE(rig.client->setAbrStrategy(nullptr));
    EXPECT_EQ(rig.player->getPtrValue_l(507), 0);
}

// With echoKeys on, each answer spells out the key that was asked: id 12 must give 100316 from the
// 32-bit getter and id 0 must give 1000163 from the 64-bit one. An id without a key returns the
// caller's default, here -7.
TEST(DADuvudaClientTest, QueryIdsMapToPlayerKeys) {
    ClientRig rig;
    ClientPlayer* p = rig.player;
    const std::map<int, int> keys64 = {
        {0, 163},  {1, 166},  {2, 167},  {3, 164},  {4, 254},  {6, 44},   {7, 47},   {8, 483},  {9, 485},
        {20, 432}, {21, 434}, {22, 433}, {23, 435}, {24, 470}, {25, 474}, {26, 471}, {27, 475}, {28, 477},
        {29, 479}, {30, 479}, {31, 480}, {32, 480}, {33, 469}, {34, 478}, {35, 476},
    };
    const std::map<int, int> keys32 = {{12, 316}, {15, 264}, {16, 65800}, {17, 441},
                                       {18, 442}, {19, 243}, {22, 554}};
    p->echoKeys.store(true);
    for (int id = -1; id <= 40; ++id) {
        auto it = keys64.find(id);
        const int64_t expected64 = it != keys64.end() ? 1000000 + it->second : -7;
        EXPECT_EQ(rig.client->getInt64Value(id, -7), expected64) << id;
        // The 32-bit getter answers id 5 with the duration instead of an echoed key, so it is
        // checked separately below. The 64-bit getter has no key for id 5 and returns the default.
        if (id == 5) continue; // the duration
        auto jt = keys32.find(id);
        EXPECT_EQ(rig.client->getInt32Value(id, -7), jt != keys32.end() ? 100000 + jt->second : -7) << id;
    }
    EXPECT_EQ(rig.client->getFloatValue(0, 2.5f), 2.5f);
    p->echoKeys.store(false);

    // The result is 0 and not the default of -7: the id is known, there is just no duration yet.
    EXPECT_EQ(rig.client->getInt32Value(5, -7), 0); // no reader stage
    p->attachFormater();
    p->setDuration(42000);
    EXPECT_EQ(rig.client->getInt32Value(5, -7), 42000);
    EXPECT_EQ(rig.client->getDuration(), 42000);
}

// Values outside the tables, negative ones included, fall back to 309 for audio and 6 for render.
TEST(DADuvudaClientTest, DeviceTables) {
    const std::pair<int, int> audio[] = {{2, 306}, {1, 310}, {0, 309}, {3, 309}, {-1, 309}};
    for (const auto& a : audio) EXPECT_EQ(ClientOpaque::getAudioDevice(a.first), a.second) << a.first;
    const std::pair<int, int> render[] = {{1, 7}, {2, 8}, {3, 9}, {4, 100}, {5, 10}, {0, 6}, {6, 6}, {-3, 6}};
    for (const auto& r : render) EXPECT_EQ(ClientOpaque::getRenderDevice(r.first), r.second) << r.first;
}

// ---- texts ----

// The reader stage's codec name, a counted text.
class CodecNameSource : public com::xq::zvm::AVSource {
public:
    // Keeps the pointer without copying the text, so the name must outlive this object; the test
    // passes a literal.
    explicit CodecNameSource(const char* name) : AVSource(402, 0, 800, nullptr), mName(name) {}
    // Answers just key 1086, compared after valueKey has been applied, and leaves other keys to
    // the base class. The returned 0 means that out has been filled.
    int getStrong(int key, Strong<com::xq::zvm::BaseRef>& out) const override {
        if (com::xq::zvm::valueKey(key) != 1086) return AVSource::getStrong(key, out);
        out.reset(Strong<RefStr>(new RefStr(mName)));
        return 0;
    }

private:
    const char* mName;
};

// The client returns a holder that exists even when there is no text; only the pointer inside it
// is null. Callers can therefore use the holder without a check but must test get().
TEST(DADuvudaClientTest, StringValuesAreCopiedAndNeverNull) {
    ClientRig rig;
    ClientPlayer* p = rig.player;
    for (int id : {-1, 10, 11, 12, 13, 14, 15}) {
        auto text = rig.client->getStringValue(id);
        ASSERT_NE(text, nullptr) << id;
        EXPECT_EQ(text->get(), nullptr) << id;
    }
    p->panel()->container().text953 = "vce=2;vcse=1;";
    p->attachFormaterModule(new CodecNameSource("h264"));
    EXPECT_STREQ(rig.client->getStringValue(13)->get(), "vce=2;vcse=1;");
    EXPECT_STREQ(rig.client->getStringValue(10)->get(), "h264");
    // Id 11 has no text even now that ids 10 and 13 have theirs.
    EXPECT_EQ(rig.client->getStringValue(11)->get(), nullptr);
}

// Id 23 is stored under key 30003 and id 10 under key 30013. As with integer options, an unknown
// id such as 5 returns true and has no effect.
TEST(DADuvudaClientTest, StringOptionsReachTheOptionStoreTexts) {
    ClientRig rig;
    ClientPlayer* p = rig.player;
    EXPECT_TRUE(rig.client->setStringValue(23, "X-Test: 1\r\n"));
    EXPECT_TRUE(rig.client->setStringValue(10, "check"));
    EXPECT_TRUE(rig.client->setStringValue(5, "ignored"));
    EXPECT_STREQ(p->panel()->getString(30003).c_str(), "X-Test: 1\r\n");
    EXPECT_STREQ(p->panel()->getString(30013).c_str(), "check");
    // Null clears the text stored before, so "check" must be gone.
    EXPECT_TRUE(rig.client->setStringValue(10, nullptr));
    EXPECT_TRUE(p->panel()->getString(30013).empty());
}

// ---- calls without a player ----

TEST(DADuvudaClientTest, WithoutAPlayerEveryCallIsNeutral) {
    // None of these calls may touch the missing player. Setters that report success return false,
    // getters with a default give it back (7, 9 and 1.5), and the others return zero or false.
    ClientRig rig(&makeNoPlayer);
    DADuvudaClient& c = *rig.client;
    c.setDataSource("file:///media.mp4");
    c.setVideoWindow(nullptr, 16, 16, 5, nullptr, nullptr);
    c.setVolume(0.5f);
    c.setMute(true);
    c.setLoop(true);
    c.setSpeed(2.0f);
    c.setHardwareDecode(true);
    c.setPositionUpdateInternal(100);
    c.seek(1000);
    c.prepare();
    c.play();
    c.pause();
    c.pause(true);
    c.stop();
    c.close();
    c.reset();
    EXPECT_EQ(c.getVolume(), 0.0f);
    EXPECT_FALSE(c.isMute());
    EXPECT_FALSE(c.isLoop());
    EXPECT_FALSE(c.isHardwareDecode());
    EXPECT_EQ(c.getCurrentPosition(), 0);
    EXPECT_EQ(c.getDuration(), 0);
    EXPECT_FALSE(c.setIntValue(4, 1));
    EXPECT_FALSE(c.setStringValue(23, "h"));
    EXPECT_EQ(c.getInt32Value(12, 7), 7);
    EXPECT_EQ(c.getInt64Value(0, 9), 9);
    EXPECT_EQ(c.getFloatValue(0, 1.5f), 1.5f);
    ASSERT_NE(c.getStringValue(13), nullptr);
    EXPECT_EQ(c.getStringValue(13)->get(), nullptr);
    EXPECT_EQ(c.state(), DADuvudaClient::kIdle);
}

// ---- lifecycle calls ----

TEST(DADuvudaClientConcurrency, PlayResumesAPausedPlayerAndStartsOtherwise) {
    ClientRig rig;
    ClientPlayer* p = rig.player;
    // The client asks for a start but doesn't claim to be playing: the state changes only when the
    // player notifies with code 7.
    rig.client->play();
    EXPECT_EQ(p->log.calls(), (std::vector<std::string>{"prepare", "start"}));
    EXPECT_EQ(rig.client->state(), DADuvudaClient::kIdle); // until render start

    p->log.clear();
    // The fake player's own state and the client's state are separate, so both are set to paused
    // before play() is called again.
    p->setState(3);
    rig.notify(11); // paused
    ASSERT_EQ(rig.client->state(), DADuvudaClient::kPaused);
    rig.client->play();
    EXPECT_EQ(p->log.calls(), (std::vector<std::string>{"prepare", "resume"}));
    // Resuming moves the client to kPlaying at once, with no notification in between, unlike a
    // first start.
    EXPECT_EQ(rig.client->state(), DADuvudaClient::kPlaying);

    rig.client->stop();
    EXPECT_EQ(rig.client->state(), DADuvudaClient::kStopped);
    // Moves the state away from kStopped, so that the kIdle after reset() is seen to come from
    // that call. The same is done before close().
    rig.notify(7);
    rig.client->reset();
    EXPECT_EQ(rig.client->state(), DADuvudaClient::kIdle);
    rig.notify(7);
    rig.client->close();
    EXPECT_EQ(rig.client->state(), DADuvudaClient::kIdle);
}

TEST(DADuvudaClientConcurrency, DataSourceVolumeSpeedAndSeekReachThePlayer) {
    ClientRig rig;
    ClientPlayer* p = rig.player;
    // Puts the client in a state other than kIdle, so that the reset caused by an accepted data
    // source can be seen.
    rig.notify(11);
    rig.client->setDataSource(nullptr);
    rig.client->setDataSource("");
    EXPECT_EQ(rig.client->state(), DADuvudaClient::kPaused);
    rig.client->setDataSource("file:///media.mp4");
    EXPECT_EQ(rig.client->state(), DADuvudaClient::kIdle);
    EXPECT_STREQ(p->panel()->container().url(), "file:///media.mp4");

    rig.client->setVolume(0.25f);
    EXPECT_EQ(rig.client->getVolume(), 0.25f);
    EXPECT_EQ(p->panel()->values().f148.load(), 0.25f);

    rig.client->setSpeed(1.5f);
    EXPECT_EQ(p->panel()->values().f262.load(), 1.5f);
    rig.client->setSpeed(9.0f); // refused
    EXPECT_EQ(p->panel()->values().f262.load(), 1.5f);

    rig.client->setMute(true);
    EXPECT_TRUE(rig.client->isMute());
    rig.client->setHardwareDecode(true);
    EXPECT_TRUE(rig.client->isHardwareDecode());

    // The client's player keeps seeks unclamped (key 555 = 1) and accurate.
    p->attachBasePlayer()->position.store(777);
    p->attachFormater();
    p->setDuration(10000);
    p->log.clear();
    rig.client->seek(9900);
    // The seek runs on the looper, so the log may not hold it until the marker has passed.
    rig.sync();
    EXPECT_EQ(p->log.calls(), std::vector<std::string>{"wseek 9900 0 0"});
    // The position comes from the base player, which reports 777, and not from the target of the
    // seek.
    EXPECT_EQ(rig.client->getCurrentPosition(), 777);
}

// The window kind passed to setVideoWindow is translated as in getRenderDevice, so 5 gives 10 and
// the unknown kinds 0 and 9 give 6. The view, user data and callback must arrive in the window's
// sink unchanged.
TEST(DADuvudaClientConcurrency, WindowKindsSelectTheRender) {
    ClientRig rig;
    ClientPlayer* p = rig.player;
    auto callback = [](void*, void*, void*, int, unsigned int, unsigned int, int,
                       ondrix::zvvideoengine::ZVVideoFrameReleaseCallback) {};
    int userData = 0;
    const std::pair<int, int> kinds[] = {{5, 10}, {4, 100}, {1, 7}, {2, 8}, {3, 9}, {0, 6}, {9, 6}};
    int width = 100;
    for (const auto& k : kinds) {
        ++width; // a new window each time
        rig.client->setVideoWindow(&userData, width, 50, k.first, &userData, callback);
        // The player hands out its current window under key 212 as a base reference, so a cast is
        // needed to reach the ShellWindow values.
        com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef> current;
        ASSERT_EQ(p->getRefDyn(212, current), 0);
        auto* window = dynamic_cast<com::xq::zvm::player::ShellWindow*>(current.getBase());
        ASSERT_NE(window, nullptr) << k.first;
        EXPECT_EQ(window->renderType(), k.second) << k.first;
        EXPECT_EQ(window->getViewWidth(false), width);
        EXPECT_EQ(window->sink().userData, &userData);
        EXPECT_EQ(window->sink().view, &userData);
        // The plus sign turns the lambda, which captures nothing, into a plain function pointer
        // that can be compared with the stored one.
        EXPECT_EQ(window->sink().callback, +callback);
    }
}

// ---- statics ----

TEST(DADuvudaClientTest, ShellWrapperValues) {
    // Keys 1017, 1018 and 1054 answer 0 whatever the default is, while another key such as 1019
    // returns the default.
    RefPtr<ShellWrapper> w = RefPtr<ShellWrapper>::makeNew(nullptr, nullptr, nullptr);
    EXPECT_EQ(w->getIntValue(1017, 5), 0);
    EXPECT_EQ(w->getIntValue(1018, 5), 0);
    EXPECT_EQ(w->getIntValue(1054, 5), 0);
    // The key is 66553, which is 1017 with a bit set above the low 16; it must be treated like
    // 1017.
    EXPECT_EQ(w->getIntValue(1017 | (1 << 16), 5), 0);
    EXPECT_EQ(w->getIntValue(1019, 5), 5);
    Strong<RefStr> held(new RefStr("kept"));
    // Success is reported although nothing is written: the text already held must survive the
    // call.
    EXPECT_EQ(w->getStrong(1, held), 0);
    ASSERT_TRUE(held);
    EXPECT_STREQ(held->text(), "kept");
    EXPECT_EQ(w->setStrong(1, held), 0);
    EXPECT_EQ(w->getPtrValue(1), nullptr);
}

// The table has a version number but all eleven function pointers are null, and it is refused just
// as a null table is.
TEST(DADuvudaClientTest, AnIncompleteLoaderTableIsRefused) {
    struct {
        int32_t version;
        void* functions[11];
    } table{9, {}};
    EXPECT_FALSE(DADuvudaClient::registerMdlHandle(&table));
    EXPECT_FALSE(DADuvudaClient::registerMdlHandle(nullptr));
}

TEST(DADuvudaClientTest, GlobalValuesByTheirIds) {
    ZVGlobalConfig* g = ZVGlobalConfig::singleton();
    // The configuration is one object for the whole process, so the old values are kept here and
    // put back at the end for the tests that follow.
    const int old1 = g->getIntValue(1, 0);
    const int old12 = g->getIntValue(12, 0);
    // The client's ids differ from the configuration's keys: id 0 writes key 1 and id 1 writes key
    // 12. The different offsets, 5 and 6, help to show a mix-up.
    DADuvudaClient::setGlobalValue(0, old1 + 5);
    DADuvudaClient::setGlobalValue(1, old12 + 6);
    DADuvudaClient::setGlobalValue(2, 99);
    EXPECT_EQ(g->getIntValue(1, 0), old1 + 5);
    EXPECT_EQ(g->getIntValue(12, 0), old12 + 6);
    g->setIntValue(1, old1);
    g->setIntValue(12, old12);
}

// Does nothing, because the test needs only a callback that is not null.
void logSink(const char*, int) {}

TEST(DADuvudaClientTest, LogCallbackSetsTheLevelOnlyWithACallback) {
    // The logger is shared by the process, so it is reset before the test and again after it.
    com::xq::zvm::utils::detail::resetLogger();
    const int before = av_logger_get_level();
    DADuvudaClient::setLogCallback(nullptr, 0x4000000);
    EXPECT_EQ(av_logger_get_level(), before);
    DADuvudaClient::setLogCallback(&logSink, 0x3000000);
    EXPECT_EQ(av_logger_get_level(), 0x3000000);
    com::xq::zvm::utils::detail::resetLogger();
}

// ---- threads ----

// A listener inside a call on another thread keeps the client alive: the
// destructor waits for it, and afterwards the player's wrapper reaches no
// client.
TEST(DADuvudaClientConcurrency, DestructionWaitsForACallbackInFlight) {
    struct BlockingListener : DADuvudaListener {
        void onInfo(int code, int, int, const char*) override {
            // Counted before the code is looked at, so that a callback arriving after the
            // destruction would be noticed whatever its code.
            calls.fetch_add(1);
            // Player code 2 reaches the listener as code 1, and that is the call that blocks. It
            // may happen only once, since a promise can't be set twice.
            if (code != 1) return;
            entered.set_value();
            release.get_future().wait();
            stateSeen.store(client->state()); // the client is still there
        }
        void onLog(int, int, const char*) override {}
        std::atomic<int> calls{0};
        std::promise<void> entered;
        std::promise<void> release;
        std::atomic<int> stateSeen{-1};
        // Set before the notifier thread starts, so the callback can read it without a lock.
        DADuvudaClient* client = nullptr;
    } listener;

    // Built by hand instead of with a ClientRig because the client must be deleted on a thread of
    // its own while the callback is blocked. The references to the player and the wrapper let both
    // be examined after that.
    auto* client = new DADuvudaClient(&makeClientPlayer);
    ClientPlayer* player = gMade;
    player->incRef();
    RefPtr<com::xq::zvm::AVOsWrapper> wrapper(gWrapper);
    listener.client = client;
    client->setListener(&listener);

    std::thread notifier([&] { ClientOpaque::onNotifier(wrapper, 2, 0, 0, nullptr); });
    // The delete must not start before the callback is inside the listener, or there would be
    // nothing to wait for.
    listener.entered.get_future().wait();

    std::atomic<bool> deleted{false};
    // The kernel's thread id, which threadState needs; 0 means that the thread has not stored it
    // yet.
    std::atomic<int64_t> tid{0};
    std::thread destroyer([&] {
        tid.store(static_cast<int64_t>(syscall(SYS_gettid)));
        delete client;
        deleted.store(true);
    });
    // The release has run (the loop ended); the destructor now waits.
    ASSERT_TRUE(waitUntil([&] { return !player->looper()->isOpen(); }));
    // 'S' is the Linux state of a sleeping thread. The wait also ends if the delete has finished,
    // so that a destructor that doesn't wait is caught by the next check and not by a timeout.
    ASSERT_TRUE(waitUntil([&] { return deleted.load() || (tid.load() != 0 && threadState(tid.load()) == 'S'); }));
    EXPECT_FALSE(deleted.load());
    listener.release.set_value();
    notifier.join();
    destroyer.join();
    EXPECT_TRUE(deleted.load());
    // Code 2 sets no state, so the client is still idle when the callback reads it.
    EXPECT_EQ(listener.stateSeen.load(), DADuvudaClient::kIdle);

    // The wrapper outlives the client here. Its notifications must now be dropped, which leaves
    // the count at 1.
    ClientOpaque::onNotifier(wrapper, 2, 0, 0, nullptr);
    ClientOpaque::onLoggerInfo(wrapper, 0, 0, "after");
    EXPECT_EQ(listener.calls.load(), 1);

    EXPECT_TRUE(waitUntil([&] { return player->refCount() == 1; }));
    player->decRef();
}

// Two host threads drive one client while the looper runs its operations.
TEST(DADuvudaClientConcurrency, TwoHostThreadsDriveOneClient) {
    ClientRig rig;
    ClientPlayer* p = rig.player;
    p->attachBasePlayer()->position.store(500);
    p->attachFormater();
    p->attachAudioOutlet();
    p->attachVideoOutlet();
    p->setDuration(60000);
    p->setState(3);
    DADuvudaClient& c = *rig.client;
    constexpr int kRounds = 200;

    // The values stay within what the player accepts: seeks up to 19900 of 60000, volumes from 0
    // to 0.9 and speeds from 1.0 to 1.75.
    std::thread first([&] {
        for (int i = 0; i < kRounds; ++i) {
            c.seek(i * 100);
            c.setVolume(static_cast<float>(i % 10) / 10.0f);
            c.setSpeed(1.0f + static_cast<float>(i % 4) / 4.0f);
            EXPECT_GE(c.getCurrentPosition(), 0);
            c.setMute(i % 2 == 0);
            c.pause(true);
        }
    });
    std::thread second([&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(c.getDuration(), 60000);
            c.isMute();
            c.getVolume();
            c.getInt64Value(0, 0);
            EXPECT_NE(c.getStringValue(13), nullptr);
            c.setLoop(i % 3 == 0);
            c.isLoop();
            // Codes 7 and 11 each give one listener line, so 200 rounds must leave exactly 200
            // lines, whatever the other thread does.
            ClientOpaque::onNotifier(rig.wrapper, i % 2 == 0 ? 7 : 11, 0, 0, nullptr);
        }
    });
    first.join();
    second.join();
    // Seeks may still be queued when the threads have ended; the marker lets them finish before
    // the results are read.
    rig.sync();
    EXPECT_EQ(rig.listener.infos.calls().size(), static_cast<size_t>(kRounds));
    const int state = c.state();
    EXPECT_TRUE(state == DADuvudaClient::kPlaying || state == DADuvudaClient::kPaused);
    p->setState(0);
}

} // namespace
