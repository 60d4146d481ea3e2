#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "player/formats/qash/QashTypes.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

// A URL for a log line: its query is replaced by "?...".
inline std::string qash_log_url(const char* url) {
    if (!url) return std::string("(null)");
    const char* q = std::strchr(url, '?');
    return q ? std::string(url, static_cast<size_t>(q - url)) + "?..." : std::string(url);
}

inline QASHContext* qash_priv(const representation* rep) {
    return rep && rep->parent ? static_cast<QASHContext*>(rep->parent->priv_data) : nullptr;
}

// The current representation of a type (0 video, 1 audio), or null.
inline representation* qash_current(const QASHContext* c, int type) {
    if (type == 0) return c->cur_video >= 0 && c->cur_video < c->n_videos ? c->videos[c->cur_video] : nullptr;
    return c->cur_audio >= 0 && c->cur_audio < c->n_audios ? c->audios[c->cur_audio] : nullptr;
}

// Whether video is read at all (not in radio mode with separate audio).
inline bool qash_video_read(const QASHContext* c) {
    return c->n_videos > 0 && !(c->radio_mode && c->segment_format == 1 && c->n_audios > 0);
}

// The player's context service (value 1151 at 1) asked about `segment` of
// the representation: when it names another representation of the type for
// that very segment, its bitrate becomes the wanted bitrate of the type
// (event 2001 with its info id). True when the wanted bitrate changed.
bool qash_ask_context(AVFormatContext* s, QASHContext* c, representation* rep, int segment, bool isSeek);


} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
