/*
 * Collects statistics for loader tasks and their download sessions and renders them as JSON. The
 * holder takes task logs from the log manager, routes session events by id to the task log owning
 * that session, and releases a task log once it was given back, has an end time and has no active
 * session. A task log keeps one downloader log per session; ending a session merges its byte
 * counts into a cost list and may drop the session itself. Locks nest from the holder's mutex to a
 * task log's data mutex to its cost mutex, so code holding an inner one must not call methods that
 * take an outer one.
 */
#include "loader/core/MDLTaskLog.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "loader/core/MDLComponents.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLDownloaderLog.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "loader/core/MDLUrlUtils.h"
#include "loader/core/MDLValue.h"

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {

// Slots 31 and 42 are built from the sessions on each read. They are not kept slots, so
// updateStrValue ignores writes to them.
constexpr int kSlotDownList = 31;
constexpr int kSlotFinalIps = 42;
// Applies when there is no manager or the configured limit lies outside 1 to 999.
constexpr int kDefaultMaxSessions = 10;

// The reported slots of a task log and their keys; 0 and 56 are kept only.
const struct {
    int slot;
    const char* key;
} kReportedSlots[] = {
    {7, "st_cfg"},        {8, "task_cfg"},   {9, "checksum"},   {10, "ori_crc"},    {11, "com_crc"},  {12, "a_checksum"},
    {38, "content_type"}, {40, "pc_ioctrl"}, {41, "custom_ua"}, {45, "sto_stat"}, {46, "group_id"},
};

// Guards both directions: updateStrValue silently drops a key that fails here, and getStrValue
// answers "" for it. A new reported slot therefore needs its row in kReportedSlots before it can
// be stored.
bool isKeptSlot(int key) {
    if (key == 0 || key == 56) return true;
    for (const auto& entry : kReportedSlots) {
        if (entry.slot == key) return true;
    }
    return false;
}

// The 64-bit specialisations below cast explicitly because int64_t may be `long` while the JSON
// type is `long long`; passed directly, such a value would match several constructors equally
// well.
template <class T>
Json::Value jsonNumber(T value) {
    return Json::Value(value);
}
template <>
Json::Value jsonNumber<int64_t>(int64_t value) {
    return Json::Value(Json::Int64(value));
}
template <>
Json::Value jsonNumber<uint64_t>(uint64_t value) {
    return Json::Value(Json::UInt64(value));
}

// Whether the task record reports a figure with this value.
template <class T>
bool reported(const char* name, T value) {
    // The name is the field's own identifier, turned into text by the macro in generateLog, so
    // renaming one of these fields also means changing it here. A quic_state of -1 or 0 is left
    // out, whereas a cache_error of -1 is reported.
    const std::string key(name);
    if (key == "nb_range_size" || key == "quic_state") return value > 0;
    if (key == "cache_error") return value != 0;
    return true;
}

// The single decimal digit after "cdn_type=" in a URL; -1 otherwise.
int cdnTypeOf(const std::string& url) { return parseQueryValue(url.c_str(), "cdn_type="); }

} // namespace

// The manager may be null; sessions then get plain logs, and nothing is released or notified. When
// given, it must outlive this object, whose destructor still calls it.
MDLTaskLog::MDLTaskLog(MDLLogManager* manager) : MDLLogBase(kMDLLogTypeTask), mManager(manager) {}

MDLTaskLog::~MDLTaskLog() {
    std::map<long long, Session> sessions;
    {
        // The map is emptied under the data lock and then worked on as a local copy, so neither a
        // session's own lock nor releaseLog is entered with mDataMutex held.
        std::lock_guard<std::mutex> lock(mDataMutex);
        sessions.swap(mSessions);
    }
    for (auto& entry : sessions) {
        MDLDownloaderLog* log = entry.second.log.get();
        // Under the log's lock: a sampler reading this task log through the
        // father pointer holds it.
        log->lock();
        // The downloader log is shared and can outlive this task log, so its pointer back must be
        // cleared before this object goes away.
        log->setFatherLog(nullptr);
        log->unlock();
        if (mManager) mManager->releaseLog(entry.second.log, false);
    }
    std::lock_guard<std::mutex> lock(mCostMutex);
    mCostEntries.clear();
}

void MDLTaskLog::updateStrValue(int key, const std::string& value) {
    if (!isKeptSlot(key)) return;
    std::lock_guard<std::mutex> lock(mDataMutex);
    mSlots[key] = value;
}

// The caller holds mDataMutex, as for the other methods ending in _l; the mutex is not recursive,
// so these must not call the public getters.
std::string MDLTaskLog::slot_l(int key) const {
    auto it = mSlots.find(key);
    return it == mSlots.end() ? std::string() : it->second;
}

