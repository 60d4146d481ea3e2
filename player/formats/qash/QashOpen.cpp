// Opening a representation's child demuxer: the byte reader, the child
// itself, the parent's streams for it and the report of its segment index.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "core/zvm/AVOsWrapper.h"
#include "core/zvm/Thread2.h"
#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtLog.h"
#include "platform/ffext/FFExtensions.h"
#include "player/formats/qash/FmtContext.h"
#include "player/formats/qash/Qash.h"
#include "player/formats/qash/QashFmtContext.h"
#include "player/formats/qash/QashPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr int kEventOpened = 11;

QASHContext* privOf(AVFormatContext* s) { return s ? static_cast<QASHContext*>(s->priv_data) : nullptr; }

int configInt(AVFormatContext* s, int key, int def) {
    FmtContext* f = FmtContext::from(s);
    return f ? f->getIntValue(key, def) : def;
}

QashFmtContext* runningService(QASHContext* c) {
    if (!c || !c->enable_async_download || !c->parent) return nullptr;
    auto* q = dynamic_cast<QashFmtContext*>(FmtContext::from(c->parent));
    return q && q->downloadThreadRunning() ? q : nullptr;
}

// Options the stock child does not know stay in the dictionary: named once.
void logUnusedChildOptions(AVFormatContext* s, AVDictionary* options) {
    static std::once_flag once;
    if (av_dict_count(options) == 0) return;
    std::call_once(once, [s, options] {
        std::string names;
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(options, "", e, AV_DICT_IGNORE_SUFFIX))) {
            if (!names.empty()) names += ",";
            names += e->key;
        }
        av_log(s, AV_LOG_INFO, "qash: child options not used by the demuxer: %s\n", names.c_str());
    });
}

// The child's input format and its format options by segment format
// (probing, format 0, is left to the caller). Stock descriptors are only
// named, never changed.
const AVInputFormat* childFormat(AVFormatContext* s, QASHContext* c, representation* rep, AVDictionary** opts) {
    switch (c->segment_format) {
    case 3: return av_find_input_format("mpegts");
    case 2:
        av_dict_set(opts, "ignore_mdat", "true", 0);
        return av_find_input_format("mov");
    case 1:
        av_dict_set(opts, "adjust_fragment_position", "true", 0);
        av_dict_set(opts, "ignore_mdat", rep->type == 1 || rep->init_holds_first_fragment ? "true" : "false", 0);
        if (configInt(s, 42071, 0) == 1) av_dict_set(opts, "fix_fmp4_skip_sample", "true", 0);
        if (configInt(s, 42133, 0) == 1) av_dict_set(opts, "fix_fmp4_fragment_info_calculation", "true", 0);
        return av_find_input_format("mov");
    default: return nullptr;
    }
}

void commonChildOptions(AVFormatContext* s, QASHContext* c, AVDictionary** opts, bool boolText) {
    av_dict_set(opts, "adjust_seek_timestamp", "true", 0);
    av_dict_set(opts, "individually_eof", "true", 0);
    av_dict_set(opts, "enable_single_sidx_opt", boolText ? "true" : "1", 0);
    const bool interrupt = c->dash_enable_seek_interrupt != 0;
    const bool stuck = configInt(s, 42054, 0) == 1;
    av_dict_set(opts, "enable_seek_interrupt", boolText ? (interrupt ? "true" : "false") : (interrupt ? "1" : "0"), 0);
    av_dict_set(opts, "fix_fmp4_seek_stuck", boolText ? (stuck ? "true" : "false") : (stuck ? "1" : "0"), 0);
    if (configInt(s, 42070, 0) != 0) {
        av_dict_set(opts, "retry_eof", "true", 0);
        av_dict_set(opts, "fix_retry_eof", "true", 0);
    }
}

// Segment format 1: each child stream's real frame rate is its average one,
// and streams of the other media type are not read.
void adjustChildStreams(QASHContext* c, representation* rep, AVFormatContext* child) {
    if (c->segment_format == 1) {
        const AVMediaType own = rep->type == 1 ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
        for (unsigned i = 0; i < child->nb_streams; ++i) {
            AVStream* st = child->streams[i];
            st->r_frame_rate = st->avg_frame_rate;
            if (st->codecpar->codec_type != own) st->discard = AVDISCARD_ALL;
        }
    } else if (c->segment_format == 2 && rep->file_key && child->priv_data) {
        av_opt_set(child->priv_data, "mdl_file_key", rep->file_key, 0);
    }
}

