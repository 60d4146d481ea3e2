// The avph demuxer's URL and merge rules, one table each.

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/dict.h>
}

#include "platform/ffext/FFInputFormat.h"
#include "platform/ffext/FFPacketMarks.h"
#include "player/formats/avph/Avph.h"
#include "player/formats/avph/AvphInternal.h"
#include "tests/formats/avph/AvphTestSupport.h"

namespace zvp = com::xq::zvm::player;

namespace {

TEST(AvphRegistrationTest, SetUpMakesAvphSelectableByName) {
    avphtest::setUpFFmpeg();
    const AVInputFormat* fmt = zvplatform::ffext::zv_find_input_format("avph");
    // Compares addresses: the look-up by name has to return the very object that
    // avph_input_format() hands out.
    ASSERT_EQ(fmt, zvp::avph_input_format());
    EXPECT_EQ(fmt->read_probe, nullptr) << "chosen by name only";
    // No byte seeking and no read_seek function: the format offers no way to seek.
    EXPECT_NE(fmt->flags & AVFMT_NO_BYTE_SEEK, 0);
    EXPECT_EQ(fmt->read_seek, nullptr);
    // setUpFFmpeg() has registered the format already, so this call is the second one.
    EXPECT_EQ(zvp::avph_register(), 0) << "a second registration is harmless";
}

// The first parameter is joined with '?' if the address has no query yet and with '&' otherwise. A
// '?' that is the last character does not count as a query, which gives the double '?' in one
// case.
TEST(AvphUrlTest, StreamUrls) {
    // The base used with it has 14 characters, so length + 128 would be 142, well below these 300.
    const std::string longQuery(300, 'q');
    struct Case {
        const char* base;
        std::string query;
        std::string expected;
    } cases[] = {
        {"http://h/live/s.flv", "only_video=1", "http://h/live/s.flv?only_video=1"},
        {"http://h/live/s.flv", "only_audio=1", "http://h/live/s.flv?only_audio=1"},
        {"http://h/live/s.flv?token=a", "only_video=1", "http://h/live/s.flv?token=a&only_video=1"},
        {"http://h/live/s.flv?a=1&b=2", "only_audio=1", "http://h/live/s.flv?a=1&b=2&only_audio=1"},
        // A '?' only as the last character: a second one.
        {"http://h/s.flv?", "only_video=1", "http://h/s.flv??only_video=1"},
        // Longer than the base URL's length + 128: kept whole.
        {"http://h/s.flv", longQuery, "http://h/s.flv?" + longQuery},
        {"", "only_video=1", "?only_video=1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zvp::avph_stream_url(c.base, c.query.c_str()), c.expected) << c.base;
    }
    // The reopen parameter is added to an address that mostly has a query by then. The same choice
    // between '?' and '&' applies.
    EXPECT_EQ(zvp::avph_append_param("http://h/s.flv?only_video=1", "abr_pts=0"),
              "http://h/s.flv?only_video=1&abr_pts=0");
    EXPECT_EQ(zvp::avph_append_param("http://h/s.flv", "abr_pts=0"), "http://h/s.flv?abr_pts=0");
}

// The host keeps its brackets but loses user and password, and the path includes the query. The
// port is -1 if it is missing, empty or too large to be read as a number. An address without a
// protocol or without a host is refused.
TEST(AvphUrlTest, SplitUrls) {
    struct Case {
        const char* url;
        bool ok;
        const char* proto;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"http://live.example/app/s.flv?x=1", true, "http", "live.example", -1, "/app/s.flv?x=1"},
        {"https://live.example:8443/s.flv", true, "https", "live.example", 8443, "/s.flv"},
        {"http://user:pw@live.example:81/s", true, "http", "live.example", 81, "/s"},
        {"http://[::1]:8080/s.flv", true, "http", "[::1]", 8080, "/s.flv"},
        {"http://[2001:db8::1]/s", true, "http", "[2001:db8::1]", -1, "/s"},
        {"http://live.example?x=1", true, "http", "live.example", -1, "?x=1"},
        {"http://live.example", true, "http", "live.example", -1, ""},
        {"http://live.example:/s", true, "http", "live.example", -1, "/s"},
        {"http://live.example:99999999999/s", true, "http", "live.example", -1, "/s"},
        {"http:///s.flv", false, "", "", -1, ""},
        {"live.example/s.flv", false, "", "", -1, ""},
        {"://h/s", false, "", "", -1, ""},
    };
    for (const Case& c : cases) {
        zvp::AvphUrlParts parts;
        ASSERT_EQ(zvp::avph_split_url(c.url, &parts), c.ok) << c.url;
        // For refused addresses the other columns of the table are only fillers, so the parts are
        // not compared.
        if (!c.ok) continue;
        EXPECT_EQ(parts.proto, c.proto) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
    }
}

TEST(AvphUrlTest, HostsTakenAsAddresses) {
    struct Case {
        const char* host;
        bool address;
    } cases[] = {
        {"127.0.0.1", true},
        {"255.255.255.255", true},
        {"10.0.0.1", true},
        // Any character between the numbers would pass an unescaped '.'.
        {"10a0b0c1", false},
        {"1.2.3", false},
        {"256.1.1.1", false},
        {"live.example", false},
        {"1.2.3.4.example", false},
        // Bracketed hosts: taken as addresses at up to 6 or from 16 characters.
        {"[::1]", true},
        {"[::]", true},
        {"[2001:db8::1234:5]", true},
        {"[fe80::1]", false},
        {"[::ffff:1.2.3.4]", true},
        {"::1", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(zvp::avph_host_is_address(c.host), c.address) << c.host;
}

// Puts a resolved address in place of the host. An IPv6 address gets the brackets a URL needs.
// Only ports from 1 to 65535 are written back, so 0 and 65536 vanish from the result and 65535
// stays.
TEST(AvphUrlTest, AddressUrlsAndHostHeaders) {
    struct Case {
        const char* url;
        const char* address;
        const char* expected;
    } cases[] = {
        {"http://live.example/app/s.flv?x=1", "10.1.2.3", "http://10.1.2.3/app/s.flv?x=1"},
        {"http://live.example:8080/s.flv", "10.1.2.3", "http://10.1.2.3:8080/s.flv"},
        {"http://live.example:8080/s.flv", "2001:db8::7", "http://[2001:db8::7]:8080/s.flv"},
        {"https://live.example/s.flv", "::1", "https://[::1]/s.flv"},
        {"http://live.example:0/s.flv", "10.1.2.3", "http://10.1.2.3/s.flv"},
        {"http://live.example:65536/s.flv", "10.1.2.3", "http://10.1.2.3/s.flv"},
        {"http://live.example:65535/s.flv", "10.1.2.3", "http://10.1.2.3:65535/s.flv"},
    };
    for (const Case& c : cases) {
        zvp::AvphUrlParts parts;
        ASSERT_TRUE(zvp::avph_split_url(c.url, &parts));
        EXPECT_EQ(zvp::avph_address_url(parts, c.address), c.expected) << c.url;
    }

    // Null and empty old headers give the same block, with the Host line alone.
    EXPECT_EQ(zvp::avph_host_headers(nullptr, "live.example"), "Host: live.example\r\n");
    EXPECT_EQ(zvp::avph_host_headers("", "live.example"), "Host: live.example\r\n");
    EXPECT_EQ(zvp::avph_host_headers("Cookie: a=1\r\n", "live.example"), "Cookie: a=1\r\nHost: live.example\r\n");
    // A block without its last line end keeps its line.
    EXPECT_EQ(zvp::avph_host_headers("Cookie: a=1", "live.example"), "Cookie: a=1\r\nHost: live.example\r\n");

    // Only the names come back, joined with commas. The values, here a cookie and a token, must
    // not appear in the result.
    EXPECT_EQ(zvp::avph_header_names("Cookie: secret\r\nAuthorization: Bearer t0k3n\r\nHost: h\r\n"),
              "Cookie, Authorization, Host");
    EXPECT_EQ(zvp::avph_header_names(""), "");
    EXPECT_EQ(zvp::avph_header_names(nullptr), "");
}

// By default an input that runs and is past its first packet, so that only packets and times
// decide. The first-packet cases turn consumed off, and firstRead as well where nothing has been
// read yet.
zvp::AvphPickState pick(bool hasPackets, int64_t timeMs, bool consumed = true, bool firstRead = true) {
    zvp::AvphPickState s;
    s.running = true;
    s.hasPackets = hasPackets;
    s.timeMs = timeMs;
    s.consumed = consumed;
    s.firstRead = firstRead;
    return s;
}

// The earlier packet goes first. On equal times the previous choice stays, and audio wins if there
// was none: 1000 against 1000 gives audio after none but video after video. Ahead of the times
// comes one exception: a first video packet that has been read goes before any audio, even at 5000
// against 0.
TEST(AvphMergeTest, ChoiceOfTheNextInput) {
    using K = zvp::AvphKind;
    struct Case {
        const char* name;
        zvp::AvphPickState video;
        zvp::AvphPickState audio;
        K previous;
        K expected;
    } cases[] = {
        {"equal times: audio first", pick(true, 1000), pick(true, 1000), K::kAvphNone, K::kAvphAudio},
        {"video due first", pick(true, 960), pick(true, 1000), K::kAvphNone, K::kAvphVideo},
        {"audio due first", pick(true, 1040), pick(true, 1000), K::kAvphNone, K::kAvphAudio},
        {"only video has packets", pick(true, 5000), pick(false, 0), K::kAvphNone, K::kAvphVideo},
        {"only audio has packets", pick(false, 0), pick(true, 5000), K::kAvphNone, K::kAvphAudio},
        {"none has packets", pick(false, 0), pick(false, 0), K::kAvphNone, K::kAvphNone},
        {"earlier video choice stays on a tie", pick(true, 1000), pick(true, 1000), K::kAvphVideo, K::kAvphVideo},
        {"earlier video choice gives way to earlier audio", pick(true, 1000), pick(true, 990), K::kAvphVideo,
         K::kAvphAudio},
        {"earlier audio choice gives way to earlier video", pick(true, 990), pick(true, 1000), K::kAvphAudio,
         K::kAvphVideo},
        {"earlier audio choice stays on a tie", pick(true, 1000), pick(true, 1000), K::kAvphAudio, K::kAvphAudio},
        {"first video packet before any audio", pick(true, 5000, false), pick(true, 0), K::kAvphNone, K::kAvphVideo},
        {"first video packet: only once its thread read one", pick(true, 5000, false, false), pick(true, 0),
         K::kAvphNone, K::kAvphAudio},
    };
    for (const Case& c : cases) EXPECT_EQ(zvp::avph_choose(c.video, c.audio, c.previous), c.expected) << c.name;

    // At 100 against 1000 the video would win on time. Only the missing thread takes that
    // advantage away.
    zvp::AvphPickState stopped = pick(true, 100);
    stopped.running = false;
    EXPECT_EQ(zvp::avph_choose(stopped, pick(true, 1000), K::kAvphNone), K::kAvphAudio)
        << "an input without a thread is not preferred for its time";
    EXPECT_EQ(zvp::avph_choose(stopped, pick(true, 1000), K::kAvphAudio), K::kAvphAudio);
    EXPECT_EQ(zvp::avph_choose(pick(true, 1000), stopped, K::kAvphVideo), K::kAvphVideo)
        << "nor is audio without a thread after video";
    // Swapped roles: the stopped input is now the audio, again earlier at 100, and the video is
    // chosen even without an earlier choice to keep.
    EXPECT_EQ(zvp::avph_choose(pick(true, 1000), stopped, K::kAvphNone), K::kAvphVideo);
}

// The progress of an input is cur - base, so inputs that start at different times can be compared.
zvp::AvphLagState lag(bool started, bool consumed, int64_t base, int64_t cur) {
    zvp::AvphLagState s;
    s.started = started;
    s.consumed = consumed;
    s.baseDts = base;
    s.curDts = cur;
    return s;
}

// Names the input that is behind once the progress differs by more than the limit: 15000 - 2000 =
// 13000 is over 10000, while 12000 - 2000 is exactly 10000 and not enough. If only one input has
// started, its own progress counts: 12500 - 1000 = 11500 makes the audio lag. Two started inputs
// are compared only once both were consumed, so that a slow start does not count as lag.
TEST(AvphMergeTest, LaggingInput) {
    using K = zvp::AvphKind;
    struct Case {
        const char* name;
        zvp::AvphLagState video;
        zvp::AvphLagState audio;
        int64_t maxDiff;
        K expected;
    } cases[] = {
        {"video ahead by 13 s: audio lags", lag(true, true, 0, 15000), lag(true, true, 0, 2000), 10000, K::kAvphAudio},
        {"audio ahead: video lags", lag(true, true, 0, 2000), lag(true, true, 0, 15000), 10000, K::kAvphVideo},
        {"exactly the limit", lag(true, true, 0, 12000), lag(true, true, 0, 2000), 10000, K::kAvphNone},
        {"within the limit", lag(true, true, 0, 3000), lag(true, true, 0, 2500), 1000, K::kAvphNone},
        {"one not consumed yet", lag(true, false, 0, 15000), lag(true, true, 0, 2000), 10000, K::kAvphNone},
        {"only video started: its own progress", lag(true, true, 1000, 12500), lag(false, false, 0, 0), 10000,
         K::kAvphAudio},
        {"only audio started: its own progress", lag(false, false, 0, 0), lag(true, true, 100, 1200), 1000,
         K::kAvphVideo},
        {"only video started, within the limit", lag(true, true, 1000, 2000), lag(false, false, 0, 0), 10000,
         K::kAvphNone},
        {"none started", lag(false, false, 0, 0), lag(false, false, 0, 0), 1000, K::kAvphNone},
    };
    for (const Case& c : cases) EXPECT_EQ(zvp::avph_lagging(c.video, c.audio, c.maxDiff), c.expected) << c.name;
}

// Decides what happens to video packets until the input has taken over. Anything but a key frame
// is dropped. A key frame more than the threshold away from the last dts, in either direction, is
// delivered with a mark: 21480 - 1480 = 20000 is over 10000. Within the threshold it is delivered
// if it is not older than the last dts, and dropped if it is, since time would go back.
TEST(AvphMergeTest, FirstPacketsOfAVideoInput) {
    struct Case {
        const char* name;
        int64_t last;
        int64_t dts;
        bool key;
        zvp::AvphGate expected;
    } cases[] = {
        {"fresh input, key", 0, 0, true, zvp::kAvphDeliver},
        {"fresh input, not key", 0, 40, false, zvp::kAvphDrop},
        {"reopened, key just after", 1480, 2000, true, zvp::kAvphDeliver},
        {"reopened, key 20 s after: marked", 1480, 21480, true, zvp::kAvphDeliverMarked},
        {"reopened, key 500 ms older: dropped", 1480, 980, true, zvp::kAvphDrop},
        {"reopened, key 20 s older: marked", 21480, 1480, true, zvp::kAvphDeliverMarked},
        {"reopened, not key", 1480, 21480, false, zvp::kAvphDrop},
        {"exactly the threshold", 1000, 11000, true, zvp::kAvphDeliver},
        {"exactly the threshold back: not marked, dropped", 11000, 1000, true, zvp::kAvphDrop},
        {"reopened, key at the last dts", 1480, 1480, true, zvp::kAvphDeliver},
        {"reopened, key one ms older", 1480, 1479, true, zvp::kAvphDrop},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zvp::avph_video_gate(c.last, c.dts, c.key, 10000), c.expected) << c.name;
    }
}

TEST(AvphMergeTest, DiscontinuityMarkIsSideDataNotAFlag) {
    AVPacket* pkt = av_packet_alloc();
    ASSERT_NE(pkt, nullptr);
    EXPECT_FALSE(zvplatform::ffext::zv_packet_has_discontinuity(pkt));
    // Strings metadata already there stays.
    AVDictionary* dict = nullptr;
    av_dict_set(&dict, "other", "x", 0);
    size_t size = 0;
    // The packed buffer is a copy of the dictionary, which can be freed at once. Once added as
    // side data, the buffer belongs to the packet and must not be freed here.
    uint8_t* packed = av_packet_pack_dictionary(dict, &size);
    av_dict_free(&dict);
    ASSERT_EQ(av_packet_add_side_data(pkt, AV_PKT_DATA_STRINGS_METADATA, packed, size), 0);
    // Side data of another type, to show that setting the mark leaves it in place.
    uint8_t* extradata = av_packet_new_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, 4);
    ASSERT_NE(extradata, nullptr);

    pkt->flags = AV_PKT_FLAG_KEY;
    ASSERT_EQ(zvplatform::ffext::zv_packet_mark_discontinuity(pkt), 0);
    EXPECT_TRUE(zvplatform::ffext::zv_packet_has_discontinuity(pkt));
    EXPECT_EQ(pkt->flags, AV_PKT_FLAG_KEY) << "no flag bit is taken";
    EXPECT_NE(av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, nullptr), nullptr);
    const uint8_t* data = av_packet_get_side_data(pkt, AV_PKT_DATA_STRINGS_METADATA, &size);
    // Unpacking adds to the dictionary it is given. av_dict_free has set dict back to null, so it
    // holds only what the packet carried.
    ASSERT_EQ(av_packet_unpack_dictionary(data, size, &dict), 0);
    EXPECT_STREQ(av_dict_get(dict, "other", nullptr, 0)->value, "x");
    av_dict_free(&dict);

    // Cloning copies the side data along with the other packet properties, so the mark stays
    // without any extra step.
    AVPacket* copy = av_packet_clone(pkt);
    EXPECT_TRUE(zvplatform::ffext::zv_packet_has_discontinuity(copy)) << "the mark travels with copies";
    av_packet_free(&copy);
    av_packet_free(&pkt);
    // Both helpers accept a null packet: marking reports an error, and asking for the mark says
    // no.
    EXPECT_EQ(zvplatform::ffext::zv_packet_mark_discontinuity(nullptr), AVERROR(EINVAL));
    EXPECT_FALSE(zvplatform::ffext::zv_packet_has_discontinuity(nullptr));
}

} // namespace
