/*
 * Checks the loudness filter from both ends: EffectSource answers the option keys a filter reads,
 * and the fake factory records what arrives at the processor. A test installs the factory, makes a
 * filter through the registry, drives it with keys or buffers and compares the records. Metric
 * results take the opposite way, from the processor's callback through the filter to a host
 * function. A processor pointer taken from the factory is valid only while its filter lives,
 * because resetting the filter destroys the processor.
 */
#include "player/audio/LoudnessFilter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "core/zvm/AVConfig.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVFrameBuffer.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVSource.h"
#include "player/formats/FFFrameBuffer.h"
#include "tests/audio/LoudnessFakes.h"

namespace {

namespace zvm = com::xq::zvm;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using zvm::Light;
using zvm::player::LoudnessFactory;
using zvm::player::LoudnessFilter;
using zvm::player::LoudnessRegistry;

// The wrapper handed out under key 178. Integer queries get the caller's default back and object
// queries fail with an emptied result.
class TestWrapper : public zvm::AVOsWrapper {
public:
    int getIntValue(int, int defaultValue) const override { return defaultValue; }
    int getStrong(int, zvm::Strong<zvm::BaseRef>& out) const override {
        out.drop();
        return -1;
    }
    void tls_register() const override {}
};

// What a filter reads: the audio graph's options as the player answers them.
class EffectSource : public zvm::AVSource {
public:
    EffectSource()
        : AVSource(202, 5, 0, nullptr), config(RefPtr<zvm::AVConfig>::makeNew()),
          wrapper(RefPtr<TestWrapper>::makeNew()) {}

    int getIntValue(int key, int defaultValue) const override {
        // The maps are searched by what valueKey makes of the key, so an entry has to be stored
        // under that value.
        auto it = ints.find(zvm::valueKey(key));
        return it == ints.end() ? defaultValue : it->second;
    }
    int getValue(int key, void* out, unsigned long size) const override {
        auto it = floats.find(zvm::valueKey(key));
        // Only a float-sized request is answered; a missing key or another size gives -1 and
        // leaves the output untouched.
        if (it == floats.end() || size != sizeof(float)) return -1;
        std::memcpy(out, &it->second, sizeof(float));
        return 0;
    }
    com::xq::yqbkit::String getString(int key) const override {
        auto it = strings.find(zvm::valueKey(key));
        return it == strings.end() ? com::xq::yqbkit::String() : com::xq::yqbkit::String::fromChars(it->second.c_str());
    }
    // The host callback travels as an integer holding the function's address, with 0 for none.
    long getPtrValue(int key) const override { return zvm::valueKey(key) == 1174 ? metricCallback : 0; }
    int getRefDyn(int key, RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        if (zvm::valueKey(key) == 179) {
            out.reset(RefDyn<zvm::AVConfig>(config.get()));
            return 0;
        }
        if (zvm::valueKey(key) == 178) {
            out.reset(RefDyn<zvm::AVOsWrapper>(wrapper.get()));
            return 0;
        }
        return -1;
    }

    // Tests may change these between two writes to play an option that changes while audio is
    // running.
    std::map<int, int> ints;
    std::map<int, float> floats;
    std::map<int, std::string> strings;
    long metricCallback = 0;
    RefPtr<zvm::AVConfig> config;
    RefPtr<TestWrapper> wrapper;
};

// A float planar frame buffer of the audio graph.
zvm::AVBuffer* planarBuffer(int channels, int samples, float value) {
    // The caller owns the returned buffer and ends its use with giveBack().
    auto* buffer = new zvm::ffmpeg::FFAudioBuffer();
    AVFrame* frame = buffer->frame();
    // Format, sample count and channel layout have to be set before av_frame_get_buffer, which
    // sizes the planes from them.
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = 48000;
    frame->nb_samples = samples;
    av_channel_layout_default(&frame->ch_layout, channels);
    av_frame_get_buffer(frame, 0);
    for (int c = 0; c < channels; ++c) {
        // Planes are reached through extended_data because the frame's data array has only eight
        // entries, and one test asks for nine channels.
        auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
        for (int i = 0; i < samples; ++i) plane[i] = value;
    }
    buffer->setRefData(buffer->getMutData(), 0x1FFFFFF3);
    return buffer;
}

// Locals of a test body are destroyed before these members, so a filter made in a test can still
// give its processor back to the factory.
class LoudnessFilterTest : public ::testing::Test {
protected:
    zvtest::FakeLoudnessFactory factory;
    EffectSource source;
};

TEST_F(LoudnessFilterTest, NothingIsMadeWithoutAFactoryOrAType) {
    // Runs before a factory is installed, so each type from 0 to 5 has to yield an empty handle.
    for (int type = 0; type <= 5; ++type) {
        EXPECT_FALSE(LoudnessRegistry::createLoudness(static_cast<LoudnessFactory::Type>(type), &source, 0)) << type;
    }
    zvtest::InstalledLoudnessFactory installed(&factory);
    EXPECT_FALSE(LoudnessRegistry::createLoudness(LoudnessFactory::kNone, &source, 11));
    // The list is still empty, which shows that kNone is turned away before the factory is asked.
    EXPECT_TRUE(factory.created.empty());
    Light<LoudnessFilter> made = LoudnessRegistry::createLoudness(LoudnessFactory::kCompressor, &source, 0);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->hasProcessor());
    EXPECT_EQ(made->getType(), 0);
}

