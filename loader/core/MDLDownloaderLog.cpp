/*
 * Collects the numbers and strings of one download session and turns them into JSON for reporting.
 * Values arrive as numbered session-state keys: the string keys end in a slot map guarded by the
 * data lock, the others in number fields that can be read without it. From the filled log, one
 * path builds the down-list object, another measures progress between two speed samples, and two
 * reporters build compact records for the notifier. The CDN reporter sends a record at the end
 * only for a log it was given at the start, while the sample reporter needs no start. A separate
 * counter tallies downloads per video.
 */
#include "loader/core/MDLDownloaderLog.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>

#include "loader/core/MDLComponents.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLValue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// The slots a downloader log keeps.
constexpr int kKeptSlots[] = {1,  2,  3,  4,  13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 32, 33, 34,
                              35, 36, 39, 43, 44, 47, 48, 49, 50, 51, 52, 53, 54, 55, 57, 58, 59};
// Slots only the CDN record reads.
constexpr int kCDNOnlySlots[] = {32, 33, 34, 36};

// The string members of the down list.
const struct {
    int slot;
    const char* key;
} kDownListSlots[] = {
    {14, "ori_ip_list"},      {15, "final_ip_list"},    {16, "ori_conn_ip"},     {17, "final_conn_ip"},
    {18, "ip_info"},          {19, "tls_version"},      {20, "res_header"},      {21, "blocked_ip_list"},
    {22, "effective_url"},    {23, "req_check_re"},     {24, "res_check_re"},    {25, "x_r_cinfo"},
    {26, "x_r_cache"},        {39, "net_ei"},           {43, "desc"},            {47, "cinfo_request_id"},
    {48, "cinfo_trace_host"}, {49, "cinfo_res_date"},   {50, "cinfo_trace_tag"}, {51, "ip_list_sorted"},
    {52, "ip_failure_cnt"},   {53, "ip_speeds"},        {54, "ip_use_counts"},   {55, "qoe_info"},
    {57, "quic_eagle_id"},    {58, "quic_uu_id"},       {59, "host"},
};

// Session-state keys that write a string slot.
const struct {
    // Key and slot numbers are unrelated: key 18 lands in slot 22, which the down list names
    // "effective_url". Each slot used here must also be in kKeptSlots, or updateStrValue drops the
    // value without notice.
    int key;
    int slot;
} kStringStateKeys[] = {
    {18, 22}, {19, 14}, {20, 16}, {21, 32}, {22, 26}, {23, 25}, {24, 24}, {25, 23}, {33, 33}, {34, 34},
    {35, 19}, {36, 35}, {37, 36}, {46, 39}, {63, 43}, {64, 47}, {65, 48}, {66, 49}, {67, 50}, {72, 18},
    {73, 55}, {93, 57}, {94, 58}, {98, 59},
};

template <size_t N>
bool contains(const int (&list)[N], int value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// A value's reading at a width; a number of the other width converts
// (a 64-bit one keeps its low 32 bits), anything else reads -1.
int32_t reading32(const MDLValue& value) {
    // The casts go through unsigned types so that only the low 32 bits remain: 4294967301, which
    // is 2^32 + 5, reads 5.
    switch (value.type()) {
    case MDLValue::kInt32:
        return value.getI32();
    case MDLValue::kInt64:
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.getI64())));
    case MDLValue::kUInt64:
        return static_cast<int32_t>(static_cast<uint32_t>(value.getUI64()));
    default:
        return -1;
    }
}

int64_t reading64(const MDLValue& value) {
    switch (value.type()) {
    case MDLValue::kInt32:
        return value.getI32();
    case MDLValue::kInt64:
        return value.getI64();
    case MDLValue::kUInt64:
        // An unsigned value above the signed maximum comes out negative here.
        return static_cast<int64_t>(value.getUI64());
    default:
        return -1;
    }
}

template <class T>
Json::Value jsonNumber(T value) {
    return Json::Value(value);
}
// Where int64_t and Json::Int64 are distinct types, the plain constructor call would be ambiguous,
// so 64-bit numbers are converted by name first.
template <>
Json::Value jsonNumber<int64_t>(int64_t value) {
    return Json::Value(Json::Int64(value));
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

} // namespace

