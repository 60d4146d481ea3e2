/*
 * Opens a media source with FFmpeg apart from the playing engine, records its container and
 * streams or the reason the open failed, and turns that record into text. probeMedia fills a
 * MediaInfo; the describing functions only read it, so they need neither the source nor FFmpeg
 * contexts any more. One Guard, with a deadline and an optional cancel flag, is shared by the
 * open, the loader reader and the follow-up checks, so they draw on a single time budget. After a
 * failed direct open, a local file is tested by its first bytes and an https source by handshakes
 * with and without certificate verification.
 */
#include "apps/play/MediaProbe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/certverify/CertificateFault.h"
#include "apps/play/Diagnosis.h"
// The loader's reader functions (mdl_createHandle, mdl_open, ...), exported
// by libZVVideoEngine.
#include "loader/core/MDLProtocolHandler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
}

namespace zvplay {

namespace {

using Clock = std::chrono::steady_clock;

// The FFmpeg codecs behind the engine's codec table (the ids its decoders
// are opened with); any other codec makes the engine fail the play.
const AVCodecID kEngineCodecs[] = {
    AV_CODEC_ID_H264,       AV_CODEC_ID_HEVC,        AV_CODEC_ID_AAC,         AV_CODEC_ID_MP3,
    AV_CODEC_ID_PCM_S16LE,  AV_CODEC_ID_PCM_S24LE,   AV_CODEC_ID_PCM_F32LE,   AV_CODEC_ID_H263,
    AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO,  AV_CODEC_ID_MPEG4,       AV_CODEC_ID_VP8,
    AV_CODEC_ID_VP9,        AV_CODEC_ID_FLV1,        AV_CODEC_ID_MP2,         AV_CODEC_ID_AMR_NB,
    AV_CODEC_ID_OPUS,       AV_CODEC_ID_COOK,        AV_CODEC_ID_RV30,        AV_CODEC_ID_RV40,
    AV_CODEC_ID_AC3,        AV_CODEC_ID_EAC3,        AV_CODEC_ID_DTS,         AV_CODEC_ID_MJPEG,
    AV_CODEC_ID_VORBIS,     AV_CODEC_ID_APE,         AV_CODEC_ID_FLAC,        AV_CODEC_ID_WMAV1,
    AV_CODEC_ID_WMAV2,      AV_CODEC_ID_WMAPRO,      AV_CODEC_ID_WMAVOICE,    AV_CODEC_ID_WMALOSSLESS,
    AV_CODEC_ID_ADPCM_IMA_AMV, AV_CODEC_ID_AMR_WB,   AV_CODEC_ID_MP3ADU,      AV_CODEC_ID_MP3ON4,
    AV_CODEC_ID_VP6,        AV_CODEC_ID_VP6F,        AV_CODEC_ID_PCM_ALAW,    AV_CODEC_ID_MP1,
    AV_CODEC_ID_ALAC,       AV_CODEC_ID_PCM_S32LE,   AV_CODEC_ID_PCM_S64LE,   AV_CODEC_ID_PCM_F64LE,
    AV_CODEC_ID_VVC,
};

// The cancel flag is borrowed and may be null, which means there is nothing to cancel by. The
// deadline is a point on the steady clock, so changes of the system time do not move it.
struct Guard {
    Clock::time_point deadline;
    const std::atomic<bool>* cancel;

