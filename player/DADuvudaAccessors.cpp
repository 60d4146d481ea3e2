/*
 * Reads and writes the player's numbered options and passes them on to its modules. For plain
 * values, 64-bit numbers and pointers, a key goes to the store mPanel first; if the store does not
 * take it, a switch on valueKey(key) picks a member, a module or a callback, and unknown keys go
 * to the base class. Modules are reached through held(), whose strong reference may be empty, so
 * their absence has to yield a default. The named setters further down keep a value in the
 * configuration and forward it to a running module. Methods that need a steady pipeline try
 * mSharedMutex first and give up when it is busy.
 */
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/utils/AVLogger.h"
#include "core/utils/AVNetwork.h"
#include "core/utils/AVTime.h"
#include "core/utils/BandwidthEstimator.h"
#include "core/zvm/AVControlBuffer.h"
#include "player/AVInteractionContainer.h"
#include "player/AVPlayerHolder.h"
#include "player/DADuvuda.h"
#include "player/DADuvudaSlots.h"
#include "player/formats/MemProtocols.h"
#include "platform/ffext/ProtocolRegistry.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

const char* const kTag = "didi";
const char* const kFile = "zv_player";

#define ACC_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, __func__, __LINE__, __VA_ARGS__)

using slots::kOwn64Keys;
using slots::kOwnIntKeys;
using slots::kStream64Keys;
using slots::slotOf;
using slots::streamIndex;

// Relaxed order makes a single load or store atomic but orders nothing around it, so a reader may
// see one field from before an update and another from after it.
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr unsigned long kRealSize = 4;
// A CMAF request list longer than this is emptied before the next number.
constexpr size_t kCmafListLimit = 1024;
// Positions that are reported faster than this (ms) are reported this often.
constexpr int kMinPositionInterval = 200;

// Accepts exactly four bytes and leaves out untouched on failure. The copy goes through memcpy
// because the caller's pointer need not be aligned for a float.
bool readReal(const void* data, unsigned long size, float& out) {
    if (data == nullptr || size != kRealSize) return false;
    std::memcpy(&out, data, kRealSize);
    return true;
}

// The caller checks the size of the output first. The 0 result lets a getter return this call
// directly as its success code.
int writeReal(void* out, float value) {
    std::memcpy(out, &value, kRealSize);
    return 0;
}

// A missing module gives 0 and not defaultValue, which only the module itself gets to see: with a
// default of -1 and no decoder, the result is 0.
template <class H>
long long moduleInt64(const H& module, int key, long long defaultValue) {
    return module ? static_cast<long long>(module->getInt64Value(key, static_cast<unsigned long long>(defaultValue)))
                  : 0;
}

// A result of 0 covers both a missing module and a module that has no pointer for the key.
template <class H>
long modulePtr(const H& module, int key) {
    return module ? module->getPtrValue(key) : 0;
}

// Skips a missing module silently, so a caller can send one buffer to several modules without
// testing each of them.
template <class H>
void writeControl(const H& module, AVBuffer* buffer) {
    if (module) module->write(buffer);
}

} // namespace

// ---- setValue ----

int DADuvuda::setValue(int key, const void* data, unsigned long size) {
    // The store has the first claim: a result other than -1, errors included, ends the call. Only
    // -1 means that the key is left for the switch below.
    const int stored = mPanel->setValue(key, data, size);
    if (stored != -1) return stored;
    // The switch looks at the plain number, while modules are given the original key with whatever
    // extra bits it carries.
    const int k = valueKey(key);
    switch (k) {
    case 262:
        return setPlaySpeed(data, size);
    case 335:
    case 342: {
        // Both keys share the parsing and end up in a member of the player, from which getValue
        // reads them back.
        float real;
        if (!readReal(data, size, real)) return -1;
        (k == 335 ? mValue335 : mValue342).store(real, kRelaxed);
        return 0;
    }
    case 503:
        return setExtraInfoCallback(data, size);
    case 546:
        return setSupportedCodecName(data, size);
    case 563:
        return ffmpeg::register_hlsproxy_protocol(data);
    case 566:
        // Option 565 is read at this moment, so it has to be set before key 566; a later change
        // does not reach this registration.
        return ffmpeg::registerThirdPartyProtocol(static_cast<const zvplatform::ffext::ZvProtocol*>(data),
                                                  mPanel->getIntValue(565, 0) != 0);
    case 580:
    case 581:
        // The local strong reference keeps the formater alive during the call, even if the player
        // drops its own meanwhile. Without a formater the key is refused.
        if (const auto module = held(mFormater)) return module->setValue(key, data, size);
        return -1;
    case 701: case 702: case 703: case 704:
        // The length is passed on as an int, and a size above INT_MAX would not survive that
        // narrowing.
        if (data == nullptr || size > static_cast<unsigned long>(INT_MAX)) return -1;
        return parseSDKParams(k, static_cast<const char*>(data), static_cast<int>(size));
    case 830:
        return setSubtitlePath(data);
    case 835:
        return setAddtionSubtitleInfo(data);
    case 908:
        return setMediaId(data, size);
    case 1119:
        // Here the pointer is itself the value: its address is stored as a number, the bytes
        // behind it are not read and size plays no part.
        mPanel->values().ll1119.store(static_cast<int64_t>(reinterpret_cast<intptr_t>(data)), kRelaxed);
        return 0;
    case 1169: case 1170: case 1171:
        return updateAudioEffectParameters(key, data, size);
    case 37008:
    case 37024:
        return setNetworkAdaptParams(key, data, size);
    default:
        return AVValue::setValue(key, data, size);
    }
}

