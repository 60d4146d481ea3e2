/*
 * Passes player notifications and log reports to the client's callbacks, and keeps the last error
 * value and a failure cause for the player to collect.
 */
#include "core/zvm/AVOsWrapper.h"

namespace com {
namespace xq {
namespace zvm {

AVBaseClass::~AVBaseClass() = default;
AVNotifyer::~AVNotifyer() = default;
AVOsWrapper::~AVOsWrapper() = default;

int AVOsWrapper::setStrong(int, Strong<zvm::BaseRef>&) { return 0; }

void* AVOsWrapper::getPtrValue(int) const { return nullptr; }

void AVOsWrapper::noteFailureCause(const std::string& cause) {
    std::lock_guard<std::mutex> lock(mCauseMutex);
    // Later causes are dropped until takeFailureCause empties the slot.
    if (mFailureCause.empty()) mFailureCause = cause;
}

std::string AVOsWrapper::takeFailureCause() {
    std::lock_guard<std::mutex> lock(mCauseMutex);
    std::string cause;
    cause.swap(mFailureCause);
    return cause;
}

void AVOsWrapper::notifyToClient(int what, int value1, int value2, const char* info) {
    if (!mNotifyCallback) return;
    // A separate holder, since the callback gets it by reference and may empty it.
    yqbkit::RefPtr<AVOsWrapper> self(this);
    mNotifyCallback(self, what, value1, value2, info);
}

void AVOsWrapper::reportLog(int kind, int value, const char* text) {
    // Stored before the callback test, so lastError works without a callback.
    if (kind == 0) mLastError.store(value, std::memory_order_relaxed);
    if (!mLogCallback) return;
    yqbkit::RefPtr<AVOsWrapper> self(this);
    mLogCallback(self, kind, value, text);
}

} // namespace zvm
} // namespace xq
} // namespace com
