#pragma once

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVFrameBuffer.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVSupportFormat.h"
#include "core/zvm/TraitObject.h"
#include "platform/audiotoolbox/OutputUnit.h"

namespace zvtest {

// The player's supported output formats, as the option store hands them out.
inline const com::xq::zvm::AVSupportFormat* testSupportFormats() {
    static const com::xq::zvm::AVSupportFormat table[] = {
        {AV_SAMPLE_FMT_U8, 1, 1, 12},  {AV_SAMPLE_FMT_U8P, 1, 0, 12}, {AV_SAMPLE_FMT_S16, 2, 1, 12},
        {AV_SAMPLE_FMT_S16P, 2, 0, 12}, {AV_SAMPLE_FMT_FLT, 4, 1, 9},  {AV_SAMPLE_FMT_FLTP, 4, 0, 9},
    };
    return table;
}

// The outlet a voice hangs under: answers the keys a test sets (matched on
// their low 16 bits) and records what the voice sets on it. Safe from any
// thread, since a device voice also asks it from its render thread.
class FakeOutlet : public com::xq::zvm::AVSource {
public:
    FakeOutlet() : AVSource(301, 6, 0, nullptr) {
        config = com::xq::yqbkit::RefPtr<com::xq::zvm::AVConfig>::makeNew();
        ptrs[86] = reinterpret_cast<long>(testSupportFormats());
        ints[87] = 6;
        floats[147] = 1.0f;
        floats[148] = 1.0f;
    }

    // A stream: rate, channels, samples per frame, sample format, serial 0.
    void stream(int rate, int channels, int frameSamples, int format) {
        std::lock_guard<std::mutex> lock(mMutex);
        ints[65] = rate;
        ints[54] = channels;
        ints[53] = frameSamples;
        ints[52] = format;
        ints[96] = 0;
    }
    void setInt(int key, int value) {
        std::lock_guard<std::mutex> lock(mMutex);
        ints[key] = value;
    }
    void eraseInt(int key) {
        std::lock_guard<std::mutex> lock(mMutex);
        ints.erase(key);
    }
    void setInt64(int key, long long value) {
        std::lock_guard<std::mutex> lock(mMutex);
        int64s[key] = value;
    }
    void setFloat(int key, float value) {
        std::lock_guard<std::mutex> lock(mMutex);
        floats[key] = value;
    }

    // What the voice set: the last value per key, and how many times.
    long long setValueOf(int key, long long fallback = -1) const {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = recorded.find(key);
        return it == recorded.end() ? fallback : it->second;
    }
    int setCountOf(int key) const {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = setCounts.find(key);
        return it == setCounts.end() ? 0 : it->second;
    }

    int getIntValue(int key, int defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = ints.find(com::xq::zvm::valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = int64s.find(com::xq::zvm::valueKey(key));
        return it == int64s.end() ? defaultValue : static_cast<unsigned long long>(it->second);
    }
    long getPtrValue(int key) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = ptrs.find(com::xq::zvm::valueKey(key));
        return it == ptrs.end() ? 0 : it->second;
    }
    int getValue(int key, void* out, unsigned long size) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = floats.find(com::xq::zvm::valueKey(key));
        if (it == floats.end() || size != sizeof(float) || out == nullptr) return -1;
        std::memcpy(out, &it->second, sizeof(float));
        return 0;
    }
    int getRefDyn(int key, com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        using com::xq::yqbkit::RefDyn;
        switch (com::xq::zvm::valueKey(key)) {
        case 179:
            if (!config) return -1;
            out.reset(RefDyn<com::xq::zvm::AVConfig>(config.get()));
            return 0;
        case 181:
            if (!traits) return -1;
            out.reset(RefDyn<ondrix::zvplayer::TraitContainer>(traits.get()));
            return 0;
        default:
            return -1;
        }
    }
    int setIntValue(int key, int value) override { return record(key, value); }
    int setInt64Value(int key, unsigned long long value) override {
        return record(key, static_cast<long long>(value));
    }

