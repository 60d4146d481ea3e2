#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "loader/core/MDLLogBase.h"

namespace Json {
class Value;
}

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

class MDLDownloaderLog;
class MDLLogManager;
class MDLTaskConfig;
class MDLValue;

// The task-wide figures of a task log, reported in its record:
// X(name, type, initial). The name is the record's key.
#define MDL_TASK_LOG_FIELDS(X)                                                                                         \
    X(start_t, int64_t, 0)                                                                                             \
    X(end_t, int64_t, 0)                                                                                               \
    X(crc_error, int32_t, 0)                                                                                           \
    X(force_https, int32_t, 0)                                                                                         \
    X(is_hijack_err, int32_t, 0)                                                                                       \
    X(err_code, int32_t, 0)                                                                                            \
    X(is_call_f_api, int32_t, 0)                                                                                       \
    X(paause_c, int32_t, 0)                                                                                            \
    X(pause_wd_c, int32_t, 0)                                                                                          \
    X(resume_c, int32_t, 0)                                                                                            \
    X(net_status_code, int32_t, 0)                                                                                     \
    X(quic_protocol_downgraded, int32_t, 0)                                                                            \
    X(check_sum_level, int32_t, -1)                                                                                    \
    X(ac_check_level, int32_t, -1)                                                                                     \
    X(cache_type, int32_t, -1)                                                                                         \
    X(storage_mod, int32_t, -1)                                                                                        \
    X(enable_ioctrl, int32_t, -1)                                                                                      \
    X(serial, int32_t, -1)                                                                                             \
    X(cache_content_length, int64_t, -1)                                                                               \
    X(net_content_length, int64_t, -1)                                                                                 \
    X(consum_size_cache, int64_t, 0)                                                                                   \
    X(consum_size_net, int64_t, 0)                                                                                     \
    X(down_size, int64_t, 0)                                                                                           \
    X(cache_hit_off, int64_t, 0)                                                                                       \
    X(io_write_size, int64_t, 0)                                                                                       \
    X(io_read_size, int64_t, 0)                                                                                        \
    X(wr_mem_blocking_cnt, int64_t, 0)                                                                                 \
    X(disk_empty_hole_size, int64_t, 0)                                                                                \
    X(disk_used_size, int64_t, 0)                                                                                      \
    X(upperlayer_last_read_time, int64_t, 0)                                                                           \
    X(upperlayer_last_read_size, int64_t, 0)                                                                           \
    X(upperlayer_last_read_off, int64_t, -1)                                                                           \
    X(quic_init_tm, int64_t, -1)                                                                                       \
    X(bbl_id, uint64_t, 0)                                                                                             \
    X(nb_range_size, int64_t, 0)                                                                                       \
    X(cache_error, int32_t, 0)                                                                                         \
    X(quic_state, int32_t, 0)                                                                                          \
    X(pause_open, int32_t, 0)                                                                                          \
    X(block_cnt, int32_t, 0)                                                                                           \
    X(block_ression, int32_t, 0)                                                                                       \
    X(finish, int32_t, 0)                                                                                              \
    X(range_num, int32_t, 0)                                                                                           \
    X(sock_rcvbuff_size, int32_t, 0)                                                                                   \
    X(sock_sendbuf_size, int32_t, 0)                                                                                   \
    X(total_tcpconn_cnt, int32_t, 0)                                                                                   \
    X(dns_cache_size, int32_t, 0)                                                                                      \
    X(is_suppprt_v6, int32_t, 0)                                                                                       \
    X(block_sid, int32_t, -1)                                                                                          \
    X(tcp_nodelay, int32_t, -1)                                                                                        \
    X(sock_service_type, int32_t, -1)                                                                                  \
    X(real_speed, int64_t, 0)                                                                                          \
    X(real_speed_ratio, int64_t, 0)                                                                                    \
    X(short_speed, int64_t, 0)                                                                                         \
    X(short_speed_ratio, int64_t, 0)                                                                                   \
    X(long_speed, int64_t, 0)                                                                                          \
    X(long_speed_ratio, int64_t, 0)                                                                                    \
    X(first_range_speed, int64_t, 0)                                                                                   \
    X(wifi_v4_size, int64_t, 0)                                                                                        \
    X(wifi_v6_size, int64_t, 0)                                                                                        \
    X(mobile_v4_size, int64_t, 0)                                                                                      \
    X(mobile_v6_size, int64_t, 0)

// The record of one download task (type 3): task-wide figures that the
// download task and the storage holders write directly (relaxed atomics), one
// downloader log per download session, speed lines while sessions run (host
// code 700), the "bb_task" record at release and the play-log snapshot.
//
// The data lock guards the string slots, the session map and the
// configuration; the cost entries have their own lock, taken alone. Only the
// download task's thread changes the session map.
class MDLTaskLog : public MDLLogBase {
public:
    explicit MDLTaskLog(MDLLogManager* manager);
    // Releases every downloader log to the manager without a record.
    ~MDLTaskLog() override;

    // Slots 0, 7 "st_cfg", 8 "task_cfg", 9 "checksum", 10 "ori_crc",
    // 11 "com_crc", 12 "a_checksum", 38 "content_type", 40 "pc_ioctrl",
    // 41 "custom_ua", 45 "sto_stat", 46 "group_id", 56; key 31 reads the down
    // list, key 42 the final connection address of every session.
    void updateStrValue(int key, const std::string& value) override;
    std::string getStrValue(int key) override;

