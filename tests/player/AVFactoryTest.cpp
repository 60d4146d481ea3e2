#include <gtest/gtest.h>

#include <atomic>

#include "DADuvudaFakes.h"
#include "core/zvm/AVCodecer.h"
#include "core/zvm/AVFilter.h"
#include "core/zvm/AVRender.h"
#include "core/zvm/GcdLooper.h"
#include "player/AVFactoryImpl.h"

namespace {

using namespace zvtest;
using com::xq::yqbkit::RefDyn;
using com::xq::zvm::AVCodecer;
using com::xq::zvm::AVConfig;
using com::xq::zvm::AVFilter;
using com::xq::zvm::AVLooper;
using com::xq::zvm::AVLooper2;
using com::xq::zvm::AVRender;
using com::xq::zvm::GcdLooper;
using com::xq::zvm::Light;
using com::xq::zvm::player::AVFactory;
using com::xq::zvm::player::AVFactoryImpl;
using com::xq::zvm::player::AVVoice;

class StubCodec : public AVCodecer {
public:
    StubCodec() : AVCodecer(101, 3, 700) {}
    void flush() override {}
};

// A factory that hands out its own modules and counts the requests.
class FakeFactory : public AVFactory {
public:
    int init() override { return 0; }
    RefPtr<AVLooper2> createLooper2() override {
        looper = RefPtr<AVLooper2>::makeNew<GcdLooper>();
        return looper;
    }
    int createCodecer(int kind, AVSource*, Light<AVCodecer>& out, int, int) override {
        codecs.fetch_add(1);
        if (kind != 0) return -1;
        out = Light<AVCodecer>::makeNew<StubCodec>();
        return 0;
    }
    int createVoicer(int, AVSource*, Light<AVVoice>&) override { return -1; }
    int createRender(int, int, AVSource*, Light<AVRender>&) override { return 0; }
    int createAudioEffect(int, AVSource*, Light<AVFilter>&) override { return -1; }

    RefPtr<AVLooper2> looper;
    std::atomic<int> codecs{0};
};

// Without an owner the factory initialises nothing and reads no options.
// What it cannot make comes back in the forms its callers expect: -1 with an
// empty holder, or (renders) 0 with the holder as it was.
TEST(AVFactoryTest, WhatThePlayerFactoryCannotMake) {
    RefPtr<AVFactory> factory = RefPtr<AVFactory>::makeNew<AVFactoryImpl>(nullptr);
    EXPECT_EQ(factory->init(), 0);
    RefPtr<AVLooper2> looper = factory->createLooper2();
    EXPECT_NE(dynamic_cast<GcdLooper*>(looper.get()), nullptr);

    Light<AVCodecer> codec = Light<AVCodecer>::makeNew<StubCodec>();
    for (int kind : {-1, 2, 3}) {
        EXPECT_EQ(factory->createCodecer(kind, nullptr, codec, 0, 0), -1) << kind;
        EXPECT_FALSE(codec) << kind;
        codec = Light<AVCodecer>::makeNew<StubCodec>();
    }
    // No loudness factory is registered on this platform.
    for (int type : {0, 9, 10}) {
        Light<AVFilter> effect = Light<AVFilter>::makeNew(301, 0, -1);
        EXPECT_EQ(factory->createAudioEffect(type, nullptr, effect), -1) << type;
        EXPECT_FALSE(effect) << type;
    }
    Light<AVRender> render = Light<AVRender>::makeNew(101, 3);
    AVRender* held = render.get();
    // Type 3 is the Metal render now; 7 is outside the table.
    EXPECT_EQ(factory->createRender(0, 7, nullptr, render), 0);
    EXPECT_EQ(render.get(), held);
}

// A test substitutes modules by putting its own factory into the player's
// option store (object 224): the player takes its dispatch-queue looper from
// it, and the modules, which look the factory up through the player, get its
// modules.
TEST(AVFactoryConcurrency, PlayerAndModulesUseTheFactoryInTheStore) {
    GlobalValue lazy(3, 3 | 4);
    GlobalValue queue(14, 2);
    RefPtr<AVConfig> cfg = RefPtr<AVConfig>::makeNew();
    cfg->setIntValue(42098, 2); // the looper opens at the first call
    FakePlayer* player = new FakePlayer(RefPtr<com::xq::zvm::AVOsWrapper>(), cfg);

    RefDyn<AVFactory> found;
    ASSERT_EQ(player->getRefDyn(224, found), 0);
    EXPECT_NE(dynamic_cast<AVFactoryImpl*>(found.get()), nullptr); // the player's own

    RefPtr<FakeFactory> fake = RefPtr<FakeFactory>::makeNew();
    player->panel()->container().setFactory(RefPtr<AVFactory>(fake.get()));
    EXPECT_EQ(player->gcdLooper(), nullptr);
    EXPECT_EQ(player->setDataSource("http://host/a.flv"), 0); // opens the looper
    ASSERT_TRUE(fake->looper);
    EXPECT_EQ(player->gcdLooper(), fake->looper.get());
    EXPECT_EQ(player->looper(), nullptr);

    ASSERT_EQ(player->getRefDyn(224, found), 0);
    ASSERT_EQ(found.get(), fake.get());
    Light<AVCodecer> codec;
    EXPECT_EQ(found->createCodecer(0, player, codec, 0, 0), 0);
    EXPECT_NE(dynamic_cast<StubCodec*>(codec.get()), nullptr);
    EXPECT_EQ(fake->codecs.load(), 1);

    found.drop();
    player->gcdLooper()->close(); // it holds no reference to the player
    player->decRef();
}

} // namespace
