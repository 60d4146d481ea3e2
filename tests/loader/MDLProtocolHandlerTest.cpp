#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLLogManager.h"
#include "loader/core/MDLManager.h"
#include "loader/core/MDLProtocolHandler.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/core/MDLTimedEventQueue.h"
#include "tests/loader/FakeComponents.h"

namespace {

using namespace com::xq::zvm::mdlv2;
using Clock = std::chrono::steady_clock;

const char* kUrl = "mdl://id0/?rk=raw&k=file1&u0=http://cdn.example/a.mp4";

// A download task serving `data` up to `available` bytes; notifications are
// sent by the test through send().
class FakeTask : public MDLTask {
public:
    explicit FakeTask(std::string bytes = std::string()) : data(std::move(bytes)) {}
    void setListener(MDLListener* l) override { listener.store(l); }
    void setTaskEventListener(MDLTaskEventListener*) override {}
    int open(int mode) override {
        openMode = mode;
        return 0;
    }
    int read(unsigned char* buf, int size, long long off) override {
        ++reads;
        const long long have = std::min<long long>(available.load(), static_cast<long long>(data.size()));
        if (off >= have) return 0;
        const int n = static_cast<int>(std::min<long long>(size, have - off));
        memcpy(buf, data.data() + off, n);
        return n;
    }
    int seek(long long off, int, long long& stamp) override {
        lastSeek = off;
        stamp = ++stampCounter;
        // Counted last: a thread that sees the seek counted reads its stamp.
        ++seeks;
        return seekResult;
    }
    int close() override {
        ++closes;
        return 0;
    }
    int init(const std::string&, std::shared_ptr<MDLTaskConfig>, std::shared_ptr<MDLStrategyConfig>) override {
        return 0;
    }
    int reset(int) override { return 0; }
    int query(int key, MDLValue& out) override {
        if (key == 5) {
            out = 3;
            return 0;
        }
        if (key == 6 && !connInfo.empty()) {
            out = connInfo.c_str();
            return 0;
        }
        return -1;
    }
    int pause() override { return 0; }
    int resume() override { return 0; }

    void send(int code, const MDLValue& value) {
        if (MDLListener* l = listener.load()) l->notify(0, code, value);
    }

    std::string data;
    std::atomic<long long> available{0};
    std::atomic<MDLListener*> listener{nullptr};
    std::atomic<int> reads{0};
    std::atomic<int> seeks{0};
    std::atomic<int> closes{0};
    std::atomic<long long> lastSeek{-1};
    std::atomic<long long> stampCounter{0};
    int seekResult = 0;
    int openMode = -1;
    std::string connInfo;
};

std::string header(const char* block, const std::string& name) {
    if (!block) return "<none>";
    const std::string text = std::string("\r\n") + block;
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    const size_t start = at + 2 + name.size() + 2;
    return text.substr(start, text.find("\r\n", start) - start);
}

int interruptFlag(void* opaque) { return static_cast<std::atomic<int>*>(opaque)->load(); }

class MDLProtocolHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        MDLSingletonsHolder::getInstance();
        wasStarted = G_MDL_START_FINISH.exchange(true);
        context.off = 0;
        context.endOff = 0;
    }
    // Closes and drops the handler; call it before the test's task goes.
    void done() {
        if (handler) {
            handler->close();
            delete handler;
            handler = nullptr;
        }
    }
    void TearDown() override {
        done();
        free(context.replyHeaders);
        free(context.requestHeaders);
        G_MDL_START_FINISH.store(wasStarted);
    }
    zvtest::FakeTaskFactory& factory() { return *zvtest::fakes().taskFactory; }
    void offer(FakeTask* task) {
        std::lock_guard<std::mutex> lock(factory().taskMutex);
        factory().nextTask = task;
    }
    int obtained() {
        std::lock_guard<std::mutex> lock(factory().taskMutex);
        return factory().obtained;
    }
    // Opens with the task offered; the size is notified from another thread
    // once open waits.
    int openWithSize(FakeTask& task, long long size, const char* url = kUrl) {
        offer(&task);
        handler = new MDLProtocolHandler(url, &context);
        MDLInterruptCB cb{interruptFlag, &interrupt, 0};
        handler->setInterrupt(cb);
        std::thread notifier([&task, size] {
            while (!task.listener.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            task.send(0, MDLValue(size));
        });
        const int r = handler->open(0);
        notifier.join();
        return r;
    }

    bool wasStarted = false;
    ZVMdlContextInfo context;
    MDLProtocolHandler* handler = nullptr;
    std::atomic<int> interrupt{0};
};

