/*
 * Implements an HTTP client, a small HTTP server side and an HTTP CONNECT tunnel as protocols of
 * the URL layer, each on top of a lower TCP or TLS connection held in hd. Opening runs openCnx,
 * which repeats single attempts for authentication and redirects; an attempt writes a request
 * through connectRequest and takes the answer apart in readHeader and processLine. Reads go from
 * httpRead through readStream, which can reconnect, to bufRead, which undoes chunking. All steps
 * share one context whose buffer holds first the outgoing request, then received bytes. A seek is
 * a new request at another offset, and the old connection is given up only after the new one
 * succeeds.
 */
#include "network/libyqn/libnetwork/YQNHttp.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "network/libyqn/libnetwork/YQNHttpAuth.h"
#include "network/libyqn/libnetwork/YQNHttpCommon.h"
#include "network/libyqn/libnetwork/YQNNetwork.h"
#include "network/libyqn/libnetwork/YQNTcp.h"
#include "network/libyqn/libnetwork/YQNTls.h"
#include "network/libyqn/libutil/YQNLog.h"
#include "network/libyqn/libutil/YQNUrlUtils.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#define UNIT "http"

namespace {

// Limits both one received header line and the complete outgoing request head, since the request
// is built in the same buffer that receives the answer.
constexpr int kBufferSize = 4096;
constexpr int kMaxUrlSize = 4096;
constexpr int kMaxRedirects = 8;
// Being the largest value, an unknown filesize needs no special case in comparisons: a position is
// below it, so the check for the end of the body in bufRead does not fire.
constexpr uint64_t kUnknown = UINT64_MAX;
constexpr const char* kDefaultUserAgent = "daduvuda(default)57.56.101";

// The order in which httpHandshake moves a served connection forward; one call performs one step,
// so the owner can act between steps.
enum HandshakeStep { kLowerProto = 0, kReadHeaders = 1, kWriteReplyHeaders = 2, kFinish = 3 };

// State of one connection, shared by the http, https and httpproxy protocols. Fields named in
// httpOptions are reached through their offsets, so those belong to the option system. The others
// that own memory, such as chained_options, cookie_dict and header_text, have to be freed by hand
// on close and on a failed open.
typedef struct YQNHTTPContext {
    // Has to stay the first member: libavutil's option functions, such as the av_opt_set call in
    // storeIcy, find the class through the first pointer of the object.
    const AVClass* av_class;
    // The lower TCP or TLS connection, owned here. It is null between attempts and after a close,
    // and the read functions check for that.
    YQNURLContext* hd;
    uint64_t log_handle;
    char peer_ip[132];
    // Used for two things in turn: the text of the request, then the bytes received. Whatever is
    // unread between buf_ptr and buf_end is lost when a new request is built, which is why
    // seekInternal copies it first.
    unsigned char buffer[kBufferSize];
    unsigned char* buf_ptr;
    unsigned char* buf_end;
    // Number of header lines handled so far; zero tells processLine that the line is a status or
    // request line. It must be reset before a new head is read on the same context.
    int line_count;
    int http_code;
    // Bytes left in the current chunk. Zero means that a chunk size line comes next, so the three
    // states are unknown, zero and a running count.
    uint64_t chunksize; // kUnknown: not chunked
    // Before a request this is the offset to ask for; afterwards it is the position of the next
    // body byte, counted from the start of the resource and not of the response.
    uint64_t off;
    // Exclusive end of the wanted range, with 0 for no limit. With off 100 and end_off 200 the
    // request asks for bytes 100-199.
    uint64_t end_off;
    uint64_t filesize; // kUnknown: none announced
    char* location;
    YQNHttpAuthState auth_state;
    YQNHttpAuthState proxy_auth_state;
    char* http_proxy;
    char* headers;
    char* mime_type;
    char* user_agent;
    char* user_agent_deprecated;
    char* content_type;
    int willclose;
    // 1 forces seekable, 0 forces streamed, and -1 lets the response headers decide through
    // h->is_streamed.
    int seekable;
    int chunked_post;
    // Set once the closing chunk of an upload was attempted. It lets readStream fetch the delayed
    // answer and keeps httpClose from sending the closing chunk again.
    int end_chunked_post;
    int end_header;
    int multiple_requests;
    // A binary option of libavutil stores its length in the int right behind the pointer, so
    // post_datalen must directly follow this member.
    uint8_t* post_data;
    int post_datalen;
    int is_akamai;
    int is_mediagateway;
    char* cookies;
    // Cookies parsed by name while a request and its answer are handled; rebuildCookies folds them
    // back into the cookies string and frees this.
    AVDictionary* cookie_dict;
    int icy;
    // Stream bytes delivered since the last metadata block; the metadata bytes themselves are not
    // counted.
    uint64_t icy_data_read;
    uint64_t icy_metaint;
    char* icy_metadata_headers;
    char* icy_metadata_packet;
    AVDictionary* metadata;
    // Copy of the options given at open, kept until close so that retries, redirects and
    // reconnects can open their lower connection with the same settings.
    AVDictionary* chained_options;
    int send_expect_100;
    char* method;
    int reconnect;
    int reconnect_count;
    int reconnect_at_eof;
    int reconnect_streamed;
    int reconnect_delay;
    int reconnect_delay_max;
    int listen;
    char* resource;
    int reply_code;
    int is_multi_client;
    int handshake_step;
    int is_connected_server;
    int is_redirect;
    char* valid_http_content_type;
    // The current response's header as received, and the host it answers for.
    char* header_text;
    size_t header_text_len;
    size_t header_text_size;
    char answering_host[1024];
    int chunk_crlf_due; // a chunk's data ended: its CR LF comes next
} YQNHTTPContext;

#define OFFSET(x) offsetof(YQNHTTPContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM
#define E AV_OPT_FLAG_ENCODING_PARAM
#define X (AV_OPT_FLAG_EXPORT | AV_OPT_FLAG_READONLY)
// Both classes share this table. A null name ends it. Entries flagged X are results for the caller
// to read, not settings.
const AVOption httpOptions[] = {
    {"seekable", "control seekability of connection", OFFSET(seekable), AV_OPT_TYPE_BOOL, {.i64 = -1}, -1, 1, D,
     nullptr},
    {"log_handle", "set log handle for log", OFFSET(log_handle), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0,
     static_cast<double>(UINT64_MAX), D | E, nullptr},
    {"chunked_post", "use chunked transfer-encoding for posts", OFFSET(chunked_post), AV_OPT_TYPE_BOOL, {.i64 = 1},
     0, 1, E, nullptr},
    {"http_proxy", "set HTTP proxy to tunnel through", OFFSET(http_proxy), AV_OPT_TYPE_STRING, {.str = nullptr}, 0,
     0, D | E, nullptr},
    {"headers", "set custom HTTP headers, can override built in default headers", OFFSET(headers),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D | E, nullptr},
    {"content_type", "set a specific content type for the POST messages", OFFSET(content_type), AV_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, D | E, nullptr},
    {"user_agent", "override User-Agent header", OFFSET(user_agent), AV_OPT_TYPE_STRING, {.str = kDefaultUserAgent},
     0, 0, D, nullptr},
    {"user-agent", "override User-Agent header", OFFSET(user_agent_deprecated), AV_OPT_TYPE_STRING,
     {.str = kDefaultUserAgent}, 0, 0, D, nullptr},
    {"multiple_requests", "use persistent connections", OFFSET(multiple_requests), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0,
     1, D | E, nullptr},
    {"post_data", "set custom HTTP post data", OFFSET(post_data), AV_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, D | E,
     nullptr},
    {"mime_type", "export the MIME type", OFFSET(mime_type), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, X,
     nullptr},
    {"cookies",
     "set cookies to be sent in applicable future requests, use newline delimited Set-Cookie HTTP field value "
     "syntax",
     OFFSET(cookies), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"icy", "request ICY metadata", OFFSET(icy), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, D, nullptr},
    {"icy_metadata_headers", "return ICY metadata headers", OFFSET(icy_metadata_headers), AV_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, X, nullptr},
    {"icy_metadata_packet", "return current ICY metadata packet", OFFSET(icy_metadata_packet), AV_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, X, nullptr},
    {"metadata", "metadata read from the bitstream", OFFSET(metadata), AV_OPT_TYPE_DICT, {.str = nullptr}, 0, 0, X,
     nullptr},
    {"auth_type", "HTTP authentication type", OFFSET(auth_state.auth_type), AV_OPT_TYPE_INT,
     {.i64 = YQN_HTTP_AUTH_NONE}, YQN_HTTP_AUTH_NONE, YQN_HTTP_AUTH_BASIC, D | E, "auth_type"},
    {"none", "No auth method set, autodetect", 0, AV_OPT_TYPE_CONST, {.i64 = YQN_HTTP_AUTH_NONE}, 0, 0, D | E,
     "auth_type"},
    {"basic", "HTTP basic authentication", 0, AV_OPT_TYPE_CONST, {.i64 = YQN_HTTP_AUTH_BASIC}, 0, 0, D | E,
     "auth_type"},
    {"send_expect_100", "Force sending an Expect: 100-continue header for POST", OFFSET(send_expect_100),
     AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, E, nullptr},
    {"location", "The actual location of the data received", OFFSET(location), AV_OPT_TYPE_STRING, {.str = nullptr},
     0, 0, D | E, nullptr},
    {"offset", "initial byte offset", OFFSET(off), AV_OPT_TYPE_INT64, {.i64 = 0}, 0, static_cast<double>(INT64_MAX),
     D, nullptr},
    {"end_offset", "try to limit the request to bytes preceding this offset", OFFSET(end_off), AV_OPT_TYPE_INT64,
     {.i64 = 0}, 0, static_cast<double>(INT64_MAX), D, nullptr},
    {"method", "Override the HTTP method or set the expected HTTP method from a client", OFFSET(method),
     AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D | E, nullptr},
    {"reconnect", "auto reconnect after disconnect before EOF", OFFSET(reconnect), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1,
     D, nullptr},
    {"reconnect_at_eof", "auto reconnect at EOF", OFFSET(reconnect_at_eof), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D,
     nullptr},
    {"reconnect_streamed", "auto reconnect streamed / non seekable streams", OFFSET(reconnect_streamed),
     AV_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, D, nullptr},
    {"reconnect_count", "reconnect count", OFFSET(reconnect_count), AV_OPT_TYPE_INT, {.i64 = 3}, 0, 3, D, nullptr},
    {"reconnect_delay_max", "max reconnect delay in seconds after which to give up", OFFSET(reconnect_delay_max),
     AV_OPT_TYPE_INT, {.i64 = 120}, 0, UINT_MAX / 1000 / 1000, D, nullptr},
    {"listen", "listen on HTTP", OFFSET(listen), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 2, D | E, nullptr},
    {"resource", "The resource requested by a client", OFFSET(resource), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     E, nullptr},
    {"reply_code", "The http status code to return to a client", OFFSET(reply_code), AV_OPT_TYPE_INT, {.i64 = 200},
     INT_MIN, 599, E, nullptr},
    {"valid_http_content_type", "valid http content type", OFFSET(valid_http_content_type), AV_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, D, nullptr},
    {"is_redirect", "is auto redirect", OFFSET(is_redirect), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, D, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFFSET
#undef D
#undef E
#undef X

uint64_t httpLogHandle(void* obj) { return static_cast<YQNHTTPContext*>(obj)->log_handle; }

// Wraps the libavutil class together with a function that finds the log handle; the protocol table
// gets the address of the inner av member.
const YQNAVClass httpClass = {
    {"http", av_default_item_name, httpOptions, LIBAVUTIL_VERSION_INT, 0, 0, AV_CLASS_CATEGORY_NA, nullptr, nullptr,
     nullptr, nullptr},
    httpLogHandle,
};
const YQNAVClass httpsClass = {
    {"https", av_default_item_name, httpOptions, LIBAVUTIL_VERSION_INT, 0, 0, AV_CLASS_CATEGORY_NA, nullptr, nullptr,
     nullptr, nullptr},
    httpLogHandle,
};

YQNHTTPContext* contextOf(YQNURLContext* h) { return static_cast<YQNHTTPContext*>(h->priv_data); }

bool isTls(YQNURLContext* h) { return h->prot == &yqn_https_protocol; }

// Adds one line and its CR LF to the kept text of the head. The 3 spare bytes are CR, LF and the
// terminating zero, while the length grows by 2 so that the next line overwrites the zero. A first
// line of 15 characters allocates 18 bytes and leaves a length of 17.
void appendHeaderText(YQNHTTPContext* s, const char* line) {
    const size_t len = strlen(line);
    char* grown = s->header_text;
    if (!grown || s->header_text_len + len + 3 > s->header_text_size) {
        // Grown by half again: a head of many short lines is no quadratic copy.
        const size_t size = FFMAX(s->header_text_len + len + 3, s->header_text_size + s->header_text_size / 2);
        // On failure the old block is still valid and still owned by the context, so this line is
        // left out of the kept text and the request goes on.
        if (!(grown = static_cast<char*>(av_realloc(s->header_text, size)))) return;
        s->header_text_size = size;
    }
    memcpy(grown + s->header_text_len, line, len);
    memcpy(grown + s->header_text_len + len, "\r\n", 3);
    s->header_text = grown;
    s->header_text_len += len + 2;
}

// ---- header lines ----

int httpGetc(YQNHTTPContext* s) {
    if (s->buf_ptr >= s->buf_end) {
        const int len = yqn_url_read(s->hd, s->buffer, kBufferSize);
        if (len < 0) return len;
        // Inside a header or a chunk size line the connection must not end, so a read of nothing
        // counts as an error here.
        if (len == 0) return AVERROR(EIO);
        s->buf_ptr = s->buffer;
        s->buf_end = s->buffer + len;
    }
    return *s->buf_ptr++;
}

// The budget is shared by successive calls with the same variable, which bounds a whole head and
// not just one line.
int httpGetLine(YQNHTTPContext* s, char* line, int size, size_t* budget) {
    return yqn_http_read_line([s] { return httpGetc(s); }, line, size, budget);
}

// A Set-Cookie value recorded under its name; one for a domain the answering
// host is not in is dropped.
int parseCookie(YQNHTTPContext* s, const char* p, AVDictionary** cookies, bool fromResponse) {
    const char* eq = strchr(p, '=');
    if (!eq) return AVERROR(EINVAL);
    // The domain check applies to cookies that a server sets. Entries read back from the cookies
    // string have no answering host to be compared with.
    if (fromResponse) {
        AVDictionary* params = nullptr;
        yqn_http_parse_set_cookie(p, &params);
        const AVDictionaryEntry* domain = av_dict_get(params, "domain", nullptr, 0);
        const bool foreign = domain && domain->value && !yqn_http_cookie_domain_matches(domain->value, s->answering_host);
        av_dict_free(&params);
        if (foreign) return 0;
    }
    char* name = av_strndup(p, eq - p);
    if (!name) return AVERROR(ENOMEM);
    // The dictionary takes over the name, so it must not be freed here.
    return av_dict_set(cookies, name, eq, AV_DICT_DONT_STRDUP_KEY);
}

// Builds the Cookie header value for one request from the newline-separated cookies string. It
// also refills cookie_dict, so that Set-Cookie lines of the coming answer are merged with the
// known cookies before rebuildCookies writes them back. A non-zero return makes the caller send no
// Cookie header.
int getCookies(YQNURLContext* h, YQNHTTPContext* s, char** cookies, const char* path, const char* domain) {
    char* copy = av_strdup(s->cookies);
    if (!copy) return AVERROR(EINVAL);
    av_dict_free(&s->cookie_dict);
    *cookies = nullptr;
    char* setCookies = copy;
    char* next = nullptr;
    char* cookie;
    int ret = 0;
    while ((cookie = av_strtok(setCookies, "\n", &next))) {
        setCookies = nullptr;
        // This must come before the inner loop, which cuts the cookie at its semicolons and would
        // leave just the name and value for the dictionary.
        if (parseCookie(s, cookie, &s->cookie_dict, false)) {
            YQN_LL(h, AV_LOG_WARNING, UNIT, "Unable to parse '%s'\n", "(cookie)");
        }
        char *cdomain = nullptr, *cpath = nullptr, *cvalue = nullptr;
        char* nextParam = nullptr;
        char* param;
        char* item = cookie;
        while ((param = av_strtok(item, "; ", &nextParam))) {
            // The first piece is the name and value pair to be sent; the attributes after it serve
            // the match below.
            if (item) {
                cvalue = av_strdup(param);
                item = nullptr;
            } else if (!av_strncasecmp("path=", param, 5)) {
                av_free(cpath);
                cpath = av_strdup(param + 5);
            } else if (!av_strncasecmp("domain=", param, 7)) {
                const int leadingDot = param[7] == '.';
                av_free(cdomain);
                cdomain = av_strdup(param + 7 + leadingDot);
            }
        }
        // A cookie without a domain belongs to the requested host. There is no such default for
        // the path: a cookie without one is skipped with a warning.
        if (!cdomain) cdomain = av_strdup(domain);
        if (!cdomain || !cpath || !cvalue) {
            YQN_LL(h, AV_LOG_WARNING, UNIT, "Invalid cookie found, no value, path or domain specified\n");
        } else if (!av_strncasecmp(path, cpath, strlen(cpath))) {
            if (yqn_http_cookie_domain_is_suffix(cdomain, domain)) {
                // Accepted cookies are joined in their stored order, for example "a=1; b=2". If
                // the join fails, the error ends the loop after this round has freed its strings.
                char* joined = *cookies ? av_asprintf("%s; %s", *cookies, cvalue) : av_strdup(cvalue);
                av_free(*cookies);
                *cookies = joined;
                if (!joined) ret = AVERROR(ENOMEM);
            }
        }
        av_free(cdomain);
        av_free(cpath);
        av_free(cvalue);
        if (ret < 0) break;
    }
    av_free(copy);
    return ret;
}

// Does nothing while the dictionary is empty, so a request without cookies leaves the string as it
// was.
void rebuildCookies(YQNHTTPContext* s) {
    if (!s->cookie_dict || !av_dict_count(s->cookie_dict)) return;
    av_free(s->cookies);
    s->cookies = av_strdup(yqn_http_cookie_jar(s->cookie_dict).c_str());
    av_dict_free(&s->cookie_dict);
}

// Handles one header line and changes it in place. Returns 1 to go on, 0 at the empty line that
// ends the head, or a negative error that stops the reading. newLocation is set to 1 by a Location
// header and is otherwise left alone, so the caller must start it at 0.
int processLine(YQNURLContext* h, char* line, int lineCount, int* newLocation) {
    YQNHTTPContext* s = contextOf(h);
    if (line[0] == '\0') {
        s->end_header = 1;
        return 0;
    }
    char* p = line;
    if (lineCount == 0) {
        // A served connection gets a request line (method, resource, version) where a client gets
        // a status line.
        if (s->is_connected_server) {
            char* method = p;
            while (*p && !av_isspace(*p)) ++p;
            if (*p) *p++ = '\0';
            YQN_LL(h, AV_LOG_TRACE, UNIT, "Received method: %s\n", method);
            if (s->method) {
                if (av_strcasecmp(s->method, method)) {
                    YQN_LL(h, AV_LOG_ERROR, UNIT,
                           "Received and expected HTTP method do not match. (%s expected, %s received)\n",
                           s->method, method);
                    return YQN_HTTP_ERROR_400;
                }
            } else {
                // The roles are mirrored: a server opened for reading expects a client that
                // uploads, hence POST, and a server that writes expects GET.
                const char* autoMethod = (h->flags & YQN_URL_RDONLY) ? "POST" : "GET";
                if (av_strcasecmp(autoMethod, method)) {
                    YQN_LL(h, AV_LOG_ERROR, UNIT,
                           "Received and autodetected HTTP method did not match (%s autodetected %s received)\n",
                           autoMethod, method);
                    return YQN_HTTP_ERROR_400;
                }
                if (!(s->method = av_strdup(method))) return AVERROR(ENOMEM);
                YQN_LL(h, AV_LOG_TRACE, UNIT, "Autodetected %s HTTP method\n", autoMethod);
            }
            while (av_isspace(*p)) ++p;
            char* resource = p;
            while (*p && !av_isspace(*p)) ++p;
            if (*p) *p++ = '\0';
            av_free(s->resource);
            if (!(s->resource = av_strdup(resource))) return AVERROR(ENOMEM);
            YQN_LL(h, AV_LOG_TRACE, UNIT, "Requested resource: %s\n", resource);
            while (av_isspace(*p)) ++p;
            char* version = p;
            while (*p && !av_isspace(*p)) ++p;
            *p = '\0';
            if (av_strncasecmp(version, "HTTP/", 5)) {
                YQN_LL(h, AV_LOG_ERROR, UNIT, "Malformed HTTP version string.\n");
                return YQN_HTTP_ERROR_400;
            }
            YQN_LL(h, AV_LOG_TRACE, UNIT, "HTTP version string: %s\n", version);
            return 1;
        }
        while (*p && !av_isspace(*p)) ++p;
        while (av_isspace(*p)) ++p;
        char* end = nullptr;
        s->http_code = static_cast<int>(strtol(p, &end, 10));
        YQN_LL(h, AV_LOG_TRACE, UNIT, "http_code=%d\n", s->http_code);
        // A first 401 or 407 is not an error yet, because the challenge follows in later lines and
        // must be read. With the authentication type still NONE the head is read on and the caller
        // can retry; once a type is known, the same code ends the read here.
        if (s->http_code >= 400 && s->http_code < 600 &&
            (s->http_code != 401 || s->auth_state.auth_type != YQN_HTTP_AUTH_NONE) &&
            (s->http_code != 407 || s->proxy_auth_state.auth_type != YQN_HTTP_AUTH_NONE)) {
            while (end && av_isspace(*end)) ++end;
            YQN_LL(h, AV_LOG_WARNING, UNIT, "HTTP error %d %s\n", s->http_code, end ? end : "");
            return yqn_http_averror(s->http_code, AVERROR(EIO));
        }
        return 1;
    }

    while (*p && *p != ':') ++p;
    // A line without a colon is no header field and is passed over without an error.
    if (*p != ':') return 1;
    *p++ = '\0';
    const char* tag = line;
    while (av_isspace(*p)) ++p;
    if (!av_strcasecmp(tag, "Location")) {
        char redirected[kMaxUrlSize];
        // The target is resolved against the current location, which is replaced only after the
        // copy succeeded. The lower-case scheme matters because later code compares it with plain
        // strcmp.
        yqn_ff_make_absolute_url(redirected, sizeof(redirected), s->location, p);
        yqn_http_lower_scheme(redirected);
        char* copy = av_strdup(redirected);
        if (!copy) return AVERROR(ENOMEM);
        av_free(s->location);
        s->location = copy;
        *newLocation = 1;
    } else if (!av_strcasecmp(tag, "Content-Length") && s->filesize == kUnknown) {
        // Taken only while no size is known, so it cannot replace the total from a Content-Range.
        // For "bytes 100-199/1000" with a length of 100, the size ends up as 1000 in either order
        // of the two lines.
        s->filesize = strtoull(p, nullptr, 10);
    } else if (!av_strcasecmp(tag, "Content-Range")) {
        if (!strncmp(p, "bytes ", 6)) {
            const char* range = p + 6;
            // The conversion stops at the dash, which leaves the first byte position.
            // connectRequest compares it with the offset it asked for.
            s->off = strtoull(range, nullptr, 10);
            const char* slash = strchr(range, '/');
            if (slash) s->filesize = strtoull(slash + 1, nullptr, 10);
        }
        if (s->seekable == -1 && (!s->is_akamai || s->filesize != 2147483647)) h->is_streamed = 0;
    } else if (!av_strcasecmp(tag, "Accept-Ranges") && !strncmp(p, "bytes", 5) && s->seekable == -1) {
        h->is_streamed = 0;
    } else if (!av_strcasecmp(tag, "Transfer-Encoding") && !av_strncasecmp(p, "chunked", 7)) {
        // A chunked body carries its own end, so an announced length is dropped, and a chunk size
        // of 0 makes the first bufRead fetch a size line.
        s->filesize = kUnknown;
        s->chunksize = 0;
    } else if (!av_strcasecmp(tag, "WWW-Authenticate") || !av_strcasecmp(tag, "Authentication-Info")) {
        yqn_ff_http_auth_handle_header(&s->auth_state, tag, p);
    } else if (!av_strcasecmp(tag, "Proxy-Authenticate")) {
        yqn_ff_http_auth_handle_header(&s->proxy_auth_state, tag, p);
    } else if (!av_strcasecmp(tag, "Connection")) {
        if (!strcmp(p, "close")) s->willclose = 1;
    } else if (!av_strcasecmp(tag, "Server")) {
        if (!av_strcasecmp(p, "AkamaiGHost")) {
            s->is_akamai = 1;
        } else if (!av_strncasecmp(p, "MediaGateway", 12)) {
            s->is_mediagateway = 1;
        }
    } else if (!av_strcasecmp(tag, "Content-Type")) {
        av_free(s->mime_type);
        s->mime_type = av_strdup(p);
    } else if (!av_strcasecmp(tag, "Set-Cookie")) {
        if (parseCookie(s, p, &s->cookie_dict, true)) {
            YQN_LL(h, AV_LOG_WARNING, UNIT, "Unable to parse '%s'\n", "(cookie)");
        }
    } else if (!av_strcasecmp(tag, "Icy-MetaInt")) {
        // A value above zero switches on the metadata handling in httpRead.
        s->icy_metaint = strtoull(p, nullptr, 10);
    } else if (!av_strncasecmp(tag, "Icy-", 4)) {
        char* joined = av_asprintf("%s%s: %s\n", s->icy_metadata_headers ? s->icy_metadata_headers : "", tag, p);
        if (!joined) return AVERROR(ENOMEM);
        av_free(s->icy_metadata_headers);
        s->icy_metadata_headers = joined;
        av_dict_set(&s->metadata, tag, p, 0);
    } else if (!av_strcasecmp(tag, "Content-Encoding")) {
        if (!av_strncasecmp(p, "gzip", 4) || !av_strncasecmp(p, "deflate", 7)) {
            YQN_LL(h, AV_LOG_WARNING, UNIT, "Compressed (%s) content, need zlib with gzip support\n", p);
            // The body would be handed on still compressed, so the open fails instead. Other
            // unknown codings are only logged.
            return AVERROR(ENOSYS);
        }
        if (av_strncasecmp(p, "identity", 8)) YQN_LL(h, AV_LOG_WARNING, UNIT, "Unknown content coding: %s\n", p);
    }
    return 1;
}

// Reads a whole head and first clears what the previous response left: the chunk state and the
// kept header text. It does not reset line_count, filesize or the end flags; connectRequest and
// proxyOpen reset what they need before they call this.
int readHeader(YQNURLContext* h, int* newLocation) {
    YQNHTTPContext* s = contextOf(h);
    char line[kBufferSize];
    s->chunksize = kUnknown;
    s->chunk_crlf_due = 0;
    s->header_text_len = 0;
    if (s->header_text) s->header_text[0] = '\0';
    size_t budget = kYQNHttpMaxHead;
    for (;;) {
        int err = httpGetLine(s, line, sizeof(line), &budget);
        if (err == AVERROR_INVALIDDATA) YQN_LL(h, AV_LOG_ERROR, UNIT, "response head too large\n");
        if (err < 0) return err;
        if (yqn_av_log_get_level() >= AV_LOG_TRACE) {
            YQN_LL(h, AV_LOG_TRACE, UNIT, "header='%s'\n", yqn_http_header_for_log(line).c_str());
        }
        // Kept before processLine runs, because that function writes zeros into the line to split
        // it.
        appendHeaderText(s, line);
        err = processLine(h, line, s->line_count, newLocation);
        if (err < 0) return err;
        if (err == 0) break;
        ++s->line_count;
    }
    // Decided after the loop since the server name and the size may come in either order.
    if (s->seekable == -1 && s->is_mediagateway && s->filesize == 2000000000) h->is_streamed = 1;
    rebuildCookies(s);
    return 0;
}

// ---- connecting ----

int connectRequest(YQNURLContext* h, const char* path, const char* localPath, const char* hoststr, const char* auth,
                   const char* proxyauth, int* newLocation) {
    YQNHTTPContext* s = contextOf(h);
    // Remembered because s->off is cleared below and then filled from the answer.
    const uint64_t off = s->off;
    int post = h->flags & YQN_URL_WRONLY;
    if (s->post_data) {
        post = 1;
        // A body that is held in memory has a known size and goes out with Content-Length instead
        // of in chunks.
        s->chunked_post = 0;
    }
    const char* method = s->method ? s->method : post ? "POST" : "GET";
    char* authstr = yqn_ff_http_auth_create_response(&s->auth_state, auth, localPath, method);
    char* proxyauthstr = yqn_ff_http_auth_create_response(&s->proxy_auth_state, proxyauth, localPath, method);
    int sendExpect100 = 0;
    if (post && !s->post_data) {
        sendExpect100 = s->send_expect_100;
        // Credentials exist but the server's scheme is not known yet. Asking for 100-continue
        // makes this function read an answer before the upload starts, so a 401 can name the
        // scheme before any body data is sent.
        if (auth && *auth && s->auth_state.auth_type == YQN_HTTP_AUTH_NONE && s->http_code != 401) sendExpect100 = 1;
    }
    // This option has the same default as user_agent, so it replaces the other one only when it
    // differs from that default.
    if (s->user_agent_deprecated && strcmp(s->user_agent_deprecated, kDefaultUserAgent)) {
        YQN_LL(h, AV_LOG_WARNING, UNIT, "the user-agent option is deprecated, please use user_agent option\n");
        av_free(s->user_agent);
        s->user_agent = av_strdup(s->user_agent_deprecated);
    }

    char headers[kBufferSize] = "";
    int len = 0;
    // Here and below, a header given by the caller in s->headers takes the place of the built-in
    // one. The caller's block is appended last.
    if (!yqn_http_has_header(s->headers, "\r\nUser-Agent: ")) {
        len += av_strlcatf(headers + len, sizeof(headers) - len, "User-Agent: %s\r\n", s->user_agent ? s->user_agent : "");
    }
    if (!yqn_http_has_header(s->headers, "\r\nAccept: ")) {
        len += av_strlcpy(headers + len, "Accept: */*\r\n", sizeof(headers) - len);
    }
    // In automatic mode a range is asked for even at offset 0, as "bytes=0-", because a
    // Content-Range in the answer shows that the stream can be seeked.
    if (!yqn_http_has_header(s->headers, "\r\nRange: ") && !post && (s->off > 0 || s->end_off || s->seekable == -1)) {
        len += av_strlcatf(headers + len, sizeof(headers) - len, "Range: bytes=%" PRIu64 "-", s->off);
        // HTTP ranges include their last byte and end_off does not, hence the minus one.
        if (s->end_off) len += av_strlcatf(headers + len, sizeof(headers) - len, "%" PRId64, s->end_off - 1);
        len += av_strlcpy(headers + len, "\r\n", sizeof(headers) - len);
    }
    if (sendExpect100 && !yqn_http_has_header(s->headers, "\r\nExpect: ")) {
        len += av_strlcatf(headers + len, sizeof(headers) - len, "Expect: 100-continue\r\n");
    }
    if (!yqn_http_has_header(s->headers, "\r\nConnection: ")) {
        len += av_strlcpy(headers + len, s->multiple_requests ? "Connection: keep-alive\r\n" : "Connection: close\r\n",
                          sizeof(headers) - len);
    }
    if (!yqn_http_has_header(s->headers, "\r\nHost: ")) {
        len += av_strlcatf(headers + len, sizeof(headers) - len, "Host: %s\r\n", hoststr);
    }
    if (!yqn_http_has_header(s->headers, "\r\nContent-Length: ") && s->post_data) {
        len += av_strlcatf(headers + len, sizeof(headers) - len, "Content-Length: %d\r\n", s->post_datalen);
    }
    if (!yqn_http_has_header(s->headers, "\r\nContent-Type: ") && s->content_type) {
        len += av_strlcatf(headers + len, sizeof(headers) - len, "Content-Type: %s\r\n", s->content_type);
    }
    if (!yqn_http_has_header(s->headers, "\r\nCookie: ") && s->cookies) {
        char* cookies = nullptr;
        if (!getCookies(h, s, &cookies, path, hoststr) && cookies) {
            len += av_strlcatf(headers + len, sizeof(headers) - len, "Cookie: %s\r\n", cookies);
        }
        av_free(cookies);
    }
    if (!yqn_http_has_header(s->headers, "\r\nIcy-MetaData: ") && s->icy) {
        len += av_strlcatf(headers + len, sizeof(headers) - len, "Icy-MetaData: %d\r\n", 1);
    }
    if (s->headers && len < kBufferSize) len += av_strlcpy(headers + len, s->headers, sizeof(headers) - len);

    // A request cut to fit its buffer would be malformed on the wire.
    const int requestLen =
        len >= kBufferSize ? kBufferSize
                           : snprintf(reinterpret_cast<char*>(s->buffer), sizeof(s->buffer),
                                      "%s %s HTTP/1.1\r\n%s%s%s%s%s\r\n", method, path,
                                      post && s->chunked_post ? "Transfer-Encoding: chunked\r\n" : "", headers,
                                      authstr ? authstr : "", proxyauthstr ? "Proxy-" : "",
                                      proxyauthstr ? proxyauthstr : "");
    av_freep(&authstr);
    av_freep(&proxyauthstr);
    if (requestLen < 0 || requestLen >= kBufferSize) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "request does not fit its buffer\n");
        return AVERROR(EINVAL);
    }
    if (yqn_av_log_get_level() >= AV_LOG_DEBUG) {
        YQN_LL(h, AV_LOG_DEBUG, UNIT, "request: %s\n",
               yqn_http_request_for_log(reinterpret_cast<const char*>(s->buffer)).c_str());
    }

    int err = yqn_http_write_request(s->hd, s->buffer, static_cast<size_t>(requestLen), s->post_data,
                                     s->post_data ? static_cast<size_t>(s->post_datalen) : 0);
    if (err < 0) return err;

    // The buffer still holds the request text, so both pointers are set equal to mark it empty
    // before the answer is read.
    s->buf_ptr = s->buf_end = s->buffer;
    s->line_count = 0;
    // Without a Content-Range in the answer this stays 0, which is how the check at the end
    // notices that a range was ignored.
    s->off = 0;
    s->icy_data_read = 0;
    s->filesize = kUnknown;
    s->willclose = 0;
    s->end_chunked_post = 0;
    s->end_header = 0;
    if (post && !s->post_data && !sendExpect100) {
        // The answer is read after the upload, on the first read.
        s->http_code = 200;
        return 0;
    }
    err = readHeader(h, newLocation);
    if (err < 0) return err;
    // A redirect answer says nothing about the range, so the wanted offset is put back for the
    // request to the new location.
    if (*newLocation) s->off = off;
    // If 1000 was requested and the server answers from the start, s->off is 0 and the call fails.
    // Going on would deliver bytes from the wrong position.
    return off == s->off ? 0 : -1;
}

// One attempt: 0, 1 when the location changed, or a negative code.
int openCnxInternal(YQNURLContext* h, AVDictionary** options) {
    YQNHTTPContext* s = contextOf(h);
    char hostname[1024], hoststr[1024], proto[10];
    char auth[1024], proxyauth[1024] = "";
    char path1[kMaxUrlSize];
    char urlbuf[kMaxUrlSize];
    char buf[1024];
    int port = -1;
    yqn_av_url_split(proto, sizeof(proto), auth, sizeof(auth), hostname, sizeof(hostname), &port, path1,
                     sizeof(path1), s->location);
    // A line break in either part would end the request line or the Host line early and turn the
    // rest into header lines.
    if (yqn_http_unsafe_request_part(hostname) || yqn_http_unsafe_request_part(path1)) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "line break in the URL's host or path\n");
        return AVERROR(EINVAL);
    }
    // Built while port is still -1 for a URL that names none, so the Host header then carries no
    // default port.
    yqn_url_join(hoststr, sizeof(hoststr), nullptr, nullptr, hostname, port, nullptr);
    // Copied before a proxy's name can overwrite hostname, since cookies must be checked against
    // the server that answers and not against the proxy.
    av_strlcpy(s->answering_host, hostname, sizeof(s->answering_host));

    const char* proxyPath = s->http_proxy ? s->http_proxy : getenv("http_proxy");
    int useProxy = !yqn_http_match_no_proxy(getenv("no_proxy"), hostname) && proxyPath &&
                   av_strstart(proxyPath, "http://", nullptr);
    const char* lowerProto = "tcp";
    if (!strcmp(proto, "https")) {
        lowerProto = "tls";
        // The whole-URL form of proxy request is for plain http; an https location connects to a
        // TLS lower layer by its own host name.
        useProxy = 0;
        if (port < 0) port = 443;
    }
    if (port < 0) port = 80;
    const char* path = path1[0] ? path1 : "/";
    const char* localPath = path;
    if (useProxy) {
        // The request names the whole URL, without its credentials.
        yqn_url_join(urlbuf, sizeof(urlbuf), proto, nullptr, hostname, port, "%s", path1);
        path = urlbuf;
        // From here on, hostname and port name the proxy, so the lower URL below connects there,
        // while the request and its Host header still name the server.
        yqn_av_url_split(nullptr, 0, proxyauth, sizeof(proxyauth), hostname, sizeof(hostname), &port, nullptr, 0,
                         proxyPath);
    }
    yqn_url_join(buf, sizeof(buf), lowerProto, nullptr, hostname, port, nullptr);
    if (!s->hd) {
        const int err = yqn_url_open_whitelist(&s->hd, buf, YQN_URL_RDWR, &h->interrupt_callback, options,
                                               h->protocol_whitelist, h->protocol_blacklist, h);
        if (err < 0) return err;
    }
    int locationChanged = 0;
    const int err = connectRequest(h, path, localPath, hoststr, auth, proxyauth, &locationChanged);
    return err < 0 ? err : locationChanged;
}

