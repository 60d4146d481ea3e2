// The FFmpeg option dictionary of each open: names of the FFmpeg layer and of
// the engine's protocols and demuxers, filled from the player's settings.

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/dict.h>
}

#include "core/zvm/AVPlayerLink.h"
#include "player/demux/FFDemuxerPrivate.h"
#include "player/demux/FFDemuxer.h"
#include "player/formats/FFmpegInit.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Builds the FFmpeg option dictionary for one open and edits the related header text. setOptions
// reads numbered settings through parentInt, parentInt64, parentString and config, checks each
// range and writes the accepted values as text into an Options builder, whose dictionary then
// passes to the caller. setThirdPartyOptions adds the host's own entries to a dictionary that
// already exists, and releases the host's one. insertHeaderExtraInfo works on header text alone
// and touches no dictionary.
constexpr const char* kLogFile = "FFDemuxerOptions.cpp";
constexpr const char* kPlayerVersion = "2.10.42.12-xcframework";
constexpr size_t kTextBuffer = 256; // user agent and verify host: at most 255 characters
constexpr const char* kExtraInfoHeader = "X-Zv-ExtraInfo";
constexpr size_t kExtraInfoHeaderLength = 15; // the name and its colon

// Options whose values are addresses the FFmpeg layer calls into: a host
// dictionary never adds another one beside ours.
constexpr const char* kAddressOptions[] = {"aptr", "zv_opaque", "cbptr", "gsc", "abr", "avio_opts"};

bool isAddressOption(const char* name) {
    for (const char* reserved : kAddressOptions) {
        if (std::strcmp(name, reserved) == 0) return true;
    }
    return false;
}

// Writes the address in decimal, since dictionary values are text. A 64-bit address needs at most
// 20 digits, so 32 bytes suffice. Only the number travels: the object behind it must outlive its
// use by whoever reads the option.
std::string addressText(const void* address) {
    char text[32];
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
    return text;
}

// The dictionary being built; every value is text.
class Options {
public:
    // With flags 0, av_dict_set copies name and value and replaces an entry of the same name.
    // Temporaries such as addressText(...).c_str() may therefore be passed, and a later call wins
    // over an earlier one.
    void text(const char* name, const char* value) { av_dict_set(&mDict, name, value, 0); }
    void number(const char* name, long long value) { av_dict_set_int(&mDict, name, value, 0); }
    void flag(const char* name, bool on) { text(name, on ? "true" : "false"); }
    // Overwrites mDict without freeing it, so the builder must be empty, as it is after take().
    void adopt(AVDictionary* dict) { mDict = dict; }
    // Ownership moves to the caller and the builder is left empty. No destructor frees mDict, so
    // setOptions has to end with this call.
    AVDictionary* take() {
        AVDictionary* dict = mDict;
        mDict = nullptr;
        return dict;
    }

private:
    AVDictionary* mDict = nullptr;
};

} // namespace

