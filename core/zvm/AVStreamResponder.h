#pragma once

#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/String.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/BaseRef.h"
#include "core/zvm/Strong.h"

namespace com {
namespace xq {
namespace zvm {

// What every pipeline module implements to answer what arrives on its pads,
// and the owner of those pads: three lists (inputs, outputs, middles), four
// pad slots and two relay pads.
//
// Ownership: counted by the media core (count 0 at construction; the first
// Strong adds the first reference). A pad that another pad links to holds a
// reference to its owner, so a module cannot be released while any of its
// pads is linked to: unlink (unlinkAllPads) or close (closeStaticPads) first.
// Hold a module in a Strong across the calls that unlink its pads; the last
// reference may be the one a pad drops. The destructor releases the relay
// pads, the slots and the lists without unlinking.
//
// Threads: the lists, slots and relay pads are not locked; a module changes
// them on its control path, not while its pads carry traffic. The answering
// operations run on whatever thread sends through the pads.
//
// Relay rule of the defaults of receivePtrValue .. queryStringReceived: a
// call that arrived on an output pad is passed on through the upstream relay
// pad, one that arrived on an input pad through the downstream relay pad,
// with the key as received; otherwise (middle or internal pad, no pad, no
// relay pad) the default answer is given.
class AVStreamResponder : public virtual BaseRef {
public:
    AVStreamResponder();
    AVStreamResponder(const AVStreamResponder&) = delete;
    AVStreamResponder& operator=(const AVStreamResponder&) = delete;

    // -1.
    virtual int dataPushed(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer* buffer);
    virtual int dataRequested(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, int arg);
    virtual int dataRequested(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, AVBufferCallback* callback, int arg);
    virtual int dataflowTransformRequested(yqbkit::RefPtr<AVStreamPad>& pad);
    virtual int eventReceived(yqbkit::RefPtr<AVStreamPad>& pad, AVBuffer* buffer);
    // Answers value.
    virtual int queryReceived(yqbkit::RefPtr<AVStreamPad>& pad, int key, int value);
    // -1.
    virtual int padLinked(yqbkit::RefPtr<AVStreamPad>& pad);
    virtual int padActivated(yqbkit::RefPtr<AVStreamPad>& pad, bool active);
    virtual int receiveValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, const void* data, unsigned long size);
    virtual int receiveIntValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, int value);
    virtual int receiveInt64Value(yqbkit::RefPtr<AVStreamPad>& pad, int key, unsigned long long value);
    // Relayed; -1 without a relay.
    virtual int receivePtrValue(yqbkit::RefPtr<AVStreamPad>& pad, int key, long value);
    virtual int receiveStrong(yqbkit::RefPtr<AVStreamPad>& pad, int key, const Strong<BaseRef>& object);
    virtual int receiveRefDyn(yqbkit::RefPtr<AVStreamPad>& pad, int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object);
    // Relayed; without a relay: -1, the default, the default, 0, -1, -1, an empty text.
    virtual int queryValueReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, void* out,
                                   unsigned long size) const;
    virtual int queryIntReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, int defaultValue) const;
    virtual unsigned long long queryInt64Received(const yqbkit::RefPtr<AVStreamPad>& pad, int key,
                                                  unsigned long long defaultValue) const;
    virtual long queryPtrReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key) const;
    virtual int queryStrongReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key, Strong<BaseRef>& out) const;
    virtual int queryRefDynReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key,
                                    yqbkit::RefDyn<yqbkit::BaseRef>& out) const;
    virtual yqbkit::String queryStringReceived(const yqbkit::RefPtr<AVStreamPad>& pad, int key) const;
    // Makes the module's pads, slots and relay pads; the default has none: -1.
    virtual int loadStaticPads();
    // Links one free output pad of target with a free default input pad of
    // this module of the same type (target->linkTo(this)); the error is
    // logged and returned.
    virtual int linkTargetResponder(AVStreamResponder* target);
    // Releases the slots and relay pads, then removeAllPads(); 0.
    virtual int closeStaticPads();
    ~AVStreamResponder() override;

    // The first pad of the list, in order of addition, with this type and
    // index; with freeOnly, linked pads (and middle pads with a target) are
    // skipped. Empty when none.
    yqbkit::RefPtr<AVStreamPad> findInputPad(AVStreamPadType type, int index, bool freeOnly) const;
    yqbkit::RefPtr<AVStreamPad> findOutputPad(AVStreamPadType type, int index, bool freeOnly) const;
    yqbkit::RefPtr<AVStreamMiddlePad> findMiddlePad(AVStreamPadType type, int index, bool freeOnly) const;

    // -1 for an empty pad, or when another pad of the list with the same
    // type and index is active. An inactive one is unlinked with its peer and
    // replaced in place; otherwise the pad is appended. 0.
    int addInputPad(yqbkit::RefPtr<AVStreamPad>& pad);
    int addOutputPad(yqbkit::RefPtr<AVStreamPad>& pad);
    int addMiddlePad(yqbkit::RefPtr<AVStreamMiddlePad>& pad);

    // Links the first unlinked output pad of this module that finds a free
    // default input pad of its type in target, both ways; 0 for that pair,
    // -1 when none linked or a link failed.
    int linkTo(Strong<AVStreamResponder>& target);
    // Unlinks the pad and its peer; 0.
    int clearPadConnection(yqbkit::RefPtr<AVStreamPad>& pad);

    // Each linked pad is unlinked with its peer (a middle pad loses its
    // target first); the pads stay in their lists. 0.
    int unlinkInputPads();
    int unlinkOutputPads();
    int unlinkMiddlePads();
    int unlinkAllPads();
    // Empties the list from its front, unlinking each pad as above. 0.
    int removeInputPads();
    int removeOutputPads();
    int removeMiddlePads();
    int removeAllPads();
    // activate(true) / activate(false) on every input pad. 0.
    int activeAllPads();
    int inActiveAllPads();

    const std::vector<yqbkit::RefPtr<AVStreamPad>>& inputPads() const { return mInputPads; }
    const std::vector<yqbkit::RefPtr<AVStreamPad>>& outputPads() const { return mOutputPads; }
    const std::vector<yqbkit::RefPtr<AVStreamMiddlePad>>& middlePads() const { return mMiddlePads; }

protected:
    // The relay pad for a call that arrived on pad; empty when none.
    yqbkit::RefPtr<AVStreamPad> relayFor(const AVStreamPad* pad) const;

    std::vector<yqbkit::RefPtr<AVStreamPad>> mInputPads;
    std::vector<yqbkit::RefPtr<AVStreamPad>> mOutputPads;
    std::vector<yqbkit::RefPtr<AVStreamMiddlePad>> mMiddlePads;
    yqbkit::RefPtr<AVStreamPad> mAudioInputPad;
    yqbkit::RefPtr<AVStreamPad> mAudioOutputPad;
    yqbkit::RefPtr<AVStreamPad> mVideoInputPad;
    yqbkit::RefPtr<AVStreamPad> mVideoOutputPad;
    // Passes on what arrives on an output pad (normally the input pad).
    yqbkit::RefPtr<AVStreamPad> mUpstreamRelayPad;
    // Passes on what arrives on an input pad (normally the output pad).
    yqbkit::RefPtr<AVStreamPad> mDownstreamRelayPad;
};

} // namespace zvm
} // namespace xq
} // namespace com
