/*
 * Plays media through the engine and compares what comes out with FFmpeg's own decode. Listener
 * records the engine's notifications as lines of text, FrameSink an MD5 of each picture, and
 * AudioCapture the samples sent to the audio output; each guards its records with its own mutex
 * and hands out copies. The capture is installed before an engine is made and removed after the
 * engine is gone. The FFmpeg helpers run the command-line tools and parse their output, and the
 * audio comparisons return an empty string for a match, otherwise the reason.
 */
#include "PlaybackHarness.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "core/utils/AVLogger.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVOsWrapper.h"
#include "platform/audiotoolbox/OutputUnit.h"
#include "player/DADuvuda.h"
#include "zvvideoengine/ZVMediaPlayer.h"
#include "platform/corevideo/PixelBuffer.h"

namespace zve2e {

namespace cv = zvplatform::corevideo;
namespace at = zvplatform::audiotoolbox;

// ---- listener ----

void Listener::add(std::string text) {
    {
        // The inner scope frees the mutex before the notify, so a woken waiter can take it at
        // once.
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(std::move(text));
    }
    mCond.notify_all();
}

// The wording of these lines is what tests search for, such as "size 320x240". Changing a word
// here makes lookups in the tests miss.
void Listener::notifyPlaybackState(ZVVideoEngine*, int state) { add("playback " + std::to_string(state)); }
void Listener::notifyLoadState(ZVVideoEngine*, int state) { add("load " + std::to_string(state)); }
void Listener::notifyVideoSize(ZVVideoEngine*, int width, int height) {
    add("size " + std::to_string(width) + "x" + std::to_string(height));
}
void Listener::notifySeekComplete(ZVVideoEngine*, bool success) {
    add(std::string("seekComplete ") + (success ? "1" : "0"));
}
void Listener::notifyError(ZVVideoEngine*, const char* domain, int code, const char* description) {
    // Domain and description may be null, from which a std::string must not be built, so they
    // become empty text. The leading "error " is what waitForEnd() looks for.
    add(std::string("error ") + (domain ? domain : "") + " " + std::to_string(code) + " " +
        (description ? description : ""));
}

std::vector<std::string> Listener::calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

// Compares whole lines, unlike indexOf() and waitFor(), which match a beginning: count("load 1")
// passes over "load 10", while indexOf("load 1") would accept it.
size_t Listener::count(const std::string& text) const {
    size_t n = 0;
    for (const auto& c : calls()) n += c == text ? 1 : 0;
    return n;
}

int Listener::indexOf(const std::string& prefix) const {
    const auto all = calls();
    for (size_t i = 0; i < all.size(); ++i) {
        // Searching backwards from position 0 can match only there, so this asks whether the line
        // starts with the prefix.
        if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
}

// The condition is tested before the first wait, so a call already recorded returns true at once.
// To wait for a new one, clear() has to come first. After the timeout the result is whatever the
// condition gives then.
bool Listener::waitFor(const std::string& prefix, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, timeout, [&] {
        for (const auto& c : mCalls) {
            if (c.rfind(prefix, 0) == 0) return true;
        }
        return false;
    });
}

// An error ends the wait with true just as a completion does; the caller has to find out which it
// was, as expectGoodOrder() does.
bool Listener::waitForEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, timeout, [&] {
        for (const auto& c : mCalls) {
            if (c == "completion" || c.rfind("error ", 0) == 0) return true;
        }
        return false;
    });
}

void Listener::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.clear();
}

// ---- frames ----

