// Preloading end to end against a loopback HTTP server: the time from
// preloadResource to the first byte in the cache, and the time to the first
// byte a play task reads of a preloaded resource against a cold one. A small
// runner; each figure is the median of its rounds:
//   loader_preload_bench [rounds] [server delay ms]   (defaults 20 and 0)
// The cache lives in a temporary directory under $TMPDIR (or the current
// directory when TMPDIR is unset).

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLManager.h"
#include "loader/core/MDLStrategyConfig.h"
#include "loader/core/MDLTask.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/download/MDLDownloadComponents.h"
#include "loader/download/task/MDLTaskFactory.h"
#include "loader/storage/MDLStorageComponents.h"
#include "tests/support/TempDir.h"
#include "tests/support/net/HttpTestServer.h"

using namespace com::xq::zvm::mdlv2;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds with a fraction, taken from the steady clock so that a change of the wall clock
// cannot distort a figure.
double ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

std::mutex gMutex;
std::condition_variable gCond;
// Guarded by gMutex and never reset, so a waiter passes the running total: round 0 waits for 1,
// round 1 for 2.
int gCompleted = 0;

// The host: counts completed preloads (4, 0, kind 2).
void notifyInfo(void*, int what, int code, int kind, const char*) {
    if (what != 4 || code != 0 || kind != 2) return;
    std::lock_guard<std::mutex> lock(gMutex);
    ++gCompleted;
    gCond.notify_all();
}

// False when the count is not reached within 30 seconds. The predicate is tested before sleeping,
// so a preload that completed before this call is still seen.
bool waitCompleted(int count) {
    std::unique_lock<std::mutex> lock(gMutex);
    return gCond.wait_for(lock, std::chrono::seconds(30), [count] { return gCompleted >= count; });
}

// Turns the task's notifications into a counter, so that the reading thread can sleep between
// empty reads without missing one.
class WakeListener : public MDLListener {
public:
    void notify(int, int, const MDLValue&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mEvents;
        mCond.notify_all();
    }
    // Returns when the count has moved on from seen or after 50 ms, without telling which, so the
    // caller has to read again either way.
    void waitEvent(long long seen) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait_for(lock, std::chrono::milliseconds(50), [&] { return mEvents != seen; });
    }
    long long events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    long long mEvents = 0;
};

// Milliseconds from obtaining a play task to its first byte at offset 0; negative on failure.
double firstRead(const std::string& key, const std::string& url, unsigned long long id) {
    auto config = std::make_shared<MDLTaskConfig>();
    config->fileKey = key;
    config->rawKey = key;
    config->requestPriority = 1;
    config->urls = {url};
    config->taskId = id;
    MDLTaskFactory* factory = MDLTaskFactory::instance();
    WakeListener listener;
    // The clock starts once the config is built, so the figure covers obtaining the task, opening
    // it and waiting for data.
    const Clock::time_point start = Clock::now();
    MDLTask* task = factory->obtainTask(key, config, std::make_shared<MDLStrategyConfig>(), 0);
    if (!task) return -1;
    task->setListener(&listener);
    task->open(1);
    unsigned char buf[4096];
    double elapsed = -1;
    while (ms(start) < 30000) {
        // Taken before the read: an event that arrives between an empty read and waitEvent makes
        // the counts differ, and the wait returns at once instead of sleeping its 50 ms.
        const long long seen = listener.events();
        const int n = task->read(buf, sizeof(buf), 0);
        // A negative result ends the loop with elapsed still -1; zero means nothing to read yet
        // and leads to another wait.
        if (n < 0) break;
        if (n > 0) {
            // The byte is checked against the server's pattern, so wrong data counts as a failure
            // and not as a fast read.
            elapsed = buf[0] == yqntest::HttpServer::patternByte(0) ? ms(start) : -1;
            break;
        }
        listener.waitEvent(seen);
    }
    // The listener is a local of this function, so it is detached before the task is closed and
    // handed back to the factory.
    task->setListener(nullptr);
    task->close();
    factory->givebackTask(task);
    return elapsed;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: 20 rounds pick index 10, the 11th smallest. Failed reads are -1 and sort first, so with
// 20 rounds the median turns negative only from 11 failures on.
double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which max raises to one round, so the medians
    // have at least one value.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int delayMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
    const long long size = 4 << 20;
    installDownloadComponents();
    installStorageComponents();
    if (!getenv("TMPDIR")) setenv("TMPDIR", ".", 1);
    zvtest::TempDir temp("zv-preload-bench");
    if (temp.path().empty()) return 1;
    const std::string cacheDir = temp.path() + "/cache";
    mkdir(cacheDir.c_str(), 0700);

    // size is a constant known at compile time and needs no capture; delayMs comes from the
    // arguments and does.
    yqntest::HttpServer server([delayMs](const yqntest::HttpRequest&) {
        yqntest::HttpReply r;
        r.patternSize = size;
        r.delayMs = delayMs;
        return r;
    });
    if (!server.ok()) return 1;

    MDLManager manager(nullptr);
    // Callback and cache directory are set before start, so the first completion is already
    // counted.
    manager.setUserCallback(nullptr, nullptr, &notifyInfo, nullptr, nullptr);
    manager.config(static_cast<int>(MDLConfigKey::cfg_cache_dir), MDLValue(cacheDir.c_str()));
    manager.start();

    std::vector<double> toFirstByte;
    std::vector<double> preloadedRead;
    std::vector<double> coldRead;
    unsigned long long id = 1;
    for (int i = 0; i < rounds; ++i) {
        // A new key each round, so that no round finds what an earlier one cached.
        const std::string key = "pre" + std::to_string(i);
        const std::string url = server.url("/" + key);
        const std::string mdl = "mdl://id/?rk=" + key + "&k=" + key + "&u0=" + url;
        const Clock::time_point start = Clock::now();
        manager.preloadResource(mdl.c_str(), 0);
        while (manager.getCacheEndoff(key.c_str(), 0) <= 0 && ms(start) < 30000) std::this_thread::yield();
        // The loop above yields and does not sleep, so no sleep interval rounds the figure up. A
        // round that gives up is recorded too, at a little over 30000 ms.
        toFirstByte.push_back(ms(start));
        // The preload has to finish before the read is timed, so that the play task does not
        // compete with it.
        if (!waitCompleted(i + 1)) {
            std::fprintf(stderr, "preload %d did not complete\n", i);
            return 1;
        }
        preloadedRead.push_back(firstRead(key, url, id++));
        const std::string cold = "cold" + std::to_string(i);
        // This key was never preloaded, so the read has to wait for the server, including its
        // delay.
        coldRead.push_back(firstRead(cold, server.url("/" + cold), id++));
    }
    manager.stop();

    const double first = median(toFirstByte);
    const double warm = median(preloadedRead);
    const double cold = median(coldRead);
    std::printf("preloadResource to first byte cached: %.3f ms (median of %d, server delay %d ms)\n", first, rounds,
                delayMs);
    std::printf("first read: preloaded %.3f ms, cold %.3f ms; ratio %.1fx faster\n", warm, cold,
                warm > 0 ? cold / warm : 0.0);
    return first > 0 && warm > 0 && cold > 0 ? 0 : 1;
}