    bool cancelled() const { return cancel != nullptr && cancel->load(); }
    bool late() const { return Clock::now() >= deadline; }
};

// Given to FFmpeg and to the loader as their interrupt callback: a nonzero answer asks a blocking
// call to give up. `opaque` must point to a Guard that outlives every context holding it.
int interrupted(void* opaque) {
    const auto* guard = static_cast<const Guard*>(opaque);
    return guard->cancelled() || guard->late();
}

// Protocols a probe may use: local files and http(s), nothing else.
AVDictionary* openOptions(int timeoutMs, bool verify) {
    // The caller owns the returned dictionary and frees it after the open too, because FFmpeg
    // leaves in it the entries it did not use.
    AVDictionary* options = nullptr;
    // http and https run on top of tcp and tls, so those must be listed as well or network opens
    // would be refused.
    av_dict_set(&options, "protocol_whitelist", "file,http,https,tcp,tls,crypto,data", 0);
    av_dict_set(&options, "tls_verify", verify ? "1" : "0", 0);
    // rw_timeout counts microseconds: 5000 ms becomes 5000000. The cast comes before the product,
    // which would overflow an int above 2147483 ms.
    av_dict_set_int(&options, "rw_timeout", static_cast<int64_t>(timeoutMs) * 1000, 0);
    return options;
}

// An unset timestamp counts as 0. Otherwise the ticks are rescaled to the nearest millisecond:
// 90000 ticks of a 1/90000 base give 1000.
int64_t toMs(int64_t t, AVRational base) {
    return t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, base, AVRational{1, 1000});
}

// The format the content of the source looks like, by its first bytes alone
// (not its name's extension); empty when no format recognises it with more
// than a weak score, as FFmpeg's own probing asks before it settles.
std::string recognise(const std::string& url, const AVIOInterruptCB& callback, int timeoutMs) {
    AVDictionary* options = openOptions(timeoutMs, true);
    AVIOContext* pb = nullptr;
    std::string name;
    if (avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, &callback, &options) >= 0) {
        constexpr int kProbeBytes = 1 << 20;
        // FFmpeg's probing may read a little past the data, so zeroed padding must follow the
        // bytes.
        std::vector<unsigned char> buffer(kProbeBytes + AVPROBE_PADDING_SIZE, 0);
        int filled = 0;
        // One read may bring less than asked, so it repeats until 1 MiB is in, the input ends or a
        // read fails. What arrived before a failure is still probed.
        while (filled < kProbeBytes) {
            const int n = avio_read(pb, buffer.data() + filled, kProbeBytes - filled);
            if (n <= 0) break;
            filled += n;
        }
        if (filled > 0) {
            AVProbeData data = {};
            data.filename = "";
            data.buf = buffer.data();
            data.buf_size = filled;
            int score = 0;
            const AVInputFormat* format = av_probe_input_format3(&data, 1, &score);
            // Two formats tied for the best score give null, so ambiguous content stays without a
            // name. A score of exactly AVPROBE_SCORE_RETRY is refused too.
            if (format != nullptr && score > AVPROBE_SCORE_RETRY) {
                name = format->long_name != nullptr ? format->long_name : format->name;
            }
        }
        avio_closep(&pb);
    }
    av_dict_free(&options);
    return name;
}

// Whether a TLS handshake with the URL's server succeeds only without
// certificate verification. Handshakes only: nothing is sent to the server.
// When it does, `fault` names the check the certificate fails.
bool handshakeNeedsUnverified(const std::string& url, const AVIOInterruptCB& callback, int timeoutMs,
                              const Guard& guard, std::string* fault) {
    char host[256] = {};
    int port = -1;
    av_url_split(nullptr, 0, nullptr, 0, host, sizeof(host), &port, nullptr, 0, url.c_str());
    if (host[0] == '\0') return false;
    if (port <= 0) port = 443;
    char address[300];
    std::snprintf(address, sizeof(address), "tls://%s:%d", host, port);
    auto handshake = [&](bool verify) {
        AVDictionary* options = openOptions(timeoutMs, verify);
        AVIOContext* pb = nullptr;
        const int r = avio_open2(&pb, address, AVIO_FLAG_READ, &callback, &options);
        av_dict_free(&options);
        if (pb != nullptr) avio_closep(&pb);
        return r >= 0;
    };
    // Only a refusal with verification followed by a success without it points to the certificate.
    // If the verified handshake succeeds, the second is skipped; if both fail, the trouble lies
    // elsewhere, such as in the connection.
    if (handshake(true) || !handshake(false)) return false;
    *fault = zvplatform::certverify::certificateFault(host, port, guard.deadline, guard.cancel);
    return true;
}

