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

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

representation* current(QASHContext* c, int type) {
    if (type == 0) return c->cur_video >= 0 && c->cur_video < c->n_videos ? c->videos[c->cur_video] : nullptr;
    return c->cur_audio >= 0 && c->cur_audio < c->n_audios ? c->audios[c->cur_audio] : nullptr;
}

bool videoRead(QASHContext* c) {
    return c->n_videos > 0 && !(c->radio_mode && c->segment_format == 1 && c->n_audios > 0);
}

bool allEnded(QASHContext* c) {
    representation* v = videoRead(c) ? current(c, 0) : nullptr;
    representation* a = current(c, 1);
    if (!v && !a) return true;
    return (!v || v->eof) && (!a || a->eof);
}

int64_t toMs(int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return AV_NOPTS_VALUE;
    return av_rescale_q(ts, tb, AVRational{1, 1000});
}

// The reader's short seeks: off makes every seek reopen at the offset.
void shortSeeksOff(representation* rep, bool off) {
    if (rep->pb) rep->pb->direct = off ? 1 : 0;
}

int jsonInt(const Json::Value& v, const char* name, int def) {
    if (!v.isObject()) return def;
    const Json::Value& m = v[name];
    return m.isInt() ? m.asInt() : def;
}

const QashAbrTable* abrTable(QASHContext* c) {
    return reinterpret_cast<const QashAbrTable*>(static_cast<uintptr_t>(c->abr));
}

// The player's context service at a boundary: its choice for this segment
// becomes the wanted bitrate of the type.
void askContext(AVFormatContext* s, QASHContext* c, representation* rep) {
    FmtContext* f = FmtContext::from(s);
    if (!f || f->getIntValue(1151, 0) != 1) return;
    Json::Value query(Json::objectValue);
    query["infoId"] = rep->info_id;
    query["segmentIndex"] = rep->cur_seg;
    std::unique_ptr<Json::Value> answer(static_cast<Json::Value*>(f->queryContext(kQueryContext, &query)));
    if (!answer) return;
    const int id = jsonInt(*answer, "infoId", -1);
    const int segment = jsonInt(*answer, "segmentIndex", -1);
    if (id < 0 || id == rep->info_id || segment != rep->cur_seg) return;
    representation* target = get_representation(c, id);
    if (!target || target->type != rep->type) return;
    const int old = rep->type == 0 ? c->cur_video_bitrate : c->cur_audio_bitrate;
    if (rep->type == 0) {
        c->cur_video_bitrate = target->bitrate;
    } else {
        c->cur_audio_bitrate = target->bitrate;
    }
    f->sendEvent(kEventSwitched, id, 0, nullptr, nullptr);
    if (auto* q = dynamic_cast<QashFmtContext*>(f)) q->updateAbrVideoReadSwitchCnt(old < target->bitrate);
}

// A segment boundary of the current representation of a type: the
// adaptation's choice, and the switch when it names another one.
void atBoundary(AVFormatContext* s, QASHContext* c, representation* rep) {
    rep->cur_seg++;
    askContext(s, c, rep);
    if (rep->type == 1) {
        c->next_audio = probe_stream_index(c, c->cur_audio_bitrate, 1);
    } else {
        const int64_t next = rep->last_pos + 1;
        int boundary = -1;
        if (c->range_mode != 0) {
            boundary = 0;
            for (int i = 0; i < rep->n_range_offsets; ++i) {
                if (rep->range_offsets[i] == next) boundary = 1;
            }
        }
        const QashAbrTable* abr = abrTable(c);
        const int pending = c->pending_switch[0];
        const bool pendingTarget = c->enable_async_probe && pending >= 0 && pending != c->cur_video;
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
            c->abr_state = jsonInt(out, "state", 0);
            const int bitrate = jsonInt(out, "bitrate", -1);
            av_log(s, AV_LOG_VERBOSE, "abr probe bitrate:%d\n", bitrate);
            if (bitrate >= 0) c->cur_video_bitrate = bitrate;
        }
        c->next_video = probe_stream_index(c, c->cur_video_bitrate, 0);
        if (c->next_video == c->cur_video) {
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
            QashRecordsGuard records(c);
            c->pending_switch[0] = -1;
        }
    }
}

