#pragma once

// Sockets beneath the transport's network protocols: waits that honour the
// interrupt, listening and accepting, staggered parallel connects.

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>

#include "core/ZVExport.h"
#include "network/libyqn/libnetwork/YQNURL.h"

extern "C" {
#include <libavutil/error.h>
}

// Every blocking step polls in slices of at most this many milliseconds.
#define YQN_POLLING_TIME 100
// The delay before the next parallel connection attempt starts.
#define YQN_NEXT_ATTEMPT_DELAY_MS 200

// Answers of the wait-state hook turned into errors.
#define YQN_ERROR_RESPONSE_TIMEOUT FFERRTAG('R', 'T', 'M', 'O')
#define YQN_ERROR_WAIT_ERIY FFERRTAG('E', 'R', 'I', 'Y')
#define YQN_ERROR_WAIT_ECFF FFERRTAG('E', 'C', 'F', 'F')
#define YQN_ERROR_WAIT_ECFR FFERRTAG('E', 'C', 'F', 'R')
#define YQN_ERROR_WAIT_ECFE FFERRTAG('E', 'C', 'F', 'E')
#define YQN_ERROR_WAIT_ECFA FFERRTAG('E', 'C', 'F', 'A')
#define YQN_ERROR_WAIT_ECFT FFERRTAG('E', 'C', 'F', 'T')
// A send that found the buffer full, or timed out.
#define YQN_ERROR_SEND_AGAIN (-1750000)
#define YQN_ERROR_SEND_TIMEOUT (-3000000)

extern "C" {

// Takes the process's TLS library reference once; always 1.
ZV_EXPORT int yqn_network_init(void);
// Nothing to release.
void yqn_network_close(void);

// A close-on-exec socket; -1 on failure.
int yqn_socket(int af, int type, int proto);
int yqn_ff_socket_nonblock(int socket, int enable);
int yqn_ff_inet_aton(const char* str, struct in_addr* add);

// One poll of YQN_POLLING_TIME: 0 when ready (or in error / hung up),
// AVERROR(EAGAIN) when not yet, the poll error otherwise.
int yqn_network_wait_fd(int fd, int write);
// Waits for readiness, asking the interrupt and the wait-state hook before
// each poll. `timeout` (µs, > 0) bounds the whole wait with ETIMEDOUT; the
// response timer (`*send_time`, monotonic µs) runs while the hook answers 1.
int yqn_network_wait_fd_timeout(YQNURLContext* h, int fd, int write, int64_t timeout, int64_t respone_timeout,
                                int64_t* send_time, const AVNetIOInterruptCB* int_cb);
// What a wait does before each poll: the interrupt (AVERROR_EXIT), then the
// wait-state hook (its verdicts, and the response timer on answer 1 while
// waiting to read). 0 to go on.
int yqn_network_wait_checks(YQNURLContext* h, int write, int64_t respone_timeout, int64_t* send_time,
                            const AVNetIOInterruptCB* int_cb);
// Polls in slices, asking the interrupt before each; `timeout` ms (<= 0: no
// limit), then AVERROR(ETIMEDOUT). A poll cut by a signal is retried.
int yqn_poll_interrupt(struct pollfd* p, nfds_t nfds, int timeout, const AVNetIOInterruptCB* cb);

int yqn_listen(int fd, const struct sockaddr* addr, socklen_t addrlen);
// Waits up to `timeout` ms for a connection; the new non-blocking descriptor.
int yqn_accept(int fd, int timeout, YQNURLContext* h);
// Listens and accepts one client; the listening socket is closed on success.
int yqn_listen_bind(int fd, const struct sockaddr* addr, socklen_t addrlen, int timeout, YQNURLContext* h);
// Connects one address within `timeout` ms.
int yqn_listen_connect(int fd, const struct sockaddr* addr, socklen_t addrlen, int timeout, YQNURLContext* h,
                       int will_try_next);

typedef void (*YQNCustomizeFd)(void* ctx, int fd);
// Connects to the first address of the list that answers, with up to
// `parallel` (at most 3) attempts YQN_NEXT_ATTEMPT_DELAY_MS apart, each
// abandoned after `timeout_ms_per_address`. The list is reordered to
// alternate address families. On success *fd is the socket and *winner, when
// known, the winning entry of the list.
int yqn_connect_parallel(struct addrinfo* addrs, int timeout_ms_per_address, int parallel, YQNURLContext* h, int* fd,
                         YQNCustomizeFd customize_fd, void* customize_ctx, const struct addrinfo** winner);
// Logs the addresses (debug level) and raises event 6005 with them.
void yqn_print_address_list(YQNURLContext* h, const struct addrinfo* addr, const char* title);

// 1 when `no_proxy` excludes the host from proxying.
int yqn_http_match_no_proxy(const char* no_proxy, const char* hostname);
int yqn_is_multicast_address(const struct sockaddr* addr);

// Reorders the list in place so that address families alternate.
void yqn_interleave_addrinfo(struct addrinfo* base);

} // extern "C"
