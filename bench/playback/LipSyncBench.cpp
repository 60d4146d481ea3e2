// Lip sync measured outside the engine's clock (a small runner). For each
// container and codec pair, ffmpeg makes a clip whose picture is black with one
// white frame every second and whose sound is silent with a 1 kHz beep that
// starts at that frame's time (frame 25k+7 at 25 fps: k + 0.28 s, not a
// multiple of the frame length nor of the output period); each frame carries
// its number (tests/support/lipsync/LipSync.h). The clip plays through
// ZVVideoEngine (kind-5 window, on demand, the default voice) with the output
// unit's capture sink:
//  - the render callback notes when each frame is handed over (steady clock),
//    which frame it is and whether it is white;
//  - the capture notes when each period of samples is pulled; a beep's first
//    sample is heard at its period's pull time plus its place in the period
//    over the rate (the capture sink queues nothing: its stated latency is 0).
// Per flash the offset is the beep's time minus the flash frame's hand-off
// (positive: the sound is late). Beside it, the engine's position read at the
// flash's hand-off minus the flash's time in the file: what a host reading the
// position sees as the A/V offset.
//
// By the engine's timing rules the offset is about one frame duration plus
// one output period: the video outlet hands a frame over, then waits for the
// clock to reach its time, so the next frame goes out when the clock reaches
// the time of the frame before it; and the audio clock stands at the next
// sample the output unit pulls, a period ahead of the one it plays. The
// position column reads about minus one frame duration for the same reason.
//
//   lipsync_bench [seconds (10)] [row name or its prefix...]   (LIPSYNC_FPS: the frame rate, 25)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "logger/ZVVideoEventUploadManager.h"
#include "platform/corevideo/PixelBuffer.h"
#include "tests/support/TempDir.h"
#include "tests/support/lipsync/LipSync.h"
#include "tests/support/lipsync/LipSyncHost.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace ondrix::zvvideoengine;
namespace cv = zvplatform::corevideo;
const int kFps = std::getenv("LIPSYNC_FPS") ? std::atoi(std::getenv("LIPSYNC_FPS")) : 25;
namespace ls = zvtest::lipsync;
using ls::kFlashFrame;
constexpr int kRate = ls::kSampleRate;

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        pclose(f);
    }
    return out;
}

double startOf(const std::string& path, const char* stream) {
    return std::atof(run("ffprobe -v error -select_streams " + std::string(stream) +
                         " -show_entries stream=start_time -of csv=p=0 '" + path + "'")
                         .c_str());
}

// The file's own offset as FFmpeg decodes it: each beep's onset (the first
// sample above a quarter of its amplitude, edit lists and priming applied)
// minus its flash's time, both from the streams' start times; the median in ms.
double fileOffsetMs(const std::string& path) {
    const std::string pcm = run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -ac 1 -ar 48000 -f f32le -");
    const size_t n = pcm.size() / sizeof(float);
    const double audioStart = startOf(path, "a:0");
    const double videoStart = startOf(path, "v:0");
    std::vector<double> offsets;
    size_t last = 0;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        float v;
        std::memcpy(&v, pcm.data() + i * sizeof(float), sizeof(float));
        if (std::fabs(v) < 0.125f) continue;
        if (!any || i - last > kRate / 5) {
            const double t = audioStart + static_cast<double>(i) / kRate - videoStart;
            const double flash = std::floor(t - static_cast<double>(kFlashFrame) / kFps + 0.5) +
                                 static_cast<double>(kFlashFrame) / kFps;
            offsets.push_back((t - flash) * 1000);
        }
        any = true;
        last = i;
    }
    std::sort(offsets.begin(), offsets.end());
    return offsets.empty() ? 0 : offsets[offsets.size() / 2];
}

// ---- what the engine hands over ----

struct Host : IZVVideoEngineListener {
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
    int error = 0;
    void finish(int code) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            error = code;
        }
        wake.notify_all();
    }
    void notifyPlaybackState(ZVVideoEngine*, int) override {}
    void notifyLoadState(ZVVideoEngine*, int) override {}
    void notifyVideoSize(ZVVideoEngine*, int, int) override {}
    void notifyBufferingProgress(ZVVideoEngine*, int) override {}
    void notifyWillPrepare(ZVVideoEngine*) override {}
    void notifyPrepared(ZVVideoEngine*) override {}
    void notifyRenderStart(ZVVideoEngine*) override {}
    void notifyReadyToPlay(ZVVideoEngine*) override {}
    void notifySeekStart(ZVVideoEngine*) override {}
    void notifySeekComplete(ZVVideoEngine*, bool) override {}
    void notifyRenderSeekComplete(ZVVideoEngine*, bool) override {}
    void notifyCompletion(ZVVideoEngine*) override { finish(0); }
    void notifyError(ZVVideoEngine*, const char*, int code, const char*) override { finish(code != 0 ? code : -1); }
    void notifyBufferingStart(ZVVideoEngine*, int) override {}
    void notifyBufferingEnd(ZVVideoEngine*, int) override {}
    void notifyFirstAVSyncFrame(ZVVideoEngine*) override {}
    void notifyPositionUpdate(ZVVideoEngine*, int) override {}
    void notifyPlayerPaused(ZVVideoEngine*) override {}
    bool waitEnd(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return wake.wait_for(lock, timeout, [&] { return ended; });
    }
};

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
    // The drop count, -1 when the event did not come within `ms`.
    int dropped(int ms) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return mArrived; });
        return mDropped;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mArrived = false;
    int mDropped = -1;
};

PlayEvents gPlayEvents; // events may come after an engine is gone

struct Recorder {
    ZVVideoEngine* engine = nullptr;
    ls::Recording recording;
};

