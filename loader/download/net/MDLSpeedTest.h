#pragma once

// The throughput measurement of one range download of a task, and the record
// of hosts whose pre-connects keep failing.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLConfigCenter;

// Receives a finished measurement (bytes, milliseconds).
class MDLSpeedReceiver {
public:
    virtual ~MDLSpeedReceiver();
    virtual void onRecvedData(int bytes, int costMs, const char* a, const char* b) = 0;
};

// Used on its task's queue thread only.
class MDLSpeedTest {
public:
    // Null config: the holder's; null receiver: the holder's network manager.
    explicit MDLSpeedTest(MDLConfigCenter* config = nullptr, MDLSpeedReceiver* receiver = nullptr);
    virtual ~MDLSpeedTest();

    void startDownload(int64_t offset, int64_t size);
    void updateStartTime(int64_t time);
    void updateFileSize(int64_t size);
    void innerCostTime(int64_t micros);
    void stopDownload(int64_t position, int64_t time, bool force);

    int64_t startPosition() const { return mStartPos; }
    int64_t endPosition() const { return mEndPos; }

private:
    MDLSpeedReceiver* receiver();

    int64_t mStartPos = -1;
    int64_t mEndPos = -1;
    int64_t mStartTime = 0;
    int64_t mInnerCost = 0; // microseconds
    MDLConfigCenter* mConfig;
    MDLSpeedReceiver* mReceiver;
};

class MDLPreConnResultRec {
public:
    explicit MDLPreConnResultRec(MDLConfigCenter* config = nullptr);
    void updateError(const std::string& host, int code, int64_t time);
    bool allowPreConn(const std::string& host);
    void resetRecord(const std::string& host);

private:
    struct Failure {
        int count = 0;
        int64_t lastMs = 0;
    };
    int mBlockErrorCount;
    int mBlockTimeMs;
    std::mutex mMutex;
    std::map<std::string, Failure> mFailures;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