// A mov child's packets reach the parent as they are stored: stock reading
// would run H.264/HEVC/AV1 packets through a header parser and fill in
// timestamps and durations, work the parent does not need from the child.
// The parser's findings go to the child's codec context, never to the
// parent's streams (their parameters are copied at the open), and its key
// flags name the frames a fragmented file marks as sync samples; the
// parent's own demuxing fills in timestamps and durations on the same
// packets. Children that run stream discovery (whose parsers already
// exist), other containers and codecs that the child must cut into frames
// keep stock reading.
void readAsStored(AVFormatContext* child) {
    if (!child->iformat || strncmp(child->iformat->name, "mov,", 4) != 0) return;
    for (unsigned i = 0; i < child->nb_streams; ++i) {
        const AVStream* st = child->streams[i];
        if (st->discard >= AVDISCARD_ALL) continue;
        switch (st->codecpar->codec_id) {
        case AV_CODEC_ID_H264:
        case AV_CODEC_ID_HEVC:
        case AV_CODEC_ID_AV1:
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_OPUS: break;
        default: return;
        }
    }
    child->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
}

void closeChild(representation* rep) {
    AVFormatContext* child = nullptr;
    {
        QashRecordsGuard records(qash_priv(rep));
        std::swap(child, rep->ctx);
    }
    if (child) {
        child->pb = nullptr;
        avformat_close_input(&child);
    }
    if (rep->pb) {
        av_freep(&rep->pb->buffer);
        avio_context_free(&rep->pb);
    }
}

// The per-type facts of the child's best streams (step 5 of the open) and
// the representation's duration.
void readStreamFacts(QASHContext* c, representation* rep, AVFormatContext* child) {
    const int v = av_find_best_stream(child, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int a = av_find_best_stream(child, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const bool video = v >= 0 && child->streams[v]->discard != AVDISCARD_ALL;
    const bool audio = a >= 0 && child->streams[a]->discard != AVDISCARD_ALL;
    {
        QashRecordsGuard records(c);
        if (video) {
            AVStream* st = child->streams[v];
            rep->stream_index[0] = v;
            rep->frame_rate[0] = st->avg_frame_rate;
            rep->time_base[0] = st->time_base;
            rep->stream_duration[0] = st->duration;
            const AVRational fr = st->avg_frame_rate;
            if (fr.num > 0 && fr.den > 0) {
                rep->sample_duration[0] = av_rescale_q(1, av_inv_q(fr), st->time_base);
                rep->frame_duration[0] = 1000LL * fr.den / fr.num;
            }
        }
        if (audio) {
            AVStream* st = child->streams[a];
            const AVCodecParameters* par = st->codecpar;
            rep->stream_index[1] = a;
            // Sample rate and frame size, as two ints.
            rep->frame_rate[1] = AVRational{par->sample_rate, par->frame_size};
            rep->time_base[1] = st->time_base;
            rep->stream_duration[1] = st->duration;
            if (par->sample_rate > 0 && par->frame_size > 0) {
                rep->sample_duration[1] = av_rescale_q(par->frame_size, AVRational{1, par->sample_rate}, st->time_base);
                rep->frame_duration[1] = 1000LL * par->frame_size / par->sample_rate;
            }
        }
    }
    for (int type = 0; type < 2; ++type) {
        if ((type == 0 ? video : audio) && rep->frame_duration[type] > 0) {
            av_log(rep->parent, AV_LOG_VERBOSE, "type:%d sample_duration:%" PRId64 " sample_duration_ms:%" PRId64 "\n",
                   rep->type, rep->sample_duration[type], rep->frame_duration[type]);
        }
    }
    // The index, read when missing (the read publishes it under the lock).
    if (video && rep->n_fragment_infos[0] < 1 && rep->type == 0) qash_read_fragment_info(c, rep);
    if (audio && rep->n_fragment_infos[1] < 1 && rep->type == 1 && !(c->segment_format == 2 && !c->enable_opt_mp4_abr)) {
        qash_read_fragment_info(c, rep);
    }
    const int type = rep->type == 1 ? 1 : 0;
    QashRecordsGuard records(c);
    if (c->segment_format == 1 && rep->stream_duration[type] > 0 && rep->time_base[type].num > 0 &&
        rep->time_base[type].den > 0) {
        rep->duration = av_rescale_q(rep->stream_duration[type], rep->time_base[type], AVRational{1, AV_TIME_BASE});
    } else {
        rep->duration = child->duration > 0 ? child->duration : 0;
    }
}

void reportIndex(AVFormatContext* s, QASHContext* c, representation* rep, int result) {
    FmtContext* f = FmtContext::from(s);
    AVSidxInfo* info = result >= 0 ? get_sidx_info(c, rep, rep->type == 1 ? 1 : 0) : nullptr;
    if (f) f->sendEvent(kEventOpened, rep->info_id, result, nullptr, reinterpret_cast<const char*>(info));
    av_sidx_info_free(info);
}

// The reader an ahead-opened child reads through: first its own input,
// later (once handed over) the representation's ranges. Stock mov keeps the
// reader's address in every stream, so the object itself must stay.
struct OwnInput {
    AVIOContext* in;
    representation* rep;
};

int readOwnInput(void* opaque, uint8_t* buf, int size) {
    auto* own = static_cast<OwnInput*>(opaque);
    const int n = avio_read_partial(own->in, buf, size);
    // The head of the file as it is read (as the representation's own reads
    // keep it): the segment index is found there.
    if (n > 0) qash_keep_head(own->rep, avio_tell(own->in) - n, buf, n);
    return n == 0 ? AVERROR_EOF : n;
}

int64_t seekOwnInput(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<OwnInput*>(opaque)->in;
    if (whence == AVSEEK_SIZE) return avio_size(in);
    return avio_seek(in, offset, whence & ~AVSEEK_FORCE);
}

int readDetached(void*, uint8_t*, int) { return AVERROR_EOF; }

int openOwnInput(AVFormatContext* s, const char* url, const AVIOInterruptCB* int_cb, AVDictionary** opts,
                 AVIOContext** out) {
    if (s->protocol_whitelist) av_dict_set(opts, "protocol_whitelist", s->protocol_whitelist, 0);
    if (s->protocol_blacklist) av_dict_set(opts, "protocol_blacklist", s->protocol_blacklist, 0);
    return zvplatform::ffext::zv_io_open(out, url, AVIO_FLAG_READ, int_cb, opts);
}

} // namespace

void send_event(FmtContext* fmt, int type, int64_t a, int64_t b, void* p, const char* text) {
    if (fmt) fmt->sendEvent(type, a, b, p, text);
}

namespace {
// The records of an open running aside (QashAsideOpen), kept for later.
thread_local std::vector<QashAsideOpen::Record>* tKeptRecords = nullptr;
} // namespace

void qash_record_event(AVFormatContext* s, const char* name) {
    if (tKeptRecords) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        tKeptRecords->push_back({name, false, static_cast<int64_t>(now)});
        return;
    }
    if (auto* q = dynamic_cast<QashFmtContext*>(FmtContext::from(s))) q->reCordEventTime(name);
}

