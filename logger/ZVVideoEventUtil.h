#pragma once

// Helpers of the event records: writing values to JSON unless they are
// unset, trace ids, and the event vocabulary.

#include <cstdint>
#include <string>

#include <json/value.h>

#include "core/ZVExport.h"

namespace ondrix {
namespace zvvideoengine {

// Unset values of the records: left out of every JSON text.
constexpr int kEventUnsetInt32 = INT32_MIN;
constexpr long long kEventUnsetInt64 = INT64_MIN;
constexpr float kEventUnsetFloat = 1.17549435e-38f;

ZV_EXPORT extern const char* const EVENT_TYPE_NET;    // "block_net"
ZV_EXPORT extern const char* const EVENT_TYPE_DECODE; // "block_decode"
ZV_EXPORT extern const char* const END_TYPE_SEEK;     // "seek"
ZV_EXPORT extern const char* const END_TYPE_SWITCH;   // "switch"
ZV_EXPORT extern const char* const END_TYPE_EXIT;     // "exit"
ZV_EXPORT extern const char* const END_TYPE_SPEED;    // "speed"
ZV_EXPORT extern const char* const END_TYPE_EPISODE;  // "episode"
ZV_EXPORT extern const char* const END_TYPE_WAIT;     // "wait"
ZV_EXPORT extern const char* const END_TYPE_TIMEOUT;  // "timeout"
ZV_EXPORT extern const char* const END_TYPE_ERROR;    // "error"
ZV_EXPORT extern const char* const OPERA_TYPE_SEEK;   // "seek"
ZV_EXPORT extern const char* const OPERA_TYPE_SWITCH; // "switch"

class ZVVideoEventUtil {
public:
    // json[name] := value, unless the name is null or empty or the value is
    // unset (the sentinels above, NaN or infinite, an empty or null text).
    static void putToJson(Json::Value& json, const char* name, int value);
    static void putToJson(Json::Value& json, const char* name, long long value);
    static void putToJson(Json::Value& json, const char* name, float value);
    static void putToJson(Json::Value& json, const char* name, double value);
    static void putToJson(Json::Value& json, const char* name, const std::string& value);
    static void putToJson(Json::Value& json, const char* name, const char* value);

    // prefix + "T" (only with a prefix) + wall-clock milliseconds + "T" + r,
    // r being the next number of one process-wide generator (seeded once)
    // times 65535 in 32-bit arithmetic, printed as a signed 32-bit number.
    // Ids made in the same millisecond differ. Any thread.
    static std::string generateTrackID(const std::string& prefix);

    // Wall-clock milliseconds since the epoch: the times of every record.
    static long long nowMs();
    // Replaces the clock of nowMs (null: the wall clock). For tests.
    static void setClockForTesting(long long (*clock)());
};

} // namespace zvvideoengine
} // namespace ondrix
