// Packet reading: which representation to read next, the adaptation probe
// at segment boundaries, switching, reopening, and seeking one
// representation.

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <memory>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFPacketMarks.h"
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

constexpr int kEventSwitched = 2001;
constexpr int kQueryContext = 8001;
constexpr int kShutdownFlags = 48;

// The clock is monotonic, so a change of the system time cannot bend a measured span. A single
// value means nothing by itself; doSwitch stores one and qash_read_packet subtracts it from a
// later one.
int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

representation* current(QASHContext* c, int type) { return qash_current(c, type); }

bool videoRead(QASHContext* c) { return qash_video_read(c); }

// A type without a current representation counts as ended, and video counts only while it is being
// read. With neither type left the answer is true, so qash_read_packet reports the end of the
// stream and not invalid data.
bool allEnded(QASHContext* c) {
    representation* v = videoRead(c) ? current(c, 0) : nullptr;
    representation* a = current(c, 1);
    if (!v && !a) return true;
    return (!v || v->eof) && (!a || a->eof);
}

// For example, 180000 in a 1/90000 time base gives 2000. A missing timestamp or an unusable time
// base gives AV_NOPTS_VALUE, which callers must test before comparing or storing the result.
int64_t toMs(int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return AV_NOPTS_VALUE;
    return av_rescale_q(ts, tb, AVRational{1, 1000});
}

// The reader's short seeks: off makes every seek reopen at the offset.
void shortSeeksOff(representation* rep, bool off) {
    // The setting stays on the context until it is changed again. The reopen path leaves it on,
    // and qash_read_packet switches it off once a packet has arrived.
    if (rep->pb) rep->pb->direct = off ? 1 : 0;
}

// Seeks a child on its default stream (us in AV_TIME_BASE units) with its
// own seek only: FFmpeg's fallback to a generic search would leave it at an
// index entry of the old position when the seek's range fails.
int seekChild(AVFormatContext* child, int64_t us, int flags) {
    if (!child->iformat || !child->iformat->read_seek) return av_seek_frame(child, -1, us, flags);
    const int si = av_find_default_stream_index(child);
    if (si < 0) return AVERROR(EINVAL);
    const AVRational tb = child->streams[si]->time_base;
    // Microseconds become units of the default stream: 2000000 us at 1/90000 is 2000000 * 90000 /
    // 1000000 = 180000. av_rescale keeps the intermediate product from overflowing 64 bits.
    const int64_t ts = av_rescale(us, tb.den, static_cast<int64_t>(AV_TIME_BASE) * tb.num);
    const int ret = child->iformat->read_seek(child, si, ts, flags);
    // Positive results of the demuxer are folded into 0, so callers need to test only the sign.
    return ret < 0 ? ret : 0;
}

