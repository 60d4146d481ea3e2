#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#define AL_ALEXT_PROTOTYPES
#include <AL/alc.h>
#include <AL/alext.h>

#include "player/audio/ALVoice.h"
#include "tests/audio/VoiceTestSupport.h"
#include "tests/support/TestMedia.h"

// OpenAL Soft plays through its "wave" backend into a file of this process
// (VoiceTestSupport.cpp sets it up before main): 48 kHz stereo float.
namespace {

using com::xq::zvm::Light;
using com::xq::zvm::player::ALVoice;
using zvtest::FakeOutlet;
using zvtest::TestPcm;
using zvtest::WavData;
using zvtest::bestCorrelation;
using zvtest::toFloat;

constexpr int kFrame = 1024;

// One buffer into the voice as the outlet writes it: again while the voice
// answers 0 but took nothing (its mixer running late on a loaded machine).
int writeWhole(ALVoice* v, TestPcm* pcm) {
    int result = 0;
    for (int i = 0; i < 120; ++i) {
        result = v->write(pcm);
        if (result != 0 || pcm->getOffset() != 0) return result;
    }
    return result;
}

bool silent(const std::vector<float>& v) {
    for (float x : v) {
        if (std::fabs(x) > 1e-4f) return false;
    }
    return true;
}

class ALVoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(zvtest::openALWaveFile().empty());
        outlet = Light<FakeOutlet>::makeNew();
        outlet->stream(48000, 2, kFrame, AV_SAMPLE_FMT_S16);
    }

    // The frames of a clip, planar or interleaved.
    static std::vector<std::unique_ptr<TestPcm>> frames(const WavData& wav, int format, bool planar, size_t count) {
        std::vector<std::unique_ptr<TestPcm>> out;
        const int frameBytes = wav.channels * wav.sampleBytes;
        for (int at = 0; at + kFrame <= wav.frames() && out.size() < count; at += kFrame) {
            const uint8_t* p = wav.bytes.data() + static_cast<size_t>(at) * frameBytes;
            const long long pts = static_cast<long long>(at) * 1000 / 48000;
            out.push_back(planar ? TestPcm::planar(p, wav.channels, kFrame, wav.sampleBytes, format, 0, pts)
                                 : TestPcm::interleaved(p, kFrame * frameBytes, wav.channels, kFrame, format, 0, pts));
        }
        return out;
    }

    // Plays the frames through a fresh voice and returns what the device wrote.
    std::vector<float> play(std::vector<std::unique_ptr<TestPcm>>& pcm, bool unmuteHalfway = false) {
        Light<ALVoice> v = Light<ALVoice>::makeNew(outlet.get());
        EXPECT_EQ(v->open(), 0);
        EXPECT_EQ(v->start(), 0);
        for (size_t i = 0; i < pcm.size(); ++i) {
            if (unmuteHalfway && i == pcm.size() / 2) {
                EXPECT_EQ(v->setIsMute(0), 0);
            }
            EXPECT_EQ(writeWhole(v.get(), pcm[i].get()), 0);
        }
        v->stop();
        v->close();
        WavData out;
        EXPECT_TRUE(zvtest::readWav(zvtest::openALWaveFile(), out));
        EXPECT_TRUE(out.isFloat);
        EXPECT_EQ(out.channels, 2);
        return toFloat(out);
    }

    Light<FakeOutlet> outlet;
};

TEST_F(ALVoiceTest, PollIntervalAndFrameSize) {
    struct Case {
        int rate, sourceRate, frames, pollUs;
    };
    const Case cases[] = {{44100, 44100, 1024, 5804}, {48000, 48000, 1024, 5333}, {48000, 44100, 1235, 5333}};
    for (const Case& c : cases) {
        outlet->stream(c.rate, 2, kFrame, AV_SAMPLE_FMT_S16);
        outlet->setInt(142, c.sourceRate);
        outlet->setInt(143, kFrame);
        Light<ALVoice> v = Light<ALVoice>::makeNew(outlet.get());
        ASSERT_EQ(v->open(), 0);
        EXPECT_EQ(v->pollIntervalUs(), c.pollUs);
        EXPECT_EQ(v->frameSampleNB(), c.frames);
        v->close();
    }
}

