/*
 * Answers keyed reads and writes for a filter graph, runs its thread through the lifecycle and
 * sorts the non-media buffers pulled from upstream. A read can be answered by the option store,
 * then by the graph itself, and is otherwise passed up the input pad; a write that the store does
 * not take ends in -1. The pad callbacks lead into the same getters and setters. start() and
 * write() keep the serial that checkBuffer() compares before it lets blank buffers into the output
 * queue. The queue has to be open before the thread starts and closed before stop() joins it, and
 * the main filter is exchanged under its lock but closed outside it.
 */
#include "player/audio/AVGraph.h"

#include "core/utils/AVLogger.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessage.h"
#include "core/zvm/AVStreamPad.h"
#include "core/zvm/AVThread2Factory.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kTag = "didi";
constexpr const char* kFile = "AVGraph.cpp";
constexpr int kScopeLevel = 0x28f0000;

// Expands to code that uses `this`, so it compiles only in non-static member functions; the static
// deleteBuffer() could not log through it.
#define GRAPH_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// The same numbers serve as keys on buffers, pads and the option store. Incoming keys are compared
// through valueKey(), because by then they may carry kKeyAskedStore and would match no case label
// as they are.
enum : int {
    kKeyStreamIndex = 3,
    kKeySerial = 96,
    kKeyCode = 98,
    kKeyQueueNotEmpty = 129,
    kKeyQueueShort = 128,
    kKeyConfig = 179,
    kKeyMetrics = 180,
    kKeyReason = 191,
    kKeyExpired = 202,
    kKeyRadioMode = 360,
    kKeyFast = 410,
    kKeyLifeId = 450,
    kKeyPriority = 931,
    kKeyState = 1180,
    kKeySourceId = 1181,
};

enum : int {
    kCodeEnd = 0,
    kCodeSerial = 1,
    kCodeBlank = 11,
    kCodeSignal = 33,
    kCodePriority = 53,
};

// A value of kKeyReason. An end buffer with this reason still goes downstream, but checkBuffer()
// neither changes the state nor reports the final end.
constexpr int kEndLoopRestart = 0x0F000000;
constexpr int kParameterFailed = 6;

} // namespace

AVGraph::AVGraph(int id, int features, int third, AVSource* parent, const yqbkit::RefPtr<AVOptionStore>& panel)
    : AVSource(id, features, third, parent), mPanel(panel) {
    // Both objects are optional. Without a panel, or when a lookup fails, the member stays empty
    // and configInt() falls back on its default, so a graph without a configuration has all three
    // switches below off.
    if (mPanel) {
        yqbkit::RefDyn<AVConfig> config;
        if (mPanel->getRefDyn(kKeyConfig, config) == 0) mConfig = config.toRefPtr();
        yqbkit::RefDyn<AVMetrics> metrics;
        if (mPanel->getRefDyn(kKeyMetrics, metrics) == 0) mMetrics = metrics.toRefPtr();
    }
    // Has to follow the loading of mConfig, or it would see the default. This one tests a single
    // bit, so 0x1001 turns it on and 0x0fff does not, while the next two need exactly 2: a value
    // of 1 leaves them off.
    mFastStop = (configInt(49003, 0) & 0x1000) != 0;
    mEnableOptimizeInteraction = configInt(49059, 0) == 2 ? 1 : 0;
    mSubmoduleInterctOptimization = configInt(49060, 0) == 2 ? 1 : 0;
    utils::ScopeTrackLog track(1, kScopeLevel, 0, reinterpret_cast<unsigned long long>(this), kFile, __func__,
                               __LINE__, "fastStop:%d, AVGraph mEnableOptimizeInteraction: %d, "
                                         "mSubmoduleInterctOptimization: %d",
                               mFastStop ? 1 : 0, mEnableOptimizeInteraction, mSubmoduleInterctOptimization);
}

// The filter is released here but not closed; closing it is the work of close(). The local
// variable keeps it alive until after swapMainFilter() has left the lock.
AVGraph::~AVGraph() {
    mThread.reset();
    Strong<AVFilter> filter = swapMainFilter(Strong<AVFilter>());
}

int AVGraph::configInt(int key, int defaultValue) const {
    return mConfig ? mConfig->getIntValue(key, defaultValue) : defaultValue;
}

