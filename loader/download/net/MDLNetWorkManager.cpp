/*
 * Pools idle connections for reuse and dials new ones ahead of need. A connection handed to
 * setSocketInfo is parked in a pool chosen by port; getSocketInfoByHost and getSocketInfoByIp take
 * it out again and pass ownership to the caller. A lookup by host also notes the host for
 * keep-alive and files a pre-connect request, which a task on the queue works off through connect,
 * parking the results in the same pools. start_l must run first, since requests are dropped unless
 * mState is 1. mSockMutex guards pools and counts, mKeepAliveMutex the hosts and requests; where
 * both are held, mKeepAliveMutex is taken first.
 */
#include "loader/download/net/MDLNetWorkManager.h"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLNotifyer.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLUrlUtils.h"
#include "loader/core/MDLUtils.h"
#include "loader/download/net/MDLDNSHashFilterImpl.h"
#include "loader/download/net/MDLDNSInfo.h"
#include "loader/download/net/MDLDynamicPreconnectManager.h"
#include "loader/download/net/MDLIpList.h"
#include "loader/download/net/MDLNetConfig.h"
#include "loader/download/net/MDLNetScheduler.h"
#include "loader/download/net/MDLNetSpeedEngine.h"
#include "loader/download/net/MDLSessionCacheManager.h"
#include "network/libyqn/libnetwork/YQNNetwork.h"
#include "network/libyqn/libnetwork/YQNTcp.h"
#include "network/libyqn/libnetwork/YQNTls.h"
#include "network/libyqn/libutil/YQNUrlUtils.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

using ::AVNetIOInterruptCB;
using mediakit::yqn::YQNHttpParserErrorType;
using mediakit::yqn::YQNHttpParserHelperKey;
using mediakit::yqn::YQNHttpParserStrategyKey;
using mediakit::yqn::YQNSocketInfo;
using ::YQNURLContext;

// One flag for the whole process: start_l lowers it, close_l raises it, and interruptCb1 reports
// it to dials in progress.
std::atomic<int> MDLNetWorkManager::mIsInterrupted{0};

namespace {

// Refuses 0, negative ports and 65535. The -1 that stands for "no port" therefore never reaches a
// pool or a dial.
bool validPort(int port) { return port >= 1 && port <= 65534; }
bool empty(const char* s) { return !s || !*s; }

// s must not be null. The length + 1 copies the terminator along with the text.
char* newText(const char* s) {
    const size_t n = strlen(s);
    char* out = new char[n + 1];
    memcpy(out, s, n + 1);
    return out;
}

} // namespace

MDLNetworkState::~MDLNetworkState() = default;
int MDLBaseNetworkState::queryNetworkStateI(int) { return -1; }
const char* MDLBaseNetworkState::queryNetworkStateS(int) { return nullptr; }

// Equality here means same host, port and kind; address, tag and context play no part. A probe
// built on the stack from those three values therefore finds the stored entry, whatever its tag. A
// null host sorts as the empty text, and host letters are compared case-sensitively.
bool MDLNetWorkManager::CountLess::operator()(const YQNSocketInfo* a, const YQNSocketInfo* b) const {
    const int c = strcmp(a->host ? a->host : "", b->host ? b->host : "");
    if (c != 0) return c < 0;
    if (a->port != b->port) return a->port < b->port;
    return a->kind < b->kind;
}

// Either allocation may fail, so both pointers are checked wherever they are used: without
// mConnectInterrupt connect refuses to dial, and without mParkedInterrupt a parked connection
// keeps the callback it came with. The zeroed memory leaves the session and net-info slots empty
// until someone sets them.
MDLNetWorkManager::MDLNetWorkManager(MDLConfigCenter* config) : mConfig(config) {
    mParkedInterrupt = static_cast<AVNetIOInterruptCB*>(av_mallocz(sizeof(AVNetIOInterruptCB)));
    mConnectInterrupt = static_cast<AVNetIOInterruptCB*>(av_mallocz(sizeof(AVNetIOInterruptCB)));
    if (mParkedInterrupt) {
        mParkedInterrupt->callback = interruptCb;
        mParkedInterrupt->opaque = this;
    }
    if (mConnectInterrupt) {
        mConnectInterrupt->callback = interruptCb1;
        mConnectInterrupt->opaque = this;
    }
    yqn_network_init();
    init_custom_verify();
}

// close_l comes first because tasks on the queue use the pools, the lists and both interrupt
// structures; the queue has to be gone before those are emptied and freed.
MDLNetWorkManager::~MDLNetWorkManager() {
    close_l();
    {
        std::lock_guard<std::mutex> lock(mKeepAliveMutex);
        mPreconnReqs.clear();
    }
    clearDns();
    clearPools();
    clearKeepAlive();
    av_freep(&mParkedInterrupt);
    av_freep(&mConnectInterrupt);
}

IMDLNetWorkManager* createNetWorkManager() { return new MDLNetWorkManager(); }

MDLConfigCenter& MDLNetWorkManager::config() { return netConfig(mConfig); }

// Null is a normal answer, also when the holder's centre is of another type and the cast fails;
// setOptionToSocketContext then leaves the time-outs alone.
MDLSocketTrainingCenter* MDLNetWorkManager::trainingCenter() {
    if (mTrainingOverride) return mTrainingOverride;
    if (mConfig) return nullptr; // a manager with its own settings has no holder's centre
    return dynamic_cast<MDLSocketTrainingCenter*>(MDLSingletonsHolder::getInstance()->getSocketTrainingCenter());
}

// The pointer is borrowed. It stays good after the lock is released because start_l makes the
// cache once and reuses it on a restart.
MDLSessionCacheManager* MDLNetWorkManager::sessionCache() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSessionCache.get();
}

// For parked connections: a non-zero answer tells the transport to give up, so a blocking call on
// an idle connection ends instead of waiting.
int MDLNetWorkManager::interruptCb(void*) { return 1; }
int MDLNetWorkManager::interruptCb1(void*) { return mIsInterrupted.load(); }

// ---- life cycle ----

void MDLNetWorkManager::setNotifyer_l(MDLNotifyer* notifyer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNotifyer = notifyer;
}

