// The reader stage with its reader thread over real media: opening, the packet
// path, end of input, looping, keep-alive, stalls and the lifecycle, with
// decoder threads pulling.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/demux/DemuxReadSupport.h"
#include "tests/demux/FormaterTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestMedia.h"

namespace {

using namespace zvtest::fmt;
using com::xq::zvm::AVBuffer; // not FFmpeg's
using Clock = std::chrono::steady_clock;
using zvtest::LoopbackHttpServer;

// Slot 0 of this clip is its video and slot 1 its audio. SetUp skips the test when the clip is
// missing, so the tests that use it don't check for it again.
constexpr const char* kClip = "h264-aac-2s.mp4";
// Kind of message that tests look up with looper->of(). A plain run is expected to post it once
// with code 0, and a failed open not at all.
constexpr int kFormaterPrepared = 1;

// A loopback port that nobody listens on.
int closedPort() {
    // sin_port stays 0 from the empty initializer, so bind lets the kernel pick a free port and
    // getsockname writes the chosen one back into address. Nothing calls listen, and close gives
    // the port up again, so a connection to it has no one to accept it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The socket address holds the port in network byte order, while the URL needs it as a plain
    // number.
    return ntohs(address.sin_port);
}

// The process id in the name keeps test processes that run side by side from writing the same
// file. The stream is a temporary, so the data is flushed and the file closed before the path is
// returned. With no bytes the file is still created, with length zero, which the zero length case
// relies on.
std::string writeTempFile(const std::string& name, const std::string& bytes) {
    const std::string path = ::testing::TempDir() + "formater-" + std::to_string(::getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Gives the expected packet count of one slot, so that tests compare a run with the medium's own
// packets instead of with fixed numbers. The cast turns the signed result of count_if into the
// type that size() returns.
size_t countSlot(const std::vector<zvtest::PacketFacts>& packets, int slot) {
    return static_cast<size_t>(std::count_if(packets.begin(), packets.end(),
                                             [slot](const zvtest::PacketFacts& p) { return p.slot == slot; }));
}

// Keeps the order of the pull but drops what is not a media packet, such as the stream parameters,
// flush and start markers and the ends, which would spoil a comparison with the reference counts.
std::vector<Pulled> packetsOf(const std::vector<Pulled>& pulled) {
    std::vector<Pulled> out;
    for (const Pulled& p : pulled) {
        if (p.type == kBufferPacket) out.push_back(p);
    }
    return out;
}

// Keeps every end-of-stream buffer, also restarts, splits and stale ones. A run that loops twice
// therefore gives two entries per slot, and the tests tell them apart by endCode or stale.
std::vector<Pulled> eofsOf(const std::vector<Pulled>& pulled) {
    std::vector<Pulled> out;
    for (const Pulled& p : pulled) {
        if (p.isEof()) out.push_back(p);
    }
    return out;
}

// The end of a run: an end-of-stream buffer that is not a restart.
bool finalEof(const Pulled& p) { return p.isEof() && p.endCode != AVFormater::kEndRestart; }

// Each test writes its options into host.panel, builds the reader stage with make() or run(),
// pulls slots 0 and 1 as decoders would, and then checks the pulled buffers, the messages recorded
// by looper and the stage's own counters. Options have to be set before run(), since that call
// already starts the reader thread.
class FormaterConcurrencyTest : public ::testing::Test {
protected:
    // A skip raised here also skips the test body, but TearDown still runs and then finds formater
    // empty. The panel values are the common starting point, which single tests override before
    // they open anything.
    void SetUp() override {
        if (!zvtest::mediaReady(kClip) || !zvtest::mediaReady("formater-single.mp4")) {
            GTEST_SKIP() << "test media missing (run through ctest)";
        }
        host.panel->set(96, 0);      // play serial
        host.panel->set(324, 0);     // loop start
        host.panel->set(25151, 0);   // no open retries
        // A time limit in microseconds, so 5 seconds here. Tests that need a slow or silent server
        // raise it, for example to 60000000 for a minute.
        host.panel->set(25003, 5000000);
    }
    // A failed ASSERT leaves the test body early, perhaps with the reader thread still running.
    // Stopping and closing here ends that thread before the host and the handler it uses are
    // destroyed. Tests that have already dropped their formater skip this part, and one that was
    // closed but kept is stopped and closed a second time.
    void TearDown() override {
        if (formater) {
            formater->stop();
            formater->close();
        }
        formater = Light<TestFormater>();
    }

    // Replaces the current formater, so a test that loops over cases stops, closes and drops the
    // old one first. Tests expect 402 to come back as the source of the prepared message and 800
    // as the target of error messages. The returned reference is valid until formater is assigned
    // again.
    TestFormater& make(const std::string& url) {
        host.panel->setUrl(url);
        formater = Light<TestFormater>::makeNew(402, 1, 800, &host, host.panel, nullptr);
        // Set before open() and start(), so that whatever the reader thread posts from its first
        // step on reaches the recording looper.
        formater->setHandler(handler);
        return *formater;
    }
    // Opens and starts the formater on url.
    TestFormater& run(const std::string& url) {
        // EXPECT is used because a fatal ASSERT cannot return from a function that returns a
        // value. A start() of 0 says that the thread was started, not that the medium could be
        // opened: a bad URL also passes here and shows up later as an error message.
        TestFormater& f = make(url);
        EXPECT_EQ(f.open(), 0);
        EXPECT_EQ(f.start(), 0);
        return f;
    }
    // Two decoder threads pull video and audio until the end of the run.
    void pullBoth(std::vector<Pulled>& video, std::vector<Pulled>& audio,
                  const std::function<bool(const Pulled&)>& stop = finalEof) {
        // Both slots are pulled at the same time, because the reader blocks once its queues are
        // full and nobody takes from them. Emptying one slot to its end before touching the other
        // could leave the reader stuck. Each thread fills its own vector, and the joins make both
        // readable by the caller and keep the captured references valid.
        std::thread v([&] { video = pullUntil(*formater, 0, stop); });
        std::thread a([&] { audio = pullUntil(*formater, 1, stop); });
        v.join();
        a.join();
    }
    // State 7 is set by the end of a run, after a failed open as well as after a complete one. The
    // reader thread sets it, so it is polled, and callers have to check the result. A keep-alive
    // run does not get here while it waits; use idleWaiting() for that.
    bool ended() {
        return waitUntil([this] { return formater->getState() == 7; });
    }
    // Returns what has been posted so far by all formaters of this test, since the looper lives as
    // long as the fixture. Tests that run several inputs compare with the count taken before each
    // one.
    std::vector<Posted> errors() { return looper->of(kMsgIsError); }

    FormaterLink link;
    // Counted: with the fast-stop flag of the default configuration a started
    // formater holds a reference to its parent.
    Light<FormaterHost> hostRef = Light<FormaterHost>::makeNew();
    // A shorthand for the counted object. Members are initialized in the order of their
    // declaration, so hostRef has to stay above this line.
    FormaterHost& host = *hostRef;
    RefPtr<RecordingLooper> looper = RefPtr<RecordingLooper>::makeNew();
    // Takes the looper declared just above, so the order of these two members matters as well.
    RefPtr<AVHandler> handler = RefPtr<AVHandler>::makeNew(RefPtr<AVLooper2>(looper));
    // Declared last and therefore destroyed first, while the host, the looper and the handler
    // still exist.
    Light<TestFormater> formater;
};

TEST_F(FormaterConcurrencyTest, PlaysAFileToTheEndWhileTwoDecodersPull) {
    const std::string path = zvtest::mediaPath(kClip);
    const std::vector<zvtest::PacketFacts> reference = zvtest::referencePackets(path);
    TestFormater& f = run(path);
    std::vector<Pulled> video, audio;
    pullBoth(video, audio);

    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(video.front().code, 14); // the stream parameters come first
    EXPECT_EQ(audio.front().code, 14);
    // Equal counts mean that no packet was lost or delivered twice between the reader thread and
    // the two pulling threads.
    EXPECT_EQ(packetsOf(video).size(), countSlot(reference, 0));
    EXPECT_EQ(packetsOf(audio).size(), countSlot(reference, 1));
    for (const std::vector<Pulled>* pulled : {&video, &audio}) {
        ASSERT_TRUE(pulled->back().isEof());
        EXPECT_EQ(pulled->back().endCode, 0);
        EXPECT_EQ(eofsOf(*pulled).size(), 1u);
        // The serial is the play serial that SetUp put into the panel under key 96. It stays 0
        // here because no seek raises it.
        for (const Pulled& p : packetsOf(*pulled)) EXPECT_EQ(p.serial, 0);
    }
    ASSERT_TRUE(ended());

    // Every queued packet was read back: the atomic counters are even.
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(f.mParameter.mCachedDuration[slot].load(), 0) << slot;
        EXPECT_EQ(f.mParameter.mCachedBytes[slot].load(), 0) << slot;
        EXPECT_GT(f.mParameter.mPlayedSize[slot].load(), 0) << slot;
    }
    const std::vector<Posted> prepared = looper->of(kFormaterPrepared);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].code, 0);
    EXPECT_EQ(prepared[0].source, 402);
    EXPECT_EQ(prepared[0].target, 0x0fffffff);
    EXPECT_TRUE(looper->has(kMsgIsNotify, 3)); // load percent 100 at the end
    EXPECT_TRUE(errors().empty());