// The type tag given to the base is what both generateLog methods check before they cast an
// MDLLogBase down to this class.
MDLDownloaderLog::MDLDownloaderLog() : MDLLogBase(kMDLLogTypeDownloader) {}

void MDLDownloaderLog::updateStrValue(int key, const std::string& value) {
    // An unlisted key is ignored without an error, so a new slot has to be added to kKeptSlots
    // before it can hold anything.
    if (!contains(kKeptSlots, key)) return;
    std::lock_guard<std::mutex> lock(mDataMutex);
    if (key == 16) {
        // Slot 16 keeps the first connected address, slot 17 the latest.
        if (mSlots[16].empty()) mSlots[16] = value;
        // Addresses A and then B leave slot 16 at A and slot 17 at B. This runs on each write to
        // slot 16, including the first, so after one connection both hold the same address.
        mSlots[17] = value;
        return;
    }
    mSlots[key] = value;
}

std::string MDLDownloaderLog::getStrValue(int key) {
    // Callers that hold only a base pointer get an empty string for these slots; the CDN record
    // reads them through slot() instead.
    if (contains(kCDNOnlySlots, key)) return std::string();
    return slot(key);
}

// Returns a copy, so the caller keeps no reference into the map after the lock is released. The
// lookup uses find because operator[] would insert an empty entry. The mutex is not recursive, so
// code that already holds the data lock must read mSlots directly, as downListObject does.
std::string MDLDownloaderLog::slot(int key) {
    std::lock_guard<std::mutex> lock(mDataMutex);
    auto it = mSlots.find(key);
    return it == mSlots.end() ? std::string() : it->second;
}

