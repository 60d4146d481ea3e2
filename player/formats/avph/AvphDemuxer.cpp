// The avph demuxer: two inputs opened and read on threads of their own,
// merged on the reader thread.

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include "core/utils/AVUrlLog.h"
#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtLog.h"
#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFInputFormat.h"
#include "platform/ffext/FFPacketMarks.h"
#include "player/formats/avph/Avph.h"
#include "player/formats/avph/AvphInternal.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

namespace ffext = zvplatform::ffext;

// Pause between passes while both queues are empty. With the default retry count of 100, the 102nd
// empty pass of a call gives up, after about 101 * 5 ms = 505 ms.
constexpr int64_t kEmptyPassSleepUs = 5000;
// Linux takes 15 characters of a thread name.
constexpr const char* kVideoThreadName = "avph_video_thr";
constexpr const char* kAudioThreadName = "avph_audio_thr";

AvphContext* ctxOf(AVFormatContext* s) { return static_cast<AvphContext*>(s->priv_data); }

const char* kindName(int video) { return video ? "video" : "audio"; }

std::string logUrl(const std::string& url) { return utils::av_url_for_log(url.c_str()); }

std::string errorText(int err) {
    char text[64] = {};
    av_strerror(err, text, sizeof(text));
    return text;
}

// The nested contexts stop for the player's interrupt and for the input's
// own stop, so that closing an input never waits on a stalled transfer.
int inputInterrupt(void* opaque) {
    AvphInput* in = static_cast<AvphInput*>(opaque);
    // FFmpeg polls this during blocking I/O, and a nonzero answer ends the transfer. close_input
    // sets stop before it joins, which is what lets the join finish.
    if (in->stop.load(std::memory_order_acquire)) return 1;
    return ffext::zv_check_interrupt(&ctxOf(in->owner)->interrupt);
}

// Runs on the input's own thread: opens the nested context, probes it and, on a first open,
// creates the matching stream on the outer context. The result reaches open_input through
// inputThread.
int openNested(AvphInput* in) {
    AVFormatContext* s = in->owner;
    AvphContext* c = ctxOf(s);
    const char* kind = kindName(in->video);
    {
        std::lock_guard<std::mutex> lock(in->mutex);
        if (in->nested) avformat_close_input(&in->nested);
    }
    // Allocated by hand so that the interrupt callback is in place before the open, which can
    // already block on the network.
    AVFormatContext* nested = avformat_alloc_context();
    if (!nested) return AVERROR(ENOMEM);
    nested->interrupt_callback.callback = inputInterrupt;
    nested->interrupt_callback.opaque = in;
    int ret = ffext::zv_copy_whiteblacklists(nested, s);
    if (ret < 0) {
        avformat_free_context(nested);
        return ret;
    }
    // Our protocols for the inputs too; stock probing picks their format.
    ffext::zv_format_set_io_hooks(nested);

    // A replaced video input asks for its stream with an additional query parameter; audio and
    // first opens use the plain URL.
    if (in->video && in->timing.reopen) in->url = avph_append_param(in->url, "abr_pts=0");
    av_log(s, AV_LOG_DEBUG, "%s url : %s\n", kind, logUrl(in->url).c_str());

    AVDictionary* opts = nullptr;
    // Works on a copy, because avformat_open_input removes the options it uses and open_opts is
    // needed again by the other input and by a reopen. The values set below override entries of
    // the same name.
    av_dict_copy(&opts, c->open_opts, 0);
    av_dict_set_int(&opts, "user_flag", in->video ? 0 : 1, 0);
    if (in->video) {
        av_dict_set_int(&opts, "probesize", c->video_probesize, 0);
        av_dict_set_int(&opts, "analyzeduration", c->video_max_analyze_duration, 0);
        av_dict_set_int(&opts, "fpsprobesize", 3, 0);
        av_log(s, AV_LOG_DEBUG, "avphparam video probesize %d\n", c->video_probesize);
        av_log(s, AV_LOG_DEBUG, "avphparam video maxduration %d\n", c->video_max_analyze_duration);
    } else {
        av_dict_set_int(&opts, "probesize", c->audio_probesize, 0);
        av_dict_set_int(&opts, "analyzeduration", c->audio_max_analyze_duration, 0);
        av_log(s, AV_LOG_DEBUG, "avphparam audio probesize %d\n", c->audio_probesize);
        av_log(s, AV_LOG_DEBUG, "avphparam audio maxduration %d\n", c->audio_max_analyze_duration);
    }

    int64_t start = av_gettime_relative();
    ret = avformat_open_input(&nested, in->url.c_str(), nullptr, &opts);
    in->openCostUs = av_gettime_relative() - start;
    av_dict_free(&opts);
    // avformat_open_input frees a context it was given when it fails, so nested must not be freed
    // here.
    if (ret < 0) {
        av_log(s, AV_LOG_DEBUG, "avformat_open_input failed for %s \n", kind);
        return ret;
    }
    {
        // Stored as soon as the open succeeds, so that close_input closes the context even when a
        // later step of this function fails.
        std::lock_guard<std::mutex> lock(in->mutex);
        in->nested = nested;
    }
    start = av_gettime_relative();
    // Probing reads from the network and can take long; its time is kept apart from that of the
    // open for logStreamInfo.
    ret = avformat_find_stream_info(nested, nullptr);
    in->infoCostUs = av_gettime_relative() - start;
    if (ret < 0) {
        av_log(s, AV_LOG_DEBUG, "avformat_find_stream_info failed for %s \n", kind);
        return ret;
    }

    const AVMediaType wanted = in->video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    for (unsigned i = 0; i < nested->nb_streams; ++i) {
        const AVStream* st = nested->streams[i];
        // The first stream of the wanted type is taken, and others are logged and skipped,
        // including a second one of the same type.
        if (st->codecpar->codec_type != wanted || in->streamIndex >= 0) {
            av_log(s, AV_LOG_DEBUG, "skip stream with codec type %d\n", st->codecpar->codec_type);
            continue;
        }
        in->streamIndex = static_cast<int>(i);
        // Kept because avph_read_packet needs it to turn timestamps into milliseconds.
        in->timeBase = st->time_base;
        av_log(s, AV_LOG_DEBUG, "%s stream index %d\n", kind, in->streamIndex);
        if (in->timing.reopen) continue; // its outer stream is there already
        // Both input threads can add a stream to the outer context at the same time. The lock
        // lasts to the end of this pass and is released on the error returns, before inputThread
        // takes the same mutex.
        std::lock_guard<std::mutex> lock(c->shared->mutex);
        AVStream* outer = avformat_new_stream(s, nullptr);
        if (!outer) {
            av_log(s, AV_LOG_ERROR, "failed to create stream\n");
            av_log(s, AV_LOG_ERROR, "create %s stream failed\n", kind);
            return AVERROR(ENOMEM);
        }
        (in->video ? c->video_stream_index : c->audio_stream_index) = outer->index;
        c->stream_count++;
        outer->id = st->id;
        outer->duration = st->duration;
        outer->avg_frame_rate = st->avg_frame_rate;
        outer->r_frame_rate = st->r_frame_rate;
        ret = ffext::zv_stream_encode_params_copy(outer, st);
        if (ret < 0) return ret;
        // The outer stream takes over the time base of the nested one, so queued packets keep
        // their timestamps without rescaling.
        ffext::zv_set_pts_info(outer, st->pts_wrap_bits, static_cast<unsigned>(st->time_base.num),
                               static_cast<unsigned>(st->time_base.den));
    }
    return 0;
}

