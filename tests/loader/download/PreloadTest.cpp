// Preloads and cache downloads end to end: the loader manager's preload
// manager and cache task manager run real download tasks against the scripted
// loopback server, which holds chosen paths until the test lets them go.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "loader/core/MDLCacheTaskManager.h"
#include "loader/core/MDLFFDemuxerHolder.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLPreloadManager.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "tests/loader/RecordingHost.h"
#include "tests/loader/download/DownloadTaskTestUtil.h"
#include "tests/support/net/HttpTestServer.h"

using namespace dltest;
using yqntest::HttpReply;
using yqntest::HttpRequest;
using yqntest::HttpServer;
using zvtest::RecordingHost;

namespace {

// Sends preload and cache requests through the process-wide loader manager and follows them from
// three sides: the arrivals at HeldServer, the notifications kept by RecordingHost, and the
// managers' own counts. A typical test holds a path so that its download stays under way, makes
// further requests, waits for an arrival or a note, and only then lets the path go. The managers
// handle most requests on an event queue, so syncForTesting() has to come before a count is read
// or an absence is checked. The loader, its settings, its cache and the host are shared by all
// tests, which is why the fixture gives each test its own file keys and restores settings. Precise
// preloads add a table-driven demuxer, and cache tasks have notification codes of their own.
constexpr int kRefused = 8;
constexpr int kCompleted = 4;
constexpr int kCancelled = 7;

// A pattern resource whose chosen paths wait until released (30 s at most),
// and whose failing paths answer 404.
class HeldServer {
public:
    // `mServer` is built last, so the lock, the condition and the path sets already exist when its
    // handler can first run.
    explicit HeldServer(int64_t size)
        : mSize(size), mServer([this](const HttpRequest& r) { return answer(r); }) {}
    // Lets waiting handlers go before `mServer` is destroyed; otherwise its shutdown could sit
    // through their 30 s waits.
    ~HeldServer() { releaseAll(); }

    // Must come before the request it is meant to catch: a handler that has already passed its
    // wait is not stopped any more. The path has to equal the whole request target.
    void hold(const std::string& path) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld.insert(path);
    }
    // Can be combined with hold(): the handler looks at this set only after its wait, so such a
    // path answers 404 once it is released.
    void fail(const std::string& path) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFailing.insert(path);
    }
    void release(const std::string& path) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld.erase(path);
        mCond.notify_all();
    }
    void releaseAll() {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld.clear();
        // Stays set for the life of the server, so a later hold() has no effect. Tests that need
        // another round of held paths create a new server.
        mAll = true;
        mCond.notify_all();
    }
    // Paths in the order their requests arrived (held ones included).
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mArrived;
    }
    size_t arrivals() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mArrived.size();
    }
    // Waits until `n` requests have arrived.
    bool waitArrivals(size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        // Counts requests and not distinct paths, so a path fetched twice counts twice. False
        // means 30 s passed.
        return mCond.wait_for(lock, std::chrono::seconds(30), [&] { return mArrived.size() >= n; });
    }
    std::string url(const std::string& path) const { return mServer.url(path); }
    HttpServer& http() { return mServer; }

private:
    // Runs on the server's threads, possibly several at once. Waiting on the condition gives up
    // the lock, so a held request blocks neither other requests nor the test.
    HttpReply answer(const HttpRequest& r) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // Recorded before the wait, which is what lets a test learn that a download has begun
            // while its answer is still held.
            mArrived.push_back(r.target);
            mCond.notify_all();
            // The time limit answers the request anyway after 30 s, so a test that forgets a
            // release fails on its checks and does not hang.
            mCond.wait_for(lock, std::chrono::seconds(30), [&] { return mAll || !mHeld.count(r.target); });
            if (mFailing.count(r.target)) return HttpReply::text(404, "gone");
        }
        HttpReply reply;
        reply.patternSize = mSize;
        return reply;
    }

    int64_t mSize;
    std::mutex mMutex;
    std::condition_variable mCond;
    std::set<std::string> mHeld;
    std::set<std::string> mFailing;
    std::vector<std::string> mArrived;
    bool mAll = false;
    HttpServer mServer; // last: its threads stop before the members above go
};

// The value of each byte follows from its offset in the resource, so data read from a wrong
// position shows up as a mismatch.
std::string patternBytes(int64_t off, int64_t len) {
    std::string s;
    for (int64_t i = 0; i < len; ++i) s.push_back(static_cast<char>(HttpServer::patternByte(off + i)));
    return s;
}

// The host of every test in this file: it outlives late notifications.
RecordingHost& host() {
    static RecordingHost* recording = new RecordingHost();
    return *recording;
}

// Polls every 5 ms and gives up after 30 s. The condition runs on the test's thread, and the
// result must be asserted, since a timeout only returns false.
template <class Pred>
bool eventually(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Shared ground for the suites below. It clears out earlier notifications, gives the test its own
// key prefix, and leaves the shared preload manager idle at the end so that the next test starts
// from nothing running.
class PreloadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Loader::get();
        host().install(*preloads());
        host().install(*MDLSingletonsHolder::getInstance()->getLogManager());
        // Throws away what earlier tests left in the shared recorder, so counts start from zero.
        host().take();
        // The config center outlives the test, so these values are put back in TearDown. They are
        // stored in the order task limit, queue order, play policy. Tests that change other
        // settings restore them themselves.
        mSaved = {config().cfg_max_preload_tasks.get(), config().cfg_preload_queue_fifo.get(),
                  config().cfg_preload_play_policy.get()};
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Files cached by one test would otherwise answer another's requests. Only the first 24
        // characters of the name are used, so two tests whose names agree that far would share
        // their keys.
        mPrefix = std::string(info->name()).substr(0, 24) + "_";
    }
    void TearDown() override {
        manager()->cancelAllPreloadTask();
        manager()->cancelAllIdlePreload();
        // Lets the queue work through the two cancels before the running count is polled.
        preloads()->syncForTesting();
        EXPECT_TRUE(eventually([] { return preloads()->runningCountForTesting() == 0; }));
        // Comes after the running preloads have ended, because their downloads still talk to this
        // server.
        server.reset();
        config().cfg_max_preload_tasks.set(mSaved[0]);
        config().cfg_preload_queue_fifo.set(mSaved[1]);
        config().cfg_preload_play_policy.set(mSaved[2]);
    }

    static MDLManager* manager() { return Loader::get().manager(); }
    static MDLPreloadManager* preloads() { return manager()->getPreloadManager(); }
    static MDLConfigCenter& config() { return Loader::get().config(); }

    // A unique file key and the loader URL of its path on the server.
    std::string key(const std::string& name) { return mPrefix + name; }
    // `extra` follows the server URL unescaped, so "&l=10" becomes a parameter of the loader URL
    // and not of the server's path. The server sees the same "/a" whatever is added here.
    std::string mdlUrl(const std::string& name, const std::string& extra = "") {
        return "mdl://id/?rk=" + key(name) + "&k=" + key(name) + "&u0=" + server->url("/" + name) + extra;
    }
    // Host notifications of one code and text.
    size_t notes(int code, int first, const std::string& text) {
        size_t n = 0;
        // The text must match exactly. That is the file key for cancelled or failed downloads, but
        // the request URL for requests turned away at the door.
        for (const auto& call : host().ofCode(code)) n += call.first == first && call.text == text;
        return n;
    }
    bool waitNotes(int code, int first, const std::string& text, size_t count) {
        // Waits for at least `count` notes; a surplus goes unnoticed, so tests that care about the
        // exact number check notes() afterwards.
        return eventually([&] { return notes(code, first, text) >= count; });
    }
    // Notes of one code about this test's keys: a late note of an earlier
    // test's preload may still arrive after that test ended.
    std::vector<RecordingHost::Call> ofThisTest(int code) {
        std::vector<RecordingHost::Call> out;
        for (const auto& call : host().ofCode(code))
            if (call.text.find(mPrefix) != std::string::npos) out.push_back(call);
        return out;
    }
    // End notes of this test's keys.
    size_t completions() {
        size_t n = 0;
        for (const auto& call : host().ofCode(kCompleted))
            n += call.first == 0 && call.second == 2 && call.text.find(mPrefix) != std::string::npos;
        return n;
    }

    std::unique_ptr<HeldServer> server;
    std::vector<int> mSaved;
    std::string mPrefix;
};

