/*
 * Runs the player's setup steps one by one on an assembly of recording fakes and checks which
 * stages are made, from which source and with which values. A test usually attaches a base player,
 * sets its codec flags and ints to describe the media, calls one step such as settingGraph() or
 * settingOutlet(), and compares the recorded creations, module calls and receiver ids. Later tests
 * cover failures, the hand-over of video windows with its different ways of waiting, and closing
 * while other threads read. The audio support tables belong to the whole process, so tests that
 * change them hold a SupportTables object.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "../core/LogCapture.h"
#include "AssemblyFakes.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/SubInfoInterface.h"
#include "player/AVInteractionContainer.h"

namespace {

using namespace zvtest;
using com::xq::zvm::player::AVInteractionContainer;

using Calls = std::vector<std::string>;

bool contains(const Calls& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Matches a part of a line, whereas contains() above needs the whole recorded call to be equal.
bool logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Restores the process-wide audio support tables after a test.
class SupportTables {
public:
    // Saves the state on construction, so the object has to exist before the first change to a
    // table or a count.
    SupportTables()
        : mRates(AVInteractionContainer::kSupportSampleRates),
          mRateCount(DADuvuda::kSupportSampeRateNB.load()),
          mFormatCount(DADuvuda::kSupportFormatNB.load()) {}
    ~SupportTables() {
        AVInteractionContainer::kSupportSampleRates = mRates;
        DADuvuda::kSupportSampeRateNB.store(mRateCount);
        DADuvuda::kSupportFormatNB.store(mFormatCount);
    }

private:
    AVInteractionContainer::SampleRateTable mRates;
    int mRateCount;
    // Only the count of formats is kept, as the tests here change that count and not the entries
    // of the format table.
    int mFormatCount;
};

// ---- support tables ----

TEST(DADuvudaSettingsTest, SupportTablesCountOnlyTheirLeadingEntries) {
    // Declared before the assembly, so it is destroyed after it and the tables are restored once
    // the player is gone.
    SupportTables keep;
    Assembly f;
    EXPECT_TRUE(DADuvuda::isSupportChannels(1));
    EXPECT_TRUE(DADuvuda::isSupportChannels(2));
    EXPECT_FALSE(DADuvuda::isSupportChannels(6));
    EXPECT_TRUE(DADuvuda::isSupportSampleRate(48000));
    EXPECT_TRUE(DADuvuda::isSupportSampleRate(5644800));
    EXPECT_FALSE(DADuvuda::isSupportSampleRate(12000));

    // Option 88 = 5: only 8000 .. 32000 count.
    ASSERT_EQ(f.player->setIntValue(88, 5), 0);
    EXPECT_TRUE(DADuvuda::isSupportSampleRate(32000));
    EXPECT_FALSE(DADuvuda::isSupportSampleRate(44100));
    EXPECT_FALSE(DADuvuda::isSupportSampleRate(48000));
    // Counts are stored as given and clamped where the table is read.
    ASSERT_EQ(f.player->setIntValue(88, 1000), 0);
    // The getter returns 1000 as it was given, although the table has far fewer entries. The limit
    // is applied during the lookup, which still finds the last rates.
    EXPECT_EQ(f.player->getIntValue(88, 0), 1000);
    EXPECT_TRUE(DADuvuda::isSupportSampleRate(5644800));
    ASSERT_EQ(f.player->setIntValue(88, -4), 0);
    // A negative count works like an empty table: even 8000, the first entry, is no longer
    // supported.
    EXPECT_FALSE(DADuvuda::isSupportSampleRate(8000));

    EXPECT_TRUE(DADuvuda::isSupportSampleFormat(AV_SAMPLE_FMT_S16));
    EXPECT_TRUE(DADuvuda::isSupportSampleFormat(AV_SAMPLE_FMT_FLTP));
    EXPECT_FALSE(DADuvuda::isSupportSampleFormat(AV_SAMPLE_FMT_DBL));
    // Option 87 does for formats what option 88 does for rates: with a count of 2, U8P is still
    // among the leading entries and S16 is not.
    ASSERT_EQ(f.player->setIntValue(87, 2), 0);
    EXPECT_TRUE(DADuvuda::isSupportSampleFormat(AV_SAMPLE_FMT_U8P));
    EXPECT_FALSE(DADuvuda::isSupportSampleFormat(AV_SAMPLE_FMT_S16));
    // The direct setter also stores what it gets, here 99, and the lookup again stops at the real
    // end of the table.
    DADuvuda::setSupportFormatNB_l(99);
    EXPECT_EQ(DADuvuda::kSupportFormatNB.load(), 99);
    EXPECT_TRUE(DADuvuda::isSupportSampleFormat(AV_SAMPLE_FMT_FLTP));

    // New rates over the head of the table.
    const int rates[] = {12000, 24000};
    DADuvuda::setSupprotSampleRates_l(rates, 0);
    // A length of 0 brings in none of the given rates, so 12000 stays unsupported.
    EXPECT_FALSE(DADuvuda::isSupportSampleRate(12000));
    DADuvuda::setSupprotSampleRates_l(rates, 2);
    // The setter replaces the count along with the entries: after two new rates the count is 2,
    // and 16000, which is not one of them, is not supported.
    EXPECT_EQ(DADuvuda::kSupportSampeRateNB.load(), 2);
    EXPECT_TRUE(DADuvuda::isSupportSampleRate(24000));
    EXPECT_FALSE(DADuvuda::isSupportSampleRate(16000));
    std::vector<int> many(30, 7000);
    DADuvuda::setSupprotSampleRates_l(many.data(), 30);
    // 30 rates are offered to a table of 19 entries. Both the copy and the count stop at 19, which
    // keeps the write inside the array.
    EXPECT_EQ(DADuvuda::kSupportSampeRateNB.load(), 19);
    EXPECT_EQ(AVInteractionContainer::kSupportSampleRates.capacity, 19);
}

// ---- audio graph ----

TEST(DADuvudaSettingsTest, TheAudioGraphIsMadeOnlyWhenTheOutputNeedsOne) {
    // The first row describes audio the output can take as it is. Each of the six "true, true"
    // rows changes one thing from it, so each proves one reason for a graph. The bypass row
    // combines all those reasons and shows that option 25310 overrides them; the last row shows
    // that without an audio decoder no graph is made.
    struct Row {
        const char* name;
        int channels, rate, format;
        // 0.0 stands for no speed set. Any set speed calls for the graph, as the row with the
        // normal speed of 1.0 shows.
        float speed;
        int k152, k25136, k25310;
        bool audio;
        bool graph;
    } const kRows[] = {
        {"stereo 44.1k s16", 2, 44100, AV_SAMPLE_FMT_S16, 0.0f, 0, 1, 0, true, false},
        {"mono 48k fltp", 1, 48000, AV_SAMPLE_FMT_FLTP, 0.0f, 0, 1, 0, true, false},
        {"six channels", 6, 44100, AV_SAMPLE_FMT_S16, 0.0f, 0, 1, 0, true, true},
        {"12 kHz", 2, 12000, AV_SAMPLE_FMT_S16, 0.0f, 0, 1, 0, true, true},
        {"doubles", 2, 44100, AV_SAMPLE_FMT_DBL, 0.0f, 0, 1, 0, true, true},
        {"option 152", 2, 44100, AV_SAMPLE_FMT_S16, 0.0f, 1, 1, 0, true, true},
        {"a speed", 2, 44100, AV_SAMPLE_FMT_S16, 1.0f, 0, 1, 0, true, true},
        {"option 25136 off", 2, 44100, AV_SAMPLE_FMT_S16, 0.0f, 0, 0, 0, true, true},
        {"bypass", 6, 12000, AV_SAMPLE_FMT_DBL, 1.0f, 1, 0, 1, true, false},
        {"no audio decoder", 6, 12000, AV_SAMPLE_FMT_DBL, 0.0f, 0, 1, 0, false, false},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        Assembly f;
        RecBasePlayer* base = f.player->attachBase();
        // Index 1 is the audio decoder and index 0 the video decoder.
        base->codec[1].store(r.audio);
        // Ints 54, 65 and 52 of the base player give the channel count, the sample rate and the
        // sample format that the step examines.
        base->setInt(54, r.channels);
        base->setInt(65, r.rate);
        base->setInt(52, r.format);
        ASSERT_EQ(f.player->setIntValue(152, r.k152), 0);
        ASSERT_EQ(f.player->setIntValue(25136, r.k25136), 0);
        ASSERT_EQ(f.player->setIntValue(25310, r.k25310), 0);
        // The speed as the speed setter leaves it in the option store.
        f.player->panel()->values().f262.store(r.speed);
        // Stored before the graph exists, so the call "202.set1200=4" expected below shows that a
        // new graph is given the value after it is made.
        f.player->panel()->values().i1200.store(4);
        // Drops what the setup itself recorded, so the exact comparison below sees only the calls
        // made by settingGraph().
        f.player->log.clear();

        EXPECT_EQ(f.player->settingGraph(), 0);
        EXPECT_EQ(f.player->audioGraphHeld() != nullptr, r.graph);
        if (r.graph) {
            EXPECT_EQ(f.player->made.calls(), (Calls{"graph parent700 up700"}));
            // The order counts here: the graph is first added to the base player, 700, and then
            // receives its option.
            EXPECT_EQ(f.player->log.calls(), (Calls{"700.add202", "202.set1200=4"}));
            EXPECT_EQ(f.player->receiverIds(), (std::vector<int>{700, 202}));
            // A second pass keeps the graph.
            EXPECT_EQ(f.player->settingGraph(), 0);
            EXPECT_EQ(f.player->made.calls().size(), 1u);
        } else {
            EXPECT_TRUE(f.player->made.calls().empty());
        }
    }
}

// A count of 5 leaves only the rates 8000 .. 32000 in force, so 48000, which the full table
// supports, now needs conversion.
TEST(DADuvudaSettingsTest, FewerRatesInForceCallForTheGraph) {
    SupportTables keep;
    Assembly f;
    RecBasePlayer* base = f.player->attachBase();
    base->codec[1].store(true);
    base->setInt(54, 2);
    base->setInt(65, 48000);
    base->setInt(52, AV_SAMPLE_FMT_S16);
    f.player->setIntValue(88, 5);
    EXPECT_EQ(f.player->settingGraph(), 0);
    EXPECT_NE(f.player->audioGraphHeld(), nullptr);
}

TEST(DADuvudaSettingsTest, WithoutAnAudioGraphClassTheAudioGoesWithout) {
    Assembly f;
    RecBasePlayer* base = f.player->attachBase();
    base->codec[1].store(true);
    base->setInt(54, 6);
    // Makes the creation give no graph. The attempt is still recorded in made, but the step
    // returns 0 and adds no receiver, so playback setup can go on.
    f.player->makeGraph = false;
    EXPECT_EQ(f.player->settingGraph(), 0);
    EXPECT_EQ(f.player->audioGraphHeld(), nullptr);
    EXPECT_EQ(f.player->made.calls(), (Calls{"graph parent700 up700"}));
    EXPECT_EQ(f.player->receiverIds(), (std::vector<int>{700}));
}

// ---- outlets ----

TEST(DADuvudaSettingsTest, OutletsFollowTheDecodersAndTheGraph) {
    // Each row names the decoders that are present, whether a graph is attached, and the creations
    // and receivers that must follow.
    struct Row {
        const char* name;
        bool video, audio, graph;
        Calls made;
        std::vector<int> receivers;
    } const kRows[] = {
        {"video and audio", true, true, false, {"video parent700 up700", "audio parent700 up700"}, {700, 101, 301}},
        {"audio after the graph", false, true, true, {"audio parent202 up202"}, {700, 202, 301}},
        {"video only", true, false, false, {"video parent700 up700"}, {700, 101}},
        {"nothing", false, false, false, {}, {700}},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        Assembly f;
        RecBasePlayer* base = f.player->attachBase();
        base->codec[0].store(r.video);
        base->codec[1].store(r.audio);
        // With the graph, 202, in place the audio outlet has to be made from it and no longer from
        // the base player, as "parent202 up202" in the second row shows.
        if (r.graph) f.player->attachGraph();
        // The three options are set on the player before an outlet exists. They must reach the new
        // audio outlet, which is checked below by the calls on 301.
        f.player->setIntValue(25200, 3);
        f.player->setIntValue(356, 11);
        f.player->setIntValue(358, 1);
        f.player->log.clear();

        EXPECT_EQ(f.player->settingOutlet(), 0);
        EXPECT_EQ(f.player->made.calls(), r.made);
        EXPECT_EQ(f.player->receiverIds(), r.receivers);
        EXPECT_EQ(f.player->videoOutletHeld() != nullptr, r.video);
        EXPECT_EQ(f.player->audioOutletHeld() != nullptr, r.audio);
        const Calls calls = f.player->log.calls();
        EXPECT_EQ(contains(calls, "700.add101"), r.video);
        // The audio outlet is added to the base player even when the graph is its parent; the
        // second row covers that case.
        EXPECT_EQ(contains(calls, "700.add301"), r.audio);
        if (r.audio) {
            EXPECT_TRUE(contains(calls, "301.set25200=3"));
            EXPECT_TRUE(contains(calls, "301.set356=11"));
            EXPECT_TRUE(contains(calls, "301.set358=1"));
        }
        // Made once: a second pass adds nothing.
        const size_t made = f.player->made.calls().size();
        // The first pass left the outlets in place, so this one must find them and make no more.
        EXPECT_EQ(f.player->settingOutlet(), 0);
        EXPECT_EQ(f.player->made.calls().size(), made);
    }
}

// With the base player feeding the audio outlet directly, the outlet needs
// its pad link: without it the hook fails and keeps only the video outlet.
TEST(DADuvudaSettingsTest, ADirectAudioOutletNeedsItsPadLink) {
    for (const bool pads : {false, true}) {
        SCOPED_TRACE(pads);
        Assembly f;
        // Runs for the modules as they are made and gives the base player and the audio outlet
        // matching pads, or none. It is set before attachBase() because the base player needs its
        // pad as well.
        f.player->onMade = [pads](AVSource* m) {
            if (!pads) return;
            if (m->sourceId() == 700) static_cast<RecBasePlayer*>(m)->addPad(false, 1, 4);
            if (m->sourceId() == 301) static_cast<RecAudioOutlet*>(m)->addPad(true, 1, 1);
        };
        RecBasePlayer* base = f.player->attachBase();
        base->codec[0].store(true);
        base->codec[1].store(true);
        // Selects direct feeding of the audio outlet by the base player, which is what makes the
        // pad link necessary.
        base->setInt(1182, 1);
        LogCapture logs(LogCapture::kOutputOn);
        EXPECT_EQ(f.player->settingOutlet(), pads ? 0 : -1);
        // The video outlet is made before the audio outlet, so a failed audio link does not undo
        // it. Code that gets the -1 must expect a half-built output.
        EXPECT_NE(f.player->videoOutletHeld(), nullptr);
        EXPECT_EQ(f.player->audioOutletHeld() != nullptr, pads);
        EXPECT_EQ(logged(logs.take(), "link AVBasePlayer to AudioOutlet for directly interaction failed"), !pads);
        if (pads) {
            EXPECT_TRUE(f.player->audioOutlet->padLinked(true, 1, 1));
            base->unlinkAllPads();
        } else {
            // Receiver 301 is absent: the audio outlet that failed to link was taken out again and
            // not left in the list.
            EXPECT_EQ(f.player->receiverIds(), (std::vector<int>{700, 101}));
        }
    }
}

TEST(DADuvudaSettingsTest, TheRenderControllerFollowsTheVideoOutletAcrossPlays) {
    {
        Assembly f; // configuration 42850 off: none
        f.player->attachBase()->codec[0].store(true);
        EXPECT_EQ(f.player->settingOutlet(), 0);
        EXPECT_EQ(f.player->controllerHeld(), nullptr);
    }
    // Configuration values go in with the constructor as pairs of key and value, so they are in
    // force before any step runs.
    Assembly f({{42850, 1}});
    RecBasePlayer* base = f.player->attachBase();
    base->codec[0].store(true);
    EXPECT_EQ(f.player->settingOutlet(), 0);
    ASSERT_NE(f.player->controller, nullptr);
    // The controller is the last thing made, as it needs the finished video outlet, 101.
    EXPECT_EQ(f.player->made.calls().back(), "controller video101");
    RecRenderController* controller = f.player->controller;
    EXPECT_EQ(controller->video(), f.player->videoOutletHeld());

    // The next play: close detaches it, the next output stage hands it the
    // new video outlet.
    f.player->forceState(3);
    f.player->wraperClose();
    // The controller outlives the close and only drops its video outlet. If it kept the pointer,
    // it would refer to a module of the finished play.
    EXPECT_EQ(controller->video(), nullptr);
    f.player->attachBase()->codec[0].store(true);
    f.player->log.clear();
    EXPECT_EQ(f.player->settingOutlet(), 0);
    // The same object is used again: it gets the new outlet through an update, seen below as
    // "rc.update101".
    EXPECT_EQ(f.player->controller, controller) << "no second controller";
    EXPECT_EQ(controller->video(), f.player->videoOutletHeld());
    EXPECT_TRUE(contains(f.player->log.calls(), "rc.update101"));
}

TEST(DADuvudaSettingsTest, UpdateOutletHandsOverTheCurrentWindow) {
    RefPtr<AVWindow> window = RefPtr<AVWindow>::makeNew<TestWindow>(1, true);
    {
        Assembly f;
        EXPECT_EQ(f.player->updateOutlet(), 0); // no outlet: nothing
        f.player->attachBase();
        f.player->attachVideoOutlet();
        f.player->setCurrentWindow(window);
        f.player->log.clear();
        EXPECT_EQ(f.player->updateOutlet(), 0);
        EXPECT_EQ(f.player->log.calls(), (Calls{fmt("101.window%d", window->windowId())}));
        f.player->setCurrentWindow(RefPtr<AVWindow>());
    }
    Assembly f({{42163, 1}});
    f.player->attachBase();
    f.player->attachVideoOutlet();
    f.player->log.clear();
    EXPECT_EQ(f.player->updateOutlet(), 0);
    // With configuration 42163 the outlet gets int 14 instead of the window itself. The value is
    // the id of the window it still consumes, and -1 here because there is none.
    EXPECT_EQ(f.player->log.calls(), (Calls{"101.set14=-1"}));
}

// ---- side stages ----

TEST(DADuvudaSettingsTest, SideStagesOnlyWithTheirAddresses) {
    Assembly f;
    f.player->attachBase();
    // 6 is the answer of all three steps when they have nothing to work on; once the address or
    // list is there, they return 0.
    EXPECT_EQ(f.player->settingMasker(), 6);
    EXPECT_EQ(f.player->settingAIBarrager(), 6);
    EXPECT_EQ(f.player->settingSubtitle(), 6);

    f.player->panel()->setString(30030, com::xq::yqbkit::String::fromChars("http://host/mask"));
    f.player->panel()->setString(30029, com::xq::yqbkit::String::fromChars("http://host/barrage"));
    EXPECT_EQ(f.player->settingMasker(), 0);
    EXPECT_EQ(f.player->settingAIBarrager(), 0);
    // A repeated call also returns 0, so the return value can't tell a new stage from an existing
    // one. The list of receivers below shows that each was added once.
    EXPECT_EQ(f.player->settingMasker(), 0); // one stage each
    EXPECT_EQ(f.player->settingAIBarrager(), 0);
    EXPECT_EQ(f.player->receiverIds(), (std::vector<int>{700, 1300, 1500}));
}

TEST(DADuvudaSettingsTest, SubtitleListMakesOneSubtitleStage) {
    Assembly f;
    f.player->attachBase();
    // One entry is enough to call for the stage. It is made by settingSubtitle(), not by setting
    // the list.
    f.player->setSubtitle("{\"list\":[{\"sub_id\":1,\"url\":\"/none.srt\",\"format\":\"srt\"}]}");
    EXPECT_EQ(f.player->settingSubtitle(), 0);
    EXPECT_EQ(f.player->settingSubtitle(), 0);
    EXPECT_EQ(f.player->receiverIds(), (std::vector<int>{700, 1400}));
    // The stage took the list: it opens with one entry.
    com::xq::zvm::player::SubInfo record{-7, nullptr, -7};
    Strong<com::xq::zvm::RefStr> content;
    EXPECT_EQ(-1, f.player->getSubtitleContent(0, content, &record)); // nothing loaded yet
}

// ---- failures ----

TEST(DADuvudaSettingsTest, AFailureStopsOrClosesThroughTheLooper) {
    // Each kind of failure leads to one operation on the looper, op8 for kind 6 and op11 for kinds
    // 3 and 0. Kind 0 also marks the player as about to close and sends no error note, while the
    // other two notify the host.
    struct Row {
        int kind;
        const char* op;
        bool notified;
    } const kRows[] = {
        {6, "op8", true},
        {3, "op11", true},
        {0, "op11", false},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.kind);
        Assembly f;
        f.player->recordFail.store(false);
        f.player->forceState(3);
        f.player->settingPlayerFail(-499989, r.kind);
        // This and the state check come before sync(), so both must already hold when
        // settingPlayerFail() returns; only the operation itself is left to the looper.
        EXPECT_EQ(f.player->isWillClosed(), r.kind == 0);
        EXPECT_EQ(f.playbackState(), 8);
        f.sync();
        EXPECT_EQ(f.player->ops.calls(), (Calls{r.op}));
        const Calls notes = f.notes();
        // Compares only the start of the note, its number and the error code, and leaves the rest
        // of the text open.
        EXPECT_EQ(std::any_of(notes.begin(), notes.end(),
                              [](const std::string& n) { return n.rfind("n0,-499989,", 0) == 0; }),
                  r.notified);
    }
}

// ---- window ----

TEST(DADuvudaSettingsTest, TheCurrentWindowAgainOnlyRefreshesTheViewSize) {
    Assembly f;
    // The first argument of a TestWindow names its view, the second says whether it is valid, and
    // the last two give the view's size.
    RefPtr<AVWindow> first = RefPtr<AVWindow>::makeNew<TestWindow>(1, true, 640, 360);
    f.player->setVideoWindow_l(first, 0);
    EXPECT_EQ(f.player->currentWindow().get(), first.get());
    EXPECT_EQ(f.player->lastWindowSeq() >= 0, true);
    // The sequence number changes only when a window message is posted, so comparing it later
    // tells a real change from a mere refresh.
    const int applied = f.player->lastWindowSeq();

    // The same object, and another object over the same view: no message.
    RefPtr<AVWindow> sameView = RefPtr<AVWindow>::makeNew<TestWindow>(1, true, 1280, 720);
    f.player->setVideoWindow_l(first, 0);
    f.player->setVideoWindow_l(sameView, 0);
    // Lets the looper finish its queue first, so a message posted by mistake would have been
    // handled before the checks.
    f.sync();
    EXPECT_EQ(f.player->lastWindowSeq(), applied);
    EXPECT_EQ(f.player->currentWindow().get(), first.get());
    // The size comes from the second object, although the first one stays the current window. The
    // view decides whether windows are the same, not the object.
    EXPECT_EQ(f.player->viewWidth(), 1280);
    EXPECT_EQ(f.player->viewHeight(), 720);

    // Null after a window is a change; null again is not.
    f.player->setVideoWindow_l(RefPtr<AVWindow>(), 0);
    EXPECT_EQ(f.player->currentWindow().get(), nullptr);
    const int cleared = f.player->lastWindowSeq();
    EXPECT_GT(cleared, applied);
    f.player->setVideoWindow_l(RefPtr<AVWindow>(), 0);
    f.sync();
    EXPECT_EQ(f.player->lastWindowSeq(), cleared);
}

TEST(DADuvudaSettingsTest, WithATargetTheRequestedWindowIsCompared) {
    // With configuration 42001 a new request is compared with the window last asked for. Another
    // object over view 1 changes nothing, while view 2 is applied.
    Assembly f({{42001, 1}});
    RefPtr<AVWindow> first = RefPtr<AVWindow>::makeNew<TestWindow>(1, true);
    RefPtr<AVWindow> second = RefPtr<AVWindow>::makeNew<TestWindow>(2, true);
    f.player->setVideoWindow_l(first, 0);
    EXPECT_EQ(f.player->currentWindow().get(), first.get());
    const int applied = f.player->lastWindowSeq();
    f.player->setVideoWindow_l(RefPtr<AVWindow>::makeNew<TestWindow>(1, true), 0);
    f.sync();
    EXPECT_EQ(f.player->lastWindowSeq(), applied) << "same target view";
    f.player->setVideoWindow_l(second, 0);
    EXPECT_EQ(f.player->currentWindow().get(), second.get());
}

// Gives the kernel's number for the calling thread. waitUntilBlocked() needs it to watch the
// thread from outside, and std::thread offers no portable way to get it.
long threadId() { return static_cast<long>(syscall(SYS_gettid)); }

TEST(DADuvudaSettingsConcurrency, WindowTimeoutsPostWaitOrGiveUp) {
    // -1 posts and returns at once, while the looper is busy.
    {
        Assembly f;
        RefPtr<AVWindow> window = RefPtr<AVWindow>::makeNew<TestWindow>(1, true);
        // The held looper can't handle the message, so a window that is still null below proves
        // that the call returned without waiting.
        f.player->holdLooper();
        f.player->setVideoWindow_l(window, -1);
        EXPECT_EQ(f.player->currentWindow().get(), nullptr);
        f.player->releaseLooper();
        f.sync();
        EXPECT_EQ(f.player->currentWindow().get(), window.get());
    }
    // 0 waits, without limit, for the looper to apply the window.
    {
        Assembly f;
        RefPtr<AVWindow> window = RefPtr<AVWindow>::makeNew<TestWindow>(1, true);
        f.player->holdLooper();
        std::atomic<long> tid{0};
        std::atomic<bool> returned{false};
        // The call has to run on a thread of its own, as it blocks until the looper moves, and the
        // looper is released by this thread.
        std::thread host([&] {
            // Stored before the blocking call. 0 means that the thread has not got this far yet.
            tid.store(threadId());
            f.player->setVideoWindow_l(window, 0);
            returned.store(true);
        });
        ASSERT_TRUE(waitUntil([&] { return tid.load() != 0; }));
        // Seeing the thread really blocked makes the next check meaningful; without this, "not
        // returned" could just mean that the call had not begun.
        ASSERT_TRUE(waitUntilBlocked(tid.load()));
        EXPECT_FALSE(returned.load());
        // Must come before join(): the host thread waits for the looper, so joining first would
        // wait forever.
        f.player->releaseLooper();
        host.join();
        EXPECT_EQ(f.player->currentWindow().get(), window.get()) << "applied before the call returned";
    }
    // A positive time-out gives up; the window is applied later all the same.
    {
        Assembly f;
        RefPtr<AVWindow> window = RefPtr<AVWindow>::makeNew<TestWindow>(1, true);
        f.player->holdLooper();
        LogCapture logs(LogCapture::kOutputOn);
        f.player->setVideoWindow_l(window, 20);
        EXPECT_TRUE(logged(logs.take(), "end message is drop"));
        f.player->releaseLooper();
        f.sync();
        // Giving up ends only the caller's wait. The message stays in the queue, so the window
        // must remain usable after the call has returned.
        EXPECT_EQ(f.player->currentWindow().get(), window.get());
    }
}

TEST(DADuvudaSettingsTest, AsynchronousWindowHandlingHandsTheWindowOver) {
    Assembly f({{42163, 1}});
    f.player->attachBase();
    f.player->attachVideoOutlet();
    LogCapture logs(LogCapture::kOutputOn);

    // Nothing current, nothing given.
    f.player->setVideoWindow2(RefPtr<AVWindow>(), 0);
    EXPECT_TRUE(logged(logs.take(), "timeout:0"));

    f.player->log.clear();
    RefPtr<AVWindow> first = RefPtr<AVWindow>::makeNew<TestWindow>(1, true);
    f.player->setVideoWindow2(first, 0);
    EXPECT_EQ(f.player->currentWindow().get(), first.get());
    // The player's handler id serves as the consumer id, by which the window knows who is using
    // it.
    const int consumer = f.player->playerHandler()->handlerId();
    EXPECT_TRUE(first->testConsumer(consumer));
    // No window was current before, so the outlet is told -1.
    EXPECT_EQ(f.player->log.calls(), (Calls{"101.set14=-1"}));

    // A new view: the outlet learns the window it still consumes.
    f.player->log.clear();
    RefPtr<AVWindow> second = RefPtr<AVWindow>::makeNew<TestWindow>(2, true);
    f.player->setVideoWindow2(second, 0);
    EXPECT_EQ(f.player->currentWindow().get(), second.get());
    // The outlet is given the id of the first window, not the second, since that is the one it has
    // to let go of.
    EXPECT_EQ(f.player->log.calls(), (Calls{fmt("101.set14=%d", first->windowId())}));

    // The same view again: nothing.
    f.player->log.clear();
    // A different object over view 2 counts as the same window, so the current one stays and the
    // outlet hears nothing.
    f.player->setVideoWindow2(RefPtr<AVWindow>::makeNew<TestWindow>(2, true), 0);
    EXPECT_EQ(f.player->currentWindow().get(), second.get());
    EXPECT_TRUE(f.player->log.calls().empty());

    // An invalid window detaches the current one from every consumer.
    f.player->setVideoWindow2(RefPtr<AVWindow>::makeNew<TestWindow>(3, false), 0);
    // An invalid window is handled like none at all: it does not become current itself, and the
    // window before it is released.
    EXPECT_EQ(f.player->currentWindow().get(), nullptr);
    EXPECT_FALSE(second->testConsumer(consumer));
    EXPECT_TRUE(second->testConsumer(-1));
    EXPECT_TRUE(logged(logs.take(), "timeout:0"));
}

// ---- close against the host's locked reads ----

// The host reads module values through the _l accessors while the looper
// closes the pipeline: each read either sees the modules or is turned away
// by the pipeline lock, and no module dies under a reader.
TEST(DADuvudaSettingsConcurrency, CloseRacesTheLockedGetters) {
    // The result of a race depends on timing, so the close is run several times, each on a fresh
    // assembly.
    for (int round = 0; round < 3; ++round) {
        Assembly f;
        AssemblyPlayer* p = f.player;
        p->attachPipeline();
        // The five values lie in five different modules and are all different, so a full set of
        // matches means that the reader reached each module and mixed up none.
        p->formater->setInt(21, 1280);
        p->decoders[0]->setInt(37, 5);
        p->audioOutlet->setInt(57, 6);
        p->videoOutlet->setInt(126, 7);
        p->base->setInt(131, 8);
        p->forceState(3);

        std::atomic<bool> stop{false};
        std::atomic<int> seen{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 3; ++i) {
            readers.emplace_back([&] {
                while (!stop.load()) {
                    const int width = p->getIntValue_l(21, -1);
                    const int a = p->getIntValue_l(37, -1);
                    const int b = p->getIntValue_l(57, -1);
                    const int c = p->getIntValue_l(126, -1);
                    const int d = p->getIntValue_l(131, -1);
                    (void)p->getInt64Value_l(483, 0);
                    // Other outcomes are not errors: while the close is running, a read may be
                    // turned away and return its fallback of -1.
                    if (width == 1280 && a == 5 && b == 6 && c == 7 && d == 8) seen.fetch_add(1);
                }
            });
        }
        // Waits until a reader has seen all the modules, so the close really starts under active
        // reads and not before the threads are running.
        ASSERT_TRUE(waitUntil([&] { return seen.load() > 0; }));
        EXPECT_EQ(p->close_l(false), 0);
        EXPECT_EQ(p->getState(), 0);
        // The readers are stopped only after the close has returned, so reads on the closed
        // pipeline are exercised too.
        stop.store(true);
        for (auto& t : readers) t.join();
        EXPECT_EQ(p->formaterHeld(), nullptr);
        // With the modules gone, the getter must return the caller's fallback and not the 1280
        // read earlier.
        EXPECT_EQ(p->getIntValue_l(21, -1), -1);
    }
}

} // namespace