// Moves packets from the nested context into the input's queue until it is stopped, interrupted or
// fails. An error is only recorded: packets already queued are still delivered, and
// avph_read_packet looks at the error once both queues are empty.
void readLoop(AvphInput* in) {
    AVFormatContext* s = in->owner;
    AvphContext* c = ctxOf(s);
    const char* kind = kindName(in->video);
    // Fixed before the loop, as the outer stream was created by the open that came before. It is
    // -1 when that open found no stream of this kind.
    const int outerIndex = in->video ? c->video_stream_index : c->audio_stream_index;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) {
        in->error.store(AVERROR(ENOMEM));
        return;
    }
    while (!in->stop.load(std::memory_order_acquire)) {
        if (ffext::zv_check_interrupt(&c->interrupt)) {
            av_log(s, AV_LOG_ERROR, "read_packet_internal read %s packet interrupted\n", kind);
            in->error.store(AVERROR_EXIT);
            break;
        }
        // Reads without the input's mutex. That works because close_input closes the nested
        // context only after this thread has been joined.
        const int ret = av_read_frame(in->nested, pkt);
        if (ret == AVERROR(EAGAIN)) continue;
        if (ret < 0) {
            // A read broken off by stop is part of closing and is not recorded as an error.
            if (in->stop.load(std::memory_order_acquire)) break; // closed on purpose
            av_log(s, AV_LOG_ERROR, "read %s packet failed : %s\n", kind, errorText(ret).c_str());
            // End of file takes this path as well, so the reader treats the end of a stream like
            // any other read error.
            in->error.store(ret);
            break;
        }
        if (!in->firstRead.load(std::memory_order_relaxed)) {
            // Wall time and dts are written before the release store of firstRead, so a thread
            // that sees the flag with an acquire load sees both values. The first packet of any
            // nested stream counts, even one dropped below.
            in->firstWallUs.store(av_gettime());
            in->firstDts.store(pkt->dts);
            in->firstRead.store(1, std::memory_order_release);
        }
        if (pkt->stream_index != in->streamIndex || outerIndex < 0) {
            av_packet_unref(pkt);
            continue;
        }
        // When memory runs out this one packet is dropped and reading goes on.
        AvphNode* node = new (std::nothrow) AvphNode{nullptr, nullptr};
        AVPacket* queued = node ? av_packet_alloc() : nullptr;
        if (!queued) {
            delete node;
            ffext::av_logc(s, 17, AVERROR(ENOMEM), "AVERROR(ENOMEM)");
            av_packet_unref(pkt);
            continue;
        }
        // Moving leaves pkt blank, so the same packet serves the next read, and the payload is not
        // copied.
        av_packet_move_ref(queued, pkt);
        queued->stream_index = outerIndex;
        node->pkt = queued;
        {
            std::lock_guard<std::mutex> lock(in->mutex);
            // The lock covers just the linking, so the reader waits for a few pointer writes and
            // not for network reads.
            if (in->queue.tail) {
                in->queue.tail->next = node;
            } else {
                in->queue.head = node;
            }
            in->queue.tail = node;
            in->queue.count++;
        }
        in->queued.fetch_add(1, std::memory_order_release); // only now can the reader take it
    }
    av_packet_free(&pkt);
}

