/*
 * Turns connection failures and download speeds into decisions about which server address to use.
 * Errors and time-outs pass through record and blockIp into mErrorMap; filterIpList later takes
 * the blocked ones out of an answer and keeps copies in mFilteredMap for getBlockIpInfo, while
 * onSocketInfo drops a record again. Finished downloads take a second path: updateCDNNodeScore
 * stores rates and a score per address in mRateMap, and getMDLIPListSortInfo turns them into text.
 * The two paths share the configuration and the probe counters, which filterIpList advances and
 * the scoring reads.
 */
#include "loader/download/net/MDLDNSFilterImpl.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "loader/core/MDLLogBase.h"
#include "loader/core/MDLUtils.h"
#include "loader/download/net/MDLNetConfig.h"
#include "network/libyqn/libutil/YQNUrlUtils.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// The buffer starts zeroed, so the result is an empty string if no host is written. Null with size
// 0 marks the URL parts that are not wanted.
std::string hostOfUrl(const std::string& url) {
    char host[256] = {0};
    int port = -1;
    yqn_av_url_split(nullptr, 0, nullptr, 0, host, sizeof(host), &port, nullptr, 0, url.c_str());
    return host;
}

} // namespace

// Null, empty, malformed or non-object text leaves the fields as they are. Once an object has
// parsed, each integer field is overwritten: a missing or non-integer member such as "5" becomes
// 0, which the filter reads as a default or as switched off.
void MDLNetSchedulerConfig::parseConfigStr(const char* text) {
    if (!text || !*text) return;
    Json::Value o;
    if (!mdlParseJson(text, o) || !o.isObject()) return;
    auto readInt = [&o](const char* name) {
        const Json::Value& v = o[name];
        return v.isInt() ? v.asInt() : 0;
    };
    blockAllNet = readInt("block_all_net");
    blockErrCnt = readInt("block_err_cnt");
    blockTimeoutCnt = readInt("block_timeout_cnt");
    blockDuration = readInt("block_duration");
    blockHostErrIpCnt = readInt("block_host_err_ip_cnt");
    emptyMark = readInt("empty_mark");
    strengthLimit = readInt("strength_limit");
    netScore = readInt("net_score");
    bufUpperLimit = readInt("buf_upper_limit");
    bufLowerLimit = readInt("buf_lower_limit");
    triggerInterval = readInt("trigger_interval");
    taskInterval = readInt("task_interval");
    nodeCnt = readInt("node_cnt");
    funcType = readInt("func_type");
    const Json::Value& params = o["func_param"];
    if (params.isArray()) {
        for (const Json::Value& p : params) {
            // Non-numeric entries are skipped, and the rest go behind the values already held.
            // Position and number matter: the scoring runs only with exactly three values.
            if (p.isNumeric()) funcParam.push_back(p.asDouble());
        }
    }
}

MDLIpInfo::MDLIpInfo(const MDLIpInfo& o)
    : ip(o.ip), unused(o.unused), blocked(o.blocked), lastErrCode(o.lastErrCode), errCount(o.errCount),
      timeoutCount(o.timeoutCount), lastTimeoutMs(o.lastTimeoutMs), unblockMs(0), filteredCount(o.filteredCount) {}

void MDLRateRecord::addBandwidth(double sample) {
    std::lock_guard<std::mutex> lock(mutex);
    samples.push_back(sample);
}

// The sum is cut to an integer after each addition and the division is an integer one too. Samples
// 1.6 and 1.6 give 1, then 2, and so a mean of 1, not 1.6.
double MDLRateRecord::mean() {
    std::lock_guard<std::mutex> lock(mutex);
    if (samples.empty()) return 0;
    int sum = 0;
    for (double s : samples) sum = static_cast<int>(sum + s);
    return sum / static_cast<int>(samples.size());
}

// Returns a copy, so the score can be computed without holding the record's mutex.
std::vector<double> MDLRateRecord::snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples;
}

MDLDNSFilterInterface::~MDLDNSFilterInterface() = default;

MDLDNSFilterImpl::MDLDNSFilterImpl(std::shared_ptr<MDLNetSchedulerConfig>& config) : mConfig(config) {}

MDLDNSFilterImpl::~MDLDNSFilterImpl() = default;

// Updates the address's record or adds one, which keeps a single record per address. The lookup
// and the insertion share one lock, or two threads could each add a record for the same address.
void MDLDNSFilterImpl::record(const std::string& host, const std::string& ip, int code, bool timeout) {
    std::lock_guard<std::mutex> lock(mMutex);
    IpSet& set = mErrorMap[host];
    for (const auto& r : set) {
        if (r->ip == ip) {
            blockIp(r, code, timeout);
            return;
        }
    }
    std::unique_ptr<MDLIpInfo> r(new MDLIpInfo(ip));
    // Must come before the push, because the move leaves r null.
    blockIp(r, code, timeout);
    set.push_back(std::move(r));
}

