// Download tasks end to end: obtained from the loader's task factory, reading
// through the legacy storage holder and a real cache file, fetching from the
// scripted loopback HTTP server (which also misbehaves on request).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "loader/core/MDLSingletonsHolder.h"
#include "loader/download/strategy/MDLStrategy.h"
#include "loader/download/task/MDLDownloadTask.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/filemanager/MDLFileManager.h"
#include "tests/loader/download/DownloadTaskTestUtil.h"
#include "tests/support/TestMedia.h"
#include "tests/support/net/HttpTestServer.h"

using namespace dltest;
using yqntest::HttpReply;
using yqntest::HttpRequest;
using yqntest::HttpServer;

namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Caches [0, cached) of a pattern resource of `size` bytes under key, as an
// earlier download would have.
void precache(const std::string& k, int64_t size, int64_t cached) {
    auto* files = dynamic_cast<MDLFileManager*>(MDLSingletonsHolder::getInstance()->getFileManager());
    ASSERT_NE(files, nullptr);
    MDLFileReadWrite* file = files->getFileReadWrite(k.c_str(), nullptr, 1, true, 0, 0);
    ASSERT_NE(file, nullptr);
    file->setOriginalFileSize(size);
    const std::string run = patternBytes(0, cached);
    EXPECT_EQ(file->write_l(reinterpret_cast<const unsigned char*>(run.data()), 0, cached), cached);
    files->releaseFileReadWrite(file, true);
}

// A script serving `size` pattern bytes at every path.
HttpServer::Script servePattern(int64_t size) {
    return [size](const HttpRequest&) {
        HttpReply r;
        r.patternSize = size;
        return r;
    };
}

// Holds a task's queue until opened.
class Gate {
public:
    static int hold(void* user, const MDLValue&) {
        auto* gate = static_cast<Gate*>(user);
        std::unique_lock<std::mutex> lock(gate->mMutex);
        gate->mCond.wait(lock, [gate] { return gate->mOpen; });
        return 0;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCond.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mOpen = false;
};

// Opens a gate when it goes, so that nothing stays held past a failed assertion.
class GateOpener {
public:
    explicit GateOpener(Gate& gate) : mGate(gate) {}
    ~GateOpener() { mGate.open(); }

private:
    Gate& mGate;
};

// The process's peak resident size in bytes, from its status file.
long long peakRss() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atoll(line.c_str() + 6) * 1024;
    }
    return 0;
}

// Starts the peak anew from the current size; the new peak.
long long resetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return peakRss();
}

class DownloadTaskConcurrency : public ::testing::Test {
protected:
    void SetUp() override { Loader::get(); }
    std::string key(const std::string& base = "k") { return testKey(base); }
};

// ------------------------------------------------------------------ the main road

TEST_F(DownloadTaskConcurrency, ReadsAGeneratedFileByteExactThenReplaysItFromDisk) {
    const std::string media = fileBytes(zvtest::mediaPath("h264-aac-2s.mp4"));
    ASSERT_GT(media.size(), 10000u);
    HttpServer server([&media](const HttpRequest&) {
        HttpReply r;
        r.body = media;
        r.headers.push_back({"Content-Type", "video/mp4"});
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    {
        TaskScope t(k, makeConfig(k, {server.url("/media.mp4?sig=abc")}));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        const std::string got = readRange(t.task, t.listener, 0, static_cast<int64_t>(media.size()));
        ASSERT_EQ(got.size(), media.size());
        EXPECT_TRUE(got == media);
        // The resource size was announced (the note may trail the bytes, which
        // the downloader writes before the task's queue runs its info event).
        ASSERT_TRUE(t.listener.waitCode(0));
        EXPECT_EQ(t.listener.of(0).front().value, static_cast<long long>(media.size()));
        EXPECT_TRUE(t.listener.waitCode(4));
    }
    const int requests = server.requests();
    {
        // The same media again: served from the cache file, no request made.
        TaskScope t(k, makeConfig(k, {server.url("/media.mp4?sig=abc")}));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        ASSERT_TRUE(t.listener.waitCode(4));
        const std::string got = readRange(t.task, t.listener, 0, static_cast<int64_t>(media.size()), 5000);
        EXPECT_TRUE(got == media);
    }
    EXPECT_EQ(server.requests(), requests);
}

// A range reads its bytes only; read again, it is cached to its end (where
// the next hole lies), which completes the task without a request.
TEST_F(DownloadTaskConcurrency, ARangeReadsItsBytesOnly) {
    const int64_t size = 300000;
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = size;
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "fetched" : "from the cache");
        TaskScope t(k, makeConfig(k, {server.url("/p")}, 1, 100000, 150000));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        const std::string got = readRange(t.task, t.listener, 100000, 50000);
        EXPECT_TRUE(got == patternBytes(100000, 50000));
        ASSERT_TRUE(t.listener.waitCode(4));
    }
    ASSERT_EQ(server.requests(), 1);
    int64_t start = -2, end = -2;
    ASSERT_TRUE(server.log().front().range(&start, &end));
    EXPECT_EQ(start, 100000);
    EXPECT_EQ(end, 149999);
}

// A range strategy that hands out one scripted range; the base strategy still
// opens the session and gives the URL and downloader. (The base strategy never
// hands out a range at or past the end itself: only this reaches the task's
// own limit.)
class ScriptedRange : public MDLRangeRequestStrategy {
public:
    static std::atomic<long long> off;
    static std::atomic<long long> size;
    static MDLStrategy* Create(int) { return new ScriptedRange(); }
    static int id() {
        static const int registered = MDLStrategyFactory::getInstance()->registerStrategy("dltest-scripted-range",
                                                                                        &ScriptedRange::Create, nullptr);
        return registered;
    }
    void init() override {}
    int updateDownloadContext(int type, MDLMessage& m) override {
        if (type == 2) m.setPair("rangeR", MDLPairValue{off.load(), size.load()});
        return 0;
    }
    void updateEvent(int, const MDLMessage&) override {}
    void interrupt() override {}
    void reset() override {}
    void setPreviousResult(long long, long long, int) override {}
};
std::atomic<long long> ScriptedRange::off{0};
std::atomic<long long> ScriptedRange::size{0};

// The task's limit (the range's end here): a range that starts at it
// completes the task without a request, one running past it is cut there.
TEST_F(DownloadTaskConcurrency, RangesAtOrPastTheLimitCompleteOrAreCut) {
    ASSERT_GE(ScriptedRange::id(), 4);
    const struct {
        const char* name;
        long long off, size;
        int requests;
        long long start, end; // of the request, inclusive
    } rows[] = {
        {"starts at the limit", 150000, 10000, 0, -1, -1},
        {"runs past the limit", 140000, 50000, 1, 140000, 149999},
        {"open-ended", 145000, -1, 1, 145000, 149999},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpServer server(servePattern(300000));
        ASSERT_TRUE(server.ok());
        ScriptedRange::off = row.off;
        ScriptedRange::size = row.size;
        auto strategies = std::make_shared<MDLStrategyConfig>();
        strategies->range = {ScriptedRange::id()};
        const std::string k = key(row.name);
        TaskScope t(k, makeConfig(k, {server.url("/p")}, 1, 100000, 150000), 0, strategies);
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        if (row.requests == 0) {
            ASSERT_TRUE(t.listener.waitCode(4)) << "the task completes";
        } else {
            ASSERT_TRUE(eventually([&] { return server.requests() >= row.requests; }));
        }
        t.task->close();
        ASSERT_EQ(server.requests(), row.requests);
        if (row.requests > 0) {
            int64_t start = -2, end = -2;
            ASSERT_TRUE(server.log().front().range(&start, &end));
            EXPECT_EQ(start, row.start);
            EXPECT_EQ(end, row.end);
        }
    }
}

// A range strategy that hands out no range: it counts the task's download
// checks that asked it for one, and keeps the task state's key 42 (reads
// found no data often enough to ignore the blocking) as each saw it.
class RefusingRange : public MDLRangeRequestStrategy {
public:
    static MDLStrategy* Create(int) { return new RefusingRange(); }
    static int id() {
        static const int registered = MDLStrategyFactory::getInstance()->registerStrategy("dltest-refusing-range",
                                                                                        &RefusingRange::Create, nullptr);
        return registered;
    }
    static std::vector<int> asked() {
        std::lock_guard<std::mutex> lock(sMutex);
        return sAsked;
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(sMutex);
        sAsked.clear();
    }
    void init() override {}
    int updateDownloadContext(int type, MDLMessage&) override {
        if (type != 2) return 0;
        const int ignoreBlock = mStateQuery.taskState ? mStateQuery.taskState->queryTaskValueI32(42, nullptr) : -1;
        std::lock_guard<std::mutex> lock(sMutex);
        sAsked.push_back(ignoreBlock);
        return -1;
    }
    void updateEvent(int, const MDLMessage&) override {}
    void interrupt() override {}
    void reset() override {}
    void setPreviousResult(long long, long long, int) override {}

private:
    static std::mutex sMutex;
    static std::vector<int> sAsked;
};
std::mutex RefusingRange::sMutex;
std::vector<int> RefusingRange::sAsked;

// A strategy that only records the task's strategy events (id, and the
// message's "err_msg", "cache_size" and "task_config_ptr" when present).
class RecordingStrategy : public MDLStrategy {
public:
    struct Event {
        int type;
        std::string errMsg;
        long long cacheSize;
        long long config = 0; // the task's configuration's address
    };
    static MDLStrategy* Create(int) { return new RecordingStrategy(); }
    static int id() {
        static const int registered = MDLStrategyFactory::getInstance()->registerStrategy(
            "dltest-recording", &RecordingStrategy::Create, nullptr);
        return registered;
    }
    static std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(sMutex);
        return sEvents;
    }
    static bool waitFor(int type) {
        return eventually([type] {
            for (const Event& e : events())
                if (e.type == type) return true;
            return false;
        });
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(sMutex);
        sEvents.clear();
    }
    void init() override {}
    int updateDownloadContext(int, MDLMessage&) override { return 0; }
    void updateEvent(int type, const MDLMessage& m) override {
        Event e{type, std::string(), -1};
        const char* text = nullptr;
        if (m.findCStringValueRef("err_msg", text) && text) e.errMsg = text;
        m.findLongValue("cache_size", e.cacheSize);
        m.findLongValue("task_config_ptr", e.config);
        std::lock_guard<std::mutex> lock(sMutex);
        sEvents.push_back(e);
    }
    void interrupt() override {}
    void reset() override {}

private:
    static std::mutex sMutex;
    static std::vector<Event> sEvents;
};
std::mutex RecordingStrategy::sMutex;
std::vector<RecordingStrategy::Event> RecordingStrategy::sEvents;

std::shared_ptr<MDLStrategyConfig> recordingStrategies() {
    auto strategies = std::make_shared<MDLStrategyConfig>();
    strategies->progress.push_back(RecordingStrategy::id());
    return strategies;
}

