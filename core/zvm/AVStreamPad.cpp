/*
 * Links modules through pads and carries buffers, keyed values and queries across the links. A
 * send or query goes from a pad to its peer and on to the responder the peer names. Pushes travel
 * downstream until an input pad hands the buffer to its responder, and pulls travel upstream until
 * an output pad asks its own. A middle pad and its internal pad form the two faces of one
 * pass-through. Linking fills the peer's responder slot, so a pad must be linked to before it can
 * answer.
 */
#include "core/zvm/AVStreamPad.h"

#include <utility>

#include "core/zvm/AVStreamResponder.h"

namespace com {
namespace xq {
namespace zvm {

using yqbkit::RefPtr;
using yqbkit::ScopedLock;

namespace {

#ifndef NDEBUG
std::atomic<int> gLivePads{0};
#endif

// Calls into the responder of pad's peer with references taken under the
// pads' locks and no lock held across the call; fallback when either is missing.
template <class R, class Call>
R viaPeerResponder(const AVStreamPad& pad, R fallback, Call&& call) {
    // Both references are locals, so an unlink on another thread during the call cannot release
    // the peer or its module. getResponder is virtual: for a middle pad it gives the target's
    // responder, yet the pad passed along is the middle pad.
    RefPtr<AVStreamPad> peer = pad.getPeerPad();
    if (!peer) return fallback;
    Strong<AVStreamResponder> responder = peer->getResponder();
    if (!responder) return fallback;
    return call(*responder, peer);
}

// Tested before the hop is added: 0x700010 still passes and reaches the next responder as
// 0x800010, and a pad queried with that key gives its default.
bool stopsHere(int key) { return (key & kForwardStop) != 0; }

} // namespace

// ---- AVStreamPad ----

AVStreamPad::AVStreamPad(AVStreamResponder* owner, AVStreamPadType type, AVStreamPadDirection direction, int index)
    : mType(type), mDirection(direction), mIndex(index), mOwner(owner) {
#ifndef NDEBUG
    gLivePads.fetch_add(1, std::memory_order_relaxed);
#endif
}

AVStreamPad::~AVStreamPad() {
#ifndef NDEBUG
    gLivePads.fetch_sub(1, std::memory_order_relaxed);
#endif
    // The members release the responder, then the peer.
}

#ifndef NDEBUG
int AVStreamPad::liveCount() { return gLivePads.load(std::memory_order_relaxed); }
#endif

int AVStreamPad::sendValue(int key, const void* data, unsigned long size) {
    return viaPeerResponder(*this, -1, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.receiveValue(peer, key, data, size);
    });
}

int AVStreamPad::sendIntValue(int key, int value) {
    return viaPeerResponder(*this, -1, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.receiveIntValue(peer, key, value);
    });
}

int AVStreamPad::sendInt64Value(int key, unsigned long long value) {
    return viaPeerResponder(*this, -1, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.receiveInt64Value(peer, key, value);
    });
}

int AVStreamPad::sendPtrValue(int key, long value) {
    return viaPeerResponder(*this, -1, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.receivePtrValue(peer, key, value);
    });
}

int AVStreamPad::sendStrong(int key, const Strong<zvm::BaseRef>& object) {
    return viaPeerResponder(*this, -1, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.receiveStrong(peer, key, object);
    });
}

int AVStreamPad::sendRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    return viaPeerResponder(*this, -1, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        // Runs only when a responder was found, so without one the object stays with the caller.
        // The captured name is an lvalue and needs std::move again.
        return r.receiveRefDyn(peer, key, std::move(object));
    });
}

int AVStreamPad::queryValue(int key, void* out, unsigned long size) const {
    if (stopsHere(key)) return -1;
    return viaPeerResponder(*this, -1, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.queryValueReceived(peer, key + kForwardHop, out, size);
    });
}

int AVStreamPad::queryIntValue(int key, int defaultValue) const {
    if (stopsHere(key)) return defaultValue;
    return viaPeerResponder(*this, defaultValue, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.queryIntReceived(peer, key + kForwardHop, defaultValue);
    });
}