class PreloadConcurrency : public PreloadFixture {};

// ------------------------------------------------------------------ limits and order

TEST_F(PreloadConcurrency, TwoRunAThirdWaitsAndStartsWhenOneEnds) {
    // No limit is set here: the test relies on the default of two preloads at a time.
    server.reset(new HeldServer(100000));
    for (const char* p : {"/a", "/b", "/c"}) server->hold(p);
    manager()->preloadResource(mdlUrl("a").c_str(), 1000);
    manager()->preloadResource(mdlUrl("b").c_str(), 1000);
    manager()->preloadResource(mdlUrl("c").c_str(), 1000);
    ASSERT_TRUE(server->waitArrivals(2));
    // Two arrivals prove that two downloads began, but not that the third request has been looked
    // at. The sync makes sure of that before the counts are read.
    ASSERT_TRUE(preloads()->syncForTesting());
    EXPECT_EQ(preloads()->runningCountForTesting(), 2);
    EXPECT_EQ(preloads()->pendingCountForTesting(), 1u);
    EXPECT_EQ(server->arrivals(), 2u);

    server->release("/a");
    ASSERT_TRUE(eventually([this] { return completions() >= 1; }));
    ASSERT_TRUE(server->waitArrivals(3));
    EXPECT_EQ(server->order().back(), "/c");
    server->releaseAll();
    ASSERT_TRUE(eventually([this] { return completions() >= 3; }));
    // Reaching the limit makes a request wait; it is not a refusal.
    EXPECT_EQ(host().ofCode(kRefused).size(), 0u);
}

TEST_F(PreloadConcurrency, PendingRequestsStartOldestFirstOrNewestFirst) {
    struct Row {
        int fifo;
        std::vector<std::string> order;
    } rows[] = {{1, {"/a", "/b", "/c"}}, {0, {"/a", "/c", "/b"}}};
    // "/a" occupies the only place in both rounds while b and c queue up behind it. With fifo 1
    // they leave as b, c and with fifo 0 as c, b.
    for (const Row& row : rows) {
        server.reset(new HeldServer(50000));
        host().take();
        config().cfg_max_preload_tasks.set(1);
        config().cfg_preload_queue_fifo.set(row.fifo);
        server->hold("/a");
        const std::string round = "r" + std::to_string(row.fifo);
        manager()->preloadResource(mdlUrl("a", "&x=" + round).c_str(), 1000);
        // Ensures that a is the running one. Without the wait, newest-first order could pick
        // another request to begin with.
        ASSERT_TRUE(server->waitArrivals(1));
        manager()->preloadResource(mdlUrl("b", "&x=" + round).c_str(), 1000);
        manager()->preloadResource(mdlUrl("c", "&x=" + round).c_str(), 1000);
        ASSERT_TRUE(preloads()->syncForTesting());
        EXPECT_EQ(preloads()->pendingCountForTesting(), 2u);
        server->release("/a");
        ASSERT_TRUE(eventually([this] { return completions() >= 3; })) << row.fifo;
        // With one place, a preload starts only after the one before it has ended, so the order of
        // arrival equals the order of starting.
        EXPECT_EQ(server->order(), row.order) << "fifo " << row.fifo;
        // The next round uses fresh keys: these are cached now.
        mPrefix += "n";
    }
}

// ------------------------------------------------------------------ cancelling

TEST_F(PreloadConcurrency, CancelByKeyStopsItsRunningAndQueuedPreloads) {
    server.reset(new HeldServer(100000));
    config().cfg_max_preload_tasks.set(1);
    server->hold("/k");
    manager()->preloadResourceWithOffset(mdlUrl("k").c_str(), 0, 1000);
    ASSERT_TRUE(server->waitArrivals(1));
    // The same key at another offset is a request of its own, so k now has one running and one
    // queued preload.
    manager()->preloadResourceWithOffset(mdlUrl("k").c_str(), 5000, 1000);
    manager()->preloadResource(mdlUrl("o").c_str(), 1000);
    manager()->cancel(key("k").c_str());
    // Two notes for one cancel: one for the running preload and one for the queued one.
    ASSERT_TRUE(waitNotes(kCancelled, 0, key("k"), 2));
    // The other key's request takes the freed place.
    ASSERT_TRUE(server->waitArrivals(2));
    EXPECT_EQ(server->order().back(), "/o");
    ASSERT_TRUE(eventually([this] { return completions() >= 1; }));
    EXPECT_EQ(notes(kRefused, 0, key("k")), 0u) << "a cancelled preload is no failure";
}

TEST_F(PreloadConcurrency, APlayThatNeedsTheNetworkCancelsItsKeysPreloads) {
    server.reset(new HeldServer(200000));
    config().cfg_preload_play_policy.set(1);
    server->hold("/p");
    manager()->preloadResource(mdlUrl("p").c_str(), 1000);
    manager()->preloadResource(mdlUrl("q").c_str(), 1000);
    ASSERT_TRUE(server->waitArrivals(1));

    // Starts at offset 100000, far past the 1000 bytes being preloaded, so the play cannot be
    // served from the cache and has to go to the network.
    auto play = makeConfig(key("p"), {server->url("/p")}, 1, 100000, 0);
    MDLTaskFactory* factory = Loader::get().factory();
    MDLTask* task = factory->obtainTask(key("p"), play, std::make_shared<MDLStrategyConfig>(), 0);
    ASSERT_NE(task, nullptr);
    RecordingListener listener;
    task->setListener(&listener);
    ASSERT_EQ(task->open(1), 0);
    ASSERT_TRUE(waitNotes(kCancelled, 0, key("p"), 1));
    // Meaningful only after the wait above: by then the play's cancel has been carried out, and q
    // was passed over.
    EXPECT_EQ(notes(kCancelled, 0, key("q")), 0u) << "other keys keep preloading";
    server->releaseAll();
    // The listener lives on this stack frame, so it is detached before the task closes. The task
    // belongs to the factory and is given back, not deleted.
    task->setListener(nullptr);
    task->close();
    factory->givebackTask(task);
}

