// The Ng storage holder and the storage manager.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileManagerTestUtil.h"
#include "StoCacheTestUtil.h"
#include "loader/core/MDLFFDemuxerHolder.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/holder/MDLStorageHolderNg.h"
#include "loader/storage/holder/MDLStorageMgr.h"

using namespace com::xq::zvm::mdlv2;
using zvtest::FakeStoHost;
using zvtest::pattern;
using zvtest::PoolScope;
using zvtest::SlotOverride;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kMiB = 1048576;

// Stores what the holder reports so that a test can compare the whole sequence of calls
// afterwards. Of the three numbers passed to bufferUpdate() it keeps the middle one, and of a
// cache error just the kind.
class RecordingListener : public MDLStorageListener {
public:
    void bufferUpdate(long long, long long bytes, long long) override { updates.push_back(bytes); }
    void bufferExhausted() override { ++exhausted; }
    void cacheError(int kind, long long, long long) override { errors.push_back(kind); }
    std::vector<long long> updates;
    int exhausted = 0;
    std::vector<int> errors;
};

// Deduces the slot's type so that callers need not spell it out. The returned override must be
// bound to a named variable: an unnamed temporary would be destroyed at the end of its own
// statement, before the code under test runs.
template <class Slot>
SlotOverride<Slot, int> setting(Slot& slot, int value) {
    return SlotOverride<Slot, int>(slot, value);
}

// A holder over a memory-only shared cache of `size` bytes.
struct HolderRig {
    // Builds the cache with a null file argument and makes one holder its user. The rig has no
    // storage manager, hence no worker thread, so the cache's pending owners are processed by hand
    // as the last step, before a test touches the holder.
    HolderRig(int taskType, int64_t size) {
        cache = std::make_shared<MDLStoCacheShared>("key", taskType, nullptr, 64, false, &host);
        holder.reset(new MDLStorageHolderNg(cache, taskType, 7));
        MDLTaskConfig config;
        holder->init(config);
        holder->setFileSize(size);
        holder->setListener(&listener);
        cache->processPendingOwners();
    }
    // Returns what writeAt() accepted, which may be less than `len`, or 0 when the write is
    // refused. The bytes depend on the offset, so a later read at any position can be compared
    // with pattern() at that same position, however the data was cut into writes.
    int write(int64_t off, int len) {
        Bytes data = pattern(off, static_cast<size_t>(len));
        return holder->writeAt(data.data(), static_cast<unsigned long>(len), off);
    }

    // Members are destroyed from the bottom up, so the holder and then the cache go before the
    // host, whose address the cache was given, and before the pool. Keep the pool and the host
    // declared first.
    PoolScope pool;
    FakeStoHost host;
    std::shared_ptr<MDLStoCacheShared> cache;
    std::unique_ptr<MDLStorageHolderNg> holder;
    RecordingListener listener;
};

// Sets a 1 MiB window and a 4 MiB bound on an 8 MiB resource, then checks the free size reported
// for several write positions and how writes are cut or refused at the window's edge.
TEST(MDLStorageHolderNgTest, PlayWindowFreeSizeAndRefusal) {
    HolderRig rig(1, 8 * kMiB);
    rig.holder->setWindowForTest(kMiB, 3, 1, 4 * kMiB);
    rig.holder->startDownload(0, -1);
    struct Case {
        int64_t writeOff;
        int64_t free;
    };
    // The expected values fit min(1 MiB, 4 MiB - writeOff): at 3 MiB a full MiB is still free, at
    // 3.5 MiB half of one, and at 4 MiB nothing, although the resource itself goes on to 8 MiB.
    for (const Case& c : {Case{0, kMiB}, Case{3 * kMiB, kMiB}, Case{3 * kMiB + kMiB / 2, kMiB / 2},
                          Case{4 * kMiB, 0}}) {
        rig.holder->startDownload(c.writeOff, -1);
        EXPECT_EQ(rig.holder->queryStorageStateI(kStoStateFreeSize, nullptr), c.free) << c.writeOff;
    }
    // The last case left the download at 4 MiB with no free space, so it is put back to the start
    // before the write checks.
    rig.holder->startDownload(0, -1);
    // With the reader at 0 the window ends just before 1 MiB, so this write starts at the first
    // offset outside it. A refusal is reported as 0 bytes, not as an error, and is remembered as a
    // blocked writer.
    EXPECT_EQ(rig.write(kMiB, 100), 0);
    EXPECT_TRUE(rig.holder->writeBlocked());
    // A write across the edge keeps only what lies inside the window.
    EXPECT_EQ(rig.write(kMiB - 100, 300), 100);
    // A write that was cut short blocks the writer too: 200 of the 300 bytes found no room.
    EXPECT_TRUE(rig.holder->writeBlocked());
    // Reading moves the window and wakes the writer.
    Bytes got(100);
    // The read ends exactly at the old edge of the window. The listener must hear of it once, with
    // the 100 bytes read; the two writes before it must not have reported anything.
    EXPECT_EQ(rig.holder->readAt(got.data(), 100, kMiB - 100), 100);
    EXPECT_EQ(got, pattern(kMiB - 100, 100));
    EXPECT_EQ(rig.listener.updates, std::vector<long long>{100});
}