    com::xq::yqbkit::RefPtr<com::xq::zvm::AVConfig> config;
    com::xq::yqbkit::RefPtr<ondrix::zvplayer::TraitContainer> traits;

private:
    int record(int key, long long value) {
        std::lock_guard<std::mutex> lock(mMutex);
        recorded[com::xq::zvm::valueKey(key)] = value;
        ++setCounts[com::xq::zvm::valueKey(key)];
        return 0;
    }

    mutable std::mutex mMutex;
    std::map<int, int> ints;
    std::map<int, long long> int64s;
    std::map<int, long> ptrs;
    std::map<int, float> floats;
    std::map<int, long long> recorded;
    std::map<int, int> setCounts;
};

// A decoded audio frame whose planes (one for interleaved data, one per
// channel for planar data) are pointer keys 266, 267, ...
class TestPcm : public com::xq::zvm::PCMBuffer {
public:
    // Interleaved bytes: one plane.
    static std::unique_ptr<TestPcm> interleaved(const void* data, int bytes, int channels, int samples, int format,
                                                int serial, long long pts) {
        std::unique_ptr<TestPcm> pcm(new TestPcm());
        pcm->mPlanes.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
        pcm->describe(bytes, channels, samples, format, serial, pts);
        return pcm;
    }
    // Interleaved samples split into one plane per channel.
    static std::unique_ptr<TestPcm> planar(const void* interleavedData, int channels, int samples, int sampleBytes,
                                           int format, int serial, long long pts) {
        std::unique_ptr<TestPcm> pcm(new TestPcm());
        const uint8_t* src = static_cast<const uint8_t*>(interleavedData);
        for (int c = 0; c < channels; ++c) {
            std::vector<uint8_t> plane(static_cast<size_t>(samples) * sampleBytes);
            for (int j = 0; j < samples; ++j) {
                std::memcpy(&plane[static_cast<size_t>(j) * sampleBytes],
                            src + (static_cast<size_t>(j) * channels + c) * sampleBytes, sampleBytes);
            }
            pcm->mPlanes.push_back(std::move(plane));
        }
        pcm->describe(samples * channels * sampleBytes, channels, samples, format, serial, pts);
        return pcm;
    }

    long getPtrValue(int key) const override {
        const int k = com::xq::zvm::valueKey(key) - 266;
        if (k >= 0 && k < static_cast<int>(mPlanes.size()) && k < static_cast<int>(mVisiblePlanes)) {
            return reinterpret_cast<long>(mPlanes[static_cast<size_t>(k)].data());
        }
        return 0;
    }

    // Hides the planes from index n on (as a frame with missing planes).
    void showPlanes(size_t n) { mVisiblePlanes = n; }

    // A key the frame type does not hold, as a producer marks a buffer
    // (e.g. the clock calibration keys 1032/1033); readable and writable.
    void mark(int key, int value) { mMarks[com::xq::zvm::valueKey(key)] = value; }
    int getIntValue(int key, int defaultValue) const override {
        const auto it = mMarks.find(com::xq::zvm::valueKey(key));
        return it != mMarks.end() ? it->second : PCMBuffer::getIntValue(key, defaultValue);
    }
    int setIntValue(int key, int value) override {
        const auto it = mMarks.find(com::xq::zvm::valueKey(key));
        if (it == mMarks.end()) return PCMBuffer::setIntValue(key, value);
        it->second = value;
        return 0;
    }
    const std::vector<uint8_t>& plane(size_t i) const { return mPlanes[i]; }

private:
    void describe(int bytes, int channels, int samples, int format, int serial, long long pts) {
        // A data block as long as the frame keeps the consumed offset in range.
        allocData(static_cast<unsigned long>(bytes > 0 ? bytes : 1));
        setSize(bytes);
        setIntValue(74, bytes);
        setIntValue(54, channels);
        setIntValue(53, samples);
        setIntValue(52, format);
        setIntValue(96, serial);
        setInt64Value(67, static_cast<unsigned long long>(pts));
    }

