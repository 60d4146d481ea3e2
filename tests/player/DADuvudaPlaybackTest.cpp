/*
 * Tests the playback player through its own calls, with probe stages and outlets in place of the
 * real ones, and compares what they logged with exact text. A test builds a PlaybackFixture,
 * attaches just the stages it needs, drives the player and reads the logs. Seeks and stream
 * switches are posted to a looper thread, so f.sync() has to run before their effects are checked.
 * Many tests are tables of rows that build a new fixture per row, so no option, state or log entry
 * carries over. State 3 stands for a playing pipeline in these tests, and state 7 for a stage that
 * has ended.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "PlaybackFakes.h"
#include "player/AVPlayerHolder.h"
#include "player/DADuvudaConfig.h"
#include "player/IPlayer.h"

namespace {

using namespace zvtest;
using com::xq::zvm::player::AVPlayerHolder;
using com::xq::zvm::player::SeekMode;

// Message that a test reports to tell the player that the running seek has finished. The first
// value after it comes back in the n12 note.
constexpr int kMsgBufferSeekComplete = 8;

// Seek modes are written as plain numbers because the log prints them as the last field of a
// "wseek" entry.
SeekMode mode(int m) { return static_cast<SeekMode>(m); }

// Counts the entries that begin with prefix, for notes whose later fields don't matter to the
// check. An entry shorter than prefix compares unequal, so it isn't counted.
size_t countPrefix(const std::vector<std::string>& calls, const std::string& prefix) {
    size_t n = 0;
    for (const auto& c : calls) n += c.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

// ---- seek targets ----

TEST(PlaybackConcurrency, SeekTargetsAreClampedAroundTheMediaEnds) {
    // A seek close to the end of the media goes to the end itself. The width of that zone is
    // duration / 60, held between 2000 and 4000. For 600000 the zone starts at 600000 - 4000 =
    // 596000, so 597000 becomes 600000 and 595000 stays. For 90000 it starts at 88000, so 88500
    // becomes 90000 and 87000 stays.
    struct Row {
        const char* name;
        int duration;
        bool loop;
        // With looping on, a target below loopStart is raised to it (1000 becomes 5000), and one
        // past the end goes to the loop start with loopEndFlag 1. A loopEnd of 30000 makes 59000
        // wrap to 0, while a loopEnd of 80000 lets 70000 through although the duration is 60000.
        int loopStart, loopEnd; // options 324, 325
        // A value of 1 switches all of these limits off, and even -500 is passed on unchanged.
        int seekEnd;            // key 555
        int msec;
        int target, loopEndFlag;
    };
    const Row rows[] = {
        // duration / 60 = 10000 is capped at 4000
        {"cap reached", 600000, false, 0, 0, 0, 597000, 600000, 0},
        {"cap inside", 600000, false, 0, 0, 0, 595000, 595000, 0},
        // duration / 60 = 1500 is raised to 2000
        {"floor reached", 90000, false, 0, 0, 0, 88500, 90000, 0},
        {"floor inside", 90000, false, 0, 0, 0, 87000, 87000, 0},
        {"end", 60000, false, 0, 0, 0, 59000, 60000, 0},
        {"loop wraps to its start", 60000, true, 0, 0, 0, 59000, 0, 1},
        {"loop start", 60000, true, 5000, 0, 0, 1000, 5000, 0},
        {"loop end above the duration", 60000, true, 0, 80000, 0, 70000, 70000, 0},
        {"loop end below the duration", 60000, true, 0, 30000, 0, 59000, 0, 1},
        {"before the start", 60000, false, 0, 0, 0, -500, 0, 0},
        {"clamps off", 60000, false, 0, 0, 1, 59000, 59000, 0},
        {"clamps off, negative", 60000, false, 0, 0, 1, -500, -500, 0},
    };
    for (const Row& r : rows) {
        PlaybackFixture f;
        PlaybackPlayer* p = f.player;
        p->attachBasePlayer();
        p->attachFormater();
        p->setDuration(r.duration);
        if (r.loop) p->setLooping_l(1);
        p->panel()->values().i324.store(r.loopStart);
        p->panel()->values().i325.store(r.loopEnd);
        p->setIntValue(555, r.seekEnd);
        // The 0 only tells that the seek was accepted. The target it was given shows up in the log
        // after the sync.
        EXPECT_EQ(p->seek_l(r.msec, mode(0)), 0) << r.name;
        f.sync();
        // Comparing the whole log, not just looking for an entry, also proves that one request
        // leads to exactly one seek.
        EXPECT_EQ(p->log.calls(), std::vector<std::string>{fmt("wseek %d %d 0", r.target, r.loopEndFlag)}) << r.name;
        EXPECT_EQ(p->pendingSeekTarget(), -1) << r.name;
    }
}

TEST(PlaybackConcurrency, ConfigurationReplacesTheSeekModeAndANoPlayerSeekIsDropped) {
    {
        // Config key 42171 set to 1 overrides the mode the caller asked for: mode 2 goes in and
        // the log shows 1. The next block makes the same call without the key, and mode 2 is kept.
        PlaybackFixture f({{42171, 1}});
        f.player->attachBasePlayer();
        // Turns the end clamps off, so that the target stays at 1000 and only the mode can differ
        // between the two blocks.
        f.player->setIntValue(555, 1);
        f.player->seek_l(1000, mode(2));
        f.sync();
        EXPECT_EQ(f.player->log.calls(), std::vector<std::string>{"wseek 1000 0 1"});
    }
    {
        PlaybackFixture f;
        f.player->attachBasePlayer();
        f.player->setIntValue(555, 1);
        f.player->seek_l(1000, mode(2));
        f.sync();
        EXPECT_EQ(f.player->log.calls(), std::vector<std::string>{"wseek 1000 0 2"});
    }
    {
        PlaybackFixture f;
        // With no base player attached the call itself fails, and nothing may reach the looper
        // either.
        EXPECT_EQ(f.player->seek_l(1000, mode(0)), -1);
        f.sync();
        EXPECT_TRUE(f.player->log.calls().empty());
    }
}

// ---- the seek chain ----

TEST(PlaybackConcurrency, OneSeekRunsOneWaitsAndCompletionIsNotifiedAtTheEnd) {
    // Only one seek runs at a time and only one waits. Three quick requests get the ids 0, 1 and
    // 2: 0 starts, 1 waits and is then replaced by 2, so the target 2000 is never sought. A
    // finished seek starts the waiting one, and the host hears of completion once, when nothing is
    // left to run.
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    p->attachBasePlayer();
    ProbeSource* subtitles = p->attachSubFormater();
    p->setIntValue(555, 1); // no clamps
    p->setState(3);

    for (int msec : {1000, 2000, 3000}) EXPECT_EQ(p->seek_l(msec, mode(0)), 0);
    f.sync();
    EXPECT_EQ(p->log.calls(), std::vector<std::string>{"wseek 1000 0 0"});
    EXPECT_EQ(p->currentSeekId(), 0);
    EXPECT_EQ(p->nextSeekId(), 2); // the third replaced the second
    // The subtitle stage is told the target of the seek that runs, so it moves together with audio
    // and video.
    EXPECT_EQ(subtitles->log.count("1400:t0 c1 113=1000"), 1u);

    f.report(kMsgBufferSeekComplete, 0, 1000);
    f.sync();
    EXPECT_EQ(p->log.calls(), (std::vector<std::string>{"wseek 1000 0 0", "wseek 3000 0 0"}));
    EXPECT_EQ(p->currentSeekId(), 2);
    EXPECT_EQ(p->nextSeekId(), -1);
    // The first seek has finished, but another one was waiting. No n12 note may go out yet, or the
    // host would take the chain as complete too early.
    EXPECT_EQ(countPrefix(f.wrapper->notes.calls(), "n12,"), 0u);

    f.report(kMsgBufferSeekComplete, 5, 3000);
    f.sync();
    // The note carries the value reported by the last seek, here 5, and the player's life id. The
    // 0 reported by the first seek is dropped.
    EXPECT_EQ(f.wrapper->notes.count(fmt("n12,5,%d", p->playerLifeId())), 1u);
    EXPECT_EQ(countPrefix(f.wrapper->notes.calls(), "n12,"), 1u);
    EXPECT_EQ(p->log.calls().size(), 2u);

    // Idle again: the next seek runs at once.
    p->seek_l(4000, mode(0));
    f.sync();
    EXPECT_EQ(p->log.calls().back(), "wseek 4000 0 0");
    p->setState(0);
}

TEST(PlaybackConcurrency, StaleSeekIdsAreDropped) {
    // Ids are chosen by hand here to reach orders that a row of seek_l calls wouldn't give. Id 5
    // runs at once, a second 5 and the older 4 are dropped, 7 waits, and 6 is dropped because it
    // is older than 7. A request must therefore be newer than both the running and the waiting one
    // to count.
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    p->setState(3);
    f.postSeek(5, 1000, 0, 0);
    f.postSeek(5, 2000, 0, 0); // the current id
    f.postSeek(4, 2500, 0, 0);
    f.postSeek(7, 3000, 1, 0); // waits, without its loop-end flag
    f.postSeek(6, 3500, 0, 0); // older than the waiting one
    f.sync();
    EXPECT_EQ(p->log.calls(), std::vector<std::string>{"wseek 1000 0 0"});
    EXPECT_EQ(p->nextSeekId(), 7);
    f.report(kMsgBufferSeekComplete, 0, 1000);
    f.sync();
    // Seek 7 was posted with loop-end flag 1, yet the entry ends in "0 0": the flag isn't kept
    // while a seek waits.
    EXPECT_EQ(p->log.calls(), (std::vector<std::string>{"wseek 1000 0 0", "wseek 3000 0 0"}));
    p->setState(0);
}

// ---- seek cost text ----

TEST(PlaybackTest, SeekCostTextHasNinePairsInOrder) {
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    // With nothing attached each of the nine fields is still present, with the value 0. Whoever
    // parses the text can rely on a fixed set and order of names.
    EXPECT_STREQ(p->getSeekTimeCostInfo(),
                 "s_looper_t=0;s_operate_t=0;s_exe_begin_t=0;s_avformat_seek_t=0;s_c_complete_t=0;"
                 "s_re_f_packet_t=0;s_de_f_audiopacket_t=0;s_de_f_audioframe_t=0;s_render_f_t=0;");

    ProbeSource* formater = p->attachFormater();
    // Each answer is the key minus 1116, so 1127 gives 11 and 1130 gives 14. Different numbers per
    // key make a swapped pair of fields visible in the text.
    for (int key = 1127; key <= 1130; ++key) formater->answerInt64(key, key - 1116); // 11..14
    // The two audio packet and frame times are asked from the audio decoder, and the render time
    // from an outlet, so the text is put together from several stages.
    ProbeSource* audio = p->attachDecoder(1);
    audio->answerInt64(1131, 21);
    audio->answerInt64(1132, 22);
    ProbeAudioOutlet* audioOutlet = p->attachAudioOutlet();
    audioOutlet->answerInt64(1133, 33);
    const char* withAudio = "s_exe_begin_t=11;s_avformat_seek_t=12;s_c_complete_t=13;s_re_f_packet_t=14;"
                            "s_de_f_audiopacket_t=21;s_de_f_audioframe_t=22;s_render_f_t=33;";
    EXPECT_NE(std::string(p->getSeekTimeCostInfo()).find(withAudio), std::string::npos);

    ProbeVideoOutlet* video = p->attachVideoOutlet();
    video->answerInt64(1133, 0); // below 1: the audio outlet's time
    EXPECT_NE(std::string(p->getSeekTimeCostInfo()).find("s_render_f_t=33;"), std::string::npos);
    video->answerInt64(1133, 44);
    // kept is a copy of the text, while first below stays a bare pointer into memory the player
    // owns. The last check reads through that pointer again after three further calls, the one
    // through key 1134 included.
    const std::string kept = p->getSeekTimeCostInfo();
    const char* first = p->getSeekTimeCostInfo();
    EXPECT_NE(std::string(first).find("s_render_f_t=44;"), std::string::npos);
    // The text stays readable over the next three calls; the pointer key
    // hands out the same text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->getPtrValue(1134))), kept);
    p->getSeekTimeCostInfo();
    p->getSeekTimeCostInfo();
    EXPECT_EQ(std::string(first), kept);
}

TEST(PlaybackConcurrency, SeekCostTextCarriesTheRequestAndOperateTimes) {
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    p->attachBasePlayer();
    p->setIntValue(555, 1);
    p->seek_l(100, mode(0));
    f.sync();
    // The text has to be a named string, because the match results point into it for as long as m
    // is read.
    const std::string text = p->getSeekTimeCostInfo();
    std::smatch m;
    // An assertion that stops the test: without a match the groups are empty, and std::stoll
    // throws on an empty string.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("^s_looper_t=(\\d+);s_operate_t=(\\d+);")));
    // Wall-clock milliseconds are far above the range of a 32-bit int, hence the 64-bit parse.
    const long long requested = std::stoll(m[1]);
    const long long operated = std::stoll(m[2]);
    EXPECT_GT(requested, 1500000000000LL); // wall-clock milliseconds
    // The request time is taken before the looper runs the seek. Equal values are allowed because
    // both steps can fall within the same millisecond.
    EXPECT_GE(operated, requested);
}

// ---- stream and subtitle switching ----

TEST(PlaybackConcurrency, StreamSwitchRecordsInfoIdsInThreeSlots) {
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    // The slot number sits above the low 16 bits of the key: 933 is slot 0, and 933 | (1 << 16) =
    // 66469 is slot 1. The default -9 differs from -1, the value of a slot without an id, so an
    // unanswered key can't pass for an empty slot.
    auto infoIds = [&] {
        return std::vector<int>{p->getIntValue(933, -9), p->getIntValue(933 | (1 << 16), -9),
                                p->getIntValue(933 | (2 << 16), -9)};
    };
    // Without a base player the id is kept, nothing is posted.
    EXPECT_EQ(p->switchStream_l(100, 2, 0, 4), -1);
    EXPECT_EQ(infoIds(), (std::vector<int>{-1, -1, 4}));

    p->attachBasePlayer();
    EXPECT_EQ(p->switchStream_l(800000, 1, 2, 5), 0);
    EXPECT_EQ(p->switchStream_l(-1, 0, 0, -1), 0);  // reaches the looper, not the wrapper
    EXPECT_EQ(p->switchStream_l(500, 3, 0, 9), 0);  // a fourth stream type keeps no id
    EXPECT_EQ(p->switchStream_l(700, -1, 0, 6), 0); // nor does a negative one
    f.sync();
    // Slot 1 holds the 5 from the first switch. Types 3 and -1 lie outside the three slots and
    // must leave them as they are, even though both switches reach the wrapper.
    EXPECT_EQ(infoIds(), (std::vector<int>{-1, 5, 4}));
    EXPECT_EQ(p->log.calls(), (std::vector<std::string>{"switchStream 800000 1 2 5", "switchStream 500 3 0 9",
                                                        "switchStream 700 -1 0 6"}));
}

TEST(PlaybackConcurrency, SubtitleSwitchAndTexts) {
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    ProbeBasePlayer* base = p->attachBasePlayer();
    p->setState(3);

    // No subtitle stage: one more entry is refused, whatever the text.
    EXPECT_EQ(p->setAddtionSubtitleInfo("entry"), -1);
    ProbeSource* subtitles = p->attachSubFormater();

    EXPECT_EQ(p->switchSubtitle_l(5), 0);
    // The value is accepted and can be read back, but the subtitle stage gets no control for it:
    // its log below shows only the switch to 5.
    EXPECT_EQ(p->setIntValue(833, -1), 0); // option 833 routes here too
    EXPECT_EQ(p->getIntValue(833, 0), -1);

    struct Text {
        int key;
        const char* text;
        int result;
    };
    // Null and empty texts are refused with -1 for both keys. The valid path comes last among the
    // 830 rows, so the stored list has to be "subs.json" at the end.
    const Text texts[] = {{830, nullptr, -1}, {830, "", -1}, {830, "subs.json", 0},
                          {835, nullptr, -1}, {835, "", -1}, {835, "extra", 0}};
    for (const Text& t : texts) {
        const int result = t.key == 830 ? p->setSubtitlePath(t.text) : p->setAddtionSubtitleInfo(t.text);
        EXPECT_EQ(result, t.result) << t.key << " " << (t.text ? t.text : "null");
    }
    f.sync();
    // The extra entry goes straight to the subtitle stage as value 835, unlike the list. The
    // refused texts leave no trace here.
    EXPECT_EQ(subtitles->log.calls(), (std::vector<std::string>{"1400:t0 c2 109=5", "1400:value835=extra"}));
    EXPECT_EQ(p->subtitleList(), "subs.json");
    // The list goes to the base player, which runs the subtitle stage.
    EXPECT_EQ(base->log.count("700:t4 c-1 100=38"), 1u);
    p->setState(0);
}

// ---- end of play ----

TEST(PlaybackTest, PlayEndByOutletStates) {
    struct Row {
        // A missing outlet doesn't hold up the end, so with neither outlet the play counts as
        // ended. Otherwise each outlet present has to be in state 7, with two exceptions given by
        // the options below.
        int video, audio; // outlet state, -1: no outlet
        // With radio at 1 the video outlet is ignored and audio alone decides: video 3 and audio 7
        // is an end, video 3 and audio 3 is not. With option258 at 1 an ended video is enough,
        // even while audio is still in state 3.
        int radio, option258;
        bool end;
    };
    const Row rows[] = {
        {-1, -1, 0, 0, true}, {-1, 7, 0, 0, true}, {-1, 3, 0, 0, false}, {3, -1, 0, 0, false},
        {3, 7, 0, 0, false},  {3, 7, 1, 0, true},  {3, 3, 1, 0, false},  {7, 3, 0, 1, true},
        {7, 3, 0, 0, false},  {7, -1, 0, 0, true}, {7, 7, 0, 0, true},
    };
    for (const Row& r : rows) {
        PlaybackFixture f;
        PlaybackPlayer* p = f.player;
        if (r.video >= 0) p->attachVideoOutlet()->setState(r.video);
        if (r.audio >= 0) p->attachAudioOutlet()->setState(r.audio);
        auto& v = p->panel()->values();
        v.i361.store(r.radio);
        v.i258.store(r.option258);
        // A start position is planted to show that asking for the end resets it to 0, whether the
        // answer is true or false. The question therefore has a side effect on the position
        // getter.
        v.i25001.store(1500);
        EXPECT_EQ(p->isPlayEnd(), r.end) << r.video << " " << r.audio << " " << r.radio << " " << r.option258;
        EXPECT_EQ(v.i25001.load(), 0);
    }
}

// ---- position ----

TEST(PlaybackTest, PositionFromThePlayerTheClockOrTheStartPosition) {
    // kNone sets no clock at all, while kInvalid sets one that reports it has no time. Both cases
    // must fall back to the other sources.
    enum Clock { kNone, kValid, kInvalid };
    struct Row {
        const char* name;
        bool player;
        int position;
        // A pending seek target replaces the player's position only when this flag is on and the
        // clock is valid: 5000 is returned instead of 1234. If either is lacking, the answer stays
        // 1234.
        bool clockPosition; // AVConfig 46000 at prepare
        Clock clock;
        long long pending, clockTime;
        // Matters only while the player reports 0. With a start of 700 the answer is the time of a
        // valid clock (650), or else 700 itself. With a start of 0 the clock isn't used and the
        // answer is 0.
        int start; // option 25001
        int expected;
    };
    const Row rows[] = {
        {"no player", false, 1234, false, kNone, -1, 0, 0, 0},
        {"player", true, 1234, false, kNone, -1, 0, 0, 1234},
        {"pending seek", true, 1234, true, kValid, 5000, 900, 0, 5000},
        {"pending seek, flag off", true, 1234, false, kValid, 5000, 900, 0, 1234},
        {"pending seek, clock without time", true, 1234, true, kInvalid, 5000, 900, 0, 1234},
        {"no pending seek", true, 1234, true, kValid, -1, 900, 0, 1234},
        {"start position from the clock", true, 0, false, kValid, -1, 650, 700, 650},
        {"start position", true, 0, false, kNone, -1, 0, 700, 700},
        {"start position, clock without time", true, 0, false, kInvalid, -1, 650, 700, 700},
        {"negative", true, -20, false, kNone, -1, 0, 0, 0},
        {"zero", true, 0, false, kValid, -1, 650, 0, 0},
    };
    for (const Row& r : rows) {
        PlaybackFixture f;
        PlaybackPlayer* p = f.player;
        if (r.player) p->attachBasePlayer()->position.store(r.position);
        p->setClockPosition(r.clockPosition);
        if (r.clock != kNone) {
            // The test keeps its own typed handle to fill in the values, and the player receives a
            // handle to the same object under the AVClock type.
            RefPtr<SetClock> clock = RefPtr<SetClock>::makeNew();
            clock->set(r.clock == kValid, r.clockTime, r.pending);
            p->setMainClock(RefPtr<com::xq::zvm::player::AVClock>(clock));
        }
        p->panel()->values().i25001.store(r.start);
        EXPECT_EQ(p->getCurrentPosition_l(), r.expected) << r.name;
    }
}

// The host-thread getters never wait for a close that holds the pipeline.
TEST(PlaybackConcurrency, GettersAnswerZeroWhileClosingHoldsThePipeline) {
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    p->attachBasePlayer()->position.store(1234);
    ProbeSource* formater = p->attachFormater();
    formater->answerInt(21, 640);
    p->setDuration(60000);
    p->setState(3);
    // These checks stop the test if the values aren't there to begin with. The zeros further down
    // would otherwise prove nothing about the lock.
    ASSERT_EQ(p->getCurrentPosition_l(), 1234);
    ASSERT_EQ(p->getDuration_l(), 60000);
    ASSERT_EQ(p->getVideoWidth_l(), 640);

    std::promise<void> locked;
    std::promise<void> release;
    // The lock is held by a second thread, because the getters are called on this one and have to
    // meet a lock owned by somebody else.
    std::thread closer([&] {
        p->pipelineLock().lock();
        locked.set_value();
        release.get_future().wait();
        p->pipelineLock().unlock();
    });
    // Waits until the lock is really held. Without this the getters could run first and return
    // their normal values.
    locked.get_future().wait();
    EXPECT_EQ(p->getCurrentPosition_l(), 0);
    EXPECT_EQ(p->getDuration_l(), 0);
    EXPECT_EQ(p->getVideoWidth_l(), 0);
    EXPECT_EQ(p->getVideoHeight_l(), 0);
    EXPECT_EQ(p->isPlaying_l(), 0);
    EXPECT_EQ(p->seek_l(1000, mode(0)), -1); // no player to be seen
    // Must come before the join, since the closer keeps the lock and waits for this signal.
    release.set_value();
    closer.join();
    // The zero was just the answer given during the close. Once the lock is free the real position
    // is back.
    EXPECT_EQ(p->getCurrentPosition_l(), 1234);
    p->setState(0);
}

// ---- speed ----

class EventRecorder : public ondrix::zvplayer::IPlayerEvent {
public:
    // Keeps the event type and its first number, cut to int to fit the format, and drops the other
    // arguments.
    void onPlayerEvent(ondrix::zvplayer::IPlayer*, ondrix::zvplayer::PlayerEventType type, int64_t a, int64_t,
                       void*, const char*) override {
        events.add(fmt("event %d %d", type, static_cast<int>(a)));
    }
    CallLog events;
};

TEST(PlaybackTest, PlaySpeedRangeAndWhereItGoes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float speed;
        // Byte count passed with the buffer. Only 4, the size of one float, is accepted.
        unsigned long size;
        // Raises the upper limit from 3.0 to 20.0: 5.0 is refused with 0 and accepted with 1. Both
        // limits are inclusive, as is the lower one of 0.1.
        int option263;
        int result;
    };
    const Row rows[] = {
        {0.05f, 4, 0, -1}, {0.1f, 4, 0, 0},  {3.0f, 4, 0, 0},   {3.5f, 4, 0, -1}, {5.0f, 4, 0, -1},
        {5.0f, 4, 1, 0},   {20.0f, 4, 1, 0}, {20.5f, 4, 1, -1}, {nan, 4, 1, -1},  {inf, 4, 1, -1},
        {-inf, 4, 1, -1},  {1.0f, 8, 0, -1}, {1.0f, 2, 0, -1},
    };
    for (const Row& r : rows) {
        PlaybackFixture f;
        PlaybackPlayer* p = f.player;
        p->panel()->values().i263.store(r.option263);
        ProbeBasePlayer* base = p->attachBasePlayer();
        // Two floats, so that the row with size 8 describes memory that really exists.
        float buffer[2] = {r.speed, r.speed};
        EXPECT_EQ(p->setPlaySpeed(buffer, r.size), r.result) << r.speed << " " << r.size;
        const float stored = p->panel()->values().f262.load();
        if (r.result == 0) {
            EXPECT_EQ(stored, r.speed);
            char control[64];
            std::snprintf(control, sizeof(control), "700:t0 c18 262=%.1f", static_cast<double>(r.speed));
            EXPECT_EQ(base->log.calls(), std::vector<std::string>{control}) << r.speed;
        } else {
            // A refused speed must leave both the stored value and the base player untouched, not
            // just return an error.
            EXPECT_EQ(stored, 0.0f) << r.speed;
            EXPECT_TRUE(base->log.calls().empty()) << r.speed;
        }
    }
    PlaybackFixture f;
    EXPECT_EQ(f.player->setPlaySpeed(nullptr, 4), -1);
}

TEST(PlaybackTest, PlaySpeedReachesEveryStageAndTheHolderOnChange) {
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    ProbeBasePlayer* base = p->attachBasePlayer();
    // Each of these stages logs under its own source id, which the loop below puts in front of the
    // shared control text.
    ProbeSource* stages[] = {p->attachAudioGraph(), p->attachDecoder(0), p->attachDecoder(1),
                             p->attachSubFormater()};
    ProbeVideoOutlet* video = p->attachVideoOutlet();
    ProbeAudioOutlet* audio = p->attachAudioOutlet();
    ASSERT_EQ(p->setValue(908, "media", 5), 0); // makes the player holder
    AVPlayerHolder* holder = p->panel()->container().playerHolder();
    ASSERT_NE(holder, nullptr);
    EventRecorder recorder;
    holder->setPlayerEventListener(&recorder);

    const float speed = 2.5f;
    EXPECT_EQ(p->setValue(262, &speed, sizeof(speed)), 0);
    // The control is sent again to each stage, hence the counts of 2, while the listener is told
    // only about a change.
    EXPECT_EQ(p->setValue(262, &speed, sizeof(speed)), 0); // unchanged: no second event
    const std::string control = "t0 c18 262=2.5";
    EXPECT_EQ(base->log.count("700:" + control), 2u);
    for (ProbeSource* s : stages) EXPECT_EQ(s->log.count(fmt("%d:", s->sourceId()) + control), 2u) << s->sourceId();
    EXPECT_EQ(video->log.count("101:" + control), 2u);
    EXPECT_TRUE(audio->log.calls().empty()); // the outlet gets it from the graph
    // The event carries a whole number, so for the speed 2.5 its value is 2.
    EXPECT_EQ(recorder.events.count("event 16 2"), 1u);
    // The recorder is declared after the fixture and is destroyed before it. Clearing the listener
    // keeps the holder from being left with a dangling pointer.
    holder->setPlayerEventListener(nullptr);
}

// ---- volume, mute, radio mode, looping ----

TEST(PlaybackConcurrency, VolumeAndMuteReachTheAudioOutlet) {
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    ProbeAudioOutlet* outlet = p->attachAudioOutlet();
    p->setState(3);
    p->setVolume_l(0.5f, 2.0f);
    f.sync();
    // The left and right arguments are stored as given, the 2.0 included, and sent to the outlet
    // in the same order.
    EXPECT_EQ(p->panel()->values().f147.load(), 0.5f);
    EXPECT_EQ(p->panel()->values().f148.load(), 2.0f);
    EXPECT_EQ(outlet->log.count("volume 0.5 2.0"), 1u);
    EXPECT_EQ(f.wrapper->notes.count(fmt("n81,0,%d", p->playerLifeId())), 1u);

    EXPECT_FALSE(p->isMute());
    p->setIsMute_l(true);
    p->setIsMute_l(true); // unchanged: nothing
    EXPECT_TRUE(p->isMute());
    p->setIsMute_l(false);
    // There is no sync between the mute calls and these checks, so the value has to reach the
    // outlet before setIsMute_l returns. The repeated true adds no second entry.
    EXPECT_EQ(outlet->log.count("301:set145=1"), 1u);
    EXPECT_EQ(outlet->log.count("301:set145=0"), 1u);
    p->setState(0);
}

TEST(PlaybackConcurrency, RadioModeGoesToTheStagesAndBackToAnEndedReader) {
    // The option postRadioMode changes how the switch is carried out. Both settings must end in
    // the same log for each stage.
    for (bool post : {false, true}) {
        PlaybackFixture f;
        PlaybackPlayer* p = f.player;
        ProbeBasePlayer* base = p->attachBasePlayer();
        ProbeSource* formater = p->attachFormater();
        ProbeSource* subtitles = p->attachSubFormater();
        ProbeVideoOutlet* video = p->attachVideoOutlet();
        // An ended reader is what makes the base player receive the change back to normal mode.
        // The switch to radio mode isn't sent to it.
        formater->setState(7);
        p->panel()->values().postRadioMode.store(post ? 1 : 0);
        p->setState(3);

        p->setRadioMode_l(true);
        p->setRadioMode_l(true); // unchanged: nothing
        p->setRadioMode_l(false);
        f.sync();
        EXPECT_EQ(subtitles->log.calls(), (std::vector<std::string>{"1400:set360=1", "1400:set360=0"})) << post;
        EXPECT_EQ(video->log.calls(), (std::vector<std::string>{"101:set360=1", "101:set360=0"})) << post;
        EXPECT_EQ(formater->log.calls(), (std::vector<std::string>{"402:t0 c31 360=1", "402:t0 c31 360=0"})) << post;
        // Leaving radio mode with an ended reader tells the base player too.
        EXPECT_EQ(base->log.calls(), std::vector<std::string>{"700:t0 c31 360=0"}) << post;
        p->setState(0);
    }
}

TEST(PlaybackTest, RadioModeAnswer) {
    struct Row {
        int option361;
        // Radio mode needs option 361 and a formater that answers 1 for at least one of its two
        // keys. With the option at 0 the answer is false even if both keys are 1.
        bool formater;
        int key264, key65800;
        bool radio;
    };
    const Row rows[] = {
        {0, true, 1, 1, false}, {1, true, 1, 0, true},   {1, true, 0, 1, true},
        {1, true, 0, 0, false}, {1, false, 0, 0, false},
    };
    for (const Row& r : rows) {
        PlaybackFixture f;
        PlaybackPlayer* p = f.player;
        if (r.formater) {
            ProbeSource* formater = p->attachFormater();
            formater->answerInt(264, r.key264);
            formater->answerInt(65800, r.key65800);
        }
        p->panel()->values().i361.store(r.option361);
        EXPECT_EQ(p->isRadioMode(0), r.radio) << r.option361 << r.key264 << r.key65800;
        // Key 360 has to give the same answer as the method, as 1 or 0.
        EXPECT_EQ(p->getIntValue(360, -1), r.radio ? 1 : 0);
    }
}

TEST(PlaybackTest, LoopingOnClearsTheSeekEndSwitch) {
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    p->setIntValue(555, 1);
    p->setLooping_l(1);
    EXPECT_EQ(p->isLooping_l(), 1);
    // Switching looping from off to on sets key 555 back to 0, which brings the seek clamps back.
    // Only that change does so: a repeated 1, or switching off, leaves the 3 set below in place.
    EXPECT_EQ(p->getIntValue(555, -1), 0);
    p->setIntValue(555, 3);
    p->setLooping_l(1); // unchanged: nothing
    EXPECT_EQ(p->getIntValue(555, -1), 3);
    p->setLooping_l(0);
    EXPECT_EQ(p->isLooping_l(), 0);
    EXPECT_EQ(p->getIntValue(555, -1), 3);
}

// ---- controls to the outlets ----

TEST(PlaybackTest, CameraMouseAndHeadsetReachTheOutlets) {
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    p->rotateCamera_l(1.5f, -2.0f); // no outlet: nothing
    ProbeVideoOutlet* video = p->attachVideoOutlet();
    ProbeAudioOutlet* audio = p->attachAudioOutlet();
    p->rotateCamera_l(1.5f, -2.0f);
    p->setMouseEvent_l(1, 2, 3);
    p->eventHeadsetStateChanged_l();
    const auto calls = video->log.calls();
    // Stops the test before the entries are indexed. The size of 2 also shows that the rotation
    // sent before the outlet existed wasn't saved up and delivered later.
    ASSERT_EQ(calls.size(), 2u);
    // Only the target and type at the start and the value pairs are compared, so the fields in
    // between are free to change.
    EXPECT_EQ(calls[0].substr(0, 6), "101:t8");
    EXPECT_NE(calls[0].find("208=1.5 209=-2.0"), std::string::npos);
    EXPECT_EQ(calls[1].substr(0, 6), "101:t7");
    EXPECT_NE(calls[1].find("122=1 123=2 124=3"), std::string::npos);
    EXPECT_EQ(audio->log.calls(), std::vector<std::string>{"headset"});
}

// ---- reset and release ----

TEST(PlaybackConcurrency, ResetClosesAndClearsThePerPlayValues) {
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    // A reset with nothing open succeeds without closing the wrapper, and the closing flag stays
    // false.
    EXPECT_EQ(p->reset_l(), 0); // closed: nothing sent
    f.sync();
    EXPECT_TRUE(p->log.calls().empty());
    EXPECT_FALSE(p->closing());

    p->attachBasePlayer();
    p->setState(3);
    p->setLooping_l(1);
    p->setIntValue(913, 4);
    p->setInt64Value(456, 9);
    p->setInt64Value(928, 5);
    p->setInt64Value(459 | (1 << 16), 7);
    p->setInt64Value(680, 12);
    p->httpReqCallback(0);
    // The id 3 goes into slot 0, to be cleared by the reset.
    p->switchStream_l(-1, 0, 0, 3);
    // These two checks make sure there is something to clear before the reset is called.
    ASSERT_EQ(p->getIntValue(933, -9), 3);
    ASSERT_NE(p->getPtrValue(680), 0);

    EXPECT_EQ(p->reset_l(), 0);
    // Checked without a sync: the close must have run by the time reset_l returns.
    EXPECT_EQ(p->log.count("wraperClose"), 1u);
    EXPECT_EQ(p->getState(), 0);
    EXPECT_TRUE(p->closing());
    EXPECT_EQ(p->isLooping_l(), 0);
    // Cleared doesn't mean 0 for every key: 913, 928 and 933 go back to -1, the others to 0. The
    // defaults passed here, -9 and 99, match neither, so a key that merely returned its default
    // would fail.
    EXPECT_EQ(p->getIntValue(913, -9), -1);
    EXPECT_EQ(p->getInt64Value(456, 99), 0u);
    // The getter returns an unsigned value, so -1 has to be cast back to signed before the
    // comparison.
    EXPECT_EQ(static_cast<long long>(p->getInt64Value(928, 99)), -1);
    EXPECT_EQ(p->getInt64Value(459 | (1 << 16), 99), 0u);
    EXPECT_EQ(p->getPtrValue(680), 0);
    EXPECT_EQ(p->getIntValue(412, -9), 0);
    EXPECT_EQ(p->getIntValue(933, -9), -1);
}

TEST(PlaybackConcurrency, ReleaseClosesAndEndsTheLooper) {
    PlaybackFixture f;
    PlaybackPlayer* p = f.player;
    p->attachBasePlayer();
    p->setState(3);
    EXPECT_EQ(p->release_l(false), 0);
    EXPECT_EQ(p->log.count("wraperClose"), 1u);
    // The looper ends on its own thread after release_l has returned, so this is polled. A count
    // of 1 means that the looper and its messages have let go of the player and one reference is
    // left.
    EXPECT_TRUE(waitUntil([&] { return !p->looper()->isOpen() && p->refCount() == 1; }));
}

} // namespace
