#pragma once

// What the end-to-end tests need around an engine: a listener recording the
// order of what it is told, a frame sink hashing every delivered frame as
// packed NV12, the output unit's capture, and FFmpeg's own decode of a file
// for comparison.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zvvideoengine/ZVVideoEngine.h"

namespace com::xq::zvm {
class AVConfig;
class AVOsWrapper;
namespace player {
class DADuvuda;
}
} // namespace com::xq::zvm

namespace zve2e {

using ondrix::zvvideoengine::IZVVideoEngineListener;
using ondrix::zvvideoengine::ZVVideoEngine;

// Every listener call as a short text, in order; waits for positive events.
class Listener : public IZVVideoEngineListener {
public:
    void notifyPlaybackState(ZVVideoEngine*, int state) override;
    void notifyLoadState(ZVVideoEngine*, int state) override;
    void notifyVideoSize(ZVVideoEngine*, int width, int height) override;
    void notifyBufferingProgress(ZVVideoEngine*, int) override {}
    void notifyWillPrepare(ZVVideoEngine*) override { add("willPrepare"); }
    void notifyPrepared(ZVVideoEngine*) override { add("prepared"); }
    void notifyRenderStart(ZVVideoEngine*) override { add("renderStart"); }
    void notifyReadyToPlay(ZVVideoEngine*) override { add("ready"); }
    void notifySeekStart(ZVVideoEngine*) override { add("seekStart"); }
    void notifySeekComplete(ZVVideoEngine*, bool success) override;
    void notifyRenderSeekComplete(ZVVideoEngine*, bool) override { add("renderSeekComplete"); }
    void notifyCompletion(ZVVideoEngine*) override { add("completion"); }
    void notifyError(ZVVideoEngine*, const char* domain, int code, const char* description) override;
    void notifyBufferingStart(ZVVideoEngine*, int) override { add("bufferingStart"); }
    void notifyBufferingEnd(ZVVideoEngine*, int) override { add("bufferingEnd"); }
    void notifyFirstAVSyncFrame(ZVVideoEngine*) override { add("firstAVSync"); }
    void notifyPositionUpdate(ZVVideoEngine*, int) override {}
    void notifyPlayerPaused(ZVVideoEngine*) override { add("paused"); }

    std::vector<std::string> calls() const;
    size_t count(const std::string& text) const;
    // Index of the first call starting with prefix, -1 when none.
    int indexOf(const std::string& prefix) const;
    // Waits until a call starting with prefix arrived; false on time-out.
    bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout) const;
    // Waits for completion or an error; true when one came.
    bool waitForEnd(std::chrono::milliseconds timeout) const;
    void clear();

private:
    void add(std::string text);
    mutable std::mutex mMutex;
    mutable std::condition_variable mCond;
    std::vector<std::string> mCalls;
};

// The render callback's user data: hashes every frame (packed NV12 planes).
class FrameSink {
public:
    // Installed as the engine's kind-5 window.
    void attach(ZVVideoEngine& engine, int width = 320, int height = 240);
    std::vector<std::string> md5s() const;
    size_t frames() const;
    // Whether a frame other than NV12 (two planes) arrived.
    bool sawOtherFormat() const;
    bool waitForFrames(size_t n, std::chrono::milliseconds timeout) const;
    // Asked on the render thread for every frame, before it is recorded; the
    // answers are kept in frame order (e.g. the outlet's count of dropped
    // frames at each delivery). Must not block. Set before the play.
    void setProbe(std::function<int()> probe);
    std::vector<int> probes() const;
    // Forgets the frames and answers recorded, for another play.
    void clear();

private:
    static void callback(void* userData, void* reserved, void* pixelBuffer, int reserved2, unsigned int width,
                         unsigned int height, int value, ondrix::zvvideoengine::ZVVideoFrameReleaseCallback release);
    mutable std::mutex mMutex;
    mutable std::condition_variable mCond;
    std::vector<std::string> mMd5s;
    bool mOtherFormat = false;
    std::function<int()> mProbe;
    std::vector<int> mProbes;
};

// The default output unit's capture: every period's samples as received.
class AudioCapture {
public:
    // Installs the capture sink (paced as a device), replacing other settings.
    void install(bool paced = true);
    // Back to the silent sink.
    static void uninstall();
    // Interleaved float samples (16-bit input converted), all periods.
    std::vector<float> samples() const;
    int channels() const;
    int sampleRate() const;
    size_t periods() const;
    bool sawFloat() const;

private:
    mutable std::mutex mMutex;
    std::vector<float> mSamples;
    int mChannels = 0;
    int mRate = 0;
    size_t mPeriods = 0;
    bool mFloat = false;
};

