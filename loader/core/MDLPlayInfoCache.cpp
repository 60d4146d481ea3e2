/*
 * Keeps a small table of playback values per key, filled by the updateInfo overloads and read back
 * by the typed getters. Updates go through findItem, which creates a missing key and drops the
 * oldest beyond the capacity; getters look up without creating. The item and value pointers passed
 * between the helpers are valid only while the mutex is held.
 */
#include "loader/core/MDLPlayInfoCache.h"

#include <cstring>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLPlayInfoCache::Item* MDLPlayInfoCache::findItem(const char* key, bool create) {
    if (!key || !*key) return nullptr;
    for (Item& item : mItems) {
        if (item.key == key) return &item;
    }
    if (!create) return nullptr;
    mItems.emplace_back();
    mItems.back().key = key;
    Item* item = &mItems.back();
    // Runs after the append: with 10 keys held, the 11th makes the size 11 and the front goes. The
    // new item is at the back, and list nodes do not move, so the pointer to it stays valid.
    if (mItems.size() > kCapacity) mItems.pop_front();
    return item;
}

void MDLPlayInfoCache::resetInfo(Item* item) {
    if (item) item->values.clear();
}

void MDLPlayInfoCache::updateInfo(Item* item, int valueKey, const MDLValue& value) {
    if (item) item->values[valueKey] = value;
}

const MDLValue* MDLPlayInfoCache::getValueFromItem(Item* item, int valueKey) {
    if (!item) return nullptr;
    auto it = item->values.find(valueKey);
    return it == item->values.end() ? nullptr : &it->second;
}

void MDLPlayInfoCache::store(const char* key, int valueKey, const MDLValue& value) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A null or empty key gives no item, and updateInfo then ignores the value.
    updateInfo(findItem(key, true), valueKey, value);
}

void MDLPlayInfoCache::updateInfo(const char* key, int valueKey, int value) { store(key, valueKey, MDLValue(value)); }

void MDLPlayInfoCache::updateInfo(const char* key, int valueKey, long long value) {
    if (valueKey == kResetValueKey) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Looks up with create set, so resetting an unknown key adds it empty and may push out the
        // oldest one.
        resetInfo(findItem(key, true));
        return;
    }
    store(key, valueKey, MDLValue(value));
}

void MDLPlayInfoCache::updateInfo(const char* key, int valueKey, const char* value) {
    store(key, valueKey, MDLValue(value));
}

int MDLPlayInfoCache::getI32PlayInfo(const char* key, int valueKey) {
    std::lock_guard<std::mutex> lock(mMutex);
    const MDLValue* value = getValueFromItem(findItem(key, false), valueKey);
    return value ? value->getI32() : -1;
}

long long MDLPlayInfoCache::getI64PlayInfo(const char* key, int valueKey) {
    std::lock_guard<std::mutex> lock(mMutex);
    const MDLValue* value = getValueFromItem(findItem(key, false), valueKey);
    return value ? value->getI64() : -1;
}

char* MDLPlayInfoCache::getCStrPlayInfo(const char* key, int valueKey) {
    std::lock_guard<std::mutex> lock(mMutex);
    const MDLValue* value = getValueFromItem(findItem(key, false), valueKey);
    // Copied before the lock is released, since a later update could replace the text.
    return value ? strdup(value->getCStr()) : nullptr;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