void qash_record_read(AVFormatContext* s, const char* name, int64_t value) {
    if (tKeptRecords) {
        tKeptRecords->push_back({name, true, value});
        return;
    }
    if (auto* q = dynamic_cast<QashFmtContext*>(FmtContext::from(s))) q->reCordReadDate(name, value);
}

int reopen_context_for_representation(AVFormatContext* s, representation* rep) {
    QASHContext* c = privOf(s);
    if (!c || !rep) return AVERROR(EINVAL);
    closeChild(rep);
    int ret = init_io_context(c, rep);
    if (ret < 0) return ret;

    AVFormatContext* ready = nullptr;
    if (QashFmtContext* service = runningService(c)) service->getFormatContext(rep->info_id, &ready);
    if (ready) {
        // The child keeps the reader it was opened with, now reading the
        // representation's ranges.
        if (ready->pb) {
            av_freep(&rep->pb->buffer);
            avio_context_free(&rep->pb);
            rep->pb = ready->pb;
            ret = init_io_context(c, rep);
            if (ret < 0) {
                avformat_close_input(&ready);
                rep->pb = nullptr;
                return ret;
            }
        }
        ready->pb = rep->pb;
        ready->io_open = qash_io_open_refused;
        ready->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (!c->find_stream_info) readAsStored(ready);
        {
            QashRecordsGuard records(c);
            rep->ctx = ready;
        }
        rep->short_seek_threshold = rep->pb->direct; // short seeks: on while not direct
        rep->pb->seekable = AVIO_SEEKABLE_NORMAL;
        rep->init_done = 1;
        return 0;
    }

    AVFormatContext* child = avformat_alloc_context();
    if (!child) {
        closeChild(rep);
        return AVERROR(ENOMEM);
    }
    zvplatform::ffext::zv_copy_whiteblacklists(child, s);
    child->pb = rep->pb;
    child->io_open = qash_io_open_refused;
    child->flags |= AVFMT_FLAG_CUSTOM_IO;
    child->probesize = 4096;
    child->max_analyze_duration = 4000000;
    child->interrupt_callback = s->interrupt_callback;
    // Stock mov takes a global segment index as complete only over a
    // seekable input; without it, seeks in the child find no fragment.
    rep->pb->seekable = AVIO_SEEKABLE_NORMAL;

    // Ranges by fragment need the index before the first media byte.
    const int type = rep->type == 1 ? 1 : 0;
    if (c->range_mode >= 2 && rep->n_fragment_infos[type] < 1 && c->segment_format != 3) qash_read_fragment_info(c, rep);

    AVDictionary* opts = nullptr;
    const AVInputFormat* fmt = childFormat(s, c, rep, &opts);
    if (c->segment_format == 0) {
        ret = av_probe_input_buffer(rep->pb, &fmt, "", nullptr, 0, 0);
        if (ret < 0) {
            av_log(s, AV_LOG_ERROR, "Error when probe input buffer\n");
            av_dict_free(&opts);
            avformat_free_context(child);
            closeChild(rep);
            return ret;
        }
    }
    commonChildOptions(s, c, &opts, false);
    const bool isAudio = rep->type == 1;
    qash_record_event(s, isAudio ? "a_probe" : "v_probe");
    ret = avformat_open_input(&child, "", fmt, &opts);
    qash_record_event(s, isAudio ? "a_open_input" : "v_open_input");
    qash_record_read(s, isAudio ? "a_open_input" : "v_open_input", rep->data_read_at_open);
    logUnusedChildOptions(s, opts);
    av_dict_free(&opts);
    // A child that failed on a short input failed on its reader: the read's
    // error (an HTTP status, a reset...) is the one to give back. Without
    // one, the head ended early: a failed read too, never the end of the
    // representation that the reading would take it for.
    if (ret < 0 && rep->pb && rep->pb->error < 0) ret = rep->pb->error;
    if (ret == AVERROR_EOF) ret = AVERROR(EIO);
    if (ret >= 0 && child->nb_streams == 0) ret = AVERROR_STREAM_NOT_FOUND;
    if (ret < 0) {
        av_log(s, AV_LOG_ERROR, "type:%d bitrate:%d open failed ret:%d\n", rep->type, rep->bitrate, ret);
        if (child) {
            child->pb = nullptr;
            avformat_close_input(&child);
        }
        qash_close_input(rep);
        closeChild(rep);
        return ret;
    }

    // The child becomes the representation's once it is ready: queries
    // look into its index.
    const int probeBits = configInt(s, 42607, 0);
    const bool discover =
        c->find_stream_info || (rep->type == 0 && (probeBits & 2)) || (rep->type == 1 && (probeBits & 1));
    if (discover) {
        ret = avformat_find_stream_info(child, nullptr);
        if (ret < 0) {
            av_log(s, AV_LOG_ERROR, "type:%d bitrate:%d open failed ret:%d\n", rep->type, rep->bitrate, ret);
            child->pb = nullptr;
            avformat_close_input(&child);
            qash_close_input(rep);
            closeChild(rep);
            return ret;
        }
    }
    adjustChildStreams(c, rep, child);
    if (!discover) readAsStored(child);
    {
        QashRecordsGuard records(c);
        rep->ctx = child;
    }
    rep->short_seek_threshold = rep->pb->direct; // short seeks: on while not direct
    rep->pb->seekable = AVIO_SEEKABLE_NORMAL;
    return 0;
}

