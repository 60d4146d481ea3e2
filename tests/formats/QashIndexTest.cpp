/*
 * Checks how a segment index is read from sidx boxes and then used for lookups: timestamp to
 * fragment, byte offset to time, range starts, alignment between two representations, and the
 * per-segment info record. The parsing tests run on generated renditions and on damaged copies of
 * one. The lookup tests build small representations by hand, whose round numbers let the expected
 * results be worked out on paper. Arrays returned by the parser belong to the test, while those
 * hung on a hand-built representation are released with it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

#include "tests/formats/QashTestUtil.h"
#include "tests/support/qash_ladder/QashLadder.h"

using namespace zvtest::qashtest;

namespace {

// A representation with a fragment index given in ms (time base 1/1000
// unless told otherwise).
struct IndexedRep {
    // Zeroed, so the arrays of the type not filled stay null and the destructor can free both
    // types blindly.
    representation rep{};
    // Fills only the slot of `type` (0 is video, 1 audio). Each pair is file offset first, then
    // timestamp in `tb` units.
    IndexedRep(int type, const std::vector<std::pair<int64_t, int64_t>>& offsetTs, AVRational tb = {1, 1000}) {
        rep.type = type;
        rep.time_base[type] = tb;
        rep.n_fragment_infos[type] = static_cast<int>(offsetTs.size());
        // An empty list still allocates one entry, so a zero-sized request never decides what the
        // pointer is.
        rep.fragment_info[type] =
            static_cast<AVFragmentInfo*>(av_malloc_array(offsetTs.size() ? offsetTs.size() : 1, sizeof(AVFragmentInfo)));
        for (size_t i = 0; i < offsetTs.size(); ++i) rep.fragment_info[type][i] = {offsetTs[i].first, offsetTs[i].second};
        rep.range_index = -1;
    }
    // Also frees the range offsets that get_range_offsets hangs on the representation. An
    // IndexedRep must not be copied: both copies would free the same arrays.
    ~IndexedRep() {
        av_freep(&rep.fragment_info[0]);
        av_freep(&rep.fragment_info[1]);
        av_freep(&rep.range_offsets);
    }
};

// Parses each rendition twice: from the start of the file, where the parser has to get past the
// boxes before the sidx, and from the sidx bytes alone. Both must give absolute file offsets that
// match the moof positions.
TEST(QashSidx, LadderIndexesMatchTheBoxes) {
    const auto ladder = zvtest::qash::ladder();
    ASSERT_FALSE(ladder.empty());
    for (const auto& r : ladder) {
        const auto* data = reinterpret_cast<const uint8_t*>(r.bytes.data());
        AVFragmentInfo* entries = nullptr;
        int n = 0;
        AVRational tb{0, 0};
        int64_t total = 0;
        ASSERT_EQ(qash_parse_sidx(data, r.indexLast + 1, 0, &entries, &n, &tb, &total), 0) << r.name;
        ASSERT_EQ(n, static_cast<int>(r.moofOffsets.size())) << r.name;
        for (int i = 0; i < n; ++i) EXPECT_EQ(entries[i].offset, r.moofOffsets[i]) << r.name << " " << i;
        EXPECT_EQ(entries[0].timestamp, 0) << r.name;
        // 2 s segments: entry i starts near i * 2 s.
        for (int i = 0; i < n; ++i) {
            // Converts to ms whatever the time base: 25600 units of 1/12800 become 25600 * 1000 /
            // 12800 = 2000. The tolerance of 100 ms allows for segments that are not exactly 2 s
            // long.
            const int64_t ms = av_rescale(entries[i].timestamp, 1000 * tb.num, tb.den);
            EXPECT_NEAR(ms, i * 2000, 100) << r.name << " " << i;
        }
        EXPECT_NEAR(av_rescale(total, 1000 * tb.num, tb.den), 8000, 100) << r.name;
        // Freed before the second parse, which overwrites the pointer with a new array.
        av_free(entries);

        // Only the sidx, given with its file position.
        ASSERT_EQ(qash_parse_sidx(data + r.indexFirst, r.indexLast + 1 - r.indexFirst, r.indexFirst, &entries, &n, &tb,
                                  &total),
                  0);
        EXPECT_EQ(entries[0].offset, r.moofOffsets[0]);
        av_free(entries);
    }
}

// Each case damages one thing in a valid index. The parser must return a negative code and leave
// the output pointer null, since a caller that sees the failure has nothing to free.
TEST(QashSidx, CorruptBoxesGiveNoIndex) {
    const auto r = zvtest::qash::rendition("qash-v800.mp4", 0, 800000, 1);
    ASSERT_FALSE(r.bytes.empty());
    const std::string sidx = r.bytes.substr(r.indexFirst, r.indexLast + 1 - r.indexFirst);
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases;
    // Five bytes short leaves the last 12-byte reference incomplete.
    cases.push_back({"cut in the references", sidx.substr(0, sidx.size() - 5)});
    cases.push_back({"cut in the header", sidx.substr(0, 14)});
    std::string count = sidx;
    // The 16-bit big-endian count sits just before the four 12-byte references. Changing its high
    // byte turns 4 into 0x7f04, or 32516 references.
    count[sidx.size() - 4 * 12 - 2] = '\x7f'; // reference count far past the bytes held
    cases.push_back({"count past the bytes", count});
    std::string size = sidx;
    size[0] = '\x7f'; // box size past the bytes held
    cases.push_back({"box past the bytes", size});
    std::string tiny = sidx;
    // The four size bytes now read 4, less than the 8 bytes that size and type take up themselves.
    tiny[3] = 4; // box smaller than its header
    tiny[0] = tiny[1] = tiny[2] = 0;
    cases.push_back({"box smaller than its header", tiny});
    cases.push_back({"no sidx", r.bytes.substr(0, r.initLast + 1)});
    cases.push_back({"empty", std::string()});
    for (const Case& k : cases) {
        AVFragmentInfo* entries = nullptr;
        int n = 0;
        AVRational tb{0, 0};
        int64_t total = 0;
        const int ret = qash_parse_sidx(reinterpret_cast<const uint8_t*>(k.bytes.data()),
                                        static_cast<int64_t>(k.bytes.size()), 0, &entries, &n, &tb, &total);
        EXPECT_LT(ret, 0) << k.name;
        EXPECT_EQ(entries, nullptr) << k.name;
    }
}

// Both index lookups give the last entry at or below the value, or -1 if the value lies before the
// first. For 6500 that is entry 3 by timestamp (6000) but entry 2 by offset (5000).
TEST(QashLookups, TimestampOffsetAndInterpolation) {
    IndexedRep x(0, {{1000, 0}, {3000, 2000}, {5000, 4000}, {7000, 6000}});
    representation* rep = &x.rep;
    rep->resource_size = 9000;
    rep->stream_duration[0] = 8000;
    struct Row {
        int64_t value;
        int byTs;
        int byOffset;
    } rows[] = {{-1, -1, -1}, {0, 0, -1}, {1999, 0, 0}, {2000, 1, 0}, {1000, 0, 0}, {6500, 3, 2}, {99999, 3, 3}};
    for (const Row& r : rows) {
        EXPECT_EQ(get_fragment_timestamp_index(rep, 0, r.value), r.byTs) << r.value;
        EXPECT_EQ(get_fragment_offset_index(rep, 0, r.value), r.byOffset) << r.value;
    }
    EXPECT_EQ(get_fragment_timestamp_index(rep, 1, 10), -1); // no audio index
    // Halfway between offsets 3000 and 5000, so halfway between their timestamps: 2000 + 2000 *
    // 1000 / 2000 = 3000.
    EXPECT_EQ(get_timestmap_by_offset(rep, 0, 4000), 3000);
    EXPECT_EQ(get_timestmap_by_offset(rep, 0, 8000), 7000); // last entry: to the stream duration
    EXPECT_EQ(get_timestmap_by_offset(rep, 0, 500), -1);
    EXPECT_EQ(get_timestmap_by_offset(rep, 0, 9000), 8000); // the file's end: the stream's end
    EXPECT_EQ(get_timestmap_by_offset(rep, 0, 9001), -1);
    EXPECT_EQ(get_timestmap_by_offset(rep, 0, -3), -1);

    // Seeks look up ms + 1: a seek to a fragment start finds that fragment;
    // one inside the first fragment gives -1.
    AVFormatContext* s = newQashContext();
    EXPECT_EQ(get_seek_offset(priv(s), rep, 2000, 0), 3000);
    // 1999 is looked up as 2000, already the second fragment's start; 1998 becomes 1999 and stays
    // in the first.
    EXPECT_EQ(get_seek_offset(priv(s), rep, 1999, 0), 3000);
    EXPECT_EQ(get_seek_offset(priv(s), rep, 1998, 0), -1);
    EXPECT_EQ(get_seek_offset(priv(s), rep, 500, 0), -1);
    freeQashContext(s);
}

TEST(QashLookups, RangeOffsetsByMode) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> options;
        int64_t resourceSize;
        std::vector<int64_t> expected;
    };
    // The first range starts at 0, not at the first fragment, so it takes in the bytes before it.
    // Mode 1 cuts at fixed steps, and an exact multiple adds no empty range at the end: 3000 bytes
    // by 1000 give three. Mode 2 cuts at fragment starts: with 2500, 3000 is far enough from 0,
    // 5000 is only 2000 further on, and 7000 is 4000 on. In modes 4 and 5 the cuts follow
    // timestamps: 4000 ms leads to offset 5000.
    const std::vector<Case> cases = {
        {"mode 1", {{"range_mode", "1"}}, 2500000, {0, 1048576, 2097152}},
        {"mode 1 exact", {{"range_mode", "1"}, {"video_range_size", "1000"}}, 3000, {0, 1000, 2000}},
        {"mode 1 count an int cannot index", {{"range_mode", "1"}, {"video_range_size", "1"}}, INT64_C(1) << 40, {}},
        {"mode 1 no size known", {{"range_mode", "1"}}, 0, {}},
        {"mode 2", {{"range_mode", "2"}, {"video_range_size", "2500"}}, 9000, {0, 3000, 7000}},
        {"mode 3", {{"range_mode", "3"}}, 9000, {0, 7000}},
        {"mode 4", {{"range_mode", "4"}, {"video_range_time", "2000"}}, 9000, {0, 3000, 5000, 7000}},
        {"mode 5", {{"range_mode", "5"}, {"video_range_time", "4000"}}, 9000, {0, 5000}},
        {"mode 0", {{"range_mode", "0"}}, 9000, {}},
        {"nothing set", {{"range_mode", "3"}, {"video_range_size", "0"}, {"video_range_time", "0"}}, 9000, {}},
    };
    for (const Case& k : cases) {
        IndexedRep x(0, {{1000, 0}, {3000, 2000}, {5000, 4000}, {7000, 6000}});
        x.rep.resource_size = k.resourceSize;
        AVFormatContext* s = newQashContext(k.options);
        get_range_offsets(priv(s), &x.rep);
        std::vector<int64_t> got(x.rep.range_offsets, x.rep.range_offsets + x.rep.n_range_offsets);
        EXPECT_EQ(got, k.expected) << k.name;
        if (!k.expected.empty()) {
            // One byte past the last start still belongs to the last range, which has no later
            // start to end it.
            EXPECT_EQ(get_range_offset_index(&x.rep, k.expected.back() + 1), static_cast<int>(k.expected.size()) - 1);
            EXPECT_EQ(get_range_offset_index(&x.rep, 0), 0);
            EXPECT_EQ(get_range_offset_index(&x.rep, -1), -1);
        }
        freeQashContext(s);
    }
}

TEST(QashLookups, SegmentAlignmentTolerance) {
    // 25 fps in a 1/12800 base: one frame is 512 units.
    const AVRational tb{1, 12800};
    // Shifts every entry but the first. The caller owns the returned object.
    auto make = [&](int64_t shift) {
        auto* x = new IndexedRep(0, {{0, 0}, {100, 25600 + shift}, {200, 51200 + shift}}, tb);
        x->rep.sample_duration[0] = 512;
        return x;
    };
    std::unique_ptr<IndexedRep> ref(make(0));
    AVFormatContext* s = newQashContext();
    // Up to two frames of drift count as aligned: 1024 units pass, 1536 do not. Index -1 compares
    // the whole index, other values a single entry, and index 5 fails because there are only
    // three.
    struct Row {
        int64_t shift;
        int index;
        int aligned;
    } rows[] = {{2 * 512, -1, 1}, {3 * 512, -1, 0}, {-2 * 512, 1, 1}, {3 * 512, 2, 0}, {0, 5, 0}, {0, -1, 1}};
    for (const Row& r : rows) {
        std::unique_ptr<IndexedRep> other(make(r.shift));
        EXPECT_EQ(check_segment_align(priv(s), &ref->rep, &other->rep, r.index), r.aligned) << r.shift << " " << r.index;
    }
    // Another time base: rescaled before comparing.
    IndexedRep ms(0, {{0, 0}, {100, 2000}, {200, 4000}}, {1, 1000});
    // 40 ms is the same frame length as 512 units of 1/12800.
    ms.rep.sample_duration[0] = 40;
    EXPECT_EQ(check_segment_align(priv(s), &ref->rep, &ms.rep, -1), 1);
    // Counts differ: a full check fails.
    IndexedRep shorter(0, {{0, 0}, {100, 25600}}, tb);
    EXPECT_EQ(check_segment_align(priv(s), &ref->rep, &shorter.rep, -1), 0);
    freeQashContext(s);
}

TEST(QashLookups, SidxInfoRecord) {
    IndexedRep x(0, {{1000, 0}, {3000, 2000}, {5000, 4000}, {7000, 6000}});
    x.rep.resource_size = 9000;
    // In microseconds, unlike the index: it gives the 8000 ms at which the last item ends.
    x.rep.duration = 8000000;
    x.rep.bitrate = 800000;
    char hash[] = "hash1";
    x.rep.file_hash = hash;
    AVSidxInfo* info = get_sidx_info(nullptr, &x.rep, 0);
    // `hash` is declared after `x` and so goes first; the pointer is cleared before the assertion,
    // which may return early.
    x.rep.file_hash = nullptr;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->item_count, 4);
    EXPECT_EQ(info->first_index, 1);
    EXPECT_EQ(info->last_index, 3);
    EXPECT_STREQ(info->file_id, "hash1");
    // Item 0 is left blank and counted in item_count; the usable items run from first_index to
    // last_index. Their sizes are gaps between offsets, as in 5000 - 3000 for item 1, and the last
    // one ends at the resource size.
    EXPECT_EQ(info->items[0].offset, 0);
    EXPECT_EQ(info->items[0].size, 0);
    EXPECT_EQ(info->items[1].size, 2000);
    EXPECT_EQ(info->items[1].duration, 2000);
    EXPECT_EQ(info->items[3].offset, 7000);
    EXPECT_EQ(info->items[3].size, 9000 - 7000);
    EXPECT_EQ(info->items[3].duration, 8000 - 6000);
    av_sidx_info_free(info);

    // With item 0 blank, a single entry would leave no usable item, so there is no record.
    IndexedRep one(0, {{0, 0}});
    EXPECT_EQ(get_sidx_info(nullptr, &one.rep, 0), nullptr);
    EXPECT_EQ(av_sidx_info_set_file_id(nullptr, "x"), -1);
    av_sidx_info_free(nullptr);
}

// Only a JSON object with a numeric p50 gives a size. A quoted number, a missing key, cut-off
// text, an array and a null pointer all give 0.
TEST(QashLookups, DiskBlockSize) {
    struct Row {
        const char* info;
        int expected;
    } rows[] = {{"{\"p50\":4096}", 4096}, {"{\"p50\":\"4096\"}", 0}, {"{\"p90\":1}", 0}, {"{\"p50\":", 0},
                {"[1,2]", 0}, {nullptr, 0}};
    for (const Row& r : rows) {
        representation rep{};
        // The cast puts a string literal behind a non-const pointer, so get_disk_block_size may
        // only read the text.
        rep.segment_size_info = const_cast<char*>(r.info);
        EXPECT_EQ(get_disk_block_size(&rep), r.expected) << (r.info ? r.info : "null");
    }
}

} // namespace
