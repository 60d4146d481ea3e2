// The demuxer's seek: the representations to land in, the byte offset to
// read from (requested ahead on the download thread where asked), the
// time audio lands on, and the resets of the reading state; and the end of
// automatic range reading.

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/mathematics.h>
}

#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFInputFormat.h"
#include "player/formats/qash/FmtContext.h"
#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashEventContext.h"
#include "player/formats/qash/QashFmtContext.h"
#include "player/formats/qash/QashPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr int kSeekFlagFurther = 0x20;
// FFmpeg's reader seeks forward by reading up to this many bytes unless
// short seeks are off (the reader is direct).
constexpr int kDefaultShortSeek = 32768;

// The fragment of the type holding ms + 1, or -1.
int fragmentAt(representation* rep, int type, int64_t ms) {
    // Looking up ms + 1 keeps a time that was cut down to whole milliseconds in its own fragment:
    // a start of 2000.4 ms held as 2000 is looked up as 2001, past the start, not before it.
    const int64_t t = qash_ms_to_units(rep, type, ms + 1);
    return t < 0 ? -1 : get_fragment_timestamp_index(rep, type, t);
}

// The table and index are read unchecked. Both callers pass an index that fragmentAt has just
// returned for the same representation and type, and that they have tested to be at least 1.
int64_t fragmentStartMs(representation* rep, int type, int index) {
    return qash_units_to_ms(rep, type, rep->fragment_info[type][index].timestamp);
}

int64_t positionOf(AVIOContext* io) { return io ? avio_seek(io, 0, SEEK_CUR) : -1; }

// Step 2: which video to land in and its seek time.
representation* chooseVideo(AVFormatContext* s, QASHContext* c, FmtContext* fmt, int64_t ms, int flags,
                            int64_t* videoMs) {
    // The choice goes through stages, and each later one runs only while next_video is still the
    // current video: the bitrate lookup, the context's answer, the JSON probe, then the pending
    // switch. A stage that picks another video thus ends the search.
    representation* cur = qash_current(c, 0);
    *videoMs = ms;
    if (!cur) return nullptr;
    c->next_video = probe_stream_index(c, c->cur_video_bitrate, 0);
    const bool further = (flags & kSeekFlagFurther) != 0;
    if (!further && fmt && fmt->getIntValue(1151, 0) == 1 && c->next_video == c->cur_video) {
        // After a true answer the index is looked up again, so that a change to cur_video_bitrate
        // made during the call takes effect in this seek.
        if (qash_ask_context(s, c, cur, fragmentAt(cur, 0, ms), true)) {
            c->next_video = probe_stream_index(c, c->cur_video_bitrate, 0);
        }
    }
    const int pending = c->pending_switch[0];
    // A pending index counts only if it is inside the list and differs from the current video; -1,
    // which the end of each seek writes, means none.
    const bool hasPending = pending >= 0 && pending < c->n_videos && pending != c->cur_video;
    const QashAbrTable* abr = qash_abr(c);
    if (c->next_video == c->cur_video && c->enable_cache_info && abr && abr->probeBitrateByJsonParams && !further) {
        Json::Value in(Json::objectValue);
        in["probe_type"] = 2;
        in["media_type"] = 0;
        // A pending video that is not opened yet is not offered to the probe; the current bitrate
        // goes in instead.
        in["bitrate"] = hasPending && c->videos[pending]->opened ? c->videos[pending]->bitrate : cur->bitrate;
        in["is_range_boundary"] = 1;
        in["player_read_timestamp"] = static_cast<Json::Int64>(ms);
        in["mdl_read_timestamp"] = static_cast<Json::Int64>(ms);
        calculate_cache_info(s, cur, 1, in);
        Json::Value out(Json::objectValue);
        abr->probeBitrateByJsonParams(c->aptr, in, out);
        // The default of -1 marks a missing answer and leaves the choice as it was. From 0 up the
        // value becomes cur_video_bitrate and is turned into an index.
        const int bitrate = qash_json_int(out, "bitrate", -1);
        av_log(s, AV_LOG_VERBOSE, "abr probe bitrate:%d\n", bitrate);
        if (bitrate >= 0) {
            c->cur_video_bitrate = bitrate;
            c->next_video = probe_stream_index(c, bitrate, 0);
        }
    }
    // Last resort: with video 1 current, 3 pending and no stage having moved off 1, the seek lands
    // in 3. The bitrate is set along with the index, since lookups by cur_video_bitrate would
    // otherwise lead back to 1.
    if (c->next_video == c->cur_video && hasPending) {
        c->next_video = pending;
        c->cur_video_bitrate = c->videos[pending]->bitrate;
    }
    representation* next = c->videos[c->next_video];
    if (next != cur) {
        if (c->align_on_audio_switch) {
            // Another video can start at its own fragment boundary, which may lie before ms.
            // Without a matching boundary (-1) the requested time stands.
            const int64_t aligned = get_segment_align_time(c, 0, c->cur_video, c->next_video, ms);
            *videoMs = aligned == -1 ? ms : aligned;
            av_log(s, AV_LOG_INFO, "seek segment align time:%" PRId64 ", seek_pos_msec:%" PRId64 ", timestamp:%" PRId64
                   "\n", aligned, ms, *videoMs);
        }
    } else {
        // The offset is worked out before the guard is taken, so the records lock covers just the
        // store.
        const int64_t start = get_seek_offset(c, cur, ms, flags);
        QashRecordsGuard records(c);
        cur->cache_start = start;
    }
    return next;
}