using MDLProtocolHandlerConcurrency = MDLProtocolHandlerTest;

TEST(MDLProtocolTable, VersionSlotsAndNullHandles) {
    MDLProtocolTable* t = mdl_getProtocolHandle();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 9);
    EXPECT_EQ(t->open, &mdl_open);
    EXPECT_EQ(t->releaseHandle, &mdl_releaseHandle);
    EXPECT_EQ(t->getStringValue, &mdl_getStringValue);
    EXPECT_EQ(mdl_open(nullptr, 0), -1);
    unsigned char b[4];
    EXPECT_EQ(mdl_read(nullptr, b, 4), -1);
    EXPECT_EQ(mdl_seek(nullptr, 0, 0), -1);
    EXPECT_EQ(mdl_close(nullptr), -1);
    EXPECT_EQ(mdl_getInt64Value(nullptr, 100), -1);
    EXPECT_EQ(mdl_getStringValue(nullptr, 1), nullptr);
    mdl_releaseHandle(nullptr);
    EXPECT_EQ(convertToReadSource(1), 0);
    EXPECT_EQ(convertToReadSource(2), 1);
    EXPECT_EQ(convertToReadSource(3), -100);
}

TEST_F(MDLProtocolHandlerTest, OpenFailuresAnswerEioWithoutATask) {
    G_MDL_START_FINISH.store(false);
    const int before = obtained();
    MDLProtocolHandler stopped(kUrl, &context);
    EXPECT_EQ(stopped.open(0), AVERROR(EIO));
    EXPECT_EQ(obtained(), before) << "a stopped loader never reaches the task factory";
    G_MDL_START_FINISH.store(true);

    struct Case {
        const char* url;
        int64_t off, endOff;
        const char* headers;
    } cases[] = {
        {"", 0, 0, nullptr},                                              // empty URL
        {kUrl, 100, 100, nullptr},                                        // empty range
        {"mdl://id0/?k=file1&u0=http://cdn.example/a", 0, 0, nullptr},   // no rk
        {"mdl://id0/?rk=raw&u0=http://cdn.example/a", 0, 0, nullptr},    // no k
        {"mdl://id0/?rk=raw&k=file1", 0, 0, nullptr},                    // no u0
        {kUrl, 0, 0, "Stream-Type: live\r\n"},                            // live: never a task
    };
    for (const Case& c : cases) {
        ZVMdlContextInfo info;
        info.off = c.off;
        info.endOff = c.endOff;
        info.requestHeaders = c.headers ? strdup(c.headers) : nullptr;
        MDLProtocolHandler h(c.url, &info);
        EXPECT_EQ(h.open(0), AVERROR(EIO)) << c.url << " " << c.off << "-" << c.endOff;
        free(info.requestHeaders);
        free(info.replyHeaders);
    }
    EXPECT_EQ(obtained(), before) << "no case reaches the factory";
    ZVMdlContextInfo openEnd;
    openEnd.off = 100;
    EXPECT_TRUE(MDLProtocolHandler(kUrl, &openEnd).validContext());
}

