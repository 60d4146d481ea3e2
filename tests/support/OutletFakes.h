/*
 * Lets an outlet module run in a test without a player around it. Buffers go down from
 * FakeUpstream's queue to the outlet, while events and property calls come up to it and are
 * recorded or passed on to FakeOptionStore. Messages take a separate path: a MessageChannel's
 * handler posts them to its looper, whose MessageLog keeps a copy of each. The stores, the queue
 * and the log each have a mutex, so a test can feed and inspect them while module threads run. The
 * calls that wait are a pull on an empty queue, waitFor() and flush().
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVClock.h"
#include "core/zvm/AVConfig.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVFactory.h"
#include "core/zvm/AVHandler.h"
#include "core/zvm/AVLooper.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVOptionStore.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/AVStreamResponder.h"
#include "core/zvm/GcdLooper.h"
#include "core/zvm/Light.h"
#include "core/zvm/TraitObject.h"
#include "tests/support/LooperPlayer.h"

// Stand-ins for what surrounds an outlet in a player: the option store, the
// module upstream (which also answers like the player at the end of the
// chain) and the player's looper, which records the messages it is posted.
namespace zvtest {

namespace outletfakes {
using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
} // namespace outletfakes

// The trait store (object 181).
class FakeTraits : public ondrix::zvplayer::TraitContainer {
public:
    // A second object of the same type replaces the first.
    int setTrait(ondrix::zvplayer::TraitType type,
                 const com::xq::yqbkit::RefPtr<ondrix::zvplayer::TraitObject>& object) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mTraits[type] = object;
        return 0;
    }
    // The reference is copied under the lock, so the caller's object survives a setTrait() that
    // replaces it right afterwards.
    com::xq::yqbkit::RefPtr<ondrix::zvplayer::TraitObject> getTrait(ondrix::zvplayer::TraitType type) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mTraits.find(type);
        return it == mTraits.end() ? com::xq::yqbkit::RefPtr<ondrix::zvplayer::TraitObject>() : it->second;
    }

private:
    mutable std::mutex mMutex;
    std::map<int, com::xq::yqbkit::RefPtr<ondrix::zvplayer::TraitObject>> mTraits;
};

// The notification bridge (object 178); its object 2 is the capture receiver.
class FakeWrapper : public com::xq::zvm::AVOsWrapper {
public:
    int getIntValue(int, int defaultValue) const override { return defaultValue; }
    // Failure also drops what out held, so a caller that ignores the result is not left with an
    // object from an earlier call.
    int getStrong(int key, com::xq::zvm::Strong<com::xq::zvm::BaseRef>& out) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (key != 2 || captureReceiver == nullptr) {
            out.drop();
            return -1;
        }
        out.reset(com::xq::zvm::Strong<com::xq::zvm::AVSource>(captureReceiver));
        return 0;
    }
    void tls_register() const override {}

    // Guards captureReceiver. A test that changes the receiver while a module may be asking for it
    // has to hold this mutex.
    mutable std::mutex mMutex;
    com::xq::zvm::AVSource* captureReceiver = nullptr; // kept alive by the test
};

// A player's option store: values by their low 16 bits, the shared objects,
// and a record of what modules set.
class FakeOptionStore : public com::xq::zvm::AVOptionStore {
public:
    // The factory is not made here: key 224 answers -1 until a test fills it in.
    FakeOptionStore()
        : config(outletfakes::RefPtr<com::xq::zvm::AVConfig>::makeNew()),
          metrics(outletfakes::RefPtr<com::xq::zvm::AVMetrics>::makeNew()),
          traits(outletfakes::RefPtr<FakeTraits>::makeNew()),
          wrapper(outletfakes::RefPtr<FakeWrapper>::makeNew()) {}

    // The short setters and hasInt() use the key as given, while the overrides reduce it with
    // valueKey() first. Pass the reduced key here, or getIntValue() will not find the entry.
    void setInt(int key, int value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInts[key] = value;
    }
    void setInt64(int key, long long value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInt64s[key] = value;
    }
    void setPtr(int key, long value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPtrs[key] = value;
    }
    void setFloat(int key, float value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFloats[key] = value;
    }
    // Tells a value that was set from one that getIntValue() would only fill in with the caller's
    // default.
    bool hasInt(int key) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mInts.count(key) != 0;
    }
    // The clock held under 93, 94 or 95 (null when none).
    com::xq::zvm::player::AVClock* clockAt(int key) const {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mClocks.find(key);
        // The pointer is borrowed and the lock ends with the return, so it stays good only while
        // the store or someone else still holds that clock.
        return it == mClocks.end() ? nullptr : it->second.get();
    }

    int setIntValue(int key, int value) override {
        setInt(com::xq::zvm::valueKey(key), value);
        return 0;
    }
    // Kept as signed and cast back when read, so a negative value passed as unsigned returns with
    // the same bits.
    int setInt64Value(int key, unsigned long long value) override {
        setInt64(com::xq::zvm::valueKey(key), static_cast<long long>(value));
        return 0;
    }
    int getIntValue(int key, int defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mInts.find(com::xq::zvm::valueKey(key));
        return it == mInts.end() ? defaultValue : it->second;
    }
    unsigned long long getInt64Value(int key, unsigned long long defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mInt64s.find(com::xq::zvm::valueKey(key));
        return it == mInt64s.end() ? defaultValue : static_cast<unsigned long long>(it->second);
    }
    // A missing entry and a stored 0 look the same to the caller.
    long getPtrValue(int key) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPtrs.find(com::xq::zvm::valueKey(key));
        return it == mPtrs.end() ? 0 : it->second;
    }
    // Serves floats alone: any other size is refused with -1, as is a null out or an unset key,
    // and out is then left untouched.
    int getValue(int key, void* out, unsigned long size) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mFloats.find(com::xq::zvm::valueKey(key));
        if (it == mFloats.end() || out == nullptr || size != sizeof(float)) return -1;
        std::memcpy(out, &it->second, sizeof(float));
        return 0;
    }
    // Accepts the three clock slots and refuses the other keys with -1.
    int setRefDyn(int key, outletfakes::RefDyn<com::xq::yqbkit::BaseRef>&& object) override {
        const int k = com::xq::zvm::valueKey(key);
        if (k < 93 || k > 95) return -1;
        // The cast gives null for an object that is not a clock. The slot then holds null, which
        // clockAt() reports as no clock, and the call still returns 0.
        auto* clock = dynamic_cast<com::xq::zvm::player::AVClock*>(object.getBase());
        std::lock_guard<std::mutex> lock(mMutex);
        mClocks[k] = outletfakes::RefPtr<com::xq::zvm::player::AVClock>(clock);
        return 0;
    }
    int getRefDyn(int key, outletfakes::RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        using outletfakes::RefDyn;
        switch (com::xq::zvm::valueKey(key)) {
        case 93:
        case 94:
        case 95: {
            // clockAt() takes mMutex itself and the mutex is not recursive, so this method must
            // not hold it here.
            auto* clock = clockAt(com::xq::zvm::valueKey(key));
            if (clock == nullptr) return -1;
            out.reset(RefDyn<com::xq::zvm::player::AVClock>(clock));
            return 0;
        }
        case 178:
            out.reset(RefDyn<com::xq::zvm::AVOsWrapper>(wrapper.get()));
            return 0;
        case 179:
            out.reset(RefDyn<com::xq::zvm::AVConfig>(config.get()));
            return 0;
        case 180:
            out.reset(RefDyn<com::xq::zvm::AVMetrics>(metrics.get()));
            return 0;
        case 181:
            out.reset(RefDyn<ondrix::zvplayer::TraitContainer>(traits.get()));
            return 0;
        case 224:
            if (!factory) return -1;
            out.reset(RefDyn<com::xq::zvm::player::AVFactory>(factory.get()));
            return 0;
        default:
            return -1;
        }
    }

    // These pointers are read by getRefDyn() without the mutex. Replace them before another thread
    // can ask for them, not while a module is running.
    outletfakes::RefPtr<com::xq::zvm::AVConfig> config;
    outletfakes::RefPtr<com::xq::zvm::AVMetrics> metrics;
    outletfakes::RefPtr<FakeTraits> traits;
    outletfakes::RefPtr<FakeWrapper> wrapper;
    outletfakes::RefPtr<com::xq::zvm::player::AVFactory> factory; // set before the module opens its device

private:
    mutable std::mutex mMutex;
    std::map<int, int> mInts;
    std::map<int, long long> mInt64s;
    std::map<int, long> mPtrs;
    std::map<int, float> mFloats;
    std::map<int, outletfakes::RefPtr<com::xq::zvm::player::AVClock>> mClocks;
};

// The module above an outlet: its output pad hands out the buffers queued
// with push() (a pull waits for one), it records the events sent upstream
// (the pause marker 47 comes back in stream order, as from a decoder), and it
// answers every question as the player would: from the store, and the thread
// factory (key 226).
class FakeUpstream : public com::xq::zvm::AVSource, public com::xq::zvm::AVStreamResponder {
public:
    // The single output pad is built on this object, whose overrides below answer the outlet's
    // pulls, events and queries.
    FakeUpstream(const outletfakes::RefPtr<FakeOptionStore>& store, int padType)
        : AVSource(203, 3, 0, nullptr), mStore(store) {
        outletfakes::RefPtr<com::xq::zvm::AVStreamPad> out =
            outletfakes::RefPtr<com::xq::zvm::AVStreamPad>::makeNew<com::xq::zvm::AVStreamOutputPad>(this, padType, -1);
        addOutputPad(out);
    }
    // Gives back what was never pulled. It does not wake a blocked pull, so call finish() and let
    // the outlet's thread end before destroying this object.
    ~FakeUpstream() override { drain(); }

    // Queues a heap buffer for the outlet; the queue owns it until pulled.
    void push(com::xq::zvm::AVBuffer* buffer) {
        {
            // The inner scope releases the lock before the notify, so the woken pull need not wait
            // for it again.
            std::lock_guard<std::mutex> lock(mMutex);
            mQueue.push_back(buffer);
        }
        mCond.notify_all();
    }
    // From now on an empty queue ends pulls with -1.
    void finish() {
        {
            // Buffers already queued are still delivered: with two left, the next two pulls
            // succeed and the third returns -1.
            std::lock_guard<std::mutex> lock(mMutex);
            mFinished = true;
        }
        mCond.notify_all();
    }
    // True while a pull is blocked, which means that the outlet has taken all that was queued. It
    // can stay true for a moment after push(), until the woken thread has the lock again.
    bool pullWaiting() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWaiting;
    }
    size_t queued() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mQueue.size();
    }
    // Counted on entry, so a pull that is still blocked and one that ended with -1 are both
    // included.
    int pulls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPulls;
    }
    std::vector<int> events() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    // Events of code 32: the rate and channels sent upstream.
    std::vector<std::pair<int, int>> formatEvents() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFormats;
    }
    // The queue is swapped out under the lock and the buffers are given back outside it, so no
    // buffer code runs while mMutex is held.
    void drain() {
        std::deque<com::xq::zvm::AVBuffer*> left;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            left.swap(mQueue);
        }
        for (com::xq::zvm::AVBuffer* b : left) b->giveBack();
    }

    // Hands the oldest buffer to the caller, who owns it from then on. With an empty queue it
    // blocks the calling thread until push() or finish().
    int dataRequested(com::xq::yqbkit::Scoped<com::xq::zvm::AVStreamPad>&, com::xq::zvm::AVBuffer*& out, int) override {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mPulls;
        mWaiting = true;
        // The condition is tested before the first wait and after each wake-up, so an earlier
        // push() is not missed and a spurious wake-up does no harm.
        mCond.wait(lock, [this] { return !mQueue.empty() || mFinished; });
        mWaiting = false;
        // Reached with an empty queue only after finish(), since otherwise the wait would not have
        // ended.
        if (mQueue.empty()) {
            out = nullptr;
            return -1;
        }
        out = mQueue.front();
        mQueue.pop_front();
        return 0;
    }
    // Records the event's code, its value 98, in order of arrival; a buffer without one is logged
    // as -1. A null buffer is refused and not logged.
    int eventReceived(outletfakes::RefPtr<com::xq::zvm::AVStreamPad>&, com::xq::zvm::AVBuffer* buffer) override {
        if (buffer == nullptr) return -1;
        const int code = buffer->getIntValue(98, -1);
        {
            // The lock must end before the push() below, which takes the same mutex and would
            // otherwise deadlock.
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(code);
            if (code == 32) mFormats.emplace_back(buffer->getIntValue(65, -1), buffer->getIntValue(54, -1));
        }
        // A new marker joins the end of the queue, so the outlet meets it after the data queued
        // earlier: behind three buffers it is the fourth pull.
        if (code == 47) push(new com::xq::zvm::AVCtlPack0(47));
        // A window change is the player's to keep (it queues it for the
        // outlet's read); the other events are lent.
        if (code == 21) buffer->giveBack();
        return 0;
    }
    // What the outlet sets through its pad lands in the store, where later queries and the test
    // can see it. The key is reduced here because setInt() does not do it.
    int receiveIntValue(outletfakes::RefPtr<com::xq::zvm::AVStreamPad>&, int key, int value) override {
        mStore->setInt(com::xq::zvm::valueKey(key), value);
        return 0;
    }
    int receiveInt64Value(outletfakes::RefPtr<com::xq::zvm::AVStreamPad>&, int key,
                          unsigned long long value) override {
        mStore->setInt64(com::xq::zvm::valueKey(key), static_cast<long long>(value));
        return 0;
    }
    int queryValueReceived(const outletfakes::RefPtr<com::xq::zvm::AVStreamPad>&, int key, void* out,
                           unsigned long size) const override {
        return mStore->getValue(key, out, size);
    }
    int queryIntReceived(const outletfakes::RefPtr<com::xq::zvm::AVStreamPad>&, int key,
                         int defaultValue) const override {
        return mStore->getIntValue(key, defaultValue);
    }
    unsigned long long queryInt64Received(const outletfakes::RefPtr<com::xq::zvm::AVStreamPad>&, int key,
                                          unsigned long long defaultValue) const override {
        return mStore->getInt64Value(key, defaultValue);
    }
    long queryPtrReceived(const outletfakes::RefPtr<com::xq::zvm::AVStreamPad>&, int key) const override {
        return mStore->getPtrValue(key);
    }
    int queryRefDynReceived(const outletfakes::RefPtr<com::xq::zvm::AVStreamPad>&, int key,
                            outletfakes::RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        // The store has no entry for 226 and would answer -1, so the thread factory comes from the
        // embedded player.
        if (com::xq::zvm::valueKey(key) == 226) return mPlayer.getRefDyn(226, out);
        return mStore->getRefDyn(key, out);
    }

private:
    outletfakes::RefPtr<FakeOptionStore> mStore;
    LooperPlayer mPlayer;
    mutable std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<com::xq::zvm::AVBuffer*> mQueue;
    // Nothing sets this back to false, so a finished upstream still delivers pushed buffers but no
    // longer waits for them.
    bool mFinished = false;
    // One flag for the whole object: it describes the pull correctly as long as a single thread
    // pulls at a time.
    bool mWaiting = false;
    int mPulls = 0;
    std::vector<int> mEvents;
    std::vector<std::pair<int, int>> mFormats;
};

// One message as the player's looper received it.
struct PostedMessage {
    int what = -1;
    int source = -1;
    int target = -1;
    int code = 0;
    int parameter = 0;
    int lifeId = -1;
    // Separates a message without an object from one whose object has no data; payload is empty
    // for both.
    bool hasObject = false;
    std::string payload;
};

// The player's side of a module's handler: a dispatch-queue looper whose
// dispatcher records every message.
class MessageLog : public com::xq::zvm::AVDispatcher {
public:
    // Copies the fields and the object's bytes, so the record does not depend on how long the
    // message or its object lives.
    int dispatchMessage(const com::xq::zvm::AVMessage& msg) override {
        PostedMessage m;
        m.what = msg.what;
        m.source = msg.sourceId;
        m.target = msg.targetId;
        m.code = msg.code;
        m.parameter = msg.parameter;
        m.lifeId = msg.lifeId;
        m.hasObject = msg.object != nullptr;
        if (msg.object != nullptr && msg.object->getData() != nullptr) {
            // The explicit size keeps zero bytes inside the data, so payload can hold binary
            // content.
            m.payload.assign(reinterpret_cast<const char*>(msg.object->getData()), msg.object->getSize());
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages.push_back(m);
        return 0;
    }
    std::vector<PostedMessage> messages() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMessages;
    }
    std::vector<PostedMessage> messages(int what) const {
        std::vector<PostedMessage> out;
        // Filters a snapshot: messages() takes the lock itself, so it must not be held here.
        for (const PostedMessage& m : messages()) {
            if (m.what == what) out.push_back(m);
        }
        return out;
    }
    size_t count(int what) const { return messages(what).size(); }
    // Also restarts the counts that waitFor() and flush() compare. Clearing during a flush() can
    // make it wait until its deadline, because it measures against the count from before.
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<PostedMessage> mMessages;
};

// A handler bound to a running dispatch-queue looper that records into log.
class MessageChannel {
public:
    // Members are built in declaration order, so the looper exists when the handler takes it. The
    // dispatcher is set before open(), so the loop does not start without a place to deliver.
    MessageChannel()
        : log(com::xq::zvm::Light<MessageLog>::makeNew()),
          looper(outletfakes::RefPtr<com::xq::zvm::GcdLooper>::makeNew()),
          handler(outletfakes::RefPtr<com::xq::zvm::AVHandler>::makeNew(
              outletfakes::RefPtr<com::xq::zvm::AVLooper2>(looper.get()))) {
        looper->setDispatcher(log.get());
        looper->open(0);
    }
    // Closes the looper while the log and the handler still exist, since members are destroyed
    // only after this body.
    ~MessageChannel() { looper->close(); }
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    // Waits (up to 30 s) until at least n messages of that id arrived.
    bool waitFor(int what, size_t n = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Counts everything logged since the start or the last clear(), not just new arrivals: to
        // wait for a second message of an id, pass n = 2.
        while (log->count(what) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Posts a marker and waits until it arrives, so every earlier post has.
    void flush() {
        com::xq::zvm::AVMessage marker(9999, 0, 0);
        // Taken before the post, so repeated flushes work: the second one starts at 1 and waits
        // for 2. The markers stay in the log and show up in messages().
        const size_t before = log->count(9999);
        handler->postMessage(marker, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Running out of time is not reported: after 30 s the method simply returns.
        while (log->count(9999) <= before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    com::xq::zvm::Light<MessageLog> log;
    outletfakes::RefPtr<com::xq::zvm::GcdLooper> looper;
    outletfakes::RefPtr<com::xq::zvm::AVHandler> handler;
};

} // namespace zvtest
