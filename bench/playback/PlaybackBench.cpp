// Direct playback through the engine on a 10 s 1080p H.264/AAC file made with
// ffmpeg (a small runner; figures and ratios from one run):
//  - time to first frame, each a whole process run: zvplay exiting at its
//    first render callback against mpv --vo=null --ao=null --frames=1
//    (Debian's mpv, installed when missing; a reference only);
//  - decode-and-present throughput without pacing (player options 924 = 1
//    and 25239 = 1, the dummy voice unpaced, a callback doing nothing)
//    against ffmpeg -threads N -i FILE -f null - with the same N;
//  - peak memory of a whole play against mpv's.
//
//   playback_bench [runs]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zvm/AVConfig.h"
#include "core/zvm/AVOsWrapper.h"
#include "platform/audiotoolbox/OutputUnit.h"
#include "platform/corevideo/PixelBuffer.h"
#include "player/DADuvuda.h"
#include "tests/support/TempDir.h"
#include "zvvideoengine/ZVMediaPlayer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ondrix::zvvideoengine;

int gThreads = 1;

int run(const std::vector<std::string>& argv, long* maxRssKb, bool quiet = true) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (quiet) {
            if (FILE* null = std::fopen("/dev/null", "w")) {
                dup2(fileno(null), 1);
                dup2(fileno(null), 2);
            }
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    wait4(pid, &status, 0, &usage);
    if (maxRssKb != nullptr) *maxRssKb = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double timedRun(const std::vector<std::string>& argv, int* status = nullptr) {
    const auto start = Clock::now();
    const int s = run(argv, nullptr);
    if (status != nullptr) *status = s;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool haveMpv() { return run({"sh", "-c", "command -v mpv"}, nullptr) == 0; }

bool ensureMpv() {
    if (haveMpv()) return true;
    std::fprintf(stderr, "installing mpv (reference only)\n");
    const std::string sudo = getuid() == 0 ? "" : "sudo ";
    run({"sh", "-c", sudo + "apt-get update -qq && DEBIAN_FRONTEND=noninteractive " + sudo +
                         "apt-get install -y -qq --no-install-recommends mpv"},
        nullptr);
    return haveMpv();
}

// ---- unpaced play in this process ----

com::xq::zvm::player::DADuvuda* makeUnpacedPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                                  com::xq::zvm::AVConfig* config) {
    using com::xq::yqbkit::RefPtr;
    config->setIntValue(42872, gThreads); // H.264 decoder threads
    auto* player = new com::xq::zvm::player::DADuvuda(app, RefPtr<com::xq::zvm::AVOsWrapper>(wrapper), nullptr,
                                                      RefPtr<com::xq::zvm::AVConfig>(config),
                                                      RefPtr<com::xq::zvm::StrConfig>());
    player->setIntValue_l(924, 1);
    player->setIntValue_l(25239, 1);
    player->setIntValue_l(25075, 0);
    return player;
}

struct Ending : IZVVideoEngineListener {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    bool failed = false;
    void end(bool error) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            failed = error;
        }
        cond.notify_all();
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
    void notifyCompletion(ZVVideoEngine*) override { end(false); }
    void notifyError(ZVVideoEngine*, const char*, int, const char*) override { end(true); }
    void notifyBufferingStart(ZVVideoEngine*, int) override {}
    void notifyBufferingEnd(ZVVideoEngine*, int) override {}
    void notifyFirstAVSyncFrame(ZVVideoEngine*) override {}
    void notifyPositionUpdate(ZVVideoEngine*, int) override {}
    void notifyPlayerPaused(ZVVideoEngine*) override {}
};

std::atomic<long> gFrames{0};

void countFrame(void*, void*, void* pixelBuffer, int, unsigned int, unsigned int, int, ZVVideoFrameReleaseCallback) {
    gFrames.fetch_add(1, std::memory_order_relaxed);
    zvplatform::corevideo::PixelBufferRelease(static_cast<zvplatform::corevideo::PixelBuffer*>(pixelBuffer));
}