TEST_F(LoudnessFilterTest, ParametersComeFromTheOptionsByFactoryType) {
    zvtest::InstalledLoudnessFactory installed(&factory);
    for (int key : {37001, 37002, 37003, 37004, 37005, 37006, 37007, 37016, 37017, 37018, 37019, 37020, 37021, 37022,
                    37023, 1163, 1164, 1166, 1167, 1168, 1169, 1170, 1171}) {
        // Each value is derived from its own key, so a mixed-up key shows at once: 37005 gives
        // 370.05 and 1163 gives 11.63.
        source.floats[key] = static_cast<float>(key) / 100.0f;
    }
    // Expected back as a volume of 2.5, so the option counts in thousandths.
    source.ints[10000] = 2500;
    source.ints[25025] = 3;
    source.ints[1165] = 77;
    source.strings[30004] = "four";
    source.strings[30005] = "";
    source.strings[30007] = "seven";
    source.config->setIntValue(42732, 20);

    // The flags tell which groups of options a type takes over. For the other types the fixed
    // default must appear although the source has an answer, such as -18 in place of 370.05 for
    // 37005.
    struct Case {
        LoudnessFactory::Type type;
        bool normalizer, metric;
    } cases[] = {
        {LoudnessFactory::kCompressor, false, false},
        {LoudnessFactory::kNormalizer, true, false},
        {LoudnessFactory::kMetric, false, true},
        {LoudnessFactory::kTargetFollower, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Light<LoudnessFilter> filter = LoudnessRegistry::createLoudness(c.type, &source, 7);
        ASSERT_TRUE(filter);
        const zvm::player::LoudnessParams& p = factory.lastParams;
        EXPECT_FLOAT_EQ(p.targetLoudness, 370.01f);
        EXPECT_FLOAT_EQ(p.measuredLoudness, 370.02f);
        EXPECT_FLOAT_EQ(p.peak, 370.03f);
        EXPECT_FLOAT_EQ(p.value37005, c.normalizer ? 370.05f : -18.0f);
        EXPECT_FLOAT_EQ(p.value37007, c.normalizer ? 370.07f : 0.007f);
        EXPECT_FLOAT_EQ(p.value37022, c.normalizer ? 370.22f : 0.0f);
        EXPECT_FLOAT_EQ(p.value1163, c.metric ? 11.63f : 0.67f);
        EXPECT_FLOAT_EQ(p.value1168, c.metric ? 11.68f : 32.0f);
        EXPECT_FLOAT_EQ(p.volume, 2.5f);
        EXPECT_EQ(p.volumeInfoVersion, 3);
        EXPECT_EQ(p.value25026, -1); // not answered
        // The config's 20 reaches only the metric type; the others get 10 even though the config
        // holds a value.
        EXPECT_EQ(p.config42732, c.metric ? 20 : 10);
        EXPECT_EQ(p.value1165, c.metric ? 77 : 0);
        // The order is 30004 to 30008. Texts are compared through the factory's copies, since the
        // pointers in the recorded parameters need not outlive the create call.
        const std::vector<std::string> texts = {"four", "<null>", "<null>", c.metric ? "seven" : "<null>", "<null>"};
        EXPECT_EQ(factory.lastTexts, texts);
    }
}

TEST_F(LoudnessFilterTest, AFactoryWithoutAProcessorMakesAnInertFilter) {
    zvtest::InstalledLoudnessFactory installed(&factory);
    // The registry still returns a filter when the factory declines, but one without a processor,
    // whose calls answer 0.
    factory.refuse = true;
    Light<LoudnessFilter> filter = LoudnessRegistry::createLoudness(LoudnessFactory::kMetric, &source, 10);
    ASSERT_TRUE(filter);
    EXPECT_FALSE(filter->hasProcessor());
    zvm::AVBuffer* buffer = planarBuffer(2, 16, 0.5f);
    EXPECT_EQ(filter->write(buffer), 0);
    EXPECT_EQ(filter->setIntValue(65, 48000), 0);
    float value = 1.0f;
    EXPECT_EQ(filter->setValue(1169, &value, sizeof(value)), 0);
    zvm::Strong<zvm::RefStr> text;
    // Success is answered even when there is no text, so callers have to test the reference and
    // not the return code.
    EXPECT_EQ(filter->getStrong(1175, text), 0);
    EXPECT_FALSE(text);
    buffer->giveBack();
    filter.reset();
    // There was no processor to give back. The fake does not count a destroy call with a null
    // processor either.
    EXPECT_EQ(factory.destroyed, 0);
}

TEST_F(LoudnessFilterTest, KeysReachTheProcessorByTheirIds) {
    zvtest::InstalledLoudnessFactory installed(&factory);
    Light<LoudnessFilter> filter = LoudnessRegistry::createLoudness(LoudnessFactory::kCompressor, &source, 0);
    zvtest::FakeLoudnessProcessor* p = factory.last();
    ASSERT_NE(p, nullptr);
    // Option keys on the left, processor ids on the right; a key without an id of its own maps to
    // -1.
    const std::map<int, int> ids = {{65, 1},     {54, 2},     {25104, 6},  {25290, 7}, {1177, 8},
                                    {1169, 9},   {1170, 10},  {1171, 11},  {1175, 12}, {1176, 13},
                                    {1174, 14},  {37001, -1}, {1200, -1}};
    for (const auto& [key, id] : ids) {
        EXPECT_EQ(LoudnessFilter::processorId(key), id) << key;
        // A key without an id is still passed on, with id -1. The doubled value ties each record
        // to its key: 65 arrives as id 1 with 130, and 37001 as id -1 with 74002.
        filter->setIntValue(key, key * 2);
        ASSERT_FALSE(p->ints.empty());
        EXPECT_EQ(p->ints.back().id, id) << key;
        EXPECT_EQ(p->ints.back().value, key * 2);
    }
    const float level = -3.5f;
    filter->setValue(1170, &level, sizeof(level));
    ASSERT_EQ(p->values.size(), 1u);
    EXPECT_EQ(p->values[0].id, 10);
    ASSERT_EQ(p->values[0].data.size(), sizeof(float));

    // From here the fake's getString returns a copy of this text, which the filter has to wrap in
    // a RefStr.
    p->text = "{\"lufs\":-14}";
    zvm::Strong<zvm::RefStr> text;
    EXPECT_EQ(filter->getStrong(1176, text), 0);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get()->text(), "{\"lufs\":-14}");
    EXPECT_EQ(p->stringIds.back(), 13);
}

