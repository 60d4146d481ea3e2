#include "platform/ffext/FFAvio.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <new>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/FFInputFormat.h"

namespace zvplatform {
namespace ffext {

namespace {

constexpr int kDefaultBufferSize = 32768;
constexpr int kProbeBytes = 2048;
constexpr unsigned kRetrySleepUs = 1000;
constexpr size_t kSchemeMax = 128;

// Our connections are laid out as FFmpeg's own URL contexts and protocols in
// every member FFmpeg's avio_close touches (through ffurl_close: class,
// protocol, private context, connected flag; the protocol's close, private
// class, private size and flags). FFmpeg therefore closes an AVIOContext of
// ours like one of its own: the protocol's close, the private context, the
// class's string options and the block, which also holds the URL.
static_assert(offsetof(ZvURLContext, av_class) == 0 && offsetof(ZvURLContext, prot) == 8 &&
                  offsetof(ZvURLContext, priv_data) == 16 && offsetof(ZvURLContext, filename) == 24 &&
                  offsetof(ZvURLContext, flags) == 32 && offsetof(ZvURLContext, is_connected) == 44,
              "FFmpeg's URL-context layout");
static_assert(offsetof(ZvProtocol, url_close) == 64 && offsetof(ZvProtocol, priv_data_class) == 120 &&
                  offsetof(ZvProtocol, priv_data_size) == 128 && offsetof(ZvProtocol, flags) == 132,
              "FFmpeg's URL-protocol layout");

constexpr int kOptFlags = AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM;
const AVOption kUrlOptions[] = {
    {"protocol_whitelist", "allowed protocols (comma-separated)", offsetof(ZvURLContext, protocol_whitelist),
     AV_OPT_TYPE_STRING, {0}, 0, 0, kOptFlags, nullptr},
    {"protocol_blacklist", "refused protocols (comma-separated)", offsetof(ZvURLContext, protocol_blacklist),
     AV_OPT_TYPE_STRING, {0}, 0, 0, kOptFlags, nullptr},
    {"rw_timeout", "longest wait for data of a transfer (microseconds)", offsetof(ZvURLContext, rw_timeout),
     AV_OPT_TYPE_INT64, {0}, 0, static_cast<double>(INT64_MAX), kOptFlags, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_FLAGS, {0}, 0, 0, 0, nullptr},
};

const char* urlItemName(void* obj) {
    const ZvURLContext* h = static_cast<const ZvURLContext*>(obj);
    return h->prot ? h->prot->name : "NULL";
}

const AVClass* urlClass() {
    static const AVClass cls = [] {
        AVClass c{};
        c.class_name = "ZvURLContext";
        c.item_name = urlItemName;
        c.option = kUrlOptions;
        c.version = LIBAVUTIL_VERSION_INT;
        return c;
    }();
    return &cls;
}

bool servedHere(const ZvProtocol* p) { return p && !(p->flags & ZV_URL_PROTOCOL_FLAG_NETWORK); }

bool listAllows(const char* scheme, const char* whitelist, const char* blacklist) {
    if (whitelist && av_match_list(scheme, whitelist, ',') <= 0) return false;
    if (blacklist && av_match_list(scheme, blacklist, ',') > 0) return false;
    return true;
}

// Frees a connection whose protocol close, if due, already ran.
void freeUrl(ZvURLContext* h) {
    if (h->priv_data) {
        if (h->prot->priv_data_class) av_opt_free(h->priv_data);
        av_freep(&h->priv_data);
    }
    av_opt_free(h); // the lists
    h->~ZvURLContext();
    av_free(h); // the URL lives in the same block
}

int urlClose(ZvURLContext* h) {
    int ret = 0;
    if (h->is_connected && h->prot->url_close) ret = h->prot->url_close(h);
    freeUrl(h);
    return ret;
}

int urlOpen(ZvURLContext** out, const ZvProtocol* prot, const char* url, int flags, const AVIOInterruptCB* cb,
            AVDictionary** options) {
    *out = nullptr;
    if ((flags & AVIO_FLAG_READ) && !prot->url_read) return AVERROR(EIO);
    if ((flags & AVIO_FLAG_WRITE) && !prot->url_write) return AVERROR(EIO);
    if (!prot->url_open && !prot->url_open2) return AVERROR(ENOSYS);
    const size_t urlSize = std::strlen(url) + 1;
    void* block = av_mallocz(sizeof(ZvURLContext) + urlSize);
    if (!block) return AVERROR(ENOMEM);
    ZvURLContext* h = new (block) ZvURLContext();
    h->filename = reinterpret_cast<char*>(h + 1);
    std::memcpy(h->filename, url, urlSize);
    h->av_class = urlClass();
    h->prot = prot;
    h->flags = flags;
    if (cb) {
        h->interrupt_callback.callback = cb->callback;
        h->interrupt_callback.opaque = cb->opaque;
    }
    av_opt_set_defaults(h);
    int ret = 0;
    if (prot->priv_data_size > 0) {
        h->priv_data = av_mallocz(static_cast<size_t>(prot->priv_data_size));
        if (!h->priv_data) {
            ret = AVERROR(ENOMEM);
        } else if (prot->priv_data_class) {
            *static_cast<const AVClass**>(h->priv_data) = prot->priv_data_class;
            av_opt_set_defaults(h->priv_data);
        }
    }
    if (ret == 0 && options) {
        ret = av_opt_set_dict(h, options);
        if (ret == 0 && h->priv_data && prot->priv_data_class) ret = av_opt_set_dict(h->priv_data, options);
    }
    if (ret == 0 && !listAllows(prot->name, h->protocol_whitelist, h->protocol_blacklist)) ret = AVERROR(EINVAL);
    if (ret == 0) ret = prot->url_open2 ? prot->url_open2(h, url, flags, options) : prot->url_open(h, url, flags);
    if (ret < 0) {
        freeUrl(h); // never connected: the protocol's close is not due
        return ret;
    }
    h->is_connected = 1;
    *out = h;
    return 0;
}

// Sleeps before another attempt that got no data; false when the wait is
// over (*err says why).
bool waitForData(const ZvURLContext* h, int64_t* waitStart, int* err) {
    if (h->rw_timeout > 0) {
        const int64_t now = av_gettime_relative();
        if (*waitStart == 0) {
            *waitStart = now;
        } else if (now - *waitStart > h->rw_timeout) {
            *err = AVERROR(EIO);
            return false;
        }
    }
    av_usleep(kRetrySleepUs);
    return true;
}

int readPacket(void* opaque, uint8_t* buf, int size) {
    ZvURLContext* h = static_cast<ZvURLContext*>(opaque);
    int64_t waitStart = 0;
    for (;;) {
        if (zv_check_interrupt(&h->interrupt_callback)) return AVERROR_EXIT;
        const int n = h->prot->url_read(h, buf, size);
        if (n > 0) return n;
        if (n == AVERROR(EINTR)) continue;
        if (n != 0 && n != AVERROR(EAGAIN)) return n;
        int err = 0;
        if (!waitForData(h, &waitStart, &err)) return err;
    }
}

int writePacket(void* opaque, uint8_t* buf, int size) {
    ZvURLContext* h = static_cast<ZvURLContext*>(opaque);
    int done = 0;
    int64_t waitStart = 0;
    while (done < size) {
        if (zv_check_interrupt(&h->interrupt_callback)) return AVERROR_EXIT;
        const int n = h->prot->url_write(h, buf + done, size - done);
        if (n > 0) {
            done += n;
            waitStart = 0;
            continue;
        }
        if (n == AVERROR(EINTR)) continue;
        if (n != AVERROR(EAGAIN)) return n < 0 ? n : done;
        int err = 0;
        if (!waitForData(h, &waitStart, &err)) return err;
    }
    return done;
}

int64_t seekPacket(void* opaque, int64_t offset, int whence) {
    ZvURLContext* h = static_cast<ZvURLContext*>(opaque);
    return h->prot->url_seek(h, offset, whence & ~AVSEEK_FORCE);
}

// FFmpeg's own nested open, as a fresh format context has it.
using IoOpenFn = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

IoOpenFn stockOpen() {
    static const IoOpenFn open = [] {
        IoOpenFn fn = nullptr;
        if (AVFormatContext* s = avformat_alloc_context()) {
            fn = s->io_open;
            avformat_free_context(s);
        }
        return fn;
    }();
    return open;
}

int ioOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
    std::string mapped;
    const size_t reserved = strlen(kZvReservedMdlPrefix);
    if (s && s->url && strncmp(s->url, "mem://", 6) == 0 && url && strncmp(url, kZvReservedMdlPrefix, reserved) == 0) {
        mapped = std::string("mdl://") + (url + reserved);
        url = mapped.c_str();
    }
    if (!zv_find_url_protocol(url)) {
        const IoOpenFn open = stockOpen();
        return open ? open(s, pb, url, flags, options) : AVERROR(ENOSYS);
    }
    char scheme[kSchemeMax];
    zv_url_scheme(url, scheme, sizeof(scheme));
    if (!listAllows(scheme, s->protocol_whitelist, s->protocol_blacklist)) return AVERROR(EINVAL);
    return zv_avio_open(pb, url, flags, &s->interrupt_callback, options);
}

// The entry of `options`, else the context's own list.
const char* listOf(AVDictionary* const* options, const char* key, const char* own) {
    const AVDictionaryEntry* e = options ? av_dict_get(*options, key, nullptr, 0) : nullptr;
    return e ? e->value : own;
}

} // namespace

bool zv_url_scheme(const char* url, char* out, size_t size) {
    if (out && size > 0) out[0] = '\0';
    if (!url || !out) return false;
    static const char kSchemeChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
    const size_t n = std::strspn(url, kSchemeChars);
    if (n == 0 || url[n] != ':' || n >= size) return false;
    std::memcpy(out, url, n);
    out[n] = '\0';
    return true;
}

const ZvProtocol* zv_find_url_protocol(const char* url) {
    char scheme[kSchemeMax];
    if (!zv_url_scheme(url, scheme, sizeof(scheme))) return nullptr;
    const ZvProtocol* p = zv_find_protocol(scheme);
    if (servedHere(p)) return p;
    if (char* plus = std::strchr(scheme, '+')) {
        *plus = '\0';
        p = zv_find_protocol(scheme);
        if (servedHere(p) && (p->flags & ZV_URL_PROTOCOL_FLAG_NESTED_SCHEME)) return p;
    }
    return nullptr;
}

int zv_avio_open(AVIOContext** pb, const char* url, int flags, const AVIOInterruptCB* int_cb,
                 AVDictionary** options) {
    if (!pb) return AVERROR(EINVAL);
    *pb = nullptr;
    if (!url || !url[0] || !(flags & AVIO_FLAG_READ_WRITE)) return AVERROR(EINVAL);
    const ZvProtocol* prot = zv_find_url_protocol(url);
    if (!prot) return AVERROR_PROTOCOL_NOT_FOUND;
    ZvURLContext* h = nullptr;
    const int ret = urlOpen(&h, prot, url, flags, int_cb, options);
    if (ret < 0) return ret;

    const int size = h->max_packet_size > 0 ? h->max_packet_size : kDefaultBufferSize;
    unsigned char* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(size)));
    const bool reading = flags & AVIO_FLAG_READ;
    const bool writing = flags & AVIO_FLAG_WRITE;
    AVIOContext* ctx = buffer ? avio_alloc_context(buffer, size, writing ? 1 : 0, h, reading ? readPacket : nullptr,
                                                   writing ? writePacket : nullptr,
                                                   prot->url_seek ? seekPacket : nullptr)
                              : nullptr;
    if (!ctx) {
        av_free(buffer);
        urlClose(h);
        return AVERROR(ENOMEM);
    }
    ctx->seekable = h->is_streamed || !prot->url_seek ? 0 : AVIO_SEEKABLE_NORMAL;
    ctx->max_packet_size = h->max_packet_size;
    ctx->direct = (flags & AVIO_FLAG_DIRECT) ? 1 : 0;
    *pb = ctx;
    return 0;
}

