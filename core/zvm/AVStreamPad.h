#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/yqbkit/BaseRef.h"
#include "core/yqbkit/Lock.h"
#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"
#include "core/zvm/AVValue.h"
#include "core/zvm/BaseRef.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {

class AVBuffer;
class AVBufferCallback;
class AVStreamResponder;
class AVStreamInternalPad;

// Stream type of a pad: the modules use 0 for video and 1 for audio.
using AVStreamPadType = int32_t;

enum AVStreamPadDirection : int32_t {
    kPadInput = 0,
    kPadOutput = 1,
    kPadMiddle = 2,
    kPadInternal = 3,
};

// A counted link end of a module (its responder) that is linked to one peer
// pad of another module. A link is one-way (A is linked to B when A's peer
// is B); two modules are connected when each pad is linked to the other.
//
// Ownership: counted by the base kit (a new pad has count 1; hold it in a
// RefPtr made with makeNew). While linked, a pad holds its peer, and a pad
// that another pad links to holds its owner responder (validateLink), which
// in turn holds its pads. These cycles last until the pads are unlinked, so
// every module unlinks its pads (unlinkAllPads / closeStaticPads) before it
// is released. The owner is a plain pointer: a pad must not be linked to
// after its owner is gone.
//
// Threads: the peer slot is guarded by the pad lock and the responder slot
// by the responder lock. No lock is held while a pad calls another pad or a
// responder (a reference is taken under the lock, the lock released, the
// call made, the reference dropped), so pads may be used from several
// module threads at once and a responder may call back into the same pads
// while it answers. link tests and sets the peer in one locked step: of two
// threads linking the same pad, one gets -1.
//
// Include "core/zvm/AVStreamResponder.h" to use getResponder(). Inside this
// class BaseRef names the kit's base, so the media core's is spelt zvm::BaseRef.
class AVStreamPad : public virtual yqbkit::BaseRef {
public:
    AVStreamPad(AVStreamResponder* owner, AVStreamPadType type, AVStreamPadDirection direction, int index);
    AVStreamPad(const AVStreamPad&) = delete;
    AVStreamPad& operator=(const AVStreamPad&) = delete;

    // Buffer traffic; the kinds give the rules. -1: the link or responder
    // needed is missing, or the answering module's own -1.
    virtual int push(AVBuffer* buffer) = 0;
    virtual int pull(AVBuffer*& out, int arg) = 0;
    virtual int pull(AVBuffer*& out, AVBufferCallback* callback, int arg) = 0;

    // The matching receive operation of the peer's responder, with the peer
    // as pad and the key unchanged; -1 without a peer or its responder.
    virtual int sendValue(int key, const void* data, unsigned long size);
    virtual int sendIntValue(int key, int value);
    virtual int sendInt64Value(int key, unsigned long long value);
    virtual int sendPtrValue(int key, long value);
    virtual int sendStrong(int key, const Strong<zvm::BaseRef>& object);
    virtual int sendRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object);

    // The matching query of the peer's responder with the key plus one hop
    // (kForwardHop). A key with kForwardStop set is not passed on. Defaults
    // (no peer, no responder, or past the hop limit): -1, the given default,
    // 0, -1, -1, and an empty text. queryString passes the key unchanged.
    virtual int queryValue(int key, void* out, unsigned long size) const;
    virtual int queryIntValue(int key, int defaultValue) const;
    virtual unsigned long long queryInt64Value(int key, unsigned long long defaultValue) const;
    virtual long queryPtrValue(int key) const;
    virtual int queryStrong(int key, Strong<zvm::BaseRef>& out) const;
    virtual int queryRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const;
    virtual yqbkit::String queryString(int key) const;

    // eventReceived / queryReceived of the peer's responder; -1 without one.
    virtual int sendEvent(AVBuffer* buffer);
    virtual int sendQuery(int key, int value);

    // A counted copy of the responder slot, possibly empty.
    virtual Strong<AVStreamResponder> getResponder() const;
    // Takes a reference to the owner as the responder; invalidatelink drops it.
    virtual void validateLink();
    virtual void invalidatelink();

    // Releases the responder and the peer without unlinking.
    ~AVStreamPad() override;

    // -1 for an empty peer or when this pad has a peer already. Otherwise
    // stores the peer, validates the link on it and tells the peer's
    // responder padLinked(this pad) (its answer is ignored); 0.
    int link(yqbkit::RefPtr<AVStreamPad>& peer);
    // Invalidates the link on the peer and clears it; tells no responder. 0.
    int unlink();
    bool isLinked() const;
    yqbkit::RefPtr<AVStreamPad> getPeerPad() const;

    // Sets the active flag and tells the responder padActivated. 0.
    int activate(bool active);
    bool isActive() const { return mActive.load(std::memory_order_relaxed); }
    // Stored only.
    int setMode(int mode);
    int mode() const { return mMode.load(std::memory_order_relaxed); }

    // dataflowTransformRequested of the peer's responder; -1 without one.
    int dataflowTransform();

    AVStreamPadType type() const { return mType; }
    AVStreamPadDirection direction() const { return mDirection; }
    int index() const { return mIndex; }
    AVStreamResponder* owner() const { return mOwner; }

    // Links a to b and b to a. -1 when either is empty or a cannot link;
    // when b cannot link, both are unlinked (b also from a peer it had
    // before) and the result is -1. 0 on success.
    static int linkPads(yqbkit::RefPtr<AVStreamPad>& a, yqbkit::RefPtr<AVStreamPad>& b);
    // Unlinks each pad that is not empty; 0.
    static int unlinkPads(yqbkit::RefPtr<AVStreamPad>& a, yqbkit::RefPtr<AVStreamPad>& b);