unsigned long long AVStreamPad::queryInt64Value(int key, unsigned long long defaultValue) const {
    if (stopsHere(key)) return defaultValue;
    return viaPeerResponder(*this, defaultValue, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.queryInt64Received(peer, key + kForwardHop, defaultValue);
    });
}

long AVStreamPad::queryPtrValue(int key) const {
    if (stopsHere(key)) return 0;
    // The fallback sets the return type R. With a plain 0 it would be int, and a 64-bit pointer
    // value would be cut on its way back.
    return viaPeerResponder(*this, 0L, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.queryPtrReceived(peer, key + kForwardHop);
    });
}

int AVStreamPad::queryStrong(int key, Strong<zvm::BaseRef>& out) const {
    if (stopsHere(key)) return -1;
    return viaPeerResponder(*this, -1, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.queryStrongReceived(peer, key + kForwardHop, out);
    });
}

int AVStreamPad::queryRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    if (stopsHere(key)) return -1;
    return viaPeerResponder(*this, -1, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.queryRefDynReceived(peer, key + kForwardHop, out);
    });
}

yqbkit::String AVStreamPad::queryString(int key) const {
    if (stopsHere(key)) return yqbkit::String();
    return viaPeerResponder(*this, yqbkit::String(), [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.queryStringReceived(peer, key);
    });
}

int AVStreamPad::sendEvent(AVBuffer* buffer) {
    return viaPeerResponder(*this, -1, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.eventReceived(peer, buffer);
    });
}

int AVStreamPad::sendQuery(int key, int value) {
    return viaPeerResponder(*this, -1, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.queryReceived(peer, key, value);
    });
}

int AVStreamPad::dataflowTransform() {
    return viaPeerResponder(*this, -1, [&](AVStreamResponder& r, RefPtr<AVStreamPad>& peer) {
        return r.dataflowTransformRequested(peer);
    });
}

Strong<AVStreamResponder> AVStreamPad::getResponder() const {
    std::lock_guard<std::mutex> lock(mResponderLock);
    return mResponder;
}

void AVStreamPad::setResponder(Strong<AVStreamResponder>&& responder) {
    // Declared outside the locked block: a module destroyed under the lock could come back to this
    // slot, and std::mutex does not let one thread in twice.
    Strong<AVStreamResponder> old;
    {
        std::lock_guard<std::mutex> lock(mResponderLock);
        old = std::move(mResponder);
        mResponder = std::move(responder);
    }
    // old is released here, after unlocking: it may be the module's last reference.
}

// Turns the plain owner pointer into a counted reference, so the owner must still be alive. On a
// middle pad the slot only keeps the container alive, because getResponder there answers with the
// target's.
void AVStreamPad::validateLink() { setResponder(Strong<AVStreamResponder>(mOwner)); }

void AVStreamPad::invalidatelink() { setResponder(Strong<AVStreamResponder>()); }

int AVStreamPad::link(RefPtr<AVStreamPad>& peer) {
    if (!peer) return -1;
    {
        ScopedLock lock(mLock);
        if (mPeer) return -1;
        mPeer = peer;
    }
    // Has to come before getResponder, which reads the slot this call fills; otherwise a first
    // link would not be announced through padLinked.
    peer->validateLink();
    Strong<AVStreamResponder> responder = peer->getResponder();
    if (responder) {
        RefPtr<AVStreamPad> self(this);
        responder->padLinked(self);
    }
    return 0;
}

int AVStreamPad::unlink() {
    RefPtr<AVStreamPad> old;
    {
        ScopedLock lock(mLock);
        // Relies on the move leaving mPeer empty, so of two threads unlinking at once only one
        // invalidates the peer. The peer's own link back to this pad stays until that pad is
        // unlinked too.
        old = std::move(mPeer);
    }
    if (old) old->invalidatelink();
    return 0;
}

bool AVStreamPad::isLinked() const {
    ScopedLock lock(mLock);
    return static_cast<bool>(mPeer);
}

RefPtr<AVStreamPad> AVStreamPad::getPeerPad() const {
    ScopedLock lock(mLock);
    return mPeer;
}

