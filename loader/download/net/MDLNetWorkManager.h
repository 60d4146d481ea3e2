/*
 * Downloads share one manager that caches host addresses, keeps connection records in pools and
 * passes network measurements on. Addresses enter through setDNSInfo, and getDNSInfo hands out a
 * copy narrowed first by the hash filter and then by the net scheduler. Received byte counts go to
 * the speed predictors and to the host notifier. State is split over several mutexes by subject,
 * while counters, switches and the run state are atomics read without a lock. Optional components
 * may be null, so the forwarding methods fall back to a neutral answer when one is absent.
 */
#pragma once

// The loader's process-wide owner of reusable connections: pools of idle
// connections by host, port and kind, keep-alive hosts, pre-connects on its
// own event queue, the DNS cache, reachability, speed reports, and the
// network components it creates at start (net scheduler, DNS hash filter, TLS
// session cache, speed predictors, persistent DNS, dynamic pre-connect gate,
// pre-connect result record).
//
// Lock order: keepAliveMutex -> sockMutex. Dials and host callbacks run
// outside every manager lock, except the speed reports, which call the host
// notifier under `mutex` as the loader's notifier contract allows.

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "loader/core/MDLComponents.h"
#include "loader/download/net/MDLDNSFilterImpl.h"
#include "loader/download/net/MDLDNSParserImplement.h"
#include "loader/download/net/MDLPersistentDNS.h"
#include "loader/download/net/MDLSocketTrainingCenter.h"
#include "loader/download/net/MDLSpeedTest.h"
#include "network/libyqn/libnetwork/YQNHttpParser.h"
#include "network/libyqn/libnetwork/YQNURL.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLConfigCenter;
class MDLDNSHashFilterImpl;
class MDLDNSInfo;
class MDLDynamicPreconnectManager;
class MDLHandler;
class MDLNetScheduler;
class MDLNetSpeedEngine;
class MDLNetSpeedPredict;
struct MDLPipeMessage;
class MDLSessionCacheManager;
class MDLTimedEventQueue;

// One pre-connect waiting in the manager's request list. The defaults of -1 for port and dvvr mark
// values that nobody has filled in yet.
struct SDynamicConnectRequest {
    std::string host;
    std::string altHost;
    std::string extra;
    int port = -1;
    int kind = 1;
    int dvvr = -1;
    int type = 0; // PreConnectTyep
    // Compares host, port and kind only. A request for the same host with port 443 and kind 1
    // matches even when altHost, extra, dvvr or type differ, so do not rely on a match to mean
    // that those fields are equal.
    bool isAllowReuse(const std::string& h, int p, int k) const { return host == h && port == p && kind == k; }
};

// The state object each download task holds; every query answers "unknown".
class MDLNetworkState {
public:
    // Virtual so that a derived state object can be deleted through a pointer to this base.
    virtual ~MDLNetworkState();
};
class MDLBaseNetworkState : public MDLNetworkState {
public:
    virtual int queryNetworkStateI(int key);
    virtual const char* queryNetworkStateS(int key);
};