// A range served from the cache with "tmp_sc_ev_use_cache": the task
// completes and reports the use of the cache (event 19) with the cached size;
// event 60 without a working holder reports "n80 exit" (event 21).
TEST_F(DownloadTaskConcurrency, UseCacheCompletionAndEvent60WithoutAHolder) {
    ASSERT_GE(RecordingStrategy::id(), 4);
    HttpServer server(servePattern(100000));
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    {
        TaskScope t(k, makeConfig(k, {server.url("/u")}, 1, 0, 40000));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        EXPECT_TRUE(readRange(t.task, t.listener, 0, 40000) == patternBytes(0, 40000));
        ASSERT_TRUE(t.listener.waitCode(4));
    }
    IntOverride useCache(Loader::get().config().tmp_sc_ev_use_cache, 1);
    RecordingStrategy::clear();
    TaskScope t(k, makeConfig(k, {server.url("/u")}, 1, 10000, 30000), 0, recordingStrategies());
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    ASSERT_TRUE(t.listener.waitCode(4)) << "completed from the cache";
    ASSERT_TRUE(RecordingStrategy::waitFor(19));
    for (const auto& e : RecordingStrategy::events()) {
        EXPECT_NE(e.type, 0) << "no plain open report when the use of the cache is reported";
        // From the range's start to the first hole (at 40000).
        if (e.type == 19) EXPECT_EQ(e.cacheSize, 30000);
    }
    EXPECT_EQ(server.requests(), 1);
    t.download()->postEvent(60, MDLValue(7));
    ASSERT_TRUE(RecordingStrategy::waitFor(21));
    for (const auto& e : RecordingStrategy::events()) {
        if (e.type == 21) EXPECT_EQ(e.errMsg, "n80 exit");
    }
}

// Reads that move the read position on by more than 16 KiB from where the
// last check was made ask for a download check (with "cfg_read_check_71");
// reads that find no data ask for one that ignores the blocking at the
// configured count in a row. The task's range strategy hands out no range
// and counts the checks; the bytes read are cached.
TEST_F(DownloadTaskConcurrency, ReadsAskForADownloadCheckAfter16KiBAndAfterEmptyReads) {
    ASSERT_GE(RefusingRange::id(), 4);
    Override<MDLInt64Slot> readCheck(Loader::get().config().cfg_read_check_71, 1);
    IntOverride noData(Loader::get().config().no_data_ignore_blockflag_times, 3);
    const int64_t size = 200000;
    const int64_t cached = 100000;
    const std::string k = key();
    precache(k, size, cached);
    auto strategies = std::make_shared<MDLStrategyConfig>();
    strategies->range = {RefusingRange::id()};
    RefusingRange::clear();
    TaskScope t(k, makeConfig(k, {"http://127.0.0.1:1/never"}), 0, strategies);
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(0), 0);
    ASSERT_EQ(RefusingRange::asked(), std::vector<int>{0}) << "the open's check";
    std::vector<unsigned char> buf(20000);
    auto readAt = [&](int64_t off, int len) {
        const int n = t.task->read(buf.data(), len, off);
        t.download()->waitQueued(); // what the read posted has run
        return n;
    };
    // From 0: 16384 bytes read is no more than 16 KiB; one more byte is.
    ASSERT_EQ(readAt(0, 16384), 16384);
    EXPECT_EQ(RefusingRange::asked().size(), 1u);
    ASSERT_EQ(readAt(16384, 1), 1);
    EXPECT_EQ(RefusingRange::asked().size(), 2u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1, patternBytes(16384, 1).begin()));
    // Empty reads at the hole: the third in a row asks with key 42 set.
    const size_t before = RefusingRange::asked().size();
    EXPECT_EQ(readAt(cached, 100), 0);
    EXPECT_EQ(readAt(cached, 100), 0);
    EXPECT_EQ(RefusingRange::asked().size(), before);
    EXPECT_EQ(readAt(cached, 100), 0);
    ASSERT_EQ(RefusingRange::asked().size(), before + 1);
    EXPECT_EQ(RefusingRange::asked().back(), 1);
    // The count starts again: two more empty reads ask nothing.
    EXPECT_EQ(readAt(cached, 100), 0);
    EXPECT_EQ(readAt(cached, 100), 0);
    EXPECT_EQ(RefusingRange::asked().size(), before + 1);
}

// A range cached up to its end (or to the resource's end) completes from
// the cache at the open and at a seek, reporting the cached bytes from its
// start (event 19); one byte more and it is fetched. The cache holds
// [0, 60000) of 100000 bytes, or all of them.
TEST_F(DownloadTaskConcurrency, ARangeCachedToItsEndCompletesFromTheCacheAtOpenAndSeek) {
    ASSERT_GE(RecordingStrategy::id(), 4);
    IntOverride useCache(Loader::get().config().tmp_sc_ev_use_cache, 1);
    IntOverride seekUseCache(Loader::get().config().tmp_sc_ev_seek_use_cache, 1);
    const int64_t size = 100000;
    const struct {
        const char* name;
        int64_t cached;
        int64_t off, endOff;
        int64_t cacheSize; // reported at the open; -1: fetched
        int64_t seekTo;    // then a seek there (-1: none), reported with cacheSize - (seekTo - off)
    } rows[] = {
        {"range ends at the first hole", 60000, 0, 60000, 60000, 10000},
        {"range from inside ends at the first hole", 60000, 20000, 60000, 40000, 59999},
        {"range one past the first hole", 60000, 0, 60001, -1, -1},
        {"open end, all cached", size, 30000, 0, size - 30000, 99999},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpServer server(servePattern(size));
        ASSERT_TRUE(server.ok());
        const std::string k = key(row.name);
        precache(k, size, row.cached);
        auto config = makeConfig(k, {server.url("/u")}, 1, row.off, row.endOff);
        const long long self = static_cast<long long>(reinterpret_cast<intptr_t>(config.get()));
        RecordingStrategy::clear();
        TaskScope t(k, config, 0, recordingStrategies());
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(0), 0);
        std::vector<long long> reported; // event 19's cache sizes
        auto collect = [&](long long config) {
            reported.clear();
            for (const auto& e : RecordingStrategy::events())
                if (e.type == 19 && e.config == config) reported.push_back(e.cacheSize);
        };
        collect(self);
        if (row.cacheSize < 0) {
            EXPECT_TRUE(reported.empty());
            ASSERT_TRUE(server.waitRequests(1, 30000));
            int64_t from = -1, to = -1;
            ASSERT_TRUE(server.log().front().range(&from, &to));
            EXPECT_EQ(from, row.cached);
            EXPECT_EQ(to, row.endOff - 1);
            continue;
        }
        EXPECT_EQ(reported, std::vector<long long>{row.cacheSize});
        EXPECT_EQ(t.listener.of(4).size(), 1u);
        long long stamp = 0;
        ASSERT_EQ(t.task->seek(row.seekTo, 0, stamp), 0);
        ASSERT_TRUE(t.listener.waitCode(3));
        collect(0); // a seek's report carries no configuration
        EXPECT_EQ(reported, std::vector<long long>{row.cacheSize - (row.seekTo - row.off)});
        EXPECT_EQ(t.listener.of(4).size(), 2u);
        const int64_t end = row.endOff > 0 ? row.endOff : size;
        EXPECT_TRUE(readRange(t.task, t.listener, row.seekTo, end - row.seekTo) ==
                    patternBytes(row.seekTo, end - row.seekTo));
        EXPECT_EQ(server.requests(), 0);
    }
}

// Event 5 with a text appends a URL: a task whose only URL fails goes on
// with the appended one.
TEST_F(DownloadTaskConcurrency, Event5AppendsAUrl) {
    HttpServer server([](const HttpRequest& r) {
        if (r.target == "/gone") return HttpReply::text(404, "gone");
        HttpReply reply;
        reply.patternSize = 50000;
        return reply;
    });
    ASSERT_TRUE(server.ok());
    Gate hold;
    GateOpener opener(hold);
    const std::string k = key();
    TaskScope t(k, makeConfig(k, {server.url("/gone")}, 1, 0, 20000));
    ASSERT_NE(t.task, nullptr);
    // The event goes first on the task's queue, held until the open.
    t.download()->postEvent(&Gate::hold, &hold, MDLValue());
    t.download()->postEvent(5, MDLValue(server.url("/here").c_str()));
    ASSERT_EQ(t.task->open(1), 0);
    hold.open();
    EXPECT_TRUE(readRange(t.task, t.listener, 0, 20000) == patternBytes(0, 20000));
    ASSERT_TRUE(t.listener.waitCode(4));
    EXPECT_TRUE(t.listener.of(2).empty()) << "no fatal error";
}

// Storage errors: kind 0 (the cache is corrupt from an offset) stops the
// download and fetches again from there; kind 1 fails a preload with -50001
// and changes nothing for a play.
TEST_F(DownloadTaskConcurrency, StorageErrorsByKind) {
    HttpServer server(servePattern(1000000));
    ASSERT_TRUE(server.ok());
    {
        const std::string k = key("corrupt");
        TaskScope t(k, makeConfig(k, {server.url("/c")}, 1, 0, 600000));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        EXPECT_TRUE(readRange(t.task, t.listener, 0, 1000) == patternBytes(0, 1000));
        t.download()->cacheError(0, -1, 400000);
        ASSERT_TRUE(eventually([&] { return server.requests() >= 2; }));
        int64_t start = -2, end = -2;
        ASSERT_TRUE(server.log().back().range(&start, &end));
        EXPECT_EQ(start, 400000) << "fetched again from the corrupt offset";
        EXPECT_TRUE(readRange(t.task, t.listener, 400000, 1000) == patternBytes(400000, 1000));
    }
    for (int priority : {1, 2}) {
        SCOPED_TRACE(priority == 1 ? "play" : "preload");
        const std::string k = key("error" + std::to_string(priority));
        Gate hold;
        GateOpener opener(hold);
        TaskScope t(k, makeConfig(k, {server.url("/e")}, priority, 0, 300000));
        ASSERT_NE(t.task, nullptr);
        t.download()->postEvent(&Gate::hold, &hold, MDLValue());
        ASSERT_EQ(t.task->open(1), 0);
        t.download()->cacheError(1, -28, 0);
        hold.open();
        if (priority == 2) {
            ASSERT_TRUE(t.listener.waitCode(2));
            EXPECT_EQ(t.listener.of(2).front().value, -50001);
        } else {
            EXPECT_TRUE(readRange(t.task, t.listener, 0, 300000) == patternBytes(0, 300000));
            ASSERT_TRUE(t.listener.waitCode(4));
            EXPECT_TRUE(t.listener.of(2).empty());
        }
    }
}

