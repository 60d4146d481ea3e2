/*
 * Accepts loopback connections, does the TLS handshake where asked, and runs a handler on a
 * blocking Connection. The accept thread passes each descriptor to an idle worker or a new thread,
 * or serves it itself in serial mode. serve() owns the descriptor from then on and closes it. One
 * mutex guards the open descriptors, the pending queue and the idle count, and two condition
 * variables announce accepted connections and queued work. To stop, the destructor sets a flag,
 * wakes the accept thread through a pipe and shuts the open sockets down, so blocked reads return
 * before the threads are joined.
 */
#include "tests/support/net/LoopbackServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace yqntest {

namespace {

// Fills a socket address for a numeric loopback address and port.
bool makeAddress(const std::string& address, int port, sockaddr_storage* out, socklen_t* len) {
    memset(out, 0, sizeof(*out));
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(out);
    // Only numeric text parses: "::1" fails here and goes on to the IPv6 attempt, and a host name
    // fails both, as nothing is resolved.
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof(sockaddr_in);
        return true;
    }
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Returns a bound socket that the caller must close, or -1. With port 0 the kernel picks the port,
// so the real one is read back with getsockname.
int boundSocket(const std::string& address, int port, int* boundPort) {
    sockaddr_storage addr;
    socklen_t len = 0;
    if (!makeAddress(address, port, &addr, &len)) return -1;
    const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len)) {
        close(fd);
        return -1;
    }
    if (boundPort) {
        sockaddr_storage actual;
        socklen_t actualLen = sizeof(actual);
        getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &actualLen);
        *boundPort = ntohs(actual.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&actual)->sin_port
                                                       : reinterpret_cast<sockaddr_in6*>(&actual)->sin6_port);
    }
    return fd;
}

} // namespace

int Connection::read(void* buf, int size) {
    if (ssl_) {
        const int ret = SSL_read(ssl_, buf, size);
        if (ret > 0) return ret;
        // Only a close_notify from the peer counts as a close; a TLS connection cut off without
        // one gives -1.
        return SSL_get_error(ssl_, ret) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    for (;;) {
        const ssize_t ret = recv(fd_, buf, size, 0);
        if (ret < 0 && errno == EINTR) continue;
        return static_cast<int>(ret);
    }
}

bool Connection::writeAll(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // SSL_write takes an int, so large buffers go in pieces of at most 1 MiB: 2,500,000 bytes
        // go as 1,048,576, 1,048,576 and 402,848. A plain send may take less than a piece, so the
        // loop advances by what was really written.
        const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 20));
        int ret;
        if (ssl_) {
            ret = SSL_write(ssl_, p, chunk);
        } else {
            ret = static_cast<int>(send(fd_, p, chunk, MSG_NOSIGNAL));
            if (ret < 0 && errno == EINTR) continue;
        }
        if (ret <= 0) return false;
        p += ret;
        size -= ret;
    }
    return true;
}

