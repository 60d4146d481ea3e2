// A download and replay of a 64 MiB resource: a play task writes it in 64 KiB
// pieces while reading behind the writer, then a new play task replays it
// from the cache. Once through the legacy holder and once through the storage
// manager's holder (its worker flushing to the cache file), alternately, each
// run a resource of its own. A download ends when its holder is gone and what
// it keeps is in the cache file (neither path syncs to the device). After one
// untimed run of each path, seven runs of each. Prints each run, the bytes
// each replay had to download again (the goal: 0 in every run, as the legacy
// path), the median times (the download split into the writer's loop and
// what follows until the holder is gone), the process's CPU time and page
// faults per run, and the ratio of the medians (legacy time / storage-manager
// time; 1.0 is as fast as the legacy path, the aim is at least 0.8 on a quiet
// machine).
//
// Settings may be given as name=value arguments (sto_worker_loop_interval,
// sto_free_buf_num_max, sto_enable_io_write_req, sto_task_cache_block_max,
// sto_max_blocks_size) to measure their effect; they apply to both paths.
// pace_mib_s=N makes the download deliver N MiB/s, as a network would (the
// times are then mostly the pace; compare the CPU times).

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/filemanager/MDLFileManager.h"
#include "loader/storage/holder/MDLRingBuffer.h"
#include "loader/storage/holder/MDLStorageHolderLegacy.h"
#include "loader/storage/holder/MDLStorageMgr.h"

using namespace com::xq::zvm::mdlv2;

namespace {

constexpr int64_t kTotal = 64LL << 20;
constexpr int kRepeats = 7;
constexpr long kPiece = 64 << 10;

struct Usage {
    long faults = 0;     // page faults of the process
    long ownFaults = 0;  // of the calling (writing and reading) thread
    double cpu = 0;      // CPU seconds of the process, user and system
};

double cpuSeconds(const struct rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Usage usageNow() {
    struct rusage self {};
    struct rusage thread {};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_THREAD, &thread);
    return Usage{self.ru_minflt, thread.ru_minflt, cpuSeconds(self)};
}

Usage since(const Usage& start) {
    const Usage now = usageNow();
    return Usage{now.faults - start.faults, now.ownFaults - start.ownFaults, now.cpu - start.cpu};
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

MDLTaskConfig playConfig(const std::string& key) {
    MDLTaskConfig config;
    config.fileKey = key;
    config.rawKey = key;
    config.requestPriority = 1;
    return config;
}

void fail(const char* what, int64_t off) {
    std::fprintf(stderr, "%s at %lld\n", what, static_cast<long long>(off));
    std::exit(1);
}

// Bytes per second the download delivers; 0: as fast as the holder takes them.
double gPace = 0;

void download(MDLStorageHolder& holder, const std::vector<uint8_t>& data) {
    holder.setFileSize(kTotal);
    holder.startDownload(0, -1);
    std::vector<uint8_t> buffer(static_cast<size_t>(kPiece));
    int64_t written = 0;
    int64_t read = 0;
    int idle = 0;
    const auto start = std::chrono::steady_clock::now();
    while (read < kTotal) {
        bool moved = false;
        if (gPace > 0 && written < kTotal) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(static_cast<double>(written) / gPace)));
        }
        if (written < kTotal) {
            const int n = holder.writeAt(const_cast<uint8_t*>(data.data()), static_cast<unsigned long>(kPiece), written);
            if (n > 0) {
                written += n;
                moved = true;
            }
        }
        const int r = holder.readAt(buffer.data(), static_cast<unsigned long>(kPiece), read);
        if (r > 0) {
            read += r;
            moved = true;
        }
        idle = moved ? 0 : idle + 1;
        if (idle > 100000) fail("download stalled", read);
    }
    holder.stopDownload();
}

