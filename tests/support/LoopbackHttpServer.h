#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/net/LoopbackServer.h"

namespace zvtest {

// A small HTTP/1.1 server for tests on 127.0.0.1 (an ephemeral port): serves
// bodies registered by path, honouring byte ranges, and can misbehave on
// purpose: answer 404 to everything, stay silent after reading a request, or
// stall in the middle of a body. With tls, it speaks HTTPS with the test PKI's
// self-signed certificate, which no client trusts.
//
// It runs on the scripted loopback server (tests/support/net/): a thread
// accepts and every connection is served on a thread of its own (a client may
// hold one connection while it opens the next). Every response closes its
// connection. stop() (or the destructor) releases silent and stalled
// connections, closes everything and joins the threads.
class LoopbackHttpServer {
public:
    enum class Behaviour {
        kServe,    // registered paths with their bodies, 404 for the others
        kNotFound, // 404 for every request
        kSilent,   // reads the request, never answers
        kStall,    // headers and the first stallAfter bytes of the body, then nothing
        kThrottle, // the body in chunks of throttleChunk bytes, pausing throttlePause between them
        kServerError, // 503 for every request
        kDrop,        // reads the request and closes the connection without an answer
        kShort,       // headers, then the first stallAfter bytes of the body, then closes
        kWholeChunked, // 200 with the whole body in chunks, no length, whatever the Range
        kCapped,       // a ranged answer holds at most stallAfter bytes of its range (its Content-Range says so)
        kReset,        // headers and the first stallAfter bytes of the body, then resets the connection
    };

    // One request as received; header names in lower case.
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;
        std::chrono::steady_clock::time_point received; // when its head was read
    };

    explicit LoopbackHttpServer(bool tls = false);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // False when the server could not listen (port() is then 0).
    bool listening() const { return mPort != 0; }
    int port() const { return mPort; }
    // "http://127.0.0.1:<port><path>" ("https" with tls); path starts with "/".
    std::string url(const std::string& path) const;

    void setBody(const std::string& path, std::string body,
                 const std::string& contentType = "application/octet-stream");
    // The file's bytes as the body of path; false when it cannot be read.
    bool setBodyFromFile(const std::string& path, const std::string& file,
                         const std::string& contentType = "application/octet-stream");
    void setBehaviour(Behaviour behaviour);
    void setStallAfter(size_t bytes);
    void setThrottle(size_t chunkBytes, std::chrono::milliseconds pause);
    // Every answer waits this long after its request arrived, as over a
    // network with that round-trip time.
    void setLatency(std::chrono::microseconds latency);
    // One-shot behaviours: each of the next requests takes the oldest queued
    // one instead of the standing behaviour (kServe serves it normally).
    void queueBehaviours(const std::vector<Behaviour>& behaviours);
    // A standing behaviour for one path (its query ignored), before the
    // queued and the standing ones; kServe removes it.
    void setPathBehaviour(const std::string& path, Behaviour behaviour);
    // One-shot behaviours for the next requests of one path, before its
    // standing one.
    void queuePathBehaviours(const std::string& path, const std::vector<Behaviour>& behaviours);

    size_t requestCount() const;
    std::vector<Request> requests() const;
    // Waits until at least n requests arrived; false when the time ran out.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    // Connections accepted so far (also those that never sent a request).
    size_t connectionCount() const;

    void stop();

private:
    struct Resource {
        // Shared: a request takes a reference under the lock, not a copy.
        std::shared_ptr<const std::string> body;
        std::string contentType;
    };

    void serve(yqntest::Connection& connection);

    const bool mTls;
    int mPort = 0;
    mutable std::mutex mMutex;
    mutable std::condition_variable mCond;
    Behaviour mBehaviour = Behaviour::kServe;
    size_t mStallAfter = 0;
    size_t mThrottleChunk = 4096;
    std::chrono::milliseconds mThrottlePause{0};
    std::chrono::microseconds mLatency{0};
    std::map<std::string, Resource> mResources;
    std::vector<Request> mRequests;
    std::vector<Behaviour> mQueued;
    std::map<std::string, Behaviour> mPathBehaviours;
    std::map<std::string, std::vector<Behaviour>> mPathQueues;
    std::unique_ptr<yqntest::LoopbackServer> mServer; // last: stops before the rest goes
};

} // namespace zvtest
