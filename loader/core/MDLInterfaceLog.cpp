/*
 * Collects what happens during protocol, preload and proxy work and renders it as JSON text. The
 * interface logs share one base that keeps texts in numbered slots under mDataMutex and builds the
 * "common" object; each generateLog puts its own fields beside it. ownsSlot decides which slots a
 * log accepts, so updates for others vanish silently. MDLFeatureLog instead keeps a few atomics
 * with a merge rule per index and adds them to an object supplied by the caller.
 * MDLTraceIDPreloadRecord gathers start, stop and cancel times per key and takes no lock, so its
 * callers must serialize access.
 */
#include "loader/core/MDLInterfaceLog.h"

#include <json/json.h>

#include <cstring>

#include "loader/core/MDLTimedEventQueue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// Slots 27 and 28 are answered from a constant and from the seek list, not from mSlots.
constexpr int kSlotSdkVersion = 27;
constexpr int kSlotSeekList = 28;

// The reported common slots and their keys.
const struct {
    int slot;
    const char* key;
} kCommonSlots[] = {
    {0, "req_id"},  {1, "trace_id"}, {3, "raw_key"},   {4, "file_Key"},
    {5, "v_tag"},   {6, "v_stag"},   {46, "group_id"}, {60, "scene_id"},
};

// Slot 2 can be stored and read back but has no entry in the table, so interfaceCommonLog does not
// write it. Adding a table entry makes a slot both writable and reported.
bool isCommonSlot(int key) {
    if (key == 2) return true;
    for (const auto& entry : kCommonSlots) {
        if (entry.slot == key) return true;
    }
    return false;
}

} // namespace

MDLInterfaceLog::MDLInterfaceLog(int type) : MDLLogBase(type) { setLogId(getLogId()); }

bool MDLInterfaceLog::ownsSlot(int key) const { return isCommonSlot(key); }

// The caller must hold mDataMutex. find is used so that reading an unset slot does not insert an
// empty one.
std::string MDLInterfaceLog::slot_l(int key) const {
    auto it = mSlots.find(key);
    return it == mSlots.end() ? std::string() : it->second;
}

// Storing an empty text takes a slot out of the report, since empty texts are skipped there.
// ownsSlot runs with the mutex held, and std::mutex is not recursive, so it must not lock it
// again.
void MDLInterfaceLog::updateStrValue(int key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mDataMutex);
    if (ownsSlot(key)) mSlots[key] = value;
}

std::string MDLInterfaceLog::getStrValue(int key) {
    if (key == kSlotSdkVersion) return kMDLSdkVersion;
    std::lock_guard<std::mutex> lock(mDataMutex);
    return ownsSlot(key) ? slot_l(key) : std::string();
}

// The lock covers the texts only; the numbers are read one after another later, so they need not
// belong to one instant. Unlike empty texts, zero numbers are written.
Json::Value MDLInterfaceLog::interfaceCommonLog() {
    Json::Value common(Json::objectValue);
    common["sdk_version"] = kMDLSdkVersion;
    {
        std::lock_guard<std::mutex> lock(mDataMutex);
        for (const auto& entry : kCommonSlots) {
            const std::string text = slot_l(entry.slot);
            if (!text.empty()) common[entry.key] = text;
        }
    }
    common["task_type"] = task_type.get();
    common["off"] = Json::Int64(off.get());
    common["end_off"] = Json::Int64(end_off.get());
    common["req_t"] = Json::Int64(req_t.get());
    common["req_end_t"] = Json::Int64(req_end_t.get());
    common["reply_data_size"] = Json::Int64(reply_data_size.get());
    common["file_size"] = Json::Int64(file_size.get());
    common["error_code"] = error_code.get();
    common["first_data_t"] = Json::Int64(first_data_t.get());
    common["bbl_id"] = Json::UInt64(logId());
    return common;
}

MDLProtocolLog::MDLProtocolLog() : MDLInterfaceLog(kMDLLogTypeProtocol) {}

// An end of 0 marks the seek as still open until endSeek fills it in.
void MDLProtocolLog::startSeek(long long offset) {
    std::lock_guard<std::mutex> lock(mDataMutex);
    mSeeks.push_back(Seek{0, getCurrentTime(), 0, offset});
}

void MDLProtocolLog::endSeek(int result) {
    std::lock_guard<std::mutex> lock(mDataMutex);
    // Only the newest seek can be closed, and only once: a second call keeps the first end time
    // and result.
    if (mSeeks.empty() || mSeeks.back().end != 0) return;
    mSeeks.back().end = getCurrentTime();
    mSeeks.back().result = result;
}

