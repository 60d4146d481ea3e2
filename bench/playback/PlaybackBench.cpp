// Whole plays through zvplay against the plain players, every side a whole
// process, on files made with ffmpeg: 1080p H.264/AAC 30 s, 720p HEVC/AAC
// 20 s and 480p VP9/Opus 20 s (a small runner):
//  - a full play at its pace: CPU time (user + system) and peak memory of
//    zvplay, its sound through OpenAL's null device (ALSOFT_DRIVERS=null),
//    against mpv --vo=null --ao=null;
//  - decoding without pacing: zvplay --unpaced against ffmpeg -i FILE -f null
//    -, both with the decoders' default threads: throughput (frames per second
//    of wall time) and CPU time;
//  - time to first frame on the 1080p file: zvplay exiting at its first
//    render callback against mpv --frames=1.
// The machine may be shared: runs alternate (zvplay, the other, zvplay, ...),
// every figure is the median of the rounds, and the load average is printed
// before and after each part. Without mpv the comparisons against it are
// skipped (Debian: apt-get install mpv).
//
//   playback_bench [rounds (3)] [all|play|unpaced|first]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Usage {
    int status = -1;
    double cpuSeconds = 0; // user + system
    double wallSeconds = 0;
    long maxRssKb = 0;
};

// Runs argv as a child with extra environment entries (NAME=value), its
// output discarded.
Usage run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    Usage u;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return u;
    if (pid == 0) {
        if (FILE* null = std::fopen("/dev/null", "w")) {
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage r = {};
    wait4(pid, &status, 0, &r);
    u.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    u.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    u.cpuSeconds = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                   static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    u.maxRssKb = r.ru_maxrss;
    return u;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

bool haveMpv() { return run({"sh", "-c", "command -v mpv"}).status == 0; }

struct Media {
    const char* name;
    const char* file;
    int seconds;
    std::vector<std::string> codecArgs;
};

bool make(const Media& m, const std::string& dir, const char* size) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                     "-i",
                                     std::string("testsrc2=size=") + size + ":rate=30:duration=" +
                                         std::to_string(m.seconds),
                                     "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(m.seconds)};
    argv.insert(argv.end(), m.codecArgs.begin(), m.codecArgs.end());
    argv.push_back("-shortest");
    argv.push_back(dir + "/" + m.file);
    return run(argv).status == 0;
}

struct Pair {
    std::vector<double> oursCpu, theirsCpu, oursWall, theirsWall, oursRss, theirsRss;
    int failures = 0;
};

void note(Pair& p, const Usage& ours, const Usage& theirs) {
    if (ours.status != 0 || theirs.status != 0) {
        ++p.failures;
        std::fprintf(stderr, "a run failed (zvplay %d, other %d)\n", ours.status, theirs.status);
        return;
    }
    p.oursCpu.push_back(ours.cpuSeconds);
    p.theirsCpu.push_back(theirs.cpuSeconds);
    p.oursWall.push_back(ours.wallSeconds);
    p.theirsWall.push_back(theirs.wallSeconds);
    p.oursRss.push_back(static_cast<double>(ours.maxRssKb));
    p.theirsRss.push_back(static_cast<double>(theirs.maxRssKb));
}

const std::vector<std::string> kNullDevice = {"ALSOFT_DRIVERS=null"};

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string part = argc > 2 ? argv[2] : "all";
    const bool all = part == "all";
    zvtest::TempDir dir("zv-playback-bench");
    const std::vector<Media> media = {
        {"1080p H.264/AAC 30 s", "h264-1080p.mp4", 30,
         {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
        {"720p HEVC/AAC 20 s", "hevc-720p.mp4", 20,
         {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a",
          "aac"}},
        {"480p VP9/Opus 20 s", "vp9-480p.webm", 20,
         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M", "-c:a", "libopus"}},
    };
    const char* sizes[] = {"1920x1080", "1280x720", "854x480"};
    std::fprintf(stderr, "making the files\n");
    for (size_t i = 0; i < media.size(); ++i) {
        if (!make(media[i], dir.path(), sizes[i])) {
            std::fprintf(stderr, "ffmpeg could not make %s\n", media[i].file);
            return 1;
        }
    }
    const bool mpv = haveMpv();
    if (!mpv) std::printf("mpv is not installed (Debian: apt-get install mpv): the comparisons against it are skipped\n");
    std::printf("%d rounds per figure, medians; runs alternate\n", rounds);

    // 1. Full plays at their pace.
    if (mpv && (all || part == "play")) {
        std::printf("\nfull play, zvplay (OpenAL null device) against mpv --vo=null --ao=null; load %s\n",
                    loadAverage().c_str());
        for (const Media& m : media) {
            const std::string file = dir.file(m.file);
            Pair p;
            for (int r = 0; r < rounds; ++r) {
                const Usage ours = run({ZV_PLAY_BINARY, file}, kNullDevice);
                const Usage theirs = run({"mpv", "--no-config", "--vo=null", "--ao=null", file});
                note(p, ours, theirs);
            }
            if (p.oursCpu.empty()) continue;
            const double oc = median(p.oursCpu), tc = median(p.theirsCpu);
            const double om = median(p.oursRss) / 1024, tm = median(p.theirsRss) / 1024;
            std::printf("  %-22s CPU %.2f s vs %.2f s, ratio %.2f (goal <= 1.0); peak memory %.1f MiB vs %.1f MiB, "
                        "ratio %.2f (goal <= 1.1); wall %.1f s vs %.1f s\n",
                        m.name, oc, tc, oc / tc, om, tm, om / tm, median(p.oursWall), median(p.theirsWall));
        }
        std::printf("  load after: %s\n", loadAverage().c_str());
    }

    // 2. Decoding without pacing.
    if (all || part == "unpaced") {
        std::printf("\nunpaced, zvplay --unpaced against ffmpeg -i FILE -f null -; load %s\n", loadAverage().c_str());
        for (const Media& m : media) {
            const std::string file = dir.file(m.file);
            Pair p;
            for (int r = 0; r < rounds; ++r) {
                const Usage ours = run({ZV_PLAY_BINARY, "--unpaced", file}, kNullDevice);
                const Usage theirs =
                    run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file, "-f", "null", "-"});
                note(p, ours, theirs);
            }
            if (p.oursCpu.empty()) continue;
            const double frames = 30.0 * m.seconds;
            const double ow = median(p.oursWall), tw = median(p.theirsWall);
            const double oc = median(p.oursCpu), tc = median(p.theirsCpu);
            std::printf("  %-22s %.0f frames/s vs %.0f frames/s, throughput ratio %.2f; CPU %.2f s vs %.2f s, "
                        "ratio %.2f\n",
                        m.name, frames / ow, frames / tw, tw / ow, oc, tc, oc / tc);
        }
        std::printf("  load after: %s\n", loadAverage().c_str());
    }

    // 3. Time to first frame.
    if (mpv && (all || part == "first")) {
        std::printf("\ntime to first frame (whole process), %s; load %s\n", media[0].name, loadAverage().c_str());
        const std::string file = dir.file(media[0].file);
        std::vector<double> ours, theirs;
        for (int r = 0; r < std::max(rounds, 5); ++r) {
            const Usage o = run({ZV_PLAY_BINARY, "--exit-at-first-frame", file}, kNullDevice);
            const Usage t = run({"mpv", "--no-config", "--vo=null", "--ao=null", "--frames=1", file});
            if (o.status != 0 || t.status != 0) continue;
            ours.push_back(o.wallSeconds * 1000);
            theirs.push_back(t.wallSeconds * 1000);
        }
        if (!ours.empty()) {
            std::printf("  zvplay %.1f ms, mpv %.1f ms, ratio %.2f (goal <= 0.8)\n", median(ours), median(theirs),
                        median(ours) / median(theirs));
        }
        std::printf("  load after: %s\n", loadAverage().c_str());
    }
    return 0;
}