TEST_F(ALVoiceTest, OpenRefusesWhatItCannotPlay) {
    const struct {
        int channels, format, result;
    } cases[] = {
        {2, AV_SAMPLE_FMT_S16, 0},  {1, AV_SAMPLE_FMT_U8P, 0}, {2, AV_SAMPLE_FMT_FLTP, 0},
        {3, AV_SAMPLE_FMT_S16P, -1}, {6, AV_SAMPLE_FMT_S16, -1}, {2, AV_SAMPLE_FMT_S32, -1},
    };
    for (const auto& c : cases) {
        outlet->stream(48000, c.channels, kFrame, c.format);
        Light<ALVoice> v = Light<ALVoice>::makeNew(outlet.get());
        EXPECT_EQ(v->open(), c.result) << c.channels << " channels, format " << c.format;
        v->close();
    }
}

TEST_F(ALVoiceTest, OutputMatchesTheSource) {
    const struct {
        const char* file;
        int format;
        bool planar;
    } cases[] = {
        {"stereo-48k-s16.wav", AV_SAMPLE_FMT_S16, false},
        {"stereo-48k-s16.wav", AV_SAMPLE_FMT_S16P, true},
        {"stereo-48k-flt.wav", AV_SAMPLE_FMT_FLTP, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        WavData wav;
        ASSERT_TRUE(zvtest::readWav(zvtest::mediaPath(c.file), wav));
        outlet->stream(48000, 2, kFrame, c.format);
        auto pcm = frames(wav, c.format, c.planar, 30);
        const std::vector<float> out = play(pcm);
        // A loaded machine can let the source run dry between writes; OpenAL's
        // declicking at each restart costs a little correlation, a wrong sample
        // layout costs nearly all of it.
        EXPECT_GT(bestCorrelation(zvtest::audibleSamples(toFloat(wav)), zvtest::audibleSamples(out), 12000), 0.99);
    }
}

TEST_F(ALVoiceTest, MuteSilencesAndUnmuteRestores) {
    WavData wav;
    ASSERT_TRUE(zvtest::readWav(zvtest::mediaPath("stereo-48k-s16.wav"), wav));
    outlet->setInt(145, 1);
    auto muted = frames(wav, AV_SAMPLE_FMT_S16, false, 20);
    EXPECT_TRUE(silent(play(muted)));

    auto later = frames(wav, AV_SAMPLE_FMT_S16, false, 30);
    const std::vector<float> out = play(later, true);
    EXPECT_FALSE(silent(out));
}

// No call leaves the voice's context current on the calling thread: OpenAL
// never frees a context still current on a thread that ends, so a control
// thread that set the volume once would keep every later reopened device's
// context alive.
TEST_F(ALVoiceTest, NoCallLeavesTheContextCurrentOnItsThread) {
    WavData wav;
    ASSERT_TRUE(zvtest::readWav(zvtest::mediaPath("stereo-48k-s16.wav"), wav));
    auto pcm = frames(wav, AV_SAMPLE_FMT_S16, false, 2);
    Light<ALVoice> v = Light<ALVoice>::makeNew(outlet.get());
    ASSERT_EQ(alcGetThreadContext(), nullptr);
    ASSERT_EQ(v->open(), 0);
    EXPECT_EQ(alcGetThreadContext(), nullptr) << "open";
    ASSERT_EQ(v->start(), 0);
    EXPECT_EQ(alcGetThreadContext(), nullptr) << "start";
    EXPECT_EQ(writeWhole(v.get(), pcm[0].get()), 0);
    EXPECT_EQ(alcGetThreadContext(), nullptr) << "write";
    EXPECT_EQ(v->setIsMute(1), 0);
    EXPECT_EQ(alcGetThreadContext(), nullptr) << "mute";
    auto other = std::async(std::launch::async, [&] {
        v->setVolume(0.5f, 0.5f);
        return alcGetThreadContext();
    });
    EXPECT_EQ(other.get(), nullptr) << "volume from another thread";
    v->stop();
    EXPECT_EQ(alcGetThreadContext(), nullptr) << "stop";
    v->close();
    EXPECT_EQ(alcGetThreadContext(), nullptr) << "close";
}

TEST_F(ALVoiceTest, StoppedVoiceQueuesNothing) {
    WavData wav;
    ASSERT_TRUE(zvtest::readWav(zvtest::mediaPath("stereo-48k-s16.wav"), wav));
    auto pcm = frames(wav, AV_SAMPLE_FMT_S16, false, 4);
    Light<ALVoice> v = Light<ALVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    EXPECT_EQ(v->write(pcm[0].get()), 0);
    EXPECT_EQ(pcm[0]->getOffset(), static_cast<unsigned long>(kFrame * 4));
    v->stop();
    EXPECT_EQ(v->write(pcm[1].get()), 0);
    EXPECT_EQ(pcm[1]->getOffset(), 0u);
    EXPECT_EQ(v->write(nullptr), -1);
    ASSERT_EQ(v->start(), 0);
    EXPECT_EQ(v->write(pcm[2].get()), 0);
    EXPECT_EQ(pcm[2]->getOffset(), static_cast<unsigned long>(kFrame * 4));
    v->close();
}

// A device that plays nothing for a while (paused here, a starved mixer
// thread in the field): the write that finds no played buffer within its
// wait answers 0 and takes nothing, and the same buffer goes in once the
// device plays again. No failure, so the outlet keeps the voice.
TEST_F(ALVoiceTest, DeviceThatPlaysNothingLeavesTheBufferUntaken) {
    WavData wav;
    ASSERT_TRUE(zvtest::readWav(zvtest::mediaPath("stereo-48k-s16.wav"), wav));
    auto pcm = frames(wav, AV_SAMPLE_FMT_S16, false, 8);
    Light<ALVoice> v = Light<ALVoice>::makeNew(outlet.get());
    ASSERT_EQ(v->open(), 0);
    ASSERT_EQ(v->start(), 0);
    ALCdevice* device = v->device();
    ASSERT_NE(device, nullptr);
    alcDevicePauseSOFT(device);
    const unsigned long whole = kFrame * 4;
    // The six buffers of the voice take the first six writes.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(v->write(pcm[i].get()), 0);
        EXPECT_EQ(pcm[i]->getOffset(), whole) << i;
    }
    EXPECT_EQ(v->write(pcm[6].get()), 0);
    EXPECT_EQ(pcm[6]->getOffset(), 0u);
    alcDeviceResumeSOFT(device);
    EXPECT_EQ(writeWhole(v.get(), pcm[6].get()), 0);
    EXPECT_EQ(pcm[6]->getOffset(), whole);
    EXPECT_EQ(writeWhole(v.get(), pcm[7].get()), 0);
    EXPECT_EQ(pcm[7]->getOffset(), whole);
    v->stop();
    v->close();
}

