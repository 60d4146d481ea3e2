/*
 * Feeds numeric report codes to the static DADuvuda::networkInfoCallBack and checks what the
 * player does with them: option writes, metrics, byte and time counters, bandwidth samples, a
 * four-value info block and messages to the client. A recording player logs the writes, and a
 * fixture ties it to a wrapper that the callback reaches through a handle or through the calling
 * thread's own wrapper. One table of codes and expected writes is replayed on the test thread, a
 * module thread and a foreign thread, and again after a close. Later tests keep the looper busy to
 * check closing and time-limited sends. The bandwidth estimator is shared by the whole process, so
 * tests that use it set its range and put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../core/LogCapture.h"
#include "../core/TestUtil.h"
#include "DADuvudaFakes.h"
#include "core/utils/BandwidthEstimator.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/GcdLooper.h"
#include "core/zvm/Light.h"
#include "core/zvm/Thread2.h"

namespace {

using namespace zvtest;
using com::xq::zvm::AVBaseClass;
using com::xq::zvm::AVBaseProcessor;
using com::xq::zvm::AVThread2Factory;
using com::xq::zvm::Light;
using com::xq::zvm::Thread2;
using com::xq::zvm::AVBaseThread;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVLooper;
using com::xq::zvm::utils::BandwidthEstimator;

// Added to a base key to address one stream: code 4001 with text "1" is expected at 472 + 0x10000
// = 66008.
constexpr int kStream1 = 0x10000;
constexpr int kStream2 = 0x20000;

// Records every value write as "int <key>=<v>", "int64 <key>=<v>",
// "text <key>=<text>" or "real <key>=<v>", and the notify messages it handles
// as "<code>:<text>".
class NetPlayer : public FakePlayer {
public:
    using FakePlayer::FakePlayer;

    // Filled on whichever thread delivers the report, while notifies is filled on the thread that
    // handles the message.
    CallLog writes;
    CallLog notifies;
    // Holds -100 until the looper operation has run, then the result of NotifyQuicMsg, or -200 if
    // the message was handled too early.
    std::atomic<int> looperNotifyResult{-100};
    static constexpr int kOpNotifyOnLooper = 98;

    // Logs the write and passes it on to the real store, so an int key can be read back with
    // getIntValue. The int64 and raw-data overrides stop at the log and return 0, so what they
    // receive does not reach the store.
    int setIntValue(int key, int value) override {
        writes.add("int " + std::to_string(key) + "=" + std::to_string(value));
        return DADuvuda::setIntValue(key, value);
    }
    int setInt64Value(int key, unsigned long long value) override {
        // The cast back to signed keeps negative values readable: code 1015 with -3 is logged as
        // "-3" and not as 18446744073709551613.
        writes.add("int64 " + std::to_string(key) + "=" + std::to_string(static_cast<long long>(value)));
        return 0;
    }
    int setValue(int key, const void* data, unsigned long size) override {
        // Key 683 carries a raw float. The size check keeps a write of another width from being
        // read as one; it would be logged as text and fail the comparison. The copy through memcpy
        // avoids assuming an alignment for the untyped pointer.
        if (key == 683 && size == sizeof(float)) {
            float f;
            std::memcpy(&f, data, sizeof(f));
            writes.add("real 683=" + std::to_string(f));
        } else {
            // The length comes from size and not from a terminator, so a caller that counted the
            // closing zero byte would produce a different string and fail the comparison.
            writes.add("text " + std::to_string(key) + "=" + std::string(static_cast<const char*>(data), size));
        }
        return 0;
    }
    int handleMessage(const AVMessage& msg) override {
        // Logs before the base class handles the message. A notify without an object is passed on
        // unlogged, since there is no data to read.
        if (msg.what == com::xq::zvm::kMsgIsNotify && msg.object != nullptr) {
            const char* data = reinterpret_cast<const char*>(msg.object->getData());
            notifies.add(std::to_string(msg.code) + ":" + std::string(data, msg.object->getSize()));
        }
        return FakePlayer::handleMessage(msg);
    }
    int handleOperations(const AVMessage& msg) override {
        if (msg.what == com::xq::zvm::kMsgIsLoopBack && msg.code == kOpNotifyOnLooper) {
            // Runs on the looper thread itself. The result is stored first and overwritten with
            // -200 if the message is already in the log, which would mean it was handled inside
            // the call. Because the posted message is handled after this operation, a test that
            // sees "63:on looper" can rely on looperNotifyResult being final.
            looperNotifyResult.store(NotifyQuicMsg("on looper", 63));
            // Posted, so not handled before this operation ends.
            if (notifies.count("63:on looper") != 0) looperNotifyResult.store(-200);
            return 0;
        }
        return FakePlayer::handleOperations(msg);
    }
};

// What the network layer's handle points at: the wrapper comes first.
struct IoHolder {
    // Not owned: Net::wrapper keeps the object alive for as long as the holder is used.
    AVOsWrapper* wrapper;
    long other;
};

// Holds an opened player with its config and wrapper for one test. The player is a raw pointer
// whose first reference belongs to this fixture, which is why the destructor has to wait for the
// other holders before it drops the last one.
struct Net {
    explicit Net(std::initializer_list<std::pair<int, int>> config = {}) {
        // The config is filled before the player is constructed from it, so values such as {49026,
        // 200} are already there during construction. Options that may change later go through
        // setOption instead.
        cfg = RefPtr<AVConfig>::makeNew();
        for (const auto& kv : config) cfg->setIntValue(kv.first, kv.second);
        wrapper = RefPtr<TestOsWrapper>::makeNew();
        player = new NetPlayer(RefPtr<AVOsWrapper>(wrapper), cfg);
        // The state is set by hand because no real open takes place here, and a closed player
        // ignores reports.
        player->setState(com::xq::zvm::utils::AVState::kOpened);
        // This box is the link from the wrapper to the player. Once it is emptied, reports through
        // the handle find nobody.
        wrapper->playerBox().reset(static_cast<AVBaseClass*>(player));
        holder.wrapper = wrapper.get();
    }
    ~Net() {
        // The order matters: emptying the box first keeps further reports from finding the player,
        // then the state is closed, the looper is told to stop, and the last reference goes only
        // after the other holders have let go.
        wrapper->playerBox().reset(static_cast<AVBaseClass*>(nullptr));
        player->setState(com::xq::zvm::utils::AVState::kClosed);
        // A dispatch-queue looper holds no reference to the player.
        if (player->gcdLooper() != nullptr) player->gcdLooper()->close();
        // Posting does not take over the caller's message, so it is released here as in post().
        AVMessage quit = AVMessage::quit();
        player->playerHandler()->postMessage(quit, AVLooper::kPostExit);
        quit.release();
        // One remaining reference is the one taken by new. A looper that is still held by a test
        // cannot reach the quit message, so tests must call release() before the fixture goes
        // away.
        EXPECT_TRUE(waitUntil([&] { return player->refCount() == 1; }));
        player->decRef();
    }
    intptr_t handle() { return reinterpret_cast<intptr_t>(&holder); }
    // Goes through the handle, so it behaves like a call from the network layer on whichever
    // thread runs it.
    void report(int code, int64_t value, const char* text) {
        DADuvuda::networkInfoCallBack(handle(), code, value, text);
    }
    // Writes to the panel directly and so leaves no entry in the player's write log. A failed
    // ASSERT returns from this helper but does not stop the calling test.
    void setOption(int key, int value) { ASSERT_EQ(player->panel()->setIntValue(key, value), 0) << key; }
    // Copying and clearing are two separate steps, so a write logged between them would be lost.
    // Call it when no other thread is reporting, for instance after joining the reporters.
    std::vector<std::string> takeWrites() {
        std::vector<std::string> w = player->writes.calls();
        player->writes.clear();
        return w;
    }
    // Queues a loop-back operation without waiting for it. Tests that need it to have started
    // follow up with waitHeld() or waitUntil().
    void post(int code) {
        AVMessage msg(com::xq::zvm::kMsgIsLoopBack, 800, 800, code, 0);
        ASSERT_EQ(player->playerHandler()->postMessage(msg, 0), 0);
        msg.release();
    }

    RefPtr<AVConfig> cfg;
    RefPtr<TestOsWrapper> wrapper;
    NetPlayer* player = nullptr;
    IoHolder holder{nullptr, 0};
};

using Writes = std::vector<std::string>;

// An empty expected list means the report must write nothing. The lists are compared in order, so
// a code that writes two keys must write them in the order given.
struct CodeCase {
    int code;
    int64_t value;
    const char* text;
    Writes expected;
};

// The null check is needed because appending a null char pointer to a std::string is undefined.
std::string describe(const CodeCase& c) {
    return std::to_string(c.code) + " " + std::to_string(c.value) + " " + (c.text ? c.text : "(null)");
}

// Every code of the table with the option writes it makes.
const std::vector<CodeCase>& codeTable() {
    // For code 13 the value picks the key, 1 for 645 and 0 or 100 for 646, and the text the
    // result: hit is 1, miss is 0 in any letter case, anything else -1. So {13, 100, "hIT"} gives
    // 646=1. For codes 4001 to 4006 the text names the target: "1" adds 0x10000 to the key, "2"
    // adds 0x20000, and "100" selects a separate key, except for 4001, which then writes nothing.
    // For 2001, 2003 and 4014 the text "100" writes both keys at once.
    static const std::vector<CodeCase> cases = {
        {11, 5, "abc", {"int 684=5", "text 685=abc"}},
        {11, 6, nullptr, {"int 684=6"}},
        {12, 0, "node", {"text 457=node"}},
        {13, 1, "HiT", {"int 645=1"}},
        {13, 0, "Miss", {"int 646=0"}},
        {13, 100, "hIT", {"int 646=1"}},
        {13, 1, "stale", {"int 645=-1"}},
        {13, 1, nullptr, {"int 645=-1"}},
        {13, 2, "hit", {}},
        {14, 1, R"({"time_to_source":12,"total_time":34})", {"int 647=12", "int 649=34"}},
        {14, 0, R"({"time_to_source":"x"})", {"int 648=-1", "int 650=-1"}},
        {14, 100, "null", {"int 648=-1", "int 650=-1"}},
        {14, 1, "[1,2]", {}},
        {14, 1, "{bad", {}},
        {14, 3, "{}", {}},
        {1005, 7, nullptr, {"int64 670=7"}},
        {1008, 8, nullptr, {"int64 673=8"}},
        {1006, -1, nullptr, {}},
        {1009, 9, nullptr, {"int64 678=9"}},
        {1010, 10, nullptr, {"int64 679=10"}},
        {1011, 11, "0", {"int64 633=11"}},
        {1012, 12, "1", {"int64 636=12"}},
        {1013, 13, "1", {"int64 638=13"}},
        {1011, 11, "2", {}},
        {1011, 11, nullptr, {}},
        {1011, -1, "0", {}},
        {1014, 1, "0", {"int 640=1"}},
        {1014, 0, "1", {"int 639=0"}},
        {1014, 2, "1", {}},
        {1015, -3, nullptr, {"int64 680=-3"}},
        {1016, 4, nullptr, {"int64 681=4"}},
        {2001, 5, "0", {"int 687=5"}},
        {2001, 5, "1", {"int 688=5"}},
        {2001, 5, "100", {"int 687=5", "int 688=5"}},
        {2001, -1, "0", {}},
        {2001, 5, nullptr, {}},
        {2003, 6, "100", {"int 689=6", "int 690=6"}},
        {2003, 6, "1", {"int 690=6"}},
        {2004, 7, nullptr, {"int 691=7"}},
        {2006, 0, "t", {"text 705=t"}},
        {2008, 3, "q", {"int 709=3", "text 710=q"}},
        {2008, 3, nullptr, {}},
        {2008, -3, "q", {}},
        {2011, 0, "a", {"text 713=a"}},
        {2012, 1, nullptr, {"int 1005=1"}},
        {2013, 2, nullptr, {"int 1007=2"}},
        {2014, 3, nullptr, {"int 1008=3"}},
        {2019, 4, nullptr, {"int 1006=4"}},
        {2012, -1, nullptr, {}},
        {2015, 0, "a", {"text 1009=a"}},
        {2016, 0, "b", {"text 1010=b"}},
        {2017, 0, "c", {"text 1011=c"}},
        {2018, 0, "d", {"text 1012=d"}},
        {2020, 0, "e", {"text 1088=e"}},
        {2006, 0, nullptr, {}},
        {4001, 11, "1", {"int64 " + std::to_string(472 + kStream1) + "=11"}},
        {4001, 11, "100", {}},
        {4001, 11, "40959", {}},
        {4001, 11, "7", {}},
        {4001, 11, nullptr, {}},
        {4003, 12, "100", {"int64 658=12"}},
        {4003, 12, "1", {"int64 " + std::to_string(459 + kStream1) + "=12"}},
        {4003, 12, "7", {}},
        {4004, 13, "2", {"int64 " + std::to_string(460 + kStream2) + "=13"}},
        {4004, 13, "100", {"int64 659=13"}},
        {4005, 14, "0", {"int64 643=14"}},
        {4005, 14, "100", {"int64 660=14"}},
        {4006, 15, "1", {"int64 " + std::to_string(644 + kStream1) + "=15"}},
        {4006, 15, "100", {"int64 661=15"}},
        {4013, 0, "m", {"text 751=m"}},
        {4014, 5, "0", {"int 749=5"}},
        {4014, 5, "1", {"int 750=5"}},
        {4014, 5, "100", {"int 749=5", "int 750=5"}},
        {4014, -5, "0", {}},
        {4015, 6, "2", {"int64 " + std::to_string(759 + kStream2) + "=6"}},
        {4015, 6, "100", {"int64 760=6"}},
        {4015, 6, "3", {}},
        {4016, 0, "n", {"text 752=n"}},
        {4017, 3, nullptr, {"int 753=3"}},
        {5001, 4, nullptr, {"int 761=4"}},
        {5001, -4, nullptr, {}},
        {5002, 5, nullptr, {"int64 762=5"}},
        {5007, 6, nullptr, {"int64 767=6"}},
        {5007, -6, nullptr, {}},
        {31, 0, "x", {}},
        {9999, 1, "x", {}},
    };
    return cases;
}

TEST(DADuvudaNetworkTest, CodesSetTheirKeys) {
    Net net;
    for (const CodeCase& c : codeTable()) {
        // Drops whatever was logged earlier, so each comparison sees the writes of one case.
        net.takeWrites();
        net.report(c.code, c.value, c.text);
        EXPECT_EQ(net.takeWrites(), c.expected) << describe(c);
    }
    // The keys the panel keeps reach the option store.
    net.report(11, 42, nullptr);
    // Works because NetPlayer::setIntValue forwards to the real method. The int64 and text keys
    // cannot be checked this way, as their overrides stop at the log.
    EXPECT_EQ(net.player->getIntValue(684, -7), 42);
}

// These codes change counters in the panel's metrics instead of writing options, so they are not
// part of the table. The first value needs more than 32 bits, so a narrowing on the way would show
// up. The later reports with "7" and "40959" must leave both the total and the stream entries as
// they were, and a negative value must not replace the 9 already stored.
TEST(DADuvudaNetworkTest, MetricCodesWriteTheMetrics) {
    Net net;
    auto& metrics = *net.player->panel()->metrics();
    net.report(4002, 1234567890123LL, "100");
    EXPECT_EQ(metrics.value14000.load(), 1234567890123LL);
    net.report(4002, 77, "2");
    EXPECT_EQ(metrics.perStream458[2].load(), 77);
    EXPECT_EQ(metrics.perStream458[0].load(), 0);
    net.report(4002, 78, "7");
    net.report(4002, 79, "40959");
    EXPECT_EQ(metrics.value14000.load(), 1234567890123LL);
    EXPECT_EQ(metrics.perStream458[2].load(), 77);

    net.report(4008, 5, "0");
    EXPECT_EQ(metrics.pair10002.load(), 5);
    EXPECT_EQ(metrics.pair10001.load(), -1);
    net.report(4008, 6, "1");
    EXPECT_EQ(metrics.pair10001.load(), 6);
    net.report(4008, 9, "100");
    EXPECT_EQ(metrics.pair10002.load(), 9);
    EXPECT_EQ(metrics.pair10001.load(), 9);
    net.report(4008, -1, "100");
    EXPECT_EQ(metrics.pair10002.load(), 9);
}

// Counts lines that end in exactly this message. The ">" marks where the message begins and the
// newline where it ends, so "error user_flag: 1" would not match a line that ends in "error
// user_flag: 100".
int countEnding(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const std::string& line : lines) n += line.find(">" + text + "\n") != std::string::npos ? 1 : 0;
    return n;
}

// An unknown stream text is logged by codes 4001 to 4004 but not by 4005, and 40959 is dropped
// without a log line even though it is no stream either.
TEST(DADuvudaNetworkTest, BadReportsAreLogged) {
    Net net;
    LogCapture log(LogCapture::kOutputOn);
    net.report(4001, 1, "7");
    net.report(4003, 1, "-1");
    net.report(4004, 1, "3");
    net.report(4002, 1, "8");
    net.report(4001, 1, "100"); // not an error
    net.report(4003, 1, "40959");
    net.report(4005, 1, "9"); // silent
    std::vector<std::string> lines = log.take();
    EXPECT_EQ(countEnding(lines, "error user_flag: 7"), 1);
    EXPECT_EQ(countEnding(lines, "error user_flag: -1"), 1);
    EXPECT_EQ(countEnding(lines, "error user_flag: 3"), 1);
    EXPECT_EQ(countEnding(lines, "error user_flag: 8"), 1);
    EXPECT_EQ(countEnding(lines, "error user_flag: 100"), 0);
    EXPECT_EQ(countEnding(lines, "error user_flag: 40959"), 0);
    EXPECT_EQ(countEnding(lines, "error user_flag: 9"), 0);

    // Three unusable inputs are expected to leave two error lines, so the line is not written once
    // per bad input.
    net.report(14, 1, "{not json");
    net.report(14, 1, nullptr);
    net.report(14, 1, "[1]");
    lines = log.take();
    EXPECT_EQ(countEnding(lines, "parse CDN timing info to json error."), 2);
}

// A missing or empty text produces no client note at all. With text, the note begins with code 31
// followed by 0, so the reported 5 does not appear in that second place.
TEST(DADuvudaNetworkTest, Code31NotifiesTheClient) {
    Net net;
    net.report(31, 5, "");
    net.report(31, 5, nullptr);
    EXPECT_TRUE(net.wrapper->notes.calls().empty());
    net.report(31, 5, "ip changed");
    const std::vector<std::string> notes = net.wrapper->notes.calls();
    ASSERT_EQ(notes.size(), 1u);
    // rfind with position 0 can match only at the start, which makes this a test for a prefix.
    EXPECT_EQ(notes[0].rfind("n31,0,", 0), 0u) << notes[0];
}

TEST(DADuvudaNetworkTest, ClosedOrClosingPlayerIsLeftAlone) {
    Net net({{42162, 1}}); // an asynchronous close mutes instead of sending a pause
    net.player->setState(com::xq::zvm::utils::AVState::kClosed);
    net.report(11, 5, "abc");
    net.report(31, 0, "x");
    EXPECT_TRUE(net.takeWrites().empty());

    net.player->setState(com::xq::zvm::utils::AVState::kStarted);
    net.report(11, 5, "abc");
    EXPECT_EQ(net.takeWrites().size(), 2u);

    // Closing: the flag is set before close_l returns; the close itself
    // waits behind a busy looper, so the state is still open.
    net.player->holdNextRadioMode();
    // This operation blocks the looper when it is handled, and waitHeld returns once that has
    // happened. The close requested next then has to queue behind it.
    net.post(DADuvuda::kOpRadioMode);
    net.player->waitHeld();
    EXPECT_EQ(net.player->close_l(true), 0);
    // Together these two checks prove the point of the test: the state still reads started, so it
    // must be the closing flag that makes the following reports do nothing.
    ASSERT_TRUE(net.player->isWillClosed());
    ASSERT_EQ(net.player->getState(), com::xq::zvm::utils::AVState::kStarted);
    // Removes anything logged up to here, so that the check below covers the late reports alone.
    net.player->writes.clear();
    net.report(11, 5, "abc");
    net.report(1005, 5, nullptr);
    net.report(31, 0, "x");
    int64_t block[4] = {1, 2, 3, 4};
    // Code 3001 treats the text pointer as a block to fill. The block must keep its first value of
    // 1 because the report is ignored.
    net.report(3001, 0, reinterpret_cast<const char*>(block));
    EXPECT_TRUE(net.takeWrites().empty());
    EXPECT_EQ(block[0], 1);
    // Closing may send notes of its own, so only those of code 31 are ruled out.
    for (const std::string& note : net.wrapper->notes.calls()) EXPECT_NE(note.rfind("n31,", 0), 0u) << note;
    // Frees the looper before the fixture is destroyed; otherwise the quit message would stay
    // queued behind the held operation.
    net.player->release();

    // An empty box or no handle: nothing to find.
    Net other;
    other.wrapper->playerBox().reset(static_cast<AVBaseClass*>(nullptr));
    other.report(11, 5, "abc");
    DADuvuda::networkInfoCallBack(0, 11, 5, "abc");
    EXPECT_TRUE(other.takeWrites().empty());
}

// Key 25179 is left unset and the interval is given, so the mode alone decides here. Unlike a
// report without a speed in mode 1 or 2, this one is not even recorded as code 11.
TEST(DADuvudaNetworkTest, FlvModeZeroDoesNothing) {
    Net net;
    net.setOption(25181, 1000);
    net.report(35, 10, "100");
    net.report(36, 10, "100");
    EXPECT_TRUE(net.takeWrites().empty());
    EXPECT_EQ(net.player->getFlvTagDownloadSize(), 0);
    EXPECT_EQ(net.player->getFlvTagSpeedUpdateTime(), 0);
}

// The size and time of each report are added up, and the update time is set by the first report
// and kept until the interval has passed.
TEST(DADuvudaNetworkTest, FlvReportsAccumulate) {
    Net net;
    net.setOption(25179, 1);
    net.setOption(25180, 1);
    net.setOption(25181, 1000000); // the interval does not run out here
    net.report(35, 500, "1000");   // plain number: tag size 1000, time 500
    EXPECT_TRUE(net.takeWrites().empty());
    EXPECT_EQ(net.player->getFlvTagDownloadSize(), 1000);
    EXPECT_EQ(net.player->getFlvTagDownloadTime(), 500);
    const int64_t first = net.player->getFlvTagSpeedUpdateTime();
    EXPECT_NE(first, 0);
    // The JSON time of 100 is used and not the reported value of 300: 1000 + 24 = 1024 bytes and
    // 500 + 100 = 600 for the time.
    net.report(36, 300, R"({"tag_size":24,"download_time":100,"key_frame":0})");
    EXPECT_TRUE(net.takeWrites().empty());
    EXPECT_EQ(net.player->getFlvTagDownloadSize(), 1024);
    EXPECT_EQ(net.player->getFlvTagDownloadTime(), 600);
    EXPECT_EQ(net.player->getFlvTagSpeedUpdateTime(), first);
}

// When no speed can be derived, the report is written exactly like code 11, with the original
// value and the unparsed text. It must not be counted in part either.
TEST(DADuvudaNetworkTest, FlvReportsWithoutSpeedAreRecordedAsCode11) {
    // The first three fields go to the option keys 25179, 25180 and 25181; the others are the
    // arguments of the report.
    struct Case {
        int mode;
        int k25180;
        int interval;
        int code;
        int64_t value;
        const char* text;
    };
    const Case cases[] = {
        {1, 1, 1000, 35, 500, "0"},                                  // zero tag size
        {1, 1, 1000, 35, 500, nullptr},                              // no text: tag size 0
        {1, 1, 1000, 35, 0, "100"},                                  // zero download time
        {1, 1, 1000, 35, -5, "100"},                                 // negative download time
        {1, 1, -1, 35, 500, "100"},                                  // no interval
        {1, 0, 1000, 36, 500, "100"},                                // 36 needs key 25180 = 1
        {1, 1, 1000, 35, 500, R"({"tag_size":100,"download_time":0})"}, // JSON time wins over value
        // Key frames of mode 2 without a speed (nothing to divide by).
        {2, 1, 1000, 35, 7, R"({"key_frame":1,"tag_size":100,"download_time":0})"},
        {2, 1, 1000, 35, 7, R"({"key_frame":1,"tag_size":100,"download_time":-1})"},
        {2, 1, 1000, 35, 7, R"({"key_frame":1,"tag_size":0,"download_time":1000})"},
        {2, 1, 1000, 35, 7, R"({"key_frame":1,"tag_size":-8,"download_time":1000})"},
        {2, 1, 1000, 35, 7, R"({"key_frame":1,"tag_size":100})"},
        {2, 1, 1000, 35, 7, R"({"key_frame":1,"tag_size":100,"download_time":1e300})"},
    };
    for (const Case& c : cases) {
        // A fresh player for each case, so options and counters of one cannot affect the next.
        Net net;
        net.setOption(25179, c.mode);
        net.setOption(25180, c.k25180);
        net.setOption(25181, c.interval);
        net.report(c.code, c.value, c.text);
        // Same shape as the code 11 rows of the table: the value goes to key 684, and the text to
        // 685 if there is one. The first case gives "int 684=500" and "text 685=0".
        Writes expected = {"int 684=" + std::to_string(c.value)};
        if (c.text != nullptr) expected.push_back(std::string("text 685=") + c.text);
        EXPECT_EQ(net.takeWrites(), expected) << c.code << " " << (c.text ? c.text : "(null)");
        EXPECT_EQ(net.player->getFlvTagDownloadSize(), 0);
    }
}

// Presets half of the total and an old update time, so one report completes the interval without
// waiting. After the speed is written, both counters start again from 0 and the update time moves
// forward.
TEST(DADuvudaNetworkTest, FlvSpeedReportAfterTheInterval) {
    Net net;
    net.setOption(25179, 1);
    net.setOption(25180, 1);
    net.setOption(25181, 1);
    ASSERT_EQ(net.player->setFlvTagDownloadSize(1000), 0);
    ASSERT_EQ(net.player->setFlvTagDownloadTime(1000), 0);
    // Uses 1 and not 0, because 0 is what a player holds before its first report.
    ASSERT_EQ(net.player->setFlvTagSpeedUpdateTime(1), 0); // long ago
    net.report(35, 1000, "1000");
    // 2000 bytes in 2000 ms: 2000 * 8 / 2000 * 1000.
    EXPECT_EQ(net.takeWrites(), Writes({"real 683=" + std::to_string(8000.0f)}));
    EXPECT_EQ(net.player->getFlvTagDownloadSize(), 0);
    EXPECT_EQ(net.player->getFlvTagDownloadTime(), 0);
    EXPECT_GT(net.player->getFlvTagSpeedUpdateTime(), 1);
}

// The accumulators stop at the int64 maximum.
TEST(DADuvudaNetworkTest, FlvCountersDoNotWrap) {
    Net net;
    net.setOption(25179, 1);
    net.setOption(25180, 1);
    net.setOption(25181, 1000000);
    const int64_t max = std::numeric_limits<int64_t>::max();
    ASSERT_EQ(net.player->setFlvTagDownloadSize(max - 10), 0);
    ASSERT_EQ(net.player->setFlvTagDownloadTime(max - 1), 0);
    // Both sums would pass the maximum: max - 10 plus 1000 for the size and max - 1 plus max for
    // the time. A wrapped sum would turn negative; the counters must stay at max. The second
    // report starts from max and must not move it, even with the largest size an int64 can hold.
    net.report(35, max, "1000");
    EXPECT_TRUE(net.takeWrites().empty());
    EXPECT_EQ(net.player->getFlvTagDownloadSize(), max);
    EXPECT_EQ(net.player->getFlvTagDownloadTime(), max);
    net.report(35, 5, "9223372036854775807");
    EXPECT_EQ(net.player->getFlvTagDownloadSize(), max);
    EXPECT_EQ(net.player->getFlvTagDownloadTime(), max);
}

// The size and time setters refuse negative values with -1 and leave the old value in place, while
// 0 is accepted. The update time takes negative values as well.
TEST(DADuvudaNetworkTest, FlvCounterAccessors) {
    Net net;
    DADuvuda* p = net.player;
    EXPECT_EQ(p->setFlvTagDownloadTime(-1), -1);
    EXPECT_EQ(p->setFlvTagDownloadSize(-1), -1);
    EXPECT_EQ(p->getFlvTagDownloadTime(), 0);
    EXPECT_EQ(p->setFlvTagDownloadTime(0), 0);
    EXPECT_EQ(p->setFlvTagDownloadSize(7), 0);
    EXPECT_EQ(p->setFlvTagDownloadTime(9), 0);
    EXPECT_EQ(p->getFlvTagDownloadSize(), 7);
    EXPECT_EQ(p->getFlvTagDownloadTime(), 9);
    EXPECT_EQ(p->setFlvTagSpeedUpdateTime(-4), 0);
    EXPECT_EQ(p->getFlvTagSpeedUpdateTime(), -4);
}

// Narrows the shared estimator to [low, high] for one test; other samples of
// the process fall outside.
class EstimatorRange {
public:
    // Mind the argument order: this constructor takes the low limit first, but setSpeedLimits
    // takes the high one first.
    EstimatorRange(int low, int high) {
        BandwidthEstimator::SharedInstance()->setSpeedLimits(high, low);
        BandwidthEstimator::SharedInstance()->setWindow(30000);
    }
    // Puts the limits back to 0 and 0, after which only samples with a speed of 0 count. The
    // window stays at 30000.
    ~EstimatorRange() { BandwidthEstimator::SharedInstance()->setSpeedLimits(0, 0); }
};

TEST(DADuvudaNetworkTest, FlvKeyFrameSpeedFeedsTheEstimator) {
    Net net;
    net.setOption(25179, 2);
    net.setOption(25181, 1000000);
    // 125000 bytes in 999,999 us: just above 1 Mbit/s (an integer division
    // of the time by 1,000,000 would be a division by zero).
    const double expected = 125000.0 * 8.0 * 1e6 / 999999.0;
    // 125000 bytes are 1,000,000 bits, and in 0.999999 s that is about 1000001.000001 bit/s, just
    // inside this range. The bounds are this tight so that samples from elsewhere in the process
    // are left out.
    EstimatorRange range(1000001, 1000002);
    const char* keyFrame = R"({"key_frame":1,"tag_size":125000,"download_time":999999})";
    // Equal samples keep the expected estimate at that one speed, however they are averaged.
    for (int i = 0; i < 3; ++i) net.report(35, 0, keyFrame);
    EXPECT_NEAR(BandwidthEstimator::SharedInstance()->getEstimatedBandwidth(), expected, 1e-3);
    // Key frames feed the counters too: the estimate does not replace the counting.
    EXPECT_EQ(net.player->getFlvTagDownloadSize(), 3 * 125000);

    // Not a key frame, or code 36: no sample.
    EstimatorRange other(16000, 16000);
    // Each report would be 1000 * 8 / 0.5 = 16000 bit/s, exactly the permitted speed, so the range
    // is not what keeps them out. The -1 below also depends on the change of limits having dropped
    // the earlier estimate.
    for (int i = 0; i < 3; ++i) {
        net.report(35, 0, R"({"key_frame":0,"tag_size":1000,"download_time":500000})");
        net.report(36, 0, R"({"key_frame":1,"tag_size":1000,"download_time":500000})");
    }
    EXPECT_EQ(BandwidthEstimator::SharedInstance()->getEstimatedBandwidth(), -1);
    for (int i = 0; i < 3; ++i) net.report(35, 0, R"({"key_frame":1,"tag_size":1000,"download_time":500000})");
    EXPECT_EQ(BandwidthEstimator::SharedInstance()->getEstimatedBandwidth(), 16000);
}

// Limits the shared estimator had before are left behind; the estimates
// are dropped.
void resetEstimator() {
    // Passing through 1 and 1 first makes the step to 0 and 0 a real change, even when the limits
    // were 0 and 0 already.
    BandwidthEstimator::SharedInstance()->setSpeedLimits(1, 1);
    BandwidthEstimator::SharedInstance()->setSpeedLimits(0, 0);
    BandwidthEstimator::SharedInstance()->setWindow(30000);
}

// With the starting range only speeds of 0 count, so key frames give no
// estimate until the player's set-up widens the range.
TEST(DADuvudaNetworkTest, EstimatesStartWithTheConfiguredRange) {
    resetEstimator();
    // Both limits equal the speed of the key frames below, 500000 * 8 = 4000000 bit/s, so they
    // count once this configuration is applied and are refused before that.
    Net net({{42028, 4000000}, {42029, 4000000}});
    net.setOption(25179, 2);
    net.setOption(25181, 1000000);
    // 500000 bytes in one second.
    const char* keyFrame = R"({"key_frame":1,"tag_size":500000,"download_time":1000000})";
    for (int i = 0; i < 3; ++i) net.report(35, 0, keyFrame);
    EXPECT_EQ(BandwidthEstimator::SharedInstance()->getEstimatedBandwidth(), -1);

    // The result tells what changed: 1 for the limits, 2 for the window, 3 for both. Here
    // resetEstimator has already set the window to the default 30000, which leaves the limits.
    EXPECT_EQ(net.player->configureBandwidthEstimator(), 1);
    for (int i = 0; i < 3; ++i) net.report(35, 0, keyFrame);
    EXPECT_EQ(BandwidthEstimator::SharedInstance()->getEstimatedBandwidth(), 4000000);
    // Leaves the shared estimator without this test's limits and samples for whatever runs next in
    // the process.
    resetEstimator();
}

TEST(DADuvudaNetworkTest, FlvKeyFrameWithZeroTimeIsRecordedAsCode11) {
    Net net;
    net.setOption(25179, 2);
    net.setOption(25181, 1000000);
    const char* text = R"({"key_frame":1,"tag_size":125000,"download_time":0})";
    // The 17 is not taken as a substitute for the zero time in the JSON; it appears only in the
    // recorded value of key 684.
    net.report(35, 17, text);
    EXPECT_EQ(net.takeWrites(), Writes({"int 684=17", std::string("text 685=") + text}));
    EXPECT_EQ(net.player->getFlvTagDownloadSize(), 0);
}

// Checks the four values in order: the first two come from the formater or the base player, the
// third from decoder 1 and the fourth from decoder 0. Without modules the defaults are 0, 0, -1,
// -1.
TEST(DADuvudaNetworkTest, GetPlayerInfoWritesFourValues) {
    Net net;
    EXPECT_EQ(net.player->GetPlayerInfo(0, 0, nullptr), -1);
    net.report(3001, 0, nullptr); // no block: nothing written, no crash

    // Without modules.
    int64_t block[4] = {9, 9, 9, 9};
    EXPECT_EQ(net.player->GetPlayerInfo(0, 0, block), 0);
    EXPECT_EQ(std::vector<int64_t>(block, block + 4), std::vector<int64_t>({0, 0, -1, -1}));

    // The formater answers until the base player's stage counter is 2.
    CallLog modules;
    // The pointer is kept because the test changes the stage counter further down, so the object
    // has to live until tearDown.
    auto* base = new EchoBasePlayer(&modules);
    net.player->attachBasePlayer(base);
    net.player->attachFormater(new EchoSource(&modules, 402));
    net.player->attachDecoder(0, new EchoSource(&modules, 2));
    net.player->attachDecoder(1, new EchoSource(&modules, 203));
    // Through the network report: the text is the caller's 32-byte block.
    struct alignas(8) {
        // The guard lies directly behind the 32 bytes, so writing a fifth value would change it.
        int64_t values[4];
        int64_t guard;
    } out = {{0, 0, 0, 0}, 0x5a5a};
    net.report(3001, 0, reinterpret_cast<const char*>(out.values));
    EXPECT_EQ(std::vector<int64_t>(out.values, out.values + 4), std::vector<int64_t>({402, 402, 203, 2}));
    EXPECT_EQ(out.guard, 0x5a5a);
    // From stage 2 on the base player answers the first two values with its 700, while the decoder
    // values stay the same.
    base->mSetted.store(2);
    EXPECT_EQ(net.player->GetPlayerInfo(0, 0, block), 0);
    EXPECT_EQ(std::vector<int64_t>(block, block + 4), std::vector<int64_t>({700, 700, 203, 2}));

    // While the pipeline is torn down the modules count as absent.
    net.player->pipelineLock().lock();
    // This thread already holds the lock, so the call has to return without waiting for it. It
    // still reports 0 and overwrites the old values with the defaults.
    EXPECT_EQ(net.player->GetPlayerInfo(0, 0, block), 0);
    net.player->pipelineLock().unlock();
    EXPECT_EQ(std::vector<int64_t>(block, block + 4), std::vector<int64_t>({0, 0, -1, -1}));
    // The log named modules is declared after net and is therefore destroyed before it. The
    // modules point to that log, so they have to be gone before this scope ends.
    net.player->tearDown();
}

TEST(DADuvudaNetworkTest, EstimatorSetUpFollowsTheConfiguration) {
    {
        // The blocks build on each other through the shared estimator. This one leaves a window of
        // 10000 and limits of 100 and 5000, and the last block gets 3 because its defaults differ
        // from both.
        Net net({{42028, 5000}, {42029, 100}, {42030, 10000}});
        EXPECT_EQ(net.player->configureBandwidthEstimator(), 0); // key 25179 is not 2
        net.setOption(25179, 2);
        EXPECT_EQ(net.player->configureBandwidthEstimator(), 3);
        EXPECT_EQ(net.player->configureBandwidthEstimator(), 0); // unchanged
    }
    {
        Net net({{42028, -1}, {42030, 0}});
        net.setOption(25179, 2);
        EXPECT_EQ(net.player->configureBandwidthEstimator(), 0); // out of range
    }
    {
        Net net; // defaults: range [0, 0x40000000], window 30000
        net.setOption(25179, 2);
        EXPECT_EQ(net.player->configureBandwidthEstimator(), 3);
    }
    // Restores the limits; the window was already put back to 30000 by the defaults of the last
    // block.
    BandwidthEstimator::SharedInstance()->setSpeedLimits(0, 0);
}

TEST(DADuvudaNetworkTest, QuicCodesReachTheClient) {
    Net net({{49026, 60000}}); // a loaded machine may need more than the default cap
    // Code 2005 arrives as message 59 and code 2007 as message 63. The report without text sends
    // nothing, so two entries are expected.
    net.report(2005, 0, "quic handshake");
    net.report(2007, 0, "quic stats");
    net.report(2005, 0, nullptr);
    // Sent: handled before the report returns.
    EXPECT_EQ(net.player->notifies.calls(), std::vector<std::string>({"59:quic handshake", "63:quic stats"}));
}

// ---- threads ----

class FnProcessor : public AVBaseProcessor {
public:
    explicit FnProcessor(std::function<void()> fn) : mFn(std::move(fn)) {}
    int process() override {
        mFn();
        return 0;
    }

private:
    std::function<void()> mFn;
};

// Runs fn on a module thread made by the player's own thread factory, which
// makes the player's wrapper the thread's wrapper.
void runOnModuleThread(Net& net, std::function<void()> fn) {
    // The join comes before the return, so fn may capture the caller's locals by reference and its
    // results can be read afterwards without a lock. If the thread cannot be started, the ASSERT
    // leaves this helper and fn has not run.
    Light<Thread2> thread;
    const Light<AVBaseProcessor> processor = Light<AVBaseProcessor>::makeNew<FnProcessor>(std::move(fn));
    ASSERT_EQ(AVThread2Factory::startThread(thread, static_cast<AVSource*>(net.player), processor, "net-test"), 0);
    thread->join();
}

// The writes of every case of the table, delivered one by one.
std::vector<Writes> runTable(Net& net, const std::function<void(const CodeCase&)>& deliver) {
    // Collects the writes instead of checking them here, so the comparison runs later on the test
    // thread. The writes must be made before deliver returns, because they are taken straight
    // after it.
    std::vector<Writes> got;
    for (const CodeCase& c : codeTable()) {
        net.takeWrites();
        deliver(c);
        got.push_back(net.takeWrites());
    }
    return got;
}

// The size is asserted first, since the loop indexes the table with positions of got. A run that
// never started returns no entries and fails here.
void expectTable(const std::vector<Writes>& got) {
    ASSERT_EQ(got.size(), codeTable().size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], codeTable()[i].expected) << describe(codeTable()[i]);
}

TEST(DADuvudaNetworkConcurrency, CodeTableOnAModuleThread) {
    Net net;
    Net other;
    std::vector<Writes> withoutHandle;
    std::vector<Writes> otherHandle;
    std::thread::id moduleThread;
    runOnModuleThread(net, [&] {
        // Recorded to prove that the function ran on a thread of its own and not inside the
        // caller.
        moduleThread = std::this_thread::get_id();
        // A handle of 0 is enough here, because the player is found through the wrapper that the
        // thread factory gave this thread.
        withoutHandle = runTable(net, [](const CodeCase& c) {
            DADuvuda::networkInfoCallBack(0, c.code, c.value, c.text);
        });
        // The thread's wrapper wins over a handle that names another player.
        otherHandle = runTable(net, [&other](const CodeCase& c) {
            DADuvuda::networkInfoCallBack(other.handle(), c.code, c.value, c.text);
        });
    });
    EXPECT_NE(moduleThread, std::this_thread::get_id());
    expectTable(withoutHandle);
    expectTable(otherHandle);
    // Both passes must have gone to net alone, although the second one passed the handle of this
    // other player.
    EXPECT_TRUE(other.takeWrites().empty());
}

// A plain std::thread was not given a wrapper, so the player has to be found through the handle.
// The second entry point takes that handle as an unsigned 64-bit number and must give the same
// writes.
TEST(DADuvudaNetworkConcurrency, CodeTableOnAForeignThread) {
    Net net;
    std::vector<Writes> viaHandle;
    std::vector<Writes> viaVesnix;
    std::thread foreign([&] {
        viaHandle = runTable(net, [&net](const CodeCase& c) {
            DADuvuda::networkInfoCallBack(net.handle(), c.code, c.value, c.text);
        });
        viaVesnix = runTable(net, [&net](const CodeCase& c) {
            DADuvuda::networkInfoCallBack_vesnix(static_cast<uint64_t>(net.handle()), c.code, c.value, c.text);
        });
    });
    foreign.join();
    expectTable(viaHandle);
    expectTable(viaVesnix);
}

TEST(DADuvudaNetworkConcurrency, NothingChangesAfterClose) {
    Net net;
    // Mode 2 with key 25180 set would let codes 35 and 36 count, so their counters staying at 0 is
    // due to the close and not to a missing option.
    net.setOption(25179, 2);
    net.setOption(25180, 1);
    net.setOption(25181, 1);
    ASSERT_EQ(net.player->close_l(false), 0);
    ASSERT_EQ(net.player->getState(), com::xq::zvm::utils::AVState::kClosed);
    // Closing may log writes itself; they are dropped here, and the notes and metrics are saved as
    // they stand, so that only changes made by later reports are noticed.
    net.takeWrites();
    const std::vector<std::string> notesBefore = net.wrapper->notes.calls();
    const auto& metrics = *net.player->panel()->metrics();
    const int64_t m14000 = metrics.value14000.load();
    const int64_t m458 = metrics.perStream458[1].load();
    const int m10001 = metrics.pair10001.load();
    const int m10002 = metrics.pair10002.load();

    int64_t block[4] = {1, 2, 3, 4};
    // Covers the table and also the codes whose effects lie elsewhere: notes, messages, metrics,
    // counters and the info block.
    auto deliverAll = [&](intptr_t handle) {
        for (const CodeCase& c : codeTable()) DADuvuda::networkInfoCallBack(handle, c.code, c.value, c.text);
        DADuvuda::networkInfoCallBack(handle, 31, 0, "ip changed");
        DADuvuda::networkInfoCallBack(handle, 2005, 0, "quic");
        DADuvuda::networkInfoCallBack(handle, 2007, 0, "quic");
        DADuvuda::networkInfoCallBack(handle, 4002, 5, "100");
        DADuvuda::networkInfoCallBack(handle, 4002, 5, "1");
        DADuvuda::networkInfoCallBack(handle, 4008, 5, "100");
        DADuvuda::networkInfoCallBack(handle, 35, 500, R"({"key_frame":1,"tag_size":1000,"download_time":500})");
        DADuvuda::networkInfoCallBack(handle, 36, 500, "1000");
        DADuvuda::networkInfoCallBack(handle, 3001, 0, reinterpret_cast<const char*>(block));
    };
    // Delivers everything by both routes, first through the thread's own wrapper with no handle,
    // then through the handle from a foreign thread.
    runOnModuleThread(net, [&] { deliverAll(0); });
    std::thread foreign([&] { deliverAll(net.handle()); });
    foreign.join();

    EXPECT_TRUE(net.takeWrites().empty());
    EXPECT_EQ(net.wrapper->notes.calls(), notesBefore);
    EXPECT_TRUE(net.player->notifies.calls().empty());
    EXPECT_EQ(metrics.value14000.load(), m14000);
    EXPECT_EQ(metrics.perStream458[1].load(), m458);
    EXPECT_EQ(metrics.pair10001.load(), m10001);
    EXPECT_EQ(metrics.pair10002.load(), m10002);
    EXPECT_EQ(net.player->getFlvTagDownloadSize(), 0);
    EXPECT_EQ(net.player->getFlvTagSpeedUpdateTime(), 0);
    EXPECT_EQ(std::vector<int64_t>(block, block + 4), std::vector<int64_t>({1, 2, 3, 4}));
}

TEST(DADuvudaNetworkConcurrency, ModuleThreadUsesItsOwnWrapper) {
    Net a;
    Net b;
    std::thread module([&] {
        // Sets the thread's wrapper by hand, where the table test relies on the thread factory for
        // it.
        AVBaseThread::setTlsOsWrapper(RefPtr<AVOsWrapper>(a.wrapper));
        // The thread's wrapper wins over the handle.
        DADuvuda::networkInfoCallBack(b.handle(), 11, 5, "on module");
        DADuvuda::networkInfoCallBack(0, 1005, 6, nullptr);
        // Takes the wrapper off the thread again before it ends.
        AVBaseThread::setTlsOsWrapper(RefPtr<AVOsWrapper>());
    });
    module.join();
    EXPECT_EQ(a.takeWrites(), Writes({"int 684=5", "text 685=on module", "int64 670=6"}));
    EXPECT_TRUE(b.takeWrites().empty());
}

// Four threads send 50 reports each under a code of their own, so 200 writes must arrive. Code
// 1005 + t writes key 670 + t, and the last value, 49, must appear exactly once for each key.
TEST(DADuvudaNetworkConcurrency, ForeignThreadsUseTheHandle) {
    Net net;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&net, t] {
            for (int i = 0; i < 50; ++i) net.report(1005 + t, i, nullptr);
        });
    }
    for (auto& th : threads) th.join();
    const std::vector<std::string> writes = net.takeWrites();
    EXPECT_EQ(writes.size(), 200u);
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(std::count(writes.begin(), writes.end(), "int64 " + std::to_string(670 + t) + "=49"), 1) << t;
    }
}

// Reports that race with the close may or may not be written, so nothing is asserted about them.
// What counts is that none is written once close_l has returned.
TEST(DADuvudaNetworkConcurrency, ReportsDuringCloseStopAtTheFlag) {
    Net net;
    auto reporters = [&net](std::atomic<bool>& stop) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&net, &stop] {
                // The check comes last, so each thread reports at least once. With stop already
                // true, the second group makes exactly one round.
                do {
                    net.report(11, 1, "x");
                    net.report(2004, 2, nullptr);
                } while (!stop.load());
            });
        }
        return threads;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> during = reporters(stop);
    // Waits until the reporters are clearly running, so that the close meets live reports.
    EXPECT_TRUE(waitUntil([&] { return net.player->writes.count("int 691=2") > 10; }));
    EXPECT_EQ(net.player->close_l(false), 0); // closed on the looper
    EXPECT_EQ(net.player->getState(), com::xq::zvm::utils::AVState::kClosed);
    stop.store(true);
    for (auto& th : during) th.join();

    net.player->writes.clear();
    std::vector<std::thread> after = reporters(stop); // one round each
    for (auto& th : after) th.join();
    EXPECT_TRUE(net.takeWrites().empty());
}

// The sends below wait for a looper that does not answer; the looper is
// freed whatever happens, so a send that never returns fails the test
// instead of hanging it.
TEST(DADuvudaNetworkConcurrency, NotifySendIsBoundedByKey49026) {
    Net net({{49026, 200}});
    net.player->holdNextRadioMode();
    net.post(DADuvuda::kOpRadioMode);
    net.player->waitHeld(); // the looper does not answer now
    std::atomic<int> result{-100};
    // The send runs on its own thread so that the test thread can give up waiting and free the
    // looper.
    std::thread network([&] { result.store(net.player->NotifyQuicMsg("late", 59)); });
    const bool returned = waitUntil([&] { return result.load() != -100; }, std::chrono::seconds(20));
    // Must be read before release(): after that the looper handles the queued message, and the log
    // would no longer tell whether it had run too early.
    const bool handled = !net.player->notifies.calls().empty();
    net.player->release();
    network.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(result.load(), ETIMEDOUT);
    EXPECT_FALSE(handled);
    // The message stays queued and runs once the looper is free.
    EXPECT_TRUE(waitUntil([&] { return net.player->notifies.count("59:late") == 1; }));
}

// The bound covers the whole call: a host thread's send that waits for the
// same busy looper (and in the single-queue layout holds its send lock, with
// the dispatch-queue looper its send and dispatch locks) does not hold the
// network thread beyond it.
TEST(DADuvudaNetworkConcurrency, NotifySendIsBoundedAsAWholeInEveryLayout) {
    // The limit is tried with each kind of message queue, because a blocked host send holds
    // different locks in each.
    enum Layout { kSingleQueue, kDoubleQueue, kDispatchQueue };
    static const char* const kNames[] = {"single queue", "double queue", "dispatch queue"};
    for (const Layout layout : {kSingleQueue, kDoubleQueue, kDispatchQueue}) {
        SCOPED_TRACE(kNames[layout]);
        // Set before the player is built, so that it is constructed with this layout. Key 49012 in
        // the player's own config separates the double queue from the single one.
        GlobalValue queue(14, layout == kDispatchQueue ? 2 : 0);
        Net net({{49026, 200}, {49012, layout == kDoubleQueue ? 3 : 0}});
        NetPlayer* p = net.player;
        p->holdNextRadioMode();
        net.post(DADuvuda::kOpRadioMode);
        p->waitHeld(); // the looper does not answer now
        std::atomic<int> hostResult{-100};
        std::thread host([&] {
            AVMessage marker(com::xq::zvm::kMsgIsLoopBack, 800, 800, FakePlayer::kOpMarker, 0);
            // Blocks until the looper is released, so the host thread can be joined only after
            // release().
            hostResult.store(p->playerHandler()->sendMessage_l(marker)); // without limit
        });
        // The host is inside its send.
        ASSERT_TRUE(waitUntil([&] {
            // The dispatch-queue looper shows a send in progress through its own mark. In the
            // other layouts the held operation has already left the queue, so a count of 1 is the
            // host's marker.
            if (layout == kDispatchQueue) {
                return static_cast<com::xq::zvm::GcdLooper*>(p->gcdLooper())->directSendMark();
            }
            return p->looper()->pendingCount() == 1;
        }));
        std::atomic<int> result{-100};
        std::thread network([&] { result.store(p->NotifyQuicMsg("late", 59)); });
        const bool returned = waitUntil([&] { return result.load() != -100; }, std::chrono::seconds(20));
        const bool handled = !p->notifies.calls().empty();
        p->release();
        network.join();
        host.join();
        EXPECT_TRUE(returned);
        EXPECT_EQ(result.load(), ETIMEDOUT);
        EXPECT_FALSE(handled);
        // The send that timed out must not disturb the host's: its marker is still handled after
        // the release and returns 0.
        EXPECT_EQ(hostResult.load(), 0);
        // The message stays queued and runs once the looper is free.
        EXPECT_TRUE(waitUntil([&] { return p->notifies.count("59:late") == 1; }));
    }
}

// Key 49026 is not configured here, so a built-in limit has to end the wait. The report itself
// returns nothing, which is why a flag records that it came back.
TEST(DADuvudaNetworkConcurrency, NotifySendHasADefaultCap) {
    Net net;
    net.player->holdNextRadioMode();
    net.post(DADuvuda::kOpRadioMode);
    net.player->waitHeld();
    std::atomic<bool> done{false};
    std::thread network([&] {
        net.report(2007, 0, "stuck");
        done.store(true);
    });
    const bool returned = waitUntil([&] { return done.load(); }, std::chrono::seconds(25));
    net.player->release();
    network.join();
    EXPECT_TRUE(returned); // although the looper never answered
    EXPECT_TRUE(waitUntil([&] { return net.player->notifies.count("63:stuck") == 1; }));
}

// A send from the looper to itself could not be answered while it waits, so it has to be queued.
// The result must be 0: not the initial -100, and not the -200 that marks handling inside the
// call.
TEST(DADuvudaNetworkConcurrency, NotifyOnTheLooperThreadIsPosted) {
    Net net({{49026, 60000}});
    net.post(NetPlayer::kOpNotifyOnLooper);
    EXPECT_TRUE(waitUntil([&] { return net.player->notifies.count("63:on looper") == 1; }));
    EXPECT_EQ(net.player->looperNotifyResult.load(), 0);
}

} // namespace
