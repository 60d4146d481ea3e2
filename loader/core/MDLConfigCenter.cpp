/*
 * Takes the host's settings, one integer key and one value at a time, and files them into the
 * center's slots. config() holds the mutex throughout: a first switch handles keys with extra
 * effects, a second one generated from the slot tables covers plain storage, and applyOptionKey()
 * gets what is left. Keys that carry JSON pass through parseObject() to readers that match members
 * to slots by name. Numeric slots are atomics that may be read without the mutex, while texts, the
 * device id and the weight list are plain members copied out under it.
 */
#include "loader/core/MDLConfigCenter.h"

#include <json/json.h>

#include <cstring>
#include <memory>

#include "loader/core/MDLComponents.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLLogBase.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// An object parsed from a text; false for no text, no JSON or no object.
bool parseObject(const char* text, Json::Value& root) {
    // The order matters: null and empty texts stop before the parser, and isObject() comes last
    // because JsonCpp's find(), used by member(), asserts on an array or a scalar.
    return text && *text && mdlParseJson(text, root) && root.isObject();
}

// Null when the member is absent; unlike operator[] on a mutable value, the lookup inserts
// nothing. The pointer leads into `object` and must not outlive it.
const Json::Value* member(const Json::Value& object, const char* name) {
    return object.find(name, name + std::strlen(name));
}

void updateInt64From32(MDLInt64Slot& slot, const char* name, const Json::Value& object) {
    const Json::Value* value = member(object, name);
    // The slot is 64 bits wide but the test is for 32: 3000000000 fails isInt() and leaves the
    // slot as it was.
    if (value && value->isInt()) slot.set(value->asInt());
}

void updateFloat(MDLConfigSlot<float>& slot, const char* name, const Json::Value& object) {
    const Json::Value* value = member(object, name);
    // A whole number also counts as numeric, so a JSON 1 is stored as 1.0f.
    if (value && value->isNumeric()) slot.set(value->asFloat());
}

// Appends every number of an array member; the list is never emptied.
void appendFloats(std::vector<float>& list, const char* name, const Json::Value& object) {
    const Json::Value* value = member(object, name);
    if (!value || !value->isArray()) return;
    // Elements are judged one by one, so [1, "x", 2.5] appends 1.0 and 2.5 in that order and skips
    // the string.
    for (const Json::Value& element : *value) {
        if (element.isNumeric()) list.push_back(element.asFloat());
    }
}

int32_t int32Reading(const MDLValue& value) {
    if (value.type() == MDLValue::kInt32) return value.getI32();
    // Going through unsigned types keeps exactly the low 32 bits: 4294967297 (2^32 + 1) becomes 1,
    // and -1 stays -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.getI64())));
}

int64_t int64Reading(const MDLValue& value) {
    if (value.type() == MDLValue::kInt64) return value.getI64();
    // The widening keeps the sign, so a 32-bit -1 is stored as a 64-bit -1.
    return value.getI32();
}

} // namespace

void updateIntValue(MDLIntSlot& slot, const char* name, const Json::Value& object) {
    const Json::Value* value = member(object, name);
    // JsonCpp's isInt() tests type and range together: 5 is stored, while "5", 5.5 and 2147483648
    // leave the slot at its earlier value. No lock is needed, as the slot is atomic.
    if (value && value->isInt()) slot.set(value->asInt());
}

void updateInt64Value(MDLInt64Slot& slot, const char* name, const Json::Value& object) {
    const Json::Value* value = member(object, name);
    if (value && value->isInt64()) slot.set(value->asInt64());
}

// #name turns the slot's own name into the JSON member name, so the two can't drift apart. Each
// reader ends in a semicolon because the table puts nothing between its rows.
#define MDL_READ_OPTION_Int(name) updateIntValue(name, #name, object);
#define MDL_READ_OPTION_Int64From32(name) updateInt64From32(name, #name, object);
#define MDL_READ_OPTION_Int64(name) updateInt64Value(name, #name, object);
#define MDL_READ_OPTION_Float(name) updateFloat(name, #name, object);
// A FloatList row has no slot of its own; its numbers go to mQuicPerSpeedWeights, whatever the
// option is called.
#define MDL_READ_OPTION_FloatList(name) appendFloats(mQuicPerSpeedWeights, #name, object);
// The kind is pasted onto the macro name, so a new kind needs a reader here and a slot macro in
// the class. `def` is dropped: an option absent from the text keeps its current value and does not
// return to its default.
#define MDL_READ_OPTION(kind, name, def) MDL_READ_OPTION_##kind(name)

// Expands to one read per row. The slots change one after another, so a thread reading them
// without the mutex can see some options new and others still old.
void MDLConfigCenter::parseTemporaryOptions_l(const Json::Value& object) { MDL_TEMPORARY_OPTIONS(MDL_READ_OPTION) }