std::string MDLTaskLog::getStrValue(int key) {
    std::lock_guard<std::mutex> lock(mDataMutex);
    if (key == kSlotDownList) return downList_l();
    if (key == kSlotFinalIps) return finalIps_l();
    return isKeptSlot(key) ? slot_l(key) : std::string();
}

// sessionStart passes configuration fields on to a session when it starts, so a later replacement
// does not change the sessions already running.
void MDLTaskLog::setTaskConfig(std::shared_ptr<MDLTaskConfig> config) {
    std::lock_guard<std::mutex> lock(mDataMutex);
    mConfig = std::move(config);
}

std::shared_ptr<MDLTaskConfig> MDLTaskLog::getTaskConfig() {
    std::lock_guard<std::mutex> lock(mDataMutex);
    return mConfig;
}

// Registers a session under its id and makes it the current one. An id still in the map is
// ignored, even if its session has ended. Room is made before the new log is added, so the new
// session itself cannot be the one chosen for removal.
void MDLTaskLog::sessionStart(long long id) {
    std::lock_guard<std::mutex> lock(mDataMutex);
    if (mSessions.count(id)) return;
    int limit = kDefaultMaxSessions;
    if (mManager) {
        const int configured = mManager->getConfigCenter()->tmp_max_download_cnt.get();
        if (configured >= 1 && configured <= 999) limit = configured;
    }
    // The size is read once because the loop below shrinks the map. With 10 held and a limit of 10
    // it runs once; if the limit has dropped to 4 it runs 7 times, leaving 3 and the new one.
    // Active sessions are merely marked, so the map can stay above the limit until they end.
    const size_t held = mSessions.size();
    if (held >= static_cast<size_t>(limit)) {
        for (size_t i = 0; i < held - static_cast<size_t>(limit) + 1; ++i) popLastLog_l();
    }

    std::shared_ptr<MDLDownloaderLog> log;
    // The cast is unchecked: getLog must return a downloader log for this type. A null result
    // falls through to a plain log.
    if (mManager) log = std::static_pointer_cast<MDLDownloaderLog>(mManager->getLog(kMDLLogTypeDownloader));
    if (!log) log = std::make_shared<MDLDownloaderLog>();
    log->setFatherLog(this);
    log->start_t = getCurrentTime();
    // The count before it is raised, so the index grows in starting order; popLastLog_l uses it to
    // tell sessions with equal start times apart.
    log->index = sessionsStarted.get();
    sessionsStarted += 1;
    if (mConfig) {
        log->trackType = mConfig->srcType;
        log->taskType = mConfig->requestPriority;
        log->updateStrValue(2, mConfig->taskKey);
        log->updateStrValue(4, mConfig->fileKey);
        log->updateStrValue(3, mConfig->rawKey);
        log->updateStrValue(1, mConfig->traceId);
        log->speedReportInterval = mConfig->speedTestInterval;
    }
    log->range_req_id = id;
    mSessions.emplace(id, Session{log, true});
    // stopSession subtracts this from a session's duration, so time spent before this session must
    // not remain in it.
    innerCostTime = 0;
    curSessionId = static_cast<int32_t>(id);
}

// Gives up the newest unmarked session, which keeps the earliest ones in the record. With start
// times 100, 250, 250 and indexes 0, 1, 2 it picks index 2. Marked sessions are passed over, so
// repeated calls pick different ones; when all are marked nothing happens.
void MDLTaskLog::popLastLog_l() {
    auto chosen = mSessions.end();
    for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
        const MDLDownloaderLog& log = *it->second.log;
        if (log.marked.get()) continue;
        if (chosen == mSessions.end()) {
            chosen = it;
            continue;
        }
        const MDLDownloaderLog& best = *chosen->second.log;
        if (log.start_t.get() > best.start_t.get() ||
            (log.start_t.get() == best.start_t.get() && log.index.get() > best.index.get())) {
            chosen = it;
        }
    }
    if (chosen == mSessions.end()) return;
    if (chosen->second.active) {
        chosen->second.log->marked = 1; // released when its session ends
        return;
    }
    // A copy of the pointer, because erasing the entry destroys the one in the map and releaseLog
    // still needs the log.
    std::shared_ptr<MDLDownloaderLog> log = chosen->second.log;
    mSessions.erase(chosen);
    if (mManager) mManager->releaseLog(log, false);
}

