#include "apps/play/QashSource.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zvplay {

namespace {

constexpr size_t kManifestMax = 16u << 20;
constexpr int kFetchTimeoutSeconds = 10;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// An http:// URL in its parts; false for anything else.
bool splitHttpUrl(const std::string& url, std::string* host, std::string* port, std::string* path) {
    if (!startsWith(url, "http://")) return false;
    const size_t start = 7;
    const size_t slash = url.find('/', start);
    std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    *path = slash == std::string::npos ? "/" : url.substr(slash);
    // The path has been cut off by now, so an "@" in it does not matter; one before it, as in a
    // URL with a user name, refuses the URL.
    if (authority.find('@') != std::string::npos || authority.empty()) return false;
    *port = "80";
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        *port = authority.substr(colon + 1);
        authority.resize(colon);
    }
    // getaddrinfo takes an IPv6 address without the brackets that a URL puts around it.
    if (!authority.empty() && authority.front() == '[' && authority.back() == ']') {
        authority = authority.substr(1, authority.size() - 2);
    }
    *host = authority;
    return !host->empty() && !port->empty();
}

bool fetchHttp(const std::string& url, std::string* body, std::string* error) {
    std::string host, port, path;
    if (!splitHttpUrl(url, &host, &port, &path)) {
        *error = "not an http:// URL zvplay can fetch";
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        *error = "cannot resolve " + host;
        return false;
    }
    // One bound for the whole fetch: a server that sends slowly does not
    // hold the program either.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kFetchTimeoutSeconds);
    auto leftMs = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(left.count(), 0));
    };
    int fd = -1;
    // Tries the resolved addresses in turn until one connects or the time is up. Every attempt
    // draws on the same deadline.
    for (addrinfo* a = found; a != nullptr && fd < 0 && leftMs() > 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        const int ms = std::max(leftMs(), 1); // 0 would mean no bound
        timeval timeout{ms / 1000, (ms % 1000) * 1000};
        // On Linux the send timeout bounds connect as well, so an address that does not answer
        // cannot hold the loop past the deadline.
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            // Both the loop's condition and the check after it read a negative fd as "not
            // connected".
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        *error = "cannot connect to " + host + ":" + port;
        return false;
    }
    // With HTTP/1.0 and "Connection: close" the server ends the body by closing the connection,
    // which is the end the read loop waits for.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send. It is needed here
    // because main fetches the manifest before it ignores SIGPIPE.
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    bool late = false;
    std::string answer;
    char chunk[16384];
    while (ok) {
        pollfd readable{fd, POLLIN, 0};
        const int ms = leftMs();
        if (ms <= 0 || ::poll(&readable, 1, ms) == 0) {
            ok = false;
            late = true;
            break;
        }
        // poll may return with nothing to read, or because of a signal. A read that does not wait
        // then answers EAGAIN, and the loop goes back to poll with the time that is left.
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n == 0) break;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // The extra 65536 bytes leave room for the response head; fetchQashManifest holds the body
        // itself to kManifestMax.
        if (n < 0 || answer.size() + static_cast<size_t>(n) > kManifestMax + 65536) {
            ok = false;
            break;
        }
        answer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t head = answer.find("\r\n\r\n");
    if (late) {
        *error = host + " did not send the whole manifest within " + std::to_string(kFetchTimeoutSeconds) + " s";
        return false;
    }
    if (!ok || head == std::string::npos) {
        *error = "no complete answer from " + host;
        return false;
    }
    int status = 0;
    // Only 200 counts, so a redirect is reported as an error with its status line and is not
    // followed.
    if (std::sscanf(answer.c_str(), "HTTP/%*d.%*d %d", &status) != 1 || status != 200) {
        *error = "the server answered " + answer.substr(0, answer.find("\r\n"));
        return false;
    }
    *body = answer.substr(head + 4);
    return true;
}

