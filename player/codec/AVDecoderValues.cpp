// The decoder's values, its reads and its pads.
#include <cmath>

#include "core/utils/AVLogger.h"
#include "core/zvm/AVControlBuffer.h"
#include "player/codec/AVDecoder.h"
#include "player/codec/AVDecoderKeys.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

using namespace decoder_keys;

namespace {

// Keys read straight from the main codecer.
bool isCodecIntKey(int key) {
    // Expects a key already passed through valueKey(). A key listed here is answered by the
    // codecer or by the caller's default, and never reaches the relay.
    switch (key) {
    case 70:
    case 205:
    case 206:
    case 207:
    case kKeyHardware:
    case 323:
    case kKeyCodecKind:
    case 442:
    case kKeyDecodeFailed:
    case 962:
    case 1065:
    case 1084:
    case 1093:
    case 1096:
    case kKeyFlushUpstream:
        return true;
    default:
        return false;
    }
}

} // namespace

// ------------------------------------------------------------------ reading

int AVDecoder::read(AVBuffer*& out, int wait) {
    // Cleared first, so that every failing return leaves the caller with a null buffer.
    out = nullptr;
    const int state = getState();
    if (state == kStarted) {
        out = mQueue.dequeue_l(wait);
    } else if (state == kEnded) {
        // After the end the queue is only emptied: the caller's wait is ignored.
        out = mQueue.dequeue_l(utils::kAVListNoWait);
    } else {
        return -1;
    }
    if (!out) return -1;
    const int type = out->bufType();
    if (type == kBufferVideo || type == kBufferAudio) {
        // The exchange loop lowers the count only while it is above zero, so a surplus read leaves
        // it at 0 instead of making it negative. Control buffers are not counted. Keys 489 and 490
        // derive a duration from this count.
        int now = mPacketsInFlight.load();
        while (now > 0 && !mPacketsInFlight.compare_exchange_weak(now, now - 1)) {
        }
    }
    return 0;
}

// Same contract as the read above, but the queue also gets the callback and the fast stop flag,
// and the caller's wait applies in the ended state too.
int AVDecoder::read(AVBuffer*& out, AVBufferCallback* callback, int wait) {
    out = nullptr;
    const int state = getState();
    if (state != kStarted && state != kEnded) return -1;
    out = mQueue.dequeue_l(callback, wait, mFastStop ? 1 : 0);
    if (!out) return -1;
    const int type = out->bufType();
    if (type == kBufferVideo || type == kBufferAudio) {
        int now = mPacketsInFlight.load();
        while (now > 0 && !mPacketsInFlight.compare_exchange_weak(now, now - 1)) {
        }
    }
    return 0;
}

// With a decode thread this is a plain queue read. Without one, the caller's thread does the
// decoding: it runs steps until a buffer is queued or a step reports that it cannot go on.
int AVDecoder::dataRequested(yqbkit::Scoped<AVStreamPad>&, AVBuffer*& out, int arg) {
    out = nullptr;
    // Only the low 16 bits of arg are the wait: 0x1000A waits with 10.
    if (!mThreadOmitting) return read(out, arg & 0xFFFF);
    const int mediaType = mMediaType.load();
    // In pull mode the media type moves to the upper half and 1043 fills the lower one, so media
    // type 1 gives 0x10413.
    const int word = mPullMode1043.load() ? ((mediaType << 16) | kPullMode1043) : mediaType;
    for (;;) {
        // The queue is tried before the end flag, so buffers queued before the end are still
        // delivered.
        if (read(out, utils::kAVListNoWait) == 0) return 0;
        if (mStreamProcessEnded.load()) return -1;
        const int r = streamProcessInternal(word);
        if (r == kStepNoOutputBuffer || r == kStepNoInput) return r;
        // The step used up input without giving a frame, so another one is worth running at once.
        if (r == kStepConsumed) continue;
        // The step should have left a buffer in the queue; if there is none, the caller is asked
        // to retry rather than told of an end.
        if (r == 0 || r == kStepKept) return read(out, utils::kAVListNoWait) == 0 ? 0 : kStepRetry;
        // Any other result is final. The flag makes later calls return -1 once the queue is empty,
        // without running another step.
        mStreamProcessEnded.store(true);
        return r;
    }
}

