// Cached durations ahead of the read position (the format's cache query)
// and the cache information that goes with adaptation probes. The loader
// answers how far a file is cached from an offset; the fragment index turns
// offsets into times.
//
// Threads: the cache query runs on the player's threads while the reading
// thread reads; it reads the records under the records lock and asks the
// loader and the download service outside it. The cache information runs
// on the reading thread.

#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFInputFormat.h"
#include "player/formats/qash/FmtContext.h"
#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashFmtContext.h"
#include "player/formats/qash/QashPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr int kLoaderCacheEnd = 0;
constexpr int kCombineDownloads = 42096;
constexpr int kPlayerAbrContext = 1151;

int typeOf(const representation* rep) { return rep->type == 1 ? 1 : 0; }

// The loader's cached end of the file from `from`; -1 without a key or an
// answer.
int64_t loaderEnd(const char* key, int64_t from) {
    if (!key || from < 0) return -1;
    return zvplatform::ffext::mdl_info_get_int64_value(key, kLoaderCacheEnd, from);
}

// The time (ms) at a byte offset, interpolated in the fragment index. The
// loader's cached end is exclusive: an end at the end of the resource is
// the end of the stream.
int64_t msAtOffset(representation* rep, int type, int64_t offset) {
    if (offset < 0) return -1;
    if (rep->resource_size > 0 && offset >= rep->resource_size) {
        return rep->stream_duration[type] > 0 ? qash_units_to_ms(rep, type, rep->stream_duration[type]) : -1;
    }
    const int64_t ts = get_timestmap_by_offset(rep, type, offset);
    return ts < 0 ? -1 : qash_units_to_ms(rep, type, ts);
}

// What the cache queries read of a representation, under the records lock.
struct ReadPosition {
    int opened = 0;
    int64_t from = -1; // cache start when set, else the last position
    const char* key = nullptr;
    int streamIndex = -1;
};

ReadPosition readPosition(QASHContext* c, representation* rep, int streamType) {
    QashRecordsGuard records(c);
    ReadPosition p;
    p.opened = rep->opened;
    p.from = rep->cache_start >= 1 ? rep->cache_start : rep->last_pos;
    p.key = rep->file_key;
    p.streamIndex = streamType == 0 || streamType == 1 ? rep->stream_index[streamType] : -1;
    return p;
}

// The format's cache query: by stream index, as the demuxing stage asks it.
// The media type comes from the representation that owns the stream: the
// parent's stream list grows on the reading thread meanwhile.
int64_t readCacheOfStream(AVFormatContext* s, int streamIndex, int flag) {
    QASHContext* c = qash_of(s);
    if (!c || streamIndex < 0) return 0;
    int media = -1;
    {
        QashRecordsGuard records(c);
        for (int list = 0; list < 2 && media < 0; ++list) {
            representation** reps = list == 0 ? c->videos : c->audios;
            const int n = list == 0 ? c->n_videos : c->n_audios;
            for (int i = 0; i < n && media < 0; ++i) {
                const representation* rep = reps[i];
                const int local = streamIndex - rep->stream_base;
                if (!rep->opened || local < 0 || local >= rep->stream_count) continue;
                if (local == rep->stream_index[0]) media = 0;
                if (local == rep->stream_index[1]) media = 1;
                if (media < 0) media = 2; // a stream of neither type
            }
        }
    }
    return media == 0 || media == 1 ? qash_read_cache_timestamp(s, media, flag) : 0;
}

// The window [first, last) of segments a probe is about; false when none.
bool probeWindow(QASHContext* c, representation* rep, int mode, Json::Value& probe, int* first, int* last) {
    const int count = rep->n_fragment_infos[0];
    const Json::Value type = probe.isObject() ? probe.get("probe_type", -1) : Json::Value(-1);
    const int probeType = type.isInt() ? type.asInt() : -1;
    // The fragment at a range boundary, or the fragment count without one.
    auto atBoundary = [rep, count](int range) {
        if (range < 0 || range >= rep->n_range_offsets) return count;
        return get_fragment_offset_index(rep, 0, rep->range_offsets[range]);
    };
    switch (probeType) {
    case 2: {
        const Json::Value ms = probe.get("player_read_timestamp", -1);
        const int64_t t = ms.isIntegral() ? qash_ms_to_units(rep, 0, ms.asInt64() + 1) : -1;
        *first = t < 0 ? -1 : get_fragment_timestamp_index(rep, 0, t);
        if (*first < 0) return false;
        const int64_t offset = rep->fragment_info[0][*first].offset;
        const int range = get_range_offset_index(rep, offset);
        probe["range_start_timestamp"] =
            static_cast<Json::Int64>(qash_units_to_ms(rep, 0, rep->fragment_info[0][*first].timestamp));
        if (range < 0 || range + 1 >= rep->n_range_offsets) {
            *last = count;
            probe["range_end_timestamp"] = static_cast<Json::Int64>(rep->duration / 1000);
        } else {
            *last = atBoundary(range + 1);
            probe["range_end_timestamp"] = static_cast<Json::Int64>(
                *last >= 0 && *last < count ? qash_units_to_ms(rep, 0, rep->fragment_info[0][*last].timestamp) : -1);
        }
        break;
    }
    case 1:
        *first = rep->cur_seg;
        if (mode == 0) {
            *last = rep->range_end == -1 ? count : get_fragment_offset_index(rep, 0, rep->range_end);
        } else if (mode == 1) {
            *last = atBoundary(rep->range_index + 2);
        } else {
            *last = *first + 1;
        }
        break;
    case 0:
        *first = rep->read_fragment ? get_fragment_offset_index(rep, 0, rep->read_fragment->end_offset) : -1;
        *last = atBoundary(rep->range_index + 2);
        break;
    default:
        return false;
    }
    (void)c;
    return *first >= 0 && *last <= count;
}

