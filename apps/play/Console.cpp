#include "apps/play/Console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZVPLAY_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZVPLAY_SANITIZED 1
#endif
#ifdef ZVPLAY_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace zvplay {

namespace {

// A private copy of `fd` above the standard three; /dev/null when fd is closed.
int keep(int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return copy >= 0 ? copy : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

} // namespace

bool Console::open(const std::string& logPath, bool verbose, std::string* error) {
    int logFd = -1;
    if (!logPath.empty()) {
        logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0) {
            *error = "cannot write the log file " + logPath + ": " + std::strerror(errno);
            return false;
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const int outFd = keep(STDOUT_FILENO);
    const int errFd = keep(STDERR_FILENO);
    int sinkFd = logFd;
    if (sinkFd < 0) sinkFd = verbose ? errFd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (outFd < 0 || errFd < 0 || sinkFd < 0 || dup2(sinkFd, STDOUT_FILENO) < 0 || dup2(sinkFd, STDERR_FILENO) < 0) {
        *error = std::string("cannot set up the output: ") + std::strerror(errno);
        return false;
    }
    if (sinkFd != logFd && sinkFd != errFd) ::close(sinkFd);
    // What libraries print to stdout reaches the log in order with the rest.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    mErrIsTerminal = isatty(errFd) != 0;
    mOut = fdopen(outFd, "w");
    mErr = fdopen(errFd, "w");
    if (mOut == nullptr || mErr == nullptr) {
        *error = std::string("cannot set up the output: ") + std::strerror(errno);
        return false;
    }
    std::setvbuf(mErr, nullptr, _IOLBF, 0);
    if (logFd >= 0) {
        mLog = fdopen(logFd, "a");
        if (mLog != nullptr) std::setvbuf(mLog, nullptr, _IOLBF, 0);
    }
#ifdef ZVPLAY_SANITIZED
    // Sanitizer reports stay on the screen, not in the log.
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(errFd)));
#endif
    return true;
}

} // namespace zvplay
