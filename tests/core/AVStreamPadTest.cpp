/*
 * Drives AVStreamPad links between small recording modules and checks where each push, pull, send
 * and query ends up. A call on a pad goes through its peer to the peer's responder, which is the
 * module owning that peer; the responder exists only while the pad is linked. Modules hold their
 * pads and linked pads hold their modules, so tests unlink before they let go, and count destroyed
 * modules and live pads to prove it worked. Later tests put a middle pad with a movable target in
 * between, call back into pads from inside answers, and relink under traffic from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/AVStreamResponder.h"
#include "tests/core/PadTestModule.h"
#include "tests/core/TestUtil.h"

namespace {

using namespace com::xq::zvm;
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::yqbkit::Scoped;
using com::xq::yqbkit::String;
namespace kit = com::xq::yqbkit;

constexpr int kVideo = 0;
constexpr int kAudio = 1;

// One recorded arrival. The meaning of value depends on op: a pull argument, a byte size, a query
// default or an active flag. The pad is kept as a raw pointer, so the log adds no reference that
// would disturb the lifetime tests, and ptr is only compared for identity.
struct Call {
    std::string op;
    AVStreamPad* pad;
    int key;
    long long value;
    const void* ptr;
};

// A module that records what arrives on its pads. Keys whose low 16 bits are
// ownKey are answered here; the rest take the defaults (refuse or relay).
class Module : public zvtest::PadTestModule {
public:
    // deaths may be null when a test does not count destructions; otherwise the counter must
    // outlive the module. With ownKey left at -1 no key is answered here.
    explicit Module(std::atomic<int>* deaths = nullptr, int ownKey = -1) : mDeaths(deaths), mOwnKey(ownKey) {}
    // The counter is atomic because the last reference to a module may be dropped on a worker
    // thread.
    ~Module() override {
        if (mDeaths) mDeaths->fetch_add(1);
    }

    // Returns a copy made under the lock, so a caller can go on reading it while further calls are
    // recorded.
    std::vector<Call> calls(const std::string& op) const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<Call> out;
        for (const Call& c : mCalls)
            if (c.op == op) out.push_back(c);
        return out;
    }
    // Stops recording (the record lock would order the threads of a race test).
    void quiet() { mRecord.store(false); }
    // Counts arrivals of every kind together, which lets a test show that a stopped query reached
    // the module in no form at all.
    size_t callCount() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls.size();
    }

    // Only the address is logged and the buffer is not given back: the tests push buffers that
    // live on their own stack.
    int dataPushed(Scoped<AVStreamPad>& pad, AVBuffer* buffer) override {
        record("push", pad.get(), 0, 0, buffer);
        return 0;
    }
    // On 0 the caller owns the new buffer and must call giveBack(). This form makes a video buffer
    // and the callback form an audio one, so a test can tell from bufType() which of the two ran.
    int dataRequested(Scoped<AVStreamPad>& pad, AVBuffer*& out, int arg) override {
        record("pull", pad.get(), 0, arg, nullptr);
        out = new AVBuffer(kBufferVideo);
        return 0;
    }
    int dataRequested(Scoped<AVStreamPad>& pad, AVBuffer*& out, AVBufferCallback* callback, int arg) override {
        record("pullcb", pad.get(), 0, arg, callback);
        out = new AVBuffer(kBufferAudio);
        return 0;
    }
    int dataflowTransformRequested(RefPtr<AVStreamPad>& pad) override {
        record("transform", pad.get(), 0, 0, nullptr);
        return 0;
    }
    int eventReceived(RefPtr<AVStreamPad>& pad, AVBuffer* buffer) override {
        record("event", pad.get(), 0, 0, buffer);
        return 0;
    }
    // Leaves the reply to the default, which is expected to hand the value back: the send test
    // passes 31 and takes 31 as success.
    int queryReceived(RefPtr<AVStreamPad>& pad, int key, int value) override {
        record("query", pad.get(), key, value, nullptr);
        return AVStreamResponder::queryReceived(pad, key, value);
    }
    int padLinked(RefPtr<AVStreamPad>& pad) override {
        record("linked", pad.get(), 0, 0, nullptr);
        return 0;
    }
    int padActivated(RefPtr<AVStreamPad>& pad, bool active) override {
        record("activated", pad.get(), 0, active, nullptr);
        return 0;
    }
    int receiveValue(RefPtr<AVStreamPad>& pad, int key, const void* data, unsigned long size) override {
        record("value", pad.get(), key, static_cast<long long>(size), data);
        return own(key) ? 0 : AVStreamResponder::receiveValue(pad, key, data, size);
    }
    int receiveIntValue(RefPtr<AVStreamPad>& pad, int key, int value) override {
        record("int", pad.get(), key, value, nullptr);
        return own(key) ? 0 : AVStreamResponder::receiveIntValue(pad, key, value);
    }
    int receiveInt64Value(RefPtr<AVStreamPad>& pad, int key, unsigned long long value) override {
        record("int64", pad.get(), key, static_cast<long long>(value), nullptr);
        return own(key) ? 0 : AVStreamResponder::receiveInt64Value(pad, key, value);
    }
    int receivePtrValue(RefPtr<AVStreamPad>& pad, int key, long value) override {
        record("ptr", pad.get(), key, value, nullptr);
        return own(key) ? 0 : AVStreamResponder::receivePtrValue(pad, key, value);
    }
    int receiveStrong(RefPtr<AVStreamPad>& pad, int key, const Strong<BaseRef>& object) override {
        record("strong", pad.get(), key, 0, object.base());
        return own(key) ? 0 : AVStreamResponder::receiveStrong(pad, key, object);
    }
    int receiveRefDyn(RefPtr<AVStreamPad>& pad, int key, RefDyn<kit::BaseRef>&& object) override {
        // The address has to be logged first, because the holder is empty once it has been dropped
        // or moved on.
        record("refdyn", pad.get(), key, 0, object.getBase());
        if (own(key)) {
            // The sender moved its reference in, so an accepted object must be released here;
            // otherwise the count of kitObject() would not return to 1.
            object.drop();
            return 0;
        }
        return AVStreamResponder::receiveRefDyn(pad, key, std::move(object));
    }
    int queryValueReceived(const RefPtr<AVStreamPad>& pad, int key, void* out, unsigned long size) const override {
        record("qvalue", pad.get(), key, static_cast<long long>(size), nullptr);
        if (!own(key)) return AVStreamResponder::queryValueReceived(pad, key, out, size);
        // Writes only the first sizeof(int) bytes, and leaves a smaller destination untouched.
        if (size >= sizeof(int)) std::memcpy(out, &kAnswer, sizeof(int));
        return 0;
    }
    int queryIntReceived(const RefPtr<AVStreamPad>& pad, int key, int defaultValue) const override {
        record("qint", pad.get(), key, defaultValue, nullptr);
        return own(key) ? kAnswer : AVStreamResponder::queryIntReceived(pad, key, defaultValue);
    }
    unsigned long long queryInt64Received(const RefPtr<AVStreamPad>& pad, int key,
                                          unsigned long long defaultValue) const override {
        record("qint64", pad.get(), key, static_cast<long long>(defaultValue), nullptr);
        return own(key) ? kAnswer : AVStreamResponder::queryInt64Received(pad, key, defaultValue);
    }
    long queryPtrReceived(const RefPtr<AVStreamPad>& pad, int key) const override {
        record("qptr", pad.get(), key, 0, nullptr);
        return own(key) ? kAnswer : AVStreamResponder::queryPtrReceived(pad, key);
    }
    // An own key returns 0 without filling out, so tests can check only the result and the logged
    // key here, not an object.
    int queryStrongReceived(const RefPtr<AVStreamPad>& pad, int key, Strong<BaseRef>& out) const override {
        record("qstrong", pad.get(), key, 0, nullptr);
        return own(key) ? 0 : AVStreamResponder::queryStrongReceived(pad, key, out);
    }
    int queryRefDynReceived(const RefPtr<AVStreamPad>& pad, int key, RefDyn<kit::BaseRef>& out) const override {
        record("qrefdyn", pad.get(), key, 0, nullptr);
        return own(key) ? 0 : AVStreamResponder::queryRefDynReceived(pad, key, out);
    }
    String queryStringReceived(const RefPtr<AVStreamPad>& pad, int key) const override {
        record("qstring", pad.get(), key, 0, nullptr);
        return own(key) ? String::fromChars("answer") : AVStreamResponder::queryStringReceived(pad, key);
    }

    static constexpr int kAnswer = 4242;

protected:
    // Compares the low 16 bits, so 1234 is still recognised after hops were added to it, for
    // example as 1234 + 2 * kForwardHop.
    bool own(int key) const { return mOwnKey >= 0 && valueKey(key) == mOwnKey; }
    void record(const char* op, AVStreamPad* pad, int key, long long value, const void* ptr) const {
        // The flag guards no other data, so a relaxed load is enough. When recording is off the
        // function returns before it touches the mutex.
        if (!mRecord.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(Call{op, pad, key, value, ptr});
    }

private:
    std::atomic<int>* mDeaths;
    int mOwnKey;
    std::atomic<bool> mRecord{true};
    // Mutable, like the log, because the const query handlers record too.
    mutable std::mutex mMutex;
    mutable std::vector<Call> mCalls;
};

// A container module: a middle pad whose downstream side it can move.
// Queries that its target sends upstream arrive on the internal pad; it
// passes them on through the middle pad.
class Box : public Module {
public:
    using Module::Module;
    // The base call is made for its log entry and its answer is dropped. A query on the internal
    // pad goes on from the middle pad, which adds a second hop: key 1234 reaches the box with one
    // hop and the source with two. On other pads the default is returned. The direction has to be
    // checked before the cast, since only an internal pad has a partner.
    int queryIntReceived(const RefPtr<AVStreamPad>& pad, int key, int defaultValue) const override {
        Module::queryIntReceived(pad, key, defaultValue);
        if (pad && pad->direction() == kPadInternal)
            return static_cast<const AVStreamInternalPad*>(pad.get())->partner()->queryIntValue(key, defaultValue);
        return defaultValue;
    }
};

int livePads() {
#ifndef NDEBUG
    // The counter is used in debug builds only. Release builds get 0 both before and after, so the
    // equality checks hold there without proving anything, and the check for a larger count has to
    // be compiled out.
    return AVStreamPad::liveCount();
#else
    return 0;
#endif
}

// Gives a holder of the base type for the same pad, which is what linkPads and the peer
// comparisons work with.
RefPtr<AVStreamPad> asPad(const RefPtr<AVStreamMiddlePad>& m) { return RefPtr<AVStreamPad>(m); }

// ---- links ----

TEST(AVStreamPad, LinkRefusesEmptyAndSecondPeerAndLeavesPadsUnchanged) {
    Strong<Module> a(new Module), b(new Module), c(new Module);
    RefPtr<AVStreamPad> out = a->addOut(kVideo);
    RefPtr<AVStreamPad> in = b->addIn(kVideo);
    RefPtr<AVStreamPad> other = c->addIn(kVideo);
    RefPtr<AVStreamPad> empty;

    EXPECT_EQ(out->link(empty), -1);
    EXPECT_FALSE(out->isLinked());

    // Taken before linking, so the one extra count seen afterwards is the reference that the pad
    // in now holds on its module as responder.
    const int bCount = b->refCount();
    ASSERT_EQ(out->link(in), 0);
    EXPECT_EQ(out->getPeerPad(), in);
    // The linked-to pad took its owner as responder and told it, naming the linking pad.
    EXPECT_EQ(in->getResponder().get(), b.get());
    EXPECT_EQ(b->refCount(), bCount + 1);
    ASSERT_EQ(b->calls("linked").size(), 1u);
    EXPECT_EQ(b->calls("linked")[0].pad, out.get());
    // Linking is one-way: nothing was set on the linking side.
    EXPECT_FALSE(out->getResponder());
    EXPECT_FALSE(in->isLinked());

    // out already has a peer, so the link is refused before other is changed: it gets no responder
    // and its module is not told.
    EXPECT_EQ(out->link(other), -1);
    EXPECT_EQ(out->getPeerPad(), in);
    EXPECT_FALSE(other->getResponder());
    EXPECT_TRUE(c->calls("linked").empty());

    EXPECT_EQ(out->unlink(), 0);
    EXPECT_FALSE(out->isLinked());
    // Unlinking the linking side also clears the responder it had set on its peer, which brings
    // the count of b back to where it started.
    EXPECT_FALSE(in->getResponder());
    EXPECT_EQ(b->refCount(), bCount);
    EXPECT_EQ(out->unlink(), 0); // unlinking twice is harmless
}

TEST(AVStreamPad, LinkPadsConnectsBothWaysAndCarriesPushAndPull) {
    std::atomic<int> deaths{0};
    Strong<Module> src(new Module(&deaths)), sink(new Module(&deaths));
    RefPtr<AVStreamPad> out = src->addOut(kVideo);
    RefPtr<AVStreamPad> in = sink->addIn(kVideo);

    // An output pad nobody linked to has no responder: it cannot answer a pull.
    AVBuffer* got = nullptr;
    // Two different reasons for the same -1: out is an output pad and would answer itself but has
    // no responder yet, while in has no peer to ask.
    EXPECT_EQ(out->pull(got, 3), -1);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(in->pull(got, 3), -1);

    RefPtr<AVStreamPad> empty;
    EXPECT_EQ(AVStreamPad::linkPads(out, empty), -1);
    EXPECT_EQ(AVStreamPad::linkPads(empty, in), -1);
    EXPECT_FALSE(out->isLinked());

    ASSERT_EQ(AVStreamPad::linkPads(out, in), 0);
    AVBuffer buffer(kBufferVideo);
    // Travels from out to its peer in and is answered by the responder of in, so sink logs it with
    // its own pad and src sees nothing.
    EXPECT_EQ(out->push(&buffer), 0);
    ASSERT_EQ(sink->calls("push").size(), 1u);
    EXPECT_EQ(sink->calls("push")[0].pad, in.get());
    EXPECT_EQ(sink->calls("push")[0].ptr, &buffer);
    EXPECT_TRUE(src->calls("push").empty());

    // The opposite direction: in asks its peer out, and src answers with the argument 17
    // unchanged.
    ASSERT_EQ(in->pull(got, 17), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->bufType(), kBufferVideo);
    // A successful pull hands the buffer to the caller, who has to return it.
    got->giveBack();
    ASSERT_EQ(src->calls("pull").size(), 1u);
    EXPECT_EQ(src->calls("pull")[0].pad, out.get());
    EXPECT_EQ(src->calls("pull")[0].value, 17);

    // The callback form passes callback and argument through unchanged.
    struct Callback : AVBufferCallback {
        void onBufferEvent(BufferEvent, int) override {}
    };
    Strong<Callback> callback(new Callback);
    got = nullptr;
    ASSERT_EQ(in->pull(got, callback.get(), 23), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->bufType(), kBufferAudio);
    got->giveBack();
    ASSERT_EQ(src->calls("pullcb").size(), 1u);
    EXPECT_EQ(src->calls("pullcb")[0].ptr, static_cast<AVBufferCallback*>(callback.get()));
    EXPECT_EQ(src->calls("pullcb")[0].value, 23);

    // A push on an input pad is answered by its own module; a pull on an
    // output pad likewise.
    EXPECT_EQ(in->push(&buffer), 0);
    EXPECT_EQ(sink->calls("push").size(), 2u);

    EXPECT_EQ(AVStreamPad::unlinkPads(out, in), 0);
    got = nullptr;
    // After unlinking, refusals must leave got null, so a caller never finds a buffer to give back
    // after a -1.
    EXPECT_EQ(out->push(&buffer), -1);
    EXPECT_EQ(in->pull(got, 0), -1);
    EXPECT_EQ(in->pull(got, callback.get(), 0), -1);
    EXPECT_EQ(in->push(&buffer), -1); // its responder went with the link
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(AVStreamPad::unlinkPads(empty, empty), 0);
}

TEST(AVStreamPad, LinkPadsUndoesBothLinksWhenTheSecondFails) {
    Strong<Module> a(new Module), b(new Module), c(new Module);
    RefPtr<AVStreamPad> out = a->addOut(kVideo);
    RefPtr<AVStreamPad> in = b->addIn(kVideo);
    RefPtr<AVStreamPad> elsewhere = c->addOut(kVideo);
    // link() is one-way, so this gives in a peer and elsewhere a responder. The direction from out
    // to in is still free, but the one from in to out is not, so linkPads can complete only half
    // of its work.
    ASSERT_EQ(in->link(elsewhere), 0); // in already has a peer

    EXPECT_EQ(AVStreamPad::linkPads(out, in), -1);
    EXPECT_FALSE(out->isLinked());
    EXPECT_FALSE(in->isLinked()); // also from the peer it had before
    EXPECT_FALSE(in->getResponder());
    // Undoing the link unlinks in as well, and that clears the responder which the earlier link
    // had set on elsewhere.
    EXPECT_FALSE(elsewhere->getResponder());
}

// ---- sends and queries on one connected pair ----

struct SendCase {
    // name labels a failure, while op is the string that the receiving module logs.
    const char* name;
    const char* op;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    int (*send)(AVStreamPad& pad, int key);
};

// Stands for objects of the kit's own counting base, which travel in RefDyn, as opposed to the
// media objects that travel in Strong.
struct KitObject : kit::BaseRef {};

// Never released to 0: the process keeps its first count.
KitObject* kitObject() {
    static KitObject obj;
    return &obj;
}

RefStr* mediaObject() {
    // The lambda runs once, on first use. The count it adds stays for good, so the temporary
    // holders of the tests come and go above it and the count must read 1 again afterwards.
    static RefStr* text = [] {
        RefStr* t = new RefStr("x");
        t->incRef(true); // the process keeps it
        return t;
    }();
    return text;
}

TEST(AVStreamPad, SendsReachThePeersResponderWithItsOwnPadAndTheKeyUnchanged) {
    // Static so that the captureless lambda can refer to it.
    static const int blob = 9;
    const SendCase cases[] = {
        {"value", "value", [](AVStreamPad& p, int k) { return p.sendValue(k, &blob, sizeof blob); }},
        {"int", "int", [](AVStreamPad& p, int k) { return p.sendIntValue(k, 5); }},
        {"int64", "int64", [](AVStreamPad& p, int k) { return p.sendInt64Value(k, 1ULL << 40); }},
        {"ptr", "ptr", [](AVStreamPad& p, int k) { return p.sendPtrValue(k, 77); }},
        {"strong", "strong",
         [](AVStreamPad& p, int k) { return p.sendStrong(k, Strong<RefStr>(mediaObject())); }},
        {"refdyn", "refdyn",
         [](AVStreamPad& p, int k) {
             RefDyn<KitObject> held(kitObject());
             return p.sendRefDyn(k, std::move(held));
         }},
        {"event", "event", [](AVStreamPad& p, int) { return p.sendEvent(nullptr); }},
        {"query", "query", [](AVStreamPad& p, int k) { return p.sendQuery(k, 31) == 31 ? 0 : 1; }},
        {"transform", "transform", [](AVStreamPad& p, int) { return p.dataflowTransform(); }},
    };
    // Fits in the low 16 bits and both modules own it, so a send succeeds in either direction and
    // the logged key can be compared exactly.
    const int key = 0x1234;
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh modules for each case, so the expected number of log entries starts from zero.
        Strong<Module> src(new Module(nullptr, key)), sink(new Module(nullptr, key));
        RefPtr<AVStreamPad> out = src->addOut(kVideo);
        RefPtr<AVStreamPad> in = sink->addIn(kVideo);

        // Without a peer nothing is called.
        EXPECT_EQ(c.send(*out, key), c.op == std::string("query") ? 1 : -1);

        // Before this the query case yields 1 rather than -1, because its lambda turns any reply
        // other than 31 into 1.
        ASSERT_EQ(AVStreamPad::linkPads(out, in), 0);
        EXPECT_EQ(c.send(*out, key), 0);
        std::vector<Call> got = sink->calls(c.op);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].pad, in.get());
        // Events and transform requests carry no key, and the module logs 0 for them.
        if (std::string(c.op) != "event" && std::string(c.op) != "transform") {
            EXPECT_EQ(got[0].key, key);
        }
        EXPECT_TRUE(src->calls(c.op).empty());

        // Upstream the same way.
        EXPECT_EQ(c.send(*in, key), 0);
        got = src->calls(c.op);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].pad, out.get());

        // A peer without a responder: -1, nothing called.
        in->invalidatelink();
        EXPECT_EQ(c.send(*out, key), c.op == std::string("query") ? 1 : -1);
        // Still the one entry from the earlier send: the refused one did not reach the module.
        EXPECT_EQ(sink->calls(c.op).size(), 1u);
        AVStreamPad::unlinkPads(out, in);
    }
    EXPECT_EQ(mediaObject()->refCount(), 1);
    EXPECT_EQ(kitObject()->refCount(), 1);
}

TEST(AVStreamPad, SentObjectsArriveAsTheSameObjects) {
    const int key = 3;
    Strong<Module> src(new Module), sink(new Module(nullptr, key));
    RefPtr<AVStreamPad> out = src->addOut(kVideo);
    RefPtr<AVStreamPad> in = sink->addIn(kVideo);
    ASSERT_EQ(AVStreamPad::linkPads(out, in), 0);
    EXPECT_EQ(out->sendStrong(key, Strong<RefStr>(mediaObject())), 0);
    // The module logs the address of the base part, which can differ from the address of the whole
    // object, so the expected pointer is converted to the same base before comparing.
    EXPECT_EQ(sink->calls("strong")[0].ptr, static_cast<BaseRef*>(mediaObject()));
    RefDyn<KitObject> held(kitObject());
    EXPECT_EQ(out->sendRefDyn(key, std::move(held)), 0);
    EXPECT_EQ(sink->calls("refdyn")[0].ptr, static_cast<kit::BaseRef*>(kitObject()));
    EXPECT_EQ(kitObject()->refCount(), 1); // the receiver released what it took
    // The modules hold their pads and the linked pads hold the modules as responders. Without
    // unlinking, that cycle would keep both alive after the test.
    AVStreamPad::unlinkPads(out, in);
}

TEST(AVStreamPad, QueriesAddOneHopAndStopAtBit23) {
    // Owned by src only. The query starts at in and climbs to out, so the module upstream is the
    // one that answers.
    const int key = 1234;
    Strong<Module> src(new Module(nullptr, key)), sink(new Module);
    RefPtr<AVStreamPad> out = src->addOut(kVideo);
    RefPtr<AVStreamPad> in = sink->addIn(kVideo);

    // Unlinked: the defaults.
    int v = 0;
    Strong<RefStr> strong;
    RefDyn<kit::BaseRef> dyn;
    EXPECT_EQ(in->queryIntValue(key, 7), 7);
    // A default above 32 bits shows that the value comes back without being cut short.
    EXPECT_EQ(in->queryInt64Value(key, 1ULL << 35), 1ULL << 35);
    EXPECT_EQ(in->queryPtrValue(key), 0);
    EXPECT_EQ(in->queryValue(key, &v, sizeof v), -1);
    EXPECT_EQ(in->queryStrong(key, strong), -1);
    EXPECT_EQ(in->queryRefDyn(key, dyn), -1);
    EXPECT_TRUE(in->queryString(key).empty());

    ASSERT_EQ(AVStreamPad::linkPads(out, in), 0);
    EXPECT_EQ(in->queryIntValue(key, 7), Module::kAnswer);
    EXPECT_EQ(in->queryInt64Value(key, 1), static_cast<unsigned long long>(Module::kAnswer));
    EXPECT_EQ(in->queryPtrValue(key), Module::kAnswer);
    EXPECT_EQ(in->queryValue(key, &v, sizeof v), 0);
    EXPECT_EQ(v, Module::kAnswer);
    EXPECT_EQ(in->queryStrong(key, strong), 0);
    EXPECT_EQ(in->queryRefDyn(key, dyn), 0);
    EXPECT_TRUE(in->queryString(key) == "answer");
    for (const char* op : {"qint", "qint64", "qptr", "qvalue", "qstrong", "qrefdyn"}) {
        SCOPED_TRACE(op);
        ASSERT_EQ(src->calls(op).size(), 1u);
        EXPECT_EQ(src->calls(op)[0].key, key + kForwardHop);
        EXPECT_EQ(src->calls(op)[0].pad, out.get());
    }
    // The text query passes its key on unchanged.
    ASSERT_EQ(src->calls("qstring").size(), 1u);
    // So the text query gains no hop on its way, although it does obey the stop bit, as checked
    // below.
    EXPECT_EQ(src->calls("qstring")[0].key, key);

    // With bit 23 set nothing is asked.
    const size_t before = src->callCount();
    const int stopped = key | kForwardStop;
    EXPECT_EQ(in->queryIntValue(stopped, 7), 7);
    EXPECT_EQ(in->queryInt64Value(stopped, 8), 8u);
    EXPECT_EQ(in->queryPtrValue(stopped), 0);
    EXPECT_EQ(in->queryValue(stopped, &v, sizeof v), -1);
    EXPECT_EQ(in->queryStrong(stopped, strong), -1);
    EXPECT_EQ(in->queryRefDyn(stopped, dyn), -1);
    EXPECT_TRUE(in->queryString(stopped).empty());
    EXPECT_EQ(src->callCount(), before);

    // Keys the answering module does not hold: its defaults, here without relays.
    EXPECT_EQ(in->queryIntValue(99, 7), 7);
    AVStreamPad::unlinkPads(out, in);
}

// A chain of relaying modules: each passes queries from its output pad up
// through its input pad. The query climbs one hop per pad and ends after 8.
TEST(AVStreamPad, RelayedQueryClimbsAtMostEightHops) {
    // The asking module is at distance 0 and the others at 1 to 10, so two modules lie beyond the
    // limit of eight and must stay unasked.
    constexpr int kModules = 11;
    std::atomic<int> deaths{0};
    std::vector<Strong<Module>> chain;
    std::vector<RefPtr<AVStreamPad>> ins, outs;
    for (int i = 0; i < kModules; ++i) {
        // Only the head of the chain owns 77. Nobody owns 50, so a query for it climbs until the
        // hops run out.
        chain.emplace_back(new Module(&deaths, i == 0 ? 77 : -1));
        ins.push_back(chain.back()->addIn(kVideo));
        outs.push_back(chain.back()->addOut(kVideo));
        // Joins the module's two sides: a query that arrives on its output pad goes on through its
        // input pad, and a value arriving on the input pad goes on through the output pad.
        chain.back()->setRelays(ins.back(), outs.back());
    }
    for (int i = 0; i + 1 < kModules; ++i) ASSERT_EQ(AVStreamPad::linkPads(outs[i], ins[i + 1]), 0);

    struct Case {
        int key;
        int reachedDistance; // the farthest module that is asked
    };
    // Hops already in the key shorten the climb. 50 can gain eight hops before it reaches
    // 0x800000; 0x300000 has used three and reaches distance 5; 0x700000 reaches the next module
    // only; 0x800000 is not sent at all.
    const Case cases[] = {{50, 8}, {0x300000 | 50, 5}, {0x700000 | 50, 1}, {0x800000 | 50, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<size_t> before;
        // The chain is reused for every case and its logs keep growing, so each case compares
        // against the counts from before its own query.
        for (auto& m : chain) before.push_back(m->calls("qint").size());
        EXPECT_EQ(ins[kModules - 1]->queryIntValue(c.key, -5), -5);
        for (int d = 1; d < kModules; ++d) {
            // Distance runs upstream from the last module: d = 1 is chain[9] and d = 8 is
            // chain[2].
            const Module& m = *chain[kModules - 1 - d];
            const std::vector<Call> got = m.calls("qint");
            if (d <= c.reachedDistance) {
                ASSERT_EQ(got.size(), before[kModules - 1 - d] + 1) << "distance " << d;
                // At distance d the key has gained d hops. For 50 at distance 8 that is 0x800000 +
                // 50: the module is still asked, but does not pass it on.
                EXPECT_EQ(got.back().key, c.key + d * kForwardHop);
                EXPECT_EQ(got.back().pad, outs[kModules - 1 - d].get());
            } else {
                EXPECT_EQ(got.size(), before[kModules - 1 - d]) << "distance " << d;
            }
        }
    }
    // Within reach, the head answers through the relays.
    EXPECT_EQ(ins[8]->queryIntValue(77, -5), Module::kAnswer);
    // From ins[8] the head is eight steps away and still answers, since the module looks at the
    // low 16 bits before it falls back to the default. From ins[9] it would be the ninth step, so
    // the default comes back.
    EXPECT_EQ(ins[9]->queryIntValue(77, -5), -5);

    // Values sent downstream travel the other way, key unchanged, until one
    // module holds the key or the chain ends.
    EXPECT_EQ(outs[0]->sendPtrValue(0x55, 1), -1);
    // All ten modules below the sender are reached, including the ninth and tenth: values going
    // downstream are not limited by hops as queries are.
    for (int i = 1; i < kModules; ++i) {
        ASSERT_EQ(chain[i]->calls("ptr").size(), 1u);
        EXPECT_EQ(chain[i]->calls("ptr")[0].key, 0x55);
        EXPECT_EQ(chain[i]->calls("ptr")[0].pad, ins[i].get());
    }

    // Unlinks every module first, which breaks the cycles between pads and responders, then lets
    // the modules and the test drop their pads. Only then can clearing the chain destroy all
    // eleven modules.
    for (auto& m : chain) m->unlinkAllPads();
    for (auto& m : chain) m->closeStaticPads();
    ins.clear();
    outs.clear();
    chain.clear();
    EXPECT_EQ(deaths.load(), kModules);
}

// ---- middle pads ----

// source -> box (middle pad) -> sink1 or sink2.
struct MiddleChain {
    // Creates the modules and pads but links nothing, so each test chooses its own order of
    // linking. Only src owns key 1234, and only the box can move the middle pad's target.
    explicit MiddleChain(std::atomic<int>* deaths)
        : src(new Module(deaths, 1234)), box(new Box(deaths)), sink1(new Module(deaths)), sink2(new Module(deaths)) {
        out = src->addOut(kVideo);
        m = box->addMid(kVideo);
        mid = asPad(m);
        in1 = sink1->addIn(kVideo);
        in2 = sink2->addIn(kVideo);
    }
    // Has to be called before the holders go away, or the references between pads and modules
    // would keep the linked modules alive.
    void unlinkAll() {
        src->unlinkAllPads();
        box->unlinkAllPads();
        sink1->unlinkAllPads();
        sink2->unlinkAllPads();
    }

    Strong<Module> src;
    Strong<Box> box;
    Strong<Module> sink1, sink2;
    // mid is the same pad as m, held through the base type.
    RefPtr<AVStreamPad> out, mid, in1, in2;
    RefPtr<AVStreamMiddlePad> m;
};

TEST(AVStreamMiddlePad, CarriesTrafficToItsTargetAndRetargetsWithoutTouchingUpstream) {
    std::atomic<int> deaths{0};
    const int padsBefore = livePads();
    {
        MiddleChain c(&deaths);
        ASSERT_EQ(AVStreamPad::linkPads(c.out, c.mid), 0);
        // The upstream link alone is not enough: a middle pad borrows its responder from its
        // target, so until there is one everything sent into it is refused.
        EXPECT_FALSE(c.m->hasTarget());
        EXPECT_FALSE(c.mid->getResponder()); // no target: no responder
        AVBuffer buffer(kBufferVideo);
        EXPECT_EQ(c.out->push(&buffer), -1);
        EXPECT_EQ(c.out->sendEvent(&buffer), -1);

        // Sets up both faces of the pad. Seen from upstream, the middle pad answers with the
        // target's module; seen from the target, the internal pad answers with the box.
        ASSERT_EQ(c.m->setTarget(c.in1), 0);
        EXPECT_TRUE(c.m->hasTarget());
        EXPECT_EQ(c.mid->getResponder().get(), c.sink1.get());
        RefPtr<AVStreamPad> internal(c.m->internalPad());
        EXPECT_EQ(internal->direction(), kPadInternal);
        EXPECT_EQ(internal->getResponder().get(), c.box.get());

        // Data pushed by the source reaches sink1 with its own pad.
        EXPECT_EQ(c.out->push(&buffer), 0);
        ASSERT_EQ(c.sink1->calls("push").size(), 1u);
        EXPECT_EQ(c.sink1->calls("push")[0].pad, c.in1.get());
        // A pull by sink1 reaches the source's output pad through the pads.
        AVBuffer* got = nullptr;
        // The pull passes from in1 to the internal pad, its partner mid, and then out. The box is
        // not asked; only the source's module answers.
        ASSERT_EQ(c.in1->pull(got, 4), 0);
        got->giveBack();
        ASSERT_EQ(c.src->calls("pull").size(), 1u);
        EXPECT_EQ(c.src->calls("pull")[0].pad, c.out.get());
        EXPECT_EQ(c.src->calls("pull")[0].value, 4);

        // Downstream sends arrive at sink1 with the middle pad; upstream ones
        // at the box with the internal pad.
        EXPECT_EQ(c.out->sendEvent(&buffer), 0);
        ASSERT_EQ(c.sink1->calls("event").size(), 1u);
        EXPECT_EQ(c.sink1->calls("event")[0].pad, c.mid.get());
        EXPECT_EQ(c.in1->sendEvent(&buffer), 0);
        ASSERT_EQ(c.box->calls("event").size(), 1u);
        EXPECT_EQ(c.box->calls("event")[0].pad, internal.get());
        EXPECT_TRUE(c.src->calls("event").empty());

        // Hops: sink1 -> box (internal pad) -> source: two hops.
        EXPECT_EQ(c.in1->queryIntValue(1234, 7), Module::kAnswer);
        ASSERT_EQ(c.box->calls("qint").size(), 1u);
        EXPECT_EQ(c.box->calls("qint")[0].key, 1234 + kForwardHop);
        EXPECT_EQ(c.box->calls("qint")[0].pad, internal.get());
        ASSERT_EQ(c.src->calls("qint").size(), 1u);
        // sink1 to the box is the first hop, and the box asking on through the middle pad adds the
        // second.
        EXPECT_EQ(c.src->calls("qint")[0].key, 1234 + 2 * kForwardHop);
        // A query from the source reaches sink1 on the middle pad; the
        // default answer does not relay from a middle pad.
        EXPECT_EQ(c.out->queryIntValue(99, 6), 6);
        ASSERT_EQ(c.sink1->calls("qint").size(), 1u);
        EXPECT_EQ(c.sink1->calls("qint")[0].key, 99 + kForwardHop);
        EXPECT_EQ(c.sink1->calls("qint")[0].pad, c.mid.get());

        // A second target is refused; so is a target that is linked already.
        EXPECT_EQ(c.m->setTarget(c.in2), -1);
        EXPECT_FALSE(c.in2->isLinked());

        // Takes down only the downstream half: in1 and the internal pad lose their link, while out
        // and mid stay connected and can be given another target without relinking.
        ASSERT_EQ(c.m->clearTarget(), 0);
        EXPECT_FALSE(c.m->hasTarget());
        EXPECT_FALSE(c.in1->isLinked());
        EXPECT_FALSE(internal->isLinked());
        EXPECT_FALSE(internal->getResponder());
        EXPECT_EQ(c.in1->pull(got, 0), -1);
        // The upstream link stays.
        EXPECT_EQ(c.out->getPeerPad(), c.mid);
        EXPECT_EQ(c.mid->getPeerPad(), c.out);
        EXPECT_EQ(c.m->clearTarget(), 0);

        ASSERT_EQ(c.m->setTarget(c.in2), 0);
        EXPECT_EQ(c.out->push(&buffer), 0);
        EXPECT_EQ(c.sink2->calls("push").size(), 1u);
        // Unchanged from before the move, so the old target no longer receives anything.
        EXPECT_EQ(c.sink1->calls("push").size(), 1u);
        got = nullptr;
        ASSERT_EQ(c.in2->pull(got, 0), 0);
        got->giveBack();

        // in1 is linked to something else now: it cannot become a target.
        RefPtr<AVStreamPad> spare = c.src->addOut(kAudio);
        ASSERT_EQ(AVStreamPad::linkPads(spare, c.in1), 0);
        // The target has to be cleared first. Otherwise the refusal below could come from the
        // target still being set, and would say nothing about in1 being linked elsewhere.
        ASSERT_EQ(c.m->clearTarget(), 0);
        EXPECT_EQ(c.m->setTarget(c.in1), -1);
        RefPtr<AVStreamPad> empty;
        EXPECT_EQ(c.m->setTarget(empty), -1);
        EXPECT_FALSE(c.m->hasTarget());
        // Gives the pad a target again, so the checks after unlinkAll show that unlinking the
        // modules removes a target as well.
        ASSERT_EQ(c.m->setTarget(c.in2), 0);

        c.unlinkAll();
        EXPECT_FALSE(c.m->hasTarget());
        EXPECT_FALSE(c.out->isLinked());
        EXPECT_FALSE(c.in1->isLinked());
    }
    EXPECT_EQ(deaths.load(), 4);
    EXPECT_EQ(livePads(), padsBefore);
}

TEST(AVStreamMiddlePad, RefusesToPullFromAnInputPadOrPushIntoAnOutputPad) {
    Strong<Module> a(new Module), b(new Module), c(new Module);
    RefPtr<AVStreamMiddlePad> m = a->addMid(kVideo);
    RefPtr<AVStreamPad> mid = asPad(m);
    RefPtr<AVStreamPad> in = b->addIn(kVideo);
    RefPtr<AVStreamPad> out = c->addOut(kVideo);

    // Puts an input pad on the upstream side of the middle pad. The link itself is allowed; only
    // the pull is refused, and b is not called.
    ASSERT_EQ(AVStreamPad::linkPads(mid, in), 0);
    AVBuffer* got = nullptr;
    EXPECT_EQ(mid->pull(got, 0), -1);
    EXPECT_TRUE(b->calls("pull").empty());

    // A target that is an output pad: the internal pad will not push into it.
    ASSERT_EQ(m->setTarget(out), 0);
    AVBuffer buffer(kBufferVideo);
    EXPECT_EQ(mid->push(&buffer), -1);
    EXPECT_TRUE(c->calls("push").empty());

    a->unlinkAllPads();
    b->unlinkAllPads();
    c->unlinkAllPads();
}

// ---- lifetime ----

TEST(AVStreamPad, LinkedModulesStayAliveUntilTheirPadsAreUnlinked) {
    std::atomic<int> deaths{0};
    const int padsBefore = livePads();
    // Raw pointers that outlive the holders below. They stay valid only because the linked pads
    // still keep their modules alive, which the death count checks before they are used again.
    Module* src;
    Module* sink;
    {
        MiddleChain c(&deaths);
        ASSERT_EQ(AVStreamPad::linkPads(c.out, c.mid), 0);
        ASSERT_EQ(c.m->setTarget(c.in1), 0);
        src = c.src.get();
        sink = c.sink1.get();
        c.sink2->closeStaticPads(); // unlinked: goes with its holder
    }
    // The cycles keep the linked modules (and their pads) alive.
    EXPECT_EQ(deaths.load(), 1);
#ifndef NDEBUG
    EXPECT_GT(livePads(), padsBefore);
#endif
    {
        // Take holders again while unlinking: the pads may drop the last references.
        Strong<Module> holdSrc(src), holdSink(sink);
        // Cuts the link between out and mid; the next line cuts the one between the target and the
        // internal pad. After both, nothing refers to the box any more.
        holdSrc->unlinkAllPads();
        holdSink->unlinkAllPads();
    }
    // The box had no holder left but its pads; unlinking its neighbours freed it.
    EXPECT_EQ(deaths.load(), 4);
    EXPECT_EQ(livePads(), padsBefore);
}

TEST(AVStreamPad, ActivateTellsTheResponderAndModeIsStored) {
    Strong<Module> a(new Module), b(new Module);
    RefPtr<AVStreamPad> out = a->addOut(kVideo);
    RefPtr<AVStreamPad> in = b->addIn(kVideo);
    EXPECT_EQ(in->activate(true), 0); // no responder yet: only the flag
    EXPECT_TRUE(in->isActive());
    EXPECT_TRUE(b->calls("activated").empty());
    // Linking gives in a responder, so the second activate() call is reported to b, while the
    // first one only changed the flag.
    ASSERT_EQ(AVStreamPad::linkPads(out, in), 0);
    EXPECT_EQ(in->activate(false), 0);
    EXPECT_FALSE(in->isActive());
    ASSERT_EQ(b->calls("activated").size(), 1u);
    EXPECT_EQ(b->calls("activated")[0].pad, in.get());
    EXPECT_EQ(b->calls("activated")[0].value, 0);
    EXPECT_EQ(in->setMode(3), 0);
    EXPECT_EQ(in->mode(), 3);
    AVStreamPad::unlinkPads(out, in);
}

// The pads of a test chain; the reentrant modules read the slots of every
// one of them in each answer, so a pad that held one of its locks while it
// called on would deadlock. Filled before traffic starts, then only read.
using Watched = std::vector<RefPtr<AVStreamPad>>;

// Reads every slot of every watched pad from inside an answer. If a pad kept its lock during the
// call, the read of that same slot would block for ever. A null list switches this off, and the
// direction check protects the cast to the middle pad type.
void touchAll(const Watched* pads) {
    if (!pads) return;
    for (const RefPtr<AVStreamPad>& p : *pads) {
        (void)p->isLinked();
        (void)p->getPeerPad();
        (void)p->getResponder();
        if (p->direction() == kPadMiddle) (void)static_cast<AVStreamMiddlePad*>(p.get())->hasTarget();
    }
}

// A responder that calls back into the pad it is answering on, and onwards
// through the whole chain.
class Reentrant : public Module {
public:
    using Module::Module;
    int queryIntReceived(const RefPtr<AVStreamPad>& pad, int key, int defaultValue) const override {
        touchAll(watched);
        return Module::queryIntReceived(pad, key, defaultValue);
    }
    int receiveIntValue(RefPtr<AVStreamPad>& pad, int key, int value) override {
        touchAll(watched);
        return Module::receiveIntValue(pad, key, value);
    }
    int eventReceived(RefPtr<AVStreamPad>& pad, AVBuffer* buffer) override {
        touchAll(watched);
        return Module::eventReceived(pad, buffer);
    }
    // Makes the sink use its own pad in every direction while the push is still running: a pull, a
    // query and an event upstream, then an activation of itself. Results are ignored, because
    // under relinking a refusal is normal. The recursion ends since the handlers for events and
    // int values only record.
    int dataPushed(Scoped<AVStreamPad>& pad, AVBuffer* buffer) override {
        touchAll(watched);
        Module::dataPushed(pad, buffer);
        AVBuffer* got = nullptr;
        // Only a pull that returned 0 has a buffer to return.
        if (pad->pull(got, 0) == 0) got->giveBack();
        pad->queryIntValue(1234, 0);
        pad->sendEvent(buffer);
        pad->activate(true);
        return 0;
    }
    // Runs on the source's output pad, so the query and the int value go downstream to the sink
    // before the buffer is made.
    int dataRequested(Scoped<AVStreamPad>& pad, AVBuffer*& out, int arg) override {
        touchAll(watched);
        pad->queryIntValue(99, 0);
        pad->sendIntValue(5, 6);
        (void)pad->getResponder();
        return Module::dataRequested(pad, out, arg);
    }

    // Set once the pads exist and before traffic starts. The list belongs to the test and has to
    // stay alive as long as calls arrive.
    const Watched* watched = nullptr;
};

class ReentrantBox : public Box {
public:
    using Box::Box;
    int queryIntReceived(const RefPtr<AVStreamPad>& pad, int key, int defaultValue) const override {
        touchAll(watched);
        return Box::queryIntReceived(pad, key, defaultValue);
    }
    int eventReceived(RefPtr<AVStreamPad>& pad, AVBuffer* buffer) override {
        touchAll(watched);
        Module::eventReceived(pad, buffer);
        // Refuses events from any other pad, which also guards the cast below, as only an internal
        // pad has a partner.
        if (!pad || pad->direction() != kPadInternal) return -1;
        // Arrived from the target: send it back down through the same pad,
        // and ask upstream through the middle pad.
        pad->sendEvent(buffer);
        // Leaves through the middle pad and so reaches the source, while the line above went back
        // to the target.
        static_cast<AVStreamInternalPad*>(pad.get())->partner()->sendQuery(1, 2);
        return 0;
    }

    const Watched* watched = nullptr;
};

TEST(AVStreamPad, ResponderMayCallBackIntoTheSamePads) {
    std::atomic<int> deaths{0};
    {
        Strong<Reentrant> src(new Reentrant(&deaths, 1234)), sink(new Reentrant(&deaths));
        Strong<ReentrantBox> box(new ReentrantBox(&deaths));
        RefPtr<AVStreamPad> out = src->addOut(kVideo);
        RefPtr<AVStreamMiddlePad> m = box->addMid(kVideo);
        RefPtr<AVStreamPad> mid = asPad(m);
        RefPtr<AVStreamPad> in = sink->addIn(kVideo);
        ASSERT_EQ(AVStreamPad::linkPads(out, mid), 0);
        ASSERT_EQ(m->setTarget(in), 0);
        const Watched all{out, mid, RefPtr<AVStreamPad>(m->internalPad()), in};
        // Must happen before the first push, because the handlers read this pointer without a
        // lock.
        src->watched = sink->watched = box->watched = &all;

        AVBuffer buffer(kBufferVideo);
        // This single push sets off every call counted below, nested inside one another on one
        // thread. A pad that held a lock across a call would hang here.
        EXPECT_EQ(out->push(&buffer), 0);
        EXPECT_EQ(sink->calls("push").size(), 1u);
        EXPECT_EQ(src->calls("pull").size(), 1u);    // pulled back from inside dataPushed
        EXPECT_EQ(box->calls("event").size(), 1u);   // sent upstream from inside dataPushed
        EXPECT_EQ(sink->calls("event").size(), 1u);  // and sent back down by the box
        EXPECT_EQ(src->calls("query").size(), 1u);   // the box asked upstream meanwhile
        EXPECT_EQ(src->calls("qint").size(), 1u);    // the query climbed two hops
        EXPECT_EQ(sink->calls("int").size(), 1u);    // the source's send from inside dataRequested
        EXPECT_EQ(sink->calls("activated").size(), 1u);

        src->unlinkAllPads();
        box->unlinkAllPads();
        sink->unlinkAllPads();
    }
    EXPECT_EQ(deaths.load(), 3);
}

// ---- concurrency ----

// Several threads push, pull, query and send through source -> box -> sink1
// or sink2 while another thread moves the box's target and relinks the
// upstream side. The responders call back into the pads they answer on.
TEST(AVStreamPadConcurrency, TrafficWhileRelinkingNeitherDeadlocksNorLeaks) {
    std::atomic<int> deaths{0};
    const int padsBefore = livePads();
    {
        Strong<Reentrant> src(new Reentrant(&deaths, 1234));
        Strong<ReentrantBox> box(new ReentrantBox(&deaths));
        Strong<Reentrant> sink1(new Reentrant(&deaths)), sink2(new Reentrant(&deaths));
        RefPtr<AVStreamPad> out = src->addOut(kVideo);
        RefPtr<AVStreamMiddlePad> m = box->addMid(kVideo);
        RefPtr<AVStreamPad> mid = asPad(m);
        RefPtr<AVStreamPad> in1 = sink1->addIn(kVideo);
        RefPtr<AVStreamPad> in2 = sink2->addIn(kVideo);
        for (Module* mod : {static_cast<Module*>(src.get()), static_cast<Module*>(box.get()),
                            static_cast<Module*>(sink1.get()), static_cast<Module*>(sink2.get())})
            mod->quiet();
        // The chain starts out linked and with a target, so the first round of each worker can get
        // through before anything is moved.
        ASSERT_EQ(AVStreamPad::linkPads(out, mid), 0);
        ASSERT_EQ(m->setTarget(in1), 0);
        const Watched all{out, mid, RefPtr<AVStreamPad>(m->internalPad()), in1, in2};
        src->watched = sink1->watched = sink2->watched = box->watched = &all;

        std::atomic<bool> done{false};
        std::atomic<int> running{0}; // workers past their first pass
        std::atomic<int> bad{0};
        std::atomic<long> delivered{0};
        // While pads are being moved, -1 is a correct answer, so only other results count as
        // errors. Successes are counted as well, since a run in which everything was refused would
        // prove nothing.
        auto okOrRefused = [&](int r) {
            if (r != 0 && r != -1) bad.fetch_add(1);
            if (r == 0) delivered.fetch_add(1);
        };

        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            AVBuffer buffer(kBufferVideo);
            // first guarantees one full round even if done is already set when the thread gets
            // going.
            for (bool first = true; first || !done.load(); first = false) {
                okOrRefused(out->push(&buffer));
                if (first) running.fetch_add(1);
            }
        });
        for (RefPtr<AVStreamPad>* in : {&in1, &in2}) {
            // in is captured by value because the loop variable changes and ends while the threads
            // still run; what it points to, in1 or in2, lives until after the join.
            threads.emplace_back([&, in] {
                for (bool first = true; first || !done.load(); first = false) {
                    AVBuffer* got = nullptr;
                    const int r = (*in)->pull(got, 1);
                    okOrRefused(r);
                    // On success the buffer must be returned. On a refusal the pointer must still
                    // be null, and a leftover buffer counts as an error.
                    if (r == 0) got->giveBack();
                    else if (got) bad.fetch_add(1);
                    if (first) running.fetch_add(1);
                }
            });
        }
        threads.emplace_back([&] {
            AVBuffer buffer(kBufferControl);
            for (bool first = true; first || !done.load(); first = false) {
                // Counts itself before its first round, unlike the other workers, so relinking may
                // begin while that round is still going on.
                if (first) running.fetch_add(1);
                const int up = in1->queryIntValue(1234, -7);
                // The query either gets through to the source and yields 4242, or finds a link
                // open and returns the default; a third value would be an error.
                if (up != -7 && up != Module::kAnswer) bad.fetch_add(1);
                const int down = out->queryIntValue(99, -7);
                // Key 99 has no owner, so the default must come back whatever the links look like.
                if (down != -7) bad.fetch_add(1);
                okOrRefused(in2->sendEvent(&buffer));
                okOrRefused(out->sendPtrValue(0x42, 1));
            }
        });

        std::thread relinker([&] {
            // Four workers: one pushing, two pulling, one sending and asking. The vector no longer
            // grows once this thread starts, so its size can be read here.
            const int workers = static_cast<int>(threads.size());
            // EXPECT and not ASSERT: an early return would skip done.store(true), and the workers
            // would loop for ever.
            EXPECT_TRUE(zvtest::waitUntil([&] { return running.load() == workers; }));
            for (int i = 0; i < 1500; ++i) {
                m->clearTarget();
                // Alternates between the sinks, starting with in1. The last round has i = 1499,
                // which is odd, so the target ends up at in2.
                m->setTarget((i & 1) ? in2 : in1);
                if (i % 7 == 0) {
                    AVStreamPad::unlinkPads(out, mid);
                    // Follows its unlink within the same round, so the upstream side is linked
                    // again when the loop ends.
                    AVStreamPad::linkPads(out, mid);
                }
                if (i % 50 == 0) std::this_thread::yield();
            }
            done.store(true);
        });
        // Joined first, because the workers stop only after this thread has set done.
        relinker.join();
        for (auto& t : threads) t.join();

        EXPECT_EQ(bad.load(), 0);
        EXPECT_GT(delivered.load(), 0);
        // The final arrangement carries traffic.
        EXPECT_TRUE(out->isLinked());
        EXPECT_TRUE(m->hasTarget());
        AVBuffer buffer(kBufferVideo);
        EXPECT_EQ(out->push(&buffer), 0);

        // All traffic has ended by now, so unlinking here only has to break the cycles. The four
        // deaths and the unchanged pad count then show that no reference was lost or kept during
        // the relinking.
        src->unlinkAllPads();
        box->unlinkAllPads();
        sink1->unlinkAllPads();
        sink2->unlinkAllPads();
    }
    EXPECT_EQ(deaths.load(), 4);
    EXPECT_EQ(livePads(), padsBefore);
}

} // namespace