void MDLNetWorkManager::setMgrHandler_l(MDLHandler* handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandler = handler;
}

// Builds the optional parts from the settings. A call while running changes nothing; after close_l
// the state is 2, so a new call sets things up again. The scheduler, hash filter, session cache
// and resolver survive a restart, while the predictors, DNS store and queue are replaced according
// to the settings.
void MDLNetWorkManager::start_l() {
    MDLConfigCenter& c = config();
    // The previous store and queue are moved into these locals and destroyed after the locks are
    // released. A task on the old queue may itself need mMutex, as connect does to copy its
    // callbacks, so waiting for it under the lock could never end.
    std::shared_ptr<MDLPersistentDNS> oldDns;
    std::unique_ptr<MDLTimedEventQueue> oldQueue;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mState.load() == 1) return;
        std::lock_guard<std::mutex> components(mComponentMutex);
        if (!mNetScheduler && c.cfg_enable_net_scheduler.get() != 0) {
            MDLNetSchedulerConfig schedulerConfig;
            schedulerConfig.parseConfigStr(c.getStrValue(MDLConfigKey::cfg_net_scheduler_config).c_str());
            mNetScheduler = std::make_shared<MDLNetScheduler>();
            mNetScheduler->setConfig(schedulerConfig);
            mNetScheduler->setInt64Value(0, static_cast<long long>(reinterpret_cast<intptr_t>(this)));
        }
        if (!mHashFilter && c.tmp_enable_httpdns.get() != 0) mHashFilter = std::make_shared<MDLDNSHashFilterImpl>();
        mState = 1;
        // A close_l before this left the flag raised, and with it up new dials would be
        // interrupted at once.
        mIsInterrupted = 0;
        const int sessionFlags = c.cfg_session_reuse.get();
        // Bit 0 alone decides whether the cache is opened: 1 and 3 open it, 2 does not. The cache
        // still receives the whole value.
        if (sessionFlags & 1) {
            const std::string dir = c.getStrValue(76);
            if (!mSessionCache) mSessionCache.reset(new MDLSessionCacheManager(dir, mConfig));
            mSessionCache->setStringValue(1, dir.c_str());
            mSessionCache->setIntValue(0, sessionFlags);
            mSessionCache->open();
            // Callback and argument change together under mMutex, the lock connect holds while
            // copying the structure, so a dial never sees one without the other.
            if (mConnectInterrupt) {
                mConnectInterrupt->session_callback = MDLSessionCacheManager::sessionCallBack;
                mConnectInterrupt->session_opaque = mSessionCache.get();
            }
        }
        if (c.cfg_enable_speed_predict.get() != 0) {
            // New objects on each start, so records from before a restart do not influence later
            // predictions.
            mPredictorA = std::make_shared<MDLNetSpeedPredict>();
            mPredictorB = std::make_shared<MDLNetSpeedPredict>();
        } else {
            mPredictorA.reset();
            mPredictorB.reset();
        }
        if (c.cfg_enable_speed_engine.get() != 0) {
            MDLNetSpeedEngine* engine = MDLNetSpeedEngine::getInstance();
            const std::string text = c.getStrValue(MDLConfigKey::cfg_speed_engine_config);
            engine->setConfig(text);
            const int ratio = MDLNetSpeedEngine::parseRatio(text);
            // -1 means the text has no "ratio" member; the speedRatio already in the settings then
            // stays.
            if (ratio != -1) c.speedRatio.set(ratio);
            mSpeedEngine = engine;
        }
        // Taken out even when persistent DNS is now switched off, so a store from an earlier run
        // does not linger.
        oldDns = std::move(mPersistentDns);
        mPersistentDnsOn = c.tmp_enable_persistent_dns.get() > 0;
        if (c.tmp_en_dyn_rb.get() > 0) {
            mDynRbRightOpt = c.tmp_dyn_rb_right_opt.get() > 0;
            mDynRbFactor = c.tmp_dyn_rb_sc_factor.get();
            mDynRbMin = c.tmp_dyn_rb_min.get();
            mDynRbMax = c.tmp_dyn_rb_max.get();
        }
        // These two switches steer pre-connecting. With mKeepAliveOn, requests and remembered
        // hosts are both dialled; with mPreIoOn alone, only requests are, and preConnectByHost
        // then accepts type 1 only.
        mKeepAliveOn = c.cfg_net_manager_flag_49.get() > 0;
        mPreIoOn = c.tmp_enable_sc_preio.get() > 0;
        MDLDynamicPreconnectConfig dynConfig;
        dynConfig.parseConfigStr(c.getStrValue(MDLConfigKey::cfg_dynamic_preconnect_config).c_str());
        // Cleared first so that a restart with the gate disabled leaves none behind;
        // preconnectInternal reads a missing gate as permission.
        mDynPreconnect.reset();
        if (mKeepAliveOn && dynConfig.enabled) mDynPreconnect = std::make_shared<MDLDynamicPreconnectManager>(dynConfig);
        if (mKeepAliveOn || mPreIoOn) {
            if (c.tmp_preconn_rec.get() != 0) mPreconnRec = std::make_shared<MDLPreConnResultRec>(mConfig);
        }
        // The persistent DNS store is stopped on this queue, so it exists whenever the store does.
        if (mKeepAliveOn || mPreIoOn || mPersistentDnsOn) {
            oldQueue = std::move(mPreconnQueue);
            mPreconnQueue.reset(new MDLTimedEventQueue(false, "mdl.preconn"));
        }
        // The setting carries the address of a callback object as an integer, 0 meaning none.
        // Without a resolver connect returns -1, so no pre-connection is made.
        if (!mResolver && c.cfg_dns_parser_callback.get() != 0) {
            auto* callback = reinterpret_cast<MDLDNSParserCallback*>(static_cast<intptr_t>(c.cfg_dns_parser_callback.get()));
            mResolver.reset(new MDLDNSParserImplement(callback, this, mConfig));
        }
    }
    // Detached before release, so a late report from the old store no longer reaches this manager.
    // This and the start below run outside mMutex because onNotifyFinish takes that lock.
    if (oldDns) oldDns->setNotifyer(nullptr);
    oldDns.reset();
    oldQueue.reset();
    if (mPersistentDnsOn) {
        auto store = std::make_shared<MDLPersistentDNS>(mConfig);
        store->setNotifyer(this);
        {
            // Published before start(): onNotifyFinish looks the store up through persistentDns()
            // and does nothing if it finds none.
            std::lock_guard<std::mutex> lock(mComponentMutex);
            mPersistentDns = store;
        }
        store->start();
    }
}

