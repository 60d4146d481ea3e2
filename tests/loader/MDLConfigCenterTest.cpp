/*
 * Exercises the configuration center from outside: a numbered key and a tagged value go into
 * config(), and the result is read back from a public slot, through getStrValue(), or as a call
 * that reaches a fake network manager or a log sink. The cases move from key numbers and defaults,
 * through conversion of a value to the kind of its slot, to JSON texts that spread one value over
 * many slots. Some tests expand the macro lists of keys and options, so they grow with those
 * lists. Each center is local to a test, so slots written in one test cannot colour another.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <set>
#include <string>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLLog.h"
#include "tests/loader/FakeComponents.h"

namespace {

using namespace com::xq::zvm::mdlv2;

TEST(MDLConfigKeys, EveryKeyNumberedAsNamed) {
    const struct {
        MDLConfigKey key;
        int number;
    } rows[] = {
        {MDLConfigKey::cfg_stored_0, 0},
        {MDLConfigKey::cfg_rw_timeout_sec, 1},
        {MDLConfigKey::zvquiche_enable_check_networktype, 42},
        {MDLConfigKey::cfg_dns_parser_callback, 69},
        {MDLConfigKey::cfg_varn_callback, 80},
        {MDLConfigKey::cfg_url_fetcher_impl, 93},
        {MDLConfigKey::cfg_mdl_info_handle, 105},
        {MDLConfigKey::sto_max_idle_time_sec, 141},
        {MDLConfigKey::cfg_log_handle, 149},
        {MDLConfigKey::cfg_thread_idle_ttl_sec, 153},
        {MDLConfigKey::tmp_max_download_cnt, 160},
        {MDLConfigKey::cfg_socket_training_portrait, 175},
        {MDLConfigKey::cfg_business_dir_config, 177},
    };
    for (const auto& row : rows) EXPECT_EQ(static_cast<int>(row.key), row.number);
    // 0..177 without 81, 87, 106, 107 and 176.
    std::set<int> numbers;
// A set holds one copy of a number, so two keys sharing a number would leave fewer than 173
// entries and fail the size check.
#define COLLECT(key, name) numbers.insert(key);
    MDL_CONFIG_KEYS(COLLECT)
#undef COLLECT
    EXPECT_EQ(numbers.size(), 173u);
    // The range 0 to 177 has 178 numbers, and taking away these five leaves 173. Together with the
    // size and both ends, that rules out a further hole or a stray key.
    for (int missing : {81, 87, 106, 107, 176}) EXPECT_EQ(numbers.count(missing), 0u) << missing;
    EXPECT_EQ(*numbers.begin(), 0);
    EXPECT_EQ(*numbers.rbegin(), 177);
}

TEST(MDLConfigCenter, Defaults) {
    // Nothing is configured before the reads, so these are the values a new center starts with.
    // Several are not zero, so code must not take 0 to mean that a slot was left alone.
    MDLConfigCenter center;
    EXPECT_EQ(center.cfg_rw_timeout_sec, 5);
    EXPECT_EQ(center.cfg_open_timeout_sec, 5);
    EXPECT_EQ(center.cfg_socket_idle_timeout_sec, 120);
    EXPECT_EQ(center.cfg_max_cache_size, 314572800);
    EXPECT_EQ(center.cfg_http_ctx_word_0, INT_MAX);
    EXPECT_EQ(center.cfg_p2p_allow_mask, 6);
    EXPECT_EQ(center.cfg_net_access_type, -1);
    EXPECT_EQ(center.cfg_thread_pool_size, 3);
    EXPECT_EQ(center.cfg_non_block_range_size, 4096);
    EXPECT_EQ(center.cfg_stored_0, 3);
    EXPECT_EQ(center.cfg_stored_84, -1);
    EXPECT_EQ(center.cfg_max_idle_preloads, 1);
    EXPECT_EQ(center.tmp_check_socket, 1);
    EXPECT_EQ(center.tmp_rep_cache_size, 100);
    EXPECT_EQ(center.tmp_dyn_rb_max, 2097152);
    EXPECT_EQ(center.big_file_size, 10485760);
    EXPECT_FLOAT_EQ(center.temp_quic_speed_weight, 1.0f);
    EXPECT_EQ(center.getStrValue(MDLConfigKey::cfg_cache_dir), "");
    EXPECT_EQ(center.getDeviceId(), "");
}

TEST(MDLConfigCenter, ValuesConvertToTheSlotKind) {
    MDLConfigCenter center;
    // config() takes a plain number as well as a named key; this part uses the number and the
    // later parts mostly the name.
    const int key23 = static_cast<int>(MDLConfigKey::cfg_max_preload_tasks);
    center.config(key23, MDLValue(4));
    EXPECT_EQ(center.cfg_max_preload_tasks, 4);
    // 4294967297 is 2^32 + 1, and the 32-bit slot keeps the low half, which is 1.
    center.config(key23, MDLValue(4294967297LL));
    EXPECT_EQ(center.cfg_max_preload_tasks, 1);
    // Text is not parsed for an integer slot. It does not leave the old 1 in place either: the
    // slot becomes -1.
    center.config(key23, MDLValue("7"));
    EXPECT_EQ(center.cfg_max_preload_tasks, -1);

    // This wide slot takes a 32-bit value as it is, unlike cfg_socket_pool_flags, where such a
    // value reads as -1.
    center.config(MDLConfigKey::cfg_max_cache_size, MDLValue(5));
    EXPECT_EQ(center.cfg_max_cache_size, 5);
    center.config(MDLConfigKey::cfg_max_cache_size, MDLValue(1LL << 40));
    EXPECT_EQ(center.cfg_max_cache_size, 1LL << 40);

    // A number is not formatted into "5" for a text slot; the text reads as empty.
    center.config(MDLConfigKey::cfg_cache_dir, MDLValue(5));
    EXPECT_EQ(center.getStrValue(MDLConfigKey::cfg_cache_dir), "");
    center.config(MDLConfigKey::cfg_cache_dir, MDLValue("/tmp/c"));
    EXPECT_EQ(center.getStrValue(MDLConfigKey::cfg_cache_dir), "/tmp/c");

    // Accepting a text does not mean it can be read back: key 104 answers with an empty string,
    // key 152 with what was written.
    center.config(104, MDLValue("kept"));
    EXPECT_EQ(center.getStrValue(104), "");
    center.config(MDLConfigKey::cfg_stored_152, MDLValue("read"));
    EXPECT_EQ(center.getStrValue(152), "read");

    // Keys that write an option slot.
    center.config(MDLConfigKey::sto_ring_buffer_size_kb, MDLValue(64));
    EXPECT_EQ(center.sto_ring_buffer_size_kb, 64);
    center.config(MDLConfigKey::tmp_max_download_cnt, MDLValue(3));
    EXPECT_EQ(center.tmp_max_download_cnt, 3);
}

// Every integer slot and text the keys write, in one comparable record.
std::vector<std::string> snapshot(MDLConfigCenter& center) {
    std::vector<std::string> values;
// Each entry carries the name of its slot, so a failed comparison prints which slot moved.
#define SNAP_INT(key, name, def) values.push_back(#name "=" + std::to_string(center.name.get()));
// The address list passes no default value, hence a second macro with two parameters.
#define SNAP_ADDRESS(key, name) values.push_back(#name "=" + std::to_string(center.name.get()));
#define SNAP_TEXT(key, name) values.push_back(#name "=" + center.getStrValue(key));
    MDL_CONFIG_INT_SLOTS(SNAP_INT)
    MDL_CONFIG_INT64_SLOTS(SNAP_INT)
    MDL_CONFIG_ADDRESS_SLOTS(SNAP_ADDRESS)
    MDL_CONFIG_TEXT_SLOTS(SNAP_TEXT)
#undef SNAP_INT
#undef SNAP_ADDRESS
#undef SNAP_TEXT
    return values;
}

TEST(MDLConfigCenter, UnknownKeysChangeNothing) {
    MDLConfigCenter center;
    // Before and after come from the same center, so the test holds whatever the defaults are.
    const std::vector<std::string> before = snapshot(center);
    // The five holes inside the range, two numbers above it and two negatives. Each gets a number
    // and a text, because either kind could end up in a slot if the key were matched wrongly.
    for (int key : {81, 87, 106, 107, 176, 178, 200, -1, INT_MIN}) {
        center.config(key, MDLValue(9));
        center.config(key, MDLValue("9"));
    }
    EXPECT_EQ(snapshot(center), before);
}

TEST(MDLConfigCenter, SocketPoolFlagsSplitTheSixtyFourBitReading) {
    MDLConfigCenter center;
    center.config(MDLConfigKey::cfg_socket_pool_flags, MDLValue(3LL));
    EXPECT_EQ(center.cfg_socket_pool_flags, 3);
    EXPECT_EQ(center.cfg_socket_pool_flag_bit0, 1);
    EXPECT_EQ(center.cfg_socket_pool_flag_bit1, 1);
    // 2 is binary 10, so bit 0 goes back from 1 to 0: both bit slots are rewritten from the new
    // value, not just raised.
    center.config(MDLConfigKey::cfg_socket_pool_flags, MDLValue(2LL));
    EXPECT_EQ(center.cfg_socket_pool_flag_bit0, 0);
    EXPECT_EQ(center.cfg_socket_pool_flag_bit1, 1);
    // A 32-bit value reads as -1 in 64 bits: every bit set.
    center.config(MDLConfigKey::cfg_socket_pool_flags, MDLValue(3));
    EXPECT_EQ(center.cfg_socket_pool_flags, -1);
    EXPECT_EQ(center.cfg_socket_pool_flag_bit0, 1);
    EXPECT_EQ(center.cfg_socket_pool_flag_bit1, 1);
}

TEST(MDLConfigCenter, TextsThatRaiseFlagsKeepThem) {
    MDLConfigCenter center;
    center.config(MDLConfigKey::cfg_text_145, MDLValue("x"));
    EXPECT_EQ(center.cfg_flag_142, 1);
    // The empty text replaces "x" but does not lower the flag, so a flag of 1 does not prove that
    // a text is present now.
    center.config(MDLConfigKey::cfg_text_145, MDLValue(""));
    EXPECT_EQ(center.cfg_flag_142, 1);
    EXPECT_EQ(center.getStrValue(145), "");
    EXPECT_EQ(center.socketListByPort, 0);
    center.config(MDLConfigKey::cfg_text_150, MDLValue("ports"));
    EXPECT_EQ(center.socketListByPort, 1);
}

TEST(MDLConfigCenter, StorageSaveDiskModeNeedsBothSwitches) {
    MDLConfigCenter center;
    EXPECT_FALSE(center.isStoSaveDiskScMode());
    center.config(MDLConfigKey::cfg_storage_strategy, MDLValue("{\"sto_save_disk_st_mode\":1}"));
    EXPECT_FALSE(center.isStoSaveDiskScMode());
    // The switch comes after the text here, and the answer still turns true, so the member read
    // earlier was kept while the mode was off.
    center.config(MDLConfigKey::cfg_enable_storage_manager, MDLValue(1));
    EXPECT_TRUE(center.isStoSaveDiskScMode());
}

TEST(MDLConfigCenter, NetworkKeysReachTheNetworkManager) {
    MDLConfigCenter center;
    zvtest::FakeNetWorkManager network;
    // No manager is attached yet, so this write must get by without one.
    center.config(MDLConfigKey::cfg_net_access_type, MDLValue(2));
    center.setNetWorkManager(&network);
    // Taken once here so that the list checked below holds just the calls made after the manager
    // was attached.
    zvtest::callLog().take();
    center.config(MDLConfigKey::cfg_net_access_type, MDLValue(3));
    // cfg_max_preload_tasks keeps the low half of a 64-bit value, but this key turns 4LL into -1,
    // and both the manager and the slot get that -1.
    center.config(MDLConfigKey::cfg_net_access_type, MDLValue(4LL)); // only the 32-bit reading
    center.config(MDLConfigKey::cfg_net_reach_status, MDLValue(1));
    EXPECT_EQ(zvtest::callLog().take(), (std::vector<std::string>{"network.updateAccessType(3)",
                                                                   "network.updateAccessType(-1)",
                                                                   "network.updateNetReachStatus(1)"}));
    EXPECT_EQ(center.cfg_net_access_type, -1);
}

// Hook keys: the sinks are process-wide, so the fixture clears them.
class MDLConfigCenterHooks : public ::testing::Test {
protected:
    // Runs after each test of the fixture, also after a failed one. Without it, log output of
    // later tests would still go to the functions below.
    void TearDown() override {
        set_log_handle(nullptr);
        set_varn_callback_v2(0);
        set_varn_enable_v2(0);
        gTraced.clear();
        gLogged.clear();
    }
    // The sinks are installed as bare function addresses, which cannot carry an object. So both
    // functions are static and can leave their results only in static strings.
    static std::string gTraced;
    static std::string gLogged;
    // Leaves a fixed mark and ignores its arguments, which is enough to tell whether it was
    // called.
    static void tracer(const char*, const char*, unsigned, const char*, unsigned, const char*, ...) {
        gTraced = "traced";
    }
    // The message arrives as a finished string, as there are no variadic arguments here to format.
    static void handle(unsigned, const char*, unsigned, const char*, const char*, unsigned, const char* message) {
        gLogged = message;
    }
};
std::string MDLConfigCenterHooks::gTraced;
std::string MDLConfigCenterHooks::gLogged;

TEST_F(MDLConfigCenterHooks, AddressKeysTakeOnlySixtyFourBitValues) {
    MDLConfigCenter center;
    // A function address travels as a signed 64-bit number, the one kind of value these keys
    // accept.
    const long long tracerAddress = static_cast<long long>(reinterpret_cast<intptr_t>(&tracer));
    const long long handleAddress = static_cast<long long>(reinterpret_cast<intptr_t>(&handle));
    for (MDLConfigKey key : {MDLConfigKey::cfg_dns_parser_callback, MDLConfigKey::cfg_url_fetcher_impl,
                             MDLConfigKey::cfg_varn_callback}) {
        // 1234 goes in first, then a 32-bit number, a text and an unsigned 64-bit number. If one
        // of them were converted instead of ignored, the slot would no longer read 1234.
        center.config(key, MDLValue(1234LL));
        center.config(key, MDLValue(5));
        center.config(key, MDLValue("0x10"));
        center.config(key, MDLValue(7ULL));
    }
    EXPECT_EQ(center.cfg_dns_parser_callback, 1234);
    EXPECT_EQ(center.cfg_url_fetcher_impl, 1234);
    EXPECT_EQ(center.cfg_varn_callback, 1234);

    // A real function replaces the made-up 1234 before tracing is switched on, so nothing tries to
    // call address 1234.
    center.config(MDLConfigKey::cfg_varn_callback, MDLValue(tracerAddress));
    center.config(MDLConfigKey::cfg_varn_enable, MDLValue(1));
    EXPECT_EQ(center.cfg_varn_enable, 1);
    mdl_tracer_v2(this, "t", "tag", "x");
    EXPECT_EQ(gTraced, "traced");
    center.config(MDLConfigKey::cfg_varn_callback, MDLValue(9)); // ignored: the tracer stays
    // Without this, the mark from the first call would satisfy the second check even if the tracer
    // had been lost.
    gTraced.clear();
    mdl_tracer_v2(this, "t", "tag", "x");
    EXPECT_EQ(gTraced, "traced");

    center.config(MDLConfigKey::cfg_log_handle, MDLValue(handleAddress));
    center.config(MDLConfigKey::cfg_log_handle, MDLValue(1)); // ignored: the handle stays
    av_logger_nprintf_v2(8, "tag", 0, "f", "fn", 1, "via key 149");
    EXPECT_EQ(gLogged, "via key 149");
}

TEST(MDLOptionTexts, TemporaryOptionsApplyOnlyWellTypedMembers) {
    MDLConfigCenter center;
    // With no usable text the slots read 1 and 0, so a row expecting that pair shows the defaults.
    // A number without a fraction counts as an integer, so 4.0 gives 4. A quoted "0", true, 2.5
    // and 4294967296, which needs more than 32 bits, are skipped. An array at the top applies
    // nothing, and neither does a text cut off before its closing brace, although its member is
    // complete.
    const struct {
        const char* text;
        int checkSocket;
        int thread2;
    } rows[] = {
        {"{\"tmp_check_socket\":0}", 0, 0},
        {"{\"tmp_check_socket\":\"0\"}", 1, 0},
        {"{\"tmp_check_socket\":true}", 1, 0},
        {"{\"tmp_check_socket\":2.5}", 1, 0},
        {"{\"tmp_check_socket\":4.0}", 4, 0},
        {"{\"tmp_check_socket\":4294967296}", 1, 0},
        {"{\"tmp_thread2\":0}", 1, 0},
        {"{\"tmp_thread2\":2}", 1, 2},
        {"[{\"tmp_thread2\":2}]", 1, 0},
        {"not json", 1, 0},
        {"", 1, 0},
        {"{\"tmp_check_socket\":0", 1, 0},
    };
    for (const auto& row : rows) {
        // A new center for each row, so a rejected text is compared with the defaults and not with
        // what the previous row left.
        MDLConfigCenter fresh;
        fresh.config(MDLConfigKey::cfg_temporary_options, MDLValue(row.text));
        EXPECT_EQ(fresh.tmp_check_socket, row.checkSocket) << row.text;
        EXPECT_EQ(fresh.tmp_thread2, row.thread2) << row.text;
    }
    // A second text changes only what it names.
    center.config(MDLConfigKey::cfg_temporary_options, MDLValue("{\"tmp_rep_mode\":3,\"tmp_thread2\":1}"));
    center.config(MDLConfigKey::cfg_temporary_options, MDLValue("{\"tmp_rep_mode\":5}"));
    EXPECT_EQ(center.tmp_rep_mode, 5);
    EXPECT_EQ(center.tmp_thread2, 1);
    // Key 132 is read, not stored.
    EXPECT_EQ(center.getStrValue(132), "");
}

TEST(MDLOptionTexts, WideAndFloatOptions) {
    MDLConfigCenter center;
    // This option is read as a 32-bit number: 5000000000 does not fit and is dropped, while -7
    // below arrives with its sign.
    center.config(MDLConfigKey::cfg_temporary_options, MDLValue("{\"tmp_flush_node_interval_ms\":5000000000}"));
    EXPECT_EQ(center.tmp_flush_node_interval_ms, 0);
    center.config(MDLConfigKey::cfg_temporary_options, MDLValue("{\"tmp_flush_node_interval_ms\":-7}"));
    EXPECT_EQ(center.tmp_flush_node_interval_ms, -7);
    center.config(MDLConfigKey::cfg_storage_strategy,
                  MDLValue("{\"big_file_size\":5000000000,\"sto_flush_time_offset\":-5000000000,"
                           "\"unlink_max_size\":1e30,\"sto_disk_ng\":1}"));
    // The storage options are read in full 64-bit width, so both values beyond 32 bits survive.
    // 1e30 exceeds even that and leaves unlink_max_size at 0.
    EXPECT_EQ(center.big_file_size, 5000000000LL);
    EXPECT_EQ(center.sto_flush_time_offset, -5000000000LL);
    EXPECT_EQ(center.unlink_max_size, 0);
    EXPECT_EQ(center.sto_disk_ng, 1);
    EXPECT_EQ(center.getStrValue(143), "");

    center.config(MDLConfigKey::cfg_temporary_options,
                  MDLValue("{\"temp_quic_speed_weight\":2,\"temp_quic_per_speed_weight\":[0.5,1,\"x\"]}"));
    center.config(MDLConfigKey::cfg_temporary_options, MDLValue("{\"temp_quic_per_speed_weight\":[0.5,1]}"));
    EXPECT_FLOAT_EQ(center.temp_quic_speed_weight, 2.0f);
    // Lists are appended to, not replaced. The first text adds 0.5 and 1 and skips "x", the second
    // adds the same two again, which makes four.
    EXPECT_EQ(center.getQuicPerSpeedWeights(), (std::vector<float>{0.5f, 1.0f, 0.5f, 1.0f}));
    center.config(MDLConfigKey::cfg_temporary_options, MDLValue("{\"temp_quic_speed_weight\":\"3\"}"));
    EXPECT_FLOAT_EQ(center.temp_quic_speed_weight, 2.0f);
}

TEST(MDLOptionTexts, EveryListedNameIsReadIntoItsSlot) {
    // Each option set to a value of its kind (floats and lists aside) lands in its own slot.
    MDLConfigCenter center;
    std::string temporary = "{";
    std::string storage = "{";
    int n = 1000;
// The text is longer than its opening brace once a member is in, so a comma precedes each member
// but the first. The counter gives each option its own value, 1000, 1001 and so on, so a name
// wired to another option's slot is caught.
#define ADD_Int(text, name) text += std::string(text.size() > 1 ? "," : "") + "\"" #name "\":" + std::to_string(n++);
#define ADD_Int64From32 ADD_Int
#define ADD_Int64 ADD_Int
#define ADD_Float(text, name)
#define ADD_FloatList(text, name)
// The kind in each list entry is pasted into a helper's name, so an entry of a kind with no helper
// here does not compile.
#define ADD_TMP(kind, name, def) ADD_##kind(temporary, name)
#define ADD_STO(kind, name, def) ADD_##kind(storage, name)
    MDL_TEMPORARY_OPTIONS(ADD_TMP)
    MDL_STORAGE_OPTIONS(ADD_STO)
    temporary += "}";
    storage += "}";
    center.config(MDLConfigKey::cfg_temporary_options, MDLValue(temporary.c_str()));
    center.config(MDLConfigKey::cfg_storage_strategy, MDLValue(storage.c_str()));
    // The counter starts again and the lists are walked in the same order, skipping the same
    // kinds. If the passes differed, the expected numbers would shift.
    n = 1000;
#define CHECK_Int(name) EXPECT_EQ(center.name.get(), n++) << #name;
#define CHECK_Int64From32 CHECK_Int
#define CHECK_Int64 CHECK_Int
#define CHECK_Float(name)
#define CHECK_FloatList(name)
#define CHECK(kind, name, def) CHECK_##kind(name)
    // The counter has to end at 1200: 132 and 70 entries, less the float and the float list, which
    // take no number. Adding an option means changing that sum.
    MDL_TEMPORARY_OPTIONS(CHECK)
    MDL_STORAGE_OPTIONS(CHECK)
    EXPECT_EQ(n, 1000 + 132 + 70 - 2);
}

TEST(MDLOptionTexts, FileBufferAndApplicationInformation) {
    MDLConfigCenter center;
    center.config(MDLConfigKey::cfg_file_buffer_options, MDLValue("{\"file_buffer_err_check\":1}"));
    EXPECT_EQ(center.file_buffer_err_check, 1);
    // The text is spread over its slots but not kept, so reading key 161 gives an empty string.
    EXPECT_EQ(center.getStrValue(161), "");

    center.config(MDLConfigKey::cfg_app_info, MDLValue("{\"device_id\":\"dev-1\",\"app_id\":3}"));
    EXPECT_EQ(center.getDeviceId(), "dev-1");
    EXPECT_EQ(center.app_id, 3);
    // The device_id has the wrong type and is skipped, while app_id beside it still applies.
    // Unlike the option texts, this one is also stored whole.
    const std::string stored = "{\"device_id\":7,\"app_id\":4}";
    center.config(MDLConfigKey::cfg_app_info, MDLValue(stored.c_str()));
    EXPECT_EQ(center.getDeviceId(), "dev-1");
    EXPECT_EQ(center.app_id, 4);
    EXPECT_EQ(center.getStrValue(MDLConfigKey::cfg_app_info), stored);
}

} // namespace
