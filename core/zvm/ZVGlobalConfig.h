#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/yqbkit/Lock.h"

namespace com {
namespace xq {
namespace zvm {

// The player's process-wide integer settings: one value per key from 1 to 55,
// shared by every player of the process and never reset. Keys 10, 11, 13, 15,
// 24, 25 and 32 have no slot: reads answer the caller's default, writes do
// nothing. Fresh values: key 2 is 32, key 3 is 3, key 9 is 1, every other 0.
//
// No lock: each value is one atomic word read and written with relaxed order.
// The record belongs to its object; the process-wide instance is made on first
// use and never destroyed.
class ZVGlobalConfig {
public:
    static constexpr int kFirstKey = 1;
    static constexpr int kLastKey = 55;

    // The process-wide instance; created once even under concurrent first calls.
    static ZVGlobalConfig* singleton();

    // A record with the fresh values.
    ZVGlobalConfig();
    ~ZVGlobalConfig();
    ZVGlobalConfig(const ZVGlobalConfig&) = delete;
    ZVGlobalConfig& operator=(const ZVGlobalConfig&) = delete;

    int getIntValue(int key, int defaultValue) const;
    // Key 30 takes only a non-zero value and only while it still holds 0;
    // keys 6, 16 and 33 log the value; keys without a slot are ignored.
    void setIntValue(int key, int value);

private:
    std::atomic<int32_t>* slotOf(int key) const;

    std::unique_ptr<std::atomic<int32_t>[]> mRecord;
};

// A latch with two inputs that runs its action once both have fired. The
// action runs on the thread whose trigger completes the pair, after the mutex
// is released, so it may trigger or reset the same latch. Input A stays set
// after the action: each later B runs it again, until reset(). While no
// action is set, a completed pair runs nothing.
class DoubleControlSwitch {
public:
    using Action = std::function<void()>;

    DoubleControlSwitch() = default;
    explicit DoubleControlSwitch(Action action) : mAction(std::move(action)) {}
    DoubleControlSwitch(const DoubleControlSwitch&) = delete;
    DoubleControlSwitch& operator=(const DoubleControlSwitch&) = delete;

    // Set by the owner before either input can complete the pair.
    void setAction(Action action);

    // Sets A; runs the action when B is pending (and clears B).
    void tryTriggerSwitchA();
    // Sets B; runs the action when A is set (and clears B), else B stays pending.
    void tryTriggerSwitchB();
    // Clears both inputs.
    void reset();

private:
    void run(const Action& action);

    yqbkit::Mutex mMutex;
    bool mSwitchA = false;
    bool mSwitchB = false;
    Action mAction;
};

} // namespace zvm
} // namespace xq
} // namespace com
