/*
 * Checks an AudioGraph end to end by placing it between a fake decoder, which queues parameter,
 * audio and end buffers, and the test itself, which reads the graph's output. GraphHarness owns
 * the store, the decoder, the message recorder and the graph. Settings go into the store or
 * decoder first, then make() or run() builds the graph, feed() queues the stream and collect()
 * drains the output into plain vectors. The results are compared with the decoded input, with
 * reference files or with counts computed from the input. Some tests leave the graph unstarted and
 * call its steps directly on the test's thread, while the last group runs readers and writers on
 * threads of their own.
 */
#include "player/audio/AudioGraph.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVFrameBuffer.h"
#include "core/zvm/AVHandler.h"
#include "core/zvm/Strong.h"
#include "player/formats/FFFrameBuffer.h"
#include "tests/audio/AudioGraphFakes.h"
#include "tests/audio/LoudnessFakes.h"
#include "tests/core/TestUtil.h"
#include "tests/support/AudioFrames.h"
#include "tests/support/TestMedia.h"

namespace {

namespace zvm = com::xq::zvm;
using com::xq::yqbkit::RefPtr;
using zvm::AVBuffer;
using zvm::Strong;
using zvm::player::AudioGraph;
using zvtest::FakeDecoder;
using zvtest::GraphStore;

constexpr int kU8 = AV_SAMPLE_FMT_U8;
constexpr int kS16 = AV_SAMPLE_FMT_S16;
constexpr int kS16p = AV_SAMPLE_FMT_S16P;
constexpr int kFlt = AV_SAMPLE_FMT_FLT;
constexpr int kFltp = AV_SAMPLE_FMT_FLTP;
// The `what` value by which GraphHarness::errors() picks error posts out of the recorded messages.
constexpr int kMsgIsError = 18;
// Limits each wait for a buffer, so a graph that stalls makes collect() return with `ended` false.
constexpr int kWaitMs = 10000;

// Output parameters as the graph announced them (a code-14 copy).
struct Announced {
    // Taken from keys 65, 54, 52 and 53 in this order. A key the buffer lacks shows as 0, or as -1
    // for the format, because 0 is itself a valid sample format (kU8).
    int rate, channels, format, samples;
};

// What one collect() call saw, copied out of the buffers so that it stays usable after they are
// given back and the graph is shut down.
struct Collected {
    std::vector<Announced> params;
    // Buffers in the order read: 'p' parameters, 'a' audio, 'e' end.
    std::string order;
    // Interleaved values from the audio buffers joined together, so the size counts channels too:
    // 100 stereo sample frames give 200 entries.
    std::vector<float> samples;
    // One entry for each audio buffer, as in `rates`; the parameter and end buffers add none.
    std::vector<int64_t> pts;
    std::vector<int> rates;
    // Channels and format are overwritten by each audio buffer, so they describe the last one. The
    // starting 0 and -1 remain when no audio arrived.
    int channels = 0;
    int format = -1;
    // Set only by an end-of-input buffer. A timeout or a failed read also leaves the loop but
    // keeps this false, which is how tests tell a finished stream from a stalled one.
    bool ended = false;
};

// Reads the graph's output until its end of stream (or a reader's timeout).
Collected collect(AudioGraph& graph) {
    Collected out;
    for (;;) {
        AVBuffer* buffer = nullptr;
        if (graph.read(buffer, kWaitMs) != 0 || !buffer) break;
        if (buffer->bufType() == zvm::kBufferAudio) {
            // The data pointer of an audio buffer is an AVFrame, not raw samples; rate, layout and
            // format are read from the frame itself.
            const auto* frame = reinterpret_cast<const AVFrame*>(buffer->getData());
            zvtest::appendInterleavedFloats(frame, out.samples);
            out.pts.push_back(static_cast<int64_t>(buffer->getInt64Value(67, 0)));
            out.rates.push_back(frame->sample_rate);
            out.channels = frame->ch_layout.nb_channels;
            out.format = frame->format;
            out.order += 'a';
        } else {
            // Control buffers with codes other than the two below are given back without leaving a
            // letter in `order`.
            const int code = buffer->getIntValue(zvm::kCtlKeyCode, -1);
            if (code == zvm::kCtlNewStreamParameters) {
                out.params.push_back({buffer->getIntValue(65, 0), buffer->getIntValue(54, 0),
                                      buffer->getIntValue(52, -1), buffer->getIntValue(53, 0)});
                out.order += 'p';
            } else if (code == zvm::kCtlEndOfInput) {
                out.ended = true;
                out.order += 'e';
                // The break skips the giveBack at the end of the loop, so the end buffer has to be
                // returned here.
                buffer->giveBack();
                break;
            }
        }
        buffer->giveBack();
    }
    return out;
}

// Root mean square over the values of all channels together, summed in double to limit rounding
// over long streams. {0.5, -0.5} gives sqrt(0.5 / 2) = 0.5, and an empty vector gives 0 instead of
// dividing by zero.
double rms(const std::vector<float>& samples) {
    double sum = 0.0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The frequency of one channel from its rising zero crossings.
double frequency(const std::vector<float>& samples, int channels, int channel, int rate) {
    // Both positions count sample frames, not vector entries, so the result does not depend on the
    // number of channels.
    int first = -1, last = -1, crossings = 0;
    const int n = static_cast<int>(samples.size()) / channels;
    for (int i = 1; i < n; ++i) {
        const float a = samples[static_cast<size_t>((i - 1) * channels + channel)];
        const float b = samples[static_cast<size_t>(i * channels + channel)];
        // Only a step from below zero to zero or above counts, which happens once per period of a
        // plain tone.
        if (a < 0.0f && b >= 0.0f) {
            if (first < 0) first = i;
            last = i;
            ++crossings;
        }
    }
    // N crossings enclose N - 1 periods. With 101 crossings from frame 44 to frame 4454 at 44100
    // Hz this is 100 * 44100 / 4410 = 1000 Hz. Fewer than two crossings give 0, which also keeps
    // last - first from being a zero divisor.
    return crossings > 1 ? (crossings - 1) * static_cast<double>(rate) / (last - first) : 0.0;
}

// Requires `ours` to equal the start of the reference value for value, and to stop at most
// tailAllowance entries early. The allowance counts interleaved values, so 256 means 256 mono
// frames but only 128 stereo ones. A failed ASSERT leaves this helper only; the calling test
// continues.
void expectLeadingPart(const std::vector<float>& ours, const std::vector<float>& reference, size_t tailAllowance) {
    ASSERT_FALSE(reference.empty());
    ASSERT_FALSE(ours.empty());
    // Has to hold before the loop below, which indexes the reference with positions of `ours`.
    ASSERT_LE(ours.size(), reference.size());
    // Written as a sum because the sizes are unsigned and a subtraction could wrap. With 1000
    // reference values and an allowance of 256, lengths from 744 to 1000 pass.
    EXPECT_GE(ours.size() + tailAllowance, reference.size());
    size_t mismatches = 0;
    // Differences are counted and checked once, so a shifted stream reports a single number
    // instead of one failure per sample.
    for (size_t i = 0; i < ours.size(); ++i) mismatches += ours[i] != reference[i] ? 1 : 0;
    EXPECT_EQ(mismatches, 0u);
}

// A graph between a fake decoder and the test as its outlet.
class GraphHarness {
public:
    // The default tables hold two rates and two packed formats. Tests that need others replace
    // them before make().
    GraphHarness() : store(RefPtr<GraphStore>::makeNew()), decoder(new FakeDecoder()) {
        store->setRates({44100, 48000});
        store->setFormats({kS16, kFlt});
        looper = RefPtr<zvtest::PostRecorder>::makeNew();
        handler = RefPtr<zvm::AVHandler>::makeNew(RefPtr<zvm::AVLooper2>(looper.get()));
    }
    // Also covers a test that leaves early through a failed ASSERT: the graph is still stopped and
    // closed before the members go.
    ~GraphHarness() { shutdown(); }

    // Table sizes answered upstream, as the player's module chain does.
    AudioGraph& make() {
        // The sizes are copied from the store at this moment, so a table changed after make()
        // would no longer match the count the decoder answers.
        decoder->setInt(88, static_cast<int>(store->rates.size()));
        decoder->setInt(87, static_cast<int>(store->formats.size()));
        // The same fake decoder is passed for two of the constructor arguments, so options and
        // controls the graph sends to either reach one recorder.
        graph = Strong<AudioGraph>(
            new AudioGraph(0, decoder.get(), RefPtr<zvm::AVOptionStore>(store.get()), decoder.get()));
        graph->setHandler(handler);
        return *graph;
    }
    AudioGraph& run() {
        // Tests that must set options or write a device report between construction and opening
        // call make() and do open() and start() themselves. The checks are EXPECT because a gtest
        // ASSERT cannot be used in a function that returns a value.
        make();
        EXPECT_EQ(graph->open(), 0);
        EXPECT_EQ(graph->start(), 0);
        return *graph;
    }
    // Parameters, every frame and the end of the stream.
    void feed(const std::vector<zvtest::FramePtr>& frames, int64_t step = 0) {
        // front() needs at least one frame, which is why the tests assert that the decoded input
        // is not empty before feeding it.
        decoder->push(zvtest::parameterBuffer(frames.front().get()));
        // With step 10 the frames carry 0, 10, 20 and so on; the default step leaves each pts at
        // 0.
        int64_t pts = 0;
        for (const zvtest::FramePtr& f : frames) {
            decoder->push(zvtest::decodedBuffer(f.get(), 0, pts));
            pts += step;
        }
        decoder->push(zvtest::endBuffer());
    }
    // The order matters: the decoder is finished first, then the graph is stopped, and only then
    // closed. A second call finds no graph and merely finishes the decoder again, so a test may
    // shut down by hand before the destructor does. The reference returned by make() or run() must
    // not be used afterwards.
    void shutdown() {
        decoder->finish();
        if (graph) {
            graph->stop();
            graph->close();
            graph = Strong<AudioGraph>();
        }
    }
    // Returns a copy of the error posts in recorded order. Posts with another `what` are left out,
    // so an empty result does not mean that nothing was posted.
    std::vector<zvtest::PostRecorder::Posted> errors() {
        std::vector<zvtest::PostRecorder::Posted> out;
        for (const auto& p : looper->all()) {
            if (p.what == kMsgIsError) out.push_back(p);
        }
        return out;
    }

    // Public so that tests can prepare the store and the decoder before the graph exists. The
    // graph is declared last and would therefore be released first, ahead of what it was built
    // from.
    RefPtr<GraphStore> store;
    Strong<FakeDecoder> decoder;
    RefPtr<zvtest::PostRecorder> looper;
    RefPtr<zvm::AVHandler> handler;
    Strong<AudioGraph> graph;
};

// Counts values across channels, the same unit as Collected::samples.size(): a stereo frame of
// 1024 samples adds 2048.
size_t sampleCount(const std::vector<zvtest::FramePtr>& frames) {
    size_t n = 0;
    for (const zvtest::FramePtr& f : frames) n += static_cast<size_t>(f->nb_samples * f->ch_layout.nb_channels);
    return n;
}

// Uses the same conversion as collect(), so audio that passed the graph untouched compares exactly
// equal, without a tolerance.
std::vector<float> interleaved(const std::vector<zvtest::FramePtr>& frames) {
    std::vector<float> out;
    for (const zvtest::FramePtr& f : frames) zvtest::appendInterleavedFloats(f.get(), out);
    return out;
}

// ---------------------------------------------------------------- choices

TEST(AudioGraphChoice, RateComesFromTheTable) {
    // A listed rate is kept. The fourth row shows that the order of the table counts: 8000 with
    // {48000, 44100} gives the first entry, 48000, although 44100 is closer. An empty table gives
    // -1.
    struct Case {
        std::vector<int32_t> rates;
        int in, expected;
    } cases[] = {
        {{44100, 48000}, 32000, 44100}, {{44100, 48000}, 96000, 48000}, {{44100, 48000}, 48000, 48000},
        {{48000, 44100}, 8000, 48000},  {{22050, 32000}, 44100, 32000}, {{}, 44100, -1},
    };
    for (const Case& c : cases) {
        GraphHarness h;
        // The table is replaced before make(), which reports its size to the graph.
        h.store->setRates(c.rates);
        AudioGraph& graph = h.make();
        EXPECT_EQ(graph.selectSampleRate(c.in), c.expected) << c.in;
    }
}

TEST(AudioGraphChoice, FormatComesFromTheTable) {
    // The rows walk through the fallbacks in order: the format itself if listed, then the packed
    // form of a planar one, then 16-bit if the table has it, and at last unsigned 8-bit. Double
    // with {kS16, kFlt} therefore ends at kS16. An empty table gives -1.
    struct Case {
        std::vector<int> formats;
        int in, expected;
    } cases[] = {
        {{kS16, kFlt}, kFltp, kFlt},       // planar float not listed: its packed form
        {{kS16, kFlt}, kFlt, kFlt},        //
        {{kS16, kFlt, kFltp}, kFltp, kFltp}, //
        {{kS16, kFlt}, kS16p, kS16},       //
        {{kS16, kFlt}, AV_SAMPLE_FMT_DBL, kS16},
        {{kFlt}, AV_SAMPLE_FMT_S32, kU8},  // neither listed nor 16-bit there
        {{}, kFlt, -1},
    };
    for (const Case& c : cases) {
        GraphHarness h;
        h.store->setFormats(c.formats);
        AudioGraph& graph = h.make();
        EXPECT_EQ(graph.selectSampleFormat(c.in), c.expected) << c.in;
    }
}

TEST(AudioGraphChoice, AnExternalVoiceTakesTheConfiguredFormat) {
    GraphHarness h;
    // The default table alone would turn planar float into kFlt, as the table test above shows, so
    // getting kS16 proves that the configured value took precedence.
    h.store->config->setIntValue(42026, kS16);
    h.decoder->setInt(214, 312);
    EXPECT_EQ(h.make().selectSampleFormat(kFltp), kS16);
}

// ---------------------------------------------------------------- media

class AudioGraphMedia : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. Only the three input files are looked for
    // here; a missing reference file shows up later as an empty vector in expectLeadingPart().
    void SetUp() override {
        for (const char* name : {"ag-mono-24k.wav", "ag-stereo-44k.wav", "ag-surround-48k.wav"}) {
            if (!zvtest::mediaReady(name)) GTEST_SKIP() << name << " is missing (run through ctest)";
        }
    }
    static std::vector<zvtest::FramePtr> frames(const char* name) {
        return zvtest::decodeAudioFrames(zvtest::mediaPath(name));
    }
    // Host processors outlive the store that may hold them.
    zvtest::ScalingHostProcessor processor;
    // A second processor for the test in which the store's one is exchanged while the graph still
    // has the first open.
    zvtest::ScalingHostProcessor other;
    // Members are destroyed in reverse order, so the harness has to stay below the processors: its
    // store may still call release on one of them while it goes away.
    GraphHarness h;
};

TEST_F(AudioGraphMedia, PassesAudioTheDeviceTakesUnchanged) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    AudioGraph& graph = h.run();
    h.feed(in);
    const Collected out = collect(graph);
    EXPECT_TRUE(out.ended);
    // No filter was built at all, which is stronger than a filter that happens to change nothing.
    EXPECT_FALSE(graph.mainFilter());
    EXPECT_EQ(out.samples, interleaved(in));
    // The out parameters come from the first buffer, ahead of it.
    ASSERT_EQ(out.params.size(), 1u);
    EXPECT_EQ(out.order.substr(0, 2), "pa");
    EXPECT_EQ(out.params[0].rate, 44100);
    EXPECT_EQ(out.params[0].channels, 2);
    EXPECT_EQ(out.params[0].format, kFlt);
    // The announced sample count is that of the first frame, not a fixed size.
    EXPECT_EQ(out.params[0].samples, in.front()->nb_samples);
    EXPECT_TRUE(h.errors().empty());
}

