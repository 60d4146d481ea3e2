/*
 * Cuts an https URL down to its authority, drops any user info, then splits host from port, with
 * 443 as the default.
 */
#include "zvvideoengine/ZVCertificateCheck.h"

#include <cstdlib>

namespace ondrix {
namespace zvvideoengine {

bool httpsHostPort(const std::string& url, std::string& host, int& port) {
    if (url.compare(0, 8, "https://") != 0) return false;
    size_t start = 8;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = authority.rfind('@');
    // For "u:p@h:8443" this leaves "h:8443", so the colon in the user info can't be taken for the
    // port's.
    if (at != std::string::npos) authority.erase(0, at + 1);
    port = 443;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        // In "[::1]:8443" close is 4, so the host is "::1" and the digits start at index 6.
        if (close + 1 < authority.size() && authority[close + 1] == ':') port = std::atoi(authority.c_str() + close + 2);
    } else {
        const size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = std::atoi(authority.c_str() + colon + 1);
    }
    // atoi gives 0 for an empty or non-numeric port, which is rejected here; host and port may
    // already have been written.
    return !host.empty() && port > 0 && port <= 65535;
}

} // namespace zvvideoengine
} // namespace ondrix
