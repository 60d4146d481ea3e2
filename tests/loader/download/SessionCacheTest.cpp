// The TLS session cache in memory: keys, misses, recency eviction, entries in
// use, the callback's operations, a closed or disabled cache, file names; and
// with persistence, the directory scan beside the media cache's files.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loader/download/net/MDLSessionCacheManager.h"
#include "loader/storage/file/MDLFileMeta.h"
#include "loader/storage/file/MDLFileReadWrite.h"
#include "loader/storage/file/MDLFileReadWriteNg.h"
#include "tests/loader/download/NetTestUtil.h"

extern "C" {
#include <libavutil/mem.h>
}

using namespace com::xq::zvm::mdlv2;

namespace {

class SessionCacheTest : public ::testing::Test {
protected:
    SessionCacheTest() {
        config.config(54, MDLValue(1)); // reuse on, memory only
        cache.reset(new MDLSessionCacheManager(dir.path(), &config));
        cache->setIntValue(0, 1);
        cache->open();
    }
    int store(const std::string& key, const std::string& blob) {
        uint8_t* data = reinterpret_cast<uint8_t*>(const_cast<char*>(blob.data()));
        size_t len = blob.size();
        return MDLSessionCacheManager::sessionCallBack(1, cache.get(), key.c_str(), &data, &len);
    }
    // The stored blob, or "" when the cache answers -1.
    std::string fetch(const std::string& key) {
        uint8_t* data = nullptr;
        size_t len = 0;
        const int ret = MDLSessionCacheManager::sessionCallBack(0, cache.get(), key.c_str(), &data, &len);
        std::string out;
        if (ret > 0) {
            EXPECT_EQ(static_cast<size_t>(ret), len);
            out.assign(reinterpret_cast<char*>(data), len);
        }
        av_free(data);
        return out;
    }

    nettest::TempDir dir;
    MDLConfigCenter config;
    std::unique_ptr<MDLSessionCacheManager> cache;
};

TEST_F(SessionCacheTest, KeysAreNormalised) {
    EXPECT_EQ(MDLSessionCacheManager::normalizeKey("cdn-node:443"), "cdn-node_443");
    EXPECT_EQ(MDLSessionCacheManager::normalizeKey("a/b/../c:8443"), "a-b-..-c_8443");
    ASSERT_EQ(store("cdn-node:443", "blob"), 0);
    EXPECT_TRUE(cache->hasEntry("cdn-node_443"));
    EXPECT_EQ(fetch("cdn-node:443"), "blob");
    char* path = cache->generateFilePath("cdn-node_443", ".sdata");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), dir.path() + "/cdn-node_443.sdata");
    free(path);
    char buf[512];
    EXPECT_EQ(cache->getFilePathFromName(buf, sizeof(buf), "k", ".sdata"), 0);
    EXPECT_EQ(std::string(buf), dir.path() + "/k.sdata");
    EXPECT_EQ(cache->getFilePathFromName(buf, 0, "k", ".sdata"), -1);
    EXPECT_EQ(cache->getFilePathFromName(buf, sizeof(buf), "", ".sdata"), -1);
}

TEST_F(SessionCacheTest, MissCreatesAnEmptyEntryAndNothingOnDisk) {
    EXPECT_EQ(fetch("h:1"), "");
    EXPECT_EQ(cache->entryCount(), 1u);
    ASSERT_EQ(store("h:1", "abc"), 0);
    EXPECT_EQ(fetch("h:1"), "abc");
    ASSERT_EQ(store("h:1", "longer blob"), 0); // replaced
    EXPECT_EQ(fetch("h:1"), "longer blob");
    // Memory only: the directory stays empty.
    DIR* d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++files;
    }
    closedir(d);
    EXPECT_EQ(files, 0);
}

TEST_F(SessionCacheTest, EvictsTheLeastRecentlyUsedIdleEntry) {
    for (int i = 0; i < 20; ++i) ASSERT_EQ(store("h" + std::to_string(i) + ":1", "s"), 0);
    EXPECT_EQ(fetch("h0:1"), "s"); // h0 was just read: h1 is now the least recent
    ASSERT_EQ(store("h20:1", "s"), 0);
    EXPECT_EQ(cache->entryCount(), 20u);
    EXPECT_TRUE(cache->hasEntry("h0_1"));
    EXPECT_FALSE(cache->hasEntry("h1_1"));
}

TEST_F(SessionCacheTest, EntriesInUseAreNeverEvicted) {
    std::vector<MDLFileReadWrite*> held;
    for (int i = 0; i < 20; ++i) held.push_back(cache->getFilleReadWrite(("k" + std::to_string(i)).c_str()));
    ASSERT_EQ(store("new:1", "s"), 0);
    EXPECT_EQ(cache->entryCount(), 21u);
    for (MDLFileReadWrite* e : held) cache->freeFileReadWrite(e);
    ASSERT_EQ(store("newer:1", "s"), 0);
    EXPECT_EQ(cache->entryCount(), 21u); // one idle entry made room
}