// Repeats attempts until one succeeds or fails for good. Paths that try again close hd first, so
// the next attempt opens a new connection. Leaving the loop by break closes the connection and
// returns an error, so success is the return at its end.
int openCnx(YQNURLContext* h, AVDictionary** options) {
    YQNHTTPContext* s = contextOf(h);
    int attempts = 0;
    int redirects = 0;
    int locationChanged;
    for (;;) {
        av_dict_copy(options, s->chained_options, 0);
        // Saved before the attempt because its answer may change them. A change from NONE to a
        // known type means that this was the first challenge and a retry with credentials is
        // worthwhile.
        const int curAuthType = s->auth_state.auth_type;
        const int curProxyAuthType = s->proxy_auth_state.auth_type;
        if (yqn_ff_check_interrupt(&h->interrupt_callback)) {
            locationChanged = AVERROR_EXIT;
            break;
        }
        locationChanged = openCnxInternal(h, options);
        if (locationChanged < 0) break;
        // A successful status with an unwanted content type leaves the loop like a failure, with
        // the error made from the status code.
        if (s->http_code >= 200 && s->http_code <= 299 && s->valid_http_content_type &&
            !yqn_http_content_type_accepted(s->header_text ? s->header_text : "", s->valid_http_content_type)) {
            break;
        }
        ++attempts;
        // Typical course: the type is NONE, the 401 names Basic, attempts is 1, and the second
        // request carries the credentials. The limit of attempts stops a server that keeps asking.
        if (s->http_code == 401) {
            if ((curAuthType == YQN_HTTP_AUTH_NONE || s->auth_state.stale) &&
                s->auth_state.auth_type != YQN_HTTP_AUTH_NONE && attempts < 4) {
                yqn_url_closep(&s->hd);
                continue;
            }
            break;
        }
        if (s->http_code == 407) {
            if ((curProxyAuthType == YQN_HTTP_AUTH_NONE || s->proxy_auth_state.stale) &&
                s->proxy_auth_state.auth_type != YQN_HTTP_AUTH_NONE && attempts < 4) {
                yqn_url_closep(&s->hd);
                continue;
            }
            break;
        }
        if ((s->http_code == 301 || s->http_code == 302 || s->http_code == 303 || s->http_code == 307 ||
             s->http_code == 308) &&
            locationChanged == 1) {
            yqn_url_closep(&s->hd);
            // With automatic redirects switched off the caller gets an error of its own kind;
            // s->location already holds the new target.
            if (!s->is_redirect) return YQN_HTTP_ERROR_3XX;
            if (!yqn_http_redirect_allowed(s->location)) {
                YQN_LL(h, AV_LOG_ERROR, UNIT, "Refused a redirect to another scheme\n");
                return AVERROR_PROTOCOL_NOT_FOUND;
            }
            // Eight redirects are followed; at the ninth the counter is already 8 and the open
            // fails. The connection was closed above, so returning directly leaks nothing.
            if (redirects++ >= kMaxRedirects) return AVERROR(EIO);
            // The challenge belonged to the previous server, so authentication starts afresh at
            // the new one. The proxy's state is kept.
            memset(&s->auth_state, 0, sizeof(s->auth_state));
            attempts = 0;
            continue;
        }
        const char* ip = isTls(h) ? yqn_tls_get_ip_addr(s->hd) : yqn_tcp_get_ip_addr(s->hd);
        // A copy, so that the address can still be asked for after the connection is closed. An
        // empty or overlong answer keeps the earlier value.
        if (ip && ip[0] && strlen(ip) < sizeof(s->peer_ip)) av_strlcpy(s->peer_ip, ip, sizeof(s->peer_ip));
        return 0;
    }
    yqn_url_closep(&s->hd);
    if (locationChanged < 0) return locationChanged;
    return yqn_http_averror(s->http_code, AVERROR(EIO));
}