TEST_F(MDLProtocolHandlerConcurrency, OpenWaitsForTheSizeAndWritesTheReplyBlock) {
    FakeTask task(std::string(1000, 'x'));
    task.connInfo = "1,2,3,4";
    context.requestHeaders = strdup("X-MDL-ReadSource: cache\r\nUser-Agent: ua\r\n");
    handler = nullptr;
    ASSERT_EQ(openWithSize(task, 1000), 0);
    EXPECT_EQ(task.openMode, 1);
    EXPECT_EQ(context.loaderType, 3);
    const char* reply = context.replyHeaders;
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply).rfind("X-Conn-Info: 1,2,3,4\r\n", 0), 0u);
    EXPECT_EQ(header(reply, "X_File_Size"), "1000");
    EXPECT_EQ(header(reply, "X-Loader-FKey"), "file1");
    EXPECT_EQ(header(reply, "X-Loader-MDLInfoStreamType"), "0");
    EXPECT_EQ(header(reply, "X-Loader-MDLInfoLoadHandle"),
              std::to_string(reinterpret_cast<uintptr_t>(static_cast<MDLTask*>(&task))));
    EXPECT_EQ(header(reply, "X-Loader-MDLInfoHandle"),
              std::to_string(MDLSingletonsHolder::getInstance()->getConfigCenter()->cfg_mdl_info_handle.get()));
    std::shared_ptr<MDLTaskConfig> config;
    {
        std::lock_guard<std::mutex> lock(factory().taskMutex);
        config = factory().lastConfig;
        EXPECT_EQ(factory().lastFileKey, "file1");
    }
    ASSERT_TRUE(config);
    EXPECT_EQ(config->requestPriority, 1);
    EXPECT_EQ(config->taskId, handler->id());

    EXPECT_EQ(handler->close(), 0);
    EXPECT_EQ(task.closes.load(), 1);
    EXPECT_EQ(task.listener.load(), nullptr);
    std::lock_guard<std::mutex> lock(factory().taskMutex);
    EXPECT_EQ(factory().givenBack.back(), &task);
}

TEST_F(MDLProtocolHandlerConcurrency, StartAtOrPastTheSizeIsOther4xxAndTheEndIsCapped) {
    FakeTask late(std::string(1000, 'x'));
    context.off = 1000;
    EXPECT_EQ(openWithSize(late, 1000), AVERROR_HTTP_OTHER_4XX);
    handler->close();
    delete handler;
    handler = nullptr;

    FakeTask task(std::string(1000, 'y'));
    task.available = 1000;
    context.off = 990;
    context.endOff = 5000;
    ASSERT_EQ(openWithSize(task, 1000), 0);
    unsigned char buf[64];
    EXPECT_EQ(handler->read(buf, 64), 10) << "a read ends at the size";
    EXPECT_EQ(handler->read(buf, 64), AVERROR_EOF);
    EXPECT_EQ(handler->seek(0, 0x10000), 1000) << "AVSEEK_SIZE";
    EXPECT_EQ(handler->seek(0, 3), -1);
    EXPECT_EQ(handler->seek(2000, 0), AVERROR(EIO)) << "past the end";
    done();
}

