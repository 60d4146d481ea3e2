// The demuxer's probe, header and close: the manifest becomes
// representations, the first video and audio ones are opened and the
// parent's program, duration, bit rate and metadata are filled.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include "platform/ffext/FFAvio.h"
#include "platform/ffext/ProtocolRegistry.h"
#include "player/formats/qash/FmtContext.h"
#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashFmtContext.h"
#include "player/formats/qash/QashPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

// A manifest larger than this is refused.
constexpr int64_t kManifestMax = 16 * 1024 * 1024;

int configInt(AVFormatContext* s, int key, int def) {
    FmtContext* f = FmtContext::from(s);
    return f ? f->getIntValue(key, def) : def;
}

// An option of the parent's input (searched in its children): the text, or
// empty.
std::string inputOption(AVFormatContext* s, const char* name) {
    if (!s->pb) return std::string();
    uint8_t* value = nullptr;
    std::string text;
    if (zvplatform::ffext::zv_avio_opt_get(s->pb, name, &value) >= 0 && value) {
        text = reinterpret_cast<char*>(value);
    }
    av_free(value);
    return text;
}

// Gives 0 both for a missing option and for text that does not start with a number.
int64_t inputOptionInt(AVFormatContext* s, const char* name) {
    const std::string text = inputOption(s, name);
    return text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10);
}

// Reads the whole manifest: by its size when that is known and sane, else
// to its end into a growing buffer. A zero-terminated buffer (av_malloc'd),
// its length in *length; AVERROR_INVALIDDATA beyond the cap.
int readManifest(AVIOContext* pb, char** out, int64_t* length) {
    *out = nullptr;
    *length = 0;
    const int64_t size = avio_size(pb);
    // A known size gets one spare byte for the terminator: 1000 bytes give a capacity of 1001, and
    // the loop stops once 1000 are read. An unknown or too large size starts at 65536 and grows.
    int64_t capacity = size > 0 && size <= kManifestMax ? size + 1 : 65536;
    auto* buf = static_cast<char*>(av_mallocz(static_cast<size_t>(capacity)));
    if (!buf) return AVERROR(ENOMEM);
    int64_t used = 0;
    for (;;) {
        if (used + 1 >= capacity) {
            if (size > 0 && size <= kManifestMax) break; // read what the size announced
            if (capacity > kManifestMax) {
                av_free(buf);
                return AVERROR_INVALIDDATA;
            }
            // Doubles up to a last step of the cap plus 2, which leaves room for one byte beyond
            // the cap and the terminator. Filling that extra byte proves the manifest too large,
            // and the check above refuses it; one of exactly 16 MiB still fits.
            const int64_t grown = capacity * 2 > kManifestMax + 2 ? kManifestMax + 2 : capacity * 2;
            auto* bigger = static_cast<char*>(av_realloc(buf, static_cast<size_t>(grown)));
            if (!bigger) {
                av_free(buf);
                return AVERROR(ENOMEM);
            }
            buf = bigger;
            memset(buf + capacity, 0, static_cast<size_t>(grown - capacity));
            capacity = grown;
        }
        const int want = static_cast<int>(std::min<int64_t>(capacity - 1 - used, 1 << 20));
        const int n = avio_read(pb, reinterpret_cast<unsigned char*>(buf) + used, want);
        // End of input and a read error both end the loop. What came before is kept, and the
        // caller deals with an empty result.
        if (n <= 0) break;
        used += n;
    }
    if (used > kManifestMax) {
        av_free(buf);
        return AVERROR_INVALIDDATA;
    }
    buf[used] = '\0';
    *out = buf;
    *length = used;
    return 0;
}

// A missing section or URL never matches, so two representations without an init section do not
// count as sharing one.
bool sameInit(const fragment* a, const fragment* b) {
    return a && b && a->url && b->url && av_strcasecmp(a->url, b->url) == 0 && a->start_offset == b->start_offset &&
           a->end_offset == b->end_offset;
}

