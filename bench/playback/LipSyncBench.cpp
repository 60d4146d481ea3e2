// Lip sync measured outside the engine's clock (a small runner). For each
// container and codec pair, ffmpeg makes a clip whose picture is black with one
// white frame every second and whose sound is silent with a 1 kHz beep that
// starts at that frame's time (frame 25k+7 at 25 fps: k + 0.28 s, not a
// multiple of the frame length nor of the output period). The clip plays
// through ZVVideoEngine (kind-5 window, on demand, the default voice) with the
// output unit's capture sink:
//  - the render callback notes when each frame is handed over (steady clock)
//    and finds the white frames by their mean luma;
//  - the capture notes when each period of samples is pulled; a beep's first
//    sample is heard at its period's pull time plus its place in the period
//    over the rate (the capture sink queues nothing: its stated latency is 0).
// Per flash the offset is the beep's time minus the flash frame's hand-off
// (positive: the sound is late). Beside it, the engine's position read at the
// flash's hand-off minus the flash's time in the file: what a host reading the
// position sees as the A/V offset.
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
#include "platform/audiotoolbox/OutputUnit.h"
#include "platform/corevideo/PixelBuffer.h"
#include "tests/support/TempDir.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace ondrix::zvvideoengine;
namespace cv = zvplatform::corevideo;
namespace at = zvplatform::audiotoolbox;
using Clock = std::chrono::steady_clock;

const int kFps = std::getenv("LIPSYNC_FPS") ? std::atoi(std::getenv("LIPSYNC_FPS")) : 25;
constexpr int kFlashFrame = 7; // of each second
constexpr int kRate = 48000;
constexpr double kBeepSeconds = 0.05;

struct Row {
    const char* name;
    const char* file;
    const char* codecs; // ffmpeg's encoding options
};

const Row kRows[] = {
    {"mp4-h264-aac", "a.mp4", "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k"},
    {"mkv-hevc-aac", "b.mkv", "-c:v libx265 -preset veryfast -x265-params log-level=error -pix_fmt yuv420p -c:a aac"},
    {"webm-vp9-opus", "c.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 300k -c:a libopus"},
    {"avi-mpeg4-ac3", "d.avi", "-c:v mpeg4 -q:v 4 -bf 0 -c:a ac3"},
    {"ts-h264-mp2", "e.ts", "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a mp2"},
    // AVI stores dts only: with B-frames most video packets come without pts.
    {"avi-mpeg4-bf2-ac3 (dts only)", "f.avi", "-c:v mpeg4 -q:v 4 -bf 2 -c:a ac3"},
};

bool makeClip(const std::string& path, const char* codecs, int seconds) {
    char cmd[2048];
    std::snprintf(cmd, sizeof(cmd),
                  "ffmpeg -nostdin -hide_banner -loglevel error -y "
                  "-f lavfi -i \"color=c=black:s=320x240:r=%d:d=%d,"
                  "drawbox=c=white:t=fill:enable='eq(mod(n\\,%d)\\,%d)'\" "
                  "-f lavfi -i \"aevalsrc='if(between(mod(t\\,1)\\,%.6f\\,%.6f)\\,0.5*sin(2*PI*1000*(t-%.6f))\\,0)'"
                  ":s=%d:d=%d\" "
                  "%s -shortest '%s'",
                  kFps, seconds, kFps, kFlashFrame, static_cast<double>(kFlashFrame) / kFps,
                  static_cast<double>(kFlashFrame) / kFps + kBeepSeconds, static_cast<double>(kFlashFrame) / kFps,
                  kRate, seconds, codecs, path.c_str());
    return std::system(cmd) == 0;
}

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

struct Frame {
    Clock::time_point at;
    bool white;
    int positionMs;
};

struct Recorder {
    ZVVideoEngine* engine = nullptr;
    std::mutex mutex;
    std::vector<Frame> frames;
    // One entry per pulled period: its pull time and its first sample's index.
    std::vector<std::pair<Clock::time_point, size_t>> periods;
    std::vector<float> mono; // the first channel of every period
    int rate = 0;
};