namespace {

std::string hex(const uint8_t* digest) {
    char text[33];
    // Each step writes two digits and a zero byte that the next step overwrites; the last one
    // lands in text[32]. The digits are lower case, like those FFmpeg prints, because the digests
    // are compared as strings.
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

} // namespace

// The sink passes itself as the user data, so it has to stay alive as long as the engine can
// deliver frames.
void FrameSink::attach(ZVVideoEngine& engine, int width, int height) {
    engine.setVideoWindow(nullptr, width, height, 5, this, &FrameSink::callback);
}

void FrameSink::callback(void* userData, void*, void* pixelBuffer, int, unsigned int, unsigned int, int,
                         ondrix::zvvideoengine::ZVVideoFrameReleaseCallback) {
    auto* self = static_cast<FrameSink*>(userData);
    auto* pb = static_cast<cv::PixelBuffer*>(pixelBuffer);
    std::string digest;
    // Stays true for a null buffer or one without two planes. Such a frame is recorded with an
    // empty digest, so it still counts as a frame.
    bool other = true;
    if (pb != nullptr && cv::PixelBufferGetPlaneCount(pb) == 2) {
        other = false;
        cv::PixelBufferLockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
        const size_t w = cv::PixelBufferGetWidth(pb);
        const size_t h = cv::PixelBufferGetHeight(pb);
        AVMD5* md5 = av_md5_alloc();
        av_md5_init(md5);
        const auto* y = static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 0));
        const size_t yStride = cv::PixelBufferGetBytesPerRowOfPlane(pb, 0);
        // Hashes the visible bytes row by row, luma first and then Cb/Cr, leaving out the padding.
        // That is the byte order of FFmpeg's packed nv12 frame, so equal pictures give equal
        // digests.
        for (size_t row = 0; row < h; ++row) av_md5_update(md5, y + row * yStride, static_cast<int>(w));
        const auto* uv = static_cast<const uint8_t*>(cv::PixelBufferGetBaseAddressOfPlane(pb, 1));
        const size_t uvStride = cv::PixelBufferGetBytesPerRowOfPlane(pb, 1);
        // Rounds odd sizes up: 5 luma rows have 3 chroma rows, and a width of 5 has 3 Cb/Cr pairs,
        // 6 bytes.
        for (size_t row = 0; row < (h + 1) / 2; ++row) {
            av_md5_update(md5, uv + row * uvStride, static_cast<int>((w + 1) / 2 * 2));
        }
        uint8_t out[16];
        av_md5_final(md5, out);
        av_free(md5);
        cv::PixelBufferUnlockBaseAddress(pb, cv::kPixelBufferLockReadOnly);
        digest = hex(out);
    }
    cv::PixelBufferRelease(pb);
    std::function<int()> probe;
    {
        // The probe is copied under the lock but run outside it. A probe that called one of the
        // sink's getters would otherwise wait for a mutex its own thread holds.
        std::lock_guard<std::mutex> lock(self->mMutex);
        probe = self->mProbe;
    }
    const int probed = probe ? probe() : 0;
    {
        std::lock_guard<std::mutex> lock(self->mMutex);
        // Digest and probe value are added together, with 0 when no probe is set, so index i means
        // the same frame in md5s() and probes().
        self->mMd5s.push_back(digest);
        self->mProbes.push_back(probed);
        // Once set, the flag stays until clear(), so one odd frame in a long play is not lost.
        self->mOtherFormat = self->mOtherFormat || other;
    }
    self->mCond.notify_all();
}

std::vector<std::string> FrameSink::md5s() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMd5s;
}

// An empty function turns probing off.
void FrameSink::setProbe(std::function<int()> probe) {
    std::lock_guard<std::mutex> lock(mMutex);
    mProbe = std::move(probe);
}

// Forgets the records but keeps the probe, so it goes on with the next frames.
void FrameSink::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mMd5s.clear();
    mProbes.clear();
    mOtherFormat = false;
}

std::vector<int> FrameSink::probes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mProbes;
}

size_t FrameSink::frames() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMd5s.size();
}

bool FrameSink::sawOtherFormat() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOtherFormat;
}

// Counts frames since the last clear(), not new ones from the moment of the call.
bool FrameSink::waitForFrames(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, timeout, [&] { return mMd5s.size() >= n; });
}

// ---- audio ----

