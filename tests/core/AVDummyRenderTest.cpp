/*
 * Takes a render through open, start, write, stop and close and watches what it reports to its
 * parent. A video frame makes it note a time and pass that time on under key 784, while control,
 * audio and null buffers are accepted without a report. A second test covers a small buffer that
 * holds three integers under keys.
 */
#include <gtest/gtest.h>

#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVDummyRender.h"
#include "core/zvm/AVFrameBuffer.h"
#include "core/zvm/AVMouse.h"
#include "tests/core/FakeParentSource.h"

namespace {

using com::xq::zvm::AVCtlPack0;
using com::xq::zvm::Light;
using com::xq::zvm::PCMBuffer;
using com::xq::zvm::YUVBuffer;
using com::xq::zvm::player::AVDummyRender;
using com::xq::zvm::player::AVMouse;

// A parent that records the render time the render reports.
class RenderParent : public zvtest::FakeParentSource {
public:
    int setInt64Value(int key, unsigned long long value) override {
        // Other keys are refused and not counted, so a report under a wrong key shows up as a
        // missing one.
        if (com::xq::zvm::valueKey(key) != 784) return -1;
        renderTime = static_cast<long long>(value);
        ++reports;
        return 0;
    }
    long long renderTime = 0;
    int reports = 0;
};

TEST(DummyRenderTest, OnlyVideoFramesAreStamped) {
    Light<AVDummyRender> render = Light<AVDummyRender>::makeNew();
    EXPECT_EQ(render->sourceId(), 114);
    EXPECT_EQ(render->getIntValue(126, -1), 6);
    EXPECT_EQ(render->getIntValue(127, -1), 1);
    EXPECT_EQ(render->open(), 0); // no picture geometry needed
    EXPECT_EQ(render->getState(), 2);
    EXPECT_EQ(render->start(), 0);

    YUVBuffer frame;
    EXPECT_EQ(render->write(&frame), 0); // no parent yet: nothing
    EXPECT_EQ(render->lastRenderTime(), 0);

    Light<RenderParent> parent = Light<RenderParent>::makeNew();
    render->addSource(parent.get());
    AVCtlPack0 control(3);
    PCMBuffer audio;
    EXPECT_EQ(render->write(&control), 0);
    EXPECT_EQ(render->write(&audio), 0);
    EXPECT_EQ(render->write(nullptr), 0);
    // One check covers the three writes above: each returned 0, as a stamped frame does, so only
    // the count tells them apart.
    EXPECT_EQ(parent->reports, 0);
    EXPECT_EQ(render->write(&frame), 0);
    EXPECT_EQ(parent->reports, 1);
    EXPECT_GT(render->lastRenderTime(), 0);
    EXPECT_EQ(parent->renderTime, render->lastRenderTime());

    render->stop();
    EXPECT_EQ(render->getState(), 6);
    render->close();
    EXPECT_EQ(render->getState(), 0);
}

TEST(MouseBufferTest, CarriesThreeValues) {
    AVMouse mouse(1, 200, 300);
    EXPECT_EQ(mouse.bufType(), 7);
    EXPECT_EQ(mouse.getIntValue(122, -1), 1);
    EXPECT_EQ(mouse.getIntValue(123, -1), 200);
    EXPECT_EQ(mouse.getIntValue(124, -1), 300);
    // The fallback -7 differs from the -1 used elsewhere, which proves that the caller's default
    // comes back.
    EXPECT_EQ(mouse.getIntValue(125, -7), -7);
    EXPECT_EQ(mouse.setIntValue(123, 5), 0);
    EXPECT_EQ(mouse.getIntValue(123, -1), 5);
    EXPECT_EQ(mouse.setIntValue(125, 5), -1);
    // The refused write must not have created an entry.
    EXPECT_EQ(mouse.getIntValue(125, -7), -7);
}

} // namespace
