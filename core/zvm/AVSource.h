#pragma once

#include <atomic>
#include <cstdint>

#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"
#include "core/zvm/AVHandler.h"
#include "core/zvm/AVValue.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;
class AVBufferCallback;

namespace utils {

// A module's lifecycle state, written by atomic exchange and read from any
// thread: 0 closed, 2 opened, 3 started, 4 started but not playing, 5 asked to
// leave its loop, 6 stopped, 7 its loop ended by itself.
class AVState {
public:
    enum : int32_t {
        kClosed = 0,
        kOpened = 2,
        kStarted = 3,
        kStartedNotPlaying = 4,
        kLeaving = 5,
        kStopped = 6,
        kEnded = 7,
    };

    virtual int getState() const { return mState.load(std::memory_order_acquire); }
    virtual ~AVState();
    // Stores a new state and returns the previous one.
    int setState(int state) { return mState.exchange(state, std::memory_order_acq_rel); }
    // Stores the new state only when the current one is `expected`; true then.
    bool compareAndSetState(int expected, int state) {
        return mState.compare_exchange_strong(expected, state, std::memory_order_acq_rel);
    }

private:
    std::atomic<int32_t> mState{kClosed};
};

} // namespace utils

// Source types by source id: 0 video (1..199), 1 audio (201..399), 2 other (401..599).
enum AVSourceType { kSourceVideo = 0, kSourceAudio = 1, kSourceOther = 2 };

// The base of every pipeline module: identity, parent, name, handler, state,
// and forwarding of keys it does not hold up its chain of parents (each hop
// adds 0x100000 to the key; a key with 0x800000 set goes no further).
class AVSource : public AVValue, public virtual BaseRef, public virtual utils::AVState {
public:
    AVSource(int sourceId, int features, int ownerId, AVSource* parent);
    ~AVSource() override;

    int setPtrValue(int key, long value) override;
    int setStrong(int key, const Strong<BaseRef>& object) override;
    int setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) override;
    int getValue(int key, void* out, unsigned long size) const override;
    int getIntValue(int key, int defaultValue) const override;
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override;
    long getPtrValue(int key) const override;
    int getStrong(int key, Strong<BaseRef>& out) const override;
    int getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const override;
    yqbkit::String getString(int key) const override;

    virtual int getType() const;
    virtual bool isEnable() const { return mEnabled; }
    virtual int open();
    virtual void close();
    virtual int start();
    virtual void stop();
    // The base has nothing to read: out becomes null, the result -1.
    virtual int read(AVBuffer*& out, int timeout);
    virtual int read(AVBuffer*& out, AVBufferCallback* callback, int timeout);
    // The base refuses; the buffer stays the caller's.
    virtual int write(AVBuffer* buffer);
    virtual int addSource(AVSource* parent);
    virtual int setHandler(const yqbkit::RefPtr<AVHandler>& handler);

    bool isVideo() const { return mSourceId < 200; }
    bool isAudio() const { return mSourceId > 200 && mSourceId < 400; }
    void setName(const char* name);
    const yqbkit::String& name() const { return mName; }
    int sourceId() const { return mSourceId; }
    int features() const { return mFeatures; }
    int ownerId() const { return mOwnerId; }
    AVSource* parent() const { return mParent; }
    const yqbkit::RefPtr<AVHandler>& handler() const { return mHandler; }
    // A counted reference to the parent that a running module may keep.
    Box<AVSource>& parentBox() { return mParentBox; }

protected:
    // The parent a query goes on to, or null when it stops here.
    AVSource* forwardTarget(int key) const { return (key & kForwardStop) ? nullptr : mParent; }

private:
    bool mEnabled = true;
    AVSource* mParent;
    Box<AVSource> mParentBox;
    yqbkit::RefPtr<AVHandler> mHandler;
    int32_t mSourceId;
    int32_t mFeatures;
    int32_t mOwnerId;
    yqbkit::String mName;
};

} // namespace zvm
} // namespace xq
} // namespace com
