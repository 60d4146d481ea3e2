/*
 * Maps integer keys to a player's stored values, shared objects and texts. Each accessor reduces
 * the key with valueKey and switches on the result. The cases for plain values come from including
 * AVInteractionPanelKeys.def again and again under different row macros, while the cases for
 * shared objects are written out and call mContainer. Keys without a case go to the AVValue base
 * or give the caller's default, and strings go to mStrings. AVPlayer asks this store first and
 * reads an answer of -1, 0 or the default as "not here", so these return values steer its routing.
 */
#include "player/AVInteractionPanel.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/zvm/AVConfig.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/AVSource.h"
#include "core/zvm/StrConfig.h"
#include "core/zvm/AVFactory.h"
#include "player/AVPlayerHolder.h"
#include "player/PipelineLoader.h"
#include "player/PlayerTraits.h"
#include "core/zvm/AVClock.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Relaxed access makes each value whole but orders nothing between keys: a thread that sees a new
// value under one key may still see the old one under another. Pointers therefore use release and
// acquire instead.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Key 25029 stores at most this.
constexpr int kMaxValue25029 = 1000;

// A 4-byte value travels only with a buffer and a length of exactly 4.
constexpr unsigned long kRealSize = 4;

// Makes sure mStrings is never null, which getString and setString rely on: both dereference it
// without a test.
yqbkit::RefPtr<StrConfig> stringsOrNew(const yqbkit::RefPtr<StrConfig>& strings) {
    return strings ? strings : yqbkit::RefPtr<StrConfig>::makeNew();
}

// Hands `out` a new reference to the object through its own typed reset.
template <class T>
int handOut(T* object, yqbkit::RefDyn<yqbkit::BaseRef>& out) {
    // Callers pass get() of a temporary RefPtr. That temporary lives until the whole call
    // expression ends, so the object stays alive while this new reference is made.
    yqbkit::RefDyn<T> holder(object);
    out.reset(std::move(holder));
    return 0;
}

// An empty text reads as 0, the same as a key that is not set. Any other result points into the
// string itself, so it holds only until the player changes or destroys that text.
long textAddress(const std::string& text) { return text.empty() ? 0 : reinterpret_cast<long>(text.c_str()); }

}  // namespace

AVInteractionPanel::AVInteractionPanel(const yqbkit::RefPtr<const AVConfig>& config,
                                       const yqbkit::RefPtr<AVMetrics>& metrics,
                                       const yqbkit::RefPtr<StrConfig>& strings)
    : mConfig(config), mMetrics(metrics), mStrings(stringsOrNew(strings)) {}

AVInteractionPanel::~AVInteractionPanel() = default;

// ---- int table ----

#define ZV_INT_SET_RW(k, m)               \
    case k:                               \
        mValues.m.store(value, kRelaxed); \
        return 0;
// Expands to nothing, so a read-only key has no case in the setter and takes the default branch
// like an unknown key.
#define ZV_INT_SET_RO(k, m)
#define ZV_INT_SET_WO ZV_INT_SET_RW
// Any non-zero input becomes 1: both 5 and -3 are stored as 1, and 0 stays 0.
#define ZV_INT_SET_BYTE(k, m)                          \
    case k:                                            \
        mValues.m.store(value != 0 ? 1 : 0, kRelaxed); \
        return 0;
// Limits only the upper side: 1500 is stored as 1000, while 1000 and -5 are stored unchanged. The
// caller gets 0 either way and is not told of the cut.
#define ZV_INT_SET_CAP(k, m)                                                        \
    case k:                                                                         \
        mValues.m.store(value > kMaxValue25029 ? kMaxValue25029 : value, kRelaxed); \
        return 0;

int AVInteractionPanel::setIntValue(int key, int value) {
    switch (valueKey(key)) {
// The access column of each row is pasted onto the macro name, so a row marked CAP expands through
// ZV_INT_SET_CAP. A new access word needs both a SET and a GET macro, or the build fails.
#define ZV_INT_KEY(k, m, access) ZV_INT_SET_##access(k, m)
#include "player/AVInteractionPanelKeys.def"
    default:
        return AVValue::setIntValue(key, value);
    }
}

