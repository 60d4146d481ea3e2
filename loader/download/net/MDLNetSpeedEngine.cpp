/*
 * Estimates download speed in two independent ways. The engine routes each sample to one of seven
 * modules by network and downloader; a module filters it, queues it and recomputes its whole table
 * of figures, so reads are plain look-ups. In that table row 0 covers the full transfer and row 1
 * its ratio part, while the columns are latest, short mean, long mean, short harmonic, long
 * harmonic and moving value. The predictor instead takes a byte-weighted median over recent
 * transfers. The engine's lock is taken before a module's, and that order must be kept.
 */
#include "loader/download/net/MDLNetSpeedEngine.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/utils/AVJson.h"
#include "loader/core/MDLLogBase.h"
#include "loader/download/net/MDLNetConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

bool parseJsonObject(const std::string& text, Json::Value& out) { return mdlParseJson(text, out) && out.isObject(); }

// A missing or non-integer value leaves the field as it was, so a partial configuration changes
// only the keys it names.
void readInt(const Json::Value& object, const char* name, int& field) {
    const Json::Value& v = object[name];
    if (v.isInt()) field = v.asInt();
}

} // namespace

// Spans that run backwards are clamped to 0; the speed figures then skip zero costs or zero sizes
// instead of going negative.
MDLNetSpeedModule::Sample MDLNetSpeedModule::sampleOf(const SpeedSampleItem& item) {
    Sample s;
    s.size = std::max<int64_t>(item.downPosition - item.startOffset, 0);
    s.ratioSize = std::max<int64_t>(item.ratioEndPosition - item.ratioStartPosition, 0);
    s.cost = std::max<int64_t>(item.stopTime - item.startTime, 0);
    s.ratioCost = std::max<int64_t>(item.ratioEndTime - item.ratioStartTime, 0);
    return s;
}

// Creates the default settings on first use. Callers must already hold mMutex.
const MDLNetSpeedSettings& MDLNetSpeedModule::settings_l() {
    if (!mSettings) mSettings.reset(new MDLNetSpeedSettings());
    return *mSettings;
}

void MDLNetSpeedModule::parseSpeedEngineSetting(const char* json) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Called for its side effect: the settings object has to exist before mSettings is
    // dereferenced below.
    settings_l();
    Json::Value object;
    if (!json || !parseJsonObject(json, object)) return;
    MDLNetSpeedSettings& s = *mSettings;
    readInt(object, "ratio", s.ratio);
    readInt(object, "enable_ratio_fliter", s.ratioFilter);
    readInt(object, "enable_error_fliter", s.errorFilter);
    readInt(object, "max_size_thresh", s.maxSize);
    readInt(object, "min_size_thresh", s.minSize);
    readInt(object, "min_dur_thresh", s.minDuration);
    readInt(object, "max_dur_thresh", s.maxDuration);
    readInt(object, "max_queue_size", s.maxQueueSize);
    readInt(object, "short_term_interval", s.shortWindow);
    readInt(object, "long_term_interval", s.longWindow);
    readInt(object, "alpha_slide", s.alphaSlide);
}

void MDLNetSpeedModule::insertSampleQueue(const SpeedSampleItem& item) { insertSample(sampleOf(item)); }

// A rejected sample leaves queue and figures unchanged. An insert evicts at most one old sample,
// so lowering max_queue_size does not shrink a queue that is already longer, and a negative size
// turns eviction off.
void MDLNetSpeedModule::insertSample(const Sample& sample) {
    std::lock_guard<std::mutex> lock(mMutex);
    const MDLNetSpeedSettings& s = settings_l();
    if (s.errorFilter) {
        // The limits themselves are accepted; only values strictly outside them are dropped.
        if (sample.cost < s.minDuration || sample.cost > s.maxDuration || sample.size > s.maxSize ||
            sample.size < s.minSize) {
            return;
        }
    }
    if (s.ratioFilter) {
        // Halved as a floating-point value: a minimum duration of 5 rejects a ratio cost of 2 and
        // keeps 3.
        if (s.minDuration / 2.0 > static_cast<double>(sample.ratioCost) || sample.ratioCost > s.maxDuration ||
            static_cast<double>(sample.ratioSize) > s.maxSize / 2.0 || sample.ratioSize < s.minSize) {
            return;
        }
    }
    // Holds up to max_queue_size + 1 samples.
    if (s.maxQueueSize >= 0 && mSamples.size() > static_cast<size_t>(s.maxQueueSize)) mSamples.erase(mSamples.begin());
    mSamples.push_back(sample);
    cal_speed_l();
}

