/*
 * Runs a scripted HTTP server and a CONNECT proxy on the loopback address, for tests that need
 * exact or deliberately broken replies. For each request, HttpServer::serve() reads head and body,
 * asks the script for an HttpReply, logs the request and lets answer() send the reply; answer()'s
 * result decides whether the connection takes another request. The log and its counter are shared
 * with the test through a mutex and a condition variable. Large resources are not stored but
 * computed from a repeating byte pattern, which a test can check at any offset.
 */
#include "tests/support/net/HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/base64.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/net/TestPki.h"

namespace yqntest {

namespace {

// A period that is not a power of two, so that ranges show misplaced bytes.
constexpr size_t kPatternPeriod = (1 << 20) + 13;

const std::vector<uint8_t>& patternTable() {
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(kPatternPeriod);
        // i * 31 alone would repeat every 256 bytes; the shifted term changes the sequence every
        // 4096 bytes. Byte 0 is 0, while byte 4096 is 1.
        for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
        return t;
    }();
    return table;
}

const char* defaultReason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower() is undefined for negative values other than
    // EOF, which plain char could give.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// Parses the head; false when malformed.
bool parseHead(const std::string& head, HttpRequest* r) {
    size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string::npos) return false;
    const std::string line = head.substr(0, lineEnd);
    // The target is what lies between the first and the last space, so it may hold spaces itself.
    // With a single space both searches meet and the line is refused for lack of a version.
    const size_t a = line.find(' ');
    const size_t b = line.rfind(' ');
    if (a == std::string::npos || b == a) return false;
    r->method = line.substr(0, a);
    r->target = line.substr(a + 1, b - a - 1);
    r->version = line.substr(b + 1);
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        const size_t end = head.find("\r\n", pos);
        // An empty line ends the headers.
        if (end == std::string::npos || end == pos) break;
        const std::string h = head.substr(pos, end - pos);
        const size_t colon = h.find(':');
        // Splitting at the first colon keeps later ones in the value, as in a Host with a port. A
        // line without a colon is skipped and doesn't fail the request.
        if (colon != std::string::npos) r->headers.emplace_back(trim(h.substr(0, colon)), trim(h.substr(colon + 1)));
        pos = end + 2;
    }
    return true;
}

// Loops because one read may bring only part of the bytes. A length of 0 succeeds without touching
// the connection; after a failure the string still has size n, with zeros where nothing arrived.
bool readExactly(Connection& c, std::string* out, size_t n) {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
        const int ret = c.read(&(*out)[got], static_cast<int>(n - got));
        if (ret <= 0) return false;
        got += ret;
    }
    return true;
}

bool readChunkedBody(Connection& c, std::string* body) {
    for (;;) {
        const std::string sizeLine = c.readUntil("\r\n", 64);
        if (sizeLine.empty()) return false;
        // The size is hexadecimal, so 1a means 26 bytes. Parsing stops at the first other
        // character, which leaves out a chunk extension and the line end.
        const size_t size = strtoul(sizeLine.c_str(), nullptr, 16);
        if (size == 0) {
            // Takes the blank line after the last chunk off the connection, or it would end up in
            // front of the next request's head.
            c.readUntil("\r\n", 64);
            return true;
        }
        std::string chunk;
        if (!readExactly(c, &chunk, size)) return false;
        body->append(chunk);
        if (c.readUntil("\r\n", 8).empty()) return false;
    }
}

// Writes body bytes [from, from + count) of a reply's resource, at most
// `limit` of them; false when the peer went away.
bool writeResource(Connection& c, const HttpReply& reply, int64_t from, int64_t count) {
    if (reply.patternSize < 0) return c.writeAll(reply.body.data() + from, static_cast<size_t>(count));
    const std::vector<uint8_t>& table = patternTable();
    while (count > 0 && !c.stopping()) {
        // The table repeats end to end. An offset 5 bytes before the period's end sends those 5
        // bytes, and the next turn goes on from the table's start.
        const size_t at = static_cast<size_t>(from % kPatternPeriod);
        const size_t n = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(table.size() - at)));
        // Pieces of at most 1 MiB let the loop look at stopping() between writes, even for a huge
        // resource.
        const size_t piece = std::min<size_t>(n, 1 << 20);
        if (!c.writeAll(table.data() + at, piece)) return false;
        from += piece;
        count -= piece;
    }
    return count == 0;
}

