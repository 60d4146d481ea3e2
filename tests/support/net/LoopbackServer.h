#pragma once

// A scripted TCP or TLS (BoringSSL) server on a loopback address for the
// network transport's tests and benchmarks. Every accepted connection runs
// the handler on a thread of its own; the server stops, unblocks and joins
// them when destroyed.

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yqntest {

struct ServerOptions {
    std::string address = "127.0.0.1"; // or "::1"
    int port = 0;                      // 0: any free port
    int backlog = 16;
    bool tls = false;
    std::string certFile; // PEM chain, leaf first
    std::string keyFile;
    int maxTlsVersion = TLS1_3_VERSION;
    bool earlyData = true; // accept TLS 1.3 early data on resumption
    // Serve connections one after the other on the accepting thread (no
    // thread per connection): for connect-rate measurements.
    bool serial = false;
};

class LoopbackServer;

// One accepted connection, plain or TLS (after the server's handshake).
class Connection {
public:
    // Blocking read of at most `size` bytes: > 0, 0 at the peer's close, < 0 on error.
    int read(void* buf, int size);
    bool writeAll(const void* data, size_t size);
    bool writeAll(const std::string& text) { return writeAll(text.data(), text.size()); }
    // Reads until `delimiter` (included) or until `max` bytes; empty on failure.
    std::string readUntil(const std::string& delimiter, size_t max = 65536);
    // Blocks until the server stops or the peer closes.
    void holdUntilClosed();
    // Waits `ms`; false as soon as the peer closes (or sends) or the server stops.
    bool pause(int ms);
    bool stopping() const;
    bool resumed() const { return resumed_; }
    bool earlyDataAccepted() const { return earlyDataAccepted_; }
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }

private:
    friend class LoopbackServer;
    Connection(LoopbackServer* server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
    LoopbackServer* server_;
    int fd_;
    SSL* ssl_;
    bool resumed_ = false;
    bool earlyDataAccepted_ = false;
};

class LoopbackServer {
public:
    using Handler = std::function<void(Connection&)>;

    // Listens at once; `ok()` is false when the address could not be bound.
    LoopbackServer(const ServerOptions& options, Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool ok() const { return listenFd_ >= 0; }
    int port() const { return port_; }
    const std::string& address() const { return options_.address; }
    // "tcp://127.0.0.1:port" and the like.
    std::string url(const char* scheme) const;

    // Following handshakes reject early data (the session still resumes).
    void setRejectEarlyData(bool reject) { rejectEarlyData_.store(reject); }
    int accepted() const { return accepted_.load(); }
    int handshakes() const { return handshakes_.load(); }
    int resumedHandshakes() const { return resumed_.load(); }
    int earlyDataAccepted() const { return earlyAccepted_.load(); }
    int earlyDataRejected() const { return earlyRejected_.load(); }
    // Waits up to `ms` for at least `n` accepted connections.
    bool waitAccepted(int n, int ms);
    // The negotiated version of the latest handshake (TLS1_2_VERSION...).
    int lastVersion() const { return lastVersion_.load(); }
    // Whether the latest client sent a server name, and which.
    std::string lastServerName() const;

    bool stopping() const { return stopping_.load(); }

private:
    friend class Connection;
    void acceptLoop();
    void serve(int fd);
    void work(int fd);

    ServerOptions options_;
    Handler handler_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> rejectEarlyData_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    std::atomic<int> resumed_{0};
    std::atomic<int> earlyAccepted_{0};
    std::atomic<int> earlyRejected_{0};
    std::atomic<int> lastVersion_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string lastServerName_;
    std::vector<int> openFds_;
    // Connection threads: one serves a connection, then waits for the next
    // (a woken thread runs sooner than a new one on a busy machine).
    std::vector<std::thread> workers_;
    std::condition_variable work_;
    std::vector<int> pending_; // accepted, for an idle worker
    size_t idle_ = 0;
    std::thread acceptThread_;
};

// A free port on the address, found by binding port 0; 0 on failure.
int freeLoopbackPort(const char* address);
// A port on 127.0.0.1 where nothing listens (bound, then closed).
int closedLoopbackPort();

// A listener that never accepts: its backlog is filled by one parked
// connection, so further connection attempts stay pending.
class SilentListener {
public:
    explicit SilentListener(const char* address, int port = 0);
    ~SilentListener();
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    int listenFd_ = -1;
    int parkedFd_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

} // namespace yqntest