// The state goes first so that no new request is accepted and the dialling loops end; the raised
// flag then breaks off a dial already under way. Parked connections stay in the pools; the
// destructor or one of the clear methods removes them.
void MDLNetWorkManager::close_l() {
    mState = 2;
    mIsInterrupted = 1;
    // The DNS store first: a report already running posts to the queue.
    std::shared_ptr<MDLPersistentDNS> store = persistentDns();
    if (store) {
        store->setNotifyer(nullptr);
        store->stop();
    }
    // Moved out under the lock and destroyed outside it. Anyone about to post sees a null queue
    // and gives up, while a running task can still take mMutex and finish.
    std::unique_ptr<MDLTimedEventQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        queue = std::move(mPreconnQueue);
        // Closed but not deleted, since mConnectInterrupt still holds its address; start_l can
        // open the same object again.
        if (mSessionCache) mSessionCache->close();
    }
    queue.reset();
}

bool MDLNetWorkManager::hasPreconnQueue() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPreconnQueue != nullptr;
}

void MDLNetWorkManager::processMessage(MDLPipeMessage& message) {
    if (message.kind != 10 || message.what != 4) return;
    // The local shared_ptr keeps the store alive through stop(), even if start_l replaces it
    // meanwhile.
    if (std::shared_ptr<MDLPersistentDNS> store = persistentDns()) store->stop();
}

// ---- pools ----

bool MDLNetWorkManager::portSeparated() { return config().socketListByPort.get() != 0; }

// Sets pool and counts as a matching pair, which callers must always use together. With
// socketListByPort on, port 8080 goes to mOtherPool while 80 and 443 go to mStdPool; with it off,
// all three go to mStdPool.
void MDLNetWorkManager::poolFor(int port, Pool*& pool, CountMap*& counts) {
    if (portSeparated() && port != 80 && port != 443) {
        pool = &mOtherPool;
        counts = &mOtherCount;
    } else {
        pool = &mStdPool;
        counts = &mStdCount;
    }
}

// Judges a parked connection without removing it; closing is left to the caller. With an idle
// limit of 60 seconds, 60000 ms still passes and 60001 does not. With a use limit of 3, a count of
// 3 passes and 4 fails; a limit of 0 or less switches that test off. The seconds are widened
// before the multiplication so that large settings do not overflow.
bool MDLNetWorkManager::isValid(const YQNSocketInfo* info) {
    if (!info) return false;
    MDLConfigCenter& c = config();
    if (netNowMs() - info->idle_start_ms > static_cast<int64_t>(c.cfg_socket_idle_timeout_sec.get()) * 1000) {
        return false;
    }
    const int maxUse = c.cfg_socket_max_use_count.get();
    if (maxUse >= 1 && info->use_count > maxUse) return false;
    if (c.tmp_check_socket.get() >= 1 && info->context) {
        const int fd = yqn_url_get_file_handle(info->context);
        if (fd >= 0) {
            // The zero time-out makes this a glance rather than a wait, which matters because pool
            // methods call it while holding mSockMutex.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                // Readable while parked: the server closed it or spoke out of turn.
                mdl_tracer_v2(this, "avmdl", "notag", "socket status invalid");
                return false;
            }
        }
    }
    return true;
}

// Ends both the connection and its record. The record must already be out of its pool and its
// count, since both need it intact. To pass a connection on, delete the record directly instead.
void MDLNetWorkManager::closeRecord(YQNSocketInfo* info) {
    if (!info) return;
    if (info->context) yqn_url_closep(&info->context);
    delete info;
}

// The caller holds mSockMutex. The iterator moves on through erase, and the count is lowered
// before closeRecord because the lookup reads the record's host, port and kind.
void MDLNetWorkManager::cleanPool_l(Pool& pool, CountMap& counts) {
    for (auto it = pool.begin(); it != pool.end();) {
        if (isValid(*it)) {
            ++it;
            continue;
        }
        YQNSocketInfo* info = *it;
        it = pool.erase(it);
        decrementIdleSocketNum(counts, info);
        closeRecord(info);
    }
}

void MDLNetWorkManager::tryToRemoveIdleTimeoutSocket() {
    cleanPool_l(mStdPool, mStdCount);
    if (portSeparated()) cleanPool_l(mOtherPool, mOtherCount);
}

// Keeps a tally per host, port and kind, but only while cfg_idle_socket_limit is positive. The
// entry is a record of its own, serving as both key and value, because a pooled record may be
// deleted while others for the same host remain. Parking three alike connections creates it with
// pool_number 1, then raises it to 2 and 3.
void MDLNetWorkManager::increaseIdleSocketNum(CountMap& counts, const YQNSocketInfo* info) {
    if (config().cfg_idle_socket_limit.get() <= 0 || empty(info->host) || !validPort(info->port)) return;
    auto it = counts.find(const_cast<YQNSocketInfo*>(info));
    if (it != counts.end()) {
        ++it->second->pool_number;
        return;
    }
    YQNSocketInfo* key = new YQNSocketInfo(nullptr, info->host, nullptr, info->port, 0, info->kind, info->tag, nullptr);
    key->pool_number = 1;
    counts[key] = key;
}

// Mirrors increaseIdleSocketNum, including its conditions, so the tally keeps step with the pool.
// A count of 2 becomes 1; at 1 the whole entry goes. A missing entry is ignored.
void MDLNetWorkManager::decrementIdleSocketNum(CountMap& counts, const YQNSocketInfo* info) {
    if (config().cfg_idle_socket_limit.get() <= 0 || empty(info->host) || !validPort(info->port)) return;
    auto it = counts.find(const_cast<YQNSocketInfo*>(info));
    if (it == counts.end()) return;
    if (it->second->pool_number <= 1) {
        YQNSocketInfo* key = it->second;
        // Erased before the delete, because the map's order reads the key's host text.
        counts.erase(it);
        delete key;
    } else {
        --it->second->pool_number;
    }
}

