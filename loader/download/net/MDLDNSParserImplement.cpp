/*
 * Resolves a host from the network manager's cache, or asks the host's callback and blocks until
 * an answer, a close or the deadline. parse drives the look-up; notify stores the answer under
 * mMutex and wakes it. Waiting for the network to come back is a separate step with its own mutex
 * and wake counter, so close and clearInternal signal it separately. Each look-up begins with
 * clearInternal and ends by giving its handle back through removeParser.
 */
#include "loader/download/net/MDLDNSParserImplement.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLUrlUtils.h"
#include "loader/download/net/MDLDNSInfo.h"
#include "loader/download/net/MDLNetConfig.h"
#include "loader/download/net/MDLNetWorkManager.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

char* newText(const std::string& s) {
    char* out = new char[s.size() + 1];
    memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// Empty text becomes null, so an empty answer and no answer look alike to parse. strdup pairs with
// the free calls on mAnswer.
char* dupOrNull(const char* text) { return text && *text ? strdup(text) : nullptr; }

// A negative wait counts as zero: the waiter tests its condition and returns without blocking.
std::chrono::steady_clock::time_point deadlineAfter(int seconds) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
}

} // namespace

MDLNetReachObserver::~MDLNetReachObserver() = default;

MDLDNSParserImplement::MDLDNSParserImplement(MDLDNSParserCallback* callback, MDLNetWorkManager* manager,
                                             MDLConfigCenter* config)
    : YQNDNSParserInterface(nullptr, nullptr), mManager(manager), mConfig(config), mCallback(callback) {
    mType = -1;
    // Read once here, so a later change of the setting reaches only parsers built afterwards.
    mFixRepeatRefresh = netConfig(mConfig).tmp_fix_repeat_refresh_dns.get() == 1;
}

MDLDNSParserImplement::~MDLDNSParserImplement() {
    // The exchange lets only one of the destructor, close and clearInternal unregister the
    // observer.
    if (mObserving.exchange(false)) {
        if (MDLNetWorkManager* m = manager()) m->removeNetStatusObserver(this);
    }
    removeParser();
    free(mPendingHost);
    free(mAnswer);
    free(mAnswerWeight);
}

// Can be null when the holder's object is not an MDLNetWorkManager, so callers test the result.
MDLNetWorkManager* MDLDNSParserImplement::manager() {
    if (mManager) return mManager;
    return dynamic_cast<MDLNetWorkManager*>(MDLSingletonsHolder::getInstance()->getNetWorkManager());
}

int MDLDNSParserImplement::lastType() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mType;
}

void MDLDNSParserImplement::initParser() {
    if (mCallback) mHandle = mCallback->createParser();
}

int MDLDNSParserImplement::callParser(const char* host, int dnsType) {
    if (!mCallback) return -1;
    return mCallback->startParse(host, this, mHandle.load(), dnsType) < 0 ? -1 : 0;
}

char* MDLDNSParserImplement::getBackupIP(const char* host) {
    return mCallback ? mCallback->getBackupIP(host, mHandle.load()) : nullptr;
}

void MDLDNSParserImplement::removeParser() {
    // Swapping in 0 makes a repeated call harmless: a handle is released once, whichever caller
    // gets here first.
    const int64_t handle = mHandle.exchange(0);
    if (mCallback && handle) mCallback->releaseParser(handle);
}

// Each value is read atomically but the three are not read as a group, so a look-up running
// meanwhile can mix old and new.
void MDLDNSParserImplement::getDnsStatInfo(int& source, long long& expireMs, long long& ttl) {
    source = mStatSource.load();
    expireMs = mStatExpireMs.load();
    ttl = mStatTtl.load();
}

