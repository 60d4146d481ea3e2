/*
 * Opens an HTTP exchange: it finds or makes a connection, sends the request, reads the response
 * head and follows redirects. httpParserOpen prepares the context and enters detail::openLoop,
 * whose passes each run address lookup, writeRequest, resetResponse and readHeader, with
 * processLine turning header lines into context fields. YQNHttpContext holds the state shared by
 * these steps, above all the offset, which is sent as a Range, cleared, and then set again from
 * the answer for comparison with what was asked. A connection whose body has been used up can go
 * to the socket manager through handBack, as a YQNSocketInfo record that a later open may pick up.
 * For a listening context the same line parser reads the client's request instead.
 */
#include "network/libyqn/libnetwork/YQNHttpParser.h"

#include <sys/time.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "network/libyqn/libnetwork/YQNHttpCommon.h"
#include "network/libyqn/libnetwork/YQNHttpParserInternal.h"
#include "network/libyqn/libnetwork/YQNTcp.h"
#include "network/libyqn/libnetwork/YQNTls.h"
#include "network/libyqn/libutil/YQNLog.h"
#include "network/libyqn/libutil/YQNUrlUtils.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

#define UNIT "yqn_http_parser"
// A macro rather than a function, so that __func__ and __LINE__ name the place that logs.
#define HTTP_LOG(ctx, ...) yqn_logger_nprintf(AV_LOG_INFO, "yqn", (ctx), UNIT, __func__, __LINE__, __VA_ARGS__)

