/*
 * Unit tests for AVStreamResponder, the base class through which modules own pads, link to one
 * another and pass data, values and queries along. Most tests build small chains of Recorder
 * modules, act on the middle one, and then check what its neighbours recorded, which pads are
 * still linked and how many modules were destroyed. A linked-to pad holds its module while the
 * module lists the pad, so a test has to unlink before its modules can be freed. The death
 * counters and reference counts check exactly that. The last part uses a module that is both
 * AVSource and AVStreamResponder, to show that the two bases share one reference count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/AVStreamResponder.h"
#include "tests/core/PadTestModule.h"
#include "tests/core/LogCapture.h"

namespace {

using namespace com::xq::zvm;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::yqbkit::Scoped;
using com::xq::yqbkit::String;
namespace kit = com::xq::yqbkit;

constexpr int kVideo = 0;
constexpr int kAudio = 1;
// Differs from the defaults the relay test uses (5, 0 and -1), so a returned 31 can only have come
// from a Recorder that owns the key.
constexpr int kAnswer = 31;

// Both texts are searched for as substrings of captured log lines, so they must match the logged
// wording character for character.
const char* const kEmptyTargetLine = "failed to link stream pad: empty target source";
const char* const kLinkErrorLine = "-------------- error ! link to target AVStreamResponder error.-----------";

// A module that records which queries and values reach it (op, pad, key)
// and answers the key ownKey (low 16 bits); the rest take the defaults.
class Recorder : public zvtest::PadTestModule {
public:
    struct Seen {
        std::string op;
        // Kept only to compare identity; the raw pointer does not keep the pad alive.
        AVStreamPad* pad;
        int key;
    };

    // With the default ownKey of -1 the module owns no key and passes each recorded call on to the
    // base class. The counter may be null; otherwise it must outlive the module, because the
    // destructor writes to it.
    explicit Recorder(std::atomic<int>* deaths = nullptr, int ownKey = -1) : mDeaths(deaths), mOwnKey(ownKey) {}
    ~Recorder() override {
        if (mDeaths) mDeaths->fetch_add(1);
    }

    // Lists a pad directly, as a module may in its loadStaticPads.
    void appendOut(const RefPtr<AVStreamPad>& pad) { mOutputPads.push_back(pad); }
    // Bypasses addMiddlePad, which would replace an inactive pad of the same type and index, so a
    // test can list two such pads side by side.
    void appendMid(const RefPtr<AVStreamMiddlePad>& pad) { mMiddlePads.push_back(pad); }
    void appendIn(const RefPtr<AVStreamPad>& pad) { mInputPads.push_back(pad); }
    // Fills the slots and relays as a module's loadStaticPads would.
    void fillSlots() {
        // The last argument is false, so a pad that is already linked is found too. A type the
        // module has no pad for leaves its slot empty.
        mVideoInputPad = findInputPad(kVideo, -1, false);
        mVideoOutputPad = findOutputPad(kVideo, -1, false);
        mAudioInputPad = findInputPad(kAudio, -1, false);
        mAudioOutputPad = findOutputPad(kAudio, -1, false);
        // The upstream relay comes first and the downstream relay second: calls arriving on the
        // output pad leave through the input pad, and the other way round.
        setRelays(mVideoInputPad, mVideoOutputPad);
    }
    // Covers the four pad slots and both relays, so a single slot left filled by closeStaticPads
    // makes it false.
    bool slotsEmpty() const {
        return !mVideoInputPad && !mVideoOutputPad && !mAudioInputPad && !mAudioOutputPad && !mUpstreamRelayPad &&
               !mDownstreamRelayPad;
    }

    std::vector<Seen> seen;
    std::vector<std::pair<AVStreamPad*, bool>> activated;

    int padActivated(RefPtr<AVStreamPad>& pad, bool active) override {
        // Records the order of notifications and their direction, and returns 0 where the base
        // class would return -1.
        activated.emplace_back(pad.get(), active);
        return 0;
    }
    int receiveIntValue(RefPtr<AVStreamPad>& pad, int key, int value) override {
        // Recorded before ownership is decided, so calls that are then handed to the base class
        // show up in seen as well. The other overrides follow the same order.
        note("int", pad, key);
        return own(key) ? 0 : AVStreamResponder::receiveIntValue(pad, key, value);
    }
    int receivePtrValue(RefPtr<AVStreamPad>& pad, int key, long value) override {
        note("ptr", pad, key);
        return own(key) ? 0 : AVStreamResponder::receivePtrValue(pad, key, value);
    }
    int receiveStrong(RefPtr<AVStreamPad>& pad, int key, const Strong<BaseRef>& object) override {
        note("strong", pad, key);
        return own(key) ? 0 : AVStreamResponder::receiveStrong(pad, key, object);
    }
    int receiveRefDyn(RefPtr<AVStreamPad>& pad, int key, RefDyn<kit::BaseRef>&& object) override {
        note("refdyn", pad, key);
        return own(key) ? 0 : AVStreamResponder::receiveRefDyn(pad, key, std::move(object));
    }
    int queryValueReceived(const RefPtr<AVStreamPad>& pad, int key, void* out, unsigned long size) const override {
        note("qvalue", pad, key);
        if (!own(key)) return AVStreamResponder::queryValueReceived(pad, key, out, size);
        // The caller's buffer must have room for an int, as the blob in the relay test does.
        std::memcpy(out, &kAnswer, sizeof kAnswer);
        return 0;
    }
    int queryIntReceived(const RefPtr<AVStreamPad>& pad, int key, int defaultValue) const override {
        note("qint", pad, key);
        return own(key) ? kAnswer : AVStreamResponder::queryIntReceived(pad, key, defaultValue);
    }
    unsigned long long queryInt64Received(const RefPtr<AVStreamPad>& pad, int key,
                                          unsigned long long defaultValue) const override {
        note("qint64", pad, key);
        return own(key) ? kAnswer : AVStreamResponder::queryInt64Received(pad, key, defaultValue);
    }
    long queryPtrReceived(const RefPtr<AVStreamPad>& pad, int key) const override {
        note("qptr", pad, key);
        return own(key) ? kAnswer : AVStreamResponder::queryPtrReceived(pad, key);
    }
    int queryStrongReceived(const RefPtr<AVStreamPad>& pad, int key, Strong<BaseRef>& out) const override {
        note("qstrong", pad, key);
        // Reports success without touching out, so tests can check only the return code here, not
        // a delivered object. queryRefDynReceived does the same.
        return own(key) ? 0 : AVStreamResponder::queryStrongReceived(pad, key, out);
    }
    int queryRefDynReceived(const RefPtr<AVStreamPad>& pad, int key, RefDyn<kit::BaseRef>& out) const override {
        note("qrefdyn", pad, key);
        return own(key) ? 0 : AVStreamResponder::queryRefDynReceived(pad, key, out);
    }
    String queryStringReceived(const RefPtr<AVStreamPad>& pad, int key) const override {
        note("qstring", pad, key);
        return own(key) ? String::fromChars("own") : AVStreamResponder::queryStringReceived(pad, key);
    }

private:
    // Compares only the part of the key that valueKey keeps, so hop bits do not matter: 0x200066
    // still matches an ownKey of 0x66. The check for mOwnKey >= 0 keeps the default -1 from
    // matching anything.
    bool own(int key) const { return mOwnKey >= 0 && valueKey(key) == mOwnKey; }
    void note(const char* op, const RefPtr<AVStreamPad>& pad, int key) const {
        mutableSeen().push_back(Seen{op, pad.get(), key});
    }
    // The query overrides are const but still have to record. Casting const away is well defined
    // because the tests create their Recorders as non-const objects.
    std::vector<Seen>& mutableSeen() const { return const_cast<Recorder*>(this)->seen; }

    std::atomic<int>* mDeaths;
    int mOwnKey;
};

int livePads() {
#ifndef NDEBUG
    // The count is read only in builds without NDEBUG. Elsewhere the function gives 0 both before
    // and after a test, so a comparison of the two passes without checking anything.
    return AVStreamPad::liveCount();
#else
    return 0;
#endif
}

// The player lines under tag "didi" (the logger reports its own settings under another tag).
size_t didiLines(const std::vector<std::string>& lines) {
    size_t n = 0;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; a line with "didi:" further along is not counted. The bool adds 0 or 1.
    for (const std::string& l : lines) n += l.rfind("didi:", 0) == 0;
    return n;
}

// The prefix and the text must occur in the same line; a match in a line under another tag does
// not count.
bool contains(const std::vector<std::string>& lines, const char* text) {
    for (const std::string& l : lines)
        if (l.rfind("didi:", 0) == 0 && l.find(text) != std::string::npos) return true;
    return false;
}

// ---- defaults ----

TEST(AVStreamResponder, DefaultsRefuseOrGiveTheDefaultWithoutRelays) {
    Strong<AVStreamResponder> r(new AVStreamResponder);
    RefPtr<AVStreamPad> pad = RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(r.get(), kVideo, -1);
    Scoped<AVStreamPad> scoped(pad);
    // Starts as null so that the check after both dataRequested overloads can show that a refused
    // request leaves the output pointer alone.
    AVBuffer* out = nullptr;
    int blob = 0;
    EXPECT_EQ(r->dataPushed(scoped, nullptr), -1);
    EXPECT_EQ(r->dataRequested(scoped, out, 0), -1);
    EXPECT_EQ(r->dataRequested(scoped, out, nullptr, 0), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(r->dataflowTransformRequested(pad), -1);
    EXPECT_EQ(r->eventReceived(pad, nullptr), -1);
    EXPECT_EQ(r->queryReceived(pad, 5, 77), 77);
    EXPECT_EQ(r->padLinked(pad), -1);
    EXPECT_EQ(r->padActivated(pad, true), -1);
    EXPECT_EQ(r->receiveValue(pad, 5, &blob, sizeof blob), -1);
    EXPECT_EQ(r->receiveIntValue(pad, 5, 1), -1);
    EXPECT_EQ(r->receiveInt64Value(pad, 5, 1), -1);
    EXPECT_EQ(r->receivePtrValue(pad, 5, 1), -1);
    EXPECT_EQ(r->receiveStrong(pad, 5, Strong<RefStr>()), -1);
    EXPECT_EQ(r->receiveRefDyn(pad, 5, RefDyn<kit::BaseRef>()), -1);
    EXPECT_EQ(r->queryValueReceived(pad, 5, &blob, sizeof blob), -1);
    EXPECT_EQ(r->queryIntReceived(pad, 5, 5), 5);
    // 1 << 33 does not fit in 32 bits, so a default cut down to an int on its way through would
    // come back as 0 and fail here.
    EXPECT_EQ(r->queryInt64Received(pad, 5, 1ULL << 33), 1ULL << 33);
    EXPECT_EQ(r->queryPtrReceived(pad, 5), 0);
    Strong<RefStr> strong;
    RefDyn<kit::BaseRef> dyn;
    EXPECT_EQ(r->queryStrongReceived(pad, 5, strong), -1);
    EXPECT_EQ(r->queryRefDynReceived(pad, 5, dyn), -1);
    EXPECT_TRUE(r->queryStringReceived(pad, 5).empty());
    EXPECT_EQ(r->loadStaticPads(), -1);
    // An empty pad reference must be tolerated as well: with no relays set, the query still gives
    // its default and the receive is still refused.
    RefPtr<AVStreamPad> none;
    EXPECT_EQ(r->queryIntReceived(none, 5, 6), 6);
    EXPECT_EQ(r->receivePtrValue(none, 5, 1), -1);
}

// up -> mid -> down, each connected both ways; mid relays with its input
// pad upstream and its output pad downstream.
struct Line {
    // The two ends own kOwn and mid owns nothing, so a call made on mid always reaches the base
    // class default, and the neighbour it is relayed to answers by itself instead of passing it
    // on.
    Line()
        : up(new Recorder(nullptr, kOwn)), mid(new Recorder), down(new Recorder(nullptr, kOwn)) {
        upOut = up->addOut(kVideo);
        midIn = mid->addIn(kVideo);
        midOut = mid->addOut(kVideo);
        downIn = down->addIn(kVideo);
        midMiddle = mid->addMid(kVideo);
        mid->setRelays(midIn, midOut);
        EXPECT_EQ(AVStreamPad::linkPads(upOut, midIn), 0);
        EXPECT_EQ(AVStreamPad::linkPads(midOut, downIn), 0);
    }
    // Needed because linked pads hold their modules and the modules list those pads. Dropping the
    // three Strong members alone would leave these cycles alive.
    ~Line() {
        up->unlinkAllPads();
        mid->unlinkAllPads();
        down->unlinkAllPads();
    }
    static constexpr int kOwn = 0x66;
    Strong<Recorder> up, mid, down;
    RefPtr<AVStreamPad> upOut, midIn, midOut, downIn;
    RefPtr<AVStreamMiddlePad> midMiddle;
};

TEST(AVStreamResponder, DefaultsRelayOneModuleFurtherInTheDirectionOfTravel) {
    Line l;
    // The value is 0x200066. The low 16 bits are 0x66, so the end modules recognise the key as
    // their own despite the hop count above it.
    const int key = Line::kOwn | 0x200000; // arrived after two hops
    // Out-parameters of the queries.
    struct Outs {
        int blob = 0;
        Strong<RefStr> strong;
        RefDyn<kit::BaseRef> dyn;
    } o;
    using Pad = RefPtr<AVStreamPad>;

    struct Case {
        const char* op;
        // True when relaying adds kForwardHop to the key. It is false for "qstring" too, although
        // that is a query, because its key is expected to arrive unchanged.
        bool query;
        // The lambdas capture nothing, so they convert to this plain function pointer; whatever
        // state they need comes in through the arguments. Results are widened to long so that one
        // table fits all return types, and the string query is mapped to 0 or -1.
        long (*call)(Recorder& r, Pad& pad, int key, Outs& o);
        long relayed; // the answer of the module the call was relayed to
        // What mid's own default returns when the call arrives on a pad that is not relayed.
        long fallback;
    };
    const Case cases[] = {
        {"ptr", false, [](Recorder& r, Pad& p, int k, Outs&) { return long{r.receivePtrValue(p, k, 1)}; }, 0, -1},
        {"strong", false,
         [](Recorder& r, Pad& p, int k, Outs&) { return long{r.receiveStrong(p, k, Strong<RefStr>())}; }, 0, -1},
        {"refdyn", false,
         [](Recorder& r, Pad& p, int k, Outs&) { return long{r.receiveRefDyn(p, k, RefDyn<kit::BaseRef>())}; }, 0,
         -1},
        {"qvalue", true,
         [](Recorder& r, Pad& p, int k, Outs& o) { return long{r.queryValueReceived(p, k, &o.blob, sizeof o.blob)}; },
         0, -1},
        {"qint", true, [](Recorder& r, Pad& p, int k, Outs&) { return long{r.queryIntReceived(p, k, 5)}; }, kAnswer,
         5},
        {"qint64", true,
         [](Recorder& r, Pad& p, int k, Outs&) { return static_cast<long>(r.queryInt64Received(p, k, 5)); }, kAnswer,
         5},
        {"qptr", true, [](Recorder& r, Pad& p, int k, Outs&) { return r.queryPtrReceived(p, k); }, kAnswer, 0},
        {"qstrong", true,
         [](Recorder& r, Pad& p, int k, Outs& o) { return long{r.queryStrongReceived(p, k, o.strong)}; }, 0, -1},
        {"qrefdyn", true, [](Recorder& r, Pad& p, int k, Outs& o) { return long{r.queryRefDynReceived(p, k, o.dyn)}; },
         0, -1},
        {"qstring", false,
         [](Recorder& r, Pad& p, int k, Outs&) { return r.queryStringReceived(p, k) == "own" ? 0L : -1L; }, 0, -1},
    };
    RefPtr<AVStreamPad> middle(l.midMiddle);
    RefPtr<AVStreamPad> internal(l.midMiddle->internalPad());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // Emptied for each case so that the size checks below count only the calls made by this
        // case.
        l.up->seen.clear();
        l.down->seen.clear();
        // Arrived on the output pad: on to the upstream module, through the input pad.
        EXPECT_EQ(c.call(*l.mid, l.midOut, key, o), c.relayed);
        // Must be an ASSERT, since the next lines index element 0.
        ASSERT_EQ(l.up->seen.size(), 1u);
        EXPECT_EQ(l.up->seen[0].op, c.op);
        // The neighbour sees its own pad, the peer of mid's input pad, and not the pad on which
        // the call reached mid.
        EXPECT_EQ(l.up->seen[0].pad, l.upOut.get());
        // A query goes out as 0x200066 + kForwardHop, while a pushed value keeps 0x200066.
        EXPECT_EQ(l.up->seen[0].key, c.query ? key + kForwardHop : key);
        // Arrived on the input pad: on to the downstream module.
        EXPECT_EQ(c.call(*l.mid, l.midIn, key, o), c.relayed);
        ASSERT_EQ(l.down->seen.size(), 1u);
        EXPECT_EQ(l.down->seen[0].pad, l.downIn.get());
        // Middle and internal pads are not relayed.
        EXPECT_EQ(c.call(*l.mid, middle, key, o), c.fallback);
        EXPECT_EQ(c.call(*l.mid, internal, key, o), c.fallback);
        // Still the two records from the relayed calls above: the middle and internal calls
        // reached neither neighbour.
        EXPECT_EQ(l.up->seen.size() + l.down->seen.size(), 2u);
    }
    // Only the value query writes the blob, so 31 here shows that the neighbour's data came back
    // through the relay, not just its return code.
    EXPECT_EQ(o.blob, kAnswer);

    // receiveIntValue is not relayed.
    l.up->seen.clear();
    // The last table case left a record in each neighbour, which would hide whether
    // receiveIntValue was passed on.
    l.down->seen.clear();
    EXPECT_EQ(l.mid->receiveIntValue(l.midOut, key, 1), -1);
    EXPECT_TRUE(l.up->seen.empty());

    // Without relay pads the defaults answer.
    l.mid->setRelays(nullptr, nullptr);
    EXPECT_EQ(l.mid->queryIntReceived(l.midOut, key, 5), 5);
    EXPECT_EQ(l.mid->receivePtrValue(l.midIn, key, 1), -1);
    EXPECT_TRUE(l.up->seen.empty());
    EXPECT_TRUE(l.down->seen.empty());
}

// ---- pad lists ----

TEST(AVStreamResponder, AddPadReplacesOnlyAnInactivePadOfTheSameTypeAndIndex) {
    Strong<Recorder> r(new Recorder), other(new Recorder);
    RefPtr<AVStreamPad> empty;
    EXPECT_EQ(r->addInputPad(empty), -1);
    EXPECT_EQ(r->addOutputPad(empty), -1);
    RefPtr<AVStreamMiddlePad> emptyMiddle;
    EXPECT_EQ(r->addMiddlePad(emptyMiddle), -1);
    EXPECT_TRUE(r->inputPads().empty());

    RefPtr<AVStreamPad> first = r->addIn(kVideo);
    RefPtr<AVStreamPad> audio = r->addIn(kAudio);
    RefPtr<AVStreamPad> peer = other->addOut(kVideo);
    ASSERT_EQ(AVStreamPad::linkPads(peer, first), 0);

    // Same type and index as an active pad: refused, nothing changes.
    first->activate(true);
    // makeNew only builds the pad with r as its module; it is not listed until addInputPad accepts
    // it.
    RefPtr<AVStreamPad> second = RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(r.get(), kVideo, -1);
    EXPECT_EQ(r->addInputPad(second), -1);
    ASSERT_EQ(r->inputPads().size(), 2u);
    EXPECT_EQ(r->inputPads()[0], first);
    EXPECT_TRUE(first->isLinked());

    // Inactive: the old pad is unlinked with its peer and replaced in place.
    first->activate(false);
    EXPECT_EQ(r->addInputPad(second), 0);
    ASSERT_EQ(r->inputPads().size(), 2u);
    // The replacement takes position 0 and the audio pad stays at 1, so the order in which pads
    // are searched does not change.
    EXPECT_EQ(r->inputPads()[0], second);
    EXPECT_EQ(r->inputPads()[1], audio);
    EXPECT_FALSE(first->isLinked());
    EXPECT_FALSE(peer->isLinked());

    // Another index is a new pad; the same object again is appended again.
    RefPtr<AVStreamPad> indexed = RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(r.get(), kVideo, 2);
    EXPECT_EQ(r->addInputPad(indexed), 0);
    EXPECT_EQ(r->addInputPad(indexed), 0);
    EXPECT_EQ(r->inputPads().size(), 4u);

    // A middle pad that is replaced loses its target first.
    RefPtr<AVStreamMiddlePad> oldMiddle = r->addMid(kVideo);
    RefPtr<AVStreamPad> target = other->addIn(kVideo);
    ASSERT_EQ(oldMiddle->setTarget(target), 0);
    RefPtr<AVStreamMiddlePad> newMiddle = RefPtr<AVStreamMiddlePad>::makeNew(r.get(), kVideo, -1);
    EXPECT_EQ(r->addMiddlePad(newMiddle), 0);
    ASSERT_EQ(r->middlePads().size(), 1u);
    EXPECT_EQ(r->middlePads()[0], newMiddle);
    EXPECT_FALSE(oldMiddle->hasTarget());
    EXPECT_FALSE(target->isLinked());

    r->unlinkAllPads();
    other->unlinkAllPads();
}

TEST(AVStreamResponder, FindGivesTheFirstMatchAndSkipsPadsThatAreNotFreeWhenAsked) {
    Strong<Recorder> r(new Recorder), other(new Recorder);
    // Two output pads of one type and index, as a module may list them itself.
    RefPtr<AVStreamPad> a = RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(r.get(), kVideo, -1);
    RefPtr<AVStreamPad> b = RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(r.get(), kVideo, -1);
    r->appendOut(a);
    r->appendOut(b);
    RefPtr<AVStreamPad> audio = r->addOut(kAudio);

    EXPECT_EQ(r->findOutputPad(kVideo, -1, false), a);
    EXPECT_EQ(r->findOutputPad(kVideo, -1, true), a);
    EXPECT_EQ(r->findOutputPad(kAudio, -1, true), audio);
    // The index must match exactly: asking for 3 does not fall back to the pad with index -1.
    EXPECT_FALSE(r->findOutputPad(kVideo, 3, false));
    EXPECT_FALSE(r->findInputPad(kVideo, -1, false));

    RefPtr<AVStreamPad> in1 = other->addIn(kVideo);
    RefPtr<AVStreamPad> in2 = other->addIn(kVideo, 1);
    ASSERT_EQ(AVStreamPad::linkPads(a, in1), 0);
    EXPECT_EQ(r->findOutputPad(kVideo, -1, true), b);
    EXPECT_EQ(r->findOutputPad(kVideo, -1, false), a);
    // An output pad with index -1 links to an input pad with index 1, so linkPads does not need
    // equal indexes. With b taken as well, no free video output is left.
    ASSERT_EQ(AVStreamPad::linkPads(b, in2), 0);
    EXPECT_FALSE(r->findOutputPad(kVideo, -1, true));
    EXPECT_EQ(other->findInputPad(kVideo, 1, false), in2);
    EXPECT_FALSE(other->findInputPad(kVideo, 1, true));

    // Middle pads: one with a target, or linked upstream, is not free.
    RefPtr<AVStreamMiddlePad> m1 = RefPtr<AVStreamMiddlePad>::makeNew(r.get(), kAudio, 1);
    RefPtr<AVStreamMiddlePad> m2 = RefPtr<AVStreamMiddlePad>::makeNew(r.get(), kAudio, 1);
    r->appendMid(m1);
    r->appendMid(m2);
    RefPtr<AVStreamPad> target = other->addIn(kAudio);
    ASSERT_EQ(m1->setTarget(target), 0);
    EXPECT_EQ(r->findMiddlePad(kAudio, 1, false), m1);
    EXPECT_EQ(r->findMiddlePad(kAudio, 1, true), m2);
    RefPtr<AVStreamPad> upstream = other->addOut(kAudio);
    RefPtr<AVStreamPad> m2pad(m2);
    // m1 is already ruled out by its target. Linking m2 from upstream rules it out too, though it
    // has no target, so the search comes back empty.
    ASSERT_EQ(AVStreamPad::linkPads(upstream, m2pad), 0);
    EXPECT_FALSE(r->findMiddlePad(kAudio, 1, true));

    r->unlinkAllPads();
    other->unlinkAllPads();
}

// ---- linking modules ----

TEST(AVStreamResponder, LinkToLinksTheFirstFreeOutputPadThatFindsAFreeDefaultInput) {
    zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
    Strong<Recorder> src(new Recorder), target(new Recorder), other(new Recorder);
    // Listed first on purpose: the target has no audio input, so linkTo has to pass over this pad
    // and go on to the video pads.
    RefPtr<AVStreamPad> audioOut = src->addOut(kAudio);
    RefPtr<AVStreamPad> video1 = RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(src.get(), kVideo, -1);
    RefPtr<AVStreamPad> video2 = RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(src.get(), kVideo, -1);
    src->appendOut(video1);
    src->appendOut(video2);
    RefPtr<AVStreamPad> indexedIn = target->addIn(kVideo, 2); // not a default pad
    Strong<AVStreamResponder> to(target.get());
    // The only video input has index 2, and linkTo looks for the default index -1, so nothing is
    // linked.
    EXPECT_EQ(src->linkTo(to), -1);
    EXPECT_FALSE(indexedIn->isLinked());

    RefPtr<AVStreamPad> in = target->addIn(kVideo);
    EXPECT_EQ(src->linkTo(to), 0);
    EXPECT_EQ(video1->getPeerPad(), in);
    EXPECT_EQ(in->getPeerPad(), video1);
    EXPECT_FALSE(audioOut->isLinked());
    EXPECT_FALSE(video2->isLinked());
    // The target has no free default video input left.
    EXPECT_EQ(src->linkTo(to), -1);
    EXPECT_FALSE(video2->isLinked());

    // One pair per call: with a second free input, the next call links video2.
    RefPtr<AVStreamPad> in2 = RefPtr<AVStreamPad>::makeNew<AVStreamInputPad>(target.get(), kVideo, -1);
    // Makes addInputPad refuse in2. Were in inactive, it would be unlinked from video1 and
    // replaced.
    in->activate(true);
    EXPECT_EQ(target->addInputPad(in2), -1); // refused while in is active; list it directly
    target->appendIn(in2);
    EXPECT_EQ(src->linkTo(to), 0);
    EXPECT_EQ(video2->getPeerPad(), in2);

    // An empty target is refused with a log line.
    capture.take();
    Strong<AVStreamResponder> none;
    EXPECT_EQ(src->linkTo(none), -1);
    EXPECT_TRUE(contains(capture.take(), kEmptyTargetLine));

    src->unlinkAllPads();
    target->unlinkAllPads();
    other->unlinkAllPads();
}

TEST(AVStreamResponder, LinkTargetResponderLinksTheTargetsOutputToThisModule) {
    zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
    std::atomic<int> deaths{0};
    Strong<Recorder> src(new Recorder(&deaths)), sink(new Recorder(&deaths));
    RefPtr<AVStreamPad> out = src->addOut(kAudio);
    RefPtr<AVStreamPad> in = sink->addIn(kAudio);
    // Works in the opposite direction to linkTo: the argument provides the output pad and the
    // module it is called on provides the input pad.
    EXPECT_EQ(sink->linkTargetResponder(src.get()), 0);
    EXPECT_EQ(out->getPeerPad(), in);
    EXPECT_EQ(in->getPeerPad(), out);
    EXPECT_EQ(didiLines(capture.take()), 0u);

    // Nothing left to link: the error is logged and returned.
    Strong<Recorder> late(new Recorder(&deaths));
    late->addIn(kAudio);
    // The only audio output of src is already linked to sink, so late finds nothing free.
    EXPECT_EQ(late->linkTargetResponder(src.get()), -1);
    EXPECT_TRUE(contains(capture.take(), kLinkErrorLine));
    EXPECT_EQ(late->linkTargetResponder(nullptr), -1);
    EXPECT_TRUE(contains(capture.take(), kLinkErrorLine));

    // The lines are written at level 0x2100000: a threshold above it hides them.
    av_set_logger_level(0x2200000);
    EXPECT_EQ(late->linkTargetResponder(src.get()), -1);
    Strong<AVStreamResponder> none;
    EXPECT_EQ(late->linkTo(none), -1);
    EXPECT_EQ(didiLines(capture.take()), 0u);
    // A threshold equal to the lines' own level lets them through, so the boundary is inclusive.
    // The exact count of 1 also shows that the two hidden calls above were not kept back and
    // written later.
    av_set_logger_level(0x2100000);
    EXPECT_EQ(late->linkTo(none), -1);
    EXPECT_EQ(didiLines(capture.take()), 1u);

    // A module that nobody holds yet stays its maker's when the link fails,
    // and is held by its linked-to pad when it succeeds.
    auto* loose = new Recorder(&deaths);
    loose->addIn(kVideo);
    EXPECT_EQ(loose->linkTargetResponder(src.get()), -1);
    EXPECT_EQ(deaths.load(), 0);
    EXPECT_EQ(loose->refCount(), 0);
    // Gives loose's video input something to link to, so the same call now succeeds.
    RefPtr<AVStreamPad> videoOut = src->addOut(kVideo);
    EXPECT_EQ(loose->linkTargetResponder(src.get()), 0);
    EXPECT_EQ(loose->refCount(), 1);
    {
        // The pad holds the only reference, so unlinking would otherwise destroy the module during
        // its own unlinkAllPads. With hold the count goes 1, 2, 1, and the module dies at the
        // closing brace.
        Strong<Recorder> hold(loose);
        hold->unlinkAllPads();
    }
    EXPECT_EQ(deaths.load(), 1);

    src->unlinkAllPads();
    sink->unlinkAllPads();
}

TEST(AVStreamResponder, ActiveAllPadsTouchesOnlyInputPads) {
    Strong<Recorder> r(new Recorder), up(new Recorder);
    RefPtr<AVStreamPad> linkedIn = r->addIn(kVideo);
    RefPtr<AVStreamPad> freeIn = r->addIn(kAudio);
    RefPtr<AVStreamPad> out = r->addOut(kVideo);
    RefPtr<AVStreamMiddlePad> mid = r->addMid(kVideo);
    RefPtr<AVStreamPad> upOut = up->addOut(kVideo);
    // Linking is what gives linkedIn its responder; freeIn stays without one, so the two pads can
    // be told apart below.
    ASSERT_EQ(AVStreamPad::linkPads(upOut, linkedIn), 0);

    EXPECT_EQ(r->activeAllPads(), 0);
    EXPECT_TRUE(linkedIn->isActive());
    EXPECT_TRUE(freeIn->isActive());
    EXPECT_FALSE(out->isActive());
    EXPECT_FALSE(mid->isActive());
    // Only the pad that has a responder (it is linked to) tells it.
    ASSERT_EQ(r->activated.size(), 1u);
    EXPECT_EQ(r->activated[0].first, linkedIn.get());
    EXPECT_TRUE(r->activated[0].second);

    EXPECT_EQ(r->inActiveAllPads(), 0);
    EXPECT_FALSE(linkedIn->isActive());
    EXPECT_FALSE(freeIn->isActive());
    ASSERT_EQ(r->activated.size(), 2u);
    EXPECT_FALSE(r->activated[1].second);

    r->unlinkAllPads();
    up->unlinkAllPads();
}

// ---- teardown ----

// up.out -> r.in, r.out -> down.in, up.out2 -> r.mid -> down.in2.
struct Wired {
    // Unlike Line, this struct does not unlink in a destructor. Each test has to break the links
    // itself, or the modules stay alive and the death count falls short of 3.
    explicit Wired(std::atomic<int>* deaths)
        : up(new Recorder(deaths)), r(new Recorder(deaths)), down(new Recorder(deaths)) {
        upOut = up->addOut(kVideo);
        upOut2 = up->addOut(kAudio);
        in = r->addIn(kVideo);
        out = r->addOut(kVideo);
        mid = r->addMid(kAudio);
        // The same object as mid, seen as a plain pad, because linkPads and the pad list below
        // work with AVStreamPad references.
        midPad = RefPtr<AVStreamPad>(mid);
        downIn = down->addIn(kVideo);
        downIn2 = down->addIn(kAudio);
        r->fillSlots();
        relink();
    }
    // Expects the pads to be unlinked. It works on references kept in this struct, so it can also
    // be called after an unlink call has cleared the connections.
    void relink() {
        EXPECT_EQ(AVStreamPad::linkPads(upOut, in), 0);
        EXPECT_EQ(AVStreamPad::linkPads(out, downIn), 0);
        EXPECT_EQ(AVStreamPad::linkPads(upOut2, midPad), 0);
        EXPECT_EQ(mid->setTarget(downIn2), 0);
    }
    std::vector<RefPtr<AVStreamPad>> allPads() const { return {upOut, upOut2, in, out, midPad, downIn, downIn2}; }
    // Counts pad ends, not links: a link between two pads adds 2. The middle pad's target is
    // counted separately, because isLinked on midPad stands for its upstream side.
    int linkedCount() const {
        int n = 0;
        for (const auto& p : allPads()) n += p->isLinked();
        return n + mid->hasTarget();
    }

    Strong<Recorder> up, r, down;
    RefPtr<AVStreamPad> upOut, upOut2, in, out, midPad, downIn, downIn2;
    RefPtr<AVStreamMiddlePad> mid;
};

TEST(AVStreamResponder, UnlinkAndRemoveWorkListByList) {
    std::atomic<int> deaths{0};
    {
        Wired w(&deaths);
        ASSERT_EQ(w.linkedCount(), 8); // seven pads linked, plus the target

        // Clears both ends of one link, in and upOut, so the count drops from 8 to 6. The output
        // list takes it to 4. The middle list then clears midPad, upOut2, downIn2 and the target,
        // which leaves 0.
        EXPECT_EQ(w.r->unlinkInputPads(), 0);
        EXPECT_FALSE(w.in->isLinked());
        EXPECT_FALSE(w.upOut->isLinked());
        EXPECT_TRUE(w.out->isLinked());
        EXPECT_EQ(w.linkedCount(), 6);

        EXPECT_EQ(w.r->unlinkOutputPads(), 0);
        EXPECT_FALSE(w.downIn->isLinked());
        EXPECT_EQ(w.linkedCount(), 4);

        EXPECT_EQ(w.r->unlinkMiddlePads(), 0);
        EXPECT_FALSE(w.mid->hasTarget());
        EXPECT_FALSE(w.downIn2->isLinked());
        EXPECT_FALSE(w.upOut2->isLinked());
        EXPECT_EQ(w.linkedCount(), 0);
        // The pads stay listed and can be linked again.
        EXPECT_EQ(w.r->inputPads().size(), 1u);
        EXPECT_EQ(w.r->outputPads().size(), 1u);
        EXPECT_EQ(w.r->middlePads().size(), 1u);

        w.relink();
        EXPECT_EQ(w.r->unlinkAllPads(), 0);
        EXPECT_EQ(w.linkedCount(), 0);

        w.relink();
        // Removing unlinks first and then empties the list, so the peer in the other module is
        // freed too. The output list must not be touched.
        EXPECT_EQ(w.r->removeInputPads(), 0);
        EXPECT_TRUE(w.r->inputPads().empty());
        EXPECT_FALSE(w.upOut->isLinked());
        EXPECT_EQ(w.r->outputPads().size(), 1u);
        EXPECT_EQ(w.r->removeAllPads(), 0);
        EXPECT_TRUE(w.r->outputPads().empty());
        EXPECT_TRUE(w.r->middlePads().empty());
        EXPECT_EQ(w.linkedCount(), 0);
        // The pad is unlinked and no longer listed by now, and the next call passes an empty
        // reference; both still return 0.
        EXPECT_EQ(w.r->clearPadConnection(w.in), 0);
        RefPtr<AVStreamPad> none;
        EXPECT_EQ(w.r->clearPadConnection(none), 0);
    }
    // Read after the scope ends, when the struct has released its references; all three modules
    // must be gone.
    EXPECT_EQ(deaths.load(), 3);
}

TEST(AVStreamResponder, CloseStaticPadsReleasesEverythingAndFreesTheModules) {
    std::atomic<int> deaths{0};
    // Taken before any pad exists in this test, so the comparison at the end does not depend on
    // pads created elsewhere.
    const int padsBefore = livePads();
    {
        Wired w(&deaths);
        RefPtr<AVStreamPad> peerOfIn = w.in->getPeerPad();
        EXPECT_EQ(w.r->closeStaticPads(), 0);
        EXPECT_TRUE(w.r->slotsEmpty());
        EXPECT_TRUE(w.r->inputPads().empty());
        EXPECT_TRUE(w.r->outputPads().empty());
        EXPECT_TRUE(w.r->middlePads().empty());
        EXPECT_EQ(w.linkedCount(), 0); // every former peer is unlinked
        // Unlinking must also clear the responder on the far side. Without that, up and down would
        // still be held by their own pads, though neither is closed here.
        EXPECT_FALSE(peerOfIn->getResponder());
        EXPECT_FALSE(w.downIn->getResponder());
        // r is now held only by the test.
        EXPECT_EQ(w.r->refCount(), 1);
    }
    EXPECT_EQ(deaths.load(), 3);
    EXPECT_EQ(livePads(), padsBefore);
}

TEST(AVStreamResponder, ClearPadConnectionUnlinksBothSides) {
    std::atomic<int> deaths{0};
    {
        Wired w(&deaths);
        EXPECT_EQ(w.r->clearPadConnection(w.out), 0);
        EXPECT_FALSE(w.out->isLinked());
        EXPECT_FALSE(w.downIn->isLinked());
        EXPECT_TRUE(w.in->isLinked());
        // down needs no call of its own: its first pad was cleared above, and its second is the
        // target of r's middle pad, which r's unlinkAllPads releases.
        w.up->unlinkAllPads();
        w.r->unlinkAllPads();
    }
    EXPECT_EQ(deaths.load(), 3);
}

// ---- a module that is both a source and a responder ----

class SourceModule : public AVSource, public AVStreamResponder {
public:
    explicit SourceModule(std::atomic<int>* deaths) : AVSource(1, 3, 0, nullptr), mDeaths(deaths) {}
    ~SourceModule() override { mDeaths->fetch_add(1); }

    int loadStaticPads() override {
        RefPtr<AVStreamPad> out = RefPtr<AVStreamPad>::makeNew<AVStreamOutputPad>(this, kVideo, -1);
        // The slots are set only after the pad was accepted, so a refusal leaves them as they
        // were.
        if (addOutputPad(out) != 0) return -1;
        mVideoOutputPad = out;
        // One pad fills both roles; there is no upstream relay, since the module has no input pad.
        mDownstreamRelayPad = out;
        return 0;
    }
    int dataRequested(Scoped<AVStreamPad>&, AVBuffer*& out, int) override {
        // Each request creates a new buffer and hands it to the caller, who must return it with
        // giveBack.
        out = new AVBuffer(kBufferVideo);
        return 0;
    }
    int getIntValue(int key, int defaultValue) const override {
        return valueKey(key) == 7 ? 70 : AVSource::getIntValue(key, defaultValue);
    }
    int queryIntReceived(const RefPtr<AVStreamPad>& pad, int key, int defaultValue) const override {
        const int v = getIntValue(key, defaultValue);
        // A result equal to the caller's default counts as no answer and goes on to the base
        // class. For key 7 with default -1, getIntValue gives 70, which differs, so 70 is returned
        // at once.
        return v != defaultValue ? v : AVStreamResponder::queryIntReceived(pad, key, defaultValue);
    }

private:
    std::atomic<int>* mDeaths;
};

TEST(AVStreamResponder, SourceModuleSharesOneCountAcrossBothBases) {
    std::atomic<int> deaths{0};
    auto* module = new SourceModule(&deaths);
    EXPECT_EQ(module->refCount(), 0);
    AVSource* source = module;
    AVStreamResponder* responder = module;
    BaseRef* viaSource = source;
    BaseRef* viaResponder = responder;
    // Equal addresses mean there is a single BaseRef inside the object. With one per base, the two
    // pointers would differ and each would keep its own count.
    EXPECT_EQ(viaSource, viaResponder);
    {
        Strong<AVSource> asSource(module);
        Strong<AVStreamResponder> asResponder(module);
        EXPECT_EQ(module->refCount(), 2);
        ASSERT_EQ(asResponder->loadStaticPads(), 0);

        Strong<Recorder> sink(new Recorder(&deaths));
        RefPtr<AVStreamPad> in = sink->addIn(kVideo);
        EXPECT_EQ(sink->linkTargetResponder(module), 0);
        EXPECT_EQ(module->refCount(), 3); // the linked-to output pad holds it too

        AVBuffer* got = nullptr;
        // The pull on the sink's input crosses the link to the module's output pad and ends in
        // dataRequested, which supplies the buffer.
        ASSERT_EQ(in->pull(got, 0), 0);
        got->giveBack();
        EXPECT_EQ(in->queryIntValue(7, -1), 70);

        // The count goes from 3 to 1. The linked pad alone keeps the module alive, which is why
        // the raw pointer may still be used below.
        asSource.drop();
        asResponder.drop();
        EXPECT_EQ(deaths.load(), 0); // still linked
        // Takes a reference before closing, because closeStaticPads makes the pad give up the last
        // other one. The count of 1 afterwards is this reference.
        Strong<SourceModule> again(module);
        again->closeStaticPads();
        EXPECT_EQ(module->refCount(), 1);
        sink->unlinkAllPads();
    }
    // One for the source module and one for the sink, which share the counter.
    EXPECT_EQ(deaths.load(), 2);
}

} // namespace
