#pragma once

// The HTTP/1.1 client on which the media data loader downloads byte ranges:
// a context the caller fills in, five delegate interfaces that hold every
// policy (resolver, pool of kept-alive connections, strategy values,
// progress notifications, extra request headers), and plain functions to
// open a request, read its body, upload, close, and serve as a small server.
//
// A context is used by one thread at a time. The delegates are called on
// that thread; the only call from another thread is YQNDNSParserInterface::
// close on the resolver.

#include <stdint.h>
#include <zlib.h>

#include <map>
#include <string>

#include "core/ZVExport.h"
#include "network/libyqn/libnetwork/YQNHttpAuth.h"
#include "network/libyqn/libnetwork/YQNURL.h"

extern "C" {
#include <libavutil/dict.h>
}

namespace com {
namespace xq {
namespace mediakit {
namespace yqn {

// Wall-clock milliseconds and microseconds since 1970.
ZV_EXPORT int64_t yqnGetCurrentTime();
ZV_EXPORT int64_t yqnGetCurrentTimeMicros();

// One connection: the context's current one, or one kept idle by the pool.
// Texts are deep copies owned by the record; the connection is referenced,
// never closed by the record.
class ZV_EXPORT YQNSocketInfo {
public:
    YQNSocketInfo();
    YQNSocketInfo(YQNURLContext* context, const char* host, const char* ip, int port, int64_t idleStartMs, int kind,
                  int tag, const char* altHost);
    YQNSocketInfo(const YQNSocketInfo& other);
    YQNSocketInfo& operator=(const YQNSocketInfo& other);
    ~YQNSocketInfo();

    // Replaces ip and host when given (an empty text clears them) and alt_host
    // when given; sets context, port, idle start, kind and tag. The
    // description, state, counts and connect time stay.
    void setInfo(YQNURLContext* context, const char* host, const char* ip, int port, int64_t idleStartMs, int kind,
                 int tag, const char* altHost);
    // Frees the texts and restores the defaults.
    void reset();
    // Address and host non-empty, a connection held, port 1..65534.
    bool isValid() const;
    // Same host (exactly), port and kind.
    bool isAllowReuse(const char* host, int port, int kind) const;
    // Code 6007 with a text replaces the connection description.
    void onNetInfo(int code, int64_t value, const char* text);
    // A net-info callback for records: `handle` is the record's address.
    static void onNetInfoCallBack(int64_t handle, int code, int64_t value, const char* text);
    // Most recently idle first, null records last.
    static bool compareByIdleStartTAndUsedState(const YQNSocketInfo* first, const YQNSocketInfo* second);