// Compares each section with the first one's. A single representation that has an init section
// gives 1; an empty list, or a first entry without a section, gives 0.
int commonInit(representation** list, int n) {
    if (n <= 0 || !list[0]->init_section) return 0;
    for (int i = 1; i < n; ++i) {
        if (!sameInit(list[0]->init_section, list[i]->init_section)) return 0;
    }
    return 1;
}

// Undoes a partly done header read. The worker is joined first, because it opens with the parent
// context and may still be using what is freed next. The counts go to 0 along with the arrays, so
// qash_close finds no representation to free a second time.
void failCleanup(AVFormatContext* s, QASHContext* c) {
    if (c->enable_async_download) {
        if (auto* q = dynamic_cast<QashFmtContext*>(FmtContext::from(s))) q->closeDownloadThread();
    }
    for (int i = 0; i < c->n_audios; ++i) free_representation(c->audios[i]);
    for (int i = 0; i < c->n_videos; ++i) free_representation(c->videos[i]);
    av_freep(&c->audios);
    av_freep(&c->videos);
    c->n_audios = c->n_videos = 0;
    av_dict_free(&c->avio_opts);
    c->opening = 0;
    qash_records_lock_free(c);
}

// The media range at the start position, requested right after the
// representation's headers. Audio only when its range starts exactly at the
// fragment.
void requestEarlyRange(QASHContext* c, representation* rep) {
    const bool audio = rep->type == 1;
    const int type = audio ? 1 : 0;
    if (!(c->enable_seek_async_opt && c->start_time >= 1) && !(c->range_mode == 5 && rep->auto_range_offset)) return;
    // Only the download thread takes it: opened here, it would replace the
    // input the child reads on from, and hand it bytes of another place.
    auto* q = dynamic_cast<QashFmtContext*>(FmtContext::from(c->parent));
    if (!c->enable_async_download || !q || !q->downloadThreadRunning()) return;
    if (!rep->fragment_info[type] || rep->cur_seq_no < 0 || rep->cur_seq_no >= rep->n_fragments) return;
    const int64_t units = qash_ms_to_units(rep, type, c->start_time + 1);
    const int index = units < 0 ? -1 : get_fragment_timestamp_index(rep, type, units);
    if (index < 0) return;
    const fragment* current = rep->fragments[rep->cur_seq_no];
    const int64_t offset = rep->fragment_info[type][index].offset;
    // Starts no earlier than the current fragment and is open-ended for now. The URL is borrowed
    // from that fragment, so it is not freed here.
    fragment range{std::max(current->start_offset, offset), -1, current->url};
    // Audio needs index 1 or more, video index 2 or more, or index 1 with
    // `init_holds_first_fragment` set. A video start at index 0 therefore requests nothing.
    if (audio ? !(index > 0 && range.start_offset == offset)
              : !(index > 1 || (index == 1 && rep->init_holds_first_fragment))) {
        return;
    }
    if (c->range_mode != 0 && (c->range_mode != 5 || rep->auto_range_offset) && !(c->range_mode == 4 && c->abr_state == 1)) {
        if (!rep->range_offsets) get_range_offsets(c, rep);
        const int i = get_range_offset_index(rep, range.start_offset);
        if (i < 0) return;
        // Ends the range at the next offset in the table, which is built on first use. With
        // offsets 0, 100000 and 200000, i = 1 ends at 200000, while i = 2 is the last entry and
        // stays open-ended with -1.
        range.end_offset = i + 1 < rep->n_range_offsets ? rep->range_offsets[i + 1] : -1;
    }
    open_input2(c, rep, &range, c->enable_seek_async_opt && c->start_time > 0 && c->seek_open_flag);
}

} // namespace

// Decides by the name alone, without looking at the content. 100 equals AVPROBE_SCORE_MAX, so a
// match ranks at the top; 0 means no match.
int qash_probe(const AVProbeData* p) {
    return p && p->filename && av_strstart(p->filename, "mem://qash", nullptr) ? 100 : 0;
}

