// Authentication challenges: response header values (WWW-Authenticate,
// Proxy-Authenticate, Authentication-Info) fill a peer's state, and the
// answer line is made from it, as the HTTP clients do on every 401/407.
// The input is header values separated by NUL bytes; the first byte of each
// picks the header name.

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "network/libyqn/libnetwork/YQNHttpAuth.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace zvfuzz {

std::vector<std::string> seeds() {
    return {
        std::string("0Basic realm=\"media\""),
        std::string("0Digest realm=\"r\", nonce=\"abc\", qop=\"auth\", algorithm=MD5, opaque=\"o\""),
        std::string("0Digest realm=\"r\", nonce=\"abc\", qop=\"auth,auth-int\", algorithm=MD5-sess, stale=true") +
            '\0' + "2nextnonce=\"def\", qop=auth",
        std::string("1Digest realm=\"p\\\"x\", nonce=abc, algorithm=SHA-256"),
        std::string("0Digest realm=\"unterminated, nonce=\"x"),
        std::string("0Basic") + '\0' + "0Digest nonce=\"" + std::string(400, 'n') + "\"",
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kNames[] = {"WWW-Authenticate", "Proxy-Authenticate", "Authentication-Info",
                                         "Other"};
    YQNHttpAuthState state{};
    zvfuzz::Reader in(data, size);
    // As many header values as a response carries; more adds only time.
    for (int values = 0; in.remaining() && values < 16; ++values) {
        const uint8_t pick = in.u8();
        const std::string value = in.text(8192);
        yqn_ff_http_auth_handle_header(&state, kNames[pick & 3], value.c_str());
        char* answer = yqn_ff_http_auth_create_response(&state, "user%40x:pa%3Ass", "/clip?x=1", "GET");
        av_free(answer);
    }
    return 0;
}
