/*
 * Forwards each facade call to the loader's function API, passing the one handle that the
 * constructor creates and the destructor releases. Most methods are a single call that widens
 * integers or returns the API's result as it is. The exceptions are where the two sides differ:
 * option keys are translated by convertToMDLOption, one key has a call of its own, the callback
 * order changes, and an all-ones protocol pointer becomes null. No method takes a lock or keeps
 * state besides the handle.
 */
#include "loader/AVMDLManagerV2.h"

#include "loader/AVMDLDataLoaderConfigure.h"
#include "loader/core/MDLFunctionAPI.h"

namespace com {
namespace xq {
namespace zvm {
namespace dizozevaver {
namespace {
// Has no row in the key table, so convertToMDLOption would turn it into -1. setIntValue therefore
// has to catch it before translating.
constexpr int kKeyPreconnectState = 950;
constexpr int kKeyPreloadStrategy = 601;
} // namespace

// Only creates the handle; the loader is started separately through start_l.
AVMDLManagerV2::AVMDLManagerV2() : mHandle(createMdlHandle(nullptr)) {}
// Releases the handle without calling stop_l or close_l first. Pointers obtained from handle()
// must not be used afterwards.
AVMDLManagerV2::~AVMDLManagerV2() { releaseMdlHandle(mHandle); }

int AVMDLManagerV2::start_l() { return mdlStart(mHandle); }
void AVMDLManagerV2::stop_l() { mdlStop(mHandle); }
void AVMDLManagerV2::close_l() { mdlClose(mHandle); }
void AVMDLManagerV2::cancelAll_l() { mdlcancelAllPreloadTask(mHandle); }
void AVMDLManagerV2::cancelAllPreloadWaitReqs_l() { mdlCancelAllPreloadWaitReqs(mHandle); }
void AVMDLManagerV2::cancel_l(const char* key) { mdlCancel(mHandle, key); }
void AVMDLManagerV2::preloadResource_l(const char* key, unsigned a, unsigned b) {
    // Going from unsigned to int64_t keeps large values positive: 3000000000 arrives as
    // 3000000000, where a 32-bit int could not hold it.
    mdlPreloadResourceWithOffset(mHandle, key, static_cast<int64_t>(a), static_cast<int64_t>(b));
}
void AVMDLManagerV2::preloadResource_l(const char* key, unsigned size) {
    mdlPreloadResource(mHandle, key, static_cast<int64_t>(size));
}
char* AVMDLManagerV2::getLocalAddr_l() { return mdlGetLocalAddr(mHandle); }
// A key without a translation is still sent, as -1; nothing is filtered out here.
void AVMDLManagerV2::setInt64Value(int key, int64_t value) { mdlSetInt64Value(mHandle, convertToMDLOption(key), value); }
void AVMDLManagerV2::setIntValue(int key, int value) {
    // Tested against the facade key, before translation. The return keeps the value from also
    // being sent as an ordinary option.
    if (key == kKeyPreconnectState) {
        mdlSetPreconnectState(mHandle, value);
        return;
    }
    mdlSetIntValue(mHandle, convertToMDLOption(key), value);
}
void AVMDLManagerV2::setStringValue(int key, const char* value) {
    mdlSetStringValue(mHandle, convertToMDLOption(key), value);
}
void AVMDLManagerV2::setInt64ValueByStrKey(int key, const char* text, int64_t value) {
    mdlSetInt64ValueByStrKey(mHandle, convertToMDLOption(key), text, value);
}
void AVMDLManagerV2::setUserCallback(void* userData, LogInfoFn logInfo, NotifyInfoFn notifyInfo,
                                     StringGetterFn stringGetter, Int64GetterFn int64Getter) {
    // The API takes the int64 getter before the string getter, the reverse of this method's
    // parameters. Their function types differ, so a swap does not compile.
    mdlSetUserCallback(mHandle, userData, logInfo, notifyInfo, int64Getter, stringGetter);
}
void AVMDLManagerV2::clearAllCaches(bool force) { mdlClearAllCaches(mHandle, force); }
int64_t AVMDLManagerV2::getAllCacheSize() { return mdlGetAllCacheSize(mHandle); }
int64_t AVMDLManagerV2::getFileCacheSize(const char* key) { return mdlGetFileCacheSize(mHandle, key); }
int64_t AVMDLManagerV2::getFileCacheSize(const char* key, const char* path) {
    // The overload with a path uses a separate API function, so the choice between the two lookups
    // is made by the argument count alone.
    return mdlGetFileCacheSizeByPath(mHandle, key, path);
}
int64_t AVMDLManagerV2::tryQuickGetCacheFileSize(const char* key) { return mdlTryQuickGetCacheSize(mHandle, key); }
char* AVMDLManagerV2::getCacheFileInfo(const char* key) { return mdlGetCacheFileInfo(mHandle, key); }
char* AVMDLManagerV2::getCacheFileInfo(const char* key, const char* path) {
    return mdlGetCacheFileInfoByPath(mHandle, key, path);
}
char* AVMDLManagerV2::getPlayLog(const char* key) { return mdlGetPlayLog(mHandle, key); }
char* AVMDLManagerV2::getPreloadTraceId(const char* key) { return mdlGetPreloadTraceId(mHandle, key); }
int64_t AVMDLManagerV2::getIsFileCacheComplete(const char* key) {
    // Without a handle the answer is -1, and the API is not asked.
    return mHandle ? mdlIsFileCacheComplete(mHandle, key) : -1;
}
int64_t AVMDLManagerV2::copyFile(const char* key, const char* dest, int) {
    return mdlCopyFile(mHandle, key, nullptr, dest, 0);
}
// Any non-zero answer counts as running.
bool AVMDLManagerV2::haveRunningPlayTask(const char* key) { return mdlHaveRunningPlayTask(mHandle, key) != 0; }
void AVMDLManagerV2::clearDNSAndSocketCache() { mdlClearDNSAndSocketCache(mHandle); }
void AVMDLManagerV2::downloadResource_l(const char* key) { mdlDownloadResource(mHandle, key); }
void AVMDLManagerV2::suspendDownload_l(const char* key) { mdlSuspendedDownload(mHandle, key); }
void AVMDLManagerV2::setPreloadStrategy(int strategy) { mdlSetIntValue(mHandle, kKeyPreloadStrategy, strategy); }
int64_t AVMDLManagerV2::getCacheEndoff(const char* key, int64_t off) { return mdlGetCacheEndOff(mHandle, key, off); }
void AVMDLManagerV2::clearNetinfoCache() { mdlClearNetinfoCache(mHandle); }
void AVMDLManagerV2::removeCacheFile(const char* key) { mdlRemoveCacheFile(mHandle, key); }
void AVMDLManagerV2::forceRemoveCacheFile(const char* key) { mdlForceRemoveCacheFile(mHandle, key); }
void AVMDLManagerV2::preConnectByHost(const char* host, int port) { mdlPreConnectByHost(mHandle, host, port); }
void AVMDLManagerV2::makeFileAutoDeleteFlag(const char* key, int flag) { mdlMakeFileAutoDeleteFlag(mHandle, key, flag); }
char* AVMDLManagerV2::getAuth(const char* text) { return mdlGetAuth(mHandle, text); }
char* AVMDLManagerV2::getCostLog() { return mdlGetCostLog(mHandle); }
void AVMDLManagerV2::updateDNSInfo(const char* host, const char* ips, int64_t expire, int type) {
    // The API has one more parameter before type, which the facade does not offer; it is passed as
    // null.
    mdlUpdateDNSInfo(mHandle, host, ips, expire, nullptr, type);
}
char* AVMDLManagerV2::getCDNLog(const char* key) { return mdlGetCDNLog(mHandle, key); }
void* AVMDLManagerV2::getIOManager() { return mdlGetIOManagerHandle(mHandle); }
int64_t AVMDLManagerV2::getIOManagerInterfaceVersion() { return mdlGetIOManagerVersion(mHandle); }
void AVMDLManagerV2::resumeFileWriteIO() { mdlResumeFileWriteIO(mHandle); }
int AVMDLManagerV2::onCellularUp(int64_t netId, int value) { return mdlOnCellularUp(mHandle, netId, value); }
int AVMDLManagerV2::iniMultiNetworkEnv(int value) { return mdlInitCellularEnv(mHandle, value); }
void AVMDLManagerV2::clearCacheByUsedTime(int64_t time) { mdlClearCachesByUsedTime(mHandle, time); }
void AVMDLManagerV2::clearCacheByUsedTime(int64_t time, long long&, int) { mdlClearCachesByUsedTime(mHandle, time); }
void* AVMDLManagerV2::getProtocolHandle() {
    void* table = mdlGetProtocalHandle(mHandle);
    // The API can answer with a pointer whose bits are all ones. It is turned into null here, so
    // callers such as the facade's getMdlProtocolHandle need to test for one value only.
    return table == reinterpret_cast<void*>(~static_cast<uintptr_t>(0)) ? nullptr : table;
}
// The one forwarded call that takes no handle.
char* AVMDLManagerV2::getVersion() { return mdlGetVersion(); }

} // namespace dizozevaver
} // namespace zvm
} // namespace xq
} // namespace com
