// The HTTP downloader against the scripted loopback server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/download/MDLDownloadComponents.h"
#include "loader/download/task/MDLDownloader.h"
#include "loader/download/task/MDLYqnDownloaderV2.h"
#include "tests/support/net/HttpTestServer.h"
#include "tests/support/net/LoopbackServer.h"

using namespace com::xq::zvm::mdlv2;
using yqntest::HttpReply;
using yqntest::HttpRequest;
using yqntest::HttpServer;
using yqntest::Connection;
using yqntest::LoopbackServer;
using yqntest::ServerOptions;

namespace {

// The initialiser runs before the test bodies here, so the network components are requested before
// the first downloader is made. The first test asserts the result.
const bool gInstalled = installNetworkComponents();

// Turns the downloader's callbacks into state a test can wait for. The callbacks may come from
// another thread than the test's, so each takes mMutex, and those that can complete a wait also
// notify mCond. A listener must outlive its downloader, which is why tests call Delete before the
// listener leaves scope.
class RecordingListener : public MDLDownloaderListener {
public:
    // Set it before start(), since the tests write it without taking mMutex.
    int takeAtMost = -1; // -1: take everything
    void onData() override {}
    // Stores what it takes and returns that count, so a return below size tells the downloader
    // that part of the block was refused.
    int onData(unsigned char* data, int size, long long offset) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (firstOffset < 0) firstOffset = offset;
        // The next block has to begin where the stored bytes end: after a first block at 100 with
        // 70 bytes stored, the following offset must be 170. Anything else, ahead or behind, sets
        // gap, which is never cleared.
        if (firstOffset + static_cast<long long>(bytes.size()) != offset) gap = true;
        int n = takeAtMost >= 0 && size > takeAtMost ? takeAtMost : size;
        bytes.append(reinterpret_cast<char*>(data), static_cast<size_t>(n));
        mCond.notify_all();
        return n;
    }
    // The kind decides which type is pulled from the variable arguments: 0 an int, 1 a long long,
    // anything else a C string, copied into texts. The type read must match the one passed, or the
    // behaviour is undefined. A repeated code overwrites its earlier value, and no waiter is
    // notified, so tests read infos only after some other event.
    void onInfo(int code, int kind, ...) override {
        va_list ap;
        va_start(ap, kind);
        std::lock_guard<std::mutex> lock(mMutex);
        if (kind == 0) ints[code] = va_arg(ap, int);
        else if (kind == 1) ints[code] = va_arg(ap, long long);
        else texts[code] = va_arg(ap, const char*);
        va_end(ap);
    }
    // Keeps the latest error only. A code of 0 would not count as a failure, because the waits
    // test for error != 0.
    void onError(int code, long long offset) override {
        std::lock_guard<std::mutex> lock(mMutex);
        error = code;
        errorOffset = offset;
        mCond.notify_all();
    }
    void onDownloadEnd() override {
        std::lock_guard<std::mutex> lock(mMutex);
        ended = true;
        mCond.notify_all();
    }
    void onStopped() override {
        std::lock_guard<std::mutex> lock(mMutex);
        stopped = true;
        mCond.notify_all();
    }
    // True once the download has ended or failed, false after 30 seconds with neither. The
    // predicate is checked before sleeping, so a callback that came earlier is not missed. Callers
    // still have to look at error and ended to tell the outcomes apart.
    bool waitFinish() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(30), [this] { return ended || error != 0; });
    }
    // Also returns true on an error, so a waiter does not sit out the 20 seconds after a failed
    // download. True alone therefore does not prove that count bytes arrived.
    bool waitBytes(size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(20), [&] { return bytes.size() >= count || error != 0; });
    }
    // Unlike the other waits, this one is not cut short by an error: only onStopped() satisfies
    // it.
    bool waitStopped() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(30), [this] { return stopped; });
    }
    // Returns -999 for a code that was never reported, which keeps "not sent" apart from a
    // reported 0.
    long long intInfo(int code) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = ints.find(code);
        return it == ints.end() ? -999 : it->second;
    }

    std::mutex mMutex;
    std::condition_variable mCond;
    std::string bytes;
    // Stays -1 until the first block sets it, so a download that starts at offset 0 is recorded
    // properly.
    long long firstOffset = -1;
    bool gap = false; // a block that does not follow the bytes before it
    std::map<int, long long> ints;
    std::map<int, std::string> texts;
    int error = 0;
    long long errorOffset = -1;
    bool ended = false;
    bool stopped = false;
};

