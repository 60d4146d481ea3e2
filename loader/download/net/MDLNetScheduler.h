#pragma once

// Turns the transport's connection outcomes into the DNS filter's bookkeeping
// and answers the network manager's filter questions; stands aside while the
// host reports a weak network.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "loader/download/net/MDLDNSFilterImpl.h"

namespace com {
namespace xq {
namespace mediakit {
namespace yqn {
struct YQNHttpContext;
}
} // namespace mediakit
namespace zvm {
namespace mdlv2 {

class MDLNetWorkManager;

class MDLNetHttpListener {
public:
    enum ErrorType : int { kOther = 0, kOpen = 1, kRequest = 2 };
    enum StopWaitingReason : int {};
    virtual ~MDLNetHttpListener();
    virtual void onError(mediakit::yqn::YQNHttpContext* ctx, ErrorType type, int code, const char* extra) = 0;
    virtual void onSocketInfo(mediakit::yqn::YQNHttpContext* ctx) = 0;
    virtual void onTimeout(mediakit::yqn::YQNHttpContext* ctx, int, StopWaitingReason reason) = 0;
};

class MDLNetScheduler : public MDLNetHttpListener {
public:
    MDLNetScheduler();
    ~MDLNetScheduler() override;

    void setConfig(MDLNetSchedulerConfig& config);
    // Key 0: the network manager (its address).
    void setInt64Value(int key, long long value);
    void onError(mediakit::yqn::YQNHttpContext* ctx, ErrorType type, int code, const char* extra) override;
    void onSocketInfo(mediakit::yqn::YQNHttpContext* ctx) override;
    void onTimeout(mediakit::yqn::YQNHttpContext* ctx, int, StopWaitingReason reason) override;
    void onNetError(int code, const char* ip, const char* host);
    int filterIpList(const char* host, const char* ipList, std::string& out, int reqKind);
    bool isHostAvailable(const char* host);
    void getBlockIpInfo(const char* host, std::map<std::string, std::string>& info);
    double updateCDNNodeScore(const SpeedRecordItem& item);
    int getMDLIPListSortInfo(const std::string& ipList, const std::string& url, MDLIPListSortInfo& info);
    bool needSkipByNetStatus();
    MDLDNSFilterImpl& filter() { return *mFilter; }

private:
    std::shared_ptr<MDLNetSchedulerConfig> mConfig;
    std::unique_ptr<MDLDNSFilterImpl> mFilter;
    std::mutex mMutex;
    MDLNetWorkManager* mManager = nullptr;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