int AVDecoder::dataRequested(yqbkit::Scoped<AVStreamPad>& pad, AVBuffer*& out, AVBufferCallback* callback, int arg) {
    out = nullptr;
    if (!mThreadOmitting) return read(out, callback, arg);
    // The pull version runs first without the callback; only if it brings nothing is the callback
    // handed to the queue. A buffer found by that second read turns the result into 0, otherwise
    // the step's own result is kept.
    const int r = dataRequested(pad, out, arg);
    if (r == 0 || !callback) return r;
    // Nothing now: the callback is told when a later step queues a buffer.
    return read(out, callback, arg) == 0 ? 0 : r;
}

// Runs one decoding step for a module without a thread and returns its result unchanged; a module
// with its own thread refuses, as that thread does the stepping.
int AVDecoder::dataflowTransformRequested(yqbkit::RefPtr<AVStreamPad>&) {
    if (!mThreadOmitting) return -1;
    const int mediaType = mMediaType.load();
    return streamProcessInternal(mPullMode1043.load() ? ((mediaType << 16) | kPullMode1043) : mediaType);
}

// Without a thread, the start and end control codes drive this module's life cycle directly. Other
// control buffers, and those two codes when there is a thread, go through write() like ordinary
// input. Buffers that are not control buffers are ignored with 0.
int AVDecoder::eventReceived(yqbkit::RefPtr<AVStreamPad>&, AVBuffer* buffer) {
    if (!buffer || buffer->bufType() != kBufferControl) return 0;
    const int code = buffer->getIntValue(kCtlKeyCode, -1);
    if (mThreadOmitting && code == kCtlModuleStarted) {
        // This module is prepared before the input pads hear of the start, so it is ready when
        // they react. The end case below keeps the same order: stop here first, then tell the
        // inputs.
        prepareModule();
        sendStreamProcessStart();
        return 0;
    }
    if (mThreadOmitting && code == kCtlModuleEnded) {
        stopModule();
        sendStreamProcessEnd();
        return 0;
    }
    return write(buffer);
}

// Keys 1041 and 1042 report whether this module runs without its own thread; for any other key the
// offered value is handed back unchanged.
int AVDecoder::queryReceived(yqbkit::RefPtr<AVStreamPad>&, int key, int value) {
    const int k = valueKey(key);
    if (k == 1041 || k == 1042) return mThreadOmitting ? 1 : 0;
    return value;
}

void AVDecoder::sendStreamProcessStart() {
    // The pack lives on this stack frame, so its address is valid only until the function returns.
    // Empty pad slots are skipped.
    AVCtlPack0 started(kCtlModuleStarted);
    for (const yqbkit::RefPtr<AVStreamPad>& pad : mInputPads) {
        if (pad) pad->sendEvent(&started);
    }
}

void AVDecoder::sendStreamProcessEnd() {
    AVCtlPack0 ended(kCtlModuleEnded);
    for (const yqbkit::RefPtr<AVStreamPad>& pad : mInputPads) {
        if (pad) pad->sendEvent(&ended);
    }
}

// ------------------------------------------------------------ queue tests

int AVDecoder::askCodecInt(int key, int defaultValue) const {
    // The lock is held during the call, so mCodec cannot be swapped or closed by openOtherCodec or
    // switchVideoDecoder meanwhile.
    CodecLock lock(mCodecLock);
    return mCodec ? mCodec->getIntValue(key, defaultValue) : defaultValue;
}

