// zvplay: plays one file or URL through ZVVideoEngine to its end, as a host
// does: a listener, a pixel-buffer window (kind 5) with a render callback and
// the AudioUnit voice. Uses the engine's public headers and
// libZVVideoEngine.so for the play (and two headers of the source tree: the
// event logger's upload manager for the play event, the loader's reader
// functions for a probe through the loader), and libavformat for what the
// public API does not answer (the codecs a source holds, why it cannot be
// opened).
//
// Output: stdout carries only what the options ask for (--md5 lines); the
// status, the stream information and the summary go to stderr; log lines go
// to --log, and to the screen only with --verbose.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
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

#include "apps/play/Console.h"
#include "apps/play/Diagnosis.h"
#include "apps/play/Md5.h"
#include "apps/play/MediaProbe.h"
#include "apps/play/PlayStats.h"
#include "apps/play/PngWriter.h"
#include "logger/ZVVideoEventUploadManager.h"
#include "apps/play/QashSource.h"
#include "apps/play/SoundStart.h"
#include "platform/audiotoolbox/OutputSettings.h"
#include "platform/corevideo/PixelBuffer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace ondrix::zvvideoengine;
namespace cv = zvplatform::corevideo;
namespace at = zvplatform::audiotoolbox;
using zvplay::Md5;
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
    double stallTimeout = 20;
    bool exitAtFirstFrame = false;
    bool mdl = false;
    std::string cacheDir;
    bool live = false;
    bool qash = false; // the input is a qash manifest (also when it ends in ".qash")
    bool unpaced = false;
};

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: zvplay [options] FILE|URL\n"
                 "  --log FILE         write the log lines (engine, player, libraries) to FILE\n"
                 "  --verbose          show the engine's log lines on screen too\n"
                 "  --audio-out FILE   write the sound to a WAV file instead of OpenAL's default device\n"
                 "  --frames-out DIR   write every Nth delivered frame as a PNG file into DIR (made when missing)\n"
                 "  --every N          N for --frames-out (default 25)\n"
                 "  --md5              print the MD5 of every delivered frame (packed NV12 planes) on stdout\n"
                 "  --timeout SECONDS  end a play that neither completes nor fails by then\n"
                 "  --stall-timeout SECONDS\n"
                 "                     end a play that shows no progress (no frame, no position change) for\n"
                 "                     that long, at its start or later (default 20; 0: never)\n"
                 "  --exit-at-first-frame  exit as soon as the first frame arrives (for timing)\n"
                 "  --live             play the URL as a live stream (default: on demand, where a bad packet\n"
                 "                     is skipped rather than ending the play)\n"
                 "  --mdl              play the http(s) URL through the engine's media data loader and its cache\n"
                 "  --cache-dir DIR    the loader's folder for --mdl (default $XDG_DATA_HOME/zvplay or\n"
                 "                     ~/.local/share/zvplay); the engine keeps its cache in DIR/cache_dir\n"
                 "  --qash             FILE|URL is a qash manifest (implied by a name ending in .qash): an\n"
                 "                     adaptive play on demand; with --mdl its renditions go through the loader\n"
                 "  --unpaced          decode and deliver as fast as possible, the sound to no device (for measuring)\n"
                 "exit status: 0 completed, 1 failed, 2 --timeout, 3 no progress, 64 bad usage or set-up,\n"
                 "             130 interrupted (SIGINT, Ctrl-C), 143 terminated (SIGTERM)\n");
}

// A number of seconds: the whole text a finite decimal number.
bool secondsOf(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool wholeNumberOf(const std::string& text, int* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || v > 1000000000L) return false;
    *out = static_cast<int>(v);
    return true;
}

// Empty when the arguments make a play; else what is wrong with them.
std::string parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string v;
        // The option's value: false (and the reason) when it has none.
        std::string why;
        auto value = [&](std::string& out, const char* what) {
            if (i + 1 >= argc) {
                why = a + " needs " + what;
                return false;
            }
            out = argv[++i];
            return true;
        };
        auto nonEmpty = [&](std::string& out, const char* what) {
            if (!value(out, what)) return false;
            if (out.empty()) {
                why = a + " needs " + what + ", not an empty text";
                return false;
            }
            return true;
        };
        auto quoted = [](const std::string& text) { return "'" + text + "'"; };
        if (a == "--log") {
            if (!nonEmpty(o.logPath, "a file name")) return why;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--audio-out") {
            if (!nonEmpty(o.audioOut, "a file name")) return why;
        } else if (a == "--frames-out") {
            if (!nonEmpty(o.framesOut, "a folder")) return why;
        } else if (a == "--every") {
            if (!value(v, "a whole number above 0")) return why;
            if (!wholeNumberOf(v, &o.every) || o.every <= 0) {
                return "--every takes a whole number above 0, not " + quoted(v);
            }
        } else if (a == "--md5") {
            o.md5 = true;
        } else if (a == "--timeout") {
            if (!value(v, "a number of seconds above 0")) return why;
            if (!secondsOf(v, &o.timeout) || o.timeout <= 0) {
                return "--timeout takes a number of seconds above 0, not " + quoted(v);
            }
        } else if (a == "--stall-timeout") {
            if (!value(v, "a number of seconds (0: never)")) return why;
            if (!secondsOf(v, &o.stallTimeout) || o.stallTimeout < 0) {
                return "--stall-timeout takes a number of seconds, 0 or more, not " + quoted(v);
            }
        } else if (a == "--exit-at-first-frame") {
            o.exitAtFirstFrame = true;
        } else if (a == "--live") {
            o.live = true;
        } else if (a == "--mdl") {
            o.mdl = true;
        } else if (a == "--cache-dir") {
            if (!nonEmpty(o.cacheDir, "a folder")) return why;
        } else if (a == "--qash") {
            o.qash = true;
        } else if (a == "--unpaced") {
            o.unpaced = true;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            std::exit(0);
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return "unknown option " + quoted(a);
        } else if (a.empty()) {
            return "an empty FILE|URL";
        } else if (o.url.empty()) {
            o.url = a;
        } else {
            return "one FILE|URL only: " + quoted(zvplay::urlForScreen(a)) + " follows " +
                   quoted(zvplay::urlForScreen(o.url));
        }
    }
    if (o.url.empty()) return "no FILE|URL to play";
    return std::string();
}

