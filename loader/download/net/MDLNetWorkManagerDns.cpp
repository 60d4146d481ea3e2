// The network manager's DNS cache, reachability, cellular id, speed reports,
// filter forwards and receive-buffer tuning.

#include <net/if.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLNotifyer.h"
#include "loader/download/net/MDLDNSHashFilterImpl.h"
#include "loader/download/net/MDLDNSInfo.h"
#include "loader/download/net/MDLDynamicPreconnectManager.h"
#include "loader/download/net/MDLNetConfig.h"
#include "loader/download/net/MDLNetScheduler.h"
#include "loader/download/net/MDLNetSpeedEngine.h"
#include "loader/download/net/MDLNetWorkManager.h"
#include "network/libyqn/libutil/YQNUrlUtils.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using mediakit::yqn::YQNSocketInfo;

// ---- DNS cache ----

void MDLNetWorkManager::clearDns() {
    // Deleting and clearing happen under one lock, so no lookup can meet a pointer that is already
    // freed.
    std::lock_guard<std::mutex> lock(mDnsMutex);
    for (MDLDNSInfo* info : mDnsList) delete info;
    mDnsList.clear();
}

int MDLNetWorkManager::getDnsCacheSize() {
    std::lock_guard<std::mutex> lock(mDnsMutex);
    return static_cast<int>(mDnsList.size());
}

// Works in two stages: it finds and copies the entry under mDnsMutex, then filters the copy with
// the lock released, so slow filters do not hold up other lookups.
MDLDNSInfo* MDLNetWorkManager::getDNSInfo(const char* host, int reqKind, const char* extra) {
    if (!host || !*host) return nullptr;
    MDLDNSInfo* copy = nullptr;
    {
        std::lock_guard<std::mutex> lock(mDnsMutex);
        for (auto it = mDnsList.begin(); it != mDnsList.end(); ++it) {
            MDLDNSInfo* entry = *it;
            if (!entry->host || strcmp(entry->host, host) != 0) continue;
            // Expiry is checked here, on lookup; nothing sweeps the list in this code, so an
            // expired entry still counts in getDnsCacheSize until someone asks for its host. An
            // entry whose expireMs equals the current time already counts as expired.
            if (netNowMs() >= entry->expireMs) {
                // The iterator is invalid after this erase, which is why the branch returns
                // instead of continuing the loop.
                mDnsList.erase(it);
                delete entry;
                return nullptr;
            }
            copy = new MDLDNSInfo(*entry);
            break;
        }
    }
    if (!copy) return nullptr;
    // Filters work on the copy; the cached entry is never rewritten.
    std::string out, out2;
    // Runs only for records that have both an address list and weights. The caller's extra text is
    // passed as the filter's url argument, and the second output is not used here.
    if (std::shared_ptr<MDLDNSHashFilterImpl> hash = hashFilter()) {
        if (copy->ipList && copy->weight &&
            hash->filterIpListByHash(copy->ipList, copy->weight, extra, copy->dnsType, out, out2, true) &&
            !out.empty()) {
            MDLDNSInfo::replace(&copy->ipList, out.c_str());
        }
    }
    if (std::shared_ptr<MDLNetScheduler> scheduler = netScheduler()) {
        // Drops what the hash filter left behind, so that the emptiness test below judges the
        // scheduler's output alone.
        out.clear();
        // The scheduler sees the list as the hash filter left it, so the order of the two filters
        // matters. A result of zero or less, or an empty output, keeps the previous list.
        if (copy->ipList && scheduler->filterIpList(host, copy->ipList, out, reqKind) > 0 && !out.empty()) {
            MDLDNSInfo::replace(&copy->ipList, out.c_str());
        }
    }
    return copy;
}

