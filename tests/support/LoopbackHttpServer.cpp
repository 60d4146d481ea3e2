/*
 * Serves in-memory bodies over HTTP or HTTPS on the loopback address and misbehaves on request, so
 * client code can be tested against failures. The test registers bodies by path and chooses
 * behaviours; for each connection serve reads one request head, logs it, settles on one behaviour
 * and writes the matching response. The setters and the handlers share their state under mMutex.
 * serve takes a snapshot of it before sleeping or writing, so a change affects later requests and
 * not a response in progress.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "tests/support/net/TestPki.h"

namespace zvtest {

namespace {

// Limit handed to readUntil, so a client that does not finish its request head cannot make it grow
// without bound.
constexpr size_t kMaxRequestHead = 64 * 1024;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Also strips a trailing carriage return, which getline leaves on header lines: " bytes=0-99\r"
// becomes "bytes=0-99".
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// "bytes=a-b" or "bytes=a-" against a body of size n: [first, last], or false
// when the header names no satisfiable range.
bool parseRange(const std::string& value, size_t n, size_t& first, size_t& last) {
    // For a body of 1000 bytes, "bytes=200-5000" gives 200 to 999 and "bytes=1000-" is refused.
    // The outputs are written only on success.
    if (value.compare(0, 6, "bytes=") != 0 || n == 0) return false;
    const std::string byteRange = value.substr(6);
    const size_t dash = byteRange.find('-');
    // A leading dash, the suffix form "bytes=-500", is not supported and counts as unsatisfiable.
    if (dash == std::string::npos || dash == 0) return false;
    char* end = nullptr;
    const unsigned long long a = std::strtoull(byteRange.c_str(), &end, 10);
    // Parsing must stop exactly at the dash, which rejects other characters after the first
    // number.
    if (end != byteRange.c_str() + dash || a >= n) return false;
    unsigned long long b = n - 1;
    if (dash + 1 < byteRange.size()) {
        b = std::strtoull(byteRange.c_str() + dash + 1, &end, 10);
        if (b < a) return false;
        b = std::min<unsigned long long>(b, n - 1);
    }
    first = static_cast<size_t>(a);
    last = static_cast<size_t>(b);
    return true;
}

// Header names are lowercased so that serve can look up "range" however the client spells it. A
// repeated header keeps its last value, and lines without a colon are skipped.
LoopbackHttpServer::Request parseHead(const std::string& head) {
    LoopbackHttpServer::Request request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream requestLine(line);
    requestLine >> request.method >> request.path;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return request;
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(bool tls) : mTls(tls) {
    yqntest::ServerOptions options;
    if (tls) {
        const yqntest::TestPki& pki = yqntest::TestPki::get();
        // Without usable test certificates no server is created: the port in url() is not set from
        // a server and connectionCount() stays 0.
        if (!pki.ok) return;
        options.tls = true;
        options.certFile = pki.selfSignedChain;
        options.keyFile = pki.selfSignedKey;
    }
    mServer.reset(new yqntest::LoopbackServer(options, [this](yqntest::Connection& c) { serve(c); }));
    mPort = mServer->ok() ? mServer->port() : 0;
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

std::string LoopbackHttpServer::url(const std::string& path) const {
    // mPort outlives stop(), so a URL built afterwards still names the old port, which suits tests
    // of a server that has gone away.
    return std::string(mTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort) + path;
}

void LoopbackHttpServer::setBody(const std::string& path, std::string body, const std::string& contentType) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The body is immutable and shared, so replacing it leaves a response that is already sending
    // the old one unharmed.
    mResources[path] = Resource{std::make_shared<const std::string>(std::move(body)), contentType};
}

bool LoopbackHttpServer::setBodyFromFile(const std::string& path, const std::string& file,
                                         const std::string& contentType) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    setBody(path, bytes.str(), contentType);
    return true;
}

// The fallback, used when neither a path rule nor a queued behaviour applies.
void LoopbackHttpServer::setBehaviour(Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mMutex);
    mBehaviour = behaviour;
}

// Its meaning depends on the behaviour: kStall, kShort and kReset send at most this many body
// bytes, while kCapped limits the length of a range to it.
void LoopbackHttpServer::setStallAfter(size_t bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    mStallAfter = bytes;
}

void LoopbackHttpServer::setThrottle(size_t chunkBytes, std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(mMutex);
    // At least one byte per step, as the sending loop would not advance with zero.
    mThrottleChunk = chunkBytes > 0 ? chunkBytes : 1;
    mThrottlePause = pause;
}

void LoopbackHttpServer::setLatency(std::chrono::microseconds latency) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLatency = latency;
}

void LoopbackHttpServer::setPathBehaviour(const std::string& path, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mMutex);
    // kServe removes the rule rather than storing one, so the path falls back to the general queue
    // and the default behaviour.
    if (behaviour == Behaviour::kServe) {
        mPathBehaviours.erase(path);
    } else {
        mPathBehaviours[path] = behaviour;
    }
}

// Appends to what is still waiting. These entries come before a rule from setPathBehaviour, which
// applies again once they are used up.
void LoopbackHttpServer::queuePathBehaviours(const std::string& path, const std::vector<Behaviour>& behaviours) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto& queue = mPathQueues[path];
    queue.insert(queue.end(), behaviours.begin(), behaviours.end());
}

void LoopbackHttpServer::queueBehaviours(const std::vector<Behaviour>& behaviours) {
    std::lock_guard<std::mutex> lock(mMutex);
    mQueued.insert(mQueued.end(), behaviours.begin(), behaviours.end());
}

size_t LoopbackHttpServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests.size();
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

bool LoopbackHttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, timeout, [&] { return mRequests.size() >= n; });
}

// Counts connections, not requests, so one closed before sending a full head may count here
// without being logged. Returns 0 after stop().
size_t LoopbackHttpServer::connectionCount() const {
    return mServer ? static_cast<size_t>(mServer->accepted()) : 0;
}

void LoopbackHttpServer::stop() {
    // The server stops, releases held connections and joins them.
    mServer.reset();
}

void LoopbackHttpServer::serve(yqntest::Connection& connection) {
    const std::string head = connection.readUntil("\r\n\r\n", kMaxRequestHead);
    // A head without its closing blank line was cut short, so it is neither logged nor answered.
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) return;
    Request request = parseHead(head.substr(0, head.size() - 4));
    request.received = std::chrono::steady_clock::now();

    Behaviour behaviour;
    size_t stallAfter;
    size_t throttleChunk;
    std::chrono::milliseconds throttlePause;
    std::chrono::microseconds latency;
    Resource resource;
    bool found;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRequests.push_back(request);
        behaviour = mBehaviour;
        // Behaviours and bodies are keyed without the query, so "/a?x=1" matches "/a"; the logged
        // request keeps the full target.
        const std::string path = request.path.substr(0, request.path.find('?'));
        const auto byPath = mPathBehaviours.find(path);
        const auto pathQueue = mPathQueues.find(path);
        // The first match wins: path queue, path rule, general queue, default. A request for a
        // path with its own rule therefore leaves the general queue untouched for other paths.
        if (pathQueue != mPathQueues.end() && !pathQueue->second.empty()) {
            behaviour = pathQueue->second.front();
            pathQueue->second.erase(pathQueue->second.begin());
        } else if (byPath != mPathBehaviours.end()) {
            behaviour = byPath->second;
        } else if (!mQueued.empty()) {
            behaviour = mQueued.front();
            mQueued.erase(mQueued.begin());
        }
        stallAfter = mStallAfter;
        throttleChunk = mThrottleChunk;
        throttlePause = mThrottlePause;
        latency = mLatency;
        const auto it = mResources.find(request.path.substr(0, request.path.find('?')));
        found = it != mResources.end();
        if (found) resource = it->second;
    }
    mCond.notify_all();
    // Applied after the request is logged and before any behaviour, so errors and drops are
    // delayed as well.
    if (latency.count() > 0) std::this_thread::sleep_for(latency);

    if (behaviour == Behaviour::kSilent) {
        connection.holdUntilClosed();
        return;
    }
    if (behaviour == Behaviour::kDrop) return;
    if (behaviour == Behaviour::kServerError) {
        connection.writeAll("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // Comes after the 503 case, so an unknown path still answers 503 when a server error was asked
    // for.
    if (behaviour == Behaviour::kNotFound || !found) {
        connection.writeAll("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }

    const size_t total = resource.body ? resource.body->size() : 0;
    // Ignores a Range header and sends the whole body without a Content-Length, so the client
    // learns the size only at the end.
    if (behaviour == Behaviour::kWholeChunked) {
        std::ostringstream head;
        head << "HTTP/1.1 200 OK\r\nContent-Type: " << resource.contentType
             << "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        if (!connection.writeAll(head.str())) return;
        constexpr size_t kChunk = 4096;
        // A body of 10000 bytes goes out as chunks of 4096, 4096 and 1808, announced as 1000, 1000
        // and 710 in hex. An empty body skips the loop and sends just the final zero chunk.
        for (size_t at = 0; at < total; at += kChunk) {
            const size_t n = std::min(kChunk, total - at);
            char size[16];
            snprintf(size, sizeof(size), "%zx\r\n", n);
            if (!connection.writeAll(size, strlen(size)) || !connection.writeAll(resource.body->data() + at, n) ||
                !connection.writeAll("\r\n", 2)) {
                return;
            }
        }
        connection.writeAll("0\r\n\r\n", 5);
        return;
    }
    size_t first = 0;
    // Both ends are inclusive; the test for zero keeps total - 1 from wrapping around.
    size_t last = total == 0 ? 0 : total - 1;
    std::ostringstream response;
    const auto range = request.headers.find("range");
    // A range on an empty body is ignored and answered with 200 and length 0.
    if (range != request.headers.end() && total > 0) {
        if (!parseRange(range->second, total, first, last)) {
            response << "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" << total
                     << "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            connection.writeAll(response.str());
            return;
        }
        // Content-Range reports the shortened range, so the client has to ask for the rest. With
        // 100 to 999 asked and a limit of 50, it gets 100 to 149. A limit of 0 means no cap, since
        // first + 0 - 1 would end before the range starts.
        if (behaviour == Behaviour::kCapped && stallAfter > 0) last = std::min(last, first + stallAfter - 1);
        response << "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " << first << "-" << last << "/" << total
                 << "\r\n";
    } else {
        response << "HTTP/1.1 200 OK\r\n";
    }
    const size_t length = total == 0 ? 0 : last - first + 1;
    // Announces the full length even when the behaviours below send less; that mismatch is how a
    // client notices a stalled or shortened body.
    response << "Content-Type: " << resource.contentType << "\r\nContent-Length: " << length
             << "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
    if (!connection.writeAll(response.str())) return;
    if (request.method == "HEAD" || length == 0) return;

    const char* body = resource.body->data() + first;
    if (behaviour == Behaviour::kStall) {
        // Holds the connection open after the partial body, so the client has to rely on its own
        // timeout.
        if (connection.writeAll(body, std::min(stallAfter, length))) connection.holdUntilClosed();
        return;
    }
    if (behaviour == Behaviour::kShort) {
        connection.writeAll(body, std::min(stallAfter, length));
        return;
    }
    if (behaviour == Behaviour::kReset) {
        if (!connection.writeAll(body, std::min(stallAfter, length))) return;
        // The bytes reach the peer before the reset (a reset drops what is
        // still unsent): wait, boundedly, until they are acknowledged.
        for (int i = 0; i < 400 && !connection.stopping(); ++i) {
            int unsent = 0;
            // SIOCOUTQ reports the bytes still in the send queue. The wait ends early if the query
            // fails, and after 400 steps of 5 ms, about two seconds, in any case.
            if (ioctl(connection.fd(), SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Lingering with a zero timeout makes closing the socket send a reset instead of an
        // orderly end.
        const linger abort{1, 0};
        setsockopt(connection.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        return;
    }
    if (behaviour == Behaviour::kThrottle) {
        // Pauses in short steps so that a stopping server is not held up.
        for (size_t sent = 0; sent < length && !connection.stopping();) {
            const size_t n = std::min(throttleChunk, length - sent);
            if (!connection.writeAll(body + sent, n)) return;
            sent += n;
            const auto until = std::chrono::steady_clock::now() + throttlePause;
            // No pause follows the last piece: 10 bytes in steps of 4 go out as 4, 4 and 2 with
            // two pauses.
            while (sent < length && !connection.stopping() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return;
    }
    // Reached by plain serving and by kCapped, whose shortening was already done in the range
    // above.
    connection.writeAll(body, length);
}

} // namespace zvtest