std::string Connection::readUntil(const std::string& delimiter, size_t max) {
    std::string text;
    if (!ssl_ && !delimiter.empty()) {
        // Plain TCP: peeks at what arrived and takes it up to the delimiter,
        // so that a request head costs a few calls rather than one per byte.
        char buf[4096];
        // Each round peeks, decides how many bytes belong to the result, then consumes just those.
        // Bytes after the delimiter stay in the socket for the next read.
        while (text.size() < max) {
            const size_t want = std::min(sizeof(buf), max - text.size());
            const ssize_t got = recv(fd_, buf, want, MSG_PEEK);
            if (got < 0 && errno == EINTR) continue;
            // A close or error before the delimiter drops the partial text.
            if (got <= 0) return std::string();
            const size_t before = text.size();
            text.append(buf, static_cast<size_t>(got));
            // The delimiter may straddle two rounds, so the search backs up by its length less
            // one. With 10 bytes held and a 4-byte delimiter it starts at 7.
            const size_t from = before >= delimiter.size() ? before - (delimiter.size() - 1) : 0;
            const size_t at = text.find(delimiter, from);
            // Counts only this round's bytes: with 10 held before and a 4-byte delimiter found at
            // 8, take is 8 + 4 - 10 = 2.
            const size_t take = at == std::string::npos ? static_cast<size_t>(got) : at + delimiter.size() - before;
            text.resize(before + take);
            for (size_t done = 0; done < take;) {
                const ssize_t n = recv(fd_, buf, take - done, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return std::string();
                done += static_cast<size_t>(n);
            }
            if (at != std::string::npos) return text;
        }
        // The limit was reached without the delimiter, so a caller that needs a complete head must
        // check how the text ends.
        return text;
    }
    // TLS goes byte by byte, so nothing past the delimiter is taken from the session. An empty
    // delimiter also comes here and matches after the first byte.
    char c;
    while (text.size() < max) {
        if (read(&c, 1) != 1) return std::string();
        text.push_back(c);
        if (text.size() >= delimiter.size() &&
            !text.compare(text.size() - delimiter.size(), delimiter.size(), delimiter)) {
            return text;
        }
    }
    return text;
}

void Connection::holdUntilClosed() {
    char buf[4096];
    while (!stopping()) {
        // Bytes already decrypted inside the SSL object don't make the socket readable, so they
        // are drained before polling.
        if (ssl_ && SSL_pending(ssl_) > 0) {
            if (read(buf, sizeof(buf)) <= 0) return;
            continue;
        }
        pollfd p = {fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice a stop on a quiet connection.
        const int ret = poll(&p, 1, 50);
        if (ret < 0 && errno != EINTR) return;
        if (ret > 0 && read(buf, sizeof(buf)) <= 0) return;
    }
}

bool Connection::pause(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return true;
        pollfd p = {fd_, POLLIN, 0};
        // Waits in slices to recheck the stop flag: 120 ms takes about 50, 50 and 20. The fixed
        // deadline keeps interrupted polls from stretching the total.
        const int ret = poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
        if (ret < 0 && errno != EINTR) return false;
        if (ret > 0) return false;
    }
    return false;
}

bool Connection::stopping() const { return server_->stopping(); }

LoopbackServer::LoopbackServer(const ServerOptions& options, Handler handler)
    : options_(options), handler_(std::move(handler)) {
    // TLS writes of the server go through write(): a peer's early close must
    // not end the process.
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { signal(SIGPIPE, SIG_IGN); });
    if (options_.tls) {
        ctx_ = SSL_CTX_new(TLS_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, static_cast<uint16_t>(options_.maxTlsVersion));
        // Returning here leaves listenFd_ at -1, so ok() is false and no thread was started.
        if (SSL_CTX_use_certificate_chain_file(ctx_, options_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
            return;
        }
        SSL_CTX_set_early_data_enabled(ctx_, options_.earlyData ? 1 : 0);
    }
    listenFd_ = boundSocket(options_.address, options_.port, &port_);
    if (listenFd_ < 0 || listen(listenFd_, options_.backlog) || pipe2(wakeFds_, O_CLOEXEC)) {
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = -1;
        return;
    }
    // Started last, since the thread uses the listener, the pipe and the TLS context at once.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    stopping_.store(true);
    const auto shutdownOpen = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shuts down without closing: the descriptor stays reserved until serve() closes it.
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    };
    if (acceptThread_.joinable()) {
        const char wake = 1;
        if (write(wakeFds_[1], &wake, 1) < 0) {
        }
        shutdownOpen(); // a serial server serves on the accepting thread
        acceptThread_.join();
    }
    // Repeated for connections accepted after the first pass; with the accept thread joined, no
    // more can be added.
    shutdownOpen();
    {
        // A worker that saw the flag unset still holds the mutex until it waits. Taking it here
        // means the notification can't fall between that check and the wait.
        std::lock_guard<std::mutex> lock(mutex_);
        work_.notify_all();
    }
    for (std::thread& w : workers_) w.join();
    for (int fd : pending_) close(fd); // accepted, never served
    if (listenFd_ >= 0) close(listenFd_);
    for (int fd : wakeFds_) {
        if (fd >= 0) close(fd);
    }
    if (ctx_) SSL_CTX_free(ctx_);
}

std::string LoopbackServer::url(const char* scheme) const {
    const bool v6 = options_.address.find(':') != std::string::npos;
    return std::string(scheme) + "://" + (v6 ? "[" + options_.address + "]" : options_.address) + ":" +
           std::to_string(port_);
}

