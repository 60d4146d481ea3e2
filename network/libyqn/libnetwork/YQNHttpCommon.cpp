/*
 * Implements small building blocks for an HTTP exchange: header lookup, status mapping, cookie
 * text, ICY metadata, chunk framing, request writing and redaction for logs. The functions share
 * no state; each works on its arguments alone, and some edit the caller's text in place. Cookies
 * run through several of them: a Set-Cookie value is split into a dictionary, its date and domain
 * are tested, and the surviving ones are joined again into jar text. The writers join their pieces
 * into one buffer before the single write to the connection.
 */
#include "network/libyqn/libnetwork/YQNHttpCommon.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "network/libyqn/libutil/YQNUrlUtils.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

namespace {

constexpr const char* kBlanks = " \n\t\r";

} // namespace

bool yqn_http_is_ip_literal(const char* host) {
    // Sized for the longer IPv6 form, so one buffer serves both attempts; the parsed bytes are not
    // used.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

std::string yqn_http_cookie_jar(const AVDictionary* cookies) {
    std::string jar;
    const AVDictionaryEntry* e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches each entry in turn. As values start with
    // '=', key "sid" with "=7; path=/" gives the line "sid=7; path=/".
    while ((e = av_dict_get(cookies, "", e, AV_DICT_IGNORE_SUFFIX))) {
        jar += e->key;
        jar += e->value;
        jar += "\n";
    }
    return jar;
}

bool yqn_http_wait_interruptible(const AVNetIOInterruptCB* cb, int seconds) {
    if (seconds <= 0) return true;
    if (!cb || !cb->callback) {
        av_usleep(static_cast<unsigned>(seconds) * 1000000u);
        return true;
    }
    // A fixed deadline keeps the total near the requested time even when single sleeps overrun.
    const int64_t until = av_gettime_relative() + static_cast<int64_t>(seconds) * 1000000;
    while (av_gettime_relative() < until) {
        if (yqn_ff_check_interrupt(cb)) return false;
        av_usleep(1000);
    }
    return true;
}

bool yqn_http_has_header(const char* headers, const char* header) {
    if (!headers) return false;
    // The CR LF in the pattern stops "Host: " from matching inside "X-Host: "; the first header
    // has none before it, hence the separate test at the start.
    return av_stristart(headers, header + 2, nullptr) || av_stristr(headers, header);
}

int yqn_http_averror(int status, int fallback) {
    // The exact codes come before the ranges: 404 gets its own tag, 410 the 4XX tag, 503 the 5XX
    // tag and 302 the fallback.
    switch (status) {
    case 400: return YQN_HTTP_ERROR_400;
    case 401: return YQN_HTTP_ERROR_401;
    case 403: return YQN_HTTP_ERROR_403;
    case 404: return YQN_HTTP_ERROR_404;
    default: break;
    }
    if (status >= 400 && status <= 499) return YQN_HTTP_ERROR_4XX;
    if (status >= 500) return YQN_HTTP_ERROR_5XX;
    return fallback;
}

int yqn_http_parse_set_cookie(const char* set_cookie, AVDictionary** dict) {
    if (!set_cookie[0]) return 0;
    char* copy = av_strdup(set_cookie);
    if (!copy) return AVERROR(ENOMEM);
    // Cuts trailing blanks. Stopping at the first character keeps a value made of blanks from
    // running in front of the copy.
    for (char* back = copy + strlen(copy) - 1; strchr(kBlanks, *back); --back) {
        *back = '\0';
        if (back == copy) break;
    }
    char* next = copy;
    char* param;
    while ((param = av_strtok(next, ";", &next))) {
        param += strspn(param, kBlanks);
        char* value = nullptr;
        // Splitting only once leaves the remainder in value: "a=b=c" gives "a" and "b=c". A flag
        // such as "Secure" has a null value, for which av_dict_set stores nothing.
        char* name = av_strtok(param, "=", &value);
        if (name && av_dict_set(dict, name, value, 0) < 0) {
            av_free(copy);
            return -1;
        }
    }
    av_free(copy);
    return 0;
}

int yqn_http_cookie_expiry(const char* text, struct tm* out) {
    // Room for 18 characters: three for an abbreviated weekday, two for the day, three for the
    // month, four for the year and six for the time. The zone name behind them is thereby cut off.
    char digits[19];
    size_t j = 0;
    for (size_t i = 0; text[i] && j < sizeof(digits) - 1; ++i) {
        const char c = text[i];
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) digits[j++] = c;
    }
    digits[j] = '\0';
    const char* p = digits;
    while (*p && (*p < '0' || *p > '9')) ++p; // past the day of the week
    return yqn_av_small_strptime(p, "%d%b%Y%H%M%S", out) ? 0 : AVERROR(EINVAL);
}