#define ZV_INT_GET_RW(k, m) \
    case k:                 \
        return mValues.m.load(kRelaxed);
#define ZV_INT_GET_RO ZV_INT_GET_RW
// A write-only key gets no case here, so reading it returns defaultValue even after a successful
// set.
#define ZV_INT_GET_WO(k, m)
#define ZV_INT_GET_BYTE ZV_INT_GET_RW
#define ZV_INT_GET_CAP ZV_INT_GET_RW

int AVInteractionPanel::getIntValue(int key, int defaultValue) const {
    switch (valueKey(key)) {
#define ZV_INT_KEY(k, m, access) ZV_INT_GET_##access(k, m)
#include "player/AVInteractionPanelKeys.def"
    default:
        // Nothing tells the caller that the key was unknown: the default comes back just as a
        // stored value would.
        return defaultValue;
    }
}

// ---- int64 table ----

#define ZV_INT64_SET_RW(k, m)                                   \
    case k:                                                     \
        mValues.m.store(static_cast<int64_t>(value), kRelaxed); \
        return 0;
#define ZV_INT64_SET_RO(k, m)
// For fields kept as 32 bits. Only the low half of the value survives: 0x100000005 is stored as 5,
// and 0xFFFFFFFF is stored as -1.
#define ZV_INT64_SET_I32(k, m)                                                         \
    case k:                                                                            \
        mValues.m.store(static_cast<int32_t>(static_cast<uint32_t>(value)), kRelaxed); \
        return 0;
#define ZV_INT64_SET_I32_RO(k, m)

int AVInteractionPanel::setInt64Value(int key, unsigned long long value) {
    switch (valueKey(key)) {
#define ZV_INT64_KEY(k, m, access) ZV_INT64_SET_##access(k, m)
#include "player/AVInteractionPanelKeys.def"
    default:
        return AVValue::setInt64Value(key, value);
    }
}

// Widening goes through int64_t so that a 32-bit field keeps its sign: a stored -1 is returned as
// 0xFFFFFFFFFFFFFFFF, which a caller casting to a signed 64-bit type reads as -1 again.
#define ZV_INT64_GET_RW(k, m) \
    case k:                   \
        return static_cast<unsigned long long>(static_cast<int64_t>(mValues.m.load(kRelaxed)));
#define ZV_INT64_GET_RO ZV_INT64_GET_RW
#define ZV_INT64_GET_I32 ZV_INT64_GET_RW
#define ZV_INT64_GET_I32_RO ZV_INT64_GET_RW

unsigned long long AVInteractionPanel::getInt64Value(int key, unsigned long long defaultValue) const {
    switch (valueKey(key)) {
#define ZV_INT64_KEY(k, m, access) ZV_INT64_GET_##access(k, m)
#include "player/AVInteractionPanelKeys.def"
    // Without a holder this gives 0, not defaultValue. getPtrValue answers the same key with the
    // same address.
    case 909:
        return reinterpret_cast<uintptr_t>(mContainer.playerHolder());
    default:
        return defaultValue;
    }
}

// ---- value table ----

#define ZV_REAL_SET_RW(k, m)                                 \
    case k: {                                                \
        if (data == nullptr || size != kRealSize) return -1; \
        float real;                                          \
        std::memcpy(&real, data, kRealSize);                 \
        mValues.m.store(real, kRelaxed);                     \
        return 0;                                            \
    }
#define ZV_REAL_SET_RO(k, m)
// The answer is setText's own and not a fixed 0, so a key that is known here can still report a
// failure.
#define ZV_TEXT_SET(k, m) \
    case k:               \
        return DADuvudaConfig::setText(mValues.m, data, size);
// Stores the address and copies nothing, so the pointed-to data must outlive its use by readers.
// The release store pairs with the acquire load in ZV_TEXT_GET_PTR: a thread that reads the
// pointer also sees what was written to the data before it was set.
#define ZV_PTR_SET(k, m)                                                     \
    case k:                                                                  \
        mValues.m.store(const_cast<void*>(data), std::memory_order_release); \
        return 0;

