#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "PlaybackHarness.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestMedia.h"
#include "zvvideoengine/ZVMediaPlayer.h"
#include "zvvideoengine/ZVVideoEngine.h"
#include "zvvideoengine/ZVVideoEngineLoaderConfigure.h"
#include "zvvideoengine/ZVVideoEngineOpaque.h"

namespace {

using namespace std::chrono_literals;
using ondrix::zvvideoengine::ZVVideoEngine;
using ondrix::zvvideoengine::ZVVideoEngineLoaderConfigure;
using zve2e::AudioCapture;
using zve2e::FrameSink;
using zve2e::Listener;

constexpr auto kPlayTimeout = 120s;
constexpr const char* kClip = "e2e-stereo-44k.mp4";

// The loader takes the first configuration of the process, which the first
// prepare of any engine hands it: configure it through the engine before any
// test runs, with the cache in a temporary directory that outlives the tests.
class LoaderEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static zvtest::TempDir dir("zv-e2e-mdl-cache");
        cacheDir = dir.path() + "/cache";
        ZVVideoEngineLoaderConfigure configure;
        configure.cacheDir = dir.path() + "/cache";
        configure.downloadDir = dir.path() + "/download";
        std::filesystem::create_directories(configure.cacheDir);
        std::filesystem::create_directories(configure.downloadDir);
        ZVVideoEngine engine;
        engine.opaque()->setLoaderConfigure(configure);
        engine.opaque()->configureMdl();
    }
    static std::string cacheDir;
};

std::string LoaderEnvironment::cacheDir;

::testing::Environment* const gLoaderEnvironment = ::testing::AddGlobalTestEnvironment(new LoaderEnvironment);

// Bytes of the regular files below dir.
uintmax_t bytesBelow(const std::string& dir) {
    uintmax_t total = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) total += it->file_size(ec);
    }
    return total;
}

// A host that turns the engine's loader on and hands it an address with a
// cache key: every byte comes from the loopback server through the loader,
// and the replay from the cache on disk.
class MdlEnginePlaybackConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::mediaReady(kClip)) GTEST_SKIP() << "test media missing";
        ASSERT_FALSE(LoaderEnvironment::cacheDir.empty());
        ASSERT_TRUE(server.listening());
        ASSERT_TRUE(server.setBodyFromFile("/clip.mp4", zvtest::mediaPath(kClip), "video/mp4"));
        // The loader does not serve loopback addresses by number: name the host.
        address = "http://localhost:" + std::to_string(server.port()) + "/clip.mp4";
        engine = zve2e::startLoaderEngine(listener, frames, capture);
    }
    void TearDown() override { zve2e::endLoaderEngine(engine); }
    // One play from prepare to completion through the loader address of key.
    void playThroughLoader(const std::string& key) {
        listener.clear();
        engine->mdlSetDirectURL(address.c_str(), key.c_str(), "");
        engine->prepare();
        ASSERT_TRUE(listener.waitFor("prepared", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
        engine->play();
        ASSERT_TRUE(listener.waitForEnd(kPlayTimeout)) << "neither completion nor error";
        const auto calls = listener.calls();
        const std::string all = ::testing::PrintToString(calls);
        EXPECT_EQ(listener.indexOf("error"), -1) << all;
        EXPECT_EQ(listener.count("completion"), 1u) << all;
        const int prepared = listener.indexOf("prepared");
        ASSERT_GE(prepared, 0) << all;
        EXPECT_GT(listener.indexOf("renderStart"), prepared) << all;
        EXPECT_GT(listener.indexOf("completion"), listener.indexOf("renderStart")) << all;
    }
    // Every frame delivered since mark is one of FFmpeg's, in order, none twice; most arrive.
    void expectFfmpegsFrames(size_t mark) {
        const auto all = frames.md5s();
        ASSERT_GE(all.size(), mark);
        const std::vector<std::string> delivered(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
        const auto reference = zve2e::ffmpegFrameMd5s(zvtest::mediaPath(kClip));
        ASSERT_FALSE(reference.empty());
        EXPECT_FALSE(frames.sawOtherFormat());
        EXPECT_GT(delivered.size(), reference.size() / 2) << delivered.size() << " of " << reference.size();
        EXPECT_TRUE(zve2e::inOrder(delivered, reference));
    }

    zvtest::LoopbackHttpServer server;
    std::string address;
    Listener listener;
    FrameSink frames;
    AudioCapture capture;
    std::unique_ptr<ZVVideoEngine> engine;
};

TEST_F(MdlEnginePlaybackConcurrency, PlaysThroughTheLoaderAndReplaysFromTheCache) {
    // Unique per process, so that nothing was cached before.
    const std::string key = "e2e-clip-" + std::to_string(::getpid());
    playThroughLoader(key);
    expectFfmpegsFrames(0);
    const size_t requests = server.requestCount();
    EXPECT_GT(requests, 0u);
    const uintmax_t cached = bytesBelow(LoaderEnvironment::cacheDir);
    EXPECT_GE(cached, std::filesystem::file_size(zvtest::mediaPath(kClip))) << "the whole clip is in the cache";

    engine->close();
    const size_t mark = frames.frames();
    playThroughLoader(key);
    expectFfmpegsFrames(mark);
    EXPECT_EQ(server.requestCount(), requests) << "the replay reads the cache only";
}

// The cache data file of key, empty when there is none.
std::string dataFileOf(const std::string& key) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(LoaderEnvironment::cacheDir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == key + ".mdl") return it->path().string();
    }
    return std::string();
}

