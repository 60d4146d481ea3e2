// The QUIC and HTTPX transport options of an open whose URL asks for them.
// They only reach the FFmpeg build's QUIC/HTTPX protocols: no transport here
// reads them, and none of them touches the TLS checks of our own transport.

#include <cstdint>
#include <map>
#include <string>

extern "C" {
#include <libavutil/dict.h>
}

#include "player/demux/FFDemuxer.h"
#include "player/demux/FFDemuxerPrivate.h"

namespace com {
namespace xq {
namespace zvm {
namespace player {

namespace {

constexpr const char* kLogFile = "FFDemuxerQuic.cpp";
// The length is tested before an entry is added, so a logged line can run past this by one entry.
constexpr size_t kLogLineLength = 412;

enum class Rule { kFlag, kPositive, kNonNegative, kRange };

// One integer option: its dictionary name, the key its value is read from and the accepted range.
// Both bounds are inclusive and are what writeRows compares, so a new row needs them filled in
// even when its rule seems to say it all. A value outside them is not clamped: the option is then
// left out of the dictionary.
struct IntOption {
    const char* name;
    int key;
    Rule rule;
    int64_t low;
    int64_t high;
    // The default matters here: 0 lies inside the row's 0 to 1, so the option is written even when
    // the config holds nothing, while a player key without a value reads as -1 and a flag row is
    // skipped.
    bool fromConfig; // config 42200 (default 0) instead of a player key
};

// Written in this order, after the time-outs, "scfg_address" and the text
// options that come first.
constexpr int64_t kMax = INT64_MAX;
// A table of its own because "network_class" is written between this row and the next table.
const IntOption kLeading[] = {
    {"enable_protocol_downgrade", 25209, Rule::kFlag, 0, 1, false},
};
// Bounds at work: an init_mtu of 1460 is written and 1461 is dropped; a quic_session_rwnd of 16384
// is dropped and 16385 is written. The order of the rows is the order of the writes.
const IntOption kMiddle[] = {
    {"quic_cert_verify", 25211, Rule::kFlag, 0, 1, false},
    {"init_mtu", 25212, Rule::kRange, 1, 1460, false},
    {"enable_mtu_discovery", 25213, Rule::kFlag, 0, 1, false},
    {"init_rtt", 25214, Rule::kPositive, 1, kMax, false},
    {"max_crypto_retransmissions", 25215, Rule::kPositive, 1, kMax, false},
    {"max_crypto_retransmission_time_ms", 25216, Rule::kPositive, 1, kMax, false},
    {"max_retransmissions", 25217, Rule::kPositive, 1, kMax, false},
    {"max_retransmission_time_ms", 25218, Rule::kPositive, 1, kMax, false},
    {"max_ack_delay", 25219, Rule::kPositive, 1, kMax, false},
    {"min_received_before_ack_decimation", 25220, Rule::kPositive, 1, kMax, false},
    {"pad_hello", 25221, Rule::kFlag, 0, 1, false},
    {"unreliable_mode", 25222, Rule::kFlag, 0, 1, false},
    {"fix_willing_and_able_to_write", 25223, Rule::kFlag, 0, 1, false},
    {"fix_process_timer", 25224, Rule::kFlag, 0, 1, false},
    {"quic_read_block_timeout", 25225, Rule::kNonNegative, 0, kMax, false},
    {"quic_read_block_mode", 25226, Rule::kFlag, 0, 1, false},
    {"timer_version", 25229, Rule::kFlag, 0, 1, false},
    {"fix_stream_fin_and_rst", 25228, Rule::kFlag, 0, 1, false},
    {"quic_version", 25227, Rule::kRange, 39, kMax, false},
    {"quic_session_rwnd", 25230, Rule::kRange, 16385, kMax, false},
    {"quic_stream_rwnd", 25231, Rule::kRange, 16385, kMax, false},
    {"quic_send_buffer_size", 693, Rule::kRange, 65536, kMax, false},
    {"quic_recv_buffer_size", 692, Rule::kRange, 32768, kMax, false},
    {"quic_msg_info_upload", 694, Rule::kFlag, 0, 1, false},
    {"quic_msg_frame_lost", 695, Rule::kRange, 0, 2, false},
    {"quic_auto_tune_recv_window", 696, Rule::kFlag, 0, 1, false},
    {"quic_varn", 697, Rule::kFlag, 0, 1, false},
    {"quic_varn_event", 698, Rule::kFlag, 0, 1, false},
    {"quic_varn_time", 699, Rule::kNonNegative, 0, kMax, false},
    {"quic_log_level", 700, Rule::kRange, 0, 3, false},
    {"quic_thread_create_retry_times", 706, Rule::kNonNegative, 0, kMax, false},
    {"quic_thread_create_retry_interval", 707, Rule::kNonNegative, 0, kMax, false},
    {"quic_connect_optimize", 708, Rule::kFlag, 0, 1, false},
    {"quic_early_close", 711, Rule::kFlag, 0, 1, false},
    {"quic_fifo_auto_increase", 712, Rule::kFlag, 0, 1, false},
};
// "quic_config_json" (pointer key 714) comes here.
const IntOption kAfterQuicJson[] = {
    {"quicu_enable_check_player_buffer", 717, Rule::kFlag, 0, 1, false},
    {"quicu_check_interval", 718, Rule::kRange, 50000, kMax, false},
    {"quic_keep_host", 719, Rule::kFlag, 0, 1, false},
    {"quic_enable_buffer_usage", 720, Rule::kFlag, 0, 1, false},
    {"http_version", 728, Rule::kPositive, 1, kMax, false},
    {"use_quic", 729, Rule::kFlag, 0, 1, false},
    {"httpx_quic_version", 730, Rule::kRange, 39, kMax, false},
    {"use_quic_crypto", 731, Rule::kFlag, 0, 1, false},
    {"enable_cert_verify", 732, Rule::kFlag, 0, 1, false},
    {"enable_http_race", 733, Rule::kFlag, 0, 1, false},
    {"httpx_socket_idle_timeout", 735, Rule::kNonNegative, 0, kMax, false},
    {"httpx_ping_interval", 736, Rule::kNonNegative, 0, kMax, false},
    {"httpx_max_retry_attempts", 737, Rule::kNonNegative, 0, kMax, false},
    {"httpx_ping_for_header_frame", 738, Rule::kFlag, 0, 1, false},
    {"httpx_ping_timeout", 739, Rule::kNonNegative, 0, kMax, false},
    {"httpx_priority", 740, Rule::kRange, 0, 4, false},
    {"httpx_exec_create_retry_times", 742, Rule::kNonNegative, 0, kMax, false},
    {"httpx_exec_create_retry_interval", 743, Rule::kNonNegative, 0, kMax, false},
    {"httpx_read_block_timeout", 744, Rule::kNonNegative, 0, kMax, false},
    {"httpx_session_rwnd", 745, Rule::kRange, 16385, kMax, false},
    {"httpx_stream_rwnd", 746, Rule::kRange, 16385, kMax, false},
    {"httpx_recv_buffer_size", 747, Rule::kRange, 65536, kMax, false},
    {"httpx_init_mtu", 748, Rule::kRange, 1, 1450, false},
    {"http_log_level", 700, Rule::kRange, 0, 3, false},
    {"main_job_delay", 778, Rule::kRange, -1, kMax, false},
    {"cache_max_age_sec", 779, Rule::kNonNegative, 0, kMax, false},
    {"restart_zero_rtt", 780, Rule::kFlag, 0, 1, false},
    {"cmaf_server_push", 632, Rule::kFlag, 0, 1, false},
};
// "http_config_json" (pointer key 715) comes here.
const IntOption kTail[] = {
    {"httpx_enable_buffer_usage", 754, Rule::kFlag, 0, 1, false},
    {"disable_crypto", 755, Rule::kFlag, 0, 1, false},
    {"quic_extend_chlo", 716, Rule::kFlag, 0, 1, false},
    {"quic_get_server_cc_info", 721, Rule::kFlag, 0, 1, false},
    {"quic_init_time_of_cctk", 723, Rule::kNonNegative, 0, kMax, false},
    {"quic_send_period_of_cctk", 724, Rule::kNonNegative, 0, kMax, false},
    {"quic_joint_cc_opti", 722, Rule::kNonNegative, 0, kMax, false},
    {"ssr_always", 1003, Rule::kRange, 0, 2, false},
    {"suggest_sending_rate", 1004, Rule::kNonNegative, 0, kMax, false},
    {"quic_enable_tallyr", 725, Rule::kFlag, 0, 1, false},
    {"quic_net_info_period", 726, Rule::kPositive, 1, kMax, false},
    {"quic_varn_report_style", 727, Rule::kFlag, 0, 1, false},
    {"quic_use_lsquic", 42200, Rule::kFlag, 0, 1, true},
    {"httpx_use_lsquic", 756, Rule::kFlag, 0, 1, false},
};
// Then "httpx_lsengine_params" (757), "quic_lsengine_params" (758) and
// "cellular_net_id" (64-bit key 34001).

} // namespace

// Adds the options to dict and hands the dictionary back. The caller must go on with the returned
// pointer, because av_dict_set allocates the dictionary when it is null and may change the
// pointer. Options that are unset or out of range are left out, so an entry the caller had put in
// under such a name stays as it was.
AVDictionary* FFDemuxer::setQuicOptions(AVDictionary* dict) {
    // Being a map, it lists the options in the log by name and not in the order they were written.
    // The text options are not in it.
    std::map<std::string, int64_t> logged; // integer options by name

    // With flags 0 a second write of the same name replaces the first, in the dictionary as well
    // as in the map, so the log shows the value that counts.
    const auto writeInt = [&](const char* name, int64_t value) {
        av_dict_set_int(&dict, name, value, 0);
        logged[name] = value;
    };
    const auto writeRows = [&](const IntOption* rows, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const IntOption& row = rows[i];
            // The default of -1 marks a key without a value. It fails the lower bound of the rows
            // that start at 0 or above, but "main_job_delay" accepts -1, so that option is written
            // as -1 when its key is unset.
            const int64_t value = row.fromConfig ? config(row.key, 0) : parentInt(row.key, -1);
            if (value >= row.low && value <= row.high) writeInt(row.name, value);
        }
    };
    const auto writeText = [&](const char* name, const std::string& text) {
        // Empty text means not set: nothing is written and nothing is logged.
        if (text.empty()) return;
        av_dict_set(&dict, name, text.c_str(), 0);
        DEMUX_LOGI("%s:%s", name, text.c_str());
    };
    // Reads a C string kept as a pointer value. Null becomes an empty string, which writeText then
    // skips. The text is copied, and av_dict_set copies it again, so the dictionary does not
    // depend on the pointer afterwards.
    const auto pointerText = [&](int key) {
        const char* text = reinterpret_cast<const char*>(AVSource::getPtrValue(key));
        return std::string(text ? text : "");
    };