void* inputThread(void* arg) {
    AvphInput* in = static_cast<AvphInput*>(arg);
    AVFormatContext* s = in->owner;
    AvphContext* c = ctxOf(s);
    // A name the system refuses leaves the thread unnamed: nothing fails.
    pthread_setname_np(pthread_self(), in->video ? kVideoThreadName : kAudioThreadName);
    const int ret = openNested(in);
    {
        // Result and counter change under the mutex of the condition, so open_input cannot miss
        // the wakeup between its test and its wait. Once opened has been raised the result is
        // valid.
        std::lock_guard<std::mutex> lock(c->shared->mutex);
        in->openResult.store(ret);
        c->shared->opened++;
    }
    c->shared->cond.notify_all();
    // After a failed open the thread ends at once but still has to be joined, which close_input
    // does because the running flag is set.
    if (ret == 0) readLoop(in);
    av_log(s, AV_LOG_DEBUG, "%s thread exit\n", kindName(in->video));
    return nullptr;
}

// Splices one list behind another without copying nodes: 2 packets followed by 3 give 5 in order.
// The source ends up empty, so no node has two owners. The caller holds the locks that the queues
// need.
void appendQueue(AvphQueue* to, AvphQueue* from) {
    if (!from->head) return;
    if (to->tail) {
        to->tail->next = from->head;
    } else {
        to->head = from->head;
    }
    to->tail = from->tail;
    to->count += from->count;
    *from = AvphQueue{};
}

// Creates an input; a queue left by the input it replaces comes first.
AvphInput* createInput(AVFormatContext* s, int video, const AvphTiming& timing) {
    AvphContext* c = ctxOf(s);
    AvphInput* in = new (std::nothrow) AvphInput;
    if (!in) return nullptr;
    in->owner = s;
    in->video = video;
    in->timing = timing;
    in->url = avph_stream_url(c->base_url, video ? c->video_query : c->audio_query);
    av_log(s, AV_LOG_DEBUG, "creat url '%s'\n", logUrl(in->url).c_str());
    std::lock_guard<std::mutex> lock(c->shared->mutex);
    // Takes over what close_input left for this kind when it was told to keep the packets. On a
    // first open the handover queue is empty and nothing changes.
    appendQueue(&in->queue, &c->shared->handover[video ? kAvphVideo : kAvphAudio]);
    // The number of packets taken over. avph_read_packet counts it down and treats that many as
    // the continuation of the old input.
    in->handed = in->queue.count;
    // Published here because readLoop counts only the packets it adds itself.
    in->queued.store(in->queue.count);
    return in;
}

// Accepts null because a failed reopen may not have got as far as creating the input.
void dropQueue(AvphInput* in) {
    if (!in) return;
    std::lock_guard<std::mutex> lock(in->mutex);
    avph_queue_free(&in->queue);
    in->queued.store(0);
}

int startThread(AVFormatContext* s, AvphInput* in) {
    AvphContext* c = ctxOf(s);
    {
        std::lock_guard<std::mutex> lock(c->shared->mutex);
        // Counted before the thread is created and taken back if that fails, so open_input waits
        // for exactly the threads that were started.
        c->shared->expected++;
    }
    const int err = pthread_create(in->video ? &c->video_thread : &c->audio_thread, nullptr, inputThread, in);
    if (err != 0) {
        av_log(s, AV_LOG_ERROR, "pthread_create failed : %s\n", std::strerror(err));
        std::lock_guard<std::mutex> lock(c->shared->mutex);
        c->shared->expected--;
        // pthread_create returns a positive error number instead of setting errno, hence the
        // conversion. The running flag stays unset, so close_input does not join a thread that
        // does not exist.
        return AVERROR(err);
    }
    (in->video ? c->video_running : c->audio_running) = 1;
    return 0;
}

