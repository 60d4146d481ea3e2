/*
 * Tests the download service of QashFmtContext against a loopback server. A range is put into the
 * slot of its media type, a worker thread opens it, and getDownloadTask hands the opened input to
 * a caller that names the same range; naming another range gives up the slot's work instead.
 * Several tests keep the server silent so that the worker is held inside an open, then check slot
 * states and request counts from the test thread. The choice between waiting slots is tested as a
 * plain function, without a thread.
 */
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/mem.h>
}

#include "player/formats/qash/QashFmtContext.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"

using namespace zvtest::qashtest;
using zvtest::LoopbackHttpServer;
using Behaviour = zvtest::LoopbackHttpServer::Behaviour;

namespace {

TEST(QashDownloadOrder, SlotChoice) {
    // The result is 0 for video, 1 for audio and -1 when nothing waits. With both waiting, audio
    // wins only if optimize is set, the video range does not start at 0 and the audio time is
    // strictly smaller: 5000, 4000, 1000 gives 1 with optimize and 0 without it.
    struct Row {
        bool optimize;
        bool v, a;
        int64_t videoStart, videoTime, audioTime;
        int expected;
    } rows[] = {
        {false, true, true, 5000, 4000, 1000, 0},  // video first even with a smaller audio time
        {true, true, true, 5000, 4000, 1000, 1},   // audio first: video not at 0, audio earlier
        {true, true, true, 0, 4000, 1000, 0},      // video range starts at byte 0
        {true, true, true, 5000, 4000, 4000, 0},   // equal times: video
        {true, true, true, 5000, 1000, 4000, 0},   // audio later
        {true, false, true, 5000, 1000, 4000, 1},  // only audio waits
        {false, false, true, 0, 0, 0, 1},
        {true, true, false, 0, 0, 0, 0},
        {false, false, false, 0, 0, 0, -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(QashFmtContext::chooseSlot(r.optimize, r.v, r.a, r.videoStart, r.videoTime, r.audioTime), r.expected);
    }
}

struct ServiceFixture {
    LoopbackHttpServer server;
    std::string body;
    AVFormatContext* s = nullptr;
    Light<FakeSource> source{new FakeSource()};
    Light<QashFmtContext> service;

    ServiceFixture() {
        // Byte i is the low eight bits of i * 7, so the content repeats every 256 bytes. The range
        // starts read back below, 0, 1000 and 5000, begin with the values 0, 88 and 184, so data
        // from the wrong one of them does not compare equal.
        for (int i = 0; i < 100000; ++i) body.push_back(static_cast<char>(i * 7));
        server.setBody("/f", body);
        s = newQashContext();
        service = Light<QashFmtContext>(new QashFmtContext(s, source.get()));
    }
    ~ServiceFixture() {
        // The order matters: the worker is stopped before the service it runs in is released, and
        // the service goes before the context it was built on.
        service->closeDownloadThread();
        service = nullptr;
        s->opaque = nullptr;
        freeQashContext(s);
    }
    // The fragment borrows the buffer of url, so url must be set first and must not be reassigned
    // while the fragment is in use.
    fragment frag(int64_t start, int64_t end) { return fragment{start, end, const_cast<char*>(url.c_str())}; }
    // The caller frees the returned dictionary. An end of 0 or less leaves "end_offset" out.
    AVDictionary* options(int64_t start, int64_t end, int infoId = 7) {
        AVDictionary* d = nullptr;
        av_dict_set_int(&d, "offset", start, 0);
        if (end > 0) av_dict_set_int(&d, "end_offset", end, 0);
        av_dict_set_int(&d, "async_task_info_id", infoId, 0);
        return d;
    }
    // The dictionary is freed as soon as the put returns, while the worker may not have begun the
    // open, so the service cannot depend on the caller's copy later.
    int put(AVMediaType media, int64_t start, int64_t end, int64_t time = 0) {
        fragment f = frag(start, end);
        AVDictionary* d = options(start, end);
        const int ret = service->putDownloadFragment(media, &f, time, d);
        av_dict_free(&d);
        return ret;
    }
    // The state changes on the worker thread, so reading it once right after a put would be a
    // race. Wait only for states that last, such as finish, or executing while the server is
    // silent.
    bool waitState(AVMediaType media, int state) {
        return waitUntil([&] { return service->getDownloadState(media) == state; });
    }
    std::string url = "";
};

TEST(QashDownloadConcurrency, FinishedDownloadIsHandedOver) {
    ServiceFixture f;
    f.url = f.server.url("/f");
    ASSERT_EQ(f.service->openDownloadThread(0, 0), 0);
    EXPECT_TRUE(f.service->downloadThreadRunning());
    ASSERT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 1000, 3000), 0);
    EXPECT_TRUE(f.service->hasPutDownloadTask(AVMEDIA_TYPE_VIDEO));
    EXPECT_FALSE(f.service->hasPutDownloadTask(AVMEDIA_TYPE_AUDIO));
    // A busy slot refuses a second put.
    EXPECT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 3000, 5000), 6);
    ASSERT_TRUE(f.waitState(AVMEDIA_TYPE_VIDEO, kDownloadFinish));
    fragment same = f.frag(1000, 3000);
    EXPECT_EQ(f.service->getDownloadTaskState(AVMEDIA_TYPE_VIDEO, &same), kDownloadFinish);
    // Same start but another end: both bounds must match, otherwise the answer is 0.
    fragment other = f.frag(1000, 4000);
    EXPECT_EQ(f.service->getDownloadTaskState(AVMEDIA_TYPE_VIDEO, &other), 0);
    // Preset to -1 so that the checks pass only if both fields are written; 7 is the default
    // infoId of options().
    AsyncDownloadInfo info{-1, -1};
    f.service->getDownloadInfos(AVMEDIA_TYPE_VIDEO, &info);
    EXPECT_EQ(info.info_id, 7);
    EXPECT_EQ(info.offset, 1000);
    AVIOContext* io = nullptr;
    // Ownership of the input moves to the caller, who closes it below, and the slot becomes idle
    // for the next put.
    f.service->getDownloadTask(AVMEDIA_TYPE_VIDEO, &same, &io);
    ASSERT_NE(io, nullptr);
    std::string got(2000, '\0');
    EXPECT_EQ(avio_read(io, reinterpret_cast<unsigned char*>(&got[0]), 2000), 2000);
    EXPECT_TRUE(got == f.body.substr(1000, 2000));
    avio_closep(&io);
    EXPECT_EQ(f.service->getDownloadState(AVMEDIA_TYPE_VIDEO), kDownloadIdle);
    EXPECT_FALSE(f.service->hasPutDownloadTask(AVMEDIA_TYPE_VIDEO));
}

