// The qash demuxer's player queries on the ladder opened over the loopback
// server: key times, switch times, offset information, the loader's segment
// window, and asynchronous opens and switches handed to the download thread.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/ffext/FFAvio.h"
#include "platform/ffext/FFExtLog.h"
#include "player/formats/MemProtocols.h"
#include "player/formats/QashApi.h"
#include "player/formats/qash/QashFmtContext.h"
#include "tests/formats/QashTestUtil.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/qash_ladder/QashLadder.h"

using namespace zvtest::qashtest;
namespace ffm = com::xq::zvm::ffmpeg;

namespace {

// FFmpeg log lines of the calling thread.
class ThreadLog {
public:
    // The buffer is per thread and outlives the object, so lines left by an earlier ThreadLog on
    // this thread are dropped before the callback is installed.
    ThreadLog() {
        lines().clear();
        zvplatform::ffext::av_log_set_tls_callback(&sink);
        zvplatform::ffext::av_log_set_tls_level(AV_LOG_DEBUG);
    }
    ~ThreadLog() { zvplatform::ffext::av_log_set_tls_callback(nullptr); }
    // Whether a line since the last call contains `text`; clears them.
    bool saw(const std::string& text) {
        // The buffer is emptied whether or not the text was found, so a second check after the
        // same call finds nothing. Each call under test therefore gets one saw(), and a failed
        // match cannot be satisfied later by an old line.
        bool found = false;
        for (const auto& l : lines()) found = found || l.find(text) != std::string::npos;
        lines().clear();
        return found;
    }

private:
    // The callback is a plain function without an object to reach, so its storage has to be
    // static. Being thread_local it also needs no lock, and lines that the download thread logs
    // never land in the test's buffer.
    static std::vector<std::string>& lines() {
        static thread_local std::vector<std::string> l;
        return l;
    }
    // Lines are cut at 1023 characters plus the terminator, so a text passed to saw() has to occur
    // before that point.
    static void sink(void*, int, int, const char* fmt, va_list args) {
        char text[1024];
        vsnprintf(text, sizeof(text), fmt, args);
        lines().emplace_back(text);
    }
};

// Holds all that one opened ladder needs. The destructor body closes the demuxer before any member
// is destroyed, so the server and the source are still alive while the input shuts down.
struct QueryFixture {
    zvtest::LoopbackHttpServer server;
    std::vector<zvtest::qash::Rendition> ladder = zvtest::qash::ladder();
    Light<FakeSource> source{new FakeSource()};
    Light<QashFmtContext> fmt;
    AVFormatContext* s = nullptr;

    // The mem protocol has to be registered before open(), whose URL uses it. Each body is
    // published under the same "/name" path that open() writes into the manifest, and the two must
    // stay equal or the requests miss.
    QueryFixture() {
        ffm::registerMemProtocols();
        for (const auto& r : ladder) server.setBody("/" + r.name, r.bytes);
    }
    ~QueryFixture() { close(); }
    // The tests skip instead of failing when this is false. It covers both a ladder without all
    // five files and a server that could not listen.
    bool ready() const { return ladder.size() == 5 && server.listening(); }