// ---- reading ----

int bufRead(YQNURLContext* h, unsigned char* buf, int size) {
    YQNHTTPContext* s = contextOf(h);
    if (!s->hd) return AVERROR(EIO);
    const bool chunked = s->chunksize != kUnknown;
    if (chunked) {
        if (!s->chunksize) {
            char line[kYQNHttpMaxChunkLine + 1];
            size_t budget = kYQNHttpMaxChunkLine;
            int err;
            // The size counts only the data, so the line end behind it is still unread. A line
            // that is not empty means the chunk was longer than announced.
            if (s->chunk_crlf_due) {
                // The CR LF that ends the chunk before.
                if ((err = httpGetLine(s, line, sizeof(line), &budget)) < 0) return err;
                if (*line) {
                    YQN_LL(h, AV_LOG_ERROR, UNIT, "Chunk longer than its size\n");
                    return AVERROR_INVALIDDATA;
                }
                s->chunk_crlf_due = 0;
                // The size line gets a full limit of its own, independent of the line end read
                // before it.
                budget = kYQNHttpMaxChunkLine;
            }
            if ((err = httpGetLine(s, line, sizeof(line), &budget)) < 0) return err;
            uint64_t chunk = 0;
            err = yqn_http_parse_chunk_size(line, &chunk);
            if (err == AVERROR(EINVAL)) {
                YQN_LL(h, AV_LOG_ERROR, UNIT, "Invalid chunk size %" PRIu64 "\n", kUnknown);
                return err;
            }
            if (err < 0) {
                YQN_LL(h, AV_LOG_ERROR, UNIT, "Invalid chunk size line\n");
                return err;
            }
            s->chunksize = chunk;
            YQN_LL(h, AV_LOG_TRACE, UNIT, "Chunked encoding data size: %" PRIu64 "'\n", s->chunksize);
            // The zero-size chunk is the regular end of the body and is reported as 0, not as
            // AVERROR_EOF.
            if (!s->chunksize) return 0;
        }
        // Never reads beyond the current chunk, which also keeps the subtraction below from
        // wrapping. For a chunk of 26 bytes a request for 4096 is cut to 26; afterwards chunksize
        // is 0 and the next call reads the line end and the next size.
        size = static_cast<int>(FFMIN(static_cast<uint64_t>(size), s->chunksize));
    }
    // Bytes that arrived together with the header come first, in front of anything still on the
    // network.
    int len = static_cast<int>(s->buf_end - s->buf_ptr);
    if (len > 0) {
        if (len > size) len = size;
        memcpy(buf, s->buf_ptr, len);
        s->buf_ptr += len;
    } else {
        const uint64_t targetEnd = s->end_off ? s->end_off : s->filesize;
        // On a connection that stays open a further read would wait for data that never comes.
        // With a size of 1000 and off at 1000 the end is reported without touching the network.
        if ((!s->willclose || s->chunksize == kUnknown) && s->off >= targetEnd) return AVERROR_EOF;
        len = yqn_url_read(s->hd, buf, size);
        // A chunked body ends with its zero-size chunk only.
        if (!len && (chunked || ((!s->willclose || s->chunksize == kUnknown) && s->off < targetEnd))) {
            YQN_LL(h, AV_LOG_ERROR, UNIT, "Stream ends prematurely at %" PRIu64 ", should be %" PRIu64 "\n", s->off,
                   targetEnd);
            return AVERROR(EIO);
        }
    }
    if (len > 0) {
        s->off += len;
        if (chunked) {
            s->chunksize -= len;
            if (!s->chunksize) s->chunk_crlf_due = 1;
        }
    }
    return len;
}

