/*
 * Exposes the loader as flat functions with C linkage, so that a host can find them by plain
 * symbol name and needs no loader class. State lives behind the void pointer, while data crosses
 * as integers, borrowed C strings and returned heap texts. A numeric key chooses the item a getter
 * or setter works on, and the function name fixes the type of the value. Traffic in the other
 * direction goes through the callbacks and the listener registered on the handle. The header
 * itself needs a C++ compiler, because it uses namespaces and an unconditional extern "C" block.
 */
#pragma once

#include <cstdint>

#include "core/ZVExport.h"

// The loader's exported function API around an opaque handle (an
// MDLManager). Every function but mdlGetVersion and
// mdlUrlStrEncodeByQueryComponent takes the handle first; with a null handle
// a function does nothing and answers its fixed value. Returned texts are
// heap copies: free() them, except mdlGetVersion's (delete[]). Texts passed
// in are borrowed for the call.
//
// Calling order: createMdlHandle; configuration and mdlSetUserCallback;
// mdlStart; any operation; mdlStop; releaseMdlHandle. mdlStart, mdlStop and
// releaseMdlHandle of one handle must not run concurrently with each other or
// with other calls on that handle.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {
// A forward declaration is enough, since just a pointer to the listener crosses the API and
// includers need not see its definition.
class MDLTaskEventListener;
}
} // namespace zvm
} // namespace xq
} // namespace com

