#pragma once

// The transport's protocol list, kept in the process's protocol registry
// (platform/ffext): the URL layer opens the registry's network protocols
// only; the others are the FFmpeg side's.

#include <vector>

#include "network/libyqn/libnetwork/YQNURL.h"

// Registers the transport's protocols in the registry, once per process.
void yqn_url_protocols_init();
// The registry's network protocols, in registration order.
std::vector<const YQNURLProtocol*> yqn_url_protocol_list();
