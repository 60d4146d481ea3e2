/*
 * Implements the URL layer's "tcp" protocol on plain sockets, as a table of callbacks that share
 * one private context per connection. An open merges options with the URL's query, gets addresses
 * from a given list, the asynchronous resolver or getaddrinfo, and then connects or listens. On a
 * blocking context, reads and writes first wait for the socket under the interrupt callback and
 * the time limits, then make one socket call, so short counts are normal. A listening context
 * gives out its peers through the accept callback, which builds a separate context for each.
 */
#include "network/libyqn/libnetwork/YQNTcp.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "network/libyqn/libnetwork/YQNNetInfo.h"
#include "network/libyqn/libnetwork/YQNNetwork.h"
#include "network/libyqn/libutil/YQNUrlUtils.h"

extern "C" {
#include <libavutil/avassert.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#define UNIT "tcp"

// An error report: the line goes to the context's net-info receiver (6008).
#define TCP_REPORT(h, ...)                                                                                          \
    yqn_av_log_extern((h), (h)->interrupt_callback.net_info, AV_LOG_ERROR, YQN_NET_INFO_ERROR_REPORT, UNIT,        \
                      __func__, __LINE__, __VA_ARGS__)

// Private data of one context. The class pointer has to stay the first member, because the
// AVOption functions reach the option table through the first pointer of the object. Units differ:
// open_timeout, rw_timeout and respone_timeout are in microseconds, listen_timeout is in
// milliseconds.
typedef struct YQNTCPContext {
    const AVClass* av_class;
    // The connected socket, or the listening one when listen is 2. It is set only when an open or
    // an accept succeeds, and yqn_tcp_close releases it.
    int fd;
    // 0 connects, 1 waits for a single peer during the open, 2 only listens and leaves the
    // accepting to yqn_tcp_accept.
    int listen;
    int open_timeout;
    int rw_timeout;
    int listen_timeout;
    int respone_timeout;
    // Handed by address to the wait functions together with respone_timeout, so it carries state
    // from one call to the next; a read that gets past its wait sets it back to 0.
    int64_t send_time;
    int recv_buffer_size;
    int send_buffer_size;
    int tcp_nodelay;
    int reuse_addr;
    int connect_parallel;
    uint64_t log_handle;
    // Zero keeps yqn_tcp_open off the asynchronous resolver even where the loader supports it.
    uint64_t wrapper_handle;
    // While this is still 0, a receive counts as the first one and sends the first-packet event.
    int64_t bytes_received;
    // Numeric text of the peer address for reports and yqn_tcp_get_ip_addr, empty while unknown.
    // The asynchronous resolver's answer goes in first; the address that really connected replaces
    // it.
    char ip[256];
    char* ip_list;
    int tcp_mss;
    int64_t net_id;
    int max_ip_num;
    int last_read_full; // the previous receive filled its buffer: more is likely waiting
} YQNTCPContext;

namespace {

int64_t nowMs() { return av_gettime() / 1000; }

#define OFFSET(x) offsetof(YQNTCPContext, x)
#define D AV_OPT_FLAG_DECODING_PARAM
#define E AV_OPT_FLAG_ENCODING_PARAM
// For the buffer sizes and tcp_mss, -1 keeps the system's own value; for timeout it keeps the URL
// layer's limit, and for open_timeout yqn_tcp_open puts in 5 seconds. The entry without a name
// ends the table, so new options go above it.
const AVOption tcpOptions[] = {
    {"listen", "Listen for incoming connections", OFFSET(listen), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 2, D | E, nullptr},
    {"timeout", "set timeout (in microseconds) of socket I/O operations", OFFSET(rw_timeout), AV_OPT_TYPE_INT,
     {.i64 = -1}, -1, INT_MAX, D | E, nullptr},
    {"open_timeout", "set timeout (in microseconds) of connecting one address", OFFSET(open_timeout),
     AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, D | E, nullptr},
    {"listen_timeout", "Connection awaiting timeout (in milliseconds)", OFFSET(listen_timeout), AV_OPT_TYPE_INT,
     {.i64 = -1}, -1, INT_MAX, D | E, nullptr},
    {"respone_timeout", "longest wait (in microseconds) for response data", OFFSET(respone_timeout),
     AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, D | E, nullptr},
    {"send_buffer_size", "Socket send buffer size (in bytes)", OFFSET(send_buffer_size), AV_OPT_TYPE_INT,
     {.i64 = -1}, -1, INT_MAX, D | E, nullptr},
    {"recv_buffer_size", "Socket receive buffer size (in bytes)", OFFSET(recv_buffer_size), AV_OPT_TYPE_INT,
     {.i64 = -1}, -1, INT_MAX, D | E, nullptr},
    {"reuse_addr", "reuse the address of a listen-only socket", OFFSET(reuse_addr), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0,
     1, D | E, nullptr},
    {"connect_parallel", "connect addresses in parallel", OFFSET(connect_parallel), AV_OPT_TYPE_BOOL, {.i64 = 0}, 0,
     1, D | E, nullptr},
    {"tcp_nodelay", "Use TCP_NODELAY to disable nagle's algorithm", OFFSET(tcp_nodelay), AV_OPT_TYPE_BOOL,
     {.i64 = 0}, 0, 1, D | E, nullptr},
    {"log_handle", "log handle", OFFSET(log_handle), AV_OPT_TYPE_UINT64, {.i64 = 0}, 0,
     static_cast<double>(UINT64_MAX), D | E, nullptr},
    {"wrapper_handle", "handle given to the asynchronous resolver", OFFSET(wrapper_handle), AV_OPT_TYPE_UINT64,
     {.i64 = 0}, 0, static_cast<double>(UINT64_MAX), D | E, nullptr},
    {"tcp_mss", "Maximum segment size for outgoing TCP packets", OFFSET(tcp_mss), AV_OPT_TYPE_INT, {.i64 = -1}, -1,
     INT_MAX, D | E, nullptr},
    {"ip_list", "addresses to connect to instead of resolving the host", OFFSET(ip_list), AV_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, D | E, nullptr},
    {"net_id", "network to bind the socket to", OFFSET(net_id), AV_OPT_TYPE_INT64, {.i64 = 0}, 0,
     static_cast<double>(INT64_MAX), D | E, nullptr},
    {"max_ip_num", "most addresses of the list used (0: all)", OFFSET(max_ip_num), AV_OPT_TYPE_INT, {.i64 = 256},
     0, 256, D | E, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFFSET
#undef D
#undef E

const YQNAVClass tcpClass = {
    {"tcp", av_default_item_name, tcpOptions, LIBAVUTIL_VERSION_INT, 0, 0, AV_CLASS_CATEGORY_NA, nullptr, nullptr,
     nullptr, nullptr},
    nullptr,
};

// Resolves each non-empty entry of a comma-separated list and chains the
// results in list order; null when none resolved.
struct addrinfo* resolveIpList(YQNURLContext* h, const char* list, const char* port, const struct addrinfo* hints,
                               int maxIps) {
    // strtok_r writes terminators into its input, so it gets a copy and the option string stays
    // whole.
    char* copy = av_strdup(list);
    if (!copy) return nullptr;
    struct addrinfo* head = nullptr;
    struct addrinfo* tail = nullptr;
    int resolved = 0;
    int failed = 0;
    char* save = nullptr;
    // Runs of commas are skipped, so "a,,b" gives the two entries a and b.
    for (char* entry = strtok_r(copy, ",", &save); entry; entry = strtok_r(nullptr, ",", &save)) {
        if (!*entry) continue;
        struct addrinfo* ai = nullptr;
        const int ret = getaddrinfo(entry, port, hints, &ai);
        YQN_LL(h, AV_LOG_TRACE, UNIT, "ip is:%s getaddrret:%d", entry, ret);
        // A bad entry is counted and passed over, so it does not spoil the rest of the list.
        if (ret || !ai) {
            ++failed;
            continue;
        }
        // One entry can yield several nodes. The new part is hung on the old tail, and the tail
        // then moves to the last node of that part, which keeps a single list that the caller
        // releases with one freeaddrinfo.
        if (tail) {
            tail->ai_next = ai;
        } else {
            head = ai;
        }
        for (tail = ai; tail->ai_next; tail = tail->ai_next) {
        }
        ++resolved;
        // The limit counts entries that resolved, not nodes or failures: with maxIps 2 and the
        // list a,b,c,d where b fails, a and c are used and d is not looked up. 0 means no limit.
        if (maxIps > 0 && resolved >= maxIps) {
            YQN_LL(h, AV_LOG_DEBUG, UNIT, "max ip num:%d resolve num:%d reach max", maxIps, resolved);
            break;
        }
    }
    av_free(copy);
    if (!head) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "use ip list get addr fail num:%d", failed);
    } else {
        YQN_LL(h, AV_LOG_DEBUG, UNIT, "ip list resolve suc num:%d", resolved);
    }
    return head;
}

// Resolves through the loader's asynchronous resolver; 0 or -5 (reported).
int resolveAsync(YQNURLContext* h, YQNTCPContext* s, const char* hostname, const char* port,
                 const struct addrinfo* hints, struct addrinfo** ai) {
    yqn_av_net_info(h, YQN_NET_INFO_DNS_START, nowMs(), nullptr);
    // Once this is non-zero it has to be released, so the polling loop leaves only by break and
    // reaches yqn_getaddrinfo_a_free on each way out.
    const int64_t request = yqn_getaddrinfo_a_start(h, static_cast<int64_t>(s->wrapper_handle), hostname);
    if (!request) {
        TCP_REPORT(h, "%d&%d Failed to resolve hostname.ctx is null.", -errno, YQN_TCP_ERR_ASYNC_START);
        return AVERROR(EIO);
    }
    // In microseconds, to match av_gettime_relative.
    const int64_t limit = s->open_timeout == -1 ? 10000000 : s->open_timeout;
    const int64_t start = av_gettime_relative();
    char address[1024] = "";
    int answer = 0;
    bool timedOut = false;
    for (;;) {
        // An interruption leaves answer at 0, which the check after the loop handles as a failed
        // resolve.
        if (yqn_ff_check_interrupt(&h->interrupt_callback)) {
            answer = 0;
            break;
        }
        // 0 means the answer is still pending, a positive value that address has been filled in, a
        // negative one that the lookup failed.
        answer = yqn_getaddrinfo_a_result(h, request, address, sizeof(address));
        if (answer) break;
        // Tested after asking the resolver, so an answer that is already there is taken even when
        // the limit has just run out.
        if (av_gettime_relative() - start >= limit) {
            timedOut = true;
            break;
        }
        av_usleep(YQN_POLLING_TIME * 1000);
    }
    yqn_getaddrinfo_a_free(h, request);
    if (timedOut) {
        TCP_REPORT(h, "%d&%d Failed to resolve hostname time out.", AVERROR(ETIMEDOUT), YQN_TCP_ERR_ASYNC_TIMEOUT);
        return AVERROR(EIO);
    }
    if (answer <= 0) {
        TCP_REPORT(h, "%d&%d Failed to resolve hostname.", answer == -1 ? AVERROR(EFAULT) : answer,
                   YQN_TCP_ERR_ASYNC_RESOLVE);
        return AVERROR(EIO);
    }
    address[sizeof(address) - 1] = '\0';
    // The answer is an address in text form, and getaddrinfo only turns it into a sockaddr with
    // the port. AI_NUMERICHOST keeps it from starting a second, blocking name lookup; the flag
    // goes into a copy because the caller's hints are const.
    struct addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    const int ret = getaddrinfo(address, port, &numeric, ai);
    if (ret) {
        TCP_REPORT(h, "%d&%d Failed to resolve hostname:%s,error:%s\n", -errno, YQN_TCP_ERR_ASYNC_RESOLVE, address,
                   gai_strerror(ret));
        return AVERROR(EIO);
    }
    if (strlen(address) <= sizeof(s->ip)) av_strlcpy(s->ip, address, sizeof(s->ip));
    yqn_av_net_info(h, YQN_NET_INFO_DNS_END, nowMs(), nullptr);
    yqn_av_net_info(h, YQN_NET_INFO_DNS_ASYNC_ADDRESS, nowMs(), address);
    YQN_LL(h, AV_LOG_VERBOSE, UNIT, "Successfully connected to %s port:%s\n", address, port);
    return 0;
}

// A refused option is logged and otherwise ignored: the socket goes on with the system's value.
void setIntOption(int fd, int level, int name, int value, const char* what, YQNURLContext* h) {
    if (setsockopt(fd, level, name, &value, sizeof(value))) {
        YQN_LL(h, AV_LOG_WARNING, UNIT, "setsockopt(%s) failed\n", what);
    }
}

// The descriptor is stored in the context only on success. Failures before the address list exists
// return directly; later ones must free the list, here mostly through the fail label.
int yqn_tcp_open(YQNURLContext* h, const char* uri, int) {
    YQNTCPContext* s = static_cast<YQNTCPContext*>(h->priv_data);
    char proto[1024], path[1024], hostname[1024], buf[256], portstr[10];
    int port = 0;
    int fd = -1;
    int ret = 0;
    struct addrinfo hints, *ai = nullptr;

    // Done before the first use, so later code sees a real limit: 5000000 microseconds, which
    // reach the connect call as 5000 milliseconds.
    if (s->open_timeout < 0) s->open_timeout = 5000000;
    yqn_av_url_split(proto, sizeof(proto), nullptr, 0, hostname, sizeof(hostname), &port, path, sizeof(path), uri);
    if (strcmp(proto, "tcp")) {
        TCP_REPORT(h, "%d&%d", AVERROR(EINVAL), YQN_TCP_ERR_SCHEME);
        return AVERROR(EINVAL);
    }
    // Accepts 1 to 65535, so the number's text has at most five digits and fits portstr.
    if (port <= 0 || port >= 65536) {
        YQN_LL(h, AV_LOG_ERROR, UNIT, "Port missing in uri\n");
        TCP_REPORT(h, "%d&%d", AVERROR(EINVAL), YQN_TCP_ERR_PORT);
        return AVERROR(EINVAL);
    }
    // Values in the URL's query replace those set through the options.
    const char* query = strchr(uri, '?');
    if (query) {
        if (yqn_av_find_info_tag(buf, sizeof(buf), "listen", query)) {
            char* end = nullptr;
            s->listen = static_cast<int>(strtol(buf, &end, 10));
            // strtol leaves end at buf when there is no number, so a bare "listen" counts as 1
            // while "listen=2" gives 2.
            if (end == buf) s->listen = 1;
        }
        if (yqn_av_find_info_tag(buf, sizeof(buf), "timeout", query)) {
            s->rw_timeout = static_cast<int>(strtol(buf, nullptr, 10));
        }
        if (yqn_av_find_info_tag(buf, sizeof(buf), "listen_timeout", query)) {
            s->listen_timeout = static_cast<int>(strtol(buf, nullptr, 10));
        }
    }
    // The waits in read and write use h->rw_timeout, so the option works only by being copied
    // there. A negative value leaves the URL layer's limit as it is.
    if (s->rw_timeout >= 0) h->rw_timeout = s->rw_timeout;

    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Leaves out address families for which the device has no address configured.
    hints.ai_flags = AI_ADDRCONFIG;
    snprintf(portstr, sizeof(portstr), "%d", port);
    if (s->listen) hints.ai_flags |= AI_PASSIVE;

    // A given list comes first: the host name is then not resolved and no DNS events are sent.
    if (s->ip_list && *s->ip_list) {
        ai = resolveIpList(h, s->ip_list, portstr, &hints, s->max_ip_num);
        if (!ai) return AVERROR(EIO);
    } else if (h->interrupt_callback.callback && hostname[0] && yqn_support_getaddrinfo_a(h) && s->wrapper_handle) {
        if ((ret = resolveAsync(h, s, hostname, portstr, &hints, &ai)) < 0) return ret;
    } else {
        yqn_av_net_info(h, YQN_NET_INFO_DNS_START, nowMs(), nullptr);
        // An empty host becomes a null node name. With AI_PASSIVE that yields the wildcard address
        // for listening, without it the loopback address.
        ret = getaddrinfo(!hostname[0] ? nullptr : hostname, portstr, &hints, &ai);
        if (ret) {
            TCP_REPORT(h, "%d&%d Failed to resolve hostname. %s\n", -errno, YQN_TCP_ERR_RESOLVE, gai_strerror(ret));
            return AVERROR(EIO);
        }
        yqn_av_net_info(h, YQN_NET_INFO_DNS_END, nowMs(), nullptr);
    }

    // A result whose port is still 0 could not be connected to, so the port is filled in, in
    // network byte order.
    if (ai->ai_family == AF_INET6) {
        struct sockaddr_in6* sa6 = reinterpret_cast<struct sockaddr_in6*>(ai->ai_addr);
        if (!sa6->sin6_port) sa6->sin6_port = htons(port);
    }

    if (s->listen > 0) {
        struct addrinfo* cur = ai;
        for (; cur; cur = cur->ai_next) {
            // The first address that gives a socket is used; ret keeps the error of the latest
            // failure in case none does.
            fd = yqn_socket(cur->ai_family, cur->ai_socktype, cur->ai_protocol);
            if (fd >= 0) break;
            ret = AVERROR(errno);
        }
        if (fd < 0) {
            TCP_REPORT(h, "%d&%d,listen mode:%d", -errno, YQN_TCP_ERR_LISTEN_SOCKET, s->listen);
            freeaddrinfo(ai);
            return ret;
        }
        // Comes before listening, because TCP settles its window scaling while a connection is set
        // up, and accepted sockets take their buffer sizes from the listener.
        yqn_customize_fd(h, fd);
        if (s->listen == 2) {
            if (s->reuse_addr == 1) {
                const int reuse = 1;
                if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse))) {
                    YQN_LL(h, AV_LOG_WARNING, UNIT, "set reuse addr error");
                }
            }
            // Listen-only mode: fd remains the listening socket, and peers are fetched later with
            // yqn_tcp_accept.
            if ((ret = yqn_listen(fd, cur->ai_addr, cur->ai_addrlen)) < 0) {
                TCP_REPORT(h, "%d&%d ret:%d", -errno, YQN_TCP_ERR_LISTEN, ret);
                goto fail;
            }
        } else {
            if ((ret = yqn_listen_bind(fd, cur->ai_addr, cur->ai_addrlen, s->listen_timeout, h)) < 0) {
                TCP_REPORT(h, "%d&%d ret:%d", -errno, YQN_TCP_ERR_LISTEN_ACCEPT, ret);
                goto fail;
            }
            // The call returns the descriptor of the accepted connection, which takes the
            // listening one's place in the context.
            fd = ret;
        }
    } else {
        const struct addrinfo* winner = nullptr;
        // yqn_customize_fd goes along as a callback with h as its argument, so it can be applied
        // to the sockets made inside the call.
        ret = yqn_connect_parallel(ai, s->open_timeout / 1000, 3, h, &fd, yqn_customize_fd, h, &winner);
        if (ret < 0) {
            TCP_REPORT(h, "%d&%d,connect parallel fail ret:%d", -errno, YQN_TCP_ERR_CONNECT, ret);
            goto fail;
        }
        // Read before the list is freed, as winner may point into it. getnameinfo returns non-zero
        // on failure, and the text is then emptied so that the address counts as unknown.
        if (winner &&
            getnameinfo(winner->ai_addr, winner->ai_addrlen, s->ip, sizeof(s->ip), nullptr, 0, NI_NUMERICHOST)) {
            s->ip[0] = '\0';
        }
    }

    // A socket cannot seek.
    h->is_streamed = 1;
    s->fd = fd;
    freeaddrinfo(ai);
    return 0;

