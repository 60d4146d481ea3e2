// A download task end to end: 256 MiB from a loopback HTTP server through a
// play task (HTTP downloader, legacy storage holder, cache file) against
// curl reading the same URL to /dev/null, then the cached replay through a
// second task against cat of the cache file. A small runner:
//   loader_task_bench [MiB] [runs] [task]   (default 256 MiB, 3 runs)
// Both sides of a ratio are timed the same way: the task from its creation to
// its last byte read, curl's transfer by curl itself (time_total, without the
// process start-up). Subject and baseline alternate within each run; every
// run downloads afresh (a new key) and the medians close the report. The
// task writes every byte to its cache file as well; curl writing a file is
// printed for reference, and so is the floor of a caching read: the same
// receive, cache write and reader copy in plain code on three threads, timed
// in this process as the task is. "task" runs only the download tasks (for a
// profiler). The cache lives in a temporary directory under $TMPDIR (or the
// current directory when TMPDIR is unset).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/loader/TransferBaselines.h"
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

using zvbench::Clock;

double seconds(Clock::time_point since) { return zvbench::secondsSince(since); }

// Wakes the reader whenever the task wrote bytes or ended.
class WakeListener : public MDLListener {
public:
    void notify(int what, int code, const MDLValue& value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (what == 0 && code == 2) error = value.getI32();
        ++events;
        mCond.notify_all();
    }
    void waitEvent(long long seen) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait_for(lock, std::chrono::milliseconds(50), [&] { return events != seen; });
    }
    long long eventCount() {
        std::lock_guard<std::mutex> lock(mMutex);
        return events;
    }
    int errorCode() {
        std::lock_guard<std::mutex> lock(mMutex);
        return error;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCond;
    long long events = 0;
    int error = 0;
};

// Seconds to read the whole resource through a new task; negative on failure.
double readThroughTask(const std::string& key, const std::string& url, long long size, unsigned long long id) {
    auto config = std::make_shared<MDLTaskConfig>();
    config->fileKey = key;
    config->rawKey = key;
    config->requestPriority = 1;
    config->urls = {url};
    config->taskId = id;
    MDLTaskFactory* factory = MDLTaskFactory::instance();
    WakeListener listener;
    const Clock::time_point start = Clock::now();
    MDLTask* task = factory->obtainTask(key, config, std::make_shared<MDLStrategyConfig>(), 0);
    if (!task) return -1;
    task->setListener(&listener);
    task->open(1);
    std::vector<unsigned char> buf(1 << 20);
    long long pos = 0;
    while (pos < size) {
        const long long seen = listener.eventCount();
        const int n = task->read(buf.data(), static_cast<int>(std::min<long long>(buf.size(), size - pos)), pos);
        if (n < 0 || listener.errorCode() != 0) break;
        if (n == 0) {
            listener.waitEvent(seen);
            continue;
        }
        // Checks a byte of every chunk, so that the data is really looked at.
        if (buf[0] != yqntest::HttpServer::patternByte(pos)) {
            std::fprintf(stderr, "wrong byte at %lld\n", pos);
            break;
        }
        pos += n;
    }
    const double elapsed = seconds(start);
    task->setListener(nullptr);
    task->close();
    factory->givebackTask(task);
    return pos == size ? elapsed : -1;
}

} // namespace