TEST_F(LoudnessFilterTest, MissingProcessorFunctionsAnswerZero) {
    zvtest::InstalledLoudnessFactory installed(&factory);
    // Leaves only process in the table, so the filter has a processor and yet must check each of
    // the other functions before calling it.
    factory.withSetters = false;
    Light<LoudnessFilter> filter = LoudnessRegistry::createLoudness(LoudnessFactory::kMetric, &source, 10);
    ASSERT_TRUE(filter->hasProcessor());
    EXPECT_EQ(filter->setIntValue(65, 1), 0);
    EXPECT_EQ(filter->setValue(1169, "abcd", 4), 0);
    zvm::Strong<zvm::RefStr> text;
    EXPECT_EQ(filter->getStrong(1175, text), 0);
    EXPECT_FALSE(text);
}

TEST_F(LoudnessFilterTest, ProcessesFrameBuffersInPlace) {
    zvtest::InstalledLoudnessFactory installed(&factory);
    // Has to come before the filter is made, because create() copies the gain into the processor.
    factory.gain = 0.5f;
    Light<LoudnessFilter> filter = LoudnessRegistry::createLoudness(LoudnessFactory::kNormalizer, &source, 2);
    zvtest::FakeLoudnessProcessor* p = factory.last();
    ASSERT_NE(p, nullptr);

    zvm::AVBuffer* buffer = planarBuffer(6, 32, 0.8f);
    EXPECT_EQ(filter->write(buffer), 0);
    EXPECT_EQ(p->processed, 1);
    EXPECT_EQ(p->lastChannels, 6);
    EXPECT_EQ(p->lastSamples, 32);
    ASSERT_EQ(p->lastPlanes.size(), 8u);
    for (int c = 0; c < 8; ++c) {
        // The processor must see the buffer's own planes, not copies. Keys 266 to 271 give the six
        // planes, and the two entries left over are null.
        EXPECT_EQ(p->lastPlanes[static_cast<size_t>(c)],
                  c < 6 ? reinterpret_cast<float*>(buffer->getPtrValue(266 + c)) : nullptr);
    }
    // The last sample of the last channel, 0.8 times 0.5, shows that the whole range was scaled
    // and that the result landed in the buffer itself.
    EXPECT_FLOAT_EQ(reinterpret_cast<float*>(buffer->getPtrValue(266 + 5))[31], 0.4f);
    buffer->giveBack();

    // Nine channels, a buffer without an AVFrame, and a control are skipped.
    zvm::AVBuffer* wide = planarBuffer(9, 8, 0.8f);
    EXPECT_EQ(filter->write(wide), 0);
    wide->giveBack();
    zvm::PCMBuffer pcm;
    const unsigned char bytes[32] = {0};
    pcm.fill(bytes, sizeof(bytes), 0);
    pcm.setIntValue(54, 2);
    pcm.setIntValue(53, 4);
    EXPECT_EQ(filter->write(&pcm), 0);
    zvm::AVCtlPack0 control(14);
    EXPECT_EQ(filter->write(&control), 0);
    // Skipped buffers also answer 0, so only this count, unchanged since the first write, proves
    // that they never reached the processor.
    EXPECT_EQ(p->processed, 1);
}

