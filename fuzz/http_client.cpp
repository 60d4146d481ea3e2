// The loader's HTTP client reading a server's answer: status line, header
// lines, then the body as announced (length, range, chunked, gzip or
// deflate, until close). The first input byte picks the request's options,
// the rest is what the server sends (over as many connections as the client
// opens).
//
// HTTP_FUZZ_PREFIX, when defined, is a fixed response head put before the
// input's bytes, so that a harness fuzzes one kind of body.

#include <string>
#include <vector>

#include "fuzz/FuzzConnection.h"
#include "fuzz/FuzzSupport.h"
#include "network/libyqn/libnetwork/YQNHttpParser.h"

extern "C" {
#include <libavutil/dict.h>
#include <zlib.h>
}

using namespace com::xq::mediakit::yqn;

namespace {

#ifdef HTTP_FUZZ_PREFIX
const std::string kPrefix = HTTP_FUZZ_PREFIX;
#else
const std::string kPrefix;
#endif

std::string deflated(const std::string& text, bool gzip) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string chunked(const std::string& body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 7) {
        const std::string piece = body.substr(at, 7);
        char size[16];
        snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string body = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::vector<std::string> heads, bodies;
    // Whole responses: what the client's tests' server sends.
    std::vector<std::string> whole = {
        "HTTP/1.1 200 OK\r\nContent-Length: 36\r\nContent-Type: video/mp4\r\n\r\n" + body,
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-35/36\r\nContent-Length: 31\r\n\r\n" + body.substr(5),
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body),
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + deflated(body, true),
        "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n" +
            chunked(deflated(body, false)),
        "HTTP/1.1 302 Found\r\nLocation: http://other.invalid/next?a=1\r\nContent-Length: 0\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd",
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
        "Content-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nSet-Cookie: id=1; path=/; domain=.invalid; expires=Thu, 01 Jan 2037 00:00:00 GMT\r\n"
        "Connection: close\r\nicy-metaint: 4\r\n\r\n" + body,
        "HTTP/1.0 404 Not Found\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nx",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab",
    };
    std::vector<std::string> out;
    for (const std::string& response : whole) {
        if (kPrefix.empty()) {
            for (char options : {'\0', '\x21', '\x19'}) out.push_back(std::string(1, options) + response);
        } else {
            // Only the body after the fixed head.
            const size_t end = response.find("\r\n\r\n");
            if (response.find("Transfer-Encoding: chunked") != std::string::npos ||
                response.find("Content-Encoding") != std::string::npos)
                out.push_back(std::string(1, '\0') + response.substr(end + 4));
        }
    }
    if (!kPrefix.empty()) {
        out.push_back(std::string(1, '\0') + chunked(deflated(body, true)));
        out.push_back(std::string(1, '\0') + deflated(body, true));
        out.push_back(std::string(1, '\0') + chunked(body));
    }
    return out;
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::FuzzConnection::install();
    if (size < 1) return 0;
    const uint8_t options = data[0];
    std::string stream = kPrefix;
    stream.append(reinterpret_cast<const char*>(data + 1), size - 1);
    zvfuzz::FuzzConnection::setInput(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());

    YQNHttpContext* ctx = createHttpContext();
    if (!ctx) return 0;
    if (options & 1) ctx->offset = 5;
    if (options & 2) ctx->end_offset = 30;
    if (options & 4) ctx->defer_status_error = 1;
    if (options & 8) ctx->header_mode = 1;
    if (options & 16) ctx->multiple_requests = 1;
    ctx->seekable = (options & 32) ? 1 : -1;
    if (options & 64) ctx->is_redirect = 0;
    ctx->interrupt_cb.callback = zvfuzz::FuzzConnection::interrupt;
    AVDictionary* opts = nullptr;
    if (httpParserOpen(ctx, "http://user:pw@fuzz.invalid/clip.mp4?x=1", 0, &opts) == 0) {
        std::vector<unsigned char> buf(32768);
        // Every read either returns bytes of the input or ends it.
        for (size_t reads = 0; reads <= stream.size() + 2; ++reads) {
            const int n = httpParserRead(ctx, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) break;
        }
    }
    av_dict_free(&opts);
    httpParserClose(ctx);
    releaseHttpContext(&ctx);
    return 0;
}