// String keys are tried first and end the call even when their value is unusable. Any other key
// reads the value at both widths, and its case picks the one its field needs. A text value sent to
// a number key therefore stores -1, for example in status_code. The data lock is not held on
// entry, because some branches call methods that take it themselves.
void MDLDownloaderLog::updateSessionState(int key, const MDLValue& value, const MDLTaskConfig* config) {
    for (const auto& entry : kStringStateKeys) {
        if (entry.key != key) continue;
        // Empty text leaves the slot's earlier value in place, so a string cannot be cleared
        // through this path.
        if (value.type() == MDLValue::kText && *value.getCStr()) updateStrValue(entry.slot, value.getCStr());
        return;
    }
    const int32_t i32 = reading32(value);
    const int64_t i64 = reading64(value);
    switch (key) {
    case 0: content_len = i64; break;
    case 1: status_code = i32; break;
    case 2: err = i32; break;
    case 3: start_t = i64; break;
    case 4:
        // Zero means not ended yet. Only the first end time is kept; later ones are ignored.
        if (end_t.get() == 0) end_t = i64;
        break;
    case 5: off = i64; break;
    case 6: end_off = i64; break;
    case 7: dns_st = i64; break;
    case 8: dns_et = i64; break;
    case 9: tcp_st = i64; break;
    case 10: tcp_et = i64; break;
    case 11: tcp_fp = i64; break;
    case 12: socket_reuse = i32; break;
    case 13: dns_type = i32; break;
    case 14: http_fp = i64; break;
    case 15: http_open_et = i64; break;
    case 16: down_pos = i64; break;
    case 17:
        // Key 17 is not in the string table because it also sets the URL index. The URL goes to
        // slot 13 and its position in the config to ui, or -1 without a config. Empty or non-text
        // values change neither.
        if (value.type() == MDLValue::kText && *value.getCStr()) {
            const std::string url = value.getCStr();
            updateStrValue(13, url);
            ui = config ? config->urlIndex(url) : -1;
        }
        break;
    case 26: cdn_size = i64; break;
    case 27: p2p_size = i64; break;
    case 28: type = i32; break;
    case 29: stateValue29 = i32; break;
    case 30: tcp_rtt = i64; break;
    // Goes through the setter because the instance address is guarded by the data lock, which
    // getP2PDownInfo holds while it uses the instance.
    case 31: setDownloadInstPtr(i64); break;
    case 32: port = i32; break;
    case 40: soValue = i32; break;
    case 41: socket_used_count = i32; break;
    case 42: socket_create_time = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(i64))); break;
    case 43: socket_idle_time = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(i64))); break;
    case 44: tls_st = i64; break;
    case 45: tls_et = i64; break;
    case 47: tls_session_reuse = i32; break;
    case 48: verify_ret = i32; break;
    case 49: tls_err = i32; break;
    case 50: ed_rs = i32; break;
    case 51: ed_cb = i32; break;
    case 52: {
        std::lock_guard<std::mutex> lock(mDataMutex);
        // A second pause while one is open keeps the first start. The lock makes the start and the
        // total change together for downListObject. A start at 1000 and a resume at 1400 add 400
        // to pause_tt.
        if (pause_st.get() == 0) pause_st = i64;
        break;
    }
    case 53: {
        std::lock_guard<std::mutex> lock(mDataMutex);
        const int64_t started = pause_st.get();
        // A resume without an open pause adds nothing. Resetting the start to zero marks the pause
        // as closed and lets the next one begin.
        if (started != 0) {
            pause_tt += i64 - started;
            pause_st = 0;
        }
        break;
    }
    case 54:
        n80_size = i64;
        // Records that a size was reported at all, since n80_size alone cannot tell a reported 0
        // from its initial 0.
        n80_type = 1;
        break;
    case 55: ratioStartTime = i64; break;
    case 56: ratioEndTime = i64; break;
    case 57: ratioStartPos = i64; break;
    case 58: ratioEndPos = i64; break;
    case 60: quic_error_code = i32; break;
    case 61: quic_fallback_reason = i32; break;
    case 68: open_timeout = i32; break;
    case 69: rw_timeout = i32; break;
    case 70: is_open_timeout = i32; break;
    case 71: is_rw_timeout = i32; break;
    case 74: custom_header_statue = i32; break;
    case 75: net_type = i32; break;
    case 76: net_id = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(i64))); break;
    case 77: down_task_num = i32; break;
    case 78: sdk_size = i64; break;
    case 82: handle_redirect_for_quicloader = i32; break;
    case 83: tcp_window_size = static_cast<int64_t>(i32); break;
    case 92: en_ed = i32; break;
    case 95: dns_reuse = i32; break;
    case 96: dns_expire_time = i64; break;
    case 97: stateValue97 = i64; break;
    default: break; // not a session-state key
    }
}

// Measures progress since the previous successful call and moves the cursor forward. When it
// returns -1 the output arguments are untouched. A call without dueOnly also moves the cursor, so
// the next interval counts from that call.
int MDLDownloaderLog::getSpeedInfo(long long& bytes, long long& elapsedMs, long long& startOffset,
                                   long long& endOffset, std::string& kindText, bool dueOnly) {
    std::lock_guard<std::mutex> lock(mDataMutex);
    const int64_t interval = speedReportInterval.get();
    const int64_t firstByte = http_fp.get();
    if (interval <= 0 || firstByte == 0) return -1;
    // The first sample counts time from the first byte rather than from the start of the request.
    // With a first byte at 1000 and an interval of 500, a dueOnly call at 1400 returns -1 and one
    // at 1600 reports 600 ms.
    if (mLastSampleTime == 0) mLastSampleTime = firstByte;
    const int64_t now = getCurrentTime();
    if (dueOnly && now - mLastSampleTime < interval) return -1;
    startOffset = off.get();
    endOffset = end_off.get();
    elapsedMs = now - mLastSampleTime;
    mLastSampleTime = now;
    const int64_t position = down_pos.get();
    // A last position of -1 means no sample yet, so counting starts at the range's offset. With
    // off 100, a first sample at position 700 gives 600 bytes, and the next at 900 gives 200.
    bytes = position - (mLastSamplePos == -1 ? off.get() : mLastSamplePos);
    mLastSamplePos = position;
    const int32_t kind = type.get();
    // The initial type of -1 gives "unknown".
    kindText = std::string("-1,-1,") + (kind == 0 ? "http" : kind > 0 ? "pcdn" : "unknown");
    return 0;
}