    // An ended reader: the audio pull returns at once even when asked to wait.
    AVBuffer* b = nullptr;
    const auto start = Clock::now();
    // The second argument of read() carries the slot in its upper 16 bits and the wait in the
    // lower 16. 1 << 16 is slot 1 with a lower half of 0, which asks to wait, while drainNow()
    // passes 0x7fff to get an answer at once.
    EXPECT_EQ(f.read(b, 1 << 16), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(FormaterConcurrencyTest, ProgressivePipelineArmsTheLoaderInsteadOfAMessage) {
    // With this value the prepared report goes to the loader's formaterPrepared flag and no
    // message is posted.
    host.panel->config->setIntValue(49050, 3);
    run(zvtest::mediaPath(kClip));
    ASSERT_TRUE(waitUntil([this] { return host.panel->loader->formaterPrepared.load() == 1; }));
    std::vector<Pulled> video, audio;
    pullBoth(video, audio);
    // Checked after the complete run, so that a message posted late by the reader would be noticed
    // too.
    EXPECT_TRUE(looper->of(kFormaterPrepared).empty());
    EXPECT_EQ(host.panel->loader->formaterPrepared.load(), 1);
}

TEST_F(FormaterConcurrencyTest, BadInputEndsWithAnOpenErrorAndNothingQueued) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    server.setBehaviour(LoopbackHttpServer::Behaviour::kNotFound);
    std::string garbage(20000, '\0');
    // A fixed pattern that gives the same bytes on each run, with values from 0 to 250. The first
    // byte is 13 and the second is (7919 + 13) % 251 = 151.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919u + 13u) % 251u);
    const struct {
        const char* name;
        std::string url;
    } cases[] = {
        {"unreachable", "http://127.0.0.1:" + std::to_string(closedPort()) + "/clip.mp4"},
        {"not found", server.url("/clip.mp4")},
        {"garbage bytes", writeTempFile("garbage.bin", garbage)},
        {"zero length", writeTempFile("empty.mp4", std::string())},
        {"mp4 cut before its index", zvtest::mediaPath("demux-truncated.mp4")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The looper keeps the errors of the earlier cases, so each case has to add exactly one to
        // this number.
        const size_t before = errors().size();
        TestFormater& f = run(c.url);
        ASSERT_TRUE(ended());
        // Stopping joins the reader thread before the errors are counted, so an error posted twice
        // could not slip in after the check.
        f.stop();
        const std::vector<Posted> all = errors();
        ASSERT_EQ(all.size(), before + 1);
        const Posted& e = all.back();
        // Which of these codes comes depends on how the input fails, from a refused connection to
        // a file without an index. The other fields have to be the same for each case.
        EXPECT_TRUE(e.code == -499975 || e.code == -499972 || e.code == -499970) << e.code;
        EXPECT_EQ(e.parameter, 6);
        EXPECT_EQ(e.target, 800);
        EXPECT_TRUE(looper->of(kFormaterPrepared).empty());
        for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(f.mStreamQueues[slot].count(), 0);
        f.close();
        formater = Light<TestFormater>();
    }
}

TEST_F(FormaterConcurrencyTest, StopDuringALongOpenReturnsPromptlyAndReportsNothing) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    server.setBehaviour(LoopbackHttpServer::Behaviour::kSilent);
    host.panel->set(25003, 60000000); // a minute: only the stop can end it
    TestFormater& f = run(server.url("/clip.mp4"));
    // Shows that the reader is already inside the open and waiting for an answer. Without it the
    // stop could come before the request was sent, and the test would not cover an interrupted
    // open.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
    const auto start = Clock::now();
    f.stop();
    // Far below the minute set above, so passing means that the stop broke off the wait and did
    // not just outlast it.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    ASSERT_TRUE(f.mThread);
    EXPECT_TRUE(f.mThread->isFinished());
    EXPECT_TRUE(errors().empty()); // a failed open after a stop is not reported
    EXPECT_TRUE(looper->of(kFormaterPrepared).empty());
}

// Refused without a thread: nothing runs that could post later, so what was
// posted by now is all there is.
TEST_F(FormaterConcurrencyTest, StartAfterCloseIsRefusedWithoutAThread) {
    TestFormater& f = make(zvtest::mediaPath(kClip));
    ASSERT_EQ(f.open(), 0);
    f.close();
    // open() succeeded before, so the refusal comes from the close() in between.
    EXPECT_EQ(f.start(), -1);
    EXPECT_FALSE(f.hasThread());
    EXPECT_TRUE(looper->posted().empty());
    for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(f.mStreamQueues[slot].count(), 0);
}

TEST_F(FormaterConcurrencyTest, AFileCutInsideItsDataEndsEachStream) {
    if (!zvtest::mediaReady("demux-faststart-cut.mp4")) GTEST_SKIP() << "test media missing";
    run(zvtest::mediaPath("demux-faststart-cut.mp4"));
    std::vector<Pulled> video, audio;
    pullBoth(video, audio);
    for (const std::vector<Pulled>* pulled : {&video, &audio}) {
        ASSERT_FALSE(pulled->empty());
        ASSERT_TRUE(pulled->back().isEof());
        EXPECT_LE(pulled->back().endCode, 0); // the read error, or 0 at a clean end
    }
    EXPECT_FALSE(packetsOf(video).empty());
    ASSERT_TRUE(ended());
}

TEST_F(FormaterConcurrencyTest, ASinglePictureStreamEndsRightAfterItsPacket) {
    run(zvtest::mediaPath("formater-single.mp4"));
    // The predicate stays false, so the pull does not stop at the end-of-stream buffer and would
    // also collect anything queued after it.
    const std::vector<Pulled> video = pullUntil(*formater, 0, [](const Pulled&) { return false; });
    const auto packet = std::find_if(video.begin(), video.end(), [](const Pulled& p) { return p.type == kBufferPacket; });
    ASSERT_NE(packet, video.end());
    // Guards the access below: the packet must not be the last buffer, because its successor has
    // to be the end.
    ASSERT_NE(packet + 1, video.end());
    EXPECT_TRUE((packet + 1)->isEof());
    EXPECT_EQ((packet + 1)->endCode, 0);
    EXPECT_EQ(packetsOf(video).size(), 1u);
    EXPECT_EQ(formater->mParameter.mStreamFrames[0].load(), 1);
}

TEST_F(FormaterConcurrencyTest, LoopCountTwoPlaysTheMediumTwice) {
    const std::string path = zvtest::mediaPath(kClip);
    const std::vector<zvtest::PacketFacts> reference = zvtest::referencePackets(path);
    // 250 turns looping on, 343 is the number of passes and 344 counts the restarts done. Two
    // passes need one restart, so 344 goes from 0 to 1, and the six passes of another test end
    // with 5.
    host.panel->set(250, 1);
    host.panel->set(343, 2);
    host.panel->set(344, 0);
    run(path);
    std::vector<Pulled> video, audio;
    pullBoth(video, audio);

    EXPECT_EQ(host.panel->get(344, -1), 1);
    EXPECT_EQ(packetsOf(video).size(), 2 * countSlot(reference, 0));
    const auto audioPackets = static_cast<long>(packetsOf(audio).size());
    // The video count must match exactly, while the audio total may differ from two full passes by
    // up to four packets.
    EXPECT_NEAR(audioPackets, 2 * static_cast<long>(countSlot(reference, 1)), 4);
    for (const std::vector<Pulled>* pulled : {&video, &audio}) {
        const std::vector<Pulled> eofs = eofsOf(*pulled);
        ASSERT_EQ(eofs.size(), 2u);
        // The restart code tells a decoder to go on. finalEof() lets it pass, which is why the
        // pull reaches the second pass at all.
        EXPECT_EQ(eofs[0].endCode, AVFormater::kEndRestart);
        EXPECT_EQ(eofs[1].endCode, 0);
    }
    // The second pass begins after a flush marker, with its start time.
    const auto restart = std::find_if(video.begin(), video.end(), [](const Pulled& p) { return p.isEof(); });
    ASSERT_NE(restart, video.end());
    // Each search begins where the one before it ended, so the three checks also prove the order:
    // end of the first pass, then the flush marker, then the start time.
    const auto flush = std::find_if(restart, video.end(), [](const Pulled& p) { return p.code == 12; });
    ASSERT_NE(flush, video.end());
    const auto start = std::find_if(flush, video.end(), [](const Pulled& p) { return p.code == 24; });
    ASSERT_NE(start, video.end());
    EXPECT_EQ(start->start, 0);
    ASSERT_TRUE(ended());
}

TEST_F(FormaterConcurrencyTest, StreamValuesReadWhileTheReaderReopensToLoop) {
    host.panel->set(250, 1);
    host.panel->set(343, 6);
    host.panel->set(344, 0);
    TestFormater& f = make(zvtest::mediaPath(kClip));
    ASSERT_EQ(f.open(), 0);
    // Another thread asks for the stream facts while each loop reopens the
    // medium and renews the stream records.
    std::atomic<bool> done{false};
    std::atomic<long> answered{0};
    std::atomic<bool> steady{true};
    // Runs from before start() until both streams have ended, so its questions overlap with each
    // reopening. A default answer (-1 or 0) is accepted as a value that is not there at the
    // moment. Only two real answers that differ count as an error, since the medium stays the
    // same.
    std::thread asker([&] {
        int videoCodec = -1, audioCodec = -1;
        long long videoDuration = 0;
        while (!done.load()) {
            const int v = f.getIntValue(7, -1);
            const int a = f.getIntValue(6, -1);
            const auto d = static_cast<long long>(f.getInt64Value(51, 0));
            if (v != -1 && videoCodec != -1 && v != videoCodec) steady = false;
            if (a != -1 && audioCodec != -1 && a != audioCodec) steady = false;
            if (d != 0 && videoDuration != 0 && d != videoDuration) steady = false;
            if (v != -1) videoCodec = v;
            if (a != -1) audioCodec = a;
            if (d != 0) videoDuration = d;
            // This key must answer 1 at each moment, also in the middle of a reopening, so here a
            // default answer is an error.
            if (f.getIntValue(2 | (1 << 16), -1) != 1) steady = false;
            // The results of these calls are ignored. They are made so that these values too are
            // read while the reader renews the records.
            f.getIntValue(15, 0);
            f.getIntValue(52, 0);
            f.getInt64Value(44, 0);
            f.getInt64Value(483, 0);
            f.getIntValue(133, 0);
            f.getIntValue(129 | (3 << 16), 0);
            ++answered;
        }
    });
    // The formater was opened before the asker thread was created and is started after it, so the
    // asker is there for the whole run.
    ASSERT_EQ(f.start(), 0);
    std::vector<Pulled> video, audio;
    pullBoth(video, audio);
    done = true;
    asker.join();
    EXPECT_EQ(host.panel->get(344, -1), 5);
    EXPECT_EQ(eofsOf(video).size(), 6u);
    EXPECT_GT(answered.load(), 0);
    EXPECT_TRUE(steady.load());
    EXPECT_GT(f.getInt64Value(51, 0), 0u);
    EXPECT_NE(f.getIntValue(7, -1), -1);
}

TEST_F(FormaterConcurrencyTest, MetadataTextStaysReadableWhileTheReaderReopensToLoop) {
    host.panel->set(250, 1);
    host.panel->set(343, 4);
    host.panel->set(344, 0);
    TestFormater& f = make(zvtest::mediaPath(kClip));
    ASSERT_EQ(f.open(), 0);
    // Key 520 hands out the stage's own text; every loop opens the medium
    // again. The asker keeps each text it was given and reads it later.
    std::atomic<bool> done{false};
    // Pairs of the address handed out and a copy of the text as it was then. The asker thread
    // alone touches the vector until it is joined, so it needs no lock.
    std::vector<std::pair<const char*, std::string>> given;
    std::thread asker([&] {
        while (!done.load()) {
            const auto* text = reinterpret_cast<const char*>(f.getPtrValue(520));
            if (!text) continue;
            const std::string copy(text);
            // An entry is added when the address differs from the latest one, so the list grows
            // with new texts and not with each question.
            if (given.empty() || given.back().first != text) given.emplace_back(text, copy);
            // Reads all earlier addresses again while the reader may be reopening the medium. A
            // text that was changed or released on a reopening would no longer match its copy.
            for (const auto& g : given) EXPECT_EQ(g.second, g.first);
        }
    });
    ASSERT_EQ(f.start(), 0);
    std::vector<Pulled> video, audio;
    pullBoth(video, audio);
    done = true;
    asker.join();
    EXPECT_EQ(host.panel->get(344, -1), 3);
    ASSERT_FALSE(given.empty());
    EXPECT_NE(given.front().second.find("major_brand"), std::string::npos) << given.front().second;
    for (const auto& g : given) EXPECT_EQ(g.second, g.first) << "kept until the stage closes";
}

TEST_F(FormaterConcurrencyTest, KeepAliveEndsWithARestartCodeAndWaitsUntilStopped) {
    // Keep-alive: at the end of the input the reader thread does not finish but waits, so that a
    // later seek or a stop can reach it.
    host.panel->set(25188, 1);
    TestFormater& f = run(zvtest::mediaPath(kClip));
    std::vector<Pulled> video, audio;
    // Stops at any end-of-stream buffer. The default finalEof() would not do, because a keep-alive
    // run ends its streams with the restart code, which finalEof() passes over.
    pullBoth(video, audio, [](const Pulled& p) { return p.isEof(); });
    for (const std::vector<Pulled>* pulled : {&video, &audio}) {
        ASSERT_FALSE(pulled->empty());
        ASSERT_TRUE(pulled->back().isEof());
        EXPECT_EQ(pulled->back().endCode, AVFormater::kEndRestart);
    }
    // The end buffers can be pulled before the reader has settled into its wait, so the wait is
    // polled before the state is checked.
    ASSERT_TRUE(waitUntil([&f] { return f.idleWaiting(); }));
    EXPECT_EQ(f.getState(), 3);
    EXPECT_TRUE(f.mKeepAlive.load());

    const auto start = Clock::now();
    f.stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(f.mThread->isFinished());
    EXPECT_FALSE(f.idleWaiting());
    EXPECT_EQ(f.getState(), 6); // not the 7 that the end of the joined run set
}

TEST_F(FormaterConcurrencyTest, DemuxerStallsThroughAThrottledServerAreReported) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(server.setBodyFromFile("/clip.mp4", zvtest::mediaPath(kClip), "video/mp4"));
    server.setBehaviour(LoopbackHttpServer::Behaviour::kThrottle);
    // The 300 ms pauses are well above the limit of 100 set below under key 25080, so reads that
    // wait for the server exceed it and are reported with a duration over 100.
    server.setThrottle(16384, std::chrono::milliseconds(300));
    host.panel->set(25079, 1);
    host.panel->set(25080, 100);
    host.panel->set(25003, 20000000);
    run(server.url("/clip.mp4"));
    std::vector<Pulled> video, audio;
    pullBoth(video, audio);
    const std::vector<Posted> stalls = looper->of(kMsgIsDemuxerStall);
    ASSERT_FALSE(stalls.empty());
    for (const Posted& s : stalls) {
        EXPECT_TRUE(s.code == 34 || s.code == 35) << s.code;
        EXPECT_GT(s.parameter, 100);
        EXPECT_EQ(s.target, 0x0fffffff);
    }
    EXPECT_FALSE(packetsOf(video).empty());
}

