#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLUtils.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLStorageConfig.h"
#include "loader/storage/filemanager/MDLFileManager.h"
#include "tests/loader/storage/StorageTestUtil.h"

namespace zvtest {

using com::xq::zvm::mdlv2::MDLConfigCenter;
using com::xq::zvm::mdlv2::MDLConfigKey;
using com::xq::zvm::mdlv2::MDLFileManager;
using com::xq::zvm::mdlv2::MDLFileReadWrite;
using com::xq::zvm::mdlv2::MDLValue;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kDay = 86400;

inline MDLConfigCenter& config() { return com::xq::zvm::mdlv2::storageConfig(); }

// Sets a text setting for the scope of a test.
class TextOverride {
public:
    TextOverride(MDLConfigKey key, const std::string& value) : mKey(key), mOld(config().getStrValue(key)) {
        config().config(key, MDLValue(value.c_str()));
    }
    ~TextOverride() { config().config(mKey, MDLValue(mOld.c_str())); }

private:
    MDLConfigKey mKey;
    std::string mOld;
};

// Sets the access and modification times to `atimeAgo` and `mtimeAgo`
// seconds before now (a negative value keeps that time).
inline void ageFile(const std::string& path, int64_t atimeAgo, int64_t mtimeAgo) {
    const time_t now = time(nullptr);
    struct timespec times[2];
    times[0].tv_sec = now - atimeAgo;
    times[0].tv_nsec = atimeAgo < 0 ? UTIME_OMIT : 0;
    times[1].tv_sec = now - mtimeAgo;
    times[1].tv_nsec = mtimeAgo < 0 ? UTIME_OMIT : 0;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline int64_t accessTimeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_atime) : -1;
}

inline int64_t modifyTimeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// A sparse data file of `size` bytes with a small node file beside it, both
// last accessed `ageSeconds` ago.
inline void makeSparseCacheFile(const std::string& dir, const std::string& key, int64_t size, int64_t ageSeconds,
                                bool withNode = true) {
    const std::string data = dir + "/" + key + ".mdl";
    const int fd = open(data.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        if (size > 0 && ftruncate(fd, size) != 0) ADD_FAILURE() << "ftruncate " << data;
        close(fd);
    }
    if (withNode) writeFileBytes(data + "nodeconf", std::vector<uint8_t>(64, 1));
    ageFile(data, ageSeconds, ageSeconds);
}

// A real cache file of key: its first `size` bytes hold the pattern, its
// resource size is `total` (0: size).
inline void makeCachedResource(const std::string& dir, const std::string& key, int64_t size, int64_t total = 0) {
    const std::string data = dir + "/" + key + ".mdl";
    MDLFileReadWrite file(data.c_str(), key.c_str(), 0, 0, false, 0, 0);
    if (file.open_l() != 0) {
        ADD_FAILURE() << "open " << data;
        return;
    }
    file.setOriginalFileSize(total > 0 ? total : size);
    const std::vector<uint8_t> bytes = pattern(0, static_cast<size_t>(size));
    if (size > 0 && file.write_l(bytes.data(), 0, static_cast<long>(size)) != size) ADD_FAILURE() << "write " << data;
    file.close_l();
}

inline std::set<std::string> listDir(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

inline int64_t dirDataBytes(const std::string& dir) {
    int64_t total = 0;
    for (const std::string& name : listDir(dir)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mdl") == 0) {
            total += com::xq::zvm::mdlv2::getFileSize((dir + "/" + name).c_str());
        }
    }
    return total;
}

// A temporary cache directory set as the loader's main cache directory, and
// a file manager over it (opened by open()).
class FileManagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(mTemp.path().empty());
        mCacheDir = mTemp.path() + "/cache";
        mCacheDirSetting.reset(new TextOverride(MDLConfigKey::cfg_cache_dir, mCacheDir));
        makeDir(mCacheDir);
    }
    void TearDown() override {
        if (mManager) mManager->close_l();
        mManager.reset();
        mCacheDirSetting.reset();
    }

    static void makeDir(const std::string& path) { mkdir(path.c_str(), 0700); }

    // Opens a manager of the given kind (the first generation by default).
    template <class Manager = MDLFileManager>
    Manager& open() {
        Manager* manager = new Manager();
        mManager.reset(manager);
        EXPECT_EQ(manager->open_l(), 0);
        return *manager;
    }

    // Waits until the worker ran everything posted so far (twice: what the
    // first round posted too).
    void drain() {
        ASSERT_TRUE(mManager->runOnWorker(nullptr));
        ASSERT_TRUE(mManager->runOnWorker(nullptr));
    }

    std::string dataPath(const std::string& key, const std::string& dir = std::string()) const {
        return (dir.empty() ? mCacheDir : dir) + "/" + key + ".mdl";
    }
    std::string manualDir() const { return mCacheDir + "/mdlManual"; }
    std::string downloadDir() const { return mCacheDir + "/mdlDownload"; }

    TempDir mTemp;
    std::string mCacheDir;
    std::unique_ptr<TextOverride> mCacheDirSetting;
    std::unique_ptr<MDLFileManager> mManager;
};

} // namespace zvtest