void onFrame(void* userData, void*, void* pixelBuffer, int, unsigned int, unsigned int, int,
             ZVVideoFrameReleaseCallback) {
    const ls::Clock::time_point now = ls::Clock::now();
    auto* rec = static_cast<Recorder*>(userData);
    const ls::FrameLook look = ls::lookAtFrame(pixelBuffer);
    cv::PixelBufferRelease(static_cast<cv::PixelBuffer*>(pixelBuffer));
    rec->recording.addFrame(now, look, rec->engine->getCurrentPosition());
}

struct Result {
    int error = 0;
    bool timedOut = false;
    int dropped = -1;
    ls::Result sync;
};

Result play(const std::string& path, int seconds) {
    Recorder rec;
    ls::installCapture(&rec.recording);
    gPlayEvents.reset();
    Host host;
    Result result;
    {
        ZVVideoEngine engine;
        rec.engine = &engine;
        engine.setListener(&host);
        engine.setVideoWindow(nullptr, ls::kWidth, ls::kHeight, 5, &rec, &onFrame);
        engine.setIntOption(ZVVideoEngineOptionPlayType, ZVVideoEnginePlayTypeOnDemand);
        engine.setEnableEventLogger(true);
        ZVVideoEventUploadManager::getInstance()->setUploadByEngine(false);
        ZVVideoEventUploadManager::getInstance()->setUploader(&gPlayEvents);
        engine.setDirectUrl(path.c_str());
        engine.play();
        result.timedOut = !host.waitEnd(std::chrono::seconds(seconds * 3 + 20));
        engine.stop();
        engine.close();
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            result.error = host.error;
        }
        rec.engine = nullptr;
    }
    result.dropped = gPlayEvents.dropped(3000);
    ls::uninstallCapture();
    result.sync = rec.recording.analyse(kFps);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const int n = std::atoi(argv[i]);
        if (n > 0) {
            seconds = n;
        } else {
            only.emplace_back(argv[i]);
        }
    }
    ZVVideoEngine::setLogCallback([](const char*, int) {}, 0);
    ZVVideoEngine::setPlayerLogToCallback(true);

    zvtest::TempDir dir("zv-lipsync");
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("lip sync: %d s clips, a white frame and a 1 kHz beep every second at k+%.2f s; load average %.2f\n",
                seconds, static_cast<double>(kFlashFrame) / kFps, load[0]);
    std::printf("offset = beep's first sample pulled by the output unit - flash frame handed to the render callback\n");
    std::printf("position = engine position read at the flash's hand-off - the flash's time in the file\n\n");
    std::printf("file = the same offset in FFmpeg's decode of the file (its own A/V offset)\n\n");
    std::printf("%-30s %7s %9s %9s %9s %9s %8s %9s %9s %9s\n", "row", "flashes", "median", "max|off|", "min", "max",
                "dropped", "frames", "position", "file");
    std::printf("%-30s %7s %9s %9s %9s %9s %8s %9s %9s %9s\n", "", "", "off ms", "ms", "off ms", "off ms", "", "got/exp",
                "ms (med)", "ms");
    bool allWithin = true;
    for (const ls::Row& row : ls::rows()) {
        // A row name given on the command line may be a prefix ("mp4", "avi").
        const std::string name = row.name;
        if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& o) {
                return name.compare(0, o.size(), o) == 0;
            })) {
            continue;
        }
        const std::string path = dir.file(row.file);
        if (!ls::makeClip(path, row.codecs, seconds, kFps)) {
            std::printf("%-30s ffmpeg could not make the clip\n", row.name);
            allWithin = false;
            continue;
        }
        const Result r = play(path, seconds);
        const std::vector<double>& offsets = r.sync.offsetsMs;
        double maxAbs = 0;
        double lo = 0;
        double hi = 0;
        if (!offsets.empty()) {
            lo = *std::min_element(offsets.begin(), offsets.end());
            hi = *std::max_element(offsets.begin(), offsets.end());
            maxAbs = std::max(std::fabs(lo), std::fabs(hi));
        }
        char dropped[16];
        if (r.dropped >= 0) {
            std::snprintf(dropped, sizeof(dropped), "%d", r.dropped);
        } else {
            std::snprintf(dropped, sizeof(dropped), "n/a");
        }
        // Every frame once, in order: the numbers the frames carry are 0, 1, 2, ...
        const long delivered = static_cast<long>(r.sync.frames.size());
        bool inOrder = true;
        for (long i = 0; i < delivered; ++i) inOrder = inOrder && r.sync.frames[static_cast<size_t>(i)].number == i;
        std::printf("%-30s %3zu/%-3d %9.1f %9.1f %9.1f %9.1f %8s %4ld/%-4d %+9.0f %+9.1f", row.name, offsets.size(),
                    seconds, ls::median(offsets), maxAbs, lo, hi, dropped, delivered, seconds * kFps,
                    ls::median(r.sync.positionsMs), fileOffsetMs(path));
        if (r.error != 0) std::printf("  error %d", r.error);
        if (r.timedOut) std::printf("  timed out");
        if (!inOrder) std::printf("  (frames missing or out of order)");
        if (r.sync.beepsSeen != r.sync.flashesSeen) {
            std::printf("  (%d flashes, %d beeps seen)", r.sync.flashesSeen, r.sync.beepsSeen);
        }
        std::printf("\n");
        std::fflush(stdout);
        if (offsets.size() < static_cast<size_t>(seconds) || maxAbs > 20 || r.dropped != 0 ||
            delivered != seconds * kFps || !inOrder) {
            allWithin = false;
        }
    }
    if (getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("\naim: every flash measured, |offset| <= 20 ms, nothing dropped: %s (load average %.2f)\n",
                allWithin ? "met" : "NOT met", load[0]);
    return 0;
}