int DADuvuda::setExtraInfoCallback(const void* data, unsigned long /*size*/) {
    // The data argument is the function's address, not a pointer to a variable holding it. Null
    // switches the callback off, since networkIOReadCallback tests for it before calling.
    mExtraInfoCallback.store(reinterpret_cast<ExtraInfoFunction>(const_cast<void*>(data)), kRelaxed);
    return 0;
}

// Expects a digit, one separator and a name. The digit picks the field: "0:abc" with size 5 copies
// n = 3 characters, "abc", into codecName547, while a leading '1' picks codecName548. Size 0 is an
// error, but null data, another first character or a text without a name is accepted and ignored.
int DADuvuda::setSupportedCodecName(const void* data, unsigned long size) {
    if (size == 0) return -1;
    if (data == nullptr) return 0;
    const char* text = static_cast<const char*>(data);
    DADuvudaConfig& v = mPanel->values();
    char* name = text[0] == '1' ? v.codecName548 : text[0] == '0' ? v.codecName547 : nullptr;
    if (name == nullptr || size <= 2) return 0;
    // The name after "<digit><separator>", bounded by the buffer and by size.
    size_t n = static_cast<size_t>(size - 2);
    // One byte stays free for the terminator, so a longer name is cut to kCodecNameSize - 1
    // characters.
    if (n > DADuvudaConfig::kCodecNameSize - 1) n = DADuvudaConfig::kCodecNameSize - 1;
    yqbkit::ScopedLock lock(mTextWriteLock);
    // The first name wins: once the field is filled, later calls return 0 and leave it alone. The
    // test has to be under the lock, or two threads could both find it empty and write over each
    // other.
    if (name[0] != '\0') return 0;
    std::memcpy(name, text + 2, n);
    name[n] = '\0';
    return 0;
}

int DADuvuda::setMediaId(const void* data, unsigned long size) {
    // The text may lack a terminator, which is why strnlen stops at size in the copy below.
    if (size == 0 || data == nullptr) return -1;
    const char* text = static_cast<const char*>(data);
    std::string id(text, strnlen(text, size));
    AVPlayerHolder* holder;
    {
        // The lookup and the creation share one lock, so two threads setting an id together cannot
        // each install a holder. The lock ends with this block and does not cover the logging or
        // the holder's own setMediaId.
        yqbkit::ScopedLock lock(mHolderLock);
        holder = mPanel->container().playerHolder();
        if (holder == nullptr) {
            holder = new AVPlayerHolder(this);
            mPanel->container().setPlayerHolder(holder);
        }
    }
    ACC_LOG(AV_LOG_LEVEL_INFO, "AVPlayerHolder:%p,value:%s", static_cast<void*>(holder), id.c_str());
    // The move has to come after the log line, which still reads the id.
    holder->setMediaId(std::move(id));
    return 0;
}

// The configuration takes the value even when no audio graph exists, yet the result is then -1.
// Key 1169 without a graph therefore updates f1169 and still reports failure.
int DADuvuda::updateAudioEffectParameters(int key, const void* data, unsigned long size) {
    float real;
    if (!readReal(data, size, real)) return -1;
    DADuvudaConfig& v = mPanel->values();
    switch (valueKey(key)) {
    case 1169:
        v.f1169.store(real, kRelaxed);
        break;
    case 1170:
        v.f1170.store(real, kRelaxed);
        break;
    case 1171:
        v.f1171.store(real, kRelaxed);
        break;
    default:
        return -1;
    }
    // The original bytes and the full key go to the graph; readReal has already proved that they
    // hold one float.
    if (const auto module = held(mAudioGraph)) return module->setValue(key, data, size);
    return -1;
}

// ---- setInt64Value ----

