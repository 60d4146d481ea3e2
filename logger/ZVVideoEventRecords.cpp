/*
 * Times what happens during a play and builds the JSON objects that describe it. Stalls, seeks,
 * out-sync and no-render periods share one pattern: a start call stamps the wall clock into an
 * open entry, and the matching end call works out the duration and puts a fresh entry in its
 * place, so an end without a start records nothing. The fields shared by a play's events live in
 * one common record, which is passed in when the JSON is built; its trace id ties a stall or seek
 * to its play.
 */
#include "logger/ZVVideoEventRecords.h"

#include <regex>
#include <vector>

#include <json/writer.h>

#include "base/BaseLog.h"
#include "core/utils/AVUrlLog.h"
#include "logger/ZVVideoEventLoggerDataSource.h"

namespace ondrix {
namespace zvvideoengine {

namespace {

using U = ZVVideoEventUtil;

// Out-sync and no-render periods must last longer than this to be kept; one of exactly 200 ms is
// dropped.
constexpr long long kPeriodThresholdMs = 200;

std::string styled(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
    return writer.write(value);
#pragma GCC diagnostic pop
}

} // namespace

// ---- common fields ----

ZVVideoEventBase::ZVVideoEventBase() : traceId(ZVVideoEventUtil::generateTrackID("")) {}

void ZVVideoEventBase::beginToPlay(const char* id) {
    // The id is stored first because the trace id is made from it. The other common fields, such
    // as the URL and codecs, are left as they are, so a new play needs a fresh record or new
    // values for them.
    deviceId = id != nullptr ? id : "";
    traceId = ZVVideoEventUtil::generateTrackID(deviceId);
}

std::string ZVVideoEventBase::initialUrlForEvent() const {
    if (initialUrl.empty()) return std::string();
    return com::xq::zvm::utils::av_url_for_log(initialUrl.c_str());
}

// ---- one play ----

Json::Value ZVVideoEventOnePlay::toJson(const ZVVideoEventBase* common) const {
    // Made an object from the start, so that a missing common record gives an empty object and not
    // a null value.
    Json::Value json(Json::objectValue);
    if (common == nullptr) return json;
    U::putToJson(json, "trace_id", common->traceId);
    U::putToJson(json, "initial_url", common->initialUrlForEvent());
    U::putToJson(json, "prepare_before_play_t", prepareBeforePlayT);
    U::putToJson(json, "pt", pt);
    U::putToJson(json, "ps_t", psT);
    U::putToJson(json, "pt_new", pt);
    U::putToJson(json, "vt", vt);
    U::putToJson(json, "et", et);
    U::putToJson(json, "lt", lt);
    U::putToJson(json, "watch_dur", watchDur);
    U::putToJson(json, "lv_method", lvMethod);
    U::putToJson(json, "fir_errc", firErrc);
    U::putToJson(json, "fir_errt", firErrt);
    U::putToJson(json, "errc", errc);
    U::putToJson(json, "errt", errt);
    U::putToJson(json, "br", br);
    U::putToJson(json, "bc", bc);
    U::putToJson(json, "vds", vds);
    U::putToJson(json, "vps", vps);
    U::putToJson(json, "accumulate_vds", accumulateVds);
    // Size, duration, codec and tag values come from the common record and not from the play,
    // because other events of the same play report several of them too.
    U::putToJson(json, "vs", common->vs);
    U::putToJson(json, "vd", common->vd);
    U::putToJson(json, "bit_rate", bitRate);
    U::putToJson(json, "audio_bitrate", audioBitrate);
    U::putToJson(json, "video_length", videoLength);
    U::putToJson(json, "audio_length", audioLength);
    U::putToJson(json, "codec", common->codec);
    U::putToJson(json, "a_codec", common->aCodec);
    U::putToJson(json, "drop_count", dropCount);
    U::putToJson(json, "v_disabled", vDisabled);
    U::putToJson(json, "a_disabled", aDisabled);
    U::putToJson(json, "width", width);
    U::putToJson(json, "height", height);
    U::putToJson(json, "tag", common->tag);
    U::putToJson(json, "subtag", common->subtag);
    U::putToJson(json, "finish", finish);
    U::putToJson(json, "av_outsync_count", avOutsyncCount);
    U::putToJson(json, "r_stage_errcs", rStageErrcs);
    U::putToJson(json, "v_first_sync_t", vFirstSyncT);
    U::putToJson(json, "sdk_version", "local_test");
    U::putToJson(json, "pc", "local_test");
    U::putToJson(json, "mdl_version", "local_test");
    U::putToJson(json, "hw", common->hw);
    U::putToJson(json, "hw_user", common->hwUser);
    U::putToJson(json, "video_codec_nameId", common->videoCodecNameId);
    U::putToJson(json, "audio_codec_nameId", common->audioCodecNameId);
    U::putToJson(json, "video_device_start_t", videoDeviceStartT);
    U::putToJson(json, "audio_device_start_t", audioDeviceStartT);
    U::putToJson(json, "video_device_opened_t", videoDeviceOpenedT);
    U::putToJson(json, "audio_device_opened_t", audioDeviceOpenedT);
    U::putToJson(json, "formater_create_t", videoDeviceStartT);
    U::putToJson(json, "avformat_open_t", avformatOpenT);
    U::putToJson(json, "demuxer_begin_t", demuxerBeginT);
    U::putToJson(json, "demuxer_create_t", demuxerCreateT);
    U::putToJson(json, "outlet_create_t", outletCreateT);
    U::putToJson(json, "v_dec_start_t", vDecStartT);
    U::putToJson(json, "a_dec_start_t", aDecStartT);
    U::putToJson(json, "v_dec_opened_t", vDecOpenedT);
    U::putToJson(json, "a_dec_opened_t", aDecOpenedT);
    U::putToJson(json, "v_render_f_t", vRenderFT);
    U::putToJson(json, "a_render_f_t", aRenderFT);
    U::putToJson(json, "dec_create_t", decCreateT);
    U::putToJson(json, "bu_acu_t", buAcuT);
    U::putToJson(json, "sc", sc);
    U::putToJson(json, "sat", sat);
    U::putToJson(json, "vsc_message", vscMessage);
    return json;
}

// ---- stalls ----

void ZVVideoEventOneEvent::moviePreStalled(int reason) {
    // The event type is set here and not in movieStalled, and movieStallEnd reports nothing
    // without it. A stall therefore needs this call first, then movieStalled, then movieStallEnd.
    entry.pst = U::nowMs();
    entry.bufferReason = reason;
    entry.eventType = EVENT_TYPE_NET;
}

void ZVVideoEventOneEvent::movieStalled(int pos) {
    entry.st = U::nowMs();
    entry.videoPos = pos;
}

Json::Value ZVVideoEventOneEvent::movieStallEnd(const std::string& endType) {
    Json::Value json;
    // Both halves of the start are needed: the time from movieStalled and the type from
    // moviePreStalled. If either is absent, the caller gets a null value and can tell that there
    // is nothing to send.
    if (entry.st > 0 && !entry.eventType.empty()) {
        const long long now = U::nowMs();
        entry.et = now;
        entry.cost = entry.et - entry.st;
        // The total grows only when the clock moved forward. A stall from 1000 to 1450 costs 450
        // and adds 450; if the wall clock was set back to 900 meanwhile, the cost is -100 and the
        // total stays as it was.
        if (entry.st < now) totalStallTime += now - entry.st;
        entry.endType = endType;
        U::putToJson(json, "event_type", entry.eventType);
        U::putToJson(json, "cost_time", entry.cost);
        U::putToJson(json, "end_type", entry.endType);
        U::putToJson(json, "index", entry.cost);
        // Counts from the first frame to the start of the stall; -1 says that no first frame has
        // been recorded yet.
        U::putToJson(json, "first_frame_interval", firstFrameTime > 0 ? entry.st - firstFrameTime : -1LL);
        U::putToJson(json, "last_switch_interval", -1LL);
        U::putToJson(json, "video_pos", entry.videoPos);
        U::putToJson(json, "retry_count", entry.retryCount);
        U::putToJson(json, "buffer_reason", entry.bufferReason);
        U::putToJson(json, "pst", entry.pst);
        U::putToJson(json, "st", entry.st);
        U::putToJson(json, "et", entry.et);
        // A fresh entry also sets the retry count back to 0 and clears the type, so the next stall
        // must go through moviePreStalled again.
        entry = Entry();
        return json;
    }
    // No stall was running, so just the announced time and reason are withdrawn. The event type
    // and the retry count survive this path.
    entry.pst = 0;
    entry.bufferReason = -1;
    return json;
}

void ZVVideoEventOneEvent::showedFirstFrame() { firstFrameTime = U::nowMs(); }

void ZVVideoEventOneEvent::movieShouldRetry() { entry.retryCount += 1; }

int ZVVideoEventOneEvent::getMovieStalledType() const { return entry.bufferReason; }

// Clears the sum alone; an open stall and the first frame time are kept.
void ZVVideoEventOneEvent::reset() { totalStallTime = 0; }

// Takes json by value and returns the extended copy, so the caller's object is unchanged. It is
// meant to receive the object made by movieStallEnd.
Json::Value ZVVideoEventOneEvent::toLogSDKObjectNode(const ZVVideoEventBase& common, Json::Value json) const {
    U::putToJson(json, "trace_id", common.traceId);
    U::putToJson(json, "initial_url", common.initialUrlForEvent());
    U::putToJson(json, "vs", common.vs);
    U::putToJson(json, "vd", common.vd);
    U::putToJson(json, "codec", common.codec);
    U::putToJson(json, "a_codec", common.aCodec);
    U::putToJson(json, "hw", common.hw);
    U::putToJson(json, "hw_user", common.hwUser);
    U::putToJson(json, "video_codec_nameId", common.videoCodecNameId);
    U::putToJson(json, "audio_codec_nameId", common.audioCodecNameId);
    return json;
}

// ---- seeks ----

void ZVVideoEventOneOpera::beginSeek(int from, int to, int index) {
    // Sets the start fields but not the load type, retry count or loading times; those return to
    // their defaults when endSeek replaces the context. A second call before endSeek moves the
    // begin time forward, so the earlier part of the seek is not counted.
    context.beginTime = U::nowMs();
    context.type = OPERA_TYPE_SEEK;
    context.from = std::to_string(from);
    context.to = std::to_string(to);
    context.cost = 0;
    context.index = index;
}

void ZVVideoEventOneOpera::endSeek(const std::string& endType, int value) {
    // Ignores an end without a begun seek, including a second end for the same seek, since the
    // first one cleared the context.
    if (context.beginTime == kEventUnsetInt64 || context.type.empty()) return;
    context.endTime = U::nowMs();
    context.cost = context.endTime - context.beginTime;
    // A seek begun at 5000 and ended at 5320 adds 320. A zero or negative cost, possible when the
    // wall clock is set back, adds nothing.
    if (context.cost > 0) totalSeekTime += context.cost;
    context.endType = endType;
    context.endValue = value;
    mark1 = -1;
    mark2 = -1;
    context = OperaContext();
}

void ZVVideoEventOneOpera::setLoadTypeWhenSeek(int type) { context.loadType = type; }
void ZVVideoEventOneOpera::setSeekCompleteTime(long long t) { context.seekCompleteTime = t; }
void ZVVideoEventOneOpera::setSeekLoadingBeginTime(long long t) { context.loadingBeginTime = t; }
void ZVVideoEventOneOpera::setSeekLoadingEndTime(long long t) { context.loadingEndTime = t; }
void ZVVideoEventOneOpera::movieShouldRetry() { context.retryCount += 1; }

void ZVVideoEventOneOpera::sendOperaEvent() {
    mark1 = -1;
    mark2 = -1;
}

long long ZVVideoEventOneOpera::getLastSeekTime() const { return 0; }

void ZVVideoEventOneOpera::reset() { totalSeekTime = 0; }

Json::Value ZVVideoEventOneOpera::toLogSDKObjectNode(const ZVVideoEventBase& common) const {
    Json::Value json(Json::objectValue);
    U::putToJson(json, "trace_id", common.traceId);
    U::putToJson(json, "initial_url", common.initialUrlForEvent());
    U::putToJson(json, "codec", common.codec);
    U::putToJson(json, "a_codec", common.aCodec);
    U::putToJson(json, "video_codec_nameId", common.videoCodecNameId);
    U::putToJson(json, "audio_codec_nameId", common.audioCodecNameId);
    return json;
}

// ---- out-sync periods ----

void ZVVideoEventOneOutSync::AVOutSyncStart(int pos) {
    entry.startTime = U::nowMs();
    entry.startPos = pos;
}

void ZVVideoEventOneOutSync::AVOutSyncEnd(int pos) {
    const long long now = U::nowMs();
    // A start below 1 means that no period is open. With a start at 1000, an end at 1200 is
    // dropped, while one at 1201 is counted with a duration of 201.
    if (entry.startTime >= 1 && now - entry.startTime > kPeriodThresholdMs) {
        entry.endTime = now;
        entry.endPos = pos;
        entry.duration = now - entry.startTime;
        count += 1;
        last = entry;
    }
    // Done for short periods as well, so a start time can't leak into the next period and make it
    // look longer.
    entry = Entry();
}

void ZVVideoEventOneOutSync::reset() {
    // The last counted period is kept; the count and any open period are dropped.
    count = 0;
    entry = Entry();
}

// ---- no-render periods ----

void ZVVideoEventOneNoRender::start(int kind, int pos) {
    entry.start = U::nowMs();
    entry.startPos = pos;
    entry.kind = kind;
    if (mSource != nullptr) {
        // The player's text is read at the start of the period, so it describes the player at that
        // moment and not at the end. An empty text leaves the parsed field empty.
        const std::string text = mSource->getString(17);
        if (!text.empty()) entry.parsed = parseNoRenderError(text);
    }
}

void ZVVideoEventOneNoRender::end(int pos) {
    const long long now = U::nowMs();
    if (entry.start > 0 && now - entry.start > kPeriodThresholdMs) {
        entry.end = now;
        entry.endPos = pos;
        entry.duration = now - entry.start;
        last = entry;
    }
    // The entry is closed whether or not it was long enough, so each end needs a start of its own.
    // The last long period stays readable in its own field.
    entry = Entry();
}

void ZVVideoEventOneNoRender::reset() { entry = Entry(); }

std::string parseNoRenderError(const std::string& text) {
    if (text.empty()) return std::string();
    try {
        // Compiled once, on the first call that gets this far. It sits inside the try block
        // because building or running a regex can throw, and callers rely on getting a text back.
        static const std::regex separators(";|=");
        std::vector<std::string> pieces(std::sregex_token_iterator(text.begin(), text.end(), separators, -1),
                                        std::sregex_token_iterator());
        if (pieces.empty()) return std::string();
        if (pieces.size() == 1) return styled(Json::Value());
        Json::Value json(Json::objectValue);
        // Pieces are taken in pairs, and the bound leaves out a last name without a value:
        // "a=1;b=2" gives a and b, "a=1;b" gives just a. Both separators split alike, so an "="
        // inside a value shifts the pairs after it. A repeated name keeps its last value.
        for (size_t i = 0; i + 1 < pieces.size(); i += 2) json[pieces[i]] = pieces[i + 1];
        return styled(json);
    } catch (const std::exception& e) {
        ZVE_LOGE(nullptr, "parse no render string error:%s", e.what());
        return std::string();
    }
}

} // namespace zvvideoengine
} // namespace ondrix
