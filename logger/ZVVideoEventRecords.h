#pragma once

// The records the event logger keeps about a play, and their JSON.
// Numbers start unset (kEventUnsetInt32 / kEventUnsetInt64, texts empty) and
// unset values are left out of the JSON. Times are wall-clock milliseconds
// (ZVVideoEventUtil::nowMs). The records have no lock: the logger's owner
// serialises its calls, and tasks on the worker pool get copies or records
// no longer written to.

#include <string>

#include <json/value.h>

#include "logger/ZVVideoEventUtil.h"

namespace ondrix {
namespace zvvideoengine {

class ZVVideoEventLoggerDataSource;

// The common fields of a play.
class ZVVideoEventBase {
public:
    ZVVideoEventBase();

    // A new play: keeps the device id (empty for null) and makes a new
    // trace id prefixed with it.
    void beginToPlay(const char* deviceId);
    // The initial URL as it may leave the process: without its query.
    std::string initialUrlForEvent() const;

    std::string deviceId;
    std::string traceId;
    std::string initialUrl;
    int vd = kEventUnsetInt32;
    long long vs = kEventUnsetInt64;
    std::string codec;
    std::string aCodec;
    std::string tag = "default";
    std::string subtag = "default";
    int hw = 0;
    int hwUser = 0;
    int videoCodecNameId = kEventUnsetInt32;
    int audioCodecNameId = kEventUnsetInt32;
};

// One play, sent as "videoplayerpc_oneplay".
class ZVVideoEventOnePlay {
public:
    // The play's JSON object; empty without common fields.
    Json::Value toJson(const ZVVideoEventBase* common) const;

    long long prepareBeforePlayT = kEventUnsetInt64;
    long long pt = kEventUnsetInt64;
    long long psT = kEventUnsetInt64;
    long long vt = kEventUnsetInt64;
    long long et = kEventUnsetInt64;
    long long lt = kEventUnsetInt64;
    int watchDur = kEventUnsetInt32;
    int lvMethod = kEventUnsetInt32;
    int firErrc = kEventUnsetInt32;
    int firErrt = kEventUnsetInt32;
    int errc = kEventUnsetInt32;
    int errt = kEventUnsetInt32;
    int br = kEventUnsetInt32;
    int bc = kEventUnsetInt32;
    long long vds = kEventUnsetInt64;
    long long vps = kEventUnsetInt64;
    long long accumulateVds = kEventUnsetInt64;
    long long bitRate = kEventUnsetInt64;
    long long audioBitrate = kEventUnsetInt64;
    long long videoLength = kEventUnsetInt64;
    long long audioLength = kEventUnsetInt64;
    int dropCount = kEventUnsetInt32;
    int vDisabled = kEventUnsetInt32;
    int aDisabled = kEventUnsetInt32;
    int width = kEventUnsetInt32;
    int height = kEventUnsetInt32;
    int finish = kEventUnsetInt32;
    int avOutsyncCount = kEventUnsetInt32;
    std::string rStageErrcs;
    long long vFirstSyncT = kEventUnsetInt64;
    // Pipeline timestamps.
    long long videoDeviceStartT = kEventUnsetInt64;
    long long audioDeviceStartT = kEventUnsetInt64;
    long long videoDeviceOpenedT = kEventUnsetInt64;
    long long audioDeviceOpenedT = kEventUnsetInt64;
    long long avformatOpenT = kEventUnsetInt64;
    long long demuxerBeginT = kEventUnsetInt64;
    long long demuxerCreateT = kEventUnsetInt64;
    long long outletCreateT = kEventUnsetInt64;
    long long vDecStartT = kEventUnsetInt64;
    long long aDecStartT = kEventUnsetInt64;
    long long vDecOpenedT = kEventUnsetInt64;
    long long aDecOpenedT = kEventUnsetInt64;
    long long vRenderFT = kEventUnsetInt64;
    long long aRenderFT = kEventUnsetInt64;
    long long decCreateT = kEventUnsetInt64;
    long long buAcuT = kEventUnsetInt64;
    int sc = kEventUnsetInt32;
    long long sat = kEventUnsetInt64;
    std::string vscMessage;
};

// Stalls, sent as "videoplayer_oneevent".
class ZVVideoEventOneEvent {
public:
    struct Entry {
        long long cost = kEventUnsetInt64;
        long long pst = kEventUnsetInt64;
        int bufferReason = -1;
        long long st = kEventUnsetInt64;
        long long et = kEventUnsetInt64;
        int videoPos = -1;
        int retryCount = 0;
        std::string eventType;
        std::string endType;
    };

