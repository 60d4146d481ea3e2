#pragma once

#include <string>
#include <vector>

// The loader's percent-encoding rules and the readers it picks values out of
// URLs and query strings with. CDN URLs reach the loader percent-decoded
// inside an mdl:// URL and are put back into a form where every part is legal.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// Encoding contexts of isNeedEncode.
enum MDLUrlContext : int {
    kUrlContextHost = 0,
    kUrlContextGeneric = 1,
    kUrlContextPathSegment = 2,
    kUrlContextUserInfo = 3,
    kUrlContextQueryComponent = 4,
    kUrlContextWide = 5,
};

// Characters allowed anywhere in a URL.
bool isAllowedChar(char c);
// Letters and digits never; bytes from 0x80 and control characters always;
// others unless the context keeps them (contexts outside 0..5 act as 4).
bool isNeedEncode(char c, int context);

// Escapes ("%" and two upper-case digits) every byte the context marks.
std::string urlStrEncode(const std::string& text, int context);
// The form encoder: a space becomes "+", escapes use lower-case digits.
std::string urlEncode(const std::string& text);
// Escapes every byte isAllowedChar rejects; `out` receives a new array
// (delete[]) or null when the result is empty; no input leaves `out` alone.
void urlEncodeNotAllowedChar(const char* text, char*& out);
// Each "/"-separated segment encoded for a path; a trailing "/" is lost.
std::string pathEncode(const std::string& path);
// "key=value" with both sides encoded for a query; a later "=" is escaped.
std::string queryKeyValueEncode(const std::string& text);
// Every "&"-separated piece through queryKeyValueEncode; leading empty pieces dropped.
std::string queryStrEncode(const std::string& query);
// The whole-URL normaliser: scheme, user information, host, port, path and
// query each encoded for their place; the fragment is dropped. `out` receives
// a new array (delete[]) or null; no input leaves `out` alone.
void urlEncode(const char* url, char*& out);
// A query component: decoded first unless every byte is allowed in a URL, then
// encoded for a query ("%20" stays "%20").
std::string urlStrEncodeByQueryComponent(const char* text);
// A URL as it goes on a request line: up to its fragment, with the bytes that
// may not appear in a URL at all (controls, space, bytes from 0x80, and
// " < > \ ^ ` { | }) escaped; every other byte, "%" and its escapes
// included, is kept as it is.
std::string requestUrlOf(const std::string& url);

// The URL before its first "?" as a new array (delete[]); null for no URL or one starting with "?".
char* parseUri(const char* url);
// The host as the transport's URL splitter finds it.
std::string urlHost(const std::string& url);
// The single decimal digit right after the first occurrence of key; -1 otherwise.
int parseQueryValue(const char* text, const char* key);
// What follows the first occurrence of key, up to "&" or the end.
std::string parseStringQueryValue(const char* text, const char* key);
std::string parseUrlParameter(const std::string& text, const std::string& key);
// 1024 × the number after the last "&bt=" of a URL's query (one that follows
// a "?" after the scheme's "://"); 0 when there is none or it does not fit.
int getBtFromQuery(const std::string& url);
// Four dot-separated parts of 0..255.
bool isIp(const std::string& text);
std::vector<std::string> convertIpListToAddress(const char* text);

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
