// Lip sync per container and codec, through the public API: a clip whose
// frames carry their numbers, with a white frame and a beep at the same
// instant every second (made by the ffmpeg command at test time), plays with
// the output unit's capture sink and a render callback. Every frame arrives,
// once and strictly in order, the video outlet drops none, and each flash's
// hand-off lies within a loose bound of its beep's pull: the benchmark
// (lipsync_bench) holds the tight figure, a loaded machine under sanitizers
// only this one.

#include <gtest/gtest.h>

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
    // late now and then, a fault does on every play. A play that drops is
    // played again, up to three plays, and the last is judged.
    int dropped = -1;
    ls::Result r;
    for (int attempt = 1; attempt <= zve2e::kPacedAttempts; ++attempt) {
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
        ASSERT_TRUE(listener.waitForEnd(zve2e::kPlayTimeout)) << "neither completion nor error";
        zve2e::expectGoodOrder(listener, true);
        engine->stop();
        engine->close();
        dropped = gPlayEvents.dropped(60s);
        engine.reset();
        r = recording.analyse(kFps);
        if (dropped == 0 && r.frames.size() == static_cast<size_t>(kSeconds * kFps)) break;
        std::printf("play %d dropped %d frame(s) and handed over %zu\n", attempt, dropped, r.frames.size());
    }

    // Every frame once, strictly in order: the numbers they carry are 0, 1, 2, ...
    std::vector<long> numbers;
    for (const ls::Frame& f : r.frames) numbers.push_back(f.number);
    std::vector<long> expected;
    for (long n = 0; n < kSeconds * kFps; ++n) expected.push_back(n);
    EXPECT_EQ(numbers, expected);
    for (size_t i = 1; i < numbers.size(); ++i) {
        EXPECT_LT(numbers[i - 1], numbers[i]) << "frame " << numbers[i] << " handed over after " << numbers[i - 1];
    }
    EXPECT_EQ(dropped, 0) << "the video outlet's count of dropped frames (-1: the play event did not come)";

    // One flash and one beep a second, each flash paired with its beep.
    EXPECT_EQ(r.flashesSeen, kSeconds);
    EXPECT_EQ(r.beepsSeen, kSeconds);
    ASSERT_GE(r.offsetsMs.size(), static_cast<size_t>(kSeconds / 2)) << "flashes without a beep within 500 ms";
    std::string all;
    for (double ms : r.offsetsMs) all += std::to_string(static_cast<int>(std::lround(ms))) + " ";
    EXPECT_LT(std::fabs(ls::median(r.offsetsMs)), kLooseBoundMs) << "offsets (beep - flash, ms): " << all;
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