void AudioCapture::install(bool paced) {
    at::OutputSettings settings;
    settings.sink = at::OutputSinkKind::kCapture;
    settings.paced = paced;
    // The callback holds this object's address, so the capture must outlive its installation;
    // uninstall() replaces the settings that hold it.
    settings.capture = [this](void*, const at::AudioStreamBasicDescription& format, const at::AudioBufferList& data,
                              at::UInt32 frames) {
        const bool isFloat = (format.mFormatFlags & at::kAudioFormatFlagIsFloat) != 0;
        const int channels = static_cast<int>(format.mChannelsPerFrame);
        std::lock_guard<std::mutex> lock(mMutex);
        // Channels, rate and sample type are overwritten with each period, so the getters tell
        // those of the latest one.
        mChannels = channels;
        mRate = static_cast<int>(format.mSampleRate);
        mFloat = isFloat;
        // Counted before the check for data, so a period without samples counts too.
        ++mPeriods;
        if (data.mNumberBuffers < 1 || data.mBuffers[0].mData == nullptr) return;
        // Only the first buffer is read, as interleaved samples: 1024 stereo frames are 2048
        // values.
        const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(channels);
        if (isFloat) {
            const auto* s = static_cast<const float*>(data.mBuffers[0].mData);
            mSamples.insert(mSamples.end(), s, s + count);
        } else {
            const auto* s = static_cast<const int16_t*>(data.mBuffers[0].mData);
            // Brings 16-bit samples to the scale of FFmpeg's float output: 16384 becomes 0.5 and
            // -32768 becomes -1.0.
            for (size_t i = 0; i < count; ++i) mSamples.push_back(static_cast<float>(s[i]) / 32768.0f);
        }
    };
    at::setOutputSettings(settings);
}

void AudioCapture::uninstall() {
    at::OutputSettings settings;
    settings.sink = at::OutputSinkKind::kNone;
    at::setOutputSettings(settings);
}

std::vector<float> AudioCapture::samples() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSamples;
}

int AudioCapture::channels() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mChannels;
}

int AudioCapture::sampleRate() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRate;
}

size_t AudioCapture::periods() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPeriods;
}

bool AudioCapture::sawFloat() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFloat;
}

// ---- FFmpeg's side ----