void MDLConfigCenter::parseStoStrategyConf_l(const Json::Value& object) { MDL_STORAGE_OPTIONS(MDL_READ_OPTION) }

#undef MDL_READ_OPTION
#undef MDL_READ_OPTION_Int
#undef MDL_READ_OPTION_Int64From32
#undef MDL_READ_OPTION_Int64
#undef MDL_READ_OPTION_Float
#undef MDL_READ_OPTION_FloatList

void parseTemporaryOptions(const char* text, MDLConfigCenter& center) {
    Json::Value root;
    // Parsing works on a local tree before the lock is taken, so a long or malformed text does not
    // hold up other users of the mutex.
    if (!parseObject(text, root)) return;
    std::lock_guard<std::mutex> lock(center.mMutex);
    center.parseTemporaryOptions_l(root);
}

void parseStoStrategyConf(const char* text, MDLConfigCenter& center) {
    Json::Value root;
    if (!parseObject(text, root)) return;
    std::lock_guard<std::mutex> lock(center.mMutex);
    center.parseStoStrategyConf_l(root);
}

MDLConfigCenter::MDLConfigCenter() = default;

MDLConfigCenter::~MDLConfigCenter() = default;

void MDLConfigCenter::parseFileBufferOptStr(const char* text) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The mutex is not recursive. config() already holds it when it reaches this parser, which is
    // why the work sits in the _l variant and only outside callers come through here.
    parseFileBufferOptStr_l(text);
}

void MDLConfigCenter::parseAppInfoStr(const char* text) {
    std::lock_guard<std::mutex> lock(mMutex);
    parseAppInfoStr_l(text);
}

void MDLConfigCenter::parseFileBufferOptStr_l(const char* text) {
    Json::Value object;
    if (!parseObject(text, object)) return;
    updateIntValue(file_buffer_err_check, "file_buffer_err_check", object);
}

void MDLConfigCenter::parseAppInfoStr_l(const char* text) {
    Json::Value object;
    if (!parseObject(text, object)) return;
    const Json::Value* deviceId = member(object, "device_id");
    // An absent or non-string "device_id" keeps the earlier id. The assignment needs the mutex,
    // since getDeviceId() may be copying the string from another thread.
    if (deviceId && deviceId->isString()) mDeviceId = deviceId->asString();
    updateIntValue(app_id, "app_id", object);
}

std::string MDLConfigCenter::getDeviceId() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDeviceId;
}

std::vector<float> MDLConfigCenter::getQuicPerSpeedWeights() {
    std::lock_guard<std::mutex> lock(mMutex);
    // The copy is complete before the lock is released, so later appends can't disturb the
    // caller's vector.
    return mQuicPerSpeedWeights;
}

bool MDLConfigCenter::isStoSaveDiskScMode() const {
    // Both slots start at 0, so this is false until the storage options and key 135 have each set
    // a positive value; a negative one counts as off.
    return sto_save_disk_st_mode.get() > 0 && cfg_enable_storage_manager.get() > 0;
}

std::string MDLConfigCenter::getStrValue(int key) {
    // Key 104 is kept but never handed out.
    if (key == static_cast<int>(MDLConfigKey::cfg_stored_104)) return std::string();
    std::lock_guard<std::mutex> lock(mMutex);
    switch (static_cast<MDLConfigKey>(key)) {
#define MDL_TEXT_CASE(key, name)                                                                                       \
    case MDLConfigKey::name:                                                                                           \
        return name;
        // Yields one case per text row, each copying its string while the lock is held. Key 104
        // has a row too, but the test above returns before it can match.
        MDL_CONFIG_TEXT_SLOTS(MDL_TEXT_CASE)
#undef MDL_TEXT_CASE
    default:
        return std::string();
    }
}