namespace {

// The open's first steps, before the child's: whether its content is checked.
bool startOpen(AVFormatContext* s, QASHContext* c, representation* rep) {
    FmtContext* f = FmtContext::from(s);
    const bool check = !rep->opened && f && f->hasContentCheck() && rep->check_info;
    rep->parent = s;
    {
        QashRecordsGuard records(c);
        rep->cur_seq_no = rep->first_seq_no;
    }
    rep->last_seq_no = rep->first_seq_no + rep->n_fragments - 1;
    return check;
}

// The open's steps after the child's (whose result is `ret`).
int completeOpen(AVFormatContext* s, QASHContext* c, representation* rep, bool check, int ret) {
    if (ret < 0) return ret;
    FmtContext* f = FmtContext::from(s);
    if (check) {
        const int code = f->checkContent(rep->check_info, rep->ctx);
        av_dict_set_int(&rep->ctx->metadata, "hijack_code", code, 0);
        if (code < 0 && rep->hijack_exit) {
            qash_close_input(rep);
            closeChild(rep);
            return code;
        }
    }

    AVFormatContext* child = rep->ctx;
    for (unsigned i = 0; i < child->nb_streams; ++i) {
        AVStream* cst = child->streams[i];
        AVStream* st = avformat_new_stream(s, nullptr);
        if (!st) {
            av_log(s, AV_LOG_ERROR, "st is null\n");
            return AVERROR(ENOMEM);
        }
        if (cst->discard == AVDISCARD_ALL) {
            av_log(s, AV_LOG_VERBOSE, "type:%d bitrate:%d stream:%u discard\n", rep->type, rep->bitrate, i);
            st->discard = AVDISCARD_ALL;
            continue;
        }
        if (c->segment_format == 1 && child->nb_streams == 1) {
            const int64_t us = cst->duration > 0 ? av_rescale_q(cst->duration, cst->time_base, AVRational{1, AV_TIME_BASE})
                                                 : 0;
            cst->codecpar->bit_rate = us >= 1 && rep->resource_size > 0 ? rep->resource_size * 8 * 1000000 / us : 0;
        }
        AVCodecParameters* par = cst->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && (par->codec_id == AV_CODEC_ID_AAC || par->codec_id == AV_CODEC_ID_AAC_LATM)) {
            if (par->profile == FF_PROFILE_UNKNOWN && par->extradata && par->extradata_size > 0) {
                par->profile = (par->extradata[0] >> 3) - 1;
            }
            if (par->frame_size < 1) {
                par->frame_size = par->profile == FF_PROFILE_AAC_HE || par->profile == FF_PROFILE_AAC_HE_V2 ? 2048 : 1024;
            }
        }
        st->duration = cst->duration;
        zvplatform::ffext::zv_set_pts_info(st, cst->pts_wrap_bits, static_cast<unsigned>(cst->time_base.num),
                                           static_cast<unsigned>(cst->time_base.den));
        if (zvplatform::ffext::zv_stream_encode_params_copy(st, cst) < 0) {
            av_log(s, AV_LOG_ERROR, "stream encode params copy fail\n");
        }
    }

