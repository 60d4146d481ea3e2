/*
 * Takes URLs and short header texts apart and builds them up again: splitting, joining, resolving
 * relative links, percent-decoding, picking values by key, hex output and date parsing. The C
 * functions that fill text buffers mostly take a size, cut the result to it and end it with a zero
 * byte, while yqn_ff_urldecode and yqn_ff_alloc_dir_entry hand back av_malloc memory that the
 * caller frees. No call leaves state behind for the next one. A date string goes through
 * yqn_av_small_strptime into a struct tm, which yqn_av_timegm turns into seconds. yqnUrlSplit
 * repeats the C split for std::string and also separates query and fragment.
 */
#include "network/libyqn/libutil/YQNUrlUtils.h"

#include <netdb.h>
#include <sys/socket.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

namespace {

// Copies [begin, end) into a buffer of `size` bytes, cut to fit.
void copyRange(char* dst, int size, const char* begin, const char* end) {
    // A size of 0 returns before dst is touched, which is why callers may pass a null buffer with
    // size 0. Otherwise one byte is kept for the terminator: "https" into 4 bytes becomes "htt".
    if (size <= 0) return;
    const size_t len = FFMIN(static_cast<size_t>(end - begin), static_cast<size_t>(size - 1));
    memcpy(dst, begin, len);
    dst[len] = '\0';
}

// Takes both letter cases, so 'b' and 'B' give 11; -1 marks a character that is no hex digit,
// since 0 is a valid result.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isNumericIpv6(const char* host) {
    struct addrinfo hints;
    struct addrinfo* ai = nullptr;
    memset(&hints, 0, sizeof(hints));
    // AI_NUMERICHOST keeps getaddrinfo from resolving names, so a host name fails at once without
    // network traffic and counts as not IPv6.
    hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(host, nullptr, &hints, &ai)) return false;
    const bool v6 = ai->ai_family == AF_INET6;
    freeaddrinfo(ai);
    return v6;
}

// Reads up to `maxDigits` decimal digits in [minValue, maxValue]; -1 otherwise.
int readNumber(const char** pp, int minValue, int maxValue, int maxDigits) {
    const char* p = *pp;
    int value = 0;
    for (int i = 0; i < maxDigits && av_isdigit(*p); ++i, ++p) value = value * 10 + (*p - '0');
    // p still at *pp means no digit was read. *pp moves only on success, so a failed read leaves
    // the caller's position alone. The digit limit of the callers (at most 4) also keeps value far
    // from overflow.
    if (p == *pp || value < minValue || value > maxValue) return -1;
    *pp = p;
    return value;
}

// Returns 0 to 11, the range of tm_mon, ignoring case. Full names are tried before the
// three-letter forms: were "Mar" matched first in "March", the "ch" would be left over and fail
// against the next format character.
int readMonth(const char** pp) {
    static const char* const months[] = {"january", "february", "march",     "april",   "may",      "june",
                                         "july",    "august",   "september", "october", "november", "december"};
    for (int i = 0; i < 12; ++i) {
        const size_t full = strlen(months[i]);
        if (!av_strncasecmp(*pp, months[i], full)) {
            *pp += full;
            return i;
        }
    }
    for (int i = 0; i < 12; ++i) {
        if (!av_strncasecmp(*pp, months[i], 3)) {
            *pp += 3;
            return i;
        }
    }
    return -1;
}

} // namespace

