// Cookie lines: a Set-Cookie value split into its attributes, its expiry
// date and domain checked, and the jar text made, as the "http" protocol
// does for each line it keeps. The input is the line, then after a NUL byte
// the host the response came from.

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "network/libyqn/libnetwork/YQNHttpCommon.h"

extern "C" {
#include <libavutil/dict.h>
}

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string z(1, '\0');
    return {
        "id=1; path=/; domain=.fuzz.invalid; expires=Thu, 01 Jan 2037 00:00:00 GMT" + z + "a.fuzz.invalid",
        "sess=abc; Path=/clip; Secure; HttpOnly" + z + "fuzz.invalid:8080",
        "a=b; domain=[::1]; expires=1 Jan 99 1:2:3" + z + "::1",
        "novalue; ; =; ;;" + z + "",
        "x=y; expires=" + std::string(40, '9') + z + "h",
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::Reader in(data, size);
    const std::string line = in.text(8192);
    const std::string host = in.text(1024);
    AVDictionary* params = nullptr;
    if (yqn_http_parse_set_cookie(line.c_str(), &params) >= 0) {
        const AVDictionaryEntry* e = av_dict_get(params, "expires", nullptr, 0);
        struct tm when {};
        if (e && e->value) yqn_http_cookie_expiry(e->value, &when);
        e = av_dict_get(params, "domain", nullptr, 0);
        if (e && e->value) yqn_http_cookie_domain_matches(e->value, host.c_str());
        yqn_http_cookie_jar(params);
    }
    av_dict_free(&params);
    yqn_http_is_ip_literal(host.c_str());
    return 0;
}