TEST_F(FormaterConcurrencyTest, CloseJoinsAReaderThatStopLeftRunning) {
    host.panel->config->setIntValue(49008, 4); // stop does not join
    TestFormater& f = run(zvtest::mediaPath(kClip));
    // No consumer: the reader fills the queues and blocks in the demuxer.
    ASSERT_TRUE(waitUntil([&f] { return f.mStreamQueues[0].count() > 10; }));
    // With the setting above, stop() returns while the reader may still be blocked on its full
    // queues. close() then has to wake and join it, before the queues are emptied and the formater
    // is destroyed.
    f.stop();
    f.close();
    ASSERT_TRUE(f.mThread);
    EXPECT_TRUE(f.mThread->isFinished());
    EXPECT_EQ(f.getState(), 0);
    for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(f.mStreamQueues[slot].count(), 0);
    formater = Light<TestFormater>(); // destroyed here, after the join
}

TEST_F(FormaterConcurrencyTest, StartTimeHidesEarlierVideoAndDropsEarlierAudio) {
    host.panel->set(25001, 1500);
    run(zvtest::mediaPath(kClip));
    std::vector<Pulled> video, audio;
    pullBoth(video, audio);

    const auto start = std::find_if(video.begin(), video.end(), [](const Pulled& p) { return p.code == 24; });
    ASSERT_NE(start, video.end());
    EXPECT_EQ(start->start, 1500);
    const auto flush = std::find_if(video.begin(), video.end(), [](const Pulled& p) { return p.code == 12; });
    // If there were no flush marker, flush would be the end of the vector and its distance the
    // larger one, so a missing marker fails here as well.
    EXPECT_LT(flush - video.begin(), start - video.begin());

    int hidden = 0;
    for (const Pulled& p : packetsOf(video)) {
        // A picture lasts 40 ms and is hidden if it ends before the start time. One at 1440 ends
        // at 1480 and gets serial -2, while one at 1480 ends at 1520 and keeps the play serial.
        // Hidden packets are still delivered, because later pictures need them for decoding.
        if (p.pts + 40 < 1500) {
            EXPECT_EQ(p.serial, -2) << p.pts;
            EXPECT_EQ(p.hint, 3) << p.pts;
            ++hidden;
        } else {
            EXPECT_EQ(p.serial, 0) << p.pts;
            EXPECT_EQ(p.hint, 0) << p.pts;
        }
    }
    EXPECT_GT(hidden, 0); // from the key frame at 1 s
    const std::vector<Pulled> audioPackets = packetsOf(audio);
    ASSERT_FALSE(audioPackets.empty());
    // Audio before the start is dropped and not marked as hidden. The 50 ms below 1500 leave room
    // for a packet that begins shortly before the start time.
    for (const Pulled& p : audioPackets) EXPECT_GE(p.pts, 1450) << p.pts;
}