void MDLDNSFilterImpl::onError(const std::string& host, const std::string& ip, int code) {
    record(host, ip, code, false);
}

void MDLDNSFilterImpl::onTimeout(const std::string& host, const std::string& ip, int reason) {
    record(host, ip, reason, true);
}

// Counts one failure and blocks the address once a limit is reached; the caller holds mMutex. A
// limit of 0 acts as 1, so the first failure blocks, and a negative limit turns that kind of
// blocking off. A duration of 0 becomes 180000 ms. With blockErrCnt 3, the third error blocks, and
// each later error moves the end of the block forward.
void MDLDNSFilterImpl::blockIp(const std::unique_ptr<MDLIpInfo>& r, int code, bool timeout) {
    const int64_t now = netNowMs();
    if (timeout) {
        if (now - r->lastTimeoutMs < 100) return; // a burst counts once
        ++r->timeoutCount;
        r->lastTimeoutMs = now;
    } else {
        r->lastErrCode = code;
        ++r->errCount;
    }
    const MDLNetSchedulerConfig& c = *mConfig;
    const int e = c.blockErrCnt == 0 ? 1 : c.blockErrCnt;
    const int t = c.blockTimeoutCnt == 0 ? 1 : c.blockTimeoutCnt;
    const int d = c.blockDuration == 0 ? 180000 : c.blockDuration;
    if (c.blockErrCnt >= 0 && r->errCount >= e) {
        r->blocked = true;
        r->unblockMs = now + d;
    }
    if (t > 0 && r->timeoutCount >= t) {
        r->blocked = true;
        r->unblockMs = now + d;
    }
}

// Forgets the address's failures, blocked or not. The host's entry stays in the map even when its
// list becomes empty, which getBlockIpInfo reports as action "0".
void MDLDNSFilterImpl::onSocketInfo(const std::string& host, const std::string& ip, const MDLSocketOpt&) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mErrorMap.find(host);
    if (it == mErrorMap.end()) return;
    it->second.remove_if([&ip](const std::unique_ptr<MDLIpInfo>& r) { return r->ip == ip; });
}

// Removes blocked addresses from a comma-separated answer, or else may move a probe address to the
// front. With b blocked, "a,b,c" becomes "a,c" and the result is 1. A host without an entry in
// mErrorMap returns at once, so it is not probed either. On -1, out is left untouched.
int MDLDNSFilterImpl::filterIpList(const char* host, const char* ipList, std::string& out, int reqKind) {
    if (!host || !*host || !ipList || !*ipList) return -1;
    std::list<std::string> list;
    split(std::string(ipList), list, ",");
    bool changed = false;
    bool walkedToEnd = true;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto errors = mErrorMap.find(host);
        if (errors == mErrorMap.end()) return -1;
        IpSet& filtered = mFilteredMap[host];
        const int64_t now = netNowMs();
        const MDLNetSchedulerConfig& c = *mConfig;
        for (auto it = errors->second.begin(); it != errors->second.end();) {
            MDLIpInfo& r = **it;
            if (!r.blocked) {
                ++it;
                continue;
            }
            // The whole record goes once the block has run out, so the next failure starts again
            // from zero counts.
            if (r.unblockMs <= now) {
                it = errors->second.erase(it);
                continue;
            }
            if (c.triggerInterval > 0 && now - r.lastTimeoutMs < c.triggerInterval) {
                changed = false;
                walkedToEnd = false;
                break;
            }
            auto pos = std::find(list.begin(), list.end(), r.ip);
            if (pos != list.end()) {
                ++r.filteredCount;
                list.erase(pos);
                // The older copy is removed first to keep one per address. A copy is stored, not
                // the record itself, so that it outlives the record's removal from mErrorMap.
                filtered.remove_if([&r](const std::unique_ptr<MDLIpInfo>& f) { return f->ip == r.ip; });
                filtered.push_back(std::unique_ptr<MDLIpInfo>(new MDLIpInfo(r)));
                changed = true;
            }
            ++it;
        }
    }
    if (!(walkedToEnd && changed)) {
        const int p = findProbeNodeIndex(host, list, reqKind);
        if (p > 1 && p < static_cast<int>(list.size())) {
            auto pos = list.begin();
            std::advance(pos, p);
            // The text is copied before the erase, which invalidates pos.
            const std::string moved = *pos;
            list.erase(pos);
            list.push_front(moved);
            changed = true;
        }
    }
    // If each address was blocked the list is empty and the answer is left alone, so the caller is
    // not handed an empty list. A nonzero emptyMark also suppresses the rewrite, though the
    // records above have been updated by then.
    if (changed && !list.empty() && mConfig->emptyMark == 0) {
        out.clear();
        for (const std::string& ip : list) {
            if (!out.empty()) out += ",";
            out += ip;
        }
        return 1;
    }
    return -1;
}