TEST_F(AudioGraphMedia, ResamplesToTheNearestRateLikeFFmpeg) {
    const auto in = frames("ag-mono-24k.wav");
    ASSERT_FALSE(in.empty());
    // 24000 is not in this table, so a conversion is needed, and 32000 is what the reference file
    // was made for.
    h.store->setRates({32000, 44100, 48000});
    AudioGraph& graph = h.run();
    h.feed(in);
    const Collected out = collect(graph);
    EXPECT_TRUE(out.ended);
    expectLeadingPart(out.samples, zvtest::readFloatFile(zvtest::mediaPath("ag-mono-24k-to-32k.f32le")), 256);
    ASSERT_FALSE(out.params.empty());
    EXPECT_EQ(out.order[0], 'p');
    // The last announcement is checked because the graph may announce parameters again once its
    // filter is in place.
    EXPECT_EQ(out.params.back().rate, 32000);
    EXPECT_EQ(out.params.back().channels, 1);
    // Key 65 answers with the rate that leaves the graph, key 142 with the rate that came in.
    EXPECT_EQ(graph.getIntValue(65, 0), 32000);
    EXPECT_EQ(graph.getIntValue(142, 0), 24000);
}

TEST_F(AudioGraphMedia, SixChannelsPassUntilTheDeviceReportsTwo) {
    const auto in = frames("ag-surround-48k.wav");
    ASSERT_FALSE(in.empty());
    {
        // Unreported: six channels go on as they are.
        AudioGraph& graph = h.run();
        h.feed(in);
        const Collected out = collect(graph);
        EXPECT_EQ(out.channels, 6);
        EXPECT_EQ(out.samples, interleaved(in));
        h.shutdown();
    }
    // A separate harness gives the second half a fresh decoder queue and store; the first graph is
    // already shut down.
    GraphHarness reported;
    AudioGraph& graph = reported.make();
    // The option and the device report are both in place before open(), so they apply from the
    // first frame. Key 366 accompanies a reported channel count here, while the rate test below
    // sets 365.
    graph.setIntValue(366, 1);
    zvm::AVCtlPack2 device(zvm::kCtlAudioDeviceOpen, 65, 48000, 54, 2);
    graph.write(&device);
    ASSERT_EQ(graph.open(), 0);
    ASSERT_EQ(graph.start(), 0);
    reported.feed(in);
    const Collected out = collect(graph);
    EXPECT_EQ(out.channels, 2);
    // The allowance of 4096 values is 2048 stereo frames.
    expectLeadingPart(out.samples, zvtest::readFloatFile(zvtest::mediaPath("ag-surround-downmix.f32le")), 4096);
    ASSERT_FALSE(out.params.empty());
    EXPECT_EQ(out.params.back().channels, 2);
    // A 'p' at position 0 means that the parameters were read ahead of the first audio buffer.
    EXPECT_EQ(out.order.find('p'), 0u);
}

