/*
 * Separates the facade from the loader's function API: an abstract interface lists the operations,
 * and one adapter carries them out on a loader handle. The handle exists from construction to
 * destruction, while starting, stopping and closing the loader are separate calls in between.
 * Preload, cancel and cache calls name their resource by a C string key, and option calls use
 * facade key numbers. Text results are raw pointers handed on from the API without a copy, so
 * their ownership is whatever the API defines.
 */
#pragma once

#include <cstdint>
#include <string>

namespace com {
namespace xq {
namespace zvm {
namespace dizozevaver {

// The facade's view of the loader. Keys of the set-value calls are facade
// keys (AVMDLKey), translated by convertToMDLOption.
class AVMDLManagerInterface {
public:
    using LogInfoFn = void (*)(void*, int, int, const char*);
    using NotifyInfoFn = void (*)(void*, int, int, int, const char*);
    using StringGetterFn = char* (*)(void*, int, long, const char*);
    using Int64GetterFn = long (*)(void*, int, long, const char*);

    // Lets an adapter be deleted through an interface pointer; the derived destructor then runs
    // and releases the handle.
    virtual ~AVMDLManagerInterface() = default;
    // The result is the loader's own start code, returned without interpretation.
    virtual int start_l() = 0;
    virtual void stop_l() = 0;
    virtual void close_l() = 0;
    virtual void cancelAll_l() = 0;
    // A separate operation from cancelAll_l. The adapter below implements it with an empty body,
    // so calling it there changes nothing.
    virtual void cancelAllIdlePreload_l() = 0;
    virtual void cancelAllPreloadWaitReqs_l() = 0;
    virtual void cancel_l(const char* key) = 0;
    virtual void preloadResource_l(const char* key, unsigned a, unsigned b) = 0;
    // Differs from the overload above only in the number of arguments, so adding a default value
    // to either one could make calls ambiguous.
    virtual void preloadResource_l(const char* key, unsigned size) = 0;
    virtual char* getLocalAddr_l() = 0;
    virtual void setInt64Value(int key, int64_t value) = 0;
    // Key 950 is special in the adapter: it sets the preconnect state through its own API call.
    // Other keys are translated like those of the neighbouring setters.
    virtual void setIntValue(int key, int value) = 0;
    virtual void setStringValue(int key, const char* value) = 0;
    // Only the number is translated; the text and the value reach the loader unchanged.
    virtual void setInt64ValueByStrKey(int key, const char* text, int64_t value) = 0;
    // The string getter comes before the int64 getter here, while the function API expects them
    // the other way round. The adapter does the reordering, so callers follow this declaration.
    virtual void setUserCallback(void* userData, LogInfoFn logInfo, NotifyInfoFn notifyInfo,
                                 StringGetterFn stringGetter, Int64GetterFn int64Getter) = 0;
    virtual void clearAllCaches(bool force) = 0;
    virtual int64_t getAllCacheSize() = 0;
    virtual int64_t getFileCacheSize(const char* key) = 0;
    virtual int64_t getFileCacheSize(const char* key, const char* path) = 0;
    virtual int64_t tryQuickGetCacheFileSize(const char* key) = 0;
    virtual char* getCacheFileInfo(const char* key) = 0;
    virtual char* getCacheFileInfo(const char* key, const char* path) = 0;
    virtual char* getPlayLog(const char* key) = 0;
    virtual char* getPreloadTraceId(const char* key) = 0;
    // An int64_t and not a bool, because the adapter also answers -1 when it has no handle.
    // Testing only for non-zero would take that as complete.
    virtual int64_t getIsFileCacheComplete(const char* key) = 0;
    virtual int64_t copyFile(const char* key, const char* dest, int flag) = 0;
    virtual bool haveRunningPlayTask(const char* key) = 0;
    virtual void clearDNSAndSocketCache() = 0;
    virtual void downloadResource_l(const char* key) = 0;
    virtual void suspendDownload_l(const char* key) = 0;
    virtual void setPreloadStrategy(int strategy) = 0;
    virtual int64_t getCacheEndoff(const char* key, int64_t off) = 0;
    virtual void clearNetinfoCache() = 0;
    virtual void removeCacheFile(const char* key) = 0;
    virtual void forceRemoveCacheFile(const char* key) = 0;
    virtual void preConnectByHost(const char* host, int port) = 0;
    virtual void makeFileAutoDeleteFlag(const char* key, int flag) = 0;
    virtual char* getAuth(const char* text) = 0;
    virtual char* getCostLog() = 0;
    // The expire value is handed on as given, so its unit and origin are those of the loader.
    virtual void updateDNSInfo(const char* host, const char* ips, int64_t expire, int type) = 0;
    virtual char* getCDNLog(const char* key) = 0;
    virtual void* getIOManager() = 0;
    virtual int64_t getIOManagerInterfaceVersion() = 0;
    virtual void resumeFileWriteIO() = 0;
    virtual int onCellularUp(int64_t netId, int value) = 0;
    virtual int iniMultiNetworkEnv(int value) = 0;
    virtual void clearCacheByUsedTime(int64_t time) = 0;
    virtual void clearCacheByUsedTime(int64_t time, long long& out, int flag) = 0;
    // Null means there is no protocol table. The adapter also maps the API's all-ones pointer to
    // null, so one null test is enough.
    virtual void* getProtocolHandle() = 0;
};

// The adapter over one loader handle of the function API (made by the
// constructor, released by the destructor).
class AVMDLManagerV2 : public AVMDLManagerInterface {
public:
    AVMDLManagerV2();
    ~AVMDLManagerV2() override;
    // Copying is forbidden because two adapters would hold the same handle and the second
    // destructor would release it again.
    AVMDLManagerV2(const AVMDLManagerV2&) = delete;
    AVMDLManagerV2& operator=(const AVMDLManagerV2&) = delete;

