// zvplay run as a process: the stream listing (every stream, the ones the
// engine does not play marked, a video's rotation), clocks past an hour, an
// unpaced play judged on what it delivered, and the exit status of each
// ending signal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/TestMedia.h"

namespace {

using zvtest::mediaPath;
using zvtest::TempDir;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// zvplay as a child process, stderr in a file of `dir`; no sound device.
class Zvplay {
public:
    Zvplay(const std::vector<std::string>& args, const TempDir& dir) : mErrPath(dir.file("zvplay.err")) {
        std::vector<std::string> argv{ZV_PLAY_BINARY, "--timeout", "120"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        const std::string errPath = mErrPath;
        mPid = fork();
        if (mPid == 0) {
            // Only async-signal-safe calls in the child of a threaded process.
            const int null = open("/dev/null", O_WRONLY);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (null < 0 || err < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0) _exit(121);
            execve(raw[0], raw.data(), mEnv.data());
            _exit(122);
        }
    }
    ~Zvplay() {
        if (mPid > 0 && mStatus == -2) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    Zvplay(const Zvplay&) = delete;
    Zvplay& operator=(const Zvplay&) = delete;

    std::string err() const { return readFile(mErrPath); }
    // Waits until stderr holds `text`; false after `limit` or when zvplay ended.
    bool waitForText(const std::string& text, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (has(err(), text)) return true;
            if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
                mStatus = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void signal(int number) { kill(mPid, number); }
    // The exit status; -1 when it did not exit by itself within `limit`.
    int wait(std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        int status = 0;
        while (mStatus == -2) {
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            } else if (Clock::now() > deadline) {
                kill(mPid, SIGKILL);
                waitpid(mPid, nullptr, 0);
                mStatus = -1;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return mStatus;
    }

private:
    static std::vector<char*> environment() {
        static std::vector<std::string> entries = [] {
            std::vector<std::string> out;
            for (char** e = environ; *e != nullptr; ++e) {
                if (std::string(*e).rfind("ALSOFT_DRIVERS=", 0) != 0) out.push_back(*e);
            }
            out.push_back("ALSOFT_DRIVERS=null");
            return out;
        }();
        std::vector<char*> raw;
        for (std::string& e : entries) raw.push_back(const_cast<char*>(e.c_str()));
        raw.push_back(nullptr);
        return raw;
    }

    std::string mErrPath;
    std::vector<char*> mEnv = environment();
    pid_t mPid = -1;
    int mStatus = -2; // -2: running
};

// A file of two hours: the clocks show hours, and an unpaced play that
// delivers every frame, faster than real time, is not said to be cut short
// (the position, read every tenth of a second, lags behind such frames).
TEST(ZvplayListing, TwoHoursShowHoursAndAnUnpacedPlayIsWhole) {
    ASSERT_TRUE(zvtest::mediaReady("play-two-hours.mp4"));
    TempDir dir("zvplay-listing");
    Zvplay zvplay({"--unpaced", mediaPath("play-two-hours.mp4")}, dir);
    const int status = zvplay.wait(std::chrono::seconds(150));
    const std::string err = zvplay.err();
    SCOPED_TRACE(err);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has(err, "duration 2:00:00.0\n"));
    EXPECT_TRUE(has(err, "video: h264 (H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10), 32x32, 0.500 fps\n"));
    EXPECT_TRUE(has(err, "frames delivered: 3600 "));
    EXPECT_TRUE(has(err, "ended: completed"));
    EXPECT_FALSE(has(err, "cut short"));
}

// Every stream is listed: the subtitle stream, marked as not played, and
// the video's rotation from its display matrix (stored turned 90 degrees
// counter-clockwise, as ffprobe shows it: shown upright, turned 270 clockwise).
TEST(ZvplayListing, EveryStreamAndTheRotation) {
    struct Case {
        const char* file;
        const char* video;
    };
    for (const Case& c : {Case{"play-subtitled.mp4", "video: h264 (H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10), "
                                                     "160x120, 25 fps\n"},
                          Case{"play-rotated-subtitled.mp4", "video: h264 (H.264 / AVC / MPEG-4 AVC / MPEG-4 part "
                                                             "10), 120x160 (stored 160x120, turned 270 degrees clockwise), 25 fps\n"}}) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(zvtest::mediaReady(c.file));
        TempDir dir("zvplay-listing");
        Zvplay zvplay({"--unpaced", mediaPath(c.file)}, dir);
        const int status = zvplay.wait(std::chrono::seconds(60));
        const std::string err = zvplay.err();
        SCOPED_TRACE(err);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(has(err, c.video));
        EXPECT_TRUE(has(err, "audio: aac (AAC (Advanced Audio Coding)), 44100 Hz, 1 channel\n"));
        EXPECT_TRUE(has(err, "subtitle: mov_text (MOV text); not played by the engine\n"));
        EXPECT_TRUE(has(err, "ended: completed"));
    }
}

// SIGINT (Ctrl-C) ends with 130, SIGTERM with 143 (128 + the signal), each
// said in the summary; the engine is stopped and closed either way.
TEST(ZvplayListing, EachEndingSignalHasItsStatus) {
    ASSERT_TRUE(zvtest::mediaReady("play-two-hours.mp4"));
    struct Case {
        int signal;
        int status;
        const char* says;
    };
    for (const Case& c : {Case{SIGINT, 130, "ended: interrupted\n"}, Case{SIGTERM, 143, "ended: terminated (SIGTERM)\n"}}) {
        SCOPED_TRACE(c.says);
        TempDir dir("zvplay-listing");
        Zvplay zvplay({mediaPath("play-two-hours.mp4")}, dir);
        // Once it plays (a status line with a moving position).
        ASSERT_TRUE(zvplay.waitForText("Playing ", std::chrono::seconds(60))) << zvplay.err();
        zvplay.signal(c.signal);
        EXPECT_EQ(zvplay.wait(std::chrono::seconds(60)), c.status);
        const std::string err = zvplay.err();
        EXPECT_TRUE(has(err, c.says)) << err;
        EXPECT_TRUE(has(err, "frames delivered: ")) << err;
    }
}

} // namespace