TEST_F(FormaterConcurrencyTest, AStreamMaskWithoutSlotsIsAnOpenError) {
    host.panel->set(280, 0); // no slot may open: the medium has no stream for the reader
    TestFormater& f = run(zvtest::mediaPath(kClip));
    ASSERT_TRUE(ended());
    const std::vector<Posted> all = errors();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].code, -499975);
    EXPECT_TRUE(looper->of(kFormaterPrepared).empty());
    EXPECT_EQ(f.mParameter.mStreamCount.load(), 0);
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(f.mParameter.mHasStream[slot].load(), 0);
        EXPECT_EQ(f.mStreamQueues[slot].count(), 0);
    }
}

TEST_F(FormaterConcurrencyTest, AStreamMaskLeavingOutAStreamOfTheFileStillReadsToTheEnd) {
    const std::string path = zvtest::mediaPath(kClip);
    const std::vector<zvtest::PacketFacts> reference = zvtest::referencePackets(path);
    // The mask has one bit per slot: 1 lets slot 0 open and 2 lets slot 1 open. Each case names
    // the slot that must play and the one that must stay empty.
    const struct {
        int mask, present, absent;
    } cases[] = {{1, 0, 1}, {2, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        host.panel->set(280, c.mask);
        TestFormater& f = run(path);
        // The left-out stream's packets never wait for a buffer: the run ends.
        const std::vector<Pulled> pulled = pullUntil(f, c.present, finalEof);
        ASSERT_TRUE(ended());
        EXPECT_EQ(f.mParameter.mHasStream[c.absent].load(), 0);
        EXPECT_EQ(f.mStreamQueues[c.absent].count(), 0);
        EXPECT_EQ(packetsOf(pulled).size(), countSlot(reference, c.present));
        ASSERT_FALSE(pulled.empty());
        EXPECT_TRUE(pulled.back().isEof());
        EXPECT_TRUE(errors().empty());
        formater->stop();
        formater->close();
        formater = Light<TestFormater>();
    }
}

TEST_F(FormaterConcurrencyTest, VideoAndAudioOfVeryDifferentLengthsAreMarked) {
    if (!zvtest::mediaReady("formater-avgap.mp4")) GTEST_SKIP() << "test media missing";
    struct Case {
        const char* file;
        bool gap;
    };
    // The ordinary clip serves as the counter-check: both marks have to stay unset for it.
    for (const Case& c : {Case{kClip, false}, Case{"formater-avgap.mp4", true}}) {
        SCOPED_TRACE(c.file);
        TestFormater& f = run(zvtest::mediaPath(c.file));
        std::vector<Pulled> video, audio;
        pullBoth(video, audio);
        ASSERT_TRUE(ended());
        EXPECT_EQ(f.mAvGapTooLarge.load() != 0, c.gap);
        // With the mark, the shorter video stream is noticed ending at its last packet.
        EXPECT_EQ(f.mParameter.mStreamEnding[0].load() != 0, c.gap);
        EXPECT_FALSE(packetsOf(audio).empty());
        f.stop();
        f.close();
        formater = Light<TestFormater>();
    }
}

} // namespace

