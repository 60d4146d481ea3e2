#pragma once

#include <climits>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "loader/core/MDLLogBase.h"
#include "loader/core/MDLNotifyer.h"

namespace Json {
class Value;
}

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLTaskConfig;
class MDLValue;

// The numbers of a downloader log that the down list reports:
// X(name, type, initial). The name is the down-list key.
#define MDL_DOWNLOADER_LOG_FIELDS(X)                                                                                   \
    X(index, int32_t, 0)                                                                                               \
    X(type, int32_t, -1)                                                                                               \
    X(http_version, int32_t, -1)                                                                                       \
    X(start_t, int64_t, 0)                                                                                             \
    X(end_t, int64_t, 0)                                                                                               \
    X(off, int64_t, -1)                                                                                                \
    X(end_off, int64_t, -1)                                                                                            \
    X(err, int32_t, 0)                                                                                                 \
    X(err_count, int32_t, 0)                                                                                           \
    X(dns_st, int64_t, 0)                                                                                              \
    X(net_type, int32_t, -1)                                                                                           \
    X(net_id, int32_t, -1)                                                                                             \
    X(down_task_num, int32_t, -1)                                                                                      \
    X(dns_et, int64_t, 0)                                                                                              \
    X(dns_type, int32_t, -1)                                                                                           \
    X(tcp_st, int64_t, 0)                                                                                              \
    X(tcp_et, int64_t, 0)                                                                                              \
    X(tcp_fp, int64_t, 0)                                                                                              \
    X(socket_reuse, int32_t, 0)                                                                                        \
    X(socket_used_count, int32_t, 0)                                                                                   \
    X(tls_st, int64_t, 0)                                                                                              \
    X(tls_et, int64_t, 0)                                                                                              \
    X(tls_session_reuse, int32_t, 0)                                                                                   \
    X(at, int32_t, -1)                                                                                                 \
    X(http_open_et, int64_t, 0)                                                                                        \
    X(http_fp, int64_t, 0)                                                                                             \
    X(status_code, int32_t, -1)                                                                                        \
    X(down_pos, int64_t, -1)                                                                                           \
    X(tcp_window_size, int64_t, -1)                                                                                    \
    X(content_len, int64_t, -1)                                                                                        \
    X(req_check_t, int64_t, 0)                                                                                         \
    X(cus_verify_res, int32_t, -1)                                                                                     \
    X(lowspeed_cost_time, int64_t, 0)                                                                                  \
    X(lowspeed_load_size, int64_t, 0)                                                                                  \
    X(min_lowspeed, int32_t, -1)                                                                                       \
    X(socket_create_time, int32_t, -1)                                                                                 \
    X(socket_idle_time, int32_t, -1)                                                                                   \
    X(mo_time, int64_t, 0)                                                                                             \
    X(mo_load_size, int64_t, 0)                                                                                        \
    X(cdn_size, int64_t, 0)                                                                                            \
    X(p2p_size, int64_t, 0)                                                                                            \
    X(sdk_size, int64_t, 0)                                                                                            \
    X(n80_size, int64_t, 0)                                                                                            \
    X(port, int32_t, -1)                                                                                               \
    X(verify_ret, int32_t, INT32_MIN)                                                                                  \
    X(tls_err, int32_t, 0)                                                                                             \
    X(ed_rs, int32_t, 0)                                                                                               \
    X(ed_cb, int32_t, 0)                                                                                               \
    X(en_ed, int32_t, 0)                                                                                               \
    X(score, double, -1.0)                                                                                             \
    X(quic_error_code, int32_t, 0)                                                                                     \
    X(quic_fallback_reason, int32_t, -100)                                                                             \
    X(range_req_id, int64_t, -1)                                                                                       \
    X(open_timeout, int32_t, 0)                                                                                        \
    X(rw_timeout, int32_t, 0)                                                                                          \
    X(is_open_timeout, int32_t, 0)                                                                                     \
    X(is_rw_timeout, int32_t, 0)                                                                                       \
    X(ip_list_first_diff, int32_t, 0)                                                                                  \
    X(probe_counts, int32_t, 0)                                                                                        \
    X(custom_header_statue, int32_t, -1)                                                                               \
    X(handle_redirect_for_quicloader, int32_t, -1)                                                                     \
    X(tcp_rtt, int64_t, -1)                                                                                            \
    X(dns_reuse, int32_t, -1)                                                                                          \
    X(dns_expire_time, int64_t, -1)                                                                                    \
    X(n80_type, int32_t, 0)                                                                                            \
    X(pause_st, int64_t, 0)                                                                                            \
    X(pause_tt, int64_t, 0)                                                                                            \
    X(ui, int32_t, -1)