// A task reads its range end on its own threads while the reader opens:
// the cap at the size stays the reader's own, the task keeps the range it
// was handed.
TEST_F(MDLProtocolHandlerConcurrency, TheCapAtTheSizeLeavesTheTasksConfigurationAlone) {
    struct RangeReadingTask : FakeTask {
        using FakeTask::FakeTask;
        int open(int mode) override {
            std::shared_ptr<MDLTaskConfig> config;
            {
                std::lock_guard<std::mutex> lock(factory->taskMutex);
                config = factory->lastConfig;
            }
            worker = std::thread([this, config] {
                while (!stop.load()) {
                    lastEnd.store(config->endOff);
                    ++rounds;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            return FakeTask::open(mode);
        }
        zvtest::FakeTaskFactory* factory = nullptr;
        std::thread worker;
        std::atomic<bool> stop{false};
        std::atomic<int> rounds{0};
        std::atomic<long long> lastEnd{-1};
    };
    RangeReadingTask task(std::string(1000, 'r'));
    task.factory = &factory();
    task.available = 1000;
    context.off = 900;
    context.endOff = 5000;
    ASSERT_EQ(openWithSize(task, 1000), 0);
    // The task goes on reading its configuration after the open.
    const int seen = task.rounds.load();
    while (task.rounds.load() < seen + 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    unsigned char buf[256];
    EXPECT_EQ(handler->read(buf, 256), 100) << "the reader ends at the size";
    EXPECT_EQ(handler->read(buf, 256), AVERROR_EOF);
    task.stop = true;
    task.worker.join();
    EXPECT_EQ(task.lastEnd.load(), 5000);
    done();
}

TEST_F(MDLProtocolHandlerConcurrency, ReadWaitsInSlicesThenAsksAgain) {
    FakeTask task(std::string(4096, 'z'));
    ASSERT_EQ(openWithSize(task, 4096), 0);
    unsigned char buf[512];

    // No data and no error: "try again" once 500 ms have passed on the read
    // clock, not a millisecond before. The clock answers its first reading
    // (the read's start) with 1000 and then 1000 + `elapsed`; the task's size
    // notification wakes the waiting read at once without giving it data.
    std::atomic<int64_t> elapsed{499};
    std::atomic<int> readings{0};
    handler->setReadClock([&] { return readings++ == 0 ? 1000 : 1000 + elapsed.load(); });
    auto reading = std::async(std::launch::async, [&] { return handler->read(buf, sizeof buf); });
    // Wakes the read until it has looked at the clock `more` times again or returned.
    auto pumpUntil = [&](int more) {
        const int target = readings.load() + more;
        while (readings.load() < target && reading.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            task.send(0, MDLValue(4096LL));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    pumpUntil(8);
    ASSERT_NE(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << "the read gave up before its 500 ms";
    elapsed = 500;
    pumpUntil(50);
    if (reading.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        interrupt = 1; // ends the read that did not give up at 500 ms
        reading.wait();
        interrupt = 0;
        FAIL() << "the read went on waiting past its 500 ms";
    }
    EXPECT_EQ(reading.get(), AVERROR(EAGAIN));
    handler->setReadClock(nullptr);

    // Data notified while the read waits: it wakes and returns the bytes.
    std::thread writer([&task] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        task.available = 300;
        task.send(1, MDLValue(300LL));
    });
    EXPECT_EQ(handler->read(buf, sizeof buf), 300);
    writer.join();
    EXPECT_EQ(handler->getInt64Value(101), 1);

    // A task error wakes a waiting read with the converted code.
    std::thread failer([&task] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        task.send(2, MDLValue(-30404));
    });
    EXPECT_EQ(handler->read(buf, sizeof buf), AVERROR_HTTP_NOT_FOUND);
    failer.join();
    done();
}

// A data notification wakes a read that sleeps for data at once, not at the
// end of its 100 ms slice. The read clock tells when the read has reached its
// wait (its second reading); the notification comes only then, every time.
TEST_F(MDLProtocolHandlerConcurrency, DataWakesASleepingReadAtOnce) {
    constexpr int kRounds = 100;
    FakeTask task(std::string(kRounds * 16, 'z'));
    ASSERT_EQ(openWithSize(task, kRounds * 16), 0);
    std::atomic<int> readings{0};
    handler->setReadClock([&readings] {
        ++readings;
        return int64_t{1000}; // the budget never runs out
    });
    unsigned char buf[16];
    std::vector<int64_t> roundMs;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        readings = 0;
        std::thread writer([&task, &readings, i] {
            while (readings.load() < 2) std::this_thread::yield();
            task.available = (i + 1) * 16;
            task.send(1, MDLValue(static_cast<long long>((i + 1) * 16)));
        });
        ASSERT_EQ(handler->read(buf, sizeof buf), 16);
        writer.join();
        roundMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
    // Woken by its slice instead, every round would take 100 ms. The median
    // round stands: a loaded machine stretches some rounds, not most.
    std::sort(roundMs.begin(), roundMs.end());
    EXPECT_LT(roundMs[roundMs.size() / 2], 50);
    handler->setReadClock(nullptr);
    done();
}

// A reader whose task brings no byte hears "try again" from each read until
// it has waited four read timeouts (the request's, else 5 s) on the read
// clock; then the read fails with AVERROR(ETIMEDOUT), for the player to
// report, instead of waiting for good. A byte, a seek or a pause between
// reads (the player not waiting) starts the count again.
TEST_F(MDLProtocolHandlerConcurrency, AReaderWithoutABytePastItsBoundFailsWithATimeout) {
    struct Case {
        int32_t rwTimeoutSec; // of the request
        int64_t boundMs;
    } cases[] = {{-1, 20000}, {0, 20000}, {2, 8000}, {30, 120000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rwTimeoutSec);
        FakeTask task(std::string(4096, 'w'));
        context.rwTimeout = c.rwTimeoutSec;
        ASSERT_EQ(openWithSize(task, 4096), 0);
        // Every reading moves the clock 600 ms on: a read without data gives
        // up at once, and reads start 1.8 s apart (three readings each).
        std::atomic<int64_t> clock{1000};
        handler->setReadClock([&clock] { return clock += 600; });
        unsigned char buf[64];
        // Reads until one does not say "try again"; its answer, and how long
        // the reader waited by the read clock.
        auto readOn = [&](int64_t* waited) {
            const int64_t from = clock.load();
            int r = AVERROR(EAGAIN);
            for (int reads = 0; reads < 1000 && r == AVERROR(EAGAIN); ++reads) r = handler->read(buf, sizeof buf);
            *waited = clock.load() - from;
            return r;
        };
        int64_t waited = 0;
        EXPECT_EQ(readOn(&waited), AVERROR(ETIMEDOUT));
        EXPECT_GE(waited, c.boundMs);
        // The first read that starts past the bound fails: waited counts the
        // reads' own 1.8 s too.
        EXPECT_LT(waited, c.boundMs + 2 * 1800) << "a read past the bound went on waiting";

        // Most of the bound, then a byte: the wait counts from there.
        const int64_t most = c.boundMs - 3000;
        for (int64_t start = clock.load(); clock.load() - start < most;) {
            ASSERT_EQ(handler->read(buf, sizeof buf), AVERROR(EAGAIN));
        }
        task.available = 1;
        task.send(1, MDLValue(1LL));
        ASSERT_EQ(handler->read(buf, sizeof buf), 1);
        EXPECT_EQ(readOn(&waited), AVERROR(ETIMEDOUT));
        EXPECT_GE(waited, c.boundMs) << "after a byte";

        // Most of the bound, then a pause of the reader: counted afresh.
        for (int64_t start = clock.load(); clock.load() - start < most;) {
            ASSERT_EQ(handler->read(buf, sizeof buf), AVERROR(EAGAIN));
        }
        clock += 10000;
        EXPECT_EQ(readOn(&waited), AVERROR(ETIMEDOUT));
        EXPECT_GE(waited, c.boundMs) << "after a pause";

        // Most of the bound, then a seek: counted afresh.
        for (int64_t start = clock.load(); clock.load() - start < most;) {
            ASSERT_EQ(handler->read(buf, sizeof buf), AVERROR(EAGAIN));
        }
        const int seeksBefore = task.seeks.load();
        std::thread ender([&task, seeksBefore] {
            while (task.seeks.load() == seeksBefore) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            task.send(3, MDLValue(task.stampCounter.load()));
        });
        ASSERT_EQ(handler->seek(2000, 0), 2000);
        ender.join();
        EXPECT_EQ(readOn(&waited), AVERROR(ETIMEDOUT));
        EXPECT_GE(waited, c.boundMs) << "after a seek";
        handler->setReadClock(nullptr);
        done();
    }
}

TEST_F(MDLProtocolHandlerConcurrency, InterruptEndsEveryWaitWithin100ms) {
    FakeTask task(std::string(4096, 'z'));
    ASSERT_EQ(openWithSize(task, 4096), 0);
    unsigned char buf[16];
    std::thread raiser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        interrupt = 1;
    });
    auto t0 = Clock::now();
    EXPECT_EQ(handler->read(buf, sizeof buf), AVERROR_EXIT);
    raiser.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(450)) << "the read did not run out its 500 ms";

    // A seek whose end never comes: only the interrupt ends it.
    interrupt = 0;
    std::thread raiser2([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        interrupt = 1;
    });
    t0 = Clock::now();
    EXPECT_EQ(handler->seek(100, 0), AVERROR_EXIT);
    raiser2.join();
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(650)) << "no other limit than the interrupt";

    // The open wait too.
    FakeTask silent;
    offer(&silent);
    MDLProtocolHandler waiting(kUrl, &context);
    std::atomic<int> flag{0};
    waiting.setInterrupt(MDLInterruptCB{interruptFlag, &flag, 0});
    std::thread raiser3([&flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        flag = 1;
    });
    EXPECT_EQ(waiting.open(0), AVERROR_EXIT);
    raiser3.join();
    waiting.close();
    done();
}

TEST_F(MDLProtocolHandlerConcurrency, SeekWaitsForItsStampAndSameSpotAsksNothing) {
    FakeTask task(std::string(4096, 'a'));
    for (size_t i = 0; i < task.data.size(); ++i) task.data[i] = static_cast<char>(i);
    task.available = 4096;
    ASSERT_EQ(openWithSize(task, 4096), 0);
    EXPECT_EQ(handler->seek(0, 0), 0);
    EXPECT_EQ(task.seeks.load(), 0) << "the current position needs no task seek";

    std::thread ender([&task] {
        while (task.seeks.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        task.send(3, MDLValue(999LL)); // another seek's stamp: ignored
        task.send(3, MDLValue(task.stampCounter.load()));
    });
    EXPECT_EQ(handler->seek(1000, 0), 1000);
    ender.join();
    unsigned char b[2];
    ASSERT_EQ(handler->read(b, 2), 2);
    EXPECT_EQ(b[0], static_cast<unsigned char>(1000 & 0xff));
    done();
}

TEST_F(MDLProtocolHandlerConcurrency, AFinishedTaskEndsReadsWithEof) {
    FakeTask task(std::string(100, 'q'));
    ASSERT_EQ(openWithSize(task, 100), 0);
    task.send(12, MDLValue(2));
    task.send(4, MDLValue(""));
    unsigned char b[8];
    const auto t0 = Clock::now();
    EXPECT_EQ(handler->read(b, 8), AVERROR_EOF);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(400)) << "no wait once the task is done";
    EXPECT_EQ(handler->getInt64Value(100), 100) << "progress at the size";
    done();
}

// A completion of the old position that is still being reported when a seek
// starts (the host's completion notice holds it) is no completion of the new
// one: with transfer mode 2 the read at the new position waits for its data
// and returns it, not an end of file.
struct CompletionHost {
    FakeTask* task = nullptr;
    std::atomic<bool> inside{false};
    std::atomic<bool> seekSeen{false};
    static void notify(void* user, int what, int, int, const char*) {
        auto* self = static_cast<CompletionHost*>(user);
        if (what != 51) return;
        self->inside = true;
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (self->task->seeks.load() == 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        self->seekSeen = self->task->seeks.load() > 0;
    }
};

TEST_F(MDLProtocolHandlerConcurrency, ACompletionReportedAcrossASeekDoesNotEndTheNewPosition) {
    FakeTask task(std::string(4096, '\0'));
    for (size_t i = 0; i < task.data.size(); ++i) task.data[i] = static_cast<char>(i * 7 + 3);
    task.available = 1000; // nothing yet at the seek's target
    MDLLogManager* logs = MDLSingletonsHolder::getInstance()->getLogManager();
    ASSERT_NE(logs, nullptr);
    CompletionHost host;
    host.task = &task;
    logs->setUserCallback(&host, nullptr, &CompletionHost::notify, nullptr, nullptr, nullptr);
    ASSERT_EQ(openWithSize(task, 4096), 0);
    task.send(12, MDLValue(2));
    std::thread completer([&task] {
        task.send(4, MDLValue("")); // the old position's completion
        task.send(3, MDLValue(task.stampCounter.load()));
    });
    while (!host.inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(handler->seek(2000, 0), 2000);
    completer.join();
    EXPECT_TRUE(host.seekSeen.load());
    const int readsBefore = task.reads.load();
    std::thread feeder([&task, readsBefore] {
        // The data comes once the read at the new position found none.
        while (task.reads.load() == readsBefore) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        task.available = 4096;
        task.send(1, MDLValue(0));
    });
    unsigned char b[16];
    const int n = handler->read(b, sizeof(b));
    feeder.join();
    ASSERT_EQ(n, static_cast<int>(sizeof(b)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), sizeof(b)), task.data.substr(2000, sizeof(b)));
    logs->setUserCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    done();
}

// Notification 13 ends the open's wait only when the task's flags (12) have
// the bit of value 2; a size still unknown then fails the open when the flags
// have the bit of value 1 too.
TEST_F(MDLProtocolHandlerConcurrency, TaskFlagsDecideWhatTheOpenNeeds) {
    const struct {
        int flags;
        int result;
    } rows[] = {{2, 0}, {3, AVERROR(EIO)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flags);
        FakeTask task;
        offer(&task);
        handler = new MDLProtocolHandler(kUrl, &context);
        std::thread notifier([&task, &row] {
            while (!task.listener.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            task.send(12, MDLValue(row.flags));
            task.send(13, MDLValue());
        });
        EXPECT_EQ(handler->open(0), row.result);
        notifier.join();
        done();
    }

    // With the default flags (1), 13 changes nothing: the open goes on
    // waiting (it looks at its interrupt twice more) until the size comes.
    FakeTask task;
    offer(&task);
    handler = new MDLProtocolHandler(kUrl, &context);
    struct Polls {
        static int count(void* opaque) {
            static_cast<std::atomic<int>*>(opaque)->fetch_add(1);
            return 0;
        }
    };
    std::atomic<int> polls{0};
    handler->setInterrupt(MDLInterruptCB{&Polls::count, &polls, 0});
    auto opening = std::async(std::launch::async, [this] { return handler->open(0); });
    while (!task.listener.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    task.send(13, MDLValue());
    const int seen = polls.load();
    while (polls.load() < seen + 2 && opening.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    EXPECT_NE(opening.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "13 ended the wait";
    task.send(0, MDLValue(1000LL));
    EXPECT_EQ(opening.get(), 0);
    done();
}

// Key 1003: the open returns the task's open at once, without waiting for a
// size. Key 1002 (a cache task): the task is obtained as one, reads answer 0
// and the close leaves the task open for its owner. Key 1006: the task
// forwards its download information (notification 14) to the callback.
TEST_F(MDLProtocolHandlerConcurrency, OpenNoWaitCacheTaskAndInfoCallbackKeys) {
    struct Infos {
        std::mutex mutex;
        std::vector<std::pair<int, std::string>> got;
    } infos;
    const MDLInfoCallbackRecord record{1, &infos, [](void* user, int code, const char* text) {
                                           auto* i = static_cast<Infos*>(user);
                                           std::lock_guard<std::mutex> lock(i->mutex);
                                           i->got.emplace_back(code, text ? text : "");
                                       }};
    FakeTask task(std::string(100, 'c'));
    task.available = 100;
    offer(&task);
    handler = new MDLProtocolHandler(kUrl, &context);
    handler->setInt64Value(1003, 1);
    handler->setInt64Value(1002, 1);
    handler->setInt64Value(1006, static_cast<int64_t>(reinterpret_cast<uintptr_t>(&record)));
    handler->setInterrupt(MDLInterruptCB{interruptFlag, &interrupt, 0});
    auto opening = std::async(std::launch::async, [this] { return handler->open(0); });
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) interrupt = 1; // a waiting open
    EXPECT_EQ(opening.get(), 0) << "no size notified, no wait";
    interrupt = 0;
    EXPECT_EQ(task.openMode, 1);
    {
        std::lock_guard<std::mutex> lock(factory().taskMutex);
        EXPECT_EQ(factory().lastCacheTaskFlag, 1);
        ASSERT_TRUE(factory().lastConfig);
        EXPECT_EQ(factory().lastConfig->infoCallback, 1) << "the task is asked to forward its download information";
    }
    task.send(14, MDLValue("speed=1"));
    {
        std::lock_guard<std::mutex> lock(infos.mutex);
        ASSERT_EQ(infos.got.size(), 1u);
        EXPECT_EQ(infos.got[0].first, 0);
        EXPECT_EQ(infos.got[0].second, "speed=1");
    }
    unsigned char b[8];
    EXPECT_EQ(handler->read(b, 8), 0);
    EXPECT_EQ(task.reads.load(), 0) << "a cache task's data is not read through the handler";
    EXPECT_EQ(handler->close(), 0);
    EXPECT_EQ(task.closes.load(), 0) << "a cache task stays open";
    {
        std::lock_guard<std::mutex> lock(factory().taskMutex);
        ASSERT_FALSE(factory().givenBack.empty());
        EXPECT_EQ(factory().givenBack.back(), &task);
    }
    done();
}

// A live stream never gets a task: its open and its seeks fail with -5.
TEST_F(MDLProtocolHandlerTest, ALiveStreamOpensNothingAndCannotSeek) {
    const int before = obtained();
    context.requestHeaders = strdup("Stream-Type: live\r\n");
    handler = new MDLProtocolHandler(kUrl, &context);
    EXPECT_EQ(handler->open(0), AVERROR(EIO));
    EXPECT_EQ(obtained(), before);
    EXPECT_EQ(handler->seek(100, 0), AVERROR(EIO));
    EXPECT_EQ(handler->seek(0, 0x10000), AVERROR(EIO)) << "not even a size query";
    done();
}

TEST_F(MDLProtocolHandlerConcurrency, ReleasesDestroyTheOldestFirstOnTheQueue) {
    MDLProtocolManager* manager = MDLProtocolManager::getInstance();
    MDLTimedEventQueue* before = manager->getHandler();
    manager->setHandler(nullptr);
    ZVMdlContextInfo a, b;
    void* ha = mdl_createHandle(kUrl, &a);
    void* hb = mdl_createHandle(kUrl, &b);
    mdl_releaseHandle(ha);
    EXPECT_EQ(manager->queuedForTesting(), 0u) << "without a queue the release destroys at once";
    {
        MDLTimedEventQueue queue;
        manager->setHandler(&queue);
        mdl_releaseHandle(hb);
        MDLEvent barrier;
        barrier.func = [](void*) { return 1; };
        EXPECT_EQ(queue.sendEvent(barrier), 1);
        EXPECT_EQ(manager->queuedForTesting(), 0u) << "destroyed on the queue";

        // Two released while the queue is busy: both wait, and the oldest
        // goes first.
        std::mutex gateMutex;
        std::condition_variable gateCond;
        bool gateOpen = false;
        MDLEvent hold;
        hold.func = [&](void*) {
            std::unique_lock<std::mutex> lock(gateMutex);
            gateCond.wait(lock, [&] { return gateOpen; });
            return 1;
        };
        queue.postEvent(hold);
        ZVMdlContextInfo c, d;
        void* hc = mdl_createHandle(kUrl, &c);
        void* hd = mdl_createHandle(kUrl, &d);
        mdl_releaseHandle(hc);
        mdl_releaseHandle(hd);
        EXPECT_EQ(manager->queuedForTesting(), 2u) << "both wait for the busy queue";
        manager->doReleaseOneHandler();
        EXPECT_EQ(manager->queuedForTesting(), 1u);
        MDLProtocolHandler* left = manager->popFront();
        EXPECT_EQ(left, static_cast<MDLProtocolHandler*>(hd)) << "the first released went first";
        if (left) manager->pushBack(left);
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gateOpen = true;
        }
        gateCond.notify_all();
        EXPECT_EQ(queue.sendEvent(barrier), 1);
        EXPECT_EQ(manager->queuedForTesting(), 0u) << "the queue's events destroy the rest, and one finds none";
        manager->setHandler(nullptr);
    }
    manager->setHandler(before);
}

} // namespace