// The caller owns the returned dictionary. A setting outside its accepted range is mostly left out
// rather than clamped, so a missing entry means "not set" and not zero.
AVDictionary* FFDemuxer::setOptions() {
    Options o;

    // Connection and HTTP.
    o.text("tls_verify", "1");
    // A null path would leave the entry out, because av_dict_set treats a null value as a
    // deletion.
    o.text("ca_file", ffmpeg::ff_trusted_ca_file());
    // Keys 152 and 25233 each force 0 ahead of key 135, and key 25156 does so below. The result
    // has three outcomes: 0 writes "false", -1 and 1 write "true", and anything else, such as 2,
    // writes neither option.
    int reconnect = (parentInt(152, 0) != 0 || parentInt(25233, 0) != 0) ? 0 : parentInt(135, -1);
    if (parentInt(25156, 0) == 1) reconnect = 0;
    if (reconnect >= -1 && reconnect <= 1) {
        o.flag("reconnect", reconnect != 0);
        o.flag("io_open_reconnect", reconnect != 0);
        DEMUX_LOGI("reconnect:%d", reconnect);
    }
    int delayMax = parentInt(136, -1);
    // Only -1 stands for the default of 30; 0 is passed on as it is, and -2 or lower leaves the
    // option out.
    if (delayMax == -1) delayMax = 30;
    if (delayMax >= 0) o.number("reconnect_delay_max", delayMax);
    int timeout = parentInt(25003, 5000000);
    // The config pair replaces the player's value altogether, including a negative one, which then
    // drops both timeouts.
    if (config(42011, 0) == 1) timeout = config(42012, 5000000);
    if (timeout >= 0) {
        o.number("timeout", timeout);
        DEMUX_LOGI("timeout:%d", timeout);
        if (parentInt(579, 0) == 1) o.number("io_open_timeout", timeout);
    }
    if (parentInt(25168, 0) == 1) o.text("fastopen", "1");
    o.number("zvmp_dns_parse_enable", parentInt(929, 1));
    o.number("zvmp_dns_parse_timeout", parentInt(930, 5000000));
    if (parentInt(25182, 0) == 1) o.text("check_corrupt_packet", "1");
    // Written only to turn it off; with a nonzero key 190 the entry is absent, not "true".
    if (parentInt(190, 0) == 0) o.text("is_redirect", "false");
    const std::string contentType = parentString(30009);
    if (!contentType.empty()) o.text("valid_http_content_type", contentType.c_str());
    char userAgent[kTextBuffer];
    const std::string agentText = parentString(30021);
    if (agentText.empty()) {
        std::snprintf(userAgent, sizeof(userAgent), "daduvuda(version:%s)", kPlayerVersion);
    } else {
        // snprintf cuts the text at 255 characters. The fixed parts take 41 (17 for the prefix, 22
        // for the version, a comma and the closing parenthesis), so up to 214 characters of
        // agentText fit whole.
        std::snprintf(userAgent, sizeof(userAgent), "daduvuda(version:%s,%s)", kPlayerVersion, agentText.c_str());
    }
    o.text("user_agent", userAgent);
    const int receiveBuffer = parentInt(201, 0);
    if (receiveBuffer > 0) {
        o.number("recv_buffer_size", receiveBuffer);
        DEMUX_LOGI("socket recv_buffer_size:%d", receiveBuffer);
    }
    const std::string appEnv = addressText(getAppEnvPtr());
    o.text("aptr", appEnv.c_str());
    o.text("zv_opaque", appEnv.c_str());
    // Compares the first four characters in any case, so "LIVE" at the start of the URL matches
    // too.
    if (mUrl && strncasecmp(mUrl, "live", 4) == 0) {
        o.text("cbptr", addressText(ffmpeg::ff_get_callback_ptr()).c_str());
    }
    const std::string headers = parentString(30003);
    if (!headers.empty()) {
        o.text("headers", headers.c_str()); // never logged: may carry credentials
        const size_t host = headers.find("Host: ");
        if (host != std::string::npos) {
            // Skips the six characters of "Host: ". From "Host: a.example\r\nAccept: x" the name
            // is "a.example"; when no line end follows, the rest of the text is taken.
            const size_t begin = host + 6;
            const size_t end = headers.find("\r\n", begin);
            const std::string name = headers.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            char verifyHost[kTextBuffer];
            std::snprintf(verifyHost, sizeof(verifyHost), "%s", name.c_str());
            o.text("verifyhost", verifyHost);
        }
    }

    // Stream, ABR and loader.
    const int videoBitrate = parentInt(25158, 0);
    if (videoBitrate >= 0) o.number("cur_video_bitrate", videoBitrate);
    const int audioBitrate = parentInt(25159, 0);
    if (audioBitrate >= 0) o.number("cur_audio_bitrate", audioBitrate);
    const int startTime = parentInt(25001, 0);
    if (startTime >= 0) o.number("start_time", startTime);
    // Both options are set together or not at all. Without a link or a table the open goes on
    // without the pool and only a warning is logged.
    if (parentInt(326, 0) > 0) {
        const AVPlayerLink* link = AVPlayerLink::get();
        if (const void* table = link ? link->socketPoolTable() : nullptr) {
            o.text("gsc", addressText(table).c_str());
            o.text("multiple_requests", "1");
        } else {
            DEMUX_LOGW("socket pool requested but not available");
        }
    }
    if (config(46013, 1) == 0) o.text("http_persistent", "0");
    // On by default, and a missing table is passed over silently, unlike the socket pool above.
    if (parentInt(25202, 1) == 1) {
        const AVPlayerLink* link = AVPlayerLink::get();
        if (const void* abr = link ? link->abrTable() : nullptr) o.text("abr", addressText(abr).c_str());
    }
    const int abrProbeMode = parentInt(331, 0);
    if (abrProbeMode == 0 || abrProbeMode == 1) o.number("abr_probe_mode", abrProbeMode);
    o.number("disable_short_seek", parentInt(25137, 0));
    o.flag("report_request_headers", parentInt(349, 0) != 0);
    o.flag("report_response_headers", parentInt(350, 0) != 0);
    o.flag("enable_index_cache", parentInt(569, 0) != 0);
    o.flag("enable_async", parentInt(570, 0) != 0);
    const int rangeMode = parentInt(571, 0);
    if (rangeMode >= 0 && rangeMode <= 5) {
        o.number("range_mode", rangeMode);
        DEMUX_LOGI("range mode:%d", rangeMode);
    }
    const int readMode = parentInt(572, 0);
    if (readMode >= 0 && readMode <= 3) o.number("read_mode", readMode);
    struct NonNegative {
        const char* name;
        int key;
        int defaultValue;
    };
    // Each row holds an option, its key and the value used when the key is unset. A negative
    // setting drops that row only.
    static const NonNegative kRanges[] = {
        {"video_range_size", 573, 1048576},
        {"audio_range_size", 574, 409600},
        {"video_range_time", 575, 5000},
        {"audio_range_time", 576, 10000},
    };
    for (const NonNegative& row : kRanges) {
        const int value = parentInt(row.key, row.defaultValue);
        if (value >= 0) o.number(row.name, value);
    }
    const int timestampMode = parentInt(578, 1);
    if (timestampMode >= 0 && timestampMode <= 2) o.number("update_timestamp_mode", timestampMode);
    if (parentInt(498, 0) > 0) o.text("find_stream_info", "1");
    const int radioMode = parentInt(361, 0);
    // Needs both keys to be nonzero. The option is "1" whatever the mode's value; the log line
    // keeps the real one.
    if (radioMode != 0 && parentInt(25102, 0) != 0) {
        o.text("radio_mode", "1");
        DEMUX_LOGI("demux init radiomode %d", radioMode);
    }
    const int cacheMode = parentInt(371, -1);
    const int rangeOffset = parentInt(25187, -1);
    // Key 376 switches the group on, and cache modes other than 1 and 2 leave it out entirely.
    // With 376 = 1, 371 = 2 and 25187 unset, the entries are r_cache_mode 2, r_auto_range 1 and
    // auto_range_offset 0.
    if (parentInt(376, -1) > 0 && (cacheMode == 1 || cacheMode == 2)) {
        o.number("r_cache_mode", cacheMode);
        o.text("r_auto_range", "1");
        o.number("auto_range_offset", rangeOffset > 0 ? rangeOffset : 0);
    }
    o.number("mdl_seek_reopen", parentInt(25037, 0));
    o.number("prefer_nearest_sample", parentInt(294, 0));
    const int nearestOffset = parentInt(25258, 1048576);
    if (nearestOffset >= 0) o.number("prefer_nearest_max_pos_offset", nearestOffset);

    // Probing and playback behaviour.
    o.number("optimize_read_packet", config(42164, 0));
    // FFmpeg's HLS demuxer counts a negative index from the end of the playlist, so -3 starts at
    // the third segment from the last.
    o.number("live_start_index", parentInt(25193, -3));
    o.flag("enable_refresh_by_time", parentInt(25194, 0) != 0);
    const int probeSize = parentInt(25073, 5000000);
    // FFmpeg's own minimum for probesize is 32, so a smaller setting is left out instead of being
    // refused there.
    if (probeSize >= 32) o.number("probesize", probeSize);
    const int analyzeDuration = parentInt(25074, 0);
    if (analyzeDuration >= 0) o.number("analyzeduration", analyzeDuration);
    const int monotonic = parentInt(25248, 0);
    if (monotonic > 0) o.number("enable_video_timestamp_monotonic", monotonic);
    const int realSpeed = parentInt(25232, 1);
    if (realSpeed == 0 || realSpeed == 1) o.number("cal_real_speed", realSpeed);
    const int audioInfoId = parentInt(66469, -1);
    if (audioInfoId >= 0) o.number("cur_audio_infoid", audioInfoId);
    const int videoInfoId = parentInt(933, -1);
    if (videoInfoId >= 0) o.number("cur_video_infoid", videoInfoId);
    const int mp4Check = parentInt(25267, 0);
    if (mp4Check > 0) o.number("enable_mp4_check", mp4Check);
    if (parentInt(413, 0) != 0) o.text("unlimit_header", "1");
    const int keepHost = parentInt(25203, 0);
    if (keepHost == 0 || keepHost == 1) {
        o.number("quic_keep_host", keepHost);
        DEMUX_LOGI("keep origin host:%d", keepHost);
    }
    const int speedMeasurement = parentInt(25179, -1);
    if (speedMeasurement >= 0) o.number("flv_speed_measurement", speedMeasurement);
    o.flag("enable_optimize_radio_mode", parentInt(25102, 0) != 0);
    o.number("enable_master_optimize", parentInt(564, 0));
    o.number("optimize_start_time_prerender", config(42010, 0));
    // Matches anywhere in the URL and in any case. take() empties the builder before adopt()
    // stores the returned dictionary, so one pointer is never held twice. Options set below this
    // line replace same-named entries from setQuicOptions.
    if (mUrl && (strcasestr(mUrl, "httpq") || strcasestr(mUrl, "httpx"))) o.adopt(setQuicOptions(o.take()));

    // Switches and limits of the FFmpeg layer.
    if (config(40095, -1) > 0) o.text("allowed_extensions", "ALL");
    struct Switch {
        const char* name;
        int key;
    };
    o.flag("enable_async_init_audio_io", config(42037, 0) != 0);
    o.flag("enable_async_download", config(42042, 0) != 0);
    o.flag("individually_interrupt", config(42046, 0) != 0);
    o.number("optimize_init_block", config(42014, 0));
    static const Switch kFlags[] = {
        {"forbid_async_download", 42015},      {"enable_seek_async_opt", 42033},
        {"dash_enable_seek_interrupt", 42153}, {"enable_range_optimize", 42601},
        {"enable_opt_prerender", 42602},       {"enable_async_probe", 42603},
        {"enable_opt_async_download", 42604},
    };
    // Unlike the conditional entries, a flag is written in both states, so an unset key gives an
    // explicit "false".
    for (const Switch& row : kFlags) o.flag(row.name, config(row.key, 0) != 0);
    const int64_t networkHandle = parentInt64(34001, -1);
    // Read and written as 64 bits, so a large handle is not cut; zero and the default -1 mean no
    // entry.
    if (networkHandle > 0) o.number("network_handle", networkHandle);
    static const Switch kRangeFlags[] = {
        {"enable_media_data_range_early", 42062},
        {"enable_header_data_range", 42065},
        {"enable_quick_check_resource", 42066},
        {"enable_async_seek_in_buffer", 42067},
    };
    for (const Switch& row : kRangeFlags) o.flag(row.name, config(row.key, 0) != 0);
    o.flag("hijack_exit", parentInt(25164, 0) != 0);
    o.number("seg_max_retry", config(42077, 0));
    o.number("enable_seg_error", config(42078, 0));
    if (config(42084, 0) != 0) o.text("ignore_length", "true");
    o.number("startOffset", parentInt64(301, 0));
    o.number("declareLength", parentInt64(302, 0));
    const int ptsRecal = config(42140, 0);
    if (ptsRecal != 0) o.number("hls_pts_recal_opt", ptsRecal);
    return o.take();
}

