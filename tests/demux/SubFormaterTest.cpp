/*
 * Runs the subtitle stage against a fake player and checks what it reports and renders. The player
 * hands the stage a host that logs its calls, a clock the test sets and a thread factory; the
 * stage under test also records the waits its render loop asks for. A typical test sets the clock,
 * opens and starts a stage on small subtitle files, then moves the clock or writes a control and
 * waits on the host's log. The loop runs beside the test, so state both touch is atomic or under a
 * mutex, and tests wait for conditions instead of fixed times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zvm/AVConfig.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVThread2Factory.h"
#include "core/zvm/SubInfoInterface.h"
#include "player/demux/SubFormater.h"
#include "tests/demux/SideStageSupport.h"
#include "tests/player/ClockFakes.h"
#include "tests/support/LoopbackHttpServer.h"

namespace {

using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVCtlPack1;
using com::xq::zvm::AVMetrics;
using com::xq::zvm::Light;
using com::xq::zvm::RefStr;
using com::xq::zvm::Strong;
using com::xq::zvm::player::SubFormater;
using com::xq::zvm::player::SubInfo;
using com::xq::zvm::player::SubInfoInterface;
using zvtest::Cue;
using namespace std::chrono_literals;

// The code expected in the reports of a first load that worked, and for a switch or addition that
// had to load its entry. A switch to an entry already loaded reports 0 instead.
constexpr int kEnd = 268435455;

// The main clock, driven by the test.
class TestClock : public zvtest::NullClock {
public:
    // Atomic because tests move the time while the render loop reads it.
    long long getTimestamp() const override { return time.load(); }
    std::atomic<long long> time{0};
};

// Records every host call in order.
class RecordingHost : public SubInfoInterface {
public:
    struct Call {
        int slot;
        int code;
        long long a; // slot 0: start; 1: sub id; 3: first cue start
        long long b; // slot 0: length
        std::string text;
    };

    // A null text is logged as "<null>" to keep it apart from the empty cue. The call is in the
    // log and the mutex released before onRender runs, so the callback may use the host or query
    // the stage.
    void onSubtitleRender(int kind, SubInfo* info) override {
        add({0, kind, info->start, info->length, info->text ? info->text : "<null>"});
        if (onRender) onRender();
    }
    void onSubSwitchCompleted(int code, int subId) override { add({1, code, subId, 0, ""}); }
    void onSubLoadFinished(int code) override { add({2, code, 0, 0, ""}); }
    // A null pointer is logged as -2, which differs from the -1 the tests expect as the first
    // cue's start after a failed load.
    void onSubLoadFinishedInfo(int code, const int64_t* first) override { add({3, code, first ? *first : -2, 0, ""}); }
    void release() override {}

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    // Waits until `done` holds for the calls so far.
    bool waitFor(const std::function<bool(const std::vector<Call>&)>& done, std::chrono::milliseconds limit = 10s) {
        // Polls too: some conditions look at the stage rather than the calls.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition runs with this mutex held, so it must use the log passed to it: calling
        // calls() or reset() from inside it would lock the mutex twice. Host calls from the stage
        // block while it runs.
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is checked before the deadline, so one that already holds succeeds even
        // when the time is up.
        while (!done(log)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // A logged call wakes the wait at once. A change in the stage itself notifies nobody,
            // so the 5 ms limit is what gets such a condition checked again.
            cond.wait_for(lock, 5ms);
        }
        return true;
    }
    static size_t count(const std::vector<Call>& calls, int slot) {
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [slot](const Call& c) { return c.slot == slot; }));
    }

    // Needed between stages that share a player: startStage waits for a slot 2 report, and one
    // left from the stage before would end that wait too early.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        log.clear();
    }

    // Read without the mutex, so set it before the stage starts.
    std::function<void()> onRender;

private:
    void add(const Call& call) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(call);
        cond.notify_all();
    }
    mutable std::mutex mutex;
    std::condition_variable cond;
    std::vector<Call> log;
};

// The player as the stage sees it: keys, the host (831), the main clock (93)
// and the thread factory (226).
class SubTestPlayer : public zvtest::SideTestParent {
public:
    SubTestPlayer()
        : factory(RefPtr<com::xq::zvm::AVThread2FactoryImpl>::makeNew(this, false,
                                                                     RefPtr<com::xq::zvm::AVThread2Pool>())),
          clock(RefPtr<TestClock>::makeNew()) {}

    long getPtrValue(int key) const override {
        // The host travels as a plain long, so the pointer must fit in one and is good only while
        // this player lives.
        if (com::xq::zvm::valueKey(key) == 831) return reinterpret_cast<long>(&host);
        return SideTestParent::getPtrValue(key);
    }
    int getRefDyn(int key, RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        switch (com::xq::zvm::valueKey(key)) {
        case 226:
            out.reset(RefDyn<com::xq::zvm::AVThread2Factory>(factory.get()));
            return 0;
        case 93:
            out.reset(RefDyn<com::xq::zvm::player::AVClock>(clock.get()));
            return 0;
        // Other keys are refused here without asking the parent class, and out stays as it was.
        default:
            return -1;
        }
    }

    mutable RecordingHost host;
    RefPtr<com::xq::zvm::AVThread2FactoryImpl> factory;
    RefPtr<TestClock> clock;
};

// Records the render loop's waits; sleeps at most a few ms so that a test
// sees the next passes without waiting for them.
class ObservedSubFormater : public SubFormater {
public:
    using SubFormater::SubFormater;
    using SubFormater::processAdditionInfo;

    std::vector<int64_t> sleeps() const {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    // Drops waits worked out before a change, so that those seen afterwards belong to the new
    // state.
    void clearSleeps() {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.clear();
    }

protected:
    // Records the wait the loop asked for, not the one it gets: a request of 1499 is logged as
    // 1499 but sleeps 5 ms under the default cap. Tests can thus check exact waits without
    // spending the time.
    void sleepMs(int64_t ms) override {
        {
            // The lock covers the push alone; held during the sleep, it would make sleeps() block
            // for the whole wait.
            std::lock_guard<std::mutex> lock(mutex);
            recorded.push_back(ms);
        }
        // The base class still does the sleeping, so that stop() can be tested against a real
        // wait.
        SubFormater::sleepMs(std::min<int64_t>(ms, realCap.load()));
    }

public:
    std::atomic<int64_t> realCap{5}; // tests change it while the loop runs

private:
    mutable std::mutex mutex;
    std::vector<int64_t> recorded;
};

// With a media duration of 10000 these cues leave three gaps: 0 to 1000, 3000 to 5000 and 6000 to
// 10000. The other list has the same times and differs in the first text only, so a render at 1500
// tells which file is in use.
const std::vector<Cue> kCues = {{1000, 3000, "first"}, {5000, 6000, "second"}};
const std::vector<Cue> kOtherCues = {{1000, 3000, "premier"}, {5000, 6000, "second"}};

// Holds the two subtitle files, the player and at most one running stage. Config and player values
// persist from one stage to the next within a test, so a loop over cases must set each value
// again.
class SubFormaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        metrics->value10000.store(10000); // media duration
        english = dir.write("en.srt", zvtest::srtText(kCues));
        french = dir.write("fr.vtt", zvtest::vttText(kOtherCues));
    }
    void TearDown() override {
        // Runs after a failed assertion too, when the stage may still be running. Some tests have
        // already closed the stage without resetting it, so close() is called a second time on it.
        if (stage) stage->close();
    }

    // Nothing is escaped, so the arguments must hold no quotes or backslashes. The id is a long
    // long so that a test can pass one beyond 32 bits, and an empty language leaves the field out.
    static std::string entry(long long id, const std::string& url, const std::string& format,
                             const std::string& language = "") {
        std::string text = "{\"sub_id\":" + std::to_string(id) + ",\"url\":\"" + url + "\",\"format\":\"" + format + "\"";
        if (!language.empty()) text += ",\"language\":\"" + language + "\"";
        return text + "}";
    }
    // Entries go in verbatim, which lets a test place malformed elements between valid ones.
    static std::string list(const std::vector<std::string>& entries) {
        std::string text = "{\"list\":[";
        for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
        return text + "]}";
    }

    Light<ObservedSubFormater> makeStage(const std::string& listText, int subId = -1, int enable = 1) {
        RefPtr<const AVConfig> constConfig(config.get());
        auto made = Light<ObservedSubFormater>::makeNew(800, player.get(), constConfig, metrics, nullptr);
        // An empty text leaves key 830 unset, which is how the "no list" case is made. The values
        // are set before open(), which reads the list.
        if (!listText.empty()) made->setValue(830, listText.data(), listText.size());
        made->setIntValue(832, enable);
        // With the default of -1 the tests see the first entry's cues.
        made->setIntValue(833, subId);
        return made;
    }

    // Opens and starts the stage and waits for the first load's reports.
    void startStage(const std::string& listText, int subId = -1) {
        // A failed assertion in this helper leaves only the helper, and the calling test goes on.
        stage = makeStage(listText, subId);
        ASSERT_EQ(0, stage->open());
        ASSERT_EQ(0, stage->start());
        // Slot 2 is reported after slot 3, so once it is seen both reports of the first load are
        // in the log.
        ASSERT_TRUE(player->host.waitFor([](const auto& calls) { return RecordingHost::count(calls, 2) >= 1; }));
    }

    zvtest::TempDir dir;
    std::string english;
    std::string french;
    Light<SubTestPlayer> player = Light<SubTestPlayer>::makeNew();
    RefPtr<AVConfig> config = RefPtr<AVConfig>::makeNew();
    RefPtr<AVMetrics> metrics = RefPtr<AVMetrics>::makeNew();
    // Declared after the player, config and metrics, so its reference is dropped before theirs.
    Light<ObservedSubFormater> stage;
};

TEST_F(SubFormaterTest, ListParsing) {
    struct Row {
        const char* name;
        std::string text;
        int open;
        int entries;
    };
    // A bad element is skipped and costs only itself, so one usable entry is enough for open() to
    // succeed. A text the reader refuses as a whole yields nothing, even with a valid entry at its
    // front.
    const Row rows[] = {
        {"two entries", list({entry(1, "a.srt", "srt"), entry(2, "b.srt", "srt")}), 0, 2},
        {"second lacks format", list({entry(1, "a.srt", "srt"), "{\"sub_id\":2,\"url\":\"b.srt\"}"}), 0, 1},
        {"only entry has an empty url", list({entry(1, "", "srt")}), -1, 0},
        {"sub id not an integer", list({"{\"sub_id\":\"1\",\"url\":\"a\",\"format\":\"srt\"}"}), -1, 0},
        {"element not an object", list({"3", entry(7, "a.srt", "srt")}), 0, 1},
        {"not json", "{list:", -1, 0},
        {"nested past the reader's limit", "{\"list\":" + std::string(999, '['), -1, 0},
        {"entries nested past the limit", list({entry(1, "a.srt", "srt"), std::string(1000, '[')}), -1, 0},
        {"list not an array", "{\"list\":{}}", -1, 0},
        {"empty list", "{\"list\":[]}", -1, 0},
        {"no list", "", -1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The stage is opened but not started, and the urls name no file the fixture wrote: open()
        // has to succeed on the list alone.
        auto made = makeStage(row.text);
        EXPECT_EQ(row.open, made->open());
        EXPECT_EQ(row.entries, made->entryCount());
        made->close();
    }
}

TEST_F(SubFormaterTest, SwitchMatchesTheLowBitsOfTheSubId) {
    // 4294967298 is 2^32 + 2, so its low 32 bits are 2 and the switch to 2 must pick the entry at
    // index 1.
    auto made = makeStage(list({entry(1, "a.srt", "srt"), entry(4294967298LL, "b.srt", "srt")}));
    ASSERT_EQ(0, made->open());
    made->switchSubtitle(2);
    EXPECT_EQ(1, made->currentSubIdx());
    made->switchSubtitle(99); // no match: unchanged
    EXPECT_EQ(1, made->currentSubIdx());
    made->close();
}

TEST_F(SubFormaterTest, FirstLoadReportsThenCuesAndTheEmptyCueOncePerGap) {
    player->clock->time.store(0);
    startStage(list({entry(11, english, "srt", "en"), entry(12, french, "webvtt", "fr")}));
    // Before the first cue: one empty cue, however many passes run.
    ASSERT_TRUE(player->host.waitFor([&](const auto&) { return stage->sleeps().size() >= 3; }));
    // A shown cue is delivered again on every pass, so a count of deliveries
    // says nothing about which time a pass saw: wait for the delivery each
    // time should bring before moving the clock on.
    const auto lastShown = [](const std::string& text) {
        return [text](const std::vector<RecordingHost::Call>& calls) {
            // Searches from the back for the latest render, skipping reports of other slots that
            // may have come after it.
            const auto last = std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) { return c.slot == 0; });
            return last != calls.rend() && last->text == text;
        };
    };
    player->clock->time.store(1500);
    ASSERT_TRUE(player->host.waitFor(lastShown("first")));
    player->clock->time.store(3500);
    ASSERT_TRUE(player->host.waitFor(lastShown("")));
    player->clock->time.store(5500);
    ASSERT_TRUE(player->host.waitFor(lastShown("second")));
    // Stopped before the log is copied, so the copy covers the whole run.
    stage->stop();

    const auto calls = player->host.calls();
    // Two load reports and at least four renders: empty, first, empty, second.
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(3, calls[0].slot);
    EXPECT_EQ(kEnd, calls[0].code);
    EXPECT_EQ(1000, calls[0].a);
    EXPECT_EQ(2, calls[1].slot);
    EXPECT_EQ(kEnd, calls[1].code);
    std::vector<std::string> shown;
    for (const auto& call : calls) {
        if (call.slot == 0) shown.push_back(call.text + "@" + std::to_string(call.a) + "+" + std::to_string(call.b));
    }
    // A cue is delivered again after each wake-up while it shows; the empty cue
    // only once per gap.
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    // Each item is text@start+length, so the cue from 1000 to 3000 reads first@1000+2000. The
    // empty cue carries 0 and 0 whatever gap it stands for. Only neighbouring repeats were
    // removed, which keeps its two appearances apart.
    const std::vector<std::string> expected = {"@0+0", "first@1000+2000", "@0+0", "second@5000+1000"};
    EXPECT_EQ(expected, shown);
}

// The clock at a cue's start shows it, one ms before its end still shows it,
// at its end the empty cue follows.
TEST_F(SubFormaterTest, ACueShowsFromItsStartUntilItsEnd) {
    // With the search switch on the search starts at the cue found last.
    for (const int search : {1, 0}) {
        SCOPED_TRACE(search ? "search from the last cue" : "search from the first cue");
        // Set before the stage starts, and on each round, since the player outlives the stage.
        player->setInt(25242, search);
        player->clock->time.store(999);
        startStage(list({entry(11, english, "srt")}));
        const auto shown = [](const std::vector<RecordingHost::Call>& calls) {
            std::vector<std::string> texts;
            for (const auto& c : calls) {
                if (c.slot == 0) texts.push_back(c.text);
            }
            return texts;
        };
        ASSERT_TRUE(player->host.waitFor([&](const auto& calls) { return shown(calls).size() >= 1; }));
        ASSERT_TRUE(player->host.waitFor([&](const auto&) { return stage->sleeps().size() >= 3; }));
        EXPECT_EQ(std::vector<std::string>{""}, shown(player->host.calls())) << "nothing before the start";
        struct Step {
            long long time;
            const char* text;
        };
        for (const Step& step : {Step{1000, "first"}, Step{2999, "first"}, Step{3000, ""}, Step{5000, "second"},
                                 Step{6000, ""}}) {
            SCOPED_TRACE(step.time);
            // Counted before the clock moves, so the wait below needs a delivery made after this
            // point.
            const size_t before = shown(player->host.calls()).size();
            player->clock->time.store(step.time);
            // A pass that began before the store may deliver what it saw: the
            // second delivery (or a wait beyond it for the empty cue) shows this time.
            ASSERT_TRUE(player->host.waitFor([&](const auto& calls) {
                const auto texts = shown(calls);
                return texts.size() >= before + 1 && texts.back() == step.text;
            })) << "last shown: " << shown(player->host.calls()).back();
            // The empty cue is not repeated, so waiting for two more deliveries would run into the
            // time limit.
            if (std::string(step.text).empty()) continue;
            const size_t now = shown(player->host.calls()).size();
            // From 1000 to 2999 the text stays "first", so one delivery could still come from the
            // earlier time. Two more make sure that a pass begun after the store has been seen.
            ASSERT_TRUE(player->host.waitFor([&](const auto& calls) { return shown(calls).size() >= now + 2; }));
            const auto texts = shown(player->host.calls());
            for (size_t i = now; i < texts.size(); ++i) EXPECT_EQ(step.text, texts[i]);
        }
        stage->close();
        stage.reset(nullptr);
        player->host.reset();
    }
}

TEST_F(SubFormaterTest, TheGapWaitScalesWithTheSpeed) {
    struct Row {
        const char* name;
        float speed;
        int tryOpt;
        int64_t wait;
        long long time = 3500;
    };
    // At 3500 the next cue is 1500 ms ahead: the expected wait is 1499, or the full 1500 with key
    // 42025 set. At speed 2 the 1500 ms pass in 750, and 749 is expected. At 7000 no cue follows,
    // so 10000 - 7000 = 3000 remains; at 10000 nothing remains and the wait is 1000.
    const Row rows[] = {{"speed 1", 1.0f, 0, 1499},
                        {"optimised logic", 1.0f, 1, 1500},
                        {"speed 2", 2.0f, 0, 749},
                        {"no cue ahead: the rest of the media", 1.0f, 0, 3000, 7000},
                        {"at the media's end: a second", 1.0f, 0, 1000, 10000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        config->setIntValue(42025, row.tryOpt);
        player->clock->time.store(row.time);
        startStage(list({entry(11, english, "srt")}));
        if (row.speed != 1.0f) {
            com::xq::zvm::AVFloat1Pack control(18, 262, row.speed);
            stage->write(&control);
            // The control takes effect in the running stage at some later moment. Waits recorded
            // until then may belong to speed 1 and are cleared.
            ASSERT_TRUE(player->host.waitFor([&](const auto&) { return stage->speed() == row.speed; }));
            stage->clearSleeps();
        }
        // The exact wait may appear anywhere among those recorded, so an extra one from a pass
        // already under way does no harm.
        ASSERT_TRUE(player->host.waitFor([&](const auto&) {
            const auto sleeps = stage->sleeps();
            return std::find(sleeps.begin(), sleeps.end(), row.wait) != sleeps.end();
        }, 5s)) << "waits seen: " << stage->sleeps().size();
        // Each row's time lies in a gap, so however many passes ran, there is one render call, the
        // empty cue.
        EXPECT_EQ(1u, RecordingHost::count(player->host.calls(), 0));
        stage->close();
        stage.reset(nullptr);
        player->host.reset();
    }
}

TEST_F(SubFormaterTest, ContentAtAnyTime) {
    player->clock->time.store(0);
    startStage(list({entry(11, english, "srt")}));
    struct Row {
        int64_t time;
        int result;
        int start;
        int64_t length;
        const char* text;
    };
    // Inside a cue the answer is the cue's own start and full length. In a gap it is the asked
    // time and what is left until the next cue or the media's end: 3500 gives 5000 - 3500 = 1500
    // and 6000 gives 10000 - 6000 = 4000. The clock stays at 0 throughout, so the answers depend
    // on the asked time alone.
    const Row rows[] = {
        {1500, 0, 1000, 2000, "first"},
        {500, 0, 500, 500, nullptr},
        {3500, 0, 3500, 1500, nullptr},
        {1000, 0, 1000, 2000, "first"}, // a cue shows from its start
        {999, 0, 999, 1, nullptr},
        {2999, 0, 1000, 2000, "first"},
        {3000, 0, 3000, 2000, nullptr}, // and no longer at its end
        {6000, 0, 6000, 4000, nullptr},
        {10000, 0, 10000, 0, nullptr},  // the media's end
        {7000, 0, 7000, 3000, nullptr}, // past the last cue: the rest of the media
        {10001, -1, -7, -7, nullptr},   // past the media duration
        {-1, -1, -7, -7, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.time);
        Strong<RefStr> content;
        // The -7 values show whether the record was written: a refused time must leave them in
        // place. The text comes back through content, and the record's own pointer stays null.
        SubInfo record{-7, nullptr, -7};
        EXPECT_EQ(row.result, stage->getSubtitleContent(row.time, content, &record));
        EXPECT_EQ(row.start, record.start);
        EXPECT_EQ(row.length, record.length);
        EXPECT_EQ(nullptr, record.text);
        if (row.text) {
            ASSERT_TRUE(content);
            EXPECT_STREQ(row.text, content->text());
        } else {
            EXPECT_FALSE(content);
        }
    }
    Strong<RefStr> content;
    // The record is optional.
    EXPECT_EQ(0, stage->getSubtitleContent(1500, content, nullptr));
}

TEST_F(SubFormaterTest, SwitchingLanguages) {
    zvtest::LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    // Entry 13 is the only one served from here, so it is the one that fails to load.
    server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kNotFound);
    player->setInt(25243, 0); // one attempt
    player->clock->time.store(1500);
    startStage(list({entry(11, english, "srt"), entry(12, french, "webvtt"), entry(13, server.url("/x.srt"), "srt")}), 11);

    // To an entry that loads now: 268435455 and its id, then its cues.
    AVCtlPack1 toFrench(2, 109, 12);
    stage->write(&toFrench);
    // At 1500 only the French file has "premier", so this render proves that the new entry's cues
    // are in use and not just reported. Each switch is awaited before the next is written, which
    // fixes the order of the three reports.
    ASSERT_TRUE(player->host.waitFor([](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.slot == 0 && c.text == "premier"; });
    }));
    // To one that fails: its code and the id still shown; the old entry stays.
    AVCtlPack1 toBroken(2, 109, 13);
    stage->write(&toBroken);
    ASSERT_TRUE(player->host.waitFor([](const auto& calls) {
        return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.slot == 1; }) >= 2;
    }));
    // The index is awaited separately instead of being assumed to be back at 1 when the report
    // arrives.
    ASSERT_TRUE(player->host.waitFor([&](const auto&) { return stage->currentSubIdx() == 1; }));
    // Back to an entry already loaded: 0.
    AVCtlPack1 toEnglish(2, 109, 11);
    stage->write(&toEnglish);
    ASSERT_TRUE(player->host.waitFor([](const auto& calls) {
        return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.slot == 1; }) >= 3;
    }));
    stage->stop();
    std::vector<RecordingHost::Call> switches;
    for (const auto& call : player->host.calls()) {
        if (call.slot == 1) switches.push_back(call);
    }
    ASSERT_EQ(3u, switches.size());
    EXPECT_EQ(kEnd, switches[0].code);
    EXPECT_EQ(12, switches[0].a);
    // Only the sign is checked for the failed load. The id is 12, the entry still shown, not the
    // 13 that was asked for.
    EXPECT_LT(switches[1].code, 0);
    EXPECT_EQ(12, switches[1].a);
    // English was loaded when the stage started, so going back needs no load and reports 0.
    EXPECT_EQ(0, switches[2].code);
    EXPECT_EQ(11, switches[2].a);
    EXPECT_EQ(0, stage->currentSubIdx());
}

TEST_F(SubFormaterTest, AdditionsAndFailedFirstLoads) {
    player->clock->time.store(1500);
    startStage(list({entry(11, english, "srt")}));
    const std::string array = "[" + entry(21, french, "webvtt") + "]";
    stage->setValue(835, array.data(), array.size());
    const std::string added = entry(21, french, "webvtt");
    stage->setValue(835, added.data(), added.size()); // replaces the array before it is processed
    // An entry added while the stage runs is reported through slot 1, as a switch is.
    ASSERT_TRUE(player->host.waitFor([](const auto& calls) { return RecordingHost::count(calls, 1) >= 1; }));
    const auto calls = player->host.calls();
    const auto it = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.slot == 1; });
    EXPECT_EQ(kEnd, it->code);
    EXPECT_EQ(21, it->a);
    EXPECT_EQ(2, stage->entryCount());
    stage->close();

    // An array on its own is refused, and so is a text nested past the
    // reader's limit; a valid entry is taken.
    auto other = makeStage(list({entry(11, english, "srt")}));
    ASSERT_EQ(0, other->open());
    const std::string deep = "{\"sub_id\":" + std::string(1000, '[');
    for (const std::string& refused : {array, deep, std::string("{\"sub_id\":")}) {
        other->setValue(835, refused.data(), refused.size());
        EXPECT_EQ(-1, other->processAdditionInfo()) << refused.substr(0, 30);
    }
    // No pending text gives -1 just as a refused one does, so the return value does not tell the
    // two apart.
    EXPECT_EQ(-1, other->processAdditionInfo()) << "nothing pending";
    other->setValue(835, added.data(), added.size());
    EXPECT_EQ(0, other->processAdditionInfo());
    EXPECT_EQ(2, other->entryCount());
    other->close();

    // An empty file and a missing one: slots 3 and 2 with a negative code.
    player->setInt(25243, 0);
    for (const std::string& path : {dir.write("empty.srt", ""), dir.path() + "/missing.srt"}) {
        SCOPED_TRACE(path);
        player->host.reset();
        startStage(list({entry(31, path, "srt")}));
        const auto got = player->host.calls();
        // Both reports carry the same negative code, slot 3 first, with -1 where the first cue's
        // start would be.
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(3, got[0].slot);
        EXPECT_LT(got[0].code, 0);
        EXPECT_EQ(-1, got[0].a);
        EXPECT_EQ(2, got[1].slot);
        EXPECT_EQ(got[0].code, got[1].code);
        stage->close();
    }
}

TEST_F(SubFormaterTest, PausedStageRendersOnlyAfterASeek) {
    player->clock->time.store(1500);
    startStage(list({entry(11, english, "srt")}));
    ASSERT_TRUE(player->host.waitFor([](const auto& calls) { return RecordingHost::count(calls, 0) >= 1; }));
    AVCtlPack1 pause(3, 0, 0);
    stage->write(&pause);
    // Paused: the passes only wait 300 ms each. The clock moves on once the
    // stage has taken the pause in (a pass before it would show the cue).
    const auto pausedPasses = [&] {
        const auto sleeps = stage->sleeps();
        // Counts the waits asked for, not those slept: with the default cap a paused pass takes
        // about 5 ms, so several go by quickly.
        return static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), 300));
    };
    ASSERT_TRUE(player->host.waitFor([&](const auto&) { return pausedPasses() >= 1; }));
    const size_t before = pausedPasses();
    player->clock->time.store(5500);
    // Three more paused passes after the clock moved to 5500 give the stage time to show "second"
    // if it rendered while paused.
    ASSERT_TRUE(player->host.waitFor([&](const auto&) { return pausedPasses() >= before + 3; }));
    const auto paused = player->host.calls();
    EXPECT_EQ(0, std::count_if(paused.begin(), paused.end(), [](const auto& c) { return c.text == "second"; }));
    // The stage is still paused here, so the render that follows is due to the seek alone.
    AVCtlPack1 seek(1, 113, 5500);
    stage->write(&seek);
    ASSERT_TRUE(player->host.waitFor([](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.text == "second"; });
    }));
}

// The same fixture under a suite name of its own, so these tests can be selected separately.
class SubFormaterConcurrencyTest : public SubFormaterTest {};

TEST_F(SubFormaterConcurrencyTest, StopEndsALongSleepAndQueriesRunBesideTheLoop) {
    player->clock->time.store(1500);
    std::atomic<int> queries{0};
    // Set before the start because the host reads it without a lock. It queries the stage from
    // inside a render call, which would hang if the stage held a lock there that the query needs.
    // It refers to a local, so rendering must have ended before the test body returns.
    player->host.onRender = [&] {
        Strong<RefStr> content;
        if (stage->getSubtitleContent(1500, content, nullptr) == 0) queries.fetch_add(1);
    };
    startStage(list({entry(11, english, "srt"), entry(12, french, "webvtt")}));
    // Raised only after the first load, so that the start stays quick; from here a requested wait
    // can last up to a minute.
    stage->realCap = 60000; // real sleeps from now on
    std::thread querier([&] {
        for (int i = 0; i < 200; ++i) {
            Strong<RefStr> content;
            SubInfo record{};
            // The times run from 0 to 9950, inside the media duration, and cover cues and gaps
            // while the loop renders and the switch below loads.
            stage->getSubtitleContent(i * 50, content, &record);
        }
    });
    AVCtlPack1 toFrench(2, 109, 12);
    stage->write(&toFrench);
    ASSERT_TRUE(player->host.waitFor([](const auto& calls) { return RecordingHost::count(calls, 1) >= 1; }));
    querier.join();
    player->clock->time.store(100000); // no cue ahead: a long wait
    // Gives the loop a moment to take in the new time and enter its wait.
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    stage->stop();
    // With the cap at 60000 ms, returning within 3 s means that stop() cut the sleep short instead
    // of waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // At least one query made inside a render call must have succeeded.
    EXPECT_GE(queries.load(), 1);
}

} // namespace
