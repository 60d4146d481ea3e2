// A play of an address where nothing listens, through the loader and
// directly: each ends with a negative error within the player's own open
// retries (some 5 s), not after the loader retried every one of them too.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "PlaybackHarness.h"
#include "tests/support/net/LoopbackServer.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ondrix::zvvideoengine::ZVVideoEngine;

struct Path {
    const char* name;
    bool loader;
};

void PrintTo(const Path& path, std::ostream* out) { *out << path.name; }

class RefusedConnection : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override { engine = zve2e::startLoaderEngine(listener, frames, capture); }
    void TearDown() override { zve2e::endLoaderEngine(engine); }

    zve2e::Listener listener;
    zve2e::FrameSink frames;
    zve2e::AudioCapture capture;
    std::unique_ptr<ZVVideoEngine> engine;
};

TEST_P(RefusedConnection, EndsWithAnErrorWithinThePlayersOpenRetries) {
    const Path& path = GetParam();
    const int port = yqntest::closedLoopbackPort();
    ASSERT_GT(port, 0);
    // The loader does not serve loopback addresses by number: name the host
    // (both of its addresses refuse).
    const std::string url = "http://localhost:" + std::to_string(port) + "/clip.mp4";
    const std::string key = std::string("e2e-refused-") + path.name + "-" + std::to_string(::getpid());
    const auto start = Clock::now();
    if (path.loader) {
        engine->mdlSetDirectURL(url.c_str(), key.c_str(), "");
    } else {
        engine->setDirectUrl(url.c_str());
    }
    engine->play();
    ASSERT_TRUE(listener.waitForEnd(60s)) << "neither completion nor error";
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto calls = listener.calls();
    const std::string all = ::testing::PrintToString(calls);
    const int at = listener.indexOf("error");
    ASSERT_GE(at, 0) << all;
    EXPECT_EQ(listener.indexOf("prepared"), -1) << all;
    EXPECT_EQ(listener.count("completion"), 0u) << all;
    // "error <domain> <code> <description>"
    int code = 0;
    ASSERT_EQ(std::sscanf(calls[static_cast<size_t>(at)].c_str(), "error %*s %d", &code), 1) << calls[at];
    EXPECT_LT(code, 0) << all;
    // The player's own open retries take some 5 s (6 to 9 s measured under
    // load); through the loader each of them was retried for some 6 s more
    // (25 s in all).
    EXPECT_LT(seconds, 15.0) << all;
    std::printf("[ figures  ] refused connection %s: error %d after %.2f s\n", path.name, code, seconds);
    RecordProperty("seconds", std::to_string(seconds));
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusedConnection,
                         ::testing::Values(Path{"ThroughTheLoader", true}, Path{"Direct", false}),
                         [](const ::testing::TestParamInfo<Path>& info) { return info.param.name; });

} // namespace
