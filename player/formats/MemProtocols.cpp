/*
 * Gives FFmpeg's I/O layer three in-process URL schemes: mem serves the text of its own URL,
 * memorydatasource reads from an object the host registered under a number, and hlsproxy forwards
 * to a function table the host supplies. Each scheme has a private context, its open, read and
 * close callbacks, and a descriptor that hands both to the protocol registry. For the last two the
 * host has to register first: their opens look up the number or the current table and refuse when
 * there is none. Those registrations are process-wide and guarded by mutexes or atomics, while a
 * context belongs to one open URL.
 */
#include "player/formats/MemProtocols.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/ProtocolRegistry.h"

using zvplatform::ffext::ZvProtocol;
using zvplatform::ffext::ZvURLContext;

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {
namespace {

constexpr int kEIO = AVERROR(EIO);
constexpr int kEINVAL = AVERROR(EINVAL);

// ---------------------------------------------------------------- mem

struct MemContext {
    // libavutil finds the option table through the first pointer of the object, so the class
    // pointer has to stay the first member.
    const AVClass* cls;
    // Private copy of the URL text, allocated with av_malloc. It ends in a NUL that size leaves
    // out.
    char* data;
    int64_t size;
    // Can lie outside 0..size after a seek; mem_read tests the range, not mem_seek.
    int64_t position;
    uint64_t aptr;
    uint64_t gsc;
    char* headers;
    char* user_agent;
    char* cookies;
    int multiple_requests;
    int reconnect;
    int reconnect_count;
    int reconnect_delay_max;
    int is_redirect;
    int r_cache_mode;
    int r_auto_range;
    int64_t auto_range_offset;
    int prerender_opt;
    int timeout;
    int recv_buffer_size;
    int seek_reopen;
};

// libavutil writes options through byte offsets, so the type in a row has to match its field: a
// 64-bit row on an int field would overwrite the neighbour.
#define OFF(x) offsetof(MemContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM
// libavutil refuses a number outside a row's minimum and maximum instead of clamping it:
// reconnect_count takes 0 to 3, so 4 is an error. The row with the null name ends the table and
// must stay last.
const AVOption kMemOptions[] = {
    {"aptr", "", OFF(aptr), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0, static_cast<double>(UINT64_MAX), D, nullptr},
    {"gsc", "", OFF(gsc), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0, static_cast<double>(UINT64_MAX), D, nullptr},
    {"headers", "", OFF(headers), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"user_agent", "", OFF(user_agent), AV_OPT_TYPE_STRING, {.str = "daduvuda(default)58.76.100"}, 0, 0, D, nullptr},
    {"cookies", "", OFF(cookies), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"multiple_requests", "", OFF(multiple_requests), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"reconnect", "", OFF(reconnect), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"reconnect_count", "", OFF(reconnect_count), AV_OPT_TYPE_INT, {.i64 = 3}, 0, 3, D, nullptr},
    {"reconnect_delay_max", "", OFF(reconnect_delay_max), AV_OPT_TYPE_INT, {.i64 = 120}, 0, 4294, D, nullptr},
    {"is_redirect", "", OFF(is_redirect), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, D, nullptr},
    {"r_cache_mode", "", OFF(r_cache_mode), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 2, D, nullptr},
    {"r_auto_range", "", OFF(r_auto_range), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"auto_range_offset", "", OFF(auto_range_offset), AV_OPT_TYPE_INT64, {.i64 = 0}, 0, 5242880, D, nullptr},
    {"optimize_start_time_prerender", "", OFF(prerender_opt), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"timeout", "", OFF(timeout), AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, D, nullptr},
    {"recv_buffer_size", "", OFF(recv_buffer_size), AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, D, nullptr},
    {"mdl_seek_reopen", "", OFF(seek_reopen), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kMemClass = {"mem", av_default_item_name, kMemOptions, LIBAVUTIL_VERSION_INT, 0, 0,
                           AV_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr, nullptr};

// "mem://hls" and the like: what a trace may show of a manifest URL.
std::string memKind(const char* url) {
    std::string kind;
    for (const char* p = url; *p && kind.size() < 24; ++p) {
        const char c = *p;
        if (!(isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '/')) break;
        kind += c;
    }
    return kind;
}

// The URL text is itself the content: it is copied whole, scheme included, and mem_read serves the
// copy, so the caller's string is not needed after the open.
int mem_open(ZvURLContext* h, const char* url, int, AVDictionary**) {
    auto* c = static_cast<MemContext*>(h->priv_data);
    if (!url) return AVERROR_INVALIDDATA;
    std::string text = url;
    // The rewrite comes before the allocation because it can change the length; buffer and size
    // must both be taken from the rewritten text.
    if (text.compare(0, 9, "mem://hls") == 0) text = mapMdlSegmentsToReservedHost(text);
    c->data = static_cast<char*>(av_malloc(text.size() + 1));
    if (!c->data) return AVERROR(ENOMEM);
    memcpy(c->data, text.c_str(), text.size() + 1);
    c->size = static_cast<int64_t>(text.size());
    c->position = 0;
    av_log(c, AV_LOG_TRACE, "mem_open:%s size:%" PRId64 "\n", memKind(url).c_str(), c->size);
    return 0;
}

int mem_read(ZvURLContext* h, unsigned char* buf, int size) {
    auto* c = static_cast<MemContext*>(h->priv_data);
    // Seeks are stored unchecked, so a position before the start or past the end is caught here
    // and reads as end of file.
    if (c->position >= c->size || c->position < 0) return AVERROR_EOF;
    // A short read at the end is normal: with size 10, position 8 and a request for 4, two bytes
    // are copied and the next call answers end of file.
    const int64_t n = std::min<int64_t>(c->size - c->position, size);
    memcpy(buf, c->data + c->position, static_cast<size_t>(n));
    c->position += n;
    return static_cast<int>(n);
}

// Only moves the position, without touching the data. SEEK_END adds the offset to the size, so -4
// on 10 bytes gives position 6.
int64_t mem_seek(ZvURLContext* h, int64_t position, int whence) {
    auto* c = static_cast<MemContext*>(h->priv_data);
    switch (whence) {
    case SEEK_SET: c->position = position; return 0;
    case SEEK_CUR: c->position += position; return 0;
    case SEEK_END: c->position = c->size + position; return 0;
    // FFmpeg's size query: it answers the length and must leave the position alone.
    case AVSEEK_SIZE: return c->size;
    default: return 0;
    }
}

int mem_close(ZvURLContext* h) {
    auto* c = static_cast<MemContext*>(h->priv_data);
    // av_freep also clears the pointer, so a second close frees nothing.
    av_freep(&c->data);
    return 0;
}

// ---------------------------------------------------------------- memorydatasource

std::mutex gSourcesMutex;
// Keyed by the number that appears in the URL. An entry whose source has died stays until it is
// unregistered, but its lock() gives null. Guarded by gSourcesMutex, as is gNextSource.
std::map<int64_t, std::weak_ptr<IMemoryDataSource>> gSources;
// Counts up and is not reused, so an old URL cannot reach a source registered later.
int64_t gNextSource = 1;

// The descriptor gives this context to the registry as a byte count, so no constructor runs on it.
// The C++ objects are therefore held by pointer, created in mds_open and deleted in mds_release.
struct MemoryDataSourceContext {
    const AVClass* cls;
    int handle;
    int version;
    std::string* fileName;
    int64_t position;
    // Asked once at open; AVSEEK_SIZE answers this stored value. It is -1 until the source has
    // been opened.
    int64_t size;
    std::weak_ptr<IMemoryDataSource>* source;
};

const AVOption kNoOptions[] = {{nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr}};
const AVClass kMdsClass = {"memorydatasource", av_default_item_name, kNoOptions, LIBAVUTIL_VERSION_INT, 0, 0,
                           AV_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr, nullptr};

// Callbacks hold the returned pointer for the length of one call, so the host cannot destroy the
// source in the middle of a read. Null means that the open failed or that the host dropped the
// source.
std::shared_ptr<IMemoryDataSource> sourceOf(MemoryDataSourceContext* c) {
    return c && c->source ? c->source->lock() : nullptr;
}

// Clears both pointers after deleting, so it can run again on the same context.
void mds_release(MemoryDataSourceContext* c) {
    delete c->source;
    c->source = nullptr;
    delete c->fileName;
    c->fileName = nullptr;
}

int mds_open(ZvURLContext* h, const char* url, int) {
    auto* c = static_cast<MemoryDataSourceContext*>(h->priv_data);
    c->handle = -1;
    c->position = 0;
    c->size = -1;
    if (zvplatform::ffext::zv_check_interrupt(&h->interrupt_callback)) return AVERROR_EXIT;
    const char* rest = url ? url : "";
    const size_t schemeLength = strlen("memorydatasource://");
    if (strncmp(rest, "memorydatasource://", schemeLength) == 0) rest += schemeLength;
    char* end = nullptr;
    // strtoll reports overflow only through errno, so errno has to be cleared first. No digits
    // leave end at rest, and both cases count as having no number.
    errno = 0;
    const long long number = strtoll(rest, &end, 10);
    const bool hasNumber = end != rest && errno == 0;
    std::shared_ptr<IMemoryDataSource> source;
    if (hasNumber) {
        // The lock covers only the lookup. The strong pointer taken here keeps the source alive
        // afterwards, and its own methods run without the registry locked.
        std::lock_guard<std::mutex> lock(gSourcesMutex);
        auto it = gSources.find(number);
        if (it != gSources.end()) source = it->second.lock();
    }
    if (!source) {
        av_log(c, AV_LOG_ERROR, "non media datasource pointer\n");
        return kEINVAL;
    }
    // Everything after the digits is the name, including a leading slash.
    c->fileName = new std::string(end);
    c->version = source->getMDSVersion();
    c->handle = source->open(*c->fileName);
    // source is still unset here, so a later mds_close finds no source and does not close a handle
    // that was never opened.
    if (c->handle < 0) {
        mds_release(c);
        return kEINVAL;
    }
    // Held weakly, so an open URL does not extend the life of the host's object.
    c->source = new std::weak_ptr<IMemoryDataSource>(source);
    c->size = source->getSize(c->handle);
    av_log(c, AV_LOG_INFO, "mds file:%s, size:%" PRId64 "\n", rest, c->size);
    return 0;
}

int mds_read(ZvURLContext* h, unsigned char* buf, int size) {
    auto* c = static_cast<MemoryDataSourceContext*>(h->priv_data);
    std::shared_ptr<IMemoryDataSource> source = sourceOf(c);
    if (!source) return kEINVAL;
    const int64_t n = source->readAt(c->handle, c->position, buf, 0, size);
    av_log(c, AV_LOG_DEBUG, "mds recv size:%d\n", static_cast<int>(n));
    // The source reports end and failure alike as a negative number, and both become end of file.
    // Zero means nothing has arrived yet and becomes EAGAIN, so that the caller tries again.
    if (n < 0) return AVERROR_EOF;
    if (n == 0) return AVERROR(EAGAIN);
    c->position += n;
    return static_cast<int>(n);
}

// Takes SEEK_SET, SEEK_CUR and AVSEEK_SIZE; SEEK_END is refused. The position changes only after
// the source has accepted the target, so a failed seek leaves reading where it was.
int64_t mds_seek(ZvURLContext* h, int64_t position, int whence) {
    auto* c = static_cast<MemoryDataSourceContext*>(h->priv_data);
    std::shared_ptr<IMemoryDataSource> source = sourceOf(c);
    if (!source) return kEINVAL;
    if (whence == AVSEEK_SIZE) {
        av_log(c, AV_LOG_TRACE, "%s: AVSEEK_SIZE: %" PRId64 "\n", "mds_seek", c->size);
        return c->size;
    }
    int64_t target;
    if (whence == SEEK_SET) {
        target = position;
    } else if (whence == SEEK_CUR) {
        target = c->position + position;
    } else {
        return kEINVAL;
    }
    av_log(c, AV_LOG_TRACE, "%s: %" PRId64 "\n", "mds_seek", position);
    if (target < 0) return kEINVAL;
    // A null buffer with size 0 moves no bytes and only asks whether the target can be read.
    const int64_t answer = source->readAt(c->handle, target, nullptr, 0, 0);
    av_log(c, AV_LOG_INFO, "mds seek:%" PRId64 " ret:%" PRId64 "\n", target, answer);
    if (answer < 0) return AVERROR_EOF;
    c->position = target;
    return target;
}

int mds_close(ZvURLContext* h) {
    auto* c = static_cast<MemoryDataSourceContext*>(h->priv_data);
    std::shared_ptr<IMemoryDataSource> source = sourceOf(c);
    // With the source gone there is nothing to close the handle on, but the context's own objects
    // still have to be freed.
    if (!source) {
        mds_release(c);
        return kEINVAL;
    }
    source->close(c->handle);
    av_log(c, AV_LOG_INFO, "mds close file:%s\n", c->fileName ? c->fileName->c_str() : "");
    mds_release(c);
    return 0;
}

// ---------------------------------------------------------------- hlsproxy

struct HlsRequest {
    int32_t timeout;
    // Comes from strdup, since hls_free_request returns it with free().
    char* requestHeaders;
    // Starts null and is not filled here. Whatever the table's functions put in must come from
    // malloc, because hls_free_request frees it.
    char* replyHeaders;
};

struct HlsInterrupt {
    int (*callback)(void*);
    void* opaque;
    int32_t extra;
};

// Layout shared with the host, which passes it as an untyped pointer: the order and types of the
// members are a contract, and version comes first so that it can be checked before the rest is
// used.
struct HlsProxyTable {
    int32_t version;
    void* (*create)(const char* url, HlsRequest* request);
    void (*setInterrupt)(void* handle, HlsInterrupt cb);
    int (*open)(void* handle, int flags);
    int (*read)(void* handle, unsigned char* buffer, int size);
    int (*close)(void* handle);
    void (*release)(void* handle);
};

std::mutex gHlsMutex;
// Entries are not removed, so a context can keep a plain pointer to its table. Each table has its
// own allocation, so growth of the vector does not move it.
std::vector<std::unique_ptr<HlsProxyTable>> gHlsTables;
std::atomic<const HlsProxyTable*> gHlsProxy{nullptr};

bool hlsComplete(const HlsProxyTable* t) {
    return t && t->create && t->setInterrupt && t->open && t->read && t->close && t->release;
}

struct HlsProxyContext {
    const AVClass* cls;
    void* handle;
    HlsRequest* request;
    char* headers;
    int seek_reopen;
    int read_source;
    int timeout;
    int reconnect_count;
    int reconnect_delay_max;
    char* user_agent;
    // The table that created the handle. Read and close go through it and not through gHlsProxy,
    // so a table registered meanwhile is not given a handle it did not create.
    const HlsProxyTable* table;
};

#undef D
#define HOFF(x) offsetof(HlsProxyContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM
// Both spellings of the user agent write the same field, so the one set last wins.
const AVOption kHlsOptions[] = {
    {"headers", "", HOFF(headers), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"mdl_seek_reopen", "", HOFF(seek_reopen), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"r_cache_mode", "", HOFF(read_source), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 2, D, nullptr},
    {"timeout", "", HOFF(timeout), AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, D, nullptr},
    {"reconnect_count", "", HOFF(reconnect_count), AV_OPT_TYPE_INT, {.i64 = 3}, 0, 3, D, nullptr},
    {"reconnect_delay_max", "", HOFF(reconnect_delay_max), AV_OPT_TYPE_INT, {.i64 = 120}, 0, 4294, D, nullptr},
    {"user_agent", "", HOFF(user_agent), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"user-agent", "", HOFF(user_agent), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef HOFF
#undef D

const AVClass kHlsClass = {"hlsproxy", av_default_item_name, kHlsOptions, LIBAVUTIL_VERSION_INT, 0, 0,
                           AV_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr, nullptr};

void hls_free_request(HlsProxyContext* c) {
    if (!c->request) return;
    free(c->request->requestHeaders);
    free(c->request->replyHeaders);
    free(c->request);
    c->request = nullptr;
}

// Builds the request from the options, creates a handle, passes on the interrupt callback and only
// then opens, so that the open can already be interrupted. The request stays allocated until
// hlsproxy_close.
int hlsproxy_open(ZvURLContext* h, const char* url, int flags) {
    auto* c = static_cast<HlsProxyContext*>(h->priv_data);
    av_log(c, AV_LOG_DEBUG, "%s \n", "hlsproxy_open");
    const HlsProxyTable* t = gHlsProxy.load(std::memory_order_acquire);
    if (!hlsComplete(t)) {
        av_log(c, AV_LOG_ERROR, "HlsProxyProtocol not be registed \n");
        return AVERROR_INVALIDDATA;
    }
    if (!c) return kEIO;
    c->table = t;
    hls_free_request(c);
    c->request = static_cast<HlsRequest*>(calloc(1, sizeof(HlsRequest)));
    if (!c->request) return AVERROR(ENOMEM);
    // Further lines are appended directly, so the headers option has to end in a line break when
    // it is set.
    std::string block = c->headers ? c->headers : "";
    if (c->seek_reopen) block += "X-Seek-Reopen: 1\r\n";
    // A read source named in the given headers takes precedence over the option. Otherwise 1 gives
    // "cache", 2 gives "cache_net" and 0 adds no line.
    if (!(c->headers && strstr(c->headers, "X-MDL-ReadSource:")) && c->read_source > 0) {
        block += std::string("X-MDL-ReadSource: ") + (c->read_source == 1 ? "cache" : "cache_net") + "\r\n";
    }
    if (c->headers) {
        // The user agent option is added only to given headers that do not already contain one;
        // the search ignores case.
        bool hasUa = false;
        for (const char* p = c->headers; *p && !hasUa; ++p) hasUa = strncasecmp(p, "User-Agent:", 11) == 0;
        if (!hasUa && c->user_agent && *c->user_agent) block += std::string("User-Agent: ") + c->user_agent + "\r\n";
    }
    c->request->requestHeaders = block.empty() ? nullptr : strdup(block.c_str());
    // The table takes a value a million times smaller: 15000000 becomes 15. Zero and negative
    // values pass unchanged.
    c->request->timeout = c->timeout > 0 ? c->timeout / 1000000 : c->timeout;
    c->handle = t->create(url, c->request);
    if (!c->handle) {
        av_log(c, AV_LOG_ERROR, "create hlsProxy handler fail: no memory\n");
        return AVERROR(ENOMEM);
    }
    HlsInterrupt cb{h->interrupt_callback.callback, h->interrupt_callback.opaque,
                    static_cast<int32_t>(h->interrupt_callback.extra)};
    t->setInterrupt(c->handle, cb);
    return t->open(c->handle, flags);
}

int hlsproxy_read(ZvURLContext* h, unsigned char* buf, int size) {
    auto* c = static_cast<HlsProxyContext*>(h->priv_data);
    av_log(c, AV_LOG_DEBUG, "%s \n", "hlsproxy_read");
    if (!c || !c->handle || !c->table) {
        av_log(c, AV_LOG_ERROR, "HlsProxyContext or hlsProxy handler is null when call %s\n", "hlsproxy_read");
        return kEIO;
    }
    const int n = c->table->read(c->handle, buf, size);
    av_log(c, AV_LOG_TRACE, "hlsProxy read ret = %d \n", n);
    // The table signals the end with 0, where FFmpeg expects AVERROR_EOF; negative results pass
    // through.
    return n == 0 ? AVERROR_EOF : n;
}

int hlsproxy_close(ZvURLContext* h) {
    auto* c = static_cast<HlsProxyContext*>(h->priv_data);
    av_log(c, AV_LOG_DEBUG, "%s \n", "hlsproxy_close");
    if (!c || !c->handle || !c->table) {
        av_log(c, AV_LOG_ERROR, "HlsProxyContext or hlsProxy handler is null when call %s\n", "hlsproxy_close");
        if (c) hls_free_request(c);
        return kEIO;
    }
    const int ret = c->table->close(c->handle);
    av_log(c, AV_LOG_TRACE, "hlsProxy close ret = %d \n", ret);
    // close ends the transfer and release gives up the handle, so this order matters. The request
    // is freed after both, as the handle was created with it.
    c->table->release(c->handle);
    c->handle = nullptr;
    hls_free_request(c);
    return ret;
}

// ---------------------------------------------------------------- descriptors

ZvProtocol memDescriptor() {
    ZvProtocol p{};
    p.name = "mem";
    p.url_open2 = mem_open;
    p.url_read = mem_read;
    p.url_seek = mem_seek;
    p.url_close = mem_close;
    p.priv_data_class = &kMemClass;
    p.priv_data_size = sizeof(MemContext);
    p.default_whitelist = "mem";
    return p;
}

ZvProtocol mdsDescriptor() {
    ZvProtocol p{};
    p.name = "memorydatasource";
    p.url_open = mds_open;
    p.url_read = mds_read;
    p.url_seek = mds_seek;
    p.url_close = mds_close;
    p.priv_data_class = &kMdsClass;
    p.priv_data_size = sizeof(MemoryDataSourceContext);
    p.default_whitelist = "memorydatasource,crypto";
    return p;
}

// Sets no url_seek, so this scheme has no seek callback.
ZvProtocol hlsDescriptor() {
    ZvProtocol p{};
    p.name = "hlsproxy";
    p.url_open = hlsproxy_open;
    p.url_read = hlsproxy_read;
    p.url_close = hlsproxy_close;
    p.priv_data_class = &kHlsClass;
    p.priv_data_size = sizeof(HlsProxyContext);
    p.default_whitelist = "hlsproxy";
    return p;
}

// The registry is given the addresses of these descriptors, so they must live as long as the
// process.
const ZvProtocol zvimp_ff_mem_protocol = memDescriptor();
const ZvProtocol zvimp_ff_memorydatasource_protocol = mdsDescriptor();
const ZvProtocol zvimp_ff_hlsproxy_protocol = hlsDescriptor();

std::mutex gThirdPartyMutex;
std::string gProtocolName = "thirdparty";
// Every name registered, so that a text handed out stays valid.
std::vector<std::unique_ptr<std::string>> gProtocolNames;
std::atomic<const char*> gProtocolNameText{"thirdparty"};

} // namespace

int64_t registerMemoryDataSource(const std::shared_ptr<IMemoryDataSource>& source) {
    if (!source) return -1;
    std::lock_guard<std::mutex> lock(gSourcesMutex);
    const int64_t number = gNextSource++;
    gSources[number] = source;
    return number;
}

// Stops new opens by this number. URLs already open hold their own weak pointer and go on for as
// long as the host keeps the source.
void unregisterMemoryDataSource(int64_t number) {
    std::lock_guard<std::mutex> lock(gSourcesMutex);
    gSources.erase(number);
}

void registerMemProtocols() {
    static std::once_flag once;
    std::call_once(once, [] {
        zvplatform::ffext::zv_register_protocol(&zvimp_ff_mem_protocol, zvplatform::ffext::kZvProtocolSize);
        zvplatform::ffext::zv_register_protocol(&zvimp_ff_memorydatasource_protocol,
                                                zvplatform::ffext::kZvProtocolSize);
    });
}

int register_hlsproxy_protocol(const void* table) {
    if (!table) {
        av_log(nullptr, AV_LOG_ERROR, "register_hlsProxy_protocol with NULL\n");
        return -2;
    }
    // The table is copied below, so the host need not keep its own. The version is compared first
    // because the remaining members are only meaningful for a matching layout.
    const auto* given = static_cast<const HlsProxyTable*>(table);
    if (given->version != 1) {
        av_log(nullptr, AV_LOG_ERROR, "version not match, local: %d, register: %d\n", 1, given->version);
        return -3;
    }
    const HlsProxyTable* published;
    {
        std::lock_guard<std::mutex> lock(gHlsMutex);
        gHlsTables.emplace_back(new HlsProxyTable(*given));
        published = gHlsTables.back().get();
        // Pairs with the acquire load in hlsproxy_open: whoever sees the pointer also sees the
        // filled table. The latest registration replaces the earlier one for new opens.
        gHlsProxy.store(published, std::memory_order_release);
    }
    if (!hlsComplete(published)) {
        av_log(nullptr, AV_LOG_ERROR, "hlsProxy protocol is invalid.\n");
        return -4;
    }
    return zvplatform::ffext::zv_register_protocol(&zvimp_ff_hlsproxy_protocol, zvplatform::ffext::kZvProtocolSize);
}

int registerThirdPartyProtocol(const ZvProtocol* descriptor, bool enabled) {
    if (!descriptor) return -1;
    if (!enabled) {
        av_log(nullptr, AV_LOG_INFO, "disable register, protocol: %s\n", descriptor->name ? descriptor->name : "");
        return -1;
    }
    // The registry decides first; when it refuses, the recorded name stays that of the previous
    // protocol.
    const int r = zvplatform::ffext::zv_register_3rd_protocol(descriptor, zvplatform::ffext::kZvProtocolSize);
    if (r != 0) return r;
    std::lock_guard<std::mutex> lock(gThirdPartyMutex);
    av_log(nullptr, AV_LOG_INFO, "unregister protocol: %s\n", gProtocolName.c_str());
    av_log(nullptr, AV_LOG_INFO, "register protocol: %s\n", descriptor->name);
    gProtocolName = descriptor->name;
    // The string is stored before its pointer is published, so a reader without the lock gets a
    // complete text.
    gProtocolNames.emplace_back(new std::string(gProtocolName));
    gProtocolNameText.store(gProtocolNames.back()->c_str(), std::memory_order_release);
    return 0;
}

std::string getThirdPartyProtocolName() {
    std::lock_guard<std::mutex> lock(gThirdPartyMutex);
    return gProtocolName;
}

const char* thirdPartyProtocolNameText() { return gProtocolNameText.load(std::memory_order_acquire); }

std::string mapMdlSegmentsToReservedHost(const std::string& manifest) {
    std::string out;
    out.reserve(manifest.size());
    size_t at = 0;
    for (;;) {
        const size_t found = manifest.find("mdl://", at);
        if (found == std::string::npos) break;
        out.append(manifest, at, found - at);
        out += zvplatform::ffext::kZvReservedMdlPrefix;
        at = found + 6;
    }
    out.append(manifest, at, std::string::npos);
    return out;
}

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