// The text of the JSON number member `name` in `text`, or `fallback`.
long long numberMember(const char* text, const char* name, long long fallback) {
    // The quotes and the colon are part of the key, so "bitrate" does not match inside
    // "video_bitrate". The first match counts, and a value that does not start with a number, such
    // as a quoted one, gives the fallback.
    const std::string key = std::string("\"") + name + "\":";
    const char* at = std::strstr(text, key.c_str());
    if (at == nullptr) return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(at + key.size(), &end, 10);
    return end == at + key.size() ? fallback : value;
}

std::string unescapeSlashes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '/') continue;
        out += text[i];
    }
    return out;
}

// An MD5-free cache key for a rendition URL: FNV-1a, 64 bits, in hex.
std::string keyOf(const std::string& url) {
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : url) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "zvplay-qash-%016llx", h);
    return text;
}

// Has the form of rewriteQashUrls' callback, with the engine passed as opaque. When the engine
// answers no address, the URL itself stays in the manifest, so the rendition keeps a source.
std::string throughLoader(const std::string& url, void* opaque) {
    auto* engine = static_cast<ondrix::zvvideoengine::ZVVideoEngine*>(opaque);
    const std::string key = keyOf(url);
    const std::string address = engine->mdlProxyUrl(url.c_str(), key.c_str(), "");
    return address.empty() ? url : address;
}

} // namespace

bool looksLikeQash(const std::string& input) {
    std::string path = input.substr(0, input.find_first_of("?#"));
    if (path.size() < 5) return false;
    std::string tail = path.substr(path.size() - 5);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".qash";
}

bool fetchQashManifest(const std::string& input, std::string* manifest, std::string* error) {
    if (startsWith(input, "https://")) {
        *error = "zvplay fetches manifests from files and http:// URLs; save an https manifest to a file first";
        return false;
    }
    if (startsWith(input, "http://")) {
        if (!fetchHttp(input, manifest, error)) return false;
    } else {
        std::ifstream in(input, std::ios::binary);
        if (!in) {
            *error = "cannot read " + input;
            return false;
        }
        std::ostringstream text;
        text << in.rdbuf();
        *manifest = text.str();
    }
    // For a file this is the only bound, checked once the whole text has been read.
    if (manifest->size() > kManifestMax) {
        *error = "the manifest is larger than 16 MiB";
        return false;
    }
    if (manifest->find("_list") == std::string::npos && manifest->find("PlayInfoList") == std::string::npos) {
        *error = "no representation list in the manifest";
        return false;
    }
    return true;
}

std::string rewriteQashUrls(const std::string& manifest, std::string (*rewrite)(const std::string& url, void* opaque),
                            void* opaque) {
    static const char* const kKeys[] = {"\"main_url\"", "\"backup_url_1\"", "\"MainPlayUrl\"", "\"BackupPlayUrl\""};
    std::string out;
    size_t at = 0;
    for (;;) {
        // The next URL member of any of the names.
        size_t next = std::string::npos;
        size_t keyLength = 0;
        for (const char* key : kKeys) {
            const size_t k = manifest.find(key, at);
            // Keeps the key that comes first in the text, whatever its place in kKeys. A key that
            // is not found gives npos, which is never below next.
            if (k < next) {
                next = k;
                keyLength = std::strlen(key);
            }
        }
        if (next == std::string::npos) break;
        const size_t colon = manifest.find_first_not_of(" \t\r\n", next + keyLength);
        const size_t open = colon == std::string::npos || manifest[colon] != ':'
                                ? std::string::npos
                                : manifest.find_first_not_of(" \t\r\n", colon + 1);
        const size_t close = open == std::string::npos || manifest[open] != '"' ? std::string::npos
                                                                                : manifest.find('"', open + 1);
        // The name is not followed by a colon and a quoted text, as with null. It is copied
        // unchanged and the search goes on behind it, so the loop still advances.
        if (close == std::string::npos) {
            out += manifest.substr(at, next + keyLength - at);
            at = next + keyLength;
            continue;
        }
        // Copies up to and including the opening quote. The closing quote is left for the next
        // copy, since at then points to it. The new address goes in without escaped slashes, which
        // JSON permits.
        out += manifest.substr(at, open + 1 - at);
        out += rewrite(unescapeSlashes(manifest.substr(open + 1, close - open - 1)), opaque);
        at = close;
    }
    out += manifest.substr(at);
    return out;
}

