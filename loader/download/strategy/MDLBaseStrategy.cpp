/*
 * Decides, step by step, what one download session of a task will use and writes it into a
 * message: whether to start at all, which URL, byte range, downloader, time-outs, headers and DNS
 * type. The steps build on each other: newSession() sets the range that sessionRange() sends,
 * chooseUrl() sets the URL and the p2p id, and sessionRange() writes the cdnType that
 * downloaderId() and dnsKind() read. Errors and verification results come back through
 * updateEvent(), are kept with the current URL and steer the next choice. init() must run first,
 * as it loads the URL list.
 */
#include "loader/download/strategy/MDLBaseStrategy.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLErrorConvert.h"
#include "loader/core/MDLIdentifier.h"
#include "loader/core/MDLLog.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLURLFetcher.h"
#include "loader/core/MDLUrlUtils.h"
#include "loader/core/MDLUtils.h"
#include "loader/download/net/MDLNetWorkManager.h"
#include "loader/download/net/MDLSocketTrainingCenter.h"
#include "loader/download/task/MDLDownloader.h"
#include "loader/storage/holder/MDLStorageHolder.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// A verification result that refuses the server: 0 and 1 accept, and the
// verifier's own set-up failures leave the URL usable.
bool verifyRejected(int v) { return v != 0 && v != 1 && v != -99999 && v != -99998 && v != -99997; }

MDLConfigCenter* center() { return MDLSingletonsHolder::getInstance()->getConfigCenter(); }
MDLNetWorkManager* netManager() {
    return dynamic_cast<MDLNetWorkManager*>(MDLSingletonsHolder::getInstance()->getNetWorkManager());
}
long long nowSeconds() { return getCurrentTime() / 1000; }

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The text after the scheme, or npos for another scheme.
size_t hostStart(const std::string& url) {
    if (url.find("http://") != std::string::npos) return url.find("http://") + 7;
    if (url.find("https://") != std::string::npos) return url.find("https://") + 8;
    return std::string::npos;
}

struct BaseStrategyInfo {
    MDLBaseStrategy* strategy;
    int key;
    int count;
};

// Shares one strategy between callers with the same key and counts the users: after two creates
// for key 7, the first release leaves the count at 1 and the second deletes the object.
class MDLBaseStrategyFactory {
public:
    static MDLBaseStrategyFactory& instance() {
        // Not deleted, so create and release still work while static objects are being destroyed.
        static MDLBaseStrategyFactory* factory = new MDLBaseStrategyFactory();
        return *factory;
    }
    MDLBaseStrategy* create(int key) {
        // Held over search and creation, so two callers with a new key can't each make a strategy.
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& info : mInfos) {
            if (info.key == key) {
                ++info.count;
                return info.strategy;
            }
        }
        auto* strategy = new MDLBaseStrategy();
        mInfos.push_back({strategy, key, 1});
        return strategy;
    }
    void release(MDLStrategy* strategy) {
        if (!strategy) return;
        MDLStrategy* doomed = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mInfos.begin();
            for (; it != mInfos.end(); ++it)
                if (it->strategy == strategy) break;
            if (it == mInfos.end()) {
                // A strategy that isn't in the list has no count and is deleted at once.
                doomed = strategy;
            } else if (--it->count <= 0) {
                doomed = it->strategy;
                mInfos.erase(it);
            }
        }
        // Outside the lock, so the destructor doesn't run with the factory locked.
        delete doomed;
    }

private:
    std::mutex mMutex;
    std::list<BaseStrategyInfo> mInfos;
};
} // namespace

MDLBaseStrategy::MDLBaseStrategy() = default;

MDLBaseStrategy::~MDLBaseStrategy() {
    std::lock_guard<std::mutex> lock(mFetcherMutex);
    delete mFetcher;
    mFetcher = nullptr;
}

MDLStrategy* MDLBaseStrategy::Create(int arg) { return MDLBaseStrategyFactory::instance().create(arg); }
void MDLBaseStrategy::Delete(MDLStrategy* strategy) { MDLBaseStrategyFactory::instance().release(strategy); }