namespace {

// Returns the command's standard output byte for byte, or nothing when the pipe cannot be opened.
// The exit status is not passed on, so a failed command shows only as missing output.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Makes one shell word of any text. A quote inside closes the word, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The lines of a command's output, without their line ends.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line end is kept too. Empty lines stay in the result, which is why
        // the callers skip them.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

std::vector<ReferenceFrame> ffmpegFrames(const std::string& file) {
    const std::string text = run("ffmpeg -nostdin -hide_banner -loglevel error -i " + quoted(file) +
                                 " -map 0:v:0 -f framemd5 -pix_fmt nv12 -");
    std::vector<ReferenceFrame> out;
    // Times count as milliseconds unless the header names another time base.
    long long num = 1, den = 1000;
    for (const std::string& line : linesOf(text)) {
        if (line.rfind("#tb 0:", 0) == 0) {
            std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &num, &den);
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, md5
        long long stream = 0, dts = 0, pts = 0;
        std::sscanf(line.c_str(), "%lld, %lld, %lld", &stream, &dts, &pts);
        // The digest is the last field, so it is cut after the last comma and its padding removed,
        // whatever stands between it and the pts.
        std::string md5 = line.substr(line.rfind(',') + 1);
        md5.erase(0, md5.find_first_not_of(' '));
        // Turns the pts into whole milliseconds, multiplying first so that little is lost: pts 3
        // at 1/25 gives 3 * 1000 / 25 = 120, and pts 1 at 1/30 gives 33.
        out.push_back({den != 0 ? pts * num * 1000 / den : 0, md5});
    }
    return out;
}

VideoPackets ffprobeVideoPackets(const std::string& file) {
    const std::string text =
        run("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 " + quoted(file));
    VideoPackets out;
    for (const std::string& line : linesOf(text)) {
        if (line.empty()) continue;
        ++out.packets;
        // ffprobe prints N/A for a packet without a pts; it counts in both figures.
        if (line.rfind("N/A", 0) == 0) ++out.withoutPts;
    }
    return out;
}

std::vector<std::string> ffmpegFrameMd5s(const std::string& file) {
    std::vector<std::string> out;
    for (const ReferenceFrame& frame : ffmpegFrames(file)) out.push_back(frame.md5);
    return out;
}

// Returns interleaved samples at the file's own rate and channel count unless the filter changes
// them.
std::vector<float> ffmpegAudio(const std::string& file, const std::string& filter) {
    const std::string text = run("ffmpeg -nostdin -hide_banner -loglevel error -i " + quoted(file) + " -map 0:a:0 " +
                                 (filter.empty() ? std::string() : "-af " + quoted(filter) + " ") + "-f f32le -");
    std::vector<float> out(text.size() / sizeof(float));
    // Copies the bytes instead of casting the pointer, as the string's storage need not be aligned
    // for floats. The raw little-endian output fits a little-endian host directly.
    if (!out.empty()) std::memcpy(out.data(), text.data(), out.size() * sizeof(float));
    return out;
}

// Tells whether part can be had from whole by leaving items out: {A, C} fits {A, B, C}, {C, A}
// does not. An empty part always fits, so callers need a check of the count as well.
bool inOrder(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    size_t at = 0;
    for (const auto& item : part) {
        while (at < whole.size() && whole[at] != item) ++at;
        if (at == whole.size()) return false;
        // Steps past the match so that one entry cannot serve twice: {A, A} does not fit {A, B}.
        ++at;
    }
    return true;
}

namespace {

// A frame is silent only if every channel is within the threshold; with 0, only exact zeros are.
bool silentFrame(const float* frame, int channels, float threshold) {
    for (int c = 0; c < channels; ++c) {
        if (std::fabs(frame[c]) > threshold) return false;
    }
    return true;
}

// Drops runs of at least minRun exactly silent frames (what a unit plays
// when its voice has nothing).
std::vector<float> dropGaps(const std::vector<float>& samples, int channels, size_t minRun) {
    std::vector<float> out;
    // Divides by the channel count, so it must be positive; both comparisons check that before
    // they get here.
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    size_t i = 0;
    while (i < frames) {
        size_t j = i;
        while (j < frames && silentFrame(&samples[j * channels], channels, 0.0f)) ++j;
        // With no silence at i, one frame is taken as signal. A silent run shorter than minRun
        // falls through and is copied whole, so with 16 a run of 10 frames stays and one of 20
        // disappears.
        if (j == i) j = i + 1;
        else if (j - i >= minRun) {
            i = j;
            continue;
        }
        out.insert(out.end(), samples.begin() + static_cast<long>(i * channels),
                   samples.begin() + static_cast<long>(j * channels));
        i = j;
    }
    return out;
}

} // namespace

std::vector<float> trimSilence(const std::vector<float>& samples, int channels, float threshold) {
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    size_t first = 0;
    while (first < frames && silentFrame(&samples[first * channels], channels, threshold)) ++first;
    // Stops at first, so samples that are silent throughout give an empty result.
    size_t last = frames;
    while (last > first && silentFrame(&samples[(last - 1) * channels], channels, threshold)) --last;
    return std::vector<float>(samples.begin() + static_cast<long>(first * channels),
                              samples.begin() + static_cast<long>(last * channels));
}

std::string compareAudio(const std::vector<float>& captured, const std::vector<float>& reference, int channels,
                         float tolerance) {
    if (channels <= 0) return "no channels";
    // Both sides lose their gaps in the same way, so a pause the output inserted does not shift
    // the samples after it against the reference.
    const std::vector<float> a = dropGaps(trimSilence(captured, channels), channels, 16);
    const std::vector<float> b = dropGaps(trimSilence(reference, channels), channels, 16);
    const size_t fa = a.size() / channels;
    const size_t fb = b.size() / channels;
    // The last block may be cut to the period or padded by the codec's tail.
    const size_t slack = 2048;
    // Adds the slack instead of subtracting the lengths, which are unsigned and would wrap.
    // Lengths of 10000 and 12048 frames pass, 10000 and 12049 do not.
    if (fa + slack < fb || fb + slack < fa) {
        return "length " + std::to_string(fa) + " frames against " + std::to_string(fb);
    }
    const size_t n = std::min(fa, fb) * static_cast<size_t>(channels);
    size_t bad = 0;
    size_t firstBad = 0;
    for (size_t i = 0; i < n; ++i) {
        if (std::fabs(a[i] - b[i]) > tolerance) {
            // Counts every difference but keeps the place of the first one, for the message.
            if (bad++ == 0) firstBad = i;
        }
    }
    // A few edge samples around a gap may differ; the signal as a whole must not.
    if (bad > n / 1000) {
        // The limit is a whole-number division: 96000 samples may have 96 that differ, fewer than
        // 1000 may have none.
        return std::to_string(bad) + " of " + std::to_string(n) + " samples differ, first at frame " +
               std::to_string(firstBad / channels) + ": " + std::to_string(a[firstBad]) + " against " +
               std::to_string(b[firstBad]);
    }
    return std::string();
}

std::string compareAudioSpliced(const std::vector<float>& captured, const std::vector<float>& first,
                                const std::vector<float>& second, int channels, float tolerance, size_t window,
                                long* splice) {
    *splice = -1;
    // The captured samples should follow the first reference up to a switch and the second after
    // it. The switch is found as the first frame that differs from the first reference, and its
    // place is returned through splice, which stays -1 if there is none.
    if (channels <= 0) return "no channels";
    const size_t c = static_cast<size_t>(channels);
    // Only the captured side loses its gaps; the references keep theirs, so that a frame number
    // plus lead is a position in them.
    const std::vector<float> a = dropGaps(trimSilence(captured, channels), channels, 16);
    // Both references start at the same time; the captured samples start
    // where `first` does after its leading silence.
    const size_t lead = (first.size() - trimSilence(first, channels).size()) / c;
    const size_t frames = a.size() / c;
    auto differs = [&](const std::vector<float>& ref, size_t frame) {
        for (size_t k = 0; k < c; ++k) {
            const size_t i = (frame + lead) * c + k;
            // A position past the end of the reference counts as different, which also ends the
            // search for the switch when the first stream runs out.
            if (i >= ref.size() || std::fabs(a[frame * c + k] - ref[i]) > tolerance) return true;
        }
        return false;
    };
    size_t at = 0;
    while (at < frames && !differs(first, at)) ++at;
    const size_t slack = 2048;
    if (at == frames) {
        // Without a switch, the play must still have come within the slack of the first stream's
        // end.
        if (frames + lead + slack < first.size() / c) return "the play never left the first stream and ended early";
        return std::string();
    }
    *splice = static_cast<long>(at + lead);
    size_t bad = 0, compared = 0, firstBad = 0;
    // Leaves the window frames from the switch on unjudged, then compares with the second
    // reference up to its end. Frames beyond that are left to the length check.
    for (size_t f = at + window; f < frames && (f + lead) * c < second.size(); ++f, ++compared) {
        if (differs(second, f) && bad++ == 0) firstBad = f;
    }
    const size_t total = second.size() / c;
    if (frames + lead + slack < total || total + slack < frames + lead) {
        return "length " + std::to_string(frames + lead) + " frames against " + std::to_string(total);
    }
    // Counts whole frames, not samples: a frame with two wrong channels is one difference.
    if (bad > compared / 1000) {
        return std::to_string(bad) + " of " + std::to_string(compared) + " frames after the switch at frame " +
               std::to_string(at + lead) + " differ from the second stream, first at frame " +
               std::to_string(firstBad + lead);
    }
    return std::string();
}

// Both player makers end here, so they differ only in what they do around the construction.
com::xq::zvm::player::DADuvuda* newPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                          com::xq::zvm::AVConfig* config) {
    using com::xq::yqbkit::RefPtr;
    return new com::xq::zvm::player::DADuvuda(app, RefPtr<com::xq::zvm::AVOsWrapper>(wrapper), nullptr,
                                              RefPtr<com::xq::zvm::AVConfig>(config),
                                              RefPtr<com::xq::zvm::StrConfig>());
}

