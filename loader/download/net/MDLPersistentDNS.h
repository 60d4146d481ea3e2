#pragma once

// Keeps the network manager's DNS cache across runs in "host_dns_cache" of the
// cache directory: loads it once at start and rewrites it from time to time,
// always on a worker thread of its own ("mdl.perstDns").
//
// File format, one answer per line: host#addresses|expiry|type[|netinfo]\n

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "core/yqbkit/RefPtr.h"
#include "core/yqbkit/Thread.h"
#include "loader/core/AVThread.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLConfigCenter;
class MDLDNSInfo;
class MDLThreadPool;

class MDLPersistentDNSNotifyer {
public:
    virtual ~MDLPersistentDNSNotifyer();
    // The worker has run its pending work (called on the worker's thread).
    virtual void onNotifyFinish() = 0;
    virtual int notifyLocalCacheDns(const std::list<MDLDNSInfo*>& records) = 0;
};

class MDLPersistentDNS : public yqbkit::mdl2_utils::AVProcessor {
public:
    struct SDnsOperation {
        int type; // 0 load the file, 1 save the text
        std::string data;
    };

    explicit MDLPersistentDNS(MDLConfigCenter* config = nullptr);
    ~MDLPersistentDNS() override;

    void start();
    // Stops and releases the worker; never call it on the worker's thread.
    void stop();
    void setNotifyer(MDLPersistentDNSNotifyer* notifyer);
    bool checkSaveDNSCache();
    // 0 when a save was queued, -1 otherwise.
    int saveDnsCache(const std::list<MDLDNSInfo*>& cache);
    int process() override;

    static std::string serializeToString(const MDLDNSInfo* info);
    static std::vector<std::string> deserializeFromString(const std::string& text);
    bool filterDNSInfo(int64_t expireMs) const;
    void saveDNSCacheToFile(const std::string& text);
    void loadDNSCacheFromFile();
    static void clearDNSCache(const std::list<MDLDNSInfo*>& records);

    const std::string& path() const { return mPath; }
    bool busy() const { return mBusy.load(); }

private:
    void runThread_l();
    void stopThread_l();

    std::mutex mThreadMutex;  // worker start and stop; taken before mMutex
    std::mutex mMutex;        // mOps
    std::mutex mNotifyerMutex;
    MDLPersistentDNSNotifyer* mNotifyer = nullptr;
    yqbkit::mdl2_utils::AVThread* mWorker = nullptr;
    bool mPrivateWorker = false;
    MDLThreadPool* mPool = nullptr;
    yqbkit::RefPtr<yqbkit::Thread> mKitWorker;
    std::atomic<bool> mBusy{false};
    std::list<SDnsOperation> mOps;
    std::atomic<int64_t> mLastSaveMs;
    std::atomic<bool> mFirstSavePending{true};
    int mFirstSaveS, mRepeatSaveS, mStaleS, mConfigStaleS, mCountLimit;
    std::string mPath;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