    std::vector<std::vector<uint8_t>> mPlanes;
    size_t mVisiblePlanes = 8;
    std::map<int, int> mMarks;
};

// Collects what started output units hand to the capture sink (interleaved
// units only), for the units initialised while it is installed. Declare it
// before the voices that use it: it must outlive their units.
class Capture {
public:
    struct Options {
        bool paced = false;
        zvplatform::audiotoolbox::UInt32 periodFrames = 256;
        bool held = false;        // units wait before their first pull until release()
        bool skipSilence = false; // frames of zeros are not kept
        size_t limit = 64u << 20; // bytes kept at most
    };

    explicit Capture(const Options& options) : mOptions(options) {
        zvplatform::audiotoolbox::holdCapture(options.held);
        zvplatform::audiotoolbox::OutputSettings settings;
        settings.sink = zvplatform::audiotoolbox::OutputSinkKind::kCapture;
        settings.paced = options.paced;
        settings.periodFrames = options.periodFrames;
        settings.capture = [this](void*, const zvplatform::audiotoolbox::AudioStreamBasicDescription& format,
                                  const zvplatform::audiotoolbox::AudioBufferList& data,
                                  zvplatform::audiotoolbox::UInt32 frames) { onPeriod(format, data, frames); };
        zvplatform::audiotoolbox::setOutputSettings(settings);
    }
    ~Capture() {
        zvplatform::audiotoolbox::OutputSettings none;
        none.sink = zvplatform::audiotoolbox::OutputSinkKind::kNone;
        zvplatform::audiotoolbox::setOutputSettings(none);
        zvplatform::audiotoolbox::holdCapture(false);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    void release() { zvplatform::audiotoolbox::holdCapture(false); }
    std::vector<uint8_t> bytes() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBytes;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBytes.size();
    }
    int periods() const { return mPeriods.load(); }

private:
    void onPeriod(const zvplatform::audiotoolbox::AudioStreamBasicDescription& format,
                  const zvplatform::audiotoolbox::AudioBufferList& data, zvplatform::audiotoolbox::UInt32 frames) {
        const size_t frameBytes = format.mBytesPerFrame;
        const uint8_t* p = static_cast<const uint8_t*>(data.mBuffers[0].mData);
        std::lock_guard<std::mutex> lock(mMutex);
        for (size_t i = 0; i < frames && mBytes.size() + frameBytes <= mOptions.limit; ++i, p += frameBytes) {
            if (mOptions.skipSilence) {
                bool silent = true;
                for (size_t b = 0; b < frameBytes && silent; ++b) silent = p[b] == 0;
                if (silent) continue;
            }
            mBytes.insert(mBytes.end(), p, p + frameBytes);
        }
        mPeriods.fetch_add(1);
    }

    const Options mOptions;
    mutable std::mutex mMutex;
    std::vector<uint8_t> mBytes;
    std::atomic<int> mPeriods{0};
};

// Interleaved PCM of a 16-bit or float WAV file made by the media fixture.
struct WavData {
    int rate = 0;
    int channels = 0;
    int sampleBytes = 0;
    bool isFloat = false;
    std::vector<uint8_t> bytes;
    int frames() const {
        return channels * sampleBytes > 0 ? static_cast<int>(bytes.size()) / (channels * sampleBytes) : 0;
    }
};

// False when the file is missing or not PCM / float WAV.
bool readWav(const std::string& path, WavData& out);

// The samples as floats in [-1, 1).
std::vector<float> toFloat(const WavData& wav);
// The best normalised cross-correlation of `frames` stereo frames of the
// source with the output, around the lag where both become audible.
double bestCorrelation(const std::vector<float>& source, const std::vector<float>& output, size_t frames);
// Stereo float samples without their all-zero frames (silence where a
// device ran dry on a slow machine).
std::vector<float> audibleSamples(const std::vector<float>& samples);

// Sets OpenAL up once per process, before its first use: the "wave" backend
// writing to a file of this process's own temporary folder, at 48 kHz
// stereo float. Returns that file's path.
const std::string& openALWaveFile();

} // namespace zvtest