// Creates the requested inputs, starts their threads and waits for every open to report. On
// failure the inputs already created stay in the context with their threads perhaps still running;
// cleaning up is left to avph_close.
int open_input(AVFormatContext* s, int openVideo, int openAudio, const AvphTiming& videoTiming,
               const AvphTiming& audioTiming) {
    AvphContext* c = ctxOf(s);
    AvphShared* sh = c->shared;
    {
        std::lock_guard<std::mutex> lock(sh->mutex);
        // Each open counts its own threads from zero. When one input is reopened, the other has
        // reported long ago and does not touch opened again. abort is cleared because close_input
        // leaves it set.
        sh->opened = 0;
        sh->expected = 0;
        sh->abort = 0;
    }
    if (openVideo && !(c->video = createInput(s, 1, videoTiming))) return AVERROR(ENOMEM);
    if (openAudio && !(c->audio = createInput(s, 0, audioTiming))) return AVERROR(ENOMEM);

    // The option decides only which thread starts first; both opens then run side by side.
    AvphInput* order[2] = {openVideo ? c->video : nullptr, openAudio ? c->audio : nullptr};
    if (c->open_video_first) {
        av_log(s, AV_LOG_DEBUG, "avph open video first\n");
    } else {
        av_log(s, AV_LOG_DEBUG, "avph open audio first\n");
        std::swap(order[0], order[1]);
    }
    for (AvphInput* in : order) {
        if (!in) continue;
        const int ret = startThread(s, in);
        if (ret < 0) return ret;
    }
    {
        std::unique_lock<std::mutex> lock(sh->mutex);
        // Tests the condition again after each wakeup: with both inputs requested it needs opened
        // to reach 2, so the first report does not end the wait.
        sh->cond.wait(lock, [sh] { return sh->opened >= sh->expected || sh->abort; });
    }
    // With two failures the video result is the one returned.
    if (openVideo && c->video->openResult.load() != 0) {
        const int ret = c->video->openResult.load();
        av_log(s, AV_LOG_ERROR, "failed to open demuxer for video stream, ret = %d\n", ret);
        return ret;
    }
    if (openAudio && c->audio->openResult.load() != 0) {
        const int ret = c->audio->openResult.load();
        av_log(s, AV_LOG_ERROR, "failed to open demuxer for audio stream, ret = %d\n", ret);
        return ret;
    }
    return 0;
}

// Stops the selected inputs, joins their threads, frees or hands over their packets and deletes
// them. The steps must keep this order, since the thread uses the input, its queue and its nested
// context until it has been joined.
void close_input(AVFormatContext* s, int closeVideo, int closeAudio, int freePackets) {
    AvphContext* c = ctxOf(s);
    AvphShared* sh = c->shared;
    {
        std::lock_guard<std::mutex> lock(sh->mutex);
        // Lets a wait in open_input end even though not every input has reported.
        sh->abort = 1;
    }
    sh->cond.notify_all();
    for (int video = 1; video >= 0; --video) {
        if (!(video ? closeVideo : closeAudio)) continue;
        AvphInput*& in = video ? c->video : c->audio;
        if (!in) continue;
        int& running = video ? c->video_running : c->audio_running;
        // Must come before the join: it ends readLoop and, through inputInterrupt, a transfer that
        // is blocked.
        in->stop.store(1, std::memory_order_release);
        if (running) {
            const int err = pthread_join(video ? c->video_thread : c->audio_thread, nullptr);
            if (err != 0) {
                av_log(s, AV_LOG_ERROR, "[avph]fail to join %s input thread, error: %s\n", kindName(video),
                       std::strerror(err));
                // The thread may still use the input: it stays, closed or not.
                in = nullptr;
                running = 0;
                continue;
            }
            running = 0;
        }
        {
            // Both mutexes are needed, one for the handover queue and one for the input's queue.
            // They are taken shared first, then the input's; code that needs both has to keep this
            // order.
            std::lock_guard<std::mutex> lock(sh->mutex);
            std::lock_guard<std::mutex> inputLock(in->mutex);
            if (freePackets) {
                av_log(s, AV_LOG_DEBUG, " free %s packet buffer list\n", kindName(video));
                avph_queue_free(&in->queue);
            } else {
                // Parks the packets for the replacement, where createInput puts them ahead of
                // anything newly read.
                appendQueue(&sh->handover[video ? kAvphVideo : kAvphAudio], &in->queue);
            }
            in->queued.store(0);
        }
        {
            std::lock_guard<std::mutex> lock(in->mutex);
            avformat_close_input(&in->nested);
        }
        ffext::zv_avio_release_reports(in); // its inputs' interrupt opaque
        delete in;
        in = nullptr;
    }
}

// Can be called repeatedly: the first call frees the shared state and clears its pointer, and
// later calls return at the null test. Failed opens call it from avph_read_header as well.
int avph_close(AVFormatContext* s) {
    AvphContext* c = ctxOf(s);
    if (!c->shared) return 0; // never opened, or closed already
    {
        std::lock_guard<std::mutex> lock(c->shared->mutex);
        if (c->closed) return 0;
        c->closed = 1;
    }
    av_log(s, AV_LOG_DEBUG, " %s %d\n", "avph_close", __LINE__);
    close_input(s, 1, 1, 1);
    // Packets that were handed over but not picked up by a new input are still owned here.
    for (AvphQueue& q : c->shared->handover) avph_queue_free(&q);
    delete c->shared;
    c->shared = nullptr;
    av_dict_free(&c->open_opts);
    av_freep(&c->base_url);
    return 0;
}