// Updates the entry with the same host or appends a new copy. The caller holds mDnsMutex, and each
// host has at most one entry because an append happens only after the search found none.
void MDLNetWorkManager::mergeDns_l(MDLDNSInfo* info) {
    for (auto it = mDnsList.begin(); it != mDnsList.end(); ++it) {
        MDLDNSInfo* entry = *it;
        if (!entry->host || strcmp(entry->host, info->host) != 0) continue;
        // One reason is enough to accept the new record: later expiry, higher dnsType, netInfo
        // where there was none, or live data replacing a file record. With a cached expiry of 5000
        // and dnsType 1, a record with expiry 4000 and dnsType 2 is taken, and the expiry drops to
        // 4000.
        const bool update = info->expireMs > entry->expireMs || info->dnsType > entry->dnsType ||
                            (info->netInfo && !entry->netInfo) || (entry->fromFile && !info->fromFile);
        if (!update) return;
        // Texts are replaced only when the new record brings them, so a missing field keeps its
        // cached value; the numbers below are overwritten in any case.
        if (info->ipList) MDLDNSInfo::replace(&entry->ipList, info->ipList);
        if (info->netInfo) MDLDNSInfo::replace(&entry->netInfo, info->netInfo);
        if (info->weight) MDLDNSInfo::replace(&entry->weight, info->weight);
        entry->expireMs = info->expireMs;
        entry->dnsType = info->dnsType;
        entry->ttl = info->ttl;
        entry->fromFile = info->fromFile;
        // Moves the entry to the back, so eviction from the front removes the host updated longest
        // ago. Lookups do not move entries.
        mDnsList.erase(it);
        mDnsList.push_back(entry);
        return;
    }
    // Compared as unsigned: a negative capacity never evicts; 0 caches nothing.
    const unsigned capacity = static_cast<unsigned>(config().tmp_dnsinfo_cache_cnt.get());
    // Reached only for a host not yet cached, so with capacity 0 entries already in the list can
    // still be updated.
    if (capacity == 0) return;
    // Makes room before the append: with capacity 3 and three entries, one goes and the new one
    // brings the list back to 3. The loop also shrinks a list left too long by a lowered setting.
    while (!mDnsList.empty() && mDnsList.size() >= capacity) {
        delete mDnsList.front();
        mDnsList.pop_front();
    }
    mDnsList.push_back(new MDLDNSInfo(*info));
}

void MDLNetWorkManager::setDNSInfo(const char* host, MDLDNSInfo* info) {
    // The host argument only has to be non-empty; the cache key is the host inside the record.
    if (!host || !*host || !info || !info->isValid()) return;
    const int dvvrLimit = config().tmp_dnsinfo_cache_dvvr.get();
    // With a limit of 3, dvvr 0 to 3 passes while -1 and 4 are refused. A limit of zero or less
    // turns the check off.
    if (dvvrLimit > 0 && (info->dvvr < 0 || info->dvvr > dvvrLimit)) return;
    std::lock_guard<std::mutex> lock(mDnsMutex);
    mergeDns_l(info);
}

void MDLNetWorkManager::setDNSInfo(const char* host, const char* ipList, long long expireMs, int dnsType) {
    MDLDNSInfo info(host, ipList, expireMs, nullptr, dnsType, 0);
    setDNSInfo(host, &info);
    if (!mPersistentDnsOn) return;
    std::shared_ptr<MDLPersistentDNS> store = persistentDns();
    if (!store || !store->checkSaveDNSCache()) return;
    // The store reads the live list, so the lock must cover the whole save. It is taken anew
    // because the call above has already released it.
    std::lock_guard<std::mutex> lock(mDnsMutex);
    store->saveDnsCache(mDnsList);
}

// Feeds stored records through the overload that only merges, so loading them does not trigger
// another save.
int MDLNetWorkManager::notifyLocalCacheDns(const std::list<MDLDNSInfo*>& records) {
    for (MDLDNSInfo* info : records) {
        if (info) setDNSInfo(info->host, info);
    }
    return 0;
}

// ---- reachability and cellular ----

