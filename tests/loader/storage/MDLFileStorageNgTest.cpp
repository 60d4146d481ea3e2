// Whole and block file storage, the Ng cache file and the Ng file manager.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "FileManagerTestUtil.h"
#include "StorageTestUtil.h"
#include "loader/storage/file/MDLFileMeta.h"
#include "loader/storage/file/MDLFileReadWriteNg.h"
#include "loader/storage/file/MDLFileStorage.h"
#include "loader/storage/file/MDLStorageStatistics.h"
#include "loader/storage/filemanager/MDLFileManagerNg.h"

using namespace com::xq::zvm::mdlv2;
using zvtest::pattern;
using zvtest::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kBlock = 1000;
using Pairs = std::vector<std::pair<int64_t, int64_t>>; // (offset, length)

Pairs claimed(const MDLFileMeta& meta) {
    std::vector<MDLPairValue> ranges;
    meta.queryDiskRanges(ranges);
    Pairs out;
    for (const MDLPairValue& r : ranges) out.emplace_back(r.first, r.second);
    return out;
}

// Runs `write` with writes past `limit` bytes of a file refused (a short or
// failed write, as on a full disk).
template <class F>
auto withFileSizeLimit(rlim_t limit, F write) -> decltype(write()) {
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = old;
    small.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &small);
    auto result = write();
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);
    return result;
}

// A block file of `slots` slots of 1000 bytes whose resource is 10000 bytes.
struct BlockFile {
    explicit BlockFile(int slots) {
        meta->SetBlockSize(kBlock);
        meta->SetMaxBlockCnt(static_cast<uint32_t>(slots));
        meta->SetOriginalFileSize(10000);
        meta->SetFileStorageType(kStorageBlockFile);
        fd = open(dir.file("data.mdl").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        storage.setFd(fd);
        storage.setFileStat(stat);
    }
    ~BlockFile() {
        if (fd >= 0) close(fd);
    }
    int64_t writeBlock(int index, bool& eliminated) {
        const Bytes data = pattern(index * kBlock, kBlock);
        return storage.Write(data.data(), index * kBlock, kBlock, eliminated);
    }
    std::vector<int> mapped() {
        std::vector<int> out;
        for (int i = 0; i < 10; ++i) {
            if (meta->BlockExist(i)) out.push_back(i);
        }
        return out;
    }

    TempDir dir;
    std::shared_ptr<MDLFileMeta> meta = std::make_shared<MDLFileMeta>();
    std::shared_ptr<StorageFileStat> stat = std::make_shared<StorageFileStat>();
    MDLBlockFileStorage storage{meta};
    int fd = -1;
};

TEST(MDLBlockFileStorageTest, EvictionTable) {
    struct Case {
        std::vector<int> blocks;
        int64_t readPos;
        int newBlock;
        int evicted; // -1: the piece is dropped
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4}, 3500, 5, 1},  // first block below the reader that is not block 0
        {{0, 1, 2, 3, 4}, 200, 5, -1},  // nothing below the reader; the new block is above the highest
        {{0, 2, 3, 4, 5}, 200, 1, 5},   // the highest block lies above both the new block and the reader
        {{0, 1, 2, 3, 4}, 4500, 9, 1},  // block 0 is never evicted
    };
    for (const Case& c : cases) {
        BlockFile file(5);
        bool eliminated = false;
        for (int block : c.blocks) ASSERT_EQ(file.writeBlock(block, eliminated), kBlock);
        ASSERT_FALSE(eliminated);
        file.storage.UpdateReadPos(c.readPos);
        const int64_t written = file.writeBlock(c.newBlock, eliminated);
        std::vector<int> expected = c.blocks;
        if (c.evicted < 0) {
            EXPECT_EQ(written, 0);
            EXPECT_FALSE(eliminated);
            EXPECT_EQ(file.stat->bf_blkfull_wr_f_size.load(), static_cast<uint64_t>(kBlock));
            EXPECT_EQ(file.meta->GetContinueLength(c.newBlock * kBlock), 0);
        } else {
            EXPECT_EQ(written, kBlock);
            EXPECT_TRUE(eliminated);
            EXPECT_EQ(file.storage.eliminateStart(), c.evicted * kBlock);
            EXPECT_EQ(file.storage.eliminateEnd(), (c.evicted + 1) * kBlock);
            EXPECT_EQ(file.meta->GetContinueLength(c.evicted * kBlock), 0);
            expected.erase(std::find(expected.begin(), expected.end(), c.evicted));
            expected.push_back(c.newBlock);
            std::sort(expected.begin(), expected.end());
            // The evicted slot now holds the new block's bytes.
            Bytes got(kBlock);
            int status = -1;
            EXPECT_EQ(file.storage.Read(got.data(), c.newBlock * kBlock, kBlock, status), kBlock);
            EXPECT_EQ(got, pattern(c.newBlock * kBlock, kBlock));
        }
        EXPECT_EQ(file.mapped(), expected) << "new block " << c.newBlock;
    }
}