int DADuvuda::setInt64Value(int key, unsigned long long value) {
    const int stored = mPanel->setInt64Value(key, value);
    if (stored != -1) return stored;
    // A key may carry a connection index above its low 16 bits. For index 1, key 459 arrives as
    // 459 + 65536 = 65995; the switch works on 459 and streamIndex recovers the 1.
    const int k = valueKey(key);
    const int64_t v = static_cast<int64_t>(value);
    switch (k) {
    case 453: case 454: case 455: case 459: case 460: case 643: case 644: case 759: {
        const int index = streamIndex(key);
        if (index < 0) return -1;
        // The plain key selects the row and the connection index the column. The index test above
        // must come first, because a negative index would fall outside the row.
        mStream64[slotOf(kStream64Keys, k)][index].store(v, kRelaxed);
        return 0;
    }
    case 472:
        // Written per connection index; the player keeps the last of them.
        if (streamIndex(key) < 0) return -1;
        // The index is checked but not used for storage, so connections 0 and 1 write to the same
        // slot.
        mOwn64[slotOf(kOwn64Keys, k)].store(v, kRelaxed);
        return 0;
    case 456: case 599: case 600: case 658: case 659: case 660: case 661: case 662: case 663: case 664:
    case 670: case 671: case 672: case 673: case 788: case 789: case 825: case 826: case 928: case 990:
    case 991: case 992: case 1055:
        mOwn64[slotOf(kOwn64Keys, k)].store(v, kRelaxed);
        return 0;
    case 678:
    case 679:
        // Only the low 32 bits are kept: 0x100000005 is stored as 5. Going through uint32_t makes
        // the cut explicit before the sign is applied.
        mOwnInts[slotOf(kOwnIntKeys, k)].store(static_cast<int32_t>(static_cast<uint32_t>(value)), kRelaxed);
        return 0;
    case 680:
    case 681:
        return setCmafReqSeqNo(k, v);
    default:
        return AVValue::setInt64Value(key, value);
    }
}

// Appends a number to a comma-separated text, so 7 followed by 8 gives "7,8". The lock is the one
// resetCmafReqSeqNo takes, which keeps an append from meeting a trim.
int DADuvuda::setCmafReqSeqNo(int key, long long n) {
    AVInteractionContainer& c = mPanel->container();
    const int k = valueKey(key);
    if (k != 680 && k != 681) return -1;
    yqbkit::ScopedLock lock(mTextWriteLock);
    std::string& list = k == 680 ? c.text680 : c.text681;
    // The limit counts characters, not numbers, and is tested before the append. A list of exactly
    // 1024 characters still grows, by a comma and up to 20 characters, to at most 1045.
    if (list.size() > kCmafListLimit) list.clear();
    if (!list.empty()) list += ',';
    list += std::to_string(n);
    return 0;
}

// Drops the front of a list up to a character position. For "7,8,9", position 1 is a comma and is
// removed too, leaving "8,9"; position 2 is the digit 8 and also leaves "8,9". Keys 25176 and
// 25177 stand for the lists of 680 and 681, and other keys do nothing.
int DADuvuda::resetCmafReqSeqNo(int key, int position) {
    AVInteractionContainer& c = mPanel->container();
    const int k = valueKey(key);
    if (k != 25176 && k != 25177) return 0;
    yqbkit::ScopedLock lock(mTextWriteLock);
    std::string& list = k == 25176 ? c.text680 : c.text681;
    // A negative position becomes a very large unsigned number, so it passes the end of the list
    // and empties it.
    const size_t pos = static_cast<size_t>(static_cast<unsigned int>(position));
    if (pos >= list.size()) {
        list.clear();
        return 0;
    }
    const bool comma = list[pos] == ',';
    list.erase(0, pos + (comma ? 1 : 0));
    return 0;
}

// ---- getValue ----

int DADuvuda::getValue(int key, void* out, unsigned long size) const {
    if (out == nullptr) return -1;
    // Any store result but -1 is reported as 0, so a caller cannot see the store's own code here.
    if (mPanel->getValue(key, out, size) != -1) return 0;
    const int k = valueKey(key);
    switch (k) {
    case 149: {
        // A larger buffer is accepted for the outlet values, and only its first four bytes are
        // written. Keys 335, 342 and 1123 to 1126 insist on exactly four.
        if (size < kRealSize) return -1;
        const Strong<AudioOutlet> audio = held(mAudioOutlet);
        return writeReal(out, audio ? audio->getMaxVolume() : 0.0f);
    }
    case 299: {
        if (size < kRealSize) return -1;
        const Strong<AVOutlet> video = held(mVideoOutlet);
        // Without a video outlet this gives -1, whereas key 314 gives 0 in the same situation.
        return writeReal(out, video ? video->getEstimateFps() : -1.0f);
    }
    case 314: {
        if (size < kRealSize) return -1;
        const Strong<AVOutlet> video = held(mVideoOutlet);
        return writeReal(out, video ? video->getOriginalFps() : 0.0f);
    }
    case 335:
    case 342:
        if (size != kRealSize) return -1;
        return writeReal(out, (k == 335 ? mValue335 : mValue342).load(kRelaxed));
    case 1123:
    case 1124:
    case 1125:
    case 1126: {
        // These estimates return -1.0 when the pipeline lock is busy or the mode does not supply
        // them. The call still succeeds, so the caller has to look at the number and not only at
        // the result code.
        if (size != kRealSize) return -1;
        float value;
        if (k == 1123) {
            value = getEstimatedBandwidthInBitsPerSecond();
        } else if (k == 1124) {
            value = getEstimatedBandwidthAverage();
        } else if (k == 1125) {
            value = getEstimatedBandwidthStandardDeviation();
        } else {
            value = getBandwidthEstimationSamplesStandardDeviation();
        }
        return writeReal(out, value);
    }
    default:
        return AVSource::getValue(key, out, size);
    }
}