TEST_F(AudioGraphMedia, AnAC3StreamOfTheSideLayoutKeepsItsSoundWhenDownmixed) {
    // SetUp does not look for this file, so the test checks for it on its own.
    if (!zvtest::mediaReady("ag-side-ac3.ac3")) GTEST_SKIP() << "ag-side-ac3.ac3 is missing";
    // Decoded as 5.1(side), announced as six channels without a layout.
    const auto in = frames("ag-side-ac3.ac3");
    ASSERT_FALSE(in.empty());
    ASSERT_EQ(in.front()->format, kFltp);
    AudioGraph& graph = h.make();
    graph.setIntValue(366, 1);
    zvm::AVCtlPack2 device(zvm::kCtlAudioDeviceOpen, 65, 48000, 54, 2);
    graph.write(&device);
    ASSERT_EQ(graph.open(), 0);
    ASSERT_EQ(graph.start(), 0);
    h.feed(in);
    const Collected out = collect(graph);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(out.channels, 2);
    // The input is planar float, which the default table lacks, so its packed form comes out.
    EXPECT_EQ(out.format, kFlt);
    // Going from six channels to two keeps a third of the values: a 1536-sample frame has 9216
    // values before and 3072 after. The slack covers samples not delivered at the end.
    EXPECT_NEAR(static_cast<double>(out.samples.size()), static_cast<double>(sampleCount(in)) / 3.0, 2048.0);
    std::vector<float> left, right;
    // Splits the stereo stream so that each side is measured alone. A combined level could still
    // pass with one side silent.
    for (size_t i = 0; i + 1 < out.samples.size(); i += 2) {
        left.push_back(out.samples[i]);
        right.push_back(out.samples[i + 1]);
    }
    EXPECT_GT(rms(left), 0.1);
    EXPECT_GT(rms(right), 0.1);
    EXPECT_TRUE(h.errors().empty());
}

TEST_F(AudioGraphMedia, SpeedOneAndAHalfKeepsThePitch) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    // Set before the graph is built; speed() already reports it once run() returns, before any
    // buffer is fed.
    h.decoder->setFloat(262, 1.5f);
    AudioGraph& graph = h.run();
    EXPECT_FLOAT_EQ(graph.speed(), 1.5f);
    h.feed(in);
    const Collected out = collect(graph);
    EXPECT_TRUE(out.ended);
    expectLeadingPart(out.samples, zvtest::readFloatFile(zvtest::mediaPath("ag-stereo-tempo-1.5.f32le")),
                      2 * 4096);
    // Playing 1.5 times as fast leaves two thirds of the samples: 3000 values become 2000.
    const double expected = static_cast<double>(sampleCount(in)) / 1.5;
    EXPECT_NEAR(static_cast<double>(out.samples.size()), expected, 2 * 2048.0);
    // The two channels carry different tones, 1000 and 1500 Hz. Plain resampling to the higher
    // speed would raise them to 1500 and 2250 Hz, far outside these tolerances.
    EXPECT_NEAR(frequency(out.samples, 2, 0, 44100), 1000.0, 10.0);
    EXPECT_NEAR(frequency(out.samples, 2, 1, 44100), 1500.0, 15.0);
}

