#include "loader/AVMDLDataLoader.h"

#include <algorithm>
#include <cstdlib>

#include "loader/AVMDLFileUtils.h"
#include "loader/AVMDLManagerV2.h"
#include "loader/core/MDLIdentifier.h"
#include "loader/core/MDLUrlUtils.h"
#include "loader/download/MDLDownloadComponents.h"
#include "loader/storage/MDLStorageComponents.h"

namespace com {
namespace xq {
namespace zvm {
namespace dizozevaver {
namespace {

constexpr size_t kUrlBudget = 3096;

std::atomic<AVMDLDataLoader*> gReplacement{nullptr};
std::atomic<AVMDLDataLoader*> gInstance{nullptr};
// Guards setConfigure and the fields of the record that URL writing reads.
std::mutex gConfigureMutex;

std::string takeText(char* text) {
    if (!text) return std::string();
    std::string out(text);
    free(text);
    return out;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isPlaylist(const std::string& lower) {
    return contains(lower, ".m3u8?") || endsWith(lower, ".m3u8") || contains(lower, ".m3u?") || endsWith(lower, ".m3u");
}

} // namespace

std::mutex AVMDLDataLoader::mMutex;

AVMDLDataLoader* AVMDLDataLoader::shareInstance() {
    if (AVMDLDataLoader* replacement = gReplacement.load(std::memory_order_acquire)) return replacement;
    AVMDLDataLoader* instance = gInstance.load(std::memory_order_acquire);
    if (instance) return instance;
    std::lock_guard<std::mutex> lock(mMutex);
    instance = gInstance.load(std::memory_order_relaxed);
    if (!instance) {
        instance = new AVMDLDataLoader();
        gInstance.store(instance, std::memory_order_release);
    }
    return instance;
}

void AVMDLDataLoader::setShareInstanceForTesting(AVMDLDataLoader* instance) {
    gReplacement.store(instance, std::memory_order_release);
}

AVMDLDataLoader::AVMDLDataLoader() {
    mPendingItems.max_load_factor(1.0f);
    mCopyOperations.max_load_factor(1.0f);
}

AVMDLDataLoader::~AVMDLDataLoader() { delete mManager.exchange(nullptr); }

void AVMDLDataLoader::setConfigure(AVMDLDataLoaderConfigure configure) {
    std::lock_guard<std::mutex> lock(gConfigureMutex);
    if (manager()) return;
    mConfigure = configure;
    // The download and storage components join the loader's process-wide
    // holder before the first loader handle makes it (later calls change nothing).
    mdlv2::installStorageComponents();
    mdlv2::installDownloadComponents(); // the network components and the task factory
    mManager.store(new AVMDLManagerV2(), std::memory_order_release);
    setupAVMDLConfiger();
}

void AVMDLDataLoader::setConfigureForTesting(const AVMDLDataLoaderConfigure& configure) {
    std::lock_guard<std::mutex> lock(gConfigureMutex);
    mConfigure = configure;
}

void AVMDLDataLoader::setupAVMDLConfiger() {
    AVMDLManagerV2* managerPtr = manager();
    if (!managerPtr) return;
    AVMDLManagerV2& manager = *managerPtr;
    if (mConfigure.cacheDir.empty()) {
        std::string dir = temp_directory_path();
        if (!dir.empty() && !exists(dir)) create_directories(dir);
        mConfigure.cacheDir = dir;
    }
    const AVMDLDataLoaderConfigure& c = mConfigure;
#include "loader/AVMDLDataLoaderPass.inc"
}

void AVMDLDataLoader::start() {
    std::lock_guard<std::mutex> lock(gConfigureMutex);
    AVMDLManagerV2* managerPtr = manager();
    if (!managerPtr) return;
    setupAVMDLConfiger();
    managerPtr->start_l();
}

void AVMDLDataLoader::stop() {
    if (AVMDLManagerV2* managerPtr = manager()) managerPtr->stop_l();
}

void AVMDLDataLoader::close() {
    AVMDLManagerV2* managerPtr = manager();
    if (!managerPtr) return;
    managerPtr->close_l();
    std::lock_guard<std::mutex> lock(mMutex);
    mPendingItems.clear();
}

std::pair<void*, void*> AVMDLDataLoader::getMdlProtocolHandle() {
    AVMDLManagerV2* managerPtr = manager();
    return {managerPtr ? managerPtr->getProtocolHandle() : nullptr, nullptr};
}

void* AVMDLDataLoader::getIOManagerHandle() {
    AVMDLManagerV2* managerPtr = manager();
    return managerPtr ? managerPtr->getIOManager() : nullptr;
}

int AVMDLDataLoader::onNetworkIndex(unsigned idx) {
    AVMDLManagerV2* managerPtr = manager();
    return managerPtr ? managerPtr->onCellularUp(idx, 0) : -1;
}

std::string AVMDLDataLoader::getStringValue(int key) {
    AVMDLManagerV2* managerPtr = manager();
    if (key != 0 || !managerPtr) return std::string();
    return takeText(managerPtr->getCostLog());
}

std::string AVMDLDataLoader::getCDNLog(const std::string& key) {
    AVMDLManagerV2* managerPtr = manager();
    return managerPtr ? takeText(managerPtr->getCDNLog(key.c_str())) : std::string();
}

std::string AVMDLDataLoader::getPlayLog(const std::string& key) {
    AVMDLManagerV2* managerPtr = manager();
    return managerPtr ? takeText(managerPtr->getPlayLog(key.c_str())) : std::string();
}

std::string AVMDLDataLoader::getPreloadTraceId(const std::string& key) {
    AVMDLManagerV2* managerPtr = manager();
    return managerPtr ? takeText(managerPtr->getPreloadTraceId(key.c_str())) : std::string();
}

void AVMDLDataLoader::startDownLoad(const std::string& key) {
    AVMDLManagerV2* managerPtr = manager();
    if (managerPtr && !key.empty()) managerPtr->downloadResource_l(key.c_str());
}

void AVMDLDataLoader::suspendDownloadByKey(const std::string& key) {
    AVMDLManagerV2* managerPtr = manager();
    if (managerPtr && !key.empty()) managerPtr->suspendDownload_l(key.c_str());
}

void AVMDLDataLoader::startTaskByKey(const std::string& key) {
    AVMDLManagerV2* managerPtr = manager();
    if (!managerPtr || key.empty()) return;
    std::list<AVMDLDataLoaderItem> items;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        items.swap(mPendingItems[key]);
    }
    for (const AVMDLDataLoaderItem& item : items) managerPtr->preloadResource_l(item.query.c_str(), item.offset, item.size);
}

void AVMDLDataLoader::cancelTaskByKey(const std::string& key) {
    AVMDLManagerV2* managerPtr = manager();
    if (managerPtr && !key.empty()) managerPtr->cancel_l(key.c_str());
}

void AVMDLDataLoader::cancelAll() {
    if (AVMDLManagerV2* managerPtr = manager()) managerPtr->cancelAll_l();
}

void AVMDLDataLoader::clearAllCaches() {
    if (AVMDLManagerV2* managerPtr = manager()) managerPtr->clearAllCaches(false);
}

void AVMDLDataLoader::forceClearAllCaches() {
    if (AVMDLManagerV2* managerPtr = manager()) managerPtr->clearAllCaches(true);
}

std::string AVMDLDataLoader::makeTsFileKey(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return std::string();
    return takeText(mdlv2::makeTsFileKey(a.c_str(), b.c_str()));
}

size_t AVMDLDataLoader::pendingCountForTesting(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mPendingItems.find(key);
    return it == mPendingItems.end() ? 0 : it->second.size();
}

bool AVMDLDataLoader::supportPoxy(const std::string& url) {
    const std::string lower = lowercaseString(url);
    if (lower.empty()) return false;
    if (lower.rfind("http://127.0.0.1") == 0 || contains(lower, "127.0.0.1") || lower.rfind("file://") == 0 ||
        lower.rfind('/') == 0 || contains(lower, ".mpd?") || endsWith(lower, ".mpd")) {
        return false;
    }
    bool hlsProxy;
    {
        std::lock_guard<std::mutex> lock(gConfigureMutex);
        hlsProxy = mConfigure.enableHlsProxy;
    }
    if (hlsProxy) return true;
    return !isPlaylist(lower);
}

std::string AVMDLDataLoader::urlEncode(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string AVMDLDataLoader::urlStrEncodeByQueryComponent(const std::string& text) {
    return mdlv2::urlStrEncodeByQueryComponent(text.c_str());
}

std::string AVMDLDataLoader::generateUrlByTaskSpec(AVMDLTaskSpec* spec) {
    if (!spec) return std::string();
    uint32_t sizeNumber = 0, offsetNumber = 0, levelNumber = 0;
    const AVMDLPreloadTaskSpec* preload = nullptr;
    const AVMDLPlayTaskSpec* play = nullptr;
    if (spec->type == 1) {
        play = static_cast<const AVMDLPlayTaskSpec*>(spec);
        sizeNumber = play->cacheSize;
    } else if (spec->type == 2) {
        preload = static_cast<const AVMDLPreloadTaskSpec*>(spec);
        sizeNumber = preload->preloadSize;
        offsetNumber = preload->offset;
        levelNumber = static_cast<uint32_t>(preload->priorityLevel);
    }
    for (const std::string& url : spec->urls) {
        if (!supportPoxy(url)) return url;
    }
    std::vector<std::string> urls = spec->urls;
    std::sort(urls.begin(), urls.end());
    urls.erase(std::unique(urls.begin(), urls.end()), urls.end());

    bool hlsProxy, urlAuth;
    {
        std::lock_guard<std::mutex> lock(gConfigureMutex);
        hlsProxy = mConfigure.enableHlsProxy;
        urlAuth = mConfigure.enableUrlAuth != 0;
    }
    bool hls = false;
    if (hlsProxy) {
        hls = (play && play->hlsFormat == 1) || (!urls.empty() && isPlaylist(lowercaseString(urls.front())));
    }
    AVMDLManagerV2* managerPtr = manager();
    std::string prefix;
    if (spec->type == 1) {
        if (play->useLoaderUrl && !hls) {
            prefix = "mdl://id" + std::to_string(mUrlIdCounter.fetch_add(1)) + "/";
        } else {
            // Only a local proxy could serve this request, and the loader has none.
            std::string address = managerPtr ? takeText(managerPtr->getLocalAddr_l()) : std::string();
            if (address.empty()) return std::string();
            prefix = "http://" + address;
        }
    }
    std::string query = "?rk=" + urlEncode(spec->rawKey.empty() ? spec->fileKey : spec->rawKey);
    query += "&k=" + urlEncode(spec->fileKey);
    if (hls) query += "&ft=1";
    if (sizeNumber != 0) query += "&s=" + std::to_string(static_cast<uint32_t>(sizeNumber + offsetNumber));
    if (levelNumber != 0) query += "&l=" + std::to_string(levelNumber);
    if (!spec->filePath.empty()) {
        spec->filePath = urlEncode(spec->filePath);
        query += "&p=" + spec->filePath;
    }
    if (preload) {
        if (!spec->customHeaders.empty()) query += "&h=" + urlEncode(spec->customHeaders);
        if (!preload->tag.empty()) query += "&tag=" + urlStrEncodeByQueryComponent(preload->tag);
        if (!preload->stag.empty()) query += "&stag=" + urlStrEncodeByQueryComponent(preload->stag);
    }
    if (spec->ue != 0) query += "&ue=" + std::to_string(spec->ue);
    if (!spec->extraQuery.empty()) query += "&" + spec->extraQuery;

    const size_t used = prefix.size() + query.size();
    const size_t budget = used < kUrlBudget ? kUrlBudget - used : 0;
    std::string entries;
    for (size_t i = 0; i < urls.size(); ++i) {
        // Every byte but letters, digits and "-._~" escaped, the URL's own
        // escapes included: a raw "&" or "=" of the URL would cut it short and
        // hand its rest to the reader as the loader's own parameters (a cache
        // path, a file key, header lines), and the reader's single decoding
        // gives the URL back byte for byte.
        const std::string entry =
            "&u" + std::to_string(i) + "=" + mdlv2::urlStrEncode(urls[i], mdlv2::kUrlContextQueryComponent);
        if (entries.size() + entry.size() > budget) break;
        entries += entry;
    }
    query += entries;
    if (urlAuth && managerPtr) {
        const std::string auth = takeText(managerPtr->getAuth(query.c_str()));
        if (!auth.empty()) query += "&ah=" + auth;
    }
    const std::string result = prefix + query;
    if (spec->type == 2 || spec->type == 3) {
        AVMDLDataLoaderItem item(sizeNumber, offsetNumber, spec->fileKey, spec->rawKey, urls);
        item.query = query;
        item.url = result;
        std::lock_guard<std::mutex> lock(mMutex);
        mPendingItems[spec->fileKey].push_back(std::move(item));
    }
    return result;
}

std::string AVMDLDataLoader::proxyUrlByKey(const std::string& fileKey, const std::string& rawKey, unsigned cacheSize,
                                           const std::vector<std::string>& urls, const std::string& filePath,
                                           int hlsFormat) {
    AVMDLPlayTaskSpec spec;
    spec.fileKey = fileKey;
    spec.rawKey = rawKey;
    spec.cacheSize = cacheSize;
    spec.urls = urls;
    spec.filePath = filePath;
    spec.hlsFormat = hlsFormat;
    spec.useLoaderUrl = true;
    return generateUrlByTaskSpec(&spec);
}

std::string AVMDLDataLoader::preloadProxyUrlByKey(const std::string& fileKey, const std::string& rawKey,
                                                  unsigned preloadSize, const std::vector<std::string>& urls,
                                                  const std::string& filePath, int priorityLevel,
                                                  const std::string& customHeaders) {
    AVMDLPreloadTaskSpec spec;
    spec.fileKey = fileKey;
    spec.rawKey = rawKey;
    spec.preloadSize = preloadSize;
    spec.urls = urls;
    spec.filePath = filePath;
    spec.priorityLevel = priorityLevel;
    spec.customHeaders = customHeaders;
    return generateUrlByTaskSpec(&spec);
}

std::string AVMDLDataLoader::downloadUrl(const std::string& fileKey, const std::string& rawKey,
                                         const std::vector<std::string>& urls) {
    AVMDLTaskSpec spec(3);
    spec.fileKey = fileKey;
    spec.rawKey = rawKey;
    spec.urls = urls;
    return generateUrlByTaskSpec(&spec);
}

} // namespace dizozevaver
} // namespace zvm
} // namespace xq
} // namespace com
