/*
 * Builds the pieces of an event record: JSON members that are skipped when their value is unset,
 * wall-clock times and trace ids. The putToJson overloads check the name first and then the unset
 * value of their own type. generateTrackID takes its time from nowMs, so a replaced clock also
 * changes the ids. The clock pointer and the random generator are shared by the whole process; the
 * first is atomic, the second locked.
 */
#include "logger/ZVVideoEventUtil.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "base/ALooper.h"

namespace ondrix {
namespace zvvideoengine {

const char* const EVENT_TYPE_NET = "block_net";
const char* const EVENT_TYPE_DECODE = "block_decode";
const char* const END_TYPE_SEEK = "seek";
const char* const END_TYPE_SWITCH = "switch";
const char* const END_TYPE_EXIT = "exit";
const char* const END_TYPE_SPEED = "speed";
const char* const END_TYPE_EPISODE = "episode";
const char* const END_TYPE_WAIT = "wait";
const char* const END_TYPE_TIMEOUT = "timeout";
const char* const END_TYPE_ERROR = "error";
const char* const OPERA_TYPE_SEEK = "seek";
const char* const OPERA_TYPE_SWITCH = "switch";

namespace {

std::atomic<long long (*)()> gClock{nullptr};

bool hasName(const char* name) { return name != nullptr && name[0] != '\0'; }

template <class F>
void putReal(Json::Value& json, const char* name, F value) {
    // JSON has no text for NaN or infinity. Widening a float to double is exact, so the float
    // sentinel is still recognised when it arrives as a double.
    if (!hasName(name) || std::isnan(value) || std::isinf(value) || value == static_cast<F>(kEventUnsetFloat)) return;
    json[name] = static_cast<double>(value);
}

// A full-period 32-bit generator: no number comes back before 2^32 draws,
// so ids of the same millisecond never share their r.
class TraceRandom {
public:
    uint32_t next(long long seed) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mSeeded) {
            // Only the low 32 bits of the first seed are kept; later seeds are ignored.
            mState = static_cast<uint32_t>(static_cast<uint64_t>(seed));
            mSeeded = true;
        }
        mState = mState * 1664525u + 1013904223u;
        return mState;
    }

private:
    std::mutex mMutex;
    bool mSeeded = false;
    uint32_t mState = 0;
};

TraceRandom& traceRandom() {
    static TraceRandom r;
    return r;
}

} // namespace

void ZVVideoEventUtil::putToJson(Json::Value& json, const char* name, int value) {
    // Zero is a real value and is written. A skipped value leaves a member already stored under
    // that name as it was.
    if (!hasName(name) || value == kEventUnsetInt32) return;
    json[name] = value;
}

void ZVVideoEventUtil::putToJson(Json::Value& json, const char* name, long long value) {
    if (!hasName(name) || value == kEventUnsetInt64) return;
    json[name] = static_cast<Json::Int64>(value);
}

void ZVVideoEventUtil::putToJson(Json::Value& json, const char* name, float value) { putReal(json, name, value); }

void ZVVideoEventUtil::putToJson(Json::Value& json, const char* name, double value) { putReal(json, name, value); }

void ZVVideoEventUtil::putToJson(Json::Value& json, const char* name, const std::string& value) {
    if (!hasName(name) || value.empty()) return;
    json[name] = value;
}

void ZVVideoEventUtil::putToJson(Json::Value& json, const char* name, const char* value) {
    if (!hasName(name) || value == nullptr || value[0] == '\0') return;
    json[name] = value;
}

std::string ZVVideoEventUtil::generateTrackID(const std::string& prefix) {
    const long long ms = nowMs();
    // 65535 is odd, so multiplying modulo 2^32 maps different draws to different r. A draw of
    // 65537 gives 4294967295, printed as -1: prefix "ab" at 1000 ms makes "abT1000T-1".
    const uint32_t r = traceRandom().next(ms) * 65535u;
    std::string id = prefix;
    if (!prefix.empty()) id += "T";
    id += std::to_string(ms);
    id += "T";
    id += std::to_string(static_cast<int32_t>(r));
    return id;
}

long long ZVVideoEventUtil::nowMs() {
    // The pointer is loaded once, so a clock reset to null between the test and the call cannot be
    // called as null.
    if (long long (*clock)() = gClock.load()) return clock();
    return static_cast<long long>(BaseTime::getCurrentTimeOfDay());
}

void ZVVideoEventUtil::setClockForTesting(long long (*clock)()) { gClock.store(clock); }

} // namespace zvvideoengine
} // namespace ondrix
