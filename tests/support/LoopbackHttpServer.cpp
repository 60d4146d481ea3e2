#include "tests/support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace zvtest {

namespace {

constexpr size_t kMaxRequestHead = 64 * 1024;
constexpr size_t kChunk = 16 * 1024;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// "bytes=a-b" or "bytes=a-" against a body of size n: [first, last], or false
// when the header names no satisfiable range.
bool parseRange(const std::string& value, size_t n, size_t& first, size_t& last) {
    if (value.compare(0, 6, "bytes=") != 0 || n == 0) return false;
    const std::string spec = value.substr(6);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos || dash == 0) return false;
    char* end = nullptr;
    const unsigned long long a = std::strtoull(spec.c_str(), &end, 10);
    if (end != spec.c_str() + dash || a >= n) return false;
    unsigned long long b = n - 1;
    if (dash + 1 < spec.size()) {
        b = std::strtoull(spec.c_str() + dash + 1, &end, 10);
        if (b < a) return false;
        b = std::min<unsigned long long>(b, n - 1);
    }
    first = static_cast<size_t>(a);
    last = static_cast<size_t>(b);
    return true;
}

} // namespace

// BoringSSL server context with a self-signed certificate made at start.
struct LoopbackHttpServer::Tls {
    SSL_CTX* ctx = nullptr;