// Carries out a switch of `type` at the segment just entered by `old`;
// answers the new current representation.
representation* doSwitch(AVFormatContext* s, QASHContext* c, representation* old, int type, int choiceBefore) {
    representation* next = type == 0 ? c->videos[c->next_video] : c->audios[c->next_audio];
    const int seg = old->cur_seg;
    const AVFragmentInfo* fi = old->fragment_info[type];
    int64_t switchTime = seg >= 0 && seg < old->n_fragment_infos[type] ? qash_units_to_ms(old, type, fi[seg].timestamp)
                                                                        : 0;
    if (type == 0) {
        const bool align = (c->align_on_video_switch && choiceBefore == c->cur_video) ||
                           (c->align_on_audio_switch && choiceBefore != c->cur_video);
        if (align && check_segment_align(c, old, next, seg) && seg < next->n_fragment_infos[0]) {
            switchTime = qash_units_to_ms(next, 0, next->fragment_info[0][seg].timestamp);
        }
    }
    av_log(s, AV_LOG_INFO, "type:%d switch bitrate:%d -> %d at segment:%d time:%" PRId64 "\n", type, old->bitrate,
           next->bitrate, seg, switchTime);
    qash_close_input(old);
    QashRecordsGuard records(c);
    old->cache_start = -1;
    old->switch_pos = -1;
    old->audio_switch_timestamp = AV_NOPTS_VALUE;
    if (type == 0) {
        c->cur_video = c->next_video;
        c->switch_mask |= c->segment_format == 2 ? 3 : 1;
    } else {
        c->cur_audio = c->next_audio;
        c->switch_mask |= 2;
    }
    next->eof = 0;
    next->reopen = 1;
    next->seeking = 1;
    next->seek_flags = AVSEEK_FLAG_BACKWARD;
    next->cold_switch = next->duration == 0;
    next->switch_start = nowUs();
    next->seek_pos = switchTime + 1;
    next->audio_seek_timestamp = AV_NOPTS_VALUE;
    next->switch_pos = switchTime;
    next->audio_switch_timestamp = AV_NOPTS_VALUE;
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
    rep->last_pos = 0;
    rep->last_timestamp = 0;
    rep->cur_seg = -1;
    rep->range_index = -1;
    rep->auto_range_offset = 0;
    rep->init_done = rep->init_section ? 0 : 1;
    rep->next_range_handed = 1;
    if (rep->seeking) rep->cur_seq_no = rep->first_seq_no;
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
    if (ret < 0) return ret;
    if (pendingSeek) {
        av_log(s, AV_LOG_INFO, "read packet seek type:%d bitrate:%d pos:%" PRId64 " audio seek pos:%" PRId64 "\n",
               rep->type, rep->bitrate, rep->seek_pos, rep->audio_seek_timestamp);
        zvplatform::ffext::zv_read_frame_flush(rep->ctx);
        shortSeeksOff(rep, true);
        ret = av_seek_frame(rep->ctx, -1, rep->seek_pos * 1000, rep->seek_flags < 0 ? 0 : rep->seek_flags);
        rep->seeking = 0;
        rep->seek_flags = -1;
        rep->seek_pos = -1;
        rep->audio_seek_timestamp = AV_NOPTS_VALUE;
        if (ret < 0) return ret;
    }
    rep->reopen = 0;
    return 0;
}

// The candidate's reading time.
int64_t readTime(QASHContext* c, representation* rep, int type) {
    int64_t t = rep->last_timestamp;
    if (c->interleave_keys[0] && c->packets_read[type] > 0) t += rep->frame_duration[type];
    return t;
}