fail:
    // fd is still -1 when no socket was obtained.
    if (fd >= 0) close(fd);
    freeaddrinfo(ai);
    return ret;
}

// Gives a peer of a listening context its own context. The accepted socket is put straight into
// the new private data instead of going through yqn_tcp_open. The caller owns *c after success; on
// failure it has already been closed.
int yqn_tcp_accept(YQNURLContext* s, YQNURLContext** c) {
    YQNTCPContext* sc = static_cast<YQNTCPContext*>(s->priv_data);
    av_assert0(sc->listen);
    int ret = yqn_url_alloc(c, s->filename, s->flags, &s->interrupt_callback);
    if (ret < 0) return ret;
    YQNTCPContext* cc = static_cast<YQNTCPContext*>((*c)->priv_data);
    // Cleared so that a failure which sets no errno can be told apart; in that case the code
    // returned by yqn_accept is passed on.
    errno = 0;
    ret = yqn_accept(sc->fd, sc->listen_timeout, s);
    if (ret < 0) {
        // Saved at once, since logging can change errno.
        const int err = errno;
        YQN_LL(s, AV_LOG_ERROR, UNIT, "ret is:%d errno:%d", ret, err);
        yqn_url_closep(c);
        return err ? AVERROR(err) : ret;
    }
    cc->fd = ret;
    return 0;
}