void MDLConfigCenter::config(int key, const MDLValue& value) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Pairs with the release store in setNetWorkManager(), so a manager seen here is seen fully
    // set up. It is null until set; keys 66 and 167 then skip their call.
    IMDLNetWorkManager* network = mNetWorkManager.load(std::memory_order_acquire);
    // Several of these keys, such as 66, 79 and 145, also have rows in the slot tables. Each case
    // returns, so the generated switch below does not handle them a second time.
    switch (key) {
    case 62: {
        // For a value of 5 (binary 101) the flags slot gets 5, bit 0 gives 1 and bit 1 gives 0.
        // The unsigned copy keeps the shift and the masks free of sign effects.
        const uint64_t bits = static_cast<uint64_t>(value.getI64());
        cfg_socket_pool_flags.set(static_cast<int32_t>(static_cast<uint32_t>(bits)));
        cfg_socket_pool_flag_bit0.set(static_cast<int32_t>(bits & 1));
        cfg_socket_pool_flag_bit1.set(static_cast<int32_t>((bits >> 1) & 1));
        return;
    }
    case 66:
        cfg_net_access_type.set(value.getI32());
        // The manager is called with mMutex held, so on this thread it must not come back into
        // config() or the text getters, which would lock it again. Reading slots is fine.
        if (network) network->updateAccessType(value.getI32());
        return;
    case 79:
        // The raw text is kept even when it is not valid JSON; only the device id and app_id
        // depend on the parse.
        cfg_app_info = value.getCStr();
        parseAppInfoStr_l(cfg_app_info.c_str());
        return;
    case 80:
        if (value.type() != MDLValue::kInt64) return;
        cfg_varn_callback.set(value.getI64());
        set_varn_callback_v2(static_cast<uint64_t>(value.getI64()));
        return;
    case 82:
        cfg_varn_enable.set(value.getI32());
        set_varn_enable_v2(value.getI32());
        return;
    case 132: {
        Json::Value object;
        // The text itself is not stored, only the options found in it. The _l reader is used
        // because the mutex is already held.
        if (parseObject(value.getCStr(), object)) parseTemporaryOptions_l(object);
        return;
    }
    case 143: {
        Json::Value object;
        if (parseObject(value.getCStr(), object)) parseStoStrategyConf_l(object);
        return;
    }
    case 145:
        cfg_text_145 = value.getCStr();
        // A non-empty text switches on the slot that key 142 also writes; an empty one leaves that
        // slot alone and does not clear it.
        if (!cfg_text_145.empty()) cfg_flag_142.set(1);
        return;
    case 149:
        if (value.type() != MDLValue::kInt64) return;
        // The handle goes straight to the log module and is kept in no slot; uintptr_t is the
        // integer type meant for conversion to a pointer.
        set_log_handle(reinterpret_cast<MDLLogHandle>(static_cast<uintptr_t>(value.getI64())));
        return;
    case 150:
        cfg_text_150 = value.getCStr();
        if (!cfg_text_150.empty()) socketListByPort.set(1);
        return;
    case 161:
        parseFileBufferOptStr_l(value.getCStr());
        return;
    case 167:
        // The status is passed on and not stored, so one that arrives before a manager is set is
        // not replayed later.
        if (network) network->updateNetReachStatus(value.getI32());
        return;
    default:
        break;
    }

    // The case labels come from four tables, so a key listed in two of them gives a duplicate
    // label and fails to compile.
    switch (static_cast<MDLConfigKey>(key)) {
#define MDL_INT_CASE(key, name, def)                                                                                   \
    case MDLConfigKey::name:                                                                                           \
        name.set(int32Reading(value));                                                                                 \
        return;
#define MDL_INT64_CASE(key, name, def)                                                                                 \
    case MDLConfigKey::name:                                                                                           \
        name.set(int64Reading(value));                                                                                 \
        return;
// A value of the wrong type still returns here: the key is known and its slot keeps the earlier
// address.
#define MDL_ADDRESS_CASE(key, name)                                                                                    \
    case MDLConfigKey::name:                                                                                           \
        if (value.type() == MDLValue::kInt64) name.set(value.getI64());                                                \
        return;
#define MDL_TEXT_CASE(key, name)                                                                                       \
    case MDLConfigKey::name:                                                                                           \
        name = value.getCStr();                                                                                        \
        return;
        MDL_CONFIG_INT_SLOTS(MDL_INT_CASE)
        MDL_CONFIG_INT64_SLOTS(MDL_INT64_CASE)
        MDL_CONFIG_ADDRESS_SLOTS(MDL_ADDRESS_CASE)
        MDL_CONFIG_TEXT_SLOTS(MDL_TEXT_CASE)
#undef MDL_INT_CASE
#undef MDL_INT64_CASE
#undef MDL_ADDRESS_CASE
#undef MDL_TEXT_CASE
    default:
        break;
    }
    // Reached by keys without a row in the slot tables, for example 136, whose slot is declared by
    // the storage options.
    applyOptionKey(key, value);
}

// Keys that write the option slot of the same name (all 32-bit integers).
void MDLConfigCenter::applyOptionKey(int key, const MDLValue& value) {
    switch (static_cast<MDLConfigKey>(key)) {
#define MDL_OPTION_KEY_CASE(key, name)                                                                                 \
    case MDLConfigKey::name:                                                                                           \
        name.set(int32Reading(value));                                                                                 \
        return;
        // These slots are shared with the JSON readers, so whichever of the key and the option
        // text is applied last wins.
        MDL_CONFIG_OPTION_KEYS(MDL_OPTION_KEY_CASE)
#undef MDL_OPTION_KEY_CASE
    default:
        return; // not a key (81, 87, 106, 107, 176, out of range)
    }
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
