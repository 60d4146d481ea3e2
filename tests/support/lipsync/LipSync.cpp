/*
 * Makes clips whose picture and sound carry their own timing marks, then measures how far the two
 * lie apart when a host plays them. makeClip() draws the marks and lookAt() reads them back from a
 * luma plane with the same strip geometry, so the two must change together. A Recording gathers
 * frames and sound periods under one mutex, and analyse() turns them into flash times, beep times
 * and offsets.
 */
#include "tests/support/lipsync/LipSync.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zvtest {
namespace lipsync {

namespace {

constexpr int kCellWidth = kWidth / kNumberBits;
constexpr int kStripHeight = 16;
// 240 - 16 puts the strip at row 224, so a flash fills rows 0 to 223 and the number stays readable
// in a white frame.
constexpr int kStripTop = kHeight - kStripHeight;
constexpr long kNumberModulo = 1L << kNumberBits;

// Brings integer samples into the range -1 to 1 and passes floats through, so that one loudness
// threshold serves all formats: a 16-bit 16384 becomes 0.5. memcpy is used because p need not be
// aligned for the type. Any other integer width reads as silence.
float sampleAt(const uint8_t* p, const SampleLayout& layout) {
    if (layout.isFloat) {
        float v;
        std::memcpy(&v, p, sizeof(v));
        return v;
    }
    if (layout.bytesPerSample == 2) {
        int16_t v;
        std::memcpy(&v, p, sizeof(v));
        return v / 32768.0f;
    }
    if (layout.bytesPerSample == 4) {
        int32_t v;
        std::memcpy(&v, p, sizeof(v));
        return static_cast<float>(v / 2147483648.0);
    }
    return 0.0f;
}

} // namespace

const std::vector<Row>& rows() {
    static const std::vector<Row> kRows = {
        {"mp4-h264-aac", "a.mp4", "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k"},
        {"mkv-hevc-aac", "b.mkv",
         "-c:v libx265 -preset veryfast -x265-params log-level=error -pix_fmt yuv420p -c:a aac"},
        {"webm-vp9-opus", "c.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 300k -c:a libopus"},
        {"avi-mpeg4-ac3", "d.avi", "-c:v mpeg4 -q:v 4 -bf 0 -c:a ac3"},
        {"ts-h264-mp2", "e.ts", "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a mp2"},
        {"avi-mpeg4-bf2-ac3 (dts only)", "f.avi", "-c:v mpeg4 -q:v 4 -bf 2 -c:a ac3"},
    };
    return kRows;
}

bool makeClip(const std::string& path, const char* codecs, int seconds, int fps) {
    // The flash above the strip, then one box per set bit of the frame number.
    std::string video = "color=c=black:s=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                        ":r=" + std::to_string(fps) + ":d=" + std::to_string(seconds) +
                        ",drawbox=x=0:y=0:w=" + std::to_string(kWidth) + ":h=" + std::to_string(kStripTop) +
                        ":c=white:t=fill:enable='eq(mod(n\\," + std::to_string(fps) + ")\\," +
                        std::to_string(kFlashFrame) + ")'";
    // Frame 5 gets cells 0 and 2, at x 0 and x 64. The backslash that reaches ffmpeg keeps a comma
    // inside the expression from ending the filter.
    for (int bit = 0; bit < kNumberBits; ++bit) {
        video += ",drawbox=x=" + std::to_string(bit * kCellWidth) + ":y=" + std::to_string(kStripTop) +
                 ":w=" + std::to_string(kCellWidth) + ":h=" + std::to_string(kStripHeight) +
                 ":c=white:t=fill:enable='gt(bitand(n\\," + std::to_string(1 << bit) + ")\\,0)'";
    }
    // At 25 fps the beep fills 0.28 s to 0.33 s of each second. Taking this start off t begins the
    // sine at phase zero, and as 1000 Hz fits whole cycles into a second, later beeps begin there
    // too.
    const double beep = static_cast<double>(kFlashFrame) / fps;
    char audio[512];
    std::snprintf(audio, sizeof(audio),
                  "aevalsrc='if(between(mod(t\\,1)\\,%.6f\\,%.6f)\\,0.5*sin(2*PI*1000*(t-%.6f))\\,0)':s=%d:d=%d",
                  beep, beep + kBeepSeconds, beep, kSampleRate, seconds);
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"" + video +
                            "\" -f lavfi -i \"" + audio + "\" " + codecs + " -shortest '" + path + "'";
    return std::system(cmd.c_str()) == 0;
}

FrameLook lookAt(const uint8_t* luma, size_t stride, size_t width, size_t height) {
    FrameLook look;
    // A missing or too small plane gives the default look, not white and number -1, which
    // addFrame() stores without unwrapping.
    if (luma == nullptr || width < static_cast<size_t>(kWidth) || height < static_cast<size_t>(kHeight)) return look;
    // The picture above the strip, every fourth pixel.
    uint64_t sum = 0;
    size_t n = 0;
    for (size_t r = 0; r < static_cast<size_t>(kStripTop); r += 4) {
        for (size_t c = 0; c < width; c += 4, ++n) sum += luma[r * stride + c];
    }
    look.white = n > 0 && static_cast<double>(sum) / static_cast<double>(n) > 128;
    // Each cell's middle, away from its edges.
    int number = 0;
    for (int bit = 0; bit < kNumberBits; ++bit) {
        uint32_t cell = 0;
        uint32_t count = 0;
        // The margins leave 8 rows by 16 columns, 128 pixels a cell, so that edges blurred by the
        // encoder don't count. A bit is set when their mean is above 128.
        for (int r = kStripTop + 4; r < kHeight - 4; ++r) {
            for (int c = bit * kCellWidth + 8; c < (bit + 1) * kCellWidth - 8; ++c, ++count) {
                cell += luma[static_cast<size_t>(r) * stride + static_cast<size_t>(c)];
            }
        }
        if (cell > 128 * count) number |= 1 << bit;
    }
    look.number = number;
    return look;
}

void Recording::addFrame(Clock::time_point at, const FrameLook& look, int positionMs) {
    std::lock_guard<std::mutex> lock(mMutex);
    long number = look.number;
    if (!mFrames.empty() && number >= 0) {
        // Numbers wrap at 1024: a step back by more than half of that is a wrap.
        const long previous = mFrames.back().number;
        // The look's number is first lifted into the previous frame's block of 1024: after 1030,
        // an 8 becomes 1032. After 1023, a 0 stays 0 here, and the next line makes it 1024.
        number += (previous / kNumberModulo) * kNumberModulo;
        if (number + kNumberModulo / 2 < previous) number += kNumberModulo;
    }
    mFrames.push_back({at, look.white, number, positionMs});
}

void Recording::addPeriod(Clock::time_point at, const void* data, const SampleLayout& layout, size_t frames,
                          int rate) {
    const auto* p = static_cast<const uint8_t*>(data);
    const size_t bytes = layout.isFloat ? sizeof(float) : static_cast<size_t>(layout.bytesPerSample);
    // The distance between two samples of the first channel: 2 bytes for planar 16-bit sound, 4
    // for interleaved 16-bit stereo.
    const size_t step = layout.planar ? bytes : bytes * static_cast<size_t>(std::max(1, layout.channels));
    std::lock_guard<std::mutex> lock(mMutex);
    mRate = rate;
    // Must come before the samples are added, since the size at this point is the index of the
    // period's first sample. Null data still adds zeros below, which keeps later indexes in step
    // with time.
    mPeriods.emplace_back(at, mMono.size());
    for (size_t i = 0; i < frames; ++i) mMono.push_back(p != nullptr ? sampleAt(p + i * step, layout) : 0.0f);
}

void Recording::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mFrames.clear();
    mPeriods.clear();
    mMono.clear();
    mRate = 0;
}

