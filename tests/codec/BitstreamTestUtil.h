/*
 * Builds small H.264 and HEVC bitstreams by hand and reads real ones from media files, as input
 * for the codec tests. The parameter set builders write their fields through BitWriter, close them
 * with a stop bit, escape the result and put the NAL header in front; lengthPrefixed or annexB
 * then frames such units into a packet. readStream fetches extradata and packets in the form that
 * decodeMd5 takes, so a test can convert them and compare the pictures before and after.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "tests/support/TestMedia.h"

namespace bstest {

using Bytes = std::vector<uint8_t>;

// MSB-first bit writer for hand-built parameter sets and SEI payloads.
class BitWriter {
public:
    // Writes the low n bits of v, highest first, and ignores any bits above them. n may be 0,
    // which writes nothing, and must not exceed 64.
    void u(int n, uint64_t v) {
        for (int i = n - 1; i >= 0; --i) bit(static_cast<unsigned>((v >> i) & 1));
    }
    // Exp-Golomb code: v + 1 in binary, preceded by as many zeros as it has digits after the
    // first. For v = 3, x is 4 and len is 2, giving 00 and then 100.
    void ue(uint64_t v) {
        const uint64_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        u(len, 0);
        u(len + 1, x);
    }
    // Positive values map to odd codes and the rest to even ones: 1 becomes 1, -1 becomes 2, 3
    // becomes 5 and -3 becomes 6.
    void se(int64_t v) { ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
    // The RBSP: the bits, a stop bit and zero bits up to a byte boundary.
    Bytes rbsp() const {
        // The stop bit goes into a copy, so the writer stays unchanged and can still be appended
        // to.
        BitWriter copy = *this;
        copy.bit(1);
        while (copy.mBits % 8 != 0) copy.bit(0);
        return copy.mOut;
    }
    // Whole bytes only (no stop bit): for payloads built byte by byte.
    Bytes raw() const { return mOut; }

private:
    void bit(unsigned b) {
        // A new zero byte is opened at each byte boundary, so only one bits have to be set
        // afterwards.
        if (mBits % 8 == 0) mOut.push_back(0);
        if (b) mOut.back() |= static_cast<uint8_t>(0x80 >> (mBits % 8));
        ++mBits;
    }
    Bytes mOut;
    size_t mBits = 0;
};

// Inserts emulation-prevention bytes (00 00 xx with xx <= 3 becomes 00 00 03 xx).
inline Bytes escape(const Bytes& rbsp) {
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            // The inserted 3 ends the run, and counting restarts with the byte that follows. Four
            // zero bytes therefore become 00 00 03 00 00.
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// Units behind 4-byte lengths.
inline Bytes lengthPrefixed(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes& u : units) {
        // The length covers the unit alone, not its own four bytes.
        const Bytes len = be32(static_cast<uint32_t>(u.size()));
        out.insert(out.end(), len.begin(), len.end());
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Units behind four-byte start codes (three-byte ones where `shortCodes`).
inline Bytes annexB(std::initializer_list<Bytes> units, bool shortCodes = false) {
    Bytes out;
    for (const Bytes& u : units) {
        if (!shortCodes) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// ---- H.264 SPS

struct H264Sps {
    int profile = 77;
    int level = 40;
    int chroma = 1;           // written for high profiles only
    bool separatePlanes = false;
    // Bits above 8, written as they stand: 2 means 10-bit samples.
    int depthLuma = 0, depthChroma = 0;
    bool scalingMatrix = false;
    int pocType = 0;
    int pocCycle = 0;         // pic order count type 1
    int refs = 4;
    // In 16-pixel units less one: 10 and 8 give 11 x 9 macroblocks, or 176 x 144. With
    // frameMbsOnly off, a height unit counts double, so the same 8 means 288 lines.
    int widthMbsMinus1 = 10, heightUnitsMinus1 = 8;
    bool frameMbsOnly = true;
    bool mbaff = false;
    bool crop = false;
    int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
};

inline bool h264HighProfile(int p) {
    for (int v : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
        if (v == p) return true;
    }
    return false;
}

// The SPS NAL unit (header 0x67 included), escaped.
inline Bytes h264Sps(const H264Sps& s) {
    // The fields must follow the order of the standard exactly. Nothing marks where one ends, so a
    // missing or extra bit shifts the meaning of all that come after it.
    BitWriter w;
    w.u(8, s.profile);
    w.u(8, 0);
    w.u(8, s.level);
    w.ue(0);
    if (h264HighProfile(s.profile)) {
        w.ue(s.chroma);
        if (s.chroma == 3) w.u(1, s.separatePlanes);
        w.ue(s.depthLuma);
        w.ue(s.depthChroma);
        w.u(1, 0);
        w.u(1, s.scalingMatrix);
        if (s.scalingMatrix) {
            // 4:4:4 video carries six 8x8 lists instead of two, next to the six 4x4 ones.
            const int lists = s.chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                w.u(1, 1);
                const int size = i < 6 ? 16 : 64;
                // The scale starts at 8, so the deltas lead to 16, 17, 18 and so on, up to 79 in a
                // 64-entry list. A scale of 0 would end the deltas early and the parser would read
                // fewer than are written here.
                for (int j = 0; j < size; ++j) w.se(j == 0 ? 8 : 1); // never reaches nextScale 0
            }
        }
    }
    w.ue(0); // log2_max_frame_num_minus4
    w.ue(s.pocType);
    if (s.pocType == 0) {
        w.ue(2);
    } else if (s.pocType == 1) {
        w.u(1, 0);
        w.se(-3);
        w.se(5);
        w.ue(s.pocCycle);
        // The count above is written in full but at most 300 offsets follow, so a test can
        // announce a huge cycle without building a huge unit.
        for (int i = 0; i < s.pocCycle && i < 300; ++i) w.se(i - 1);
    }
    w.ue(s.refs);
    w.u(1, 0);
    w.ue(s.widthMbsMinus1);
    w.ue(s.heightUnitsMinus1);
    w.u(1, s.frameMbsOnly);
    if (!s.frameMbsOnly) w.u(1, s.mbaff);
    w.u(1, 1);
    w.u(1, s.crop);
    if (s.crop) {
        w.ue(s.cropLeft);
        w.ue(s.cropRight);
        w.ue(s.cropTop);
        w.ue(s.cropBottom);
    }
    w.u(1, 0); // no VUI
    // The header stays outside the escaping. It is not zero, so it cannot form a run with the
    // bytes behind it.
    return cat({{0x67}, escape(w.rbsp())});
}

// ---- HEVC SPS

struct HevcSps {
    int maxSubLayersMinus1 = 0;
    int spsId = 0;
    int chroma = 1;
    int width = 176, height = 144;
    bool window = false;
    int winLeft = 0, winRight = 0, winTop = 0, winBottom = 0;
    int depthLuma = 0, depthChroma = 0;
    bool orderingInfo = true;
    // The vector's size alone decides how many entries are written. Keep it at maxSubLayersMinus1
    // + 1 with orderingInfo set and at one without, or the SPS contradicts itself.
    std::vector<int> reorder{2}; // per ordering entry
};

inline Bytes hevcSps(const HevcSps& s) {
    BitWriter w;
    w.u(4, 0);
    w.u(3, s.maxSubLayersMinus1);
    w.u(1, 1);
    // profile_tier_level: general part (Main, level 3.0), then per sub-layer flags.
    w.u(2, 0);
    w.u(1, 0);
    w.u(5, 1);
    w.u(32, 0x60000000);
    w.u(4, 0x9);
    w.u(43, 0);
    w.u(1, 0);
    w.u(8, 90);
    for (int i = 0; i < s.maxSubLayersMinus1; ++i) {
        w.u(1, 1); // profile present
        w.u(1, 1); // level present
    }
    if (s.maxSubLayersMinus1 > 0) {
        // Pads the flags to eight pairs, 16 bits in total, whenever there are sub-layers. With
        // three of them, 6 flag bits are followed by 10 zero bits.
        for (int i = s.maxSubLayersMinus1; i < 8; ++i) w.u(2, 0);
    }
    for (int i = 0; i < s.maxSubLayersMinus1; ++i) {
        w.u(32, 0xFFFFFFFF); // 88 bits of sub-layer profile: ones catch a short skip
        w.u(32, 0xFFFFFFFF);
        w.u(24, 0xFFFFFF);
        // The sub-layer's level, which brings each sub-layer to 96 bits.
        w.u(8, 0xFF);
    }
    w.ue(s.spsId);
    w.ue(s.chroma);
    if (s.chroma == 3) w.u(1, 0);
    w.ue(s.width);
    w.ue(s.height);
    w.u(1, s.window);
    if (s.window) {
        w.ue(s.winLeft);
        w.ue(s.winRight);
        w.ue(s.winTop);
        w.ue(s.winBottom);
    }
    w.ue(s.depthLuma);
    w.ue(s.depthChroma);
    w.ue(4); // log2_max_pic_order_cnt_lsb_minus4
    w.u(1, s.orderingInfo);
    for (size_t i = 0; i < s.reorder.size(); ++i) {
        w.ue(4);
        w.ue(s.reorder[i]);
        w.ue(0);
    }
    return cat({{0x42, 0x01}, escape(w.rbsp())});
}

// ---- SEI

// An SEI unit body (after the NAL header) holding one message.
inline Bytes seiMessage(int type, const Bytes& payload) {
    Bytes out;
    int t = type;
    // Type and size are both coded as a run of FF bytes, each worth 255, plus a final byte below
    // 255. A size of 300 becomes FF 2D, and exactly 255 becomes FF 00, since the final byte is
    // always written.
    while (t >= 255) {
        out.push_back(0xFF);
        t -= 255;
    }
    out.push_back(static_cast<uint8_t>(t));
    size_t n = payload.size();
    while (n >= 255) {
        out.push_back(0xFF);
        n -= 255;
    }
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(0x80); // rbsp trailing bits
    // Escaping comes last so that it also covers zero runs reaching from the size bytes into the
    // payload.
    return escape(out);
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- media

inline std::string mediaFile(const std::string& name) { return zvtest::mediaPath(name); }

// Reads key=value lines, split at the first equals sign so that a value may contain more of them.
// Lines without one are skipped, a repeated key keeps its last value, and an unreadable file gives
// an empty map.
inline std::map<std::string, std::string> probe(const std::string& name) {
    std::map<std::string, std::string> out;
    std::ifstream in(mediaFile(name));
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// The first video stream of a file: its extradata and packets.
struct Stream {
    Bytes extradata;
    std::vector<Bytes> packets;
    std::vector<int64_t> pts;
    AVCodecID codec = AV_CODEC_ID_NONE;
    // Set once a video stream was found and read; check it before using the rest, as a file that
    // fails to open returns the defaults.
    bool ok = false;
};

inline Stream readStream(const std::string& name, int maxPackets = 1000) {
    Stream s;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, mediaFile(name).c_str(), nullptr, nullptr) < 0) return s;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index >= 0) {
            const AVCodecParameters* par = fmt->streams[index]->codecpar;
            s.codec = par->codec_id;
            if (par->extradata) s.extradata.assign(par->extradata, par->extradata + par->extradata_size);
            AVPacket* pkt = av_packet_alloc();
            // Only packets of the chosen stream count towards the limit; those of other streams
            // are read and dropped.
            while (static_cast<int>(s.packets.size()) < maxPackets && av_read_frame(fmt, pkt) >= 0) {
                if (pkt->stream_index == index) {
                    s.packets.emplace_back(pkt->data, pkt->data + pkt->size);
                    s.pts.push_back(pkt->pts);
                }
                // Needed for skipped packets too, as av_read_frame hands over a new reference each
                // time.
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
            s.ok = true;
        }
    }
    avformat_close_input(&fmt);
    return s;
}

// Decodes packets with libavcodec; one MD5 text per picture (over the
// visible planes), in output order. `extradata` may be empty.
std::vector<std::string> decodeMd5(AVCodecID codec, const Bytes& extradata, const std::vector<Bytes>& packets,
                                   int* refs = nullptr, int* reorder = nullptr);

} // namespace bstest
