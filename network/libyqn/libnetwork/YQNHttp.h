#pragma once

// The "http" and "https" protocols of the URL layer (one implementation;
// "https" runs over "tls"), with Basic and Digest authentication, cookies,
// ICY metadata, reconnection, seeking by reopening and a small server side;
// and "httpproxy", a CONNECT tunnel through an HTTP proxy that the "tls"
// protocol uses when the environment names a proxy.

#include "network/libyqn/libnetwork/YQNURL.h"

// Seek requests of the "http" protocol besides FFmpeg's.
#define YQN_HTTP_SEEK_PEER_ADDRESS 0x4000 // the peer address text (as a pointer value)

extern "C" {

extern const YQNURLProtocol yqn_http_protocol;
extern const YQNURLProtocol yqn_https_protocol;
extern const YQNURLProtocol yqn_httpproxy_protocol;

} // extern "C"