namespace {

using com::xq::zvm::AVBuffer; // not FFmpeg's

// Everything queued in a slot, without waiting; given back at once.
std::vector<Pulled> drainNow(TestFormater& f, int slot) {
    // Empties a slot as far as it is filled at this moment. Callers first wait for idleWaiting(),
    // because a reader that is still working could queue more after the last read. The facts are
    // copied with describe() before giveBack(), after which the buffer belongs to the stage again.
    std::vector<Pulled> out;
    AVBuffer* b = nullptr;
    while (f.read(b, (slot << 16) | 0x7fff) == 0 && b) {
        out.push_back(describe(b));
        b->giveBack();
        b = nullptr;
    }
    return out;
}

// A seek as the player writes it: target, serial, distance from the play
// position (key 114), loop end, mode.
int writeSeek(TestFormater& f, int time, int serial, int distance, int mode = 0) {
    // The first argument is followed by pairs of key and value: 113 the target in milliseconds, 96
    // the new serial, 114 the distance, 556 the loop end and 557 the mode, where 1 is a key-frame
    // seek. The result is 0 if the seek was accepted and -1 if it was refused.
    AVCtlPack5 seek(1, 113, time, 96, serial, 114, distance, 556, 0, 557, mode);
    return f.write(&seek);
}

// Looks at the target alone and not at the code, so a failed seek is found with time -1. Messages
// add up over a test, so a target used twice would already be found from its first seek.
bool completedAt(const RecordingLooper& looper, int time) {
    for (const Posted& p : looper.of(kMsgIsBufferSeekComplete)) {
        if (p.parameter == time) return true;
    }
    return false;
}

TEST_F(FormaterConcurrencyTest, SeeksInsideTheQueuesAndThroughTheDemuxerOnOneFile) {
    if (!zvtest::mediaReady("formater-seek-3s.mp4")) GTEST_SKIP() << "test media missing";
    host.panel->set(25188, 1); // keep alive: the reader waits at the end with everything queued
    TestFormater& f = run(zvtest::mediaPath("formater-seek-3s.mp4"));
    ASSERT_TRUE(waitUntil([&f] { return f.idleWaiting(); }));

    // Forward into what is queued: re-marked in place, nothing read again.
    ASSERT_EQ(writeSeek(f, 1500, 1, 700), 0);
    ASSERT_TRUE(waitUntil([this] { return completedAt(*looper, 1500); }));
    // The completion message can come before the reader is back in its wait. Draining the queues
    // before that could miss buffers.
    ASSERT_TRUE(waitUntil([&f] { return f.idleWaiting(); }));
    EXPECT_EQ(f.mSeekInCache.load(), 1);
    std::vector<Pulled> video = drainNow(f, 0);
    std::vector<Pulled> audio = drainNow(f, 1);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0].code, 8);
    EXPECT_EQ(video[0].serial, 1);
    EXPECT_EQ(video[0].seekInCache, 1);
    auto flush = std::find_if(video.begin(), video.end(), [](const Pulled& p) { return p.code == 12; });
    ASSERT_NE(flush, video.end());
    ASSERT_NE(flush + 1, video.end());
    EXPECT_EQ((flush + 1)->pts, 1000); // the key frame before the target
    // Bit 0 of the flags is FFmpeg's key-frame flag. Decoding after a flush has to begin with such
    // a packet.
    EXPECT_NE((flush + 1)->flags & 1, 0);
    size_t shown = 0;
    for (auto it = flush + 1; it != video.end(); ++it) {
        if (it->type != kBufferPacket) continue;
        // Inside the queues the start of a picture decides, not its end: the one at 1480 is hidden
        // although it lasts until 1520, and the one at 1520 is the first shown.
        EXPECT_EQ(it->serial, it->pts >= 1500 ? 1 : -2) << it->pts;
        shown += it->serial == 1 ? 1 : 0;
    }
    // One picture every 40 ms gives (2960 - 1520) / 40 + 1 = 37.
    EXPECT_EQ(shown, 37u); // 1520 to 2960
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio[0].code, 8);
    EXPECT_EQ(audio[0].seekInCache, -1); // video reports it
    const auto audioFlush = std::find_if(audio.begin(), audio.end(), [](const Pulled& p) { return p.code == 12; });
    ASSERT_NE(audioFlush, audio.end());
    for (auto it = audioFlush + 2; it != audio.end(); ++it) {
        if (it->type == kBufferPacket) {
            EXPECT_GE(it->pts, 1500);
        }
    }

    // Backward: through the demuxer, read again from the key frame before it.
    const size_t seeksBefore = looper->of(kMsgIsBufferSeekComplete).size();
    ASSERT_EQ(writeSeek(f, 500, 2, -1000), 0);
    ASSERT_TRUE(waitUntil([this] { return completedAt(*looper, 500); }));
    EXPECT_EQ(looper->of(kMsgIsBufferSeekComplete).size(), seeksBefore + 1);
    ASSERT_TRUE(waitUntil([&f] { return f.idleWaiting(); }));
    EXPECT_EQ(f.mSeekInCache.load(), 0);
    video = drainNow(f, 0);
    audio = drainNow(f, 1);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0].code, 8);
    EXPECT_EQ(video[0].seekTime, 500);
    EXPECT_EQ(video[0].seekInCache, 0);
    std::vector<Pulled> again;
    for (const Pulled& p : video) {
        // Hidden packets carry -2 in place of the serial of their seek, so both values have to be
        // collected to get the whole pass read for serial 2.
        if (p.type == kBufferPacket && (p.serial == 2 || p.serial == -2)) again.push_back(p);
    }
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front().pts, 0);
    EXPECT_NE(again.front().flags & 1, 0);
    // Hidden while a picture ends before the target.
    for (const Pulled& p : again) EXPECT_EQ(p.serial, p.pts + 40 >= 500 ? 2 : -2) << p.pts;
    // The target of 500 falls into the picture from 480 to 520, which is therefore the first with
    // serial 2, while the one at 440 ends at 480 and is hidden. The pass then goes on to the last
    // picture of the file.
    EXPECT_EQ(again.back().pts, 2960);
    // Audio of the new serial starts at the target.
    const auto firstAudio = std::find_if(audio.begin(), audio.end(),
                                         [](const Pulled& p) { return p.type == kBufferPacket && p.serial == 2; });
    ASSERT_NE(firstAudio, audio.end());
    // The first packet may begin before the target so that it covers it, but by less than 100 ms.
    EXPECT_LE(firstAudio->pts, 500);
    EXPECT_GT(firstAudio->pts, 400);
    EXPECT_TRUE(errors().empty());
}