// The mutexes here are plain std::mutex and not recursive. A method that takes one of them must
// not be called by code that already holds it, and a callback made under a lock must not come back
// into a method needing the same lock.
class MDLNetWorkManager : public mediakit::yqn::YQNHttpParserSocketInfoManager,
                          public MDLPersistentDNSNotifyer,
                          public mediakit::yqn::YQNHttpParserStrategy,
                          public mediakit::yqn::YQNHttpParserHelper,
                          public IMDLNetWorkManager,
                          public MDLSpeedReceiver {
public:
    using YQNSocketInfo = mediakit::yqn::YQNSocketInfo;
    using YQNHttpContext = mediakit::yqn::YQNHttpContext;

    // Null config: the holder's configuration centre, looked up at first use.
    explicit MDLNetWorkManager(MDLConfigCenter* config = nullptr);
    ~MDLNetWorkManager() override;

    // The transport's delegates.
    YQNSocketInfo* getSocketInfoByIp(const char* host, const char* ipList, int port, int kind, int dnsType) override;
    YQNSocketInfo* getSocketInfoByHost(const char* host, int port, int kind, const char* altHost, int dvvr,
                                       int dnsType) override;
    int setSocketInfo(YQNSocketInfo* info) override;
    int getStrategyIntValue(mediakit::yqn::YQNHttpParserStrategyKey key) override;
    bool isSpeedException(YQNSocketInfo& info, int64_t costMs, int64_t bytes) override;
    void onError(YQNHttpContext* ctx, mediakit::yqn::YQNHttpParserErrorType type, int code, const char* info) override;
    void onInfo(YQNHttpContext* ctx) override;
    // new[] text for the transport (it frees it with delete[]), or null.
    char* getStringValue(mediakit::yqn::YQNHttpParserHelperKey key, int64_t value, const char* text) override;
    void onNotifyFinish() override;
    int notifyLocalCacheDns(const std::list<MDLDNSInfo*>& records) override;

    // The loader core's interface.
    void setNotifyer_l(MDLNotifyer* notifyer) override;
    void start_l() override;
    void close_l() override;
    void clearNetinfoCache() override;
    void clearDNSAndSocketCache_l() override;
    void preConnectByHost(const char* host, int port, int dvvr, int kind, PreConnectTyep type,
                          const char* extra) override;
    void setDNSInfo(const char* host, const char* ipList, long long expireMs, int dnsType) override;
    int onCellularUp(long long netId, int value) override;
    int initCellularEnv(int) override { return 0; }
    // These overrides have empty bodies and exist to satisfy the core interface; calling them
    // changes no state, so pre-connects go on after suspendPreConnect.
    void suspendPreConnect() override {}
    void resumePreConnect() override {}
    void updateAccessType(int) override {}
    void updateNetReachStatus(int reachability) override;
    void onRecvedDataWithType(const SpeedSampleItem& sample, MDLNetworkType network,
                              MDLDownloaderId downloader) override;
    double updateCDNNodeScore(const SpeedRecordItem& record) override;
    int getMDLIPListSortInfo(const std::string& ipList, const std::string& url, MDLIPListSortInfo& info) override;
    IMDLNetSpeedEngine* getSpeedEngine() override;

    void setMgrHandler_l(MDLHandler* handler);
    void preConnectByUrls(std::vector<char*>& urls);
    int preConnectByUrl(int type, const char* extra, const char* url);
    int preConnectForPreIo(const char* extra, std::vector<char*>& urls);
    int getSocketNum(const char* host, int port, int kind);
    // True for every state except 1. The state starts at 0, so a freshly built manager reports
    // abort until the state becomes 1.
    bool abortRequest() { return mState.load() != 1; }
    void incSockNum() { ++mSockNum; }
    void decSockNum() { --mSockNum; }
    int getTotalSockNum();
    // Category 10, type 4 stops the persistent DNS store; other messages are ignored.
    void processMessage(MDLPipeMessage& message);
    int connect(const char* host, int port, int count, int kind, const char* altHost, int dvvr, int dnsType);

    // DNS cache.
    MDLDNSInfo* getDNSInfo(const char* host, int reqKind, const char* extra);
    // The record stays the caller's: the cache copies what it needs, so a stack object will do.
    void setDNSInfo(const char* host, MDLDNSInfo* info);
    int getDnsCacheSize();

    // Reachability and cellular.
    int getCurrentNetStatus();
    void addNetStatusObserver(MDLNetReachObserver* observer);
    void removeNetStatusObserver(MDLNetReachObserver* observer);
    // Asks the host for the current status and returns it without storing it; getCurrentNetStatus
    // keeps answering with the last value pushed through updateNetReachStatus.
    int updateNetReachability();
    int getIntValue(int key);
    long long getInt64Value(int key);
    long long getCellularNetId();
    // 0 whatever the system answers; -1 for netId 0 or fd <= 0.
    int bindToNetId(long long netId, int fd);

    // Speed.
    void onRecvedData(int bytes, int costMs, const char*, const char*) override;
    void onRecvedDataByLoaderType(int bytes, int costMs, int loaderType);
    void testSpeedStart();
    void testSpeedFlush();
    // Both arguments keep their old values when prediction is off or a predictor is absent, so
    // initialise them before the call.
    void getPredictSpeed(double& a, double& b);
    void onTrainingData(TrainingDataType type, int value);

    // Filters.
    bool isUrlAvailable(const std::string& url);
    bool isNetSchedulerEnable();
    void getBlockedIpInfo(const char* host, std::map<std::string, std::string>& info);
    int filterIpList(const char* host, const char* ipList, std::string& out, int reqKind);
    bool filterIpListByHash(const char* ipList, const char* weights, const char* url, int dnsType, std::string& out,
                            std::string& out2, bool hashOn);

    // Receive buffer.
    int CaclDynamicTcpRecvBuffSize(int rate, int rtt, int current);
    int tryUpdateTcpRecvBuffSize(const char* ip, const int& port, int size);

    // For tests and the loader's own wiring.
    void setSocketTrainingCenter(MDLSocketTrainingCenter* center) { mTrainingOverride = center; }
    MDLSessionCacheManager* sessionCache();
    // This accessor and its neighbours return a shared pointer, which keeps the component alive
    // for the caller even if the manager swaps or drops its own reference meanwhile. Test the
    // result for null, and hold it for the whole use instead of fetching it twice.
    std::shared_ptr<MDLNetScheduler> netScheduler() { return component(mNetScheduler); }
    std::shared_ptr<MDLDNSHashFilterImpl> hashFilter() { return component(mHashFilter); }
    std::shared_ptr<MDLPersistentDNS> persistentDns() { return component(mPersistentDns); }
    std::shared_ptr<MDLDynamicPreconnectManager> dynamicPreconnect() { return component(mDynPreconnect); }
    // Index 0 selects the first predictor and any other index the second; there is no range check.
    std::shared_ptr<MDLNetSpeedPredict> predictor(int i) { return component(i == 0 ? mPredictorA : mPredictorB); }
    std::shared_ptr<MDLPreConnResultRec> preconnRecord() { return component(mPreconnRec); }
    bool hasPreconnQueue();
    size_t pendingPreconnectRequests();
    std::vector<SDynamicConnectRequest> pendingRequests(); // newest first
    std::vector<std::string> keepAliveHosts(); // front first
    size_t poolSize(int port);
    int state() const { return mState.load(); }
    static int interrupted() { return mIsInterrupted.load(); }

private:
    using Pool = std::list<YQNSocketInfo*>;
    // Orders the count maps by a custom comparison instead of by address, so two distinct records
    // may share one key. The comparison must stay a strict weak ordering, and fields it reads must
    // not change while a record serves as a key.
    struct CountLess {
        bool operator()(const YQNSocketInfo* a, const YQNSocketInfo* b) const;
    };
    using CountMap = std::map<YQNSocketInfo*, YQNSocketInfo*, CountLess>;

    // Components that start_l may create or replace are read under mComponentMutex.
    template <class T>
    std::shared_ptr<T> component(const std::shared_ptr<T>& slot) {
        // The slot comes in by reference, so the member itself is read under this lock. Passing a
        // copy made by the caller would move the read outside the lock. The lock ends on return,
        // so calls into the component run without it.
        std::lock_guard<std::mutex> lock(mComponentMutex);
        return slot;
    }
    MDLConfigCenter& config();
    MDLSocketTrainingCenter* trainingCenter();
    bool portSeparated();
    // Yields its two results through the reference parameters. They point into members guarded by
    // mSockMutex, so take that lock before the call and keep it while using them, as
    // tryUpdateTcpRecvBuffSize does.
    void poolFor(int port, Pool*& pool, CountMap*& counts);
    bool isValid(const YQNSocketInfo* info);
    void tryToRemoveIdleTimeoutSocket();
    void cleanPool_l(Pool& pool, CountMap& counts);
    void increaseIdleSocketNum(CountMap& counts, const YQNSocketInfo* info);
    void decrementIdleSocketNum(CountMap& counts, const YQNSocketInfo* info);
    YQNSocketInfo* choose(Pool& pool, const char* host, int port, int kind, bool usedOnly);
    void removeFromPool(Pool& pool, CountMap& counts, YQNSocketInfo* info);
    void closeRecord(YQNSocketInfo* info);
    void setOptionToSocketContext(YQNSocketInfo* info);
    void tryToAddHostToKeepAliveList(const char* host, int port, int action, int kind, const char* altHost, int dvvr,
                                     int dnsType);
    void tryToSendPreconnectReq(const char* host, int port, int kind, const char* altHost, int dvvr, int type,
                                const char* extra);
    void preconnectInternal();
    void preconnectInternalByReqs();
    void preconnectInternalByKeepAliveHosts();
    void clearPools();
    void clearKeepAlive();
    void clearDns();
    // Needs mDnsMutex held by the caller.
    void mergeDns_l(MDLDNSInfo* info);
    // The callbacks are static because plain C function pointers cannot carry an object.
    static int interruptCb(void* opaque);
    static int interruptCb1(void* opaque);
    static void netInfoCb(::YQNURLContext* h, int code, int64_t value, const char* text);

    std::unique_ptr<MDLSessionCacheManager> mSessionCache;
    std::atomic<int> mSockNum{0};
    // Guards the notifier pointer and the speed test fields below.
    std::mutex mMutex;
    std::mutex mComponentMutex;
    MDLNotifyer* mNotifyer = nullptr;
    MDLHandler* mHandler = nullptr;
    // Zero means that no speed test has started; testSpeedStart relies on this to keep the first
    // start time.
    int64_t mTestStartMs = 0, mTestLastMs = 0;
    int mTestBytes = 0;
    std::mutex mDnsMutex;
    // Owns its entries through raw pointers, so whoever erases one must also delete it. The order
    // is by last update, oldest at the front, which is where eviction begins.
    std::list<MDLDNSInfo*> mDnsList;
    std::mutex mSockMutex;
    Pool mStdPool, mOtherPool;
    CountMap mStdCount, mOtherCount;
    std::mutex mKeepAliveMutex;
    std::list<std::shared_ptr<SDynamicConnectRequest>> mPreconnReqs; // newest first
    std::list<YQNSocketInfo*> mKeepAliveList;
    CountMap mKeepAliveMap;
    ::AVNetIOInterruptCB* mParkedInterrupt = nullptr;
    ::AVNetIOInterruptCB* mConnectInterrupt = nullptr;
    std::unique_ptr<MDLTimedEventQueue> mPreconnQueue;
    int mPreconnEnabled = 1;
    std::atomic<int> mState{0};
    std::unique_ptr<mediakit::yqn::YQNDNSParserInterface> mResolver;
    std::shared_ptr<MDLNetScheduler> mNetScheduler;
    std::shared_ptr<MDLDNSHashFilterImpl> mHashFilter;
    std::mutex mReachMutex;
    // Stays -1 until updateNetReachStatus stores a first value.
    int mReachability = -1;
    std::mutex mObserverMutex;
    // A set, so adding the same observer twice still gives one call per change and needs one
    // removal.
    std::set<MDLNetReachObserver*> mObservers;
    std::shared_ptr<MDLNetSpeedPredict> mPredictorA, mPredictorB;
    std::atomic<MDLNetSpeedEngine*> mSpeedEngine{nullptr};
    std::mutex mCellularMutex;
    // Zero stands for no cellular network; bindToNetId refuses it.
    long long mCellularNetId = 0;
    std::shared_ptr<MDLDynamicPreconnectManager> mDynPreconnect;
    std::shared_ptr<MDLPreConnResultRec> mPreconnRec;
    std::atomic<bool> mPersistentDnsOn{false};
    std::shared_ptr<MDLPersistentDNS> mPersistentDns;
    std::atomic<bool> mKeepAliveOn{false};
    std::atomic<bool> mPreIoOn{false};
    // Inputs of CaclDynamicTcpRecvBuffSize. While the maximum is still 0 that method cannot return
    // more than 0, a size tryUpdateTcpRecvBuffSize turns down.
    std::atomic<int> mDynRbRightOpt{0}, mDynRbFactor{0}, mDynRbMin{0}, mDynRbMax{0};
    MDLConfigCenter* mConfig;
    MDLSocketTrainingCenter* mTrainingOverride = nullptr;
    // Shared by every manager in the process, unlike mState, which belongs to one object.
    static std::atomic<int> mIsInterrupted;
};

// The network manager as the holder's creator makes it.
IMDLNetWorkManager* createNetWorkManager();

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
