/*
 * Routes numbered events from the network layer into the player's keyed values, metrics and looper
 * messages. A callback finds the live player, drops the event if that player is closed or closing,
 * and hands it to one switch, where the text argument often carries a stream number. FLV tag
 * events take a longer path: they add up in mFlvTagCount, which the getters and setters share, and
 * yield a speed once per interval. GetPlayerInfo runs the other way and fills a block supplied by
 * the caller. Under mode 2 of key 25179, key frame speeds also feed the shared BandwidthEstimator,
 * whose limits configureBandwidthEstimator sets.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include <strings.h>

#include <json/json.h>

#include "core/utils/AVJson.h"
#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/utils/BandwidthEstimator.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/Thread2.h"
#include "player/DADuvuda.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

const char* const kTag = "didi";
const char* const kFile = "zv_player";

// Expands to code that uses this, so it works only inside non-static members, not in the
// static-style callbacks or the helpers below.
#define NET_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

// Per-stream keys: stream index in bits 16-19.
constexpr int kStreamShift = 16;
// Text numbers of the per-stream codes: all streams, and no stream at all.
constexpr long long kAllStreams = 100;
constexpr long long kNoStream = 0x9FFF;
// Bound of a notify send when AVConfig key 49026 is not set (ms).
constexpr int kNotifySendCapMs = 1000;

// Slots of mFlvTagCount.
enum FlvSlot { kFlvTime = 0, kFlvSize = 1, kFlvUpdateTime = 2 };

// Key 472 for stream 2 becomes 472 + (2 << 16) = 131544; stream 0 leaves the key unchanged.
int streamKey(int key, long long stream) { return key + static_cast<int>(stream << kStreamShift); }

// Also the bounds check for indexing perStream458, so the upper limit must stay in step with that
// array.
bool isStream(long long n) { return n >= 0 && n <= 2; }

// The text read as a decimal integer (leading digits, 0 without any); false
// for a null text.
bool textNumber(const char* text, long long& out) {
    if (text == nullptr) return false;
    // "12ab" gives 12, while "abc" and an empty text give 0 and still return true, so they count
    // as stream 0.
    out = std::strtoll(text, nullptr, 10);
    return true;
}

// A member as an int64: missing, not a number or out of range gives fallback.
int64_t memberInt(const Json::Value& object, const char* name, int64_t fallback) {
    // The const operator[] yields a null value for a missing name, but it needs an object or null
    // to work on; callers check that first.
    const Json::Value& v = object[name];
    if (v.isInt64()) return v.asInt64();
    // An unsigned value that reaches this test is above the int64 maximum, since smaller ones
    // already passed isInt64.
    if (v.isUInt64() || !v.isNumeric()) return fallback;
    const double d = v.asDouble();
    // The int64 maximum rounds up to 2^63 as a double, hence >= here: converting 2^63 itself to
    // int64 would be undefined.
    if (!std::isfinite(d) || d < static_cast<double>(std::numeric_limits<int64_t>::min()) ||
        d >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
        return fallback;
    }
    // Drops the fraction towards zero, so 12.9 gives 12.
    return static_cast<int64_t>(d);
}

// a + b for a >= 0 and b > 0, held at the int64 maximum.
int64_t addCapped(int64_t a, int64_t b) {
    // Compares by subtraction because a + b could itself overflow; with b > 0 the subtraction
    // cannot.
    return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

// A member as an int: missing, not a number or out of range gives -1.
int memberInt32(const Json::Value& object, const char* name) {
    // A real -1 in the JSON cannot be told apart from a missing member.
    const int64_t v = memberInt(object, name, -1);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return -1;
    return static_cast<int>(v);
}

} // namespace

// ---- finding the player ----

void DADuvuda::networkInfoCallBack(intptr_t handle, int code, int64_t value, const char* text) {
    // The wrapper bound to the current thread wins; the handle is read only when there is none,
    // and a zero handle then drops the event.
    yqbkit::RefPtr<AVOsWrapper> wrapper = AVBaseThread::getTlsOsWrapper();
    if (!wrapper && handle != 0) {
        // The holder's first member is the wrapper pointer.
        AVOsWrapper* first = nullptr;
        std::memcpy(&first, reinterpret_cast<const void*>(handle), sizeof(first));
        wrapper = first;
    }
    if (!wrapper) return;
    // Held in a local until the function returns, because player below is only a raw pointer taken
    // from it.
    const Strong<AVBaseClass> owner = wrapper->playerBox().strong();
    // Gives null both for an empty box and for an owner of another class, so one check covers
    // both.
    DADuvuda* player = dynamic_cast<DADuvuda*>(owner.get());
    if (player == nullptr) return;
    if (player->getState() == utils::AVState::kClosed || player->isWillClosed()) return;
    player->handleNetworkInfo(code, value, text);
}

void DADuvuda::networkInfoCallBack_vesnix(uint64_t handle, int code, int64_t value, const char* text) {
    networkInfoCallBack(static_cast<intptr_t>(handle), code, value, text);
}

// ---- information codes ----

void DADuvuda::handleNetworkInfo(int code, int64_t value, const char* text) {
    // Range checks below test the full 64-bit value; v32 is only what int keys receive.
    const int v32 = static_cast<int>(value);
    // Stores the characters without the terminating null; a null text leaves the key as it was.
    auto setText = [this, text](int key) {
        if (text != nullptr) setValue_l(key, text, std::strlen(text));
    };
    auto set64 = [this, value](int key) { setInt64Value_l(key, static_cast<unsigned long long>(value)); };
    long long n = 0;
    // n stays 0 for a null text, so cases that select a stream must test hasNumber or they would
    // take null for stream 0.
    const bool hasNumber = textNumber(text, n);

    switch (code) {
    case 11:
        setIntValue_l(684, v32);
        setText(685);
        return;
    case 12:
        setText(457);
        return;
    case 13: {
        // Value 1 writes key 645, while 0 and 100 share 646. The stored result is 1 for "hit", 0
        // for "miss" in any letter case, and -1 for anything else.
        if (value != 0 && value != 1 && value != 100) return;
        int hit = -1;
        if (text != nullptr && strcasecmp(text, "hit") == 0) {
            hit = 1;
        } else if (text != nullptr && strcasecmp(text, "miss") == 0) {
            hit = 0;
        }
        setIntValue_l(value == 1 ? 645 : 646, hit);
        return;
    }
    case 14: {
        if (value != 0 && value != 1 && value != 100) return;
        Json::Value root;
        if (!utils::av_parse_json(text, root)) {
            NET_LOG(AV_LOG_LEVEL_ERROR, "parse CDN timing info to json error.");
            return;
        }
        // JSON null passes and stores -1 in both keys; arrays and scalars are turned away because
        // the member lookup cannot work on them.
        if (!root.isObject() && !root.isNull()) return;
        const int timeToSource = memberInt32(root, "time_to_source");
        const int totalTime = memberInt32(root, "total_time");
        setIntValue_l(value == 1 ? 647 : 648, timeToSource);
        setIntValue_l(value == 1 ? 649 : 650, totalTime);
        return;
    }
    case 31:
        if (text != nullptr && text[0] != '\0') onNotifyInfo(31, 0, 0, text);
        return;
    case 35:
    case 36:
        handleFlvTagSpeed(code, value, text);
        return;
    case 1005: case 1006: case 1007: case 1008:
        // Consecutive codes map to consecutive keys: 1005 to 670, up to 1008 to 673.
        if (value >= 0) set64(670 + (code - 1005));
        return;
    case 1009: case 1010:
        if (value >= 0) set64(678 + (code - 1009));
        return;
    case 1011: case 1012: case 1013:
        // Keys are laid out in pairs per code, with the text number choosing within the pair: code
        // 1012 with "1" gives 633 + 2 + 1 = 636.
        if (value >= 0 && hasNumber && (n == 0 || n == 1)) set64(633 + 2 * (code - 1011) + static_cast<int>(n));
        return;
    case 1014:
        // The order is reversed here: number 0 goes to 640 and number 1 to 639.
        if ((value == 0 || value == 1) && hasNumber && (n == 0 || n == 1)) setIntValue_l(n == 0 ? 640 : 639, v32);
        return;
    case 1015: case 1016:
        set64(680 + (code - 1015));
        return;
    case 2001: case 2003: {
        if (value < 0 || !hasNumber) return;
        // Each code owns two adjacent keys, 687 and 688 or 689 and 690. Text "100" fills both, and
        // other numbers besides 0 and 1 fill neither.
        const int first = code == 2001 ? 687 : 689;
        if (n == 0 || n == kAllStreams) setIntValue_l(first, v32);
        if (n == 1 || n == kAllStreams) setIntValue_l(first + 1, v32);
        return;
    }
    case 2004:
        setIntValue_l(691, v32);
        return;
    case 2005:
        if (text != nullptr) NotifyQuicMsg(text, 59);
        return;
    case 2006:
        setText(705);
        return;
    case 2007:
        if (text != nullptr) NotifyQuicMsg(text, 63);
        return;
    case 2008:
        if (value < 0 || text == nullptr) return;
        setIntValue_l(709, v32);
        setText(710);
        return;
    case 2011:
        setText(713);
        return;
    case 2012: case 2013: case 2014: case 2019: {
        if (value < 0) return;
        // The codes do not follow key order: 2019 fills 1006, between 2012 at 1005 and 2013 at
        // 1007.
        const int key = code == 2012 ? 1005 : code == 2013 ? 1007 : code == 2014 ? 1008 : 1006;
        setIntValue_l(key, v32);
        return;
    }
    case 2015: case 2016: case 2017: case 2018:
        setText(1009 + (code - 2015));
        return;
    case 2020:
        setText(1088);
        return;
    case 3001:
        // The network layer hands its output block as the text.
        GetPlayerInfo(0, 0, const_cast<char*>(text));
        return;
    case 4001:
        if (!hasNumber) return;
        // There is no combined key for this code, so 100 is ignored without an error, just like
        // the no-stream number.
        if (isStream(n)) {
            set64(streamKey(472, n));
        } else if (n != kAllStreams && n != kNoStream) {
            NET_LOG(AV_LOG_LEVEL_ERROR, "error user_flag: %d", static_cast<int>(n));
        }
        return;
    case 4002:
        if (!hasNumber) return;
        if (n == kAllStreams) {
            mMetrics->value14000.store(value, std::memory_order_relaxed);
        } else if (isStream(n)) {
            mMetrics->perStream458[n].store(value, std::memory_order_relaxed);
        } else if (n != kNoStream) {
            NET_LOG(AV_LOG_LEVEL_ERROR, "error user_flag: %d", static_cast<int>(n));
        }
        return;
    case 4003: case 4004: case 4005: case 4006: {
        if (!hasNumber) return;
        static const int kAllKeys[] = {658, 659, 660, 661};
        static const int kStreamKeys[] = {459, 460, 643, 644};
        // Indexes both tables, so their order must follow the codes: 4005 takes 660 for all
        // streams, or 643 + 65536 = 66179 for stream 1.
        const int index = code - 4003;
        if (n == kAllStreams) {
            set64(kAllKeys[index]);
        } else if (isStream(n)) {
            set64(streamKey(kStreamKeys[index], n));
        } else if (n != kNoStream && code <= 4004) {
            NET_LOG(AV_LOG_LEVEL_ERROR, "error user_flag: %d", static_cast<int>(n));
        }
        return;
    }
    case 4008:
        if (value < 0 || !hasNumber) return;
        // Number 0 goes to pair10002 and number 1 to pair10001; 100 sets both.
        if (n == 0 || n == kAllStreams) mMetrics->pair10002.store(v32, std::memory_order_relaxed);
        if (n == 1 || n == kAllStreams) mMetrics->pair10001.store(v32, std::memory_order_relaxed);
        return;
    case 4013:
        setText(751);
        return;
    case 4014:
        if (value < 0 || !hasNumber) return;
        if (n == 0 || n == kAllStreams) setIntValue_l(749, v32);
        if (n == 1 || n == kAllStreams) setIntValue_l(750, v32);
        return;
    case 4015:
        if (!hasNumber) return;
        if (isStream(n)) {
            set64(streamKey(759, n));
        } else if (n == kAllStreams) {
            set64(760);
        }
        return;
    case 4016:
        setText(752);
        return;
    case 4017:
        if (value >= 0) setIntValue_l(753, v32);
        return;
    case 5001:
        if (value >= 0) setIntValue_l(761, v32);
        return;
    case 5002: case 5003: case 5004: case 5005: case 5006: case 5007:
        if (value >= 0) set64(762 + (code - 5002));
        return;
    default:
        return;
    }
}

// ---- FLV tag speed ----

void DADuvuda::handleFlvTagSpeed(int code, int64_t value, const char* text) {
    // Below 1 the event is dropped entirely, 1 or more keeps the running totals, and exactly 2
    // also feeds the estimator.
    const int mode = getIntValue_l(25179, -1);
    const int k25180 = getIntValue_l(25180, -1);
    const int interval = getIntValue_l(25181, -1);
    if (mode < 1) return;

    int64_t keyFrame = 0;
    int64_t tagSize = 0;
    // With plain text the event value is the time and the text is the size. A JSON object replaces
    // both, and a missing member there becomes 0, which leads to the raw fallback below.
    int64_t downloadTime = value;
    Json::Value root;
    const bool isObject = utils::av_parse_json(text, root) && root.isObject();
    if (isObject) {
        keyFrame = memberInt(root, "key_frame", 0);
        tagSize = memberInt(root, "tag_size", 0);
        downloadTime = memberInt(root, "download_time", 0);
    } else {
        long long n = 0;
        if (textNumber(text, n)) tagSize = n;
    }

    // Download time in microseconds; a zero time has no speed.
    if (mode == 2 && isObject && code == 35 && keyFrame == 1 && tagSize > 0 && downloadTime > 0) {
        // Bits per second: 125000 bytes in 500000 microseconds give 2000000.
        const double speed = static_cast<double>(tagSize) * 8.0 * 1e6 / static_cast<double>(downloadTime);
        utils::BandwidthEstimator::SharedInstance()->updateDownloadSpeed(getString(30012), speed);
    }

    // Events that cannot be measured are stored raw under the keys code 11 uses, leaving the
    // totals untouched. Code 36 joins the totals only when key 25180 is 1.
    if (interval <= 0 || tagSize <= 0 || downloadTime <= 0 || (code == 36 && k25180 != 1)) {
        setIntValue_l(684, static_cast<int>(value));
        if (text != nullptr) setValue_l(685, text, std::strlen(text));
        return;
    }

    const int64_t sizeSoFar = mFlvTagCount[kFlvSize].load(std::memory_order_relaxed);
    const int64_t timeSoFar = mFlvTagCount[kFlvTime].load(std::memory_order_relaxed);
    // Clamping the old total to 0 and the positive check above together meet what addCapped
    // requires.
    int64_t size = addCapped(sizeSoFar < 1 ? 0 : sizeSoFar, tagSize);
    int64_t time = addCapped(timeSoFar < 1 ? 0 : timeSoFar, downloadTime);
    const int64_t now = utils::AVTime::getSystemTime();
    const int64_t updated = mFlvTagCount[kFlvUpdateTime].load(std::memory_order_relaxed);
    // Zero means no interval has started: the first tag only stamps the time, and its bytes count
    // towards the first speed.
    if (updated == 0) {
        mFlvTagCount[kFlvUpdateTime].store(now, std::memory_order_relaxed);
    } else if (now - updated > interval) {
        // Bits per microsecond times 1000, so kilobits per second: 125000 bytes in 500000
        // microseconds give 2000. The time is at least 1 here, so the division is defined.
        const float speed = static_cast<float>(static_cast<double>(size) * 8.0 / static_cast<double>(time) * 1000.0);
        setValue_l(683, &speed, sizeof(speed));
        mFlvTagCount[kFlvUpdateTime].store(now, std::memory_order_relaxed);
        // Both totals restart together, so the next speed covers only tags after this one.
        size = 0;
        time = 0;
    }
    mFlvTagCount[kFlvSize].store(size, std::memory_order_relaxed);
    mFlvTagCount[kFlvTime].store(time, std::memory_order_relaxed);
}

int64_t DADuvuda::getFlvTagDownloadTime() const {
    const int64_t v = mFlvTagCount[kFlvTime].load(std::memory_order_relaxed);
    return v > 0 ? v : 0;
}

int64_t DADuvuda::getFlvTagDownloadSize() const {
    const int64_t v = mFlvTagCount[kFlvSize].load(std::memory_order_relaxed);
    return v > 0 ? v : 0;
}

int64_t DADuvuda::getFlvTagSpeedUpdateTime() const {
    return mFlvTagCount[kFlvUpdateTime].load(std::memory_order_relaxed);
}

int DADuvuda::setFlvTagDownloadTime(int64_t time) {
    if (time < 0) return -1;
    mFlvTagCount[kFlvTime].store(time, std::memory_order_relaxed);
    return 0;
}

int DADuvuda::setFlvTagDownloadSize(int64_t size) {
    if (size < 0) return -1;
    mFlvTagCount[kFlvSize].store(size, std::memory_order_relaxed);
    return 0;
}

// Takes any value, unlike the two setters above; storing 0 makes the next tag start a fresh
// interval.
int DADuvuda::setFlvTagSpeedUpdateTime(int64_t time) {
    mFlvTagCount[kFlvUpdateTime].store(time, std::memory_order_relaxed);
    return 0;
}

// ---- client messages ----

int DADuvuda::NotifyQuicMsg(const char* text, int code) {
    if (text == nullptr) return -1;
    checkOpenLooperThread();
    // Checked after the call above and before mHandler is touched; the acquire load keeps later
    // reads from moving ahead of the flag.
    if (!mLooperReady.load(std::memory_order_acquire)) return -1;

    AVBuffer* buffer = new AVBuffer();
    // The length leaves out the terminating null, so a reader must rely on the buffer's size.
    buffer->fill(reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)), 1);
    AVMessage msg(kMsgIsNotify, kModulePlayerWrapper, kModulePlayerWrapper, code, 0, buffer);
    msg.lifeId = mPlayerLifeId.load(std::memory_order_relaxed);

    int ret;
    if (mHandler->isDispatchingThread()) {
        // A send from the thread that is dispatching would wait for itself.
        msg.sendType = kAVMsgPost;
        ret = mHandler->postMessage(msg, 0);
    } else {
        // The whole send is bounded, waiting for other senders included.
        msg.sendType = kAVMsgSend;
        // Zero or negative settings fall back to the cap: 250 waits up to 250 ms, 0 waits up to
        // 1000 ms.
        const int timeout = configInt(49026, 0);
        ret = mHandler->sendMessageWithin(msg, timeout > 0 ? timeout : kNotifySendCapMs);
    }
    // Gives the buffer back when the looper did not take it.
    msg.release();
    return ret;
}

// Writes four int64 values, 32 bytes, in the order of keys 485, 483, 490, 489; out must have room
// for them. A panel value wins over a module's, with -1 as the panel's unset marker.
int DADuvuda::GetPlayerInfo(int /*unused*/, int64_t /*unused2*/, void* out) {
    if (out == nullptr) return -1;
    constexpr unsigned long long kUnset = static_cast<unsigned long long>(-1LL);
    int64_t info[4];
    // What a present module reports for an unset position: -1 when key 42174 is nonzero, otherwise
    // 0. An absent module always gives 0.
    const int64_t moduleDefault = configInt(42174, 0) != 0 ? -1 : 0;

    // Modules are read under the pipeline's shared lock; while it is busy
    // (the pipeline is torn down) they count as absent.
    const bool locked = mSharedMutex.tryLockShared();
    const Strong<AVPlayer> player = locked ? held(mPlayer) : Strong<AVPlayer>();
    const Strong<AVSource> formater = locked ? held(mFormater) : Strong<AVSource>();
    const Strong<AVSource> decoders[2] = {locked ? held(mDecoders[0]) : Strong<AVSource>(),
                                          locked ? held(mDecoders[1]) : Strong<AVSource>()};
    const int positionKeys[] = {485, 483};
    for (int i = 0; i < 2; ++i) {
        const int key = positionKeys[i];
        unsigned long long v = mPanel->getInt64Value(key, kUnset);
        if (v == kUnset) {
            if (player && player->mSetted.load(std::memory_order_relaxed) == 2) {
                v = player->getInt64Value(key, static_cast<unsigned long long>(moduleDefault));
            } else if (formater) {
                v = formater->getInt64Value(key, static_cast<unsigned long long>(moduleDefault));
            } else {
                v = 0;
            }
        }
        info[i] = static_cast<int64_t>(v);
    }
    // The pairing is crossed: the third slot reads key 490 from decoder 1, the fourth reads 489
    // from decoder 0. A missing decoder leaves -1, not the 0 used for positions.
    const struct {
        int key;
        int decoder;
    } decoderKeys[] = {{490, 1}, {489, 0}};
    for (int i = 0; i < 2; ++i) {
        unsigned long long v = mPanel->getInt64Value(decoderKeys[i].key, kUnset);
        if (v == kUnset) {
            const Strong<AVSource>& decoder = decoders[decoderKeys[i].decoder];
            v = decoder ? decoder->getInt64Value(decoderKeys[i].key, kUnset) : kUnset;
        }
        info[2 + i] = static_cast<int64_t>(v);
    }
    // Released only if the try succeeded, and only after the last module read.
    if (locked) mSharedMutex.unlockShared();

    // Copied bytewise because out may arrive as a char pointer with no int64 alignment.
    std::memcpy(out, info, sizeof(info));
    return 0;
}

// ---- bandwidth estimator ----

int DADuvuda::configureBandwidthEstimator() {
    if (getIntValue(25179, 0) != 2) return 0;
    int maxSpeed, minSpeed, window;
    {
        // Covers only the config reads; the scope ends before the estimator calls, so mConfigLock
        // is not held during them.
        yqbkit::ScopedLock lock(mConfigLock);
        if (!mConfig) return 0;
        maxSpeed = mConfig->getIntValue(42028, 0x40000000);
        minSpeed = mConfig->getIntValue(42029, 0);
        window = mConfig->getIntValue(42030, 30000);
    }
    utils::BandwidthEstimator* estimator = utils::BandwidthEstimator::SharedInstance();
    int applied = 0;
    if (estimator->setSpeedLimits(maxSpeed, minSpeed)) applied |= 1;
    if (estimator->setWindow(window)) applied |= 2;
    return applied;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