// Reads the resource back; what the cache no longer holds is downloaded
// again, as a task would. The bytes downloaded again.
int64_t replay(MDLStorageHolder& holder, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> buffer(static_cast<size_t>(kPiece));
    int64_t off = 0;
    int64_t again = 0;
    int idle = 0;
    while (off < kTotal) {
        const int n = holder.readAt(buffer.data(), static_cast<unsigned long>(kPiece), off);
        if (n > 0) {
            off += n;
            idle = 0;
            continue;
        }
        const long len = static_cast<long>(std::min<int64_t>(kPiece, kTotal - off));
        holder.startDownload(off, -1);
        const int w = holder.writeAt(const_cast<uint8_t*>(data.data()), static_cast<unsigned long>(len), off);
        holder.stopDownload();
        if (w > 0) again += w;
        if (++idle > 100000) fail("replay stalled", off);
    }
    return again;
}

struct Times {
    double loop = 1e9;     // the writer's loop
    double download = 1e9; // the loop and what follows until the holder is gone
    double replay = 1e9;
    int64_t again = 0;
    Usage usage;           // while timed
};

Times legacyRun(MDLFileManager& files, const std::string& key, const std::vector<uint8_t>& data) {
    MDLRingBufferPool pool(0);
    Times t;
    const Usage usage = usageNow();
    auto start = std::chrono::steady_clock::now();
    {
        MDLStorageHolderLegacy holder(&files, &pool);
        holder.init(playConfig(key));
        download(holder, data);
        t.loop = seconds(start);
        holder.release();
    }
    t.download = seconds(start);
    start = std::chrono::steady_clock::now();
    MDLStorageHolderLegacy again(&files, &pool);
    again.init(playConfig(key));
    t.again = replay(again, data);
    again.release();
    t.replay = seconds(start);
    t.usage = since(usage);
    return t;
}