// Builds the bytes expected at offsets off to off + size - 1 from the function behind the server's
// patternSize bodies. pattern(100, 70000) covers offsets 100 to 70099, so a block delivered from
// the wrong position fails the comparison even when its length is right.
std::string pattern(long long off, long long size) {
    std::string s;
    for (long long i = 0; i < size; ++i) s.push_back(static_cast<char>(HttpServer::patternByte(off + i)));
    return s;
}

// The caller owns the result and releases it with MDLYqnDownloaderV2::Delete. Tests that need
// other timeouts call config() again with the same key before start(); key 5 is the read timeout
// in seconds.
MDLYqnDownloaderV2* makeDownloader(const std::string& url, RecordingListener& listener) {
    auto* d = new MDLYqnDownloaderV2(1);
    d->config(0, url.c_str());
    d->config(4, 5LL);
    d->config(5, 5LL);
    d->config(6, "X-Test: 1\r\n");
    d->setListener(&listener);
    return d;
}

TEST(YqnDownloaderConcurrency, FetchesARangeByteExact) {
    ASSERT_TRUE(gInstalled);
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = 200000;
        r.headers.push_back({"X-Cache", "HIT"});
        r.headers.push_back({"Content-Type", "video/mp4"});
        return r;
    });
    ASSERT_TRUE(server.ok());
    RecordingListener listener;
    MDLYqnDownloaderV2* d = makeDownloader(server.url("/v.mp4?sig=secret"), listener);
    // Offset and length: the range runs from 100 to 70099.
    ASSERT_EQ(d->start(100, 70000), 0);
    // Returns 0 although the first download is under way. Had it taken effect, the offset and byte
    // checks below would fail.
    EXPECT_EQ(d->start(0, 10), 0); // ignored
    ASSERT_TRUE(listener.waitFinish());
    EXPECT_EQ(listener.error, 0);
    EXPECT_TRUE(listener.ended);
    EXPECT_EQ(listener.firstOffset, 100);
    EXPECT_TRUE(listener.bytes == pattern(100, 70000));
    EXPECT_FALSE(listener.gap);
    // Info 39 is the result of the open, 1 for success and 0 for the failure seen in OpenFailures.
    EXPECT_EQ(listener.intInfo(39), 1);
    EXPECT_EQ(listener.intInfo(1), 206);
    // The offset reached, counted from the start of the resource: 100 + 70000.
    EXPECT_EQ(listener.intInfo(16), 70100);
    EXPECT_EQ(listener.intInfo(0), 200000); // the whole resource, not the range
    {
        // The download has not been stopped yet, so callbacks may still write; direct access to
        // the map needs the lock that intInfo() takes by itself.
        std::lock_guard<std::mutex> lock(listener.mMutex);
        EXPECT_EQ(listener.texts[33], "HIT");
        EXPECT_EQ(listener.texts[38], "video/mp4"); // the response's type
    }
    HttpRequest req = server.lastRequest();
    EXPECT_EQ(req.header("X-Test"), "1");
    int64_t a = 0, b = 0;
    ASSERT_TRUE(req.range(&a, &b));
    EXPECT_EQ(a, 100);
    d->stop();
    EXPECT_TRUE(listener.waitStopped());
    // The byte count of this download, without the start offset, read once the stop has been
    // reported.
    EXPECT_EQ(listener.intInfo(26), 70000);
    MDLYqnDownloaderV2::Delete(d);
}

