/*
 * Turns a JSON object of named network and live-stream settings into numbered player options. A
 * group id selects one of four constant tables, whose rows give the JSON name, the option key, the
 * accepted range and the setter to use. parseSDKParams walks the chosen table rather than the
 * JSON, so names the table does not list have no effect. Rows are handled independently, in table
 * order, and a missing or unfit member is skipped without stopping the rest.
 */
#include <climits>
#include <exception>
#include <memory>
#include <string>

#include <json/json.h>

#include "core/utils/AVJson.h"
#include "core/utils/AVLogger.h"
#include "core/yqbkit/String.h"
#include "player/AVInteractionPanel.h"
#include "player/DADuvuda.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

const char* const kTag = "didi";
const char* const kFile = "zv_player";

#define SDK_LOG(level, ...) av_logger_cprintf(level, kTag, this, kFile, "parseSDKParams", __LINE__, __VA_ARGS__)

// Picks the setter for a row and also what the JSON must hold: a number for the first two kinds,
// an object for the two text kinds.
enum class Target {
    kInt,       // option key, setIntValue
    kConfigInt, // configuration key, setIntValue_l
    kValueText, // option value, the object as compact text
    kStringText // option string, the object as compact text
};

// No value of the member turns certificate checks off.
constexpr int kSafe = INT_MIN;

// One row of a table. Both bounds are inclusive and are checked only for number rows; text rows
// fill them with 0.
struct Param {
    const char* name;
    int key;
    Target target;
    int min;
    int max;
    // The accepted value that turns certificate checks off, or kSafe.
    int insecure;
};

constexpr int kMax = INT_MAX;

// Accepts exactly 0 and 1; a 2 is skipped and not treated as on.
constexpr Param flag(const char* name, int key) { return {name, key, Target::kInt, 0, 1, kSafe}; }
// Leaving out max means that only the lower bound restricts the value.
constexpr Param range(const char* name, int key, int min, int max = kMax) {
    return {name, key, Target::kInt, min, max, kSafe};
}

// Group 701: QUIC transport.
constexpr Param kQuicParams[] = {
    {"EnableCertVerify", 25211, Target::kInt, 0, 1, 0},
    flag("EnableMTUDiscovery", 25213),
    range("InitMTU", 25212, 1, 1450),
    range("InitRtt", 25214, 1),
    range("MaxCryptoRetransmissions", 25215, 1),
    range("MaxCryptoRetransmissionTimeMs", 25216, 1),
    range("MaxRetransmissions", 25217, 1),
    range("MaxRetransmissionTimeMs", 25218, 1),
    range("MaxAckDelay", 25219, 1),
    flag("PadHello", 25221),
    flag("FixWillingAndAbleToWrite", 25223),
    flag("FixProcessTimer", 25224),
    flag("FixStreamFinAndRst", 25228),
    range("QuicVersion", 25227, 39),
    range("QuicReadBlockTimeout", 25225, 1),
    flag("QuicReadBlockMode", 25226),
    flag("ForceDecodeSwitch", 25047),
    range("ForceDecodeMsGaps", 25048, 1),
    range("ForceRenderMsGaps", 25049, 1),
    range("QuicTimerVersion", 25229, 1),
    range("QuicSessionReceiveWindow", 25230, 16384),
    range("QuicStreamReceiveWindow", 25231, 16384),
    range("MinReceivedBeforeAckDecimation", 25220, 1),
    range("QuicFifoRecvBufferLen", 692, 32768),
    range("QuicFifoSendBufferLen", 693, 131072),
    flag("QuicMsgInfoUpload", 694),
    range("QuicuFrameLost", 695, 0, 2),
    flag("QuicAutoTuneRecvWindow", 696),
    flag("QuicVarn", 697),
    flag("QuicVarnEvent", 698),
    range("QuicVarnTime", 699, 0),
    range("QuicVarnLevel", 700, -1, 2),
    range("QuicThreadCreateRetryTimes", 706, 0),
    range("QuicThreadCreateRetryint", 707, 0),
    flag("QuicConnectOptimize", 708),
    flag("QuicEarlyClose", 711),
    flag("QuicFifoAutoIncrease", 712),
    flag("QuicExtendCHLO", 716),
    flag("QuicGetServerCCInfo", 721),
    range("QuicInitTimeOfCctk", 723, 0),
    range("QuicSendPeriodOfCctk", 724, 0),
    range("QuicJointCCOpti", 722, 0),
    {"QuicConfigJson", 714, Target::kValueText, 0, 0, kSafe},
    flag("QuicPlayerBufferEnable", 717),
    range("QuicCheckInterval", 718, 50000),
    flag("QuicKeepOriginHost", 719),
    flag("UseDtsAsBufferLen", 411),
    flag("QuicEnableBufferUsage", 720),
    flag("QuicEnableTallyr", 725),
    range("QuicNetInfoPeriod", 726, 1),
    flag("QuicVarnReportStyle", 727),
    {"UseLSQUIC", 42200, Target::kConfigInt, 0, 1, kSafe},
    {"LSEngineParamJson", 758, Target::kStringText, 0, 0, kSafe},
};