// Returns the number of bytes received, 0 when the peer has closed its side, or a negative error.
int yqn_tcp_read(YQNURLContext* h, unsigned char* buf, int size) {
    YQNTCPContext* s = static_cast<YQNTCPContext*>(h->priv_data);
    int ret;
    ssize_t received;
    if (!(h->flags & YQN_URL_NONBLOCK)) {
        // After a receive that filled its buffer more data is likely waiting:
        // the wait's own checks, then a receive that does not block, and the
        // poll only when nothing was there after all.
        received = -1;
        // Primes the test below: with received at -1 and errno at EAGAIN, a call that skips the
        // direct receive goes on to the poll.
        errno = EAGAIN;
        ret = 0;
        if (s->last_read_full) {
            ret = yqn_network_wait_checks(h, 0, s->respone_timeout, &s->send_time, &h->interrupt_callback);
            if (!ret) received = recv(s->fd, buf, size, MSG_DONTWAIT);
        }
        // Data or end of stream from the direct receive skips the poll. Another socket error skips
        // it too and is reported after the branch.
        if (!ret && received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ret = yqn_network_wait_fd_timeout(h, s->fd, 0, h->rw_timeout, s->respone_timeout, &s->send_time,
                                              &h->interrupt_callback);
            if (!ret) {
                s->send_time = 0;
                received = recv(s->fd, buf, size, 0);
            }
        }
        if (ret) {
            TCP_REPORT(h, "%d&%d ip:%s", -errno, YQN_TCP_ERR_READ_WAIT, s->ip);
            return ret;
        }
    } else {
        received = recv(s->fd, buf, size, 0);
    }
    s->send_time = 0;
    if (received < 0) {
        ret = AVERROR(errno);
        TCP_REPORT(h, "%d&%d ip:%s", ret, YQN_TCP_ERR_RECV, s->ip);
        return ret;
    }
    if (s->bytes_received == 0) yqn_av_net_info(h, YQN_NET_INFO_TCP_FIRST_PACKET, nowMs(), nullptr);
    s->bytes_received += received;
    // 4096 bytes received into a 4096-byte buffer set this, so the next read tries the socket
    // first; 1400 bytes clear it, so the next read polls first.
    s->last_read_full = received == size;
    return static_cast<int>(received);
}

