// The drevo input format: header (manifest and first open), nested opens,
// packet reading with bitrate switches, close.

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include "core/utils/AVUrlLog.h"
#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFInputFormat.h"
#include "platform/ffext/FFPacketMarks.h"
#include "player/formats/FFmpegInit.h"
#include "player/formats/drevo/DrevoPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

namespace {

// Presents several live URLs of different bitrates as one FFmpeg input and changes between them
// while packets are read. readHeader parses the manifest, picks a start entry and opens it; after
// that, each read takes packets from the nested context at cur_index and renumbers them for the
// outer streams. Two read loops share the state in DREVOContext: readOrdinary decides on a switch
// from the packet just read, readPreSwitch before reading the next one. Both set the pending flags
// and the new index before opening the target, because the request URL is built from them, and
// then drop packets until the new stream joins the old.
constexpr int kVideo = 0;
// Both constants also index highest_pts, so their values must stay 0 and 1.
constexpr int kAudio = 1;

// Uses the relative clock, so the measured costs do not jump when the wall clock is set. The
// values are good for differences only.
int64_t nowMs() { return av_gettime_relative() / 1000; }

// The player passes the table's address as an integer option, and 0 gives a null table. The table
// must outlive the demuxer, since the address is turned back into a pointer at each use.
const DrevoLiveAbrTable* tableOf(const DREVOContext* c) {
    return reinterpret_cast<const DrevoLiveAbrTable*>(static_cast<uintptr_t>(c->abr));
}

std::string logUrl(const char* url) { return utils::av_url_for_log(url); }

void setMetaInt(AVFormatContext* s, const char* key, int64_t value) { av_dict_set_int(&s->metadata, key, value, 0); }

// Reads back numbers that setMetaInt stored as text. The fallback covers a missing key only; text
// that is not a number gives 0.
int64_t metaInt(const AVFormatContext* s, const char* key, int64_t fallback) {
    const AVDictionaryEntry* e = av_dict_get(s->metadata, key, nullptr, 0);
    return e && e->value ? std::strtoll(e->value, nullptr, 10) : fallback;
}

// Outer pb aliasing a nested input is cleared before that input closes.
void detachOuterPb(AVFormatContext* s, const AVFormatContext* nested) {
    // The alias exists only when drevo_shutdown_in_stop made reopenDemuxForComponent set it.
    // Comparing the pointers leaves an outer pb that the caller supplied alone.
    if (nested && nested->pb && s->pb == nested->pb) s->pb = nullptr;
}

// Ends the connection but keeps the nested demuxer context, which closeNested frees later. An
// input flagged as custom I/O belongs to whoever supplied it and is not closed here.
void closeByteInput(AVFormatContext* s, DrevoRepresentation* rep) {
    if (!rep->ctx || !rep->ctx->pb) return;
    detachOuterPb(s, rep->ctx);
    if (!(rep->ctx->flags & AVFMT_FLAG_CUSTOM_IO)) avio_closep(&rep->ctx->pb);
}

// avformat_close_input sets rep->ctx to null, so a second call does nothing and readNested can
// tell that the representation is closed.
void closeNested(AVFormatContext* s, DrevoRepresentation* rep) {
    if (!rep->ctx) return;
    detachOuterPb(s, rep->ctx);
    avformat_close_input(&rep->ctx);
}

// The nested context goes first, while the representation that holds it still exists. The strings
// and the structure come from av_malloc functions and must be released with the matching av_free
// calls.
void freeRepresentation(AVFormatContext* s, DrevoRepresentation* rep) {
    if (!rep) return;
    closeNested(s, rep);
    av_freep(&rep->url);
    av_freep(&rep->quality_type);
    av_freep(&rep->codec);
    av_freep(&rep->format);
    av_free(rep);
}

// Leaves the count at 0 and the array null, so calling it again is harmless and drevo_read_packet
// answers end of file.
void freeRepresentations(AVFormatContext* s, DREVOContext* c) {
    for (int i = 0; i < c->n_reps; ++i) freeRepresentation(s, c->reps[i]);
    av_freep(&c->reps);
    c->n_reps = 0;
}

// Null stands for an empty text as well as for a failed allocation. A caller that must tell them
// apart has to look at the source string again, as readHeader does.
char* dupOrNull(const std::string& text) { return text.empty() ? nullptr : av_strdup(text.c_str()); }

// The nested stream's media kind, or -1 for other streams.
int kindOf(const AVStream* st) {
    if (!st || !st->codecpar) return -1;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return kVideo;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return kAudio;
    return -1;
}

// Exactly one stream is required, so audio next to a data stream does not count. Audio-only input
// has no key frames, and both read loops treat its switch points differently.
bool holdsOnlyAudio(const AVFormatContext* ctx) {
    return ctx && ctx->nb_streams == 1 && kindOf(ctx->streams[0]) == kAudio;
}

// One video frame in ms from the nested context's last video stream with a
// positive average rate; 0 without one.
int64_t frameDurationMs(const AVFormatContext* ctx) {
    int64_t duration = 0;
    for (unsigned i = 0; ctx && i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        if (kindOf(st) != kVideo) continue;
        if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
            // The rate is turned into a duration and cut to whole ms: 25/1 gives 40, and
            // 30000/1001 gives 33.
            duration = 1000LL * st->avg_frame_rate.den / st->avg_frame_rate.num;
        }
    }
    return duration;
}

// The result indexes c->reps, not a bitrate. A wanted value between two entries is accepted: with
// 1000 and 2000 on offer, 1200 leads to the entry with 1000.
int nearestRepresentation(const DREVOContext* c, int bitrate) {
    std::vector<int> bitrates;
    for (int i = 0; i < c->n_reps; ++i) bitrates.push_back(c->reps[i]->bitrate);
    return drevo_nearest_index(bitrates.data(), c->n_reps, bitrate);
}

// Takes the probe's parameter text (av_malloc'd); true when it differs from
// the current one, which it then replaces.
bool takeParams(DREVOContext* c, char* params) {
    if (!params) return false;
    // An unset parameter text compares as an empty one, so a first answer of "" is not a change
    // and causes no reopen.
    const bool changed = std::strcmp(params, c->req_params ? c->req_params : "") != 0;
    if (changed) {
        av_free(c->req_params);
        c->req_params = params;
    } else {
        av_free(params);
    }
    return changed;
}

// Both resolution fields have the same size of 16, so one sizeof serves source and target; at most
// 15 characters are kept.
void copyResolution(char* dst, const char* src) { av_strlcpy(dst, src ? src : "", sizeof(DREVOSwitchInfo_t::source_resolution)); }

// The callers pass a record on their own stack, so the pointer is good only for the duration of
// the callback.
void report(DREVOContext* c, DREVOSwitchInfo_t* info) {
    const DrevoLiveAbrTable* table = tableOf(c);
    if (table && table->switchDidPerform) table->switchDidPerform(c->aptr, info);
}

