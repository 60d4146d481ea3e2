// Preloads through the engine's public API. A host with nothing set up
// before (an e2e_preload_child process in a folder of its own) starts the
// loader, preloads the head of a clip from a loopback server and then plays
// it: the preload fetches its bytes into the cache below the host's folder,
// and the play asks the server only for what lies past them. A preload that
// cannot start says why in the engine's log.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "PlaybackHarness.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestMedia.h"
#include "tests/support/net/HttpTestServer.h"
#include "zvvideoengine/ZVVideoEngine.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ondrix::zvvideoengine::ZVVideoEngine;
using ondrix::zvvideoengine::ZVVideoEnginePreloadUrlItem;
using yqntest::HttpReply;
using yqntest::HttpRequest;
using yqntest::HttpServer;

constexpr const char* kClip = "e2e-preload.mp4";

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The size of the cache data file of key below dir, -1 when there is none.
long long cachedFileSize(const std::string& dir, const std::string& key) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string() == key + ".mdl") {
            const auto size = std::filesystem::file_size(it->path(), ec);
            return ec ? -1 : static_cast<long long>(size);
        }
    }
    return -1;
}

// The first byte a request asks for (0 without a range).
int64_t rangeStart(const HttpRequest& request) {
    int64_t start = 0, end = -1;
    return request.range(&start, &end) ? start : 0;
}

struct Child {
    pid_t pid = -1;
    int input = -1; // its stdin
    std::string outPath;

    // Sends one line and closes its input.
    void tell(const std::string& line) {
        if (input < 0) return;
        const std::string text = line + "\n";
        (void)!write(input, text.data(), text.size());
        close(input);
        input = -1;
    }
    // Waits for the exit; its status, -1 when it was killed at the limit.
    int wait(std::chrono::seconds limit) {
        if (input >= 0) tell("end");
        const auto deadline = Clock::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (r < 0) return -1;
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    std::string out() const { return fileBytes(outPath); }
};

bool spawnChild(Child& child, const std::vector<std::string>& arguments, const std::string& outPath,
                const std::string& dataHome) {
    child.outPath = outPath;
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return false;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        close(out);
        return false;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ALSOFT_DRIVERS=", 15) != 0 && std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("ALSOFT_DRIVERS=null");
    env.push_back("XDG_DATA_HOME=" + dataHome);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    const int spawned = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    close(pipeFds[0]);
    if (spawned != 0) {
        close(pipeFds[1]);
        return false;
    }
    child.input = pipeFds[1];
    return true;
}

// The lines of text that start with prefix, without it.
std::vector<std::string> linesOf(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
}

#ifdef ZV_PRELOAD_CHILD

struct HostSteps {
    const char* name;
    bool startFirst; // startDataLoader() before the preload
};

void PrintTo(const HostSteps& steps, std::ostream* out) { *out << steps.name; }

class MdlPreloadHost : public ::testing::TestWithParam<HostSteps> {};

// The whole clip is several times the preloaded size: the preload's
// requests cover only its head, the play's start where the preload ended.
TEST_P(MdlPreloadHost, APreloadFillsTheCacheAndThePlayReadsItFromThere) {
    const HostSteps& steps = GetParam();
    if (!zvtest::mediaReady(kClip)) GTEST_SKIP() << "test media missing";
    const std::string clip = fileBytes(zvtest::mediaPath(kClip));
    constexpr int64_t kPreload = 512 * 1024;
    ASSERT_GT(static_cast<int64_t>(clip.size()), 2 * kPreload);
    HttpServer server([&](const HttpRequest&) {
        HttpReply r;
        r.body = clip;
        r.headers.emplace_back("Content-Type", "video/mp4");
        return r;
    });
    ASSERT_TRUE(server.ok());
    zvtest::TempDir dir("zv-e2e-preload");
    ASSERT_FALSE(dir.path().empty());
    // The engine's own set-up: the loader's private folder below the user's
    // data folder (XDG_DATA_HOME, the child's own here).
    const std::string dataHome = dir.file("data");
    const std::string cacheDir = dataHome + "/zvvideoengine";
    // The loader does not serve loopback addresses by number: name the host.
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/clip.mp4";
    const std::string key = std::string("e2e-preload-") + steps.name + "-" + std::to_string(::getpid());

    Child child;
    std::vector<std::string> args = {ZV_PRELOAD_CHILD, dir.path(), url, key, std::to_string(kPreload)};
    if (!steps.startFirst) args.push_back("--no-start");
    ASSERT_TRUE(spawnChild(child, args, dir.file("child.out"), dataHome));
    // The preload's bytes reach the cache.
    const auto deadline = Clock::now() + 60s;
    while (cachedFileSize(cacheDir, key) < kPreload && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    const long long cached = cachedFileSize(cacheDir, key);
    std::this_thread::sleep_for(500ms); // a preload that went on past its size would ask again by now
    const std::vector<HttpRequest> preloads = server.log();
    child.tell("play");
    const int status = child.wait(150s);
    const std::string out = child.out();
    ASSERT_EQ(status, 0) << out;

    if (steps.startFirst) {
        EXPECT_EQ(linesOf(out, "cache-folder "), std::vector<std::string>{"yes"})
            << "startDataLoader starts the loader with its cache folder\n"
            << out;
    }
    EXPECT_GE(cached, kPreload) << "the preload stores its size in the loader's default cache folder\n" << out;
    ASSERT_FALSE(preloads.empty()) << "the preload asks the server";
    for (const HttpRequest& r : preloads) EXPECT_LT(rangeStart(r), kPreload) << r.head;
    bool told = false;
    for (const std::string& line : linesOf(out, "log ")) {
        told = told || line.find("preload of " + key + " started") != std::string::npos;
    }
    EXPECT_TRUE(told) << out;

    const std::vector<std::string> ends = linesOf(out, "end ");
    ASSERT_EQ(ends.size(), 1u) << out;
    EXPECT_EQ(ends[0], "completion") << out;
    const std::vector<HttpRequest> all = server.log();
    ASSERT_GT(all.size(), preloads.size()) << "the rest of the clip is fetched by the play";
    for (size_t i = preloads.size(); i < all.size(); ++i) {
        EXPECT_GE(rangeStart(all[i]), kPreload) << "the play reads the preloaded bytes from the cache: " << all[i].head;
    }
    const std::vector<std::string> frames = linesOf(out, "frame ");
    const std::vector<std::string> reference = zve2e::ffmpegFrameMd5s(zvtest::mediaPath(kClip));
    ASSERT_FALSE(reference.empty());
    EXPECT_GT(frames.size(), reference.size() / 2) << frames.size() << " of " << reference.size();
    EXPECT_TRUE(zve2e::inOrder(frames, reference)) << "every frame is one of FFmpeg's, in order";
    std::printf("[ figures  ] preload %s: %zu preload requests, %zu play requests, %zu of %zu frames\n", steps.name,
                preloads.size(), all.size() - preloads.size(), frames.size(), reference.size());
}

INSTANTIATE_TEST_SUITE_P(Steps, MdlPreloadHost,
                         ::testing::Values(HostSteps{"AfterStartDataLoader", true},
                                           HostSteps{"WithoutAPriorStep", false}),
                         [](const ::testing::TestParamInfo<HostSteps>& info) { return info.param.name; });

#endif // ZV_PRELOAD_CHILD

// ---- a preload that cannot start ----

std::mutex gLogMutex;
std::vector<std::string> gLogLines;
bool gKeeping = false;

// The engine's log callback stays for the process once set: it keeps lines
// only while a test asks for them.
void keepLine(const char* line, int) {
    if (line == nullptr) return;
    if (std::getenv("ZV_E2E_LOG") != nullptr) std::fprintf(stderr, "%s\n", line);
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (gKeeping) gLogLines.emplace_back(line);
}

class MdlPreloadRefused : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(gLogMutex);
            gLogLines.clear();
            gKeeping = true;
        }
        ZVVideoEngine::setLogCallback(&keepLine, 0);
    }
    void TearDown() override {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gKeeping = false;
        gLogLines.clear();
    }
    static std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(gLogMutex);
        return gLogLines;
    }
};

