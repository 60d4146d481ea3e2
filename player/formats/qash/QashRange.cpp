/*
 * Feeds a representation's child demuxer from byte ranges of a file. init_io_context installs
 * read_data and seek_data, which serve bytes held in memory (init section, head copy, trailer
 * answer) and otherwise read the input that open_input_range keeps on the right range. open_input3
 * turns a range into protocol options, then queues it on the download service or opens it at once.
 * cur_offset is the reader's position and may lie behind the input's own, so code moving one must
 * account for the other. After a media read, push_async_download_task may queue the range to come.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <json/json.h>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtensions.h"
#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashFmtContext.h"
#include "player/formats/qash/QashPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr int kInitBufferMax = 1048576;
// The file's last bytes that stock mov reads after a global index.
constexpr int kTrailerBytes = 4;
constexpr int kShutdownFlags = 48;

// A steady clock, so that a change of the wall clock can neither cut short nor stretch the open
// timeout measured with it.
int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A range read over FFmpeg's own http(s): every range is a new connection
// (a seek on an http context reconnects too), so the next one is opened while
// the current one is read rather than once it is fully received.
bool plainHttpRange(const representation* rep) {
    // The location takes precedence, as it does in open_input3. A url that zv_find_url_protocol
    // recognises is not plain, even if it begins with http.
    const char* url = rep->location ? rep->location : rep->read_fragment ? rep->read_fragment->url : nullptr;
    if (!url || zvplatform::ffext::zv_find_url_protocol(url)) return false;
    return av_strstart(url, "http://", nullptr) || av_strstart(url, "https://", nullptr);
}

// Null means that ranges are opened on the calling thread: asynchronous download is off, there is
// no service, or its thread is not running.
QashFmtContext* downloadService(QASHContext* c) {
    if (!c || !c->enable_async_download || !c->parent) return nullptr;
    auto* q = dynamic_cast<QashFmtContext*>(FmtContext::from(c->parent));
    return q && q->downloadThreadRunning() ? q : nullptr;
}

// Errors that end open_input_retry at once: http client and server errors and invalid data. Other
// failures, such as a dropped connection, are worth another try.
bool isFatalOpenError(int ret) {
    return ret == AVERROR_HTTP_BAD_REQUEST || ret == AVERROR_HTTP_UNAUTHORIZED || ret == AVERROR_HTTP_FORBIDDEN ||
           ret == AVERROR_HTTP_NOT_FOUND || ret == AVERROR_HTTP_OTHER_4XX || ret == AVERROR_HTTP_SERVER_ERROR ||
           ret == AVERROR_INVALIDDATA;
}

// Logs once per process, and the keys alone without their values. An empty dictionary returns
// first and does not use up the one call.
void logLeftoversOnce(AVDictionary* options) {
    static std::once_flag once;
    if (av_dict_count(options) == 0) return;
    std::call_once(once, [options] {
        std::string names;
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(options, "", e, AV_DICT_IGNORE_SUFFIX))) {
            if (!names.empty()) names += ",";
            names += e->key;
        }
        av_log(nullptr, AV_LOG_INFO, "qash: range options not used by the protocol: %s\n", names.c_str());
    });
}


// Over FFmpeg's http every range costs a connection: the range after a put
// one is handed to the download thread too, so that two are opening while
// one is read. Only where the next put is known to be that very range
// (fixed range offsets, no prefetch limit, no per-range size check).
void putRangeAhead(QASHContext* c, representation* rep, QashFmtContext* service, const fragment* put,
                   AVDictionary* options) {
    if (!plainHttpRange(rep) || c->range_mode != 1 || c->enable_async_probe || c->prefetch_range_limit >= 0 ||
        c->enable_quick_check_resource || put->end_offset <= 0 || !rep->range_offsets ||
        !qash_ranges_in_force(c, rep)) {
        return;
    }
    // The put range must end exactly where a listed range starts. With starts 0, 1000 and 2000, a
    // put [0, 1000) leads to [1000, 2000), while an end of 1500 finds start 1000 and stops here.
    const int i = get_range_offset_index(rep, put->end_offset);
    if (i < 0 || rep->range_offsets[i] != put->end_offset) return;
    if (rep->resource_size > 0 && put->end_offset >= rep->resource_size) return;
    fragment next{};
    next.start_offset = put->end_offset;
    next.end_offset = i + 1 < rep->n_range_offsets ? rep->range_offsets[i + 1] : -1;
    next.url = put->url;
    // A copy, because the caller still owns the put range's options and they must keep their
    // offsets.
    AVDictionary* opts = nullptr;
    av_dict_copy(&opts, options, 0);
    av_dict_set_int(&opts, "offset", next.start_offset, 0);
    if (next.end_offset >= 1) {
        av_dict_set_int(&opts, "end_offset", next.end_offset, 0);
    } else {
        // Setting null removes the key. The copied end of the previous range would otherwise bound
        // this one, which runs to the end of the file.
        av_dict_set(&opts, "end_offset", nullptr, 0);
    }
    service->putDownloadAhead(static_cast<AVMediaType>(rep->type), &next, opts);
    av_dict_free(&opts);
}

// A seek this close to the file's end counts as a look at its last bytes.
constexpr int64_t kTailProbe = 4096;

// The n bytes just read, ending at the current offset, into the head copy.
void keepHead(representation* rep, const uint8_t* buf, int n) { qash_keep_head(rep, rep->cur_offset - n, buf, n); }

int64_t rangeSizeOf(QASHContext* c, const representation* rep) {
    return rep->type == 0 ? c->video_range_size : c->audio_range_size;
}

// A full read from an input for the representation's reader, which buffers
// already: what the input holds comes from its buffer, the rest straight
// from its protocol into `buf` rather than through a second copy. Short
// reads (and packet-sized protocols) keep the input's buffer, so that a run
// of them costs one protocol read. The reader's buffer holds what such a
// read brought, so moving back within it never asks the input.
constexpr int kReadThroughMin = 4096;

int readThrough(AVIOContext* io, uint8_t* buf, int len) {
    if (len < kReadThroughMin || io->direct || io->max_packet_size > 0) return avio_read(io, buf, len);
    // The return above leaves only inputs whose flag is 0, so resetting it to 0 afterwards
    // restores the earlier state.
    io->direct = 1;
    const int ret = avio_read(io, buf, len);
    io->direct = 0;
    return ret;
}

// Reads a player value by key, with `def` standing in when there is no context to ask.
int fmtInt(QASHContext* c, int key, int def) {
    FmtContext* f = c && c->parent ? FmtContext::from(c->parent) : nullptr;
    return f ? f->getIntValue(key, def) : def;
}

} // namespace

// The copy is one unbroken prefix of the file, and head_len is both its length and the next offset
// accepted. At 1000, a read at 1000 extends it, while reads at 800 or 1200 are ignored, even where
// they overlap. A failed allocation leaves it empty and reading goes on.
void qash_keep_head(representation* rep, int64_t offset, const uint8_t* buf, int n) {
    constexpr int kHeadMax = 65536;
    if (n <= 0 || offset != rep->head_len || offset >= kHeadMax) return;
    if (!rep->head_buf) {
        rep->head_buf = static_cast<uint8_t*>(av_malloc(kHeadMax));
        if (!rep->head_buf) return;
    }
    // Cut at the limit: with 65000 bytes kept, a read of 2000 adds 536.
    const int take = static_cast<int>(std::min<int64_t>(n, kHeadMax - offset));
    memcpy(rep->head_buf + offset, buf, static_cast<size_t>(take));
    rep->head_len += take;
}

// Ranges match on both offsets and, ignoring case, on the url. Two missing urls match each other,
// but a null fragment matches nothing, not even another null.
bool qash_fragment_same(const fragment* a, const fragment* b) {
    if (!a || !b) return false;
    if (a->start_offset != b->start_offset || a->end_offset != b->end_offset) return false;
    if (!a->url || !b->url) return a->url == b->url;
    return av_strcasecmp(a->url, b->url) == 0;
}

// ---- range requests ----

char* qash_build_request_headers(QASHContext* c, representation* rep, int with_min_range) {
    std::string text;
    char line[256];
    const int type = rep->type == 1 ? 1 : 0;
    // A negative minimum means that none is set; zero is sent.
    if (with_min_range && c->min_range_size[type] >= 0) {
        snprintf(line, sizeof(line), "X-MDL-MinRangeSize: %d\r\n", c->min_range_size[type]);
        text += line;
    }
    snprintf(line, sizeof(line), "X-MDL-DiskBlockSize: %d\r\n", get_disk_block_size(rep));
    text += line;
    if (rep->pcdn_key) text += std::string("X-PCDN-GEARDES-KEY: ") + rep->pcdn_key + "\r\n";
    if (rep->file_size > 0) {
        snprintf(line, sizeof(line), "X-VideoModel-FSize: %" PRId64 "\r\n", rep->file_size);
        text += line;
    }
    snprintf(line, sizeof(line), "X-Zv-Format: %d\r\nX-Zv-Type: %d\r\n", c->segment_format, rep->type);
    text += line;
    {
        QashIoOptionsGuard guard(c); // the options may gain cookies meanwhile
        const AVDictionaryEntry* h = av_dict_get(c->avio_opts, "headers", nullptr, 0);
        // The caller's own header lines go last and unchanged, so they have to bring their own
        // line ends.
        if (h && h->value) text += h->value;
    }
    // The caller owns the copy, and it may be null when memory runs out. open_input3 passes the
    // ownership on to its option dictionary.
    return av_strdup(text.c_str());
}

namespace {

// Closes through the parent's io_close2 where there is one. Both ways leave the pointer null, so a
// repeated call does nothing.
void closeOne(representation* rep, AVIOContext** io) {
    if (!*io) return;
    AVFormatContext* parent = rep->parent;
    if (parent && parent->io_close2) {
        parent->io_close2(parent, *io);
        *io = nullptr;
    } else {
        avio_closep(io);
    }
}

} // namespace

// Drops the parked input as well. Code that wants to go on with the parked one must take it out of
// the record first, as seek_data does.
void qash_close_input(representation* rep) {
    if (!rep) return;
    closeOne(rep, &rep->parked);
    closeOne(rep, &rep->input);
}

int qash_io_get_buffer_size(AVIOContext* io) { return io ? io->buffer_size : 0; }

void qash_io_set_buffer_size(AVIOContext* io, int size) {
    // Only ever lowered below the allocation and set back: the buffer itself stays.
    if (io && size > 0) io->buffer_size = size;
}

// Opens a url and retries failures that may pass: three times at once, then every 10 ms if the
// context allows reconnecting. Without reconnecting that makes four opens at most. On success the
// options the protocol did not use stay in `options`, for the caller to free.
int open_input_retry(QASHContext* c, const char* url, AVIOInterruptCB* int_cb, AVDictionary** options,
                     AVIOContext** out) {
    const int flags = AVIO_FLAG_READ | (c && c->read_mode == 3 ? AVIO_FLAG_DIRECT : 0);
    // An open removes the options it recognises from the dictionary, so a retry needs this
    // untouched copy.
    AVDictionary* saved = nullptr;
    if (options) av_dict_copy(&saved, *options, 0);
    int ret = zvplatform::ffext::zv_io_open(out, url, flags, int_cb, options);
    int quick = 0;
    int64_t slowStart = 0;
    while (ret < 0) {
        // An interrupt outranks the error of the failed open: the caller sees AVERROR_EXIT, and
        // the wait ends without another attempt.
        if (zvplatform::ffext::zv_check_interrupt(int_cb)) {
            ret = AVERROR_EXIT;
            break;
        }
        if (isFatalOpenError(ret)) break;
        if (quick < 3) {
            ++quick;
        } else {
            // The slow phase needs a context whose header has been read; before that, or with a
            // null context, the last error is returned.
            if (!c || !c->header_read || !c->io_open_reconnect) break;
            const int64_t now = monotonicUs();
            // The timeout counts from the first slow retry rather than from the first open, and 0
            // marks it as not started. It is compared in microseconds, so 5000000 allows five
            // seconds; a limit of 0 or less never expires.
            if (slowStart == 0) slowStart = now;
            if (c->io_open_timeout > 0 && now - slowStart >= c->io_open_timeout) {
                av_log(c->parent, AV_LOG_ERROR, "open timeout:%d\n", c->io_open_timeout);
                ret = AVERROR(EIO);
                break;
            }
            av_usleep(10000);
        }
        if (options) {
            // Refilled in full, since the failed attempt may have taken entries out.
            av_dict_free(options);
            av_dict_copy(options, saved, 0);
        }
        ret = zvplatform::ffext::zv_io_open(out, url, flags, int_cb, options);
    }
    av_dict_free(&saved);
    if (ret >= 0 && options) logLeftoversOnce(*options);
    return ret;
}

// The same open for callers holding just the format context. A null one is accepted and means no
// direct flag and no slow retries.
int open_input_extern(AVFormatContext* s, const char* url, AVIOInterruptCB* int_cb, AVDictionary** options,
                      AVIOContext** out) {
    return open_input_retry(s ? static_cast<QASHContext*>(s->priv_data) : nullptr, url, int_cb, options, out);
}

// Lets reading resume on the current video and audio after an end or an error. Both flags are
// sticky in an AVIOContext: a reader that has reached the end does not ask its source again until
// they are cleared.
void qash_reset_pb(AVFormatContext* s) {
    if (!s || !s->priv_data) return;
    auto* c = static_cast<QASHContext*>(s->priv_data);
    representation* reps[2] = {
        c->cur_video >= 0 && c->cur_video < c->n_videos ? c->videos[c->cur_video] : nullptr,
        c->cur_audio >= 0 && c->cur_audio < c->n_audios ? c->audios[c->cur_audio] : nullptr,
    };
    for (representation* rep : reps) {
        if (!rep) continue;
        if (rep->pb) {
            rep->pb->eof_reached = 0;
            rep->pb->error = 0;
        }
        // The input keeps its own flags; clearing just the reader's would run into the same end
        // one level below.
        if (rep->input) {
            rep->input->eof_reached = 0;
            rep->input->error = 0;
        }
    }
}

// Queues a range unless it lies beyond the prefetch limit, in which case it returns -1. `force`
// skips the check, and a negative limit means there is none.
int open_input2(QASHContext* c, representation* rep, fragment* frag, int force) {
    if (!force && c->prefetch_range_limit >= 0) {
        // Once player value 1203 reaches the play limit, the prefetch limit is dropped for later
        // calls too, and this request goes through.
        if (c->prefetch_play_limit > 0 && fmtInt(c, 1203, 0) >= c->prefetch_play_limit) {
            c->prefetch_range_limit = -1;
        } else if (c->prefetch_by_next_range) {
            // With a limit of 2, starts at or past range_offsets[3] are refused. If the table has
            // no fourth range, nothing is.
            const int next = c->prefetch_range_limit + 1;
            if (next < rep->n_range_offsets && frag->start_offset >= rep->range_offsets[next]) return -1;
        } else if (get_range_offset_index(rep, frag->start_offset) > c->prefetch_range_limit) {
            return -1;
        }
    }
    return open_input3(c, rep, frag, kAsyncTaskDownload);
}

// The one place where a range becomes a request. In the download and switch modes a running
// service gets the range queued and rep->input is left alone. Otherwise the range is opened here,
// or taken over from the service, and the representation's position fields are set to it. A
// negative result is an error.
int open_input3(QASHContext* c, representation* rep, fragment* frag, AsyncTaskMode mode) {
    AVDictionary* opts = nullptr;
    qash_copy_io_options(c, &opts);
    const int type = rep->type == 1 ? 1 : 0;

    // 1. Headers.
    if (rep->headers) {
        // These headers were kept together with the location and replace the built ones entirely.
        av_dict_set(&opts, "headers", rep->headers, 0);
    } else {
        char* headers = qash_build_request_headers(c, rep, 1);
        if (headers && headers[0]) {
            // The dictionary takes over the string, which is why it is freed only in the other
            // branch.
            av_dict_set(&opts, "headers", headers, AV_DICT_DONT_STRDUP_VAL);
        } else {
            av_free(headers);
        }
    }
    // 2.
    if (c->seek_reopen != -1) av_dict_set_int(&opts, "mdl_seek_reopen", c->seek_reopen, 0);
    // 3. Auto range.
    if (rep->auto_range_offset) {
        int64_t sent = rep->auto_range_offset;
        // In range mode 0 a start past the beginning switches the automatic range off in three
        // options at once, the offset included, which goes out as 0.
        if (c->range_mode == 0 && frag->start_offset > 0 && !c->optimize_start_time_prerender) {
            av_dict_set_int(&opts, "r_cache_mode", 0, 0);
            av_dict_set_int(&opts, "r_auto_range", 0, 0);
            sent = 0;
        }
        av_dict_set_int(&opts, "auto_range_offset", sent, 0);
        av_log(c->parent, AV_LOG_INFO, "type:%d bitrate:%d auto_range_offset:%" PRId64 "\n", rep->type, rep->bitrate,
               sent);
    }
    // 4.
    if (fmtInt(c, 1151, 0) == 1) {
        // 2 marks a switch or the reopening of an opened representation, 1 the reopening of one
        // not yet opened, and 0 an ordinary request.
        const int task = mode == kAsyncTaskSwitch ? 2 : (rep->reopen && rep->opened) ? 2 : rep->reopen ? 1 : 0;
        av_dict_set_int(&opts, "abr_task_type", task, 0);
    }
    // 5.
    if (frag->start_offset >= 0) av_dict_set_int(&opts, "offset", frag->start_offset, 0);
    // An end of 0 or -1 means open-ended, so no end is sent.
    if (frag->end_offset >= 1) av_dict_set_int(&opts, "end_offset", frag->end_offset, 0);
    // 6.
    if (c->enable_quick_check_resource) {
        int64_t check = 0;
        // The init length is checked before the first open. After that only open-ended requests
        // are, because a bounded one states its own size.
        if (c->check_init_size && !rep->opened && rep->init_sec_data_len) {
            check = rep->init_sec_data_len;
        } else if (frag->end_offset < 0) {
            if (c->range_mode != 0) {
                const int i = get_range_offset_index(rep, frag->start_offset);
                // Expects the data up to the next range start: with starts 0, 1000 and 3000, a
                // request at 1200 checks 1800 bytes.
                if (i >= 0 && i + 1 < rep->n_range_offsets) check = rep->range_offsets[i + 1] - frag->start_offset;
            } else {
                // Five seconds of media in bytes: 800000 bit/s gives 500000. Widened first, so
                // that the product cannot overflow an int.
                check = static_cast<int64_t>(rep->bitrate) * 5 / 8;
            }
        }
        if (check > 0) {
            av_dict_set_int(&opts, "check_resource_size", check, 0);
            av_log(c->parent, AV_LOG_INFO, "type:%d bitrate:%d offset:%" PRId64 " check_resource_size:%" PRId64 "\n",
                   rep->type, rep->bitrate, frag->start_offset, check);
        }
    }
    // 7.
    if (c->max_packet_size[type] > 0) av_dict_set_int(&opts, "max_packet_size", c->max_packet_size[type], 0);
    av_dict_set_int(&opts, "user_flag", rep->type, 0);
    // 8. The read-ahead protocol is not available: ranges are read directly.
    const char* url = rep->location ? rep->location : frag->url;
    if (c->enable_async) {
        static std::once_flag once;
        std::call_once(once, [&] { av_log(c->parent, AV_LOG_INFO, "qash: \"async:\" read-ahead not available, ignored\n"); });
    }
    // 9.
    QashFmtContext* service = downloadService(c);
    if (service && (mode == kAsyncTaskDownload || mode == kAsyncTaskSwitch)) {
        av_dict_set_int(&opts, "async_task_mode", mode, 0);
        av_dict_set_int(&opts, "async_task_info_id", rep->info_id, 0);
        int64_t time = 0;
        // The offset can be turned into a time only through the fragment index, so a
        // representation not yet opened queues with time 0.
        if (rep->opened) {
            const int64_t ts = get_timestmap_by_offset(rep, rep->type, frag->start_offset);
            if (ts >= 0) time = qash_units_to_ms(rep, rep->type, ts);
        }
        // A copy, so the address actually requested can be put in without changing the caller's
        // fragment.
        fragment copy = *frag;
        copy.url = const_cast<char*>(url);
        const int ret = service->putDownloadFragment(static_cast<AVMediaType>(rep->type), &copy, time, opts);
        // Looks one range further only after an ordinary download was accepted; a switch range is
        // open to change.
        if (ret == 0 && mode == kAsyncTaskDownload) putRangeAhead(c, rep, service, &copy, opts);
        av_dict_free(&opts);
        return ret;
    }
    // Just forgets the pointer: callers must have closed the previous input, or it would leak.
    rep->input = nullptr;
    // The service may already have this range open or under way. If it hands over no input, the
    // range is opened below.
    if (service) service->getDownloadTask(static_cast<AVMediaType>(rep->type), frag, &rep->input);

    int ret = 0;
    // 10.
    if (!rep->input) {
        ret = open_input_retry(c, url, c->interrupt_callback, &opts, &rep->input);
        if (ret < 0) {
            av_log(c->parent, AV_LOG_ERROR, "type:%d bitrate:%d open [%" PRId64 "-%" PRId64 ") failed ret:%d\n",
                   rep->type, rep->bitrate, frag->start_offset, frag->end_offset, ret);
            rep->input = nullptr;
        }
    }
    // 11.
    if (ret >= 0 && rep->input) {
        av_log(c->parent, AV_LOG_VERBOSE,
               "request ret:%d abr_state:%d type:%d bitrate:%d offset:%" PRId64 " end_offset:%" PRId64 " url:'%s'\n",
               ret, c->abr_state, rep->type, rep->bitrate, frag->start_offset, frag->end_offset,
               qash_log_url(url).c_str());
        uint8_t* value = nullptr;
        if (!(c->parent && (c->parent->flags & AVFMT_FLAG_CUSTOM_IO)) &&
            zvplatform::ffext::zv_avio_opt_get(rep->input, "cookies", &value) >= 0 && value) {
            // Cookies go into the shared options, so later opens of other representations send
            // them too. An empty value is skipped and does not erase earlier ones.
            if (value[0]) {
                QashIoOptionsGuard guard(c); // another representation's open may copy them meanwhile
                av_dict_set(&c->avio_opts, "cookies", reinterpret_cast<char*>(value), 0);
            }
            av_freep(&value);
        }
        // The first location reported is kept, and later opens request it in place of the
        // fragment's url.
        if (!rep->location && zvplatform::ffext::zv_avio_opt_get(rep->input, "location", &value) >= 0 && value) {
            uint8_t* headers = nullptr;
            // Headers that are missing or empty become null; an empty string would otherwise
            // replace the built headers on the next open.
            if (zvplatform::ffext::zv_avio_opt_get(rep->input, "headers", &headers) < 0 || (headers && !headers[0])) {
                av_freep(&headers);
            }
            QashRecordsGuard records(c);
            rep->location = reinterpret_cast<char*>(value);
            rep->headers = reinterpret_cast<char*>(headers);
            // The record owns the string now; without this it would be freed below.
            value = nullptr;
        }
        bool keyed;
        {
            QashRecordsGuard records(c); // an open ahead may set it meanwhile
            keyed = rep->file_key != nullptr;
        }
        if (!keyed && zvplatform::ffext::zv_avio_opt_get(rep->input, "mdl_file_key", &value) >= 0 && value) {
            QashRecordsGuard records(c);
            // Tested again under the lock, because another open may have set the key while the
            // option was read. The first key stays.
            if (value[0] && !rep->file_key) {
                rep->file_key = reinterpret_cast<char*>(value);
                value = nullptr;
            }
        }
        // Frees whatever the record did not take; null is fine here.
        av_freep(&value);
        if (frag->start_offset > 0) {
            int64_t offsetOption = 0;
            if (zvplatform::ffext::zv_avio_opt_get_int(rep->input, "offset", &offsetOption) >= 0) {
                // The protocol started at the offset: positions become file positions.
                rep->input->pos += frag->start_offset;
            } else if (avio_seek(rep->input, frag->start_offset, SEEK_SET) != frag->start_offset) {
                av_log(c->parent, AV_LOG_ERROR, "type:%d bitrate:%d open offset:%" PRId64 " failed\n", rep->type,
                       rep->bitrate, frag->start_offset);
            }
        }
        // Asked before taking the lock, as finding the size may need I/O.
        const int64_t size = avio_size(rep->input);
        QashRecordsGuard records(c);
        rep->resource_size = size;
    }
    av_dict_free(&opts);
    // 12.
    QashRecordsGuard records(c);
    // Set after a failed open too, so the fields describe the range last asked for, whether or not
    // there is an input.
    rep->cur_offset = frag->start_offset;
    rep->range_start = frag->start_offset;
    rep->range_end = frag->end_offset;
    return ret;
}

// ---- range reading ----

int qash_io_open_refused(AVFormatContext* s, AVIOContext**, const char*, int, AVDictionary**) {
    // Has the shape of FFmpeg's io_open callback: a context that is given it cannot open further
    // resources.
    av_log(s, AV_LOG_ERROR, "not supported!\n");
    return -1;
}

// Prepares the AVIOContext through which the child reads this representation. It is created once
// and reused for later children, with what the previous one left in it discarded.
int init_io_context(QASHContext* c, representation* rep) {
    const int type = rep->type == 1 ? 1 : 0;
    rep->trailer_at = 0; // answered to an earlier child
    const int size = c->max_packet_size[type] > 0 ? c->max_packet_size[type] : 32768;
    if (!rep->pb) {
        auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(size)));
        if (!buffer) return AVERROR(ENOMEM);
        rep->pb = avio_alloc_context(buffer, size, 0, rep, read_data, nullptr, seek_data);
        if (!rep->pb) {
            // Until the context exists the buffer belongs to this function, so it is freed here.
            av_free(buffer);
            return AVERROR(ENOMEM);
        }
    } else {
        // Reinitialised over the buffer it holds.
        rep->pb->buf_ptr = rep->pb->buf_end = rep->pb->buffer;
        // A new child starts at position 0 with clear flags; an end or error met by the previous
        // one would stop its first read. The buffer is not resized.
        rep->pb->pos = 0;
        rep->pb->eof_reached = 0;
        rep->pb->error = 0;
        rep->pb->opaque = rep;
        rep->pb->read_packet = read_data;
        rep->pb->seek = seek_data;
    }
    rep->pb->max_packet_size = c->max_packet_size[type] > 0 ? c->max_packet_size[type] : 0;
    return 0;
}

// Tells whether reads are cut into ranges at present. In mode 5 the question has a side effect:
// need_range_for_sc may use up the switch hint, after which the answer changes.
bool qash_ranges_in_force(QASHContext* c, representation* rep) {
    if (c->range_mode == 0) return false;
    if (c->range_mode == 4 && c->abr_state == 1) return false;
    if (c->range_mode == 5) return need_range_for_sc(c, rep, rep->cur_offset);
    return true;
}

// In range mode 5, tells whether `offset` still lies in the first switch_hint ranges. With starts
// 0, 1000 and 2000 and a hint of 2, offsets below 2000 need ranges and 2000 does not.
bool need_range_for_sc(QASHContext* c, representation* rep, int64_t offset) {
    if (rep->auto_range_offset) return true;
    const int n = rep->switch_hint;
    if (n <= 0) return false;
    int start = 0;
    // With value 42122 set and a start time given, ranges are counted from the one where playback
    // starts. That one is unknown until the representation is opened, so the answer is yes until
    // then.
    if (fmtInt(c, 42122, 0) && c->start_time > 0) {
        if (!rep->opened) return true;
        start = rep->start_range_index;
    }
    bool need;
    if (c->prefetch_by_next_range) {
        if (!rep->range_offsets || rep->n_range_offsets <= 0) return false;
        // A hint reaching past the table covers the rest of the file. This test also guards the
        // subscript after it, and the wider type keeps the sum from overflowing.
        need = static_cast<int64_t>(start) + n >= rep->n_range_offsets ||
               offset < rep->range_offsets[start + n];
    } else {
        if (!rep->range_offsets || rep->n_range_offsets <= 0 || offset < rep->range_offsets[0]) return false;
        need = get_range_offset_index(rep, offset) - start < n;
    }
    // Past the hinted ranges the hint is cleared for good, so moving back does not bring ranges
    // back. Code that sets range ends reads -1 as open-ended.
    if (!need) rep->switch_hint = -1;
    return need;
}

// Fits `frag` to the range holding `wanted`. Returns 1 when `frag` was rewritten, so that an open
// input no longer matches it, and 0 when it stands. `index` reports the range found; the caller
// stores it after a successful open.
int init_open_range(QASHContext* c, representation* rep, fragment* frag, int64_t wanted, int& index, int seek) {
    auto inside = [&] {
        // Ranges are half open, and an end of 0 or less means no end.
        return wanted >= frag->start_offset && (frag->end_offset <= 0 || wanted < frag->end_offset);
    };
    auto setRange = [&](int i) {
        // Starts at `wanted` rather than at the range's beginning: with starts 0, 1000 and 2000, a
        // wanted 1300 gives [1300, 2000).
        frag->start_offset = std::max(rep->range_offsets[i], wanted);
        frag->end_offset = i + 1 < rep->n_range_offsets ? rep->range_offsets[i + 1] : -1;
        // The hinted ranges are used up, so the rest of the file is read in one request.
        if (c->range_mode == 5 && rep->switch_hint < 0) frag->end_offset = -1;
    };
    if (!qash_ranges_in_force(c, rep)) {
        if (inside()) return 0;
        // Outside the fragment and with no ranges in force, one open-ended request from the wanted
        // offset replaces it.
        frag->start_offset = wanted;
        frag->end_offset = -1;
        return 1;
    }
    if (c->segment_format == 2) {
        if (!inside() || frag->end_offset <= 0) {
            if (!rep->range_offsets || rep->n_range_offsets <= 0) {
                const int64_t size = rangeSizeOf(c, rep);
                if (size <= 0) {
                    av_log(c->parent, AV_LOG_WARNING, "type:%d range size:%d not set\n", rep->type,
                           static_cast<int>(size));
                    return 0;
                }
                // Without a table, ranges have a fixed length from where reading stands: a size of
                // 500000 at 1200000 gives [1200000, 1700000).
                frag->start_offset = wanted;
                frag->end_offset = wanted + size;
                return 1;
            }
            const int i = get_range_offset_index(rep, wanted);
            index = i;
            if (i >= 0 && i != rep->range_index) {
                setRange(i);
                return 1;
            }
            return 0;
        }
        // The fragment already fits, but its place in the table is not known yet; it is looked up
        // without asking for a reopen.
        if (rep->range_index == -1) index = get_range_offset_index(rep, rep->cur_offset);
        return 0;
    }
    if (c->segment_format == 1 && rep->range_offsets && rep->n_range_offsets > 0) {
        const int i = get_range_offset_index(rep, wanted);
        index = i;
        if (i < 0) return 0;
        // The range already in use needs no new request. The exception is a seek into its middle
        // with enable_seek_async_opt, for which the range is set again from the wanted offset.
        if (i == rep->range_index) {
            if (!(seek && c->enable_seek_async_opt && wanted != rep->range_offsets[i])) return 0;
            av_log(c->parent, AV_LOG_WARNING,
                   "[%s:%d] range pos not match! range_offset_index:%d wanted_pos:%" PRId64
                   " pls->range_offsets:%" PRId64 " ",
                   __func__, __LINE__, i, wanted, rep->range_offsets[i]);
        }
        setRange(i);
        return 1;
    }
    return 0;
}

// Makes rep->input ready for reading at cur_offset: keeps it while its range fits, otherwise
// closes it and opens the right one. `seek` is 1 when called from seek_data. An input that is kept
// returns 0, and positioning it is left to the caller.
int open_input_range(QASHContext* c, representation* rep, fragment* frag, int seek) {
    int index = rep->range_index;
    if (c->range_mode != 0) {
        if (!rep->range_offsets) get_range_offsets(c, rep);
        // The input is closed only when the fragment was rewritten; an input on the same range
        // survives.
        if (init_open_range(c, rep, frag, rep->cur_offset, index, seek) && rep->input) {
            if (!seek) zvplatform::ffext::avio_shutdown(rep->input, kShutdownFlags);
            qash_close_input(rep);
        }
    }
    const int type = rep->type == 1 ? 1 : 0;
    // An asynchronous seek may already have queued this range, so the service is consulted before
    // the input is kept.
    if (seek && c->async_seek_issued[type]) {
        if (!qash_ranges_in_force(c, rep)) {
            frag->start_offset = rep->cur_offset;
            frag->end_offset = -1;
        }
        QashFmtContext* service = downloadService(c);
        if (service) {
            if (service->getDownloadTaskState(static_cast<AVMediaType>(rep->type), frag) < kDownloadExecuting) {
                av_log(c->parent, AV_LOG_INFO, "async seek download task is not avaliable\n");
                service->getDownloadTask(static_cast<AVMediaType>(rep->type), frag, nullptr);
            } else if (!c->seek_reinit_io) {
                // The queued seek range is being fetched: with the old input gone, open_input3
                // below asks the service for the new one.
                qash_close_input(rep);
            }
        }
        // Still on an input: seek_data moves it with avio_seek.
        if (rep->input) return 0;
        frag->start_offset = rep->cur_offset;
    } else if (rep->input) {
        // Ordinary reading goes on with the input it has.
        return 0;
    } else if (c->range_mode == 0 || !qash_ranges_in_force(c, rep)) {
        // Open-ended from the request offset.
        if (frag->start_offset != rep->cur_offset) {
            // The stored end belonged to another start, so the request becomes open-ended.
            frag->start_offset = rep->cur_offset;
            frag->end_offset = -1;
        }
    } else if (rep->cur_offset > frag->start_offset &&
               (frag->end_offset <= 0 || rep->cur_offset < frag->end_offset)) {
        // The rest of the range: the input starts where reading stands.
        frag->start_offset = rep->cur_offset;
    }
    const int ret = open_input3(c, rep, frag, kAsyncTaskSync);
    if (ret >= 0) {
        // Stored only after success. After a failure the old index stays, so the next call sees a
        // different range and sets it up again.
        rep->range_index = index;
        av_log(c->parent, AV_LOG_DEBUG, "type:%d current range index:%d current seg offset:%" PRId64 "\n", rep->type,
               index, rep->cur_offset);
    }
    return ret;
}

// Reads from the current input at cur_offset and advances it. A non-negative `end` switches the
// limit on, but the limit itself is rep->range_end, so callers must set that first. Returns the
// bytes read, AVERROR_EOF at the end of the range, or an error.
int read_from_url(representation* rep, int64_t end, uint8_t* buf, int len, ReadFromURLMode mode) {
    QASHContext* c = qash_priv(rep);
    if (!rep->input) return AVERROR(EIO);
    if (end >= 0) {
        const int64_t left = rep->range_end - rep->cur_offset;
        // With range_end 2000 and reading at 1900, a request for 500 is cut to 100, and the next
        // call finds nothing left and returns the end.
        if (rep->range_end >= 0 && left < len) len = static_cast<int>(left < 0 ? 0 : left);
        if (len <= 0) return AVERROR_EOF;
    }
    int ret;
    if (mode == kReadFull || mode == kReadFullLogged) {
        ret = readThrough(rep->input, buf, len);
        if (mode == kReadFullLogged && ret >= 0 && ret < len) {
            av_log(rep->parent, AV_LOG_WARNING, "Could not read complete fragment.\n");
        }
    } else {
        int saved = 0;
        if (c && c->check_init_size && rep->init_sec_data_len > rep->init_sec_buf_read_offset) {
            // While init bytes are outstanding the read stops at their end: 900 unread bytes turn
            // a request for 32768 into 900.
            const uint32_t unread = rep->init_sec_data_len - rep->init_sec_buf_read_offset;
            if (static_cast<uint32_t>(len) > unread) len = static_cast<int>(unread);
            // The input's buffer is lowered too, since filling it would otherwise ask the protocol
            // for more than the init bytes. It is restored right after the read.
            if (len < qash_io_get_buffer_size(rep->input)) {
                saved = qash_io_get_buffer_size(rep->input);
                qash_io_set_buffer_size(rep->input, len);
            }
        }
        ret = avio_read_partial(rep->input, buf, len);
        if (saved) qash_io_set_buffer_size(rep->input, saved);
        if (ret > 0) rep->init_sec_buf_read_offset += static_cast<uint32_t>(ret);
    }
    if (ret > 0) {
        const int64_t at = avio_tell(rep->input);
        QashRecordsGuard records(qash_priv(rep));
        // The input's position, which get_mdl_download_offset later passes to the loader as the
        // place to look from. The player's queries read it too, hence the lock.
        rep->range_start = at;
        rep->cur_offset += ret;
        rep->data_read_at_open += ret;
    } else if (ret == 0 || ret == AVERROR_EOF) {
        // An input that ends before its range (or the file) does was cut
        // short: an error, never a clean end that would truncate a sample.
        const int64_t expected = rep->range_end > 0 ? rep->range_end : rep->resource_size;
        // With range_end 2000, an input ending at 1500 gives EIO. If neither the range's end nor
        // the file's size is known, the end is taken as it comes.
        if (expected > 0 && rep->cur_offset < expected) {
            av_log(rep->parent, AV_LOG_WARNING, "type:%d bitrate:%d input ended at %" PRId64 " before %" PRId64 "\n",
                   rep->type, rep->bitrate, rep->cur_offset, expected);
            return AVERROR(EIO);
        }
    }
    return ret;
}

namespace {

void stopAndClose(representation* rep) {
    if (rep->input) zvplatform::ffext::avio_shutdown(rep->input, kShutdownFlags);
    qash_close_input(rep);
}

// The init section buffered in memory (at most 1 MiB).
int fillInitBuffer(QASHContext* c, representation* rep) {
    fragment* init = rep->init_section;
    int ret = 0;
    if (!rep->input) {
        ret = open_input3(c, rep, init, kAsyncTaskSync);
        if (ret < 0) {
            av_log(rep->parent, AV_LOG_ERROR, "Failed to open an initialization section ret:%d\n", ret);
            return ret;
        }
    }
    // The size comes from the section's own range, else from the input, else it is the buffer's
    // maximum.
    int64_t size = init->end_offset - init->start_offset;
    if (init->end_offset < 0 || size < 0) {
        size = avio_size(rep->input);
        if (size < 0) size = kInitBufferMax;
    }
    if (size > kInitBufferMax) size = kInitBufferMax;
    av_log(rep->parent, AV_LOG_DEBUG, "Downloading an initialization section of size %" PRId64 "\n", size);
    // At least one byte, so a section of size 0 does not ask for an empty block. If this fails,
    // the representation still owns its old buffer.
    uint8_t* buf = static_cast<uint8_t*>(av_realloc(rep->init_sec_buf, static_cast<size_t>(size > 0 ? size : 1)));
    if (!buf) {
        qash_close_input(rep);
        return AVERROR(ENOMEM);
    }
    rep->init_sec_buf = buf;
    rep->init_sec_buf_size = static_cast<uint32_t>(size);
    // read_from_url limits by range_end, so the section's end is lent to it for this read and the
    // old value put back.
    const int64_t saveEnd = rep->range_end;
    rep->range_end = init->end_offset;
    ret = read_from_url(rep, init->end_offset, buf, static_cast<int>(size), kReadFull);
    rep->range_end = saveEnd;
    if (ret >= 0 && ret < size) av_log(rep->parent, AV_LOG_WARNING, "Could not read complete fragment.\n");
    if (ret == size) zvplatform::ffext::avio_shutdown(rep->input, kShutdownFlags);
    qash_close_input(rep);
    if (ret < 0 && ret != AVERROR_EOF) return ret;
    const uint32_t got = ret > 0 ? static_cast<uint32_t>(ret) : 0;
    // The preset length never exceeds what the buffer holds.
    if (rep->init_sec_data_len > got) rep->init_sec_data_len = got;
    // Nothing arrived, not even an error: the section counts as done and reading goes on with the
    // media.
    if (got == 0) rep->init_done = 1;
    return 0;
}

// One read from a prerender or init block, opening it when there is no input. At the block's end
// the input stays open for read_data to stop and close; on another error it is closed here.
int readBlock(QASHContext* c, representation* rep, fragment* block, uint8_t* buf, int len) {
    if (!rep->input) {
        const int ret = open_input3(c, rep, block, kAsyncTaskSync);
        if (ret < 0) {
            av_log(rep->parent, AV_LOG_ERROR, "Failed to open an initialization section ret:%d\n", ret);
            return ret;
        }
        rep->cur_offset = block->start_offset;
    }
    // Set on each call, as this is the limit that read_from_url applies.
    rep->range_end = block->end_offset;
    const int ret = read_from_url(rep, block->end_offset, buf, len, static_cast<ReadFromURLMode>(c->read_mode));
    if (ret < 0 && ret != AVERROR_EOF) qash_close_input(rep);
    return ret;
}

} // namespace

// The child's read callback. It tries its sources in order: the trailer answer, the prerender or
// init block, the head copy, then the media range. It returns a positive count or a negative
// error, and hands back no more than one source's bytes at a time.
int read_data(void* opaque, uint8_t* buf, int len) {
    auto* rep = static_cast<representation*>(opaque);
    QASHContext* c = qash_priv(rep);
    if (!rep || !c) return AVERROR(EINVAL);
    int ret = 0;
    if (rep->trailer_at > 0 && rep->cur_offset >= rep->trailer_at) {
        // The file's last bytes, as answered from the index.
        const int64_t left = rep->trailer_at + kTrailerBytes - rep->cur_offset;
        if (left <= 0) return AVERROR_EOF;
        const int n = static_cast<int>(std::min<int64_t>(len, left));
        // Part of the answer may be asked for: with trailer_at 996 and reading at 998, the last 2
        // of the 4 bytes are copied.
        memcpy(buf, rep->trailer + (rep->cur_offset - rep->trailer_at), static_cast<size_t>(n));
        rep->cur_offset += n;
        return n;
    }

    // Two ways to read the init section: straight from its range as a block, or, in the other
    // branch, through a memory buffer.
    const bool blockPath = c->enable_range_optimize || (c->prefetch_flag && c->segment_format == 1 && rep->type == 1);
    if (blockPath) {
        bool hadBlock = false;
        for (;;) {
            fragment* block = nullptr;
            // A prerender block goes first, and the init section counts only without one.
            if (rep->prerender && rep->prerender->frag) {
                // Decided on the first pass only: with an automatic range, further blocks follow
                // this one.
                if (!hadBlock) rep->prerender->count = rep->auto_range_offset ? 1 : 0;
                block = rep->prerender->frag;
            } else if (!rep->init_done && rep->init_section) {
                block = rep->init_section;
            }
            if (!block) break;
            hadBlock = true;
            if (rep->cur_offset != block->end_offset) {
                ret = readBlock(c, rep, block, buf, len);
                if (ret > 0) {
                    keepHead(rep, buf, ret);
                    return ret;
                }
                // The end of input is no failure here; the position decides below whether the
                // block was complete.
                if (ret < 0 && ret != AVERROR_EOF) return ret;
                if (rep->cur_offset != block->end_offset) {
                    hadBlock = false; // a short block: the media is read as it is
                    break;
                }
            }
            // The block was read to its last byte, so its input is of no more use.
            stopAndClose(rep);
            if (rep->prerender && rep->prerender->count != 0) {
                if (rep->resource_size > 0 && rep->resource_size == rep->cur_offset) return AVERROR_EOF;
                // Steps to the block that follows: after [0, 1000) with a step of 500 comes [1000,
                // 1500), opened by the next pass.
                block->start_offset = block->end_offset;
                block->end_offset += rep->prerender->end;
                continue;
            }
            if (rep->prerender) {
                // Freed from the inside out, url, fragment, then record, because each is reached
                // through the next.
                if (rep->prerender->frag) av_freep(&rep->prerender->frag->url);
                av_freep(&rep->prerender->frag);
                av_freep(&rep->prerender);
            }
            break;
        }
        if (hadBlock) {
            rep->init_done = 1;
            fragment* f = qash_cur_fragment(rep);
            // The media fragment takes over exactly where the block ended, so no byte is fetched
            // twice.
            if (f) f->start_offset = rep->cur_offset;
            if (rep->resource_size > 0 && rep->resource_size == rep->cur_offset) return AVERROR_EOF;
        }
    } else {
        // A first pass fills the buffer and a second serves from it. Later calls serve the rest
        // until all its bytes are out.
        while (!rep->init_done && rep->init_section) {
            if (rep->init_sec_buf && rep->init_sec_data_len > rep->init_sec_buf_read_offset) {
                const uint32_t unread = rep->init_sec_data_len - rep->init_sec_buf_read_offset;
                const int n = std::min(static_cast<uint32_t>(len), unread);
                memcpy(buf, rep->init_sec_buf + rep->init_sec_buf_read_offset, static_cast<size_t>(n));
                rep->init_sec_buf_read_offset += static_cast<uint32_t>(n);
                // Filling the buffer moved cur_offset to the end of what was read; the reader
                // stands at the bytes handed out so far. This counts the section from file offset
                // 0.
                rep->cur_offset = rep->init_sec_buf_read_offset;
                if (rep->init_sec_buf_read_offset >= rep->init_sec_data_len) rep->init_done = 1;
                keepHead(rep, buf, n);
                return n;
            }
            // A buffer with nothing left to serve: the media begins right behind the section.
            if (rep->init_sec_buf) {
                rep->init_done = 1;
                rep->cur_offset = rep->init_sec_data_len;
                break;
            }
            ret = fillInitBuffer(c, rep);
            if (ret < 0) return ret;
            // Without init data the file is read as media from its first byte.
            if (!rep->init_sec_buf || rep->init_sec_data_len == 0) {
                rep->init_done = 1;
                rep->cur_offset = 0;
            }
        }
    }

    // 3. Media.
    fragment* f = qash_cur_fragment(rep);
    if (!f) {
        rep->read_fragment = nullptr;
        return AVERROR_EOF;
    }
    rep->read_fragment = f;
    if (rep->input && rep->head_buf && rep->cur_offset < rep->head_len) {
        // Behind the input (after a look at the file's end): bytes already read.
        const int64_t at = avio_tell(rep->input);
        // The gap up to the input must lie wholly in the copy. Reading at 1000 with the input at
        // 5000 and 5000 bytes kept, up to 4000 bytes come from the copy, after which the input
        // continues without a request.
        if (rep->cur_offset < at && at <= rep->head_len) {
            const int n = static_cast<int>(std::min<int64_t>(len, at - rep->cur_offset));
            memcpy(buf, rep->head_buf + rep->cur_offset, static_cast<size_t>(n));
            rep->cur_offset += n;
            return n;
        }
    }
    ret = open_input_range(c, rep, f, 0);
    if (ret >= 0) {
        rep->next_range_handed = 1;
        ret = read_from_url(rep, f->end_offset, buf, len, static_cast<ReadFromURLMode>(c->read_mode));
        if (ret == AVERROR_EOF && f->end_offset > 0 && rep->cur_offset == f->end_offset &&
            (rep->resource_size <= 0 || rep->cur_offset < rep->resource_size)) {
            // The range is done and the file goes on: the next range.
            stopAndClose(rep);
            // cur_offset now equals the old end, so this picks the following range. It is tried
            // once per call; a second end is returned to the child.
            ret = open_input_range(c, rep, f, 0);
            if (ret >= 0) ret = read_from_url(rep, f->end_offset, buf, len, static_cast<ReadFromURLMode>(c->read_mode));
        }
    }
    // 4.
    if (ret <= 0) {
        if (ret != AVERROR_EOF) {
            av_log(rep->parent, AV_LOG_WARNING, "type:%d bitrate:%d read offset:%" PRId64 " failed ret:%d\n", rep->type,
                   rep->bitrate, rep->input ? avio_tell(rep->input) : rep->cur_offset, ret);
        }
        // The sequence number advances only while no reopen is pending. An end of input sets the
        // mark, so repeated reads at the end do not skip fragments.
        if (rep->cur_seq_no < rep->last_seq_no) {
            if (!rep->reopen) rep->cur_seq_no++;
            if (ret == AVERROR_EOF) rep->reopen = 1;
        }
        // A read callback must not report 0 bytes, so that becomes the end of the file.
        return ret == 0 ? AVERROR_EOF : ret;
    }
    // 5.
    keepHead(rep, buf, ret);
    if (c->enable_async_download) push_async_download_task(c, rep);
    return ret;
}

namespace {

// Stock mov reads the last four bytes of a file whose global index ends
// before the file does (there, the size of a trailing mfra box) to tell
// whether the index covers every fragment. The child is asked to take a
// single global index as complete ("enable_single_sidx_opt"), which stock
// mov does not know: the reader answers that look from the index in the
// head copy, with the size of what follows the indexed media, which is what
// a file ending in its mfra box holds there. No input moves or opens.
bool answerTrailerLook(representation* rep, int64_t offset) {
    // The look must be at exactly the last four bytes, ahead of the reader, with what was read so
    // far still held in the head copy. Another seek takes the ordinary way.
    if (!rep->head_buf || !rep->init_done || rep->prerender || rep->resource_size <= kTrailerBytes ||
        offset != rep->resource_size - kTrailerBytes || offset <= rep->cur_offset || rep->cur_offset > rep->head_len) {
        return false;
    }
    // An input stands where reading stopped (the bytes before it read into the
    // head copy), or none is open yet (the head came from the init buffer).
    if (rep->input && avio_tell(rep->input) != rep->cur_offset) return false;
    // The end of the indexed media must be known and must not pass the offset looked at; otherwise
    // the real bytes have to be read.
    const int64_t end = qash_sidx_indexed_end(rep->head_buf, rep->head_len);
    if (end <= 0 || end > offset) return false;
    const int64_t trailing = rep->resource_size - end;
    if (trailing < 8 || trailing > UINT32_MAX) return false; // no box fits, or none so large
    // Big-endian, as box sizes are. A file of 10000 bytes indexed up to 9900 leaves 100, so the
    // bytes 00 00 00 64 are served at 9996.
    AV_WB32(rep->trailer, static_cast<uint32_t>(trailing));
    rep->trailer_at = offset;
    // Just the reader moves. read_data serves the trailer from here until the next seek clears
    // trailer_at.
    rep->cur_offset = offset;
    rep->read_fragment = qash_cur_fragment(rep);
    return true;
}

// A move back into the head copy while the input stands where reading
// stopped, at most at the copy's end: the bytes up to the input come from
// the copy (read_data), and the input does not move.
bool backIntoHead(representation* rep, int64_t offset) {
    if (!rep->input || !rep->head_buf || !rep->init_done || rep->prerender || offset >= rep->head_len) return false;
    const int64_t at = avio_tell(rep->input);
    // The copy must reach from the target up to the input without a gap: a move to 0 with the
    // input at 5000 needs at least 5000 bytes kept.
    if (offset > at || at > rep->head_len) return false;
    rep->cur_offset = offset;
    rep->read_fragment = qash_cur_fragment(rep);
    return true;
}

} // namespace

// The child's seek callback. Control values of `whence` are answered first, then the moves that
// need no request, and only then is the input moved or a range opened. It returns the new position
// or a negative error.
int64_t seek_data(void* opaque, int64_t offset, int whence) {
    auto* rep = static_cast<representation*>(opaque);
    QASHContext* c = qash_priv(rep);
    if (!rep || !c) return AVERROR(EINVAL);
    if (whence == kQashSeekBytesRead) return rep->data_read_at_open;
    if (whence == kQashSeekCloseAutoRange) {
        if (!rep->input) return AVERROR(EINVAL);
        return zvplatform::ffext::zv_avio_seek_control(rep->input, offset, whence);
    }
    if (whence == AVSEEK_SIZE) {
        // The input knows its size best; without one, the size from an earlier open serves, and if
        // that is unknown the question is refused.
        if (rep->input) return avio_size(rep->input);
        return rep->resource_size > 0 ? rep->resource_size : AVERROR(ENOSYS);
    }
    av_log(rep->parent, AV_LOG_DEBUG, "seek type:%d bitrate:%d offset:%" PRId64 " whence:%d\n", rep->type,
           rep->bitrate, offset, whence);
    // Only absolute positions are accepted. AVSEEK_FORCE is masked out and makes no difference.
    if (offset < 0 || (whence & ~AVSEEK_FORCE) != SEEK_SET) return AVERROR(EINVAL);
    rep->trailer_at = 0;
    // Both helpers set cur_offset themselves when they succeed and change nothing when they
    // decline.
    if (answerTrailerLook(rep, offset) || backIntoHead(rep, offset)) return offset;
    if (rep->parked) {
        // Back from the file's end: the set-aside input goes on where it
        // stood, the bytes before it come from the head copy.
        if (offset <= rep->parked_offset && rep->parked_offset <= rep->head_len) {
            AVIOContext* parked = rep->parked;
            // Taken out of the record before the tail's input is closed, so that it outlives that
            // close and can take its place.
            rep->parked = nullptr;
            closeOne(rep, &rep->input);
            rep->input = parked;
            rep->cur_offset = offset;
            {
                QashRecordsGuard records(qash_priv(rep));
                rep->range_start = rep->parked_range_start;
            }
            // The parked input was open-ended, and opening the tail overwrote these fields and the
            // fragment, so its state is put back.
            rep->range_end = -1;
            if (fragment* f = qash_cur_fragment(rep)) {
                f->start_offset = rep->parked_frag_start;
                f->end_offset = -1;
            }
            rep->read_fragment = qash_cur_fragment(rep);
            return offset;
        }
        // The target is not covered by the copy and the parked input together, so the parked one
        // is given up.
        closeOne(rep, &rep->parked);
    } else if (rep->input && !zvplatform::ffext::zv_avio_is_ours(rep->input) && rep->init_done && !rep->prerender &&
               !qash_ranges_in_force(c, rep) && rep->range_end < 0 && rep->resource_size > 0 &&
               offset >= rep->resource_size - kTailProbe && offset > rep->cur_offset &&
               rep->cur_offset == avio_tell(rep->input) && rep->cur_offset <= rep->head_len) {
        // A look at the file's last bytes (a demuxer checking what follows its
        // index) over FFmpeg's http, where moving the input costs a new
        // connection twice: the open-ended input is set aside rather than
        // moved, so that reading can go on from it afterwards without a new
        // request. Our own protocols move in place (the loader's reader
        // seeks for less than a second reader costs it).
        fragment* f = qash_cur_fragment(rep);
        rep->parked = rep->input;
        // Saved because opening the tail overwrites the range fields and the fragment's start.
        rep->parked_offset = rep->cur_offset;
        rep->parked_range_start = rep->range_start;
        rep->parked_frag_start = f ? f->start_offset : 0;
        rep->input = nullptr;
    }
    // A seek ends the init phase: the open input covers just that section, and reading from the
    // new offset counts as media.
    if (!rep->init_done) {
        av_log(rep->parent, AV_LOG_DEBUG, "close init section io by seek\n");
        qash_close_input(rep);
        rep->init_done = 1;
    }
    rep->cur_offset = offset;
    fragment* f = qash_cur_fragment(rep);
    rep->read_fragment = f;
    if (!f) return AVERROR_EOF;
    int ret;
    if (rep->prerender) {
        qash_close_input(rep);
        // While further prerender blocks are due, a new one of the same step is opened at the
        // target. Otherwise the prerender record is freed and the ordinary range path below takes
        // over.
        if (rep->prerender->count != 0 && rep->prerender->frag) {
            rep->prerender->frag->start_offset = offset;
            rep->prerender->frag->end_offset = offset + rep->prerender->end;
            ret = open_input3(c, rep, rep->prerender->frag, kAsyncTaskSync);
            if (ret < 0) return ret;
        } else {
            if (rep->prerender->frag) av_freep(&rep->prerender->frag->url);
            av_freep(&rep->prerender->frag);
            av_freep(&rep->prerender);
        }
    }
    if (!rep->prerender) {
        rep->seeking = 1;
        ret = open_input_range(c, rep, f, 1);
        rep->seeking = 0;
        if (ret < 0) return ret;
        rep->next_range_handed = 1;
    }
    if (!rep->input) return AVERROR(EIO);
    // A kept input still has to be moved; a newly opened one normally stands there already. The
    // position it reports becomes the reader's.
    const int64_t pos = avio_seek(rep->input, offset, SEEK_SET);
    if (pos >= 0) rep->cur_offset = pos;
    return pos;
}

// How far the download has got, in file bytes: the input's own figure first, then the loader's for
// the key as seen from `from`. A negative result means unknown.
int64_t get_mdl_download_offset(AVIOContext* io, const char* key, int64_t from) {
    int64_t offset = io ? zvplatform::ffext::avio_get_download_offset(io) : -1;
    if (offset < 0 && from >= 0 && key) offset = zvplatform::ffext::mdl_info_get_int64_value(key, 0, from);
    return offset;
}

// The time in ms up to which a type's media is downloaded, or -1. push_async_download_task
// compares the two types by it.
int64_t get_async_download_end_timestamp(QASHContext* c, representation* rep, representation* target) {
    QashFmtContext* service = downloadService(c);
    const AVMediaType media = static_cast<AVMediaType>(rep->type);
    int64_t offset;
    representation* used = rep;
    // One look under the service's lock: the worker may free the download's
    // records at any time after it.
    const DownloadSnapshot slot = service ? service->downloadSnapshot(media, nullptr) : DownloadSnapshot();
    // A finished download for an opened target reaches further than the playing input, so it is
    // the one measured.
    if (service && target && slot.put && slot.finished && target->opened) {
        offset = slot.inputDownloadOffset;
        const char* key = target->file_key ? target->file_key : target->file_hash;
        if (offset < 0 && slot.start >= 0 && key) offset = zvplatform::ffext::mdl_info_get_int64_value(key, 0, slot.start);
        // The offset belongs to the target's file, so the target's index must translate it.
        used = target;
    } else {
        offset = get_mdl_download_offset(rep->input, rep->file_key ? rep->file_key : rep->file_hash, rep->range_start);
    }
    const int64_t ts = get_timestmap_by_offset(used, used->type, offset);
    return ts < 0 ? -1 : qash_units_to_ms(used, used->type, ts);
}

// Queues the range that follows the one `rep` is reading, taken from `target`, which is another
// representation when a switch is expected. Returns 0 when it was queued or there was nothing to
// queue, else the failure.
int create_download_task(representation* rep, representation* target) {
    QASHContext* c = qash_priv(rep);
    if (!c || !rep->read_fragment) return -1;
    int range = -1;
    if (target == rep) {
        range = get_range_offset_index(rep, rep->read_fragment->end_offset);
    } else if (target->opened) {
        // Byte offsets differ between representations, so the boundary goes through the fragment
        // number: if the range ends where entry 7 starts, the target's entry 7 gives the offset to
        // look up.
        const int entry = get_fragment_offset_index(rep, rep->type, rep->read_fragment->end_offset);
        if (entry >= 0 && entry < target->n_fragment_infos[target->type]) {
            range = get_range_offset_index(target, target->fragment_info[target->type][entry].offset);
        }
    }
    target->read_fragment = qash_cur_fragment(target);
    fragment frag{};
    if (range < 0) {
        // A target not yet opened has no index to choose a range by, so its init section is
        // fetched first.
        if (target->opened || !target->init_section) return 0;
        frag = *target->init_section;
    } else {
        frag.start_offset = target->range_offsets[range];
        frag.end_offset = range + 1 < target->n_range_offsets ? target->range_offsets[range + 1] : -1;
        if (c->range_mode == 5 && target->switch_hint < 0) frag.end_offset = -1;
        frag.url = rep->read_fragment->url;
        if (target != rep && target->read_fragment) frag.url = target->read_fragment->url;
    }
    // Not forced, so the prefetch limit applies and may refuse the range with -1.
    const int ret = open_input2(c, target, &frag, 0);
    if (ret != 0) return ret;
    const int64_t dl = get_mdl_download_offset(rep->input, rep->file_key ? rep->file_key : rep->file_hash,
                                               rep->range_start);
    av_log(rep->parent, AV_LOG_DEBUG,
           "type:%d play bitrate:%d read_offset:%" PRId64 " download_offset:%" PRId64 " diff:%" PRId64 "\n",
           rep->type, rep->bitrate, rep->cur_offset, dl, dl - rep->cur_offset);
    if (target != rep) {
        av_log(rep->parent, AV_LOG_DEBUG, "type:%d download bitrate:%d range offset:%" PRId64 " end offset:%" PRId64 "\n",
               target->type, target->bitrate, frag.start_offset, frag.end_offset);
    }
    return 0;
}

// Runs after a successful media read and decides whether the next range should be queued now. It
// passes a row of gates and stops at the first that fails; a later read tries again. A type with a
// put download gets no second one here.
void push_async_download_task(QASHContext* c, representation* rep) {
    QashFmtContext* service = downloadService(c);
    if (!service) return;
    const AVMediaType media = static_cast<AVMediaType>(rep->type);
    // opening_aside first: an aside open's worker comes here while the
    // header's thread may set `opening`, which only that thread reads.
    if (c->opening_aside || (c->forbid_async_download && c->opening) || service->hasPutDownloadTask(media)) return;
    const char* key = rep->file_key ? rep->file_key : rep->file_hash;
    // With download_gate set, the offset is not asked for until the cheaper gates have passed; -1
    // holds its place until then.
    int64_t dl = c->download_gate ? -1 : get_mdl_download_offset(rep->input, key, rep->range_start);

    // 3. The range that follows an init block.
    if (c->optimize_init_block >= 1 && c->optimize_init_block <= 4 && (rep->prerender || !rep->init_done) &&
        !rep->auto_range_offset) {
        fragment* block = rep->prerender && rep->prerender->frag ? rep->prerender->frag : rep->init_section;
        if (!block || block->end_offset <= 0) return;
        // The levels add up: from 2 an automatic range is required, from 3 also two player values
        // for the types present, and at 4 enough packets read of each.
        if (c->optimize_init_block >= 2 && !c->any_auto_range) return;
        if (c->optimize_init_block >= 3) {
            FmtContext* f = FmtContext::from(c->parent);
            if (c->n_videos > 0 && (!f || f->getIntValue(1183, 0) == 0)) return;
            if (c->n_audios > 0 && (!f || f->getIntValue(66719, 0) == 0)) return;
        }
        if (c->optimize_init_block == 4) {
            if (c->n_videos > 0 && c->packets_read[0] < c->download_packet_threshold[0]) return;
            if (c->n_audios > 0 && c->packets_read[1] < c->download_packet_threshold[1]) return;
        }
        if (c->download_gate) dl = get_mdl_download_offset(rep->input, key, rep->range_start);
        // The block itself has priority: with its end at 1000 and 800 bytes downloaded, nothing
        // more is requested yet.
        if (dl < block->end_offset) return;
        fragment frag{block->end_offset, -1, block->url};
        if (qash_ranges_in_force(c, rep)) {
            if (!rep->range_offsets) get_range_offsets(c, rep);
            // With ranges in force the request stops at the next range start instead of running to
            // the end of the file.
            const int i = get_range_offset_index(rep, block->end_offset);
            if (i >= 0 && i + 1 < rep->n_range_offsets) frag.end_offset = rep->range_offsets[i + 1];
        }
        if (open_input3(c, rep, &frag, kAsyncTaskDownload) == 0) {
            av_log(rep->parent, AV_LOG_DEBUG,
                   "type:%d play bitrate:%d read_offset:%" PRId64 " download_offset:%" PRId64 " diff:%" PRId64 "\n",
                   rep->type, rep->bitrate, rep->cur_offset, dl, dl - rep->cur_offset);
        }
        rep->next_range_handed = 1;
        return;
    }
    // 4. Media.
    if (!rep->read_fragment || rep->read_fragment->end_offset <= 0) return;
    if (c->download_gate) dl = get_mdl_download_offset(rep->input, key, rep->range_start);
    // The next range waits until the current one is downloaded. Over plain http it may go out
    // earlier, so that its connection is set up in the meantime.
    if (dl < rep->read_fragment->end_offset && !(rep->input && plainHttpRange(rep))) return;
    // 5. Balance between the two types.
    if (c->enable_opt_async_download && c->segment_format == 1 && c->n_videos > 0 && c->n_audios > 0 &&
        !c->radio_mode) {
        // Measures a type by the representation it is about to switch to, or by the current one if
        // no switch is pending.
        auto endOf = [&](int type) -> int64_t {
            representation** list = type == 0 ? c->videos : c->audios;
            const int n = type == 0 ? c->n_videos : c->n_audios;
            const int cur = type == 0 ? c->cur_video : c->cur_audio;
            if (cur < 0 || cur >= n) return -1;
            const int pending = c->pending_switch[type];
            representation* target = pending >= 0 && pending < n ? list[pending] : list[cur];
            return get_async_download_end_timestamp(c, list[cur], target);
        };
        const int64_t mine = endOf(rep->type);
        const int64_t other = endOf(rep->type == 0 ? 1 : 0);
        // Holds back the type that is ahead: ends at 5200 and 5000 ms differ by 200, so this one
        // waits for the other. An unknown end on either side skips the rule.
        if (mine > 0 && other > 0 && mine - other > 100) return;
    }
    // 6. Adaptation probe (video).
    representation* target = rep;
    if (rep->type == 0 && c->enable_async_probe) {
        const auto* abr = reinterpret_cast<const QashAbrTable*>(static_cast<uintptr_t>(c->abr));
        int bitrate = -1;
        bool probed = false;
        if (abr && abr->probeBitrateByJsonParams) {
            Json::Value in(Json::objectValue);
            in["probe_type"] = 0;
            in["media_type"] = 0;
            in["bitrate"] = rep->bitrate;
            in["is_range_boundary"] = 1;
            in["player_read_timestamp"] = static_cast<Json::Int64>(c->read_timestamp[0]);
            calculate_abr_info(c->parent, rep, 1, in);
            Json::Value out(Json::objectValue);
            abr->probeBitrateByJsonParams(c->aptr, in, out);
            // An answer that is no object, or whose bitrate is no integer, counts as no answer
            // (-1).
            const Json::Value b = out.isObject() ? out.get("bitrate", -1) : Json::Value(-1);
            const Json::Value st = out.isObject() ? out.get("state", 0) : Json::Value(0);
            bitrate = b.isInt() ? b.asInt() : -1;
            c->abr_state = st.isInt() ? st.asInt() : 0;
            av_log(c->parent, AV_LOG_INFO, "abr probe bitrate:%d\n", bitrate);
            probed = bitrate >= 0;
        }
        // Without an answer the wanted bitrate of the video stays in force.
        if (bitrate < 0) bitrate = c->cur_video_bitrate;
        const int next = probe_stream_index(c, bitrate, 0);
        {
            // The player's queries read the pending switch on their own threads.
            QashRecordsGuard records(c);
            c->pending_switch[0] = next;
        }
        if (next != c->cur_video && next >= 0 && next < c->n_videos) {
            target = c->videos[next];
            // `probed` can be true only if the table was there, which is what allows `abr` to be
            // used here. A bitrate taken from the fallback is not reported.
            if (probed && abr->bitratePredicted) {
                abr->bitratePredicted(c->aptr, bitrate);
                av_log(c->parent, AV_LOG_INFO, "abr on bitrate probe:%d\n", bitrate);
            }
        }
    }
    // 7.
    if ((c->range_mode == 5 && target->auto_range_offset) || (c->range_mode == 4 && c->abr_state == 1)) return;
    create_download_task(rep, target);
}

// Adds to `probe` the times that the downloaded data and the range in question reach. With
// `boundary` 1 it describes the range about to be requested, otherwise the one being read.
void calculate_abr_info(AVFormatContext* parent, representation* rep, int boundary, Json::Value& probe) {
    const char* key = rep->file_key ? rep->file_key : rep->file_hash;
    int64_t dl = get_mdl_download_offset(rep->input, nullptr, -1);
    // The loader is asked only when the input's figure lies behind the last read position, and its
    // answer is used only if it lies beyond it.
    if (dl < rep->last_pos && key) {
        const int64_t loader = zvplatform::ffext::mdl_info_get_int64_value(key, 0, rep->range_start);
        if (loader > rep->last_pos) dl = loader;
    }
    auto msAt = [&](int64_t offset) -> int64_t {
        const int64_t ts = get_timestmap_by_offset(rep, rep->type, offset);
        return ts < 0 ? -1 : qash_units_to_ms(rep, rep->type, ts);
    };
    const Json::Int64 readTs = msAt(dl);
    probe["mdl_read_timestamp"] = readTs;
    int64_t endOffset;
    if (boundary == 1) {
        probe["range_start_timestamp"] = readTs;
        // The end of the next range: with starts 0, 1000, 2000 and 3000 and range 0 in use, the
        // next is [1000, 2000) and ends at entry 2. Past the table, the file's end is used.
        const int i = rep->range_index + 2;
        endOffset = i >= 0 && i < rep->n_range_offsets ? rep->range_offsets[i] : rep->resource_size;
    } else {
        probe["range_start_timestamp"] =
            static_cast<Json::Int64>(rep->read_fragment ? msAt(rep->read_fragment->start_offset) : 0);
        // A range without an end reaches to the end of the file.
        endOffset = rep->range_end == -1 ? rep->resource_size : rep->range_end;
    }
    probe["range_end_timestamp"] = static_cast<Json::Int64>(msAt(endOffset));
    calculate_cache_info(parent, rep, boundary, probe);
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