// Works out the first byte range to read for a representation, then opens or requests it. The
// range is the first media fragment, replaced by the init section when there is one, and that in
// turn by the prerender fragment. With either replacement init_done stays 0, since the headers are
// still to be read. A representation without fragments fails with AVERROR_INVALIDDATA.
int init_representation(AVFormatContext* s, representation* rep, int viaThread) {
    QASHContext* c = static_cast<QASHContext*>(s->priv_data);
    rep->parent = s;
    rep->cur_seq_no = rep->first_seq_no;
    rep->last_seq_no = rep->first_seq_no + rep->n_fragments - 1;
    fragment* media = rep->n_fragments > 0 ? rep->fragments[rep->cur_seq_no] : nullptr;
    if (!media) return AVERROR_INVALIDDATA;
    // Starting from 0 with neither an automatic range nor a switch hint, the separate init section
    // is dropped and the first fragment becomes open-ended from byte 0, so a single input covers
    // everything from the beginning.
    if (c->range_mode == 5 && c->start_time == 0 && !rep->auto_range_offset && rep->switch_hint < 0) {
        if (rep->init_section) {
            av_freep(&rep->init_section->url);
            av_freep(&rep->init_section);
            rep->init_sec_data_len = 0;
        }
        media->start_offset = 0;
        media->end_offset = -1;
    }
    fragment* range = media;
    if (rep->init_section) {
        if (c->enable_range_optimize && c->start_time == 0) {
            int64_t end = rep->init_section->end_offset;
            if (rep->auto_range_offset) {
                // The further of the two ends wins: an init section ending at 1200 and an
                // automatic offset of 300000 give 300000.
                end = std::max(end, rep->auto_range_offset);
            } else {
                // Lengthens the init range by bitrate * 5 / 8 bytes: a bitrate of 800000 adds
                // 500000.
                end += static_cast<int64_t>(static_cast<float>(rep->bitrate) * 5.0f * 0.125f);
            }
            rep->init_section->end_offset = end;
            // Both offsets have to move together: the media goes on exactly where the longer init
            // range ends, so no byte is read twice or left out.
            media->start_offset = end;
        }
        range = rep->init_section;
    }
    if (c->enable_range_optimize && c->enable_opt_prerender && rep->auto_range_offset &&
        (c->range_mode != 0 || rep->init_section)) {
        auto* list = static_cast<PrerenderList*>(av_mallocz(sizeof(PrerenderList)));
        auto* frag = static_cast<fragment*>(av_mallocz(sizeof(fragment)));
        char* url = av_strdup(media->url);
        // The three allocations are checked together, before `rep` takes ownership of any. av_free
        // accepts null, so whichever succeeded is released.
        if (!list || !frag || !url) {
            av_free(list);
            av_free(frag);
            av_free(url);
            return AVERROR(ENOMEM);
        }
        frag->start_offset = 0;
        // Reaches from byte 0 to the further of the automatic offset and the init section's end,
        // so the init section always lies inside this range.
        frag->end_offset = std::max(rep->auto_range_offset, rep->init_section ? rep->init_section->end_offset : 0);
        frag->url = url;
        list->count = 1;
        list->end = rep->auto_range_offset;
        list->frag = frag;
        rep->prerender = list;
        range = frag;
    }
    rep->init_done = rep->init_section || rep->prerender ? 0 : 1;
    if (!rep->init_done && c->enable_async_download && c->optimize_init_block) rep->next_range_handed = 0;
    // Audio always gets its first range here, video only in segment format 1; otherwise 0 is
    // returned with nothing opened. Through the thread, 0 says only that the range was requested,
    // not that an input exists.
    if (rep->type == 1 || c->segment_format == 1) {
        if (viaThread) {
            open_input2(c, rep, range, 0);
            return 0;
        }
        return open_input3(c, rep, range, kAsyncTaskSync);
    }
    return 0;
}