// Removes a session and counts it as folded, which takes it out of getTotalRangeCnt. The iterator
// and references into the entry are dead afterwards. releaseLog runs with mDataMutex held, so it
// must not come back to a method of this task log that locks.
void MDLTaskLog::dropSession_l(std::map<long long, Session>::iterator it) {
    std::shared_ptr<MDLDownloaderLog> log = it->second.log;
    mSessions.erase(it);
    sessionsFolded += 1;
    if (mManager) mManager->releaseLog(log, false);
}

void MDLTaskLog::sessionEnd(long long id) {
    // Must come first: it takes mDataMutex itself, and it skips inactive sessions, so after the
    // flag below is cleared the last speed figures would be lost.
    tryNotifySpeedInfo(id, false);
    std::lock_guard<std::mutex> lock(mDataMutex);
    auto it = mSessions.find(id);
    // A second end for the same id stops here, so its bytes are not added to the cost list twice.
    if (it == mSessions.end() || !it->second.active) return;
    it->second.active = false;
    MDLDownloaderLog& log = *it->second.log;
    log.end_t = getCurrentTime();
    // Done before the session may be dropped below, so cost_log still contains the bytes of
    // sessions that are no longer listed.
    updateCost(&log);
    log.flush(); // the download-end fan-out

    if (log.marked.get()) {
        // Return straight after dropping: `log` refers to an object that the erased entry may have
        // been the last to own.
        dropSession_l(it);
        return;
    }
    // Sessions that received data stay, as do those without an error and with a known type. With
    // off 1000, a down_pos of 1001 is kept whatever the error; a down_pos of 1000 with an error
    // goes on to the folding below. Type -1 without data is dropped without being counted on
    // another session.
    if (log.down_pos.get() > log.off.get() || (log.err.get() == 0 && log.type.get() != -1)) return;
    if (log.type.get() == -1) {
        dropSession_l(it);
        return;
    }
    // Failed without data: folded into an earlier session with the same error.
    for (auto& other : mSessions) {
        if (other.first == id) continue;
        MDLDownloaderLog& earlier = *other.second.log;
        // The first match in id order takes the count, whether that session has ended or not.
        // Without a match the failed session stays as an entry of its own. The return is required,
        // since dropping erases from the map being walked.
        if (earlier.err.get() == log.err.get()) {
            earlier.err_count += 1;
            dropSession_l(it);
            return;
        }
    }
}

// Reports speed lines for one active session, or for all active ones when id is -1; dueOnly is
// handed on to getSpeedInfo. Lines are collected under mDataMutex and sent without it, so a
// receiver may query this task log. When called through the holder's sessionEnd the holder's mutex
// is still held, so a receiver must not call the holder then.
void MDLTaskLog::tryNotifySpeedInfo(long long id, bool dueOnly) {
    struct Line {
        int elapsed;
        int bytes;
        std::string text;
    };
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> lock(mDataMutex);
        if (!mConfig || mConfig->fileKey.empty()) return;
        for (auto& entry : mSessions) {
            if (!entry.second.active || (id != -1 && entry.first != id)) continue;
            long long bytes = 0, elapsed = 0, start = 0, end = 0;
            std::string kind;
            if (entry.second.log->getSpeedInfo(bytes, elapsed, start, end, kind, dueOnly) != 0) continue;
            // Comma-separated, in the order source type, file key, bytes, elapsed, kind, start,
            // end, buffer fill, buffer capacity: source type 0, key "a", 4096 bytes in 500 begin
            // "0,a,4096,500,". The text keeps the 64-bit values, while the numbers sent beside it
            // are narrowed to int.
            std::string text = std::to_string(mConfig->srcType) + "," + mConfig->fileKey + "," +
                               std::to_string(bytes) + "," + std::to_string(elapsed) + "," + kind + "," +
                               std::to_string(start) + "," + std::to_string(end) + "," +
                               std::to_string(memBufFill.get()) + "," + std::to_string(memBufCapacity.get());
            lines.push_back(Line{static_cast<int>(elapsed), static_cast<int>(bytes), std::move(text)});
        }
    }
    // Sent after the lock is released.
    if (!mManager) return;
    for (const Line& line : lines) {
        mManager->onNotifyInfo(kMDLNotifySpeedLine, line.elapsed, line.bytes, line.text.c_str());
    }
}

// Also finds ended sessions that are still held. The returned pointer keeps the log alive even if
// the session is dropped afterwards.
std::shared_ptr<MDLDownloaderLog> MDLTaskLog::getDownloaderLog(long long id) {
    std::lock_guard<std::mutex> lock(mDataMutex);
    auto it = mSessions.find(id);
    return it == mSessions.end() ? nullptr : it->second.log;
}