// Builds the whole slice in memory, which compression needs; plain replies go through
// writeResource() instead.
std::string resourceBytes(const HttpReply& reply, int64_t from, int64_t count) {
    if (reply.patternSize < 0) return reply.body.substr(static_cast<size_t>(from), static_cast<size_t>(count));
    std::string out(static_cast<size_t>(count), '\0');
    for (int64_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = static_cast<char>(HttpServer::patternByte(from + i));
    return out;
}

} // namespace

// ---- requests and replies ----

std::string HttpRequest::header(const std::string& name) const {
    // Names compare without regard to case and the first match wins. A missing header and an empty
    // one both give an empty string; has() tells them apart.
    const std::string want = lower(name);
    for (const auto& h : headers) {
        if (lower(h.first) == want) return h.second;
    }
    return std::string();
}

bool HttpRequest::has(const std::string& name) const {
    const std::string want = lower(name);
    for (const auto& h : headers) {
        if (lower(h.first) == want) return true;
    }
    return false;
}

bool HttpRequest::range(int64_t* start, int64_t* end) const {
    const std::string value = header("Range");
    // compare() gives 0 on a match, so any other unit is refused. "bytes=100-199" yields 100 and
    // 199, "bytes=100-" yields 100 and -1 for an open end. In "bytes=-500" the minus is read as a
    // sign, no dash is left, and the result is false, so the whole resource is sent.
    if (value.compare(0, 6, "bytes=")) return false;
    char* rest = nullptr;
    *start = strtoll(value.c_str() + 6, &rest, 10);
    if (!rest || *rest != '-') return false;
    *end = rest[1] ? strtoll(rest + 1, nullptr, 10) : -1;
    return true;
}

HttpReply HttpReply::text(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.range = Range::Ignore;
    return r;
}

HttpReply HttpReply::redirect(int status, const std::string& location) {
    HttpReply r = text(status);
    r.headers.emplace_back("Location", location);
    return r;
}