TEST_F(AudioGraphMedia, ADeviceRateReportRebuildsAndAnnouncesFirst) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    AudioGraph& graph = h.make();
    graph.setIntValue(365, 1);
    // Reports a rate of 48000 and -1 as the channel count. The expected two channels below show
    // that -1 does not replace the stream's own count.
    zvm::AVCtlPack2 device(zvm::kCtlAudioDeviceOpen, 65, 48000, 54, -1);
    graph.write(&device);
    ASSERT_EQ(graph.open(), 0);
    ASSERT_EQ(graph.start(), 0);
    h.feed(in);
    const Collected out = collect(graph);
    // The negotiated 44100, then the device's 48000 before any audio.
    ASSERT_GE(out.params.size(), 2u);
    EXPECT_EQ(out.params[0].rate, 44100);
    EXPECT_EQ(out.params[1].rate, 48000);
    EXPECT_EQ(out.params[1].channels, 2);
    // Both announcements precede the first audio buffer, so an outlet never gets frames at a rate
    // it has not been told of.
    EXPECT_EQ(out.order.substr(0, 2), "pp");
    ASSERT_FALSE(out.rates.empty());
    for (int r : out.rates) EXPECT_EQ(r, 48000);
    // Each second of input, 44100 frames, becomes 48000 frames.
    EXPECT_NEAR(static_cast<double>(out.samples.size()), sampleCount(in) * 48000.0 / 44100.0, 4096.0);
}

TEST_F(AudioGraphMedia, AFilterThatCannotBeBuiltLeavesTheAudioUnconverted) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    // One atempo takes nothing below 0.5.
    h.decoder->setFloat(262, 0.25f);
    AudioGraph& graph = h.run();
    h.feed(in);
    const Collected out = collect(graph);
    EXPECT_TRUE(out.ended);
    // With no usable filter the input goes on exactly as it came, at normal speed, instead of
    // being lost.
    EXPECT_EQ(out.samples, interleaved(in));
    const auto errors = h.errors();
    // A single post for the whole stream, so later frames do not repeat the error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, AudioGraph::kFilterError);
    EXPECT_EQ(errors[0].parameter, 6);
    EXPECT_EQ(errors[0].source, AudioGraph::kSourceId);
}

TEST_F(AudioGraphMedia, AFormatWithoutRateFailsOnceAndTheGraphGoesOn) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    AudioGraph& graph = h.run();
    auto* p = new zvm::AudioParameter();
    p->setIntValue(52, kS16);
    p->setIntValue(54, 2);
    // Format and channel count are valid; the zero rate is the only thing wrong with these
    // parameters.
    p->setIntValue(65, 0);
    h.decoder->push(p);
    h.decoder->push(zvtest::endBuffer());
    const Collected out = collect(graph);
    // The failed parameters do not stop the graph: the end buffer queued behind them still comes
    // through.
    EXPECT_TRUE(out.ended);
    ASSERT_EQ(h.errors().size(), 1u);
    EXPECT_FALSE(graph.mainFilter());
}

TEST_F(AudioGraphMedia, FixedPtsFollowTheInputsInOrder) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    h.decoder->setInt(25014, 1);
    h.decoder->setFloat(262, 1.5f);
    AudioGraph& graph = h.run();
    h.feed(in, 10);
    const Collected out = collect(graph);
    ASSERT_FALSE(out.pts.empty());
    // The i-th output buffer carries the pts of the i-th input whatever its length, so the third
    // one has 20 even though the speed shortens the audio.
    for (size_t i = 0; i < out.pts.size(); ++i) EXPECT_EQ(out.pts[i], static_cast<int64_t>(i) * 10) << i;
    // Inputs whose output is still inside atempo stay held.
    EXPECT_GT(graph.getIntValue(1075, 0), 0);
}

TEST_F(AudioGraphMedia, ASpeedControlIsPassedUpstream) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    AudioGraph& graph = h.run();
    h.decoder->push(zvtest::parameterBuffer(in.front().get()));
    // Queued behind the parameters and ahead of the audio, so the whole stream is played at the
    // new speed.
    h.decoder->push(new zvm::AVFloat1Pack(zvm::kCtlSpeed, 262, 2.0f));
    for (const zvtest::FramePtr& f : in) h.decoder->push(zvtest::decodedBuffer(f.get(), 0, 0));
    h.decoder->push(zvtest::endBuffer());
    const Collected out = collect(graph);
    EXPECT_FLOAT_EQ(graph.speed(), 2.0f);
    const auto sent = h.decoder->sentFloats();
    // Exactly one float goes up to the decoder, under the same key 262 that the control carried.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 262);
    EXPECT_FLOAT_EQ(sent[0].second, 2.0f);
    EXPECT_NEAR(static_cast<double>(out.samples.size()), sampleCount(in) / 2.0, 2 * 4096.0);
    // Stream start and end reached the decoder as events.
    const auto events = h.decoder->eventCodes();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), 70);
}

TEST_F(AudioGraphMedia, BuffersOfAnotherSerialAreDropped) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    AudioGraph& graph = h.run();
    h.decoder->push(zvtest::parameterBuffer(in.front().get()));
    // The second argument is the serial. The graph's own stays 0 here since no seek is written, so
    // the buffer marked 5 is discarded and the one marked 0 passes.
    h.decoder->push(zvtest::decodedBuffer(in[0].get(), 5, 0));
    h.decoder->push(zvtest::decodedBuffer(in[1].get(), 0, 0));
    h.decoder->push(zvtest::endBuffer());
    const Collected out = collect(graph);
    // One 'a' for two pushed frames: the stale one is gone, and neither the parameters nor the end
    // were dropped with it.
    EXPECT_EQ(out.order, "pae");
}

TEST_F(AudioGraphMedia, WithThreadOmittingTheReaderDoesTheWork) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    // Selects the mode in which the graph runs no thread, so the buffers are processed inside the
    // outlet's pull.
    h.store->config->setIntValue(49037, 2);
    AudioGraph& graph = h.make();
    // The outlet's side: an input pad linked to the graph's output.
    Strong<FakeDecoder> outlet(new FakeDecoder());
    RefPtr<zvm::AVStreamPad> pad = RefPtr<zvm::AVStreamPad>::makeNew<zvm::AVStreamInputPad>(outlet.get(), 1, -1);
    outlet->addInputPad(pad);
    ASSERT_EQ(outlet->linkTargetResponder(&graph), 0);
    ASSERT_EQ(graph.open(), 0);
    ASSERT_EQ(graph.start(), 0);
    h.feed(in);
    EXPECT_EQ(h.decoder->pulls(), 0); // no thread of its own
    zvm::AVCtlPack0 started(70);
    // The start event comes from the outlet's side, before the first pull.
    pad->sendEvent(&started);
    std::vector<float> samples;
    bool ended = false;
    // The count bounds the loop, so a graph that keeps producing buffers without an end fails the
    // check below instead of running forever.
    for (int i = 0; i < 10000 && !ended; ++i) {
        AVBuffer* buffer = nullptr;
        if (pad->pull(buffer, 0) != 0 || !buffer) break;
        if (buffer->bufType() == zvm::kBufferAudio) {
            zvtest::appendInterleavedFloats(reinterpret_cast<const AVFrame*>(buffer->getData()), samples);
        } else if (buffer->getIntValue(zvm::kCtlKeyCode, -1) == zvm::kCtlEndOfInput) {
            ended = true;
        }
        buffer->giveBack();
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(samples, interleaved(in));
    // The outlet is local and goes away before the fixture's graph does, so the link between them
    // is cut first.
    outlet->unlinkAllPads();
}

