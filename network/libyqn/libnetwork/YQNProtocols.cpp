#include "network/libyqn/libnetwork/YQNProtocols.h"

#include <mutex>

#include "platform/ffext/ProtocolRegistry.h"

namespace {

// The transport's own protocols, in listing order.
const YQNURLProtocol* const kProtocols[] = {
    nullptr,
};

} // namespace

void yqn_url_protocols_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const YQNURLProtocol* up : kProtocols) {
            if (!up) continue;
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