// Recomputes both rows after an insert; mMutex must be held. The latest speed in column 0 has to
// be written first, because the moving value blends it in.
void MDLNetSpeedModule::cal_speed_l() {
    const MDLNetSpeedSettings& s = settings_l();
    const int n = static_cast<int>(mSamples.size());
    if (n == 0) return;
    const Sample& last = mSamples.back();
    // Whole-number division before the cast: 2500 bytes in 1000 ms gives 2, not 2.5. A zero cost
    // keeps the previous figure.
    if (last.cost != 0) mFigures[0][0] = static_cast<float>(last.size / last.cost);
    if (last.ratioCost != 0) mFigures[1][0] = static_cast<float>(last.ratioSize / last.ratioCost);
    for (int kind = 0; kind < 2; ++kind) mFigures[kind][5] = movingAlphaSpeed_l(kind);
    // Windows are cut to the number of samples held; the harmonic mean would otherwise return 0
    // until a window had filled.
    const int a = std::min(s.shortWindow, n);
    const int b = std::min(s.longWindow, n);
    for (int kind = 0; kind < 2; ++kind) {
        mFigures[kind][1] = slideWindow_l(a, kind);
        mFigures[kind][2] = slideWindow_l(b, kind);
        mFigures[kind][3] = slideWindowHarmonic_l(a, kind);
        mFigures[kind][4] = slideWindowHarmonic_l(b, kind);
    }
}

// alphaSlide is a weight in thousandths. With 200, a latest speed of 500 and a previous value of
// 1000, the result is 100 + 800 = 900. A previous value near zero means there is no history yet,
// so the latest speed starts it.
float MDLNetSpeedModule::movingAlphaSpeed_l(int kind) {
    if (mSamples.empty() || kind < 0 || kind > 1) return 0;
    const float p = mFigures[kind][5];
    const float latest = mFigures[kind][0];
    if (p < 0.00001f) return latest;
    const float w = static_cast<float>(settings_l().alphaSlide);
    return (w * latest) / 1000 + (1 - w / 1000) * p;
}

// Plain mean of per-sample speeds over the newest count samples. Zero-cost samples are left out of
// both the sum and the divisor.
float MDLNetSpeedModule::slideWindow_l(int count, int kind) {
    if (count <= 0 || kind < 0 || kind > 1) return 0;
    const int n = static_cast<int>(mSamples.size());
    float sum = 0;
    int skipped = 0;
    for (int i = std::max(0, n - count); i < n; ++i) {
        const Sample& s = mSamples[static_cast<size_t>(i)];
        const int64_t size = kind == 0 ? s.size : s.ratioSize;
        const int64_t cost = kind == 0 ? s.cost : s.ratioCost;
        if (cost == 0) {
            ++skipped;
            continue;
        }
        sum += static_cast<float>(size / cost);
    }
    // Reached when every sample was skipped; sum is 0 then, and returning it avoids a division by
    // zero.
    if (count - skipped == 0) return sum;
    return sum / static_cast<float>(count - skipped);
}