// FFmpeg's NV12 frame digests of the file's first video stream, in order.
std::vector<std::string> ffmpegFrameMd5s(const std::string& file);
// The same with each frame's presentation time in milliseconds.
struct ReferenceFrame {
    long long ptsMs;
    std::string md5;
};
std::vector<ReferenceFrame> ffmpegFrames(const std::string& file);
// The file's first video stream's packets, and how many of them have no pts
// (as ffprobe reads them).
struct VideoPackets {
    size_t packets = 0;
    size_t withoutPts = 0;
};
VideoPackets ffprobeVideoPackets(const std::string& file);
// FFmpeg's decode of the file's first audio stream as interleaved float,
// through filter (may be empty).
std::vector<float> ffmpegAudio(const std::string& file, const std::string& filter);
// Whether every item of part appears in whole, in order (a subsequence),
// none twice.
bool inOrder(const std::vector<std::string>& part, const std::vector<std::string>& whole);

// Strips leading and trailing silence (|x| <= threshold) from interleaved
// samples, keeping whole frames.
std::vector<float> trimSilence(const std::vector<float>& samples, int channels, float threshold = 1e-4f);
// Compares the captured play with the reference: the captured samples
// without the silence around it and in its underrun gaps match the
// reference within tolerance. Answers a description of the first mismatch,
// empty when they match.
std::string compareAudio(const std::vector<float>& captured, const std::vector<float>& reference, int channels,
                         float tolerance);
// The same for a play that switched from one decode to another: the
// captured samples match `first` up to a point and `second` from there on,
// apart from `window` frames after the point (the decoder goes on from the
// first stream's state there). *splice receives the point in frames of the
// references (-1 when the captured samples never leave `first`).
std::string compareAudioSpliced(const std::vector<float>& captured, const std::vector<float>& first,
                                const std::vector<float>& second, int channels, float tolerance, size_t window,
                                long* splice);

// The real player as the engine's default maker builds it (for player
// makers of tests).
com::xq::zvm::player::DADuvuda* newPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                          com::xq::zvm::AVConfig* config);
// A player maker (for ZVMediaPlayer::setPlayerMaker) whose decoders run
// H.264 on one thread: libavcodec's own frame threads are not instrumented,
// so ThreadSanitizer cannot see their synchronisation.
com::xq::zvm::player::DADuvuda* makeSingleThreadDecodingPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                                               com::xq::zvm::AVConfig* config);
// A player maker that remembers the player it made last, for tests that read
// the player's own values during a play; rememberedPlayer() answers it (null
// before the first play or after forgetRememberedPlayer()).
com::xq::zvm::player::DADuvuda* makeRememberedPlayer(void* app, com::xq::zvm::AVOsWrapper* wrapper,
                                                     com::xq::zvm::AVConfig* config);
com::xq::zvm::player::DADuvuda* rememberedPlayer();
void forgetRememberedPlayer();

// An engine that plays through the media data loader (the loader started),
// with the capture sink installed, the AudioUnit voice, the listener and the
// frame sink attached, its players decoding on one thread; and its end (the
// engine released, the player maker and the capture sink reset).
std::unique_ptr<ondrix::zvvideoengine::ZVVideoEngine> startLoaderEngine(Listener& listener, FrameSink& frames,
                                                                        AudioCapture& capture);
void endLoaderEngine(std::unique_ptr<ondrix::zvvideoengine::ZVVideoEngine>& engine);

// Generous: CI runs these under sanitizers on a loaded machine.
constexpr std::chrono::seconds kPlayTimeout{120};
// A paced test that asserts no frame dropped judges all its plays together
// (tests/support/PacedPlays.h): a starved machine makes a frame late now
// and then, a fault on most plays.

// An engine as a host makes it, with its listener, frame sink and the
// output unit's capture. ZV_E2E_LOG=1 shows the engine's and the player's
// log lines.
class PlayFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Listener, kind-5 window, AudioUnit voice.
    void makeEngine();
    // Plays url until completion or an error (a failed assertion otherwise).
    void playToEnd(const std::string& url);

    Listener listener;
    FrameSink frames;
    AudioCapture capture;
    std::unique_ptr<ZVVideoEngine> engine;
};

// Listener order of a good play: prepared, render start (with video),
// completion exactly once, no error.
void expectGoodOrder(const Listener& listener, bool video);
// Every delivered frame is one of FFmpeg's, in order, none twice; most arrive.
void expectFramesOf(const FrameSink& frames, const std::string& file);

} // namespace zve2e
