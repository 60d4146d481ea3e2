/*
 * Checks what the engine asks of the shared data loader for direct addresses, for preloads and for
 * its configuration. A recording facade takes the place of the shared instance during each test,
 * writes the calls down as text and answers an address request with one built from the raw key.
 * The tests call the engine, then compare the recorded texts and their order. The preload requests
 * and cancels are static and reach the loader without an engine object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "loader/AVMDLDataLoader.h"
#include "zvvideoengine/ZVVideoEngine.h"
#include "zvvideoengine/ZVVideoEngineLoaderConfigure.h"
#include "zvvideoengine/ZVVideoEngineOpaque.h"

namespace {

using com::xq::zvm::dizozevaver::AVMDLDataLoader;
using com::xq::zvm::dizozevaver::AVMDLDataLoaderConfigure;
using ondrix::zvvideoengine::ZVVideoEngine;
using ondrix::zvvideoengine::ZVVideoEngineLoaderConfigure;
using ondrix::zvvideoengine::ZVVideoEnginePreloadUrlItem;

// A facade that records what the engine asks of it.
class RecordingLoader : public AVMDLDataLoader {
public:
    void setConfigure(AVMDLDataLoaderConfigure c) override {
        std::lock_guard<std::mutex> lock(mutex);
        configures.push_back(c);
    }
    // Counted apart from the texts, so a start does not appear in the list that take returns.
    void start() override { ++starts; }
    void close() override {}
    std::pair<void*, void*> getMdlProtocolHandle() override { return {nullptr, nullptr}; }
    std::string proxyUrlByKey(const std::string& key, const std::string& rawKey, unsigned size,
                              const std::vector<std::string>& urls, const std::string& path, int flag) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("proxy " + key + " " + rawKey + " " + std::to_string(size) + " " + std::to_string(urls.size()) +
                        " " + (urls.empty() ? "" : urls[0]) + " [" + path + "] " + std::to_string(flag));
        // The raw key is part of the answer, so a test can tell from the engine's address which
        // request it came from.
        return "mdl://id9/?rk=" + rawKey;
    }
    std::string preloadProxyUrlByKey(const std::string& key, const std::string& rawKey, unsigned size,
                                     const std::vector<std::string>& urls, const std::string& path, int level,
                                     const std::string& extra) override {
        std::string joined;
        // Each address gets its own brackets, so an empty one still shows as <> and keeps its
        // place.
        for (const std::string& u : urls) joined += "<" + u + ">";
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("preload " + key + " " + rawKey + " " + std::to_string(size) + " " + joined + " [" + path +
                        "] " + std::to_string(level) + " " + extra);
        return std::string();
    }
    void startTaskByKey(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("startTask " + key);
    }
    void cancelTaskByKey(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("cancel " + key);
    }
    // Swaps the list out under the lock: the caller owns the calls so far, and a later take
    // returns only newer ones.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<AVMDLDataLoaderConfigure> configures;
    std::atomic<int> starts{0};
};

class EngineLoaderTest : public ::testing::Test {
protected:
    // The shared instance is a bare pointer to a fixture member, so TearDown has to clear it
    // before the fixture goes.
    void SetUp() override { AVMDLDataLoader::setShareInstanceForTesting(&loader); }
    void TearDown() override { AVMDLDataLoader::setShareInstanceForTesting(nullptr); }
    RecordingLoader loader;
};

TEST_F(EngineLoaderTest, DirectAddressBecomesTheLoaderAddress) {
    ZVVideoEngine engine;
    // With no raw key given the key serves as both, hence "k1 k1" in the recorded call.
    engine.mdlSetDirectURL("http://cdn/a.mp4", "k1", "");
    engine.mdlSetDirectURL("http://cdn/a.mp4", "k1", "r1");
    engine.mdlSetDirectURL("", "k1", "r1");
    engine.mdlSetDirectURL("http://cdn/a.mp4", "", "r1");
    const std::vector<std::string> calls = loader.take();
    ASSERT_EQ(calls.size(), 2u) << "an empty address or key asks nothing";
    EXPECT_EQ(calls[0], "proxy k1 k1 0 1 http://cdn/a.mp4 [] 0");
    EXPECT_EQ(calls[1], "proxy k1 r1 0 1 http://cdn/a.mp4 [] 0");
    // The answer to the second request stands; the two refused calls after it left the address
    // alone.
    EXPECT_EQ(engine.opaque()->directUrlForTesting(), "mdl://id9/?rk=r1");
}

TEST_F(EngineLoaderTest, PreloadRequestsAndCancels) {
    const char* urls[] = {"http://a", nullptr, "http://c"};
    // The null entry counts among the 3 addresses and arrives as an empty one, not dropped. Of the
    // numbers, 4096 arrives as the size and 2 as the level; the 7 does not show in the call. A
    // null path arrives as an empty text.
    ZVVideoEnginePreloadUrlItem item("key", urls, 3, nullptr, 4096, 7, 2, "x");
    ZVVideoEngine::requestDataPreload(item);
    ZVVideoEngine::cancelDataPreload("");
    ZVVideoEngine::cancelDataPreload(nullptr);
    ZVVideoEngine::cancelDataPreload("key");
    // The preload request starts the loader; the three cancels add no start.
    EXPECT_EQ(loader.starts.load(), 1);
    const std::vector<std::string> calls = loader.take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "preload key key 4096 <http://a><><http://c> [] 2 x");
    EXPECT_EQ(calls[1], "startTask key");
    EXPECT_EQ(calls[2], "cancel key");
}

TEST_F(EngineLoaderTest, TheEngineRecordCarriesItsDefaultsToTheLoader) {
    ZVVideoEngine engine;
    engine.opaque()->configureMdl();
    ZVVideoEngineLoaderConfigure custom;
    custom.cacheDir = "elsewhere";
    engine.opaque()->setLoaderConfigure(custom);
    engine.opaque()->configureMdl();
    // The configurations are read straight from the member, so the test takes the lock that
    // setConfigure uses.
    std::lock_guard<std::mutex> lock(loader.mutex);
    ASSERT_EQ(loader.configures.size(), 2u);
    // The first record went out before the custom one was set, so it shows the engine's defaults;
    // the second must carry the new folder.
    const AVMDLDataLoaderConfigure& first = loader.configures[0];
    EXPECT_EQ(first.maxCacheSize, 2097152000);
    EXPECT_EQ(first.cacheDir, "") << "the loader's private default folder, never one relative to the current folder";
    EXPECT_EQ(first.downloadDir, "download_dir");
    EXPECT_TRUE(first.enableHlsProxy);
    EXPECT_EQ(first.maxCacheAge, 1209600);
    EXPECT_EQ(first.avmdlKey960, 15);
    EXPECT_EQ(loader.configures[1].cacheDir, "elsewhere");
}

} // namespace