int main(int argc, char** argv) {
    // Figures on the original stdout, nothing else.
    FILE* const out = zvbench::figures();
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 256;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const bool taskOnly = argc > 3 && std::string(argv[3]) == "task";
    const long long size = mib << 20;
    installDownloadComponents();
    installStorageComponents();
    if (!getenv("TMPDIR")) setenv("TMPDIR", ".", 1);
    zvtest::TempDir temp("zv-task-bench");
    if (temp.path().empty()) return 1;
    const std::string cacheDir = temp.path() + "/cache";
    mkdir(cacheDir.c_str(), 0700);

    yqntest::HttpServer server([size](const yqntest::HttpRequest&) {
        yqntest::HttpReply r;
        r.patternSize = size;
        return r;
    });
    if (!server.ok()) return 1;
    const std::string url = server.url("/bench.bin");

    MDLManager manager(nullptr);
    manager.config(static_cast<int>(MDLConfigKey::cfg_cache_dir), MDLValue(cacheDir.c_str()));
    // Room for every run's resource in the cache.
    manager.config(static_cast<int>(MDLConfigKey::cfg_max_cache_size), MDLValue(size * (runs + 1)));
    manager.start();

    auto rate = [mib](double s) { return s > 0 ? static_cast<double>(mib) / s : 0.0; };
    const std::string curlPath = temp.path() + "/curl.bin";
    const std::string floorPath = temp.path() + "/floor.bin";
    std::vector<double> tasks, curls, curlFiles, floors, ratios, floorRatios;
    std::string key;
    bool ok = true;
    for (int run = 0; run < runs; ++run) {
        key = "benchkey" + std::to_string(run);
        double task = 0, curl = 0, curlFile = 0, floor = 0;
        auto runTask = [&] { task = readThroughTask(key, url, size, static_cast<unsigned long long>(2 * run + 1)); };
        auto runCurl = [&] {
            if (taskOnly) return;
            curl = zvbench::curlTransferSeconds(url);
            curlFile = zvbench::commandSeconds("curl -s -o '" + curlPath + "' '" + url + "'");
            unlink(curlPath.c_str());
            floor = zvbench::cachingReadFloorSeconds(url, floorPath);
            unlink(floorPath.c_str());
        };
        if (run % 2 == 0) {
            runCurl();
            runTask();
        } else {
            runTask();
            runCurl();
        }
        ok = ok && task > 0;
        tasks.push_back(task);
        curls.push_back(curl);
        curlFiles.push_back(curlFile);
        floors.push_back(floor);
        ratios.push_back(zvbench::ratio(curl, task));
        floorRatios.push_back(zvbench::ratio(curl, floor));
        std::fprintf(out, "run %d: download task %.3f s (%.1f MiB/s); curl to /dev/null %.3f s (%.1f MiB/s): %.2fx curl; "
                    "curl to a file (whole process) %.3f s; caching-read floor %.3f s (%.2fx curl)\n",
                    run + 1, task, rate(task), curl, rate(curl), zvbench::ratio(curl, task), curlFile, floor,
                    zvbench::ratio(curl, floor));
    }
    const double task = zvbench::median(tasks);
    const double curl = zvbench::median(curls);
    std::fprintf(out, "download task: %lld MiB, median of %d: %.3f s (%.1f MiB/s); curl to /dev/null %.3f s (%.1f MiB/s); "
                "median ratio %.2fx curl\n",
                mib, runs, task, rate(task), curl, rate(curl), zvbench::median(ratios));
    if (!taskOnly) {
        const double floor = zvbench::median(floors);
        std::fprintf(out, "caching-read floor (receive, cache write and reader copy in plain code): %.3f s, median ratio "
                    "%.2fx curl; the task takes %.2fx the floor's time\n",
                    floor, zvbench::median(floorRatios), zvbench::ratio(task, floor));
    }
    if (taskOnly) {
        manager.stop();
        return ok ? 0 : 1;
    }

    const std::string file = cacheDir + "/" + key + ".mdl";
    std::vector<double> replays, cats, replayRatios;
    for (int run = 0; run < runs; ++run) {
        const double cat = zvbench::commandSeconds("cat '" + file + "' > /dev/null");
        const double replay = readThroughTask(key, url, size, static_cast<unsigned long long>(2 * runs + run + 1));
        ok = ok && replay > 0;
        replays.push_back(replay);
        cats.push_back(cat);
        replayRatios.push_back(zvbench::ratio(cat, replay));
    }
    manager.stop();
    const double replay = zvbench::median(replays);
    const double cat = zvbench::median(cats);
    std::fprintf(out, "cached replay, median of %d: %.3f s (%.1f MiB/s); cat (whole process): %.3f s (%.1f MiB/s); "
                "median ratio %.2fx cat\n",
                runs, replay, rate(replay), cat, rate(cat), zvbench::median(replayRatios));
    return ok ? 0 : 1;
}