// A corrupt cache reported at the running download's write position is left
// to that download, which writes there next: it goes on (no session ends).
// Reported anywhere else, the download ends and a new one starts at the
// reported offset. The first answer sends 30000 bytes and stalls.
TEST_F(DownloadTaskConcurrency, ACorruptCacheAtTheDownloadPositionIsLeftToTheDownload) {
    ASSERT_GE(RecordingStrategy::id(), 4);
    IntOverride readTimeout(Loader::get().config().cfg_rw_timeout_sec, 120);
    const int64_t size = 200000;
    const int64_t sent = 30000;
    const struct {
        const char* name;
        int64_t at;      // of the report, from the download position
        int64_t resumed; // the second request's start
    } rows[] = {
        {"one before the position", -1, sent - 1},
        {"at the position", 0, sent - 2}, // a report at -2 follows
        {"one past the position", 1, sent + 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<int> served{0};
        HttpServer server([&served](const HttpRequest&) {
            if (served++ == 0)
                return HttpReply::stall("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                                        patternBytes(0, sent));
            HttpReply r;
            r.patternSize = size;
            return r;
        });
        ASSERT_TRUE(server.ok());
        const std::string k = key(row.name);
        auto config = makeConfig(k, {server.url("/c")}, 1, 0, size);
        const long long self = static_cast<long long>(reinterpret_cast<intptr_t>(config.get()));
        auto sessionEnds = [self] {
            int n = 0;
            for (const auto& e : RecordingStrategy::events()) n += e.type == 11 && e.config == self;
            return n;
        };
        TaskScope t(k, config, 0, recordingStrategies());
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        ASSERT_TRUE(t.listener.waitFor([](const RecordingListener::Note& n) {
            return n.what == 0 && n.code == 1 && n.value == sent;
        }));
        ASSERT_EQ(sessionEnds(), 0);
        t.download()->cacheError(0, -1, sent + row.at);
        t.download()->waitQueued(); // the report was handled
        EXPECT_EQ(sessionEnds(), row.at == 0 ? 0 : 1);
        if (row.at == 0) t.download()->cacheError(0, -1, sent - 2);
        ASSERT_TRUE(server.waitRequests(2, 30000));
        int64_t from = -1, to = -1;
        ASSERT_TRUE(server.log()[1].range(&from, &to));
        EXPECT_EQ(from, row.resumed);
        EXPECT_TRUE(readRange(t.task, t.listener, row.resumed, size - row.resumed) ==
                    patternBytes(row.resumed, size - row.resumed));
    }
}

// query: 11 answers 1 while the task runs; 7 the trace id and 5 a state
// value only while open; unknown keys -1. Pausing (with "tmp_pause_dl") stops
// the task's run and its downloads; resuming goes on to the end.
TEST_F(DownloadTaskConcurrency, QueriesAndPauseResume) {
    IntOverride pauseDownloads(Loader::get().config().tmp_pause_dl, 1);
    HttpServer server(servePattern(3000000));
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    auto config = makeConfig(k, {server.url("/q")}, 1, 0, 3000000);
    config->traceId = "trace-q";
    TaskScope t(k, config);
    ASSERT_NE(t.task, nullptr);
    MDLValue out(-9);
    EXPECT_EQ(t.task->query(7, out), -1) << "not open yet";
    ASSERT_EQ(t.task->open(1), 0);
    out = MDLValue(-9);
    EXPECT_EQ(t.task->query(11, out), 0);
    EXPECT_EQ(out.getI32(), 1) << "running";
    out = MDLValue(-9);
    ASSERT_EQ(t.task->query(7, out), 0);
    EXPECT_STREQ(out.getCStr(), "trace-q");
    out = MDLValue(-9);
    EXPECT_EQ(t.task->query(5, out), 0);
    EXPECT_EQ(t.task->query(12345, out), -1);
    EXPECT_TRUE(readRange(t.task, t.listener, 0, 100000) == patternBytes(0, 100000));
    EXPECT_EQ(t.task->pause(), 0);
    ASSERT_TRUE(eventually([&] {
        MDLValue v(-9);
        t.task->query(11, v);
        return v.getI32() == -9;
    })) << "a paused task does not run";
    EXPECT_EQ(t.task->resume(), 0);
    ASSERT_TRUE(eventually([&] {
        MDLValue v(-9);
        t.task->query(11, v);
        return v.getI32() == 1;
    })) << "running again";
    EXPECT_TRUE(readRange(t.task, t.listener, 100000, 2900000) == patternBytes(100000, 2900000));
    ASSERT_TRUE(t.listener.waitCode(4));
    out = MDLValue(-9);
    EXPECT_EQ(t.task->query(6, out), 0) << "the last connection's text";
    EXPECT_GT(strlen(out.getCStr()), 0u);
}

// With keep-alive on, a finished range leaves its connection in the pool and
// the next range (here another task's) is fetched over it. Without a resolver
// there are no addresses to look a pooled connection up by: the network
// manager's keep-alive (key 49) makes the lookup go by host.
TEST_F(DownloadTaskConcurrency, TheNextRangeReusesTheKeptAliveConnection) {
    IntOverride keepAlive(Loader::get().config().cfg_keep_alive, 1);
    IntOverride byHost(Loader::get().config().cfg_net_manager_flag_49, 1);
    const int64_t size = 400000;
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = size;
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string url = server.url("/kept");
    for (int64_t off : {0, 150000}) {
        const std::string k = key("k" + std::to_string(off));
        TaskScope t(k, makeConfig(k, {url}, 1, off, off + 100000));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        EXPECT_TRUE(readRange(t.task, t.listener, off, 100000) == patternBytes(off, 100000));
        ASSERT_TRUE(t.listener.waitCode(4));
    }
    ASSERT_EQ(server.requests(), 2);
    EXPECT_EQ(server.log().back().onConnection, 1);
    EXPECT_EQ(server.accepts(), 1);
}

// ------------------------------------------------------------------ state rules

TEST_F(DownloadTaskConcurrency, StateRulesOfInitOpenReadAndReset) {
    const std::string k = key();
    auto config = makeConfig(k, {"http://127.0.0.1:1/x"});
    MDLDownloadTask task(config->taskId, nullptr);
    unsigned char b[16];
    EXPECT_EQ(task.read(b, 16, 0), -1);
    // An empty key fails first, even with an invalid configuration.
    EXPECT_EQ(task.init("", makeConfig(k, {}), nullptr), -1);
    EXPECT_EQ(task.init(k, makeConfig(k, {}), nullptr), -1); // no URL: invalid
    ASSERT_EQ(task.init(k, config, nullptr), 0);
    EXPECT_EQ(task.init(k, config, nullptr), -1); // twice
    EXPECT_EQ(task.read(b, 16, 0), -1);           // initialised, not open
    EXPECT_EQ(task.reset(0), -1);                 // only from closed
    long long stamp = 0;
    EXPECT_EQ(task.seek(10, 0, stamp), -1);
    EXPECT_EQ(task.close(), -1);
}

TEST_F(DownloadTaskConcurrency, ReadBeforeDataIsZeroAndReopenRepeatsNotifications) {
    // The server answers only once the early read is done.
    Gate answer;
    HttpServer server([&answer](const HttpRequest&) {
        Gate::hold(&answer, MDLValue());
        HttpReply r;
        r.patternSize = 100000;
        return r;
    });
    GateOpener opener(answer);
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    TaskScope t(k, makeConfig(k, {server.url("/slow")}));
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(0), 0);
    unsigned char b[16];
    EXPECT_EQ(t.task->read(b, 16, 0), 0);
    answer.open();
    ASSERT_TRUE(t.listener.waitCode(0));
    const size_t sizeNotes = t.listener.of(0).size();
    const size_t modeNotes = t.listener.of(12).size();
    EXPECT_EQ(t.task->open(1), -1);
    for (int i = 0; i < 600 && !(t.listener.of(0).size() > sizeNotes && t.listener.of(12).size() > modeNotes); ++i)
        t.listener.waitMore(t.listener.count(), 50);
    ASSERT_GT(t.listener.of(0).size(), sizeNotes);
    ASSERT_GT(t.listener.of(12).size(), modeNotes);
    EXPECT_EQ(t.listener.of(0).back().value, 100000);
}

TEST_F(DownloadTaskConcurrency, TwoQuickSeeksNotifyOnlyTheSecondStamp) {
    const int64_t size = 400000;
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = size;
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    TaskScope t(k, makeConfig(k, {server.url("/s")}));
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(0), 0);
    // The task's queue waits until both seeks are in, so that the first
    // seek's work surely meets the second stamp.
    Gate gate;
    ASSERT_GE(t.download()->postEvent(&Gate::hold, &gate, MDLValue()), 0);
    long long first = 0, second = 0;
    ASSERT_EQ(t.task->seek(100000, 0, first), 0);
    ASSERT_EQ(t.task->seek(200000, 0, second), 0);
    EXPECT_NE(first, second);
    gate.open();
    ASSERT_TRUE(t.listener.waitCode(3));
    const std::string got = readRange(t.task, t.listener, 200000, 50000);
    EXPECT_TRUE(got == patternBytes(200000, 50000));
    const auto seeks = t.listener.of(3);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].value, second);
}

// ------------------------------------------------------------------ bad input

TEST_F(DownloadTaskConcurrency, HttpErrorsSkipTheUrlAndEndTheTaskWhenNoneIsLeft) {
    struct Row {
        int status;
        int code;
    };
    const Row rows[] = {{404, -30404}, {403, -30403}, {418, -30499}, {503, -30599}, {599, -30599}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        HttpServer server([row](const HttpRequest&) { return HttpReply::text(row.status, "no"); });
        ASSERT_TRUE(server.ok());
        const std::string k = key(std::to_string(row.status));
        TaskScope t(k, makeConfig(k, {server.url("/e")}));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        ASSERT_TRUE(t.listener.waitCode(2));
        EXPECT_EQ(t.listener.of(2).front().value, row.code);
        EXPECT_EQ(server.requests(), 1); // the URL was not tried again
        unsigned char b[16];
        EXPECT_EQ(t.task->read(b, 16, 0), 0);
    }
}