// Drops everything left from the previous look-up. With mPendingHost null, notify still updates
// the cache but no longer touches the answer fields. mStatus is left alone, so a closed parser
// stays closed.
void MDLDNSParserImplement::clearInternal() {
    removeParser();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mNotified = false;
        free(mAnswer);
        free(mAnswerWeight);
        free(mPendingHost);
        mAnswer = mAnswerWeight = mPendingHost = nullptr;
        mType = -1;
    }
    if (netConfig(mConfig).cfg_dns_observe_net_reach.get() == 1) {
        if (mObserving.exchange(false)) {
            if (MDLNetWorkManager* m = manager()) m->removeNetStatusObserver(this);
        }
        std::lock_guard<std::mutex> lock(mReachMutex);
        ++mReachWakes;
        mReachCond.notify_all();
    }
}

void MDLDNSParserImplement::waitNetReachableIfNeed(int waitSec) {
    MDLConfigCenter& c = netConfig(mConfig);
    if (c.cfg_dns_observe_net_reach.get() != 1 || c.tmp_dns_wait_net_reachable.get() != 1 ||
        c.tmp_v2_wait_net_reachable.get() != 1) {
        return;
    }
    MDLNetWorkManager* m = manager();
    if (!m || m->getCurrentNetStatus() != 0) return;
    uint64_t start;
    {
        std::lock_guard<std::mutex> lock(mReachMutex);
        // The counter is sampled before registering as observer, so a change reported between here
        // and the wait already differs from start and is not missed.
        start = mReachWakes;
    }
    if (!mObserving.exchange(true)) m->addNetStatusObserver(this);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mNotified || mStatus != 1) return;
    }
    // A second look at the status, because the network may have come back before the observer was
    // registered, in which case no further report need follow.
    if (c.tmp_enable_wait_reach_check.get() != 0 && m->getCurrentNetStatus() != 0) return;
    int t = waitSec;
    if (c.cfg_dns_wait_reach_ms.get() > 0) {
        t = c.cfg_dns_wait_reach_ms.get();
    } else if (c.tmp_wait_reach_timeout.get() > 0) {
        t = c.tmp_wait_reach_timeout.get();
    }
    std::unique_lock<std::mutex> lock(mReachMutex);
    mReachCond.wait_until(lock, deadlineAfter(t), [&] { return mReachWakes != start; });
}

void MDLDNSParserImplement::updateReachability(MDLNetworkReachability r) {
    // Only the two connected states end a wait; 0 and -1 leave waiters blocked until their
    // deadline.
    if (r != 1 && r != 2) return;
    std::lock_guard<std::mutex> lock(mReachMutex);
    ++mReachWakes;
    mReachCond.notify_all();
}

// Runs on parse's thread before the cached list is returned, so a wait for the network here delays
// that answer. The new handle stays open until the next removeParser.
int MDLDNSParserImplement::triggerRefreshDNSInfoByTypeChanged(const char* host, int waitSec, int dnsType) {
    clearInternal();
    waitNetReachableIfNeed(waitSec);
    if (mCallback) {
        mHandle = mCallback->createParser();
        mCallback->refreshParse(host, nullptr, mHandle.load(), dnsType);
    }
    return 0;
}

