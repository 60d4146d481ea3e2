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


} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
