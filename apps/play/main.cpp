// zvplay: plays one file or URL through ZVVideoEngine to its end, as a host
// does: a listener, a pixel-buffer window (kind 5) with a render callback and
// the AudioUnit voice. Uses only the engine's public headers and
// libZVVideoEngine.so.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/play/PngWriter.h"
#include "platform/audiotoolbox/OutputUnit.h"
#include "platform/corevideo/PixelBuffer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace ondrix::zvvideoengine;
namespace cv = zvplatform::corevideo;
namespace at = zvplatform::audiotoolbox;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string url;
    std::string logPath;
    bool verbose = false;
    std::string audioOut;
    std::string framesOut;
    int every = 25;
    bool md5 = false;
    double timeout = 0;
    bool exitAtFirstFrame = false;
    bool mdl = false;
    std::string cacheDir;
    bool unpaced = false;
};

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: zvplay [options] FILE|URL\n"
                 "  --log FILE         write the engine's log lines to FILE\n"
                 "  --verbose          show the log lines on screen too\n"
                 "  --audio-out FILE   write the sound to a WAV file instead of OpenAL's default device\n"
                 "  --frames-out DIR   write every Nth delivered frame as a PNG file into DIR\n"
                 "  --every N          N for --frames-out (default 25)\n"
                 "  --md5              print the MD5 of every delivered frame (packed NV12 planes)\n"
                 "  --timeout SECONDS  end a play that neither completes nor fails by then\n"
                 "  --exit-at-first-frame  exit as soon as the first frame arrives (for timing)\n"
                 "  --mdl              play the http(s) URL through the engine's media data loader and its cache\n"
                 "  --cache-dir DIR    the loader's folder for --mdl (default $XDG_DATA_HOME/zvplay or\n"
                 "                     ~/.local/share/zvplay); the engine keeps its cache in DIR/cache_dir\n"
                 "  --unpaced          decode and deliver as fast as possible, the sound to no device (for measuring)\n");
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--log") {
            if (!value(o.logPath)) return false;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--audio-out") {
            if (!value(o.audioOut)) return false;
        } else if (a == "--frames-out") {
            if (!value(o.framesOut)) return false;
        } else if (a == "--every") {
            if (!value(v) || (o.every = std::atoi(v.c_str())) <= 0) return false;
        } else if (a == "--md5") {
            o.md5 = true;
        } else if (a == "--timeout") {
            if (!value(v) || (o.timeout = std::atof(v.c_str())) <= 0) return false;
        } else if (a == "--exit-at-first-frame") {
            o.exitAtFirstFrame = true;
        } else if (a == "--mdl") {
            o.mdl = true;
        } else if (a == "--cache-dir") {
            if (!value(o.cacheDir) || o.cacheDir.empty()) return false;
        } else if (a == "--unpaced") {
            o.unpaced = true;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            std::exit(0);
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return false;
        } else if (o.url.empty()) {
            o.url = a;
        } else {
            return false;
        }
    }
    return !o.url.empty();
}

// ---- loader folder ----

namespace fs = std::filesystem;

// The default folder of --mdl: the user's data directory and the program's name.
std::string defaultLoaderDir() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/zvplay";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::string();
    return std::string(home) + "/.local/share/zvplay";
}

// Bytes of the regular files below dir (symbolic links not followed).
unsigned long long bytesBelow(const fs::path& dir) {
    unsigned long long total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
    }
    return total;
}

std::string absoluteOf(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::error_code ec;
    const fs::path made = fs::absolute(path, ec);
    return ec ? path : made.string();
}

// ---- MD5 (RFC 1321) ----

class Md5 {
public:
    void update(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            mBlock[mLength++ % 64] = data[i];
            if (mLength % 64 == 0) transform();
        }
    }
    std::string hex() {
        const uint64_t bits = mLength * 8;
        const uint8_t pad = 0x80;
        update(&pad, 1);
        const uint8_t zero = 0;
        while (mLength % 64 != 56) update(&zero, 1);
        uint8_t length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
        update(length, 8);
        char out[33];
        for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", (mState[i / 4] >> (8 * (i % 4))) & 0xff);
        return out;
    }

private:
    void transform() {
        static const uint32_t k[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = static_cast<uint32_t>(mBlock[i * 4]) | static_cast<uint32_t>(mBlock[i * 4 + 1]) << 8 |
                   static_cast<uint32_t>(mBlock[i * 4 + 2]) << 16 | static_cast<uint32_t>(mBlock[i * 4 + 3]) << 24;
        }
        uint32_t a = mState[0], b = mState[1], c = mState[2], d = mState[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            const uint32_t t = d;
            d = c;
            c = b;
            const uint32_t x = a + f + k[i] + w[g];
            b = b + ((x << r[i]) | (x >> (32 - r[i])));
            a = t;
        }
        mState[0] += a;
        mState[1] += b;
        mState[2] += c;
        mState[3] += d;
    }
    uint32_t mState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint8_t mBlock[64] = {};
    uint64_t mLength = 0;
};