// Opens, once, every video representation that the loader holds from its
// start to the end of its init section, so that its index is known.
void openCachedVideos(AVFormatContext* s, QASHContext* c) {
    if (c->cache_info_opened) return;
    c->cache_info_opened = 1;
    for (int i = 0; i < c->n_videos; ++i) {
        representation* rep = c->videos[i];
        const char* key;
        {
            QashRecordsGuard records(c); // an open ahead may be filling it in
            if (rep->opened || !rep->init_section || (c->segment_format == 1 && !rep->init_holds_first_fragment)) {
                continue;
            }
            key = rep->file_key ? rep->file_key : rep->file_hash;
        }
        const int64_t cached = loaderEnd(key, 0);
        if (cached < rep->init_section->end_offset) continue;
        c->opening = 1;
        const int ret = open_representation(s, rep);
        c->opening = 0;
        if (ret < 0) {
            av_log(s, AV_LOG_WARNING, "type:%d bitrate:%d cache info open ret:%d\n", rep->type, rep->bitrate, ret);
            continue;
        }
        if (c->enable_optimize_io) {
            qash_close_input(rep);
            rep->range_index = -1;
            if (rep->n_fragments > 0 && rep->cur_seq_no >= 0 && rep->cur_seq_no < rep->n_fragments) {
                rep->fragments[rep->cur_seq_no]->start_offset = rep->cur_offset;
            }
        }
        if (!rep->range_offsets) get_range_offsets(c, rep);
    }
}

} // namespace

int64_t get_cache_timestamp(QASHContext* c, representation* rep, int streamType, int flag) {
    (void)flag;
    if (!c || !rep) return 0;
    const ReadPosition p = readPosition(c, rep, streamType);
    if (!p.opened) {
        av_log(c->parent, AV_LOG_DEBUG, "type:%d bitrate:%d is_opened:%d\n", rep->type, rep->bitrate, p.opened);
        return 0;
    }
    if (c->segment_format == 2) {
        // The child (stock mov) keeps no cached time of its own.
        av_log(c->parent, AV_LOG_DEBUG, "type:%d bitrate:%d stream_index:%d cache:%" PRId64 "msec\n", rep->type,
               rep->bitrate, p.streamIndex, static_cast<int64_t>(0));
        return 0;
    }
    if (c->segment_format != 1) return 0;
    const int64_t to = loaderEnd(p.key, p.from);
    const int type = typeOf(rep);
    int64_t start;
    int64_t end;
    {
        QashRecordsGuard records(c);
        start = msAtOffset(rep, type, p.from);
        end = msAtOffset(rep, type, to);
    }
    const int64_t cache = start < 0 || end < 0 ? 0 : std::max<int64_t>(end - start, 0);
    av_log(c->parent, AV_LOG_DEBUG,
           "type:%d bitrate:%d stream_type:%d offset start:%" PRId64 " end:%" PRId64 " timestamp start:%" PRId64
           " end:%" PRId64 " cache:%" PRId64 "msec\n",
           rep->type, rep->bitrate, streamType, p.from, to, start, end, cache);
    return cache;
}

void get_cache_timestamp_opt(QASHContext* c, representation* rep, int streamType, int flag, IOCacheTimeInfo* info,
                             int64_t position) {
    (void)flag;
    if (!info) return;
    *info = IOCacheTimeInfo{0, 0, 0};
    if (!c || !rep) return;
    ReadPosition p = readPosition(c, rep, streamType);
    if (!p.opened || c->segment_format != 1) return; // format 2: the child keeps no cached time
    if (position >= 0) p.from = position;
    const int64_t to = loaderEnd(p.key, p.from);
    const int type = typeOf(rep);
    int64_t start;
    int64_t end;
    {
        QashRecordsGuard records(c);
        start = msAtOffset(rep, type, p.from);
        end = p.key ? msAtOffset(rep, type, to) : 0;
    }
    if (start < 0) return; // no time at the position: nothing known
    info->start = start;
    info->end = std::max(end, start);
    info->cache = info->end - info->start;
}

