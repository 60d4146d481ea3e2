#pragma once

// One DNS answer as the loader keeps it: the unit of the network manager's DNS
// cache, the persistent DNS file and the filters.

#include <cstdint>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLDNSInfo {
public:
    // Texts are copied (an empty text is kept as null); a non-empty netInfo is
    // read as JSON for a string "weight" and an integer "ttl".
    MDLDNSInfo(const char* host, const char* ipList, int64_t expireMs, const char* netInfo, int dnsType, int dvvr);
    MDLDNSInfo(const MDLDNSInfo& other);
    MDLDNSInfo& operator=(const MDLDNSInfo& other);
    ~MDLDNSInfo();

    // Host and addresses present and now before the expiry.
    bool isValid() const;
    static void replace(char** slot, const char* text);

    char* host = nullptr;
    char* ipList = nullptr;
    char* weight = nullptr;
    char* netInfo = nullptr;
    int64_t expireMs = 0;
    int dnsType = -1;
    int64_t ttl = 0;
    bool fromFile = false;
    int dvvr = 0;

private:
    void copyFrom(const MDLDNSInfo& other);
    void clear();
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