// A segment boundary of the current representation of a type: the
// adaptation's choice, and the switch when it names another one.
void atBoundary(AVFormatContext* s, QASHContext* c, representation* rep) {
    // The index moves first, because the context query and doSwitch both work on the segment about
    // to be read, not the one just finished.
    rep->cur_seg++;
    // This may replace the current bitrate of the type, so it has to run before probe_stream_index
    // turns that bitrate into an index. For video, a bitrate from the adaptation below still
    // overrides it.
    qash_ask_context(s, c, rep, rep->cur_seg, false);
    if (rep->type == 1) {
        c->next_audio = probe_stream_index(c, c->cur_audio_bitrate, 1);
    } else {
        const int64_t next = rep->last_pos + 1;
        // Three values: -1 when no range mode is on, 0 when the next byte lies inside a range, 1
        // when it starts one. With last_pos 4999, next is 5000, and an entry of 5000 in
        // range_offsets gives 1.
        int boundary = -1;
        if (c->range_mode != 0) {
            boundary = 0;
            for (int i = 0; i < rep->n_range_offsets; ++i) {
                if (rep->range_offsets[i] == next) boundary = 1;
            }
        }
        const QashAbrTable* abr = qash_abr(c);
        const int pending = c->pending_switch[0];
        const bool pendingTarget = c->enable_async_probe && pending >= 0 && pending != c->cur_video;
        // No question is asked while a pending target already waits to be taken up. With
        // abr_probe_mode 0, range modes 2 and 3 also hold the question back until a range starts.
        const bool skip = pendingTarget || !abr || !abr->probeBitrateByJsonParams || rep->prerender ||
                          !rep->init_done || (c->abr_probe_mode == 0 && (c->range_mode == 2 || c->range_mode == 3) &&
                                              boundary != 1);
        if (!skip) {
            Json::Value in(Json::objectValue);
            in["probe_type"] = 1;
            in["media_type"] = 0;
            in["bitrate"] = rep->bitrate;
            in["is_range_boundary"] = boundary;
            in["player_read_timestamp"] = static_cast<Json::Int64>(c->read_timestamp[0]);
            calculate_abr_info(s, rep, boundary == 1 ? 1 : 0, in);
            Json::Value out(Json::objectValue);
            abr->probeBitrateByJsonParams(c->aptr, in, out);
            c->abr_state = qash_json_int(out, "state", 0);
            const int bitrate = qash_json_int(out, "bitrate", -1);
            av_log(s, AV_LOG_VERBOSE, "abr probe bitrate:%d\n", bitrate);
            // A missing or negative bitrate in the answer keeps the present choice.
            if (bitrate >= 0) c->cur_video_bitrate = bitrate;
        }
        c->next_video = probe_stream_index(c, c->cur_video_bitrate, 0);
        if (c->next_video == c->cur_video) {
            // The choice is unchanged, so a pending target may be taken up, but only where a range
            // starts. Its bitrate is stored too, otherwise the next probe_stream_index would lead
            // back to the old representation.
            if (pending >= 0 && pending < c->n_videos && boundary == 1) {
                c->next_video = pending;
                c->cur_video_bitrate = c->videos[pending]->bitrate;
                QashRecordsGuard records(c);
                c->pending_switch[0] = -1;
            }
        } else {
            if (abr && abr->bitratePredicted) {
                abr->bitratePredicted(c->aptr, c->cur_video_bitrate);
                av_log(s, AV_LOG_VERBOSE, "abr on bitrate probe:%d\n", c->cur_video_bitrate);
            }
            // A fresh choice of another representation replaces whatever was pending, so the older
            // target cannot be taken up at a later boundary.
            QashRecordsGuard records(c);
            c->pending_switch[0] = -1;
        }
    }
}

