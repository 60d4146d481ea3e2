#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "loader/core/MDLNotifyer.h"

// What the loader core calls on the components of the download and storage
// subsystems. Those subsystems sit above the loader core: they implement these
// interfaces and hand their creators to MDLSingletonsHolder before the first
// loader object exists (MDLSingletonsHolder::setComponentCreators). A slot
// without a creator stays empty, and the operations that need it give their
// empty results.
//
// Texts returned as `char*` are heap copies made with malloc; the caller frees them.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLListener;
class MDLStrategyConfig;
class MDLTask;
class MDLTaskConfig;
class MDLTaskEventListener; // hears task start, completion, failure, pause and resume
class MDLTimedEventQueue;
class CFileCacheMgr;        // the storage subsystem's shared registry of cache files

// Kinds of pre-connection request: 0 asked by the host, 1 a dynamic pre-connection.
enum PreConnectTyep : int {};

// The speed engine keeps one queue of samples per network type (configuration
// key cfg_net_access_type) and downloader id (cfg_net_sub_type).
enum MDLNetworkType : int {};
enum MDLDownloaderId : int {};
// Prediction algorithms 0, 1 and 2; sample types 0 (whole downloads) and 1 (ratio windows).
enum MDLSpeedPredictAlgType : int {};
enum MDLSpeedSampleType : int {};

// The speed sample of one finished download session.
struct SpeedSampleItem {
    SpeedSampleItem(int64_t startOffset, int64_t downPosition, int64_t ratioStartPosition, int64_t ratioEndPosition,
                    int64_t startTime, int64_t stopTime, int64_t ratioStartTime, int64_t ratioEndTime,
                    int64_t innerCostMs, int64_t statusCode, int64_t firstByteTime, std::string host,
                    std::string taskId, std::string rawKey, std::string fileKey, int64_t taskType,
                    int64_t socketReuse, int64_t now, int64_t sessionId, std::string traceId)
        : startOffset(startOffset), downPosition(downPosition), ratioStartPosition(ratioStartPosition),
          ratioEndPosition(ratioEndPosition), startTime(startTime), stopTime(stopTime),
          ratioStartTime(ratioStartTime), ratioEndTime(ratioEndTime), innerCostMs(innerCostMs),
          statusCode(statusCode), firstByteTime(firstByteTime), host(std::move(host)), taskId(std::move(taskId)),
          rawKey(std::move(rawKey)), fileKey(std::move(fileKey)), taskType(taskType), socketReuse(socketReuse),
          now(now), sessionId(sessionId), traceId(std::move(traceId)) {}

    int64_t startOffset;
    int64_t downPosition;
    int64_t ratioStartPosition;
    int64_t ratioEndPosition;
    int64_t startTime; // wall-clock ms, as every time below
    int64_t stopTime;
    int64_t ratioStartTime;
    int64_t ratioEndTime;
    int64_t innerCostMs;
    int64_t statusCode;
    int64_t firstByteTime;
    std::string host;
    std::string taskId;
    std::string rawKey;
    std::string fileKey;
    int64_t taskType;
    int64_t socketReuse;
    int64_t now;
    int64_t sessionId;
    std::string traceId;
};

// One finished download handed to the CDN node scoring.
struct SpeedRecordItem {
    SpeedRecordItem(int64_t bytes, int64_t durationMs, int64_t startTime, int loaderType, int taskType)
        : bytes(bytes), durationMs(durationMs), startTime(startTime), loaderType(loaderType), taskType(taskType) {}

    int64_t bytes;
    int64_t durationMs;
    int64_t startTime;
    int loaderType;
    int taskType;
    bool socketReused = false;
    std::string firstConnectedIp;
    std::string finalConnectedIp;
    int errorCode = 0;
    std::string url;
};

// The net scheduler's score-sorted view of a host's addresses.
struct MDLIPListSortInfo {
    int firstDiff = 0;
    int probeCount = 0;
    std::string sortedIps;
    std::string failureCounts;
    std::string speeds;
    std::string useCounts;
};

// The network manager's speed engine.
class IMDLNetSpeedEngine {
public:
    virtual ~IMDLNetSpeedEngine();
    // 0 when there is no queue for (network, downloader).
    virtual float getSpeed(MDLNetworkType network, MDLDownloaderId downloader, MDLSpeedPredictAlgType algorithm,
                           MDLSpeedSampleType sampleType) = 0;
    // The queue's speed information as JSON; empty when there is nothing to report.
    virtual std::string getSpeedInfoJson(MDLNetworkType network, MDLDownloaderId downloader) = 0;
};

