/*
 * Checks an FFmpeg-based audio filter that converts sample format, rate, channel count and speed.
 * Each test sets integer keys, calls open() to build the chain and, where audio flows, start();
 * write() then takes input buffers and read() hands out converted ones. read() gives 0 with a
 * buffer, 4 when nothing is ready and -1 when the filter cannot deliver. Output buffers come from
 * a fixed pool owned by the filter, so a reader must call giveBack() on each one. Converted
 * samples are compared with reference files or checked for length and loudness, and the last tests
 * cover pool ownership and blocked readers.
 */
#include "player/formats/FFSampleFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "core/zvm/AVFrameBuffer.h"
#include "core/zvm/Strong.h"
#include "player/formats/FFFrameBuffer.h"
#include "tests/support/AudioFrames.h"
#include "tests/support/TestMedia.h"

namespace {

namespace zvm = com::xq::zvm;
using zvm::Strong;
using zvm::ffmpeg::FFAudioBuffer;
using zvm::ffmpeg::FFSampleFilter;

// The module a filter asks for option 25014.
class OptionParent : public zvm::AVSource {
public:
    OptionParent() : AVSource(202, 5, 0, nullptr) {}
    int getIntValue(int key, int defaultValue) const override {
        // Any other key gets the caller's default, so the filter sees a parent on which nothing
        // else is set.
        return zvm::valueKey(key) == 25014 ? keepFrames : defaultValue;
    }
    int keepFrames = 0;
};

// The format is an AVSampleFormat held as a plain int, so a case can also carry values that name
// no format, such as -1 or 99.
struct Format {
    int format;
    int rate;
    int channels;
};

// Configures a filter but does not open it. An output key is the input key plus 65536: 52 becomes
// 65588 for the format, 65 becomes 65601 for the rate, 54 becomes 65590 for the channels. Results
// of the setters are not looked at here, so an impossible setting shows up as a failing open().
Strong<FFSampleFilter> makeFilter(zvm::AVSource* parent, Format in, Format out, float speed, int pool = 8) {
    Strong<FFSampleFilter> filter(new FFSampleFilter(parent, pool));
    filter->setIntValue(52, in.format);
    filter->setIntValue(65, in.rate);
    filter->setIntValue(54, in.channels);
    filter->setIntValue(65588, out.format);
    filter->setIntValue(65601, out.rate);
    filter->setIntValue(65590, out.channels);
    filter->setValue(262, &speed, sizeof(speed));
    return filter;
}

// The chain without the converters FFmpeg inserts on its own.
std::string builtChain(const FFSampleFilter& filter) {
    // FFmpeg adds aresample wherever neighbouring filters disagree, which would tie the expected
    // strings to its negotiation. For example "abuffer,atempo,aresample,aformat,abuffersink"
    // becomes "abuffer,atempo,aformat,abuffersink". An empty chain stays empty.
    std::stringstream in(filter.chain());
    std::string name, out;
    while (std::getline(in, name, ',')) {
        if (name == "aresample") continue;
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

// A decoded frame as a decoder hands it on: a frame buffer sharing its samples.
zvm::AVBuffer* frameBuffer(const AVFrame* frame, int serial = 0, int64_t pts = 0) {
    auto* buffer = new FFAudioBuffer();
    // Takes a reference instead of moving the frame, so the decoded frame stays usable for later
    // runs and comparisons even when the filter empties this buffer's frame. The caller owns the
    // returned buffer and ends its use with giveBack().
    av_frame_ref(buffer->frame(), frame);
    // The size field holds kFrameMark, not a byte count. It says that the data pointer leads to an
    // AVFrame rather than to raw samples.
    buffer->setRefData(buffer->getMutData(), FFSampleFilter::kFrameMark);
    buffer->setIntValue(96, serial);
    buffer->setInt64Value(67, static_cast<unsigned long long>(pts));
    return buffer;
}

// The same samples as a plain PCM buffer (packed formats only).
zvm::AVBuffer* pcmBuffer(const AVFrame* frame) {
    auto* buffer = new zvm::PCMBuffer();
    // One plane holds all channels in a packed format, so 1024 mono float samples take 1024 * 1 *
    // 4 = 4096 bytes. A planar frame has only its first channel in data[0], and this size would
    // read past that plane.
    const int bytes = frame->nb_samples * frame->ch_layout.nb_channels *
                      av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
    buffer->fill(frame->data[0], bytes, 0);
    // Raw bytes do not describe themselves, so the sample count, channels, rate and format travel
    // as keys.
    buffer->setIntValue(53, frame->nb_samples);
    buffer->setIntValue(54, frame->ch_layout.nb_channels);
    buffer->setIntValue(65, frame->sample_rate);
    buffer->setIntValue(52, frame->format);
    return buffer;
}

// Samples are interleaved floats, so the vector's size is samples per channel times channels;
// stereo tests halve it before comparing lengths.
struct Output {
    std::vector<float> samples;
    int frames = 0;
};

// Reads every converted frame there is now, giving each buffer back.
void drain(FFSampleFilter& filter, Output& out) {
    for (;;) {
        zvm::AVBuffer* buffer = nullptr;
        const int ret = filter.read(buffer, 0);
        if (ret != 0) {
            // Only 4, nothing ready for now, ends the loop normally. A failed ASSERT returns from
            // drain() alone, so run() still goes on to its next frame.
            ASSERT_EQ(ret, 4);
            return;
        }
        ASSERT_NE(buffer, nullptr);
        // The samples must be copied out before giveBack(), because after that the pool may reuse
        // the frame.
        zvtest::appendInterleavedFloats(reinterpret_cast<const AVFrame*>(buffer->getData()), out.samples);
        ++out.frames;
        buffer->giveBack();
    }
}

// Writes every frame (as frame buffers, or copied as plain PCM) and reads
// what comes out.
Output run(FFSampleFilter& filter, const std::vector<zvtest::FramePtr>& frames, bool copy = false) {
    // Needs an opened and started filter. Draining after each write returns every buffer before
    // the next read, so even a small pool is enough. Nothing is flushed at the end: what the
    // filters still hold back stays out of the result.
    Output out;
    for (const zvtest::FramePtr& frame : frames) {
        zvm::AVBuffer* buffer = copy ? pcmBuffer(frame.get()) : frameBuffer(frame.get());
        EXPECT_EQ(filter.write(buffer), 0);
        buffer->giveBack();
        drain(filter, out);
    }
    return out;
}

// Counts samples per channel: a stereo frame with nb_samples of 1024 adds 1024, not 2048.
size_t inputSamples(const std::vector<zvtest::FramePtr>& frames) {
    size_t n = 0;
    for (const zvtest::FramePtr& f : frames) n += static_cast<size_t>(f->nb_samples);
    return n;
}

// Our output must be the leading part of FFmpeg's (which also holds the tail
// that a flush at the end of its input pushed out).
void expectLeadingPart(const std::vector<float>& ours, const std::vector<float>& reference, size_t tailAllowance) {
    ASSERT_FALSE(reference.empty());
    // Also keeps the loop below inside the reference. The allowance counts floats over all
    // channels: with a reference of 1000 and an allowance of 256, 744 to 1000 floats are accepted.
    ASSERT_LE(ours.size(), reference.size());
    EXPECT_GE(ours.size() + tailAllowance, reference.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        // Compares exactly, since the same FFmpeg filters should give the same values. Counting
        // the differences yields one failure message instead of one per sample.
        if (ours[i] != reference[i]) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
}

// Starts at the wanted channel and steps over the others: channel 1 of stereo reads indices 1, 3,
// 5 and so on. No samples give 0, so an empty output fails a loudness check instead of dividing by
// zero.
double rms(const std::vector<float>& samples, int channels, int channel) {
    double sum = 0.0;
    size_t n = 0;
    for (size_t i = static_cast<size_t>(channel); i < samples.size(); i += static_cast<size_t>(channels)) {
        sum += static_cast<double>(samples[i]) * samples[i];
        ++n;
    }
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

constexpr int kS16 = AV_SAMPLE_FMT_S16;
constexpr int kFlt = AV_SAMPLE_FMT_FLT;
constexpr int kFltp = AV_SAMPLE_FMT_FLTP;

// ---------------------------------------------------------------- building

TEST(FFSampleFilterBuild, ChainFollowsFormatsChannelsAndSpeed) {
    // In these cases atempo appears for speeds 1.25, 1.5 and 0.5, while 0 and -1 build the same
    // chain as normal speed. atempo comes before aformat, which joins when the output's format or
    // rate differs, when it has fewer channels, or when there are six.
    struct Case {
        Format in, out;
        float speed;
        const char* chain;
    } cases[] = {
        {{kS16, 44100, 2}, {kS16, 44100, 2}, 1.0f, "abuffer,abuffersink"},
        {{kS16, 44100, 1}, {kS16, 44100, 1}, 1.0f, "abuffer,abuffersink"},
        // Six channels always pass aformat, even unchanged.
        {{kS16, 44100, 6}, {kS16, 44100, 6}, 1.0f, "abuffer,aformat,abuffersink"},
        // Fewer channels out than in.
        {{kS16, 44100, 2}, {kS16, 44100, 1}, 1.0f, "abuffer,aformat,abuffersink"},
        {{kS16, 44100, 2}, {kFlt, 44100, 2}, 1.0f, "abuffer,aformat,abuffersink"},
        {{kFlt, 44100, 2}, {kFlt, 48000, 2}, 1.0f, "abuffer,aformat,abuffersink"},
        {{kFlt, 44100, 2}, {kFlt, 44100, 2}, 1.25f, "abuffer,atempo,abuffersink"},
        {{kFlt, 44100, 2}, {kFlt, 44100, 2}, 0.0f, "abuffer,abuffersink"},
        {{kFlt, 44100, 2}, {kFlt, 44100, 2}, -1.0f, "abuffer,abuffersink"},
        {{kS16, 24000, 1}, {kFlt, 32000, 1}, 1.5f, "abuffer,atempo,aformat,abuffersink"},
        {{kFltp, 48000, 6}, {kFlt, 48000, 2}, 0.5f, "abuffer,atempo,aformat,abuffersink"},
    };
    for (const Case& c : cases) {
        OptionParent parent;
        Strong<FFSampleFilter> filter = makeFilter(&parent, c.in, c.out, c.speed);
        ASSERT_EQ(filter->open(), 0) << c.chain;
        EXPECT_EQ(builtChain(*filter), c.chain);
        EXPECT_EQ(filter->getIntValue(65601, -1), c.out.rate);
        EXPECT_EQ(filter->getIntValue(65590, -1), c.out.channels);
        filter->close();
        EXPECT_EQ(filter->chain(), "");
    }
}

TEST(FFSampleFilterBuild, TempoRunsAtTheInputRate) {
    // The rate converter FFmpeg inserts comes after atempo, not before it:
    // atempo would otherwise work on every resampled sample.
    OptionParent parent;
    // One second of input is 24000 samples at atempo, 16000 after it, and 29400 once resampled to
    // 44100. This reads chain() directly because builtChain() would hide the position of
    // aresample.
    Strong<FFSampleFilter> filter = makeFilter(&parent, {kFlt, 24000, 2}, {kFlt, 44100, 2}, 1.5f);
    ASSERT_EQ(filter->open(), 0);
    EXPECT_EQ(filter->chain(), "abuffer,atempo,aresample,aformat,abuffersink");
    filter->close();
}

TEST(FFSampleFilterBuild, RefusesWhatFFmpegCannotBuild) {
    struct Case {
        const char* what;
        Format in, out;
        float speed;
    } cases[] = {
        {"input rate 0", {kS16, 0, 2}, {kS16, 44100, 2}, 1.0f},
        {"output rate 0", {kS16, 44100, 2}, {kS16, 0, 2}, 1.0f},
        {"input channels 0", {kS16, 44100, 0}, {kS16, 44100, 2}, 1.0f},
        {"output channels 0", {kS16, 44100, 2}, {kS16, 44100, 0}, 1.0f},
        {"no input format", {-1, 44100, 2}, {kS16, 44100, 2}, 1.0f},
        {"unknown output format", {kS16, 44100, 2}, {99, 44100, 2}, 1.0f},
        {"speed below atempo's range", {kS16, 44100, 2}, {kS16, 44100, 2}, 0.4f},
        {"speed above atempo's range", {kS16, 44100, 2}, {kS16, 44100, 2}, 200.0f},
    };
    for (const Case& c : cases) {
        OptionParent parent;
        Strong<FFSampleFilter> filter = makeFilter(&parent, c.in, c.out, c.speed);
        EXPECT_LT(filter->open(), 0) << c.what;
        EXPECT_EQ(filter->chain(), "") << c.what;
        // Starting after a failed open() must not make the filter usable: write() and read() below
        // still refuse.
        filter->start();
        zvm::PCMBuffer pcm;
        pcm.setIntValue(53, 4);
        const unsigned char zeros[64] = {0};
        pcm.fill(zeros, sizeof(zeros), 0);
        EXPECT_EQ(filter->write(&pcm), -1) << c.what;
        zvm::AVBuffer* out = nullptr;
        // The answer must be -1 and not 4, since a caller takes 4 to mean that a later read may
        // succeed.
        EXPECT_EQ(filter->read(out, 0), -1) << c.what;
        EXPECT_EQ(out, nullptr);
        filter->stop();
        filter->close();
    }
}

TEST(FFSampleFilterBuild, KeysChooseTheirSide) {
    OptionParent parent;
    Strong<FFSampleFilter> filter(new FFSampleFilter(&parent, 3));
    EXPECT_EQ(filter->setIntValue(52, kS16), 0);
    EXPECT_EQ(filter->setIntValue(65588, kFlt), 0);
    EXPECT_EQ(filter->setIntValue(65, 22050), 0);
    EXPECT_EQ(filter->setIntValue(65601, 48000), 0);
    EXPECT_EQ(filter->getIntValue(52, -9), kS16);
    EXPECT_EQ(filter->getIntValue(65588, -9), kFlt);
    EXPECT_EQ(filter->getIntValue(65, -9), 22050);
    EXPECT_EQ(filter->getIntValue(65601, -9), 48000);
    // There is no third side: such a key goes to the module base.
    EXPECT_EQ(filter->setIntValue(0x20000 | 65, 8000), -1);
    // 0x20000 | 65 is 131137: its low bits match the rate key, but its side bit is neither 0 nor
    // 0x10000. The getter therefore returns the default passed in.
    EXPECT_EQ(filter->getIntValue(0x20000 | 65, -9), -9);
    // Key 174 gives the pool's size and key 156 the buffers free in it. They agree while no buffer
    // is out.
    EXPECT_EQ(filter->getIntValue(174, -9), 3);
    EXPECT_EQ(filter->getIntValue(156, -9), 3);
    const double wide = 1.5;
    // The speed is read as a four-byte float, so the eight bytes of a double are refused, as is a
    // null pointer with the right size. The speed stays at 1.0 after both.
    EXPECT_EQ(filter->setValue(262, &wide, sizeof(wide)), -1);
    EXPECT_EQ(filter->setValue(262, nullptr, 4), -1);
    EXPECT_FLOAT_EQ(filter->speed(), 1.0f);
}

// ---------------------------------------------------------------- converting

class FFSampleFilterMedia : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"ag-mono-24k.wav", "ag-stereo-44k.wav", "ag-side-ac3.ac3"}) {
            // A skip here keeps the test body from running, but googletest still calls TearDown(),
            // so a derived fixture must cope with members that were never set up.
            if (!zvtest::mediaReady(name)) GTEST_SKIP() << name << " is missing (run through ctest)";
        }
    }
    // As a fixture member it outlives the filters that hold a pointer to it, including one kept
    // alive by a buffer after its Strong is gone.
    OptionParent parent;
};

TEST_F(FFSampleFilterMedia, ResamplesLikeFFmpeg) {
    const auto frames = zvtest::decodeAudioFrames(zvtest::mediaPath("ag-mono-24k.wav"));
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames[0]->format, kFlt);
    const std::vector<float> reference = zvtest::readFloatFile(zvtest::mediaPath("ag-mono-24k-to-32k.f32le"));
    // Both kinds of input are held to the same reference, so a frame buffer and a plain PCM copy
    // must convert to identical samples.
    for (bool copy : {false, true}) {
        Strong<FFSampleFilter> filter = makeFilter(&parent, {kFlt, 24000, 1}, {kFlt, 32000, 1}, 1.0f);
        ASSERT_EQ(filter->open(), 0);
        filter->start();
        const Output out = run(*filter, frames, copy);
        SCOPED_TRACE(copy ? "copied PCM" : "frame buffers");
        // In mono, 256 floats are 256 samples, or 8 ms at 32000 Hz.
        expectLeadingPart(out.samples, reference, 256);
        filter->stop();
        filter->close();
    }
}