// The reader stands at 1000 when a download from 0 delivers 3000 bytes, so the first 1000 are of
// no use to it and are not stored.
TEST(MDLStorageHolderNgTest, LeadingBytesBehindTheReaderAreDropped) {
    HolderRig rig(1, 4 * kMiB);
    rig.holder->seek(1000, 1);
    rig.holder->startDownload(0, -1);
    // The full 3000 is returned although 1000 bytes are thrown away. A downloader that advances by
    // the result would otherwise send the tail again.
    EXPECT_EQ(rig.write(0, 3000), 3000);
    Bytes got(3000);
    EXPECT_EQ(rig.holder->readAt(got.data(), 3000, 0), 0);
    EXPECT_EQ(rig.holder->readAt(got.data(), 2000, 1000), 2000);
    got.resize(2000);
    EXPECT_EQ(got, pattern(1000, 2000));
    // Starting from -1 shows that the call really fills its outputs. The download count includes
    // the dropped bytes, hence 3000 and not 2000, and reading the counters resets them, so the
    // second call gives 0 for both.
    long long down = -1, written = -1;
    rig.holder->getDownAdnWriteStat(down, written);
    EXPECT_EQ(down, 3000);
    rig.holder->getDownAdnWriteStat(down, written);
    EXPECT_EQ(down, 0);
    EXPECT_EQ(written, 0);
}

TEST(MDLStorageHolderNgTest, SeekForwardWakesABlockedWriter) {
    HolderRig rig(1, 8 * kMiB);
    rig.holder->setNonBlockRange(0, 2048);
    // The window follows from the range just set: 2048 gives 2 MiB, which leaves the write at 3
    // MiB outside it.
    EXPECT_EQ(rig.holder->slideWin(), 2 * kMiB);
    rig.holder->startDownload(0, -1);
    EXPECT_EQ(rig.write(3 * kMiB, 10), 0);
    // Counted from the new position, 2 MiB reach to 5000 + 2 MiB, still short of the refused
    // offset. The forward seek by itself therefore clears the blocked state and reports the 5000
    // bytes moved; the writer then has to try again.
    rig.holder->seek(5000, 0);
    EXPECT_EQ(rig.listener.updates, std::vector<long long>{5000});
    EXPECT_FALSE(rig.holder->writeBlocked());
}

