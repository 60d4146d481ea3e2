#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loader/download/task/MDLTaskState.h"
#include "loader/storage/holder/MDLRingBuffer.h"

// Downloaded bytes may pass a chain of data filters before a task stores
// them. The registry of filter kinds starts empty; hosts register kinds and a
// task's configuration lists the ids it uses.

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLDataFilter : public MDLDataWriter {
public:
    ~MDLDataFilter() override;
    // Writes what it produces to its output writer; returns the input bytes taken.
    int writeData(unsigned char* data, int size, long long offset) override = 0;
    virtual void startFilter() = 0;
    virtual void stopFilter() = 0;
    virtual void config(int key, MDLValue& value) = 0;
    virtual void setOutputWriter(MDLDataWriter* next) = 0;
    virtual void setStateHolder(MDLStateHolder holder) = 0;
};

class MDLDataFilterFactory {
public:
    using CreateFn = MDLDataFilter* (*)();
    using DeleteFn = void (*)(MDLDataFilter*);

    MDLDataFilterFactory();
    virtual ~MDLDataFilterFactory();
    MDLDataFilterFactory(const MDLDataFilterFactory&) = delete;
    MDLDataFilterFactory& operator=(const MDLDataFilterFactory&) = delete;

    static MDLDataFilterFactory* getInstance();

    // -1 for a null creator, an empty or registered name; else the new id (1, 2, ...).
    int registerDataFilter(const std::string& name, CreateFn create, DeleteFn destroy);
    void unregisterDataFilter(int id);
    MDLDataFilter* obtainDataFilter(int id);
    void givebackDataFilter(int id, MDLDataFilter* filter);
    // The built-in kinds (none in this build).
    void registerInnerDataFilters();

private:
    struct Kind {
        std::string name;
        CreateFn create;
        DeleteFn destroy;
    };
    int mNextId = 1;
    std::mutex mMutex;
    std::vector<std::string> mNames;
    std::map<int, Kind> mKinds;
};

// A task's chain; used on the task's queue thread except writeData, which
// runs on whichever thread delivers the bytes.
class MDLDataFilterHolder : public MDLDataWriter {
public:
    // Null factory: the process-wide one.
    explicit MDLDataFilterHolder(MDLDataFilterFactory* factory = nullptr);
    ~MDLDataFilterHolder() override;

    void setStateHolder(MDLStateHolder holder) { mState = holder; }
    void setEventHandler(MDLEventHandler* handler) { mEventHandler = handler; }
    void setOutputWriter(MDLDataWriter* writer) { mOutput = writer; }
    void init(std::vector<int>& ids);
    void reset();
    void config(int key, MDLValue& value);
    // The first filter's answer, the output writer's without filters, or 0.
    int writeData(unsigned char* data, int size, long long offset) override;

    size_t filterCount() const { return mChain.size(); }

private:
    MDLDataFilterFactory* mFactory;
    MDLStateHolder mState;
    MDLEventHandler* mEventHandler = nullptr;
    MDLDataWriter* mOutput = nullptr;
    std::vector<std::pair<int, MDLDataFilter*>> mChain;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