// Waits until the worker has deleted every holder handed back so far.
void awaitDeleted(MDLStorageMgr& storage, unsigned long long handedBack) {
    while (storage.relHds() < handedBack) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

Times managerRun(MDLStorageMgr& storage, const std::string& key, const std::vector<uint8_t>& data,
                 unsigned long long& handedBack) {
    Times t;
    // The last run's replay holder is gone first, so that its deletion is
    // not taken for this download's.
    awaitDeleted(storage, handedBack);
    const Usage usage = usageNow();
    auto start = std::chrono::steady_clock::now();
    MDLStorageHolder* holder = storage.getStoHandler(key.c_str(), 1, 1);
    holder->init(playConfig(key));
    download(*holder, data);
    t.loop = seconds(start);
    holder->release();
    storage.releaseStoHandler(holder);
    // Done when the worker has flushed and deleted the holder.
    awaitDeleted(storage, ++handedBack);
    t.download = seconds(start);
    start = std::chrono::steady_clock::now();
    MDLStorageHolder* again = storage.getStoHandler(key.c_str(), 1, 2);
    again->init(playConfig(key));
    t.again = replay(*again, data);
    again->release();
    t.replay = seconds(start);
    t.usage = since(usage);
    storage.releaseStoHandler(again);
    ++handedBack;
    return t;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// Medians of the times, the largest bytes downloaded again, usage summed.
Times summary(const std::vector<Times>& runs) {
    Times out;
    std::vector<double> loop, download, replay;
    for (const Times& t : runs) {
        loop.push_back(t.loop);
        download.push_back(t.download);
        replay.push_back(t.replay);
        out.again = std::max(out.again, t.again);
        out.usage.faults += t.usage.faults;
        out.usage.ownFaults += t.usage.ownFaults;
        out.usage.cpu += t.usage.cpu;
    }
    out.loop = median(loop);
    out.download = median(download);
    out.replay = median(replay);
    return out;
}

int runsWithLoss(const std::vector<Times>& runs) {
    int n = 0;
    for (const Times& t : runs) n += t.again > 0 ? 1 : 0;
    return n;
}

void printRun(const char* name, int run, const Times& t) {
    std::printf("  run %d %-8s loop %6.3f s  download %6.3f s  replay %6.3f s  cpu %6.3f s  faults %6ld (writer %6ld)"
                "  again %lld\n",
                run, name, t.loop, t.download, t.replay, t.usage.cpu, t.usage.faults, t.usage.ownFaults,
                static_cast<long long>(t.again));
}

void printSummary(const char* name, const Times& t) {
    std::printf("%-24s download %6.3f s (loop %6.3f s)  replay %6.3f s  downloaded again at most %lld bytes"
                "  cpu %6.3f s/run  page faults %ld/run (writer %ld)\n",
                name, t.download, t.loop, t.replay, static_cast<long long>(t.again), t.usage.cpu / kRepeats,
                t.usage.faults / kRepeats, t.usage.ownFaults / kRepeats);
}

// name=value arguments for a few storage settings; false for anything else.
bool applySetting(const char* arg) {
    const char* eq = std::strchr(arg, '=');
    if (!eq) return false;
    const std::string name(arg, static_cast<size_t>(eq - arg));
    const int value = std::atoi(eq + 1);
    MDLConfigCenter& config = storageConfig();
    if (name == "pace_mib_s") {
        gPace = static_cast<double>(value) * 1048576.0;
    } else if (name == "sto_worker_loop_interval") {
        config.sto_worker_loop_interval.set(value);
    } else if (name == "sto_free_buf_num_max") {
        config.sto_free_buf_num_max.set(value);
    } else if (name == "sto_enable_io_write_req") {
        config.sto_enable_io_write_req.set(value);
    } else if (name == "sto_task_cache_block_max") {
        config.sto_task_cache_block_max.set(value);
    } else if (name == "sto_max_blocks_size") {
        config.sto_max_blocks_size.set(value);
    } else {
        return false;
    }
    std::printf("setting %s = %d\n", name.c_str(), value);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!applySetting(argv[i])) {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mdl-bench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return 1;
    const std::string dir = name.data();
    storageConfig().config(MDLConfigKey::cfg_cache_dir, MDLValue(dir.c_str()));
    std::vector<uint8_t> data(static_cast<size_t>(kPiece));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);

    MDLFileManager files;
    if (files.open_l() != 0) return 1;
    std::vector<Times> legacyRuns;
    std::vector<Times> managerRuns;
    {
        MDLStorageMgr storage(&files);
        if (storage.startWorker() != 0) return 1;
        unsigned long long handedBack = 0;
        // One untimed run of each first: the process's heap and the pool warm,
        // as in a player that has run before.
        legacyRun(files, "legacy-warmup", data);
        managerRun(storage, "manager-warmup", data, handedBack);
        for (int i = 0; i < kRepeats; ++i) {
            // Each run a resource of its own, so that every run downloads.
            const Times l = legacyRun(files, "legacy" + std::to_string(i), data);
            const Times m = managerRun(storage, "manager" + std::to_string(i), data, handedBack);
            printRun("legacy", i, l);
            printRun("manager", i, m);
            legacyRuns.push_back(l);
            managerRuns.push_back(m);
        }
        awaitDeleted(storage, handedBack);
    }
    const Times legacy = summary(legacyRuns);
    const Times manager = summary(managerRuns);
    std::printf("64 MiB download then replay, %ld KiB pieces, medians of %d runs\n", kPiece >> 10, kRepeats);
    printSummary("legacy holder", legacy);
    printSummary("storage-manager holder", manager);
    std::printf("runs whose replay downloaded again: legacy %d of %d, storage manager %d of %d (goal 0)\n",
                runsWithLoss(legacyRuns), kRepeats, runsWithLoss(managerRuns), kRepeats);
    const double legacyTotal = legacy.download + legacy.replay;
    const double managerTotal = manager.download + manager.replay;
    std::printf("ratio legacy / storage manager: %.2fx (aim at least 0.8x on a quiet machine)\n",
                legacyTotal / managerTotal);
    std::printf("CPU time legacy / storage manager: %.2fx\n", legacy.usage.cpu / manager.usage.cpu);
    files.close_l();
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