com::xq::zvm::player::DADuvuda* makeSingleThreadDecodingPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                                               com::xq::zvm::AVConfig* config) {
    // Set before the player is made, so the configuration already holds it when the constructor
    // receives it.
    config->setIntValue(42872, 1);
    return newPlayer(app, wrapper, config);
}

namespace {
// Atomic, so the maker may run on another thread than the test that asks for the player. It owns
// nothing: the pointer is good only while the player lives, and forgetRememberedPlayer() clears
// it.
std::atomic<com::xq::zvm::player::DADuvuda*> gRememberedPlayer{nullptr};
} // namespace

com::xq::zvm::player::DADuvuda* makeRememberedPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                                     com::xq::zvm::AVConfig* config) {
    com::xq::zvm::player::DADuvuda* player = newPlayer(app, wrapper, config);
    gRememberedPlayer.store(player);
    return player;
}

com::xq::zvm::player::DADuvuda* rememberedPlayer() { return gRememberedPlayer.load(); }

void forgetRememberedPlayer() { gRememberedPlayer.store(nullptr); }

// The capture and the player maker are in place before the engine exists, so that a player it
// makes already uses both. Undo with endLoaderEngine(), since both settings outlast the engine.
std::unique_ptr<ZVVideoEngine> startLoaderEngine(Listener& listener, FrameSink& frames, AudioCapture& capture) {
    capture.install();
    ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(&makeSingleThreadDecodingPlayer);
    auto engine = std::make_unique<ZVVideoEngine>();
    engine->setListener(&listener);
    frames.attach(*engine);
    engine->setIntOption(0, 2);
    engine->setEnableMdl(true);
    ZVVideoEngine::startDataLoader();
    return engine;
}

