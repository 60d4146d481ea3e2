/*
 * Exposes MDLManager to callers as plain C functions over an opaque handle. createMdlHandle makes
 * the manager, nearly every other function forwards its arguments to one manager method, and
 * releaseMdlHandle destroys it. Two macros carry the null check: without a handle, void calls do
 * nothing and the others return a fixed fallback. This layer holds no lock and keeps no state, so
 * the caller must see that no call is still running on a handle when it is released.
 */
#include "loader/core/MDLFunctionAPI.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "loader/core/MDLManager.h"
#include "loader/core/MDLUrlUtils.h"

using com::xq::zvm::mdlv2::MDLManager;
using com::xq::zvm::mdlv2::MDLTaskEventListener;
using com::xq::zvm::mdlv2::MDLValue;

namespace {

constexpr const char* kMdlVersion = "2.0.0.18800-localbuild";

// The cast checks nothing: the pointer must be one that createMdlHandle returned and that has not
// been released.
MDLManager* M(void* handle) { return static_cast<MDLManager*>(handle); }

} // namespace

// Relies on the enclosing function naming its parameter "handle". With a null handle the arguments
// are not evaluated either, and the do/while makes the macro a single statement that takes a
// semicolon.
#define MDL_VOID(call)                                                                                                 \
    do {                                                                                                               \
        if (handle) M(handle)->call;                                                                                   \
    } while (0)
// Contains the return itself, so it serves as a whole function body. Call and fallback are two
// arms of one conditional and need a common type, which is why pointer getters use nullptr and
// numeric ones -1 or 0.
#define MDL_RETURN(call, fallback) return handle ? M(handle)->call : (fallback)

