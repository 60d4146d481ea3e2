/*
 * Holds the settings as lists of rows that the includer expands with a macro of its own, so one
 * row can become an enumerator, a class member and a switch case. The name ties these together: a
 * slot row compiles in config() only if MDL_CONFIG_KEYS has an enumerator of the same name. A new
 * plain key therefore needs a row there and one in the slot table of its type. The compiler joins
 * lines ending in a backslash before it strips comments, so a // comment inside a table would
 * swallow the rows after it.
 */
#pragma once

// The loader's configuration vocabulary as X-macro tables, expanded by
// MDLConfigCenter into its enumeration, slots and readers.
//
// MDL_CONFIG_KEYS(X): X(key, name) for every integer key 0..177 that exists.
// The slot tables name which keys write which kind of slot:
//   MDL_CONFIG_INT_SLOTS(X)      X(key, name, default)  32-bit integer
//   MDL_CONFIG_INT64_SLOTS(X)    X(key, name, default)  64-bit integer
//   MDL_CONFIG_ADDRESS_SLOTS(X)  X(key, name)           a host function or object address (default 0)
//   MDL_CONFIG_TEXT_SLOTS(X)     X(key, name)           text (default empty)
//   MDL_CONFIG_OPTION_KEYS(X)    X(key, name)           a key writing the option slot of the same name
// Keys 62, 132, 143, 149, 161 and 167 are handled one by one.
// The option tables list the options in the order they are read:
//   X(kind, name, default), kind one of Int, Int64From32, Int64, Float, FloatList.