// ---- what the engine reports ----

struct Host : IZVVideoEngineListener {
    std::mutex mutex;
    std::condition_variable wake;
    bool completed = false;
    bool failed = false;
    std::string errorText;
    int playbackState = 0;
    bool buffering = false;
    int width = 0;
    int height = 0;

    void notifyPlaybackState(ZVVideoEngine*, int state) override { set([&] { playbackState = state; }); }
    void notifyLoadState(ZVVideoEngine*, int state) override {
        set([&] { buffering = state == ZVVideoEngineLoadStateStalled; });
    }
    void notifyVideoSize(ZVVideoEngine*, int w, int h) override {
        set([&] {
            width = w;
            height = h;
        });
    }
    void notifyBufferingProgress(ZVVideoEngine*, int) override {}
    void notifyWillPrepare(ZVVideoEngine*) override {}
    void notifyPrepared(ZVVideoEngine*) override {}
    void notifyRenderStart(ZVVideoEngine*) override {}
    void notifyReadyToPlay(ZVVideoEngine*) override {}
    void notifySeekStart(ZVVideoEngine*) override {}
    void notifySeekComplete(ZVVideoEngine*, bool) override {}
    void notifyRenderSeekComplete(ZVVideoEngine*, bool) override {}
    void notifyCompletion(ZVVideoEngine*) override { set([&] { completed = true; }); }
    void notifyError(ZVVideoEngine*, const char* domain, int code, const char* description) override {
        set([&] {
            failed = true;
            errorText = std::string(domain ? domain : "") + " " + std::to_string(code) + " " +
                        (description ? description : "");
        });
    }
    void notifyBufferingStart(ZVVideoEngine*, int) override { set([&] { buffering = true; }); }
    void notifyBufferingEnd(ZVVideoEngine*, int) override { set([&] { buffering = false; }); }
    void notifyFirstAVSyncFrame(ZVVideoEngine*) override {}
    void notifyPositionUpdate(ZVVideoEngine*, int) override {}
    void notifyPlayerPaused(ZVVideoEngine*) override {}

    template <typename F>
    void set(F&& change) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change();
        }
        wake.notify_all();
    }
};

// ---- frames ----

struct Frames {
    Options* options = nullptr;
    Clock::time_point playAt;
    std::atomic<long long> firstFrameUs{-1};
    std::atomic<long> count{0};
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<long, cv::PixelBuffer*>> toWrite; // retained
    std::vector<std::string> md5s;
    bool stopping = false;
};

Frames gFrames;

void onFrame(void* userData, void*, void* pixelBuffer, int, unsigned int, unsigned int, int, ZVVideoFrameReleaseCallback) {
    auto* frames = static_cast<Frames*>(userData);
    auto* pb = static_cast<cv::PixelBuffer*>(pixelBuffer);
    const long n = frames->count.fetch_add(1) + 1;
    long long expected = -1;
    frames->firstFrameUs.compare_exchange_strong(
        expected, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - frames->playAt).count());
    if (frames->options->exitAtFirstFrame) {
        cv::PixelBufferRelease(pb);
        frames->wake.notify_all();
        return;
    }
    std::string digest;
    if (frames->options->md5 && cv::PixelBufferGetPlaneCount(pb) == 2) {
        cv::PixelBufferLockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
        const size_t w = cv::PixelBufferGetWidth(pb);
        const size_t h = cv::PixelBufferGetHeight(pb);
        Md5 md5;
        const auto* y = static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 0));
        const auto* uv = static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 1));
        for (size_t row = 0; row < h; ++row) md5.update(y + row * cv::PixelBufferGetBytesPerRowOfPlane(pb, 0), w);
        for (size_t row = 0; row < (h + 1) / 2; ++row) {
            md5.update(uv + row * cv::PixelBufferGetBytesPerRowOfPlane(pb, 1), (w + 1) / 2 * 2);
        }
        cv::PixelBufferUnlockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
        digest = md5.hex();
    }
    const bool keep = !frames->options->framesOut.empty() && (n - 1) % frames->options->every == 0;
    {
        std::lock_guard<std::mutex> lock(frames->mutex);
        if (!digest.empty()) frames->md5s.push_back(digest);
        if (keep) {
            frames->toWrite.emplace_back(n, pb);
            pb = nullptr;
        }
    }
    if (pb != nullptr) cv::PixelBufferRelease(pb);
    if (keep) frames->wake.notify_all();
}

