#include "core/zvm/AVStreamMotion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/zvm/AVBuffer.h"
#include "core/zvm/Strong.h"

using namespace com::xq::zvm;

namespace {

class PlainProxy : public AVStreamMotionDataProxy {};

// Pulls one buffer of slot 0 and records what the proxy answered; reads
// key 13 from its configuration when it is a 32-bit value.
class PullingMotion : public AVStreamMotion {
public:
    explicit PullingMotion(Strong<AVStreamMotionDataProxy> proxy) : mProxy(std::move(proxy)) {}
    int startMotion() override {
        mBuffer = reinterpret_cast<AVBuffer*>(&mSentinel);
        return mProxy->pullMotionData(mBuffer, 0, 10);
    }
    void settingConfig(AVMotionConfig& config) override {
        ++mSettings;
        if (auto* v = std::get_if<int32_t>(&config[13])) mKey13 = *v;
    }

    Strong<AVStreamMotionDataProxy> mProxy;
    AVBuffer* mBuffer = nullptr;
    int mSentinel = 0;
    int mSettings = 0;
    int mKey13 = -5;
};

} // namespace

TEST(AVStreamMotion, ProxyThatOverridesNothingRefusesEverything) {
    Strong<AVStreamMotionDataProxy> proxy(new PlainProxy);
    EXPECT_EQ(proxy->getMotionStatusInt(1), -1);
    EXPECT_EQ(proxy->sendMotionEventInt(28, 1), -1);
    EXPECT_EQ(proxy->getMotionStatusInt64(0x10004), -1);
    EXPECT_EQ(proxy->sendMotionEventInt64(2, 5), -1);

    AVBuffer* held = reinterpret_cast<AVBuffer*>(0x1234);
    EXPECT_EQ(proxy->writeMotionDataBack(held, 1), -1);
    EXPECT_EQ(held, reinterpret_cast<AVBuffer*>(0x1234)); // still the caller's

    PullingMotion motion(proxy);
    EXPECT_EQ(motion.startMotion(), -1);
    EXPECT_EQ(motion.mBuffer, reinterpret_cast<AVBuffer*>(&motion.mSentinel)); // no buffer came
}

TEST(AVStreamMotion, UpdateConfigAppliesTheMotionsSettings) {
    Strong<AVStreamMotionDataProxy> proxy(new PlainProxy);
    PullingMotion motion(proxy);
    AVMotionConfig config{{13, AVMotionValue(int32_t{1})}};
    EXPECT_EQ(motion.updateConfig(config), 0);
    EXPECT_EQ(motion.mSettings, 1);
    EXPECT_EQ(motion.mKey13, 1);

    // A 64-bit value where a 32-bit one is expected leaves the field alone.
    config[13] = AVMotionValue(int64_t{7});
    motion.updateConfig(config);
    EXPECT_EQ(motion.mKey13, 1);

    // The base reads nothing.
    AVMotionConfig other;
    EXPECT_EQ(static_cast<AVStreamMotion&>(motion).AVStreamMotion::updateConfig(other), 0);
}

TEST(AVStreamMotion, DataProxySharesOneCountAcrossItsBases) {
    PlainProxy* raw = new PlainProxy;
    Strong<AVStreamMotionDataProxy> data(raw);
    Strong<AVStreamMotionProxy> plain(static_cast<AVStreamMotionProxy*>(raw));
    EXPECT_EQ(static_cast<BaseRef*>(raw)->refCount(), 2);
    data.drop();
    EXPECT_EQ(static_cast<BaseRef*>(raw)->refCount(), 1);
}

// A motion sleeping on its proxy is ended by the player's wake-up.
TEST(AVStreamMotionConcurrency, WakeUpEndsAMotionsSleep) {
    Strong<AVStreamMotionDataProxy> proxy(new PlainProxy);
    proxy->setState(utils::AVState::kStarted);
    std::atomic<bool> done{false};
    std::thread motion([&] {
        proxy->sleep(600000, proxy.get()); // ten minutes unless woken
        done = true;
    });
    while (!done.load()) {
        proxy->wakeup2();
        std::this_thread::yield();
    }
    motion.join(); // without the wake-up this join would wait ten minutes
}
