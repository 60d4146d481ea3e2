// The proxy's answer to the transport's CONNECT request ("httpproxy"
// protocol): status line and header lines, a 407 challenge answered once
// with credentials, then the tunnel's bytes read through. The first input
// byte picks the target; the rest is what the proxy sends (over as many
// connections as the protocol opens).

#include <string>
#include <vector>

#include "fuzz/FuzzConnection.h"
#include "fuzz/FuzzSupport.h"
#include "network/libyqn/libnetwork/YQNURL.h"

namespace {

const char* const kTargets[] = {
    "httpproxy://user:pass@proxy.invalid:3128/cdn.invalid:443",
    "httpproxy://proxy.invalid:3128/cdn.invalid:80",
    "httpproxy://u%40x:p%3Ass@[::1]:8080/[2001:db8::1]:443",
    "httpproxy://proxy.invalid/cdn.invalid",
};

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string tunnel = "\x16\x03\x01\x00\x05hello";
    return {
        std::string(1, '\0') + "HTTP/1.1 200 Connection established\r\n\r\n" + tunnel,
        std::string(1, '\0') + "HTTP/1.0 200 OK\r\nProxy-Agent: p\r\n\r\n",
        std::string(1, '\0') +
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
            "Content-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n" + tunnel,
        std::string(1, '\0') +
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"p\", nonce=\"n\", "
            "qop=\"auth\", algorithm=MD5\r\nContent-Length: 0\r\n\r\nHTTP/1.1 407 Again\r\n"
            "Proxy-Authenticate: Digest realm=\"p\", nonce=\"m\", stale=true\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
        std::string(1, '\1') + "HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!",
        std::string(1, '\2') + "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'x') + "\r\n\r\n",
        std::string(1, '\3') + "HTTP/1.1 301 Moved\r\nLocation: http://elsewhere.invalid/\r\n\r\n",
        std::string(1, '\0') + "garbage\r\n\r\n",
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::FuzzConnection::install();
    if (size == 0) return 0;
    const char* target = kTargets[data[0] % (sizeof(kTargets) / sizeof(kTargets[0]))];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    zvfuzz::FuzzConnection::setInput(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    YQNURLContext* h = nullptr;
    AVNetIOInterruptCB interrupt{};
    interrupt.callback = zvfuzz::FuzzConnection::interrupt;
    if (yqn_url_open_whitelist(&h, target, YQN_URL_RDWR, &interrupt, nullptr, nullptr, nullptr, nullptr) >= 0 && h) {
        std::vector<unsigned char> buf(4096);
        for (size_t reads = 0; reads <= stream.size() + 2; ++reads) {
            if (yqn_url_read(h, buf.data(), static_cast<int>(buf.size())) <= 0) break;
        }
    }
    yqn_url_closep(&h);
    return 0;
}
