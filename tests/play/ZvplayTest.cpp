// zvplay as a user meets it: the program run as a process of its own on
// generated media and loopback servers. --timeout is only a guard: every
// case must end by itself well before it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PacedPlays.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestMedia.h"
#include "tests/support/net/HttpTestServer.h"
#include "tests/support/net/LoopbackServer.h"
#include "tests/support/net/TestPki.h"

namespace {

using zvtest::mediaPath;
using zvtest::TempDir;

struct PlayRun {
    int status = -1; // the exit status; -1 when it did not exit by itself
    std::string out;
    std::string err;
    double seconds = 0;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A server handler that answers `target` with `body` as MP4, anything else with 404.
yqntest::HttpServer::Script servesMp4At(const std::string& target, const std::string& body) {
    return [target, body](const yqntest::HttpRequest& request) {
        if (request.target != target) return yqntest::HttpReply::text(404);
        yqntest::HttpReply reply;
        reply.body = body;
        reply.headers.push_back({"Content-Type", "video/mp4"});
        return reply;
    };
}

// Runs zvplay with `args` in `cwd`, its output in files of `dir`. A run that
// outlives the guard is killed and reported with status -1.
// `env` adds "NAME=value" entries to its environment.
PlayRun runZvplay(const std::vector<std::string>& args, const TempDir& dir, const std::string& cwd = std::string(),
                  const std::vector<std::string>& env = {}) {
    const std::string outPath = dir.file("zvplay.out");
    const std::string errPath = dir.file("zvplay.err");
    std::vector<std::string> argv{ZV_PLAY_BINARY, "--timeout", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The environment is made before the fork: the child of a threaded
    // process may call only async-signal-safe functions (setenv allocates,
    // and another thread may hold the allocator's lock at the fork).
    std::vector<std::string> overrides{"ALSOFT_DRIVERS=null",
                                       // Missing: the loader's default folder is made below it.
                                       "XDG_DATA_HOME=" + dir.path() + "/xdg-data"};
    overrides.insert(overrides.end(), env.begin(), env.end());
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& o : overrides) replaced = replaced || o.compare(0, name.size(), name) == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    std::vector<char*> rawEnv;
    for (const std::string& e : environment) rawEnv.push_back(const_cast<char*>(e.c_str()));
    rawEnv.push_back(nullptr);
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(120);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(121);
        execve(raw[0], raw.data(), rawEnv.data());
        _exit(122);
    }
    PlayRun run;
    if (pid < 0) return run;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(150)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "frames delivered: N" of the summary; -1 without it.
long framesDelivered(const std::string& err) {
    std::smatch m;
    return std::regex_search(err, m, std::regex("frames delivered: ([0-9]+)")) ? std::stol(m[1]) : -1;
}

mode_t modeOf(const std::string& path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string copyMedia(const std::string& name, const TempDir& dir, const std::string& as) {
    return dir.write(as, readFile(mediaPath(name)));
}

// ---- plays that succeed ----

TEST(ZvplayPlay, RelativeShortNamePlaysAndSaysWhatItPlays) {
    ASSERT_TRUE(zvtest::mediaReady("e2e-stereo-44k.mp4"));
    TempDir dir("zvplay");
    copyMedia("e2e-stereo-44k.mp4", dir, "a.mp4");
    const PlayRun run = runZvplay({"--log", "play.log", "--frames-out", "shots/new", "--every", "10", "a.mp4"}, dir,
                              dir.path());
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(has(run.err, "ended: completed"));
    // What is playing: container, codecs, size, rate, sound.
    EXPECT_TRUE(has(run.err, "container: QuickTime / MOV"));
    EXPECT_TRUE(has(run.err, "video: h264 (H.264"));
    EXPECT_TRUE(has(run.err, "320x240, 25 fps"));
    EXPECT_TRUE(has(run.err, "audio: aac (AAC"));
    EXPECT_TRUE(has(run.err, "44100 Hz, 2 channels"));
    EXPECT_FALSE(has(run.err, "no decoder"));
    // How well: frames from the first one on, the outlet's drop count.
    EXPECT_GT(framesDelivered(run.err), 10);
    EXPECT_TRUE(std::regex_search(run.err, std::regex("per second from the first frame")));
    EXPECT_TRUE(std::regex_search(run.err, std::regex("frames dropped: [0-9]+ \\(the video outlet's count\\)")));
    // Nothing was asked for stdout.
    EXPECT_EQ(run.out, "");
    // The frames folder was made, each new level private.
    EXPECT_EQ(modeOf(dir.file("shots")), 0700u);
    EXPECT_EQ(modeOf(dir.file("shots/new")), 0700u);
    for (const char* name : {"frame-000001.png", "frame-000011.png"}) {
        EXPECT_EQ(readFile(dir.file("shots/new/") + name).compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << name;
    }
    // The log holds the engine's lines and the player's own.
    const std::string log = readFile(dir.file("play.log"));
    EXPECT_TRUE(has(log, "set directUrl: " + dir.path() + "/a.mp4"));
    EXPECT_TRUE(has(log, "didi:<"));
}

TEST(ZvplayPlay, SoundOnlyPlayShowsPlaying) {
    ASSERT_TRUE(zvtest::mediaReady("e2e-audio-only.m4a"));
    TempDir dir("zvplay");
    const PlayRun run = runZvplay({mediaPath("e2e-audio-only.m4a")}, dir);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(has(run.err, "audio: aac"));
    EXPECT_FALSE(has(run.err, "video:"));
    bool playing = false;
    for (const std::string& line : linesOf(run.err)) playing = playing || line.rfind("Playing ", 0) == 0;
    EXPECT_TRUE(playing);
    EXPECT_TRUE(has(run.err, "ended: completed"));
}

// The summary says that the engine's position and the picture are read at
// different points, and gives the A/V offset measured apart from the engine's
// clock: when the output unit pulls a frame's sound against when the frame
// is handed over (about +50 ms by the engine's timing rules; a loaded machine
// moves it by tens of ms). A play that drops frames leaves it unmeasured, and
// a sound track of silence gives nothing to measure by. The file is played
// until the verdict over all its plays (tests/support/PacedPlays.h): each
// play is judged, and a play without drops measures.
TEST(ZvplayPlay, SummaryGivesTheOffsetApartFromTheEnginesClock) {
    ASSERT_TRUE(zvtest::mediaReady("e2e-stereo-44k.mp4"));
    ASSERT_TRUE(zvtest::mediaReady("play-silent-sound.mp4"));
    struct Case {
        const char* file;
        bool sound;
    };
    for (const Case& c : {Case{"e2e-stereo-44k.mp4", true}, Case{"play-silent-sound.mp4", false}}) {
        SCOPED_TRACE(c.file);
        std::vector<int> drops;
        zvtest::PacedVerdict verdict;
        do {
            TempDir dir("zvplay");
            const PlayRun run = runZvplay({mediaPath(c.file)}, dir);
            SCOPED_TRACE("play " + std::to_string(drops.size() + 1) + "\n" + run.err);
            ASSERT_EQ(run.status, 0);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(run.err, m, std::regex("frames dropped: ([0-9]+) ")));
            drops.push_back(std::stoi(m[1]));
            // The engine's own offset, with the sentence on how it is read.
            EXPECT_TRUE(has(run.err, drops.back() == 0 ? "the two are read at different points"
                                                       : "A/V offset: not measured (frames were dropped"));
            const bool measured = std::regex_search(
                run.err, m,
                std::regex("A/V offset apart from the engine's clock: ([-+][0-9]+) ms on average \\(when the "
                           "output unit pulls a frame's sound minus when the frame is handed over"));
            if (drops.back() == 0 && c.sound) {
                ASSERT_TRUE(measured);
                std::printf("play %zu: 0 dropped, offset apart from the engine's clock %s ms\n", drops.size(),
                            m[1].str().c_str());
                EXPECT_LT(std::abs(std::stoi(m[1])), 150);
            } else {
                EXPECT_FALSE(measured);
                std::printf("play %zu: %d dropped, not measured\n", drops.size(), drops.back());
                EXPECT_TRUE(has(run.err, drops.back() == 0
                                             ? "A/V offset apart from the engine's clock: not measured (the output "
                                               "unit pulled only silence)"
                                             : "A/V offset apart from the engine's clock: not measured (frames were "
                                               "dropped"));
            }
            verdict = zvtest::judgePacedPlays(drops);
        } while (verdict.next == zvtest::PacedNext::kPlayAgain);
        std::printf("verdict: %s\n", verdict.why.c_str());
        EXPECT_EQ(verdict.next, zvtest::PacedNext::kPass) << "frames dropped: " << verdict.why;
    }
}

// A file plays on demand: a first sound packet that the decoder refuses is
// skipped, and every picture comes.
TEST(ZvplayPlay, FilePlaysOnDemandPastABadFirstSoundPacket) {
    ASSERT_TRUE(zvtest::mediaReady("e2e-ac3-bad-first.avi"));
    TempDir dir("zvplay");
    const PlayRun run = runZvplay({mediaPath("e2e-ac3-bad-first.avi")}, dir);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(has(run.err, "ended: completed"));
    EXPECT_GT(framesDelivered(run.err), 0);
}

// Through the loader, whose network stack prints to stdout: stdout still
// holds the frame digests and nothing else. The loader's folder is the
// default one, under the XDG data folder.
TEST(ZvplayPlay, Md5ThroughTheLoaderPrintsOnlyDigests) {
    ASSERT_TRUE(zvtest::mediaReady("e2e-stereo-44k.mp4"));
    const std::string body = readFile(mediaPath("e2e-stereo-44k.mp4"));
    yqntest::HttpServer server(servesMp4At("/a.mp4", body));
    ASSERT_TRUE(server.ok());
    TempDir dir("zvplay");
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/a.mp4";
    const PlayRun run = runZvplay({"--mdl", "--md5", url}, dir);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_GT(server.requests(), 0);
    const std::vector<std::string> lines = linesOf(run.out);
    EXPECT_EQ(static_cast<long>(lines.size()), framesDelivered(run.err));
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, std::regex("[0-9a-f]{32}"))) << line;
    // The default loader folder and the data folder above it were made private.
    EXPECT_EQ(modeOf(dir.file("xdg-data")), 0700u);
    EXPECT_EQ(modeOf(dir.file("xdg-data/zvplay")), 0700u);
    EXPECT_NE(modeOf(dir.file("xdg-data/zvplay/cache_dir")), 0u);
    EXPECT_FALSE(has(run.err, "cache is not being written"));
}

// The loader cannot write its cache (its cache folder is a file, which stops
// root too): the play is right and zvplay says once that nothing is cached,
// and why.
TEST(ZvplayPlay, CacheThatCannotBeWrittenIsSaidOnce) {
    ASSERT_TRUE(zvtest::mediaReady("e2e-stereo-44k.mp4"));
    const std::string body = readFile(mediaPath("e2e-stereo-44k.mp4"));
    yqntest::HttpServer server([&](const yqntest::HttpRequest&) {
        yqntest::HttpReply reply;
        reply.body = body;
        reply.headers.push_back({"Content-Type", "video/mp4"});
        return reply;
    });
    ASSERT_TRUE(server.ok());
    TempDir dir("zvplay");
    ASSERT_EQ(::mkdir(dir.file("loader").c_str(), 0700), 0);
    dir.write("loader/cache_dir", "not a folder");
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/a.mp4";
    const PlayRun run = runZvplay({"--mdl", "--md5", "--cache-dir", dir.file("loader"), url}, dir);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(static_cast<long>(linesOf(run.out).size()), framesDelivered(run.err));
    const std::string said = "the loader's cache is not being written";
    const size_t first = run.err.find(said);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(run.err.find(said, first + 1), std::string::npos) << "said once";
    EXPECT_TRUE(has(run.err, "cache_dir is not a folder"));
}

// ---- plays that fail: each ends by itself, non-zero, naming its cause ----

// Servers of the failure cases, one set per test process.
struct Servers {
    yqntest::HttpServer notFound{[](const yqntest::HttpRequest&) { return yqntest::HttpReply::text(404, "gone"); }};
    // Answers every ranged request with a 206 whose Content-Range starts a
    // byte later than asked.
    yqntest::HttpServer lyingRange{[](const yqntest::HttpRequest&) {
        static const std::string body = readFile(mediaPath("e2e-stereo-44k.mp4"));
        yqntest::HttpReply reply;
        reply.body = body;
        reply.range = yqntest::HttpReply::Range::WrongStart;
        reply.headers.push_back({"Content-Type", "video/mp4"});
        return reply;
    }};
    std::unique_ptr<yqntest::LoopbackServer> selfSigned;
    std::unique_ptr<yqntest::LoopbackServer> silent; // accepts, never answers
    std::unique_ptr<yqntest::LoopbackServer> trickling; // answers 200, then a byte every 200 ms
    int refusingFd = -1; // bound, never listening: connections are refused
    int refusingPort = 0;

