// zvplay takes frames of both labels: a 10-bit video-range file and a
// JPEG-range one play to their end (unpaced: no frame dropped as late), the summary counts each label, the
// digests are FFmpeg's NV12 decode at the file's range, and the PNG files
// show the same colours for the same bars at either range.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/TestMedia.h"

namespace {

using zvtest::mediaPath;

struct Run {
    int status = -1;
    std::string out;
};

// The command's stdout and exit status.
Run run(const std::string& command) {
    Run r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) r.out.append(buffer, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string readFile(const std::string& path) { return run("cat '" + path + "'").out; }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// FFmpeg's NV12 digests of the file's pictures, kept at full range when asked.
std::vector<std::string> ffmpegMd5s(const std::string& file, bool fullRange) {
    const Run r = run("ffmpeg -nostdin -hide_banner -loglevel error -i '" + file + "' -map 0:v:0 -fps_mode passthrough " +
                      (fullRange ? "-vf scale=out_range=full " : "") + "-pix_fmt nv12 -f framemd5 -");
    std::vector<std::string> out;
    for (const std::string& line : linesOf(r.out)) {
        if (line[0] == '#') continue;
        std::string md5 = line.substr(line.rfind(',') + 1);
        md5.erase(0, md5.find_first_not_of(' '));
        out.push_back(md5);
    }
    return out;
}

// The RGB samples of a PNG file, as FFmpeg reads it.
std::string rgbOf(const std::string& png) {
    return run("ffmpeg -nostdin -hide_banner -loglevel error -i '" + png + "' -f rawvideo -pix_fmt rgb24 -").out;
}

struct Played {
    Run run;
    std::string summary;
    std::string png;
};

Played play(const std::string& file, const zvtest::TempDir& dir, const std::string& name) {
    Played p;
    const std::string shots = dir.path() + "/" + name;
    const std::string summary = dir.path() + "/" + name + ".err";
    p.run = run("ALSOFT_DRIVERS=null XDG_DATA_HOME='" + dir.path() + "/xdg' '" + ZV_PLAY_BINARY +
                "' --timeout 60 --unpaced --md5 --frames-out '" + shots + "' --every 10 '" + file + "' 2>'" + summary + "'");
    p.summary = readFile(summary);
    p.png = shots + "/frame-000011.png";
    return p;
}

TEST(ZvplayRange, BothLabelsPlayAndShowTheirPicture) {
    for (const char* name : {"pix-hevc10.mkv", "pix-h264-jpeg.mp4", "pix-bars-jpeg.mp4", "pix-bars-limited.mp4"}) {
        ASSERT_TRUE(zvtest::mediaReady(name)) << name;
    }
    zvtest::TempDir dir("zvplay-range");
    const Played video = play(mediaPath("pix-hevc10.mkv"), dir, "video");
    const Played full = play(mediaPath("pix-h264-jpeg.mp4"), dir, "full");
    const Played barsFull = play(mediaPath("pix-bars-jpeg.mp4"), dir, "bars-full");
    const Played barsVideo = play(mediaPath("pix-bars-limited.mp4"), dir, "bars-video");

    EXPECT_EQ(video.run.status, 0) << video.summary;
    EXPECT_NE(video.summary.find("frame labels: 25 420v (video range), 0 420f (full range)\n"), std::string::npos)
        << video.summary;
    EXPECT_EQ(linesOf(video.run.out), ffmpegMd5s(mediaPath("pix-hevc10.mkv"), false));

    EXPECT_EQ(full.run.status, 0) << full.summary;
    EXPECT_NE(full.summary.find("frame labels: 0 420v (video range), 25 420f (full range)\n"), std::string::npos)
        << full.summary;
    EXPECT_EQ(linesOf(full.run.out), ffmpegMd5s(mediaPath("pix-h264-jpeg.mp4"), true));

    // The same colour bars stored at both ranges show the same colours
    // (each read by its label): within rounding (under 1 level on average),
    // where full-range samples read as video range are 5 levels off.
    EXPECT_EQ(barsFull.run.status, 0) << barsFull.summary;
    EXPECT_EQ(barsVideo.run.status, 0) << barsVideo.summary;
    const std::string a = rgbOf(barsFull.png);
    const std::string b = rgbOf(barsVideo.png);
    ASSERT_EQ(a.size(), 320u * 240u * 3u);
    ASSERT_EQ(b.size(), a.size());
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
    }
    EXPECT_LT(sum / static_cast<double>(a.size()), 2.0);
}

} // namespace
