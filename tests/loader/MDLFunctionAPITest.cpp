/*
 * Checks the loader's C-style entry points, which work on an opaque handle. One test passes null
 * handles and expects fixed answers; the other takes a handle through create, use, start, stop and
 * release. Text settings written through the handle land in the configuration centre of the
 * singletons holder, so they are not private to that handle.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLFunctionAPI.h"
#include "loader/core/MDLProtocolHandler.h"
#include "loader/core/MDLSingletonsHolder.h"

namespace {

using namespace com::xq::zvm::mdlv2;

TEST(MDLFunctionAPI, NullHandlesAnswerTheirFixedValues) {
    EXPECT_EQ(mdlStart(nullptr), -1);
    // A null handle gives an all-ones pointer here, so a plain null test on the result does not
    // detect it.
    EXPECT_EQ(mdlGetProtocalHandle(nullptr), reinterpret_cast<void*>(~static_cast<uintptr_t>(0)));
    EXPECT_EQ(mdlGetIOManagerVersion(nullptr), 0);
    EXPECT_EQ(mdlGetAllCacheSize(nullptr), -1);
    EXPECT_EQ(mdlIsFileCacheComplete(nullptr, "k"), 0);
    EXPECT_EQ(mdlCalcCleanSizeByCleanAll(nullptr), 0);
    EXPECT_EQ(mdlHaveRunningPlayTask(nullptr, "k"), -1);
    EXPECT_EQ(mdlGetMissReason(nullptr, "a", "b"), -1);
    EXPECT_EQ(mdlGetCacheFileInfo(nullptr, "k"), nullptr);
    EXPECT_EQ(mdlGetDemuxerVersion(nullptr), 0);
    // On a null handle the outputs keep what they held, so a caller must initialise them first.
    int mode = 7, size = 8;
    mdlGetMsgNotifyerConfig(nullptr, &mode, &size);
    EXPECT_EQ(mode, 7);
    EXPECT_EQ(size, 8);
    // These three return nothing; the check is that they come back at all.
    mdlSetIntValue(nullptr, 1, 1);
    mdlStop(nullptr);
    releaseMdlHandle(nullptr);
}

TEST(MDLFunctionAPI, FixedAnswersAndForwards) {
    char* version = mdlGetVersion();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "2.0.0.18800-localbuild");
    char* again = mdlGetVersion();
    EXPECT_NE(version, again) << "a new text each call";
    delete[] version;
    delete[] again;
    EXPECT_EQ(mdlUrlStrEncodeByQueryComponent(""), nullptr);

    // The caller pointer is only carried along: 0x1234 points to no object and must come back
    // unchanged.
    void* handle = createMdlHandle(reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(mdlGetCaller(handle), reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(mdlGetProtocalHandle(handle), static_cast<void*>(mdl_getProtocolHandle()));
    // A live handle answers -1 where a null one answers 0.
    EXPECT_EQ(mdlGetIOManagerVersion(handle), -1);
    EXPECT_EQ(mdlGetLongValue(handle, 3), -1);
    MDLConfigCenter* center = MDLSingletonsHolder::getInstance()->getConfigCenter();
    mdlSetStringValue(handle, static_cast<int>(MDLConfigKey::cfg_cache_dir), "/x");
    EXPECT_EQ(center->getStrValue(MDLConfigKey::cfg_cache_dir), "/x");
    mdlSetStringValue(handle, static_cast<int>(MDLConfigKey::cfg_cache_dir), nullptr);
    EXPECT_EQ(center->getStrValue(MDLConfigKey::cfg_cache_dir), "") << "a null text arrives as an empty text";
    EXPECT_EQ(mdlStart(handle), 0);
    EXPECT_EQ(mdlStart(handle), 0);
    mdlStop(handle);
    releaseMdlHandle(handle);
}

} // namespace