// The copy is made under the lock so that a concurrent swapMainFilter() cannot release the filter
// between reading the slot and taking the reference.
Strong<AVFilter> AVGraph::mainFilter() const {
    yqbkit::ScopedLock lock(mFilterLock);
    return mFilter;
}

// Hands the old filter out instead of dropping it here, so that its last release does not run
// under mFilterLock. An empty argument just detaches the current filter, as close() and the
// destructor do.
Strong<AVFilter> AVGraph::swapMainFilter(const Strong<AVFilter>& filter) {
    yqbkit::ScopedLock lock(mFilterLock);
    Strong<AVFilter> old = mFilter;
    mFilter = filter;
    return old;
}

void AVGraph::deleteBuffer(AVBuffer* buffer) {
    if (!buffer) return;
    // A counted record that a holder took belongs to its count.
    const BaseRef* counted = dynamic_cast<const BaseRef*>(buffer);
    // A count of 1 means that somebody still uses the buffer, so it goes through giveBack(). With
    // a count of 0, or when the buffer is no BaseRef at all, the test fails and it is deleted.
    if (counted && counted->refCount() > 0) {
        buffer->giveBack();
        return;
    }
    delete buffer;
}

// ---- values ----
// Each operation first asks the option store when submodule optimisation
// is on (the key then carries kKeyAskedStore); an unanswered key goes on.

int AVGraph::setValue(int key, const void* data, unsigned long size) {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        key |= kKeyAskedStore;
        const int ret = mPanel->setValue(key, data, size);
        if (ret != -1) return ret;
    }
    return -1;
}

int AVGraph::setIntValue(int key, int value) {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        key |= kKeyAskedStore;
        const int ret = mPanel->setIntValue(key, value);
        if (ret != -1) return ret;
    }
    return -1;
}

int AVGraph::setInt64Value(int key, unsigned long long value) {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        key |= kKeyAskedStore;
        const int ret = mPanel->setInt64Value(key, value);
        if (ret != -1) return ret;
    }
    return -1;
}

int AVGraph::setPtrValue(int key, long value) {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        key |= kKeyAskedStore;
        const int ret = mPanel->setPtrValue(key, value);
        if (ret != -1) return ret;
    }
    return -1;
}

int AVGraph::setStrong(int key, const Strong<BaseRef>& object) {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        key |= kKeyAskedStore;
        const int ret = mPanel->setStrong(key, object);
        if (ret != -1) return ret;
    }
    return -1;
}

// The object is moved into the store's call, so nothing after that call may read it, even when the
// store answers -1.
int AVGraph::setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        key |= kKeyAskedStore;
        const int ret = mPanel->setRefDyn(key, std::move(object));
        if (ret != -1) return ret;
    }
    return -1;
}

// When the store has no answer, the key goes up the pad with kKeyAskedStore still set. Another
// graph that receives it as a query then skips its own question to the store.
int AVGraph::getValue(int key, void* out, unsigned long size) const {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        key |= kKeyAskedStore;
        const int ret = mPanel->getValue(key, out, size);
        if (ret != -1) return ret;
    }
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    return pad ? pad->queryValue(key, out, size) : -1;
}

// There is no separate error code here, so a store answer equal to defaultValue counts as no
// answer. With a default of 0 and a stored 0, the search goes on to the queue keys and the pad.
int AVGraph::getIntValue(int key, int defaultValue) const {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        key |= kKeyAskedStore;
        const int value = mPanel->getIntValue(key, defaultValue);
        if (value != defaultValue) return value;
    }
    // The two queue keys are answered from the current count, whatever the default: counts 0, 1
    // and 2 give -1 for kKeyQueueShort, and 3 gives 0. Other keys fall through to the pad.
    switch (valueKey(key)) {
    case kKeyQueueNotEmpty: return mOutputQueue.count() >= 1 ? -1 : 0;
    case kKeyQueueShort: return mOutputQueue.count() < 3 ? -1 : 0;
    default: break;
    }
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    return pad ? pad->queryIntValue(key, defaultValue) : defaultValue;
}