// One reader of a loader address, under the probe's deadline and cancel:
// the loader serves it from its cache and downloads only what it lacks.
class LoaderReader {
public:
    explicit LoaderReader(Guard* guard) : mGuard(guard) {}
    // The handle is null when open never ran or could not create one. replyHeaders is freed only
    // after the handle that was created with mRequest has gone.
    ~LoaderReader() {
        if (mHandle != nullptr) {
            mdl_close(mHandle);
            mdl_releaseHandle(mHandle);
        }
        std::free(mRequest.replyHeaders);
    }
    // A copy would close and release the same handle a second time.
    LoaderReader(const LoaderReader&) = delete;
    LoaderReader& operator=(const LoaderReader&) = delete;

    // Returns 0 or a negative error code; a handle created before a failure is left to the
    // destructor. Call it once per object, since a further call would replace mHandle without
    // releasing it.
    int open(const std::string& address, int timeoutMs) {
        // Milliseconds are cut to whole seconds with a floor of 1: 2500 gives 2, and 400 gives 1
        // instead of 0.
        mRequest.rwTimeout = std::max(1, timeoutMs / 1000);
        mHandle = mdl_createHandle(address.c_str(), &mRequest);
        if (mHandle == nullptr) return AVERROR(EIO);
        com::xq::zvm::mdlv2::MDLInterruptCB cb;
        cb.callback = &interrupted;
        cb.opaque = mGuard;
        // Set before mdl_open, so that the deadline and the cancel flag already apply while the
        // open waits.
        mdl_setInterrupt(mHandle, cb);
        const int r = mdl_open(mHandle, 0);
        if (r < 0) return r;
        mSize = mdl_seek(mHandle, 0, AVSEEK_SIZE);
        return 0;
    }

    static int read(void* opaque, uint8_t* buffer, int size) {
        auto* self = static_cast<LoaderReader*>(opaque);
        for (;;) {
            // The loader answers EAGAIN while its data is on the way (after
            // waiting for it a while).
            const int n = mdl_read(self->mHandle, buffer, size);
            if (n > 0) return n;
            // An AVIOContext read callback reports the end as AVERROR_EOF, not as 0.
            if (n == 0) return AVERROR_EOF;
            // Tested ahead of the error code: a read that fails once time is up or the probe is
            // cancelled is reported as AVERROR_EXIT, and repeated EAGAIN cannot keep the loop
            // running past the deadline.
            if (interrupted(self->mGuard) != 0) return AVERROR_EXIT;
            if (n != AVERROR(EAGAIN)) return n;
        }
    }

    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<LoaderReader*>(opaque);
        // AVSEEK_FORCE is a flag that may be combined with whence; left in, it would make the
        // comparisons below miss.
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE) return self->mSize > 0 ? self->mSize : AVERROR(ENOSYS);
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
        if (whence == SEEK_END && self->mSize <= 0) return AVERROR(ENOSYS);
        return mdl_seek(self->mHandle, offset, whence);
    }

private:
    Guard* mGuard;
    // The loader gets this member's address when the handle is created, so it lives in the object
    // beside the handle.
    com::xq::zvm::mdlv2::ZVMdlContextInfo mRequest;
    void* mHandle = nullptr;
    // Zero or less means unknown; seek then answers ENOSYS to a size query and to a seek from the
    // end.
    int64_t mSize = -1;
};

// An AVIOContext over a loader reader; owns its buffer.
struct LoaderIo {
    AVIOContext* pb = nullptr;
    ~LoaderIo() {
        if (pb != nullptr) {
            // Freed through the context, because FFmpeg may have replaced the buffer first
            // allocated, and avio_context_free does not release it.
            av_freep(&pb->buffer);
            avio_context_free(&pb);
        }
    }
};

// A rate within 0.005 of a whole number loses its decimals: 25.001 gives "25 fps", while
// 30000/1001 gives "29.970 fps".
std::string rateText(double fps) {
    char text[32];
    if (std::fabs(fps - std::round(fps)) < 0.005) {
        std::snprintf(text, sizeof(text), "%.0f fps", fps);
    } else {
        std::snprintf(text, sizeof(text), "%.3f fps", fps);
    }
    return text;
}