void MDLNetWorkManager::updateNetReachStatus(int reachability) {
    if (config().cfg_dns_observe_net_reach.get() != 1) return;
    {
        // Released before the observers run, so an observer may call getCurrentNetStatus from its
        // callback.
        std::lock_guard<std::mutex> lock(mReachMutex);
        mReachability = reachability;
    }
    // Held during the callbacks, so an observer must not add or remove observers from within one.
    // In return, once removeNetStatusObserver returns, no callback to that observer from here is
    // still running.
    std::lock_guard<std::mutex> lock(mObserverMutex);
    for (MDLNetReachObserver* observer : mObservers) {
        observer->updateReachability(static_cast<MDLNetworkReachability>(reachability));
    }
}

int MDLNetWorkManager::getCurrentNetStatus() {
    std::lock_guard<std::mutex> lock(mReachMutex);
    return mReachability;
}

void MDLNetWorkManager::addNetStatusObserver(MDLNetReachObserver* observer) {
    std::lock_guard<std::mutex> lock(mObserverMutex);
    mObservers.insert(observer);
}

void MDLNetWorkManager::removeNetStatusObserver(MDLNetReachObserver* observer) {
    std::lock_guard<std::mutex> lock(mObserverMutex);
    mObservers.erase(observer);
}

int MDLNetWorkManager::updateNetReachability() {
    MDLNotifyer* notifyer;
    {
        // Only the pointer is copied under the lock; the host call runs outside it.
        std::lock_guard<std::mutex> lock(mMutex);
        notifyer = mNotifyer;
    }
    if (!notifyer) return -1;
    char* text = notifyer->getStringValue(701, 0, "net_reachable");
    // Any text other than the three known words leaves -1, the same answer as for no text at all.
    int r = -1;
    if (text) {
        if (strcmp(text, "not_reachable") == 0) {
            r = 0;
        } else if (strcmp(text, "reachable_via_wwan") == 0) {
            r = 1;
        } else if (strcmp(text, "reachable_via_wifi") == 0) {
            r = 2;
        }
        free(text);
    }
    return r;
}

int MDLNetWorkManager::getIntValue(int key) {
    MDLConfigCenter& c = config();
    switch (key) {
    case 1: {
        MDLNotifyer* notifyer;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            notifyer = mNotifyer;
        }
        if (!notifyer) return 0;
        char* text = notifyer->getStringValue(702, 0, "placeholder");
        const int answer = text && strcmp(text, "1") == 0 ? 1 : 0;
        // Reached with null too, which free accepts.
        free(text);
        return answer;
    }
    case 2: {
        const int r = updateNetReachability();
        // Folds both kinds of connection into 1 and keeps -1 for unknown, so callers must not
        // treat the result as a plain boolean.
        return r == 0 ? 0 : (r == 1 || r == 2) ? 1 : -1;
    }
    case 3:
        return c.cfg_net_access_type.get();
    case 4:
        return c.cfg_stored_129.get();
    case 5:
        return c.cfg_stored_130.get();
    case 6:
        // Two switches share one setting: bit 0 answers key 6 and bit 2 answers key 7. A value of
        // 4 gives 0 here and 1 for key 7.
        return c.cfg_session_reuse.get() & 1;
    case 7:
        return (c.cfg_session_reuse.get() >> 2) & 1;
    default:
        return -1;
    }
}

long long MDLNetWorkManager::getInt64Value(int key) { return key == 0 ? getCellularNetId() : 0; }

long long MDLNetWorkManager::getCellularNetId() {
    // Checked on reading as well as on writing, so turning the setting off hides an id stored
    // earlier.
    if (config().cfg_enable_cellular_net_id.get() == 0) return 0;
    std::lock_guard<std::mutex> lock(mCellularMutex);
    return mCellularNetId;
}

int MDLNetWorkManager::onCellularUp(long long netId, int) {
    if (config().cfg_enable_cellular_net_id.get() == 0) return -1;
    std::lock_guard<std::mutex> lock(mCellularMutex);
    mCellularNetId = netId;
    return 0;
}

int MDLNetWorkManager::bindToNetId(long long netId, int fd) {
    if (netId == 0 || fd <= 0) return -1;
    // The network id is an interface index; bind the socket to that device.
    char name[IF_NAMESIZE] = {0};
    const unsigned index = static_cast<unsigned>(static_cast<int>(netId));
    if (!if_indextoname(index, name)) return 0; // unknown index: skipped
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name))) != 0) {
        mdl_tracer_v2(this, "avmdl", "notag", "bind to net id %lld failed: %d", netId, errno);
    }
    return 0;
}