// Returns 0 only when the feature is enabled and a host dictionary was merged. The pointer is
// passed by value, so dict must already exist: av_dict_set then grows that same dictionary and the
// caller sees the new entries, while one allocated here would be lost to it.
int FFDemuxer::setThirdPartyOptions(AVDictionary* dict) {
    if (!dict) return -1;
    const bool enabled = parentInt(565, 0) != 0;
    DEMUX_LOGI("set thirdprotocol vlaue:%s", enabled ? "enable" : "disable");
    // The qualified call goes straight to the AVSource version, bypassing this class's own
    // getPtrValue.
    AVDictionary* host = reinterpret_cast<AVDictionary*>(AVSource::getPtrValue(568));
    int result = -1;
    if (enabled) {
        av_dict_set(&dict, "thirdparty_protocol", "enable", 0);
        // The marker entry set above stays in dict even though -1 is returned.
        if (!host) return -1;
        const AVDictionaryEntry* entry = nullptr;
        while ((entry = av_dict_get(host, "", entry, AV_DICT_IGNORE_SUFFIX))) {
            if (isAddressOption(entry->key)) {
                DEMUX_LOGW("third-party option %s ignored", entry->key);
                continue;
            }
            // AV_DICT_MULTIKEY adds the entry beside an existing one of the same name instead of
            // replacing it.
            av_dict_set(&dict, entry->key, entry->value, AV_DICT_MULTIKEY);
        }
        result = 0;
    } else if (!host) {
        return -1;
    }
    // The dictionary was handed over: release it and clear the key.
    av_dict_free(&host);
    // Reached with the feature disabled too, when the host's dictionary is freed unmerged and the
    // result is -1. Clearing the key keeps a later open from reading the freed pointer.
    if (AVSource* p = parent()) p->setValue(568, nullptr, 0);
    return result;
}

