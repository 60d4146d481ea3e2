#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "player/formats/qash/QashEventContext.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"

using namespace zvtest::qashtest;
using zvtest::LoopbackHttpServer;
using Behaviour = zvtest::LoopbackHttpServer::Behaviour;

namespace {

// An event thread on a player stand-in, recording the order its events run.
struct EventFixture {
    Light<FakeSource> source{new FakeSource()};
    Light<BaseEventThread> thread{new BaseEventThread(source.get())};
    std::mutex mutex;
    std::vector<int> order;
    std::mutex gateMutex;
    std::condition_variable gateCond;
    bool open = false;

    ~EventFixture() {
        release();
        thread->closeThread();
    }
    void release() {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
        gateCond.notify_all();
    }
    Light<BaseEvent> recording(int id) {
        Light<BaseEvent> e(new NormalEvent());
        e->task = [this, id](void*) -> void* {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(id);
            return reinterpret_cast<void*>(1);
        };
        return e;
    }
    Light<BaseEvent> gate() {
        Light<BaseEvent> e(new NormalEvent());
        e->task = [this](void*) -> void* {
            std::unique_lock<std::mutex> lock(gateMutex);
            gateCond.wait(lock, [&] { return open; });
            return reinterpret_cast<void*>(1);
        };
        return e;
    }
    std::vector<int> ran() {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }
};

TEST(QashEventConcurrency, QueueOrderByTargetTime) {
    EventFixture f;
    ASSERT_EQ(f.thread->openThread(), 0);
    Light<BaseEvent> gate = f.gate();
    ASSERT_EQ(f.thread->postTask(gate, 0), 0);
    ASSERT_TRUE(waitUntil([&] { return f.thread->getState(gate) == kDownloadExecuting; }));
    const int64_t base = BaseEventThread::nowMs();
    // Equal target times keep their order; an earlier target goes ahead of
    // waiting later ones, never ahead of the executing one.
    std::vector<Light<BaseEvent>> events;
    const int64_t targets[] = {base + 30, base + 30, base + 10, base + 30, base + 20};
    for (int i = 0; i < 5; ++i) {
        events.push_back(f.recording(i));
        ASSERT_EQ(f.thread->postTaskTargetTime(events.back(), targets[i]), 0);
    }
    EXPECT_EQ(f.thread->postTask(Light<BaseEvent>(), 0), -1);
    f.release();
    ASSERT_TRUE(waitUntil([&] { return f.ran().size() == 5; }));
    EXPECT_EQ(f.ran(), (std::vector<int>{2, 4, 0, 1, 3}));
    // Finished events with results wait for their owner.
    void* out = nullptr;
    EXPECT_EQ(f.thread->getResult(events[0], &out), 0);
    EXPECT_EQ(out, reinterpret_cast<void*>(1));
    EXPECT_EQ(f.thread->getState(events[0]), 0);
    EXPECT_EQ(f.thread->getResultNoWaitFinish(events[1], &out), 0);
    EXPECT_TRUE(f.thread->removeEventTask(events[2]));
    EXPECT_FALSE(f.thread->removeEventTask(events[2]));
}

TEST(QashEventConcurrency, FailedWorkLeavesTheQueueAndWaitingWorkCanBeRemoved) {
    EventFixture f;
    ASSERT_EQ(f.thread->openThread(), 0);
    Light<BaseEvent> failing(new NormalEvent());
    failing->task = [](void*) -> void* { return nullptr; };
    ASSERT_EQ(f.thread->postTask(failing, 0), 0);
    ASSERT_TRUE(waitUntil([&] { return f.thread->getState(failing) == 0; }));
    Light<BaseEvent> gate = f.gate();
    f.thread->postTask(gate, 0);
    ASSERT_TRUE(waitUntil([&] { return f.thread->getState(gate) == kDownloadExecuting; }));
    Light<BaseEvent> later = f.recording(7);
    f.thread->postTask(later, 0);
    EXPECT_EQ(f.thread->getState(later), kDownloadWaitToExecute);
    void* out = nullptr;
    EXPECT_EQ(f.thread->getResultNoWaitFinish(later, &out), -1);
    EXPECT_TRUE(f.thread->removeEventTask(later));
    f.release();
    void* result = nullptr;
    EXPECT_EQ(f.thread->getResult(gate, &result), 0);
    EXPECT_TRUE(f.ran().empty());
}

struct ContextFixture {
    LoopbackHttpServer server;
    std::string body;
    AVFormatContext* s = nullptr;
    Light<FakeSource> source{new FakeSource()};
    Light<QashEventContext> ctx;