TEST_F(FFSampleFilterMedia, ChangesTempoLikeFFmpeg) {
    const auto frames = zvtest::decodeAudioFrames(zvtest::mediaPath("ag-stereo-44k.wav"));
    ASSERT_FALSE(frames.empty());
    const std::vector<float> reference = zvtest::readFloatFile(zvtest::mediaPath("ag-stereo-tempo-1.5.f32le"));
    Strong<FFSampleFilter> filter = makeFilter(&parent, {kFlt, 44100, 2}, {kFlt, 44100, 2}, 1.5f);
    ASSERT_EQ(filter->open(), 0);
    filter->start();
    const Output out = run(*filter, frames);
    // The allowance counts interleaved floats, so this is 4096 samples for each of the two
    // channels.
    expectLeadingPart(out.samples, reference, 2 * 4096);
    // The length shrinks by the speed (atempo keeps a window back).
    const double expected = static_cast<double>(inputSamples(frames)) / 1.5;
    // One second of 44100 samples should come out as about 29400.
    EXPECT_NEAR(static_cast<double>(out.samples.size() / 2), expected, 2048.0);
}

TEST_F(FFSampleFilterMedia, KeepsTheSoundOfALayoutOtherThanAnnounced) {
    // AC-3 decodes as 5.1(side); six channels announced without a layout
    // mean FFmpeg's default six-channel layout, 5.1.
    const auto frames = zvtest::decodeAudioFrames(zvtest::mediaPath("ag-side-ac3.ac3"));
    ASSERT_FALSE(frames.empty());
    // In FFmpeg this constant is the layout with side speakers; the default for six channels has
    // back speakers and its own constant. The check makes sure that the input really differs from
    // the default.
    AVChannelLayout side = AV_CHANNEL_LAYOUT_5POINT1;
    ASSERT_EQ(av_channel_layout_compare(&frames[0]->ch_layout, &side), 0);
    for (int layout : {0, static_cast<int>(AV_CH_LAYOUT_5POINT1)}) {
        Strong<FFSampleFilter> filter = makeFilter(&parent, {kFltp, 48000, 6}, {kFlt, 48000, 2}, 1.0f);
        // Key 55 carries the layout mask and must be set before open(). Zero leaves the layout
        // unannounced, the other value names the one the frames really have.
        filter->setIntValue(55, layout);
        ASSERT_EQ(filter->open(), 0);
        filter->start();
        const Output out = run(*filter, frames);
        EXPECT_NEAR(static_cast<double>(out.samples.size() / 2), static_cast<double>(inputSamples(frames)), 1024.0);
        // A length check alone would pass on silence, so both channels of the downmix must also be
        // clearly audible.
        EXPECT_GT(rms(out.samples, 2, 0), 0.1) << "layout " << layout;
        EXPECT_GT(rms(out.samples, 2, 1), 0.1) << "layout " << layout;
    }
}

