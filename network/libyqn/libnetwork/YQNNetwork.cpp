#include "network/libyqn/libnetwork/YQNNetwork.h"

extern "C" {

int yqn_network_init(void) { return 1; }

void yqn_network_close(void) {}

} // extern "C"
