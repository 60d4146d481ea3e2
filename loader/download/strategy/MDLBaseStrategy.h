#pragma once

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "loader/download/net/MDLDNSParserImplement.h"
#include "loader/download/strategy/MDLStrategy.h"

// The built-in strategy (id 0, "base"): session admission, URL choice with
// per-URL errors and expiry, session range, downloader id, time-outs, the
// loader's User-Agent and the DNS kind.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLURLFetcher;

class MDLBaseStrategy : public MDLRangeRequestStrategy, public MDLNetReachObserver {
public:
    static constexpr const char* kUserAgent = "ZOVEZ_2.0.0.18800-localbuild_IOS";

    MDLBaseStrategy();
    ~MDLBaseStrategy() override;

    static MDLStrategy* Create(int arg);
    static void Delete(MDLStrategy* strategy);
    static int getDefaultCdnLoaderId() { return 0; }
    // The URL's second path segment read as a hexadecimal time marks it expired.
    static bool isUrlExpired(const std::string& url, long long nowSec);
    // The first URL whose host names an API; -1 when none does.
    static int firstApiUrlIndex(const std::vector<std::string>& urls);

    void init() override;
    int updateDownloadContext(int type, MDLMessage& context) override;
    void updateEvent(int type, const MDLMessage& event) override;
    void interrupt() override;
    void reset() override {}
    void setEffectiveContext(const MDLMessage& context) override;
    void setPreviousResult(long long, long long, int) override {}
    bool intendCheckSpeed() override { return true; }
    void updateReachability(MDLNetworkReachability reachability) override;

    int currentUrlIndex() const { return mCurrentIndex; }
    int errorCount() const { return mErrorCount; }
    int p2pForbidden() const { return mP2pForbidden; }
    int p2pLoaderId() const { return mP2pLoaderId; }

private:
    struct UrlStates {
        std::string url;
        int lastError = 0;
        int verifyResult = 0;
    };

    int newSession(MDLMessage& context);
    int chooseUrl(MDLMessage& context);
    bool canUse(int index);
    bool fetchFreshUrl();
    void computeP2pLoaderId();
    int sessionRange(MDLMessage& context);
    int downloaderId(MDLMessage& context);
    int timeouts(MDLMessage& context);
    int headers(MDLMessage& context);
    int dnsKind(MDLMessage& context);
    void handleError(const MDLMessage& event);
    void notifyComplete();
    long long taskI(int key);
    std::string taskS(int key);
    void post(int what, const MDLValue& value);

    int mInitialised = 0;
    long long mTaskId = 0;
    std::vector<UrlStates> mUrls;
    int mEffectiveDownloaderId = -1;
    int mEffectiveCdnType = -1;
    int mP2pLoaderId = -1;
    int mP2pForbidden = 0;
    std::atomic<int> mRefreshAllowed{0};
    int mTaskKind = 1;
    std::mutex mFetcherMutex;
    MDLURLFetcher* mFetcher = nullptr;
    long long mTaskOff = 0;
    long long mEndOff = 0;
    long long mSessionOff = -1;
    long long mSessionEnd = -1;
    int mCurrentIndex = 0;
    int mRestart = 0;
    bool mPlayType = false;
    int mErrorCount = 0;
    int mExpiredProbe = 0;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
