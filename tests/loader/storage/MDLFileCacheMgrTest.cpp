/*
 * Checks the in-memory record of one cached file and the registry that finds such records by key,
 * path or directory. The record tests feed ranges, sizes and cache ends in by hand and read back
 * derived offsets and the info text. The registry tests then cover lookup and removal, the
 * separate index of files on disk, and reads while another thread updates a record.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "loader/storage/MDLStorageFunctions.h"
#include "loader/storage/file/MDLFileCacheMgr.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "tests/loader/storage/StorageTestUtil.h"

using namespace com::xq::zvm::mdlv2;

namespace {

TEST(SFileCache, QuickCacheEndFollowsTouchingRanges) {
    SFileCache entry("k", "/c/k.mdl");
    // 77 matches no range bound below, so the last check can only pass on the stored value.
    entry.setCacheEnd(77);
    // The first two ranges touch at 100, so offset 150 runs on to 300; 350 lies in the gap before
    // 400 and comes back unchanged.
    entry.updateRanges([](std::vector<MDLPairValue>& r) { r = {{0, 100}, {100, 300}, {400, 500}}; });
    EXPECT_EQ(entry.QuickGetCacheEnd(150), 300);
    EXPECT_EQ(entry.QuickGetCacheEnd(350), 350);
    EXPECT_EQ(entry.QuickGetCacheEnd(450), 500);
    EXPECT_EQ(entry.QuickGetCacheEnd(0), 77) << "offset 0 is the stored cache end";
}

TEST(SFileCache, SizeHolesAndInfoText) {
    SFileCache entry("k", "/c/k.mdl");
    int64_t holes = 0;
    int64_t end = 0;
    EXPECT_EQ(entry.GetDiskEmptyHoleInfo(holes, end), -1);
    int64_t cacheEnd = -1;
    entry.setCacheEnd(10);
    EXPECT_EQ(entry.GetCacheInfoStr(cacheEnd), "10,0,k,/c/k.mdl");
    entry.SetOriginalFileSize(500);
    entry.SetOriginalFileSize(-1);
    EXPECT_EQ(entry.originalSize(), 500);
    EXPECT_EQ(entry.GetCacheInfoStr(cacheEnd), "10,500,k,/c/k.mdl");
    EXPECT_EQ(cacheEnd, 10);
    SFileCache anonymous("", "");
    EXPECT_EQ(anonymous.GetCacheInfoStr(cacheEnd), "");
}

class FakeMemoryInfo : public MDLStorageMemoryInfo {
public:
    // Answers at offset 10 alone, so a total of 100 proves that the query was made at the cache
    // end: 10 + 90.
    int64_t bufferedSize(const char*, int64_t off) override { return off == 10 ? 90 : 0; }
    int64_t totalMemSize() override { return 0; }
};

TEST(SFileCache, InfoTextAddsBytesStillBuffered) {
    FakeMemoryInfo info;
    setStorageMemoryInfo(&info);
    zvtest::SlotOverride<MDLIntSlot, int32_t> fix(storageConfig().sto_fix_cache_size_miss, 2);
    SFileCache entry("k", "/c/k.mdl");
    entry.setCacheEnd(10);
    int64_t cacheEnd = 0;
    EXPECT_EQ(entry.GetCacheInfoStr(cacheEnd), "100,0,k,/c/k.mdl");
    {
        zvtest::SlotOverride<MDLIntSlot, int32_t> deadLock(storageConfig().sto_fix_cinfo_dead_lock, 1);
        EXPECT_EQ(entry.GetCacheInfoStr(cacheEnd), "10,0,k,/c/k.mdl");
    }
    // The provider is a local registered by pointer, so it has to be unregistered before the test
    // returns.
    setStorageMemoryInfo(nullptr);
}

TEST(CFileCacheMgr, LookupsByKeyPathAndDirectory) {
    CFileCacheMgr registry;
    auto entry = std::make_shared<SFileCache>("k", "/cache/a/k.mdl");
    registry.AddFileCache("k", entry);
    registry.AddFileCache("n", nullptr);
    EXPECT_EQ(registry.GetFileCache("n"), nullptr);
    EXPECT_EQ(registry.GetFileCache(""), nullptr);
    EXPECT_EQ(registry.GetFileCache("k"), entry);
    EXPECT_EQ(registry.GetFileCache("k", "/cache/a/k.mdl"), entry);
    // Paths are compared exactly: a trailing slash misses, and an empty path matches nothing,
    // while an empty directory below matches any.
    EXPECT_EQ(registry.GetFileCache("k", "/cache/a/k.mdl/"), nullptr);
    EXPECT_EQ(registry.GetFileCache("k", ""), nullptr);
    EXPECT_EQ(registry.GetFileCacheWithDirPath("k", "/cache/a"), entry);
    EXPECT_EQ(registry.GetFileCacheWithDirPath("k", ""), entry);
    EXPECT_EQ(registry.GetFileCacheWithDirPath("k", "/cache/b"), nullptr);

    EXPECT_EQ(registry.DelFileCache("k", "/cache/b/k.mdl"), 0);
    EXPECT_EQ(registry.GetFileCache("k"), entry) << "an entry of another path stays";
    registry.DelFileCache("k", "/cache/a/k.mdl");
    EXPECT_EQ(registry.GetFileCache("k"), nullptr);
    registry.AddFileCache("k", entry);
    registry.DelFileCache(nullptr, nullptr);
    // An empty path removes the key's entry wherever it lies.
    registry.DelFileCache("k", std::string());
    EXPECT_EQ(registry.GetFileCache("k"), nullptr);
}

TEST(CFileCacheMgr, DiskIndex) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        CFileCacheMgr registry(mode);
        registry.AddDiskFile("k", "/cache/a/k.mdl");
        registry.AddDiskFile(nullptr, "/x");
        EXPECT_TRUE(registry.DiskFileExist("k", "/cache/a"));
        EXPECT_TRUE(registry.DiskFileExist("k", ""));
        EXPECT_FALSE(registry.DiskFileExist("k", "/cache/b"));
        EXPECT_FALSE(registry.DiskFileExist("other", ""));
        registry.DelFileCache("k", "/cache/a/k.mdl");
        EXPECT_EQ(registry.DiskFileExist("k", ""), mode == 0) << "save-disk mode drops the disk pair with the entry";
        // In mode 1 the pair is already gone, so this also covers removing an absent one.
        registry.DelDiskFile("k", "/cache/a/k.mdl");
        EXPECT_FALSE(registry.DiskFileExist("k", ""));
    }
}

TEST(CFileCacheMgrConcurrency, EntriesAreReadWhileFilesUpdateThem) {
    CFileCacheMgr registry;
    auto entry = std::make_shared<SFileCache>("k", "/c/k.mdl");
    registry.AddFileCache("k", entry);
    std::thread writer([&] {
        for (int64_t i = 1; i <= 2000; ++i) {
            entry->setCacheEnd(i * 10);
            entry->SetOriginalFileSize(i);
            // Each upper bound is a multiple of 10 and the gap of 5 keeps the ranges apart, so a
            // lookup at 1 gives i * 10, or 1 while no range is set.
            entry->updateRanges([i](std::vector<MDLPairValue>& r) { r = {{0, i * 10}, {i * 10 + 5, i * 20}}; });
        }
    });
    int64_t last = 0;
    for (int i = 0; i < 2000; ++i) {
        auto found = registry.GetFileCache("k");
        ASSERT_TRUE(found);
        const int64_t end = found->QuickGetCacheEnd(1);
        EXPECT_TRUE(end == 1 || end % 10 == 0);
        int64_t cacheEnd = 0;
        EXPECT_FALSE(found->GetCacheInfoStr(cacheEnd).empty());
        // The writer only raises the cache end, so a smaller value than last time would be a stale
        // or torn read.
        EXPECT_GE(cacheEnd, last);
        last = cacheEnd;
    }
    writer.join();
    EXPECT_EQ(entry->QuickGetCacheEnd(0), 20000);
}

} // namespace
