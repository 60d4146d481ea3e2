#pragma once

// The "tcp" protocol: connections to a host or to a list of addresses, tried
// in parallel, with network events for every phase.

#include <stdint.h>

#include "core/ZVExport.h"
#include "network/libyqn/libnetwork/YQNURL.h"

extern "C" {

// Error-report codes (second number of a "%d&%d" report, event 6008).
enum {
    YQN_TCP_ERR_SCHEME = -59982,
    YQN_TCP_ERR_PORT = -59981,
    YQN_TCP_ERR_RESOLVE = -59980,
    YQN_TCP_ERR_ASYNC_START = -59979,
    YQN_TCP_ERR_ASYNC_RESOLVE = -59998,
    YQN_TCP_ERR_ASYNC_TIMEOUT = -59997,
    YQN_TCP_ERR_LISTEN_SOCKET = -59996,
    YQN_TCP_ERR_LISTEN = -59995,
    YQN_TCP_ERR_LISTEN_ACCEPT = -59994,
    YQN_TCP_ERR_CONNECT = -59992,
    YQN_TCP_ERR_READ_WAIT = -59989,
    YQN_TCP_ERR_WRITE_WAIT = -59988,
    YQN_TCP_ERR_RECV = -59987,
    YQN_TCP_ERR_SEND = -59986,
};

extern const YQNURLProtocol yqn_tcp_protocol;

// The peer address text of a "tcp" context; null when unknown.
ZV_EXPORT const char* yqn_tcp_get_ip_addr(YQNURLContext* h);

// Applies the context's buffer sizes, no-delay and segment size to a socket,
// and asks the net-info receiver to bind it to the context's network.
void yqn_customize_fd(void* ctx, int fd);

} // extern "C"