// Counts idle connections, not those in use. It takes mSockMutex itself, so a caller must not hold
// it. With cfg_idle_socket_limit positive the tally gives the answer directly; otherwise no tally
// is kept and the pool is walked.
int MDLNetWorkManager::getSocketNum(const char* host, int port, int kind) {
    if (empty(host) || !validPort(port)) return 0;
    std::lock_guard<std::mutex> lock(mSockMutex);
    Pool* pool;
    CountMap* counts;
    poolFor(port, pool, counts);
    if (config().cfg_idle_socket_limit.get() <= 0) {
        int n = 0;
        for (const YQNSocketInfo* info : *pool) {
            if (info->isAllowReuse(host, port, kind)) ++n;
        }
        return n;
    }
    // The tag of -1 is a filler: the comparison ignores it.
    YQNSocketInfo key(nullptr, host, nullptr, port, 0, kind, -1, nullptr);
    auto it = counts->find(&key);
    return it == counts->end() ? 0 : it->second->pool_number;
}

int MDLNetWorkManager::getTotalSockNum() {
    std::lock_guard<std::mutex> lock(mSockMutex);
    // A negative mSockNum counts as 0, so it cannot reduce the pooled part: -2 with three parked
    // connections gives 3.
    return std::max(mSockNum.load(), 0) + static_cast<int>(mStdPool.size() + mOtherPool.size());
}

size_t MDLNetWorkManager::poolSize(int port) {
    std::lock_guard<std::mutex> lock(mSockMutex);
    Pool* pool;
    CountMap* counts;
    poolFor(port, pool, counts);
    return pool->size();
}

// Returns a record that is still in the pool, or null when none fits. With tmp_fix_conn_idle_tm
// off, the one idle longest wins: among start times 100, 300 and 200 it is 100.
YQNSocketInfo* MDLNetWorkManager::choose(Pool& pool, const char* host, int port, int kind, bool usedOnly) {
    const bool laterWins = config().tmp_fix_conn_idle_tm.get() != 0;
    YQNSocketInfo* choice = nullptr;
    for (YQNSocketInfo* info : pool) {
        if (!info->isAllowReuse(host, port, kind)) continue;
        if (usedOnly && info->state == 0) continue;
        if (!choice || info->idle_start_ms < choice->idle_start_ms ||
            (laterWins && info->idle_start_ms > choice->idle_start_ms)) {
            choice = info;
        }
    }
    return choice;
}

// Takes the record out of list and tally but leaves it and its connection alone; the caller must
// then close it or hand it on.
void MDLNetWorkManager::removeFromPool(Pool& pool, CountMap& counts, YQNSocketInfo* info) {
    pool.remove(info);
    decrementIdleSocketNum(counts, info);
}

// The caller owns the returned record and its connection; null means a new connection has to be
// opened. Connections that have already served (state not 0) are preferred, and unused ones are
// tried only if there is none. The pre-connect request goes out on a miss as well as on a hit.
YQNSocketInfo* MDLNetWorkManager::getSocketInfoByHost(const char* host, int port, int kind, const char* altHost,
                                                      int dvvr, int dnsType) {
    YQNSocketInfo* answer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mSockMutex);
        if (empty(host) || !validPort(port)) return nullptr;
        Pool* pool;
        CountMap* counts;
        poolFor(port, pool, counts);
        // Bit 0 turns on a purge and a sort before the choice. With it off, expired connections
        // may still be listed, which is why the idle time is tested again below; an expired choice
        // is closed and the answer is null, with no second pick.
        if (config().cfg_socket_pool_flag_bit0.get()) {
            tryToRemoveIdleTimeoutSocket();
            pool->sort(YQNSocketInfo::compareByIdleStartTAndUsedState);
        }
        YQNSocketInfo* choice = choose(*pool, host, port, kind, true);
        if (!choice) choice = choose(*pool, host, port, kind, false);
        if (choice) {
            removeFromPool(*pool, *counts, choice);
            if (netNowMs() - choice->idle_start_ms >
                static_cast<int64_t>(config().cfg_socket_idle_timeout_sec.get()) * 1000) {
                closeRecord(choice);
            } else {
                answer = new YQNSocketInfo(*choice);
                delete choice; // the copy owns the connection now
            }
        }
    }
    // Done after mSockMutex is released, since this path calls getSocketNum, which takes the same
    // lock. The connection just taken no longer counts, so a shortfall shows and a replacement can
    // be requested.
    tryToSendPreconnectReq(host, port, kind, altHost, dnsType, 0, nullptr);
    tryToAddHostToKeepAliveList(host, port, 1, kind, altHost, dvvr, dnsType);
    setOptionToSocketContext(answer);
    return answer;
}

// Finds a connection by address, so a kind 1 connection opened for one host can serve another that
// resolves to the same address. The caller owns the result. Unlike the lookup by host, this
// requests no replacement.
YQNSocketInfo* MDLNetWorkManager::getSocketInfoByIp(const char* host, const char* ipList, int port, int kind,
                                                    int dnsType) {
    // Without addresses there is nothing to match: the host text is no stand-in.
    if (empty(ipList) || !validPort(port)) return nullptr;
    std::string list = ipList;
    // With this pair of values only the first address may match, so a connection to a later
    // address in the list is passed over.
    if (dnsType == 5 && config().tmp_httpdns_priority.get() == 2) list = MDLIpList::getFirstIp(list);
    YQNSocketInfo* answer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mSockMutex);
        const MDLIpList ips(list.c_str());
        Pool* pool;
        CountMap* counts;
        poolFor(port, pool, counts);
        for (YQNSocketInfo* info : *pool) {
            if (!ips.isInIplist(info->ip) || info->port != port || info->kind != kind) continue;
            // A TLS connection was verified for its own host: never hand it to another.
            if (kind == 2 && (empty(host) || empty(info->host) || strcasecmp(host, info->host) != 0)) continue;
            removeFromPool(*pool, *counts, info);
            if (isValid(info)) {
                answer = new YQNSocketInfo(*info);
                delete info;
            } else {
                closeRecord(info);
            }
            // More than an early exit: removeFromPool has erased the list node the loop stands on.
            // If the first match fails isValid it is closed, and the search ends with null.
            break;
        }
    }
    setOptionToSocketContext(answer);
    return answer;
}