// Answers -1 only while started with more than one free buffer in the codecer, so 2 free buffers
// give -1 and 1 gives 0. Without a codecer the answer is 0 as well.
int AVDecoder::queueIsEnough() const {
    CodecLock lock(mCodecLock);
    if (mCodec && getState() == kStarted && mCodec->getIntValue(kKeyFreeBuffers, 0) > 1) return -1;
    return 0;
}

// During the first four frames after a seek the fixed answer 105 replaces the codecer's pool
// state. Without a codecer the answer is 0, whatever the frame count.
int AVDecoder::queueIsEmpty() const {
    CodecLock lock(mCodecLock);
    if (!mCodec) return 0;
    if (mFramesSinceSeek.load() < 4) return 105;
    return mCodec->getIntValue(kKeyPoolFull, 0);
}

// Uses the live estimator only when nothing is paused, suspended or seeking and it holds at least
// mMinFpsSamples samples; otherwise it falls back to the stored estimate, which pauses and seeks
// do not distort.
int AVDecoder::estimateFps() const {
    if (!mFpsPaused.load() && !mFpsSuspended.load() && !mSeekPending.load()) {
        // checkAndErase_l changes the estimator, hence the cast inside a const method.
        auto& estimator = const_cast<utils::AVEstimater<int>&>(mEstimator);
        if (estimator.size() >= static_cast<size_t>(mMinFpsSamples)) {
            estimator.checkAndErase_l(nowMs());
            return static_cast<int>(estimator.rate());
        }
    }
    return static_cast<int>(mEstimateFps.load());
}

// ------------------------------------------------------------------ values

bool AVDecoder::ownIntValue(int key, int& answer) const {
    // answer comes in holding the caller's default. True means the key is settled here, even if
    // answer was left unchanged; false sends getIntValue on to the relay. k only selects the case,
    // while calls to other objects mostly pass the original key with its mark.
    const int k = valueKey(key);
    if (isCodecIntKey(k)) {
        answer = askCodecInt(key, answer);
        return true;
    }
    switch (k) {
    case 21:
    case 22:
    case 37:
    case 38: {
        Strong<RefParameter> parameter = mParameter.strong();
        if (parameter) answer = parameter->getIntValue(k, answer);
        return true;
    }
    case 128:
        answer = queueIsEnough();
        return true;
    case 155:
        // With fewer than four frames since the seek, -2 stands in for the queue count, so it
        // cannot be mistaken for a real count.
        answer = mFramesSinceSeek.load() >= 4 ? mQueue.count() : -2;
        return true;
    case kKeyFreeBuffers:
        answer = getStackBufferSize(answer);
        return true;
    case 171:
        answer = mQueueCapacity.load();
        return true;
    case kOptLateness:
        answer = storeInt(k, answer);
        return true;
    case 276:
        answer = queueIsEmpty();
        return true;
    case 307:
        answer = mEosSeen.load() ? 1 : 0;
        return true;
    case 383:
        answer = mValue383.load();
        return true;
    case 420:
        answer = mFastStopSignalled.load() ? 1 : 0;
        return true;
    case 537:
        answer = estimateFps();
        return true;
    case 603:
    case 604:
        // Reads back what setIntValue stored under key 602; the keys for writing and reading
        // differ.
        answer = mValue602.load();
        return true;
    case 945:
    case 946:
    case 947:
    case 948:
        // Keys 945 to 948 map to indexes 0 to 3, so 947 reads mValue945[2]. setIntValue uses the
        // same mapping.
        answer = mValue945[k - 945].load();
        return true;
    case 999:
        answer = mValue999.load();
        return true;
    case 1153:
        answer = mValue1153.load();
        return true;
    case 1081:
        answer = 0;
        return true;
    case 1144:
        // Reading consumes the value: a second read gets -1 until a new one is stored. This getter
        // therefore changes state although it is const.
        answer = mAudioRms.exchange(-1);
        return true;
    case 1206:
        answer = parent() ? parent()->getIntValue(key, answer) : answer;
        return true;
    default:
        return false;
    }
}