TEST_F(DownloadTaskConcurrency, AServerErrorMovesToTheNextUrl) {
    const int64_t size = 200000;
    HttpServer server([](const HttpRequest& req) {
        if (req.target.find("/bad") == 0) return HttpReply::text(502, "bad gateway");
        HttpReply r;
        r.patternSize = size;
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    TaskScope t(k, makeConfig(k, {server.url("/bad"), server.url("/good")}));
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    const std::string got = readRange(t.task, t.listener, 0, size);
    EXPECT_TRUE(got == patternBytes(0, size));
    EXPECT_TRUE(t.listener.of(2).empty());
    ASSERT_GE(server.log().size(), 2u);
    EXPECT_EQ(server.log()[0].target, "/bad");
    EXPECT_EQ(server.log()[1].target, "/good");
}

TEST_F(DownloadTaskConcurrency, ADropMidBodyFetchesTheHoleAgain) {
    const int64_t size = 300000;
    std::mutex m;
    int served = 0;
    HttpServer server([&](const HttpRequest&) {
        std::lock_guard<std::mutex> lock(m);
        HttpReply r;
        r.patternSize = size;
        if (served++ == 0) r.dropAfter = 100000;
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    TaskScope t(k, makeConfig(k, {server.url("/d")}));
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    const std::string got = readRange(t.task, t.listener, 0, size);
    EXPECT_TRUE(got == patternBytes(0, size));
    EXPECT_TRUE(t.listener.of(2).empty());
    const auto log = server.log();
    ASSERT_GE(log.size(), 2u);
    int64_t start = -1, end = -1;
    ASSERT_TRUE(log[1].range(&start, &end));
    EXPECT_GT(start, 0);      // resumed where the bytes stopped
    EXPECT_LE(start, 100000); // nothing skipped
}

TEST_F(DownloadTaskConcurrency, AWrongContentRangeStartsANewRange) {
    const int64_t size = 200000;
    std::mutex m;
    int served = 0;
    HttpServer server([&](const HttpRequest&) {
        std::lock_guard<std::mutex> lock(m);
        HttpReply r;
        r.patternSize = size;
        if (served++ == 0) r.range = HttpReply::Range::WrongStart;
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    TaskScope t(k, makeConfig(k, {server.url("/w")}, 1, 1000));
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    const std::string got = readRange(t.task, t.listener, 1000, size - 1000);
    EXPECT_TRUE(got == patternBytes(1000, size - 1000));
    EXPECT_TRUE(t.listener.of(2).empty());
    EXPECT_GE(server.requests(), 2);
}

TEST_F(DownloadTaskConcurrency, RepeatedNetworkErrorsPastTheRetryCountEndTheTask) {
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = 100000;
        r.dropAfter = 1000;
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    auto config = makeConfig(k, {server.url("/r")});
    config->retryErrCnt = 2;
    TaskScope t(k, config);
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    ASSERT_TRUE(t.listener.waitCode(2));
    EXPECT_EQ(t.listener.of(2).front().value, -10011);
    EXPECT_EQ(server.requests(), 3);
}

// Failed downloads are retried after a pause that doubles from 100 ms, and
// the seventh failure in a row ends the task; a seek starts the count again.
TEST_F(DownloadTaskConcurrency, FailingDownloadsBackOffAndEndTheTask) {
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    HttpServer server([&](const HttpRequest&) {
        {
            std::lock_guard<std::mutex> lock(m);
            arrivals.push_back(std::chrono::steady_clock::now());
        }
        HttpReply r;
        r.stream = [](yqntest::Connection&) {}; // a 0-byte answer
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    TaskScope t(k, makeConfig(k, {server.url("/z")}));
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    ASSERT_TRUE(t.listener.waitCode(2));
    EXPECT_EQ(t.listener.of(2).front().value, AVERROR(EIO));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // longer than any pause: no retry comes
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(arrivals.size(), 7u);
        int pause = 100;
        for (size_t i = 1; i < arrivals.size(); ++i, pause = std::min(pause * 2, 2000)) {
            EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::milliseconds(pause)) << i;
        }
    }
    long long stamp = 0;
    ASSERT_EQ(t.task->seek(1000, 0, stamp), 0);
    ASSERT_TRUE(eventually([&] { return t.listener.of(2).size() >= 2; }));
    EXPECT_EQ(server.requests(), 14);
}

// Only failures in a row end the task: a download that completes its range
// starts the count again. A resource cached in runs with a hole after each
// (each hole one range, short of the bytes that count as progress) is
// preloaded from a server that fails every hole's first request: eight
// failures in all, never two in a row, and the task completes with the
// resource's bytes in its cache file.
TEST_F(DownloadTaskConcurrency, FailuresBetweenCompletedDownloadsDoNotAddUp) {
    const int64_t piece = 10000;
    const int holes = 8;
    const int64_t size = 2 * holes * piece; // cached [0, piece), a hole [piece, 2 * piece), ...
    auto* files = dynamic_cast<MDLFileManager*>(MDLSingletonsHolder::getInstance()->getFileManager());
    ASSERT_NE(files, nullptr);
    const std::string k = key();
    MDLFileReadWrite* file = files->getFileReadWrite(k.c_str(), nullptr, 1, true, 0, 0);
    ASSERT_NE(file, nullptr);
    file->setOriginalFileSize(size);
    for (int i = 0; i < holes; ++i) {
        const std::string run = patternBytes(2 * i * piece, piece);
        ASSERT_EQ(file->write_l(reinterpret_cast<const unsigned char*>(run.data()), 2 * i * piece, piece), piece);
    }
    files->releaseFileReadWrite(file, true);

    std::mutex m;
    std::set<int64_t> failed; // the starts of the ranges failed once
    HttpServer server([&](const HttpRequest& r) {
        int64_t from = 0, to = -1;
        r.range(&from, &to);
        HttpReply reply;
        reply.patternSize = size;
        std::lock_guard<std::mutex> lock(m);
        if (failed.insert(from).second) reply.stream = [](yqntest::Connection&) {}; // a 0-byte answer
        return reply;
    });
    ASSERT_TRUE(server.ok());
    TaskScope t(k, makeConfig(k, {server.url("/f")}, 2, 0, size)); // a preload of the whole resource
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    ASSERT_TRUE(t.listener.waitFor([](const RecordingListener::Note& n) {
        return n.what == 0 && (n.code == 4 || n.code == 2);
    })) << "the task ends";
    EXPECT_EQ(t.listener.of(4).size(), 1u) << "the task completes";
    EXPECT_TRUE(t.listener.of(2).empty()) << "no failure ends the task";
    {
        std::set<int64_t> expected;
        for (int i = 0; i < holes; ++i) expected.insert((2 * i + 1) * piece);
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(failed, expected) << "each hole failed once";
    }
    EXPECT_EQ(server.requests(), 2 * holes);
    MDLFileReadWrite* cached = files->getFileReadWrite(k.c_str(), nullptr, 1, false, 0, 0);
    ASSERT_NE(cached, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    const long n = cached->read_l(reinterpret_cast<uint8_t*>(&bytes[0]), 0, static_cast<long>(size));
    files->releaseFileReadWrite(cached, true);
    EXPECT_EQ(n, size);
    EXPECT_TRUE(bytes == patternBytes(0, size)) << "the cache file holds the resource";
}

// A listener that holds the notifying thread at the note (what 0) of `code`
// with `value` until released.
class HoldingListener : public RecordingListener {
public:
    HoldingListener(int code, long long value) : mCode(code), mValue(value) {}
    void notify(int what, int code, const MDLValue& value) override {
        RecordingListener::notify(what, code, value);
        const bool match = what == 0 && code == mCode && value.type() == MDLValue::kInt64 && value.getI64() == mValue;
        if (!match) return;
        std::unique_lock<std::mutex> lock(mMutex);
        mHeld = true;
        mCond.notify_all();
        mCond.wait_for(lock, std::chrono::seconds(30), [this] { return mReleased; });
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(30), [this] { return mHeld; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mCond.notify_all();
    }

private:
    const int mCode;
    const long long mValue;
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mHeld = false;
    bool mReleased = false;
};

// A play reads a hole's bytes from the ring to the hole's end before the
// commit that stores them in the cache file has run (the task's queue is
// held), so the ring stays open at that end; the reader goes on through the
// cached run after it, from the file, to the next hole, before the hole's
// download has even reported its end (its thread is held in the note of
// its last bytes). Nothing is readable there yet, and that is no damaged
// cache: the task goes on with the next hole, keeps its cache file and size,
// and asks for no cached byte again.
TEST_F(DownloadTaskConcurrency, APlayReadingPastACachedRunBeforeTheHolesBytesAreStoredFetchesOnlyTheHoles) {
    const int64_t piece = 10000;
    const int64_t size = 5 * piece; // cached [0, P), a hole [P, 2P), cached [2P, 3P), a hole [3P, 4P), cached [4P, 5P)
    auto* files = dynamic_cast<MDLFileManager*>(MDLSingletonsHolder::getInstance()->getFileManager());
    ASSERT_NE(files, nullptr);
    const std::string k = key();
    MDLFileReadWrite* file = files->getFileReadWrite(k.c_str(), nullptr, 1, true, 0, 0);
    ASSERT_NE(file, nullptr);
    file->setOriginalFileSize(size);
    for (int64_t run : {int64_t{0}, 2 * piece, 4 * piece}) {
        const std::string bytes = patternBytes(run, piece);
        ASSERT_EQ(file->write_l(reinterpret_cast<const unsigned char*>(bytes.data()), run, piece), piece);
    }
    files->releaseFileReadWrite(file, true);

    // The first hole is answered once the test has held the task's queue.
    std::mutex m;
    std::condition_variable cv;
    bool asked = false;
    bool answer = false;
    auto letAnswer = [&] {
        std::lock_guard<std::mutex> lock(m);
        answer = true;
        cv.notify_all();
    };
    HttpServer server([&](const HttpRequest& r) {
        int64_t from = -1, to = -1;
        r.range(&from, &to);
        if (from == piece) {
            std::unique_lock<std::mutex> lock(m);
            asked = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer; });
        }
        HttpReply reply;
        reply.patternSize = size;
        return reply;
    });
    ASSERT_TRUE(server.ok());

    TraceCapture trace;
    Gate hold;
    GateOpener opener(hold);
    HoldingListener listener(1, 2 * piece); // the note of the hole's last bytes received
    {
        TaskScope t(k, makeConfig(k, {server.url("/f")}));
        ASSERT_NE(t.task, nullptr);
        t.task->setListener(&listener);
        struct Release {
            HoldingListener& listener;
            Gate& hold;
            std::function<void()> answer;
            ~Release() {
                answer();
                listener.release();
                hold.open();
            }
        } release{listener, hold, letAnswer};
        ASSERT_EQ(t.task->open(1), 0);
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return asked; })) << "the first hole asked for";
        }
        // Every commit of the hole's bytes comes after this.
        t.download()->postEvent(&Gate::hold, &hold, MDLValue());
        letAnswer();
        std::string got = readRange(t.task, listener, 0, 3 * piece);
        ASSERT_EQ(got.size(), static_cast<size_t>(3 * piece)) << "the cached run, the hole and the next cached run";
        ASSERT_TRUE(listener.waitHeld());
        // The second hole: its range can start only once the queue goes on.
        unsigned char probe[1000];
        EXPECT_EQ(t.task->read(probe, sizeof(probe), 3 * piece), 0);
        listener.release();
        hold.open();
        got += readRange(t.task, listener, 3 * piece, 2 * piece);
        ASSERT_EQ(got.size(), static_cast<size_t>(size));
        EXPECT_TRUE(got == patternBytes(0, size));
        ASSERT_TRUE(listener.waitFor([](const RecordingListener::Note& n) {
            return n.what == 0 && (n.code == 4 || n.code == 2);
        })) << "the task ends";
        EXPECT_FALSE(listener.of(4).empty()) << "the task completes";
        EXPECT_TRUE(listener.of(2).empty()) << "no failure";
        for (const auto& note : listener.of(0)) EXPECT_EQ(note.value, size) << "the size reported";
        t.task->setListener(&t.listener);
    }
    for (const std::string& error : {"sto error", "cache corrupt"}) {
        const std::vector<std::string> lines = trace.linesWith(error);
        EXPECT_TRUE(lines.empty()) << "no cache error reported or handled: " << lines.front();
    }
    for (const HttpRequest& r : server.log()) {
        int64_t from = -1, to = -1;
        ASSERT_TRUE(r.range(&from, &to)) << r.head;
        const bool firstHole = from == piece && to == 2 * piece - 1;
        const bool secondHole = from == 3 * piece && to == 4 * piece - 1;
        EXPECT_TRUE(firstHole || secondHole) << "only the holes are fetched, not " << from << "-" << to;
    }
    EXPECT_EQ(server.requests(), 2);
    MDLFileReadWrite* cached = files->getFileReadWrite(k.c_str(), nullptr, 1, false, 0, 0);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->getOriginalFileSize(), size) << "the size kept";
    std::string bytes(static_cast<size_t>(size), '\0');
    const long n = cached->read_l(reinterpret_cast<uint8_t*>(&bytes[0]), 0, static_cast<long>(size));
    files->releaseFileReadWrite(cached, true);
    EXPECT_EQ(n, size);
    EXPECT_TRUE(bytes == patternBytes(0, size)) << "the cache file holds the resource";
}

// A failed download that delivered 64 KiB of its range made progress and
// starts the failure count again; one that delivered a byte less adds up.
// Every answer breaks after the same number of bytes: at 65536 the resource
// comes whole in pieces (more failures than the limit, none two in a row),
// at 65535 the seventh failure ends the task. Each request resumes where the
// one before broke.
TEST_F(DownloadTaskConcurrency, AFailedDownloadThatDelivered64KiBResetsTheFailureCount) {
    const struct {
        int64_t dropAfter;
        bool completes;
        int requests;
    } rows[] = {{65536, true, 9}, {65535, false, 7}};
    const int64_t size = 8 * 65536 + 5000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dropAfter);
        HttpServer server([&row](const HttpRequest&) {
            HttpReply r;
            r.patternSize = size;
            r.dropAfter = row.dropAfter;
            return r;
        });
        ASSERT_TRUE(server.ok());
        const std::string k = key(std::to_string(row.dropAfter));
        TaskScope t(k, makeConfig(k, {server.url("/p")}, 2, 0, size));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        ASSERT_TRUE(t.listener.waitFor([](const RecordingListener::Note& n) {
            return n.what == 0 && (n.code == 4 || n.code == 2);
        }));
        if (row.completes) {
            EXPECT_TRUE(t.listener.of(2).empty());
            EXPECT_EQ(t.listener.of(4).size(), 1u);
        } else {
            ASSERT_EQ(t.listener.of(2).size(), 1u);
            EXPECT_EQ(t.listener.of(2).front().value, AVERROR(EIO));
        }
        const auto log = server.log();
        ASSERT_EQ(static_cast<int>(log.size()), row.requests);
        for (size_t i = 0; i < log.size(); ++i) {
            int64_t from = 0, to = -1;
            log[i].range(&from, &to);
            EXPECT_EQ(from, static_cast<int64_t>(i) * row.dropAfter) << i;
        }
    }
}