extern "C" {

void yqn_av_url_split(char* proto, int proto_size, char* authorization, int authorization_size, char* hostname,
                      int hostname_size, int* port_ptr, char* path, int path_size, const char* url) {
    if (port_ptr) *port_ptr = -1;
    if (proto_size > 0) proto[0] = '\0';
    if (authorization_size > 0) authorization[0] = '\0';
    if (hostname_size > 0) hostname[0] = '\0';
    if (path_size > 0) path[0] = '\0';

    const char* p = strchr(url, ':');
    if (!p) {
        copyRange(path, path_size, url, url + strlen(url));
        return;
    }
    copyRange(proto, proto_size, url, p);
    ++p;
    if (*p == '/') ++p;
    if (*p == '/') ++p;

    // The authority ends where the path or query begins.
    const char* ls = p + strcspn(p, "/?");
    copyRange(path, path_size, ls, ls + strlen(ls));
    if (ls == p) return;

    const char* authority = p;
    // Each pass copies again from the start of the authority, so the last '@' before the path
    // decides: "a@b@host" gives authorization "a@b" and host "host". An '@' in the path or query
    // lies beyond ls and ends the loop.
    for (const char* at = strchr(p, '@'); at && at < ls; at = strchr(p, '@')) {
        copyRange(authorization, authorization_size, authority, at);
        p = at + 1;
    }
    const char* bracket = nullptr;
    const char* colon = nullptr;
    // The bracket form must be tested before the colon search, because an IPv6 address contains
    // colons itself: "[::1]:80" gives host "::1" and port 80.
    if (*p == '[' && (bracket = strchr(p, ']')) && bracket < ls) {
        copyRange(hostname, hostname_size, p + 1, bracket);
        if (bracket[1] == ':' && port_ptr) *port_ptr = atoi(bracket + 2);
    } else if ((colon = strchr(p, ':')) && colon < ls) {
        copyRange(hostname, hostname_size, p, colon);
        if (port_ptr) *port_ptr = atoi(colon + 1);
    } else {
        copyRange(hostname, hostname_size, p, ls);
    }
}

void yqn_av_url_split_hostname(char* hostname, int hostname_size, int* port_ptr, const char* url) {
    yqn_av_url_split(nullptr, 0, nullptr, 0, hostname, hostname_size, port_ptr, nullptr, 0, url);
}

int yqn_url_join(char* str, int size, const char* proto, const char* authorization, const char* hostname, int port,
                 const char* fmt, ...) {
    if (size <= 0) return 0;
    str[0] = '\0';
    if (proto) av_strlcatf(str, size, "%s://", proto);
    if (authorization && authorization[0]) av_strlcatf(str, size, "%s@", authorization);
    if (hostname) {
        if (isNumericIpv6(hostname)) {
            av_strlcatf(str, size, "[%s]", hostname);
        } else {
            av_strlcat(str, hostname, size);
        }
    }
    if (port >= 0) av_strlcatf(str, size, ":%d", port);
    if (fmt) {
        const int len = static_cast<int>(strlen(str)); // below size: the appends above cut to fit
        va_list vl;
        va_start(vl, fmt);
        vsnprintf(str + len, static_cast<size_t>(size - len), fmt, vl);
        va_end(vl);
    }
    return static_cast<int>(strlen(str));
}

void yqn_ff_make_absolute_url(char* buf, int size, const char* base, const char* rel) {
    if (size <= 0) return;
    if (base && strstr(base, "://") && rel[0] == '/') {
        if (base != buf) av_strlcpy(buf, base, size);
        char* sep = strstr(buf, "://");
        if (sep) {
            if (rel[1] == '/') {
                sep[1] = '\0'; // keep "scheme:"
            } else {
                sep = strchr(sep + 3, '/'); // keep "scheme://host"
                if (sep) *sep = '\0';
            }
        }
        av_strlcat(buf, rel, size);
        return;
    }
    // Here rel stands alone: there is no base, rel has its own scheme, or it is a rooted path and
    // the base has no scheme.
    if (!base || strstr(rel, "://") || rel[0] == '/') {
        av_strlcpy(buf, rel, size);
        return;
    }
    if (base != buf) av_strlcpy(buf, base, size);
    char* query = strchr(buf, '?');
    if (query) *query = '\0';
    if (rel[0] == '?') {
        av_strlcat(buf, rel, size);
        return;
    }
    // Drops the last segment but keeps its slash; a base without any slash is a bare file name and
    // goes entirely.
    char* sep = strrchr(buf, '/');
    if (sep) {
        sep[1] = '\0';
    } else {
        buf[0] = '\0';
    }
    while (av_strstart(rel, "../", nullptr) && sep) {
        sep[0] = '\0';
        sep = strrchr(buf, '/');
        if (!strcmp(sep ? sep + 1 : buf, "..")) {
            av_strlcat(buf, "/", size); // the segment to remove is itself ".."
            break;
        }
        if (sep) {
            sep[1] = '\0';
        } else {
            buf[0] = '\0';
        }
        rel += 3;
    }
    av_strlcat(buf, rel, size);
}

char* yqn_ff_urldecode(const char* url) {
    if (!url) return nullptr;
    const size_t len = strlen(url);
    // Decoding never lengthens the text, so the input length plus terminator is enough.
    char* dest = static_cast<char*>(av_malloc(len + 1));
    if (!dest) return nullptr;
    size_t s = 0;
    size_t d = 0;
    while (s < len) {
        const char c = url[s++];
        // s is already past the '%', so this asks for two more characters; a '%' too near the end
        // is copied as it is. "a%20b+c" becomes "a b c", and "%zz" stays "%zz".
        if (c == '%' && s + 2 <= len) {
            const int hi = hexValue(url[s]);
            const int lo = hexValue(url[s + 1]);
            if (hi >= 0 && lo >= 0) {
                dest[d++] = static_cast<char>(hi << 4 | lo);
            } else {
                dest[d++] = c;
                dest[d++] = url[s];
                dest[d++] = url[s + 1];
            }
            s += 2;
        } else if (c == '+') {
            dest[d++] = ' ';
        } else {
            dest[d++] = c;
        }
    }
    dest[d] = '\0';
    return dest;
}

// The value of each item is copied to arg before its name is compared, so after a 0 return arg
// holds the value of the last item examined. Callers must go by the return value, not by arg.
int yqn_av_find_info_tag(char* arg, int arg_size, const char* tag1, const char* info) {
    const char* p = info;
    char tag[128];
    if (*p == '?') ++p;
    for (;;) {
        char* q = tag;
        while (*p && *p != '=' && *p != '&') {
            // Characters that do not fit are still passed over, so p reaches the '=' or '&' even
            // when the name is cut to 127 characters.
            if (q - tag < static_cast<ptrdiff_t>(sizeof(tag) - 1)) *q++ = *p;
            ++p;
        }
        *q = '\0';
        q = arg;
        if (*p == '=') {
            ++p;
            while (*p != '&' && *p) {
                if (q - arg < arg_size - 1) *q++ = *p == '+' ? ' ' : *p;
                ++p;
            }
        }
        if (arg_size > 0) *q = '\0';
        if (!strcmp(tag, tag1)) return 1;
        if (*p != '&') break;
        ++p;
    }
    return 0;
}

// Calls back once per item, before reading its value. For realm="a,b", nonce=x the keys arrive as
// "realm=" with length 6 and "nonce=" with length 6; the comma inside the quotes belongs to the
// value.
void yqn_parse_key_value(const char* str, yqn_parse_key_val_cb callback_get_buf, void* context) {
    const char* ptr = str;
    for (;;) {
        while (*ptr && (av_isspace(*ptr) || *ptr == ',')) ++ptr;
        if (!*ptr) break;
        const char* key = ptr;
        if (!(ptr = strchr(key, '='))) break;
        ++ptr;
        char* dest = nullptr;
        int dest_len = 0;
        callback_get_buf(context, key, static_cast<int>(ptr - key), &dest, &dest_len);
        // Without a destination the value is still read through, only not stored, so the next item
        // is found. With one, the last byte is kept for the terminator: a length of 4 holds three
        // characters.
        if (dest_len <= 0) dest = nullptr;
        char* const dest_end = dest ? dest + dest_len - 1 : nullptr;
        if (*ptr == '"') {
            ++ptr;
            while (*ptr && *ptr != '"') {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value. One at the very end stops the loop, as skipping two characters would
                // pass the terminator.
                if (*ptr == '\\') {
                    if (!ptr[1]) break;
                    if (dest && dest < dest_end) *dest++ = ptr[1];
                    ptr += 2;
                } else {
                    if (dest && dest < dest_end) *dest++ = *ptr;
                    ++ptr;
                }
            }
            if (*ptr == '"') ++ptr;
        } else {
            for (; *ptr && !(av_isspace(*ptr) || *ptr == ','); ++ptr) {
                if (dest && dest < dest_end) *dest++ = *ptr;
            }
        }
        if (dest) *dest = '\0';
    }
}

// The high half of each byte comes first, so 0x3A gives "3A" or "3a". buff needs twice size bytes.
char* yqn_data_to_hex(char* buff, const uint8_t* src, int size, int lowercase) {
    static const char upper[] = "0123456789ABCDEF";
    static const char lower[] = "0123456789abcdef";
    const char* digits = lowercase ? lower : upper;
    for (int i = 0; i < size; ++i) {
        buff[i * 2] = digits[src[i] >> 4];
        buff[i * 2 + 1] = digits[src[i] & 0xF];
    }
    return buff;
}

// Walks fmt and p together and returns the position after the last match, or null at the first
// mismatch. Fields set before a mismatch stay set, and fields the format does not name are left
// untouched, so the caller prepares dt.
const char* yqn_av_small_strptime(const char* p, const char* fmt, struct tm* dt) {
    int c;
    while ((c = *fmt++)) {
        if (c != '%') {
            if (av_isspace(c)) {
                while (*p && av_isspace(*p)) ++p;
            } else if (*p != c) {
                return nullptr;
            } else {
                ++p;
            }
            continue;
        }
        int value;
        c = *fmt++;
        switch (c) {
        case 'H':
        case 'J':
            // 'H' is an hour of the day, 0 to 23 in two digits; 'J' takes up to four digits
            // without that limit, so "100" is accepted.
            value = readNumber(&p, 0, c == 'H' ? 23 : INT_MAX, c == 'H' ? 2 : 4);
            if (value < 0) return nullptr;
            dt->tm_hour = value;
            break;
        case 'M':
            if ((value = readNumber(&p, 0, 59, 2)) < 0) return nullptr;
            dt->tm_min = value;
            break;
        case 'S':
            if ((value = readNumber(&p, 0, 59, 2)) < 0) return nullptr;
            dt->tm_sec = value;
            break;
        case 'Y':
            if ((value = readNumber(&p, 0, 9999, 4)) < 0) return nullptr;
            // struct tm counts years from 1900 and months from 0, so "2024" is stored as 124 and,
            // below, "03" as 2.
            dt->tm_year = value - 1900;
            break;
        case 'm':
            if ((value = readNumber(&p, 1, 12, 2)) < 0) return nullptr;
            dt->tm_mon = value - 1;
            break;
        case 'd':
            if ((value = readNumber(&p, 1, 31, 2)) < 0) return nullptr;
            dt->tm_mday = value;
            break;
        case 'T':
            p = yqn_av_small_strptime(p, "%H:%M:%S", dt);
            if (!p) return nullptr;
            break;
        case 'b':
        case 'B':
        case 'h':
            if ((value = readMonth(&p)) < 0) return nullptr;
            // readMonth already counts from 0, so nothing is subtracted here, unlike for 'm'.
            dt->tm_mon = value;
            break;
        case '%':
            if (*p++ != '%') return nullptr;
            break;
        default:
            return nullptr;
        }
    }
    return p;
}

// Reads the fields as UTC and leaves tm unchanged; tm_wday, tm_yday and tm_isdst play no part.
time_t yqn_av_timegm(struct tm* tm) {
    // Days from the civil date, with March as the first month of the year.
    int64_t y = tm->tm_year + 1900;
    int64_t m = tm->tm_mon + 1;
    const int64_t d = tm->tm_mday;
    // January and February become months 13 and 14 of the year before, which puts the leap day at
    // the end of the counted year.
    if (m < 3) {
        m += 12;
        --y;
    }
    // The constant sets 1970-01-01 to 0: y is 1969 and m is 13, so 1 + 306 + 718685 + 492 - 19 + 4
    // gives 719469.
    int64_t t = 86400LL * (d + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 719469);
    t += 3600LL * tm->tm_hour + 60LL * tm->tm_min + tm->tm_sec;
    return static_cast<time_t>(t);
}

YQNIODirEntry* yqn_ff_alloc_dir_entry(void) {
    YQNIODirEntry* entry = static_cast<YQNIODirEntry*>(av_mallocz(sizeof(YQNIODirEntry)));
    if (entry) {
        // Zero is a possible size, time or id, so these fields get -1 in its place; name, type and
        // utf8 keep the zero from av_mallocz.
        entry->size = -1;
        entry->modification_timestamp = -1;
        entry->access_timestamp = -1;
        entry->status_change_timestamp = -1;
        entry->user_id = -1;
        entry->group_id = -1;
        entry->filemode = -1;
    }
    return entry;
}

} // extern "C"