    void moviePreStalled(int reason);
    void movieStalled(int pos);
    // The finished stall's JSON, or a null value when no stall of a known
    // type began.
    Json::Value movieStallEnd(const std::string& endType);
    void showedFirstFrame();
    void movieShouldRetry();
    int getMovieStalledType() const;
    void reset();
    // Adds the common keys of a stall event to json and returns it.
    Json::Value toLogSDKObjectNode(const ZVVideoEventBase& common, Json::Value json) const;

    long long totalStallTime = 0;
    long long firstFrameTime = 0;
    Entry entry;
};

// Seeks.
class ZVVideoEventOneOpera {
public:
    struct OperaContext {
        std::string type;
        std::string from;
        std::string to;
        long long cost = 0;
        std::string endType;
        long long beginTime = kEventUnsetInt64;
        long long endTime = kEventUnsetInt64;
        int loadType = kEventUnsetInt32;
        int endValue = kEventUnsetInt32;
        int index = kEventUnsetInt32;
        int retryCount = 0;
        long long seekCompleteTime = -1;
        long long loadingBeginTime = -1;
        long long loadingEndTime = -1;
    };

    void beginSeek(int from, int to, int index);
    void endSeek(const std::string& endType, int value);
    void setLoadTypeWhenSeek(int type);
    void setSeekCompleteTime(long long t);
    void setSeekLoadingBeginTime(long long t);
    void setSeekLoadingEndTime(long long t);
    void movieShouldRetry();
    void sendOperaEvent();
    long long getLastSeekTime() const;
    void reset();
    Json::Value toLogSDKObjectNode(const ZVVideoEventBase& common) const;

    long long mark1 = -1;
    long long mark2 = -1;
    long long totalSeekTime = 0;
    OperaContext context;
};

// Periods with audio and video out of step.
class ZVVideoEventOneOutSync {
public:
    struct Entry {
        long long startTime = kEventUnsetInt64;
        long long endTime = kEventUnsetInt64;
        int startPos = kEventUnsetInt32;
        int endPos = kEventUnsetInt32;
        long long duration = kEventUnsetInt64;
    };

    void AVOutSyncStart(int pos);
    // Counts the period when it lasted over 200 ms; starts a new one.
    void AVOutSyncEnd(int pos);
    void reset();

    int count = 0;
    Entry entry;
    // The last counted period.
    Entry last;
};

// Periods without rendering.
class ZVVideoEventOneNoRender {
public:
    struct Entry {
        int kind = kEventUnsetInt32;
        long long start = kEventUnsetInt64;
        long long end = kEventUnsetInt64;
        int startPos = kEventUnsetInt32;
        int endPos = kEventUnsetInt32;
        long long duration = kEventUnsetInt64;
        std::string parsed;
    };

    // The data source is not owned (may be null).
    explicit ZVVideoEventOneNoRender(ZVVideoEventLoggerDataSource* source) : mSource(source) {}

    void start(int kind, int pos);
    void end(int pos);
    void reset();

    Entry entry;
    // The last period that lasted over 200 ms.
    Entry last;

private:
    ZVVideoEventLoggerDataSource* mSource;
};

// "name=value;name=value" as the styled text of a JSON object of texts;
// one piece alone gives "null\n", nothing gives "". Never throws.
std::string parseNoRenderError(const std::string& text);

} // namespace zvvideoengine
} // namespace ondrix
