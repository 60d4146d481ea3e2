/*
 * Ties callbacks to the lifetime of the client they report to. Each ClientScope links itself into
 * a per-thread chain and, while the client is attached, counts itself in the wrapper. detach()
 * closes the wrapper to later scopes and waits on that count.
 */
#include "player/ShellWrapper.h"

#include "core/zvm/AVValue.h"
#include "player/formats/FFmpegInit.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// The innermost client scope of the calling thread.
thread_local ShellWrapper::ClientScope* tInnermost = nullptr;

} // namespace

ShellWrapper::ShellWrapper(void* client, LogCallback log, NotifyCallback notify) {
    setClientContext(client);
    setLogCallback(log);
    setNotifyCallback(notify);
}

ShellWrapper::~ShellWrapper() { playerBox().reset(static_cast<AVBaseClass*>(nullptr)); }

int ShellWrapper::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
    case 1017:
        return mValue1017;
    case 1018:
        return mValue1018;
    case 1054:
        return mValue1054;
    default:
        return defaultValue;
    }
}

int ShellWrapper::getStrong(int, Strong<zvm::BaseRef>&) const { return 0; }

int ShellWrapper::setStrong(int, Strong<zvm::BaseRef>&) { return 0; }

void ShellWrapper::tls_register() const { ffmpeg::ff_tls_register(); }

// ---- client scopes ----

ShellWrapper::ClientScope::ClientScope(AVOsWrapper* wrapper)
    : mWrapper(dynamic_cast<ShellWrapper*>(wrapper)), mOuter(tInnermost) {
    // Linked before the early returns because the destructor unlinks every scope, empty ones
    // included. Scopes of one thread must therefore end in reverse order of creation.
    tInnermost = this;
    if (mWrapper == nullptr) return;
    std::lock_guard<std::mutex> lock(mWrapper->mScopeMutex);
    // The scope stays uncounted with a null client, which tells the destructor to skip the
    // decrement.
    if (mWrapper->mDetached) return;
    ++mWrapper->mInScope;
    mClient = mWrapper->clientContext();
}

ShellWrapper::ClientScope::~ClientScope() {
    tInnermost = mOuter;
    if (mClient == nullptr) return;
    std::lock_guard<std::mutex> lock(mWrapper->mScopeMutex);
    if (--mWrapper->mInScope == 0) mWrapper->mScopeCond.notify_all();
}

void ShellWrapper::detach() {
    int own = 0;
    // Scopes of this thread cannot end before detach() returns, so waiting for them would block
    // forever.
    for (const ClientScope* s = tInnermost; s != nullptr; s = s->mOuter) {
        if (s->mWrapper == this && s->mClient != nullptr) ++own;
    }
    std::unique_lock<std::mutex> lock(mScopeMutex);
    // Set under the mutex that scopes take to test it, so a scope is either counted already or
    // sees the flag.
    mDetached = true;
    mScopeCond.wait(lock, [&] { return mInScope <= own; });
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