// ---- speed ----

void MDLNetWorkManager::onRecvedData(int bytes, int costMs, const char*, const char*) {
    // Held across the host call, so the notifier must not call back into a method that takes
    // mMutex.
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mNotifyer || bytes <= 0 || costMs <= 0) return;
    av_logger_nprintf_v2(4, "pexaio", 0, __FILE__, __FUNCTION__, __LINE__,
                         "[SpeedInfo] medialoder onSpeedInfo downloadBytes = [%d] costTimeMillisec = [%d]", bytes,
                         costMs);
    mNotifyer->onNotifyInfo(2, costMs, bytes, nullptr);
}

void MDLNetWorkManager::onRecvedDataByLoaderType(int bytes, int costMs, int loaderType) {
    if (config().cfg_enable_speed_predict.get() != 0 && loaderType >= 0 && loaderType <= 2) {
        // Type 0 feeds the first predictor, types 1 and 2 share the second. Other types skip
        // prediction but are still reported below.
        std::shared_ptr<MDLNetSpeedPredict> p = predictor(loaderType == 0 ? 0 : 1);
        if (p) p->updateSpeed(bytes, costMs);
    }
    onRecvedData(bytes, costMs, nullptr, nullptr);
}

void MDLNetWorkManager::getPredictSpeed(double& a, double& b) {
    if (config().cfg_enable_speed_predict.get() == 0) return;
    if (std::shared_ptr<MDLNetSpeedPredict> p = predictor(0)) a = p->getPredictSpeed(0);
    if (std::shared_ptr<MDLNetSpeedPredict> p = predictor(1)) b = p->getPredictSpeed(0);
}

void MDLNetWorkManager::onRecvedDataWithType(const SpeedSampleItem& sample, MDLNetworkType network,
                                             MDLDownloaderId downloader) {
    MDLNetSpeedEngine* engine = mSpeedEngine.load();
    if (!engine) return;
    engine->updateSampleQueue(network, downloader, sample);
    // Speeds are computed before mMutex is taken, which keeps the engine's work out of the lock.
    int speeds[3][2];
    for (int alg = 0; alg < 3; ++alg) {
        for (int type = 0; type < 2; ++type) {
            speeds[alg][type] = static_cast<int>(engine->getSpeed(network, downloader,
                                                                  static_cast<MDLSpeedPredictAlgType>(alg),
                                                                  static_cast<MDLSpeedSampleType>(type)));
        }
    }
    // A sample without bytes has still gone into the engine's queue; only the report is dropped.
    if (MDLNetSpeedModule::sampleOf(sample).size <= 0) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mNotifyer) return;
    // Each algorithm gets its own code, 2000 to 2002, with the speeds for both sample types in one
    // message.
    for (int alg = 0; alg < 3; ++alg) mNotifyer->onNotifyInfo(2000 + alg, speeds[alg][0], speeds[alg][1], nullptr);
}

void MDLNetWorkManager::testSpeedStart() {
    std::lock_guard<std::mutex> lock(mMutex);
    // A second start while a test is open keeps the first time, and without a notifier no test
    // begins.
    if (mNotifyer && mTestStartMs == 0) mTestStartMs = netNowMs();
}

void MDLNetWorkManager::testSpeedFlush() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mNotifyer || mTestStartMs == 0 || mTestLastMs == 0) return;
    mNotifyer->onNotifyInfo(2, static_cast<int>(mTestLastMs - mTestStartMs), mTestBytes, nullptr);
    mTestStartMs = mTestLastMs = 0;
    mTestBytes = 0;
}

void MDLNetWorkManager::onTrainingData(TrainingDataType type, int value) {
    if (MDLSocketTrainingCenter* center = trainingCenter()) center->onTrainingData(type, value);
    if (std::shared_ptr<MDLDynamicPreconnectManager> gate = dynamicPreconnect()) gate->onTrainingData(type, value);
}

