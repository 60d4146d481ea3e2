// A resource partly cached through the loader, then replaced on its server by
// another version (same length or not), in each storage mode: the play that
// meets the change shows frames of one version only and completes, the new
// version is cached as it is read, and the play after it asks the server
// nothing.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "PlaybackHarness.h"
#include "loader/AVMDLDataLoader.h"
#include "loader/AVMDLDataLoaderConfigure.h"
#include "loader/core/MDLConfigCenter.h"
#include "loader/core/MDLSingletonsHolder.h"
#include "tests/support/TestMedia.h"
#include "tests/support/net/HttpTestServer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace std::chrono_literals;
using ondrix::zvvideoengine::ZVVideoEngine;
using yqntest::HttpReply;
using yqntest::HttpRequest;
using yqntest::HttpServer;

constexpr const char* kOld = "chg-old.ts";
constexpr const char* kNew = "chg-new.ts";
constexpr auto kTimeout = 120s;

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// TS null packets (PID 0x1FFF) added up to `size`: the same pictures, another length.
std::string paddedTo(std::string ts, size_t size) {
    while (ts.size() + 188 <= size) {
        std::string packet(188, '\xff');
        packet[0] = '\x47';
        packet[1] = '\x1f';
        packet[2] = '\xff';
        packet[3] = '\x10';
        ts += packet;
    }
    return ts;
}

struct Version {
    std::string body;
    std::string etag;
    std::string lastModified;
};

// One resource whose version the test replaces, with If-Range honoured as a
// server does (a validator that does not match gets the whole resource, 200).
// With a stop offset an answer ends there, and a range that starts there never
// comes.
class ChangingServer {
public:
    ChangingServer() : server([this](const HttpRequest& r) { return answer(r); }) {}

    void set(const Version& v, int64_t stopAt = -1) {
        std::lock_guard<std::mutex> lock(mutex);
        version = v;
        stop = stopAt;
    }
    std::string url() const { return "http://localhost:" + std::to_string(server.port()) + "/r.ts"; }
    std::vector<std::string> ifRanges() const {
        std::lock_guard<std::mutex> lock(mutex);
        return sentIfRanges;
    }
    // Waits until a request for a range that starts at `start` came.
    bool waitForRangeFrom(int64_t start) const {
        std::unique_lock<std::mutex> lock(mutex);
        return asked.wait_for(lock, kTimeout, [&] {
            for (int64_t s : starts)
                if (s == start) return true;
            return false;
        });
    }

    HttpServer server;

private:
    HttpReply answer(const HttpRequest& r) {
        std::lock_guard<std::mutex> lock(mutex);
        HttpReply reply;
        reply.body = version.body;
        reply.headers.emplace_back("Content-Type", "video/mp2t");
        reply.headers.emplace_back("ETag", version.etag);
        reply.headers.emplace_back("Last-Modified", version.lastModified);
        int64_t start = 0, end = -1;
        const bool ranged = r.range(&start, &end);
        const std::string ifRange = r.header("If-Range");
        if (!ifRange.empty()) sentIfRanges.push_back(ifRange);
        // A resume answers late, as over a network: the cached head is there to read meanwhile.
        if (!ifRange.empty()) reply.delayMs = 1000;
        starts.push_back(ranged ? start : 0);
        asked.notify_all();
        if (ranged && !ifRange.empty() && ifRange != version.etag && ifRange != version.lastModified) {
            reply.range = HttpReply::Range::Ignore;
            start = 0;
        }
        if (stop >= 0) {
            if (start >= stop) return HttpReply::stall("");
            reply.dropAfter = stop - start;
        }
        return reply;
    }

    mutable std::mutex mutex;
    mutable std::condition_variable asked;
    Version version;
    int64_t stop = -1;
    std::vector<std::string> sentIfRanges;
    std::vector<int64_t> starts;
};

// The bytes cached for key: the largest regular file below dir whose name
// starts with the key.
uintmax_t cachedBytes(const std::string& dir, const std::string& key) {
    uintmax_t most = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, key.size(), key) != 0 || name.find("nodeconf") != std::string::npos) continue;
        if (it->is_regular_file(ec)) most = std::max<uintmax_t>(most, it->file_size(ec));
    }
    return most;
}

