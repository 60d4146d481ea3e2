#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/error.h>
}

#include "player/demux/FFDemuxer.h"
#include "tests/core/LogCapture.h"
#include "tests/demux/DemuxTestParent.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestMedia.h"

namespace {

using Clock = std::chrono::steady_clock;
using zvtest::LoopbackHttpServer;

constexpr int kShortTimeoutUs = 300000; // key 25003

// A loopback port that nobody listens on.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

size_t countLines(const std::vector<std::string>& lines, const char* text) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

class FFDemuxerNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::mediaReady("h264-aac-2s.mp4")) GTEST_SKIP() << "test media missing (run through ctest)";
        ASSERT_TRUE(server.listening());
        ASSERT_TRUE(server.setBodyFromFile("/clip.mp4", zvtest::mediaPath("h264-aac-2s.mp4"), "video/mp4"));
    }

    // Retries allowed both ways the demuxer reads them.
    com::xq::zvm::Light<com::xq::zvm::player::FFDemuxer> retryingDemuxer(const std::string& url) {
        parent.ints[25151] = 1;
        auto demuxer = parent.makeDemuxer(url);
        demuxer->setIntValue(25151, 1);
        return demuxer;
    }

    LoopbackHttpServer server;
    zvtest::DemuxTestParent parent;
};

TEST_F(FFDemuxerNetworkTest, OpensOverHttpWithOurRequestHeaders) {
    parent.strings[30003] = "X-Test: 42\r\n";
    parent.strings[30021] = "app";
    auto demuxer = parent.makeDemuxer(server.url("/clip.mp4"));
    ASSERT_EQ(demuxer->open(), 0);
    EXPECT_EQ(demuxer->formatType(), 1);
    ASSERT_NE(demuxer->parameter(0), nullptr);
    ASSERT_NE(demuxer->parameter(1), nullptr);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].headers.at("x-test"), "42");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "daduvuda(version:2.10.42.12-xcframework,app)");
    EXPECT_EQ(requests[0].headers.count("range"), 1u);
    demuxer->close();
}

TEST_F(FFDemuxerNetworkTest, NotFoundEndsTheOpenAfterOneAttempt) {
    server.setBehaviour(LoopbackHttpServer::Behaviour::kNotFound);
    auto demuxer = retryingDemuxer(server.url("/clip.mp4"));
    EXPECT_EQ(demuxer->open(), AVERROR_HTTP_NOT_FOUND);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(FFDemuxerNetworkTest, ClosedPortFailsAfterEveryRetry) {
    zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
    parent.ints[25003] = kShortTimeoutUs;
    auto demuxer = retryingDemuxer("http://127.0.0.1:" + std::to_string(closedPort()) + "/clip.mp4");
    EXPECT_EQ(demuxer->open(), AVERROR(ECONNREFUSED));
    EXPECT_EQ(countLines(capture.take(), "try reset to open"), 3u); // four attempts
}

TEST_F(FFDemuxerNetworkTest, SilentServerEndsEachAttemptAtTheTimeOut) {
    server.setBehaviour(LoopbackHttpServer::Behaviour::kSilent);
    parent.ints[25003] = kShortTimeoutUs;
    auto demuxer = retryingDemuxer(server.url("/clip.mp4"));
    const auto start = Clock::now();
    EXPECT_LT(demuxer->open(), 0);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(server.connectionCount(), 4u);
    // Four time-outs and three waits of max(time-out, 3 s) / 3.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4 * 300 + 3 * 990));
    EXPECT_LT(elapsed, std::chrono::seconds(60));
}

TEST_F(FFDemuxerNetworkTest, WithoutRetriesOneAttempt) {
    server.setBehaviour(LoopbackHttpServer::Behaviour::kSilent);
    parent.ints[25003] = kShortTimeoutUs;
    auto demuxer = parent.makeDemuxer(server.url("/clip.mp4"));
    const auto start = Clock::now();
    EXPECT_LT(demuxer->open(), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
    // A loaded server thread may take the connection only after the client gave up.
    EXPECT_TRUE(server.waitForRequests(1, std::chrono::seconds(20)));
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(FFDemuxerNetworkTest, StalledBodyTimesOut) {
    // The clip's index sits at its end: the demuxer cannot finish opening.
    server.setBehaviour(LoopbackHttpServer::Behaviour::kStall);
    server.setStallAfter(4096);
    parent.ints[25003] = kShortTimeoutUs;
    auto demuxer = parent.makeDemuxer(server.url("/clip.mp4"));
    EXPECT_LT(demuxer->open(), 0);
    EXPECT_EQ(demuxer->parameter(0), nullptr);
}

TEST_F(FFDemuxerNetworkTest, UrlsAreLoggedWithoutCredentials) {
    zvtest::LogCapture capture(zvtest::LogCapture::kOutputOn);
    server.setBehaviour(LoopbackHttpServer::Behaviour::kNotFound);
    const std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/clip.mp4?token=abc123";
    auto demuxer = parent.makeDemuxer(url);
    EXPECT_LT(demuxer->open(), 0);
    const auto lines = capture.take();
    EXPECT_EQ(countLines(lines, "path:http://***@127.0.0.1:"), 1u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("abc123"), std::string::npos) << line;
    }
}

TEST(FFDemuxerTlsTest, SelfSignedCertificateIsRefused) {
    LoopbackHttpServer server(true);
    ASSERT_TRUE(server.listening());
    server.setBody("/clip.mp4", "not reached");
    zvtest::DemuxTestParent parent;
    parent.ints[25003] = kShortTimeoutUs;
    auto demuxer = parent.makeDemuxer(server.url("/clip.mp4"));
    EXPECT_LT(demuxer->open(), 0);
    EXPECT_GE(server.connectionCount(), 1u); // the client did connect...
    EXPECT_EQ(server.requestCount(), 0u);    // ...and sent nothing over an untrusted channel
}

TEST(FFDemuxerConcurrencyTest, StopDuringABlockedOpenReturnsPromptly) {
    if (!zvtest::mediaReady("h264-aac-2s.mp4")) GTEST_SKIP() << "test media missing (run through ctest)";
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    server.setBehaviour(LoopbackHttpServer::Behaviour::kSilent);
    zvtest::DemuxTestParent parent;
    parent.ints[25003] = 60000000; // a minute: only stop can end it
    parent.ints[25151] = 1;
    auto demuxer = parent.makeDemuxer(server.url("/clip.mp4"));
    demuxer->setIntValue(25151, 1);

    std::atomic<int> result{1};
    std::thread opener([&] { result = demuxer->open(); });
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
    const auto start = Clock::now();
    demuxer->stop();
    opener.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_LT(result.load(), 0);
    EXPECT_EQ(server.connectionCount(), 1u); // stopped: no retry
    demuxer->close();
}

TEST(FFDemuxerConcurrencyTest, StopRacingOpeningAndClosing) {
    if (!zvtest::mediaReady("h264-aac-2s.mp4")) GTEST_SKIP() << "test media missing (run through ctest)";
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(server.setBodyFromFile("/clip.mp4", zvtest::mediaPath("h264-aac-2s.mp4"), "video/mp4"));
    zvtest::DemuxTestParent parent;
    for (int round = 0; round < 5; ++round) {
        auto demuxer = parent.makeDemuxer(server.url("/clip.mp4"));
        std::thread opener([&] {
            if (demuxer->open() == 0) demuxer->start();
        });
        std::this_thread::yield();
        demuxer->stop();
        opener.join();
        demuxer->stop();
        demuxer->close();
    }
}

} // namespace
