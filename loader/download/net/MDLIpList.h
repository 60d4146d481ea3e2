#pragma once

// A DNS answer's comma-separated addresses as a list.

#include <string>
#include <vector>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLIpList {
public:
    // Split at ","; empty pieces are skipped, and a text of commas only is one element.
    explicit MDLIpList(const char* text);
    bool isInIplist(const char* ip) const;
    // The part before the first comma; empty when there is no comma.
    static std::string getFirstIp(const std::string& text);
    // The first maxV6 IPv6 and maxV4 IPv4 elements (IPv6 part first); a malloc
    // text, or null when both limits are 0 or less or nothing remains.
    char* crop(int maxV6, int maxV4) const;
    static void appendIpStr(std::string& out, const std::string& ip);
    // Whether a numeric address text is IPv6 (never a name look-up).
    static bool isIpv6(const std::string& ip);

    const std::vector<std::string>& list() const { return mList; }

private:
    std::vector<std::string> mList;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