TEST(QashDownloadConcurrency, OtherFragmentAbortsTheRunningOpen) {
    ServiceFixture f;
    f.url = f.server.url("/f");
    f.server.setBehaviour(Behaviour::kSilent);
    ASSERT_EQ(f.service->openDownloadThread(1, 1), 0);
    ASSERT_EQ(f.put(AVMEDIA_TYPE_AUDIO, 0, 1000), 0);
    ASSERT_TRUE(f.waitState(AVMEDIA_TYPE_AUDIO, kDownloadExecuting));
    // Executing alone does not prove that the request went out. Waiting for it makes sure the
    // abort hits an open that is waiting for its response.
    ASSERT_TRUE(f.server.waitForRequests(1, std::chrono::seconds(20)));
    fragment other = f.frag(5000, 6000);
    AVIOContext* io = nullptr;
    f.service->getDownloadTask(AVMEDIA_TYPE_AUDIO, &other, &io);
    EXPECT_EQ(io, nullptr);
    // Read without waiting: the slot must already be idle when getDownloadTask returns.
    EXPECT_EQ(f.service->getDownloadState(AVMEDIA_TYPE_AUDIO), kDownloadIdle);
    // The worker is free again: a new download runs.
    f.server.setBehaviour(Behaviour::kServe);
    ASSERT_EQ(f.put(AVMEDIA_TYPE_AUDIO, 0, 1000), 0);
    ASSERT_TRUE(f.waitState(AVMEDIA_TYPE_AUDIO, kDownloadFinish));
    EXPECT_NE(f.service->getIOContext(AVMEDIA_TYPE_AUDIO), nullptr);
}