    YQNURLContext* context = nullptr;
    char* ip = nullptr;
    char* host = nullptr;
    char* conn_info = nullptr; // e.g. the TLS version
    int port = -1;
    int64_t idle_start_ms = 0; // set by the pool
    int state = 0;             // 1: handed back after a finished response
    int pool_number = 0;       // the pool's own
    int use_count = 0;         // times handed back
    int64_t connect_time_ms = 0;
    int kind = 1; // 1 TCP, 2 TLS
    char* alt_host = nullptr;
    int tag = -1;

private:
    void copyFrom(const YQNSocketInfo& other);
};

enum YQNHttpParserStrategyKey {
    kYQNStrategyInfoAfterRead = 40000,   // non-zero: onInfo after each body read
    kYQNStrategySpeedCheck = 40001,      // > 0: time lower reads, ask isSpeedException
    kYQNStrategyPoolByAddress = 40002,   // with 40003: pool lookup by the resolver's addresses...
    kYQNStrategyPoolByAddressForce = 40003, // ...when 40002 is 0 or 40003 > 0, else by host
    kYQNStrategyDeferErrorStatus = 40004, // non-zero: 400-599 do not stop the header read
    kYQNStrategyKeepDnsTypeOn302 = 40005, // 0: after a 302 ask for no particular resolver source
    kYQNStrategyNoDnsHeaders = 40006,    // 0: send "Dns-Type" and "Redirect"
};

enum YQNHttpParserErrorType {
    kYQNHttpErrorOpen = 30000,    // lower open failed, or a body read failed
    kYQNHttpErrorRequest = 30001, // request or response header failed on an open connection
};

enum YQNHttpParserNotifyKey {
    kYQNNotifyLocation = 10000,
    kYQNNotifyStatus = 10001,
    kYQNNotifyOpenStart = 10002,
    kYQNNotifyAttemptStart = 10003,
    kYQNNotifyResolved = 10004,
    kYQNNotifyReuseDescription = 10005,
    kYQNNotifyReuseCount = 10006,
    kYQNNotifyReuseAge = 10007,
    kYQNNotifySlowRead = 10008,
    kYQNNotifyReuseIdle = 10009,
    kYQNNotifyRequestHeaders = 10010,
    kYQNNotifyHost = 10011,
    kYQNNotifyReuseAddress = 10012,
    kYQNNotifyAddressList = 10013,
    kYQNNotifyConnectionReady = 10014,
    kYQNNotifyNewConnection = 10015,
    kYQNNotifyFirstByte = 10016,
    kYQNNotifyDnsStart = 10017,
    kYQNNotifyDnsEnd = 10018,
    kYQNNotifyLowerProtocol = 10019,
    kYQNNotifyRedirect = 10020,
};

enum YQNHttpParserHelperKey {
    kYQNHelperKey20000 = 20000, // never asked for by the client
    kYQNHelperExtraHeaders = 20001,
};

struct YQNHttpContext;

// The pool of kept-alive connections.
class ZV_EXPORT YQNHttpParserSocketInfoManager {
public:
    virtual ~YQNHttpParserSocketInfoManager();
    // An idle connection to one of the addresses (comma-separated) with the
    // same port and kind, removed from the pool and owned by the caller; null
    // when none.
    virtual YQNSocketInfo* getSocketInfoByIp(const char* host, const char* ipList, int port, int kind,
                                             int dnsType) = 0;
    // An idle connection made for the host, port and kind; null when none.
    virtual YQNSocketInfo* getSocketInfoByHost(const char* host, int port, int kind, const char* hostOverride,
                                               int tag, int dnsType) = 0;
    // Offers a connection: the manager copies what it keeps and from now on
    // owns the connection, kept or not.
    virtual int setSocketInfo(YQNSocketInfo* info) = 0;
};

class ZV_EXPORT YQNHttpParserStrategy {
public:
    virtual ~YQNHttpParserStrategy();
    // 0 for keys it does not know.
    virtual int getStrategyIntValue(YQNHttpParserStrategyKey key) = 0;
    // Whether one lower read of `bytes` in `elapsedMs` was too slow.
    virtual bool isSpeedException(YQNSocketInfo& info, int64_t elapsedMs, int64_t bytes) = 0;
    virtual void onError(YQNHttpContext* ctx, YQNHttpParserErrorType type, int code, const char* text) = 0;
    virtual void onInfo(YQNHttpContext* ctx) = 0;
};

class ZV_EXPORT YQNHttpParserNotifyer {
public:
    virtual ~YQNHttpParserNotifyer();
    // Every response header line, before the client interprets it.
    virtual void onResponseHeader(const char* name, const char* value) = 0;
    virtual void notify(YQNHttpParserNotifyKey key, int64_t value, const char* text, int64_t value2) = 0;
};

class ZV_EXPORT YQNHttpParserHelper {
public:
    virtual ~YQNHttpParserHelper();
    // A new[]-allocated text (freed by the client with delete[]) or null.
    virtual char* getStringValue(YQNHttpParserHelperKey key, int64_t arg, const char* url) = 0;
};

// The loader's resolver. close() may be called from another thread while
// parse() waits.
class ZV_EXPORT YQNDNSParserInterface {
public:
    YQNDNSParserInterface(void* first, void* second);
    virtual ~YQNDNSParserInterface();
    // A new[]-allocated comma-separated address list (freed with delete[]) or
    // null; stores the answer's source type and sets `reserved` to 0.
    virtual char* parse(const char* host, int waitSeconds, int& type, int& reserved, int lookupArg,
                        int preferredType, const char* url) = 0;
    virtual void close() = 0;
    virtual void notify(const char* host, const char* ipList, int64_t expireTime, int type, const char* extra) = 0;

protected:
    int mType = -1; // source type of the last answer
};

constexpr uint64_t kYQNUnknownSize = UINT64_MAX;
constexpr int kYQNHttpBufferSize = 8192;

// The client context: created zeroed with the defaults below by
// createHttpContext, owned by its creator, fields read and written directly.
// Texts are owned and freed with av_free (dns results and helper texts are
// the delegates' and freed with delete[]).
struct ZV_EXPORT YQNHttpContext {
    YQNURLContext* connection;
    int flags = 3; // bit 1 read, bit 2 write
    unsigned char buffer[kYQNHttpBufferSize];
    unsigned char* buf_ptr;
    unsigned char* buf_end;
    int line_count;
    int http_code;
    uint64_t chunksize; // kYQNUnknownSize: not chunked
    uint64_t offset;
    uint64_t end_offset; // exclusive; 0: open range
    uint64_t filesize;   // kYQNUnknownSize: none announced
    int64_t range_start, range_end; // server mode
    char* location;
    YQNHttpAuthState auth_state, proxy_auth_state; // never filled by the client
    char* headers;
    char* mime_type;
    char* user_agent;
    char* content_type;
    int will_close;
    int seekable = -1;
    int is_streamed;
    int chunked_post = 1;
    int end_chunked_post;
    int end_header;
    int multiple_requests;
    unsigned char* post_data;
    int post_data_len;
    int server_is_akamai, server_is_media_gateway;
    char* cookies;
    AVDictionary* cookie_map;
    int icy = 1;
    uint64_t icy_bytes_read, icy_meta_interval;
    char* icy_metadata_headers;
    char* icy_metadata_packet;
    AVDictionary* metadata;
    int compressed;
    z_stream inflate_stream;
    unsigned char* inflate_buffer; // 256 KiB, on first use
    AVDictionary* options;
    char* method;
    int reconnect, reconnect_count, reconnect_at_eof, reconnect_streamed;
    int reconnect_delay_max = 120;
    int listen;
    char* resource;
    int reply_code = 200;
    int is_multi_client;
    int handshake_step;
    int is_connected_server;
    int is_redirect = 1;
    int defer_status_error;
    int dns_wait_seconds = 5;
    char* valid_http_content_type;
    void* log_handle;
    AVNetIOInterruptCB interrupt_cb;
    std::map<std::string, std::string> request_headers; // server mode
    YQNDNSParserInterface* dns_parser; // owned
    char* peer_ip;
    char* peer_host;
    int peer_port;
    int connection_kind;
    int force_tls;
    int first_byte_notified;
    int helper_enabled;
    int chunked_reply;
    char last_chunk_seen;
    YQNSocketInfo socket_info;
    int lookup_arg;
    int header_mode; // 1: growable request, header lines of any length
    char* host_override;
    int preferred_dns_type = -1;
    int dns_type = -1;
    int connection_tag = -1;
    YQNHttpParserNotifyer* notifyer;
    YQNHttpParserHelper* helper;
    YQNHttpParserStrategy* strategy;
    YQNHttpParserSocketInfoManager* socket_info_manager;