// The nested-open options: from the outer byte input (and its children),
// then the demuxer's own dictionary ("avio_opts").
void copyNestedOptions(AVFormatContext* s, DREVOContext* c) {
    static const char* const kNames[] = {"aptr", "gsc", "headers", "user_agent", "cookies", "reconnect",
                                         "reconnect_count", "reconnect_delay_max", "timeout", "multiple_requests"};
    if (s->pb) {
        for (const char* name : kNames) {
            uint8_t* value = nullptr;
            // Empty values are skipped, so an option that is not set on the outer input does not
            // become an empty string for the nested one.
            if (zvplatform::ffext::zv_avio_opt_get(s->pb, name, &value) >= 0 && value && value[0]) {
                av_dict_set(&c->nested_opts, name, reinterpret_cast<const char*>(value), 0);
            }
            av_free(value);
        }
    }
    const AVDictionary* extra = reinterpret_cast<const AVDictionary*>(static_cast<uintptr_t>(c->avio_opts));
    if (extra) {
        av_log(s, AV_LOG_INFO, "opt ptr:%ld c:%p\n", static_cast<long>(c->avio_opts), static_cast<void*>(c));
        // Copied last and with flags 0, so an entry here replaces one of the same name taken from
        // the byte input. The source dictionary is only read and stays with its owner.
        av_dict_copy(&c->nested_opts, extra, 0);
    }
}

// ------------------------------------------------------------ nested opens

int reopenDemuxForComponent(AVFormatContext* s, DrevoRepresentation* rep) {
    // Closes whatever the representation had open and opens it anew, for a first open as well as
    // for a switch. If avformat_open_input fails, rep->ctx stays null; if only the stream analysis
    // fails, close_input_after_reopen_demuxer_failed decides whether the context is kept.
    auto* c = static_cast<DREVOContext*>(s->priv_data);
    closeNested(s, rep);
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return AVERROR(ENOMEM);
    // Only FFmpeg's own formats by name: a representation never nests one of ours.
    const AVInputFormat* in = rep->format ? av_find_input_format(rep->format) : nullptr;
    // Lets the caller's interrupt callback also stop the nested open and its reads, which may
    // block on the network.
    ctx->interrupt_callback = s->interrupt_callback;
    // Keeps the frame rate probing in avformat_find_stream_info short. A request parameter can
    // replace the value below, after the open and before that call.
    ctx->fps_probe_size = 3;
    int ret = zvplatform::ffext::zv_copy_whiteblacklists(ctx, s);
    if (ret < 0) {
        // The context has not been opened yet, so it is freed directly and not with
        // avformat_close_input.
        avformat_free_context(ctx);
        return ret;
    }
    zvplatform::ffext::zv_format_set_io_hooks(ctx);
    AVDictionary* opts = nullptr;
    // avformat_open_input consumes the dictionary it is given and leaves only the unused entries.
    // Working on a copy keeps nested_opts whole for the next switch.
    av_dict_copy(&opts, c->nested_opts, 0);
    if (rep->url && strncasecmp(rep->url, "live", 4) == 0) {
        av_dict_set_int(&opts, "cbptr", static_cast<int64_t>(reinterpret_cast<uintptr_t>(ff_get_callback_ptr())), 0);
        av_log(s, AV_LOG_INFO, "live proto set cbptr option\n");
    }
    av_log(s, AV_LOG_INFO, "start open input, url:%s format:%s in_fmt:%p copyOption:%p\n", logUrl(rep->url).c_str(),
           rep->format ? rep->format : "", static_cast<const void*>(in), static_cast<void*>(opts));
    av_log(s, AV_LOG_INFO, "dts params: dts_connect_enable:%d is_video_switched:%d last_video_key_frame_pts:%" PRId64 "\n",
           c->dts_connect_enable, c->video_switch_pending, c->last_key_pts);

    std::string url;
    // A switch asks the server to resume at a known time, so that the new stream overlaps the old
    // one. With a last key frame at 12000, a URL ending in ".flv" gains "?abr_pts=12000". A
    // last_key_pts of 0 means there is no key frame to resume from, and the default below applies.
    if (c->dts_connect_enable && c->video_switch_pending && c->last_key_pts != 0) {
        int64_t pts = c->last_key_pts;
        // A switch ahead of need happens near the end of a GOP, so it continues from the last
        // delivered packet and not from the key frame that began the GOP.
        if (c->pre_switch_enabled) pts = c->audio_only ? c->last_audio_pts : c->last_video_pts;
        url = url_with_abr_pts(rep->url, pts, c->req_params);
        av_log(s, AV_LOG_INFO, "dts connect. change open url:%s\n", logUrl(url.c_str()).c_str());
    } else if (c->drevo_fast_open && !c->video_switch_pending) {
        url = url_with_abr_pts(rep->url, 0, c->req_params);
        av_log(s, AV_LOG_INFO, "drevo fast open, url:%s\n", logUrl(url.c_str()).c_str());
    } else {
        // Also taken by a switch with no usable key-frame time or with dts_connect_enable off.
        // default_abr_pts starts as AV_NOPTS_VALUE, and then only the request parameters are
        // added.
        url = url_with_abr_pts(rep->url, c->default_abr_pts, c->req_params);
    }
    // At this point the options and the context still belong to this function, so both must be
    // freed on the way out.
    if (url.empty()) {
        av_log(s, AV_LOG_ERROR, "generate url with failed\n");
        av_dict_free(&opts);
        avformat_free_context(ctx);
        return AVERROR(ENOMEM);
    }

    ret = avformat_open_input(&ctx, url.c_str(), in, &opts); // frees ctx on failure
    av_dict_free(&opts);
    // Stored before the result is checked, so the metadata names the URL of a failed attempt too.
    av_dict_set(&s->metadata, "live_abr_request_url", url.c_str(), 0);
    av_log(s, AV_LOG_INFO, "end open input, ret:%d\n", ret);
    av_log(s, AV_LOG_INFO, "open input, url:%s ret:%d remove pd\n", logUrl(url.c_str()).c_str(), ret);
    if (ret < 0) return ret;
    // Assigned only after success: on failure the context is already freed, and a stored pointer
    // would be closed a second time later.
    rep->ctx = ctx;

    // Some request parameters also tune the nested context. They are applied here because
    // avformat_find_stream_info below reads both fields.
    if (c->req_params) {
        // av_strtok writes terminators into its input, and req_params is needed unchanged for
        // later URLs, so a copy is split.
        char* params = av_strdup(c->req_params);
        char* save = nullptr;
        for (char* item = params ? av_strtok(params, "&", &save) : nullptr; item; item = av_strtok(nullptr, "&", &save)) {
            const char* eq = std::strchr(item, '=');
            // The name only: values may be credentials.
            av_log(s, AV_LOG_VERBOSE, "query item: %s\n", std::string(item, eq ? static_cast<size_t>(eq - item) : std::strlen(item)).c_str());
            if (!eq) continue;
            const long long v = std::strtoll(eq + 1, nullptr, 10);
            if (std::strstr(item, "fps_probe_size")) {
                // Values are clamped to the int range, and anything negative becomes -1, which
                // FFmpeg takes as "not set".
                ctx->fps_probe_size = static_cast<int>(v < 0 ? -1 : v > INT_MAX ? INT_MAX : v);
            } else if (std::strstr(item, "max_analyze_duration")) {
                // The parameter is in seconds and the field in microseconds, so 2 becomes 2000000.
                // The bound is tested before the multiplication, which therefore cannot overflow;
                // values outside it give 0, FFmpeg's own default.
                ctx->max_analyze_duration = v < 0 || v > INT64_MAX / 1000000 ? 0 : v * 1000000;
            }
        }
        av_free(params);
    }

    const int64_t start = nowMs();
    ret = avformat_find_stream_info(ctx, nullptr);
    const int64_t cost = nowMs() - start;
    // performSwitch and preSwitch read this value back from the metadata for their switch record,
    // so the key must match theirs.
    setMetaInt(s, "live_abr_find_stream_info_cost", cost);
    av_log(s, AV_LOG_INFO, "find stream info cost :%" PRId64 ", ret:%d\n", cost, ret);
    if (ret < 0) {
        // Once closed, rep->ctx is null and readNested returns an error at its check, without
        // trying the half-analysed context.
        if (c->close_input_after_reopen_demuxer_failed) closeNested(s, rep);
        return ret;
    }
    // The representation may have reached its end before an earlier switch away from it; the new
    // connection starts afresh.
    rep->eof = false;
    // Only a good open exposes the nested input.
    if (c->drevo_shutdown_in_stop) s->pb = ctx->pb;
    return 0;
}