// What kind of stream it is, in words.
std::string typeOf(const AVStream& stream) {
    switch (stream.codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        // Cover art arrives as a video stream, so only the disposition flag tells it from a moving
        // picture.
        return (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 ? "cover picture" : "video";
    case AVMEDIA_TYPE_AUDIO: return "audio";
    case AVMEDIA_TYPE_SUBTITLE: return "subtitle";
    case AVMEDIA_TYPE_DATA: return "data";
    case AVMEDIA_TYPE_ATTACHMENT: return "attachment";
    default: return "unknown";
    }
}

} // namespace

// The result points into `streams`, so it is valid only while this MediaInfo lives and its vector
// is unchanged.
const StreamInfo* MediaInfo::first(StreamInfo::Kind kind) const {
    for (const StreamInfo& s : streams) {
        if (s.kind == kind) return &s;
    }
    return nullptr;
}

// An id outside the table gives false even where FFmpeg itself has a decoder.
bool engineDecodes(int codecId) {
    for (AVCodecID id : kEngineCodecs) {
        if (id == codecId) return true;
    }
    return false;
}

MediaInfo probeMedia(const std::string& source, int timeoutMs, const std::atomic<bool>* cancel,
                     const std::string& loaderAddress) {
    static std::once_flag network;
    // Probes may start on several threads; call_once lets one of them do the set-up while the
    // others wait.
    std::call_once(network, [] { avformat_network_init(); });
    MediaInfo info;
    const bool url = isUrl(source);
    info.network = source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0;
    // A path never names a protocol by a colon in it.
    const std::string address = url ? source : "file:" + source;
    // The clock starts here, before the loader is opened. With 5000 ms allowed, an open that takes
    // 4900 leaves 100 for the checks after it.
    Guard guard{Clock::now() + std::chrono::milliseconds(timeoutMs), cancel};
    const AVIOInterruptCB callback{&interrupted, &guard};

    // Declared before the format context, which reads through it until it closes.
    std::unique_ptr<LoaderReader> loader;
    // Declared after `loader` and so destroyed before it: the AVIOContext never outlives the
    // reader its callbacks use.
    LoaderIo io;
    const bool throughLoader = !loaderAddress.empty();
    if (throughLoader) {
        loader = std::make_unique<LoaderReader>(&guard);
        const int r = loader->open(loaderAddress, timeoutMs);
        if (r < 0) {
            // AVERROR_EXIT stands for both a cancel and a passed deadline. Only the deadline
            // becomes ETIMEDOUT; a cancel keeps its code, which probeCauses leaves out.
            info.error = r == AVERROR_EXIT && !guard.cancelled() && guard.late() ? AVERROR(ETIMEDOUT) : r;
            return info;
        }
        constexpr int kBufferBytes = 32768;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
        if (buffer != nullptr) {
            io.pb = avio_alloc_context(buffer, kBufferBytes, 0, loader.get(), &LoaderReader::read, nullptr,
                                       &LoaderReader::seek);
        }
        // Either allocation may have failed. Without a context the buffer has no other owner, and
        // av_free accepts null.
        if (io.pb == nullptr) {
            av_free(buffer);
            info.error = AVERROR(ENOMEM);
            return info;
        }
    }

    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) {
        info.error = AVERROR(ENOMEM);
        return info;
    }
    context->interrupt_callback = callback;
    // Null without a loader, in which case FFmpeg opens the address itself.
    context->pb = io.pb;
    AVDictionary* options = openOptions(timeoutMs, true);
    // Through the loader the name only hints the format.
    int r = avformat_open_input(&context, address.c_str(), nullptr, &options);
    av_dict_free(&options);
    // A failed avformat_open_input has already freed the context, so the returns below need no
    // close. A pb supplied by the caller is not freed with it and stays with `io`.
    if (r < 0) {
        // Interrupted by the deadline: the source did not answer in time.
        info.error = r == AVERROR_EXIT && !guard.cancelled() && guard.late() ? AVERROR(ETIMEDOUT) : r;
        // The checks below would open the source directly, past the loader, so only the error is
        // reported here.
        if (throughLoader) return info;
        // An HTTP status means the server answered over a finished connection, so the certificate
        // cannot be the cause.
        const bool http = r == AVERROR_HTTP_BAD_REQUEST || r == AVERROR_HTTP_UNAUTHORIZED ||
                          r == AVERROR_HTTP_FORBIDDEN || r == AVERROR_HTTP_NOT_FOUND ||
                          r == AVERROR_HTTP_OTHER_4XX || r == AVERROR_HTTP_SERVER_ERROR;
        if (!url) {
            info.recognisedAs = recognise(address, callback, timeoutMs);
            // A missing path, refused access or a folder says nothing of the content, and an
            // interrupted probe may not have read it; `unrecognised` stays false for these.
            info.unrecognised = info.recognisedAs.empty() && r != AVERROR(ENOENT) && r != AVERROR(EACCES) &&
                                r != AVERROR(EISDIR) && interrupted(&guard) == 0;
        } else if (!http && source.rfind("https://", 0) == 0 && interrupted(&guard) == 0) {
            info.certificateRejected = handshakeNeedsUnverified(source, callback, timeoutMs, guard, &info.certificateFault);
        }
        return info;
    }
    r = avformat_find_stream_info(context, nullptr);
    // An error is tolerated once the header has named streams, since what is known of them can
    // still be described.
    if (r < 0 && context->nb_streams == 0) {
        info.error = r;
        avformat_close_input(&context);
        return info;
    }
    info.opened = true;
    info.container = context->iformat->name != nullptr ? context->iformat->name : "";
    info.containerLong = context->iformat->long_name != nullptr ? context->iformat->long_name : info.container;
    if (context->duration != AV_NOPTS_VALUE && context->duration > 0) info.durationMs = context->duration / 1000;
    // Both container times are in microseconds. A start_time of 1400000 gives an origin of 1400,
    // so a stream whose first timestamp is 1480 ms gets startMs 80.
    const int64_t origin = context->start_time != AV_NOPTS_VALUE ? context->start_time / 1000 : 0;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        const AVCodecParameters* par = stream->codecpar;
        StreamInfo s;
        s.type = typeOf(*stream);
        // A cover picture meets neither branch and keeps the default kOther.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            s.kind = StreamInfo::Kind::kVideo;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            s.kind = StreamInfo::Kind::kAudio;
        }
        s.codec = avcodec_get_name(par->codec_id);
        const AVCodecDescriptor* descriptor = avcodec_descriptor_get(par->codec_id);
        s.codecLong = descriptor != nullptr && descriptor->long_name != nullptr ? descriptor->long_name : s.codec;
        s.decodable = engineDecodes(par->codec_id);
        s.width = par->width;
        s.height = par->height;
        // The display matrix's turn, clockwise, as the engine turns the frames.
        if (const auto* matrix = reinterpret_cast<const int32_t*>(
                av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr))) {
            const double angle = av_display_rotation_get(matrix);
            // FFmpeg's angle is counterclockwise, and NaN for a matrix without a usable turn.
            // Negating and wrapping brings it into [0, 360): 90 becomes 270, and -90 becomes 90.
            if (!std::isnan(angle)) s.rotation = ((-static_cast<int>(std::lround(angle))) % 360 + 360) % 360;
        }
        if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) s.fps = av_q2d(stream->avg_frame_rate);
        s.sampleRate = par->sample_rate;
        s.channels = par->ch_layout.nb_channels;
        s.startMs = toMs(stream->start_time, stream->time_base) - origin;
        info.streams.push_back(s);
    }
    // Must run before the return destroys `io` and `loader`, which the context may still read
    // through. It frees the streams too, so their values were copied above.
    avformat_close_input(&context);
    return info;
}