bool yqn_http_cookie_domain_matches(const char* domain, const char* host) {
    if (!domain || !host) return false;
    if (domain[0] == '.') ++domain;
    std::string name = host;
    // The host text may carry a port; a bracketed IPv6 literal keeps its colons.
    if (!name.empty() && name[0] == '[') {
        const size_t close = name.find(']');
        name = close == std::string::npos ? name.substr(1) : name.substr(1, close - 1);
    } else if (name.find(':') == name.rfind(':')) {
        // With one colon the port goes; with none, both searches give npos and the name stays
        // whole. Several colons mean a bare IPv6 literal, which is kept.
        name = name.substr(0, name.find(':'));
    }
    if (!*domain || name.empty()) return false;
    if (!av_strcasecmp(name.c_str(), domain)) return true;
    const size_t dlen = strlen(domain);
    // An address has no parent domain, so it matches only whole. The length test also keeps the
    // index below from wrapping.
    if (yqn_http_is_ip_literal(name.c_str()) || name.size() <= dlen) return false;
    // Demands a dot before the tail: "a.example.com" is inside "example.com", "badexample.com" is
    // not.
    return name[name.size() - dlen - 1] == '.' && !av_strcasecmp(name.c_str() + name.size() - dlen, domain);
}

bool yqn_http_cookie_domain_is_suffix(const char* domain, const char* host_text) {
    // Signed arithmetic makes the offset negative for a domain longer than the host text, where
    // unsigned lengths would wrap.
    const long offset = static_cast<long>(strlen(host_text)) - static_cast<long>(strlen(domain));
    return offset >= 0 && !av_strcasecmp(host_text + offset, domain);
}

void yqn_http_update_metadata(AVDictionary** metadata, char* data) {
    char* next = data;
    while (*next) {
        char* key = next;
        char* val = strstr(key, "='");
        if (!val) break;
        // Only a quote followed by ';' ends a value, so "StreamTitle='Rock 'n' Roll';" keeps its
        // inner quotes.
        char* end = strstr(val, "';");
        if (!end) break;
        *val = '\0';
        *end = '\0';
        av_dict_set(metadata, key, val + 2, 0);
        next = end + 2;
    }
}

bool yqn_http_content_type_accepted(const std::string& headerText, const char* accepted) {
    const char* found = av_stristr(headerText.c_str(), "Content-Type:");
    if (!found) return false;
    const size_t rest = strlen(found);
    // The lower bound is the 13 characters of the name and colon, one separator and at least one
    // character of value.
    if (rest < 15 || rest > 4109) return false;
    const char* value = found + strlen("Content-Type:") + 1;
    size_t len = 0;
    while (len < 128 && value[len] && !strchr(" ;\r\n", value[len])) ++len;
    const std::string type(value, len);
    const char* p = accepted;
    while (*p) {
        while (*p == ' ') ++p;
        const char* end = p;
        while (*end && *end != ' ') ++end;
        // Comparing lengths first rules out prefixes: "video/mp4" does not accept "video/mp4v".
        if (end > p && static_cast<size_t>(end - p) == type.size() && !av_strncasecmp(p, type.c_str(), type.size())) {
            return true;
        }
        p = end;
    }
    return false;
}

