/*
 * Tests the reader of mask files, which consist of a header with a table of offsets and of zlib
 * fragments holding timed entries, 10 s per fragment. The files come from a builder that can break
 * single parts of them, and are read from a temporary directory or a loopback server. The order of
 * calls is open, start, read: start checks the header, and read takes the time from the parent's
 * clock, unpacks fragments and hands out the entry due then. Tests read through a helper that sets
 * the clock, reads once and copies the buffer's content.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "core/zvm/Light.h"
#include "player/demux/MaskStream.h"
#include "tests/demux/SideStageSupport.h"
#include "tests/player/ClockFakes.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/MaskFileWriter.h"

namespace {

using com::xq::yqbkit::RefDyn;
using com::xq::yqbkit::RefPtr;
using com::xq::zvm::AVBuffer;
using com::xq::zvm::Light;
using com::xq::zvm::player::MaskStream;
using zvtest::LoopbackHttpServer;
using zvtest::MaskFileWriter;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What read() returns once the clock is past the last fragment. It is positive, so a check for
// negative errors does not catch it.
constexpr int kEnd = 268435455;

class TestClock : public zvtest::NullClock {
public:
    long long getTimestamp() const override { return time.load(); }
    std::atomic<long long> time{0};
};

// Hands the stream its clock under key 93. A test can empty the clock member to act as a parent
// without one; key 93 then gives -1 like the other keys, and out stays untouched.
class MaskTestParent : public zvtest::SideTestParent {
public:
    int getRefDyn(int key, RefDyn<com::xq::yqbkit::BaseRef>& out) const override {
        if (com::xq::zvm::valueKey(key) != 93 || !clock) return -1;
        out.reset(RefDyn<com::xq::zvm::player::AVClock>(clock.get()));
        return 0;
    }
    RefPtr<TestClock> clock = RefPtr<TestClock>::makeNew();
};

// A copy of what one read gave, usable after the buffer has gone back. The buffer flag keeps a
// read without a buffer apart from one with an empty buffer, since text is empty in both cases.
struct Got {
    int result;
    bool buffer;
    long long pts;
    long long duration;
    std::string text;
};

// Three fragments: 0 s, 10 s and 20 s.
MaskFileWriter threeFragments() {
    MaskFileWriter w;
    w.fragments.resize(3);
    w.fragments[0].entries = {{0, "<svg>a</svg>"}, {40, "<svg>b</svg>"}, {80, "<svg>c</svg>"}};
    w.fragments[1].entries = {{10000, "<svg>d</svg>"}, {15000, "<svg>e</svg>"}};
    w.fragments[2].entries = {{20000, "<svg>f</svg>"}};
    return w;
}

class MaskStreamTest : public ::testing::Test {
protected:
    // The stream gets the address of the fixture's parent, so settings changed later in a test
    // still reach it. The streams are locals of the test bodies and are released before the parent
    // goes.
    Light<MaskStream> makeStream(const std::string& address) {
        auto stream = Light<MaskStream>::makeNew(1300, com::xq::yqbkit::String::fromChars(address.c_str()));
        stream->addSource(&parent);
        return stream;
    }
    // Uses the same file name on each call, so a later call replaces the file of an earlier
    // stream. A broken header has to pass open and fail in start, which is why open is checked
    // here and the result of start goes back to the test.
    Light<MaskStream> openFile(const std::string& bytes, int& startResult) {
        auto stream = makeStream(dir.write("mask.bin", bytes));
        EXPECT_EQ(0, stream->open());
        startResult = stream->start();
        return stream;
    }
    Got readAt(MaskStream& stream, long long t) {
        parent.clock->time.store(t);
        AVBuffer* buffer = nullptr;
        // Values in braces are evaluated from left to right, so read() has set buffer before it is
        // compared with nullptr. The arguments of a plain function call would not have that order.
        Got got{stream.read(buffer, 0), buffer != nullptr, 0, 0, ""};
        if (buffer) {
            got.pts = static_cast<long long>(buffer->getInt64Value(67, 0));
            got.duration = static_cast<long long>(buffer->getInt64Value(76, 0));
            // Copied with its size before giveBack() below, after which the data must not be used.
            // Data that is null leaves the text empty.
            if (const unsigned char* data = buffer->getData()) got.text.assign(reinterpret_cast<const char*>(data), buffer->getSize());
            buffer->giveBack();
        }
        return got;
    }

    MaskTestParent parent;
    zvtest::TempDir dir;
};

// The rows alter one thing in an otherwise good file. A refused header must also leave no
// fragments behind, hence the expected count of 0.
TEST_F(MaskStreamTest, HeaderChecks) {
    struct Row {
        const char* name;
        MaskFileWriter writer;
        int result;
        int fragments;
    };
    std::vector<Row> rows;
    rows.push_back({"three fragments", threeFragments(), 0, 3});
    {
        MaskFileWriter w = threeFragments();
        w.version = 2;
        rows.push_back({"version 2", w, AVERROR_INVALIDDATA, 0});
    }
    {
        MaskFileWriter w = threeFragments();
        w.tableSize = 0;
        rows.push_back({"empty table", w, AVERROR_INVALIDDATA, 0});
    }
    {
        MaskFileWriter w = threeFragments();
        w.fragments.pop_back();
        w.tableSize = 20; // two offsets and 4 bytes never read
        rows.push_back({"table of 20 bytes", w, 0, 2});
    }
    {
        MaskFileWriter w = threeFragments();
        w.offsets = {100, 90, 120};
        rows.push_back({"decreasing offsets", w, AVERROR_INVALIDDATA, 0});
    }
    {
        MaskFileWriter w = threeFragments();
        // Starts from the true offsets and changes one, so the second offset is the sole fault: 1
        // << 30 is 1073741824, far past the end of this small file.
        w.offsets = w.realOffsets();
        w.offsets[1] = 1u << 30;
        rows.push_back({"offset beyond the file", w, AVERROR_INVALIDDATA, 0});
    }
    {
        MaskFileWriter w = threeFragments();
        w.tableSize = 8 * 64; // more offsets than the file holds
        rows.push_back({"table beyond the file", w, AVERROR_INVALIDDATA, 0});
    }
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string bytes = row.writer.build();
        // The table is stated as 512 bytes; cutting the file to 200 makes the data run out inside
        // it, whatever the builder put after the table.
        if (row.writer.tableSize == 8 * 64) bytes.resize(200); // the stated table is not all there
        int start = 1;
        auto stream = openFile(bytes, start);
        EXPECT_EQ(row.result, start);
        EXPECT_EQ(row.fragments, stream->fragmentCount());
        stream->close();
    }
}

TEST_F(MaskStreamTest, FragmentTimesAndOffsets) {
    MaskFileWriter w = threeFragments();
    const std::string bytes = w.build();
    int start = 1;
    auto stream = openFile(bytes, start);
    ASSERT_EQ(0, start);
    const auto offsets = w.realOffsets();
    for (int i = 0; i < 3; ++i) {
        const auto* fragment = stream->fragment(i);
        ASSERT_NE(nullptr, fragment);
        EXPECT_EQ(static_cast<long long>(offsets[i]), fragment->startOffset);
        // Fragment times are in seconds, while entries and clock use milliseconds: fragment 1 runs
        // from 10 to 20 and holds the entries from 10000 on.
        EXPECT_EQ(10LL * i, fragment->startTime);
        EXPECT_EQ(10LL * i + 10, fragment->endTime);
    }
    // endOffset is the last byte of the fragment, not the one after it. The last fragment has no
    // following offset, so its end comes from the file size.
    EXPECT_EQ(static_cast<long long>(bytes.size()) - 1, stream->fragment(2)->endOffset);
}

TEST_F(MaskStreamTest, EntriesByTime) {
    int start = 1;
    auto stream = openFile(threeFragments().build(), start);
    ASSERT_EQ(0, start);
    struct Row {
        long long t;
        long long pts;
        long long duration;
        const char* text;
    };
    // A duration runs to the next entry, or to the fragment's end for its last one: at 50 it is 80
    // - 40 = 40, at 90 it is 10000 - 80 = 9920, at 25000 it is 30000 - 20000 = 10000. The third
    // row goes back from 90 to 0, so earlier entries must still be found.
    const Row rows[] = {
        {50, 40, 40, "<svg>b</svg>"},   {90, 80, 9920, "<svg>c</svg>"}, {0, 0, 40, "<svg>a</svg>"},
        {12000, 10000, 5000, "<svg>d</svg>"}, {19999, 15000, 5000, "<svg>e</svg>"},
        {25000, 20000, 10000, "<svg>f</svg>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.t);
        const Got got = readAt(*stream, row.t);
        EXPECT_EQ(0, got.result);
        ASSERT_TRUE(got.buffer);
        EXPECT_EQ(row.pts, got.pts);
        EXPECT_EQ(row.duration, got.duration);
        EXPECT_EQ(row.text, got.text);
    }
    // Past the last fragment, once read, the mask has ended; a mask just
    // opened waits for the clock instead.
    EXPECT_EQ(kEnd, readAt(*stream, 30000).result);
    int again = 1;
    auto fresh = openFile(threeFragments().build(), again);
    ASSERT_EQ(0, again);
    // The same time gave the end above; what differs is that this stream has not read its last
    // fragment yet.
    const Got waiting = readAt(*fresh, 30000);
    EXPECT_EQ(0, waiting.result);
    EXPECT_TRUE(waiting.text.empty());
}

TEST_F(MaskStreamTest, BeforeTheFirstEntryComesAnEmptyBuffer) {
    MaskFileWriter w;
    w.fragments.resize(1);
    w.fragments[0].entries = {{100, "<svg/>"}};
    int start = 1;
    auto stream = openFile(w.build(), start);
    ASSERT_EQ(0, start);
    const Got got = readAt(*stream, 50);
    EXPECT_EQ(0, got.result);
    ASSERT_TRUE(got.buffer);
    // A buffer comes although no entry is due, and AV_NOPTS_VALUE marks it, so having a buffer
    // does not mean having an entry.
    EXPECT_EQ(static_cast<long long>(AV_NOPTS_VALUE), got.pts);
    EXPECT_TRUE(got.text.empty());
    // Without a clock: nothing.
    parent.clock = RefPtr<TestClock>();
    // The parent now answers -1 for the clock. The read still gives 0 but sets no buffer, unlike
    // the read before the first entry.
    auto clockless = makeStream(dir.write("m2.bin", w.build()));
    ASSERT_EQ(0, clockless->open());
    ASSERT_EQ(0, clockless->start());
    AVBuffer* buffer = nullptr;
    EXPECT_EQ(0, clockless->read(buffer, 0));
    EXPECT_EQ(nullptr, buffer);
}

// The header is sound in these rows, so start succeeds and the fault shows at the first read,
// which unpacks the fragment.
TEST_F(MaskStreamTest, FragmentFaults) {
    struct Row {
        const char* name;
        MaskFileWriter::Fragment fragment;
        int result;
    };
    MaskFileWriter::Fragment tiny;
    tiny.raw = "12345678";
    MaskFileWriter::Fragment plain;
    plain.entries = {{0, "<svg>plain</svg>"}};
    plain.compress = false;
    MaskFileWriter::Fragment longEntry;
    longEntry.entries = {{0, "<svg>a</svg>"}, {10, "<svg>b</svg>"}};
    // Makes a stated length 5 too large, so that an entry reaches past the end of the unpacked
    // fragment.
    longEntry.lengthDelta = 5;
    MaskFileWriter::Fragment empty;
    // A zlib stream of nothing, 11 bytes long (a stored empty block).
    empty.raw = std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11);
    MaskFileWriter::Fragment truncatedHeader;
    // The length has to be given: built from the literal alone, the string would end at the first
    // zero byte and be empty. Ten unpacked bytes do not make a whole entry, which gives the same
    // -5 as an entry that is too long.
    truncatedHeader.raw = MaskFileWriter::deflate(std::string("\0\0\0\0\0\0\0\0\0\0", 10));
    // For data that is not zlib, the library's own code comes through unchanged, so a caller of
    // read() can meet both FFmpeg and zlib error values.
    const Row rows[] = {
        {"8 bytes", tiny, AVERROR(EINVAL)},
        {"not zlib", plain, Z_DATA_ERROR},
        {"entry longer than its fragment", longEntry, -5},
        {"no entry", empty, AVERROR_INVALIDDATA},
        {"half an entry", truncatedHeader, -5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MaskFileWriter w;
        w.fragments = {row.fragment};
        int start = 1;
        auto stream = openFile(w.build(), start);
        ASSERT_EQ(0, start);
        const Got got = readAt(*stream, 5);
        EXPECT_EQ(row.result, got.result);
        EXPECT_FALSE(got.buffer);
        stream->close();
    }
}

// A bad fragment ahead ends the mask too, though the current one is fine.
TEST_F(MaskStreamTest, AFailingNextFragmentFailsTheRead) {
    MaskFileWriter w = threeFragments();
    w.fragments[1].raw = "not a zlib stream at all";
    int start = 1;
    auto stream = openFile(w.build(), start);
    ASSERT_EQ(0, start);
    // The clock stands in fragment 0, but fragment 1 is unpacked ahead and its error becomes the
    // result.
    EXPECT_LT(readAt(*stream, 50).result, 0);
}

TEST_F(MaskStreamTest, DecompressionGrowsTenfoldAndStopsAtTheCap) {
    // About 2 MiB from a few KiB: the first buffer (512 KiB) is too small.
    MaskFileWriter grows;
    grows.fragments.resize(1);
    // 2 << 20 is 2097152 bytes. A tenfold step from 524288 gives 5242880, which is enough for the
    // entry in one go.
    grows.fragments[0].entries = {{0, std::string(2 << 20, 'a')}};
    int start = 1;
    auto stream = openFile(grows.build(), start);
    ASSERT_EQ(0, start);
    EXPECT_EQ(0, readAt(*stream, 10).result); // parses; a lone fragment is looked at on the next call
    const Got got = readAt(*stream, 10);
    EXPECT_EQ(0, got.result);
    EXPECT_EQ(static_cast<size_t>(2 << 20), got.text.size());
    stream->close();

    // More than the cap: refused.
    MaskFileWriter bomb;
    bomb.fragments.resize(1);
    // The text alone is 4096 bytes over the cap. A run of zeros compresses to very little, so the
    // size shows only while unpacking: open and start succeed and the first read fails.
    bomb.fragments[0].entries = {{0, std::string(static_cast<size_t>(MaskStream::kMaxDecompressed) + 4096, '\0')}};
    auto bombed = openFile(bomb.build(), start);
    ASSERT_EQ(0, start);
    EXPECT_EQ(AVERROR_INVALIDDATA, readAt(*bombed, 10).result);
}

TEST_F(MaskStreamTest, OptionsAndRequests) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    server.setBody("/mask.bin", threeFragments().build());
    parent.setString(30021, "agent");
    parent.setString(30003, "Cookie: c=1");
    auto stream = makeStream(server.url("/mask.bin"));
    ASSERT_EQ(0, stream->open());
    ASSERT_EQ(0, stream->start());
    EXPECT_EQ("<svg>b</svg>", readAt(*stream, 50).text);
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 1u);
    // The agent text set on the parent is placed inside the stream's own user agent, not sent by
    // itself.
    EXPECT_EQ("mask(version:2.10.42.12-xcframework,agent)", requests[0].headers.at("user-agent"));
    EXPECT_EQ("20", requests[0].headers.at("x-zv-format"));
    EXPECT_EQ("c=1", requests[0].headers.at("cookie"));

    // The caller owns the returned dictionary and has to free it, here once for each of the two
    // calls.
    AVDictionary* dict = stream->setOptions();
    auto option = [&dict](const char* name) {
        const AVDictionaryEntry* e = av_dict_get(dict, name, nullptr, 0);
        return std::string(e ? e->value : "<none>");
    };
    EXPECT_EQ("1", option("tls_verify"));
    EXPECT_EQ("true", option("reconnect"));
    EXPECT_EQ("30", option("reconnect_delay_max"));
    // FFmpeg takes this timeout in microseconds, so the value is 6 s.
    EXPECT_EQ("6000000", option("timeout"));
    EXPECT_EQ("40959", option("user_flag"));
    av_dict_free(&dict);
    parent.setInt(152, 1);
    parent.setInt(25168, 1);
    parent.setString(30003, "");
    dict = stream->setOptions();
    EXPECT_EQ("false", option("reconnect"));
    EXPECT_EQ("1", option("fastopen"));
    // With the parent's header text emptied, the stream's own header stands alone, without a line
    // break after it.
    EXPECT_EQ("X-Zv-Format: 20", option("headers"));
    av_dict_free(&dict);
}

TEST_F(MaskStreamTest, RangeModeFetchesEachFragmentWhenNeeded) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    MaskFileWriter w = threeFragments();
    server.setBody("/mask.bin", w.build());
    parent.setInt(25143, 1);
    // The first request is made exactly as long as the header, so it brings nothing of fragment 0.
    parent.setInt(25144, static_cast<int>(w.headerEnd()));
    auto stream = makeStream(server.url("/mask.bin"));
    ASSERT_EQ(0, stream->open());
    ASSERT_EQ(0, stream->start());
    EXPECT_EQ(1u, server.requestCount());
    EXPECT_EQ("bytes=0-" + std::to_string(w.headerEnd() - 1), server.requests()[0].headers.at("range"));
    // The first read parses fragment 0 only; its entry comes with the next read.
    EXPECT_FALSE(readAt(*stream, 50).text.size());
    EXPECT_EQ("<svg>b</svg>", readAt(*stream, 50).text);
    EXPECT_EQ(2u, server.requestCount());
    EXPECT_EQ("<svg>c</svg>", readAt(*stream, 90).text);
    // Entry c comes from the fragment already unpacked. The count stays at 2, so in this mode
    // fragment 1 is not fetched ahead.
    EXPECT_EQ(2u, server.requestCount());
    readAt(*stream, 12000);
    // The read before this one fetched and parsed fragment 1; this one finds the entry in memory.
    EXPECT_EQ("<svg>d</svg>", readAt(*stream, 12000).text);
    EXPECT_EQ(3u, server.requestCount());
    // Both ends of an HTTP range are included, so fragment 1 ends one byte before the offset of
    // fragment 2.
    const auto offsets = w.realOffsets();
    EXPECT_EQ("bytes=" + std::to_string(offsets[1]) + "-" + std::to_string(offsets[2] - 1),
              server.requests()[2].headers.at("range"));
}

TEST_F(MaskStreamTest, FailedOpens) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    server.setBehaviour(LoopbackHttpServer::Behaviour::kNotFound);
    auto stream = makeStream(server.url("/mask.bin"));
    // Retries are not switched off yet here, so the single request shows that a 404 is not tried
    // again.
    EXPECT_EQ(AVERROR_HTTP_NOT_FOUND, stream->open());
    EXPECT_EQ(1u, server.requestCount());
    EXPECT_EQ(MaskStream::kEnded, stream->getState());

    parent.setInt(25151, 0); // no retries
    // An empty address and one of 1100 characters are both refused with -1.
    auto empty = makeStream("");
    EXPECT_EQ(-1, empty->open());
    EXPECT_EQ(-1, makeStream(std::string(1100, 'a'))->open());
}

class MaskStreamConcurrencyTest : public MaskStreamTest {};

TEST_F(MaskStreamConcurrencyTest, StopEndsABlockedOpenAndABlockedRead) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    parent.setInt(25003, 60000000);
    server.setBehaviour(LoopbackHttpServer::Behaviour::kSilent);
    {
        auto stream = makeStream(server.url("/mask.bin"));
        int result = 0;
        std::thread opener([&] { result = stream->open(); });
        ASSERT_TRUE(server.waitForRequests(1, 10s));
        const auto start = Clock::now();
        // The parent's state changes before stop() is called, and the blocked open then ends with
        // AVERROR_EXIT.
        parent.setState(zvtest::SideTestParent::kStopped);
        stream->stop();
        // The opener thread writes result, a plain int; the join makes that write visible before
        // it is read.
        opener.join();
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(AVERROR_EXIT, result);
    }
    // A body that stalls after the header: the fragment read blocks.
    parent.setState(zvtest::SideTestParent::kStarted);
    MaskFileWriter w = threeFragments();
    server.setBody("/stall.bin", w.build());
    server.setBehaviour(LoopbackHttpServer::Behaviour::kStall);
    // start() needs the header only and so succeeds; the first fragment stops after 2 bytes and
    // blocks the read.
    server.setStallAfter(w.headerEnd() + 2);
    auto stream = makeStream(server.url("/stall.bin"));
    ASSERT_EQ(0, stream->open());
    ASSERT_EQ(0, stream->start());
    Got got{};
    std::thread reader([&] { got = readAt(*stream, 50); });
    // Nothing signals that the reader has reached the blocking read, so it gets 100 ms. Until the
    // join, got belongs to that thread.
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    parent.setState(zvtest::SideTestParent::kStopped);
    stream->stop();
    reader.join();
    EXPECT_LT(Clock::now() - start, 5s);
    // A read that was cut off has to be an error: 0 with no text would look like a time before the
    // first entry.
    EXPECT_LT(got.result, 0);
    EXPECT_FALSE(got.buffer);
}

} // namespace
