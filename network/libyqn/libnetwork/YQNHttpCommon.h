#pragma once

// Pieces shared by the HTTP client and the "http" protocol: header tests,
// status mapping, cookies, ICY metadata, the content-type filter and the
// checks and redaction of what goes on the wire or into logs.

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

#include "network/libyqn/libnetwork/YQNURL.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

// FFmpeg's HTTP status tags.
#define YQN_HTTP_ERROR_400 FFERRTAG(0xF8, '4', '0', '0')
#define YQN_HTTP_ERROR_401 FFERRTAG(0xF8, '4', '0', '1')
#define YQN_HTTP_ERROR_403 FFERRTAG(0xF8, '4', '0', '3')
#define YQN_HTTP_ERROR_404 FFERRTAG(0xF8, '4', '0', '4')
#define YQN_HTTP_ERROR_4XX FFERRTAG(0xF8, '4', 'X', 'X')
#define YQN_HTTP_ERROR_5XX FFERRTAG(0xF8, '5', 'X', 'X')
// A redirect that is not followed.
#define YQN_HTTP_ERROR_3XX FFERRTAG(0xF8, '3', 'x', 'x')

// Whether the header block holds `header` (written "\r\nName: "): at its
// start without the CR LF, or anywhere with it; names ignore case.
bool yqn_http_has_header(const char* headers, const char* header);

// 400, 401, 403 and 404 to their tags, other 4xx and 5xx (and above) to the
// class tags, anything below 400 to `fallback`.
int yqn_http_averror(int status, int fallback);

// Splits a Set-Cookie value into its attributes (first the cookie itself):
// at ';', leading blanks dropped, each pair at its first '='. < 0 on failure.
int yqn_http_parse_set_cookie(const char* set_cookie, AVDictionary** dict);
// The date of an "expires" attribute (letters and digits only, at most 18,
// from the first digit: day, month name, year, hour, minute, second). 0 when
// it parses.
int yqn_http_cookie_expiry(const char* text, struct tm* out);
// Whether a cookie's Domain attribute (one leading '.' dropped) names the
// host (its port left out) or a domain above it.
bool yqn_http_cookie_domain_matches(const char* domain, const char* host);
// Whether a jar cookie's domain is a suffix of the request's host text,
// ignoring case: a domain longer than the host text never is (nothing before
// the host text is read).
bool yqn_http_cookie_domain_is_suffix(const char* domain, const char* host_text);

// Whether the host text is an IPv4 or IPv6 address literal (no brackets).
bool yqn_http_is_ip_literal(const char* host);

// The cookie jar's text from a map of name to "=value; attributes": one
// "namevalue\n" line per cookie.
std::string yqn_http_cookie_jar(const AVDictionary* cookies);

// Waits `seconds` before a reconnection, asking the interrupt callback every
// millisecond; false when it asked to stop. Without a callback, one sleep.
bool yqn_http_wait_interruptible(const AVNetIOInterruptCB* cb, int seconds);

// Sets the "key='value';" items of an ICY metadata block in the dictionary;
// text after the last complete item is ignored. The block is modified.
void yqn_http_update_metadata(AVDictionary** metadata, char* data);

// The content-type filter: the value of the first "Content-Type:" header of
// the received header text, one character after the colon, up to a blank,
// ';' or 128 characters, must be one of the blank-separated entries of
// `accepted` (ignoring case). A missing header fails.
bool yqn_http_content_type_accepted(const std::string& headerText, const char* accepted);

// What a response head may cost, after common HTTP clients' limits: a header
// line read whole (the growable mode) and the whole head, bytes as received.
constexpr size_t kYQNHttpMaxHeaderLine = 100 * 1024;
constexpr size_t kYQNHttpMaxHead = 300 * 1024;
// A chunk-size line, extensions included.
constexpr size_t kYQNHttpMaxChunkLine = 4096;

// Reads one line with `getc` (a byte, or a negative code that is returned):
// LF ends it and one CR before it is dropped; at most size-1 characters are
// kept (the rest of a longer line is read and dropped). Every byte read
// counts against `budget`; a line that exhausts it is AVERROR_INVALIDDATA.
template <class Getc>
int yqn_http_read_line(Getc getc, char* line, int size, size_t* budget) {
    char* q = line;
    for (;;) {
        if (!*budget) return AVERROR_INVALIDDATA;
        const int ch = getc();
        if (ch < 0) return ch;
        --*budget;
        if (ch == '\n') {
            if (q > line && q[-1] == '\r') --q;
            *q = '\0';
            return 0;
        }
        if (q - line < size - 1) *q++ = static_cast<char>(ch);
    }
}

// A chunk-size line: hexadecimal digits, then optional blanks and extensions
// after ';'. 0 with the size; AVERROR(EINVAL) for a size of all ones;
// AVERROR_INVALIDDATA for anything else (no digit, a stray character, more
// than 64 bits).
int yqn_http_parse_chunk_size(const char* line, uint64_t* size);

// Writes a request head and its body (may be null) in one write, so that a
// small body never waits behind the head for an acknowledgement. The write's
// result.
int yqn_http_write_request(YQNURLContext* h, const void* head, size_t headSize, const void* body, size_t bodySize);
// Writes `size` > 0 bytes as one chunk of a chunked upload, in one write;
// `size` or a negative code.
int yqn_http_write_chunk(YQNURLContext* h, const unsigned char* data, int size);

// Whether a redirect may go to `url`: only to http or https, in any case.
bool yqn_http_redirect_allowed(const char* url);
// Lower-cases the scheme of an absolute `url` in place (schemes are
// case-insensitive; the protocols are found by their lower-case names).
void yqn_http_lower_scheme(char* url);

// A URL host or path holding CR or LF cannot go into a request.
bool yqn_http_unsafe_request_part(const char* text);

// A request for a log line: the query of the request line as "?...", header
// values (cookies, credentials, tokens) left out.
std::string yqn_http_request_for_log(const std::string& request);
// A header line for a log line: its name only.
std::string yqn_http_header_for_log(const char* line);