std::string MDLProtocolLog::seekList_l() const {
    if (mSeeks.empty()) return std::string();
    Json::Value list(Json::arrayValue);
    for (const Seek& seek : mSeeks) {
        Json::Value item(Json::objectValue);
        item["st"] = Json::Int64(seek.start);
        item["off"] = Json::Int64(seek.offset);
        item["et"] = Json::Int64(seek.end);
        item["ret"] = seek.result;
        list.append(item);
    }
    return mdlCompactJson(list);
}

std::string MDLProtocolLog::getStrValue(int key) {
    // Other keys go to the base before the lock is taken, because the base locks the same mutex
    // itself.
    if (key != kSlotSeekList) return MDLInterfaceLog::getStrValue(key);
    std::lock_guard<std::mutex> lock(mDataMutex);
    return seekList_l();
}

std::string MDLProtocolLog::generateLog() {
    Json::Value root(Json::objectValue);
    root["common"] = interfaceCommonLog();
    // mDataMutex must not be held here, since both this call and interfaceCommonLog take it.
    const std::string seeks = getStrValue(kSlotSeekList);
    // The list is already serialized, so "seek_info" is a string containing JSON and a reader has
    // to parse it a second time.
    if (!seeks.empty()) root["seek_info"] = seeks;
    root["open_end_t"] = Json::Int64(open_end_t.get());
    root["log_type"] = "bb_protocol";
    return mdlCompactJson(root);
}

MDLPreloadLog::MDLPreloadLog() : MDLInterfaceLog(kMDLLogTypePreload) {}

// Adds slot 29, reported as the cancel reason, and slot 30, reported as extra info, to the common
// ones.
bool MDLPreloadLog::ownsSlot(int key) const { return key == 29 || key == 30 || MDLInterfaceLog::ownsSlot(key); }

std::string MDLPreloadLog::generateLog() {
    Json::Value root(Json::objectValue);
    root["common"] = interfaceCommonLog();
    root["type"] = preload_type.get();
    root["start_t"] = Json::Int64(start_t.get());
    root["concurrent_num"] = concurrent_num.get();
    root["running_num"] = running_num.get();
    root["ret"] = ret.get();
    root["state"] = state.get();
    root["play_indexg_gap"] = play_indexg_gap.get();
    root["preload_task_priority"] = preload_task_priority.get();
    root["preload_task_importance"] = preload_task_importance.get();
    const std::string cancelReason = getStrValue(29);
    if (!cancelReason.empty()) root["cancel_reason"] = cancelReason;
    const std::string extraInfo = getStrValue(30);
    if (!extraInfo.empty()) root["extra_info"] = extraInfo;
    root["log_type"] = "bb_preload";
    return mdlCompactJson(root);
}

MDLProxyLog::MDLProxyLog() : MDLInterfaceLog(kMDLLogTypeProxy) {}

// Slot 37 is readable through getStrValue but is not part of the text that generateLog builds.
bool MDLProxyLog::ownsSlot(int key) const { return key == 37 || MDLInterfaceLog::ownsSlot(key); }

std::string MDLProxyLog::generateLog() {
    Json::Value root(Json::objectValue);
    root["common"] = interfaceCommonLog();
    root["reply_code"] = reply_code.get();
    root["han_sh_st"] = han_sh_st.get();
    root["auth_err"] = auth_err.get();
    root["header_t"] = Json::Int64(header_t.get());
    root["log_type"] = "bb_proxy";
    return mdlCompactJson(root);
}

// A null or empty key gives a log that isMatched never finds. Indexes 1 and 4 start at -1 because
// 0 is a reportable value for them.
MDLFeatureLog::MDLFeatureLog(const char* key) : mKey(key ? key : ""), mHasKey(key && *key) {
    static const int kInitial[kValueCount] = {0, -1, 0, 0, -1, 0};
    for (int i = 0; i < kValueCount; ++i) mValues[i].store(kInitial[i], std::memory_order_relaxed);
}

bool MDLFeatureLog::isMatched(const char* key) {
    if (!key || !*key) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    return mHasKey && mKey == key;
}