// The resource's size is told at the open, before any answer, when the cache
// already holds it up to the check offset (the configured one of a play
// whose request type is 0, else the open offset and the configured cache
// size); and once more when the first download starts past the open offset.
// The server holds its answers until the notes are counted.
TEST_F(DownloadTaskConcurrency, TheSizeIsToldAtTheOpenWhenTheCacheReachesTheCheckOffset) {
    const int64_t size = 100000;
    const int64_t cached = 20000;
    struct Row {
        const char* name;
        int64_t open;      // the open offset
        int requestType;
        int64_t checkEnd;  // the configuration's check offset
        int cacheSetting;  // tmp_check_resource_cache_size
        size_t notes;      // size notes before any answer
        int64_t requested; // the first request's start
    };
    const Row rows[] = {
        {"check offset at the first hole", 0, 0, cached, 0, 2, cached},
        {"check offset one past the first hole", 0, 0, cached + 1, 0, 1, cached},
        {"check offset one before the first hole", 0, 0, cached - 1, 0, 2, cached},
        {"check offset of another request type", 0, 2, cached, 0, 1, cached},
        {"cache size reaching the first hole", 0, 2, 0, static_cast<int>(cached), 2, cached},
        {"cache size one short of the first hole", 0, 2, 0, static_cast<int>(cached) + 1, 1, cached},
        {"opened at the first hole", cached, 2, 0, 0, 0, cached},
        {"opened one before the first hole", cached - 1, 2, 0, 0, 1, cached},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IntOverride cacheSize(Loader::get().config().tmp_check_resource_cache_size, row.cacheSetting);
        Gate answer;
        HttpServer server([&answer](const HttpRequest&) {
            Gate::hold(&answer, MDLValue());
            HttpReply r;
            r.patternSize = size;
            return r;
        });
        GateOpener opener(answer);
        ASSERT_TRUE(server.ok());
        const std::string k = key(row.name);
        precache(k, size, cached);
        auto config = makeConfig(k, {server.url("/s")}, 1, row.open);
        config->requestType = row.requestType;
        config->checkResourceEndOffset = row.checkEnd;
        TaskScope t(k, config);
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(0), 0); // the open's work has run
        const auto notes = t.listener.of(0);
        EXPECT_EQ(notes.size(), row.notes);
        for (const auto& n : notes) EXPECT_EQ(n.value, size);
        answer.open();
        EXPECT_TRUE(readRange(t.task, t.listener, row.open, size - row.open) == patternBytes(row.open, size - row.open));
        ASSERT_GE(server.log().size(), 1u);
        int64_t from = -1, to = -1;
        ASSERT_TRUE(server.log().front().range(&from, &to));
        EXPECT_EQ(from, row.requested);
    }
}