TEST_F(LoudnessFilterTest, ATargetFollowerHearsOfRateChannelsAndTarget) {
    zvtest::InstalledLoudnessFactory installed(&factory);
    source.ints[65] = 44100;
    source.ints[54] = 2;
    source.floats[37001] = -16.7f;
    source.floats[37002] = -20.5f;
    Light<LoudnessFilter> filter = LoudnessRegistry::createLoudness(LoudnessFactory::kTargetFollower, &source, 4);
    zvtest::FakeLoudnessProcessor* p = factory.last();
    ASSERT_NE(p, nullptr);

    zvm::AVBuffer* buffer = planarBuffer(2, 8, 0.1f);
    filter->write(buffer);
    ASSERT_EQ(p->ints.size(), 2u);
    EXPECT_EQ(p->ints[0].id, 1);
    // The buffer's frame says 48000, but the rate that counts is the source's answer for key 65.
    EXPECT_EQ(p->ints[0].value, 44100);
    EXPECT_EQ(p->ints[1].id, 2);
    EXPECT_EQ(p->ints[1].value, 2);
    // Both re-sent as id -1; the target as an int.
    ASSERT_EQ(p->values.size(), 2u);
    // Key 37001 has no processor id, hence the -1; the order of the two records tells target from
    // measured value.
    EXPECT_EQ(p->values[0].id, -1);
    int32_t target = 0;
    ASSERT_EQ(p->values[0].data.size(), sizeof(target));
    std::memcpy(&target, p->values[0].data.data(), sizeof(target));
    // The conversion cuts towards zero: -16.7 becomes -16, not -17.
    EXPECT_EQ(target, -16);
    float measured = 0.0f;
    std::memcpy(&measured, p->values[1].data.data(), sizeof(measured));
    EXPECT_EQ(p->values[1].id, -1);
    EXPECT_FLOAT_EQ(measured, -20.5f);

    // An integral target is sent once; a rate change is passed on.
    source.floats[37001] = -23.0f;
    filter->write(buffer);
    filter->write(buffer);
    // Two writes bring the list from 2 records to 4. Sending the pair on every write would have
    // made it 6.
    EXPECT_EQ(p->values.size(), 4u);
    source.ints[65] = 48000;
    filter->write(buffer);
    // Two further records arrive although only the rate changed, the new rate first.
    ASSERT_EQ(p->ints.size(), 4u);
    EXPECT_EQ(p->ints[2].value, 48000);
    buffer->giveBack();
}

