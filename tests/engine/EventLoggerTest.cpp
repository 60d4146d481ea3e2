/*
 * Drives the play event logger through whole plays against a fake engine and a hand-moved clock,
 * then checks the JSON that comes out. A play is opened by begin(), fed player callbacks and
 * closed by stop, movieFinish or movieFinishWithError, which queues one event; the event reaches
 * the recording uploader through a thread pool, so results are read after drainPool(). The upload
 * manager, the clock and the log capture are shared by the process, so the fixture sets them up
 * before a test and puts the uploader and clock back afterwards. The last tests use a thread pool
 * of their own, without the logger.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestLog.h"
#include "EventTestSupport.h"
#include "logger/ZVVideoEngineThreadPool.h"
#include "logger/ZVVideoEventLogger.h"
#include "logger/ZVVideoEventLoggerDataSource.h"
#include "logger/ZVVideoEventUploadManager.h"

namespace {

using namespace ondrix::zvvideoengine;
using zvtest::EngineLogCapture;
using zvtest::EventClock;
using zvtest::FakeLoggerEngine;
using zvtest::RecordingUploader;
using zvtest::drainPool;

// Lives for the process: events queued by a test may arrive after it.
RecordingUploader* newUploader() {
    // The list owns the uploaders for the life of the process. It holds pointers, so the address
    // handed out stays valid when the vector grows.
    static std::mutex mutex;
    static std::vector<std::unique_ptr<RecordingUploader>> all;
    std::lock_guard<std::mutex> lock(mutex);
    all.push_back(std::make_unique<RecordingUploader>());
    return all.back().get();
}

// Gives a test an enabled logger, a recording uploader of its own and a clock that starts at a
// known millisecond, so time differences can be compared exactly.
class EventLoggerConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        EngineLogCapture::install();
        // The clock is replaced before the logger is made, so no timestamp of a play comes from
        // the real time.
        EventClock::install(1700000000000LL);
        uploader = newUploader();
        logger = makeLogger();
    }
    void TearDown() override {
        // Draining comes first: events still in the pool must reach this test's uploader before it
        // is taken away, and badTexts() at the end must cover them too.
        EXPECT_TRUE(drainPool());
        ZVVideoEventUploadManager::getInstance()->setUploader(nullptr);
        logger.reset();
        EventClock::uninstall();
        EXPECT_EQ(uploader->badTexts(), 0);
    }

    // An enabled logger whose events reach the uploader.
    std::unique_ptr<ZVVideoEventLogger> makeLogger() {
        // The order matters. Constructing a logger turns the process-wide upload-by-engine switch
        // off and enabling it turns the switch on, so the switch has to be turned off last for
        // events to go to the uploader.
        auto l = std::make_unique<ZVVideoEventLogger>(&source);
        l->setEnableEventLogger(true);
        ZVVideoEventUploadManager::getInstance()->setUploadByEngine(false);
        ZVVideoEventUploadManager::getInstance()->setUploader(uploader);
        return l;
    }
    // prepare and play.
    void begin(ZVVideoEventLogger& l) {
        // The argument 1 marks the play call and gives the event its "pt"; 0 does not. The id
        // given to beginToPlay becomes the start of the trace id, here "123T". Afterwards the
        // logger is in state 1.
        l.setLoggerTimes(0);
        l.beginToPlay("123");
        l.setInitialURL("http://127.0.0.1:1/a.mp4?sig=abc");
        l.setLoggerTimes(1);
    }
    // Waits for the pool, then returns the play events recorded since SetUp, leaving out other
    // kinds such as "videoplayer_oneevent". The list is not cleared, so a test that calls this in
    // a loop sees it grow.
    std::vector<Json::Value> plays() {
        EXPECT_TRUE(drainPool());
        std::vector<Json::Value> out;
        for (const auto& e : uploader->events()) {
            if (e.name == "videoplayerpc_oneplay") out.push_back(e.json);
        }
        return out;
    }
    // For tests with a single play. With no event it records a failure and returns a null value,
    // so the caller's lookups give defaults instead of reading the front of an empty vector.
    Json::Value onlyPlay() {
        const auto all = plays();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Json::Value() : all.front();
    }

    // The order of these members is a rule: source points at engine and logger points at source,
    // and members are destroyed in reverse order, so neither pointer outlives its target.
    FakeLoggerEngine engine;
    ZVVideoEventLoggerDataSource source{&engine};
    RecordingUploader* uploader = nullptr;
    std::unique_ptr<ZVVideoEventLogger> logger;
};

TEST_F(EventLoggerConcurrency, ADisabledLoggerSendsAndLogsNothing) {
    logger->setEnableEventLogger(false);
    // With the switch off, an event sent by mistake would land in the recording uploader, so an
    // empty list there really shows that nothing was sent.
    ZVVideoEventUploadManager::getInstance()->setUploadByEngine(false);
    // The capture is shared by the process; lines left by earlier tests would match the texts
    // searched for below.
    EngineLogCapture::instance().clear();
    begin(*logger);
    logger->showedFirstFrame();
    logger->movieStalled(0, 10);
    logger->movieStallEnd(0);
    Error other("otherDomain", -3);
    logger->movieShouldRetry(other, 0);
    logger->AVOutSyncStart(1);
    logger->stop(0);
    logger->movieFinish(3);
    logger->movieFinishWithError(other);
    EXPECT_TRUE(plays().empty());
    EXPECT_TRUE(uploader->events().empty());
    for (const char* text : {"movie stalled", "accuVPS", "sendEvent"}) {
        EXPECT_FALSE(EngineLogCapture::instance().contains(text)) << text;
    }
    // The first frame, stall and seek states are not entered either: a disabled logger stays idle
    // through the whole sequence.
    EXPECT_EQ(logger->state(), 0);
}

// An ending call sends an event only if the play was begun. Calling setLoggerTimes(0) alone does
// not count, while beginToPlay without the play call does, as AnUploadResetsForTheNextPlay shows.
TEST_F(EventLoggerConcurrency, NothingIsSentWithoutPrepareOrPlay) {
    logger->stop(0); // idle
    logger->setLoggerTimes(0);
    logger->movieFinish(3); // neither "pt" nor "ps_t"
    EXPECT_TRUE(plays().empty());
}

// The first frame decides between "lt" (ended before it) and "et" (ended after it). "lv_method" is
// the argument of stop or movieFinish, or 4 for an error. "br" becomes 1 only for an error of
// another domain after the first frame; the same error before it leaves 0.
TEST_F(EventLoggerConcurrency, HowAPlayEndsDecidesItsEndKeys) {
    struct Row {
        const char* name;
        bool firstFrame;
        std::function<void(ZVVideoEventLogger&)> end;
        int lvMethod;
        bool lt;
        bool et;
        int br;
    };
    const Row rows[] = {
        {"stop before the first frame", false, [](ZVVideoEventLogger& l) { l.stop(0); }, 0, true, false, 0},
        {"stop after it", true, [](ZVVideoEventLogger& l) { l.stop(0); }, 0, false, true, 0},
        {"close", true, [](ZVVideoEventLogger& l) { l.stop(1); }, 1, false, true, 0},
        {"completion", true, [](ZVVideoEventLogger& l) { l.movieFinish(3); }, 3, false, true, 0},
        {"completion before the first frame", false, [](ZVVideoEventLogger& l) { l.movieFinish(3); }, 3, true,
         false, 0},
        {"error of another domain", true,
         [](ZVVideoEventLogger& l) {
             Error e("kOtherDomain", -5, "read failed");
             l.movieFinishWithError(e);
         },
         4, false, true, 1},
        {"error of the engine's own player", true,
         [](ZVVideoEventLogger& l) {
             Error e(ERROR_DOMAIN_VIDEO_OWNPLAYER, -5, "read failed");
             l.movieFinishWithError(e);
         },
         4, false, true, 0},
        {"error before the first frame", false,
         [](ZVVideoEventLogger& l) {
             Error e("kOtherDomain", -5, "read failed");
             l.movieFinishWithError(e);
         },
         4, true, false, 0},
    };
    // Rows get a new logger but share the uploader, so the event count rises by one per row and
    // the newest event is the row's own.
    size_t expected = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto l = makeLogger();
        begin(*l);
        // Keeps play, first frame and end in different milliseconds. In the second row the first
        // frame comes 100 ms after play and the stop 1000 ms after that.
        EventClock::advance(100);
        if (row.firstFrame) l->showedFirstFrame();
        EventClock::advance(1000);
        row.end(*l);
        ++expected;
        const auto all = plays();
        ASSERT_EQ(all.size(), expected);
        const Json::Value& json = all.back();
        EXPECT_EQ(json["lv_method"].asInt(), row.lvMethod);
        EXPECT_EQ(json.isMember("lt"), row.lt);
        EXPECT_EQ(json.isMember("et"), row.et);
        EXPECT_EQ(json["br"].asInt(), row.br);
        EXPECT_EQ(json.isMember("vt"), row.firstFrame);
        EXPECT_EQ(json["pt"].asInt64(), json["pt_new"].asInt64());
        // The query is cut from the reported URL: "?sig=abc" becomes "?...", so its parameters do
        // not leave with the event.
        EXPECT_EQ(json["initial_url"].asString(), "http://127.0.0.1:1/a.mp4?...");
        // A backward search starting at position 0 can match only there, so this is a prefix test.
        EXPECT_EQ(json["trace_id"].asString().rfind("123T", 0), 0u);
        // With a single error in the play, the last error and the first error must be the same
        // one.
        if (row.lvMethod == 4) {
            EXPECT_EQ(json["errc"].asInt(), -5);
            EXPECT_EQ(json["fir_errc"].asInt(), -5);
            EXPECT_EQ(json["errt"].asInt(), json["fir_errt"].asInt());
            EXPECT_EQ(json["vsc_message"].asString(), "read failed");
        }
        EXPECT_EQ(l->state(), 0);
    }
}

// The looping flag (key 3) selects which byte counter becomes "vds": 5000 over the loops for the
// first play, 100 for the second. The played and accumulated counters are reported from their own
// keys.
TEST_F(EventLoggerConcurrency, ALoopingPlayReportsTheLoopingBytes) {
    engine.int64s[0] = 100;  // downloaded (key 2)
    engine.int64s[1] = 80;   // played (key 1)
    engine.int64s[2] = 5000; // downloaded over loops (key 3)
    engine.int64s[3] = 7000; // accumulated (key 4)
    for (bool looping : {true, false}) {
        begin(*logger);
        logger->setInt32Value(3, looping ? 1 : 0);
        logger->showedFirstFrame();
        logger->stop(0);
        EXPECT_TRUE(drainPool()); // events of two plays may arrive in any order
    }
    const auto all = plays();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["vds"].asInt64(), 5000);
    EXPECT_EQ(all[1]["vds"].asInt64(), 100);
    EXPECT_EQ(all[1]["vps"].asInt64(), 80);
    EXPECT_EQ(all[1]["accumulate_vds"].asInt64(), 7000);
}

// A retry adds the engine's current counters to running totals, whatever the error's domain: three
// retries at 50 played and 100 downloaded bytes give 150 and 300. The error count skips the
// engine's own domain, so it reaches 2.
TEST_F(EventLoggerConcurrency, RetriesAccumulateBytesAndCountOnlyOtherDomains) {
    engine.int64s[0] = 100;
    engine.int64s[1] = 50;
    begin(*logger);
    logger->showedFirstFrame();
    Error other("kOtherDomain", -7);
    Error own(ERROR_DOMAIN_VIDEO_OWNPLAYER, -8);
    logger->movieShouldRetry(own, 1);
    logger->movieShouldRetry(other, 1);
    logger->movieShouldRetry(other, 1);
    EXPECT_TRUE(EngineLogCapture::instance().contains("accuVPS:150, accuVDS:300, vps:50, vds:100"));
    logger->stop(0);
    const Json::Value json = onlyPlay();
    EXPECT_EQ(json["br"].asInt(), 2);
    EXPECT_EQ(json["fir_errc"].asInt(), -8); // the first error, whatever its domain
    // The event adds the counters of the last attempt to the totals of the retries: 100 + 300 =
    // 400 downloaded and 50 + 150 = 200 played.
    EXPECT_EQ(json["vds"].asInt64(), 100 + 300);
    EXPECT_EQ(json["vps"].asInt64(), 50 + 150);
    // The next play starts from nothing.
    EXPECT_EQ(logger->errorCount(), 0);
}

TEST_F(EventLoggerConcurrency, OnlyTheFirstPlayCarriesPipelineTimestamps) {
    // Key k answers 5000 + k, so a value in the event tells which key it came from: 5031 means key
    // 31.
    for (int key = 20; key <= 35; ++key) engine.int64s[key] = 5000 + key;
    begin(*logger);
    logger->showedFirstFrame();
    engine.int64s[20] = 1; // frozen at the first frame
    logger->stop(0);
    EXPECT_TRUE(drainPool()); // events of two plays may arrive in any order
    begin(*logger);
    logger->showedFirstFrame();
    logger->stop(0);
    const auto all = plays();
    ASSERT_EQ(all.size(), 2u);
    const char* const keys[] = {"video_device_start_t", "audio_device_start_t", "video_device_opened_t",
                                "audio_device_opened_t", "formater_create_t", "avformat_open_t",
                                "demuxer_begin_t", "demuxer_create_t", "outlet_create_t", "v_dec_start_t",
                                "a_dec_start_t", "v_dec_opened_t", "a_dec_opened_t", "v_render_f_t",
                                "a_render_f_t", "dec_create_t"};
    // The second play uses the same logger and the same engine answers, yet must carry none of
    // these keys.
    for (const char* key : keys) {
        EXPECT_TRUE(all[0].isMember(key)) << key;
        EXPECT_FALSE(all[1].isMember(key)) << key;
    }
    // Still 5020 although key 20 answered 1 before the stop. The next field shares key 20, so both
    // show the same value.
    EXPECT_EQ(all[0]["video_device_start_t"].asInt64(), 5020);
    EXPECT_EQ(all[0]["formater_create_t"].asInt64(), 5020);
    EXPECT_EQ(all[0]["a_dec_start_t"].asInt64(), 5022);
    // A timestamp without an answer is sent as -1 and the key stays in the event, as the isMember
    // loop above requires.
    EXPECT_EQ(all[0]["audio_device_opened_t"].asInt64(), -1); // key 23 has no answer
    EXPECT_EQ(all[0]["a_dec_opened_t"].asInt64(), 5031);
}

// Follows values from both sources into one event: those the logger asks the engine for, and those
// the player pushes through the setters. Most numbers differ from each other, so a mix-up between
// two fields shows.
TEST_F(EventLoggerConcurrency, PlayerValuesReachThePlay) {
    engine.storedDuration = 2000;
    engine.int32s = {{12, 3}, {15, 0}, {16, 1}, {17, 27}, {18, 86018}};
    engine.int64s = {{4, 99999}, {6, 800}, {7, 64}, {8, 2000}, {9, 1900}};
    engine.strings = {{10, "h264"}, {11, "aac"}};
    begin(*logger);
    logger->setStringValue(6, "tagA");
    logger->setStringValue(7, "subB");
    logger->setInt32Value(9, 1);
    logger->setInt32Value(4, 320);
    logger->setInt32Value(5, 240);
    logger->setInt32Value(2, 1500);
    logger->setInt32Value(8, 1);
    logger->showedFirstFrame();
    // The only time that passes between the two frames, so the synced frame must be stamped
    // exactly 40 ms after "vt".
    EventClock::advance(40);
    logger->showedFirstAVSyncFrame();
    logger->movieFinish(3);
    const Json::Value json = onlyPlay();
    EXPECT_EQ(json["vd"].asInt(), 2000);
    EXPECT_EQ(json["vs"].asInt64(), 99999);
    EXPECT_EQ(json["bit_rate"].asInt64(), 800);
    EXPECT_EQ(json["audio_bitrate"].asInt64(), 64);
    EXPECT_EQ(json["video_length"].asInt64(), 2000);
    EXPECT_EQ(json["audio_length"].asInt64(), 1900);
    EXPECT_EQ(json["drop_count"].asInt(), 3);
    EXPECT_EQ(json["v_disabled"].asInt(), 1);
    EXPECT_EQ(json["a_disabled"].asInt(), 0);
    EXPECT_EQ(json["codec"].asString(), "h264");
    EXPECT_EQ(json["a_codec"].asString(), "aac");
    EXPECT_EQ(json["video_codec_nameId"].asInt(), 27);
    EXPECT_EQ(json["audio_codec_nameId"].asInt(), 86018);
    EXPECT_EQ(json["tag"].asString(), "tagA");
    EXPECT_EQ(json["subtag"].asString(), "subB");
    EXPECT_EQ(json["hw_user"].asInt(), 1);
    EXPECT_EQ(json["hw"].asInt(), 0);
    EXPECT_EQ(json["width"].asInt(), 320);
    EXPECT_EQ(json["height"].asInt(), 240);
    EXPECT_EQ(json["watch_dur"].asInt(), 1500);
    EXPECT_EQ(json["finish"].asInt(), 1);
    EXPECT_EQ(json["v_first_sync_t"].asInt64() - json["vt"].asInt64(), 40);
    EXPECT_EQ(json["bc"].asInt(), 0);
    EXPECT_EQ(json["sc"].asInt(), 0);
    EXPECT_EQ(json["bu_acu_t"].asInt64(), 0);
    EXPECT_EQ(json["sat"].asInt64(), 0);
    EXPECT_EQ(json["av_outsync_count"].asInt(), 0);
}

// A short out-sync period is dropped: 150 ms is not counted and 250 ms is. The stop carries no
// position, so the end of an open period is taken from the engine, 1777 here.
TEST_F(EventLoggerConcurrency, AnOutSyncPeriodOpenAtTheEndIsClosedAtThePosition) {
    engine.position = 1777;
    struct Row {
        long long lengthMs;
        int count;
    };
    for (const Row& row : {Row{150, 0}, Row{250, 1}}) {
        auto l = makeLogger();
        begin(*l);
        l->showedFirstFrame();
        l->AVOutSyncStart(1000);
        EventClock::advance(row.lengthMs);
        l->stop(0);
        // Besides waiting for the upload, this keeps the two events in row order, which the
        // indexes below rely on.
        EXPECT_TRUE(drainPool());
        EXPECT_EQ(l->outSyncRecord()->count, row.count);
        if (row.count == 1) {
            EXPECT_EQ(l->outSyncRecord()->last.endPos, 1777);
        }
    }
    const auto all = plays();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["av_outsync_count"].asInt(), 0);
    EXPECT_EQ(all[1]["av_outsync_count"].asInt(), 1);
}

// Walks through the states: 1 begun, 2 playing, 3 stalled, 4 seeking, and back to 2 when a stall
// or a seek ends. Calls that do not fit the current state are ignored and not counted.
TEST_F(EventLoggerConcurrency, StallsSeeksAndNoRenderPeriods) {
    engine.strings[13] = "stage=render;err=-2";
    begin(*logger);
    logger->seekTo(0, 100, true); // before the first frame: ignored
    EXPECT_EQ(logger->state(), 1);
    logger->showedFirstFrame();
    // A first argument of 1 means a short stall. It adds to shortStallTime() and not to "bc",
    // which ends at 1 although movieStalled is called four times.
    logger->movieStalled(1, 0);
    EventClock::advance(40);
    logger->movieStallEnd(1);
    EXPECT_EQ(logger->shortStallTime(), 40);
    logger->movieStalled(0, 500);
    EXPECT_EQ(logger->state(), 3);
    logger->movieStalled(0, 600); // already stalled
    logger->movieStallEnd(0);
    EXPECT_EQ(logger->state(), 2);
    logger->seekTo(500, 1500, true);
    EXPECT_EQ(logger->state(), 4);
    logger->movieStalled(0, 700); // not while seeking
    logger->renderSeekComplete(1);
    EXPECT_EQ(logger->state(), 2);
    logger->AVNoRenderStart(1, 1500);
    logger->AVNoRenderEnd(0);
    logger->stop(0);
    const Json::Value json = onlyPlay();
    EXPECT_EQ(json["bc"].asInt(), 1);
    // Two seeks were asked for, but the one before the first frame does not count.
    EXPECT_EQ(json["sc"].asInt(), 1);
    // The engine's "stage=render;err=-2" is split at ';' and '=' into a JSON object and sent as
    // formatted text. JsonCpp sorts object keys, so "err" comes first, and the closing line break
    // is part of the value.
    EXPECT_EQ(json["r_stage_errcs"].asString(), "{\n   \"err\" : \"-2\",\n   \"stage\" : \"render\"\n}\n");
}

// An end without a start adds nothing, and an end that lies before its start leaves the stall
// open. Here the clock goes back 10 ms and then forward 40, so the second end counts 30 ms.
TEST_F(EventLoggerConcurrency, ShortStallTimeCountsAStartedStallOnceAndNeverBackwards) {
    begin(*logger);
    logger->showedFirstFrame();
    logger->movieStallEnd(1); // none started
    EXPECT_EQ(logger->shortStallTime(), 0);
    logger->movieStalled(1, 0);
    EventClock::advance(-10);
    logger->movieStallEnd(1); // the clock went back: still open
    EXPECT_EQ(logger->shortStallTime(), 0);
    EventClock::advance(40);
    logger->movieStallEnd(1);
    EXPECT_EQ(logger->shortStallTime(), 30);
    logger->movieStalled(1, 0);
    logger->movieStallEnd(1); // in the same ms: 0 ms, and ended
    // If the stall of 0 ms were still open, the next end would add 50 and the total would be 80
    // instead of 30.
    EventClock::advance(50);
    logger->movieStallEnd(1);
    EXPECT_EQ(logger->shortStallTime(), 30);
}

// The frame callback can come again in mid-seek. It must neither move "vt", although 100 ms have
// passed, nor end the seek; renderSeekComplete does that.
TEST_F(EventLoggerConcurrency, AFrameShownDuringASeekLeavesTheSeekRunning) {
    begin(*logger);
    logger->showedFirstFrame();
    const long long vt = logger->play()->vt;
    EventClock::advance(100);
    logger->seekTo(0, 1000, true);
    logger->showedFirstFrame();
    EXPECT_EQ(logger->state(), 4);
    EXPECT_EQ(logger->play()->vt, vt);
    logger->renderSeekComplete(1);
    EXPECT_EQ(logger->state(), 2);
}

// The period is closed with the position the seek starts from, 1500, and not with the engine's
// position, 1777. It was open for 250 ms, long enough to count.
TEST_F(EventLoggerConcurrency, ASeekEndsAnOpenOutSyncPeriodAtItsStart) {
    engine.position = 1777;
    begin(*logger);
    logger->showedFirstFrame();
    logger->AVOutSyncStart(1000);
    EventClock::advance(250);
    logger->seekTo(1500, 3000, true);
    EXPECT_EQ(logger->outSyncRecord()->count, 1);
    EXPECT_EQ(logger->outSyncRecord()->last.endPos, 1500);
    logger->renderSeekComplete(1);
    // Time enough for a period left open by mistake to be counted a second time at the stop.
    EventClock::advance(250);
    logger->stop(0);
    EXPECT_EQ(onlyPlay()["av_outsync_count"].asInt(), 1) << "not ended again by the stop";
}

// Both calls drop the state, the errors, the stalls, the URL and the retry totals of an unfinished
// play. They differ in the tag, the looping flag and an open out-sync period, which the columns of
// the table spell out.
TEST_F(EventLoggerConcurrency, ResetAndClearStartTheNextPlayFromNothing) {
    engine.int64s[0] = 100;  // downloaded (key 2)
    engine.int64s[1] = 80;   // played (key 1)
    engine.int64s[2] = 5000; // downloaded over loops (key 3)
    engine.position = 1777;
    struct Row {
        const char* name;
        bool clear;
        const char* tag; // reset makes new common fields, clear keeps them
        long long vds;   // clear ends looping, reset leaves it
        int outSyncs;    // clear forgets an open out-sync period, reset leaves it to the stop
    };
    const Row rows[] = {{"reset", false, "default", 5000, 1}, {"clear", true, "tagA", 100, 0}};
    size_t expected = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto l = makeLogger();
        begin(*l);
        l->setStringValue(6, "tagA");
        l->showedFirstFrame();
        l->setInt32Value(3, 1);
        Error other("kOtherDomain", -7);
        l->movieShouldRetry(other, 1); // one error; 80 played and 100 downloaded bytes accumulated
        l->movieStalled(0, 10);
        l->AVOutSyncStart(1000);
        ASSERT_EQ(l->errorCount(), 1);
        ASSERT_EQ(l->state(), 3);
        if (row.clear) {
            l->clear();
        } else {
            l->reset();
        }
        EXPECT_EQ(l->state(), 0);
        EXPECT_EQ(l->errorCount(), 0);
        l->seekTo(0, 100, true); // the first frame is awaited again
        EXPECT_EQ(l->state(), 0);
        l->beginToPlay("456");
        l->setInitialURL("http://127.0.0.1:1/next.mp4");
        // Makes an out-sync period that is still open long enough to count, so the stop reports 1
        // after reset and 0 after clear.
        EventClock::advance(250);
        l->stop(0);
        ++expected;
        const auto all = plays();
        ASSERT_EQ(all.size(), expected);
        const Json::Value& json = all.back();
        EXPECT_EQ(json["initial_url"].asString(), "http://127.0.0.1:1/next.mp4");
        EXPECT_EQ(json["br"].asInt(), 0);
        EXPECT_EQ(json["bc"].asInt(), 0);
        // Only the engine's current 80 bytes; with the retry's total kept it would be 160.
        EXPECT_EQ(json["vps"].asInt64(), 80);
        EXPECT_EQ(json["vds"].asInt64(), row.vds);
        EXPECT_EQ(json["tag"].asString(), row.tag);
        EXPECT_EQ(json["av_outsync_count"].asInt(), row.outSyncs);
    }
}

// uploadOneEvent sends the caller's keys at once, merged with those of the running play, and does
// not end the play. The trace id can therefore still be compared with common(). A null value sends
// nothing.
TEST_F(EventLoggerConcurrency, AStallEventCarriesTheCommonKeys) {
    begin(*logger);
    Json::Value stall(Json::objectValue);
    stall["cost_time"] = 12;
    logger->uploadOneEvent(stall);
    logger->uploadOneEvent(Json::Value()); // nothing to send
    EXPECT_TRUE(drainPool());
    // Read straight from the uploader, because plays() would filter out an event of this name.
    const auto events = uploader->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "videoplayer_oneevent");
    EXPECT_EQ(events[0].json["cost_time"].asInt(), 12);
    EXPECT_EQ(events[0].json["trace_id"].asString(), logger->common()->traceId);
    EXPECT_EQ(events[0].json["hw"].asInt(), 0);
    EXPECT_EQ(events[0].json["initial_url"].asString(), "http://127.0.0.1:1/a.mp4?...");
}

// Sending the event returns the state, the timestamps, the first URL and the counters to their
// start, but keeps the tag. The second play needs a new id, which gives it a new trace id.
TEST_F(EventLoggerConcurrency, AnUploadResetsForTheNextPlay) {
    begin(*logger);
    logger->setStringValue(6, "kept");
    logger->setInitialURL("http://127.0.0.1:1/second.mp4"); // the first one of a play is kept
    logger->showedFirstFrame();
    logger->movieStalled(0, 1);
    logger->seekTo(100, 500, true);
    logger->renderSeekComplete(1);
    logger->stop(0);
    EXPECT_TRUE(drainPool());
    EXPECT_EQ(logger->state(), 0);
    // The unset marker is what keeps a timestamp out of the next event: the second play has no
    // "pt" key at all.
    EXPECT_EQ(logger->play()->pt, kEventUnsetInt64);
    EXPECT_EQ(logger->play()->psT, kEventUnsetInt64);
    logger->beginToPlay("456");
    logger->setInitialURL("http://127.0.0.1:1/second.mp4");
    logger->stop(0);
    const auto all = plays();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["initial_url"].asString(), "http://127.0.0.1:1/a.mp4?...");
    EXPECT_EQ(all[1]["initial_url"].asString(), "http://127.0.0.1:1/second.mp4");
    EXPECT_EQ(all[1]["tag"].asString(), "kept");
    EXPECT_EQ(all[0]["sc"].asInt(), 1);
    EXPECT_EQ(all[1]["bc"].asInt(), 0);
    EXPECT_EQ(all[1]["sc"].asInt(), 0);
    EXPECT_EQ(all[1]["trace_id"].asString().rfind("456T", 0), 0u);
    EXPECT_NE(all[0]["trace_id"], all[1]["trace_id"]);
    EXPECT_FALSE(all[1].isMember("pt")); // play was not called again
}

// The switch belongs to the manager and not to a logger. Making a second logger turns it off even
// while the first is still enabled, so the last logger constructed or enabled decides.
TEST_F(EventLoggerConcurrency, EnablingALoggerSetsTheProcessSwitch) {
    ZVVideoEventUploadManager* m = ZVVideoEventUploadManager::getInstance();
    logger->setEnableEventLogger(true);
    EXPECT_TRUE(m->isUploadByEngine());
    auto another = std::make_unique<ZVVideoEventLogger>(&source); // starts disabled
    EXPECT_FALSE(m->isUploadByEngine());
    logger->setEnableEventLogger(false);
    EXPECT_FALSE(m->isUploadByEngine());
}

// Swaps the uploader from another thread while plays are being sent. An event may reach either
// one, but none may be lost or delivered twice, so the two counts must add up to 200.
TEST_F(EventLoggerConcurrency, TheUploaderMayBeReplacedWhileEventsAreInFlight) {
    RecordingUploader* second = newUploader();
    const int kPlays = 200;
    std::thread replacer([&] {
        for (int i = 0; i < 50; ++i) {
            ZVVideoEventUploadManager::getInstance()->setUploader(i % 2 == 0 ? second : uploader);
            std::this_thread::yield();
        }
        ZVVideoEventUploadManager::getInstance()->setUploader(uploader);
    });
    for (int i = 0; i < kPlays; ++i) {
        begin(*logger);
        logger->stop(0);
    }
    // The join comes before the counting, so no swap is under way any more and the fixture's
    // uploader is installed again. The thread also uses locals of this test by reference.
    replacer.join();
    EXPECT_TRUE(drainPool());
    EXPECT_EQ(uploader->events().size() + second->events().size(), static_cast<size_t>(kPlays));
    // TearDown checks only the fixture's own uploader, so the second one is checked here.
    EXPECT_EQ(second->badTexts(), 0);
}

// ---- the pool ----

TEST(EventPoolConcurrency, APoolRunsEveryQueuedTaskBeforeItEnds) {
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::vector<int> order;
    {
        // The inner scope is the point of the test: leaving it destroys the pool while tasks may
        // still be queued, and the destructor must not return before they have run. The tasks use
        // locals declared outside the scope, which outlive the pool.
        ZVVideoEngineThreadPool pool;
        for (int i = 0; i < 1000; ++i) {
            pool.addTask(
                [&](int n, int add) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        order.push_back(n);
                    }
                    ran.fetch_add(add);
                },
                i, 1);
        }
    }
    // The count shows that 1000 runs took place, and the set shows that each had its own argument.
    // The order of the runs is left open.
    EXPECT_EQ(ran.load(), 1000);
    std::set<int> seen(order.begin(), order.end());
    EXPECT_EQ(seen.size(), 1000u);
}

// Linux keeps at most 15 characters of a thread name. The full names have 30 and would both be cut
// to "ZVVideoEngineTh", so the kernel gets a shorter form that still ends in the worker's number.
TEST(EventPoolConcurrency, WorkersCarryShortDistinctKernelNames) {
    EXPECT_EQ(ZVVideoEngineThreadPool::workerName(0), "ZVVideoEngineThreadPoolWorker1");
    EXPECT_EQ(ZVVideoEngineThreadPool::workerName(1), "ZVVideoEngineThreadPoolWorker2");
    std::mutex mutex;
    std::condition_variable cv;
    int waiting = 0;
    std::set<std::string> names;
    {
        ZVVideoEngineThreadPool pool;
        // Both workers hold a task at once, so each reports its own name.
        for (int i = 0; i < 2; ++i) {
            pool.addTask([&] {
                std::string comm;
                // This path refers to the thread that reads it, so it has to be read inside the
                // task.
                std::ifstream("/proc/thread-self/comm") >> comm;
                std::unique_lock<std::mutex> lock(mutex);
                names.insert(comm);
                ++waiting;
                cv.notify_all();
                // Waiting releases the mutex, which lets the second worker in. The time limit
                // keeps the test from hanging if one worker had to run both tasks; the set would
                // then hold one name and the comparison below would fail.
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return waiting >= 2; });
            });
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"ZVVEngWorker1", "ZVVEngWorker2"}));
    for (const auto& n : names) EXPECT_LE(n.size(), 15u);
}

} // namespace
