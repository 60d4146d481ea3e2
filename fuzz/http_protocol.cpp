// The transport's "http" protocol reading a server's answer, as FFmpeg's
// side opens it: options first (the first input byte picks them), the
// host's cookie lines (the input up to its first NUL byte: newline-separated
// Set-Cookie values, sent again on every request), then what the server
// sends over as many connections as the protocol opens.

#include <string>
#include <vector>

#include "fuzz/FuzzConnection.h"
#include "fuzz/FuzzSupport.h"
#include "network/libyqn/libnetwork/YQNURL.h"

extern "C" {
#include <libavutil/dict.h>
}

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string cookies[] = {
        "",
        "id=1; path=/; domain=fuzz.invalid\nsess=abc; path=/clip; expires=Thu, 01 Jan 2037 00:00:00 GMT",
        "a=b; domain=.other.invalid\nnovalue; path=/\n=; path=/",
    };
    const std::string responses[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nSet-Cookie: n=v; path=/; domain=fuzz.invalid\r\n\r\n0123456789",
        "HTTP/1.1 301 Moved\r\nLocation: /clip2\r\nSet-Cookie: r=1; path=/\r\nContent-Length: 0\r\n\r\n"
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\n56789",
        "ICY 200 OK\r\nicy-metaint: 4\r\nicy-name: n\r\n\r\nabcd\x02StreamTitle='x';\0\0\0\0\0\0\0\0\0\0\0\0\0\0efgh",
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
    };
    std::vector<std::string> out;
    for (const std::string& c : cookies)
        for (const std::string& r : responses) out.push_back(std::string(1, '\x01') + c + std::string(1, '\0') + r);
    return out;
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::FuzzConnection::install();
    zvfuzz::Reader in(data, size);
    const uint8_t options = in.u8();
    const std::string cookies = in.text(4096);
    const std::string stream = in.rest();
    zvfuzz::FuzzConnection::setInput(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());

    AVDictionary* opts = nullptr;
    if (!cookies.empty()) av_dict_set(&opts, "cookies", cookies.c_str(), 0);
    if (options & 1) av_dict_set(&opts, "offset", "5", 0);
    if (options & 2) av_dict_set(&opts, "end_offset", "30", 0);
    if (options & 4) av_dict_set(&opts, "multiple_requests", "1", 0);
    if (options & 8) av_dict_set(&opts, "seekable", "1", 0);
    if (options & 16) av_dict_set(&opts, "icy", "0", 0);
    if (options & 32) av_dict_set(&opts, "is_redirect", "0", 0);
    if (options & 64) av_dict_set(&opts, "valid_http_content_type", "video/mp4 text/plain", 0);
    YQNURLContext* h = nullptr;
    AVNetIOInterruptCB interrupt;
    interrupt.callback = zvfuzz::FuzzConnection::interrupt;
    const int ret = yqn_url_open_whitelist(&h, "http://user:pw@fuzz.invalid/clip/a.mp4?x=1", YQN_URL_RDONLY, &interrupt,
                                           &opts, nullptr, nullptr, nullptr);
    av_dict_free(&opts);
    if (ret >= 0 && h) {
        std::vector<unsigned char> buf(32768);
        for (size_t reads = 0; reads <= stream.size() + 2; ++reads) {
            if (yqn_url_read(h, buf.data(), static_cast<int>(buf.size())) <= 0) break;
        }
        if (options & 128) {
            yqn_url_seek(h, 0, SEEK_SET); // a new request over the remaining input
            yqn_url_read(h, buf.data(), static_cast<int>(buf.size()));
        }
    }
    yqn_url_closep(&h);
    return 0;
}