// Goes through options, manifest, download thread, choice of representations, first ranges,
// opening and the parent's totals. The order matters: the thread has to run before a range is
// handed to it, and streams are numbered as representations open. Every error return passes
// through failCleanup, which also stops the worker. `options` may be null; entries that the
// context accepts as its own are removed from it.
int qash_read_header2(AVFormatContext* s, AVDictionary** options) {
    QASHContext* c = static_cast<QASHContext*>(s->priv_data);
    const int64_t started = av_gettime_relative();
    // Has to exist before the first qash_record_event. failCleanup frees it on errors, qash_close
    // otherwise.
    qash_records_lock_create(c);
    qash_record_event(s, "start");
    qash_load_config(s);
    c->header_read = 0;
    c->switch_mask = 0;
    c->pending_switch[0] = c->pending_switch[1] = -1;
    c->stream_count = static_cast<int>(s->nb_streams);
    c->interleave_keys[0] = configInt(s, 42608, 0);
    // The second and third keys default to 1 when the first is set and to 0 otherwise; an explicit
    // value overrides either.
    c->interleave_keys[1] = configInt(s, 42609, c->interleave_keys[0] ? 1 : 0);
    c->interleave_keys[2] = configInt(s, 42610, c->interleave_keys[0] ? 1 : 0);
    // A start below the configured minimum counts as none: with 500 configured, 300 becomes 0.
    // With the default of 0 only negative starts change.
    if (c->start_time < configInt(s, 42621, 0)) c->start_time = 0;
    int ret = 0;

    // 2. I/O options.
    if (options && *options) {
        // The full set is saved first, because av_opt_set_dict removes the entries it recognises
        // from `*options` and avio_opts would miss them.
        ret = av_dict_copy(&c->avio_opts, *options, 0);
        if (ret >= 0) ret = av_opt_set_dict(c, options);
    } else {
        static const char* const kNames[] = {"aptr", "gsc", "headers", "user_agent", "cookies", "multiple_requests",
                                             "reconnect", "reconnect_count", "reconnect_delay_max", "is_redirect",
                                             "r_cache_mode", "r_auto_range", "auto_range_offset", "timeout",
                                             "recv_buffer_size", "mdl_seek_reopen", "optimize_start_time_prerender"};
        // Without given options, the values come from the input the parent already has open. Empty
        // ones are skipped, and a failed av_dict_set ends the loop with its error in `ret`.
        for (const char* name : kNames) {
            const std::string value = inputOption(s, name);
            if (!value.empty() && (ret = av_dict_set(&c->avio_opts, name, value.c_str(), 0)) < 0) break;
        }
    }
    if (ret < 0) {
        failCleanup(s, c);
        return ret;
    }

    // 3. The manifest.
    AVIOContext* own = nullptr;
    // An input the parent already has is used as it is and stays open. Only one opened here, held
    // in `own`, is closed after reading.
    AVIOContext* in = s->pb;
    if (!in) {
        AVDictionary* opts = nullptr;
        qash_copy_io_options(c, &opts);
        ret = zvplatform::ffext::zv_io_open(&own, s->url, AVIO_FLAG_READ, &s->interrupt_callback, &opts);
        av_dict_free(&opts);
        if (ret < 0) {
            failCleanup(s, c);
            return ret;
        }
        in = own;
    }
    char* text = nullptr;
    int64_t length = 0;
    ret = readManifest(in, &text, &length);
    if (own) avio_closep(&own);
    if (ret >= 0 && length == 0) {
        av_freep(&text);
        // With key 42051 at 1 an empty input is no error: the URL string itself is then parsed as
        // the manifest.
        if (configInt(s, 42051, 0) == 1 && s->url && s->url[0]) {
            text = av_strdup(s->url);
            if (!text) ret = AVERROR(ENOMEM);
        } else {
            av_log(s, AV_LOG_ERROR, "Unable to read to offset '%s'\n", qash_log_url(s->url).c_str());
            ret = AVERROR_INVALIDDATA;
        }
    }
    if (ret < 0) {
        av_free(text);
        failCleanup(s, c);
        return ret;
    }
    ret = qash_parse_manifest(s, text);
    av_free(text);
    if (ret < 0 && ret != AVERROR_EOF) {
        failCleanup(s, c);
        return ret;
    }
    c->seek_reopen = c->segment_format == 1 && c->range_mode == 0 ? configInt(s, 42058, -1) : -1;
    c->seek_snap = c->segment_format == 1 ? configInt(s, 42157, 0) : 0;
    c->seek_snap_flag20 = c->segment_format == 1 ? configInt(s, 42620, 0) : 0;

    // 5. Download thread.
    bool threadRuns = false;
    if (c->enable_async_download) {
        auto* q = dynamic_cast<QashFmtContext*>(FmtContext::from(s));
        // In range mode 0 the worker is used only when both video and audio are present.
        if (c->range_mode == 0 && (c->n_videos == 0 || c->n_audios == 0)) {
            c->enable_async_download = 0;
            c->enable_async_probe = 0;
        } else if (q && q->openDownloadThread(c->enable_opt_async_download, c->individually_interrupt) == 0) {
            threadRuns = true;
        } else {
            // Clearing the flag also tells failCleanup and qash_close that there is no worker to
            // close.
            c->enable_async_download = 0;
        }
    }
    // These options depend on the worker, so they are switched off without it, whatever the
    // configuration says.
    if (!threadRuns || c->range_mode == 1) c->enable_async_probe = 0;
    if (!threadRuns || c->segment_format != 1) c->enable_seek_async_opt = 0;
    c->push_downloads = threadRuns ? configInt(s, 42616, 0) : 0;

    // 6, 7. The first representations.
    c->cur_video = c->next_video = probe_stream_index(c, c->cur_video_bitrate, 0);
    c->cur_audio = c->next_audio = probe_stream_index(c, c->cur_audio_bitrate, 1);
    representation* video = c->n_videos > 0 ? c->videos[c->cur_video] : nullptr;
    representation* audio = c->n_audios > 0 ? c->audios[c->cur_audio] : nullptr;
    const int64_t autoRange = inputOptionInt(s, "auto_range_offset");
    if (autoRange > 0) {
        // Splits the offset by bitrate: 300000 with video at 900000 and audio at 100000 gives
        // 270000 and 30000. A lone representation gets all of it, one without a bitrate nothing.
        const int64_t total = (video ? video->bitrate : 0) + (audio ? audio->bitrate : 0);
        if (video && video->bitrate > 0 && total > 0) {
            video->auto_range_offset = autoRange * video->bitrate / total;
            av_log(s, AV_LOG_VERBOSE, "video auto range offset:%" PRId64 "\n", video->auto_range_offset);
        }
        if (audio && audio->bitrate > 0 && total > 0) {
            audio->auto_range_offset = autoRange * audio->bitrate / total;
            av_log(s, AV_LOG_VERBOSE, "audio auto range offset:%" PRId64 "\n", audio->auto_range_offset);
        }
    }
    c->common_init_video = commonInit(c->videos, c->n_videos);
    c->common_init_audio = commonInit(c->audios, c->n_audios);
    if (video) video->switch_hint = configInt(s, 42089, -1);
    if (audio) {
        audio->switch_hint = configInt(s, 42089, -1);
        c->loudness = audio->loudness;
        c->peak = audio->peak;
    }
    c->any_auto_range = (video && video->auto_range_offset) || (audio && audio->auto_range_offset);
    if (!c->any_auto_range) c->prefetch_range_limit = configInt(s, 42624, c->prefetch_range_limit);

    // 8. First ranges.
    representation* firstPair[2] = {video, audio};
    int viaThread[2] = {0, 0};
    if (threadRuns && video && audio) {
        if (c->enable_async_init_audio_io) {
            firstPair[0] = audio;
            firstPair[1] = video;
        }
        // Only the first of the pair goes through the download thread. The second is opened by
        // this thread or by the aside open, so the two can proceed at the same time.
        viaThread[0] = 1;
    }
    // The audio representation opens beside the video one (its first range
    // too, when that is requested synchronously), unless the video's open
    // moves the start time it opens at.
    const bool accurateStart = FmtContext::from(s) && configInt(s, 42180, 0) == 0 && c->start_time > 0 &&
                               (configInt(s, 42176, 0) > 0 || configInt(s, 42177, 0) > 0) && !c->radio_mode;
    const bool aside = video && audio && !accurateStart;
    const int audioSlot = firstPair[0] == audio ? 0 : 1;
    std::unique_ptr<QashAsideOpen> asideAudio;
    if (aside) c->opening_aside = 1;
    // Audio that does not go through the download thread gets its first range from the aside open
    // started here, and the loop below skips it. Otherwise the aside open starts after the loop,
    // once that range has been requested.
    if (aside && !viaThread[audioSlot]) asideAudio.reset(new QashAsideOpen(s, audio, true));
    qash_record_event(s, "init");
    for (int i = 0; i < 2 && ret >= 0; ++i) {
        if (firstPair[i] && !(asideAudio && i == audioSlot)) ret = init_representation(s, firstPair[i], viaThread[i]);
        qash_record_event(s, i == 0 ? "async_io" : "init_io");
    }
    if (aside && !asideAudio && ret >= 0) asideAudio.reset(new QashAsideOpen(s, audio, false));

    // 9, 10. Open them.
    if (ret >= 0 && c->start_time > 0) c->opening = 1;
    if (ret >= 0 && video) {
        ret = asideAudio ? asideAudio->openBeside(video) : open_context_for_representation(s, video);
        c->opening_aside = 0; // the worker is done
        if (!(asideAudio && asideAudio->firstRangeFailed())) qash_record_event(s, "v_opened");
        if (ret >= 0) {
            FmtContext* f = FmtContext::from(s);
            if (f && accurateStart) {
                // The present start is the default and a negative answer is ignored, so start_time
                // changes only when a usable value is found. The audio, opened later in this case,
                // then works with the new start.
                const auto accurate = static_cast<int64_t>(f->getInt64Value(1204, static_cast<unsigned long long>(c->start_time)));
                if (accurate >= 0) {
                    av_log(s, AV_LOG_INFO, "inc accurate start, start_time:%" PRId64 ", inc_start_time:%" PRId64 "\n",
                           c->start_time, accurate);
                    c->start_time = accurate;
                }
            }
            if (c->enable_optimize_radio_mode && c->radio_mode && c->segment_format == 1) {
                // Drops the input and moves the fragment's start to the offset reached, so that
                // the next open goes on from there and not from the fragment's beginning.
                qash_close_input(video);
                video->range_index = -1;
                if (video->n_fragments > 0) video->fragments[video->cur_seq_no]->start_offset = video->cur_offset;
            }
            // Streams are numbered video first: with none present before and one video stream, the
            // video base is 0 and the audio base 1. The audio base is therefore set only after the
            // video is counted, even when both were opened side by side.
            video->stream_base = c->stream_count;
            c->stream_count += video->stream_count;
            if (c->common_init_video) copy_init_section(c, AVMEDIA_TYPE_VIDEO);
            if (c->enable_media_data_range_early) {
                requestEarlyRange(c, video);
                qash_record_event(s, "seek_v_io");
            }
        }
    }
    if (ret >= 0 && audio) {
        ret = asideAudio ? asideAudio->finish() : open_context_for_representation(s, audio);
        qash_record_event(s, "a_opened");
        if (ret >= 0) {
            audio->stream_base = c->stream_count;
            c->stream_count += audio->stream_count;
            if (c->common_init_audio) copy_init_section(c, AVMEDIA_TYPE_AUDIO);
            if (c->enable_media_data_range_early) {
                requestEarlyRange(c, audio);
                qash_record_event(s, "seek_a_io");
            }
        }
    }
    // Has to come before failCleanup: when an earlier step failed, finish() was not called and the
    // audio may still be opening, using the representation that would be freed.
    if (asideAudio) asideAudio->wait();
    c->opening_aside = 0;
    if (ret < 0) {
        failCleanup(s, c);
        return ret;
    }

    // 11, 12.
    if (s->nb_streams == 0) {
        av_log(s, AV_LOG_ERROR, "stream not found\n");
        failCleanup(s, c);
        return AVERROR_STREAM_NOT_FOUND;
    }
    if (!av_new_program(s, 0)) {
        av_log(s, AV_LOG_ERROR, "program is null\n");
        failCleanup(s, c);
        return AVERROR(ENOMEM);
    }
    s->duration = 0;
    s->bit_rate = 0;
    int maxWidth = 0;
    for (int i = 0; i < c->n_videos; ++i) {
        // The height stored is that of the widest representation, not the greatest height:
        // 1920x800 and 1080x1920 give 1920 and 800. Among equal widths the first one counts.
        if (c->videos[i]->width > maxWidth) {
            maxWidth = c->videos[i]->width;
            av_dict_set_int(&s->metadata, "max_codec_width", c->videos[i]->width, 0);
            av_dict_set_int(&s->metadata, "max_codec_height", c->videos[i]->height, 0);
        }
    }
    int64_t readAtOpen = 0;
    for (representation* rep : {video, audio}) {
        if (!rep || !rep->opened) continue;
        qash_add_to_program(s, rep);
        int64_t us = 0;
        if (c->segment_format == 1) {
            const int type = rep->type == 1 ? 1 : 0;
            const int index = rep->stream_index[type];
            if (rep->ctx && index >= 0) {
                const AVStream* st = rep->ctx->streams[index];
                if (st->duration > 0) us = av_rescale_q(st->duration, st->time_base, AVRational{1, AV_TIME_BASE});
            }
            // The stream's own duration, converted to microseconds, is preferred; `rep->duration`
            // stands in when the stream has none.
            if (us < 1) us = rep->duration;
        } else if (rep->ctx) {
            us = rep->ctx->duration;
        }
        // Average rate over the whole resource, summed over video and audio: 1250000 bytes in
        // 10000000 us add 1000000 bits per second. An unknown size or duration adds nothing, which
        // also rules out a division by zero.
        if (us >= 1 && rep->resource_size > 0) s->bit_rate += rep->resource_size * 8 * 1000000 / us;
        // The longer of the two sets the parent's duration, while the bit rates add up.
        if (rep->duration > s->duration) s->duration = rep->duration;
        readAtOpen += rep->data_read_at_open;
    }
    av_dict_set_int(&s->metadata, "data_read_at_open", readAtOpen, 0);
    qash_record_event(s, "end");
    av_log(s, AV_LOG_VERBOSE, "read header spend:%" PRId64 "\n", av_gettime_relative() - started);
    c->header_read = 1;
    c->opening = 0;
    return 0;
}

