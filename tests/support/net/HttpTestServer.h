#pragma once

// A scripted HTTP/1.1 server (plain or TLS) on 127.0.0.1 for the network
// transport's tests and benchmarks, and a loopback CONNECT proxy. Each
// connection runs on a thread of its own (see LoopbackServer) and serves
// requests in turn until one of them, or the script, closes it. For every
// request the script returns the reply: a status, headers and a resource
// body that the server cuts to the requested range (or not), codes (chunked,
// gzip good, corrupt or truncated), delays, and misbehaves on request.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/net/LoopbackServer.h"

namespace yqntest {

struct HttpRequest {
    std::string method;
    std::string target; // as sent (a path, or a whole URL through a proxy)
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string head; // the request line and header lines as received
    std::string body; // after Content-Length or chunked decoding
    int connection = 0;   // serial number of its connection, from 1
    int onConnection = 0; // requests before it on the same connection

    // The first header of that name (ignoring case); empty when absent.
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
    // The Range header's start and end (-1 for an open end); false without one.
    bool range(int64_t* start, int64_t* end) const;
};

struct HttpReply {
    enum class Range {
        Honour,     // 206 with Content-Range for a ranged request
        Ignore,     // 200 and the whole body
        WrongStart, // 206 whose Content-Range (and body) start one byte later
    };
    enum class Gzip { None, Good, Corrupt, Truncated };

    int status = 200;
    std::string reason; // from the status when empty
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;         // the resource
    int64_t patternSize = -1; // instead of body: this many pattern bytes (see HttpServer::patternByte)
    Range range = Range::Honour;
    Gzip gzip = Gzip::None;   // codes the selected bytes, with Content-Encoding: gzip
    bool chunked = false;
    size_t chunkSize = 1000;
    bool noLength = false;    // neither length nor chunks: the body ends with the connection
    int delayMs = 0;          // before the answer
    int64_t dropAfter = -1;   // close after this many body bytes (as sent)
    bool close = false;       // "Connection: close" and close after the answer
    bool lengthWithoutBody = false; // the headers only, then close
    std::string raw;          // sent as is instead of all the above (then the connection closes)
    // Instead of all the above: writes the answer as it goes (then the
    // connection closes).
    std::function<void(Connection&)> stream;

    static HttpReply text(int status, std::string body = std::string());
    static HttpReply redirect(int status, const std::string& location);

    // Answers that misbehave at length. Each stops when the peer goes away
    // (or the server stops), and after `cap` bytes at most.
    // Header lines ("X-Fill-N: ...") without end; after `cap` bytes the head
    // ends and `body` follows. `sent`, when given, adds up the bytes written.
    static HttpReply endlessHead(const std::string& body, size_t cap = size_t(256) << 20,
                                 std::atomic<size_t>* sent = nullptr);
    // One header line of `cap` bytes, then the end of the head and `body`.
    static HttpReply endlessHeaderLine(const std::string& body, size_t cap = size_t(256) << 20,
                                       std::atomic<size_t>* sent = nullptr);
    // A 200 with chunks of pattern bytes (from 0) without end.
    static HttpReply endlessChunks(size_t cap = size_t(256) << 20);
    // `text`, one byte every `periodMs`.
    static HttpReply trickle(const std::string& text, int periodMs);
    // `text`, then nothing until the peer goes away.
    static HttpReply stall(const std::string& text);
};

class HttpServer {
public:
    using Script = std::function<HttpReply(const HttpRequest&)>;

    // TLS with the test PKI's good chain when `tls` is set.
    explicit HttpServer(Script script, bool tls = false);
    // TLS with the given chain (PEM, leaf first) and key, e.g. a bad leaf of the test PKI.
    HttpServer(Script script, const std::string& certFile, const std::string& keyFile);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool ok() const { return server_ && server_->ok(); }
    int port() const { return server_->port(); }
    // "http://127.0.0.1:port" + path (or https).
    std::string url(const std::string& path = "/") const;
    const char* scheme() const { return tls_ ? "https" : "http"; }

    int accepts() const { return server_->accepted(); }
    int requests() const { return requests_.load(); }
    int resumptions() const { return server_->resumedHandshakes(); }
    std::vector<HttpRequest> log() const;
    HttpRequest lastRequest() const;
    // Waits up to `ms` for at least `n` requests.
    bool waitRequests(int n, int ms) const;
    LoopbackServer& loopback() { return *server_; }

    // The byte at `offset` of a pattern resource.
    static uint8_t patternByte(int64_t offset);
    // The gzip coding of `data`.
    static std::string gzip(const std::string& data);

private:
    void serve(Connection& c);
    bool answer(Connection& c, const HttpRequest& request, const HttpReply& reply);

    Script script_;
    bool tls_;
    std::atomic<int> requests_{0};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<HttpRequest> log_;
    std::unique_ptr<LoopbackServer> server_;
};

// A CONNECT proxy on 127.0.0.1 that tunnels only to loopback addresses.
// With credentials set it answers 407 with a Basic challenge until a
// request carries them.
class ConnectProxy {
public:
    explicit ConnectProxy(std::string user = std::string(), std::string password = std::string());
    ~ConnectProxy();
    bool ok() const { return server_ && server_->ok(); }
    int port() const { return server_->port(); }
    std::string url() const; // "http://127.0.0.1:port"
    int tunnels() const { return tunnels_.load(); }
    int challenges() const { return challenges_.load(); }
    std::vector<std::string> targets() const;

private:
    void serve(Connection& c);

    std::string user_, password_;
    std::atomic<int> tunnels_{0};
    std::atomic<int> challenges_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::unique_ptr<LoopbackServer> server_;
};

} // namespace yqntest