zvplay::Console gConsole;

// ---- folders ----

namespace fs = std::filesystem;

// The default folder of --mdl: the user's data directory and the program's name.
std::string defaultLoaderDir() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/zvplay";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::string();
    return std::string(home) + "/.local/share/zvplay";
}

// Makes the folder and any missing parent, each new one 0700 (folders that
// exist are left as they are). Empty on success, else why not.
std::string makeFolders(const std::string& dir) {
    std::string path;
    size_t at = 0;
    while (at <= dir.size()) {
        const size_t slash = dir.find('/', at);
        const size_t end = slash == std::string::npos ? dir.size() : slash;
        path = dir.substr(0, end);
        at = end + 1;
        if (path.empty()) continue;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return path + ": " + std::strerror(errno);
    }
    struct stat st = {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir + ": not a folder";
    return std::string();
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

// Why a file cannot be written at `path` (the WAV sink opens it only once the
// sound starts); empty when it can. A file made for the check is removed.
std::string writableFileProblem(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        made = fd >= 0;
    }
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return "no such folder";
        if (error == EISDIR) return "it is a folder";
        if (error == ENOTDIR) return "a part of the path is not a folder";
        return std::strerror(error);
    }
    ::close(fd);
    if (made) ::unlink(path.c_str());
    return std::string();
}

std::string absoluteOf(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::error_code ec;
    const fs::path made = fs::absolute(path, ec);
    return ec ? path : made.lexically_normal().string();
}

// The player takes sources of 6 characters or more; a shorter absolute path
// goes as a file URL.
std::string engineSourceOf(const std::string& absolutePath) {
    return absolutePath.size() >= 6 ? absolutePath : "file://" + absolutePath;
}

// Why the loader will not take the URL (it then plays around it); empty
// when it takes it.
std::string loaderRefusal(const std::string& url) {
    if (url.find("127.0.0.1") != std::string::npos) {
        return "the loader does not take URLs that hold 127.0.0.1; use localhost";
    }
    const size_t length = url.size();
    if (url.find(".mpd?") != std::string::npos || (length >= 4 && url.compare(length - 4, 4, ".mpd") == 0)) {
        return "the loader does not take DASH manifests (.mpd)";
    }
    return std::string();
}

// ---- what the engine reports ----

struct Host : IZVVideoEngineListener {
    std::mutex mutex;
    std::condition_variable wake;
    bool completed = false;
    bool failed = false;
    std::string errorDomain;
    int errorCode = 0;
    std::string errorDescription;
    int playbackState = 0;
    bool buffering = false;
    int bufferingProgress = -1;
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
    void notifyBufferingProgress(ZVVideoEngine*, int progress) override {
        set([&] { bufferingProgress = progress; });
    }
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
            errorDomain = domain != nullptr ? domain : "";
            errorCode = code;
            errorDescription = description != nullptr ? description : "";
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

// The engine's record of a finished play (its event logger's play event):
// the video outlet's own count of dropped frames. The play event is the
// engine's only report of it.
class PlayEvents : public IZVVideoEventUploader {
public:
    void addEvent(const std::string& name, const Json::Value& event) override {
        if (name != "videoplayerpc_oneplay") return;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mArrived = true;
            if (event.isMember("drop_count") && event["drop_count"].isInt()) mDropped = event["drop_count"].asInt();
            if (event.isMember("av_outsync_count") && event["av_outsync_count"].isInt()) {
                mOutSync = event["av_outsync_count"].asInt();
            }
        }
        mChanged.notify_all();
    }
    // Waits up to `ms` for the event; false when it did not come.
    bool wait(int ms) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return mArrived; });
    }
    int dropped() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDropped;
    }
    int outSync() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOutSync;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mArrived = false;
    int mDropped = -1;
    int mOutSync = -1;
};

