// Lip sync per container and codec, through the public API: a clip whose
// frames carry their numbers, with a white frame and a beep at the same
// instant every second (made by the ffmpeg command at test time), plays with
// the output unit's capture sink and a render callback. Every frame arrives,
// once and strictly in order, the video outlet drops none, and each flash's
// hand-off lies within a loose bound of its beep's pull: the benchmark
// (lipsync_bench) holds the tight figure, a loaded machine under sanitizers
// only this one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <json/value.h>

#include "PlaybackHarness.h"
#include "logger/ZVVideoEventUploadManager.h"
#include "platform/corevideo/PixelBuffer.h"
#include "tests/support/PacedPlays.h"
#include "tests/support/TempDir.h"
#include "tests/support/lipsync/LipSync.h"
#include "tests/support/lipsync/LipSyncHost.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace zvtest {
namespace lipsync {
std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }
} // namespace lipsync
} // namespace zvtest

namespace {

using namespace std::chrono_literals;
using ondrix::zvvideoengine::IZVVideoEventUploader;
using ondrix::zvvideoengine::ZVVideoEngine;
using ondrix::zvvideoengine::ZVVideoEventUploadManager;
namespace ls = zvtest::lipsync;

constexpr int kSeconds = 4;
constexpr int kFps = 25;
// Sound against picture, either way. By the engine's timing rules the sound
// is pulled about 50 ms after its picture is handed over; on a loaded
// machine a late frame or a late pull moves that by tens of ms.
constexpr double kLooseBoundMs = 150;

// The play event carries the video outlet's count of dropped frames.
class PlayEvents : public IZVVideoEventUploader {
public:
    void addEvent(const std::string& name, const Json::Value& event) override {
        if (name != "videoplayerpc_oneplay") return;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mArrived = true;
            if (event.isMember("drop_count") && event["drop_count"].isInt()) mDropped = event["drop_count"].asInt();
        }
        mChanged.notify_all();
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mMutex);
        mArrived = false;
        mDropped = -1;
    }
    // The drop count, -1 when the event did not come in time.
    int dropped(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, timeout, [this] { return mArrived; });
        return mDropped;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mArrived = false;
    int mDropped = -1;
};

PlayEvents gPlayEvents; // events may come after an engine is gone

void onFrame(void* userData, void*, void* pixelBuffer, int, unsigned int, unsigned int, int,
             ondrix::zvvideoengine::ZVVideoFrameReleaseCallback) {
    const ls::Clock::time_point now = ls::Clock::now();
    const ls::FrameLook look = ls::lookAtFrame(pixelBuffer);
    zvplatform::corevideo::PixelBufferRelease(static_cast<zvplatform::corevideo::PixelBuffer*>(pixelBuffer));
    static_cast<ls::Recording*>(userData)->addFrame(now, look);
}

class LipSyncTest : public ::testing::TestWithParam<ls::Row> {
protected:
    void SetUp() override {
        gPlayEvents.reset();
        ls::installCapture(&recording);
    }
    void TearDown() override {
        engine.reset();
        ls::uninstallCapture();
        ZVVideoEventUploadManager::getInstance()->setUploader(nullptr);
    }

    zvtest::TempDir dir{"zv-e2e-lipsync"};
    zve2e::Listener listener;
    ls::Recording recording;
    std::unique_ptr<ZVVideoEngine> engine;
};

TEST_P(LipSyncTest, EveryFrameInOrderAndTheSoundNearItsPicture) {
    const ls::Row& row = GetParam();
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.file(row.file);
    ASSERT_TRUE(ls::makeClip(file, row.codecs, kSeconds, kFps)) << "ffmpeg could not make " << file;

    // A frame is dropped when it comes late: a starved machine may make one
    // late now and then, a fault does on most plays. Every play is judged in
    // full, and its drops go to the verdict over all the plays
    // (tests/support/PacedPlays.h).
    constexpr long kFrames = kSeconds * kFps;
    std::vector<int> drops;
    zvtest::PacedVerdict verdict;
    do {
        recording.clear();
        gPlayEvents.reset();
        listener.clear();
        engine = std::make_unique<ZVVideoEngine>();
        engine->setListener(&listener);
        engine->setVideoWindow(nullptr, ls::kWidth, ls::kHeight, 5, &recording, &onFrame);
        engine->setIntOption(ondrix::zvvideoengine::ZVVideoEngineOptionPlayType,
                             ondrix::zvvideoengine::ZVVideoEnginePlayTypeOnDemand);
        engine->setEnableEventLogger(true);
        ZVVideoEventUploadManager::getInstance()->setUploadByEngine(false);
        ZVVideoEventUploadManager::getInstance()->setUploader(&gPlayEvents);
        engine->setDirectUrl(file.c_str());
        engine->play();
        const int play = static_cast<int>(drops.size()) + 1;
        SCOPED_TRACE("play " + std::to_string(play));
        ASSERT_TRUE(listener.waitForEnd(zve2e::kPlayTimeout)) << "neither completion nor error";
        zve2e::expectGoodOrder(listener, true);
        engine->stop();
        engine->close();
        const int dropped = gPlayEvents.dropped(60s);
        engine.reset();
        const ls::Result r = recording.analyse(kFps);

        // The frames it handed over once each, strictly in order: the
        // numbers they carry rise, each one of the clip's.
        for (size_t i = 0; i < r.frames.size(); ++i) {
            EXPECT_GE(r.frames[i].number, 0);
            EXPECT_LT(r.frames[i].number, kFrames);
            if (i > 0) {
                EXPECT_LT(r.frames[i - 1].number, r.frames[i].number)
                    << "frame " << r.frames[i].number << " handed over after " << r.frames[i - 1].number;
            }
        }
        const int missing = static_cast<int>(kFrames - static_cast<long>(r.frames.size()));
        drops.push_back(dropped < 0 ? -1 : std::max(dropped, missing));

        // One flash and one beep a second, each flash paired with its beep
        // (a dropped frame may be a flash).
        EXPECT_EQ(r.beepsSeen, kSeconds);
        EXPECT_GE(r.flashesSeen, kSeconds - std::max(drops.back(), 0));
        EXPECT_LE(r.flashesSeen, kSeconds);
        ASSERT_GE(r.offsetsMs.size(), static_cast<size_t>(kSeconds / 2)) << "flashes without a beep within 500 ms";
        std::string all;
        for (double ms : r.offsetsMs) all += std::to_string(static_cast<int>(std::lround(ms))) + " ";
        std::printf("play %d: %d dropped (the outlet's count %d), %zu of %ld frames handed over, offsets (beep - "
                    "flash, ms): %s\n",
                    play, drops.back(), dropped, r.frames.size(), kFrames, all.c_str());
        EXPECT_LT(std::fabs(ls::median(r.offsetsMs)), kLooseBoundMs) << "offsets (beep - flash, ms): " << all;
        verdict = zvtest::judgePacedPlays(drops);
    } while (verdict.next == zvtest::PacedNext::kPlayAgain);
    std::printf("verdict: %s\n", verdict.why.c_str());
    EXPECT_EQ(verdict.next, zvtest::PacedNext::kPass)
        << "frames dropped (the video outlet's count, or frames missing): " << verdict.why;
}

std::string rowName(const ::testing::TestParamInfo<ls::Row>& info) {
    std::string name;
    for (const char* c = info.param.name; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        if (*c == ' ') break; // "(dts only)" is a note
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, LipSyncTest, ::testing::ValuesIn(ls::rows()), rowName);

} // namespace