// First open of the representation at cur_index, which also creates its outer streams. Later opens
// go through reopenDemuxForComponent alone and reuse them. afterHeader is true when a switch gets
// here, since the outer header has then long been read.
int openDemuxForComponent(AVFormatContext* s, bool afterHeader) {
    auto* c = static_cast<DREVOContext*>(s->priv_data);
    DrevoRepresentation* rep = c->reps[c->cur_index];
    int ret = reopenDemuxForComponent(s, rep);
    if (ret < 0) return ret;
    // Marks that outer streams belong to this representation. openTarget relies on it to avoid
    // adding a second video stream on a later switch.
    rep->opened = true;
    c->cur_bitrate = rep->bitrate;
    AVFormatContext* ctx = rep->ctx;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* ist = ctx->streams[i];
        const int kind = kindOf(ist);
        // Audio gets one outer stream, made by the first representation that has audio; those
        // opened later feed the same stream.
        if (kind < 0 || (kind == kAudio && c->audio_stream_index >= 0)) continue;
        AVStream* st = avformat_new_stream(s, nullptr);
        if (!st) {
            av_log(s, AV_LOG_ERROR, "st is null\n");
            return AVERROR(ENOMEM);
        }
        st->id = st->index;
        ret = avcodec_parameters_copy(st->codecpar, ist->codecpar);
        if (ret < 0) return ret;
        // deliver passes timestamps on without rescaling, so the outer stream must carry the
        // nested stream's time base.
        zvplatform::ffext::zv_set_pts_info(st, ist->pts_wrap_bits, static_cast<unsigned>(ist->time_base.num),
                                           static_cast<unsigned>(ist->time_base.den));
        st->avg_frame_rate = ist->avg_frame_rate;
        st->r_frame_rate = ist->r_frame_rate;
        if (kind == kAudio) {
            c->audio_stream_index = st->index;
            av_dict_set_int(&st->metadata, "variant_bitrate", 0, 0);
            av_log(s, AV_LOG_INFO, "add %s stream[%d] bitrate=%d\n", "audio", st->index, 0);
        } else {
            rep->stream_index = st->index;
            // An unknown bitrate is left out and not written as 0, the value that the audio stream
            // carries.
            if (rep->bitrate > 0) av_dict_set_int(&st->metadata, "variant_bitrate", rep->bitrate, 0);
            av_log(s, AV_LOG_INFO, "add %s stream[%d] bitrate=%d\n", "video", st->index, rep->bitrate);
        }
        // Streams that appear while reading.
        if (afterHeader) s->ctx_flags |= AVFMTCTX_NOHEADER;
    }
    // Only the first opened representation that finds both values unset fills them in, so a later
    // switch does not move the start time reported to the player.
    if (s->start_time == AV_NOPTS_VALUE && s->duration == AV_NOPTS_VALUE) {
        s->start_time = ctx->start_time;
        s->duration = ctx->duration;
    }
    av_log(s, AV_LOG_INFO, "cur_bitrate=%d, cur_index=%d\n", c->cur_bitrate, c->cur_index);
    return 0;
}

// ------------------------------------------------------------------ header

int drevo_probe(const AVProbeData* p) {
    return p && p->filename && std::strncmp(p->filename, "mem://drevo", 11) == 0 ? AVPROBE_SCORE_MAX : 0;
}

// Covers only the running state. The fields that FFmpeg filled from the option table are left
// alone, because they were set before the header is read.
void resetState(DREVOContext* c) {
    c->switching = 0;
    c->audio_side_pending = c->video_side_pending = 0;
    c->audio_switch_pending = c->video_switch_pending = 0;
    c->drop_check_state = 0;
    c->key_frame_count = 0;
    c->switch_check_state = 0;
    c->audio_only = false;
    c->audio_stream_index = -1;
    c->last_audio_pts = c->last_video_pts = c->last_key_pts = 0;
    // -1 means that no packet has arrived since the last switch. 0 would not do, as it can be a
    // real timestamp.
    c->first_pts_after_switch = -1;
    c->first_is_key = 0;
    c->audio_drop_dur = c->video_drop_dur = 0;
    c->highest_pts[kVideo] = c->highest_pts[kAudio] = AV_NOPTS_VALUE;
    c->cur_pts = 0;
    c->switch_count = 0;
    c->identifier = 0;
    c->switch_start_ms = 0;
    // -1 means not measured and passes into the switch record as such.
    c->close_start_ms = -1;
    c->pre_switch_reporting = false;
}

