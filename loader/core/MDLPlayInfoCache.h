#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "loader/core/MDLValue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// Playback values the host sets per key: the newest 10 keys, each a map of
// integer keys to values. Storing an 11th key drops the first key stored,
// however recently it was updated. Every public operation holds the mutex.
class MDLPlayInfoCache {
public:
    static constexpr size_t kCapacity = 10;
    // The int64 form with this value key empties the key's values.
    static constexpr int kResetValueKey = 30012;

    void updateInfo(const char* key, int valueKey, int value);
    void updateInfo(const char* key, int valueKey, long long value);
    void updateInfo(const char* key, int valueKey, const char* value);
    // -1 without the key or the value, or for a value of another type.
    int getI32PlayInfo(const char* key, int valueKey);
    long long getI64PlayInfo(const char* key, int valueKey);
    // A strdup copy ("" for a value without text) the caller frees; null without the key or value.
    char* getCStrPlayInfo(const char* key, int valueKey);

private:
    struct Item {
        std::string key;
        std::map<int, MDLValue> values;
    };

    // Under mMutex.
    Item* findItem(const char* key, bool create);
    static void resetInfo(Item* item);
    static void updateInfo(Item* item, int valueKey, const MDLValue& value);
    static const MDLValue* getValueFromItem(Item* item, int valueKey);
    void store(const char* key, int valueKey, const MDLValue& value);

    std::mutex mMutex;
    std::list<Item> mItems; // oldest first
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
