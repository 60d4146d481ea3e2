// Parameter sets as the decoders read them from a stream's extradata and
// packets: H.264 SPS and avcC records, HEVC SPS and hvcC records (with the
// ambient-viewing SEI), SPS search in packets, the bit depth, and the HEVC
// skip check. The first input byte picks the codec and layout; the rest is
// the unit, record or packet.

#include <string>
#include <vector>

#include "fuzz/BitstreamSeeds.h"
#include "fuzz/FuzzSupport.h"
#include "player/codec/NALConvert.h"
#include "player/codec/NALParser.h"
#include "player/codec/VideoBitDepth.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

extern "C" {
#include <libavutil/mem.h>
}

using namespace com::xq::zvm;
using namespace com::xq::zvm::utils;


namespace zvfuzz {

std::vector<std::string> seeds() {
    std::vector<std::string> out;
    for (bool hevc : {false, true}) {
        const EncodedClip clip = encodeClip(hevc);
        const char codec = hevc ? 1 : 0;
        // The SPS unit alone (after its start code), the Annex-B parameter sets, the record, a packet.
        int offset = -1, length = 0;
        findSpsInfo(reinterpret_cast<const uint8_t*>(clip.extradata.data()), static_cast<int>(clip.extradata.size()),
                    hevc, &offset, &length, true);
        if (offset >= 0 && length > 0) out.push_back(std::string(1, codec) + clip.extradata.substr(offset, length));
        out.push_back(std::string(1, static_cast<char>(codec | 2)) + clip.extradata);
        out.push_back(std::string(1, static_cast<char>(codec | 4)) + avccRecord(clip.extradata, !hevc));
        if (!clip.packets.empty()) out.push_back(std::string(1, static_cast<char>(codec | 2)) + clip.packets[0]);
    }
    return out;
}

} // namespace zvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t options = data[0];
    const bool hevc = options & 1;
    const bool annexB = options & 2;
    std::vector<uint8_t> bytes(data + 1, data + size);
    const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
    const int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, a = 0, b = 0, c = 0;
    if (!hevc) {
        h264_sps_info info{};
        parse_h264_sps_info(p, len, &info);
        get_resolution_from_h264_sps(p, len, &w, &h);
        validate_avcC_spc(p, len, &a, &b, &c);
        uint8_t* payload = nullptr;
        int payloadSize = 0;
        find_ambient_h264_hdr(p, len, &payload, &payloadSize);
        delete[] payload;
    } else {
        pexa_vc1_sps_info info{};
        if (parser_pexa_vc1_sps_info2(p, len, &info)) get_encoded_video_pic_size(&info, &w, &h);
        parse_pexa_vc1_sps(p, len, &w, &h);
        checkSkipForHVCC(p, len);
        uint8_t* payload = nullptr;
        int payloadSize = 0;
        find_ambient_h265_hdr(p, len, &payload, &payloadSize);
        delete[] payload;
    }
    int offset = -1, spsSize = 0;
    findSpsInfo(p, len, hevc, &offset, &spsSize, annexB);
    bool isAnnexB = false, parsed = false;
    com::xq::zvm::player::spsBitDepth(p, len, hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, &isAnnexB, &parsed);
    if (len >= 6) parse_nal_units_type(p, hevc, options & 8);
    return 0;
}