    readStreamFacts(c, rep, child);
    if (c->segment_format == 1 && rep->n_fragment_infos[rep->type == 1 ? 1 : 0] > 0) reportIndex(s, c, rep, 0);

    av_dict_copy(&s->metadata, child->metadata, 0);
    {
        QashRecordsGuard records(c);
        rep->stream_count = static_cast<int>(child->nb_streams);
    }

    if (c->start_time > 0) {
        if (!rep->range_offsets) get_range_offsets(c, rep);
        const int64_t offset = get_seek_offset(c, rep, c->start_time, 0);
        const int index = get_range_offset_index(rep, offset);
        rep->start_range_index = index > 0 ? index : 0;
    }
    {
        QashRecordsGuard records(c);
        rep->opened = 1;
    }
    if (configInt(s, 42094, 0) == 1) {
        const int type = rep->type == 1 ? 1 : 0;
        if (c->align_ref[type]) {
            check_segment_align(c, c->align_ref[type], rep, -1);
        } else if (rep->n_fragment_infos[type] > 0) {
            c->align_ref[type] = rep;
        }
    }
    return 0;
}

} // namespace

int open_context_for_representation(AVFormatContext* s, representation* rep) {
    QASHContext* c = privOf(s);
    if (!c || !rep) return AVERROR(EINVAL);
    const bool check = startOpen(s, c, rep);
    return completeOpen(s, c, rep, check, reopen_context_for_representation(s, rep));
}

namespace {

// Threads that run aside opens. They stay for the next open once done (a
// thread's start and end cost more than an open's wait on a loaded
// machine); one that stays idle a while ends.
class AsideWorkers {
public:
    static AsideWorkers& get() {
        static auto* workers = new AsideWorkers(); // lives as long as the process: its threads may still wait
        return *workers;
    }

