// The timeline a host sees: the duration is the media's length from 0 (as
// ffprobe gives it) in every container, also where the first timestamp is
// far from 0 (MPEG-TS, MPEG-PS); the position never passes the duration and
// stands at it once the play completed. Seeks land on the right picture,
// also in an MPEG-TS whose key frames are far apart, and the play goes on
// to its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PlaybackHarness.h"
#include "core/zvm/AVConfig.h"
#include "player/DADuvuda.h"
#include "tests/support/TestMedia.h"
#include "zvvideoengine/ZVMediaPlayer.h"

namespace {

using namespace std::chrono_literals;
using zve2e::kPlayTimeout;

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

double number(const std::string& text) {
    double value = NAN;
    std::sscanf(text.c_str(), "%lf", &value);
    return value;
}

// What ffprobe says of a file, in ms on the timeline that starts at the
// file's first timestamp (where ffmpeg's own decode starts its frames).
struct Probe {
    double durationMs = NAN; // the format's duration: from its start to its end
    double videoStartMs = 0; // the first picture's time on that timeline
    std::vector<double> keyFramesMs;
};

Probe probe(const std::string& file) {
    Probe p;
    const std::string q = "'" + file + "'";
    const double start = number(run("ffprobe -v error -show_entries format=start_time -of csv=p=0 " + q));
    p.durationMs = number(run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + q)) * 1000.0;
    p.videoStartMs =
        (number(run("ffprobe -v error -select_streams v:0 -show_entries stream=start_time -of csv=p=0 " + q)) - start) *
        1000.0;
    std::istringstream packets(
        run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 " + q));
    std::string line;
    while (std::getline(packets, line)) {
        if (line.find(",K") != std::string::npos) p.keyFramesMs.push_back((number(line) - start) * 1000.0);
    }
    std::sort(p.keyFramesMs.begin(), p.keyFramesMs.end());
    return p;
}

// FFmpeg's NV12 frame digests of the first video stream, decoded as the
// engine's decoder does (libavcodec with AV_CODEC_FLAG2_FAST, which MPEG-2
// decodes without its mismatch control).
std::vector<std::string> referenceMd5s(const std::string& file) {
    std::istringstream text(run("ffmpeg -nostdin -hide_banner -loglevel error -flags2 +fast -i '" + file +
                                "' -map 0:v:0 -f framemd5 -pix_fmt nv12 -"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(text, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::string md5 = line.substr(line.rfind(',') + 1);
        md5.erase(0, md5.find_first_not_of(' '));
        out.push_back(md5);
    }
    return out;
}

constexpr double kFrameMs = 40.0; // every clip runs at 25 frames per second

// The host's view of a play until it ends: the largest position seen and
// whether one passed the duration.
struct Watch {
    int maxPosition = 0;
    int overDuration = -1; // the first position past the duration, -1 when none
    bool ended = false;
};

Watch watchToEnd(ondrix::zvvideoengine::ZVVideoEngine& engine, const zve2e::Listener& listener, int duration) {
    Watch w;
    const auto deadline = std::chrono::steady_clock::now() + kPlayTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const bool ended = listener.indexOf("completion") >= 0 || listener.indexOf("error") >= 0;
        const int position = engine.getCurrentPosition();
        w.maxPosition = std::max(w.maxPosition, position);
        if (position > duration && w.overDuration < 0) w.overDuration = position;
        if (ended) {
            w.ended = true;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return w;
}

// ---------------------------------------------------------------- durations

class TimelineTest : public zve2e::PlayFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(TimelineTest, DurationIsTheLengthFromZeroAndThePositionEndsThere) {
    const std::string file = zvtest::mediaPath(GetParam());
    const Probe p = probe(file);
    ASSERT_FALSE(std::isnan(p.durationMs)) << file;
    makeEngine();
    engine->setDirectUrl(file.c_str());
    engine->play();
    ASSERT_TRUE(listener.waitFor("prepared", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    const int duration = engine->getDuration();
    // ms the engine truncates on each side of the sum
    EXPECT_NEAR(duration, p.durationMs, 2.0);
    const Watch w = watchToEnd(*engine, listener, duration);
    ASSERT_TRUE(w.ended) << ::testing::PrintToString(listener.calls());
    zve2e::expectGoodOrder(listener, true);
    EXPECT_EQ(w.overDuration, -1) << "of " << duration;
    EXPECT_EQ(engine->getCurrentPosition(), duration);
    EXPECT_EQ(engine->getDuration(), duration);
    const auto delivered = frames.md5s();
    const auto reference = referenceMd5s(file);
    ASSERT_FALSE(reference.empty());
    EXPECT_GT(delivered.size(), reference.size() / 2) << delivered.size() << " of " << reference.size();
    EXPECT_TRUE(zve2e::inOrder(delivered, reference));
}

INSTANTIATE_TEST_SUITE_P(Files, TimelineTest,
                         ::testing::Values("tl-av.ts", "tl-offset.ts", "tl-av.mpg", "tl-av.vob", "tl-av.mp4",
                                           "tl-short.mp4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (c == '.' || c == '-') c = '_';
                             }
                             return name;
                         });

// -------------------------------------------------------------------- seeks

// Seeks to the key frame before the target, pictures shown from there
// (AVConfig 42171 = 1: every seek of the player in key-frame mode).
com::xq::zvm::player::DADuvuda* makeKeyFrameSeekPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                                       com::xq::zvm::AVConfig* config) {
    config->setIntValue(42171, 1);
    return zve2e::makeRememberedPlayer(app, wrapper, config);
}

struct SeekCase {
    const char* name;
    const char* file;
    int targetMs;
    bool accurate; // the default; otherwise key-frame seeks
};

std::ostream& operator<<(std::ostream& out, const SeekCase& c) { return out << c.name; }

class TimelineSeekTest : public zve2e::PlayFixture, public ::testing::WithParamInterface<SeekCase> {
protected:
    void TearDown() override {
        zve2e::PlayFixture::TearDown();
        ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(nullptr);
        zve2e::forgetRememberedPlayer();
    }
    bool waitForPosition(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + kPlayTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (engine->getCurrentPosition() >= ms) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

TEST_P(TimelineSeekTest, LandsOnTheRightPictureAndPlaysToTheEnd) {
    const SeekCase& c = GetParam();
    const std::string file = zvtest::mediaPath(c.file);
    const Probe p = probe(file);
    const auto reference = referenceMd5s(file);
    ASSERT_FALSE(reference.empty());
    ASSERT_FALSE(p.keyFramesMs.empty());
    // The picture on screen at the target, or the last key frame at or before it.
    const double at = (c.targetMs - p.videoStartMs) / kFrameMs;
    const double edge = std::min(at - std::floor(at), std::ceil(at) - at) * kFrameMs;
    ASSERT_GE(edge, 5.0) << "a target this near a picture's edge tests the ms rounding";
    size_t expected = static_cast<size_t>(std::floor(at));
    if (!c.accurate) {
        double key = p.keyFramesMs.front();
        for (double k : p.keyFramesMs) {
            if (k <= c.targetMs) key = k;
        }
        expected = static_cast<size_t>(std::lround((key - p.videoStartMs) / kFrameMs));
    }
    ASSERT_LT(expected, reference.size());
    std::map<std::string, size_t> indexOf;
    for (size_t i = 0; i < reference.size(); ++i) indexOf.emplace(reference[i], i);

    ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(c.accurate ? &zve2e::makeRememberedPlayer
                                                                      : &makeKeyFrameSeekPlayer);
    // The outlet's count of late pictures it dropped, at each delivery.
    frames.setProbe([] {
        com::xq::zvm::player::DADuvuda* player = zve2e::rememberedPlayer();
        return player != nullptr ? player->getIntValue_l(316, 0) : 0;
    });
    makeEngine();
    engine->setDirectUrl(file.c_str());
    engine->play();
    ASSERT_TRUE(frames.waitForFrames(3, kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    ASSERT_TRUE(waitForPosition(200)) << ::testing::PrintToString(listener.calls());
    const size_t framesBefore = frames.frames();
    const int duration = engine->getDuration();
    engine->seekTo(c.targetMs);
    const Watch w = watchToEnd(*engine, listener, duration);
    ASSERT_TRUE(w.ended) << ::testing::PrintToString(listener.calls());
    const std::string calls = ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.indexOf("error"), -1) << calls;
    EXPECT_EQ(listener.count("seekComplete 1"), 1u) << calls;
    EXPECT_EQ(listener.count("completion"), 1u) << calls;
    EXPECT_EQ(w.overDuration, -1) << "of " << duration;
    EXPECT_EQ(engine->getCurrentPosition(), duration);

    // The landing: the first picture after the seek that does not follow the
    // one before it (a step back, a step forward by more than the drops
    // make, or a picture FFmpeg never made).
    const auto delivered = frames.md5s();
    size_t landing = 0;
    for (size_t i = std::max<size_t>(framesBefore, 1); i < delivered.size() && landing == 0; ++i) {
        const auto prev = indexOf.find(delivered[i - 1]);
        const auto cur = indexOf.find(delivered[i]);
        if (cur == indexOf.end() || prev == indexOf.end() || cur->second <= prev->second ||
            cur->second > prev->second + 20) {
            landing = i;
        }
    }
    ASSERT_GT(landing, 0u) << "no picture after the seek: " << delivered.size() << " pictures, " << framesBefore
                           << " before it";
    const auto first = indexOf.find(delivered[landing]);
    ASSERT_NE(first, indexOf.end()) << "a picture FFmpeg does not make";
    // The first picture made after the seek is the expected one; the outlet
    // may drop it and the next ones as late (a loaded machine decodes the
    // pictures from the key frame on slowly), each drop counted, and on a
    // loaded machine it shows the one after it now and then without counting
    // a drop (in MP4 as well): one picture more.
    const auto dropped = frames.probes();
    ASSERT_EQ(dropped.size(), delivered.size());
    const auto lateDrops = static_cast<size_t>(std::max(0, dropped[landing] - dropped[landing - 1]));
    EXPECT_GE(first->second, expected);
    EXPECT_LE(first->second, expected + lateDrops + 1) << lateDrops << " pictures dropped as late";
    // From there FFmpeg's pictures in order, up to the last ones.
    const std::vector<std::string> after(delivered.begin() + static_cast<long>(landing), delivered.end());
    EXPECT_TRUE(zve2e::inOrder(after, reference));
    const auto last = indexOf.find(delivered.back());
    ASSERT_NE(last, indexOf.end());
    EXPECT_GE(last->second + 5, reference.size()) << "the play stopped at picture " << last->second << " of "
                                                  << reference.size();
}

INSTANTIATE_TEST_SUITE_P(
    Seeks, TimelineSeekTest,
    ::testing::Values(SeekCase{"TsOneKeyFrame2010", "tl-onekey.ts", 2010, true},
                      SeekCase{"TsOneKeyFrame3490", "tl-onekey.ts", 3490, true},
                      SeekCase{"TsOneKeyFrame4010", "tl-onekey.ts", 4010, true},
                      SeekCase{"TsOneKeyFrameKeyFrameMode", "tl-onekey.ts", 3490, false},
                      SeekCase{"TsKeyFrameEverySecond", "tl-av.ts", 2490, true},
                      SeekCase{"TsKeyFrameEverySecondKeyFrameMode", "tl-av.ts", 2490, false},
                      SeekCase{"TsFarFromZero", "tl-offset.ts", 2490, true},
                      SeekCase{"Ps", "tl-av.mpg", 2470, true},
                      SeekCase{"Mp4", "tl-av.mp4", 2490, true},
                      SeekCase{"Mp4KeyFrameMode", "tl-av.mp4", 2490, false}),
    [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

// A seek past the end completes the play; the position stays within the
// duration and ends at it.
class TimelineSeekPastTheEndTest : public zve2e::PlayFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(TimelineSeekPastTheEndTest, CompletesAtTheDuration) {
    const std::string file = zvtest::mediaPath(GetParam());
    makeEngine();
    engine->setDirectUrl(file.c_str());
    engine->play();
    const auto deadline = std::chrono::steady_clock::now() + kPlayTimeout;
    while (engine->getCurrentPosition() < 300 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const int duration = engine->getDuration();
    ASSERT_GT(duration, 0);
    engine->seekTo(duration + 10000);
    const Watch w = watchToEnd(*engine, listener, duration);
    ASSERT_TRUE(w.ended) << ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.indexOf("error"), -1) << ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.count("completion"), 1u) << ::testing::PrintToString(listener.calls());
    EXPECT_EQ(w.overDuration, -1) << "of " << duration;
    EXPECT_EQ(engine->getCurrentPosition(), duration);
}

INSTANTIATE_TEST_SUITE_P(Files, TimelineSeekPastTheEndTest, ::testing::Values("tl-av.ts", "tl-onekey.ts", "tl-av.mp4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (c == '.' || c == '-') c = '_';
                             }
                             return name;
                         });

} // namespace