void onFrame(void* userData, void*, void* pixelBuffer, int, unsigned int, unsigned int, int,
             ZVVideoFrameReleaseCallback) {
    const Clock::time_point now = Clock::now();
    auto* rec = static_cast<Recorder*>(userData);
    auto* pb = static_cast<cv::PixelBuffer*>(pixelBuffer);
    double mean = 0;
    cv::PixelBufferLockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
    const size_t w = cv::PixelBufferGetWidth(pb);
    const size_t h = cv::PixelBufferGetHeight(pb);
    const auto* y = static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 0));
    const size_t stride = cv::PixelBufferGetBytesPerRowOfPlane(pb, 0);
    if (y != nullptr && w > 0 && h > 0) {
        uint64_t sum = 0;
        size_t n = 0;
        for (size_t r = 0; r < h; r += 4) {
            for (size_t c = 0; c < w; c += 4, ++n) sum += y[r * stride + c];
        }
        mean = static_cast<double>(sum) / static_cast<double>(n);
    }
    cv::PixelBufferUnlockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
    cv::PixelBufferRelease(pb);
    const int position = rec->engine->getCurrentPosition();
    std::lock_guard<std::mutex> lock(rec->mutex);
    rec->frames.push_back({now, mean > 128, position});
}

void installCapture(Recorder* rec) {
    at::OutputSettings settings;
    settings.sink = at::OutputSinkKind::kCapture;
    settings.paced = true;
    settings.capture = [rec](void*, const at::AudioStreamBasicDescription& format, const at::AudioBufferList& data,
                             at::UInt32 frames) {
        const Clock::time_point now = Clock::now();
        const bool isFloat = (format.mFormatFlags & at::kAudioFormatFlagIsFloat) != 0;
        const bool planar = (format.mFormatFlags & at::kAudioFormatFlagIsNonInterleaved) != 0;
        const size_t step = planar ? 1 : format.mChannelsPerFrame;
        const size_t bytes = format.mBitsPerChannel / 8;
        std::lock_guard<std::mutex> lock(rec->mutex);
        rec->rate = static_cast<int>(format.mSampleRate);
        rec->periods.emplace_back(now, rec->mono.size());
        const auto* p = static_cast<const uint8_t*>(data.mBuffers[0].mData);
        for (size_t i = 0; i < frames; ++i) {
            float v = 0;
            if (p != nullptr) {
                const uint8_t* s = p + i * step * bytes;
                if (isFloat) {
                    std::memcpy(&v, s, sizeof(float));
                } else if (bytes == 2) {
                    int16_t x;
                    std::memcpy(&x, s, 2);
                    v = x / 32768.0f;
                } else if (bytes == 4) {
                    int32_t x;
                    std::memcpy(&x, s, 4);
                    v = static_cast<float>(x / 2147483648.0);
                }
            }
            rec->mono.push_back(v);
        }
    };
    at::setOutputSettings(settings);
}