// The record of one download session: one connection's request for one byte
// range (type 4). Its task log opens it and feeds it through the session-state
// keys and the string slots; at the session's end the log manager hands it to
// the samplers, the CDN log and the sample log.
//
// The numbers are relaxed atomics: their single writer (the download task's
// thread) and the samplers, which read positions outside any lock, never see
// a torn value. The string slots, the pause pair and the speed-sample cursor
// are guarded by the data lock.
class MDLDownloaderLog : public MDLLogBase {
public:
    MDLDownloaderLog();

    void updateStrValue(int slot, const std::string& value) override;
    // Every slot but 32, 33, 34 and 36 (read only by the CDN record).
    std::string getStrValue(int slot) override;
    // Any slot, for the records of this log.
    std::string slot(int key);

    // Stores a session-state value (MDLTaskLogHolder::updateSessionState).
    // `config` gives key 17 its URL index; unknown keys are ignored.
    void updateSessionState(int key, const MDLValue& value, const MDLTaskConfig* config);

    // The bytes and time since the last sample. -1 without a report interval or
    // a first byte, or, when `dueOnly`, before the interval has passed.
    int getSpeedInfo(long long& bytes, long long& elapsedMs, long long& startOffset, long long& endOffset,
                     std::string& kindText, bool dueOnly);
    // The PCDN download instance's information text; "" for a plain download.
    std::string getP2PDownInfo();
    void setDownloadInstPtr(long long instance);

    // The down-list members. An open pause is counted into "pause_tt" up to now.
    Json::Value downListObject();
    // Bytes of the session: "down_pos" - "off".
    int64_t downloadedBytes() const { return down_pos.get() - off.get(); }

#define MDL_DOWNLOADER_LOG_FIELD(name, T, initial) MDLRelaxed<T> name{initial};
    MDL_DOWNLOADER_LOG_FIELDS(MDL_DOWNLOADER_LOG_FIELD)
#undef MDL_DOWNLOADER_LOG_FIELD

    MDLRelaxed<int32_t> trackType{-1};
    MDLRelaxed<int32_t> taskType{-1};
    MDLRelaxed<int32_t> soValue{0};
    MDLRelaxed<int32_t> stateValue29{-1};
    MDLRelaxed<int64_t> stateValue97{-1};
    MDLRelaxed<int32_t> marked{0};
    MDLRelaxed<int64_t> stopTime{0};
    MDLRelaxed<int64_t> ratioStartTime{0};
    MDLRelaxed<int64_t> ratioEndTime{0};
    MDLRelaxed<int64_t> ratioStartPos{0};
    MDLRelaxed<int64_t> ratioEndPos{0};
    MDLRelaxed<int64_t> speedReportInterval{0}; // ms
    MDLRelaxed<int64_t> downloadInstance{0};    // an IMDLDownloadInstance address

private:
    int64_t mLastSampleTime = 0; // under the data lock
    int64_t mLastSamplePos = -1;
    std::map<int, std::string> mSlots;
};

// Turns each successful plain CDN download into a compact record (code 6).
class MDLCDNLog {
public:
    explicit MDLCDNLog(MDLNotifyer* notifyer);

    void downStart(MDLLogBase* log);
    // Forgets the log; when it was listed, its record goes to the host.
    void downEnd(MDLLogBase* log);
    // Forgets the log without a record (a log released before its end).
    void forget(MDLLogBase* log);
    // The record of the first download in progress with the file key; "" for none.
    std::string getLog(const std::string& fileKey);
    // "" unless a plain (type 0) download answered 2xx.
    static std::string generateLog(MDLLogBase* log);

private:
    MDLNotifyer* const mNotifyer;
    std::mutex mMutex;
    std::list<MDLLogBase*> mLogs;
};

// Turns each successful download into a speed sample record (code 1004).
class MDLSampleLog {
public:
    explicit MDLSampleLog(MDLNotifyer* notifyer);

    void downEnd(MDLLogBase* log);
    // "" unless the download answered 2xx.
    static std::string generateLog(MDLLogBase* log);

private:
    MDLNotifyer* const mNotifyer;
};

// Downloads per active video, for the last 5 videos.
class MDLDownloaderCountRecord {
public:
    static constexpr size_t kMaxVideos = 5;

    virtual ~MDLDownloaderCountRecord();
    void updateActiveVid(const std::string& vid);
    void newDownload();
    // The video's count, removed once read; -1 for an unknown video.
    int getDownloadCount(const std::string& vid);

private:
    std::mutex mMutex;
    std::string mActiveVid;
    std::list<std::pair<std::string, int>> mCounts; // newest first
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