// Writes the retained frames as PNG files, off the outlet's thread.
void pngWorker(Frames* frames) {
    for (;;) {
        std::pair<long, cv::PixelBuffer*> item;
        {
            std::unique_lock<std::mutex> lock(frames->mutex);
            frames->wake.wait(lock, [&] { return frames->stopping || !frames->toWrite.empty(); });
            if (frames->toWrite.empty()) return;
            item = frames->toWrite.front();
            frames->toWrite.pop_front();
        }
        cv::PixelBuffer* pb = item.second;
        if (cv::PixelBufferGetPlaneCount(pb) == 2) {
            cv::PixelBufferLockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
            const int w = static_cast<int>(cv::PixelBufferGetWidth(pb));
            const int h = static_cast<int>(cv::PixelBufferGetHeight(pb));
            const auto rgb = zvplay::nv12ToRgb(static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 0)),
                                               cv::PixelBufferGetBytesPerRowOfPlane(pb, 0),
                                               static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 1)),
                                               cv::PixelBufferGetBytesPerRowOfPlane(pb, 1), w, h);
            cv::PixelBufferUnlockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
            char name[32];
            std::snprintf(name, sizeof(name), "/frame-%06ld.png", item.first);
            if (!zvplay::writePng(frames->options->framesOut + name, w, h, rgb)) {
                std::fprintf(stderr, "zvplay: cannot write %s%s\n", frames->options->framesOut.c_str(), name);
            }
        }
        cv::PixelBufferRelease(pb);
    }
}

// ---- logs ----

std::mutex gLogMutex;
FILE* gLogFile = nullptr;
bool gVerbose = false;

void onLog(const char* line, int) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (gLogFile != nullptr) std::fprintf(gLogFile, "%s\n", line);
    if (gVerbose) std::fprintf(stderr, "%s\n", line);
}

std::atomic<bool> gInterrupted{false};

void onSignal(int) { gInterrupted.store(true); }