// Lives to the end of the process: events may still come after the engine is gone.
PlayEvents gPlayEvents;

// ---- frames ----

struct Frames {
    Options* options = nullptr;
    Clock::time_point playAt;
    zvplay::FrameTimes times;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<long, cv::PixelBuffer*>> toWrite; // retained
    std::vector<std::string> md5s;
    std::atomic<long> videoRange{0}; // frames labelled "420v"
    std::atomic<long> fullRange{0};  // frames labelled "420f"
    std::atomic<long> otherFormat{0};
    bool stopping = false;
    std::atomic<long> unwritten{0};
};

Frames gFrames;

// The sound the output unit pulls, against the frames handed over.
zvplay::PulledSound gPulled;
// A sample at least this loud (1 = full scale) starts the sound.
constexpr float kLoud = 1.0f / 64;

// The index of the first sample of the period at least kLoud on any channel, -1 none.
long firstLoudOf(const at::AudioStreamBasicDescription& format, const at::AudioBufferList& data, at::UInt32 frames) {
    const bool isFloat = (format.mFormatFlags & at::kAudioFormatFlagIsFloat) != 0;
    const bool isSigned = (format.mFormatFlags & at::kAudioFormatFlagIsSignedInteger) != 0;
    const bool planar = (format.mFormatFlags & at::kAudioFormatFlagIsNonInterleaved) != 0;
    const at::UInt32 bytes = format.mBitsPerChannel / 8;
    const at::UInt32 channels = format.mChannelsPerFrame;
    for (at::UInt32 i = 0; i < frames; ++i) {
        for (at::UInt32 c = 0; c < channels; ++c) {
            const at::UInt32 buffer = planar ? c : 0;
            if (buffer >= data.mNumberBuffers || data.mBuffers[buffer].mData == nullptr) continue;
            const auto* p = static_cast<const uint8_t*>(data.mBuffers[buffer].mData) +
                            static_cast<size_t>(planar ? i : i * channels + c) * bytes;
            float v = 0;
            if (isFloat && bytes == 4) {
                std::memcpy(&v, p, sizeof(v));
            } else if (bytes == 1) {
                v = isSigned ? static_cast<int8_t>(*p) / 128.0f : (static_cast<int>(*p) - 128) / 128.0f;
            } else if (bytes == 2) {
                int16_t x;
                std::memcpy(&x, p, sizeof(x));
                v = x / 32768.0f;
            } else if (bytes == 4) {
                int32_t x;
                std::memcpy(&x, p, sizeof(x));
                v = static_cast<float>(x / 2147483648.0);
            }
            if (std::fabs(v) >= kLoud) return static_cast<long>(i);
        }
    }
    return -1;
}

// The A/V offset measured apart from the engine's clock: when the output
// unit pulls a frame's sound against when the frame is handed over. Where the
// sound starts in the file comes from FFmpeg's decode, so only for a local
// file (media: its probe; null otherwise).
void printOffsetApartFromClock(FILE* err, const zvplay::MediaInfo* media, const std::string& file, int dropped) {
    const zvplay::StreamInfo* video = nullptr;
    const zvplay::StreamInfo* audio = nullptr;
    if (media != nullptr && media->opened) {
        video = media->first(zvplay::StreamInfo::Kind::kVideo);
        audio = media->first(zvplay::StreamInfo::Kind::kAudio);
    }
    if (video == nullptr || audio == nullptr || video->fps <= 0) return;
    const char* title = "A/V offset apart from the engine's clock";
    if (dropped < 0) {
        std::fprintf(err, "%s: not measured (the engine did not report its dropped frames)\n", title);
        return;
    }
    if (dropped > 0) {
        std::fprintf(err, "%s: not measured (frames were dropped, and frames come without their times)\n", title);
        return;
    }
    if (!gPulled.soundStarted()) {
        std::fprintf(err, "%s: not measured (the output unit pulled only silence)\n", title);
        return;
    }
    constexpr double kSearchSeconds = 60;
    const zvplay::SoundStart start = zvplay::firstSoundOf(file, kLoud, kSearchSeconds, nullptr);
    if (!start.found) {
        std::fprintf(err, "%s: not measured (FFmpeg's decode finds no sound in the file's first minute)\n", title);
        return;
    }
    if (gPulled.frames() == 0) {
        std::fprintf(err, "%s: not measured (no frame came after the sound started)\n", title);
        return;
    }
    std::fprintf(err,
                 "%s: %+.0f ms on average (when the output unit pulls a frame's sound minus when the frame is "
                 "handed over; positive: the sound comes late)\n",
                 title, gPulled.meanMs(video->fps, video->startMs, start.ms));
}

void onPulled(const at::AudioStreamBasicDescription& format, const at::AudioBufferList& data, at::UInt32 frames) {
    const Clock::time_point now = Clock::now();
    const long loudAt = gPulled.soundStarted() ? -1 : firstLoudOf(format, data, frames);
    gPulled.period(now, static_cast<long>(frames), static_cast<int>(format.mSampleRate), loudAt);
}