int64_t qash_read_cache_timestamp(AVFormatContext* s, int streamType, int flag) {
    QASHContext* c = qash_of(s);
    if (!c) return 0;
    representation* rep = nullptr;
    representation* second = nullptr;
    {
        QashRecordsGuard records(c);
        if (streamType == 0 || c->segment_format != 1) rep = qash_current(c, 0);
        if (streamType == 1 || c->segment_format != 1) {
            if (representation* audio = qash_current(c, 1)) rep = audio;
        }
        if (rep && c->enable_async_probe) {
            const int type = typeOf(rep);
            const int pending = c->pending_switch[type];
            representation** list = type == 0 ? c->videos : c->audios;
            const int n = type == 0 ? c->n_videos : c->n_audios;
            if (pending >= 0 && pending < n && list[pending] != rep) second = list[pending];
        }
    }
    if (!rep) return 0;
    FmtContext* f = FmtContext::from(s);
    const bool combine = f && f->getIntValue(kPlayerAbrContext, 0) == 1 && f->getIntValue(kCombineDownloads, 0) == 1 &&
                         c->segment_format == 1;
    if (!combine) {
        return get_cache_timestamp(c, rep, streamType, flag) +
               (second ? get_cache_timestamp(c, second, streamType, flag) : 0);
    }

    // The current representation's cache, joined with the range the download
    // thread holds for another representation of the type (a switch ahead).
    int opened;
    int64_t cacheStart;
    {
        QashRecordsGuard records(c);
        opened = rep->opened;
        cacheStart = rep->cache_start;
    }
    if (!opened) return 0;
    IOCacheTimeInfo a{};
    get_cache_timestamp_opt(c, rep, streamType, flag, &a, -1);
    AsyncDownloadInfo download{-1, -1};
    if (auto* service = dynamic_cast<QashFmtContext*>(f)) {
        service->getDownloadInfos(static_cast<AVMediaType>(typeOf(rep)), &download);
    }
    representation* other = download.info_id >= 0 && download.info_id != rep->info_id && cacheStart < 1
                                ? get_representation(c, static_cast<int>(download.info_id))
                                : nullptr;
    // Without a download of another representation the own cache stands.
    if (!other) return a.cache;
    IOCacheTimeInfo b{};
    get_cache_timestamp_opt(c, other, streamType, flag, &b, download.offset);
    int64_t f1 = a.start < a.end ? ((a.start <= b.start && b.start < a.end) ? b.start : a.end) - a.start : a.cache;
    if (b.start >= b.end) return f1 + b.cache;
    if (b.start < a.start || b.start > a.end) return f1;
    return f1 + b.end - b.start;
}

void calculate_cache_info(AVFormatContext* s, representation* rep, int mode, Json::Value& probe) {
    QASHContext* c = s ? static_cast<QASHContext*>(s->priv_data) : nullptr;
    if (!c || !rep || !c->enable_cache_info || !c->header_read || !probe.isObject()) return;
    const Json::Value type = probe.get("probe_type", -1);
    if (!type.isInt() || type.asInt() != 2) openCachedVideos(s, c);
    int first = -1;
    int last = -1;
    {
        // The records of the other representations may be filled in by an
        // open ahead meanwhile: they are read under the records lock, the
        // loader asked outside it.
        QashRecordsGuard records(c);
        if (rep->n_fragment_infos[0] < 1 || !rep->fragment_info[0]) return;
        if (!probeWindow(c, rep, mode, probe, &first, &last)) return;
    }
    struct Segment {
        int64_t start, startMs, next; // next: the next entry's offset, -1 after the last
        int64_t end = -1;
    };
    Json::Value cacheInfo(Json::objectValue);
    for (int i = 0; i < c->n_videos; ++i) {
        representation* v = c->videos[i];
        const char* key = nullptr;
        std::vector<Segment> segments;
        {
            QashRecordsGuard records(c);
            const int count = v->n_fragment_infos[0];
            if (!v->opened || count < last || !v->fragment_info[0]) continue;
            key = v->file_key ? v->file_key : v->file_hash;
            for (int j = first; j < last; ++j) {
                const AVFragmentInfo& e = v->fragment_info[0][j];
                segments.push_back(Segment{e.offset, qash_units_to_ms(v, 0, e.timestamp),
                                           j + 1 < count ? v->fragment_info[0][j + 1].offset : -1});
            }
        }
        for (Segment& g : segments) {
            g.end = loaderEnd(key, g.start);
            if (g.next >= 0) g.end = std::min(g.end, g.next - 1);
        }
        Json::Value list(Json::arrayValue);
        QashRecordsGuard records(c);
        for (const Segment& g : segments) {
            Json::Value item(Json::objectValue);
            item["cache_start_offset"] = static_cast<Json::Int64>(g.start);
            item["cache_start_timestamp"] = static_cast<Json::Int64>(g.startMs);
            item["cache_end_offset"] = static_cast<Json::Int64>(g.end);
            item["cache_end_timestamp"] = static_cast<Json::Int64>(msAtOffset(v, 0, g.end));
            list.append(item);
        }
        records.unlock();
        cacheInfo[std::to_string(v->bitrate)] = list;
    }
    probe["cache_info"] = cacheInfo;
}

void qash_attach_extensions(const AVInputFormat* fmt) {
    static const zvplatform::ffext::ZvInputFormat record{fmt, readCacheOfStream, qash_close_auto_range_read};
    zvplatform::ffext::zv_attach_input_format_extensions(&record, zvplatform::ffext::kZvInputFormatSize);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