// ---- getPtrValue ----

long DADuvuda::getPtrValue(int key) const {
    // Zero is the store's sign for nothing held, so a key stored as null also goes on to the
    // switch.
    const long stored = mPanel->getPtrValue(key);
    if (stored != 0) return stored;
    switch (valueKey(key)) {
    case 512:
        return reinterpret_cast<long>(getFrameWillRenderCallback());
    case 1174:
        return reinterpret_cast<long>(getAudioMetricBufferCallback());
    case 515: case 516: case 517: case 518: case 519: case 538: case 543: case 546:
        return modulePtr(held(mDecoders[0]), key);
    case 520: case 521: case 530: case 552: case 553: case 651: case 652: case 653: case 1071:
        return modulePtr(held(mFormater), key);
    case 539:
    case 540:
        return modulePtr(held(mVideoOutlet), key);
    case 567:
        return reinterpret_cast<long>(ffmpeg::thirdPartyProtocolNameText());
    case 682:
        // Hands out the address of the mutex itself, so that the receiver locks the same object as
        // the player. The pointer is good only while the player exists.
        return reinterpret_cast<long>(&const_cast<DADuvuda*>(this)->mLiveAbrMutex);
    case 865: case 866: case 869: case 901:
        // Answered here so that these keys do not reach the base class.
        return 0;
    case 867:
        return modulePtr(held(mPlayer), key);
    case 868:
        return reinterpret_cast<long>(getFrameTimeInfo());
    case 1134:
        return reinterpret_cast<long>(const_cast<DADuvuda*>(this)->getSeekTimeCostInfo());
    case 1146:
        return modulePtr(held(mAudioOutlet), key);
    default:
        return AVSource::getPtrValue(key);
    }
}

// ---- objects ----

int DADuvuda::getStrong(int key, Strong<BaseRef>& out) const {
    // The option store holds no objects of this kind.
    switch (valueKey(key)) {
    case 194: {
        // A counted reference to this object is made for the caller, which keeps the player alive
        // for as long as it holds out.
        Strong<DADuvuda> self(const_cast<DADuvuda*>(this));
        out.reset(std::move(self));
        return 0;
    }
    case 354:
        out.drop();
        return 0;
    case 522: case 523: case 989: case 1086: case 1087: case 1089: case 1185:
        // Without a formater the result is 0 and out stays as it was, so a caller must check out
        // and not only the code.
        if (const auto module = held(mFormater)) return module->getStrong(key, out);
        return 0;
    case 1175:
    case 1176:
        if (const auto module = held(mAudioGraph)) return module->getStrong(key, out);
        return 0;
    default:
        return AVSource::getStrong(key, out);
    }
}

// The store is asked before the base class, unlike in getStrong, which does not consult it.
int DADuvuda::setStrong(int key, const Strong<BaseRef>& object) {
    const int stored = mPanel->setStrong(key, object);
    if (stored != -1) return stored;
    return AVSource::setStrong(key, object);
}

// ---- getInt64ValueSpecific ----

