#pragma once

// URL and text utilities of the network transport.

#include <stdint.h>
#include <time.h>

#include <string>

#include "core/ZVExport.h"

extern "C" {

// Splits "scheme:[//][authorization@]host[:port][/path|?query]". Buffers of size
// 0 are left alone; the port is -1 when absent. A URL without ':' goes whole
// into the path.
ZV_EXPORT void yqn_av_url_split(char* proto, int proto_size, char* authorization, int authorization_size,
                                char* hostname, int hostname_size, int* port_ptr, char* path, int path_size,
                                const char* url);
// The host and port of the same split.
ZV_EXPORT void yqn_av_url_split_hostname(char* hostname, int hostname_size, int* port_ptr, const char* url);

// scheme://authorization@host:port followed by the formatted path; a numeric
// IPv6 host is bracketed, a negative port left out. Returns the text length.
ZV_EXPORT int yqn_url_join(char* str, int size, const char* proto, const char* authorization, const char* hostname,
                           int port, const char* fmt, ...) __attribute__((format(printf, 7, 8)));

// Resolves `rel` against `base` into buf.
ZV_EXPORT void yqn_ff_make_absolute_url(char* buf, int size, const char* base, const char* rel);

// A decoded copy ("%XX" and '+'), freed with av_free; null for null input or
// when memory runs out.
ZV_EXPORT char* yqn_ff_urldecode(const char* url);

// Finds tag1 in "?a=1&b=2"; copies its value ('+' as space) into arg. 1 when
// found, 0 otherwise.
ZV_EXPORT int yqn_av_find_info_tag(char* arg, int arg_size, const char* tag1, const char* info);

// Callback of yqn_parse_key_value: `key` points at the item, `key_len` counts
// the key and its '='; set *dest and *dest_len to receive the value.
typedef void (*yqn_parse_key_val_cb)(void* context, const char* key, int key_len, char** dest, int* dest_len);
ZV_EXPORT void yqn_parse_key_value(const char* str, yqn_parse_key_val_cb callback_get_buf, void* context);

// Two hexadecimal digits per byte, no terminator. Returns buff.
ZV_EXPORT char* yqn_data_to_hex(char* buff, const uint8_t* src, int size, int lowercase);

ZV_EXPORT const char* yqn_av_small_strptime(const char* p, const char* fmt, struct tm* dt);
ZV_EXPORT time_t yqn_av_timegm(struct tm* tm);

// A directory entry; no listed protocol lists directories.
typedef struct YQNIODirEntry {
    char* name;
    int type;
    int utf8;
    int64_t size;
    int64_t modification_timestamp;
    int64_t access_timestamp;
    int64_t status_change_timestamp;
    int64_t user_id;
    int64_t group_id;
    int64_t filemode;
} YQNIODirEntry;
// A zeroed entry whose size, times, ids and mode are -1; free with av_free.
YQNIODirEntry* yqn_ff_alloc_dir_entry(void);

} // extern "C"

// Appends the parts of `url` to the given texts (any may be null); `port`
// starts at -1.
ZV_EXPORT void yqnUrlSplit(std::string* scheme, std::string* userInfo, std::string* host, int* port,
                           std::string* path, std::string* query, std::string* fragment, const std::string& url);

// `url` with its query replaced by "?..." (for log lines).
std::string yqn_url_for_log(const char* url);