// A server whose ranged chunked answers end before their range: the body's
// end is no end of the resource. The task never takes the bytes it got for
// the whole resource (no size, no completion); the cut answers fail and are
// retried as failed downloads, and the task ends with their error.
TEST_F(DownloadTaskConcurrency, ARangedChunkedAnswerCutShortIsNoEndOfTheResource) {
    const int64_t size = 100000;
    const int64_t piece = 1000;
    HttpServer server([](const HttpRequest& r) {
        int64_t from = 0, to = 0;
        r.range(&from, &to);
        HttpReply reply;
        char sizeLine[16];
        snprintf(sizeLine, sizeof(sizeLine), "%llx\r\n", static_cast<unsigned long long>(piece));
        reply.raw = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                    std::to_string(size - 1) + "/" + std::to_string(size) +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n" + sizeLine + patternBytes(from, piece) +
                    "\r\n0\r\n\r\n";
        return reply;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    TaskScope t(k, makeConfig(k, {server.url("/cut")}));
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    const std::string got = readRange(t.task, t.listener, 0, size, 10000);
    EXPECT_TRUE(got == patternBytes(0, static_cast<int64_t>(got.size()))) << got.size();
    EXPECT_TRUE(t.listener.of(4).empty()) << "a cut answer completed the task";
    EXPECT_FALSE(t.listener.waitFor(
        [](const RecordingListener::Note& n) { return n.what == 0 && n.code == 0 && n.value > 0 && n.value < size; },
        0))
        << "the bytes of a cut answer were taken for the resource's size";
    ASSERT_TRUE(t.listener.waitCode(2, 20000)) << "the task ended with the answers' error";
    EXPECT_EQ(t.listener.of(2).front().value, AVERROR(EIO));
    EXPECT_LE(server.requests(), 7);
}

// A server that caps a ranged answer at 1000 bytes, the answer true to its
// own Content-Range: the range's total is the resource's size whatever the
// transfer coding and the order of the headers (as for an answer with a
// length). The capped answer's end is taken neither for the resource's size
// nor for its completion (the storage has not listed its holes yet).
TEST_F(DownloadTaskConcurrency, ACappedRangedAnswerKeepsTheRangesTotalAsTheSize) {
    const int64_t size = 100000;
    const int64_t piece = 1000;
    enum class Body { ChunkedAfterRange, ChunkedBeforeRange, Length };
    for (const Body body : {Body::ChunkedAfterRange, Body::ChunkedBeforeRange, Body::Length}) {
        SCOPED_TRACE(static_cast<int>(body));
        HttpServer server([body](const HttpRequest& r) {
            int64_t from = 0, to = 0;
            r.range(&from, &to);
            const std::string range = "Content-Range: bytes " + std::to_string(from) + "-" +
                                      std::to_string(from + piece - 1) + "/" + std::to_string(size) + "\r\n";
            const std::string chunked = "Transfer-Encoding: chunked\r\n";
            char sizeLine[16];
            snprintf(sizeLine, sizeof(sizeLine), "%llx\r\n", static_cast<unsigned long long>(piece));
            HttpReply reply;
            reply.raw = "HTTP/1.1 206 Partial Content\r\n";
            if (body == Body::Length) {
                reply.raw += range + "Content-Length: " + std::to_string(piece) + "\r\n\r\n" + patternBytes(from, piece);
            } else {
                reply.raw += body == Body::ChunkedAfterRange ? range + chunked : chunked + range;
                reply.raw += "\r\n" + std::string(sizeLine) + patternBytes(from, piece) + "\r\n0\r\n\r\n";
            }
            return reply;
        });
        ASSERT_TRUE(server.ok());
        const std::string k = key(std::to_string(static_cast<int>(body)));
        TaskScope t(k, makeConfig(k, {server.url("/capped")}));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        const std::string got = readRange(t.task, t.listener, 0, piece);
        EXPECT_TRUE(got == patternBytes(0, piece)) << got.size();
        EXPECT_TRUE(t.listener.waitFor(
            [](const RecordingListener::Note& n) { return n.what == 0 && n.code == 0 && n.value == size; }));
        // The answer's end comes right after its bytes: a wrong size or a
        // completion would follow within this wait.
        EXPECT_FALSE(t.listener.waitFor(
            [](const RecordingListener::Note& n) { return n.what == 0 && n.code == 0 && n.value > 0 && n.value < size; },
            2000))
            << "a capped answer's end was taken for the resource's size";
        // The rest comes piece by piece, and the task completes once it has
        // asked for every piece, not at the end of the first one.
        EXPECT_TRUE(readRange(t.task, t.listener, piece, size - piece) == patternBytes(piece, size - piece));
        ASSERT_TRUE(t.listener.waitCode(4));
        EXPECT_GE(server.requests(), size / piece) << "a capped answer completed the task";
        EXPECT_TRUE(t.listener.of(2).empty());
    }
}

// How a capped answer ends its body.
enum class Framing { Length, Chunked };

// A 206 answer of at most `cap` bytes of the range asked for, true to its
// own Content-Range; without `body` the answer ends (the connection closes,
// or the last chunk comes) before any byte.
static HttpReply cappedAnswer(const HttpRequest& r, int64_t size, int64_t cap, Framing framing, bool body = true) {
    int64_t from = 0, to = -1;
    r.range(&from, &to);
    if (to < 0 || to >= size) to = size - 1;
    const int64_t n = std::min(cap, to - from + 1);
    HttpReply reply;
    reply.raw = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                std::to_string(from + n - 1) + "/" + std::to_string(size) + "\r\n";
    if (framing == Framing::Length) {
        reply.raw += "Content-Length: " + std::to_string(n) + "\r\n\r\n" + (body ? patternBytes(from, n) : "");
        return reply;
    }
    if (!body) {
        reply.raw += "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
        return reply;
    }
    char sizeLine[24];
    snprintf(sizeLine, sizeof(sizeLine), "%llx\r\n", static_cast<unsigned long long>(n));
    reply.raw += "Transfer-Encoding: chunked\r\n\r\n" + std::string(sizeLine) + patternBytes(from, n) + "\r\n0\r\n\r\n";
    return reply;
}

// A server (or CDN) that caps every answer at 64 KiB, whatever range was
// asked for: the task goes on from each answer's end until the resource is
// whole, one request per piece, each from where the one before ended.
TEST_F(DownloadTaskConcurrency, ACappedAnswerIsFollowedByRequestsForTheRest) {
    const int64_t size = 1000000;
    const int64_t cap = 65536;
    const int64_t pieces = (size + cap - 1) / cap;
    const std::pair<Framing, const char*> framings[] = {{Framing::Length, "length"}, {Framing::Chunked, "chunked"}};
    for (const auto& framing : framings) {
        SCOPED_TRACE(framing.second);
        HttpServer server([&](const HttpRequest& r) { return cappedAnswer(r, size, cap, framing.first); });
        ASSERT_TRUE(server.ok());
        const std::string k = key(framing.second);
        TaskScope t(k, makeConfig(k, {server.url("/capped")}));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        const std::string got = readRange(t.task, t.listener, 0, size);
        ASSERT_EQ(got.size(), static_cast<size_t>(size));
        EXPECT_TRUE(got == patternBytes(0, size));
        ASSERT_TRUE(t.listener.waitCode(4)) << "the task completes once the resource is whole";
        EXPECT_TRUE(t.listener.of(2).empty());
        EXPECT_LE(server.requests(), 2 * pieces);
        std::vector<int64_t> starts;
        for (const HttpRequest& r : server.log()) {
            int64_t from = 0, to = -1; // no Range: from the start
            r.range(&from, &to);
            starts.push_back(from);
        }
        for (int64_t i = 0; i < pieces; ++i)
            EXPECT_NE(std::find(starts.begin(), starts.end(), i * cap), starts.end()) << "no request from " << i * cap;
    }
}

// Answers that deliver nothing of their range, ending cleanly or not (one
// server sends its first piece whatever the range: nothing of any later
// one): each counts as a failed download, so the requests stay bounded (the
// retry limit, with its pauses) and the task ends with an error.
TEST_F(DownloadTaskConcurrency, AnAnswerThatDeliversNothingIsRetriedWithinTheFailureLimit) {
    const int64_t size = 1000000;
    struct Row {
        const char* name;
        std::function<HttpReply(const HttpRequest&)> reply;
        int requests; // at most: the failure limit's, and one more for an answer that delivered
    };
    const Row rows[] = {
        {"a capped length, then the connection closes",
         [&](const HttpRequest& r) { return cappedAnswer(r, size, 65536, Framing::Length, false); }, 7},
        {"capped and chunked, only the last chunk",
         [&](const HttpRequest& r) { return cappedAnswer(r, size, 65536, Framing::Chunked, false); }, 7},
        {"the first piece again, whatever the range",
         [&](const HttpRequest&) {
             HttpReply r;
             r.raw = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-65535/" + std::to_string(size) +
                     "\r\nContent-Length: 65536\r\n\r\n" + patternBytes(0, 65536);
             return r;
         },
         8},
        {"a length of 0",
         [&](const HttpRequest&) {
             HttpReply r;
             r.raw = "HTTP/1.1 206 Partial Content\r\nContent-Length: 0\r\n\r\n";
             return r;
         },
         7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpServer server(row.reply);
        ASSERT_TRUE(server.ok());
        const std::string k = key(row.name);
        TaskScope t(k, makeConfig(k, {server.url("/nothing")}));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        ASSERT_TRUE(t.listener.waitCode(2)) << "the task ends with an error";
        EXPECT_TRUE(t.listener.of(4).empty());
        const int requests = server.requests();
        EXPECT_LE(requests, row.requests);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // longer than any pause: no retry comes
        EXPECT_EQ(server.requests(), requests);
    }
}

// The misbehaving servers of the client's table, each behind a loader
// download (all at once): the task ends with the answer's error after a
// bounded number of requests (or, for the endless body, completes at its
// range's end), what it served is the resource's bytes only, and memory
// stays bounded.
TEST_F(DownloadTaskConcurrency, MisbehavingServersEndTheTaskWithinBounds) {
    IntOverride readTimeout(Loader::get().config().cfg_rw_timeout_sec, 1);
    constexpr size_t kCap = size_t(128) << 20;
    const int64_t kGood = 10000; // bytes a chunked answer gets right before it fails
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 100000; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
    manyHeaders += "Content-Length: 3\r\n\r\nabc";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string goodChunk = "2710\r\n" + patternBytes(0, kGood) + "\r\n";
    auto raw = [](const std::string& text) {
        HttpReply r;
        r.raw = text;
        return r;
    };
    struct Row {
        const char* name;
        std::function<HttpReply(const HttpRequest&, const std::string& self)> reply;
        int64_t endOff;  // the task's range end (0: none)
        int fatal;       // the task's error; 0: it completes
        int64_t served;  // the resource's bytes it serves from 0
        int requests;    // at most
    };
    std::atomic<size_t> headBytes{0}; // what the endless heads got out before the loader left
    const Row rows[] = {
        {"endless head",
         [&](const HttpRequest&, const std::string&) { return HttpReply::endlessHead("abc", kCap, &headBytes); }, 0,
         AVERROR_INVALIDDATA, 0, 7},
        {"one endless header line",
         [&](const HttpRequest&, const std::string&) {
             return HttpReply::endlessHeaderLine("abc", kCap, &headBytes);
         },
         0, AVERROR_INVALIDDATA, 0, 7},
        {"100,000 small headers", [&](const HttpRequest&, const std::string&) { return raw(manyHeaders); }, 0,
         AVERROR_INVALIDDATA, 0, 7},
        {"10 GB announced, 1000 bytes sent",
         [&](const HttpRequest& r, const std::string&) {
             int64_t from = 0, to = 0;
             r.range(&from, &to);
             const int64_t total = int64_t(10) << 30;
             return raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                        std::to_string(total - 1) + "/" + std::to_string(total) +
                        "\r\nContent-Length: " + std::to_string(total - from) + "\r\n\r\n" + patternBytes(from, 1000));
         },
         0, AVERROR(EIO), 7000, 7},
        {"endless chunked body", [&](const HttpRequest&, const std::string&) { return HttpReply::endlessChunks(kCap); },
         300000, 0, 300000, 1},
        {"garbage chunk-size line",
         [&](const HttpRequest&, const std::string&) { return raw(chunked + goodChunk + "zz\r\n0\r\n\r\n"); }, 0,
         AVERROR_INVALIDDATA, kGood, 7},
        {"chunk longer than announced",
         [&](const HttpRequest&, const std::string&) {
             return raw(chunked + "2710\r\n" + patternBytes(0, kGood + 10) + "\r\n0\r\n\r\n");
         },
         0, AVERROR_INVALIDDATA, kGood, 7},
        {"closed inside a chunk",
         [&](const HttpRequest&, const std::string&) { return raw(chunked + "4e20\r\n" + patternBytes(0, kGood)); },
         0, AVERROR(EIO), kGood, 7},
        // A loop past the client's redirect limit is final: one download's
        // requests, ended with the last answer's status.
        {"redirect loop",
         [&](const HttpRequest&, const std::string& self) { return HttpReply::redirect(302, self); }, 0,
         -(30000 + 302), 0, 9},
        {"redirect to another scheme",
         [&](const HttpRequest&, const std::string& self) { return HttpReply::redirect(302, "ftp" + self.substr(4)); },
         0, AVERROR_PROTOCOL_NOT_FOUND, 0, 7},
        {"0-byte answer",
         [&](const HttpRequest&, const std::string&) {
             HttpReply r;
             r.stream = [](yqntest::Connection&) {};
             return r;
         },
         0, AVERROR(EIO), 0, 7},
        {"empty chunked body", [&](const HttpRequest&, const std::string&) { return raw(chunked + "0\r\n\r\n"); }, 0,
         AVERROR(EIO), 0, 7},
        {"head that never ends its line",
         [&](const HttpRequest&, const std::string&) { return HttpReply::stall("HTTP/1.1 200 OK\r\nX-Pending: a"); },
         0, AVERROR(ETIMEDOUT), 0, 7},
        {"one byte every 3 s",
         [&](const HttpRequest&, const std::string&) {
             return HttpReply::trickle("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 3000);
         },
         0, AVERROR(ETIMEDOUT), 0, 7},
    };
    struct Run {
        std::mutex m;
        std::string self;
        std::unique_ptr<HttpServer> server;
        std::unique_ptr<TaskScope> task;
        std::string served;
    };
    std::vector<std::unique_ptr<Run>> runs;
    const long long peakBefore = resetPeakRss();
    for (const Row& row : rows) {
        auto run = std::make_unique<Run>();
        Run* r = run.get();
        r->server.reset(new HttpServer([r, &row](const HttpRequest& request) {
            std::string self;
            {
                std::lock_guard<std::mutex> lock(r->m);
                self = r->self;
            }
            return row.reply(request, self);
        }));
        ASSERT_TRUE(r->server->ok());
        {
            std::lock_guard<std::mutex> lock(r->m);
            r->self = r->server->url("/m");
        }
        const std::string k = key(row.name);
        r->task.reset(new TaskScope(k, makeConfig(k, {r->server->url("/m")}, 1, 0, row.endOff)));
        ASSERT_NE(r->task->task, nullptr);
        ASSERT_EQ(r->task->task->open(1), 0);
        runs.push_back(std::move(run));
    }
    std::vector<std::thread> readers;
    for (size_t i = 0; i < runs.size(); ++i) {
        readers.emplace_back([&, i] {
            Run& r = *runs[i];
            const int64_t want = rows[i].endOff > 0 ? rows[i].endOff : 200000;
            r.served = readRange(r.task->task, r.task->listener, 0, want, 40000);
        });
    }
    for (std::thread& t : readers) t.join();
    for (size_t i = 0; i < runs.size(); ++i) {
        const Row& row = rows[i];
        Run& r = *runs[i];
        SCOPED_TRACE(row.name);
        if (row.fatal) {
            ASSERT_TRUE(r.task->listener.waitCode(2, 60000));
            EXPECT_EQ(r.task->listener.of(2).front().value, row.fatal);
            // Bytes stored just before the end are still served.
            r.served += readRange(r.task->task, r.task->listener, static_cast<int64_t>(r.served.size()), 200000, 200);
        } else {
            EXPECT_TRUE(r.task->listener.of(2).empty());
        }
        EXPECT_EQ(static_cast<int64_t>(r.served.size()), row.served);
        EXPECT_TRUE(r.served == patternBytes(0, static_cast<int64_t>(r.served.size())));
        EXPECT_LE(r.server->requests(), row.requests);
        EXPECT_GE(r.server->requests(), 1);
    }
    // The endless heads were left after their bound (up to what the sockets
    // hold), and the process's peak grew by less than the heads that were
    // sent at once (generous: sanitizers keep freed memory a while).
    EXPECT_LT(headBytes.load(), size_t(14 * 16) << 20);
    EXPECT_LT(peakRss() - peakBefore, 512LL << 20);
    const auto log = runs[3]->server->log(); // the 10 GB answer: each retry asks from where the last one broke
    for (size_t i = 0; i < log.size(); ++i) {
        int64_t from = -1, to = -1;
        ASSERT_TRUE(log[i].range(&from, &to) || i == 0);
        if (i > 0) EXPECT_EQ(from, static_cast<int64_t>(i) * 1000);
    }
}

// A server that ignores ranges answers the whole resource every time: the
// answer is read from its start, and its bytes before the range are passed
// over, not cached at the range's offset.
TEST_F(DownloadTaskConcurrency, AServerThatIgnoresRangesIsReadFromItsStart) {
    const int64_t size = 300000;
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        HttpServer server([chunked](const HttpRequest&) {
            HttpReply r;
            r.patternSize = size;
            r.range = HttpReply::Range::Ignore;
            r.chunked = chunked;
            return r;
        });
        ASSERT_TRUE(server.ok());
        const std::string k = key(chunked ? "chunked" : "plain");
        TaskScope t(k, makeConfig(k, {server.url("/i")}, 1, 100000));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        const std::string got = readRange(t.task, t.listener, 100000, size - 100000);
        EXPECT_TRUE(got == patternBytes(100000, size - 100000)) << got.size();
        EXPECT_TRUE(t.listener.of(2).empty());
        EXPECT_EQ(server.requests(), 1);
    }
}

// A chunked answer without a length, read to its end, tells the resource's
// size: the task completes and a later read ends there.
TEST_F(DownloadTaskConcurrency, AChunkedAnswerOfUnknownLengthTellsTheSizeAtItsEnd) {
    const int64_t size = 250000;
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = size;
        r.range = HttpReply::Range::Ignore;
        r.chunked = true;
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    TaskScope t(k, makeConfig(k, {server.url("/c")}));
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    const std::string got = readRange(t.task, t.listener, 0, size);
    EXPECT_TRUE(got == patternBytes(0, size));
    ASSERT_TRUE(t.listener.waitFor([](const RecordingListener::Note& n) {
        return n.what == 0 && n.code == 0 && n.value == size;
    }));
    ASSERT_TRUE(t.listener.waitCode(4));
    EXPECT_TRUE(t.listener.of(2).empty());
    unsigned char b[16];
    EXPECT_LE(t.task->read(b, sizeof(b), size), 0);
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(DownloadTaskConcurrency, HtmlForATestedPreloadFailsTheContentCheck) {
    IntOverride check(Loader::get().config().cfg_content_type_check, 1);
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = 100000;
        r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    TaskScope t(k, makeConfig(k, {server.url("/h")}, 2, 0, 100000));
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    ASSERT_TRUE(t.listener.waitCode(2));
    EXPECT_EQ(t.listener.of(2).front().value, -31000);
}

// A range that resumes a cached resource carries an If-Range with its
// validator: the strong ETag, else the Last-Modified (a weak ETag may not be
// used), else none. A server that ignores ranges answers the whole resource
// (200): with the same validator that is the same resource, read on from
// the range's start; the task does not fail.
TEST_F(DownloadTaskConcurrency, AResumingRangeCarriesTheCachedValidatorInItsIfRange) {
    const int64_t size = 120000;
    const int64_t cached = 40000;
    const std::string lastModified = "Wed, 21 Oct 2026 07:28:00 GMT";
    const struct {
        const char* name;
        const char* etag; // "" for none
        bool lastModified;
        bool ignoreRanges; // the resuming answer is the whole resource
        std::string ifRange; // expected; "" for none
    } rows[] = {
        {"strong ETag", "\"v1\"", true, false, "\"v1\""},
        {"weak ETag and a Last-Modified", "W/\"v1\"", true, false, lastModified},
        {"weak ETag only", "W/\"v1\"", false, false, ""},
        {"strong ETag, ranges ignored", "\"v1\"", false, true, "\"v1\""},
        {"Last-Modified only, ranges ignored", "", true, true, lastModified},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpServer server([&](const HttpRequest& r) {
            HttpReply reply;
            reply.patternSize = size;
            if (*row.etag) reply.headers.push_back({"ETag", row.etag});
            if (row.lastModified) reply.headers.push_back({"Last-Modified", lastModified});
            if (row.ignoreRanges && r.has("If-Range")) reply.range = HttpReply::Range::Ignore;
            return reply;
        });
        ASSERT_TRUE(server.ok());
        const std::string k = key(row.name);
        {
            TaskScope t(k, makeConfig(k, {server.url("/v")}, 1, 0, cached));
            ASSERT_NE(t.task, nullptr);
            ASSERT_EQ(t.task->open(1), 0);
            EXPECT_TRUE(readRange(t.task, t.listener, 0, cached) == patternBytes(0, cached));
            ASSERT_TRUE(t.listener.waitCode(4));
        }
        TaskScope t(k, makeConfig(k, {server.url("/v")}));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        EXPECT_TRUE(readRange(t.task, t.listener, 0, size) == patternBytes(0, size));
        EXPECT_TRUE(t.listener.of(2).empty());
        const auto log = server.log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_FALSE(log[0].has("If-Range"));
        int64_t from = -1, to = -1;
        ASSERT_TRUE(log[1].range(&from, &to));
        EXPECT_EQ(from, cached);
        EXPECT_EQ(log[1].has("If-Range"), !row.ifRange.empty());
        EXPECT_EQ(log[1].header("If-Range"), row.ifRange);
    }
}

// The content check of level m: a preload (every task past level 100, with
// m - 100) whose announced length is below min(m x 500, 5000) fails with
// -31000, one at the limit passes; from level 11 a download's length must
// match its video-model size. A length the answer never tells (chunked,
// no Content-Range) passes as a length of 0 does.
TEST_F(DownloadTaskConcurrency, TheContentCheckComparesTheLengthWithItsLimit) {
    struct Row {
        const char* name;
        int level;
        int priority;
        int requestType;
        int64_t length;
        uint64_t vmFileSize;
        bool chunked;
        int fatal; // 0: completes
    };
    const Row rows[] = {
        {"preload one byte below 500", 1, 2, 2, 499, 0, false, -31000},
        {"preload at 500", 1, 2, 2, 500, 0, false, 0},
        {"play below the limit, not tested", 1, 1, 2, 499, 0, false, 0},
        {"level 20 limited to 5000, one below", 20, 2, 2, 4999, 0, false, -31000},
        {"level 20 limited to 5000, at it", 20, 2, 2, 5000, 0, false, 0},
        {"level 101 tests a play with level 1", 101, 1, 2, 499, 0, false, -31000},
        {"level 101 at its limit of 500", 101, 1, 2, 500, 0, false, 0},
        {"level 11, video-model size one more", 11, 2, 2, 6000, 6001, false, -31000},
        {"level 11, video-model size equal", 11, 2, 2, 6000, 6000, false, 0},
        {"level 11, not a download", 11, 2, 0, 6000, 6001, false, 0},
        {"level 10, no video-model test", 10, 2, 2, 6000, 6001, false, 0},
        {"chunked, length unknown", 1, 2, 2, 1000, 0, true, 0},
    };
    // The chunked answer holds its last chunk until the check was made: its
    // end would tell the length.
    Gate lastChunk;
    HttpServer server([&lastChunk](const HttpRequest& r) {
        HttpReply reply;
        if (r.target[1] == 'c') { // "/c<length>": chunked, no size told
            const int64_t length = std::atoll(r.target.c_str() + 2);
            reply.stream = [&lastChunk, length](yqntest::Connection& c) {
                char line[32];
                snprintf(line, sizeof(line), "%llx\r\n", static_cast<unsigned long long>(length - 100));
                if (!c.writeAll("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "64\r\n" + patternBytes(0, 100) + "\r\n"))
                    return;
                Gate::hold(&lastChunk, MDLValue());
                c.writeAll(line + patternBytes(100, length - 100) + "\r\n0\r\n\r\n");
                c.holdUntilClosed();
            };
            return reply;
        }
        reply.patternSize = std::atoll(r.target.c_str() + 1); // "/<length>"
        reply.headers.push_back({"Content-Type", "video/mp4"});
        return reply;
    });
    GateOpener opener(lastChunk);
    ASSERT_TRUE(server.ok());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IntOverride check(Loader::get().config().cfg_content_type_check, row.level);
        const std::string k = key(row.name);
        auto config = makeConfig(k, {server.url((row.chunked ? "/c" : "/") + std::to_string(row.length))},
                                 row.priority, 0, row.chunked ? 0 : row.length);
        config->requestType = row.requestType;
        config->vmFileSize = row.vmFileSize;
        TaskScope t(k, config);
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        if (row.chunked) {
            // Checked (note 13) or failed, with the length still unknown.
            ASSERT_TRUE(t.listener.waitFor(
                [](const RecordingListener::Note& n) { return n.what == 0 && (n.code == 13 || n.code == 2); }));
            lastChunk.open();
        }
        if (row.fatal != 0) {
            ASSERT_TRUE(t.listener.waitCode(2));
            EXPECT_EQ(t.listener.of(2).front().value, row.fatal);
            EXPECT_TRUE(t.listener.of(4).empty());
        } else {
            if (row.priority == 1) {
                EXPECT_TRUE(readRange(t.task, t.listener, 0, row.length) == patternBytes(0, row.length));
            }
            ASSERT_TRUE(t.listener.waitFor([](const RecordingListener::Note& n) {
                return n.what == 0 && (n.code == 4 || n.code == 2);
            }));
            EXPECT_TRUE(t.listener.of(2).empty()) << t.listener.of(2).front().value;
            EXPECT_FALSE(t.listener.of(4).empty());
        }
    }
}

TEST_F(DownloadTaskConcurrency, AFileSizeThatChangesBetweenSessionsFailsTheTask) {
    std::mutex m;
    int served = 0;
    HttpServer server([&](const HttpRequest&) {
        std::lock_guard<std::mutex> lock(m);
        HttpReply r;
        r.patternSize = served == 0 ? 200000 : 250000;
        if (served++ == 0) r.dropAfter = 50000;
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    TaskScope t(k, makeConfig(k, {server.url("/f")}));
    ASSERT_NE(t.task, nullptr);
    ASSERT_EQ(t.task->open(1), 0);
    ASSERT_TRUE(t.listener.waitCode(2));
    EXPECT_EQ(t.listener.of(2).front().value, -10008);
    // Nothing of the answer of the other size was stored next to the old bytes.
    const auto beforeSeek = t.listener.of(1);
    for (const auto& n : beforeSeek) EXPECT_LE(n.value, 50000) << "bytes of the changed resource were stored";
    // A seek clears the fatal state: the cached bytes were dropped with the
    // old version, and the reads go on with the new one fetched whole.
    long long stamp = 0;
    ASSERT_EQ(t.task->seek(0, 0, stamp), 0);
    ASSERT_TRUE(t.listener.waitCode(3));
    unsigned char b[1000];
    int got = 0;
    for (int waits = 0; waits < 1000; ++waits) {
        const size_t seen = t.listener.notes().size();
        got = t.task->read(b, 1000, 0);
        if (got != 0 || !t.listener.waitMore(seen, 30000)) break;
    }
    EXPECT_EQ(got, 1000);
}

TEST_F(DownloadTaskConcurrency, APreloadThatNeverLearnsItsSizeTimesOut) {
    // Headers never come: the preload timer (shortened through its seam) ends the task.
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = 1000;
        r.delayMs = 3000;
        return r;
    });
    ASSERT_TRUE(server.ok());
    const std::string k = key();
    auto config = makeConfig(k, {server.url("/t")}, 2, 0, 1000);
    MDLTaskFactory* factory = Loader::get().factory();
    MDLTask* task = factory->obtainTask(k, config, std::make_shared<MDLStrategyConfig>(), 0);
    ASSERT_NE(task, nullptr);
    RecordingListener listener;
    task->setListener(&listener);
    dynamic_cast<MDLDownloadTask*>(task)->setPreloadTimeoutMsForTesting(100);
    ASSERT_EQ(task->open(1), 0);
    ASSERT_TRUE(listener.waitCode(2));
    EXPECT_EQ(listener.of(2).front().value, -10010);
    task->setListener(nullptr);
    task->close();
    factory->givebackTask(task);
}

// The preload timer ends only a preload that has not learned its size: the
// size stops it. With its delay shortened to 1.5 s, a preload whose head
// comes at once and whose body takes 4 s completes; without the seam
// the delay is the configured open timeout in seconds, at least 10 s, and a
// head that takes 2 s is waited for.
TEST_F(DownloadTaskConcurrency, ThePreloadTimerEndsOnlyAPreloadWithoutItsSize) {
    const int64_t size = 50000;
    const struct {
        const char* name;
        int timerMs; // -1: the configured delay
        int headDelayMs;
        int bodyPauseMs;
    } rows[] = {
        {"head at once, body after 4 s, 1.5 s timer", 1500, 0, 4000},
        {"head after 2 s, configured timer", -1, 2000, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HttpServer server([&row](const HttpRequest&) {
            HttpReply r;
            r.stream = [&row](yqntest::Connection& c) {
                if (row.headDelayMs > 0 && !c.pause(row.headDelayMs)) return;
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
                if (!c.writeAll(head + patternBytes(0, 1000))) return;
                if (row.bodyPauseMs > 0 && !c.pause(row.bodyPauseMs)) return;
                c.writeAll(patternBytes(1000, size - 1000));
                c.holdUntilClosed();
            };
            return r;
        });
        ASSERT_TRUE(server.ok());
        const std::string k = key(row.name);
        TaskScope t(k, makeConfig(k, {server.url("/t")}, 2, 0, size));
        ASSERT_NE(t.task, nullptr);
        if (row.timerMs >= 0) t.download()->setPreloadTimeoutMsForTesting(row.timerMs);
        ASSERT_EQ(t.task->open(1), 0);
        ASSERT_TRUE(t.listener.waitFor([](const RecordingListener::Note& n) {
            return n.what == 0 && (n.code == 4 || n.code == 2);
        }));
        EXPECT_TRUE(t.listener.of(2).empty()) << t.listener.of(2).front().value;
        EXPECT_EQ(t.listener.of(4).size(), 1u);
        EXPECT_EQ(server.requests(), 1);
    }
}

// ------------------------------------------------------------------ the factory

TEST_F(DownloadTaskConcurrency, FactoryCountsWorkingTasksAndReusesCachedOnes) {
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = 100000;
        r.delayMs = 300;
        return r;
    });
    ASSERT_TRUE(server.ok());
    MDLTaskFactory* factory = Loader::get().factory();
    const std::string k = key();
    auto config = makeConfig(k, {server.url("/c")});
    config->ru = 1;
    MDLTask* a = factory->obtainTask(k, config, std::make_shared<MDLStrategyConfig>(), 1);
    ASSERT_NE(a, nullptr);
    MDLTask* b = factory->obtainTask(k, config, std::make_shared<MDLStrategyConfig>(), 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(factory->getTaskCacheSize(), 1);
    // New tasks are recorded on the factory's queue.
    EXPECT_TRUE(eventually([&] { return factory->getWorkingTaskNum(0, k) != 0; }));
    EXPECT_EQ(factory->getWorkingTaskNum(0, k), 1);
    EXPECT_EQ(factory->getWorkingTaskNum(1, k), 0);
    // An unknown kind counts every task, as -1 does. Tasks given back by
    // earlier tests leave on the factory's queue meanwhile: compare only
    // counts taken while the records stood still.
    int any = -1, unknown = -2;
    EXPECT_TRUE(eventually([&] {
        any = factory->getWorkingTaskNum(-1, "");
        unknown = factory->getWorkingTaskNum(7, "");
        return factory->getWorkingTaskNum(-1, "") == any;
    }));
    EXPECT_EQ(unknown, any);
    factory->setCachedResetDelayMsForTesting(50);
    factory->givebackTask(a);
    EXPECT_TRUE(factory->isTaskExist(a)); // one user left
    factory->givebackTask(b);
    // Reset and deleted once the delay has passed.
    EXPECT_TRUE(eventually([&] { return !factory->isTaskExist(a); }));
    EXPECT_FALSE(factory->isTaskExist(a));
    EXPECT_EQ(factory->getTaskCacheSize(), 0);
    factory->setCachedResetDelayMsForTesting(3000);
}

// The loader stops while users still hold their tasks: the factory's close
// has each give its cache file back before storage closes. Their users'
// later calls fail, none is handed out again, and each give-back frees its
// task, with the factory still closed or open again.
TEST_F(DownloadTaskConcurrency, FactoryCloseHasHeldTasksGiveTheirCacheFileBack) {
    const int64_t size = 8 << 20; // still downloading at the close
    HttpServer server([](const HttpRequest&) {
        HttpReply r;
        r.patternSize = size;
        return r;
    });
    ASSERT_TRUE(server.ok());
    auto* files = dynamic_cast<MDLFileManager*>(MDLSingletonsHolder::getInstance()->getFileManager());
    ASSERT_NE(files, nullptr);
    auto users = [files](const std::string& k) {
        MDLFileReadWrite* file = files->getFileReadWrite(k.c_str(), nullptr, 1, false, 0, 0);
        if (!file) return -1L;
        const long refs = file->getRefCount() - 1;
        files->releaseFileReadWrite(file, true);
        return refs;
    };
    const std::string k = key();
    auto config = makeConfig(k, {server.url("/held")});
    config->ru = 1;
    MDLTaskFactory factory; // closed and opened as the loader's own is at stop and start
    factory.open(true);
    factory.setCachedResetDelayMsForTesting(0);
    // One task of its own, and a cached task with two users.
    MDLTask* own = factory.obtainTask(k, config, std::make_shared<MDLStrategyConfig>(), 0);
    MDLTask* shared = factory.obtainTask(k, config, std::make_shared<MDLStrategyConfig>(), 1);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(own, shared);
    ASSERT_EQ(factory.obtainTask(k, config, std::make_shared<MDLStrategyConfig>(), 1), shared);
    RecordingListener ownNotes, sharedNotes;
    own->setListener(&ownNotes);
    shared->setListener(&sharedNotes);
    ASSERT_EQ(own->open(1), 0);
    ASSERT_EQ(shared->open(1), 0);
    EXPECT_TRUE(readRange(own, ownNotes, 0, 20000) == patternBytes(0, 20000));
    EXPECT_TRUE(readRange(shared, sharedNotes, 0, 20000) == patternBytes(0, 20000));
    EXPECT_EQ(users(k), 2) << "both tasks use the cache file";

    factory.close();
    EXPECT_EQ(users(k), 0) << "the tasks gave their cache file back";
    unsigned char b[16];
    long long stamp = 0;
    for (MDLTask* task : {own, shared}) {
        EXPECT_EQ(dynamic_cast<MDLDownloadTask*>(task)->state(), 3);
        EXPECT_EQ(task->read(b, sizeof(b), 0), -1);
        EXPECT_EQ(task->seek(100, 0, stamp), -1);
        EXPECT_EQ(task->close(), -1);
    }
    EXPECT_EQ(factory.getTaskCacheSize(), 0);
    // Given back while the factory is closed: reset and freed at once.
    own->setListener(nullptr);
    factory.givebackTask(own);

    // Open again: the held task is not handed out for its key any more.
    factory.open(true);
    RecordingListener factoryNotes;
    factory.startListen(&factoryNotes);
    MDLTask* fresh = factory.obtainTask(k, config, std::make_shared<MDLStrategyConfig>(), 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, shared);
    factory.givebackTask(fresh);
    // Its two users give it back to the open factory: reset and freed there.
    shared->setListener(nullptr);
    factory.givebackTask(shared);
    factory.givebackTask(shared);
    auto resets = [&factoryNotes] {
        int n = 0;
        for (const auto& note : factoryNotes.notes()) n += note.what == 7 && note.code == 1;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return resets() == 2; })) << "the fresh task and the held one were reset";
    factory.stopListen(&factoryNotes);
    factory.close();
}

// With pause notices on, a pause of a running task (by its trace id) takes
// it off the factory's working count and a resume puts it back; listeners
// hear each with the count. A second pause, a pause by another trace id,
// an empty one or of a task the factory does not hold change nothing; a
// resume by file key resumes the key's task.
TEST_F(DownloadTaskConcurrency, FactoryPausesAndResumesTasksAndCountsThem) {
    IntOverride notices(Loader::get().config().tmp_enable_notify_tf_pause, 1);
    HttpServer server(servePattern(8 << 20)); // still downloading throughout
    ASSERT_TRUE(server.ok());
    MDLTaskFactory factory;
    factory.open(true); // records made at once
    RecordingListener notes;
    factory.startListen(&notes);
    auto make = [&](const std::string& k, const std::string& trace) {
        auto config = makeConfig(k, {server.url("/" + k)});
        config->traceId = trace;
        MDLTask* task = factory.obtainTask(k, config, std::make_shared<MDLStrategyConfig>(), 0);
        EXPECT_NE(task, nullptr);
        if (task) EXPECT_EQ(task->open(0), 0);
        return task;
    };
    const std::string ka = key("a"), kb = key("b");
    MDLTask* a = make(ka, "trace-a");
    MDLTask* b = make(kb, "trace-b");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(factory.getWorkingTaskNum(-1, ""), 2);
    // The factory's notes of pauses (4) and resumes (5), with their counts.
    auto counts = [&notes] {
        std::vector<std::pair<int, long long>> out;
        for (const auto& n : notes.notes())
            if (n.what == 7 && (n.code == 4 || n.code == 5)) out.emplace_back(n.code, n.value);
        return out;
    };
    auto settle = [&](MDLTask* task) {
        dynamic_cast<MDLDownloadTask*>(task)->waitQueued();
        // Whatever the task posted to the factory has run once a later post has.
        RecordingListener marker;
        factory.startListen(&marker);
        factory.stopListen(&marker);
    };
    using Counts = std::vector<std::pair<int, long long>>;
    factory.pauseTask("trace-b", a); // another task's trace id
    factory.pauseTask("", a);
    // Another factory's task of that trace id goes on running.
    const std::string ko = key("other");
    auto otherConfig = makeConfig(ko, {server.url("/" + ko)});
    otherConfig->traceId = "trace-a";
    TaskScope other(ko, otherConfig);
    ASSERT_NE(other.task, nullptr);
    ASSERT_EQ(other.task->open(0), 0);
    factory.pauseTask("trace-a", other.task);
    other.download()->waitQueued();
    MDLValue running(0);
    other.task->query(11, running);
    EXPECT_EQ(running.getI32(), 1);
    settle(a);
    EXPECT_EQ(counts(), Counts{});
    factory.pauseTask("trace-a", a);
    settle(a);
    EXPECT_EQ(counts(), (Counts{{4, 1}}));
    EXPECT_EQ(factory.getWorkingTaskNum(-1, ""), 1);
    factory.pauseTask("trace-a", a); // paused already
    settle(a);
    factory.resumeTask("trace-b", a);
    settle(a);
    EXPECT_EQ(counts(), (Counts{{4, 1}}));
    factory.resumeTask("trace-a", a);
    settle(a);
    EXPECT_EQ(counts(), (Counts{{4, 1}, {5, 2}}));
    factory.pauseTask("trace-b", b);
    settle(b);
    factory.resumeTask(kb.c_str(), 0);
    settle(b);
    EXPECT_EQ(counts(), (Counts{{4, 1}, {5, 2}, {4, 1}, {5, 2}}));
    EXPECT_EQ(factory.getWorkingTaskNum(-1, ""), 2);
    factory.stopListen(&notes);
    for (MDLTask* task : {a, b}) {
        task->close();
        factory.givebackTask(task);
    }
    factory.close();
}

TEST_F(DownloadTaskConcurrency, FactoryListenersHearStartAndCompletion) {
    HttpServer server(servePattern(50000));
    ASSERT_TRUE(server.ok());
    MDLTaskFactory* factory = Loader::get().factory();
    RecordingListener factoryListener;
    factory->startListen(&factoryListener);
    const std::string k = key();
    auto has = [&](int code) {
        return factoryListener.waitFor([code](const RecordingListener::Note& n) { return n.what == 7 && n.code == code; });
    };
    {
        TaskScope t(k, makeConfig(k, {server.url("/l")}));
        ASSERT_NE(t.task, nullptr);
        ASSERT_EQ(t.task->open(1), 0);
        readRange(t.task, t.listener, 0, 50000);
        ASSERT_TRUE(t.listener.waitCode(4));
        // The task tells its listener before the factory: the factory's
        // record must outlive the completion, so the task is kept till then.
        EXPECT_TRUE(has(2)); // completed
    }
    EXPECT_TRUE(has(6)); // first open
    EXPECT_TRUE(has(1)); // reset
    factory->stopListen(&factoryListener);
}

} // namespace
