/*
 * Opens, connects, listens on and waits for sockets in a way that can be interrupted. Long waits
 * are cut into polls of at most YQN_POLLING_TIME so that the interrupt callback is asked between
 * them: yqn_poll_interrupt does this for accepting and connecting, yqn_network_wait_fd_timeout for
 * a descriptor's readiness to read or write, where it also consults the wait-state hook.
 * yqn_connect_parallel races several addresses through startAttempt, hands over one socket and
 * closes the rest. Failed waits and connects come back as negative error codes. Timeouts run on
 * the monotonic clock, while event times use the wall clock.
 */
#include "network/libyqn/libnetwork/YQNNetwork.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "network/libyqn/libnetwork/YQNNetInfo.h"
#include "network/libyqn/libnetwork/YQNTls.h"
#include "network/libyqn/libutil/YQNUrlUtils.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

#define UNIT "network"

namespace {

// Wall-clock milliseconds for event values only; a deadline built on this would shift whenever the
// system clock is set.
int64_t nowMs() { return av_gettime() / 1000; }

struct Attempt {
    int fd;
    int64_t deadline; // monotonic µs
    const struct addrinfo* addr;
};

// The numeric flags keep getnameinfo from doing a reverse lookup, which could block. On failure
// both buffers still hold a terminated string, so callers can print them unchecked.
void numericAddress(const struct addrinfo* ai, char* host, size_t hostSize, char* port, size_t portSize) {
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, host, hostSize, port, portSize, NI_NUMERICHOST | NI_NUMERICSERV)) {
        av_strlcpy(host, "unknown", hostSize);
        av_strlcpy(port, "unknown", portSize);
    }
}

// Starts one attempt: 1 connected at once, 0 pending, or an error (the socket
// is closed).
int startAttempt(Attempt* attempt, const struct addrinfo** next, int timeoutMs, YQNURLContext* h,
                 YQNCustomizeFd customize, void* customizeCtx) {
    const struct addrinfo* ai = *next;
    char host[NI_MAXHOST], port[NI_MAXSERV];
    numericAddress(ai, host, sizeof(host), port, sizeof(port));
    YQN_LL(h, AV_LOG_VERBOSE, UNIT, "Starting connection attempt to %s port %s\n", host, port);
    *next = ai->ai_next;
    // The list has already moved on at this point, so an address whose socket cannot be created is
    // still used up and the caller's loop makes progress.
    attempt->fd = yqn_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (attempt->fd < 0) return AVERROR(errno);
    // Widened before multiplying: 3,000,000 ms times 1000 would overflow a 32-bit int.
    attempt->deadline = av_gettime_relative() + static_cast<int64_t>(timeoutMs) * 1000;
    attempt->addr = ai;
    yqn_ff_socket_nonblock(attempt->fd, 1);
    // Runs before connect, so whatever the caller sets on the descriptor is in place when the
    // connection starts.
    if (customize) customize(customizeCtx, attempt->fd);
    int ret;
    for (;;) {
        if (!connect(attempt->fd, ai->ai_addr, ai->ai_addrlen)) return 1;
        const int err = errno;
        if (err == EINTR) {
            if (yqn_ff_check_interrupt(&h->interrupt_callback)) {
                ret = AVERROR_EXIT;
                break;
            }
            continue;
        }
        // The connection goes on in the background. The descriptor stays open, and the caller must
        // poll it for writability and then read SO_ERROR.
        if (err == EINPROGRESS || err == EAGAIN) return 0;
        ret = AVERROR(err);
        break;
    }
    close(attempt->fd);
    attempt->fd = -1;
    return ret;
}

} // namespace