TEST_F(SessionCacheTest, CallbackArgumentsAndStates) {
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(MDLSessionCacheManager::sessionCallBack(2, cache.get(), "h:1", &data, &len), -1);
    EXPECT_EQ(MDLSessionCacheManager::sessionCallBack(0, nullptr, "h:1", &data, &len), -1);
    EXPECT_EQ(MDLSessionCacheManager::sessionCallBack(0, cache.get(), "", &data, &len), -1);
    EXPECT_EQ(cache->entryCount(), 0u); // none of these touched the cache
    EXPECT_EQ(store("h:1", ""), -1);      // an empty blob is refused
    ASSERT_EQ(store("h:1", "kept"), 0);
    cache->close();
    EXPECT_EQ(fetch("h:1"), "");       // closed: -1
    EXPECT_EQ(store("h:1", "new"), 0); // closed: accepted and dropped
    cache->open();
    EXPECT_EQ(fetch("h:1"), "kept");
    cache->setIntValue(0, 0);
    EXPECT_EQ(fetch("h:1"), "");
    EXPECT_EQ(store("h:1", "x"), -1);
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the directory by name, with its size and a digest of its bytes.
std::map<std::string, std::string> filesOf(const std::string& dir) {
    std::map<std::string, std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string bytes = fileBytes(dir + "/" + e->d_name);
        out[e->d_name] = std::to_string(bytes.size()) + " bytes, digest " + std::to_string(std::hash<std::string>()(bytes));
    }
    closedir(d);
    return out;
}

// The scan of the session directory takes a session file only with its node
// file beside it and a name ending in ".sdata", and stops at the entry limit.
TEST(SessionCachePersistTest, TheScanTakesCompletePairsUpToTheEntryLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        size_t entries;
        std::vector<std::string> keys;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 21; ++i) {
        many.push_back("k" + std::to_string(i) + ".sdata");
        many.push_back("k" + std::to_string(i) + ".sdatanodeconf");
    }
    std::vector<std::string> twenty(many.begin(), many.begin() + 40);
    const Case cases[] = {
        {"a pair", {"a.sdata", "a.sdatanodeconf"}, 1u, {"a"}},
        {"no node file", {"b.sdata"}, 0u, {}},
        {"another suffix", {"c.sdat", "c.sdatnodeconf", "d.sdata.bak", "d.sdata.baknodeconf"}, 0u, {}},
        {"a hidden pair", {".e.sdata", ".e.sdatanodeconf"}, 0u, {}},
        {"exactly the limit", twenty, 20u, {"k0", "k19"}},
        {"one past the limit", many, 20u, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nettest::TempDir dir;
        for (const std::string& f : c.files) std::ofstream(dir.path() + "/" + f) << "";
        MDLConfigCenter config;
        config.config(54, MDLValue(3)); // reuse on, persisted
        MDLSessionCacheManager cache(dir.path(), &config);
        cache.open();
        cache.initFileList(); // besides the queued scan: the result is the same
        EXPECT_EQ(cache.entryCount(), c.entries);
        for (const std::string& key : c.keys) EXPECT_TRUE(cache.hasEntry(key)) << key;
        cache.close();
    }
}

// With persistence on, the session directory may be the media cache's
// folder: the scan takes only its own ".sdata" files, and the cache files of
// both generations beside them keep every byte.
TEST(SessionCachePersistTest, TheScanLeavesTheMediaCacheFilesOfBothGenerationsWhole) {
    nettest::TempDir dir;
    MDLConfigCenter config;
    config.config(54, MDLValue(3)); // reuse on, persisted
    {
        MDLSessionCacheManager earlier(dir.path(), &config);
        earlier.open();
        std::string blob = "session-blob";
        uint8_t* data = reinterpret_cast<uint8_t*>(&blob[0]);
        size_t len = blob.size();
        ASSERT_EQ(MDLSessionCacheManager::sessionCallBack(1, &earlier, "peer:443", &data, &len), 0);
        earlier.flushDirty();
        earlier.close();
    }
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(bytes.data());
    {
        const std::string path = dir.path() + "/legacy-key.mdl";
        MDLFileReadWrite file(path.c_str(), "legacy-key", 0, 0, false, 0, 0);
        ASSERT_EQ(file.open_l(), 0);
        file.setOriginalFileSize(static_cast<int64_t>(bytes.size()));
        ASSERT_EQ(file.write_l(raw, 0, static_cast<long>(bytes.size())), static_cast<long>(bytes.size()));
        file.close_l();
    }
    {
        const std::string path = dir.path() + "/ng-key.mdl";
        auto meta = std::make_shared<MDLFileMeta>();
        meta->SetFileKey("ng-key");
        meta->LoadFromDisk(path); // none yet: binds the meta file's path
        MDLFileReadWriteNg file(path.c_str(), "ng-key", meta, 0, 0, false, 0, 0);
        ASSERT_EQ(file.open_l(), 0);
        file.setOriginalFileSize(static_cast<int64_t>(bytes.size()));
        ASSERT_EQ(file.write_l(raw, 0, static_cast<long>(bytes.size())), static_cast<long>(bytes.size()));
        file.close_l();
    }
    const std::map<std::string, std::string> before = filesOf(dir.path());
    ASSERT_EQ(fileBytes(dir.path() + "/legacy-key.mdl"), bytes);
    ASSERT_EQ(fileBytes(dir.path() + "/ng-key.mdl"), bytes);
    ASSERT_GE(before.size(), 6u) << "a session pair and two cache file pairs";

    MDLSessionCacheManager cache(dir.path(), &config);
    cache.open();
    cache.initFileList(); // the whole directory once, whatever the queued scan did
    uint8_t* data = nullptr;
    size_t len = 0;
    ASSERT_EQ(MDLSessionCacheManager::sessionCallBack(0, &cache, "peer:443", &data, &len), 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), "session-blob");
    av_free(data);
    EXPECT_EQ(cache.entryCount(), 1u) << "nothing but the session was taken as one";
    cache.close();
    EXPECT_EQ(filesOf(dir.path()), before) << "every file of the directory as it was";
}

} // namespace