// Aborting the running download of one media does not abort the download
// the worker takes next: the other media's waiting range opens.
TEST(QashDownloadConcurrency, AnAbortEndsOnlyTheRunningDownload) {
    ServiceFixture f;
    f.server.setPathBehaviour("/held", Behaviour::kSilent);
    ASSERT_EQ(f.service->openDownloadThread(0, 0), 0);
    const std::string held = f.server.url("/held");
    const std::string served = f.server.url("/f");
    // An abort leaking into the next download depends on thread timing, so the sequence is
    // repeated to give it many chances to show.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        fragment video{0, 1000, const_cast<char*>(held.c_str())};
        fragment audio{0, 1000, const_cast<char*>(served.c_str())};
        AVDictionary* d = f.options(0, 1000);
        ASSERT_EQ(f.service->putDownloadFragment(AVMEDIA_TYPE_VIDEO, &video, 0, d), 0);
        ASSERT_TRUE(f.waitState(AVMEDIA_TYPE_VIDEO, kDownloadExecuting));
        ASSERT_EQ(f.service->putDownloadFragment(AVMEDIA_TYPE_AUDIO, &audio, 0, d), 0);
        // Audio is still waiting behind the held video here, so its open has to work from options
        // kept by the service.
        av_dict_free(&d);
        // Each round sends two requests, the held one first. In round 3 six have gone before, so
        // the held video request is number 7.
        ASSERT_TRUE(f.server.waitForRequests(static_cast<size_t>(2 * round + 1), std::chrono::seconds(20)));
        fragment other = f.frag(5000, 6000);
        other.url = const_cast<char*>(held.c_str());
        // Passing no output pointer only gives up the slot's work; the differing range is what
        // marks it as another fragment, as the url is the same.
        f.service->getDownloadTask(AVMEDIA_TYPE_VIDEO, &other, nullptr);
        ASSERT_TRUE(f.waitState(AVMEDIA_TYPE_AUDIO, kDownloadFinish));
        AVIOContext* io = nullptr;
        f.service->getDownloadTask(AVMEDIA_TYPE_AUDIO, &audio, &io);
        EXPECT_NE(io, nullptr) << "the next download was aborted too";
        avio_closep(&io);
    }
}

TEST(QashDownloadConcurrency, FailedDownloadLeavesTheSlotFinishedWithoutInput) {
    ServiceFixture f;
    f.url = f.server.url("/f");
    ASSERT_EQ(f.service->openDownloadThread(0, 0), 0);
    f.server.queueBehaviours({Behaviour::kNotFound});
    ASSERT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 0, 1000), 0);
    // Finish means that the open is over, not that it succeeded. A failure shows only as a null
    // input, which callers have to check for.
    ASSERT_TRUE(f.waitState(AVMEDIA_TYPE_VIDEO, kDownloadFinish));
    EXPECT_EQ(f.service->getIOContext(AVMEDIA_TYPE_VIDEO), nullptr);
    fragment same = f.frag(0, 1000);
    AVIOContext* io = nullptr;
    f.service->getDownloadTask(AVMEDIA_TYPE_VIDEO, &same, &io);
    EXPECT_EQ(io, nullptr);
    // A single request shows that the worker did not retry and that asking for the failed range
    // did not start a new open.
    EXPECT_EQ(f.server.requestCount(), 1u);
}

TEST(QashDownloadConcurrency, WaitingWorkIsCancelled) {
    ServiceFixture f;
    f.url = f.server.url("/f");
    f.server.setBehaviour(Behaviour::kSilent);
    ASSERT_EQ(f.service->openDownloadThread(0, 0), 0);
    ASSERT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 0, 1000), 0);
    ASSERT_TRUE(f.waitState(AVMEDIA_TYPE_VIDEO, kDownloadExecuting));
    ASSERT_TRUE(f.server.waitForRequests(1, std::chrono::seconds(20)));
    // The worker is held by the silent server: these wait.
    ASSERT_EQ(f.put(AVMEDIA_TYPE_AUDIO, 0, 1000), 0);
    EXPECT_EQ(f.service->getDownloadState(AVMEDIA_TYPE_AUDIO), kDownloadWaitToExecute);
    ASSERT_EQ(f.service->putOpenRepresentationTask(5), 0);
    EXPECT_TRUE(f.service->isOpenRepresentationTaskAvabiable(5));
    // A recognisable non-null value that is never dereferenced. It shows that getFormatContext
    // leaves the output alone when the task has not run.
    AVFormatContext* marker = reinterpret_cast<AVFormatContext*>(0x1);
    AVFormatContext* out = marker;
    // Asking for a task that still waits also withdraws it, as the next check shows.
    f.service->getFormatContext(5, &out);
    EXPECT_EQ(out, marker);
    EXPECT_FALSE(f.service->isOpenRepresentationTaskAvabiable(5));
    fragment audio = f.frag(0, 1000);
    f.service->getDownloadTask(AVMEDIA_TYPE_AUDIO, &audio, nullptr);
    EXPECT_EQ(f.service->getDownloadState(AVMEDIA_TYPE_AUDIO), kDownloadIdle);
    EXPECT_FALSE(f.service->hasPutDownloadTask(AVMEDIA_TYPE_AUDIO));
    // Closing interrupts the held open; a second close returns at once.
    f.service->closeDownloadThread();
    EXPECT_FALSE(f.service->downloadThreadRunning());
    f.service->closeDownloadThread();
    // Only the held video request reached the server, so the cancelled audio range and the
    // representation task were dropped before they opened anything.
    EXPECT_EQ(f.server.requestCount(), 1u);
}