TEST_F(AudioGraphMedia, DeliveredTimeDoesNotOverflowAfterAMinute) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    AudioGraph& graph = h.make();
    ASSERT_EQ(graph.open(), 0);
    // The graph is opened but not started, so the steps can be called directly on this thread
    // without a graph thread running beside them.
    graph.checkParameterBuffer(zvtest::parameterBuffer(in.front().get()));
    // A minute of samples in one buffer: × 1000 is past a 32-bit int.
    auto* minute = new zvm::PCMBuffer();
    // 44100 * 60 is 2,646,000 samples. Times 1000 that is 2,646,000,000, above the 32-bit limit of
    // 2,147,483,647; divided by the rate it must give 60000 milliseconds. Only the count is set,
    // no sample data.
    minute->setIntValue(53, 44100 * 60);
    graph.enqueueBuffer(minute);
    EXPECT_EQ(graph.getIntValue(1077, 0), 60000);
}

// ---------------------------------------------------------------- processors

TEST_F(AudioGraphMedia, AHostProcessorScalingByHalfHalvesTheLevel) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    // The store keeps the processor as an integer. The cast to HostAudioProcessor* comes first
    // because a base pointer may differ from the address of the derived object, and the integer
    // has to stand for the interface pointer.
    h.store->processor.store(reinterpret_cast<long>(static_cast<zvm::player::HostAudioProcessor*>(&processor)));
    AudioGraph& graph = h.run();
    h.feed(in);
    const Collected out = collect(graph);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(processor.opens, 1);
    // Rate and channels are those of the stream, but the format is planar float, although the
    // device's table lists only packed formats.
    EXPECT_EQ(processor.openArgs, (std::vector<int>{44100, 2, 0, kFltp}));
    EXPECT_GT(processor.processed, 0);
    EXPECT_EQ(processor.lastPlanes, 2);
    // Float planar for the processor, back to the device's format after.
    EXPECT_EQ(out.format, kFlt);
    EXPECT_TRUE(graph.processorOpened());
    // A ratio of levels instead of a sample comparison, so small differences from the format
    // conversions do not matter.
    const double ratio = rms(out.samples) / rms(interleaved(in));
    EXPECT_NEAR(ratio, 0.5, 0.005);
    h.shutdown();
    // Closing the graph does not release the processor, because the store still holds it.
    EXPECT_EQ(processor.releases, 0); // still the store's
}

TEST_F(AudioGraphMedia, AFailingProcessorLeavesTheAudioGoing) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    // Both opening and processing report failure, and the gain of 1 keeps the fake from changing
    // the level.
    processor.openResult = -1;
    processor.processResult = -1;
    processor.gain = 1.0f;
    h.store->processor.store(reinterpret_cast<long>(static_cast<zvm::player::HostAudioProcessor*>(&processor)));
    AudioGraph& graph = h.run();
    h.feed(in);
    const Collected out = collect(graph);
    EXPECT_TRUE(out.ended);
    EXPECT_NEAR(static_cast<double>(out.samples.size()), static_cast<double>(sampleCount(in)), 4096.0);
    // More than one call means that the graph goes on offering buffers after the first one failed.
    EXPECT_GT(processor.processed, 1);
}

TEST_F(AudioGraphMedia, UnbindingGivesTheProcessorBackOnce) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    h.store->processor.store(reinterpret_cast<long>(static_cast<zvm::player::HostAudioProcessor*>(&processor)));
    AudioGraph& graph = h.make();
    ASSERT_EQ(graph.open(), 0);
    graph.checkParameterBuffer(zvtest::parameterBuffer(in.front().get()));
    ASSERT_TRUE(graph.processorOpened());
    // Setting 1074 asks for the unbinding; checkUnbindAudioProcessor() then carries it out. With
    // no thread started, the test calls it itself.
    graph.setIntValue(1074, 1);
    graph.checkUnbindAudioProcessor();
    EXPECT_FALSE(graph.processorOpened());
    EXPECT_EQ(processor.controls, std::vector<int>{2});
    EXPECT_EQ(processor.releases, 1);
    // The slot is cleared together with the release. If the pointer stayed there, the store would
    // release the processor a second time at its end.
    EXPECT_EQ(h.store->processor.load(), 0);
    // Nothing left for the store to give back at its end.
    h.shutdown();
    // Dropping the last references to the store runs its cleanup now, while the counter can still
    // be checked.
    h.store = RefPtr<GraphStore>();
    EXPECT_EQ(processor.releases, 1);
}

TEST_F(AudioGraphMedia, AProcessorTheStoreNoLongerHoldsIsNotGivenBackByTheGraph) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    h.store->processor.store(reinterpret_cast<long>(static_cast<zvm::player::HostAudioProcessor*>(&processor)));
    AudioGraph& graph = h.make();
    ASSERT_EQ(graph.open(), 0);
    graph.checkParameterBuffer(zvtest::parameterBuffer(in.front().get()));
    // The host replaced it meanwhile: the store no longer has it.
    h.store->processor.store(reinterpret_cast<long>(static_cast<zvm::player::HostAudioProcessor*>(&other)));
    graph.setIntValue(1074, 1);
    graph.checkUnbindAudioProcessor();
    // Closing and releasing are separate duties: the graph closes what it opened, but releases it
    // only if the store still holds that same processor.
    EXPECT_EQ(processor.closes, 1);
    EXPECT_EQ(processor.releases, 0);
    EXPECT_EQ(other.releases, 0);
    h.shutdown();
    h.store = RefPtr<GraphStore>();
    // The replacement was never opened by this graph; its one release comes from the store when
    // that goes away.
    EXPECT_EQ(other.releases, 1);
}