// Prepares the shared state, the options and the address, then opens both inputs and returns when
// both have been probed. Once the shared state exists, each failure calls avph_close itself,
// because libavformat by default does not call read_close after a failed header.
int avph_read_header(AVFormatContext* s) {
    AvphContext* c = ctxOf(s);
    av_log(s, AV_LOG_DEBUG,
           "auto reopen : %d, auto exit : %d, read retry count : %d, read error exit : %d, read error reopen : %d, "
           "enable_dns_parse : %d, dns_parse_timeout : %d\n",
           c->enable_auto_reopen, c->exit_when_too_large_av_diff, c->read_retry_count, c->read_error_exit,
           c->read_error_reopen, c->dns_parse_enable, c->dns_parse_timeout);
    c->closed = 0;
    c->interrupt = s->interrupt_callback;
    // -1 means that no stream of this kind exists yet; openNested fills it in and readLoop drops
    // packets while it is negative.
    c->video_stream_index = -1;
    c->audio_stream_index = -1;
    c->shared = new (std::nothrow) AvphShared;
    if (!c->shared) return AVERROR(ENOMEM);

    // The option carries the address of a dictionary as an integer, 0 for none. The entries are
    // copied, so the dictionary has to exist only during this call.
    const AVDictionary* given = reinterpret_cast<const AVDictionary*>(static_cast<uintptr_t>(c->avio_opts));
    if (given) {
        av_dict_copy(&c->open_opts, given, 0);
    } else {
        av_log(s, AV_LOG_DEBUG, "no opts for open flv input in avph\n");
    }

    if (c->dns_parse_enable) {
        std::string resolved;
        // Only a positive answer replaces the address. Anything else keeps the original URL and is
        // not an error here.
        if (avph_resolve(s, s->url, c->aptr, c->dns_parse_timeout, &c->interrupt, &resolved, &c->open_opts) > 0) {
            char* url = av_strdup(resolved.c_str());
            if (!url) {
                avph_close(s);
                return AVERROR(ENOMEM);
            }
            // The format context owns its url string and frees it with av_free, so the replacement
            // has to come from av_strdup.
            av_free(s->url);
            s->url = url;
        }
        av_log(s, AV_LOG_DEBUG, "url : %s\n", logUrl(s->url ? s->url : "").c_str());
    }

    // Kept unchanged, so that every input, including a reopened one, builds its own URL from the
    // same base.
    c->base_url = av_strdup(s->url ? s->url : "");
    if (!c->base_url) {
        av_log(s, AV_LOG_ERROR, "fail to malloc space for base url\n");
        avph_close(s);
        return AVERROR(ENOMEM);
    }

    const int ret = open_input(s, 1, 1, AvphTiming{}, AvphTiming{});
    if (ret < 0) {
        av_log(s, AV_LOG_ERROR, "failed to open input\n");
        avph_close(s);
        return ret;
    }
    return 0;
}

// Replaces an input by a new one with its timing, marked as reopened; the
// other input's base becomes its current dts. A failed replacement loses
// the packets handed to it.
int reopen(AVFormatContext* s, int video, int freePackets) {
    // Runs on the reader thread and blocks it until the new input has opened or failed.
    AvphContext* c = ctxOf(s);
    AvphInput* in = video ? c->video : c->audio;
    AvphInput* other = video ? c->audio : c->video;
    other->timing.baseDts = other->timing.curDts;
    // Copied before close_input deletes the input. It carries the last dts to the replacement,
    // which avph_video_gate compares with the new stream.
    AvphTiming timing = in->timing;
    // Tells openNested to use the existing outer stream instead of creating another.
    timing.reopen = 1;
    close_input(s, video, !video, freePackets);
    // The same timing goes into both parameters; only the one for the requested kind is used.
    const int ret = open_input(s, video, !video, timing, timing);
    // The packets may be in either place: in the new input if it was created, or still in the
    // handover queue if it was not.
    if (ret < 0) {
        dropQueue(video ? c->video : c->audio);
        std::lock_guard<std::mutex> lock(c->shared->mutex);
        avph_queue_free(&c->shared->handover[video ? kAvphVideo : kAvphAudio]);
    }
    return ret;
}

// A snapshot for avph_choose. The counter and firstRead are written by the input's thread and are
// read with acquire; the timing and consumed fields are changed by the reader thread, so they need
// no lock.
AvphPickState pickState(const AvphInput* in, int running) {
    AvphPickState p;
    p.running = running != 0;
    p.hasPackets = in->queued.load(std::memory_order_acquire) > 0;
    p.timeMs = in->timing.timeMs;
    p.firstRead = in->firstRead.load(std::memory_order_acquire) != 0;
    p.consumed = in->consumed != 0;
    return p;
}

// The dts values go to avph_lagging as the packets carried them, without conversion to
// milliseconds.
AvphLagState lagState(const AvphInput* in) {
    AvphLagState l;
    l.started = in->started != 0;
    l.consumed = in->consumed != 0;
    l.baseDts = in->timing.baseDts;
    l.curDts = in->timing.curDts;
    return l;
}

