// Failures as a host meets them: each ends with notifyError's code as the
// player gives it and a description that names the cause the engine knows
// (the system error's words, the HTTP status, the failed certificate check,
// the codec without a decoder), directly and through the media data loader.
// And one trust on both paths: SSL_CERT_FILE naming a bundle that trusts the
// loopback server lets both plays play; without it both fail on the
// certificate (in a child process: the verifier reads the variable once).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PlaybackHarness.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestMedia.h"
#include "tests/support/net/HttpTestServer.h"
#include "tests/support/net/TestPki.h"
#include "zvvideoengine/ZVVideoEngine.h"

namespace {

using namespace std::chrono_literals;
using ondrix::zvvideoengine::ZVVideoEngine;
using yqntest::HttpReply;
using yqntest::HttpRequest;
using yqntest::HttpServer;

constexpr const char* kClip = "e2e-stereo-44k.mp4";
constexpr const char* kNoDecoderClip = "errors-ffv1.mkv";
constexpr int kOpenFailed = -499975; // the input could not be opened

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

HttpReply clipReply(const std::string& clip) {
    HttpReply r;
    r.body = clip;
    r.headers.emplace_back("Content-Type", "video/mp4");
    return r;
}

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            return;
        }
        mPort = ntohs(a.sin_port);
    }
    ~RefusingPort() {
        if (mFd >= 0) ::close(mFd);
    }
    int port() const { return mPort; }

private:
    int mFd = -1;
    int mPort = 0;
};

// What one play ended with.
struct Ending {
    bool ended = false;
    bool error = false;
    int code = 0;
    std::string description;
    std::string calls;
};

// Plays `url` as a host does (directly, or through the loader under a key of
// its own) and answers how it ended.
Ending playOnce(const std::string& url, bool loader, const std::string& key) {
    zve2e::Listener listener;
    zve2e::FrameSink frames;
    zve2e::AudioCapture capture;
    capture.install(false);
    Ending end;
    {
        ZVVideoEngine engine;
        engine.setListener(&listener);
        frames.attach(engine);
        engine.setIntOption(ondrix::zvvideoengine::ZVVideoEngineOptionPlayType,
                            ondrix::zvvideoengine::ZVVideoEnginePlayTypeOnDemand);
        if (loader) {
            engine.setEnableMdl(true);
            ZVVideoEngine::startDataLoader();
            engine.mdlSetDirectURL(url.c_str(), key.c_str(), "");
        } else {
            engine.setDirectUrl(url.c_str());
        }
        engine.play();
        end.ended = listener.waitForEnd(zve2e::kPlayTimeout);
        engine.stop();
        engine.close();
    }
    zve2e::AudioCapture::uninstall();
    const std::vector<std::string> calls = listener.calls();
    end.calls = ::testing::PrintToString(calls);
    for (const std::string& call : calls) {
        // "error <domain> <code> <description>"
        if (call.rfind("error ", 0) != 0) continue;
        end.error = true;
        const size_t codeAt = call.find(' ', 6);
        const size_t textAt = call.find(' ', codeAt + 1);
        end.code = std::atoi(call.substr(codeAt + 1, textAt - codeAt - 1).c_str());
        end.description = textAt == std::string::npos ? std::string() : call.substr(textAt + 1);
        break;
    }
    return end;
}

struct FailureRow {
    const char* name;
    // The source as a host gives it (a path, or a URL with PORT for the server's port).
    enum Source { kMissingFile, kTextAsMp4, kNoDecoder, kServer, kRefused } source;
    bool loader;
    int status;       // the server's answer (kServer): an HTTP status, or 0 for the self-signed chain
    int code;         // notifyError's code, as the player gives it
    std::vector<const char*> words; // each appears in the description
};

const FailureRow kFailures[] = {
    {"MissingFile", FailureRow::kMissingFile, false, 0, kOpenFailed, {"No such file or directory"}},
    {"TextNamedMp4", FailureRow::kTextAsMp4, false, 0, kOpenFailed, {"Invalid data found"}},
    {"NoDecoder", FailureRow::kNoDecoder, false, 0, kOpenFailed, {"no decoder", "ffv1"}},
    {"NotFoundDirect", FailureRow::kServer, false, 404, kOpenFailed, {"HTTP error 404"}},
    {"ServerErrorDirect", FailureRow::kServer, false, 500, kOpenFailed, {"HTTP error 500"}},
    {"NotFoundLoader", FailureRow::kServer, true, 404, kOpenFailed, {"HTTP 404"}},
    {"ServerErrorLoader", FailureRow::kServer, true, 500, kOpenFailed, {"HTTP 500"}},
    {"RefusedDirect", FailureRow::kRefused, false, 0, kOpenFailed, {"Connection refused"}},
    {"RefusedLoader", FailureRow::kRefused, true, 0, kOpenFailed, {"Connection refused"}},
    {"SelfSignedDirect", FailureRow::kServer, false, 0, kOpenFailed, {"certificate", "self-signed"}},
    {"SelfSignedLoader", FailureRow::kServer, true, 0, kOpenFailed, {"certificate", "self-signed"}},
};

class ErrorCause : public ::testing::TestWithParam<FailureRow> {};