    int start_l() override;
    void stop_l() override;
    void close_l() override;
    void cancelAll_l() override;
    // Deliberately does nothing, but has to be defined: the interface method is pure, and without
    // an override the class could not be instantiated.
    void cancelAllIdlePreload_l() override {}
    void cancelAllPreloadWaitReqs_l() override;
    void cancel_l(const char* key) override;
    void preloadResource_l(const char* key, unsigned a, unsigned b) override;
    void preloadResource_l(const char* key, unsigned size) override;
    char* getLocalAddr_l() override;
    void setInt64Value(int key, int64_t value) override;
    void setIntValue(int key, int value) override;
    void setStringValue(int key, const char* value) override;
    void setInt64ValueByStrKey(int key, const char* text, int64_t value) override;
    void setUserCallback(void* userData, LogInfoFn logInfo, NotifyInfoFn notifyInfo, StringGetterFn stringGetter,
                         Int64GetterFn int64Getter) override;
    void clearAllCaches(bool force) override;
    int64_t getAllCacheSize() override;
    int64_t getFileCacheSize(const char* key) override;
    int64_t getFileCacheSize(const char* key, const char* path) override;
    int64_t tryQuickGetCacheFileSize(const char* key) override;
    char* getCacheFileInfo(const char* key) override;
    char* getCacheFileInfo(const char* key, const char* path) override;
    char* getPlayLog(const char* key) override;
    char* getPreloadTraceId(const char* key) override;
    int64_t getIsFileCacheComplete(const char* key) override;
    int64_t copyFile(const char* key, const char* dest, int flag) override;
    bool haveRunningPlayTask(const char* key) override;
    void clearDNSAndSocketCache() override;
    void downloadResource_l(const char* key) override;
    void suspendDownload_l(const char* key) override;
    void setPreloadStrategy(int strategy) override;
    int64_t getCacheEndoff(const char* key, int64_t off) override;
    void clearNetinfoCache() override;
    void removeCacheFile(const char* key) override;
    void forceRemoveCacheFile(const char* key) override;
    void preConnectByHost(const char* host, int port) override;
    void makeFileAutoDeleteFlag(const char* key, int flag) override;
    char* getAuth(const char* text) override;
    char* getCostLog() override;
    void updateDNSInfo(const char* host, const char* ips, int64_t expire, int type) override;
    char* getCDNLog(const char* key) override;
    void* getIOManager() override;
    int64_t getIOManagerInterfaceVersion() override;
    void resumeFileWriteIO() override;
    int onCellularUp(int64_t netId, int value) override;
    int iniMultiNetworkEnv(int value) override;
    void clearCacheByUsedTime(int64_t time) override;
    void clearCacheByUsedTime(int64_t time, long long& out, int flag) override;
    void* getProtocolHandle() override;
    // A new text "2.0.0.18800-localbuild" (delete[]).
    char* getVersion();
    // Lends the handle for direct calls to the function API. The adapter stays the owner, so the
    // caller must not release it or keep it beyond the adapter's lifetime.
    void* handle() const { return mHandle; }

private:
    // Set once in the constructor and never replaced, so it stays the same through start, stop and
    // close.
    void* mHandle;
};

} // namespace dizozevaver
} // namespace zvm
} // namespace xq
} // namespace com