// Harmonic mean, which slow samples pull down more strongly. Sizes of 100 with costs 1 and 4 give
// 2 / (0.01 + 0.04) = 40, where the plain mean would be 62.5. Samples of size zero are skipped
// because the size is the divisor here.
float MDLNetSpeedModule::slideWindowHarmonic_l(int count, int kind) {
    const int n = static_cast<int>(mSamples.size());
    if (count <= 0 || n < count || kind < 0 || kind > 1) return 0;
    float sum = 0;
    int skipped = 0;
    for (int i = n - count; i < n; ++i) {
        const Sample& s = mSamples[static_cast<size_t>(i)];
        const int64_t size = kind == 0 ? s.size : s.ratioSize;
        const int64_t cost = kind == 0 ? s.cost : s.ratioCost;
        if (size == 0) {
            ++skipped;
            continue;
        }
        sum += static_cast<float>(cost) / static_cast<float>(size);
    }
    if (sum == 0) return 0;
    return static_cast<float>(count - skipped) / sum;
}

// Sample type 1 selects the ratio row and any other value the full one. An algorithm outside 0 to
// 5 gives 0, the same as a figure not yet computed.
float MDLNetSpeedModule::getSpeedByType(int alg, int sampleType) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (alg < 0 || alg > 5) return 0;
    return mFigures[sampleType == 1 ? 1 : 0][alg];
}

std::string MDLNetSpeedModule::getSpeedInfoJson() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Empty text, not an empty object, until a first sample has been accepted.
    if (mSamples.empty()) return std::string();
    Json::Value root(Json::objectValue);
    root["short"] = static_cast<double>(mFigures[0][1]);
    root["short_ratio"] = static_cast<double>(mFigures[1][1]);
    root["long"] = static_cast<double>(mFigures[0][2]);
    root["long_ratio"] = static_cast<double>(mFigures[1][2]);
    root["moving"] = static_cast<double>(mFigures[0][5]);
    root["moving_ratio"] = static_cast<double>(mFigures[1][5]);
    root["harmonic"] = static_cast<double>(mFigures[0][3]);
    root["harmonic_ratio"] = static_cast<double>(mFigures[1][3]);
    return utils::compactJsonText(root);
}

size_t MDLNetSpeedModule::sampleCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSamples.size();
}

MDLNetSpeedEngine::MDLNetSpeedEngine() {
    // Seven modules match the indices 0 to 6 that get_queue_index can return; the two must change
    // together, as callers index without a check.
    for (int i = 0; i < 7; ++i) mModules.emplace_back(new MDLNetSpeedModule());
}

MDLNetSpeedEngine::~MDLNetSpeedEngine() = default;

MDLNetSpeedEngine* MDLNetSpeedEngine::getInstance() {
    // Never deleted, so threads still running at process exit can go on using it.
    static MDLNetSpeedEngine* engine = new MDLNetSpeedEngine();
    return engine;
}

void MDLNetSpeedEngine::setConfig(std::string json) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& m : mModules) m->parseSpeedEngineSetting(json.c_str());
}

// Reads the value without applying it. -1 covers bad JSON as well as a missing or non-integer key.
int MDLNetSpeedEngine::parseRatio(std::string json) {
    Json::Value object;
    if (!parseJsonObject(json, object)) return -1;
    const Json::Value& v = object["ratio"];
    return v.isInt() ? v.asInt() : -1;
}

// Downloader 0 uses modules 4 to 6 and downloader 2 uses 1 to 3, split by network; the rest share
// module 0 on every network. Network 1 with downloader 2 gives 2.
int MDLNetSpeedEngine::get_queue_index(MDLNetworkType network, MDLDownloaderId downloader) {
    const int net = static_cast<int>(network);
    const int id = static_cast<int>(downloader);
    if (id == 0) return net == 0 ? 4 : net == 1 ? 5 : 6;
    if (id == 2) return net == 0 ? 1 : net == 1 ? 2 : 3;
    return 0;
}

void MDLNetSpeedEngine::updateSampleQueue(MDLNetworkType network, MDLDownloaderId downloader,
                                          const SpeedSampleItem& sample) {
    std::lock_guard<std::mutex> lock(mMutex);
    mModules[static_cast<size_t>(get_queue_index(network, downloader))]->insertSampleQueue(sample);
}