// Bytes that have arrived reach the listener although the rest of the body
// is not there yet: the server sends the second half only once the first
// has been delivered.
TEST(YqnDownloaderConcurrency, DeliversArrivedBytesWithoutWaitingForMore) {
    constexpr int kSize = 600000;
    constexpr int kFirst = 100000; // three whole reads and a part
    // Declared before the server because the handler refers to it. Locals are destroyed in reverse
    // order, so the server goes first.
    RecordingListener listener;
    // Written by the handler and read by the test body, hence atomic.
    std::atomic<bool> firstDelivered{false};
    LoopbackServer server(ServerOptions(), [&](Connection& c) {
        if (c.readUntil("\r\n\r\n").empty()) return;
        const std::string body = pattern(0, kSize);
        c.writeAll("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" + std::to_string(kSize - 1) + "/" +
                   std::to_string(kSize) + "\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
        c.writeAll(body.data(), kFirst);
        // Holds the second part back until the listener has the first 100000 bytes. A downloader
        // that waited to fill its buffer would get nothing more here. An error also makes the wait
        // return true, which is why the test checks listener.error as well.
        firstDelivered = listener.waitBytes(kFirst);
        c.writeAll(body.data() + kFirst, body.size() - kFirst);
        // The connection stays open after the last byte, so the client has to find the end from
        // Content-Length and not from a close.
        c.holdUntilClosed();
    });
    ASSERT_TRUE(server.ok());
    MDLYqnDownloaderV2* d =
        makeDownloader("http://127.0.0.1:" + std::to_string(server.port()) + "/half.mp4", listener);
    ASSERT_EQ(d->start(0, kSize), 0);
    ASSERT_TRUE(listener.waitFinish());
    EXPECT_TRUE(firstDelivered.load());
    EXPECT_EQ(listener.error, 0);
    EXPECT_FALSE(listener.gap);
    EXPECT_TRUE(listener.bytes == pattern(0, kSize));
    EXPECT_EQ(listener.intInfo(16), kSize);
    d->stop();
    EXPECT_TRUE(listener.waitStopped());
    MDLYqnDownloaderV2::Delete(d);
}

TEST(YqnDownloaderConcurrency, StartWithoutUrlFails) {
    MDLYqnDownloaderV2 d(1);
    // Without config(0, url) the failure is the return value itself; no listener has been set that
    // could receive it.
    EXPECT_EQ(d.start(0, 0), -1);
    EXPECT_EQ(d.stop(), 0); // nothing before start
}

// Pins how a failed open is turned into an error code. Status 404 keeps its number, -30000 - 404 =
// -30404, while 418 and 503 fall back to a code for their class, -30499 and -30599. A successful
// answer whose length is unknown gives -30000, and only that case reports info 39.
TEST(YqnDownloaderConcurrency, OpenFailures) {
    struct Case {
        HttpReply reply;
        int error;
        int openResult; // info 39, -999 when not sent
    };
    HttpReply noLength;
    noLength.body = "abc";
    noLength.noLength = true;
    // The server ignores the requested range, so no Content-Range can supply the missing length.
    noLength.range = HttpReply::Range::Ignore;
    Case cases[] = {
        {HttpReply::text(404, "missing"), -30404, -999},
        {HttpReply::text(503, "busy"), -30599, -999},
        {HttpReply::text(418, "tea"), -30499, -999},
        {noLength, -30000, 0},
    };
    // Each case has its own server, listener and downloader, so no error or info carries over from
    // the case before.
    for (auto& c : cases) {
        HttpReply reply = c.reply;
        HttpServer server([reply](const HttpRequest&) { return reply; });
        RecordingListener listener;
        MDLYqnDownloaderV2* d = makeDownloader(server.url("/x"), listener);
        // start() succeeds even here: the open runs afterwards and its failure arrives through
        // onError().
        ASSERT_EQ(d->start(0, 0), 0);
        ASSERT_TRUE(listener.waitFinish());
        EXPECT_EQ(listener.error, c.error) << reply.status;
        EXPECT_EQ(d->state(), MDLYqnDownloaderV2::kFinished);
        // Deleting waits for the open work, which reports info 39 after the error.
        MDLYqnDownloaderV2::Delete(d);
        EXPECT_EQ(listener.intInfo(39), c.openResult) << reply.status;
    }
}

// A chunked body announces no length, so the end must come from the final chunk.
TEST(YqnDownloaderConcurrency, ChunkedResponseEndsWithTheLastChunk) {
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.body = pattern(0, 5000);
        r.chunked = true;
        r.range = HttpReply::Range::Ignore;
        return r;
    });
    RecordingListener listener;
    MDLYqnDownloaderV2* d = makeDownloader(server.url("/c"), listener);
    // A length of 0 asks for everything from the offset to the end of the resource.
    ASSERT_EQ(d->start(0, 0), 0);
    ASSERT_TRUE(listener.waitFinish());
    EXPECT_TRUE(listener.ended);
    EXPECT_EQ(listener.intInfo(79), 2);
    EXPECT_TRUE(listener.bytes == pattern(0, 5000));
    // No stop() was called: a normal end leads to kStopped by itself, whereas a failed open leaves
    // kFinished.
    EXPECT_EQ(d->state(), MDLYqnDownloaderV2::kStopped);
    MDLYqnDownloaderV2::Delete(d);
}

TEST(YqnDownloaderConcurrency, PartialTakeIsAnError) {
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = 10000;
        return r;
    });
    RecordingListener listener;
    listener.takeAtMost = 10;
    MDLYqnDownloaderV2* d = makeDownloader(server.url("/p"), listener);
    ASSERT_EQ(d->start(500, 0), 0);
    ASSERT_TRUE(listener.waitFinish());
    EXPECT_EQ(listener.error, -10006);
    // The error names the start of the refused block, 500, and not 510, where the ten accepted
    // bytes end.
    EXPECT_EQ(listener.errorOffset, 500);
    MDLYqnDownloaderV2::Delete(d);
}

