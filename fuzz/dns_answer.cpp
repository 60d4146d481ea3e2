// A DNS answer as the host's resolver hands it in (host, address list,
// expiry, type and the network information JSON with its weights), taken
// into the loader's DNS cache and read back, then ordered by the weight
// and hash filter over a media URL, and passed through the net scheduler's
// address filter and sort information after errors and time-outs on some of
// its addresses. The input: type, request kind and an error count (bytes),
// then NUL-separated texts: host, address list, network information, media
// URL, scheduler configuration JSON, and the addresses that fail.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/download/net/MDLDNSFilterImpl.h"
#include "loader/download/net/MDLDNSHashFilterImpl.h"
#include "loader/download/net/MDLDNSInfo.h"
#include "loader/download/net/MDLDNSParserImplement.h"
#include "loader/download/net/MDLNetScheduler.h"
#include "loader/download/net/MDLNetWorkManager.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/time.h>
}

using namespace com::xq::zvm::mdlv2;

namespace {

std::string answer(uint8_t type, uint8_t kind, uint8_t errors, const std::vector<std::string>& texts) {
    std::string out;
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(kind));
    out.push_back(static_cast<char>(errors));
    for (const std::string& t : texts) out += t + std::string(1, '\0');
    return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

} // namespace

namespace zvfuzz {

std::vector<std::string> seeds() {
    const std::string config = "{\"block_err_cnt\":1,\"block_timeout_cnt\":1,\"block_duration\":60,"
                               "\"block_host_err_ip_cnt\":3,\"empty_mark\":1,\"node_cnt\":2}";
    const std::string url = "http://cdn.example/video/tos/abc/def/v.mp4?btag=1";
    return {
        answer(5, 1, 2, {"cdn.example", "1.1.1.1,2.2.2.2,2001:db8::1", "{\"weight\":\"1,2,3\",\"ttl\":60}", url, config,
                         "1.1.1.1"}),
        answer(5, 0, 1, {"cdn.example", "1.1.1.1,2.2.2.2", "{\"weight\":\"0.5,x\",\"ttl\":\"60\"}", url, "{}", ""}),
        answer(1, 2, 3, {"h", "::1,,1.2.3.4,256.1.1.1,a.b.c.d", "{\"weight\":1}", "http://h/", config,
                         "::1,1.2.3.4"}),
        answer(5, 1, 0, {"h", "1.1.1.1", "{\"weight\":\"1e309,-1\"}", "x", "[", ""}),
        answer(2, 1, 9, {"", "", "", "", "", ""}),
    };
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MDLConfigCenter* config = [] {
        av_log_set_level(AV_LOG_QUIET);
        return new MDLConfigCenter();
    }();
    static MDLNetWorkManager* manager = new MDLNetWorkManager(config);
    zvfuzz::Reader in(data, size);
    const int type = in.u8() & 7;
    const int kind = in.u8() & 3;
    const int errors = in.u8() & 15;
    const std::string host = in.text(256);
    const std::string ipList = in.text(4096);
    const std::string netInfo = in.text(8192);
    const std::string url = in.text(4096);
    const std::string schedulerText = in.text(4096);
    const std::string failing = in.rest();
    const int64_t expiry = av_gettime() / 1000 + 600000;

    // The answer into the cache, as the host's resolver gives it, and back.
    {
        MDLDNSParserImplement parser(nullptr, manager, config);
        parser.notify(host.c_str(), ipList.c_str(), expiry, type, netInfo.empty() ? nullptr : netInfo.c_str());
    }
    std::unique_ptr<MDLDNSInfo> cached(manager->getDNSInfo(host.c_str(), kind, url.c_str()));
    const std::string list = cached && cached->ipList ? cached->ipList : ipList;
    const std::string weights = cached && cached->weight ? cached->weight : std::string();

    // The weight and hash filter.
    MDLDNSHashFilterImpl hash;
    std::string ordered, orderedWeights;
    hash.filterIpListByHash(list.c_str(), weights.c_str(), url.c_str(), type, ordered, orderedWeights, true);
    std::vector<std::string> v4, v6;
    std::vector<double> w4, w6;
    MDLDNSHashFilterImpl::spliteIpAndWeight(list.c_str(), weights, v4, v6, w4, w6);

    // The net scheduler after failures of some addresses.
    MDLNetSchedulerConfig schedulerConfig;
    schedulerConfig.parseConfigStr(schedulerText.c_str());
    MDLNetScheduler scheduler;
    scheduler.setConfig(schedulerConfig);
    const std::vector<std::string> bad = split(failing, ',');
    for (int i = 0; i < errors && !bad.empty(); ++i) {
        const std::string& ip = bad[static_cast<size_t>(i) % bad.size()];
        if (i & 1) {
            scheduler.filter().onTimeout(host, ip, i);
        } else {
            scheduler.onNetError(-i - 1, ip.c_str(), host.c_str());
        }
    }
    std::string filtered;
    const std::string& chosen = ordered.empty() ? list : ordered;
    scheduler.filterIpList(host.c_str(), chosen.c_str(), filtered, kind);
    scheduler.isHostAvailable(host.c_str());
    std::map<std::string, std::string> blocked;
    scheduler.getBlockIpInfo(host.c_str(), blocked);
    MDLIPListSortInfo sortInfo;
    scheduler.getMDLIPListSortInfo(filtered.empty() ? chosen : filtered, url, sortInfo);

    manager->clearDNSAndSocketCache_l();
    return 0;
}
