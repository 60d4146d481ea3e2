#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "loader/core/MDLStrategyConfig.h"
#include "loader/core/MDLValue.h"
#include "loader/download/task/MDLTaskState.h"

// Strategies decide what a download task's next session fetches. They are
// registered by id in the process-wide MDLStrategyFactory (the base strategy
// is id 0, "base"); each task's MDLStrategyHolder obtains the ones its
// MDLStrategyConfig names, feeds them the task's events and asks them, in a
// fixed order, for each new session.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

struct MDLDownloadContext;
class MDLSpeedTest;
struct StoSaveDiskCtrl;

class MDLStrategy {
public:
    virtual ~MDLStrategy();
    virtual void init() = 0;
    // 0 success; negative refuses.
    virtual int updateDownloadContext(int type, MDLMessage& context) = 0;
    virtual void updateEvent(int type, const MDLMessage& event) = 0;
    // May run on another thread than the task's queue.
    virtual void interrupt() = 0;
    virtual void reset() = 0;
    virtual void setStateQuery(MDLStateHolder query) { mStateQuery = query; }
    virtual void setEventHandler(MDLEventHandler* handler) { mEventHandler = handler; }
    virtual void setEffectiveContext(const MDLMessage&) {}

    int id() const { return mId; }
    void setId(int id) { mId = id; }

protected:
    int mId = -1;
    MDLStateHolder mStateQuery;
    MDLEventHandler* mEventHandler = nullptr;
};

class MDLRangeRequestStrategy : public MDLStrategy {
public:
    virtual void setPreviousResult(long long off, long long size, int cdnType) = 0;
    virtual bool isFinalRangeStrategy() { return false; }
    virtual bool rangeOnly() { return false; }
    virtual bool intendCheckSpeed() { return false; }
    virtual bool isAllowRangeEx() { return false; }
    virtual bool isSaveDiskStrategy() { return false; }
};

class MDLStrategyFactory {
public:
    using CreateFn = MDLStrategy* (*)(int arg);
    using DeleteFn = void (*)(MDLStrategy*);

    MDLStrategyFactory();
    virtual ~MDLStrategyFactory();
    MDLStrategyFactory(const MDLStrategyFactory&) = delete;
    MDLStrategyFactory& operator=(const MDLStrategyFactory&) = delete;

    static MDLStrategyFactory* getInstance();

    // -1 for an empty name, a null creator or a name already registered; else the new id (4, 5, ...).
    int registerStrategy(const std::string& name, CreateFn create, DeleteFn destroy);
    // Ids below 3 stay.
    void unregisterStrategy(int id);
    MDLStrategy* obtainStrategy(int id, int arg);
    void givebackStrategy(MDLStrategy* strategy);

private:
    struct StrategyInfo {
        std::string name;
        CreateFn create;
        DeleteFn destroy;
    };
    int mNextId = 4;
    std::mutex mMutex;
    std::vector<std::string> mNames;
    std::map<int, StrategyInfo> mInfos;
};

// One per download task; used on the task's queue thread (interrupt excepted).
class MDLStrategyHolder {
public:
    explicit MDLStrategyHolder(unsigned long long taskId, MDLStrategyFactory* factory = nullptr);
    // The owner calls clear() first.
    virtual ~MDLStrategyHolder();

    void setStateQuery(MDLStateHolder query) { mStateQuery = query; }
    void setEventHandler(MDLEventHandler* handler) { mEventHandler = handler; }
    void allocStrategies(const MDLStrategyConfig& config);
    void setSpeedTest(std::shared_ptr<MDLSpeedTest> speedTest) { mSpeedTest = std::move(speedTest); }
    void initStrategies();
    // 0 with the context filled; -1 with the refusing strategy's id and answer.
    int updateDownloadContext(long long sessionId, MDLDownloadContext* context, int& errStrategyId, int& errCode);
    void updateTaskEvent(int type, const MDLMessage& event);
    // Hands the control over; empty afterwards.
    std::shared_ptr<StoSaveDiskCtrl> getStoSaveDiskCtrl();
    void interrupt();
    void reset(bool force);
    void clear();

    int serial() const { return mSerial; }
    size_t rangeCount() const { return mRanges.size(); }
    // The stored range (offset, size) of range wrapper i.
    MDLPairValue rangeAt(size_t i) const { return {mRanges[i].offset, mRanges[i].size}; }
    unsigned cursor() const { return mCursor; }

private:
    struct RangeStrategyWrapper {
        int cdnType = 0;
        long long size = -1;
        long long offset = -1;
        MDLRangeRequestStrategy* strategy = nullptr;
    };
    MDLStrategy* obtain(int id);
    int rangeWalk(MDLMessage& message, int& errStrategyId, int& errCode);
    int olderRangeWalk(MDLMessage& message, int& errStrategyId, int& errCode);
    void readSaveDisk(const MDLMessage& message);
    void giveback(MDLStrategy* strategy);

    MDLStateHolder mStateQuery;
    MDLEventHandler* mEventHandler = nullptr;
    MDLStrategy* mBase = nullptr;
    MDLStrategy* mUrl = nullptr;
    MDLStrategy* mNetwork = nullptr;
    std::vector<RangeStrategyWrapper> mRanges;
    std::vector<MDLStrategy*> mDownloaders;
    int mSpeedTestRangeId = -1;
    int mSaveDiskRangeId = -1;
    unsigned mCursor = 0;
    std::vector<MDLStrategy*> mProgress;
    MDLStrategyFactory* mFactory;
    std::set<MDLStrategy*> mAll;
    std::shared_ptr<MDLSpeedTest> mSpeedTest;
    int mSerial;
    int mInitialised = 0;
    int mRangeMode;
    bool mFixPlaySpeed;
    unsigned long long mTaskId;
    std::shared_ptr<StoSaveDiskCtrl> mSaveDiskCtrl;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