// As in getIntValue(), a stored value that equals the default cannot be told from a missing one,
// and the pad is asked next.
unsigned long long AVGraph::getInt64Value(int key, unsigned long long defaultValue) const {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        key |= kKeyAskedStore;
        const unsigned long long value = mPanel->getInt64Value(key, defaultValue);
        if (value != defaultValue) return value;
    }
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    return pad ? pad->queryInt64Value(key, defaultValue) : defaultValue;
}

// Zero stands for "no answer", both from the store and as the result without a pad.
long AVGraph::getPtrValue(int key) const {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        key |= kKeyAskedStore;
        const long value = mPanel->getPtrValue(key);
        if (value != 0) return value;
    }
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    return pad ? pad->queryPtrValue(key) : 0;
}

int AVGraph::getStrong(int key, Strong<BaseRef>& out) const {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        key |= kKeyAskedStore;
        const int ret = mPanel->getStrong(key, out);
        if (ret != -1) return ret;
    }
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    return pad ? pad->queryStrong(key, out) : -1;
}

int AVGraph::getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    if (mSubmoduleInterctOptimization && !(key & kKeyAskedStore) && mPanel) {
        key |= kKeyAskedStore;
        const int ret = mPanel->getRefDyn(key, out);
        if (ret != -1) return ret;
    }
    // These two come from the objects fetched in the constructor. When one is missing the answer
    // is -1 at once, without a question to the pad.
    switch (valueKey(key)) {
    case kKeyConfig:
        if (!mConfig) return -1;
        out.reset(yqbkit::RefDyn<AVConfig>(mConfig.get()));
        return 0;
    case kKeyMetrics:
        if (!mMetrics) return -1;
        out.reset(yqbkit::RefDyn<AVMetrics>(mMetrics.get()));
        return 0;
    default: break;
    }
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    return pad ? pad->queryRefDyn(key, out) : -1;
}

// Unlike the other getters, this one goes straight up the pad and does not ask the option store,
// even with submodule optimisation on.
yqbkit::String AVGraph::getString(int key) const {
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    return pad ? pad->queryString(key) : yqbkit::String();
}

// ---- pads: receives are the setters, queries the getters ----

int AVGraph::receiveValue(yqbkit::RefPtr<AVStreamPad>&, int key, const void* data, unsigned long size) {
    return setValue(key, data, size);
}

int AVGraph::receiveIntValue(yqbkit::RefPtr<AVStreamPad>&, int key, int value) { return setIntValue(key, value); }

int AVGraph::receiveInt64Value(yqbkit::RefPtr<AVStreamPad>&, int key, unsigned long long value) {
    return setInt64Value(key, value);
}

int AVGraph::receivePtrValue(yqbkit::RefPtr<AVStreamPad>&, int key, long value) { return setPtrValue(key, value); }

int AVGraph::receiveStrong(yqbkit::RefPtr<AVStreamPad>&, int key, const Strong<BaseRef>& object) {
    return setStrong(key, object);
}

int AVGraph::receiveRefDyn(yqbkit::RefPtr<AVStreamPad>&, int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    return setRefDyn(key, std::move(object));
}

int AVGraph::queryValueReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, void* out, unsigned long size) const {
    return getValue(key, out, size);
}

// State and source id are answered only on this path. A direct getIntValue() with one of these
// keys has no case for it and passes it on to the store or the upstream pad.
int AVGraph::queryIntReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, int defaultValue) const {
    switch (valueKey(key)) {
    case kKeySourceId: return sourceId();
    case kKeyState: return getState();
    default: return getIntValue(key, defaultValue);
    }
}

unsigned long long AVGraph::queryInt64Received(const yqbkit::RefPtr<AVStreamPad>&, int key,
                                               unsigned long long defaultValue) const {
    return getInt64Value(key, defaultValue);
}

long AVGraph::queryPtrReceived(const yqbkit::RefPtr<AVStreamPad>&, int key) const { return getPtrValue(key); }

int AVGraph::queryStrongReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, Strong<BaseRef>& out) const {
    return getStrong(key, out);
}

int AVGraph::queryRefDynReceived(const yqbkit::RefPtr<AVStreamPad>&, int key,
                                 yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    return getRefDyn(key, out);
}