    // False when no thread could be started.
    bool post(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mIdle > static_cast<int>(mJobs.size())) {
            mJobs.push_back(std::move(job));
            mCond.notify_one();
            return true;
        }
        try {
            std::thread(&AsideWorkers::loop, this, std::move(job)).detach();
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

private:
    static constexpr auto kIdleEnd = std::chrono::seconds(30);

    void loop(std::function<void()> job) {
        pthread_setname_np(pthread_self(), "QashAside");
        for (;;) {
            job();
            job = nullptr;
            std::unique_lock<std::mutex> lock(mMutex);
            ++mIdle;
            const bool got = mCond.wait_for(lock, kIdleEnd, [this] { return !mJobs.empty(); });
            --mIdle;
            if (!got) return;
            job = std::move(mJobs.front());
            mJobs.pop_front();
        }
    }

    std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<std::function<void()>> mJobs;
    int mIdle = 0;
};

void makeRecords(AVFormatContext* s, std::vector<QashAsideOpen::Record>& records) {
    for (const QashAsideOpen::Record& r : records) {
        if (r.read) {
            qash_record_read(s, r.name.c_str(), r.value);
        } else if (auto* q = dynamic_cast<QashFmtContext*>(FmtContext::from(s))) {
            q->reCordEventTime(r.name.c_str(), r.value); // when it happened
        }
    }
    records.clear();
}

} // namespace

QashAsideOpen::QashAsideOpen(AVFormatContext* s, representation* rep, bool firstRange) : mS(s), mRep(rep) {
    QASHContext* c = privOf(s);
    if (!c || !rep) {
        mResult = AVERROR(EINVAL);
        mDone = true;
        return;
    }
    mCheck = startOpen(s, c, rep);
    auto run = [this, firstRange] {
        if (firstRange) {
            mFirstRange = init_representation(mS, mRep, 0);
            if (mFirstRange < 0) {
                mResult = mFirstRange;
                return;
            }
        }
        tKeptRecords = &mRecords;
        mResult = reopen_context_for_representation(mS, mRep);
        tKeptRecords = nullptr;
    };
    // The worker logs as the opening thread does: its FFmpeg sink and level
    // and its wrapper, set for the job only (the thread stays for others).
    auto job = [this, run, logSink = zvplatform::ffext::av_log_get_tls_callback(),
                logLevel = zvplatform::ffext::av_log_get_tls_level(),
                wrapper = AVBaseThread::getTlsOsWrapper()]() mutable {
        const zvplatform::ffext::TlsLogCallback ownSink = zvplatform::ffext::av_log_get_tls_callback();
        const int ownLevel = zvplatform::ffext::av_log_get_tls_level();
        yqbkit::RefPtr<AVOsWrapper> ownWrapper = AVBaseThread::getTlsOsWrapper();
        zvplatform::ffext::av_log_set_tls_callback(logSink);
        zvplatform::ffext::av_log_set_tls_level(logLevel);
        AVBaseThread::setTlsOsWrapper(wrapper);
        wrapper = yqbkit::RefPtr<AVOsWrapper>();
        run();
        AVBaseThread::setTlsOsWrapper(ownWrapper);
        ownWrapper = yqbkit::RefPtr<AVOsWrapper>();
        zvplatform::ffext::av_log_set_tls_level(ownLevel);
        zvplatform::ffext::av_log_set_tls_callback(ownSink);
        std::lock_guard<std::mutex> lock(mMutex);
        mDone = true;
        mDoneCond.notify_all();
    };
    if (!AsideWorkers::get().post(job)) job(); // no thread to be had: here and now
}

QashAsideOpen::~QashAsideOpen() { wait(); }

void QashAsideOpen::wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mDoneCond.wait(lock, [this] { return mDone; });
}

int QashAsideOpen::openBeside(representation* other) {
    QASHContext* c = privOf(mS);
    if (!c || !other) {
        wait();
        return AVERROR(EINVAL);
    }
    const bool check = startOpen(mS, c, other);
    std::vector<Record> kept;
    tKeptRecords = &kept;
    const int ret = reopen_context_for_representation(mS, other);
    tKeptRecords = nullptr;
    wait();
    if (mFirstRange < 0) {
        if (ret >= 0) {
            qash_close_input(other);
            closeChild(other);
        }
        return mFirstRange;
    }
    makeRecords(mS, kept);
    return completeOpen(mS, c, other, check, ret);
}

int QashAsideOpen::finish() {
    wait();
    QASHContext* c = privOf(mS);
    if (!c || !mRep) return mResult < 0 ? mResult : AVERROR(EINVAL);
    makeRecords(mS, mRecords);
    return completeOpen(mS, c, mRep, mCheck, mResult);
}