// The 64-bit counterpart of ownIntValue, with the same in-out answer and the same meaning of the
// result.
bool AVDecoder::ownInt64Value(int key, unsigned long long& answer) const {
    const int k = valueKey(key);
    // Signed values pass through the unsigned interface bit for bit: -1 becomes
    // 18446744073709551615 and is -1 again once the reader casts it back to int64_t.
    auto as = [](int64_t v) { return static_cast<unsigned long long>(v); };
    switch (k) {
    case 46:
    case 47: {
        Strong<RefParameter> parameter = mParameter.strong();
        // Both keys read parameter key 44, and a missing parameter gives 0 rather than the
        // caller's default.
        answer = parameter ? parameter->getInt64Value(44, 0) : 0;
        return true;
    }
    case kKeyDuration:
        answer = as(mPacketDuration.load());
        return true;
    case 467:
    case 468:
        answer = as(mFirstFrameTime.load());
        return true;
    case 479:
        answer = as(mDecoderStartTime.load());
        return true;
    case 480:
        answer = as(mDecoderOpenedTime.load());
        return true;
    case 481:
        answer = as(mLastOutputPts.load());
        return true;
    case 489:
    case 490:
        // Packets in flight times the duration of one packet: 5 packets of 40 give 200. The count
        // is widened first, so the product is computed in 64 bits.
        answer = as(static_cast<int64_t>(mPacketsInFlight.load()) * mPacketDuration.load());
        return true;
    case 536:
        answer = as(mSecondFrameTime.load());
        return true;
    case 768:
        answer = as(mStartTime.load());
        return true;
    case 844:
        answer = as(const_cast<utils::AVStallCounter&>(mStallCounter).getStats());
        return true;
    case 1064:
    case 1094:
    case 1095: {
        CodecLock lock(mCodecLock);
        // Without a codecer the default stays in answer, and the key still counts as settled.
        if (mCodec) answer = mCodec->getInt64Value(key, answer);
        return true;
    }
    case 1131:
        answer = as(mValue1131.load());
        return true;
    case 1132:
        answer = as(mValue1132.load());
        return true;
    case 1178:
        answer = as(mStreamTagChangeTime.load());
        return true;
    default:
        return false;
    }
}

// Looks in three places in order: the option store if the optimization is on, this module's own
// values, then the relay pad. The other getters follow the same order. kKeyAskedStore marks a key
// that has been to the store, so a request coming back here with the mark does not ask it again.
int AVDecoder::getIntValue(int key, int defaultValue) const {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        const int stored = mPanel->getIntValue(key | kKeyAskedStore, defaultValue);
        // A stored value equal to the default cannot be told from a missing one. If the store
        // holds 0 and the default is 0, the search goes on and may return something else.
        if (stored != defaultValue) return stored;
    }
    int answer = defaultValue;
    if (ownIntValue(key, answer)) return answer;
    return relayInt(key, defaultValue);
}

unsigned long long AVDecoder::getInt64Value(int key, unsigned long long defaultValue) const {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        const unsigned long long stored = mPanel->getInt64Value(key | kKeyAskedStore, defaultValue);
        if (stored != defaultValue) return stored;
    }
    unsigned long long answer = defaultValue;
    if (ownInt64Value(key, answer)) return answer;
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryInt64Value(key, defaultValue) : defaultValue;
}

long AVDecoder::getPtrValue(int key) const {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        const long stored = mPanel->getPtrValue(key | kKeyAskedStore);
        // Zero means no answer here, as pointer values have no default to compare with.
        if (stored != 0) return stored;
    }
    const int k = valueKey(key);
    // These pointers belong to the current codecer, so they are asked for under its lock; without
    // a codecer the result is 0 and the relay is not tried.
    if ((k >= 515 && k <= 519) || k == 543 || k == 546) {
        CodecLock lock(mCodecLock);
        return mCodec ? mCodec->getPtrValue(key) : 0;
    }
    if (k == 538) {
        std::lock_guard<std::mutex> lock(mFpsListLock);
        // An empty list is reported as 0. Otherwise the result is the address of the member array,
        // which lives no longer than this decoder.
        return mFpsList[0] != '\0' ? reinterpret_cast<long>(mFpsList) : 0;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryPtrValue(key) : 0;
}