// A play task of a file key over a path, opened (so that it downloads) until
// the scope ends.
class Play {
public:
    // A failed obtainTask() or open() leaves `opened` false, which tests must assert; the
    // destructor copes with both cases.
    Play(const std::string& key, const std::string& url, int64_t off = 0) {
        auto config = makeConfig(key, {url}, 1, off, 0);
        mTask = Loader::get().factory()->obtainTask(key, config, std::make_shared<MDLStrategyConfig>(), 0);
        if (!mTask) return;
        mTask->setListener(&listener);
        opened = mTask->open(1) == 0;
    }
    // Same order as for a task handled by hand: detach the listener, close, give back. The
    // listener is a member and must not be called once the object is gone.
    ~Play() {
        if (!mTask) return;
        mTask->setListener(nullptr);
        mTask->close();
        Loader::get().factory()->givebackTask(mTask);
    }
    RecordingListener listener;
    bool opened = false;

private:
    MDLTask* mTask = nullptr;
};

// Play policies 2 and 3: a play that needs the network cancels every
// preload, and no preload starts while a play downloads.
TEST_F(PreloadConcurrency, PlayPoliciesTwoAndThreeCancelAllAndHoldTheQueue) {
    // Each round has its own server and longer prefix, so nothing cached or held in the first
    // round affects the second.
    for (int policy : {2, 3}) {
        SCOPED_TRACE(policy);
        mPrefix += "p";
        server.reset(new HeldServer(300000));
        host().take();
        config().cfg_preload_play_policy.set(policy);
        // "/p" and "/q" stay held to the end of the round, so their preloads cannot complete by
        // themselves and only a cancel can end them.
        for (const char* p : {"/p", "/q", "/x"}) server->hold(p);
        manager()->preloadResource(mdlUrl("p").c_str(), 1000);
        manager()->preloadResource(mdlUrl("q").c_str(), 1000);
        ASSERT_TRUE(server->waitArrivals(2));
        {
            Play play(key("x"), server->url("/x"));
            ASSERT_TRUE(play.opened);
            ASSERT_TRUE(waitNotes(kCancelled, 0, key("p"), 1));
            ASSERT_TRUE(waitNotes(kCancelled, 0, key("q"), 1));
            ASSERT_TRUE(server->waitArrivals(3));
            EXPECT_EQ(server->order().back(), "/x");
            // While the play downloads, a new request waits.
            manager()->preloadResource(mdlUrl("r").c_str(), 1000);
            ASSERT_TRUE(preloads()->syncForTesting());
            EXPECT_EQ(preloads()->pendingCountForTesting(), 1u);
            // Nothing runs and yet r waits, so it is the play that holds it back and not the task
            // limit.
            EXPECT_EQ(preloads()->runningCountForTesting(), 0);
            // Lets only the play finish. The arrival of "/r" afterwards shows that the end of the
            // play's download set the queue going again.
            server->release("/x");
            ASSERT_TRUE(play.listener.waitCode(4)) << "the play completes";
            // Then it starts.
            ASSERT_TRUE(server->waitArrivals(4));
            EXPECT_EQ(server->order().back(), "/r");
        }
        ASSERT_TRUE(eventually([this] { return completions() >= 1; }));
        server->releaseAll();
    }
}

// "tmp_preload_end_msg": a cancelled preload ends with the end notification
// (the cache information) instead of notification 7.
TEST_F(PreloadConcurrency, ACancelledPreloadEndsWithTheEndNoteWhenAsked) {
    IntOverride endMsg(config().tmp_preload_end_msg, 1);
    server.reset(new HeldServer(100000));
    server->hold("/e");
    manager()->preloadResource(mdlUrl("e").c_str(), 1000);
    ASSERT_TRUE(server->waitArrivals(1));
    manager()->cancel(key("e").c_str());
    ASSERT_TRUE(eventually([this] { return completions() >= 1; }));
    // The end note has arrived, but a note 7 or 3 could still follow it from the queue; the sync
    // rules that out before their absence is checked.
    ASSERT_TRUE(preloads()->syncForTesting());
    EXPECT_EQ(notes(kCancelled, 0, key("e")), 0u);
    const auto ends = ofThisTest(kCompleted);
    // Exactly one end note: the cancel must not be reported a second time when the download task
    // itself stops.
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].text.find(key("e")), std::string::npos) << "the cache information of the key: " << ends[0].text;
    EXPECT_TRUE(ofThisTest(3).empty()) << "no cache note for a cancel";
}

// "preload_check_filehash": a second preload of a file key that is running
// is dropped without a word; once the first ends, the key may run again.
TEST_F(PreloadConcurrency, OneRunningPreloadPerFileKeyWhenChecked) {
    IntOverride check(config().preload_check_filehash, 1);
    server.reset(new HeldServer(1000000));
    server->hold("/h");
    manager()->preloadResourceWithOffset(mdlUrl("h").c_str(), 0, 1000);
    ASSERT_TRUE(server->waitArrivals(1));
    // Starts at 500000, far from the running 0 to 999, so the ranges do not collide and only the
    // file key can be the reason for dropping it.
    manager()->preloadResourceWithOffset(mdlUrl("h").c_str(), 500000, 1000);
    ASSERT_TRUE(preloads()->syncForTesting());
    EXPECT_EQ(preloads()->runningCountForTesting(), 1);
    EXPECT_EQ(preloads()->pendingCountForTesting(), 0u) << "dropped, not queued";
    EXPECT_EQ(server->arrivals(), 1u);
    EXPECT_TRUE(host().ofCode(kRefused).empty());
    EXPECT_TRUE(host().ofCode(kCancelled).empty());
    server->release("/h");
    ASSERT_TRUE(eventually([this] { return completions() >= 1; }));
    // The very request that was dropped before is accepted now, and its arrival is the second one
    // at the server.
    manager()->preloadResourceWithOffset(mdlUrl("h").c_str(), 500000, 1000);
    ASSERT_TRUE(eventually([this] { return completions() >= 2; }));
    EXPECT_EQ(server->arrivals(), 2u);
}