extern "C" {

// A host function must match its callback type exactly; calling it through a pointer with other
// parameter types is undefined behaviour.
typedef void (*MdlLogInfoCallback)(void* userData, int, int, const char*);
typedef void (*MdlNotifyInfoCallback)(void* userData, int, int, int, const char*);
// long is 32 bits wide on 32-bit Android and Linux and 64 bits on their 64-bit forms, so an
// implementation must declare long, not int64_t, to match on both.
typedef long (*MdlInt64Getter)(void* userData, int key, long def, const char*);
typedef char* (*MdlStringGetter)(void* userData, int key, long, const char*);

ZV_EXPORT void* createMdlHandle(void* caller);
// The handle is passed by value: the caller's own variable still holds the old pointer afterwards
// and must be dropped or set to null.
ZV_EXPORT void releaseMdlHandle(void* handle);
ZV_EXPORT int mdlStart(void* handle);
ZV_EXPORT void mdlStop(void* handle);
ZV_EXPORT void mdlClose(void* handle);
ZV_EXPORT void* mdlGetCaller(void* handle);
ZV_EXPORT void mdlAddDataSource(void* handle, int type, const char* text);

ZV_EXPORT void mdlSetStringValue(void* handle, int key, const char* text);
ZV_EXPORT void mdlSetIntValue(void* handle, int key, int value);
// Use this form for values outside the int range: 3000000000, for example, does not fit the
// parameter of mdlSetIntValue and would be converted before the call.
ZV_EXPORT void mdlSetInt64Value(void* handle, int key, int64_t value);
ZV_EXPORT void mdlSetInt64ValueByStrKey(void* handle, int key, const char* text, int64_t value);
// One userData pointer is registered for the four callbacks together, so a host that needs
// separate contexts has to reach them from one object.
ZV_EXPORT void mdlSetUserCallback(void* handle, void* userData, MdlLogInfoCallback logInfo,
                                  MdlNotifyInfoCallback notifyInfo, MdlInt64Getter int64Getter,
                                  MdlStringGetter stringGetter);
// The listener is a C++ object, so this call needs a caller built with a compatible C++ ABI,
// unlike the calls that pass plain data.
ZV_EXPORT void mdlSetTaskEventListener(void* handle, com::xq::zvm::mdlv2::MDLTaskEventListener* listener);
// Both results come back through pointers. A null handle leaves them unwritten, so give the two
// ints a value before the call.
ZV_EXPORT void mdlGetMsgNotifyerConfig(void* handle, int* mode, int* cacheSize);
ZV_EXPORT void mdlSetPreconnectState(void* handle, int state);
ZV_EXPORT void mdlSetDemuxerHandle(void* handle, uint64_t demuxer);
ZV_EXPORT int mdlGetDemuxerVersion(void* handle);

// The loader protocol table; the all-ones pointer for a null handle.
ZV_EXPORT void* mdlGetProtocalHandle(void* handle);
ZV_EXPORT void* mdlGetUrlGeneratorMethod(void* handle);
ZV_EXPORT char* mdlGenerateMdlUrl(void* handle, int type, const char* a, const char* b, const char* c,
                                  const char* d);
ZV_EXPORT char* mdlGetVersion(void);
ZV_EXPORT char* mdlUrlStrEncodeByQueryComponent(const char* text);
ZV_EXPORT int64_t mdlGetLongValue(void* handle, int key);
// C linkage allows no overloads, hence a separate name for each argument list in this group of
// getters.
ZV_EXPORT int64_t mdlGetLongValueByStr(void* handle, const char* a, int key);
ZV_EXPORT int64_t mdlGetLongValueByStrStr(void* handle, const char* a, const char* b, int key);
ZV_EXPORT char* mdlGetStringValue(void* handle, int key);
ZV_EXPORT char* mdlGetStringValueByStr(void* handle, const char* a, int key);
ZV_EXPORT char* mdlGetStringValueByStrStr(void* handle, const char* a, const char* b, int key);
ZV_EXPORT char* mdlGetAuth(void* handle, const char* text);
ZV_EXPORT char* mdlGetCDNLog(void* handle, const char* key);
ZV_EXPORT char* mdlGetCostLog(void* handle);
ZV_EXPORT char* mdlGetLocalAddr(void* handle);
ZV_EXPORT void* mdlGetIOManagerHandle(void* handle);
ZV_EXPORT int64_t mdlGetIOManagerVersion(void* handle);
ZV_EXPORT void mdlP2pPredown(void* handle, const char* text);

ZV_EXPORT void mdlcancelAllPreloadTask(void* handle);
ZV_EXPORT void mdlCancel(void* handle, const char* key);
ZV_EXPORT void mdlPreloadResource(void* handle, const char* key, int64_t size);
ZV_EXPORT void mdlPreloadResourceWithOffset(void* handle, const char* key, int64_t a, int64_t b);
ZV_EXPORT void mdlCancelAllPreloadWaitReqs(void* handle);
ZV_EXPORT void mdlCancelAllIdlePreload(void* handle);
ZV_EXPORT void mdlDownloadResource(void* handle, const char* key);
ZV_EXPORT void mdlSuspendedDownload(void* handle, const char* key);
ZV_EXPORT int mdlHaveRunningPlayTask(void* handle, const char* key);
ZV_EXPORT char* mdlGetPreloadTraceId(void* handle, const char* key);
ZV_EXPORT void mdlResetPreloadTraceId(void* handle, const char* key);
ZV_EXPORT int64_t mdlGetMissReason(void* handle, const char* a, const char* b);
ZV_EXPORT char* mdlGetPlayLog(void* handle, const char* key);
ZV_EXPORT int mdlGetDownloadCountByVid(void* handle, const char* vid);

ZV_EXPORT void mdlClearAllCaches(void* handle, bool force);
ZV_EXPORT void mdlClearCachesByUsedTime(void* handle, int64_t time);
ZV_EXPORT void mdlRemoveCacheFile(void* handle, const char* key);
ZV_EXPORT void mdlForceRemoveCacheFile(void* handle, const char* key);
ZV_EXPORT void mdlMakeFileAutoDeleteFlag(void* handle, const char* key, int flag);
ZV_EXPORT int64_t mdlCalcCleanSizeByCleanAll(void* handle);
ZV_EXPORT int64_t mdlGetAllCacheSize(void* handle);
ZV_EXPORT int64_t mdlGetFileCacheSize(void* handle, const char* key);
ZV_EXPORT int64_t mdlGetFileCacheSizeByPath(void* handle, const char* key, const char* path);
ZV_EXPORT int64_t mdlTryQuickGetCacheSize(void* handle, const char* key);
ZV_EXPORT int64_t mdlQuickQueryCacheSize(void* handle, const char* key);
ZV_EXPORT char* mdlGetCacheFileInfo(void* handle, const char* key);
ZV_EXPORT char* mdlGetCacheFileInfoByPath(void* handle, const char* key, const char* path);
ZV_EXPORT int64_t mdlIsFileCacheComplete(void* handle, const char* key);
ZV_EXPORT int64_t mdlCopyFile(void* handle, const char* key, const char* a, const char* b, int flag);
ZV_EXPORT void mdlResumeFileWriteIO(void* handle);
ZV_EXPORT int64_t mdlGetCacheEndOff(void* handle, const char* key, int64_t off);
ZV_EXPORT void mdlCleanCacheDir(void* handle, int64_t size);
ZV_EXPORT void mdlCleanSpecifiedCacheDir(void* handle, const char* dir, int flag);
ZV_EXPORT char* mdlGetIoStatInfo(void* handle);
ZV_EXPORT char* mdlGetExpiredFileStatInfo(void* handle, const char* dir);
ZV_EXPORT char* mdlGetDiskEmptyHoleInfo(void* handle, const char* key);

ZV_EXPORT void mdlClearNetinfoCache(void* handle);
ZV_EXPORT void mdlClearDNSAndSocketCache(void* handle);
ZV_EXPORT void mdlPreConnectByHost(void* handle, const char* host, int port);
// C linkage keeps parameter types out of the symbol name. After a change to this list a host built
// against the old one would still link, but its arguments would land in the wrong places. The
// parameter named unused holds the position of the one after it.
ZV_EXPORT void mdlUpdateDNSInfo(void* handle, const char* host, const char* ips, int64_t expire, const char* unused,
                                int type);
ZV_EXPORT int mdlOnCellularUp(void* handle, int64_t netId, int value);
ZV_EXPORT int mdlInitCellularEnv(void* handle, int value);

} // extern "C"