TEST_F(FFSampleFilterMedia, BuffersCarryTheWrittenKeys) {
    const auto frames = zvtest::decodeAudioFrames(zvtest::mediaPath("ag-mono-24k.wav"));
    ASSERT_GE(frames.size(), 4u);
    for (float speed : {1.0f, 1.5f}) {
        // Format, rate and channels all change here, so the keys read back below can only match if
        // they describe the output and not the input.
        Strong<FFSampleFilter> filter = makeFilter(&parent, {kFlt, 24000, 1}, {kFltp, 32000, 2}, speed);
        ASSERT_EQ(filter->open(), 0);
        filter->start();
        int seen = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            // Each input has its own value for key 67, so the check below shows that an output
            // carries the keys of the latest write: after the frame with i = 3 it must be 1003.
            zvm::AVBuffer* in = frameBuffer(frames[i].get(), 7, 1000 + static_cast<int64_t>(i));
            in->setIntValue(279, 33);
            in->setIntValue(3, 2);
            in->setInt64Value(900, 4242);
            ASSERT_EQ(filter->write(in), 0);
            in->giveBack();
            zvm::AVBuffer* out = nullptr;
            while (filter->read(out, 0) == 0) {
                ++seen;
                EXPECT_EQ(out->bufType(), zvm::kBufferAudio);
                EXPECT_EQ(out->getSize(), FFSampleFilter::kFrameMark);
                EXPECT_EQ(out->getIntValue(96, -1), 7);
                EXPECT_EQ(out->getIntValue(279, -1), 33);
                EXPECT_EQ(out->getIntValue(3, -1), 2);
                EXPECT_EQ(out->getInt64Value(67, 0), 1000 + i);
                EXPECT_EQ(out->getInt64Value(900, 0), 4242u);
                EXPECT_EQ(out->getIntValue(52, -1), kFltp);
                EXPECT_EQ(out->getIntValue(54, -1), 2);
                EXPECT_EQ(out->getIntValue(65, -1), 32000);
                // Bytes over both planes: samples per channel times 2 channels times 4 bytes, so
                // 1000 samples give 8000.
                EXPECT_EQ(out->getIntValue(74, -1), out->getIntValue(53, 0) * 2 * 4);
                float carried = 0.0f;
                EXPECT_EQ(out->getValue(262, &carried, sizeof(carried)), 0);
                EXPECT_FLOAT_EQ(carried, speed);
                // giveBack() hands the buffer to this object, which is how it returns to the pool.
                EXPECT_EQ(out->getRecycle(), static_cast<zvm::AVRecycle*>(filter.get()));
                out->giveBack();
            }
        }
        // A single write may yield nothing while atempo fills its window, so the loop above may
        // not run for each frame. Without this check the test could pass with no output at all.
        EXPECT_GT(seen, 0) << speed;
        // All eight buffers, makeFilter()'s default pool, must be free again.
        EXPECT_EQ(filter->getIntValue(156, -1), 8);
    }
}