std::string MDLDownloaderLog::getP2PDownInfo() {
    if (type.get() <= 0) return std::string();
    // The lock stays held through the call into the instance, so setDownloadInstPtr on another
    // thread waits and cannot replace the address midway. The instance must not call back into a
    // method of this log that takes the same lock, or the thread would block itself.
    std::lock_guard<std::mutex> lock(mDataMutex);
    IMDLDownloadInstance* instance =
        reinterpret_cast<IMDLDownloadInstance*>(static_cast<intptr_t>(downloadInstance.get()));
    if (!instance) return std::string();
    char* info = instance->getDownloadInfo();
    if (!info) return std::string();
    std::string text(info);
    // The caller owns the returned text and releases it with free, so the instance has to allocate
    // it with malloc or a relative. The copy above must come first.
    free(info);
    return text;
}

void MDLDownloaderLog::setDownloadInstPtr(long long instance) {
    std::lock_guard<std::mutex> lock(mDataMutex);
    // Only the address is kept, as an integer; this log never deletes the instance. Storing 0
    // makes getP2PDownInfo return an empty string.
    downloadInstance = instance;
}

// Writes each number field under its own name, then the strings under the names in kDownListSlots.
// The number "index" is written a second time as unsigned, so a negative one would appear as a
// large positive number: -1 becomes 4294967295.
Json::Value MDLDownloaderLog::downListObject() {
    Json::Value object(Json::objectValue);
// A field added to the list in the header appears in this object with no change here, and renaming
// a field renames its JSON key.
#define MDL_DOWN_LIST_MEMBER(name, T, initial) object[#name] = jsonNumber<T>(name.get());
    MDL_DOWNLOADER_LOG_FIELDS(MDL_DOWN_LIST_MEMBER)
#undef MDL_DOWN_LIST_MEMBER
    object["index"] = Json::UInt(static_cast<uint32_t>(index.get()));
    std::lock_guard<std::mutex> lock(mDataMutex);
    // An open pause counts up to now; the stored total is left as it is.
    const int64_t pauseStart = pause_st.get();
    // With a stored total of 400, a pause opened at 2000 and the clock at 2300, the object shows
    // 700. Adding to the stored total here would count the same time again when the pause closes.
    if (pauseStart != 0) object["pause_tt"] = Json::Int64(pause_tt.get() + getCurrentTime() - pauseStart);
    for (const auto& entry : kDownListSlots) {
        auto it = mSlots.find(entry.slot);
        // An empty string is left out, so a reader sees a missing key rather than "".
        if (it != mSlots.end() && !it->second.empty()) object[entry.key] = it->second;
    }
    return object;
}

MDLCDNLog::MDLCDNLog(MDLNotifyer* notifyer) : mNotifyer(notifyer) {}

// Lists each log at most once, so one downEnd is enough to remove it. The list holds plain
// pointers that it does not own: a log must leave through downEnd or forget before it is
// destroyed, because getLog dereferences the entries.
void MDLCDNLog::downStart(MDLLogBase* log) {
    if (!log) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (std::find(mLogs.begin(), mLogs.end(), log) == mLogs.end()) mLogs.push_back(log);
}

// Removing the log from the list first means a repeated call, or one for a log never started,
// sends nothing. The log itself must stay alive until this returns, since the record is built
// after the removal.
void MDLCDNLog::downEnd(MDLLogBase* log) {
    if (!log) return;
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = std::find(mLogs.begin(), mLogs.end(), log);
        if (it != mLogs.end()) {
            mLogs.erase(it);
            listed = true;
        }
    }
    // The list lock is already released here, so the notifier may call back into this object
    // without deadlock.
    if (!listed) return;
    const std::string record = generateLog(log);
    if (!record.empty() && mNotifyer) mNotifyer->onNotifyInfo(kMDLNotifyCDNLog, 0, 0, record.c_str());
}

void MDLCDNLog::forget(MDLLogBase* log) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Compares pointers only and does nothing for a log that is not listed.
    mLogs.remove(log);
}

