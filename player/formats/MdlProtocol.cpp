#include "player/formats/MdlProtocol.h"

extern "C" int zvmp_register_mdl_protocol(void* /*table*/) { return -1; }