yqbkit::String AVGraph::queryStringReceived(const yqbkit::RefPtr<AVStreamPad>&, int key) const {
    return getString(key);
}

// ---- player options ----

int AVGraph::sourceGetValueOptimized(int key, void* out, unsigned long size) const {
    if (mEnableOptimizeInteraction) return mPanel ? mPanel->getValue(key, out, size) : -1;
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    return pad ? pad->queryValue(key, out, size) : -1;
}

int AVGraph::sourceGetIntValueOptimized(int key, int defaultValue) const {
    if (mEnableOptimizeInteraction) return mPanel ? mPanel->getIntValue(key, defaultValue) : defaultValue;
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    return pad ? pad->queryIntValue(key, defaultValue) : defaultValue;
}

int AVGraph::sourceGetStrongOptimized(int key, Strong<BaseRef>& out) const {
    if (mEnableOptimizeInteraction) return mPanel ? mPanel->getStrong(key, out) : -1;
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    return pad ? pad->queryStrong(key, out) : -1;
}

// The only write in this file that travels upstream: without optimisation it is sent through the
// input pad, whereas setValue() stops at the store.
int AVGraph::sourceSetValueOptimized(int key, const void* data, unsigned long size) {
    if (mEnableOptimizeInteraction) return mPanel ? mPanel->setValue(key, data, size) : -1;
    yqbkit::RefPtr<AVStreamPad> pad = inputPad();
    return pad ? pad->sendValue(key, data, size) : -1;
}

void AVGraph::notifyOutFail(int what, int code, int isAudio) {
    GRAPH_LOG(AV_LOG_LEVEL_ERROR, "open %s out error!", isAudio ? "audio" : "video");
    const yqbkit::RefPtr<AVHandler>& target = handler();
    // Without a handler the failure ends with the log line above and no message is built.
    if (!target) return;
    AVMessage msg(what, sourceId(), kAVMsgTargetAll, code, kParameterFailed);
    msg.sendType = 0;
    // The value that start() read from the input pad, or -1 if no start has read one yet.
    msg.lifeId = mLifeId.load(std::memory_order_relaxed);
    target->postMessage(msg, 0);
    msg.release();
}

// ---- lifecycle ----

int AVGraph::open() {
    GRAPH_LOG(AV_LOG_LEVEL_INFO, "to start");
    AVSource::open();
    GRAPH_LOG(AV_LOG_LEVEL_INFO, "to end.");
    return 0;
}

void AVGraph::close() {
    AVSource::close();
    // Queued buffers are deleted, not given back to their pools.
    while (AVBuffer* buffer = mOutputQueue.dequeue_l(utils::kAVListNoWait)) deleteBuffer(buffer);
    // The slot is emptied under the lock and the filter closed after it, so callers of
    // mainFilter() are not held up by the closing; they get an empty result or a counted copy
    // taken earlier.
    Strong<AVFilter> filter = swapMainFilter(Strong<AVFilter>());
    if (filter) filter->close();
}

// Everything the thread depends on is set before it starts: life id, serial and the open queue.
// Without an input pad, the life id and serial of the previous run stay in place.
int AVGraph::start() {
    if (yqbkit::RefPtr<AVStreamPad> pad = inputPad()) {
        mLifeId.store(pad->queryIntValue(kKeyLifeId, -1), std::memory_order_relaxed);
        mSerial.store(pad->queryIntValue(kKeySerial, -1), std::memory_order_relaxed);
    }
    AVSource::start();
    // stop() and a signal close the queue, so each start has to open it again; otherwise a
    // restarted graph would work on a closed queue.
    mOutputQueue.open();
    if (mFastStop) parentBox().reset(parent());
    // With thread omitting on, no thread is started here. The name depends on the source id: 199
    // gives "VGrap2", 200 gives "AGrap2".
    if (!mEnableThreadOmitting) {
        AVThread2Factory::startThread(mThread, this, processorPart(), sourceId() < 200 ? "VGrap2" : "AGrap2");
    }
    return 0;
}