bool waitForCached(const std::string& dir, const std::string& key, uintmax_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (cachedBytes(dir, key) < bytes) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Mode {
    const char* name;
    const char* temporaryOptions; // as a host sets them in the loader configuration
    int storageManager;           // the storage manager's switch of the loader's configuration centre
};

struct Row {
    Mode mode;
    bool sameLength;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.mode.name << (row.sameLength ? "SameLength" : "OtherLength"); }

class MdlChangedResourceConcurrency : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!zvtest::mediaReady(kOld) || !zvtest::mediaReady(kNew)) GTEST_SKIP() << "test media missing";
    }

    // One play of the key from prepare to its end; false when none came.
    bool playToEnd(ZVVideoEngine& engine, zve2e::Listener& listener, const std::string& url, const std::string& key) {
        listener.clear();
        engine.mdlSetDirectURL(url.c_str(), key.c_str(), "");
        engine.prepare();
        engine.play();
        const bool ended = listener.waitForEnd(kTimeout);
        engine.stop();
        engine.close();
        return ended;
    }

    // The whole test in this process (a storage mode is the process's); it
    // leaves by _Exit with 0 when every check passed.
    void runInThisProcess() {
        namespace mdl = com::xq::zvm::mdlv2;
        using com::xq::zvm::dizozevaver::AVMDLDataLoader;
        const Row& row = GetParam();
        AVMDLDataLoader* loader = AVMDLDataLoader::shareInstance();
        auto configure = loader->configureForTesting();
        configure.temporaryOptions = row.mode.temporaryOptions;
        loader->setConfigureForTesting(configure);
        mdl::MDLSingletonsHolder::getInstance()->getConfigCenter()->config(
            static_cast<int>(mdl::MDLConfigKey::cfg_enable_storage_manager), mdl::MDLValue(row.mode.storageManager));
        const std::string cacheDir = configure.cacheDir;
        ASSERT_FALSE(cacheDir.empty());

        const std::string oldTs = fileBytes(zvtest::mediaPath(kOld));
        const std::string newTs = fileBytes(zvtest::mediaPath(kNew));
        ASSERT_LT(oldTs.size(), newTs.size());
        const Version before{row.sameLength ? paddedTo(oldTs, newTs.size()) : oldTs, "\"v1\"",
                             "Tue, 01 Aug 2023 10:00:00 GMT"};
        const Version after{newTs, "\"v2\"", "Wed, 02 Aug 2023 11:00:00 GMT"};
        ASSERT_EQ(before.body.size() == after.body.size(), row.sameLength);
        const auto reference = zve2e::ffmpegFrameMd5s(zvtest::mediaPath(kNew));
        ASSERT_FALSE(reference.empty());

        ChangingServer server;
        ASSERT_TRUE(server.server.ok());
        zve2e::Listener listener;
        zve2e::FrameSink frames;
        zve2e::AudioCapture capture;
        std::unique_ptr<ZVVideoEngine> engine = zve2e::startLoaderEngine(listener, frames, capture);
        const std::string key = std::string("e2e-changed-") + row.mode.name + (row.sameLength ? "-same" : "-other");

        // The head of the old version is cached; the server gives no more.
        const int64_t head = static_cast<int64_t>(oldTs.size() / 3);
        server.set(before, head);
        engine->mdlSetDirectURL(server.url().c_str(), key.c_str(), "");
        engine->prepare();
        engine->play();
        // The loader asks for the rest once it holds the head.
        EXPECT_TRUE(server.waitForRangeFrom(head)) << "the play resumes at the end of the head";
        engine->stop();
        engine->close();

        // The server holds the new version: the play shows it alone and completes.
        server.set(after);
        frames.clear();
        ASSERT_TRUE(playToEnd(*engine, listener, server.url(), key)) << "neither completion nor error";
        std::string calls = ::testing::PrintToString(listener.calls());
        EXPECT_EQ(listener.indexOf("error"), -1) << calls;
        EXPECT_EQ(listener.count("completion"), 1u) << calls;
        const std::vector<std::string> ifRanges = server.ifRanges();
        ASSERT_FALSE(ifRanges.empty()) << "the play resumes the cached head";
        EXPECT_EQ(ifRanges.front(), before.etag);
        std::vector<std::string> delivered = frames.md5s();
        EXPECT_TRUE(zve2e::inOrder(delivered, reference)) << "frames of the new version only";
        EXPECT_GT(delivered.size(), reference.size() / 2) << delivered.size() << " of " << reference.size();
        EXPECT_TRUE(waitForCached(cacheDir, key, newTs.size())) << "the new version is cached whole: "
                                                                 << cachedBytes(cacheDir, key);

        // The replay comes from the cache.
        const int requests = server.server.requests();
        frames.clear();
        ASSERT_TRUE(playToEnd(*engine, listener, server.url(), key)) << "neither completion nor error";
        calls = ::testing::PrintToString(listener.calls());
        EXPECT_EQ(listener.indexOf("error"), -1) << calls;
        EXPECT_EQ(listener.count("completion"), 1u) << calls;
        delivered = frames.md5s();
        EXPECT_TRUE(zve2e::inOrder(delivered, reference)) << "frames of the new version only";
        EXPECT_GT(delivered.size(), reference.size() / 2) << delivered.size() << " of " << reference.size();
        EXPECT_EQ(server.server.requests(), requests) << "the replay asks the server nothing";
        zve2e::endLoaderEngine(engine);
        loader->stop();
    }
};

TEST_P(MdlChangedResourceConcurrency, ThePlayThatMeetsTheChangeShowsTheNewVersionAndCompletes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A child reports to no listener: its failures go to stderr, which the parent shows.
            ::testing::TestPartResultArray failures;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
                runInThisProcess();
            }
            for (int i = 0; i < failures.size(); ++i) {
                const ::testing::TestPartResult& r = failures.GetTestPartResult(i);
                std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "", r.line_number(), r.message());
            }
            std::fflush(nullptr);
            std::_Exit(failures.size() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

constexpr Mode kDefault{"Default", "", 0};
constexpr Mode kV3{"V3", "{\"tmp_new_sto\":3}", 0};
constexpr Mode kV4{"V4", "{\"tmp_new_sto\":4}", 0};
constexpr Mode kNg{"Ng", "", 1};

INSTANTIATE_TEST_SUITE_P(StorageModes, MdlChangedResourceConcurrency,
                         ::testing::Values(Row{kDefault, true}, Row{kDefault, false}, Row{kV3, true}, Row{kV3, false},
                                           Row{kV4, true}, Row{kV4, false}, Row{kNg, true}, Row{kNg, false}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.mode.name) +
                                    (info.param.sameLength ? "SameLength" : "OtherLength");
                         });

} // namespace