void MDLNetWorkManager::setOptionToSocketContext(YQNSocketInfo* info) {
    if (!info || !info->context) return;
    MDLSocketTrainingCenter* center = trainingCenter();
    if (!center) return;
    // The 5 seconds stand unless the centre changes them; 5 becomes 5000000 microseconds below.
    SocketTrainSet set;
    set.openTimeout = 5;
    set.rwTimeout = 5;
    center->getRecommendConfig(set);
    // The transport's time-outs are in microseconds; a connected socket obeys its context's rw_timeout.
    const int64_t openUs = static_cast<int64_t>(set.openTimeout) * 1000000;
    const int64_t rwUs = static_cast<int64_t>(set.rwTimeout) * 1000000;
    YQNURLContext* h = info->context;
    // av_opt_set needs an object that begins with an AVClass pointer, which private data has only
    // when its protocol declares a class. The child search also reaches options of nested objects.
    if (h->priv_data && h->prot && h->prot->priv_data_class) {
        av_opt_set(h->priv_data, "open_timeout", std::to_string(openUs).c_str(), AV_OPT_SEARCH_CHILDREN);
        av_opt_set(h->priv_data, "timeout", std::to_string(rwUs).c_str(), AV_OPT_SEARCH_CHILDREN);
    }
    h->rw_timeout = rwUs;
}

// Offers a connection to the pool. 1 means the pool's copy now owns it and the caller must neither
// use nor close it. 0 covers several cases: nothing was passed, the connection was already pooled
// and stays there, or it was refused and closed.
int MDLNetWorkManager::setSocketInfo(YQNSocketInfo* record) {
    if (!record) return 0;
    if (!record->isValid()) {
        if (record->context) yqn_url_closep(&record->context);
        return 0;
    }
    MDLConfigCenter& c = config();
    YQNURLContext* evicted = nullptr;
    {
        std::lock_guard<std::mutex> lock(mSockMutex);
        // Expired connections leave first, so they neither take up room nor cause a good one to be
        // evicted.
        tryToRemoveIdleTimeoutSocket();
        Pool* pool;
        CountMap* counts;
        poolFor(record->port, pool, counts);
        for (const YQNSocketInfo* info : *pool) {
            if (info->context == record->context) return 0; // already pooled
        }
        YQNURLContext* h = record->context;
        // The handle can be the address of a record on the dialler's stack, as in connect. Zero
        // makes netInfoCb ignore later events instead of writing to a record that is gone.
        h->log_handle = 0;
        if (mParkedInterrupt) h->interrupt_callback = *mParkedInterrupt;
        if (record->port == 443 || record->kind == 2) yqn_tls_reset_interrupt_callback(h);
        // A positive limit admits tags from 0 up to it: with 100, tags 0 and 100 are kept, while
        // -1 and 101 are refused. Connections in mOtherPool are not tested.
        const int dvvrLimit = c.tmp_socketinfo_cache_dvvr.get();
        if (pool == &mStdPool && dvvrLimit > 0 && (record->tag < 0 || record->tag > dvvrLimit)) {
            evicted = record->context;
        } else {
            // Compared as unsigned: a negative limit never evicts.
            if (pool->size() > static_cast<size_t>(static_cast<unsigned>(c.tmp_socket_cache_cnt.get()))) {
                YQNSocketInfo* victim;
                // Without bit 0 nothing sorts the list, and arrivals join at the back, so the
                // front has been parked longest. With bit 0 the list is sorted first and its last
                // record goes.
                if (!c.cfg_socket_pool_flag_bit0.get()) {
                    victim = pool->front();
                    pool->pop_front();
                } else {
                    pool->sort(YQNSocketInfo::compareByIdleStartTAndUsedState);
                    victim = pool->back();
                    pool->pop_back();
                }
                decrementIdleSocketNum(*counts, victim);
                closeRecord(victim);
            }
            YQNSocketInfo* copy = new YQNSocketInfo(*record);
            // The idle clock restarts at each parking, so isValid measures the time since this
            // moment and not since the connection was opened.
            copy->idle_start_ms = netNowMs();
            pool->push_back(copy);
            increaseIdleSocketNum(*counts, copy);
            return 1;
        }
    }
    // Reached only when the tag was refused. Closing waits until mSockMutex is free, so other
    // users of the pools are not held up.
    yqn_url_closep(&evicted);
    return 0;
}

void MDLNetWorkManager::clearPools() {
    std::lock_guard<std::mutex> lock(mSockMutex);
    for (Pool* pool : {&mStdPool, &mOtherPool}) {
        for (YQNSocketInfo* info : *pool) closeRecord(info);
        pool->clear();
    }
    for (CountMap* counts : {&mStdCount, &mOtherCount}) {
        // Tally keys are separate from the pooled records and need their own delete; key and value
        // are one object, so it is deleted once.
        for (auto& kv : *counts) delete kv.second;
        counts->clear();
    }
}

void MDLNetWorkManager::clearKeepAlive() {
    std::lock_guard<std::mutex> lock(mKeepAliveMutex);
    // List and map share the same records, so deleting through the list covers both.
    for (YQNSocketInfo* info : mKeepAliveList) delete info;
    mKeepAliveList.clear();
    mKeepAliveMap.clear();
}

void MDLNetWorkManager::clearNetinfoCache() {
    clearDns();
    clearPools();
    clearKeepAlive();
}

// Keeps the keep-alive hosts, unlike clearNetinfoCache, so pre-connecting can fill the pools again
// for them.
void MDLNetWorkManager::clearDNSAndSocketCache_l() {
    clearDns();
    clearPools();
}

// ---- keep-alive and pre-connect ----

