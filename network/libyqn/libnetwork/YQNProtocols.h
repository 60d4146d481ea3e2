#pragma once

// The transport's protocol list, kept in the process's protocol registry
// (platform/ffext): only records that carry a transport descriptor can be
// opened by the URL layer.

#include <vector>

#include "network/libyqn/libnetwork/YQNURL.h"

// Registers the transport's protocols in the registry, once per process.
void yqn_url_protocols_init();
// The transport descriptors of the registry, in registration order.
std::vector<const YQNURLProtocol*> yqn_url_protocol_list();