int AVStreamPad::activate(bool active) {
    // Stored first, so isActive() already gives the new value inside padActivated. Without a
    // responder only the flag changes, and a later link does not repeat the notice.
    mActive.store(active, std::memory_order_relaxed);
    Strong<AVStreamResponder> responder = getResponder();
    if (responder) {
        RefPtr<AVStreamPad> self(this);
        responder->padActivated(self, active);
    }
    return 0;
}

int AVStreamPad::setMode(int mode) {
    mMode.store(mode, std::memory_order_relaxed);
    return 0;
}

int AVStreamPad::linkPads(RefPtr<AVStreamPad>& a, RefPtr<AVStreamPad>& b) {
    if (!a || !b) return -1;
    // Announces a to b's responder before b is linked back, so a module must not count on sending
    // through b from inside that padLinked. The next step announces b to a's responder.
    if (a->link(b) != 0) return -1;
    if (b->link(a) != 0) {
        a->unlink();
        b->unlink();
        return -1;
    }
    return 0;
}

int AVStreamPad::unlinkPads(RefPtr<AVStreamPad>& a, RefPtr<AVStreamPad>& b) {
    // Unlinking a empties the responder slot of a's peer, and unlinking b does the same for b's,
    // so both are needed to break the reference cycle. Whether a and b are linked to each other is
    // not checked.
    if (a) a->unlink();
    if (b) b->unlink();
    return 0;
}

// ---- AVStreamInputPad ----

AVStreamInputPad::AVStreamInputPad(AVStreamResponder* owner, AVStreamPadType type, int index)
    : AVStreamPad(owner, type, kPadInput, index) {}

AVStreamInputPad::~AVStreamInputPad() = default;

int AVStreamInputPad::push(AVBuffer* buffer) {
    // Empty until some pad links to this one, so an early push returns -1. The local reference
    // keeps the module alive through dataPushed.
    Strong<AVStreamResponder> responder = getResponder();
    if (!responder) return -1;
    yqbkit::Scoped<AVStreamPad> self(this);
    return responder->dataPushed(self, buffer);
}

int AVStreamInputPad::pull(AVBuffer*& out, int arg) {
    RefPtr<AVStreamPad> peer = getPeerPad();
    return peer ? peer->pull(out, arg) : -1;
}

int AVStreamInputPad::pull(AVBuffer*& out, AVBufferCallback* callback, int arg) {
    RefPtr<AVStreamPad> peer = getPeerPad();
    return peer ? peer->pull(out, callback, arg) : -1;
}

// ---- AVStreamOutputPad ----

AVStreamOutputPad::AVStreamOutputPad(AVStreamResponder* owner, AVStreamPadType type, int index)
    : AVStreamPad(owner, type, kPadOutput, index) {}

AVStreamOutputPad::~AVStreamOutputPad() = default;

int AVStreamOutputPad::push(AVBuffer* buffer) {
    RefPtr<AVStreamPad> peer = getPeerPad();
    return peer ? peer->push(buffer) : -1;
}

int AVStreamOutputPad::pull(AVBuffer*& out, int arg) {
    Strong<AVStreamResponder> responder = getResponder();
    if (!responder) return -1;
    yqbkit::Scoped<AVStreamPad> self(this);
    return responder->dataRequested(self, out, arg);
}

int AVStreamOutputPad::pull(AVBuffer*& out, AVBufferCallback* callback, int arg) {
    Strong<AVStreamResponder> responder = getResponder();
    if (!responder) return -1;
    yqbkit::Scoped<AVStreamPad> self(this);
    return responder->dataRequested(self, out, callback, arg);
}

// ---- AVStreamMiddlePad ----

AVStreamMiddlePad::AVStreamMiddlePad(AVStreamResponder* owner, AVStreamPadType type, int index)
    : AVStreamPad(owner, type, kPadMiddle, index),
      mInternal(RefPtr<AVStreamInternalPad>::makeNew(this, type, index)) {}

AVStreamMiddlePad::~AVStreamMiddlePad() {
    // Works through mInternal, so it must run before the drop. While a target links back, the
    // partner link holds this pad, so the container has to call clearTarget itself before the
    // count can fall to zero.
    clearTarget();
    mInternal.drop();
}

// The route is output pad, middle pad, internal pad, target, then the target's module.
int AVStreamMiddlePad::push(AVBuffer* buffer) { return mInternal->push(buffer); }