// The range the reader of `rep` takes up at byte o, requested ahead.
void requestAhead(AVFormatContext* s, QASHContext* c, representation* rep, int64_t o) {
    const AVMediaType media = static_cast<AVMediaType>(rep->type);
    const int type = rep->type == 1 ? 1 : 0;
    // With neither a read fragment nor a current one there is nothing to put a range in, and
    // async_seek_issued stays 0.
    fragment* frag = rep->read_fragment ? rep->read_fragment : qash_cur_fragment(rep);
    if (!frag) return;
    // Modes 5 and 4 can drop to 0 for this request; the local copy leaves c->range_mode unchanged
    // for later ones.
    int mode = c->range_mode;
    if (mode == 5 && !need_range_for_sc(c, rep, o)) mode = 0;
    if (mode == 4 && c->abr_state == 1) mode = 0;
    if (mode != 0) {
        if (rep->prerender) {
            frag->start_offset = o;
            // The prerender end is counted from o: with o at 1000 and an end of 500 the range is
            // [1000, 1500).
            frag->end_offset = o + rep->prerender->end;
        } else {
            int index = rep->range_index;
            init_open_range(c, rep, frag, o, index, 1);
        }
    } else if (o != rep->cur_offset) {
        // Without range mode, a new position is read from o to the end of the file. If o equals
        // cur_offset, the fragment keeps the range it has.
        frag->start_offset = o;
        frag->end_offset = -1;
    }
    int ret = 0;
    if (c->segment_format == 1) {
        // The cast gives null for any other kind of context, which then counts as not running and
        // takes the direct open below.
        auto* service = dynamic_cast<QashFmtContext*>(FmtContext::from(s));
        const bool running = service && service->downloadThreadRunning() && c->enable_async_download;
        if (!running && rep->input) {
            // Nothing can be queued: the range opens here, in place of the input.
            qash_close_input(rep);
        }
        if (running && !dynamic_cast<QashEventContext*>(service)) {
            // A task for this fragment that is already waiting or further on is left to do the
            // work, so the same range is not requested twice. Otherwise an earlier task is fetched
            // with no place for its result before the new range is opened.
            if (service->hasPutDownloadTask(media) && service->getDownloadTaskState(media, frag) >= kDownloadWaitToExecute) {
                av_log(s, AV_LOG_INFO, "type:%d bitrate:%d offset:%" PRId64 " end_offset:%" PRId64
                       " async seek task is common\n", rep->type, rep->bitrate, frag->start_offset, frag->end_offset);
            } else {
                if (service->hasPutDownloadTask(media)) service->getDownloadTask(media, frag, nullptr);
                ret = open_input2(c, rep, frag, c->seek_open_flag);
            }
        } else if (running) {
            // An event context is judged by the task state alone, without asking whether a task
            // was put.
            if (service->getDownloadTaskState(media, frag) < kDownloadWaitToExecute) {
                service->getDownloadTask(media, frag, nullptr);
                ret = open_input2(c, rep, frag, c->seek_open_flag);
            }
        } else {
            ret = open_input2(c, rep, frag, c->seek_open_flag);
        }
    }
    // A failed open leaves async_seek_issued at 0, as the seek set it at its start.
    if (ret < 0) return;
    if (c->seek_reinit_io) {
        qash_close_input(rep);
        // The byte reader is built anew, so bytes buffered at the old position are gone. Being
        // direct, it passes seeks to its callback instead of reading forward to the target.
        if (init_io_context(c, rep) >= 0 && rep->pb) rep->pb->direct = 1;
    }
    c->async_seek_issued[type] = 1;
}