// "tmp_disable_all_cache_preload": a range the cache holds is answered at
// once with the cache note and the end note, without a request.
TEST_F(PreloadConcurrency, ACachedRangeIsAnsweredAtOnceWhenAsked) {
    IntOverride shortcut(config().tmp_disable_all_cache_preload, 1);
    server.reset(new HeldServer(100000));
    manager()->preloadResource(mdlUrl("c").c_str(), 2000);
    ASSERT_TRUE(eventually([this] { return completions() >= 1; }));
    ASSERT_TRUE(preloads()->syncForTesting());
    // Clears the first preload's notes, so the completion awaited next can only come from the
    // cached answer.
    host().take();
    manager()->preloadResourceWithOffset(mdlUrl("c").c_str(), 1000, 1000); // ends where the cache does
    ASSERT_TRUE(eventually([this] { return completions() >= 1; }));
    ASSERT_TRUE(preloads()->syncForTesting());
    EXPECT_EQ(server->arrivals(), 1u) << "no second request";
    const auto cached = ofThisTest(3);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].first, 2);
    EXPECT_NE(cached[0].text.find(key("c")), std::string::npos);
    ASSERT_FALSE(ofThisTest(kCompleted).empty());
    // Both notes carry the same cache information, so the host can handle the shortcut like an
    // ordinary finished preload.
    EXPECT_EQ(ofThisTest(kCompleted)[0].text, cached[0].text);
    // A range past what is cached is fetched.
    manager()->preloadResourceWithOffset(mdlUrl("c").c_str(), 50000, 1000);
    ASSERT_TRUE(eventually([this] { return completions() >= 2; }));
    EXPECT_EQ(server->arrivals(), 2u);
}

// A starting play drops pending requests: "tmp_c_pending_list" those made
// before it, "tmp_clear_overdue_preload" the older ones of its file key.
TEST_F(PreloadConcurrency, AStartingPlayDropsPendingRequests) {
    // Two requests wait behind "busy": k1, which shares the play's key, and o1, which does not.
    // The first setting drops both, since both are older than the play; the second drops k1 and
    // keeps o1.
    struct Row {
        bool createdBefore;
        std::vector<std::string> dropped; // names
        std::vector<std::string> kept;
    } rows[] = {{true, {"k1", "o1"}, {}}, {false, {"k1"}, {"o1"}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.createdBefore ? "tmp_c_pending_list" : "tmp_clear_overdue_preload");
        mPrefix += "d";
        server.reset(new HeldServer(300000));
        host().take();
        IntOverride one(config().cfg_max_preload_tasks, 1);
        // Policy 0 keeps the play from cancelling preloads through the play policy, so whatever is
        // dropped is dropped by the setting under test.
        IntOverride policy(config().cfg_preload_play_policy, 0);
        IntOverride pending(config().tmp_c_pending_list, row.createdBefore ? 1 : 0);
        IntOverride overdue(config().tmp_clear_overdue_preload, row.createdBefore ? 0 : 1);
        server->hold("/busy");
        // Holds the play's own request, so the play is still downloading while the pending list is
        // checked.
        server->hold("/k1");
        manager()->preloadResource(mdlUrl("busy").c_str(), 1000);
        ASSERT_TRUE(server->waitArrivals(1));
        manager()->preloadResourceWithOffset(mdlUrl("k1").c_str(), 0, 1000);
        manager()->preloadResourceWithOffset(mdlUrl("o1").c_str(), 0, 1000);
        ASSERT_TRUE(preloads()->syncForTesting());
        ASSERT_EQ(preloads()->pendingCountForTesting(), 2u);
        // The play of k1 reads from the network (a range the preloads do not ask for).
        Play play(key("k1"), server->url("/k1"), 100000);
        ASSERT_TRUE(play.opened);
        for (const std::string& name : row.dropped) EXPECT_TRUE(waitNotes(kCancelled, 0, key(name), 1)) << name;
        ASSERT_TRUE(preloads()->syncForTesting());
        // "busy" keeps the only place for the whole check, so a kept request cannot leave the list
        // by starting.
        EXPECT_EQ(preloads()->pendingCountForTesting(), row.kept.size());
        for (const std::string& name : row.kept) EXPECT_EQ(notes(kCancelled, 0, key(name)), 0u) << name;
        server->releaseAll();
    }
}

// "tmp_disable_cancel_preload": the host's cancel works only during the cold
// start ("tmp_cold_cancel_preload_sec" after the manager was made); once a
// check finds it over, it is over for good. (A manager of its own: the cold
// start is the manager's.)
TEST_F(PreloadConcurrency, CancelWorksOnlyDuringTheColdStartWhenAsked) {
    IntOverride disable(config().tmp_disable_cancel_preload, 1);
    server.reset(new HeldServer(100000));
    server->hold("/w");
    server->hold("/v");
    // Declared before `own`, so the host still exists while the manager is destroyed and may send
    // notes.
    RecordingHost local;
    MDLPreloadManager own(&config());
    local.install(own);
    own.open();
    auto cancelledNotes = [&](const std::string& fileKey) {
        size_t n = 0;
        for (const auto& call : local.ofCode(kCancelled)) n += call.text == fileKey;
        return n;
    };
    {
        // A million seconds is far beyond the run time of the test, so this cancel falls within
        // the cold start.
        IntOverride cold(config().tmp_cold_cancel_preload_sec, 1000000);
        own.preloadResource(mdlUrl("w").c_str(), 1000);
        ASSERT_TRUE(server->waitArrivals(1));
        own.cancel(key("w").c_str());
        ASSERT_TRUE(eventually([&] { return cancelledNotes(key("w")) == 1; })) << "within the cold start";
    }
    // The cold start is over (0 s), and stays over when it is made longer again.
    own.preloadResource(mdlUrl("v").c_str(), 1000);
    ASSERT_TRUE(server->waitArrivals(2));
    // The 0 makes the first check find the cold start over. The second round would allow the
    // cancel again if the answer were worked out afresh and not remembered.
    for (int seconds : {0, 1000000}) {
        IntOverride cold(config().tmp_cold_cancel_preload_sec, seconds);
        own.cancel(key("v").c_str());
        ASSERT_TRUE(own.syncForTesting());
        EXPECT_EQ(cancelledNotes(key("v")), 0u) << seconds;
    }
    EXPECT_EQ(own.runningCountForTesting(), 1);
    server->releaseAll();
    // Lets the downloads end before the manager is closed, as it goes out of scope right after.
    ASSERT_TRUE(eventually([&] { return own.runningCountForTesting() == 0; }));
    own.close();
}