void MDLNetWorkManager::tryToAddHostToKeepAliveList(const char* host, int port, int action, int kind,
                                                    const char* altHost, int dvvr, int /*dnsType*/) {
    // Remembers a host whose connections should be kept topped up. Action 1, used when a host is
    // looked up, puts it at the front; action 0, used for pre-connecting, puts it at the back,
    // where the next removal happens. A host already listed is replaced, which refreshes its tag
    // and alternative host. Nothing is kept unless cfg_idle_socket_limit is at least 1.
    const int limit = config().cfg_idle_socket_limit.get();
    if (!host || limit < 1 || !validPort(port) || !*host) return;
    std::lock_guard<std::mutex> lock(mKeepAliveMutex);
    if (action >= 2) return;
    YQNSocketInfo probe(nullptr, host, nullptr, port, 0, kind, dvvr, nullptr);
    auto found = mKeepAliveMap.find(&probe);
    // A host already in the list adds nothing to its length, so only a new one pushes out the
    // last.
    if (found == mKeepAliveMap.end() && mKeepAliveList.size() > static_cast<size_t>(limit)) {
        YQNSocketInfo* back = mKeepAliveList.back();
        mKeepAliveList.pop_back();
        mKeepAliveMap.erase(back);
        delete back;
    }
    YQNSocketInfo* record = new YQNSocketInfo(nullptr, host, nullptr, port, 0, kind, dvvr, altHost);
    // Looked up afresh, because the eviction above changed the map.
    found = mKeepAliveMap.find(record);
    if (found != mKeepAliveMap.end()) {
        YQNSocketInfo* old = found->second;
        // The old entry must go before the insertion below: assigning through an equal key would
        // keep the old key pointer, and that record is about to be deleted.
        mKeepAliveMap.erase(found);
        mKeepAliveList.remove(old);
        delete old;
    }
    mKeepAliveList.push_back(record);
    mKeepAliveMap[record] = record;
    if (action == 1) {
        mKeepAliveList.remove(record);
        mKeepAliveList.push_front(record);
    }
}

std::vector<std::string> MDLNetWorkManager::keepAliveHosts() {
    std::lock_guard<std::mutex> lock(mKeepAliveMutex);
    std::vector<std::string> out;
    for (const YQNSocketInfo* info : mKeepAliveList) out.push_back(info->host ? info->host : "");
    return out;
}

size_t MDLNetWorkManager::pendingPreconnectRequests() {
    std::lock_guard<std::mutex> lock(mKeepAliveMutex);
    return mPreconnReqs.size();
}

// Returns copies, newest first, so callers can read them without the lock.
std::vector<SDynamicConnectRequest> MDLNetWorkManager::pendingRequests() {
    std::lock_guard<std::mutex> lock(mKeepAliveMutex);
    std::vector<SDynamicConnectRequest> out;
    for (const auto& r : mPreconnReqs) out.push_back(*r);
    return out;
}

void MDLNetWorkManager::preConnectByHost(const char* host, int port, int dvvr, int kind, PreConnectTyep type,
                                         const char* extra) {
    if (mKeepAliveOn) {
        tryToAddHostToKeepAliveList(host, port, 0, kind, nullptr, dvvr, -1);
        tryToSendPreconnectReq(host, port, kind, nullptr, -1, static_cast<int>(type), extra);
    } else if (static_cast<int>(type) == 1 && mPreIoOn) {
        tryToSendPreconnectReq(host, port, kind, nullptr, -1, static_cast<int>(type), extra);
    }
}

void MDLNetWorkManager::preConnectByUrls(std::vector<char*>& urls) {
    if (!mKeepAliveOn) return;
    // The result is ignored, so an empty URL does not stop the ones after it.
    for (char* url : urls) preConnectByUrl(0, nullptr, url);
}

// Uses the first URL only. -1 means the feature is off, -2 that extra or the URLs are missing, -3
// that the first URL is empty; 0 says the URL was passed on, not that a connection exists.
int MDLNetWorkManager::preConnectForPreIo(const char* extra, std::vector<char*>& urls) {
    if (!mPreIoOn) return -1;
    if (!extra || urls.empty()) return -2;
    return preConnectByUrl(1, extra, urls[0]);
}

int MDLNetWorkManager::preConnectByUrl(int type, const char* extra, const char* url) {
    if (empty(url)) return -3;
    char scheme[64] = {0};
    char host[1024] = {0};
    int port = -1;
    yqn_av_url_split(scheme, sizeof(scheme), nullptr, 0, host, sizeof(host), &port, nullptr, 0, url);
    const bool http = strcmp(scheme, "http") == 0;
    const int kind = http ? 1 : 2;
    if (port < 0) port = http ? 80 : 443;
    // 0 passes the tag test in setSocketInfo whatever its limit, so with tmp_preconnect_cache_all
    // on these connections are not refused for their tag.
    const int dvvr = config().tmp_preconnect_cache_all.get() ? 0 : parseQueryValue(url, "dvvr=");
    preConnectByHost(host, port, dvvr, kind, static_cast<PreConnectTyep>(type), extra);
    return 0;
}

// Files a request only while the manager runs and too few connections are idle. With a target of
// 2, one idle connection leads to a request and two do not; type 1 always aims for a single one.
void MDLNetWorkManager::tryToSendPreconnectReq(const char* host, int port, int kind, const char* altHost, int dvvr,
                                               int type, const char* extra) {
    if (empty(host) || mState.load() != 1 || !validPort(port)) return;
    const int n = getSocketNum(host, port, kind);
    const int target = type == 1 ? 1 : config().cfg_preconnect_socket_num.get();
    if (n >= target) return;
    size_t c;
    {
        std::lock_guard<std::mutex> lock(mKeepAliveMutex);
        for (const auto& r : mPreconnReqs) {
            // One waiting request is enough: when its turn comes, the shortfall is counted anew
            // and filled in one go.
            if (r->isAllowReuse(host, port, kind)) return;
        }
        std::shared_ptr<MDLPreConnResultRec> rec = preconnRecord();
        // Hosts with recorded dial failures can be turned away here; preconnectInternalByReqs
        // feeds that record.
        if (rec && !rec->allowPreConn(host)) return;
        // New requests enter at the front and are served first, so the one dropped from the back
        // is the oldest.
        if (mPreconnReqs.size() > 20) mPreconnReqs.pop_back();
        auto request = std::make_shared<SDynamicConnectRequest>();
        request->host = host;
        if (!empty(altHost)) request->altHost = altHost;
        if (!empty(extra)) request->extra = extra;
        request->port = port;
        request->kind = kind;
        request->dvvr = dvvr;
        request->type = type;
        mPreconnReqs.push_front(request);
        c = mPreconnReqs.size();
    }
    // One run of preconnectInternalByReqs empties the whole list, so from the third waiting
    // request on no further event is posted.
    if (c > 2 || !mPreconnEnabled) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // close_l takes the queue away under this same lock, so a queue seen here stays valid until
    // the event is posted.
    if (!mPreconnQueue) return;
    MDLEvent event;
    event.func = [this](void*) {
        preconnectInternal();
        return 0;
    };
    mPreconnQueue->postEvent(event);
}

