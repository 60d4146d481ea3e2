#pragma once

// The loader's resolver for the network transport: answers from the network
// manager's DNS cache, otherwise asks the host's DNS callback and waits a
// bounded time for its answer (notify). Waits loop on their condition against
// one monotonic deadline.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "loader/download/net/MDLDNSParserCallback.h"
#include "network/libyqn/libnetwork/YQNHttpParser.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLConfigCenter;
class MDLNetWorkManager;

// 0 not reachable, 1 wide-area network, 2 Wi-Fi, -1 undetermined.
enum MDLNetworkReachability : int {};

class MDLNetReachObserver {
public:
    virtual ~MDLNetReachObserver();
    virtual void updateReachability(MDLNetworkReachability r) = 0;
};

class MDLDNSParserImplement : public mediakit::yqn::YQNDNSParserInterface, public MDLNetReachObserver {
public:
    // Null manager or config: the holder's.
    explicit MDLDNSParserImplement(MDLDNSParserCallback* callback, MDLNetWorkManager* manager = nullptr,
                                   MDLConfigCenter* config = nullptr);
    ~MDLDNSParserImplement() override;

    // A new[] address list (the transport frees it with delete[]) or null.
    char* parse(const char* host, int waitSec, int& dnsTypeOut, int& out2, int reqKind, int dnsType,
                const char* extra) override;
    void close() override;
    void notify(const char* host, const char* ipList, int64_t expireMs, int dnsType, const char* netInfo) override;
    void updateReachability(MDLNetworkReachability r) override;

    void initParser();
    int callParser(const char* host, int dnsType);
    // A malloc text from the host, or null.
    char* getBackupIP(const char* host);
    void removeParser();
    void getDnsStatInfo(int& source, long long& expireMs, long long& ttl);
    int lastType();

private:
    int triggerRefreshDNSInfoByTypeChanged(const char* host, int waitSec, int dnsType);
    void clearInternal();
    void waitNetReachableIfNeed(int waitSec);
    MDLNetWorkManager* manager();

    std::mutex mMutex;
    std::condition_variable mCond;
    bool mNotified = false;
    int mStatus = 1; // 1 open, 2 closed
    char* mPendingHost = nullptr;
    char* mAnswer = nullptr;
    char* mAnswerWeight = nullptr;
    MDLNetWorkManager* mManager;
    MDLConfigCenter* mConfig;
    MDLDNSParserCallback* mCallback;
    std::atomic<int64_t> mHandle{0};
    std::mutex mReachMutex;
    std::condition_variable mReachCond;
    uint64_t mReachWakes = 0; // under mReachMutex
    std::atomic<int64_t> mStatExpireMs{0};
    std::atomic<int64_t> mStatTtl{0};
    std::atomic<int> mStatSource{0};
    std::atomic<bool> mObserving{false};
    bool mFixRepeatRefresh = false;
    std::atomic<int> mDvvr{0};
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