TEST(YqnDownloaderConcurrency, StopEndsABlockedOpen) {
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = 1000;
        // The answer is held back for 20 seconds and both timeouts are raised to 30 below, so
        // nothing but stop() can end the open within the 15 seconds allowed.
        r.delayMs = 20000;
        return r;
    });
    RecordingListener listener;
    MDLYqnDownloaderV2* d = makeDownloader(server.url("/slow"), listener);
    d->config(4, 30LL);
    d->config(5, 30LL);
    ASSERT_EQ(d->start(0, 0), 0);
    // Waits until the request has reached the server. Otherwise stop() might run before the open
    // had begun, and the blocked case would go untested.
    ASSERT_TRUE(server.waitRequests(1, 20000));
    auto t0 = std::chrono::steady_clock::now();
    d->stop();
    ASSERT_TRUE(listener.waitStopped());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_EQ(listener.intInfo(26), 0);
    EXPECT_EQ(listener.intInfo(16), 0);
    // Checks only that info 4 was reported at all; its value depends on timing or state the test
    // does not fix.
    EXPECT_NE(listener.intInfo(4), -999);
    MDLYqnDownloaderV2::Delete(d);
}

// A range given no read timeout of its own takes the configured one: a
// silent server ends the download with a time-out instead of a wait without
// end.
TEST(YqnDownloaderConcurrency, ASilentServerMeetsTheConfiguredReadTimeout) {
    MDLConfigCenter* center = MDLSingletonsHolder::getInstance()->getConfigCenter();
    ASSERT_NE(center, nullptr);
    const int saved = center->cfg_rw_timeout_sec.get();
    center->cfg_rw_timeout_sec.set(1);
    HttpServer server([](const HttpRequest&) { return HttpReply::stall(""); });
    // Both 0 and -1 stand for "no timeout of its own"; the value replaces the 5 seconds set by
    // makeDownloader().
    for (const long long readTimeout : {0LL, -1LL}) {
        SCOPED_TRACE(readTimeout);
        RecordingListener listener;
        MDLYqnDownloaderV2* d = makeDownloader(server.url("/silent"), listener);
        d->config(5, readTimeout);
        ASSERT_EQ(d->start(0, 0), 0);
        ASSERT_TRUE(listener.waitFinish());
        // FFmpeg's negative form of the system error code.
        EXPECT_EQ(listener.error, AVERROR(ETIMEDOUT));
        EXPECT_EQ(listener.intInfo(69), 1); // the time-out applied
        MDLYqnDownloaderV2::Delete(d);
    }
    center->cfg_rw_timeout_sec.set(saved);
}

