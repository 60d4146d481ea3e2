#pragma once

// Adapts the open and read/write time-outs of handed-out connections to the
// largest connect and read times of the last sampling period, within bounds,
// when its JSON configuration (and, optionally, the host's client portrait)
// enables it.

#include <cstdint>
#include <mutex>
#include <set>

#include "loader/core/MDLComponents.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLConfigCenter;

// 0 TCP connect time, 1 one read, 2 a write, 3 TLS handshake time (ms).
enum TrainingDataType : int { kTrainTcpConnect = 0, kTrainRead = 1, kTrainWrite = 2, kTrainTlsHandshake = 3 };

struct SocketTrainSet {
    int openTimeout = 5;
    int rwTimeout = 5;
};

struct MDLSocketTrainingCenterConfig {
    int minOpenTimeout = 2;
    int maxOpenTimeout = 10;
    int minRwTimeout = 2;
    int maxRwTimeout = 10;
    int64_t sampleInterval = 60000; // seconds
    int targetOpenTimeout = 5;
    int targetRwTimeout = 5;
    int triggerMinSpeed = 100;
    int triggerMinSpeedVar = 5;
    int emptyMark = 0;
    int mode = 0; // 0 not configured, 1 bounds, 2 target
    std::set<int> speedLabels, stabilityLabels, rebufLabels;
    int portraitOn = 0;
    int hasSpeed = 0, clientSpeed = 0;
    int hasStability = 0, clientStability = 0;
    int hasRebuf = 0, clientRebuf = 0;
    int enabled = 0;
};

class MDLSocketTrainingCenter : public IMDLSocketTrainingCenter {
public:
    // Settings come from `config`, or the holder's centre when null (read at start).
    explicit MDLSocketTrainingCenter(MDLConfigCenter* config = nullptr);
    MDLSocketTrainingCenter(const MDLSocketTrainingCenterConfig& copy, MDLConfigCenter* config = nullptr);
    ~MDLSocketTrainingCenter() override;

    void start() override;
    void updatePortrait(const char* json) override;
    void onTrainingData(TrainingDataType type, int ms);
    // -1 when not enabled (the set is left alone), else 0.
    int getRecommendConfig(SocketTrainSet& set);
    void calibrateConfiger(SocketTrainSet& set);
    bool isEnabled();
    MDLSocketTrainingCenterConfig getSocketTrainingConfig();
    void resetInProgressConfig();
    void parseConfigStr(const char* text);
    void parsePortraitStr(const char* text);
    void checkEnbaleByPortrait();
    bool isEnableSocketTrainingCenter() { return isEnabled(); }

private:
    void trainingByMax(TrainingDataType type, int ms);
    void checkEnable_l();

    MDLConfigCenter* mConfigCenter;
    int mDefaultOpen = 5, mDefaultRw = 5;
    int mTrainedOpen = 5, mTrainedRw = 5;
    int mMaxOpen = 0, mMaxRw = 0;
    MDLSocketTrainingCenterConfig mConfig;
    int mState = 0; // 0 untrained, 2 trained
    int64_t mPeriodStartMs = 0;
    std::mutex mMutex;         // training, bounds, mode and label sets
    std::mutex mEnableMutex;   // mConfig.enabled
    std::mutex mPortraitMutex; // the portrait fields
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