bool zv_avio_is_ours(const AVIOContext* pb) {
    return pb && pb->opaque && (pb->read_packet == readPacket || pb->write_packet == writePacket);
}

ZvURLContext* zv_avio_url_context(AVIOContext* pb) {
    return zv_avio_is_ours(pb) ? static_cast<ZvURLContext*>(pb->opaque) : nullptr;
}

int zv_avio_opt_get(AVIOContext* pb, const char* name, uint8_t** out) {
    if (!out) return AVERROR(EINVAL);
    *out = nullptr;
    if (!pb || !name) return AVERROR(EINVAL);
    void* holder = pb->av_class ? pb : nullptr;
    if (ZvURLContext* h = zv_avio_url_context(pb)) {
        holder = h->priv_data && h->prot && h->prot->priv_data_class ? h->priv_data : nullptr;
    }
    return holder ? av_opt_get(holder, name, AV_OPT_SEARCH_CHILDREN, out) : AVERROR_OPTION_NOT_FOUND;
}

int64_t zv_avio_seek_control(AVIOContext* pb, int64_t pos, int whence) {
    ZvURLContext* h = zv_avio_url_context(pb);
    if (!h) return AVERROR(EINVAL);
    if (!h->prot->url_seek) return AVERROR(ENOSYS);
    return h->prot->url_seek(h, pos, whence);
}

