#pragma once

// Sockets beneath the transport's network protocols.

#include "core/ZVExport.h"

extern "C" {

// Sets up what network protocols need for the process; always 1.
ZV_EXPORT int yqn_network_init(void);
// Nothing to release.
void yqn_network_close(void);

} // extern "C"