    void setTaskConfig(std::shared_ptr<MDLTaskConfig> config);
    std::shared_ptr<MDLTaskConfig> getTaskConfig();

    void sessionStart(long long id);
    void sessionEnd(long long id);
    // Speed lines of one session, or of every active one for id -1.
    void tryNotifySpeedInfo(long long id, bool dueOnly);
    std::shared_ptr<MDLDownloaderLog> getDownloaderLog(long long id);
    int workingNumber();
    // "end_t" is set and no session is active.
    bool allDownLogFinished();
    bool isMatchTraceId(const std::string& traceId);
    std::string getTraceId();
    // -1 without configuration.
    int getSourceType();
    // The configuration's request priority is 1 (a play).
    bool needCache();
    int getTotalRangeCnt();
    std::string getCostLog();
    // The play-log snapshot (styled JSON); "" when nothing is worth showing.
    std::string snapshot();
    // The "bb_task" record; "" when it is suppressed.
    std::string generateLog();

#define MDL_TASK_LOG_FIELD(name, T, initial) MDLRelaxed<T> name{initial};
    MDL_TASK_LOG_FIELDS(MDL_TASK_LOG_FIELD)
#undef MDL_TASK_LOG_FIELD

    MDLRelaxed<int32_t> kind{-1};
    MDLRelaxed<int32_t> memBufCapacity{-1};
    MDLRelaxed<int32_t> memBufFill{-1};
    MDLRelaxed<int32_t> curSessionId{-1};
    MDLRelaxed<int64_t> innerCostTime{0}; // microseconds
    MDLRelaxed<int64_t> sendOffset{0};
    MDLRelaxed<int64_t> diskEnd{0};
    MDLRelaxed<int32_t> sessionsStarted{0};
    MDLRelaxed<int32_t> sessionsFolded{0};
    MDLRelaxed<int32_t> taskEvent30{0};    // the value of the task's event 30; carried to the next log at a seek
    MDLRelaxed<int64_t> startUpValue{-1};  // the process's start-up value, taken by the first closing task

private:
    struct Session {
        std::shared_ptr<MDLDownloaderLog> log;
        bool active = true;
    };
    struct CostEntry {
        int loaderType;
        int cdnType;
        int soSize;
        int64_t p2pBytes;
        int64_t sdkBytes;
        int64_t cdnBytes;
        int64_t n80Bytes;
        int64_t readBytes;
        std::string host;
    };

    void popLastLog_l();
    // Removes a session and releases its log without a record.
    void dropSession_l(std::map<long long, Session>::iterator it);
    void updateCost(MDLDownloaderLog* log);
    std::string downList_l();
    std::string finalIps_l();
    std::string slot_l(int key) const;

    MDLLogManager* const mManager;
    std::shared_ptr<MDLTaskConfig> mConfig;  // under the data lock
    std::map<int, std::string> mSlots;       // under the data lock
    std::map<long long, Session> mSessions;  // under the data lock; ordered by id
    std::mutex mCostMutex;
    std::list<CostEntry> mCostEntries;
};

// The download task's keeper of task logs: hands them out, routes session
// facts into the sessions' downloader logs, and gives them back so that their
// records reach the host once their last session has ended.
//
// Locks: the holder's mutex, then the log manager's task-log lock, then a task
// log's data lock.
class MDLTaskLogHolder {
public:
    // The holder's log manager when null.
    explicit MDLTaskLogHolder(MDLLogManager* manager = nullptr);
    // Releases every task log in use with its record.
    virtual ~MDLTaskLogHolder();
    MDLTaskLogHolder(const MDLTaskLogHolder&) = delete;
    MDLTaskLogHolder& operator=(const MDLTaskLogHolder&) = delete;

    std::shared_ptr<MDLTaskLog> getTaskLog();
    void giveBackLog(std::shared_ptr<MDLTaskLog>& log);
    void setTaskConfig(std::shared_ptr<MDLTaskConfig> config);
    void sessionStart(long long id);
    void sessionStop(long long id);
    void sessionEnd(long long id);
    void updateSessionState(long long id, int key, const MDLValue& value);
    // "start_t,dns_et,tcp_et,tcp_fp," of the current session (0 written as -1).
    std::string generateLastConnInfo();
    // The newest task log's content length; -1 without one.
    int64_t fileSize();
    // Key 0: the session's downloaded position; -1 otherwise.
    int64_t querySessionValueI(long long id, int key, const char* info);
    // Always null.
    char* querySessionValueS(long long id, int key, const char* info);

private:
    // The oldest (or newest) task log in use that holds the session, and the session's log.
    std::shared_ptr<MDLTaskLog> holding_l(long long id, bool newestFirst, std::shared_ptr<MDLDownloaderLog>& out);
    // Releases a task log with its record and forgets it.
    void release_l(const std::shared_ptr<MDLTaskLog>& log);
    void stopSession(MDLTaskLog& task, MDLDownloaderLog& log, long long id);

    MDLLogManager* const mManager;
    std::shared_ptr<MDLTaskConfig> mConfig;
    int mSerial = 0;
    std::mutex mMutex;
    std::list<std::shared_ptr<MDLTaskLog>> mInUse;  // oldest first
    std::list<std::shared_ptr<MDLTaskLog>> mParked; // given back while downloads ran
    long long mCurrentSession = -1;
};

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