// Group 702: live input of the avph demuxer.
constexpr Param kAvphParams[] = {
    range("AVPHVideoProbesize", 25040, 1),
    range("AVPHVideoMaxDuration", 25041, 1),
    range("AVPHAudioProbesize", 25042, 1),
    range("AVPHAudioMaxDuration", 25043, 1),
    flag("AVPHOpenVideoFirst", 25044),
    range("AVPHMaxAVDiff", 25045, 1),
    flag("AVPHAutoExit", 25050),
    flag("AVPHAutoReopen", 25046),
    range("AVPHVideoDiffThreshold", 25051, 1),
    range("AVPHReadRetryCount", 25052, 0),
    flag("AVPHReadErrorExit", 25053),
    flag("AVPHReadErrorReopen", 654),
    flag("AVPHDnsParseEnable", 25055),
    range("AVPHDnsParseTimeout", 25056, 1),
};

// Group 703: HTTP client.
constexpr Param kHttpParams[] = {
    range("HttpVersion", 728, 1),
    {"HttpDisableCrypto", 755, Target::kInt, 0, 1, 1},
    flag("HttpUseQuic", 729),
    range("HttpQuicVersion", 730, 39),
    flag("HttpUseQuicCrypto", 731),
    {"HttpEnableCertVerify", 732, Target::kInt, 0, 1, 0},
    flag("HttpEnableHttpRace", 733),
    range("HttpSocketIdleTimeout", 735, 0),
    range("HttpPingInterval", 736, 0),
    range("HttpMaxRetryAttempts", 737, 0),
    flag("HttpPingForHeaderFrame", 738),
    range("HttpPingTimeout", 739, 0),
    range("HttpPriority", 740, 0, 4),
    flag("HttpPreStart", 741),
    range("HttpExecCreateRetryTimes", 742, 0),
    range("HttpExecCreateRetryInt", 743, 0),
    range("HttpReadBlockTime", 744, 0),
    range("HttpSessionReceiveWindow", 745, 16384),
    range("HttpStreamReceiveWindow", 746, 16384),
    range("HttpFifoRecvBufferLen", 747, 131072),
    range("HttpInitMTU", 748, 1, 1450),
    range("HttpMainJobDelay", 778, -1),
    range("HttpCacheMaxAge", 779, 0),
    flag("HttpRestartZeroRtt", 780),
    {"HttpConfigJson", 715, Target::kValueText, 0, 0, kSafe},
    flag("HttpEnableBufferUsage", 754),
};

// Group 704: CMAF live.
constexpr Param kCmafParams[] = {
    flag("CmafOptimizeRetry", 25171),
    flag("EnableAsync", 570),
    flag("CmafSkipInitSection", 25172),
    flag("CmafUpdateMpdAsync", 25173),
    flag("CmafSkipFindAudioStreamInfo", 295),
    range("CmafSegmentSyncThreshold", 25174, 0),
    range("CmafSegNumDiffThreshold", 666, 0),
    range("CmafStartSegmentOffset", 25175, 0),
    flag("CmafEnableFastOpen", 25169),
    flag("CmafAsyncStreamMpd", 620),
    range("CmafMpdUpdateInterval", 621, -1),
    range("CmafPktThre", 622, 11),
    range("CmafPktWaitThre", 623, 1),
    range("CmafOpenRetryLimit", 624, 0),
    range("CmafReadRetryLimit", 625, 0),
    range("CmafPktReadTimeout", 626, 1),
    range("CmafSeqNoThre", 627, 0),
    range("Cmaf404RetryLimit", 628, 0),
    flag("CmafEnableRequestLog", 629),
    range("CmafSkipOrWaitSI", 630, 0),
    range("CmafPreloadNum", 631, 0),
    flag("CmafEnableServerPush", 632),
    flag("CmafOptReadPacket", 641),
    flag("CmafProbeStreamInfo", 642),
    {"CmafFirstSegOpt", 42201, Target::kConfigInt, 0, 1, kSafe},
};