// An idle request (level 10) waits while a normal preload runs, starts when
// nothing else does, gives way to a normal preload that starts downloading
// (going back to the idle queue) and starts again afterwards.
TEST_F(PreloadConcurrency, AnIdlePreloadRunsOnlyAlone) {
    server.reset(new HeldServer(100000));
    server->hold("/n1");
    server->hold("/idle");
    server->hold("/n2");
    manager()->preloadResource(mdlUrl("n1").c_str(), 1000);
    ASSERT_TRUE(server->waitArrivals(1));
    // Level 10 sends the request to the idle queue, which has counts of its own, separate from the
    // normal pending and running ones.
    manager()->preloadResource(mdlUrl("idle", "&l=10").c_str(), 1000);
    ASSERT_TRUE(preloads()->syncForTesting());
    EXPECT_EQ(preloads()->idlePendingCountForTesting(), 1u);
    EXPECT_EQ(preloads()->idleRunningCountForTesting(), 0u);
    server->release("/n1");
    ASSERT_TRUE(server->waitArrivals(2));
    EXPECT_EQ(server->order().back(), "/idle");
    ASSERT_TRUE(preloads()->syncForTesting());
    EXPECT_EQ(preloads()->idleRunningCountForTesting(), 1u);
    // A normal preload starts downloading: the idle one steps back.
    manager()->preloadResource(mdlUrl("n2").c_str(), 1000);
    // The arrival of "/n2" is the moment the normal preload starts downloading, and that is what
    // makes the idle one step back. The idle count may fall slightly later, so it is polled.
    ASSERT_TRUE(server->waitArrivals(3));
    ASSERT_TRUE(eventually([] { return preloads()->idleRunningCountForTesting() == 0; }));
    ASSERT_TRUE(preloads()->syncForTesting());
    EXPECT_EQ(preloads()->idlePendingCountForTesting(), 1u) << "queued again";
    EXPECT_EQ(notes(kCancelled, 0, key("idle")), 0u) << "a suspension is no cancel";
    server->release("/idle");
    server->release("/n2");
    // All three end: n1, n2 and the idle one, whose first fetch was broken off and made again.
    ASSERT_TRUE(eventually([this] { return completions() >= 3; }));
    const std::vector<std::string> order = server->order();
    EXPECT_EQ(std::count(order.begin(), order.end(), "/idle"), 2) << "fetched again after the suspension";
    EXPECT_EQ(preloads()->idlePendingCountForTesting(), 0u);
}

// A preload driven by a strategy center starts at once, keeps running when
// the host cancels all preloads and stops by its own id. (With the file keys
// of running preloads kept, a second one of the same key is refused.)
TEST_F(PreloadConcurrency, AStrategyCenterPreloadStopsOnlyByItsId) {
    IntOverride check(config().preload_check_filehash, 1);
    server.reset(new HeldServer(100000));
    server->hold("/s");
    server->hold("/t");
    // Built by hand because this entry takes a finished config and not a URL with a size.
    // Ownership passes with the call, so each attempt needs a new object.
    auto config = std::make_unique<MDLTaskConfig>();
    config->off = 0;
    config->endOff = 1000;
    config->requestPriority = 2;
    config->parseQuery(mdlUrl("s"), &Loader::get().config());
    // The returned id is the only handle for stopping this preload; an empty string means that it
    // was not started.
    const std::string id = preloads()->preloadFromStrategyCenter(std::move(config));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(server->waitArrivals(1));
    manager()->preloadResource(mdlUrl("t").c_str(), 1000);
    ASSERT_TRUE(server->waitArrivals(2));
    manager()->cancelAllPreloadTask();
    // The note for t proves that the cancel of all preloads has run, so the missing note for s is
    // no matter of timing.
    ASSERT_TRUE(waitNotes(kCancelled, 0, key("t"), 1));
    ASSERT_TRUE(preloads()->syncForTesting());
    EXPECT_EQ(notes(kCancelled, 0, key("s")), 0u) << "the strategy center's preload keeps running";
    // The same file key is not started twice.
    auto again = std::make_unique<MDLTaskConfig>();
    // Another range of the same file, so the refusal comes from the running file key and not from
    // overlapping offsets.
    again->off = 5000;
    again->endOff = 6000;
    again->requestPriority = 2;
    again->parseQuery(mdlUrl("s"), &Loader::get().config());
    EXPECT_TRUE(preloads()->preloadFromStrategyCenter(std::move(again)).empty());
    preloads()->cancelStrategyCenterPreload(id);
    ASSERT_TRUE(preloads()->syncForTesting());
    // Stopped: released now, it neither completes nor fails.
    server->releaseAll();
    auto later = std::make_unique<MDLTaskConfig>();
    later->off = 5000;
    later->endOff = 6000;
    later->requestPriority = 2;
    later->parseQuery(mdlUrl("s"), &Loader::get().config());
    EXPECT_FALSE(preloads()->preloadFromStrategyCenter(std::move(later)).empty()) << "the key is free again";
    // The third arrival, after the first fetch of s and the one of t, shows that the new preload
    // really downloads.
    ASSERT_TRUE(eventually([this] { return server->arrivals() >= 3; }));
}

// The list mode ("tmp_cancel_preload_opti") queues on the caller's thread:
// the request is pending when the call returns.
TEST_F(PreloadConcurrency, TheListModeQueuesOnTheCallersThread) {
    IntOverride listMode(config().tmp_cancel_preload_opti, 1);
    server.reset(new HeldServer(100000));
    config().cfg_max_preload_tasks.set(1);
    server->hold("/l1");
    manager()->preloadResource(mdlUrl("l1").c_str(), 1000);
    ASSERT_TRUE(server->waitArrivals(1));
    manager()->preloadResourceWithOffset(mdlUrl("l2").c_str(), 0, 1000);
    manager()->preloadResourceWithOffset(mdlUrl("l2").c_str(), 5000, 1000);
    // Deliberately read without a sync: in this mode the list has been changed before the call
    // returns.
    EXPECT_EQ(preloads()->pendingCountForTesting(), 2u) << "queued before any event ran";
    // A cancel by key drops the first pending request of the key, with one note.
    manager()->cancel(key("l2").c_str());
    ASSERT_TRUE(waitNotes(kCancelled, 0, key("l2"), 1));
    ASSERT_TRUE(preloads()->syncForTesting());
    // One of the two l2 requests is still there. In the default mode a cancel by key ended each of
    // the key's preloads in that test; here it takes only the first pending one.
    EXPECT_EQ(preloads()->pendingCountForTesting(), 1u);
    EXPECT_EQ(notes(kCancelled, 0, key("l2")), 1u);
    server->releaseAll();
    // Two completions: l1, which was never cancelled, and the l2 request that was left.
    ASSERT_TRUE(eventually([this] { return completions() >= 2; }));
}

// ------------------------------------------------------------------ the main road