void onFrame(void* userData, void*, void* pixelBuffer, int, unsigned int, unsigned int, int, ZVVideoFrameReleaseCallback) {
    auto* frames = static_cast<Frames*>(userData);
    auto* pb = static_cast<cv::PixelBuffer*>(pixelBuffer);
    const Clock::time_point now = Clock::now();
    const long n = frames->times.add(now);
    gPulled.frame(now, n);
    const cv::PixelFormat label = cv::PixelBufferGetPixelFormatType(pb);
    if (label == cv::kPixelFormat420v) {
        frames->videoRange.fetch_add(1);
    } else if (label == cv::kPixelFormat420f) {
        frames->fullRange.fetch_add(1);
    } else {
        frames->otherFormat.fetch_add(1);
    }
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
                                               cv::PixelBufferGetBytesPerRowOfPlane(pb, 1), w, h,
                                               cv::PixelBufferGetPixelFormatType(pb) == cv::kPixelFormat420f);
            cv::PixelBufferUnlockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
            char name[32];
            std::snprintf(name, sizeof(name), "/frame-%06ld.png", item.first);
            if (!zvplay::writePng(frames->options->framesOut + name, w, h, rgb)) {
                if (frames->unwritten.fetch_add(1) == 0) {
                    std::fprintf(gConsole.err(), "zvplay: cannot write %s%s: %s\n",
                                 frames->options->framesOut.c_str(), name, std::strerror(errno));
                }
            }
        }
        cv::PixelBufferRelease(pb);
    }
}

void printMd5s() {
    std::lock_guard<std::mutex> lock(gFrames.mutex);
    for (const auto& md5 : gFrames.md5s) std::fprintf(gConsole.out(), "%s\n", md5.c_str());
    gFrames.md5s.clear();
    std::fflush(gConsole.out());
}

// ---- logs ----

std::mutex gLogMutex;
bool gVerbose = false;
bool gLogClosed = false; // set at the end: a late line of an engine thread is dropped
zvplay::CauseLog gCauses;
std::string gLoaderCache;        // the loader's cache folder of an --mdl play
bool gCacheFailureSaid = false;  // under gLogMutex

// Why the loader cannot write to its cache folder, as far as the folder shows.
std::string cacheFailureReason(const std::string& dir) {
    struct stat st = {};
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return dir + " is not a folder";
    std::string probe = dir + "/.zvplay-write-check-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return dir + ": " + std::strerror(errno);
    const ssize_t n = ::write(fd, "x", 1);
    const int error = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    if (n != 1) return dir + ": " + std::strerror(error);
    return "a write to its cache file failed";
}

void onLog(const char* line, int) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (gLogClosed || line == nullptr) return;
    gCauses.note(line);
    if (!gCacheFailureSaid && std::strstr(line, "mdl cache not written") != nullptr) {
        gCacheFailureSaid = true;
        const std::string why =
            gLoaderCache.empty() ? "its cache file cannot be written" : cacheFailureReason(gLoaderCache);
        std::fprintf(gConsole.err(),
                     "zvplay: the loader's cache is not being written (%s); the play goes on from the network\n",
                     why.c_str());
    }
    if (gConsole.log() != nullptr) std::fprintf(gConsole.log(), "%s\n", line);
    if (gVerbose) std::fprintf(gConsole.err(), "%s\n", line);
}

void closeLog() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogClosed = true;
}

// The signal that ends the play (SIGINT or SIGTERM), 0 while none came.
std::atomic<int> gInterrupted{0};

void onSignal(int signal) {
    int none = 0;
    gInterrupted.compare_exchange_strong(none, signal);
}

// ---- stream information ----

// The probe of the source, on a thread of its own for URLs (a local file is
// read at once, before the play starts).
class Probe {
public:
    void runNow(const std::string& source, int timeoutMs, const std::string& loaderAddress = std::string()) {
        mInfo = zvplay::probeMedia(source, timeoutMs, &mCancel, loaderAddress);
        mDone.store(true);
    }
    // With a loader address, the probe reads through the engine's loader,
    // which must keep running until finish() has returned.
    void start(const std::string& source, int timeoutMs, const std::string& loaderAddress = std::string()) {
        mThread = std::thread([this, source, timeoutMs, loaderAddress] { runNow(source, timeoutMs, loaderAddress); });
    }
    bool done() const { return mDone.load(); }
    // Waits for the probe (bounded by its own timeout) and answers it.
    const zvplay::MediaInfo& finish() {
        if (mThread.joinable()) mThread.join();
        return mInfo;
    }
    void cancel() { mCancel.store(true); }
    bool started() const { return mDone.load() || mThread.joinable(); }

private:
    std::atomic<bool> mCancel{false};
    std::atomic<bool> mDone{false};
    std::thread mThread;
    zvplay::MediaInfo mInfo;
};