#define MDL_CONFIG_KEYS(X) \
    X(0, cfg_stored_0) \
    X(1, cfg_rw_timeout_sec) \
    X(2, cfg_open_timeout_sec) \
    X(3, cfg_stored_3) \
    X(4, cfg_keep_alive) \
    X(5, cfg_stored_5) \
    X(6, cfg_http_ctx_word_0) \
    X(7, cfg_http_ctx_word_1) \
    X(8, cfg_file_notify_interval_ms) \
    X(9, cfg_stored_9) \
    X(10, cfg_stored_10) \
    X(11, cfg_net_sub_type) \
    X(12, cfg_stored_12) \
    X(13, cfg_stored_13) \
    X(14, cfg_stored_14) \
    X(15, cfg_stored_15) \
    X(16, cfg_stored_16) \
    X(17, cfg_p2p_allow_mask) \
    X(18, cfg_play_task_option) \
    X(19, cfg_stored_19) \
    X(20, cfg_stored_20) \
    X(21, cfg_legacy_buffer_size) \
    X(22, cfg_stored_22) \
    X(23, cfg_max_preload_tasks) \
    X(24, cfg_max_cache_age_sec) \
    X(25, cfg_preload_play_policy) \
    X(26, cfg_preload_queue_fifo) \
    X(27, cfg_stored_27) \
    X(28, cfg_file_manager_flag_28) \
    X(29, cfg_stored_29) \
    X(30, cfg_stored_30) \
    X(31, cfg_skip_cookie_header) \
    X(32, cfg_stored_32) \
    X(33, cfg_stored_33) \
    X(34, cfg_stored_34) \
    X(35, cfg_stored_35) \
    X(36, cfg_stored_36) \
    X(37, cfg_stored_37) \
    X(38, cfg_stored_38) \
    X(39, cfg_stored_39) \
    X(40, cfg_stored_40) \
    X(41, cfg_stored_41) \
    X(42, zvquiche_enable_check_networktype) \
    X(43, cfg_stored_43) \
    X(44, cfg_enable_play_info_cache) \
    X(45, cfg_stored_45) \
    X(46, cfg_stored_46) \
    X(47, cfg_socket_idle_timeout_sec) \
    X(48, cfg_stored_48) \
    X(49, cfg_net_manager_flag_49) \
    X(50, cfg_preconnect_socket_num) \
    X(51, cfg_stored_51) \
    X(52, cfg_stored_52) \
    X(53, cfg_max_tls_version) \
    X(54, cfg_session_reuse) \
    X(55, cfg_session_timeout_sec) \
    X(56, cfg_enable_access_check) \
    X(57, cfg_stored_57) \
    X(58, cfg_stored_58) \
    X(59, cfg_socket_max_use_count) \
    X(60, cfg_stored_60) \
    X(61, cfg_stored_61) \
    X(62, cfg_socket_pool_flags) \
    X(63, cfg_idle_socket_limit) \
    X(64, cfg_stored_64) \
    X(65, cfg_socket_min_speed) \
    X(66, cfg_net_access_type) \
    X(67, cfg_max_cache_size) \
    X(68, cfg_stored_68) \
    X(69, cfg_dns_parser_callback) \
    X(70, cfg_stored_70) \
    X(71, cfg_read_check_71) \
    X(72, cfg_task_state_flag_72) \
    X(73, cfg_cache_dir) \
    X(74, cfg_download_dir) \
    X(75, cfg_stored_75) \
    X(76, cfg_httpdns_config) \
    X(77, cfg_stored_77) \
    X(78, cfg_stored_78) \
    X(79, cfg_app_info) \
    X(80, cfg_varn_callback) \
    X(82, cfg_varn_enable) \
    X(83, cfg_stored_83) \
    X(84, cfg_stored_84) \
    X(85, cfg_stored_85) \
    X(86, cfg_stored_86) \
    X(88, cfg_stored_88) \
    X(89, cfg_log_timer_interval) \
    X(90, cfg_stored_90) \
    X(91, cfg_global_speed_interval) \
    X(92, cfg_stored_92) \
    X(93, cfg_url_fetcher_impl) \
    X(94, cfg_stored_94) \
    X(95, cfg_stored_95) \
    X(96, cfg_stored_96) \
    X(97, cfg_stored_97) \
    X(98, cfg_stored_98) \
    X(99, cfg_stored_99) \
    X(100, cfg_stored_100) \
    X(101, cfg_stored_101) \
    X(102, cfg_stored_102) \
    X(103, cfg_stored_103) \
    X(104, cfg_stored_104) \
    X(105, cfg_mdl_info_handle) \
    X(108, cfg_custom_cache_dirs) \
    X(109, cfg_file_manager_word_0) \
    X(110, cfg_file_manager_word_1) \
    X(111, cfg_socket_training_config) \
    X(112, cfg_enable_speed_predict) \
    X(113, cfg_enable_speed_engine) \
    X(114, cfg_enable_sample_log) \
    X(115, cfg_speed_engine_config) \
    X(116, cfg_mem_buffer_kb) \
    X(117, cfg_stored_117) \
    X(118, cfg_content_type_check) \
    X(119, cfg_stored_119) \
    X(120, cfg_max_cache_for_all_dirs) \
    X(121, cfg_dynamic_preconnect_config) \
    X(122, cfg_net_scheduler_config) \
    X(123, cfg_enable_net_scheduler) \
    X(124, cfg_stored_124) \
    X(125, cfg_stored_125) \
    X(126, cfg_dns_observe_net_reach) \
    X(127, cfg_dns_wait_reach_ms) \
    X(128, cfg_tls_early_data) \
    X(129, cfg_stored_129) \
    X(130, cfg_stored_130) \
    X(131, cfg_enable_cellular_net_id) \
    X(132, cfg_temporary_options) \
    X(133, cfg_add_range_strategy) \
    X(134, cfg_file_rw_by_name) \
    X(135, cfg_enable_storage_manager) \
    X(136, sto_play_dld_win_size_kb_nm) \
    X(137, sto_play_dld_win_size_kb_ls) \
    X(138, sto_ring_buffer_size_kb) \
    X(139, sto_io_write_limit_kb_th1) \
    X(140, sto_io_write_limit_kb_th2) \
    X(141, sto_max_idle_time_sec) \
    X(142, cfg_flag_142) \
    X(143, cfg_storage_strategy) \
    X(144, cfg_ua_group_name) \
    X(145, cfg_text_145) \
    X(146, cfg_post_task_config_event) \
    X(147, cfg_non_block_range_size) \
    X(148, cfg_url_expire_margin_sec) \
    X(149, cfg_log_handle) \
    X(150, cfg_text_150) \
    X(151, cfg_thread_pool_size) \
    X(152, cfg_stored_152) \
    X(153, cfg_thread_idle_ttl_sec) \
    X(154, cfg_preload_trace_record_max) \
    X(155, cfg_speed_test_notify) \
    X(156, cfg_stored_156) \
    X(157, cfg_stored_157) \
    X(158, cfg_stored_158) \
    X(159, cfg_stored_159) \
    X(160, tmp_max_download_cnt) \
    X(161, cfg_file_buffer_options) \
    X(162, cfg_create_missing_dirs) \
    X(163, cfg_custom_http_header) \
    X(164, cfg_preload_key_by_gid) \
    X(165, cfg_demuxer_holder_config) \
    X(166, cfg_file_manager_mutex) \
    X(167, cfg_net_reach_status) \
    X(168, cfg_preload_miss_reason) \
    X(169, cfg_preload_miss_reason_max) \
    X(170, cfg_preload_trace_id) \
    X(171, cfg_stored_171) \
    X(172, cfg_stored_172) \
    X(173, cfg_file_manager_interval_ms) \
    X(174, cfg_protect_dirs) \
    X(175, cfg_socket_training_portrait) \
    X(177, cfg_business_dir_config)

