/*
 * Learns connect and read/write time-outs from measured times and hands them out in whole seconds.
 * Parsed JSON sets a mode, bounds and label sets; a second JSON holds client values that may have
 * to match those labels before training counts as enabled. While enabled, samples raise a running
 * maximum, and the first sample after the period has run out turns it into the trained value that
 * callers get within the bounds. Three mutexes guard the state and nest in the order mMutex,
 * mPortraitMutex, mEnableMutex; none is recursive, so a method drops its lock before calling
 * another that takes it.
 */
#include "loader/download/net/MDLSocketTrainingCenter.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLLogBase.h"
#include "loader/download/net/MDLNetConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

bool parseObject(const char* text, Json::Value& out) { return text && mdlParseJson(text, out) && out.isObject(); }

bool present(const Json::Value& o, const char* name) { return o.isMember(name) && !o[name].isNull(); }

int intOf(const Json::Value& o, const char* name) {
    const Json::Value& v = o[name];
    return v.isInt() ? v.asInt() : 0;
}

// Replaces the set only when the name holds an array; otherwise the earlier labels stay. An empty
// array empties the set, and an empty set puts no condition on the client.
void readLabels(const Json::Value& condition, const char* name, std::set<int>& out) {
    if (!condition.isMember(name)) return;
    const Json::Value& array = condition[name];
    if (!array.isArray()) return;
    out.clear();
    for (const Json::Value& e : array) {
        if (!e.isString()) continue;
        char* end = nullptr;
        const std::string text = e.asString();
        const long v = strtol(text.c_str(), &end, 10);
        // The whole text must be a number: "3" adds 3, while "3a" and an empty text are skipped.
        if (end != text.c_str() && *end == '\0') out.insert(static_cast<int>(v));
    }
}

} // namespace

MDLSocketTrainingCenter::MDLSocketTrainingCenter(MDLConfigCenter* config) : mConfigCenter(config) {}

// The copied settings, the enabled flag among them, hold at once and stay until parsed JSON
// replaces them.
MDLSocketTrainingCenter::MDLSocketTrainingCenter(const MDLSocketTrainingCenterConfig& copy, MDLConfigCenter* config)
    : mConfigCenter(config), mConfig(copy) {}

MDLSocketTrainingCenter::~MDLSocketTrainingCenter() = default;

void MDLSocketTrainingCenter::start() {
    MDLConfigCenter& config = netConfig(mConfigCenter);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The running maxima start at the configured time-outs, so unless reset the first period
        // trains nothing lower; later periods start from 0.
        mDefaultOpen = mTrainedOpen = mMaxOpen = config.cfg_open_timeout_sec.get();
        mDefaultRw = mTrainedRw = mMaxRw = config.cfg_rw_timeout_sec.get();
    }
    parseConfigStr(config.getStrValue(MDLConfigKey::cfg_socket_training_config).c_str());
    parsePortraitStr(config.getStrValue(MDLConfigKey::cfg_socket_training_portrait).c_str());
}