int AVInteractionPanel::setValue(int key, const void* data, unsigned long size) {
    // For the object keys below, data is the object's own address. The casts from void* adjust
    // nothing, so the caller must pass a pointer already converted to exactly the interface type
    // named in the case.
    void* const pointer = const_cast<void*>(data);
    switch (valueKey(key)) {
#define ZV_REAL_KEY(k, m, access) ZV_REAL_SET_##access(k, m)
#define ZV_TEXT_KEY(k, m, access) ZV_TEXT_SET(k, m)
#define ZV_PTR_KEY(k, m, access) ZV_PTR_SET(k, m)
#include "player/AVInteractionPanelKeys.def"
    case 505:
        mContainer.setAudioProcessor(static_cast<HostAudioProcessor*>(pointer));
        return 0;
    case 506:
        mContainer.setObject506(pointer);
        return 0;
    case 368:
        mContainer.setLoadControl(static_cast<LoadControlInterface*>(pointer));
        return 0;
    case 375:
        mContainer.setMediaTransport(static_cast<MediaTransportInterface*>(pointer));
        return 0;
    case 805:
        mContainer.setMaskInfo(static_cast<MaskInfoInterface*>(pointer));
        return 0;
    case 811:
        mContainer.setBarrageInfo(static_cast<MaskInfoInterface*>(pointer));
        return 0;
    case 831:
        mContainer.setSubInfo(static_cast<SubInfoInterface*>(pointer));
        return 0;
    default:
        return AVValue::setValue(key, data, size);
    }
}

// Takes no access column, so read-only reals can be read too. A wrong length or a null buffer
// gives -1 and leaves the buffer untouched.
#define ZV_REAL_GET(k, m)                                   \
    case k: {                                               \
        if (out == nullptr || size != kRealSize) return -1; \
        const float real = mValues.m.load(kRelaxed);        \
        std::memcpy(out, &real, kRealSize);                 \
        return 0;                                           \
    }

int AVInteractionPanel::getValue(int key, void* out, unsigned long size) const {
    switch (valueKey(key)) {
#define ZV_REAL_KEY(k, m, access) ZV_REAL_GET(k, m)
#include "player/AVInteractionPanelKeys.def"
    default:
        return AVValue::getValue(key, out, size);
    }
}

// ---- pointer table ----

int AVInteractionPanel::setPtrValue(int key, long value) {
    switch (valueKey(key)) {
    // A value of 0 arrives as a null text, which leaves the stored one as it is, yet the answer is
    // still 0. To clear it, pass the address of an empty text.
    case 151:
        mContainer.setUrl(reinterpret_cast<const char*>(value));
        return 0;
    case 168:
        mContainer.setName(reinterpret_cast<const char*>(value));
        return 0;
    // The number must come from an AVSource pointer. If it was made from a derived class pointer
    // whose AVSource part lies at another address, this cast would yield a wrong object.
    case 187:
        mContainer.setSocketPool(reinterpret_cast<AVSource*>(value));
        return 0;
    default:
        return AVValue::setPtrValue(key, value);
    }
}

#define ZV_TEXT_GET_PTR(k, m) \
    case k:                   \
        return reinterpret_cast<long>(mValues.m.load(std::memory_order_acquire));
// Texts and pointers marked SET get no case in getPtrValue, so they can be stored but their
// address is not handed out there.
#define ZV_TEXT_GET_SET(k, m)
#define ZV_PTR_GET_PTR ZV_TEXT_GET_PTR
#define ZV_PTR_GET_SET(k, m)