    const std::string scfg = parentString(30028);
    if (!scfg.empty()) {
        av_dict_set(&dict, "scfg_address", scfg.c_str(), 0);
        DEMUX_LOGI("scfg_address:%s", scfg.c_str());
    }
    int64_t timeout = parentInt(25003, -1);
    // An unset time-out becomes 6000000, which gives 6000 below. Zero and other negative values
    // skip both time-out options.
    if (timeout == -1) timeout = 6000000;
    if (timeout > 0) {
        // Thousandths of the key's value, except that values below 1000000 give a fixed 5000:
        // 2500000 becomes 2500, 1000000 becomes 1000 and 999999 becomes 5000.
        const int64_t ms = timeout < 1000000 ? 5000 : timeout / 1000;
        writeInt("quic_timeout", ms);
        writeInt("httpx_timeout", ms);
    }
    writeRows(kLeading, sizeof(kLeading) / sizeof(kLeading[0]));
    const std::string networkClass = parentString(30025);
    // Written directly and not through writeText, so this value does not show up in the log.
    if (!networkClass.empty()) av_dict_set(&dict, "network_class", networkClass.c_str(), 0);
    writeRows(kMiddle, sizeof(kMiddle) / sizeof(kMiddle[0]));
    writeText("quic_config_json", pointerText(714));
    writeRows(kAfterQuicJson, sizeof(kAfterQuicJson) / sizeof(kAfterQuicJson[0]));
    writeText("http_config_json", pointerText(715));
    writeRows(kTail, sizeof(kTail) / sizeof(kTail[0]));
    writeText("httpx_lsengine_params", parentString(757));
    writeText("quic_lsengine_params", parentString(758));
    const int64_t netId = parentInt64(34001, -1);
    // Going through writeInt puts the id in the joined log line too. Zero and negative ids are
    // left out.
    if (netId > 0) writeInt("cellular_net_id", netId);

    std::string line;
    for (const auto& entry : logged) {
        // Entries are not split over two lines. A line of 405 characters still takes an entry of
        // 30, and the resulting 435 characters are logged when the next entry comes, or after the
        // loop if there is none.
        if (line.size() >= kLogLineLength) {
            DEMUX_LOGI("%s", line.c_str());
            line.clear();
        }
        line += entry.first + ":" + std::to_string(entry.second) + ";";
    }
    if (!line.empty()) DEMUX_LOGI("%s", line.c_str());
    return dict;
}

} // namespace player
} // namespace zvm
} // namespace xq
} // namespace com