// Takes the extra-info line out of the headers, drops the key's old pair, adds the new one and
// puts the line back at the end. With key "id" and value "3", "X-Zv-ExtraInfo:id=1&b=2" becomes
// "X-Zv-ExtraInfo:b=2&id=3". Null headers count as empty, and the result then is the new line
// alone.
std::string FFDemuxer::insertHeaderExtraInfo(const char* headers, std::string key, std::string value) {
    std::string result = headers ? headers : "";
    std::string line;
    const size_t at = result.find(kExtraInfoHeader);
    if (at == std::string::npos) {
        line = std::string(kExtraInfoHeader) + ":";
    } else {
        const size_t lineEnd = result.find("\r\n", at);
        if (lineEnd != std::string::npos) {
            line = result.substr(at, lineEnd - at);
            // The extra 2 removes the line's "\r\n" as well, so no blank line, which would end the
            // headers early, stays behind.
            result.erase(at, lineEnd + 2 - at);
        } else {
            line = result.substr(at);
            result.erase(at);
        }
        const size_t old = line.find(key);
        if (old != std::string::npos) {
            const size_t amp = line.find('&', old);
            // The +1 takes the '&' after the old pair too, so the next pair follows the colon or
            // the previous '&' directly.
            line.erase(old, amp == std::string::npos ? std::string::npos : amp - old + 1);
        }
    }
    // A line longer than the name and colon still holds a pair, so a separator is needed; a bare
    // "X-Zv-ExtraInfo:" gets none.
    if (line.size() > kExtraInfoHeaderLength) line += "&";
    line += key + "=" + value + "\r\n";
    return result + line;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