// A PCDN download session's instance, kept in its downloader log.
class IMDLDownloadInstance {
public:
    virtual ~IMDLDownloadInstance();
    // A JSON text (malloc) holding the member "downinfo", or null; the caller frees it.
    virtual char* getDownloadInfo() = 0;
};

class IMDLTaskFactory {
public:
    virtual ~IMDLTaskFactory();
    // Creates the factory's event queue; `sync` announces new tasks synchronously.
    virtual void open(bool sync) = 0;
    // Runs the closing work on the factory's queue, then deletes the queue.
    virtual void close() = 0;
    virtual MDLTimedEventQueue* getEventQueue() = 0;
    virtual void resumeTask(const char* key, long long off) = 0;
    // Number of kept reusable tasks.
    virtual int getTaskCacheSize() = 0;
    // Working tasks of a kind (0 play, 1 preload, 2 download) and key; -1 and "" count all.
    virtual int getWorkingTaskNum(int kind, const std::string& key) = 0;
    virtual void setTaskEventListener(MDLTaskEventListener* listener) = 0;
    // The task for the file key: a kept reusable one when the configuration
    // asks for reuse ("ru") and one exists, else a new initialised task (kept
    // for reuse when `reuse` is not 0); null when the initialisation fails.
    virtual MDLTask* obtainTask(const std::string& fileKey, std::shared_ptr<MDLTaskConfig> config,
                                std::shared_ptr<MDLStrategyConfig> strategyConfig, int reuse) = 0;
    // Drops one user of the task; the caller must not use it afterwards.
    virtual void givebackTask(MDLTask* task) = 0;
    // notify(7, code, value) on the factory's queue. stopListen waits until
    // no notification can reach the listener any more.
    virtual void startListen(MDLListener* listener) = 0;
    virtual void stopListen(MDLListener* listener) = 0;
    // Whether a task of the kind (0 play, 1 preload, 2 download) is downloading.
    virtual int getDownloadState(int kind) = 0;
};

class IMDLNetWorkManager {
public:
    virtual ~IMDLNetWorkManager();
    virtual void setNotifyer_l(MDLNotifyer* notifyer) = 0;
    virtual void start_l() = 0;
    virtual void close_l() = 0;
    virtual void clearNetinfoCache() = 0;
    virtual void clearDNSAndSocketCache_l() = 0;
    virtual void preConnectByHost(const char* host, int port, int a, int b, PreConnectTyep type,
                                  const char* text) = 0;
    virtual void setDNSInfo(const char* host, const char* ips, long long expire, int type) = 0;
    virtual int onCellularUp(long long netId, int value) = 0;
    virtual int initCellularEnv(int value) = 0;
    virtual void suspendPreConnect() = 0;
    virtual void resumePreConnect() = 0;
    virtual void updateAccessType(int accessType) = 0;
    virtual void updateNetReachStatus(int reachability) = 0;
    // Adds the sample to the speed engine's queue of (network, downloader) and
    // reports the engine's speeds to the notifier (codes 2000 to 2002).
    virtual void onRecvedDataWithType(const SpeedSampleItem& sample, MDLNetworkType network,
                                      MDLDownloaderId downloader) = 0;
    // The CDN node's new score; -1.0 without a net scheduler.
    virtual double updateCDNNodeScore(const SpeedRecordItem& record) = 0;
    // 0 with `info` filled; -1 without a net scheduler or when it fails.
    virtual int getMDLIPListSortInfo(const std::string& ipList, const std::string& url, MDLIPListSortInfo& info) = 0;
    // Null while speed prediction is off.
    virtual IMDLNetSpeedEngine* getSpeedEngine() = 0;
};

// A cache file borrowed from the file manager for reading it where it lies
// (the precise preload's demuxer). Deleting the object gives the file back.
class IMDLCacheFileAccess {
public:
    virtual ~IMDLCacheFileAccess();
    // Brings the file's view up to date; the bytes cached.
    virtual long long getCacheFileSize() = 0;
    virtual std::string getFilePath() = 0;
    // Key 2: the file's encryption state (0 plain).
    virtual int getIntValue_l(int key) = 0;
    virtual void decryptFile() = 0;
    virtual void encryptFile(int version) = 0;
};

// The three file-manager generations share this interface.
class IMDLFileManager {
public:
    // Which generation the holder asks for (MDLSingletonsHolder::init).
    enum Generation : int { kFirst = 0, kV2 = 1, kNg = 2 };