int MDLTaskLog::workingNumber() {
    std::lock_guard<std::mutex> lock(mDataMutex);
    int count = 0;
    for (const auto& entry : mSessions) count += entry.second.active ? 1 : 0;
    return count;
}

// Both conditions matter: a task can have its end time while sessions still run, and a moment
// without active sessions does not mean the task is over. workingNumber takes mDataMutex, so the
// caller must not hold it.
bool MDLTaskLog::allDownLogFinished() { return end_t.get() != 0 && workingNumber() == 0; }

// Without a configuration nothing matches, not even an empty trace id.
bool MDLTaskLog::isMatchTraceId(const std::string& traceId) {
    std::lock_guard<std::mutex> lock(mDataMutex);
    return mConfig && mConfig->traceId == traceId;
}

std::string MDLTaskLog::getTraceId() {
    std::lock_guard<std::mutex> lock(mDataMutex);
    return mConfig ? mConfig->traceId : std::string();
}

int MDLTaskLog::getSourceType() {
    std::lock_guard<std::mutex> lock(mDataMutex);
    return mConfig ? mConfig->srcType : -1;
}

bool MDLTaskLog::needCache() {
    std::lock_guard<std::mutex> lock(mDataMutex);
    return mConfig && mConfig->requestPriority == 1;
}

// Five started and two folded give 3. The floor of 0 matters because generateLog casts the result
// to unsigned.
int MDLTaskLog::getTotalRangeCnt() { return std::max(0, sessionsStarted.get() - sessionsFolded.get()); }

// Adds a finished session to the entry with the same loader type, CDN type and host, or opens a
// new one. Two sessions alike in all three with 300 and 200 CDN bytes become one entry with 500.
// sessionEnd calls this with mDataMutex held, so nothing here may take that mutex.
void MDLTaskLog::updateCost(MDLDownloaderLog* log) {
    // Read before the cost lock, which is taken alone.
    const std::string url = log->slot(13);
    CostEntry entry;
    entry.loaderType = log->type.get();
    entry.cdnType = cdnTypeOf(url);
    entry.host = urlHost(url);
    entry.soSize = log->soValue.get();
    entry.p2pBytes = log->p2p_size.get();
    entry.sdkBytes = log->sdk_size.get();
    entry.cdnBytes = log->cdn_size.get();
    entry.n80Bytes = log->n80_size.get();
    // A negative down_pos counts as nothing read.
    entry.readBytes = log->down_pos.get() >= 0 ? log->downloadedBytes() : 0;

    std::lock_guard<std::mutex> lock(mCostMutex);
    for (CostEntry& existing : mCostEntries) {
        if (existing.loaderType != entry.loaderType || existing.cdnType != entry.cdnType || existing.host != entry.host) {
            continue;
        }
        existing.cdnBytes += entry.cdnBytes;
        existing.p2pBytes += entry.p2pBytes;
        existing.sdkBytes += entry.sdkBytes;
        existing.n80Bytes += entry.n80Bytes;
        existing.soSize += entry.soSize;
        existing.readBytes += entry.readBytes;
        return;
    }
    mCostEntries.push_back(entry);
}

std::string MDLTaskLog::getCostLog() {
    Json::Value list(Json::arrayValue);
    {
        std::lock_guard<std::mutex> lock(mCostMutex);
        for (const CostEntry& entry : mCostEntries) {
            // Entries without CDN, P2P, n80 or read bytes are left out; SDK bytes or a so size
            // alone do not keep one. If none remains the result is "", and generateLog then omits
            // the key.
            if (entry.cdnBytes + entry.p2pBytes + entry.n80Bytes <= 0 && entry.readBytes <= 0) continue;
            Json::Value item(Json::objectValue);
            item["host"] = entry.host;
            item["loader_type"] = entry.loaderType;
            item["cdn_type"] = entry.cdnType;
            item["cdn_size"] = Json::Int64(entry.cdnBytes);
            item["p2p_size"] = Json::Int64(entry.p2pBytes);
            item["sdk_size"] = Json::Int64(entry.sdkBytes);
            item["n80_size"] = Json::Int64(entry.n80Bytes);
            item["read_size"] = Json::Int64(entry.readBytes);
            item["so_size"] = entry.soSize;
            list.append(item);
        }
    }
    return list.empty() ? std::string() : mdlCompactJson(list);
}

std::string MDLTaskLog::downList_l() {
    Json::Value list(Json::arrayValue);
    for (auto& entry : mSessions) {
        MDLDownloaderLog& log = *entry.second.log;
        if (log.type.get() == -1) continue;
        list.append(log.downListObject());
    }
    return list.empty() ? std::string() : mdlCompactJson(list);
}