TEST_P(ErrorCause, CodeAndDescriptionNameTheCause) {
    const FailureRow& row = GetParam();
    if (!zvtest::mediaReady(kClip) || !zvtest::mediaReady(kNoDecoderClip)) GTEST_SKIP() << "test media missing";
    const std::string clip = fileBytes(zvtest::mediaPath(kClip));
    zvtest::TempDir dir("zv-errors");
    ASSERT_FALSE(dir.path().empty());

    std::unique_ptr<HttpServer> server;
    RefusingPort refusing;
    std::string url;
    switch (row.source) {
    case FailureRow::kMissingFile: url = dir.file("missing.mp4"); break;
    case FailureRow::kTextAsMp4: url = dir.write("notes.mp4", "these are notes, not a movie\n"); break;
    case FailureRow::kNoDecoder: url = zvtest::mediaPath(kNoDecoderClip); break;
    case FailureRow::kRefused:
        ASSERT_NE(refusing.port(), 0);
        url = "http://localhost:" + std::to_string(refusing.port()) + "/clip.mp4";
        break;
    case FailureRow::kServer: {
        const int status = row.status;
        auto script = [status, &clip](const HttpRequest&) {
            return status == 0 ? clipReply(clip) : HttpReply::text(status, "no");
        };
        if (status == 0) {
            const yqntest::TestPki& pki = yqntest::TestPki::get();
            ASSERT_TRUE(pki.ok) << pki.error;
            server = std::make_unique<HttpServer>(script, pki.selfSignedChain, pki.selfSignedKey);
        } else {
            server = std::make_unique<HttpServer>(script);
        }
        ASSERT_TRUE(server->ok());
        // The loader does not serve loopback addresses by number: name the host.
        url = std::string(server->scheme()) + "://localhost:" + std::to_string(server->port()) + "/clip.mp4";
        break;
    }
    }
    const std::string key = std::string("e2e-errors-") + row.name + "-" + std::to_string(::getpid());
    const Ending end = playOnce(url, row.loader, key);
    ASSERT_TRUE(end.ended) << "neither completion nor error: " << end.calls;
    ASSERT_TRUE(end.error) << end.calls;
    EXPECT_EQ(end.code, row.code) << end.calls;
    for (const char* word : row.words) {
        EXPECT_NE(end.description.find(word), std::string::npos) << "\"" << word << "\" in \"" << end.description
                                                                  << "\"";
    }
    if (server) EXPECT_GT(server->accepts(), 0) << "the server was asked";
}

INSTANTIATE_TEST_SUITE_P(Failures, ErrorCause, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

// ---- one trust on both paths ----

constexpr const char* kTrustChild = "ZV_TRUST_CHILD";

// Runs this binary's TrustChild test in a process of its own, with
// SSL_CERT_FILE naming the child's own test root (`trusted`) or unset.
// Answers the child's exit status and output.
std::pair<int, std::string> runTrustChild(bool trusted) {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return {-1, "no /proc/self/exe"};
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {-1, "no pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::setenv(kTrustChild, trusted ? "trusted" : "untrusted", 1);
        ::unsetenv("SSL_CERT_FILE");
        // The child runs its one test whatever shard ctest gave this process.
        ::unsetenv("GTEST_SHARD_INDEX");
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_STATUS_FILE");
        ::execl(self, self, "--gtest_filter=TrustChild.*", "--gtest_also_run_disabled_tests", nullptr);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;) out.append(buffer, got);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(OneTrust, BothPathsPlayWithTheBundleAndFailWithoutIt) {
    if (!zvtest::mediaReady(kClip)) GTEST_SKIP() << "test media missing";
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "SSL_CERT_FILE names the test root" : "SSL_CERT_FILE unset");
        const auto [status, out] = runTrustChild(trusted);
        EXPECT_EQ(status, 0) << out;
        // It ran (not skipped) and passed.
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
    }
}

// The child: nothing in this process used TLS yet when SSL_CERT_FILE is set.
TEST(TrustChild, DISABLED_DirectAndLoaderPlays) {
    const char* mode = std::getenv(kTrustChild);
    if (mode == nullptr) GTEST_SKIP() << "run by OneTrust";
    const bool trusted = std::string(mode) == "trusted";
    const yqntest::TestPki& pki = yqntest::TestPki::get();
    ASSERT_TRUE(pki.ok) << pki.error;
    if (trusted) ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
    const std::string clip = fileBytes(zvtest::mediaPath(kClip));
    ASSERT_FALSE(clip.empty());
    HttpServer server([&clip](const HttpRequest&) { return clipReply(clip); }, true);
    ASSERT_TRUE(server.ok());
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/clip.mp4";
    for (const bool loader : {false, true}) {
        SCOPED_TRACE(loader ? "through the loader" : "direct");
        const Ending end = playOnce(url, loader, "e2e-trust-" + std::to_string(::getpid()) + (loader ? "-l" : "-d"));
        ASSERT_TRUE(end.ended) << end.calls;
        if (trusted) {
            EXPECT_FALSE(end.error) << end.calls;
            EXPECT_NE(end.calls.find("completion"), std::string::npos) << end.calls;
        } else {
            EXPECT_TRUE(end.error) << end.calls;
            EXPECT_EQ(end.code, kOpenFailed) << end.calls;
            EXPECT_NE(end.description.find("certificate"), std::string::npos) << end.calls;
        }
    }
}

} // namespace