long long DADuvuda::getInt64ValueSpecific(int key, long long defaultValue) const {
    const DADuvudaConfig& v = mPanel->values();
    // A value of 3 in i846 switches several keys below from module reads to values kept in the
    // configuration.
    const bool realTime = v.i846.load(kRelaxed) == 3;
    switch (valueKey(key)) {
    // These fields are read as they stand, so defaultValue has no effect on them.
    case 461: return v.ll461.load(kRelaxed);
    case 462: return v.ll462.load(kRelaxed);
    case 848: return v.ll848.load(kRelaxed);
    case 849: return v.ll849.load(kRelaxed);
    case 850: return v.ll850.load(kRelaxed);
    case 851: return v.ll851.load(kRelaxed);
    case 853: return v.ll853.load(kRelaxed);
    case 854: return v.ll854.load(kRelaxed);
    case 857: return v.ll857.load(kRelaxed);
    case 892: return v.ll892.load(kRelaxed);
    case 463:
    case 464: {
        const Strong<AVSource> formater = held(mFormater);
        // The formater has to exist even when the answer comes from the configuration, so both
        // keys read 0 without one.
        if (!formater) return 0;
        // The field numbers do not follow the keys: 463 reads ll863 and 464 reads ll861.
        if (realTime) return valueKey(key) == 463 ? v.ll863.load(kRelaxed) : v.ll861.load(kRelaxed);
        return moduleInt64(formater, key, defaultValue);
    }
    case 465:
        return realTime ? v.ll465.load(kRelaxed) : 0;
    case 466:
        return realTime ? v.ll466.load(kRelaxed) : 0;
    case 467:
        return moduleInt64(held(mDecoders[0]), key, defaultValue);
    case 468:
        return moduleInt64(held(mDecoders[1]), key, defaultValue);
    case 483:
    case 485:
        // Option 42174 decides which default the formater sees. With the option at 0, a caller's
        // default of -1 is replaced by 0 before the formater is asked.
        return moduleInt64(held(mFormater), key, configInt(42174, 0) != 0 ? defaultValue : 0);
    case 526: case 814: case 815:
        return moduleInt64(held(mFormater), key, defaultValue);
    default:
        return 0;
    }
}

// ---- module reads ----

int DADuvuda::getColorInfo(int key, int defaultValue) const {
    // The same code serves as the default for module reads, so a missing module and a module
    // without an answer look alike. The caller's defaultValue applies only to keys outside 205 to
    // 207.
    constexpr int kUnspecified = 2;
    switch (valueKey(key)) {
    case 205:
    case 206:
        if (const auto module = held(mFormater)) return module->getIntValue(key, kUnspecified);
        return kUnspecified;
    case 207: {
        const Strong<AVSource> formater = held(mFormater);
        const int fromFormater = formater ? formater->getIntValue(key, kUnspecified) : kUnspecified;
        // The formater's answer wins when it has one. The decoder is asked only after it reports 1
        // for key 234; otherwise the result stays unspecified.
        if (fromFormater != kUnspecified) return fromFormater;
        const Strong<AVSource> video = held(mDecoders[0]);
        if (video && video->getIntValue(234, -1) == 1) return video->getIntValue(key, kUnspecified);
        return kUnspecified;
    }
    default:
        return defaultValue;
    }
}

int DADuvuda::getDataSpaceInfo(int /*unused*/, int defaultValue) const {
    // The formater's own answer: a 1142 it handed up would come back here.
    if (const auto module = held(mFormater)) return module->getIntValue(1142 | kForwardStop, defaultValue);
    return defaultValue;
}

int DADuvuda::getCodecId(int /*unused*/) {
    const Strong<AVSource> formater = held(mFormater);
    return formater ? formater->getIntValue(7, -1) : -1;
}

// An explicit i160 wins, 0 included, because only -1 counts as unset. After that, play type 0
// gives 30 seconds, and other types give 30 on Wi-Fi and 60 elsewhere.
int DADuvuda::getMaxCacheSeconds(int /*unused*/) {
    const DADuvudaConfig& v = mPanel->values();
    const int cache = v.i160.load(kRelaxed);
    if (cache != -1) return cache;
    if (v.i25202.load(kRelaxed) == 0) return 30;
    return utils::AVNetwork::isWifi(mOsWrapper) ? 30 : 60;
}

// Prefers the formater's count and falls back to the bytes gathered by networkIOReadCallback when
// it is 0. The two are not added together, so one download is not counted twice.
long long DADuvuda::getNetworkDownloadSize() {
    const Strong<AVSource> formater = held(mFormater);
    const long long fromFormater = formater ? static_cast<long long>(formater->getInt64Value(163, 0)) : 0;
    if (fromFormater != 0) return fromFormater;
    return mNetworkDownloadSize.load(kRelaxed);
}

const char* DADuvuda::getFrameTimeInfo() const {
    if (mPanel->values().i846.load(kRelaxed) != 3) return nullptr;
    // The text is built before the lock is taken, so the lock covers only the list of texts.
    std::string text = stopInfo();
    if (text.empty()) return nullptr;
    yqbkit::ScopedLock lock(mFrameTimeLock);
    // A changed text is appended instead of replacing the last one, because callers hold raw
    // pointers to earlier texts; a repeated text adds nothing. The container has to keep its
    // elements in place when it grows, or those pointers would go stale.
    if (mFrameTimeTexts.empty() || mFrameTimeTexts.back() != text) mFrameTimeTexts.push_back(std::move(text));
    return mFrameTimeTexts.back().c_str();
}

