// A player killed in the middle of a download through the media data loader
// (SIGKILL, at random points while it writes its cache) leaves a cache that
// the next play of the same URL from the same folder can trust: every byte
// the cache file's index claims is there and is the resource's own, and the
// next play delivers exactly the resource (its packets equal a direct
// open's), fetching again what was not written. Both cache-file generations,
// with and without the storage manager's shared caches. The plays run in
// mdl_crash_child processes; the loopback server runs here.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestMedia.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClip = "mdl-play-3s.mp4";

struct Storage {
    const char* name;
    const char* storageManager;
    const char* strategy;
};

const Storage kStorages[] = {
    {"legacy files", "0", "{}"},
    {"second-generation files", "0", "{\"sto_disk_ng\":1}"},
    {"shared caches, legacy files", "1", "{}"},
    {"shared caches, second-generation files", "1", "{\"sto_disk_ng\":1}"},
};

// A child process with its standard output on a pipe.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        mOut = fds[0];
    }
    ~Child() {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0) close(mOut);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return mPid > 0; }
    // True once the child wrote `line`; false at its end or after the limit.
    bool waitForLine(const std::string& line, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        std::string text;
        while (Clock::now() < end) {
            pollfd p{mOut, POLLIN, 0};
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
            char buf[256];
            const ssize_t n = read(mOut, buf, sizeof(buf));
            if (n <= 0) return false;
            text.append(buf, static_cast<size_t>(n));
            if (text.find(line + "\n") != std::string::npos) return true;
        }
        return false;
    }
    void killNow() { kill(mPid, SIGKILL); }
    // The exit status, 128 + the signal for a killed child, -1 when it was
    // still running at the limit (it is then killed).
    int wait(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(mPid, &status, WNOHANG);
            if (r == mPid) break;
            if (r < 0) return -2;
            if (Clock::now() > end) {
                kill(mPid, SIGKILL);
                waitpid(mPid, &status, 0);
                mReaped = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t mPid = -1;
    int mOut = -1;
    bool mReaped = false;
};

TEST(MdlCrashTest, AKilledPlayLeavesACacheTheNextPlayCanTrust) {
    if (!zvtest::mediaReady(kClip)) GTEST_SKIP() << "test media missing";
    zvtest::LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(server.setBodyFromFile("/v.mp4", zvtest::mediaPath(kClip), "video/mp4"));
    // The loader does not serve loopback addresses by number: name the host.
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/v.mp4";
    zvtest::TempDir root("zv-mdl-crash");
    const unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    constexpr int kTrials = 20;
    int killedMidPlay = 0;
    int fetchedAgain = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        const Storage& storage = kStorages[trial % 4];
        const int afterMs = std::uniform_int_distribution<int>(0, 700)(rng);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", " + storage.name + ", killed " + std::to_string(afterMs) +
                     " ms into the play");
        const std::string dir = root.path() + "/trial" + std::to_string(trial);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string key = "crash-key";
        // The download runs at about 1.6 MB/s, so that the kill meets it on the way.
        server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kThrottle);
        server.setThrottle(16384, std::chrono::milliseconds(10));
        {
            Child play({ZV_MDL_CRASH_CHILD, "play", dir, url, key, storage.storageManager, storage.strategy});
            ASSERT_TRUE(play.started());
            ASSERT_TRUE(play.waitForLine("playing", std::chrono::seconds(60))) << "the play never began";
            std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
            play.killNow();
            const int status = play.wait(std::chrono::seconds(30));
            if (status == 128 + SIGKILL) ++killedMidPlay;
            ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << "status " << status;
        }
        server.setBehaviour(zvtest::LoopbackHttpServer::Behaviour::kServe);
        const size_t requests = server.requestCount();
        Child next({ZV_MDL_CRASH_CHILD, "verify", dir, url, key, storage.storageManager, storage.strategy,
                    zvtest::mediaPath(kClip)});
        ASSERT_TRUE(next.started());
        EXPECT_EQ(next.wait(std::chrono::seconds(120)), 0) << "the next play (its failures are on stderr)";
        if (server.requestCount() > requests) ++fetchedAgain;
    }
    EXPECT_GE(killedMidPlay, kTrials / 2) << "most kills came before the play's end";
    EXPECT_GT(fetchedAgain, 0) << "some kills left bytes for the next play to fetch";
}

} // namespace