// Reads as -1 without a task state, which fails the tests for above 0 and for 1 made on these
// values.
long long MDLBaseStrategy::taskI(int key) {
    return mStateQuery.taskState ? mStateQuery.taskState->queryTaskValueI(key, nullptr) : -1;
}

std::string MDLBaseStrategy::taskS(int key) {
    if (!mStateQuery.taskState) return "";
    char* text = mStateQuery.taskState->queryTaskValueS(key, nullptr);
    std::string out = text ? text : "";
    free(text);
    return out;
}

void MDLBaseStrategy::post(int what, const MDLValue& value) {
    if (mEventHandler) mEventHandler->postEvent(what, value);
}

// Looks at the second path segment, which must be eight characters that parse as a hexadecimal
// time in seconds; other URLs count as not expired. The path /abc/65000000/x gives 1694498816.
bool MDLBaseStrategy::isUrlExpired(const std::string& url, long long nowSec) {
    size_t p = hostStart(url);
    if (p == std::string::npos) return false;
    size_t s1 = url.find('/', p);
    if (s1 == std::string::npos) return false;
    size_t s2 = url.find('/', s1 + 1);
    if (s2 == std::string::npos) return false;
    size_t s3 = url.find('/', s2 + 1);
    if (s3 == std::string::npos) return false;
    std::string seg = url.substr(s2 + 1, s3 - s2 - 1);
    if (seg.size() != 8) return false;
    char* end = nullptr;
    long long t = strtoll(seg.c_str(), &end, 16);
    if (!end || *end != '\0' || t < 1) return false;
    // Expired from that time until 30 days (2592000 s) after it, and also if it lies 30 days or
    // more ahead. A time one hour ahead, or 40 days past, gives false.
    return (t <= nowSec && nowSec <= t + 2592000) || t >= nowSec + 2592000;
}

