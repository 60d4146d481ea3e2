// A host that preloads through the engine's public API and
// libZVVideoEngine.so in a process of its own, with nothing set up before:
// the loader as the engine makes it by itself, its cache below the current
// folder. Runs in DIR (made by the test), then:
//   startDataLoader() (not with --no-start), requestDataPreload(KEY, URL, SIZE),
//   waits for a line on stdin ("play" or anything else to end),
//   plays the loader address of URL under KEY to its end.
// On stdout: "cache-folder <yes|no>" whether the loader's cache folder is
// there after startDataLoader, "log <line>" for every log line that names a
// preload, "frame
// <md5>" for every delivered frame (its packed NV12 planes), then
// "end <completion|error CODE|timeout>".
// Usage: e2e_preload_child DIR URL KEY SIZE [--no-start]

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "platform/corevideo/PixelBuffer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace ondrix::zvvideoengine;
namespace cv = zvplatform::corevideo;

std::mutex gOutMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(gOutMutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void onLog(const char* line, int) {
    if (line == nullptr) return;
    if (std::getenv("ZV_E2E_LOG") != nullptr) std::fprintf(stderr, "%s\n", line);
    if (std::strstr(line, "preload") == nullptr) return;
    std::string text(line);
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    say("log " + text);
}

class Host : public IZVVideoEngineListener {
public:
    void notifyCompletion(ZVVideoEngine*) override { end("completion"); }
    void notifyError(ZVVideoEngine*, const char*, int code, const char*) override {
        end("error " + std::to_string(code));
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
    void notifyBufferingStart(ZVVideoEngine*, int) override {}
    void notifyBufferingEnd(ZVVideoEngine*, int) override {}
    void notifyFirstAVSyncFrame(ZVVideoEngine*) override {}
    void notifyPositionUpdate(ZVVideoEngine*, int) override {}
    void notifyPlayerPaused(ZVVideoEngine*) override {}

    std::string waitForEnd(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mCond.wait_for(lock, limit, [this] { return !mEnd.empty(); })) return "timeout";
        return mEnd;
    }

private:
    void end(const std::string& what) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mEnd.empty()) return;
            mEnd = what;
        }
        mCond.notify_all();
    }
    std::mutex mMutex;
    std::condition_variable mCond;
    std::string mEnd;
};

std::string hex(const uint8_t* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

void onFrame(void*, void*, void* pixelBuffer, int, unsigned int, unsigned int, int, ZVVideoFrameReleaseCallback) {
    auto* pb = static_cast<cv::PixelBuffer*>(pixelBuffer);
    std::string digest = "other";
    if (pb != nullptr && cv::PixelBufferGetPlaneCount(pb) == 2) {
        cv::PixelBufferLockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
        const size_t w = cv::PixelBufferGetWidth(pb);
        const size_t h = cv::PixelBufferGetHeight(pb);
        AVMD5* md5 = av_md5_alloc();
        av_md5_init(md5);
        const auto* y = static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 0));
        const size_t yStride = cv::PixelBufferGetBytesPerRowOfPlane(pb, 0);
        for (size_t row = 0; row < h; ++row) av_md5_update(md5, y + row * yStride, static_cast<int>(w));
        const auto* uv = static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 1));
        const size_t uvStride = cv::PixelBufferGetBytesPerRowOfPlane(pb, 1);
        for (size_t row = 0; row < (h + 1) / 2; ++row) {
            av_md5_update(md5, uv + row * uvStride, static_cast<int>((w + 1) / 2 * 2));
        }
        uint8_t out[16];
        av_md5_final(md5, out);
        av_free(md5);
        cv::PixelBufferUnlockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
        digest = hex(out, sizeof(out));
    }
    cv::PixelBufferRelease(pb);
    say("frame " + digest);
}

} // namespace

int main(int argc, char** argv) {
    const bool start = argc == 5;
    if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "--no-start") == 0)) {
        std::fprintf(stderr, "usage: %s DIR URL KEY SIZE [--no-start]\n", argv[0]);
        return 64;
    }
    if (chdir(argv[1]) != 0) {
        std::perror("chdir");
        return 64;
    }
    const char* url = argv[2];
    const char* key = argv[3];
    const uint32_t size = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    ZVVideoEngine::setLogCallback(&onLog, 0);

    if (start) {
        ZVVideoEngine::startDataLoader();
        // The loader's default folder: one private folder below the user's data folder.
        bool made = false;
        const char* data = std::getenv("XDG_DATA_HOME");
        std::error_code ec;
        if (data != nullptr) {
            for (const auto& entry : std::filesystem::directory_iterator(std::string(data) + "/zvvideoengine", ec)) {
                made = made || (entry.is_directory() && access(entry.path().c_str(), W_OK) == 0);
            }
        }
        say(std::string("cache-folder ") + (made ? "yes" : "no"));
    }
    const char* urls[] = {url};
    ZVVideoEngine::requestDataPreload(ZVVideoEnginePreloadUrlItem(key, urls, 1, nullptr, size, 0, 0, nullptr));

    std::string command;
    if (!std::getline(std::cin, command) || command != "play") return 0;

    Host host;
    int window = 0;
    auto engine = std::make_unique<ZVVideoEngine>();
    engine->setListener(&host);
    engine->setVideoWindow(nullptr, 320, 240, 5, &window, &onFrame);
    engine->setIntOption(ZVVideoEngineOptionPlayType, ZVVideoEnginePlayTypeOnDemand);
    engine->setEnableMdl(true);
    engine->mdlSetDirectURL(url, key, "");
    engine->play();
    const std::string end = host.waitForEnd(std::chrono::seconds(120));
    engine->stop();
    engine->close();
    engine.reset();
    say("end " + end);
    return 0;
}