std::vector<std::string> describeMedia(const MediaInfo& info) {
    std::vector<std::string> lines;
    if (!info.opened) return lines;
    lines.push_back("container: " + info.containerLong + " (" + info.container + "), " +
                    (info.durationMs >= 0 ? "duration " + clockText(info.durationMs) : "no duration (live)"));
    for (const StreamInfo& s : info.streams) {
        std::string line = s.type + ": " + s.codec + " (" + s.codecLong + ")";
        if (s.kind == StreamInfo::Kind::kVideo) {
            if (s.width > 0 && s.height > 0) {
                // The frames come upright: the size turned with them.
                const bool across = s.rotation == 90 || s.rotation == 270;
                // A picture stored as 1920x1080 with rotation 90 is listed as 1080x1920, with the
                // stored size after it. Turns that are no multiple of 90 keep the stored size and
                // get no note.
                line += ", " + std::to_string(across ? s.height : s.width) + "x" +
                        std::to_string(across ? s.width : s.height);
                if (s.rotation == 90 || s.rotation == 180 || s.rotation == 270) {
                    line += " (stored " + std::to_string(s.width) + "x" + std::to_string(s.height) + ", turned " +
                            std::to_string(s.rotation) + " degrees clockwise)";
                }
            }
            if (s.fps > 0) line += ", " + rateText(s.fps);
        } else if (s.kind == StreamInfo::Kind::kAudio) {
            if (s.sampleRate > 0) line += ", " + std::to_string(s.sampleRate) + " Hz";
            if (s.channels > 0) line += ", " + std::to_string(s.channels) + (s.channels == 1 ? " channel" : " channels");
        }
        // Asked before `decodable`: an MJPEG cover picture is in the codec table and would
        // otherwise carry no mark.
        if (s.kind == StreamInfo::Kind::kOther) {
            line += "; not played by the engine";
        } else if (!s.decodable) {
            line += "; the engine has no decoder for it";
        }
        lines.push_back(line);
    }
    return lines;
}