TEST(MDLBlockFileStorageTest, ReadSplitsAtBlockBoundaries) {
    BlockFile file(5);
    bool eliminated = false;
    ASSERT_EQ(file.writeBlock(1, eliminated), kBlock); // slot 0 holds block 1
    ASSERT_EQ(file.writeBlock(0, eliminated), kBlock); // slot 1 holds block 0
    Bytes got(1500);
    int status = -1;
    EXPECT_EQ(file.storage.Read(got.data(), 200, 1500, status), 1500);
    EXPECT_EQ(got, pattern(200, 1500));
    // An uncached offset: nothing, and no failure counted.
    EXPECT_EQ(file.storage.Read(got.data(), 5000, 10, status), 0);
    EXPECT_EQ(status, MDLWholeFileStorage::kNoData);
    EXPECT_EQ(file.stat->plrd_disk_fail_cnt.load(), 0u);
}

TEST(MDLWholeFileStorageTest, FailedWriteLeavesNoRange) {
    TempDir dir;
    const std::string path = dir.file("data.mdl");
    zvtest::writeFileBytes(path, Bytes(10));
    auto meta = std::make_shared<MDLFileMeta>();
    MDLWholeFileStorage storage(meta);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); // writes fail
    storage.setFd(fd);
    const Bytes data = pattern(0, 100);
    bool eliminated = false;
    EXPECT_LT(storage.Write(data.data(), 0, 100, eliminated), 0);
    EXPECT_EQ(meta->GetContinueLength(0), 0);
    close(fd);
    // Without a descriptor nothing is written or recorded either.
    storage.setFd(-1);
    EXPECT_LE(storage.Write(data.data(), 0, 100, eliminated), 0);
    EXPECT_EQ(meta->GetContinueLength(0), 0);
}

// A write the file system takes only in part (the file size limit here)
// records only what was stored.
TEST(MDLWholeFileStorageTest, ShortWriteRecordsOnlyTheStoredBytes) {
    TempDir dir;
    auto meta = std::make_shared<MDLFileMeta>();
    MDLWholeFileStorage storage(meta);
    const int fd = open(dir.file("data.mdl").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    storage.setFd(fd);
    const Bytes data = pattern(1000, 1000);
    bool eliminated = false;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = old;
    small.rlim_cur = 1500;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int64_t written = storage.Write(data.data(), 1000, 1000, eliminated);
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(written, 500);
    EXPECT_EQ(meta->GetContinueLength(1000), 500);
    EXPECT_EQ(meta->GetContinueLength(1500), 0);
    close(fd);
}

// A block file whose data file is cut short: a read stops at the cut and says so.
TEST(MDLBlockFileStorageTest, ReadStopsWhereTheSlotDataEnds) {
    BlockFile file(3);
    bool eliminated = false;
    for (int block : {0, 1, 2}) ASSERT_EQ(file.writeBlock(block, eliminated), kBlock);
    ASSERT_EQ(ftruncate(file.fd, 2500), 0); // slot 2 (block 2) keeps its first 500 bytes
    Bytes got(3000, 0xEE);
    int status = -1;
    EXPECT_EQ(file.storage.Read(got.data(), 0, 3000, status), 2500);
    EXPECT_EQ(status, MDLWholeFileStorage::kNoData);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 2500), pattern(0, 2500));
    EXPECT_EQ(Bytes(got.begin() + 2500, got.end()), Bytes(500, 0xEE)) << "nothing past the cut is filled";
    status = -1;
    EXPECT_EQ(file.storage.Read(got.data(), 1000, 1000, status), 1000) << "a whole slot before the cut";
    EXPECT_EQ(status, MDLWholeFileStorage::kOk);
}