TEST_F(FFSampleFilterMedia, KeptFramesStayTheCallers) {
    const auto frames = zvtest::decodeAudioFrames(zvtest::mediaPath("ag-stereo-44k.wav"));
    ASSERT_FALSE(frames.empty());
    for (int keep : {0, 1}) {
        // Set before the filter is made, so the option is in place whenever the filter asks for
        // it.
        parent.keepFrames = keep;
        Strong<FFSampleFilter> filter = makeFilter(&parent, {kFlt, 44100, 2}, {kS16, 44100, 2}, 1.0f);
        ASSERT_EQ(filter->open(), 0);
        filter->start();
        zvm::AVBuffer* in = frameBuffer(frames[0].get());
        ASSERT_EQ(filter->write(in), 0);
        const AVFrame* frame = reinterpret_cast<const AVFrame*>(in->getData());
        // Kept: still the caller's samples; handed over: FFmpeg took them.
        EXPECT_EQ(frame->nb_samples != 0, keep == 1) << keep;
        in->giveBack();
        Output out;
        drain(*filter, out);
        // Both modes must deliver every sample. With the rate and speed unchanged nothing is held
        // back, so 1024 stereo samples in give 2048 values out.
        EXPECT_EQ(out.samples.size(), static_cast<size_t>(frames[0]->nb_samples) * 2);
    }
}