// Runs as a queue task. The purge comes first because expired connections would otherwise count as
// idle and hide a shortfall. If the gate refuses, the requests stay listed for a later run.
void MDLNetWorkManager::preconnectInternal() {
    {
        std::lock_guard<std::mutex> lock(mSockMutex);
        tryToRemoveIdleTimeoutSocket();
    }
    if (mKeepAliveOn) {
        std::shared_ptr<MDLDynamicPreconnectManager> gate = dynamicPreconnect();
        if (!gate || gate->isAllowPreconnect()) {
            preconnectInternalByReqs();
            preconnectInternalByKeepAliveHosts();
        }
    } else if (mPreIoOn) {
        preconnectInternalByReqs();
    }
}

// Serves requests until none is left or the manager stops. Each is removed under the lock but
// dialled without it, so new requests can be filed during a slow dial.
void MDLNetWorkManager::preconnectInternalByReqs() {
    while (mState.load() == 1) {
        std::shared_ptr<SDynamicConnectRequest> request;
        {
            std::lock_guard<std::mutex> lock(mKeepAliveMutex);
            if (!mPreconnReqs.empty()) {
                request = mPreconnReqs.front();
                mPreconnReqs.pop_front();
            }
        }
        if (!request) {
            std::lock_guard<std::mutex> lock(mSockMutex);
            tryToRemoveIdleTimeoutSocket();
            return;
        }
        // Counted again, since connections may have been parked after the request was filed: with
        // a target of 2 and one now idle, a single dial is made.
        const int n = getSocketNum(request->host.c_str(), request->port, request->kind);
        const int target = request->type == 1 ? 1 : config().cfg_preconnect_socket_num.get();
        if (n >= target) continue;
        const int rc = connect(request->host.c_str(), request->port, target - n, request->kind,
                               request->altHost.c_str(), request->dvvr, -1);
        if (std::shared_ptr<MDLPreConnResultRec> rec = preconnRecord()) {
            if (rc < 0) {
                rec->updateError(request->host, rc, netNowMs());
            } else {
                rec->resetRecord(request->host);
            }
        }
    }
}

void MDLNetWorkManager::preconnectInternalByKeepAliveHosts() {
    const int wanted = config().cfg_preconnect_socket_num.get();
    if (config().cfg_idle_socket_limit.get() < 1) return;
    // Shortfalls are gathered under the lock and dialled after it, because dialling is slow and
    // the list may change meanwhile. With 3 wanted and 1 idle, the entry asks for 2. getSocketNum
    // takes mSockMutex inside mKeepAliveMutex here, so the reverse nesting elsewhere could
    // deadlock.
    std::vector<std::pair<YQNSocketInfo, int>> shortfalls;
    {
        std::lock_guard<std::mutex> lock(mKeepAliveMutex);
        for (const auto& kv : mKeepAliveMap) {
            const YQNSocketInfo* info = kv.second;
            const int n = getSocketNum(info->host, info->port, info->kind);
            if (n < wanted) shortfalls.emplace_back(*info, wanted - n);
        }
    }
    for (auto& s : shortfalls) {
        // Tested before each host, so close_l does not have to wait for the rest of the list.
        if (mState.load() != 1) return;
        connect(s.first.host, s.first.port, s.second, s.first.kind, s.first.alt_host, s.first.tag, -1);
    }
}

void MDLNetWorkManager::netInfoCb(YQNURLContext* h, int code, int64_t value, const char* text) {
    if (h && h->log_handle) YQNSocketInfo::onNetInfoCallBack(static_cast<int64_t>(h->log_handle), code, value, text);
}