// Advances the host's counter and derives a list index from it, moving on one step after each
// taskInterval calls. With four addresses, nodeCnt 2 and taskInterval 3, span is 2: calls 1 and 2
// give index 1, calls 3 to 5 give 2, calls 6 to 8 give 1 again. Index 0 is not returned. The size
// check keeps span at 1 or more, which the modulo needs.
int MDLDNSFilterImpl::findProbeNodeIndex(const std::string& host, const std::list<std::string>& list, int reqKind) {
    const MDLNetSchedulerConfig& c = *mConfig;
    if (c.taskInterval <= 0 || c.nodeCnt <= 0 || host.empty() || reqKind != 2 || list.size() < 2) return -1;
    int s;
    {
        std::lock_guard<std::mutex> lock(mProbeMutex);
        std::unique_ptr<std::atomic<int>>& counter = mProbeMap[host];
        if (!counter) counter.reset(new std::atomic<int>(0));
        s = ++*counter;
    }
    const int span = std::min(static_cast<int>(list.size()) - 1, c.nodeCnt);
    return (s / c.taskInterval) % span + 1;
}

// The count covers each address that has a record, blocked or not. With blockHostErrIpCnt 2, a
// host with one failing address is still available and with two it is not. A limit of 0 or less,
// or a nonzero emptyMark, switches the check off.
bool MDLDNSFilterImpl::isHostAvailable(const char* host) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!host) return true;
    auto it = mErrorMap.find(host);
    if (it == mErrorMap.end() || mConfig->emptyMark || mConfig->blockHostErrIpCnt <= 0) return true;
    return static_cast<int>(it->second.size()) < mConfig->blockHostErrIpCnt;
}

// Leaves info untouched for a null host or one that neither map knows. Filtered copies take
// precedence over plain error records, so action "1" means that failures exist but nothing has
// been filtered for the host.
void MDLDNSFilterImpl::getBlockIpInfo(const char* host, std::map<std::string, std::string>& info) {
    if (!host) return;
    std::lock_guard<std::mutex> lock(mMutex);
    auto filtered = mFilteredMap.find(host);
    auto errors = mErrorMap.find(host);
    if (filtered == mFilteredMap.end() && errors == mErrorMap.end()) return;
    if (mConfig->emptyMark) {
        info["action"] = "4";
        return;
    }
    if (filtered != mFilteredMap.end() && !filtered->second.empty()) {
        std::string block;
        int n = 0;
        bool someUncounted = false;
        for (const auto& r : filtered->second) {
            if (r->filteredCount == 0) someUncounted = true;
            // Only the first six records go into the text, each as address, errors and time-outs,
            // such as "a_2_1". The loop still runs on, because someUncounted must take in the
            // later records as well.
            if (n++ >= 6) continue;
            if (!block.empty()) block += ",";
            block += r->ip + "_" + std::to_string(r->errCount) + "_" + std::to_string(r->timeoutCount);
        }
        info["block_info"] = block;
        const bool single = filtered->second.size() == 1 && filtered->second.front()->filteredCount == 0;
        info["trigger_type"] = single ? "1" : someUncounted ? "2" : "3";
        info["action"] = "2";
        return;
    }
    info["action"] = errors != mErrorMap.end() && !errors->second.empty() ? "1" : "0";
}

// Takes mProbeMutex while callers may hold mRateMutex, so code that holds mProbeMutex must not ask
// for mRateMutex, or the two could deadlock.
int MDLDNSFilterImpl::probeCount(const std::string& host) {
    std::lock_guard<std::mutex> lock(mProbeMutex);
    auto it = mProbeMap.find(host);
    return it == mProbeMap.end() ? -1 : it->second->load();
}

