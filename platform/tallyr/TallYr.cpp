// The analytics stand-in: events become lines of "<dbDir>/events.log" and,
// with a collector address, HTTP POSTs to it.

#include "platform/tallyr/TallYr.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Keeps the entry points exported even when the library is built with hidden visibility.
#define TALLYR_API __attribute__((visibility("default")))

namespace {

// Process-wide settings shared by the C entry points, each of which locks `mutex` before touching
// them. `launched` gates TallYr_onEvent().
struct State {
    std::mutex mutex;
    bool logEnabled = false;
    long long deviceId = 0;
    std::string dbDir;
    std::string appId;
    std::string region;
    std::vector<std::pair<std::string, std::string>> headers;
    bool launched = false;
    std::string serverUrl;
};

State& state() {
    static State s;
    return s;
}

// Opens a file of ours for writing: made 0600 (an existing one too), never
// through a link in its place. Appends, or starts it empty.
FILE* openPrivate(const std::string& path, bool append) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link; links in
    // parent directories are still followed.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return nullptr;
    // The mode given to open() counts only for a new file and is cut by the umask, so it is set
    // again here.
    fchmod(fd, 0600);
    FILE* f = fdopen(fd, append ? "a" : "w");
    // On success the stream owns the descriptor and fclose() closes it; on failure it is still
    // ours to close.
    if (f == nullptr) close(fd);
    return f;
}

bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over a leading slash: "/a/b" gives "/a", then "/a/b" once
        // find() returns npos and substr() takes the whole string.
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty() || part == ".") continue;
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    // EEXIST above is also what a plain file in the way reports, so the final path is checked to
    // be a directory.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The engine's collector address, looked up by its exported name.
std::string collectorUrl() {
    // dlsym gives the address of the exported variable, itself a char pointer, hence the extra
    // level. A missing symbol or a null value gives an empty address, and events are then only
    // logged.
    auto* slot = static_cast<const char* const*>(dlsym(RTLD_DEFAULT, "ondrixengine_tallyr_server_url"));
    return slot != nullptr && *slot != nullptr ? std::string(*slot) : std::string();
}

bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // send() may take only part of the data, so the loop continues from `done`. MSG_NOSIGNAL
        // turns a closed connection into an error instead of a SIGPIPE that could end the host
        // process.
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// POSTs body to an http:// URL and reads the status line; false on any
// failure. Bounded by 2-second socket timeouts.
bool post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
          const std::string& body) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    const std::string rest = url.substr(scheme.size());
    // For "collector:8080/in" this gives hostPort "collector:8080", path "/in", host "collector"
    // and port "8080". Without a slash, substr(0, npos) takes everything and the path becomes "/".
    const size_t slash = rest.find('/');
    const std::string hostPort = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = hostPort;
    std::string port = "80";
    const size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
    }
    // A line break in the path would end the request line early and turn the rest into headers.
    if (host.empty() || path.find_first_of("\r\n") != std::string::npos) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
    int fd = -1;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        // Set before connect(), because on Linux the send timeout bounds connecting as well. Each
        // address tried gets its own two seconds.
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        close(fd);
        // Reset so that, after the last address fails, the check below sees no socket.
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) return false;
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + hostPort +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    for (const auto& h : headers) {
        // A header containing a line break is skipped; the request still goes out with the others.
        if ((h.first + h.second).find_first_of("\r\n") != std::string::npos) continue;
        request += h.first + ": " + h.second + "\r\n";
    }
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    bool ok = sendAll(fd, request);
    if (ok) {
        char buf[64];
        ssize_t n;
        do {
            n = recv(fd, buf, sizeof(buf), 0);
        } while (n < 0 && errno == EINTR);
        // Twelve bytes hold "HTTP/1.1 " and the three status digits: "HTTP/1.1 204" succeeds,
        // "HTTP/1.1 404" does not. The rest of the response is not read.
        ok = n >= 12 && std::string(buf, 9) == "HTTP/1.1 " && buf[9] == '2';
    }
    close(fd);
    return ok;
}

} // namespace

extern "C" {

TALLYR_API int TallYr_setLogEnabled(int enabled) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.logEnabled = enabled != 0;
    return 0;
}

TALLYR_API int TallYr_setDeviceId(long long deviceId) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.deviceId = deviceId;
    return 0;
}

TALLYR_API int TallYr_setDbDir(const char* dir) {
    if (dir == nullptr || dir[0] == '\0') return -1;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.dbDir = dir;
    return 0;
}

TALLYR_API int TallYr_init(const char* appId, const char* region) {
    // Empty strings pass here; an empty appId is turned down later by TallYr_launch().
    if (appId == nullptr || region == nullptr) return -1;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.appId = appId;
    s.region = region;
    return 0;
}

TALLYR_API int TallYr_addCustomHeader(const char* name, const char* value) {
    if (name == nullptr || name[0] == '\0' || value == nullptr) return -1;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Headers accumulate: adding the same name twice sends both.
    s.headers.emplace_back(name, value);
    return 0;
}

TALLYR_API int TallYr_launch(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Needs TallYr_init() and TallYr_setDbDir() first. The directories are created here, before
    // any event is written.
    if (s.appId.empty() || s.dbDir.empty() || !makeDirs(s.dbDir)) return -1;
    // Looked up once per launch; a later change of the engine's variable takes effect with the
    // next launch.
    s.serverUrl = collectorUrl();
    s.launched = true;
    return 0;
}

TALLYR_API int TallYr_onEvent(const char* name, const char* json) {
    if (name == nullptr || name[0] == '\0' || json == nullptr) return -1;
    State& s = state();
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.launched) return -1;
        // A JSON text has no raw line break inside its strings: dropping the
        // layout's line breaks keeps the event on one line.
        std::string line = std::string(name) + "\t";
        for (const char* p = json; *p != '\0'; ++p) {
            if (*p != '\n' && *p != '\r') line += *p;
        }
        line += "\n";
        FILE* f = openPrivate(s.dbDir + "/events.log", true);
        if (f == nullptr) return -1;
        const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
        // fclose() flushes the buffer, so a full disk may show up only here. It stands first in
        // the condition so that the file is closed even after a short write.
        if (std::fclose(f) != 0 || !written) return -1;
        // Copied so that post(), which can block for seconds, runs without the lock and does not
        // hold up other callers.
        url = s.serverUrl;
        headers = s.headers;
        headers.emplace_back("X-TallYr-App", s.appId);
        headers.emplace_back("X-TallYr-Device", std::to_string(s.deviceId));
        headers.emplace_back("X-TallYr-Event", name);
    }
    if (url.empty()) return 0;
    // The body is the original JSON, line breaks included. A -1 from here comes after the event
    // has been logged, so calling again logs it a second time.
    return post(url, headers, json) ? 0 : -1;
}

TALLYR_API int TallYr_terminate(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Clears only the flag: settings and headers stay, so TallYr_launch() can start again without
    // repeating the setup.
    s.launched = false;
    return 0;
}

} // extern "C"