// Each item names why its preload does not start, and nothing reaches the
// server.
TEST_F(MdlPreloadRefused, APreloadThatCannotStartSaysWhy) {
    HttpServer server([](const HttpRequest&) { return HttpReply::text(200, std::string(100000, 'x')); });
    ASSERT_TRUE(server.ok());
    const std::string byNumber = server.url("/clip.mp4"); // 127.0.0.1: not the loader's
    const std::string file = "/tmp/clip.mp4";
    const std::string fileUrl = "file://" + file;
    const std::string good = "http://localhost:" + std::to_string(server.port()) + "/clip.mp4";
    const struct {
        const char* name;
        const char* key;
        std::vector<const char*> urls;
        const char* why;
    } rows[] = {
        {"no key", nullptr, {good.c_str()}, "preload not started: the item has no key"},
        {"empty key", "", {good.c_str()}, "preload not started: the item has no key"},
        {"no URL", "e2e-refused-none", {}, "preload of e2e-refused-none not started: the item has no URL"},
        {"null URLs", "e2e-refused-null", {nullptr, ""}, "preload of e2e-refused-null not started: the item has no URL"},
        {"a numeric loopback address", "e2e-refused-number", {byNumber.c_str()},
         "preload of e2e-refused-number not started: the loader does not serve http://127.0.0.1:"},
        {"a file", "e2e-refused-file", {file.c_str()},
         "preload of e2e-refused-file not started: the loader fetches http and https URLs only, not /tmp/clip.mp4"},
        {"a file URL after a good one", "e2e-refused-second", {good.c_str(), fileUrl.c_str()},
         "preload of e2e-refused-second not started: the loader fetches http and https URLs only, not "
         "file:///tmp/clip.mp4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t before = lines().size();
        ZVVideoEngine::requestDataPreload(ZVVideoEnginePreloadUrlItem(
            row.key, row.urls.data(), static_cast<uint32_t>(row.urls.size()), nullptr, 4096, 0, 0, nullptr));
        const std::vector<std::string> all = lines();
        bool said = false;
        for (size_t i = before; i < all.size(); ++i) {
            said = said || all[i].find(row.why) != std::string::npos;
            const bool started =
                all[i].find(" started: ") != std::string::npos && all[i].find("not started") == std::string::npos;
            EXPECT_FALSE(started) << all[i];
        }
        EXPECT_TRUE(said) << ::testing::PrintToString(std::vector<std::string>(all.begin() + before, all.end()));
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server.requests(), 0);
}

} // namespace