// The range after a put one opens behind it; the next put of that range
// takes the opened input over without a request of its own.
TEST(QashDownloadConcurrency, AheadRangeIsTakenOverByTheNextPut) {
    ServiceFixture f;
    f.url = f.server.url("/f");
    ASSERT_EQ(f.service->openDownloadThread(0, 0), 0);
    fragment ahead = f.frag(1000, 2000);
    AVDictionary* d = f.options(1000, 2000);
    // Only behind a put range.
    EXPECT_EQ(f.service->putDownloadAhead(AVMEDIA_TYPE_VIDEO, &ahead, d), 6);
    ASSERT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 0, 1000), 0);
    EXPECT_EQ(f.service->putDownloadAhead(AVMEDIA_TYPE_VIDEO, &ahead, d), 0);
    // There is room for one ahead range per slot, so even the identical one is refused with 6.
    EXPECT_EQ(f.service->putDownloadAhead(AVMEDIA_TYPE_VIDEO, &ahead, d), 6);
    av_dict_free(&d);
    // Both opens must have reached the server before anything is taken; the second request can
    // only come from the ahead range, as its own put follows later.
    ASSERT_TRUE(f.server.waitForRequests(2, std::chrono::seconds(20)));
    for (int64_t start : {0, 1000}) {
        // The range at 0 was put above. The one at 1000 is put only now, after the first was
        // taken, because a slot that is still occupied refuses a put.
        if (start > 0) {
            ASSERT_EQ(f.put(AVMEDIA_TYPE_VIDEO, start, start + 1000), 0);
        }
        ASSERT_TRUE(f.waitState(AVMEDIA_TYPE_VIDEO, kDownloadFinish));
        fragment same = f.frag(start, start + 1000);
        AVIOContext* io = nullptr;
        f.service->getDownloadTask(AVMEDIA_TYPE_VIDEO, &same, &io);
        ASSERT_NE(io, nullptr);
        std::string got(1000, '\0');
        EXPECT_EQ(avio_read(io, reinterpret_cast<unsigned char*>(&got[0]), 1000), 1000);
        EXPECT_TRUE(got == f.body.substr(static_cast<size_t>(start), 1000)) << start;
        avio_closep(&io);
    }
    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The end offset is exclusive while the HTTP range is inclusive, so 0 to 1000 is sent as
    // 0-999.
    EXPECT_EQ(requests[0].headers.at("range"), "bytes=0-999");
    EXPECT_EQ(requests[1].headers.at("range"), "bytes=1000-1999");
}