void yqnUrlSplit(std::string* scheme, std::string* userInfo, std::string* host, int* port, std::string* path,
                 std::string* query, std::string* fragment, const std::string& url) {
    if (port) *port = -1;
    const size_t colon = url.find(':');
    if (colon == std::string::npos) {
        if (path) path->append(url);
        return;
    }
    if (scheme) scheme->append(url, 0, colon);
    size_t pos = colon + 1;
    for (int i = 0; i < 2 && pos < url.size() && url[pos] == '/'; ++i) ++pos;
    size_t authorityEnd = url.find_first_of("/?", pos);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    const std::string authority = url.substr(pos, authorityEnd - pos);
    std::string rest = url.substr(authorityEnd);

    size_t hostStart = 0;
    // The last '@' counts, as in yqn_av_url_split.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        if (userInfo) userInfo->append(authority, 0, at);
        hostStart = at + 1;
    }
    const std::string hostPort = authority.substr(hostStart);
    const size_t closing = hostPort.find(']');
    if (!hostPort.empty() && hostPort[0] == '[' && closing != std::string::npos) {
        // closing is also the index of ']', so the host has closing - 1 characters: in "[::1]:80"
        // it is 4 and the host "::1".
        if (host) host->append(hostPort, 1, closing - 1);
        if (port && closing + 1 < hostPort.size() && hostPort[closing + 1] == ':') {
            *port = atoi(hostPort.c_str() + closing + 2);
        }
    } else {
        const size_t portColon = hostPort.find(':');
        if (portColon != std::string::npos) {
            if (host) host->append(hostPort, 0, portColon);
            if (port) *port = atoi(hostPort.c_str() + portColon + 1);
        } else if (host) {
            host->append(hostPort);
        }
    }

    std::string pathPart = rest;
    std::string queryPart;
    const size_t question = rest.find('?');
    if (question != std::string::npos) {
        pathPart = rest.substr(0, question);
        queryPart = rest.substr(question + 1);
    }
    std::string fragmentPart;
    // The fragment follows the query if there is one, else the path. holder refers to that string,
    // so the erase below shortens the part that is appended afterwards.
    std::string& holder = queryPart.empty() ? pathPart : queryPart;
    const size_t hash = holder.find('#');
    if (hash != std::string::npos) {
        fragmentPart = holder.substr(hash + 1);
        holder.erase(hash);
    }
    if (path) path->append(pathPart);
    if (query) query->append(queryPart);
    if (fragment) fragment->append(fragmentPart);
}

std::string yqn_url_for_log(const char* url) {
    if (!url) return std::string();
    const char* question = strchr(url, '?');
    if (!question) return url;
    return std::string(url, question) + "?...";
}
