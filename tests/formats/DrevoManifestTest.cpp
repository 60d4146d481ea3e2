/*
 * Checks the drevo format's URL building, bitrate choice, manifest parsing and manifest reading
 * against exact expected values. The URL and bitrate tests are tables, one call per row. The
 * parsing tests pass literal text through a small helper and then inspect the manifest it filled.
 * The last test feeds the reader from an in-memory source that cannot tell its size, so the cap
 * can only be noticed while bytes arrive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "player/formats/drevo/Drevo.h"
#include "player/formats/drevo/DrevoPrivate.h"

namespace {

namespace ff = com::xq::zvm::ffmpeg;

// The first added parameter takes "?" after a URL ending in ".flv" and "&" otherwise, and params
// follow the timestamp. AV_NOPTS_VALUE leaves abr_pts out, while 0 and -5 are ordinary timestamps
// and are written. Null and empty params count the same.
TEST(DrevoUrlTest, AbrPtsAndParametersJoinTheUrl) {
    struct Case {
        const char* url;
        int64_t pts;
        const char* params;
        const char* expected;
    };
    const Case cases[] = {
        {"http://h/a.flv", 1234, "k=v", "http://h/a.flv?abr_pts=1234&k=v"},
        {"http://h/a.flv?token=t", 0, "", "http://h/a.flv?token=t&abr_pts=0"},
        {"http://h/a.flv?token=t", 0, nullptr, "http://h/a.flv?token=t&abr_pts=0"},
        {"http://h/a.flv", AV_NOPTS_VALUE, "", "http://h/a.flv"},
        {"http://h/a.flv?x=1", AV_NOPTS_VALUE, nullptr, "http://h/a.flv?x=1"},
        {"http://h/a.flv", AV_NOPTS_VALUE, "k=v", "http://h/a.flv?k=v"},
        {"http://h/a.flv", -5, nullptr, "http://h/a.flv?abr_pts=-5"},
        // No ".flv": unchanged, whatever is asked.
        {"http://h/stream", 1234, "k=v", "http://h/stream"},
        {"http://h/a.FLV", 7, nullptr, "http://h/a.FLV"},
        // ".flv" inside a path is not its end: joined with "&".
        {"http://h/a.flv/b", 7, nullptr, "http://h/a.flv/b&abr_pts=7"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ff::url_with_abr_pts(c.url, c.pts, c.params), c.expected) << c.url << " " << c.pts;
    }
}

// 1250 lies 250 from both 1000 and 1500, so the earlier index 1 wins; 1251 lies 249 from 1500 and
// moves to index 2. The descending row shows that the list need not be sorted.
TEST(DrevoUrlTest, NearestBitrateTakesTheFirstOnTies) {
    struct Case {
        std::vector<int> bitrates;
        int wanted;
        int expected;
    };
    // In the INT32_MIN row the distances to 0 are 2147483648 and 2147483647; the first does not
    // fit in 32 bits, so index 1 comes out only if the distance is computed wider.
    const Case cases[] = {
        {{500, 1000, 1500}, 1250, 1},
        {{500, 1000, 1500}, 1251, 2},
        {{500, 1000, 1500}, 0, 0},
        {{500, 1000, 1500}, 99999, 2},
        {{1500, 1000, 500}, 750, 1},
        {{800, 800}, 800, 0},
        {{}, 800, -1},
        {{INT32_MIN, INT32_MAX}, 0, 1}, // no overflow: the distances differ by one
        {{-100, 100}, 0, 0},
    };
    for (const Case& c : cases) {
        // data() of the empty vector may be null, so the count of 0 has to be enough to give -1.
        EXPECT_EQ(ff::drevo_nearest_index(c.bitrates.data(), static_cast<int>(c.bitrates.size()), c.wanted), c.expected)
            << c.wanted;
    }
}

int parse(const std::string& text, ff::DrevoManifest* out) {
    return ff::drevo_parse_manifest(text.data(), text.size(), out);
}

// The text also covers a capitalised "GopDuration" key and escaped slashes, which must come back
// in the URL as plain "/".
TEST(DrevoManifestTest, ReadsTopLevelKeysAndEntries) {
    const std::string text =
        "mem://drevo{\"GopDuration\":2,\"curPlayCount\":3,\"defaultAbrPts\":4567,"
        "\"representation\":[{\"id\":1,\"bitrate\":300,\"qualityType\":\"ld\",\"codec\":\"h264\","
        "\"url\":\"http:\\/\\/127.0.0.1:80\\/live\\/a.flv?k=v\",\"format\":\"flv\",\"hidden\":1,"
        "\"enableAdaptive\":1},{\"id\":2,\"bitrate\":800,\"url\":\"http://h/b.flv\",\"defaultSelect\":1,"
        "\"qualityType\":\"\"}],\"defaultIndex\":0}";
    ff::DrevoManifest m;
    ASSERT_EQ(parse(text, &m), 0);
    EXPECT_EQ(m.gopDuration, 2);
    EXPECT_EQ(m.curPlayCount, 3);
    EXPECT_TRUE(m.hasDefaultAbrPts);
    EXPECT_EQ(m.defaultAbrPts, 4567);
    EXPECT_EQ(m.defaultIndex, 1) << "the entry's defaultSelect; keys after the list are not read";
    // Asserted rather than expected, because both entries are indexed below.
    ASSERT_EQ(m.entries.size(), 2u);
    const ff::DrevoManifestEntry& a = m.entries[0];
    EXPECT_EQ(a.url, "http://127.0.0.1:80/live/a.flv?k=v");
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(a.bitrate, 300);
    EXPECT_EQ(a.qualityType, "ld");
    EXPECT_EQ(a.codec, "h264");
    EXPECT_EQ(a.format, "flv");
    EXPECT_EQ(a.hidden, 1);
    EXPECT_EQ(a.adaptive, 1);
    EXPECT_EQ(m.entries[1].bitrate, 800);
    EXPECT_EQ(m.entries[1].qualityType, "");
    EXPECT_EQ(m.entries[1].defaultSelect, 1);
}

// Whitespace between tokens is skipped and the keys of an entry may come in either order. Here
// defaultIndex stands before the list and no entry has defaultSelect, so its value 1 is kept.
TEST(DrevoManifestTest, PrettyPrintedManifestsParseToo) {
    const std::string text =
        "mem://drevo{\n  \"defaultIndex\": 1,\n  \"representation\": [\n    {\n      \"url\": \"http://h/a.flv\",\n"
        "      \"bitrate\": 300\n    },\n    {\n      \"bitrate\": 800,\n      \"url\": \"http://h/b.flv\"\n    }\n  ]\n}";
    ff::DrevoManifest m;
    ASSERT_EQ(parse(text, &m), 0);
    EXPECT_EQ(m.defaultIndex, 1);
    ASSERT_EQ(m.entries.size(), 2u);
    EXPECT_EQ(m.entries[1].url, "http://h/b.flv");
    EXPECT_FALSE(m.hasDefaultAbrPts);
}

// One entry without a url rejects the whole manifest, even when the entry after it is complete.
TEST(DrevoManifestTest, BadManifestsAreInvalidData) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty list", "mem://drevo{\"representation\":[]}"},
        {"no list", "mem://drevo{\"gopDuration\":2}"},
        {"entry without url", "mem://drevo{\"representation\":[{\"bitrate\":300},{\"url\":\"http://h/a.flv\"}]}"},
        {"empty url", "mem://drevo{\"representation\":[{\"url\":\"\",\"bitrate\":300}]}"},
        {"nothing", ""},
        {"unterminated quote", "mem://drevo{\"representation\":[{\"url\":\"http://h/a.flv"},
    };
    for (const Case& c : cases) {
        ff::DrevoManifest m;
        EXPECT_EQ(parse(c.text, &m), AVERROR_INVALIDDATA) << c.name;
    }
    ff::DrevoManifest m;
    EXPECT_EQ(ff::drevo_parse_manifest(nullptr, 0, &m), AVERROR_INVALIDDATA);
}

// The key is present but empty: the flag records that it was seen, while the value is
// AV_NOPTS_VALUE rather than 0. With no key at all, as in the pretty-printed test, the flag stays
// false.
TEST(DrevoManifestTest, AMissingDefaultAbrPtsIsUnset) {
    ff::DrevoManifest m;
    ASSERT_EQ(parse("mem://drevo{\"defaultAbrPts\":\"\",\"representation\":[{\"url\":\"http://h/a.flv\"}]}", &m), 0);
    EXPECT_TRUE(m.hasDefaultAbrPts);
    EXPECT_EQ(m.defaultAbrPts, AV_NOPTS_VALUE);
    ASSERT_EQ(m.entries.size(), 1u);
}

// A byte input of `total` bytes whose size cannot be told.
struct Endless {
    int64_t total;
    int64_t sent = 0;
};
// The end is AVERROR_EOF, not 0, as FFmpeg asks of read callbacks. With a total of 10 and a
// 4096-byte request, the first call gives 10 bytes and the second the end.
int endlessRead(void* opaque, uint8_t* buf, int size) {
    auto* e = static_cast<Endless*>(opaque);
    const int64_t n = std::min<int64_t>(size, e->total - e->sent);
    if (n <= 0) return AVERROR_EOF;
    std::memset(buf, 'x', static_cast<size_t>(n));
    e->sent += n;
    return static_cast<int>(n);
}

TEST(DrevoManifestTest, AManifestOfUnknownSizeIsReadUpToTheCap) {
    // 10 bytes fit in one buffer, 100000 need many refills, the cap itself is still accepted, and
    // one byte more is refused.
    for (const int64_t total : {int64_t{10}, int64_t{100000}, ff::kDrevoManifestCap, ff::kDrevoManifestCap + 1}) {
        Endless source{total};
        const int bufferSize = 4096;
        auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
        // Without a seek callback avio_size has nothing to ask, which is what makes the size
        // unknown.
        AVIOContext* pb = avio_alloc_context(buffer, bufferSize, 0, &source, endlessRead, nullptr, nullptr);
        ASSERT_NE(pb, nullptr);
        ASSERT_LT(avio_size(pb), 0);
        char* text = nullptr;
        int64_t size = -1;
        const int ret = ff::drevo_read_all(pb, &text, &size);
        if (total > ff::kDrevoManifestCap) {
            EXPECT_EQ(ret, AVERROR_INVALIDDATA) << total;
            EXPECT_EQ(text, nullptr);
        } else {
            ASSERT_EQ(ret, 0) << total;
            EXPECT_EQ(size, total);
            // The terminator lies just past the reported size and is not counted in it.
            EXPECT_EQ(text[size], '\0');
        }
        av_free(text);
        // avio_context_free leaves the buffer alone, so it is freed first, and through pb because
        // avio may have replaced the one allocated above.
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    }
}

} // namespace
