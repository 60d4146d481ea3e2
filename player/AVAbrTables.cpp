/*
 * Answers demuxer calls that ask which bitrate to load next, through three function tables:
 * on-demand, live and a dummy live one. An entry that needs the player turns its handle into a
 * PlayerLease and then works on the player's numbered keys, which hold settings, requests, buffer
 * levels and statistics. The on-demand path asks the strategy object stored in the player; the
 * live path feeds the shared AVSwitcher and runs its algorithm; the dummy path follows bitrates
 * requested through keys. Predictions of the first two update running means, and the player
 * members at the end pass decisions and finished switches on to the host.
 */
#include "player/AVAbrTables.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "core/utils/AVJson.h"
#include "core/utils/AVTime.h"
#include "core/zvm/AVBuffer.h"
#include "core/zvm/AVMessageIds.h"
#include "core/zvm/AVMetrics.h"
#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/Strong.h"
#include "player/AVSwitcher.h"
#include "player/DADuvuda.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// The live demuxer fills this record: its layout is fixed.
static_assert(offsetof(DREVOSwitchInfo_t, result) == 48 && offsetof(DREVOSwitchInfo_t, switch_cost) == 64 &&
                  sizeof(DREVOSwitchInfo_t) == 96,
              "DREVOSwitchInfo_t layout");

AbrStrategy::~AbrStrategy() = default;

namespace {

// Null until setAbrSeiParser is called, and dummyTryNotifyAlgoSei then passes nothing on. The
// release store pairs with the acquire load there.
std::atomic<SeiParseFunction> gSeiParser{nullptr};

// A counted reference to the player behind a handle, held for one call.
class PlayerLease {
public:
    // The handle is the address of a place that holds an AVOsWrapper pointer, so the pointer is
    // copied out of it first. A zero handle, a null wrapper, an object of another class and a
    // player that is closed or closing all leave get() null.
    explicit PlayerLease(uint64_t handle) {
        if (handle == 0) return;
        AVOsWrapper* wrapper = nullptr;
        std::memcpy(&wrapper, reinterpret_cast<const void*>(static_cast<uintptr_t>(handle)), sizeof(wrapper));
        if (wrapper == nullptr) return;
        mOwner = wrapper->playerBox().strong();
        DADuvuda* player = dynamic_cast<DADuvuda*>(mOwner.get());
        if (player == nullptr) return;
        if (player->getState() == utils::AVState::kClosed || player->isWillClosed()) return;
        mPlayer = player;
    }
    PlayerLease(const PlayerLease&) = delete;
    PlayerLease& operator=(const PlayerLease&) = delete;