// The third column is the slot's value until the host sets the key, and it must fit 32 bits: keys
// 6 and 7 start at 2147483647, the largest that does. Key 24 counts in seconds by its name, so
// 1209600 is 14 days of 86400. Key 66 starts at -1, which keeps "not set yet" apart from a stored
// 0. Keys 66 and 82 are here for their slot and default, though config() handles both before the
// generated cases. Key 142's slot can also be set to 1 by a non-empty key 145. Key 62 has no row
// because the class declares its three slots by hand.
#define MDL_CONFIG_INT_SLOTS(X) \
    X(0, cfg_stored_0, 3) \
    X(1, cfg_rw_timeout_sec, 5) \
    X(2, cfg_open_timeout_sec, 5) \
    X(3, cfg_stored_3, 0) \
    X(4, cfg_keep_alive, 0) \
    X(5, cfg_stored_5, 51200) \
    X(6, cfg_http_ctx_word_0, 2147483647) \
    X(7, cfg_http_ctx_word_1, 2147483647) \
    X(8, cfg_file_notify_interval_ms, 500) \
    X(9, cfg_stored_9, 0) \
    X(10, cfg_stored_10, 0) \
    X(11, cfg_net_sub_type, 0) \
    X(12, cfg_stored_12, 0) \
    X(13, cfg_stored_13, 209715200) \
    X(14, cfg_stored_14, 20971520) \
    X(15, cfg_stored_15, 8) \
    X(16, cfg_stored_16, 1) \
    X(17, cfg_p2p_allow_mask, 6) \
    X(18, cfg_play_task_option, 0) \
    X(19, cfg_stored_19, 0) \
    X(20, cfg_stored_20, 0) \
    X(21, cfg_legacy_buffer_size, 8192) \
    X(22, cfg_stored_22, 0) \
    X(23, cfg_max_preload_tasks, 2) \
    X(24, cfg_max_cache_age_sec, 1209600) \
    X(25, cfg_preload_play_policy, 1) \
    X(26, cfg_preload_queue_fifo, 1) \
    X(27, cfg_stored_27, 0) \
    X(28, cfg_file_manager_flag_28, 0) \
    X(29, cfg_stored_29, 0) \
    X(30, cfg_stored_30, 0) \
    X(31, cfg_skip_cookie_header, 0) \
    X(32, cfg_stored_32, 0) \
    X(33, cfg_stored_33, 0) \
    X(34, cfg_stored_34, 0) \
    X(35, cfg_stored_35, 0) \
    X(36, cfg_stored_36, 0) \
    X(37, cfg_stored_37, 0) \
    X(38, cfg_stored_38, 0) \
    X(39, cfg_stored_39, 0) \
    X(40, cfg_stored_40, 0) \
    X(41, cfg_stored_41, 0) \
    X(43, cfg_stored_43, 0) \
    X(44, cfg_enable_play_info_cache, 0) \
    X(45, cfg_stored_45, 0) \
    X(46, cfg_stored_46, 0) \
    X(47, cfg_socket_idle_timeout_sec, 120) \
    X(48, cfg_stored_48, 0) \
    X(49, cfg_net_manager_flag_49, 0) \
    X(50, cfg_preconnect_socket_num, 0) \
    X(51, cfg_stored_51, 0) \
    X(52, cfg_stored_52, 0) \
    X(53, cfg_max_tls_version, 2) \
    X(54, cfg_session_reuse, 0) \
    X(55, cfg_session_timeout_sec, 3600) \
    X(56, cfg_enable_access_check, 0) \
    X(57, cfg_stored_57, 0) \
    X(58, cfg_stored_58, 1) \
    X(59, cfg_socket_max_use_count, 0) \
    X(60, cfg_stored_60, 0) \
    X(61, cfg_stored_61, 3) \
    X(63, cfg_idle_socket_limit, 0) \
    X(64, cfg_stored_64, 0) \
    X(65, cfg_socket_min_speed, 0) \
    X(66, cfg_net_access_type, -1) \
    X(82, cfg_varn_enable, 0) \
    X(83, cfg_stored_83, 0) \
    X(84, cfg_stored_84, -1) \
    X(88, cfg_stored_88, 5) \
    X(89, cfg_log_timer_interval, 0) \
    X(90, cfg_stored_90, 0) \
    X(91, cfg_global_speed_interval, 0) \
    X(92, cfg_stored_92, 0) \
    X(94, cfg_stored_94, 0) \
    X(95, cfg_stored_95, 0) \
    X(96, cfg_stored_96, 0) \
    X(97, cfg_stored_97, 0) \
    X(98, cfg_stored_98, 0) \
    X(99, cfg_stored_99, 0) \
    X(100, cfg_stored_100, 0) \
    X(101, cfg_stored_101, 0) \
    X(102, cfg_stored_102, 0) \
    X(103, cfg_stored_103, 0) \
    X(109, cfg_file_manager_word_0, 0) \
    X(110, cfg_file_manager_word_1, 0) \
    X(112, cfg_enable_speed_predict, 0) \
    X(113, cfg_enable_speed_engine, 0) \
    X(114, cfg_enable_sample_log, 0) \
    X(116, cfg_mem_buffer_kb, 0) \
    X(118, cfg_content_type_check, 0) \
    X(119, cfg_stored_119, 0) \
    X(120, cfg_max_cache_for_all_dirs, 0) \
    X(123, cfg_enable_net_scheduler, 0) \
    X(126, cfg_dns_observe_net_reach, 0) \
    X(127, cfg_dns_wait_reach_ms, 0) \
    X(128, cfg_tls_early_data, 0) \
    X(129, cfg_stored_129, -1) \
    X(130, cfg_stored_130, -1) \
    X(131, cfg_enable_cellular_net_id, 0) \
    X(133, cfg_add_range_strategy, 0) \
    X(134, cfg_file_rw_by_name, 0) \
    X(135, cfg_enable_storage_manager, 0) \
    X(142, cfg_flag_142, 0) \
    X(146, cfg_post_task_config_event, 0) \
    X(147, cfg_non_block_range_size, 4096) \
    X(148, cfg_url_expire_margin_sec, 0) \
    X(151, cfg_thread_pool_size, 3) \
    X(153, cfg_thread_idle_ttl_sec, 0) \
    X(154, cfg_preload_trace_record_max, 15) \
    X(155, cfg_speed_test_notify, 0) \
    X(156, cfg_stored_156, 0) \
    X(159, cfg_stored_159, 0) \
    X(162, cfg_create_missing_dirs, 0) \
    X(163, cfg_custom_http_header, 0) \
    X(164, cfg_preload_key_by_gid, 0) \
    X(166, cfg_file_manager_mutex, 0) \
    X(168, cfg_preload_miss_reason, 0) \
    X(169, cfg_preload_miss_reason_max, 20) \
    X(170, cfg_preload_trace_id, 0) \
    X(171, cfg_stored_171, 0) \
    X(172, cfg_stored_172, 0) \
    X(173, cfg_file_manager_interval_ms, 0)