Result Recording::analyse(int fps) const {
    std::lock_guard<std::mutex> lock(mMutex);
    Result result;
    result.frames = mFrames;
    // Flash hand-offs: the first white frame of each run.
    std::vector<const Frame*> flashes;
    for (size_t i = 0; i < mFrames.size(); ++i) {
        if (mFrames[i].white && (i == 0 || !mFrames[i - 1].white)) flashes.push_back(&mFrames[i]);
    }
    // Beep onsets: the first sample above a quarter of the beep's amplitude
    // after at least 200 ms below it.
    std::vector<Clock::time_point> beeps;
    // A fifth of a second, 9600 samples at 48000 Hz. It is far longer than the dips around the
    // sine's zero crossings and shorter than the silence between beeps, so each beep gives one
    // onset.
    const size_t quiet = static_cast<size_t>(mRate) / 5;
    size_t lastLoud = 0;
    bool anyLoud = false;
    size_t period = 0;
    for (size_t i = 0; i < mMono.size(); ++i) {
        if (std::fabs(mMono[i]) < 0.125f) continue;
        if (!anyLoud || i - lastLoud > quiet) {
            while (period + 1 < mPeriods.size() && mPeriods[period + 1].second <= i) ++period;
            const auto& p = mPeriods[period];
            // Sample 480 of a period pulled at 48000 Hz is placed 10 ms after the pull.
            beeps.push_back(p.first + std::chrono::nanoseconds(static_cast<int64_t>(
                                          std::llround((i - p.second) * 1e9 / std::max(1, mRate)))));
        }
        anyLoud = true;
        lastLoud = i;
    }
    result.flashesSeen = static_cast<int>(flashes.size());
    result.beepsSeen = static_cast<int>(beeps.size());
    for (const Frame* f : flashes) {
        // Without a beep this start value stays and fails the 500 ms test, so the flash adds no
        // offset. Beeps lie a second apart, so a nearest one further off belongs to another flash.
        double best = 1e9;
        for (const auto& b : beeps) {
            const double ms = std::chrono::duration<double, std::milli>(b - f->at).count();
            if (std::fabs(ms) < std::fabs(best)) best = ms;
        }
        if (std::fabs(best) < 500) result.offsetsMs.push_back(best);
        if (f->positionMs >= 0 && f->number >= 0 && fps > 0) {
            // Frame 32 at 25 fps is due at 1280 ms, so a position of 1290 gives +10.
            result.positionsMs.push_back(f->positionMs - f->number * 1000.0 / fps);
        }
    }
    return result;
}

// Sorts its own copy, so the caller's order stays. An even count takes the mean of the middle two:
// 1, 2, 4, 10 gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace lipsync
} // namespace zvtest
