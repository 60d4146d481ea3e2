/*
 * Escapes URLs and picks values out of them. The encoders decide byte by byte what stays, mainly
 * through isNeedEncode or isAllowedChar, and write the rest with appendEscape; the urlEncode that
 * takes a whole URL splits it and applies a different set to each component. Functions with a
 * char*& out leave it untouched for null or empty input and otherwise store a new[] array that the
 * caller deletes. The query parsers search plain text and decode nothing.
 */
#include "loader/core/MDLUrlUtils.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/mem.h>
}

#include "loader/core/MDLUtils.h"
#include "network/libyqn/libutil/YQNUrlUtils.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Letters and digits stay in every context, so the lists hold punctuation only. A path segment
// lacks '/', which pathEncode puts back itself, and the default list escapes '&' and '=', so they
// cannot be taken for query separators.
const char* keptBy(int context) {
    switch (context) {
    case kUrlContextHost:
        return "!\"$&'()*+,-.:;<=>[]_~";
    case kUrlContextGeneric:
        return "$&+,-./:;=@_~";
    case kUrlContextPathSegment:
        return "$&+-.:=@_~";
    case kUrlContextUserInfo:
        return "$&+,-.;=_~";
    case kUrlContextWide:
        return "!$&()*+,-./:;=?@_~";
    default:
        return "-._~";
    }
}

void appendEscape(std::string& out, unsigned char c, const char* digits) {
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xF];
}

const char kUpper[] = "0123456789ABCDEF";
const char kLower[] = "0123456789abcdef";

char* newArray(const std::string& text) {
    if (text.empty()) return nullptr;
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

} // namespace

bool isAllowedChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Zero is excluded because strchr would match it with the list's terminator. '%' is not in the
    // list, so requestUrlOf, which keeps existing escapes, tests for it separately.
    return isAlnum(u) || (u != 0 && std::strchr("!#$&'()*+,-./:;=?@[]_~", u) != nullptr);
}

bool isNeedEncode(char c, int context) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (isAlnum(u)) return false;
    if (u >= 0x80 || u < 0x20 || u == 0x7F) return true;
    return std::strchr(keptBy(context), u) == nullptr;
}

std::string urlStrEncode(const std::string& text, int context) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isNeedEncode(c, context)) {
            appendEscape(out, static_cast<unsigned char>(c), kUpper);
        } else {
            out += c;
        }
    }
    return out;
}

// Form style: a space becomes '+' and escapes are lower-case, so "a b+c" gives "a+b%2bc".
std::string urlEncode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (isAlnum(u) || (u != 0 && std::strchr("!'()*-._~", u))) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            appendEscape(out, u, kLower);
        }
    }
    return out;
}

// An escape already in the text is escaped again: "%20" becomes "%2520".
void urlEncodeNotAllowedChar(const char* text, char*& out) {
    if (!text || !*text) return;
    std::string encoded;
    for (const char* p = text; *p; ++p) {
        if (isAllowedChar(*p)) {
            encoded += *p;
        } else {
            appendEscape(encoded, static_cast<unsigned char>(*p), kUpper);
        }
    }
    out = newArray(encoded);
}

std::string pathEncode(const std::string& path) {
    std::string out;
    bool first = true;
    for (const std::string& segment : split(path, "/")) {
        if (!first) out += '/';
        out += urlStrEncode(segment, kUrlContextPathSegment);
        first = false;
    }
    return out;
}

// Only the first '=' separates: "a=b=c" becomes "a=b%3Dc".
std::string queryKeyValueEncode(const std::string& text) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos) return urlStrEncode(text, kUrlContextQueryComponent);
    return urlStrEncode(text.substr(0, equals), kUrlContextQueryComponent) + "=" +
           urlStrEncode(text.substr(equals + 1), kUrlContextQueryComponent);
}

std::string queryStrEncode(const std::string& query) {
    std::string out;
    bool written = false;
    for (const std::string& piece : split(query, "&")) {
        const std::string encoded = queryKeyValueEncode(piece);
        // Empty pieces are dropped until something has been written, so the result does not begin
        // with '&'; later ones keep their separator.
        if (!written && encoded.empty()) continue;
        if (written) out += '&';
        out += encoded;
        written = true;
    }
    return out;
}

// Expects unescaped components: no context keeps '%', so "%20" would become "%2520". The fragment
// is split off and left out of the result.
void urlEncode(const char* url, char*& out) {
    if (!url || !*url) return;
    std::string scheme, userInfo, host, path, query, fragment;
    int port = -1;
    yqnUrlSplit(&scheme, &userInfo, &host, &port, &path, &query, &fragment, url);
    std::string result = scheme + "://";
    if (!userInfo.empty()) result += urlStrEncode(userInfo, kUrlContextUserInfo) + "@";
    // The splitter takes an IPv6 literal out of its brackets; they go back, or
    // its colons would read as a port.
    const bool ipv6 = host.find(':') != std::string::npos;
    result += (ipv6 ? "[" : "") + urlStrEncode(host, kUrlContextHost) + (ipv6 ? "]" : "");
    if (port != -1) result += ":" + std::to_string(port);
    result += pathEncode(path);
    const size_t length = std::strlen(url);
    if (!query.empty()) {
        result += "?" + queryStrEncode(query);
    } else if (length >= 2 && url[length - 1] == '?') {
        result += "?";
    }
    out = newArray(result);
}