#ifndef NDEBUG
    // Pads alive in the process (debug builds): a count that does not come
    // back down points at a module that forgot to unlink.
    static int liveCount();
#endif

protected:
    // Replaces the responder slot; the old responder is released after unlocking.
    void setResponder(Strong<AVStreamResponder>&& responder);

private:
    yqbkit::RefPtr<AVStreamPad> mPeer; // guarded by mLock
    mutable yqbkit::Mutex mLock;
    std::atomic<int32_t> mMode{0};
    const AVStreamPadType mType;
    const AVStreamPadDirection mDirection;
    const int32_t mIndex; // -1: the module's default pad of its type
    std::atomic<bool> mActive{false};
    Strong<AVStreamResponder> mResponder; // guarded by mResponderLock
    mutable std::mutex mResponderLock;
    AVStreamResponder* const mOwner;
};

// Answers pushes with its own responder's dataPushed and passes pulls to the peer.
class AVStreamInputPad : public AVStreamPad {
public:
    AVStreamInputPad(AVStreamResponder* owner, AVStreamPadType type, int index);
    ~AVStreamInputPad() override;

    int push(AVBuffer* buffer) override;
    int pull(AVBuffer*& out, int arg) override;
    int pull(AVBuffer*& out, AVBufferCallback* callback, int arg) override;
};

// Passes pushes to the peer and answers pulls with its own responder's dataRequested.
class AVStreamOutputPad : public AVStreamPad {
public:
    AVStreamOutputPad(AVStreamResponder* owner, AVStreamPadType type, int index);
    ~AVStreamOutputPad() override;

    int push(AVBuffer* buffer) override;
    int pull(AVBuffer*& out, int arg) override;
    int pull(AVBuffer*& out, AVBufferCallback* callback, int arg) override;
};

// A pass-through that a container module places between two others. Its
// upstream side is its own link; its downstream side is its internal pad,
// which setTarget links with a target pad and clearTarget unlinks, without
// touching the upstream link. Its responder is the target's.
class AVStreamMiddlePad : public AVStreamPad {
public:
    AVStreamMiddlePad(AVStreamResponder* owner, AVStreamPadType type, int index);
    // Unlinks the internal pad and its peer when linked, then releases it.
    ~AVStreamMiddlePad() override;

    // To the internal pad.
    int push(AVBuffer* buffer) override;
    // To the peer; -1 without one or when the peer is an input pad.
    int pull(AVBuffer*& out, int arg) override;
    int pull(AVBuffer*& out, AVBufferCallback* callback, int arg) override;
    // The responder of the internal pad's peer (the target's module).
    Strong<AVStreamResponder> getResponder() const override;

    // -1 when the target is empty or linked, or when there is a target
    // already; otherwise links the internal pad and the target both ways
    // (both unlinked again and -1 when the second link fails). 0.
    int setTarget(yqbkit::RefPtr<AVStreamPad>& target);
    // Unlinks the internal pad, then its former peer. 0.
    int clearTarget();
    bool hasTarget() const;

    const yqbkit::RefPtr<AVStreamInternalPad>& internalPad() const { return mInternal; }

private:
    yqbkit::RefPtr<AVStreamInternalPad> mInternal;
};

// The hidden partner of a middle pad; it has no owner. While another pad is
// linked to it, it holds the middle pad (the partner link) and the middle
// pad's owner (as its responder), so requests sent upstream by the target
// arrive at the container module with this pad.
class AVStreamInternalPad : public AVStreamPad {
public:
    AVStreamInternalPad(AVStreamMiddlePad* partner, AVStreamPadType type, int index);
    ~AVStreamInternalPad() override;

    // To the peer; -1 without one or when the peer is an output pad.
    int push(AVBuffer* buffer) override;
    // To the middle pad through the partner link; -1 while it is empty.
    int pull(AVBuffer*& out, int arg) override;
    int pull(AVBuffer*& out, AVBufferCallback* callback, int arg) override;
    void validateLink() override;
    void invalidatelink() override;

    AVStreamMiddlePad* partner() const { return mPartner; }

private:
    yqbkit::RefPtr<AVStreamPad> partnerLink() const;

    yqbkit::RefPtr<AVStreamPad> mPartnerLink; // guarded by mPartnerLock
    mutable yqbkit::Mutex mPartnerLock;
    AVStreamMiddlePad* const mPartner;
};

} // namespace zvm
} // namespace xq
} // namespace com
