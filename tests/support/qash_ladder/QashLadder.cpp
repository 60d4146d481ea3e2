/*
 * Loads MP4 files into memory, records where their top-level boxes lie, and prints those positions
 * as byte ranges in two JSON manifest layouts. renditionFromFile does the reading and the box
 * walk; rendition and ladder go through it, and both manifest functions only format the fields it
 * filled. A file that cannot be opened gives a Rendition with empty bytes, which ladder turns into
 * an empty list.
 */
#include "tests/support/qash_ladder/QashLadder.h"

#include <fstream>
#include <sstream>

#include "tests/support/TestMedia.h"

namespace zvtest {
namespace qash {

namespace {

// Reads a big-endian 32-bit number: bytes 00 00 01 00 give 256. The uint8_t cast keeps bytes of
// 0x80 and above from sign-extending where char is signed. The caller must make sure that p + 3 is
// inside d.
uint64_t rb32(const std::string& d, size_t p) {
    return (static_cast<uint64_t>(static_cast<uint8_t>(d[p])) << 24) |
           (static_cast<uint64_t>(static_cast<uint8_t>(d[p + 1])) << 16) |
           (static_cast<uint64_t>(static_cast<uint8_t>(d[p + 2])) << 8) | static_cast<uint8_t>(d[p + 3]);
}

std::string range(int64_t a, int64_t b) { return std::to_string(a) + "-" + std::to_string(b); }

} // namespace

Rendition rendition(const std::string& name, int type, int bitrate, int infoId) {
    return renditionFromFile(zvtest::mediaPath(name), name, type, bitrate, infoId);
}

Rendition renditionFromFile(const std::string& path, const std::string& name, int type, int bitrate, int infoId) {
    Rendition r;
    r.name = name;
    r.type = type;
    r.bitrate = bitrate;
    r.infoId = infoId;
    std::ifstream in(path, std::ios::binary);
    if (!in) return r;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    r.bytes = bytes.str();
    size_t p = 0;
    // Each step needs the 8 header bytes, a size and a type, and then jumps by the size. With a
    // 32-byte ftyp at 0 and a 700-byte moov at 32, the init range becomes 0-731.
    while (p + 8 <= r.bytes.size()) {
        const uint64_t size = rb32(r.bytes, p);
        const std::string box = r.bytes.substr(p + 4, 4);
        // A size below 8 cannot cover its own header, and 0 would keep p in place forever.
        if (size < 8) break;
        const int64_t first = static_cast<int64_t>(p);
        const int64_t last = static_cast<int64_t>(p + size - 1);
        if (box == "ftyp") {
            r.initFirst = first;
            r.initLast = last;
        } else if (box == "moov") {
            r.initLast = last;
        } else if (box == "sidx" && r.indexFirst < 0) {
            r.indexFirst = first;
            r.indexLast = last;
        } else if (box == "moof") {
            r.moofOffsets.push_back(first);
            // Only the first moof sets the range; the first mdat after it closes the range, and an
            // mdat before any moof is passed over.
            if (r.moofFirst < 0) r.moofFirst = first;
        } else if (box == "mdat" && r.moofLast < 0 && r.moofFirst >= 0) {
            r.moofLast = last;
        }
        p += size;
    }
    return r;
}

std::vector<Rendition> ladder() {
    std::vector<Rendition> out = {
        rendition("qash-v300.mp4", 0, 300000, 11),  rendition("qash-v800.mp4", 0, 800000, 12),
        rendition("qash-v1500.mp4", 0, 1500000, 13), rendition("qash-a64.mp4", 1, 64000, 21),
        rendition("qash-a128.mp4", 1, 128000, 22),
    };
    for (const Rendition& r : out) {
        // One missing file empties the whole ladder, so callers do not get a partial one.
        if (r.bytes.empty()) return {};
    }
    return out;
}

std::string manifestFormat1(const std::vector<Rendition>& renditions,
                            const std::function<std::string(const Rendition&)>& url, int segmentFormat) {
    std::ostringstream m;
    m << "{\"url_index\":0,\"segment_format\":" << segmentFormat << ",";
    for (int type = 0; type < 2; ++type) {
        m << (type == 0 ? "\"dynamic_video_list\":[" : "\"dynamic_audio_list\":[");
        bool first = true;
        for (const Rendition& r : renditions) {
            if (r.type != type) continue;
            if (!first) m << ",";
            first = false;
            std::string u = url(r);
            std::string escaped;
            for (char ch : u) {
                // Writes each slash as \/, a JSON escape that parses back to a plain slash.
                if (ch == '/') escaped += "\\";
                escaped += ch;
            }
            // segment_size_info is a string that itself holds JSON, hence the doubled escapes:
            // infoId 11 gives {\"p50\":4107} inside the quotes.
            m << "{\"main_url\":\"" << escaped << "\",\"backup_url_1\":\"" << escaped << "\",\"info_id\":" << r.infoId
              << ",\"bitrate\":" << r.bitrate << ",\"vwidth\":320,\"vheight\":180,\"init_range\":\""
              << range(r.initFirst, r.initLast) << "\",\"index_range\":\"" << range(r.indexFirst, r.indexLast)
              << "\",\"first_moof_range\":\"" << range(r.moofFirst, r.moofLast) << "\",\"file_hash\":\"hash"
              << r.infoId << "\",\"segment_size_info\":\"{\\\"p50\\\":" << 4096 + r.infoId
              << "}\",\"loudness\":-14.5,\"peak\":0.75,\"file_size\":" << r.bytes.size() << "}";
        }
        m << "]" << (type == 0 ? "," : "");
    }
    m << "}";
    return m.str();
}

std::string manifestFormat2(const std::vector<Rendition>& renditions,
                            const std::function<std::string(const Rendition&)>& url) {
    std::ostringstream m;
    m << "{\"PlayInfoList\":[";
    bool first = true;
    for (const Rendition& r : renditions) {
        if (!first) m << ",";
        first = false;
        m << "{\"MainPlayUrl\":\"" << url(r) << "\",\"InfoId\":" << r.infoId << ",\"Bitrate\":" << r.bitrate
          << ",\"Width\":320,\"Height\":180,\"InitRange\":\"" << range(r.initFirst, r.initLast)
          << "\",\"IndexRange\":\"" << range(r.indexFirst, r.indexLast) << "\",\"MediaType\":\""
          << (r.type == 0 ? "video" : "audio") << "\",\"FileHash\":\"hash" << r.infoId << "\"}";
    }
    m << "]}";
    return m.str();
}

} // namespace qash
} // namespace zvtest
