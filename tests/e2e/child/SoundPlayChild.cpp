// Plays files one after another through the engine's public API and
// libZVVideoEngine.so as a host that sets nothing about sound does: a
// listener, a pixel-buffer window and the on-demand play type, no voice and
// no output chosen. A process of its own, so that the test running it picks
// OpenAL's devices through its environment (ALSOFT_DRIVERS), which OpenAL
// reads once per process. On stdout, one line per play:
//   play <n> <completion|error CODE|timeout> seconds <prepared to end> duration <ms> frames <delivered>
// then "fallback-logs <n>": the log lines that tell of the silent sink.
// ZV_E2E_LOG=1 also prints every log line on stderr.
// Usage: e2e_sound_child FILE...

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/corevideo/PixelBuffer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace ondrix::zvvideoengine;
using Clock = std::chrono::steady_clock;

std::mutex gLogMutex;
int gFallbackLogs = 0;
bool gEcho = false;

void onLog(const char* line, int) {
    if (line == nullptr) return;
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (std::strstr(line, "silent sink") != nullptr) ++gFallbackLogs;
    if (gEcho) std::fprintf(stderr, "%s\n", line);
}

class Host : public IZVVideoEngineListener {
public:
    void notifyPrepared(ZVVideoEngine*) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mPrepared == Clock::time_point()) mPrepared = Clock::now();
    }
    void notifyCompletion(ZVVideoEngine*) override { end("completion"); }
    void notifyError(ZVVideoEngine*, const char*, int code, const char*) override {
        end("error " + std::to_string(code));
    }
    void notifyPlaybackState(ZVVideoEngine*, int) override {}
    void notifyLoadState(ZVVideoEngine*, int) override {}
    void notifyVideoSize(ZVVideoEngine*, int, int) override {}
    void notifyBufferingProgress(ZVVideoEngine*, int) override {}
    void notifyWillPrepare(ZVVideoEngine*) override {}
    void notifyRenderStart(ZVVideoEngine*) override {}
    void notifyReadyToPlay(ZVVideoEngine*) override {}
    void notifySeekStart(ZVVideoEngine*) override {}
    void notifySeekComplete(ZVVideoEngine*, bool) override {}
    void notifyRenderSeekComplete(ZVVideoEngine*, bool) override {}
    void notifyBufferingStart(ZVVideoEngine*, int) override {}
    void notifyBufferingEnd(ZVVideoEngine*, int) override {}
    void notifyFirstAVSyncFrame(ZVVideoEngine*) override {}
    void notifyPositionUpdate(ZVVideoEngine*, int) override {}
    void notifyPlayerPaused(ZVVideoEngine*) override {}

    // The first end ("completion" or "error CODE"), "timeout" without one.
    std::string waitForEnd(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mCond.wait_for(lock, limit, [this] { return !mEnd.empty(); })) return "timeout";
        return mEnd;
    }
    // From prepared to the end, -1 when either is missing.
    double seconds() const {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mPrepared == Clock::time_point() || mEndedAt == Clock::time_point()) return -1;
        return std::chrono::duration<double>(mEndedAt - mPrepared).count();
    }

private:
    void end(const std::string& what) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mEnd.empty()) return;
            mEnd = what;
            mEndedAt = Clock::now();
        }
        mCond.notify_all();
    }
    mutable std::mutex mMutex;
    std::condition_variable mCond;
    Clock::time_point mPrepared;
    Clock::time_point mEndedAt;
    std::string mEnd;
};

struct Frames {
    std::mutex mutex;
    long count = 0;
};

void onFrame(void* userData, void*, void* pixelBuffer, int, unsigned int, unsigned int, int,
             ZVVideoFrameReleaseCallback) {
    auto* frames = static_cast<Frames*>(userData);
    zvplatform::corevideo::PixelBufferRelease(static_cast<zvplatform::corevideo::PixelBuffer*>(pixelBuffer));
    std::lock_guard<std::mutex> lock(frames->mutex);
    ++frames->count;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 64;
    }
    gEcho = std::getenv("ZV_E2E_LOG") != nullptr;
    ZVVideoEngine::setLogCallback(&onLog, 0);
    ZVVideoEngine::setPlayerLogToCallback(true);
    for (int i = 1; i < argc; ++i) {
        Host host;
        Frames frames;
        auto engine = std::make_unique<ZVVideoEngine>();
        engine->setListener(&host);
        engine->setVideoWindow(nullptr, 320, 240, 5, &frames, &onFrame);
        engine->setIntOption(ZVVideoEngineOptionPlayType, ZVVideoEnginePlayTypeOnDemand);
        engine->setDirectUrl(argv[i]);
        engine->play();
        const std::string end = host.waitForEnd(std::chrono::seconds(120));
        const int duration = engine->getDuration();
        engine->stop();
        engine.reset();
        long delivered;
        {
            std::lock_guard<std::mutex> lock(frames.mutex);
            delivered = frames.count;
        }
        std::printf("play %d %s seconds %.3f duration %d frames %ld\n", i, end.c_str(), host.seconds(), duration,
                    delivered);
        std::fflush(stdout);
    }
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::printf("fallback-logs %d\n", gFallbackLogs);
    return 0;
}
