// What the demuxing stage asks the qash demuxer beyond FFmpeg's interface:
// segment offsets, key and switch times, the loader's fragment window, and
// asynchronous representation opens and switches on the download thread.
// The calls read the demuxer's records under the records lock (see
// QashRecordsGuard) and call the download service and the loader outside
// it; the download service guards itself. The demuxing stage makes them
// under its read lock, which keeps the context from being closed under
// them.

#include <cinttypes>
#include <cstring>
#include <string>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "core/utils/AVJson.h"
#include "player/formats/QashApi.h"
#include "player/formats/qash/FmtContext.h"
#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashFmtContext.h"
#include "player/formats/qash/QashPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// Maps media 0 to the video list and 1 to the audio list. Another value gives null with a count of
// 0, so callers can test the pair without checking media first.
representation** listOf(QASHContext* c, int media, int* n) {
    if (media == 0) {
        *n = c->n_videos;
        return c->videos;
    }
    if (media == 1) {
        *n = c->n_audios;
        return c->audios;
    }
    *n = 0;
    return nullptr;
}

// The stored index is returned unchecked and may lie outside its list; media other than 0 and 1
// gives -1.
int currentOf(const QASHContext* c, int media) { return media == 0 ? c->cur_video : media == 1 ? c->cur_audio : -1; }

// The precondition for looking up fragments by time: a non-empty index and a usable time base.
// `type` subscripts the arrays directly, so it must already be 0 or 1.
bool hasIndex(const representation* rep, int type) {
    return rep && rep->fragment_info[type] && rep->n_fragment_infos[type] > 0 && rep->time_base[type].num > 0 &&
           rep->time_base[type].den > 0;
}

// The download service while its thread runs; asynchronous work needs it.
QashFmtContext* runningService(AVFormatContext* s) {
    // The cast gives null for a missing context as well as for one of another class, so one test
    // covers both.
    auto* q = dynamic_cast<QashFmtContext*>(FmtContext::from(s));
    return q && q->downloadThreadRunning() ? q : nullptr;
}

// Scans to the end, so the last duplicate wins: ids {3, 5, 3} asked for 3 give index 2. No match
// gives -1.
int lastWithInfoId(representation** list, int n, int infoId) {
    int found = -1;
    for (int i = 0; i < n; ++i) {
        if (list[i]->info_id == infoId) found = i;
    }
    return found;
}

// The offset of a switch range at ms: get_seek_offset, whose look into the
// child's index is left out for the current representation of the type,
// whose child the reading thread reads meanwhile (its index grows). The
// caller holds the records lock.
int64_t switchOffset(QASHContext* c, representation* rep, int64_t ms) {
    const int type = rep->type == 1 ? 1 : 0;
    int n = 0;
    representation** list = listOf(c, type, &n);
    const int cur = currentOf(c, type);
    if (!(list && cur >= 0 && cur < n && list[cur] == rep)) return get_seek_offset(c, rep, ms, AVSEEK_FLAG_BACKWARD);
    // The extra millisecond keeps a fragment start that lost its fraction in the conversion to
    // milliseconds inside its own fragment: a start at 1000.4 ms, passed as 1000, is looked up at
    // 1001.
    const int64_t t = qash_ms_to_units(rep, type, ms + 1);
    const int index = t < 0 ? -1 : get_fragment_timestamp_index(rep, type, t);
    // The first fragment (index 0) gives -1 just as a miss does; open_input3 then sends no
    // "offset" option for the range.
    return index >= 1 ? rep->fragment_info[type][index].offset : -1;
}

// Falls back to the first fragment when the sequence number is out of range. The switch takes
// nothing but the url from it.
fragment* urlFragment(representation* rep) {
    if (!rep->fragments || rep->n_fragments <= 0) return nullptr;
    const int64_t i = rep->cur_seq_no;
    return i >= 0 && i < rep->n_fragments ? rep->fragments[i] : rep->fragments[0];
}

} // namespace