// A body that stops after its first bytes meets the read timeout (the
// range's own, in seconds, else the configured one) in the middle of the
// read: the download fails with a time-out at the offset it reached and
// reports the time-out (info 71), about a second later, not ten.
TEST(YqnDownloaderConcurrency, ABodyThatStopsMidwayTimesOutAtTheOffsetReached) {
    constexpr int kSize = 200000;
    constexpr int kSent = 30000;
    MDLConfigCenter* center = MDLSingletonsHolder::getInstance()->getConfigCenter();
    ASSERT_NE(center, nullptr);
    // The configured timeout comes back however the test ends.
    struct Restore {
        MDLConfigCenter* center;
        int saved;
        ~Restore() { center->cfg_rw_timeout_sec.set(saved); }
    } restore{center, center->cfg_rw_timeout_sec.get()};
    LoopbackServer server(ServerOptions(), [](Connection& c) {
        if (c.readUntil("\r\n\r\n").empty()) return;
        // Promises 199000 bytes but sends 30000 and then keeps the connection open, so the client
        // sees neither the end of the body nor a close, only silence.
        c.writeAll("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-" + std::to_string(kSize - 1) + "/" +
                   std::to_string(kSize) + "\r\nContent-Length: " + std::to_string(kSize - 1000) + "\r\n\r\n" +
                   pattern(1000, kSent));
        c.holdUntilClosed();
    });
    ASSERT_TRUE(server.ok());
    const struct {
        const char* name;
        long long own;  // the range's read timeout in seconds
        int configured; // cfg_rw_timeout_sec
    } rows[] = {{"its own read timeout", 1, 60}, {"the configured read timeout", 0, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        center->cfg_rw_timeout_sec.set(row.configured);
        RecordingListener listener;
        // Deleting waits for the read work; an early return deletes too,
        // before the listener goes.
        std::unique_ptr<MDLYqnDownloaderV2, void (*)(MDLYqnDownloaderV2*)> d(
            makeDownloader("http://127.0.0.1:" + std::to_string(server.port()) + "/stop.mp4", listener),
            [](MDLYqnDownloaderV2* p) { MDLYqnDownloaderV2::Delete(p); });
        d->config(5, row.own);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(d->start(1000, kSize - 1000), 0);
        ASSERT_TRUE(listener.waitFinish());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
        EXPECT_EQ(listener.error, AVERROR(ETIMEDOUT));
        // 1000 + 30000 = 31000: bytes received before the silence are delivered and counted.
        EXPECT_EQ(listener.errorOffset, 1000 + kSent);
        EXPECT_TRUE(listener.bytes == pattern(1000, kSent));
        EXPECT_FALSE(listener.ended);
        EXPECT_EQ(listener.intInfo(69), 1);
        // Deleting waits for the read work, which reports info 71 after the error.
        d.reset();
        EXPECT_EQ(listener.intInfo(71), 1);
    }
}

// A server that pauses mid-body for well under the read timeout (its own or
// the configured one): the download waits for it on the same connection and
// gets the whole range, with no error.
TEST(YqnDownloaderConcurrency, APauseShorterThanTheReadTimeoutIsWaitedFor) {
    constexpr int kSize = 200000;
    constexpr int kFirst = 50000;
    MDLConfigCenter* center = MDLSingletonsHolder::getInstance()->getConfigCenter();
    ASSERT_NE(center, nullptr);
    const int saved = center->cfg_rw_timeout_sec.get();
    center->cfg_rw_timeout_sec.set(5);
    LoopbackServer server(ServerOptions(), [](Connection& c) {
        if (c.readUntil("\r\n\r\n").empty()) return;
        const std::string body = pattern(0, kSize);
        c.writeAll("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" + std::to_string(kSize - 1) + "/" +
                   std::to_string(kSize) + "\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
        c.writeAll(body.data(), kFirst);
        if (!c.pause(300)) return; // the client gave up
        c.writeAll(body.data() + kFirst, body.size() - kFirst);
        c.holdUntilClosed();
    });
    ASSERT_TRUE(server.ok());
    const struct {
        const char* name;
        long long readTimeout; // the range's own, in seconds; 0: the configured one
    } rows[] = {{"its own read timeout", 5}, {"the configured read timeout", 0}};
    // Both rows use one server, whose accepted() count keeps growing: 1 is expected after the
    // first row and 2 after the second. A reconnect after the pause would push it higher.
    int connections = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingListener listener;
        MDLYqnDownloaderV2* d =
            makeDownloader("http://127.0.0.1:" + std::to_string(server.port()) + "/pause.mp4", listener);
        d->config(5, row.readTimeout);
        ASSERT_EQ(d->start(0, kSize), 0);
        ASSERT_TRUE(listener.waitFinish());
        EXPECT_EQ(listener.error, 0);
        EXPECT_TRUE(listener.ended);
        EXPECT_FALSE(listener.gap);
        EXPECT_TRUE(listener.bytes == pattern(0, kSize)) << listener.bytes.size();
        // Both rows resolve to 5 seconds, far above the 300 ms pause, whether the value came from
        // the range or from the configuration.
        EXPECT_EQ(listener.intInfo(69), 5);
        EXPECT_EQ(server.accepted(), ++connections) << "one connection for the range";
        d->stop();
        EXPECT_TRUE(listener.waitStopped());
        MDLYqnDownloaderV2::Delete(d);
    }
    center->cfg_rw_timeout_sec.set(saved);
}

TEST(DownloaderFactory, BuiltInHttpDownloader) {
    MDLDownloaderFactory factory;
    EXPECT_TRUE(factory.hasRegistered(0));
    // Unregistering type 0 does not remove the built-in downloader, as the next check shows.
    factory.unregisterDownloader(0);
    EXPECT_TRUE(factory.hasRegistered(0));
    EXPECT_EQ(factory.obtainDownloader(0, 2, 7), nullptr); // cdn types 1 and 4 only
    for (int cdn : {1, 4}) {
        MDLDownloader* d = factory.obtainDownloader(0, cdn, 7);
        ASSERT_NE(d, nullptr);
        EXPECT_NE(dynamic_cast<MDLYqnDownloaderV2*>(d), nullptr);
        // A downloader obtained from the factory goes back to it instead of being passed to
        // Delete.
        factory.givebackDownloader(0, d);
    }
}

} // namespace
