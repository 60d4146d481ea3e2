/*
 * Opens URLs of the engine's own protocols as FFmpeg AVIOContexts, hands other URLs to FFmpeg, and
 * can report the bytes read by FFmpeg's http connections. zv_find_url_protocol makes that choice
 * for zv_io_open, for inputs opened by zv_avformat_open_input, and for nested opens that reach the
 * ioOpen hook. An own connection is a ZvURLContext built by urlOpen and driven through readPacket,
 * writePacket and seekPacket. Reporting swaps a connection's read function and interrupt record
 * for tapRead and an interned ReadTap; those records live in one locked table until
 * zv_avio_release_reports.
 */
#include "platform/ffext/FFAvio.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <iterator>
#include <vector>

extern "C" {
#include <libavformat/version.h>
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
// Smaller than kDefaultBufferSize, so with that buffer size the probe bytes of openInput stay
// buffered and seeking back to 0 needs no protocol seek.
constexpr int kProbeBytes = 2048;
constexpr unsigned kRetrySleepUs = 1000;
// Includes the terminator, so a scheme can have up to 127 characters.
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
// av_opt_set_dict writes these by offset into ZvURLContext, and av_opt_free releases the two
// strings. The entry with a null name ends the table.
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

// Contexts keep a pointer to the class for as long as they live, so it is a function static,
// initialised once even if several threads open at the same time.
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

// A protocol flagged as network counts as not served here; its URLs go to FFmpeg.
bool servedHere(const ZvProtocol* p) { return p && !(p->flags & ZV_URL_PROTOCOL_FLAG_NETWORK); }

// A null list restricts nothing, and the blacklist wins over the whitelist: "mem" with whitelist
// "file,mem" passes the first test, but blacklist "mem" then refuses it.
bool listAllows(const char* scheme, const char* whitelist, const char* blacklist) {
    if (whitelist && av_match_list(scheme, whitelist, ',') <= 0) return false;
    if (blacklist && av_match_list(scheme, blacklist, ',') > 0) return false;
    return true;
}

// Frees a connection whose protocol close, if due, already ran.
void freeUrl(ZvURLContext* h) {
    if (h->priv_data) {
        // The options of the private context must be freed while its memory still exists; likewise
        // av_opt_free(h) reads h's class and has to come before the destructor.
        if (h->prot->priv_data_class) av_opt_free(h->priv_data);
        av_freep(&h->priv_data);
    }
    av_opt_free(h); // the lists
    h->~ZvURLContext();
    av_free(h); // the URL lives in the same block
}

int urlClose(ZvURLContext* h) {
    int ret = 0;
    // The protocol's close still needs the private context, so it runs before freeUrl. Its result
    // is returned although the connection is gone either way.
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
    // One zeroed block holds the context and, right behind it, a copy of the URL. The caller's
    // string need not outlive the call, and a single av_free releases both.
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
    // av_opt_set_dict removes the entries it recognises. The context picks its options first, the
    // private context next, and url_open2 receives what is left.
    if (ret == 0 && options) {
        ret = av_opt_set_dict(h, options);
        if (ret == 0 && h->priv_data && prot->priv_data_class) ret = av_opt_set_dict(h->priv_data, options);
    }
    // Checked after the options are applied, because the lists may have arrived in them, and
    // before the protocol opens anything.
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
    // The clock starts at the first attempt without data, with *waitStart == 0 meaning not
    // started. With rw_timeout 5000 the wait ends at the first check more than 5000 microseconds
    // later; with 0 it has no limit of its own and only data, an error or an interrupt ends it.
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
    // Zero and EAGAIN both mean no data yet and lead to a sleep; EINTR retries at once. A protocol
    // must therefore signal its end with a negative code such as AVERROR_EOF, which is passed on
    // to FFmpeg. The interrupt callback is asked before each attempt, so a waiting read can be
    // cancelled.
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
            // Short writes are continued: of 1000 bytes, a first call may take 600 and the next
            // gets the remaining 400. Progress also restarts the timeout, which thus limits one
            // stall and not the whole transfer.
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
    // AVSEEK_FORCE is a hint for FFmpeg's own layer and is stripped. AVSEEK_SIZE still passes
    // through, so url_seek has to answer or refuse it.
    return h->prot->url_seek(h, offset, whence & ~AVSEEK_FORCE);
}

// ---- network read reports

// The head of FFmpeg's URL context (libavformat/url.h) up to its interrupt
// record, as the FFmpeg release below lays it out; another release may move
// it, so the layout is checked again before building against one.
static_assert(LIBAVFORMAT_VERSION_MAJOR == 59 && LIBAVFORMAT_VERSION_MINOR == 27,
              "FFmpeg's URL-context head is known for libavformat 59.27 only");
// An overlay, used only by casting the opaque pointer of an FFmpeg connection and never allocated
// here. The order and types of the members are what matter, not their names.
struct StockUrlHead {
    const AVClass* av_class;
    const void* prot;
    void* priv_data;
    char* filename;
    int flags;
    int max_packet_size;
    int is_streamed;
    int is_connected;
    AVIOInterruptCB interrupt_callback;
};

// A reporting connection's interrupt record: the opener's callback and the
// opaque its reads are reported with. FFmpeg copies the record into the
// connections it nests and frees them without telling us, so a record is
// kept, one per distinct triple, until zv_avio_release_reports of its
// interrupt opaque.
struct ReadTap {
    int (*callback)(void*);
    void* opaque;
    intptr_t reportOpaque;
};

struct TapKey {
    int (*callback)(void*);
    void* opaque;
    intptr_t reportOpaque;
    bool operator==(const TapKey& o) const {
        return callback == o.callback && opaque == o.opaque && reportOpaque == o.reportOpaque;
    }
};

struct TapKeyHash {
    size_t operator()(const TapKey& k) const {
        size_t h = std::hash<const void*>()(reinterpret_cast<const void*>(k.callback));
        h = h * 31 + std::hash<const void*>()(k.opaque);
        return h * 31 + std::hash<intptr_t>()(k.reportOpaque);
    }
};

// The mutex guards the map only. The records are const once interned, so tapInterrupt and tapRead
// use them without locking.
struct TapTable {
    std::mutex mutex;
    std::unordered_map<TapKey, std::unique_ptr<const ReadTap>, TapKeyHash> taps;
};

TapTable& tapTable() {
    // Deliberately never destroyed, because a connection on another thread may still use its
    // record while the process exits.
    static TapTable* table = new TapTable; // outlives exit
    return *table;
}

// Forwards to the opener's callback, or answers 0 (do not interrupt) if there was none. Its
// address is also the mark by which tapOf recognises a replaced record.
int tapInterrupt(void* opaque) {
    const ReadTap* tap = static_cast<const ReadTap*>(opaque);
    return tap->callback ? tap->callback(tap->opaque) : 0;
}

// Equal triples share one record, so repeated opens with the same callback and opaques do not grow
// the table. The record sits behind a unique_ptr, so its address stays the same when the map
// rehashes. Null when memory runs out.
const ReadTap* internTap(const AVIOInterruptCB& cb, intptr_t reportOpaque) {
    TapTable& table = tapTable();
    const TapKey key{cb.callback, cb.opaque, reportOpaque};
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.taps.find(key);
    if (found != table.taps.end()) return found->second.get();
    std::unique_ptr<const ReadTap> tap(new (std::nothrow) ReadTap{cb.callback, cb.opaque, reportOpaque});
    if (!tap) return nullptr;
    const ReadTap* raw = tap.get();
    table.taps.emplace(key, std::move(tap));
    return raw;
}

using ReadFn = int (*)(void*, uint8_t*, int);
// FFmpeg's read of its URL contexts: one function for all of them.
std::atomic<ReadFn> gStockRead{nullptr};

const ReadTap* tapOf(const void* urlContext) {
    const AVIOInterruptCB& cb = static_cast<const StockUrlHead*>(urlContext)->interrupt_callback;
    return cb.callback == tapInterrupt ? static_cast<const ReadTap*>(cb.opaque) : nullptr;
}

int tapRead(void* opaque, uint8_t* buf, int size) {
    // gStockRead is filled before tapRead is installed on a connection, so it is not null here.
    // Only positive results are reported; errors and the end of the stream just pass through.
    const int n = gStockRead.load(std::memory_order_acquire)(opaque, buf, size);
    if (n > 0) {
        const IoReadFn report = zv_io_callbacks().ioRead;
        const ReadTap* tap = tapOf(opaque);
        if (report && tap) report(static_cast<long>(tap->reportOpaque), kZvNetworkReadType, n);
    }
    return n;
}

bool isHttp(const char* url) {
    const char* name = url ? avio_find_protocol_name(url) : nullptr;
    return name && (std::strcmp(name, "http") == 0 || std::strcmp(name, "https") == 0);
}

// Stock hls keeps a segment or playlist connection for its next request
// when http_persistent is on, and then needs it as FFmpeg's own.
bool keptByStockHls(AVFormatContext* s) {
    if (!s->pb || !s->iformat || std::strcmp(s->iformat->name, "hls") != 0 || !s->priv_data) return false;
    // Starts at 1 so that a failed option lookup counts as persistent, and the connection is then
    // left as FFmpeg made it.
    int64_t persistent = 1;
    av_opt_get_int(s->priv_data, "http_persistent", 0, &persistent);
    return persistent != 0;
}

// FFmpeg's own nested open, as a fresh format context has it.
using IoOpenFn = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

IoOpenFn stockOpen() {
    static const IoOpenFn open = [] {
        IoOpenFn fn = nullptr;
        // avformat_alloc_context installs FFmpeg's default io_open. It is taken from a throwaway
        // context because the contexts opened here have it replaced by ioOpen. If it stays null,
        // ioOpen answers ENOSYS.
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
        if (!open) return AVERROR(ENOSYS);
        // Read before the open, which replaces the dictionary with the entries it did not use.
        // Without an opaque in the options, the nested connection inherits that of the parent's
        // input, so segments are reported like their playlist.
        intptr_t opaque = zv_report_opaque(options);
        if (opaque == 0 && s->pb) opaque = zv_avio_report_opaque(s->pb);
        const int ret = open(s, pb, url, flags, options);
        if (ret >= 0 && opaque != 0 && !keptByStockHls(s)) zv_avio_report_reads(*pb, url, opaque, &s->interrupt_callback);
        return ret;
    }
    char scheme[kSchemeMax];
    zv_url_scheme(url, scheme, sizeof(scheme));
    // urlOpen sees only lists passed in the options, so the format context's own lists have to be
    // applied here.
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

    // A protocol that sets a packet size in its open gets a buffer of exactly that size, so one
    // fill asks for at most one packet.
    const int size = h->max_packet_size > 0 ? h->max_packet_size : kDefaultBufferSize;
    unsigned char* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(size)));
    const bool reading = flags & AVIO_FLAG_READ;
    const bool writing = flags & AVIO_FLAG_WRITE;
    AVIOContext* ctx = buffer ? avio_alloc_context(buffer, size, writing ? 1 : 0, h, reading ? readPacket : nullptr,
                                                   writing ? writePacket : nullptr,
                                                   prot->url_seek ? seekPacket : nullptr)
                              : nullptr;
    if (!ctx) {
        // No AVIOContext took ownership, so the buffer and the connection are released separately.
        // After success both belong to the context, and avio_close ends them.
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

intptr_t zv_report_opaque(AVDictionary* const* options) {
    if (!options) return 0;
    // The first key with a nonzero number wins: "zv_opaque" = "0" with "aptr" = "42" gives 42.
    // Zero doubles as the answer for no opaque, and the dictionary is left unchanged.
    for (const char* key : {"zv_opaque", "aptr"}) {
        const AVDictionaryEntry* e = av_dict_get(*options, key, nullptr, 0);
        const uintptr_t value = e && e->value ? std::strtoull(e->value, nullptr, 10) : 0;
        if (value != 0) return static_cast<intptr_t>(value);
    }
    return 0;
}

bool zv_avio_report_reads(AVIOContext* pb, const char* url, intptr_t opaque, const AVIOInterruptCB* int_cb) {
    if (!pb || opaque == 0 || pb->write_flag || !pb->opaque || !isHttp(url)) return false;
    // A connection keeps the first opaque it was given; asking again succeeds only with the same
    // one.
    if (pb->read_packet == tapRead) return zv_avio_report_opaque(pb) == opaque; // already reporting
    StockUrlHead* head = static_cast<StockUrlHead*>(pb->opaque);
    // Only the class pointer, the first member, is read until the name proves this is an FFmpeg
    // URL context. Our own contexts have the class name "ZvURLContext" and are turned away here.
    if (!pb->read_packet || !head->av_class || !head->av_class->class_name ||
        std::strcmp(head->av_class->class_name, "URLContext") != 0) {
        return false;
    }
    // Only a record that is still the opener's, as we expect it where the
    // layout above holds.
    const AVIOInterruptCB opener = int_cb ? *int_cb : AVIOInterruptCB{nullptr, nullptr};
    if (head->interrupt_callback.callback != opener.callback || head->interrupt_callback.opaque != opener.opaque) {
        return false;
    }
    ReadFn expected = nullptr;
    // The first reported connection stores FFmpeg's read function. For later ones the exchange
    // fails and loads the stored function into expected, which must equal this connection's; a
    // different one could not be served by the single gStockRead.
    if (!gStockRead.compare_exchange_strong(expected, pb->read_packet, std::memory_order_acq_rel) &&
        expected != pb->read_packet) {
        return false;
    }
    const ReadTap* tap = internTap(head->interrupt_callback, opaque);
    if (!tap) return false;
    // Changed only after the last step that can fail, so a false return leaves the connection as
    // it was. pb->opaque remains FFmpeg's context, which keeps its seek and close working.
    head->interrupt_callback.callback = tapInterrupt;
    head->interrupt_callback.opaque = const_cast<ReadTap*>(tap);
    pb->read_packet = tapRead;
    return true;
}

intptr_t zv_avio_report_opaque(const AVIOContext* pb) {
    // The read function is compared first, because the StockUrlHead overlay is only valid on an
    // FFmpeg connection that was tapped.
    const ReadTap* tap = pb && pb->opaque && pb->read_packet == tapRead ? tapOf(pb->opaque) : nullptr;
    return tap ? tap->reportOpaque : 0;
}

// Drops the records of this interrupt opaque, whatever their callback or report opaque. Call it
// only after the connections opened with it are closed: they, and the ones nested in them, point
// straight at the erased records. Records with a null opaque stay.
void zv_avio_release_reports(const void* interruptOpaque) {
    if (!interruptOpaque) return;
    TapTable& table = tapTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (auto it = table.taps.begin(); it != table.taps.end();) {
        it = it->first.opaque == interruptOpaque ? table.taps.erase(it) : std::next(it);
    }
}

size_t zv_avio_report_record_count() {
    TapTable& table = tapTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.taps.size();
}

int zv_io_open(AVIOContext** pb, const char* url, int flags, const AVIOInterruptCB* int_cb,
               AVDictionary** options) {
    if (zv_find_url_protocol(url)) return zv_avio_open(pb, url, flags, int_cb, options);
    const intptr_t opaque = zv_report_opaque(options);
    const int ret = avio_open2(pb, url, flags, int_cb, options);
    // The result is ignored on purpose: a connection that cannot be tapped still works, only
    // without reports.
    if (ret >= 0 && opaque != 0) zv_avio_report_reads(*pb, url, opaque, int_cb);
    return ret;
}

bool zv_avio_is_ours(const AVIOContext* pb) {
    // Recognised by function address. A read-only context has no write function and a write-only
    // one no read function, so one match is enough.
    return pb && pb->opaque && (pb->read_packet == readPacket || pb->write_packet == writePacket);
}

ZvURLContext* zv_avio_url_context(AVIOContext* pb) {
    return zv_avio_is_ours(pb) ? static_cast<ZvURLContext*>(pb->opaque) : nullptr;
}

namespace {
// What answers the options of an input: for one of our contexts its
// protocol's private context, for FFmpeg's the context itself (its classes
// reach the connection); null when nothing does.
void* optionHolder(AVIOContext* pb) {
    if (ZvURLContext* h = zv_avio_url_context(pb)) {
        // The options API expects a class pointer at the start of the object, which the private
        // context has only if its protocol declares a class.
        return h->priv_data && h->prot && h->prot->priv_data_class ? h->priv_data : nullptr;
    }
    return pb && pb->av_class ? pb : nullptr;
}
} // namespace

// On success *out is a string allocated by FFmpeg, which the caller frees with av_free; on failure
// it is null.
int zv_avio_opt_get(AVIOContext* pb, const char* name, uint8_t** out) {
    if (!out) return AVERROR(EINVAL);
    *out = nullptr;
    if (!pb || !name) return AVERROR(EINVAL);
    void* holder = optionHolder(pb);
    return holder ? av_opt_get(holder, name, AV_OPT_SEARCH_CHILDREN, out) : AVERROR_OPTION_NOT_FOUND;
}

int zv_avio_opt_get_int(AVIOContext* pb, const char* name, int64_t* out) {
    if (!out || !pb || !name) return AVERROR(EINVAL);
    void* holder = optionHolder(pb);
    return holder ? av_opt_get_int(holder, name, AV_OPT_SEARCH_CHILDREN, out) : AVERROR_OPTION_NOT_FOUND;
}

// Calls the protocol directly, past the AVIOContext: its buffer and position do not change, and
// whence arrives unmodified, unlike in seekPacket. FFmpeg's own contexts get EINVAL.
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
    // With http_persistent off, keptByStockHls also answers false, so the nested http reads can be
    // reported. A value set by the caller is not overwritten. The local dictionary stands in when
    // the caller passed none, and it is freed after the open.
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
    // Takes over the caller's context. As with avformat_open_input, a failed open frees it and
    // leaves *ps null.
    AVFormatContext* s = *ps ? *ps : avformat_alloc_context();
    if (!s) return AVERROR(ENOMEM);
    *ps = nullptr;
    // Must precede avformat_open_input, since reading the header can already open nested URLs.
    zv_format_set_io_hooks(s);

    // Our own input is opened here, so that our probes can see its first bytes.
    AVIOContext* opened = nullptr;
    // An input set by the caller, or a format that does its own I/O, leaves nothing to open here.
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
            // The zeroed tail is the padding FFmpeg's probes may read past the data. A failed or
            // empty read gives buf_size 0, which leaves the name to go by.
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
            // Nothing has been handed to FFmpeg yet, so both the input and the context are
            // released here; avio_close accepts null if the open itself failed.
            avio_close(opened);
            avformat_free_context(s);
            return ret;
        }
        s->pb = opened;
    } else if (!fmt) {
        // Reached when the input is not one of ours or was supplied by the caller. No bytes are
        // read, so a supplied input keeps its position. If no format is found, fmt stays null and
        // FFmpeg probes by itself.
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