void zv_format_set_io_hooks(AVFormatContext* s) {
    if (s) s->io_open = ioOpen;
}

namespace {
int openInput(AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options);
} // namespace

int zv_avformat_open_input(AVFormatContext** ps, const char* url, const AVInputFormat* fmt,
                           AVDictionary** options) {
    // In-memory HLS opens its segments through our hooks: stock hls may not
    // keep a segment connection open for the next request (it would take ours
    // for its own http context).
    AVDictionary* local = nullptr;
    if (url && strncmp(url, "mem://hls", 9) == 0) {
        if (!options) options = &local;
        av_dict_set(options, "http_persistent", "0", AV_DICT_DONT_OVERWRITE);
    }
    const int ret = openInput(ps, url, fmt, options);
    av_dict_free(&local);
    return ret;
}

namespace {
int openInput(AVFormatContext** ps, const char* url, const AVInputFormat* fmt, AVDictionary** options) {
    if (!ps) return AVERROR(EINVAL);
    AVFormatContext* s = *ps ? *ps : avformat_alloc_context();
    if (!s) return AVERROR(ENOMEM);
    *ps = nullptr;
    zv_format_set_io_hooks(s);

    // Our own input is opened here, so that our probes can see its first bytes.
    AVIOContext* opened = nullptr;
    const bool needsInput = !s->pb && !(fmt && (fmt->flags & AVFMT_NOFILE));
    if (needsInput && url && zv_find_url_protocol(url)) {
        char scheme[kSchemeMax];
        zv_url_scheme(url, scheme, sizeof(scheme));
        int ret = AVERROR(EINVAL);
        if (listAllows(scheme, listOf(options, "protocol_whitelist", s->protocol_whitelist),
                       listOf(options, "protocol_blacklist", s->protocol_blacklist))) {
            ret = zv_avio_open(&opened, url, AVIO_FLAG_READ | s->avio_flags, &s->interrupt_callback, options);
        }
        if (ret >= 0 && !fmt) {
            uint8_t buf[kProbeBytes + AVPROBE_PADDING_SIZE] = {};
            AVProbeData pd{};
            pd.filename = url;
            pd.buf = buf;
            const int n = avio_read_partial(opened, buf, kProbeBytes);
            pd.buf_size = n > 0 ? n : 0;
            // One fill of the buffer: going back stays inside it.
            if (avio_seek(opened, 0, SEEK_SET) < 0) ret = AVERROR(EIO);
            fmt = zv_probe_input_format(&pd, nullptr);
        }
        if (ret < 0) {
            avio_close(opened);
            avformat_free_context(s);
            return ret;
        }
        s->pb = opened;
    } else if (!fmt) {
        uint8_t buf[AVPROBE_PADDING_SIZE] = {};
        AVProbeData pd{};
        pd.filename = url ? url : "";
        pd.buf = buf;
        fmt = zv_probe_input_format(&pd, nullptr); // by name alone
    }

    const int ret = avformat_open_input(&s, url, fmt, options);
    if (ret < 0) {
        avio_close(opened); // FFmpeg freed the context and left the input to its opener
        return ret;
    }
    // The input goes with the context, as if FFmpeg had opened it.
    if (opened) s->flags &= ~AVFMT_FLAG_CUSTOM_IO;
    *ps = s;
    return ret;
}
} // namespace

} // namespace ffext
} // namespace zvplatform