    // The manifest is never served: its text is the rest of the mem URL. Only the media addresses
    // inside it lead to the loopback server, so the requests counted there are for media files.
    int open(std::map<std::string, std::string> options) {
        const std::string url = "mem://qash" + zvtest::qash::manifestFormat1(ladder, [this](const auto& r) {
                                    return server.url("/" + r.name);
                                });
        return openWithQashContext(s, fmt, source.get(), url, options);
    }
    // The input is closed first, while the context in fmt still exists. avformat_close_input()
    // sets s to null, so the destructor may call this again after a test has closed by itself.
    void close() {
        if (s) avformat_close_input(&s);
        fmt = Light<QashFmtContext>();
    }
    QASHContext* c() const { return priv(s); }
    // Gives null for an id that the manifest does not have. starts() and offset() use the result
    // directly, so they may only be given ids of the ladder.
    representation* video(int infoId) const {
        for (int i = 0; i < c()->n_videos; ++i) {
            if (c()->videos[i]->info_id == infoId) return c()->videos[i];
        }
        return nullptr;
    }
    // Fragment starts (ms) and offsets of a video representation, its index
    // read first when it has none.
    std::vector<int64_t> starts(int infoId) {
        // Some tests call this just for its side effect: a representation without an index takes
        // part in few queries, and this call loads it. It may send requests, so count requests
        // only after it.
        representation* rep = video(infoId);
        if (rep->n_fragment_infos[0] < 1) qash_read_fragment_info(c(), rep);
        std::vector<int64_t> out;
        for (int i = 0; i < rep->n_fragment_infos[0]; ++i) {
            out.push_back(qash_units_to_ms(rep, 0, rep->fragment_info[0][i].timestamp));
        }
        return out;
    }
    // Valid only once the index of infoId has been read, through starts() or by the open itself,
    // and for a fragment below n_fragment_infos[0].
    int64_t offset(int infoId, int fragment) const { return video(infoId)->fragment_info[0][fragment].offset; }
    // Requests for one file whose range starts at `from`.
    size_t rangeRequests(const std::string& path, int64_t from) const {
        size_t n = 0;
        for (const auto& q : server.requests()) {
            const auto it = q.headers.find("range");
            // rfind() with position 0 is a prefix test. The dash closes the number: with from =
            // 100, "bytes=100-" does not match a request for "bytes=1000-4999". Requests without a
            // range header are not counted.
            if (q.path == path && it != q.headers.end() && it->second.rfind("bytes=" + std::to_string(from) + "-", 0) == 0) {
                ++n;
            }
        }
        return n;
    }
};

// A format context of another demuxer: every query gives its "not qash" answer.
TEST(QashQueries, AContextThatIsNotQashAnswersItsNotQashValue) {
    // The context is allocated but never opened, so it has no private data. The queries have to
    // decide by the input format before they look at any qash state.
    AVFormatContext* other = avformat_alloc_context();
    other->iformat = av_find_input_format("mov");
    AVSidxInfo* window = nullptr;
    EXPECT_EQ(ffm::qash_get_offset_info(other, 3000), nullptr);
    EXPECT_EQ(ffm::qash_get_offset_info(nullptr, 3000), nullptr);
    EXPECT_EQ(ffm::qash_set_download_thread_priority(other, 1), -1);
    EXPECT_EQ(ffm::qash_async_open_representation(other, R"({"infoId":12})"), -1);
    EXPECT_EQ(ffm::qash_async_switch_stream(other, R"({"infoId":12,"segmentIndex":1})"), -1);
    EXPECT_EQ(ffm::qash_get_switch_segment_time(other, 0, -1, 13, -1, -1, 3000), -1);
    EXPECT_EQ(ffm::qash_get_key_timestamp(other, 3000, 1), AV_NOPTS_VALUE);
    EXPECT_EQ(ffm::qash_get_key_timestamp(nullptr, 3000, 1), AV_NOPTS_VALUE);
    EXPECT_EQ(ffm::qash_read_fragment_window(other, 0, -1, 3, 3000, &window), -1);
    // A failed query leaves the caller's pointer as it was, so callers can test it for null.
    EXPECT_EQ(window, nullptr);
    // The format was only borrowed for the checks. Clearing it returns the context to its
    // allocated state before it is freed.
    other->iformat = nullptr;
    avformat_free_context(other);
}

// Flag 1 looks backward to the start of the fragment holding the time, while 0 and 64 look forward
// to the next start. Of the four fragments only the two inner ones are ever an answer; the first
// and the last give AV_NOPTS_VALUE.
TEST(QashQueries, KeyTimesBackwardAndForward) {
    QueryFixture f;
    if (!f.ready()) GTEST_SKIP() << "test media missing";
    ASSERT_EQ(f.open({{"cur_video_bitrate", "800000"}}), 0);
    const std::vector<int64_t> F = f.starts(12);
    ASSERT_EQ(F.size(), 4u);
    const int64_t none = AV_NOPTS_VALUE;
    struct Case {
        int64_t ms;
        int flags;
        int64_t expected;
    };
    // The lookup uses ms + 1. F[1] - 1 becomes F[1] and so lies in fragment 1, while F[1] - 2
    // becomes F[1] - 1, still in fragment 0, and has no answer.
    const Case cases[] = {
        {F[1] + 700, 1, F[1]},  {F[1] + 700, 0, F[2]},  {F[1] + 700, 64, F[2]}, // inside fragment 1
        {F[2] + 700, 1, F[2]},  {F[2] + 700, 0, none},                          // the next is the last
        {F[1], 1, F[1]},        {F[1] - 1, 1, F[1]},    {F[1] - 2, 1, none},    // ms + 1 decides
        {F[3] + 700, 1, none},  {F[3] + 700, 64, none},                         // inside the last
        {F[0] + 700, 1, none},  {F[0] + 700, 64, none},                         // inside the first
        {0, 1, none},           {-40, 64, none},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(ffm::qash_get_key_timestamp(f.s, k.ms, k.flags), k.expected) << k.ms << " flags " << k.flags;
    }
}

// The answer is the start of the target's segment that holds the time, not of the one after it:
// F[1] + 500 gives F[1]. It is counted from the start time of the stream.
TEST(QashQueries, SwitchTimesLineUpAtTheNextSegmentOfTheTarget) {
    QueryFixture f;
    if (!f.ready()) GTEST_SKIP() << "test media missing";
    ASSERT_EQ(f.open({{"cur_video_bitrate", "800000"}}), 0);
    const std::vector<int64_t> F = f.starts(13);
    ASSERT_EQ(F.size(), 4u);
    // Called for its side effect: the cases that switch away from 11 need its index in place.
    f.starts(11);
    ASSERT_EQ(f.starts(12), F) << "the ladder's segments line up";
    // start_time is in microseconds and the query in milliseconds. An unset start time counts as
    // 0.
    const int64_t start = f.s->start_time == AV_NOPTS_VALUE ? 0 : f.s->start_time / 1000;
    struct Case {
        int media, fromId, toId, fromBitrate, toBitrate;
        int64_t ms;
        int64_t expected;
    };
    // -1 leaves an argument unspecified. An id is tried before a bitrate: 99 is unknown, so 300000
    // decides, and with the bitrate at -1 as well nothing is left to find.
    const Case cases[] = {
        {0, -1, 13, -1, -1, F[1] + 500, F[1]},             // to an info id, from the current
        {0, 11, 13, -1, -1, F[2] + 500, F[2]},             // between two named ones
        {0, -1, -1, -1, 1500000, F[2] + 500, F[2]},        // to a bitrate
        {0, -1, -1, 300000, 1500000, F[3] + 500, F[3]},    // from a bitrate
        {0, -1, 99, -1, 300000, F[1] + 500, F[1]},         // unknown id: the bitrate decides
        {0, -1, 12, -1, -1, F[1] + 500, -1},               // to the current one
        {0, -1, 99, -1, -1, F[1] + 500, -1},               // nothing found
        {0, -1, 13, -1, -1, F[0] + 500, -1},               // inside the first segment
        {0, -1, 13, -1, -1, -1, -1},
        {2, -1, 13, -1, -1, F[1] + 500, -1},               // no such media
    };
    for (const Case& k : cases) {
        // Only real times are shifted by the start. The -1 in the table marks a failure and has to
        // be compared unchanged.
        const int64_t expected = k.expected < 0 ? -1 : k.expected - start;
        EXPECT_EQ(ffm::qash_get_switch_segment_time(f.s, k.media, k.fromId, k.toId, k.fromBitrate, k.toBitrate, k.ms),
                  expected)
            << k.fromId << "->" << k.toId << " " << k.fromBitrate << "->" << k.toBitrate << " at " << k.ms;
    }
}

TEST(QashQueries, OffsetInformationIsCompactJsonPerVideoRepresentation) {
    QueryFixture f;
    if (!f.ready()) GTEST_SKIP() << "test media missing";
    ASSERT_EQ(f.open({{"cur_video_bitrate", "800000"}}), 0);
    const std::vector<int64_t> F = f.starts(12);
    ASSERT_EQ(F.size(), 4u);
    f.starts(13); // 11 keeps no index: it is left out

    struct Case {
        int64_t ms;
        int fragment; // -1: null answer
    };
    // As with key times, ms + 1 decides, so F[1] - 1 already belongs to fragment 1, and the first
    // fragment gives no answer. Unlike there, the last fragment does give one.
    const Case cases[] = {{F[1] + 300, 1}, {F[1] - 1, 1}, {F[3] + 300, 3}, {F[0] + 300, -1}, {F[1] - 2, -1}, {-1, -1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ms);
        char* text = ffm::qash_get_offset_info(f.s, k.ms);
        if (k.fragment < 0) {
            EXPECT_EQ(text, nullptr);
            // av_free() accepts null, so this does nothing when the expectation holds and releases
            // the text when it does not.
            av_free(text);
            continue;
        }
        ASSERT_NE(text, nullptr);
        // The text belongs to the caller. Copying and freeing it at once lets the ASSERT lines
        // below leave the test without leaking it.
        const std::string s(text);
        av_free(text);
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), '\n');
        EXPECT_EQ(s.find('\n'), s.size() - 1) << "one line: " << s;
        EXPECT_EQ(s.find(": "), std::string::npos) << "compact: " << s;
        Json::Value root;
        ASSERT_TRUE(Json::Reader().parse(s, root)) << s;
        const Json::Value& list = root["offset_info"];
        ASSERT_TRUE(list.isArray());
        ASSERT_EQ(list.size(), 2u) << s;
        // Looking items up by hash keeps the test independent of their order. The pointers refer
        // into root, which must stay unchanged and alive while they are used.
        std::map<std::string, const Json::Value*> byHash;
        for (const auto& item : list) byHash[item["file_hash"].asString()] = &item;
        for (int id : {12, 13}) {
            representation* rep = f.video(id);
            ASSERT_TRUE(byHash.count(rep->file_hash)) << id;
            const Json::Value& item = *byHash[rep->file_hash];
            EXPECT_EQ(item["start_position"].asInt64(), F[k.fragment]);
            // A fragment ends where the next one starts, so F[1] + 300 gives F[1] to F[2].
            // Fragment 3 has no successor and reports -1.
            EXPECT_EQ(item["end_position"].asInt64(), k.fragment == 3 ? -1 : F[k.fragment + 1]);
            EXPECT_EQ(item["offset"].asInt64(), f.offset(id, k.fragment));
        }
    }
}

