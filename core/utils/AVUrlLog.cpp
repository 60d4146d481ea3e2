#include "core/utils/AVUrlLog.h"

namespace com {
namespace xq {
namespace zvm {
namespace utils {

std::string av_url_for_log(const char* url) {
    if (!url) return std::string();
    std::string text(url);
    size_t rest = 0;
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        // The authority ends where FFmpeg's URL splitting ends it; its user
        // information runs up to the last "@" inside it.
        const size_t authority = scheme + 3;
        size_t end = text.find_first_of("/?#", authority);
        if (end == std::string::npos) end = text.size();
        const size_t at = end > authority ? text.rfind('@', end - 1) : std::string::npos;
        if (at != std::string::npos && at >= authority) {
            text.replace(authority, at - authority + 1, "***@");
            end = end - (at - authority + 1) + 4;
        }
        rest = end;
    }
    const size_t query = text.find_first_of("?#", rest);
    if (query != std::string::npos) text.replace(query, std::string::npos, "?...");
    return text;
}

} // namespace utils
} // namespace zvm
} // namespace xq
} // namespace com