TEST_F(FormaterConcurrencyTest, AudioStartingLaterIsPrecededBySilenceAfterASeekBeforeIt) {
    if (!zvtest::mediaReady("formater-audio-late.mp4")) GTEST_SKIP() << "test media missing";
    host.panel->set(25188, 1);
    TestFormater& f = run(zvtest::mediaPath("formater-audio-late.mp4"));
    ASSERT_TRUE(waitUntil([&f] { return f.idleWaiting(); }));
    // The audio of this file begins near 400 ms. A seek to 100 therefore needs about 300 ms of
    // silence, and a seek to 400 needs none.
    const struct {
        int target;
        int64_t blank; // -1: none
    } cases[] = {{100, 300}, {400, -1}};
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Removes what the first run or the case before has queued, so that the first buffer
        // pulled after the seek is the seek's own marker.
        drainNow(f, 0);
        drainNow(f, 1);
        ASSERT_EQ(writeSeek(f, c.target, ++serial, -1), 0);
        ASSERT_TRUE(waitUntil([&] { return completedAt(*looper, c.target); }));
        ASSERT_TRUE(waitUntil([&f] { return f.idleWaiting(); }));
        const std::vector<Pulled> audio = drainNow(f, 1);
        ASSERT_GE(audio.size(), 2u);
        EXPECT_EQ(audio[0].code, 8);
        if (c.blank < 0) {
            EXPECT_NE(audio[1].code, 11);
            continue;
        }
        EXPECT_EQ(audio[1].code, 11);
        EXPECT_EQ(audio[1].pts, c.target);
        // The tolerance is there because the first audio packet need not begin exactly at 400 ms.
        EXPECT_NEAR(static_cast<double>(audio[1].blankDuration), static_cast<double>(c.blank), 25.0);
        EXPECT_EQ(audio[1].serial, serial);
    }
}

TEST_F(FormaterConcurrencyTest, AnAudioTrackChangeEmptiesTheAudioQueueAndReadsTheNewTrack) {
    if (!zvtest::mediaReady("demux-two-audio.mkv")) GTEST_SKIP() << "test media missing";
    host.panel->config->setIntValue(42017, 1); // multi-audio
    // A paused player: the reader holds back once 300 ms are queued.
    host.setState(4);
    host.panel->set(376, 1);
    host.panel->set(25186, 300);
    TestFormater& f = run(zvtest::mediaPath("demux-two-audio.mkv"));
    ASSERT_TRUE(waitUntil([&f] { return f.mStreamQueues[1].count() > 10; }));
    std::vector<Pulled> before;
    // Goes on until five buffers have really been pulled, since a read may come back empty. They
    // fix the point up to which the old track was consumed.
    while (before.size() < 5) {
        AVBuffer* b = nullptr;
        if (f.read(b, (1 << 16) | 20) == 0 && b) {
            before.push_back(describe(b));
            b->giveBack();
        }
    }
    int64_t lastRead = -1;
    for (const Pulled& p : before) {
        if (p.type != kBufferPacket) continue;
        EXPECT_EQ(p.stream, 1);
        lastRead = p.pts;
    }
    ASSERT_GE(lastRead, 0);

    // The last pair, 933 with 2, names the same stream index that the packets of the new track
    // report below. The packets pulled so far had index 1.
    AVCtlPack4 track(2, 108, -1, 109, 1, 110, 0, 933, 2);
    ASSERT_EQ(f.write(&track), 0);
    // The request falls back to -1 once the reader has taken it. The player is set to playing only
    // afterwards, so the reader does not run on through the old track in the meantime.
    ASSERT_TRUE(waitUntil([&f] { return f.mSwitchRequest[3].load() == -1; }));
    host.setState(3); // playing: read on to the end
    std::vector<Pulled> after = pullUntil(f, 1, [](const Pulled& p) { return p.isEof(); });
    size_t fromNewTrack = 0;
    for (const Pulled& p : after) {
        if (p.type != kBufferPacket) continue;
        EXPECT_EQ(p.stream, 2) << p.pts; // nothing queued from the old track is left
        // The new track continues after the last packet consumed, so no sound is repeated although
        // the queued rest of the old track was thrown away.
        EXPECT_GT(p.pts, lastRead);
        ++fromNewTrack;
    }
    EXPECT_GT(fromNewTrack, 10u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(FormaterConcurrencyTest, JoinedStreamsAreSplitWhereTheDecodingTimesStartOver) {
    if (!zvtest::mediaReady("formater-split.ts")) GTEST_SKIP() << "test media missing";
    host.panel->set(25156, 1);
    run(zvtest::mediaPath("formater-split.ts"));
    std::vector<Pulled> video, audio;
    pullBoth(video, audio);
    for (const std::vector<Pulled>* pulled : {&video, &audio}) {
        const std::vector<Pulled> eofs = eofsOf(*pulled);
        // Two ends per slot: the pull has to carry on past the split to reach the real end.
        ASSERT_EQ(eofs.size(), 2u);
        EXPECT_EQ(eofs[0].endCode, 0x0F000000); // the split
        EXPECT_EQ(eofs[1].endCode, 0);
        // Packets on both sides of it.
        const auto split = std::find_if(pulled->begin(), pulled->end(), [](const Pulled& p) { return p.isEof(); });
        EXPECT_GT(std::count_if(pulled->begin(), split, [](const Pulled& p) { return p.type == kBufferPacket; }), 5);
        EXPECT_GT(std::count_if(split, pulled->end(), [](const Pulled& p) { return p.type == kBufferPacket; }), 5);
    }
}

TEST_F(FormaterConcurrencyTest, ASeekIntoTheMissingPartOfACutFileEndsTheStreams) {
    if (!zvtest::mediaReady("demux-faststart-cut.mp4")) GTEST_SKIP() << "test media missing";
    host.panel->set(25188, 1);
    TestFormater& f = run(zvtest::mediaPath("demux-faststart-cut.mp4"));
    ASSERT_TRUE(waitUntil([&f] { return f.idleWaiting(); }));
    drainNow(f, 0);
    drainNow(f, 1);
    ASSERT_EQ(writeSeek(f, 1800, 1, -1), 0);
    // Any completion will do here, whatever its target, because a seek beyond the available data
    // may also be reported as failed.
    ASSERT_TRUE(waitUntil([this] { return !looper->of(kMsgIsBufferSeekComplete).empty(); }));
    // After the failed read the reader may either wait again or end its run. The queues are
    // settled in both cases.
    ASSERT_TRUE(waitUntil([&f] { return f.idleWaiting() || f.getState() == 7; }));
    const std::vector<Pulled> video = drainNow(f, 0);
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.back().isEof());
    for (const Pulled& p : video) {
        if (p.type == kBufferPacket && p.serial == 1) {
            EXPECT_GE(p.pts, 1800);
        }
    }
}

TEST_F(FormaterConcurrencyTest, AKeyFrameSeekWhoseInputFailsBeforeItsFirstPacketCompletesOnce) {
    if (!zvtest::mediaReady("demux-faststart.mp4")) GTEST_SKIP() << "test media missing";
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(server.setBodyFromFile("/clip.mp4", zvtest::mediaPath("demux-faststart.mp4")));
    host.panel->set(25188, 1);
    TestFormater& f = run(server.url("/clip.mp4"));
    ASSERT_TRUE(waitUntil([&f] { return f.idleWaiting(); }));
    // With empty queues there is nothing queued for the seek to land on, so it has to go through
    // the demuxer and thus to the server.
    drainNow(f, 0);
    drainNow(f, 1);
    // Key-frame mode: the seek lands on the first key frame of its serial,
    // but the server refuses the bytes it needs to read one.
    server.setBehaviour(LoopbackHttpServer::Behaviour::kServerError);
    ASSERT_EQ(writeSeek(f, 1000, 1, -1, 1), 0);
    ASSERT_TRUE(waitUntil([this] { return !looper->of(kMsgIsBufferSeekComplete).empty(); }));
    ASSERT_TRUE(waitUntil([&f] { return f.idleWaiting() || f.getState() == 7; }));
    const std::vector<Posted> completions = looper->of(kMsgIsBufferSeekComplete);
    ASSERT_EQ(completions.size(), 1u);
    // A read error completes it as failed; an end of input at its target.
    if (completions[0].code == 0) {
        EXPECT_EQ(completions[0].parameter, 1000);
    } else {
        EXPECT_EQ(completions[0].code, -1);
        EXPECT_EQ(completions[0].parameter, -1);
    }
    const std::vector<Pulled> video = drainNow(f, 0);
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.back().isEof());
    // Markers and the end may be queued, but no media packet, since the server gave no data after
    // the seek.
    for (const Pulled& p : video) EXPECT_NE(p.type, kBufferPacket);
}

