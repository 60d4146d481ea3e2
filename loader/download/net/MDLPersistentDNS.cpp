/*
 * Stores DNS answers as text and reads them back, with the file work done in process(). start()
 * queues a load and saveDnsCache() queues already serialised text; both then call runThread_l(),
 * which starts a kit thread or an AVThread unless one is still held. process() drains the queue,
 * hands loaded records to the notifyer and then reports that it has finished. The worker and mBusy
 * are cleared only by stop(), so a finished run must be followed by stop() before later work gets
 * a new worker.
 */
#include "loader/download/net/MDLPersistentDNS.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLThreadPool.h"
#include "loader/download/net/MDLDNSInfo.h"
#include "loader/download/net/MDLNetConfig.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
constexpr const char* kWorkerName = "mdl.perstDns";
} // namespace

MDLPersistentDNSNotifyer::~MDLPersistentDNSNotifyer() = default;

// mLastSaveMs starts at the construction time, so the first save interval is counted from here and
// not from zero.
MDLPersistentDNS::MDLPersistentDNS(MDLConfigCenter* config) : mLastSaveMs(netNowMs()) {
    MDLConfigCenter& c = netConfig(config);
    mFirstSaveS = c.tmp_first_save_timeS.get();
    mRepeatSaveS = c.tmp_repeat_save_timeS.get();
    mStaleS = c.tmp_stale_timeS.get();
    mConfigStaleS = c.tmp_config_stale_timeS.get();
    mCountLimit = c.tmp_count_limit.get();
    // Without a cache directory there is no file: nothing is loaded or saved.
    const std::string dir = c.getStrValue(MDLConfigKey::cfg_cache_dir);
    if (!dir.empty()) mPath = dir + "/host_dns_cache";
}

// The worker calls process() on this object, so it has to be gone before the members are
// destroyed.
MDLPersistentDNS::~MDLPersistentDNS() { stop(); }

void MDLPersistentDNS::start() {
    std::lock_guard<std::mutex> threadLock(mThreadMutex);
    {
        // Queued before the worker starts, so that its first process() finds the load.
        std::lock_guard<std::mutex> lock(mMutex);
        mOps.push_back(SDnsOperation{0, std::string()});
    }
    mBusy = true;
    runThread_l();
}

// The worker takes mMutex in process(), so the join happens under the thread
// mutex only.
void MDLPersistentDNS::stop() {
    std::lock_guard<std::mutex> threadLock(mThreadMutex);
    stopThread_l();
    mBusy = false;
}

// Waits for a callback in progress, since callbacks run under the same mutex. After
// setNotifyer(nullptr) returns, the old notifyer is no longer called. A callback must not call
// this itself: the mutex is not recursive.
void MDLPersistentDNS::setNotifyer(MDLPersistentDNSNotifyer* notifyer) {
    std::lock_guard<std::mutex> lock(mNotifyerMutex);
    mNotifyer = notifyer;
}

bool MDLPersistentDNS::checkSaveDNSCache() {
    if (mBusy.load()) return false;
    const int64_t elapsed = netNowMs() - mLastSaveMs.load();
    // Seconds are widened before the multiplication, so a large setting cannot overflow int. An
    // interval of 300 gives 300000 ms. The first interval applies until a save has opened the
    // file.
    const int64_t interval = static_cast<int64_t>(mFirstSavePending.load() ? mFirstSaveS : mRepeatSaveS) * 1000;
    return elapsed >= interval;
}

std::string MDLPersistentDNS::serializeToString(const MDLDNSInfo* info) {
    std::string line;
    line += info->host;
    line += "#";
    line += info->ipList;
    line += "|" + std::to_string(info->expireMs) + "|" + std::to_string(info->dnsType);
    // An empty netInfo still writes its "|", but the reader drops an empty last piece, so it comes
    // back as null.
    if (info->netInfo) {
        line += "|";
        line += info->netInfo;
    }
    line += "\n";
    return line;
}

// Serialises on the caller's thread, so the worker never touches the caller's records and they may
// be freed once this returns.
int MDLPersistentDNS::saveDnsCache(const std::list<MDLDNSInfo*>& cache) {
    if (cache.empty()) return -1;
    const int64_t now = netNowMs();
    std::string text;
    for (const MDLDNSInfo* info : cache) {
        if (!info || !info->host || !info->ipList) continue;
        // Expired answers are kept for another mStaleS seconds. With mStaleS 60 and now 1000000,
        // the limit is 940000: an expiry of 940000 is saved and 939999 is dropped.
        if (info->expireMs < now - static_cast<int64_t>(mStaleS) * 1000) continue;
        text += serializeToString(info);
    }
    if (text.empty()) return -1;
    std::lock_guard<std::mutex> threadLock(mThreadMutex);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOps.push_back(SDnsOperation{1, std::move(text)});
    }
    mBusy = true;
    runThread_l();
    return 0;
}

