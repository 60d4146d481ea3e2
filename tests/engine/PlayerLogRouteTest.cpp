#include <gtest/gtest.h>

#include "EngineTestLog.h"
#include "core/utils/AVLogger.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using ondrix::zvvideoengine::ZVVideoEngine;
using zvtest::EngineLogCapture;

void noHandle(const char*, int) {}

// The player's own lines reach the host's log callback only while routed
// there; otherwise they go to the system log.
TEST(PlayerLogRoute, PlayerLinesReachTheLogCallbackOnlyWhileRouted) {
    EngineLogCapture::install();
    EngineLogCapture& capture = EngineLogCapture::instance();
    av_set_logger_handle(&noHandle); // switches the player's output on
    av_set_logger_level(AV_LOG_LEVEL_INFO);

    ZVVideoEngine::setPlayerLogToCallback(true);
    capture.clear();
    av_logger_cprintf(AV_LOG_LEVEL_INFO, "didi", nullptr, "Some.cpp", "work", 12, "routed %d", 42);
    av_logger_cprintf(AV_LOG_LEVEL_INFO, "didi", nullptr, "Some.cpp", "work", 13, "second");
    EXPECT_TRUE(capture.contains("didi:<0,Some.cpp,work,12>routed 42"));
    EXPECT_TRUE(capture.contains("didi:<0,Some.cpp,work,13>second"));
    for (const std::string& line : capture.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;

    ZVVideoEngine::setPlayerLogToCallback(false);
    capture.clear();
    av_logger_cprintf(AV_LOG_LEVEL_INFO, "didi", nullptr, "Some.cpp", "work", 14, "not routed");
    EXPECT_FALSE(capture.contains("not routed"));
    com::xq::zvm::utils::detail::resetLogger();
}

} // namespace
