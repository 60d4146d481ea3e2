#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/BaseRef.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {

// The counted base of the player object that a wrapper serves.
class AVBaseClass : public virtual BaseRef {
public:
    ~AVBaseClass() override;
};

// How the base player reports to the player.
class AVNotifyer {
public:
    virtual ~AVNotifyer();
    virtual void onNotifyInfo(int what, int value1, int value2, const char* info) = 0;
};

// The per-player bridge through which notifications and log reports reach
// the player's client. The client fills in its context and two callbacks
// before the wrapper is shared and does not change them afterwards. The
// player puts itself into the player box while it is prepared.
class AVOsWrapper : public yqbkit::BaseRef {
public:
    using LogCallback = void (*)(yqbkit::RefPtr<AVOsWrapper>& wrapper, int kind, int value, const char* text);
    using NotifyCallback = void (*)(yqbkit::RefPtr<AVOsWrapper>& wrapper, int what, int value1, int value2,
                                    const char* info);

    AVOsWrapper() = default;
    ~AVOsWrapper() override;

    virtual int getIntValue(int key, int defaultValue) const = 0;
    virtual int getStrong(int key, Strong<zvm::BaseRef>& out) const = 0;
    // The base ignores the object and answers 0.
    virtual int setStrong(int key, Strong<zvm::BaseRef>& object);
    virtual void* getPtrValue(int key) const;
    // Registers the implementer's per-thread state on a new module thread.
    virtual void tls_register() const = 0;

    // Calls the notify callback with a counted holder of this wrapper; the
    // callback may keep that reference by emptying the holder.
    void notifyToClient(int what, int value1, int value2, const char* info);
    // Kind 0 is an error report: its value is kept as the last error first.
    void reportLog(int kind, int value, const char* text);

    void setClientContext(void* context) { mClientContext = context; }
    void* clientContext() const { return mClientContext; }
    void setLogCallback(LogCallback callback) { mLogCallback = callback; }
    void setNotifyCallback(NotifyCallback callback) { mNotifyCallback = callback; }

    int lastError() const { return mLastError.load(std::memory_order_relaxed); }
    // Why the play is failing, in words, as the stage that knows it names it
    // (a failed open's HTTP status, system error or certificate check, a
    // codec without a decoder). The first cause noted since the last take
    // is kept; the player takes it with the failure it reports.
    void noteFailureCause(const std::string& cause);
    std::string takeFailureCause();
    int scene() const { return mScene.load(std::memory_order_relaxed); }
    void setScene(int scene) { mScene.store(scene, std::memory_order_relaxed); }
    int playerIndex() const { return mPlayerIndex.load(std::memory_order_relaxed); }
    void setPlayerIndex(int index) { mPlayerIndex.store(index, std::memory_order_relaxed); }
    // Two characters appended to module thread names when both are non-zero.
    void setSuffix(char first, char second) {
        mSuffix[0].store(first, std::memory_order_relaxed);
        mSuffix[1].store(second, std::memory_order_relaxed);
    }
    char suffix(int i) const { return mSuffix[i & 1].load(std::memory_order_relaxed); }
    Box<AVBaseClass>& playerBox() { return mPlayerBox; }
    const Box<AVBaseClass>& playerBox() const { return mPlayerBox; }

private:
    void* mClientContext = nullptr;
    Box<AVBaseClass> mPlayerBox;
    std::atomic<char> mSuffix[2] = {{0}, {0}};
    std::atomic<int32_t> mScene{0};
    std::atomic<int32_t> mPlayerIndex{0};
    std::atomic<int32_t> mLastError{0};
    std::mutex mCauseMutex;
    std::string mFailureCause;
    LogCallback mLogCallback = nullptr;
    NotifyCallback mNotifyCallback = nullptr;
};

} // namespace zvm
} // namespace xq
} // namespace com
