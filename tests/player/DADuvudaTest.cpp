/*
 * Drives a player through a fake subclass and checks which calls, notifications and log lines come
 * out. Work goes in either as messages posted to the player's handler, which run on its looper
 * thread, or as direct dispatchMessage and accessor calls on the test thread. Echo modules, the
 * fake player and the wrapper write what they receive into call logs, which are compared with
 * expected strings. Tests that post must call sync() before reading a log, since posting returns
 * before the work is done. State is forced with setState, usually going back to 0 at the end
 * because a player destroyed in state 3 is closed first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../core/LogCapture.h"
#include "../core/TestUtil.h"
#include "DADuvudaFakes.h"
#include "core/utils/AVDnsResolver.h"
#include "core/zvm/AVMessageIds.h"
#include "player/DADuvudaConfig.h"
#include "player/PipelineLoader.h"
#include "platform/ffext/FFExtensions.h"
#include "player/formats/FFmpegInit.h"

namespace {

using namespace zvtest;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVLooper;
using com::xq::zvm::player::DADuvudaConfig;
using com::xq::zvm::player::PipelineLoader;
using com::xq::zvm::player::PipelineLoadParams;

struct Fixture {
    // The configuration is filled before the player is built, because the choice between an eager
    // and a lazy looper is already made when the constructor returns.
    explicit Fixture(std::initializer_list<std::pair<int, int>> config = {}, bool withWrapper = true) {
        cfg = RefPtr<AVConfig>::makeNew();
        for (const auto& kv : config) cfg->setIntValue(kv.first, kv.second);
        if (withWrapper) wrapper = RefPtr<TestOsWrapper>::makeNew();
        player = new FakePlayer(RefPtr<AVOsWrapper>(wrapper), cfg);
    }
    ~Fixture() {
        // A null pointer means the test already called destroy() itself, so the reference is not
        // dropped twice.
        if (player != nullptr) destroy();
    }
    // Ends the loop (the looper holds the player while it runs), then drops
    // the creator's reference.
    void destroy() {
        // With a lazy looper that never opened, or a dispatch queue looper, looper() is null.
        // There is then no loop to end and the reference is dropped directly.
        if (player->looper() != nullptr && player->looper()->isOpen()) {
            AVMessage quit = AVMessage::quit();
            player->playerHandler()->postMessage(quit, AVLooper::kPostExit);
            quit.release();
            // A count of 1 means the loop has let go and the creator's reference is the last one.
            // The decRef below then ends the player on the test thread, not on the loop thread.
            EXPECT_TRUE(waitUntil([&] { return player->refCount() == 1; }));
        }
        player->decRef();
        player = nullptr;
    }
    // Posts an operation.
    void post(int code, int parameter = 0, unsigned flags = 0, AVBuffer* object = nullptr) {
        // The operation code travels as the first argument and its parameter as the second, with
        // 800 as both source and target. For example, post(3, 11) is operation 3 with parameter
        // 11.
        AVMessage msg(com::xq::zvm::kMsgIsLoopBack, 800, 800, code, parameter, object);
        // A failed ASSERT leaves only this helper, not the calling test, which carries on with its
        // next statement.
        ASSERT_EQ(player->playerHandler()->postMessage(msg, flags), 0);
        msg.release();
    }
    // Returns once the looper handled every message queued before (normal
    // posts run in order; urgent ones were taken before).
    void sync() {
        // The count is read before posting. Read afterwards, it could already include the new
        // marker, and the wait would never see it grow.
        const int before = player->markers.load();
        post(FakePlayer::kOpMarker);
        EXPECT_TRUE(waitUntil([&] { return player->markers.load() > before; }));
    }

    RefPtr<AVConfig> cfg;
    RefPtr<TestOsWrapper> wrapper;
    // Holds one counted reference by hand and is null after destroy(). The destructor body runs
    // before the members above are released, so the configuration and wrapper outlive this
    // reference.
    FakePlayer* player = nullptr;
};

// ---- construction and looper ----

TEST(DADuvudaConcurrency, EagerLooperStartsAThreadAtConstruction) {
    Fixture f;
    ASSERT_NE(f.player->looper(), nullptr);
    EXPECT_TRUE(f.player->looper()->isOpen());
    EXPECT_FALSE(f.player->looper()->isLooperThread());
    EXPECT_EQ(f.player->gcdLooper(), nullptr);
    f.sync(); // the loop thread dispatches
    // The wrapper gets the handler id modulo 1000, while key 13 holds the full id. An id of 1234
    // would give index 234.
    EXPECT_EQ(f.wrapper->playerIndex(), f.player->playerHandler()->handlerId() % 1000);
    EXPECT_EQ(f.player->getIntValue(13, -5), f.player->playerHandler()->handlerId());
}

TEST(DADuvudaConcurrency, LazyLooperWaitsForTheFirstPublicCall) {
    // Bit 4 is ORed in so the other bits of global value 3 stay as they were. It is declared
    // before the fixture because it must be set when the player is built, and locals are destroyed
    // in reverse order, so it also outlasts the player.
    GlobalValue lazy(3, DADuvudaConfig::globalIntValue(3, 0) | 4);
    Fixture f({{42098, 2}});
    EXPECT_EQ(f.player->looper(), nullptr);
    EXPECT_EQ(f.player->gcdLooper(), nullptr);
    EXPECT_FALSE(f.player->playerHandler());
    // No handler exists yet, so key 13 has no value and the caller's default of -5 comes back.
    EXPECT_EQ(f.player->getIntValue(13, -5), -5);

    f.player->close_l(false); // first public call, on an idle player
    ASSERT_NE(f.player->looper(), nullptr);
    EXPECT_TRUE(f.player->looper()->isOpen());
    f.sync();
}

// Every locked accessor is a public entry: the first one opens the looper.
TEST(DADuvudaConcurrency, LockedAccessorsOpenTheLazyLooper) {
    GlobalValue lazy(3, DADuvudaConfig::globalIntValue(3, 0) | 4);
    const std::function<void(FakePlayer*)> calls[] = {
        [](FakePlayer* p) { p->getIntValue_l(330, 7); },
        [](FakePlayer* p) { p->getIntValue_l(45000, 7); },
        [](FakePlayer* p) { p->setIntValue_l(330, 1); },
        [](FakePlayer* p) { p->setIntValue_l(45000, 1); },
        [](FakePlayer* p) { p->getInt64Value_l(456, 0); },
        [](FakePlayer* p) { p->setInt64Value_l(456, 1); },
        [](FakePlayer* p) { p->setValue_l(262, "abcd", 4); },
    };
    int index = 0;
    for (const auto& call : calls) {
        // Each accessor needs a new player. On a shared one the first call would open the looper
        // and hide whether the later ones can.
        Fixture f({{42098, 2}});
        ASSERT_EQ(f.player->looper(), nullptr) << index;
        call(f.player);
        ASSERT_NE(f.player->looper(), nullptr) << index;
        EXPECT_TRUE(f.player->looper()->isOpen()) << index;
        f.sync();
        ++index;
    }
}

// Module notifications while a host thread opens the lazy looper.
TEST(DADuvudaConcurrency, NotificationsRaceTheLazyLooperOpening) {
    GlobalValue lazy(3, DADuvudaConfig::globalIntValue(3, 0) | 4);
    // The outcome depends on thread timing, so the race is repeated with a fresh lazy player each
    // round.
    for (int round = 0; round < 10; ++round) {
        Fixture f({{42098, 2}});
        // Code 5 is suppressed in state 0, so the player must be in state 3 for the notifications
        // to be counted.
        f.player->setState(3);
        std::atomic<bool> go{false};
        // The thread spins until go is set, which brings its first notifications close to the
        // accessor call that opens the looper.
        std::thread notifier([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) f.player->onNotifyInfo(5, i, 0, nullptr);
        });
        go.store(true);
        f.player->getIntValue_l(330, 0);
        notifier.join();
        // Exactly 200 means none was lost or doubled while the looper opened. No sync() is needed:
        // notifications reach the wrapper inside onNotifyInfo, and join() has waited for the last
        // of them.
        EXPECT_EQ(f.wrapper->notes.calls().size(), 200u);
        ASSERT_NE(f.player->looper(), nullptr);
        f.player->setState(0);
    }
}

TEST(DADuvudaConcurrency, LazyNeedsBothSwitches) {
    GlobalValue lazy(3, DADuvudaConfig::globalIntValue(3, 0) | 4);
    // Key 42098 is left out of the configuration, so the global bit alone still gives an eager
    // looper.
    Fixture onlyGlobal;
    EXPECT_NE(onlyGlobal.player->looper(), nullptr);
}

TEST(DADuvudaConcurrency, GlobalValue14MakesADispatchQueueLooper) {
    GlobalValue gcd(14, 2);
    Fixture f;
    ASSERT_NE(f.player->gcdLooper(), nullptr);
    EXPECT_EQ(f.player->looper(), nullptr);
    f.player->setState(3);
    AVMessage msg(com::xq::zvm::kMsgIsRenderStart, 101, 800);
    // sendMessage_l returns after the message has been handled, so the log can be read at once
    // without a marker.
    EXPECT_EQ(f.player->playerHandler()->sendMessage_l(msg), 0);
    msg.release();
    EXPECT_EQ(f.player->log.count("handle 7/101/800"), 1u);
    f.player->setState(0);
}

TEST(DADuvudaTest, FirstPlayerRegistersTheFfmpegSetUpOnce) {
    Fixture a;
    // The second player shows that building another one leaves the registered callbacks in place.
    Fixture b;
    EXPECT_TRUE(com::xq::zvm::ffmpeg::ff_inited());
    const auto resolver = zvplatform::ffext::zv_dnsparser();
    EXPECT_EQ(resolver.start, &com::xq::zvm::utils::av_getaddrinfo_a_start);
    EXPECT_EQ(resolver.result, &com::xq::zvm::utils::av_getaddrinfo_a_result);
    EXPECT_EQ(resolver.free, &com::xq::zvm::utils::av_getaddrinfo_a_free);
    EXPECT_EQ(zvplatform::ffext::zv_mdlctx(), com::xq::zvm::ffmpeg::getMDLInfoCallbackContext());
}

TEST(DADuvudaTest, ConstructionFillsTheStoreAndStartValues) {
    Fixture f;
    FakePlayer* p = f.player;
    EXPECT_NE(p->panel()->getPtrValue(187), 0); // socket pool
    EXPECT_STREQ(reinterpret_cast<const char*>(p->panel()->getPtrValue(168)), "fake");
    // The default passed to each getter differs from the expected value, so a key that was never
    // stored makes the check fail. Key 330, for instance, is asked with 5 and must give 0.
    EXPECT_EQ(p->getIntValue(514, 0), 1);
    EXPECT_EQ(p->getIntValue(336, 0), -1);
    EXPECT_EQ(p->getIntValue(337, 0), -1);
    EXPECT_EQ(p->getIntValue(913, 0), -1);
    EXPECT_EQ(p->getIntValue(330, 5), 0);
    EXPECT_EQ(p->getIntValue(933, 0), -1);
    EXPECT_EQ(static_cast<long long>(p->getInt64Value(456, 5)), 0);
    EXPECT_EQ(static_cast<long long>(p->getInt64Value(453 + 0x20000, 5)), 0);
    EXPECT_EQ(p->getIntValue(933 + 0x10000, 0), -1);
    EXPECT_EQ(static_cast<long long>(p->getInt64Value(928, 0)), -1);
    EXPECT_EQ(p->currentSeekId(), -1);
    EXPECT_EQ(p->nextSeekId(), -1);
    EXPECT_EQ(p->outputPads().size(), 2u);
    EXPECT_EQ(p->middlePads().size(), 2u);
    // Codes 0 to 90 start enabled and 91 to 127 start disabled. Key 153 can enable more later, as
    // NotificationRule does with code 100.
    for (int code = 0; code < 128; ++code) EXPECT_EQ(p->notifyEnabled(code), code <= 90) << code;
}

// ---- operations ----

TEST(DADuvudaConcurrency, StaleOperationsAreIgnoredBySequenceNumber) {
    Fixture f;
    LogCapture capture(LogCapture::kOutputOn);
    FakePlayer* p = f.player;
    // Operation 19 blocks the loop thread until release(), so the five posts below pile up in the
    // queue. Without the hold, the loop could run window 10 before window 11 was even posted.
    p->holdNextRadioMode();
    f.post(19, 1);
    p->waitHeld();
    // Queued behind the held operation; urgent ones are taken first, so each
    // normal one below arrives after a newer urgent one.
    f.post(3, 10);                            // window, older
    f.post(3, 11, AVLooper::kPostUrgent);     // window, newer
    f.post(11);                               // close, older than the start
    f.post(6);                                // pause, older than the start
    f.post(1, 0, AVLooper::kPostUrgent);      // start
    p->release();
    f.sync();

    const auto calls = p->log.calls();
    // Urgent messages are taken newest first, so start runs before window 11 although it was
    // posted later. The normal ones follow, and each is dropped because a newer operation of its
    // group has already run: window 10 after window 11, close and pause after start.
    const std::vector<std::string> expected = {"setRadioMode 1", "start", "setVideoWindow 11"};
    EXPECT_EQ(calls, expected);
    // The log lines prove that the three operations were rejected by comparing ids, not lost in
    // the queue.
    bool closeDropped = false, pauseDropped = false, windowDropped = false;
    for (const auto& line : capture.take()) {
        closeDropped |= line.find("close id less than start msg id") != std::string::npos;
        pauseDropped |= line.find("pause id less than resume msg id") != std::string::npos;
        windowDropped |= line.find("wrong window msg") != std::string::npos;
    }
    EXPECT_TRUE(closeDropped);
    EXPECT_TRUE(pauseDropped);
    EXPECT_TRUE(windowDropped);
}

TEST(DADuvudaConcurrency, OperationsReachTheirHandlers) {
    Fixture f;
    FakePlayer* p = f.player;
    CallLog modules;
    auto* outlet = new EchoAudioOutlet(&modules);
    p->attachAudioOutlet(outlet);
    p->attachSubFormater(new EchoSource(&modules, 1400));
    // Operation 14 carries no volume itself. The outlet is given the two values stored here, which
    // gives the entry "volume 0.5 2.0".
    p->panel()->values().f147.store(0.5f);
    p->panel()->values().f148.store(2.0f);
    p->setState(3);
    p->addSubtitleInfo("subtitle text");

    // After the leading 0 the pack holds key and value pairs. Keys 217 to 220 carry 7, 3000, 1 and
    // 2, and they arrive in that order as "seek 7 3000 1 2".
    f.post(4, 0, 0, new com::xq::zvm::AVCtlPack4(0, 217, 7, 218, 3000, 219, 1, 220, 2));
    f.post(14);
    f.post(15, 0, 0, new com::xq::zvm::AVCtlPack4(0, 217, 800000, 218, 1, 219, 2, 220, 3));
    // This pack, with -1 under keys 217 and 220, must not reach the player: the expected list
    // holds a single switchStream.
    f.post(15, 0, 0, new com::xq::zvm::AVCtlPack4(0, 217, -1, 218, 1, 219, 2, 220, -1));
    f.post(17);
    f.post(18, 5);
    // A parameter of -1 is not forwarded to module 1400, while the 5 before it arrives as
    // "1400.c2/109=5".
    f.post(18, -1);
    f.post(20);
    f.post(22);
    f.post(8);
    f.sync();

    const std::vector<std::string> expected = {"seek 7 3000 1 2", "switchStream 800000 1 2 3", "closeAsyncCodec",
                                               "setAsyncCodecWindow", "stop"};
    EXPECT_EQ(p->log.calls(), expected);
    EXPECT_EQ(outlet->recorded.count("volume 0.5 2.0"), 1u);
    // The last field is the life id of the message being handled, which is -1 for posts that set
    // none.
    EXPECT_EQ(f.wrapper->notes.count("n81,0,-1"), 1u);
    EXPECT_EQ(modules.count("1400.c2/109=5"), 1u);
    EXPECT_EQ(modules.count("1400.c2/109=-1"), 0u);
    EXPECT_EQ(modules.count("1400.value835:subtitle text"), 1u);
    p->setState(0);
}

// Without an audio outlet the volume only stays stored; the notification
// goes out all the same.
TEST(DADuvudaConcurrency, VolumeWithoutAudioOutletOnlyNotifies) {
    Fixture f;
    f.player->setState(3);
    f.post(14);
    f.sync();
    EXPECT_EQ(f.wrapper->notes.calls(), std::vector<std::string>{"n81,0,-1"});
    f.player->setState(0);
}

// ---- message routing ----

TEST(DADuvudaTest, BroadcastAndTargetedMessages) {
    Fixture f;
    FakePlayer* p = f.player;
    CallLog modules;
    p->attachBasePlayer(new EchoBasePlayer(&modules));
    p->attachFormater(new EchoSource(&modules, 402));
    p->attachDecoder(0, new EchoSource(&modules, 2));
    p->attachAudioOutlet(new EchoAudioOutlet(&modules));
    p->setState(3);

    struct Case {
        int what, source, target;
        std::vector<std::string> modules;
        bool wrapper;
    };
    // 0x0FFFFFFF is 268435455 and means broadcast: from 402 it reaches 700, 2, 301 and the
    // wrapper, but not 402 itself. Target 700 reaches that module alone. Targets 800 and 555 match
    // no attached module, so only the wrapper handles them.
    const Case cases[] = {
        {10, 402, 0x0FFFFFFF, {"700.w10/402/268435455", "2.w10/402/268435455", "301.w10/402/268435455"}, true},
        {1, 402, 700, {"700.w1/402/700"}, false},
        {14, 2, 800, {}, true},
        {18, 2, 555, {}, true},
        {13, 301, 301, {}, true}, // the source never receives its own message
    };
    for (const Case& c : cases) {
        modules.clear();
        p->log.clear();
        AVMessage msg(c.what, c.source, c.target, 0, 0);
        EXPECT_EQ(p->dispatchMessage(msg), 0);
        EXPECT_EQ(modules.calls(), c.modules) << c.what << "/" << c.target;
        EXPECT_EQ(p->log.count(fmt("handle %d/%d/%d", c.what, c.source, c.target)), c.wrapper ? 1u : 0u)
            << c.what;
    }
    p->setState(0);
}

TEST(DADuvudaTest, StateFiltersModuleMessages) {
    Fixture f;
    FakePlayer* p = f.player;
    struct Case {
        int state, what;
        bool check;   // checkMessage
        bool handled; // reaches the wrapper
    };
    // Passing checkMessage is not enough to be handled: in state 0, message 7 passes the check and
    // still goes no further. In state 6, messages 7 and 43 get through while 11 and 14 are
    // refused.
    const Case cases[] = {
        {0, 7, true, false},  {0, 11, false, false}, {6, 11, false, false}, {6, 7, true, true},
        {7, 36, false, false}, {7, 8, true, true},    {3, 11, true, true},    {6, 14, false, false},
        {6, 43, true, true},
    };
    for (const Case& c : cases) {
        p->setState(c.state);
        p->log.clear();
        AVMessage msg(c.what, 101, 800, 0, 2);
        EXPECT_EQ(p->checkMessage(msg), c.check) << c.state << " " << c.what;
        p->dispatchMessage(msg);
        EXPECT_EQ(p->log.calls().size(), c.handled ? 1u : 0u) << c.state << " " << c.what;
    }
    p->setState(3);
    p->log.clear();
    // Messages 20 and 43 become calls on the player and leave no "handle" entry. Message 20 passes
    // on both arguments, giving "capture 0 1", and message 43 only the second, giving
    // "precisePause 1".
    AVMessage capture(20, 101, 0x0FFFFFFF, 0, 1);
    p->dispatchMessage(capture);
    AVMessage precise(43, 301, 0x0FFFFFFF, 0, 1);
    p->dispatchMessage(precise);
    const std::vector<std::string> expected = {"capture 0 1", "precisePause 1"};
    EXPECT_EQ(p->log.calls(), expected);
    p->setState(0);
}

// Key 49002 is read once per play, when prepare_l fixes the configuration;
// a value set before then counts.
TEST(DADuvudaTest, OlderLifeIsDroppedOnlyWithKey49002) {
    // Mode 2 sets the key at construction and mode 0 leaves it off. Mode -2 starts with 0, then
    // sets 2 through the accessor and prepares, after which it must behave like mode 2.
    for (int mode : {2, 0, -2}) {
        Fixture f({{49002, mode == -2 ? 0 : mode}});
        if (mode == -2) {
            ASSERT_EQ(f.player->setIntValue_l(49002, 2), 0);
            ASSERT_EQ(f.player->prepare_l(), 0);
            mode = 2;
        }
        LogCapture capture(LogCapture::kOutputOn);
        FakePlayer* p = f.player;
        p->setState(3);
        // Key 450 holds the current life id. With 5 stored, the message of life 3 is older and the
        // one of life 5 is current, so the handled count is 1 with the key at 2 and 2 without it.
        p->setIntValue(450, 5);
        AVMessage old(7, 101, 800);
        old.lifeId = 3;
        p->dispatchMessage(old);
        AVMessage current(7, 101, 800);
        current.lifeId = 5;
        p->dispatchMessage(current);
        EXPECT_EQ(p->log.count("handle 7/101/800"), mode == 2 ? 1u : 2u);
        bool logged = false;
        for (const auto& line : capture.take()) {
            logged |= line.find("smaller playerLifeId:5,msgLifeId:3") != std::string::npos;
        }
        EXPECT_EQ(logged, mode == 2);
        p->setState(0);
    }
}

// ---- notifications ----

TEST(DADuvudaTest, NotificationRule) {
    Fixture f;
    FakePlayer* p = f.player;
    struct Case {
        int state;
        int code;
        bool passes;
    };
    // In state 0 code 45 still passes but code 5 does not. In state 3 the enabled table decides:
    // 90 passes, 91 and 127 do not, and 128 and -1 lie outside the table.
    const Case cases[] = {
        {0, 5, false}, {0, 45, true},  {3, 5, true},    {3, 90, true},  {3, 91, false},
        {3, 127, false}, {3, 128, false}, {3, -1, false}, {3, 45, true},
    };
    for (const Case& c : cases) {
        p->setState(c.state);
        f.wrapper->notes.clear();
        p->onNotifyInfo(c.code, 1, 99, nullptr);
        EXPECT_EQ(f.wrapper->notes.calls().size(), c.passes ? 1u : 0u) << c.state << " " << c.code;
    }
    p->setState(3);
    // Setting key 153 enables the given notification code. The out-of-range 128 and -1 also return
    // 0 but have no effect, as the loop below confirms.
    EXPECT_EQ(p->setIntValue(153, 100), 0);
    EXPECT_EQ(p->setIntValue(153, 128), 0);
    EXPECT_EQ(p->setIntValue(153, -1), 0);
    for (int code : {100, 128, -1}) {
        f.wrapper->notes.clear();
        p->onNotifyInfo(code, 2, 0, nullptr);
        EXPECT_EQ(f.wrapper->notes.calls().size(), code == 100 ? 1u : 0u) << code;
    }
    // The third argument is replaced by the message life id.
    AVMessage msg(7, 101, 800);
    msg.lifeId = 4;
    // Dispatching this message makes 4 the life id that later notifications carry, so the 77
    // passed below comes out as 4.
    p->dispatchMessage(msg);
    f.wrapper->notes.clear();
    p->onNotifyInfo(100, 2, 77, nullptr);
    EXPECT_EQ(f.wrapper->notes.calls(), std::vector<std::string>{"n100,2,4"});
    p->setState(0);
}

TEST(DADuvudaConcurrency, ClosingLetsOnlyCode45Through) {
    Fixture f;
    FakePlayer* p = f.player;
    p->setState(3);
    EXPECT_EQ(p->close_l(false), 0); // sends operation 11; the fake close ends in state 0
    EXPECT_TRUE(p->isWillClosed());
    EXPECT_EQ(p->log.count("close"), 1u);
    // The fake close left state 0, which would block code 5 by itself. Going back to state 3 shows
    // that the closing flag is what stops code 5 and the module report.
    p->setState(3);
    f.wrapper->notes.clear();
    p->onNotifyInfo(5, 0, 0, nullptr);
    p->onNotifyInfo(45, 1, 0, nullptr);
    ASSERT_EQ(f.wrapper->notes.calls().size(), 1u);
    // Only the code and first argument are compared, so the life id in the last field does not
    // matter here.
    EXPECT_EQ(f.wrapper->notes.calls()[0].rfind("n45,1,", 0), 0u);
    p->log.clear();
    AVMessage report(7, 101, 800);
    p->dispatchMessage(report);
    EXPECT_TRUE(p->log.calls().empty()); // module reports dropped while closing
    p->setState(0);
}

TEST(DADuvudaConcurrency, OlderLifeNotificationsAreDroppedOnTheLooperThread) {
    Fixture f;
    FakePlayer* p = f.player;
    p->setState(3);
    p->setIntValue(450, 5);
    // With current life 5, the notification of life 2 is dropped and the one of life 5 passes. The
    // value -1 marks a message without a life id, so it passes although it is smaller. Key 49002
    // is not needed for this.
    for (int life : {2, 5, -1}) {
        AVMessage notify(14, 402, 800, 5, 9);
        notify.lifeId = life;
        ASSERT_EQ(p->playerHandler()->postMessage(notify, 0), 0);
        notify.release();
    }
    f.sync();
    const std::vector<std::string> expected = {"n5,9,5", "n5,9,-1"};
    EXPECT_EQ(f.wrapper->notes.calls(), expected);
    p->setState(0);
}

// ---- pipeline loader ----

TEST(DADuvudaConcurrency, PipelineLoaderPostsStageMessages) {
    Fixture f;
    FakePlayer* p = f.player;
    CallLog modules;
    p->attachBasePlayer(new EchoBasePlayer(&modules));
    p->setState(2);
    RefPtr<PipelineLoader> loader = p->panel()->container().pipelineLoader();
    ASSERT_TRUE(loader);
    loader->load(PipelineLoadParams{true, true});
    loader->onFormaterPrepared();
    loader->onDecoderPrepared(1);
    loader->onDecoderPrepared(0);
    f.sync();
    // Each call posts a message to base player 700 whose source names the stage: 402 for the
    // formater, 203 for decoder 1 and 2 for decoder 0. They arrive in the order of the calls
    // above.
    const std::vector<std::string> expected = {"700.w1/402/700", "700.w2/203/700", "700.w2/2/700"};
    EXPECT_EQ(modules.calls(), expected);
    p->setState(0);
}

// ---- destruction ----

TEST(DADuvudaConcurrency, DestroyingAnOpenPlayerClosesItFirst) {
    // Declared outside the inner scope so that it is still capturing while the player is
    // destroyed, which is when the lines of interest are written.
    LogCapture capture(LogCapture::kOutputOn);
    {
        Fixture f;
        f.player->setState(3);
        // The state is deliberately left at 3, so the player has to close itself from that state
        // and logs "state:3,async:0".
        f.destroy();
    }
    bool warned = false, closeAsked = false;
    for (const auto& line : capture.take()) {
        warned |= line.find("player is not close") != std::string::npos;
        closeAsked |= line.find("state:3,async:0") != std::string::npos;
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(closeAsked);

    {
        Fixture idle;
        idle.destroy();
    }
    // The earlier take() emptied the capture, so these lines come from the idle player alone,
    // which must go without the warning.
    for (const auto& line : capture.take()) {
        EXPECT_EQ(line.find("player is not close"), std::string::npos) << line;
    }
}

} // namespace
