/*
 * Checks how FFCheckInfo parses a check string of key:value items separated by bars, and how it
 * validates an opened FFmpeg context against them. Parsing is tested through the list of kept
 * items; validation runs against small contexts built in memory, so no media file is needed. The
 * tables put inputs beside the expected result, which is 0 for a pass or one of two error tags.
 * Together they fix the comparison lengths, the treatment of absent data and the order of
 * evaluation.
 */
#include "player/demux/FFCheckInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using com::xq::yqbkit::String;
using com::xq::zvm::player::FFCheckInfo;

// The error for a failed video id; the other tag serves both media type and version E failures.
constexpr int kHvid = FFERRTAG('H', 'V', 'I', 'D');
constexpr int kHtyp = FFERRTAG('H', 'T', 'Y', 'P');

// An opened context as far as the check looks at it: container metadata and
// the first stream's media type.
class Context {
public:
    explicit Context(AVMediaType firstStream = AVMEDIA_TYPE_VIDEO) : mCtx(avformat_alloc_context()) {
        // AVMEDIA_TYPE_UNKNOWN builds a context with no stream at all, not a stream of unknown
        // type.
        if (firstStream != AVMEDIA_TYPE_UNKNOWN) {
            AVStream* stream = avformat_new_stream(mCtx, nullptr);
            stream->codecpar->codec_type = firstStream;
        }
    }
    // Also frees the streams and the metadata, so pointers from get() must not outlive this
    // object.
    ~Context() { avformat_free_context(mCtx); }
    Context& meta(const char* key, const char* value) {
        // FFmpeg copies key and value, so callers may pass temporaries.
        av_dict_set(&mCtx->metadata, key, value, 0);
        return *this;
    }
    AVFormatContext* get() { return mCtx; }

private:
    AVFormatContext* mCtx;
};

// Parses afresh on each call, so one context can be checked against several strings without state
// carried over.
int check(const char* text, Context& ctx) {
    FFCheckInfo info(String::fromChars(text));
    return info.validate(ctx.get());
}

// Keys match in either case and unknown ones are dropped: "ab:1|E:2" keeps just the version E
// item. An empty key counts as a video id, as ":5" shows.
TEST(FFCheckInfoTest, ParsingKeepsKnownItemsInStringOrder) {
    struct Case {
        const char* text;
        std::vector<int> kinds;
        bool versionE;
    };
    const Case cases[] = {
        {"a:123", {FFCheckInfo::kVideoId}, false},
        {"x:1|a:5", {FFCheckInfo::kVideoId}, false},
        {":5", {FFCheckInfo::kVideoId}, false},
        {"|", {}, false},
        {"", {}, false},
        {"T:VIDEO|a:1", {FFCheckInfo::kMediaType, FFCheckInfo::kVideoId}, false},
        {"e:ab", {FFCheckInfo::kVersionE}, true},
        {"ab:1|E:2", {FFCheckInfo::kVersionE}, true},
        // A segment without a colon of its own is dropped, even when the next one has one.
        {"t|a:1", {FFCheckInfo::kVideoId}, false},
        {"a:1|t", {FFCheckInfo::kVideoId}, false},
        {"a:1||t:audio", {FFCheckInfo::kVideoId, FFCheckInfo::kMediaType}, false},
    };
    for (const Case& c : cases) {
        FFCheckInfo info(String::fromChars(c.text));
        // Must stop the test on a mismatch, because the loop below indexes the items by the
        // expected count.
        ASSERT_EQ(info.itemCount(), static_cast<int>(c.kinds.size())) << c.text;
        for (size_t i = 0; i < c.kinds.size(); ++i) EXPECT_EQ(info.kindAt(static_cast<int>(i)), c.kinds[i]) << c.text;
        EXPECT_EQ(info.isNeedtoCalcVersionE(), c.versionE) << c.text;
    }
}

