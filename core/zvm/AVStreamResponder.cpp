/*
 * Keeps a module's stream pads in three lists, links and unlinks them, and gives default answers
 * to what arrives on them. Data, events and plain values get a fixed answer, while pointer, object
 * and typed query calls go on to the relay pad that relayFor() picks from the arriving pad's
 * direction. linkTo() pairs one output pad with one input pad and sets both ends; the unlink
 * helpers undo both ends. The add, find, unlink and remove methods are thin fronts for shared
 * templates, so a rule changed there changes for inputs, outputs and middles alike.
 */
#include "core/zvm/AVStreamResponder.h"

#include <utility>

#include "core/utils/AVLogger.h"

namespace com {
namespace xq {
namespace zvm {

using yqbkit::RefPtr;

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVStreamResponder.cpp";

// Unlinks a pad and its peer; a middle pad loses its target first.
void disconnect(AVStreamPad* pad) {
    if (!pad) return;
    // The direction serves as the type tag here: the cast relies on a pad that answers kPadMiddle
    // being an AVStreamMiddlePad.
    if (pad->direction() == kPadMiddle) static_cast<AVStreamMiddlePad*>(pad)->clearTarget();
    // The peer is fetched before the unlink, while the link can still be followed, and the counted
    // reference keeps it alive until its own side is undone.
    RefPtr<AVStreamPad> peer = pad->getPeerPad();
    pad->unlink();
    if (peer) peer->unlink();
}

// A middle pad has two ways of being taken, a link or a target, and either one makes it
// unavailable.
bool isFree(const AVStreamPad& pad) {
    if (pad.isLinked()) return false;
    if (pad.direction() == kPadMiddle && static_cast<const AVStreamMiddlePad&>(pad).hasTarget()) return false;
    return true;
}

// The index has to match exactly, and empty entries are passed over. With two audio inputs of
// index -1, the first of them linked, freeOnly true gives the second pad and freeOnly false the
// first.
template <class P>
RefPtr<P> findIn(const std::vector<RefPtr<P>>& list, AVStreamPadType type, int index, bool freeOnly) {
    for (const RefPtr<P>& pad : list) {
        if (!pad || pad->type() != type || pad->index() != index) continue;
        if (freeOnly && !isFree(*pad)) continue;
        return pad;
    }
    return RefPtr<P>();
}

// Keeps at most one other pad of the same type and index beside the new one: an active holder
// refuses the newcomer, an inactive one gives up its position in the list. Replacing in place
// leaves the order, and so what findIn() meets first, unchanged.
template <class P>
int addTo(std::vector<RefPtr<P>>& list, RefPtr<P>& pad) {
    if (!pad) return -1;
    for (RefPtr<P>& existing : list) {
        // The pad being added is not its own rival; without this test, adding it again would
        // unlink it.
        if (!existing || existing.get() == pad.get()) continue;
        if (existing->type() != pad->type() || existing->index() != pad->index()) continue;
        if (existing->isActive()) return -1;
        // A second reference keeps the old pad alive past the assignment below, which drops the
        // list's own reference.
        RefPtr<P> old = existing;
        disconnect(old.get());
        existing = pad;
        return 0;
    }
    list.push_back(pad);
    return 0;
}

// Works on a copy of the list, so an answer that changes the list meanwhile
// does not disturb the walk.
template <class P>
void unlinkAll(const std::vector<RefPtr<P>>& list) {
    const std::vector<RefPtr<P>> pads = list;
    for (const RefPtr<P>& pad : pads) disconnect(pad.get());
}

// The pad leaves the list before it is unlinked, so code run by the unlinking no longer finds it
// there. The emptiness test is made afresh on each turn, so a pad added meanwhile is removed too.
template <class P>
void removeAll(std::vector<RefPtr<P>>& list) {
    while (!list.empty()) {
        RefPtr<P> pad = std::move(list.front());
        list.erase(list.begin());
        disconnect(pad.get());
    }
}

} // namespace

AVStreamResponder::AVStreamResponder() = default;

// Releases the relay pads, the slots, then the lists, without unlinking.
AVStreamResponder::~AVStreamResponder() = default;

// The plain defaults ignore their arguments and refuse with -1; a module overrides the ones it can
// serve.
int AVStreamResponder::dataPushed(yqbkit::Scoped<AVStreamPad>&, AVBuffer*) { return -1; }

int AVStreamResponder::dataRequested(yqbkit::Scoped<AVStreamPad>&, AVBuffer*&, int) { return -1; }

int AVStreamResponder::dataRequested(yqbkit::Scoped<AVStreamPad>&, AVBuffer*&, AVBufferCallback*, int) { return -1; }

int AVStreamResponder::dataflowTransformRequested(RefPtr<AVStreamPad>&) { return -1; }

int AVStreamResponder::eventReceived(RefPtr<AVStreamPad>&, AVBuffer*) { return -1; }

// Hands back the value that came in, so a query nobody overrides leaves the caller with its own
// figure.
int AVStreamResponder::queryReceived(RefPtr<AVStreamPad>&, int, int value) { return value; }

int AVStreamResponder::padLinked(RefPtr<AVStreamPad>&) { return -1; }

int AVStreamResponder::padActivated(RefPtr<AVStreamPad>&, bool) { return -1; }

int AVStreamResponder::receiveValue(RefPtr<AVStreamPad>&, int, const void*, unsigned long) { return -1; }

int AVStreamResponder::receiveIntValue(RefPtr<AVStreamPad>&, int, int) { return -1; }

int AVStreamResponder::receiveInt64Value(RefPtr<AVStreamPad>&, int, unsigned long long) { return -1; }

// Returns a counted reference rather than a bare pointer, so the relay pad stays alive while the
// caller forwards through it, even if the member is dropped in the meantime.
RefPtr<AVStreamPad> AVStreamResponder::relayFor(const AVStreamPad* pad) const {
    if (!pad) return RefPtr<AVStreamPad>();
    switch (pad->direction()) {
    case kPadOutput:
        return mUpstreamRelayPad;
    case kPadInput:
        return mDownstreamRelayPad;
    default:
        return RefPtr<AVStreamPad>();
    }
}

int AVStreamResponder::receivePtrValue(RefPtr<AVStreamPad>& pad, int key, long value) {
    RefPtr<AVStreamPad> relay = relayFor(pad.get());
    return relay ? relay->sendPtrValue(key, value) : -1;
}

int AVStreamResponder::receiveStrong(RefPtr<AVStreamPad>& pad, int key, const Strong<BaseRef>& object) {
    RefPtr<AVStreamPad> relay = relayFor(pad.get());
    return relay ? relay->sendStrong(key, object) : -1;
}

// The move happens only on the branch with a relay pad; when -1 is returned for want of one, the
// caller's object is untouched.
int AVStreamResponder::receiveRefDyn(RefPtr<AVStreamPad>& pad, int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    RefPtr<AVStreamPad> relay = relayFor(pad.get());
    return relay ? relay->sendRefDyn(key, std::move(object)) : -1;
}

int AVStreamResponder::queryValueReceived(const RefPtr<AVStreamPad>& pad, int key, void* out,
                                          unsigned long size) const {
    RefPtr<AVStreamPad> relay = relayFor(pad.get());
    return relay ? relay->queryValue(key, out, size) : -1;
}

// The default travels along to the relay pad, so the same fallback is on offer wherever the query
// ends.
int AVStreamResponder::queryIntReceived(const RefPtr<AVStreamPad>& pad, int key, int defaultValue) const {
    RefPtr<AVStreamPad> relay = relayFor(pad.get());
    return relay ? relay->queryIntValue(key, defaultValue) : defaultValue;
}

unsigned long long AVStreamResponder::queryInt64Received(const RefPtr<AVStreamPad>& pad, int key,
                                                         unsigned long long defaultValue) const {
    RefPtr<AVStreamPad> relay = relayFor(pad.get());
    return relay ? relay->queryInt64Value(key, defaultValue) : defaultValue;
}

long AVStreamResponder::queryPtrReceived(const RefPtr<AVStreamPad>& pad, int key) const {
    RefPtr<AVStreamPad> relay = relayFor(pad.get());
    return relay ? relay->queryPtrValue(key) : 0;
}

int AVStreamResponder::queryStrongReceived(const RefPtr<AVStreamPad>& pad, int key, Strong<BaseRef>& out) const {
    RefPtr<AVStreamPad> relay = relayFor(pad.get());
    return relay ? relay->queryStrong(key, out) : -1;
}

int AVStreamResponder::queryRefDynReceived(const RefPtr<AVStreamPad>& pad, int key,
                                           yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    RefPtr<AVStreamPad> relay = relayFor(pad.get());
    return relay ? relay->queryRefDyn(key, out) : -1;
}

yqbkit::String AVStreamResponder::queryStringReceived(const RefPtr<AVStreamPad>& pad, int key) const {
    RefPtr<AVStreamPad> relay = relayFor(pad.get());
    return relay ? relay->queryString(key) : yqbkit::String();
}

int AVStreamResponder::loadStaticPads() { return -1; }

// Here this module is the receiving side, the reverse of linkTo(), where it is the sending side. A
// null target takes the same path as a failed link: -1, with the message logged.
int AVStreamResponder::linkTargetResponder(AVStreamResponder* target) {
    int result = -1;
    if (target) {
        // linkTo needs this module in a holder. A module that nobody holds
        // yet stays its maker's: the temporary holder must not delete it.
        const bool unheld = refCount() == 0;
        if (unheld) incRef(true);
        {
            Strong<AVStreamResponder> self(this);
            result = target->linkTo(self);
        }
        // Must come after the inner block: self gives up its reference there while the temporary
        // one still counts, so the count cannot reach zero through the Strong.
        if (unheld) decRef(false);
    }
    if (result != 0) {
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                          "-------------- error ! link to target AVStreamResponder error.-----------");
    }
    return result;
}

// Dropping a slot only releases that reference. Pads that also stand in a list stay alive until
// removeAllPads() unlinks them and takes them out.
int AVStreamResponder::closeStaticPads() {
    mAudioInputPad.drop();
    mAudioOutputPad.drop();
    mVideoInputPad.drop();
    mVideoOutputPad.drop();
    mUpstreamRelayPad.drop();
    mDownstreamRelayPad.drop();
    removeAllPads();
    return 0;
}

RefPtr<AVStreamPad> AVStreamResponder::findInputPad(AVStreamPadType type, int index, bool freeOnly) const {
    return findIn(mInputPads, type, index, freeOnly);
}

RefPtr<AVStreamPad> AVStreamResponder::findOutputPad(AVStreamPadType type, int index, bool freeOnly) const {
    return findIn(mOutputPads, type, index, freeOnly);
}

RefPtr<AVStreamMiddlePad> AVStreamResponder::findMiddlePad(AVStreamPadType type, int index, bool freeOnly) const {
    return findIn(mMiddlePads, type, index, freeOnly);
}

int AVStreamResponder::addInputPad(RefPtr<AVStreamPad>& pad) { return addTo(mInputPads, pad); }

int AVStreamResponder::addOutputPad(RefPtr<AVStreamPad>& pad) { return addTo(mOutputPads, pad); }

int AVStreamResponder::addMiddlePad(RefPtr<AVStreamMiddlePad>& pad) { return addTo(mMiddlePads, pad); }

// Links at most one pair per call. If the outputs are video then audio and the target has only a
// free audio input, video is skipped, audio is linked and 0 returned; a second call finds no
// further pair and returns -1.
int AVStreamResponder::linkTo(Strong<AVStreamResponder>& target) {
    if (!target) {
        av_logger_cprintf(AV_LOG_LEVEL_INFO, kTag, this, kFile, __func__, __LINE__,
                          "failed to link stream pad: empty target source");
        return -1;
    }
    // Walks a copy, so a change to mOutputPads during linking does not invalidate the loop.
    const std::vector<RefPtr<AVStreamPad>> outputs = mOutputPads;
    for (RefPtr<AVStreamPad> output : outputs) {
        if (!output || output->isLinked()) continue;
        // Index -1 asks for the default pad, and true leaves out inputs that are already taken.
        RefPtr<AVStreamPad> input = target->findInputPad(output->type(), -1, true);
        if (!input) continue;
        // A refused link ends the search at once; later outputs are not tried.
        if (output->link(input) != 0) return -1;
        // Each end records the link separately, so when the second half fails the first is taken
        // back and the output is free for another attempt.
        if (input->link(output) != 0) {
            output->unlink();
            return -1;
        }
        return 0;
    }
    return -1;
}

// Touches only the link between the two pads: unlike disconnect(), it leaves the target of a
// middle pad in place. An empty pad counts as done and gives 0.
int AVStreamResponder::clearPadConnection(RefPtr<AVStreamPad>& pad) {
    if (!pad) return 0;
    RefPtr<AVStreamPad> peer = pad->getPeerPad();
    pad->unlink();
    if (peer) peer->unlink();
    return 0;
}

int AVStreamResponder::unlinkInputPads() {
    unlinkAll(mInputPads);
    return 0;
}

int AVStreamResponder::unlinkOutputPads() {
    unlinkAll(mOutputPads);
    return 0;
}

int AVStreamResponder::unlinkMiddlePads() {
    unlinkAll(mMiddlePads);
    return 0;
}

int AVStreamResponder::unlinkAllPads() {
    unlinkInputPads();
    unlinkOutputPads();
    unlinkMiddlePads();
    return 0;
}

int AVStreamResponder::removeInputPads() {
    removeAll(mInputPads);
    return 0;
}

int AVStreamResponder::removeOutputPads() {
    removeAll(mOutputPads);
    return 0;
}

int AVStreamResponder::removeMiddlePads() {
    removeAll(mMiddlePads);
    return 0;
}

int AVStreamResponder::removeAllPads() {
    removeInputPads();
    removeOutputPads();
    removeMiddlePads();
    return 0;
}

// Only the input list is walked, from a copy, so a module that changes its inputs while one is
// being activated does not disturb the loop. Results of activate() are not passed on.
int AVStreamResponder::activeAllPads() {
    const std::vector<RefPtr<AVStreamPad>> inputs = mInputPads;
    for (const RefPtr<AVStreamPad>& pad : inputs)
        if (pad) pad->activate(true);
    return 0;
}

int AVStreamResponder::inActiveAllPads() {
    const std::vector<RefPtr<AVStreamPad>> inputs = mInputPads;
    for (const RefPtr<AVStreamPad>& pad : inputs)
        if (pad) pad->activate(false);
    return 0;
}

} // namespace zvm
} // namespace xq
} // namespace com