// A view of one table, since tables of different lengths are different array types. It points into
// constants that last for the whole program, so it owns nothing.
struct Group {
    const Param* params;
    size_t count;
};

// Taking the array by reference lets the compiler work out N, so the count follows when rows are
// added or removed.
template <size_t N>
constexpr Group group(const Param (&params)[N]) {
    return {params, N};
}

Group groupOf(int id) {
    switch (id) {
    case 701:
        return group(kQuicParams);
    case 702:
        return group(kAvphParams);
    case 703:
        return group(kHttpParams);
    case 704:
        return group(kCmafParams);
    default:
        // An unknown id gives no rows, so parseSDKParams then applies nothing and still returns 0
        // for a non-empty object.
        return {nullptr, 0};
    }
}

// A JSON number that fits an int (reals are truncated); false for anything else.
bool numberValue(const Json::Value& member, int& out) {
    // The type is tested first because JsonCpp also counts null and booleans as convertible to
    // int. Without this switch an absent member would be read as 0 and true as 1.
    switch (member.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        break;
    default:
        return false;
    }
    // Guards asInt(), which fails on values outside the int range: 3000000000 is refused here,
    // while 1.9 passes and becomes 1.
    if (!member.isConvertibleTo(Json::intValue)) return false;
    out = member.asInt();
    return true;
}

} // namespace

int DADuvuda::parseSDKParams(int groupId, const char* text, int length) {
    // Copies by length, so the text need not end in a zero byte. A null pointer or a length of 0
    // or less becomes empty text.
    const std::string json = (text != nullptr && length > 0) ? std::string(text, static_cast<size_t>(length)) : "";
    SDK_LOG(AV_LOG_LEVEL_INFO, "DADuvuda::parseSDKParams %s", json.c_str());

    Json::Value root;
    if (!utils::av_parse_json(json, root)) {
        SDK_LOG(AV_LOG_LEVEL_ERROR, "parse SDK params to json error.");
        return -1;
    }
    // Looking members up by name below needs an object; an array or a plain number must not get
    // that far.
    if (!root.isObject() || root.empty()) return -1;

    const Group params = groupOf(groupId);
    for (size_t i = 0; i < params.count; ++i) {
        const Param& p = params.params[i];
        // Because root is not const, JsonCpp adds a null member for a name that is absent. Null is
        // neither an object nor a number, so both branches below skip it.
        const Json::Value& member = root[p.name];
        if (p.target == Target::kValueText || p.target == Target::kStringText) {
            // Only a nested object is taken; a string that contains JSON text is skipped.
            if (!member.isObject()) continue;
            const std::string compact = utils::compactJsonText(member);
            SDK_LOG(AV_LOG_LEVEL_INFO, "key:%s,value:%s", p.name, compact.c_str());
            if (p.target == Target::kStringText) {
                mPanel->setString(p.key, yqbkit::String(compact.data(), compact.size()));
            } else if (mPanel->setValue(p.key, compact.data(), compact.size()) != 0) {
                // The player's own setValue gets the text only when the panel answers with
                // something other than 0.
                setValue(p.key, compact.data(), compact.size());
            }
            continue;
        }
        int value = 0;
        // A value out of range is dropped, not clamped: InitMTU takes 1450 and ignores 1451, which
        // leaves the option as it was.
        if (!numberValue(member, value) || value < p.min || value > p.max) continue;
        if (p.target == Target::kConfigInt) {
            setIntValue_l(p.key, value);
            SDK_LOG(AV_LOG_LEVEL_INFO, "DADuvuda::parseSDKParams new %s:%d", p.name, value);
        } else {
            setIntValue(p.key, value);
            SDK_LOG(AV_LOG_LEVEL_INFO, "DADuvuda::parseSDKParams %s:%d", p.name, value);
        }
        // kSafe is INT_MIN, below the minimum of every number row, so an accepted value can match
        // only where a row names a real one: 0 for the two certificate checks and 1 for
        // HttpDisableCrypto. The warning comes after the option has been set and does not block
        // it.
        if (value == p.insecure) {
            SDK_LOG(AV_LOG_LEVEL_WARN, "DADuvuda::parseSDKParams %s:%d disables certificate verification", p.name,
                    value);
        }
    }
    // Means that the text was a non-empty object, not that a setting was accepted; skipped members
    // show only by having no log line.
    return 0;
}

}  // namespace player
}  // namespace zvm
}  // namespace xq
}  // namespace com