// Each address is followed by a comma, the last one too, as in "a,b,". Sessions come in id order
// and repeated addresses are kept.
std::string MDLTaskLog::finalIps_l() {
    std::string ips;
    for (auto& entry : mSessions) {
        const std::string ip = entry.second.log->slot(17);
        if (!ip.empty()) ips += ip + ",";
    }
    return ips;
}

// Builds the final record from parts that each take their own lock, so it is not one atomic
// picture if sessions are still changing. Returns "" when no download is listed, the kind is 2 and
// the configuration switch is on, all three together.
std::string MDLTaskLog::generateLog() {
    const std::string downList = getStrValue(kSlotDownList);
    const int32_t suppress = mManager ? mManager->getConfigCenter()->tmp_disable_preload_cache_log.get() : 0;
    if (downList.empty() && suppress != 0 && kind.get() == 2) return std::string();

    Json::Value root(Json::objectValue);
    // Stored as a string holding JSON, not as a nested array, so a reader has to parse it a second
    // time; cost_log works the same way.
    if (!downList.empty()) root["down_list"] = downList;
// Expands to one statement per row of the field list. The field name doubles as the JSON key, so
// renaming a field changes the record, and a new row is reported without further code here. T
// selects the matching jsonNumber.
#define MDL_TASK_RECORD_MEMBER(name, T, initial)                                                                       \
    if (reported<T>(#name, name.get())) root[#name] = jsonNumber<T>(name.get());
    MDL_TASK_LOG_FIELDS(MDL_TASK_RECORD_MEMBER)
#undef MDL_TASK_RECORD_MEMBER
    root["total_range_cnt"] = Json::UInt(static_cast<uint32_t>(getTotalRangeCnt()));
    {
        std::lock_guard<std::mutex> lock(mDataMutex);
        for (const auto& entry : kReportedSlots) {
            // slot_l and not getStrValue, which would lock mDataMutex again and deadlock.
            const std::string text = slot_l(entry.slot);
            if (!text.empty()) root[entry.key] = text;
        }
    }
    const std::string cost = getCostLog();
    if (!cost.empty()) root["cost_log"] = cost;
    root["sdk_version"] = kMDLSdkVersion;
    root["log_type"] = "bb_task";
    return mdlCompactJson(root);
}

// Describes the task as it stands now, with the current session's details if that session is still
// held. Everything is read under mDataMutex, so only helpers ending in _l may be used on this
// object.
std::string MDLTaskLog::snapshot() {
    std::lock_guard<std::mutex> lock(mDataMutex);
    if (!mConfig) return std::string();
    auto current = mSessions.find(static_cast<long long>(curSessionId.get()));
    const bool haveSession = current != mSessions.end();
    // Without a current session there is a record only when the cache reaches past the requested
    // end: endOff 5000 with cache_hit_off 3000 gives "", with 8000 it gives the short form that
    // reports downloading 0.
    if (!haveSession && mConfig->endOff >= cache_hit_off.get()) return std::string();

    Json::Value root(Json::objectValue);
    root["cur_req_pos"] = Json::UInt64(static_cast<uint64_t>(mConfig->off));
    root["cur_end_pos"] = Json::UInt64(static_cast<uint64_t>(mConfig->endOff));
    root["reply_size"] = Json::Int64(consum_size_cache.get() + consum_size_net.get());
    root["file_key"] = mConfig->fileKey;
    // The length learnt from the network wins when positive, otherwise the cached one is used; the
    // holder's fileSize follows the same rule.
    const int64_t netLength = net_content_length.get();
    root["fs"] = Json::Int64(netLength > 0 ? netLength : cache_content_length.get());
    root["req_t"] = Json::Int64(start_t.get());
    root["end_t"] = Json::Int64(end_t.get());
    root["cur_cache_pos"] = Json::Int64(cache_hit_off.get());
    root["cache_type"] = cache_type.get();
    root["mem_buffer_len"] = memBufFill.get();
    // Data on disk that has not been sent yet. A diskEnd of 900 with a sendOffset of 1000 gives
    // -100, reported as 0.
    const int64_t diskBuffered = diskEnd.get() - sendOffset.get();
    root["disk_buffer_len"] = Json::Int64(diskBuffered > 0 ? diskBuffered : 0);
    root["send_offset"] = Json::Int64(sendOffset.get());
    root["last_read_time"] = Json::Int64(upperlayer_last_read_time.get());
    const std::string lastIps = finalIps_l();
    if (!lastIps.empty()) root["last_ip_list"] = lastIps;

    if (!haveSession) {
        root["downloading"] = 0;
        return mdlStyledJson(root);
    }
    MDLDownloaderLog& log = *current->second.log;
    const std::string url = log.slot(13);
    const std::string host = url.empty() ? std::string() : urlHost(url);
    if (!host.empty()) {
        root["host"] = host;
        root["cur_host"] = host;
    }
    root["down_pos"] = Json::Int64(log.down_pos.get());
    root["is_socrf"] = log.socket_reuse.get();
    const int64_t now = getCurrentTime();
    const int64_t started = log.start_t.get();
    // The check prevents a division by zero and a negative speed; the key is then absent. 50000
    // bytes over 200 clock units give 250, with fractions cut off.
    if (started < now) root["speed"] = Json::Int64(log.downloadedBytes() / (now - started));
    root["err_code"] = log.err.get();
    root["status_code"] = log.status_code.get();
    root["quic_error_code"] = log.quic_error_code.get();
    root["quic_fallback_reason"] = log.quic_fallback_reason.get();
    // A phase starts where the previous one ended: the session's start serves as the DNS time, and
    // the DNS end as the start of the TCP connection.
    root["dns_t"] = Json::Int64(started);
    root["tcp_con_start_t"] = Json::Int64(log.dns_et.get());
    root["tcp_con_t"] = Json::Int64(log.tcp_et.get());
    root["tcp_first_pack_t"] = Json::Int64(log.tcp_fp.get());
    root["http_first_body_t"] = Json::Int64(log.http_fp.get());
    root["http_open_end_t"] = Json::Int64(log.http_open_et.get());
    root["handle_redirect_for_quicloader"] = log.handle_redirect_for_quicloader.get();
    root["dns_type"] = log.dns_type.get();
    const struct {
        int slot;
        const char* key;
    } strings[] = {{22, "re_url"}, {14, "ip_list"},  {17, "cur_ip"},        {26, "cdn_cache"}, {35, "client_info"},
                   {43, "desc"},   {55, "qoe_info"}, {57, "quic_eagle_id"}, {58, "quic_uu_id"}};
    for (const auto& entry : strings) {
        const std::string text = log.slot(entry.slot);
        if (!text.empty()) root[entry.key] = text;
    }
    root["cdn_type"] = log.type.get();
    root["last_req_offset"] = Json::Int64(log.off.get());
    root["downloading"] = log.end_t.get() == 0 ? 1 : 0;
    return mdlStyledJson(root);
}

// Null selects the shared log manager. The methods below use mManager unchecked, so it has to be
// valid from here on.
MDLTaskLogHolder::MDLTaskLogHolder(MDLLogManager* manager)
    : mManager(manager ? manager : MDLSingletonsHolder::getInstance()->getLogManager()) {}

MDLTaskLogHolder::~MDLTaskLogHolder() {
    std::list<std::shared_ptr<MDLTaskLog>> logs;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Logs are released below whether finished or not. Parked ones are in mInUse as well, so
        // clearing mParked loses none, and releasing after the lock is gone keeps the manager call
        // outside mMutex.
        logs.swap(mInUse);
        mParked.clear();
    }
    for (const auto& log : logs) mManager->releaseLog(log, true);
}

// Hands out a log and puts it at the back of mInUse, which makes it the target of later
// sessionStart and fileSize calls. It receives the configuration set at this moment; a later
// setTaskConfig on the holder does not reach it.
std::shared_ptr<MDLTaskLog> MDLTaskLogHolder::getTaskLog() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<MDLTaskLog> log = std::static_pointer_cast<MDLTaskLog>(mManager->getLog(kMDLLogTypeTask));
    log->serial = mSerial++;
    // Without a configuration the id becomes the largest uint64.
    log->bbl_id = mConfig ? static_cast<uint64_t>(mConfig->logId) : static_cast<uint64_t>(-1);
    log->setTaskConfig(mConfig);
    const std::string userAgentGroup = mManager->getConfigCenter()->getStrValue(MDLConfigKey::cfg_ua_group_name);
    if (!userAgentGroup.empty()) log->updateStrValue(41, userAgentGroup);
    mInUse.push_back(log);
    return log;
}

