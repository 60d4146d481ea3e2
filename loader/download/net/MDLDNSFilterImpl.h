#pragma once

// The net scheduler's memory of bad server addresses: per host and address it
// counts errors and time-outs, blocks an address for a while, removes blocked
// addresses from DNS answers, rotates a probe address to the front, judges
// whether a host is usable, and scores addresses from finished downloads
// (upper confidence bound).

#include <netinet/tcp.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <list>
#include <vector>

#include "loader/core/MDLComponents.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

struct MDLNetSchedulerConfig {
    int blockAllNet = 0;
    int blockErrCnt = 0;
    int blockTimeoutCnt = 0;
    int blockDuration = 0;
    int blockHostErrIpCnt = 0;
    int emptyMark = 0;
    int strengthLimit = 0;
    int netScore = 0;
    int bufUpperLimit = 0;
    int bufLowerLimit = 0;
    int triggerInterval = 0;
    int taskInterval = 0;
    int nodeCnt = 0;
    int funcType = 0;
    std::vector<double> funcParam;

    void parseConfigStr(const char* text);
};

// A connection's descriptor and its TCP information.
struct MDLSocketOpt {
    int fd = -1;
    struct tcp_info info {};
};

struct MDLIpInfo {
    MDLIpInfo() = default;
    explicit MDLIpInfo(std::string ip) : ip(std::move(ip)) {}
    MDLIpInfo(const MDLIpInfo& other); // unblockMs becomes 0
    MDLIpInfo& operator=(const MDLIpInfo&) = delete;

    std::string ip;
    int unused = 0;
    bool blocked = false;
    int lastErrCode = 0;
    int errCount = 0;
    int timeoutCount = 0;
    int64_t lastTimeoutMs = 0;
    int64_t unblockMs = 0;
    int filteredCount = 0;
};

struct MDLRateRecord {
    std::atomic<int> count{0};
    std::atomic<int> failCount{0};
    std::mutex mutex;
    std::vector<double> samples; // never trimmed
    double score = 0;

    void addBandwidth(double sample);
    double mean();       // integer running sum, as the sort information reports it
    std::vector<double> snapshot();
};

struct MDLIpRateRecord {
    MDLRateRecord reused; // downloads on a reused connection
    MDLRateRecord fresh;  // downloads on a fresh connection
};

class MDLDNSFilterInterface {
public:
    virtual ~MDLDNSFilterInterface();
    virtual void onError(const std::string& host, const std::string& ip, int code) = 0;
    virtual void onTimeout(const std::string& host, const std::string& ip, int reason) = 0;
    virtual void onSocketInfo(const std::string& host, const std::string& ip, const MDLSocketOpt& opt) = 0;
    virtual int filterIpList(const char* host, const char* ipList, std::string& out, int reqKind) = 0;
};

class MDLDNSFilterImpl : public MDLDNSFilterInterface {
public:
    explicit MDLDNSFilterImpl(std::shared_ptr<MDLNetSchedulerConfig>& config);
    ~MDLDNSFilterImpl() override;

    void onError(const std::string& host, const std::string& ip, int code) override;
    void onTimeout(const std::string& host, const std::string& ip, int reason) override;
    void onSocketInfo(const std::string& host, const std::string& ip, const MDLSocketOpt& opt) override;
    // 1 with `out` rewritten, -1 otherwise.
    int filterIpList(const char* host, const char* ipList, std::string& out, int reqKind) override;
    bool isHostAvailable(const char* host);
    int findProbeNodeIndex(const std::string& host, const std::list<std::string>& list, int reqKind);
    void getBlockIpInfo(const char* host, std::map<std::string, std::string>& info);
    double updateCDNNodeScore(const SpeedRecordItem& item);
    int getMDLIPListSortInfo(const std::string& ipList, const std::string& url, MDLIPListSortInfo& info);
    void blockIp(const std::unique_ptr<MDLIpInfo>& record, int code, bool timeout);
    static double CalculateScoreByUCB(const std::vector<double>& samples, int window, double c1, double c2,
                                      int fails, int count, int probes);

private:
    using IpSet = std::list<std::unique_ptr<MDLIpInfo>>; // at most one record per address
    void record(const std::string& host, const std::string& ip, int code, bool timeout);
    // The host's probe counter; -1 when it has none. Caller may hold mRateMutex.
    int probeCount(const std::string& host);

    std::mutex mMutex;
    std::map<std::string, IpSet> mErrorMap;
    std::map<std::string, IpSet> mFilteredMap;
    std::shared_ptr<MDLNetSchedulerConfig> mConfig;
    std::mutex mProbeMutex;
    std::map<std::string, std::unique_ptr<std::atomic<int>>> mProbeMap;
    std::mutex mRateMutex;
    std::map<std::string, std::unique_ptr<MDLIpRateRecord>> mRateMap;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