void MDLSocketTrainingCenter::parseConfigStr(const char* text) {
    Json::Value o;
    if (!parseObject(text, o)) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        MDLSocketTrainingCenterConfig& c = mConfig;
        // Mode is worked out anew from the names present, so JSON that lacks them turns a
        // configured centre off.
        c.mode = 0;
        if (present(o, "min_open_timeout") && present(o, "max_open_timeout") && present(o, "min_rw_timeout") &&
            present(o, "max_rw_timeout") && present(o, "sample_internal")) {
            c.mode = 1;
        }
        // The target names win when both groups are present, and the bounds then keep their
        // earlier values, which still limit what getRecommendConfig() returns.
        if (present(o, "target_open_timeout") && present(o, "target_rw_timeout") && present(o, "trigger_min_speed") &&
            present(o, "trigger_min_speed_var") && present(o, "sample_internal")) {
            c.mode = 2;
            c.targetOpenTimeout = intOf(o, "target_open_timeout");
            c.targetRwTimeout = intOf(o, "target_rw_timeout");
            c.triggerMinSpeed = intOf(o, "trigger_min_speed");
            c.triggerMinSpeedVar = intOf(o, "trigger_min_speed_var");
            c.emptyMark = intOf(o, "empty_mark");
            // Anything but an integer gives 0; with 0 the next sample after a period has begun
            // already ends it.
            c.sampleInterval = o["sample_internal"].isInt64() ? o["sample_internal"].asInt64() : 0;
        } else if (c.mode == 1) {
            c.minOpenTimeout = intOf(o, "min_open_timeout");
            c.maxOpenTimeout = intOf(o, "max_open_timeout");
            c.minRwTimeout = intOf(o, "min_rw_timeout");
            c.maxRwTimeout = intOf(o, "max_rw_timeout");
            c.sampleInterval = o["sample_internal"].isInt64() ? o["sample_internal"].asInt64() : 0;
        } else {
            // Not configured: no label sets, no portrait check; disabled.
            std::lock_guard<std::mutex> enableLock(mEnableMutex);
            c.enabled = 0;
            return;
        }
        if (o["condition"].isObject()) {
            const Json::Value& condition = o["condition"];
            readLabels(condition, "quality_speed_label", c.speedLabels);
            readLabels(condition, "quality_stability_label", c.stabilityLabels);
            readLabels(condition, "rebuf_label", c.rebufLabels);
        }
    }
    checkEnbaleByPortrait();
}

void MDLSocketTrainingCenter::parsePortraitStr(const char* text) {
    Json::Value o;
    if (!parseObject(text, o)) return;
    {
        std::lock_guard<std::mutex> lock(mPortraitMutex);
        MDLSocketTrainingCenterConfig& c = mConfig;
        if (o["enable_engineportaint"].isInt()) c.portraitOn = o["enable_engineportaint"].asInt();
        if (c.portraitOn > 0) {
            if (o["clinet_quality_speed"].isInt()) {
                c.clientSpeed = o["clinet_quality_speed"].asInt();
                c.hasSpeed = 1;
            }
            if (o["clinet_quality_stability"].isInt()) {
                c.clientStability = o["clinet_quality_stability"].asInt();
                c.hasStability = 1;
            }
            if (o["rebuf_label"].isInt()) {
                c.clientRebuf = o["rebuf_label"].asInt();
                c.hasRebuf = 1;
            }
        }
    }
    checkEnbaleByPortrait();
}

// Takes fresh client values from the host at run time. Unlike parsePortraitStr() it can't change
// the switch, and with the switch at 0 the values are dropped.
void MDLSocketTrainingCenter::updatePortrait(const char* text) {
    Json::Value o;
    if (!parseObject(text, o)) return;
    {
        std::lock_guard<std::mutex> lock(mPortraitMutex);
        MDLSocketTrainingCenterConfig& c = mConfig;
        if (c.portraitOn == 0) return;
        if (o["clinet_quality_speed"].isInt()) {
            c.clientSpeed = o["clinet_quality_speed"].asInt();
            c.hasSpeed = 1;
        }
        if (o["clinet_quality_stability"].isInt()) {
            c.clientStability = o["clinet_quality_stability"].asInt();
            c.hasStability = 1;
        }
        if (o["rebuf_label"].isInt()) {
            c.clientRebuf = o["rebuf_label"].asInt();
            c.hasRebuf = 1;
        }
    }
    checkEnbaleByPortrait();
}

void MDLSocketTrainingCenter::checkEnbaleByPortrait() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::lock_guard<std::mutex> portraitLock(mPortraitMutex);
    checkEnable_l();
}