char* MDLDNSParserImplement::parse(const char* host, int waitSec, int& dnsTypeOut, int& out2, int reqKind,
                                   int dnsType, const char* extra) {
    out2 = 0;
    if (!host || !*host) return nullptr;
    MDLNetWorkManager* m = manager();
    // An empty extra keeps the value of an earlier call; notify later passes it into the cache
    // entry.
    if (extra && *extra) mDvvr = parseQueryValue(extra, "dvvr=");
    std::unique_ptr<MDLDNSInfo> cached(m ? m->getDNSInfo(host, reqKind, extra) : nullptr);
    if (cached) {
        // The cached entry is freed on return, so its list has to be copied.
        char* result = cached->ipList ? newText(cached->ipList) : nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mType = cached->dnsType;
        }
        dnsTypeOut = cached->dnsType;
        mStatExpireMs = cached->expireMs;
        mStatSource = cached->fromFile ? 2 : 1;
        mStatTtl = cached->ttl;
        // Decides whether a type of 0 counts as a request for a type. With cached type 2 and
        // dnsType 0, the setting on means no refresh and the setting off means one.
        const bool realRequest = mFixRepeatRefresh ? dnsType > 0 : dnsType >= 0;
        if ((dnsType != cached->dnsType && realRequest) || cached->fromFile) {
            triggerRefreshDNSInfoByTypeChanged(host, waitSec, dnsType);
        }
        return result;
    }
    mStatSource = 0;
    mStatExpireMs = 0;
    mStatTtl = 0;
    clearInternal();
    waitNetReachableIfNeed(waitSec);
    {
        // The pending host must be set after clearInternal, which frees it, and before startParse,
        // since notify ignores the answer while it is null.
        std::lock_guard<std::mutex> lock(mMutex);
        free(mPendingHost);
        mPendingHost = strdup(host);
    }
    if (!mCallback) return nullptr;
    mHandle = mCallback->createParser();
    if (mCallback->startParse(host, this, mHandle.load(), dnsType) < 0) {
        removeParser();
        return nullptr;
    }
    std::string result;
    std::string weight;
    bool notified;
    int status;
    int type;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Ends on an answer, on close or at the deadline; a parser that is already closed does not
        // block at all.
        mCond.wait_until(lock, deadlineAfter(waitSec), [this] { return mNotified || mStatus != 1; });
        // Copied while locked, because a later notify may free both texts.
        if (mAnswer) result = mAnswer;
        if (mAnswerWeight) weight = mAnswerWeight;
        notified = mNotified;
        status = mStatus;
        type = mType;
    }
    // Both filters may only narrow the list: an empty or failed result leaves the previous list in
    // place, so filtering never turns an answer into none.
    if (!result.empty() && m) {
        std::string out, outWeights;
        if (m->filterIpListByHash(result.c_str(), weight.c_str(), extra, type, out, outWeights, true) &&
            !out.empty()) {
            result = out;
        }
        out.clear();
        if (m->filterIpList(host, result.c_str(), out, reqKind) > 0 && !out.empty()) result = out;
    }
    dnsTypeOut = type;
    // The backup list serves only a real timeout. A closed parser, or a host that answered with
    // nothing, gets null instead.
    if (result.empty() && status == 1 && !notified) {
        if (char* backup = getBackupIP(host)) {
            result = backup;
            free(backup);
        }
    }
    removeParser();
    return result.empty() ? nullptr : newText(result);
}

void MDLDNSParserImplement::notify(const char* host, const char* ipList, int64_t expireMs, int dnsType,
                                   const char* netInfo) {
    MDLDNSInfo info(host, ipList, expireMs, netInfo, dnsType, mDvvr.load());
    // Done before the lock and before the host check, so an answer arriving after parse gave up
    // still reaches the cache.
    if (MDLNetWorkManager* m = manager()) m->setDNSInfo(host, &info);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!host || !*host || !mPendingHost) return;
    if (strcmp(host, mPendingHost) == 0) {
        // A null list keeps the answer already stored, while an empty one clears it.
        if (ipList) {
            free(mAnswer);
            mAnswer = dupOrNull(ipList);
        }
        if (info.weight) {
            free(mAnswerWeight);
            mAnswerWeight = strdup(info.weight);
        }
        mType = dnsType;
        mStatExpireMs = expireMs;
    }
    mNotified = true;
    mCond.notify_all();
}

void MDLDNSParserImplement::close() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Nothing here sets the status back to 1, so later parse calls on this object no longer
        // wait for answers.
        mStatus = 2;
        mCond.notify_all();
    }
    if (netConfig(mConfig).cfg_dns_observe_net_reach.get() == 1) {
        if (mObserving.exchange(false)) {
            if (MDLNetWorkManager* m = manager()) m->removeNetStatusObserver(this);
        }
        std::lock_guard<std::mutex> lock(mReachMutex);
        ++mReachWakes;
        mReachCond.notify_all();
    }
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