// A preload has no window, and is read only by a precise preload's demuxer
// that reads the downloaded header from memory (read-data type 1).
TEST(MDLStorageHolderNgTest, PreloadHasNoWindowAndIsReadOnlyByAPrecisePreload) {
    HolderRig rig(2, 4 * kMiB);
    EXPECT_EQ(rig.holder->queryStorageStateI(kStoStateFreeSize, nullptr), INT64_MAX);
    // The data sits at 2 MiB with nothing before it. It stays in the cache through all the cases
    // below, so a read of 0 there means the read was refused, not that the bytes are missing.
    EXPECT_EQ(rig.write(2 * kMiB, 1000), 1000);
    int64_t start = 0;
    int len = 0;
    // A nonzero result says there is no pre-read window; the two outputs are not looked at.
    EXPECT_NE(rig.holder->getPreReadWin(start, len), 0);
    MDLFFDemuxerHolder* demuxer = MDLFFDemuxerHolder::getInstance();
    struct Case {
        const char* config;
        int read;
    };
    // Both settings must be 1 together. The cases try neither, each one alone and then both, and
    // just the last may read.
    for (const Case& c : {Case{"{}", 0}, Case{"{\"enable\":1,\"read_data_type\":0}", 0},
                          Case{"{\"enable\":0,\"read_data_type\":1}", 0},
                          Case{"{\"enable\":1,\"read_data_type\":1}", 10}}) {
        SCOPED_TRACE(c.config);
        // The demuxer holder is one shared instance, so its configuration outlives a case.
        // Resetting it before each parse keeps the settings of one case out of the next, and the
        // reset after the loop keeps them out of later tests.
        demuxer->resetForTesting();
        ASSERT_TRUE(demuxer->parseConfig(c.config));
        Bytes got(10);
        EXPECT_EQ(rig.holder->readAt(got.data(), 10, 2 * kMiB), c.read);
        if (c.read > 0) EXPECT_EQ(got, pattern(2 * kMiB, 10));
    }
    demuxer->resetForTesting();
}

// Calls the two decision methods directly on a holder that has read nothing, so its reader is at
// 0. One context is reused: a field not set again keeps its value from the step before, which is
// how `fileMode` stays true to the end.
TEST(MDLStorageHolderNgTest, FlushAndKeepDecisions) {
    MDLTaskConfig config;
    config.cacheSize = 1000;
    FakeStoHost host;
    auto cache = std::make_shared<MDLStoCacheShared>("key", 1, nullptr, 16, false, &host);
    MDLStorageHolderNg holder(cache, 1, 1);
    holder.init(config);
    MDLStoCacheCtrlCtx ctx;
    ctx.fileMode = true;
    ctx.finished = true;
    ctx.off = 1000;
    ctx.end = 2000;
    holder.updateStoCtrlOfFlush(ctx);
    EXPECT_FALSE(ctx.flushYes); // at or beyond the cache size: never flushed
    ctx.off = 0;
    ctx.end = 900;
    // The range 0 to 900 lies below the cache size of 1000 and is finished, so the answer has to
    // turn from false to true. The next step changes nothing but `finished` and has to turn it
    // back.
    holder.updateStoCtrlOfFlush(ctx);
    EXPECT_TRUE(ctx.flushYes);
    ctx.finished = false; // unfinished inside the pre-read window
    holder.updateStoCtrlOfFlush(ctx);
    EXPECT_FALSE(ctx.flushYes);
    // Keep: inside the window stays, far beyond it goes.
    ctx.off = 0;
    ctx.end = 262144;
    holder.updateStoCtrlOfCache(ctx);
    EXPECT_TRUE(ctx.cacheYes);
    ctx.off = 10 * kMiB;
    ctx.end = ctx.off + 262144;
    holder.updateStoCtrlOfCache(ctx);
    EXPECT_FALSE(ctx.cacheYes);
}

// --- storage manager