// Carries out a switch of `type` at the segment just entered by `old`;
// answers the new current representation.
representation* doSwitch(AVFormatContext* s, QASHContext* c, representation* old, int type, int choiceBefore) {
    // The index is used unchecked here; qash_read_packet tests it against the list size before
    // calling.
    representation* next = type == 0 ? c->videos[c->next_video] : c->audios[c->next_audio];
    const int seg = old->cur_seg;
    const AVFragmentInfo* fi = old->fragment_info[type];
    // The switch happens where the entered segment starts on the old representation's timeline. A
    // segment index outside the table falls back to 0.
    int64_t switchTime = seg >= 0 && seg < old->n_fragment_infos[type] ? qash_units_to_ms(old, type, fi[seg].timestamp)
                                                                        : 0;
    // A muxed representation (segment format 2) switches its audio at the
    // audio segment's own start.
    int64_t audioSwitchTime = AV_NOPTS_VALUE;
    if (type == 0 && c->enable_opt_mp4_abr && c->segment_format == 2 && old->stream_index[0] >= 0 &&
        old->stream_index[1] >= 0 && seg >= 0 && seg < old->n_fragment_infos[1]) {
        audioSwitchTime = qash_units_to_ms(old, 1, old->fragment_info[1][seg].timestamp);
    }
    if (type == 0) {
        // choiceBefore is the index the bitrate led to before the boundary was handled. If it
        // still equals cur_video, the change arose at this boundary; otherwise it was already
        // waiting. Each case has its own setting for whether the new representation's segment
        // start is used.
        const bool align = (c->align_on_video_switch && choiceBefore == c->cur_video) ||
                           (c->align_on_audio_switch && choiceBefore != c->cur_video);
        if (align && check_segment_align(c, old, next, seg) && seg < next->n_fragment_infos[0]) {
            switchTime = qash_units_to_ms(next, 0, next->fragment_info[0][seg].timestamp);
        }
    }
    av_log(s, AV_LOG_INFO, "type:%d switch bitrate:%d -> %d at segment:%d time:%" PRId64 "\n", type, old->bitrate,
           next->bitrate, seg, switchTime);
    // The input is closed before the records guard is taken. The other functions here also call
    // qash_close_input without holding it, so keep this order.
    qash_close_input(old);
    QashRecordsGuard records(c);
    old->cache_start = -1;
    old->switch_pos = -1;
    old->audio_switch_timestamp = AV_NOPTS_VALUE;
    if (type == 0) {
        c->cur_video = c->next_video;
        // Bit 0 stands for video and bit 1 for audio. A muxed representation changes both at once,
        // hence 3. qash_read_packet clears each bit at the first key packet it delivers for that
        // type.
        c->switch_mask |= c->segment_format == 2 ? 3 : 1;
    } else {
        c->cur_audio = c->next_audio;
        c->switch_mask |= 2;
    }
    next->eof = 0;
    // Nothing is opened here. These marks make reopenRepresentation do the opening and seeking
    // later in the same pass of the read loop.
    next->reopen = 1;
    next->seeking = 1;
    next->seek_flags = AVSEEK_FLAG_BACKWARD;
    next->cold_switch = next->duration == 0;
    next->switch_start = nowUs();
    // One millisecond is added because the start was converted to whole milliseconds and may lie
    // just before the real key frame. A backward seek to 4001 finds a key frame at 4000.4, while a
    // seek to 4000 would land on the one before it.
    next->seek_pos = switchTime + 1;
    next->audio_seek_timestamp = audioSwitchTime == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : audioSwitchTime + 1;
    // The start is kept here without the added millisecond, since audio packets are compared with
    // it to decide which are too early.
    next->switch_pos = switchTime;
    next->audio_switch_timestamp = audioSwitchTime;
    next->cur_seq_no = old->cur_seq_no;
    next->last_timestamp = 0;
    if (type == 1) {
        c->loudness = next->loudness;
        c->peak = next->peak;
    }
    return next;
}