std::string urlStrEncodeByQueryComponent(const char* text) {
    if (!text || !*text) return std::string();
    std::string plain;
    bool allowed = true;
    // A text with a character outside the allowed set is decoded first, so "a%20b" comes out
    // unchanged and not with a doubled escape. One made of allowed characters is taken as it is:
    // "a+b" gives "a%2Bb". A failed decode gives an empty string.
    for (const char* p = text; *p; ++p) allowed = allowed && isAllowedChar(*p);
    if (allowed) {
        plain = text;
    } else if (char* decoded = yqn_ff_urldecode(text)) {
        plain = decoded;
        av_free(decoded);
    }
    return plain.empty() ? std::string() : urlStrEncode(plain, kUrlContextQueryComponent);
}

// Keeps '%', so existing escapes survive, and cuts the fragment: "a b%20c#x" gives "a%20b%20c".
std::string requestUrlOf(const std::string& url) {
    std::string out;
    out.reserve(url.size());
    for (char c : url) {
        if (c == '#') break;
        if (isAllowedChar(c) || c == '%') {
            out += c;
        } else {
            appendEscape(out, static_cast<unsigned char>(c), kUpper);
        }
    }
    return out;
}

char* parseUri(const char* url) {
    if (!url || !*url || *url == '?') return nullptr;
    const char* question = std::strchr(url, '?');
    return newArray(question ? std::string(url, question) : std::string(url));
}

std::string urlHost(const std::string& url) {
    if (url.empty()) return std::string();
    std::string host;
    yqnUrlSplit(nullptr, nullptr, &host, nullptr, nullptr, nullptr, nullptr, url);
    return host;
}

// The key is searched as plain text and needs its '=': in "a=1&b=25", "b=" gives 2, just one
// digit, while "b" meets '=' and gives -1.
int parseQueryValue(const char* text, const char* key) {
    if (!text || !key || !*text || !*key) return -1;
    const char* found = std::strstr(text, key);
    if (!found) return -1;
    const char next = found[std::strlen(key)];
    return isDigit(next) ? next - '0' : -1;
}

std::string parseStringQueryValue(const char* text, const char* key) {
    if (!text || !key || !*text || !*key) return std::string();
    return parseUrlParameter(text, key);
}

// Takes what follows the first match up to the next '&' or the end: "b=" in "a=1&b=25" gives "25".
// A missing key and an empty value both give an empty string.
std::string parseUrlParameter(const std::string& text, const std::string& key) {
    const size_t found = text.find(key);
    if (found == std::string::npos) return std::string();
    const size_t start = found + key.size();
    const size_t end = text.find('&', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int getBtFromQuery(const std::string& url) {
    // The pattern "^(?:.*)://.*\?.*&bt=(\d+)": its dots stop at a line end, so
    // a match lies within the first line; being greedy, it takes the last
    // "&bt=" followed by a digit, provided a "?" lies between the first "://"
    // and it.
    const std::string line = url.substr(0, url.find_first_of("\r\n"));
    size_t bt = line.rfind("&bt=");
    while (bt != std::string::npos && !(bt + 4 < line.size() && isDigit(line[bt + 4]))) {
        bt = bt == 0 ? std::string::npos : line.rfind("&bt=", bt - 1);
    }
    if (bt == std::string::npos) return 0;
    const size_t scheme = line.find("://");
    if (scheme == std::string::npos) return 0;
    const size_t question = line.find('?', scheme + 3);
    if (question == std::string::npos || question >= bt) return 0;
    long long value = 0;
    for (size_t i = bt + 4; i < line.size() && isDigit(line[i]); ++i) {
        value = value * 10 + (line[i] - '0');
        // Tested at each digit, so value cannot overflow however long the number is; the largest
        // accepted, 2097151, gives 2147482624.
        if (value > INT_MAX / 1024) return 0; // does not fit
    }
    return static_cast<int>(value * 1024);
}

bool isIp(const std::string& text) {
    const std::vector<std::string> parts = split(text, ".");
    // The dots are counted too, so that "1.2.3.4." is refused however split treats its empty last
    // piece.
    if (parts.size() != 4 || std::count(text.begin(), text.end(), '.') != 3) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part.empty() || !isDigit(part[0])) return false;
        int value = 0;
        size_t at = 0;
        for (; at < part.size() && isDigit(part[at]); ++at) {
            value = value * 10 + (part[at] - '0');
            if (value > 255) return false;
        }
        if (i == 3 && at != part.size()) return false; // the last part: digits only
    }
    return true;
}

std::vector<std::string> convertIpListToAddress(const char* text) { return split(text ? text : "", ","); }

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