// Adds one finished download to its address's record and returns the score, or -1.0 when scoring
// is off or the item does not qualify. Reused and fresh connections are kept apart. Unless
// funcType is 1 with three parameters, the rate is stored but the score keeps its former value, 0
// at first.
double MDLDNSFilterImpl::updateCDNNodeScore(const SpeedRecordItem& item) {
    const MDLNetSchedulerConfig& c = *mConfig;
    if (c.funcType <= 0 || item.firstConnectedIp.empty() || item.taskType != 2) return -1.0;
    std::lock_guard<std::mutex> lock(mRateMutex);
    std::unique_ptr<MDLIpRateRecord>& slot = mRateMap[item.firstConnectedIp];
    if (!slot) slot.reset(new MDLIpRateRecord());
    MDLRateRecord& r = item.socketReused ? slot->reused : slot->fresh;
    ++r.count;
    if (item.errorCode <= 0) ++r.failCount;
    // The rate is bytes per millisecond: 3000 bytes in 2 ms give 1500. A duration of 0 is recorded
    // as rate 0 to avoid the division.
    r.addBandwidth(item.durationMs != 0 ? static_cast<double>(item.bytes) / static_cast<double>(item.durationMs) : 0);
    if (c.funcType == 1 && c.funcParam.size() == 3) {
        const int probes = probeCount(hostOfUrl(item.url));
        // The window comes from configuration text: any double, NaN included.
        const double window = c.funcParam[0];
        // Converting a double outside int's range is undefined, hence the checks. 3.9 becomes 3,
        // 1e12 becomes the largest int, and -1 and NaN become 0, since NaN fails both comparisons.
        const int samples = window >= 0 && window <= std::numeric_limits<int>::max() ? static_cast<int>(window)
                            : window > 0                                              ? std::numeric_limits<int>::max()
                                                                                      : 0;
        // A host that has no probe counter yet falls back to the record's own download count.
        r.score = CalculateScoreByUCB(r.snapshot(), samples, c.funcParam[1],
                                      c.funcParam[2], r.failCount.load(), r.count.load(),
                                      probes >= 0 ? probes : r.count.load());
    }
    return r.score;
}

// Averages the newest window samples, subtracts a failure penalty and adds a bonus that shrinks as
// count grows. With samples 10, 20, 30, window 2, c1 4, one failure, count 3 and one probe, the
// mean is 25, the penalty 4*1/4 = 1 and the bonus 0 because log(1) is 0, giving 24. Adding 1 to
// count avoids a division by zero.
double MDLDNSFilterImpl::CalculateScoreByUCB(const std::vector<double>& samples, int window, double c1, double c2,
                                             int fails, int count, int probes) {
    const size_t n = std::min(samples.size(), static_cast<size_t>(std::max(window, 0)));
    double m = 0;
    if (n > 0) {
        double sum = 0;
        for (size_t i = samples.size() - n; i < samples.size(); ++i) sum += samples[i];
        m = sum / static_cast<double>(n);
    }
    const double explore = probes > 0 ? std::sqrt(2 * std::log(static_cast<double>(probes)) / (count + 1)) : 0;
    return m - c1 * fails / (count + 1) + c2 * explore;
}

// Reports the stored scores for the listed addresses without changing them. Addresses without a
// rate record are left out, and -1 is returned if none has one.
int MDLDNSFilterImpl::getMDLIPListSortInfo(const std::string& ipList, const std::string& url,
                                           MDLIPListSortInfo& info) {
    if (mConfig->funcType <= 0 || ipList.empty()) return -1;
    std::vector<std::string> ips;
    split(ipList, ips, ",");
    struct Entry {
        std::string ip;
        double score[2];
        int fails[2];
        double means[2];
        int count;
    };
    std::multimap<double, Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mRateMutex);
        for (const std::string& ip : ips) {
            if (ip.empty()) continue;
            auto it = mRateMap.find(ip);
            if (it == mRateMap.end()) continue;
            MDLIpRateRecord& r = *it->second;
            Entry e{ip,
                    {r.reused.score, r.fresh.score},
                    {r.reused.failCount.load(), r.fresh.failCount.load()},
                    {r.reused.mean(), r.fresh.mean()},
                    r.reused.count.load() + r.fresh.count.load()};
            // The better of the two scores is the key, and the multimap keeps addresses with equal
            // scores. It sorts ascending, so the best address is the last entry and the texts
            // below list the worst first.
            entries.emplace(std::max(e.score[0], e.score[1]), e);
        }
        if (entries.empty()) return -1;
        const int probes = probeCount(hostOfUrl(url));
        if (probes >= 0) info.probeCount = probes;
    }
    if (entries.rbegin()->second.ip != ips.front()) info.firstDiff = 1;
    std::ostringstream scores, fails, means, counts;
    scores << "{";
    fails << "{";
    means << "{";
    counts << "{";
    bool first = true;
    for (const auto& kv : entries) {
        const Entry& e = kv.second;
        const char* sep = first ? "" : ",";
        first = false;
        // Each pair holds the reused-connection value first and the fresh one second, as in
        // "{a:[1,2],b:[3,4]}".
        scores << sep << e.ip << ":[" << e.score[0] << "," << e.score[1] << "]";
        fails << sep << e.ip << ":[" << e.fails[0] << "," << e.fails[1] << "]";
        means << sep << e.ip << ":[" << e.means[0] << "," << e.means[1] << "]";
        counts << sep << e.ip << ":" << e.count;
    }
    info.sortedIps = scores.str() + "}";
    info.failureCounts = fails.str() + "}";
    info.speeds = means.str() + "}";
    info.useCounts = counts.str() + "}";
    return 0;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