// Waits until the file holds `size` bytes (its download stored whole).
bool waitForFileSize(const std::string& path, uintmax_t size) {
    const auto deadline = std::chrono::steady_clock::now() + kPlayTimeout;
    std::error_code ec;
    while (std::filesystem::file_size(path, ec) != size || ec) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A cache data file cut short or emptied behind the loader's back after a
// whole play: the replay shows FFmpeg's frames with what the file lost
// fetched again and stored, and the play after it asks the server nothing.
TEST_F(MdlEnginePlaybackConcurrency, AReplayStoresAgainWhatACacheFileCutShortLost) {
    const uintmax_t size = std::filesystem::file_size(zvtest::mediaPath(kClip));
    const struct {
        const char* name;
        uintmax_t kept;
    } rows[] = {{"cut", size / 2 + 3}, {"emptied", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string key = std::string("e2e-cut-") + row.name + "-" + std::to_string(::getpid());
        playThroughLoader(key);
        engine->close();
        const std::string data = dataFileOf(key);
        ASSERT_FALSE(data.empty());
        ASSERT_TRUE(waitForFileSize(data, size)) << "the first play stores the whole clip";

        std::filesystem::resize_file(data, row.kept);
        const size_t before = server.requestCount();
        size_t mark = frames.frames();
        playThroughLoader(key);
        expectFfmpegsFrames(mark);
        const auto requests = server.requests();
        ASSERT_GT(requests.size(), before) << "what the file lost is fetched";
        for (size_t i = before; i < requests.size(); ++i) {
            const auto range = requests[i].headers.find("range");
            ASSERT_NE(range, requests[i].headers.end());
            EXPECT_GE(std::stoull(range->second.substr(range->second.find('=') + 1)), row.kept)
                << "only bytes the file lost: " << range->second;
        }
        engine->close();
        ASSERT_TRUE(waitForFileSize(data, size)) << "the bytes fetched are stored again";

        const size_t repaired = server.requestCount();
        mark = frames.frames();
        playThroughLoader(key);
        expectFfmpegsFrames(mark);
        EXPECT_EQ(server.requestCount(), repaired) << "the play after the repair comes from disk";
        engine->close();
    }
}

// Stopped mid-play and played again without a new prepare: the pipeline
// starts again on the same loader input and plays to its end.
TEST_F(MdlEnginePlaybackConcurrency, StopThenPlayAgainGoesOnThroughTheLoader) {
    const std::string key = "e2e-stop-play-" + std::to_string(::getpid());
    engine->mdlSetDirectURL(address.c_str(), key.c_str(), "");
    engine->prepare();
    ASSERT_TRUE(listener.waitFor("prepared", kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    engine->play();
    ASSERT_TRUE(frames.waitForFrames(5, kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    engine->stop();
    const size_t mark = frames.frames();
    engine->play();
    ASSERT_TRUE(listener.waitForEnd(kPlayTimeout)) << ::testing::PrintToString(listener.calls());
    EXPECT_EQ(listener.indexOf("error"), -1) << ::testing::PrintToString(listener.calls());
    EXPECT_GT(frames.frames(), mark + 5) << ::testing::PrintToString(listener.calls());
}

} // namespace