    Tls() {
        ctx = SSL_CTX_new(TLS_server_method());
        EVP_PKEY* key = EVP_PKEY_new();
        EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
        X509* cert = X509_new();
        bool ok = ctx && key && ec && cert && EC_KEY_generate_key(ec) && EVP_PKEY_assign_EC_KEY(key, ec);
        if (!ok && ec) EC_KEY_free(ec); // not taken by the key
        if (ok) {
            X509_NAME* name = X509_get_subject_name(cert);
            ok = X509_set_version(cert, 2) && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) &&
                 X509_gmtime_adj(X509_getm_notBefore(cert), -60) && X509_gmtime_adj(X509_getm_notAfter(cert), 3600) &&
                 X509_set_pubkey(cert, key) &&
                 X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) &&
                 X509_set_issuer_name(cert, name) && X509_sign(cert, key, EVP_sha256()) &&
                 SSL_CTX_use_certificate(ctx, cert) && SSL_CTX_use_PrivateKey(ctx, key);
        }
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok && ctx) {
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    ~Tls() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

// One accepted socket, plain or TLS.
class LoopbackHttpServer::Connection {
public:
    Connection(int fd, SSL_CTX* tls) : mFd(fd) {
        if (tls) {
            mSsl = SSL_new(tls);
            if (mSsl) SSL_set_fd(mSsl, fd);
        }
    }
    ~Connection() {
        if (mSsl) SSL_free(mSsl);
        ::close(mFd);
    }

    int fd() const { return mFd; }
    // False when the TLS handshake failed (a client that refused our certificate).
    bool handshake() { return !mSsl || SSL_accept(mSsl) == 1; }
    long read(char* data, size_t size) {
        if (mSsl) return SSL_read(mSsl, data, static_cast<int>(size));
        for (;;) {
            const ssize_t n = ::recv(mFd, data, size, 0);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    bool writeAll(const char* data, size_t size) {
        while (size > 0) {
            long n;
            if (mSsl) {
                n = SSL_write(mSsl, data, static_cast<int>(std::min(size, kChunk)));
            } else {
                n = ::send(mFd, data, std::min(size, kChunk), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

private:
    int mFd;
    SSL* mSsl = nullptr;
};

LoopbackHttpServer::LoopbackHttpServer(bool tls) : mTls(tls) {
    if (tls) {
        mTlsContext.reset(new Tls());
        if (!mTlsContext->ctx) return;
    }
    mListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListenFd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(mListenFd, 16) != 0 ||
        ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(mListenFd);
        mListenFd = -1;
        return;
    }
    mPort = ntohs(address.sin_port);
    mAcceptor = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

std::string LoopbackHttpServer::url(const std::string& path) const {
    return std::string(mTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort) + path;
}

void LoopbackHttpServer::setBody(const std::string& path, std::string body, const std::string& contentType) {
    std::lock_guard<std::mutex> lock(mMutex);
    mResources[path] = Resource{std::move(body), contentType};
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

void LoopbackHttpServer::setBehaviour(Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mMutex);
    mBehaviour = behaviour;
}

void LoopbackHttpServer::setStallAfter(size_t bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    mStallAfter = bytes;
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

size_t LoopbackHttpServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnections;
}

void LoopbackHttpServer::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping && mListenFd < 0) return;
        mStopping = true;
        // Blocked reads and writes of live connections return.
        for (int fd : mOpenFds) ::shutdown(fd, SHUT_RDWR);
        if (mListenFd >= 0) ::shutdown(mListenFd, SHUT_RDWR);
    }
    mCond.notify_all();
    if (mAcceptor.joinable()) mAcceptor.join();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        workers.swap(mWorkers);
    }
    for (std::thread& worker : workers) worker.join();
    if (mListenFd >= 0) {
        ::close(mListenFd);
        mListenFd = -1;
    }
}

void LoopbackHttpServer::acceptLoop() {
    for (;;) {
        pollfd p{mListenFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStopping) return;
        }
        if (ready <= 0) continue;
        const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            ::close(fd);
            return;
        }
        ++mConnections;
        mOpenFds.push_back(fd);
        mWorkers.emplace_back([this, fd] {
            Connection connection(fd, mTlsContext ? mTlsContext->ctx : nullptr);
            serve(connection);
            // Unlisted before the connection closes its descriptor, so stop()
            // never shuts down a number that was reused meanwhile.
            std::lock_guard<std::mutex> guard(mMutex);
            mOpenFds.erase(std::remove(mOpenFds.begin(), mOpenFds.end(), fd), mOpenFds.end());
        });
    }
}

void LoopbackHttpServer::holdUntilStopped() {
    std::unique_lock<std::mutex> lock(mMutex);
    mCond.wait(lock, [this] { return mStopping; });
}

void LoopbackHttpServer::serve(Connection& connection) {
    if (!connection.handshake()) return;
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const long n = connection.read(chunk, sizeof(chunk));
        if (n <= 0 || head.size() > kMaxRequestHead) return;
        head.append(chunk, static_cast<size_t>(n));
    }

    Request request;
    std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
    std::string line;
    std::getline(lines, line);
    std::istringstream requestLine(line);
    requestLine >> request.method >> request.path;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }

    Behaviour behaviour;
    size_t stallAfter;
    Resource resource;
    bool found;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRequests.push_back(request);
        behaviour = mBehaviour;
        stallAfter = mStallAfter;
        const auto it = mResources.find(request.path.substr(0, request.path.find('?')));
        found = it != mResources.end();
        if (found) resource = it->second;
    }
    mCond.notify_all();

    if (behaviour == Behaviour::kSilent) {
        holdUntilStopped();
        return;
    }
    if (behaviour == Behaviour::kNotFound || !found) {
        const std::string text = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        connection.writeAll(text.data(), text.size());
        return;
    }

    const size_t total = resource.body.size();
    size_t first = 0;
    size_t last = total == 0 ? 0 : total - 1;
    std::ostringstream response;
    const auto range = request.headers.find("range");
    if (range != request.headers.end() && total > 0) {
        if (!parseRange(range->second, total, first, last)) {
            response << "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" << total
                     << "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            const std::string text = response.str();
            connection.writeAll(text.data(), text.size());
            return;
        }
        response << "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " << first << "-" << last << "/" << total
                 << "\r\n";
    } else {
        response << "HTTP/1.1 200 OK\r\n";
    }
    const size_t length = total == 0 ? 0 : last - first + 1;
    response << "Content-Type: " << resource.contentType << "\r\nContent-Length: " << length
             << "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
    const std::string text = response.str();
    if (!connection.writeAll(text.data(), text.size())) return;
    if (request.method == "HEAD" || length == 0) return;

    const char* body = resource.body.data() + first;
    if (behaviour == Behaviour::kStall) {
        if (!connection.writeAll(body, std::min(stallAfter, length))) return;
        holdUntilStopped();
        return;
    }
    connection.writeAll(body, length);
}

} // namespace zvtest