// May send less than size; the count returned tells the caller where to go on.
int yqn_tcp_write(YQNURLContext* h, const unsigned char* buf, int size) {
    YQNTCPContext* s = static_cast<YQNTCPContext*>(h->priv_data);
    int ret;
    if (!(h->flags & YQN_URL_NONBLOCK)) {
        ret = yqn_network_wait_fd_timeout(h, s->fd, 1, h->rw_timeout, s->respone_timeout, &s->send_time,
                                          &h->interrupt_callback);
        if (ret) {
            TCP_REPORT(h, "%d&%d ip:%s", -errno, YQN_TCP_ERR_WRITE_WAIT, s->ip);
            return ret;
        }
    }
    // Without MSG_NOSIGNAL a connection closed by the peer would raise SIGPIPE, which ends the
    // process by default; with it the call fails with EPIPE.
    ret = static_cast<int>(send(s->fd, buf, size, MSG_NOSIGNAL));
    if (ret < 0) {
        // A full send buffer and a timeout get codes of their own, so the caller can tell them
        // from other socket errors.
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            ret = YQN_ERROR_SEND_AGAIN;
        } else if (err == ETIMEDOUT) {
            ret = YQN_ERROR_SEND_TIMEOUT;
        } else {
            ret = AVERROR(err);
        }
        TCP_REPORT(h, "%d&%d ip:%s", -err, YQN_TCP_ERR_SEND, s->ip);
    }
    return ret;
}