int AVStreamMiddlePad::pull(AVBuffer*& out, int arg) {
    RefPtr<AVStreamPad> peer = getPeerPad();
    // An input pad passes pulls on to its own peer, which would be this pad again, and the two
    // would call each other without end.
    if (!peer || peer->direction() == kPadInput) return -1;
    return peer->pull(out, arg);
}

int AVStreamMiddlePad::pull(AVBuffer*& out, AVBufferCallback* callback, int arg) {
    RefPtr<AVStreamPad> peer = getPeerPad();
    if (!peer || peer->direction() == kPadInput) return -1;
    return peer->pull(out, callback, arg);
}

Strong<AVStreamResponder> AVStreamMiddlePad::getResponder() const {
    // Empty without a target: linking an upstream pad then announces nothing, and setTarget does
    // not make up for it later.
    RefPtr<AVStreamPad> target = mInternal->getPeerPad();
    return target ? target->getResponder() : Strong<AVStreamResponder>();
}

int AVStreamMiddlePad::setTarget(RefPtr<AVStreamPad>& target) {
    if (!target || target->isLinked() || mInternal->isLinked()) return -1;
    RefPtr<AVStreamPad> internal(mInternal);
    if (internal->link(target) != 0) return -1;
    // Fills the internal pad's responder slot and partner link through its validateLink, so the
    // target's pulls find their way upstream.
    if (target->link(internal) != 0) {
        internal->unlink();
        target->unlink();
        return -1;
    }
    return 0;
}

int AVStreamMiddlePad::clearTarget() {
    // Fetched first, because unlink empties the slot.
    RefPtr<AVStreamPad> former = mInternal->getPeerPad();
    if (!former) return 0;
    mInternal->unlink();
    former->unlink();
    return 0;
}

bool AVStreamMiddlePad::hasTarget() const { return mInternal->isLinked(); }

// ---- AVStreamInternalPad ----

AVStreamInternalPad::AVStreamInternalPad(AVStreamMiddlePad* partner, AVStreamPadType type, int index)
    : AVStreamPad(nullptr, type, kPadInternal, index), mPartner(partner) {}

AVStreamInternalPad::~AVStreamInternalPad() = default;

RefPtr<AVStreamPad> AVStreamInternalPad::partnerLink() const {
    ScopedLock lock(mPartnerLock);
    return mPartnerLink;
}

int AVStreamInternalPad::push(AVBuffer* buffer) {
    RefPtr<AVStreamPad> peer = getPeerPad();
    // The mirror of the middle pad's test: an output pad linked both ways would push the buffer
    // straight back here.
    if (!peer || peer->direction() == kPadOutput) return -1;
    return peer->push(buffer);
}

int AVStreamInternalPad::pull(AVBuffer*& out, int arg) {
    // Filled by validateLink, so a pull works only while the target is linked back. It goes on
    // through the middle pad to the upstream peer.
    RefPtr<AVStreamPad> partner = partnerLink();
    return partner ? partner->pull(out, arg) : -1;
}

int AVStreamInternalPad::pull(AVBuffer*& out, AVBufferCallback* callback, int arg) {
    RefPtr<AVStreamPad> partner = partnerLink();
    return partner ? partner->pull(out, callback, arg) : -1;
}

void AVStreamInternalPad::validateLink() {
    // The base version would use this pad's own owner, which is null, so the middle pad's owner is
    // taken instead. mPartner is a plain pointer: the middle pad must be alive here.
    setResponder(Strong<AVStreamResponder>(mPartner->owner()));
    RefPtr<AVStreamPad> partner(mPartner);
    {
        ScopedLock lock(mPartnerLock);
        std::swap(mPartnerLink, partner);
    }
    // partner now holds what the slot held before, released after unlocking.
}

void AVStreamInternalPad::invalidatelink() {
    setResponder(Strong<AVStreamResponder>());
    // Outlives the locked block, as it may be the last reference to the middle pad.
    RefPtr<AVStreamPad> old;
    {
        ScopedLock lock(mPartnerLock);
        old = std::move(mPartnerLink);
    }
}

} // namespace zvm
} // namespace xq
} // namespace com
