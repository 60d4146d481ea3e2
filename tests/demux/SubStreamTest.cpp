/*
 * Drives SubStream from the outside: the cues it reads, the FFmpeg options it builds, the time its
 * open may take, its retries and the effect of a stop. The fixture's parent supplies the settings,
 * so a test first sets keys on it and then opens the stream or asks for its options. Sources are
 * files in a temporary directory or a loopback HTTP server, whose request count shows how many
 * attempts an open made.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "core/zvm/Light.h"
#include "player/demux/FFPktBuffer.h"
#include "player/demux/SubStream.h"
#include "tests/demux/SideStageSupport.h"
#include "tests/support/LoopbackHttpServer.h"

namespace {

using com::xq::zvm::AVBuffer;
using com::xq::zvm::Light;
using com::xq::zvm::player::SubStream;
using zvtest::Cue;
using zvtest::LoopbackHttpServer;
using zvtest::SideTestParent;
using Clock = std::chrono::steady_clock;

// Result of a read at the end of the stream. It is positive, so it cannot be mistaken for 0 or for
// a negative AVERROR code.
constexpr int kEnd = 268435455;

const std::vector<Cue> kCues = {{1000, 3000, "first"}, {5000, 6000, "second line"}};

struct ReadCue {
    long long pts;
    long long duration;
    std::string text;
};

class SubStreamTest : public ::testing::Test {
protected:
    void SetUp() override { parent.setFormat("srt"); }

    Light<SubStream> makeStream(const std::string& url) {
        auto stream = Light<SubStream>::makeNew(1400);
        stream->addSource(&parent);
        stream->setValue(834, url.data(), url.size());
        return stream;
    }

    // Reads to the end; the last result goes to `last`.
    static std::vector<ReadCue> readAll(SubStream& stream, int& last) {
        std::vector<ReadCue> cues;
        // The bound keeps a stream that never reports its end from hanging the test; `last` is
        // then still 0 and the caller's comparison with kEnd fails.
        for (int i = 0; i < 100; ++i) {
            AVBuffer* buffer = nullptr;
            last = stream.read(buffer, 0);
            if (buffer) {
                const char* text = reinterpret_cast<const char*>(buffer->getData());
                cues.push_back({static_cast<long long>(buffer->getInt64Value(67, 0)),
                                static_cast<long long>(buffer->getInt64Value(76, 0)), text ? text : ""});
                buffer->giveBack();
            }
            if (last != 0) break;
        }
        return cues;
    }

    static std::string option(AVDictionary* dict, const char* name) {
        const AVDictionaryEntry* entry = av_dict_get(dict, name, nullptr, 0);
        return entry ? entry->value : "<none>";
    }

    SideTestParent parent;
    zvtest::TempDir dir;
};

TEST_F(SubStreamTest, ReadsSubRipAndWebVttFromDiskToTheEnd) {
    struct Row {
        const char* format;
        std::string text;
    };
    // The first cue runs from 1000 to 3000, so the stream must report pts 1000 and duration 3000 -
    // 1000 = 2000, whichever format the text was written in.
    const Row rows[] = {{"srt", zvtest::srtText(kCues)}, {"webvtt", zvtest::vttText(kCues)}, {"", zvtest::srtText(kCues)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        parent.setFormat(row.format);
        auto stream = makeStream(dir.write(std::string("cues.") + (row.format[0] ? row.format : "txt"), row.text));
        ASSERT_EQ(0, stream->open());
        int last = 0;
        const std::vector<ReadCue> cues = readAll(*stream, last);
        EXPECT_EQ(kEnd, last);
        ASSERT_EQ(2u, cues.size());
        EXPECT_EQ(1000, cues[0].pts);
        EXPECT_EQ(2000, cues[0].duration);
        EXPECT_EQ("first", cues[0].text);
        EXPECT_EQ(5000, cues[1].pts);
        EXPECT_EQ(1000, cues[1].duration);
        EXPECT_EQ("second line", cues[1].text);
        stream->close();
        AVBuffer* buffer = nullptr;
        EXPECT_EQ(AVERROR(EINVAL), stream->read(buffer, 0));
        EXPECT_EQ(nullptr, buffer);
    }
}

TEST_F(SubStreamTest, EmptyFileEndsAtTheFirstRead) {
    auto stream = makeStream(dir.write("empty.srt", ""));
    ASSERT_EQ(0, stream->open());
    AVBuffer* buffer = nullptr;
    EXPECT_EQ(kEnd, stream->read(buffer, 0));
    EXPECT_EQ(nullptr, buffer);
}

TEST_F(SubStreamTest, ServedOverLoopbackHttp) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    server.setBody("/cues.vtt", zvtest::vttText(kCues), "text/vtt");
    parent.setFormat("webvtt");
    // Key 30021 ends up inside the brackets of the user agent, after a comma; without it, as in
    // OptionTable, the text closes right after the version.
    parent.setString(30021, "host-agent");
    auto stream = makeStream(server.url("/cues.vtt"));
    ASSERT_EQ(0, stream->open());
    int last = 0;
    EXPECT_EQ(2u, readAll(*stream, last).size());
    EXPECT_EQ(kEnd, last);
    ASSERT_GE(server.requests().size(), 1u);
    EXPECT_EQ("subtitle(version:2.10.42.12-xcframework,host-agent)", server.requests()[0].headers["user-agent"]);
}

TEST_F(SubStreamTest, OptionTable) {
    auto stream = makeStream("file:///none.srt");
    struct Row {
        int key135;
        int key136;
        int key25003;
        const char* reconnect;
        const char* delayMax;
        const char* timeout;
    };
    // For all three keys -1 acts as not set and gives the default: true, 30 and 6000000. Otherwise
    // key 135 maps 0 to false, 1 to true and 2 to no entry; key 136 passes 0 and 7 through and
    // drops -2; key 25003 passes 9000000 through and drops 0 and -5.
    const Row rows[] = {
        {-1, -1, -1, "true", "30", "6000000"},
        {0, -2, 9000000, "false", "<none>", "9000000"},
        {1, 7, -5, "true", "7", "<none>"},
        {2, 0, 0, "<none>", "0", "<none>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key135);
        parent.setInt(135, row.key135);
        parent.setInt(136, row.key136);
        parent.setInt(25003, row.key25003);
        // Each call builds its dictionary from the parent's current values, which is why one
        // stream serves all rows; the caller owns the result and frees it.
        AVDictionary* dict = stream->setOptions();
        EXPECT_EQ(row.reconnect, option(dict, "reconnect"));
        EXPECT_EQ(row.delayMax, option(dict, "reconnect_delay_max"));
        EXPECT_EQ(row.timeout, option(dict, "timeout"));
        av_dict_free(&dict);
    }
    parent.setPtr(177, 0x1234);
    parent.setString(30009, "text/plain");
    AVDictionary* dict = stream->setOptions();
    EXPECT_EQ("1", option(dict, "tls_verify"));
    EXPECT_EQ(std::to_string(0x1234), option(dict, "aptr"));
    EXPECT_EQ("40959", option(dict, "user_flag"));
    EXPECT_EQ("false", option(dict, "is_redirect"));
    EXPECT_EQ("text/plain", option(dict, "valid_http_content_type"));
    EXPECT_EQ("subtitle(version:2.10.42.12-xcframework)", option(dict, "user_agent"));
    av_dict_free(&dict);
    // Setting key 190 to 1 removes the is_redirect entry altogether rather than turning it to
    // true.
    parent.setInt(190, 1);
    dict = stream->setOptions();
    EXPECT_EQ("<none>", option(dict, "is_redirect"));
    av_dict_free(&dict);
}

TEST_F(SubStreamTest, OpenTimeoutFollowsTheNetworkTimeout) {
    const std::string path = dir.write("cues.srt", zvtest::srtText(kCues));
    struct Row {
        int key25003;
        int timeoutMs;
    };
    // The key is in microseconds and the open timeout in whole milliseconds, rounded down: 2500
    // gives 2. For -1 the timeout is 0, although OptionTable expects the same -1 to become a
    // timeout option of 6000000.
    for (const Row& row : {Row{9000000, 9000}, Row{-1, 0}, Row{2500, 2}}) {
        parent.setInt(25003, row.key25003);
        auto stream = makeStream(path);
        ASSERT_EQ(0, stream->open());
        EXPECT_EQ(row.timeoutMs, stream->openTimeoutMs());
    }
}

// Attempts against a server answering 404: four by default, about a third of
// the wait base apart; fewer when configured or when the player's last error
// is an HTTP error.
TEST_F(SubStreamTest, RetriesOfAFailingOpen) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    server.setBehaviour(LoopbackHttpServer::Behaviour::kNotFound);
    struct Row {
        const char* name;
        int attempts;     // key 25243
        int retry;        // key 25151
        int lastError;    // key 191
        size_t requests;
    };
    // A configured number counts the retries after the first attempt: 0 gives one request, 1 gives
    // two. With -1 the default applies, three retries and so four requests.
    const Row rows[] = {
        {"default", -1, 1, -1, 4},
        {"no retries configured", 0, 1, -1, 1},
        {"retry switch off", -1, 0, -1, 1},
        {"last error is HTTP", -1, 1, AVERROR_HTTP_NOT_FOUND, 1},
        {"one retry", 1, -1, -1, 2},
    };
    size_t before = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        parent.setInt(25243, row.attempts);
        parent.setInt(25151, row.retry);
        parent.setInt(191, row.lastError);
        auto stream = makeStream(server.url("/missing.srt"));
        const auto start = Clock::now();
        EXPECT_EQ(AVERROR_HTTP_NOT_FOUND, stream->open());
        // Four requests have three waits between them, so the default row must take at least 3 *
        // 900 = 2700 ms; a single request has no lower bound.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(row.requests, server.requestCount() - before);
        // The waits between attempts: 1 s each with the 3 s wait base.
        EXPECT_GE(elapsed.count(), static_cast<long long>(row.requests - 1) * 900);
        before = server.requestCount();
    }
}

class SubStreamConcurrencyTest : public SubStreamTest {};

TEST_F(SubStreamConcurrencyTest, StopEndsABlockedOpenAndTheWaitBetweenAttempts) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    // A silent server holds the open in its first request, while a 404 sends it into the wait
    // before the next attempt.
    for (auto behaviour : {LoopbackHttpServer::Behaviour::kSilent, LoopbackHttpServer::Behaviour::kNotFound}) {
        server.setBehaviour(behaviour);
        // The round before left the parent stopped, so it has to be started again.
        parent.setState(SideTestParent::kStarted);
        parent.setInt(25003, 60000000); // a minute: only the stop can end it early
        auto stream = makeStream(server.url("/cues.srt"));
        const size_t before = server.requestCount();
        int result = 0;
        std::thread opener([&] { result = stream->open(); });
        // Waiting for the request makes sure the stop meets an open already under way, not one
        // that has yet to begin.
        ASSERT_TRUE(server.waitForRequests(before + 1, std::chrono::seconds(10)));
        const auto start = Clock::now();
        parent.setState(SideTestParent::kStopped);
        stream->stop();
        opener.join();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        // The join above makes the opener's write to `result` visible here; a stopped open must
        // report an error, not success.
        EXPECT_LT(result, 0);
    }
}

} // namespace