TEST(QashQueries, FragmentWindowFromTheTimeToTheLoadersReach) {
    QueryFixture f;
    if (!f.ready()) GTEST_SKIP() << "test media missing";
    ASSERT_EQ(f.open({{"cur_video_bitrate", "800000"}}), 0);
    const std::vector<int64_t> F = f.starts(12);
    ASSERT_EQ(F.size(), 4u);
    representation* rep = f.video(12);
    // Without a loader the reach is the fragment of the open range's start.
    ASSERT_EQ(ffm::get_current_download_index(f.c(), rep, 0), 0);

    struct Case {
        int count;
        int64_t ms;
        int first; // the answer
        int items;
    };
    // The count runs from the reach, not from the requested time. The window goes from the
    // fragment holding ms to item min(reach + count, 4). With reach 0, count 3 and F[1] + 1 that
    // is items 1 to 3, three in all; with count 1 and F[2] + 1 the end 1 lies before the start 2,
    // so there is none.
    const Case cases[] = {
        {10, F[1] + 1, 1, 4}, // past the end: fragments 1..3 and the closing item
        {4, F[0] + 5, 0, 5},  // as many as follow the reach
        {3, F[1] + 1, 1, 3},  // three after the reach: fragments 1 and 2, closed by 3
        {2, F[1] - 1, 0, 3},  // the time itself decides (not ms + 1)
        {1, F[2] + 1, -1, 0}, // the reach ends before the time: no window
        {0, F[1] + 1, -1, 0},
        {-1, F[1], -1, 0},
        {10, -1, -1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.count) + " at " + std::to_string(k.ms));
        // Reset for each row, so that a failing query can be seen to leave it null.
        AVSidxInfo* info = nullptr;
        const int first = ffm::qash_read_fragment_window(f.s, 0, -1, k.count, k.ms, &info);
        ASSERT_EQ(first, k.first);
        if (first < 0) {
            EXPECT_EQ(info, nullptr);
            continue;
        }
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->media_type, 0);
        EXPECT_EQ(info->bitrate, 800000);
        EXPECT_EQ(info->first_index, first);
        // The closing item is not a fragment and is left out of last_index. First 1 with 4 items
        // covers fragments 1 to 3, and 1 + 4 - 2 = 3.
        EXPECT_EQ(info->last_index, first + k.items - 2);
        ASSERT_EQ(info->item_count, k.items);
        for (int i = 0; i < k.items; ++i) {
            const AVSidxItem& it = info->items[i];
            const int fragment = first + i;
            EXPECT_EQ(it.index, fragment);
            if (fragment < 4) {
                EXPECT_EQ(it.offset, f.offset(12, fragment));
                EXPECT_EQ(it.timestamp, F[fragment]);
            } else {
                // The closing item: the end of the file, the duration in ms.
                EXPECT_EQ(it.offset, rep->resource_size);
                EXPECT_EQ(it.timestamp, rep->duration / 1000);
                EXPECT_NEAR(static_cast<double>(it.timestamp), 8000.0, 100.0);
            }
            // Duration and size are the distances to the following item, which is why a window
            // needs a closing item. That last item has no successor, so its own two values are not
            // checked.
            if (i + 1 < k.items) {
                EXPECT_EQ(it.duration, info->items[i + 1].timestamp - it.timestamp);
                EXPECT_EQ(it.size, info->items[i + 1].offset - it.offset);
                EXPECT_GT(it.size, 0);
            }
        }
        // A window returned by the query belongs to the caller and is released as a whole.
        av_sidx_info_free(info);
    }
    // A representation by index, never opened (no reach: from -1), and a
    // media without any.
    AVSidxInfo* info = nullptr;
    EXPECT_EQ(ffm::qash_read_fragment_window(f.s, 0, 2, 10, F[1] + 1, &info), -1) << "no index yet";
    EXPECT_EQ(info, nullptr);
    f.starts(13);
    // With a reach of -1 and a count of 3 the window ends at item 2. It starts at fragment 1, so
    // it holds two items: the fragment and the one closing it.
    EXPECT_EQ(ffm::qash_read_fragment_window(f.s, 0, 2, 3, F[1] + 1, &info), 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bitrate, 1500000);
    EXPECT_EQ(info->item_count, 2);
    av_sidx_info_free(info);
    // The free took the pointer by value, so info still holds the old address and must be cleared
    // before the null check below means anything.
    info = nullptr;
    EXPECT_EQ(ffm::qash_read_fragment_window(f.s, 2, -1, 10, F[1] + 1, &info), -1);
    EXPECT_EQ(info, nullptr);
}

