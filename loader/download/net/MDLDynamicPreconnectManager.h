#pragma once

// A gate in front of pre-connecting: once configured, pre-connects are allowed
// only after a TCP connect or TLS handshake slower than its threshold was seen.

#include <mutex>

#include "loader/download/net/MDLSocketTrainingCenter.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

struct MDLDynamicPreconnectConfig {
    int enabled = 0;
    int minAllowTcpCon = 2147483647;
    int minAllowTlsCon = 2147483647;
    int preConnLooper = 0;

    void parseConfigStr(const char* text);
};

class MDLDynamicPreconnectManager {
public:
    explicit MDLDynamicPreconnectManager(MDLDynamicPreconnectConfig& config);
    void setConfig(MDLDynamicPreconnectConfig config);
    void onTrainingData(TrainingDataType type, int ms);
    bool isAllowPreconnect();

private:
    MDLDynamicPreconnectConfig mConfig;
    int mMaxTcpCon = 0;
    int mMaxTlsCon = 0;
    std::mutex mMutex;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
