/*
 * Splits a comma-separated address text once, at construction, and then answers membership and
 * cropping questions from the resulting list. Order and duplicates are kept as they came.
 */
#include "loader/download/net/MDLIpList.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

MDLIpList::MDLIpList(const char* text) {
    if (!text || !*text) return;
    const std::string all(text);
    size_t start = 0;
    // "a,,b," gives a and b: the empty piece in the middle is skipped, and the one after the last
    // comma ends the loop.
    while (start <= all.size()) {
        const size_t comma = all.find(',', start);
        const size_t end = comma == std::string::npos ? all.size() : comma;
        if (end > start) mList.push_back(all.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (mList.empty()) mList.push_back(all);
}

bool MDLIpList::isInIplist(const char* ip) const {
    if (!ip || !*ip) return false;
    for (const std::string& e : mList) {
        if (e == ip) return true;
    }
    return false;
}

std::string MDLIpList::getFirstIp(const std::string& text) {
    const size_t comma = text.find(',');
    return comma == std::string::npos ? std::string() : text.substr(0, comma);
}

// Text that is not a numeric address also gives false, so crop counts it against the IPv4 limit.
bool MDLIpList::isIpv6(const std::string& ip) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST; // classify only, never look a name up
    addrinfo* result = nullptr;
    if (getaddrinfo(ip.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
    const bool v6 = result->ai_family == AF_INET6;
    freeaddrinfo(result);
    return v6;
}

// With limits 1 and 2, the list v4a,v6a,v6b,v4b becomes v6a,v4a,v4b. An IPv6 element over its
// limit is dropped and does not use up an IPv4 place.
char* MDLIpList::crop(int maxV6, int maxV4) const {
    if (maxV6 <= 0 && maxV4 <= 0) return nullptr;
    std::string v6, v4;
    int n6 = 0, n4 = 0;
    for (const std::string& e : mList) {
        if (isIpv6(e)) {
            if (n6 < maxV6) {
                appendIpStr(v6, e);
                ++n6;
            }
        } else if (n4 < maxV4) {
            appendIpStr(v4, e);
            ++n4;
        }
    }
    std::string out = v6;
    if (!v6.empty() && !v4.empty()) out += ",";
    out += v4;
    return out.empty() ? nullptr : strdup(out.c_str());
}

void MDLIpList::appendIpStr(std::string& out, const std::string& ip) {
    if (ip.empty()) return;
    if (!out.empty()) out += ",";
    out += ip;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
