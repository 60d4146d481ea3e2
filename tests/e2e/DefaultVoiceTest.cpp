// A host that sets nothing about sound (no voice, no output): its plays run
// at the media's pace, with a device and without one. Each play runs in an
// e2e_sound_child process, whose environment chooses OpenAL's backend:
// "null" is OpenAL Soft's null device (a device, paced by OpenAL), a backend
// that does not exist leaves OpenAL without any device.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/TestMedia.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Play {
    std::string end; // "completion", "error CODE" or "timeout"
    double seconds = -1;
    int durationMs = -1;
    long frames = -1;
};

struct ChildRun {
    int status = -1; // exit status; -1 when it did not exit by itself in time
    std::vector<Play> plays;
    int fallbackLogs = -1;
    std::string out;
};

// Runs e2e_sound_child on the files with ALSOFT_DRIVERS set to drivers.
ChildRun runChild(const std::string& drivers, const std::vector<std::string>& files) {
    ChildRun run;
    zvtest::TempDir dir("zv-sound");
    const std::string outPath = dir.file("child.out");
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return run;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ALSOFT_DRIVERS=", 15) != 0) env.emplace_back(*e);
    }
    env.push_back("ALSOFT_DRIVERS=" + drivers);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{ZV_SOUND_CHILD};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    if (spawned != 0) return run;
    // Each play ends by itself within the child's own limit.
    const auto limit = Clock::now() + std::chrono::seconds(150) * files.size();
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (r < 0) return run;
        if (Clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(outPath);
    run.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "play") {
            Play play;
            int n = 0;
            words >> n >> play.end;
            if (play.end == "error") {
                std::string code;
                words >> code;
                play.end += " " + code;
            }
            std::string key;
            while (words >> key) {
                if (key == "seconds") words >> play.seconds;
                else if (key == "duration") words >> play.durationMs;
                else if (key == "frames") words >> play.frames;
            }
            run.plays.push_back(play);
        } else if (word == "fallback-logs") {
            words >> run.fallbackLogs;
        }
    }
    return run;
}

// Every file lasts 4 s. A play paced by its sound cannot end much before
// its media does; a voice at half speed takes twice as long.
void expectPaced(const Play& play, bool video, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(play.end, "completion");
    EXPECT_NEAR(play.durationMs, 4000, 100);
    const double duration = play.durationMs / 1000.0;
    EXPECT_GE(play.seconds, 0.9 * duration);
    EXPECT_LE(play.seconds, 1.5 * duration);
    // 100 pictures at 25 per second, most of them shown.
    if (video) {
        EXPECT_GT(play.frames, 80);
    } else {
        EXPECT_EQ(play.frames, 0);
    }
}

struct PaceCase {
    const char* name;
    bool video;
};

std::ostream& operator<<(std::ostream& out, const PaceCase& c) { return out << c.name; }

class DefaultVoiceTest : public ::testing::TestWithParam<PaceCase> {};

// Through OpenAL's null device: the voice a host gets without choosing one
// plays mono and stereo at 44.1 and 48 kHz, alone and with pictures, at the
// media's speed; nothing is said about a silent sink.
TEST_P(DefaultVoiceTest, PlaysAtTheMediasSpeedOnADevice) {
    const PaceCase& c = GetParam();
    const ChildRun run = runChild("null", {zvtest::mediaPath(c.name)});
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_EQ(run.plays.size(), 1u) << run.out;
    expectPaced(run.plays[0], c.video, run.out);
    EXPECT_EQ(run.fallbackLogs, 0) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, DefaultVoiceTest,
                         ::testing::Values(PaceCase{"e2e-pace-mono-44k.m4a", false},
                                           PaceCase{"e2e-pace-stereo-48k.m4a", false},
                                           PaceCase{"e2e-pace-stereo-44k.wav", false},
                                           PaceCase{"e2e-pace-mono-48k.wav", false},
                                           PaceCase{"e2e-pace-av-mono-48k.mp4", true},
                                           PaceCase{"e2e-pace-av-stereo-44k.mp4", true}),
                         [](const ::testing::TestParamInfo<PaceCase>& info) { return std::to_string(info.index); });

// No device OpenAL can open: every play goes on into the silent sink at the
// media's pace, and the fallback is logged once in the process, not per play.
TEST(NoSoundDeviceTest, PlaysIntoTheSilentSinkAndSaysSoOnce) {
    const std::vector<PaceCase> files = {{"e2e-pace-av-stereo-44k.mp4", true},
                                         {"e2e-pace-stereo-44k.wav", false},
                                         {"e2e-pace-mono-48k.wav", false}};
    std::vector<std::string> paths;
    for (const PaceCase& f : files) paths.push_back(zvtest::mediaPath(f.name));
    const ChildRun run = runChild("nonexistent", paths);
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_EQ(run.plays.size(), files.size()) << run.out;
    for (size_t i = 0; i < files.size(); ++i) expectPaced(run.plays[i], files[i].video, run.out);
    EXPECT_EQ(run.fallbackLogs, 1) << run.out;
}

} // namespace
