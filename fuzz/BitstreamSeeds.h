#pragma once

// Seeds for the bitstream harnesses: a few frames encoded by the ffmpeg
// command (H.264 and HEVC, with SEI) into an Annex-B stream, cut into its
// parameter sets (the units before the first picture) and its packets (one
// picture each, with the units before it).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "player/codec/NALConvert.h"

namespace zvfuzz {

struct EncodedClip {
    std::string extradata;            // Annex-B parameter sets
    std::vector<std::string> packets; // Annex-B
};

inline EncodedClip encodeClip(bool hevc) {
    EncodedClip clip;
    const std::string path = tempDir() + (hevc ? "/clip.hevc" : "/clip.h264");
    const std::string command =
        std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25 "
                    "-frames:v 6 -pix_fmt yuv420p -g 4 -bf 1 ") +
        (hevc ? "-c:v libx265 -x265-params log-level=none:info=1 -f hevc " : "-c:v libx264 -f h264 ") + "'" + path +
        "'";
    if (std::system(command.c_str()) != 0) return clip;
    const std::string data = readFile(path);
    // Start codes (00 00 01, with a leading 00 when present) and unit kinds.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    auto isPicture = [&](size_t unit) {
        size_t header = starts[unit];
        while (data[header] == 0) ++header;
        ++header; // the 01
        if (header >= data.size()) return false;
        const int type = hevc ? (static_cast<uint8_t>(data[header]) >> 1) & 0x3f : data[header] & 0x1f;
        return hevc ? type < 32 : (type >= 1 && type <= 5);
    };
    size_t from = 0;
    bool first = true;
    for (size_t u = 0; u < starts.size(); ++u) {
        if (!isPicture(u)) continue;
        const size_t end = u + 1 < starts.size() ? starts[u + 1] : data.size();
        const size_t begin = starts[from];
        if (first) {
            clip.extradata = data.substr(0, starts[u]);
            first = false;
            clip.packets.push_back(data.substr(starts[u], end - starts[u]));
        } else {
            clip.packets.push_back(data.substr(begin, end - begin));
        }
        from = u + 1;
    }
    return clip;
}

// The avcC/hvcC record of Annex-B parameter sets; empty when they do not convert.
inline std::string avccRecord(const std::string& annexB, bool h264) {
    uint8_t* out = nullptr;
    int outLen = 0;
    std::string result;
    if (com::xq::zvm::utils::convertAnnexbExtradataToAvcc(reinterpret_cast<const uint8_t*>(annexB.data()),
                                                          static_cast<int>(annexB.size()), &out, &outLen, h264) == 0 &&
        out) {
        result.assign(reinterpret_cast<char*>(out), static_cast<size_t>(outLen));
    }
    delete[] out;
    return result;
}

} // namespace zvfuzz