// ---------------------------------------------------------------- frame pool

// A buffer that says when it is deleted.
class WatchedBuffer : public zvm::AVBuffer {
public:
    explicit WatchedBuffer(bool* deleted) : AVBuffer(zvm::kBufferAudio), mDeleted(deleted) {}
    ~WatchedBuffer() override { *mDeleted = true; }

private:
    // Not owned: the flag belongs to the test and must outlive the buffer, whose destructor writes
    // to it.
    bool* mDeleted;
};

TEST(FFSampleFilterPool, TakesBackOnlyFrameBuffers) {
    OptionParent parent;
    Strong<FFSampleFilter> filter(new FFSampleFilter(&parent, 2));
    EXPECT_EQ(filter->getIntValue(156, -1), 2);

    bool deleted = false;
    auto* plain = new WatchedBuffer(&deleted);
    // This buffer has the audio type but no kFrameMark, so the filter has to delete it instead of
    // keeping it.
    plain->setRecycle(filter.get());
    plain->giveBack();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(filter->getIntValue(156, -1), 2);

    // A full pool does not grow (the buffer is deleted: no leak under ASan).
    auto* extra = new FFAudioBuffer();
    // Marked just like a buffer of the pool, so this one is turned away for lack of room and not
    // for its kind.
    extra->setRefData(extra->getMutData(), FFSampleFilter::kFrameMark);
    extra->setRecycle(filter.get());
    extra->giveBack();
    EXPECT_EQ(filter->getIntValue(156, -1), 2);
}