// The item's length decides: "a:12" accepts "vid:123" because two characters agree, while "a:123"
// rejects "vid:12" as too short. An empty item compares nothing and passes. Case is ignored.
TEST(FFCheckInfoTest, VideoIdComparesTheCommentOverTheItemLength) {
    struct Case {
        const char* check;
        const char* comment; // null: no comment
        int expected;
    };
    const Case cases[] = {
        {"a:123", "vid:123", 0},  {"a:123", "VID:123", 0},     {"a:abc", "vid:ABC", 0},
        {"a:123", "vid:124", kHvid}, {"a:123", nullptr, kHvid}, {"a:12", "vid:123", 0},
        {"a:123", "vid:12", kHvid}, {"a:123", "id:123", kHvid}, {"a:", "vid:", 0},
    };
    for (const Case& c : cases) {
        Context ctx;
        if (c.comment) ctx.meta("comment", c.comment);
        EXPECT_EQ(check(c.check, ctx), c.expected) << c.check << " / " << (c.comment ? c.comment : "(none)");
    }
}

TEST(FFCheckInfoTest, VideoIdReadsTheFirstKeyThatBeginsWithComment) {
    Context ctx;
    ctx.meta("comment-eng", "vid:77");
    EXPECT_EQ(check("a:77", ctx), 0);
}

// A shortened type such as "aud" is enough for an audio stream.
TEST(FFCheckInfoTest, MediaTypeOfTheFirstStream) {
    struct Case {
        const char* check;
        AVMediaType first;
        int expected;
    };
    const Case cases[] = {
        {"t:video", AVMEDIA_TYPE_AUDIO, kHtyp}, {"T:VIDEO", AVMEDIA_TYPE_VIDEO, 0},
        {"t:aud", AVMEDIA_TYPE_AUDIO, 0},       {"t:audio", AVMEDIA_TYPE_UNKNOWN, 0}, // no stream: passes
    };
    for (const Case& c : cases) {
        Context ctx(c.first);
        EXPECT_EQ(check(c.check, ctx), c.expected) << c.check;
    }
}

// One matching entry suffices: with "zz" and "ab", "e:ab" passes through the second. Unlike the
// video id, a shorter stored value can match, so "e:abc" accepts "ab". An empty text on either
// side fails once an entry is present.
TEST(FFCheckInfoTest, VersionEPassesWhenAbsentAndMatchesEitherResult) {
    struct Case {
        const char* check;
        const char* full;  // hijack_version_e_result
        const char* small; // hijack_version_e_small_end_result
        int expected;
    };
    const Case cases[] = {
        {"e:ab", nullptr, nullptr, 0},  {"e:ab", nullptr, "abc", 0}, {"e:ab", nullptr, "xbc", kHtyp},
        {"e:AB", "ab", nullptr, 0},     {"e:ab", "zz", "ab", 0},     {"e:abc", "ab", nullptr, 0},
        {"e:", "ab", nullptr, kHtyp},   {"e:ab", "", nullptr, kHtyp},
    };
    for (const Case& c : cases) {
        Context ctx;
        if (c.full) ctx.meta("hijack_version_e_result", c.full);
        if (c.small) ctx.meta("hijack_version_e_small_end_result", c.small);
        EXPECT_EQ(check(c.check, ctx), c.expected) << c.check << " " << (c.full ? c.full : "-") << " "
                                                   << (c.small ? c.small : "-");
    }
}

TEST(FFCheckInfoTest, VersionEKeysAreExact) {
    Context ctx;
    // If this upper-case key were accepted, "xx" would not match "ab" and the check would fail; a
    // result of 0 therefore proves it was ignored.
    ctx.meta("HIJACK_VERSION_E_RESULT", "xx");
    EXPECT_EQ(check("e:ab", ctx), 0); // not the entry: absent, so it passes
}

TEST(FFCheckInfoTest, ValidationStopsAtTheFirstFailure) {
    // An audio stream with id 9 violates both items of the first two checks, so the returned tag
    // reveals which item ran first.
    Context ctx(AVMEDIA_TYPE_AUDIO);
    ctx.meta("comment", "vid:9");
    EXPECT_EQ(check("t:video|a:1", ctx), kHtyp);
    EXPECT_EQ(check("a:1|t:video", ctx), kHvid);
    EXPECT_EQ(check("a:9|t:audio", ctx), 0);
    // Both keys are unknown, so parsing leaves an empty list and nothing can fail.
    EXPECT_EQ(check("x:1|y:2", ctx), 0); // no valid item passes every context
}

} // namespace