// A run that ended by itself with everything still queued: a seek restarts
// the reader from the writer's thread. The queued ends turn stale, the reader
// seeks through the demuxer and, pulled by two decoders, ends once more.
TEST_F(FormaterConcurrencyTest, ASeekAfterTheRunEndedRestartsTheReader) {
    if (!zvtest::mediaReady("formater-seek-3s.mp4")) GTEST_SKIP() << "test media missing";
    TestFormater& f = run(zvtest::mediaPath("formater-seek-3s.mp4"));
    ASSERT_TRUE(ended());
    // Nothing has been pulled yet, so the first run's packets and ends are still queued when the
    // seek arrives.
    ASSERT_GT(f.mStreamQueues[0].count(), 0);
    ASSERT_GT(f.mStreamQueues[1].count(), 0);

    ASSERT_EQ(writeSeek(f, 500, 1, -2500), 0);
    // The ends queued before the seek are marked stale. Without this condition the pull would stop
    // at the first run's end and miss everything read after the restart.
    const auto newEnd = [](const Pulled& p) { return finalEof(p) && !p.stale; };
    std::vector<Pulled> video, audio;
    pullBoth(video, audio, newEnd);
    ASSERT_TRUE(waitUntil([this] { return completedAt(*looper, 500); }));
    ASSERT_TRUE(ended());

    for (const std::vector<Pulled>* pulled : {&video, &audio}) {
        ASSERT_FALSE(pulled->empty());
        EXPECT_TRUE(newEnd(pulled->back()));
        // Only the new run's end is live: every earlier one was expired or
        // pulled before the seek.
        const auto seeked = std::find_if(pulled->begin(), pulled->end(),
                                         [](const Pulled& p) { return p.code == 8 && p.serial == 1; });
        ASSERT_NE(seeked, pulled->end());
        EXPECT_EQ(seeked->seekTime, 500);
        // Leaves out the last buffer, which is the live end checked above.
        for (auto it = seeked; it != pulled->end() - 1; ++it) EXPECT_FALSE(it->isEof() && !it->stale);
    }
    std::vector<Pulled> again;
    for (const Pulled& p : packetsOf(video)) {
        if (p.serial == 1 || p.serial == -2) again.push_back(p);
    }
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front().pts, 0); // the key frame before the target
    EXPECT_EQ(again.back().pts, 2960);
    for (const Posted& p : looper->of(kMsgIsBufferSeekComplete)) EXPECT_EQ(p.code, 0);
    EXPECT_TRUE(errors().empty());
}

// A seek that cannot start the ended reader again (no thread factory) is
// refused: the run stays ended and the queued ends still end the streams.
TEST_F(FormaterConcurrencyTest, ASeekThatCannotRestartTheReaderLeavesTheRunEnded) {
    if (!zvtest::mediaReady("formater-seek-3s.mp4")) GTEST_SKIP() << "test media missing";
    TestFormater& f = run(zvtest::mediaPath("formater-seek-3s.mp4"));
    ASSERT_TRUE(ended());
    // State 7 can be seen before the thread has returned, so it is joined before the factory it
    // was started with is taken away.
    f.mThread->join();
    host.factory = nullptr;

    EXPECT_EQ(writeSeek(f, 500, 1, -2500), -1);
    EXPECT_EQ(f.getState(), 7);
    // -1 means that no seek is pending: the refused one must not be left behind for a later run.
    EXPECT_EQ(f.mSeekTime.load(), -1);
    // Checked without waiting, because the refused seek has already been reported, with -1 in
    // place of its target, when write() returns.
    ASSERT_TRUE(completedAt(*looper, -1));
    std::vector<Pulled> video, audio;
    pullBoth(video, audio);
    for (const std::vector<Pulled>* pulled : {&video, &audio}) {
        ASSERT_FALSE(pulled->empty());
        EXPECT_TRUE(finalEof(pulled->back()));
        EXPECT_FALSE(pulled->back().stale);
        EXPECT_EQ(eofsOf(*pulled).size(), 1u);
    }
}

// A run that ended closed its input (option 416); a seek restarts the reader,
// which must open the input again, and the server refuses it now: the error
// goes to the player and the run ends again without a seek.
TEST_F(FormaterConcurrencyTest, ASeekWhoseInputCannotBeOpenedAgainReportsTheError) {
    if (!zvtest::mediaReady("formater-seek-3s.mp4")) GTEST_SKIP() << "test media missing";
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(server.setBodyFromFile("/clip.mp4", zvtest::mediaPath("formater-seek-3s.mp4")));
    host.panel->set(416, 1);
    TestFormater& f = run(server.url("/clip.mp4"));
    ASSERT_TRUE(ended());
    // Holds its own reference, so that the state of this demuxer can still be read at the end,
    // whatever the formater has done with it by then.
    const Light<AVSource> demuxer = f.installedDemuxer();
    ASSERT_TRUE(demuxer);
    ASSERT_TRUE(errors().empty());

    server.setBehaviour(LoopbackHttpServer::Behaviour::kNotFound);
    // The seek is accepted, because the thread can be started again. The input fails later, inside
    // that thread, which is why the error is waited for.
    ASSERT_EQ(writeSeek(f, 500, 1, -2500), 0);
    ASSERT_TRUE(waitUntil([this] { return !errors().empty(); }));
    // Once the thread has finished it can post nothing more, so the error count below is final.
    ASSERT_TRUE(waitUntil([&f] { return f.mThread->isFinished(); }));
    const std::vector<Posted> all = errors();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].code, AVERROR_HTTP_NOT_FOUND);
    EXPECT_EQ(all[0].parameter, 6);
    EXPECT_EQ(all[0].target, 800);
    EXPECT_EQ(f.getState(), 7);
    EXPECT_EQ(demuxer->getState(), 0) << "the demuxer that could not start is closed";
    EXPECT_FALSE(completedAt(*looper, 500));
}