HttpReply HttpReply::endlessHead(const std::string& body, size_t cap, std::atomic<size_t>* sent) {
    HttpReply r;
    // The script's copy of the reply keeps the sent pointer, so the counter must live until the
    // reply has been streamed. Each line is a complete header of about 1 KB: a cap of 10000 takes
    // ten lines of 1012 bytes. A client that reads on past the cap gets a regular end of head and
    // the body.
    r.stream = [body, cap, sent](Connection& c) {
        if (!c.writeAll("HTTP/1.1 200 OK\r\n")) return;
        const std::string filler(1000, 'a');
        for (size_t written = 0, n = 0; written < cap && !c.stopping(); ++n) {
            const std::string line = "X-Fill-" + std::to_string(n) + ": " + filler + "\r\n";
            if (!c.writeAll(line)) return;
            written += line.size();
            if (sent) *sent += line.size();
        }
        c.writeAll("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    return r;
}

HttpReply HttpReply::endlessHeaderLine(const std::string& body, size_t cap, std::atomic<size_t>* sent) {
    HttpReply r;
    // Here the bulk is one header value with no line end, so a limit on the number of headers
    // never applies. The amount is rounded up to whole 64 KiB pieces: a cap of 100000 sends 131072
    // bytes.
    r.stream = [body, cap, sent](Connection& c) {
        if (!c.writeAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Long: ")) return;
        const std::string filler(64 * 1024, 'a');
        for (size_t written = 0; written < cap && !c.stopping(); written += filler.size()) {
            if (!c.writeAll(filler)) return;
            if (sent) *sent += filler.size();
        }
        c.writeAll("\r\n\r\n" + body);
    };
    return r;
}

HttpReply HttpReply::endlessChunks(size_t cap) {
    HttpReply r;
    r.stream = [cap](Connection& c) {
        if (!c.writeAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        constexpr size_t kChunk = 16384;
        for (size_t from = 0; from < cap && !c.stopping(); from += kChunk) {
            // 4000 is kChunk in hexadecimal, so the two must change together. No zero-size chunk
            // follows the loop, so the body is never marked as finished.
            std::string chunk = "4000\r\n";
            chunk.reserve(kChunk + 16);
            for (size_t i = 0; i < kChunk; ++i) chunk.push_back(static_cast<char>(HttpServer::patternByte(from + i)));
            chunk += "\r\n";
            if (!c.writeAll(chunk)) return;
        }
    };
    return r;
}

HttpReply HttpReply::trickle(const std::string& text, int periodMs) {
    HttpReply r;
    // Sends one byte per write with a pause before each but the first, then holds the connection,
    // so the client sees no end after the text.
    r.stream = [text, periodMs](Connection& c) {
        for (size_t i = 0; i < text.size(); ++i) {
            if (i > 0 && !c.pause(periodMs)) return;
            if (!c.writeAll(&text[i], 1)) return;
        }
        c.holdUntilClosed();
    };
    return r;
}

HttpReply HttpReply::stall(const std::string& text) {
    HttpReply r;
    // The text goes out as it stands, with no head added, so it can break off anywhere, even
    // inside the status line.
    r.stream = [text](Connection& c) {
        if (c.writeAll(text)) c.holdUntilClosed();
    };
    return r;
}

// ---- the server ----

HttpServer::HttpServer(Script script, bool tls) : script_(std::move(script)), tls_(tls) {
    ServerOptions options;
    if (tls) {
        const TestPki& pki = TestPki::get();
        options.tls = true;
        options.certFile = pki.goodChain;
        options.keyFile = pki.goodKey;
    }
    // Created last, so that script_ and tls_ are set before the callback can run. The callback
    // keeps this, so the object must stay where it is.
    server_.reset(new LoopbackServer(options, [this](Connection& c) { serve(c); }));
}

HttpServer::HttpServer(Script script, const std::string& certFile, const std::string& keyFile)
    : script_(std::move(script)), tls_(true) {
    ServerOptions options;
    options.tls = true;
    options.certFile = certFile;
    options.keyFile = keyFile;
    server_.reset(new LoopbackServer(options, [this](Connection& c) { serve(c); }));
}

// Ends the server before the other members are destroyed, whatever their order in the class,
// because its callback uses the script, the log and the mutex.
HttpServer::~HttpServer() { server_.reset(); }

std::string HttpServer::url(const std::string& path) const {
    return std::string(scheme()) + "://127.0.0.1:" + std::to_string(server_->port()) + path;
}

std::vector<HttpRequest> HttpServer::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

HttpRequest HttpServer::lastRequest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.empty() ? HttpRequest() : log_.back();
}

// Counts all requests since the server was made, not since this call, so it returns at once when n
// are already logged. False means that the time ran out.
bool HttpServer::waitRequests(int n, int ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return static_cast<int>(log_.size()) >= n; });
}

// Reads the same table as writeResource(), so it gives the byte expected at that offset. The
// offset must not be negative, as the remainder would be too.
uint8_t HttpServer::patternByte(int64_t offset) { return patternTable()[static_cast<size_t>(offset % kPatternPeriod)]; }

std::string HttpServer::gzip(const std::string& data) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound() needs the initialised stream. With room for the worst case, the single
    // Z_FINISH call below can complete the output.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void HttpServer::serve(Connection& c) {
    const int connection = ++connections_;
    for (int onConnection = 0; !c.stopping(); ++onConnection) {
        HttpRequest request;
        request.head = c.readUntil("\r\n\r\n");
        if (request.head.empty() || !parseHead(request.head, &request)) return;
        request.connection = connection;
        request.onConnection = onConnection;
        // Chunked framing goes before Content-Length, as HTTP requires when both are present. With
        // neither, the request has no body.
        if (lower(request.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
            if (!readChunkedBody(c, &request.body)) return;
        } else if (request.has("Content-Length")) {
            if (!readExactly(c, &request.body, strtoul(request.header("Content-Length").c_str(), nullptr, 10))) return;
        }
        // Runs without the mutex, so a script may itself call log() or lastRequest(); it won't
        // find the current request there yet.
        const HttpReply reply = script_(request);
        {
            // Logging comes before the answer, so a client that has its reply can count on finding
            // the request in the log.
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(request);
            ++requests_;
            changed_.notify_all();
        }
        if (!answer(c, request, reply)) return;
        if (lower(request.header("Connection")) == "close") return;
    }
}

// True means that the connection can carry another request. Streamed and raw replies bring their
// own framing and so always end it.
bool HttpServer::answer(Connection& c, const HttpRequest& request, const HttpReply& reply) {
    if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    if (reply.stream) {
        reply.stream(c);
        return false;
    }
    if (!reply.raw.empty()) {
        c.writeAll(reply.raw);
        return false;
    }
    const int64_t total = reply.patternSize >= 0 ? reply.patternSize : static_cast<int64_t>(reply.body.size());
    int status = reply.status;
    int64_t from = 0;
    int64_t count = total;
    std::string contentRange;
    int64_t start = 0;
    int64_t end = -1;
    if (status == 200 && reply.range != HttpReply::Range::Ignore && request.range(&start, &end)) {
        // A start at or past the end becomes a 416 with no body, and its Content-Range gives only
        // the total size.
        if (start >= total && total > 0) {
            status = 416;
            contentRange = "bytes */" + std::to_string(total);
            count = 0;
        } else {
            // For 100 bytes, "bytes=90-" gives end 99, count 10 and "bytes 90-99/100".
            if (end < 0 || end >= total) end = total - 1;
            // Moves both the data and the Content-Range: a request from 90 is answered with 91-99,
            // which a client notices only by comparing the header with what it asked for.
            if (reply.range == HttpReply::Range::WrongStart) ++start;
            status = 206;
            from = start;
            count = std::max<int64_t>(0, end - start + 1);
            contentRange = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(total);
        }
    }

    std::string coded;
    const bool gzip = reply.gzip != HttpReply::Gzip::None;
    if (gzip) {
        // Only the chosen slice is compressed, so Content-Range counts plain bytes while
        // Content-Length counts compressed ones.
        coded = HttpServer::gzip(resourceBytes(reply, from, count));
        // The gzip header written here is ten bytes long, so index 10 is the first byte of
        // compressed data. The header stays valid and the error shows only on inflating.
        if (reply.gzip == HttpReply::Gzip::Corrupt && coded.size() > 10) {
            coded[10] = static_cast<char>(0xFF); // a reserved block type
        } else if (reply.gzip == HttpReply::Gzip::Truncated) {
            coded.resize(coded.size() / 2);
        }
    }
    // Measured after the cut, so a truncated gzip body is still complete as HTTP and only the
    // decoder can tell.
    const int64_t bodySize = gzip ? static_cast<int64_t>(coded.size()) : count;

    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       (reply.reason.empty() ? defaultReason(status) : reply.reason) + "\r\n";
    for (const auto& h : reply.headers) head += h.first + ": " + h.second + "\r\n";
    if (!contentRange.empty()) head += "Content-Range: " + contentRange + "\r\n";
    if (gzip) head += "Content-Encoding: gzip\r\n";
    if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (!reply.noLength) {
        head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    }
    // Without a length or chunks, only the closing connection marks the body's end.
    if (reply.close || reply.noLength) head += "Connection: close\r\n";
    head += "\r\n";
    if (!c.writeAll(head)) return false;
    if (reply.lengthWithoutBody) return false;

    const int64_t limit = reply.dropAfter >= 0 ? std::min(reply.dropAfter, bodySize) : bodySize;
    auto send = [&](int64_t offset, int64_t n) {
        return gzip ? c.writeAll(coded.data() + offset, static_cast<size_t>(n)) : writeResource(c, reply, from + offset, n);
    };
    if (reply.chunked) {
        for (int64_t done = 0; done < limit;) {
            const int64_t n = std::min<int64_t>(static_cast<int64_t>(reply.chunkSize), bodySize - done);
            const int64_t allowed = std::min(n, limit - done);
            char size[32];
            // The size line announces the full chunk even when less of it follows. With 100 bytes,
            // chunks of 40 and a drop after 50, the second chunk says 28 (hexadecimal for 40) but
            // only 10 bytes are sent.
            snprintf(size, sizeof(size), "%llx\r\n", static_cast<unsigned long long>(n));
            if (!c.writeAll(size, strlen(size)) || !send(done, allowed)) return false;
            done += allowed;
            if (allowed < n) return false;
            if (!c.writeAll("\r\n", 2)) return false;
        }
        // Catches a drop that falls on a chunk boundary, where the loop ends normally; the final
        // zero chunk must not be sent then.
        if (reply.dropAfter >= 0 && reply.dropAfter < bodySize) return false;
        if (!c.writeAll("0\r\n\r\n", 5)) return false;
    } else {
        if (!send(0, limit)) return false;
        // The head promised bodySize bytes, so after a short body the connection can't be used
        // again.
        if (limit < bodySize) return false;
    }
    return !(reply.close || reply.noLength);
}

// ---- the CONNECT proxy ----

ConnectProxy::ConnectProxy(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    server_.reset(new LoopbackServer(ServerOptions(), [this](Connection& c) { serve(c); }));
}

ConnectProxy::~ConnectProxy() { server_.reset(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
}

void ConnectProxy::serve(Connection& c) {
    HttpRequest request;
    request.head = c.readUntil("\r\n\r\n");
    if (request.head.empty() || !parseHead(request.head, &request) || request.method != "CONNECT") {
        c.writeAll("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the checks below, so refused targets are listed too, and a client that
        // retries with credentials appears twice.
        targets_.push_back(request.target);
    }
    if (!user_.empty()) {
        const std::string credentials = user_ + ":" + password_;
        // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock()
        // adds a zero byte: 9 bytes need 13. The returned length leaves that zero out, so the
        // resize removes it.
        std::string code(4 * ((credentials.size() + 2) / 3) + 1, '\0');
        const size_t len = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(&code[0]),
                                           reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size());
        code.resize(len);
        if (request.header("Proxy-Authorization") != "Basic " + code) {
            ++challenges_;
            c.writeAll("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                       "Content-Length: 0\r\n\r\n");
            // Ends the connection after the challenge, so the client has to retry on a new one.
            return;
        }
    }
    const size_t colon = request.target.rfind(':');
    const std::string host = colon == std::string::npos ? request.target : request.target.substr(0, colon);
    const int port = colon == std::string::npos ? 0 : atoi(request.target.c_str() + colon + 1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Tunnels lead to this machine only.
    if ((host != "127.0.0.1" && host != "localhost") || port <= 0) {
        c.writeAll("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // The name is only compared, never looked up; localhost also leads to the IPv4 loopback
    // address.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (target < 0 || connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) {
        if (target >= 0) close(target);
        c.writeAll("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    ++tunnels_;
    if (!c.writeAll("HTTP/1.1 200 Connection established\r\n\r\n")) {
        close(target);
        return;
    }
    char buf[65536];
    while (!c.stopping()) {
        pollfd fds[2] = {{c.fd(), POLLIN, 0}, {target, POLLIN, 0}};
        // The 50 ms limit lets an idle tunnel notice stopping().
        if (poll(fds, 2, 50) < 0) break;
        // Any event counts, including hang-up and error: recv() then gives 0 or less and the
        // tunnel ends.
        if (fds[0].revents) {
            const ssize_t n = recv(c.fd(), buf, sizeof(buf), 0);
            if (n <= 0) break;
            ssize_t sent = 0;
            while (sent < n) {
                // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
                // closed peer into an error instead of a SIGPIPE that would end the test process.
                const ssize_t w = send(target, buf + sent, n - sent, MSG_NOSIGNAL);
                if (w <= 0) break;
                sent += w;
            }
            // The break above leaves only the inner loop; this one ends the tunnel.
            if (sent < n) break;
        }
        if (fds[1].revents) {
            const ssize_t n = recv(target, buf, sizeof(buf), 0);
            if (n <= 0 || !c.writeAll(buf, static_cast<size_t>(n))) break;
        }
    }
    // Every way out of the loop comes here, so one side closing ends both directions.
    close(target);
}

} // namespace yqntest