    explicit ContextFixture(bool moreIoTasks) {
        for (int i = 0; i < 50000; ++i) body.push_back(static_cast<char>(i * 13));
        server.setBody("/f", body);
        source->config->setIntValue(42132, moreIoTasks ? 1 : 0);
        s = newQashContext();
        ctx = Light<QashEventContext>(new QashEventContext(s, source.get()));
    }
    ~ContextFixture() {
        ctx->closeDownloadThread();
        ctx = nullptr;
        s->opaque = nullptr;
        freeQashContext(s);
    }
    int put(AVMediaType media, int64_t start, int64_t end, int64_t time = 0) {
        const std::string url = server.url("/f");
        fragment f{start, end, const_cast<char*>(url.c_str())};
        AVDictionary* d = nullptr;
        av_dict_set_int(&d, "offset", start, 0);
        if (end > 0) av_dict_set_int(&d, "end_offset", end, 0);
        av_dict_set_int(&d, "async_task_info_id", 3, 0);
        const int ret = ctx->putDownloadFragment(media, &f, time, d);
        av_dict_free(&d);
        return ret;
    }
    fragment frag(int64_t start, int64_t end) {
        urlText = server.url("/f");
        return fragment{start, end, const_cast<char*>(urlText.c_str())};
    }
    // Takes the media's finished download of [start, end): its input gives
    // the body's bytes there.
    void expectHandedOver(AVMediaType media, int64_t start, int64_t end) {
        fragment f = frag(start, end);
        AVIOContext* io = nullptr;
        ctx->getDownloadTask(media, &f, &io);
        ASSERT_NE(io, nullptr);
        const size_t n = static_cast<size_t>(end - start);
        std::string got(n, '\0');
        EXPECT_EQ(avio_read(io, reinterpret_cast<unsigned char*>(&got[0]), static_cast<int>(n)), static_cast<int>(n));
        EXPECT_TRUE(got == body.substr(static_cast<size_t>(start), n));
        avio_closep(&io);
    }
    std::string urlText;
};

TEST(QashEventConcurrency, DownloadsHandedOverAndDuplicatesRefused) {
    for (bool more : {false, true}) {
        ContextFixture f(more);
        ASSERT_EQ(f.ctx->openDownloadThread(0, 0), 0);
        EXPECT_TRUE(f.ctx->downloadThreadRunning());
        ASSERT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 100, 2100), 0);
        EXPECT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 100, 2100), 6) << more;
        EXPECT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 5000, 6000), more ? 0 : 6) << more;
        EXPECT_TRUE(f.ctx->hasPutDownloadTask(AVMEDIA_TYPE_VIDEO));
        EXPECT_FALSE(f.ctx->hasPutDownloadTask(AVMEDIA_TYPE_AUDIO));
        fragment same = f.frag(100, 2100);
        ASSERT_TRUE(waitUntil([&] { return f.ctx->getDownloadTaskState(AVMEDIA_TYPE_VIDEO, &same) == kDownloadFinish; }));
        // The media is not compared: an audio probe of the same range answers.
        EXPECT_EQ(f.ctx->getDownloadTaskState(AVMEDIA_TYPE_AUDIO, &same), kDownloadFinish);
        if (!more) {
            // The first download of the media; with more tasks a later video
            // download was queued ahead of the waiting one.
            AsyncDownloadInfo info{-1, -1};
            f.ctx->getDownloadInfos(AVMEDIA_TYPE_VIDEO, &info);
            EXPECT_EQ(info.info_id, 3);
            EXPECT_EQ(info.offset, 100);
        }
        f.expectHandedOver(AVMEDIA_TYPE_VIDEO, 100, 2100);
    }
}