extern "C" {

int yqn_network_init(void) {
    // One process-wide library reference, taken once: the matching close has
    // nothing to release.
    static const int once = yqn_tls_init();
    (void)once;
    return 1;
}

void yqn_network_close(void) {}

int yqn_socket(int af, int type, int proto) {
    // Setting the flag at creation leaves no moment in which another thread's fork and exec could
    // inherit the descriptor. EINVAL may mean the kernel does not know the flag, so the socket is
    // then created plain and marked afterwards.
    int fd = socket(af, type | SOCK_CLOEXEC, proto);
    if (fd == -1 && errno == EINVAL) {
        fd = socket(af, type, proto);
        if (fd != -1 && fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
            YQN_LL(nullptr, AV_LOG_DEBUG, UNIT, "Failed to set close on exec\n");
        }
    }
    // SIGPIPE is suppressed per send (MSG_NOSIGNAL).
    return fd;
}

int yqn_ff_socket_nonblock(int socket, int enable) {
    // The current flags are read first so that only O_NONBLOCK changes and the other status flags
    // survive.
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0) return flags;
    return fcntl(socket, F_SETFL, enable ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

int yqn_ff_inet_aton(const char* str, struct in_addr* add) { return inet_aton(str, add); }

int yqn_network_wait_fd(int fd, int write) {
    const short event = write ? POLLOUT : POLLIN;
    struct pollfd p = {fd, event, 0};
    const int ret = poll(&p, 1, YQN_POLLING_TIME);
    if (ret < 0) return AVERROR(errno);
    // An error or hang-up counts as ready, because the read or write that follows will then return
    // at once and deliver the actual condition.
    return (p.revents & (event | POLLERR | POLLHUP)) ? 0 : AVERROR(EAGAIN);
}

int yqn_network_wait_checks(YQNURLContext* h, int write, int64_t respone_timeout, int64_t* send_time,
                            const AVNetIOInterruptCB* int_cb) {
    if (yqn_ff_check_interrupt(int_cb)) return AVERROR_EXIT;
    // Without a context or a wait-state hook only the interrupt can stop the wait.
    if (!h || !int_cb || !int_cb->wait_state) return 0;
    switch (int_cb->wait_state(h)) {
    case 1:
        if (!write && respone_timeout > 0 && send_time) {
            const int64_t now = av_gettime_relative();
            // Zero means the timer is not running, so the first check only stamps the time. The
            // caller owns the value and it persists between waits. With a stamp of 5,000,000 and a
            // limit of 2,000,000, a check at 7,000,000 still passes and one at 7,000,001 fails.
            if (!*send_time) {
                *send_time = now;
                YQN_LL(h, AV_LOG_INFO, UNIT, "sendTime:%lld", static_cast<long long>(*send_time));
            } else if (now - *send_time > respone_timeout) {
                YQN_LL(h, AV_LOG_INFO, UNIT, "sendTime:%lld,yqn_av_gettime():%lld,responeTimeout:%lld",
                       static_cast<long long>(*send_time), static_cast<long long>(now),
                       static_cast<long long>(respone_timeout));
                return YQN_ERROR_RESPONSE_TIMEOUT;
            }
        }
        return 0;
    case 2: return YQN_ERROR_WAIT_ERIY;
    case 3: return YQN_ERROR_WAIT_ECFF;
    case 4: return YQN_ERROR_WAIT_ECFR;
    case 5: return YQN_ERROR_WAIT_ECFE;
    case 6: return YQN_ERROR_WAIT_ECFA;
    case 7: return YQN_ERROR_WAIT_ECFT;
    // Any other answer, including a negative one, lets the wait go on.
    default: return 0;
    }
}

int yqn_network_wait_fd_timeout(YQNURLContext* h, int fd, int write, int64_t timeout, int64_t respone_timeout,
                                int64_t* send_time, const AVNetIOInterruptCB* int_cb) {
    int64_t waitStart = 0;
    for (;;) {
        int ret = yqn_network_wait_checks(h, write, respone_timeout, send_time, int_cb);
        if (ret) return ret;
        ret = yqn_network_wait_fd(fd, write);
        if (ret != AVERROR(EAGAIN)) return ret;
        if (timeout > 0) {
            // The clock starts after the first empty poll, so the wait can outlast `timeout` by a
            // few slices. With 250,000 µs it starts at about 100 ms, finds 100 and 200 ms elapsed
            // on the next two polls, and gives up at about 400 ms.
            if (!waitStart) {
                waitStart = av_gettime_relative();
            } else if (av_gettime_relative() - waitStart > timeout) {
                return AVERROR(ETIMEDOUT);
            }
        }
    }
}

int yqn_poll_interrupt(struct pollfd* p, nfds_t nfds, int timeout, const AVNetIOInterruptCB* cb) {
    const int64_t deadline = timeout > 0 ? av_gettime_relative() + static_cast<int64_t>(timeout) * 1000 : 0;
    for (;;) {
        if (yqn_ff_check_interrupt(cb)) return AVERROR_EXIT;
        int slice = YQN_POLLING_TIME;
        if (deadline) {
            const int64_t remaining = deadline - av_gettime_relative();
            if (remaining <= 0) return AVERROR(ETIMEDOUT);
            // The last slice is rounded up to a whole millisecond: 40,500 µs left gives 41 ms, and
            // 250 µs gives 1 ms. Rounding down would give 0 and spin until the deadline passed.
            if (remaining < static_cast<int64_t>(slice) * 1000) slice = static_cast<int>((remaining + 999) / 1000);
        }
        const int ret = poll(p, nfds, slice);
        if (ret > 0) return ret;
        if (ret < 0) {
            if (errno == EINTR) continue; // a signal: ask the interrupt, then wait out the rest
            return AVERROR(errno);
        }
    }
}

int yqn_listen(int fd, const struct sockaddr* addr, socklen_t addrlen) {
    const int reuse = 1;
    // Allows binding to a port whose earlier connections are still in TIME_WAIT. A failure is only
    // logged, since bind may succeed anyway.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse))) {
        YQN_LL(nullptr, AV_LOG_WARNING, UNIT, "setsockopt(SO_REUSEADDR) failed\n");
    }
    if (bind(fd, addr, addrlen)) return AVERROR(errno);
    if (listen(fd, 1)) return AVERROR(errno);
    return 0;
}

int yqn_accept(int fd, int timeout, YQNURLContext* h) {
    struct pollfd lp = {fd, POLLIN, 0};
    // The wait happens in the poll rather than in accept, so the interrupt and the timeout apply
    // to it.
    int ret = yqn_poll_interrupt(&lp, 1, timeout, h ? &h->interrupt_callback : nullptr);
    if (ret < 0) return ret;
    ret = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (ret < 0) return AVERROR(errno);
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so it is set
    // here.
    if (yqn_ff_socket_nonblock(ret, 1) < 0) YQN_LL(h, AV_LOG_DEBUG, UNIT, "ff_socket_nonblock failed\n");
    return ret;
}

int yqn_listen_bind(int fd, const struct sockaddr* addr, socklen_t addrlen, int timeout, YQNURLContext* h) {
    int ret = yqn_listen(fd, addr, addrlen);
    if (ret < 0) return ret;
    ret = yqn_accept(fd, timeout, h);
    // On failure the listening socket stays open and still belongs to the caller; only success
    // replaces it with the client's descriptor.
    if (ret < 0) return ret;
    close(fd);
    return ret;
}

// Leaves `fd` open on failure, so the caller must close it. `will_try_next` changes only how a
// failure is logged. The end event is raised on failure as well as on success, so it does not by
// itself mean connected.
int yqn_listen_connect(int fd, const struct sockaddr* addr, socklen_t addrlen, int timeout, YQNURLContext* h,
                       int will_try_next) {
    struct pollfd p = {fd, POLLOUT, 0};
    yqn_ff_socket_nonblock(fd, 1);
    yqn_av_net_info(h, YQN_NET_INFO_TCP_CONNECT_START, nowMs(), nullptr);
    yqn_socket_event_create(h, fd, -1);
    int ret = 0;
    while (connect(fd, addr, addrlen)) {
        ret = AVERROR(errno);
        if (ret == AVERROR(EINTR)) {
            if (h && yqn_ff_check_interrupt(&h->interrupt_callback)) {
                ret = AVERROR_EXIT;
                break;
            }
            // Cleared because the retried connect may succeed at once, which ends the loop with
            // `ret` as the result.
            ret = 0;
            continue;
        }
        if (ret == AVERROR(EINPROGRESS) || ret == AVERROR(EAGAIN)) {
            ret = yqn_poll_interrupt(&p, 1, timeout, h ? &h->interrupt_callback : nullptr);
            if (ret < 0) break;
            int err = 0;
            socklen_t optlen = sizeof(err);
            // Writability only says that the attempt has finished. SO_ERROR tells how: 0 is a
            // connection and gives a `ret` of 0, anything else is the reason it failed.
            ret = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &optlen) ? AVERROR(errno) : AVERROR(err);
            if (ret) {
                char errbuf[100];
                av_strerror(ret, errbuf, sizeof(errbuf));
                const std::string url = yqn_url_for_log(h ? h->filename : "");
                if (will_try_next) {
                    YQN_LL(h, AV_LOG_WARNING, UNIT, "Connection to %s failed (%s), trying next address\n",
                           url.c_str(), errbuf);
                } else {
                    YQN_LL(h, AV_LOG_ERROR, UNIT, "Connection to %s failed: %s\n", url.c_str(), errbuf);
                }
            }
        }
        break;
    }
    yqn_av_net_info(h, YQN_NET_INFO_TCP_CONNECT_END, nowMs(), nullptr);
    return ret;
}