// Ends one or both directions but keeps the descriptor, so yqn_tcp_close is still needed. Flags
// without the write bit shut the reading side.
int yqn_tcp_shutdown(YQNURLContext* h, int flags) {
    YQNTCPContext* s = static_cast<YQNTCPContext*>(h->priv_data);
    int how;
    if ((flags & YQN_URL_WRONLY) && (flags & YQN_URL_RDONLY)) {
        how = SHUT_RDWR;
    } else if (flags & YQN_URL_WRONLY) {
        how = SHUT_WR;
    } else {
        how = SHUT_RD;
    }
    return shutdown(s->fd, how) ? AVERROR(errno) : 0;
}

int yqn_tcp_close(YQNURLContext* h) {
    YQNTCPContext* s = static_cast<YQNTCPContext*>(h->priv_data);
    close(s->fd);
    return 0;
}

int yqn_tcp_get_file_handle(YQNURLContext* h) { return static_cast<YQNTCPContext*>(h->priv_data)->fd; }

// The socket's receive buffer size in bytes. Linux reports twice the value that was set, so a
// granted 65536 reads back as 131072.
int tcp_get_window_size(YQNURLContext* h) {
    YQNTCPContext* s = static_cast<YQNTCPContext*>(h->priv_data);
    int avail = 0;
    socklen_t len = sizeof(avail);
    if (getsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &avail, &len)) return AVERROR(errno);
    return avail;
}

