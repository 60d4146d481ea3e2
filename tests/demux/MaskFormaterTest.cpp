/*
 * Tests a stage that loads a mask file over HTTP on its own thread and hands the entry due at the
 * play time to a host. The player fake supplies clock, thread factory and host, while host entries
 * and player messages end up as text lines in one shared recorder. A test moves the clock by hand,
 * opens and starts the stage, then polls the recorder until the expected line is there. The
 * loopback server serves the files and counts requests, which shows when the stage loaded
 * something.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/MaskInfoInterface.h"
#include "player/demux/MaskFormater.h"
#include "tests/demux/SideStageSupport.h"
#include "tests/player/ClockFakes.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/MaskFileWriter.h"

namespace {

using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVCtlPack1;
using com::xq::zvm::AVMessage;
using com::xq::zvm::Light;
using com::xq::zvm::player::MaskFormater;
using com::xq::zvm::player::MaskInfoInterface;
using zvtest::LoopbackHttpServer;
using zvtest::MaskFileWriter;
using namespace std::chrono_literals;

// The test thread stores the time while the stage's loop reads it, hence the atomic. Time stands
// still between stores, so the entry that is due does not depend on the speed of the machine.
class TestClock : public zvtest::NullClock {
public:
    long long getTimestamp() const override { return time.load(); }
    long long getDefaultFrameDuration() const override { return 20; }
    std::atomic<long long> time{0};
};

// What reaches the player: host entries and messages, in order.
class Recorder : public MaskInfoInterface {
public:
    void onMaskInfo(int, int pts, const char* svg) override { add("entry " + std::to_string(pts) + " " + svg); }
    void release() override {}
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    // Returns a copy made under the lock, so a caller can walk the lines while the stage goes on
    // adding. has() builds on this and takes no lock itself, because the mutex is not recursive.
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    bool has(const std::string& line) const {
        const auto got = all();
        return std::find(got.begin(), got.end(), line) != got.end();
    }
    // Polls every 5 ms without holding the mutex, so a condition may call has() or all(). The
    // condition is tested before the deadline, so one that already holds gives true even with a
    // limit of 0.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

class MaskTestPlayer : public zvtest::SideTestParent {
public:
    MaskTestPlayer()
        : factory(RefPtr<com::xq::zvm::AVThread2FactoryImpl>::makeNew(this, false,
                                                                     RefPtr<com::xq::zvm::AVThread2Pool>())) {}
    long getPtrValue(int key) const override {
        const int k = com::xq::zvm::valueKey(key);
        // Both keys give the same recorder. While hostSet is false they go to the base class like
        // other keys; the flag is atomic because a test flips it while the loop runs.
        if ((k == 805 || k == 811) && hostSet.load()) return reinterpret_cast<long>(&recorder);
        return SideTestParent::getPtrValue(key);
    }
    // Writes out for the two known keys only; other keys give -1 and leave it as it was.
    int getRefDyn(int key, RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        switch (com::xq::zvm::valueKey(key)) {
        case 226: out.reset(RefDyn<com::xq::zvm::AVThread2Factory>(factory.get())); return 0;
        case 93: out.reset(RefDyn<com::xq::zvm::player::AVClock>(clock.get())); return 0;
        default: return -1;
        }
    }
    // Mutable because getPtrValue is const, yet hands out a pointer through which the host is
    // written to.
    mutable Recorder recorder;
    std::atomic<bool> hostSet{true};
    RefPtr<com::xq::zvm::AVThread2FactoryImpl> factory;
    RefPtr<TestClock> clock = RefPtr<TestClock>::makeNew();
};

// Turns two hooks of the stage into something a test can wait for: messages become recorder lines,
// and sleeps are counted before they are passed on. It keeps a reference to the player's recorder,
// so the player has to outlive the stage.
class RecordingMaskFormater : public MaskFormater {
public:
    RecordingMaskFormater(MaskTestPlayer* player, int type, int kind, const std::string& address)
        : MaskFormater(800, player, type, kind, com::xq::yqbkit::String::fromChars(address.c_str())),
          mRecorder(player->recorder) {}

    // The waits of the stage's loop while it has nothing to do (paused, or
    // not yet enabled): 50 ms each.
    std::atomic<int> idleSleeps{0};
    // How many lines the host had received when the loop last waited.
    std::atomic<size_t> linesAtLastSleep{0};

protected:
    void postToPlayer(AVMessage& msg) override {
        mRecorder.add("message " + std::to_string(msg.what) + " " + std::to_string(msg.code) + " " +
                      std::to_string(msg.parameter));
    }
    void sleepMs(int64_t ms) override {
        if (ms == 50) ++idleSleeps;
        // Stored before the real sleep: once the value reaches n, the loop has come back to a wait
        // after delivering line n.
        linesAtLastSleep = mRecorder.all().size();
        MaskFormater::sleepMs(ms);
    }

private:
    Recorder& mRecorder;
};

// Entry times are milliseconds on the play clock, not offsets into the fragment: the second
// fragment begins at 10000. Its steps of 300 ms put entries on both sides of the 500 ms limit in
// the seek test.
MaskFileWriter twoFragments() {
    MaskFileWriter w;
    w.fragments.resize(2);
    w.fragments[0].entries = {{0, "<svg>a</svg>"}, {40, "<svg>b</svg>"}, {5000, "<svg>c</svg>"}};
    w.fragments[1].entries = {{10000, "<svg>d</svg>"}, {10300, "<svg>e</svg>"}, {10600, "<svg>f</svg>"}};
    return w;
}

class MaskFormaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listening());
        server.setBody("/mask.bin", twoFragments().build());
        player->setInt(25151, 0); // no retries
        player->setInt(804, 1);
    }
    void TearDown() override {
        if (stage) stage->close();
    }
    // Kind 11 is enabled through value 804, the other kind used here through 810. The enable is
    // set before open, so a stage made here need not wait for it.
    void makeStage(int type, int kind, const std::string& path = "/mask.bin") {
        stage = Light<RecordingMaskFormater>::makeNew(player.get(), type, kind, server.url(path));
        stage->setIntValue(kind == 11 ? 804 : 810, 1);
        ASSERT_EQ(0, stage->open());
    }

    LoopbackHttpServer server;
    // Declared before the stage and so destroyed after it, since the stage refers to the player's
    // recorder.
    Light<MaskTestPlayer> player = Light<MaskTestPlayer>::makeNew();
    Light<RecordingMaskFormater> stage;
};

// At 50 the latest entry not after the clock is the one at 40. At 10100 it is the one at 10000,
// which takes the stage across a fragment border. The two fragments of 10 s end at 20000, so 25000
// lies past the mask.
TEST_F(MaskFormaterTest, EntriesOfThePlayTimeReachTheHost) {
    player->clock->time.store(50);
    makeStage(1300, 11);
    ASSERT_EQ(0, stage->start());
    ASSERT_TRUE(player->recorder.waitFor([&] { return player->recorder.has("entry 40 <svg>b</svg>"); }));
    player->clock->time.store(10100);
    ASSERT_TRUE(player->recorder.waitFor([&] { return player->recorder.has("entry 10000 <svg>d</svg>"); }));
    EXPECT_GT(stage->getInt64Value(809, 0), 0u);
    EXPECT_GT(stage->getInt64Value(806, 0), 0u);
    EXPECT_GT(stage->getInt64Value(807, 0), 0u);
    // The end without looping: notification 49 with 0.
    player->clock->time.store(25000);
    ASSERT_TRUE(player->recorder.waitFor([&] { return player->recorder.has("message 34 49 0"); }));
}

TEST_F(MaskFormaterTest, FailuresNotifyForTheMaskBarrageOnly) {
    struct Row {
        const char* name;
        int type;
        int kind;
        const char* path;
        const char* message; // null: none
    };
    // The second fragment is broken while the clock stands at 50, inside the first. The row still
    // fails, because the next fragment is parsed ahead of its time.
    MaskFileWriter corrupt = twoFragments();
    corrupt.fragments[1].raw = "garbage, not zlib";
    server.setBody("/corrupt.bin", corrupt.build());
    const Row rows[] = {
        {"mask, missing", 1300, 11, "/missing.bin", "message 34 49 -499962"},
        {"mask, corrupt", 1300, 11, "/corrupt.bin", "message 34 49 -499961"},
        {"AI barrage, missing", 1500, 13, "/missing.bin", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        player->clock->time.store(50);
        makeStage(row.type, row.kind, row.path);
        ASSERT_EQ(0, stage->start());
        ASSERT_TRUE(player->recorder.waitFor([&] { return stage->getState() == MaskFormater::kEnded; }));
        // A failed open posts its message right after the state changed.
        if (row.message) {
            ASSERT_TRUE(player->recorder.waitFor([&] { return player->recorder.has(row.message); }));
        }
        const auto lines = player->recorder.all();
        size_t messages = 0;
        // With position 0, rfind can match at the start of the line only, so entries are not
        // counted.
        for (const auto& line : lines) messages += line.rfind("message", 0) == 0 ? 1 : 0;
        if (row.message) {
            EXPECT_TRUE(player->recorder.has(row.message));
            EXPECT_EQ(1u, messages);
        } else {
            EXPECT_EQ(0u, messages);
        }
        // The stage is closed before the recorder is cleared; a running loop could otherwise add
        // lines that the next row would count.
        stage->close();
        stage.reset(nullptr);
        player->recorder.clear();
    }
}

TEST_F(MaskFormaterTest, LoopingReopensAndKeepsTheDownloadedTotal) {
    player->setInt(250, 1);
    player->clock->time.store(10700);
    makeStage(1300, 11);
    ASSERT_EQ(0, stage->start());
    ASSERT_TRUE(player->recorder.waitFor([&] { return player->recorder.has("entry 10600 <svg>f</svg>"); }));
    // Taken before the clock jumps, so the request waited for below has to be a new one.
    const size_t before = server.requestCount();
    player->clock->time.store(30000); // past the end: the mask reopens
    ASSERT_TRUE(server.waitForRequests(before + 1, 10s));
    // A mask just opened waits when the clock is past its end, so the time has to go back before
    // an entry can come.
    player->clock->time.store(50);
    ASSERT_TRUE(player->recorder.waitFor([&] { return player->recorder.has("entry 40 <svg>b</svg>"); }));
    // A count above the size of one whole file shows that the bytes of the first pass were kept
    // across the reopening.
    EXPECT_GT(stage->getInt64Value(809, 0), twoFragments().build().size());
    EXPECT_FALSE(player->recorder.has("message 34 49 0"));
}

TEST_F(MaskFormaterTest, PausedStageServesOnlyASeek) {
    player->clock->time.store(50);
    makeStage(1300, 11);
    AVCtlPack1 pause(3, 0, 0);
    // Sent before the start as well: if the pause came only afterwards, the loop could deliver
    // entry 40 first and the recorder would not be empty.
    stage->write(&pause);
    ASSERT_EQ(0, stage->start());
    stage->write(&pause);
    // The loop went round its pause three times: nothing reached the host.
    ASSERT_TRUE(player->recorder.waitFor([&] { return stage->idleSleeps.load() >= 3; }));
    EXPECT_TRUE(player->recorder.all().empty());
    // A seek to 10000 while paused: 10300 lies within 500 ms and clears it.
    player->clock->time.store(10400);
    AVCtlPack1 seek(1, 113, 10000);
    stage->write(&seek);
    ASSERT_TRUE(player->recorder.waitFor([&] { return stage->seekTarget() == -1; }));
    EXPECT_TRUE(player->recorder.has("entry 10300 <svg>e</svg>"));
    // At 10600 the entry lies 600 ms from a target of 10000: it stays, also
    // once the loop has gone on past that entry.
    player->clock->time.store(10700);
    stage->write(&seek);
    ASSERT_TRUE(player->recorder.waitFor([&] { return player->recorder.has("entry 10600 <svg>f</svg>"); }));
    // The loop may still be about to look at the target when the entry shows up, so seekTarget()
    // is read only after a sleep that saw this many lines.
    const size_t withF = player->recorder.all().size();
    ASSERT_TRUE(player->recorder.waitFor([&] { return stage->linesAtLastSleep.load() >= withF; }));
    EXPECT_EQ(10000, stage->seekTarget());
}

TEST_F(MaskFormaterTest, DelayedLoadingWaitsForTheEnable) {
    player->setInt(808, 1);
    player->clock->time.store(50);
    // Built without makeStage, which would set 804 at once. Open and start give 0 although nothing
    // was requested, so with 808 set their result does not tell whether the address works.
    stage = Light<RecordingMaskFormater>::makeNew(player.get(), 1300, 11, server.url("/mask.bin"));
    ASSERT_EQ(0, stage->open());
    ASSERT_EQ(0, stage->start());
    // The loop waited three times for the enable: nothing was requested.
    ASSERT_TRUE(player->recorder.waitFor([&] { return stage->idleSleeps.load() >= 3; }));
    EXPECT_EQ(0u, server.requestCount());
    stage->setIntValue(804, 1);
    ASSERT_TRUE(player->recorder.waitFor([&] { return player->recorder.has("entry 40 <svg>b</svg>"); }));
}

TEST_F(MaskFormaterTest, WithoutAHostEntriesAreDropped) {
    player->hostSet.store(false);
    player->clock->time.store(50);
    makeStage(1300, 11);
    ASSERT_EQ(0, stage->start());
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    // Gives the loop time to meet the entry with no host. The clock stays at 50, so entry 40 is
    // still the current one when the host appears.
    std::this_thread::sleep_for(100ms);
    player->hostSet.store(true);
    ASSERT_TRUE(player->recorder.waitFor([&] { return player->recorder.has("entry 40 <svg>b</svg>"); }));
}

class MaskFormaterConcurrencyTest : public MaskFormaterTest {};

TEST_F(MaskFormaterConcurrencyTest, StopEndsABlockedReadPromptly) {
    MaskFileWriter w = twoFragments();
    server.setBody("/stall.bin", w.build());
    // The header arrives whole and the body stops 4 bytes later, so the stage gets past its
    // opening and blocks in the first fragment.
    server.setStallAfter(w.headerEnd() + 4);
    server.setBehaviour(LoopbackHttpServer::Behaviour::kStall);
    player->setInt(25003, 60000000);
    player->clock->time.store(50);
    makeStage(1300, 11, "/stall.bin");
    ASSERT_EQ(0, stage->start());
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    // The server sees the request before the stage has used up the bytes it does send; the wait
    // lets the loop reach the blocking read.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    stage->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

} // namespace