void yqn_print_address_list(YQNURLContext* h, const struct addrinfo* addr, const char* title) {
    char text[1024] = "";
    YQN_LL(h, AV_LOG_DEBUG, UNIT, "%s:\n", title);
    for (; addr; addr = addr->ai_next) {
        char host[NI_MAXHOST], port[NI_MAXSERV];
        numericAddress(addr, host, sizeof(host), port, sizeof(port));
        YQN_LL(h, AV_LOG_DEBUG, UNIT, "Address %s port %s\n", host, port);
        if (strlen(text) + strlen(host) + 1 < sizeof(text)) {
            av_strlcat(text, host, sizeof(text));
            av_strlcat(text, ",", sizeof(text));
        }
    }
    yqn_av_net_info(h, YQN_NET_INFO_IP_LIST, 0, text);
}

// `base` is the last entry known to be in its final place, and `next` is the link to the entry
// under test. Entries of the base's family are skipped until one of another family is found and
// moved up. The list 6a 6b 4a 4b becomes 6a 4a 6b 4b: 4a moves behind 6a, 6b becomes the base, and
// 4b already follows it. When one family runs out, the rest keep their order. Only links change,
// so entries are neither copied nor freed.
void yqn_interleave_addrinfo(struct addrinfo* base) {
    if (!base) return;
    struct addrinfo** next = &base->ai_next;
    while (*next) {
        struct addrinfo* cur = *next;
        if (cur->ai_family == base->ai_family) {
            next = &cur->ai_next;
            continue;
        }
        if (cur == base->ai_next) {
            // Already alternating here: step on.
            base = cur;
            next = &base->ai_next;
            continue;
        }
        // Move cur directly behind base; the entry after it becomes the base.
        *next = cur->ai_next;
        cur->ai_next = base->ai_next;
        base->ai_next = cur;
        base = cur->ai_next;
    }
}