TEST(MDLStorageMgrTest, HoldersOfOneKeyShareACache) {
    // With no file manager the caches live in memory. Type 1 is a play and type 2 a preload, and
    // both kinds of holder may share the cache of one key.
    PoolScope pool;
    MDLStorageMgr manager(nullptr);
    MDLStorageHolder* first = manager.getStoHandler("key", 1, 1);
    MDLStorageHolder* second = manager.getStoHandler("key", 2, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(static_cast<MDLStorageHolderNg*>(first)->cache(), static_cast<MDLStorageHolderNg*>(second)->cache());
    // The second request found the first one's cache, which counts as one reuse. The preload is
    // left out of the play task count.
    EXPECT_EQ(manager.reuseStos(), 1u);
    EXPECT_EQ(manager.curPlayTasks(), 1);
    // An empty key or an unknown task type yields null instead of a holder, so callers have to
    // check the result.
    EXPECT_EQ(manager.getStoHandler("", 1, 3), nullptr);
    EXPECT_EQ(manager.getStoHandler("key", 5, 3), nullptr);
    // The caller owns the returned holder and may delete it directly; handing it to
    // releaseStoHandler() is the other way to end its use.
    delete first;
    delete second;
    // Without list references the cache died with its holders.
    EXPECT_EQ(manager.findStorage("key", ""), nullptr);
    MDLStorageHolder* third = manager.getStoHandler("key", 1, 3);
    // Two caches were built for the same key, one for the first holder and one for the third. The
    // reuse and the two rejected requests do not count as new.
    EXPECT_EQ(manager.newStos(), 2u);
    delete third;
}

TEST(MDLStorageMgrTest, PlayListKeepsTheMostRecent) {
    PoolScope pool;
    auto size = setting(storageConfig().sto_play_lru_size, 2);
    MDLStorageMgr manager(nullptr);
    // Each holder is deleted at once, so a cache survives through the list's reference alone. With
    // size 2 the list goes A, then B A, then C B (A drops out), then A C with a newly built A,
    // which leaves B gone.
    for (const char* key : {"A", "B", "C", "A"}) delete manager.getStoHandler(key, 1, 1);
    EXPECT_EQ(manager.playListSize(), 2u);
    EXPECT_NE(manager.findStorage("A", ""), nullptr);
    EXPECT_NE(manager.findStorage("C", ""), nullptr);
    EXPECT_EQ(manager.findStorage("B", ""), nullptr);
}

// Follows preload P through three play starts of other keys: X brings its age to 1, Y to 2, and Q
// to the limit of 3.
TEST(MDLStorageMgrTest, PreloadAgesOutAfterPlayStarts) {
    PoolScope pool;
    auto size = setting(storageConfig().sto_preload_lru_size, 4);
    auto autoCache = setting(storageConfig().sto_enable_task_auto_cache, 1);
    auto age = setting(storageConfig().sto_preload_task_age, 3);
    MDLStorageMgr manager(nullptr);
    delete manager.getStoHandler("P", 2, 1);
    delete manager.getStoHandler("Q", 2, 1);
    delete manager.getStoHandler("X", 1, 2);
    delete manager.getStoHandler("Y", 1, 3);
    EXPECT_NE(manager.findStorage("P", ""), nullptr);
    delete manager.getStoHandler("Q", 1, 4); // playing Q drops it from the preload list
    // Q has left the preload list, and no play list size was set here, so nothing keeps its cache
    // once the play holder is deleted.
    EXPECT_EQ(manager.findStorage("Q", ""), nullptr);
    EXPECT_EQ(manager.findStorage("P", ""), nullptr); // third play start of another key
}

// Each list holds its size, the limit included; a key played (or preloaded)
// again moves to the front of its list, so the least recently used one goes.
TEST(MDLStorageMgrTest, EachListEvictsItsLeastRecentlyUsedKey) {
    constexpr int kPlay = 1, kPreload = 2;
    struct Case {
        int type; // the list: the task type that fills it
        std::vector<const char*> uses;
        std::vector<const char*> kept, dropped;
    };
    // All cases run with a list size of 2. In A B A C the second A moves ahead of B, so C pushes
    // out B, whereas in A B C it pushes out A. Using A three times must still take a single place.
    const Case cases[] = {
        {kPlay, {"A", "B"}, {"A", "B"}, {}},
        {kPlay, {"A", "B", "C"}, {"B", "C"}, {"A"}},
        {kPlay, {"A", "B", "A", "C"}, {"A", "C"}, {"B"}},
        {kPlay, {"A", "A", "A"}, {"A"}, {}},
        {kPreload, {"P", "Q"}, {"P", "Q"}, {}},
        {kPreload, {"P", "Q", "R"}, {"Q", "R"}, {"P"}},
        {kPreload, {"P", "Q", "P", "R"}, {"P", "R"}, {"Q"}},
    };
    for (const Case& c : cases) {
        // The pool, the settings and the manager are built anew for every case, so no cached key
        // carries over. The manager is declared last and so is destroyed while the settings and
        // the pool still exist.
        PoolScope pool;
        auto& config = storageConfig();
        auto size = setting(c.type == kPlay ? config.sto_play_lru_size : config.sto_preload_lru_size, 2);
        // Preloads are kept only with the task auto cache on.
        auto autoCache =
            setting(config.sto_enable_task_auto_cache, c.type == kPreload ? 1 : config.sto_enable_task_auto_cache.get());
        MDLStorageMgr manager(nullptr);
        std::string trace = c.type == kPlay ? "plays " : "preloads ";
        for (const char* key : c.uses) {
            // Collects the keys in order of use, so that a failure names the sequence, for example
            // "plays ABAC".
            trace += key;
            delete manager.getStoHandler(key, c.type, 1);
        }
        SCOPED_TRACE(trace);
        // Comparing the size as well as looking up the keys catches an extra or doubled entry that
        // the lookups would miss.
        EXPECT_EQ(c.type == kPlay ? manager.playListSize() : manager.preloadListSize(), c.kept.size());
        for (const char* key : c.kept) EXPECT_NE(manager.findStorage(key, ""), nullptr) << key;
        for (const char* key : c.dropped) EXPECT_EQ(manager.findStorage(key, ""), nullptr) << key;
    }
}

// A preload is dropped at the play start that brings its age to the limit.
TEST(MDLStorageMgrTest, APreloadAgesOutAtTheLimitExactly) {
    // Two plays leave the age one below the limit of 3 and the preload stays; the third reaches
    // the limit and removes it. Together they pin the comparison to "at the limit", not "above
    // it".
    for (int plays : {2, 3}) {
        SCOPED_TRACE(plays);
        PoolScope pool;
        auto size = setting(storageConfig().sto_preload_lru_size, 4);
        auto autoCache = setting(storageConfig().sto_enable_task_auto_cache, 1);
        auto age = setting(storageConfig().sto_preload_task_age, 3);
        MDLStorageMgr manager(nullptr);
        delete manager.getStoHandler("P", 2, 1);
        // Every play uses another key, X0, X1 and so on, none of them P, because playing P itself
        // would take it off the preload list whatever its age.
        for (int i = 0; i < plays; ++i) delete manager.getStoHandler(("X" + std::to_string(i)).c_str(), 1, 2);
        EXPECT_EQ(manager.findStorage("P", "") != nullptr, plays < 3);
        EXPECT_EQ(manager.preloadListSize(), plays < 3 ? 1u : 0u);
    }
}

// Under memory pressure the lists shrink from their oldest entries down to
// their minimum sizes, preloads first, and stop as soon as memory suffices.
TEST(MDLStorageMgrTest, APartialClearTrimsToTheMinimumsUnlessMemorySuffices) {
    // `preloads` and `plays` are the list sizes expected after the clear, starting from three
    // each. `result` tells whether memory suffices at the end, not whether anything was dropped:
    // the first case trims four entries and still returns false.
    struct Case {
        bool sufficient;
        int minPreload, minPlay;
        size_t preloads, plays;
        bool result;
    };
    // In the last case memory suffices before the call, yet one preload goes. The check therefore
    // comes after a drop, and the clear stops there with two preloads and all three plays left.
    const Case cases[] = {
        {false, 1, 1, 1u, 1u, false}, // trimmed to the minimums, still short
        {false, 0, 2, 0u, 2u, false},
        {false, 3, 3, 3u, 3u, false}, // at the minimums already: nothing goes
        {true, 0, 1, 2u, 3u, true},   // the first drop is enough
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sufficient << " " << c.minPreload << "/" << c.minPlay);
        PoolScope pool;
        // Both lists get room for 5, more than the three keys put in each, so that the clear alone
        // can remove an entry.
        auto preloadSize = setting(storageConfig().sto_preload_lru_size, 5);
        auto playSize = setting(storageConfig().sto_play_lru_size, 5);
        auto minPreload = setting(storageConfig().sto_min_preload_lru_size, c.minPreload);
        auto minPlay = setting(storageConfig().sto_min_play_lru_size, c.minPlay);
        auto autoCache = setting(storageConfig().sto_enable_task_auto_cache, 1);
        MDLStorageMgr manager(nullptr);
        for (const char* key : {"P1", "P2", "P3"}) delete manager.getStoHandler(key, 2, 1);
        for (const char* key : {"A", "B", "C"}) delete manager.getStoHandler(key, 1, 2);
        ASSERT_EQ(manager.preloadListSize(), 3u);
        ASSERT_EQ(manager.playListSize(), 3u);
        MDLStoBlockPool* blocks = MDLStoBlockPool::instance();
        // The limit is set around what is in use now. With 1000 bytes used, the short case allows
        // 1998, whose half of 999 is below the use; the sufficient case has a half that lies one
        // piece above it.
        const int64_t used = blocks->curBlocksSize();
        // Sufficient: the used bytes below half the maximum; short: at or above it.
        blocks->configure(c.sufficient ? 2 * used + 2 * kStoPieceSize : 2 * used - 2, 5242880, false, 0);
        // Confirms that the limit produced the intended memory state, without which the results
        // below would prove nothing.
        ASSERT_EQ(blocks->isMemSufficient(), c.sufficient);
        EXPECT_EQ(manager.clearPartialCachedStoreages(), c.result);
        EXPECT_EQ(manager.preloadListSize(), c.preloads);
        EXPECT_EQ(manager.playListSize(), c.plays);
        if (c.preloads < 3) EXPECT_EQ(manager.findStorage("P1", ""), nullptr) << "the oldest preload went first";
        if (c.plays < 3) EXPECT_EQ(manager.findStorage("A", ""), nullptr) << "the oldest play went first";
    }
}

