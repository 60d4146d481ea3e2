#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "loader/core/MDLConfigTables.h"
#include "loader/core/MDLValue.h"

namespace Json {
class Value;
}

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class IMDLNetWorkManager;

// The loader's integer configuration keys.
enum class MDLConfigKey : int {
#define MDL_CONFIG_KEY_ENUM(key, name) name = key,
    MDL_CONFIG_KEYS(MDL_CONFIG_KEY_ENUM)
#undef MDL_CONFIG_KEY_ENUM
};

// One setting read without a lock from any loader thread; a reader sees the
// old or the new value, never a torn one.
template <class T>
class MDLConfigSlot {
public:
    constexpr explicit MDLConfigSlot(T value) noexcept : mValue(value) {}
    MDLConfigSlot(const MDLConfigSlot&) = delete;
    MDLConfigSlot& operator=(const MDLConfigSlot&) = delete;

    operator T() const noexcept { return mValue.load(std::memory_order_relaxed); }
    T get() const noexcept { return mValue.load(std::memory_order_relaxed); }
    void set(T value) noexcept { mValue.store(value, std::memory_order_relaxed); }

private:
    std::atomic<T> mValue;
};

using MDLIntSlot = MDLConfigSlot<int32_t>;
using MDLInt64Slot = MDLConfigSlot<int64_t>;

// The loader's process-wide settings. The host sets them by integer key; four
// keys carry JSON option texts. Components read the integer and address slots
// directly (`center.cfg_rw_timeout_sec`, `center.tmp_thread2`), and texts as
// copies through getStrValue and getDeviceId. A value set after start takes
// effect at the next read.
class MDLConfigCenter {
public:
    MDLConfigCenter();
    virtual ~MDLConfigCenter();
    MDLConfigCenter(const MDLConfigCenter&) = delete;
    MDLConfigCenter& operator=(const MDLConfigCenter&) = delete;

    // Applies a key under the center's mutex; unknown keys are ignored. An
    // integer slot takes a 32-bit value as it is and the 64-bit reading of
    // anything else, truncated (-1 for a value that is no integer); a 64-bit
    // slot takes a 64-bit value, else the 32-bit reading widened. Address keys
    // (69, 80, 93, 149) take only 64-bit values: anything else is ignored.
    void config(int key, const MDLValue& value);
    void config(MDLConfigKey key, const MDLValue& value) { config(static_cast<int>(key), value); }

    // A copy of a readable text key; "" for any other key.
    std::string getStrValue(int key);
    std::string getStrValue(MDLConfigKey key) { return getStrValue(static_cast<int>(key)); }
    // The application's "device_id".
    std::string getDeviceId();
    // Every weight "temp_quic_per_speed_weight" has appended so far.
    std::vector<float> getQuicPerSpeedWeights();

    bool isStoSaveDiskScMode() const;

    void parseFileBufferOptStr(const char* text);
    void parseAppInfoStr(const char* text);

    // The network manager that keys 66 and 167 reach; set by the singletons holder.
    void setNetWorkManager(IMDLNetWorkManager* manager) { mNetWorkManager.store(manager, std::memory_order_release); }

#define MDL_INT_SLOT(key, name, def) MDLIntSlot name{def};
#define MDL_INT64_SLOT(key, name, def) MDLInt64Slot name{def};
#define MDL_ADDRESS_SLOT(key, name) MDLInt64Slot name{0};
    MDL_CONFIG_INT_SLOTS(MDL_INT_SLOT)
    MDL_CONFIG_INT64_SLOTS(MDL_INT64_SLOT)
    MDL_CONFIG_ADDRESS_SLOTS(MDL_ADDRESS_SLOT)
#undef MDL_INT_SLOT
#undef MDL_INT64_SLOT
#undef MDL_ADDRESS_SLOT

    // Key 62: its low 32 bits, bit 0 and bit 1.
    MDLIntSlot cfg_socket_pool_flags{0};
    MDLIntSlot cfg_socket_pool_flag_bit0{0};
    MDLIntSlot cfg_socket_pool_flag_bit1{0};

#define MDL_OPTION_SLOT_Int(name, def) MDLIntSlot name{def};
#define MDL_OPTION_SLOT_Int64From32(name, def) MDLInt64Slot name{def};
#define MDL_OPTION_SLOT_Int64(name, def) MDLInt64Slot name{def};
#define MDL_OPTION_SLOT_Float(name, def) MDLConfigSlot<float> name{def};
#define MDL_OPTION_SLOT_FloatList(name, def)
#define MDL_OPTION_SLOT(kind, name, def) MDL_OPTION_SLOT_##kind(name, def)
    MDL_TEMPORARY_OPTIONS(MDL_OPTION_SLOT)
    MDL_STORAGE_OPTIONS(MDL_OPTION_SLOT)
#undef MDL_OPTION_SLOT
#undef MDL_OPTION_SLOT_Int
#undef MDL_OPTION_SLOT_Int64From32
#undef MDL_OPTION_SLOT_Int64
#undef MDL_OPTION_SLOT_Float
#undef MDL_OPTION_SLOT_FloatList

    MDLIntSlot file_buffer_err_check{0};
    MDLIntSlot app_id{0};

    // Slots no key writes.
    MDLIntSlot speedRatio{0};       // the network manager stores the ratio read from key 115
    MDLIntSlot socketListByPort{0}; // set by a non-empty key 150
    MDLIntSlot cfg_max_idle_preloads{1};
    MDLIntSlot cfg_download_task_fixed_flag{1};

private:
    friend void parseTemporaryOptions(const char* text, MDLConfigCenter& center);
    friend void parseStoStrategyConf(const char* text, MDLConfigCenter& center);

    void applyOptionKey(int key, const MDLValue& value);
    // The readers without taking the mutex (the caller holds it).
    void parseTemporaryOptions_l(const Json::Value& object);
    void parseStoStrategyConf_l(const Json::Value& object);
    void parseFileBufferOptStr_l(const char* text);
    void parseAppInfoStr_l(const char* text);

    std::mutex mMutex; // held by config and the text readers
#define MDL_TEXT_SLOT(key, name) std::string name;
    MDL_CONFIG_TEXT_SLOTS(MDL_TEXT_SLOT)
#undef MDL_TEXT_SLOT
    std::string mDeviceId;
    std::vector<float> mQuicPerSpeedWeights;
    std::atomic<IMDLNetWorkManager*> mNetWorkManager{nullptr};
};

// The option readers. Each applies the members of a JSON object it knows that
// have the right type; anything else (no JSON, no object, a mistyped member or
// one out of range) changes nothing. The center calls them under its mutex.
void parseTemporaryOptions(const char* text, MDLConfigCenter& center);
void parseStoStrategyConf(const char* text, MDLConfigCenter& center);

// Store the member `name` of `object` when it is an integer that fits the slot.
void updateIntValue(MDLIntSlot& slot, const char* name, const Json::Value& object);
void updateInt64Value(MDLInt64Slot& slot, const char* name, const Json::Value& object);

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