namespace com {
namespace xq {
namespace mediakit {
namespace yqn {

namespace {

// Eight redirects are followed; the ninth ends the open with EIO.
constexpr int kMaxRedirects = 8;
// In the fixed header mode a line keeps at most 4095 characters and the rest is read and dropped.
constexpr int kLineSize = 4096;
constexpr int kUrlSize = 4096;

// One hook for the whole process; null means no check. Relaxed order is enough because only the
// pointer itself is exchanged.
std::atomic<YQNHttpUrlApproval> gUrlApproval{nullptr};

char* dupText(const char* s) { return s ? av_strdup(s) : nullptr; }

// The old text is freed first, so the value must not point into the slot it replaces. A null value
// or a failed allocation leaves the slot null, which callers that need the text check afterwards.
void replaceText(char** slot, const char* value) {
    av_freep(slot);
    *slot = dupText(value);
}

bool isRedirectStatus(int code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// An error status in the header read: 400 to 599, except 401 and 407 while
// no authentication state could answer them.
bool isErrorStatus(const YQNHttpContext* ctx, int code) {
    // Without authentication state, 401 and 407 pass here so that the rest of the head is still
    // read; openLoop then ends the open for both.
    return code >= 400 && code < 600 && (code != 401 || ctx->auth_state.auth_type != YQN_HTTP_AUTH_NONE) &&
           (code != 407 || ctx->proxy_auth_state.auth_type != YQN_HTTP_AUTH_NONE);
}

// The pointer alone could come back for a later connection, so the connect time is put in front. A
// reused connection gets the same text again as long as its record kept that time.
std::string identityText(int64_t connectTimeMs, const YQNURLContext* connection) {
    char text[64];
    snprintf(text, sizeof(text), "%lld_%p", static_cast<long long>(connectTimeMs), static_cast<const void*>(connection));
    return text;
}

const char* dnsTypeName(int type) {
    if (type == 2 || type == 5) return "ti-httpdns";
    if (type == 3) return "google-httpdns";
    return "localdns";
}

// ---- cookies ----

// Records one Set-Cookie value in `map` under its name; a value without a
// cookie, already expired, or (when `answeringHost` is given) for a domain
// the answering host is not in is not recorded.
int recordCookie(const char* value, AVDictionary** map, const char* answeringHost) {
    AVDictionary* params = nullptr;
    if (yqn_http_parse_set_cookie(value, &params)) return -1;
    // The parser stores the cookie pair first, so the first entry is the cookie and the attributes
    // follow it.
    const AVDictionaryEntry* cookie = av_dict_get(params, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (!cookie || !cookie->value) {
        av_dict_free(&params);
        return -1;
    }
    const AVDictionaryEntry* e = av_dict_get(params, "expires", nullptr, 0);
    if (e && e->value) {
        struct tm expiry = {};
        // The expiry is compared in whole seconds. A date that cannot be parsed does not count as
        // expired, and the cookie is kept.
        if (!yqn_http_cookie_expiry(e->value, &expiry) && yqn_av_timegm(&expiry) < av_gettime() / 1000000) {
            av_dict_free(&params);
            return 0;
        }
    }
    e = av_dict_get(params, "domain", nullptr, 0);
    const bool foreign = answeringHost && e && e->value && !yqn_http_cookie_domain_matches(e->value, answeringHost);
    av_dict_free(&params);
    if (foreign) return 0;
    const char* eq = strchr(value, '=');
    if (!eq) return AVERROR(EINVAL);
    // Splits at the first '=' of the raw value: "sid=7; path=/" is stored as "sid" with "=7;
    // path=/". Keeping the attributes lets the jar be rebuilt with them and checked again at the
    // next request.
    char* name = av_strndup(value, eq - value);
    if (!name) return AVERROR(ENOMEM);
    // The dictionary takes over the name without copying it, so it is not freed here.
    return av_dict_set(map, name, eq, AV_DICT_DONT_STRDUP_KEY);
}

// The "name=value; ..." text of the jar's cookies for a request; the map is
// refilled from the jar.
std::string selectCookies(YQNHttpContext* ctx, const char* path, const char* hostText) {
    av_dict_free(&ctx->cookie_map);
    std::string out;
    if (!ctx->cookies) return out;
    // Tokenizing writes into the text, so it works on a copy and the jar itself stays whole.
    char* copy = av_strdup(ctx->cookies);
    if (!copy) return out;
    char* next = copy;
    char* line;
    while ((line = av_strtok(next, "\n", &next))) {
        // Recorded before any test for this request and with no host given: cookies meant for
        // other hosts must be in the map, or they would vanish when the jar is rebuilt from it.
        if (recordCookie(line, &ctx->cookie_map, nullptr) < 0) {
            HTTP_LOG(ctx, "Unable to parse cookie");
        }
        AVDictionary* params = nullptr;
        if (yqn_http_parse_set_cookie(line, &params)) {
            av_dict_free(&params);
            continue;
        }
        const AVDictionaryEntry* cookie = av_dict_get(params, "", nullptr, AV_DICT_IGNORE_SUFFIX);
        bool send = cookie && cookie->value;
        const AVDictionaryEntry* e = send ? av_dict_get(params, "expires", nullptr, 0) : nullptr;
        if (e && e->value) {
            struct tm expiry = {};
            if (!yqn_http_cookie_expiry(e->value, &expiry) && yqn_av_timegm(&expiry) < av_gettime() / 1000000) {
                send = false;
            }
        }
        e = send ? av_dict_get(params, "domain", nullptr, 0) : nullptr;
        // A cookie without a domain attribute passes this test; one with a domain must match the
        // end of the host text.
        if (e && e->value && !yqn_http_cookie_domain_is_suffix(e->value, hostText)) send = false;
        if (send) {
            e = av_dict_get(params, "path", nullptr, 0);
            // The path attribute is compared as a prefix of the request path, ignoring case: "/a"
            // covers "/a/b". A cookie without a path attribute is not sent.
            if (!e || av_strncasecmp(path, e->value, strlen(e->value))) send = false;
        }
        if (send) {
            if (!out.empty()) out += "; ";
            out += std::string(cookie->key) + "=" + cookie->value;
        }
        // Freed only after the append, since the cookie and attribute pointers lead into this
        // dictionary.
        av_dict_free(&params);
    }
    av_free(copy);
    return out;
}

// The jar rebuilt from the map ("%s%s\n" per cookie); the map emptied.
void rebuildCookieJar(YQNHttpContext* ctx) {
    // With nothing in the map the old jar stays. Otherwise the map holds what selectCookies loaded
    // from the jar plus this response's cookies, where a new value has replaced the old one of the
    // same name.
    if (!ctx->cookie_map || !av_dict_count(ctx->cookie_map)) return;
    replaceText(&ctx->cookies, yqn_http_cookie_jar(ctx->cookie_map).c_str());
    av_dict_free(&ctx->cookie_map);
}

// ---- header lines ----

int httpGetc(YQNHttpContext* ctx) {
    // Refills only when the buffer is used up. Bytes that arrived behind the head stay between
    // buf_ptr and buf_end for whoever reads next.
    if (ctx->buf_ptr >= ctx->buf_end) {
        const int len = detail::lowerRead(ctx, ctx->buffer, kYQNHttpBufferSize);
        if (len < 0) return len;
        // A read of zero bytes is turned into an error, because a head must not end there: an exit
        // when the interrupt callback asks for it, otherwise EIO, which openLoop looks for on
        // pooled connections.
        if (len == 0) return yqn_ff_check_interrupt(&ctx->interrupt_cb) ? AVERROR_EXIT : AVERROR(EIO);
        ctx->buf_ptr = ctx->buffer;
        ctx->buf_end = ctx->buffer + len;
        // Reported once per response; resetResponse arms it again.
        if (!ctx->first_byte_notified) {
            ctx->first_byte_notified = 1;
            detail::notify(ctx, kYQNNotifyFirstByte, 0, nullptr);
        }
    }
    // The bytes are unsigned, so a value from 0 to 255 cannot be mistaken for a negative error
    // code.
    return *ctx->buf_ptr++;
}

int readLine(YQNHttpContext* ctx, char* line, int size, size_t* budget) {
    return yqn_http_read_line([ctx] { return httpGetc(ctx); }, line, size, budget);
}

// A line read whole (header mode 1), up to kYQNHttpMaxHeaderLine bytes.
int getLongLine(YQNHttpContext* ctx, std::vector<char>* line, size_t* budget) {
    line->clear();
    for (;;) {
        // Two limits apply: what is left for the whole head and the length of this line. Reaching
        // either one rejects the head instead of cutting the line.
        if (!*budget || line->size() >= kYQNHttpMaxHeaderLine) return AVERROR_INVALIDDATA;
        const int ch = httpGetc(ctx);
        if (ch < 0) return ch;
        --*budget;
        if (ch == '\n') {
            if (!line->empty() && line->back() == '\r') line->pop_back();
            // Terminates the text so that data() can be used as a C string.
            line->push_back('\0');
            return 0;
        }
        line->push_back(static_cast<char>(ch));
    }
}

int handleLocation(YQNHttpContext* ctx, const char* value) {
    // Built in a separate buffer because the current location is the base for a relative value,
    // and it must survive until the result is complete.
    char redirected[kUrlSize];
    yqn_ff_make_absolute_url(redirected, sizeof(redirected), ctx->location, value);
    yqn_http_lower_scheme(redirected);
    char* copy = av_strdup(redirected);
    if (!copy) return AVERROR(ENOMEM);
    av_free(ctx->location);
    ctx->location = copy;
    detail::notify(ctx, kYQNNotifyLocation, 0, ctx->location);
    if (!ctx->headers || !yqn_http_has_header(ctx->headers, "\r\nHost: ")) return 0;
    // The caller's Host line follows the redirect.
    const char* headers = ctx->headers;
    // The check above guarantees that one of the two searches succeeds, so the second result can
    // be moved past its CR LF.
    const char* start = av_stristart(headers, "Host: ", nullptr) ? headers : av_stristr(headers, "\r\nHost: ") + 2;
    const char* end = strstr(start, "\r\n");
    char host[1024];
    int port = -1;
    yqn_av_url_split_hostname(host, sizeof(host), &port, ctx->location);
    char hostText[268];
    yqn_url_join(hostText, sizeof(hostText), nullptr, nullptr, host, port, nullptr);
    // Keeps what stands before the Host line and, below, what follows it: "A: 1", "Host: old", "B:
    // 2" becomes "A: 1", "Host: new", "B: 2". A Host line without CR LF is the last one, so
    // nothing is appended after it.
    std::string rewritten(headers, start);
    rewritten += "Host: ";
    rewritten += hostText;
    rewritten += "\r\n";
    if (end) rewritten += end + 2;
    // The start and end pointers lead into the old headers and must not be used after this call.
    replaceText(&ctx->headers, rewritten.c_str());
    return ctx->headers ? 0 : AVERROR(ENOMEM);
}

void parseRangeEnd(YQNHttpContext* ctx, const char* value) {
    const char* dash = strchr(value, '-');
    const char* slash = strchr(value, '/');
    if (!dash || (slash && slash < dash) || dash[1] < '0' || dash[1] > '9') return;
    ctx->content_range_end = strtoull(dash + 1, nullptr, 10) + 1;
}

int startInflate(YQNHttpContext* ctx) {
    // Releases the stream of an earlier response first; clearing the structure without that would
    // lose its memory.
    if (ctx->inflate_ready) inflateEnd(&ctx->inflate_stream);
    ctx->inflate_ready = 0;
    ctx->inflate_done = 0;
    memset(&ctx->inflate_stream, 0, sizeof(ctx->inflate_stream));
    // 15 is the largest window, and adding 32 makes zlib recognise both zlib and gzip headers by
    // itself.
    if (inflateInit2(&ctx->inflate_stream, 32 + 15) != Z_OK) return AVERROR(ENOSYS);
    // Set before the gzip test so that the stream is released later even when that test fails.
    ctx->inflate_ready = 1;
    if (zlibCompileFlags() & (1 << 17)) return AVERROR(ENOSYS); // no gzip support
    return 0;
}

// One header line; 1 to go on, 0 at the blank line, < 0 to stop.
int processLine(YQNHttpContext* ctx, char* line, int lineCount) {
    if (line[0] == '\0') {
        ctx->end_header = 1;
        return 0;
    }
    char* p = line;
    if (lineCount == 0) {
        // When serving, the first line is a request such as "POST /in HTTP/1.1"; it is cut in
        // place into method, resource and version.
        if (ctx->is_connected_server) {
            char* method = p;
            while (*p && !av_isspace(*p)) ++p;
            if (*p) *p++ = '\0';
            if (ctx->method) {
                if (av_strcasecmp(ctx->method, method)) return YQN_HTTP_ERROR_400;
            } else {
                // Without a configured method, the direction decides: a context that only reads
                // expects the client to POST, any other expects a GET.
                const char* expected = (ctx->flags & YQN_URL_RDONLY) ? "POST" : "GET";
                if (av_strcasecmp(expected, method)) return YQN_HTTP_ERROR_400;
                if (!(ctx->method = av_strdup(method))) return AVERROR(ENOMEM);
            }
            while (av_isspace(*p)) ++p;
            char* resource = p;
            while (*p && !av_isspace(*p)) ++p;
            if (*p) *p++ = '\0';
            replaceText(&ctx->resource, resource);
            if (!ctx->resource) return AVERROR(ENOMEM);
            while (av_isspace(*p)) ++p;
            char* version = p;
            while (*p && !av_isspace(*p)) ++p;
            *p = '\0';
            if (av_strncasecmp(version, "HTTP/", 5)) return YQN_HTTP_ERROR_400;
            return 1;
        }
        while (*p && !av_isspace(*p)) ++p;
        while (av_isspace(*p)) ++p;
        // "HTTP/1.1 206 Partial Content" gives 206; a line without a number gives 0.
        ctx->http_code = static_cast<int>(strtol(p, nullptr, 10));
        const int code = ctx->http_code;
        // Without deferral the status is reported and an error ends the reading at once. With it,
        // 404 goes on, as do other error codes when the strategy's kYQNStrategyDeferErrorStatus
        // value is not 0, so that openLoop can decide once the whole head is known.
        if (!ctx->defer_status_error) {
            detail::notify(ctx, kYQNNotifyStatus, code, nullptr);
            if (isErrorStatus(ctx, code)) return yqn_http_averror(code, AVERROR(EIO));
        } else if (isErrorStatus(ctx, code) && code != 404 &&
                   !(ctx->strategy && detail::strategyValue(ctx, kYQNStrategyDeferErrorStatus) && code >= 400 &&
                     code <= 599)) {
            return yqn_http_averror(code, AVERROR(EIO));
        }
        return 1;
    }

    while (*p && *p != ':') ++p;
    // A line without a colon is skipped, not treated as an error.
    if (*p != ':') return 1;
    *p++ = '\0';
    const char* tag = line;
    while (av_isspace(*p)) ++p;
    const char* value = p;
    // Keeps a client's headers for the serving side. Range, Connection and Host are left out of
    // this map.
    if (ctx->is_connected_server && av_strcasecmp(tag, "Range") && av_strcasecmp(tag, "Connection") &&
        av_strcasecmp(tag, "Host")) {
        ctx->request_headers[tag] = value;
    }
    if (ctx->notifyer) ctx->notifyer->onResponseHeader(tag, value);

    if (!av_strcasecmp(tag, "Location")) {
        const int ret = handleLocation(ctx, value);
        if (ret < 0) return ret;
        // Set only after the new location is in place. openLoop needs both this flag and a
        // redirect status before it follows.
        ctx->new_location = 1;
    } else if (!av_strcasecmp(tag, "Content-Length")) {
        const uint64_t length = strtoull(value, nullptr, 10);
        // A total already known from Content-Range is kept. For "bytes 100-199/1000" with a length
        // of 100, filesize stays 1000 while content_length holds 100 for the body alone.
        if (ctx->filesize == kYQNUnknownSize) ctx->filesize = length;
        if (ctx->content_length == kYQNUnknownSize) ctx->content_length = length;
    } else if (!av_strcasecmp(tag, "Content-Range")) {
        httpParserParseContentRange(ctx, value);
    } else if (!av_strcasecmp(tag, "Range")) {
        if (!strncmp(value, "bytes=", 6)) {
            const char* range = value + 6;
            ctx->range_start = strtoll(range, nullptr, 10);
            const char* dash = strchr(range, '-');
            // An open range such as "bytes=100-" gives an end of 0; otherwise the end is the
            // inclusive number the client sent.
            ctx->range_end = dash && dash[1] ? strtoll(dash + 1, nullptr, 10) : 0;
        }
    } else if (!av_strcasecmp(tag, "Accept-Ranges")) {
        // Only a context that left seekability undecided (-1) learns it from the server.
        if (!strncmp(value, "bytes", 5) && ctx->seekable == -1) ctx->is_streamed = 0;
    } else if (!av_strcasecmp(tag, "Transfer-Encoding")) {
        if (!av_strncasecmp(value, "chunked", 7)) {
            // Chunked framing takes the place of an announced size. A chunksize other than
            // kYQNUnknownSize marks the response as chunked for readHeader, checkContentRange and
            // handBack.
            ctx->filesize = kYQNUnknownSize;
            ctx->chunksize = 0;
        }
    } else if (!av_strcasecmp(tag, "WWW-Authenticate") || !av_strcasecmp(tag, "Authentication-Info") ||
               !av_strcasecmp(tag, "Proxy-Authenticate")) {
        // The client answers no challenge.
    } else if (!av_strcasecmp(tag, "Connection")) {
        if (!av_strcasecmp(value, "close")) ctx->will_close = 1;
    } else if (!av_strcasecmp(tag, "Server")) {
        if (!av_strcasecmp(value, "AkamaiGHost")) {
            ctx->server_is_akamai = 1;
        } else if (!av_strncasecmp(value, "MediaGateway", 12)) {
            ctx->server_is_media_gateway = 1;
        }
    } else if (!av_strcasecmp(tag, "Content-Type")) {
        replaceText(&ctx->mime_type, value);
    } else if (!av_strcasecmp(tag, "Set-Cookie")) {
        // The answering host is passed here, so a server cannot place a cookie for a domain it
        // does not belong to.
        if (recordCookie(value, &ctx->cookie_map, ctx->answering_host.c_str()) < 0) {
            HTTP_LOG(ctx, "Unable to parse cookie");
        }
    } else if (!av_strcasecmp(tag, "Icy-MetaInt")) {
        // Tested before the "Icy-" prefix below, which would otherwise take this header as plain
        // text.
        ctx->icy_meta_interval = strtoull(value, nullptr, 10);
    } else if (!av_strncasecmp(tag, "Icy-", 4)) {
        // Adds to the lines of earlier headers, since each Icy- header of the response belongs in
        // the same text.
        std::string headers = ctx->icy_metadata_headers ? ctx->icy_metadata_headers : "";
        headers += std::string(tag) + ": " + value + "\n";
        replaceText(&ctx->icy_metadata_headers, headers.c_str());
        av_dict_set(&ctx->metadata, tag, value, 0);
    } else if (!av_strcasecmp(tag, "Content-Encoding")) {
        if (!av_strncasecmp(value, "gzip", 4) || !av_strncasecmp(value, "deflate", 7)) {
            ctx->compressed = 1;
            const int ret = startInflate(ctx);
            if (ret < 0) return ret;
        }
    }
    return 1;
}

// ---- connecting ----

// The addresses of `host` from the context's resolver; empty when none.
std::string resolve(YQNHttpContext* ctx, const char* host) {
    detail::notify(ctx, kYQNNotifyHost, 0, host);
    // Without a resolver the result is empty and openLoop connects by host name.
    if (!ctx->dns_parser) return std::string();
    // A literal needs no lookup, but the same notifications are sent in the same order, with -1 as
    // the type, so that a listener sees a complete sequence.
    if (yqn_http_is_ip_literal(host)) {
        detail::notify(ctx, kYQNNotifyDnsStart, 0, nullptr);
        detail::notify(ctx, kYQNNotifyDnsEnd, 0, nullptr);
        detail::notify(ctx, kYQNNotifyAddressList, 0, host);
        detail::notify(ctx, kYQNNotifyResolved, -1, host);
        return host;
    }
    detail::notify(ctx, kYQNNotifyDnsStart, 0, nullptr);
    int requested = ctx->preferred_dns_type;
    // The code is that of the previous response. After a 302 the preferred type is dropped for the
    // next host, unless the strategy asks to keep it; without a strategy it is kept.
    if (ctx->strategy && !detail::strategyValue(ctx, kYQNStrategyKeepDnsTypeOn302) && ctx->http_code == 302) {
        requested = 0;
    }
    int type = -1;
    int reserved = 0;
    char* list = ctx->dns_parser->parse(host, ctx->dns_wait_seconds, type, reserved, ctx->lookup_arg, requested,
                                        ctx->location);
    ctx->dns_type = type;
    std::string answer = list ? list : "";
    // The list comes as an array owned by this function, so it is copied into a string and
    // released with delete[].
    delete[] list;
    // An empty answer sends none of these notifications; openLoop turns it into kYQNHttpNoAddress.
    if (!answer.empty()) {
        detail::notify(ctx, kYQNNotifyDnsEnd, 0, nullptr);
        detail::notify(ctx, kYQNNotifyAddressList, 0, answer.c_str());
        detail::notify(ctx, kYQNNotifyResolved, type, host);
    }
    return answer;
}

// Takes over a pooled record: its connection moves into the context, its texts are copied and the
// record is deleted, so the caller must not use it afterwards.
void reuseConnection(YQNHttpContext* ctx, YQNSocketInfo* record, const std::string& addresses, bool byAddress) {
    ctx->connection = record->context;
    // The pooled connection still carries its previous user's callback and log handle. They must
    // be replaced before the first read or write.
    ctx->connection->interrupt_callback = ctx->interrupt_cb;
    ctx->connection->log_handle = reinterpret_cast<uint64_t>(ctx->log_handle);
    // The TLS layer gets its own reset; a record counts as TLS by kind 2 or by port 443.
    if (record->port == 443 || record->kind == 2) yqn_tls_reset_interrupt_callback(ctx->connection);
    replaceText(&ctx->peer_ip, record->ip);
    replaceText(&ctx->peer_host, record->host);
    ctx->peer_port = record->port;
    const int64_t now = yqnGetCurrentTime();
    detail::notify(ctx, kYQNNotifyReuseAddress, 0, record->ip);
    detail::notify(ctx, kYQNNotifyAddressList, 0, byAddress ? addresses.c_str() : nullptr);
    detail::notify(ctx, kYQNNotifyConnectionReady, 1, identityText(record->connect_time_ms, record->context).c_str());
    detail::notify(ctx, kYQNNotifyHost, 0, record->host);
    detail::notify(ctx, kYQNNotifyReuseDescription, 0, record->conn_info);
    detail::notify(ctx, kYQNNotifyReuseCount, record->use_count, nullptr);
    detail::notify(ctx, kYQNNotifyReuseAge, now - record->connect_time_ms, nullptr);
    detail::notify(ctx, kYQNNotifyReuseIdle, now - record->idle_start_ms, nullptr);
    // Copied before the record is deleted. The copy brings along the state value, by which
    // openLoop later tells a pooled connection from a new one, and the use count that handBack
    // raises.
    ctx->socket_info = *record;
    delete record;
}

// ---- the request ----

struct UrlParts {
    char scheme[11];
    char auth[1024];
    char host[1024];
    char path[kUrlSize];
    char hostText[1024]; // host, ":port" when the URL names one
    int port = -1;
};

int writeRequest(YQNHttpContext* ctx, const UrlParts& url) {
    const bool post = ctx->post_data != nullptr;
    // The body's length is known in advance, so it goes out with Content-Length and not in chunks.
    if (post) ctx->chunked_post = 0;
    const char* method = ctx->method ? ctx->method : post ? "POST" : "GET";
    const char* headers = ctx->headers;
    const bool fixed = ctx->header_mode != 1;
    const std::string cookies = ctx->cookies ? selectCookies(ctx, url.path, url.hostText) : std::string();

    std::string block;
    char line[kUrlSize + 64];
    // This and the header tests below let a line from the caller's headers win over the generated
    // one, so the same header is not sent twice.
    if (ctx->user_agent && !yqn_http_has_header(headers, "\r\nUser-Agent: ")) {
        block += std::string("User-Agent: ") + ctx->user_agent + "\r\n";
    }
    if (!yqn_http_has_header(headers, "\r\nAccept: ")) block += "Accept: */*\r\n";
    // An undecided context asks for "bytes=0-" even from the start, and a Content-Range in the
    // answer then shows that ranges work. end_offset is exclusive, the header inclusive: 100 and
    // 200 become "bytes=100-199".
    if (!post && !yqn_http_has_header(headers, "\r\nRange: ") &&
        (ctx->offset || ctx->end_offset || ctx->seekable == -1)) {
        snprintf(line, sizeof(line), "Range: bytes=%" PRIu64 "-", ctx->offset);
        block += line;
        if (ctx->end_offset) {
            snprintf(line, sizeof(line), "%" PRIu64, ctx->end_offset - 1);
            block += line;
        }
        block += "\r\n";
    }
    if (!yqn_http_has_header(headers, "\r\nConnection: ")) {
        // Keep-alive goes with multiple_requests, which handBack also requires before it gives a
        // connection to the manager.
        block += ctx->multiple_requests ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    }
    if (!yqn_http_has_header(headers, "\r\nHost: ")) {
        // The override reaches the Host line only in the fixed header mode; mode 1 names the URL's
        // host.
        const char* host = fixed && ctx->host_override && ctx->host_override[0] ? ctx->host_override : url.hostText;
        block += std::string("Host: ") + host + "\r\n";
    }
    if (post && !yqn_http_has_header(headers, "\r\nContent-Length: ")) {
        snprintf(line, sizeof(line), "Content-Length: %d\r\n", ctx->post_data_len);
        block += line;
    }
    if (ctx->content_type && !yqn_http_has_header(headers, "\r\nContent-Type: ")) {
        block += std::string("Content-Type: ") + ctx->content_type + "\r\n";
    }
    // Taken before the cookies and the caller's headers are added, so the notification in mode 1
    // does not carry them.
    const std::string ownHeaders = block; // what header mode 1 reports
    if (!cookies.empty() && !yqn_http_has_header(headers, "\r\nCookie: ")) {
        block += "Cookie: " + cookies + "\r\n";
    }
    if (ctx->icy && !yqn_http_has_header(headers, "\r\nIcy-MetaData: ")) block += "Icy-MetaData: 1\r\n";
    if (fixed && ctx->strategy && !detail::strategyValue(ctx, kYQNStrategyNoDnsHeaders)) {
        block += std::string("Dns-Type: ") + dnsTypeName(ctx->dns_type) + "\r\n";
        // The status is still that of the previous response, so a request that follows a redirect
        // is marked.
        if (isRedirectStatus(ctx->http_code)) block += "Redirect: 1\r\n";
    }
    if (ctx->helper && ctx->helper_enabled) {
        char* extra = ctx->helper->getStringValue(kYQNHelperExtraHeaders, ctx->lookup_arg, ctx->location);
        // Appended as it stands, so the text has to bring its own CR LF at the end of each line.
        if (extra && extra[0]) block += extra;
        delete[] extra;
    }
    // httpParserOpen made sure that these end in CR LF; otherwise the blank line that closes the
    // head would be taken as the end of the last header.
    if (headers) block += headers;

    std::string request = std::string(method) + " " + url.path + " HTTP/1.1\r\n" + block + "\r\n";
    if (fixed) {
        detail::notify(ctx, kYQNNotifyRequestHeaders, 0, block.c_str());
        // The fixed mode refuses a request that does not fit the buffer size before anything is
        // sent.
        if (block.size() >= kYQNHttpBufferSize - 1 || request.size() >= kYQNHttpBufferSize) return AVERROR(EINVAL);
    } else {
        detail::notify(ctx, kYQNNotifyRequestHeaders, 0, ownHeaders.c_str());
        HTTP_LOG(ctx, "request: %s\n", yqn_http_request_for_log(request).c_str());
    }
    const int ret = yqn_http_write_request(ctx->connection, request.data(), request.size(), ctx->post_data,
                                           ctx->post_data ? static_cast<size_t>(ctx->post_data_len) : 0);
    return ret < 0 ? ret : 0;
}

// Must run after writeRequest, which builds the Range header from the offset, and before
// readHeader. An answer without Content-Range thus leaves the offset at 0, which shows that the
// requested start was ignored.
void resetResponse(YQNHttpContext* ctx) {
    ctx->line_count = 0;
    ctx->offset = 0;
    ctx->icy_bytes_read = 0;
    ctx->filesize = kYQNUnknownSize;
    ctx->will_close = 0;
    ctx->end_chunked_post = 0;
    ctx->end_header = 0;
    ctx->compressed = 0;
    ctx->first_byte_notified = 0;
    ctx->last_chunk_seen = 0;
    ctx->buf_ptr = ctx->buf_end = ctx->buffer;
}

void closeConnection(YQNHttpContext* ctx) {
    yqn_url_closep(&ctx->connection);
    // Buffered bytes belong to the connection that delivered them and must not be read as part of
    // the next response.
    ctx->buf_ptr = ctx->buf_end = ctx->buffer;
}

// Whether an answer that starts elsewhere than asked may be read from its
// start and skipped forward: a whole 200 answer to a ranged request, when
// the caller allows it.
bool skippableAnswer(const YQNHttpContext* ctx, uint64_t requestedOffset) {
    // Compressed bodies and those with ICY metadata in between are left out, since the skip counts
    // plain body bytes.
    return ctx->skip_unranged_answer && ctx->http_code == 200 && ctx->content_range_start == kYQNUnknownSize &&
           ctx->offset == 0 && requestedOffset > 0 && !ctx->compressed && !ctx->icy_meta_interval;
}

// Reads and drops the body up to `to`; the open fails when it ends before.
int skipTo(YQNHttpContext* ctx, uint64_t to) {
    HTTP_LOG(ctx, "range not honoured, skipping %" PRIu64 " bytes", to);
    unsigned char scratch[16384];
    // Relies on httpParserRead moving the offset forward. The last read is cut to what is missing,
    // so the first byte wanted is still there for the caller.
    while (ctx->offset < to) {
        const int n = httpParserRead(ctx, scratch, static_cast<int>(FFMIN(sizeof(scratch), to - ctx->offset)));
        if (n < 0) return n;
        if (n == 0) return AVERROR(EIO);
    }
    return 0;
}

// A Content-Range must describe the body that comes: a first byte before
// its last, within the announced size, and as long as its Content-Length.
int checkContentRange(YQNHttpContext* ctx) {
    if (ctx->content_range_start == kYQNUnknownSize || ctx->http_code < 200 || ctx->http_code > 299) return 0;
    const uint64_t start = ctx->content_range_start;
    const uint64_t end = ctx->content_range_end; // exclusive
    // A range without a usable end fails, as does one that ends before it starts. "bytes
    // 100-199/1000" gives 100 and the exclusive 200.
    bool ok = end != kYQNUnknownSize && end > start;
    // A size of 0 is passed over, because an unknown total written as '*' is read as 0.
    if (ok && ctx->filesize != kYQNUnknownSize && ctx->filesize > 0) ok = end <= ctx->filesize;
    // The length is compared only for a plain body: 200 - 100 must equal a Content-Length of 100.
    // Chunked and compressed answers are exempt.
    if (ok && ctx->content_length != kYQNUnknownSize && ctx->chunksize == kYQNUnknownSize && !ctx->compressed) {
        ok = ctx->content_length == end - start;
    }
    if (ok) return 0;
    HTTP_LOG(ctx, "Content-Range does not match the body");
    return AVERROR_INVALIDDATA;
}

// Codes that end an open without a report to the strategy.
bool unreported(int code) { return detail::isExitOrEof(code); }

} // namespace

// ---- shared with the body half ----

namespace detail {

void notify(YQNHttpContext* ctx, YQNHttpParserNotifyKey key, int64_t value, const char* text, int64_t value2) {
    // Accepts a context without a notifyer, so callers need no test of their own.
    if (ctx->notifyer) ctx->notifyer->notify(key, value, text, value2);
}

int strategyValue(YQNHttpContext* ctx, YQNHttpParserStrategyKey key) {
    // Returns 0 without a strategy. Where a missing strategy must differ from a value of 0, the
    // callers test the pointer first.
    return ctx->strategy ? ctx->strategy->getStrategyIntValue(key) : 0;
}

void reportError(YQNHttpContext* ctx, YQNHttpParserErrorType type, int code, const char* text) {
    if (ctx->strategy) ctx->strategy->onError(ctx, type, code, text);
}

bool isExitOrEof(int code) { return code == AVERROR_EXIT || code == AVERROR_EOF; }

int readBoundedLine(YQNHttpContext* ctx, char* line, int size, size_t* budget) {
    return readLine(ctx, line, size, budget);
}

int lowerRead(YQNHttpContext* ctx, unsigned char* buf, int size) {
    // The clock is read only when the strategy wants the check; otherwise this is a plain read.
    if (!ctx->strategy || strategyValue(ctx, kYQNStrategySpeedCheck) <= 0) {
        return yqn_url_read(ctx->connection, buf, size);
    }
    const int64_t start = av_gettime_relative();
    const int ret = yqn_url_read(ctx->connection, buf, size);
    if (ret > 0) {
        const int64_t elapsedMs = (av_gettime_relative() - start) / 1000;
        if (ctx->strategy->isSpeedException(ctx->socket_info, elapsedMs, ret)) {
            notify(ctx, kYQNNotifySlowRead, elapsedMs, nullptr, ret);
            // Takes the place of the byte count, so the bytes just read do not reach the caller.
            return kYQNHttpSlowRead;
        }
    }
    return ret;
}

int readHeader(YQNHttpContext* ctx) {
    ctx->request_headers.clear();
    // These fields describe one response and are cleared here, as resetResponse does not touch
    // them. Values left from a redirect would otherwise be taken for the next answer's.
    ctx->chunksize = kYQNUnknownSize;
    ctx->response_text.clear();
    ctx->new_location = 0;
    ctx->content_length = ctx->content_range_end = ctx->response_end = kYQNUnknownSize;
    ctx->content_range_start = ctx->content_range_total = kYQNUnknownSize;
    ctx->chunk_crlf_due = 0;
    char fixedLine[kLineSize];
    std::vector<char> longLine;
    // One budget covers all lines of the head, so many short lines are limited just like one long
    // line.
    size_t budget = kYQNHttpMaxHead;
    for (;;) {
        char* line = fixedLine;
        int ret;
        if (ctx->header_mode == 1) {
            ret = getLongLine(ctx, &longLine, &budget);
            // Taken after the read, because the vector may have moved its storage while it grew.
            line = longLine.data();
        } else {
            ret = readLine(ctx, fixedLine, sizeof(fixedLine), &budget);
        }
        if (ret == AVERROR_INVALIDDATA) HTTP_LOG(ctx, "response head too large");
        if (ret < 0) return ret;
        // Copied before processLine, which writes terminators into the line. openLoop's
        // content-type filter searches this text.
        ctx->response_text += line;
        ctx->response_text += "\r\n";
        ret = processLine(ctx, line, ctx->line_count);
        if (ret < 0) return ret;
        if (ret == 0) break;
        ++ctx->line_count;
    }
    if (ctx->seekable == -1 && ctx->server_is_media_gateway && ctx->filesize == 2000000000) ctx->is_streamed = 1;
    rebuildCookieJar(ctx);
    // The end of the body this response announced, when it announced one.
    if (ctx->chunksize == kYQNUnknownSize) {
        // The range end is an absolute position and comes first. Without it the end is the offset
        // plus the length: 0 + 500 = 500. A chunked body announces no end.
        if (ctx->content_range_end != kYQNUnknownSize) {
            ctx->response_end = ctx->content_range_end;
        } else if (ctx->content_length != kYQNUnknownSize) {
            ctx->response_end = ctx->offset + ctx->content_length;
        }
    }
    return 0;
}

void handBack(YQNHttpContext* ctx, bool redirect) {
    // Reuse needs the caller's wish, a manager to give the connection to and a server that did not
    // announce closing it.
    if (!ctx->multiple_requests || !ctx->socket_info_manager || ctx->will_close || !ctx->connection) return;
    if (ctx->chunksize != kYQNUnknownSize) return;
    if (redirect) {
        // The redirect's whole announced body must already be here.
        if (!isRedirectStatus(ctx->http_code) || ctx->content_length == kYQNUnknownSize ||
            ctx->content_length > static_cast<uint64_t>(ctx->buf_end - ctx->buf_ptr)) {
            // Unread bytes would be taken for the start of the next answer, so such a connection
            // is left for the caller to close.
            return;
        }
    } else if (ctx->response_end == kYQNUnknownSize || ctx->offset < ctx->response_end) {
        return;
    }
    YQNSocketInfo record(ctx->connection, ctx->peer_host, ctx->peer_ip, ctx->peer_port, 0, ctx->connection_kind,
                         ctx->connection_tag, ctx->host_override);
    // Marks the record as pooled. After reuseConnection copies it, openLoop treats an EIO as the
    // peer having closed an idle connection.
    record.state = 1;
    record.use_count = ++ctx->socket_info.use_count;
    record.connect_time_ms = ctx->socket_info.connect_time_ms;
    if (ctx->socket_info.conn_info) record.conn_info = av_strdup(ctx->socket_info.conn_info);
    // Given up before the manager sees the record, so the closeConnection that follows in openLoop
    // cannot close a connection that now belongs to the manager.
    ctx->connection = nullptr;
    ctx->buf_ptr = ctx->buf_end = ctx->buffer;
    // The record is a local variable, so the manager has to copy what it wants to keep.
    ctx->socket_info_manager->setSocketInfo(&record);
}

int openLoop(YQNHttpContext* ctx, AVDictionary** options) {
    AVDictionary* local = nullptr;
    if (!options) options = &local;
    // Kept aside because resetResponse clears the offset and Content-Range overwrites it.
    const uint64_t requestedOffset = ctx->offset;
    int redirects = 0;
    int ret = 0;
    notify(ctx, kYQNNotifyOpenStart, 0, ctx->location);
    for (;;) {
        // Filled again on each pass, so the connection after a redirect starts from the same
        // options.
        av_dict_copy(options, ctx->options, 0);
        notify(ctx, kYQNNotifyAttemptStart, 0, ctx->location);
        if (yqn_ff_check_interrupt(&ctx->interrupt_cb)) {
            ret = AVERROR_EXIT;
            break;
        }
        const YQNHttpUrlApproval approval = gUrlApproval.load(std::memory_order_relaxed);
        // Any result other than 1 refuses the URL. As this stands inside the loop, redirect
        // targets are asked about too.
        if (approval && approval(ctx->location, nullptr, nullptr) != 1) {
            HTTP_LOG(ctx, "sand box check err, path:%s", yqn_url_for_log(ctx->location).c_str());
            ret = kYQNHttpUrlRefused;
            break;
        }
        UrlParts url;
        yqn_av_url_split(url.scheme, sizeof(url.scheme), url.auth, sizeof(url.auth), url.host, sizeof(url.host),
                         &url.port, url.path, sizeof(url.path), ctx->location);
        // A line break in one of these parts would end the request line or Host line early and let
        // the rest pass as a header. The test comes before any connection is made.
        if (yqn_http_unsafe_request_part(url.host) || yqn_http_unsafe_request_part(url.path) ||
            yqn_http_unsafe_request_part(ctx->location)) {
            HTTP_LOG(ctx, "refused url with a line break");
            closeConnection(ctx);
            ret = AVERROR(EINVAL);
            break;
        }
        yqn_url_join(url.hostText, sizeof(url.hostText), nullptr, nullptr, url.host, url.port, nullptr);
        // Kept without the port, as the name against which Set-Cookie domains are tested.
        ctx->answering_host = url.host;
        const bool tls = !strcmp(url.scheme, "https") || ctx->force_tls;
        const int port = url.port < 0 ? (tls ? 443 : 80) : url.port;
        const int kind = tls ? 2 : 1;
        if (!url.path[0]) av_strlcpy(url.path, "/", sizeof(url.path));
        ctx->connection_kind = kind;
        notify(ctx, kYQNNotifyLowerProtocol, tls ? 1 : 0, nullptr);
        const bool overridden = ctx->host_override && ctx->host_override[0];
        // An override changes where the connection goes, while records are still looked up under
        // the URL's own host.
        const char* connectHost = overridden ? ctx->host_override : url.host;
        char lowerUrl[1024];
        yqn_url_join(lowerUrl, sizeof(lowerUrl), tls ? "tls" : "tcp", nullptr, connectHost, port, nullptr);

        std::string addresses;
        bool resolved = false;
        if (!ctx->connection) {
            notify(ctx, kYQNNotifyNewConnection, port, nullptr);
            ctx->socket_info.reset();
            YQNSocketInfo* record = nullptr;
            bool byAddress = false;
            // Without pooling there is no record to look for; a lookup runs only if there is a
            // resolver.
            if (!ctx->socket_info_manager || !ctx->multiple_requests) {
                if (ctx->dns_parser) {
                    addresses = resolve(ctx, connectHost);
                    resolved = true;
                }
            } else if (ctx->strategy && (!strategyValue(ctx, kYQNStrategyPoolByAddress) ||
                                         strategyValue(ctx, kYQNStrategyPoolByAddressForce) > 0)) {
                addresses = resolve(ctx, connectHost);
                resolved = true;
                byAddress = true;
                // Here the addresses are the key, so the lookup must come first.
                record = ctx->socket_info_manager->getSocketInfoByIp(url.host, addresses.c_str(), port, kind,
                                                                     ctx->preferred_dns_type);
            } else {
                record = ctx->socket_info_manager->getSocketInfoByHost(url.host, port, kind, ctx->host_override,
                                                                       ctx->connection_tag, ctx->preferred_dns_type);
                // A record found by host saves the lookup, which runs only when a new connection
                // is needed.
                if (!record && ctx->dns_parser) {
                    addresses = resolve(ctx, connectHost);
                    resolved = true;
                }
            }
            if (record && record->context) {
                reuseConnection(ctx, record, addresses, byAddress);
            } else {
                delete record;
                // A resolver that found nothing ends the open here; the host name is not tried
                // instead.
                if (ctx->dns_parser && resolved && addresses.empty()) {
                    ret = kYQNHttpNoAddress;
                    break;
                }
                if (!addresses.empty()) av_dict_set(options, "ip_list", addresses.c_str(), 0);
                av_freep(&ctx->peer_ip);
                av_freep(&ctx->peer_host);
                ctx->peer_port = 0;
                // Taken before the open, so the age reported later includes the time spent
                // connecting.
                ctx->socket_info.connect_time_ms = yqnGetCurrentTime();
                ret = yqn_url_open_whitelist(&ctx->connection, lowerUrl, YQN_URL_RDWR, &ctx->interrupt_cb, options,
                                             nullptr, nullptr, nullptr);
                if (ret < 0) {
                    if (!unreported(ret)) {
                        // Filled in before the report, because the strategy receives the context
                        // and can read the peer from it.
                        replaceText(&ctx->peer_host, url.host);
                        ctx->peer_port = port;
                        reportError(ctx, kYQNHttpErrorOpen, ret, addresses.c_str());
                    }
                    break;
                }
                const char* ip =
                    tls ? yqn_tls_get_ip_addr(ctx->connection) : yqn_tcp_get_ip_addr(ctx->connection);
                replaceText(&ctx->peer_ip, ip);
                replaceText(&ctx->peer_host, url.host);
                ctx->peer_port = port;
                const int64_t connectTime = ctx->socket_info.connect_time_ms;
                ctx->socket_info.setInfo(ctx->connection, url.host, ip, port, 0, kind, ctx->connection_tag,
                                         ctx->host_override);
                ctx->socket_info.connect_time_ms = connectTime;
                notify(ctx, kYQNNotifyConnectionReady, 0, identityText(connectTime, ctx->connection).c_str());
            }
        }

        // The request and its answer; a rejected early-data request goes again.
        ret = writeRequest(ctx, url);
        if (ret >= 0) {
            resetResponse(ctx);
            ret = readHeader(ctx);
            if (ret == YQN_ERROR_EARLY_DATA_REJECTED) {
                ret = writeRequest(ctx, url);
                if (ret >= 0) {
                    resetResponse(ctx);
                    ret = readHeader(ctx);
                }
            }
        }
        bool skip = false;
        if (ret >= 0) {
            // The body of a redirect is not the resource asked for, so its offset is not judged
            // and the original one goes on to the next pass.
            if (ctx->new_location) ctx->offset = requestedOffset;
            if (ctx->offset != requestedOffset) {
                skip = skippableAnswer(ctx, requestedOffset);
                // The server started elsewhere: asked for 1000 and answered from 0, the open fails
                // unless the answer may be skipped forward.
                if (!skip) ret = -1;
            }
            if (ret >= 0 && !ctx->new_location) ret = checkContentRange(ctx);
        }
        const int status = ctx->http_code;
        if (ret < 0) {
            // On a pooled connection EIO usually means that the peer closed it while idle. It is
            // not reported to the strategy, but the caller still gets the error and can try again.
            const bool pooledEof = ret == AVERROR(EIO) && ctx->socket_info.state == 1;
            if (!unreported(ret) && !pooledEof) reportError(ctx, kYQNHttpErrorRequest, ret, addresses.c_str());
            closeConnection(ctx);
            break;
        }

        if (status >= 200 && status <= 299 && ctx->valid_http_content_type &&
            !yqn_http_content_type_accepted(ctx->response_text, ctx->valid_http_content_type)) {
            closeConnection(ctx);
            ret = kYQNHttpContentTypeRefused;
            break;
        }
        if (status == 401 || status == 407) {
            // No challenge is answered here.
            closeConnection(ctx);
            ret = yqn_http_averror(status, AVERROR(EIO));
            break;
        }
        // A redirect status without a Location is not followed; it goes on as an ordinary answer.
        if (isRedirectStatus(status) && ctx->new_location) {
            if (!ctx->is_redirect) {
                closeConnection(ctx);
                ret = YQN_HTTP_ERROR_3XX;
                break;
            }
            if (!yqn_http_redirect_allowed(ctx->location)) {
                HTTP_LOG(ctx, "refused a redirect to another scheme");
                closeConnection(ctx);
                ret = AVERROR_PROTOCOL_NOT_FOUND;
                break;
            }
            // The order matters: if the connection was handed back, the context no longer holds it
            // and the close finds nothing; otherwise it is closed here.
            handBack(ctx, true);
            closeConnection(ctx);
            if (redirects >= kMaxRedirects) {
                ret = AVERROR(EIO);
                break;
            }
            ++redirects;
            HTTP_LOG(ctx, "redirect %d to %s", redirects, yqn_url_for_log(ctx->location).c_str());
            notify(ctx, kYQNNotifyRedirect, 0, ctx->location);
            // Authentication state belongs to the peer that issued it and must not be carried to
            // the redirect's target.
            memset(&ctx->auth_state, 0, sizeof(ctx->auth_state));
            memset(&ctx->proxy_auth_state, 0, sizeof(ctx->proxy_auth_state));
            ctx->offset = requestedOffset;
            continue;
        }
        ret = 0;
        if (ctx->defer_status_error) {
            // With a strategy that defers errors, the error code is returned only now, after the
            // head was read. Otherwise only 404 can arrive here unreported, since processLine
            // stopped at the others.
            if (ctx->strategy && strategyValue(ctx, kYQNStrategyDeferErrorStatus)) {
                if (isErrorStatus(ctx, status)) ret = yqn_http_averror(status, AVERROR(EIO));
            } else if (status == 404) {
                ret = YQN_HTTP_ERROR_404;
            }
        }
        // Comes last, so that no body is read and dropped for an answer that is refused anyway.
        if (ret == 0 && skip) ret = skipTo(ctx, requestedOffset);
        break;
    }
    av_dict_free(&local);
    return ret;
}

} // namespace detail

// ---- the connection record ----

YQNSocketInfo::YQNSocketInfo() = default;

// Copies the texts and leaves empty ones null. The connection is only referred to, neither opened
// nor owned by the record.
YQNSocketInfo::YQNSocketInfo(YQNURLContext* ctx, const char* hostName, const char* address, int portNumber,
                             int64_t idleStartMs, int connectionKind, int connectionTag, const char* altHost) {
    context = ctx;
    if (hostName && hostName[0]) host = av_strdup(hostName);
    if (address && address[0]) ip = av_strdup(address);
    port = portNumber;
    idle_start_ms = idleStartMs;
    kind = connectionKind;
    tag = connectionTag;
    if (altHost && altHost[0]) alt_host = av_strdup(altHost);
}

YQNSocketInfo::YQNSocketInfo(const YQNSocketInfo& other) { copyFrom(other); }

YQNSocketInfo& YQNSocketInfo::operator=(const YQNSocketInfo& other) {
    if (this != &other) copyFrom(other);
    return *this;
}

// Frees the texts but does not close the connection, whose pointer other copies of the record may
// share.
YQNSocketInfo::~YQNSocketInfo() {
    av_freep(&ip);
    av_freep(&host);
    av_freep(&conn_info);
    av_freep(&alt_host);
}

void YQNSocketInfo::copyFrom(const YQNSocketInfo& other) {
    // A text is replaced only when the source has one.
    if (other.ip) replaceText(&ip, other.ip);
    if (other.host) replaceText(&host, other.host);
    if (other.conn_info) replaceText(&conn_info, other.conn_info);
    if (other.alt_host) replaceText(&alt_host, other.alt_host);
    context = other.context;
    port = other.port;
    idle_start_ms = other.idle_start_ms;
    state = other.state;
    pool_number = other.pool_number;
    use_count = other.use_count;
    connect_time_ms = other.connect_time_ms;
    kind = other.kind;
    tag = other.tag;
}

// A null argument leaves the old text, while an empty address or host clears it. State, use count,
// connect time and conn_info are not touched.
void YQNSocketInfo::setInfo(YQNURLContext* ctx, const char* hostName, const char* address, int portNumber,
                            int64_t idleStartMs, int connectionKind, int connectionTag, const char* altHost) {
    if (address) replaceText(&ip, address[0] ? address : nullptr);
    if (hostName) replaceText(&host, hostName[0] ? hostName : nullptr);
    context = ctx;
    port = portNumber;
    idle_start_ms = idleStartMs;
    kind = connectionKind;
    tag = connectionTag;
    if (altHost) replaceText(&alt_host, altHost);
}

// Forgets the connection without closing it, so whoever calls this must already have closed it or
// passed it on.
void YQNSocketInfo::reset() {
    av_freep(&ip);
    av_freep(&host);
    av_freep(&conn_info);
    av_freep(&alt_host);
    context = nullptr;
    port = -1;
    idle_start_ms = 0;
    state = 0;
    pool_number = 0;
    use_count = 0;
    connect_time_ms = 0;
    kind = 1;
    tag = -1;
}

bool YQNSocketInfo::isValid() const {
    // Requires both texts, a connection and a port from 1 to 65534.
    return ip && ip[0] && host && host[0] && context && port >= 1 && port <= 65534;
}

bool YQNSocketInfo::isAllowReuse(const char* hostName, int portNumber, int connectionKind) const {
    // The host is compared exactly, case included, and the kind must agree so that a TLS
    // connection does not serve a plain request.
    return host && hostName && !strcmp(host, hostName) && port == portNumber && kind == connectionKind;
}

void YQNSocketInfo::onNetInfo(int code, int64_t, const char* text) {
    // Of the reported codes only 6007 with a text is kept; reuseConnection later passes that text
    // to the notifyer.
    if (code == 6007 && text) replaceText(&conn_info, text);
}

void YQNSocketInfo::onNetInfoCallBack(int64_t handle, int code, int64_t value, const char* text) {
    if (!handle) return;
    // The handle is the address of a record, which must therefore live as long as reports can come
    // in.
    reinterpret_cast<YQNSocketInfo*>(handle)->onNetInfo(code, value, text);
}

// A strict order for sorting: the latest idle start first and null records last. Equal times, or
// two nulls, give false both ways.
bool YQNSocketInfo::compareByIdleStartTAndUsedState(const YQNSocketInfo* first, const YQNSocketInfo* second) {
    if (!first) return false;
    if (!second) return true;
    return first->idle_start_ms > second->idle_start_ms;
}

// ---- delegates ----

YQNHttpParserSocketInfoManager::~YQNHttpParserSocketInfoManager() = default;
YQNHttpParserStrategy::~YQNHttpParserStrategy() = default;
YQNHttpParserNotifyer::~YQNHttpParserNotifyer() = default;
YQNHttpParserHelper::~YQNHttpParserHelper() = default;
YQNDNSParserInterface::YQNDNSParserInterface(void*, void*) {}
YQNDNSParserInterface::~YQNDNSParserInterface() = default;

// ---- functions ----

int64_t yqnGetCurrentTime() {
    // Wall-clock time in milliseconds. Ages computed from it shift when the system clock is set.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t yqnGetCurrentTimeMicros() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void setHttpParserUrlApproval(YQNHttpUrlApproval approval) { gUrlApproval.store(approval, std::memory_order_relaxed); }

YQNHttpContext* createHttpContext() {
    YQNHttpContext* ctx = new (std::nothrow) YQNHttpContext();
    if (!ctx) return nullptr;
    // Equal pointers mean an empty buffer, so the first byte asked for triggers a read.
    ctx->buf_ptr = ctx->buf_end = ctx->buffer;
    ctx->chunksize = kYQNUnknownSize;
    ctx->filesize = kYQNUnknownSize;
    ctx->response_end = ctx->content_length = ctx->content_range_end = kYQNUnknownSize;
    ctx->content_range_start = ctx->content_range_total = kYQNUnknownSize;
    return ctx;
}

// Frees what the context owns, the resolver included. The notifyer, strategy, helper and manager
// are left to their owners, and the connection is not closed here, so that has to happen first.
// Clearing the caller's pointer makes a second call harmless.
int releaseHttpContext(YQNHttpContext** pp) {
    if (!pp || !*pp) return 0;
    YQNHttpContext* ctx = *pp;
    delete ctx->dns_parser;
    for (char** text : {&ctx->location, &ctx->headers, &ctx->mime_type, &ctx->user_agent, &ctx->content_type,
                        &ctx->cookies, &ctx->icy_metadata_headers, &ctx->icy_metadata_packet, &ctx->method,
                        &ctx->resource, &ctx->valid_http_content_type, &ctx->peer_ip, &ctx->peer_host,
                        &ctx->host_override}) {
        av_freep(text);
    }
    av_freep(&ctx->post_data);
    av_dict_free(&ctx->cookie_map);
    av_dict_free(&ctx->metadata);
    av_dict_free(&ctx->options);
    if (ctx->inflate_ready) inflateEnd(&ctx->inflate_stream);
    av_freep(&ctx->inflate_buffer);
    delete ctx;
    *pp = nullptr;
    return 0;
}

int httpParserOpen(YQNHttpContext* ctx, const char* url, int, AVDictionary** options) {
    if (!ctx) return kYQNHttpNullContext;
    // Taken as a stream until proven otherwise: only seekable 1 starts as seekable, and for -1 the
    // response headers may change it.
    ctx->is_streamed = ctx->seekable == 1 ? 0 : 1;
    ctx->filesize = kYQNUnknownSize;
    char* location = av_strdup(url);
    if (!location) return AVERROR(ENOMEM);
    av_free(ctx->location);
    ctx->location = location;
    if (options) av_dict_copy(&ctx->options, *options, 0);
    if (ctx->headers) {
        const size_t len = strlen(ctx->headers);
        // The caller's headers are placed directly before the blank line that ends the head, so
        // they must end in CR LF.
        if (len < 2 || strcmp(ctx->headers + len - 2, "\r\n")) {
            char* fixed = av_asprintf("%s\r\n", ctx->headers);
            if (!fixed) return AVERROR(ENOMEM);
            av_free(ctx->headers);
            ctx->headers = fixed;
        }
    }
    if (ctx->listen) {
        // Serving: the lower protocol listens at the URL's address.
        char scheme[16], host[1024];
        int port = -1;
        yqn_av_url_split(scheme, sizeof(scheme), nullptr, 0, host, sizeof(host), &port, nullptr, 0, url);
        char lowerUrl[1100];
        yqn_url_join(lowerUrl, sizeof(lowerUrl), !strcmp(scheme, "https") ? "tls" : "tcp", nullptr, host, port,
                     nullptr);
        int ret = AVERROR(EINVAL);
        // The listen mode travels to the lower protocol through these options; without them the
        // result stays EINVAL.
        if (options) {
            av_dict_set_int(options, "listen", ctx->listen, 0);
            ret = yqn_url_open_whitelist(&ctx->connection, lowerUrl, YQN_URL_RDWR, &ctx->interrupt_cb, options,
                                         nullptr, nullptr, nullptr);
        }
        if (ret >= 0) {
            ctx->handshake_step = 0;
            // In mode 1 the handshake is driven to its end here, with a prepared 200 reply. Other
            // modes leave it to the caller, starting from step 0.
            if (ctx->listen == 1) {
                ctx->reply_code = 200;
                while ((ret = httpParserHandshake(ctx)) > 0) {
                }
            }
        }
        av_dict_free(&ctx->options);
        return ret;
    }
    const int ret = detail::openLoop(ctx, options);
    // The copied options are kept after a success and dropped after a failure.
    if (ret < 0) av_dict_free(&ctx->options);
    return ret;
}

int httpParserParseContentRange(YQNHttpContext* ctx, const char* value) {
    if (!ctx) return kYQNHttpNullContext;
    if (!strncmp(value, "bytes ", 6)) {
        const char* p = value + 6;
        // "bytes 100-199/1000" sets the offset and start to 100, the exclusive end to 200, and the
        // size and total to 1000. With '*' as the total the size becomes 0 and the total stays
        // unknown.
        ctx->offset = strtoull(p, nullptr, 10);
        ctx->content_range_start = ctx->offset;
        parseRangeEnd(ctx, p);
        const char* slash = strchr(p, '/');
        if (slash) ctx->filesize = strtoull(slash + 1, nullptr, 10);
        if (slash && slash[1] >= '0' && slash[1] <= '9') ctx->content_range_total = ctx->filesize;
    }
    // A Content-Range shows that ranges work, so an undecided context becomes seekable. The
    // exception is a server marked as Akamai with a size of 2147483647, which stays a stream.
    if (ctx->seekable == -1 && (!ctx->server_is_akamai || ctx->filesize != 2147483647)) ctx->is_streamed = 0;
    return 0;
}

int httpParsrGetLine(YQNHttpContext* ctx, char* line, int size) {
    if (!ctx) return kYQNHttpNullContext;
    // Each call gets a fresh budget, so the limit covers this one line and not a sequence of
    // calls.
    size_t budget = kYQNHttpMaxHead;
    return readLine(ctx, line, size, &budget);
}

int httpParserHttpAVError(int status, int fallback) { return yqn_http_averror(status, fallback); }

} // namespace yqn
} // namespace mediakit
} // namespace xq
} // namespace com