    Servers() {
        const yqntest::TestPki& pki = yqntest::TestPki::get();
        yqntest::ServerOptions tls;
        tls.tls = true;
        tls.certFile = pki.selfSignedChain;
        tls.keyFile = pki.selfSignedKey;
        selfSigned = std::make_unique<yqntest::LoopbackServer>(tls, [](yqntest::Connection& c) { c.holdUntilClosed(); });
        silent = std::make_unique<yqntest::LoopbackServer>(yqntest::ServerOptions(),
                                                           [](yqntest::Connection& c) { c.holdUntilClosed(); });
        trickling = std::make_unique<yqntest::LoopbackServer>(yqntest::ServerOptions(), [](yqntest::Connection& c) {
            if (c.readUntil("\r\n\r\n").empty() || !c.writeAll("HTTP/1.0 200 OK\r\n\r\n")) return;
            // Two minutes at most; ends when the client goes.
            for (int i = 0; i < 600 && c.pause(200); ++i) {
                if (!c.writeAll(" ")) return;
            }
        });
        refusingFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(refusingFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(refusingFd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            refusingPort = ntohs(address.sin_port);
        }
    }
    ~Servers() {
        if (refusingFd >= 0) close(refusingFd);
    }
    bool ok() const {
        return yqntest::TestPki::get().ok && notFound.ok() && lyingRange.ok() && selfSigned->ok() && silent->ok() && trickling->ok() &&
               refusingPort > 0;
    }
    static Servers& get() {
        static Servers servers;
        return servers;
    }
};

std::string local(int port, const std::string& path, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

struct FailureCase {
    const char* name;
    std::function<std::vector<std::string>(const TempDir&)> args;
    int status;
    std::vector<std::string> says; // parts of stderr
    std::vector<std::string> never = {}; // parts stderr must not hold
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.name; }

class ZvplayFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ZvplayFailure, EndsWithItsCause) {
    const FailureCase& c = GetParam();
    ASSERT_TRUE(Servers::get().ok());
    TempDir dir("zvplay");
    const PlayRun run = runZvplay(c.args(dir), dir);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, c.status);
    for (const std::string& part : c.says) EXPECT_TRUE(has(run.err, part)) << "missing: " << part;
    for (const std::string& part : c.never) EXPECT_FALSE(has(run.err, part)) << "wrongly says: " << part;
    EXPECT_FALSE(has(run.err, "timed out")); // ended by itself, not by the guard
    EXPECT_EQ(run.out, "");
}

const FailureCase kFailures[] = {
    {"MissingFile", [](const TempDir& d) { return std::vector<std::string>{d.file("missing.mp4")}; }, 1,
     {"no such file", "ended: error", "cause: No such file or directory\n"}},
    {"Folder", [](const TempDir& d) { return std::vector<std::string>{d.path()}; }, 1, {"a folder, not a media file"}},
    {"RandomBytes", [](const TempDir&) { return std::vector<std::string>{mediaPath("play-noise.bin")}; }, 1,
     {"ended: error", "the input could not be opened", "not a media file"}},
    {"TruncatedFile", [](const TempDir&) { return std::vector<std::string>{mediaPath("e2e-truncated.mp4")}; }, 1,
     {"ended: error", "the input could not be opened", "damaged"}},
    {"UnsupportedCodecs",
     [](const TempDir&) { return std::vector<std::string>{mediaPath("play-msmpeg4-adpcm.avi")}; }, 1,
     {"ended: error", "the engine has no decoder for MPEG-4 part 2 Microsoft variant version 3 (msmpeg4v3)",
      "the engine has no decoder for ADPCM Microsoft (adpcm_ms)"}},
    {"Cinepak", [](const TempDir&) { return std::vector<std::string>{mediaPath("play-cinepak.avi")}; }, 1,
     {"ended: error", "the engine has no decoder for Cinepak (cinepak)"}},
    // Content that no format recognises is not a damaged file of the format
    // its name suggests.
    {"TextNamedMp4", [](const TempDir& d) { return std::vector<std::string>{d.write("notes.mp4", "just text\n")}; },
     1, {"ended: error", "no format FFmpeg knows recognises its content"}, {"damaged", "moov"}},
    {"RandomBytesNamedMp4",
     [](const TempDir& d) {
         return std::vector<std::string>{copyMedia("play-noise.bin", d, "noise.mp4")};
     },
     1, {"ended: error", "no format FFmpeg knows recognises its content"}, {"damaged", "moov"}},
    {"LyingContentRange",
     [](const TempDir&) { return std::vector<std::string>{local(Servers::get().lyingRange.port(), "/a.mp4")}; }, 1,
     {"ended: error", "the server's answer to a range request starts elsewhere than asked"},
     {"Operation not permitted"}},
    {"AudioOutInMissingFolder",
     [](const TempDir& d) {
         return std::vector<std::string>{"--audio-out", d.file("missing/sound.wav"), mediaPath("e2e-stereo-44k.mp4")};
     },
     64, {"cannot write the sound to", "missing/sound.wav: no such folder"}, {"source:", "ended:"}},
    {"AudioOutIsAFolder",
     [](const TempDir& d) {
         return std::vector<std::string>{"--audio-out", d.path(), mediaPath("e2e-stereo-44k.mp4")};
     },
     64, {"cannot write the sound to", "it is a folder"}, {"source:", "ended:"}},
    {"ClosedPort",
     [](const TempDir&) { return std::vector<std::string>{local(Servers::get().refusingPort, "/a.mp4")}; }, 1,
     {"ended: error", "Connection refused"}},
    {"NotFound",
     [](const TempDir&) { return std::vector<std::string>{local(Servers::get().notFound.port(), "/a.mp4")}; }, 1,
     {"ended: error", "cause: HTTP error 404 Not Found", "the server answered HTTP 404 Not Found"}},
    {"SelfSignedCertificate",
     [](const TempDir&) {
         return std::vector<std::string>{local(Servers::get().selfSigned->port(), "/a.mp4", "https")};
     },
     1, {"ended: error", "certificate failed verification"}},
    {"LoaderRefusesLoopbackAddress",
     [](const TempDir& d) {
         return std::vector<std::string>{"--mdl", "--cache-dir", d.file("loader"),
                                         local(Servers::get().notFound.port(), "/a.mp4")};
     },
     1, {"does not take URLs that hold 127.0.0.1; use localhost", "HTTP 404"}},
    {"ServerNeverAnswers",
     [](const TempDir&) {
         return std::vector<std::string>{"--stall-timeout", "3", local(Servers::get().silent->port(), "/a.mp4")};
     },
     3, {"ended: no progress for 3 s", "neither started nor failed", "the server did not answer in time"}},
    // A manifest server that keeps sending, slowly: the fetch has one bound.
    {"ManifestComesTooSlowly",
     [](const TempDir&) {
         return std::vector<std::string>{local(Servers::get().trickling->port(), "/ladder.qash")};
     },
     1, {"did not send the whole manifest within 10 s"}},
    {"FramesFolderCannotBeMade",
     [](const TempDir& d) {
         d.write("file", "x");
         return std::vector<std::string>{"--frames-out", d.file("file/shots"), mediaPath("e2e-stereo-44k.mp4")};
     },
     64, {"cannot make the frames folder"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZvplayFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

} // namespace

namespace {

// ---- bad usage: named, with one line that points at --help ----

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string says;
};

std::ostream& operator<<(std::ostream& out, const UsageCase& c) { return out << c.name; }

class ZvplayUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(ZvplayUsage, NamesWhatIsWrong) {
    const UsageCase& c = GetParam();
    TempDir dir("zvplay");
    // runZvplay puts "--timeout 60" first: a bad later one is still named.
    const PlayRun run = runZvplay(c.args, dir);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 64);
    EXPECT_TRUE(has(run.err, "zvplay: " + c.says + "\n")) << "missing: " << c.says;
    EXPECT_TRUE(has(run.err, "--help lists the options"));
    EXPECT_FALSE(has(run.err, "usage:")); // not the whole list
    EXPECT_EQ(linesOf(run.err).size(), 2u);
    EXPECT_EQ(run.out, "");
}

const UsageCase kUsage[] = {
    {"UnknownOption", {"--bogus", "a.mp4"}, "unknown option '--bogus'"},
    {"TimeoutNotANumber", {"--timeout", "abc", "a.mp4"}, "--timeout takes a number of seconds above 0, not 'abc'"},
    {"TimeoutWithTrailingText", {"--timeout", "5s", "a.mp4"}, "--timeout takes a number of seconds above 0, not '5s'"},
    {"EveryZero", {"--every", "0", "a.mp4"}, "--every takes a whole number above 0, not '0'"},
    {"EveryFraction", {"--every", "2.5", "a.mp4"}, "--every takes a whole number above 0, not '2.5'"},
    {"StallTimeoutNegative", {"--stall-timeout", "-1", "a.mp4"},
     "--stall-timeout takes a number of seconds, 0 or more, not '-1'"},
    {"MissingValue", {"a.mp4", "--log"}, "--log needs a file name"},
    // As scripts/play passes it when the value is missing: no sample in its place.
    {"TimeoutWithoutValue", {"a.mp4", "--timeout"}, "--timeout needs a number of seconds above 0"},
    {"NoSource", {"--md5"}, "no FILE|URL to play"},
    {"TwoSources", {"a.mp4", "b.mp4"}, "one FILE|URL only: 'b.mp4' follows 'a.mp4'"},
    // A second URL's secrets stay hidden in the complaint too.
    {"TwoUrls", {"http://u:pw@localhost/a.mp4?token=s3cret", "http://localhost/b.mp4?sig=x"},
     "one FILE|URL only: 'http://localhost/b.mp4?...' follows 'http://***@localhost/a.mp4?...'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZvplayUsage, testing::ValuesIn(kUsage),
                         [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// ---- what reaches the screen ----

// The user name, password and query values of a URL stay off the screen (as
// in the engine's log lines), in the first line and in every cause; with
// --verbose the source line shows the URL as given.
TEST(ZvplayScreen, UrlSecretsNeverReachTheScreen) {
    yqntest::HttpServer server([](const yqntest::HttpRequest&) { return yqntest::HttpReply::text(404, "gone"); });
    ASSERT_TRUE(server.ok());
    TempDir dir("zvplay");
    const std::string url =
        "http://alice:pa55word@localhost:" + std::to_string(server.port()) + "/v/a.mp4?token=T0KEN-S3CRET&e=99";
    const PlayRun run = runZvplay({"--log", dir.file("play.log"), url}, dir);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(has(run.err, "source: http://***@localhost:" + std::to_string(server.port()) + "/v/a.mp4?...\n"));
    for (const char* secret : {"alice", "pa55word", "T0KEN-S3CRET", "e=99"}) {
        EXPECT_FALSE(has(run.err, secret)) << secret;
        EXPECT_FALSE(has(run.out, secret)) << secret;
    }
    EXPECT_GT(server.requests(), 0);

    const PlayRun verbose = runZvplay({"--verbose", url}, dir);
    EXPECT_TRUE(has(verbose.err, "source: " + url + "\n")) << verbose.err;
}

// The status line says Opening until the engine has prepared the source,
// and the summary's clock rounds as the status line does.
TEST(ZvplayScreen, StatusStartsWithOpening) {
    ASSERT_TRUE(zvtest::mediaReady("e2e-stereo-44k.mp4"));
    TempDir dir("zvplay");
    const PlayRun run = runZvplay({mediaPath("e2e-stereo-44k.mp4")}, dir);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> status;
    for (const std::string& line : linesOf(run.err)) {
        if (std::regex_search(line, std::regex("^[A-Za-z]+ +[0-9]+:[0-9]{2}\\.[0-9] / "))) status.push_back(line);
    }
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.front().rfind("Opening ", 0), 0u) << status.front();
    for (const std::string& line : status) EXPECT_EQ(line.rfind("Stopped ", 0), std::string::npos) << line;
}

// ---- a play that ends early ----

// A file cut short plays what it holds and completes; the summary says where
// it ended against the duration its container announced.
TEST(ZvplayPlay, CutShortFileSaysWhereItEnded) {
    ASSERT_TRUE(zvtest::mediaReady("e2e-tail.webm"));
    TempDir dir("zvplay");
    const std::string whole = readFile(mediaPath("e2e-tail.webm"));
    ASSERT_GT(whole.size(), 4000u);
    const std::string cut = dir.write("cut.webm", whole.substr(0, whole.size() / 2));
    const PlayRun run = runZvplay({cut}, dir);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(has(run.err, "ended: completed"));
    EXPECT_TRUE(std::regex_search(run.err, std::regex("the input ended at [0-9]:[0-9]{2}\\.[0-9] of "
                                                      "[0-9]:[0-9]{2}\\.[0-9]: cut short\\?")));

    const PlayRun full = runZvplay({mediaPath("e2e-tail.webm")}, dir);
    EXPECT_TRUE(has(full.err, "ended: completed")) << full.err;
    EXPECT_FALSE(has(full.err, "cut short")) << full.err;
}

// ---- the loader ----

// A URL with credentials through the loader: the loader does not answer a
// 401 with them, and the cause says so.
TEST(ZvplayLoader, CredentialsThroughTheLoaderNameTheReason) {
    yqntest::HttpServer server([](const yqntest::HttpRequest& request) {
        yqntest::HttpReply reply = yqntest::HttpReply::text(401, "who");
        if (request.header("Authorization").empty()) {
            reply.headers.push_back({"WWW-Authenticate", "Basic realm=\"v\""});
        }
        return reply;
    });
    ASSERT_TRUE(server.ok());
    TempDir dir("zvplay");
    const std::string url = "http://bob:hunter2@localhost:" + std::to_string(server.port()) + "/a.mp4";
    const PlayRun run = runZvplay({"--mdl", "--cache-dir", dir.file("loader"), url}, dir);
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(has(run.err, "the loader does not send the URL's user name and password"));
    EXPECT_TRUE(has(run.err, "play without --mdl"));
    EXPECT_FALSE(has(run.err, "hunter2"));
}

} // namespace

namespace {

// A replay that the loader serves from its cache sends no request: the
// stream information is read through the loader too, not over a connection
// of its own.
TEST(ZvplayLoader, CachedReplayMakesNoRequest) {
    ASSERT_TRUE(zvtest::mediaReady("e2e-stereo-44k.mp4"));
    const std::string body = readFile(mediaPath("e2e-stereo-44k.mp4"));
    yqntest::HttpServer server(servesMp4At("/a.mp4", body));
    ASSERT_TRUE(server.ok());
    TempDir dir("zvplay");
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/a.mp4";
    const std::vector<std::string> args{"--mdl", "--cache-dir", dir.file("loader"), url};

    const PlayRun first = runZvplay(args, dir);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(has(first.err, "container: QuickTime / MOV")) << first.err;
    const int afterFirst = server.requests();
    EXPECT_GT(afterFirst, 0);

    const PlayRun replay = runZvplay(args, dir);
    SCOPED_TRACE(replay.err);
    EXPECT_EQ(replay.status, 0);
    EXPECT_TRUE(has(replay.err, "ended: completed"));
    // The stream information still comes, from the cache.
    EXPECT_TRUE(has(replay.err, "container: QuickTime / MOV"));
    EXPECT_TRUE(has(replay.err, "video: h264 (H.264"));
    EXPECT_GT(framesDelivered(replay.err), 10);
    EXPECT_EQ(server.requests(), afterFirst);
    EXPECT_TRUE(has(replay.err, "the cache grew by 0 bytes"));
}

} // namespace

namespace {

// ---- certificates: a refused one names the check that failed ----

struct CertificateCase {
    const char* name;
    std::string yqntest::TestPki::*chain;
    std::string yqntest::TestPki::*key;
    const char* says; // the verifier's words for the check that failed
};

std::ostream& operator<<(std::ostream& out, const CertificateCase& c) { return out << c.name; }

class ZvplayCertificate : public testing::TestWithParam<CertificateCase> {};

// Through the loader, whose TLS verifies with the engine's own verifier: the
// test root is the trusted bundle, so that each fault is the first check
// that fails. No request reaches the server.
TEST_P(ZvplayCertificate, ThroughTheLoaderNamesTheCheck) {
    const CertificateCase& c = GetParam();
    const yqntest::TestPki& pki = yqntest::TestPki::get();
    ASSERT_TRUE(pki.ok) << pki.error;
    yqntest::ServerOptions tls;
    tls.tls = true;
    tls.certFile = pki.*c.chain;
    tls.keyFile = pki.*c.key;
    std::atomic<int> requests{0};
    yqntest::LoopbackServer server(tls, [&](yqntest::Connection& connection) {
        if (!connection.readUntil("\r\n\r\n").empty()) requests.fetch_add(1);
        connection.holdUntilClosed();
    });
    ASSERT_TRUE(server.ok());
    TempDir dir("zvplay");
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/a.mp4";
    const PlayRun run = runZvplay({"--mdl", "--cache-dir", dir.file("loader"), "--log", dir.file("play.log"), url},
                                  dir, std::string(), {"SSL_CERT_FILE=" + pki.caFile});
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(has(run.err, "ended: error"));
    EXPECT_TRUE(has(run.err, std::string("cause: the server's certificate failed verification: ") + c.says + "\n"))
        << "missing: " << c.says << "\n" << readFile(dir.file("play.log"));
    EXPECT_EQ(requests.load(), 0);
}

// Played directly, FFmpeg's TLS refuses the server without saying why: the
// platform's verifier names the check on the chain the server sent.
TEST_P(ZvplayCertificate, DirectlyNamesTheCheck) {
    const CertificateCase& c = GetParam();
    const yqntest::TestPki& pki = yqntest::TestPki::get();
    ASSERT_TRUE(pki.ok) << pki.error;
    yqntest::ServerOptions tls;
    tls.tls = true;
    tls.certFile = pki.*c.chain;
    tls.keyFile = pki.*c.key;
    std::atomic<int> requests{0};
    yqntest::LoopbackServer server(tls, [&](yqntest::Connection& connection) {
        if (!connection.readUntil("\r\n\r\n").empty()) requests.fetch_add(1);
        connection.holdUntilClosed();
    });
    ASSERT_TRUE(server.ok());
    TempDir dir("zvplay");
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/a.mp4";
    const PlayRun run = runZvplay({url}, dir, std::string(), {"SSL_CERT_FILE=" + pki.caFile});
    SCOPED_TRACE(run.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(has(run.err, "ended: error"));
    EXPECT_TRUE(has(run.err, std::string("cause: the server's certificate failed verification: ") + c.says + "\n"))
        << "missing: " << c.says;
    EXPECT_FALSE(has(run.err, "(not trusted, expired or for another name)"));
    EXPECT_EQ(requests.load(), 0);
}

const CertificateCase kCertificates[] = {
    {"Expired", &yqntest::TestPki::expiredChain, &yqntest::TestPki::expiredKey, "the certificate has expired"},
    {"NotYetValid", &yqntest::TestPki::notYetValidChain, &yqntest::TestPki::notYetValidKey, "the certificate is not yet valid"},
    {"OtherHost", &yqntest::TestPki::wrongHostChain, &yqntest::TestPki::wrongHostKey,
     "the certificate is for another host name"},
    {"UnknownIssuer", &yqntest::TestPki::unknownIssuerChain, &yqntest::TestPki::unknownIssuerKey,
     "the certificate's issuer is not trusted"},
    {"SelfSigned", &yqntest::TestPki::selfSignedChain, &yqntest::TestPki::selfSignedKey, "the certificate is self-signed"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZvplayCertificate, testing::ValuesIn(kCertificates),
                         [](const testing::TestParamInfo<CertificateCase>& info) { return info.param.name; });

} // namespace
