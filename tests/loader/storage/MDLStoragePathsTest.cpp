// One resource downloaded and replayed through each storage path: the legacy
// holder over the first-generation and the Ng file manager, and the storage
// manager's holders. Every path gives back the same bytes, also after the
// holders are gone and the resource is replayed from its cache file.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "StoCacheTestUtil.h"
#include "loader/core/MDLTaskConfig.h"
#include "loader/storage/filemanager/MDLFileManagerNg.h"
#include "loader/storage/holder/MDLRingBuffer.h"
#include "loader/storage/holder/MDLStorageHolderLegacy.h"
#include "loader/storage/holder/MDLStorageMgr.h"
#include "tests/loader/storage/FileManagerTestUtil.h"

using namespace com::xq::zvm::mdlv2;
using namespace zvtest;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kSize = 3 * kMiB + 4321;

MDLTaskConfig playConfig(const std::string& key) {
    MDLTaskConfig config;
    config.fileKey = key;
    config.rawKey = key;
    config.requestPriority = 1;
    return config;
}

// Downloads the resource in 64 KiB pieces, reading behind the writer so that
// a sliding window keeps moving; the bytes read.
Bytes downloadAndPlay(MDLStorageHolder& holder) {
    holder.setFileSize(kSize);
    holder.startDownload(0, -1);
    Bytes got;
    int64_t written = 0;
    Bytes part(65536);
    for (int spins = 0; static_cast<int64_t>(got.size()) < kSize && spins < 100000; ++spins) {
        if (written < kSize) {
            const int64_t n = std::min<int64_t>(65536, kSize - written);
            Bytes data = pattern(written, static_cast<size_t>(n));
            const int taken = holder.writeAt(data.data(), static_cast<unsigned long>(n), written);
            if (taken > 0) written += taken;
        }
        const int r = holder.readAt(part.data(), part.size(), static_cast<long long>(got.size()));
        if (r > 0) got.insert(got.end(), part.begin(), part.begin() + r);
    }
    holder.stopDownload();
    return got;
}

Bytes replay(MDLStorageHolder& holder) {
    Bytes got;
    Bytes part(65536);
    for (;;) {
        const int r = holder.readAt(part.data(), part.size(), static_cast<long long>(got.size()));
        if (r <= 0) break;
        got.insert(got.end(), part.begin(), part.begin() + r);
    }
    return got;
}

Bytes expected() { return pattern(0, static_cast<size_t>(kSize)); }

class MDLStoragePathsTest : public FileManagerFixture {
protected:

    void legacyPath(MDLFileManager& files) {
        MDLRingBufferPool pool(0);
        {
            MDLStorageHolderLegacy holder(&files, &pool);
            holder.init(playConfig("res"));
            EXPECT_TRUE(downloadAndPlay(holder) == expected());
            holder.release();
        }
        MDLStorageHolderLegacy again(&files, &pool);
        again.init(playConfig("res"));
        EXPECT_TRUE(replay(again) == expected());
        again.release();
    }
};

TEST_F(MDLStoragePathsTest, FirstGenerationFileManager) { legacyPath(open()); }

TEST_F(MDLStoragePathsTest, NgFileManager) { legacyPath(open<MDLFileManagerNg>()); }

void storageManagerPath(MDLFileManager& files) {
    PoolScope pool;
    {
        MDLStorageMgr storage(&files);
        ASSERT_EQ(storage.startWorker(), 0);
        MDLStorageHolder* holder = storage.getStoHandler("res", 1, 1);
        ASSERT_NE(holder, nullptr);
        holder->init(playConfig("res"));
        EXPECT_TRUE(downloadAndPlay(*holder) == expected());
        holder->release();
        storage.releaseStoHandler(holder);
        for (int i = 0; i < 6000 && storage.relHds() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(storage.relHds(), 1u);
        // The cache is gone with its holder; a new one replays from the file.
        EXPECT_EQ(storage.findStorage("res", ""), nullptr);
        MDLStorageHolder* again = storage.getStoHandler("res", 1, 2);
        again->init(playConfig("res"));
        EXPECT_EQ(again->getResourceSize(), kSize);
        EXPECT_TRUE(replay(*again) == expected());
        again->release();
        storage.releaseStoHandler(again);
    }
}

TEST_F(MDLStoragePathsTest, StorageManager) { storageManagerPath(open()); }

TEST_F(MDLStoragePathsTest, StorageManagerOverNgFileManager) { storageManagerPath(open<MDLFileManagerNg>()); }

} // namespace