// The caller must hold mMutex and mPortraitMutex; only mEnableMutex is taken here.
void MDLSocketTrainingCenter::checkEnable_l() {
    const MDLSocketTrainingCenterConfig& c = mConfig;
    int enabled = 0;
    if (c.mode == 0) {
        enabled = 0;
    } else if (c.portraitOn == 0) {
        enabled = 1;
    } else {
        struct Check {
            const std::set<int>* labels;
            int has;
            int value;
        } checks[] = {{&c.speedLabels, c.hasSpeed, c.clientSpeed},
                      {&c.stabilityLabels, c.hasStability, c.clientStability},
                      {&c.rebufLabels, c.hasRebuf, c.clientRebuf}};
        // Each non-empty label set must contain the client's value, and one miss decides. With
        // speed labels {1, 2}, client speed 2, no stability labels, rebuf labels {0} and client
        // rebuf 3, the first check sets 1 and the last sets 0. If all the sets are empty the
        // result stays 0.
        for (const Check& check : checks) {
            if (check.labels->empty()) continue;
            if (check.has <= 0 || !check.labels->count(check.value)) {
                enabled = 0;
                break;
            }
            enabled = 1;
        }
    }
    std::lock_guard<std::mutex> enableLock(mEnableMutex);
    mConfig.enabled = enabled;
}

bool MDLSocketTrainingCenter::isEnabled() {
    std::lock_guard<std::mutex> lock(mEnableMutex);
    return mConfig.enabled > 0;
}

void MDLSocketTrainingCenter::onTrainingData(TrainingDataType type, int ms) {
    if (isEnabled()) trainingByMax(type, ms);
}

void MDLSocketTrainingCenter::trainingByMax(TrainingDataType type, int ms) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Rounds up to whole seconds: 1 ms and 1000 ms give 1, 1001 ms gives 2, so the maximum isn't
    // shorter than the time measured.
    const int s = ms <= 0 ? 0 : (ms + 999) / 1000;
    if (type == kTrainTcpConnect) {
        mMaxOpen = std::max(mMaxOpen, s);
    } else if (type == kTrainRead || type == kTrainWrite) {
        mMaxRw = std::max(mMaxRw, s);
    } else {
        // Other types, the TLS handshake among them, neither raise a maximum nor end a period.
        return;
    }
    const int64_t now = netNowMs();
    if (mPeriodStartMs == 0) {
        mPeriodStartMs = now;
    } else if (now - mPeriodStartMs >= mConfig.sampleInterval * 1000) {
        // The sample that ends the period is already in the maximum. After the first period, a
        // kind without samples leaves 0 here, which the lower bound lifts in getRecommendConfig().
        mState = 2;
        mTrainedOpen = mMaxOpen;
        mTrainedRw = mMaxRw;
        mMaxOpen = mMaxRw = 0;
        mPeriodStartMs = now;
    }
}

int MDLSocketTrainingCenter::getRecommendConfig(SocketTrainSet& set) {
    if (!isEnabled()) return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState == 2) {
        // With bounds 2 and 10, a trained 14 gives 10 and a trained 0 gives 2; the upper bound
        // wins if the two cross.
        set.openTimeout = std::min(std::max(mTrainedOpen, mConfig.minOpenTimeout), mConfig.maxOpenTimeout);
        set.rwTimeout = std::min(std::max(mTrainedRw, mConfig.minRwTimeout), mConfig.maxRwTimeout);
    } else {
        // Nothing trained yet: the configured values go out as they are, without the bounds.
        set.openTimeout = mDefaultOpen;
        set.rwTimeout = mDefaultRw;
    }
    return 0;
}

void MDLSocketTrainingCenter::calibrateConfiger(SocketTrainSet& set) {
    std::lock_guard<std::mutex> lock(mMutex);
    set.openTimeout = std::min(std::max(set.openTimeout, mConfig.minOpenTimeout), mConfig.maxOpenTimeout);
    set.rwTimeout = std::min(std::max(set.rwTimeout, mConfig.minRwTimeout), mConfig.maxRwTimeout);
}

MDLSocketTrainingCenterConfig MDLSocketTrainingCenter::getSocketTrainingConfig() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::lock_guard<std::mutex> portraitLock(mPortraitMutex);
    std::lock_guard<std::mutex> enableLock(mEnableMutex);
    return mConfig;
}

void MDLSocketTrainingCenter::resetInProgressConfig() {
    std::lock_guard<std::mutex> lock(mMutex);
    mMaxOpen = 0;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