bool LoopbackServer::waitAccepted(int n, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return accepted_.load() >= n; });
}

std::string LoopbackServer::lastServerName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastServerName_;
}

void LoopbackServer::acceptLoop() {
    while (!stopping_.load()) {
        // Polls without a timeout, so a byte in the pipe is what ends the wait at shutdown.
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (stopping_.load()) {
            close(fd);
            return;
        }
        const int one = 1; // answers go out at once
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (options_.serial) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                openFds_.push_back(fd);
                accepted_.fetch_add(1);
                changed_.notify_all();
            }
            serve(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.push_back(fd);
        // Counted before the connection is served: a client that got an
        // answer finds its connection counted.
        accepted_.fetch_add(1);
        changed_.notify_all();
        // A notified worker stays in idle_ until it gets the mutex, so each queued connection
        // already claims one. With 2 idle and 1 pending this one is queued; with 1 and 1 it gets a
        // new thread.
        if (idle_ > pending_.size()) {
            pending_.push_back(fd);
            work_.notify_one();
        } else {
            workers_.emplace_back([this, fd] { work(fd); });
        }
    }
}

void LoopbackServer::work(int fd) {
    for (;;) {
        serve(fd);
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        work_.wait(lock, [this] { return stopping_.load() || !pending_.empty(); });
        --idle_;
        // Stopping comes before queued work; the destructor closes what is left in pending_.
        if (stopping_.load()) return;
        fd = pending_.front();
        pending_.erase(pending_.begin());
    }
}

void LoopbackServer::serve(int fd) {
    SSL* ssl = nullptr;
    bool handshaken = true;
    if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (rejectEarlyData_.load()) SSL_set_early_data_enabled(ssl, 0);
        handshaken = SSL_accept(ssl) == 1;
    }
    Connection connection(this, fd, ssl);
    if (ssl && handshaken) {
        connection.resumed_ = SSL_session_reused(ssl);
        // BoringSSL can return from SSL_accept while early data is still arriving, so this is
        // asked before the handler's reads complete the handshake.
        connection.earlyDataAccepted_ = SSL_in_early_data(ssl);
        handshakes_.fetch_add(1);
        if (connection.resumed_) resumed_.fetch_add(1);
        if (connection.earlyDataAccepted_) earlyAccepted_.fetch_add(1);
        if (connection.resumed_ && rejectEarlyData_.load()) earlyRejected_.fetch_add(1);
        lastVersion_.store(SSL_version(ssl));
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> lock(mutex_);
        lastServerName_ = name ? name : "";
    }
    if (handshaken && handler_) handler_(connection);
    if (ssl) {
        // Sends close_notify, which the peer's TLS layer reads as an orderly end, without waiting
        // for its reply.
        if (handshaken) SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Removed and closed under one lock; otherwise the destructor could shut down a reused
    // descriptor number.
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    close(fd);
}

// The port is held only until the close, so another process may take it afterwards.
int freeLoopbackPort(const char* address) {
    int port = 0;
    const int fd = boundSocket(address, 0, &port);
    if (fd < 0) return 0;
    close(fd);
    return port;
}

int closedLoopbackPort() { return freeLoopbackPort("127.0.0.1"); }

SilentListener::SilentListener(const char* address, int port) {
    listenFd_ = boundSocket(address, port, &port_);
    // On Linux a backlog of 0 still queues one connection, which the parked socket takes up.
    if (listenFd_ < 0 || listen(listenFd_, 0)) return;
    sockaddr_storage addr;
    socklen_t len = 0;
    // Uses port_ rather than the argument, which may be 0.
    makeAddress(address, port_, &addr, &len);
    parkedFd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes this connection from the queue, so connect returns though nothing calls
    // accept.
    if (parkedFd_ < 0 || connect(parkedFd_, reinterpret_cast<sockaddr*>(&addr), len)) return;
    ok_ = true;
}

SilentListener::~SilentListener() {
    if (parkedFd_ >= 0) close(parkedFd_);
    if (listenFd_ >= 0) close(listenFd_);
}

} // namespace yqntest