TEST(MDLStorageMgrTest, IoLimitStates) {
    {
        // A manager whose worker was not started reports state 0 even after 1 GiB of writes.
        MDLStorageMgr manager(nullptr);
        manager.addIoWriteBytes(1 << 30);
        EXPECT_EQ(manager.getIoLimitState(), 0);
    }
    auto upper = setting(storageConfig().sto_io_write_limit_kb_th2, 1);
    MDLStorageMgr manager(nullptr);
    manager.start(); // counting begins once the worker runs, however late its thread starts
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Bytes added before the worker runs are not counted, and one add of 600 bytes is below the
    // limit of 1 KB, so the loop keeps adding until state 2 shows. The deadline keeps a failure
    // from hanging the test.
    while (manager.getIoLimitState() != 2 && std::chrono::steady_clock::now() < deadline) {
        manager.addIoWriteBytes(600);
        // Leaves right after the add that reached the limit, so that the final check follows
        // without a pause in between.
        if (manager.getIoLimitState() == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(manager.getIoLimitState(), 2);
}

// Asks the system itself for the names of this process's threads: Linux keeps one directory per
// thread here, with the name in its `comm` file. The list is empty if the directory cannot be
// opened, so a search in it then fails.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and "..", which are not threads.
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // getline() drops the newline that ends the name. A thread that exits between the listing
        // and the open leaves an empty name, which does no harm to the search.
        std::getline(in, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

// The loader stops its storage before its file manager frees the cache
// files: the close deletes the holders given back (each flushes what it
// wrote) and every cache gives its file back, so that no flush reaches a
// freed file afterwards. A start after it runs the storage thread again.
class MDLStorageMgrCloseTest : public zvtest::FileManagerFixture {};

TEST_F(MDLStorageMgrCloseTest, TheCloseFlushesAndGivesBackEveryCacheFileBeforeTheFilesClose) {
    PoolScope pool;
    MDLFileManager& files = open();
    MDLStorageMgr manager(&files);
    ASSERT_EQ(manager.startWorker(), 0);
    const int64_t size = 3 * kMiB;
    MDLTaskConfig config;
    // The same key as the one given to getStoHandler(); the file is looked up by it again at the
    // end.
    config.fileKey = "closing";
    auto* released = static_cast<MDLStorageHolderNg*>(manager.getStoHandler("closing", 1, 1));
    auto* held = static_cast<MDLStorageHolderNg*>(manager.getStoHandler("closing", 1, 2));
    released->init(config);
    held->init(config);
    // The rest of the test is about giving the file back, so the cache must really have one at
    // this point.
    ASSERT_TRUE(released->cache()->isFileMode());
    released->setFileSize(size);
    // By the scale seen above, where 2048 gives 2 MiB, this window is 4 MiB and covers the whole 3
    // MiB, so the single write below is taken in full with no reader to move the window.
    released->setNonBlockRange(0, 4096);
    released->startDownload(0, -1);
    Bytes data = pattern(0, static_cast<size_t>(size));
    ASSERT_EQ(released->writeAt(data.data(), static_cast<unsigned long>(size), 0), size);
    // Ownership passes to the manager here and the pointer must not be used again. `held` is kept
    // on purpose, so that the close also meets a cache that is still in use.
    manager.releaseStoHandler(released);
    manager.close();
    EXPECT_EQ(manager.relHds(), 1u) << "the holder given back is gone";
    EXPECT_FALSE(held->cache()->isFileMode()) << "the cache still held gave its file back";
    // Opens the file afresh through the file manager, so its size shows what reached the disk and
    // not what a cache remembers.
    MDLFileReadWrite* file = files.getFileReadWrite("closing", nullptr, 1, false, 0, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->seek_l(0, MDLFileReadWrite::kSeekCacheEnd), size) << "what was written is on disk";
    files.releaseFileReadWrite(file, true);
    // The files are closed while `held` still exists, the order the loader uses. Deleting the
    // holder first would not show that its cache has let go of the file.
    files.close_l();
    delete held; // its cache has no file left to touch
    EXPECT_EQ(manager.startWorker(), 0);
    EXPECT_EQ(manager.workerName(), "Storage");
}

// Two holders of one key on real threads: a downloader writes through the
// play holder, a reader reads through a second play holder, the worker runs.
TEST(MDLStorageMgrConcurrencyTest, TwoHoldersOfOneKey) {
    PoolScope pool;
    MDLStorageMgr manager(nullptr);
    ASSERT_EQ(manager.startWorker(), 0);
    EXPECT_EQ(manager.workerName(), "Storage");
    // workerName() is the manager's own word; this checks that a thread of that name exists in the
    // process. It is read once with no retry, so the thread must carry its name by now.
    const auto names = threadNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "Storage"), names.end());
    // Not a multiple of either chunk size, so both sides end on a partial one: 3158073 bytes make
    // 63 writes of 50000 and a last one of 8073, if none is cut short.
    const int64_t size = 3 * kMiB + 12345;
    auto* writer = static_cast<MDLStorageHolderNg*>(manager.getStoHandler("shared", 1, 1));
    auto* reader = static_cast<MDLStorageHolderNg*>(manager.getStoHandler("shared", 1, 2));
    MDLTaskConfig config;
    writer->init(config);
    reader->init(config);
    writer->setFileSize(size);
    // No one reads through the writer's holder, so its window is not moved along by reads and has
    // to be large enough from the start.
    writer->setNonBlockRange(0, 64 * 1024); // the writer's own window covers the resource
    writer->startDownload(0, -1);
    std::atomic<bool> failed{false};
    std::thread download([&] {
        int64_t off = 0;
        while (off < size && !failed) {
            const int len = static_cast<int>(std::min<int64_t>(50000, size - off));
            Bytes data = pattern(off, static_cast<size_t>(len));
            const int n = writer->writeAt(data.data(), static_cast<unsigned long>(len), off);
            if (n < 0) failed = true;
            // Advances by what was accepted, so the rest of a shortened write is sent again from
            // its own offset. A negative result moves `off` back, but `failed` ends the loop
            // before it is used.
            off += n;
            if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (static_cast<int64_t>(got.size()) < size && std::chrono::steady_clock::now() < deadline) {
        Bytes part(40000);
        // Reads on from the end of what has been collected, so a short read leaves no gap. A
        // result of 0 or less means nothing is there yet, and the same offset is tried again.
        const int n = reader->readAt(part.data(), part.size(), static_cast<long long>(got.size()));
        if (n > 0) {
            got.insert(got.end(), part.begin(), part.begin() + n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The thread uses locals of this function by reference, so it must end before they do. The
    // join also has to precede the ASSERT, which may return early, and destroying a thread that is
    // still joinable ends the program.
    download.join();
    EXPECT_FALSE(failed);
    ASSERT_EQ(static_cast<int64_t>(got.size()), size);
    EXPECT_TRUE(got == pattern(0, static_cast<size_t>(size)));
    manager.releaseStoHandler(writer);
    manager.releaseStoHandler(reader);
    // Holders given back are deleted by the worker at a time of its own, so the count is polled,
    // for up to 6000 x 5 ms = 30 s. Once both are gone, no play task may remain counted.
    for (int i = 0; i < 6000 && manager.relHds() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(manager.relHds(), 2u);
    EXPECT_EQ(manager.curPlayTasks(), 0);
}

} // namespace