int yqn_http_parse_chunk_size(const char* line, uint64_t* size) {
    const char* p = line;
    uint64_t value = 0;
    int digits = 0;
    for (;; ++p) {
        int d;
        if (*p >= '0' && *p <= '9') {
            d = *p - '0';
        } else if (*p >= 'a' && *p <= 'f') {
            d = *p - 'a' + 10;
        } else if (*p >= 'A' && *p <= 'F') {
            d = *p - 'A' + 10;
        } else {
            break;
        }
        // Tested before the shift, while the top four bits can still be seen; leading zeros
        // therefore cost nothing. "1A;x=1" gives 1 * 16 + 10 = 26.
        if (value >> 60) return AVERROR_INVALIDDATA; // past 64 bits
        value = value << 4 | static_cast<uint64_t>(d);
        ++digits;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (!digits || (*p && *p != ';')) return AVERROR_INVALIDDATA;
    if (value == UINT64_MAX) return AVERROR(EINVAL);
    *size = value;
    return 0;
}

int yqn_http_write_request(YQNURLContext* h, const void* head, size_t headSize, const void* body, size_t bodySize) {
    if (!body || !bodySize) return yqn_url_write(h, static_cast<const unsigned char*>(head), static_cast<int>(headSize));
    std::string request(static_cast<const char*>(head), headSize);
    request.append(static_cast<const char*>(body), bodySize);
    return yqn_url_write(h, reinterpret_cast<const unsigned char*>(request.data()), static_cast<int>(request.size()));
}

int yqn_http_write_chunk(YQNURLContext* h, const unsigned char* data, int size) {
    // A 32-bit size takes at most eight hexadecimal digits; with CR LF and the terminator that is
    // 11 bytes.
    char head[16];
    snprintf(head, sizeof(head), "%x\r\n", static_cast<unsigned>(size));
    std::string chunk(head);
    chunk.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    chunk += "\r\n";
    const int ret =
        yqn_url_write(h, reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
    // Reports the payload, not the framed length, so the caller can count its own bytes. A size of
    // 0 would have written the chunk that ends the upload, hence the precondition.
    return ret < 0 ? ret : size;
}

bool yqn_http_redirect_allowed(const char* url) {
    return url && (av_stristart(url, "http://", nullptr) || av_stristart(url, "https://", nullptr));
}

void yqn_http_lower_scheme(char* url) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    char* p = url;
    while (letter(*p) || av_isdigit(*p) || *p == '+' || *p == '-' || *p == '.') ++p;
    if (p == url || !letter(*url) || strncmp(p, "://", 3) != 0) return;
    for (char* c = url; c < p; ++c) *c = static_cast<char>(av_tolower(*c));
}

bool yqn_http_unsafe_request_part(const char* text) { return text && (strchr(text, '\r') || strchr(text, '\n')); }

std::string yqn_http_header_for_log(const char* line) {
    const char* colon = strchr(line, ':');
    return colon ? std::string(line, colon + 1) + " ..." : std::string(line);
}

std::string yqn_http_request_for_log(const std::string& request) {
    std::string out;
    size_t start = 0;
    bool first = true;
    while (start < request.size()) {
        size_t end = request.find("\r\n", start);
        if (end == std::string::npos) end = request.size();
        std::string line = request.substr(start, end - start);
        if (first) {
            const size_t q = line.find('?');
            if (q != std::string::npos) {
                const size_t space = line.find(' ', q);
                // "GET /a?k=1 HTTP/1.1" becomes "GET /a?... HTTP/1.1".
                line = line.substr(0, q) + "?..." + (space == std::string::npos ? "" : line.substr(space));
            }
            first = false;
        } else {
            line = yqn_http_header_for_log(line.c_str());
        }
        out += line;
        if (end < request.size()) out += "\r\n";
        // May step past the end after a last line without CR LF, which simply ends the loop.
        start = end + 2;
    }
    return out;
}