// Searches in start order and stops at the first match, even if that log yields an empty record
// because it has no 2xx status yet. The list lock is held while the record is built, so downEnd
// and forget wait and the log cannot leave the list meanwhile. The log's data lock is taken inside
// the list lock; keep that order elsewhere.
std::string MDLCDNLog::getLog(const std::string& fileKey) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (MDLLogBase* log : mLogs) {
        if (log->getStrValue(4) == fileKey) return generateLog(log);
    }
    return std::string();
}

std::string MDLCDNLog::generateLog(MDLLogBase* base) {
    // The type check has to precede the static_cast, which itself verifies nothing.
    if (!base || base->getType() != kMDLLogTypeDownloader) return std::string();
    MDLDownloaderLog* log = static_cast<MDLDownloaderLog*>(base);
    if (log->type.get() != 0 || !is2xx(log->status_code.get())) return std::string();
    Json::Value root(Json::objectValue);
    root["req_start_t"] = Json::Int64(log->start_t.get());
    root["req_end_t"] = Json::Int64(log->end_t.get());
    root["contentLength"] = Json::Int64(log->content_len.get());
    root["status_code"] = log->status_code.get();
    root["socket_reuse"] = log->socket_reuse.get();
    root["ttfb"] = Json::Int64(log->tcp_fp.get());
    root["fb_time_t"] = Json::Int64(log->http_open_et.get());
    // The port alone decides. Its initial value of -1 counts as not HTTPS.
    const bool https = log->port.get() == 443;
    root["is_https"] = https ? 1 : 0;
    root["dl_size"] = Json::Int64(log->downloadedBytes());
    root["err_code"] = log->err.get();
    root["task_type"] = log->taskType.get();
    root["quic_error_code"] = log->quic_error_code.get();
    root["quic_fallback_reason"] = log->quic_fallback_reason.get();
    root["desc"] = log->slot(43);
    root["url_idx"] = log->ui.get();
    root["handle_redirect_for_quicloader"] = log->handle_redirect_for_quicloader.get();
    // A reused socket needed no lookup, connect or handshake of its own, so these times are left
    // out instead of being sent as zeros.
    if (log->socket_reuse.get() == 0) {
        root["dns_start_t"] = Json::Int64(log->dns_st.get());
        root["dns_end_t"] = Json::Int64(log->dns_et.get());
        root["tcp_con_start_t"] = Json::Int64(log->tcp_st.get());
        root["tcp_con_end_t"] = Json::Int64(log->tcp_et.get());
        if (https) {
            root["tls_han_start_t"] = Json::Int64(log->tls_st.get());
            root["tls_han_end_t"] = Json::Int64(log->tls_et.get());
        }
    }
    // A filled slot 22 is taken as the sign of a redirect: "url" is then the effective address and
    // "ori_url" the requested one. Otherwise slot 13 is the only URL and "ori_url" is absent.
    const std::string effectiveUrl = log->slot(22);
    if (!effectiveUrl.empty()) {
        root["url"] = effectiveUrl;
        root["ori_url"] = log->slot(13);
        root["is_redirect"] = 1;
    } else {
        root["url"] = log->slot(13);
        root["is_redirect"] = 0;
    }
    // These keys are left out when empty. "server_ip" is slot 17, the latest connected address.
    // "x_r_cinfo" comes from slot 35 here, while the down list fills a key of the same name from
    // slot 25.
    const struct {
        int slot;
        const char* key;
    } optional[] = {{32, "server_timing"}, {17, "server_ip"}, {33, "x_cache"}, {34, "x_m_cache"},
                    {4, "f_key"},          {19, "tls_ver"},   {35, "x_r_cinfo"}, {36, "cdn_hit"}};
    for (const auto& entry : optional) {
        const std::string text = log->slot(entry.slot);
        if (!text.empty()) root[entry.key] = text;
    }
    return mdlCompactJson(root);
}

MDLSampleLog::MDLSampleLog(MDLNotifyer* notifyer) : mNotifyer(notifyer) {}