// Reads the manifest, builds the representation array, picks the start entry and opens it. Errors
// return at once with whatever has been built so far; drevo_read_header cleans up, so new
// allocations must be reachable from the context.
int readHeader(AVFormatContext* s, DREVOContext* c) {
    resetState(c);
    c->interrupt_callback = &s->interrupt_callback;
    copyNestedOptions(s, c);
    av_log(s, AV_LOG_INFO, "parse_mem url:%s, pb:%p\r\n", s->url && std::strncmp(s->url, "mem://drevo", 11) == 0 ? "mem://drevo" : logUrl(s->url).c_str(),
           static_cast<void*>(s->pb));

    AVIOContext* own = nullptr;
    AVIOContext* pb = s->pb;
    // The format is flagged AVFMT_NOFILE, so FFmpeg does not open an input itself. A pb supplied
    // by the caller is read and left open; one opened here is closed as soon as the text is in
    // memory.
    if (!pb) {
        const int ret = drevo_open_byte_input(s, s->url, c->nested_opts, &own);
        if (ret < 0) return ret;
        pb = own;
    }
    char* text = nullptr;
    int64_t size = 0;
    int ret = drevo_read_all(pb, &text, &size);
    if (own) avio_closep(&own);
    if (ret < 0) return ret;
    av_log(s, AV_LOG_INFO, "open mem. filesize=%" PRId64 "\n", size);
    if (size <= 0) {
        av_log(s, AV_LOG_ERROR, "Unable to read to offset '%s'\n", "manifest");
        av_free(text);
        return AVERROR_INVALIDDATA;
    }

    DrevoManifest manifest;
    ret = drevo_parse_manifest(text, static_cast<size_t>(size), &manifest);
    // The manifest holds its own strings, so the text can go before the result is checked. That
    // check waits until after the log lines below.
    av_free(text);
    c->gop_duration = manifest.gopDuration;
    c->default_index = manifest.defaultIndex;
    c->cur_play_count = manifest.curPlayCount;
    // Overrides the option of the same name only when the manifest has the key; otherwise the
    // player's setting stays.
    if (manifest.hasDefaultAbrPts) c->default_abr_pts = manifest.defaultAbrPts;

    if (!manifest.entries.empty()) {
        c->reps = static_cast<DrevoRepresentation**>(av_calloc(manifest.entries.size(), sizeof(DrevoRepresentation*)));
        if (!c->reps) return AVERROR(ENOMEM);
    }
    for (size_t i = 0; i < manifest.entries.size(); ++i) {
        const DrevoManifestEntry& e = manifest.entries[i];
        auto* rep = static_cast<DrevoRepresentation*>(av_mallocz(sizeof(DrevoRepresentation)));
        if (!rep) return AVERROR(ENOMEM);
        // Entered into the array before its strings are filled, so that a failed allocation below
        // still leaves it where freeRepresentations finds it.
        c->reps[c->n_reps++] = rep;
        // No outer stream yet. deliver discards packets for a negative index, and 0 would name a
        // real stream.
        rep->stream_index = -1;
        rep->url = av_strdup(e.url.c_str());
        rep->quality_type = dupOrNull(e.qualityType);
        rep->codec = dupOrNull(e.codec);
        rep->format = dupOrNull(e.format);
        // dupOrNull also answers null for an empty text, so each optional field counts as failed
        // only when its source was not empty.
        if (!rep->url || (!e.qualityType.empty() && !rep->quality_type) || (!e.codec.empty() && !rep->codec) ||
            (!e.format.empty() && !rep->format)) {
            return AVERROR(ENOMEM);
        }
        rep->bitrate = e.bitrate;
        rep->id = e.id;
        rep->hidden = e.hidden;
        rep->adaptive = e.adaptive;
        rep->default_select = e.defaultSelect;
        av_log(s, AV_LOG_INFO, "url:%s bitrate:%d url_index:%d is_default_select:%d codec name:%s ret:%d\n",
               logUrl(rep->url).c_str(), rep->bitrate, static_cast<int>(i), rep->default_select,
               rep->codec ? rep->codec : "", 0);
    }
    av_log(s, AV_LOG_INFO, "curPlayCount:%ds\n", c->cur_play_count);
    av_log(s, AV_LOG_INFO, "parse mem end, ret:%d stream_count:%d default_index:%d\n", ret, c->n_reps,
           c->default_index);
    if (ret < 0) return ret;
    if (c->n_reps <= 0) {
        av_log(s, AV_LOG_ERROR, "AVERROR_INVALIDDATA c->stream_count:%d\n", c->n_reps);
        return AVERROR_INVALIDDATA;
    }

    const DrevoLiveAbrTable* table = tableOf(c);
    if (table) {
        av_log(s, AV_LOG_INFO, "update_media_info, stream_count:%d\n", c->n_reps);
        if (table->updateInfo) {
            std::vector<int> bitrates;
            for (int i = 0; i < c->n_reps; ++i) bitrates.push_back(c->reps[i]->bitrate);
            // The manifest gives the GOP length in seconds and the callback takes ms: 2 is passed
            // as 2000.
            table->updateInfo(c->aptr, bitrates.data(), c->n_reps, c->gop_duration * 1000);
        }
    }
    int index = c->default_index;
    // The index comes from the manifest text and must be brought into range before it is used on
    // the array. An unusable one selects the first entry.
    if (index < 0 || index >= c->n_reps) index = 0;
    if (c->startup_abr_enabled && table && table->probeStartupBitrate) {
        // The table is told the default's bitrate and may answer any number; the nearest
        // representation is taken, and the default stays if there is none.
        const int wanted = table->probeStartupBitrate(c->aptr, c->reps[index]->bitrate);
        const int nearest = nearestRepresentation(c, wanted);
        if (nearest >= 0) index = nearest;
    }
    c->cur_index = index;
    c->cur_bitrate = c->reps[index]->bitrate;
    if (c->live_abr_check_enhance) setMetaInt(s, "live_abr_current_bitrate", c->cur_bitrate);
    ret = openDemuxForComponent(s, false);
    if (ret < 0) av_log(s, AV_LOG_ERROR, "open demux fail:%d\n", ret);
    return ret;
}

// FFmpeg does not call read_close after a failed header unless a format asks for it, so the
// partial state is released here.
int drevo_read_header(AVFormatContext* s) {
    auto* c = static_cast<DREVOContext*>(s->priv_data);
    const int ret = readHeader(s, c);
    if (ret < 0) {
        freeRepresentations(s, c);
        av_dict_free(&c->nested_opts);
        av_freep(&c->cur_url);
        // The outer pb must not be left pointing at a nested input that has just been closed.
        s->pb = nullptr;
    }
    return ret;
}

// ------------------------------------------------------------------ reading

struct Packet {
    // Times are kept in ms, whatever the nested time base is, so that marks taken before a switch
    // can be compared with packets after it.
    int kind;
    bool key;
    int64_t pts; // ms
    int64_t duration; // ms
    // Owned by the nested context, so it must not be used once that context has been closed for a
    // switch.
    const AVStream* stream;
};

// Reads the next audio or video packet of the current representation.
// 0 with the packet, or the error that ends reading.
int readNested(AVFormatContext* s, DREVOContext* c, AVPacket* pkt, Packet* info) {
    for (;;) {
        // Checked in each round, because a run of packets of other kinds would otherwise keep the
        // loop going past an abort.
        if (zvplatform::ffext::zv_check_interrupt(&s->interrupt_callback)) return AVERROR_EXIT;
        DrevoRepresentation* rep = c->reps[c->cur_index];
        // The context is null after a failed reopen. The caller gets end of file only if that was
        // reached before, and an I/O error otherwise.
        if (!rep->ctx) return rep->eof ? AVERROR_EOF : AVERROR(EIO);
        const int ret = av_read_frame(rep->ctx, pkt);
        if (ret == AVERROR_EOF) {
            av_log(s, AV_LOG_INFO, "read stream:%s eof\n", logUrl(rep->url).c_str());
            rep->eof = true;
            // FFmpeg may report a broken connection as end of file. The error kept in the byte
            // input tells the two apart and is returned in its place.
            const int error = rep->ctx->pb ? rep->ctx->pb->error : 0;
            return error < 0 ? error : AVERROR_EOF;
        }
        if (ret < 0) return ret;
        const AVStream* st = pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < rep->ctx->nb_streams
                                 ? rep->ctx->streams[pkt->stream_index]
                                 : nullptr;
        const int kind = kindOf(st);
        if (kind < 0) {
            av_packet_unref(pkt);
            continue;
        }
        const AVRational ms{1, 1000};
        // The dts stands in for a missing pts. With neither, the time of the previous packet is
        // repeated, so the comparisons in the read loops still have a usable value.
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        info->kind = kind;
        info->key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        info->pts = ts == AV_NOPTS_VALUE ? c->cur_pts : av_rescale_q(ts, st->time_base, ms);
        info->duration = av_rescale_q(pkt->duration, st->time_base, ms);
        info->stream = st;
        c->cur_pts = info->pts;
        // Worked out again for each packet, since a live FLV may reveal its streams only while it
        // is being read.
        c->audio_only = holdsOnlyAudio(rep->ctx);
        return 0;
    }
}