// Frames per second of one unpaced play; 0 on failure.
double unpacedPlay(const std::string& file, long* frames) {
    zvplatform::audiotoolbox::OutputSettings silent;
    silent.sink = zvplatform::audiotoolbox::OutputSinkKind::kNone;
    zvplatform::audiotoolbox::setOutputSettings(silent);
    ZVMediaPlayer::setPlayerMaker(&makeUnpacedPlayer);
    Ending ending;
    gFrames.store(0);
    double seconds = 0;
    {
        ZVVideoEngine engine;
        engine.setListener(&ending);
        // The window needs user data to be taken.
        engine.setVideoWindow(nullptr, 1920, 1080, 5, &gFrames, &countFrame);
        engine.setIntOption(0, 0); // the dummy voice
        engine.setDirectUrl(file.c_str());
        const auto start = Clock::now();
        engine.play();
        std::unique_lock<std::mutex> lock(ending.mutex);
        ending.cond.wait_for(lock, std::chrono::minutes(5), [&] { return ending.done; });
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        lock.unlock();
        engine.close();
    }
    ZVMediaPlayer::setPlayerMaker(nullptr);
    *frames = gFrames.load();
    return ending.done && !ending.failed && seconds > 0 ? *frames / seconds : 0;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    gThreads = static_cast<int>(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
    zvtest::TempDir dir("zv-playback-bench");
    const std::string file = dir.file("bench-1080p.mp4");
    std::fprintf(stderr, "making a 10 s 1080p H.264/AAC file\n");
    if (run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=1920x1080:rate=30:duration=10", "-f", "lavfi", "-i", "sine=frequency=440:duration=10",
             "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", file},
            nullptr) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the file\n");
        return 1;
    }
    setenv("ALSOFT_DRIVERS", "null", 0);
    const bool mpv = ensureMpv();

    // 1. Time to first frame, whole processes.
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        int status = 0;
        ours.push_back(timedRun({ZV_PLAY_BINARY, "--exit-at-first-frame", "--audio-out", dir.file("first.wav"), file},
                                &status));
        if (status != 0) std::fprintf(stderr, "zvplay ended with %d\n", status);
        if (mpv) theirs.push_back(timedRun({"mpv", "--no-config", "--vo=null", "--ao=null", "--frames=1", file}));
    }
    std::printf("time to first frame (process): zvplay %.1f ms", median(ours));
    if (mpv) {
        std::printf(", mpv %.1f ms, ratio %.2f (goal <= 0.8)\n", median(theirs), median(ours) / median(theirs));
    } else {
        std::printf(", mpv unavailable\n");
    }

    // 2. Unpaced decode and present against ffmpeg with the same threads.
    long frames = 0;
    const double fps = unpacedPlay(file, &frames);
    const std::string threads = std::to_string(gThreads);
    const double ffmpegMs =
        timedRun({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", threads, "-i", file, "-f",
                  "null", "-"});
    const double ffmpegFps = 300 / (ffmpegMs / 1000.0); // 10 s at 30 fps
    std::printf("throughput (%d decoder threads): engine %.1f frames/s (%ld frames), ffmpeg %.1f frames/s, "
                "ratio %.2f (goal >= 0.9)\n",
                gThreads, fps, frames, ffmpegFps, ffmpegFps > 0 ? fps / ffmpegFps : 0.0);

    // 3. Peak memory of a whole play.
    long oursKb = 0, theirsKb = 0;
    run({ZV_PLAY_BINARY, "--audio-out", dir.file("play.wav"), file}, &oursKb);
    std::printf("peak memory of a play: zvplay %ld MiB", oursKb / 1024);
    if (mpv) {
        run({"mpv", "--no-config", "--vo=null", "--ao=null", file}, &theirsKb);
        std::printf(", mpv %ld MiB, ratio %.2f\n", theirsKb / 1024,
                    theirsKb > 0 ? static_cast<double>(oursKb) / theirsKb : 0.0);
    } else {
        std::printf("\n");
    }
    return 0;
}