representation* chooseCandidate(QASHContext* c) {
    representation* v = videoRead(c) ? current(c, 0) : nullptr;
    representation* a = current(c, 1);
    for (representation* rep : {v, a}) {
        if (rep && (c->enable_async_probe || c->push_downloads || (!rep->next_range_handed && !rep->auto_range_offset))) {
            push_async_download_task(c, rep);
        }
    }
    if (v && v->eof) v = nullptr;
    if (a && a->eof) a = nullptr;
    auto threshold = [c](int type) {
        return c->first_packet[type] ? (c->interleave_keys[0] ? 1 : 0) : c->interleave_keys[1 + type];
    };
    const bool videoWarm = v && c->packets_read[0] < threshold(0);
    if (!videoWarm) c->first_packet[0] = 1;
    const bool audioWarm = a && c->packets_read[1] < threshold(1);
    if (!audioWarm && !videoWarm) c->first_packet[1] = 1;
    if (!a) return v;
    if (!v) return a;
    if (!videoWarm && (audioWarm || readTime(c, a, 1) < readTime(c, v, 0))) return a;
    return v;
}

} // namespace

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
        if (key42053 == 0) c->switch_mask |= mask;
        if (c->next_video != c->cur_video) {
            c->cur_video = c->next_video;
            if (key42053 == 1) c->switch_mask |= mask;
            switched = true;
        }
    }
    rep->eof = 0;
    rep->reopen = 0;
    rep->seeking = 0;
    rep->seek_flags = -1;
    rep->seek_pos = -1;
    rep->last_pos = 0;
    rep->last_timestamp = 0;
    rep->cur_seg = -1;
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
        if (rep->pb) rep->pb->eof_reached = rep->pb->error = 0;
        if (rep->input) rep->input->eof_reached = rep->input->error = 0;
    }
    if (c->disable_short_seek) shortSeeksOff(rep, true);
    const int ret = av_seek_frame(rep->ctx, -1, ms * 1000, flags);
    if (c->disable_short_seek) shortSeeksOff(rep, false);
    return ret;
}

int qash_read_packet(AVFormatContext* s, AVPacket* pkt) {
    QASHContext* c = static_cast<QASHContext*>(s->priv_data);
    if (c->radio_mode_seek != -1 && videoRead(c)) {
        const int64_t at = c->radio_mode_seek;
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
        if (rep->cur_seg != -1 && rep->cur_seg < n - 1 && rep->last_pos + 1 == rep->fragment_info[type][rep->cur_seg + 1].offset) {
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
        if (ret == AVERROR_EOF && !(rep->input && rep->input->error < 0)) {
            av_log(s, AV_LOG_VERBOSE, "type:%d bitrate:%d read eof\n", rep->type, rep->bitrate);
            rep->eof = 1;
            return allEnded(c) ? AVERROR_EOF : kQashErrorRedo;
        }
        if (ret < 0) {
            if (ret == AVERROR_EOF) ret = rep->input->error;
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
        const int ptype = cst->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? 1 : 0;
        const int64_t dtsMs = toMs(pkt->dts, cst->time_base);
        const int64_t ptsMs = toMs(pkt->pts, cst->time_base);
        const int64_t stamp = c->update_timestamp_mode ? dtsMs : ptsMs;
        if (stamp != AV_NOPTS_VALUE) rep->last_timestamp = stamp;
        if (dtsMs != AV_NOPTS_VALUE) c->read_timestamp[ptype] = dtsMs;
        shortSeeksOff(rep, false);
        // 5. The first key packet of a type after a switch.
        const int bit = 1 << ptype;
        if ((c->switch_mask & bit) && (pkt->flags & AV_PKT_FLAG_KEY)) {
            if (ptype == 1) {
                const int64_t from = rep->audio_switch_timestamp != AV_NOPTS_VALUE ? rep->audio_switch_timestamp
                                                                                   : rep->switch_pos;
                if (from >= 0 && ptsMs != AV_NOPTS_VALUE && ptsMs < from) {
                    av_log(s, AV_LOG_VERBOSE, "switch pos:%" PRId64 " drop expired audio packet pts:%" PRId64 "\n", from,
                           ptsMs);
                    if (pkt->pos >= 0) {
                        QashRecordsGuard records(c);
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