// The packet as an outer one: stream index, highest pts, side data. False
// when there is no outer stream for it (the packet is then unreferenced).
bool deliver(AVFormatContext* s, DREVOContext* c, AVPacket* pkt, const Packet& p) {
    // Chooses the outer stream by kind: audio goes to the shared one, video to the one made for
    // the current representation. cur_index must therefore still name the representation that the
    // packet came from.
    DrevoRepresentation* rep = c->reps[c->cur_index];
    const int outer = p.kind == kAudio ? c->audio_stream_index : rep->stream_index;
    if (outer < 0) {
        av_packet_unref(pkt);
        return false;
    }
    if (c->highest_pts[p.kind] == AV_NOPTS_VALUE || p.pts > c->highest_pts[p.kind]) c->highest_pts[p.kind] = p.pts;
    pkt->stream_index = outer;
    // The first packet of each kind after a switch carries the new codec configuration, so that
    // the decoder can follow the change. Audio and video have separate flags because their packets
    // arrive separately. The flag is cleared even when there is no extradata to attach.
    int* pending = p.kind == kAudio ? &c->audio_side_pending : &c->video_side_pending;
    if (*pending) {
        *pending = 0;
        const AVCodecParameters* par = p.stream->codecpar;
        if (par->extradata && par->extradata_size > 0) {
            uint8_t* data = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, static_cast<size_t>(par->extradata_size));
            if (data) std::memcpy(data, par->extradata, static_cast<size_t>(par->extradata_size));
            av_log(s, AV_LOG_INFO, "inject side data, streamType:%d size:%d data:%p\n", p.kind == kAudio ? 1 : 0,
                   par->extradata_size, static_cast<void*>(data));
        }
    }
    return true;
}

// Opens the representation chosen by a switch (reopen or first open).
int openTarget(AVFormatContext* s, DREVOContext* c) {
    DrevoRepresentation* target = c->reps[c->cur_index];
    // A representation opened before already has its outer streams, so only the nested side is
    // opened again.
    if (target->opened) {
        const int ret = reopenDemuxForComponent(s, target);
        av_log(s, AV_LOG_INFO, "switch stream ret:%d reopen_demux_for_component\n", ret);
        return ret;
    }
    const int ret = openDemuxForComponent(s, true);
    av_log(s, AV_LOG_INFO, "switch stream ret:%d open_demux_for_component\n", ret);
    return ret;
}

// A switch decided while reading (the target is the current index).
int performSwitch(AVFormatContext* s, DREVOContext* c, const DrevoRepresentation* old) {
    // Expects the caller to have closed the old input, set cur_index and the pending flags, and
    // started the clock. The old entry's strings are still valid, as closing frees only its nested
    // context. When only the request parameters changed, old and target are the same entry.
    int64_t closeCost = -1;
    if (c->close_start_ms >= 0) {
        closeCost = nowMs() - c->close_start_ms;
        setMetaInt(s, "live_abr_close_io_cost", closeCost);
        c->close_start_ms = -1;
    }
    DrevoRepresentation* target = c->reps[c->cur_index];
    // A representation left earlier may still hold its context, and the reopen would close that
    // anyway; here its connection goes before the new one is made.
    closeByteInput(s, target);
    c->switching = 0;
    // State 2 stops the rest of this read call from probing again on the new stream's first
    // packets. The next call of readOrdinary turns it back into 1.
    c->switch_check_state = 2;
    if (c->live_abr_check_enhance) setMetaInt(s, "live_abr_current_bitrate", target->bitrate);
    const int ret = openTarget(s, c);
    // Counted from the decision, so the time for closing the old input is included.
    const int64_t cost = nowMs() - c->switch_start_ms;
    setMetaInt(s, "live_abr_switch_cost", cost);
    av_log(s, AV_LOG_INFO, "abr switch cost: %" PRId64 ", ret: %d\n", cost, ret);
    const DrevoLiveAbrTable* table = tableOf(c);
    if (table && table->switchDidPerform) {
        DREVOSwitchInfo_t info{};
        info.identifier = c->identifier;
        info.switch_count = c->switch_count;
        copyResolution(info.source_resolution, old->quality_type);
        info.source_bitrate = old->bitrate;
        copyResolution(info.target_resolution, target->quality_type);
        info.target_bitrate = target->bitrate;
        info.result = ret;
        info.start_time = 0;
        info.switch_cost = cost;
        info.close_io_cost = closeCost;
        // After a failed open the metadata may still hold the value of an earlier one, so it is
        // not used.
        info.find_stream_info_cost = ret >= 0 ? metaInt(s, "live_abr_find_stream_info_cost", -1) : -1;
        // For a key frame at 12000 and delivered video up to 11960 the gap is 40 ms. It has to be
        // taken before highest_pts is overwritten below.
        info.video_pts_gap = c->highest_pts[kVideo] == AV_NOPTS_VALUE ? 0 : c->last_key_pts - c->highest_pts[kVideo];
        report(c, &info);
    }
    c->highest_pts[kVideo] = c->last_key_pts;
    // Checked only after the report, so the table hears of failed switches too.
    if (ret < 0) return ret;
    c->cur_bitrate = target->bitrate;
    return 0;
}

// Adds one item per completed switch to a comma-separated list. With the old key frame at 12000,
// the first new packet a key frame at 11000 and the joining packet at 12000, switch 1 gives
// "index:1,pts_diff:-1000,drop_dur:1000,key:1". It must run before last_key_pts moves on to the
// joining packet.
void appendStreamInfo(AVFormatContext* s, DREVOContext* c) {
    char item[160];
    std::snprintf(item, sizeof(item), "index:%d,pts_diff:%" PRId64 ",drop_dur:%" PRId64 ",key:%d", c->switch_count,
                  c->first_pts_after_switch - c->last_key_pts, c->cur_pts - c->first_pts_after_switch, c->first_is_key);
    const AVDictionaryEntry* e = av_dict_get(s->metadata, "live_abr_stream_info", nullptr, 0);
    const std::string text = e && e->value && e->value[0] ? std::string(e->value) + "," + item : std::string(item);
    av_dict_set(&s->metadata, "live_abr_stream_info", text.c_str(), 0);
    av_log(s, AV_LOG_INFO, "drevo stream info: %s\n", text.c_str());
}