// Called before the packet updates the timing, so lastDts is still that of the previous input: a
// last dts of 40000 and a packet at 40040 give a vv_dts_diff of 40.
void logStreamInfo(AVFormatContext* s, const AvphInput* video, const AvphInput* audio, const AVPacket* pkt) {
    char text[1024];
    std::snprintf(text, sizeof(text),
                  "video_key:%d,video_last_dts:%lld,video_cur_dts:%lld,vv_dts_diff:%lld,audio_cur_dts:%lld,"
                  "av_dts_diff:%lld,audio_first_pkt_ts:%lld,audio_first_pkt_dts:%lld,video_first_pkt_ts:%lld,"
                  "video_first_pkt_dts:%lld,audio_open_input_cost:%lld,audio_find_stream_info_cost:%lld,"
                  "video_open_input_cost:%lld,video_find_stream_info_cost:%lld",
                  (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0, static_cast<long long>(video->timing.lastDts),
                  static_cast<long long>(pkt->dts), static_cast<long long>(pkt->dts - video->timing.lastDts),
                  static_cast<long long>(audio->timing.curDts), static_cast<long long>(pkt->dts - audio->timing.curDts),
                  static_cast<long long>(audio->firstWallUs.load()), static_cast<long long>(audio->firstDts.load()),
                  static_cast<long long>(video->firstWallUs.load()), static_cast<long long>(video->firstDts.load()),
                  static_cast<long long>(audio->openCostUs), static_cast<long long>(audio->infoCostUs),
                  static_cast<long long>(video->openCostUs), static_cast<long long>(video->infoCostUs));
    av_log(s, AV_LOG_DEBUG, "stream info : [%s]\n", text);
    const AVDictionaryEntry* old = av_dict_get(s->metadata, "live_avph_stream_info", nullptr, 0);
    // Reports of successive video inputs are joined with semicolons. The old text is copied first
    // because av_dict_set replaces the entry that holds it.
    const std::string value = old && old->value ? std::string(old->value) + ";" + text : std::string(text);
    av_dict_set(&s->metadata, "live_avph_stream_info", value.c_str(), 0);
}

// Delivers one packet per call. Each pass checks timeout and interrupt, waits while both queues
// are empty, picks an input, handles one that lags too far, and then takes the head of the chosen
// queue and updates that input's timing.
int avph_read_packet(AVFormatContext* s, AVPacket* pkt) {
    AvphContext* c = ctxOf(s);
    if (!c->video || !c->audio || c->video->openResult.load() != 0 || c->audio->openResult.load() != 0) {
        av_log(s, AV_LOG_ERROR, "stream not ready\n");
        return AVERROR(EAGAIN);
    }
    int64_t start = -1;
    int emptyPasses = 0;
    AvphKind candidate = kAvphNone;
    for (;;) {
        if (c->timeout > 0) {
            const int64_t now = av_gettime_relative();
            // The clock starts anew with each call and counts microseconds, so the default of
            // 10000000 allows 10 seconds for one packet. Packets dropped below do not reset it.
            if (start < 0) {
                start = now;
            } else if (now - start > c->timeout) {
                av_log(s, AV_LOG_ERROR, "avph read timeout\n");
                return AVERROR(ETIMEDOUT);
            }
        }
        if (ffext::zv_check_interrupt(&c->interrupt)) {
            av_log(s, AV_LOG_ERROR, "avph_read_packet interrupted\n");
            return AVERROR_EXIT;
        }
        // Fetched again on every pass because reopen deletes an input and puts another in its
        // place.
        AvphInput* video = c->video;
        AvphInput* audio = c->audio;
        const AvphPickState videoPick = pickState(video, c->video_running);
        const AvphPickState audioPick = pickState(audio, c->audio_running);
        if (!videoPick.hasPackets && !audioPick.hasPackets) {
            // Tested before the reopen option, so with both on, which is the default, an error
            // found here is returned and no reopen is tried.
            if (c->read_error_exit) {
                if (const int err = video->error.load()) {
                    av_log(s, AV_LOG_ERROR, "read video frame error : %s\n", errorText(err).c_str());
                    return err;
                }
                if (const int err = audio->error.load()) {
                    av_log(s, AV_LOG_ERROR, "read audio frame error : %s\n", errorText(err).c_str());
                    return err;
                }
            }
            if (c->read_error_reopen) {
                for (int kind = 1; kind >= 0; --kind) {
                    const int err = (kind ? c->video : c->audio)->error.load();
                    // An input that ended through an interrupt is not reopened.
                    if (err == 0 || err == AVERROR_EXIT) continue;
                    av_log(s, AV_LOG_ERROR, "%s stream read packet error(%s) and reopen\n", kindName(kind),
                           errorText(err).c_str());
                    // The kind doubles as the freePackets argument: leftovers of a video input are
                    // freed, those of an audio input go to its replacement.
                    if (reopen(s, kind, kind) < 0) {
                        av_log(s, AV_LOG_ERROR, " fail to reopen %s input\n", kindName(kind));
                        return AVERROR_EXIT;
                    }
                }
            }
            if (!c->read_error_exit && !c->read_error_reopen && emptyPasses++ > c->read_retry_count) {
                return AVERROR_EXIT;
            }
            av_usleep(kEmptyPassSleepUs);
            continue;
        }
        // The previous pick of this call is passed in as the candidate, so the choice can depend
        // on what an earlier pass selected.
        const AvphKind pick = avph_choose(videoPick, audioPick, candidate);
        if (pick == kAvphNone) {
            av_log(s, AV_LOG_ERROR, "%s stream is invalid\n", "avph");
            return AVERROR_INVALIDDATA;
        }
        candidate = pick;

        // Tested before a packet is taken, so after a reopen the pending packets are still in the
        // queue and are handed over in order.
        const AvphKind lagging = avph_lagging(lagState(video), lagState(audio), c->max_av_diff);
        if (lagging != kAvphNone) {
            // Reopening takes precedence over exiting. With both options off, which is the
            // default, the lag is accepted and reading goes on.
            if (c->enable_auto_reopen) {
                av_log(s, AV_LOG_DEBUG, "try to reopen %s input\n", kindName(lagging));
                // The kind is used directly as the video flag, so kAvphVideo has to be nonzero and
                // kAvphAudio zero.
                if (reopen(s, lagging, 0) < 0) {
                    av_log(s, AV_LOG_ERROR, " fail to reopen input\n");
                    return AVERROR_EXIT;
                }
                continue;
            }
            if (c->exit_when_too_large_av_diff) {
                av_log(s, AV_LOG_ERROR, "avph exit demuxer due to too large av diff\n");
                return AVERROR_EXIT;
            }
        }

        AvphInput* in = pick == kAvphVideo ? video : audio;
        AvphNode* node = nullptr;
        {
            std::lock_guard<std::mutex> lock(in->mutex);
            node = in->queue.head;
            if (node) {
                in->queue.head = node->next;
                // A drained queue must also lose its tail, or readLoop would append behind a node
                // that has been deleted.
                if (!in->queue.head) in->queue.tail = nullptr;
                in->queue.count--;
            }
        }
        if (!node) {
            av_log(s, AV_LOG_DEBUG, "Error reading from buffer\n");
            return -1;
        }
        // Lowered after the removal, just as readLoop raises it after the insertion.
        in->queued.fetch_sub(1, std::memory_order_acq_rel);
        // The payload moves to the caller's packet; the emptied packet and its node are freed
        // here.
        av_packet_move_ref(pkt, node->pkt);
        av_packet_free(&node->pkt);
        delete node;
        in->consumed = 1;

        // With 3 packets handed over, the first three deliveries skip the gate and the start mark.
        // The fourth is the first one read by the new input itself and goes through both.
        const bool carried = in->handed > 0;
        if (carried) {
            // The replaced input's packets continue what was delivered.
            in->handed--;
        } else if (in->video && !in->started) {
            if (!in->streamInfoLogged) {
                logStreamInfo(s, video, audio, pkt);
                in->streamInfoLogged = 1;
            }
            // Applies to the new input's own video packets until one is let through. The gate sees
            // the last delivered dts, the new dts and the key flag, and decides to drop, deliver,
            // or deliver marked as a discontinuity.
            const AvphGate gate = avph_video_gate(in->timing.lastDts, pkt->dts, (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                                                  c->reopen_video_diff_threshold);
            if (gate == kAvphDrop) {
                av_packet_unref(pkt);
                continue;
            }
            if (gate == kAvphDeliverMarked) ffext::zv_packet_mark_discontinuity(pkt);
        }
        if (!in->started && !carried) {
            // Set by the first own packet that is delivered. From then on the gate is skipped and
            // baseDts holds the dts at which this input began.
            in->started = 1;
            in->timing.baseDts = pkt->dts;
        }
        // A packet without a dts is delivered but leaves the timing as it was.
        if (pkt->dts != AV_NOPTS_VALUE) {
            // Estimates when the next packet is due by repeating the last step: in a 1/90000 time
            // base, dts 93600 after 90000 gives a step of 3600, and 97200 becomes 1080 ms. A dts
            // that does not advance counts as step 0.
            const int64_t increment = pkt->dts > in->timing.curDts ? pkt->dts - in->timing.curDts : 0;
            in->timing.curDts = pkt->dts;
            in->timing.lastDts = pkt->dts;
            // Guards the division in case the time base was not filled in.
            if (in->timeBase.den > 0) {
                in->timing.timeMs = av_rescale(pkt->dts + increment, static_cast<int64_t>(in->timeBase.num) * 1000,
                                               in->timeBase.den);
            }
        }
        return 0;
    }
}

#define OFF(x) offsetof(AvphContext, x)
#define FLAGS AV_OPT_FLAG_DECODING_PARAM

// Rows are written through offsets into AvphContext, so type and field must agree. Numbers outside
// a row's range are refused: avph_max_av_diff starts at 1000, so 500 is an error. The string
// defaults supply the query that separates the two inputs of one address.
const AVOption kAvphOptions[] = {
    {"avph_audio_query", "query added for the audio input", OFF(audio_query), AV_OPT_TYPE_STRING,
     {.str = "only_audio=1"}, 0, 0, FLAGS, nullptr},
    {"avph_video_query", "query added for the video input", OFF(video_query), AV_OPT_TYPE_STRING,
     {.str = "only_video=1"}, 0, 0, FLAGS, nullptr},
    {"allowed_extensions", "kept, not consulted", OFF(allowed_extensions), AV_OPT_TYPE_STRING,
     {.str = "aac,m4a,m4s,m4v,mov,mp4,flv"}, 0, 0, FLAGS, nullptr},
    {"aptr", "opaque of the resolver", OFF(aptr), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0, static_cast<double>(UINT64_MAX),
     FLAGS, nullptr},
    {"avio_opts", "address of the inputs' options", OFF(avio_opts), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0,
     static_cast<double>(UINT64_MAX), FLAGS, nullptr},
    {"avph_timeout", "read timeout (us, 0 none)", OFF(timeout), AV_OPT_TYPE_INT, {.i64 = 10000000}, 0, INT_MAX, FLAGS,
     nullptr},
    {"avph_max_av_diff", "largest distance of the inputs", OFF(max_av_diff), AV_OPT_TYPE_INT, {.i64 = 10000}, 1000,
     INT_MAX, FLAGS, nullptr},
    {"avph_exit_when_too_large_av_diff", "", OFF(exit_when_too_large_av_diff), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1,
     FLAGS, nullptr},
    {"avph_enable_auto_reopen", "", OFF(enable_auto_reopen), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, FLAGS, nullptr},
    {"avph_video_probesize", "", OFF(video_probesize), AV_OPT_TYPE_INT, {.i64 = 4096}, 0, INT_MAX, FLAGS, nullptr},
    {"avph_video_max_analyze_duration", "", OFF(video_max_analyze_duration), AV_OPT_TYPE_INT, {.i64 = 100000}, 0,
     INT_MAX, FLAGS, nullptr},
    {"avph_audio_probesize", "", OFF(audio_probesize), AV_OPT_TYPE_INT, {.i64 = 4096}, 0, INT_MAX, FLAGS, nullptr},
    {"avph_audio_max_analyze_duration", "", OFF(audio_max_analyze_duration), AV_OPT_TYPE_INT, {.i64 = 100000}, 0,
     INT_MAX, FLAGS, nullptr},
    {"avph_open_video_first", "", OFF(open_video_first), AV_OPT_TYPE_INT, {.i64 = 1}, 0, 1, FLAGS, nullptr},
    {"avph_reopen_video_diff_threshold", "", OFF(reopen_video_diff_threshold), AV_OPT_TYPE_INT, {.i64 = 10000}, 1000,
     INT_MAX, FLAGS, nullptr},
    {"avph_read_retry_count", "", OFF(read_retry_count), AV_OPT_TYPE_INT, {.i64 = 100}, 0, INT_MAX, FLAGS, nullptr},
    {"avph_read_error_exit", "", OFF(read_error_exit), AV_OPT_TYPE_INT, {.i64 = 1}, 0, 1, FLAGS, nullptr},
    {"avph_read_error_reopen", "", OFF(read_error_reopen), AV_OPT_TYPE_INT, {.i64 = 1}, 0, 1, FLAGS, nullptr},
    {"avph_dns_parse_enable", "", OFF(dns_parse_enable), AV_OPT_TYPE_INT, {.i64 = 1}, 0, 1, FLAGS, nullptr},
    {"avph_dns_parse_timeout", "resolution time limit (us)", OFF(dns_parse_timeout), AV_OPT_TYPE_INT,
     {.i64 = 2000000}, 0, INT_MAX, FLAGS, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFF
#undef FLAGS

const AVClass kAvphClass = {
    "avph",               // class_name
    av_default_item_name, // item_name
    kAvphOptions,         // option
    LIBAVUTIL_VERSION_INT,
    0, 0, AV_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr, nullptr,
};

// libavformat allocates priv_data_size zeroed bytes for AvphContext, which is why avph_close can
// rely on a null shared pointer before the header has been read. No seek callback is set.
AVInputFormat makeFormat() {
    AVInputFormat f{};
    f.name = "avph";
    f.long_name = "split audio and video live inputs";
    // The inputs are opened here: the context needs no I/O of its own.
    f.flags = AVFMT_NO_BYTE_SEEK | AVFMT_NOFILE;
    f.priv_class = &kAvphClass;
    f.priv_data_size = sizeof(AvphContext);
    f.read_header = avph_read_header;
    f.read_packet = avph_read_packet;
    f.read_close = avph_close;
    return f;
}

// The registry record below points at this object, so it needs static lifetime and has to be the
// same one that avph_input_format returns.
const AVInputFormat kAvphFormat = makeFormat();
const ffext::ZvInputFormat kAvphRecord{&kAvphFormat, nullptr, nullptr};

} // namespace

const AVInputFormat* avph_input_format() { return &kAvphFormat; }

int avph_register() { return ffext::zv_register_input_format(&kAvphRecord, ffext::kZvInputFormatSize); }

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