extern "C" {

void* createMdlHandle(void* caller) { return new MDLManager(caller); }
// Deleting a null pointer does nothing, so no check is needed. Other copies of the handle dangle
// from here on, and the null checks in this layer cannot detect that.
void releaseMdlHandle(void* handle) { delete M(handle); }
int mdlStart(void* handle) { MDL_RETURN(start(), -1); }
void mdlStop(void* handle) { MDL_VOID(stop()); }
void mdlClose(void* handle) { MDL_VOID(close()); }
void* mdlGetCaller(void* handle) { MDL_RETURN(getCaller(), nullptr); }
void mdlAddDataSource(void* handle, int type, const char* text) { MDL_VOID(addDataSource(type, text)); }

void mdlSetStringValue(void* handle, int key, const char* text) {
    // A null text still reaches the configuration as a text value (read as "").
    MDL_VOID(config(key, MDLValue(text)));
}
void mdlSetIntValue(void* handle, int key, int value) { MDL_VOID(config(key, MDLValue(value))); }
void mdlSetInt64Value(void* handle, int key, int64_t value) {
    // int64_t is long on some platforms and long long on others; the cast hands MDLValue the same
    // type on all of them.
    MDL_VOID(config(key, MDLValue(static_cast<long long>(value))));
}
void mdlSetInt64ValueByStrKey(void* handle, int key, const char* text, int64_t value) {
    MDL_VOID(setInt64ValueByStrKey(key, text, value));
}
void mdlSetUserCallback(void* handle, void* userData, MdlLogInfoCallback logInfo, MdlNotifyInfoCallback notifyInfo,
                        MdlInt64Getter int64Getter, MdlStringGetter stringGetter) {
    MDL_VOID(setUserCallback(userData, logInfo, notifyInfo, int64Getter, stringGetter));
}
void mdlSetTaskEventListener(void* handle, MDLTaskEventListener* listener) { MDL_VOID(setTaskEventListener(listener)); }
void mdlGetMsgNotifyerConfig(void* handle, int* mode, int* cacheSize) {
    // Both results are passed on as references, so each pointer must be valid before it is
    // dereferenced. If anything is null, neither output is written, and the caller should set its
    // own defaults first.
    if (!handle || !mode || !cacheSize) return;
    M(handle)->getMsgNotifyerConfig(*mode, *cacheSize);
}
void mdlSetPreconnectState(void* handle, int state) { MDL_VOID(setPreconnectState(state)); }
void mdlSetDemuxerHandle(void* handle, uint64_t demuxer) { MDL_VOID(setDemuxerHandle(demuxer)); }
int mdlGetDemuxerVersion(void* handle) { MDL_RETURN(getDemuxerVersion(), 0); }

void* mdlGetProtocalHandle(void* handle) {
    // The fallback has all bits set, unlike the nullptr of the other pointer getters. A caller
    // testing just for null would take it for a real handle.
    MDL_RETURN(getProtocalHandle(), reinterpret_cast<void*>(~static_cast<uintptr_t>(0)));
}
void* mdlGetUrlGeneratorMethod(void* handle) { MDL_RETURN(getUrlGeneratorMethod(), nullptr); }
char* mdlGenerateMdlUrl(void* handle, int type, const char* a, const char* b, const char* c, const char* d) {
    // The handle goes in twice: once to select the manager and once as the method's first
    // argument.
    MDL_RETURN(generateMdlUrl(handle, type, a, b, c, d), nullptr);
}
char* mdlGetVersion(void) {
    // Needs no handle. The caller owns the array, and as it comes from new[] it has to be released
    // with delete[], not free(). The extra byte holds the terminator.
    char* text = new char[std::strlen(kMdlVersion) + 1];
    std::strcpy(text, kMdlVersion);
    return text;
}
char* mdlUrlStrEncodeByQueryComponent(const char* text) {
    const std::string encoded = com::xq::zvm::mdlv2::urlStrEncodeByQueryComponent(text);
    // An empty result is returned as nullptr, not as an empty string. This copy comes from strdup,
    // so it is released with free(), unlike the text of mdlGetVersion.
    return encoded.empty() ? nullptr : strdup(encoded.c_str());
}
int64_t mdlGetLongValue(void* handle, int key) { MDL_RETURN(getLongValue(key), -1); }
// C linkage allows no overloads, so each set of arguments has a name of its own: no text, one text
// (ByStr) or two (ByStrStr). The key comes last here, while the manager's text arguments keep
// their order.
int64_t mdlGetLongValueByStr(void* handle, const char* a, int key) { MDL_RETURN(getLongValueByStr(a, key), -1); }
int64_t mdlGetLongValueByStrStr(void* handle, const char* a, const char* b, int key) {
    MDL_RETURN(getLongValueByStrStr(a, b, key), -1);
}
char* mdlGetStringValue(void* handle, int key) { MDL_RETURN(getStringValue(key), nullptr); }
char* mdlGetStringValueByStr(void* handle, const char* a, int key) { MDL_RETURN(getStringValueByStr(a, key), nullptr); }
char* mdlGetStringValueByStrStr(void* handle, const char* a, const char* b, int key) {
    MDL_RETURN(getStringValueByStrStr(a, b, key), nullptr);
}
char* mdlGetAuth(void* handle, const char* text) { MDL_RETURN(getAuth(text), nullptr); }
char* mdlGetCDNLog(void* handle, const char* key) { MDL_RETURN(getCDNLog(key), nullptr); }
char* mdlGetCostLog(void* handle) { MDL_RETURN(getCostLog(), nullptr); }
char* mdlGetLocalAddr(void* handle) { MDL_RETURN(getLocalAddr(), nullptr); }
void* mdlGetIOManagerHandle(void* handle) { MDL_RETURN(getIOManager(), nullptr); }
// Falls back to 0, as mdlGetDemuxerVersion does, so a version of 0 can simply mean that there was
// no handle.
int64_t mdlGetIOManagerVersion(void* handle) { MDL_RETURN(getIOManagerInterfaceVersion(), 0); }
void mdlP2pPredown(void* handle, const char* text) { MDL_VOID(p2pPredown(text)); }

void mdlcancelAllPreloadTask(void* handle) { MDL_VOID(cancelAllPreloadTask()); }
void mdlCancel(void* handle, const char* key) { MDL_VOID(cancel(key)); }
void mdlPreloadResource(void* handle, const char* key, int64_t size) { MDL_VOID(preloadResource(key, size)); }
// The two numbers are passed on in the order given. Both have the same type, so the compiler will
// not notice a swap.
void mdlPreloadResourceWithOffset(void* handle, const char* key, int64_t a, int64_t b) {
    MDL_VOID(preloadResourceWithOffset(key, a, b));
}
void mdlCancelAllPreloadWaitReqs(void* handle) { MDL_VOID(cancelAllPreloadWaitReqs()); }
void mdlCancelAllIdlePreload(void* handle) { MDL_VOID(cancelAllIdlePreload()); }
void mdlDownloadResource(void* handle, const char* key) { MDL_VOID(downloadResource(key)); }
void mdlSuspendedDownload(void* handle, const char* key) { MDL_VOID(suspendedDownload(key)); }
// The fallback -1 is nonzero, so a plain truth test would take a missing handle for a running
// task; compare with the expected value instead.
int mdlHaveRunningPlayTask(void* handle, const char* key) { MDL_RETURN(haveRunningPlayTask(key), -1); }
char* mdlGetPreloadTraceId(void* handle, const char* key) { MDL_RETURN(getPreloadTraceId(key), nullptr); }
void mdlResetPreloadTraceId(void* handle, const char* key) { MDL_VOID(resetPreloadTraceId(key)); }
int64_t mdlGetMissReason(void* handle, const char* a, const char* b) { MDL_RETURN(getMissReason(a, b), -1); }
char* mdlGetPlayLog(void* handle, const char* key) { MDL_RETURN(getPlayLog(key), nullptr); }
int mdlGetDownloadCountByVid(void* handle, const char* vid) { MDL_RETURN(getDownloadCountByVid(vid), -1); }

void mdlClearAllCaches(void* handle, bool force) { MDL_VOID(clearAllCaches(force)); }
void mdlClearCachesByUsedTime(void* handle, int64_t time) { MDL_VOID(clearCachesByUsedTime(time)); }
void mdlRemoveCacheFile(void* handle, const char* key) { MDL_VOID(removeCacheFile(key)); }
void mdlForceRemoveCacheFile(void* handle, const char* key) { MDL_VOID(forceRemoveCacheFile(key)); }
void mdlMakeFileAutoDeleteFlag(void* handle, const char* key, int flag) { MDL_VOID(makeFileAutoDeleteFlag(key, flag)); }
// Gives 0 without a handle, where mdlGetAllCacheSize below gives -1. A caller cannot tell that 0
// from a calculated size of zero.
int64_t mdlCalcCleanSizeByCleanAll(void* handle) { MDL_RETURN(calcCleanSizeByCleanAll(), 0); }
int64_t mdlGetAllCacheSize(void* handle) { MDL_RETURN(getAllCacheSize(), -1); }
int64_t mdlGetFileCacheSize(void* handle, const char* key) { MDL_RETURN(getFileCacheSize(key), -1); }
int64_t mdlGetFileCacheSizeByPath(void* handle, const char* key, const char* path) {
    MDL_RETURN(getFileCacheSizeByPath(key, path), -1);
}
int64_t mdlTryQuickGetCacheSize(void* handle, const char* key) { MDL_RETURN(tryQuickGetCacheSize(key), -1); }
int64_t mdlQuickQueryCacheSize(void* handle, const char* key) { MDL_RETURN(quickQueryCacheSize(key), -1); }
// The manager's method has the words in another order, getFileCacheInfo, which matters when
// searching for callers; the ByPath form differs in the same way.
char* mdlGetCacheFileInfo(void* handle, const char* key) { MDL_RETURN(getFileCacheInfo(key), nullptr); }
char* mdlGetCacheFileInfoByPath(void* handle, const char* key, const char* path) {
    MDL_RETURN(getFileCacheInfoByPath(key, path), nullptr);
}
// A missing handle reads as "not complete", so a caller is never told that a file is whole without
// a manager to ask.
int64_t mdlIsFileCacheComplete(void* handle, const char* key) { MDL_RETURN(isFileCacheComplete(key), 0); }
int64_t mdlCopyFile(void* handle, const char* key, const char* a, const char* b, int flag) {
    MDL_RETURN(copyFile(key, a, b, flag), -1);
}
void mdlResumeFileWriteIO(void* handle) { MDL_VOID(resumeFileWriteIO()); }
int64_t mdlGetCacheEndOff(void* handle, const char* key, int64_t off) { MDL_RETURN(getCacheEndoff(key, off), -1); }
// Shares the method name cleanCacheDir with the function below; the number of arguments picks the
// overload. This one passes a size, the other a directory and a flag.
void mdlCleanCacheDir(void* handle, int64_t size) { MDL_VOID(cleanCacheDir(static_cast<long long>(size))); }
void mdlCleanSpecifiedCacheDir(void* handle, const char* dir, int flag) { MDL_VOID(cleanCacheDir(dir, flag)); }
char* mdlGetIoStatInfo(void* handle) { MDL_RETURN(getIoStatInfo(), nullptr); }
char* mdlGetExpiredFileStatInfo(void* handle, const char* dir) { MDL_RETURN(getExpiredFileStatInfo(dir), nullptr); }
char* mdlGetDiskEmptyHoleInfo(void* handle, const char* key) { MDL_RETURN(getDiskEmptyHoleInfo(key), nullptr); }

void mdlClearNetinfoCache(void* handle) { MDL_VOID(clearNetinfoCache()); }
void mdlClearDNSAndSocketCache(void* handle) { MDL_VOID(clearDNSAndSocketCache()); }
// The manager's third argument is fixed at 0, and C callers have no way to choose another value.
void mdlPreConnectByHost(void* handle, const char* host, int port) { MDL_VOID(preConnectByHost(host, port, 0)); }
void mdlUpdateDNSInfo(void* handle, const char* host, const char* ips, int64_t expire, const char* unused, int type) {
    // Despite its name, the parameter "unused" is handed on to the manager, so callers should
    // still pass a valid value.
    MDL_VOID(updateDNSInfo(host, ips, expire, unused, type));
}
// The network id stays 64 bits wide all the way to the manager, so a caller should not narrow it
// to int first.
int mdlOnCellularUp(void* handle, int64_t netId, int value) { MDL_RETURN(onCellularUp(netId, value), -1); }
int mdlInitCellularEnv(void* handle, int value) { MDL_RETURN(initCellularEnv(value), -1); }

} // extern "C"
