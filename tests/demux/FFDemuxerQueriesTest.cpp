/*
 * Opens a two-second H.264/AAC file and asks the demuxer for values by number through its integer,
 * 64-bit, pointer, counted-text and raw-byte getters. Expected values come from outside the
 * demuxer where possible: a reference packet list, the file size and parsed JSON. The default
 * passed with a query often differs from the expected answer, which tells an answered key from an
 * ignored one. The 64-bit test reads to the end first, since some keys describe packets already
 * read. Two further tests need no media and check the kept-text store and the address callbacks.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "core/zvm/Strong.h"
#include "platform/ffext/FFExtensions.h"
#include "player/demux/FFDemuxer.h"
#include "tests/demux/DemuxReadSupport.h"
#include "tests/demux/DemuxTestParent.h"
#include "tests/support/TestMedia.h"

namespace {

using com::xq::zvm::BaseRef;
using com::xq::zvm::Light;
using com::xq::zvm::RefStr;
using com::xq::zvm::Strong;
using com::xq::zvm::player::FFDemuxer;
using zvtest::PacketFacts;

constexpr int kEnd = FFDemuxer::kEndOfInput;

// The getter works in unsigned 64-bit values. The casts both ways keep negative numbers intact, so
// a default of -3 or an error such as AVERROR(EINVAL) can be compared directly.
long long int64Of(const FFDemuxer& demuxer, int key, long long defaultValue) {
    return static_cast<long long>(demuxer.getInt64Value(key, static_cast<unsigned long long>(defaultValue)));
}

// The counted text of a key, or "<none>".
std::string strongText(const FFDemuxer& demuxer, int key) {
    Strong<RefStr> text;
    if (demuxer.getStrong(key, text) != 0) return "<none>";
    return text && text->text() ? text->text() : "";
}

Json::Value parse(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return Json::Value();
    return root;
}

long long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class FFDemuxerQueriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::mediaReady("h264-aac-2s.mp4")) GTEST_SKIP() << "test media missing (run through ctest)";
        // Buffer counts for the two pools: the plain key is video, and bit 16 selects audio (174 |
        // 65536 = 65710). They are set first so that they are in place when the demuxer asks.
        parent.ints[174] = 8;
        parent.ints[174 | (1 << 16)] = 8;
        path = zvtest::mediaPath("h264-aac-2s.mp4");
        demuxer = parent.makeDemuxer(path);
        ASSERT_EQ(demuxer->open(), 0);
        ASSERT_EQ(demuxer->start(), 0);
    }

    zvtest::DemuxTestParent parent;
    std::string path;
    Light<FFDemuxer> demuxer;
};

TEST_F(FFDemuxerQueriesTest, IntegerKeys) {
    EXPECT_EQ(demuxer->getIntValue(105, -1), demuxer->durationMs());
    EXPECT_GE(demuxer->getIntValue(105, -1), 2000);
    EXPECT_EQ(demuxer->getIntValue(106, -1), 0);
    EXPECT_EQ(demuxer->getIntValue(107, -1), 0);
    EXPECT_EQ(demuxer->getIntValue(905, -1), 0);
    // The demuxer itself answers -1 here; 77 would have meant that it left the key to the default,
    // as it does with key 200 on the next line.
    EXPECT_EQ(demuxer->getIntValue(524, 77), -1);
    EXPECT_EQ(demuxer->getIntValue(200, 77), 77);
    // Width and height of the stream named in bits 16-19.
    const int video = demuxer->streamIndex(0);
    const int audio = demuxer->streamIndex(1);
    // The key sits in the low 16 bits and the stream index above it: for stream 1, key 17 becomes
    // 65553. The audio stream answers 0, while index 9, which the input does not have, gives the
    // default.
    EXPECT_EQ(demuxer->getIntValue(17 | (video << 16), -1), 320);
    EXPECT_EQ(demuxer->getIntValue(18 | (video << 16), -1), 240);
    EXPECT_EQ(demuxer->getIntValue(17 | (audio << 16), -1), 0);
    EXPECT_EQ(demuxer->getIntValue(17 | (9 << 16), -5), -5);
    // With parent key 609 set, the same query that gave 320 above falls back to its default.
    parent.ints[609] = 1;
    EXPECT_EQ(demuxer->getIntValue(17 | (video << 16), -5), -5);
    // Stream types by index.
    EXPECT_EQ(demuxer->getIntValue(2, video), 0);
    EXPECT_EQ(demuxer->getIntValue(2, audio), 1);
    EXPECT_EQ(demuxer->getIntValue(2, 7), -1);
}

TEST_F(FFDemuxerQueriesTest, SixtyFourBitKeys) {
    const std::vector<PacketFacts> reference = zvtest::referencePackets(path);
    int last = 0;
    zvtest::readPackets(*demuxer, 100000, last);
    ASSERT_EQ(last, kEnd);

    EXPECT_GT(int64Of(*demuxer, 44, -1), 0);
    EXPECT_EQ(int64Of(*demuxer, 161, -1), int64Of(*demuxer, 44, -1));
    EXPECT_EQ(int64Of(*demuxer, 162, -1), AVERROR(EINVAL)); // the I/O layer refuses that whence
    EXPECT_GT(int64Of(*demuxer, 163, -1), 0);
    EXPECT_EQ(int64Of(*demuxer, 254, -1), fileSize(path));
    // A default of -3 separates two kinds of miss: -3 means that the key was left unanswered, -1
    // that the demuxer gave -1 itself.
    EXPECT_EQ(int64Of(*demuxer, 45 | (demuxer->streamIndex(0) << 16), -3), -3);
    EXPECT_EQ(int64Of(*demuxer, 934, -3), -1);
    for (int key : {373, 407, 408, 409}) EXPECT_EQ(int64Of(*demuxer, key, -3), -3) << key;
    EXPECT_GT(int64Of(*demuxer, 474, -1), 0);
    EXPECT_GT(int64Of(*demuxer, 497, -1), 0);
    EXPECT_GT(int64Of(*demuxer, 803, -1), 0);
    for (int key : {525, 988, 1100}) EXPECT_EQ(int64Of(*demuxer, key, -3), -1) << key;
    EXPECT_EQ(int64Of(*demuxer, 955, -3), -3);

    // The first packets of each kind, and the end of the third audio packet.
    const PacketFacts* firstVideo = nullptr;
    const PacketFacts* firstAudio = nullptr;
    const PacketFacts* thirdAudio = nullptr;
    int audioSeen = 0;
    for (const PacketFacts& f : reference) {
        if (f.slot == 0 && !firstVideo) firstVideo = &f;
        if (f.slot == 1) {
            if (!firstAudio) firstAudio = &f;
            if (++audioSeen == 3) thirdAudio = &f;
        }
    }
    ASSERT_TRUE(firstVideo && firstAudio && thirdAudio);
    EXPECT_EQ(int64Of(*demuxer, 812, -3), firstVideo->pos);
    EXPECT_EQ(int64Of(*demuxer, 813, -3), firstAudio->pos);
    EXPECT_EQ(int64Of(*demuxer, 814, -3), firstVideo->rawPts);
    EXPECT_EQ(int64Of(*demuxer, 815, -3), firstAudio->rawPts);
    // The byte just past the third audio packet: its position plus its size.
    EXPECT_EQ(int64Of(*demuxer, 1064, -3), thirdAudio->pos + thirdAudio->size);

    // The request offset is the input's position; -1 asks nothing.
    EXPECT_EQ(int64Of(*demuxer, 1073, -1), -1);
    const long long offset = int64Of(*demuxer, 1073, 5);
    EXPECT_GT(offset, 0);
    EXPECT_LE(offset, fileSize(path));
    EXPECT_EQ(demuxer->getMetaDataInt64Value(0, -5), -5);
    EXPECT_EQ(demuxer->getSocketInt64Value(0, -5), -5);

    zvplatform::ffext::ZvFragmentInfo* records = nullptr;
    int count = -1;
    // The count starts at -1, so a 0 shows that the call wrote it: video is accepted and has no
    // fragments here, while subtitles are refused.
    EXPECT_EQ(demuxer->getFragmentInfo(&records, &count, AVMEDIA_TYPE_VIDEO), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(demuxer->getFragmentInfo(&records, &count, AVMEDIA_TYPE_SUBTITLE), -1);
}

TEST_F(FFDemuxerQueriesTest, TextsAndBytes) {
    EXPECT_STREQ(reinterpret_cast<const char*>(demuxer->getPtrValue(552)), "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(demuxer->getPtrValue(521), 0);  // no media tracks
    EXPECT_EQ(demuxer->getPtrValue(651), 0);  // absent metadata
    EXPECT_EQ(demuxer->getPtrValue(1071), 0); // no gears
    char* metadata = reinterpret_cast<char*>(demuxer->getPtrValue(520));
    ASSERT_NE(metadata, nullptr);
    EXPECT_EQ(std::strchr(metadata, '\n'), nullptr); // compact
    const Json::Value object = parse(metadata);
    // Key 520 hands out an array that the caller must free. The parsed object holds its own
    // copies, so the text can go first.
    delete[] metadata;
    ASSERT_TRUE(object.isObject());
    EXPECT_TRUE(object["major_brand"].isString());
    EXPECT_EQ(parse(strongText(*demuxer, 1089)), object);

    const Json::Value streams = parse(strongText(*demuxer, 522));
    ASSERT_TRUE(streams.isArray());
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]["KeyIsCodecNameSTR"].asString(), "h264");
    EXPECT_EQ(streams[1]["KeyIsCodecNameSTR"].asString(), "aac");
    EXPECT_EQ(strongText(*demuxer, 1086), "h264");
    EXPECT_EQ(strongText(*demuxer, 1087), "aac");
    EXPECT_EQ(strongText(*demuxer, 523), "<none>");
    EXPECT_EQ(strongText(*demuxer, 1185), "<none>");

    // Loudness and peak as 4-byte floats: 0 when the input has none.
    float value = -1.0f;
    // The value starts at -1 so that the 0 is known to have been written. A buffer of three bytes
    // is too small for the float and is refused below.
    EXPECT_EQ(demuxer->getValue(37002, &value, sizeof(value)), 0);
    EXPECT_EQ(value, 0.0f);
    char small[3] = {};
    EXPECT_EQ(demuxer->getValue(37003, small, sizeof(small)), -1);
    // Without open() the loudness query still succeeds with 0, but the other keys asked here give
    // -1, 0 or the default.
    auto unopened = parent.makeDemuxer(path);
    value = -1.0f;
    EXPECT_EQ(unopened->getValue(37002, &value, sizeof(value)), 0);
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(unopened->getValue(582, nullptr, 0), -1);
    EXPECT_EQ(unopened->getPtrValue(520), 0);
    EXPECT_EQ(int64Of(*unopened, 254, -3), -3);
}

// Track info alternating with stream switches keeps one copy per distinct
// text, and a pointer handed out stays whole and current for its text.
TEST(FFDemuxerKeptTextTest, AlternatingTextsKeepOneCopyEach) {
    FFDemuxer::KeptText kept;
    EXPECT_EQ(kept.get(), nullptr);
    kept.set("A");
    const char* a = kept.get();
    ASSERT_NE(a, nullptr);
    kept.set("B");
    const char* b = kept.get();
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    for (int i = 0; i < 200; ++i) {
        // The round goes A, B, empty: i = 0 expects the first pointer again, i = 1 the second and
        // i = 2 null, because an empty text clears the current one without dropping the copies.
        const char* expected = i % 3 == 2 ? nullptr : i % 3 == 0 ? a : b;
        kept.set(i % 3 == 2 ? "" : i % 3 == 0 ? "A" : "B");
        EXPECT_EQ(kept.get(), expected) << i;
    }
    kept.set("C");
    EXPECT_STREQ(kept.get(), "C");
    kept.set("A");
    EXPECT_EQ(kept.get(), a);
    EXPECT_STREQ(a, "A");
    EXPECT_STREQ(b, "B");
    // A, B and C count once each, however often they were set; the empty text is not counted.
    EXPECT_EQ(kept.keptCount(), 3u);
}

TEST(FFDemuxerCallbackTest, FirstAddressWinsAndKnownIndexesKeepTheirTime) {
    struct Case {
        size_t length;
        size_t kept;
    };
    // A text of 132 characters is kept whole, but 133 and 400 are both cut to 131, so the first
    // length past the limit loses two characters.
    for (const Case c : {Case{132, 132}, Case{133, 131}, Case{400, 131}}) {
        // A new parent for each length, because the first address stored would otherwise win over
        // the later ones.
        zvtest::DemuxTestParent parent;
        auto demuxer = parent.makeDemuxer("");
        EXPECT_EQ(demuxer->saveIpCallBack(std::string(c.length, 'a').c_str(), 1), 0);
        EXPECT_EQ(std::string(parent.metrics->getString(16000).c_str()), std::string(c.kept, 'a'));
    }
    zvtest::DemuxTestParent parent;
    auto& metrics = *parent.metrics;
    auto demuxer = parent.makeDemuxer("");
    // A null or empty address returns 0 but leaves the flag clear, so the first real address that
    // follows can still be the one stored.
    EXPECT_EQ(demuxer->saveIpCallBack(nullptr, 0), 0);
    EXPECT_EQ(demuxer->saveIpCallBack("", 0), 0);
    EXPECT_EQ(metrics.atomicFlag.load(), 0);
    EXPECT_EQ(demuxer->saveIpCallBack("10.0.0.1", 7), 0); // an address, but no time
    for (int i = 0; i < 3; ++i) EXPECT_EQ(metrics.perStream458[i].load(), 0);
    EXPECT_EQ(metrics.value14000.load(), 0);
    // Index 2 stamps its own slot and index 100 stamps value14000, while the address from the
    // earlier call stays.
    EXPECT_EQ(demuxer->saveIpCallBack("10.0.0.2", 2), 0);
    EXPECT_GT(metrics.perStream458[2].load(), 0);
    EXPECT_EQ(demuxer->saveIpCallBack("10.0.0.3", 100), 0);
    EXPECT_GT(metrics.value14000.load(), 0);
    EXPECT_EQ(std::string(metrics.getString(16000).c_str()), "10.0.0.1");
    EXPECT_EQ(demuxer->socketLogCallback(0, 0), 6);
    EXPECT_EQ(demuxer->networkIOReadCallback(0, 0), 6);
    EXPECT_EQ(demuxer->networkInfoCallBack(0, 0, nullptr), 6);
}

} // namespace