// Reads until one packet can be delivered: it first drops the overlap of an earlier switch, then
// lets the table decide on a new one, then delivers. A switch happens inside the loop, so the
// caller sees just the next packet or an error.
int readOrdinary(AVFormatContext* s, DREVOContext* c, AVPacket* pkt) {
    if (c->switch_check_state) c->switch_check_state = 1;
    for (;;) {
        Packet p{};
        int ret = readNested(s, c, pkt, &p);
        if (ret < 0) return ret;
        const bool audio = p.kind == kAudio;
        const bool videoKey = !audio && p.key;

        if (c->drop_check_state == 1) {
            // drop_check_state goes from 1, just switched, to 2, overlap can be matched, or 3, too
            // far back to match. The first packet decides: with last audio at 20000 and an
            // interval of 8000, a packet at 11000 gives 3 and one at 13000 gives 2. The limit
            // keeps the cast to a signed value in range.
            const uint64_t interval = std::min<uint64_t>(c->check_dts_interval, INT32_MAX);
            if (c->cur_pts < c->last_audio_pts - static_cast<int64_t>(interval)) {
                av_log(s, AV_LOG_INFO, "pts rollback too match, skip check drop. cur_pts:%" PRId64 " last_audio_pts:%" PRId64 "\n",
                       c->cur_pts, c->last_audio_pts);
                c->drop_check_state = 3;
            } else {
                c->drop_check_state = 2;
            }
        }
        if (audio && c->audio_switch_pending) {
            // Without video there is no key frame to resume from, so the first packet after the
            // switch becomes the base from which later GOP boundaries are counted.
            if (c->audio_only && c->first_pts_after_switch == -1) {
                c->first_pts_after_switch = p.pts;
                c->last_key_pts = p.pts;
            }
            if (c->last_audio_pts > 0 && c->drop_check_state == 2) {
                // An equal time is dropped as well, since a packet with that time has already gone
                // out.
                if (p.pts <= c->last_audio_pts) {
                    av_log(s, AV_LOG_VERBOSE, "audio drop packet. cur_pts:%" PRId64 "\n", p.pts);
                    c->audio_drop_dur += p.duration;
                    av_packet_unref(pkt);
                    continue;
                }
                av_log(s, AV_LOG_INFO, "valid audio_switch point. drop packet. duration:%" PRId64 ", cur_pts:%" PRId64 ", last_audio_pts:%" PRId64 "\n",
                       c->audio_drop_dur, p.pts, c->last_audio_pts);
                c->audio_switch_pending = 0;
                c->audio_drop_dur = 0;
            } else {
                // There is no usable earlier audio time, so the packet is accepted at once and
                // marked, as it need not follow on from the last one.
                c->audio_switch_pending = 0;
                zvplatform::ffext::zv_packet_mark_discontinuity(pkt);
                av_log(s, AV_LOG_INFO, "force audio_switch point. drop packet. duration:%" PRId64 ", cur_pts:%" PRId64 ", last_audio_pts:%" PRId64 "\n",
                       c->audio_drop_dur, p.pts, c->last_audio_pts);
            }
        } else if (!audio && c->video_switch_pending) {
            if (c->first_pts_after_switch == -1) {
                c->first_pts_after_switch = p.pts;
                c->first_is_key = p.key ? 1 : 0;
            }
            // Overlap cannot be matched here, but decoding can still start only at a key frame.
            // The first one is taken whatever its time and is marked as a break.
            if (c->last_video_pts <= 0 || c->drop_check_state != 2) {
                if (!p.key) {
                    av_log(s, AV_LOG_VERBOSE, "video drop packet. cur_pts:%" PRId64 "\n", p.pts);
                    c->video_drop_dur += p.duration;
                    av_packet_unref(pkt);
                    continue;
                }
                c->video_switch_pending = 0;
                zvplatform::ffext::zv_packet_mark_discontinuity(pkt);
                av_log(s, AV_LOG_INFO, "force video_switch drop packet. duration:%" PRId64 ", cur_pts:%" PRId64 ", last_video_pts:%" PRId64 "\n",
                       c->video_drop_dur, p.pts, c->last_video_pts);
            } else if (p.key && p.pts >= c->last_video_pts) {
                // An equal time is accepted for video, unlike audio: a switch away from a key
                // frame sets last_video_pts back to the last key frame, and the new stream begins
                // with that same one.
                av_log(s, AV_LOG_INFO, "valid video_switch point. drop packet. duration:%" PRId64 ", cur_pts:%" PRId64 ", last_video_pts:%" PRId64 "\n",
                       c->video_drop_dur, p.pts, c->last_video_pts);
                c->video_switch_pending = 0;
                appendStreamInfo(s, c);
            } else {
                av_log(s, AV_LOG_VERBOSE, "video drop packet. cur_pts:%" PRId64 "\n", p.pts);
                c->video_drop_dur += p.duration;
                av_packet_unref(pkt);
                continue;
            }
        }
        if (!c->audio_switch_pending && !c->video_switch_pending && c->drop_check_state != 0) {
            av_log(s, AV_LOG_INFO, "check switch drop end\n");
            c->drop_check_state = 0;
        }
        if (videoKey) {
            ++c->key_frame_count;
            // Updated before the table is asked, so a switch decided on this key frame resumes at
            // exactly this frame.
            c->last_key_pts = p.pts;
        }

        const DrevoLiveAbrTable* table = tableOf(c);
        // These two methods consult the table on each packet; the others do so at video key frames
        // only.
        const bool everyPacket = c->live_abr_method == 2 || c->live_abr_method == 3;
        if (table && c->switch_check_state == 1 && (videoKey || everyPacket)) {
            if (table->notifyPacket) table->notifyPacket(c->aptr, p.stream, pkt, c->cur_bitrate);
            // In audio-only input any packet can start decoding, so each one counts as a switch
            // point.
            const bool boundary = videoKey || (audio && c->audio_only);
            DrevoAbrResult predicted{-1, 0};
            int bitrate = -1;
            bool paramsChanged = false;
            if (boundary) {
                // Starts out with the current value, so a callback that writes nothing leaves the
                // identifier as it was.
                int identifier = c->identifier;
                char* params = nullptr;
                if (table->probeBitrate) {
                    bitrate = table->probeBitrate(c->aptr, p.stream, pkt, c->cur_bitrate, &identifier, &params);
                }
                c->identifier = identifier;
                paramsChanged = takeParams(c, params);
                if (everyPacket && table->getPredictedBitrate) {
                    table->getPredictedBitrate(c->aptr, p.stream, pkt, c->cur_bitrate, 2, c->cur_pts, &predicted);
                }
            } else if (table->getPredictedBitrate) {
                // Between switch points only the prediction is asked for, with mode 0 for audio
                // and 1 for video. It takes effect only if its flag is 1.
                table->getPredictedBitrate(c->aptr, p.stream, pkt, c->cur_bitrate, audio ? 0 : 1, c->cur_pts, &predicted);
                bitrate = predicted.bitrate;
            }
            if ((boundary || predicted.flag == 1) && bitrate >= 0 && (bitrate != c->cur_bitrate || paramsChanged)) {
                const int target = nearestRepresentation(c, bitrate);
                av_log(s, AV_LOG_INFO, "abr probe bitrate:%d, from index %d to %d. last_audio_pts:%" PRId64 " last_video_pts=%" PRId64 " req_params_changed:%d\n",
                       bitrate, c->cur_index, target, c->last_audio_pts, c->last_video_pts, paramsChanged ? 1 : 0);
                // A different bitrate can still map to the current entry; then nothing is reopened
                // unless the request parameters changed.
                if (target >= 0 && (target != c->cur_index || paramsChanged)) {
                    DrevoRepresentation* old = c->reps[c->cur_index];
                    c->switch_start_ms = nowMs();
                    if (c->close_io_immediately) {
                        c->close_start_ms = c->switch_start_ms;
                        closeNested(s, old);
                    } else {
                        c->close_start_ms = -1;
                        // Only the connection is dropped. The rest of the old context stays until
                        // this representation is opened again or the demuxer closes.
                        closeByteInput(s, old);
                    }
                    if (!videoKey) {
                        av_log(s, AV_LOG_INFO, "switch not in key frame\n");
                        if (c->audio_only) {
                            const int64_t gopMs = static_cast<int64_t>(c->gop_duration) * 1000;
                            if (gopMs > 0 && c->first_pts_after_switch >= 0 && c->cur_pts > c->first_pts_after_switch) {
                                // Moves the resume time on by whole GOPs. With 2 s GOPs, a base of
                                // 10000 and a current time of 15000, 5000 / 2000 is 2, so 4000 is
                                // added and last_key_pts goes from 10000 to 14000.
                                c->last_key_pts += (c->cur_pts - c->first_pts_after_switch) / gopMs * gopMs;
                            }
                            c->last_video_pts = c->last_key_pts;
                            c->last_audio_pts = c->cur_pts;
                        } else {
                            // Sets both marks back to the last key frame, so the checks above
                            // accept the new stream from that frame on and do not drop it as
                            // overlap.
                            c->last_video_pts = c->last_key_pts;
                            c->last_audio_pts = c->last_key_pts;
                        }
                    }
                    // The index and the pending flags must be set before performSwitch: it opens
                    // whatever cur_index names, and the request URL depends on
                    // video_switch_pending.
                    c->cur_index = target;
                    c->switching = 1;
                    c->audio_side_pending = c->video_side_pending = 1;
                    c->audio_switch_pending = c->video_switch_pending = 1;
                    c->key_frame_count = 0;
                    c->audio_drop_dur = c->video_drop_dur = 0;
                    ++c->switch_count;
                    c->drop_check_state = 1;
                    c->first_pts_after_switch = -1;
                    // The packet that led to the switch is not delivered; the new stream is asked
                    // to start at the last key frame and brings this content itself.
                    av_packet_unref(pkt);
                    ret = performSwitch(s, c, old);
                    if (ret < 0) return ret;
                    continue;
                }
            }
        }

        if (!deliver(s, c, pkt, p)) continue;
        if (audio) {
            // Set only after delivery, so the mark means "the player has audio up to here", which
            // is what the overlap check needs.
            c->last_audio_pts = p.pts;
            // Audio-only streams have their boundaries at audio packets.
            if (c->audio_only && c->switch_check_state == 0) {
                av_log(s, AV_LOG_INFO, "start switch check. key_frame_count_per_session=%d\n", c->key_frame_count);
                c->switch_check_state = 1;
            }
        } else {
            c->last_video_pts = p.pts;
            // Checks begin after the first delivered video packet, so the opening key frame is not
            // itself probed. After a switch, a second key frame also turns them on.
            const bool start = c->switch_check_state == 0 || (c->switch_count > 0 && c->key_frame_count > 1);
            if (start && c->switch_check_state != 1) {
                av_log(s, AV_LOG_INFO, "start switch check. key_frame_count_per_session=%d\n", c->key_frame_count);
                c->switch_check_state = 1;
            }
        }
        return 0;
    }
}