long AVInteractionPanel::getPtrValue(int key) const {
    switch (valueKey(key)) {
#define ZV_TEXT_KEY(k, m, access) ZV_TEXT_GET_##access(k, m)
#define ZV_PTR_KEY(k, m, access) ZV_PTR_GET_##access(k, m)
#include "player/AVInteractionPanelKeys.def"
    case 85:
        return reinterpret_cast<long>(AVInteractionContainer::kSupportSampleRates.rates);
    case 86:
        return reinterpret_cast<long>(AVInteractionContainer::kSupportFormats);
    case 151:
        return reinterpret_cast<long>(mContainer.url());
    case 168:
        return reinterpret_cast<long>(mContainer.name());
    case 177:
        return reinterpret_cast<long>(mContainer.logContext());
    case 187:
        return reinterpret_cast<long>(mContainer.socketPool());
    case 368:
        return reinterpret_cast<long>(mContainer.loadControl());
    case 375:
        return reinterpret_cast<long>(mContainer.mediaTransport());
    case 805:
        return reinterpret_cast<long>(mContainer.maskInfo());
    case 811:
        return reinterpret_cast<long>(mContainer.barrageInfo());
    case 831:
        return reinterpret_cast<long>(mContainer.subInfo());
    case 496:
        return textAddress(mContainer.text496);
    case 680:
        return textAddress(mContainer.text680);
    case 681:
        return textAddress(mContainer.text681);
    case 953:
        return textAddress(mContainer.text953);
    case 505:
        return reinterpret_cast<long>(mContainer.audioProcessor());
    case 506:
        return reinterpret_cast<long>(mContainer.object506());
    case 547:
        return reinterpret_cast<long>(mValues.codecName547);
    case 548:
        return reinterpret_cast<long>(mValues.codecName548);
    case 909:
        return reinterpret_cast<long>(mContainer.playerHolder());
    default:
        return AVValue::getPtrValue(key);
    }
}

bool AVInteractionPanel::takePtrValue(int key, long expected) {
    // An expected value of 0 is refused first, since it would match an empty slot and report a
    // processor as taken when there was none.
    if (valueKey(key) != 505 || expected == 0) return false;
    return mContainer.takeAudioProcessor(reinterpret_cast<HostAudioProcessor*>(expected));
}

// ---- objects ----

int AVInteractionPanel::setStrong(int key, const Strong<zvm::BaseRef>& object) {
    // No key of this panel holds a Strong object, so both Strong calls go straight to the base.
    return AVValue::setStrong(key, object);
}

int AVInteractionPanel::getStrong(int key, Strong<zvm::BaseRef>& out) const { return AVValue::getStrong(key, out); }

int AVInteractionPanel::setRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    // Left unset on purpose: the default branch returns, so every path that reaches setClock has
    // chosen a slot.
    AVInteractionContainer::ClockSlot slot;
    switch (valueKey(key)) {
    case 93:
        slot = AVInteractionContainer::kMainClock;
        break;
    case 94:
        slot = AVInteractionContainer::kAudioClock;
        break;
    case 95:
        slot = AVInteractionContainer::kVideoClock;
        break;
    default:
        return AVValue::setRefDyn(key, std::move(object));
    }
    // Only a clock (or nothing) may go into a clock slot; another object
    // stays with the caller.
    AVClock* clock = dynamic_cast<AVClock*>(object.getBase());
    if (clock == nullptr && object) return -1;
    // The new holder is made before the caller's one lets go, so the clock is held throughout. An
    // empty object passes the test above with a null clock and so clears the slot.
    yqbkit::RefPtr<AVClock> taken(clock);
    object.drop();
    mContainer.setClock(slot, std::move(taken));
    return 0;
}

int AVInteractionPanel::getRefDyn(int key, yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    switch (valueKey(key)) {
    case 93:
        return handOut(mContainer.clock(AVInteractionContainer::kMainClock).get(), out);
    case 94:
        return handOut(mContainer.clock(AVInteractionContainer::kAudioClock).get(), out);
    case 95:
        return handOut(mContainer.clock(AVInteractionContainer::kVideoClock).get(), out);
    case 178:
        return handOut(mContainer.osWrapper().get(), out);
    // Configuration and metrics are fixed at construction, so they are read directly; the other
    // objects can be replaced and are fetched through the container's copying getters.
    case 179:
        return handOut(mConfig.get(), out);
    case 180:
        return handOut(mMetrics.get(), out);
    case 181:
        return handOut(mContainer.traits().get(), out);
    case 224:
        return handOut(mContainer.factory().get(), out);
    case 229:
        return handOut(mContainer.pipelineLoader().get(), out);
    default:
        return AVValue::getRefDyn(key, out);
    }
}

// ---- strings ----

yqbkit::String AVInteractionPanel::getString(int key) const { return mStrings->getString(valueKey(key)); }

void AVInteractionPanel::setString(int key, yqbkit::String&& text) {
    // Unlike the other setters this one reports nothing back. The key is reduced in the same way
    // as in getString, so a key carrying extra high bits reaches the same text.
    mStrings->setString(valueKey(key), std::move(text));
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
