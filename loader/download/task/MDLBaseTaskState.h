#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "loader/download/task/MDLTaskState.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLFeatureLog;

// The task part of a download task's state: configuration values, positions
// and running sessions by key. The session lists are guarded by a mutex (read
// by strategies and the protocol handler); positions, status and the last
// session error are atomic (written from the reader's and downloader threads);
// the rest is written on the task's queue.
class MDLBaseTaskState : public MDLTaskState {
public:
    MDLBaseTaskState();
    ~MDLBaseTaskState() override;

    bool completed() override;
    long long currentReadOff() override { return mReadOff; }
    long long currentWriteOff() override { return mLastDownloadPos; }
    MDLSessionRange* getAllSessions() override;
    MDLSessionRange* getAllSessionsAfter(long long off) override;
    int queryTaskValueI32(MDLTaskStateKey key, const char* extra) override;
    long long queryTaskValueI(MDLTaskStateKey key, const char* extra) override;
    char* queryTaskValueS(MDLTaskStateKey key, const char* extra) override;
    const std::string& queryTaskValueStr(MDLTaskStateKey key, const char* extra) override;
    int queryTaskValueStrs(MDLTaskStateKey key, std::vector<std::string>& out) override;
    long long querySessionValueI(long long session, int key, const char* extra) override;
    char* querySessionValueS(long long session, int key, const char* extra) override;
    MDLPairValue sessionRange(long long) override { return {0, 0}; }
    void setLog(MDLTaskLogHolder* holder) override { mLogHolder = holder; }
    void startDownload(long long session, long long off, long long size, int downloaderId) override;
    void stopDownload(long long session) override;
    void clearDownload(long long session) override;
    void updateTaskState(int key, const MDLValue& value) override;
    void updateSessionState(long long session, int key, const MDLValue& value) override;
    void updateTaskConfig(std::shared_ptr<MDLTaskConfig> config) override;
    MDLTaskConfig* getTaskConfigRef() { return mConfig.get(); }
    void release() {}

private:
    struct Record {
        int downloaderId;
        long long session;
        long long start;
        long long end; // 0: open end
    };
    MDLSessionRange* merged(bool afterOnly, long long off);
    long long fileSize();
    void setFeature(int index, int value);

    std::mutex mMutex;
    int mFeatureFlag = 0;
    // Written by the reader's, the downloaders' and the queue's threads.
    std::atomic<int> mStatus{-2};
    std::atomic<long long> mReadOff{-1};
    std::atomic<long long> mLastDownloadPos{-1};
    std::atomic<int> mLastSessionError{0};
    std::atomic<int> mStoredA{-100};
    std::atomic<int> mStoredB{0};
    std::atomic<int> mIgnoreBlock{0};
    std::atomic<long long> mDownloadPos{-1};
    std::list<Record> mSessions;
    std::list<Record> mAllRecords;
    std::shared_ptr<MDLTaskConfig> mConfig;
    MDLTaskLogHolder* mLogHolder = nullptr;
    std::shared_ptr<MDLFeatureLog> mFeatureLog;
    std::string mEmpty;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
