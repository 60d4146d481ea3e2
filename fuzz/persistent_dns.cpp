// The persistent DNS cache file ("host_dns_cache" of the cache directory)
// loaded at start: lines of host#addresses|expiry|type[|netinfo JSON], the
// records handed on, their address lists split and cropped and each record
// written back as a line. The input is the file.

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLValue.h"
#include "loader/download/net/MDLDNSInfo.h"
#include "loader/download/net/MDLIpList.h"
#include "loader/download/net/MDLPersistentDNS.h"

extern "C" {
#include <libavutil/time.h>
}

using namespace com::xq::zvm::mdlv2;

namespace {

class Sink : public MDLPersistentDNSNotifyer {
public:
    void onNotifyFinish() override {}
    int notifyLocalCacheDns(const std::list<MDLDNSInfo*>& records) override {
        // What the network manager keeps of them (and later writes back).
        for (const MDLDNSInfo* r : records) {
            if (!r || !r->host || !*r->host || !r->isValid()) continue;
            MDLDNSInfo copy(*r);
            MDLPersistentDNS::serializeToString(&copy);
            MDLIpList list(copy.ipList);
            free(list.crop(2, 3));
            if (copy.host) list.isInIplist(copy.host);
            if (copy.ipList) MDLIpList::getFirstIp(copy.ipList);
        }
        return 0;
    }
};

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    const int64_t later = av_gettime() / 1000 + 3600 * 1000;
    const std::string t = std::to_string(later);
    std::list<MDLDNSInfo*> infos = {
        new MDLDNSInfo("cdn.invalid", "1.2.3.4,5.6.7.8", later, nullptr, 1, 0),
        new MDLDNSInfo("v6.invalid", "2001:db8::1,1.1.1.1", later, "{\"weight\":\"3\",\"ttl\":60}", 5, 0),
        new MDLDNSInfo("h", "::1", later, "{}", 2, 0),
    };
    std::string all;
    for (MDLDNSInfo* i : infos) {
        all += MDLPersistentDNS::serializeToString(i);
        delete i;
    }
    return {
        all,
        "nohash|1.1.1.1|" + t + "|1\nshort#1.1.1.1|" + t + "\nnet#2.2.2.2|" + t + "|5|{\"weight\":\"1\"}|tail\n",
        "h#,,,|" + t + "|1\n#|" + t + "|\nh#a|99999999999999999999999|x\nh#a|-1|1\n",
        "h#1.1.1.1|" + t + "|1|{\"weight\":1,\"ttl\":\"x\"}\nh2#1.1.1.1|" + t + "|1|[1,2\n",
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MDLConfigCenter* config = [] {
        auto* c = new MDLConfigCenter();
        c->config(73, MDLValue(zvfuzz::tempDir().c_str()));
        return c;
    }();
    if (!zvfuzz::writeFile(zvfuzz::tempDir() + "/host_dns_cache", data, size)) return 0;
    MDLPersistentDNS store(config);
    Sink sink;
    store.setNotifyer(&sink);
    store.loadDNSCacheFromFile();
    MDLPersistentDNS::deserializeFromString(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