// `h` must not be null, as its interrupt callback and filename are used directly. The entries at 0
// to count-1 of `attempts` and `pfd` describe the same sockets in the same order, and each of
// those sockets is open. An empty list returns the initial EIO.
int yqn_connect_parallel(struct addrinfo* addrs, int timeout_ms_per_address, int parallel, YQNURLContext* h, int* fd,
                         YQNCustomizeFd customize_fd, void* customize_ctx, const struct addrinfo** winner) {
    Attempt attempts[3];
    struct pollfd pfd[3];
    int count = 0;
    int lastErr = AVERROR(EIO);
    int64_t nextAttempt = av_gettime_relative();
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (winner) *winner = nullptr;
    // Must not exceed the size of the two arrays above; the lower bound guarantees that at least
    // one attempt can start.
    if (parallel > 3) parallel = 3;
    if (parallel < 1) parallel = 1;

    YQN_LL(h, AV_LOG_VERBOSE, UNIT, "start parallel connect");
    yqn_av_net_info(h, YQN_NET_INFO_PARALLEL_CONNECT, nowMs(), "start parallel connect");
    yqn_print_address_list(h, addrs, "Original list of addresses");
    yqn_interleave_addrinfo(addrs);
    yqn_print_address_list(h, addrs, "Interleaved list of addresses");
    yqn_av_net_info(h, YQN_NET_INFO_TCP_CONNECT_START, nowMs(), nullptr);

    const struct addrinfo* pending = addrs;
    while (count > 0 || pending) {
        // One attempt starts per pass while there is room, and every wake-up leads back here. With
        // three allowed and no answers, starts fall at about 0, 200 and 400 ms; a failure that
        // wakes the poll brings the next start forward.
        if (count < parallel && pending) {
            lastErr = startAttempt(&attempts[count], &pending, timeout_ms_per_address, h, customize_fd, customize_ctx);
            if (lastErr < 0) {
                char errbuf[100];
                av_strerror(lastErr, errbuf, sizeof(errbuf));
                YQN_LL(h, AV_LOG_VERBOSE, UNIT, "Connected attempt failed: %s\n", errbuf);
                // Nothing was added to the arrays, so the next address is tried at once without
                // waiting for the delay.
                continue;
            }
            if (lastErr > 0) {
                for (int i = 0; i < count; ++i) close(attempts[i].fd);
                *fd = attempts[count].fd;
                return 0;
            }
            pfd[count].fd = attempts[count].fd;
            pfd[count].events = POLLOUT;
            pfd[count].revents = 0;
            nextAttempt = av_gettime_relative() + YQN_NEXT_ATTEMPT_DELAY_MS * 1000;
            ++count;
        }
        // Holds because an empty set implies a pending address, and the block above then either
        // adds an attempt, returns or continues.
        av_assert0(count > 0);
        // Attempts are in start order, so the first has the earliest deadline.
        int64_t wakeAt = attempts[0].deadline;
        // Wakes for whichever comes first, the oldest attempt's deadline or the next start. With a
        // 5000 ms limit and another address pending, the first wait lasts about 200 ms.
        if (count < parallel && pending) wakeAt = FFMIN(wakeAt, nextAttempt);
        const int64_t remainingMs = (wakeAt - av_gettime_relative()) / 1000;
        if (remainingMs >= 1) {
            lastErr = yqn_poll_interrupt(pfd, count, static_cast<int>(remainingMs), &h->interrupt_callback);
        } else {
            // Less than a millisecond is left, and passing 0 to yqn_poll_interrupt would mean no
            // limit, so this only looks without waiting.
            lastErr = poll(pfd, count, 0);
            if (lastErr < 0) lastErr = AVERROR(errno);
            if (lastErr == AVERROR(EINTR)) lastErr = 0;
        }
        // A timeout here just means that a deadline or the next start is due. Other errors, an
        // interrupt among them, abandon the whole race.
        if (lastErr < 0 && lastErr != AVERROR(ETIMEDOUT)) break;

        for (int i = 0; i < count; ++i) {
            lastErr = 0;
            if (pfd[i].revents) {
                int err = 0;
                socklen_t optlen = sizeof(err);
                if (getsockopt(attempts[i].fd, SOL_SOCKET, SO_ERROR, &err, &optlen)) {
                    lastErr = AVERROR(errno);
                } else if (err) {
                    lastErr = AVERROR(err);
                }
                if (!lastErr) {
                    for (int j = 0; j < count; ++j) {
                        // The first attempt found connected wins, and the losers must be closed
                        // here because only the winner's descriptor is handed back.
                        if (j != i) close(attempts[j].fd);
                    }
                    *fd = attempts[i].fd;
                    if (winner) *winner = attempts[i].addr;
                    numericAddress(attempts[i].addr, host, sizeof(host), port, sizeof(port));
                    yqn_av_net_info(h, YQN_NET_INFO_TCP_CONNECT_END, nowMs(), host);
                    YQN_LL(h, AV_LOG_VERBOSE, UNIT, "Successfully connected to %s port %s\n", host, port);
                    return 0;
                }
            }
            // An attempt without news is checked against its own deadline, so one slow address
            // expires while later ones carry on.
            if (!lastErr && attempts[i].deadline < av_gettime_relative()) lastErr = AVERROR(ETIMEDOUT);
            if (lastErr) {
                char errbuf[100];
                av_strerror(lastErr, errbuf, sizeof(errbuf));
                numericAddress(attempts[i].addr, host, sizeof(host), port, sizeof(port));
                YQN_LL(h, AV_LOG_VERBOSE, UNIT, "Connection attempt to %s port %s failed: %s\n", host, port, errbuf);
                close(attempts[i].fd);
                // Both arrays shift together to stay matched and in start order. With three
                // attempts and i = 0, two entries move down; stepping `i` back makes the loop
                // examine the one that has just taken this place.
                memmove(&attempts[i], &attempts[i + 1], (count - i - 1) * sizeof(*attempts));
                memmove(&pfd[i], &pfd[i + 1], (count - i - 1) * sizeof(*pfd));
                --i;
                --count;
            }
        }
    }
    for (int i = 0; i < count; ++i) close(attempts[i].fd);
    // Keeps a failed race from returning a value that callers would take for success.
    if (lastErr >= 0) lastErr = AVERROR(ECONNREFUSED);
    if (lastErr != AVERROR_EXIT) {
        char errbuf[100];
        av_strerror(lastErr, errbuf, sizeof(errbuf));
        YQN_LL(h, AV_LOG_ERROR, UNIT, "Connection to %s failed: %s\n", yqn_url_for_log(h->filename).c_str(), errbuf);
    }
    return lastErr;
}