// Resolves the host once, then opens count connections with up to four attempts apiece and offers
// each to the pool. The first connection that fails all its attempts ends the run, and its error
// is returned; earlier ones stay parked. It takes mMutex and mSockMutex itself, so the caller must
// hold neither.
int MDLNetWorkManager::connect(const char* host, int port, int count, int kind, const char* altHost, int dvvr,
                               int dnsType) {
    if (empty(host) || count <= 0 || !validPort(port)) return -1;
    if (!mResolver || !mConnectInterrupt) return -1;
    int type = -1;
    int ignored = 0;
    char* answer = mResolver->parse(host, 5, type, ignored, 4, dnsType, nullptr);
    if (!answer) return -1;
    const std::string ips = answer;
    // The resolver hands over an array made with new[], so the text is copied and the array
    // released here.
    delete[] answer;
    if (ips.empty()) return -1;
    char address[1024];
    // The URL names altHost when there is one, but the addresses come from resolving host and the
    // connection is pooled under host, so a later lookup by host finds it.
    yqn_url_join(address, sizeof(address), kind == 1 ? "tcp" : "tls", nullptr,
                                empty(altHost) ? host : altHost, port, nullptr);
    MDLConfigCenter& c = config();
    int ret = -1;
    for (int i = 0; i < count; ++i) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            // A fresh record per attempt, so details reported during a failed dial do not carry
            // over into the next.
            YQNSocketInfo record(nullptr, nullptr, nullptr, -1, 0, kind, dvvr, nullptr);
            AVDictionary* options = nullptr;
            ret = av_dict_set(&options, "ip_list", ips.c_str(), 0);
            if (ret < 0) {
                av_dict_free(&options);
                return ret;
            }
            av_dict_set(&options, "timeout", "5000000", 0);
            av_dict_set(&options, "log_handle", std::to_string(reinterpret_cast<uintptr_t>(&record)).c_str(), 0);
            av_dict_set_int(&options, "max_tls_version", c.cfg_max_tls_version.get(), 0);
            av_dict_set_int(&options, "session_reuse", c.cfg_session_reuse.get(), 0);
            if (c.tmp_socket_recv_buffer_size.get() > 0) {
                av_dict_set_int(&options, "recv_buffer_size", c.tmp_socket_recv_buffer_size.get(), 0);
            }
            av_dict_set(&options, "tls_verify", "1", 0);
            YQNURLContext* h = nullptr;
            AVNetIOInterruptCB callbacks;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // Copied under mMutex because start_l may be writing the session fields of this
                // structure.
                callbacks = *mConnectInterrupt;
            }
            // The net-info slot is this dial's own: the record it fills is on this stack.
            callbacks.net_info = netInfoCb;
            ret = yqn_url_open_whitelist(&h, address, 3, &callbacks, &options, nullptr, nullptr,
                                                        nullptr);
            // Freed before the result is examined, so returning and retrying both leave nothing
            // behind.
            av_dict_free(&options);
            // Interrupted, as after close_l: further attempts would be interrupted too, so there
            // is no retry.
            if (ret == AVERROR_EXIT) return ret;
            if (ret < 0) continue;
            const char* ip = kind == 1 ? yqn_tcp_get_ip_addr(h) : yqn_tls_get_ip_addr(h);
            const int64_t now = netNowMs();
            record.setInfo(h, host, ip, port, now, kind, dvvr, nullptr);
            record.connect_time_ms = now;
            setSocketInfo(&record);
            break;
        }
        if (ret < 0) return ret;
    }
    return ret;
}

// ---- strategy and helper ----

int MDLNetWorkManager::getStrategyIntValue(YQNHttpParserStrategyKey key) {
    MDLConfigCenter& c = config();
    switch (static_cast<int>(key)) {
    case 40000:
        return netScheduler() ? 1 : 0;
    case 40001:
        return c.cfg_socket_min_speed.get();
    case 40002:
        return c.cfg_net_manager_flag_49.get();
    case 40003:
        return c.tmp_httpdns_priority.get();
    case 40005:
        return c.tmp_302_force_localdns.get();
    case 40006:
        return c.tmp_httpheader_report_dnstype.get();
    default:
        return 0;
    }
}

// Compares in bits per second: 100000 bytes in 2000 ms give 400000, which is too slow for a
// minimum of 500000. Without a positive minimum, size, duration and state there is nothing to
// judge, and the answer is false.
bool MDLNetWorkManager::isSpeedException(YQNSocketInfo& info, int64_t costMs, int64_t bytes) {
    const int minSpeed = config().cfg_socket_min_speed.get();
    if (minSpeed <= 0 || bytes <= 0 || costMs <= 0 || info.state <= 0) return false;
    return static_cast<int>(bytes * 8000 / costMs) < minSpeed;
}

void MDLNetWorkManager::onError(YQNHttpContext* ctx, YQNHttpParserErrorType type, int code, const char* info) {
    if (!ctx) return;
    std::shared_ptr<MDLNetScheduler> scheduler = netScheduler();
    // Contexts with a host override are kept from the scheduler.
    if (!scheduler || !empty(ctx->host_override)) return;
    const int t = type == mediakit::yqn::kYQNHttpErrorOpen ? 1 : type == mediakit::yqn::kYQNHttpErrorRequest ? 2 : 0;
    scheduler->onError(ctx, static_cast<MDLNetHttpListener::ErrorType>(t), code, info);
}

void MDLNetWorkManager::onInfo(YQNHttpContext* ctx) {
    if (!ctx) return;
    if (std::shared_ptr<MDLNetScheduler> scheduler = netScheduler()) scheduler->onSocketInfo(ctx);
}

char* MDLNetWorkManager::getStringValue(YQNHttpParserHelperKey key, int64_t value, const char* text) {
    MDLConfigCenter& c = config();
    const int k = key == mediakit::yqn::kYQNHelperExtraHeaders ? 934
                  : static_cast<int>(key) == 20000          ? 9944
                                                            : -10000;
    if (key == mediakit::yqn::kYQNHelperExtraHeaders && !empty(text)) {
        const int mode = c.cfg_custom_http_header.get();
        if (mode == 0 && c.cfg_skip_cookie_header.get() == 0) return nullptr;
        if (mode == 2 && (!strstr(text, "ply_type=") || !strstr(text, "https://"))) return nullptr;
        if (mode == 1 && !strstr(text, "ply_type=")) return nullptr;
    }
    MDLNotifyer* notifyer;
    {
        // Only the pointer is read under the lock; the call is made outside, so a notifyer that
        // calls back into the manager does not block on mMutex.
        std::lock_guard<std::mutex> lock(mMutex);
        notifyer = mNotifyer;
    }
    if (!notifyer) return nullptr;
    char* answer = notifyer->getStringValue(k, static_cast<int>(value), text);
    if (!answer) return nullptr;
    char* out = newText(answer); // the transport frees with delete[]
    // The notifyer's text is released with free and the copy with delete[], so the original cannot
    // simply be passed on.
    free(answer);
    return out;
}

// ---- components ----

IMDLNetSpeedEngine* MDLNetWorkManager::getSpeedEngine() { return mSpeedEngine.load(); }

// Called by the store itself, so stop() is posted to the queue instead of being run inside the
// store's own report.
void MDLNetWorkManager::onNotifyFinish() {
    std::shared_ptr<MDLPersistentDNS> store = persistentDns();
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mPreconnQueue || !store) return;
    // A weak reference, so a waiting event does not keep a replaced store alive; if the store is
    // gone by then, the event does nothing.
    std::weak_ptr<MDLPersistentDNS> weak = store;
    MDLEvent event;
    event.func = [weak](void*) {
        if (std::shared_ptr<MDLPersistentDNS> s = weak.lock()) s->stop();
        return 0;
    };
    mPreconnQueue->postEvent(event);
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