// `log` must be the caller's own pointer and not a reference to a list element: removal destroys
// the elements before releaseLog uses it. The caller holds mMutex.
void MDLTaskLogHolder::release_l(const std::shared_ptr<MDLTaskLog>& log) {
    mInUse.remove(log);
    mParked.remove(log);
    mManager->releaseLog(log, true);
}

// Releases a finished log at once and parks an unfinished one. A task given back with two running
// sessions stays in both lists, so their events still find it, and the end of the second releases
// it if its end time is set. Logs not in use here, such as one given back and released before, are
// ignored.
void MDLTaskLogHolder::giveBackLog(std::shared_ptr<MDLTaskLog>& log) {
    if (!log) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (std::find(mInUse.begin(), mInUse.end(), log) == mInUse.end()) return;
    if (log->allDownLogFinished()) {
        release_l(log);
    } else if (std::find(mParked.begin(), mParked.end(), log) == mParked.end()) {
        mParked.push_back(log);
    }
}

void MDLTaskLogHolder::setTaskConfig(std::shared_ptr<MDLTaskConfig> config) {
    std::string activeVid;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mConfig = config;
        // The active video changes only for a play request whose readSource still has its default
        // of -100. The manager is told after the lock is released.
        if (config && config->requestPriority == 1 && config->readSource == -100) activeVid = config->rawKey;
    }
    if (!activeVid.empty()) mManager->updateActiveVid(activeVid);
}