void qash_add_to_program(AVFormatContext* s, representation* rep) {
    AVProgram* program = s->nb_programs > 0 ? s->programs[0] : nullptr;
    for (int i = 0; i < rep->stream_count; ++i) {
        const int index = rep->stream_base + i;
        if (index < 0 || static_cast<unsigned>(index) >= s->nb_streams) break;
        AVStream* st = s->streams[index];
        if (program) av_program_add_stream_index(s, program->id, static_cast<unsigned>(index));
        st->start_time = 0;
        if (rep->bitrate > 0) av_dict_set_int(&st->metadata, "variant_bitrate", rep->bitrate, 0);
        if (rep->info_id >= 0) av_dict_set_int(&st->metadata, "info_id", rep->info_id, 0);
    }
}

int open_representation(AVFormatContext* s, representation* rep) {
    QASHContext* c = privOf(s);
    if (!c || !rep) return AVERROR(EINVAL);
    av_log(s, AV_LOG_VERBOSE, "open cur type:%d\n", rep->type);
    const int before = static_cast<int>(s->nb_streams);
    const int ret = open_context_for_representation(s, rep);
    if (ret < 0) {
        // Streams made before a failure stay unused: the next open counts from them.
        c->stream_count = static_cast<int>(s->nb_streams);
        return ret;
    }
    {
        QashRecordsGuard records(c);
        rep->stream_base = before;
    }
    c->stream_count = before + rep->stream_count;
    qash_add_to_program(s, rep);
    return 0;
}

void copy_init_section(QASHContext* c, AVMediaType media) {
    if (!c || (media != AVMEDIA_TYPE_VIDEO && media != AVMEDIA_TYPE_AUDIO)) return;
    representation** list = media == AVMEDIA_TYPE_VIDEO ? c->videos : c->audios;
    const int n = media == AVMEDIA_TYPE_VIDEO ? c->n_videos : c->n_audios;
    const int cur = media == AVMEDIA_TYPE_VIDEO ? c->cur_video : c->cur_audio;
    if (cur < 0 || cur >= n) return;
    const representation* from = list[cur];
    if (!from->init_sec_buf || from->init_sec_data_len == 0) return;
    for (int i = 0; i < n; ++i) {
        representation* rep = list[i];
        if (rep == from) continue;
        auto* copy = static_cast<uint8_t*>(av_malloc(from->init_sec_buf_size));
        if (!copy) continue; // that one reads its own
        memcpy(copy, from->init_sec_buf, from->init_sec_buf_size);
        av_free(rep->init_sec_buf);
        rep->init_sec_buf = copy;
        rep->init_sec_buf_size = from->init_sec_buf_size;
        rep->init_sec_data_len = from->init_sec_data_len;
        rep->init_sec_buf_read_offset = 0;
    }
}