int reopenRepresentation(AVFormatContext* s, QASHContext* c, representation* rep) {
    QashRecordsGuard records(c);
    rep->cur_offset = 0;
    rep->trailer_at = 0; // the last bytes answered to the child before
    rep->last_pos = 0;
    rep->last_timestamp = 0;
    // With -1 no boundary can be detected until a packet has been delivered; its byte position
    // then tells qash_read_packet which segment is being read.
    rep->cur_seg = -1;
    rep->range_index = -1;
    rep->auto_range_offset = 0;
    rep->init_done = rep->init_section ? 0 : 1;
    // Marked as handed over, so chooseCandidate does not push a download for this representation
    // merely because its next range is outstanding.
    rep->next_range_handed = 1;
    if (rep->seeking) rep->cur_seq_no = rep->first_seq_no;
    // The guard ends before the closing, opening and seeking below, so other users of the records
    // do not wait for that I/O.
    records.unlock();
    if (rep->input) {
        if (!rep->seeking) zvplatform::ffext::avio_shutdown(rep->input, kShutdownFlags);
        qash_close_input(rep);
    }
    if (rep->seeking) {
        av_log(s, AV_LOG_INFO, "cur type:%d is seeking, seek_pos:%" PRId64 ", cur_seq_no:%" PRId64 "\n", rep->type,
               rep->seek_pos, rep->cur_seq_no);
    }
    // The reader's own seeks use the seeking mark while the child opens.
    const bool pendingSeek = rep->seeking != 0;
    int ret = 0;
    if (rep->opened) {
        // The opened child is kept and only its I/O is set up anew. Its header has already been
        // parsed, so the init section counts as done.
        if (c->reuse_component && rep->ctx) {
            ret = init_io_context(c, rep);
            shortSeeksOff(rep, true);
            rep->init_done = 1;
        } else {
            av_log(s, AV_LOG_INFO, "reopen component type:%d bitrate:%d\n", rep->type, rep->bitrate);
            rep->init_sec_buf_read_offset = 0;
            ret = reopen_context_for_representation(s, rep);
        }
    } else {
        rep->init_sec_buf_read_offset = 0;
        c->opening = 1;
        ret = open_representation(s, rep);
        c->opening = 0;
    }
    // The reopen mark is still set at this point, so the next read tries again.
    if (ret < 0) return ret;
    if (pendingSeek) {
        av_log(s, AV_LOG_INFO, "read packet seek type:%d bitrate:%d pos:%" PRId64 " audio seek pos:%" PRId64 "\n",
               rep->type, rep->bitrate, rep->seek_pos, rep->audio_seek_timestamp);
        // seekChild may call the demuxer's read_seek directly, which skips the flush av_seek_frame
        // would do. Without this call, packets buffered from the old position could come out after
        // the seek.
        zvplatform::ffext::zv_read_frame_flush(rep->ctx);
        // Stock demuxers have no such option: it stays unset there.
        if (rep->ctx->priv_data) av_opt_set_int(rep->ctx->priv_data, "audio_seek_pts", rep->audio_seek_timestamp, 0);
        shortSeeksOff(rep, true);
        // Milliseconds become AV_TIME_BASE units, so 4001 is passed as 4001000. Flags of -1 mean
        // none were set and turn into 0.
        ret = seekChild(rep->ctx, rep->seek_pos * 1000, rep->seek_flags < 0 ? 0 : rep->seek_flags);
        // A failed seek stays pending (the reader's own seeks cleared the
        // mark): the next read tries it again rather than reading from where
        // the reopened child stands.
        if (ret < 0) {
            rep->seeking = 1;
            return ret;
        }
        rep->seeking = 0;
        rep->seek_flags = -1;
        rep->seek_pos = -1;
        rep->audio_seek_timestamp = AV_NOPTS_VALUE;
    }
    rep->reopen = 0;
    return 0;
}

// The candidate's reading time.
int64_t readTime(QASHContext* c, representation* rep, int type) {
    // With the first interleave key set, the time is where the last packet ends and not where it
    // starts. Audio at 1000 with duration 64 gives 1064 and video at 1010 with duration 40 gives
    // 1050, so video is read next although audio started earlier.
    int64_t t = rep->last_timestamp;
    if (c->interleave_keys[0] && c->packets_read[type] > 0) t += rep->frame_duration[type];
    return t;
}

// A pending switch target that was never opened is opened from its init
// section once the download thread holds all of it, and its media downloads
// start from where the current representation reads.
void openPendingTargets(QASHContext* c) {
    {
        // Asked before every packet: most of the time no target is pending.
        QashRecordsGuard records(c);
        const bool anyPending = (c->pending_switch[0] >= 0 && c->pending_switch[0] != c->cur_video) ||
                                (c->pending_switch[1] >= 0 && c->pending_switch[1] != c->cur_audio);
        if (!anyPending) return;
    }
    auto* service = dynamic_cast<QashFmtContext*>(FmtContext::from(c->parent));
    if (!service || !service->downloadThreadRunning()) return;
    // Each failed condition below only skips the type for now. The pending index is left alone, so
    // the target is looked at again before the next packet.
    for (int type = 0; type < 2; ++type) {
        representation** list = type == 0 ? c->videos : c->audios;
        const int n = type == 0 ? c->n_videos : c->n_audios;
        const int pending = c->pending_switch[type];
        representation* now = current(c, type);
        if (pending < 0 || pending >= n || list[pending] == now) continue;
        representation* target = list[pending];
        if (target->opened || !target->init_section) continue;
        const AVMediaType media = type == 0 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
        const DownloadSnapshot download = service->downloadSnapshot(media, target->init_section);
        if (download.state != kDownloadFinish || !download.same) continue;
        // The offset of the finished download is preferred, and the stored value under the file's
        // key is the fallback. With an init section ending at 1200, a value of 1000 means waiting,
        // because opening now would need bytes that are not there yet.
        int64_t reached = download.finished ? download.inputDownloadOffset : -1;
        const char* key = target->file_key ? target->file_key : target->file_hash;
        if (reached < 0 && key) reached = zvplatform::ffext::mdl_info_get_int64_value(key, 0, 0);
        if (reached < target->init_section->end_offset) continue;
        c->opening = 1;
        const int opened = open_representation(c->parent, target);
        c->opening = 0;
        if (opened < 0) continue;
        if (c->enable_optimize_io) {
            qash_close_input(target);
            target->range_index = -1;
            if (target->cur_seq_no >= 0 && target->cur_seq_no < target->n_fragments) {
                // The fragment now begins where opening stopped reading. This must come before
                // get_range_offsets and the download task, which are set up after it.
                target->fragments[target->cur_seq_no]->start_offset = target->cur_offset;
            }
        }
        get_range_offsets(c, target);
        if (now) create_download_task(now, target);
    }
}

