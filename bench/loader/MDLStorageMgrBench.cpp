// A download and replay of a 64 MiB resource: a play task writes it in 64 KiB
// pieces while reading behind the writer, then a new play task replays it
// from the cache. Once through the legacy holder and once through the storage
// manager's holder (its worker flushing to the cache file). Best of three;
// prints the times, the process's page faults per run (the pieces' memory is
// new each run, the legacy path writes into the page cache) and the ratio
// (legacy time / storage-manager time; 1.0 is as fast as the legacy path).

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
constexpr int kRepeats = 3;
constexpr long kPiece = 64 << 10;

long minorFaults() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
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

void download(MDLStorageHolder& holder, const std::vector<uint8_t>& data) {
    holder.setFileSize(kTotal);
    holder.startDownload(0, -1);
    std::vector<uint8_t> buffer(static_cast<size_t>(kPiece));
    int64_t written = 0;
    int64_t read = 0;
    int idle = 0;
    while (read < kTotal) {
        bool moved = false;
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
    double download = 1e9;
    double replay = 1e9;
    int64_t again = 0;
    long faults = 0; // page faults of the process while timed, summed over runs
};

Times legacyRun(MDLFileManager& files, const std::string& key, const std::vector<uint8_t>& data) {
    MDLRingBufferPool pool(0);
    Times t;
    const long faults = minorFaults();
    auto start = std::chrono::steady_clock::now();
    {
        MDLStorageHolderLegacy holder(&files, &pool);
        holder.init(playConfig(key));
        download(holder, data);
        holder.release();
    }
    t.download = seconds(start);
    start = std::chrono::steady_clock::now();
    MDLStorageHolderLegacy again(&files, &pool);
    again.init(playConfig(key));
    t.again = replay(again, data);
    again.release();
    t.replay = seconds(start);
    t.faults = minorFaults() - faults;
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
    const long faults = minorFaults();
    auto start = std::chrono::steady_clock::now();
    MDLStorageHolder* holder = storage.getStoHandler(key.c_str(), 1, 1);
    holder->init(playConfig(key));
    download(*holder, data);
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
    t.faults = minorFaults() - faults;
    storage.releaseStoHandler(again);
    ++handedBack;
    return t;
}

void keepBest(Times& best, const Times& t) {
    best.download = std::min(best.download, t.download);
    best.replay = std::min(best.replay, t.replay);
    best.again = std::max(best.again, t.again);
    best.faults += t.faults;
}

} // namespace

int main() {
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
    Times legacy;
    Times manager;
    {
        MDLStorageMgr storage(&files);
        if (storage.startWorker() != 0) return 1;
        unsigned long long handedBack = 0;
        for (int i = 0; i < kRepeats; ++i) {
            // Each run a resource of its own, so that every run downloads.
            keepBest(legacy, legacyRun(files, "legacy" + std::to_string(i), data));
            keepBest(manager, managerRun(storage, "manager" + std::to_string(i), data, handedBack));
        }
        awaitDeleted(storage, handedBack);
    }
    std::printf("64 MiB download then replay, %ld KiB pieces, best of %d\n", kPiece >> 10, kRepeats);
    std::printf("%-28s download %7.3f s   replay %7.3f s   downloaded again %lld bytes   page faults %ld/run\n",
                "legacy holder", legacy.download, legacy.replay, static_cast<long long>(legacy.again),
                legacy.faults / kRepeats);
    std::printf("%-28s download %7.3f s   replay %7.3f s   downloaded again %lld bytes   page faults %ld/run\n",
                "storage-manager holder", manager.download, manager.replay, static_cast<long long>(manager.again),
                manager.faults / kRepeats);
    const double legacyTotal = legacy.download + legacy.replay;
    const double managerTotal = manager.download + manager.replay;
    std::printf("ratio legacy / storage manager: %.2fx (goal at least 1.0x)\n", legacyTotal / managerTotal);
    files.close_l();
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