// The A/V offset is measured for a source with pictures and sound.
void measureOffsetOf(const zvplay::MediaInfo& info, zvplay::AvOffset& offset) {
    const zvplay::StreamInfo* video = info.first(zvplay::StreamInfo::Kind::kVideo);
    if (video != nullptr && info.first(zvplay::StreamInfo::Kind::kAudio) != nullptr) {
        offset.setVideo(video->fps, video->startMs);
    }
}

void printMedia(const zvplay::MediaInfo& info) {
    for (const std::string& line : zvplay::describeMedia(info)) std::fprintf(gConsole.err(), "%s\n", line.c_str());
}

// Every cause known of a failure: what the engine's log lines name, codecs
// the engine does not decode, and, when the log names nothing, why the probe
// could not open the source.
std::vector<std::string> causesOf(Probe& probe) {
    std::vector<std::string> causes = gCauses.causes();
    if (!probe.started()) return causes;
    const zvplay::MediaInfo& info = probe.finish();
    // The engine's demuxer may take a file by its name's extension: content
    // that no format recognises is not a damaged file of that format.
    if (info.unrecognised) {
        causes.erase(std::remove(causes.begin(), causes.end(), std::string(zvplay::kMoovMissingText)), causes.end());
    }
    // The probe names the check a certificate fails where the log does not.
    if (!info.certificateFault.empty()) {
        causes.erase(std::remove(causes.begin(), causes.end(), std::string(zvplay::kCertificateUnverified)),
                     causes.end());
    }
    if (info.opened || causes.empty()) {
        for (std::string& cause : zvplay::probeCauses(info)) causes.push_back(std::move(cause));
    }
    return causes;
}

// Shown as soon as the probe finds it: the engine may take seconds (its
// retried opens) to report the same failure.
void printProbeWarning(const zvplay::MediaInfo& info) {
    const std::vector<std::string> causes = info.opened ? std::vector<std::string>() : zvplay::probeCauses(info);
    if (causes.empty()) return;
    std::fprintf(gConsole.err(), "zvplay: the source does not open: %s; waiting for the engine's own verdict\n",
                 causes.front().c_str());
}

