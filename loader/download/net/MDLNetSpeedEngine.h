#pragma once

// Bandwidth estimation from finished downloads: the speed engine (seven
// sample queues by network type and downloader id, each computing six
// figures for whole and ratio-window samples, in bytes per millisecond) and
// the older predictor (byte-weighted median of the last 10 records, in bits
// per second).

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loader/core/MDLComponents.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

struct MDLNetSpeedSettings {
    int ratio = 20;
    int ratioFilter = 0;
    int errorFilter = 0;
    int maxSize = 50000000;
    int minSize = 10000;
    int minDuration = 10;
    int maxDuration = 10000;
    int maxQueueSize = 50;
    int shortWindow = 20;
    int longWindow = 50;
    int alphaSlide = 875; // thousandths of weight on the newest sample
};

class MDLNetSpeedModule {
public:
    // What the module reads of a SpeedSampleItem.
    struct Sample {
        int64_t size = 0;
        int64_t ratioSize = 0;
        int64_t cost = 0;
        int64_t ratioCost = 0;
    };
    static Sample sampleOf(const SpeedSampleItem& item);

    // Settings are made with the defaults on the first call; then each integer
    // member present in the JSON object replaces its setting.
    void parseSpeedEngineSetting(const char* json);
    void insertSampleQueue(const SpeedSampleItem& item);
    void insertSample(const Sample& sample);
    // The stored figure; 0 for an algorithm outside 0..5.
    float getSpeedByType(int alg, int sampleType);
    // Compact JSON of eight figures; empty without samples.
    std::string getSpeedInfoJson();
    size_t sampleCount();

private:
    const MDLNetSpeedSettings& settings_l();
    void cal_speed_l();
    float movingAlphaSpeed_l(int kind);
    float slideWindow_l(int count, int kind);
    float slideWindowHarmonic_l(int count, int kind);

    std::unique_ptr<MDLNetSpeedSettings> mSettings;
    std::vector<Sample> mSamples; // oldest first
    std::mutex mMutex;
    // [kind][alg]: 0 latest, 1 short mean, 2 long mean, 3 short harmonic, 4 long harmonic, 5 moving.
    float mFigures[2][6] = {};
};

class MDLNetSpeedEngine : public IMDLNetSpeedEngine {
public:
    MDLNetSpeedEngine();
    ~MDLNetSpeedEngine() override;
    // The process-wide engine, kept for the process.
    static MDLNetSpeedEngine* getInstance();

    void setConfig(std::string json);
    // The integer member "ratio"; -1 when absent or the text is no JSON object.
    static int parseRatio(std::string json);
    void updateSampleQueue(MDLNetworkType network, MDLDownloaderId downloader, const SpeedSampleItem& sample);
    float getSpeed(MDLNetworkType network, MDLDownloaderId downloader, MDLSpeedPredictAlgType algorithm,
                   MDLSpeedSampleType sampleType) override;
    std::string getSpeedInfoJson(MDLNetworkType network, MDLDownloaderId downloader) override;
    static int get_queue_index(MDLNetworkType network, MDLDownloaderId downloader);
    MDLNetSpeedModule& module(int index) { return *mModules[static_cast<size_t>(index)]; }

private:
    std::mutex mMutex;
    std::vector<std::unique_ptr<MDLNetSpeedModule>> mModules;
};

struct SpeedRecordOld {
    int64_t bytes = -1;
    int64_t millis = 0;
    int64_t time = -1;
    double speed = -1.0; // bits per second
};

class MDLNetSpeedPredict {
public:
    static constexpr size_t DEFAULT_QUEUE_CAPACITY = 10;
    static constexpr size_t DEAFULT_SPEED_RECORD_VALID_THRESHOLD = 1;
    static constexpr double INVALID_SPEED = -1.0;

    void updateSpeed(long bytes, long millis);
    double getSpeed();
    float getPredictSpeed(int);
    // Kilobytes per second; -1 without a prediction.
    int getAverageSpeed();
    void updateOldWithStreamId(std::shared_ptr<SpeedRecordOld> record, std::map<std::string, int>);
    std::map<std::string, int> getDownloadSpeed(int) { return {}; }
    void prepare() {}
    void start() {}
    void stop() {}
    void close() {}

private:
    std::mutex mMutex;
    std::deque<std::shared_ptr<SpeedRecordOld>> mRecords;
    std::shared_ptr<SpeedRecordOld> mSpare;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
