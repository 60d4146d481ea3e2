/*
 * Checks how qash settings are looked up, which defaults the options carry and how manifest text
 * becomes representations. Most tests make a context with newQashContext, pass text to
 * parseManifest, directly or through parse(), and then read the representation arrays in the
 * private context. The table-driven tests build a fresh context for each row, so the options of
 * one row cannot reach the next. Representation pointers come straight from the context, so the
 * checks on them come before freeQashContext. Byte ranges in the manifest text include their last
 * byte, while the parsed end offsets exclude it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ffext/FFAvio.h"
#include "player/formats/MemProtocols.h"
#include "player/formats/qash/FmtContext.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/qash_ladder/QashLadder.h"

using namespace zvtest::qashtest;

namespace {

// ---- FmtContext ----

TEST(QashFmtContext, ConfigurationKeysAndSourceKeys) {
    Light<FakeSource> source(new FakeSource());
    // Keys 40001 and 49099 get different values in the configuration and in the source, so the
    // answer shows which of the two was asked. Their outer neighbours 40000 and 49100 are set in
    // the source alone.
    source->config->setIntValue(40001, 11);
    source->config->setIntValue(49099, 12);
    source->ints[40001] = 91;
    source->ints[49099] = 92;
    source->ints[40000] = 21;
    source->ints[49100] = 22;
    source->ints[1151] = 1;
    // Differs from the address of the format context on purpose: the check on key 1205 below
    // expects that address, so the value stored in the source must not come through.
    source->ptrs[1205] = 0x1234;
    AVFormatContext* s = avformat_alloc_context();
    ASSERT_NE(s, nullptr);
    {
        // The inner scope releases the FmtContext before the reference count is checked again and
        // before the format context it was built on is freed.
        Light<FmtContext> f(new FmtContext(s, source.get()));
        EXPECT_EQ(FmtContext::from(s), f.get());
        struct Row {
            int key;
            int expected;
        } rows[] = {{40001, 11}, {49099, 12}, {40000, 21}, {49100, 22}, {1151, 1},
                    // A configuration key the configuration does not hold: its default, never the source's.
                    {45555, -7}};
        // Puts a value where a fall-through to the source would find it. Getting -7 for this key
        // then shows that the lookup stopped at the configuration.
        source->ints[45555] = 99;
        for (const Row& r : rows) EXPECT_EQ(f->getIntValue(r.key, -7), r.expected) << r.key;
        EXPECT_EQ(f->getPtrValue(1205), reinterpret_cast<long>(s));
        source->int64s[909] = 77;
        EXPECT_EQ(f->getInt64Value(909, 0), 77u);
        EXPECT_EQ(f->metrics(), source->metrics.get());
        // The FmtContext holds a reference of its own while it lives; the count going back to 1
        // after the scope shows that it gave that reference up.
        EXPECT_GT(source->refCount(), 1);
    }
    EXPECT_EQ(source->refCount(), 1);
    avformat_free_context(s);
}

// ---- options ----

TEST(QashOptions, DefaultsAndAddressTypes) {
    // The aptr text is 2^64 - 1, which no signed 64-bit value can hold, so reading it back as
    // UINT64_MAX shows that the option is neither clamped nor parsed as signed.
    AVFormatContext* s = newQashContext({{"aptr", "18446744073709551615"}, {"start_time", "1500"}});
    ASSERT_NE(s, nullptr);
    QASHContext* c = priv(s);
    EXPECT_EQ(c->video_range_size, 1048576);
    EXPECT_EQ(c->audio_range_size, 409600);
    EXPECT_EQ(c->video_range_time, 5000);
    EXPECT_EQ(c->audio_range_time, 10000);
    EXPECT_EQ(c->segment_format, 1);
    EXPECT_EQ(c->hijack_exit, 1);
    EXPECT_EQ(c->reuse_component, 1);
    EXPECT_EQ(c->enable_video, 1);
    EXPECT_EQ(c->cur_video_infoid, -1);
    EXPECT_EQ(c->radio_mode_seek, -1);
    EXPECT_EQ(c->update_timestamp_mode, 1);
    EXPECT_EQ(c->io_open_reconnect_count, 3);
    EXPECT_STREQ(c->allowed_extensions, "aac,m4a,m4s,m4v,mov,mp4");
    EXPECT_EQ(c->aptr, UINT64_MAX);
    EXPECT_EQ(c->start_time, 1500);
    // The type matters because addresses travel through this option as decimal text, as
    // PlayFixture::open does with its table. A signed type could not take an address in the upper
    // half of the range.
    const AVOption* o = av_opt_find(c, "abr", nullptr, 0, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->type, AV_OPT_TYPE_UINT64);
    o = av_opt_find(c, "enable_async", nullptr, 0, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->type, AV_OPT_TYPE_BOOL);
    // The option has an upper bound: 6 is refused with a negative result, while the init section
    // cases below still use mode 5.
    EXPECT_LT(av_opt_set(c, "range_mode", "6", 0), 0);
    EXPECT_EQ(qash_input_format()->flags & AVFMT_NO_BYTE_SEEK, AVFMT_NO_BYTE_SEEK);
    EXPECT_STREQ(qash_input_format()->name, "qash");
    freeQashContext(s);
}

// ---- manifest ----

struct Parsed {
    int ret = 0;
    // These are the context's own pointers, not copies of the representations, so read them before
    // freeQashContext.
    std::vector<representation*> videos;
    std::vector<representation*> audios;
};

// Copies the arrays whether or not parsing succeeded, so a failing case can also check how many
// entries the context was left with.
Parsed parse(AVFormatContext* s, const std::string& text) {
    Parsed p;
    p.ret = parseManifest(s, text);
    QASHContext* c = priv(s);
    for (int i = 0; i < c->n_videos; ++i) p.videos.push_back(c->videos[i]);
    for (int i = 0; i < c->n_audios; ++i) p.audios.push_back(c->audios[i]);
    return p;
}

TEST(QashManifest, LadderFormatOneAndTwo) {
    const auto ladder = zvtest::qash::ladder();
    ASSERT_FALSE(ladder.empty());
    // The query string is there to be kept: the fragment URL is later compared with this whole
    // text. The URLs serve as text to compare, and this test opens none of them.
    auto url = [](const zvtest::qash::Rendition& r) { return "http://127.0.0.1:1/" + r.name + "?token=secret"; };
    for (int format = 1; format <= 2; ++format) {
        AVFormatContext* s = newQashContext({{"range_mode", "3"}});
        const std::string text =
            format == 1 ? zvtest::qash::manifestFormat1(ladder, url) : zvtest::qash::manifestFormat2(ladder, url);
        Parsed p = parse(s, text);
        EXPECT_EQ(p.ret, 0);
        // The ladder lists its three videos first and the audios after them. The loop below relies
        // on that order when it pairs p.videos[i] with ladder[i].
        ASSERT_EQ(p.videos.size(), 3u) << format;
        ASSERT_EQ(p.audios.size(), 2u) << format;
        EXPECT_EQ(priv(s)->list_format, format);
        for (size_t i = 0; i < p.videos.size(); ++i) {
            representation* rep = p.videos[i];
            const auto& r = ladder[i];
            EXPECT_EQ(rep->type, 0);
            EXPECT_EQ(rep->info_id, r.infoId);
            EXPECT_EQ(rep->bitrate, r.bitrate);
            EXPECT_EQ(rep->width, 320);
            ASSERT_NE(rep->init_section, nullptr);
            // Init and index ranges are contiguous: the section ends after the sidx.
            EXPECT_EQ(rep->init_section->end_offset, r.indexLast + 1);
            EXPECT_EQ(rep->init_holds_first_fragment, 0);
            EXPECT_EQ(rep->init_sec_data_len, 0u); // video, segment format 1
            ASSERT_EQ(rep->n_fragments, 1);
            // The fragment begins at the byte where the init section ends. With an index whose
            // last byte is 1499, the section ends at 1500 and the fragment starts at 1500, with no
            // gap or overlap.
            EXPECT_EQ(rep->fragments[0]->start_offset, r.indexLast + 1);
            // The end stays open at -1 even for format 1, whose manifest does give the file size,
            // as checked further down.
            EXPECT_EQ(rep->fragments[0]->end_offset, -1);
            EXPECT_EQ(std::string(rep->fragments[0]->url), url(r));
            // An init section exists but has not been loaded, hence 0. An entry without such a
            // section starts with 1, as InitSectionRules checks.
            EXPECT_EQ(rep->init_done, 0);
            EXPECT_EQ(rep->next_range_handed, 1);
            EXPECT_EQ(rep->cache_start, -1);
            EXPECT_EQ(rep->audio_seek_timestamp, AV_NOPTS_VALUE);
        }
        for (representation* rep : p.audios) {
            EXPECT_EQ(rep->type, 1);
            ASSERT_NE(rep->init_section, nullptr);
            // Under the same options a video has 0 here. For audio the length equals the end
            // offset because the section starts at byte 0.
            EXPECT_EQ(rep->init_sec_data_len, static_cast<uint32_t>(rep->init_section->end_offset));
        }
        if (format == 1) {
            representation* v = p.videos[0];
            EXPECT_STREQ(v->file_hash, "hash11");
            EXPECT_EQ(v->file_size, static_cast<int64_t>(ladder[0].bytes.size()));
            EXPECT_DOUBLE_EQ(v->loudness, -14.5);
            EXPECT_DOUBLE_EQ(v->peak, 0.75);
            EXPECT_EQ(get_disk_block_size(v), 4096 + 11);
        }
        // The lookup goes by info id and reaches the audio list too. An id that no entry has gives
        // null, not some first entry, and so does -1.
        EXPECT_EQ(get_representation(priv(s), 21), p.audios[0]);
        EXPECT_EQ(get_representation(priv(s), -1), nullptr);
        EXPECT_EQ(get_representation(priv(s), 99), nullptr);
        freeQashContext(s);
    }
}

// One audio entry's byte ranges and the init section they should lead to. When a section is
// expected, fragmentStart equals initEnd; when none is, the fragment starts at 0.
struct InitCase {
    const char* name;
    std::map<std::string, std::string> options;
    std::string ranges;
    int64_t initEnd;  // -1: no init section
    int64_t fragmentStart;
    // 1 when the first_moof_range was merged into the init section, so that the section also
    // covers the first fragment.
    int holdsFirst;
};

TEST(QashManifest, InitSectionRules) {
    // Ranges join only when each starts where the last one ended. 0-999 ends at 1000, an index of
    // 1000-1499 moves the end to 1500, and a first fragment of 1500-9999 moves it to 10000. An
    // index starting at 1200 leaves a gap, so the end stays at 1000. In the huge case the last
    // byte is INT64_MAX, so adding one for the exclusive end would overflow, and no section is
    // built.
    const std::vector<InitCase> cases = {
        {"all contiguous, range optimize", {{"enable_range_optimize", "1"}, {"enable_index_cache", "1"}},
         "\"init_range\":\"0-999\",\"index_range\":\"1000-1499\",\"first_moof_range\":\"1500-9999\"", 10000, 10000,
         1},
        {"index not contiguous", {{"enable_index_cache", "1"}},
         "\"init_range\":\"0-999\",\"index_range\":\"1200-1300\"", 1000, 1000, 0},
        {"init not at 0", {{"enable_index_cache", "1"}}, "\"init_range\":\"10-999\"", -1, 0, 0},
        {"no reason to build", {}, "\"init_range\":\"0-999\"", -1, 0, 0},
        {"range mode 5 merges", {{"range_mode", "5"}},
         "\"init_range\":\"0-999\",\"index_range\":\"1000-1499\",\"first_moof_range\":\"1500-9999\"", 10000, 10000,
         1},
        {"b < a is malformed", {{"enable_index_cache", "1"}}, "\"init_range\":\"0-999\",\"index_range\":\"1500-1000\"",
         1000, 1000, 0},
        // Starts at the init end: a range taken as valid would move the end to 901.
        {"b < a at the init end is malformed", {{"enable_index_cache", "1"}},
         "\"init_range\":\"0-999\",\"index_range\":\"1000-900\"", 1000, 1000, 0},
        {"first fragment with b < a is malformed", {{"enable_index_cache", "1"}, {"enable_range_optimize", "1"}},
         "\"init_range\":\"0-999\",\"first_moof_range\":\"1000-900\"", 1000, 1000, 0},
        {"segment format 2 needs range optimize", {{"enable_index_cache", "1"}, {"segment_format", "2"}},
         "\"init_range\":\"0-999\"", -1, 0, 0},
        {"huge end", {{"enable_index_cache", "1"}}, "\"init_range\":\"0-9223372036854775807\"", -1, 0, 0},
    };
    for (const InitCase& k : cases) {
        AVFormatContext* s = newQashContext(k.options);
        // Audio is used because its init_sec_data_len follows the section's end, which gives the
        // rows one more value to check; for video with segment format 1 that length is 0.
        Parsed p = parse(s, "{\"dynamic_audio_list\":[{\"main_url\":\"http://h/a\",\"bitrate\":1," + k.ranges + "}]}");
        ASSERT_EQ(p.audios.size(), 1u) << k.name;
        representation* rep = p.audios[0];
        if (k.initEnd < 0) {
            EXPECT_EQ(rep->init_section, nullptr) << k.name;
            // With no section to load, the init step counts as done from the start.
            EXPECT_EQ(rep->init_done, 1) << k.name;
        } else {
            ASSERT_NE(rep->init_section, nullptr) << k.name;
            EXPECT_EQ(rep->init_section->start_offset, 0) << k.name;
            EXPECT_EQ(rep->init_section->end_offset, k.initEnd) << k.name;
            EXPECT_EQ(rep->init_sec_data_len, static_cast<uint32_t>(k.initEnd)) << k.name;
        }
        EXPECT_EQ(rep->fragments[0]->start_offset, k.fragmentStart) << k.name;
        EXPECT_EQ(rep->init_holds_first_fragment, k.holdsFirst) << k.name;
        freeQashContext(s);
    }
}

// A manifest text with the result and the entry counts it should give. The result and the counts
// are separate because text can be accepted and still yield no entries.
struct TextCase {
    const char* name;
    std::map<std::string, std::string> options;
    std::string text;
    int ret;
    int videos;
    int audios;
};

TEST(QashManifest, GrammarAndBadInput) {
    // The rows draw the line between errors and tolerated input. Empty text, or a play info entry
    // without a media type, returns 0 with nothing added. An entry whose chosen URL is absent is
    // an error, and url_index 1 does not fall back to main_url. Text cut inside a quoted value
    // fails, but text cut after a later key keeps the entry read so far.
    const std::vector<TextCase> cases = {
        {"empty", {}, "", 0, 0, 0},
        {"empty lists go on", {}, "{\"dynamic_video_list\":[],\"dynamic_audio_list\":[{\"main_url\":\"u\"}]}", 0, 0, 1},
        {"entry without url", {}, "{\"dynamic_video_list\":[{\"bitrate\":5}]}", AVERROR_INVALIDDATA, 0, 0},
        {"url index 1 needs the backup", {}, "{\"url_index\":1,\"dynamic_video_list\":[{\"main_url\":\"u\"}]}",
         AVERROR_INVALIDDATA, 0, 0},
        {"play info without media type", {}, "{\"PlayInfoList\":[{\"MainPlayUrl\":\"u\",\"Bitrate\":3}]}", 0, 0, 0},
        {"disabled video is skipped", {{"enable_video", "0"}},
         "{\"dynamic_video_list\":[{\"main_url\":\"u\"}],\"dynamic_audio_list\":[{\"main_url\":\"a\"}]}", 0, 0, 1},
        {"cut inside a quoted value", {}, "{\"dynamic_video_list\":[{\"main_url\":\"http://cut", AVERROR_INVALIDDATA, 0,
         0},
        {"cut after a key", {}, "{\"dynamic_video_list\":[{\"main_url\":\"u\",\"bitrate\"", 0, 1, 0},
        {"out-of-range numbers", {},
         "{\"dynamic_video_list\":[{\"main_url\":\"u\",\"bitrate\":99999999999999999999,\"info_id\":-99999999999,"
         "\"file_size\":999999999999999999999999,\"init_range\":\"99999999999999999999-1\"}]}",
         0, 1, 0},
        {"escaped slashes", {}, "{\"dynamic_video_list\":[{\"main_url\":\"http:\\/\\/h\\/v.mp4\"}]}", 0, 1, 0},
    };
    for (const TextCase& k : cases) {
        AVFormatContext* s = newQashContext(k.options);
        Parsed p = parse(s, k.text);
        EXPECT_EQ(p.ret, k.ret) << k.name;
        EXPECT_EQ(static_cast<int>(p.videos.size()), k.videos) << k.name;
        EXPECT_EQ(static_cast<int>(p.audios.size()), k.audios) << k.name;
        // The extra checks are tied to their rows by name, so a renamed row needs the same change
        // here or its check no longer runs.
        if (std::string(k.name) == "escaped slashes") {
            EXPECT_STREQ(p.videos[0]->fragments[0]->url, "http://h/v.mp4");
        }
        if (std::string(k.name) == "out-of-range numbers") {
            // Numbers beyond the int range saturate instead of wrapping: 99999999999999999999
            // becomes INT_MAX and -99999999999 becomes INT_MIN. The range that starts with such a
            // number yields no init section.
            EXPECT_EQ(p.videos[0]->bitrate, INT_MAX);
            EXPECT_EQ(p.videos[0]->info_id, INT_MIN);
            EXPECT_EQ(p.videos[0]->init_section, nullptr);
        }
        freeQashContext(s);
    }
}

TEST(QashManifest, BackupUrlNegativeBitrateAndCheckInfo) {
    AVFormatContext* s = newQashContext();
    Parsed p = parse(s,
                     "{\"url_index\":1,\"check_hijack\":1,\"dynamic_video_list\":[{\"main_url\":\"m\",\"backup_url_1\":"
                     "\"b\",\"bitrate\":-5,\"check_info\":\"abc\"}]}");
    ASSERT_EQ(p.ret, 0);
    ASSERT_EQ(p.videos.size(), 1u);
    // url_index 1 picks backup_url_1 over main_url. The negative bitrate becomes 0, the check text
    // gets the media type appended, and the missing info_id reads as -1.
    EXPECT_STREQ(p.videos[0]->fragments[0]->url, "b");
    EXPECT_EQ(p.videos[0]->bitrate, 0);
    EXPECT_STREQ(p.videos[0]->check_info, "abc|t:video");
    EXPECT_EQ(p.videos[0]->info_id, -1);
    freeQashContext(s);
}

TEST(QashManifest, TenThousandEntriesAndChoiceRule) {
    std::string text = "{\"dynamic_video_list\":[";
    // Bitrates run from 0 to 99000 in steps of 1000 and repeat every 100 entries, while info_id
    // equals the position. Each bitrate therefore occurs 100 times, and the choice among equals
    // becomes visible.
    for (int i = 0; i < 10000; ++i) {
        if (i) text += ",";
        text += "{\"main_url\":\"http:\\/\\/h\\/" + std::to_string(i) + "\",\"info_id\":" + std::to_string(i) +
                ",\"bitrate\":" + std::to_string((i % 100) * 1000) + "}";
    }
    text += "]}";
    AVFormatContext* s = newQashContext();
    Parsed p = parse(s, text);
    EXPECT_EQ(p.ret, 0);
    ASSERT_EQ(p.videos.size(), 10000u);
    QASHContext* c = priv(s);
    // Closest bitrate, earlier on a tie.
    EXPECT_EQ(probe_stream_index(c, 50400, 0), 50);
    // 50500 is 500 away from both 50000 and 51000, so the earlier entry, 50, wins. The same rule
    // picks 50 over 150, which has an equal bitrate.
    EXPECT_EQ(probe_stream_index(c, 50500, 0), 50);
    c->cur_video_infoid = 777;
    // A current info id that exists wins over the bitrate: by bitrate alone, 0 would choose entry
    // 0.
    EXPECT_EQ(probe_stream_index(c, 0, 0), 777);
    c->cur_video_infoid = 123456; // absent: by bitrate
    EXPECT_EQ(probe_stream_index(c, 3000, 0), 3);
    EXPECT_EQ(probe_stream_index(c, 3000, 1), 0); // no audios
    EXPECT_EQ(probe_stream_index(c, 3000, 2), 0);
    freeQashContext(s);
}

// The audio-prefetch rule asks the manifest's own input (one of our
// protocols) for its "auto_range_offset": with one set, an audio entry gets
// no init section for the prefetch; without, it does.
TEST(QashManifest, AudioPrefetchSeesTheInputsAutoRangeOffset) {
    // The mem protocol has to be registered before zv_io_open below can resolve the URL.
    com::xq::zvm::ffmpeg::registerMemProtocols();
    const std::string manifest =
        "{\"dynamic_audio_list\":[{\"main_url\":\"http://127.0.0.1:9/a.mp4\",\"init_range\":\"0-999\"}]}";
    for (const char* autoRange : {"0", "51200"}) {
        AVIOContext* pb = nullptr;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "auto_range_offset", autoRange, 0);
        const std::string url = "mem://qash" + manifest;
        ASSERT_EQ(zvplatform::ffext::zv_io_open(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, &opts), 0);
        av_dict_free(&opts);
        AVFormatContext* s = newQashContext({{"segment_format", "1"}});
        s->pb = pb;
        // The flag is the reason to build a section here: the same init range without it, and
        // without other options, gives none in InitSectionRules.
        priv(s)->prefetch_flag = 1;
        ASSERT_EQ(parseManifest(s, manifest), 0);
        ASSERT_EQ(priv(s)->n_audios, 1);
        if (autoRange[0] == '0') {
            EXPECT_NE(priv(s)->audios[0]->init_section, nullptr);
        } else {
            EXPECT_EQ(priv(s)->audios[0]->init_section, nullptr);
        }
        // The test opened this input and closes it itself. Detaching it first keeps the context
        // from holding a pointer to a closed input when it is freed.
        s->pb = nullptr;
        avio_closep(&pb);
        freeQashContext(s);
    }
}

} // namespace