// The host's metric callback, as the player hands it out under 1174.
struct MetricRecord {
    int code = -1;
    std::string text;
    size_t size = 0;
    bool flag = false;
    bool wrapper = false;
    int calls = 0;
};
// Global because the callback is a plain function without a context argument. The test resets it
// before use.
MetricRecord gMetric;
void recordMetric(RefPtr<zvm::AVOsWrapper>& wrapper, zvm::AVBuffer* buffer, bool flag) {
    ++gMetric.calls;
    gMetric.code = buffer->getIntValue(98, -1);
    gMetric.size = buffer->getSize();
    // Reads one byte beyond the reported size on purpose: the size counts the 8 characters of the
    // text, and the terminating zero must follow them in the buffer.
    gMetric.text.assign(reinterpret_cast<const char*>(buffer->getData()), buffer->getSize() + 1);
    gMetric.flag = flag;
    gMetric.wrapper = static_cast<bool>(wrapper);
    // The buffer is handed over to the callback, which has to give it back.
    buffer->giveBack();
}

TEST_F(LoudnessFilterTest, MetricResultsReachTheHostAsControlBuffers) {
    zvtest::InstalledLoudnessFactory installed(&factory);
    gMetric = MetricRecord();
    // Set before the filter is made, so the address is there whenever the filter asks for it.
    source.metricCallback = reinterpret_cast<long>(&recordMetric);
    Light<LoudnessFilter> filter = LoudnessRegistry::createLoudness(LoudnessFactory::kMetric, &source, 10);
    zvtest::FakeLoudnessProcessor* p = factory.last();
    ASSERT_NE(p, nullptr);
    // The id that key 1174 maps to.
    EXPECT_EQ(p->callbackId, 14);
    ASSERT_NE(p->callback, nullptr);
    EXPECT_EQ(p->callback->owner, filter.get());
    // Plays the processor's part: the owner leads back to the filter, which wraps the text in a
    // control buffer with code 71 under key 98 and passes the flag through.
    p->callback->result(p->callback->owner, "lufs=-14", true);
    EXPECT_EQ(gMetric.calls, 1);
    EXPECT_EQ(gMetric.code, 71);
    EXPECT_EQ(gMetric.size, 8u);
    EXPECT_EQ(gMetric.text, std::string("lufs=-14", 9)); // with its terminating zero
    EXPECT_TRUE(gMetric.flag);
    EXPECT_TRUE(gMetric.wrapper);

    // Other types get no callback record.
    Light<LoudnessFilter> other = LoudnessRegistry::createLoudness(LoudnessFactory::kNormalizer, &source, 2);
    // The newer filter's processor is now the last one; the metric filter is still alive beside
    // it.
    EXPECT_EQ(factory.last()->callback, nullptr);
}

TEST_F(LoudnessFilterTest, TheProcessorGoesBackToTheFactoryThatMadeIt) {
    zvtest::FakeLoudnessFactory second;
    Light<LoudnessFilter> filter;
    {
        zvtest::InstalledLoudnessFactory installed(&factory);
        // The filter outlives the guard that installed its factory, so the registry can no longer
        // tell where its processor came from.
        filter = LoudnessRegistry::createLoudness(LoudnessFactory::kCompressor, &source, 0);
    }
    zvtest::InstalledLoudnessFactory replaced(&second);
    // With another factory installed at this moment, the filter has to use the one it was made
    // with. Going through the registry would raise the count of second instead.
    filter.reset();
    EXPECT_EQ(factory.destroyed, 1);
    EXPECT_EQ(second.destroyed, 0);
    EXPECT_TRUE(factory.live.empty());
}

} // namespace
