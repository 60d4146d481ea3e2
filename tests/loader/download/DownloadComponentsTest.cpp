// The download subsystem's creators reach the loader's singletons holder.

#include <gtest/gtest.h>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/download/MDLDownloadComponents.h"
#include "loader/download/net/MDLNetWorkManager.h"
#include "loader/download/net/MDLSocketTrainingCenter.h"
#include "loader/download/net/MDLSpeedTest.h"
#include "tests/loader/download/NetTestUtil.h"

using namespace com::xq::zvm::mdlv2;

namespace {

// Before any test makes the holder (event queues do).
const bool gInstalled = installNetworkComponents();

TEST(DownloadComponents, HolderMakesTheNetworkManagerAndTrainingCentre) {
    ASSERT_TRUE(gInstalled);
    MDLSingletonsHolder* holder = MDLSingletonsHolder::getInstance();
    EXPECT_FALSE(installNetworkComponents()); // too late once the holder exists
    auto* manager = dynamic_cast<MDLNetWorkManager*>(holder->getNetWorkManager());
    ASSERT_NE(manager, nullptr);
    EXPECT_NE(dynamic_cast<MDLSocketTrainingCenter*>(holder->getSocketTrainingCenter()), nullptr);
    // A speed test without its own receiver reports to the holder's manager.
    nettest::RecordingNotifyer host;
    manager->setNotifyer_l(&host);
    MDLSpeedTest test;
    test.startDownload(0, 100);
    test.updateStartTime(1000);
    test.stopDownload(100, 1050, false);
    ASSERT_EQ(host.infos().size(), 1u);
    EXPECT_EQ(host.infos()[0].what, 2);
    EXPECT_EQ(host.infos()[0].first, 50);
    EXPECT_EQ(host.infos()[0].second, 100);
    manager->setNotifyer_l(nullptr);
}

} // namespace