TEST_F(AudioGraphMedia, ATraitProcessorKeepsTheHostsOut) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    zvtest::ScalingHostProcessor& host = processor;
    // Both kinds are offered at once, so the zero counts for the host's processor below show a
    // real preference and not a missing candidate.
    h.store->processor.store(reinterpret_cast<long>(static_cast<zvm::player::HostAudioProcessor*>(&host)));
    h.store->traits = RefPtr<zvtest::GraphTraits>::makeNew();
    RefPtr<zvtest::CountingTraitProcessor> trait = RefPtr<zvtest::CountingTraitProcessor>::makeNew();
    h.store->traits->setTrait(zvm::player::AudioProcessorTrait::kTraitType,
                              RefPtr<ondrix::zvplayer::TraitObject>(trait.get()));
    AudioGraph& graph = h.run();
    h.feed(in);
    const Collected out = collect(graph);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(trait->opens, 1);
    EXPECT_EQ(trait->lastOpen.sampleRate, 44100);
    EXPECT_EQ(trait->lastOpen.channels, 2);
    EXPECT_EQ(trait->lastOpen.format, kFltp);
    EXPECT_GT(trait->processed, 0);
    EXPECT_EQ(host.opens, 0);
    EXPECT_EQ(host.processed, 0);
    // Bound once: a later rebind without it still never opens the host's.
    h.store->traits->setTrait(zvm::player::AudioProcessorTrait::kTraitType, RefPtr<ondrix::zvplayer::TraitObject>());
    graph.settingAudioProcessor(true);
    graph.settingAudioProcessor(false);
    EXPECT_EQ(host.opens, 0);
    // One close over both rebinding calls: the trait's processor is not closed again once it is
    // gone.
    EXPECT_EQ(trait->closes, 1);
}

TEST(AudioGraphProcessor, MissingPlanesFollowTheSkipMode) {
    // `missing` is the plane set to null, -1 for none, and `planes` the number the processor
    // should see. Where processing happens, that is the count of planes before the gap: with plane
    // 3 missing, planes 0 to 2 remain, so 3. Mode 3 accepts that case and mode 4 skips it, yet
    // mode 4 still accepts a gap at plane 5.
    struct Case {
        int mode, missing;
        bool processed;
        int planes;
    } cases[] = {
        {3, 0, false, 0}, {3, 3, true, 3}, {4, 3, false, 0}, {4, 5, true, 5}, {0, 3, true, 3}, {0, -1, true, 6},
    };
    for (const Case& c : cases) {
        zvtest::ScalingHostProcessor processor;
        GraphHarness h;
        h.store->config->setIntValue(49053, c.mode);
        h.store->processor.store(reinterpret_cast<long>(static_cast<zvm::player::HostAudioProcessor*>(&processor)));
        AudioGraph& graph = h.make();
        ASSERT_EQ(graph.open(), 0);
        // Channels, rate and format are set by hand, in place of the parameter buffer that would
        // normally bring them. They must be known before settingAudioProcessor() opens the
        // processor with them.
        graph.setIntValue(54, 6);
        graph.setIntValue(65, 48000);
        graph.setIntValue(52, kFltp);
        graph.settingAudioProcessor(true);
        ASSERT_TRUE(graph.processorOpened());

        auto* buffer = new zvm::ffmpeg::FFAudioBuffer();
        AVFrame* frame = buffer->frame();
        // Format, sample count and layout have to be filled in before av_frame_get_buffer(), which
        // derives the number and size of the planes from them.
        frame->format = kFltp;
        frame->sample_rate = 48000;
        frame->nb_samples = 64;
        av_channel_layout_default(&frame->ch_layout, 6);
        ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
        // The pointer is kept and put back after processing, so the frame is returned with all its
        // planes in place.
        uint8_t* saved = c.missing >= 0 ? frame->data[c.missing] : nullptr;
        if (c.missing >= 0) frame->data[c.missing] = nullptr;
        buffer->setRefData(buffer->getMutData(), zvm::ffmpeg::FFSampleFilter::kFrameMark);
        graph.processAudio(buffer);
        if (c.missing >= 0) frame->data[c.missing] = saved;
        buffer->giveBack();
        EXPECT_EQ(processor.processed, c.processed ? 1 : 0) << c.mode << "/" << c.missing;
        // lastPlanes has a meaning only if the processor was called.
        if (c.processed) {
            EXPECT_EQ(processor.lastPlanes, c.planes) << c.mode << "/" << c.missing;
        }
    }
}

// ---------------------------------------------------------------- effects

TEST(AudioGraphEffects, TheEffectTypeFallsBackWhenItsInputsAreMissing) {
    // Type 7 stays only with version 2 and a volume info; otherwise it becomes 6, or 5 when the
    // skip strategy is 1. Types that need a peak fall to 0 when it is 0, so {7, 1, "v", 0, 0.0f}
    // goes past 6 down to 0. Type 2 falls to 0 without a target, and types 11 and -1 make no
    // effect.
    struct Case {
        int type;
        int version;
        const char* volumeInfo;
        int skipStrategy;
        float peak, target;
        int expected; // -1: no effect made
    } cases[] = {
        {7, 1, "v", 0, 0.5f, 0.0f, 6},  {7, 1, "v", 1, 0.5f, 0.0f, 5}, {7, 2, "", 0, 0.5f, 0.0f, 6},
        {7, 2, "v", 0, 0.5f, 0.0f, 7},  {6, 0, "", 0, 0.0f, 0.0f, 0},  {1, 0, "", 0, 0.0f, 0.0f, 0},
        {5, 0, "", 0, 0.9f, 0.0f, 5},   {2, 0, "", 0, 0.0f, 0.0f, 0},  {2, 0, "", 0, 0.0f, -14.0f, 2},
        {7, 1, "v", 0, 0.0f, 0.0f, 0},  {11, 0, "", 0, 0.0f, 0.0f, -1}, {-1, 0, "", 0, 0.0f, 0.0f, -1},
    };
    for (const Case& c : cases) {
        // Declared ahead of the harness so that they outlive it: the graph is shut down while the
        // factory is still installed.
        zvtest::FakeLoudnessFactory loudness;
        zvtest::InstalledLoudnessFactory installed(&loudness);
        GraphHarness h;
        h.store->factory = RefPtr<zvtest::EffectFactory>::makeNew();
        // The inputs of the choice come from three places: the strategy from the config, the
        // volume info from the store's strings, and the rest from the decoder.
        h.store->config->setIntValue(42152, c.skipStrategy);
        h.store->strings[30005] = c.volumeInfo;
        h.decoder->setInt(25023, 1);
        h.decoder->setInt(25027, c.type);
        h.decoder->setInt(25025, c.version);
        h.decoder->setFloat(37003, c.peak);
        h.decoder->setFloat(37001, c.target);
        AudioGraph& graph = h.make();
        ASSERT_EQ(graph.open(), 0);
        graph.settingAudioEffect();
        const std::string trace = std::to_string(c.type) + "/" + std::to_string(c.expected);
        if (c.expected < 0) {
            EXPECT_FALSE(graph.audioEffect()) << trace;
            EXPECT_EQ(graph.getIntValue(25028, -1), 0) << trace;
        } else {
            ASSERT_TRUE(graph.audioEffect()) << trace;
            EXPECT_EQ(graph.getIntValue(25024, -1), c.expected) << trace;
            EXPECT_EQ(graph.getIntValue(25028, -1), 1) << trace;
            // The last type asked of the effect factory must be the one after the fallback, not
            // the one first requested.
            EXPECT_EQ(h.store->factory->asked.back(), c.expected) << trace;
        }
    }
}