TEST_F(PreloadConcurrency, APreloadedRangeIsReadFromDiskWithoutAnotherRequest) {
    server.reset(new HeldServer(1000000));
    // A size of 0 asks for the default amount, 524288 bytes. The range header counts its end
    // inclusively, so it ends at 524287.
    manager()->preloadResource(mdlUrl("m").c_str(), 0);
    ASSERT_TRUE(eventually([this] { return completions() >= 1; }));
    const std::vector<HttpRequest> log = server->http().log();
    ASSERT_EQ(log.size(), 1u);
    // Starting from -2 keeps a value that was never filled in from passing for a real offset.
    int64_t start = -2, end = -2;
    ASSERT_TRUE(log[0].range(&start, &end));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 524287) << "512 KiB by default";
    EXPECT_EQ(log[0].header("X-ReqType"), "preload");
    // Returns a string that the caller releases with free(). It must equal the trace id header the
    // server received.
    char* traceId = manager()->getPreloadTraceId(key("m").c_str());
    ASSERT_NE(traceId, nullptr);
    EXPECT_EQ(log[0].header("X-Zv-Traceid"), traceId);
    free(traceId);

    // Asks for exactly the preloaded bytes, 0 to 524288 with the end excluded; one byte more would
    // justify another request.
    auto play = makeConfig(key("m"), {server->url("/m")}, 1, 0, 524288);
    MDLTaskFactory* factory = Loader::get().factory();
    MDLTask* task = factory->obtainTask(key("m"), play, std::make_shared<MDLStrategyConfig>(), 0);
    ASSERT_NE(task, nullptr);
    RecordingListener listener;
    task->setListener(&listener);
    ASSERT_EQ(task->open(1), 0);
    const std::string got = readRange(task, listener, 0, 524288);
    task->setListener(nullptr);
    task->close();
    factory->givebackTask(task);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of half a megabyte.
    EXPECT_TRUE(got == patternBytes(0, 524288));
    EXPECT_EQ(server->http().requests(), 1);
}

TEST_F(PreloadConcurrency, TraceRecordsAndMissReasonsForTheHost) {
    server.reset(new HeldServer(100000));
    // These two settings are not among those the fixture saves, so the test switches them off
    // again itself.
    config().cfg_preload_miss_reason.set(1);
    config().cfg_preload_trace_id.set(1);
    // Set before the preload, because the record is filed under the play trace id in force at that
    // time and is later asked for by it.
    manager()->setInt64ValueByStrKey(30001, "play-trace-1", 0);
    manager()->preloadResource(mdlUrl("r").c_str(), 1000);
    ASSERT_TRUE(eventually([this] { return completions() >= 1; }));
    ASSERT_TRUE(preloads()->syncForTesting());
    // The answers go by what is known: 3 when both arguments match a preload, 2 when the second is
    // known but belongs to another file, 1 when the second was never preloaded, and 0 while the
    // setting is off.
    EXPECT_EQ(manager()->getMissReason(key("r").c_str(), key("r").c_str()), 3);
    EXPECT_EQ(manager()->getMissReason("another-file", key("r").c_str()), 2);
    EXPECT_EQ(manager()->getMissReason(key("r").c_str(), "never-preloaded"), 1);
    const std::string record = preloads()->getPreloadLog("play-trace-1");
    EXPECT_NE(record.find(key("r")), std::string::npos) << record;
    const Json::Value parsed = zvtest::parseRecord(record);
    EXPECT_EQ(parsed["start"].asInt(), 1);
    EXPECT_EQ(parsed["stop"].asInt(), 1);
    EXPECT_TRUE(preloads()->getPreloadLog("unknown-trace").empty());
    // A reset trace id is made anew on the next preload of the key.
    char* first = manager()->getPreloadTraceId(key("r").c_str());
    ASSERT_NE(first, nullptr);
    manager()->resetPreloadTraceId(key("r").c_str());
    // After the reset there is no id until the key is preloaded again. The string fetched earlier
    // is the test's own copy and is still freed below.
    EXPECT_EQ(manager()->getPreloadTraceId(key("r").c_str()), nullptr);
    free(first);
    config().cfg_preload_miss_reason.set(0);
    config().cfg_preload_trace_id.set(0);
    EXPECT_EQ(manager()->getMissReason(key("r").c_str(), key("r").c_str()), 0) << "off";
}

// ------------------------------------------------------------------ bad input

TEST_F(PreloadConcurrency, RefusalsCarryTheirCodes) {
    server.reset(new HeldServer(1000000));
    config().cfg_max_preload_tasks.set(1);
    manager()->preloadResource(nullptr, 100);
    const std::string bad = mdlUrl("neg");
    manager()->preloadResourceWithOffset(bad.c_str(), -1, 100);
    ASSERT_TRUE(eventually([] { return host().ofCode(kRefused).size() >= 2; }));
    auto refused = host().ofCode(kRefused);
    // A null URL is reported without a text, while the negative offset is reported with the full
    // request URL. No file key is used in either case.
    EXPECT_EQ(refused[0].first, -4000);
    EXPECT_FALSE(refused[0].hasText);
    EXPECT_EQ(refused[0].second, 2);
    EXPECT_EQ(refused[1].first, -4000);
    EXPECT_EQ(refused[1].text, bad);

    server->hold("/d");
    manager()->preloadResourceWithOffset(mdlUrl("d").c_str(), 0, 1000);
    ASSERT_TRUE(server->waitArrivals(1));
    manager()->preloadResourceWithOffset(mdlUrl("d").c_str(), 5000, 1000);
    // The extra parameter makes this URL different from the others for d, so the refusal can be
    // matched to this one request by its text.
    const std::string overlapping = mdlUrl("d", "&o=1");
    // Starts at 5500, inside the pending range 5000 to 5999, and is refused with -1001.
    manager()->preloadResourceWithOffset(overlapping.c_str(), 5500, 1000);
    ASSERT_TRUE(waitNotes(kRefused, -1001, overlapping, 1));
    // Equal offsets do not collide.
    manager()->preloadResourceWithOffset(mdlUrl("d").c_str(), 5000, 2000);
    // The pending list fills up to 21 while the running limit is reached.
    for (int i = 0; i < 19; ++i) {
        manager()->preloadResourceWithOffset(mdlUrl("d").c_str(), 100000 + 10000 * i, 1000);
    }
    ASSERT_TRUE(preloads()->syncForTesting());
    EXPECT_EQ(preloads()->pendingCountForTesting(), 21u);
    const std::string full = mdlUrl("d", "&full=1");
    // Request number 22 for the list. Its offset is clear of the other ranges, so -1002 can only
    // mean that the list is full.
    manager()->preloadResourceWithOffset(full.c_str(), 900000, 1000);
    ASSERT_TRUE(waitNotes(kRefused, -1002, full, 1));
    // The null URL, the negative offset, the overlap and the full list. Refused requests must not
    // be reported twice.
    EXPECT_EQ(host().ofCode(kRefused).size(), 4u);
    manager()->cancelAllPreloadTask();
    // The 21 pending requests and the running one each get a note of their own.
    ASSERT_TRUE(waitNotes(kCancelled, 0, key("d"), 22));
}

TEST_F(PreloadConcurrency, AFailedDownloadIsReportedWithItsFileKey) {
    server.reset(new HeldServer(100000));
    server->fail("/f");
    manager()->preloadResource(mdlUrl("f").c_str(), 1000);
    // A download that fails after it was accepted uses the same code 8, but with a first value of
    // 0 and the file key as text. Requests turned away carry a negative code.
    ASSERT_TRUE(waitNotes(kRefused, 0, key("f"), 1));
    EXPECT_EQ(completions(), 0u);
}