// A write the disk refuses takes back what it claimed in its block; what the
// block held before stays, and a block left empty frees its slot.
TEST(MDLBlockFileStorageTest, RefusedWriteTakesBackOnlyItsOwnClaim) {
    struct Case {
        const char* name;
        Pairs before;      // written first, on a writable file
        int64_t offset;    // then this write is refused (a read-only descriptor)
        int64_t length;
        std::vector<int> mapped;
        Pairs after;
    };
    const Case cases[] = {
        {"new block", {{0, 1000}}, 4000, 1000, {0}, {{0, 1000}}},
        {"mapped block, write over and past its bytes", {{2000, 300}}, 2200, 600, {2}, {{2000, 300}}},
        {"mapped block, write before its bytes", {{2500, 100}}, 2000, 1000, {2}, {{2500, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockFile file(2);
        bool eliminated = false;
        for (const auto& piece : c.before) {
            const Bytes data = pattern(piece.first, static_cast<size_t>(piece.second));
            ASSERT_EQ(file.storage.Write(data.data(), piece.first, piece.second, eliminated), piece.second);
        }
        const int readOnly = open(file.dir.file("data.mdl").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(readOnly, 0);
        file.storage.setFd(readOnly);
        const Bytes data = pattern(c.offset, static_cast<size_t>(c.length));
        EXPECT_LT(file.storage.Write(data.data(), c.offset, c.length, eliminated), 0);
        file.storage.setFd(file.fd);
        close(readOnly);
        EXPECT_EQ(file.mapped(), c.mapped);
        EXPECT_EQ(claimed(*file.meta), c.after);
        EXPECT_EQ(file.meta->GetAvailableBlock(), 1) << "the second slot is free again";
        EXPECT_EQ(file.stat->wr_disk_fail_cnt.load(), 1u);
    }
}

// A write the disk takes only in part (file size limit inside the slot):
// the block claims what was stored, the write ends there, and it reads back.
TEST(MDLBlockFileStorageTest, ShortWriteClaimsWhatTheSlotStored) {
    BlockFile file(4);
    bool eliminated = false;
    ASSERT_EQ(file.writeBlock(0, eliminated), kBlock);
    ASSERT_EQ(file.writeBlock(1, eliminated), kBlock);
    const Bytes data = pattern(7000, 2000);
    // Block 7 goes to slot 2, file offsets 2000..3000; only 2000..2500 fit.
    const int64_t written =
        withFileSizeLimit(2500, [&] { return file.storage.Write(data.data(), 7000, 2000, eliminated); });
    EXPECT_EQ(written, 500);
    EXPECT_EQ(file.mapped(), (std::vector<int>{0, 1, 7}));
    EXPECT_EQ(claimed(*file.meta), (Pairs{{0, 2000}, {7000, 500}}));
    EXPECT_EQ(file.meta->GetAvailableBlock(), 3) << "block 8 took no slot";
    Bytes got(1000);
    int status = -1;
    EXPECT_EQ(file.storage.Read(got.data(), 7000, 1000, status), 500);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 500), pattern(7000, 500));
}

// A refused or short write over bytes stored earlier: the earlier bytes stay
// claimed, and of this write's own bytes only what reached the disk.
TEST(MDLWholeFileStorageTest, RefusedOrShortWriteKeepsEarlierBytes) {
    struct Case {
        const char* name;
        Pairs before;
        rlim_t limit;  // 0: the write is refused (read-only descriptor)
        int64_t expectedResult; // < 0: any failure
        Pairs after;
    };
    // Every case writes 1000..2000.
    const Case cases[] = {
        {"refused, two earlier pieces inside", {{1200, 100}, {1700, 100}}, 0, -1, {{1200, 100}, {1700, 100}}},
        {"short, an earlier piece past the cut", {{1700, 100}}, 1500, 500, {{1000, 500}, {1700, 100}}},
        {"short, an earlier piece across the cut", {{1400, 200}}, 1500, 500, {{1000, 600}}},
        {"short, an earlier piece before the write", {{500, 600}}, 1500, 500, {{500, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto meta = std::make_shared<MDLFileMeta>();
        MDLWholeFileStorage storage(meta);
        const std::string path = dir.file("data.mdl");
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        storage.setFd(fd);
        bool eliminated = false;
        for (const auto& piece : c.before) {
            const Bytes data = pattern(piece.first, static_cast<size_t>(piece.second));
            ASSERT_EQ(storage.Write(data.data(), piece.first, piece.second, eliminated), piece.second);
        }
        const Bytes data = pattern(1000, 1000);
        int64_t written;
        if (c.limit == 0) {
            const int readOnly = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            storage.setFd(readOnly);
            written = storage.Write(data.data(), 1000, 1000, eliminated);
            storage.setFd(fd);
            close(readOnly);
        } else {
            written = withFileSizeLimit(c.limit, [&] { return storage.Write(data.data(), 1000, 1000, eliminated); });
        }
        if (c.expectedResult < 0) {
            EXPECT_LT(written, 0);
        } else {
            EXPECT_EQ(written, c.expectedResult);
        }
        EXPECT_EQ(claimed(*meta), c.after);
        // What is claimed reads back as written.
        for (const auto& range : c.after) {
            Bytes got(static_cast<size_t>(range.second));
            int status = -1;
            EXPECT_EQ(storage.Read(got.data(), range.first, static_cast<long>(range.second), status), range.second);
            EXPECT_EQ(got, pattern(range.first, static_cast<size_t>(range.second)));
        }
        close(fd);
    }
}

TEST(MDLWholeFileStorageTest, BlockCachePoolKeepsThreeBuffers) {
    StoBlockCachePool pool;
    std::vector<uint8_t*> buffers;
    for (int i = 0; i < 4; ++i) buffers.push_back(pool.GetBlockBuffer());
    for (uint8_t* buffer : buffers) pool.RecycleBlockBuffer(buffer);
    EXPECT_EQ(pool.freeCount(), 3u);
    pool.RecycleBlockBuffer(nullptr);
    EXPECT_EQ(pool.freeCount(), 3u);
    uint8_t* again = pool.GetBlockBuffer();
    EXPECT_EQ(pool.freeCount(), 2u);
    pool.RecycleBlockBuffer(again);
}

// --- the Ng cache file

class MDLFileReadWriteNgTest : public ::testing::Test {
protected:
    std::unique_ptr<MDLFileReadWriteNg> make(std::shared_ptr<MDLFileMeta> meta, const std::string& name = "key") {
        return std::unique_ptr<MDLFileReadWriteNg>(
            new MDLFileReadWriteNg(mDir.file(name + ".mdl").c_str(), name.c_str(), std::move(meta), 0, 0, false, 0, 0));
    }
    TempDir mDir;
};

TEST_F(MDLFileReadWriteNgTest, OpenWithoutMetaFails) {
    auto file = make(nullptr);
    EXPECT_EQ(file->open_l(), -1);
}

TEST_F(MDLFileReadWriteNgTest, DataFileWithoutMetaIsTruncated) {
    const std::string path = mDir.file("key.mdl");
    zvtest::writeFileBytes(path, pattern(0, 5000));
    auto file = make(std::make_shared<MDLFileMeta>());
    ASSERT_EQ(file->open_l(), 0);
    EXPECT_EQ(zvtest::readFileBytes(path).size(), 0u);
    file->close_l();
    // A data file the object creates is private.
    auto fresh = make(std::make_shared<MDLFileMeta>(), "fresh");
    ASSERT_EQ(fresh->open_l(), 0);
    EXPECT_EQ(zvtest::fileMode(mDir.file("fresh.mdl")), 0600u);
    fresh->close_l();
}

TEST_F(MDLFileReadWriteNgTest, StorageTypeChoice) {
    struct Case {
        int diskType;
        uint32_t metaBlockSize;
        uint32_t metaSlots;
        uint32_t cacheType;
        int64_t size;
        int expectKind; // 1 whole, 2 block
        uint32_t expectSlots;
        int64_t chosenBlock = 0; // the block size set for disk type 2 (0: picked from the size)
    };
    const int64_t MiB = 1048576;
    // Disk type 2: the window is the smaller of the 50 MiB limit and the
    // size, and takes as many blocks as cover it, a part block included.
    const Case cases[] = {
        {0, 2 * MiB, 5, 0, 20 * MiB, 2, 5},
        {0, 2 * MiB, 5, 0, 8 * MiB, 1, 5},
        {0, 2 * MiB, 5, 4, 20 * MiB, 1, 5},
        {2, 0, 0, 0, 120 * MiB, 2, 25},
        {2, 0, 0, 0, 5 * MiB, 1, 0},
        {2, 0, 0, 0, 6 * MiB, 2, 3},                // exactly three blocks
        {2, 0, 0, 0, 6 * MiB + 1, 2, 4},            // one byte more takes a fourth
        {2, 0, 0, 0, 50 * MiB + 1, 2, 25},          // past the limit: the limit's blocks
        {2, 0, 0, 0, 120 * MiB, 2, 17, 3 * MiB},    // a limit of 16 2/3 blocks
        {2, 0, 0, 0, 2 * MiB, 2, 1, 2 * MiB},       // one whole block
        {2, 0, 0, 0, 2 * MiB - 1, 2, 1, 2 * MiB},   // less than one block still takes one
        {2, 0, 0, 0, 2 * MiB + 1, 2, 2, 2 * MiB},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto meta = std::make_shared<MDLFileMeta>();
        meta->SetBlockSize(c.metaBlockSize);
        meta->SetMaxBlockCnt(c.metaSlots);
        meta->SetCacheType(c.cacheType);
        auto file = make(meta, "k" + std::to_string(n++));
        file->SetDiskBlockFileCfg(2 * MiB, 5, c.diskType, 50, static_cast<int>(c.chosenBlock));
        ASSERT_EQ(file->open_l(), 0);
        file->setOriginalFileSize(c.size);
        EXPECT_EQ(file->storageKind(), c.expectKind) << "size " << c.size << " block " << c.chosenBlock;
        EXPECT_EQ(meta->GetMaxBlockCnt(), c.expectSlots) << "size " << c.size << " block " << c.chosenBlock;
        if (c.diskType == 2 && c.expectKind == 2) {
            EXPECT_EQ(meta->GetBlockSize(), static_cast<uint32_t>(c.chosenBlock ? c.chosenBlock : 2 * MiB));
        }
        file->close_l();
    }
}

TEST_F(MDLFileReadWriteNgTest, BlockFileRefusesWholeTypeAndReportsEviction) {
    auto meta = std::make_shared<MDLFileMeta>();
    meta->SetBlockSize(1000);
    meta->SetMaxBlockCnt(2);
    auto file = make(meta);
    ASSERT_EQ(file->open_l(), 0);
    file->setOriginalFileSize(10000);
    ASSERT_EQ(file->storageKind(), 2);
    EXPECT_EQ(file->SetDiskTypeAndRang(kStorageWholeFile, 0, -1), -1);
    EXPECT_EQ(file->storageKind(), 2);
    for (int block : {0, 1}) {
        const Bytes data = pattern(block * 1000, 1000);
        ASSERT_EQ(file->write_l(data.data(), block * 1000, 1000), 1000);
    }
    EXPECT_FALSE(file->HasDateEliminate());
    file->UpdateReadPos(2500);
    const Bytes data = pattern(2000, 1000);
    ASSERT_EQ(file->write_l(data.data(), 2000, 1000), 1000);
    EXPECT_TRUE(file->HasDateEliminate());
    EXPECT_FALSE(file->HasDateEliminate());
    MDLPairValue range;
    file->GetEliminateEndRange(range);
    EXPECT_EQ(range.first, 1000);
    EXPECT_EQ(range.second, 2000);
    file->close_l();
}

TEST_F(MDLFileReadWriteNgTest, TryChangePathKeepsFileWhenTargetExists) {
    const std::string other = mDir.path() + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    zvtest::writeFileBytes(other + "/key.mdl", Bytes(3));
    auto file = make(std::make_shared<MDLFileMeta>());
    ASSERT_EQ(file->open_l(), 0);
    file->setOriginalFileSize(1000);
    const Bytes data = pattern(0, 100);
    ASSERT_EQ(file->write_l(data.data(), 0, 100), 100);
    EXPECT_EQ(file->TryChangePath(other, 1), -1);
    EXPECT_TRUE(zvtest::fileExists(mDir.file("key.mdl")));
    Bytes got(100);
    EXPECT_EQ(file->read_l(got.data(), 0, 100), 100);
    EXPECT_EQ(got, data);
    file->close_l();
}

// --- the Ng file manager

class MDLFileManagerNgTest : public zvtest::FileManagerFixture {};

TEST_F(MDLFileManagerNgTest, NewObjectsGetTheirStorageConfiguration) {
    MDLFileManagerNg& manager = open<MDLFileManagerNg>();
    EXPECT_TRUE(manager.isDiskNg());
    MDLFileReadWrite* download = manager.getFileReadWrite("dl", nullptr, 3, true, 0, 0);
    MDLFileReadWrite* play = manager.getFileReadWrite("play", nullptr, 1, true, 0, 0);
    ASSERT_NE(download, nullptr);
    ASSERT_NE(play, nullptr);
    auto* dl = dynamic_cast<MDLFileReadWriteNg*>(download);
    auto* pl = dynamic_cast<MDLFileReadWriteNg*>(play);
    ASSERT_NE(dl, nullptr);
    ASSERT_NE(pl, nullptr);
    EXPECT_EQ(dl->GetFileMeta()->GetFileStorageType(), kStorageWholeFile);
    EXPECT_EQ(pl->GetFileMeta()->GetBlockSize(), 2097152u);
    EXPECT_EQ(pl->GetFileMeta()->GetMaxBlockCnt(), 5u);
    // A 20 MiB play resource becomes a window of blocks.
    pl->setOriginalFileSize(20 * zvtest::kMiB);
    EXPECT_EQ(pl->storageKind(), 2);
    manager.releaseFileReadWrite(download, false);
    manager.releaseFileReadWrite(play, false);
}

TEST_F(MDLFileManagerNgTest, LimitSettingAboveOne) {
    {
        zvtest::SlotOverride<decltype(zvtest::config().sto_disk_limit_size), int> limit(
            zvtest::config().sto_disk_limit_size, 1);
        MDLFileManagerNg manager(mCacheDir.c_str());
        EXPECT_EQ(manager.limitSizeMiB(), 50);
    }
    zvtest::SlotOverride<decltype(zvtest::config().sto_disk_limit_size), int> limit(
        zvtest::config().sto_disk_limit_size, 80);
    MDLFileManagerNg manager(mCacheDir.c_str());
    EXPECT_EQ(manager.limitSizeMiB(), 80);
}

} // namespace