// Describes, as JSON text, the fragment at `ms` in every video representation that has an index.
// The caller owns the returned av_malloc'ed string; null means a foreign context, a negative time,
// no entry or no memory.
char* qash_get_offset_info(AVFormatContext* s, int64_t ms) {
    QASHContext* c = qash_of(s);
    if (!c || ms < 0) return nullptr;
    Json::Value list(Json::arrayValue);
    QashRecordsGuard records(c);
    for (int i = 0; i < c->n_videos; ++i) {
        representation* rep = c->videos[i];
        if (!hasIndex(rep, 0)) continue;
        const int64_t t = qash_ms_to_units(rep, 0, ms + 1);
        const int index = t < 0 ? -1 : get_fragment_timestamp_index(rep, 0, t);
        // A time within the first fragment adds no entry. With starts at 0, 5000 and 10000 ms,
        // 4000 is skipped, while 6000 gives start_position 5000 and end_position 10000.
        if (index < 1) continue;
        const AVFragmentInfo* e = rep->fragment_info[0];
        Json::Value item(Json::objectValue);
        item["file_hash"] = rep->file_hash ? rep->file_hash : "";
        item["start_position"] = static_cast<Json::Int64>(qash_units_to_ms(rep, 0, e[index].timestamp));
        // The last fragment has no successor to end at, so its end_position is -1.
        item["end_position"] = static_cast<Json::Int64>(
            index + 1 < rep->n_fragment_infos[0] ? qash_units_to_ms(rep, 0, e[index + 1].timestamp) : -1);
        item["offset"] = static_cast<Json::Int64>(e[index].offset);
        list.append(item);
    }
    // The JSON items hold their own copies of the hashes, so the text can be built without the
    // lock.
    records.unlock();
    if (list.empty()) return nullptr;
    Json::Value root(Json::objectValue);
    root["offset_info"] = list;
    const std::string text = utils::compactJsonText(root) + "\n";
    char* out = static_cast<char*>(av_malloc(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Unlike the asynchronous calls below, this does not require the download thread to be running.
int qash_set_download_thread_priority(AVFormatContext* s, int priority) {
    if (!qash_of(s)) return -1;
    auto* q = dynamic_cast<QashFmtContext*>(FmtContext::from(s));
    return q ? q->setDownloadThreadPriority(priority) : -1;
}

// Queues the opening of a representation's child on the download thread. Returns -1 for bad input
// or no running service, 6 when there is nothing to queue, else the result of queuing.
int qash_async_open_representation(AVFormatContext* s, const Json::Value* openInfo) {
    QASHContext* c = qash_of(s);
    if (!openInfo || !c || !c->enable_async_download) return -1;
    QashFmtContext* service = runningService(s);
    if (!service) return -1;
    if (!openInfo->isObject() || !(*openInfo)["infoId"].isInt()) {
        av_log(s, AV_LOG_ERROR, "[abrLog] invalid open_info\n");
        return -1;
    }
    const int infoId = (*openInfo)["infoId"].asInt();
    representation* rep = get_representation(c, infoId);
    if (!rep) {
        av_log(s, AV_LOG_ERROR, "[abrLog] get_representation fail info_id:%d\n", infoId);
        return -1;
    }
    bool hasChild;
    {
        // The lock covers just this look at the child, since another thread may set it; the
        // service is asked after the release.
        QashRecordsGuard records(c);
        hasChild = rep->ctx != nullptr;
    }
    if (!hasChild && !service->isOpenRepresentationTaskAvabiable(infoId)) {
        return service->putOpenRepresentationTask(infoId);
    }
    return 6;
}

// Queues the byte range that starts at the given segment of another representation, so that its
// data is on the way before the switch. Returns -1 for bad input, 6 when the range is already
// waiting or further along, else the result of open_input3.
int qash_async_switch_stream(AVFormatContext* s, const Json::Value* switchInfo) {
    QASHContext* c = qash_of(s);
    if (!switchInfo || !c || !c->enable_async_download) return -1;
    QashFmtContext* service = runningService(s);
    if (!service) return -1;
    if (!switchInfo->isObject() || !(*switchInfo)["infoId"].isInt() || !(*switchInfo)["segmentIndex"].isInt()) {
        av_log(s, AV_LOG_ERROR, "[abrLog] qash_async_switch_stream invalid switch_info\n");
        return -1;
    }
    const int infoId = (*switchInfo)["infoId"].asInt();
    const int segment = (*switchInfo)["segmentIndex"].asInt();
    representation* rep = get_representation(c, infoId);
    if (!rep) {
        av_log(s, AV_LOG_ERROR, "[abrLog] qash_async_switch_stream get_representation fail info_id:%d\n", infoId);
        return -1;
    }
    const int type = rep->type == 1 ? 1 : 0;
    // Held from the bounds check through the queuing, so the index and location that were checked
    // are the ones used.
    QashRecordsGuard records(c);
    const int count = rep->n_fragment_infos[type];
    if (segment < 0 || segment >= count || !rep->fragment_info[type]) {
        // Released before logging, because error-level lines may reach the host.
        records.unlock();
        av_log(s, AV_LOG_ERROR,
               "[abrLog] qash_async_switch_stream Failed. type:%d bitrate:%d info_id:%d n_fragment_infos:%d invalid "
               "segment_index:%d\n",
               rep->type, rep->bitrate, infoId, count, segment);
        return -1;
    }
    fragment* current = urlFragment(rep);
    const int64_t startMs = qash_units_to_ms(rep, type, rep->fragment_info[type][segment].timestamp);
    fragment frag{};
    frag.start_offset = startMs < 0 ? -1 : switchOffset(c, rep, startMs);
    // Open-ended: the request runs on from the segment's start with no end sent.
    frag.end_offset = -1;
    frag.url = current ? current->url : nullptr;
    // Either address will do, as open_input3 prefers the location over the fragment's url.
    if (!frag.url && !rep->location) return -1;
    // Queuing the range reads the record and changes nothing in it; the
    // download service only queues (its own mutex after the records lock).
    if (service->getDownloadTaskState(static_cast<AVMediaType>(rep->type), &frag) < kDownloadWaitToExecute) {
        const int ret = open_input3(c, rep, &frag, kAsyncTaskSwitch);
        records.unlock();
        if (ret < 0) {
            av_log(s, AV_LOG_ERROR,
                   "[abrLog] type:%d bitrate:%d info_id:%d segment_index:%d push async switch stream task ret:%d\n",
                   rep->type, rep->bitrate, infoId, segment, ret);
        }
        return ret;
    }
    records.unlock();
    av_log(s, AV_LOG_INFO, "[abrLog] type:%d bitrate:%d info_id:%d segment_index:%d open ing, skip open\n", rep->type,
           rep->bitrate, infoId, segment);
    return 6;
}

// Finds the time in ms, relative to the stream's start, at which one representation can hand over
// to another. Info ids are tried first and bitrates second; a negative "from" value stands for the
// current representation. Returns -1 when no switch point is found.
int64_t qash_get_switch_segment_time(AVFormatContext* s, int media, int fromInfoId, int toInfoId, int fromBitrate,
                                     int toBitrate, int64_t ms) {
    QASHContext* c = qash_of(s);
    if (!c || ms < 0) return -1;
    QashRecordsGuard records(c);
    int n = 0;
    representation** list = listOf(c, media, &n);
    const int current = currentOf(c, media);
    int from = -1;
    int to = -1;
    if (toInfoId >= 0 && list) {
        from = fromInfoId < 0 ? current : lastWithInfoId(list, n, fromInfoId);
        to = lastWithInfoId(list, n, toInfoId);
    }
    // Reached when the info id named no target; `from` is worked out again as well, so both ends
    // come from bitrates.
    if (toBitrate > 0 && to < 0 && list && n > 0) {
        from = fromBitrate < 0 ? current : probe_stream_index(c, fromBitrate, media);
        to = probe_stream_index(c, toBitrate, media);
    }
    if (from < 0 || to < 0 || from == to) return -1;
    const int64_t time = get_segment_align_time(c, media, from, to, ms);
    records.unlock();
    if (time <= 0) return -1;
    // start_time is in microseconds: an aligned time of 12000 ms with a start_time of 2000000
    // gives 10000.
    return s->start_time == AV_NOPTS_VALUE ? time : time - s->start_time / 1000;
}

// Gives the start in ms of the current video fragment holding `ms` when bit 0 of `flags` is set,
// otherwise that of the fragment after it. A position in the first fragment has no answer in
// either direction.
int64_t qash_get_key_timestamp(AVFormatContext* s, int64_t ms, int flags) {
    QASHContext* c = qash_of(s);
    if (!c || ms <= 0) return AV_NOPTS_VALUE;
    QashRecordsGuard records(c);
    if (c->cur_video < 0 || c->cur_video >= c->n_videos) return AV_NOPTS_VALUE;
    representation* rep = c->videos[c->cur_video];
    if (!hasIndex(rep, 0)) return AV_NOPTS_VALUE;
    const int64_t t = qash_ms_to_units(rep, 0, ms + 1);
    int index = t < 0 ? -1 : get_fragment_timestamp_index(rep, 0, t);
    if (index <= 0) return AV_NOPTS_VALUE;
    if (!(flags & 1)) ++index;
    // The last fragment is not offered as a target: with 4 fragments the highest index answered is
    // 2.
    if (index >= rep->n_fragment_infos[0] - 1) return AV_NOPTS_VALUE;
    return qash_units_to_ms(rep, 0, rep->fragment_info[0][index].timestamp);
}

// Builds a table of fragments from the one at `ms` to `count` past the loader's current one.
// Returns the first index and hands the table to the caller through `out`, which stays untouched
// on failure.
int qash_read_fragment_window(AVFormatContext* s, int media, int index, int count, int64_t ms, AVSidxInfo** out) {
    QASHContext* c = qash_of(s);
    if (!c || !out || count < 0 || c->segment_format != 1) return -1;
    int n = 0;
    representation** list = listOf(c, media, &n);
    if (!list || n <= 0) return -1;
    // An index outside the list selects the current representation of the type.
    if (index < 0 || index >= n) {
        QashRecordsGuard records(c);
        index = currentOf(c, media);
    }
    if (index < 0 || index >= n) return -1;
    representation* rep = list[index];
    // Asks the loader (outside the records lock).
    const int64_t d = ffmpeg::get_current_download_index(c, rep, media);

    QashRecordsGuard records(c);
    if (!hasIndex(rep, media)) return -1;
    const int fragments = rep->n_fragment_infos[media];
    const AVFragmentInfo* e = rep->fragment_info[media];
    const int64_t t = qash_ms_to_units(rep, media, ms);
    const int first = t < 0 ? -1 : get_fragment_timestamp_index(rep, media, t);
    // The exclusive end has one item more than the window, needed for the differences below. With
    // 10 fragments, d = 3 and count = 4 it is 8; with d = 8 fewer than 4 remain, so it is 11 and
    // item 10 marks the resource's end.
    const int64_t end = fragments - 1 - d < count ? static_cast<int64_t>(fragments) + 1 : d + count + 1;
    // Nothing to hold: no fragment at the time, or the loader is behind it.
    if (first < 0 || end <= first) return -1;
    const int items = static_cast<int>(end - first);

    AVSidxInfo* info = av_sidx_info_allocz();
    AVSidxItem* item = info ? av_sidx_item_allocz(items) : nullptr;
    if (!info || !item) {
        av_sidx_item_free(item);
        av_sidx_info_free(info);
        return AVERROR(ENOMEM);
    }
    // From here the items hang on `info`, and the later failure path frees through it alone.
    info->items = item;
    for (int k = 0; k < items; ++k) {
        const int f = first + k;
        item[k].index = f;
        if (f < fragments) {
            item[k].offset = e[f].offset;
            item[k].timestamp = qash_units_to_ms(rep, media, e[f].timestamp);
        } else {
            // After the last fragment: the end of the resource.
            item[k].offset = rep->resource_size;
            item[k].timestamp = rep->duration / 1000;
        }
    }
    // Each duration and size is the distance to the next item, so the last item serves as a
    // boundary only.
    for (int k = 0; k + 1 < items; ++k) {
        item[k].duration = item[k + 1].timestamp - item[k].timestamp;
        item[k].size = item[k + 1].offset - item[k].offset;
    }
    info->media_type = media;
    info->item_count = items;
    info->first_index = first;
    // Leaves out the boundary item: an end of 8 gives 6. A window of a single item therefore
    // reports first - 1.
    info->last_index = static_cast<int>(end - 2);
    info->bitrate = rep->bitrate;
    if (rep->file_key && av_sidx_info_set_file_id(info, rep->file_key) < 0) {
        av_sidx_info_free(info);
        return AVERROR(ENOMEM);
    }
    *out = info;
    return first;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
