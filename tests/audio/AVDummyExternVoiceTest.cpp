/*
 * Exercises two voices that use no output unit: one consumes PCM and may sleep for its duration,
 * the other hands frames to a sink supplied through the player's traits. The dummy voice's long
 * writes run in std::async so that the test's thread can stop or close the voice while it sleeps.
 * The external voice finds its sink through the outlet's trait container when it opens, and
 * converts frames between planar and interleaved for it. A recording sink keeps the frames and the
 * order of control calls, and the tests compare them afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/zvm/AVControlBuffer.h"
#include <map>

#include "core/zvm/TraitObject.h"
#include "player/audio/AVDummyVoice.h"
#include "player/audio/AVExternVoice.h"
#include "tests/audio/VoiceTestSupport.h"
#include "tests/core/TestUtil.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVCtlPack0;
using com::xq::zvm::AVCtlPack1;
using com::xq::zvm::Light;
using com::xq::zvm::player::AVDummyVoice;
using com::xq::zvm::player::AVExternVoice;
using com::xq::zvm::player::ExternVoiceFrame;
using com::xq::zvm::player::ExternVoiceParams;
using com::xq::zvm::player::ExternVoiceTrait;
using zvtest::FakeOutlet;
using zvtest::TestPcm;

// ------------------------------------------------------------- dummy voice

TEST(DummyVoiceTest, AccurateSleepAimsShortOfTheDurationLessTheDebt) {
    struct Case {
        int64_t durationMs, debtUs, sleepUs, debtAfter;
    };
    const Case cases[] = {
        {21, 0, 20600, 0},      // 1 024 samples at 48 kHz
        {21, 300, 20300, 300},  // oversleeping shortens the next sleep
        {21, 30000, 20600, 0},  // a debt beyond the target is dropped
        {0, 0, -400, 0},
    };
    for (const Case& c : cases) {
        // The debt is passed by reference and may be changed by the call, so each row works on its
        // own copy.
        int64_t debt = c.debtUs;
        EXPECT_EQ(AVDummyVoice::accurateSleepUs(c.durationMs, debt), c.sleepUs);
        EXPECT_EQ(debt, c.debtAfter);
    }
}

// Writes that sleep, and stops from another thread.
class DummyVoiceConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        outlet = Light<FakeOutlet>::makeNew();
        outlet->stream(48000, 2, 1024, AV_SAMPLE_FMT_S16);
    }
    // A frame that says it holds `samples` samples (the voice reads only the count).
    static std::unique_ptr<TestPcm> pcm(int samples) {
        // Sixteen bytes stand in for any length. An hour of stereo s16 at 48 kHz would take
        // 691,200,000 bytes, but a voice that reads just the count needs none of them.
        const uint8_t data[16] = {};
        return TestPcm::interleaved(data, 16, 2, samples, AV_SAMPLE_FMT_S16, 0, 0);
    }
    Light<FakeOutlet> outlet;
};

// Key 25075 is left unset, so even an hour of audio must be consumed right away. The write runs on
// another thread with a 30 second limit, which turns an unwanted sleep into a failure instead of
// an hour's wait.
TEST_F(DummyVoiceConcurrency, ConsumesWithoutDelayWhenNotPacing) {
    Light<AVDummyVoice> v = Light<AVDummyVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    AVCtlPack0 start(4);
    EXPECT_EQ(v->write(&start), 0);
    EXPECT_EQ(v->getState(), 3);
    auto hour = pcm(48000 * 3600); // an hour of audio
    auto done = std::async(std::launch::async, [&] { return v->write(hour.get()); });
    const bool ready = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The future's destructor waits for the write to end, so a voice still sleeping has to be
    // stopped before the ASSERT leaves the test.
    if (!ready) v->stop();
    ASSERT_TRUE(ready);
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(hour->getOffset(), hour->getSize());
    EXPECT_GT(outlet->setValueOf(783), 0);
    EXPECT_EQ(v->write(nullptr), -1);
}

// Runs both ways of sleeping, chosen by key 42007. A 100 ms frame must hold the writer for about
// its duration, and stop() from another thread must end an hour's sleep, with the interrupted
// write still returning 0.
TEST_F(DummyVoiceConcurrency, PacesAndStopEndsTheSleepAtOnce) {
    for (int accurate : {0, 1}) {
        SCOPED_TRACE(accurate);
        outlet->setInt(25075, 1);
        outlet->config->setIntValue(42007, accurate);
        Light<AVDummyVoice> v = Light<AVDummyVoice>::makeNew(outlet.get());
        ASSERT_EQ(v->open(), 0);
        ASSERT_EQ(v->start(), 0);
        const auto before = std::chrono::steady_clock::now();
        auto short1 = pcm(4800); // 100 ms
        EXPECT_EQ(v->write(short1.get()), 0);
        // One millisecond of slack is needed because the accurate sleep aims 400 us short, at 99.6
        // ms for this frame.
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(99));

        // The write sets key 783 on the outlet, so a higher count shows that the long write is
        // under way. Stopping earlier could hit a voice that has not begun the write, which would
        // then return at once and prove nothing about the sleep.
        const int writes = outlet->setCountOf(783);
        auto hour = pcm(48000 * 3600);
        auto done = std::async(std::launch::async, [&] { return v->write(hour.get()); });
        ASSERT_TRUE(zvtest::waitUntil([&] { return outlet->setCountOf(783) > writes; }));
        v->stop();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(done.get(), 0);

        // Stopped: PCM is not consumed, and a pause control stops nothing more.
        auto later = pcm(4800);
        EXPECT_EQ(v->write(later.get()), 0);
        EXPECT_EQ(later->getOffset(), 0u);
        AVCtlPack0 pause(3);
        EXPECT_EQ(v->write(&pause), 0);
        EXPECT_EQ(v->getState(), 6);
        // The sleep cut short owes the next one nothing.
        EXPECT_GE(v->sleepDebtUs(), 0);
        v->close();
    }
}

// Same as with stop(), but close() is called while another thread is still inside write(); it has
// to wake that thread and not leave it sleeping for the hour.
TEST_F(DummyVoiceConcurrency, CloseEndsTheSleepToo) {
    outlet->setInt(25075, 1);
    Light<AVDummyVoice> v = Light<AVDummyVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    auto hour = pcm(48000 * 3600);
    auto done = std::async(std::launch::async, [&] { return v->write(hour.get()); });
    ASSERT_TRUE(zvtest::waitUntil([&] { return outlet->setCountOf(783) > 0; }));
    v->close();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// ---------------------------------------------------------- external voice

// The player's trait store, as far as the voice uses it.
class TestTraits : public ondrix::zvplayer::TraitContainer {
public:
    int setTrait(ondrix::zvplayer::TraitType type, const RefPtr<ondrix::zvplayer::TraitObject>& object) override {
        traits[type] = object;
        return 0;
    }
    // An unknown type gives an empty pointer and adds no entry, so a lookup cannot change the
    // store.
    RefPtr<ondrix::zvplayer::TraitObject> getTrait(ondrix::zvplayer::TraitType type) const override {
        const auto it = traits.find(type);
        return it == traits.end() ? RefPtr<ondrix::zvplayer::TraitObject>() : it->second;
    }

private:
    std::map<ondrix::zvplayer::TraitType, RefPtr<ondrix::zvplayer::TraitObject>> traits;
};

// Stands in for the application's sink. Control calls are appended to one string, each with a
// trailing comma, so a test can compare their order in a single step; writes go to `frames`
// instead and do not show up in that string.
class RecordingSink : public ExternVoiceTrait {
public:
    struct Frame {
        std::vector<std::vector<uint8_t>> planes;
        int size, samples;
        int64_t pts;
    };

    int open(const ExternVoiceParams* p) override {
        opened = *p;
        calls += "open,";
        return openResult;
    }
    // Copies the bytes, so later checks do not depend on what the voice does with its buffers
    // after the call. Planes are read up to the first null pointer, eight at most, and `size` is
    // the byte count of each one: two of 8 bytes for planar, one of 16 for interleaved.
    void write(const ExternVoiceFrame* f) override {
        Frame frame{{}, f->size, f->samples, f->pts};
        for (int i = 0; i < 8 && f->planes[i] != nullptr; ++i) {
            frame.planes.emplace_back(f->planes[i], f->planes[i] + f->size);
        }
        frames.push_back(std::move(frame));
    }
    int pause() override {
        calls += "pause,";
        return 0;
    }
    int resume() override {
        calls += "resume,";
        return 0;
    }
    // An unusual result, so a test can tell the sink's answer from the 0 the voice returns by
    // itself when it has no sink.
    int flush() override {
        calls += "flush,";
        return 5;
    }
    void close() override { calls += "close,"; }
    int getLatency(int) override { return 42; }

    ExternVoiceParams opened{};
    // What open() returns; a test sets it to make the sink refuse the stream.
    int openResult = 0;
    std::string calls;
    std::vector<Frame> frames;
};

class ExternVoiceTest : public ::testing::Test {
protected:
    // Describes a tiny stream of four samples per frame and registers the sink as trait 1, where
    // the voice looks for it. The test keeps its own reference, so the sink can still be examined
    // after the voice is gone.
    void SetUp() override {
        outlet = Light<FakeOutlet>::makeNew();
        outlet->stream(44100, 2, 4, AV_SAMPLE_FMT_S16P);
        outlet->setInt64(51, 9000);
        sink = RefPtr<RecordingSink>::makeNew();
        RefPtr<TestTraits> traits = RefPtr<TestTraits>::makeNew();
        traits->setTrait(1, RefPtr<ondrix::zvplayer::TraitObject>(sink.get()));
        outlet->traits = traits;
    }

    // Opens the voice and starts it with control code 4 rather than start(). EXPECT is used
    // because an ASSERT cannot return from a function that has a result.
    Light<AVExternVoice> started() {
        Light<AVExternVoice> v = Light<AVExternVoice>::makeNew(outlet.get());
        EXPECT_EQ(v->open(), 0);
        AVCtlPack0 start(4);
        EXPECT_EQ(v->write(&start), 0);
        return v;
    }

    Light<FakeOutlet> outlet;
    RefPtr<RecordingSink> sink;
};

// Left samples are positive and right ones negative, so swapped or wrongly split channels are seen
// at once.
const int16_t kStereo[] = {1, -1, 2, -2, 3, -3, 4, -4};

std::vector<int16_t> samples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

TEST_F(ExternVoiceTest, OpensTheSinkWithTheStream) {
    Light<AVExternVoice> v = started();
    EXPECT_EQ(v->sink(), sink.get());
    EXPECT_EQ(sink->opened.sampleRate, 44100);
    EXPECT_EQ(sink->opened.samplesPerFrame, 4);
    EXPECT_EQ(sink->opened.bytesPerSample, 2);
    EXPECT_EQ(sink->opened.channels, 2);
    EXPECT_EQ(sink->opened.sampleFormat, AV_SAMPLE_FMT_S16P);
    EXPECT_EQ(sink->opened.interleaved, 0);
    EXPECT_EQ(sink->opened.duration, 9000);
    EXPECT_EQ(v->getIntValue(57, -1), 42);
    EXPECT_EQ(v->getState(), 3);
}

// A sink's refusal is passed on unchanged, here 9. With no trait container there is no sink, so
// open() gives -1, and flush() and getLatency() answer 0 without needing one.
TEST_F(ExternVoiceTest, OpenFailsWithoutASinkOrWithTheSinksResult) {
    sink->openResult = 9;
    EXPECT_EQ(Light<AVExternVoice>::makeNew(outlet.get())->open(), 9);
    outlet->traits = nullptr;
    Light<AVExternVoice> none = Light<AVExternVoice>::makeNew(outlet.get());
    EXPECT_EQ(none->open(), -1);
    EXPECT_EQ(none->flush(), 0);
    EXPECT_EQ(none->getLatency(0), 0);
}

TEST_F(ExternVoiceTest, InterleavedInputIsSplitForAPlanarSink) {
    // The stream is planar, so the sink gets one plane per channel even though the frame is
    // interleaved. Four samples of two bytes make 8 bytes a plane, and the frame's offset ends at
    // 16, its whole length.
    Light<AVExternVoice> v = started();
    auto pcm = TestPcm::interleaved(kStereo, 16, 2, 4, AV_SAMPLE_FMT_S16, 0, 1234);
    EXPECT_EQ(v->write(pcm.get()), 0);
    ASSERT_EQ(sink->frames.size(), 1u);
    const RecordingSink::Frame& f = sink->frames[0];
    ASSERT_EQ(f.planes.size(), 2u);
    EXPECT_EQ(samples(f.planes[0]), (std::vector<int16_t>{1, 2, 3, 4}));
    EXPECT_EQ(samples(f.planes[1]), (std::vector<int16_t>{-1, -2, -3, -4}));
    EXPECT_EQ(f.size, 8);
    EXPECT_EQ(f.samples, 4);
    EXPECT_EQ(f.pts, 1234);
    EXPECT_EQ(pcm->getOffset(), 16u);
    EXPECT_GT(outlet->setValueOf(783), 0);
}

// The opposite conversion: two planes of 8 bytes become a single one of 16, in the order of
// kStereo. The stream's format decides what the sink gets, not the frame's.
TEST_F(ExternVoiceTest, PlanarInputIsInterleavedForAnInterleavedSink) {
    outlet->stream(44100, 2, 4, AV_SAMPLE_FMT_S16);
    Light<AVExternVoice> v = started();
    auto pcm = TestPcm::planar(kStereo, 2, 4, 2, AV_SAMPLE_FMT_S16P, 0, 0);
    EXPECT_EQ(v->write(pcm.get()), 0);
    ASSERT_EQ(sink->frames.size(), 1u);
    ASSERT_EQ(sink->frames[0].planes.size(), 1u);
    EXPECT_EQ(samples(sink->frames[0].planes[0]), std::vector<int16_t>(kStereo, kStereo + 8));
    EXPECT_EQ(sink->frames[0].size, 16);
}

// Key 145 mutes the voice. The sink still receives one frame of the usual size, with its samples
// replaced by zeros, so the write is not skipped.
TEST_F(ExternVoiceTest, MutedSinkStillGetsFramesOfZeros) {
    outlet->setInt(145, 1);
    Light<AVExternVoice> v = started();
    auto pcm = TestPcm::planar(kStereo, 2, 4, 2, AV_SAMPLE_FMT_S16P, 0, 0);
    EXPECT_EQ(v->write(pcm.get()), 0);
    ASSERT_EQ(sink->frames.size(), 1u);
    for (const auto& plane : sink->frames[0].planes) EXPECT_EQ(plane, std::vector<uint8_t>(8, 0));
}

// A frame with an old serial or for a voice not started is dropped. With planes missing, a frame
// lacking just its last one is still delivered in modes 3 and 4, while one lacking an inner plane
// in mode 4, or having none at all, is not. write() returns 0 either way.
TEST_F(ExternVoiceTest, DropsWhatItMustNotPlay) {
    struct Case {
        const char* what;
        int skipMode;
        int serial;
        size_t visiblePlanes;
        bool started;
        size_t delivered;
    };
    const Case cases[] = {
        {"old serial", 0, 5, 2, true, 0},
        {"not started", 0, 0, 2, false, 0},
        {"missing last plane, mode 4", 4, 0, 1, true, 1},
        {"missing inner plane, mode 4", 4, 0, 1, true, 0},
        {"no plane, mode 3", 3, 0, 0, true, 0},
        {"no plane, mode 0", 0, 0, 0, true, 0},
        {"missing last plane, mode 3", 3, 0, 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink->frames.clear();
        // The label decides the channel count: with "inner" in it there are three channels and one
        // visible plane, so the second plane is missing as well as the last. Rewording that label
        // would change the case.
        const bool inner = std::string(c.what).find("inner") != std::string::npos;
        const int channels = inner ? 3 : 2;
        outlet->stream(44100, channels, 4, AV_SAMPLE_FMT_S16P);
        outlet->config = RefPtr<com::xq::zvm::AVConfig>::makeNew();
        outlet->config->setIntValue(49053, c.skipMode);
        Light<AVExternVoice> v = Light<AVExternVoice>::makeNew(outlet.get());
        ASSERT_EQ(v->open(), 0);
        if (c.started) {
            ASSERT_EQ(v->start(), 0);
        }
        // Enough for three channels of four samples; the two-channel rows use the first eight
        // values.
        const int16_t three[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        auto pcm = TestPcm::planar(three, channels, 4, 2, AV_SAMPLE_FMT_S16P, c.serial, 0);
        pcm->showPlanes(c.visiblePlanes);
        EXPECT_EQ(v->write(pcm.get()), 0);
        EXPECT_EQ(sink->frames.size(), c.delivered);
    }
}

// Pausing by control and by method share one state, so the sink sees a single pause and a single
// resume, and the repeated calls return -1. Starting the voice makes no call of its own, since
// "open" is followed directly by "pause".
TEST_F(ExternVoiceTest, ControlsReachTheSink) {
    Light<AVExternVoice> v = started();
    AVCtlPack0 pause(3);
    v->write(&pause);
    EXPECT_EQ(v->getState(), 6); // stopped, the sink is not
    EXPECT_EQ(v->pause(), -1); // already paused by the control: the sink is not asked again
    EXPECT_EQ(v->resume(), 0);
    EXPECT_EQ(v->resume(), -1);
    // This control makes the sink flush once and the direct call below makes it flush again, hence
    // two entries in the expected order.
    AVCtlPack1 seek(1, 96, 2);
    v->write(&seek);
    EXPECT_EQ(v->flush(), 5);
    v->close();
    EXPECT_EQ(sink->calls, "open,pause,resume,flush,flush,close,");
}

} // namespace
