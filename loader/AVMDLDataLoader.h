#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loader/AVMDLDataLoaderConfigure.h"
#include "loader/AVMDLTaskSpec.h"

namespace com {
namespace xq {
namespace zvm {
namespace dizozevaver {

class AVMDLManagerV2;

struct AVMDLCopyOperation {
    std::string from;
    std::string to;
};

// The loader's face towards the engine: one process-wide object that keeps
// the configuration record, owns the loader manager the engine uses, writes
// mdl:// URLs and preload queries, keeps the preloads waiting to be started
// and forwards cache, preload and log operations. Before setConfigure there
// is no manager and every operation does nothing or answers empty.
//
// The instance lives until the process ends. shareInstance, close,
// startTaskByKey and preload URL writing take mMutex; the rest runs on the
// caller's thread without a facade lock.
class AVMDLDataLoader {
public:
    static AVMDLDataLoader* shareInstance();
    // Replaces the instance shareInstance() gives (not owned; null: back to
    // the process's own). For tests.
    static void setShareInstanceForTesting(AVMDLDataLoader* instance);

    AVMDLDataLoader();
    virtual ~AVMDLDataLoader();
    AVMDLDataLoader(const AVMDLDataLoader&) = delete;
    AVMDLDataLoader& operator=(const AVMDLDataLoader&) = delete;

    // Only the first call has an effect: keeps the record, makes the manager
    // and passes the record on.
    virtual void setConfigure(AVMDLDataLoaderConfigure configure);
    void setupAVMDLConfiger();
    virtual void start();
    virtual void stop();
    virtual void close();
    // The loader protocol table (first), null without manager.
    virtual std::pair<void*, void*> getMdlProtocolHandle();
    void* getIOManagerHandle();
    int onNetworkIndex(unsigned idx);
    std::string getStringValue(int key);
    std::string getCDNLog(const std::string& key);
    std::string getPlayLog(const std::string& key);
    std::string getPreloadTraceId(const std::string& key);
    void startDownLoad(const std::string& key);
    void suspendDownloadByKey(const std::string& key);
    virtual void startTaskByKey(const std::string& key);
    virtual void cancelTaskByKey(const std::string& key);
    void cancelAll();
    void cancelAllIdle() {}
    void clearAllCaches();
    void forceClearAllCaches();
    void updateDNSInfo(const std::string&, const std::string&, int64_t, int) {}
    void setInt64ValueByKey(const std::string&, const std::string&, int64_t) {}
    std::string makeTsFileKey(const std::string& a, const std::string& b);

    // Loader URLs.
    std::string generateUrlByTaskSpec(AVMDLTaskSpec* spec);
    virtual std::string proxyUrlByKey(const std::string& fileKey, const std::string& rawKey, unsigned cacheSize,
                                      const std::vector<std::string>& urls, const std::string& filePath,
                                      int hlsFormat);
    virtual std::string preloadProxyUrlByKey(const std::string& fileKey, const std::string& rawKey,
                                             unsigned preloadSize, const std::vector<std::string>& urls,
                                             const std::string& filePath, int priorityLevel,
                                             const std::string& customHeaders);
    std::string downloadUrl(const std::string& fileKey, const std::string& rawKey,
                            const std::vector<std::string>& urls);
    bool supportPoxy(const std::string& url);
    static std::string urlEncode(const std::string& text);
    static std::string urlStrEncodeByQueryComponent(const std::string& text);

    // Test seams.
    AVMDLManagerV2* managerForTesting() const { return mManager.load(std::memory_order_acquire); }
    size_t pendingCountForTesting(const std::string& key);
    const AVMDLDataLoaderConfigure& configureForTesting() const { return mConfigure; }
    // The record that URL writing reads, without a manager or the loader's settings.
    void setConfigureForTesting(const AVMDLDataLoaderConfigure& configure);

    static std::mutex mMutex;

private:
    AVMDLManagerV2* manager() const { return mManager.load(std::memory_order_acquire); }

    AVMDLDataLoaderConfigure mConfigure;
    std::unordered_map<std::string, std::list<AVMDLDataLoaderItem>> mPendingItems;
    std::atomic<int32_t> mUrlIdCounter{0};
    std::unordered_map<std::string, AVMDLCopyOperation> mCopyOperations;
    std::atomic<AVMDLManagerV2*> mManager{nullptr};
};

} // namespace dizozevaver
} // namespace zvm
} // namespace xq
} // namespace com
