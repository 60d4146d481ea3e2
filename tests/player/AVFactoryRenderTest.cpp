/*
 * Checks which render AVFactoryImpl::createRender puts into the caller's holder for a media type
 * and render type, and what happens to the render that was there before. The first test goes
 * through a table without a parent source, the second varies one configuration value on the
 * parent. Classes are told apart by dynamic_cast and by the type number the render reports under
 * key 126.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVDummyRender.h"
#include "core/zvm/AVRender.h"
#include "core/zvm/Light.h"
#include "player/AVFactoryImpl.h"
#include "player/video/APCVPixelBufferRender.h"
#include "player/video/APOutRender.h"
#include "player/video/MetalRender.h"
#include "tests/core/FakeParentSource.h"

namespace {

using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVRender;
using com::xq::zvm::Light;
using com::xq::zvm::player::APCVPixelBufferRender;
using com::xq::zvm::player::APOutRender;
using com::xq::zvm::player::DualMetalRender;
using com::xq::zvm::player::MetalRender;
using com::xq::zvm::player::AVDummyRender;
using com::xq::zvm::player::AVFactory;
using com::xq::zvm::player::AVFactoryImpl;

// The expected outcome of a row. kNothing means the holder keeps its old render, not that it
// becomes empty.
enum class Made { kCallback, kTextureOut, kDummy, kMetal, kNothing };

TEST(AVFactoryRenderTest, RenderTable) {
    struct Case {
        int mediaType;
        int renderType;
        int result;
        Made made;
    };
    // Both arguments count: type 6 gives the dummy for media 0 but nothing for media 1. The result
    // is 0 even where nothing is made, so callers can't detect that case from the return value.
    const Case cases[] = {
        {0, 10, 0, Made::kCallback},    {1, 10, 0, Made::kCallback},   {0, 100, 0, Made::kTextureOut},
        {2, 100, 0, Made::kTextureOut}, {0, 3, 0, Made::kMetal},     {1, 6, 0, Made::kNothing},
        {0, 7, 0, Made::kNothing},      {0, 5, 0, Made::kNothing},     {0, -1, 0, Made::kNothing},
        {0, 6, 0, Made::kDummy},
    };
    RefPtr<AVFactory> factory = RefPtr<AVFactory>::makeNew<AVFactoryImpl>(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "media " << c.mediaType << ", render " << c.renderType);
        Light<AVRender> held = Light<AVRender>::makeNew(101, 3);
        // Two handles share one render. A replaced out must give up its share, which brings the
        // count on held back to 1; an untouched out still points to the same object.
        Light<AVRender> out = held;
        EXPECT_EQ(factory->createRender(c.mediaType, c.renderType, nullptr, out), c.result);
        switch (c.made) {
        case Made::kCallback:
            ASSERT_NE(dynamic_cast<APCVPixelBufferRender*>(out.get()), nullptr);
            EXPECT_EQ(out->getIntValue(126, -1), 10);
            break;
        case Made::kTextureOut:
            ASSERT_NE(dynamic_cast<APOutRender*>(out.get()), nullptr);
            EXPECT_EQ(out->getIntValue(126, -1), 100);
            break;
        case Made::kDummy:
            ASSERT_NE(dynamic_cast<AVDummyRender*>(out.get()), nullptr);
            EXPECT_EQ(out->getIntValue(126, -1), 6);
            break;
        case Made::kMetal:
            ASSERT_NE(dynamic_cast<MetalRender*>(out.get()), nullptr);
            // With no parent there is no configuration to read, so the plain variant is expected.
            EXPECT_EQ(dynamic_cast<DualMetalRender*>(out.get()), nullptr);
            EXPECT_EQ(out->getIntValue(126, -1), 3);
            break;
        case Made::kNothing:
            EXPECT_EQ(out.get(), held.get());
            break;
        }
        if (c.made != Made::kNothing) {
            // Made without parent, held once by the caller; the old render was released.
            EXPECT_EQ(out->parent(), nullptr);
            EXPECT_EQ(out->refCount(), 1);
            EXPECT_EQ(held->refCount(), 1);
        }
    }
}

// Type 3 is the Metal render with the outlet as parent; the dual variant
// when the outlet's configuration has 42881 at 2.
TEST(AVFactoryRenderTest, MetalRendersByConfiguration) {
    RefPtr<AVFactory> factory = RefPtr<AVFactory>::makeNew<AVFactoryImpl>(nullptr);
    // The value 1 is included to show that the dual variant needs exactly 2, not just a non-zero
    // setting.
    for (int value : {0, 1, 2}) {
        SCOPED_TRACE(value);
        zvtest::FakeParentSource outlet;
        outlet.config = RefPtr<com::xq::zvm::AVConfig>::makeNew();
        outlet.config->setIntValue(42881, value);
        Light<AVRender> out;
        EXPECT_EQ(factory->createRender(0, 3, &outlet, out), 0);
        // This cast must succeed for all three values, since the dual render is also a
        // MetalRender. The next check therefore tells the variants apart, while key 126 reports 3
        // for both.
        ASSERT_NE(dynamic_cast<MetalRender*>(out.get()), nullptr);
        EXPECT_EQ(dynamic_cast<DualMetalRender*>(out.get()) != nullptr, value == 2);
        EXPECT_EQ(out->parent(), &outlet);
        EXPECT_EQ(out->getIntValue(126, -1), 3);
    }
}

} // namespace