void printCauses(const std::vector<std::string>& causes) {
    for (const std::string& cause : causes) std::fprintf(gConsole.err(), "cause: %s\n", cause.c_str());
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    const std::string wrong = parse(argc, argv, options);
    if (!wrong.empty()) {
        std::fprintf(stderr, "zvplay: %s\nzvplay: --help lists the options\n", wrong.c_str());
        return 64;
    }
    // A qash manifest is read before anything starts.
    std::string qashManifest;
    options.qash = options.qash || zvplay::looksLikeQash(options.url);
    if (options.qash) {
        std::string error;
        if (!zvplay::fetchQashManifest(options.url, &qashManifest, &error)) {
            std::fprintf(stderr, "zvplay: %s\n", error.c_str());
            return 1;
        }
    }
    gVerbose = options.verbose;
    std::string problem;
    if (!gConsole.open(absoluteOf(options.logPath), options.verbose, &problem)) {
        std::fprintf(stderr, "zvplay: %s\n", problem.c_str());
        return 64;
    }
    FILE* const err = gConsole.err();

    // A local file is checked before the engine is asked, and given to it by
    // its absolute path.
    const bool url = zvplay::isUrl(options.url);
    std::string source = options.url;
    if (!url) {
        source = absoluteOf(options.url);
        problem = zvplay::localFileProblem(source);
        // A missing file still goes to the engine (the probe says why at
        // once): the engine's own error ends the play.
        if (!problem.empty() && problem != zvplay::kNoSuchFileText) {
            std::fprintf(err, "zvplay: cannot play %s: %s\n", options.url.c_str(), problem.c_str());
            return 1;
        }
    } else if (source.rfind("file://", 0) == 0) {
        problem = zvplay::localFileProblem(source.substr(std::strlen("file://")));
        if (!problem.empty()) {
            std::fprintf(err, "zvplay: cannot play %s: %s\n", zvplay::urlForScreen(options.url).c_str(),
                         problem.c_str());
            return 1;
        }
    }
    options.audioOut = absoluteOf(options.audioOut);
    options.framesOut = absoluteOf(options.framesOut);
    if (!options.audioOut.empty() && !options.unpaced) {
        problem = writableFileProblem(options.audioOut);
        if (!problem.empty()) {
            std::fprintf(err, "zvplay: cannot write the sound to %s: %s\n", options.audioOut.c_str(), problem.c_str());
            return 64;
        }
    }
    if (!options.framesOut.empty()) {
        problem = makeFolders(options.framesOut);
        if (!problem.empty()) {
            std::fprintf(err, "zvplay: cannot make the frames folder %s\n", problem.c_str());
            return 64;
        }
    }

    // The loader's cache goes to DIR/cache_dir (setLoaderCacheDir, before
    // the loader starts).
    fs::path loaderCache;
    unsigned long long cachedBefore = 0;
    std::string fileKey;
    if (options.mdl) {
        if (!options.qash && options.url.rfind("http://", 0) != 0 && options.url.rfind("https://", 0) != 0) {
            std::fprintf(err, "zvplay: --mdl plays http:// and https:// URLs only\n");
            return 64;
        }
        const std::string refusal = loaderRefusal(options.url);
        if (!refusal.empty()) {
            std::fprintf(err, "zvplay: %s: this play goes around the loader and its cache\n", refusal.c_str());
        }
        const std::string dir = options.cacheDir.empty() ? defaultLoaderDir() : absoluteOf(options.cacheDir);
        problem = dir.empty() ? "no home folder" : makeFolders(dir);
        if (!problem.empty()) {
            std::fprintf(err, "zvplay: cannot make the loader folder %s\n", problem.c_str());
            return 64;
        }
        loaderCache = fs::path(dir) / "cache_dir";
        ZVVideoEngine::setLoaderCacheDir(loaderCache.string().c_str());
        cachedBefore = bytesBelow(loaderCache);
        {
            std::lock_guard<std::mutex> lock(gLogMutex);
            gLoaderCache = loaderCache.string();
        }
        Md5 md5;
        md5.update(reinterpret_cast<const uint8_t*>(options.url.data()), options.url.size());
        fileKey = md5.hex();
    }

    // Logs are silent by default: the callback decides where lines go. The
    // player's own lines come the same way.
    ZVVideoEngine::setLogCallback(&onLog, 0);
    ZVVideoEngine::setPlayerLogToCallback(true);

    at::OutputSettings sound;
    if (options.unpaced) {
        sound.sink = at::OutputSinkKind::kNone;
    } else if (!options.audioOut.empty()) {
        sound.sink = at::OutputSinkKind::kWavFile;
        sound.wavPath = options.audioOut;
    } else if (!at::openALDefaultDeviceAvailable()) {
        // The engine falls back to the silent sink by itself.
        std::fprintf(err, "zvplay: OpenAL found no output device; the sound goes to the silent sink\n");
    }
    sound.observer = &onPulled;
    at::setOutputSettings(sound);

    struct sigaction action = {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A peer that resets a connection makes a write fail, not end the program.
    signal(SIGPIPE, SIG_IGN);

    // What the source holds: a local file at once, a URL beside the play.
    constexpr int kProbeTimeoutMs = 6000;
    Probe probe;
    bool mediaShown = false;
    if (!options.exitAtFirstFrame) {
        // Credentials and query values (a signed URL's token) stay off the
        // screen, as in the engine's log lines, unless --verbose.
        std::fprintf(err, "source: %s\n",
                     options.verbose ? options.url.c_str() : zvplay::urlForScreen(options.url).c_str());
        if (options.qash) {
            // A manifest: the renditions it names are what plays, not the text.
        } else if (!url) {
            probe.runNow(source, kProbeTimeoutMs);
            printMedia(probe.finish());
            printProbeWarning(probe.finish());
            mediaShown = true;
        } else if (!options.mdl) {
            probe.start(source, kProbeTimeoutMs);
        }
    }

    Host host;
    gFrames.options = &options;
    std::thread writer;
    if (!options.framesOut.empty()) writer = std::thread(&pngWorker, &gFrames);

    auto engine = std::make_unique<ZVVideoEngine>();
    engine->setListener(&host);
    engine->setVideoWindow(nullptr, 640, 360, 5, &gFrames, &onFrame);
    engine->setIntOption(0, 2); // the AudioUnit voice
    // Files and recorded streams play on demand; the engine's default is live.
    engine->setIntOption(ZVVideoEngineOptionPlayType,
                         options.live ? ZVVideoEnginePlayTypeLive : ZVVideoEnginePlayTypeOnDemand);
    if (!options.exitAtFirstFrame) {
        // The play event carries the outlet's count of dropped frames: it
        // comes to this program, not to the engine's analytics.
        engine->setEnableEventLogger(true);
        ZVVideoEventUploadManager::getInstance()->setUploadByEngine(false);
        ZVVideoEventUploadManager::getInstance()->setUploader(&gPlayEvents);
    }
    if (options.unpaced) engine->setIntOption(ZVVideoEngineOptionUnpaced, 1);
    zvplay::QashPlay qash; // the engine is reset before it goes
    if (options.qash) {
        zvplay::startQashPlay(*engine, qashManifest, options.mdl, &qash);
    } else if (options.mdl) {
        engine->setEnableMdl(true);
        engine->mdlSetDirectURL(options.url.c_str(), fileKey.c_str(), "");
    } else {
        engine->setDirectUrl(url ? source.c_str() : engineSourceOf(source).c_str());
    }
    gFrames.playAt = Clock::now();
    engine->play();
    // Through the loader, the probe reads what the play reads: a replay from
    // the loader's cache asks the server nothing. The loader runs once the
    // engine has started the play.
    bool probeThroughLoader = false;
    if (options.mdl && !options.qash && !options.exitAtFirstFrame) {
        const std::string address = engine->mdlProxyUrl(options.url.c_str(), fileKey.c_str(), "");
        probeThroughLoader = address.rfind("mdl://", 0) == 0;
        probe.start(source, kProbeTimeoutMs, probeThroughLoader ? address : std::string());
    }

    enum class End { kCompleted, kError, kTimeout, kStalled, kInterrupted, kFirstFrame } end;
    const bool tty = gConsole.errIsTerminal();
    zvplay::AvOffset avOffset;
    if (mediaShown) measureOffsetOf(probe.finish(), avOffset);
    auto lastStatus = Clock::now() - std::chrono::seconds(1);
    auto lastProgress = Clock::now();
    long framesSeen = 0;
    int lastPosition = -1;
    int furthest = 0; // the furthest position the play reached
    int progressSeen = -1;
    bool advancing = false;
    bool started = false; // the play has shown a picture or moved its position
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
        if (options.exitAtFirstFrame && gFrames.times.count() > 0) {
            end = End::kFirstFrame;
            break;
        }
        if (gInterrupted.load() != 0) {
            end = End::kInterrupted;
            break;
        }
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - gFrames.playAt).count();
        if (options.timeout > 0 && elapsed >= options.timeout) {
            end = End::kTimeout;
            break;
        }
        if (!mediaShown && probe.done()) {
            mediaShown = true;
            if (tty) std::fprintf(err, "\r%50s\r", "");
            printMedia(probe.finish());
            printProbeWarning(probe.finish());
            measureOffsetOf(probe.finish(), avOffset);
        }
        printMd5s();

        // Progress: a new frame, a moving position or buffering that advances.
        const int position = engine->getCurrentPosition();
        const long frames = gFrames.times.count();
        int buffered;
        int state;
        bool buffering;
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            buffered = host.bufferingProgress;
            state = host.playbackState;
            buffering = host.buffering;
        }
        advancing = lastPosition >= 0 && position != lastPosition;
        if (position > furthest) furthest = position;
        if (frames != framesSeen || advancing || buffered != progressSeen) lastProgress = now;
        framesSeen = frames;
        lastPosition = position;
        progressSeen = buffered;
        if (frames > 0) avOffset.sample(position, frames, gFrames.times.sinceLastMs(now));
        if (options.stallTimeout > 0 && std::chrono::duration<double>(now - lastProgress).count() >= options.stallTimeout) {
            end = End::kStalled;
            break;
        }

        if (!options.exitAtFirstFrame && now - lastStatus >= std::chrono::milliseconds(500)) {
            lastStatus = now;
            // The engine says Playing from the first picture on: a play
            // without pictures plays when its position moves. Until the play
            // has started (the engine says Stopped also once it has prepared
            // the source and before the first picture), it is opening it.
            const bool playing = state == ZVVideoEnginePlaybackStatePlaying || advancing;
            started = started || playing || frames > 0;
            const char* shown = playing ? "Playing"
                                : !started && state == ZVVideoEnginePlaybackStateStopped ? "Opening"
                                                                                          : playbackStateToString(state);
            std::fprintf(err, "%s%-8s %s / %s%s%s", tty ? "\r" : "", shown, zvplay::clockText(position).c_str(),
                         zvplay::clockText(engine->getDuration()).c_str(), buffering ? "  buffering" : "            ",
                         tty ? "" : "\n");
            std::fflush(err);
        }
    }
    if (end == End::kFirstFrame) {
        std::fprintf(gConsole.out(), "first frame after %.1f ms\n",
                     std::chrono::duration<double, std::milli>(gFrames.times.first() - gFrames.playAt).count());
        std::fflush(gConsole.out());
        std::_Exit(0);
    }
    if (tty) std::fprintf(err, "\n");

    const int engineDuration = engine->getDuration();
    // A failure waits for the probe (bounded by its own timeout): it may
    // name the cause. A probe through the loader ends before the engine,
    // whose end closes the loader.
    if (end != End::kError && end != End::kStalled) probe.cancel();
    if (probeThroughLoader) probe.finish();
    engine->stop();
    engine->close();
    engine.reset();
    printMd5s();
    {
        std::lock_guard<std::mutex> lock(gFrames.mutex);
        gFrames.stopping = true;
    }
    gFrames.wake.notify_all();
    if (writer.joinable()) writer.join();

    const long frames = gFrames.times.count();
    if (frames > 0) {
        std::fprintf(err, "time to first frame: %.0f ms\n",
                     std::chrono::duration<double, std::milli>(gFrames.times.first() - gFrames.playAt).count());
        std::fprintf(err, "frames delivered: %ld (%.1f per second from the first frame)\n", frames,
                     gFrames.times.ratePerSecond());
        std::fprintf(err, "frame labels: %ld 420v (video range), %ld 420f (full range)", gFrames.videoRange.load(),
                     gFrames.fullRange.load());
        if (gFrames.otherFormat.load() > 0) std::fprintf(err, ", %ld other", gFrames.otherFormat.load());
        std::fprintf(err, "\n");
    } else {
        std::fprintf(err, "time to first frame: none\nframes delivered: 0\n");
    }
    if (!options.exitAtFirstFrame && frames > 0) {
        const int dropped = gPlayEvents.wait(2000) ? gPlayEvents.dropped() : -1;
        if (dropped >= 0) {
            std::fprintf(err, "frames dropped: %d (the video outlet's count)\n", dropped);
        } else {
            std::fprintf(err, "frames dropped: not reported by the engine\n");
        }
        if (avOffset.samples() > 0 && dropped == 0) {
            std::fprintf(err, "A/V offset: %+.0f ms on average (the engine's position minus the time of the frame "
                              "on screen; the two are read at different points: the position is the sound the "
                              "output unit pulls next, and the engine hands a frame over as soon as the position "
                              "reaches the time of the frame before it)\n",
                         avOffset.meanMs());
        } else if (avOffset.samples() > 0) {
            std::fprintf(err, "A/V offset: not measured (frames were dropped, and frames come without their times)\n");
        }
        printOffsetApartFromClock(err, url || options.qash ? nullptr : &probe.finish(), source, dropped);
        if (gPlayEvents.outSync() > 0) {
            std::fprintf(err, "A/V out of step (over 200 ms): %d times\n", gPlayEvents.outSync());
        }
    }
    int status = 0;
    switch (end) {
    case End::kCompleted: {
        std::fprintf(err, "ended: completed\n");
        // The container announced more than the play reached.
        const zvplay::MediaInfo* info = probe.started() ? &probe.finish() : nullptr;
        const int64_t announced = info != nullptr && info->opened && info->durationMs > 0 ? info->durationMs
                                                                                          : engineDuration;
        // What was delivered: the end of the last frame, where the stream's
        // rate tells it. The position is read every tenth of a second and
        // lags behind frames that come faster than real time (--unpaced).
        const zvplay::StreamInfo* video =
            info != nullptr && info->opened ? info->first(zvplay::StreamInfo::Kind::kVideo) : nullptr;
        const int64_t reached = std::max<int64_t>(
            furthest, video != nullptr ? zvplay::deliveredUntilMs(frames, video->fps, video->startMs) : 0);
        if (zvplay::endedShort(reached, announced)) {
            std::fprintf(err, "the input ended at %s of %s: cut short?\n", zvplay::clockText(reached).c_str(),
                         zvplay::clockText(announced).c_str());
        }
        break;
    }
    case End::kError: {
        const std::string words = zvplay::engineErrorText(host.errorCode);
        std::fprintf(err, "ended: error %s %d: %s\n", host.errorDomain.c_str(), host.errorCode,
                     words.empty() ? "an error the engine does not describe" : words.c_str());
        // The engine's own words for the cause come first; what zvplay
        // gathered apart from it (log lines, its own probe) follows.
        std::vector<std::string> causes;
        if (!host.errorDescription.empty()) causes.push_back(host.errorDescription);
        for (std::string& cause : causesOf(probe)) {
            if (cause != host.errorDescription) causes.push_back(std::move(cause));
        }
        // The loader never answers a 401 with a URL's credentials.
        const bool unauthorized =
            host.errorCode == -30401 ||
            std::any_of(causes.begin(), causes.end(), [](const std::string& c) { return c.find("HTTP 401") != std::string::npos; });
        if (options.mdl && unauthorized && zvplay::hasCredentials(options.url)) {
            causes.push_back("the loader does not send the URL's user name and password (it never answers a 401 with "
                             "them): play without --mdl");
        }
        printCauses(causes);
        status = 1;
        break;
    }
    case End::kTimeout:
        std::fprintf(err, "ended: timed out after %.1f s (--timeout)\n", options.timeout);
        status = 2;
        break;
    case End::kStalled:
        std::fprintf(err, "ended: no progress for %.0f s: the engine %s\n", options.stallTimeout,
                     frames > 0 ? "stopped delivering and moving the position" : "neither started nor failed the play");
        printCauses(causesOf(probe));
        status = 3;
        break;
    case End::kInterrupted:
        // 128 + the signal, as a shell and a service manager read it.
        if (gInterrupted.load() == SIGTERM) {
            std::fprintf(err, "ended: terminated (SIGTERM)\n");
        } else {
            std::fprintf(err, "ended: interrupted\n");
        }
        status = 128 + gInterrupted.load();
        break;
    case End::kFirstFrame:
        break;
    }
    if (gFrames.unwritten.load() > 0) {
        std::fprintf(err, "zvplay: %ld frames could not be written to %s\n", gFrames.unwritten.load(),
                     options.framesOut.c_str());
        if (status == 0) status = 1;
    }
    if (options.mdl) {
        // The public API reports no byte counts of the loader: what the host
        // sees is its cache folder growing by what came from the network.
        const unsigned long long cachedAfter = bytesBelow(loaderCache);
        std::fprintf(err, "loader cache: %s\n", loaderCache.c_str());
        std::fprintf(err, "bytes from network: not reported by the engine; the cache grew by %llu bytes\n",
                     cachedAfter > cachedBefore ? cachedAfter - cachedBefore : 0ULL);
        std::fprintf(err, "bytes from cache: not reported by the engine; the cache held %llu bytes before the play\n",
                     cachedBefore);
    }
    probe.finish();
    closeLog();
    std::fflush(err);
    return status;
}