// Step 4 for the video to land in.
void asyncSeekVideo(AVFormatContext* s, QASHContext* c, representation* rep, int64_t videoMs, int flags) {
    if (!rep->range_offsets) get_range_offsets(c, rep);
    const int64_t o = get_seek_offset(c, rep, videoMs, flags);
    // No known offset means nothing is requested ahead; the video's qash_seek after the audio
    // still does the move.
    if (o < 0) return;
    // p is where the child reads next and e how far the input has been read, so the bytes from p
    // to e are already in memory.
    const int64_t p = positionOf(rep->pb);
    const int64_t e = positionOf(rep->input);
    fragment* atSeq = qash_cur_fragment(rep);
    const char* url = rep->location ? rep->location : atSeq ? atSeq->url : nullptr;
    const bool mdlInput = rep->input && atSeq && url && av_strstart(url, "mdl://", nullptr);
    if (c->seek_reopen != 0 || !mdlInput) {
        // The reach widens the buffered span by what the reader would skip by reading. With p
        // 100000, e 132768 and o 150000, a reach of 32768 extends the limit to 165536 and no
        // request is made; with a reach of 0 one is.
        const int reach = c->buffer_seek_reach ? (rep->short_seek_threshold ? 0 : kDefaultShortSeek) : 0;
        if (c->enable_async_seek_in_buffer && p >= 0 && e >= 0 && p <= o && o <= e + reach) {
            av_log(s, AV_LOG_INFO, "type:%d bitrate:%d can do buff seek, seek_offset:%" PRId64
                   " buffer_offset:%" PRId64 " buffer_end_offset:%" PRId64 " short_seek_threshold:%d\n",
                   rep->type, rep->bitrate, o, p, e, reach);
            return;
        }
        requestAhead(s, c, rep, o);
        return;
    }
    // A target inside the buffered span needs no move of the input, and an unknown position (-1)
    // rules one out.
    if (p < 0 || e < 0 || (p <= o && o <= e)) return;
    avio_seek(rep->input, o, SEEK_SET);
}

} // namespace

// Gives the start, in ms, of the fragment in `to` that has the same index as the one holding ms in
// `from`, or -1 if the two can't be matched there.
int64_t get_segment_align_time(QASHContext* c, int media, int from, int to, int64_t ms) {
    if (!c || (media != 0 && media != 1)) return -1;
    representation** list = media == 0 ? c->videos : c->audios;
    const int n = media == 0 ? c->n_videos : c->n_audios;
    if (!list || from < 0 || from >= n || to < 0 || to >= n) return -1;
    representation* a = list[from];
    representation* b = list[to];
    if (!a->fragment_info[media] || !b->fragment_info[media]) return -1;
    const int index = fragmentAt(a, media, ms);
    // Below 1 covers both "not found" and the leading entry. The index comes from a's table, so it
    // is checked against the length of b's before it is used there.
    if (index < 1 || index >= b->n_fragment_infos[media] || !check_segment_align(c, a, b, index)) return -1;
    return qash_units_to_ms(b, media, b->fragment_info[media][index].timestamp);
}

