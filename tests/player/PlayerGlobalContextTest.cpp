/*
 * Tests the process-wide player context as a front for ZVGlobalConfig. Integers must pass both
 * ways between the two, while the 64-bit, float and pointer calls refuse writes and answer with
 * the default or null.
 */
#include "player/PlayerGlobalContext.h"

#include <gtest/gtest.h>

#include "core/zvm/ZVGlobalConfig.h"

namespace {

using com::xq::zvm::ZVGlobalConfig;
using com::xq::zvm::player::getPlayerGlobalContext;
using ondrix::zvplayer::IPlayerGlobalContext;

// A global key that no player code of these tests reads.
constexpr int kFreeKey = 41;

TEST(PlayerGlobalContext, OneInstanceForTheProcess) {
    IPlayerGlobalContext* context = getPlayerGlobalContext();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context, getPlayerGlobalContext());
}

TEST(PlayerGlobalContext, IntegersRoundTripThroughTheGlobalSettings) {
    IPlayerGlobalContext* context = getPlayerGlobalContext();
    // The settings outlive this test, so the old value is kept here and written back at the end.
    const int saved = ZVGlobalConfig::singleton()->getIntValue(kFreeKey, 0);

    EXPECT_TRUE(context->setConfigIntValue(kFreeKey, 77));
    EXPECT_EQ(context->getConfigIntValue(kFreeKey, -5), 77);
    EXPECT_EQ(ZVGlobalConfig::singleton()->getIntValue(kFreeKey, -5), 77);

    // Writing behind the context's back shows that it reads the settings afresh and holds no copy
    // of the 77.
    ZVGlobalConfig::singleton()->setIntValue(kFreeKey, 78);
    EXPECT_EQ(context->getConfigIntValue(kFreeKey, -5), 78);

    ZVGlobalConfig::singleton()->setIntValue(kFreeKey, saved);
}

TEST(PlayerGlobalContext, KeyWithoutSlotAnswersDefaultYetSetReportsTrue) {
    IPlayerGlobalContext* context = getPlayerGlobalContext();
    // A true result does not prove that the value was kept: the read that follows returns its own
    // default, -9, not 5.
    EXPECT_TRUE(context->setConfigIntValue(10, 5));
    EXPECT_EQ(context->getConfigIntValue(10, -9), -9);
    EXPECT_EQ(context->getConfigIntValue(1000, 12), 12);
}

TEST(PlayerGlobalContext, OtherKindsHoldNothing) {
    IPlayerGlobalContext* context = getPlayerGlobalContext();
    int dummy = 0;
    EXPECT_FALSE(context->setConfigInt64Value(kFreeKey, 1234567890123LL));
    // The default differs from the value just offered, so a stored value could not pass unnoticed.
    EXPECT_EQ(context->getConfigInt64Value(kFreeKey, -42), -42);
    EXPECT_FALSE(context->setConfigFloatValue(kFreeKey, 9.5f));
    EXPECT_EQ(context->getConfigFloatValue(kFreeKey, 2.5f), 2.5f);
    EXPECT_FALSE(context->setConfigPtrValue(kFreeKey, &dummy));
    EXPECT_EQ(context->getConfigPtrValue(kFreeKey), nullptr);
}

} // namespace