// Values that may pass 32 bits belong here. A 64-bit 5368709120 (5 × 2^30) is stored whole, while
// a row in the 32-bit table would cut it to 1073741824. A 32-bit value is accepted too and widened
// with its sign, which sets these rows, key 105 included, apart from the address table. The
// default for key 67 is 300 × 1024 × 1024. Moving a row between the two integer tables changes
// both the member's type and the way config() reads the value, so code that holds the setting in
// an int32_t has to move with it.
#define MDL_CONFIG_INT64_SLOTS(X) \
    X(67, cfg_max_cache_size, 314572800LL) \
    X(68, cfg_stored_68, 0LL) \
    X(70, cfg_stored_70, 0LL) \
    X(71, cfg_read_check_71, 0LL) \
    X(72, cfg_task_state_flag_72, 0LL) \
    X(105, cfg_mdl_info_handle, 0LL) \
    X(124, cfg_stored_124, 0LL) \
    X(125, cfg_stored_125, 0LL)

// No default column, since each slot starts at 0 and holds 0 until the host stores an address. A
// row here makes config() insist on a 64-bit value: a 32-bit one is dropped, not widened, and the
// earlier address stays. Key 80 needs its row for the slot and the enumerator match, but its value
// is stored by a case of its own that also hands the callback on to set_varn_callback_v2(). Key
// 149 carries an address as well, yet has no row because it goes directly to the log module. The
// slots are plain int64_t, so a user has to cast the number back to the pointer type it came from.
#define MDL_CONFIG_ADDRESS_SLOTS(X) \
    X(69, cfg_dns_parser_callback) \
    X(80, cfg_varn_callback) \
    X(93, cfg_url_fetcher_impl)