// Keeps no list of logs, so each call for a 2xx log sends a record; call it once per session.
void MDLSampleLog::downEnd(MDLLogBase* log) {
    if (!log) return;
    const std::string record = generateLog(log);
    if (!record.empty() && mNotifyer) mNotifyer->onNotifyInfo(kMDLNotifySampleLog, 0, 0, record.c_str());
}

std::string MDLSampleLog::generateLog(MDLLogBase* base) {
    if (!base || base->getType() != kMDLLogTypeDownloader) return std::string();
    MDLDownloaderLog* log = static_cast<MDLDownloaderLog*>(base);
    // Unlike the CDN record, the loader type is not restricted here but reported as "loader_type".
    if (!is2xx(log->status_code.get())) return std::string();
    // The size is the span of the offsets, not the bytes received: off 0 and end_off 1000 give
    // 1000. Both at their initial -1 give 0, and a reversed range is clamped to 0.
    const int64_t size = std::max<int64_t>(0, log->end_off.get() - log->off.get());
    const int64_t ratioSize = std::max<int64_t>(0, log->ratioEndPos.get() - log->ratioStartPos.get());
    int64_t cost = log->end_t.get() - log->start_t.get();
    // A session with no end time has end_t 0, so the difference from a real start is negative;
    // every such value is reported as -1.
    if (cost < 0) cost = -1;
    int64_t ratioCost = log->ratioEndTime.get() - log->ratioStartTime.get();
    if (ratioCost < 0) ratioCost = -1;
    Json::Value root(Json::objectValue);
    root["task_type"] = log->taskType.get();
    root["loader_type"] = log->type.get();
    root["network_type"] = log->at.get();
    root["download_size"] = Json::Int64(size);
    root["download_size_ratio"] = Json::Int64(ratioSize);
    root["cost_time"] = Json::Int64(cost);
    root["cost_time_ratio"] = Json::Int64(ratioCost);
    root["timestamp"] = Json::Int64(log->start_t.get());
    // Both sides become double so that the fraction survives: 1000 bytes over 400 gives 2.5, where
    // integer division would give 2.
    root["real_speed"] = static_cast<double>(size) / static_cast<double>(cost);
    root["real_speed_ratio"] = static_cast<double>(ratioSize) / static_cast<double>(ratioCost);
    root["sdk_version"] = kMDLSdkVersion;
    const struct {
        int slot;
        const char* key;
    } optional[] = {{2, "task_id"}, {1, "trace_id"}, {3, "raw_key"}, {4, "file_Key"}, {44, "extend_info"}};
    for (const auto& entry : optional) {
        const std::string text = log->slot(entry.slot);
        if (!text.empty()) root[entry.key] = text;
    }
    return mdlCompactJson(root);
}

MDLDownloaderCountRecord::~MDLDownloaderCountRecord() = default;

void MDLDownloaderCountRecord::updateActiveVid(const std::string& vid) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Repeating the active video keeps its running count. Coming back to a video after another one
    // adds a new entry at 0, so A, B, A lists A twice.
    if (vid.empty() || vid == mActiveVid) return;
    mCounts.emplace_front(vid, 0);
    mActiveVid = vid;
    // Each call adds at most one entry, so dropping one from the back is enough to keep the limit.
    // A sixth video pushes out the oldest.
    if (mCounts.size() > kMaxVideos) mCounts.pop_back();
}

void MDLDownloaderCountRecord::newDownload() {
    std::lock_guard<std::mutex> lock(mMutex);
    // The count goes to the front entry; before the first video is set there is none, and the
    // download is not counted.
    if (!mCounts.empty()) ++mCounts.front().second;
}

// Searches from the newest entry, so the latest of two entries for the same video is read first. A
// known video without downloads returns 0, which differs from the -1 for an unknown one.
int MDLDownloaderCountRecord::getDownloadCount(const std::string& vid) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mCounts.begin(); it != mCounts.end(); ++it) {
        if (it->first == vid) {
            // Copied before the erase, which invalidates the iterator.
            const int count = it->second;
            mCounts.erase(it);
            return count;
        }
    }
    return -1;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
