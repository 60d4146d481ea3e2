#include "network/libyqn/libnetwork/YQNProtocols.h"

#include <mutex>

#include "network/libyqn/libnetwork/YQNTcp.h"
#include "platform/ffext/ProtocolRegistry.h"

namespace {

// The transport's own protocols, in listing order.
const YQNURLProtocol* const kProtocols[] = {
    &yqn_tcp_protocol,
};

} // namespace

void yqn_url_protocols_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const YQNURLProtocol* up : kProtocols) {
            zvplatform::ffext::ProtocolRecord record;
            record.name = up->name;
            record.transport = up;
            zvplatform::ffext::protocol_register(record);
        }
    });
}

std::vector<const YQNURLProtocol*> yqn_url_protocol_list() {
    yqn_url_protocols_init();
    std::vector<const YQNURLProtocol*> list;
    for (const zvplatform::ffext::ProtocolRecord& record : zvplatform::ffext::protocol_records()) {
        if (record.transport) list.push_back(record.transport);
    }
    return list;
}
