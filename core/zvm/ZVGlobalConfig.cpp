/*
 * Holds the process-wide integer settings and, independent of them, a latch with two inputs. A
 * table built at compile time maps each key to a place in a compact array of atomics. Reads and
 * writes both go through slotOf(), whose null result makes a read return the caller's default and
 * a write do nothing.
 */
#include "core/zvm/ZVGlobalConfig.h"

#include <array>

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "ZVGlobalConfig.cpp";

constexpr bool hasSlot(int key) {
    return key >= ZVGlobalConfig::kFirstKey && key <= ZVGlobalConfig::kLastKey && key != 10 && key != 11 &&
           key != 13 && key != 15 && key != 24 && key != 25 && key != 32;
}

// Record index of each key, -1 for keys without a slot.
struct SlotTable {
    // Indexed by the key itself, so entry 0 exists although no setting has key 0.
    std::array<int8_t, ZVGlobalConfig::kLastKey + 1> index{};
    int count = 0;
};

// Numbers the keys with a slot in rising order: keys 1 to 9 get 0 to 8, 10 and 11 get -1, 12 gets
// 9, 14 gets 10 and 55 gets 47.
constexpr SlotTable makeSlotTable() {
    SlotTable table;
    for (int key = 0; key <= ZVGlobalConfig::kLastKey; ++key) {
        table.index[static_cast<size_t>(key)] = hasSlot(key) ? static_cast<int8_t>(table.count++) : int8_t{-1};
    }
    return table;
}

constexpr SlotTable kSlots = makeSlotTable();
static_assert(kSlots.count == 48, "55 keys less the 7 without a slot");

int32_t freshValue(int key) {
    switch (key) {
    case 2:
        return 32;
    case 3:
        return 3; // the player's looper: qos flag, direct sends
    case 9:
        return 1; // voices kept by the voice pool
    default:
        return 0;
    }
}

} // namespace

ZVGlobalConfig* ZVGlobalConfig::singleton() {
    // Never destroyed: players on other threads may still read it at exit.
    static ZVGlobalConfig* const instance = new ZVGlobalConfig();
    return instance;
}

ZVGlobalConfig::ZVGlobalConfig() : mRecord(new std::atomic<int32_t>[static_cast<size_t>(kSlots.count)]) {
    for (int key = kFirstKey; key <= kLastKey; ++key) {
        if (std::atomic<int32_t>* slot = slotOf(key)) slot->store(freshValue(key), std::memory_order_relaxed);
    }
}

ZVGlobalConfig::~ZVGlobalConfig() = default;

std::atomic<int32_t>* ZVGlobalConfig::slotOf(int key) const {
    // Keeps keys outside the table from indexing it; key 0 passes and is turned away by its -1
    // entry.
    if (key < 0 || key > kLastKey) return nullptr;
    const int index = kSlots.index[static_cast<size_t>(key)];
    return index < 0 ? nullptr : &mRecord[static_cast<size_t>(index)];
}

int ZVGlobalConfig::getIntValue(int key, int defaultValue) const {
    const std::atomic<int32_t>* slot = slotOf(key);
    return slot ? slot->load(std::memory_order_relaxed) : defaultValue;
}

void ZVGlobalConfig::setIntValue(int key, int value) {
    std::atomic<int32_t>* slot = slotOf(key);
    if (!slot) return;
    switch (key) {
    case 30: {
        // Thread options: the first non-zero value of the process stays.
        if (value == 0) return;
        int32_t expected = 0;
        // Swaps only while the slot holds 0: after 2 is set, a later 5 changes nothing.
        // Thread2::join() reads this key, so its wait mode stays fixed from then on.
        slot->compare_exchange_strong(expected, value, std::memory_order_relaxed, std::memory_order_relaxed);
        return;
    }
    case 6:
        av_logger_cprintf(AV_LOG_LEVEL_WARN, kTag, this, kFile, __func__, __LINE__, "playerConfig sGlobalMute:%d",
                          value);
        break;
    case 16:
        av_logger_cprintf(AV_LOG_LEVEL_WARN, kTag, this, kFile, __func__, __LINE__,
                          "playerConfig sTestDeviceAfterPause:%d", value);
        break;
    case 33:
        // Stored before logging, unlike keys 6 and 16, hence the return that skips the common
        // store.
        slot->store(value, std::memory_order_relaxed);
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__, "GbKeyEnableOptimizeMemorySI:%d",
                          value);
        return;
    default:
        break;
    }
    slot->store(value, std::memory_order_relaxed);
}

void DoubleControlSwitch::setAction(Action action) {
    yqbkit::ScopedLock lock(mMutex);
    mAction = std::move(action);
}

void DoubleControlSwitch::tryTriggerSwitchA() {
    Action action;
    {
        yqbkit::ScopedLock lock(mMutex);
        mSwitchA = true;
        if (!mSwitchB) return;
        mSwitchB = false;
        // Copied under the lock, so a setAction() on another thread cannot change the function
        // while it runs.
        action = mAction;
    }
    run(action);
}

void DoubleControlSwitch::tryTriggerSwitchB() {
    Action action;
    {
        yqbkit::ScopedLock lock(mMutex);
        // Stays set when A has not fired, and several such calls count as one: B, B, A runs the
        // action once, and a further B runs it again.
        mSwitchB = true;
        if (!mSwitchA) return;
        mSwitchB = false;
        action = mAction;
    }
    run(action);
}

// Keeps the action itself. A trigger that has already copied it still runs it.
void DoubleControlSwitch::reset() {
    yqbkit::ScopedLock lock(mMutex);
    mSwitchA = false;
    mSwitchB = false;
}

void DoubleControlSwitch::run(const Action& action) {
    // Calling an empty std::function would throw.
    if (action) action();
}

} // namespace zvm
} // namespace xq
} // namespace com