TEST_F(PreloadConcurrency, RequestsOutsideOpenAndCloseAreRefused) {
    RecordingHost local;
    MDLPreloadManager standalone(&config());
    local.install(standalone);
    standalone.preloadResource("mdl://id/?rk=a&k=a&u0=http://127.0.0.1:1/a", 10);
    standalone.open();
    standalone.close();
    standalone.preloadResource("mdl://id/?rk=a&k=a&u0=http://127.0.0.1:1/a", 10);
    // Read without waiting: both refusals are delivered within the call itself, since no queue is
    // at work before open() or after close().
    auto calls = local.take();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.code, kRefused);
        EXPECT_EQ(call.first, -4000);
    }
}

// ------------------------------------------------------------------ precise preloads

// A host demuxer whose index is a table; it checks that it can read the header.
class TableDemuxer : public FFDemuxerHandle, public FFDemuxerAdapter {
public:
    FFDemuxerAdapter* createAdapter() override { return this; }
    // Nothing to free: the adapter is the object itself, and the test owns it.
    void releaseAdapter(FFDemuxerAdapter*) override {}
    int open() override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (failOpen) return -1;
        // A read callback takes precedence over a path. With the callback, the header is read in
        // full and compared byte for byte.
        if (mRead) {
            std::string header(static_cast<size_t>(mSize), '\0');
            int64_t got = 0;
            // A read may return fewer bytes than asked for, so the loop goes on from `got`. Zero
            // or a negative result ends it early, and the size comparison below then fails.
            while (got < mSize) {
                const int n = mRead(mUser, got, reinterpret_cast<uint8_t*>(&header[static_cast<size_t>(got)]),
                                    static_cast<int>(mSize - got));
                if (n <= 0) break;
                got += n;
            }
            headerMatched = got == mSize && header == patternBytes(0, mSize);
        } else {
            struct stat st;
            // For a file only its presence and a size of at least 1000 bytes are checked, which is
            // the header_size the tests put into their URLs.
            headerMatched = stat(mPath.c_str(), &st) == 0 && st.st_size >= 1000;
        }
        return 0;
    }
    void close() override {}
    void setSource(const char* path) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mPath = path;
        // Drops a callback set earlier, so the source given last is the one open() uses.
        mRead = nullptr;
    }
    void setIntOption(int, int) override {}
    void getFragmentInfo(FFDemuxerFragmentEntry** entries, int* count, int) override {
        *entries = mEntries;
        *count = 4;
    }
    // The entries are a member array and not allocated, so handing them back only clears the
    // caller's pointer.
    void freeFragmentInfo(FFDemuxerFragmentEntry** entries) override { *entries = nullptr; }
    void setReadCallback(void* user, FFDemuxerReadFunc read, int64_t size) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mUser = user;
        mRead = read;
        mSize = size;
    }
    bool matched() {
        std::lock_guard<std::mutex> lock(mMutex);
        return headerMatched;
    }

    // Set before the demuxer is registered; there is no locked setter for it.
    bool failOpen = false;

private:
    std::mutex mMutex;
    // Each entry is an offset in the file followed by the fragment's start time in milliseconds.
    FFDemuxerFragmentEntry mEntries[4] = {{1000, 0}, {50000, 1000}, {100000, 2000}, {150000, 3000}};
    std::string mPath;
    void* mUser = nullptr;
    FFDemuxerReadFunc mRead = nullptr;
    int64_t mSize = 0;
    bool headerMatched = false;
};

class PrecisePreloadConcurrency : public PreloadFixture {
protected:
    void TearDown() override {
        // The base class first brings the running preloads to an end; only then may the holder
        // they use be reset.
        PreloadFixture::TearDown();
        MDLFFDemuxerHolder::getInstance()->resetForTesting();
    }
};

TEST_F(PrecisePreloadConcurrency, TheHeaderGivesTheRangeOfThePlayTime) {
    // The index: fragments at 0, 1000, 2000 and 3000 ms from offsets 1000,
    // 50000, 100000 and 150000; the MP4 forward size is 5000.
    struct Row {
        int readType;
        const char* query;
        int64_t size;
        int64_t start;
        int64_t end;
        const char* why;
    } rows[] = {
        {0, "&timestamp=1500&preload_duration_milli=1000", 0, 45000, 149999, "file: fragment 1 less 5000 to the end of 2"},
        {1, "&timestamp=1500&preload_duration_milli=1000", 0, 45000, 149999, "header read through the download"},
        {0, "&timestamp=500&preload_duration_milli=1000", 0, 1000, 99999, "a start below the forward size stays"},
        {1, "&timestamp=1500", 300000, 45000, 349999, "no duration: the requested size from the found start"},
    };
    for (const Row& row : rows) {
        server.reset(new HeldServer(400000));
        host().take();
        TableDemuxer demuxer;
        MDLFFDemuxerHolder* holder = MDLFFDemuxerHolder::getInstance();
        ASSERT_TRUE(holder->parseConfig(std::string(R"({"enable":1,"read_data_type":)") + std::to_string(row.readType) + "}"));
        // Cast to the handle's base class before it becomes an integer. The class has two bases,
        // so the object's address and that of the wanted base need not be the same.
        manager()->setDemuxerHandle(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(static_cast<FFDemuxerHandle*>(&demuxer))));
        manager()->preloadResource(mdlUrl("v", std::string("&header_size=1000") + row.query).c_str(), row.size);
        ASSERT_TRUE(eventually([this] { return completions() >= 1; })) << row.why;
        const std::vector<HttpRequest> log = server->http().log();
        // A precise preload makes two requests: the header first, and then the range worked out
        // from it.
        ASSERT_EQ(log.size(), 2u) << row.why;
        int64_t start = -2, end = -2;
        ASSERT_TRUE(log[0].range(&start, &end));
        EXPECT_EQ(start, 0);
        EXPECT_EQ(end, 999) << "the header";
        ASSERT_TRUE(log[1].range(&start, &end));
        EXPECT_EQ(start, row.start) << row.why;
        EXPECT_EQ(end, row.end) << row.why;
        EXPECT_TRUE(demuxer.matched()) << row.why;
        // The demuxer is local to the round, so the holder has to forget its address before it
        // goes out of scope.
        holder->setDemuxerHandle(0);
        mPrefix += "n";
    }
}

TEST_F(PrecisePreloadConcurrency, ADemuxerThatDoesNotOpenFailsThePreload) {
    server.reset(new HeldServer(400000));
    TableDemuxer demuxer;
    demuxer.failOpen = true;
    ASSERT_TRUE(MDLFFDemuxerHolder::getInstance()->parseConfig(R"({"enable":1})"));
    manager()->setDemuxerHandle(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(static_cast<FFDemuxerHandle*>(&demuxer))));
    manager()->preloadResource(mdlUrl("x", "&header_size=1000&timestamp=1500").c_str(), 0);
    ASSERT_TRUE(waitNotes(kRefused, 0, key("x"), 1));
    // Without an index there is no range to work out, so the preload fails and does not fall back
    // to fetching from the start.
    EXPECT_EQ(server->http().requests(), 1) << "the header only";
    MDLFFDemuxerHolder::getInstance()->setDemuxerHandle(0);
}