int64_t seekInternal(YQNURLContext* h, int64_t off, int whence, int forceReconnect);

// Adds two things to bufRead: it fetches the answer that was put off during an upload, and it
// reconnects after a broken read when the options allow it.
int readStream(YQNURLContext* h, unsigned char* buf, int size) {
    YQNHTTPContext* s = contextOf(h);
    if (!s->hd) return AVERROR_EOF;
    if (s->end_chunked_post && !s->end_header) {
        int newLocation = 0;
        const int err = readHeader(h, &newLocation);
        if (err < 0) return err;
    }
    const int readRet = bufRead(h, buf, size);
    // The end of the range (AVERROR_EOF) is no broken read.
    const bool broken = readRet < 0 && readRet != AVERROR_EXIT && readRet != AVERROR_EOF && s->reconnect &&
                        s->filesize > 0 && s->off < s->filesize;
    // Restarting a stream that cannot be seeked means beginning again at 0, so that needs
    // reconnect_streamed as a separate consent.
    if ((broken || (readRet == 0 && s->reconnect_at_eof)) && (!h->is_streamed || s->reconnect_streamed)) {
        const uint64_t target = h->is_streamed ? 0 : s->off;
        char text[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(readRet, text, sizeof(text));
        YQN_LL(h, AV_LOG_INFO, UNIT, "Will reconnect at %" PRIu64 " error=%s.\n", s->off, text);
        // Spreads the maximum delay evenly over the tries: the defaults 120 and 3 give a wait of
        // 40 before each one.
        const int delay = s->reconnect_count > 0 ? FFMAX(1, s->reconnect_delay_max / s->reconnect_count) : 5;
        for (int attempt = 1; attempt <= s->reconnect_count; ++attempt) {
            YQN_LL(h, AV_LOG_INFO, UNIT, "reconnect:%d delay_time:%d", attempt, delay);
            if (!yqn_http_wait_interruptible(&h->interrupt_callback, delay)) return AVERROR_EXIT;
            // The target usually equals the current offset, for which a normal seek returns at
            // once, so the reconnect has to be forced. A failed try puts the old state back, and
            // the loop can go on.
            if (seekInternal(h, static_cast<int64_t>(target), SEEK_SET, 1) == static_cast<int64_t>(target)) {
                return bufRead(h, buf, size);
            }
        }
        YQN_LL(h, AV_LOG_ERROR, UNIT, "Failed to reconnect at %" PRIu64 " after %d reconnect.\n", target,
               s->reconnect_count);
    }
    return readRet;
}

// Fills the whole size or fails. Metadata needs this because a partly read block would shift the
// position of everything after it.
int readStreamAll(YQNURLContext* h, unsigned char* buf, int size) {
    int pos = 0;
    while (pos < size) {
        const int len = readStream(h, buf + pos, size - pos);
        if (len < 0) return len;
        if (len == 0) return AVERROR_EOF;
        pos += len;
    }
    return pos;
}

// Returns how many bytes may be read before the next metadata block, and consumes that block first
// when it is due. With an interval of 16000 and 15000 already read, a request for 4096 is cut to
// 1000.
int storeIcy(YQNURLContext* h, int size) {
    YQNHTTPContext* s = contextOf(h);
    // Guards the unsigned subtraction below, which would otherwise wrap to a huge count.
    if (s->icy_metaint < s->icy_data_read) return AVERROR_INVALIDDATA;
    uint64_t remaining = s->icy_metaint - s->icy_data_read;
    if (!remaining) {
        unsigned char ch = 0;
        int len = readStreamAll(h, &ch, 1);
        if (len < 0) return len;
        // The length byte counts units of 16, so 3 means 48 bytes and the largest value 255 means
        // 4080, which the array holds with its closing zero. Zero means that nothing changed since
        // the last block.
        if (ch > 0) {
            char data[255 * 16 + 1];
            len = ch * 16;
            const int ret = readStreamAll(h, reinterpret_cast<unsigned char*>(data), len);
            if (ret < 0) return ret;
            data[len] = '\0';
            const int set = av_opt_set(s, "icy_metadata_packet", data, 0);
            if (set < 0) return set;
            yqn_http_update_metadata(&s->metadata, data);
        }
        s->icy_data_read = 0;
        remaining = s->icy_metaint;
    }
    return static_cast<int>(FFMIN(static_cast<uint64_t>(size), remaining));
}

// ---- the server side ----

int writeReply(YQNURLContext* h, int statusCode) {
    YQNHTTPContext* s = contextOf(h);
    const bool body = statusCode < 0;
    int replyCode;
    const char* replyText;
    const char* contentType = "text/plain";
    switch (statusCode) {
    case YQN_HTTP_ERROR_400: case 400: replyCode = 400; replyText = "Bad Request"; break;
    case YQN_HTTP_ERROR_403: case 403: replyCode = 403; replyText = "Forbidden"; break;
    case YQN_HTTP_ERROR_404: case 404: replyCode = 404; replyText = "Not Found"; break;
    case 200:
        replyCode = 200;
        replyText = "OK";
        contentType = s->content_type ? s->content_type : "application/octet-stream";
        break;
    case YQN_HTTP_ERROR_5XX: case 500: replyCode = 500; replyText = "Internal server error"; break;
    default: return AVERROR(EINVAL);
    }
    char* message;
    if (body) {
        s->chunked_post = 0;
        // The added 6 covers the three digits, the space and the closing CR LF of the body: "Not
        // Found" has 9 characters and "404 Not Found" with its line end has 15.
        message = av_asprintf("HTTP/1.1 %03d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s\r\n%03d %s\r\n",
                              replyCode, replyText, contentType, strlen(replyText) + 6, "", replyCode, replyText);
    } else {
        s->chunked_post = 1;
        message = av_asprintf("HTTP/1.1 %03d %s\r\nContent-Type: %s\r\nTransfer-Encoding: chunked\r\n%s\r\n",
                              replyCode, replyText, contentType, "");
    }
    if (!message) return AVERROR(ENOMEM);
    YQN_LL(h, AV_LOG_TRACE, UNIT, "HTTP reply header: \n%s----\n", message);
    const int ret = yqn_url_write(s->hd, reinterpret_cast<const unsigned char*>(message), static_cast<int>(strlen(message)));
    av_free(message);
    return ret < 0 ? ret : 0;
}

// Performs one step and returns a positive number while more remain, 0 when finished, or a
// negative error. Once the lower layer is ready, successive calls return 2, 1, 1 and 0, so a
// caller can simply loop while the result is above zero.
int httpHandshake(YQNURLContext* c) {
    YQNHTTPContext* ch = contextOf(c);
    int ret;
    switch (ch->handshake_step) {
    case kLowerProto:
        YQN_LL(c, AV_LOG_TRACE, UNIT, "Lower protocol\n");
        if ((ret = yqn_url_handshake(ch->hd)) > 0) return ret + 2;
        if (ret < 0) return ret;
        ch->handshake_step = kReadHeaders;
        // Must be set before the headers are read, since it makes processLine expect a request
        // line.
        ch->is_connected_server = 1;
        return 2;
    case kReadHeaders: {
        YQN_LL(c, AV_LOG_TRACE, UNIT, "Read headers\n");
        int newLocation = 0;
        if ((ret = readHeader(c, &newLocation)) < 0) {
            // Tries to tell the client why its request was refused. The original error is returned
            // whatever becomes of the reply, and errors without a matching status send none.
            writeReply(c, ret);
            return ret;
        }
        // Stopping between the request and the reply lets the owner look at the method and
        // resource and set reply_code first.
        ch->handshake_step = kWriteReplyHeaders;
        return 1;
    }
    case kWriteReplyHeaders:
        YQN_LL(c, AV_LOG_TRACE, UNIT, "Reply code: %d\n", ch->reply_code);
        if ((ret = writeReply(c, ch->reply_code)) < 0) return ret;
        ch->handshake_step = kFinish;
        return 1;
    case kFinish:
        return 0;
    default:
        return AVERROR(EINVAL);
    }
}

int httpListen(YQNURLContext* h, const char* uri, AVDictionary** options) {
    YQNHTTPContext* s = contextOf(h);
    char hostname[1024], proto[10];
    char lowerUrl[1100];
    int port = -1;
    yqn_av_url_split(proto, sizeof(proto), nullptr, 0, hostname, sizeof(hostname), &port, nullptr, 0, uri);
    yqn_url_join(lowerUrl, sizeof(lowerUrl), !strcmp(proto, "https") ? "tls" : "tcp", nullptr, hostname, port,
                 nullptr);
    AVDictionary* local = nullptr;
    if (!options) options = &local;
    int ret = av_dict_set_int(options, "listen", s->listen, 0);
    if (ret >= 0) {
        ret = yqn_url_open_whitelist(&s->hd, lowerUrl, YQN_URL_RDWR, &h->interrupt_callback, options,
                                     h->protocol_whitelist, h->protocol_blacklist, h);
    }
    if (ret >= 0) {
        s->handshake_step = kLowerProto;
        // With listen at 1 the single client is served right here and the open returns after its
        // handshake. Otherwise clients come through httpAccept and their handshake is driven from
        // outside.
        if (s->listen == 1) {
            s->reply_code = 200;
            while ((ret = httpHandshake(h)) > 0) {
            }
        }
    }
    av_dict_free(&local);
    av_dict_free(&s->chained_options);
    if (ret < 0) {
        av_dict_free(&s->cookie_dict);
        av_freep(&s->header_text);
    }
    return ret;
}

// ---- protocol operations ----

int httpOpen(YQNURLContext* h, const char* uri, int, AVDictionary** options) {
    YQNHTTPContext* s = contextOf(h);
    if (!s->log_handle) s->log_handle = h->log_handle;
    h->is_streamed = s->seekable == 1 ? 0 : 1;
    s->filesize = kUnknown;
    av_free(s->location);
    s->location = av_strdup(uri);
    if (!s->location) return AVERROR(ENOMEM);
    if (options) av_dict_copy(&s->chained_options, *options, 0);
    if (s->headers) {
        const size_t len = strlen(s->headers);
        // The caller's headers are pasted in front of the authentication lines and the empty line;
        // without their own line end the last one would run into what follows.
        if (len < 2 || strcmp("\r\n", s->headers + len - 2)) {
            YQN_LL(h, AV_LOG_WARNING, UNIT, "No trailing CRLF found in HTTP header.\n");
            char* fixed = av_asprintf("%s\r\n", s->headers);
            if (!fixed) return AVERROR(ENOMEM);
            av_free(s->headers);
            s->headers = fixed;
        }
    }
    if (s->listen) return httpListen(h, uri, options);
    AVDictionary* local = nullptr;
    const int ret = openCnx(h, options ? options : &local);
    av_dict_free(&local);
    if (ret < 0) {
        // A failed open is never closed: what is not an option goes here.
        av_dict_free(&s->chained_options);
        av_dict_free(&s->cookie_dict);
        av_freep(&s->header_text);
    }
    return ret;
}

// Creates a new context for one waiting client and gives it ownership of the accepted lower
// connection. The handshake is still to be run on it. If the accept fails, the new context is
// released again and *c is closed.
int httpAccept(YQNURLContext* server, YQNURLContext** c) {
    YQNHTTPContext* sc = contextOf(server);
    YQNURLContext* lower = sc->hd;
    if (!sc->listen || !lower) return AVERROR(EINVAL); // only a serving context accepts
    int ret = yqn_url_alloc(c, server->filename, server->flags, &lower->interrupt_callback);
    if (ret < 0) return ret;
    YQNURLContext* client = nullptr;
    if ((ret = yqn_url_accept(lower, &client)) < 0) {
        yqn_url_closep(c);
        return ret;
    }
    YQNHTTPContext* cc = contextOf(*c);
    cc->hd = client;
    cc->is_multi_client = 1;
    return ret;
}

int httpRead(YQNURLContext* h, unsigned char* buf, int size) {
    YQNHTTPContext* s = contextOf(h);
    if (s->icy_metaint > 0) {
        size = storeIcy(h, size);
        if (size < 0) return size;
    }
    size = readStream(h, buf, size);
    // Counts only what was delivered to the caller; storeIcy reads its metadata through readStream
    // directly and so stays out of this count.
    if (size > 0) s->icy_data_read += size;
    return size;
}

int httpWrite(YQNURLContext* h, const unsigned char* buf, int size) {
    YQNHTTPContext* s = contextOf(h);
    if (!s->chunked_post) return yqn_url_write(s->hd, buf, size);
    // An empty write sends nothing, because a chunk of size 0 would end the body.
    return size > 0 ? yqn_http_write_chunk(s->hd, buf, size) : size;
}

// Ends a chunked body by sending the zero-size chunk. The connection stays open, so the peer's
// answer can still be read afterwards.
int httpShutdown(YQNURLContext* h, int flags) {
    YQNHTTPContext* s = contextOf(h);
    if (!s->hd) return 0;
    if (((flags & YQN_URL_WRONLY) && s->chunked_post) || ((flags & YQN_URL_RDONLY) && s->chunked_post && s->listen)) {
        int ret = yqn_url_write(s->hd, reinterpret_cast<const unsigned char*>("0\r\n\r\n"), 5);
        ret = ret > 0 ? 0 : ret;
        // Set even if the write failed, so that httpClose does not try again.
        s->end_chunked_post = 1;
        return ret;
    }
    return 0;
}

int httpClose(YQNURLContext* h) {
    YQNHTTPContext* s = contextOf(h);
    int ret = 0;
    // An upload that nobody ended explicitly is ended here, before the connection goes away.
    if (!s->end_chunked_post) ret = httpShutdown(h, h->flags);
    yqn_url_closep(&s->hd);
    av_dict_free(&s->chained_options);
    av_dict_free(&s->cookie_dict);
    av_freep(&s->header_text);
    s->header_text_len = 0;
    return ret;
}

// Moves to an offset by sending a new request for it. With forceReconnect the request is made even
// when the position does not change, which readStream needs. On failure the old connection, its
// unread bytes and the offset are put back, so reading can continue where it was.
int64_t seekInternal(YQNURLContext* h, int64_t off, int whence, int forceReconnect) {
    YQNHTTPContext* s = contextOf(h);
    // An unknown size comes out as -1 through the conversion to a signed type.
    if (whence == YQN_SEEK_SIZE) return static_cast<int64_t>(s->filesize);
    if (!forceReconnect && ((whence == SEEK_CUR && off == 0) ||
                            (whence == SEEK_SET && static_cast<uint64_t>(off) == s->off))) {
        return static_cast<int64_t>(s->off);
    }
    if (s->filesize == kUnknown && whence == SEEK_END) return AVERROR(ENOSYS);
    if (whence == SEEK_CUR) {
        off += static_cast<int64_t>(s->off);
    } else if (whence == SEEK_END) {
        off += static_cast<int64_t>(s->filesize);
    } else if (whence != SEEK_SET) {
        return AVERROR(EINVAL);
    }
    if (off < 0) return AVERROR(EINVAL);
    const uint64_t oldOff = s->off;
    // Offset 0 stays allowed for a streamed source because it just repeats the request from the
    // start.
    if (off && h->is_streamed) return AVERROR(ENOSYS);
    s->off = off;

    // The old connection and its unread bytes stay until the new one answers.
    YQNURLContext* oldHd = s->hd;
    unsigned char oldBuf[kBufferSize];
    const int oldBufSize = static_cast<int>(s->buf_end - s->buf_ptr);
    // The new request is written into the same buffer, so the unread bytes have to be saved
    // outside of it.
    memcpy(oldBuf, s->buf_ptr, oldBufSize);
    // Makes openCnx open a new lower connection and keeps its error paths from closing the old
    // one.
    s->hd = nullptr;
    AVDictionary* options = nullptr;
    const int ret = openCnx(h, &options);
    av_dict_free(&options);
    if (ret < 0) {
        memcpy(s->buffer, oldBuf, oldBufSize);
        s->buf_ptr = s->buffer;
        s->buf_end = s->buffer + oldBufSize;
        s->hd = oldHd;
        s->off = oldOff;
        return ret;
    }
    yqn_url_closep(&oldHd);
    return off;
}

int64_t httpSeek(YQNURLContext* h, int64_t off, int whence) {
    YQNHTTPContext* s = contextOf(h);
    if (whence == 0x1000 || whence == 0x2000) return -1;
    // Returns a pointer into the context as an integer, so it must not be used after this URL
    // context is freed.
    if (whence == YQN_HTTP_SEEK_PEER_ADDRESS) return static_cast<int64_t>(reinterpret_cast<intptr_t>(s->peer_ip));
    return seekInternal(h, off, whence, 0);
}

int httpGetFileHandle(YQNURLContext* h) { return yqn_url_get_file_handle(contextOf(h)->hd); }

// ---- the CONNECT tunnel ----

int proxyClose(YQNURLContext* h) {
    YQNHTTPContext* s = contextOf(h);
    yqn_url_closep(&s->hd);
    av_freep(&s->header_text);
    av_dict_free(&s->cookie_dict);
    // The proxy's answer fills these as a server's does; this protocol has no
    // options class to free them.
    av_freep(&s->location);
    av_freep(&s->mime_type);
    av_freep(&s->cookies);
    av_freep(&s->icy_metadata_headers);
    av_dict_free(&s->metadata);
    return 0;
}

// Opens a tunnel: the URL's host is the proxy, and its path names the target, so a path of /h:443
// becomes "CONNECT h:443". After the proxy agrees, reads and writes pass through to the target.
int proxyOpen(YQNURLContext* h, const char* uri, int) {
    YQNHTTPContext* s = contextOf(h);
    h->is_streamed = s->seekable == 1 ? 0 : 1;
    char hostname[1024], hoststr[1024], auth[1024], pathbuf[1024];
    int port = -1;
    yqn_av_url_split(nullptr, 0, auth, sizeof(auth), hostname, sizeof(hostname), &port, pathbuf, sizeof(pathbuf),
                     uri);
    yqn_url_join(hoststr, sizeof(hoststr), nullptr, nullptr, hostname, port, nullptr);
    const char* path = pathbuf[0] == '/' ? pathbuf + 1 : pathbuf;
    if (yqn_http_unsafe_request_part(path) || yqn_http_unsafe_request_part(hostname)) return AVERROR(EINVAL);
    char lowerUrl[1100];
    yqn_url_join(lowerUrl, sizeof(lowerUrl), "tcp", nullptr, hostname, port, nullptr);
    int attempts = 0;
    int ret;
    for (;;) {
        ret = yqn_url_open_whitelist(&s->hd, lowerUrl, YQN_URL_RDWR, &h->interrupt_callback, nullptr,
                                     h->protocol_whitelist, h->protocol_blacklist, h);
        if (ret < 0) break; // a second attempt keeps what the first answer filled in
        char* authstr = yqn_ff_http_auth_create_response(&s->proxy_auth_state, auth, path, "CONNECT");
        snprintf(reinterpret_cast<char*>(s->buffer), sizeof(s->buffer),
                 "CONNECT %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n%s%s\r\n", path, hoststr,
                 authstr ? "Proxy-" : "", authstr ? authstr : "");
        av_freep(&authstr);
        if ((ret = yqn_url_write(s->hd, s->buffer, static_cast<int>(strlen(reinterpret_cast<char*>(s->buffer))))) <
            0) {
            break;
        }
        s->buf_ptr = s->buf_end = s->buffer;
        s->line_count = 0;
        // readHeader does not clear the size, so one left by a first 407 answer is dropped here.
        s->filesize = kUnknown;
        const int curAuthType = s->proxy_auth_state.auth_type;
        int newLocation = 0;
        if ((ret = readHeader(h, &newLocation)) < 0) break;
        ++attempts;
        // One retry at most: the first 407 supplies the challenge, attempts is then 1, and the
        // second request is sent on a new connection with the credentials.
        if (s->http_code == 407 && (curAuthType == YQN_HTTP_AUTH_NONE || s->proxy_auth_state.stale) &&
            s->proxy_auth_state.auth_type != YQN_HTTP_AUTH_NONE && attempts < 2) {
            yqn_url_closep(&s->hd);
            continue;
        }
        // Bytes received behind the proxy's header stay in the buffer, and bufRead delivers them
        // first.
        if (s->http_code < 400) return 0;
        ret = yqn_http_averror(s->http_code, AVERROR(EIO));
        break;
    }
    proxyClose(h);
    return ret;
}

int proxyWrite(YQNURLContext* h, const unsigned char* buf, int size) {
    return yqn_url_write(contextOf(h)->hd, buf, size);
}

// The two variants share their functions and differ in name, class and the server operations,
// which https does not offer.
constexpr YQNURLProtocol makeHttp(bool tls) {
    YQNURLProtocol p{};
    p.name = tls ? "https" : "http";
    p.url_open2 = httpOpen;
    p.url_accept = tls ? nullptr : httpAccept;
    p.url_handshake = tls ? nullptr : httpHandshake;
    p.url_read = httpRead;
    p.url_write = httpWrite;
    p.url_seek = httpSeek;
    p.url_close = httpClose;
    p.url_get_file_handle = httpGetFileHandle;
    p.url_shutdown = httpShutdown;
    p.priv_data_size = sizeof(YQNHTTPContext);
    p.priv_data_class = tls ? &httpsClass.av : &httpClass.av;
    p.flags = YQN_URL_PROTOCOL_FLAG_NETWORK;
    p.default_whitelist = "http,https,tls,rtp,tcp,udp,crypto,httpproxy";
    return p;
}

// Reads go straight to bufRead, so there is no reconnect or metadata handling in a tunnel. Without
// an options class nothing frees the option strings automatically, which is why proxyClose does
// it.
constexpr YQNURLProtocol makeHttpProxy() {
    YQNURLProtocol p{};
    p.name = "httpproxy";
    p.url_open = proxyOpen;
    p.url_read = bufRead;
    p.url_write = proxyWrite;
    p.url_close = proxyClose;
    p.url_get_file_handle = httpGetFileHandle;
    p.priv_data_size = sizeof(YQNHTTPContext);
    p.flags = YQN_URL_PROTOCOL_FLAG_NETWORK;
    return p;
}

} // namespace

extern "C" {

const YQNURLProtocol yqn_http_protocol = makeHttp(false);
const YQNURLProtocol yqn_https_protocol = makeHttp(true);
const YQNURLProtocol yqn_httpproxy_protocol = makeHttpProxy();

} // extern "C"