int MDLBaseStrategy::firstApiUrlIndex(const std::vector<std::string>& urls) {
    for (size_t i = 0; i < urls.size(); ++i) {
        size_t p = hostStart(urls[i]);
        if (p == std::string::npos) continue;
        std::string host = urls[i].substr(p, urls[i].find('/', p) == std::string::npos
                                                 ? std::string::npos
                                                 : urls[i].find('/', p) - p);
        if (host.find("api-play.") != std::string::npos || host.find("api.") != std::string::npos ||
            host.find("api-") != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

void MDLBaseStrategy::init() {
    // Later calls do nothing; otherwise they would add the URLs twice and replace the fetcher
    // without deleting it.
    if (mInitialised) return;
    mInitialised = 1;
    MDLConfigCenter* c = center();
    mTaskId = taskI(26);
    mTaskOff = taskI(0);
    mEndOff = taskI(1);
    mRefreshAllowed = static_cast<int>(taskI(15));
    if (mRefreshAllowed != 0 && c && c->cfg_url_fetcher_impl != 0) {
        std::lock_guard<std::mutex> lock(mFetcherMutex);
        mFetcher = new MDLURLFetcher(reinterpret_cast<MDLURLFetcherImp*>(c->cfg_url_fetcher_impl.get()));
    }
    mExpiredProbe = c ? c->tmp_try_perf_url_expired.get() : 0;
    std::vector<std::string> urls;
    // The list itself where the task state gives it: a ";" belongs to a URL
    // (a path parameter, a query value) as much as any other byte.
    if (mStateQuery.taskState && mStateQuery.taskState->queryTaskValueStrs(2, urls) == 0) {
        urls.erase(std::remove(urls.begin(), urls.end(), std::string()), urls.end());
    } else if (mExpiredProbe <= 0) {
        // The joined text is split only while the expiry probe is off; whatever the failed query
        // left in the list is dropped first.
        urls.clear();
        for (const auto& token : split(taskS(2), ";")) {
            std::string t = trim(token);
            if (!t.empty()) urls.push_back(t);
        }
    }
    for (auto& u : urls) mUrls.push_back({u, 0, 0});
    if (!mUrls.empty() && mUrls[0].url.find("ply_type=3") != std::string::npos) mPlayType = true;
    mTaskKind = static_cast<int>(taskI(19));
    mCurrentIndex = 0;
    if (mExpiredProbe > 0 && !mUrls.empty() && isUrlExpired(mUrls[0].url, nowSeconds())) {
        // urls and mUrls hold the same entries in the same order here, so the index fits both.
        // Index 0 or -1 changes nothing: the expired first URL stays current.
        int api = firstApiUrlIndex(urls);
        if (api > 0) mCurrentIndex = api;
    }
}

int MDLBaseStrategy::updateDownloadContext(int type, MDLMessage& context) {
    switch (type) {
    case 0: return newSession(context);
    case 1: return chooseUrl(context);
    case 2: return sessionRange(context);
    case 3: return downloaderId(context);
    case 7: return timeouts(context);
    case 10: return headers(context);
    case 12: return dnsKind(context);
    default: return -1;
    }
}

void MDLBaseStrategy::notifyComplete() {
    if (!mEventHandler) return;
    // Preload and download tasks get the resource info with the event if storage has no gap before
    // the end offset. A first gap at 0 counts only with an effective downloader other than 0 and
    // 2.
    if ((mTaskKind == 2 || mTaskKind == 3) && mStateQuery.storageState) {
        long long p = mStateQuery.storageState->findNextEmptyPosition(0);
        if ((p > 0 || (mEffectiveDownloaderId != 0 && mEffectiveDownloaderId != 2)) && p >= mEndOff) {
            char* info = mStateQuery.storageState->queryResourceInfo(0);
            MDLValue value(info);
            free(info);
            post(2, value);
            return;
        }
    }
    post(2, MDLValue(static_cast<const char*>(nullptr)));
}

int MDLBaseStrategy::newSession(MDLMessage& context) {
    context.setInt32("newSessionI", 0);
    MDLTaskState* task = mStateQuery.taskState;
    MDLStorageState* storage = mStateQuery.storageState;
    if (task && task->completed()) {
        mdl_tracer_v2(this, "avmdl", "notag", "download complete, no need to start new session");
        notifyComplete();
        return -105;
    }
    MDLConfigCenter* c = center();
    bool reuse = c && c->tmp_dl_reuse == 1;
    long long pos = taskI(reuse ? 30 : 5);
    mTaskOff = std::max(taskI(0), pos);
    if (mEndOff > 0 && mTaskOff >= mEndOff) {
        mdl_tracer_v2(this, "avmdl", "notag", "task complete: off: %lld. endOff: %lld", mTaskOff, mEndOff);
        notifyComplete();
        return -105;
    }
    if (task) {
        // An existing session from this offset on blocks a new one, which could ask for the same
        // bytes again.
        MDLSessionRange* ranges = task->getAllSessionsAfter(mTaskOff);
        int n = countSessionRanges(ranges);
        freeSessionRanges(ranges);
        if (n > 0) {
            mdl_tracer_v2(this, "avmdl", "notag",
                          "newSession failed, already has download sessions, sessions: %d, mTaskOff: %lld", n,
                          mTaskOff);
            return -102;
        }
    }
    mSessionOff = mTaskOff;
    mSessionEnd = mEndOff;
    long long size = storage ? storage->getResourceSize() : -1;
    if (size < 1) {
        mdl_tracer_v2(this, "avmdl", "notag", "file size not cache, new sesion");
    } else {
        // Skips bytes that are already stored: with the task at 100 and a hole {500, 800} the
        // session runs from 500 up to, but not including, 800. A first value of -1 means no hole,
        // and the range stays.
        MDLPairValue hole = storage->findNextHoleFrom(mTaskOff);
        if (hole.first != -1) {
            mSessionOff = hole.first;
            mSessionEnd = hole.second;
        }
        // A start at or past the file size or the task's end leaves nothing to load, so the task
        // counts as complete.
        if (mSessionOff >= size || (mEndOff > 0 && mSessionOff >= mEndOff)) {
            mdl_tracer_v2(this, "avmdl", "notag",
                          "newSession failed, range out of bounds, last hole[%lld, %lld], task off: %lld, "
                          "fileSize: %lld",
                          static_cast<long long>(hole.first), static_cast<long long>(hole.second), mTaskOff, size);
            notifyComplete();
            return -105;
        }
    }
    // With no free space a session may only carry on where the last write ended: last write 500
    // and start 500 go ahead, start 800 returns -101.
    if (storage && storage->queryStorageStateI(kStoStateFreeSize, nullptr) == 0) {
        long long lastWrite = reuse ? pos : storage->queryStorageStateI(kStoStateWriteOff, nullptr);
        mdl_tracer_v2(this, "avmdl", "notag", "has no space to download, lastWriteOff: %lld, range.first: %lld",
                      lastWrite, mSessionOff);
        if (lastWrite != mSessionOff) return -101;
        mdl_tracer_v2(this, "avmdl", "notag", "continuous range, allow download");
    }
    context.setInt32("newSessionI", 1);
    return 0;
}

// An earlier failure rules a URL out only for some codes: -30404 does, while -31000 and codes
// outside -39999 to -30001 leave it open for another try.
bool MDLBaseStrategy::canUse(int i) {
    const UrlStates& u = mUrls[static_cast<size_t>(i)];
    if (u.lastError >= -39999 && u.lastError <= -30001 && u.lastError != -31001 && u.lastError != -31000)
        return false;
    if (verifyRejected(u.verifyResult)) return false;
    MDLConfigCenter* c = center();
    // Only index 0, and index 1 in lists of three or more, are tested, so at least one URL escapes
    // the expiry test. With a margin of 60, time 1000 and expiry 1050, 1060 >= 1050 refuses the
    // URL.
    if (c && c->cfg_url_expire_margin_sec > 0 && mUrls.size() >= 2 && (i == 0 || (i == 1 && mUrls.size() > 2))) {
        long long ue = taskI(29);
        if (ue > 0 && nowSeconds() + c->cfg_url_expire_margin_sec >= ue) return false;
    }
    MDLNetWorkManager* net = netManager();
    if (net && net->isNetSchedulerEnable() && !net->isUrlAvailable(u.url)) {
        // A URL the scheduler marks as unavailable is refused only if another one is available, so
        // the scheduler alone can't leave the task without a URL.
        for (size_t j = 0; j < mUrls.size(); ++j)
            if (static_cast<int>(j) != i && net->isUrlAvailable(mUrls[j].url)) return false;
    }
    return true;
}

bool MDLBaseStrategy::fetchFreshUrl() {
    // Reading the permission and clearing it is one atomic step, so each grant pays for one
    // attempt even if that fails; updateEvent() with type 1 can grant again.
    int allowed = mRefreshAllowed.exchange(0);
    MDLURLFetcher* fetcher;
    {
        // Held only to read the pointer: fetch() runs unlocked so that interrupt() can lock the
        // mutex and close the fetcher meanwhile.
        std::lock_guard<std::mutex> lock(mFetcherMutex);
        fetcher = mFetcher;
    }
    if (allowed == 0 || !fetcher) return false;
    long long start = getCurrentTime();
    std::string first = mUrls.empty() ? "" : mUrls[0].url;
    char* url = fetcher->fetch(taskS(16).c_str(), taskS(17).c_str(), first.c_str(), taskS(22).c_str(), 20);
    long long cost = getCurrentTime() - start;
    if (!url) {
        mdl_tracer_v2(this, "avmdl", "notag", "update url: %d, ret: %d, cost: %lld, new url: %s", allowed, 0, cost,
                      "null");
        return false;
    }
    // The new entry becomes current. push_back may move the list, so references to entries taken
    // before this call are no longer valid.
    mUrls.push_back({url, 0, 0});
    mCurrentIndex = static_cast<int>(mUrls.size() - 1);
    post(5, MDLValue(url));
    mdl_tracer_v2(this, "avmdl", "notag", "update url: %d, ret: %d, cost: %lld, new url: %s", allowed, 1, cost,
                  mdlLogUrl(url).c_str());
    delete[] url;
    return true;
}

// Keeps the current URL while it has no error, else tries the others in turn, then the current one
// again, and last asks for a fresh one. Writes urlStr and returns 0, or posts event 0 with an
// error and returns -103.
int MDLBaseStrategy::chooseUrl(MDLMessage& context) {
    if (mUrls.empty()) {
        mdl_tracer_v2(this, "avmdl", "notag", "Url is empty");
        post(0, MDLValue(-10002));
        return -103;
    }
    long long retryErrCnt = taskI(39);
    // The limit itself is still allowed: with 3, it is the fourth counted error that ends the
    // search here.
    if (retryErrCnt > 0 && mErrorCount > retryErrCnt) {
        post(0, MDLValue(kMdlErrTooManyErrors));
        return -103;
    }
    bool restarted = false;
    // Set after a failed HTTP open: the first URL gets another try despite a stored error, unless
    // canUse() refuses it.
    if (mRestart) {
        mRestart = 0;
        mCurrentIndex = 0;
        restarted = true;
    }
    int n = static_cast<int>(mUrls.size());
    if (mCurrentIndex >= n) mCurrentIndex = 0;
    int taken = -1;
    if ((restarted || mUrls[static_cast<size_t>(mCurrentIndex)].lastError == 0) && canUse(mCurrentIndex)) {
        taken = mCurrentIndex;
    } else {
        for (int k = 1; k < n; ++k) {
            // Goes round the list: with 3 URLs and index 1 it tries 2, then 0.
            int i = (mCurrentIndex + k) % n;
            if (canUse(i)) {
                taken = i;
                break;
            }
        }
        if (taken < 0) {
            if (canUse(mCurrentIndex)) {
                taken = mCurrentIndex;
            } else if (fetchFreshUrl()) {
                post(1, MDLValue(1));
                taken = mCurrentIndex;
            } else {
                const UrlStates& u = mUrls[static_cast<size_t>(mCurrentIndex)];
                post(0, MDLValue(verifyRejected(u.verifyResult) ? kMdlErrCertRejected : u.lastError));
                mdl_tracer_v2(this, "avmdl", "notag", "no url can use");
                return -103;
            }
        }
    }
    mCurrentIndex = taken;
    UrlStates& u = mUrls[static_cast<size_t>(taken)];
    // Cleared so the URL is kept next time unless handleError() records a new error; the
    // verification result stays.
    u.lastError = 0;
    mdl_tracer_v2(this, "avmdl", "notag", "[task-%lld] get one url, index is: %d", mTaskId, taken);
    std::string url = u.url;
    MDLConfigCenter* c = center();
    if (c && c->tmp_private_video_append_ply_type > 0) {
        mPlayType = true;
        if (url.find("ply_type=3") == std::string::npos && url.find("v1/play") != std::string::npos)
            url += "&ply_type=3";
    }
    context.setString("urlStr", url.c_str());
    computeP2pLoaderId();
    return 0;
}

// Leaves -1, which means no p2p, unless each test passes; then the id is the cdn_type of the
// stored URL.
void MDLBaseStrategy::computeP2pLoaderId() {
    mP2pLoaderId = -1;
    const std::string& url = mUrls[static_cast<size_t>(mCurrentIndex)].url;
    if (taskI(10) == 1) {
        mdl_tracer_v2(this, "avmdl", "notag", "audio source, forbid p2p");
        return;
    }
    if (taskI(20) == 1) {
        mdl_tracer_v2(this, "avmdl", "notag", "forbid p2p by task config");
        return;
    }
    MDLConfigCenter* c = center();
    int mask = c ? c->cfg_p2p_allow_mask.get() : 6;
    // One bit per task kind: the default mask 6 (binary 110) allows kinds 1 and 2 but not 3, as 8
    // & 6 is 0. The limit of 30 keeps the shift within an int.
    if (mTaskKind < 0 || mTaskKind > 30 || ((1 << mTaskKind) & mask) == 0) return;
    if (parseQueryValue(url.c_str(), "p2p=") == 0) {
        mdl_tracer_v2(this, "avmdl", "notag", "not allow p2p");
        return;
    }
    int cdn = parseQueryValue(url.c_str(), "cdn_type=");
    if (cdn < 0) {
        mdl_tracer_v2(this, "avmdl", "notag", "cannot parse cdn_type in url");
        return;
    }
    if (!MDLDownloaderFactory::getInstance()->hasRegistered(cdn)) {
        mdl_tracer_v2(this, "avmdl", "notag", "not register: %d", cdn);
        return;
    }
    mP2pLoaderId = cdn;
}

int MDLBaseStrategy::sessionRange(MDLMessage& context) {
    // 1 is CDN, 2 is p2p; an id of 0 can pass computeP2pLoaderId() but still means CDN here.
    context.setInt32("cdnType", (mP2pForbidden || mP2pLoaderId <= 0) ? 1 : 2);
    if (mEndOff > 0 && (mSessionEnd <= 0 || mSessionEnd > mEndOff)) mSessionEnd = mEndOff;
    // Size 0 stands for an open end. Offset 500 and end 800 give 300.
    long long size = mSessionEnd <= 0 ? 0 : mSessionEnd - mSessionOff;
    mdl_tracer_v2(this, "avmdl", "notag", "sessionRagne, off: %lld, size: %lld", mSessionOff, size);
    context.setPair("rangeR", MDLPairValue{mSessionOff, size});
    return 0;
}

int MDLBaseStrategy::downloaderId(MDLMessage& context) {
    int cdn = 1;
    if (!context.findIntValue("cdnType", cdn)) cdn = 1;
    int id = -1;
    if (cdn == 1 || cdn == 4) id = getDefaultCdnLoaderId();
    else if (cdn == 2) id = mP2pLoaderId;
    context.setInt32("downloaderId", id);
    return 0;
}

int MDLBaseStrategy::timeouts(MDLMessage& context) {
    SocketTrainSet set;
    set.openTimeout = 5;
    set.rwTimeout = 5;
    auto* training =
        dynamic_cast<MDLSocketTrainingCenter*>(MDLSingletonsHolder::getInstance()->getSocketTrainingCenter());
    // A negative result or a zero value falls back to the configured time-out, and to 5 without a
    // configuration.
    int ret = training ? training->getRecommendConfig(set) : -1;
    MDLConfigCenter* c = center();
    int open = set.openTimeout, rw = set.rwTimeout;
    if (ret < 0 || open <= 0) open = c ? c->cfg_open_timeout_sec.get() : 5;
    if (ret < 0 || rw <= 0) rw = c ? c->cfg_rw_timeout_sec.get() : 5;
    context.setInt32("openTimeoutI", open);
    context.setInt32("readTimeoutI", rw);
    return 0;
}

int MDLBaseStrategy::headers(MDLMessage& context) {
    std::string h = taskS(6);
    // The User-Agent line: its start and the position of its CR LF (npos: none).
    size_t line = std::string::npos;
    // Compares at line starts only, so the words inside another header's value don't match; upper
    // and lower case are the same.
    for (size_t p = 0; p < h.size();) {
        if (strncasecmp(h.c_str() + p, "User-Agent", 10) == 0) {
            line = p;
            break;
        }
        size_t next = h.find("\r\n", p);
        if (next == std::string::npos) break;
        p = next + 2;
    }
    size_t lineEnd = line == std::string::npos ? std::string::npos : h.find("\r\n", line);
    bool hasOurs = line != std::string::npos &&
                   h.substr(line, lineEnd == std::string::npos ? std::string::npos : lineEnd - line).find(kUserAgent) !=
                       std::string::npos;
    if (!hasOurs) {
        std::string a = kUserAgent;
        std::string tag = taskS(7);
        if (!tag.empty()) a += "," + tag;
        const char* kind = mTaskKind == 1   ? "MDLTaskPlay"
                           : mTaskKind == 2 ? "MDLTaskPreload"
                           : mTaskKind == 3 ? "MDLTaskDownload"
                                            : "MDLTaskUnknown";
        a += ",";
        a += kind;
        MDLConfigCenter* c = center();
        std::string group = c ? c->getStrValue(MDLConfigKey::cfg_ua_group_name) : "";
        if (!group.empty()) a += ",MDLGroup(" + group + ")";
        // Joined to the caller's own value where there is one: "User-Agent: foo" becomes
        // "User-Agent: foo," plus ours, put before the line's CR LF.
        if (line == std::string::npos) {
            h += "User-Agent: " + a + "\r\n";
        } else if (lineEnd == std::string::npos) {
            h += "," + a + "\r\n";
        } else {
            h.insert(lineEnd, "," + a);
        }
    }
    MDLConfigCenter* c = center();
    if (c && c->tmp_disable_302 == 1) h += "X-Disable-302: 1\r\n";
    context.setString("headerStr", h.c_str());
    return 0;
}

int MDLBaseStrategy::dnsKind(MDLMessage& context) {
    int cdn = 0;
    const char* url = nullptr;
    // Needs cdnType and urlStr from earlier steps. For p2p or a missing value dnsType stays unset.
    if (!context.findIntValue("cdnType", cdn) || cdn != 1 || !context.findCStringValueRef("urlStr", url)) return 0;
    int item = getItemFromBtag(url, 3);
    MDLConfigCenter* c = center();
    if (item == 0) context.setInt32("dnsType", 1);
    else if (item == 1) context.setInt32("dnsType", 3);
    else if (item == 2) context.setInt32("dnsType", 4);
    else if (item == 3) {
        // Item 3 asks for type 5, but if that is switched off a configured fallback of 0 or more
        // is used, and a negative one leaves dnsType unset.
        if (c && c->tmp_enable_httpdns) context.setInt32("dnsType", 5);
        else if (c && c->tmp_httpdns_fallback_type >= 0) context.setInt32("dnsType", c->tmp_httpdns_fallback_type.get());
    }
    return 0;
}

void MDLBaseStrategy::handleError(const MDLMessage& event) {
    int code = 0;
    if (!event.findIntValue("err_code", code)) return;
    mdl_tracer_v2(this, "avmdl", "notag", "[task-%lld] handle error_code:%d, url_index:%d, cdn_type:%d, is_n80:%d",
                  mTaskId, code, mCurrentIndex, mEffectiveCdnType, 0);
    bool inner = code >= -19999 && code <= -10000;
    if (mEffectiveCdnType == 2) {
        if (inner) {
            mdl_tracer_v2(this, "avmdl", "notag", "inner error not forbid p2p, %d", code);
        } else {
            mdl_tracer_v2(this, "avmdl", "notag", "forbid p2p cause error: %d", code);
            // Later sessions go to the CDN: sessionRange() reads this flag, and no step here
            // clears it.
            mP2pForbidden = 1;
        }
    } else {
        // Inner errors (-19999 to -10000) don't count against the URL, except -11009: -10500 is
        // ignored here, -30404 is stored.
        if ((code == -11009 || !inner) && mCurrentIndex < static_cast<int>(mUrls.size()))
            mUrls[static_cast<size_t>(mCurrentIndex)].lastError = code;
        int openFailed = 0;
        MDLConfigCenter* c = center();
        if (c && c->tmp_reset_ui_when_r && event.findIntValue("http_open_f", openFailed) && openFailed == 1)
            mRestart = 1;
    }
    // Codes from -39999 to -30001 don't count towards the limit that chooseUrl() tests; inner
    // errors do.
    if (taskI(39) > 0 && (code < -39999 || code > -30001)) ++mErrorCount;
}

void MDLBaseStrategy::updateEvent(int type, const MDLMessage& event) {
    if (type == 1) {
        mRefreshAllowed = static_cast<int>(taskI(15));
    } else if (type == 4) {
        handleError(event);
    } else if (type == 8) {
        int v = 0;
        // Goes to the current URL, so it must arrive before the next chooseUrl() moves the index.
        if (event.findIntValue("verify_ret", v) && mCurrentIndex < static_cast<int>(mUrls.size()))
            mUrls[static_cast<size_t>(mCurrentIndex)].verifyResult = v;
    }
}

void MDLBaseStrategy::interrupt() {
    // Permission first, so a refresh that hasn't begun finds 0; then a fetch under way is closed.
    mRefreshAllowed = 0;
    std::lock_guard<std::mutex> lock(mFetcherMutex);
    if (mFetcher) mFetcher->close();
}

void MDLBaseStrategy::setEffectiveContext(const MDLMessage& context) {
    int v = 0;
    if (context.findIntValue("downloaderId", v)) mEffectiveDownloaderId = v;
    if (context.findIntValue("cdnType", v)) mEffectiveCdnType = v;
}

void MDLBaseStrategy::updateReachability(MDLNetworkReachability reachability) {
    if (reachability != 0) post(4, MDLValue());
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
