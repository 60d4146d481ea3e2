/*
 * Takes in calls from outside the player: render and audio metric hooks, socket and read events,
 * host interfaces and traits, and requests from stream pads. The hooks and network events start
 * from a wrapper, which LivePlayer turns into a counted reference to a player that is not closed
 * or closing. Network events end up as times, flags and counters in the metrics or in numbered
 * values, and audio metric buffers are posted to the looper. The frame hook runs its receiver
 * directly in the calling thread. Pad requests mostly go on to the player's ordinary getters and
 * setters.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <json/json.h>

#include "core/utils/AVJson.h"
#include "core/utils/AVLogger.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVControlBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/Thread2.h"
#include "player/AVAbrTables.h"
#include "player/DADuvuda.h"
#include "core/zvm/FFioCallback.h"
#include "player/PlayerTraits.h"
#include "player/formats/MdlProtocol.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

const char* const kTag = "didi";
const char* const kFile = "zv_player";

#define CB_LOG(object, level, ...) av_logger_cprintf(level, kTag, object, kFile, __func__, __LINE__, __VA_ARGS__)

constexpr auto kRelaxed = std::memory_order_relaxed;

// Index or flag of events that concern no connection.
constexpr int kNoIndex = 0x9FFF;
// Index or flag of events of the whole session.
constexpr int kSessionIndex = 100;
constexpr int kStreamShift = 16;
// Saved addresses of this length or longer are cut to kIpCut characters.
constexpr size_t kIpLimit = 133;
constexpr size_t kIpCut = 131;

constexpr int kCodeSei = kCtlSei;
constexpr int kCodeLoudness = kCtlLoudnessResult;
constexpr int kNotifyAudioMetric = 87;

// A counted reference to the live player behind a wrapper, held for one
// call: null when there is no wrapper or player, the player is of another
// class, closed or closing.
class LivePlayer {
public:
    // The owner reference is taken before the checks, so the object cannot vanish while they run.
    // mPlayer is set only once they have all passed. A close that begins later does not clear it;
    // the reference merely keeps the object in existence until the call ends.
    explicit LivePlayer(const yqbkit::RefPtr<AVOsWrapper>& wrapper) {
        if (!wrapper) return;
        mOwner = wrapper->playerBox().strong();
        DADuvuda* player = dynamic_cast<DADuvuda*>(mOwner.get());
        if (player == nullptr) return;
        if (player->getState() == utils::AVState::kClosed || player->isWillClosed()) return;
        mPlayer = player;
    }
    LivePlayer(const LivePlayer&) = delete;
    LivePlayer& operator=(const LivePlayer&) = delete;

    DADuvuda* get() const { return mPlayer; }
    DADuvuda* operator->() const { return mPlayer; }
    explicit operator bool() const { return mPlayer != nullptr; }

private:
    Strong<AVBaseClass> mOwner;
    DADuvuda* mPlayer = nullptr;
};

// The wrapper of an I/O event: the calling module thread's, else (when
// allowed) the one the opaque record names.
yqbkit::RefPtr<AVOsWrapper> ioWrapper(intptr_t opaque, bool useOpaque) {
    // The thread's own wrapper is preferred, and the opaque record is read only without one. In
    // that case opaque has to be the address of a valid IoOpaque, because it is copied without
    // further checks.
    yqbkit::RefPtr<AVOsWrapper> wrapper = AVBaseThread::getTlsOsWrapper();
    if (!wrapper && useOpaque && opaque != 0) {
        IoOpaque record;
        std::memcpy(&record, reinterpret_cast<const void*>(opaque), sizeof(record));
        wrapper = static_cast<AVOsWrapper*>(record.wrapper);
    }
    return wrapper;
}

// Callers use this before indexing perStream458, so 0 to 2 is also the range of valid subscripts.
bool isIndex(int flag) { return flag >= 0 && flag <= 2; }

} // namespace

// ---- frame-will-render ----

void DADuvuda::handleFrameWillRender(yqbkit::RefPtr<AVOsWrapper>& wrapper, AVBuffer* buffer, std::string& text) {
    if (buffer == nullptr || !wrapper) return;
    LivePlayer player(wrapper);
    if (player) player->performFrameWillRenderCallback(buffer, text);
}

int DADuvuda::performFrameWillRenderCallback(AVBuffer* buffer, std::string& text) {
    const yqbkit::RefPtr<ondrix::zvplayer::TraitObject> receiver = getTraitObject(AlgoSeiTrait::kTraitType);
    AlgoSeiTrait* const trait = receiver ? dynamic_cast<AlgoSeiTrait*>(receiver.get()) : nullptr;
    // A registered trait shuts out the host callback completely, even when the cast to
    // AlgoSeiTrait fails; in that case nobody is called. The callback is looked up only when there
    // is no trait object.
    const FrameWillRenderFunction host =
        receiver ? nullptr
                 : reinterpret_cast<FrameWillRenderFunction>(mPanel->values().p512.load(std::memory_order_acquire));
    yqbkit::RefPtr<AVOsWrapper> holder;
    // The local reference keeps the wrapper alive through the host's call, which receives it as an
    // argument.
    if (host != nullptr) holder = mOsWrapper;
    // A text nobody takes is not made (it is made for every frame).
    if (trait == nullptr && (host == nullptr || !holder)) return 0;
    // A set of bits: 1 adds picture and SEI data, 2 statistics and 4 the original timestamp, so 5
    // means the first and the last. With 0 the receiver is still called, but with an empty text.
    const int parts = configInt(42178, 1);
    Json::Value root(Json::objectValue);

    if ((parts & 1) != 0 && buffer != nullptr) {
        root["PictType"] = buffer->getIntValue(2, -1);
        const char* data = reinterpret_cast<const char*>(buffer->getData());
        if (buffer->getIntValue(kCtlKeyCode, -1) == kCodeSei && data != nullptr) {
            // The SEI text ends at its terminator or at the buffer's end.
            const size_t n = strnlen(data, buffer->getSize());
            if (n > 0) {
                root["StreamExternInfo"] = std::string(data, n);
                // Without a payload type the default of -1 turns into the largest unsigned 64-bit
                // number, 18446744073709551615.
                root["SeiPayLoadType"] =
                    Json::UInt64(buffer->getInt64Value(1139, static_cast<unsigned long long>(-1LL)));
            }
        }
    }

    if ((parts & 2) != 0) {
        const int64_t now = utils::AVTime::getSystemTime();
        const int64_t last = mLastStatisticsTime.load(kRelaxed);
        // Statistics are added only once the interval of option 42179 has passed since the last
        // time; a negative last time means none were sent yet. Frames in between carry no
        // StatisticsInfo.
        if (last < 0 || now - last >= configInt(42179, 1000)) {
            // Both readings are cut to 32 bits and then widened, so their difference cannot
            // overflow. With 5000 decoded and 4800 played the result is 200; if playback is ahead,
            // it is 0.
            const int64_t decoded = static_cast<int32_t>(getInt64Value(527, 0));
            const int64_t played = static_cast<int32_t>(getInt64Value(438, 0));
            float speed = 1.0f;
            // A speed that cannot be read or is practically zero is reported as normal speed, 1.0.
            if (getValue(262, &speed, sizeof(speed)) != 0 || std::fabs(speed) <= 0.001f) speed = 1.0f;
            Json::Value statistics(Json::objectValue);
            statistics["AudioBufferBasedPTS"] = Json::Int64(decoded - played > 0 ? decoded - played : 0);
            statistics["PlaySpeed"] = static_cast<double>(speed);
            root["StatisticsInfo"] = statistics;
            mLastStatisticsTime.store(now, kRelaxed);
        }
    }

    if ((parts & 4) != 0 && !text.empty()) {
        Json::Value in;
        // The order matters: looking up a member by name is valid in JsonCpp only on an object or
        // null. A missing member reads as null, fails isInt64 and is left out.
        if (utils::av_parse_json(text, in) && in.isObject() && in["OriginalPts"].isInt64()) {
            root["OriginalPts"] = in["OriginalPts"].asInt64();
        }
    }

    std::string output;
    if (parts != 0) {
        output = utils::compactJsonText(root);
        output += '\n';
    }

    if (trait != nullptr) {
        trait->onFrameWillRender(buffer, output);
    } else {
        // The early return above guarantees that without a trait both host and holder are set, so
        // neither needs another test here.
        host(holder, buffer, output);
    }
    return 0;
}

// ---- audio metrics ----

void DADuvuda::handleAudioMetricBuffer(yqbkit::RefPtr<AVOsWrapper>& wrapper, AVBuffer* buffer, bool flag) {
    if (buffer == nullptr) return;
    LivePlayer player(wrapper);
    if (!player) {
        // Ownership of the buffer comes with the call, so it must be given back on this path;
        // otherwise performAudioMetricResultBuffer takes over that duty.
        buffer->giveBack();
        return;
    }
    player->performAudioMetricResultBuffer(buffer, flag);
}

void DADuvuda::performAudioMetricResultBuffer(AVBuffer* buffer, bool flag) {
    if (buffer == nullptr) return;
    const bool hasData = buffer->getData() != nullptr && buffer->getSize() > 0;
    // Only loudness results with data go on, and only once the looper is ready, as mHandler must
    // not be used before that. Everything else is given back here.
    if (buffer->getIntValue(kCtlKeyCode, -1) != kCodeLoudness || !hasData ||
        !mLooperReady.load(std::memory_order_acquire)) {
        buffer->giveBack();
        return;
    }
    AVMessage msg(kMsgIsNotify, sourceId(), kModulePlayerWrapper, kNotifyAudioMetric, flag ? 1 : 0, buffer);
    // The life id is stamped before posting, because the looper may handle the message straight
    // away.
    msg.lifeId = mPlayerLifeId.load(kRelaxed);
    mHandler->postMessage(msg, 0);
    // Gives the buffer back when the looper did not take it.
    msg.release();
}

// ---- network events ----

void DADuvuda::saveIpCallBack(intptr_t opaque, const char* ip, int index) {
    if (index == kNoIndex) return;
    // The opaque record is consulted only when an address was passed; without one the call ends
    // below in any case.
    LivePlayer player(ioWrapper(opaque, ip != nullptr));
    if (!player || ip == nullptr || ip[0] == '\0') return;
    AVMetrics& metrics = *player->mMetrics;
    uint8_t unset = 0;
    // Only the call that moves the flag from 0 to 1 stores the address, so two connections
    // reporting together do not both write the text. Later calls just update the times.
    if (metrics.atomicFlag.compare_exchange_strong(unset, 1, std::memory_order_acq_rel)) {
        // strnlen looks at no more than 133 characters. An address of 132 is kept whole, while one
        // of 133 or more is cut to its first 131.
        const size_t length = strnlen(ip, kIpLimit);
        metrics.setText(yqbkit::String(ip, length < kIpLimit ? length : kIpCut));
    }
    const int64_t now = utils::AVTime::getCurrentTimeOfDay();
    // An index that is neither the session nor 0 to 2 records no time, although its address may
    // have been saved above.
    if (index == kSessionIndex) {
        metrics.value14000.store(now, kRelaxed);
    } else if (isIndex(index)) {
        metrics.perStream458[index].store(now, kRelaxed);
    }
}

void DADuvuda::socketLogCallback(intptr_t opaque, int type, int flag) {
    if (flag == kNoIndex) return;
    LivePlayer player(ioWrapper(opaque, true));
    if (!player) return;
    DADuvuda* p = player.get();
    AVMetrics& metrics = *p->mMetrics;
    const int64_t now = utils::AVTime::getCurrentTimeOfDay();
    const unsigned long long stamp = static_cast<unsigned long long>(now);

    // Per-connection events: (session key, connection key, connection stage).
    struct Row {
        int type;
        int sessionKey; // -1: nothing for the session
        int indexKey;   // per-index key, or a one-slot key when oneSlot
        int stage;      // metrics 10003, 0: unchanged
        bool oneSlot;
    };
    // For type 1, the session gets key 658, while a connection gets key 459 and moves the stage to
    // 3. Type 6 has no session key, so a session event of that type changes nothing.
    static const Row kRows[] = {
        {1, 658, 459, 3, false}, {2, 659, 460, 4, false}, {4, 660, 643, 0, false}, {5, 661, 644, 0, false},
        {6, -1, 472, 1, false},  {7, -1, 453, 0, false},  {8, -1, 454, 0, false},  {9, -1, 455, 2, false},
        {10, -1, 456, 0, true},
    };

    if (type == 0 || (type >= 1 && type <= 10 && type != 3)) {
        // Must come before the code below, which uses the flag as an array subscript and as part
        // of a key.
        if (flag != kSessionIndex && !isIndex(flag)) {
            CB_LOG(p, AV_LOG_LEVEL_WARN, "error user_flag: %d", flag);
            return;
        }
        // Type 0 writes its time directly into the metrics and therefore has no row in the table.
        if (type == 0) {
            if (flag == kSessionIndex) {
                metrics.value14000.store(now, kRelaxed);
            } else {
                metrics.perStream458[flag].store(now, kRelaxed);
            }
            return;
        }
        for (const Row& row : kRows) {
            if (row.type != type) continue;
            if (flag == kSessionIndex) {
                // A session event stops here and leaves the playback stage alone.
                if (row.sessionKey >= 0) p->setInt64Value_l(row.sessionKey, stamp);
                return;
            }
            // The connection index is added above the low 16 bits: key 459 for connection 2
            // becomes 459 + 131072 = 131531, which setInt64Value splits again. A one-slot key is
            // sent without an index.
            p->setInt64Value_l(row.oneSlot ? row.indexKey : row.indexKey + (flag << kStreamShift), stamp);
            if (row.stage != 0) metrics.playbackStage.store(row.stage, kRelaxed);
            return;
        }
        return;
    }

    switch (type) {
    case 250:
        metrics.flag10006.store(1, kRelaxed);
        return;
    case 251: case 252: case 253:
        // Types 251, 252 and 253 are stored as 0, 1 and 2, with the flag beside them as a separate
        // value.
        metrics.value10004.store(type - 251, kRelaxed);
        metrics.value10005.store(flag, kRelaxed);
        return;
    case 1001: case 1002: case 1003:
        // Consecutive types map to consecutive keys: 1001 gives 662 and 1003 gives 664. The value
        // is the time of the event, and the flag is not used.
        p->setInt64Value_l(662 + (type - 1001), stamp);
        return;
    case 1004:
        p->setIntValue_l(667, flag);
        return;
    case 2001:
        // This event and the next switch the same key on and off; their flag is ignored.
        p->setIntValue_l(687, 1);
        return;
    case 2002:
        p->setIntValue_l(687, 0);
        return;
    case 2003:
        p->setIntValue_l(689, flag);
        return;
    case 2004:
        p->setIntValue_l(691, flag);
        return;
    case 2009:
        p->setIntValue_l(692, flag);
        return;
    case 4007:
        p->setIntValue_l(734, flag);
        return;
    case 4008:
        metrics.pair10002.store(flag, kRelaxed);
        return;
    default:
        return;
    }
}

void DADuvuda::networkIOReadCallback(intptr_t opaque, int type, int bytes) {
    LivePlayer player(ioWrapper(opaque, true));
    if (!player || type != 3) return;
    DADuvuda* p = player.get();
    // The sampler is told of every read, while the running total takes only positive counts, so an
    // error code or an empty read cannot lower it. getNetworkDownloadSize falls back on that
    // total.
    p->speedSamplerAdd(bytes);
    if (bytes > 0) p->mNetworkDownloadSize.fetch_add(bytes, kRelaxed);
    // Loaded once into a local, so the pointer that is tested is the one that is called even if
    // setExtraInfoCallback changes it in between.
    const ExtraInfoFunction extra = p->mExtraInfoCallback.load(kRelaxed);
    if (extra != nullptr) extra(0, 0, bytes, 0);
}

int DADuvuda::registerMdlProtocolHandle(void* table) { return zvmp_register_mdl_protocol(table); }

// ---- speed sampler ----

void DADuvuda::speedSamplerReset(int window) {
    // The same lock guards reset, add and read, because bytes arrive from network callbacks while
    // the speed may be read elsewhere.
    yqbkit::ScopedLock lock(mSpeedLock);
    mSpeedSampler.reset(window);
}

void DADuvuda::speedSamplerAdd(int bytes) {
    yqbkit::ScopedLock lock(mSpeedLock);
    mSpeedSampler.add(bytes);
}

int64_t DADuvuda::speedSamplerSpeed() const {
    yqbkit::ScopedLock lock(mSpeedLock);
    return mSpeedSampler.getSpeed();
}

// ---- host interfaces and traits ----

int DADuvuda::setMediaTransportInterface(MediaTransportInterface* object) {
    CB_LOG(this, AV_LOG_LEVEL_INFO, "MediaTransportInterface:%p", static_cast<void*>(object));
    // The pointer itself is passed as the data, and the size is that of a pointer, not of the
    // object. No reference is taken here, so the host has to manage the object's lifetime.
    mPanel->setValue(375, object, sizeof(object));
    return 0;
}

int DADuvuda::setLoadControlInterface(LoadControlInterface* object) {
    CB_LOG(this, AV_LOG_LEVEL_INFO, "LoadControlInterface:%p", static_cast<void*>(object));
    // This setter returns the store's own result; its sibling interface setters report 0
    // regardless.
    return mPanel->setValue(368, object, sizeof(object));
}

int DADuvuda::setMaskInfoInterface(MaskInfoInterface* object) {
    CB_LOG(this, AV_LOG_LEVEL_INFO, "MaskInfoInterface:%p", static_cast<void*>(object));
    mPanel->setValue(805, object, sizeof(object));
    return 0;
}

int DADuvuda::setAIBarrageInfoInterface(MaskInfoInterface* object) {
    CB_LOG(this, AV_LOG_LEVEL_INFO, "MaskInfoInterface:%p", static_cast<void*>(object));
    // The object has the same type as in setMaskInfoInterface but a key of its own, so both can be
    // set at once.
    mPanel->setValue(811, object, sizeof(object));
    return 0;
}

int DADuvuda::setSubInfoInterface(SubInfoInterface* object) {
    CB_LOG(this, AV_LOG_LEVEL_INFO, "SubInfoInterface:%p", static_cast<void*>(object));
    mPanel->setValue(831, object, sizeof(object));
    return 0;
}

void DADuvuda::setTraitObject(ondrix::zvplayer::TraitType type,
                              const yqbkit::RefPtr<ondrix::zvplayer::TraitObject>& object) {
    // The trait is stored before the modules are told, so a module that looks it up at once finds
    // the new object.
    if (yqbkit::RefPtr<ondrix::zvplayer::TraitContainer> traits = mPanel->container().traits()) {
        traits->setTrait(type, object);
    }
    // Waits for the lock instead of trying it, so a busy pipeline delays the notice but does not
    // lose it.
    mSharedMutex.lockShared();
    switch (type) {
    case 2:
        if (const Strong<AVOutlet> video = held(mVideoOutlet)) video->setIntValue(508, 1);
        break;
    case 1001:
        if (const Strong<AVOutlet> video = held(mVideoOutlet)) video->setIntValue(509, 1);
        break;
    case 3: {
        const bool bypass = mPanel->values().i25310.load(kRelaxed) != 0;
        // With i25310 set, the second decoder is told if it exists; otherwise the notice goes to
        // the audio graph. Only one of the two receives it.
        const Strong<AVSource> decoder = bypass ? held(mDecoders[1]) : Strong<AVSource>();
        const Strong<AVSource> graph = held(mAudioGraph);
        if (decoder) {
            decoder->setIntValue(510, 1);
        } else if (graph) {
            graph->setIntValue(510, 1);
        }
        break;
    }
    default:
        break;
    }
    mSharedMutex.unlockShared();
}

// ---- pad responder ----

int DADuvuda::receiveValue(yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key, const void* data, unsigned long size) {
    return setValue(key, data, size);
}

int DADuvuda::receiveIntValue(yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key, int value) {
    return setIntValue(key, value);
}

int DADuvuda::receiveInt64Value(yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key, unsigned long long value) {
    return setInt64Value(key, value);
}

int DADuvuda::receivePtrValue(yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key, long value) {
    // Pointers, and the dynamic references in receiveRefDyn, go directly to the base class,
    // whereas the other received values use the player's own setters.
    return AVSource::setPtrValue(key, value);
}

int DADuvuda::receiveStrong(yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key, const Strong<BaseRef>& object) {
    return setStrong(key, object);
}

int DADuvuda::receiveRefDyn(yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key,
                            yqbkit::RefDyn<yqbkit::BaseRef>&& object) {
    return AVSource::setRefDyn(key, std::move(object));
}

int DADuvuda::queryValueReceived(const yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key, void* out,
                                 unsigned long size) const {
    return getValue(key, out, size);
}

int DADuvuda::queryIntReceived(const yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key, int defaultValue) const {
    // The state is answered from getState() directly, so the caller's default does not matter for
    // key 1180.
    if (valueKey(key) == 1180) return getState();
    return getIntValue(key, defaultValue);
}

unsigned long long DADuvuda::queryInt64Received(const yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key,
                                                unsigned long long defaultValue) const {
    return getInt64Value(key, defaultValue);
}

long DADuvuda::queryPtrReceived(const yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key) const {
    return getPtrValue(key);
}

int DADuvuda::queryStrongReceived(const yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key, Strong<BaseRef>& out) const {
    return getStrong(key, out);
}

int DADuvuda::queryRefDynReceived(const yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key,
                                  yqbkit::RefDyn<yqbkit::BaseRef>& out) const {
    return getRefDyn(key, out);
}

yqbkit::String DADuvuda::queryStringReceived(const yqbkit::RefPtr<AVStreamPad>& /*pad*/, int key) const {
    // Strings come from the option store alone; no module or base class is asked.
    return mPanel->getString(key);
}

int DADuvuda::eventReceived(yqbkit::RefPtr<AVStreamPad>& /*pad*/, AVBuffer* buffer) { return write(buffer); }

int DADuvuda::write(AVBuffer* buffer) {
    // Only a codec flush goes through, and only to the video outlet. Null and other buffers are
    // ignored with the same result of 0, and the buffer is not given back here.
    if (buffer == nullptr || buffer->getIntValue(kCtlKeyCode, -1) != kCtlFlushCodec) return 0;
    if (const Strong<AVOutlet> video = held(mVideoOutlet)) video->write(buffer);
    return 0;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