// Returns the task log that holds session `id` and puts the session's log in `out`; both are null
// when there is none. The direction matters when two task logs hold the same id: ending and
// stopping take the oldest, updates and queries the newest. The caller holds mMutex.
std::shared_ptr<MDLTaskLog> MDLTaskLogHolder::holding_l(long long id, bool newestFirst,
                                                        std::shared_ptr<MDLDownloaderLog>& out) {
    auto find = [&](const std::shared_ptr<MDLTaskLog>& log) {
        out = log->getDownloaderLog(id);
        return out != nullptr;
    };
    if (newestFirst) {
        for (auto it = mInUse.rbegin(); it != mInUse.rend(); ++it) {
            if (find(*it)) return *it;
        }
    } else {
        for (const auto& log : mInUse) {
            if (find(log)) return log;
        }
    }
    out.reset();
    return nullptr;
}

void MDLTaskLogHolder::sessionStart(long long id) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Remembered even when no task log is in use; generateLastConnInfo looks the session up by it.
    mCurrentSession = id;
    if (mInUse.empty()) return;
    mInUse.back()->sessionStart(id);
    mManager->newDownload();
}

void MDLTaskLogHolder::sessionEnd(long long id) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<MDLDownloaderLog> session;
    std::shared_ptr<MDLTaskLog> log = holding_l(id, false, session);
    if (!log) return;
    log->sessionEnd(id);
    // A finished log that is not parked is left alone, because its user has not given it back yet.
    // The local pointers keep both logs alive through the release.
    if (log->allDownLogFinished() && std::find(mParked.begin(), mParked.end(), log) != mParked.end()) release_l(log);
}

// Belongs before sessionEnd: an ended session is still found if it was kept, but one that
// sessionEnd dropped gets no speed sample or score.
void MDLTaskLogHolder::sessionStop(long long id) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<MDLDownloaderLog> session;
    std::shared_ptr<MDLTaskLog> log = holding_l(id, false, session);
    if (log) stopSession(*log, *session, id);
}

