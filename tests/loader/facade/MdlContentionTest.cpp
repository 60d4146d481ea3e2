#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "loader/AVMDLDataLoader.h"
#include "loader/AVMDLDataLoaderConfigure.h"
#include "platform/ffext/FFAvio.h"
#include "player/formats/MdlProtocol.h"
#include "tests/support/TempDir.h"
#include "tests/support/net/HttpTestServer.h"

// Many plays at once through the loader on a starved machine: every thread
// of the process on one CPU beside threads that only burn it, readers slower
// than the network (so the loader's receivers keep meeting full rings),
// every byte checked. A read that often loses the CPU in the middle of its
// copy makes room while a receiver finds none; if nobody then wakes the
// receiver, it stops reading its socket for good and the play stalls.

namespace {

using com::xq::zvm::dizozevaver::AVMDLDataLoader;
using com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure;
using Clock = std::chrono::steady_clock;

constexpr int kReaders = 8;
// Threads that only burn the CPU: a thread that loses it waits long.
constexpr int kSpinners = 8;
// Enough rounds to meet a wake-up that is lost once in some hundred MiB.
constexpr int kRounds = 6;
constexpr int64_t kSize = 12 << 20;
// A reader that gets no byte for this long has stalled.
constexpr auto kNoProgressLimit = std::chrono::seconds(30);

// Puts every thread of this process on the first CPU it may use; the
// threads they start inherit it. False when it could not.
bool pinToOneCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
    if (cpu == CPU_SETSIZE) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return false;
    bool ok = true;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        ok &= sched_setaffinity(static_cast<pid_t>(std::atoi(e->d_name)), sizeof(one), &one) == 0;
    }
    closedir(tasks);
    return ok;
}

struct Progress {
    std::atomic<int64_t> lastMs{0};
};

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

int noProgress(void* opaque) {
    const auto* p = static_cast<Progress*>(opaque);
    return nowMs() - p->lastMs.load() > std::chrono::milliseconds(kNoProgressLimit).count() ? 1 : 0;
}

// Reads the whole resource through the mdl protocol in uneven pieces, with
// pauses, and checks it byte by byte (which also keeps the reader slower than
// the network). Empty when right, else what went wrong.
std::string readWhole(const std::string& url, unsigned seed, const std::vector<uint8_t>& expected) {
    Progress progress;
    progress.lastMs = nowMs();
    const AVIOInterruptCB interrupt{noProgress, &progress};
    AVIOContext* pb = nullptr;
    const int opened = zvplatform::ffext::zv_avio_open(&pb, url.c_str(), AVIO_FLAG_READ, &interrupt, nullptr);
    if (opened < 0) return "open failed: " + std::to_string(opened);
    std::mt19937 rng(seed);
    std::vector<uint8_t> buf(1024 * 1024);
    int64_t off = 0;
    std::string error;
    while (off < kSize && error.empty()) {
        const int want = static_cast<int>(std::uniform_int_distribution<int>(1024, static_cast<int>(buf.size()))(rng));
        const int n = avio_read(pb, buf.data(), want);
        if (n <= 0) {
            error = "read ended with " + std::to_string(n) + " at " + std::to_string(off) +
                    (n == AVERROR_EXIT ? " (no byte for " + std::to_string(kNoProgressLimit.count()) + " s)" : "");
            break;
        }
        progress.lastMs = nowMs();
        for (int i = 0; i < n && error.empty(); ++i) {
            if (buf[static_cast<size_t>(i)] != expected[static_cast<size_t>(off + i)]) {
                error = "wrong byte at " + std::to_string(off + i);
            }
        }
        off += n;
        // The loader's rings fill and wait for reads.
        if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }
    if (error.empty()) {
        uint8_t extra = 0;
        const int n = avio_read(pb, &extra, 1);
        if (n != AVERROR_EOF) error = "no end after the last byte: " + std::to_string(n);
    }
    avio_closep(&pb);
    return error;
}

// Runs the rounds in this process; the number of reads that went wrong.
int contentionRounds() {
    if (!pinToOneCpu()) {
        std::fprintf(stderr, "cannot pin the threads to one CPU\n");
        return 1;
    }
    zvtest::TempDir cache("zv-mdl-contention");
    AVMDLDataLoader* loader = AVMDLDataLoader::shareInstance();
    AVMDLDataLoaderConfigure record;
    record.cacheDir = cache.path();
    loader->setConfigure(record);
    if (zvmp_register_mdl_protocol(loader->getMdlProtocolHandle().first) != 0) {
        std::fprintf(stderr, "the mdl protocol did not register\n");
        return 1;
    }
    loader->start();
    yqntest::HttpServer server([](const yqntest::HttpRequest&) {
        yqntest::HttpReply reply;
        reply.patternSize = kSize;
        reply.headers.push_back({"Content-Type", "video/mp4"});
        return reply;
    });
    if (!server.ok()) return 1;
    // The loader does not serve loopback addresses by number: name the host.
    const std::string base = "http://localhost:" + std::to_string(server.port());
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < kSpinners; ++i) {
        spinners.emplace_back([&stop] {
            volatile uint64_t x = 0;
            while (!stop.load(std::memory_order_relaxed)) x = x + 1;
        });
    }
    std::vector<uint8_t> expected(static_cast<size_t>(kSize));
    for (int64_t i = 0; i < kSize; ++i) expected[static_cast<size_t>(i)] = yqntest::HttpServer::patternByte(i);
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> errors(kReaders);
        std::vector<std::thread> readers;
        for (int i = 0; i < kReaders; ++i) {
            const std::string key = "contention-" + std::to_string(round) + "-" + std::to_string(i);
            const std::string url = loader->proxyUrlByKey(key, key, 0, {base + "/" + key + ".mp4"}, "", 0);
            readers.emplace_back([&errors, &expected, i, url, round] {
                const unsigned seed = static_cast<unsigned>(round * kReaders + i + 1);
                errors[static_cast<size_t>(i)] = readWhole(url, seed, expected);
            });
        }
        for (auto& t : readers) t.join();
        for (int i = 0; i < kReaders; ++i) {
            if (errors[static_cast<size_t>(i)].empty()) continue;
            ++failures;
            std::fprintf(stderr, "round %d, reader %d: %s\n", round, i, errors[static_cast<size_t>(i)].c_str());
        }
    }
    stop = true;
    for (auto& t : spinners) t.join();
    loader->stop();
    return failures;
}

// Eight plays at once, each of its own URL, on one CPU, a few times over:
// each gets every byte in order and its end, none stalls.
TEST(MdlContentionConcurrency, ManyPlaysOnOneCpuGetEveryByteAndNoneStalls) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(contentionRounds() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

} // namespace