int qash_read_header(AVFormatContext* s) {
    FmtContext* f = FmtContext::from(s);
    AVDictionary* options = nullptr;
    // Works on a copy, because qash_read_header2 removes entries it uses and the context's own set
    // has to stay whole. With no options null is passed, and they are read from the parent's input
    // instead.
    if (f && f->openOptions()) av_dict_copy(&options, f->openOptions(), 0);
    const int ret = qash_read_header2(s, options ? &options : nullptr);
    av_dict_free(&options);
    return ret;
}

// The worker is joined before the representations are freed, since it may still be opening one of
// them. Null private data means there is nothing to release, and 0 is returned.
int qash_close(AVFormatContext* s) {
    QASHContext* c = static_cast<QASHContext*>(s->priv_data);
    if (!c) return 0;
    if (c->enable_async_download) {
        if (auto* q = dynamic_cast<QashFmtContext*>(FmtContext::from(s))) q->closeDownloadThread();
    }
    for (int i = 0; i < c->n_audios; ++i) free_representation(c->audios[i]);
    for (int i = 0; i < c->n_videos; ++i) free_representation(c->videos[i]);
    av_freep(&c->audios);
    av_freep(&c->videos);
    c->n_audios = c->n_videos = 0;
    av_dict_free(&c->avio_opts);
    c->parent = nullptr;
    qash_records_lock_free(c);
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