representation* chooseCandidate(QASHContext* c) {
    representation* v = videoRead(c) ? current(c, 0) : nullptr;
    representation* a = current(c, 1);
    // Downloads are pushed before ended representations are dropped from the choice, so one that
    // has reached its end is still considered here.
    for (representation* rep : {v, a}) {
        if (rep && (c->enable_async_probe || c->push_downloads || (!rep->next_range_handed && !rep->auto_range_offset))) {
            push_async_download_task(c, rep);
        }
    }
    if (c->enable_async_probe) openPendingTargets(c);
    if (v && v->eof) v = nullptr;
    if (a && a->eof) a = nullptr;
    // While first_packet is 0 the threshold is the type's own start-up count; afterwards it is 1
    // or 0. With counts of 3 for video and 2 for audio, three video packets come first, then two
    // audio packets, and from then on the reading times decide.
    auto threshold = [c](int type) {
        return c->first_packet[type] ? (c->interleave_keys[0] ? 1 : 0) : c->interleave_keys[1 + type];
    };
    const bool videoWarm = v && c->packets_read[0] < threshold(0);
    if (!videoWarm) c->first_packet[0] = 1;
    const bool audioWarm = a && c->packets_read[1] < threshold(1);
    if (!audioWarm && !videoWarm) c->first_packet[1] = 1;
    if (!a) return v;
    if (!v) return a;
    // Equal reading times go to video, because audio must be strictly earlier.
    if (!videoWarm && (audioWarm || readTime(c, a, 1) < readTime(c, v, 0))) return a;
    return v;
}

} // namespace

// True means the bitrate of the type was replaced by that of another representation. No switch
// happens here: the caller still has to turn the bitrate into an index with probe_stream_index.
// The answer object is owned and freed by this function.
bool qash_ask_context(AVFormatContext* s, QASHContext* c, representation* rep, int segment, bool isSeek) {
    FmtContext* f = FmtContext::from(s);
    if (!f || !rep || f->getIntValue(1151, 0) != 1) return false;
    Json::Value query(Json::objectValue);
    query["infoId"] = rep->info_id;
    query["segmentIndex"] = segment;
    if (isSeek) query["isSeek"] = 1;
    std::unique_ptr<Json::Value> answer(static_cast<Json::Value*>(f->queryContext(kQueryContext, &query)));
    if (!answer) return false;
    const int id = qash_json_int(*answer, "infoId", -1);
    const int answered = qash_json_int(*answer, "segmentIndex", -1);
    // An answer that names the present representation, or belongs to a different segment than the
    // one asked about, changes nothing.
    if (id < 0 || id == rep->info_id || answered != segment) return false;
    representation* target = get_representation(c, id);
    if (!target || target->type != rep->type) return false;
    // Kept before the overwrite, because the switch counter below needs to know whether the
    // bitrate went up.
    const int old = rep->type == 0 ? c->cur_video_bitrate : c->cur_audio_bitrate;
    if (rep->type == 0) {
        c->cur_video_bitrate = target->bitrate;
    } else {
        c->cur_audio_bitrate = target->bitrate;
    }
    if (auto* q = dynamic_cast<QashFmtContext*>(f)) q->updateAbrVideoReadSwitchCnt(old < target->bitrate);
    f->sendEvent(kEventSwitched, id, 0, nullptr, nullptr);
    return true;
}

