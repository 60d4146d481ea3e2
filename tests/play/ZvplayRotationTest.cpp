// zvplay on a stream stored turned (a display matrix): the stream line says
// the upright size, and the frames it hashes (--md5) and writes
// (--frames-out) are FFmpeg's upright pictures at that size.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/TestMedia.h"

namespace {

using zvtest::mediaPath;
using zvtest::TempDir;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// FFmpeg's NV12 frame digests of the file as its decode shows it (the
// display matrix applied), and that picture's size.
struct Reference {
    std::vector<std::string> md5s;
    int width = 0, height = 0;
};

Reference ffmpegUpright(const std::string& file) {
    Reference out;
    FILE* pipe = popen(("ffmpeg -nostdin -hide_banner -loglevel error -i '" + file +
                        "' -map 0:v:0 -pix_fmt nv12 -f framemd5 -")
                           .c_str(),
                       "r");
    if (pipe == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (std::sscanf(text.c_str(), "#dimensions 0: %dx%d", &out.width, &out.height) == 2) continue;
        if (text.empty() || text[0] == '#') continue;
        std::string md5 = text.substr(text.rfind(',') + 1);
        md5.erase(0, md5.find_first_not_of(' '));
        out.md5s.push_back(md5);
    }
    pclose(pipe);
    return out;
}

// The turn, degrees clockwise, that ffprobe's display matrix rotation
// (counter-clockwise) asks for.
int clockwiseTurn(const std::string& file) {
    FILE* pipe = popen(("ffprobe -v error -select_streams v:0 -show_entries stream_side_data=rotation -of csv=p=0 '" +
                        file + "'")
                           .c_str(),
                       "r");
    if (pipe == nullptr) return -1;
    int ccw = 0;
    const bool read = std::fscanf(pipe, "%d", &ccw) == 1;
    pclose(pipe);
    return read ? ((-ccw) % 360 + 360) % 360 : -1;
}

// A PNG file's width and height (its IHDR chunk); 0 x 0 when it is none.
void pngSize(const std::string& bytes, unsigned& width, unsigned& height) {
    width = height = 0;
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) return;
    auto be32 = [&](size_t at) {
        unsigned v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    width = be32(16);
    height = be32(20);
}

bool inOrder(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    size_t at = 0;
    for (const auto& item : part) {
        while (at < whole.size() && whole[at] != item) ++at;
        if (at == whole.size()) return false;
        ++at;
    }
    return true;
}

TEST(ZvplayRotation, FramesAndStreamLineAreUpright) {
    for (const char* name : {"rot-90.mp4", "rot-180.mp4"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(zvtest::mediaReady(name));
        TempDir dir("zvplay-rot");
        const std::string command = "cd '" + dir.path() + "' && ALSOFT_DRIVERS=null XDG_DATA_HOME='" + dir.path() +
                                    "/xdg' '" ZV_PLAY_BINARY "' --timeout 60 --md5 --frames-out shots --every 1 '" +
                                    mediaPath(name) + "' > out.txt 2> err.txt";
        const int status = std::system(command.c_str());
        const std::string out = readFile(dir.file("out.txt"));
        const std::string err = readFile(dir.file("err.txt"));
        SCOPED_TRACE(err);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);

        const Reference reference = ffmpegUpright(mediaPath(name));
        ASSERT_FALSE(reference.md5s.empty());
        const std::string upright = std::to_string(reference.width) + "x" + std::to_string(reference.height);
        // The stream line: the upright size, then what is stored.
        EXPECT_NE(err.find("video: h264 (H.264"), std::string::npos);
        EXPECT_NE(err.find(", " + upright + " (stored 150x86, turned " + std::to_string(clockwiseTurn(mediaPath(name))) +
                           " degrees clockwise)"),
                  std::string::npos);

        const std::vector<std::string> md5s = linesOf(out);
        ASSERT_FALSE(md5s.empty());
        EXPECT_TRUE(inOrder(md5s, reference.md5s));
        EXPECT_EQ(md5s.back(), reference.md5s.back());
        for (size_t n = 1; n <= md5s.size(); ++n) {
            char file[32];
            std::snprintf(file, sizeof(file), "shots/frame-%06zu.png", n);
            unsigned w = 0, h = 0;
            pngSize(readFile(dir.file(file)), w, h);
            EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), upright) << file;
        }
    }
}

} // namespace