int AVDecoder::getValue(int key, void* out, unsigned long size) const {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        const int stored = mPanel->getValue(key | kKeyAskedStore, out, size);
        // Only -1 means that the store did not handle the key; any other result, including other
        // error codes, is returned as it is.
        if (stored != -1) return stored;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryValue(key, out, size) : -1;
}

int AVDecoder::getStrong(int key, Strong<BaseRef>& out) const {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        // Any store answer but -1 is reported as 0, so the store's exact result is lost.
        if (mPanel->getStrong(key | kKeyAskedStore, out) != -1) return 0;
    }
    if (valueKey(key) == 240) {
        Strong<RefParameter> parameter = mParameter.strong();
        if (!parameter) {
            // The caller's reference is dropped on failure, so it cannot go on using an object
            // left from an earlier query.
            out.drop();
            return -1;
        }
        out.reset(static_cast<const Strong<BaseRef>&>(parameter));
        return 0;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    if (!pad) {
        out.drop();
        return -1;
    }
    return pad->queryStrong(key, out);
}

int AVDecoder::getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        if (mPanel->getRefDyn(key | kKeyAskedStore, out) != -1) return 0;
    }
    const int k = valueKey(key);
    // The config and metrics objects are answered here or not at all: if the member is empty the
    // result is -1 and the relay is not asked.
    if (k == kObjConfig || k == kObjMetrics) {
        if (k == kObjConfig && !mConfig) return -1;
        if (k == kObjMetrics && !mMetrics) return -1;
        if (k == kObjConfig) {
            out.reset(yqbkit::RefDyn<AVConfig>(mConfig.get()));
        } else {
            out.reset(yqbkit::RefDyn<AVMetrics>(mMetrics.get()));
        }
        return 0;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryRefDyn(key, out) : -1;
}

yqbkit::String AVDecoder::getString(int key) const {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        yqbkit::String stored = mPanel->getString(key | kKeyAskedStore);
        // An empty string counts as no answer, so a value stored as empty cannot hide one from the
        // relay.
        if (!stored.empty()) return stored;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->queryString(key) : yqbkit::String();
}

// Offers the value to the option store first, and any answer but -1 ends the call there. Keys
// stored by the store thus do not reach the members below, and unknown keys go on through the
// relay pad.
int AVDecoder::setIntValue(int key, int value) {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        const int stored = mPanel->setIntValue(key | kKeyAskedStore, value);
        if (stored != -1) return stored;
    }
    const int k = valueKey(key);
    switch (k) {
    case kKeyStreamKind:
        mStreamKind.store(value);
        return 0;
    case 3:
        mMediaType.store(value);
        return 0;
    case 602:
        mValue602.store(value);
        return 0;
    case 945:
    case 946:
    case 947:
    case 948:
        mValue945[k - 945].store(value);
        return 0;
    case 1153:
        mValue1153.store(value);
        return 0;
    case 1202: {
        CodecLock lock(mCodecLock);
        // Handled under the codecer lock and not kept, so without a codecer the value is lost and
        // the caller gets -1.
        return mCodec ? mCodec->setIntValue(key, value) : -1;
    }
    default:
        break;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->sendIntValue(key, value) : -1;
}

int AVDecoder::setInt64Value(int key, unsigned long long value) {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        const int stored = mPanel->setInt64Value(key | kKeyAskedStore, value);
        if (stored != -1) return stored;
    }
    switch (valueKey(key)) {
    case 1131:
        // The cast undoes the unsigned form of the interface, so negative values survive the round
        // trip through getInt64Value.
        mValue1131.store(static_cast<int64_t>(value));
        return 0;
    case 1132:
        mValue1132.store(static_cast<int64_t>(value));
        return 0;
    default:
        break;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->sendInt64Value(key, value) : -1;
}