// Seeks the child at once when it is open and stays current. After a switch, or without an open
// child, it only records the target and returns 0, and the next read does the work. An error from
// that later seek therefore surfaces in qash_read_packet.
int qash_seek(QASHContext* c, FmtContext* fmt, representation* rep, int64_t ms, int flags, int needOpenPreSeq) {
    if (!c || !rep) return AVERROR(EINVAL);
    AVFormatContext* s = c->parent;
    av_log(s, AV_LOG_INFO, "type:%d seek pos:%" PRId64 "ms %s\n", rep->type, ms,
           needOpenPreSeq ? "(need_open_pre_seq)" : "");
    const int key42053 = fmt ? fmt->getIntValue(42053, 0) : 0;
    const bool keepHint = (flags & 0x20) && fmt && fmt->getIntValue(42122, 0);
    bool switched = false;
    const int type = rep->type == 1 ? 1 : 0;
    if ((type == 1 ? c->next_audio != c->cur_audio : c->next_video != c->cur_video)) {
        if (representation* old = current(c, type)) qash_close_input(old);
    }
    QashRecordsGuard records(c);
    if (rep->type == 1) {
        if (c->next_audio != c->cur_audio) {
            c->cur_audio = c->next_audio;
            c->switch_mask |= 2;
            switched = true;
        }
    } else {
        const int mask = c->segment_format == 2 ? 3 : 1;
        // At 0 each video seek sets the mask, so the next key packet carries the extradata again.
        // At 1 only a seek that also changes the representation does.
        if (key42053 == 0) c->switch_mask |= mask;
        if (c->next_video != c->cur_video) {
            c->cur_video = c->next_video;
            if (key42053 == 1) c->switch_mask |= mask;
            switched = true;
        }
    }
    // Leftovers of an earlier pending seek or reopen are cleared first, otherwise the next read
    // would carry out the old one after this seek.
    rep->eof = 0;
    rep->reopen = 0;
    rep->seeking = 0;
    rep->seek_flags = -1;
    rep->seek_pos = -1;
    rep->last_pos = 0;
    rep->last_timestamp = 0;
    rep->cur_seg = -1;
    // The same added millisecond as in doSwitch: a request for 5000 seeks to 5001.
    ms += 1;
    if (!keepHint) rep->switch_hint = -1;
    if (switched || !rep->ctx || !rep->opened) {
        rep->reopen = 1;
        rep->seeking = 1;
        rep->seek_pos = ms;
        rep->seek_flags = flags;
        if (switched) rep->switch_pos = ms;
        return 0;
    }
    records.unlock();
    zvplatform::ffext::zv_read_frame_flush(rep->ctx);
    if (c->dash_enable_seek_interrupt) {
        // End and error marks stay on an AVIOContext after an interrupted read and could make the
        // reads of this seek fail at once.
        if (rep->pb) rep->pb->eof_reached = rep->pb->error = 0;
        if (rep->input) rep->input->eof_reached = rep->input->error = 0;
    }
    if (c->disable_short_seek) shortSeeksOff(rep, true);
    const int ret = seekChild(rep->ctx, ms * 1000, flags);
    // Unlike in the reopen path, short seeks are allowed again right after this one seek, even if
    // it failed.
    if (c->disable_short_seek) shortSeeksOff(rep, false);
    if (ret < 0) {
        // The child still stands at the old position: the next read seeks
        // again instead of going on from there (and answers the error when
        // the seek fails again).
        rep->reopen = 1;
        rep->seeking = 1;
        rep->seek_pos = ms;
        rep->seek_flags = flags;
    }
    return ret;
}