// Selector 1 gives the position and 0 the duration, and others give 0. A duration of 0 may also
// mean that the lock was busy or that no formater exists.
int DADuvuda::retrieveI64(int selector) {
    if (selector == 1) return getCurrentPosition_l();
    if (selector != 0) return 0;
    if (!mSharedMutex.tryLockShared()) return 0;
    const int duration = held(mFormater) ? mMetrics->getIntValue(10000, 0) : 0;
    mSharedMutex.unlockShared();
    return duration;
}

// ---- bandwidth ----

namespace {

// Reads one estimate under the pipeline's shared lock, tried.
template <class Read>
float bandwidthRead(yqbkit::SharedMutex& lock, Read read) {
    // Tries the lock instead of waiting, so a caller is not held up while the pipeline is locked
    // exclusively. The unlock is a plain call, so read has to return normally; early returns
    // inside the lambdas are fine, as they end only the lambda.
    if (!lock.tryLockShared()) return -1.0f;
    const float value = read();
    lock.unlockShared();
    return value;
}

} // namespace

// Option 25179 picks the source. Mode 1 multiplies the value of key 683 by 1000, so 2500 becomes
// 2500000; mode 2 asks the shared estimator; another mode gives -1. The const_cast is needed
// because locking changes the mutex inside a const method.
float DADuvuda::getEstimatedBandwidthInBitsPerSecond() const {
    return bandwidthRead(const_cast<yqbkit::SharedMutex&>(mSharedMutex), [this]() {
        const int mode = getIntValue(25179, -1);
        if (mode == 1) {
            float speed = 0.0f;
            if (mPanel->getValue(683, &speed, sizeof(speed)) != 0 &&
                AVSource::getValue(683, &speed, sizeof(speed)) != 0) {
                return -1.0f;
            }
            return speed * 1000.0f;
        }
        if (mode == 2) return static_cast<float>(utils::BandwidthEstimator::SharedInstance()->getEstimatedBandwidth());
        return -1.0f;
    });
}

// The average and the two deviations below come from the estimator alone, so mode 1 gives -1 for
// them although it does have a bandwidth.
float DADuvuda::getEstimatedBandwidthAverage() const {
    return bandwidthRead(const_cast<yqbkit::SharedMutex&>(mSharedMutex), [this]() {
        if (getIntValue(25179, -1) != 2) return -1.0f;
        return static_cast<float>(utils::BandwidthEstimator::SharedInstance()->getEstimatedBandwidthAverage());
    });
}

float DADuvuda::getEstimatedBandwidthStandardDeviation() const {
    return bandwidthRead(const_cast<yqbkit::SharedMutex&>(mSharedMutex), [this]() {
        if (getIntValue(25179, -1) != 2) return -1.0f;
        return static_cast<float>(
            utils::BandwidthEstimator::SharedInstance()->getEstimatedBandwidthStandardDeviation());
    });
}

float DADuvuda::getBandwidthEstimationSamplesStandardDeviation() const {
    return bandwidthRead(const_cast<yqbkit::SharedMutex&>(mSharedMutex), [this]() {
        if (getIntValue(25179, -1) != 2) return -1.0f;
        return static_cast<float>(utils::BandwidthEstimator::SharedInstance()->getSamplesStandardDeviation());
    });
}

// ---- locked forms ----

char* DADuvuda::getStringValue_l(int key) {
    // Returns a copy made with new[], which the caller must release with delete[]. Null stands for
    // a busy pipeline, a missing pointer or an empty text. The key has to be one whose pointer is
    // a C string, since the result is read up to its terminator.
    checkOpenLooperThread();
    if (!mSharedMutex.tryLockShared()) return nullptr;
    // The locked forms take mSharedMutex first and mValueLock second, and release them in reverse.
    // Taking them the other way round elsewhere could deadlock.
    mValueLock.lockShared();
    const char* text = reinterpret_cast<const char*>(getPtrValue(key));
    char* copy = nullptr;
    if (text != nullptr && text[0] != '\0') {
        const size_t n = std::strlen(text);
        copy = new char[n + 1];
        // The copy is finished while mValueLock is still held, so a setter that takes it
        // exclusively cannot change the text halfway. The extra byte is the terminator.
        std::memcpy(copy, text, n + 1);
    }
    mValueLock.unlockShared();
    mSharedMutex.unlockShared();
    return copy;
}

int DADuvuda::setStrong_l(int key, const Strong<BaseRef>& object) {
    checkOpenLooperThread();
    if (!mSharedMutex.tryLockShared()) return -1;
    // Exclusive, unlike in the getters, so no locked read overlaps the change. The pipeline lock
    // stays shared, as this changes a value and not the set of modules.
    mValueLock.lock();
    int result = mPanel->setStrong(key, object);
    if (result == -1) result = AVSource::setStrong(key, object);
    mValueLock.unlock();
    mSharedMutex.unlockShared();
    return result;
}