// The state changes and the queue closes before the join, so a thread waiting on the queue can
// return and see that it has to leave. What remains queued is given back only after that, when a
// joined thread can add nothing more.
void AVGraph::stop() {
    AVSource::stop();
    mOutputQueue.close();
    // A thread that joined itself would wait for ever, so a stop() called from the graph thread
    // skips the join, as does a set mThread2NoJoin.
    if (mThread && mThread2NoJoin == 0 && !mThread->isCurrent()) {
        GRAPH_LOG(AV_LOG_LEVEL_INFO, "thread2 join");
        mThread->join();
    }
    while (AVBuffer* buffer = mOutputQueue.dequeue_l(utils::kAVListNoWait)) buffer->giveBack();
}

void AVGraph::handleSignalCtl(AVBuffer* buffer) {
    // The flag is only raised here: a later signal without kKeyFast leaves it set. A null buffer
    // counts as a plain signal.
    if (buffer && buffer->getIntValue(kKeyFast, 0) != 0) mFast.store(true, std::memory_order_relaxed);
    GRAPH_LOG(AV_LOG_LEVEL_INFO, "signal ctl, fast:%d", mFast.load(std::memory_order_relaxed) ? 1 : 0);
    // The state is set before the queue is closed, so a thread woken by the closing already finds
    // the new state.
    setState(kLeaving);
    mOutputQueue.close();
}

// The caller keeps the buffer, so no branch gives it back, in contrast to checkBuffer(). Null,
// non-control buffers and unknown codes are ignored with 0.
int AVGraph::write(AVBuffer* buffer) {
    if (!buffer || buffer->bufType() != kBufferControl) return 0;
    switch (buffer->getIntValue(kKeyCode, -1)) {
    case kCodePriority:
        AVThread2Factory::setThreadPriority(mThread, this, buffer->getIntValue(kKeyPriority, -1));
        break;
    case kCodeSignal:
        handleSignalCtl(buffer);
        break;
    // From now on checkBuffer() gives back blank buffers that carry another serial. A control
    // without a serial sets -1.
    case kCodeSerial:
        mSerial.store(buffer->getIntValue(kKeySerial, -1), std::memory_order_relaxed);
        break;
    default:
        break;
    }
    return 0;
}

// The graph owns the buffer, so each path ends either in the output queue or in giveBack(),
// exactly once. After a buffer is queued it must not be touched, since the downstream reader may
// already have it.
int AVGraph::checkBuffer(AVBuffer* buffer) {
    if (!buffer) return 0;
    AVBuffer* queued = buffer;
    switch (buffer->getIntValue(kKeyCode, -1)) {
    // The same signal that write() takes from the player can also arrive in the stream; here the
    // graph owns the buffer and gives it back after handling.
    case kCodeSignal:
        handleSignalCtl(buffer);
        buffer->giveBack();
        return 0;
    case kCodeBlank:
        // With mSerial at 4, a blank buffer of serial 3 is given back and one of serial 4 is
        // queued.
        if (buffer->getIntValue(kKeySerial, -1) == mSerial.load(std::memory_order_relaxed)) {
            mOutputQueue.enqueue_l(queued);
        } else {
            buffer->giveBack();
        }
        return 0;
    case kCodeEnd: {
        GRAPH_LOG(AV_LOG_LEVEL_INFO, "eof out");
        // An expired end mark and, for video, one in radio mode are swallowed: downstream never
        // sees them and the graph keeps its state, so the result is 0 and not -1.
        if (buffer->getIntValue(kKeyExpired, 0) != 0) {
            GRAPH_LOG(AV_LOG_LEVEL_INFO, "eof buffer expored");
            buffer->giveBack();
            return 0;
        }
        if (isVideo() && getIntValue(kKeyRadioMode, 0) != 0) {
            GRAPH_LOG(AV_LOG_LEVEL_INFO, "radio mode, out video eof buffer deleted");
            buffer->giveBack();
            return 0;
        }
        // Read before the buffer is queued, because afterwards the reader may have released it.
        const int reason = buffer->getIntValue(kKeyReason, -1);
        mOutputQueue.enqueue_l(queued);
        if (reason == kEndLoopRestart) return 0;
        setState(kEnded);
        return -1;
    }
    // Other codes, and buffers without a code, are queued without a serial check, so they keep
    // their place among the results.
    default:
        mOutputQueue.enqueue_l(queued);
        return 0;
    }
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