float MDLNetSpeedEngine::getSpeed(MDLNetworkType network, MDLDownloaderId downloader,
                                  MDLSpeedPredictAlgType algorithm, MDLSpeedSampleType sampleType) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mModules[static_cast<size_t>(get_queue_index(network, downloader))]->getSpeedByType(
        static_cast<int>(algorithm), static_cast<int>(sampleType));
}

std::string MDLNetSpeedEngine::getSpeedInfoJson(MDLNetworkType network, MDLDownloaderId downloader) {
    std::lock_guard<std::mutex> lock(mMutex);
    const int index = get_queue_index(network, downloader);
    Json::Value root(Json::objectValue);
    // The inner value is stored as a string holding JSON, so a reader has to parse it a second
    // time.
    root[std::to_string(index)] = mModules[static_cast<size_t>(index)]->getSpeedInfoJson();
    return utils::compactJsonText(root);
}

void MDLNetSpeedPredict::updateSpeed(long bytes, long millis) {
    // Also keeps the division below from meeting a zero.
    if (millis < 1) return;
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<SpeedRecordOld> record = mSpare ? std::move(mSpare) : std::make_shared<SpeedRecordOld>();
    mSpare.reset();
    record->bytes = bytes;
    record->millis = millis;
    record->time = netNowMs();
    // Bits per second: 125000 bytes in 1000 ms give 1000000.
    record->speed = static_cast<double>(bytes) * 8 * 1000 / static_cast<double>(millis);
    if (mRecords.size() >= DEFAULT_QUEUE_CAPACITY) {
        mSpare = mRecords.front();
        mRecords.pop_front();
    }
    mRecords.push_back(std::move(record));
}

// Sorts by speed and returns the speed at which the running byte count reaches half the total, so
// large transfers weigh more than small ones. For 100, 100 and 600 bytes at speeds 1, 2 and 3,
// half is 400 and the third record passes it, giving 3. Too few records give INVALID_SPEED.
double MDLNetSpeedPredict::getSpeed() {
    std::vector<std::shared_ptr<SpeedRecordOld>> records;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mRecords.size() < DEAFULT_SPEED_RECORD_VALID_THRESHOLD) return INVALID_SPEED;
        records.assign(mRecords.begin(), mRecords.end());
    }
    std::sort(records.begin(), records.end(),
              [](const std::shared_ptr<SpeedRecordOld>& a, const std::shared_ptr<SpeedRecordOld>& b) {
                  return a->speed < b->speed;
              });
    double total = 0;
    for (const auto& r : records) total += static_cast<double>(r->bytes);
    double half = total / 2;
    for (const auto& r : records) {
        half -= static_cast<double>(r->bytes);
        if (half <= 0) {
            const float speed = static_cast<float>(r->speed);
            return speed < 0 ? INVALID_SPEED : speed;
        }
    }
    return INVALID_SPEED;
}

float MDLNetSpeedPredict::getPredictSpeed(int) { return static_cast<float>(getSpeed()); }

int MDLNetSpeedPredict::getAverageSpeed() {
    const double prediction = getSpeed();
    // Compared with a tolerance, and checked before scaling so that the invalid marker is not
    // converted as if it were a speed.
    if (std::fabs(prediction - INVALID_SPEED) < 0.000001) return -1;
    // Bits per second to kilobytes per second: 8000000 becomes 1000.
    return static_cast<int>(prediction * 0.125 / 1000);
}

// Queues the caller's record as it is, so its speed field must already be filled in. The map is
// ignored.
void MDLNetSpeedPredict::updateOldWithStreamId(std::shared_ptr<SpeedRecordOld> record, std::map<std::string, int>) {
    if (!record || record->millis == 0) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRecords.size() >= DEFAULT_QUEUE_CAPACITY) mRecords.pop_front();
    mRecords.push_back(std::move(record));
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