// Each row is expanded three times: as a private std::string, as a case that writes it in config()
// and as a case that copies it out in getStrValue(). A new row is thus writable and readable at
// once; a text that must not be handed out needs an early return like the one for key 104. Strings
// are not atomic, so they may be touched only under the center's mutex. An unset text, an empty
// one and an unknown key all read back as "". Keys 79, 145 and 150 have cases of their own that
// store the text and then act on it. Keys 132, 143 and 161 are absent because only the options
// inside them are kept.
#define MDL_CONFIG_TEXT_SLOTS(X) \
    X(73, cfg_cache_dir) \
    X(74, cfg_download_dir) \
    X(75, cfg_stored_75) \
    X(76, cfg_httpdns_config) \
    X(77, cfg_stored_77) \
    X(78, cfg_stored_78) \
    X(79, cfg_app_info) \
    X(85, cfg_stored_85) \
    X(86, cfg_stored_86) \
    X(104, cfg_stored_104) \
    X(108, cfg_custom_cache_dirs) \
    X(111, cfg_socket_training_config) \
    X(115, cfg_speed_engine_config) \
    X(117, cfg_stored_117) \
    X(121, cfg_dynamic_preconnect_config) \
    X(122, cfg_net_scheduler_config) \
    X(144, cfg_ua_group_name) \
    X(145, cfg_text_145) \
    X(150, cfg_text_150) \
    X(152, cfg_stored_152) \
    X(157, cfg_stored_157) \
    X(158, cfg_stored_158) \
    X(165, cfg_demuxer_holder_config) \
    X(174, cfg_protect_dirs) \
    X(175, cfg_socket_training_portrait) \
    X(177, cfg_business_dir_config)

// A row declares no slot; it gives a key to one that an option table already declares, and that
// option must be of kind Int because config() stores a 32-bit reading. Keys 42 and 160 reach
// temporary options, 136 to 141 storage options. If key 138 stores 1024 and a later key 143 text
// holds {"sto_ring_buffer_size_kb": 2048}, the slot ends at 2048; a text without that member
// leaves 1024. The two ways differ on large numbers: 4294967296 is ignored in JSON but stored as 0
// through the key. Adding the same name to a slot table would declare the member twice and not
// compile.
#define MDL_CONFIG_OPTION_KEYS(X) \
    X(42, zvquiche_enable_check_networktype) \
    X(136, sto_play_dld_win_size_kb_nm) \
    X(137, sto_play_dld_win_size_kb_ls) \
    X(138, sto_ring_buffer_size_kb) \
    X(139, sto_io_write_limit_kb_th1) \
    X(140, sto_io_write_limit_kb_th2) \
    X(141, sto_max_idle_time_sec) \
    X(160, tmp_max_download_cnt)