// Specific findings are tried before the bare error code, because a rejected certificate or a
// recognised format comes with a code that would give vaguer words.
std::string describeProbeFailure(const MediaInfo& info) {
    if (info.opened) return std::string();
    if (info.certificateRejected) {
        return info.certificateFault.empty() ? std::string(kCertificateUnverified)
                                            : kCertificateRefused + info.certificateFault;
    }
    if (!info.recognisedAs.empty()) {
        return "it looks like " + info.recognisedAs + " but cannot be read: it is damaged or cut short";
    }
    // FFmpeg's http client answers -1 when the answer to a ranged request
    // starts elsewhere than asked.
    if (info.network && info.error == AVERROR(EPERM)) {
        return "the server's answer to a range request starts elsewhere than asked (its Content-Range does not "
               "match the request)";
    }
    // `unrecognised` is set for local files only, so a URL gets these words through
    // AVERROR_INVALIDDATA alone.
    if (info.error == AVERROR_INVALIDDATA || info.unrecognised) {
        return "not a media file: no format FFmpeg knows recognises its content";
    }
    return ffmpegErrorText(info.error);
}

std::vector<std::string> probeCauses(const MediaInfo& info) {
    std::vector<std::string> causes;
    if (!info.opened) {
        // A cancelled probe tells nothing of the source and adds no cause, nor does a MediaInfo
        // whose error is still 0.
        if (info.error != 0 && info.error != AVERROR_EXIT) causes.push_back(describeProbeFailure(info));
        return causes;
    }
    for (const StreamInfo& s : info.streams) {
        if (s.kind == StreamInfo::Kind::kOther || s.decodable) continue;
        causes.push_back("the engine has no decoder for " + s.codecLong + " (" + s.codec + "), the " +
                         (s.kind == StreamInfo::Kind::kVideo ? "video" : "audio") + " codec of this source");
    }
    return causes;
}

// The margin is strict: of 60000 ms announced, reaching 59000 is a full play and 58999 a short
// one.
bool endedShort(int64_t reachedMs, int64_t announcedMs) {
    return announcedMs > 0 && reachedMs >= 0 && announcedMs - reachedMs > 1000;
}

std::string clockText(int64_t ms) {
    if (ms < 0) ms = 0;
    // Rounding before the split lets the carry reach seconds and minutes: 59960 becomes 60000 and
    // prints "1:00.0", not "0:60.0".
    ms = (ms + 50) / 100 * 100;
    char text[48];
    // Compares the rounded value, so 3599950 ms already prints as "1:00:00.0".
    if (ms >= 3600000) {
        std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld.%lld", static_cast<long long>(ms / 3600000),
                      static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                      static_cast<long long>(ms / 100 % 10));
    } else {
        std::snprintf(text, sizeof(text), "%lld:%02lld.%lld", static_cast<long long>(ms / 60000),
                      static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms / 100 % 10));
    }
    return text;
}

} // namespace zvplay