TEST(QashEventConcurrency, ClearWhileExecutingAndDoubleClose) {
    ContextFixture f(false);
    f.server.setBehaviour(Behaviour::kSilent);
    ASSERT_EQ(f.ctx->openDownloadThread(1, 0), 0);
    ASSERT_EQ(f.put(AVMEDIA_TYPE_AUDIO, 0, 1000), 0);
    ASSERT_TRUE(waitUntil([&] { return f.ctx->getDownloadState(AVMEDIA_TYPE_AUDIO) == kDownloadExecuting; }));
    ASSERT_TRUE(f.server.waitForRequests(1, std::chrono::seconds(20)));
    // An open task waits behind the executing download: taken, it is removed
    // without running and the output stays untouched.
    ASSERT_EQ(f.ctx->putOpenRepresentationTask(4), 0);
    EXPECT_TRUE(f.ctx->isOpenRepresentationTaskAvabiable(4));
    AVFormatContext* marker = reinterpret_cast<AVFormatContext*>(0x1);
    AVFormatContext* out = marker;
    f.ctx->getFormatContext(4, &out);
    EXPECT_EQ(out, marker);
    EXPECT_FALSE(f.ctx->isOpenRepresentationTaskAvabiable(4));
    // The executing download stays, cancelled; the thread removes it when it ends.
    f.ctx->clearAvioDownloadTasks();
    EXPECT_TRUE(f.ctx->hasPutDownloadTask(AVMEDIA_TYPE_AUDIO));
    ASSERT_TRUE(waitUntil([&] { return !f.ctx->hasPutDownloadTask(AVMEDIA_TYPE_AUDIO); }));
    f.ctx->closeDownloadThread();
    EXPECT_FALSE(f.ctx->downloadThreadRunning());
    f.ctx->closeDownloadThread();
}

// Ends, after `seconds`, an open that nobody cancels (through the format
// context's own interrupt callback, which the event thread's callback asks
// last), so that a test of cancelling cannot hang.
class Watchdog {
public:
    Watchdog(AVFormatContext* s, int seconds) : mThread([this, seconds] {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mCond.wait_for(lock, std::chrono::seconds(seconds), [&] { return mDone; })) mFired = 1;
    }) {
        s->interrupt_callback.callback = [](void* opaque) { return static_cast<std::atomic<int>*>(opaque)->load(); };
        s->interrupt_callback.opaque = &mFired;
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mDone = true;
        }
        mCond.notify_all();
        mThread.join();
    }
    bool fired() const { return mFired.load() != 0; }

private:
    std::atomic<int> mFired{0};
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mDone = false;
    std::thread mThread;
};

// Taking another range, or the same one without wanting it, cancels the
// running download: its open is aborted at once and nothing is handed out.
TEST(QashEventConcurrency, TakingAnotherRangeCancelsTheRunningDownload) {
    for (bool sameRange : {false, true}) {
        SCOPED_TRACE(sameRange ? "the same range, not wanted" : "another range");
        ContextFixture f(false);
        f.server.setBehaviour(Behaviour::kSilent);
        Watchdog watchdog(f.s, 10);
        ASSERT_EQ(f.ctx->openDownloadThread(0, 0), 0);
        ASSERT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 0, 1000), 0);
        ASSERT_TRUE(waitUntil([&] { return f.ctx->getDownloadState(AVMEDIA_TYPE_VIDEO) == kDownloadExecuting; }));
        ASSERT_TRUE(f.server.waitForRequests(1, std::chrono::seconds(20)));
        fragment taken = sameRange ? f.frag(0, 1000) : f.frag(2000, 3000);
        AVIOContext* io = nullptr;
        f.ctx->getDownloadTask(AVMEDIA_TYPE_VIDEO, &taken, sameRange ? nullptr : &io);
        EXPECT_FALSE(watchdog.fired()) << "the running open was not cancelled";
        EXPECT_EQ(io, nullptr);
        EXPECT_FALSE(f.ctx->hasPutDownloadTask(AVMEDIA_TYPE_VIDEO));
        // The thread goes on: the next download is served and handed over.
        f.server.setBehaviour(Behaviour::kServe);
        ASSERT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 100, 600), 0);
        fragment next = f.frag(100, 600);
        ASSERT_TRUE(waitUntil([&] { return f.ctx->getDownloadTaskState(AVMEDIA_TYPE_VIDEO, &next) == kDownloadFinish; }));
        f.expectHandedOver(AVMEDIA_TYPE_VIDEO, 100, 600);
    }
}