// A switch ahead of need, at a GOP boundary, before the next packet.
int preSwitch(AVFormatContext* s, DREVOContext* c) {
    // Returns 0 both when nothing was done and when a switch succeeded; the caller simply reads
    // on. A negative value means that the target could not be opened.
    DrevoRepresentation* rep = c->reps[c->cur_index];
    const DrevoLiveAbrTable* table = tableOf(c);
    if (!rep->opened || !rep->ctx || !table || !table->probeBitrate) return 0;
    bool eligible = holdsOnlyAudio(rep->ctx);
    // Beyond 100 ms of video lead a switch would cut off audio that has not been read yet, so it
    // waits.
    if (!eligible && c->last_video_pts - c->last_audio_pts <= 100) {
        // Time left until the next key frame is due. With a 2 s GOP begun at 10000 and video at
        // 11960, the gap is 40 ms; at 25 frames per second the bound is 80, so this counts as the
        // boundary. With video at 11900 the gap of 100 is too wide.
        const int64_t gap = c->last_key_pts + static_cast<int64_t>(c->gop_duration) * 1000 - c->last_video_pts;
        const int64_t bound = c->pre_switch_pts_gap_upper_bound > 0 ? c->pre_switch_pts_gap_upper_bound
                                                                    : 2 * frameDurationMs(rep->ctx);
        eligible = gap >= 0 && gap < bound;
    }
    if (!eligible) return 0;
    int identifier = c->identifier;
    char* params = nullptr;
    // No packet has been read at this point, so stream and packet are null.
    const int bitrate = table->probeBitrate(c->aptr, nullptr, nullptr, c->cur_bitrate, &identifier, &params);
    c->identifier = identifier;
    const bool paramsChanged = takeParams(c, params);
    if (bitrate <= 0 || (bitrate == c->cur_bitrate && !paramsChanged)) return 0;
    const int target = nearestRepresentation(c, bitrate);
    if (target < 0 || (target == c->cur_index && !paramsChanged)) return 0;
    av_log(s, AV_LOG_INFO, "abr probe bitrate:%d, from index %d to %d. last_audio_pts:%" PRId64 " last_video_pts=%" PRId64 " req_params_changed:%d\n",
           bitrate, c->cur_index, target, c->last_audio_pts, c->last_video_pts, paramsChanged ? 1 : 0);

    DREVOSwitchInfo_t info{};
    // The record's start time is wall-clock time for the player, while the costs use the relative
    // clock taken below.
    info.start_time = av_gettime();
    const int64_t start = nowMs();
    closeNested(s, rep);
    info.close_io_cost = nowMs() - start;
    setMetaInt(s, "live_abr_close_io_cost", info.close_io_cost);
    copyResolution(info.source_resolution, rep->quality_type);
    info.source_bitrate = rep->bitrate;
    // Index and flags change before the open, because reopenDemuxForComponent builds a resuming
    // URL only while a video switch is pending.
    c->cur_index = target;
    c->audio_side_pending = c->video_side_pending = 1;
    c->audio_switch_pending = c->video_switch_pending = 1;
    ++c->switch_count;
    const int ret = openTarget(s, c);
    DrevoRepresentation* next = c->reps[target];
    info.identifier = c->identifier;
    info.switch_count = c->switch_count;
    copyResolution(info.target_resolution, next->quality_type);
    info.target_bitrate = next->bitrate;
    info.result = ret;
    info.find_stream_info_cost = ret >= 0 ? metaInt(s, "live_abr_find_stream_info_cost", -1) : -1;
    if (ret < 0) {
        // A failed switch is reported at once, as no packet will follow to complete the record.
        // The pts gap stays at 0.
        info.switch_cost = nowMs() - start;
        report(c, &info);
        return ret;
    }
    c->cur_bitrate = next->bitrate;
    if (c->live_abr_check_enhance) setMetaInt(s, "live_abr_current_bitrate", c->cur_bitrate);
    // A successful switch is reported later by readPreSwitch, since the gap is known only with the
    // first new video packet. The old video time is saved because last_video_pts will have moved
    // on by then.
    c->pre_switch_reporting = true;
    c->pre_switch_last_video_pts = c->last_video_pts;
    c->switch_start_ms = start;
    c->pre_switch_info = info;
    return 0;
}