// Whether to store can depend on the current value, so the rule is evaluated again after a failed
// exchange, which reloads current. At index 5 holding 2, a 1 is dropped and a 3 is stored.
void MDLFeatureLog::setIntValue(int index, int value) {
    if (index < 0 || index >= kValueCount) return;
    std::atomic<int>& slot = mValues[index];
    int current = slot.load(std::memory_order_relaxed);
    for (;;) {
        bool store = false;
        switch (index) {
        case 0:
        case 2:
            store = value > 0;
            break;
        case 1:
            // A 0 counts only as the first report: after -1 it is stored, but it cannot replace a
            // later 2.
            store = value > 0 || (value == 0 && current == -1);
            break;
        case 3:
            // Writing 0 leaves the slot open, so it is the first nonzero value that stays.
            store = current == 0; // the first write wins
            break;
        case 4:
            store = value >= 0;
            break;
        case 5:
            store = value >= current; // the maximum
            break;
        default:
            break;
        }
        if (!store || slot.compare_exchange_weak(current, value, std::memory_order_relaxed)) return;
    }
}

// Just 3 and 5 can be read back; another index, in range or not, yields def without touching the
// array.
int MDLFeatureLog::getIntValue(int index, int def) const {
    if (index == 3 || index == 5) return mValues[index].load(std::memory_order_relaxed);
    return def;
}

// Values still at their initial setting are left out. Testing and then loading again holds up
// because setIntValue never moves a value back below its threshold.
void MDLFeatureLog::syncFeatureLog(Json::Value& object) const {
    const auto value = [this](int index) { return mValues[index].load(std::memory_order_relaxed); };
    if (value(0) > 0) object["mdl_pcdn_mod"] = value(0);
    if (value(1) >= 0) object["mdl_p2p_loader"] = value(1);
    if (value(2) > 0) object["mdl_net_lib"] = value(2);
    if (value(4) >= 0) object["mdl_pcdn_act_v"] = value(4);
    if (value(5) > 0) object["mdl_quic_state"] = value(5);
}

MDLTraceIDPreloadRecord::MDLTraceIDPreloadRecord(std::string traceId) : mTraceId(std::move(traceId)) {}

void MDLTraceIDPreloadRecord::start(const std::string& key, const std::string& fileKey, long long startOff,
                                    long long endOff) {
    // A key is recorded once: starting it again, even after a stop, changes neither times nor
    // counters until reset.
    if (mItems.count(key)) return;
    PreloadLogItem item;
    item.fileKey = fileKey;
    item.startTime = getCurrentTime();
    item.startOffset = startOff;
    item.endOffset = endOff;
    mItems.emplace(key, item);
    ++mStarted;
}

void MDLTraceIDPreloadRecord::stop(const std::string& key) {
    auto it = mItems.find(key);
    // Unknown keys and repeated stops are ignored, so mStopped counts distinct started keys.
    if (it == mItems.end() || it->second.stopTime != 0) return;
    it->second.stopTime = getCurrentTime();
    ++mStopped;
}

// Independent of stop: a key that is both cancelled and stopped counts in both totals, so their
// sum can exceed mStarted.
void MDLTraceIDPreloadRecord::cancel(const std::string& key) {
    auto it = mItems.find(key);
    if (it == mItems.end() || it->second.cancelTime != 0) return;
    it->second.cancelTime = getCurrentTime();
    ++mCancelled;
}

// The trace id goes too, so the record no longer carries one afterwards.
void MDLTraceIDPreloadRecord::reset() {
    mTraceId.clear();
    mStarted = mStopped = mCancelled = 0;
    mItems.clear();
}

std::string MDLTraceIDPreloadRecord::formatLog() const {
    Json::Value root(Json::objectValue);
    root["start"] = mStarted;
    root["stop"] = mStopped;
    root["cancel"] = mCancelled;
    Json::Value details; // null without items
    for (const auto& entry : mItems) {
        const PreloadLogItem& item = entry.second;
        Json::Value detail(Json::objectValue);
        detail["fileKey"] = item.fileKey;
        // A time of 0 means that the event has not happened, and its member is omitted; offsets
        // are written even when 0.
        if (item.startTime != 0) detail["startT"] = Json::UInt64(static_cast<uint64_t>(item.startTime));
        if (item.stopTime != 0) detail["stopT"] = Json::UInt64(static_cast<uint64_t>(item.stopTime));
        if (item.cancelTime != 0) detail["cancelT"] = Json::UInt64(static_cast<uint64_t>(item.cancelTime));
        detail["startOff"] = Json::Int64(item.startOffset);
        detail["endOff"] = Json::Int64(item.endOffset);
        details.append(detail);
    }
    root["details"] = details;
    return mdlStyledJson(root);
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
