#include "network/libyqn/libnetwork/YQNProtocols.h"

#include <mutex>

#include "network/libyqn/libnetwork/YQNHttp.h"
#include "network/libyqn/libnetwork/YQNTcp.h"
#include "network/libyqn/libnetwork/YQNTls.h"
#include "platform/ffext/ProtocolRegistry.h"

namespace {

// The transport's own protocols, in listing order; "httpproxy" is the tunnel
// that "tls" opens when the environment names a proxy.
const YQNURLProtocol* const kProtocols[] = {
    &yqn_http_protocol,
    &yqn_https_protocol,
    &yqn_tls_protocol,
    &yqn_tcp_protocol,
    &yqn_httpproxy_protocol,
};

} // namespace

void yqn_url_protocols_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const YQNURLProtocol* up : kProtocols) zvplatform::ffext::zv_register_protocol(up, zvplatform::ffext::kZvProtocolSize);
    });
}

std::vector<const YQNURLProtocol*> yqn_url_protocol_list() {
    yqn_url_protocols_init();
    std::vector<const YQNURLProtocol*> list;
    for (const YQNURLProtocol* up : zvplatform::ffext::zv_protocol_list()) {
        if (up->flags & YQN_URL_PROTOCOL_FLAG_NETWORK) list.push_back(up);
    }
    return list;
}