int async_open_context_for_representation(AVFormatContext* s, int infoId, AVIOInterruptCB* int_cb,
                                          AVFormatContext** out) {
    QASHContext* c = privOf(s);
    representation* rep = get_representation(c, infoId);
    if (!rep) {
        av_log(s, AV_LOG_ERROR, "[abrLog] async_open_context_for_representation fail. pls is null, info_id:%d ", infoId);
        return -1;
    }
    if (out) *out = nullptr;
    AVFormatContext* child = avformat_alloc_context();
    if (!child) {
        av_log(s, AV_LOG_ERROR, "[abrLog] avformat_alloc_context failed!");
        return AVERROR(ENOMEM);
    }
    child->probesize = 4096;
    child->max_analyze_duration = 4000000;
    if (int_cb) child->interrupt_callback = *int_cb;
    zvplatform::ffext::zv_copy_whiteblacklists(child, s);

    AVDictionary* opts = nullptr;
    qash_copy_io_options(c, &opts);
    char* headers = qash_build_request_headers(c, rep, 0);
    std::string text = headers ? headers : "";
    av_free(headers);
    {
        // The skip line goes with the format and type lines.
        const std::string marker = "X-Zv-Type: " + std::to_string(rep->type) + "\r\n";
        const size_t at = text.find(marker);
        const std::string skip = "X-Zv-Skip-SC: " + std::to_string(configInt(s, 42125, 0)) + "\r\n";
        if (at != std::string::npos) text.insert(at + marker.size(), skip);
    }
    if (!text.empty()) av_dict_set(&opts, "headers", text.c_str(), 0);
    av_dict_set(&opts, "r_auto_range", "true", 0);
    const int64_t autoRange = rep->init_section && rep->init_section->end_offset > 0 ? rep->init_section->end_offset
                                                                                     : configInt(s, 42092, 51200);
    av_dict_set_int(&opts, "auto_range_offset", autoRange, 0);
    av_dict_set_int(&opts, "abr_task_type", 1, 0);
    av_dict_set_int(&opts, "user_flag", rep->type, 0);
    const AVInputFormat* fmt = childFormat(s, c, rep, &opts);
    commonChildOptions(s, c, &opts, true);
    av_dict_set(&opts, "enable_dynamic_pb", "true", 0);

    const char* url = rep->n_fragments > 0 && rep->fragments[0] ? rep->fragments[0]->url : nullptr;
    AVIOContext* own = nullptr;
    AVIOContext* reader = nullptr;
    int ret = url ? openOwnInput(s, url, int_cb ? int_cb : &s->interrupt_callback, &opts, &own) : AVERROR(EINVAL);
    OwnInput ownInput{own, rep};
    if (ret >= 0) {
        const int type = rep->type == 1 ? 1 : 0;
        const int size = c->max_packet_size[type] > 0 ? c->max_packet_size[type] : 32768;
        auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(size)));
        reader = buffer ? avio_alloc_context(buffer, size, 0, &ownInput, readOwnInput, nullptr, seekOwnInput) : nullptr;
        if (!reader) {
            av_free(buffer);
            ret = AVERROR(ENOMEM);
        } else {
            reader->seekable = own->seekable;
            child->pb = reader;
            // A failed open frees the child, not the reader it was given.
            ret = avformat_open_input(&child, url, fmt, &opts);
        }
    }
    av_dict_free(&opts);
    if (ret >= 0 && child->nb_streams == 0) ret = AVERROR_STREAM_NOT_FOUND;
    if (ret < 0) {
        av_log(s, AV_LOG_ERROR, "[abrLog] type:%d bitrate:%d async open failed ret:%d\n", rep->type, rep->bitrate, ret);
    } else if (c->find_stream_info) {
        ret = avformat_find_stream_info(child, nullptr);
        const char* name = rep->type == 1 ? "a_find_stream" : "v_find_stream";
        qash_record_event(s, name);
        qash_record_read(s, name, own ? own->bytes_read : 0);
        if (ret < 0) {
            av_log(s, AV_LOG_ERROR, "[abrLog] type:%d bitrate:%d find stream failed ret:%d\n", rep->type, rep->bitrate,
                   ret);
        }
    }
    if (ret >= 0) {
        adjustChildStreams(c, rep, child);
        FmtContext* f = FmtContext::from(s);
        if (f && f->hasContentCheck() && rep->check_info) {
            const int code = f->checkContent(rep->check_info, child);
            if (code < 0) ret = code;
        }
    }
    if (ret >= 0) {
        uint8_t* key = nullptr;
        if (own && zvplatform::ffext::zv_avio_opt_get(own, "mdl_file_key", &key) < 0) key = nullptr;
        const int64_t size = own ? avio_size(own) : 0;
        {
            QashRecordsGuard records(c);
            if (!rep->file_key && key && key[0]) {
                rep->file_key = reinterpret_cast<char*>(key);
                key = nullptr;
            }
            if (own) rep->resource_size = size;
        }
        av_free(key);
        readStreamFacts(c, rep, child);
    }
    // The child's own input closes; its reader stays with it, detached, and
    // reads the representation's ranges once the child is taken over. A
    // child closed without being taken frees it (no custom I/O flag).
    if (own) avio_closep(&own);
    if (reader) {
        reader->opaque = nullptr;
        reader->read_packet = readDetached;
        reader->seek = nullptr;
        reader->buf_ptr = reader->buf_end = reader->buffer;
        if (child) {
            child->flags &= ~AVFMT_FLAG_CUSTOM_IO;
        } else {
            av_freep(&reader->buffer);
            avio_context_free(&reader);
        }
    }
    if (ret < 0) {
        if (child) avformat_close_input(&child);
        reportIndex(s, c, rep, ret);
        return ret;
    }
    if (out) {
        *out = child;
    } else {
        avformat_close_input(&child);
    }
    reportIndex(s, c, rep, 0);
    return 0;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
