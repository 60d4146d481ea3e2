#pragma once

#include <atomic>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/Time.h"

namespace ondrix {
namespace zvplayer {

// Whatever holds a window (a render).
class WindowConsumer {
public:
    virtual ~WindowConsumer();
    // Asks the consumer to give up the window with this id. Called with the
    // window's lock held: the consumer must not call back into the window
    // from here; it releases later (onConsumerRelease) from its own thread.
    virtual void releaseWindow(int windowId) = 0;
};

// A render target as the player sees it: size, image layout and render type,
// a process-wide id, and a hand-over protocol that lets exactly one consumer
// hold the window at a time.
//
// Only the consumer whose id is the allowed consumer id may acquire the
// window. Changing the allowed id (removeConsumer) asks the holder to release;
// a consumer waiting in tryConsumerAcquire goes on once the holder has
// released (onConsumerRelease) or the window is signalled.
//
// Ownership: counted through the base kit's BaseRef (count starts at 1, owned
// by its creator). The derived window supplies the view and fills the size
// and render type; the consumer pointer is not counted.
// Threads: the lock guards the allowed id and the holder; the size and render
// type are fixed after construction; the image layout is an atomic word.
//
// The virtual operations are all inline or pure, so the type's tables are
// emitted wherever they are used: core modules that hold windows (renders,
// codecs) need nothing of this library at link time.
class AVWindow : public com::xq::yqbkit::BaseRef {
public:
    AVWindow();
    ~AVWindow() override {}

    AVWindow(const AVWindow&) = delete;
    AVWindow& operator=(const AVWindow&) = delete;

    virtual int getViewHeight(bool flag) = 0;
    virtual int getViewWidth(bool flag) = 0;
    virtual bool isValid() const = 0;
    virtual bool sameViewAs(const com::xq::yqbkit::RefPtr<AVWindow>& other) const = 0;
    virtual void releaseView() = 0;
    // Returns true and does nothing.
    virtual bool addToActiveMap() const { return true; }
    // Does nothing.
    virtual void removeFromActiveMap() const {}

    // Whether id is the allowed consumer id.
    bool testConsumer(int id);
    // 0 when the consumer now holds the window, -1 otherwise. While another
    // consumer holds it, waits once (no time-out) for a wake-up.
    int tryConsumerAcquire(int id, WindowConsumer* consumer);
    // Clears the holder and wakes every waiter.
    void onConsumerRelease(int id, WindowConsumer* consumer);
    // Makes newId the allowed consumer id and asks the holder to release.
    // With a holder and a positive time-out, waits while the holder stays,
    // each wait again for the full time-out; true when the last wait timed
    // out, false when the holder released or there was nothing to wait for.
    bool removeConsumer(const com::xq::yqbkit::TimeDelta& timeout, int newId);
    // Wakes every waiter.
    void signalConsumer();
    // Takes the window from its holder, waiting up to 30 s.
    void onSurfaceDestroy();

    int windowId() const { return mWindowId; }
    int renderType() const { return mRenderType; }
    int imageLayout() const { return mImageLayout.load(std::memory_order_relaxed); }
    void setImageLayout(int layout) { mImageLayout.store(layout, std::memory_order_relaxed); }

protected:
    // Filled by the derived window at construction.
    int mWidth = -1;
    int mHeight = -1;
    int mRenderType = -1;

private:
    std::atomic<int> mImageLayout{-1};
    const int mWindowId;
    com::xq::yqbkit::CondVar mCond;
    com::xq::yqbkit::Mutex mLock;
    int mAllowedConsumerId = -1;        // guarded by mLock
    WindowConsumer* mConsumer = nullptr; // guarded by mLock
};

} // namespace zvplayer
} // namespace ondrix