// Asks for a switch before each read and afterwards drops overlap with simpler rules than
// readOrdinary: there is no drop_check_state and no limit on how far back the new stream may
// begin.
int readPreSwitch(AVFormatContext* s, DREVOContext* c, AVPacket* pkt) {
    for (;;) {
        int ret = preSwitch(s, c);
        if (ret < 0) return ret;
        Packet p{};
        ret = readNested(s, c, pkt, &p);
        if (ret < 0) return ret;
        if (p.kind == kAudio) {
            if (c->audio_switch_pending) {
                if (c->last_audio_pts > 0) {
                    // Audio up to and including the last delivered time is a repeat. Without such
                    // a time the first packet is taken and marked as a break.
                    if (p.pts <= c->last_audio_pts) {
                        av_packet_unref(pkt);
                        continue;
                    }
                } else {
                    zvplatform::ffext::zv_packet_mark_discontinuity(pkt);
                }
                c->audio_switch_pending = 0;
            }
            if (!deliver(s, c, pkt, p)) continue;
            c->last_audio_pts = p.pts;
            return 0;
        }
        if (c->video_switch_pending) {
            if (c->last_video_pts > 0) {
                // The key frame must be strictly later here, since last_video_pts is the last
                // delivered frame and is not set back to a key frame as in readOrdinary.
                if (!p.key || p.pts <= c->last_video_pts) {
                    av_packet_unref(pkt);
                    continue;
                }
            } else if (!p.key) {
                av_packet_unref(pkt);
                continue;
            } else {
                zvplatform::ffext::zv_packet_mark_discontinuity(pkt);
            }
            c->video_switch_pending = 0;
        }
        if (!deliver(s, c, pkt, p)) continue;
        if (p.key) c->last_key_pts = p.pts;
        // Reordered frames can have a smaller pts than the one before; keeping the maximum stops
        // them from widening the gap that preSwitch measures.
        if (p.pts > c->last_video_pts) c->last_video_pts = p.pts;
        const DrevoLiveAbrTable* table = tableOf(c);
        if (table && table->notifyPacket) table->notifyPacket(c->aptr, p.stream, pkt, c->cur_bitrate);
        if (c->pre_switch_reporting) {
            c->pre_switch_reporting = false;
            DREVOSwitchInfo_t info = c->pre_switch_info;
            // With old video up to 11960 and the first new packet at 12000, the gap is 40 ms. The
            // switch cost therefore also includes the wait for this packet.
            info.video_pts_gap = p.pts - c->pre_switch_last_video_pts;
            info.switch_cost = nowMs() - c->switch_start_ms;
            setMetaInt(s, "live_abr_switch_cost", info.switch_cost);
            report(c, &info);
        }
        return 0;
    }
}

// The loop is chosen by an option, and the two handle the pending flags differently. An input
// without representations is at its end.
int drevo_read_packet(AVFormatContext* s, AVPacket* pkt) {
    auto* c = static_cast<DREVOContext*>(s->priv_data);
    if (c->n_reps <= 0) return AVERROR_EOF;
    return c->pre_switch_enabled ? readPreSwitch(s, c, pkt) : readOrdinary(s, c, pkt);
}

int drevo_close(AVFormatContext* s) {
    auto* c = static_cast<DREVOContext*>(s->priv_data);
    freeRepresentations(s, c);
    // This is also an option string, which FFmpeg frees with the private data. av_freep clears the
    // pointer, so it is not freed twice.
    av_freep(&c->req_params);
    s->pb = nullptr;
    av_dict_free(&c->nested_opts);
    return 0;
}

// ------------------------------------------------------------- descriptor

#define OFF(x) offsetof(DREVOContext, x)
#define FLAGS (AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM)

// FFmpeg applies these defaults and the caller's values before the header is read. Pointers travel
// as 64-bit integers, and the entry with a null name ends the table.
const AVOption kDrevoOptions[] = {
    {"cur_url", "", OFF(cur_url), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, FLAGS, nullptr},
    {"aptr", "opaque of the ABR callbacks", OFF(aptr), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0,
     static_cast<double>(UINT64_MAX), FLAGS, nullptr},
    {"abr", "live ABR callback table", OFF(abr), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0, static_cast<double>(UINT64_MAX),
     FLAGS, nullptr},
    {"avio_opts", "options of the nested opens", OFF(avio_opts), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0,
     static_cast<double>(UINT64_MAX), FLAGS, nullptr},
    {"req_params", "request parameters", OFF(req_params), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, FLAGS, nullptr},
    {"check_dts_interval", "ms", OFF(check_dts_interval), AV_OPT_TYPE_UINT64, {.i64 = 8000}, 0,
     static_cast<double>(UINT64_MAX), FLAGS, nullptr},
    {"dts_connect_enable", "", OFF(dts_connect_enable), AV_OPT_TYPE_INT, {.i64 = 1}, 0, 1, FLAGS, nullptr},
    {"drevo_fast_open", "", OFF(drevo_fast_open), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"live_abr_check_enhance", "", OFF(live_abr_check_enhance), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"live_abr_method", "", OFF(live_abr_method), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 100, FLAGS, nullptr},
    {"startup_abr_enabled", "", OFF(startup_abr_enabled), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"default_abr_pts", "", OFF(default_abr_pts), AV_OPT_TYPE_INT64, {.i64 = AV_NOPTS_VALUE},
     static_cast<double>(INT64_MIN), static_cast<double>(INT64_MAX), FLAGS, nullptr},
    {"close_io_immediately", "", OFF(close_io_immediately), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"drevo_shutdown_in_stop", "", OFF(drevo_shutdown_in_stop), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"close_input_after_reopen_demuxer_failed", "", OFF(close_input_after_reopen_demuxer_failed), AV_OPT_TYPE_INT,
     {.i64 = 1}, 0, 1, FLAGS, nullptr},
    {"pre_switch_enabled", "", OFF(pre_switch_enabled), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"pre_switch_pts_gap_upper_bound", "ms", OFF(pre_switch_pts_gap_upper_bound), AV_OPT_TYPE_INT, {.i64 = 0}, 0,
     INT_MAX, FLAGS, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFF
#undef FLAGS

const AVClass kDrevoClass = {
    "drevo",              // class_name
    av_default_item_name, // item_name
    kDrevoOptions,        // option
    LIBAVUTIL_VERSION_INT,
    0, 0, AV_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr, nullptr,
};

// FFmpeg allocates the zeroed private data from priv_data_size and stores priv_class in its first
// field, so DREVOContext has to begin with an AVClass pointer.
AVInputFormat makeFormat() {
    AVInputFormat f{};
    f.name = "drevo";
    f.flags = AVFMT_NOFILE | AVFMT_NO_BYTE_SEEK;
    f.priv_class = &kDrevoClass;
    f.priv_data_size = sizeof(DREVOContext);
    f.read_probe = drevo_probe;
    f.read_header = drevo_read_header;
    f.read_packet = drevo_read_packet;
    f.read_close = drevo_close;
    return f;
}

// Static storage keeps the descriptor, and the record that points to it, valid for as long as the
// registry may use them.
const AVInputFormat zvimp_ff_drevo_demuxer = makeFormat();
const zvplatform::ffext::ZvInputFormat kDrevoRecord{&zvimp_ff_drevo_demuxer, nullptr, nullptr};

} // namespace

const AVInputFormat* drevo_input_format() { return &zvimp_ff_drevo_demuxer; }

// Passes the record's address together with its size constant and hands the registry's result back
// unchanged.
int registerDrevoFormat() {
    return zvplatform::ffext::zv_register_input_format(&kDrevoRecord, zvplatform::ffext::kZvInputFormatSize);
}

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
