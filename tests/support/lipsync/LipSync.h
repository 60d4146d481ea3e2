#pragma once

// Lip sync measured outside the engine's clock, for the benchmark and the
// end-to-end tests alike. A clip made by the ffmpeg command is black with one
// white frame every second and silent with a 1 kHz beep that starts at that
// frame's time (frame fps*k + 7: k + 7/fps s, not a multiple of the frame
// length nor of the output period). Every frame carries its number in a strip
// at the bottom (10 cells of 32x16 pixels, white for a set bit, lowest bit on
// the left), so that a host can tell which frame it was handed.
//
// A host records each frame it is handed (steady clock, read from its luma
// plane) and each period the output unit pulls (steady clock, its samples);
// the recording then pairs each flash's hand-off with its beep: the beep's
// first sample is heard at its period's pull time plus its place in the
// period over the rate. Offset = beep - flash (positive: the sound is late).
//
// Nothing here depends on the engine: the callers hand over plain planes and
// samples.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zvtest {
namespace lipsync {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFlashFrame = 7; // of each second
constexpr int kSampleRate = 48000;
constexpr double kBeepSeconds = 0.05;
constexpr int kNumberBits = 10; // frame numbers are written modulo 1024

// One container and codec pair: a name, the clip's file name (its extension
// chooses the container) and ffmpeg's encoding options.
struct Row {
    const char* name;
    const char* file;
    const char* codecs;
};

// MP4/H.264+AAC, MKV/HEVC+AAC, WebM/VP9+Opus, AVI/MPEG-4+AC-3,
// MPEG-TS/H.264+MP2, and AVI/MPEG-4 with B-frames (most video packets without
// a pts: AVI stores decoding times only).
const std::vector<Row>& rows();

// Makes the clip with the ffmpeg command; false when it fails.
bool makeClip(const std::string& path, const char* codecs, int seconds, int fps);

// What a frame shows: white (a flash) and its number (modulo 1024).
struct FrameLook {
    bool white = false;
    int number = -1;
};
// From the luma plane of a frame of kWidth x kHeight (video or full range).
FrameLook lookAt(const uint8_t* luma, size_t stride, size_t width, size_t height);

// How the samples of one period are laid out.
struct SampleLayout {
    bool isFloat = false;
    bool planar = false;
    int channels = 1;
    int bytesPerSample = 2; // 2 or 4 for integers
};

struct Frame {
    Clock::time_point at;
    bool white = false;
    long number = -1;      // unwrapped: counts on past 1023
    int positionMs = -1;   // what the host read at the hand-off, -1 none
};

struct Result {
    std::vector<Frame> frames;     // in hand-off order
    int flashesSeen = 0;
    int beepsSeen = 0;
    std::vector<double> offsetsMs;   // per flash with a beep within 500 ms: beep - flash
    std::vector<double> positionsMs; // per flash: the position read at it minus the flash's time
};

// Filled from the render and output threads; analysed once the play is over.
class Recording {
public:
    void addFrame(Clock::time_point at, const FrameLook& look, int positionMs = -1);
    // One pulled period of `frames` frames; only the first channel is kept.
    void addPeriod(Clock::time_point at, const void* data, const SampleLayout& layout, size_t frames, int rate);
    Result analyse(int fps) const;
    // Forgets every frame and period, for another play.
    void clear();

private:
    mutable std::mutex mMutex;
    std::vector<Frame> mFrames;
    std::vector<std::pair<Clock::time_point, size_t>> mPeriods; // pull time, first sample's index
    std::vector<float> mMono;
    int mRate = 0;
};

double median(std::vector<double> values);

} // namespace lipsync
} // namespace zvtest