// Where waiting work is queued: a video download ahead of everything that
// waits, an audio download behind waiting downloads but ahead of waiting
// opens. Seen in the order the work runs once the executing download goes.
TEST(QashEventConcurrency, TargetTimesOfDownloads) {
    ContextFixture f(true);
    // The first download and the audio one hang; the second video download is served.
    f.server.queueBehaviours({Behaviour::kSilent, Behaviour::kServe, Behaviour::kSilent});
    ASSERT_EQ(f.ctx->openDownloadThread(0, 0), 0);
    // Nothing waits: now.
    EXPECT_EQ(f.ctx->getTaskTargetTime(AVMEDIA_TYPE_VIDEO, 0), -1);
    EXPECT_EQ(f.ctx->getTaskTargetTime(AVMEDIA_TYPE_AUDIO, 0), -1);
    ASSERT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 0, 1000), 0);
    ASSERT_TRUE(waitUntil([&] { return f.ctx->getDownloadState(AVMEDIA_TYPE_VIDEO) == kDownloadExecuting; }));
    ASSERT_TRUE(f.server.waitForRequests(1, std::chrono::seconds(20)));
    // Waiting: an open (posted now), then audio, then a second video download.
    ASSERT_EQ(f.ctx->putOpenRepresentationTask(8), 0);
    const int64_t beforeAudio = f.ctx->getTaskTargetTime(AVMEDIA_TYPE_AUDIO, 0);
    EXPECT_GT(beforeAudio, 0) << "behind nothing but the open";
    EXPECT_EQ(f.ctx->getTaskTargetTime(AVMEDIA_TYPE_VIDEO, 0), beforeAudio) << "both go ahead of the open";
    ASSERT_EQ(f.put(AVMEDIA_TYPE_AUDIO, 5000, 5500, 100), 0);
    EXPECT_EQ(f.ctx->getTaskTargetTime(AVMEDIA_TYPE_AUDIO, 0), beforeAudio) << "the next audio still ahead of the open";
    EXPECT_EQ(f.ctx->getTaskTargetTime(AVMEDIA_TYPE_VIDEO, 0), beforeAudio - 1) << "video ahead of the audio";
    ASSERT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 2000, 3000), 0);
    // The hanging download goes: the second video runs, then the audio,
    // while the open still waits behind it.
    fragment first = f.frag(0, 1000);
    f.ctx->getDownloadTask(AVMEDIA_TYPE_VIDEO, &first, nullptr);
    ASSERT_TRUE(f.server.waitForRequests(3, std::chrono::seconds(20)));
    EXPECT_TRUE(f.ctx->isOpenRepresentationTaskAvabiable(8)) << "the open has not run";
    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // (Asserted: a wrong order leaves a hanging download for the fixture to cancel.)
    ASSERT_EQ(requests[1].headers.at("range"), "bytes=2000-2999");
    ASSERT_EQ(requests[2].headers.at("range"), "bytes=5000-5499");
    f.expectHandedOver(AVMEDIA_TYPE_VIDEO, 2000, 3000);
}

} // namespace
