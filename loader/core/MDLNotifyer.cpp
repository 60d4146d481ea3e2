/*
 * Carries the loader's notifications, log lines and queries to the host functions, which may be
 * replaced while other threads are reporting. Each report first copies the whole callback set
 * under the mutex and then calls its function with the lock released, so the function and its user
 * pointer come from the same setUserCallback call.
 */
#include "loader/core/MDLNotifyer.h"

namespace com {
namespace xq {
namespace yqbkit {

MDLNotifyer::~MDLNotifyer() = default;

MDLNotifyer::Callbacks MDLNotifyer::callbacks() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCallbacks;
}

void MDLNotifyer::setUserCallback(void* user, LogInfoFunc logInfo, NotifyInfoFunc notifyInfo,
                                  Int64GetterFunc int64Getter, StringGetterFunc stringGetter,
                                  LoaderEventFunc loaderEvent) {
    // One lock covers all six writes, so no reader can pair a new function with the old user
    // pointer. A call already in flight may still use the old user data after this returns.
    std::lock_guard<std::mutex> lock(mMutex);
    mCallbacks.user = user;
    mCallbacks.logInfo = logInfo;
    mCallbacks.notifyInfo = notifyInfo;
    mCallbacks.int64Getter = int64Getter;
    mCallbacks.stringGetter = stringGetter;
    mCallbacks.loaderEvent = loaderEvent;
}

void MDLNotifyer::onNotifyInfo(int what, int first, int second, const char* info) {
    const Callbacks set = callbacks();
    if (set.notifyInfo) set.notifyInfo(set.user, what, first, second, info);
}

void MDLNotifyer::onLogInfo(int a, int b, const char* info) {
    const Callbacks set = callbacks();
    if (set.logInfo) set.logInfo(set.user, a, b, info);
}

long MDLNotifyer::getInt64Value(int key, long def, const char* info) {
    const Callbacks set = callbacks();
    return set.int64Getter ? set.int64Getter(set.user, key, def, info) : def;
}

char* MDLNotifyer::getStringValue(int key, int n, const char* info) {
    const Callbacks set = callbacks();
    return set.stringGetter ? set.stringGetter(set.user, key, static_cast<long>(n), info) : nullptr;
}

void MDLNotifyer::onLoaderEventInfo(int what, const char* a, const char* b, int c, long d, long e, long f) {
    const Callbacks set = callbacks();
    if (set.loaderEvent) set.loaderEvent(set.user, what, a, b, c, d, e, f);
}

} // namespace yqbkit
} // namespace xq
} // namespace com
