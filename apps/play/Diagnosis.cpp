#include "apps/play/Diagnosis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "zvvideoengine/ZVVideoEngine.h"

namespace zvplay {

const char* const kNoSuchFileText = "no such file";
const char* const kMoovMissingText = "the MP4 index (moov) is missing: the file is incomplete or damaged";
const char* const kCertificateRefused = "the server's certificate failed verification: ";
const char* const kCertificateUnverified =
    "the server's certificate failed verification (not trusted, expired or for another name)";

namespace {

const char* const kVerifierFailed = "certificate verification failed for ";

} // namespace

namespace {

const char* reasonOf(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

std::string httpText(int status) {
    std::string text = "the server answered HTTP " + std::to_string(status);
    const char* reason = reasonOf(status);
    if (reason[0] != '\0') text += std::string(" ") + reason;
    return text;
}

std::string errnoText(int error) {
    switch (error) {
    case ECONNREFUSED: return "the connection was refused (nothing listens at that address)";
    case ETIMEDOUT: return "the server did not answer in time";
    case EHOSTUNREACH:
    case ENETUNREACH: return "the server cannot be reached";
    case ECONNRESET: return "the server closed the connection";
    case ENOENT: return kNoSuchFileText;
    case EACCES: return "permission denied";
    case EISDIR: return "it is a folder, not a media file";
    default: return std::strerror(error);
    }
}

// A whole number that follows `key` in `line`; false when there is none.
bool numberAfter(const std::string& line, const char* key, long* value) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return false;
    const char* start = line.c_str() + at + std::strlen(key);
    char* end = nullptr;
    errno = 0;
    *value = std::strtol(start, &end, 10);
    return end != start && errno == 0;
}

} // namespace

std::string engineErrorText(int code) {
    const char* player = ondrix::zvvideoengine::playerErrorToString(code);
    if (player[0] != '\0') return player;
    if (code <= -30100 && code > -30600) return httpText(-code - 30000);
    // -1 is the engine's failure without a reason, not EPERM.
    if (code == -1) return std::string();
    if (code < 0 && code > -4096) return errnoText(-code);
    if (code < -4096 && (code > -499000 || code < -500000)) return ffmpegErrorText(code);
    return std::string();
}

std::string ffmpegErrorText(int code) {
    switch (code) {
    case AVERROR_HTTP_BAD_REQUEST: return httpText(400);
    case AVERROR_HTTP_UNAUTHORIZED: return httpText(401);
    case AVERROR_HTTP_FORBIDDEN: return httpText(403);
    case AVERROR_HTTP_NOT_FOUND: return httpText(404);
    case AVERROR_HTTP_OTHER_4XX: return "the server answered with an HTTP client error (4xx)";
    case AVERROR_HTTP_SERVER_ERROR: return "the server answered with an HTTP server error (5xx)";
    case AVERROR_INVALIDDATA: return "the data is not media that FFmpeg can read";
    case AVERROR_EXIT: return "interrupted";
    case AVERROR_EOF: return "the input ended unexpectedly";
    case AVERROR_DEMUXER_NOT_FOUND: return "no demuxer takes this input";
    case AVERROR_PROTOCOL_NOT_FOUND: return "the address's scheme is not supported";
    default: break;
    }
    if (code < 0 && code > -4096) return errnoText(-code);
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

bool isUrl(const std::string& source) {
    const size_t colon = source.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        const char c = source[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
    }
    return true;
}

bool hasCredentials(const std::string& url) {
    if (!isUrl(url)) return false;
    const size_t authority = url.find("://") + 3;
    const size_t end = url.find_first_of("/?#", authority);
    const size_t at = url.find('@', authority);
    return at != std::string::npos && (end == std::string::npos || at < end);
}

std::string urlForScreen(const std::string& source) {
    if (!isUrl(source)) return source;
    std::string text = source;
    const size_t authority = text.find("://") + 3;
    size_t end = text.find_first_of("/?#", authority);
    if (end == std::string::npos) end = text.size();
    const size_t at = end > authority ? text.rfind('@', end - 1) : std::string::npos;
    if (at != std::string::npos && at >= authority) {
        text.replace(authority, at - authority + 1, "***@");
        end = authority + 4 + (end - at - 1);
    }
    const size_t query = text.find_first_of("?#", end);
    if (query != std::string::npos) text.replace(query, std::string::npos, "?...");
    return text;
}

std::string localFileProblem(const std::string& path) {
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) {
        return errnoText(errno);
    }
    if (S_ISDIR(st.st_mode)) return errnoText(EISDIR);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoText(errno);
    ::close(fd);
    if (S_ISREG(st.st_mode) && st.st_size == 0) return "the file is empty";
    return std::string();
}

void CauseLog::note(const char* text) {
    if (text == nullptr) return;
    const std::string line = text;
    // The engine's verifier names the check that failed:
    // "certificate verification failed for host:port: words (result n)".
    size_t at = line.find(kVerifierFailed);
    if (at != std::string::npos) {
        const size_t colon = line.find(": ", at + std::strlen(kVerifierFailed));
        const size_t end = line.rfind(" (result ");
        if (colon != std::string::npos && end != std::string::npos && end > colon + 2) {
            add(kCertificateRefused + line.substr(colon + 2, end - colon - 2));
        } else {
            add(kCertificateUnverified);
        }
        return;
    }
    // FFmpeg's TLS names a host name mismatch only.
    if (line.find("The certificate's owner does not match hostname") != std::string::npos) {
        add(std::string(kCertificateRefused) + "the certificate is for another host name");
        return;
    }
    if (line.find("Peer certificate failed verification") != std::string::npos ||
        line.find("certificate verify failed") != std::string::npos) {
        add(kCertificateUnverified);
        return;
    }
    // "Connection to tcp://host:port failed: reason"
    at = line.find("Connection to tcp://");
    if (at != std::string::npos) {
        const size_t start = at + std::strlen("Connection to tcp://");
        const size_t end = line.find(" failed: ", start);
        if (end != std::string::npos) {
            std::string reason = line.substr(end + std::strlen(" failed: "));
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
            std::string target = line.substr(start, end - start);
            target = target.substr(0, target.find_first_of("?/"));
            add("connecting to " + target + " failed: " + reason);
        }
        return;
    }
    at = line.find("Failed to resolve hostname ");
    if (at != std::string::npos) {
        std::string host = line.substr(at + std::strlen("Failed to resolve hostname "));
        host = host.substr(0, host.find(':'));
        add("the host name " + host + " could not be resolved");
        return;
    }
    long value = 0;
    if (numberAfter(line, "HTTP error ", &value)) {
        add(httpText(static_cast<int>(value)));
        return;
    }
    // The loader's open of a URL: the FFmpeg code of its failure.
    if (line.find("mdl open failed") != std::string::npos && numberAfter(line, "ret: ", &value)) {
        const int code = static_cast<int>(value);
        // -499495 only marks a failure the loader knows to be final; other lines and the probe name it.
        if (code != AVERROR_EXIT && code != AVERROR(EIO) && code != 0 && code != -499495) add(ffmpegErrorText(code));
        return;
    }
    if (line.find("Stream ends prematurely") != std::string::npos) {
        add("the server's answer ended before its announced length");
        return;
    }
    if (line.find("moov atom not found") != std::string::npos) {
        add(kMoovMissingText);
        return;
    }
}

std::vector<std::string> CauseLog::causes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    // A named check says more than the verification's failure alone.
    const bool named = std::any_of(mCauses.begin(), mCauses.end(), [](const std::string& cause) {
        return cause.rfind(kCertificateRefused, 0) == 0;
    });
    std::vector<std::string> causes;
    for (const std::string& cause : mCauses) {
        if (!(named && cause == kCertificateUnverified)) causes.push_back(cause);
    }
    return causes;
}

void CauseLog::add(std::string cause) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::string& known : mCauses) {
        if (known == cause) return;
    }
    if (mCauses.size() < 6) mCauses.push_back(std::move(cause));
}

} // namespace zvplay
