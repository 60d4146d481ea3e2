/*
 * Forwards integer settings by key to the global values in DADuvudaConfig. The other kinds have no
 * storage, so their reads return the caller's default or null and their writes return false.
 */
#include "player/PlayerGlobalContext.h"

#include "player/DADuvudaConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

PlayerGlobalContext::~PlayerGlobalContext() = default;

int PlayerGlobalContext::getConfigIntValue(int key, int defaultValue) {
    return DADuvudaConfig::globalIntValue(key, defaultValue);
}

bool PlayerGlobalContext::setConfigIntValue(int key, int value) {
    DADuvudaConfig::setGlobalInt(key, value);
    return true;
}

// Does not fall back to the integer values: a key set to 5 through setConfigIntValue() still reads
// as the default here.
int64_t PlayerGlobalContext::getConfigInt64Value(int /*key*/, int64_t defaultValue) { return defaultValue; }

bool PlayerGlobalContext::setConfigInt64Value(int /*key*/, int64_t /*value*/) { return false; }

float PlayerGlobalContext::getConfigFloatValue(int /*key*/, float defaultValue) { return defaultValue; }

bool PlayerGlobalContext::setConfigFloatValue(int /*key*/, float /*value*/) { return false; }

void* PlayerGlobalContext::getConfigPtrValue(int /*key*/) { return nullptr; }

bool PlayerGlobalContext::setConfigPtrValue(int /*key*/, void* /*value*/) { return false; }

PlayerGlobalContext* getPlayerGlobalContext() {
    // C++ makes this first construction thread-safe. Callers share the object and must not delete
    // it.
    static PlayerGlobalContext context;
    return &context;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
