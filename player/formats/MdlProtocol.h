#pragma once

#include "core/ZVExport.h"

// The player's "mdl" protocol: FFmpeg reads of mdl:// URLs served by the media
// data loader through the protocol table it hands over. Each registration
// publishes an immutable copy of the table; a reader keeps the copy it took
// at open.
extern "C" {

// Takes the loader's protocol table and registers the "mdl" protocol: 0, or
// -1 for a null table, another version or a table missing one of the
// functions a reader needs (the copy is kept: readers then fail with EIO).
ZV_EXPORT int zvmp_register_mdl_protocol(void* table);

} // extern "C"

namespace com {
namespace xq {
namespace zvm {
namespace ffmpeg {

// The value of header `name` in a block of "Name: value\r\n" lines (malloc'd),
// matched only at a line start; null when absent.
char* mdl_parse_headers(const char* block, const char* name);

} // namespace ffmpeg
} // namespace zvm
} // namespace xq
} // namespace com