TEST(QashQueries, AsyncSwitchesAndOpensGoToTheDownloadThread) {
    QueryFixture f;
    if (!f.ready()) GTEST_SKIP() << "test media missing";
    ASSERT_EQ(f.open({{"cur_video_bitrate", "800000"}, {"enable_async_download", "1"}}), 0);
    ASSERT_TRUE(f.fmt->downloadThreadRunning());
    // The index of 13 has to be loaded first: the segment offset comes from it, and the range
    // check reports its four fragments.
    f.starts(13);
    const int64_t segment2 = f.offset(13, 2);

    ThreadLog log;
    struct Bad {
        const char* json;
        const char* line;
    };
    // The rows follow the order of the checks. A wrong shape or type gives one common message,
    // then the id is looked up, and last the segment index must lie in 0 to 3, so -1 and 4 are
    // both refused.
    const Bad bad[] = {
        {R"({"segmentIndex":1})", "[abrLog] qash_async_switch_stream invalid switch_info"},
        {R"({"infoId":13})", "[abrLog] qash_async_switch_stream invalid switch_info"},
        {R"({"infoId":"13","segmentIndex":1})", "[abrLog] qash_async_switch_stream invalid switch_info"},
        {R"({"infoId":13,"segmentIndex":1.5})", "[abrLog] qash_async_switch_stream invalid switch_info"},
        {R"([13,1])", "[abrLog] qash_async_switch_stream invalid switch_info"},
        {"not json", "[abrLog] qash_async_switch_stream invalid switch_info"},
        {R"({"infoId":99,"segmentIndex":1})", "[abrLog] qash_async_switch_stream get_representation fail info_id:99"},
        {R"({"infoId":13,"segmentIndex":-1})", "info_id:13 n_fragment_infos:4 invalid segment_index:-1"},
        {R"({"infoId":13,"segmentIndex":4})", "info_id:13 n_fragment_infos:4 invalid segment_index:4"},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(ffm::qash_async_switch_stream(f.s, b.json), -1) << b.json;
        EXPECT_TRUE(log.saw(b.line)) << b.json;
    }
    // Null is kept out of the table because only the return value is checked for it, not a log
    // line.
    EXPECT_EQ(ffm::qash_async_switch_stream(f.s, nullptr), -1);

    // A switch to segment 2 of the 1500k representation: its range from the
    // segment's offset, requested once by the download thread.
    const std::string path = "/" + f.ladder[2].name;
    EXPECT_EQ(ffm::qash_async_switch_stream(f.s, R"({"infoId":13,"segmentIndex":2})"), 0);
    // Repeating a switch that is still being opened is no error: it returns 6 and queues nothing,
    // where the first call returned 0.
    EXPECT_EQ(ffm::qash_async_switch_stream(f.s, R"({"infoId":13,"segmentIndex":2})"), 6);
    EXPECT_TRUE(log.saw("[abrLog] type:0 bitrate:1500000 info_id:13 segment_index:2 open ing, skip open"));
    // The request is sent by the download thread, so the test has to wait for it instead of
    // checking at once.
    ASSERT_TRUE(waitUntil([&] { return f.rangeRequests(path, segment2) == 1; }));
    // The thread keeps running during this check, so any state from kDownloadExecuting on is
    // accepted, not one exact value.
    EXPECT_EQ(f.fmt->getDownloadState(AVMEDIA_TYPE_VIDEO) >= kDownloadExecuting, true);

    // An open needs only infoId, so there is no segment check here. The shape is checked before
    // the id, as for a switch.
    const Bad badOpen[] = {
        {R"({})", "[abrLog] invalid open_info"},
        {R"({"infoId":"13"})", "[abrLog] invalid open_info"},
        {"{", "[abrLog] invalid open_info"},
        {R"({"infoId":99})", "[abrLog] get_representation fail info_id:99"},
        {R"({"infoId":-2})", "[abrLog] get_representation fail info_id:-2"},
    };
    for (const Bad& b : badOpen) {
        EXPECT_EQ(ffm::qash_async_open_representation(f.s, b.json), -1) << b.json;
        EXPECT_TRUE(log.saw(b.line)) << b.json;
    }
    // The current one is open already; 22 is queued once.
    EXPECT_EQ(ffm::qash_async_open_representation(f.s, R"({"infoId":12})"), 6);
    EXPECT_EQ(ffm::qash_async_open_representation(f.s, R"({"infoId":22})"), 0);
    EXPECT_EQ(ffm::qash_async_open_representation(f.s, R"({"infoId":22})"), 6);
    // The refused duplicate did not disturb the first task, which the context still knows by its
    // id.
    EXPECT_TRUE(f.fmt->isOpenRepresentationTaskAvabiable(22));

    EXPECT_EQ(ffm::qash_set_download_thread_priority(f.s, 2), 0);
    EXPECT_EQ(ffm::qash_set_download_thread_priority(f.s, 9), -1);
}

TEST(QashQueries, AsyncCallsNeedAsynchronousDownloads) {
    QueryFixture f;
    if (!f.ready()) GTEST_SKIP() << "test media missing";
    ASSERT_EQ(f.open({{"cur_video_bitrate", "800000"}}), 0);
    // Loading the index first rules out a missing index as the reason for the refusals. It also
    // has to come before the count is taken, because reading an index can send requests.
    f.starts(13);
    const size_t before = f.server.requestCount();
    EXPECT_EQ(ffm::qash_async_switch_stream(f.s, R"({"infoId":13,"segmentIndex":2})"), -1);
    EXPECT_EQ(ffm::qash_async_open_representation(f.s, R"({"infoId":13})"), -1);
    EXPECT_EQ(f.server.requestCount(), before);
    // The refusal leaves no trace: no request went out and the representation has no input.
    EXPECT_EQ(f.video(13)->input, nullptr);
}

} // namespace
