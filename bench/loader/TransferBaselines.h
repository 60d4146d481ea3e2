// Baselines of the loader's transfer benchmarks: curl reading a URL to
// /dev/null, timed by curl itself from the start of the transfer to its last
// byte (no process start-up, as the in-process subjects), the floor of a
// caching read in this process, commands timed as whole processes, and
// medians.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvbench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Seconds of curl's transfer of `url` to /dev/null (its time_total: lookup,
// connect, request and the whole body); negative on failure.
inline double curlTransferSeconds(const std::string& url) {
    const std::string command = "curl -s -f -o /dev/null -w '%{time_total}' '" + url + "'";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return -1;
    char text[64] = {0};
    const size_t n = fread(text, 1, sizeof(text) - 1, out);
    const int status = pclose(out);
    if (status != 0 || n == 0) return -1;
    text[n] = '\0';
    return std::atof(text);
}

// The least work a caching read of `url` (plain http://host:port/path) does,
// in plain code: the receiving thread takes the body into a 1 MiB ring, one
// thread writes each byte to `filePath` and another copies it out to a
// reader's buffer; a piece's room comes back once it is both written and
// read. Seconds from the connect to the last byte written and read, or
// negative on failure.
inline double cachingReadFloorSeconds(const std::string& url, const std::string& filePath) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) return -1;
    const size_t slash = url.find('/', scheme.size());
    const std::string authority = url.substr(scheme.size(), slash - scheme.size());
    const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
    const size_t colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

    const Clock::time_point start = Clock::now();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return -1;
    const int sock = socket(found->ai_family, SOCK_STREAM, 0);
    const bool connected = sock >= 0 && connect(sock, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    const int file = open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto closeAll = [&] {
        if (sock >= 0) close(sock);
        if (file >= 0) close(file);
    };
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    if (!connected || file < 0 ||
        send(sock, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        closeAll();
        return -1;
    }

    constexpr size_t kRing = 1 << 20;
    constexpr size_t kPiece = 256 << 10;
    std::vector<unsigned char> ring(kRing);
    // Read the head into the ring; the body's first bytes follow it there.
    size_t head = 0;
    size_t bodyStart = 0;
    unsigned long long length = ~0ULL; // until the server closes, without a length
    while (bodyStart == 0) {
        const ssize_t n = recv(sock, ring.data() + head, kRing - head, 0);
        if (n <= 0) {
            closeAll();
            return -1;
        }
        head += static_cast<size_t>(n);
        const std::string text(reinterpret_cast<const char*>(ring.data()), head);
        const size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            bodyStart = end + 4;
            std::string lower = text.substr(0, end);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
            const size_t field = lower.find("\r\ncontent-length:");
            if (field != std::string::npos) length = std::strtoull(lower.c_str() + field + 17, nullptr, 10);
        } else if (head == kRing) {
            closeAll();
            return -1;
        }
    }
    std::memmove(ring.data(), ring.data() + bodyStart, head - bodyStart);

    std::mutex mutex;
    std::condition_variable changed;
    unsigned long long received = head - bodyStart;
    unsigned long long written = 0;
    unsigned long long read = 0;
    bool ended = false;
    bool failed = false;
    // Hands each piece past `done` to `work`, in at most kPiece bytes and
    // within the array's end.
    auto consume = [&](unsigned long long* done, auto work) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return received > *done || ended; });
            if (received == *done) return;
            const size_t at = static_cast<size_t>(*done % kRing);
            const size_t n = static_cast<size_t>(std::min<unsigned long long>({received - *done, kPiece, kRing - at}));
            const unsigned long long off = *done;
            lock.unlock();
            const bool ok = work(ring.data() + at, n, off);
            lock.lock();
            if (!ok) failed = true;
            *done += n;
            changed.notify_all();
        }
    };
    std::thread writer([&] {
        consume(&written, [&](const unsigned char* data, size_t n, unsigned long long off) {
            return pwrite(file, data, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
        });
    });
    std::thread reader([&] {
        std::vector<unsigned char> out(kRing);
        consume(&read, [&](const unsigned char* data, size_t n, unsigned long long off) {
            std::memcpy(out.data() + off % kRing, data, n);
            return true;
        });
    });
    for (;;) {
        size_t at = 0;
        size_t room = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (received >= length) {
                ended = true;
                changed.notify_all();
                break;
            }
            changed.wait(lock, [&] { return received - std::min(written, read) < kRing; });
            at = static_cast<size_t>(received % kRing);
            const size_t free = kRing - static_cast<size_t>(received - std::min(written, read));
            const size_t left = static_cast<size_t>(std::min<unsigned long long>(length - received, kRing));
            room = std::min<size_t>({free, kRing - at, kPiece, left});
        }
        const ssize_t n = recv(sock, ring.data() + at, room, 0);
        std::lock_guard<std::mutex> lock(mutex);
        if (n < 0) failed = true;
        if (n <= 0) {
            ended = true;
            changed.notify_all();
            break;
        }
        received += static_cast<unsigned long long>(n);
        changed.notify_all();
    }
    writer.join();
    reader.join();
    const double seconds = secondsSince(start);
    closeAll();
    return failed || (length != ~0ULL && received != length) ? -1 : seconds;
}

// Seconds of a command run as a whole process; negative on failure.
inline double commandSeconds(const std::string& command) {
    const Clock::time_point start = Clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return secondsSince(start);
}

// Median of the positive values (0 when there is none).
inline double median(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !(v > 0); }), values.end());
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The benchmark's figures: the process's original stdout. The first call
// points descriptor 1 at stderr, so that what libraries print by themselves
// (the network stack's HTTP client writes to stdout) stays off the figures.
// Call it before anything runs.
inline FILE* figures() {
    static FILE* const out = [] {
        std::fflush(stdout);
        const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        FILE* saved = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
        if (saved == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            if (saved != nullptr) std::fclose(saved);
            return stdout;
        }
        return saved;
    }();
    return out;
}

inline double ratio(double baseline, double subject) { return baseline > 0 && subject > 0 ? baseline / subject : 0; }

} // namespace zvbench