// Feeds a stopped session's result to the network manager and stores the score and speeds it
// returns. stopTime doubles as the flag that this has been done, so a repeated stop has no effect.
// A session without data, or without a network manager, gets its stop time and nothing more.
void MDLTaskLogHolder::stopSession(MDLTaskLog& task, MDLDownloaderLog& log, long long id) {
    if (log.stopTime.get() != 0) return;
    const int64_t endTime = log.end_t.get();
    // If the session has already ended its end time is used, so the idle time since then does not
    // lower the measured speed.
    const int64_t stopTime = endTime != 0 ? endTime : getCurrentTime();
    log.stopTime = stopTime;

    IMDLNetWorkManager* network = mManager->getNetWorkManager();
    const int64_t off = log.off.get();
    const int64_t position = log.down_pos.get();
    if (position <= off || !network) return;

    MDLConfigCenter& config = *mManager->getConfigCenter();
    // Converted to milliseconds with the remainder cut off: 2500 becomes 2.
    const int64_t innerCostMs = task.innerCostTime.get() / 1000;
    const std::string url = log.slot(13);
    const std::string host = urlHost(url);
    if (config.cfg_enable_speed_engine.get() != 0) {
        const MDLNetworkType networkType = static_cast<MDLNetworkType>(config.cfg_net_access_type.get());
        const MDLDownloaderId downloader = static_cast<MDLDownloaderId>(config.cfg_net_sub_type.get());
        const SpeedSampleItem sample(off, position, log.ratioStartPos.get(), log.ratioEndPos.get(), log.start_t.get(),
                                     stopTime, log.ratioStartTime.get(), log.ratioEndTime.get(), innerCostMs,
                                     log.status_code.get(), log.http_fp.get(), host, log.slot(2), log.slot(3),
                                     log.slot(4), log.taskType.get(), log.socket_reuse.get(), getCurrentTime(), id,
                                     log.slot(1));
        // The sample goes in before the speeds are queried, so that they can take this session
        // into account.
        network->onRecvedDataWithType(sample, networkType, downloader);
        if (IMDLNetSpeedEngine* engine = network->getSpeedEngine()) {
            if (config.cfg_enable_sample_log.get() != 0) {
                log.updateStrValue(44, engine->getSpeedInfoJson(networkType, downloader));
            }
            // The numbers are cast to the engine's enums: 0, 1, 2 choose the real, short and long
            // figures, and 0 or 1 the plain or ratio samples. Changing the enumerators' values
            // would silently store the wrong figures.
            const auto speed = [&](int algorithm, int sampleType) {
                return static_cast<int64_t>(engine->getSpeed(networkType, downloader,
                                                             static_cast<MDLSpeedPredictAlgType>(algorithm),
                                                             static_cast<MDLSpeedSampleType>(sampleType)));
            };
            task.real_speed = speed(0, 0);
            task.real_speed_ratio = speed(0, 1);
            task.short_speed = speed(1, 0);
            task.short_speed_ratio = speed(1, 1);
            task.long_speed = speed(2, 0);
            task.long_speed_ratio = speed(2, 1);
            if (task.range_num.get() == 1) task.first_range_speed = task.real_speed.get();
        }
    }

    // Bytes and net duration: off 1000, position 51000, start 10000, stop 10600 and an inner cost
    // of 100 give 50000 bytes in 500 ms. This part runs even when the speed engine is switched
    // off.
    SpeedRecordItem record(position - off, stopTime - log.start_t.get() - innerCostMs, log.start_t.get(),
                           log.type.get(), log.taskType.get());
    record.socketReused = log.socket_reuse.get() != 0;
    record.firstConnectedIp = log.slot(16);
    record.finalConnectedIp = log.slot(17);
    record.errorCode = log.err.get();
    record.url = url;
    log.score = network->updateCDNNodeScore(record);

    MDLIPListSortInfo info;
    // Zero means that `info` was filled; on another result the session's fields keep their
    // previous values.
    if (network->getMDLIPListSortInfo(log.slot(14), url, info) == 0) {
        log.ip_list_first_diff = info.firstDiff;
        log.probe_counts = info.probeCount;
        log.updateStrValue(51, info.sortedIps);
        log.updateStrValue(52, info.failureCounts);
        log.updateStrValue(53, info.speeds);
        log.updateStrValue(54, info.useCounts);
    }
}

void MDLTaskLogHolder::updateSessionState(long long id, int key, const MDLValue& value) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<MDLDownloaderLog> session;
    std::shared_ptr<MDLTaskLog> log = holding_l(id, true, session);
    if (!log) return;
    // Held in a local pointer so that the raw pointer passed on stays valid during the call, even
    // if the task log is given another configuration. It may be null.
    const std::shared_ptr<MDLTaskConfig> config = log->getTaskConfig();
    session->updateSessionState(key, value, config.get());
}

// Start, DNS end, TCP end and first packet times of the session started last, each followed by a
// comma, with -1 for a step not reached: 1000, 1020, 0, 0 give "1000,1020,-1,-1,". The result is
// "" once that session is no longer held.
std::string MDLTaskLogHolder::generateLastConnInfo() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<MDLDownloaderLog> session;
    if (!holding_l(mCurrentSession, true, session)) return std::string();
    std::string info;
    for (int64_t value : {session->start_t.get(), session->dns_et.get(), session->tcp_et.get(), session->tcp_fp.get()}) {
        info += std::to_string(value == 0 ? -1 : value) + ",";
    }
    return info;
}

int64_t MDLTaskLogHolder::fileSize() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mInUse.empty()) return -1;
    const MDLTaskLog& log = *mInUse.back();
    const int64_t netLength = log.net_content_length.get();
    return netLength > 0 ? netLength : log.cache_content_length.get();
}

// Key 0, the download position, is the one supported. -1 stands for both an unsupported key and an
// unknown session.
int64_t MDLTaskLogHolder::querySessionValueI(long long id, int key, const char*) {
    if (key != 0) return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<MDLDownloaderLog> session;
    if (!holding_l(id, true, session)) return -1;
    return session->down_pos.get();
}

// No key has a text value, so a caller has to be ready for null.
char* MDLTaskLogHolder::querySessionValueS(long long, int, const char*) { return nullptr; }

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