std::vector<int> qashVideoBitrates(const std::string& manifest) {
    std::vector<int> out;
    const size_t list = manifest.find("\"dynamic_video_list\"");
    if (list == std::string::npos) return out;
    // The search stops at the first "]" after the list's name, which keeps bitrates that stand
    // behind it out of the ladder.
    const size_t end = manifest.find(']', list);
    size_t at = list;
    while ((at = manifest.find("\"bitrate\":", at)) != std::string::npos && at < end) {
        at += 10;
        const int value = std::atoi(manifest.c_str() + at);
        if (value > 0) out.push_back(value);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

QashBandwidthStrategy::QashBandwidthStrategy(std::vector<int> videoBitrates) : mLadder(std::move(videoBitrates)) {
    std::sort(mLadder.begin(), mLadder.end());
}

// Speed is in bytes and bitrates are in bits, hence the 8. At 1000000 bytes per second a bitrate
// must be below 4000000: from 1000000, 2500000 and 5000000 the answer is 2500000. A speed of 0
// answers -1.
int QashBandwidthStrategy::choose(long long bytesPerSecond) const {
    if (bytesPerSecond <= 0 || mLadder.empty()) return -1;
    int answer = mLadder.front();
    for (int b : mLadder) {
        if (static_cast<long long>(b) * 2 < bytesPerSecond * 8) answer = b;
    }
    return answer;
}

int QashBandwidthStrategy::step(int current, long long aheadMs) const {
    const auto at = std::find(mLadder.begin(), mLadder.end(), current);
    // A bitrate that is not exactly on the ladder has no neighbours to step to. At either end of
    // the ladder the answer is also -1, so a step never leaves it.
    if (at == mLadder.end()) return -1;
    if (aheadMs >= kStepUpAheadMs && at + 1 != mLadder.end()) return *(at + 1);
    if (aheadMs < kStepDownAheadMs && at != mLadder.begin()) return *(at - 1);
    return -1;
}

int QashBandwidthStrategy::probeBitrate(const char* probe) {
    if (probe == nullptr) return -1;
    const long long speed = numberMember(probe, "download_speed", 0);
    if (speed > 0) return choose(speed);
    // Nothing measured (reads through the loader): how far the fetched media
    // runs ahead of the demuxer decides one step.
    const long long fetched = numberMember(probe, "mdl_read_timestamp", -1);
    const long long read = numberMember(probe, "player_read_timestamp", -1);
    const long long current = numberMember(probe, "bitrate", -1);
    // The step needs both timestamps and the current bitrate. Fetched up to 9000 with the demuxer
    // at 2000 is 7000 ahead, which is past kStepUpAheadMs and asks for one step up.
    if (fetched < 0 || read < 0 || current <= 0) return -1;
    return step(static_cast<int>(current), fetched - read);
}

void startQashPlay(ondrix::zvvideoengine::ZVVideoEngine& engine, std::string manifest, bool mdl, QashPlay* play) {
    using namespace ondrix::zvvideoengine;
    if (mdl) {
        engine.setEnableMdl(true);
        // Only the URLs change here, so the bitrates read from the rewritten manifest are those of
        // the original text.
        manifest = rewriteQashUrls(manifest, &throughLoader, &engine);
    }
    play->strategy.reset(new QashBandwidthStrategy(qashVideoBitrates(manifest)));
    engine.setIntOption(ZVVideoEngineOptionPlayType, ZVVideoEnginePlayTypeOnDemand);
    engine.setIntOption(ZVVideoEngineOptionAdaptiveSwitch, 1);
    // The engine gets a plain pointer to an object that play owns. main therefore declares its
    // QashPlay outside the play's branches and resets the engine before it goes.
    engine.setAbrStrategy(play->strategy.get());
    engine.setDirectUrl(("mem://qash" + manifest).c_str());
}

} // namespace zvplay