int AVDecoder::setValue(int key, const void* data, unsigned long size) {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        const int stored = mPanel->setValue(key | kKeyAskedStore, data, size);
        if (stored != -1) return stored;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    // This module keeps no raw values of its own: what the store declines goes to the relay, and
    // without a pad the result is -1. setPtrValue and setStrong work the same way.
    return pad ? pad->sendValue(key, data, size) : -1;
}

int AVDecoder::setPtrValue(int key, long value) {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        const int stored = mPanel->setPtrValue(key | kKeyAskedStore, value);
        if (stored != -1) return stored;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->sendPtrValue(key, value) : -1;
}

int AVDecoder::setStrong(int key, const Strong<BaseRef>& object) {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        const int stored = mPanel->setStrong(key | kKeyAskedStore, object);
        if (stored != -1) return stored;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->sendStrong(key, object) : -1;
}

int AVDecoder::setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    if (!(key & kKeyAskedStore) && mSubmoduleInterctOptimization && mPanel) {
        // The store takes the object only when it answers 0.
        const int stored = mPanel->setRefDyn(key | kKeyAskedStore, std::move(object));
        if (stored != -1) return stored;
    }
    yqbkit::RefPtr<AVStreamPad> pad = relayPad();
    return pad ? pad->sendRefDyn(key, std::move(object)) : -1;
}

// ------------------------------------------------------- pad value relays

int AVDecoder::receiveValue(yqbkit::RefPtr<AVStreamPad>&, int key, const void* data, unsigned long size) {
    // Values arriving through a pad take the same path as direct calls, store first; which pad
    // they came from makes no difference. The same holds for the receive and query methods that
    // follow.
    return setValue(key, data, size);
}

int AVDecoder::receiveIntValue(yqbkit::RefPtr<AVStreamPad>&, int key, int value) { return setIntValue(key, value); }

int AVDecoder::receiveInt64Value(yqbkit::RefPtr<AVStreamPad>&, int key, unsigned long long value) {
    return setInt64Value(key, value);
}

int AVDecoder::receivePtrValue(yqbkit::RefPtr<AVStreamPad>&, int key, long value) { return setPtrValue(key, value); }

int AVDecoder::receiveStrong(yqbkit::RefPtr<AVStreamPad>&, int key, const Strong<BaseRef>& object) {
    return setStrong(key, object);
}

int AVDecoder::receiveRefDyn(yqbkit::RefPtr<AVStreamPad>&, int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    return setRefDyn(key, std::move(object));
}

int AVDecoder::queryValueReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, void* out, unsigned long size) const {
    return getValue(key, out, size);
}

int AVDecoder::queryIntReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, int defaultValue) const {
    // The module state is available under key 1180 only to pad queries; getIntValue has no case of
    // its own for it.
    if (valueKey(key) == 1180) return getState();
    return getIntValue(key, defaultValue);
}

unsigned long long AVDecoder::queryInt64Received(const yqbkit::RefPtr<AVStreamPad>&, int key,
                                                 unsigned long long defaultValue) const {
    return getInt64Value(key, defaultValue);
}

long AVDecoder::queryPtrReceived(const yqbkit::RefPtr<AVStreamPad>&, int key) const { return getPtrValue(key); }

int AVDecoder::queryStrongReceived(const yqbkit::RefPtr<AVStreamPad>&, int key, Strong<BaseRef>& out) const {
    return getStrong(key, out);
}

int AVDecoder::queryRefDynReceived(const yqbkit::RefPtr<AVStreamPad>&, int key,
                                   yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    return getRefDyn(key, out);
}

yqbkit::String AVDecoder::queryStringReceived(const yqbkit::RefPtr<AVStreamPad>&, int key) const {
    return getString(key);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