int DADuvuda::getStrong_l(int key, Strong<BaseRef>& out) {
    // When the pipeline is busy the result is -1 and out is not touched.
    checkOpenLooperThread();
    if (!mSharedMutex.tryLockShared()) return -1;
    mValueLock.lockShared();
    const int result = getStrong(key, out);
    mValueLock.unlockShared();
    mSharedMutex.unlockShared();
    return result;
}

int DADuvuda::setString_l(int key, yqbkit::String text) {
    mPanel->setString(key, std::move(text));
    return 0;
}

// ---- metrics ----

int DADuvuda::getMetricInt(int key, int defaultValue) { return mMetrics->getIntValue(key, defaultValue); }

long long DADuvuda::getMetricInt64(int key, long long defaultValue) {
    return mMetrics->getInt64Value(key, defaultValue);
}

yqbkit::String DADuvuda::getMetricString(int key) { return mMetrics->getString(key); }

int DADuvuda::getMetricValue(int key, void* out, unsigned long size) {
    // The metrics take the size as an int, so a size that would not fit is refused before the
    // cast.
    if (size > static_cast<unsigned long>(INT_MAX)) return -1;
    return mMetrics->getValue(key, out, static_cast<int>(size));
}

// Returns a counted reference, so the metrics stay readable even if the player lets go of its own.
yqbkit::RefPtr<AVMetrics> DADuvuda::getMetrics() const { return mMetrics; }

yqbkit::RefPtr<AVOsWrapper> DADuvuda::getOsWrapper() const { return mPanel->container().osWrapper(); }

// ---- per-key setters ----

int DADuvuda::setNetworkAdaptParams(int key, int value) {
    // The value is stored before the player is looked up, so with no player the call still
    // succeeds and the setting is kept. An unknown key is refused before anything is stored or
    // sent.
    DADuvudaConfig& v = mPanel->values();
    switch (valueKey(key)) {
    case 152:
        v.i152.store(value, kRelaxed);
        break;
    case 25163:
        v.i25163.store(value, kRelaxed);
        break;
    case 25233:
        v.i25233.store(value, kRelaxed);
        break;
    case 25234:
        v.i25234.store(value, kRelaxed);
        break;
    default:
        return -1;
    }
    if (const Strong<AVPlayer> player = held(mPlayer)) {
        ACC_LOG(AV_LOG_LEVEL_INFO, "setNetworkAdaptParams, key: %d, value: %d", key, value);
        player->setIntValue(key, value);
    }
    return 0;
}

// The variant for fractional values follows the same order: parse, store, then forward the
// original bytes to the player if there is one.
int DADuvuda::setNetworkAdaptParams(int key, const void* data, unsigned long size) {
    float real;
    if (!readReal(data, size, real)) return -1;
    DADuvudaConfig& v = mPanel->values();
    switch (valueKey(key)) {
    case 37008:
        v.f37008.store(real, kRelaxed);
        break;
    case 37024:
        v.f37024.store(real, kRelaxed);
        break;
    default:
        return -1;
    }
    if (const Strong<AVPlayer> player = held(mPlayer)) {
        ACC_LOG(AV_LOG_LEVEL_INFO, "setNetworkAdaptParams, key: %d, value: %f", key, static_cast<double>(real));
        player->setValue(key, data, size);
    }
    return 0;
}

int DADuvuda::setCapturing(int value) {
    // Bit 0: the video side is done, bit 1: the audio side; a capture of
    // kind 1 or 3 takes no audio.
    mCaptureBits.store(0, kRelaxed);
    // The bits are prepared before an outlet hears of the capture. Clearing them afterwards could
    // wipe out the mark of a side that finished at once.
    mCaptureValue.store(value, kRelaxed);
    if (value == 1 || value == 3) mCaptureBits.store(2, kRelaxed);
    if (const Strong<AVOutlet> video = held(mVideoOutlet)) {
        video->setIntValue(236, value);
    } else {
        // A side without an outlet counts as done, otherwise the capture would wait for it in
        // vain. With value 1 and no video outlet, the bits become 2 | 1 = 3, which means both
        // sides are done.
        mCaptureBits.fetch_or(1, kRelaxed);
    }
    if (const Strong<AudioOutlet> audio = held(mAudioOutlet)) {
        audio->setIntValue(236, value);
    } else {
        mCaptureBits.fetch_or(2, kRelaxed);
    }
    return 0;
}

int DADuvuda::setAudioTrackSessionId(int id) {
    ACC_LOG(AV_LOG_LEVEL_INFO, "sessionId:%d", id);
    // Kept in the configuration whether or not an audio outlet exists to receive it now.
    mPanel->values().i356.store(id, kRelaxed);
    if (const auto module = held(mAudioOutlet)) module->setIntValue(356, id);
    return 0;
}

