// The avph demuxer's readers of a live address and of what comes back for
// it: splitting the URL, the address test of its host, the URL rebuilt with
// a resolver's answer, the request headers with the host added and their
// names for logs, and the inputs' URLs. The input is the URL, then after
// NUL bytes the resolver's answer, the old request headers and a query.

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "player/formats/avph/AvphInternal.h"

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string z(1, '\0');
    return {
        "http://live.invalid:8080/app/s.flv?token=a" + z + "10.1.2.3" + z + "Cookie: c=1\r\n" + z + "only_video=1",
        "https://user:pw@live.invalid/s.flv" + z + "2001:db8::7" + z + "Cookie: c=1" + z + "only_audio=1",
        "http://[fe80::1]:99999/s" + z + "::1" + z + "" + z + "",
        "http://127.0.0.1/s.flv?" + z + "" + z + "A: 1\r\nB\r\n:\r\n" + z + "x=y",
        "rtmp://[/x" + z + "[" + z + "\n\n\r" + z + "?",
        "://" + z + "" + z + "" + z + "",
    };
}

} // namespace zvfuzz

namespace zvp = com::xq::zvm::player;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::Reader in(data, size);
    const std::string url = in.text(8192);
    const std::string answer = in.text(1024);
    const std::string headers = in.text(8192);
    const std::string query = in.text(4096);

    zvp::AvphUrlParts parts;
    if (zvp::avph_split_url(url.c_str(), &parts)) {
        if (parts.host.empty() || parts.port < -1) std::abort();
        zvp::avph_host_is_address(parts.host.c_str());
        const std::string rebuilt = zvp::avph_address_url(parts, answer.c_str());
        if (rebuilt.compare(0, parts.proto.size() + 3, parts.proto + "://") != 0) std::abort();
        if (rebuilt.size() < parts.path.size() ||
            rebuilt.compare(rebuilt.size() - parts.path.size(), parts.path.size(), parts.path) != 0) {
            std::abort();
        }
        const std::string withHost = zvp::avph_host_headers(headers.c_str(), parts.host.c_str());
        if (withHost.compare(0, headers.size(), headers) != 0) std::abort();
        zvp::avph_header_names(withHost.c_str());
    }
    zvp::avph_host_is_address(url.c_str());
    zvp::avph_header_names(headers.c_str());

    const std::string stream = zvp::avph_stream_url(url.c_str(), query.c_str());
    if (stream.size() != url.size() + 1 + query.size() || stream.compare(0, url.size(), url) != 0) std::abort();
    const std::string reopened = zvp::avph_append_param(stream, "abr_pts=0");
    if (reopened.compare(0, stream.size(), stream) != 0) std::abort();
    return 0;
}