TEST_F(FFSampleFilterMedia, LivesUntilItsLastBufferIsBack) {
    const auto frames = zvtest::decodeAudioFrames(zvtest::mediaPath("ag-mono-24k.wav"));
    zvm::AVBuffer* out = nullptr;
    {
        Strong<FFSampleFilter> filter = makeFilter(&parent, {kFlt, 24000, 1}, {kS16, 24000, 1}, 1.0f);
        ASSERT_EQ(filter->open(), 0);
        filter->start();
        zvm::AVBuffer* in = frameBuffer(frames[0].get());
        ASSERT_EQ(filter->write(in), 0);
        in->giveBack();
        ASSERT_EQ(filter->read(out, 0), 0);
        // Stopping and closing while a buffer is out must leave that buffer's samples readable, as
        // checked after the block.
        filter->stop();
        filter->close();
    }
    // The holder is gone; the buffer out keeps the filter (and its pool).
    ASSERT_NE(out->getRecycle(), nullptr);
    // The one remaining reference is the buffer's own. giveBack() releases it, so neither the
    // buffer nor the filter may be touched afterwards.
    EXPECT_EQ(out->getRecycle()->refCount(), 1);
    EXPECT_NE(reinterpret_cast<const AVFrame*>(out->getData())->nb_samples, 0);
    out->giveBack();
}