int DADuvuda::setDynamicThreadPriority(int value) {
    ACC_LOG(AV_LOG_LEVEL_INFO, "value:%d", value);
    // One pack on the stack serves seven modules in turn, so no module may keep the pointer after
    // write returns. The value is not stored here, and a module created later does not get it from
    // this call.
    AVCtlPack1 pack(kCtlThreadPriority, 931, value);
    writeControl(held(mPlayer), &pack);
    writeControl(held(mFormater), &pack);
    writeControl(held(mDecoders[0]), &pack);
    writeControl(held(mDecoders[1]), &pack);
    writeControl(held(mAudioGraph), &pack);
    writeControl(held(mVideoOutlet), &pack);
    writeControl(held(mAudioOutlet), &pack);
    return 0;
}

int DADuvuda::setAudioVolumeFadeMode(int mode) {
    ACC_LOG(AV_LOG_LEVEL_INFO, "mode:%d", mode);
    // The result is 0 even when the lock is busy and the mode was not delivered.
    if (mSharedMutex.tryLockShared()) {
        if (const auto module = held(mAudioOutlet)) module->setIntValue(1108, mode);
        mSharedMutex.unlockShared();
    }
    return 0;
}

int DADuvuda::setUseMachTime(int value) {
    ACC_LOG(AV_LOG_LEVEL_INFO, "setUseMachTime === %d", value);
    // The switch belongs to AVTime and not to this player, so it also affects other players in the
    // process.
    utils::AVTime::setEnableMachTime(value);
    return 0;
}

int DADuvuda::setPlayerZVApEffectType(int type) {
    mPanel->values().i1200.store(type, kRelaxed);
    if (const Strong<AVSource> graph = held(mAudioGraph)) {
        // The graph gets this change as a control buffer and not through setIntValue; the pack
        // lives only until the end of this block.
        AVCtlPack1 pack(kCtlAudioEffectType, 1200, type);
        graph->write(&pack);
    }
    return 0;
}

int DADuvuda::setOptimizeLivePtsRollback(int value) {
    ACC_LOG(AV_LOG_LEVEL_INFO, "setOptimizeLivePtsRollback:%d", value);
    mPanel->values().i25101.store(value, kRelaxed);
    if (const auto module = held(mFormater)) module->setIntValue(25101, value);
    return 0;
}

int DADuvuda::setBufferingEndMilliseconds(int ms) {
    mPanel->values().i25155.store(ms, kRelaxed);
    // The time is stored in each case, but a running formater is told only when option 49052 is 2.
    if (configInt(49052, 0) != 2) return 0;
    if (const Strong<AVSource> formater = held(mFormater)) {
        AVCtlPack1 pack(kCtlBufferingEndTime, 289, ms);
        formater->write(&pack);
    }
    return 0;
}

int DADuvuda::setAudioStreamType(int type) {
    ACC_LOG(AV_LOG_LEVEL_INFO, "type:%d", type);
    mPanel->values().i25200.store(type, kRelaxed);
    if (const auto module = held(mAudioOutlet)) module->setIntValue(25200, type);
    return 0;
}

int DADuvuda::setPlayType(int type) {
    DADuvudaConfig& v = mPanel->values();
    v.i25202.store(type, kRelaxed);
    // The type is passed to the handler and the system wrapper only while i846 is 0; in other
    // modes it is just stored.
    if (v.i846.load(kRelaxed) == 0) {
        // The acquire load pairs with the release store that announces the looper, so mHandler is
        // seen fully set up. Using mHandler without this test could reach it too early.
        if (mLooperReady.load(std::memory_order_acquire)) mHandler->setIdentity(type);
        if (mOsWrapper) mOsWrapper->setScene(type);
    }
    return 0;
}

int DADuvuda::setPositionUpdateInterval(int interval) {
    ACC_LOG(AV_LOG_LEVEL_INFO, "positionUpdateInterval:%d", interval);
    // Intervals from 1 to 199 are raised to 200, so 50 becomes 200, while 0 and negative numbers
    // pass unchanged. The raised number is what gets stored and sent.
    if (interval > 0 && interval < kMinPositionInterval) interval = kMinPositionInterval;
    mPanel->values().i25237.store(interval, kRelaxed);
    if (const auto module = held(mPlayer)) module->setIntValue(25237, interval);
    return 0;
}

int DADuvuda::setOriSource(int value) {
    // The choice goes straight to the video outlet and is not stored, so it has no effect when the
    // lock is busy or there is no outlet.
    if (mSharedMutex.tryLockShared()) {
        if (const Strong<AVOutlet> video = held(mVideoOutlet)) {
            AVCtlPack1 pack(kCtlSourceChoice, 138, value);
            video->write(&pack);
        }
        mSharedMutex.unlockShared();
    }
    return 0;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