// Delivers one packet from the representation picked by chooseCandidate. kQashErrorRedo means that
// this representation has ended while the other has not, so the caller has to call again.
int qash_read_packet(AVFormatContext* s, AVPacket* pkt) {
    QASHContext* c = static_cast<QASHContext*>(s->priv_data);
    if (c->radio_mode_seek != -1 && videoRead(c)) {
        const int64_t at = c->radio_mode_seek;
        // Cleared before the seek so that it runs once. The result need not be checked: after a
        // failure qash_seek leaves the representation marked, and the read below seeks again.
        c->radio_mode_seek = -1;
        if (representation* v = current(c, 0)) qash_seek(c, FmtContext::from(s), v, at, AVSEEK_FLAG_BACKWARD, 1);
    }
    representation* rep = chooseCandidate(c);
    if (!rep) {
        if (allEnded(c)) return AVERROR_EOF;
        av_log(s, AV_LOG_ERROR, "current representation is null\n");
        return AVERROR_INVALIDDATA;
    }
    const int type = rep->type == 1 ? 1 : 0;
    while (!zvplatform::ffext::zv_check_interrupt(c->interrupt_callback)) {
        // 1. Segment boundary.
        const int n = rep->n_fragment_infos[type];
        // last_pos is the last byte of the previous packet. A packet at 49000 of size 1000 gives
        // 49999, and a next segment at offset 50000 makes this a boundary. The index tests come
        // first, as they keep the table access in range; the last segment has no boundary.
        if (rep->cur_seg != -1 && rep->cur_seg < n - 1 && rep->last_pos + 1 == rep->fragment_info[type][rep->cur_seg + 1].offset) {
            // Has to be taken before atBoundary, which may overwrite the bitrate; doSwitch uses it
            // to tell an older choice from a new one.
            const int choiceBefore = probe_stream_index(c, c->cur_video_bitrate, 0);
            atBoundary(s, c, rep);
            // 2. Switch.
            if (type == 0 && c->next_video != c->cur_video && c->next_video >= 0 && c->next_video < c->n_videos) {
                rep = doSwitch(s, c, rep, 0, choiceBefore);
            } else if (type == 1 && c->next_audio != c->cur_audio && c->next_audio >= 0 && c->next_audio < c->n_audios) {
                rep = doSwitch(s, c, rep, 1, choiceBefore);
            }
        }
        // 3. Reopen or read.
        int ret = 0;
        if (rep->reopen) ret = reopenRepresentation(s, c, rep);
        if (ret >= 0) ret = rep->ctx ? av_read_frame(rep->ctx, pkt) : AVERROR(EINVAL);
        if (ret >= 0 && (pkt->flags & AV_PKT_FLAG_CORRUPT) && rep->pb && rep->pb->error < 0) {
            // A sample cut by a failed read is not delivered: the read error is.
            ret = rep->pb->error;
            av_packet_unref(pkt);
        }
        // An end of file counts as the real end only when the input holds no error. Otherwise the
        // child merely ran out of bytes after a failed read, and the case is handled as an error
        // below.
        if (ret == AVERROR_EOF && !(rep->input && rep->input->error < 0)) {
            av_log(s, AV_LOG_VERBOSE, "type:%d bitrate:%d read eof\n", rep->type, rep->bitrate);
            rep->eof = 1;
            return allEnded(c) ? AVERROR_EOF : kQashErrorRedo;
        }
        if (ret < 0) {
            // The input exists here: an end of file gets past the test above only when the input
            // is set and holds an error.
            if (ret == AVERROR_EOF) ret = rep->input->error;
            // An interruption is answered before the I/O reset, which serves reads that really
            // failed.
            if (ret == AVERROR_EXIT || zvplatform::ffext::zv_check_interrupt(c->interrupt_callback)) return AVERROR_EXIT;
            av_log(s, AV_LOG_VERBOSE, "reset input + pb io for ret:%d\n", ret);
            if (rep->pb) init_io_context(c, rep);
            if (rep->input) rep->input->error = 0;
            if (c->dash_enable_seek_interrupt) {
                qash_close_input(rep);
                shortSeeksOff(rep, true);
            }
            return ret;
        }
        // 4.
        AVStream* cst = rep->ctx->streams[pkt->stream_index];
        // Taken from the stream, not from the representation, since a muxed one yields both kinds.
        // From here on ptype selects the per-type state.
        const int ptype = cst->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? 1 : 0;
        const int64_t dtsMs = toMs(pkt->dts, cst->time_base);
        const int64_t ptsMs = toMs(pkt->pts, cst->time_base);
        const int64_t stamp = c->update_timestamp_mode ? dtsMs : ptsMs;
        if (stamp != AV_NOPTS_VALUE) rep->last_timestamp = stamp;
        if (dtsMs != AV_NOPTS_VALUE) c->read_timestamp[ptype] = dtsMs;
        shortSeeksOff(rep, false);
        // 5. The first key packet of a type after a switch.
        const int bit = 1 << ptype;
        // Packets that are not key packets pass through unchanged and leave the bit set until a
        // key packet comes.
        if ((c->switch_mask & bit) && (pkt->flags & AV_PKT_FLAG_KEY)) {
            if (ptype == 1) {
                const int64_t from = rep->audio_switch_timestamp != AV_NOPTS_VALUE ? rep->audio_switch_timestamp
                                                                                   : rep->switch_pos;
                // A seek can land before the switch point, and the old representation has already
                // delivered that audio. With a switch at 4000, a packet at 3979 is dropped and one
                // at 4000 is kept. Audio without a timestamp is kept as well.
                if (from >= 0 && ptsMs != AV_NOPTS_VALUE && ptsMs < from) {
                    av_log(s, AV_LOG_VERBOSE, "switch pos:%" PRId64 " drop expired audio packet pts:%" PRId64 "\n", from,
                           ptsMs);
                    if (pkt->pos >= 0) {
                        QashRecordsGuard records(c);
                        // Dropped packets still move the read position, because the boundary test
                        // relies on it.
                        rep->last_pos = pkt->pos + pkt->size - 1;
                    }
                    av_packet_unref(pkt);
                    continue;
                }
                rep->audio_switch_timestamp = AV_NOPTS_VALUE;
            }
            if (rep->switch_pos >= 0) {
                representation* source = ptype == 1 ? current(c, 1) : (c->segment_format != 1 ? current(c, 0) : nullptr);
                if (source && (source->loudness != 0 || source->peak != 0)) {
                    c->loudness = source->loudness;
                    c->peak = source->peak;
                    if (zvplatform::ffext::zv_packet_mark(pkt, ffmpeg::kQashLoudnessKey) < 0) {
                        av_packet_unref(pkt);
                        return AVERROR(ENOMEM);
                    }
                }
            }
            av_log(s, AV_LOG_VERBOSE, "type:%d bitrate:%d stream type:%d inject side data\n", rep->type, rep->bitrate,
                   ptype);
            c->switch_mask &= ~bit;
            // The switch is complete once each affected type has delivered its key packet, so a
            // muxed representation waits for both. The elapsed time is then stored in
            // milliseconds.
            if (c->switch_mask == 0) {
                rep->switch_pos = -1;
                if (rep->switch_start) {
                    QashRecordsGuard records(c);
                    rep->switch_cost = (nowUs() - rep->switch_start) / 1000;
                    rep->switch_start = 0;
                }
            }
            const AVCodecParameters* par = cst->codecpar;
            if (par->extradata && par->extradata_size > 0) {
                // The decoder needs the new representation's codec configuration together with its
                // first key packet. The buffer belongs to the packet and is freed with it.
                uint8_t* data = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, static_cast<size_t>(par->extradata_size));
                if (!data) {
                    av_packet_unref(pkt);
                    return AVERROR(ENOMEM);
                }
                memcpy(data, par->extradata, static_cast<size_t>(par->extradata_size));
            }
        }
        // 6.
        pkt->stream_index += rep->stream_base;
        if (pkt->duration == 0) pkt->duration = rep->sample_duration[ptype];
        {
            QashRecordsGuard records(c);
            if (pkt->pos >= 0) rep->last_pos = pkt->pos + pkt->size - 1;
            // After an open or a seek the segment is unknown, and the position of the first
            // delivered packet settles it. Boundaries are detected from the next call on.
            if (rep->cur_seg == -1) rep->cur_seg = get_fragment_offset_index(rep, type, rep->last_pos);
            rep->cache_start = -1;
        }
        c->packets_read[ptype]++;
        return 0;
    }
    return AVERROR_EXIT;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
