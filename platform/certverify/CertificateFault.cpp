/*
 * Opens its own TCP connection, completes a TLS handshake on it and has the certificate verifier
 * judge the chain received. One Limit, holding the deadline and the optional cancel flag, is
 * shared by the connect and handshake waits. The socket is non-blocking, so each pending step
 * returns to a poll loop that can notice either limit. An empty string means no fault was
 * established, which also covers a failed connection or handshake.
 */
#include "platform/certverify/CertificateFault.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/certverify/CertVerify.h"

namespace zvplatform {
namespace certverify {

namespace {

using Clock = std::chrono::steady_clock;

// Holds the cancel flag by pointer, so the caller's atomic must outlive the call; null means no
// cancelling.
struct Limit {
    Clock::time_point deadline;
    const std::atomic<bool>* cancel;

    bool over() const { return Clock::now() >= deadline || (cancel != nullptr && cancel->load()); }
    // Waits for `events` on `fd` in slices, so that a cancel is seen soon;
    // false at the deadline or on a cancel.
    bool wait(int fd, short events) const {
        for (;;) {
            if (over()) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p = {fd, events, 0};
            // With 250 ms left this polls for at most 100, 100 and then about 50 ms. The lower
            // bound of 1 matters because a remainder under a millisecond truncates to 0, which
            // would spin, and a negative timeout would block without end.
            const int r = poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 100)));
            // Ready can also mean a socket error; the callers find that out from SO_ERROR or the
            // next SSL_connect.
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }
};

// A connected non-blocking TCP socket; -1 when none connects in time.
int connectTo(const std::string& host, int port, const Limit& limit) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    // Tries the resolved addresses in order until one connects; they all share the same deadline.
    for (addrinfo* a = found; a != nullptr && fd < 0 && !limit.over(); a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        bool connected = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        // EINPROGRESS is the normal answer of a non-blocking connect. The socket becomes writable
        // on failure as well as success, so SO_ERROR must tell which it was.
        if (!connected && errno == EINPROGRESS && limit.wait(fd, POLLOUT)) {
            int error = 0;
            socklen_t size = sizeof(error);
            connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        if (!connected) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

} // namespace

std::string certificateFault(const std::string& host, int port, Clock::time_point deadline,
                             const std::atomic<bool>* cancel) {
    const Limit limit{deadline, cancel};
    if (host.empty() || port <= 0 || port > 65535 || limit.over()) return std::string();
    const int fd = connectTo(host, port, limit);
    if (fd < 0) return std::string();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // Declared after ctx and therefore destroyed before it. A null context leaves ssl null, and
    // the block below is skipped.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(ctx ? SSL_new(ctx.get()) : nullptr, SSL_free);
    std::string fault;
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1) {
        // The chain is judged below by the verifier, not by the handshake.
        SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
        bool done = false;
        for (;;) {
            // Called again after each wait until the handshake ends; the error code says which
            // direction the socket must be ready for.
            const int r = SSL_connect(ssl.get());
            if (r == 1) {
                done = true;
                break;
            }
            const int why = SSL_get_error(ssl.get(), r);
            if (why == SSL_ERROR_WANT_READ) {
                if (!limit.wait(fd, POLLIN)) break;
            } else if (why == SSL_ERROR_WANT_WRITE) {
                if (!limit.wait(fd, POLLOUT)) break;
            } else {
                break;
            }
        }
        if (done) {
            // The fresh context was given no CA file, so DoVerify falls back to the system store.
            Cronet_CertVerify* verifier = Cronet_CertVerify_Create();
            Cronet_VerifyParams* params = Cronet_VerifyParams_Create();
            if (verifier != nullptr && params != nullptr) {
                Cronet_VerifyParams_host_set(params, host.c_str());
                Cronet_VerifyParams_port_set(params, static_cast<uint16_t>(port));
                Cronet_VerifyParams_ssl_set(params, ssl.get());
                const int32_t result = Cronet_CertVerify_DoVerify(verifier, params);
                if (result != CRONET_VERIFY_OK) fault = resultText(result);
            }
            // Either creation may have failed alone, so each object is released on its own.
            if (params != nullptr) Cronet_VerifyParams_Destroy(params);
            if (verifier != nullptr) Cronet_CertVerify_Destroy(verifier);
        }
    }
    // No close_notify: nothing more goes to the server.
    ssl.reset();
    // SSL_set_fd does not hand over the descriptor, so it is closed here, after the SSL object
    // using it is gone.
    close(fd);
    return fault;
}

} // namespace certverify
} // namespace zvplatform
