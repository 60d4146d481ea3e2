/*
 * Routes a player's option calls to whichever place can answer them. A setter or getter, getString
 * apart, first asks mPanel when mSubmoduleInterctOptimization is on and the key is unmarked. If
 * the panel has no answer, the key is marked with kStoreAsked and goes to the pad relay when
 * mRelay is set, otherwise to AVSource. Requests arriving on pads enter the same functions, and
 * the mark keeps one that comes round again from asking the panel twice.
 */
#include "player/AVPlayer.h"

#include <utility>

namespace com {
namespace xq {
namespace zvm {
namespace player {

AVPlayer::AVPlayer(int ownerId, AVSource* parent)
    : AVSource(700, 4, ownerId, parent), mSortQueue(new utils::AVSortQueue("player sort queue")) {}

AVPlayer::~AVPlayer() = default;

// Gives an empty pad whichever one is asked for; with it, sourceGetIntValueOptimized returns its
// default.
yqbkit::RefPtr<AVStreamPad> AVPlayer::valuePad(ValuePad) const { return yqbkit::RefPtr<AVStreamPad>(); }

namespace {

// The mark lies outside the bits that valueKey keeps, so a marked key still compares equal to
// plain numbers such as 1182 below.
bool storeAsked(int key) { return (key & AVPlayer::kStoreAsked) != 0; }

} // namespace

// The relay below calls the AVStreamResponder defaults by name: the
// overrides of this class would bring the request straight back here.

// ---- setters ----

int AVPlayer::setValue(int key, const void* data, unsigned long size) {
    if (!storeAsked(key) && mSubmoduleInterctOptimization && mPanel) {
        const int r = mPanel->setValue(key, data, size);
        // Only -1 counts as a refusal. That includes a known key with bad arguments, such as a
        // 4-byte real sent with length 8, which then travels on to the relay or the source.
        if (r != -1) return r;
    }
    key |= kStoreAsked;
    if (mRelay) {
        // The receive functions take the pad by non-const reference, so it needs a named variable
        // here; the getters can pass the temporary directly.
        yqbkit::RefPtr<AVStreamPad> pad = valuePad(kRelayValuePad);
        return AVStreamResponder::receiveValue(pad, key, data, size);
    }
    return AVSource::setValue(key, data, size);
}

int AVPlayer::setIntValue(int key, int value) {
    if (!storeAsked(key) && mSubmoduleInterctOptimization && mPanel) {
        const int r = mPanel->setIntValue(key, value);
        // A key that is read-only in the panel also ends in -1, so the write is offered to the
        // relay or the source instead of failing here.
        if (r != -1) return r;
    }
    key |= kStoreAsked;
    if (mRelay) {
        yqbkit::RefPtr<AVStreamPad> pad = valuePad(kRelayValuePad);
        return AVStreamResponder::receiveIntValue(pad, key, value);
    }
    return AVSource::setIntValue(key, value);
}

int AVPlayer::setInt64Value(int key, unsigned long long value) {
    if (!storeAsked(key) && mSubmoduleInterctOptimization && mPanel) {
        const int r = mPanel->setInt64Value(key, value);
        if (r != -1) return r;
    }
    key |= kStoreAsked;
    if (mRelay) {
        yqbkit::RefPtr<AVStreamPad> pad = valuePad(kRelayValuePad);
        return AVStreamResponder::receiveInt64Value(pad, key, value);
    }
    return AVSource::setInt64Value(key, value);
}

int AVPlayer::setPtrValue(int key, long value) {
    if (!storeAsked(key) && mSubmoduleInterctOptimization && mPanel) {
        const int r = mPanel->setPtrValue(key, value);
        if (r != -1) return r;
    }
    key |= kStoreAsked;
    if (mRelay) {
        yqbkit::RefPtr<AVStreamPad> pad = valuePad(kRelayValuePad);
        return AVStreamResponder::receivePtrValue(pad, key, value);
    }
    return AVSource::setPtrValue(key, value);
}

int AVPlayer::setStrong(int key, const Strong<BaseRef>& object) {
    if (!storeAsked(key) && mSubmoduleInterctOptimization && mPanel) {
        const int r = mPanel->setStrong(key, object);
        // The panel has no key for Strong objects, so in practice these calls go on to the relay
        // or the source.
        if (r != -1) return r;
    }
    key |= kStoreAsked;
    if (mRelay) {
        yqbkit::RefPtr<AVStreamPad> pad = valuePad(kRelayValuePad);
        return AVStreamResponder::receiveStrong(pad, key, object);
    }
    return AVSource::setStrong(key, object);
}

int AVPlayer::setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    // The store leaves the object with the caller when it refuses it.
    if (!storeAsked(key) && mSubmoduleInterctOptimization && mPanel) {
        const int r = mPanel->setRefDyn(key, std::move(object));
        if (r != -1) return r;
    }
    key |= kStoreAsked;
    if (mRelay) {
        yqbkit::RefPtr<AVStreamPad> pad = valuePad(kRelayValuePad);
        // The object is still full here, because std::move is only a cast and the panel empties it
        // only on success. A non-clock object sent to key 93, for example, gets this far intact.
        return AVStreamResponder::receiveRefDyn(pad, key, std::move(object));
    }
    return AVSource::setRefDyn(key, std::move(object));
}

// ---- getters ----

int AVPlayer::getValue(int key, void* out, unsigned long size) const {
    if (!storeAsked(key) && mSubmoduleInterctOptimization && mPanel) {
        const int r = mPanel->getValue(key, out, size);
        if (r != -1) return r;
    }
    key |= kStoreAsked;
    if (mRelay) return AVStreamResponder::queryValueReceived(valuePad(kRelayValuePad), key, out, size);
    return AVSource::getValue(key, out, size);
}

int AVPlayer::getIntValue(int key, int defaultValue) const {
    if (!storeAsked(key) && mSubmoduleInterctOptimization && mPanel) {
        const int r = mPanel->getIntValue(key, defaultValue);
        // The panel cannot say "not found" for integers, so a stored value equal to the default
        // looks missing. With a stored 0 and a default of 0 the search goes on, and the relay or
        // the source may answer something else.
        if (r != defaultValue) return r;
    }
    key |= kStoreAsked;
    // Answered by the player itself, before any forwarding: 1 when it relays, 0 when it does not.
    if (valueKey(key) == 1182) return mRelay ? 1 : 0;
    if (mRelay) return AVStreamResponder::queryIntReceived(valuePad(kRelayValuePad), key, defaultValue);
    return AVSource::getIntValue(key, defaultValue);
}

unsigned long long AVPlayer::getInt64Value(int key, unsigned long long defaultValue) const {
    if (!storeAsked(key) && mSubmoduleInterctOptimization && mPanel) {
        const unsigned long long r = mPanel->getInt64Value(key, defaultValue);
        if (r != defaultValue) return r;
    }
    key |= kStoreAsked;
    const int k = valueKey(key);
    // These keys stop here with 0, whatever default the caller gave, so neither the relay nor the
    // source sees them. The panel was asked earlier and may already have answered.
    if ((k >= 848 && k <= 857) || k == 892) return 0;
    if (mRelay) return AVStreamResponder::queryInt64Received(valuePad(kRelayValuePad), key, defaultValue);
    return AVSource::getInt64Value(key, defaultValue);
}

long AVPlayer::getPtrValue(int key) const {
    if (!storeAsked(key) && mSubmoduleInterctOptimization && mPanel) {
        const long r = mPanel->getPtrValue(key);
        // For pointers 0 means not found, so an empty slot in the panel does not end the search.
        if (r != 0) return r;
    }
    key |= kStoreAsked;
    switch (valueKey(key)) {
    case 828:
        // A raw address with no reference taken for the caller, so it must not be used after the
        // player lets go of the queue.
        return reinterpret_cast<long>(mSortQueue.get());
    case 865:
    // These four keys end here with a null result instead of being forwarded.
    case 867:
    case 868:
    case 869:
        return 0;
    default:
        break;
    }
    if (mRelay) return AVStreamResponder::queryPtrReceived(valuePad(kRelayValuePad), key);
    return AVSource::getPtrValue(key);
}

int AVPlayer::getStrong(int key, Strong<BaseRef>& out) const {
    if (!storeAsked(key) && mSubmoduleInterctOptimization && mPanel) {
        const int r = mPanel->getStrong(key, out);
        if (r != -1) return r;
    }
    key |= kStoreAsked;
    if (mRelay) return AVStreamResponder::queryStrongReceived(valuePad(kRelayValuePad), key, out);
    return AVSource::getStrong(key, out);
}

int AVPlayer::getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    if (!storeAsked(key) && mSubmoduleInterctOptimization && mPanel) {
        const int r = mPanel->getRefDyn(key, out);
        // The panel answers 0 for its object keys even when the slot is empty, so an unset clock
        // ends the search here. Callers must test the holder as well as the result.
        if (r != -1) return r;
    }
    key |= kStoreAsked;
    if (mRelay) return AVStreamResponder::queryRefDynReceived(valuePad(kRelayValuePad), key, out);
    return AVSource::getRefDyn(key, out);
}

yqbkit::String AVPlayer::getString(int key) const {
    // Texts skip the panel and the key is passed on unmarked, so a text set in the panel is not
    // found by this call itself.
    if (mRelay) return AVStreamResponder::queryStringReceived(valuePad(kRelayValuePad), key);
    return AVSource::getString(key);
}

long AVPlayer::getRtcPtrValue(int) { return 0; }

int AVPlayer::sourceGetIntValueOptimized(int key, int defaultValue) const {
    // On this path the panel has the last word: neither the relay nor AVSource is tried after it.
    // The other path asks the interaction pad, and a missing panel or pad gives the default.
    if (mEnableOptimizeInteraction) return mPanel ? mPanel->getIntValue(key, defaultValue) : defaultValue;
    yqbkit::RefPtr<AVStreamPad> pad = valuePad(kInteractionValuePad);
    return pad ? pad->queryIntValue(key, defaultValue) : defaultValue;
}

// ---- what arrives on the pads ----

int AVPlayer::receiveValue(yqbkit::RefPtr<AVStreamPad>&, int key, const void* data, unsigned long size) {
    // The pad is not looked at, and the key keeps its high bits. A marked request therefore passes
    // the panel by and goes straight to the relay or the source.
    return setValue(key, data, size);
}

int AVPlayer::receiveIntValue(yqbkit::RefPtr<AVStreamPad>&, int key, int value) { return setIntValue(key, value); }

int AVPlayer::receiveInt64Value(yqbkit::RefPtr<AVStreamPad>&, int key, unsigned long long value) {
    return setInt64Value(key, value);
}

int AVPlayer::receivePtrValue(yqbkit::RefPtr<AVStreamPad>&, int key, long value) { return setPtrValue(key, value); }

int AVPlayer::receiveStrong(yqbkit::RefPtr<AVStreamPad>&, int key, const Strong<BaseRef>& object) {
    return setStrong(key, object);
}

int AVPlayer::receiveRefDyn(yqbkit::RefPtr<AVStreamPad>&, int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    // A named rvalue reference is an lvalue, so it has to be moved again to bind to the setter's
    // parameter.
    return setRefDyn(key, std::move(object));
}

int AVPlayer::queryValueReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, void* out, unsigned long size) const {
    return getValue(key, out, size);
}

int AVPlayer::queryIntReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, int defaultValue) const {
    // The state is given only to requests that come in on a pad. A direct getIntValue with 1180
    // takes the ordinary route through panel, relay or source.
    if (valueKey(key) == 1180) return getState();
    return getIntValue(key, defaultValue);
}

unsigned long long AVPlayer::queryInt64Received(const yqbkit::RefPtr<AVStreamPad>&, int key,
                                                unsigned long long defaultValue) const {
    return getInt64Value(key, defaultValue);
}

long AVPlayer::queryPtrReceived(const yqbkit::RefPtr<AVStreamPad>&, int key) const { return getPtrValue(key); }

int AVPlayer::queryStrongReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, Strong<BaseRef>& out) const {
    return getStrong(key, out);
}

int AVPlayer::queryRefDynReceived(const yqbkit::RefPtr<AVStreamPad>&, int key,
                                  yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    return getRefDyn(key, out);
}

yqbkit::String AVPlayer::queryStringReceived(const yqbkit::RefPtr<AVStreamPad>&, int key) const {
    return getString(key);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
