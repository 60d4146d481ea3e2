// The transport's URL readers over a URL from a server or host: splitting,
// resolving a redirect's Location against the request URL, decoding, query
// tags and key=value lists, and the log form. The input is the URL, then
// after a NUL byte a relative reference.

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "network/libyqn/libutil/YQNUrlUtils.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string z(1, '\0');
    return {
        "http://user:pw@cdn.invalid:8080/a/b/c.mp4?x=1&y=%20z#frag" + z + "../d.ts?q=2",
        "https://[2001:db8::1]:443/p" + z + "//other.invalid/x",
        "mdl://id?url=http%3A%2F%2Fa.invalid%2Fb&k=v" + z + "?only=query",
        "tcp://h:99999999999" + z + "/abs/path",
        "noscheme/path" + z + "",
        "http://h/?a=1&&=&b" + z + "#f",
        "http://@:/" + z + "../../../../..",
    };
}

} // namespace zvfuzz

namespace {

struct KeyValues {
    char buf[64];
};

void onKey(void* context, const char*, int, char** dest, int* destLen) {
    KeyValues* kv = static_cast<KeyValues*>(context);
    *dest = kv->buf;
    *destLen = sizeof(kv->buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::Reader in(data, size);
    const std::string url = in.text(8192);
    const std::string rel = in.text(8192);

    char proto[16], auth[1024], host[1024], path[4096];
    int port = -1;
    yqn_av_url_split(proto, sizeof(proto), auth, sizeof(auth), host, sizeof(host), &port, path, sizeof(path),
                     url.c_str());
    char small[8];
    yqn_av_url_split(small, sizeof(small), small, sizeof(small), small, sizeof(small), &port, small, sizeof(small),
                     url.c_str());
    yqn_av_url_split_hostname(host, sizeof(host), &port, url.c_str());

    std::string scheme, user, h, p, query, fragment;
    yqnUrlSplit(&scheme, &user, &h, &port, &p, &query, &fragment, url);

    char absolute[4096];
    yqn_ff_make_absolute_url(absolute, sizeof(absolute), url.c_str(), rel.c_str());
    char tight[16];
    yqn_ff_make_absolute_url(tight, sizeof(tight), url.c_str(), rel.c_str());

    av_free(yqn_ff_urldecode(url.c_str()));

    char arg[256];
    const char* q = strchr(url.c_str(), '?');
    if (q) {
        yqn_av_find_info_tag(arg, sizeof(arg), "url", q);
        yqn_av_find_info_tag(arg, sizeof(arg), rel.c_str(), q);
    }
    KeyValues kv;
    yqn_parse_key_value(url.c_str(), onKey, &kv);

    yqn_url_for_log(url.c_str());
    return 0;
}