// With every buffer out, read() waits until one comes back, or the filter is
// stopped or closed.
class FFSampleFilterConcurrency : public FFSampleFilterMedia {
protected:
    // A filter of one buffer, that buffer out, and more audio waiting.
    void prepare() {
        frames = zvtest::decodeAudioFrames(zvtest::mediaPath("ag-mono-24k.wav"));
        filter = makeFilter(&parent, {kFlt, 24000, 1}, {kS16, 24000, 1}, 1.0f, 1);
        ASSERT_EQ(filter->open(), 0);
        filter->start();
        // Three writes leave converted audio waiting after the first read has taken the only
        // buffer. A second read then lacks a buffer and not data, so it has to wait instead of
        // returning 4.
        for (int i = 0; i < 3; ++i) {
            zvm::AVBuffer* in = frameBuffer(frames[static_cast<size_t>(i)].get());
            ASSERT_EQ(filter->write(in), 0);
            in->giveBack();
        }
        ASSERT_EQ(filter->read(held, 0), 0);
        ASSERT_EQ(filter->getIntValue(156, -1), 0);
    }
    std::future<int> readAsync() {
        // The async policy forces a separate thread. A deferred call would run inside get(), after
        // the event that is meant to wake it.
        return std::async(std::launch::async, [this] {
            zvm::AVBuffer* out = nullptr;
            const int ret = filter->read(out, 0);
            if (out) out->giveBack();
            return ret;
        });
    }
    // Also runs after a skip, when both members are still null, and after tests that already
    // stopped or closed the filter, so both calls must bear repeating.
    void TearDown() override {
        if (held) held->giveBack();
        if (filter) {
            filter->stop();
            filter->close();
        }
    }

    std::vector<zvtest::FramePtr> frames;
    Strong<FFSampleFilter> filter;
    // The pool's only buffer, owned by the fixture while set. It must be cleared once given back,
    // or TearDown() would give it back twice.
    zvm::AVBuffer* held = nullptr;
};

TEST_F(FFSampleFilterConcurrency, ReadWaitsForTheBufferToComeBack) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    std::future<int> reader = readAsync();
    // Whether the reader is already waiting or only starts later, it finds the returned buffer and
    // gets 0, so the test needs no delay.
    std::thread([b = held] { b->giveBack(); }).join();
    held = nullptr;
    EXPECT_EQ(reader.get(), 0);
}

TEST_F(FFSampleFilterConcurrency, StopEndsTheWait) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    std::future<int> reader = readAsync();
    // The held buffer stays out, so only stop() can end the wait. A reader that starts after it
    // gets -1 as well.
    filter->stop();
    EXPECT_EQ(reader.get(), -1);
}

TEST_F(FFSampleFilterConcurrency, CloseEndsTheWait) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    std::future<int> reader = readAsync();
    // Closes without a stop() first: close() must wake the reader by itself and still take the
    // chain down.
    filter->close();
    EXPECT_EQ(reader.get(), -1);
    EXPECT_EQ(filter->chain(), "");
}

} // namespace
