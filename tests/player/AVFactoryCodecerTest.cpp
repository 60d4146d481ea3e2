/*
 * Checks which codecers and audio effects AVFactoryImpl chooses, and which process-wide callbacks
 * it registers when it is constructed. The choice tests run the factory's own decision code but
 * override its two maker methods, so a table row can be compared with the recorded arguments
 * instead of a real codec. Inputs reach the factory by two routes: integer options through the
 * player source, and the configuration object through the decoder source. A further test leaves
 * the makers in place and identifies the resulting classes by dynamic_cast. The last test works on
 * global FFmpeg state, so the order of its registrations matters.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../core/LogCapture.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVFilter.h"
#include "platform/ffext/FFExtensions.h"
#include "player/AVFactoryImpl.h"
#include "player/codec/AVVCodecerEx.h"
#include "player/codec/AtbCodec.h"
#include "player/codec/FFACodecer.h"
#include "player/codec/FFVCodecer.h"
#include "player/codec/VtbCodec.h"
#include "player/formats/FFmpegInit.h"

namespace {

using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVCodecer;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVFilter;
using com::xq::zvm::AVSource;
using com::xq::zvm::Light;
using com::xq::zvm::player::AtbCodec;
using com::xq::zvm::player::AVFactoryImpl;
using com::xq::zvm::player::AVVCodecerEx;
using com::xq::zvm::player::FFACodecer;
using com::xq::zvm::player::FFVCodecer;
using com::xq::zvm::player::VtbCodec;
using Engine = AVFactoryImpl::CodecEngine;
namespace ff = com::xq::zvm::ffmpeg;

// The player as the factory reads it: integer options only.
class OptionOwner : public AVSource {
public:
    OptionOwner() : AVSource(800, 4, -1, nullptr) {}
    // An absent key yields the caller's default, while a key stored as -1 yields -1 whatever that
    // default is. The codecer table stores -1 explicitly; the class test leaves keys out instead.
    int getIntValue(int key, int defaultValue) const override {
        auto it = options.find(key);
        return it == options.end() ? defaultValue : it->second;
    }
    std::map<int, int> options;
};

// A decoder module (owner id 700) whose configuration is its object 179.
class ConfigDecoder : public AVSource {
public:
    explicit ConfigDecoder(int id) : AVSource(id, 3, 700, nullptr), config(RefPtr<AVConfig>::makeNew()) {}
    // Answers key 179 with the same object the test holds in config, so a value set there before
    // createCodecer is what the factory reads. Other keys go to the base class.
    int getRefDyn(int key, com::xq::yqbkit::RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        if (key != 179) return AVSource::getRefDyn(key, out);
        out.reset(RefDyn<AVConfig>(config.get()));
        return 0;
    }
    RefPtr<AVConfig> config;
};

class StubCodec : public AVCodecer {
public:
    // The owner id is a parameter so that the test can tell the codecer already in the holder
    // (owner 1) from one made for the decoder (owner 700).
    explicit StubCodec(int ownerId) : AVCodecer(2, 3, ownerId) {}
    void flush() override {}
};

class StubFilter : public AVFilter {
public:
    StubFilter() : AVFilter(202, 5, 800) {}
};

// The factory with its class makers replaced by recorders.
class RecordingFactory : public AVFactoryImpl {
public:
    explicit RecordingFactory(AVSource* owner) : AVFactoryImpl(owner) {}

    // One entry per makeCodecer call, holding the factory's decision as it was passed. This lets a
    // row be checked without opening any real codec.
    struct Made {
        Engine engine;
        bool seiWrap;
        int ownerId;
        int codecId;
    };
    std::vector<Made> codecers;
    std::vector<int> loudnessTypes;

protected:
    // Records first, then returns a non-empty stub, so createCodecer can go on to fill the holder
    // and set the parent as it would with a real codecer.
    Light<AVCodecer> makeCodecer(Engine engine, bool seiWrap, int ownerId, int codecId) override {
        codecers.push_back({engine, seiWrap, ownerId, codecId});
        return Light<AVCodecer>::makeNew<StubCodec>(ownerId);
    }
    // As the registry: nothing for factory type 0.
    Light<AVFilter> makeLoudness(int factoryType, AVSource*, int) override {
        // Recorded before the zero check, so the test can also see that type 0 was requested when
        // nothing is made.
        loudnessTypes.push_back(factoryType);
        if (factoryType == 0) return Light<AVFilter>();
        return Light<AVFilter>::makeNew<StubFilter>();
    }
};

// The codecer table, with the values each row reads; player codec ids:
// 0 H.264, 1 HEVC, 2 AAC, 33 PexaVC2, 49 VVC.
TEST(AVFactoryCodecerTest, TheCodecerTableDecidesByKindCodecFlagsAndOptions) {
    // Each row holds the call's arguments, the option values and the expected decision. For
    // example, {0, 49, 0, 1, 2, ...} is video with 25002 at 1, yet codec 49 goes to FFmpeg, and
    // 25017 at 2 asks for the wrapper. In 49, clearing bit 0x10 leaves 33, just as it turns 17
    // into 1. The audio row with 25017 at 1 expects no wrapper, so that option matters for video
    // only.
    struct Row {
        int kind, codecId, flags, hw, sei, aacConfig;
        Engine engine;
        bool wrap;
    } const kRows[] = {
        // audio: the platform AAC codecer only for AAC with 42002, not forced
        {1, 2, 0, -1, -1, 1, Engine::kPlatformAudio, false},
        {1, 2, 1, -1, -1, 1, Engine::kFFAudio, false},
        {1, 2, 0, -1, -1, 0, Engine::kFFAudio, false},
        {1, 3, 0, 1, 1, 1, Engine::kFFAudio, false},
        // video: hardware only with 25002 exactly 1, unforced, not 33/49
        {0, 0, 0, 1, -1, 0, Engine::kHardwareVideo, false},
        {0, 1, 0, 1, 0, 0, Engine::kHardwareVideo, false},
        {0, 0, 0, 1, 1, 0, Engine::kHardwareVideo, true},
        {0, 17, 0, 1, -1, 0, Engine::kHardwareVideo, false}, // 17 & ~0x10 is 1
        {0, 33, 0, 1, -1, 0, Engine::kFFVideo, false},
        {0, 49, 0, 1, 2, 0, Engine::kFFVideo, true},
        {0, 0, 1, 1, -1, 0, Engine::kFFVideo, false},
        {0, 0, 3, 1, 1, 0, Engine::kFFVideo, true},
        {0, 0, 0, 2, -1, 0, Engine::kFFVideo, false},
        {0, 0, 0, 0, -1, 0, Engine::kFFVideo, false},
        {0, 0, 0, -1, 1, 0, Engine::kFFVideo, true},
    };
    zvtest::LogCapture logs(zvtest::LogCapture::kOutputOn);
    for (const Row& r : kRows) {
        SCOPED_TRACE(testing::Message() << "kind " << r.kind << " codec " << r.codecId << " flags " << r.flags
                                        << " hw " << r.hw << " sei " << r.sei << " 42002 " << r.aacConfig);
        // Owner, decoder and factory are built anew for every row, so no option or recorded call
        // carries over to the next one.
        OptionOwner owner;
        owner.options = {{25002, r.hw}, {25017, r.sei}};
        ConfigDecoder decoder(r.kind == 0 ? 2 : 203);
        decoder.config->setIntValue(42002, r.aacConfig);
        RecordingFactory* made = new RecordingFactory(&owner);
        // Drops the lines logged so far. Neighbouring rows share the same 25002 value, so an older
        // line could otherwise satisfy the log check below.
        logs.take();

        // The holder starts filled, so a call that returned 0 but left the old codecer in place
        // would be noticed.
        Light<AVCodecer> out = Light<AVCodecer>::makeNew<StubCodec>(1);
        AVCodecer* old = out.get();
        ASSERT_EQ(made->createCodecer(r.kind, &decoder, out, r.codecId, r.flags), 0);
        ASSERT_EQ(made->codecers.size(), 1u);
        EXPECT_EQ(made->codecers[0].engine, r.engine);
        EXPECT_EQ(made->codecers[0].seiWrap, r.wrap);
        // The owner id must be the decoder's 700, not the player's 800 or the old codecer's 1.
        EXPECT_EQ(made->codecers[0].ownerId, 700);
        EXPECT_EQ(made->codecers[0].codecId, r.codecId);
        ASSERT_TRUE(out);
        EXPECT_NE(out.get(), old);
        EXPECT_EQ(out->parent(), &decoder) << "the decoder answers what the codecer does not hold";

        // Only video rows may log the hardware option. Audio rows must stay silent even where
        // 25002 is 1.
        bool logged = false;
        for (const std::string& line : logs.take()) {
            logged |= line.find("isHWDecode enable " + std::to_string(r.hw)) != std::string::npos;
        }
        EXPECT_EQ(logged, r.kind == 0);
        out.reset();
        made->decRef();
    }
}

// Hardware decoding is switched on here, so the refusal comes from kind 2 alone. The filled holder
// must end up empty instead of keeping its old codecer, and the maker must not be reached.
TEST(AVFactoryCodecerTest, AnUnknownKindEmptiesTheHolderAndMakesNothing) {
    OptionOwner owner;
    owner.options = {{25002, 1}};
    ConfigDecoder decoder(2);
    RecordingFactory* factory = new RecordingFactory(&owner);
    Light<AVCodecer> out = Light<AVCodecer>::makeNew<StubCodec>(1);
    EXPECT_EQ(factory->createCodecer(2, &decoder, out, 0, 0), -1);
    EXPECT_FALSE(out);
    EXPECT_TRUE(factory->codecers.empty());
    factory->decRef();
}

// The classes behind the table: the FFmpeg codecers, the SEI wrapper with
// the codec id, and the platform codecers (which cannot open without a
// stream to decode).
TEST(AVFactoryCodecerTest, TheTableMakesTheCodecerClasses) {
    OptionOwner owner;
    ConfigDecoder video(2);
    ConfigDecoder audio(203);
    audio.config->setIntValue(42002, 1);
    RefPtr<AVFactoryImpl> factory = RefPtr<AVFactoryImpl>::makeNew(&owner);
    Light<AVCodecer> out;

    owner.options = {{25002, 1}, {25017, 1}};
    ASSERT_EQ(factory->createCodecer(0, &video, out, 1, 0), 0);
    auto* wrappedHw = dynamic_cast<AVVCodecerEx<VtbCodec>*>(out.get());
    ASSERT_NE(wrappedHw, nullptr);
    EXPECT_EQ(wrappedHw->codecId(), 1);
    EXPECT_EQ(out->ownerId(), 700);
    EXPECT_EQ(out->open(), -1);

    // The options are unchanged from the call above, so codec 33 alone moves the choice from
    // VtbCodec to FFVCodecer. The wrapper stays because 25017 is still 1. The same holder is
    // reused, each call replacing its content.
    ASSERT_EQ(factory->createCodecer(0, &video, out, 33, 0), 0);
    auto* wrappedSw = dynamic_cast<AVVCodecerEx<FFVCodecer>*>(out.get());
    ASSERT_NE(wrappedSw, nullptr);
    EXPECT_EQ(wrappedSw->codecId(), 33);

    // Without 25017 the factory gets its own default and must not wrap. The negative casts below
    // pin the bare class, where a positive cast alone would not exclude a wrapper.
    owner.options = {{25002, 1}};
    ASSERT_EQ(factory->createCodecer(0, &video, out, 0, 0), 0);
    EXPECT_NE(dynamic_cast<VtbCodec*>(out.get()), nullptr);
    EXPECT_EQ(dynamic_cast<AVVCodecerEx<VtbCodec>*>(out.get()), nullptr);
    ASSERT_EQ(factory->createCodecer(0, &video, out, 0, 1), 0);
    EXPECT_NE(dynamic_cast<FFVCodecer*>(out.get()), nullptr);
    EXPECT_EQ(dynamic_cast<AVVCodecerEx<FFVCodecer>*>(out.get()), nullptr);

    // Here 42002 comes from the decoder's configuration, not the player's options. With flags 0 it
    // selects the platform codecer; the same call with flags 1 falls back to FFmpeg.
    ASSERT_EQ(factory->createCodecer(1, &audio, out, 2, 0), 0);
    EXPECT_NE(dynamic_cast<AtbCodec*>(out.get()), nullptr);
    EXPECT_EQ(out->open(), -1);
    ASSERT_EQ(factory->createCodecer(1, &audio, out, 2, 1), 0);
    EXPECT_NE(dynamic_cast<FFACodecer*>(out.get()), nullptr);
    EXPECT_EQ(out->parent(), &audio);
    out.reset();
}

TEST(AVFactoryCodecerTest, EffectTypesMapToLoudnessFactoryTypes) {
    // Effect types -1..11; outside 0..10 the factory type is 0, which makes
    // nothing.
    const int kFactoryType[] = {0, 1, 2, 2, 2, 5, 2, 2, 3, 4, 4, 4, 0};
    RecordingFactory* factory = new RecordingFactory(nullptr);
    StubFilter graph;
    for (int effect = -1; effect <= 11; ++effect) {
        SCOPED_TRACE(effect);
        // The array starts at effect -1, hence the shift by one: effect 4 reads index 5 and
        // expects type 5, effect 7 reads index 8 and expects type 3.
        const int expected = kFactoryType[effect + 1];
        EXPECT_EQ(AVFactoryImpl::loudnessFactoryType(effect), expected);
        Light<AVFilter> out = Light<AVFilter>::makeNew<StubFilter>();
        AVFilter* old = out.get();
        const int ret = factory->createAudioEffect(effect, &graph, out);
        // The maker is called even for type 0; its empty result is what must turn into -1 and an
        // empty holder.
        ASSERT_FALSE(factory->loudnessTypes.empty());
        EXPECT_EQ(factory->loudnessTypes.back(), expected);
        if (expected == 0) {
            EXPECT_EQ(ret, -1);
            EXPECT_FALSE(out);
        } else {
            EXPECT_EQ(ret, 0);
            ASSERT_TRUE(out);
            EXPECT_NE(out.get(), old);
        }
    }
    factory->decRef();
}

void otherSaveIp(uint64_t, const char*, int) {}
void otherSocketLog(uint64_t, int, int) {}
void otherIoRead(uint64_t, int, int) {}
void otherNetworkInfo(uint64_t, int, int64_t, const char*) {}

// The first factory with an owner sets FFmpeg up for the process; every
// factory with an owner registers the live-stream callbacks and the loader
// information context again, replacing what another party put there.
TEST(AVFactoryCodecerTest, EveryPlayerFactoryRegistersTheLiveCallbacksAndTheLoaderContext) {
    OptionOwner owner;
    RefPtr<AVFactoryImpl> first = RefPtr<AVFactoryImpl>::makeNew(&owner);
    EXPECT_TRUE(ff::ff_inited());
    const ff::VesnixCallback* table = ff::ff_get_callback_ptr();
    ASSERT_NE(table->saveIp, nullptr);
    ASSERT_NE(table->networkInfo, nullptr);
    // Kept by value, to compare with the table after another party has registered its own
    // function.
    const ff::VesnixSaveIpFn playerSaveIp = table->saveIp;
    EXPECT_EQ(zvplatform::ffext::zv_mdlctx(), ff::getMDLInfoCallbackContext());

    ff::ff_vesnix_onload(otherSaveIp, otherSocketLog, otherIoRead, otherNetworkInfo);
    zvplatform::ffext::zv_register_mdlctx(nullptr);
    // Proves the takeover worked; otherwise the checks after the second factory would pass without
    // it registering anything.
    ASSERT_EQ(ff::ff_get_callback_ptr()->saveIp, otherSaveIp);

    RefPtr<AVFactoryImpl> second = RefPtr<AVFactoryImpl>::makeNew(&owner);
    EXPECT_EQ(ff::ff_get_callback_ptr()->saveIp, playerSaveIp);
    EXPECT_NE(ff::ff_get_callback_ptr()->ioRead, otherIoRead);
    EXPECT_EQ(zvplatform::ffext::zv_mdlctx(), ff::getMDLInfoCallbackContext());

    // A factory without an owner touches nothing.
    ff::ff_vesnix_onload(otherSaveIp, otherSocketLog, otherIoRead, otherNetworkInfo);
    RefPtr<AVFactoryImpl> bare = RefPtr<AVFactoryImpl>::makeNew(nullptr);
    EXPECT_EQ(ff::ff_get_callback_ptr()->saveIp, otherSaveIp);
    ff::ff_vesnix_onload(playerSaveIp, table->socketLog, table->ioRead, table->networkInfo);
}

} // namespace
