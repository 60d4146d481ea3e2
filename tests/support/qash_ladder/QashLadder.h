#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zvtest {
namespace qash {

// One rendition of the qash test ladder (tests/media/qash.list) and the
// byte ranges of its top-level boxes.
struct Rendition {
    std::string name;   // media file name
    int type = 0;       // 0 video, 1 audio
    int bitrate = 0;
    int infoId = 0;
    std::string bytes;  // the file
    // Inclusive ranges as a manifest writes them; -1 when absent.
    int64_t initFirst = -1, initLast = -1;   // ftyp + moov
    int64_t indexFirst = -1, indexLast = -1; // sidx
    int64_t moofFirst = -1, moofLast = -1;   // the first moof + mdat
    std::vector<int64_t> moofOffsets;        // every moof, in file order
};

// The ladder's renditions (three videos, two audios), read from the test
// media with their box offsets; empty when the media is missing.
std::vector<Rendition> ladder();
// A rendition of the ladder by file name (loaded on its own).
Rendition rendition(const std::string& name, int type, int bitrate, int infoId);
// The same from a file elsewhere, under `name`.
Rendition renditionFromFile(const std::string& path, const std::string& name, int type, int bitrate, int infoId);

// Manifests. `url` gives each rendition's URL (a loopback http:// URL, an
// mdl:// URL...). Format 1: "dynamic_video_list"/"dynamic_audio_list";
// format 2: "PlayInfoList". Each entry carries its ranges, a hash, the file
// size, loudness and peak.
std::string manifestFormat1(const std::vector<Rendition>& renditions,
                            const std::function<std::string(const Rendition&)>& url, int segmentFormat = 1);
std::string manifestFormat2(const std::vector<Rendition>& renditions,
                            const std::function<std::string(const Rendition&)>& url);

} // namespace qash
} // namespace zvtest