int yqn_http_match_no_proxy(const char* no_proxy, const char* hostname) {
    if (!no_proxy || !hostname) return 0;
    // strtok_r writes into its input, so the caller's string is copied. If the copy fails, the
    // host counts as not excluded.
    char* buf = av_strdup(no_proxy);
    if (!buf) return 0;
    int ret = 0;
    char* save = nullptr;
    for (char* entry = strtok_r(buf, " ,", &save); entry; entry = strtok_r(nullptr, " ,", &save)) {
        if (!strcmp(entry, "*")) {
            ret = 1;
            break;
        }
        // "*.example.com", ".example.com" and "example.com" all reduce to the same entry, which
        // matches the domain itself and its subdomains. The comparison is case-sensitive.
        if (entry[0] == '*') ++entry;
        if (entry[0] == '.') ++entry;
        if (!*entry) continue;
        if (!strcmp(hostname, entry)) {
            ret = 1;
            break;
        }
        const size_t hostLen = strlen(hostname);
        const size_t entryLen = strlen(entry);
        if (hostLen > entryLen && hostname[hostLen - entryLen - 1] == '.' &&
            !strcmp(hostname + hostLen - entryLen, entry)) {
            ret = 1;
            break;
        }
    }
    av_free(buf);
    return ret;
}

int yqn_is_multicast_address(const struct sockaddr* addr) {
    if (addr->sa_family == AF_INET) {
        // IN_MULTICAST expects host byte order, while the socket address holds network order.
        return IN_MULTICAST(ntohl(reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr));
    }
    if (addr->sa_family == AF_INET6) {
        return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr);
    }
    return 0;
}

} // extern "C"