    // The client's own bookkeeping of the current response.
    uint64_t response_end;     // end of the announced body; kYQNUnknownSize when none
    uint64_t content_length;   // Content-Length, kYQNUnknownSize when none
    uint64_t content_range_end; // last byte of Content-Range + 1, kYQNUnknownSize when none
    int inflate_ready;         // the inflate stream is initialised
    int inflate_done;          // the compressed stream ended
    int new_location;          // a Location header came with this response
    std::string response_text; // the response header as received
    std::string answering_host; // the host this response answers for
    uint64_t content_range_start; // first byte of Content-Range, kYQNUnknownSize when none
    // The resource's size from Content-Range ("/N"), kYQNUnknownSize when none
    // or "*". Unlike filesize, kept whatever the transfer coding.
    uint64_t content_range_total;
    int chunk_crlf_due;        // a chunk's data ended: its CR LF comes next
    // Set by a caller that can use it: a 200 without Content-Range to a
    // ranged request is read from its start and skipped to the offset asked
    // for, instead of failing the open.
    int skip_unranged_answer;
};

// Null when memory runs out.
ZV_EXPORT YQNHttpContext* createHttpContext();
// Deletes the resolver, frees every text and the context; does not close the
// connection (close first). Null or an empty slot: 0.
ZV_EXPORT int releaseHttpContext(YQNHttpContext** pp);

// Error codes of the client.
enum {
    kYQNHttpNullContext = -100000,
    kYQNHttpNoAddress = -99999,
    kYQNHttpSlowRead = -99991,
    kYQNHttpUrlRefused = -99989,
    kYQNHttpContentTypeRefused = -59985,
};

// Opens the context's request for `url` (flags are ignored); `options`
// (may be null) is handed to the lower protocol. 0 or a negative code.
ZV_EXPORT int httpParserOpen(YQNHttpContext* ctx, const char* url, int flags, AVDictionary** options);
ZV_EXPORT int httpParserParseContentRange(YQNHttpContext* ctx, const char* value);
// One header line, CR LF dropped, at most size-1 characters kept; a line
// longer than a whole head may be (kYQNHttpMaxHead) fails with
// AVERROR_INVALIDDATA.
ZV_EXPORT int httpParsrGetLine(YQNHttpContext* ctx, char* line, int size);
ZV_EXPORT int httpParserHttpAVError(int status, int fallback);

// Body bytes placed in buf (at most size), 0 at the end of the body, or a
// negative code.
ZV_EXPORT int httpParserRead(YQNHttpContext* ctx, unsigned char* buf, int size);
ZV_EXPORT int httpParserWrite(YQNHttpContext* ctx, const unsigned char* data, int size);
// 0, or the error of the closing chunk; the context stays allocated.
ZV_EXPORT int httpParserClose(YQNHttpContext* ctx);
ZV_EXPORT int httpParserGetfileHandle(YQNHttpContext* ctx);
ZV_EXPORT int httpParserGetShortSeek(YQNHttpContext* ctx);
// Bytes waiting in the socket's receive buffer; -1 when unknown.
ZV_EXPORT int httpParserGetSocketBufferAvailableSize(YQNHttpContext* ctx);
// True when a read of up to `size` body bytes returns at once: the body is
// plain (not chunked, coded or interleaved with metadata) and bytes wait in
// the context's buffer, or at least `size` bytes wait in the socket (so a
// TLS connection holds at least one whole record). No log line.
ZV_EXPORT bool httpParserBodyReadable(YQNHttpContext* ctx, int size);
// Server side: accepts one client of a listening (listen 2) context's
// connection into *client, a context made by createHttpContext.
ZV_EXPORT int httpParserAccept(YQNURLContext* server, YQNHttpContext** client, const AVNetIOInterruptCB* callbacks,
                               AVDictionary** options);
ZV_EXPORT int httpParserHandshake(YQNHttpContext* ctx);

// The process-wide URL approval: called with the URL and two null texts;
// any answer but 1 refuses. None by default.
typedef int (*YQNHttpUrlApproval)(const char* url, const char* reserved1, const char* reserved2);
ZV_EXPORT void setHttpParserUrlApproval(YQNHttpUrlApproval approval);

} // namespace yqn
} // namespace mediakit
} // namespace xq
} // namespace com
