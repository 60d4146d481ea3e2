/*
 * Answers the demuxer's questions about an open qash stream and passes its commands on to the qash
 * demuxer. Most calls forward straight to the player namespace, with JSON arguments parsed on the
 * way. The work done here is choosing a representation by bitrate or index and reading its facts.
 * Those reads hold the records guard, which is given up before the loader is asked for its cache
 * position.
 */
#include "player/formats/QashApi.h"

#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "core/utils/AVJson.h"
#include "platform/ffext/FFExtensions.h"
#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

namespace {

using player::QASHContext;
using player::representation;

// A positive bitrate needs an exact match and does not fall back to the index. Otherwise an index
// out of range is replaced by the current one: with 3 entries, index 5 and current 1, entry 1 is
// chosen. If current is out of range too, the answer is null.
representation* pick(representation** list, int n, int index, int current, int bitrate) {
    if (n <= 0 || !list) return nullptr;
    if (bitrate > 0) {
        for (int i = 0; i < n; ++i) {
            if (list[i]->bitrate == bitrate) return list[i];
        }
        return nullptr;
    }
    if (index < 0 || index >= n) index = current;
    return index >= 0 && index < n ? list[index] : nullptr;
}

// A JSON text as a value; null when it is not JSON.
Json::Value parseJson(const char* text) {
    Json::Value root;
    // When parsing fails, whatever root holds is discarded, so callers see either a whole document
    // or a null value.
    return com::xq::zvm::utils::av_parse_json(text, root) ? root : Json::Value();
}

} // namespace

const AVInputFormat* qash_iformat() { return player::qash_input_format(); }

int64_t get_current_download_index(QASHContext* c, representation* rep, int media) {
    if (!rep) return -1;
    // The record is read under the records lock, the loader asked outside it.
    player::QashRecordsGuard records(c);
    const int opened = rep->opened;
    const char* key = rep->file_key;
    const int64_t start = rep->range_start;
    records.unlock();
    if (!opened) {
        av_log(c ? c->parent : nullptr, AV_LOG_DEBUG, "type:%d bitrate:%d is_opened:%d\n", rep->type, rep->bitrate,
               opened);
        return -1;
    }
    int64_t end = -1;
    // Without a key, or when the loader answers with an error, the start of the representation's
    // range stands in for the cached end: a range start of 1000 makes end 1000.
    if (key) end = zvplatform::ffext::mdl_info_get_int64_value(key, 0, start);
    if (end < 0) {
        av_log(c ? c->parent : nullptr, AV_LOG_WARNING, "mdl get cache end offset error:%" PRId64 "\n", end);
        end = start;
    }
    if (c && c->segment_format == 1 && end > 0 && (media == 0 || media == 1)) {
        // The guard is taken again because the fragment lookup reads the records that were
        // unlocked for the loader call.
        player::QashRecordsGuard again(c);
        return player::get_fragment_offset_index(rep, media, end);
    }
    return -1;
}

int64_t qash_read_info(AVFormatContext* ctx, int media, int index, int bitrate, int what) {
    QASHContext* c = player::qash_of(ctx);
    if (!c) return -1;
    if (bitrate > 0) index = -1;
    if (what == 0) {
        // This fact is handled apart from the others because get_current_download_index takes the
        // records guard itself; the guard used for choosing must be gone by then.
        representation* rep = nullptr;
        {
            player::QashRecordsGuard records(c);
            // In segment format 1 the media number selects one list. In other formats both are
            // searched, and an audio match replaces the video one.
            if (media == 0 || c->segment_format != 1) rep = pick(c->videos, c->n_videos, index, c->cur_video, bitrate);
            if (media == 1 || c->segment_format != 1) {
                if (representation* a = pick(c->audios, c->n_audios, index, c->cur_audio, bitrate)) rep = a;
            }
        }
        return get_current_download_index(c, rep, media);
    }
    player::QashRecordsGuard records(c);
    representation* rep = nullptr;
    if (media == 0 || c->segment_format != 1) rep = pick(c->videos, c->n_videos, index, c->cur_video, bitrate);
    if (media == 1 || c->segment_format != 1) {
        if (representation* a = pick(c->audios, c->n_audios, index, c->cur_audio, bitrate)) rep = a;
    }
    switch (what) {
    case 1: return media == 0 ? c->n_videos : media == 1 ? c->n_audios : 0;
    case 2: return rep ? rep->bitrate : 0;
    // The address of the representation's own text, not of a copy, so it is usable only while the
    // representation keeps that key.
    case 3: return rep ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(rep->file_key)) : 0;
    case 4: return c->segment_format;
    case 5: return rep ? rep->switch_cost : -1;
    case 6: return rep ? 0 : -1;
    case 7: return rep ? rep->cold_switch : -1;
    case 8: return rep && rep->opened ? rep->range_start : -1;
    default: return 0;
    }
}

char* qash_get_offset_info(AVFormatContext* ctx, int64_t timeMs) { return player::qash_get_offset_info(ctx, timeMs); }

int qash_set_download_thread_priority(AVFormatContext* ctx, int priority) {
    return player::qash_set_download_thread_priority(ctx, priority);
}

int qash_async_open_representation(AVFormatContext* ctx, const char* json) {
    if (!json) return -1;
    const Json::Value info = parseJson(json);
    return player::qash_async_open_representation(ctx, &info);
}

int qash_async_switch_stream(AVFormatContext* ctx, const char* json) {
    if (!json) return -1;
    const Json::Value info = parseJson(json);
    return player::qash_async_switch_stream(ctx, &info);
}

int64_t qash_get_switch_segment_time(AVFormatContext* ctx, int media, int fromInfoId, int toInfoId, int fromBitrate,
                                     int toBitrate, int64_t timeMs) {
    return player::qash_get_switch_segment_time(ctx, media, fromInfoId, toInfoId, fromBitrate, toBitrate, timeMs);
}

int64_t qash_get_key_timestamp(AVFormatContext* ctx, int64_t timeMs, int flags) {
    return player::qash_get_key_timestamp(ctx, timeMs, flags);
}

int qash_read_fragment_window(AVFormatContext* ctx, int media, int index, int count, int64_t timeMs,
                              player::AVSidxInfo** out) {
    return player::qash_read_fragment_window(ctx, media, index, count, timeMs, out);
}

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