std::string clockText(int ms) {
    if (ms < 0) ms = 0;
    char text[32];
    std::snprintf(text, sizeof(text), "%d:%02d.%d", ms / 60000, ms / 1000 % 60, ms / 100 % 10);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        usage(stderr);
        return 64;
    }
    gVerbose = options.verbose;
    if (!options.logPath.empty()) {
        gLogFile = std::fopen(options.logPath.c_str(), "w");
        if (gLogFile == nullptr) {
            std::fprintf(stderr, "zvplay: cannot write the log file %s\n", options.logPath.c_str());
            return 64;
        }
    }
    // The engine keeps its loader cache in the relative folder "cache_dir" and
    // offers no setting for it: run in the loader folder, so that the cache
    // lands there. Paths the user gave are made absolute first.
    fs::path loaderCache;
    unsigned long long cachedBefore = 0;
    std::string fileKey;
    if (options.mdl) {
        if (options.url.rfind("http://", 0) != 0 && options.url.rfind("https://", 0) != 0) {
            std::fprintf(stderr, "zvplay: --mdl plays http:// and https:// URLs only\n");
            return 64;
        }
        std::string dir = options.cacheDir.empty() ? defaultLoaderDir() : absoluteOf(options.cacheDir);
        std::error_code ec;
        if (!dir.empty()) fs::create_directories(dir, ec);
        if (dir.empty() || !fs::is_directory(dir, ec)) {
            std::fprintf(stderr, "zvplay: cannot make the loader folder %s\n", dir.c_str());
            return 64;
        }
        if (options.cacheDir.empty()) ::chmod(dir.c_str(), 0700);
        options.audioOut = absoluteOf(options.audioOut);
        options.framesOut = absoluteOf(options.framesOut);
        if (::chdir(dir.c_str()) != 0) {
            std::fprintf(stderr, "zvplay: cannot enter the loader folder %s\n", dir.c_str());
            return 64;
        }
        loaderCache = fs::path(dir) / "cache_dir";
        cachedBefore = bytesBelow(loaderCache);
        Md5 md5;
        md5.update(reinterpret_cast<const uint8_t*>(options.url.data()), options.url.size());
        fileKey = md5.hex();
    }

    // Logs are silent by default: the callback decides where lines go.
    ZVVideoEngine::setLogCallback(&onLog, 0);

    at::OutputSettings sound;
    if (options.unpaced) {
        sound.sink = at::OutputSinkKind::kNone;
    } else if (!options.audioOut.empty()) {
        sound.sink = at::OutputSinkKind::kWavFile;
        sound.wavPath = options.audioOut;
    } else if (!at::openALDefaultDeviceAvailable()) {
        std::fprintf(stderr, "zvplay: OpenAL found no output device; the sound goes to the silent sink\n");
        sound.sink = at::OutputSinkKind::kNone;
    }
    at::setOutputSettings(sound);

    struct sigaction action = {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Host host;
    gFrames.options = &options;
    std::thread writer;
    if (!options.framesOut.empty()) writer = std::thread(&pngWorker, &gFrames);

    auto engine = std::make_unique<ZVVideoEngine>();
    engine->setListener(&host);
    engine->setVideoWindow(nullptr, 640, 360, 5, &gFrames, &onFrame);
    engine->setIntOption(0, 2); // the AudioUnit voice
    if (options.unpaced) engine->setIntOption(ZVVideoEngineIntOptionUnpaced, 1);
    if (options.mdl) {
        engine->setEnableMdl(true);
        engine->mdlSetDirectURL(options.url.c_str(), fileKey.c_str(), "");
    } else {
        engine->setDirectUrl(options.url.c_str());
    }
    gFrames.playAt = Clock::now();
    engine->play();

    enum class End { kCompleted, kError, kTimeout, kInterrupted, kFirstFrame } end;
    const bool tty = isatty(STDERR_FILENO) != 0;
    auto lastStatus = Clock::now() - std::chrono::seconds(1);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(host.mutex);
            host.wake.wait_for(lock, std::chrono::milliseconds(options.exitAtFirstFrame ? 2 : 100));
            if (host.failed) {
                end = End::kError;
                break;
            }
            if (host.completed) {
                end = End::kCompleted;
                break;
            }
        }
        if (options.exitAtFirstFrame && gFrames.firstFrameUs.load() >= 0) {
            end = End::kFirstFrame;
            break;
        }
        if (gInterrupted.load()) {
            end = End::kInterrupted;
            break;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - gFrames.playAt).count();
        if (options.timeout > 0 && elapsed >= options.timeout) {
            end = End::kTimeout;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(gFrames.mutex);
            for (const auto& md5 : gFrames.md5s) std::printf("%s\n", md5.c_str());
            gFrames.md5s.clear();
        }
        if (!options.exitAtFirstFrame && Clock::now() - lastStatus >= std::chrono::milliseconds(500)) {
            lastStatus = Clock::now();
            int state;
            bool buffering;
            {
                std::lock_guard<std::mutex> lock(host.mutex);
                state = host.playbackState;
                buffering = host.buffering;
            }
            std::fprintf(stderr, "%s%-8s %s / %s%s%s", tty ? "\r" : "", playbackStateToString(state),
                         clockText(engine->getCurrentPosition()).c_str(), clockText(engine->getDuration()).c_str(),
                         buffering ? "  buffering" : "            ", tty ? "" : "\n");
            std::fflush(stderr);
        }
    }
    if (end == End::kFirstFrame) {
        std::printf("first frame after %.1f ms\n", gFrames.firstFrameUs.load() / 1000.0);
        std::fflush(stdout);
        std::_Exit(0);
    }
    if (tty) std::fprintf(stderr, "\n");

    const double elapsed = std::chrono::duration<double>(Clock::now() - gFrames.playAt).count();
    engine->stop();
    engine->close();
    engine.reset();
    {
        std::lock_guard<std::mutex> lock(gFrames.mutex);
        for (const auto& md5 : gFrames.md5s) std::printf("%s\n", md5.c_str());
        gFrames.md5s.clear();
        gFrames.stopping = true;
    }
    gFrames.wake.notify_all();
    if (writer.joinable()) writer.join();

    const long frames = gFrames.count.load();
    const long long first = gFrames.firstFrameUs.load();
    std::fprintf(stderr, "time to first frame: %s\n",
                 first >= 0 ? (std::to_string(first / 1000) + " ms").c_str() : "none");
    std::fprintf(stderr, "frames delivered: %ld (%.1f per second)\n", frames, elapsed > 0 ? frames / elapsed : 0.0);
    int status = 0;
    switch (end) {
    case End::kCompleted:
        std::fprintf(stderr, "ended: completed\n");
        break;
    case End::kError:
        std::fprintf(stderr, "ended: error %s\n", host.errorText.c_str());
        status = 1;
        break;
    case End::kTimeout:
        std::fprintf(stderr, "ended: timed out after %.1f s\n", options.timeout);
        status = 2;
        break;
    case End::kInterrupted:
        std::fprintf(stderr, "ended: interrupted\n");
        status = 130;
        break;
    case End::kFirstFrame:
        break;
    }
    if (options.mdl) {
        // The public API reports no byte counts of the loader: what the host
        // sees is its cache folder growing by what came from the network.
        const unsigned long long cachedAfter = bytesBelow(loaderCache);
        std::fprintf(stderr, "loader cache: %s\n", loaderCache.c_str());
        std::fprintf(stderr, "bytes from network: not reported by the engine; the cache grew by %llu bytes\n",
                     cachedAfter > cachedBefore ? cachedAfter - cachedBefore : 0ULL);
        std::fprintf(stderr, "bytes from cache: not reported by the engine; the cache held %llu bytes before the play\n",
                     cachedBefore);
    }
    if (gLogFile != nullptr) std::fclose(gLogFile);
    return status;
}
