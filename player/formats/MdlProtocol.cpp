/*
 * Serves FFmpeg reads, seeks and closes of the "mdl" protocol by calling a media data loader
 * through a table of function pointers. zvmp_register_mdl_protocol publishes a copy of that table
 * and registers the descriptor; mdl_open then takes the current copy, and the context uses it for
 * its whole life. The opening of a loader reader goes through mdl_open_internal, which mdl_read
 * calls again when one auto range ends and mdl_seek when the position cannot be changed in place.
 * MdlContext carries the shared state: offset is the next byte to read, cur_end the range end of
 * the present reader. The shutdown flag may be set from another thread and is looked at before
 * reads and reopens and in the loader's interrupt.
 */
#include "player/formats/MdlProtocol.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "core/utils/AVLogger.h"
#include "core/zvm/MDLProtocolTable.h"
#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtLog.h"
#include "platform/ffext/FFExtensions.h"
#include "platform/ffext/ProtocolRegistry.h"
#include "player/formats/FFmpegInit.h"

using zvplatform::ffext::av_logc;
using zvplatform::ffext::ZvProtocol;
using zvplatform::ffext::ZvURLContext;

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {
namespace {

// Must equal the version field of the loader's table; registration refuses a table with any other
// value before it uses the rest of it.
constexpr int32_t kLocalVersion = 9;
constexpr int kEIO = AVERROR(EIO);
constexpr int kWhenceBytesRead = zvplatform::ffext::kZvSeekBytesRead;
constexpr int kWhenceClearRange = zvplatform::ffext::kZvSeekCloseAutoRange;
constexpr int kWhenceProgress = zvplatform::ffext::kZvSeekDownloadOffset;

using mdlv2::ZVMdlContextInfo;
using MdlInterrupt = mdlv2::MDLInterruptCB;
using MdlTable = mdlv2::MDLProtocolTable;

// The record handed to the info callback with kind 32.
struct MdlLoadInfo {
    // The two strings are borrowed from the MdlContext and the record itself lives on the stack of
    // info_from_reply, so a receiver that needs them after the callback returns must copy them.
    const char* fileKey;
    const char* traceId;
    uint64_t loadHandle;
    int32_t formatType;
};

// Each registration publishes an immutable copy; a context reads the copy it
// took at open. Copies live until exit, so a context never meets a freed table.
std::mutex gTablesMutex;
std::vector<std::unique_ptr<MdlTable>> gTables;
// Null until the first registration. Stores happen under gTablesMutex; mdl_open loads it without
// the lock, so the release store and acquire load are what make the copied table visible in full.
std::atomic<const MdlTable*> gMdlProtocol{nullptr};

// The functions a reader cannot do without. getInt64Value, setInt64Value and getStringValue are
// left out on purpose of this test, so each use of them has to check for null first.
bool complete(const MdlTable* t) {
    return t && t->createHandle && t->setInterrupt && t->open && t->read && t->seek && t->close && t->releaseHandle;
}

// The protocol's private data, reached through priv_data. The AVClass pointer must stay the first
// member, because av_log and the AVOption functions read it from the start of the object. Fields
// named in kMdlOptions are written by offset before the open; the rest start as zero.
struct MdlContext {
    const AVClass* cls;
    // In microseconds; the loader's request gets whole seconds.
    int timeout;
    int reconnect_count;
    int reconnect_delay_max;
    int open_timeout;
    int read_timeout;
    char* headers;
    // The loader's current reader; null before the first open and after mdl_release_internal, in
    // which case read and seek answer -1.
    void* handle;
    char* url;
    // Built by the first mdl_open_internal and reused by later reopens; freed with
    // release_request.
    ZVMdlContextInfo* request;
    // Position of the next byte to read. The option gives its first value, mdl_read advances it
    // and mdl_seek moves it.
    int64_t offset;
    // The range end asked for by the option. mdl_seek also uses it briefly to pass a range end on
    // to cur_end, then clears it.
    int64_t end_offset;
    // Set to -1 by mdl_open until the reply names a size; reopens do not parse the reply again, so
    // the first value is kept.
    int64_t file_size;
    // Total delivered to the caller since mdl_open, across reopens and seeks.
    int64_t bytes_read;
    uint64_t log_handle;
    int user_flag;
    int read_source;
    int auto_range;
    // Length of one automatic range, 0 when the mode is off. It can be nonzero while auto_range is
    // 0: that state tells mdl_read that the present reader is still bounded and must be followed
    // by one without auto range.
    int64_t auto_range_size;
    // Range end given to the present reader as endOff; it moves forward range by range while auto
    // range is on.
    int64_t cur_end;
    int stream_type;
    char* file_key;
    char* trace_id;
    int format_type;
    uint64_t load_handle;
    int seek_reopen;
    int prerender_opt;
    char* user_agent;
    int64_t check_resource_size;
    int abr_task_type;
    int max_packet_size;
    const MdlTable* table; // the snapshot taken at open
    // The network bytes of the current loader reader already reported.
    int64_t network_reported;
    // The cache file's failure was said.
    int cache_reported;
    // Set by the shutdown (from any thread): every wait of the loader ends
    // and reads answer AVERROR_EXIT. Zero-filled with the context.
    std::atomic<int> shutdown;
};

// Options are stored straight into the struct by offset, so a field's C type must match its option
// type: int for INT and BOOL, int64_t for INT64, uint64_t for UINT64, char* for STRING.
#define OFF(x) offsetof(MdlContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM
// "user_agent" and "user-agent" share one field, so whichever is set last counts. The entry with a
// null name ends the table and must stay last.
const AVOption kMdlOptions[] = {
    {"timeout", "request timeout (us)", OFF(timeout), AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, D, nullptr},
    {"reconnect_count", "", OFF(reconnect_count), AV_OPT_TYPE_INT, {.i64 = 3}, 0, 3, D, nullptr},
    {"reconnect_delay_max", "", OFF(reconnect_delay_max), AV_OPT_TYPE_INT, {.i64 = 120}, 0, 4294, D, nullptr},
    {"open_timeout", "", OFF(open_timeout), AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, D, nullptr},
    {"read_timeout", "", OFF(read_timeout), AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, D, nullptr},
    {"headers", "custom request header lines", OFF(headers), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"offset", "initial byte offset", OFF(offset), AV_OPT_TYPE_INT64, {.i64 = 0}, 0, static_cast<double>(INT64_MAX), D, nullptr},
    {"end_offset", "range end", OFF(end_offset), AV_OPT_TYPE_INT64, {.i64 = 0}, 0, static_cast<double>(INT64_MAX), D, nullptr},
    {"aptr", "log handle", OFF(log_handle), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0, (double)UINT64_MAX, D, nullptr},
    {"user_flag", "", OFF(user_flag), AV_OPT_TYPE_INT, {.i64 = 0}, INT_MIN, INT_MAX, D, nullptr},
    {"r_cache_mode", "read source", OFF(read_source), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 2, D, nullptr},
    {"r_auto_range", "auto range", OFF(auto_range), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"auto_range_offset", "bytes per auto range", OFF(auto_range_size), AV_OPT_TYPE_INT64, {.i64 = 0}, 0, static_cast<double>(INT64_MAX),
     D, nullptr},
    {"mdl_file_key", "", OFF(file_key), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"mdl_load_traceid", "", OFF(trace_id), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"mdl_format_type", "", OFF(format_type), AV_OPT_TYPE_INT, {.i64 = 0}, INT_MIN, INT_MAX, D, nullptr},
    {"mdl_load_handle", "", OFF(load_handle), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0, (double)UINT64_MAX, D, nullptr},
    {"mdl_seek_reopen", "", OFF(seek_reopen), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"optimize_start_time_prerender", "", OFF(prerender_opt), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"user_agent", "", OFF(user_agent), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"user-agent", "", OFF(user_agent), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"check_resource_size", "", OFF(check_resource_size), AV_OPT_TYPE_INT64, {.i64 = 0}, 0, static_cast<double>(INT64_MAX), D, nullptr},
    {"abr_task_type", "", OFF(abr_task_type), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 3, D, nullptr},
    {"max_packet_size", "", OFF(max_packet_size), AV_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, D, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF
#undef D

// Initialised by position, so the values must follow the member order of libavutil's AVClass.
const AVClass kMdlClass = {"mdl",   av_default_item_name, kMdlOptions, LIBAVUTIL_VERSION_INT, 0, 0,
                           AV_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr, nullptr};

// Reduces an error to the code worth passing on with a log line: HTTP status errors and the
// timeout keep their value, everything else becomes 0. AVERROR_HTTP_FORBIDDEN stays as it is,
// while AVERROR(EIO) gives 0.
int codeFilter(int err) {
    switch (err) {
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR_HTTP_NOT_FOUND:
    case AVERROR_HTTP_OTHER_4XX:
    case AVERROR_HTTP_SERVER_ERROR:
    case AVERROR(ETIMEDOUT): return err;
    default: return 0;
    }
}

// Appending a null pointer to a std::string is undefined, and the headers option may be unset.
void appendText(std::string& out, const char* text) {
    if (text) out += text;
}

// Finds part anywhere in text, ignoring case, since HTTP header names are case-insensitive. The
// comparison stops at the terminator, so a tail shorter than part simply fails to match.
bool containsCase(const char* text, const char* part) {
    if (!text) return false;
    const size_t n = strlen(part);
    for (const char* p = text; *p; ++p) {
        if (strncasecmp(p, part, n) == 0) return true;
    }
    return false;
}

MdlContext* ctxOf(ZvURLContext* h) { return h ? static_cast<MdlContext*>(h->priv_data) : nullptr; }

// The acquire load pairs with the release store in mdl_shutdown.
bool isShutDown(const MdlContext* c) { return c->shutdown.load(std::memory_order_acquire) != 0; }

// The interrupt the loader polls: the opener's, or the shutdown.
int mdlInterrupt(void* opaque) {
    auto* h = static_cast<ZvURLContext*>(opaque);
    const MdlContext* c = ctxOf(h);
    // A nonzero answer ends the loader's wait, so a missing context counts as interrupted.
    if (!c || isShutDown(c)) return 1;
    return zvplatform::ffext::zv_check_interrupt(&h->interrupt_callback);
}

// The bytes the loader has received from the network for the current
// reader since the last look go to the player's network-read callback, as
// FFmpeg's own http connections report their reads: the player measures its
// download speed and counts its network bytes with them. What the loader
// serves from its cache reports nothing.
void report_network_bytes(MdlContext* c) {
    // Needs a log handle to report to and a live reader to ask. The table is not checked here: a
    // caller must have one set, as mdl_release_internal makes sure.
    if (c->log_handle == 0 || !c->handle || !c->table->getInt64Value) return;
    const int64_t bytes = c->table->getInt64Value(c->handle, mdlv2::kMDLKeyNetworkBytes);
    // The loader's figure is a running total, so just the growth is reported: 5000000 now with
    // 3000000 reported earlier gives 2000000.
    if (bytes <= c->network_reported) return;
    const zvplatform::ffext::IoReadFn report = zvplatform::ffext::zv_io_callbacks().ioRead;
    int64_t left = bytes - c->network_reported;
    // Moved forward even when no callback is installed, so a callback installed later does not
    // receive the old bytes.
    c->network_reported = bytes;
    // The callback takes an int while the growth is 64-bit, so more than INT_MAX bytes go out in
    // several calls.
    while (report && left > 0) {
        const int n = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        report(static_cast<long>(c->log_handle), zvplatform::ffext::kZvNetworkReadType, n);
        left -= n;
    }
}

// Once per reader: a resource that is not written to its cache file is said
// in the log (the play itself goes on from the network).
void report_cache_failure(MdlContext* c) {
    if (c->cache_reported || !c->handle || !c->table || !c->table->getInt64Value) return;
    if (c->table->getInt64Value(c->handle, mdlv2::kMDLKeyCacheNotWritten) <= 0) return;
    // A reopen does not clear this, so one context logs the warning at most once.
    c->cache_reported = 1;
    // Coded (without an error), so that the player's log takes the warning.
    av_logc(c, AV_LOG_WARNING, 0, "mdl cache not written: the loader cannot write this resource's cache file\n");
}

// The strings come from the malloc family, so they are released with free and not av_free. The
// null pointer left behind makes the next mdl_open_internal build a new request.
void release_request(MdlContext* c) {
    if (!c->request) return;
    free(c->request->replyHeaders);
    free(c->request->requestHeaders);
    free(c->request);
    c->request = nullptr;
}

// Used by both mdl_close and a failed mdl_open. Pointers are nulled as they are freed, so a close
// after a failed open finds nothing left to do and returns 0; otherwise the result is that of the
// loader's close.
int mdl_release_internal(MdlContext* c) {
    int result = 0;
    // What the loader received after the last read counts too.
    if (c->table) {
        // Both reports query the handle, so they must come before it is closed.
        report_network_bytes(c);
        report_cache_failure(c);
    }
    if (c->handle && c->table) {
        result = c->table->close(c->handle);
        c->table->releaseHandle(c->handle);
    }
    c->handle = nullptr;
    // Freed after the handle, which was created with a pointer to this request.
    release_request(c);
    av_freep(&c->url);
    av_freep(&c->file_key);
    av_freep(&c->trace_id);
    return result;
}

// Opens a loader reader for the range offset to cur_end and makes it the current one. An existing
// reader is replaced only once the new one has opened; if that fails, the old one stays in place.
// Callers set offset and cur_end beforehand.
int mdl_open_internal(ZvURLContext* h, const char* url, int flags) {
    MdlContext* c = ctxOf(h);
    if (!c) return kEIO;
    const MdlTable* t = c->table;
    report_network_bytes(c); // what the reader about to be replaced has brought
    void* old = c->handle;
    if (!c->request) {
        c->request = static_cast<ZVMdlContextInfo*>(calloc(1, sizeof(ZVMdlContextInfo)));
        if (!c->request) return AVERROR(ENOMEM);
        // A marker for "the loader gave no type"; mdl_open reports the type when it finds another
        // value.
        c->request->loaderType = -2;
        // The extra header lines are composed once per request, so later reopens send the same
        // block. A line already present in the caller's headers takes precedence over the one
        // derived from an option.
        std::string block;
        appendText(block, c->headers);
        if (c->seek_reopen) block += "X-Seek-Reopen: 1\r\n";
        if (!(c->headers && strstr(c->headers, "X-MDL-ReadSource:")) && c->read_source > 0) {
            block += "X-MDL-ReadSource: ";
            block += c->read_source == 1 ? "cache" : "cache_net";
            block += "\r\n";
        }
        if (!containsCase(c->headers, "User-Agent:") && c->user_agent && *c->user_agent) {
            block += "User-Agent: ";
            block += c->user_agent;
            block += "\r\n";
        }
        // The end to check is absolute: a size of 1000 at offset 200 sends 1200. It is left out
        // when the request already has a range end.
        if (!(c->headers && strstr(c->headers, "X-MDL-CheckResourceEndOffset:")) && c->check_resource_size > 0 &&
            c->cur_end <= 0) {
            block += "X-MDL-CheckResourceEndOffset: " + std::to_string(c->check_resource_size + c->offset) + "\r\n";
        }
        if (!(c->headers && strstr(c->headers, "X-Zv-ABR:")) && c->abr_task_type != 0) {
            block += "X-Zv-ABR: " + std::to_string(c->abr_task_type) + "\r\n";
            c->abr_task_type = 0;
        }
        // Null, not an empty string, stands for no extra headers. The copy belongs to the request.
        c->request->requestHeaders = block.empty() ? nullptr : strdup(block.c_str());
        // Microseconds to seconds: 30000000 becomes 30. Zero and the default -1 pass through
        // unchanged.
        c->request->rwTimeout = c->timeout > 0 ? c->timeout / 1000000 : c->timeout;
    }
    // Drops the previous reply so that the block read afterwards belongs to this attempt; the
    // range is likewise renewed for each open.
    free(c->request->replyHeaders);
    c->request->replyHeaders = nullptr;
    c->request->off = c->offset;
    c->request->endOff = c->cur_end;

    void* handle = t->createHandle(url, c->request);
    if (!handle) return kEIO;
    // The loader calls mdlInterrupt with h, so h must outlive the handle.
    MdlInterrupt cb{mdlInterrupt, h, static_cast<int32_t>(h->interrupt_callback.extra)};
    t->setInterrupt(handle, cb);
    ff_info_callback(static_cast<long>(c->log_handle), 33, 0, nullptr);
    // Key 1001 carries the read source in force now. The header block may date from an earlier
    // open, whereas read_source can have been cleared since.
    if (t->setInt64Value) t->setInt64Value(handle, 1001, c->read_source);
    const int result = t->open(handle, flags);
    // The cause has to be fetched here, since the failed handle may be closed below.
    if (result < 0 && t->getStringValue) {
        // The loader's words for the failure: the opener's capture keeps them for the host.
        if (char* cause = t->getStringValue(handle, mdlv2::kMDLKeyFailureCause)) {
            av_logc(c, AV_LOG_ERROR, 0, "mdl open failed: %s", cause);
            zvplatform::ffext::zv_note_open_cause(cause);
            free(cause);
        }
    }
    if (result >= 0) {
        // Closing the old reader waits until the new one is open, so a failed reopen does not
        // leave the context without a reader.
        if (old) {
            t->close(old);
            t->releaseHandle(old);
        }
        c->handle = handle;
        c->network_reported = 0; // a new reader counts from its open
        return result;
    }
    if (old) {
        t->close(handle);
        t->releaseHandle(handle);
    } else {
        // On a first open the failed handle is kept; mdl_open then closes it through
        // mdl_release_internal.
        c->handle = handle;
    }
    return result;
}

// Takes over what the loader's reply says about the resource and passes parts of it to the info
// callback. mdl_open calls it after failed opens too; with no reply block the lookups all give
// null. Values from mdl_parse_headers are malloc'd and each is freed here.
void info_from_reply(ZvURLContext* h, MdlContext* c) {
    const char* block = c->request ? c->request->replyHeaders : nullptr;
    if (char* v = mdl_parse_headers(block, "X-Conn-Info")) {
        ff_info_callback(static_cast<long>(c->log_handle), 1, c->user_flag, v);
        free(v);
    }
    if (char* v = mdl_parse_headers(block, "X_File_Size")) {
        c->file_size = strtoll(v, nullptr, 10);
        free(v);
    }
    if (char* v = mdl_parse_headers(block, "X-Loader-MDLInfoHandle")) {
        const unsigned long long value = strtoull(v, nullptr, 10);
        free(v);
        // Only the record the in-process loader published: never an address from text.
        const void* published = zvplatform::ffext::zv_published_mdl_info_record();
        if (value != 0 && published && value == static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(published))) {
            zvplatform::ffext::mdl_info_register_handle(static_cast<int64_t>(value));
        }
    }
    c->stream_type = 0;
    if (char* v = mdl_parse_headers(block, "X-Loader-MDLInfoStreamType")) {
        c->stream_type = atoi(v);
        if (c->stream_type == 1) h->is_streamed = 1;
        free(v);
    }
    av_log(c, AV_LOG_DEBUG, "mdl open is_streamed: %d\n", h->is_streamed);
    char* fileKey = mdl_parse_headers(block, "X-Loader-FKey");
    // Cleared even when the reply has no key, so a key set by option does not survive the open.
    av_freep(&c->file_key);
    if (fileKey) {
        // Copied with av_strdup because mdl_release_internal frees it with av_freep; the parsed
        // string is from malloc, and the two allocators must not be mixed.
        c->file_key = av_strdup(fileKey);
        free(fileKey);
        if (char* traceId = mdl_parse_headers(block, "X-Loader-MDLInfoTraceId")) {
            av_freep(&c->trace_id);
            c->trace_id = av_strdup(traceId);
            free(traceId);
            char* format = mdl_parse_headers(block, "X-Loader-MDLFormatType");
            c->format_type = format ? atoi(format) : 0;
            free(format);
            char* load = mdl_parse_headers(block, "X-Loader-MDLInfoLoadHandle");
            c->load_handle = load ? strtoull(load, nullptr, 10) : 0; // an opaque number
            free(load);
            // Sent when the reply has both a file key and a trace id; a missing format type or
            // load handle goes out as 0.
            MdlLoadInfo info{c->file_key, c->trace_id, c->load_handle, c->format_type};
            ff_info_callback(static_cast<long>(c->log_handle), 32, 0, reinterpret_cast<const char*>(&info));
        }
    }
}

int mdl_open(ZvURLContext* h, const char* url, int flags) {
    MdlContext* c = ctxOf(h);
    if (!c) return kEIO;
    // From here on the context uses this copy, even if another table is registered while it is
    // open.
    c->table = gMdlProtocol.load(std::memory_order_acquire);
    // An incomplete table can be in force, because registration publishes its copy before testing
    // it.
    if (!complete(c->table)) {
        av_logc(c, AV_LOG_ERROR, kEIO, "mdl handler is null");
        return kEIO;
    }
    av_log(c, AV_LOG_DEBUG, "enter mdl open: %" PRId64 ", %" PRId64 ", seek reopen: %d\n", c->offset, c->end_offset,
           c->seek_reopen);
    c->file_size = -1;
    c->cur_end = c->end_offset;
    av_freep(&c->url);
    // Kept because mdl_read and mdl_seek reopen the same URL after this call has returned.
    c->url = av_strdup(url ? url : "");
    if (!c->url) return AVERROR(ENOMEM);
    c->bytes_read = 0;
    if (c->auto_range && c->auto_range_size != 0) {
        // Auto range works just for a read from the start with no range end. An explicit offset or
        // end switches it off, so the caller's range is what gets requested.
        if (c->offset != 0 || c->end_offset != 0) {
            c->auto_range = 0;
            c->auto_range_size = 0;
            av_log(c, AV_LOG_DEBUG, "disable auto range due to default range req: %" PRId64 ", %" PRId64 "\n",
                   c->offset, c->end_offset);
        } else {
            // The first reader covers one range; mdl_read extends cur_end when it runs out.
            c->cur_end = c->auto_range_size;
            av_log(c, AV_LOG_DEBUG, "use auto range init, %" PRId64 "\n", c->auto_range_size);
        }
    }
    if (c->max_packet_size > 0) h->max_packet_size = c->max_packet_size;
    int result = mdl_open_internal(h, c->url, flags);
    // Also reached after a failure, so the loader type and connection details are reported for
    // failed opens. The request is null when its allocation failed.
    if (c->request) {
        av_log(c, AV_LOG_DEBUG, "X-Loader-Type:%d\n", c->request->loaderType);
        if (c->request->loaderType != -2) {
            const std::string type = std::to_string(c->request->loaderType);
            ff_info_callback(static_cast<long>(c->log_handle), 0, 0, type.c_str());
        }
        info_from_reply(h, c);
    }
    if (result < 0) {
        av_logc(c, AV_LOG_ERROR, codeFilter(result), "mdl open failed, ret: %d, range:%" PRId64 ", %" PRId64 ", %" PRId64,
                result, c->offset, c->cur_end, c->end_offset);
        // Leaves the handle null, so later reads and seeks on this context answer -1.
        mdl_release_internal(c);
    }
    if (result >= 0) report_cache_failure(c);
    av_log(c, AV_LOG_DEBUG, "mdl open result: %d\n", result);
    return result;
}

// Reads from the current reader and, when it ends at an automatic range's end, opens the next
// range and reads once more within the same call, so the caller does not see the boundary.
int mdl_read(ZvURLContext* h, unsigned char* buf, int size) {
    MdlContext* c = ctxOf(h);
    if (!c || !c->handle) return -1;
    if (isShutDown(c)) return AVERROR_EXIT;
    const MdlTable* t = c->table;
    int n = t->read(c->handle, buf, size);
    if (n == AVERROR_EOF) {
        // A real end: either the reader was not an automatic range, or its range reached the
        // file's end. With a size of 2500 and ranges of 1000, cur_end goes 1000, 2000, 2500, and
        // the next end of data is final.
        if (c->auto_range_size == 0 || c->cur_end == c->file_size) {
            av_logc(c, AV_LOG_DEBUG, 0, "read failed: %d", n);
            return AVERROR_EOF;
        }
        // The mode was cleared through mdl_seek while a bounded reader was open. Zeroing the size
        // makes the code below request the remainder up to end_offset instead of another range.
        if (!c->auto_range) {
            av_log(c, AV_LOG_DEBUG, "auto range read be closed\n");
            c->auto_range_size = 0;
        }
        av_log(c, AV_LOG_DEBUG, "auto range read eof, %" PRId64 ", %" PRId64 ", %" PRId64 "\n", c->offset, c->cur_end,
               c->file_size);
        // Needed where cur_end never equals the file size, for example 0 after a seek into the
        // last range; without it, an exhausted file would be reopened at its end.
        if (c->file_size > 0 && c->offset >= c->file_size) return AVERROR_EOF;
        if (c->auto_range_size != 0) {
            c->cur_end += c->auto_range_size;
            // Clamped so that the equality test above recognises the last range.
            if (c->file_size > 0 && c->cur_end > c->file_size) c->cur_end = c->file_size;
        } else {
            c->cur_end = c->end_offset;
        }
        av_log(c, AV_LOG_DEBUG, "auto range read eof change: %" PRId64 ", %" PRId64 ", %" PRId64 "\n", c->offset,
               c->cur_end, c->file_size);
        // No new reader is started after a shutdown. If the reopen fails, its error is what the
        // read returns.
        n = isShutDown(c) ? AVERROR_EXIT : mdl_open_internal(h, c->url, 0);
        if (n >= 0) n = t->read(c->handle, buf, size);
        av_log(c, AV_LOG_DEBUG, "auto range read eof change: %" PRId64 ", %" PRId64 ", %" PRId64 ", ret: %d\n",
               c->offset, c->cur_end, c->file_size, n);
    }
    // Runs for empty and failed reads as well, since the loader may have received bytes without
    // delivering any.
    report_network_bytes(c);
    if (n > 0) {
        c->offset += n;
        c->bytes_read += n;
        return n;
    }
    // No data yet is not logged as an error.
    if (n == 0 || n == AVERROR(EAGAIN)) return n;
    av_logc(c, AV_LOG_ERROR, codeFilter(n), "read failed: %d", n);
    return n;
}

// Moves the read position, either by the loader's own seek or by reopening at the target. A reopen
// is needed when the present reader covers a limited automatic range or when seek_reopen asks for
// it.
int64_t mdl_seek(ZvURLContext* h, int64_t position, int whence) {
    MdlContext* c = ctxOf(h);
    if (!c || !c->handle) return -1;
    const MdlTable* t = c->table;
    // Whence values from 4096 up are queries or commands, not moves, and leave offset unchanged.
    // FFmpeg's AVSEEK_SIZE, 0x10000, is in this range.
    if (whence > 4095) {
        if (whence == kWhenceBytesRead) return c->bytes_read;
        // auto_range_size is deliberately untouched: mdl_read sees it nonzero with auto_range off
        // and then opens the rest without ranges.
        if (whence == kWhenceClearRange) {
            c->read_source = 0;
            c->auto_range = 0;
            return 0;
        }
        if (whence == kWhenceProgress) {
            return t->getInt64Value ? t->getInt64Value(c->handle, mdlv2::kMDLKeyProgress) : -1;
        }
        return t->seek(c->handle, position, whence);
    }
    int64_t target;
    switch (whence) {
    case SEEK_SET: target = position; break;
    case SEEK_CUR: target = c->offset + position; break;
    case SEEK_END:
        // Without a known size there is no end to count from. With one, size 5000 and position
        // -100 give 4900.
        if (c->file_size <= 0) return kEIO;
        target = c->file_size + position;
        break;
    default: return t->seek(c->handle, position, whence);
    }
    if (target == c->offset) return c->offset;
    const int64_t before = c->offset;
    // Set before the reopen because mdl_open_internal takes its start from offset.
    c->offset = target;
    int64_t ret;
    bool reopen = true;
    if (c->prerender_opt && c->auto_range && c->auto_range_size != 0) {
        // One range from the target, or 0 if that would reach the file's end. With size 10000 and
        // ranges of 1000, a target of 3000 ends at 4000 and a target of 9500 gives 0.
        c->end_offset = target + c->auto_range_size < c->file_size ? target + c->auto_range_size : 0;
        av_log(c, AV_LOG_DEBUG, "start seek auto_range_off: %" PRIu64 ", seek_reopen: %d\n",
               static_cast<uint64_t>(c->auto_range_size), c->seek_reopen);
    } else {
        // Remembered because the fields are cleared next, while the choice below depends on
        // whether the open reader was bounded by an automatic range.
        const int64_t sizeBefore = c->auto_range_size;
        c->read_source = 0;
        c->auto_range = 0;
        c->auto_range_size = 0;
        c->end_offset = 0;
        av_log(c, AV_LOG_DEBUG, "start seek auto_range_off: %" PRIu64 ", seek_reopen: %d\n",
               static_cast<uint64_t>(sizeBefore), c->seek_reopen);
        // The reader was not limited to an automatic range, so it can be moved in place. The read
        // source is reset in the loader first, to match the field cleared above.
        if (sizeBefore == 0 && !c->seek_reopen) {
            if (t->setInt64Value) t->setInt64Value(c->handle, 1001, 0);
            ret = t->seek(c->handle, position, whence);
            reopen = false;
        }
    }
    if (reopen && isShutDown(c)) {
        ret = AVERROR_EXIT;
    } else if (reopen) {
        c->cur_end = c->end_offset;
        av_log(c, AV_LOG_DEBUG, "seek out of range: %" PRId64 ", %" PRId64 "\n", target, c->cur_end);
        // The value has served its purpose in cur_end. Left set, it would become the range end in
        // mdl_read once auto range is switched off.
        c->end_offset = 0;
        ret = mdl_open_internal(h, c->url, 0);
        // The open returns a status, whereas a seek must return the new position.
        if (ret >= 0) ret = target;
    }
    av_log(c, AV_LOG_DEBUG, "seek ret: %" PRId64 "\n", ret);
    if (ret < 0) {
        av_logc(c, AV_LOG_ERROR, codeFilter(static_cast<int>(ret)), "seek fail, ret: %" PRId64 ", off: %" PRId64 ", pos: %" PRId64,
                ret, position, target);
        // The reader from before a failed reopen is still the current one, so offset goes back to
        // the position it stands at.
        c->offset = before;
    }
    return ret;
}

int mdl_close(ZvURLContext* h) {
    MdlContext* c = ctxOf(h);
    if (!c) return -1;
    av_log(c, AV_LOG_DEBUG, "close mdl\n");
    const int result = mdl_release_internal(c);
    av_log(c, AV_LOG_DEBUG, "close mdl end\n");
    return result;
}

// Ends the transfer: the loader's waits end at their next look at the
// interrupt (within 100 ms), and nothing is read or reopened any more. Safe
// from any thread while the context is open.
int mdl_shutdown(ZvURLContext* h, int) {
    MdlContext* c = ctxOf(h);
    if (!c) return -1;
    c->shutdown.store(1, std::memory_order_release);
    return 0;
}

// Answers 1 under the same condition that makes mdl_seek reopen with one bounded range, and 0
// otherwise, including for a missing context.
int mdl_get_short_seek(ZvURLContext* h) {
    MdlContext* c = ctxOf(h);
    return c && c->prerender_opt && c->auto_range && c->auto_range_size != 0 ? 1 : 0;
}

// Value-initialised, so entries not assigned here stay null or zero. priv_data_size must be that
// of MdlContext, since the callbacks cast priv_data to it.
ZvProtocol makeDescriptor() {
    ZvProtocol p{};
    p.name = "mdl";
    p.url_open = mdl_open;
    p.url_read = mdl_read;
    p.url_seek = mdl_seek;
    p.url_close = mdl_close;
    p.url_get_short_seek = mdl_get_short_seek;
    p.url_shutdown = mdl_shutdown;
    p.priv_data_class = &kMdlClass;
    p.priv_data_size = sizeof(MdlContext);
    p.flags = 0; // served on the FFmpeg side
    return p;
}

// Registered by address, so it has to have static storage.
const ZvProtocol zvimp_ff_mdl_protocol = makeDescriptor();

} // namespace

char* mdl_parse_headers(const char* block, const char* name) {
    if (!block || !name || !*name) return nullptr;
    const size_t n = strlen(name);
    const char* p = block;
    const char* found = nullptr;
    while (p && *p) {
        // The colon test keeps a name from matching a longer one that begins with it: "X-Loader"
        // does not match "X-Loader-Type: 1". Case matters, and the first matching line wins. p[n]
        // is at worst the terminator, because n characters have already matched.
        if (strncmp(p, name, n) == 0 && p[n] == ':') {
            found = p + n + 1;
            break;
        }
        p = strstr(p, "\r\n");
        if (p) p += 2;
    }
    if (!found) return nullptr;
    while (*found == ' ') ++found;
    // The last line may lack its line break, and then the value runs to the end of the block.
    // "X_File_Size: 1234" gives "1234"; a header with nothing after the colon gives an empty
    // string, not null.
    const char* end = strstr(found, "\r\n");
    const size_t len = end ? static_cast<size_t>(end - found) : strlen(found);
    char* out = static_cast<char*>(malloc(len + 1));
    if (!out) return nullptr;
    memcpy(out, found, len);
    out[len] = '\0';
    return out;
}

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com

extern "C" int zvmp_register_mdl_protocol(void* table) {
    using namespace com::xq::zvm::ffmpeg;
    if (!table) return -1;
    const auto* given = static_cast<const MdlTable*>(table);
    // Tested before the table is copied, since the layout is known for this version alone.
    if (given->version != kLocalVersion) {
        av_logger_cprintf(0x3000000, "didi", nullptr, "ff_mdl", "zvmp_register_mdl_protocol", __LINE__,
                          "version not match, local: %d, extern: %d", kLocalVersion, given->version);
        return -1;
    }
    const MdlTable* published;
    {
        std::lock_guard<std::mutex> lock(gTablesMutex);
        published = gMdlProtocol.load(std::memory_order_acquire);
        // A table equal to the one in force publishes nothing new.
        if (!published || memcmp(published, given, sizeof(MdlTable)) != 0) {
            std::unique_ptr<MdlTable> copy(new MdlTable(*given));
            published = copy.get();
            // Ownership goes to gTables before the pointer is published, so readers are never
            // given a table that a failing push_back would free.
            gTables.push_back(std::move(copy));
            gMdlProtocol.store(published, std::memory_order_release);
        }
    }
    // Tested after publishing, so an incomplete table also replaces a good one for later opens,
    // while contexts already open keep theirs.
    if (!complete(published)) return -1;
    zvplatform::ffext::zv_register_protocol(&zvimp_ff_mdl_protocol, zvplatform::ffext::kZvProtocolSize);
    return 0;
}