struct Result {
    int error = 0;
    bool timedOut = false;
    long framesDelivered = 0;
    int dropped = -1;
    int flashesSeen = 0;
    int beepsSeen = 0;
    std::vector<double> offsets;   // beep heard minus flash handed over, ms
    std::vector<double> positions; // engine position at the flash minus the flash's time, ms
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Result play(const std::string& path, int seconds) {
    Recorder rec;
    installCapture(&rec);
    gPlayEvents.reset();
    Host host;
    Result result;
    {
        ZVVideoEngine engine;
        rec.engine = &engine;
        engine.setListener(&host);
        engine.setVideoWindow(nullptr, 320, 240, 5, &rec, &onFrame);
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
    at::OutputSettings none;
    none.sink = at::OutputSinkKind::kNone;
    at::setOutputSettings(none);

    std::lock_guard<std::mutex> lock(rec.mutex);
    result.framesDelivered = static_cast<long>(rec.frames.size());
    // Flash hand-offs: the first white frame of each run.
    std::vector<const Frame*> flashes;
    for (size_t i = 0; i < rec.frames.size(); ++i) {
        if (rec.frames[i].white && (i == 0 || !rec.frames[i - 1].white)) flashes.push_back(&rec.frames[i]);
    }
    // Beep onsets: the first sample above a quarter of the beep's amplitude
    // after at least 200 ms below it.
    std::vector<Clock::time_point> beeps;
    const size_t quiet = static_cast<size_t>(rec.rate) / 5;
    size_t lastLoud = 0;
    bool anyLoud = false;
    size_t period = 0;
    for (size_t i = 0; i < rec.mono.size(); ++i) {
        if (std::fabs(rec.mono[i]) < 0.125f) continue;
        if (!anyLoud || i - lastLoud > quiet) {
            while (period + 1 < rec.periods.size() && rec.periods[period + 1].second <= i) ++period;
            const auto& p = rec.periods[period];
            beeps.push_back(p.first + std::chrono::nanoseconds(static_cast<int64_t>(
                                          std::llround((i - p.second) * 1e9 / std::max(1, rec.rate)))));
        }
        anyLoud = true;
        lastLoud = i;
    }
    result.flashesSeen = static_cast<int>(flashes.size());
    result.beepsSeen = static_cast<int>(beeps.size());
    // Pair each flash with the nearest beep within half a second.
    for (size_t k = 0; k < flashes.size(); ++k) {
        double best = 1e9;
        for (const auto& b : beeps) {
            const double ms = std::chrono::duration<double, std::milli>(b - flashes[k]->at).count();
            if (std::fabs(ms) < std::fabs(best)) best = ms;
        }
        if (std::fabs(best) < 500) result.offsets.push_back(best);
        // The k-th flash seen is the one of the second it lies in: frame 25s+7.
        const Frame* f = flashes[k];
        const long index = static_cast<long>(f - rec.frames.data());
        const long second = std::lround((index - kFlashFrame) / static_cast<double>(kFps));
        const double flashMs = (second * kFps + kFlashFrame) * 1000.0 / kFps;
        if (f->positionMs >= 0) result.positions.push_back(f->positionMs - flashMs);
    }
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
    for (const Row& row : kRows) {
        // A row name given on the command line may be a prefix ("mp4", "avi").
        const std::string name = row.name;
        if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& o) {
                return name.compare(0, o.size(), o) == 0;
            })) {
            continue;
        }
        const std::string path = dir.file(row.file);
        if (!makeClip(path, row.codecs, seconds)) {
            std::printf("%-30s ffmpeg could not make the clip\n", row.name);
            allWithin = false;
            continue;
        }
        const Result r = play(path, seconds);
        double maxAbs = 0;
        double lo = 0;
        double hi = 0;
        if (!r.offsets.empty()) {
            lo = *std::min_element(r.offsets.begin(), r.offsets.end());
            hi = *std::max_element(r.offsets.begin(), r.offsets.end());
            maxAbs = std::max(std::fabs(lo), std::fabs(hi));
        }
        char dropped[16];
        if (r.dropped >= 0) {
            std::snprintf(dropped, sizeof(dropped), "%d", r.dropped);
        } else {
            std::snprintf(dropped, sizeof(dropped), "n/a");
        }
        std::printf("%-30s %3zu/%-3d %9.1f %9.1f %9.1f %9.1f %8s %4ld/%-4d %+9.0f %+9.1f", row.name, r.offsets.size(),
                    seconds, median(r.offsets), maxAbs, lo, hi, dropped, r.framesDelivered, seconds * kFps,
                    median(r.positions), fileOffsetMs(path));
        if (r.error != 0) std::printf("  error %d", r.error);
        if (r.timedOut) std::printf("  timed out");
        if (r.beepsSeen != r.flashesSeen) std::printf("  (%d flashes, %d beeps seen)", r.flashesSeen, r.beepsSeen);
        std::printf("\n");
        std::fflush(stdout);
        if (r.offsets.size() < static_cast<size_t>(seconds) || maxAbs > 20 || r.dropped != 0 ||
            r.framesDelivered != seconds * kFps) {
            allWithin = false;
        }
    }
    if (getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("\naim: every flash measured, |offset| <= 20 ms, nothing dropped: %s (load average %.2f)\n",
                allWithin ? "met" : "NOT met", load[0]);
    return 0;
}