// The caller holds mThreadMutex.
void MDLPersistentDNS::runThread_l() {
    // A worker that has not been stopped yet takes the new work on its next start.
    if (mWorker || mKitWorker) return;
    mPool = MDLSingletonsHolder::sharedThreadPool();
    if (mPool && mPool->isHelperMode()) {
        const yqbkit::RefPtr<yqbkit::Block> block =
            yqbkit::RefPtr<yqbkit::Block>::makeNew<yqbkit::mdl2_utils::BlockProcessor>(this);
        // An empty handle after a failure lets the next call try again; the operations stay in
        // mOps.
        if (mPool->startThread2(mKitWorker, block, yqbkit::ThreadAttr(0, kWorkerName)) != 0) {
            mKitWorker = yqbkit::RefPtr<yqbkit::Thread>();
        }
        return;
    }
    // With no pool, or no thread from it, the object opens a thread of its own. mPrivateWorker
    // records that, so stopThread_l() does not hand it to the pool.
    mWorker = mPool ? mPool->getThread(false, kWorkerName) : nullptr;
    mPrivateWorker = false;
    if (!mWorker) {
        mWorker = new yqbkit::mdl2_utils::AVThread(nullptr);
        mWorker->setName(kWorkerName);
        if (mWorker->open(nullptr) != 0) {
            delete mWorker;
            mWorker = nullptr;
            return;
        }
        mPrivateWorker = true;
    }
    mWorker->setProcessor(this);
    mWorker->start(false);
}

void MDLPersistentDNS::stopThread_l() {
    if (mWorker) {
        mWorker->stop();
        mWorker->setProcessor(nullptr);
        // A pool thread goes back to the pool. It is closed and deleted here only if it is
        // private, there is no pool, or the pool refuses it.
        if (mPrivateWorker || !mPool || mPool->freeThread(mWorker) != 0) {
            mWorker->close();
            delete mWorker;
        }
        mWorker = nullptr;
    } else if (mKitWorker) {
        mKitWorker->join();
        mKitWorker->release();
        mKitWorker = yqbkit::RefPtr<yqbkit::Thread>();
    }
}

int MDLPersistentDNS::process() {
    std::list<SDnsOperation> ops;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Taking the whole list at once keeps file work outside mMutex, so callers can queue more
        // meanwhile.
        ops.swap(mOps);
    }
    for (const SDnsOperation& op : ops) {
        if (op.type == 1) {
            saveDNSCacheToFile(op.data);
        } else if (op.type == 0) {
            loadDNSCacheFromFile();
        }
    }
    // Reported after every pass, even when a load or save achieved nothing.
    std::lock_guard<std::mutex> lock(mNotifyerMutex);
    if (mNotifyer) mNotifyer->onNotifyFinish();
    return 0;
}

void MDLPersistentDNS::saveDNSCacheToFile(const std::string& text) {
    if (text.empty() || mPath.empty()) return;
    // Private to the user, also when an older file was made readable to others;
    // a link in its place is not followed.
    const int fd = ::open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    fchmod(fd, 0600);
    // On success the stream owns fd and fclose() closes it; on failure fd must be closed directly.
    FILE* f = fdopen(fd, "w");
    if (!f) {
        ::close(fd);
        return;
    }
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // Not reached when the file cannot be opened, so the save timer stays due.
    mLastSaveMs = netNowMs();
    mFirstSavePending = false;
}

// Keeps empty pieces except a last one: "a||b" gives "a", "", "b", while "a|" gives just "a" and
// an empty text gives nothing.
std::vector<std::string> MDLPersistentDNS::deserializeFromString(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t sep = text.find('|', start);
        if (sep == std::string::npos) break;
        pieces.push_back(text.substr(start, sep - start));
        start = sep + 1;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

bool MDLPersistentDNS::filterDNSInfo(int64_t expireMs) const {
    // Compared on the side that cannot overflow: expiry times come from the file.
    return expireMs >= netNowMs() - static_cast<int64_t>(mStaleS) * 1000;
}

void MDLPersistentDNS::loadDNSCacheFromFile() {
    if (mPath.empty()) return;
    FILE* f = fopen(mPath.c_str(), "re");
    if (!f) return;
    std::list<MDLDNSInfo*> records;
    char* line = nullptr;
    size_t capacity = 0;
    // Counts lines read, not records kept, so malformed and stale lines use up the limit too.
    for (int n = 0; n < mCountLimit; ++n) {
        const ssize_t len = getline(&line, &capacity, f);
        if (len < 0) break;
        std::string text(line, static_cast<size_t>(len));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // For "h#ip|5000|1|net" the host is "h" and the pieces are "ip", "5000", "1" and "net";
        // the last is optional.
        const size_t hash = text.find('#');
        if (hash == std::string::npos) continue;
        const std::vector<std::string> hostPieces = deserializeFromString(text.substr(0, hash));
        const std::vector<std::string> pieces = deserializeFromString(text.substr(hash + 1));
        if (pieces.size() < 3) continue;
        const std::string host = hostPieces.empty() ? std::string() : hostPieces[0];
        const int64_t expiry = strtoll(pieces[1].c_str(), nullptr, 10);
        const int type = static_cast<int>(strtol(pieces[2].c_str(), nullptr, 10));
        if (!filterDNSInfo(expiry)) continue;
        MDLDNSInfo* info = new MDLDNSInfo(host.c_str(), pieces[0].c_str(), expiry,
                                          pieces.size() > 3 ? pieces[3].c_str() : nullptr, type, 0);
        info->fromFile = true;
        records.push_back(info);
    }
    free(line);
    fclose(f);
    if (!records.empty()) {
        std::lock_guard<std::mutex> lock(mNotifyerMutex);
        // The records are deleted as soon as this returns, so the notifyer must copy what it wants
        // to keep.
        if (mNotifyer) mNotifyer->notifyLocalCacheDns(records);
    }
    clearDNSCache(records);
}

void MDLPersistentDNS::clearDNSCache(const std::list<MDLDNSInfo*>& records) {
    for (MDLDNSInfo* r : records) delete r;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
