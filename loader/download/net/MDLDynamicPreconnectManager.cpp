/*
 * Remembers the slowest TCP connect and TLS handshake reported and lets pre-connects through once
 * either exceeds its threshold. One mutex covers settings and maxima, so reports and queries may
 * come from different threads.
 */
#include "loader/download/net/MDLDynamicPreconnectManager.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "loader/core/MDLLogBase.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// Absent or non-integer keys keep their current value. Both thresholds must be set to enable the
// gate: from the defaults, min_allow_tcp_con alone leaves it off.
void MDLDynamicPreconnectConfig::parseConfigStr(const char* text) {
    if (!text || !*text) return;
    Json::Value o;
    if (!mdlParseJson(text, o) || !o.isObject()) return;
    if (o["min_allow_tcp_con"].isInt()) minAllowTcpCon = o["min_allow_tcp_con"].asInt();
    if (o["min_allow_tls_con"].isInt()) minAllowTlsCon = o["min_allow_tls_con"].asInt();
    if (o["pre_conn_looper"].isInt()) preConnLooper = o["pre_conn_looper"].asInt();
    // Compared as unsigned: a negative threshold never enables.
    if (static_cast<unsigned>(minAllowTcpCon) < 2147483647u && static_cast<unsigned>(minAllowTlsCon) < 2147483647u) {
        enabled = 1;
    }
}

MDLDynamicPreconnectManager::MDLDynamicPreconnectManager(MDLDynamicPreconnectConfig& config) : mConfig(config) {}

void MDLDynamicPreconnectManager::setConfig(MDLDynamicPreconnectConfig config) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The maxima survive a new configuration and are measured against the new thresholds.
    mConfig = config;
}

void MDLDynamicPreconnectManager::onTrainingData(TrainingDataType type, int ms) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConfig.enabled) return;
    if (type == kTrainTcpConnect) {
        mMaxTcpCon = std::max(mMaxTcpCon, ms);
    } else if (type == kTrainTlsHandshake) {
        mMaxTlsCon = std::max(mMaxTlsCon, ms);
    }
}

bool MDLDynamicPreconnectManager::isAllowPreconnect() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mConfig.enabled) return true;
    // The comparison is strict: with a threshold of 200, a maximum of 200 refuses and 201 allows.
    return mConfig.minAllowTcpCon < mMaxTcpCon || mConfig.minAllowTlsCon < mMaxTlsCon;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