// Each name is both the slot and the exact JSON member looked up, so even the odd spellings are
// part of the accepted text, and renaming a row makes the old member go unnoticed. The default
// applies only until a text names the option: {"tmp_dyn_rb_min": 131072} changes that one slot
// from 262144 and leaves the others. An Int row ignores true, "1" and 1.5. The Int64From32 row has
// a 64-bit slot but still takes only numbers that fit 32 bits. The FloatList row's 0 merely fills
// the column, as that option has no slot and its array is appended to the weight list.
#define MDL_TEMPORARY_OPTIONS(X) \
    X(Int, tmp_limit_p2p_range, 0) \
    X(Int, preload_check_filehash, 0) \
    X(Int, tmp_vdp_disk_switch, 1) \
    X(Int, tmp_use_head_block, 0) \
    X(Int, tmp_dl_close_delay, 0) \
    X(Int, tmp_close_vdpio_preload, 0) \
    X(Int, tmp_new_sto, 0) \
    X(Int, tmp_dl_reuse, 0) \
    X(Int, tmp_ls_buf, 0) \
    X(Int, tmp_reset_ui_when_r, 0) \
    X(Int, tmp_check_socket, 1) \
    X(Int, dataloader_key_int_enable_zvquiche_preconnect, 0) \
    X(Int, temp_enable_zvquiche_diskcache, 0) \
    X(Int, zvquiche_enable_check_networktype, 0) \
    X(Int, quic_broken_duration_minutes, 5) \
    X(Int, tmp_refine_iomgr, 0) \
    X(Int, tmp_refine_speed, 0) \
    X(Int, tmp_yqn_state_opt, 1) \
    X(Int, tmp_c_pending_list, 0) \
    X(Int, temp_enable_quic_speed_racing, 0) \
    X(Int, temp_enable_zvquiche, 0) \
    X(Int, temp_zvquiche_trans_qoe_info, 0) \
    X(Int, temp_zvquiche_parse_headers_on_failed, 0) \
    X(Int, temp_enable_zvquiche_mul_connect, 0) \
    X(Int, temp_int_zvquiche_preconnect_version, 1) \
    X(Int, temp_enable_group_quic_connect_status_by_host, 0) \
    X(Int, temp_quic_pre_conn_method, 0) \
    X(Int, temp_quic_speed_racing_interval, 5) \
    X(Float, temp_quic_speed_weight, 1.0f) \
    X(FloatList, temp_quic_per_speed_weight, 0) \
    X(Int, temp_quic_speed_racing_use_ttfb, 0) \
    X(Int, tmp_no_wait_data, 1) \
    X(Int, tmp_sto_lock_ref, 1) \
    X(Int, tmp_rep_mode, 0) \
    X(Int, tmp_rep_cache_size, 100) \
    X(Int, tmp_lazy_init_strategy, 1) \
    X(Int, tmp_reset_cursor, 0) \
    X(Int, tmp_log_cache_size, 0) \
    X(Int, tmp_pause_dl, 0) \
    X(Int, tmp_resize_ext_buf, 0) \
    X(Int, tmp_netreach_check, 0) \
    X(Int64From32, tmp_flush_node_interval_ms, 0LL) \
    X(Int, tmp_taskinfo_nocopy, 0) \
    X(Int, tmp_notify_sc_diskerr, 1) \
    X(Int, tmp_preconn_rec, 0) \
    X(Int, tmp_preconn_blk_ec, 3) \
    X(Int, tmp_preconn_blk_t, 3000) \
    X(Int, tmp_pre_timeout, 1) \
    X(Int, tmp_rpt_dl_status_mode, 0) \
    X(Int, tmp_sc_ev_use_cache, 0) \
    X(Int, tmp_sc_ev_preload_use_cache, 0) \
    X(Int, tmp_sc_ev_seek_use_cache, 0) \
    X(Int, tmp_sc_ev_normal_preload, 0) \
    X(Int, tmp_sc_ev_notify_perf, 0) \
    X(Int, tmp_dns_wait_net_reachable, 0) \
    X(Int, tmp_v2_wait_net_reachable, 0) \
    X(Int, tmp_cancel_preload_opti, 0) \
    X(Int, tmp_cancel_preload_idle, 0) \
    X(Int, tmp_disable_preload_cache_log, 0) \
    X(Int, tmp_preload_end_msg, 0) \
    X(Int, tmp_disable_all_cache_preload, 0) \
    X(Int, tmp_private_video_append_ply_type, 0) \
    X(Int, tmp_en_interrupt_dns, 1) \
    X(Int, tmp_en_proxy_log, 1) \
    X(Int, tmp_en_proto_log, 1) \
    X(Int, tmp_en_preload_log, 1) \
    X(Int, tmp_enable_wait_reach_check, 0) \
    X(Int, tmp_fix_conn_idle_tm, 0) \
    X(Int, tmp_wait_reach_timeout, 0) \
    X(Int, tmp_en_post_task_ev, 1) \
    X(Int, tmp_enable_notify_tf_pause, 0) \
    X(Int, tmp_disable_cancel_preload, 0) \
    X(Int, tmp_clear_overdue_preload, 0) \
    X(Int, tmp_cold_cancel_preload_sec, 0) \
    X(Int, tmp_enable_same_preload_check, 0) \
    X(Int, tmp_enable_fix_preload_speed, 0) \
    X(Int, tmp_enable_fix_play_speed, 0) \
    X(Int, tmp_quick_query_cache, 0) \
    X(Int, tmp_enable_fix_protect_map, 0) \
    X(Int, tmp_tuning_str_match, 0) \
    X(Int, tmp_socket_recv_buffer_size, 0) \
    X(Int, tmp_tcp_no_delay, 0) \
    X(Int, tmp_enable_net_point_log, 0) \
    X(Int, tmp_handle_redirect_for_quicloader, 0) \
    X(Int, tmp_thread2, 0) \
    X(Int, tmp_disable_302, 0) \
    X(Int, tmp_enable_redirect_url_use_quic, 0) \
    X(Int, tmp_enable_n80_use_quic, 0) \
    X(Int, tmp_not_use_quic_for_first_feed, 0) \
    X(Int, tmp_transmit_feedid_for_quiche, 0) \
    X(Int, tmp_cold_dealy_init_quic, 5) \
    X(Int, tmp_enable_quick_cache_info, 0) \
    X(Int, tmp_enable_quick_cache_size, 0) \
    X(Int, tmp_enable_opt_first_feed_download, 0) \
    X(Int, tmp_check_resource_cache_size, 0) \
    X(Int, tmp_dash_video_ringbuffer_size, 0) \
    X(Int, tmp_dash_audio_ringbuffer_size, 0) \
    X(Int, tmp_filemanager_mutex_lick_timeout, 8) \
    X(Int, tmp_filemanager_mutex_opt_type, 0) \
    X(Int, tmp_enable_asyn_file_auot_del, 0) \
    X(Int, tmp_fix_notify_task_type, 0) \
    X(Int, tmp_io_ctrl_version, 0) \
    X(Int, tmp_tf_sync_add_task, 0) \
    X(Int, tmp_only_pt_update_rdoff, 1) \
    X(Int, tmp_try_perf_url_expired, 0) \
    X(Int, tmp_enable_close_sc_st, 0) \
    X(Int, tmp_disable_download_when_closed, 0) \
    X(Int, tmp_fix_repeat_refresh_dns, 0) \
    X(Int, tmp_enable_persistent_dns, 0) \
    X(Int, tmp_first_save_timeS, 30) \
    X(Int, tmp_repeat_save_timeS, 600) \
    X(Int, tmp_stale_timeS, 3600) \
    X(Int, tmp_config_stale_timeS, 600) \
    X(Int, tmp_count_limit, 20) \
    X(Int, tmp_max_download_cnt, 0) \
    X(Int, tmp_en_dyn_rb, 0) \
    X(Int, tmp_dyn_rb_right_opt, 0) \
    X(Int, tmp_dyn_rb_sc_factor, 5) \
    X(Int, tmp_dyn_rb_min, 262144) \
    X(Int, tmp_dyn_rb_max, 2097152) \
    X(Int, tmp_enable_sc_preio, 0) \
    X(Int, tmp_enable_httpdns, 0) \
    X(Int, tmp_httpdns_fallback_type, 0) \
    X(Int, tmp_socket_cache_cnt, 30) \
    X(Int, tmp_httpdns_priority, 0) \
    X(Int, temp_enable_event_log, 0) \
    X(Int, tmp_socketinfo_cache_dvvr, 0) \
    X(Int, tmp_dnsinfo_cache_dvvr, 0) \
    X(Int, tmp_preconnect_cache_all, 0) \
    X(Int, tmp_dnsinfo_cache_cnt, 20) \
    X(Int, tmp_302_force_localdns, 0) \
    X(Int, tmp_httpheader_report_dnstype, 0)

