#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "loader/core/MDLLogBase.h"

namespace Json {
class Value;
}

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

// The common part of the logs of one request of a loader interface (the
// protocol handler's read session, a preload task, a local proxy's request).
// The owning part writes the numbers directly; the string slots take the
// data lock. Released with flush, a log becomes a compact JSON record.
class MDLInterfaceLog : public MDLLogBase {
public:
    explicit MDLInterfaceLog(int type);

    // Slots 0 "req_id", 1 "trace_id", 2 (not reported), 3 "raw_key",
    // 4 "file_Key", 5 "v_tag", 6 "v_stag", 46 "group_id", 60 "scene_id";
    // slot 27 reads the SDK version.
    void updateStrValue(int key, const std::string& value) override;
    std::string getStrValue(int key) override;

    // The record of this log for the host.
    virtual std::string generateLog() = 0;
    // The common members.
    Json::Value interfaceCommonLog();

    MDLRelaxed<int32_t> error_code{0};
    MDLRelaxed<int32_t> task_type{-1};
    MDLRelaxed<int64_t> off{-1};
    MDLRelaxed<int64_t> end_off{-1};
    MDLRelaxed<int64_t> req_t{0};
    MDLRelaxed<int64_t> req_end_t{0};
    MDLRelaxed<int64_t> reply_data_size{0};
    MDLRelaxed<int64_t> file_size{-1};
    MDLRelaxed<int64_t> first_data_t{0};

protected:
    // Whether a derived class keeps this slot; called under the data lock.
    virtual bool ownsSlot(int key) const;
    // A slot's text; called under the data lock.
    std::string slot_l(int key) const;

private:
    std::map<int, std::string> mSlots;
};

// One read session of the protocol handler (type 1).
class MDLProtocolLog : public MDLInterfaceLog {
public:
    MDLProtocolLog();

    // Slot 28 reads the seek list as a compact JSON array ("" for none).
    std::string getStrValue(int key) override;
    std::string generateLog() override;

    void startSeek(long long offset);
    // Completes the last seek when it is still open.
    void endSeek(int result);

    MDLRelaxed<int64_t> open_end_t{0};

private:
    struct Seek {
        int result;
        int64_t start;
        int64_t end;
        int64_t offset;
    };
    std::string seekList_l() const;

    std::vector<Seek> mSeeks; // under the data lock
};

// One preload task (type 2).
class MDLPreloadLog : public MDLInterfaceLog {
public:
    MDLPreloadLog();
    std::string generateLog() override;

    MDLRelaxed<int32_t> preload_type{0};
    MDLRelaxed<int32_t> concurrent_num{0};
    MDLRelaxed<int32_t> running_num{0};
    MDLRelaxed<int32_t> ret{0};
    MDLRelaxed<int64_t> start_t{0};
    MDLRelaxed<int32_t> state{0};
    MDLRelaxed<int32_t> play_indexg_gap{-1};
    MDLRelaxed<int32_t> preload_task_priority{-1};
    MDLRelaxed<int32_t> preload_task_importance{-1};

protected:
    bool ownsSlot(int key) const override; // 29 "cancel_reason", 30 "extra_info"
};

// One request of a local proxy (type 0); nothing in this engine makes one.
class MDLProxyLog : public MDLInterfaceLog {
public:
    MDLProxyLog();
    std::string generateLog() override;

    MDLRelaxed<int32_t> reply_code{0};
    MDLRelaxed<int32_t> han_sh_st{-1};
    MDLRelaxed<int32_t> auth_err{0};
    MDLRelaxed<int64_t> header_t{0};

protected:
    bool ownsSlot(int key) const override; // 37, stored only
};

// A handful of feature values of one trace id, written by the download tasks
// and shown in the play log. The values are read and written without a lock;
// the lock guards the key.
class MDLFeatureLog {
public:
    static constexpr int kValueCount = 6;

    explicit MDLFeatureLog(const char* key);
    // True when both texts are non-empty and equal.
    bool isMatched(const char* key);
    // Stores by the index's rule; other indices are ignored.
    void setIntValue(int index, int value);
    // The stored value of index 3 or 5; `def` for any other index.
    int getIntValue(int index, int def) const;
    // Writes the reported values into the object.
    void syncFeatureLog(Json::Value& object) const;

private:
    std::mutex mMutex;
    std::string mKey;
    bool mHasKey;
    std::atomic<int> mValues[kValueCount];
};

// The preloads started, stopped and cancelled for one trace id. No lock of
// its own: the preload manager calls it under its lock.
class MDLTraceIDPreloadRecord {
public:
    struct PreloadLogItem {
        std::string fileKey;
        int64_t startTime = 0;
        int64_t stopTime = 0;
        int64_t cancelTime = 0;
        int64_t startOffset = 0;
        int64_t endOffset = 0;
    };

    explicit MDLTraceIDPreloadRecord(std::string traceId);

    void start(const std::string& key, const std::string& fileKey, long long startOff, long long endOff);
    void stop(const std::string& key);
    void cancel(const std::string& key);
    void reset();
    // Styled JSON: the three counters and "details" (null without items).
    std::string formatLog() const;

    const std::string& traceId() const { return mTraceId; }

private:
    std::string mTraceId;
    int mStarted = 0;
    int mStopped = 0;
    int mCancelled = 0;
    std::map<std::string, PreloadLogItem> mItems;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