// Slots not named here stay null through the empty initialiser. The callbacks cast priv_data to
// YQNTCPContext, so priv_data_size must stay tied to that type.
constexpr YQNURLProtocol makeTcpProtocol() {
    YQNURLProtocol p{};
    p.name = "tcp";
    p.url_open = yqn_tcp_open;
    p.url_accept = yqn_tcp_accept;
    p.url_read = yqn_tcp_read;
    p.url_write = yqn_tcp_write;
    p.url_close = yqn_tcp_close;
    p.url_get_file_handle = yqn_tcp_get_file_handle;
    p.url_get_short_seek = tcp_get_window_size;
    p.url_shutdown = yqn_tcp_shutdown;
    p.priv_data_size = sizeof(YQNTCPContext);
    p.priv_data_class = &tcpClass.av;
    p.flags = YQN_URL_PROTOCOL_FLAG_NETWORK;
    return p;
}

} // namespace

extern "C" {

const YQNURLProtocol yqn_tcp_protocol = makeTcpProtocol();

// The context is recognised by the address of its protocol table, which makes the cast valid. The
// returned text lies inside the context and must not be used after it is freed.
const char* yqn_tcp_get_ip_addr(YQNURLContext* h) {
    if (!h || h->prot != &yqn_tcp_protocol || !h->priv_data) return nullptr;
    const YQNTCPContext* s = static_cast<const YQNTCPContext*>(h->priv_data);
    return s->ip[0] ? s->ip : nullptr;
}

// Works on the descriptor it is given and not on s->fd, because the socket is set up before
// yqn_tcp_open stores it in the context.
void yqn_customize_fd(void* ctx, int fd) {
    YQNURLContext* h = static_cast<YQNURLContext*>(ctx);
    YQNTCPContext* s = static_cast<YQNTCPContext*>(h->priv_data);
    if (s->recv_buffer_size > 0) setIntOption(fd, SOL_SOCKET, SO_RCVBUF, s->recv_buffer_size, "SO_RCVBUF", h);
    if (s->send_buffer_size > 0) setIntOption(fd, SOL_SOCKET, SO_SNDBUF, s->send_buffer_size, "SO_SNDBUF", h);
    if (s->tcp_nodelay > 0) setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, s->tcp_nodelay, "TCP_NODELAY", h);
    if (s->tcp_mss > 0) setIntOption(fd, IPPROTO_TCP, TCP_MAXSEG, s->tcp_mss, "TCP_MAXSEG", h);
    if (s->net_id) {
        YQN_LL(h, AV_LOG_INFO, UNIT, "begin bind to netid:%lld for fd:%d", static_cast<long long>(s->net_id), fd);
        // The receiver gets the address of an int, not text, through the const char pointer. It
        // points at a local variable, so it has to be read during the call.
        int descriptor = fd;
        yqn_av_net_info(h, YQN_NET_INFO_BIND_NETWORK, s->net_id, reinterpret_cast<const char*>(&descriptor));
        YQN_LL(h, AV_LOG_INFO, UNIT, "end bind to netid:%lld for fd:%d", static_cast<long long>(s->net_id), fd);
    }
}

} // extern "C"