// Read from the text of key 143 by the same rules as the temporary options, and declared in the
// same class, so a name must be unique across both option tables and the slot tables. Kind Int64
// matters for large values: 5368709120 is stored whole in big_file_size (default 10 × 1024 ×
// 1024), whereas the Int row sto_flush_bytes_limit rejects it and keeps its earlier value.
// sto_save_disk_st_mode has no effect on isStoSaveDiskScMode() until key 135 is positive too. The
// first six rows can also be written by keys 136 to 141, so their names and kind must stay in step
// with MDL_CONFIG_OPTION_KEYS.
#define MDL_STORAGE_OPTIONS(X) \
    X(Int, sto_play_dld_win_size_kb_nm, 0) \
    X(Int, sto_play_dld_win_size_kb_ls, 0) \
    X(Int, sto_ring_buffer_size_kb, 0) \
    X(Int, sto_io_write_limit_kb_th1, 0) \
    X(Int, sto_io_write_limit_kb_th2, 0) \
    X(Int, sto_max_idle_time_sec, 0) \
    X(Int, sto_enable_task_auto_cache, 0) \
    X(Int, sto_pre_read_win_size_kb, 0) \
    X(Int, sto_slide_win_free_mode, 0) \
    X(Int, sto_slide_win_low_at, 0) \
    X(Int, sto_urgency_range_size, 0) \
    X(Int, sto_play_lru_size, 0) \
    X(Int, sto_preload_lru_size, 0) \
    X(Int, sto_min_play_lru_size, 0) \
    X(Int, sto_min_preload_lru_size, 0) \
    X(Int, sto_en_lru_update_async, 0) \
    X(Int, sto_preload_task_age, 0) \
    X(Int, sto_keep_cache_size_head, 0) \
    X(Int, sto_keep_cache_size_played, 0) \
    X(Int, sto_task_cache_block_max, 0) \
    X(Int, sto_free_buf_num_max, 0) \
    X(Int, sto_enable_persist, 0) \
    X(Int, sto_enable_report_flush, 0) \
    X(Int, sto_flush_time_limit, 600000) \
    X(Int, sto_flush_bytes_limit, 1048576) \
    X(Int64, sto_flush_time_offset, 0LL) \
    X(Int, sto_enable_detail_varn, 1) \
    X(Int, sto_enable_io_write_req, 0) \
    X(Int, sto_enable_pre_read_req, 0) \
    X(Int, sto_max_pre_read_block_once, 0) \
    X(Int, sto_enable_fix_fake_hole, 0) \
    X(Int, sto_fix_cache_size_miss, 0) \
    X(Int, sto_skip_empty_dir, 0) \
    X(Int, sto_opt_calc_sum_size, 0) \
    X(Int, sto_fix_preread_headnode, 0) \
    X(Int, sto_fix_blk_fin_err, 0) \
    X(Int, sto_fix_get_hole_err, 0) \
    X(Int, sto_fix_cinfo_dead_lock, 0) \
    X(Int, sto_disk_ng, 0) \
    X(Int, sto_disk_support_upload, 0) \
    X(Int, sto_disk_block_size, 2097152) \
    X(Int, sto_max_disk_block_cnt, 5) \
    X(Int, sto_disk_whole_file_type, 0) \
    X(Int, sto_disk_priority_file_type, 0) \
    X(Int, sto_disk_limit_size, 50) \
    X(Int, sto_enable_stat_disk_usage, 0) \
    X(Int, sto_sync_cache_state, 0) \
    X(Int, sto_disk_no_data_wait_download, 0) \
    X(Int, sto_enable_point_log, 0) \
    X(Int, sto_disk_op_abnormal_time, 10) \
    X(Int, sto_timer_log_sample_rate, 20) \
    X(Int, sto_timer_log_cycle, 300) \
    X(Int, sto_upload_queue_limit, 200) \
    X(Int, sto_extend_buffer_mode, 0) \
    X(Int, sto_fix_write_blocking_err, 0) \
    X(Int, no_data_ignore_blockflag_times, 0) \
    X(Int, sto_max_blocks_size, 104857600) \
    X(Int, sto_max_free_blocks_size, 5242880) \
    X(Int, sto_disable_disk, 0) \
    X(Int, sto_worker_loop_interval, 100) \
    X(Int, sto_save_disk_st_mode, 0) \
    X(Int, enable_smooth_lru, 0) \
    X(Int, enable_unlink_file, 0) \
    X(Int, min_sys_hd_unlink, 4096) \
    X(Int, unlink_max_num, 0) \
    X(Int, del_big_file_interval, 20) \
    X(Int, big_file_max_num, 5) \
    X(Int64, unlink_max_size, 0LL) \
    X(Int64, big_file_size, 10485760LL) \
    X(Int, max_recent_file_cnt, 10)
