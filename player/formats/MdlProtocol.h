#pragma once

#include "core/ZVExport.h"

// The player's "mdl" protocol: FFmpeg reads of mdl:// URLs served by the media
// data loader through the protocol table it hands over.
extern "C" {

// Takes the loader's protocol table and registers the "mdl" protocol: 0, or
// -1 for a table that is refused. The protocol is not available in this
// build yet, so every table is refused.
ZV_EXPORT int zvmp_register_mdl_protocol(void* table);

} // extern "C"