// The lazy start: the reader starts at the first video key frame before the
// start time, or at most the inaccuracy rate (AVConfig 46000) before it.
TEST_F(FormaterConcurrencyTest, ALazyStartBeginsAtTheKeyFrameOrWithinTheRate) {
    if (!zvtest::mediaReady("formater-seek-3s.mp4")) GTEST_SKIP() << "test media missing";
    // The start is the later of the key frame at 1000 and the start time less the rate: 1500 - 300
    // = 1200 is later than 1000 and wins, while 1500 - 800 = 700 is not and gives 1000. A rate of
    // 0 sets no limit, so the key frame is used.
    const struct {
        int rate;
        int64_t start;
    } cases[] = {{300, 1200}, {0, 1000}, {800, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        host.panel->set(25001, 1500);
        host.panel->set(25161, 1);
        host.panel->config->setIntValue(42119, 1);
        host.panel->config->setIntValue(46000, c.rate);
        TestFormater& f = run(zvtest::mediaPath("formater-seek-3s.mp4"));
        std::vector<Pulled> video, audio;
        pullBoth(video, audio);
        ASSERT_TRUE(ended());

        std::vector<Pulled> starts;
        for (const Pulled& p : video) {
            if (p.code == 24) starts.push_back(p);
        }
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].start, c.start);
        const std::vector<Pulled> packets = packetsOf(video);
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets.front().pts, 1000); // the key frame before the start time
        for (const Pulled& p : packets) {
            // Reading begins at the key frame in each case, and the part up to the chosen start is
            // hidden. With a start of 1200 the picture at 1120 ends at 1160 and is hidden, and the
            // one at 1160 ends at 1200 and is shown. With 1000 nothing is hidden.
            EXPECT_EQ(p.serial, p.pts + 40 < c.start ? -2 : 0) << p.pts;
        }
        const std::vector<Pulled> audioPackets = packetsOf(audio);
        ASSERT_FALSE(audioPackets.empty());
        // Together with the next check this asks for a first audio packet that covers the start:
        // for 1200 it has to begin between 1176 and 1200, with 24 ms allowed for its length.
        EXPECT_GE(audioPackets.front().pts + 24, c.start);
        EXPECT_LE(audioPackets.front().pts, c.start);
        EXPECT_TRUE(errors().empty());
        f.stop();
        f.close();
        formater = Light<TestFormater>();
    }
    host.panel->config->setIntValue(42119, 0);
    host.panel->config->setIntValue(46000, 0);
}

// The same for a stream switch: accepted from the ended run, it restarts the
// reader; the ends queued before it are stale and a new run ends the streams.
TEST_F(FormaterConcurrencyTest, ASwitchAfterTheRunEndedRestartsTheReader) {
    if (!zvtest::mediaReady("formater-seek-3s.mp4")) GTEST_SKIP() << "test media missing";
    TestFormater& f = run(zvtest::mediaPath("formater-seek-3s.mp4"));
    ASSERT_TRUE(ended());
    ASSERT_GT(f.mStreamQueues[0].count(), 0);

    AVCtlPack4 representation(2, 108, 500000, 109, 0, 110, 0, 933, -1);
    ASSERT_EQ(f.write(&representation), 0);
    const auto newEnd = [](const Pulled& p) { return finalEof(p) && !p.stale; };
    std::vector<Pulled> video, audio;
    pullBoth(video, audio, newEnd);
    ASSERT_TRUE(ended());
    for (const std::vector<Pulled>* pulled : {&video, &audio}) {
        ASSERT_FALSE(pulled->empty());
        EXPECT_TRUE(newEnd(pulled->back()));
        const std::vector<Pulled> ends = eofsOf(*pulled);
        // Written as i + 1 < size() because size() - 1 would wrap around to a huge number for an
        // empty vector. The last end is left out, as it is the live one.
        for (size_t i = 0; i + 1 < ends.size(); ++i) EXPECT_TRUE(ends[i].stale) << i;
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(FormaterConcurrencyTest, SeeksAndSwitchesWrittenWhileTheReaderReads) {
    if (!zvtest::mediaReady("formater-seek-3s.mp4")) GTEST_SKIP() << "test media missing";
    host.panel->set(25188, 1);
    TestFormater& f = run(zvtest::mediaPath("formater-seek-3s.mp4"));
    std::atomic<bool> done{false};
    std::atomic<int> pulled{0};
    // Stands in for a decoder that gives each buffer back at once. The short wait of 5 lets the
    // loop notice done soon, even while the queue is empty.
    const auto decoder = [&](int slot) {
        while (!done.load()) {
            AVBuffer* b = nullptr;
            if (f.read(b, (slot << 16) | 5) == 0 && b) {
                b->giveBack();
                ++pulled;
            }
        }
    };
    std::thread video(decoder, 0);
    std::thread audio(decoder, 1);
    int serial = 0;
    int lastTarget = -1;
    for (int i = 0; i < 30; ++i) {
        // Spreads the targets over the file: 0, 370 and so on up to 2220, then 2590 % 2500 = 90.
        // They are all different within the 30 rounds, so a completion at lastTarget cannot come
        // from an earlier round.
        const int target = (i * 370) % 2500;
        // The serial goes up only with an accepted seek, so that it can be compared with the
        // stage's own serial at the end. The distance changes its sign each round, which mixes
        // forward and backward seeks.
        if (writeSeek(f, target, serial + 1, i % 2 == 0 ? 300 : -300) == 0) {
            ++serial;
            lastTarget = target;
        }
        // Every fifth round also writes a stream switch and a parameter request, so that these
        // meet seeks which are not yet carried out.
        if (i % 5 == 0) {
            AVCtlPack4 representation(2, 108, 500000, 109, 0, 110, 0, 933, -1);
            f.write(&representation);
            AVCtlPack0 parameters(14);
            f.write(&parameters);
        }
        // A pause this short lets new seeks arrive while the reader is still busy with older ones.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    ASSERT_GT(serial, 0);
    // The newest seek is the one carried out last.
    EXPECT_TRUE(waitUntil([&] { return completedAt(*looper, lastTarget) && f.mSeekTime.load() == -1; }));
    EXPECT_TRUE(waitUntil([&f, serial] { return f.mInfo->serial == serial; }));
    // Set after both waits, because the reader needs the decoders to keep taking buffers until it
    // has carried out the last seek.
    done = true;
    video.join();
    audio.join();
    EXPECT_GT(pulled.load(), 0);
    // A seek that was carried out reports 0 and a failed one a negative code, so a positive value
    // would be neither.
    for (const Posted& p : looper->of(kMsgIsBufferSeekComplete)) EXPECT_LE(p.code, 0);
}

} // namespace