TEST(AudioGraphEffects, WithoutALoudnessFactoryEverySlotStaysEmpty) {
    // Unlike in the test above, no loudness factory is installed; only the store's effect factory
    // exists.
    GraphHarness h;
    h.store->factory = RefPtr<zvtest::EffectFactory>::makeNew();
    h.store->config->setIntValue(42730, 1);
    h.store->config->setIntValue(42731, 1);
    h.decoder->setInt(25023, 1);
    h.decoder->setInt(25027, 0);
    AudioGraph& graph = h.make();
    ASSERT_EQ(graph.open(), 0);
    graph.setIntValue(54, 2);
    graph.setIntValue(65, 44100);
    // Each of these calls tries to fill a slot. None may leave a half-made effect behind when the
    // factory has nothing to give.
    graph.settingAudioEffect();
    graph.openOptimizeVolume2(1);
    graph.openAudioLoudnessStrategy3(1);
    graph.settingAudioMetricBeforeAE();
    graph.settingAudioMetricAfterAE();
    EXPECT_FALSE(graph.audioEffect());
    EXPECT_FALSE(graph.preprocessEffect());
    EXPECT_FALSE(graph.metricBeforeEffect());
    EXPECT_FALSE(graph.metricAfterEffect());
    EXPECT_FALSE(h.store->factory->asked.empty()); // it was asked
    // With no effect present to take them, these settings are refused with -1.
    EXPECT_EQ(graph.setIntValue(25104, 1), -1);
    EXPECT_EQ(graph.setIntValue(1200, 1), -1);
}

TEST_F(AudioGraphMedia, EffectsRunInOrderOnFloatPlanarAudio) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    zvtest::FakeLoudnessFactory loudness;
    loudness.gain = 0.5f;
    // These locals go away before the fixture's harness, so the graph has to be shut down by hand
    // before the test ends; otherwise its effects would outlast the factory.
    zvtest::InstalledLoudnessFactory installed(&loudness);
    h.store->factory = RefPtr<zvtest::EffectFactory>::makeNew();
    h.store->config->setIntValue(42730, 1);
    h.decoder->setInt(25023, 1);
    h.decoder->setInt(25027, 0); // compressor
    AudioGraph& graph = h.run();
    h.feed(in);
    const Collected out = collect(graph);
    EXPECT_TRUE(out.ended);
    // The fakes are looked up by effect type, 0 for the compressor and 10 for the metric. The
    // pointers are used only before the shutdown, which hands the effects back.
    zvtest::FakeLoudnessProcessor* effect = loudness.forEffect(0);
    zvtest::FakeLoudnessProcessor* metric = loudness.forEffect(10);
    ASSERT_NE(effect, nullptr);
    ASSERT_NE(metric, nullptr);
    EXPECT_GT(effect->processed, 0);
    EXPECT_EQ(effect->lastChannels, 2);
    // Both scale by a half: the audio leaves at a quarter of its level.
    EXPECT_NEAR(rms(out.samples) / rms(interleaved(in)), 0.25, 0.005);
    EXPECT_EQ(out.format, kFlt);
    // The effects go back to the factory while it is installed.
    h.shutdown();
    EXPECT_TRUE(loudness.live.empty());
}

// ---------------------------------------------------------------- the base

TEST(AVGraphBase, ControlsAndTheQueueFollowTheirRules) {
    GraphHarness h;
    AudioGraph& graph = h.make();
    ASSERT_EQ(graph.open(), 0);
    // A buffer that is not a control is not the graph's.
    auto* plain = new zvm::ffmpeg::FFAudioBuffer();
    // The write returns 0 but neither queues the buffer nor takes it over, so the test still has
    // to give it back.
    EXPECT_EQ(graph.write(plain), 0);
    EXPECT_EQ(graph.queuedCount(), 0);
    plain->giveBack();

    zvm::AVCtlPack1 serial(zvm::kCtlSeek, 96, 4);
    // The control lives on the stack and is only read: the graph takes serial 4 from it and queues
    // nothing.
    graph.write(&serial);
    EXPECT_EQ(graph.serial(), 4);
    // Serial 3 is not the current 4, so the control is dropped, although the call still returns 0.
    // The same code with serial 4 is queued just below.
    EXPECT_EQ(graph.checkBuffer(new zvm::AVCtlPack1(11, 96, 3)), 0);
    EXPECT_EQ(graph.queuedCount(), 0);
    EXPECT_EQ(graph.checkBuffer(new zvm::AVCtlPack1(11, 96, 4)), 0);
    EXPECT_EQ(graph.queuedCount(), 1);
    EXPECT_EQ(graph.getIntValue(129, 5), -1);
    EXPECT_EQ(graph.getIntValue(128, 5), -1);
    // This call and the next raise the count by only one between them.
    EXPECT_EQ(graph.checkBuffer(new zvm::AVCtlPack1(55, 96, 0)), 0);
    EXPECT_EQ(graph.checkBuffer(new zvm::AVCtlPack1(zvm::kCtlEndOfInput, 202, 1)), 0); // expired
    EXPECT_EQ(graph.queuedCount(), 2);
    // An end with this value under key 191 is queued but does not end the graph: the state stays
    // opened and the return value is 0.
    EXPECT_EQ(graph.checkBuffer(new zvm::AVCtlPack1(zvm::kCtlEndOfInput, 191, 0x0F000000)), 0);
    EXPECT_EQ(graph.getState(), zvm::utils::AVState::kOpened);
    EXPECT_EQ(graph.getIntValue(128, 5), 0);
    // With 0 under key 191 the end is final: the call returns -1 and the state becomes ended. The
    // buffer is queued all the same, which brings the count from 2 to 4 over the two ends.
    EXPECT_EQ(graph.checkBuffer(new zvm::AVCtlPack1(zvm::kCtlEndOfInput, 191, 0)), -1);
    EXPECT_EQ(graph.getState(), zvm::utils::AVState::kEnded);
    EXPECT_EQ(graph.queuedCount(), 4);
    // Ended: reads take what is there without waiting.
    AVBuffer* out = nullptr;
    EXPECT_EQ(graph.read(out, 0), 0);
    ASSERT_NE(out, nullptr);
    out->giveBack();
    // Close deletes what is left.
    graph.close();
    EXPECT_EQ(graph.queuedCount(), 0);
    // A closed graph answers at once with -1, even without a time limit on the read.
    EXPECT_EQ(graph.read(out, 0), -1);
}

TEST(AVGraphBase, OptionsGoUpThePadsOrToTheStore) {
    GraphHarness h;
    h.decoder->setInt(25014, 3);
    // The same key holds 3 in the decoder and 9 in the store, so the value returned tells which of
    // them answered.
    h.store->ints[25014] = 9;
    {
        AudioGraph& graph = h.make();
        EXPECT_EQ(graph.sourceGetIntValueOptimized(25014, 0), 3);
        EXPECT_EQ(graph.getIntValue(25014, 0), 3);
        EXPECT_EQ(graph.queryIntReceived(RefPtr<zvm::AVStreamPad>(), 1181, 0), AudioGraph::kSourceId);
        com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef> config;
        EXPECT_EQ(graph.getRefDyn(179, config), 0);
        // Compares addresses: the caller gets the store's own config object, not a copy.
        EXPECT_EQ(config.getBase(), static_cast<com::xq::yqbkit::BaseRef*>(h.store->config.get()));
        h.shutdown();
    }
    // These two settings turn both lookups from the pads to the store. They are made before the
    // second make(), so the new graph has them from the start.
    h.store->config->setIntValue(49059, 2);
    h.store->config->setIntValue(49060, 2);
    AudioGraph& graph = h.make();
    EXPECT_EQ(graph.sourceGetIntValueOptimized(25014, 0), 9);
    EXPECT_EQ(graph.getIntValue(25014, 0), 9);
}