    // Borrowed: valid only while the lease lives, and null must be tested before use.
    DADuvuda* get() const { return mPlayer; }

private:
    Strong<AVBaseClass> mOwner;
    DADuvuda* mPlayer = nullptr;
};

int getInt(DADuvuda* p, int key, int fallback = 0) { return p->getIntValue_l(key, fallback); }
void setInt(DADuvuda* p, int key, int value) { p->setIntValue_l(key, value); }
// The cast to unsigned and back keeps negative values, so a fallback of -1 comes back as -1.
int64_t get64(DADuvuda* p, int key, int64_t fallback = 0) {
    return static_cast<int64_t>(p->getInt64Value_l(key, static_cast<unsigned long long>(fallback)));
}
void set64(DADuvuda* p, int key, int64_t value) { p->setInt64Value_l(key, static_cast<unsigned long long>(value)); }
float getFloat(DADuvuda* p, int key, float fallback = 0.0f) {
    float value = fallback;
    // getValue_l also fails when it cannot take the player's shared lock at once, so the fallback
    // can stand for a busy player as well as for an unset key.
    if (p->getValue_l(key, &value, sizeof(value)) < 0) return fallback;
    return value;
}
void setFloat(DADuvuda* p, int key, float value) { p->setValue_l(key, &value, sizeof(value)); }

// Saturates instead of wrapping, as the means and counts are computed in 64 bits but stored in int
// keys.
int clampToInt(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int>(v);
}

// Play speed (key 262): 1 when its magnitude is at most epsilon.
float playSpeed(DADuvuda* p, float epsilon) {
    // A negative speed beyond epsilon is passed on with its sign.
    const float speed = getFloat(p, 262, 1.0f);
    return std::fabs(speed) <= epsilon ? 1.0f : speed;
}

// An int member of a JSON text, or fallback when the text, the member or its
// type does not fit.
int64_t jsonIntMember(const std::string& text, const char* name, int64_t fallback) {
    if (text.empty()) return fallback;
    Json::Value root;
    if (!utils::av_parse_json(text, root) || !root.isObject()) return fallback;
    const Json::Value& v = root[name];
    // A missing member reads as null, which is no int, and so does not count. A number outside the
    // int range gives the fallback too.
    return v.isInt() ? v.asInt() : fallback;
}

// -1 stands for no usable answer, whether out is no object or its bitrate is missing or no int.
int jsonBitrate(const Json::Value& out) {
    if (!out.isObject()) return -1;
    const Json::Value& v = out["bitrate"];
    return v.isInt() ? v.asInt() : -1;
}

// A fixed text field (up to its terminator or n bytes) as JSON string
// content: `"`, `\` and control characters escaped. out holds 6 * n + 1.
void jsonEscapeField(const char* in, size_t n, char* out) {
    for (size_t i = 0; i < n && in[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
        } else if (c < 0x20) {
            // One byte can grow to six characters, hence the 6 * n. The 7 leaves room for
            // snprintf's terminator, which the next character or the final one overwrites.
            out += std::snprintf(out, 7, "\\u%04x", c);
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    *out = '\0';
}

// The player's ABR mutex (pointer key 682), locked while held.
class AbrLock {
public:
    AbrLock() = default;
    AbrLock(const AbrLock&) = delete;
    AbrLock& operator=(const AbrLock&) = delete;
    ~AbrLock() { unlock(); }
    // Call it once per hold. When key 682 gives null nothing is locked, and unlock() then does
    // nothing either.
    void lock(DADuvuda* p) {
        mMutex = reinterpret_cast<yqbkit::Mutex*>(p->getPtrValue_l(682));
        if (mMutex != nullptr) mMutex->lock();
    }
    void unlock() {
        if (mMutex != nullptr) mMutex->unlock();
        // Cleared so that the destructor does not unlock a second time after an explicit unlock().
        mMutex = nullptr;
    }

private:
    yqbkit::Mutex* mMutex = nullptr;
};

// The sample count after one more sample. The counters are host-writable
// keys: a negative one starts over instead of dividing by zero.
int64_t nextCount(DADuvuda* p, int key) { return std::max<int64_t>(getInt(p, key), 0) + 1; }

// Step 1 of the statistics: number of switches (332) and their mean size (333).
void countSwitch(DADuvuda* p, int current, int predicted) {
    // No valid prediction, or the same bitrate again, is no switch and leaves both keys alone.
    if (predicted < 1 || predicted == current) return;
    const int64_t count = nextCount(p, 332);
    const int64_t mean = getInt(p, 333);
    const int64_t size = std::llabs(static_cast<int64_t>(current) - predicted);
    // Running mean without a stored sum. A first switch from 1000 to 3000 gives 2000; a second
    // from 3000 to 2000 gives 2000 + (1000 - 2000) / 2 = 1500.
    setInt(p, 333, clampToInt(mean + (size - mean) / count));
    setInt(p, 332, clampToInt(count));
}

// n must be the count including this sample, at least 1, as nextCount returns it.
void meanSpeed(DADuvuda* p, float speed, int64_t n) {
    const float mean = getFloat(p, 335);
    setFloat(p, 335, mean + (speed - mean) / static_cast<float>(n));
}

// Statistics of one on-demand prediction. The count in key 330 is read once, so every mean below
// is weighted with the same n, whichever of them take a sample this time.
void updateAbrInfoOf(DADuvuda* p, int current, int predicted, float speed) {
    countSwitch(p, current, predicted);
    const int64_t n = nextCount(p, 330);
    int64_t meanPredicted = getInt(p, 334);
    int v = current;
    if (predicted >= 1) {
        // An empty mean starts from the current bitrate, not from 0: with n = 4, current 1000 and
        // predicted 3000 it becomes 1000 + 2000 / 4 = 1500.
        if (meanPredicted <= 0) meanPredicted = current;
        meanPredicted += (predicted - meanPredicted) / n;
        v = predicted;
    }
    // Key 337 gets the prediction when there is one, otherwise the current bitrate.
    setInt(p, 337, v);
    meanSpeed(p, speed, n);
    setInt(p, 330, clampToInt(n));
    setInt(p, 334, clampToInt(meanPredicted));
    if (current > 0) {
        int64_t meanCurrent = getInt(p, 338);
        if (meanCurrent <= 0) meanCurrent = current;
        setInt(p, 338, clampToInt(meanCurrent + (current - meanCurrent) / n));
    }
    const int64_t k339 = getInt(p, 339);
    // Key 339 enters its mean only when positive, so an unset value does not pull key 340 down.
    if (k339 > 0) {
        int64_t mean339 = getInt(p, 340);
        if (mean339 <= 0) mean339 = k339;
        setInt(p, 340, clampToInt(mean339 + (k339 - mean339) / n));
    }
    const float buffer = static_cast<float>(get64(p, 483)) / 1000.0f;
    const float meanBuffer = getFloat(p, 342);
    setFloat(p, 342, meanBuffer + (buffer - meanBuffer) / static_cast<float>(n));
}

// The live variant shares the switch, speed and prediction keys with updateAbrInfoOf, but does not
// seed the prediction mean and leaves keys 337 to 342 alone.
void liveUpdateAbrInfoOf(DADuvuda* p, int current, int predicted, float speed) {
    countSwitch(p, current, predicted);
    const int64_t n = nextCount(p, 330);
    meanSpeed(p, speed, n);
    const int64_t meanPredicted = getInt(p, 334);
    setInt(p, 334, clampToInt(meanPredicted + (predicted - meanPredicted) / n));
    setInt(p, 330, clampToInt(n));
}

void writeDecisionRecord(DADuvuda* p, int64_t downloadSpeed, int current, int result) {
    AVSwitcher& sw = AVSwitcher::getInstance();
    Json::Value record(Json::objectValue);
    // Times 8 turns bytes into bits: 250000 is recorded as 2000000.
    record["current_download_speed"] = Json::Int64(downloadSpeed * 8);
    record["current_bitrate"] = current;
    record["predict_bitrate"] = result;
    record["probe_bandwidth"] = Json::Int64(sw.getCurrentPridictBandwidth());
    record["is_buffering"] = sw.getBufferingState();
    record["buffer_len"] = sw.getInputBufferLen();
    p->recordABRDecisionInfo(utils::compactJsonText(record).c_str());
}

// Decides in three stages: a bitrate set from outside, then a pending request, then the switcher's
// algorithm. Returning current means no switch. The first two stages return early, without
// statistics or a decision record.
int predictBitrate(DADuvuda* p, int current, int state, int switchMode, int startup) {
    setInt(p, 337, current);
    const int requested = getInt(p, 913, -1);
    const int outside = getInt(p, 914);

    bool accept = false;
    if (requested > 0) {
        if (requested != current) {
            // Keeps the buffer levels from the moment a different bitrate is asked for;
            // handleDREVOSwitchDidPerform later reports keys 990 and 991 as the previous video and
            // audio buffer times.
            set64(p, 990, get64(p, 483));
            set64(p, 991, get64(p, 485));
        }
        const int64_t minAudio = get64(p, 34009);
        // A request for another bitrate waits for enough audio: with a minimum of 500 and 300
        // buffered it is not accepted, and stays in key 913 for a later call. A minimum of 0 or
        // less switches the test off.
        accept = requested == current || minAudio <= 0 || get64(p, 485) >= minAudio;
    }

    // Key 914 at 1 keeps the algorithm out altogether: the answer comes from the host function if
    // key 1090 asks for it in mode 1, otherwise from the request.
    if (outside == 1) {
        if (switchMode == 1 && getInt(p, 1090) == 1) {
            return clampToInt(jsonIntMember(p->getLiveStrategyParams(PREDICT_BITRATE), PREDICT_BITRATE, -1));
        }
        return accept ? requested : current;
    }

    AVSwitcher& sw = AVSwitcher::getInstance();
    if (switchMode == 1 && accept) {
        // The request is used up here, so the next call goes back to the algorithm. The switcher
        // is told the bitrate because it did not choose it itself.
        setInt(p, 913, -1);
        sw.updateABRResult(requested);
        return requested;
    }

    // Host function first: it never runs under the ABR mutex.
    int64_t probeBandwidth = -1;
    // Stays -1 unless key 1053 is 1 and the host answers with an int. Fetched this early because a
    // host function may call back into entries that take the same mutex.
    if (getInt(p, 1053) == 1) {
        probeBandwidth = jsonIntMember(p->getLiveStrategyParams(PROBE_BANDWIDTH), PROBE_BANDWIDTH, -1);
    }

    AbrLock abrLock;
    // When taken, the mutex covers feeding the switcher, running it and writing the statistics.
    if (getInt(p, 25059) != 0) abrLock.lock(p);

    const bool startupProbe = startup != 0 && getInt(p, 25065) != 0;

    AVSwitcher::BufferInfo buffer;
    const int64_t readEnd = get64(p, 526);
    const int64_t audioPosition = get64(p, 438);
    const int64_t videoPosition = get64(p, 437);
    // Buffered amount is read end minus play position, for example 9000 - 6500 = 2500. Without a
    // position yet, the level the player keeps in a key is used.
    buffer.audioBuffer = audioPosition > 0 ? readEnd - audioPosition : getInt(p, 65691);
    buffer.videoBuffer = videoPosition > 0 ? readEnd - videoPosition : getInt(p, 155);
    buffer.audioRate = getInt(p, 65694);
    buffer.videoRate = getInt(p, 158);
    // A startup probe has a preset speed in bits, and >> 3 brings it to bytes like the measured
    // one: 8000000 becomes 1000000.
    buffer.downloadSpeed = startupProbe ? (getInt(p, 25071) >> 3) : p->getNetworkDownloadSpeed();
    buffer.probeBandwidth = probeBandwidth;
    const float speed = playSpeed(p, 1e-6f);
    buffer.playSpeed = speed;
    // The caller's state counts only in mode 0; otherwise the switcher gets -1.
    buffer.bufferingState = switchMode != 0 ? -1 : state;
    buffer.audioReferenceTime = audioPosition;
    buffer.videoReferenceTime = videoPosition;
    // The switcher is one shared instance, so this player's buffers and parameters have to be
    // handed over before each run of the algorithm.
    sw.updateBufferInfo(buffer);

    AVSwitcher::SwitchParameter param;
    // A startup probe counts the opening from now, while firstFrameTime takes key 534 in both
    // cases.
    param.openTime = startupProbe ? utils::AVTime::getCurrentTimeOfDay() : get64(p, 534);
    param.maxCacheTime = getInt(p, 535);
    param.upgradeTimeThreshold = getInt(p, 25070);
    param.firstFrameTime = get64(p, 534);
    param.hurryBuffer = getFloat(p, 37028);
    param.lowBuffer = getFloat(p, 37027);
    param.highBuffer = getFloat(p, 37026);
    param.rebufferPenalty = getFloat(p, 37009);
    param.pidTargetBuffer = getFloat(p, 37010);
    param.pidSafeFraction = getFloat(p, 37011);
    param.kp = getFloat(p, 37012);
    param.ki = getFloat(p, 37013);
    param.kd = getFloat(p, 37014);
    param.bandwidthDown = getFloat(p, 37015);
    param.counterThreshold = getInt(p, 25066);
    param.bigJumpThreshold = getInt(p, 25063);
    param.urgentBufferThresholdMs = getInt(p, 25062);
    param.penalizedCounter = getInt(p, 25067);
    param.switchNumberThreshold = getInt(p, 25068);
    param.switchDownThreshold = getInt(p, 25069);
    sw.updateParameters(param);

    // Translates the configured number into the switcher's method and flags. Settings 2 to 7 move
    // down by one, so 2 runs method 1 with the urgent check added; 0, 1 and anything above 7 go
    // through unchanged, and a negative one counts as 0.
    int m = getInt(p, 25061);
    if (m < 0) m = 0;
    int method = m;
    int mode = switchMode;
    int urgentCheck = 0;
    int degrade = 0;
    int upgrade = 0;
    bool run = true;
    bool clearDegrade = false;
    switch (m) {
    case 2:
        method = 1;
        urgentCheck = 1;
        break;
    case 3:
        // This setting works in mode 1 only. In another mode the algorithm is not run and the
        // current bitrate stands.
        if (switchMode == 1) {
            method = 2;
            mode = 1;
            urgentCheck = 1;
            degrade = getInt(p, 25064) == 1 ? 1 : 0;
            // The degrade request in key 25064 serves one run and is reset after it, unlike the
            // upgrade request (value 2) of setting 6.
            clearDegrade = degrade == 1;
        } else {
            run = false;
        }
        break;
    case 4:
        method = 3;
        break;
    case 5:
        method = 4;
        break;
    case 6:
        method = 5;
        upgrade = getInt(p, 25064) == 2 ? 1 : 0;
        break;
    case 7:
        method = 6;
        break;
    default:
        break;
    }
    // The startup method replaces the chosen one, but the mode and flags set above still apply.
    if (startupProbe && m != 7) method = -1;

    int result = current;
    if (run) {
        result = sw.switchAlgorithm(current, method, mode, urgentCheck, degrade, upgrade).bitrate;
        if (clearDegrade) setInt(p, 25064, 0);
    }

    // Counts the prediction even when it keeps the current bitrate, so the means cover each run
    // that gets here.
    liveUpdateAbrInfoOf(p, current, result, speed);
    // Unlocked before the decision record, which ends in a host function.
    abrLock.unlock();

    if (result != current) {
        // Same snapshot as for a request above, taken now because the algorithm has chosen another
        // bitrate.
        set64(p, 990, get64(p, 483));
        set64(p, 991, get64(p, 485));
        set64(p, 1055, result);
    }
    writeDecisionRecord(p, buffer.downloadSpeed, current, result);
    return result;
}

} // namespace

// A null parser turns the forwarding off again.
void setAbrSeiParser(SeiParseFunction parse) { gSeiParser.store(parse, std::memory_order_release); }

// Writes the table's address as a decimal number, so that it can travel through a text option. The
// get functions below return static tables, so such an address stays valid.
std::string abrOptionText(const void* table) {
    return std::to_string(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(table)));
}

// ---- on-demand ----

void probeBitrateByJsonParams(uint64_t handle, const Json::Value& in, Json::Value& out) {
    // Without a usable player out stays as the caller passed it.
    PlayerLease lease(handle);
    DADuvuda* p = lease.get();
    if (p == nullptr) return;
    if (!out.isObject()) out = Json::Value(Json::objectValue);
    // With both keys at 0 the answer is bitrate -1 and state 1; neither the strategy nor the
    // statistics are touched.
    if (getInt(p, 327) == 0 && getInt(p, 329) == 0) {
        out["bitrate"] = -1;
        out["state"] = 1;
        return;
    }
    const Json::Value& bitrate = in.isObject() ? in["bitrate"] : Json::Value::nullSingleton();
    const int current = bitrate.isInt() ? bitrate.asInt() : -1;
    // Without a strategy the prediction equals the current bitrate, so no switch is counted, and
    // out gets a state but no bitrate.
    int predicted = current;
    AbrStrategy* strategy = reinterpret_cast<AbrStrategy*>(p->getPtrValue_l(507));
    if (strategy != nullptr) {
        // The probe, with what the player measured of the network.
        Json::Value probe = in.isObject() ? in : Json::Value(Json::objectValue);
        // Added to a copy, so the caller's in stays unchanged.
        probe["download_speed"] = static_cast<Json::Int64>(p->getNetworkDownloadSpeed());
        strategy->probeBitrateByJsonParams(probe, out);
        predicted = jsonBitrate(out);
    }
    const float speed = playSpeed(p, 1e-4f);
    if (!out.isObject()) out = Json::Value(Json::objectValue); // a strategy may have replaced it
    // A state set by the strategy wins over the default of 2.
    if (!out.isMember("state")) out["state"] = 2;
    updateAbrInfoOf(p, current, predicted, speed);
}

int probeBitrate(uint64_t handle, int bitrate) {
    Json::Value in(Json::objectValue);
    in["media_type"] = 0;
    in["bitrate"] = bitrate;
    Json::Value out(Json::objectValue);
    probeBitrateByJsonParams(handle, in, out);
    // Gives -1 when there is no player, when both enabling keys are 0 or when no strategy filled
    // in a bitrate.
    return jsonBitrate(out);
}

// Fills its slot in the on-demand table; the values are ignored.
void updateInfo(int* /*values*/, int /*count*/) {}

void bitratePredicted(uint64_t handle, int bitrate) {
    PlayerLease lease(handle);
    if (lease.get() != nullptr) lease.get()->onNotifyInfo(66, bitrate, 0, nullptr);
}

// ---- live ----

int _abrPredictBitrate(uint64_t handle, int current, int state, int switchMode, int startup) {
    // Holds the player for the whole prediction; -1 says there was none.
    PlayerLease lease(handle);
    if (lease.get() == nullptr) return -1;
    return predictBitrate(lease.get(), current, state, switchMode, startup);
}

// Mode 1 with state -1: this is the call that can use up a pending request. outValue and outParams
// are left untouched.
int liveProbeBitrate(uint64_t handle, const AVStream* /*stream*/, const AVPacket* /*packet*/, int current,
                     int* /*outValue*/, char** /*outParams*/) {
    return _abrPredictBitrate(handle, current, -1, 1, 0);
}

// Like liveProbeBitrate but with the startup flag, which takes effect only when key 25065 is
// nonzero too.
int liveProbeStartupBitrate(uint64_t handle, int current) { return _abrPredictBitrate(handle, current, -1, 1, 1); }

// Mode 0 passes the buffering state on and does not use up a request in key 913.
int liveDetectNetworks(uint64_t handle, int current, int state) {
    return _abrPredictBitrate(handle, current, state, 0, 0);
}

void liveUpdateInfo(uint64_t handle, int* bitrates, int count, int segmentMs) {
    PlayerLease lease(handle);
    DADuvuda* p = lease.get();
    if (p == nullptr) return;
    AVSwitcher::MediaInfo info;
    info.reserved = 0;
    // A null pointer or a count of 0 or less gives an empty list, and the count is then taken from
    // the list so that both agree.
    if (bitrates != nullptr && count > 0) info.bitrates.assign(bitrates, bitrates + count);
    info.count = static_cast<int>(info.bitrates.size());
    info.segmentDurationMs = segmentMs;
    AbrLock abrLock;
    abrLock.lock(p);
    AVSwitcher::getInstance().updateMediaInfo(info);
}

void liveGetPredictedBitrate(uint64_t handle, const AVStream* /*stream*/, const AVPacket* /*packet*/, int current,
                             int ignored, int64_t timeMs, liveAbrResult_t* result) {
    PlayerLease lease(handle);
    DADuvuda* p = lease.get();
    if (p == nullptr) return;
    // Under outside control the request, or failing that the current bitrate, is returned without
    // asking the switcher.
    if (getInt(p, 914) == 1 && result != nullptr) {
        const int requested = getInt(p, 913, -1);
        result->bitrate = requested > 0 ? requested : current;
        result->flag = 0;
        return;
    }
    AVSwitcher::LiveABRResult decision;
    {
        // The decision is copied out under the mutex; result is written after it is released.
        AbrLock abrLock;
        abrLock.lock(p);
        decision = AVSwitcher::getInstance().getLiveABRResult(current, ignored, timeMs);
    }
    if (result != nullptr) {
        // With unchangedDegrade set, the caller is told to stay at its current bitrate.
        result->bitrate = decision.unchangedDegrade ? current : decision.bitrate;
        result->flag = decision.switchNow;
    }
}

void liveSwitchDidPerformCallback(uint64_t handle, DREVOSwitchInfo_t* info) {
    if (info == nullptr) return;
    PlayerLease lease(handle);
    if (lease.get() != nullptr) lease.get()->handleDREVOSwitchDidPerform(info);
}

// ---- dummy live ----

int dummyProbeBitrate(uint64_t handle, const AVStream* /*stream*/, const AVPacket* /*packet*/, int current,
                      int* outValue, char** outParams) {
    PlayerLease lease(handle);
    DADuvuda* p = lease.get();
    if (p == nullptr) return -1;
    // Records the bitrate in use before any decision, so key 337 is set even when nothing changes.
    setInt(p, 337, current);
    if (outParams != nullptr) {
        // The text is an array this call must delete. The caller gets a copy from av_strdup, to be
        // freed with av_free, or null when the key has no text.
        char* params = p->getStringValue_l(30036);
        *outParams = params != nullptr ? av_strdup(params) : nullptr;
        delete[] params;
    }
    // One 64-bit key carries two numbers, so both are read together: 0x000007D000000005 gives 5
    // for outValue and 2000 as the bitrate.
    const uint64_t packed = static_cast<uint64_t>(get64(p, 34005));
    if (outValue != nullptr) *outValue = static_cast<int32_t>(static_cast<uint32_t>(packed));
    const int high = static_cast<int32_t>(static_cast<uint32_t>(packed >> 32));
    // A positive upper half outranks the request in key 913.
    const int requested = high > 0 ? high : getInt(p, 913, -1);
    if (requested <= 0 || requested == current) return current;
    // Levels before the switch, written even if the audio test below then holds it back;
    // handleDREVOSwitchDidPerform reports all three.
    set64(p, 992, get64(p, 526) - get64(p, 438));
    set64(p, 990, get64(p, 483));
    const int64_t audioBuffered = get64(p, 485);
    set64(p, 991, audioBuffered);
    const int64_t minAudio = get64(p, 34009);
    // With 800 buffered and a minimum of 500 the request is granted; with 300 the current bitrate
    // stays.
    return (audioBuffered >= minAudio || minAudio <= 0) ? requested : current;
}

int dummyProbeStartupBitrate(uint64_t /*handle*/, int current) { return current; }

void dummyUpdateInfo(uint64_t /*handle*/, int* /*bitrates*/, int /*count*/, int /*segmentMs*/) {}

void dummyGetPredictedBitrate(uint64_t /*handle*/, const AVStream* /*stream*/, const AVPacket* /*packet*/,
                              int /*current*/, int /*ignored*/, int64_t /*timeMs*/, liveAbrResult_t* /*result*/) {}

// Looks for algorithm messages in a video packet and hands them to one receiver: the trait object
// if one is set, otherwise the host function in key 957.
void dummyTryNotifyAlgoSei(uint64_t handle, const AVStream* stream, const AVPacket* packet, int bitrate) {
    if (stream == nullptr || packet == nullptr || stream->codecpar == nullptr ||
        stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        return;
    }
    PlayerLease lease(handle);
    DADuvuda* p = lease.get();
    if (p == nullptr) return;
    // Done before the receiver is looked up, so key frames update the bitrate in use even when
    // nobody listens.
    if ((packet->flags & AV_PKT_FLAG_KEY) != 0) setInt(p, 337, bitrate);

    // The reference keeps the trait alive until the loop below has finished with it.
    yqbkit::RefPtr<ondrix::zvplayer::TraitObject> traitRef = p->getTraitObject(AlgoSeiTrait::kTraitType);
    // A trait of type 4 is the receiver whenever one is set; one of another
    // class takes nothing.
    AlgoSeiTrait* trait = dynamic_cast<AlgoSeiTrait*>(traitRef.get());
    AlgoSeiFunction host = nullptr;
    // The host function is looked up only when no trait is set at all, so a packet is not
    // delivered twice.
    if (!traitRef) host = reinterpret_cast<AlgoSeiFunction>(p->getPtrValue_l(957));
    yqbkit::RefPtr<AVOsWrapper> wrapper = p->osWrapper();
    if ((trait == nullptr && host == nullptr) || !wrapper) return;
    if (packet->data == nullptr || packet->size <= 0) return;

    const SeiParseFunction parse = gSeiParser.load(std::memory_order_acquire);
    if (parse == nullptr) return;
    const AVCodecID codec = stream->codecpar->codec_id;
    std::list<AVBuffer*>* list = nullptr;
    // The parser takes the codec as two flags, one for HEVC and one for VVC; both are false for
    // other codecs. It hands back a list that this function owns.
    parse(packet->data, static_cast<unsigned long>(packet->size), packet->pts, codec == AV_CODEC_ID_HEVC,
          codec == AV_CODEC_ID_VVC, true, getInt(p, 905) != 0, &list);
    if (list == nullptr) return;
    // Frees the list itself on return; its buffers are given back one by one in the loop.
    const std::unique_ptr<std::list<AVBuffer*>> owned(list);
    // Holding back stops delivery only: the packet is still parsed and its buffers are still
    // returned.
    const bool holdBack = getInt(p, 42510) != 0;
    for (AVBuffer* buffer : *owned) {
        if (buffer == nullptr) continue;
        const unsigned char* data = buffer->getData();
        // The size is tested before the compare, which reads four bytes.
        const bool algo = data != nullptr && buffer->getSize() >= 4 && std::memcmp(data, "ALGO", 4) == 0;
        if (algo && !holdBack) {
            if (trait != nullptr) {
                trait->onAlgoSei(buffer);
            } else {
                host(wrapper, buffer);
            }
        }
        // Every parsed buffer goes back to its pool (or is deleted).
        buffer->giveBack();
    }
}

// ---- statistics ----

void updateAbrInfo(uint64_t handle, AbrInfo info, float speed) {
    // For callers outside the prediction functions; the packed info is split into current and
    // predicted bitrate first.
    PlayerLease lease(handle);
    if (lease.get() != nullptr) updateAbrInfoOf(lease.get(), abrInfoCurrent(info), abrInfoPredicted(info), speed);
}

void liveUpdateAbrInfo(uint64_t handle, AbrInfo info, float speed) {
    // The live counterpart writes fewer keys, as described at liveUpdateAbrInfoOf.
    PlayerLease lease(handle);
    if (lease.get() != nullptr) {
        liveUpdateAbrInfoOf(lease.get(), abrInfoCurrent(info), abrInfoPredicted(info), speed);
    }
}

// ---- tables ----

const AbrTable* get_abr() {
    // A function-local static is built once, on first use, so each call returns the same address.
    static const AbrTable table = {&probeBitrate, &updateInfo, &bitratePredicted, &probeBitrateByJsonParams};
    return &table;
}

const LiveAbrTable* get_live_abr() {
    // The last slot is null because this table has no SEI entry; whoever calls through it has to
    // test for that.
    static const LiveAbrTable table = {&liveProbeBitrate,        &liveProbeStartupBitrate,      &liveUpdateInfo,
                                       &liveGetPredictedBitrate, &liveSwitchDidPerformCallback, nullptr};
    return &table;
}

const LiveAbrTable* get_live_abr_dummy() {
    // Shares the switch callback with the live table, so finished switches are reported the same
    // way for both.
    static const LiveAbrTable table = {&dummyProbeBitrate,        &dummyProbeStartupBitrate,     &dummyUpdateInfo,
                                       &dummyGetPredictedBitrate, &liveSwitchDidPerformCallback, &dummyTryNotifyAlgoSei};
    return &table;
}

// ---- player members of the ABR glue ----

int DADuvuda::getValue_l(int key, void* out, unsigned long size) {
    checkOpenLooperThread();
    // Tries the lock and does not wait for it: a busy player answers -1, and the caller falls back
    // to its default.
    if (!mSharedMutex.tryLockShared()) return -1;
    const int result = getValue(key, out, size);
    mSharedMutex.unlockShared();
    return result;
}

long DADuvuda::getPtrValue_l(int key) {
    checkOpenLooperThread();
    // A failed lock looks like an unset pointer, so callers have to cope with 0 at any time.
    if (!mSharedMutex.tryLockShared()) return 0;
    const long value = getPtrValue(key);
    mSharedMutex.unlockShared();
    return value;
}

std::string DADuvuda::getLiveStrategyParams(const std::string& name) {
    const LiveStrategyFunction fn = reinterpret_cast<LiveStrategyFunction>(getPtrValue_l(1052));
    // An empty text makes jsonIntMember return its fallback, so a host without this function needs
    // no special case.
    if (fn == nullptr) return std::string();
    // Holds a reference to the wrapper for the length of the host call.
    yqbkit::RefPtr<AVOsWrapper> holder = mOsWrapper;
    return fn(holder, name.c_str());
}

int64_t DADuvuda::getNetworkDownloadSpeed() { return speedSamplerSpeed(); }

yqbkit::RefPtr<ondrix::zvplayer::TraitObject> DADuvuda::getTraitObject(int type) {
    yqbkit::RefDyn<ondrix::zvplayer::TraitContainer> traits;
    // No container, like a container that could not be read, gives an empty reference, and the SEI
    // path then tries the host function.
    if (getRefDyn(181, traits) != 0 || traits.get() == nullptr) return yqbkit::RefPtr<ondrix::zvplayer::TraitObject>();
    return traits->getTrait(type);
}

void DADuvuda::recordABRDecisionInfo(const char* text) {
    const AbrDecisionFunction fn = reinterpret_cast<AbrDecisionFunction>(getPtrValue_l(987));
    if (fn == nullptr) return;
    // Caps the records per counter, 100 unless key 25165 says otherwise; 0 or less turns them off.
    const int limit = getIntValue_l(25165, 100);
    if (limit <= 0) return;
    // Claims a place before calling the host. When another thread gets in between, the exchange
    // reloads count and the limit is tested again, so with a limit of 100 the 101st call returns
    // here. Relaxed order is enough for a plain counter.
    int count = mAbrDecisionCount.load(std::memory_order_relaxed);
    do {
        if (count >= limit) return;
    } while (!mAbrDecisionCount.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
    const int64_t openTime = static_cast<int64_t>(getInt64Value_l(534, 0));
    yqbkit::RefPtr<AVOsWrapper> holder = mOsWrapper;
    // The host gets the time passed since the open time in key 534, not the time of day.
    fn(holder, utils::AVTime::getCurrentTimeOfDay() - openTime, text);
}

// Turns the demuxer's record and the player's own measurements into one JSON text and posts it to
// the player's looper as notification 85.
void DADuvuda::handleDREVOSwitchDidPerform(const DREVOSwitchInfo_t* info) {
    if (info == nullptr) return;
    auto value64 = [this](int key) { return static_cast<long long>(getInt64Value_l(key, 0)); };
    const long long a0 = mMetrics ? static_cast<long long>(mMetrics->getInt64Value(458, 0)) : 0;
    const long long a1 = value64(459);
    const long long a2 = value64(460);
    // Differences of successive time marks, -1 when a mark is missing or out of order: 1000, 1080
    // and 1200 give a connect cost of 80 and a first packet cost of 120.
    const long long connectCost = (a0 <= 0 || a1 < a0) ? -1 : a1 - a0;
    const long long firstPacketCost = (a1 <= 0 || a2 < a1) ? -1 : a2 - a1;
    // Bytes to kilobits: 250000 * 8 / 1000 = 2000.
    const long long speedKbps = static_cast<long long>(speedSamplerSpeed()) * 8 / 1000;
    // The resolutions end at their terminator or after 15 characters; the
    // demuxer's texts are escaped for the JSON string.
    char source[6 * sizeof(info->source_resolution) + 1];
    char target[6 * sizeof(info->target_resolution) + 1];
    jsonEscapeField(info->source_resolution, sizeof(info->source_resolution) - 1, source);
    jsonEscapeField(info->target_resolution, sizeof(info->target_resolution) - 1, target);

    char text[1024] = {};
    // The arguments must follow the order of the names in the format. Audio comes before video, so
    // key 991 goes before 990 and 486 before 484. Keys 990 to 992 hold the levels saved when the
    // switch was asked for, while the last value is computed now.
    std::snprintf(text, sizeof(text),
                  "{\"identifier\":%d,\"result\":%d,\"switch_count\":%d,\"source_resolution\":\"%s\","
                  "\"target_resolution\":\"%s\",\"source_bitrate\":%d,\"target_bitrate\":%d,"
                  "\"switch_cost\":%lld,\"close_io_cost\":%lld,\"tran_connect_cost\":%lld,"
                  "\"tran_first_packet_cost\":%lld,\"find_stream_info_cost\":%lld,"
                  "\"prev_audio_buffer_time\":%lld,\"prev_video_buffer_time\":%lld,"
                  "\"cur_audio_buffer_time\":%lld,\"cur_video_buffer_time\":%lld,\"request_cdn_cached\":%d,"
                  "\"request_time_to_source\":%d,\"request_time_for_cdn\":%d,\"cur_download_speed\":%lld,"
                  "\"video_pts_gap\":%lld,\"prev_pts_based_buffer\":%lld,\"cur_pts_based_buffer\":%lld}",
                  info->identifier, info->result, info->switch_count, source, target, info->source_bitrate,
                  info->target_bitrate, static_cast<long long>(info->switch_cost),
                  static_cast<long long>(info->close_io_cost), connectCost, firstPacketCost,
                  static_cast<long long>(info->find_stream_info_cost), value64(991), value64(990), value64(486),
                  value64(484), getIntValue_l(646, -1), getIntValue_l(648, -1), getIntValue_l(650, -1), speedKbps,
                  static_cast<long long>(info->video_pts_gap), value64(992), value64(526) - value64(438));

    // Tested before the buffer is made, so without a running looper nothing has to be cleaned up.
    if (!mLooperReady.load(std::memory_order_acquire)) return;
    AVBuffer* buffer = new AVBuffer();
    // The length leaves out the terminator, so a receiver has to go by the buffer's size.
    buffer->fill(reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)), 1);
    AVMessage msg(kMsgIsNotify, kModulePlayerWrapper, kModulePlayerWrapper, 85, 0, buffer);
    msg.lifeId = mPlayerLifeId.load(std::memory_order_relaxed);
    mHandler->postMessage(msg, 0);
    // Gives the buffer back when the looper did not take it.
    msg.release();
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
