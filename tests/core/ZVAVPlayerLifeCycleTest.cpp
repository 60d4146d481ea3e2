#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/AVLogger.h"
#include "core/zvm/ZVAVPlayerLifeCycle.h"

namespace {

using com::xq::zvm::ZVAVPlayerLifeCycle;

std::mutex gMutex;
std::vector<std::string> gLines;
std::vector<bool> gTerminalWhenLogged;

void captureSink(const char* text) {
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.emplace_back(text);
    gTerminalWhenLogged.push_back(ZVAVPlayerLifeCycle::isTerminal());
}

void dummyHandle(const char*, int) {}

class ZVAVPlayerLifeCycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        com::xq::zvm::utils::detail::resetLogger();
        com::xq::zvm::detail::resetPlayerLifeCycle();
        std::lock_guard<std::mutex> lock(gMutex);
        gLines.clear();
        gTerminalWhenLogged.clear();
    }
    void TearDown() override {
        com::xq::zvm::utils::detail::resetLogger();
        com::xq::zvm::detail::resetPlayerLifeCycle();
    }
};

const char kTerminalLine[] =
    "didi:<0,ZVAVPlayerLifeCycle,+[ZVAVPlayerLifeCycle willTerminate],16>ZVAVPlayerLifeCycle terminal\n";

TEST_F(ZVAVPlayerLifeCycleTest, FalseUntilWillTerminateThenTrue) {
    av_logger_set_sink(&captureSink);
    av_set_logger_handle(&dummyHandle);
    EXPECT_FALSE(ZVAVPlayerLifeCycle::isTerminal());
    ZVAVPlayerLifeCycle::willTerminate();
    EXPECT_TRUE(ZVAVPlayerLifeCycle::isTerminal());
    std::lock_guard<std::mutex> lock(gMutex);
    EXPECT_EQ(gLines, std::vector<std::string>{kTerminalLine});
    EXPECT_EQ(gTerminalWhenLogged, std::vector<bool>{true}); // set before the notice is logged
}

TEST_F(ZVAVPlayerLifeCycleTest, StaysSetAndLogsEachCall) {
    av_logger_set_sink(&captureSink);
    av_set_logger_handle(&dummyHandle);
    ZVAVPlayerLifeCycle::willTerminate();
    ZVAVPlayerLifeCycle::willTerminate();
    EXPECT_TRUE(ZVAVPlayerLifeCycle::isTerminal());
    EXPECT_TRUE(ZVAVPlayerLifeCycle::isTerminal());
    std::lock_guard<std::mutex> lock(gMutex);
    EXPECT_EQ(gLines, (std::vector<std::string>{kTerminalLine, kTerminalLine}));
}

TEST_F(ZVAVPlayerLifeCycleTest, NoticeFollowsTheLogThreshold) {
    av_logger_set_sink(&captureSink);
    av_set_logger_handle(&dummyHandle);
    av_set_logger_level(0x4000000); // above the notice's level
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gLines.clear();
    }
    ZVAVPlayerLifeCycle::willTerminate();
    EXPECT_TRUE(ZVAVPlayerLifeCycle::isTerminal());
    std::lock_guard<std::mutex> lock(gMutex);
    EXPECT_TRUE(gLines.empty());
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
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!ZVAVPlayerLifeCycle::isTerminal() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            if (ZVAVPlayerLifeCycle::isTerminal()) ++seen;
        });
    }
    while (ready.load() < 3) std::this_thread::yield();
    ZVAVPlayerLifeCycle::willTerminate();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(seen.load(), 3);
}

} // namespace