// ---- filters ----

bool MDLNetWorkManager::isUrlAvailable(const std::string& url) {
    std::shared_ptr<MDLNetScheduler> scheduler = netScheduler();
    // Without a scheduler nothing can be blocked, so the answer is yes.
    if (!scheduler || url.empty()) return true;
    char host[1024] = {0};
    int port = -1;
    yqn_av_url_split(nullptr, 0, nullptr, 0, host, sizeof(host), &port, nullptr, 0, url.c_str());
    return scheduler->isHostAvailable(host);
}

bool MDLNetWorkManager::isNetSchedulerEnable() { return netScheduler() != nullptr; }

void MDLNetWorkManager::getBlockedIpInfo(const char* host, std::map<std::string, std::string>& info) {
    if (std::shared_ptr<MDLNetScheduler> scheduler = netScheduler()) scheduler->getBlockIpInfo(host, info);
}

int MDLNetWorkManager::filterIpList(const char* host, const char* ipList, std::string& out, int reqKind) {
    std::shared_ptr<MDLNetScheduler> scheduler = netScheduler();
    // -1 tells the caller that no filtering took place and out was left alone.
    return scheduler ? scheduler->filterIpList(host, ipList, out, reqKind) : -1;
}

bool MDLNetWorkManager::filterIpListByHash(const char* ipList, const char* weights, const char* url, int dnsType,
                                           std::string& out, std::string& out2, bool hashOn) {
    std::shared_ptr<MDLDNSHashFilterImpl> hash = hashFilter();
    return hash ? hash->filterIpListByHash(ipList, weights, url, dnsType, out, out2, hashOn) : false;
}

double MDLNetWorkManager::updateCDNNodeScore(const SpeedRecordItem& record) {
    std::shared_ptr<MDLNetScheduler> scheduler = netScheduler();
    return scheduler ? scheduler->updateCDNNodeScore(record) : -1.0;
}

int MDLNetWorkManager::getMDLIPListSortInfo(const std::string& ipList, const std::string& url,
                                            MDLIPListSortInfo& info) {
    std::shared_ptr<MDLNetScheduler> scheduler = netScheduler();
    return scheduler ? scheduler->getMDLIPListSortInfo(ipList, url, info) : -1;
}

// ---- receive buffer ----

int MDLNetWorkManager::CaclDynamicTcpRecvBuffSize(int rate, int rtt, int current) {
    // Multiplies as unsigned because signed overflow is undefined; a very large product wraps
    // around instead.
    const int p = static_cast<int>(static_cast<unsigned>(rate) * static_cast<unsigned>(rtt) *
                                   static_cast<unsigned>(mDynRbFactor.load()));
    // Normally the size never falls below the current one at this step; with the switch on, the
    // product alone counts and may shrink it. Rate 1000, rtt 50 and factor 2 give 100000, which
    // beats a current 65536; a minimum of 131072 then raises it to 131072.
    int candidate = mDynRbRightOpt.load() ? p : std::max(current, p);
    candidate = std::max(candidate, mDynRbMin.load());
    // Applied last, so the maximum wins if it is set below the minimum.
    return std::min(candidate, mDynRbMax.load());
}

int MDLNetWorkManager::tryUpdateTcpRecvBuffSize(const char* ip, const int& port, int size) {
    if (!ip || !*ip || port <= 0 || size <= 0 || port > 65534) return -1;
    // Held through setsockopt, so the record cannot leave the pool while its descriptor is in use.
    std::lock_guard<std::mutex> lock(mSockMutex);
    Pool* pool;
    CountMap* counts;
    poolFor(port, pool, counts);
    for (YQNSocketInfo* info : *pool) {
        if (!info->context || !info->ip || strcmp(info->ip, ip) != 0 || info->port != port) continue;
        const int fd = yqn_url_get_file_handle(info->context);
        // The first record with this address and port decides the result; later matches are not
        // tried.
        if (fd < 1) return -1;
        return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    return -1;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
