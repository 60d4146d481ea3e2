/*
 * Directs OpenAL Soft's output to a WAV file in a temporary folder, and turns WAV files into float
 * samples for comparison. The folder and environment variables are set up during static
 * initialisation, and the folder is deleted at process exit, so the output must be read before
 * then. readWav fills a WavData, toFloat converts it, and audibleSamples and bestCorrelation work
 * on the resulting interleaved stereo samples.
 */
#include "tests/audio/VoiceTestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zvtest {

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

struct WaveSetup {
    std::string dir;
    std::string file;

    WaveSetup() {
        char pattern[] = "/tmp/zv-audio-tests-XXXXXX";
        // On failure both paths stay empty and the environment is untouched, so openALWaveFile()
        // returns an empty string.
        if (mkdtemp(pattern) == nullptr) return;
        dir = pattern;
        file = dir + "/out.wav";
        const std::string conf = dir + "/alsoft.conf";
        std::ofstream out(conf);
        out << "[general]\nfrequency=48000\nchannels=stereo\nsample-type=float32\n[wave]\nfile=" << file << "\n";
        // Flushes the settings to disk before the environment names this file.
        out.close();
        setenv("ALSOFT_CONF", conf.c_str(), 1);
        setenv("ALSOFT_DRIVERS", "wave", 1);
    }
    ~WaveSetup() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

WaveSetup& waveSetup() {
    static WaveSetup setup;
    return setup;
}

// Before main: no OpenAL call can come first.
const bool kWaveReady = !waveSetup().file.empty();

} // namespace

const std::string& openALWaveFile() {
    (void)kWaveReady;
    return waveSetup().file;
}

std::vector<float> toFloat(const WavData& wav) {
    std::vector<float> out(wav.bytes.size() / static_cast<size_t>(wav.sampleBytes));
    for (size_t i = 0; i < out.size(); ++i) {
        if (wav.isFloat) {
            std::memcpy(&out[i], &wav.bytes[i * 4], 4);
        } else {
            int16_t s;
            std::memcpy(&s, &wav.bytes[i * 2], 2);
            // Maps -32768 to -1.0 and 32767 to just under 1.0.
            out[i] = s / 32768.0f;
        }
    }
    return out;
}

// Returns a frame index, judged on the first channel alone; a silent input gives its frame count.
static size_t firstAudible(const std::vector<float>& v, size_t channels) {
    for (size_t i = 0; i < v.size(); i += channels) {
        if (std::fabs(v[i]) > 0.01f) return i / channels;
    }
    return v.size() / channels;
}

// The best normalised cross-correlation of `frames` stereo frames of the
// source with the output, around the lag where both become audible.
double bestCorrelation(const std::vector<float>& source, const std::vector<float>& output, size_t frames) {
    // With onsets at source frame 100 and output frame 1100 the lag is 1000, and 936 to 1064 are
    // tried.
    const long lag = static_cast<long>(firstAudible(output, 2)) - static_cast<long>(firstAudible(source, 2));
    double best = -1.0;
    for (long d = lag - 64; d <= lag + 64; ++d) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < frames * 2; ++i) {
            const long j = static_cast<long>(i) + d * 2;
            // A negative start stops at once and leaves no score; running off either end scores
            // the overlap so far.
            if (j < 0 || static_cast<size_t>(j) >= output.size() || i >= source.size()) break;
            xy += source[i] * output[static_cast<size_t>(j)];
            xx += source[i] * source[i];
            yy += output[static_cast<size_t>(j)] * output[static_cast<size_t>(j)];
        }
        // Dividing by both energies cancels any constant gain. If no lag has energy on both sides,
        // the result stays -1.
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

std::vector<float> audibleSamples(const std::vector<float>& samples) {
    std::vector<float> out;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        // Dropping whole frames keeps left and right paired, but later audio moves earlier.
        if (samples[i] == 0.0f && samples[i + 1] == 0.0f) continue;
        out.push_back(samples[i]);
        out.push_back(samples[i + 1]);
    }
    return out;
}

bool readWav(const std::string& path, WavData& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        return false;
    }
    size_t at = 12;
    bool haveFormat = false;
    while (at + 8 <= file.size()) {
        const uint8_t* chunk = file.data() + at;
        const uint32_t size = le32(chunk + 4);
        const size_t body = at + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && body + 16 <= file.size()) {
            uint16_t tag = le16(file.data() + body);
            out.channels = le16(file.data() + body + 2);
            out.rate = static_cast<int>(le32(file.data() + body + 4));
            out.sampleBytes = le16(file.data() + body + 14) / 8;
            if (tag == 0xFFFE && size >= 40) tag = le16(file.data() + body + 24); // extensible: the sub-format
            out.isFloat = tag == 3;
            haveFormat = tag == 1 || tag == 3;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // Cuts a declared size that runs past the end of the file.
            const size_t n = std::min<size_t>(size, file.size() - body);
            out.bytes.assign(file.begin() + static_cast<long>(body), file.begin() + static_cast<long>(body + n));
            // The format chunk must come before the data, or the read fails.
            return haveFormat;
        }
        // Chunks are padded to even length: a 5-byte body advances 8 + 5 + 1 = 14 bytes.
        at = body + size + (size & 1);
    }
    return false;
}

} // namespace zvtest
