/*
 * Checks the process-wide flag that willTerminate sets and isTerminal reads, along with the log
 * notice sent on each call. The fixture resets the flag around each test, because it would
 * otherwise stay set for the next one. A hook on the log capture reads the flag as each line
 * arrives, which shows whether it was set before the notice went out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/AVLogger.h"
#include "core/zvm/ZVAVPlayerLifeCycle.h"
#include "tests/core/LogCapture.h"

namespace {

using com::xq::zvm::ZVAVPlayerLifeCycle;

class ZVAVPlayerLifeCycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        com::xq::zvm::detail::resetPlayerLifeCycle();
        mLog.onLine([this](const std::string&) { mTerminalWhenLogged.push_back(ZVAVPlayerLifeCycle::isTerminal()); });
    }
    void TearDown() override { com::xq::zvm::detail::resetPlayerLifeCycle(); }

    // Declared before mLog, so it is destroyed after it and the line hook cannot write to a dead
    // vector.
    std::vector<bool> mTerminalWhenLogged; // one per captured line; read after mLog.take()
    zvtest::LogCapture mLog;               // output off until a test turns it on
};

// Matched as a whole, so the object field 0, the 16 and the final newline all count.
const char kTerminalLine[] =
    "didi:<0,ZVAVPlayerLifeCycle,+[ZVAVPlayerLifeCycle willTerminate],16>ZVAVPlayerLifeCycle terminal\n";

TEST_F(ZVAVPlayerLifeCycleTest, FalseUntilWillTerminateThenTrue) {
    mLog.outputOn();
    EXPECT_FALSE(ZVAVPlayerLifeCycle::isTerminal());
    ZVAVPlayerLifeCycle::willTerminate();
    EXPECT_TRUE(ZVAVPlayerLifeCycle::isTerminal());
    EXPECT_EQ(mLog.take(), std::vector<std::string>{kTerminalLine});
    EXPECT_EQ(mTerminalWhenLogged, std::vector<bool>{true}); // set before the notice is logged
}

TEST_F(ZVAVPlayerLifeCycleTest, StaysSetAndLogsEachCall) {
    mLog.outputOn();
    ZVAVPlayerLifeCycle::willTerminate();
    ZVAVPlayerLifeCycle::willTerminate();
    EXPECT_TRUE(ZVAVPlayerLifeCycle::isTerminal());
    // The second read shows that reading does not clear the flag.
    EXPECT_TRUE(ZVAVPlayerLifeCycle::isTerminal());
    EXPECT_EQ(mLog.take(), (std::vector<std::string>{kTerminalLine, kTerminalLine}));
}

TEST_F(ZVAVPlayerLifeCycleTest, NoticeFollowsTheLogThreshold) {
    mLog.outputOn();
    av_set_logger_level(0x4000000); // above the notice's level
    // Drops what was captured so far, so the last check covers willTerminate alone.
    mLog.take();
    ZVAVPlayerLifeCycle::willTerminate();
    // The threshold silences the notice but not the change of the flag.
    EXPECT_TRUE(ZVAVPlayerLifeCycle::isTerminal());
    EXPECT_TRUE(mLog.take().empty());
}

TEST_F(ZVAVPlayerLifeCycleTest, ResetClearsTheFlag) {
    ZVAVPlayerLifeCycle::willTerminate();
    ASSERT_TRUE(ZVAVPlayerLifeCycle::isTerminal());
    com::xq::zvm::detail::resetPlayerLifeCycle();
    EXPECT_FALSE(ZVAVPlayerLifeCycle::isTerminal());
}

class ZVAVPlayerLifeCycleConcurrency : public ZVAVPlayerLifeCycleTest {};

TEST_F(ZVAVPlayerLifeCycleConcurrency, ReadersOnOtherThreadsSeeTheFlag) {
    std::atomic<int> ready{0};
    std::atomic<int> seen{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            ++ready;
            // A reader that misses the flag gives up after 30 seconds, and the test then fails on
            // the count instead of hanging.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!ZVAVPlayerLifeCycle::isTerminal() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            // Read again because the loop also ends at the deadline, when the flag may still be
            // clear.
            if (ZVAVPlayerLifeCycle::isTerminal()) ++seen;
        });
    }
    while (ready.load() < 3) std::this_thread::yield();
    ZVAVPlayerLifeCycle::willTerminate();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(seen.load(), 3);
}

} // namespace
