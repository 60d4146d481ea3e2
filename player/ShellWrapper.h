#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/zvm/AVOsWrapper.h"

namespace com {
namespace xq {
namespace zvm {

// The application record a client hands to its player: the first word is
// the player's notification wrapper (the player's log lines read it), the
// second is unused (0). The player's option store takes it and frees it
// with free(), so it is made with malloc().
struct APPWRAPPER {
    AVOsWrapper* wrapper;
    void* reserved;
};

namespace player {

// The client's notification wrapper: every module of the player notifies
// and logs through it to the two callbacks the client installs, with the
// client as the opaque pointer (clientContext()).
//
// The client's lifetime: the player, and so the wrapper, may outlive the
// client (the player dies on its looper thread at the end of its loop). A
// callback reaches the client only inside a ClientScope; detach(), called by
// the client before it goes, makes later scopes empty and waits until the
// scopes of other threads have left. No lock is held while a callback runs.
//
// Ownership: counted (base kit), made by the client, shared by the player.
class ShellWrapper : public AVOsWrapper {
public:
    ShellWrapper(void* client, LogCallback log, NotifyCallback notify);
    // Drops the player it holds, if any.
    ~ShellWrapper() override;

    ShellWrapper(const ShellWrapper&) = delete;
    ShellWrapper& operator=(const ShellWrapper&) = delete;

    // Keys 1017, 1018 and 1054 (low 16 bits): the wrapper's three values,
    // which stay 0; any other key: the default.
    int getIntValue(int key, int defaultValue) const override;
    // Nothing is held: 0, the holder untouched.
    int getStrong(int key, Strong<zvm::BaseRef>& out) const override;
    int setStrong(int key, Strong<zvm::BaseRef>& object) override;
    // FFmpeg's log lines of the calling thread go to that thread's wrapper.
    void tls_register() const override;

    // A callback's hold on the client: client() is the client while it is
    // attached, null after detach() or for a wrapper of another kind.
    class ClientScope {
    public:
        explicit ClientScope(AVOsWrapper* wrapper);
        ~ClientScope();
        ClientScope(const ClientScope&) = delete;
        ClientScope& operator=(const ClientScope&) = delete;

        void* client() const { return mClient; }

    private:
        friend class ShellWrapper;
        ShellWrapper* mWrapper;
        void* mClient = nullptr;
        ClientScope* mOuter; // the enclosing scope of this thread
    };

    // No later scope sees the client; returns once every scope of another
    // thread that holds it has ended (scopes of the calling thread, a client
    // destroyed from inside its own callback, are not waited for).
    void detach();

private:
    std::mutex mScopeMutex;
    std::condition_variable mScopeCond;
    bool mDetached = false; // guarded by mScopeMutex
    int mInScope = 0;       // guarded by mScopeMutex

    const int32_t mValue1017 = 0;
    const int32_t mValue1018 = 0;
    const int32_t mValue1054 = 0;
};

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