// Each voice binds its own context on its own thread: neither takes the
// other's over, so both play to the end.
TEST(ALVoiceConcurrency, TwoVoicesOnTwoThreads) {
    ASSERT_FALSE(zvtest::openALWaveFile().empty());
    WavData wav;
    ASSERT_TRUE(zvtest::readWav(zvtest::mediaPath("stereo-48k-s16.wav"), wav));
    auto run = [&wav]() {
        Light<FakeOutlet> outlet = Light<FakeOutlet>::makeNew();
        outlet->stream(48000, 2, kFrame, AV_SAMPLE_FMT_S16);
        Light<ALVoice> v = Light<ALVoice>::makeNew(outlet.get());
        int failures = v->open() != 0 ? 1 : 0;
        failures += v->start() != 0 ? 1 : 0;
        for (int at = 0; at + kFrame <= wav.frames() / 2; at += kFrame) {
            auto pcm = TestPcm::interleaved(wav.bytes.data() + static_cast<size_t>(at) * 4, kFrame * 4, 2, kFrame,
                                            AV_SAMPLE_FMT_S16, 0, at / 48);
            failures += writeWhole(v.get(), pcm.get()) != 0 || pcm->getOffset() == 0 ? 1 : 0;
        }
        v->stop();
        v->close();
        return failures;
    };
    auto a = std::async(std::launch::async, run);
    auto b = std::async(std::launch::async, run);
    ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(a.get(), 0);
    EXPECT_EQ(b.get(), 0);
}

} // namespace
