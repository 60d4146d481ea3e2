#include "apps/play/CertificateCheck.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include "platform/certverify/CertVerify.h"

namespace zvplay {

namespace {

// A connected TCP socket with send and receive timeouts; -1 when none opens.
int connectTo(const std::string& host, int port, int timeoutMs) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    timeval limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

} // namespace

std::string certificateFault(const std::string& host, int port, int timeoutMs) {
    if (host.empty() || port <= 0 || port > 65535) return std::string();
    const int fd = connectTo(host, port, timeoutMs);
    if (fd < 0) return std::string();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(ctx ? SSL_new(ctx.get()) : nullptr, SSL_free);
    std::string fault;
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1) {
        // The chain is judged below by the verifier, not by the handshake.
        SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
        if (SSL_connect(ssl.get()) == 1) {
            Cronet_CertVerify* verifier = Cronet_CertVerify_Create();
            Cronet_VerifyParams* params = Cronet_VerifyParams_Create();
            if (verifier != nullptr && params != nullptr) {
                Cronet_VerifyParams_host_set(params, host.c_str());
                Cronet_VerifyParams_port_set(params, static_cast<uint16_t>(port));
                Cronet_VerifyParams_ssl_set(params, ssl.get());
                const int32_t result = Cronet_CertVerify_DoVerify(verifier, params);
                if (result != CRONET_VERIFY_OK) fault = zvplatform::certverify::resultText(result);
            }
            if (params != nullptr) Cronet_VerifyParams_Destroy(params);
            if (verifier != nullptr) Cronet_CertVerify_Destroy(verifier);
            SSL_shutdown(ssl.get());
        }
    }
    ssl.reset();
    close(fd);
    return fault;
}

} // namespace zvplay