// A put of another range drops the ahead one (its input closed).
TEST(QashDownloadConcurrency, AheadRangeIsDroppedByAnotherPut) {
    ServiceFixture f;
    f.url = f.server.url("/f");
    ASSERT_EQ(f.service->openDownloadThread(0, 0), 0);
    ASSERT_EQ(f.put(AVMEDIA_TYPE_AUDIO, 0, 1000), 0);
    fragment ahead = f.frag(1000, 2000);
    AVDictionary* d = f.options(1000, 2000);
    ASSERT_EQ(f.service->putDownloadAhead(AVMEDIA_TYPE_AUDIO, &ahead, d), 0);
    av_dict_free(&d);
    // Without this wait the ahead range could be dropped before it sent its request, and the final
    // count of 3 would depend on timing.
    ASSERT_TRUE(f.server.waitForRequests(2, std::chrono::seconds(20)));
    ASSERT_TRUE(f.waitState(AVMEDIA_TYPE_AUDIO, kDownloadFinish));
    fragment first = f.frag(0, 1000);
    // Frees the slot without keeping the input; otherwise the next put would be refused as busy.
    f.service->getDownloadTask(AVMEDIA_TYPE_AUDIO, &first, nullptr);
    ASSERT_EQ(f.put(AVMEDIA_TYPE_AUDIO, 5000, 6000), 0);
    ASSERT_TRUE(f.waitState(AVMEDIA_TYPE_AUDIO, kDownloadFinish));
    fragment other = f.frag(5000, 6000);
    AVIOContext* io = nullptr;
    f.service->getDownloadTask(AVMEDIA_TYPE_AUDIO, &other, &io);
    ASSERT_NE(io, nullptr);
    std::string got(1000, '\0');
    EXPECT_EQ(avio_read(io, reinterpret_cast<unsigned char*>(&got[0]), 1000), 1000);
    EXPECT_TRUE(got == f.body.substr(5000, 1000));
    avio_closep(&io);
    // The first range, the dropped ahead range and the range at 5000 make one request each.
    EXPECT_EQ(f.server.requestCount(), 3u);
}

// A put that takes over an ahead range still opening waits for that open;
// a request for another range interrupts it.
TEST(QashDownloadConcurrency, OtherFragmentAbortsAnAdoptedOpen) {
    ServiceFixture f;
    f.url = f.server.url("/f");
    f.server.setPathBehaviour("/held", Behaviour::kSilent);
    ASSERT_EQ(f.service->openDownloadThread(0, 0), 0);
    ASSERT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 0, 1000), 0);
    const std::string held = f.server.url("/held");
    fragment ahead{1000, 2000, const_cast<char*>(held.c_str())};
    AVDictionary* d = f.options(1000, 2000);
    ASSERT_EQ(f.service->putDownloadAhead(AVMEDIA_TYPE_VIDEO, &ahead, d), 0);
    ASSERT_TRUE(f.server.waitForRequests(2, std::chrono::seconds(20)));
    fragment first = f.frag(0, 1000);
    f.service->getDownloadTask(AVMEDIA_TYPE_VIDEO, &first, nullptr);
    // Same url and range as the ahead one, so the put adopts the open already in progress. The
    // state is executing at once, which is why the next check needs no wait.
    ASSERT_EQ(f.service->putDownloadFragment(AVMEDIA_TYPE_VIDEO, &ahead, 0, d), 0);
    av_dict_free(&d);
    EXPECT_EQ(f.service->getDownloadState(AVMEDIA_TYPE_VIDEO), kDownloadExecuting);
    fragment other = f.frag(5000, 6000);
    AVIOContext* io = nullptr;
    // The adopted open is stuck on the silent path, so this call returns only if it interrupts
    // that open.
    f.service->getDownloadTask(AVMEDIA_TYPE_VIDEO, &other, &io);
    EXPECT_EQ(io, nullptr);
    EXPECT_EQ(f.service->getDownloadState(AVMEDIA_TYPE_VIDEO), kDownloadIdle);
    // The worker is free again.
    ASSERT_EQ(f.put(AVMEDIA_TYPE_VIDEO, 0, 1000), 0);
    ASSERT_TRUE(f.waitState(AVMEDIA_TYPE_VIDEO, kDownloadFinish));
    EXPECT_NE(f.service->getIOContext(AVMEDIA_TYPE_VIDEO), nullptr);
}

TEST(QashDownloadMetrics, SwitchCounters) {
    ServiceFixture f;
    // Both calls raise value584, but only the one passing true raises value585, hence 2 and 1.
    f.service->updateAbrVideoReadSwitchCnt(false);
    f.service->updateAbrVideoReadSwitchCnt(true);
    EXPECT_EQ(f.source->metrics->value584.load(), 2);
    EXPECT_EQ(f.source->metrics->value585.load(), 1);
}

TEST(QashDownloadConcurrency, NoThreadWithoutFactory) {
    ServiceFixture f;
    // Taken away before the thread is opened. The fixture's destructor still calls
    // closeDownloadThread, which therefore has to cope with a thread that never started.
    f.source->factory = nullptr;
    EXPECT_EQ(f.service->openDownloadThread(0, 0), -1);
    EXPECT_FALSE(f.service->downloadThreadRunning());
}

} // namespace