    virtual ~IMDLFileManager();
    // 0, or -1 when it cannot open (no cache directory) or is not open.
    virtual int open_l() = 0;
    virtual int close_l() = 0;
    virtual void setNotifyer_l(MDLNotifyer* notifyer) = 0;
    virtual void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) = 0;
    virtual void clearAllCache_l(bool force) = 0;
    virtual void clearCacheByUsedTime(long long usedTime) = 0;
    virtual void removeCacheFile(const char* key) = 0;
    virtual void forceRemoveCacheFile(const char* key) = 0;
    virtual void makeFileAutoDeleteFlag(const char* key, int flag) = 0;
    virtual long long calcCleanSizeByCleanAll() = 0;
    virtual long long getAllCacheSize_l() = 0;
    virtual long long getFileCacheSize(const char* key) = 0;
    virtual long long getFileCacheSize(const char* key, const char* path) = 0;
    virtual long long tryQuickGetFileCacheSize(const char* key) = 0;
    // -1 when unknown.
    virtual long long quickQueryCacheSize(const char* key) = 0;
    virtual char* getCacheFileInfo(const char* key) = 0;
    virtual char* getCacheFileInfo(const char* key, const char* path) = 0;
    virtual int isFileCacheComplete(const char* key) = 0;
    virtual int copyFile(const char* key, const char* a, const char* b, int flag) = 0;
    virtual void resumeFileWriteIO_l() = 0;
    // The end of the cached run that starts at off; off itself when nothing is cached.
    virtual long long getCacheEndOff(const char* key, long long off) = 0;
    virtual long long quickQueryCacheEndOff(const char* key, long long off) = 0;
    virtual void CleanCacheDir(long long size) = 0;
    virtual void CleanCacheDir(const char* dir, bool flag) = 0;
    virtual char* getIoStatInfo() = 0;
    virtual char* getExpiredFileStatInfo(const char* dir) = 0;
    virtual char* getDiskEmptyHoleInfo(const char* key) = 0;
    // The resource's full length recorded in its cache file; -1 for an empty
    // key or when no cache file opens.
    virtual int64_t getCacheContentLength(const char* key);
    // The open cache file of a key (not created when missing); null when none.
    virtual std::unique_ptr<IMDLCacheFileAccess> borrowCacheFile(const char* fileKey);
};

// The storage manager singleton and the storage module's functions.
class IMDLStorageModule {
public:
    virtual ~IMDLStorageModule();
    // A new registry of cache files whose storage mode is `mode`.
    virtual std::shared_ptr<CFileCacheMgr> createFileCacheMgr(int mode) = 0;
    virtual void initStorageModule() = 0;
    // Before the file manager closes: the storage gives back the cache files it holds.
    virtual void closeStorageModule() {}
    virtual void setFileCacheMgrPtr(std::shared_ptr<CFileCacheMgr> registry) = 0;
    virtual void setNotifyer_l(MDLNotifyer* notifyer) = 0;
    virtual long long stoGetCacheEndOff(const char* fileKey, const char* filePath, long long off, bool quick) = 0;
    virtual char* stoGetCacheInfo(const char* fileKey, const char* filePath, bool quick) = 0;
    // The resource's full size; -1 while the storage manager is off.
    virtual int64_t stoGetFileOriginalSize(const char* fileKey, const char* filePath, bool quick);
    // Bytes of the key held in memory; 0 when the storage manager is off.
    virtual long long getBufferedSize(const char* key) = 0;
};

class IMDLRingBufferPool {
public:
    virtual ~IMDLRingBufferPool();
    // n ring buffers made ahead; the pool maximum when n is 0 or less.
    virtual void preAllocBuffers(int n) = 0;
};

class IMDLSocketTrainingCenter {
public:
    virtual ~IMDLSocketTrainingCenter();
    virtual void start() = 0;
    virtual void updatePortrait(const char* json) = 0;
};

// Creators of the components above, handed over by the subsystems that build
// them, each its own (null members leave what another subsystem handed over).
struct MDLComponentCreators {
    IMDLTaskFactory* (*createTaskFactory)() = nullptr;
    IMDLNetWorkManager* (*createNetWorkManager)() = nullptr;
    IMDLFileManager* (*createFileManager)(IMDLFileManager::Generation generation) = nullptr;
    IMDLRingBufferPool* (*createRingBufferPool)(int size) = nullptr;
    IMDLSocketTrainingCenter* (*createSocketTrainingCenter)() = nullptr;
    // The process-wide storage module; not owned by the holder.
    IMDLStorageModule* (*storageModule)() = nullptr;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