// ---------------------------------------------------------------- threads

class AudioGraphConcurrency : public AudioGraphMedia {};

TEST_F(AudioGraphConcurrency, StopEndsABlockedRead) {
    AudioGraph& graph = h.run();
    // Starts at 1, a value the check does not accept, so the test passes only if read() really
    // returned -1.
    std::atomic<int> result{1};
    std::thread reader([&] {
        AVBuffer* buffer = nullptr;
        result = graph.read(buffer, 0);
        if (buffer) buffer->giveBack();
    });
    // Nothing arrives: the reader waits until the graph stops.
    h.decoder->finish();
    graph.stop();
    // The reader uses the graph, so it is joined before the harness closes it.
    reader.join();
    EXPECT_EQ(result, -1);
}

TEST_F(AudioGraphConcurrency, ASignalEndsABlockedRead) {
    h.decoder->setInt(96, 0);
    AudioGraph& graph = h.run();
    std::atomic<int> result{1};
    std::thread reader([&] {
        AVBuffer* buffer = nullptr;
        result = graph.read(buffer, 0);
        if (buffer) buffer->giveBack();
    });
    // Written from this thread while the other may be waiting in read(). No stop() is called, so
    // the signal alone has to end the wait.
    zvm::AVCtlPack1 signal(zvm::kCtlSignalStop, 410, 1);
    graph.write(&signal);
    reader.join();
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(graph.fastSignal());
    EXPECT_EQ(graph.getState(), zvm::utils::AVState::kLeaving);
}

// On its own thread the graph tells a waiting reader of its audio a few
// buffers at a time, but never keeps one back while it waits for input.
TEST_F(AudioGraphConcurrency, AWaitingReaderGetsTheAudioBeforeTheGraphWaitsForInput) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    AudioGraph& graph = h.run();
    // The kernel's thread id, which waitUntilBlocked() uses to see whether the reader sleeps. 0
    // means that the thread has not started yet.
    std::atomic<long> tid{0};
    std::atomic<int> audio{0};
    std::atomic<int> others{0};
    std::atomic<bool> stopReading{false};
    std::thread reader([&] {
        tid.store(static_cast<long>(syscall(SYS_gettid)));
        while (!stopReading.load()) {
            AVBuffer* buffer = nullptr;
            // Without time limit: only a wake-up or the stop ends the wait.
            if (graph.read(buffer, 0) != 0 || !buffer) continue;
            (buffer->bufType() == zvm::kBufferAudio ? audio : others).fetch_add(1);
            buffer->giveBack();
        }
    });
    ASSERT_TRUE(zvtest::waitUntil([&] { return tid.load() != 0; }));
    h.decoder->push(zvtest::parameterBuffer(in.front().get()));
    // One buffer at a time, each while the reader waits; the decoder then
    // has nothing more and the graph waits for it.
    for (int i = 0; i < 4 && i < static_cast<int>(in.size()); ++i) {
        // Waits until the reader sleeps before each push, so the audio can reach it only if the
        // graph wakes it.
        ASSERT_TRUE(zvtest::waitUntilBlocked(tid.load()));
        h.decoder->push(zvtest::decodedBuffer(in[static_cast<size_t>(i)].get(), 0, 0));
        // The next buffer is pushed only after this one was read. If the graph saved up wake-ups
        // for several buffers, the first would never arrive, since nothing follows to complete the
        // group.
        EXPECT_TRUE(zvtest::waitUntil([&] { return audio.load() == i + 1; }, std::chrono::milliseconds(kWaitMs)))
            << "buffer " << i << " stayed in the graph";
    }
    EXPECT_EQ(others.load(), 1); // the out parameters
    // Set before the stop: once the graph is stopped read() fails and the loop only continues, so
    // this flag is what ends it.
    stopReading.store(true);
    // The stop ends the reader's wait; the graph is closed once it is out.
    h.decoder->finish();
    graph.stop();
    reader.join();
    h.shutdown();
}

TEST_F(AudioGraphConcurrency, SpeedChangesFromAnotherThread) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    AudioGraph& graph = h.run();
    std::atomic<bool> done{false};
    std::thread player([&] {
        // The lowest speed is 0.75, above the 0.5 that a single atempo needs, so no change can
        // fail for its value and the error check below is meaningful.
        const float speeds[] = {1.5f, 1.0f, 2.0f, 0.75f};
        for (int i = 0; !done; ++i) {
            zvm::AVFloat1Pack speed(zvm::kCtlSpeed, 262, speeds[i % 4]);
            graph.write(&speed);
            std::this_thread::yield();
        }
    });
    h.feed(in);
    const Collected out = collect(graph);
    done = true;
    player.join();
    EXPECT_TRUE(out.ended);
    // The exact length depends on when each change takes effect, so only the presence of audio is
    // checked.
    EXPECT_FALSE(out.samples.empty());
    EXPECT_TRUE(h.errors().empty());
}

TEST_F(AudioGraphConcurrency, ConvertedBuffersOutliveAReplacedFilter) {
    const auto in = frames("ag-stereo-44k.wav");
    ASSERT_FALSE(in.empty());
    h.decoder->setFloat(262, 1.5f);
    AudioGraph& graph = h.run();
    h.decoder->push(zvtest::parameterBuffer(in.front().get()));
    for (const zvtest::FramePtr& f : in) h.decoder->push(zvtest::decodedBuffer(f.get(), 0, 0));
    // Keep converted buffers while the speed changes and the filter is
    // rebuilt; give them back afterwards from this thread.
    std::vector<AVBuffer*> kept;
    // Counts audio buffers only; parameter buffers read on the way are given back at once.
    while (kept.size() < 4) {
        AVBuffer* buffer = nullptr;
        ASSERT_EQ(graph.read(buffer, kWaitMs), 0);
        if (buffer->bufType() == zvm::kBufferAudio) {
            kept.push_back(buffer);
        } else {
            buffer->giveBack();
        }
    }
    zvm::AVFloat1Pack speed(zvm::kCtlSpeed, 262, 1.25f);
    graph.write(&speed);
    // A frame after the speed change gives the graph audio to convert at 1.25 before the end
    // arrives.
    h.decoder->push(zvtest::decodedBuffer(in[0].get(), 0, 0));
    h.decoder->push(zvtest::endBuffer());
    const Collected rest = collect(graph);
    EXPECT_TRUE(rest.ended);
    // The first filter is gone; its frames are still whole.
    for (AVBuffer* b : kept) {
        const auto* frame = reinterpret_cast<const AVFrame*>(b->getData());
        ASSERT_GT(frame->nb_samples, 0);
        std::vector<float> samples;
        zvtest::appendInterleavedFloats(frame, samples);
        // Samples of a normal signal stay within 1.0. Memory reused after the old filter went
        // would very likely hold values outside that range.
        for (float v : samples) ASSERT_LE(std::fabs(v), 1.0f);
        b->giveBack();
    }
}

}  // namespace