void endLoaderEngine(std::unique_ptr<ZVVideoEngine>& engine) {
    // The engine goes first, while the capture it may still feed is installed; then the maker and
    // the audio output are reset for the next test.
    engine.reset();
    ondrix::zvvideoengine::ZVMediaPlayer::setPlayerMaker(nullptr);
    AudioCapture::uninstall();
}

// ---- the fixture ----

namespace {

void printLog(const char* text, int) { std::fprintf(stderr, "%s\n", text); }

struct LogSwitch {
    LogSwitch() {
        // Only the presence of the variable counts; an empty value turns the log on too.
        if (std::getenv("ZV_E2E_LOG") == nullptr) return;
        ZVVideoEngine::setLogCallback(&printLog, 0);
        av_logger_set_sink([](const char* line) { std::fputs(line, stderr); });
    }
};
// Constructed during static initialization, so the log is switched on before the first test runs.
const LogSwitch gLogSwitch;

} // namespace

void PlayFixture::SetUp() { capture.install(); }

void PlayFixture::TearDown() {
    // Destroys the engine before the capture is removed, so its playback does not lose the output
    // while still running.
    engine.reset();
    AudioCapture::uninstall();
}

void PlayFixture::makeEngine() {
    // A second call builds the new engine before the old one is destroyed. The listener is set
    // before anything plays, so no notification of a play is missed.
    engine = std::make_unique<ZVVideoEngine>();
    engine->setListener(&listener);
    frames.attach(*engine);
    engine->setIntOption(0, 2);
}

void PlayFixture::playToEnd(const std::string& url) {
    engine->setDirectUrl(url.c_str());
    engine->play();
    // The assertion leaves only this function; the test goes on after a timeout, and a check such
    // as expectGoodOrder() then reports the missing completion.
    ASSERT_TRUE(listener.waitForEnd(kPlayTimeout)) << "neither completion nor error";
}

void expectGoodOrder(const Listener& listener, bool video) {
    const auto calls = listener.calls();
    // Added to every message, so a failure shows the whole sequence of calls.
    const std::string all = ::testing::PrintToString(calls);
    EXPECT_EQ(listener.indexOf("error"), -1) << all;
    EXPECT_EQ(listener.count("completion"), 1u) << all;
    const int prepared = listener.indexOf("prepared");
    const int completion = listener.indexOf("completion");
    // Stops here when there is no "prepared": its index of -1 would make the order checks below
    // meaningless.
    ASSERT_GE(prepared, 0) << all;
    EXPECT_GT(completion, prepared) << all;
    const int renderStart = listener.indexOf("renderStart");
    if (video) {
        // A missing "renderStart" has index -1 and fails here as well.
        EXPECT_GT(renderStart, prepared) << all;
        EXPECT_LT(renderStart, completion) << all;
    } else {
        EXPECT_EQ(renderStart, -1) << all;
    }
}

void expectFramesOf(const FrameSink& frames, const std::string& file) {
    const auto delivered = frames.md5s();
    const auto reference = ffmpegFrameMd5s(file);
    // An empty reference means FFmpeg gave no frames, so there is nothing to judge the play by.
    ASSERT_FALSE(reference.empty());
    EXPECT_FALSE(frames.sawOtherFormat());
    // A paced play may drop late frames, so more than half is enough: of 50, 26 pass and 25 do
    // not. The order check below then requires each delivered picture to match one of FFmpeg's, in
    // sequence.
    EXPECT_GT(delivered.size(), reference.size() / 2) << delivered.size() << " of " << reference.size();
    EXPECT_TRUE(inOrder(delivered, reference));
}

} // namespace zve2e
