/*
 * Checks that AVVsync passes value lookups to its parent only once it is attached, and that its
 * lifecycle calls move its state without any parent. The fake parent answers lookups from its ints
 * table.
 */
#include <gtest/gtest.h>

#include "core/zvm/AVSource.h"
#include "core/zvm/Light.h"
#include "player/video/AVVsync.h"
#include "tests/core/FakeParentSource.h"

namespace {

using com::xq::zvm::Light;
using com::xq::zvm::utils::AVState;
using com::xq::zvm::player::AVVsync;
using zvtest::FakeParentSource;

TEST(AVVsync, IsAnInertModuleThatTheOutletAttaches) {
    Light<FakeParentSource> outlet = Light<FakeParentSource>::makeNew();
    outlet->ints[15] = 1280;
    Light<AVVsync> vsync = Light<AVVsync>::makeNew(outlet.get());
    EXPECT_EQ(vsync->sourceId(), 951);
    EXPECT_EQ(vsync->features(), -1);
    EXPECT_EQ(vsync->ownerId(), -1);
    EXPECT_EQ(vsync->parent(), nullptr); // attached afterwards
    // The outlet given to makeNew is not used as a parent yet, so the lookup returns the caller's
    // default.
    EXPECT_EQ(vsync->getIntValue(15, -7), -7);
    vsync->addSource(outlet.get());
    EXPECT_EQ(vsync->getIntValue(15, -7), 1280);
}

TEST(AVVsync, LifecycleChangesOnlyTheModuleState) {
    Light<AVVsync> vsync = Light<AVVsync>::makeNew(nullptr);
    EXPECT_EQ(vsync->handler().get(), nullptr); // nothing to post through
    EXPECT_EQ(vsync->open(), 0);
    EXPECT_EQ(vsync->getState(), AVState::kOpened);
    EXPECT_EQ(vsync->start(), 0);
    EXPECT_EQ(vsync->getState(), AVState::kStarted);
    // Neither a display link tick nor an update may move the state.
    vsync->handleDisplayLink();
    vsync->update();
    EXPECT_EQ(vsync->getState(), AVState::kStarted);
    vsync->stop();
    EXPECT_EQ(vsync->getState(), AVState::kStopped);
    vsync->close();
    EXPECT_EQ(vsync->getState(), AVState::kClosed);
}

}  // namespace
