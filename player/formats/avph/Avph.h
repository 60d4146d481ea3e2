#pragma once

// The "avph" input format: a live stream whose video and audio are served as
// two inputs of one address (the URL with "only_video=1" and with
// "only_audio=1" added to its query), each demuxed on a thread of its own and
// merged into one packet stream by the time of their next packets. Chosen
// by name; it has no probe and opens its inputs itself (the format context
// needs no I/O of its own).

extern "C" {
#include <libavformat/avformat.h>
}

namespace com {
namespace xq {
namespace zvm {
namespace player {

const AVInputFormat* avph_input_format();
// Makes "avph" selectable by name (zv_find_input_format); 0 or the
// registry's error. Registering again answers 0.
int avph_register();

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