// Video goes first because its landing point can move ms, which audio then follows. On the async
// path the video is just requested ahead here, and its own qash_seek waits until audio has been
// moved. ms is the time for audio, videoMs the one for video; they can differ.
int qash_read_seek(AVFormatContext* s, int stream_index, int64_t timestamp, int flags) {
    QASHContext* c = static_cast<QASHContext*>(s->priv_data);
    if (!c || stream_index < 0 || stream_index >= static_cast<int>(s->nb_streams)) return AVERROR(EINVAL);
    FmtContext* fmt = FmtContext::from(s);
    // 1.
    const AVRational tb = s->streams[stream_index]->time_base;
    if (tb.num <= 0 || tb.den <= 0) return AVERROR(EINVAL);
    // Backward seeks round down so as not to pass the requested time: 90045 in a 1/90000 base is
    // 1000.5 ms and gives 1000 backward, 1001 otherwise.
    int64_t ms = av_rescale_rnd(timestamp, static_cast<int64_t>(tb.num) * 1000, tb.den,
                                (flags & AVSEEK_FLAG_BACKWARD) ? AV_ROUND_DOWN : AV_ROUND_UP);
    const int snap = (flags & kSeekFlagFurther) ? c->seek_snap_flag20 : c->seek_snap;
    // Cleared before the video step, which sets the flag again when a request goes out.
    c->async_seek_issued[0] = c->async_seek_issued[1] = 0;
    // -1 is the unset value of seek_reopen, so 0 also selects the async path.
    const bool asyncPath = c->enable_seek_async_opt || c->seek_reopen != -1;

    int ret = 0;
    // 2.
    int64_t videoMs = ms;
    representation* curVideo = qash_video_read(c) ? qash_current(c, 0) : nullptr;
    representation* nextVideo = curVideo ? chooseVideo(s, c, fmt, ms, flags, &videoMs) : nullptr;
    // Also true when there is no video, as both are then null; later uses test nextVideo as well.
    const bool sameVideo = nextVideo == curVideo;
    if (nextVideo) {
        if (!asyncPath) {
            // 3.
            ret = qash_seek(c, fmt, nextVideo, videoMs, flags, 1);
        } else {
            // 4.
            asyncSeekVideo(s, c, nextVideo, videoMs, flags);
        }
    }
    // 5.
    bool snapped = false;
    if (snap && nextVideo && videoMs >= 1) {
        const int index = fragmentAt(nextVideo, 0, videoMs);
        // Audio is put on the start of the video's fragment: with fragments at 4000 and 8000 and
        // videoMs 6500, ms becomes 4000. Entry 0 is the leading entry and gives no landing point.
        if (index > 0) {
            ms = fragmentStartMs(nextVideo, 0, index);
            snapped = true;
            av_log(s, AV_LOG_DEBUG, "read_seek video_seek_pos_msec:%" PRId64 ", seek_pos_msec:%" PRId64
                   ", seek_fragment_index:%d\n", videoMs, ms, index);
        }
    }
    // 6.
    if (nextVideo && sameVideo && !snap && !c->enable_seek_async_opt && ret >= 0 && nextVideo->ctx) {
        AVFormatContext* child = nextVideo->ctx;
        const int si = av_find_default_stream_index(child);
        if (si >= 0) {
            const AVRational ctb = child->streams[si]->time_base;
            const int64_t request = av_rescale_q(ms, AVRational{1, 1000}, ctb);
            // The child's index tells which entry the video really starts from, so that audio can
            // start there too. For ms 6500 and an entry at 5000, ms becomes 5000; an entry at 7000
            // is logged and ms stays 6500.
            const int entry = av_index_search_timestamp(child->streams[si], request, flags);
            const int64_t found = zvplatform::ffext::av_read_timestamp2(child, si, entry);
            if (found != AV_NOPTS_VALUE) {
                const int64_t reference = av_rescale_q(found, ctb, AVRational{1, 1000});
                if (reference > ms) {
                    av_log(s, AV_LOG_ERROR, "reference_seek_pos_msec %" PRId64 " larger than seek_pos_msec %" PRId64
                           "\n", reference, ms);
                } else {
                    ms = reference;
                }
                av_log(s, AV_LOG_VERBOSE, "reference seek timestamp %" PRId64 "msec\n", ms);
            }
        }
        // A negative switch_pos means none is set. One that is set moves with the seek, or it
        // would still point at the old position.
        if (nextVideo->switch_pos >= 0) {
            nextVideo->switch_pos = ms;
            av_log(s, AV_LOG_INFO, "type:%d bitrate:%d seek update switch pos:%" PRId64 "msec\n", nextVideo->type,
                   nextVideo->bitrate, ms);
        }
    }
    // 7. Also after a failed video seek: audio leaves the old position too.
    const int videoRet = ret;
    // From here ret tells of audio alone, so a failed video seek doesn't block the steps after it,
    // and without audio it stays 0.
    ret = 0;
    if (c->n_audios > 0) {
        c->next_audio = probe_stream_index(c, c->cur_audio_bitrate, 1);
        representation* curAudio = qash_current(c, 1);
        representation* nextAudio = c->audios[c->next_audio];
        if (!snapped && curAudio && curAudio->fragment_info[1]) {
            const int after = fragmentAt(curAudio, 1, ms);
            // fragmentAt adds 1 ms, so this looks up ms itself and the line above ms + 1. They
            // differ when a fragment starts between the two: for a start at 8000.4 and ms 8000,
            // audio moves to that fragment rather than reading the whole one before it. With
            // enable_seek_async_opt audio goes to its fragment's start in every case.
            const int at = fragmentAt(curAudio, 1, ms - 1);
            if (after >= 1 && (c->enable_seek_async_opt || (at >= 1 && at != after))) {
                ms = fragmentStartMs(curAudio, 1, after);
            }
        }
        if (nextAudio == curAudio) {
            const int64_t start = get_seek_offset(c, nextAudio, ms, flags);
            QashRecordsGuard records(c);
            nextAudio->cache_start = start;
        }
        ret = qash_seek(c, fmt, nextAudio, ms, flags, 1);
    }
    // 8.
    if (ret >= 0 && asyncPath && nextVideo) ret = qash_seek(c, fmt, nextVideo, videoMs, flags, 1);
    // 9.
    {
        QashRecordsGuard records(c);
        // Dropped even after a failure: the seek has already weighed the pending video, and a
        // leftover would act at the new position.
        c->pending_switch[0] = c->pending_switch[1] = -1;
    }
    c->packets_read[0] = c->packets_read[1] = 0;
    c->first_packet[0] = c->first_packet[1] = 0;
    // An error of the direct video seek takes precedence over the audio result.
    return videoRet < 0 ? videoRet : ret;
}

int qash_close_auto_range_read(AVFormatContext* s) {
    if (!s || !s->priv_data) return 0;
    QASHContext* c = static_cast<QASHContext*>(s->priv_data);
    {
        // The options are changed first, under their lock, so that inputs opened from them later
        // start without automatic ranges. The lock is released before the running readers are
        // told.
        QashIoOptionsGuard guard(c);
        av_dict_set_int(&c->avio_opts, "r_cache_mode", 0, 0);
        av_dict_set_int(&c->avio_opts, "r_auto_range", 0, 0);
        av_dict_set_int(&c->avio_opts, "auto_range_offset", 0, 0);
    }
    for (int type = 0; type < 2; ++type) {
        // Just the current video and the current audio are told; a type without a current
        // representation is skipped.
        representation* rep = qash_current(c, type);
        if (!rep) continue;
        if (rep->ctx) {
            zvplatform::ffext::av_close_auto_range_read(rep->ctx);
            // A stock child does not pass the request on to its reader.
            if (!zvplatform::ffext::zv_input_format_has_extension(rep->ctx->iformat) && rep->input) {
                seek_data(rep, 0, kQashSeekCloseAutoRange);
            }
        }
        rep->auto_range_offset = 0;
    }
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