// ------------------------------------------------------------------ cache tasks

class CacheTaskConcurrency : public PreloadFixture {
protected:
    static MDLCacheTaskManager* cache() { return manager()->getCacheTaskManager(); }
    // Runs everything posted so far on the loader manager's queue.
    static void sync() {
        MDLEvent event;
        event.func = [](void*) { return 0; };
        // The empty event takes its place behind those posted earlier, so its return means that
        // they have been handled.
        manager()->getEventQueue()->sendEvent(event);
    }
    size_t cacheNotes(int code, const std::string& text) {
        size_t n = 0;
        // The second value 3 tells cache tasks apart from preloads. An empty `text` accepts a note
        // with any text.
        for (const auto& call : host().ofCode(code)) n += call.second == 3 && (text.empty() || call.text == text);
        return n;
    }
};

TEST_F(CacheTaskConcurrency, OneTaskPerKeyAndAFinishedKeyMayBeAskedAgain) {
    server.reset(new HeldServer(200000));
    server->hold("/c");
    manager()->downloadResource(mdlUrl("c").c_str());
    manager()->downloadResource(mdlUrl("c").c_str());
    ASSERT_TRUE(server->waitArrivals(1));
    // The repeats cover two moments: before the first request was seen at the server and while its
    // download is under way. Both are absorbed by the task that exists.
    manager()->downloadResource(mdlUrl("c").c_str());
    sync();
    EXPECT_EQ(cache()->workingCountForTesting(), 1u);
    EXPECT_EQ(cache()->pendingCountForTesting(), 0u);

    server->release("/c");
    ASSERT_TRUE(eventually([this] { return cacheNotes(21, "") >= 1; }));
    // The finish note and the removal of the task are separate steps. Asking again before the key
    // is free would count as one more repeat.
    ASSERT_TRUE(eventually([] { return cache()->workingCountForTesting() == 0; }));
    EXPECT_EQ(server->http().requests(), 1);
    manager()->downloadResource(mdlUrl("c").c_str());
    ASSERT_TRUE(eventually([this] { return cacheNotes(21, "") >= 2; }));
    ASSERT_TRUE(eventually([] { return cache()->workingCountForTesting() == 0; }));
}

TEST_F(CacheTaskConcurrency, WithdrawalStopsTheKeysTaskOnly) {
    server.reset(new HeldServer(200000));
    server->hold("/w");
    server->hold("/s");
    manager()->downloadResource(mdlUrl("w").c_str());
    manager()->downloadResource(mdlUrl("s").c_str());
    ASSERT_TRUE(server->waitArrivals(2));
    sync();
    // Withdrawing an unknown key must do nothing and must leave the two real tasks alone.
    manager()->suspendedDownload(key("nothing").c_str());
    manager()->suspendedDownload(key("w").c_str());
    sync();
    EXPECT_FALSE(cache()->isWorkingForTesting(key("w")));
    EXPECT_TRUE(cache()->isWorkingForTesting(key("s")));
    server->releaseAll();
    // This finish note belongs to s, the only task still working; w was stopped before its path
    // was released.
    ASSERT_TRUE(eventually([this] { return cacheNotes(21, "") >= 1; }));
    ASSERT_TRUE(eventually([] { return cache()->workingCountForTesting() == 0; }));
    // The withdrawn key may be asked for again.
    manager()->downloadResource(mdlUrl("w").c_str());
    ASSERT_TRUE(eventually([this] { return cacheNotes(21, "") >= 2; }));
}

// The trace callback is a bare function pointer with no user argument, so its results go to
// globals. The lock is there because traces may come from other threads.
std::mutex gTraceMutex;
std::vector<std::string> gTraces;
void captureTrace(const char*, const char*, unsigned, const char*, unsigned, const char* format, ...) {
    char buffer[2048];
    va_list args;
    // Formats the message into a fixed buffer, so a trace longer than 2047 characters is cut off.
    // The strings searched for below are short and stand near the start.
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(gTraceMutex);
    gTraces.push_back(buffer);
}

TEST_F(CacheTaskConcurrency, InvalidRequestsOnlyLeaveATraceWithoutTheQuery) {
    set_varn_callback_v2(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&captureTrace)));
    set_varn_enable_v2(1);
    // Three URLs each lack a required part: rk, then k, then the server URL. The key in this one
    // is distinctive, so its presence in a trace is easy to find.
    const std::string withoutRk = "mdl://id/?k=secretkey&u0=http://127.0.0.1:1/a";
    manager()->downloadResource(withoutRk.c_str());
    manager()->downloadResource("mdl://id/?rk=r&u0=http://127.0.0.1:1/a");
    manager()->downloadResource("mdl://id/?rk=r&k=k");
    manager()->downloadResource("");
    // Tracing is switched off before the callback is taken away, and only then are the messages
    // collected.
    set_varn_enable_v2(0);
    set_varn_callback_v2(0);
    std::vector<std::string> traces;
    {
        std::lock_guard<std::mutex> lock(gTraceMutex);
        traces.swap(gTraces);
    }
    size_t invalid = 0;
    for (const std::string& t : traces) {
        if (t.find("download task is invalid: ") != std::string::npos) {
            ++invalid;
            EXPECT_EQ(t.find("secretkey"), std::string::npos) << t;
            // The query is replaced by dots, so a trace still shows which kind of URL was rejected
            // but not its keys.
            EXPECT_NE(t.find("mdl://id/?..."), std::string::npos) << t;
        }
    }
    // The three incomplete URLs. The empty string is turned away earlier with a message of its
    // own, which is checked next.
    EXPECT_EQ(invalid, 3u);
    EXPECT_TRUE(std::any_of(traces.begin(), traces.end(),
                            [](const std::string& t) { return t.find("invalid input, failed") != std::string::npos; }));
    sync();
    EXPECT_EQ(cache()->workingCountForTesting(), 0u);
    EXPECT_EQ(cache()->pendingCountForTesting(), 0u);
    // The host is not told about these requests; the trace is the only sign of them.
    EXPECT_EQ(cacheNotes(20, ""), 0u);
}

TEST_F(CacheTaskConcurrency, AFatalErrorReachesTheHostAndFreesTheKey) {
    server.reset(new HeldServer(200000));
    server->fail("/e");
    manager()->downloadResource(mdlUrl("e").c_str());
    ASSERT_TRUE(eventually([this] { return cacheNotes(20, key("e")) >= 1; }));
    // Polled separately because the error note may arrive before the task has been removed and its
    // key freed.
    ASSERT_TRUE(eventually([] { return cache()->workingCountForTesting() == 0; }));
    EXPECT_EQ(cacheNotes(21, ""), 0u);
}

} // namespace
